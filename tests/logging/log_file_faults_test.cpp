// The file target when what it writes through fails under it: the lock's set
// removed or replaced, a full disk, the live file removed, the log folder
// swapped with a link, segment names planted, and a file that only several
// processes together grow past the threshold.
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FileSizeLimit.h"
#include "LogLines.h"
#include "TempDir.h"
#include "WriterProcesses.h"
#include "logging/BinaryLock.h"
#include "logging/GroupWriter.h"
#include "logging/LogPaths.h"
#include "logging/LogTargetDefault.h"
#include "logging/Logger.h"
#include "logging/LoggingCore.h"

namespace tamber {
namespace {

using plexor_test::FileSizeLimit;
using plexor_test::messageOf;
using plexor_test::readFile;
using plexor_test::readSegmentsThenLive;
using plexor_test::runWriterProcesses;
using plexor_test::segmentsOf;
using plexor_test::splitLines;
using plexor_test::TempDir;
using plexor_test::writeFile;

const char *const kLockNotice = "Log lock held too long; records written without it";

LoggingCore &core() {
    return *LoggingCore::getInstance();
}

key_t keyOf(const std::string &path) {
    return ::ftok(path.c_str(), LogTargetDefault::kLockProjectNumber);
}

// Removes the set of `path`'s key, if any, when the test ends.
struct SetCleanup {
    std::string path;
    ~SetCleanup() {
        const int semId = ::semget(keyOf(path), 0, 0);
        if (semId != -1) ::semctl(semId, 0, IPC_RMID);
    }
};

// Counts the messages of whole record lines; a line that is not one counts
// under "" (a torn or glued line).
std::map<std::string, int> messageCounts(const std::string &text) {
    std::map<std::string, int> counts;
    for (const std::string &line : splitLines(text))
        ++counts[messageOf(line)];
    return counts;
}

// Standard error of this process goes to a file while the object lives.
class StderrCapture {
public:
    explicit StderrCapture(const std::string &path) : mPath(path), mSaved(::dup(STDERR_FILENO)) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    std::string text() {
        restore();
        return readFile(mPath);
    }

private:
    void restore() {
        if (mSaved < 0) return;
        ::dup2(mSaved, STDERR_FILENO);
        ::close(mSaved);
        mSaved = -1;
    }
    std::string mPath;
    int mSaved;
};

TEST(LogFileFaultsTest, EveryRecordLandsWholeWhileTheLockSetIsRemovedAndReplaced) {
    constexpr int kProcesses = 2, kThreads = 8, kRecords = 4000;
    TempDir dir;
    const std::string live = dir.file("removed.log");
    ASSERT_TRUE(writeFile(live, ""));
    SetCleanup cleanup{live};
    const key_t key = keyOf(live);
    ASSERT_NE(key, -1);

    // Another user's doing, over and over while the writers run: the set
    // removed; then replaced by one the writers cannot use (one semaphore
    // where the lock has two), for a while, and removed again. A process of
    // its own, forked before any thread runs; it says when it removed a set.
    int removed[2];
    ASSERT_EQ(::pipe(removed), 0);
    const pid_t attacker = ::fork();
    ASSERT_GE(attacker, 0);
    if (attacker == 0) {
        ::close(removed[0]);
        for (int round = 0;; ++round) {
            const int semId = ::semget(key, 0, 0);
            if (semId != -1 && ::semctl(semId, 0, IPC_RMID) == 0) {
                const char byte = 'r';
                if (::write(removed[1], &byte, 1) != 1) ::_exit(1);
            }
            if (round % 2 == 1) {
                const int foreign = ::semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
                ::usleep(3000);
                if (foreign != -1) ::semctl(foreign, 0, IPC_RMID);
            }
            ::usleep(2000);
        }
    }
    ::close(removed[1]);
    runWriterProcesses(dir, "removed", kProcesses, kThreads, [](int p, int t) {
        Logger logger("removed");
        for (int i = 0; i < kRecords; ++i)
            logger.info("p%d t%d r%d", p, t, i);
    });
    ::kill(attacker, SIGKILL);
    ::waitpid(attacker, nullptr, 0);
    char byte = 0;
    EXPECT_EQ(::read(removed[0], &byte, 1), 1) << "the set was never removed";
    ::close(removed[0]);

    std::vector<int> next(kProcesses * kThreads, 0);
    for (const std::string &line : splitLines(readFile(live))) {
        const std::string message = messageOf(line);
        if (message == kLockNotice) continue;
        int p = -1, t = -1, i = -1;
        ASSERT_EQ(std::sscanf(message.c_str(), "p%d t%d r%d", &p, &t, &i), 3) << line;
        ASSERT_TRUE(p >= 0 && p < kProcesses && t >= 0 && t < kThreads) << line;
        ASSERT_EQ(message,
                  "p" + std::to_string(p) + " t" + std::to_string(t) + " r" + std::to_string(i));
        ASSERT_EQ(i, next[p * kThreads + t]++) << "lost or out of order: " << line;
    }
    for (int writer = 0; writer < kProcesses * kThreads; ++writer)
        EXPECT_EQ(next[writer], kRecords) << "writer " << writer;
}

TEST(LogFileFaultsTest, AFullDiskLeavesNoTornLineSaysSoOnceAndCountsTheLostRecords) {
    struct Row {
        const char *name;
        bool lockUsable;
        // Lines in the file, by message; "<cut>" is the cut part of a torn line.
        std::map<std::string, int> messages;
    };
    const std::string cut0 = "cut 0 " + std::string(200, 'x');
    const Row rows[] = {
        // Under the lock the cut part is taken back.
        {"under the lock",
         true,
         {{"before", 1},
          {"Log file can be written again; 10 records could not be written", 1},
          {"after", 1}}},
        // Without it (the set cannot be used) the cut part ends as a line of
        // its own, and the record after it starts on a new one.
        {"without the lock",
         false,
         {{kLockNotice, 1},
          {"before", 1},
          {"<cut>", 1},
          {"Log file can be written again; 10 records could not be written", 1},
          {"after", 1}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string live = dir.file("full.log");
        ASSERT_TRUE(writeFile(live, ""));
        SetCleanup cleanup{live};
        if (!row.lockUsable) {
            // The key comes from the file's inode, and another test's set
            // may hold it already: the file gets new inodes until one is free.
            int foreign = -1;
            for (int attempt = 0; attempt < 64 && foreign == -1; ++attempt) {
                foreign = ::semget(keyOf(live), 1, IPC_CREAT | IPC_EXCL | 0666);
                if (foreign != -1) break;
                ASSERT_EQ(errno, EEXIST);
                ASSERT_TRUE(writeFile(live + ".new", ""));
                ASSERT_EQ(::rename((live + ".new").c_str(), live.c_str()), 0);
            }
            ASSERT_NE(foreign, -1);
        }
        LogTargetDefault target("full");
        ASSERT_TRUE(target.setLogFile("full.log", dir.path().c_str()));
        ASSERT_TRUE(core().registerTarget(&target));
        Logger logger("full");
        logger.info("before");
        std::string errors;
        {
            StderrCapture capture(dir.file("stderr"));
            {
                // Room for a part of the first record only.
                struct stat status;
                ASSERT_EQ(::stat(live.c_str(), &status), 0);
                FileSizeLimit limit(static_cast<rlim_t>(status.st_size) + 60);
                ASSERT_TRUE(limit.active());
                logger.info("%s", cut0.c_str());
                for (int i = 1; i < 10; ++i)
                    logger.info("cut %d", i);
            }
            logger.info("after");
            errors = capture.text();
        }
        EXPECT_TRUE(core().unregisterTarget(&target));

        std::map<std::string, int> messages;
        for (const std::string &line : splitLines(readFile(live))) {
            const std::string message = messageOf(line);
            const bool cut = line.size() < cut0.size() && message.size() < cut0.size() &&
                             cut0.compare(0, message.size(), message) == 0;
            ++messages[cut ? "<cut>" : message];
        }
        EXPECT_EQ(messages, row.messages);
        size_t reports = 0;
        for (size_t at = 0; (at = errors.find("cannot be written", at)) != std::string::npos; ++at)
            ++reports;
        EXPECT_EQ(reports, 1u) << errors;
    }
}

TEST(LogFileFaultsTest, ProcessesThatTogetherPassTheThresholdCutTheFileInTime) {
    // Level 30 segments at 10 MiB: eight processes write 12 MiB together,
    // 1.5 MiB each, records of 1 KiB.
    constexpr int kProcesses = 8, kRecords = 1536;
    constexpr int64_t kThreshold = 10 * 1024 * 1024;
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("together.log"), ""));
    ASSERT_TRUE(writeFile(dir.file("zeb.trace"), "keeplogs"));
    SetCleanup cleanup{dir.file("together.log")};
    const std::string filler(1000, 'f');
    runWriterProcesses(dir, "together", kProcesses, 1, [&filler](int p, int) {
        Logger logger("together");
        for (int i = 0; i < kRecords; ++i)
            logger.info("p%d r%d %s", p, i, filler.c_str());
    });

    const std::vector<std::string> segments = segmentsOf(dir.path(), "together");
    EXPECT_EQ(segments.size(), 1u);
    // Each writer looks at the file's size at least every 256 KiB it writes,
    // before a group: no file holds more than the threshold and, for each
    // writer, that much and one group beyond it.
    const int64_t bound =
        kThreshold + kProcesses * (256 * 1024 + static_cast<int64_t>(GroupWriter::kMaxGroupBytes));
    std::vector<std::string> files = segments;
    files.push_back("together.log");
    int64_t largest = 0;
    for (const std::string &name : files) {
        int64_t size = -1;
        ASSERT_TRUE(getFileSize(dir.file(name), size)) << name;
        EXPECT_LE(size, bound) << name;
        largest = std::max(largest, size);
    }
    // Reported, not judged.
    std::printf("largest file: %lld bytes past the threshold\n",
                static_cast<long long>(largest - kThreshold));
    std::map<std::string, int> messages = messageCounts(readSegmentsThenLive(dir, "together"));
    EXPECT_EQ(messages.size(), static_cast<size_t>(kProcesses * kRecords));
    for (const auto &message : messages)
        ASSERT_EQ(message.second, 1) << message.first;
}

TEST(LogFileFaultsTest, ALiveFileRemovedMidTrafficIsMadeAgainAndSaysSo) {
    constexpr int kThreads = 8, kRecords = 4000;
    TempDir dir;
    const std::string live = dir.file("gone.log");
    LogTargetDefault target("gone");
    ASSERT_TRUE(target.setLogFile("gone.log", dir.path().c_str()));
    ASSERT_TRUE(core().registerTarget(&target));
    SetCleanup cleanup{live};
    // The test's own hold of the file's lock, so the removal falls between
    // two groups; the removed file stays readable through `removed`.
    BinaryLock lock;
    ASSERT_TRUE(lock.create(live, LogTargetDefault::kLockProjectNumber));

    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &written] {
            Logger logger("gone");
            for (int i = 0; i < kRecords; ++i) {
                logger.info("t%d r%d", t, i);
                ++written;
            }
        });
    while (written.load() < kThreads * kRecords / 4)
        std::this_thread::yield();
    ASSERT_TRUE(lock.wait());
    const int removed = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::unlink(live.c_str()), 0);
    EXPECT_TRUE(lock.release());
    for (std::thread &thread : threads)
        thread.join();
    Logger("gone").info("final marker");
    // The target now meets other processes in the lock set of the new
    // file's key: unregistering it leaves that set.
    BinaryLock fresh;
    ASSERT_TRUE(fresh.create(live, LogTargetDefault::kLockProjectNumber));
    const int users = fresh.getReferenceCount();
    EXPECT_TRUE(core().unregisterTarget(&target));
    EXPECT_EQ(fresh.getReferenceCount(), users - 1);
    fresh.finalize();
    lock.finalize();

    std::string before;
    char buffer[65536];
    for (ssize_t got; (got = ::read(removed, buffer, sizeof buffer)) > 0;)
        before.append(buffer, static_cast<size_t>(got));
    ::close(removed);
    // The new file starts with what went to the removed one since the check
    // before the removal, then says once that it was made again; nothing is
    // lost and nothing is in it twice.
    const std::string after = readFile(live);
    const std::vector<std::string> afterLines = splitLines(after);
    ASSERT_FALSE(afterLines.empty()) << "the file was not made again";
    EXPECT_EQ(messageOf(afterLines.back()), "final marker");
    const std::map<std::string, int> inNew = messageCounts(after);
    for (const auto &message : inNew)
        EXPECT_EQ(message.second, 1) << message.first;
    EXPECT_EQ(inNew.count("Log file was lost and is opened again; 0 records could not be written"),
              1u);
    const std::map<std::string, int> messages = messageCounts(before + after);
    EXPECT_EQ(messages.size(), static_cast<size_t>(kThreads * kRecords + 2));
}

TEST(LogFileFaultsTest, ALogFolderSwappedWithALinkForAWhileLosesNothing) {
    // A home of this test's own, so the default log folder is made afresh
    // and reached through the link-safe walk.
    TempDir home;
    const plexor_test::ScopedHome scopedHome(home.path());
    TempDir victim;
    ASSERT_TRUE(writeFile(victim.file("victim"), "victim"));
    ASSERT_EQ(::symlink(victim.file("victim").c_str(), victim.file("swapped.log").c_str()), 0);

    LogTargetDefault target("swapped");
    ASSERT_TRUE(target.setLogFile("swapped.log", nullptr));
    ASSERT_TRUE(core().registerTarget(&target));
    const std::string orb = home.path() + "/Library/Logs/Halvard/ORB";
    const std::string away = orb + "-away";
    SetCleanup cleanup{orb + "/swapped.log"};
    Logger logger("swapped");
    for (int i = 0; i < 100; ++i)
        logger.info("before %d", i);

    std::string errors;
    {
        StderrCapture capture(victim.file("stderr"));
        // The folder moved away, the live file in it removed, and a link to
        // another folder put in the folder's place.
        ASSERT_EQ(::rename(orb.c_str(), away.c_str()), 0);
        ASSERT_EQ(::unlink((away + "/swapped.log").c_str()), 0);
        ASSERT_EQ(::symlink(victim.path().c_str(), orb.c_str()), 0);
        // Enough bytes (320 KiB) to make the writer look at the file while
        // the link is there.
        const std::string filler(4000, 'm');
        for (int i = 0; i < 80; ++i)
            logger.info("meanwhile %d %s", i, filler.c_str());
        // Put back.
        ASSERT_EQ(::unlink(orb.c_str()), 0);
        ASSERT_EQ(::rename(away.c_str(), orb.c_str()), 0);
        for (int i = 0; i < 100; ++i)
            logger.info("after %d", i);
        errors = capture.text();
    }
    EXPECT_TRUE(core().unregisterTarget(&target));

    EXPECT_EQ(readFile(victim.file("victim")), "victim");
    EXPECT_NE(errors.find("is a symbolic link"), std::string::npos) << errors;
    // What was written while the link stood went on into the removed file
    // and is copied into the new one, before the notice; then the rest.
    std::vector<std::string> messages;
    for (const std::string &line : splitLines(readFile(orb + "/swapped.log")))
        messages.push_back(messageOf(line));
    std::vector<std::string> expected;
    for (int i = 0; i < 80; ++i)
        expected.push_back("meanwhile " + std::to_string(i) + " " + std::string(4000, 'm'));
    expected.push_back("Log file was lost and is opened again; 0 records could not be written");
    for (int i = 0; i < 100; ++i)
        expected.push_back("after " + std::to_string(i));
    // The "before" records since the last check before the swap come first.
    ASSERT_GE(messages.size(), expected.size());
    const size_t skipped = messages.size() - expected.size();
    for (size_t i = 0; i < skipped; ++i)
        EXPECT_EQ(messages[i].rfind("before ", 0), 0u) << messages[i];
    EXPECT_EQ(
        std::vector<std::string>(messages.begin() + static_cast<long>(skipped), messages.end()),
        expected);
}

// The segment names of the live file "planted.log" for the seconds from
// `from` to `to` from now.
std::vector<std::string> segmentNames(int from, int to) {
    std::vector<std::string> names;
    for (int s = from; s <= to; ++s) {
        std::string datetime;
        getDatetimeAt(::time(nullptr) + s, datetime);
        names.push_back("planted " + datetime + ".log");
    }
    return names;
}

TEST(LogFileFaultsTest, PlantedSegmentNamesDoNotStopSegmentation) {
    constexpr int64_t kThreshold = 10 * 1024 * 1024;
    struct Row {
        const char *name;
        // What is planted under the names of the seconds [-1, ahead].
        enum { Link, Fifo, Folder } kind;
        int ahead;
        bool cut;
    };
    const Row rows[] = {
        {"links, this second and the next two", Row::Link, 2, true},
        {"FIFOs, this second and the next two", Row::Fifo, 2, true},
        {"links, this second and the next thirty", Row::Link, 30, true},
        // A folder cannot be removed: with every name it tries taken, the
        // cut waits for the next check.
        {"folders, this second and the next thirty", Row::Folder, 30, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        TempDir victim;
        ASSERT_TRUE(writeFile(victim.file("victim"), "victim"));
        const std::string live = dir.file("planted.log");
        ASSERT_TRUE(writeFile(live, "first record\n"));
        ASSERT_EQ(::truncate(live.c_str(), kThreshold), 0);
        ASSERT_TRUE(writeFile(dir.file("zeb.trace"), "keeplogs"));
        const std::vector<std::string> planted = segmentNames(-1, row.ahead);
        for (const std::string &name : planted) {
            const std::string path = dir.file(name);
            if (row.kind == Row::Link)
                ASSERT_EQ(::symlink(victim.file("victim").c_str(), path.c_str()), 0);
            else if (row.kind == Row::Fifo)
                ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
            else
                ASSERT_EQ(::mkdir(path.c_str(), 0777), 0);
        }
        LogTargetDefault target("planted");
        ASSERT_TRUE(target.setLogFile("planted.log", dir.path().c_str()));

        EXPECT_TRUE(target.SegmentLogFile(true));
        int64_t size = -1;
        ASSERT_TRUE(getFileSize(live, size));
        EXPECT_EQ(size == 0, row.cut);
        EXPECT_EQ(readFile(victim.file("victim")), "victim");
        int segments = 0;
        for (const std::string &name : segmentsOf(dir.path(), "planted")) {
            struct stat status;
            ASSERT_EQ(::lstat(dir.file(name).c_str(), &status), 0);
            if (!S_ISREG(status.st_mode)) continue;
            ++segments;
            EXPECT_EQ(readFile(dir.file(name)).compare(0, 13, "first record\n"), 0) << name;
        }
        EXPECT_EQ(segments, row.cut ? 1 : 0);
        if (row.cut) continue;

        // The next check, once the names are free again, cuts.
        for (const std::string &name : planted)
            ::rmdir(dir.file(name).c_str());
        EXPECT_TRUE(target.SegmentLogFile(true));
        ASSERT_TRUE(getFileSize(live, size));
        EXPECT_EQ(size, 0);
    }
}

TEST(LogFileFaultsTest, LinksPlantedWhileTheFileGrowsKeepItNearTheThreshold) {
    constexpr int64_t kThreshold = 10 * 1024 * 1024;
    TempDir dir;
    TempDir victim;
    ASSERT_TRUE(writeFile(victim.file("victim"), "victim"));
    ASSERT_TRUE(writeFile(dir.file("zeb.trace"), "keeplogs"));
    LogTargetDefault target("growing");
    ASSERT_TRUE(target.setLogFile("growing.log", dir.path().c_str()));
    ASSERT_TRUE(core().registerTarget(&target));
    SetCleanup cleanup{dir.file("growing.log")};

    // Links named for this second and the next two, planted again and again.
    std::atomic<bool> done{false};
    std::atomic<bool> planted{false};
    std::thread planter([&] {
        for (; !done.load(); planted = true) {
            for (int s = 0; s <= 2; ++s) {
                std::string datetime;
                getDatetimeAt(::time(nullptr) + s, datetime);
                const std::string path = dir.file("growing " + datetime + ".log");
                const int planted = ::symlink(victim.file("victim").c_str(), path.c_str());
                (void)planted;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    while (!planted.load())
        std::this_thread::yield();
    // Three times the threshold, in records of 64 KiB.
    const std::string big(64 * 1024, 'g');
    int64_t largest = 0;
    for (int i = 0; i < 480; ++i) {
        target.writeLog(LOG_LEVEL_INFO, "", "", "", "", "", "", big.c_str(), nullptr, 0);
        int64_t size = 0;
        ASSERT_TRUE(getFileSize(dir.file("growing.log"), size));
        largest = std::max(largest, size);
    }
    done = true;
    planter.join();
    EXPECT_TRUE(core().unregisterTarget(&target));

    EXPECT_EQ(readFile(victim.file("victim")), "victim");
    EXPECT_LE(largest, kThreshold + 2 * static_cast<int64_t>(big.size()));
    // Every record is in a segment the target made or in the live file.
    std::string text;
    for (const std::string &name : segmentsOf(dir.path(), "growing")) {
        struct stat status;
        if (::lstat(dir.file(name).c_str(), &status) == 0 && S_ISREG(status.st_mode))
            text += readFile(dir.file(name));
    }
    text += readFile(dir.file("growing.log"));
    EXPECT_EQ(messageCounts(text), (std::map<std::string, int>{{big, 480}}));
}

}  // namespace
}  // namespace tamber
