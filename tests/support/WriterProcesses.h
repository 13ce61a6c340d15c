// Children that log through a file target of their own, and reading back the
// files they write, for the logging tests.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "TempDir.h"
#include "logging/LogTargetDefault.h"
#include "logging/LoggingCore.h"

namespace plexor_test {

// Forks `processes` children that each log through their own target `name`
// (the file name.log in `dir`) from `threads` threads running body(p, t), and
// reaps them: each must unregister its target and exit within 100 seconds.
template <typename Body>
void runWriterProcesses(const TempDir &dir, const char *name, int processes, int threads,
                        Body body) {
    tamber::LoggingCore &core = *tamber::LoggingCore::getInstance();
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            tamber::LogTargetDefault target(name);
            if (!target.setLogFile((std::string(name) + ".log").c_str(), dir.path().c_str()) ||
                !core.registerTarget(&target))
                ::_exit(1);
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; ++t)
                workers.emplace_back([&body, p, t] { body(p, t); });
            for (std::thread &worker : workers)
                worker.join();
            ::_exit(core.unregisterTarget(&target) ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children)
        EXPECT_TRUE(reapWithin(pid, 100));
}

// The segments of `baseName`.log in the folder, in name order (time order).
inline std::vector<std::string> segmentsOf(const std::string &folder, const std::string &baseName) {
    std::vector<std::string> segments;
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return segments;
    while (dirent *entry = ::readdir(dir.get()))
        if (std::string(entry->d_name).rfind(baseName + " ", 0) == 0)
            segments.push_back(entry->d_name);
    std::sort(segments.begin(), segments.end());
    return segments;
}

// The text of the segments of `baseName`.log in `dir` in name order, then of
// the live file.
inline std::string readSegmentsThenLive(const TempDir &dir, const std::string &baseName) {
    std::string text;
    for (const std::string &segment : segmentsOf(dir.path(), baseName))
        text += readFile(dir.file(segment));
    return text + readFile(dir.file(baseName + ".log"));
}

}  // namespace plexor_test
