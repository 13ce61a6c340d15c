// Opening or reading a whole file that a user named (a session, a payload given as
// @file, a saved trace, a capture, the plug-in's own log file).
//
// Only regular files are read. The file is opened without blocking and
// checked with fstat on the open descriptor before a byte is read, so a FIFO
// (whose open would wait for a writer for ever), a device or a socket
// standing at the path is refused at once, and the check and the read see
// the same file. Symbolic links are followed, as the user gave the path.
//
// Threads: no shared state; callable from any thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace plexor_host {

// What stands at a path when it is not a regular file, for messages.
inline const char *fileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "it is a folder";
    if (S_ISFIFO(mode)) return "it is a FIFO, not a regular file";
    if (S_ISSOCK(mode)) return "it is a socket, not a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a regular file";
    return "it is not a regular file";
}

// Opens the regular file at `path` to read, blocking reads restored once it
// is known to be one; -1 with `reason` set (an errno text or the kind of
// file) when it cannot. The caller owns the descriptor.
inline int openRegularFile(const std::string &path, std::string &reason) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        reason = std::strerror(errno);
        return -1;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        reason = ::fstat(fd, &info) != 0 ? std::strerror(errno) : fileKind(info.st_mode);
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, O_RDONLY);
    return fd;
}

// Reads the regular file at `path` into `content`, at most `limit` bytes;
// false with `reason` set (an errno text, the kind of file, or "larger
// than N bytes") when it cannot.
inline bool readRegularFile(const std::string &path, size_t limit, std::string &content,
                            std::string &reason) {
    const int fd = openRegularFile(path, reason);
    if (fd < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    content.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            reason = std::strerror(errno);
            return false;
        }
        if (got == 0) return true;
        content.append(buffer, static_cast<size_t>(got));
        if (content.size() > limit) {
            reason = "larger than " + std::to_string(limit) + " bytes";
            return false;
        }
    }
}

}  // namespace plexor_host
