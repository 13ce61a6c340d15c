// The pending stack, the role and the words the waiters wait on.
//
// A waiter lives on the stack of the thread that handed its record in. It is
// pushed on mPending with a compare-and-swap; the holder takes the whole
// stack with one exchange and appends it, reversed, to the records it holds
// (mTaken), so they keep the order they were handed in. A thread has one
// record in the writer at a time, so its records stay in its order.
//
// Each waiter has a state word of its own: Waiting, Sleeping (it waits on
// the word with a futex), Written or Role. Only the holder changes a Waiting
// or Sleeping word to Written or Role, and once it has, it no longer touches
// the waiter, which may return at once. So a waiter that sleeps stays where it
// is until the holder (or the sleeper before it in a written group) tells it:
// the holder links the sleepers of a group first, then wakes the first one,
// which wakes the next.
//
// The role is mHolder. A thread that pushed its record and finds mHolder
// false takes it with an exchange; a holder that leaves stores false and then
// looks at mPending. Both sides use sequentially consistent operations, so
// either the pushing thread sees the role free, or the leaving holder sees
// its record and hands the role on: no record is left pending with nobody to
// write it.
#include "logging/GroupWriter.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>

namespace tamber {

namespace {

// A batch keeps at most this much between groups.
constexpr size_t kKeptBatchCapacity = 2 * GroupWriter::kMaxGroupBytes;

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "futex word");

// A waiter's state word.
enum : uint32_t { kWaiting = 0, kSleeping = 1, kWritten = 2, kRole = 3 };

uint32_t *futexWord(std::atomic<uint32_t> &state) {
    return reinterpret_cast<uint32_t *>(&state);
}

void futexWait(std::atomic<uint32_t> &word, uint32_t expected) {
    ::syscall(SYS_futex, futexWord(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// The word may belong to a waiter that has just returned: a wake of a word
// nobody waits on is harmless, and a waiter woken early looks again.
void futexWake(std::atomic<uint32_t> &word) {
    ::syscall(SYS_futex, futexWord(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Adds to a counter that only the role's holder writes (the role passes
// with release and acquire), which other threads only read: no locked
// instruction needed.
void addHeld(std::atomic<uint64_t> &counter, uint64_t amount) {
    counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

// Tells the processor that this is a spin-wait loop.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// The writers alive in this process, for the fork handlers.
TamberUtils::LiveList<GroupWriter> gLive;

}  // namespace

struct GroupWriter::Waiter {
    const Record *record = nullptr;
    // Pending: the one pushed before. Taken: the next in order.
    Waiter *next = nullptr;
    // The next sleeper of a written group, which this one wakes.
    Waiter *wakeNext = nullptr;
    std::atomic<uint32_t> state{kWaiting};
    bool exclusive = false;
};

// Around fork(): takes the holder's role of every live writer, so that no
// group is half written (a segmentation half done, say) in the memory the
// child copies. The child then starts with nothing pending and the roles
// free (the threads that waited are not in it); the parent gives the roles
// back.
struct ForkGuard {
    static void prepare() {
        gLive.lock();
        gLive.each([](GroupWriter &writer) { writer.enterExclusive(); });
    }
    static void parent() {
        gLive.each([](GroupWriter &writer) { writer.leaveRole(); });
        gLive.unlock();
    }
    static void child() {
        gLive.each([](GroupWriter &writer) { writer.resetInChild(); });
        gLive.unlock();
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
          options.maxSpinners = std::max(options.maxSpinners, 0);
          return options;
      }()) {
    gLive.add(*this);
}

GroupWriter::~GroupWriter() {
    gLive.remove(*this);
}

void GroupWriter::resetInChild() {
    // The threads that waited or held the role are not in the child.
    mPending.store(nullptr, std::memory_order_relaxed);
    mPushed.store(0, std::memory_order_relaxed);
    mTakenCount.store(0, std::memory_order_relaxed);
    mTaken = Taken{};
    mSpinners.store(0, std::memory_order_relaxed);
    mHolder.store(false, std::memory_order_relaxed);
    mBatch.clear();
}

GroupWriter::Stats GroupWriter::stats() const {
    const uint64_t taken = mTakenCount.load(std::memory_order_relaxed);
    const uint64_t pushed = mPushed.load(std::memory_order_relaxed);
    return {mRecords.load(std::memory_order_relaxed), mWrites.load(std::memory_order_relaxed),
            mTurns.load(std::memory_order_relaxed),
            static_cast<uint32_t>(pushed > taken ? pushed - taken : 0)};
}

void GroupWriter::push(Waiter &waiter) {
    mPushed.fetch_add(1, std::memory_order_relaxed);
    Waiter *top = mPending.load(std::memory_order_relaxed);
    do {
        waiter.next = top;
    } while (!mPending.compare_exchange_weak(top, &waiter, std::memory_order_seq_cst,
                                             std::memory_order_relaxed));
}

bool GroupWriter::tryTakeRole() {
    // A read first: while a holder writes, the line stays shared.
    return !mHolder.load(std::memory_order_seq_cst) &&
           !mHolder.exchange(true, std::memory_order_seq_cst);
}

void GroupWriter::takePending() {
    // A read first: the exchange would take the line from the pushing
    // threads for nothing.
    if (mPending.load(std::memory_order_relaxed) == nullptr) return;
    Waiter *top = mPending.exchange(nullptr, std::memory_order_acquire);
    if (top == nullptr) return;
    // Reversed: the first handed in first.
    Waiter *const last = top;
    Waiter *first = nullptr;
    uint64_t count = 0;
    while (top != nullptr) {
        Waiter *const below = top->next;
        top->next = first;
        first = top;
        top = below;
        ++count;
    }
    if (mTaken.tail != nullptr)
        mTaken.tail->next = first;
    else
        mTaken.head = first;
    mTaken.tail = last;
    addHeld(mTakenCount, count);
}

bool GroupWriter::awaitSettled(Waiter &waiter) {
    uint32_t state = waiter.state.load(std::memory_order_acquire);
    if (state == kWaiting && mOptions.spinBound.count() > 0) {
        // Spinners beyond a limit would take processors from the holder; the
        // count costs every waiter two operations on one shared line.
        const bool counted = mOptions.maxSpinners > 0;
        if (!counted || mSpinners.fetch_add(1, std::memory_order_relaxed) < mOptions.maxSpinners) {
            using Clock = std::chrono::steady_clock;
            const Clock::time_point deadline = Clock::now() + mOptions.spinBound;
            // The clock is read once every so many pauses (a pause takes tens
            // of cycles).
            for (int spins = 1; (state = waiter.state.load(std::memory_order_acquire)) == kWaiting;
                 ++spins) {
                cpuRelax();
                if (spins % 32 == 0 && Clock::now() >= deadline) break;
            }
        }
        if (counted) mSpinners.fetch_sub(1, std::memory_order_relaxed);
    }
    if (state == kWaiting) {
        uint32_t expected = kWaiting;
        if (waiter.state.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel,
                                                 std::memory_order_acquire)) {
            while ((state = waiter.state.load(std::memory_order_acquire)) == kSleeping)
                futexWait(waiter.state, kSleeping);
        } else {
            state = expected;
        }
    }
    if (state == kRole) return false;
    // A sleeper of a written group wakes the one after it, off the
    // holder's path; that one sleeps until told, so it is still there.
    if (Waiter *const next = waiter.wakeNext) {
        next->state.store(kWritten, std::memory_order_release);
        futexWake(next->state);
    }
    return true;
}

GroupWriter::Waiter *GroupWriter::takeGroup() {
    Waiter *const first = mTaken.head;
    if (first == nullptr || first->exclusive) return nullptr;
    Waiter *last = first;
    size_t records = 1;
    size_t bytes = first->record->length;
    for (Waiter *next; (next = last->next) != nullptr && !next->exclusive; last = next) {
        if (records == kMaxGroupRecords || bytes + next->record->length > kMaxGroupBytes) break;
        ++records;
        bytes += next->record->length;
    }
    mTaken.head = last->next;
    if (mTaken.head == nullptr) mTaken.tail = nullptr;
    last->next = nullptr;
    return first;
}

void GroupWriter::write(const Record &record) {
    Waiter self;
    self.record = &record;
    // Alone: nothing pending and the role free. The record is handed in when
    // the role is taken, before anything pushed from then on, and is written
    // without passing through the stack.
    if (mPending.load(std::memory_order_relaxed) == nullptr && tryTakeRole()) {
        runTurn(&self);
        leaveRole();
        return;
    }
    push(self);
    // The caller's record is pending when it takes the role; what others
    // hand in until the lock is taken goes out with it.
    if (tryTakeRole() || !awaitSettled(self)) {
        while (!runHolder(self))
            if (awaitSettled(self)) return;
    }
}

bool GroupWriter::runHolder(Waiter &own) {
    // Handed the role: from here on its word is the holder's, as any other.
    if (own.state.load(std::memory_order_relaxed) == kRole)
        own.state.store(kWaiting, std::memory_order_relaxed);
    for (;;) {
        // Written by an earlier holder before this one took the role.
        if (!own.exclusive && own.state.load(std::memory_order_acquire) == kWritten) {
            leaveRole();
            return true;
        }
        // An exclusive caller needs no lock to find that nothing came
        // before it; a record's caller takes the lock first.
        if (own.exclusive) takePending();
        Waiter *const head = mTaken.head;
        if (head != nullptr && head->exclusive) {
            if (head == &own) {
                // Every record handed in before is written: the role stays.
                mTaken.head = head->next;
                if (mTaken.head == nullptr) mTaken.tail = nullptr;
                return true;
            }
            // An exclusive waiter handed in before the caller comes first.
            handRoleTo(*head);
            return false;
        }
        runTurn();
    }
}

LockWait GroupWriter::acquireLock() {
    return mLock != nullptr ? mLock->waitBounded() : LockWait::Failed;
}

void GroupWriter::runTurn(Waiter *alone) {
    using Clock = std::chrono::steady_clock;
    const LockWait lock = acquireLock();
    addHeld(mTurns, 1);
    // The role was free, so nothing was held: the lone record comes first,
    // and what was pushed while the lock was awaited joins its group.
    if (alone != nullptr) mTaken.head = mTaken.tail = alone;
    // The turn's time counts from the start of its second group: a turn of
    // one group reads no clock.
    Clock::time_point start;
    for (int groups = 0;; ++groups) {
        // What was handed in meanwhile joins the records held.
        takePending();
        Waiter *const group = takeGroup();
        if (group == nullptr) break;
        bool last = lock != LockWait::Acquired || groups + 1 >= mOptions.groupsPerHold;
        if (groups == 1)
            start = Clock::now();
        else if (groups > 1 && Clock::now() - start >= kMaxHoldTime)
            last = true;
        writeRecords(group, lock);
        // The lone record's thread is this one: nobody to tell.
        tellWritten(group == alone ? group->next : group);
        // Without the lock nothing is kept: the next group asks for it again.
        if (last) break;
    }
    if (lock == LockWait::Acquired) mLock->release();
}

void GroupWriter::writeRecords(Waiter *first, LockWait lock) {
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
                addHeld(mWrites, 1);
            }
        } catch (...) {
        }
        mBatch.clear();
        addHeld(mRecords, records);
    }
}

void GroupWriter::tellWritten(Waiter *first) {
    // A waiter that still spins is told at once and may be gone right after;
    // the sleepers are linked first, then the first one is woken.
    Waiter *firstSleeper = nullptr;
    Waiter *lastSleeper = nullptr;
    for (Waiter *waiter = first; waiter != nullptr;) {
        Waiter *const next = waiter->next;
        uint32_t expected = kWaiting;
        if (!waiter->state.compare_exchange_strong(expected, kWritten, std::memory_order_acq_rel,
                                                   std::memory_order_acquire)) {
            waiter->wakeNext = nullptr;
            if (mOptions.holderWakesWholeGroup) {
                waiter->state.store(kWritten, std::memory_order_release);
                futexWake(waiter->state);
            } else {
                (lastSleeper != nullptr ? lastSleeper->wakeNext : firstSleeper) = waiter;
                lastSleeper = waiter;
            }
        }
        waiter = next;
    }
    if (firstSleeper != nullptr) {
        firstSleeper->state.store(kWritten, std::memory_order_release);
        futexWake(firstSleeper->state);
    }
}

void GroupWriter::handRoleTo(Waiter &waiter) {
    // From here on mTaken is the new holder's.
    uint32_t expected = kWaiting;
    if (!waiter.state.compare_exchange_strong(expected, kRole, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
        waiter.state.store(kRole, std::memory_order_release);
        futexWake(waiter.state);
    }
}

void GroupWriter::handRoleOn() {
    // Preferably to one of the first few waiters that still spins, before
    // any exclusive one: a sleeper would take its wake-up first, while every
    // record waits.
    constexpr int kLooked = 8;
    int looked = 0;
    for (Waiter *waiter = mTaken.head; waiter != nullptr && !waiter->exclusive && looked < kLooked;
         waiter = waiter->next, ++looked) {
        uint32_t expected = kWaiting;
        if (waiter->state.compare_exchange_strong(expected, kRole, std::memory_order_acq_rel,
                                                  std::memory_order_acquire))
            return;
    }
    handRoleTo(*mTaken.head);
}

void GroupWriter::leaveRole() {
    for (;;) {
        if (mTaken.head == nullptr) takePending();
        if (mTaken.head != nullptr) {
            handRoleOn();
            return;
        }
        mHolder.store(false, std::memory_order_seq_cst);
        // A record pushed before the role was free, by a thread that saw it
        // held, is this holder's to hand on, unless another took the role.
        if (mPending.load(std::memory_order_seq_cst) == nullptr || !tryTakeRole()) return;
    }
}

void GroupWriter::enterExclusive() {
    Waiter self;
    self.exclusive = true;
    push(self);
    if (tryTakeRole() || !awaitSettled(self)) {
        while (!runHolder(self))
            (void)awaitSettled(self);  // only the role comes to an exclusive waiter
    }
}

GroupWriter::Exclusive::Exclusive(GroupWriter &writer) : mWriter(writer) {
    mWriter.enterExclusive();
}

GroupWriter::Exclusive::~Exclusive() {
    mWriter.leaveRole();
}

}  // namespace tamber
