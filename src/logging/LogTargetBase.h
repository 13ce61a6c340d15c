// The base of every log target: identifier, level, file settings and the
// count of LoggingCore lists that hold the target. What a target writes to
// (a file, the journal) and everything it keeps about that is the target's.
//
// LoggingCore keeps targets by pointer and calls getIdentifier, the reference
// count operations, onRegisterTarget, onUnregisterTarget and writeRecord.
// writeRecord is the base's: it admits a record by level (a record below the
// level costs one comparison and reaches no target code), drops a record
// without a format, and hands every other record to the target's
// writeAdmitted. writeLog is the same entry with the record's values loose.
//
// Threads: configuration (setLogLevel, setLogFile, setIdentifier) and
// registration belong to set-up and are not locked. writeRecord runs on any
// number of threads at once: admission reads the level (atomic, changeable at
// any time) and takes no lock; writeAdmitted is called concurrently, and each
// target serialises its own writes as its medium needs (the file target under
// its file's cross-process lock; the journal client needs none). The
// reference count is guarded by a mutex of its own and nothing else is.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "logging/LogRecord.h"
#include "logging/LoggingGlobals.h"

namespace tamber {

// An append-only log file held by descriptor. Opened without following a
// symbolic link; every append is one write(2), so concurrent writers using
// O_APPEND never interleave inside a record. Once a write fails the stream is
// bad and writes nothing until it is opened again.
class LogFileStream {
public:
    LogFileStream() = default;
    ~LogFileStream() { close(); }
    LogFileStream(const LogFileStream &) = delete;
    LogFileStream &operator=(const LogFileStream &) = delete;

    // Opens `path` for appending, creating it with mode 0666 (before umask)
    // when missing; closes what was open first. `created` tells whether this
    // call created the file. False when the path cannot be opened.
    bool open(const std::string &path, bool *created = nullptr);
    void close() noexcept;
    bool isOpen() const { return mFd >= 0; }
    // Open and no write has failed since.
    bool good() const { return mFd >= 0 && !mBad; }
    void setBad() { mBad = true; }
    // Appends the bytes in one write(2) (the rest is retried only after a
    // short write); false, and the stream bad, on failure.
    bool append(const char *data, size_t size) {
        if (!good()) return false;
        while (size > 0) {
            const ssize_t written = ::write(mFd, data, size);
            if (written < 0) {
                if (errno == EINTR) continue;
                mBad = true;
                return false;
            }
            data += written;
            size -= static_cast<size_t>(written);
        }
        return true;
    }
    int fd() const { return mFd; }
    // Exchanges the open files of the two streams.
    void swap(LogFileStream &other) noexcept {
        std::swap(mFd, other.mFd);
        std::swap(mBad, other.mBad);
    }

private:
    int mFd = -1;
    bool mBad = false;
};

class LogTargetBase {
public:
    LogTargetBase();
    // A null identifier leaves it empty.
    explicit LogTargetBase(const char *identifier);
    LogTargetBase(const LogTargetBase &) = delete;
    LogTargetBase &operator=(const LogTargetBase &) = delete;

    // Opens mLogFilePath into `stream` for appending; true when it is usable.
    virtual bool SetStreamHandle(LogFileStream &stream) = 0;
    virtual ~LogTargetBase();
    // Prepares the target for writing; false refuses the registration.
    virtual bool onRegisterTarget() = 0;
    // Releases what registration acquired.
    virtual bool onUnregisterTarget() = 0;

    // One record (see LogRecord): what LoggingCore calls. A record below the
    // level, or without a format, is dropped; any other goes to
    // writeAdmitted. Always true.
    bool writeRecord(const LogRecord &record) {
        if (!admits(record.level) || record.format == nullptr) return true;
        writeAdmitted(record);
        return true;
    }
    // The same record as loose values, the same way. `args` is null when the
    // format is the message itself; otherwise it is this target's own copy of
    // the argument list. `timestamp` is milliseconds since 1970, 0 for now.
    // Any text may be null.
    bool writeLog(Log_Level level, const char *sessionId, const char *domain, const char *subDomain,
                  const char *component, const char *detail, const char *source, const char *format,
                  va_list *args, uint64_t timestamp) {
        return writeRecord(LogRecord{level, sessionId, domain, subDomain, component, detail, source,
                                     format, args, timestamp});
    }

    // Separator, file name, path, validity, level (through setLogLevel(30)),
    // reference count and registration flag back to their defaults.
    void setDefaultValues();

    bool setIdentifier(const char *identifier);
    const std::string &getIdentifier() const { return mIdentifier; }

    Log_Level getLogLevel() const { return mLogLevel.load(std::memory_order_relaxed); }
    // Sets the level, then lets the marker files in the user logs folder
    // raise the verbosity: <name>.trace, <name>.debug, zeb.trace, zeb.debug.
    void setLogLevel(Log_Level level);

    // Chooses the log file: `fileName` (null or empty keeps the current name)
    // in `folder` (null or empty: the default log folder, created when
    // missing). A file name with a folder part makes the target unusable.
    // The file exists afterwards. Returns whether the file is usable.
    bool setLogFile(const char *fileName, const char *folder);

    void incrementRefCount();
    void decrementRefCount();
    int getRefCount();

protected:
    // True when a record at `level` passes this target's level.
    bool admits(Log_Level level) const {
        return level >= mLogLevel.load(std::memory_order_relaxed);
    }
    // Writes one admitted record (its level passed, its format not null).
    // Called on any number of threads at once; returns once the record is
    // written or dropped.
    virtual void writeAdmitted(const LogRecord &record) = 0;
    // Puts the file setLogFile has just chosen (mLogFilePath) to use and
    // tells whether it is usable. This one opens it once in a stream of its
    // own, which creates it when missing; a target that keeps the file open
    // while registered moves its open file there instead.
    virtual bool useLogFile();

    std::string mIdentifier;
    std::string mSeparator;
    std::string mLogFileName;
    std::string mLogFilePath;
    std::atomic<Log_Level> mLogLevel;
    bool mLogFileValid;
    bool mRegistered;
    int mRefCount;
    std::mutex mRefCountMutex;
};

}  // namespace tamber
