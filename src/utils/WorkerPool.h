// WorkerPool: runs tasks on a bounded set of worker threads, in the order
// they were submitted.
//
// Workers are started on demand, up to a maximum, when a task arrives and no
// idle worker can take it; a worker that has found no task for the idle time
// ends. Tasks beyond the running ones wait in one queue of bounded length;
// a task that finds the queue full is refused, and so is a task that finds no
// worker running when none can be started. With several workers, tasks start
// in submission order but may finish in any order.
//
// Ownership: the pool owns its threads (std::thread, always joined by the
// pool) and every task from submit until the task has run or been refused.
//
// Threads: submit, waitForAll and the counters may be called from any thread
// at once. submit never waits for a task; it holds the pool's lock briefly
// and joins only workers that have already left their loop. Tasks run with no
// lock of the pool held; an exception a task throws is swallowed.
// waitForAll must not be called from inside a task (it would wait for itself).
//
// fork: the forking thread takes every live pool's lock before fork() and
// gives it back after (handlers registered when the library is loaded). The
// child has none of the workers, so its pools start empty: no worker, no
// queued task (those belong to the parent, which runs them), the counters
// kept; a task submitted in the child starts a worker of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/LiveList.h"

namespace TamberUtils {

class WorkerPool {
public:
    using Task = std::function<void()>;

    enum class SubmitResult {
        Queued,        // the task will run
        FirstRefusal,  // the queue is full: the task is dropped, and it is the first task
                       // dropped since the queue was last empty
        Refused,       // the queue is full: the task is dropped, as tasks were before it
        NoWorker,      // no worker runs and none could be started: the task is dropped
        Stopped,       // waitForAll has begun: the task is dropped
    };

    // At most `maxWorkers` (at least 1) threads at once and `maxQueued` tasks
    // waiting; an idle worker ends after `idleTime` without a task.
    WorkerPool(size_t maxWorkers, size_t maxQueued, std::chrono::milliseconds idleTime);
    // waitForAll.
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // Queues the task, starting a worker when every running one is busy and
    // the maximum allows. A null task counts as one that does nothing.
    SubmitResult submit(Task task);

    // Refuses every later task, waits until every queued and running task has
    // run, and joins every worker. Returns at once when called again.
    void waitForAll();

    // Workers alive now, the most alive at once so far, and tasks waiting.
    size_t workerCount() const;
    size_t peakWorkerCount() const;
    size_t queuedCount() const;

private:
    friend struct WorkerPoolForkGuard;
    friend class LiveList<WorkerPool>;

    void workerLoop();
    // In a child after fork: forgets the parent's workers and tasks.
    void resetInChild();
    // Moves the threads of finished workers out for joining outside the lock.
    std::vector<std::thread> takeFinishedLocked();
    static void joinAll(std::vector<std::thread> &threads);

    const size_t mMaxWorkers;
    const size_t mMaxQueued;
    const std::chrono::milliseconds mIdleTime;

    mutable std::mutex mMutex;
    std::condition_variable mTaskReady;  // a task was queued, or stopping began
    std::condition_variable mAllEnded;   // the last worker left its loop
    std::deque<Task> mQueue;
    std::list<std::thread> mWorkers;     // workers still in their loop
    std::vector<std::thread> mFinished;  // workers out of their loop, not yet joined
    size_t mIdle = 0;                    // workers waiting for a task
    size_t mPeakWorkers = 0;
    bool mRefusing = false;  // a task was refused since the queue was last empty
    bool mStopping = false;
    // The live pools, for the fork handlers.
    LiveList<WorkerPool>::Link mLive;
};

}  // namespace TamberUtils
