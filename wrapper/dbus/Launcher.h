// Starting applications: posix_spawn with an argument vector (never a
// shell), in a session of its own, with default signal handling, an empty
// signal mask and /dev/null as standard input, and reaping of the children
// it started.
//
// ChildReaper owns one thread that waits for the children handed to it and
// reaps each as it ends. stop() joins the thread; children still running
// then are reaped if they have ended, else left to end on their own (they
// stay zombies until this process ends — a process cannot give a child away).
// All functions are thread-safe.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvik_dbus {

class ChildReaper {
public:
    ChildReaper() = default;
    ~ChildReaper();
    ChildReaper(const ChildReaper &) = delete;
    ChildReaper &operator=(const ChildReaper &) = delete;

    // Starts the thread on first use; false when it cannot (the child is
    // then reaped by stop() if it has ended by then).
    bool watch(pid_t child);
    // Children not reaped yet.
    size_t pending() const;
    // Joins the thread; returns the number of children still running.
    size_t stop();

private:
    void run();

    mutable std::mutex mMutex;
    std::vector<pid_t> mChildren;
    std::thread mThread;
    int mWakeFd = -1;
    bool mStopping = false;
};

// Spawns `program` with `arguments` (argv[0] is the program). The child's pid,
// or -1 with errno set.
pid_t spawnProgram(const std::string &program, const std::vector<std::string> &arguments);

}  // namespace tarvik_dbus
