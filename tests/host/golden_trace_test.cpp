// Every example session run by plexor-host, as text and as JSON, against the
// traces stored in tests/data/golden-traces: what the plug-in hands to the
// host and to the wrapper, what it logs and what it answers stays the same
// record for record.
//
// The traces are stored with the build folder, the source folder and HOME
// replaced by <bin>, <source> and <home>. After a deliberate change of what
// plexor-host prints (or of what the plug-in sends), refresh them from a
// build you trust and review the diff:
//
//   PLEXOR_UPDATE_GOLDEN_TRACES=1 ctest --preset ci -R GoldenTraces
//
// Host records caused by a framework delivery (marked external) reach the
// host on the wrapper's thread or on a worker of the plug-in, so where they
// appear among the main thread's lines is not fixed: they are compared as a
// set, every other entry in order.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "TempDir.h"
#include "TestPaths.h"

extern char **environ;

namespace {

// The source folder: as the build defines it, else from where the build
// found this file (<source>/tests/host/golden_trace_test.cpp).
std::string sourceDir() {
#ifdef PLEXOR_SOURCE_DIR
    return PLEXOR_SOURCE_DIR;
#else
    std::string dir = __FILE__;
    for (int up = 0; up < 3; ++up)
        dir = dir.substr(0, dir.find_last_of('/'));
    return dir;
#endif
}

std::string goldenDir() {
    return sourceDir() + "/tests/data/golden-traces";
}

std::string realPath(const std::string &path) {
    char *resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return path;
    std::string result(resolved);
    std::free(resolved);
    return result;
}

std::vector<std::string> exampleSessions() {
    std::vector<std::string> names;
    const std::string dir = sourceDir() + "/examples";
    if (DIR *listing = ::opendir(dir.c_str())) {
        while (const dirent *entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            const std::string suffix = ".session";
            if (name.size() > suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                names.push_back(name.substr(0, name.size() - suffix.size()));
        }
        ::closedir(listing);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void replaceAll(std::string &text, const std::string &from, const std::string &to) {
    if (from.empty()) return;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// plexor-host --log --tables [--format json] on one example session: its
// standard output, then its standard error and exit code, with the folders
// that differ from run to run replaced.
std::string runSession(const std::string &session, bool json) {
    plexor_test::TempDir dir;
    const std::string bin = realPath(plexor_test::binDir());
    const std::string source = realPath(sourceDir());
    std::vector<std::string> args = {bin + "/plexor-host", "--log", "--tables"};
    if (json) {
        args.push_back("--format");
        args.push_back("json");
    }
    args.push_back(source + "/examples/" + session + ".session");
    std::vector<char *> argv = plexor_test::argvOf(args);

    const std::string outPath = dir.file("stdout.txt");
    const std::string errPath = dir.file("stderr.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::setenv("NO_COLOR", "1", 1);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    int exitCode = -1;
    if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        exitCode = WEXITSTATUS(status);

    std::string trace = plexor_test::readFile(outPath);
    trace += "--- standard error\n" + plexor_test::readFile(errPath);
    trace += "--- exit code " + std::to_string(exitCode) + "\n";
    const char *home = std::getenv("HOME");
    replaceAll(trace, bin, "<bin>");
    replaceAll(trace, source, "<source>");
    if (home != nullptr) replaceAll(trace, realPath(home), "<home>");
    if (home != nullptr) replaceAll(trace, home, "<home>");
    return trace;
}

// A trace cut into entries: a line with its continuation lines (text), or
// one line (JSON); the external host records apart, sorted.
struct Entries {
    std::vector<std::string> ordered;
    std::vector<std::string> unordered;
};

Entries splitEntries(const std::string &trace, bool json) {
    std::vector<std::string> entries;
    size_t start = 0;
    while (start < trace.size()) {
        size_t end = trace.find('\n', start);
        end = end == std::string::npos ? trace.size() : end + 1;
        const std::string line = trace.substr(start, end - start);
        // In text, a line indented deeper than an entry's label continues it.
        const bool continues =
            !json && !entries.empty() && line.compare(0, 6, std::string(6, ' ')) == 0;
        if (continues)
            entries.back() += line;
        else
            entries.push_back(line);
        start = end;
    }
    Entries result;
    for (const std::string &entry : entries) {
        const bool external =
            json ? entry.rfind("{\"event\":\"host\"", 0) == 0 &&
                       entry.find("\"isMsgExternal\":true") != std::string::npos
                 : entry.rfind("     to host ", 0) == 0 &&
                       entry.substr(0, entry.find('\n')).find("[external]") != std::string::npos;
        (external ? result.unordered : result.ordered).push_back(entry);
    }
    std::sort(result.unordered.begin(), result.unordered.end());
    return result;
}

void expectSameEntries(const std::vector<std::string> &expected,
                       const std::vector<std::string> &actual, const std::string &what) {
    const size_t common = std::min(expected.size(), actual.size());
    for (size_t i = 0; i < common; ++i) {
        if (expected[i] != actual[i]) {
            ADD_FAILURE() << what << ": entry " << i << " differs\nstored:\n"
                          << expected[i] << "now:\n"
                          << actual[i];
            return;
        }
    }
    EXPECT_EQ(expected.size(), actual.size())
        << what << ": " << (expected.size() > actual.size() ? "missing" : "extra")
        << " entries from\n"
        << (expected.size() > actual.size() ? expected[common] : actual[common]);
}

TEST(GoldenTraces, EveryExampleSessionTracesAsStored) {
    const std::vector<std::string> sessions = exampleSessions();
    ASSERT_FALSE(sessions.empty()) << "no sessions in " << sourceDir() << "/examples";
    const bool update = std::getenv("PLEXOR_UPDATE_GOLDEN_TRACES") != nullptr;
    if (update) {
        ::mkdir((sourceDir() + "/tests/data").c_str(), 0755);
        ::mkdir(goldenDir().c_str(), 0755);
    }
    for (const std::string &session : sessions) {
        for (const bool json : {false, true}) {
            const std::string stored = goldenDir() + "/" + session + (json ? ".jsonl" : ".txt");
            const std::string trace = runSession(session, json);
            if (update) {
                ASSERT_TRUE(plexor_test::writeFile(stored, trace)) << stored;
                continue;
            }
            const std::string expected = plexor_test::readFile(stored);
            ASSERT_FALSE(expected.empty()) << "no stored trace " << stored;
            const Entries want = splitEntries(expected, json);
            const Entries got = splitEntries(trace, json);
            expectSameEntries(want.ordered, got.ordered, stored);
            expectSameEntries(want.unordered, got.unordered, stored + " (external host records)");
        }
    }
}

}  // namespace
