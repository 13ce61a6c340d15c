// tarvik-app: an external application on the session bus. It takes the bus
// name of an application id, then runs commands: registers for message
// types with a plug-in instance, sends records, subscribes to broadcasts,
// waits for applications and records, and prints every record it receives.
// `tarvik-app --help` lists the options and commands.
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
#include "DbusEndpoint.h"
#include "XmlText.h"
#include "plexor/version.h"

namespace {

constexpr char kPrefix[] = "tarvik.SuiteMessage.";

const char *const kHelp =
    "usage: tarvik-app [options] APP_ID\n"
    "\n"
    "Joins the session bus as the application APP_ID, runs the commands given\n"
    "with -c and --script, in that order, and prints every record it receives.\n"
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
    "example:\n"
    "  tarvik-app -c 'wait plexor.service' -c 'register plexor.service demo.note' \\\n"
    "      -c 'send plexor.service demo.hello <hi/>' --serve ext.app\n"
    "\n"
    "exit status: 0 success, 1 a send, wait or expectation failed, 2 usage error\n"
    "the manual: tarvik-app(1); the bus protocol: plexor-bus(7)\n";

std::mutex gOutputMutex;
bool gJson = false;
bool gVerboseLog = false;

using Fields = std::vector<std::pair<std::string, std::string>>;

// A text as a quoted value, JSON-escaped (valid in both output forms).
std::string quote(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof(buffer), "\\u%04x", c);
            out += buffer;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

// One event: `fields` hold ready-made values (quoted texts or numbers).
void emit(const std::string &event, const Fields &fields) {
    std::string line;
    if (gJson) {
        line = "{\"event\":" + quote(event);
        for (const auto &field : fields)
            line += "," + quote(field.first) + ":" + field.second;
        line += "}";
    } else {
        line = event;
        for (const auto &field : fields)
            line += " " + field.first + "=" + field.second;
    }
    line += "\n";
    std::lock_guard<std::mutex> lock(gOutputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void error(const std::string &text) {
    std::lock_guard<std::mutex> lock(gOutputMutex);
    std::fflush(stdout);
    std::fprintf(stderr, "tarvik-app: %s\n", text.c_str());
}

int logToStderr(int level, const char *, const char *, const char *, const char *,
                const char *format, ...) __attribute__((format(printf, 6, 7)));
int logToStderr(int level, const char *, const char *, const char *, const char *,
                const char *format, ...) {
    if (level < 40 && !gVerboseLog) return 0;
    va_list args;
    va_start(args, format);
    std::lock_guard<std::mutex> lock(gOutputMutex);
    std::fflush(stdout);
    std::fputs("tarvik-app: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    return 0;
}

std::string withPrefix(const std::string &name) {
    return name.rfind(kPrefix, 0) == 0 ? name : kPrefix + name;
}

bool isUtf8(const std::string &text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            length = 2;
            code = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            length = 3;
            code = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4;
            code = c & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            code = (code << 6) | (next & 0x3f);
        }
        // Overlong forms, surrogates and values beyond Unicode.
        if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
            (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff)
            return false;
        i += length;
    }
    return true;
}

// Splits off `count` words; the rest of the line (after one space) stays in
// `rest`.
std::vector<std::string> words(const std::string &line, size_t count, std::string &rest) {
    std::vector<std::string> out;
    size_t at = 0;
    while (out.size() < count) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string::npos) break;
        size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        out.push_back(line.substr(at, end - at));
        at = end;
    }
    rest = at < line.size() ? line.substr(at + 1) : std::string();
    return out;
}

// One command, checked before it runs.
struct Command {
    std::string verb;
    std::vector<std::string> args;
    std::string data;
    std::string where;  // "FILE:LINE" or "-c #N", for messages
};

// Parses one line; nullopt (and `problem` set) when it cannot run; a
// command with an empty verb for blank lines and comments.
std::optional<Command> parseCommand(const std::string &line, std::string &problem) {
    Command command;
    std::string rest;
    std::vector<std::string> head = words(line, 1, rest);
    if (head.empty() || head[0][0] == '#') return command;
    command.verb = head[0];
    const std::string &verb = command.verb;
    // Which arguments are message names, which must be UTF-8.
    size_t firstName = 0;
    size_t lastName = 0;
    if (verb == "quit") {
        if (!words(rest, 1, rest).empty()) problem = "quit takes nothing";
    } else if (verb == "register" || verb == "unregister") {
        command.args = words(rest, SIZE_MAX, rest);
        if (command.args.size() < 2) problem = verb + " needs PLUGIN_ID and at least one TYPE";
        firstName = 1;
        lastName = command.args.size();
    } else if (verb == "send" || verb == "broadcast" || verb == "expect") {
        const size_t count = verb == "send" ? 2 : 1;
        command.args = words(rest, count, rest);
        command.data = rest;
        if (command.args.size() < count)
            problem = verb + (verb == "send" ? " needs APP_ID and NAME" : " needs NAME");
        firstName = count - 1;
        lastName = command.args.size();
    } else if (verb == "subscribe" || verb == "unsubscribe" || verb == "wait") {
        command.args = words(rest, SIZE_MAX, rest);
        if (command.args.empty())
            problem = verb + (verb == "wait" ? " needs APP_ID" : " needs NAME");
        if (verb != "wait") lastName = command.args.size();
    } else if (verb == "running" || verb == "pid" || verb == "focus") {
        command.args = words(rest, 2, rest);
        if (command.args.size() != 1) problem = verb + " needs one APP_ID";
    } else {
        problem = "unknown command \"" + verb + "\"";
    }
    for (size_t i = firstName; problem.empty() && i < lastName; ++i)
        if (!isUtf8(command.args[i])) problem = "message name is not valid UTF-8";
    if (!problem.empty()) return std::nullopt;
    return command;
}

// The records received so far, for `expect`.
class Received {
public:
    void add(std::string name, std::string data) {
        std::lock_guard<std::mutex> lock(mMutex);
        mRecords.push_back({std::move(name), std::move(data), false});
        mChanged.notify_all();
    }
    // Takes the first unmatched record of that name (and payload, unless
    // `anyData`), waiting until `deadline`.
    bool take(const std::string &name, const std::string &data, bool anyData,
              std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_until(lock, deadline, [&] {
            for (Record &r : mRecords) {
                if (!r.matched && r.name == name && (anyData || r.data == data)) {
                    r.matched = true;
                    return true;
                }
            }
            return false;
        });
    }

private:
    struct Record {
        std::string name, data;
        bool matched;
    };
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Record> mRecords;
};

class App {
public:
    App(tarvik_dbus::DbusEndpoint &endpoint, Received &received, int timeoutMs)
        : mEndpoint(endpoint), mReceived(received), mTimeoutMs(timeoutMs) {}

    // False on "quit".
    bool run(const Command &command) {
        const std::string &verb = command.verb;
        const std::vector<std::string> &args = command.args;
        if (verb.empty()) return true;
        if (verb == "quit") return false;
        if (verb == "register" || verb == "unregister") {
            std::string payload = "<msgTypes>";
            for (size_t i = 1; i < args.size(); ++i)
                payload += "<msgType>" + plexor_host::xmlEscaped(args[i]) + "</msgType>";
            payload += "</msgTypes>";
            send(args[0],
                 verb == "register" ? "ORBC.Taltrix.RegisterMsg" : "ORBC.Taltrix.UnRegisterMsg",
                 payload);
        } else if (verb == "send") {
            send(args[0], args[1], command.data);
        } else if (verb == "broadcast") {
            send("", args[0], command.data);
        } else if (verb == "subscribe" || verb == "unsubscribe") {
            for (const std::string &name : args) {
                const std::string fullName = withPrefix(name);
                const int result = verb == "subscribe" ? mEndpoint.subscribe(fullName)
                                                       : mEndpoint.unsubscribe(fullName);
                emit(verb == "subscribe" ? "subscribed" : "unsubscribed",
                     {{"name", quote(fullName)}, {"result", std::to_string(result)}});
                if (result != 0) failed(verb + " " + fullName + " failed");
            }
        } else if (verb == "wait") {
            const bool present = mEndpoint.waitForApps(args, mTimeoutMs);
            for (const std::string &app : args)
                emit("present", {{"app", quote(app)}, {"value", present ? "1" : "0"}});
            if (!present) failed("not every application of \"wait\" came within the timeout");
        } else if (verb == "expect") {
            const std::string fullName = withPrefix(args[0]);
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(mTimeoutMs);
            const bool got = mReceived.take(fullName, command.data, command.data.empty(), deadline);
            emit("expected", {{"name", quote(fullName)}, {"result", got ? "0" : "1"}});
            if (!got) failed(command.where + ": no record " + fullName + " within the timeout");
        } else if (verb == "running" || verb == "pid" || verb == "focus") {
            std::string value;
            if (verb == "running") {
                value = mEndpoint.isAppRunning(args[0]) ? "1" : "0";
            } else if (verb == "pid") {
                value = std::to_string(mEndpoint.getProcessId(args[0]));
            } else {
                value = mEndpoint.requestFocus(args[0]) ? "1" : "0";
                if (value == "0") failed(args[0] + " did not come to the front");
            }
            emit("answer", {{"query", quote(verb)}, {"app", quote(args[0])}, {"value", value}});
        }
        return true;
    }

    bool anyFailed() const { return mFailed; }

private:
    void failed(const std::string &text) {
        mFailed = true;
        error(text);
    }
    void send(const std::string &to, const std::string &name, const std::string &data) {
        const std::string fullName = withPrefix(name);
        TarvikWrapperMsg msg{};
        msg.name = fullName.c_str();
        msg.data = data.c_str();
        msg.appID = to.c_str();
        msg.appVersion = "";
        const int result = mEndpoint.send(msg);
        emit("sent",
             {{"name", quote(fullName)}, {"to", quote(to)}, {"result", std::to_string(result)}});
        if (result != 0)
            failed(fullName + (to.empty() ? " was not broadcast" : " did not reach " + to));
    }

    tarvik_dbus::DbusEndpoint &mEndpoint;
    Received &mReceived;
    int mTimeoutMs;
    bool mFailed = false;
};

int usageError(const std::string &text) {
    error(text);
    std::fputs("Try 'tarvik-app --help'.\n", stderr);
    return 2;
}

// Reads one line of standard input; false at its end or on a stop signal.
bool readLine(int signalFd, std::string &pending, bool &inputOpen, std::string &line,
              bool &stopped) {
    for (;;) {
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
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents != 0) {
            stopped = true;
            return false;
        }
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        if (n <= 0)
            inputOpen = false;
        else
            pending.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

int main(int argc, char **argv) {
    tarvik_dbus::EndpointOptions options;
    options.version = "1.0";
    options.log = &logToStderr;
    std::vector<Command> commands;
    std::string script;
    bool serve = false;
    int timeoutMs = 5000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string &out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "-h" || arg == "--help") {
            std::fputs(kHelp, stdout);
            return 0;
        } else if (arg == "--version") {
            // It takes no value; the application's version is --app-version,
            // and a command line of the older form must not pass unnoticed.
            if (argc != 2)
                return usageError(
                    "--version stands alone (the application's version is "
                    "--app-version V)");
            std::printf("tarvik-app %s\n", PLEXOR_VERSION);
            return 0;
        } else if (arg == "--app-version") {
            if (!value(options.version)) return usageError("--app-version needs a value");
        } else if (arg == "--format") {
            if (!value(text) || (text != "json" && text != "text"))
                return usageError("--format expects text or json");
            gJson = text == "json";
        } else if (arg == "--address") {
            if (!value(options.address)) return usageError("--address needs a value");
        } else if (arg == "--timeout") {
            char *end = nullptr;
            const long ms = value(text) ? std::strtol(text.c_str(), &end, 10) : -1;
            if (text.empty() || end == nullptr || *end != '\0' || ms < 0 || ms > 3600 * 1000)
                return usageError("--timeout expects milliseconds");
            timeoutMs = static_cast<int>(ms);
        } else if (arg == "-c") {
            if (!value(text)) return usageError("-c needs a command");
            std::string problem;
            const std::string where = "-c #" + std::to_string(commands.size() + 1);
            std::optional<Command> command = parseCommand(text, problem);
            if (!command) return usageError(where + ": " + problem);
            command->where = where;
            commands.push_back(std::move(*command));
        } else if (arg == "--script") {
            if (!value(script) || script.empty()) return usageError("--script needs a file");
        } else if (arg == "--serve") {
            serve = true;
        } else if (arg == "--log") {
            gVerboseLog = true;
        } else if (!arg.empty() && arg[0] != '-' && options.appId.empty()) {
            options.appId = arg;
        } else if (!arg.empty() && arg[0] != '-') {
            return usageError("one APP_ID only (got \"" + options.appId + "\" and \"" + arg +
                              "\")");
        } else {
            return usageError("unknown option " + arg);
        }
    }
    if (options.appId.empty()) return usageError("no APP_ID given");
    if (commands.empty() && script.empty() && !serve)
        return usageError("nothing to do: give -c COMMAND, --script FILE or --serve");
    if (!tarvik_dbus::appBusName(options.appId))
        return usageError("\"" + options.appId + "\" cannot be named on the bus");
    // A script file is checked whole before anything runs.
    if (!script.empty() && script != "-") {
        std::ifstream in(script);
        if (!in) return usageError("cannot read " + script);
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            std::string problem;
            const std::string where = script + ":" + std::to_string(number);
            std::optional<Command> command = parseCommand(line, problem);
            if (!command) return usageError(where + ": " + problem);
            command->where = where;
            commands.push_back(std::move(*command));
        }
    }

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
