// The queue of waiting records, the holder's role and the futex word the
// waiters sleep on.
//
// A waiter lives on the stack of the thread that handed its record in, and
// carries the number of its group. The holder reads the waiters of a group
// while it writes it, then publishes the group's number in mDoneSeq, bumps
// mSignal and wakes the group's sleepers with its bits; from then on it no
// longer touches them. A waiter first spins on mDoneSeq and mHandoffSeq for
// its bound; then it reads mSignal before it looks at them again and sleeps
// only while mSignal still has that value, and the holder wakes only when
// someone sleeps: both sides use sequentially consistent operations, so
// either the waiter sees the change or the holder sees the sleeper.
#include "logging/GroupWriter.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

namespace tamber {

namespace {

// A batch keeps at most this much between groups.
constexpr size_t kKeptBatchCapacity = 2 * GroupWriter::kMaxGroupBytes;

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "futex word");

uint32_t *futexWord(std::atomic<uint32_t> &state) {
    return reinterpret_cast<uint32_t *>(&state);
}

// The futex bits of a group: one for its first waiter, one for the others.
// Groups 16 apart share them, and their waiters are only woken once more
// than needed.
uint32_t leaderBit(uint32_t seq) {
    return 1u << (2 * (seq % 16));
}

uint32_t memberBit(uint32_t seq) {
    return 2u << (2 * (seq % 16));
}

void futexWait(std::atomic<uint32_t> &word, uint32_t expected, uint32_t bits) {
    ::syscall(SYS_futex, futexWord(word), FUTEX_WAIT_BITSET_PRIVATE, expected, nullptr, nullptr,
              bits);
}

void futexWake(std::atomic<uint32_t> &word, uint32_t bits) {
    ::syscall(SYS_futex, futexWord(word), FUTEX_WAKE_BITSET_PRIVATE, INT_MAX, nullptr, nullptr,
              bits);
}

// Tells the processor that this is a spin-wait loop.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// True when group `seq` is at or before `done` (numbers wrap around).
bool reached(uint32_t done, uint32_t seq) {
    return static_cast<int32_t>(done - seq) >= 0;
}

// The writers alive in this process, for the fork handlers.
std::mutex gLiveMutex;
GroupWriter *gLiveHead = nullptr;

}  // namespace

struct GroupWriter::Waiter {
    const Record *record = nullptr;
    Waiter *next = nullptr;
    uint32_t seq = 0;
    // The first waiter of its group, to which the role may be handed.
    bool leader = false;
    bool exclusive = false;
};

// Around fork(): takes the holder's role of every live writer, so that no
// group is half written (a segmentation half done, say) in the memory the
// child copies, and holds each queue's mutex across the fork. The child then
// starts with empty queues and free roles (the threads that waited are not
// in it); the parent gives the roles back.
struct ForkGuard {
    static void prepare() {
        gLiveMutex.lock();
        for (GroupWriter *writer = gLiveHead; writer != nullptr; writer = writer->mNextLive) {
            writer->enterExclusive();
            writer->mMutex.lock();
        }
    }
    static void parent() {
        for (GroupWriter *writer = gLiveHead; writer != nullptr; writer = writer->mNextLive) {
            writer->leaveRole();
            writer->mMutex.unlock();
        }
        gLiveMutex.unlock();
    }
    static void child() {
        for (GroupWriter *writer = gLiveHead; writer != nullptr; writer = writer->mNextLive) {
            writer->resetInChild();
            writer->mMutex.unlock();
        }
        gLiveMutex.unlock();
    }
};

void GroupWriter::Batch::append(const char *text, size_t length) {
    const size_t needed = mSize + length + 1;
    if (needed > mCapacity) {
        const size_t capacity = std::max(needed, std::max<size_t>(2 * mCapacity, 4096));
        std::unique_ptr<char[]> grown = std::make_unique<char[]>(capacity);
        if (mSize != 0) std::memcpy(grown.get(), mData.get(), mSize);
        mData = std::move(grown);
        mCapacity = capacity;
    }
    std::memcpy(mData.get() + mSize, text, length);
    mData[mSize + length] = '\n';
    mSize = needed;
}

void GroupWriter::Batch::clear() {
    mSize = 0;
    // One huge verbatim record must not keep its buffer for the process's life.
    if (mCapacity > kKeptBatchCapacity) {
        mData.reset();
        mCapacity = 0;
    }
}

// Registered when the library is loaded: a registration on first use racing
// with fork() would leave the child waiting for an initialisation that only
// the parent finishes.
const int kForkHandlers = ::pthread_atfork(ForkGuard::prepare, ForkGuard::parent, ForkGuard::child);

GroupWriter::GroupWriter(Sink &sink) : GroupWriter(sink, Options()) {}

GroupWriter::GroupWriter(Sink &sink, Options options)
    : mSink(sink), mOptions([&options] {
          options.groupsPerHold = std::min(std::max(options.groupsPerHold, 1), kMaxGroupsPerHold);
          return options;
      }()) {
    std::lock_guard<std::mutex> live(gLiveMutex);
    mNextLive = gLiveHead;
    if (gLiveHead != nullptr) gLiveHead->mPreviousLive = this;
    gLiveHead = this;
}

GroupWriter::~GroupWriter() {
    std::lock_guard<std::mutex> live(gLiveMutex);
    if (mPreviousLive != nullptr)
        mPreviousLive->mNextLive = mNextLive;
    else
        gLiveHead = mNextLive;
    if (mNextLive != nullptr) mNextLive->mPreviousLive = mPreviousLive;
}

void GroupWriter::resetInChild() {
    // The threads that waited or held the role are not in the child.
    mHolder = false;
    mHead = mTail = nullptr;
    mQueued.store(0, std::memory_order_relaxed);
    mOpenAccepting = false;
    mBatch.clear();
}

GroupWriter::Stats GroupWriter::stats() const {
    return {mRecords.load(std::memory_order_relaxed), mWrites.load(std::memory_order_relaxed),
            mTurns.load(std::memory_order_relaxed), mQueued.load(std::memory_order_relaxed)};
}

void GroupWriter::enqueue(Waiter &waiter) {
    const size_t length = waiter.exclusive ? 0 : waiter.record->length;
    if (waiter.exclusive || !mOpenAccepting || mOpenRecords >= kMaxGroupRecords ||
        mOpenBytes + length > kMaxGroupBytes) {
        waiter.seq = ++mLastSeq;
        waiter.leader = true;
        mOpenRecords = 0;
        mOpenBytes = 0;
    } else {
        waiter.seq = mLastSeq;
    }
    // An exclusive waiter is a group of its own.
    mOpenAccepting = !waiter.exclusive;
    ++mOpenRecords;
    mOpenBytes += length;
    if (mTail != nullptr)
        mTail->next = &waiter;
    else
        mHead = &waiter;
    mTail = &waiter;
    mQueued.fetch_add(1, std::memory_order_release);
}

bool GroupWriter::settled(const Waiter &waiter, bool &written) {
    if (reached(mDoneSeq.load(std::memory_order_acquire), waiter.seq)) {
        // The holder wakes a group's first waiter only; it wakes the others,
        // off the holder's path.
        if (waiter.leader && mSleepers.load(std::memory_order_seq_cst) != 0)
            futexWake(mSignal, memberBit(waiter.seq));
        written = true;
        return true;
    }
    if (waiter.leader && mHandoffSeq.load(std::memory_order_acquire) == waiter.seq) {
        written = false;
        return true;
    }
    return false;
}

bool GroupWriter::awaitGroup(const Waiter &waiter) {
    bool written = false;
    // Spinners beyond the limit would take processors from the holder.
    if (mOptions.spinBound.count() > 0 &&
        mSpinners.fetch_add(1, std::memory_order_relaxed) < mOptions.maxSpinners) {
        struct Leave {
            std::atomic<int> &spinners;
            ~Leave() { spinners.fetch_sub(1, std::memory_order_relaxed); }
        } leave{mSpinners};
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline = Clock::now() + mOptions.spinBound;
        // The clock is read once every so many pauses (a pause takes tens of
        // cycles).
        for (int spins = 1;; ++spins) {
            if (settled(waiter, written)) return written;
            cpuRelax();
            if (spins % 32 == 0 && Clock::now() >= deadline) break;
        }
    } else if (mOptions.spinBound.count() > 0) {
        mSpinners.fetch_sub(1, std::memory_order_relaxed);
    }
    const uint32_t bits = waiter.leader ? leaderBit(waiter.seq) : memberBit(waiter.seq);
    for (;;) {
        const uint32_t signal = mSignal.load(std::memory_order_seq_cst);
        if (settled(waiter, written)) return written;
        mSleepers.fetch_add(1, std::memory_order_seq_cst);
        futexWait(mSignal, signal, bits);
        mSleepers.fetch_sub(1, std::memory_order_relaxed);
    }
}

void GroupWriter::wakeLeader(uint32_t seq) {
    mSignal.fetch_add(1, std::memory_order_seq_cst);
    if (mSleepers.load(std::memory_order_seq_cst) != 0) futexWake(mSignal, leaderBit(seq));
}

void GroupWriter::wakeGroup(uint32_t seq, bool all) {
    mSignal.fetch_add(1, std::memory_order_seq_cst);
    if (mSleepers.load(std::memory_order_seq_cst) != 0)
        futexWake(mSignal, all || mOptions.holderWakesWholeGroup ? leaderBit(seq) | memberBit(seq)
                                                                 : leaderBit(seq));
}

GroupWriter::Waiter *GroupWriter::takeGroup() {
    Waiter *const first = mHead;
    if (first == nullptr || first->exclusive) return nullptr;
    Waiter *last = first;
    uint32_t taken = 1;
    for (; last->next != nullptr && last->next->seq == first->seq; ++taken)
        last = last->next;
    mQueued.fetch_sub(taken, std::memory_order_relaxed);
    mHead = last->next;
    if (mHead == nullptr) mTail = nullptr;
    // Records queued from now on start a new group.
    if (first->seq == mLastSeq) mOpenAccepting = false;
    last->next = nullptr;
    return first;
}

void GroupWriter::write(const Record &record) {
    Waiter self;
    self.record = &record;
    {
        std::unique_lock<std::mutex> queue(mMutex);
        const bool idle = !mHolder && mHead == nullptr;
        // The caller's record heads a fresh group when it takes the role;
        // what others hand in until the lock is taken joins it.
        enqueue(self);
        if (idle) {
            mHolder = true;
            queue.unlock();
            runHolder(&self);
            return;
        }
    }
    // Handed the role: this waiter heads the queue.
    if (!awaitGroup(self)) runHolder(&self);
}

void GroupWriter::runHolder(const Waiter *own) {
    for (;;) {
        const bool queueEmptied = runTurn(own);
        // The lock is given back before the role: the next holder (an
        // exclusive one may detach the lock) never meets a hold of this turn.
        std::lock_guard<std::mutex> queue(mMutex);
        // Records that queued after the last group, while the lock was given
        // back, start another turn; a bound or an exclusive waiter hands on.
        if (!queueEmptied || mHead == nullptr || mHead->exclusive) {
            leaveRole();
            return;
        }
    }
}

LockWait GroupWriter::acquireLock() {
    return mLock != nullptr ? mLock->waitBounded() : LockWait::Failed;
}

bool GroupWriter::runTurn(const Waiter *own) {
    using Clock = std::chrono::steady_clock;
    const LockWait lock = acquireLock();
    mTurns.fetch_add(1, std::memory_order_relaxed);
    // The turn's time counts from the start of its second group: a turn of
    // one group reads no clock.
    Clock::time_point start;
    for (int groups = 0;; ++groups) {
        // Nothing queued, as far as this thread can tell without the mutex: a
        // record queued just now is found by runHolder, under the mutex.
        if (groups != 0 && mQueued.load(std::memory_order_acquire) == 0) break;
        Waiter *group;
        {
            std::lock_guard<std::mutex> queue(mMutex);
            group = takeGroup();
        }
        if (group == nullptr) break;
        bool last = lock != LockWait::Acquired || groups + 1 >= mOptions.groupsPerHold;
        if (groups == 1)
            start = Clock::now();
        else if (groups > 1 && Clock::now() - start >= kMaxHoldTime)
            last = true;
        writeGroup(group, lock, group == own);
        // Without the lock nothing is kept: the next group asks for it again.
        if (last) {
            if (lock == LockWait::Acquired) mLock->release();
            return false;
        }
    }
    if (lock == LockWait::Acquired) mLock->release();
    return true;
}

void GroupWriter::leaveRole() {
    if (mHead == nullptr) {
        mHolder = false;
        return;
    }
    // The role passes to the head's group; an exclusive waiter leaves the
    // queue with it, a group's first waiter takes its group itself.
    Waiter *const head = mHead;
    if (head->exclusive) {
        mQueued.fetch_sub(1, std::memory_order_relaxed);
        mHead = head->next;
        if (mHead == nullptr) mTail = nullptr;
        if (head->seq == mLastSeq) mOpenAccepting = false;
    }
    // An exclusive waiter may be gone once the number is published.
    const uint32_t seq = head->seq;
    mHandoffSeq.store(seq, std::memory_order_release);
    wakeLeader(seq);
}

void GroupWriter::writeGroup(Waiter *first, LockWait lock, bool ledByHolder) {
    size_t records = 0;
    for (Waiter *waiter = first; waiter != nullptr; waiter = waiter->next)
        ++records;
    if (lock != LockWait::Failed) {
        // Logging never fails visibly: a group that cannot be built is lost.
        try {
            mBatch.clear();
            mSink.groupStarted(lock, mBatch);
            for (Waiter *waiter = first; waiter != nullptr; waiter = waiter->next)
                mSink.writeRecord(*waiter->record, mBatch);
            if (mBatch.size() != 0) {
                mSink.output(mBatch.data(), mBatch.size());
                mWrites.fetch_add(1, std::memory_order_relaxed);
            }
        } catch (...) {
        }
        mBatch.clear();
        mRecords.fetch_add(records, std::memory_order_relaxed);
    }
    // A group of the holder's record alone has nobody to tell: later groups
    // publish later numbers.
    if (ledByHolder && first->next == nullptr) return;
    // The waiters may be gone once the number is published.
    const uint32_t seq = first->seq;
    mDoneSeq.store(seq, std::memory_order_release);
    wakeGroup(seq, ledByHolder);
}

void GroupWriter::enterExclusive() {
    Waiter self;
    self.exclusive = true;
    {
        std::lock_guard<std::mutex> queue(mMutex);
        if (!mHolder && mHead == nullptr) {
            mHolder = true;
            return;
        }
        enqueue(self);
    }
    // Only the role comes to an exclusive waiter.
    (void)awaitGroup(self);
}

GroupWriter::Exclusive::Exclusive(GroupWriter &writer) : mWriter(writer) {
    mWriter.enterExclusive();
}

GroupWriter::Exclusive::~Exclusive() {
    std::lock_guard<std::mutex> queue(mWriter.mMutex);
    mWriter.leaveRole();
}

}  // namespace tamber
