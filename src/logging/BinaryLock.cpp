// The System V semaphore set behind BinaryLock.
//
// Attaching and the last detach both change the user count while holding the
// lock semaphore, in one atomic semop with it. So a detach that finds the
// count at 0 and removes the set cannot race with a process that has just
// found the set and is about to count itself: that process either counted
// itself first (and the set stays) or sees the set removed and creates a new
// one. A process that loses the race to create the set waits on the lock
// semaphore, which the creator frees only once the set is initialised, and
// never resets it.
//
// Attaching and detaching wait for the lock semaphore at most the wait bound.
// When it stays held (a stopped holder, or a value set from outside), they
// change the user count alone; the race above is then possible again, and its
// worst outcome is a lock whose later waits fail because its set was removed.
#include "logging/BinaryLock.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/types.h>

#include <time.h>

#include <cerrno>
#include <cstdint>

namespace tamber {

namespace {

constexpr unsigned short kCountSem = 0;
constexpr unsigned short kLockSem = 1;
// A set removed between lookup and attach is looked up again; a few rounds
// are enough for any real interleaving of attaching and detaching processes.
constexpr int kAttachAttempts = 8;

int semopRetry(int semId, sembuf *ops, size_t count) {
    int rc;
    do {
        rc = ::semop(semId, ops, count);
    } while (rc == -1 && errno == EINTR);
    return rc;
}

// now + `ms` on the monotonic clock.
timespec deadlineAfter(int64_t ms) {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t nanos = now.tv_nsec + (ms % 1000) * 1000000;
    timespec deadline;
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(ms / 1000 + nanos / 1000000000);
    deadline.tv_nsec = static_cast<long>(nanos % 1000000000);
    return deadline;
}

// The time left until `deadline`, zero once it has passed.
timespec remainingUntil(const timespec &deadline) {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    timespec left{0, 0};
    if (now.tv_sec > deadline.tv_sec ||
        (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec))
        return left;
    left.tv_sec = deadline.tv_sec - now.tv_sec;
    left.tv_nsec = deadline.tv_nsec - now.tv_nsec;
    if (left.tv_nsec < 0) {
        --left.tv_sec;
        left.tv_nsec += 1000000000;
    }
    return left;
}

// semop of `ops` waiting at most `ms`, resumed after a signal until the same
// deadline; -1 with errno EAGAIN when the deadline passed.
int semopBounded(int semId, sembuf *ops, size_t count, int64_t ms) {
    const timespec deadline = deadlineAfter(ms);
    for (;;) {
        timespec left = remainingUntil(deadline);
        if (::semtimedop(semId, ops, count, &left) == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

bool removedSet(int err) {
    return err == EIDRM || err == EINVAL;
}

}  // namespace

BinaryLock::~BinaryLock() {
    finalize();
}

bool BinaryLock::create(const std::string &path, int projectNumber) {
    if (mSemId.load(std::memory_order_acquire) != -1) return true;
    {
        std::lock_guard<std::mutex> guard(mReattach);
        mPath = path;
        mProject = projectNumber;
    }
    return attach(path, projectNumber);
}

bool BinaryLock::attach(const std::string &path, int projectNumber) {
    key_t key = ::ftok(path.c_str(), projectNumber);
    if (key == -1) return false;

    for (int attempt = 0; attempt < kAttachAttempts; ++attempt) {
        int semId = ::semget(key, 2, IPC_CREAT | IPC_EXCL | 0666);
        if (semId != -1) {
            // A new set starts with both semaphores at 0, i.e. locked: count
            // this user and free the lock in one step.
            sembuf init[2] = {{kCountSem, 1, 0}, {kLockSem, 1, 0}};
            if (semopRetry(semId, init, 2) == -1) {
                ::semctl(semId, 0, IPC_RMID);
                return false;
            }
            mSemId.store(semId, std::memory_order_release);
            return true;
        }
        if (errno != EEXIST) return false;

        semId = ::semget(key, 2, 0);
        if (semId == -1) {
            if (errno == ENOENT) continue;  // removed since the create attempt
            return false;
        }
        sembuf attach[2] = {{kLockSem, -1, SEM_UNDO}, {kCountSem, 1, 0}};
        const int64_t bound = mWaitBoundMs.load(std::memory_order_relaxed);
        if (semopBounded(semId, attach, 2, bound) == -1) {
            if (removedSet(errno)) continue;
            if (errno != EAGAIN) return false;
            sembuf count = {kCountSem, 1, 0};
            if (semopRetry(semId, &count, 1) == -1) {
                if (removedSet(errno)) continue;
                return false;
            }
            // The bound is spent: the next waits only try, until the lock
            // is seen free.
            mTryOnly.store(true, std::memory_order_relaxed);
            mSemId.store(semId, std::memory_order_release);
            return true;
        }
        sembuf give = {kLockSem, 1, SEM_UNDO};
        semopRetry(semId, &give, 1);
        mSemId.store(semId, std::memory_order_release);
        return true;
    }
    return false;
}

bool BinaryLock::reattach(int staleId) {
    std::lock_guard<std::mutex> guard(mReattach);
    const int current = mSemId.load(std::memory_order_acquire);
    // Another thread attached again since this one saw `staleId`.
    if (current != staleId) return current != -1;
    if (mPath.empty()) return false;
    mSemId.store(-1, std::memory_order_release);
    return attach(mPath, mProject);
}

bool BinaryLock::wait() {
    int semId = mSemId.load(std::memory_order_acquire);
    if (semId == -1) return false;
    sembuf take = {kLockSem, -1, SEM_UNDO};
    if (semopRetry(semId, &take, 1) != 0) {
        if (!removedSet(errno) || !reattach(semId)) return false;
        if (semopRetry(mSemId.load(std::memory_order_acquire), &take, 1) != 0) return false;
    }
    mTryOnly.store(false, std::memory_order_relaxed);
    return true;
}

LockWait BinaryLock::takeBounded(int semId) {
    if (mTryOnly.load(std::memory_order_relaxed)) {
        sembuf take = {kLockSem, -1, SEM_UNDO | IPC_NOWAIT};
        if (semopRetry(semId, &take, 1) == 0) {
            mTryOnly.store(false, std::memory_order_relaxed);
            return LockWait::Acquired;
        }
        return errno == EAGAIN ? LockWait::TimedOut : LockWait::Failed;
    }

    // A free lock is taken without the timed wait, which reads the clock
    // twice: the common case of a lock nobody holds costs one system call.
    sembuf tryTake = {kLockSem, -1, SEM_UNDO | IPC_NOWAIT};
    if (semopRetry(semId, &tryTake, 1) == 0) return LockWait::Acquired;
    if (errno != EAGAIN) return LockWait::Failed;

    sembuf take = {kLockSem, -1, SEM_UNDO};
    if (semopBounded(semId, &take, 1, mWaitBoundMs.load(std::memory_order_relaxed)) == 0)
        return LockWait::Acquired;
    if (errno != EAGAIN) return LockWait::Failed;
    mTryOnly.store(true, std::memory_order_relaxed);
    return LockWait::TimedOut;
}

LockWait BinaryLock::waitBounded() {
    if (followDue()) moveToFileSet();
    int semId = mSemId.load(std::memory_order_acquire);
    if (semId == -1) {
        // Never attached; or create() failed and is tried again here.
        if (mPath.empty()) return LockWait::Failed;
        if (!reattach(-1)) return LockWait::Unusable;
        semId = mSemId.load(std::memory_order_acquire);
    }
    LockWait got = takeBounded(semId);
    if (got != LockWait::Failed) return got;
    // Removed (or replaced) since it was attached: once more with the set
    // found or made now.
    if (!removedSet(errno) || !reattach(semId)) return LockWait::Unusable;
    got = takeBounded(mSemId.load(std::memory_order_acquire));
    return got == LockWait::Failed ? LockWait::Unusable : got;
}

void BinaryLock::setWaitBound(std::chrono::milliseconds bound) {
    mWaitBoundMs.store(bound.count() < 0 ? 0 : static_cast<int64_t>(bound.count()),
                       std::memory_order_relaxed);
}

bool BinaryLock::release() {
    const int semId = mSemId.load(std::memory_order_acquire);
    if (semId == -1) return false;
    // Only a held lock (value 0) is given back, so a stray release cannot
    // turn the lock into one that admits two holders.
    sembuf give[2] = {{kLockSem, 0, IPC_NOWAIT}, {kLockSem, 1, SEM_UNDO}};
    const bool given = semopRetry(semId, give, 2) == 0;
    if (followDue()) moveToFileSet();
    return given;
}

bool BinaryLock::followDue() {
    // A read first: the exchange, a locked instruction, only when it is due.
    return mFollow.load(std::memory_order_relaxed) &&
           mFollow.exchange(false, std::memory_order_acq_rel);
}

void BinaryLock::followFile() {
    mFollow.store(true, std::memory_order_release);
}

void BinaryLock::moveToFileSet() {
    std::lock_guard<std::mutex> guard(mReattach);
    if (mPath.empty()) return;
    const int old = mSemId.exchange(-1, std::memory_order_acq_rel);
    if (old != -1) {
        // Uncounted without the lock, as a detach past the bound is.
        sembuf uncount = {kCountSem, -1, IPC_NOWAIT};
        if (semopRetry(old, &uncount, 1) == 0 && ::semctl(old, kCountSem, GETVAL) == 0)
            ::semctl(old, 0, IPC_RMID);
    }
    // A failure leaves the lock detached: the next wait attaches again.
    attach(mPath, mProject);
}

bool BinaryLock::signal() {
    const int semId = mSemId.load(std::memory_order_acquire);
    if (semId == -1) return false;
    sembuf take = {kLockSem, -1, SEM_UNDO | IPC_NOWAIT};
    return semopRetry(semId, &take, 1) == 0;
}

int BinaryLock::getReferenceCount() const {
    const int semId = mSemId.load(std::memory_order_acquire);
    if (semId == -1) return -1;
    return ::semctl(semId, kCountSem, GETVAL);
}

bool BinaryLock::finalize() {
    {
        // A later wait must not attach again: detached is final.
        std::lock_guard<std::mutex> guard(mReattach);
        mPath.clear();
    }
    const int semId = mSemId.exchange(-1, std::memory_order_acq_rel);
    if (semId == -1) return true;

    sembuf detach[2] = {{kLockSem, -1, SEM_UNDO}, {kCountSem, -1, IPC_NOWAIT}};
    const int64_t bound = mWaitBoundMs.load(std::memory_order_relaxed);
    if (semopBounded(semId, detach, 2, bound) == -1) {
        if (errno != EAGAIN) return false;
        // The lock stays held: uncount without it.
        sembuf uncount = {kCountSem, -1, IPC_NOWAIT};
        if (semopRetry(semId, &uncount, 1) == -1) return false;
        return ::semctl(semId, kCountSem, GETVAL) != 0 || ::semctl(semId, 0, IPC_RMID) == 0;
    }
    int remaining = ::semctl(semId, kCountSem, GETVAL);
    if (remaining != 0) {
        sembuf give = {kLockSem, 1, SEM_UNDO};
        semopRetry(semId, &give, 1);
        return true;
    }
    // Removing the set also drops this process's undo entry for the hold.
    return ::semctl(semId, 0, IPC_RMID) == 0;
}

}  // namespace tamber
