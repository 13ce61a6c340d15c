// tarvik-app: an external application on the session bus. It takes the bus
// name of an application id, then runs commands: registers for message
// types with a plug-in instance, sends records, subscribes to broadcasts,
// waits for applications and records, and prints every record it receives.
// `tarvik-app monitor` watches the framework's traffic instead (Monitor.h).
// `tarvik-app --help` lists the options and commands. This file reads the
// command line and runs the program; Commands.cpp holds the commands and
// Output.cpp the printing.
//
// Exit status: 0 when every command succeeded, 1 when a send, a wait or an
// expectation failed (or the bus could not be joined), 2 for a usage error:
// a wrong option, or a command that cannot run (reported with its line).
//
// Threads: the endpoint's loop thread prints received records and keeps
// them for `expect`; the main thread runs the commands and takes SIGINT and
// SIGTERM through a signalfd. One mutex serialises the output.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <getopt.h>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BusNames.h"
#include "Commands.h"
#include "DbusEndpoint.h"
#include "Monitor.h"
#include "Output.h"
#include "plexor/version.h"

namespace {

using namespace tarvik_app;

const char *const kHelp =
    "usage: tarvik-app [options] APP_ID\n"
    "       tarvik-app [--address ADDRESS] [--format text|json] monitor [NAME...]\n"
    "\n"
    "Joins the session bus as the application APP_ID, runs the commands given\n"
    "with -c and --script, in that order, and prints every record it receives.\n"
    "\n"
    "monitor watches the framework's traffic on the bus until SIGINT: every\n"
    "Deliver, Forward and Broadcast between parties (sender's application id\n"
    "and version as the bus knows them, addressee, name, payload) and every\n"
    "error answered to them, one a line; only records of the NAMEs, if given.\n"
    "\n"
    "options:\n"
    "  -c COMMAND           run COMMAND (repeatable)\n"
    "  --script FILE        run the commands of FILE, one a line; - reads standard\n"
    "                       input (without it, standard input is not read)\n"
    "  --serve              after the commands stay on the bus until SIGINT or SIGTERM\n"
    "  --app-version V      the version registered for the application (default 1.0)\n"
    "  --address ADDRESS    the bus (default: the session bus)\n"
    "  --timeout MS         bound of wait and expect (default 5000)\n"
    "  --format text|json   events as text (default) or one JSON object a line\n"
    "  --log                show every log record of the bus connection on standard\n"
    "                       error (without it: warnings and errors only)\n"
    "  --version            print the version of tarvik-app and exit\n"
    "  -h, --help           this text\n"
    "\n"
    "commands (a NAME without the prefix tarvik.SuiteMessage. gets it; DATA is\n"
    "the rest of the line):\n"
    "  register PLUGIN_ID TYPE...     have the plug-in instance route these types here\n"
    "  unregister PLUGIN_ID TYPE...\n"
    "  send APP_ID NAME [DATA]        a record for one application\n"
    "  broadcast NAME [DATA]          a record for every application subscribed to NAME\n"
    "  subscribe NAME...              receive broadcasts of these names\n"
    "  unsubscribe NAME...\n"
    "  wait APP_ID...                 wait until these applications are on the bus\n"
    "  expect NAME [DATA]             wait for a record of that name (and payload)\n"
    "  running APP_ID | pid APP_ID | focus APP_ID\n"
    "  quit                           stop here\n"
    "  # ...                          a comment\n"
    "\n"
    "examples:\n"
    "  tarvik-app -c 'wait plexor.service' -c 'register plexor.service demo.note' \\\n"
    "      -c 'send plexor.service demo.hello <hi/>' --serve ext.app\n"
    "  tarvik-app --format json monitor demo.note\n"
    "\n"
    "exit status: 0 success, 1 a send, wait or expectation failed, 2 usage error\n"
    "the manual: tarvik-app(1); the bus protocol: plexor-bus(7)\n";

int usageError(const std::string &text) {
    if (!text.empty()) error(text);
    std::fputs("Try 'tarvik-app --help'.\n", stderr);
    return 2;
}

// Reads one line of standard input; false at its end or on a stop signal.
bool readLine(int signalFd, std::string &pending, bool &inputOpen, std::string &line,
              bool &stopped) {
    for (;;) {
        // Lines already buffered are handed out before anything is read, since one read may bring
        // several. For the input "a" newline "b" without a final newline, the first call returns
        // "a", the next meets the end of input and returns "b", and the one after that returns
        // false.
        const size_t newline = pending.find('\n');
        if (newline != std::string::npos) {
            line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            return true;
        }
        if (!inputOpen) {
            if (pending.empty()) return false;
            line.swap(pending);
            pending.clear();
            return true;
        }
        // Waits for both descriptors without a time limit, so a stop signal ends the wait even
        // when standard input stays silent.
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Tested before the input, so a stop signal wins when both are ready. The signal is not
        // read from the descriptor, which therefore stays readable.
        if (fds[0].revents != 0) {
            stopped = true;
            return false;
        }
        char buffer[4096];
        // Standard input is ready or at its end here, as the signal descriptor was not what woke
        // the poll. End of input and a read error are treated alike: the loop goes round once more
        // to deliver an unfinished last line.
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        if (n <= 0)
            inputOpen = false;
        else
            pending.append(buffer, static_cast<size_t>(n));
    }
}

struct Options {
    tarvik_dbus::EndpointOptions endpoint;
    std::vector<Command> commands;
    std::string script;
    bool serve = false;
    int timeoutMs = 5000;
    bool monitor = false;
    std::vector<std::string> monitorNames;
};

enum LongOnly { kScript = 256, kServe, kAppVersion, kFormat, kAddress, kTimeout, kLog, kVersion };

const struct option kLongOptions[] = {
    {"script", required_argument, nullptr, kScript},
    {"serve", no_argument, nullptr, kServe},
    {"app-version", required_argument, nullptr, kAppVersion},
    {"format", required_argument, nullptr, kFormat},
    {"address", required_argument, nullptr, kAddress},
    {"timeout", required_argument, nullptr, kTimeout},
    {"log", no_argument, nullptr, kLog},
    // Optional only so that --version=X gets this program's own message.
    {"version", optional_argument, nullptr, kVersion},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Reads the command line with getopt_long (GNU wording of errors,
// abbreviations, options and operands in any order, --). nullopt with
// `exitCode` set when the program ends here.
std::optional<Options> parseOptions(int argc, char **argv, int &exitCode) {
    Options options;
    options.endpoint.version = "1.0";
    options.endpoint.log = &logToStderr;
    std::string name = "tarvik-app";
    std::vector<char *> args(argv, argv + argc);
    if (!args.empty()) args[0] = name.data();
    args.push_back(nullptr);
    optind = 0;
    opterr = 1;
    std::vector<std::string> operands;
    auto fail = [&](const std::string &text) {
        exitCode = usageError(text);
        return std::nullopt;
    };
    int option = 0;
    while ((option = ::getopt_long(argc, args.data(), "-hc:", kLongOptions, nullptr)) != -1) {
        const std::string value = optarg != nullptr ? optarg : "";
        switch (option) {
            case 1:
                operands.push_back(value);
                break;
            case 'h':
                std::fputs(kHelp, stdout);
                exitCode = 0;
                return std::nullopt;
            case kVersion:
                // It takes no value; the application's version is --app-version,
                // and a command line of the older form must not pass unnoticed.
                if (argc != 2 || optarg != nullptr)
                    return fail(
                        "--version stands alone (the application's version is "
                        "--app-version V)");
                std::printf("tarvik-app %s\n", PLEXOR_VERSION);
                exitCode = 0;
                return std::nullopt;
            case kAppVersion:
                options.endpoint.version = value;
                break;
            case kFormat:
                if (value != "json" && value != "text")
                    return fail("--format expects text or json");
                gJson = value == "json";
                break;
            case kAddress:
                options.endpoint.address = value;
                break;
            case kTimeout: {
                char *end = nullptr;
                const long ms = std::strtol(value.c_str(), &end, 10);
                if (value.empty() || *end != '\0' || ms < 0 || ms > 3600 * 1000)
                    return fail("--timeout expects milliseconds");
                options.timeoutMs = static_cast<int>(ms);
                break;
            }
            case 'c': {
                std::string problem;
                const std::string where = "-c #" + std::to_string(options.commands.size() + 1);
                std::optional<Command> command = parseCommand(value, problem);
                if (!command) return fail(where + ": " + problem);
                command->where = where;
                options.commands.push_back(std::move(*command));
                break;
            }
            case kScript:
                if (value.empty()) return fail("--script needs a file");
                options.script = value;
                break;
            case kServe:
                options.serve = true;
                break;
            case kLog:
                gVerboseLog = true;
                break;
            default:  // getopt_long has said what is wrong
                return fail("");
        }
    }
    for (int i = optind; i < argc; ++i)
        operands.emplace_back(argv[i]);

    if (!operands.empty() && operands[0] == "monitor") {
        if (!options.commands.empty() || !options.script.empty() || options.serve)
            return fail("monitor takes no -c, --script or --serve");
        options.monitor = true;
        for (size_t i = 1; i < operands.size(); ++i) {
            if (!isUtf8(operands[i])) return fail("monitor: a name is not valid UTF-8");
            options.monitorNames.push_back(operands[i]);
        }
        return options;
    }
    if (operands.size() > 1)
        return fail("one APP_ID only (got \"" + operands[0] + "\" and \"" + operands[1] + "\")");
    if (operands.empty()) return fail("no APP_ID given");
    options.endpoint.appId = operands[0];
    if (options.commands.empty() && options.script.empty() && !options.serve)
        return fail("nothing to do: give -c COMMAND, --script FILE or --serve");
    if (!tarvik_dbus::appBusName(options.endpoint.appId))
        return fail("\"" + options.endpoint.appId + "\" cannot be named on the bus");
    // A script file is checked whole before anything runs.
    if (!options.script.empty() && options.script != "-") {
        std::ifstream in(options.script);
        if (!in) return fail("cannot read " + options.script);
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            std::string problem;
            const std::string where = options.script + ":" + std::to_string(number);
            std::optional<Command> command = parseCommand(line, problem);
            if (!command) return fail(where + ": " + problem);
            command->where = where;
            options.commands.push_back(std::move(*command));
        }
    }
    return options;
}

}  // namespace

int main(int argc, char **argv) {
    int exitCode = 0;
    std::optional<Options> parsed = parseOptions(argc, argv, exitCode);
    if (!parsed) return exitCode;
    const tarvik_dbus::EndpointOptions &options = parsed->endpoint;
    const std::vector<Command> &commands = parsed->commands;
    const std::string &script = parsed->script;
    const bool serve = parsed->serve;
    const int timeoutMs = parsed->timeoutMs;

    // Before the loop thread starts, so only the signalfd takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signalFd < 0) {
        error(std::string("signalfd: ") + std::strerror(errno));
        return 1;
    }
    if (parsed->monitor) {
        const int status = runMonitor(options.address, parsed->monitorNames, signalFd);
        ::close(signalFd);
        return status;
    }

    Received received;
    tarvik_dbus::DbusEndpoint endpoint;
    // The fields of a record as plexor-host's trace names them.
    auto receive = [&received](const TarvikWrapperMsg &msg) {
        emit("received", {{"name", quote(msg.name)},
                          {"appID", quote(msg.appID)},
                          {"appVersion", quote(msg.appVersion)},
                          {"noForward", msg.noForward != 0 ? "true" : "false"},
                          {"data", quote(msg.data)}});
        received.add(msg.name, msg.data);
    };
    auto focus = [] { emit("focus", {}); };
    if (endpoint.open(options, receive, focus) != 0) {
        error("cannot join the bus as " + options.appId);
        ::close(signalFd);
        return 1;
    }
    emit("ready", {{"app", quote(options.appId)},
                   {"bus", quote(tarvik_dbus::appBusName(options.appId).value_or(""))},
                   {"unique", quote(endpoint.uniqueName())},
                   {"pid", std::to_string(::getpid())}});

    App app(endpoint, received, timeoutMs);
    int status = 0;
    bool running = true;
    bool stopped = false;
    for (const Command &command : commands) {
        if (!running) break;
        running = app.run(command);
    }
    if (running && script == "-") {
        std::string pending, line;
        bool inputOpen = true;
        for (int number = 1; running && readLine(signalFd, pending, inputOpen, line, stopped);
             ++number) {
            std::string problem;
            const std::string where = "<stdin>:" + std::to_string(number);
            std::optional<Command> command = parseCommand(line, problem);
            if (!command) {
                usageError(where + ": " + problem);
                status = 2;
                break;
            }
            command->where = where;
            running = app.run(*command);
        }
    }
    if (running && serve && !stopped && status == 0) {
        pollfd fd{signalFd, POLLIN, 0};
        while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
        }
    }
    endpoint.close();
    ::close(signalFd);
    emit("closed", {});
    if (status == 0 && app.anyFailed()) status = 1;
    return status;
}
