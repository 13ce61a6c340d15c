// The file target around its writer: a subclass's WriteStream, segmentation
// by the bytes written, a stopped holder of the lock, fork() while another
// thread writes, and several processes of several threads on one file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LogLines.h"
#include "TempDir.h"
#include "WriterProcesses.h"
#include "logging/BinaryLock.h"
#include "logging/LogTargetDefault.h"
#include "logging/Logger.h"
#include "logging/LoggingCore.h"

namespace tamber {
namespace {

using plexor_test::messageOf;
using plexor_test::readFile;
using plexor_test::readSegmentsThenLive;
using plexor_test::reapWithin;
using plexor_test::runWriterProcesses;
using plexor_test::segmentsOf;
using plexor_test::splitLines;
using plexor_test::TempDir;
using plexor_test::writeFile;

LoggingCore &core() {
    return *LoggingCore::getInstance();
}

int countSegments(const std::string &folder, const std::string &baseName) {
    return static_cast<int>(segmentsOf(folder, baseName).size());
}

// Records what reaches WriteStream, then writes it as the target would.
class WatchingTarget : public LogTargetDefault {
public:
    explicit WatchingTarget(const char *identifier) : LogTargetDefault(identifier) {}
    // The text is the whole formatted line, from which the message is taken. Null is passed on
    // without being recorded, since there is no message to extract from it.
    void WriteStream(const char *text) override {
        if (text != nullptr) seen.push_back(messageOf(text));
        LogTargetDefault::WriteStream(text);
    }
    // Goes through the inherited lock pointer, so the target must already have its lock. The test
    // calls this after choosing the file and registering.
    void setWaitBound(std::chrono::milliseconds bound) { mLock->setWaitBound(bound); }

    // Only the writer's thread calls WriteStream, one record at a time.
    std::vector<std::string> seen;
};

// The order between the eight threads cannot be predicted, so the test compares two records of it:
// the calls to WriteStream and the lines in the file. They must agree element by element for all
// 4000 messages.
TEST(LogTargetWriterTest, AnOverriddenWriteStreamSeesEveryRecordOnceInFileOrder) {
    TempDir dir;
    WatchingTarget target("watching");
    ASSERT_TRUE(target.setLogFile("watch.log", dir.path().c_str()));
    ASSERT_TRUE(core().registerTarget(&target));
    constexpr int kThreads = 8, kRecords = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            Logger logger("watching");
            for (int i = 0; i < kRecords; ++i)
                logger.info("thread %d record %d", t, i);
        });
    for (std::thread &thread : threads)
        thread.join();
    // seen has no lock of its own. It is read only after the threads are joined and the target is
    // unregistered.
    EXPECT_TRUE(core().unregisterTarget(&target));

    std::vector<std::string> inFile;
    for (const std::string &line : splitLines(readFile(dir.file("watch.log"))))
        inFile.push_back(messageOf(line));
    ASSERT_EQ(inFile.size(), static_cast<size_t>(kThreads * kRecords));
    EXPECT_EQ(target.seen, inFile);
}

// Ten records of 1 MiB plus their columns pass 10485760 bytes, so twelve must cause a cut. The two
// that remain at most after that are far too small for a second one.
TEST(LogTargetWriterTest, BytesWrittenSinceTheLastCheckSegmentWithinTheSameSecond) {
    TempDir dir;
    LogTargetDefault target("bytes");
    ASSERT_TRUE(target.setLogFile("bytes.log", dir.path().c_str()));
    ASSERT_TRUE(core().registerTarget(&target));  // level 30: segments at 10 MiB
    // One timestamp serves all records, so elapsed record time cannot set off the check and only
    // the byte count can.
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr)) * 1000;
    const std::string big(1 << 20, 'b');
    constexpr int kRecords = 12;
    for (int i = 0; i < kRecords; ++i) {
        const std::string text = "record " + std::to_string(i) + " " + big;
        // Verbatim, so not cut; all of one second of record time.
        target.writeLog(LOG_LEVEL_INFO, "", "", "", "", "", "", text.c_str(), nullptr, now);
    }
    EXPECT_TRUE(core().unregisterTarget(&target));

    EXPECT_EQ(countSegments(dir.path(), "bytes"), 1);
    const std::vector<std::string> live = splitLines(readFile(dir.file("bytes.log")));
    EXPECT_LT(live.size(), static_cast<size_t>(kRecords));
    ASSERT_FALSE(live.empty());
    // The newest record is in the live file, so the cut comes before a record is written and not
    // after it.
    EXPECT_EQ(messageOf(live.back()), "record " + std::to_string(kRecords - 1) + " " + big);
}

TEST(LogTargetWriterTest, SegmentsCutBetweenWholeRecordsOfSeveralProcesses) {
    constexpr int kProcesses = 2, kThreads = 2, kRecords = 8;
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("cut.log"), ""));
    // Records of about 1 MiB, verbatim: 32 of them pass the 10 MiB threshold
    // of level 30 several times, in whatever second they fall.
    auto text = [](int writer, int index) {
        // The length depends on writer and index: writer 3 with index 7 has 3007 characters more
        // than 1 MiB. A record with bytes missing or borrowed from another cannot match its
        // rebuilt text.
        return "writer " + std::to_string(writer) + " record " + std::to_string(index) + " " +
               std::string((1 << 20) + writer * 1000 + index, 'c');
    };
    runWriterProcesses(dir, "cut", kProcesses, kThreads, [&](int p, int t) {
        for (int i = 0; i < kRecords; ++i) {
            // Gives each thread of each process its own number from 0 to 3: process 1, thread 1
            // becomes 1 × 2 + 1 = 3.
            const std::string message = text(p * kThreads + t, i);
            core().log("cut", LOG_LEVEL_INFO, "", "", "", "", "", "", message.c_str(), 0);
        }
    });

    // Only a minimum is checked, as the exact number of cuts is not what matters here. The content
    // of all pieces together is.
    EXPECT_GE(countSegments(dir.path(), "cut"), 1);
    std::map<std::string, int> seen;
    std::unique_ptr<DIR, int (*)(DIR *)> folder(::opendir(dir.path().c_str()), ::closedir);
    ASSERT_TRUE(folder);
    while (dirent *entry = ::readdir(folder.get())) {
        const std::string name = entry->d_name;
        // The prefix takes in the live file as well as its segments, and skips the folder's "."
        // and "..".
        if (name.rfind("cut", 0) != 0) continue;
        for (const std::string &line : splitLines(readFile(dir.file(name)))) {
            const std::string message = messageOf(line);
            ASSERT_FALSE(message.empty()) << "a torn line in " << name;
            int writer = -1, index = -1;
            // The two numbers at the front are enough to rebuild the full text, which the next
            // check compares byte for byte.
            ASSERT_EQ(std::sscanf(message.c_str(), "writer %d record %d", &writer, &index), 2);
            ASSERT_EQ(message, text(writer, index)) << "a cut inside a record in " << name;
            ++seen[std::to_string(writer) + "/" + std::to_string(index)];
        }
    }
    size_t records = 0;
    // A count above 1 means a record was written twice. Together with the total of 32 below, this
    // also shows that none was lost.
    for (const auto &entry : seen) {
        EXPECT_EQ(entry.second, 1) << entry.first;
        records += static_cast<size_t>(entry.second);
    }
    EXPECT_EQ(records, static_cast<size_t>(kProcesses * kThreads * kRecords));
}

// A process that is stopped while holding the lock does not release it, so writers need a limit to
// their waiting. After that limit they go on without the lock, and a notice in the file says so.
TEST(LogTargetWriterTest, AStoppedHolderCostsOneBoundAndLosesNothing) {
    TempDir dir;
    WatchingTarget target("stuck");
    ASSERT_TRUE(target.setLogFile("stuck.log", dir.path().c_str()));
    ASSERT_TRUE(core().registerTarget(&target));
    target.setWaitBound(std::chrono::milliseconds(300));
    // The child reports through this pipe whether it got the lock. Without it the parent could
    // stop the child too early, with the lock still free.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        BinaryLock lock;
        char byte =
            lock.create(dir.file("stuck.log"), LogTargetDefault::kLockProjectNumber) && lock.wait()
                ? 1
                : 0;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        // The child keeps the lock until it is killed and never returns into the test code.
        for (;;)
            ::pause();
    }
    char byte = 0;
    // Blocks until the child has reported, so the stop signal is sent only once the lock is held.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    ::kill(holder, SIGSTOP);

    constexpr int kThreads = 4, kRecords = 5;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            Logger logger("stuck");
            for (int i = 0; i < kRecords; ++i)
                logger.info("thread %d record %d", t, i);
        });
    for (std::thread &thread : threads)
        thread.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Reported, not judged: about one bound for all twenty records.
    std::printf("20 records with a stopped holder: %.3f s (bound 0.300 s)\n", seconds);
    ::kill(holder, SIGKILL);
    // SIGKILL also ends a stopped process. The helper is expected to return false, because a
    // killed child has not exited normally.
    ASSERT_FALSE(reapWithin(holder, 10));
    EXPECT_TRUE(core().unregisterTarget(&target));

    std::map<std::string, int> messages;
    for (const std::string &line : splitLines(readFile(dir.file("stuck.log"))))
        ++messages[messageOf(line)];
    // One notice for all twenty records: the waiting limit is not reported again for each of them.
    EXPECT_EQ(messages["Log lock held too long; records written without it"], 1);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kRecords; ++i)
            EXPECT_EQ(messages["thread " + std::to_string(t) + " record " + std::to_string(i)], 1);
    // Twenty records and one notice make 21 different messages. Anything more would be an
    // unexpected or damaged line, while a missing record already fails above with a count of 0.
    EXPECT_EQ(messages.size(), static_cast<size_t>(kThreads * kRecords + 1));
}

// fork() copies only the calling thread. A lock the busy thread holds at that moment would stay
// locked in the child with nobody to release it, so a child's first record could hang.
TEST(LogTargetWriterTest, AChildForkedWhileAnotherThreadWritesLogsNormally) {
    TempDir dir;
    // The busy thread may write enough to segment the file: every segment is
    // kept and read.
    ASSERT_TRUE(writeFile(dir.file("zeb.trace"), "keeplogs"));
    LogTargetDefault target("fork");
    ASSERT_TRUE(target.setLogFile("fork.log", dir.path().c_str()));
    ASSERT_TRUE(core().registerTarget(&target));
    std::atomic<bool> stop{false};
    std::thread busy([&stop] {
        Logger logger("fork");
        for (int i = 0; !stop.load(std::memory_order_relaxed); ++i)
            logger.info("parent record %d", i);
    });
    constexpr int kForks = 100;
    int hung = 0;
    for (int round = 0; round < kForks; ++round) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The child logs through the target it inherited, without registering one of its own.
            Logger("fork").info("child %d", round);
            ::_exit(0);
        }
        ASSERT_GT(pid, 0);
        // Counts the failure and carries on, so that all rounds run and the busy thread is stopped
        // and joined below.
        if (!reapWithin(pid, 20)) ++hung;
    }
    stop = true;
    busy.join();
    EXPECT_TRUE(core().unregisterTarget(&target));
    EXPECT_EQ(hung, 0) << "children that hung or failed";

    // Only the children's records are counted. How many the parent's thread writes depends on
    // timing.
    std::map<std::string, int> children;
    std::unique_ptr<DIR, int (*)(DIR *)> folder(::opendir(dir.path().c_str()), ::closedir);
    ASSERT_TRUE(folder);
    while (dirent *entry = ::readdir(folder.get())) {
        const std::string name = entry->d_name;
        if (name.rfind("fork", 0) != 0) continue;
        for (const std::string &line : splitLines(readFile(dir.file(name)))) {
            const std::string message = messageOf(line);
            ASSERT_FALSE(message.empty()) << "a torn line in " << name;
            if (message.rfind("child ", 0) == 0) ++children[message];
        }
    }
    EXPECT_EQ(children.size(), static_cast<size_t>(kForks));
    for (const auto &child : children)
        EXPECT_EQ(child.second, 1) << child.first;
}

TEST(LogTargetWriterTest, FourProcessesWriteEveryRecordOnceInThreadOrder) {
    // Few threads mostly find the writer idle; many form groups and turns.
    struct Case {
        int threads;
        int records;
    };
    // Both cases write the same total, 4 × 4 × 20000 = 4 × 16 × 5000 = 320000 records, and differ
    // only in how many threads compete.
    for (const Case &c : {Case{4, 20000}, Case{16, 5000}}) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads a process");
        constexpr int kProcesses = 4;
        TempDir dir;
        ASSERT_TRUE(writeFile(dir.file("shared.log"), ""));
        // Together the processes may pass the 10 MiB threshold: every segment
        // is kept and read.
        ASSERT_TRUE(writeFile(dir.file("zeb.trace"), "keeplogs"));
        runWriterProcesses(dir, "shared", kProcesses, c.threads, [&c](int p, int t) {
            Logger logger("shared");
            for (int i = 0; i < c.records; ++i)
                logger.info("p%d t%d r%d", p, t, i);
        });

        const int writers = kProcesses * c.threads;
        // Holds the next record number due from each thread, at p × threads + t: with 4 threads,
        // process 2 and thread 3 use slot 11.
        std::vector<int> next(writers, 0);
        size_t lines = 0;
        // Segments are read before the live file because the order check runs across cuts and
        // needs the oldest lines first.
        for (const std::string &line : splitLines(readSegmentsThenLive(dir, "shared"))) {
            ++lines;
            const std::string message = messageOf(line);
            int p = -1, t = -1, i = -1;
            ASSERT_EQ(std::sscanf(message.c_str(), "p%d t%d r%d", &p, &t, &i), 3) << line;
            // Must come before the numbers are used as an index into next.
            ASSERT_TRUE(p >= 0 && p < kProcesses && t >= 0 && t < c.threads) << line;
            // sscanf ignores what follows the last number, so the message is rebuilt to catch
            // extra text at its end.
            ASSERT_EQ(message, "p" + std::to_string(p) + " t" + std::to_string(t) + " r" +
                                   std::to_string(i));
            // If 5 is due, a 6 means a gap or a swap and a 4 a repeat. One comparison finds all of
            // these.
            ASSERT_EQ(i, next[p * c.threads + t]++) << "out of its thread's order: " << line;
        }
        EXPECT_EQ(lines, static_cast<size_t>(writers) * c.records);
        // The order check cannot notice records missing at the end of a thread's run, but the
        // final count does.
        for (int writer = 0; writer < writers; ++writer)
            EXPECT_EQ(next[writer], c.records) << "writer " << writer;
    }
}

}  // namespace
}  // namespace tamber
