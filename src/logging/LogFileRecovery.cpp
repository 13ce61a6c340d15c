// The file side of LogTargetDefault's groups when the log file goes wrong
// under it: removed or replaced, refusing writes (a full disk, a file size
// limit), or not open at all.
//
// Before a group the open descriptor is checked with one statx, once a new
// second of record time or 256 KiB of this process's writes have passed since
// the last check (and after any failure). A file whose last name is gone
// (removed, or replaced by a rename over it) is kept open as the lost file,
// and the live file is opened again through SetStreamHandle, the same
// link-safe walk as at registration; the lost file's bytes from its size at
// the last check on (what went to it since) are copied into the new one
// under the lock, so nothing written meanwhile is lost. While the walk is
// refused or fails, the records go on into the lost file, up to the size
// threshold; past that, and when the lost file cannot be read back (no
// /proc), they count as lost. Another process that lost the same file
// copies what it finds from its own last check on: records of two processes
// in that second may then appear twice, never not at all.
//
// A write that fails keeps the whole lines that reached the file. The cut
// part of a torn line is taken back with ftruncate when the group holds the
// lock (no other writer can have appended behind it); without the lock it is
// ended with a line feed, and when even that cannot be written the next
// write starts with one. The first failure of a run of them is reported on
// standard error (the file cannot carry it); the first group that reaches
// the file again starts with a notice that tells how many records were lost.
//
// Threads: everything here runs on the thread writing a group (or during
// set-up), one group at a time, like the rest of the Sink.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "logging/BinaryLock.h"
#include "logging/LogTargetDefault.h"
#include "utils/UniqueFd.h"

namespace tamber {

namespace {

// The open file is checked before a group whose first record falls into
// another second than the last check, once this process has written this many
// bytes since it, and after every failure: a check costs a system call (and
// more than one for the writes after it), which the records in between do
// not pay. Records that go to a removed file meanwhile are copied over.
constexpr int64_t kCheckBytes = 256 * 1024;

// After a cut that could not be made (say, every segment name was taken),
// the next one is tried once the file has grown by this much.
constexpr int64_t kCutRetryBytes = 256 * 1024;

const char *const kReopenedNotice = "Log file was lost and is opened again";
const char *const kWritableNotice = "Log file can be written again";

// The lines among `size` bytes of whole lines.
uint64_t linesIn(const char *data, size_t size) {
    uint64_t lines = 0;
    for (const char *end = data + size;
         (data = static_cast<const char *>(
              std::memchr(data, '\n', static_cast<size_t>(end - data)))) != nullptr;
         ++data)
        ++lines;
    return lines;
}

// Writes all of `size` bytes; returns how many reached the file, with errno
// set when that is fewer.
size_t writeCounted(int fd, const char *data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t written = ::write(fd, data + done, size - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            if (written == 0) errno = ENOSPC;
            break;
        }
        done += static_cast<size_t>(written);
    }
    return done;
}

// What the check before a group needs of the open file.
struct FileState {
    int64_t size = 0;
    uint32_t links = 0;
};

// The size and link count of `fd`. Only these two are asked for: asking for
// the times as well (fstat) makes the kernel stamp the next write finely,
// which costs every write after a check several times the check itself.
bool stateOf(int fd, FileState &state) {
    struct statx status;
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_SIZE | STATX_NLINK, &status) != 0) return false;
    if ((status.stx_mask & (STATX_SIZE | STATX_NLINK)) != (STATX_SIZE | STATX_NLINK)) {
        struct stat full;
        if (::fstat(fd, &full) != 0) return false;
        state.size = static_cast<int64_t>(full.st_size);
        state.links = static_cast<uint32_t>(full.st_nlink);
        return true;
    }
    state.size = static_cast<int64_t>(status.stx_size);
    state.links = status.stx_nlink;
    return true;
}

void reportWriteFailure(const std::string &path, int error) {
    std::string line = "plexor: log file " + path + " cannot be written (" + std::strerror(error) +
                       "); records are lost until it can be written again\n";
    ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    (void)written;
}

}  // namespace

void LogTargetDefault::checkLiveFile(time_t recordSecond) {
    const bool due = !mStream.isOpen() || mWriteFailing || mBytesSinceCheck >= kCheckBytes ||
                     recordSecond != mLastCheckSecond;
    if (due) {
        mLastCheckSecond = recordSecond;
        mBytesSinceCheck = 0;
        FileState state;
        if (mStream.isOpen() && stateOf(mStream.fd(), state) && state.links > 0) {
            mFileSize = state.size;
            mSizeAtCheck = state.size;
            mRecordsSinceCheck = 0;
        } else {
            if (mStream.isOpen() && !mLostFile.isOpen()) {
                // Lost since the last check: what this process wrote since
                // then is in it, from the size it had then on.
                mLostFile.swap(mStream);
                mLostFrom = mSizeAtCheck;
                mRecordsInLostFile = mRecordsSinceCheck;
            } else if (mStream.isOpen()) {
                // A second file lost before the first could be copied: only
                // one is kept, the other's records since the check count.
                mLostRecords += mRecordsSinceCheck;
            }
            mStream.close();
            mFileSize = -1;
            if (mRegistered && SetStreamHandle(mStream) && stateOf(mStream.fd(), state)) {
                mFileSize = mSizeAtCheck = state.size;
                mRecordsSinceCheck = 0;
                mReopened = true;
                // A file made again has another lock key: the processes that
                // open it from now on meet in the new key's set.
                if (mLock) mLock->followFile();
            } else {
                mStream.close();
            }
        }
    }
    if (mLostFile.isOpen()) {
        // Copied under the lock only, so the copy lands as whole lines.
        if (mStream.isOpen() && !mGroupUnlocked)
            recoverLostTail();
        else if (!mStream.isOpen() && lostFileTail() > segmentThreshold(getLogLevel()))
            dropLostFile();
    }
    mLostNoticePending = mStream.isOpen() && (mReopened || mLostRecords != 0);
}

int64_t LogTargetDefault::lostFileTail() const {
    FileState state;
    return stateOf(mLostFile.fd(), state) ? state.size - mLostFrom : 0;
}

void LogTargetDefault::dropLostFile() {
    mLostRecords += mRecordsInLostFile;
    mRecordsInLostFile = 0;
    mLostFile.close();
}

void LogTargetDefault::recoverLostTail() {
    // The lost file has no name to open it by; its descriptor here is the
    // only way back to it.
    const std::string self = "/proc/self/fd/" + std::to_string(mLostFile.fd());
    TamberUtils::UniqueFd lost(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
    bool copied = lost.get() >= 0;
    // Shorter than at the last check: another process cut it since, and what
    // came after the cut is all there is to copy.
    FileState state;
    const off_t from = copied && stateOf(lost.get(), state) && state.size < mLostFrom
                           ? 0
                           : static_cast<off_t>(mLostFrom);
    char buffer[65536];
    for (off_t at = from; copied;) {
        const ssize_t got = ::pread(lost.get(), buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            copied = got == 0;
            break;
        }
        const size_t size = static_cast<size_t>(got);
        copied = writeCounted(mStream.fd(), buffer, size) == size;
        if (copied && mFileSize >= 0) mFileSize += got;
        at += got;
    }
    if (copied) {
        mRecordsInLostFile = 0;
        mLostFile.close();
    } else {
        dropLostFile();
    }
}

bool LogTargetDefault::cutDue(const GroupWriter::Batch &batch) const {
    if (mFileSize < 0) return false;
    const int64_t threshold = segmentThreshold(getLogLevel());
    const int64_t size = mFileSize + static_cast<int64_t>(batch.size());
    return size >= threshold && size >= mNextCutSize;
}

void LogTargetDefault::noteOpenedFile() {
    FileState state;
    mFileSize = mStream.isOpen() && stateOf(mStream.fd(), state) ? state.size : -1;
    // What the file held before the check belongs to it, not to a copy.
    if (mFileSize >= 0) {
        mSizeAtCheck = mFileSize;
        mRecordsSinceCheck = 0;
    }
}

void LogTargetDefault::afterSegmentCheck(bool cutDue) {
    noteOpenedFile();
    // A cut that was due and left the file at its size waits for more bytes.
    if (cutDue && mFileSize >= segmentThreshold(getLogLevel()))
        mNextCutSize = mFileSize + kCutRetryBytes;
    else if (mFileSize < segmentThreshold(getLogLevel()))
        mNextCutSize = 0;
}

void LogTargetDefault::appendLostNotice(const GroupWriter::Record &first,
                                        GroupWriter::Batch &batch) {
    mLostNoticePending = false;
    std::string message = mReopened ? kReopenedNotice : kWritableNotice;
    message += "; " + std::to_string(mLostRecords) + " records could not be written";
    mAnnouncedLost = mLostRecords;
    appendNotice(first, message, batch);
}

void LogTargetDefault::countLost(const char *data, size_t size) {
    const uint64_t lines = linesIn(data, size);
    const uint64_t notices = lines < mNoticeLines ? lines : mNoticeLines;
    mLostRecords += lines - notices;
}

void LogTargetDefault::writeOut(const char *data, size_t size) {
    struct Reset {
        LogTargetDefault &target;
        ~Reset() {
            target.mNoticeLines = 0;
            target.mAnnouncedLost = 0;
        }
    } reset{*this};
    // While no file can be opened at the path, the lost one keeps the
    // records, to be copied into the next.
    const bool toLostFile = !mStream.isOpen() && mLostFile.isOpen();
    LogFileStream &stream = toLostFile ? mLostFile : mStream;
    if (!stream.isOpen()) {
        countLost(data, size);
        return;
    }
    // Made bad on purpose (a null text to WriteStream): nothing is written
    // until the file is opened again.
    if (!stream.good()) return;
    const int fd = stream.fd();
    if (toLostFile) mRecordsInLostFile += linesIn(data, size);
    if (mNeedLineEnd) {
        if (writeCounted(fd, "\n", 1) != 1) {
            countLost(data, size);
            return;
        }
        mNeedLineEnd = false;
    }
    const size_t done = writeCounted(fd, data, size);
    mBytesSinceCheck += static_cast<int64_t>(done);
    if (done == size) {
        if (mFileSize >= 0) mFileSize += static_cast<int64_t>(size);
        if (mNoticeLines != 0) {
            mLostRecords -= mAnnouncedLost;
            mReopened = false;
        }
        mWriteFailing = false;
        return;
    }
    const int error = errno;
    // The whole lines that reached the file stay; a torn one is taken back.
    size_t kept = done;
    while (kept > 0 && data[kept - 1] != '\n')
        --kept;
    const size_t torn = done - kept;
    if (torn != 0) {
        bool undone = false;
        struct stat status;
        if (!mGroupUnlocked && ::fstat(fd, &status) == 0 &&
            status.st_size >= static_cast<off_t>(torn))
            undone = ::ftruncate(fd, status.st_size - static_cast<off_t>(torn)) == 0;
        if (!undone && writeCounted(fd, "\n", 1) != 1) mNeedLineEnd = true;
    }
    if (mFileSize >= 0) mFileSize += static_cast<int64_t>(kept);
    // A notice among the written lines announced its records.
    // Notices come first in a batch.
    if (mNoticeLines != 0 && linesIn(data, kept) >= mNoticeLines) {
        mLostRecords -= mAnnouncedLost;
        mReopened = false;
        mNoticeLines = 0;
    }
    countLost(data + kept, size - kept);
    if (!mWriteFailing) reportWriteFailure(mLogFilePath, error);
    mWriteFailing = true;
}

}  // namespace tamber
