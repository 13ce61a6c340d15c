// The descriptor owner and its read, write and copy loops.
#include "utils/UniqueFd.h"

#include <unistd.h>

#include <cerrno>

namespace TamberUtils {

UniqueFd::~UniqueFd() {
    if (mFd >= 0) ::close(mFd);
}

bool UniqueFd::close() {
    const int fd = mFd;
    // Cleared before the call, so the destructor cannot close the same number again after another
    // open has reused it; a failed close is not retried either.
    mFd = -1;
    return fd < 0 || ::close(fd) == 0;
}

bool readAll(int fd, std::string &out) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Zero means end of input, so an empty file succeeds and leaves `out` as it was.
        if (got == 0) return true;
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

bool writeAll(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A short write moves on by what was taken: of 10 bytes with 4 written, the next pass
        // offers the remaining 6.
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool copyAll(int in, int out) {
    // Kept small: log maintenance copies on whichever thread logs.
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return true;
        // On failure, what earlier passes wrote stays in `out`.
        if (!writeAll(out, buffer, static_cast<std::size_t>(got))) return false;
    }
}

}  // namespace TamberUtils
