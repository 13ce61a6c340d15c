// The commands of tarvik-app: parsed and checked before anything runs, then
// run one after the other against the application's bus endpoint.
//
// Threads: Received is filled by the endpoint's loop thread and read by the
// thread that runs the commands; App runs on that one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DbusEndpoint.h"

namespace tarvik_app {

inline constexpr char kPrefix[] = "tarvik.SuiteMessage.";

// `name` with the prefix kPrefix, added unless it is there.
std::string withPrefix(const std::string &name);
// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool isUtf8(const std::string &text);

// One command, checked before it runs.
struct Command {
    std::string verb;
    std::vector<std::string> args;
    std::string data;
    std::string where;  // "FILE:LINE" or "-c #N", for messages
};

// Parses one line; nullopt (and `problem` set) when it cannot run; a
// command with an empty verb for blank lines and comments.
std::optional<Command> parseCommand(const std::string &line, std::string &problem);

// The records received so far, for `expect`.
class Received {
public:
    void add(std::string name, std::string data);
    // Takes the first unmatched record of that name (and payload, unless
    // `anyData`), waiting until `deadline`.
    bool take(const std::string &name, const std::string &data, bool anyData,
              std::chrono::steady_clock::time_point deadline);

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

    // Runs one command; false on "quit".
    bool run(const Command &command);
    bool anyFailed() const { return mFailed; }

private:
    void failed(const std::string &text);
    void send(const std::string &to, const std::string &name, const std::string &data);

    tarvik_dbus::DbusEndpoint &mEndpoint;
    Received &mReceived;
    int mTimeoutMs;
    bool mFailed = false;
};

}  // namespace tarvik_app
