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
#include "logging/BinaryLock.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/types.h>

#include <cerrno>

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

bool removedSet(int err) {
    return err == EIDRM || err == EINVAL;
}

}  // namespace

BinaryLock::~BinaryLock() {
    finalize();
}

bool BinaryLock::create(const std::string &path, int projectNumber) {
    if (mSemId != -1) return true;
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
            mSemId = semId;
            return true;
        }
        if (errno != EEXIST) return false;

        semId = ::semget(key, 2, 0);
        if (semId == -1) {
            if (errno == ENOENT) continue;  // removed since the create attempt
            return false;
        }
        sembuf attach[2] = {{kLockSem, -1, SEM_UNDO}, {kCountSem, 1, 0}};
        if (semopRetry(semId, attach, 2) == -1) {
            if (removedSet(errno)) continue;
            return false;
        }
        sembuf give = {kLockSem, 1, SEM_UNDO};
        semopRetry(semId, &give, 1);
        mSemId = semId;
        return true;
    }
    return false;
}

bool BinaryLock::wait() {
    if (mSemId == -1) return false;
    sembuf take = {kLockSem, -1, SEM_UNDO};
    return semopRetry(mSemId, &take, 1) == 0;
}

bool BinaryLock::release() {
    if (mSemId == -1) return false;
    // Only a held lock (value 0) is given back, so a stray release cannot
    // turn the lock into one that admits two holders.
    sembuf give[2] = {{kLockSem, 0, IPC_NOWAIT}, {kLockSem, 1, SEM_UNDO}};
    return semopRetry(mSemId, give, 2) == 0;
}

bool BinaryLock::signal() {
    if (mSemId == -1) return false;
    sembuf take = {kLockSem, -1, SEM_UNDO | IPC_NOWAIT};
    return semopRetry(mSemId, &take, 1) == 0;
}

int BinaryLock::getReferenceCount() const {
    if (mSemId == -1) return -1;
    return ::semctl(mSemId, kCountSem, GETVAL);
}

bool BinaryLock::finalize() {
    if (mSemId == -1) return true;
    int semId = mSemId;
    mSemId = -1;

    sembuf detach[2] = {{kLockSem, -1, SEM_UNDO}, {kCountSem, -1, IPC_NOWAIT}};
    if (semopRetry(semId, detach, 2) == -1) return false;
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
