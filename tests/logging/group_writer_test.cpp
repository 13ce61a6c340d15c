// GroupWriter on its own: a Sink that keeps every output call, a real
// cross-process lock on a file of a temporary folder, and many threads.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "logging/BinaryLock.h"
#include "logging/GroupWriter.h"

namespace tamber {
namespace {

using plexor_test::TempDir;
using plexor_test::writeFile;

// Keeps what the writer hands over; only the holder calls it, one group at a
// time, so it needs no lock of its own (the test reads it after the threads
// are joined).
class RecordingSink final : public GroupWriter::Sink {
public:
    void groupStarted(LockWait lock, GroupWriter::Batch &) override {
        ++groups;
        if (lock == LockWait::TimedOut) ++unlockedGroups;
        recordsInGroup = 0;
        bytesInGroup = 0;
    }
    void writeRecord(const GroupWriter::Record &record, GroupWriter::Batch &batch) override {
        ++recordsInGroup;
        bytesInGroup += record.length;
        if (recordsInGroup > GroupWriter::kMaxGroupRecords) ++overBounds;
        if (recordsInGroup > 1 && bytesInGroup > GroupWriter::kMaxGroupBytes) ++overBounds;
        batch.append(record.line, record.length);
    }
    void output(const char *data, size_t size) override {
        ++outputs;
        text.append(data, size);
        if (size == 0 || data[size - 1] != '\n') ++tornOutputs;
    }

    std::string text;
    int groups = 0;
    int unlockedGroups = 0;
    // Also read while groups may be written.
    std::atomic<int> outputs{0};
    int tornOutputs = 0;
    int overBounds = 0;
    size_t recordsInGroup = 0;
    size_t bytesInGroup = 0;
};

std::string recordText(int writer, int index) {
    std::string text = "w" + std::to_string(writer) + " r" + std::to_string(index);
    // Some records are large, so that groups meet their byte bound too.
    if (index % 97 == 5) text += " " + std::string(40000, 'x');
    return text;
}

void writeRecord(GroupWriter &writer, const std::string &text) {
    writer.write({text.c_str(), text.size(), 0});
}

// Every line is a known record, each exactly once, and each writer's in the
// order it wrote them.
void expectEveryRecordOnceInOrder(const std::string &text, int writers, int records) {
    std::vector<int> next(writers, 0);
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        int writer = -1, index = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "w%d r%d", &writer, &index), 2) << line.substr(0, 80);
        ASSERT_TRUE(writer >= 0 && writer < writers);
        ASSERT_EQ(line, recordText(writer, index));
        ASSERT_EQ(index, next[writer]) << "writer " << writer;
        ++next[writer];
    }
    EXPECT_EQ(start, text.size());
    for (int writer = 0; writer < writers; ++writer)
        EXPECT_EQ(next[writer], records) << "writer " << writer;
}

class GroupWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(writeFile(dir.file("lock"), ""));
        ASSERT_TRUE(lock.create(dir.file("lock"), 11));
        writer.setLock(&lock);
    }

    // Threads that each write their `records` records of recordText() through
    // `writer`; the caller joins them.
    std::vector<std::thread> startWriters(int writers, int records) {
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; ++w)
            threads.emplace_back([this, w, records] {
                for (int i = 0; i < records; ++i)
                    writeRecord(writer, recordText(w, i));
            });
        return threads;
    }

    TempDir dir;
    BinaryLock lock;
    RecordingSink sink;
    GroupWriter writer{sink};
};

TEST_F(GroupWriterTest, ManyThreadsEveryRecordOnceInOrderWholeAndBounded) {
    // Waiters that spin and waiters that sleep at once; turns of many groups
    // and turns of one, which hand the role on after every group.
    struct Case {
        const char *name;
        GroupWriter::Options options;
    };
    GroupWriter::Options sleepAtOnce;
    sleepAtOnce.spinBound = std::chrono::nanoseconds(0);
    GroupWriter::Options oneGroupATurn;
    oneGroupATurn.groupsPerHold = 1;
    // Most waiters sleep, the others spin: groups of both, and the role
    // handed to either.
    GroupWriter::Options twoSpinners;
    twoSpinners.maxSpinners = 2;
    GroupWriter::Options holderWakesAll = twoSpinners;
    holderWakesAll.holderWakesWholeGroup = true;
    for (const Case &c :
         {Case{"default", GroupWriter::Options()}, Case{"no spin", sleepAtOnce},
          Case{"one group a turn", oneGroupATurn}, Case{"two spinners", twoSpinners},
          Case{"the holder wakes every sleeper", holderWakesAll}}) {
        SCOPED_TRACE(c.name);
        constexpr int kWriters = 16, kRecords = 1500;
        RecordingSink recording;
        GroupWriter grouped(recording, c.options);
        grouped.setLock(&lock);
        std::vector<std::thread> threads;
        for (int w = 0; w < kWriters; ++w)
            threads.emplace_back([&grouped, w] {
                for (int i = 0; i < kRecords; ++i)
                    writeRecord(grouped, recordText(w, i));
            });
        for (std::thread &thread : threads)
            thread.join();

        expectEveryRecordOnceInOrder(recording.text, kWriters, kRecords);
        EXPECT_EQ(recording.tornOutputs, 0);
        EXPECT_EQ(recording.overBounds, 0);
        EXPECT_EQ(recording.outputs, recording.groups) << "one write per group";
        const GroupWriter::Stats stats = grouped.stats();
        EXPECT_EQ(stats.records, static_cast<uint64_t>(kWriters) * kRecords);
        EXPECT_EQ(stats.writes, static_cast<uint64_t>(recording.outputs));
    }
}

// A Sink whose writes leave the other threads time to queue their next
// records, so that records are always waiting when a group is done.
class UnhurriedSink final : public GroupWriter::Sink {
public:
    void groupStarted(LockWait, GroupWriter::Batch &) override {}
    void writeRecord(const GroupWriter::Record &record, GroupWriter::Batch &batch) override {
        batch.append(record.line, record.length);
    }
    void output(const char *, size_t) override {
        for (int i = 0; i < 200; ++i)
            std::this_thread::yield();
    }
};

TEST_F(GroupWriterTest, TurnsKeepTheLockAcrossGroupsAndAnotherHolderStillGetsIt) {
    // While records keep waiting a turn writes several groups under one hold
    // of the lock, yet gives it back, so a process waiting for it gets it.
    UnhurriedSink unhurried;
    GroupWriter busy(unhurried);
    busy.setLock(&lock);
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 8; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; !stop; ++i) {
                writeRecord(busy, recordText(w, i));
                ++written;
            }
        });
    auto neighbour = std::async(std::launch::async, [&] {
        BinaryLock other;
        if (!other.create(dir.file("lock"), 11)) return false;
        for (int turn = 0; turn < 50; ++turn) {
            // Wait for records written since the last turn: the threads go on.
            for (const int before = written; written < before + 10;)
                std::this_thread::yield();
            if (!other.wait() || !other.release()) return false;
        }
        return other.finalize();
    });
    // A bound against a hang only: a starved neighbour never finishes.
    const bool finished = neighbour.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    stop = true;
    for (std::thread &thread : threads)
        thread.join();
    ASSERT_TRUE(finished) << "the lock never came to the other holder";
    EXPECT_TRUE(neighbour.get());
    const GroupWriter::Stats stats = busy.stats();
    EXPECT_GT(stats.writes, stats.turns) << "turns of one group: nothing was kept";
    EXPECT_GE(stats.turns * GroupWriter::kMaxGroupsPerHold, stats.writes)
        << "a turn longer than its bound";
}

TEST_F(GroupWriterTest, RecordsWaitingBehindAnotherHolderReturnWritten) {
    // Another holder of the same lock (semaphores belong to no thread).
    BinaryLock other;
    ASSERT_TRUE(other.create(dir.file("lock"), 11));
    ASSERT_TRUE(other.wait());
    constexpr int kWriters = 8;
    std::vector<std::future<void>> done;
    for (int w = 0; w < kWriters; ++w)
        done.push_back(
            std::async(std::launch::async, [this, w] { writeRecord(writer, recordText(w, 0)); }));
    EXPECT_EQ(done[0].wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(sink.outputs, 0) << "written while another process held the lock";
    ASSERT_TRUE(other.release());
    for (auto &future : done)
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    expectEveryRecordOnceInOrder(sink.text, kWriters, 1);
    EXPECT_LE(sink.outputs, kWriters);
    EXPECT_TRUE(other.finalize());
}

TEST_F(GroupWriterTest, RecordsHandedInWhileTheHolderWaitsForTheLockJoinItsGroup) {
    BinaryLock other;
    ASSERT_TRUE(other.create(dir.file("lock"), 11));
    ASSERT_TRUE(other.wait());
    // The lock's semaphore is the second of the file's set.
    const int semId = ::semget(::ftok(dir.file("lock").c_str(), 11), 0, 0);
    ASSERT_NE(semId, -1);
    // The first finds the writer idle and waits for the lock, its record
    // held; the others queue behind it meanwhile.
    constexpr int kWriters = 8;
    std::vector<std::thread> threads;
    threads.emplace_back([this] { writeRecord(writer, recordText(0, 0)); });
    while (::semctl(semId, 1, GETNCNT) != 1)
        std::this_thread::yield();
    for (int w = 1; w < kWriters; ++w)
        threads.emplace_back([this, w] { writeRecord(writer, recordText(w, 0)); });
    while (writer.stats().queued != kWriters - 1)
        std::this_thread::yield();
    ASSERT_TRUE(other.release());
    for (std::thread &thread : threads)
        thread.join();
    expectEveryRecordOnceInOrder(sink.text, kWriters, 1);
    EXPECT_EQ(sink.groups, 1) << "the records queued behind the holder went out apart";
    EXPECT_EQ(sink.outputs, 1);
    EXPECT_TRUE(other.finalize());
}

TEST_F(GroupWriterTest, ExclusiveRunsBetweenTheRecordsBeforeAndAfterIt) {
    constexpr int kWriters = 6, kRecords = 300;
    std::vector<std::thread> threads = startWriters(kWriters, kRecords);
    for (int round = 0; round < 20; ++round) {
        GroupWriter::Exclusive role(writer);
        // Holding the role: no group is written meanwhile.
        const size_t length = sink.text.size();
        std::this_thread::yield();
        EXPECT_EQ(sink.text.size(), length);
    }
    for (std::thread &thread : threads)
        thread.join();
    expectEveryRecordOnceInOrder(sink.text, kWriters, kRecords);
}

TEST_F(GroupWriterTest, WithoutALockNothingIsWrittenAndNobodyWaits) {
    writer.setLock(nullptr);
    writeRecord(writer, recordText(0, 0));
    BinaryLock detached;  // never created: every wait fails
    writer.setLock(&detached);
    writeRecord(writer, recordText(0, 1));
    EXPECT_EQ(sink.outputs, 0);
    EXPECT_EQ(writer.stats().records, 0u);
}

TEST_F(GroupWriterTest, AStuckHolderCostsOneBoundAndNothingIsLost) {
    BinaryLock other;
    ASSERT_TRUE(other.create(dir.file("lock"), 11));
    ASSERT_TRUE(other.wait());  // and never released while the records go out
    lock.setWaitBound(std::chrono::milliseconds(200));
    constexpr int kWriters = 4, kRecords = 5;
    std::vector<std::thread> threads = startWriters(kWriters, kRecords);
    for (std::thread &thread : threads)
        thread.join();
    expectEveryRecordOnceInOrder(sink.text, kWriters, kRecords);
    EXPECT_EQ(sink.unlockedGroups, sink.groups) << "a group took the lock another holds";

    // Seen free again: groups take the lock once more.
    ASSERT_TRUE(other.release());
    writeRecord(writer, recordText(kWriters, 0));
    EXPECT_EQ(sink.unlockedGroups, sink.groups - 1);
    EXPECT_TRUE(other.finalize());
}

}  // namespace
}  // namespace tamber
