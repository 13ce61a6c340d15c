// UniqueFd: a file descriptor closed when it goes out of scope, and the
// descriptor loops every file read, copy and write needs (interrupted and
// short calls are resumed).
//
// Threads: a UniqueFd belongs to one scope on one thread; the functions keep
// no state.
#pragma once

#include <cstddef>
#include <string>

namespace TamberUtils {

class UniqueFd {
public:
    explicit UniqueFd(int fd) : mFd(fd) {}
    ~UniqueFd();
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    // The descriptor, or a negative value for none.
    int get() const { return mFd; }
    // Closes now and reports whether the close succeeded (a failed close can
    // mean lost data); true when there was nothing to close.
    bool close();

private:
    int mFd;
};

// Appends everything from `fd` to its end to `out`; false, with errno set,
// when a read fails (what was read stays appended).
bool readAll(int fd, std::string &out);
// Writes all `size` bytes; false on the first failing write.
bool writeAll(int fd, const char *data, std::size_t size);
// Copies from `in` to `out` until the end of `in`; false when a read or a
// write fails.
bool copyAll(int in, int out);

}  // namespace TamberUtils
