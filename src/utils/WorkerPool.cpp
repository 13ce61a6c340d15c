// WorkerPool: one queue under one lock, served by workers started on demand.
#include "utils/WorkerPool.h"

#include <algorithm>
#include <utility>

namespace TamberUtils {

// A `maxQueued` of 0 makes submit refuse every task, even with workers idle, because each task
// passes through the queue.
WorkerPool::WorkerPool(size_t maxWorkers, size_t maxQueued, std::chrono::milliseconds idleTime)
    : mMaxWorkers(std::max<size_t>(maxWorkers, 1)), mMaxQueued(maxQueued), mIdleTime(idleTime) {}

WorkerPool::~WorkerPool() {
    waitForAll();
}

WorkerPool::SubmitResult WorkerPool::submit(Task task) {
    std::vector<std::thread> finished;
    SubmitResult result = SubmitResult::Queued;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Collected on each submit, so ended threads do not pile up until shutdown; they are
        // joined once the lock is released.
        finished = takeFinishedLocked();
        if (mStopping) {
            result = SubmitResult::Stopped;
        } else if (mQueue.size() >= mMaxQueued) {
            result = mRefusing ? SubmitResult::Refused : SubmitResult::FirstRefusal;
            mRefusing = true;
        } else {
            mQueue.push_back(std::move(task));
            // The queue already includes the new task, and mIdle still counts workers notified but
            // not yet awake. With 2 idle, a second waiting task only notifies (2 <= 2), while a
            // third needs a new worker (3 > 2).
            if (mQueue.size() <= mIdle) {
                mTaskReady.notify_one();
            } else if (mWorkers.size() < mMaxWorkers) {
                try {
                    // The new thread blocks on mMutex until submit releases it, so its handle is
                    // in mWorkers before it can look for itself there.
                    mWorkers.emplace_back(&WorkerPool::workerLoop, this);
                    mPeakWorkers = std::max(mPeakWorkers, mWorkers.size());
                } catch (...) {
                    // The running workers take the task in turn; with none,
                    // nobody would.
                    if (mWorkers.empty()) {
                        mQueue.pop_back();
                        result = SubmitResult::NoWorker;
                    }
                }
            }
        }
    }
    joinAll(finished);
    return result;
}

void WorkerPool::waitForAll() {
    std::vector<std::thread> finished;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mStopping = true;
        mTaskReady.notify_all();
        // Waiting releases the lock, and workers test the queue before mStopping, so tasks already
        // queued still run.
        mAllEnded.wait(lock, [this] { return mWorkers.empty(); });
        finished = takeFinishedLocked();
    }
    joinAll(finished);
}

size_t WorkerPool::workerCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mWorkers.size();
}

size_t WorkerPool::peakWorkerCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPeakWorkers;
}

size_t WorkerPool::queuedCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mQueue.size();
}

void WorkerPool::workerLoop() {
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        if (!mQueue.empty()) {
            Task task = std::move(mQueue.front());
            mQueue.pop_front();
            if (mQueue.empty()) mRefusing = false;
            lock.unlock();
            try {
                if (task) task();
            } catch (...) {
                // Nothing may leave a thread's function; the task is over.
            }
            task = nullptr;  // what it holds is released outside the lock
            lock.lock();
            continue;
        }
        if (mStopping) break;
        ++mIdle;
        // The result is the condition itself, rechecked at the timeout: a task arriving just then
        // is still taken, and false means no task and no stop.
        const bool woken =
            mTaskReady.wait_for(lock, mIdleTime, [this] { return !mQueue.empty() || mStopping; });
        --mIdle;
        if (!woken) break;
    }
    // The queue is empty here, so no task is left without a worker.
    const std::thread::id self = std::this_thread::get_id();
    // A thread cannot join itself, so it hands its handle over. The lock has been held since the
    // last look at the queue, so submit cannot count on a worker that is leaving.
    auto me = std::find_if(mWorkers.begin(), mWorkers.end(),
                           [self](const std::thread &t) { return t.get_id() == self; });
    if (me != mWorkers.end()) {
        mFinished.push_back(std::move(*me));
        mWorkers.erase(me);
    }
    // The lock is held until this function returns, and waitForAll then joins the thread, so the
    // pool's members outlive their last use here.
    if (mWorkers.empty()) mAllEnded.notify_all();
}

std::vector<std::thread> WorkerPool::takeFinishedLocked() {
    std::vector<std::thread> finished;
    // The swap empties mFinished, so each handle reaches exactly one caller and is joined once.
    finished.swap(mFinished);
    return finished;
}

void WorkerPool::joinAll(std::vector<std::thread> &threads) {
    for (std::thread &thread : threads)
        if (thread.joinable()) thread.join();
}

}  // namespace TamberUtils
