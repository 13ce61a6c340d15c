// BinaryLock within one process and across forked processes.
//
// Every test works on its own fresh file, chosen so that no semaphore set
// exists yet for its key, and removes the set of that key when it ends, also
// when an expectation failed (the machine's semaphore table is shared).
// Children only use the lock, plain file descriptors and pipes, and leave
// through _exit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "logging/BinaryLock.h"

namespace {

using plexor_test::TempDir;
using tamber::BinaryLock;
using tamber::LockWait;
using namespace std::chrono_literals;

constexpr int kProject = 11;
constexpr int kTimeoutMs = 30000;

bool setExists(key_t key) {
    return ::semget(key, 0, 0) != -1;
}

// A file of a temp folder whose lock key has no set yet; the set of that key
// is removed when the object dies.
class LockFile {
public:
    LockFile() {
        for (int i = 0; i < 64 && mKey == -1; ++i) {
            std::string path = mDir.file("lock-" + std::to_string(i));
            plexor_test::writeFile(path, "");
            key_t key = ::ftok(path.c_str(), kProject);
            if (key != -1 && !setExists(key)) {
                mPath = path;
                mKey = key;
            }
        }
    }
    ~LockFile() {
        int semId = mKey == -1 ? -1 : ::semget(mKey, 0, 0);
        if (semId != -1) ::semctl(semId, 0, IPC_RMID);
    }
    const std::string &path() const { return mPath; }
    key_t key() const { return mKey; }
    const TempDir &dir() const { return mDir; }

private:
    TempDir mDir;
    std::string mPath;
    key_t mKey = -1;
};

// A forked child running `body`, with a pipe each way for one-byte messages.
class Child {
public:
    template <typename Body>
    explicit Child(Body body) {
        int down[2], up[2];
        if (::pipe2(down, O_CLOEXEC) != 0) return;
        if (::pipe2(up, O_CLOEXEC) != 0) {
            ::close(down[0]);
            ::close(down[1]);
            return;
        }
        mPid = ::fork();
        if (mPid == 0) {
            ::close(down[1]);
            ::close(up[0]);
            mIn = down[0];
            mOut = up[1];
            ::_exit(body(*this));
        }
        ::close(down[0]);
        ::close(up[1]);
        mIn = up[0];
        mOut = down[1];
    }
    ~Child() {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
        if (mIn >= 0) ::close(mIn);
        if (mOut >= 0) ::close(mOut);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    bool started() const { return mPid > 0; }
    pid_t pid() const { return mPid; }
    bool send(char c) { return ::write(mOut, &c, 1) == 1; }
    // The next byte from the other side; 0 on timeout or when the pipe closed.
    char receive() {
        pollfd ready = {mIn, POLLIN, 0};
        char c = 0;
        if (::poll(&ready, 1, kTimeoutMs) == 1 && ::read(mIn, &c, 1) == 1) return c;
        return 0;
    }
    // The child's exit code, or -1 when it did not exit normally in time.
    int exitCode() {
        // The child's end of the pipe closes when it exits.
        pollfd gone = {mIn, POLLIN, 0};
        char c;
        while (::poll(&gone, 1, kTimeoutMs) == 1 && ::read(mIn, &c, 1) == 1) {
        }
        if (mPid <= 0) return -1;
        int status = 0;
        if (::waitpid(mPid, &status, WNOHANG) != mPid) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, &status, 0);
        }
        mPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t mPid = -1;
    int mIn = -1;
    int mOut = -1;
};

TEST(BinaryLockTest, CountsUsersAcrossProcessesAndTheLastFinalizeRemovesTheSet) {
    LockFile file;
    ASSERT_NE(file.key(), -1);
    BinaryLock lock;
    ASSERT_TRUE(lock.create(file.path(), kProject));
    ASSERT_TRUE(lock.create(file.path(), kProject));  // already attached: no second count
    EXPECT_EQ(lock.getReferenceCount(), 1);

    Child child([&file](Child &self) {
        BinaryLock other;
        if (!other.create(file.path(), kProject)) return 1;
        self.send('a');
        if (self.receive() != 'f') return 2;
        return other.finalize() ? 0 : 3;
    });
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.receive(), 'a');
    EXPECT_EQ(lock.getReferenceCount(), 2);

    EXPECT_TRUE(lock.finalize());
    EXPECT_EQ(lock.getReferenceCount(), -1);
    int semId = ::semget(file.key(), 0, 0);
    ASSERT_NE(semId, -1) << "the set must stay while the child is attached";
    EXPECT_EQ(::semctl(semId, 0, GETVAL), 1);

    child.send('f');
    EXPECT_EQ(child.exitCode(), 0);
    EXPECT_FALSE(setExists(file.key())) << "the last user removes the set";
}

TEST(BinaryLockTest, AHolderKilledBetweenWaitAndReleaseDoesNotBlockTheOthers) {
    LockFile file;
    ASSERT_NE(file.key(), -1);
    BinaryLock lock;
    ASSERT_TRUE(lock.create(file.path(), kProject));

    Child holder([&file](Child &self) {
        BinaryLock held;
        if (!held.create(file.path(), kProject) || !held.wait()) return 1;
        self.send('h');
        self.receive();  // never answered: killed while holding
        return 0;
    });
    ASSERT_TRUE(holder.started());
    ASSERT_EQ(holder.receive(), 'h');
    EXPECT_FALSE(lock.signal()) << "a held lock is not taken without waiting";

    ASSERT_EQ(::kill(holder.pid(), SIGKILL), 0);
    EXPECT_EQ(holder.exitCode(), -1);
    // The system gave the hold back when the holder ended; its user count
    // has no undo and stays.
    EXPECT_TRUE(lock.signal());
    EXPECT_EQ(lock.getReferenceCount(), 2);
    EXPECT_TRUE(lock.release());
    EXPECT_TRUE(lock.wait());
    EXPECT_TRUE(lock.release());
}

TEST(BinaryLockTest, ExcludesOtherProcessesAndThreads) {
    LockFile file;
    ASSERT_NE(file.key(), -1);
    const std::string counterPath = file.dir().file("counter");
    ASSERT_TRUE(plexor_test::writeFile(counterPath, std::string(sizeof(uint64_t), '\0')));
    constexpr int kRounds = 200;
    constexpr int kProcesses = 3;
    constexpr int kThreads = 2;

    // An unguarded read-modify-write of a counter in a file: only the lock
    // keeps increments from getting lost.
    auto increment = [&counterPath](BinaryLock &lock) {
        int fd = ::open(counterPath.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        bool ok = true;
        for (int i = 0; i < kRounds && ok; ++i) {
            uint64_t value = 0;
            ok = lock.wait() && ::pread(fd, &value, sizeof value, 0) == sizeof value;
            ++value;
            ok = ::pwrite(fd, &value, sizeof value, 0) == sizeof value && lock.release() && ok;
        }
        ::close(fd);
        return ok;
    };

    BinaryLock lock;
    ASSERT_TRUE(lock.create(file.path(), kProject));
    // Processes first, then threads: no fork happens while threads run.
    std::vector<std::unique_ptr<Child>> children;
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(std::make_unique<Child>([&](Child &) {
            BinaryLock own;
            return own.create(file.path(), kProject) && increment(own) && own.finalize() ? 0 : 1;
        }));
        ASSERT_TRUE(children.back()->started());
    }
    std::vector<std::thread> threads;
    std::vector<char> threadOk(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { threadOk[t] = increment(lock); });
    for (std::thread &thread : threads)
        thread.join();
    for (auto &child : children)
        EXPECT_EQ(child->exitCode(), 0);
    for (char ok : threadOk)
        EXPECT_TRUE(ok);

    uint64_t total = 0;
    std::string counter = plexor_test::readFile(counterPath);
    ASSERT_EQ(counter.size(), sizeof total);
    std::copy(counter.begin(), counter.end(), reinterpret_cast<char *>(&total));
    EXPECT_EQ(total, uint64_t{kRounds} * (kProcesses + kThreads));
    EXPECT_TRUE(lock.finalize());
    EXPECT_FALSE(setExists(file.key()));
}

TEST(BinaryLockTest, SignalTakesOnlyAFreeLockAndReleaseGivesBackOnlyAHeldOne) {
    LockFile file;
    ASSERT_NE(file.key(), -1);
    BinaryLock first, second;
    ASSERT_TRUE(first.create(file.path(), kProject));
    ASSERT_TRUE(second.create(file.path(), kProject));
    EXPECT_EQ(second.getReferenceCount(), 2);

    EXPECT_TRUE(first.signal());
    EXPECT_FALSE(second.signal()) << "semaphores belong to no thread or object";
    EXPECT_TRUE(first.release());
    EXPECT_FALSE(first.release()) << "a free lock must not admit two holders";
    EXPECT_TRUE(second.signal());
    EXPECT_FALSE(first.signal());
    EXPECT_TRUE(second.release());

    EXPECT_TRUE(first.finalize());
    EXPECT_TRUE(setExists(file.key()));
    EXPECT_TRUE(second.finalize());
    EXPECT_FALSE(setExists(file.key()));
}

// A child that takes the lock, says 'h' and holds it until told 'r', then
// releases it and says 'd'.
int holdUntilTold(const std::string &path, Child &self) {
    BinaryLock held;
    if (!held.create(path, kProject) || !held.wait()) return 1;
    self.send('h');
    if (self.receive() != 'r') return 2;
    if (!held.release()) return 3;
    self.send('d');
    self.receive();  // stays attached until the test is done
    return 0;
}

TEST(BinaryLockTest, AStoppedHolderCostsOneBoundThenCallsOnlyTryUntilTheLockIsFree) {
    LockFile file;
    ASSERT_NE(file.key(), -1);
    BinaryLock lock;
    ASSERT_TRUE(lock.create(file.path(), kProject));
    Child holder([&file](Child &self) { return holdUntilTold(file.path(), self); });
    ASSERT_TRUE(holder.started());
    ASSERT_EQ(holder.receive(), 'h');
    ASSERT_EQ(::kill(holder.pid(), SIGSTOP), 0);

    // Attaching and detaching do not wait for the stopped holder either.
    {
        BinaryLock late;
        late.setWaitBound(100ms);
        ASSERT_TRUE(late.create(file.path(), kProject));
        EXPECT_EQ(late.getReferenceCount(), 3);
        EXPECT_TRUE(late.finalize());
    }
    EXPECT_EQ(lock.getReferenceCount(), 2);

    lock.setWaitBound(100ms);
    EXPECT_EQ(lock.waitBounded(), LockWait::TimedOut);
    // From here on the calls only try: with this bound, twenty waiting calls
    // would keep the test running for twenty minutes.
    lock.setWaitBound(60s);
    int timedOut = 0;
    for (int i = 0; i < 20; ++i)
        timedOut += lock.waitBounded() == LockWait::TimedOut;
    EXPECT_EQ(timedOut, 20);

    ASSERT_EQ(::kill(holder.pid(), SIGCONT), 0);
    holder.send('r');
    ASSERT_EQ(holder.receive(), 'd');
    EXPECT_EQ(lock.waitBounded(), LockWait::Acquired) << "a free lock ends the trying";
    EXPECT_TRUE(lock.release());
}

TEST(BinaryLockTest, ALockSetHeldFromOutsideTimesOutAndTheFreedLockIsWaitedForAgain) {
    LockFile file;
    ASSERT_NE(file.key(), -1);
    BinaryLock lock;
    ASSERT_TRUE(lock.create(file.path(), kProject));
    int semId = ::semget(file.key(), 0, 0);
    ASSERT_NE(semId, -1);
    ASSERT_EQ(::semctl(semId, 1, SETVAL, 0), 0);

    lock.setWaitBound(100ms);
    EXPECT_EQ(lock.waitBounded(), LockWait::TimedOut);
    EXPECT_EQ(lock.waitBounded(), LockWait::TimedOut);
    ASSERT_EQ(::semctl(semId, 1, SETVAL, 1), 0);
    EXPECT_EQ(lock.waitBounded(), LockWait::Acquired);
    EXPECT_TRUE(lock.release());

    // Waiting again: a holder that gives the lock back within the bound is
    // waited for, not reported as a timeout.
    Child holder([&file](Child &self) { return holdUntilTold(file.path(), self); });
    ASSERT_TRUE(holder.started());
    ASSERT_EQ(holder.receive(), 'h');
    lock.setWaitBound(60s);
    std::thread releaser([&holder] {
        std::this_thread::sleep_for(50ms);
        holder.send('r');
    });
    EXPECT_EQ(lock.waitBounded(), LockWait::Acquired);
    releaser.join();
    EXPECT_TRUE(lock.release());
    EXPECT_EQ(holder.receive(), 'd');
}

TEST(BinaryLockTest, ARemovedSetIsMadeAgainAndOneThatCannotBeUsedLetsTheCallerGoOn) {
    BinaryLock detached;
    EXPECT_EQ(detached.waitBounded(), LockWait::Failed) << "never attached";

    LockFile file;
    ASSERT_NE(file.key(), -1);
    BinaryLock lock;
    ASSERT_TRUE(lock.create(file.path(), kProject));

    // Removed by anyone: both kinds of wait make it again and take it.
    ASSERT_EQ(::semctl(::semget(file.key(), 0, 0), 0, IPC_RMID), 0);
    EXPECT_EQ(lock.waitBounded(), LockWait::Acquired);
    EXPECT_EQ(lock.getReferenceCount(), 1) << "this user is counted in the new set";
    EXPECT_TRUE(lock.release());
    ASSERT_EQ(::semctl(::semget(file.key(), 0, 0), 0, IPC_RMID), 0);
    EXPECT_TRUE(lock.wait());
    EXPECT_TRUE(lock.release());

    // Replaced by a set of the same key that this process cannot use (one
    // semaphore instead of two, which even root cannot attach as a lock).
    ASSERT_EQ(::semctl(::semget(file.key(), 0, 0), 0, IPC_RMID), 0);
    const int foreign = ::semget(file.key(), 1, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_NE(foreign, -1);
    EXPECT_EQ(lock.waitBounded(), LockWait::Unusable);
    EXPECT_EQ(lock.waitBounded(), LockWait::Unusable) << "tried again, still refused";
    EXPECT_FALSE(lock.release());

    // Once it is gone, the next wait makes the set again.
    ASSERT_EQ(::semctl(foreign, 0, IPC_RMID), 0);
    EXPECT_EQ(lock.waitBounded(), LockWait::Acquired);
    EXPECT_TRUE(lock.release());
    EXPECT_TRUE(lock.finalize());
    EXPECT_FALSE(setExists(file.key())) << "the last user removed the set made again";
    EXPECT_EQ(lock.waitBounded(), LockWait::Failed) << "a finalized lock does not attach again";
}

TEST(BinaryLockTest, ACreateThatTimedOutMakesTheNextWaitsOnlyTry) {
    LockFile file;
    ASSERT_NE(file.key(), -1);
    Child holder([&file](Child &self) { return holdUntilTold(file.path(), self); });
    ASSERT_TRUE(holder.started());
    ASSERT_EQ(holder.receive(), 'h');
    ASSERT_EQ(::kill(holder.pid(), SIGSTOP), 0);

    BinaryLock late;
    late.setWaitBound(100ms);
    ASSERT_TRUE(late.create(file.path(), kProject));  // spends the bound, counts without the lock
    EXPECT_EQ(late.getReferenceCount(), 2);
    // A wait of this bound would outlast the watchdog below, which then
    // ends the holder: the wait would come back with the lock.
    late.setWaitBound(std::chrono::minutes(10));
    auto waited = std::async(std::launch::async, [&late] { return late.waitBounded(); });
    if (waited.wait_for(30s) != std::future_status::ready) ::kill(holder.pid(), SIGKILL);
    EXPECT_EQ(waited.get(), LockWait::TimedOut) << "the first wait after create waited again";

    ::kill(holder.pid(), SIGCONT);
    holder.send('r');
    EXPECT_EQ(holder.receive(), 'd');
    EXPECT_EQ(late.waitBounded(), LockWait::Acquired) << "a free lock ends the trying";
    EXPECT_TRUE(late.release());
}

TEST(BinaryLockTest, DestructorDetachesLikeFinalize) {
    LockFile file;
    ASSERT_NE(file.key(), -1);
    {
        BinaryLock lock;
        ASSERT_TRUE(lock.create(file.path(), kProject));
        ASSERT_TRUE(setExists(file.key()));
    }
    EXPECT_FALSE(setExists(file.key()));
}

TEST(BinaryLockTest, CreateOnAMissingFileFailsAndLeavesTheLockDetached) {
    TempDir dir;
    BinaryLock lock;
    EXPECT_FALSE(lock.create(dir.file("missing.log"), kProject));
    EXPECT_EQ(lock.getReferenceCount(), -1);
    EXPECT_FALSE(lock.wait());
    EXPECT_FALSE(lock.release());
    EXPECT_FALSE(lock.signal());
    EXPECT_TRUE(lock.finalize());
}

}  // namespace
