// Writing plexor-log's entries, keeping the last ones, and the pager.
#include "Output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace plexorlog {
namespace {

constexpr size_t kFlushSize = 1 << 16;

void writeAll(const char *data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(STDOUT_FILENO, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::_Exit(1);  // the output is gone
        done += static_cast<size_t>(n);
    }
}

}  // namespace

void Output::keep(long count, bool reverse) {
    flush();
    mKeeping = true;
    mReverse = reverse;
    mCount = count;
    mKept.clear();
    mNext = 0;
}

void Output::endEntry() {
    if (!mKeeping) {
        ++mShown;
        maybeFlush();
        return;
    }
    if (mCount == 0) {
        mBuffer.clear();
        return;
    }
    if (mCount < 0 || mKept.size() < static_cast<size_t>(mCount)) {
        mKept.emplace_back();
        mKept.back().swap(mBuffer);
    } else {
        // The ring is full: the oldest entry gives way, and its storage is
        // used again for the next one.
        mKept[mNext].swap(mBuffer);
        mNext = (mNext + 1) % mKept.size();
    }
    mBuffer.clear();
}

void Output::release() {
    if (!mKeeping) return;
    mKeeping = false;
    std::rotate(mKept.begin(), mKept.begin() + static_cast<long>(mNext), mKept.end());
    if (mReverse) std::reverse(mKept.begin(), mKept.end());
    std::string pending;
    pending.swap(mBuffer);
    for (std::string &entry : mKept) {
        mBuffer.append(entry);
        ++mShown;
        maybeFlush();
    }
    mBuffer.append(pending);
    mKept.clear();
    mNext = 0;
}

void Output::maybeFlush() {
    if (mBuffer.size() >= kFlushSize) flush();
}

void Output::flush() {
    if (mKeeping) return;
    writeAll(mBuffer.data(), mBuffer.size());
    mBuffer.clear();
}

void Pager::start() {
    const char *pager = std::getenv("PAGER");
    if (pager != nullptr && (*pager == '\0' || std::strcmp(pager, "cat") == 0)) return;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return;
    }
    if (pid == 0) {
        ::dup2(pipeFds[0], STDIN_FILENO);
        if (pager != nullptr) {
            ::execl("/bin/sh", "sh", "-c", pager, static_cast<char *>(nullptr));
        } else {
            ::setenv("LESS", "FRSXMK", 0);
            ::execlp("less", "less", static_cast<char *>(nullptr));
        }
        // No pager: the output goes through as it is.
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            for (ssize_t done = 0; done < got;) {
                const ssize_t n =
                    ::write(STDOUT_FILENO, buffer + done, static_cast<size_t>(got - done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) ::_exit(0);
                done += n;
            }
        }
        ::_exit(0);
    }
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    mPid = pid;
    // A pager that quits early ends the output without a word.
    ::signal(SIGPIPE, SIG_DFL);
}

Pager::~Pager() {
    if (mPid < 0) return;
    ::close(STDOUT_FILENO);
    // The pager owns the terminal until it ends; ^C is for it.
    ::signal(SIGINT, SIG_IGN);
    int status = 0;
    while (::waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace plexorlog
