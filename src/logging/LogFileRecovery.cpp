// The file side of LogTargetDefault's groups when the log file goes wrong
// under it: removed or replaced, refusing writes (a full disk, a file size
// limit), or not open at all.
//
// Before each group the open descriptor is checked with one fstat: a file
// whose last name is gone (removed, or replaced by a rename over it) would
// swallow every record, so the live file is opened again through
// SetStreamHandle, the same link-safe walk as at registration. While that
// walk is refused or fails, each group tries it again and its records are
// counted as lost.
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
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "logging/LogTargetDefault.h"

namespace tamber {

namespace {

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

void reportWriteFailure(const std::string &path, int error) {
    std::string line = "plexor: log file " + path + " cannot be written (" + std::strerror(error) +
                       "); records are lost until it can be written again\n";
    ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    (void)written;
}

}  // namespace

void LogTargetDefault::checkLiveFile() {
    struct stat status {};
    bool usable = mStream.isOpen() && ::fstat(mStream.fd(), &status) == 0 && status.st_nlink > 0;
    if (!usable && mRegistered) {
        const bool wasOpen = mStream.isOpen();
        usable = SetStreamHandle(mStream) && ::fstat(mStream.fd(), &status) == 0;
        if (!usable)
            mStream.close();
        else if (wasOpen || mLostRecords != 0)
            mReopened = true;
    }
    mFileSize = usable ? static_cast<int64_t>(status.st_size) : -1;
    mLostNoticePending = usable && (mReopened || mLostRecords != 0);
}

bool LogTargetDefault::cutDue(const GroupWriter::Batch &batch) const {
    if (mFileSize < 0) return false;
    const int64_t threshold = segmentThreshold(getLogLevel());
    const int64_t size = mFileSize + static_cast<int64_t>(batch.size());
    return size >= threshold && size >= mNextCutSize;
}

void LogTargetDefault::afterSegmentCheck(bool cutDue) {
    struct stat status;
    mFileSize = mStream.isOpen() && ::fstat(mStream.fd(), &status) == 0
                    ? static_cast<int64_t>(status.st_size)
                    : -1;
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
    if (!mStream.isOpen()) {
        countLost(data, size);
        return;
    }
    // Made bad on purpose (a null text to WriteStream): nothing is written
    // until the file is opened again.
    if (!mStream.good()) return;
    const int fd = mStream.fd();
    if (mNeedLineEnd) {
        if (writeCounted(fd, "\n", 1) != 1) {
            countLost(data, size);
            return;
        }
        mNeedLineEnd = false;
    }
    const size_t done = writeCounted(fd, data, size);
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
