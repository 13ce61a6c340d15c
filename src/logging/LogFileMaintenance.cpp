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
// Threads: every operation here runs while the caller holds the log file's
// BinaryLock, so no other thread or process writes the live file meanwhile.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "logging/LogPaths.h"
#include "logging/LogTargetDefault.h"

namespace tamber {

namespace {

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

// The marker's first 9 bytes read as a C text; empty when missing.
bool keepLogs(const std::string &folder) {
    std::string marker = folder;
    std::string content;
    if (!appendPath(marker, kKeepLogsMarker) || !readFileHead(marker, 9, content)) return false;
    return content.substr(0, content.find('\0')) == kKeepLogsText;
}

// Walks the log folder of `logFilePath`, deleting at once every entry named
// like the log file that is neither the live file nor of one of the last `n`
// days; those two kinds are returned as full paths. False when there is
// nothing to keep or delete (n <= 0, or no base name to match).
bool sweepLogFolder(const std::string &logFilePath, int n, std::vector<std::string> &candidates) {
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
    if (!listFolderTree(names.folder, entries)) return false;
    for (const std::string &entry : entries) {
        if (entry.compare(0, names.baseName.size(), names.baseName) != 0) continue;
        bool recent = entry == names.liveName;
        for (const std::string &prefix : dayPrefixes)
            recent = recent || entry.compare(0, prefix.size(), prefix) == 0;
        std::string fullPath = names.folder + "/" + entry;
        if (recent)
            candidates.push_back(fullPath);
        else
            removePath(fullPath);
    }
    return true;
}

}  // namespace

bool LogTargetDefault::SegmentLogFile(bool /*flag*/) {
    const int64_t threshold = thresholdFor(getLogLevel());
    int64_t size = 0;
    if (!getFileSize(mLogFilePath, size)) return false;
    if (size < threshold) return true;

    // The marker is read before the live file changes, and only when it does.
    const bool keep = keepLogs(getLogFileNames(mLogFilePath).folder);
    mStream.close();
    std::string datetime;
    getDatetime(datetime);
    const std::string segment = getSegmentFileName(mLogFilePath, datetime);
    // Two segmentations within one second meet the same name: the second
    // adds its content to the first segment rather than replacing it.
    const bool copied = fileExistsAtPath(segment) ? appendContentOfFileToFile(mLogFilePath, segment)
                                                  : copyContentOfFileToFile(mLogFilePath, segment);
    // Only a complete copy may empty the live file.
    if (copied) cleanFile();

    const bool reopened = SetStreamHandle(mStream);
    if (!keep) removeLogFilesExceptLastN(kRetainedDays);
    return reopened;
}

bool LogTargetDefault::cleanFile() {
    mStream.close();
    return emptyFileAtPath(mLogFilePath);
}

void LogTargetDefault::removeLogFilesExceptLastN(int n) {
    std::vector<std::string> candidates;
    if (!sweepLogFolder(mLogFilePath, n, candidates)) return;
    // A blank sorts before ".", so the live file comes after its segments.
    std::sort(candidates.begin(), candidates.end());
    const size_t kept = static_cast<size_t>(n) + 1;
    for (size_t i = 0; i + kept < candidates.size(); ++i)
        removePath(candidates[i]);
}

void LogTargetDefault::removeLogFilesBeforeNDays(int n) {
    std::vector<std::string> candidates;
    sweepLogFolder(mLogFilePath, n, candidates);
}

bool LogTargetDefault::renameLogFile() {
    std::string segment = mLogFilePath;
    if (!appendTimeStampToFile(segment) || fileExistsAtPath(segment)) return false;
    if (!renamePathToPath(mLogFilePath, segment)) return false;
    mRenamedFilePath = segment;
    return true;
}

}  // namespace tamber
