// Finding, opening and reading plexor-log's files.
#include "LogFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace plexorlog {

// A line that lies whole in `data` goes to the printer as a view, without a copy; only a line
// spread over several calls is gathered in mCarry. The printer is detached before the memory
// behind its lines changes: before mCarry is cleared, and at the end because the caller refills
// its buffer.
void LineSplitter::feed(const char *data, size_t size) {
    const char *end = data + size;
    while (data < end) {
        const char *lf = static_cast<const char *>(std::memchr(data, '\n', end - data));
        if (mCutting) {
            // The rest of a line that was too long.
            if (!lf) break;
            mCutting = false;
            data = lf + 1;
            continue;
        }
        const size_t part = static_cast<size_t>((lf ? lf : end) - data);
        // Tested before appending, so mCarry cannot outgrow kMaxLine. With 1048570 bytes carried
        // and 10 more to come, 6 are appended and the line is cut; a line of exactly 1048576 bytes
        // still passes.
        if (mCarry.size() + part > kMaxLine) {
            mCarry.append(data, kMaxLine - mCarry.size());
            mPrinter.cutLine(mCarry);
            mPrinter.detach();
            mCarry.clear();
            // If the line feed is already in this chunk, the next line starts right after it.
            // Otherwise the flag outlasts the call, and later chunks are dropped up to their first
            // line feed.
            mCutting = lf == nullptr;
            data = lf ? lf + 1 : end;
            continue;
        }
        if (!lf) {
            mCarry.append(data, end - data);
            break;
        }
        if (mCarry.empty()) {
            mPrinter.line(std::string_view(data, lf - data));
        } else {
            mCarry.append(data, lf - data);
            mPrinter.line(mCarry);
            mPrinter.detach();
            mCarry.clear();
        }
        data = lf + 1;
    }
    mPrinter.detach();
}

void LineSplitter::endOfFile() {
    // Without the reset, the first line of the next file would be dropped as the rest of an
    // overlong one.
    mCutting = false;
    if (!mCarry.empty()) {
        mPrinter.line(mCarry);
        mPrinter.detach();
        mCarry.clear();
    }
}

// "logs/plexor.log" gives "logs", "plexor" and "log"; a bare "plexor.log" gets the folder ".".
// Only the last dot splits, so "a.b.log" has the base "a.b".
LiveFile liveFileOf(const std::string &path) {
    LiveFile live;
    size_t slash = path.rfind('/');
    live.folder = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    live.baseName = dot == std::string::npos ? name : name.substr(0, dot);
    live.extension = dot == std::string::npos ? "" : name.substr(dot + 1);
    return live;
}

bool isSegmentOf(const LiveFile &live, const std::string &name) {
    // "<base> YYYY-MM-DD HH-MM-SS.<extension>"
    const std::string tail = "." + live.extension;
    const size_t stamp = 19;
    // The exact length is checked first, which keeps all the indexing below in range. For "plexor"
    // and "log" it is 6 + 1 + 19 + 4 = 30.
    if (name.size() != live.baseName.size() + 1 + stamp + tail.size()) return false;
    if (name.compare(0, live.baseName.size(), live.baseName) != 0) return false;
    if (name[live.baseName.size()] != ' ') return false;
    if (name.compare(name.size() - tail.size(), tail.size(), tail) != 0) return false;
    // Only the shape is compared, not the ranges: a month of 99 would pass.
    const std::string shape = "dddd-dd-dd dd-dd-dd";
    for (size_t i = 0; i < stamp; ++i) {
        char c = name[live.baseName.size() + 1 + i];
        if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return false;
    }
    return true;
}

// The map sorts by name, and the stamp runs from year to second, so iterating gives the oldest
// segment first. A folder that cannot be opened gives an empty map, the same as one without
// segments.
std::map<std::string, int64_t> segmentsOf(const LiveFile &live) {
    std::map<std::string, int64_t> segments;
    DIR *dir = ::opendir(live.folder.c_str());
    if (!dir) return segments;
    while (struct dirent *entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (!isSegmentOf(live, name)) continue;
        struct stat status;
        // Links are not followed, so a symbolic link with a segment's name fails the regular file
        // test and is left out.
        if (::fstatat(::dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode))
            segments[name] = status.st_size;
    }
    ::closedir(dir);
    return segments;
}

int openForReading(const std::string &path) {
    // A duplicate lets the caller close the result like any other descriptor while standard input
    // stays open.
    if (path == "-") return ::dup(STDIN_FILENO);
    // Not O_NONBLOCK: a FIFO is read as its writer writes.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat status;
    if (::fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
        ::close(fd);
        // Opening a folder read-only succeeds, so it is turned away here. errno is set after
        // close(), which could change it, because readWholeFile() reports it.
        errno = EISDIR;
        return -1;
    }
    return fd;
}

bool isRegular(int fd) {
    struct stat status;
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

int64_t readFrom(int fd, int64_t offset, int64_t limit, LineSplitter &lines,
                 std::vector<char> &buffer) {
    int64_t total = 0;
    while (limit < 0 || total < limit) {
        size_t want = buffer.size();
        // The last read is shortened so that nothing past the limit reaches the splitter: with a
        // 65536-byte buffer and a limit of 100000, the second read asks for 34464.
        if (limit >= 0 && static_cast<int64_t>(want) > limit - total)
            want = static_cast<size_t>(limit - total);
        // pread() needs a seekable file and leaves the file position alone; a pipe can only be
        // read on from where it is.
        ssize_t got = offset < 0 ? ::read(fd, buffer.data(), want)
                                 : ::pread(fd, buffer.data(), want, offset + total);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        // The file may end before `limit`, so the result can be smaller than what was asked for.
        if (got == 0) break;
        lines.feed(buffer.data(), static_cast<size_t>(got));
        total += got;
    }
    return total;
}

namespace {

// Copies `fd` to the output as it is, ending a torn last line.
bool copyWhole(int fd, Output &output, std::vector<char> &buffer) {
    output.flush();
    // Starting with a line feed keeps an empty file from gaining an empty line.
    char last = '\n';
    for (;;) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        output.buffer().append(buffer.data(), static_cast<size_t>(got));
        output.flush();
        last = buffer[static_cast<size_t>(got) - 1];
    }
    // This byte stays in the output's buffer for a later flush.
    if (last != '\n') output.buffer().push_back('\n');
    return true;
}

}  // namespace

bool readWholeFile(const std::string &path, bool missingIsEmpty, LineSplitter &lines,
                   Printer &printer, Output &output, std::vector<char> &buffer) {
    int fd = openForReading(path);
    if (fd < 0) {
        if (missingIsEmpty && errno == ENOENT) return true;
        std::fprintf(stderr, "plexor-log: %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    const bool regular = isRegular(fd);
    if (regular) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // A raw copy bypasses the splitter. Otherwise a regular file is read by position from 0, and
    // -1 selects plain read() for pipes and terminals.
    bool ok = printer.copiesEverything() ? copyWhole(fd, output, buffer)
                                         : readFrom(fd, regular ? 0 : -1, -1, lines, buffer) >= 0;
    if (!ok) std::fprintf(stderr, "plexor-log: %s: %s\n", path.c_str(), std::strerror(errno));
    ::close(fd);
    // Also run after a read error, so a carried piece is printed here and does not join the first
    // line of the next file.
    lines.endOfFile();
    return ok;
}

}  // namespace plexorlog
