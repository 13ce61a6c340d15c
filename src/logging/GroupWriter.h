// Writes the finished lines of any number of threads to one log file, in
// groups, under the file's cross-process lock.
//
// A thread hands in its record with write() and gets it back written. A
// thread that finds nothing pending and nobody writing takes the holder's
// role at once and writes its record without queueing it. Any other record
// is pushed on a lock-free stack of pending records; the thread that then
// finds nobody writing becomes the holder: it takes the lock, and only then
// takes what is pending, so the records handed in while it waited for the
// lock go out with its own. The holder owns the records it took, in the
// order they were handed in, and writes them in groups (within the bounds
// of records and bytes), each in one write. Holding the lock it takes and
// writes group after group while records wait, within a turn's bounds
// (kMaxGroupsPerHold groups, kMaxHoldTime): past them it gives the lock back,
// so that other processes get their turn, and hands the role, with the
// records it holds, to the oldest of them. A waiter spins (with a pause) on
// a word of its own for up to its Options' spin bound, the order of a few
// group writes, then sleeps on that word; past Options::maxSpinners spinning
// waiters, a waiter sleeps at once. The holder wakes the first sleeper of a
// written group, which wakes the next, and so on: a wake costs the holder
// one thread's, however large the group.
//
// What a group's lines become is the Sink's: the holder calls it for every
// record of the group in order, and the Sink appends bytes to the group's
// Batch (and may write out what it holds so far, between two records, for
// example to segment the file). The writer then hands the Batch to the Sink's
// output in one call. Taking the lock (acquireLock) and writing a group
// (writeRecords) are separate steps of a turn.
//
// The lock is waited for with its bound (BinaryLock::waitBounded). A group
// whose wait timed out, or whose lock is unusable, is written all the same, as
// one O_APPEND write, and the Sink is told so; a lock that was never attached
// (Failed) drops the group. Either way every caller returns. A turn keeps the
// lock across groups only when it holds it: without it, each group asks again.
//
// Threads: write() from any number of threads. Exclusive holds the holder's
// role for set-up work (replacing the lock or the Sink's file), once every
// record handed in before it is written. fork() waits until no turn is in
// progress (at most the lock's wait bound and one turn's writes), so it must
// not be called from the Sink or while holding an Exclusive; in the child
// nothing is pending (its threads do not exist there) and the role is free,
// so the child writes normally.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>

#include "logging/BinaryLock.h"
#include "utils/LiveList.h"

namespace tamber {

// The padding is deliberate: what waiters spin on and what the holder writes
// with every group sit on cache lines of their own.
class GroupWriter {  // NOLINT(clang-analyzer-optin.performance.Padding)
public:
    // Bounds of one group: records, and bytes of the lines handed in.
    static constexpr size_t kMaxGroupRecords = 256;
    static constexpr size_t kMaxGroupBytes = 128 * 1024;
    // Bounds of one turn: groups written under one hold of the lock, and the
    // time from the start of its second group to the start of its last. Past either
    // the holder gives the lock back and hands the role on.
    static constexpr int kMaxGroupsPerHold = 64;
    static constexpr std::chrono::microseconds kMaxHoldTime{1000};

    // How a writer waits and how long a turn lasts.
    struct Options {
        // How long a waiter spins before it sleeps; 0 sleeps at once.
        std::chrono::nanoseconds spinBound{std::chrono::microseconds(20)};
        // Waiters that may spin at once; the others sleep at once, so that
        // spinners do not take the processors the holder needs. 0: no limit,
        // and no count, which would cost every waiter two atomic operations
        // on one line that all of them share.
        int maxSpinners = 0;
        // Groups per turn, at most kMaxGroupsPerHold; less hands the role on
        // sooner.
        int groupsPerHold = kMaxGroupsPerHold;
        // The holder wakes every waiter of a written group itself, instead of
        // its first waiter only (which then wakes the others).
        bool holderWakesWholeGroup = false;
    };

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
        // Turns: holds of the lock (or attempts at one), each of one or more
        // groups.
        uint64_t turns;
        // Records and exclusive holders queued and not yet taken, now.
        uint32_t queued;
    };

    // The default Options.
    explicit GroupWriter(Sink &sink);
    GroupWriter(Sink &sink, Options options);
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
    friend class TamberUtils::LiveList<GroupWriter>;

    // Records the holder took, in the order they were handed in.
    struct Taken {
        Waiter *head = nullptr;
        Waiter *tail = nullptr;
    };

    // Pushes `waiter` on the pending stack.
    void push(Waiter &waiter);
    // Takes the role when nobody holds it.
    bool tryTakeRole();
    // Moves what is pending to the end of mTaken; the role's only.
    void takePending();
    // Waits until the record of `waiter` is written (true) or the role is
    // handed to it (false): spins up to the spin bound, then sleeps.
    bool awaitSettled(Waiter &waiter);
    // Detaches the next group from mTaken: up to the bounds, never an
    // exclusive waiter; null when none is left.
    Waiter *takeGroup();
    // Writes turns as the holder until the caller's record (`own`) is
    // written, or the role went to an exclusive waiter before it (false: the
    // caller waits again), or, for an exclusive `own`, until every record
    // handed in before it is written and the role stays with it.
    bool runHolder(Waiter &own);
    // One turn: the lock, then groups while they wait, within the turn's
    // bounds. `alone`, when given, is a record of the holder's own that was
    // never pushed: it leads the first group.
    void runTurn(Waiter *alone = nullptr);
    // Takes the lock for a turn, waiting at most its bound.
    LockWait acquireLock();
    // Writes one group (or drops it when `lock` is Failed).
    void writeRecords(Waiter *first, LockWait lock);
    // Tells the waiters of a written group.
    void tellWritten(Waiter *first);
    // Gives the role to `waiter`, the head of mTaken, which takes mTaken.
    void handRoleTo(Waiter &waiter);
    // Gives the role to a waiter of mTaken that still spins, else to its
    // head.
    void handRoleOn();
    // Leaves the role: to a waiter of the records held or pending, else free.
    void leaveRole();
    // Takes the role once every record handed in before is written.
    void enterExclusive();

    // Fork support: every live writer is listed, so the child can be reset.
    void resetInChild();

    Sink &mSink;
    const Options mOptions;
    BinaryLock *mLock = nullptr;
    // What every thread that hands in a record touches: the pending stack
    // (the last pushed first) and whether a holder has the role. A line of
    // their own.
    alignas(64) std::atomic<Waiter *> mPending{nullptr};
    std::atomic<bool> mHolder{false};
    // Counted by the pushing threads, on the line they push on: a line of
    // its own would be one more line moved between processors per record.
    std::atomic<uint64_t> mPushed{0};
    // Counted by spinning waiters when their number is limited.
    alignas(64) std::atomic<int> mSpinners{0};
    // The role's: what it took and has not written yet, and the group
    // buffer; the records taken so far are also read by stats().
    alignas(64) Taken mTaken;
    std::atomic<uint64_t> mTakenCount{0};
    Batch mBatch;
    std::atomic<uint64_t> mRecords{0};
    std::atomic<uint64_t> mWrites{0};
    std::atomic<uint64_t> mTurns{0};
    // The live writers, for the fork handlers.
    TamberUtils::LiveList<GroupWriter>::Link mLive;
};

}  // namespace tamber
