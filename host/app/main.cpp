// plexor-host: the command-line host of the plug-in.
//
// Loads libplexor.so (the one beside this program, or --plugin PATH), plays
// the host's side of the boundary through TestHost, reaches the stand-in
// wrapper beside the plug-in through its control client and runs a session
// file, printing a trace. With --serve it keeps the plug-in running after the
// session until SIGINT or SIGTERM.
//
// Exit code: 0 when every check of the session held, 1 when one failed, 2 for
// a usage error, a session file that cannot be read or parsed, a plug-in that
// cannot be loaded, or a step that cannot run.
//
// Threads: the session runs on the main thread; the plug-in calls the host's
// callbacks on its own threads, and they print through the Trace. In --serve
// mode SIGINT and SIGTERM are blocked before any thread starts, so every
// thread inherits the mask and only the main thread takes them.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "Session.h"
#include "SessionRunner.h"
#include "TarvikStubClient.h"
#include "TestHost.h"
#include "Trace.h"

namespace {

const char *const kUsage =
    "usage: plexor-host [options] SESSION\n"
    "       plexor-host [options] --serve [SESSION]\n"
    "\n"
    "Loads the plug-in, acts as its host, runs the steps of SESSION (a file, or -\n"
    "for standard input) and prints what happens. See README.md for the format.\n"
    "\n"
    "options:\n"
    "  --plugin PATH        the plug-in to load (default: libplexor.so beside this program);\n"
    "                       the wrapper library is the TarvikWrapper.so beside it\n"
    "  --log                show every record the plug-in logs through the host\n"
    "  --tables             show the route tables the plug-in logs after each change\n"
    "  --quiet              print only failed checks and the summary\n"
    "  --format text|json   the trace as text (default) or one JSON object per line\n"
    "  --timeout MS         bound of waits and expectations (default 5000)\n"
    "  --serve              after the session keep running until SIGINT or SIGTERM;\n"
    "                       without SESSION: initialize app=plexor.host service=1\n"
    "  --no-color           no colour even on a terminal (also: NO_COLOR set)\n"
    "  -h, --help           this text\n"
    "\n"
    "exit code: 0 every check held, 1 a check failed, 2 bad usage, session or plug-in\n";

struct Options {
    std::string plugin;
    std::string session;
    bool log = false;
    bool tables = false;
    bool quiet = false;
    bool json = false;
    bool serve = false;
    bool noColor = false;
    long timeoutMs = 5000;
};

std::string programFolder() {
    char path[4096];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) return ".";
    std::string text(path, static_cast<size_t>(length));
    size_t slash = text.rfind('/');
    return slash == std::string::npos ? "." : text.substr(0, slash);
}

std::string folderOf(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

int usageError(const std::string &message) {
    std::cerr << "plexor-host: " << message << "\n\n" << kUsage;
    return 2;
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
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            exitCode = 0;
            return std::nullopt;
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
            std::optional<std::string> text = value("--timeout");
            if (!text) return std::nullopt;
            char *end = nullptr;
            long ms = std::strtol(text->c_str(), &end, 10);
            if (text->empty() || *end != '\0' || ms < 0 || ms > 24L * 3600 * 1000) {
                exitCode = usageError("--timeout expects milliseconds, got \"" + *text + "\"");
                return std::nullopt;
            }
            options.timeoutMs = ms;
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
    if (options.session.empty() && !options.serve) {
        exitCode = usageError("no session file given");
        return std::nullopt;
    }
    return options;
}

int run(const Options &options) {
    // In --serve mode the signals must be blocked before the plug-in or the
    // stand-in start a thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    if (options.serve) ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    plexor_host::SessionError error;
    std::optional<plexor_host::Session> session =
        options.session.empty()
            ? plexor_host::parseSessionText("<built-in>", "initialize app=plexor.host service=1\n",
                                            ".", error)
            : plexor_host::parseSession(options.session, error);
    if (!session) {
        std::cerr << "plexor-host: " << error.describe() << std::endl;
        return 2;
    }

    std::string plugin =
        options.plugin.empty() ? programFolder() + "/libplexor.so" : options.plugin;
    // dlopen searches the library path for a bare name; a file is meant.
    if (plugin.find('/') == std::string::npos) plugin = "./" + plugin;

    plexor_host::TraceOptions traceOptions;
    traceOptions.format =
        options.json ? plexor_host::TraceFormat::Json : plexor_host::TraceFormat::Text;
    traceOptions.quiet = options.quiet;
    traceOptions.showLog = options.log;
    traceOptions.showTables = options.tables;
    traceOptions.color = !options.json && !options.noColor && ::isatty(STDOUT_FILENO) == 1 &&
                         std::getenv("NO_COLOR") == nullptr;
    plexor_host::Trace trace(traceOptions, std::cout);

    plexor_host::TestHost host(plugin);
    host.setMessageObserver(
        [&trace](const plexor_host::SentMessage &msg) { trace.hostRecord(msg); });
    host.setLogObserver([&trace](const plexor_host::LogCall &call) { trace.log(call); });
    if (!host.load()) {
        std::cerr << "plexor-host: " << host.error() << std::endl;
        return 2;
    }
    trace.info("plug-in " + plugin);

    const std::string wrapperPath = folderOf(plugin) + "/TarvikWrapper.so";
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
    runOptions.pluginFolder = folderOf(plugin);
    runOptions.timeout = std::chrono::milliseconds(options.timeoutMs);
    plexor_host::SessionRunner runner(host, stub.get(), stubProblem, trace, runOptions);

    bool complete = runner.run(*session);
    if (complete && options.serve) {
        trace.info("serving until SIGINT (Ctrl-C) or SIGTERM");
        int signal = runner.serve(stopSignals);
        trace.info(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    }
    runner.finish();
    if (!complete) {
        std::cerr << "plexor-host: " << runner.fatalError() << std::endl;
        return 2;
    }
    trace.summary(runner.checks(), runner.failures());
    return runner.failures().empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        int exitCode = 0;
        std::optional<Options> options = parseOptions(argc, argv, exitCode);
        if (!options) return exitCode;
        return run(*options);
    } catch (const std::exception &e) {
        std::cerr << "plexor-host: internal error: " << e.what() << std::endl;
        return 2;
    } catch (...) {
        std::cerr << "plexor-host: internal error" << std::endl;
        return 2;
    }
}
