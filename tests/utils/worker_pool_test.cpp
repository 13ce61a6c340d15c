// WorkerPool: order, the bound on workers and on waiting tasks, refusal,
// waiting for everything, and idle workers ending.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "Sanitizers.h"
#include "utils/WorkerPool.h"

using TamberUtils::WorkerPool;
using Result = TamberUtils::WorkerPool::SubmitResult;

namespace {

const std::chrono::seconds kDeadline(20);

// Holds the tasks that enter it until opened.
class Gate {
public:
    void pass() {
        std::unique_lock<std::mutex> lock(mMutex);
        ++mWaiting;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return mOpen; });
        --mWaiting;
    }
    bool waitForWaiting(int count) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, kDeadline, [&] { return mWaiting >= count; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mChanged.notify_all();
    }
    void close() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = false;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mWaiting = 0;
    bool mOpen = false;
};

template <typename Condition>
bool eventually(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(WorkerPool, RunsEveryTaskInOrderOnAtMostItsWorkers) {
    // One worker: the tasks run one by one in arrival order.
    {
        std::vector<int> order;  // written by the one worker only
        WorkerPool pool(1, 1000, std::chrono::seconds(5));
        for (int k = 0; k < 200; ++k)
            ASSERT_EQ(pool.submit([&order, k] { order.push_back(k); }), Result::Queued);
        pool.waitForAll();
        ASSERT_EQ(order.size(), 200u);
        for (int k = 0; k < 200; ++k)
            EXPECT_EQ(order[k], k);
        EXPECT_EQ(pool.peakWorkerCount(), 1u);
    }
    // Four workers under a burst: never more than four tasks at once, and a
    // task that throws ends only itself.
    std::atomic<int> running{0};
    std::atomic<int> mostRunning{0};
    std::atomic<int> ran{0};
    WorkerPool pool(4, 5000, std::chrono::seconds(5));
    for (int k = 0; k < 3000; ++k) {
        ASSERT_EQ(pool.submit([&, k] {
            const int now = ++running;
            int seen = mostRunning.load();
            while (now > seen && !mostRunning.compare_exchange_weak(seen, now)) {
            }
            ++ran;
            --running;
            if (k % 100 == 0) throw std::runtime_error("task failed");
        }),
                  Result::Queued);
    }
    pool.waitForAll();
    EXPECT_EQ(ran.load(), 3000);
    EXPECT_LE(mostRunning.load(), 4);
    EXPECT_LE(pool.peakWorkerCount(), 4u);
    EXPECT_EQ(pool.workerCount(), 0u);
}

TEST(WorkerPool, RefusesBeyondTheQueueBoundUntilTheQueueHasEmptied) {
    Gate gate;
    std::atomic<int> ran{0};
    auto blocking = [&] {
        gate.pass();
        ++ran;
    };
    WorkerPool pool(2, 5, std::chrono::seconds(5));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        gate.close();
        // Both workers held inside a task: submit still returns at once.
        ASSERT_EQ(pool.submit(blocking), Result::Queued);
        ASSERT_EQ(pool.submit(blocking), Result::Queued);
        ASSERT_TRUE(gate.waitForWaiting(2));
        for (int k = 0; k < 5; ++k)
            ASSERT_EQ(pool.submit(blocking), Result::Queued);
        EXPECT_EQ(pool.queuedCount(), 5u);
        EXPECT_EQ(pool.submit(blocking), Result::FirstRefusal);
        EXPECT_EQ(pool.submit(blocking), Result::Refused);
        EXPECT_EQ(pool.submit(nullptr), Result::Refused);
        gate.open();
        // Once the queue has emptied, the next overflow is a first one again.
        ASSERT_TRUE(eventually([&] { return ran.load() == 7 * (round + 1); }));
        EXPECT_EQ(pool.queuedCount(), 0u);
    }
    pool.waitForAll();
    EXPECT_EQ(ran.load(), 14);
}

TEST(WorkerPool, WaitForAllRunsWhatIsQueuedAndIdleWorkersEnd) {
    Gate gate;
    std::atomic<int> ran{0};
    WorkerPool pool(3, 100, std::chrono::milliseconds(10));
    // Idle workers end on their own.
    for (int k = 0; k < 3; ++k)
        pool.submit([&] { ++ran; });
    ASSERT_TRUE(eventually([&] { return pool.workerCount() == 0; }));
    EXPECT_EQ(ran.load(), 3);
    // ...and are started again for the next tasks.
    for (int k = 0; k < 50; ++k)
        ASSERT_EQ(pool.submit([&] {
            gate.pass();
            ++ran;
        }),
                  Result::Queued);
    ASSERT_TRUE(gate.waitForWaiting(1));
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate.open();
    });
    pool.waitForAll();  // waits for the running and queued ones
    opener.join();
    EXPECT_EQ(ran.load(), 53);
    EXPECT_EQ(pool.workerCount(), 0u);
    EXPECT_EQ(pool.submit([&] { ++ran; }), Result::Stopped);
    pool.waitForAll();
    EXPECT_EQ(ran.load(), 53);
}

using plexor_test::kThreadSanitizer;

// A child forked while the pool's workers wait or work has none of them: its
// pool is empty, never runs the parent's queued tasks, runs its own on a
// worker of its own, and stops without waiting for the parent's workers.
TEST(WorkerPool, AForkedChildStartsWithAnEmptyPoolOfItsOwn) {
    struct Case {
        const char *name;
        int gated;  // tasks held in the gate at the fork: running, then queued
    };
    const Case cases[] = {
        {"one idle worker", 0},
        {"every worker busy and tasks queued", 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Gate gate;
        std::atomic<int> ran{0};
        WorkerPool pool(2, 100, std::chrono::seconds(60));
        ASSERT_EQ(pool.submit([&] { ++ran; }), Result::Queued);
        ASSERT_TRUE(eventually([&] { return ran.load() == 1; }));
        for (int k = 0; k < c.gated; ++k)
            ASSERT_EQ(pool.submit([&] {
                gate.pass();
                ++ran;
            }),
                      Result::Queued);
        if (c.gated > 0) {
            ASSERT_TRUE(gate.waitForWaiting(2));
        }

        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = pool.workerCount() == 0 && pool.queuedCount() == 0;
            // The thread sanitizer stops a child of a threaded parent that
            // starts a thread.
            if (!kThreadSanitizer) {
                std::atomic<bool> own{false};
                ok = pool.submit([&] { own = true; }) == Result::Queued &&
                     eventually([&] { return own.load(); }) && ok;
            }
            gate.open();  // the child's copy: nobody waits in it
            pool.waitForAll();
            ok = ok && ran.load() == 1;
            ::_exit(ok ? 0 : 1);
        }
        EXPECT_TRUE(plexor_test::reapWithin(pid, 20)) << "the child hung or failed";
        gate.open();
        pool.waitForAll();
        EXPECT_EQ(ran.load(), 1 + c.gated);
    }
}

}  // namespace
