// Writes the finished lines of any number of threads to one log file, in
// groups, under the file's cross-process lock.
//
// A thread hands in its record with write() and gets it back written. The
// thread that finds nobody writing becomes the holder: it takes the lock,
// writes its record, releases the lock, and then writes the records that
// queued behind it meanwhile as the next group, again under one hold of the
// lock and in one write. A record joins a group when it queues: the group at
// the queue's tail while that one is within its bounds (records and bytes)
// and not yet taken by the holder, else a new one. Waiting threads sleep on
// one futex word with their group's bits: the holder wakes a group's first
// waiter, which wakes the rest; no thread spins. A holder hands its role to the next group's
// first waiter after a few groups, so no caller writes for others for long.
//
// What a group's lines become is the Sink's: the holder calls it for every
// record of the group in order, and the Sink appends bytes to the group's
// Batch (and may write out what it holds so far, between two records, for
// example to segment the file). The writer then hands the Batch to the Sink's
// output in one call.
//
// The lock is waited for with its bound (BinaryLock::waitBounded). A group
// whose wait timed out, or whose lock is unusable, is written all the same, as
// one O_APPEND write, and the Sink is told so; a lock that was never attached
// (Failed) drops the group. Either way every caller
// returns.
//
// Threads: write() from any number of threads. Exclusive holds the holder's
// role for set-up work (replacing the lock or the Sink's file), once every
// record handed in before it is written. fork() waits until no group is being
// written (at most the lock's wait bound and one group's write), so it must
// not be called from the Sink or while holding an Exclusive; in the child
// the queue is empty (its threads do not exist there) and the role free, so
// the child writes normally.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>

#include "logging/BinaryLock.h"

namespace tamber {

class GroupWriter {
public:
    // Bounds of one group: records, and bytes of the lines handed in.
    static constexpr size_t kMaxGroupRecords = 256;
    static constexpr size_t kMaxGroupBytes = 128 * 1024;
    // Groups one holder writes before it hands the role to the next waiter.
    static constexpr int kMaxGroupsPerTurn = 4;

    // One record: its line (NUL-terminated, without line feed), owned by the
    // thread that hands it in, and its time in seconds since 1970.
    struct Record {
        const char *line;
        size_t length;
        time_t seconds;
    };

    // The bytes of one group, written in one call.
    class Batch {
    public:
        // Appends `length` bytes of `text` and one line feed.
        void append(const char *text, size_t length);
        const char *data() const { return mData.get(); }
        size_t size() const { return mSize; }
        // Empties the batch; a buffer grown beyond what groups need is freed.
        void clear();

    private:
        std::unique_ptr<char[]> mData;
        size_t mSize = 0;
        size_t mCapacity = 0;
    };

    // Called on the holder's thread only, one group at a time.
    class Sink {
    public:
        // A group starts; `lock` is Acquired, or TimedOut or Unusable (written
        // without it).
        virtual void groupStarted(LockWait lock, Batch &batch) = 0;
        // One record of the group, in the order they were handed in.
        virtual void writeRecord(const Record &record, Batch &batch) = 0;
        // Writes bytes of whole lines in one call.
        virtual void output(const char *data, size_t size) = 0;

    protected:
        ~Sink() = default;
    };

    // Figures for the benchmarks; read from any thread.
    struct Stats {
        uint64_t records;
        uint64_t writes;
    };

    explicit GroupWriter(Sink &sink);
    ~GroupWriter();
    GroupWriter(const GroupWriter &) = delete;
    GroupWriter &operator=(const GroupWriter &) = delete;

    // Writes `record` and returns once it is in a group that was written (or
    // dropped because the lock failed or is unset).
    void write(const Record &record);

    // The lock groups are written under; null drops every record. Set while
    // holding an Exclusive.
    void setLock(BinaryLock *lock) { mLock = lock; }

    Stats stats() const;

    // Holds the holder's role from its construction, when every record
    // handed in before it has been written, to its destruction; records
    // handed in meanwhile wait behind it.
    class Exclusive {
    public:
        explicit Exclusive(GroupWriter &writer);
        ~Exclusive();
        Exclusive(const Exclusive &) = delete;
        Exclusive &operator=(const Exclusive &) = delete;

    private:
        GroupWriter &mWriter;
    };

private:
    struct Waiter;
    friend struct ForkGuard;

    // Queues `waiter`; called with mMutex held.
    void enqueue(Waiter &waiter);
    // Sleeps until the group of `waiter` is written (true) or its first
    // waiter is handed the role (false).
    bool awaitGroup(const Waiter &waiter);
    // Tells the first waiter of group `seq` that something changed for it,
    // or the others (when the first one is the caller itself).
    void wakeLeader(uint32_t seq);
    void wakeMembers(uint32_t seq);
    // Detaches the next group from the queue's head: up to the bounds, and
    // never an exclusive waiter. Called with mMutex held; null when empty.
    Waiter *takeGroup();
    // Writes groups as the holder, starting with `group` (whose first waiter
    // is the caller's own when `ledByCaller`), until the queue is empty or
    // the role is handed on.
    void runHolder(Waiter *group, bool ledByCaller);
    // Writes one group and tells its waiters.
    void writeGroup(Waiter *first, bool ledByCaller);
    // After a group, with mMutex held: the next group to write, or null when
    // the role was left (nothing queued) or handed to the queue's head.
    Waiter *nextGroup(int groupsWritten);
    // Leaves the role or hands it to the queue's head; with mMutex held.
    void leaveRole();
    // Takes the role once every record handed in before is written.
    void enterExclusive();

    // Fork support: every live writer is listed, so the child can be reset.
    void resetInChild();

    Sink &mSink;
    BinaryLock *mLock = nullptr;
    // Guards the role and the queue; held only for a few instructions.
    std::mutex mMutex;
    bool mHolder = false;
    Waiter *mHead = nullptr;
    Waiter *mTail = nullptr;
    // The last group number given out, and whether that group (at the
    // queue's tail) still takes records, with its records and bytes so far.
    uint32_t mLastSeq = 0;
    bool mOpenAccepting = false;
    size_t mOpenRecords = 0;
    size_t mOpenBytes = 0;
    // The last group written, the group whose first waiter holds the role
    // since it was handed over, and the futex word the waiters sleep on,
    // changed after each of the other two; with the count of sleepers.
    std::atomic<uint32_t> mDoneSeq{0};
    std::atomic<uint32_t> mHandoffSeq{0};
    std::atomic<uint32_t> mSignal{0};
    std::atomic<int> mSleepers{0};
    // The holder's only.
    Batch mBatch;
    std::atomic<uint64_t> mRecords{0};
    std::atomic<uint64_t> mWrites{0};
    GroupWriter *mNextLive = nullptr;
    GroupWriter *mPreviousLive = nullptr;
};

}  // namespace tamber
