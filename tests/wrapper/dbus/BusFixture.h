// Test support for the D-Bus wrapper: a private bus daemon, child processes
// whose output lines are collected, and the flat JSON lines the test
// programs print.
//
// Every object stops what it started when it dies (RAII), so a failing test
// never leaves a daemon or a child behind. Waits are bounded; nothing sleeps
// to synchronise: callers wait for an expected line with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"

namespace plexor_dbus_test {

using namespace std::chrono_literals;
// The bound of every wait for an expected event.
constexpr std::chrono::milliseconds kDeadline = 20s;

// A flat JSON object: every value as text (strings unescaped, numbers and
// booleans as written).
using JsonObject = std::map<std::string, std::string>;
std::optional<JsonObject> parseJsonObject(const std::string &line);

// The absolute path of `name` on PATH, or "".
std::string findOnPath(const std::string &name);

// $PLEXOR_BIN_DIR (the build's bin folder).
std::string binDir();

// A child process with its standard input, output and error on pipes. Output
// lines are collected by reader threads.
class Process {
public:
    Process() = default;
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // Starts argv[0] (a path) with the environment of this process plus
    // `environment` (NAME=value entries replace the inherited ones). Once
    // the previous child has been reaped the object may start another.
    bool start(const std::vector<std::string> &argv,
               const std::vector<std::string> &environment = {});
    pid_t pid() const { return mPid; }

    bool writeLine(const std::string &line);
    void closeInput();

    std::vector<std::string> lines() const;
    std::string errorText() const;
    // The first output line from index `from` on that `match` accepts,
    // waiting at most `timeout`. `match` sees each line once, with the
    // process's lock held: it must not call back into this object.
    std::optional<std::string> waitForLine(const std::function<bool(const std::string &)> &match,
                                           std::chrono::milliseconds timeout = kDeadline,
                                           size_t from = 0) const;
    // The same for JSON lines.
    std::optional<JsonObject> waitForJson(const std::function<bool(const JsonObject &)> &match,
                                          std::chrono::milliseconds timeout = kDeadline,
                                          size_t from = 0) const;
    // All JSON lines `match` accepts, so far.
    std::vector<JsonObject> jsonLines(const std::function<bool(const JsonObject &)> &match) const;

    // SIGTERM, then waits up to `timeout` (SIGKILL after it); the wait
    // status, or -1 when the child was not running.
    int terminate(std::chrono::milliseconds timeout = kDeadline);
    // SIGKILL and reap.
    int kill();
    // Waits up to `timeout` for the child to end by itself.
    std::optional<int> waitExit(std::chrono::milliseconds timeout = kDeadline);

private:
    void readLines(int fd, bool isError);
    int reap(std::chrono::milliseconds timeout);

    pid_t mPid = -1;
    int mInput = -1;
    std::thread mOutReader, mErrReader;
    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    std::vector<std::string> mLines;
    std::string mErrors;
};

// A dbus-daemon of its own, listening on a socket in a temporary folder,
// started with the test tree's configuration and stopped by its pid.
class PrivateBus {
public:
    PrivateBus() = default;
    ~PrivateBus();
    // False when dbus-daemon is missing or does not come up. After stop()
    // it starts a new daemon on the same address.
    bool start();
    static bool available();
    const std::string &address() const { return mAddress; }
    // The address the daemon will listen on, known before start().
    std::string socketAddress() const { return "unix:path=" + mFolder.file("bus"); }
    // "DBUS_SESSION_BUS_ADDRESS=..." for child processes.
    std::string environment() const;
    void stop();

private:
    plexor_test::TempDir mFolder;
    Process mDaemon;
    std::string mAddress;
};

}  // namespace plexor_dbus_test
