// plexor-host: the command-line host of the plug-in.
//
// Loads libplexor.so (the one beside this program, or --plugin PATH), plays
// the host's side of the boundary through TestHost, reaches the stand-in
// wrapper beside the plug-in through its control client and runs a session
// file, printing a trace. With - (or --steps-from-stdin) it runs steps as
// they arrive on standard input, one line each. With --serve it keeps the
// plug-in running after the session until SIGINT or SIGTERM. With --chart it
// also draws the session as a sequence chart; --chart-from-trace draws one
// from a saved JSON trace and --chart-from-pcap one from a capture of the
// bus, without loading anything. Options.cpp reads the command line.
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
#include <vector>

#include "Chart.h"
#include "Options.h"
#include "PcapChart.h"
#include "RecordReportClient.h"
#include "Session.h"
#include "SessionRunner.h"
#include "TarvikStubClient.h"
#include "TestHost.h"
#include "Trace.h"

namespace {

// Records another wrapper keeps for plexor-host between two looks; a step
// or a tenth of a second of serving that brings more loses the oldest.
constexpr int32_t kReportKeep = 100000;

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

// The folder of the file `path` names, symbolic links followed; the folder
// of `path` as written when it cannot be resolved.
std::string realFolderOf(const std::string &path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return folderOf(real ? std::string(real.get()) : path);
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

// "the chart has N pages: FIRST ... LAST" for a chart of several pages.
std::string pagesText(const std::vector<std::string> &written) {
    if (written.size() < 2) return std::string();
    return "the chart has " + std::to_string(written.size()) + " pages: " + written.front() +
           " ... " + written.back();
}

int run(const plexor_host::Options &options) {
    if (!options.chartTrace.empty() || !options.chartPcap.empty()) {
        std::string problem;
        int status = 0;
        std::vector<std::string> written;
        const bool drawn = options.chartTrace.empty()
                               ? plexor_host::drawChartFromPcap(options.chartPcap, options.chart,
                                                                problem, status, written)
                               : plexor_host::drawChartFromTrace(options.chartTrace, options.chart,
                                                                 problem, status, written);
        if (!drawn) {
            printError(problem);
            return status;
        }
        if (written.size() > 1) std::cout << pagesText(written) << "\n";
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
    // Another wrapper may report what it sends and receives.
    std::unique_ptr<plexor_host::RecordReportClient> report;
    if (!stub && ::stat(wrapperPath.c_str(), &info) == 0) {
        report = std::make_unique<plexor_host::RecordReportClient>(wrapperPath);
        if (report->ok())
            report->enable(kReportKeep);
        else
            report.reset();
    }
    trace.info(stub     ? "wrapper " + wrapperPath + " (the stand-in)"
               : report ? "wrapper " + wrapperPath + " (it reports its framework records)"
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
    runner.setRecordReport(report.get());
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
    int chartStatus = 0;  // 1: nothing to chart, 2: the chart cannot be written
    if (chart) {
        std::string problem;
        std::vector<std::string> written;
        if (!chart->writeSvg(options.chart, problem, &written)) {
            printError(problem);
            chartStatus = chart->arrows() == 0 ? 1 : 2;
            if (chartStatus == 2) return 2;
        } else if (written.size() > 1) {
            trace.info(pagesText(written));
        }
    }
    if (!complete) {
        printError(runner.fatalError());
        return 2;
    }
    trace.summary(runner.checks(), runner.failed(), runner.failures(), unusable);
    if (unusable > 0) return 2;
    return runner.failed() == 0 ? chartStatus : 1;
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
        std::optional<plexor_host::Options> options =
            plexor_host::parseOptions(argc, argv, exitCode);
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
