// Small helpers for tests that start a program of the build as a child.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace plexor_test {

// The argv of an exec or spawn call over `words`, ended by a null pointer.
// The pointers point into `words`, which must outlive the result.
inline std::vector<char *> argvOf(std::vector<std::string> &words) {
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}

// Everything the child writes to the pseudo-terminal `terminal` until it goes
// (or stays silent for ten seconds); closes `terminal`.
inline std::string drainTerminal(int terminal) {
    std::string seen;
    char buffer[4096];
    for (;;) {
        pollfd ready = {terminal, POLLIN, 0};
        if (::poll(&ready, 1, 10000) != 1) break;
        ssize_t got = ::read(terminal, buffer, sizeof buffer);
        if (got <= 0) break;  // EIO once the child has gone
        seen.append(buffer, static_cast<size_t>(got));
    }
    ::close(terminal);
    return seen;
}

// Waits for the child `pid` at most `seconds`, and kills it on overrun, so
// that a hang fails the test instead of stopping it. True when it exited
// with status 0.
inline bool reapWithin(pid_t pid, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0) return false;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace plexor_test
