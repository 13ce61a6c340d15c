// plexor-dbus-instance: one plug-in instance in a process of its own, for
// the multi-process tests. Loads the D-Bus build of the plug-in
// (bin/dbus/libplexor.so) into the test host, initialises it as the given
// application, prints what happens as JSON lines on standard output and runs
// until SIGTERM or SIGINT, then finalises the plug-in and exits 0.
//
// Usage: plexor-dbus-instance --app-id ID [--service] [--version V] [--plugin PATH]
//                             [--stdin]
//   --service    the service instance (IsServiceInstance="1" on the command line)
//   --version    the command line's appletVersion, registered on the bus
//   --stdin      run the commands of standard input (without it, it is not read)
//
// Standard input (with --stdin), one command a line, fields separated by tabs:
//   process <field>=<value>...   processMessage with a record of these fields
//                                (message, xmlData, targetType, targetID,
//                                targetVersion, targetInstanceID, sourceID,
//                                sourceVersion, sourceInstanceID, requestID,
//                                isAsync=0|1)
// Output events: {"event":"ready","result":N} after initialize; "sent" for
// each message the plug-in sends to the host; "log" for each log call;
// "result" for each processMessage; "finalized" at the end.
//
// Threads: signals are taken by the main thread with sigwait; one reader
// thread runs the commands; the plug-in's threads print through the host's
// observers. One mutex serialises the output.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestHost.h"
#include "XmlText.h"

namespace {

std::mutex gOutputMutex;

std::string quote(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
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

void emit(const std::vector<std::pair<std::string, std::string>> &fields) {
    std::string line = "{";
    for (size_t i = 0; i < fields.size(); ++i)
        line += (i ? "," : "") + quote(fields[i].first) + ":" + fields[i].second;
    line += "}\n";
    std::lock_guard<std::mutex> lock(gOutputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::string boolText(bool value) {
    return value ? "true" : "false";
}

std::string programFolder() {
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) return ".";
    std::string text(path, static_cast<size_t>(length));
    return text.substr(0, text.rfind('/'));
}

plexor_host::HostMessage parseProcess(const std::string &line) {
    plexor_host::HostMessage msg;
    size_t start = 0;
    while (start <= line.size()) {
        size_t tab = line.find('\t', start);
        if (tab == std::string::npos) tab = line.size();
        const std::string field = line.substr(start, tab - start);
        start = tab + 1;
        const size_t equals = field.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = field.substr(0, equals);
        const std::string value = field.substr(equals + 1);
        if (key == "message") msg.message = value;
        if (key == "xmlData") msg.xmlData = value;
        if (key == "targetType") msg.targetType = value;
        if (key == "targetID") msg.targetID = value;
        if (key == "targetVersion") msg.targetVersion = value;
        if (key == "targetInstanceID") msg.targetInstanceID = value;
        if (key == "sourceID") msg.sourceID = value;
        if (key == "sourceVersion") msg.sourceVersion = value;
        if (key == "sourceInstanceID") msg.sourceInstanceID = value;
        if (key == "requestID") msg.requestID = value;
        if (key == "isAsync") msg.isAsync = value == "1";
    }
    return msg;
}

// Runs the commands of standard input until it ends or `stopFd` is readable.
void readCommands(plexor_host::TestHost &host, int stopFd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        if (n <= 0) return;
        pending.append(buffer, static_cast<size_t>(n));
        size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            if (line.rfind("process\t", 0) != 0) {
                emit({{"event", quote("error")}, {"text", quote("unknown command: " + line)}});
                continue;
            }
            const plexor_host::HostMessage msg = parseProcess(line.substr(8));
            const plexor_host::ProcessResult result = host.processMessage(msg);
            emit({{"event", quote("result")},
                  {"message", quote(msg.message)},
                  {"text", quote(result.text)},
                  {"null", boolText(result.isNull)}});
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::string appId;
    std::string version = "1.0";
    std::string plugin;
    bool service = false;
    bool commands = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--service") {
            service = true;
        } else if (arg == "--stdin") {
            commands = true;
        } else if ((arg == "--app-id" || arg == "--version" || arg == "--plugin") && i + 1 < argc) {
            (arg == "--app-id" ? appId : arg == "--version" ? version : plugin) = argv[++i];
        } else {
            std::cerr << "usage: plexor-dbus-instance --app-id ID [--service] [--version V] "
                         "[--plugin PATH] [--stdin]"
                      << std::endl;
            return 2;
        }
    }
    if (plugin.empty()) plugin = programFolder() + "/dbus/libplexor.so";

    // Before any thread exists, so every thread inherits the mask and only
    // sigwait below takes these signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    plexor_host::TestHost host(plugin);
    host.setLogObserver([](const plexor_host::LogCall &call) {
        emit({{"event", quote("log")},
              {"level", std::to_string(call.level)},
              {"module", quote(call.module)},
              {"component", quote(call.component)},
              {"text", quote(call.text)}});
    });
    host.setMessageObserver([](const plexor_host::SentMessage &msg) {
        emit({{"event", quote("sent")},
              {"message", quote(msg.message)},
              {"xmlData", quote(msg.xmlData)},
              {"targetType", quote(msg.targetType)},
              {"targetID", quote(msg.targetID)},
              {"sourceID", quote(msg.sourceID)},
              {"sourceVersion", quote(msg.sourceVersion)},
              {"isAsync", boolText(msg.isAsync)},
              {"isMsgExternal", boolText(msg.isMsgExternal)},
              {"mainThread", boolText(msg.mainThread)}});
    });
    if (!host.load()) {
        std::cerr << "plexor-dbus-instance: " << host.error() << std::endl;
        return 1;
    }
    const std::string commandLine =
        "<CommandLineArguments ApplicationID=\"" + plexor_host::xmlEscaped(appId) +
        "\" IsServiceInstance=\"" + (service ? "1" : "0") +
        "\"><appletID>Plexor</appletID><appletVersion>" + plexor_host::xmlEscaped(version) +
        "</appletVersion><appletInstanceID>" + plexor_host::xmlEscaped(appId) +
        "</appletInstanceID><appletDIR>/tmp</appletDIR><isHighDPI>0</isHighDPI>"
        "</CommandLineArguments>";
    const int32_t initialized = host.initialize(commandLine);
    emit({{"event", quote("ready")}, {"result", std::to_string(initialized)}});

    int stopPipe[2];
    if (::pipe(stopPipe) != 0) return 1;
    std::thread reader;
    if (commands) reader = std::thread(readCommands, std::ref(host), stopPipe[0]);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(stopPipe[1], &byte, 1);
    if (reader.joinable()) reader.join();
    const int32_t finalized = host.finalize();
    emit({{"event", quote("finalized")}, {"result", std::to_string(finalized)}});
    ::close(stopPipe[0]);
    ::close(stopPipe[1]);
    return 0;
}
