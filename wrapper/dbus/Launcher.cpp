// Spawning and reaping of launched applications (see Launcher.h).
#include "Launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

// Starts programs with posix_spawn and collects their exit status, so that ended children do not
// stay zombies. A caller spawns a program and hands the pid to watch(), which starts one thread on
// first use. That thread sleeps in poll() on a wake eventfd and the children's process
// descriptors, then tests its watched children with a non-blocking waitpid. mMutex guards the
// members shared with callers; the process descriptors stay local to the thread.
extern char **environ;

namespace tarvik_dbus {

namespace {

// How often children without a process descriptor are checked.
constexpr int kSweepMs = 500;

// Gives -1 when the system call is unavailable or fails; run() then checks that child on a timer.
int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Reaps `pid` if it has ended (or is no child of ours any more).
bool reaped(pid_t pid) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // waitpid gives 0 while the child still runs. ECHILD counts as ended, or a pid collected
    // elsewhere would stay listed for good.
    return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace

// Destroying a std::thread that is still joinable terminates the process, so the join comes first.
ChildReaper::~ChildReaper() {
    stop();
}

bool ChildReaper::watch(pid_t child) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Listed before the thread starts, so stop() can still reap the child when the start fails.
    mChildren.push_back(child);
    if (mThread.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(mWakeFd, &one, sizeof(one));
        return true;
    }
    mStopping = false;
    // Close-on-exec keeps the descriptor out of spawned programs; non-blocking keeps the read in
    // run() from hanging.
    mWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (mWakeFd < 0) return false;
    try {
        mThread = std::thread(&ChildReaper::run, this);
    } catch (...) {
        ::close(mWakeFd);
        mWakeFd = -1;
        return false;
    }
    return true;
}

size_t ChildReaper::pending() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mChildren.size();
}

void ChildReaper::run() {
    std::unique_lock<std::mutex> lock(mMutex);
    std::vector<std::pair<pid_t, int>> watched;  // child, its process descriptor or -1
    while (!mStopping) {
        // Take on new children, drop the reaped ones.
        for (pid_t child : mChildren)
            if (std::none_of(watched.begin(), watched.end(),
                             [child](const auto &w) { return w.first == child; }))
                watched.emplace_back(child, openPidFd(child));
        bool sweep = false;
        std::vector<pollfd> fds;
        fds.push_back(pollfd{mWakeFd, POLLIN, 0});
        for (const auto &w : watched) {
            // Three children with descriptors give four poll entries and no timeout; if one of
            // them has -1, there are three entries and a 500 ms timeout.
            if (w.second >= 0)
                fds.push_back(pollfd{w.second, POLLIN, 0});
            else
                sweep = true;
        }
        // poll() can sleep without limit, so the lock is released to let watch(), pending() and
        // stop() in.
        lock.unlock();
        ::poll(fds.data(), fds.size(), sweep ? kSweepMs : -1);
        // Reading resets the counter; left unread, it would make every later poll() return at
        // once.
        if ((fds[0].revents & POLLIN) != 0) {
            uint64_t count = 0;
            [[maybe_unused]] ssize_t n = ::read(mWakeFd, &count, sizeof(count));
        }
        for (auto w = watched.begin(); w != watched.end();) {
            if (reaped(w->first)) {
                if (w->second >= 0) ::close(w->second);
                w = watched.erase(w);
            } else {
                ++w;
            }
        }
        lock.lock();
        mChildren.erase(std::remove_if(mChildren.begin(), mChildren.end(),
                                       [&watched](pid_t child) {
                                           return std::none_of(
                                               watched.begin(), watched.end(),
                                               [child](const auto &w) { return w.first == child; });
                                       }),
                        mChildren.end());
    }
    for (const auto &w : watched)
        if (w.second >= 0) ::close(w.second);
}

size_t ChildReaper::stop() {
    std::unique_lock<std::mutex> lock(mMutex);
    if (mThread.joinable()) {
        mStopping = true;
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(mWakeFd, &one, sizeof(one));
        // Moved out under the lock but joined without it: run() needs the mutex to see mStopping,
        // so joining while holding it would deadlock.
        std::thread thread = std::move(mThread);
        lock.unlock();
        thread.join();
        lock.lock();
    }
    if (mWakeFd >= 0) ::close(mWakeFd);
    mWakeFd = -1;
    mChildren.erase(std::remove_if(mChildren.begin(), mChildren.end(), reaped), mChildren.end());
    return mChildren.size();
}

pid_t spawnProgram(const std::string &program, const std::vector<std::string> &arguments) {
    // Holds only `arguments`, so the caller puts the program first, as launchApp does. The
    // pointers borrow the strings, which outlive the spawn call.
    std::vector<char *> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return -1;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // The host's blocked or ignored signals are no business of the child's.
    int r = posix_spawnattr_setsigmask(&attributes, &none);
    if (r == 0) r = posix_spawnattr_setsigdefault(&attributes, &all);
    if (r == 0)
        r = posix_spawnattr_setflags(
            &attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // The host's standard input is no business of the child's either.
    posix_spawn_file_actions_t actions;
    if (r == 0) r = posix_spawn_file_actions_init(&actions);
    // The file actions are not initialised on this path, so only the attributes are destroyed.
    if (r != 0) {
        posix_spawnattr_destroy(&attributes);
        errno = r;
        return -1;
    }
    r = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    if (r == 0) r = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (r != 0) {
        // posix_spawn returns its error instead of setting errno; it is stored after the cleanup,
        // which could otherwise overwrite it.
        errno = r;
        return -1;
    }
    return pid;
}

}  // namespace tarvik_dbus
