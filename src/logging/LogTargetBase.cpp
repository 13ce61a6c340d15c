// Level, file choice and reference count shared by every log target, and the
// append-only file stream they write through.
#include "logging/LogTargetBase.h"

#include <unistd.h>

#include "logging/LogPaths.h"

namespace tamber {

namespace {

// Keeps the state a log target needs before it can write: the level, the chosen file and the
// reference count. setLogFile builds the path and tries it through the derived class's
// SetStreamHandle, which opens a LogFileStream. Its verdict stays in mLogFileValid, which
// LogTargetDefault checks at registration. setLogLevel takes the requested level and then lets
// marker files lower the threshold.
const char *const kDefaultSeparator = " | ";
const char *const kDefaultLogFileName = "Tamber.log";
// The default log folder below the user logs folder, and its first part.
const char *const kVendorFolder = "Halvard";
const char *const kDefaultFolderTail = "ORB";

}  // namespace

// Closing first keeps a reopen from leaking the old descriptor, and means a failed open leaves the
// stream closed rather than on the previous file.
bool LogFileStream::open(const std::string &path, bool *created) {
    close();
    int fd = openLogFileForAppend(path, created);
    if (fd < 0) return false;
    mFd = fd;
    mBad = false;
    return true;
}

void LogFileStream::close() noexcept {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
    mBad = false;
}

LogTargetBase::LogTargetBase() : LogTargetBase(nullptr) {}

LogTargetBase::LogTargetBase(const char *identifier)
    : mIdentifier(identifier ? identifier : ""),
      mSeparator(kDefaultSeparator),
      mLogFileName(kDefaultLogFileName),
      mLogLevel(LOG_LEVEL_INFO),
      mLogFileValid(true),
      mRegistered(false),
      mRefCount(0) {
    // Run after the members are set, because the marker names come from mLogFileName; a marker can
    // therefore make a new target more verbose than INFO.
    setLogLevel(LOG_LEVEL_INFO);
}

LogTargetBase::~LogTargetBase() {
    {
        std::lock_guard<std::mutex> guard(mRefCountMutex);
        mRefCount = 0;
    }
}

void LogTargetBase::setDefaultValues() {
    mSeparator = kDefaultSeparator;
    mLogFileName = kDefaultLogFileName;
    mLogFilePath.clear();
    mLogFileValid = true;
    // Must follow the file name reset, so that the markers looked up are those of the default
    // name.
    setLogLevel(LOG_LEVEL_INFO);
    {
        std::lock_guard<std::mutex> guard(mRefCountMutex);
        mRefCount = 0;
    }
    mRegistered = false;
}

bool LogTargetBase::setIdentifier(const char *identifier) {
    if (identifier == nullptr) return false;
    mIdentifier = identifier;
    return true;
}

void LogTargetBase::setLogLevel(Log_Level level) {
    // Stored before the lookup, so every early return below leaves the requested level in force.
    mLogLevel.store(level, std::memory_order_relaxed);
    std::string folder;
    if (!getTempPath(folder)) return;
    std::string name = mLogFileName;
    std::string path = folder;
    if (!changeFileExtension(name, "trace") || !appendPath(path, name)) return;
    if (fileExistsAtPath(path)) {
        mLogLevel.store(LOG_LEVEL_TRACE, std::memory_order_relaxed);
        return;
    }
    // Lower values are more verbose: a debug marker turns INFO (30) into DEBUG (20) but leaves
    // TRACE (10) alone. Either way the search ends here.
    if (changeFileExtension(path, "debug") && fileExistsAtPath(path)) {
        if (level > LOG_LEVEL_DEBUG) mLogLevel.store(LOG_LEVEL_DEBUG, std::memory_order_relaxed);
        return;
    }
    std::string zeb = path;
    if (!removeLastPathComponent(zeb) || !appendPath(zeb, "zeb.trace")) return;
    if (fileExistsAtPath(zeb)) {
        mLogLevel.store(LOG_LEVEL_TRACE, std::memory_order_relaxed);
        return;
    }
    zeb = path;
    if (!removeLastPathComponent(zeb) || !appendPath(zeb, "zeb.debug")) return;
    if (fileExistsAtPath(zeb) && level > LOG_LEVEL_DEBUG)
        mLogLevel.store(LOG_LEVEL_DEBUG, std::memory_order_relaxed);
}

bool LogTargetBase::setLogFile(const char *fileName, const char *folder) {
    const bool keepName = fileName == nullptr || *fileName == '\0';
    const std::string name = keepName ? mLogFileName : std::string(fileName);

    if (folder == nullptr || *folder == '\0') {
        std::string logsFolder;
        if (!getTempPath(logsFolder)) {
            mLogFileValid = false;
            return false;
        }
        mLogFilePath = logsFolder + "/" + kVendorFolder + "/" + kDefaultFolderTail;
        if (!prepareDefaultLogFolder(logsFolder)) {
            mLogFileValid = false;
            return false;
        }
    } else {
        mLogFilePath = folder;
    }

    if (!keepName && !isFileName(name)) {
        mLogFileValid = false;
        return false;
    }
    if (!appendPath(mLogFilePath, name)) {
        mLogFileValid = false;
        return false;
    }
    std::string lastComponent;
    if (getFilePathBaseName(mLogFilePath, lastComponent)) mLogFileName = lastComponent;

    mLogFileValid = useLogFile();
    return mLogFileValid;
}

bool LogTargetBase::useLogFile() {
    LogFileStream probe;
    return SetStreamHandle(probe);
}

void LogTargetBase::incrementRefCount() {
    std::lock_guard<std::mutex> guard(mRefCountMutex);
    ++mRefCount;
}

void LogTargetBase::decrementRefCount() {
    std::lock_guard<std::mutex> guard(mRefCountMutex);
    --mRefCount;
}

int LogTargetBase::getRefCount() {
    std::lock_guard<std::mutex> guard(mRefCountMutex);
    return mRefCount;
}

}  // namespace tamber
