// The file target under many threads: records that queue behind a writer go
// out in groups, and the file must still read as if every record had been
// written alone under the lock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "LogLines.h"
#include "TempDir.h"
#include "logging/BinaryLock.h"
#include "logging/LogTargetDefault.h"
#include "logging/Logger.h"
#include "logging/LoggingCore.h"

namespace tamber {
namespace {

using plexor_test::columnsOf;
using plexor_test::readFile;
using plexor_test::TempDir;

// Message `index` of `writer`; every seventh is longer than a page and is
// written verbatim, so groups mix short and long lines.
std::string message(int writer, int index) {
    std::string text = "writer " + std::to_string(writer) + " record " + std::to_string(index);
    if (index % 7 == 3) text += " " + std::string(5000 + writer, 'L');
    return text;
}

struct Parsed {
    int writer = -1;
    int index = -1;
};

Parsed parse(const std::string &text) {
    Parsed parsed;
    if (std::sscanf(text.c_str(), "writer %d record %d", &parsed.writer, &parsed.index) != 2)
        return Parsed{};
    return parsed;
}

class GroupedWriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(target.setLogFile("group.log", dir.path().c_str()));
        target.setLogLevel(LOG_LEVEL_TRACE);
        ASSERT_TRUE(LoggingCore::getInstance()->registerTarget(&target));
    }
    void TearDown() override { EXPECT_TRUE(LoggingCore::getInstance()->unregisterTarget(&target)); }

    // Every line whole, of a known record, from its writer's thread, and each
    // writer's records complete and in the order it logged them.
    void expectEveryRecordOnceInOrder(int writers, int records,
                                      const std::map<int, std::string> &threadIds) {
        const std::string text = readFile(dir.file("group.log"));
        ASSERT_FALSE(text.empty());
        ASSERT_EQ(text.back(), '\n');
        std::vector<int> next(writers, 0);
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = text.substr(start, end - start);
            const std::vector<std::string> cols = columnsOf(line);
            ASSERT_EQ(cols.size(), 10u) << line.substr(0, 200);
            const Parsed record = parse(cols[9]);
            ASSERT_GE(record.writer, 0) << line.substr(0, 200);
            ASSERT_LT(record.writer, writers);
            EXPECT_EQ(cols[9], message(record.writer, record.index));
            EXPECT_EQ(cols[1], "[INFO]");
            EXPECT_EQ(cols[3], "Group");
            EXPECT_EQ(cols[8], threadIds.at(record.writer)) << "written with another thread's id";
            ASSERT_EQ(record.index, next[record.writer]) << "writer " << record.writer;
            ++next[record.writer];
        }
        for (int writer = 0; writer < writers; ++writer)
            EXPECT_EQ(next[writer], records) << "writer " << writer << " lost records";
    }

    TempDir dir;
    LogTargetDefault target{"group"};
};

// Runs `writers` threads that each log `records` messages and returns their
// thread ids by writer; fails (rather than hangs) when a writer never ends.
std::map<int, std::string> runWriters(int writers, int records) {
    std::vector<std::future<std::string>> done;
    for (int w = 0; w < writers; ++w)
        done.push_back(std::async(std::launch::async, [w, records] {
            Logger logger("group", "", "Group", "", "");
            for (int i = 0; i < records; ++i) {
                const std::string text = message(w, i);
                if (i % 7 == 3)  // verbatim, so not cut at 4094 characters
                    LoggingCore::getInstance()->log("group", LOG_LEVEL_INFO, "", "Group", "", "",
                                                    "", "", text.c_str(), 0);
                else
                    logger.info("writer %d record %d", w, i);
            }
            return std::to_string(::gettid());
        }));
    std::map<int, std::string> threadIds;
    for (int w = 0; w < writers; ++w) {
        EXPECT_EQ(done[w].wait_for(std::chrono::seconds(60)), std::future_status::ready)
            << "writer " << w << " hangs";
        threadIds[w] = done[w].get();
    }
    return threadIds;
}

TEST_F(GroupedWriteTest, ManyThreadsWriteEveryRecordWholeOnceAndInOrder) {
    constexpr int kWriters = 16, kRecords = 400;
    const std::map<int, std::string> threadIds = runWriters(kWriters, kRecords);
    expectEveryRecordOnceInOrder(kWriters, kRecords, threadIds);
}

TEST_F(GroupedWriteTest, RecordsQueuedBehindAnotherProcessAreInTheFileWhenLogReturns) {
    // Another writer holds the file's lock, so every thread's record queues
    // (one thread waits for the lock, the others behind it).
    BinaryLock other;
    ASSERT_TRUE(other.create(dir.file("group.log"), LogTargetDefault::kLockProjectNumber));
    ASSERT_TRUE(other.wait());

    constexpr int kWriters = 8;
    std::vector<std::future<bool>> inFile;
    std::map<int, std::string> threadIds;
    std::vector<std::future<std::string>> ids;
    for (int w = 0; w < kWriters; ++w) {
        std::promise<std::string> id;
        ids.push_back(id.get_future());
        inFile.push_back(std::async(std::launch::async, [this, w, id = std::move(id)]() mutable {
            id.set_value(std::to_string(::gettid()));
            Logger("group", "", "Group", "", "").info("writer %d record %d", w, 0);
            // Back from logging: the line must already be in the file.
            return readFile(dir.file("group.log")).find(message(w, 0) + "\n") != std::string::npos;
        }));
    }
    for (int w = 0; w < kWriters; ++w)
        threadIds[w] = ids[w].get();
    // Nothing may come back while the other holder keeps the lock.
    EXPECT_EQ(inFile[0].wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    for (auto &future : inFile)
        EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "a record was written while another process held the lock";
    ASSERT_TRUE(other.release());

    for (int w = 0; w < kWriters; ++w) {
        ASSERT_EQ(inFile[w].wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_TRUE(inFile[w].get()) << "writer " << w << " returned before its line was written";
    }
    EXPECT_TRUE(other.finalize());
    expectEveryRecordOnceInOrder(kWriters, 1, threadIds);
}

}  // namespace
}  // namespace tamber
