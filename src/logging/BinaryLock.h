// A lock shared by every process and thread that writes one log file.
//
// The lock lives in a System V semaphore set found through ftok(path, project)
// of the log file, so every process that opens the same file reaches the same
// set. Semaphore 0 counts the attached users (one per successful create() not
// yet undone by finalize()); semaphore 1 is the lock itself, 1 = free, 0 = held.
// The lock semaphore carries the system's undo flag, so a process that ends
// while holding it gives it back; the user count carries none, so a process
// that ends attached leaves its count behind. The last user that detaches
// removes the set.
//
// Threads: semaphores belong to no thread, so wait() also excludes the other
// threads of this process. One object may be waited on and released from any
// thread; create() and finalize() belong to set-up and tear-down and must not
// run concurrently with other calls on the same object. finalize() must not be
// called by a thread that holds the lock.
//
// The set is open to every local user, so any of them can hold the lock
// forever (a stopped holder) or set it to "held" from outside. waitBounded()
// gives up after the wait bound; after one such timeout it only tries the lock
// without waiting until it finds the lock free again, so a lock that stays
// stuck costs its callers one bound in all, not one bound per call. create()
// and finalize() wait for the lock at most the bound too, and past it change
// the user count without the lock; a create() that timed out so leaves the
// following calls trying only, as a timed-out waitBounded() does, so a new
// process pays one bound for attaching and its first records together.
//
// Any local user can also remove the set (IPC_RMID) or replace it with one of
// their own. A wait that finds the set gone (EIDRM, EINVAL) finds or creates
// the set of the same path and project again, once per call, and retries; a
// lock whose set cannot be found or made again (another owner's set without
// access, a full semaphore table) answers Unusable, and its caller goes on
// without it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace tamber {

// The result of BinaryLock::waitBounded.
enum class LockWait {
    Acquired,  // the lock is held by the caller
    TimedOut,  // another holder kept it past the bound (or, after a timeout, it was not free)
    Failed,    // never attached (no create() was tried)
    Unusable,  // the set is gone or refuses this process, and none could be attached again
};

class BinaryLock {
public:
    static constexpr std::chrono::milliseconds kDefaultWaitBound{2000};

    BinaryLock() = default;
    // Detaches like finalize() when still attached.
    ~BinaryLock();
    BinaryLock(const BinaryLock &) = delete;
    BinaryLock &operator=(const BinaryLock &) = delete;

    // Attaches to the set of `path` (which must exist), creating it with
    // mode 0666 when no process has it yet, and counts this user. A process
    // that loses the race to create the set attaches to it without touching
    // the lock. True when attached, also when this object already was.
    bool create(const std::string &path, int projectNumber);
    // Takes the lock, waiting while another holder has it; a removed set is
    // attached again first.
    bool wait();
    // Takes the lock, waiting at most the wait bound. After a call that timed
    // out, calls only try the lock without waiting, until one finds it free;
    // from then on they wait with the bound again. A set removed since the
    // last call, or a create() that failed, is attached again first (see
    // above). Any thread may call it.
    LockWait waitBounded();
    // The longest a waitBounded(), create() or finalize() call waits for the
    // lock; a negative bound counts as 0. Takes effect from the next call;
    // any thread may set it.
    void setWaitBound(std::chrono::milliseconds bound);
    // Gives the lock back; fails when the lock is not held. After
    // followFile(), then attaches to the set of the file now at the path.
    bool release();
    // The file at the path was made again (its key differs): from the next
    // release() on (or the next wait, when the lock is not held), this user
    // counts in the set of the new file's key and leaves the old one, which
    // its last user removes. Called by the holder of the lock.
    void followFile();
    // Takes the lock only if it is free, without waiting.
    bool signal();
    // The number of attached users, or -1 when detached or unreadable.
    int getReferenceCount() const;
    // Uncounts this user and removes the set when it was the last one.
    // True when detached (or never attached) and, if this was the last user,
    // the set was removed.
    bool finalize();

private:
    // Attaches again after the set `staleId` turned out removed (or, with
    // -1, after create() failed): true when attached to a set now. Serialised
    // by mReattach, so threads that find the set gone together count this
    // user once.
    bool reattach(int staleId);
    bool attach(const std::string &path, int projectNumber);
    // One bounded take of the lock of the set `semId`; Failed with errno
    // set when a semop failed otherwise.
    LockWait takeBounded(int semId);

    std::atomic<int> mSemId{-1};
    // What create() was last given; empty before any create().
    std::string mPath;
    int mProject = 0;
    std::mutex mReattach;
    std::atomic<int64_t> mWaitBoundMs{kDefaultWaitBound.count()};
    // Set by a timed-out waitBounded(), cleared when the lock is taken.
    std::atomic<bool> mTryOnly{false};
    // Set by followFile(), cleared when the new set is attached.
    std::atomic<bool> mFollow{false};
    // Leaves the current set and attaches to the set of mPath's key.
    void moveToFileSet();
    // Whether followFile() asked for a move since the last one (and clears it).
    bool followDue();
};

}  // namespace tamber
