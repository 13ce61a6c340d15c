// Segmentation and retention of LogTargetDefault's log file.
//
// When the live file has reached the size for the target's level, its content
// is copied into a dated segment beside it ("plexor 2014-05-06 13-45-12.log")
// and the live file is emptied in place, never renamed, so every process that
// keeps it open in append mode goes on writing to it. Retention then deletes
// the files of the log folder named like the log file, except the live file
// and the newest segments of the last days; the marker "zeb.trace" holding
// exactly "keeplogs" switches retention off.
//
// Every user may write in the log folder, so it is opened once per operation
// with openLogFolder and every file in it is opened, renamed and deleted
// relative to that descriptor without following a link (LogPaths.h): a link
// planted under a segment's or a candidate's name is removed or refused
// itself, and what it points at stays untouched.
//
// Threads: every operation here runs while the caller holds the log file's
// BinaryLock, so no other thread or process writes the live file meanwhile.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "logging/LogPaths.h"
#include "logging/LogTargetDefault.h"
#include "utils/UniqueFd.h"

namespace tamber {

namespace {

using TamberUtils::UniqueFd;

constexpr int64_t kTraceThreshold = 52428800;  // 50 MiB at level 10
constexpr int64_t kDebugThreshold = 20971520;  // 20 MiB at level 20
constexpr int64_t kOtherThreshold = 10485760;  // 10 MiB at any other level
constexpr int kRetainedDays = 2;
const char *const kKeepLogsMarker = "zeb.trace";
const char *const kKeepLogsText = "keeplogs";

int64_t thresholdFor(Log_Level level) {
    if (level == LOG_LEVEL_TRACE) return kTraceThreshold;
    if (level == LOG_LEVEL_DEBUG) return kDebugThreshold;
    return kOtherThreshold;
}

// The log folder of `path`, or -1 when it is refused or cannot be opened.
int openFolderOf(const std::string &path) {
    const std::string folder = getLogFileNames(path).folder;
    return openLogFolder(folder.empty() ? std::string(".") : folder, false);
}

// The marker's first 9 bytes read as a C text; empty when missing.
bool keepLogs(int folderFd) {
    UniqueFd marker(openRegularAt(folderFd, kKeepLogsMarker, O_RDONLY));
    if (marker.get() < 0) return false;
    char content[10] = {};
    size_t filled = 0;
    while (filled < 9) {
        ssize_t got = ::read(marker.get(), content + filled, 9 - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        filled += static_cast<size_t>(got);
    }
    return std::string(content) == kKeepLogsText;
}

// Seconds ahead whose segment names a segmentation tries when the names
// before them are taken by entries it cannot add to.
constexpr int kSegmentNameTries = 4;

// Opens the segment `name` for the copy: created new, or, when a regular
// file of one link has the name (a segment made earlier in the same second),
// opened to add to it. Anything else there was planted by someone else (a
// link, a FIFO, a file of several links): that entry is removed (never what
// it points at) and the name created once more. -1 when the name cannot be
// had; `created` tells whether this call made the file.
int openSegment(int folderFd, const std::string &name, bool &created) {
    for (int round = 0; round < 2; ++round) {
        int fd = openRegularAt(folderFd, name, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            created = true;
            return fd;
        }
        if (errno != EEXIST) return -1;
        fd = openRegularAt(folderFd, name, O_WRONLY | O_APPEND);
        if (fd >= 0) {
            created = false;
            return fd;
        }
        struct stat status;
        if (::fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(status.st_mode) || ::unlinkat(folderFd, name.c_str(), 0) != 0) return -1;
    }
    return -1;
}

// Copies the live file into a segment named for this second, adding to a
// segment of that name made earlier in the same second. A name that cannot
// be had gives way to the next second's name, up to kSegmentNameTries, so a
// planted entry cannot keep the file from being cut. Only a complete copy
// counts; a segment made here is removed again when the copy fails, and one
// that was there is cut back to its former size.
bool copyToSegment(int folderFd, int liveFd, const std::string &logFilePath) {
    const time_t now = ::time(nullptr);
    std::string segmentName;
    bool created = false;
    int fd = -1;
    for (int ahead = 0; ahead < kSegmentNameTries && fd < 0; ++ahead) {
        std::string datetime;
        if (!getDatetimeAt(now + ahead, datetime)) return false;
        getFilePathBaseName(getSegmentFileName(logFilePath, datetime), segmentName);
        fd = openSegment(folderFd, segmentName, created);
    }
    UniqueFd segment(fd);
    if (segment.get() < 0) return false;
    struct stat status;
    if (::fstat(segment.get(), &status) != 0) return false;
    bool copied = ::lseek(liveFd, 0, SEEK_SET) == 0 && TamberUtils::copyAll(liveFd, segment.get());
    if (!copied && !created) {
        int cut = ::ftruncate(segment.get(), status.st_size);
        (void)cut;
    }
    copied = segment.close() && copied;
    if (!copied && created) ::unlinkat(folderFd, segmentName.c_str(), 0);
    return copied;
}

// Walks the log folder of `logFilePath`, deleting at once every entry named
// like the log file that is neither the live file nor of one of the last `n`
// days; those two kinds are returned as paths relative to the folder. False
// when there is nothing to keep or delete (n <= 0, or no base name to match).
bool sweepLogFolder(int folderFd, const std::string &logFilePath, int n,
                    std::vector<std::string> &candidates) {
    if (n <= 0) return false;
    LogFileNames names = getLogFileNames(logFilePath);
    // An empty base name would match every entry of the folder.
    if (names.baseName.empty() || names.folder.empty()) return false;

    std::vector<std::string> dayPrefixes;
    for (int i = 0; i < n; ++i) {
        std::string date;
        if (getOffSetDate(date, -i)) dayPrefixes.push_back(names.baseName + " " + date);
    }

    std::vector<std::string> entries;
    if (!listFolderTreeAt(folderFd, entries)) return false;
    for (const std::string &entry : entries) {
        if (entry.compare(0, names.baseName.size(), names.baseName) != 0) continue;
        bool recent = entry == names.liveName;
        for (const std::string &prefix : dayPrefixes)
            recent = recent || entry.compare(0, prefix.size(), prefix) == 0;
        if (recent)
            candidates.push_back(entry);
        else
            removeRelativeAt(folderFd, entry);
    }
    return true;
}

// True when `relative` below the folder is a regular file of one link, as
// the segments and the live file are; a link is not followed.
bool isOwnKind(int folderFd, const std::string &relative) {
    struct stat status;
    return ::fstatat(folderFd, relative.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(status.st_mode) && status.st_nlink == 1;
}

void retainLastN(int folderFd, const std::string &logFilePath, int n) {
    std::vector<std::string> found;
    if (!sweepLogFolder(folderFd, logFilePath, n, found)) return;
    // Only files of the kind the target makes hold a place among the newest:
    // a link or FIFO planted under a later segment name would otherwise push
    // real segments out. The planted entries go like other old candidates.
    std::vector<std::string> candidates;
    for (const std::string &entry : found) {
        if (isOwnKind(folderFd, entry))
            candidates.push_back(entry);
        else
            removeRelativeAt(folderFd, entry);
    }
    // Relative paths share the folder's prefix, so they sort as the full
    // paths do: a blank sorts before ".", and the live file comes after its
    // segments.
    std::sort(candidates.begin(), candidates.end());
    const size_t kept = static_cast<size_t>(n) + 1;
    for (size_t i = 0; i + kept < candidates.size(); ++i)
        removeRelativeAt(folderFd, candidates[i]);
}

}  // namespace

bool LogTargetDefault::SegmentLogFile(bool /*flag*/) {
    const int64_t threshold = thresholdFor(getLogLevel());
    UniqueFd folder(openFolderOf(mLogFilePath));
    if (folder.get() < 0) return false;
    std::string fileName;
    getFilePathBaseName(mLogFilePath, fileName);
    // A live file this process may read but not empty is left alone: its
    // copy could never be followed by emptying it.
    int fd = openRegularAt(folder.get(), fileName, O_RDWR);
    const bool writable = fd >= 0;
    if (fd < 0 && errno == EACCES) fd = openRegularAt(folder.get(), fileName, O_RDONLY);
    UniqueFd live(fd);
    struct stat status;
    if (live.get() < 0 || ::fstat(live.get(), &status) != 0) return false;
    if (static_cast<int64_t>(status.st_size) < threshold || !writable) return true;

    // The marker is read before the live file changes, and only when it does.
    const bool keep = keepLogs(folder.get());
    mStream.close();
    // Only a complete copy may empty the live file, in place through the
    // descriptor the copy read.
    if (copyToSegment(folder.get(), live.get(), mLogFilePath)) {
        int emptied = ::ftruncate(live.get(), 0);
        (void)emptied;
    }
    live.close();

    const bool reopened = SetStreamHandle(mStream);
    if (!keep) retainLastN(folder.get(), mLogFilePath, kRetainedDays);
    return reopened;
}

bool LogTargetDefault::cleanFile() {
    mStream.close();
    UniqueFd folder(openFolderOf(mLogFilePath));
    std::string fileName;
    if (folder.get() < 0 || !getFilePathBaseName(mLogFilePath, fileName)) return false;
    UniqueFd live(openRegularAt(folder.get(), fileName, O_WRONLY));
    return live.get() >= 0 && ::ftruncate(live.get(), 0) == 0 && live.close();
}

void LogTargetDefault::removeLogFilesExceptLastN(int n) {
    UniqueFd folder(openFolderOf(mLogFilePath));
    if (folder.get() >= 0) retainLastN(folder.get(), mLogFilePath, n);
}

void LogTargetDefault::removeLogFilesBeforeNDays(int n) {
    UniqueFd folder(openFolderOf(mLogFilePath));
    std::vector<std::string> candidates;
    if (folder.get() >= 0) sweepLogFolder(folder.get(), mLogFilePath, n, candidates);
}

bool LogTargetDefault::renameLogFile() {
    UniqueFd folder(openFolderOf(mLogFilePath));
    if (folder.get() < 0) return false;
    std::string fileName, segment = mLogFilePath, segmentName;
    if (!getFilePathBaseName(mLogFilePath, fileName) || !appendTimeStampToFile(segment) ||
        !getFilePathBaseName(segment, segmentName))
        return false;
    // The name must be free; the link test keeps a planted link's target
    // from being replaced, and RENAME_NOREPLACE closes the gap after it.
    struct stat status;
    if (::fstatat(folder.get(), segmentName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
        return false;
    int rc = ::renameat2(folder.get(), fileName.c_str(), folder.get(), segmentName.c_str(),
                         RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL)
        rc = ::renameat(folder.get(), fileName.c_str(), folder.get(), segmentName.c_str());
    if (rc != 0) return false;
    mRenamedFilePath = segment;
    return true;
}

}  // namespace tamber
