// The queue of waiting records, the holder's role and the futex each waiter
// sleeps on.
//
// A waiter lives on the stack of the thread that handed its record in. Its
// state word goes from Waiting to Sleeping (set by the waiter before it
// sleeps) and then to Done or Holder (set by the holder, which wakes the
// futex only when the waiter sleeps). Once the state is Done the waiter may
// return and its storage is gone: the holder reads `next` before and touches
// nothing after, except the wake itself, which at worst wakes whatever waits
// on that word later, and every futex wait here checks its state again.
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

constexpr uint32_t kWaiting = 0;
constexpr uint32_t kSleeping = 1;
constexpr uint32_t kDone = 2;
constexpr uint32_t kHolder = 3;

// A batch keeps at most this much between groups.
constexpr size_t kKeptBatchCapacity = 2 * GroupWriter::kMaxGroupBytes;

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "futex word");

uint32_t *futexWord(std::atomic<uint32_t> &state) {
    return reinterpret_cast<uint32_t *>(&state);
}

void futexWait(std::atomic<uint32_t> &state, uint32_t expected) {
    ::syscall(SYS_futex, futexWord(state), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWake(std::atomic<uint32_t> &state) {
    ::syscall(SYS_futex, futexWord(state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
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
    bool exclusive = false;
    std::atomic<uint32_t> state{kWaiting};

    // Sleeps until the holder sets Done or Holder; returns which.
    uint32_t awaitSignal() {
        uint32_t seen = state.load(std::memory_order_acquire);
        for (;;) {
            if (seen == kDone || seen == kHolder) return seen;
            if (seen == kWaiting &&
                !state.compare_exchange_weak(seen, kSleeping, std::memory_order_acquire))
                continue;
            futexWait(state, kSleeping);
            seen = state.load(std::memory_order_acquire);
        }
    }
    // Sets Done or Holder. The waiter may be gone once this returns.
    void signal(uint32_t to) {
        if (state.exchange(to, std::memory_order_acq_rel) == kSleeping) futexWake(state);
    }
};

// Holds every live writer's mutex across fork(), so that the child starts
// from a queue no thread is changing, and then resets the child's.
struct ForkGuard {
    static void prepare() {
        gLiveMutex.lock();
        for (GroupWriter *writer = gLiveHead; writer != nullptr; writer = writer->mNextLive)
            writer->mMutex.lock();
    }
    static void parent() {
        for (GroupWriter *writer = gLiveHead; writer != nullptr; writer = writer->mNextLive)
            writer->mMutex.unlock();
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

GroupWriter::GroupWriter(Sink &sink) : mSink(sink) {
    static const int registered =
        ::pthread_atfork(ForkGuard::prepare, ForkGuard::parent, ForkGuard::child);
    (void)registered;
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
    mBatch.clear();
}

GroupWriter::Stats GroupWriter::stats() const {
    return {mRecords.load(std::memory_order_relaxed), mWrites.load(std::memory_order_relaxed)};
}

void GroupWriter::enqueue(Waiter &waiter) {
    if (mTail != nullptr)
        mTail->next = &waiter;
    else
        mHead = &waiter;
    mTail = &waiter;
}

GroupWriter::Waiter *GroupWriter::takeGroup() {
    Waiter *const first = mHead;
    if (first == nullptr || first->exclusive) return nullptr;
    Waiter *last = first;
    size_t records = 1;
    size_t bytes = first->record->length;
    while (last->next != nullptr && !last->next->exclusive && records < kMaxGroupRecords &&
           bytes + last->next->record->length <= kMaxGroupBytes) {
        last = last->next;
        ++records;
        bytes += last->record->length;
    }
    mHead = last->next;
    if (mHead == nullptr) mTail = nullptr;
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
            runHolder(&self);
            return;
        }
        enqueue(self);
    }
    if (self.awaitSignal() == kDone) return;
    // Handed the role: this waiter heads the queue.
    Waiter *group;
    {
        std::lock_guard<std::mutex> queue(mMutex);
        group = takeGroup();
    }
    runHolder(group);
}

void GroupWriter::runHolder(Waiter *group) {
    for (int written = 1;; ++written) {
        writeGroup(group);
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
    // The role passes to the head; an exclusive waiter leaves the queue with
    // it, a record's waiter takes its group from the queue itself.
    Waiter *const head = mHead;
    if (head->exclusive) {
        mHead = head->next;
        if (mHead == nullptr) mTail = nullptr;
    }
    head->signal(kHolder);
}

void GroupWriter::writeGroup(Waiter *first) {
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
    // The lock is free again before the callers go on.
    for (Waiter *waiter = first; waiter != nullptr;) {
        Waiter *const next = waiter->next;
        waiter->signal(kDone);
        waiter = next;
    }
}

GroupWriter::Exclusive::Exclusive(GroupWriter &writer) : mWriter(writer) {
    Waiter self;
    self.exclusive = true;
    {
        std::lock_guard<std::mutex> queue(mWriter.mMutex);
        if (!mWriter.mHolder && mWriter.mHead == nullptr) {
            mWriter.mHolder = true;
            return;
        }
        mWriter.enqueue(self);
    }
    // Only the role comes to an exclusive waiter.
    self.awaitSignal();
}

GroupWriter::Exclusive::~Exclusive() {
    std::lock_guard<std::mutex> queue(mWriter.mMutex);
    mWriter.leaveRole();
}

}  // namespace tamber
