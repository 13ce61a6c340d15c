// plexor-log's output: entries written to standard output in large blocks,
// or kept back (the last N, or all of them to show newest first) until
// release(); and the pager standard output goes through on a terminal.
//
// An entry is what one record or one line that is not a record shows as: the
// printer appends it to buffer() and calls endEntry().
//
// Threads: one thread, the main one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace plexorlog {

class Output {
public:
    ~Output() { flush(); }

    // Keeps the last `count` entries (-1: all of them) until release();
    // `reverse` gives them newest first.
    void keep(long count, bool reverse);
    std::string &buffer() { return mBuffer; }
    void endEntry();
    // Writes the kept entries and goes on writing straight away.
    void release();
    // The entries shown or kept so far (kept ones count once released).
    size_t shown() const { return mShown; }
    bool keeping() const { return mKeeping; }

    // Writes what the buffer holds; an entry still being built goes too.
    void flush();

private:
    void maybeFlush();

    std::string mBuffer;
    size_t mShown = 0;
    bool mKeeping = false;
    bool mReverse = false;
    long mCount = -1;
    // The kept entries; with a count, a ring whose oldest entry is at mNext.
    std::vector<std::string> mKept;
    size_t mNext = 0;
};

// Standard output through a pager while it lives: $PAGER (run by the shell,
// as the variable is meant), else less, with LESS=FRSXMK when LESS is not
// set. PAGER empty or "cat" means no pager; a pager that cannot be started
// lets the output through as it is. The destructor ends the output and waits
// for the pager to end.
class Pager {
public:
    Pager() = default;
    ~Pager();
    Pager(const Pager &) = delete;
    Pager &operator=(const Pager &) = delete;

    // Starts the pager and points standard output at it.
    void start();

private:
    pid_t mPid = -1;
};

}  // namespace plexorlog
