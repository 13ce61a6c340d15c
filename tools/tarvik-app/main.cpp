// tarvik-app: an external application on the session bus. It takes the bus
// name of an application id, and then registers for message types with a
// plug-in instance, sends records and prints every record it receives.
//
// Usage: tarvik-app [--version V] [--format text|json] [--address BUS]
//                   [--keep-running] [-c COMMAND]... APP_ID
//   --version       the version registered for the application (default 1.0)
//   --format json   one JSON object a line per event, instead of text
//   --address       the bus address (default: the session bus)
//   --keep-running  after standard input ends, run on until SIGINT or SIGTERM
//   -c COMMAND      run COMMAND first (repeatable), then those of standard input
//
// Commands, one a line:
//   register PLUGIN_ID TYPE...    have PLUGIN_ID route these message types here
//   unregister PLUGIN_ID TYPE...
//   send APP_ID NAME [DATA...]    a record for one application
//   broadcast NAME [DATA...]      a record for every application
//   running APP_ID | pid APP_ID | focus APP_ID
//   quit
// A NAME without the prefix "tarvik.SuiteMessage." gets it. The rest of the
// line after NAME is the payload.
//
// Threads: the endpoint's loop thread prints received records; the main
// thread runs the commands and takes SIGINT and SIGTERM through a signalfd.
// One mutex serialises the output.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "BusNames.h"
#include "DbusEndpoint.h"
#include "XmlText.h"

namespace {

constexpr char kPrefix[] = "tarvik.SuiteMessage.";

std::mutex gOutputMutex;
bool gJson = false;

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

int logToStderr(int level, const char *, const char *, const char *, const char *,
                const char *format, ...) __attribute__((format(printf, 6, 7)));
int logToStderr(int level, const char *, const char *, const char *, const char *,
                const char *format, ...) {
    if (level < 40) return 0;
    va_list args;
    va_start(args, format);
    std::lock_guard<std::mutex> lock(gOutputMutex);
    std::fputs("tarvik-app: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    return 0;
}

std::string withPrefix(const std::string &name) {
    return name.rfind(kPrefix, 0) == 0 ? name : kPrefix + name;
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

class App {
public:
    explicit App(tarvik_dbus::DbusEndpoint &endpoint) : mEndpoint(endpoint) {}

    // False on "quit".
    bool run(const std::string &line) {
        std::string rest;
        std::vector<std::string> head = words(line, 1, rest);
        if (head.empty()) return true;
        const std::string &command = head[0];
        if (command == "quit") return false;
        if (command == "register" || command == "unregister") {
            std::vector<std::string> args = words(rest, 1000, rest);
            if (args.size() < 2) return usage(line);
            std::string payload = "<msgTypes>";
            for (size_t i = 1; i < args.size(); ++i)
                payload += "<msgType>" + plexor_host::xmlEscaped(args[i]) + "</msgType>";
            payload += "</msgTypes>";
            send(args[0],
                 command == "register" ? "ORBC.Taltrix.RegisterMsg" : "ORBC.Taltrix.UnRegisterMsg",
                 payload);
        } else if (command == "send") {
            std::vector<std::string> args = words(rest, 2, rest);
            if (args.size() < 2) return usage(line);
            send(args[0], args[1], rest);
        } else if (command == "broadcast") {
            std::vector<std::string> args = words(rest, 1, rest);
            if (args.empty()) return usage(line);
            send("", args[0], rest);
        } else if (command == "running" || command == "pid" || command == "focus") {
            std::vector<std::string> args = words(rest, 1, rest);
            if (args.empty()) return usage(line);
            std::string value;
            if (command == "running")
                value = mEndpoint.isAppRunning(args[0]) ? "1" : "0";
            else if (command == "pid")
                value = std::to_string(mEndpoint.getProcessId(args[0]));
            else
                value = mEndpoint.requestFocus(args[0]) ? "1" : "0";
            emit("answer", {{"query", quote(command)}, {"app", quote(args[0])}, {"value", value}});
        } else {
            return usage(line);
        }
        return true;
    }

private:
    bool usage(const std::string &line) {
        emit("error", {{"text", quote("cannot run: " + line)}});
        return true;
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
    }

    tarvik_dbus::DbusEndpoint &mEndpoint;
};

int usage() {
    std::cerr << "usage: tarvik-app [--version V] [--format text|json] [--address BUS] "
                 "[--keep-running] [-c COMMAND]... APP_ID"
              << std::endl;
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    tarvik_dbus::EndpointOptions options;
    options.version = "1.0";
    options.log = &logToStderr;
    std::vector<std::string> commands;
    bool keepRunning = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--version" && hasValue) {
            options.version = argv[++i];
        } else if (arg == "--format" && hasValue) {
            const std::string format = argv[++i];
            if (format != "json" && format != "text") return usage();
            gJson = format == "json";
        } else if (arg == "--address" && hasValue) {
            options.address = argv[++i];
        } else if (arg == "-c" && hasValue) {
            commands.emplace_back(argv[++i]);
        } else if (arg == "--keep-running") {
            keepRunning = true;
        } else if (!arg.empty() && arg[0] != '-' && options.appId.empty()) {
            options.appId = arg;
        } else {
            return usage();
        }
    }
    if (options.appId.empty()) return usage();

    // Before the loop thread starts, so only the signalfd takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signalFd < 0) return 1;

    tarvik_dbus::DbusEndpoint endpoint;
    // The fields of a record as plexor-host's trace names them.
    auto receive = [](const TarvikWrapperMsg &msg) {
        emit("received", {{"name", quote(msg.name)},
                          {"appID", quote(msg.appID)},
                          {"appVersion", quote(msg.appVersion)},
                          {"noForward", msg.noForward != 0 ? "true" : "false"},
                          {"data", quote(msg.data)}});
    };
    auto focus = [] { emit("focus", {}); };
    if (endpoint.open(options, receive, focus) != 0) {
        std::cerr << "tarvik-app: cannot join the bus as " << options.appId << std::endl;
        return 1;
    }
    emit("ready", {{"app", quote(options.appId)},
                   {"bus", quote(tarvik_dbus::appBusName(options.appId).value_or(""))},
                   {"unique", quote(endpoint.uniqueName())},
                   {"pid", std::to_string(::getpid())}});

    App app(endpoint);
    bool running = true;
    for (const std::string &command : commands)
        running = running && app.run(command);
    std::string pending;
    bool inputOpen = true;
    while (running && (inputOpen || keepRunning)) {
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (::poll(fds, inputOpen ? 2 : 1, -1) < 0) continue;
        if (fds[0].revents != 0) break;
        if (!inputOpen || fds[1].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        if (n <= 0) {
            inputOpen = false;
            if (!pending.empty()) running = app.run(pending);
            continue;
        }
        pending.append(buffer, static_cast<size_t>(n));
        size_t newline;
        while (running && (newline = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            running = app.run(line);
        }
    }
    endpoint.close();
    ::close(signalFd);
    emit("closed", {});
    return 0;
}
