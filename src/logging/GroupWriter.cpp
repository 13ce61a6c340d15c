// The queue of waiting records, the holder's role and the futex word the
// waiters sleep on.
//
// A waiter lives on the stack of the thread that handed its record in, and
// carries the number of its group. The holder reads the waiters of a group
// while it writes it, then publishes the group's number in mDoneSeq, bumps
// mSignal and wakes the sleepers with the group's bit; from then on it no
// longer touches them. A waiter reads mSignal before it looks at mDoneSeq
// and mHandoffSeq and sleeps only while mSignal still has that value, and
// the holder wakes only when someone sleeps: both sides use sequentially
// consistent operations, so either the waiter sees the change or the holder
// sees the sleeper. The holder wakes only a group's first waiter (its leader
// bit); that one wakes the others (their member bit) before it returns, so
// the wakes of a large group cost the holder one.
#include "logging/GroupWriter.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

// True when group `seq` is at or before `done` (numbers wrap around).
bool reached(uint32_t done, uint32_t seq) {
    return static_cast<int32_t>(done - seq) >= 0;
}

// One hold of a group's lock, waited for with its bound; released also when
// the Sink throws.
class LockHold {
public:
    explicit LockHold(BinaryLock *lock)
        : mLock(lock), mHow(lock != nullptr ? lock->waitBounded() : LockWait::Failed) {}
    ~LockHold() {
        if (mHow == LockWait::Acquired) mLock->release();
    }
    LockHold(const LockHold &) = delete;
    LockHold &operator=(const LockHold &) = delete;
    LockWait how() const { return mHow; }

private:
    BinaryLock *mLock;
    LockWait mHow;
};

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

GroupWriter::GroupWriter(Sink &sink) : mSink(sink) {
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
    mOpenAccepting = false;
    mBatch.clear();
}

GroupWriter::Stats GroupWriter::stats() const {
    return {mRecords.load(std::memory_order_relaxed), mWrites.load(std::memory_order_relaxed)};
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
}

bool GroupWriter::awaitGroup(const Waiter &waiter) {
    const uint32_t bits = waiter.leader ? leaderBit(waiter.seq) : memberBit(waiter.seq);
    for (;;) {
        const uint32_t signal = mSignal.load(std::memory_order_seq_cst);
        if (reached(mDoneSeq.load(std::memory_order_acquire), waiter.seq)) {
            // The holder wakes a group's first waiter only; it wakes the
            // others, off the holder's path.
            if (waiter.leader && mSleepers.load(std::memory_order_seq_cst) != 0)
                futexWake(mSignal, memberBit(waiter.seq));
            return true;
        }
        if (waiter.leader && mHandoffSeq.load(std::memory_order_acquire) == waiter.seq)
            return false;
        mSleepers.fetch_add(1, std::memory_order_seq_cst);
        futexWait(mSignal, signal, bits);
        mSleepers.fetch_sub(1, std::memory_order_relaxed);
    }
}

void GroupWriter::wakeLeader(uint32_t seq) {
    mSignal.fetch_add(1, std::memory_order_seq_cst);
    if (mSleepers.load(std::memory_order_seq_cst) != 0) futexWake(mSignal, leaderBit(seq));
}

void GroupWriter::wakeMembers(uint32_t seq) {
    mSignal.fetch_add(1, std::memory_order_seq_cst);
    if (mSleepers.load(std::memory_order_seq_cst) != 0) futexWake(mSignal, memberBit(seq));
}

GroupWriter::Waiter *GroupWriter::takeGroup() {
    Waiter *const first = mHead;
    if (first == nullptr || first->exclusive) return nullptr;
    Waiter *last = first;
    while (last->next != nullptr && last->next->seq == first->seq)
        last = last->next;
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
        if (!mHolder && mHead == nullptr) {
            mHolder = true;
            queue.unlock();
            runHolder(&self, false);
            return;
        }
        enqueue(self);
    }
    if (awaitGroup(self)) return;
    // Handed the role: this waiter heads the queue.
    Waiter *group;
    {
        std::lock_guard<std::mutex> queue(mMutex);
        group = takeGroup();
    }
    runHolder(group, true);
}

void GroupWriter::runHolder(Waiter *group, bool ledByCaller) {
    for (int written = 1;; ++written) {
        writeGroup(group, ledByCaller);
        ledByCaller = false;
        std::lock_guard<std::mutex> queue(mMutex);
        group = nextGroup(written);
        if (group == nullptr) return;
    }
}

GroupWriter::Waiter *GroupWriter::nextGroup(int groupsWritten) {
    if (mHead != nullptr && !mHead->exclusive && groupsWritten < kMaxGroupsPerTurn)
        return takeGroup();
    leaveRole();
    return nullptr;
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
        mHead = head->next;
        if (mHead == nullptr) mTail = nullptr;
        if (head->seq == mLastSeq) mOpenAccepting = false;
    }
    // An exclusive waiter may be gone once the number is published.
    const uint32_t seq = head->seq;
    mHandoffSeq.store(seq, std::memory_order_release);
    wakeLeader(seq);
}

void GroupWriter::writeGroup(Waiter *first, bool ledByCaller) {
    size_t records = 0;
    for (Waiter *waiter = first; waiter != nullptr; waiter = waiter->next)
        ++records;
    {
        LockHold hold(mLock);
        if (hold.how() != LockWait::Failed) {
            // Logging never fails visibly: a group that cannot be built is lost.
            try {
                mBatch.clear();
                mSink.groupStarted(hold.how(), mBatch);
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
    }
    // The lock is free again before the callers go on. A record written
    // alone by the thread that found nobody writing has no group to tell.
    if (first->leader) {
        // The waiters may be gone once the number is published.
        const uint32_t seq = first->seq;
        mDoneSeq.store(seq, std::memory_order_release);
        if (ledByCaller)
            wakeMembers(seq);
        else
            wakeLeader(seq);
    }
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
