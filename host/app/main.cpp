// plexor-host: the command-line host of the plug-in.
//
// Loads libplexor.so (the one beside this program, or --plugin PATH), plays
// the host's side of the boundary through TestHost, reaches the stand-in
// wrapper beside the plug-in through its control client and runs a session
// file, printing a trace. With - (or --steps-from-stdin) it runs steps as
// they arrive on standard input, one line each. With --serve it keeps the
// plug-in running after the session until SIGINT or SIGTERM. With --chart it
// also draws the session as a sequence chart; --chart-from-trace draws one
// from a saved JSON trace without loading anything.
//
// Exit status: 0 when every check of the session held, 1 when one failed, 2
// for a usage error, a session that cannot be read or parsed, a plug-in that
// cannot be loaded, or a step that cannot run.
//
// Threads: the session runs on the main thread; the plug-in calls the host's
// callbacks on its own threads, and they print through the Trace. In --serve
// mode SIGINT and SIGTERM are blocked before any thread starts, so every
// thread inherits the mask and only the main thread takes them.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "Chart.h"
#include "Session.h"
#include "SessionRunner.h"
#include "TarvikStubClient.h"
#include "TestHost.h"
#include "Trace.h"
#include "plexor/version.h"

namespace {

const char *const kUsage =
    "usage: plexor-host [options] SESSION\n"
    "       plexor-host [options] -            (steps from standard input, as they arrive)\n"
    "       plexor-host [options] --serve [SESSION]\n"
    "       plexor-host --chart-from-trace TRACE.json CHART.svg\n"
    "\n"
    "Loads the plug-in, acts as its host, runs the steps of SESSION and prints what\n"
    "happens. The manual, plexor-host(1), describes the format of a session.\n"
    "\n"
    "steps (one a line; fields are key=value, \"quoted\", 'quoted' or @file):\n"
    "  initialize app=ID [service=1]     initialize app=demo.suite service=1 expect=0\n"
    "  send message=NAME [fields]        send message=demo.note xmlData='<n/>' expect=Success\n"
    "  deliver name=NAME [fields]        deliver name=tarvik.SuiteMessage.demo.note "
    "appID=demo.app\n"
    "  app id=ID [answers]               app id=demo.editor installed=1 running=1 pid=42\n"
    "  wrapper sendResult=N|initResult=N wrapper sendResult=1\n"
    "  host logFunction=0|releaseFn=1|sendDelay=MS\n"
    "                                    host logFunction=0\n"
    "  reply [to=NAME] text=TEXT | none  reply to=getState text=<ok/>\n"
    "  wait [host=N] [framework=N]       wait host=1 timeout=2000\n"
    "  expect [no] host|framework|log|launch|logfile [fields]\n"
    "                                    expect host message=demo.note targetID=demo.viewer\n"
    "  repeat N [counter=NAME] ... end   repeat 100 / send message=demo.n${i} / end\n"
    "  note TEXT                         note Shown as a heading in the trace.\n"
    "  finalize [expect=N]               finalize expect=0\n"
    "\n"
    "options:\n"
    "  --plugin PATH          the plug-in to load (default: libplexor.so beside this\n"
    "                         program, else the installed ../lib/plexor/stand-in one);\n"
    "                         the wrapper is the TarvikWrapper.so in the folder of its\n"
    "                         real path (a symbolic link is followed)\n"
    "                           plexor-host --plugin build/default/bin/libplexor.so s.session\n"
    "  --steps-from-stdin     the same as SESSION -: run each line as it arrives,\n"
    "                         print its trace at once; the end of input finalizes\n"
    "                           producer | plexor-host -\n"
    "  --keep-going           with steps from standard input, report a bad line or a\n"
    "                         failed check and go on (default: the run ends there)\n"
    "                           plexor-host --keep-going -\n"
    "  --log                  show every record the plug-in logs through the host\n"
    "                           plexor-host --log examples/tour.session\n"
    "  --tables               show the route tables the plug-in logs after each change\n"
    "                           plexor-host --tables examples/tour.session\n"
    "  --quiet, -q            print only failed checks and the summary\n"
    "                           plexor-host --quiet examples/tour.session\n"
    "  --format text|json     the trace as text (default) or one JSON object a line\n"
    "                           plexor-host --format json examples/tour.session > t.json\n"
    "  --timeout MS           bound of waits and expectations (default 5000)\n"
    "                           plexor-host --timeout 200 examples/tour.session\n"
    "  --keep-records N       unmatched records kept of each kind for expectations\n"
    "                         (default 1000); older ones are forgotten\n"
    "                           plexor-host --keep-records 100000 long.session\n"
    "  --chart FILE.svg       also draw the session as a sequence chart\n"
    "                           plexor-host --chart tour.svg examples/tour.session\n"
    "  --chart-from-trace TRACE.json FILE.svg\n"
    "                         draw the chart of a saved JSON trace, run nothing\n"
    "                           plexor-host --chart-from-trace t.json tour.svg\n"
    "  --serve                after the session keep running until SIGINT or SIGTERM;\n"
    "                         without SESSION: initialize app=plexor.host service=1\n"
    "                           plexor-host --serve\n"
    "  --no-color             no colour even on a terminal (also: NO_COLOR set and\n"
    "                         not empty)\n"
    "                           plexor-host --no-color examples/tour.session | less\n"
    "  --version              print the version and exit\n"
    "                           plexor-host --version\n"
    "  -h, --help             this text\n"
    "                           plexor-host --help\n"
    "\n"
    "exit status: 0 every check held, 1 a send or a check failed, 2 bad usage, a\n"
    "bad session, a plug-in that cannot be loaded or a step that cannot run\n";

struct Options {
    std::string plugin;
    std::string session;
    std::string chart;
    std::string chartTrace;  // --chart-from-trace: the JSON trace to draw
    bool log = false;
    bool tables = false;
    bool quiet = false;
    bool json = false;
    bool serve = false;
    bool noColor = false;
    bool keepGoing = false;
    long timeoutMs = 5000;
    long keepRecords = 1000;
};

std::string programFolder() {
    char path[4096];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) return ".";
    std::string text(path, static_cast<size_t>(length));
    size_t slash = text.rfind('/');
    return slash == std::string::npos ? "." : text.substr(0, slash);
}

// The plug-in plexor-host loads when --plugin is not given: the one beside
// the program (a build tree), else the installed stand-in pair, found
// relative to the program (PLEXOR_HOST_INSTALLED_PLUGIN_DIR, from bindir).
std::string defaultPlugin() {
    const std::string folder = programFolder();
    const std::string beside = folder + "/libplexor.so";
#ifdef PLEXOR_HOST_INSTALLED_PLUGIN_DIR
    if (::access(beside.c_str(), F_OK) != 0) {
        const std::string installed = folder + "/" PLEXOR_HOST_INSTALLED_PLUGIN_DIR "/libplexor.so";
        if (::access(installed.c_str(), F_OK) == 0) return installed;
    }
#endif
    return beside;
}

std::string folderOf(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

int usageError(const std::string &message) {
    std::cerr << "plexor-host: " << message << "\nTry 'plexor-host --help'.\n";
    return 2;
}

// The folder of the file `path` names, symbolic links followed; the folder
// of `path` as written when it cannot be resolved.
std::string realFolderOf(const std::string &path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return folderOf(real ? std::string(real.get()) : path);
}

// Parses the command line; nullopt with `exitCode` set when the program ends here.
std::optional<Options> parseOptions(int argc, char **argv, int &exitCode) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](const char *name) -> std::optional<std::string> {
            std::string prefix = std::string(name) + "=";
            if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
            if (i + 1 < argc) return std::string(argv[++i]);
            exitCode = usageError(std::string(name) + " needs a value");
            return std::nullopt;
        };
        auto is = [&](const char *name) {
            return arg == name || arg.rfind(std::string(name) + "=", 0) == 0;
        };
        auto number = [&](const char *name, long max, long &out) {
            std::optional<std::string> text = value(name);
            if (!text) return false;
            char *end = nullptr;
            errno = 0;
            long parsed = std::strtol(text->c_str(), &end, 10);
            if (text->empty() || *end != '\0' || errno != 0 || parsed < 0 || parsed > max) {
                exitCode = usageError(std::string(name) + " expects a whole number from 0 to " +
                                      std::to_string(max) + ", got \"" + *text + "\"");
                return false;
            }
            out = parsed;
            return true;
        };
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            exitCode = 0;
            return std::nullopt;
        } else if (is("--version")) {
            if (arg != "--version" || argc > 2) {
                exitCode = usageError("--version takes no value and no other argument");
                return std::nullopt;
            }
            std::cout << "plexor-host " << PLEXOR_VERSION << "\n";
            exitCode = 0;
            return std::nullopt;
        } else if (arg == "-") {
            if (!options.session.empty()) {
                exitCode = usageError("one session only (got \"" + options.session + "\" and -)");
                return std::nullopt;
            }
            options.session = "-";
        } else if (arg == "--steps-from-stdin") {
            if (!options.session.empty() && options.session != "-") {
                exitCode = usageError("--steps-from-stdin and a session file \"" + options.session +
                                      "\" cannot be given together");
                return std::nullopt;
            }
            options.session = "-";
        } else if (arg == "--keep-going") {
            options.keepGoing = true;
        } else if (is("--keep-records")) {
            if (!number("--keep-records", 100000000L, options.keepRecords)) return std::nullopt;
        } else if (is("--chart")) {
            std::optional<std::string> path = value("--chart");
            if (!path) return std::nullopt;
            options.chart = *path;
        } else if (is("--chart-from-trace")) {
            std::optional<std::string> path = value("--chart-from-trace");
            if (!path) return std::nullopt;
            options.chartTrace = *path;
        } else if (is("--plugin")) {
            std::optional<std::string> path = value("--plugin");
            if (!path) return std::nullopt;
            options.plugin = *path;
        } else if (arg == "--log") {
            options.log = true;
        } else if (arg == "--tables") {
            options.tables = true;
        } else if (arg == "--quiet" || arg == "-q") {
            options.quiet = true;
        } else if (arg == "--serve") {
            options.serve = true;
        } else if (arg == "--no-color" || arg == "--no-colour") {
            options.noColor = true;
        } else if (is("--format")) {
            std::optional<std::string> format = value("--format");
            if (!format) return std::nullopt;
            if (*format != "text" && *format != "json") {
                exitCode = usageError("--format expects text or json, got \"" + *format + "\"");
                return std::nullopt;
            }
            options.json = *format == "json";
        } else if (is("--timeout")) {
            if (!number("--timeout", 24L * 3600 * 1000, options.timeoutMs)) return std::nullopt;
        } else if (arg.size() > 1 && arg[0] == '-') {
            exitCode = usageError("unknown option " + arg);
            return std::nullopt;
        } else if (options.session.empty()) {
            options.session = arg;
        } else {
            exitCode = usageError("one session file only (got \"" + options.session + "\" and \"" +
                                  arg + "\")");
            return std::nullopt;
        }
    }
    if (!options.chartTrace.empty()) {
        // --chart-from-trace TRACE FILE.svg: the chart file is the one operand.
        if (options.chart.empty()) options.chart = options.session;
        if (options.chart.empty() || options.chart == "-" ||
            (!options.session.empty() && options.session != options.chart)) {
            exitCode = usageError(
                "--chart-from-trace TRACE.json FILE.svg: give the trace and "
                "the chart file, nothing else");
            return std::nullopt;
        }
        return options;
    }
    if (options.session.empty() && !options.serve) {
        exitCode = usageError("no session file given (a file, or - for standard input)");
        return std::nullopt;
    }
    return options;
}

// True when a step (or a repeat's body) may look at log records.
// Lines of a file descriptor, each at most `limit` bytes, read as they arrive.
class InputLines {
public:
    enum class Got { Line, TooLong, End, Error };
    InputLines(int fd, size_t limit) : mFd(fd), mLimit(limit) {}

    // The next line without its line feed; TooLong: a line longer than the
    // limit, whose bytes are dropped up to its line feed.
    Got next(std::string &line) {
        for (;;) {
            size_t lf = mBuffer.find('\n', mScanned);
            if (lf != std::string::npos) {
                bool dropped = mDropping;
                mDropping = false;
                const bool tooLong = !dropped && lf - mStart > mLimit;
                if (!dropped && !tooLong) line.assign(mBuffer, mStart, lf - mStart);
                mStart = mScanned = lf + 1;
                if (tooLong) return Got::TooLong;
                if (!dropped) return Got::Line;
                continue;
            }
            mBuffer.erase(0, mStart);
            mStart = 0;
            mScanned = mBuffer.size();
            if (mDropping || mBuffer.size() > mLimit) {
                mBuffer.clear();
                mScanned = 0;
                if (!mDropping) {
                    mDropping = true;
                    return Got::TooLong;
                }
            }
            if (mEnd) {
                if (mBuffer.empty()) return Got::End;
                line.swap(mBuffer);
                mBuffer.clear();
                mScanned = 0;
                return Got::Line;  // the last line, without a line feed
            }
            char chunk[65536];
            ssize_t got = ::read(mFd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return Got::Error;
            if (got == 0)
                mEnd = true;
            else
                mBuffer.append(chunk, static_cast<size_t>(got));
        }
    }

private:
    int mFd;
    size_t mLimit;
    std::string mBuffer;
    size_t mStart = 0;    // where the next line starts in mBuffer
    size_t mScanned = 0;  // mBuffer holds no line feed from mStart to here
    bool mDropping = false;
    bool mEnd = false;
};

bool mayExpectLogs(const std::vector<plexor_host::Step> &steps) {
    for (const plexor_host::Step &step : steps)
        if ((step.name == "expect" && step.subject == "log") || mayExpectLogs(step.body))
            return true;
    return false;
}

void printError(const std::string &text) {
    std::cerr << "plexor-host: " << text << std::endl;
}

int run(const Options &options) {
    if (!options.chartTrace.empty()) {
        std::string problem;
        if (!plexor_host::drawChartFromTrace(options.chartTrace, options.chart, problem)) {
            printError(problem);
            return 2;
        }
        return 0;
    }

    // In --serve mode the signals must be blocked before the plug-in or the
    // stand-in start a thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    if (options.serve) ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const bool streaming = options.session == "-";
    plexor_host::SessionError error;
    std::optional<plexor_host::Session> session;
    if (!streaming) {
        session = options.session.empty()
                      ? plexor_host::parseSessionText(
                            "<built-in>", "initialize app=plexor.host service=1\n", ".", error)
                      : plexor_host::parseSession(options.session, error);
        if (!session) {
            printError(error.describe());
            return 2;
        }
    }

    std::string plugin = options.plugin.empty() ? defaultPlugin() : options.plugin;
    // dlopen searches the library path for a bare name; a file is meant.
    if (plugin.find('/') == std::string::npos) plugin = "./" + plugin;

    plexor_host::TraceOptions traceOptions;
    traceOptions.format =
        options.json ? plexor_host::TraceFormat::Json : plexor_host::TraceFormat::Text;
    traceOptions.quiet = options.quiet;
    traceOptions.showLog = options.log;
    traceOptions.showTables = options.tables;
    const char *noColor = std::getenv("NO_COLOR");
    traceOptions.color = !options.json && !options.noColor && ::isatty(STDOUT_FILENO) == 1 &&
                         !(noColor != nullptr && *noColor != '\0');
    plexor_host::Trace trace(traceOptions, std::cout);
    std::unique_ptr<plexor_host::Chart> chart;
    if (!options.chart.empty()) {
        chart = std::make_unique<plexor_host::Chart>();
        trace.setChart(chart.get());
    }

    plexor_host::TestHost host(plugin);
    if (!host.load()) {
        printError(host.error());
        return 2;
    }
    trace.info("plug-in " + plugin);

    // The plug-in loads the wrapper from the folder of its file's real path.
    const std::string wrapperPath = realFolderOf(plugin) + "/TarvikWrapper.so";
    std::unique_ptr<tarvik_stub::TarvikStubClient> stub;
    std::string stubProblem;
    struct stat info;
    if (::stat(wrapperPath.c_str(), &info) != 0) {
        stubProblem = "there is no " + wrapperPath;
    } else {
        stub = std::make_unique<tarvik_stub::TarvikStubClient>(wrapperPath);
        if (!stub->ok()) {
            stubProblem = wrapperPath + " is not the stand-in (" + stub->error() + ")";
            stub.reset();
        }
    }
    trace.info(stub ? "wrapper " + wrapperPath + " (the stand-in)"
                    : "wrapper: " + stubProblem + "; framework records are not shown");

    plexor_host::RunOptions runOptions;
    runOptions.pluginFolder = realFolderOf(plugin);
    runOptions.timeout = std::chrono::milliseconds(options.timeoutMs);
    runOptions.keepRecords = static_cast<size_t>(options.keepRecords);
    runOptions.keepLogs = streaming || mayExpectLogs(session->steps);
    plexor_host::SessionRunner runner(host, stub.get(), stubProblem, trace, runOptions);
    // Records nobody can look at are not formatted: formatting each one made
    // long sessions slow.
    host.setLogCalls(options.log || options.tables || runOptions.keepLogs
                         ? plexor_host::TestHost::LogCalls::Observe
                         : plexor_host::TestHost::LogCalls::Count);
    runner.setFailureObserver([](const plexor_host::Failure &failure) {
        printError(failure.where + ": check failed: " + failure.what +
                   (failure.detail.empty() ? "" : ": " + failure.detail));
    });

    bool complete = true;
    int unusable = 0;  // bad lines and steps that could not run, from standard input
    if (streaming) {
        runner.begin("<stdin>");
        plexor_host::SessionReader reader("<stdin>", ".");
        auto problem = [&](const std::string &text) {
            printError(text);
            trace.problem(text);
            ++unusable;
        };
        InputLines input(STDIN_FILENO, plexor_host::kMaxSessionBytes);
        std::string text;
        InputLines::Got got;
        bool ended = false;
        while ((got = input.next(text)) != InputLines::Got::End) {
            if (got == InputLines::Got::Error) {
                problem(std::string("<stdin>: cannot read: ") + std::strerror(errno));
                break;
            }
            if (got == InputLines::Got::TooLong) {
                reader.skipLine();
                problem("<stdin>:" + std::to_string(reader.lineNumber()) +
                        ": the line is longer than " +
                        std::to_string(plexor_host::kMaxSessionBytes) +
                        " bytes, the largest session file");
                if (options.keepGoing) continue;
                break;
            }
            plexor_host::Step step;
            plexor_host::SessionReader::Result result = reader.feed(text, step, error);
            if (result == plexor_host::SessionReader::Result::Error) {
                problem(error.describe());
                if (options.keepGoing) continue;
                break;
            }
            if (result != plexor_host::SessionReader::Result::Step) continue;
            int failedBefore = runner.failed();
            if (!runner.runTop(step)) {
                problem(runner.fatalError());
                if (options.keepGoing) continue;
                break;
            }
            if (runner.failed() > failedBefore && !options.keepGoing) break;
        }
        ended = got == InputLines::Got::End;
        if (ended && !reader.finish(error)) problem(error.describe());
    } else {
        complete = runner.run(*session);
    }
    if (complete && options.serve) {
        trace.info("serving until SIGINT (Ctrl-C) or SIGTERM");
        int signal = runner.serve(stopSignals);
        trace.info(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    }
    runner.finish();
    if (chart) {
        std::string problem;
        if (!chart->writeSvg(options.chart, problem)) {
            printError(problem);
            return 2;
        }
    }
    if (!complete) {
        printError(runner.fatalError());
        return 2;
    }
    trace.summary(runner.checks(), runner.failed(), runner.failures(), unusable);
    if (unusable > 0) return 2;
    return runner.failed() == 0 ? 0 : 1;
}

// Whether the output (where the trace went) took everything written to it.
bool outputWritten() {
    std::cout.flush();
    return !std::cout.fail();
}

}  // namespace

int main(int argc, char **argv) {
    try {
        int exitCode = 0;
        // A closed standard output would be the next file opened, which the
        // trace would then overwrite.
        if (::fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF) {
            std::cerr << "plexor-host: standard output is closed" << std::endl;
            return 1;
        }
        std::optional<Options> options = parseOptions(argc, argv, exitCode);
        if (options) exitCode = run(*options);
        if (!outputWritten()) {
            std::cerr << "plexor-host: cannot write the output (standard output)" << std::endl;
            return exitCode == 0 ? 1 : exitCode;
        }
        return exitCode;
    } catch (const std::exception &e) {
        std::cerr << "plexor-host: internal error: " << e.what() << std::endl;
        return 2;
    } catch (...) {
        std::cerr << "plexor-host: internal error" << std::endl;
        return 2;
    }
}
