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
#pragma once

#include <string>

namespace tamber {

class BinaryLock {
public:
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
    // Takes the lock, waiting while another holder has it.
    bool wait();
    // Gives the lock back; fails when the lock is not held.
    bool release();
    // Takes the lock only if it is free, without waiting.
    bool signal();
    // The number of attached users, or -1 when detached or unreadable.
    int getReferenceCount() const;
    // Uncounts this user and removes the set when it was the last one.
    // True when detached (or never attached) and, if this was the last user,
    // the set was removed.
    bool finalize();

private:
    int mSemId = -1;
};

}  // namespace tamber
