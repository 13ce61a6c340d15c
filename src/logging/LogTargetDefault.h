// The plug-in's file target: one text line per admitted record, appended to a
// log file that any number of threads and processes may write at once.
//
// A record below the target's level costs one comparison and takes no lock.
// An admitted record is formatted and written while the file's cross-process
// BinaryLock is held, on a file opened with O_APPEND, so the lines of all
// writers land whole and in lock order. The file is segmented when it grows
// too large (checked at registration and at most once per 900 seconds of
// record time); segmentation and retention live in LogFileMaintenance.cpp.
//
// Threads of this process queue their records in arrival order. The thread
// that finds nobody writing becomes the writer: it takes the BinaryLock once,
// writes its own record and every record queued behind it, one line each, in
// queue order and in one write(2), and takes newly queued records as well
// before it releases the lock (up to kMaxRecordsPerHold). Every writeLog
// returns only once its record is in the file (or dropped, when the lock or
// the file is unusable), so the file holds exactly what one record at a time
// under the lock would give, and the semaphore is paid once per group rather
// than once per record when several threads log at once.
//
// Threads: writeLog may run on any number of threads at once. Registration,
// unregistration and configuration belong to set-up, before records flow.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "logging/LogTargetBase.h"
#include "logging/LoggingGlobals.h"

namespace tamber {

class BinaryLock;

class LogTargetDefault : public LogTargetBase {
public:
    // Bytes of the formatted message, terminator included: a longer message
    // is cut to kMessageBufferSize - 2 characters.
    static constexpr size_t kMessageBufferSize = 4096;
    // Bytes of the time column buffer of getTimeStr.
    static constexpr size_t kTimeBufferSize = 256;
    // Seconds of record time between two size checks of the log file.
    static constexpr time_t kSegmentCheckInterval = 900;
    // Project number of the log file's BinaryLock key.
    static constexpr int kLockProjectNumber = 11;
    // Records one writer writes under one hold of the BinaryLock at most,
    // so other processes and the writer's own caller are not kept waiting.
    static constexpr size_t kMaxRecordsPerHold = 256;

    explicit LogTargetDefault(const char *identifier);
    ~LogTargetDefault() override;

    bool SetStreamHandle(LogFileStream &stream) override;
    // mLogFilePath := the user logs folder joined with `fileName`; false, and
    // nothing changed, when the folder cannot be determined.
    bool SetStreamPath(const char *fileName);
    // Opens the file and attaches its lock; false when the file is unusable.
    bool onRegisterTarget() override;
    // Closes the file and detaches the lock; true.
    bool onUnregisterTarget() override;
    // Admission, then format and append under the lock; always true.
    bool writeLog(Log_Level level, const char *sessionId, const char *domain, const char *subDomain,
                  const char *component, const char *detail, const char *source, const char *format,
                  va_list *args, uint64_t timestamp) override;
    // Appends `text` and one line feed in one write; a null text makes the
    // stream bad until it is opened again. writeLog passes the lines of one
    // group of records joined by line feeds.
    virtual void WriteStream(const char *text);

    // Builds the ten-column record line (without line feed) into `out`.
    // Called with the write lock held, or from one thread only.
    void formatLog(uint64_t timestamp, Log_Level level, const char *sessionId, const char *domain,
                   const char *subDomain, const char *component, const char *detail,
                   const char *source, const char *message, std::string &out);
    // Writes the time column into `buffer` (kTimeBufferSize bytes) and sets
    // mLastRecordTime; returns its length. Same thread rule as formatLog.
    size_t getTimeStr(uint64_t timestamp, char *buffer);
    // The calling thread's system-wide id in decimal, or "" when disabled.
    std::string getCurrentThreadID() const;
    static const char *getLogLevelString(Log_Level level);
    const std::string &getRenamedFilePath() const { return mRenamedFilePath; }

    // Log file maintenance; each runs while the caller holds mLock.
    // Segments the file when it has reached the size for the level; the
    // result is whether the stream was reopened (false when the size could
    // not be read).
    bool SegmentLogFile(bool flag);
    // Closes mStream and empties the live file in place; mStream stays closed.
    bool cleanFile();
    // Deletes files of the log folder named like the log file except the
    // live file and the newest `n` + 1 candidates of the last `n` days.
    void removeLogFilesExceptLastN(int n);
    // The first phase of removeLogFilesExceptLastN alone.
    void removeLogFilesBeforeNDays(int n);
    // Renames the live file to its segment name for now.
    bool renameLogFile();

protected:
    std::unique_ptr<BinaryLock> mLock;
    bool mThreadIdEnabled;
    std::string mRenamedFilePath;
    time_t mLastSegmentCheck;
    time_t mLastRecordTime;

private:
    struct RecordFields;
    // One admitted record waiting for the file, on the stack of the thread
    // that logs it.
    struct PendingRecord;

    // Watches a queued record while a writer is active, for a short while;
    // true once the record is written.
    bool spinWhileQueued(const PendingRecord &record);
    // Detaches the queue; called with mQueueMutex held.
    PendingRecord *takeQueue();
    // Takes the writer's role when nobody holds it.
    bool takeWriterRole();
    // The writer's part: takes the BinaryLock, writes `group` and every
    // record queued meanwhile, then leaves the writer's role.
    void writeAsWriter(PendingRecord *group);
    // Writes one group of records in one call when `lockHeld`, else drops
    // it; returns the number of records.
    size_t writeGroup(PendingRecord *first, bool lockHeld);
    // Appends the ten-column line of one record, without line feed.
    void appendLine(const RecordFields &fields, std::string &out);

    // Holds the writer's role for set-up work (registration and
    // unregistration replace the stream and the lock), waiting for the
    // current writer to leave it.
    class WriterRole {
    public:
        explicit WriterRole(LogTargetDefault &target);
        ~WriterRole();
        WriterRole(const WriterRole &) = delete;
        WriterRole &operator=(const WriterRole &) = delete;

    private:
        LogTargetDefault &mTarget;
    };
    // Gives up the writer's role and wakes the next writer; called with
    // mQueueMutex held.
    void leaveWriterRole();

    // Guards the queue and the records' `next` and `sleeping`. The writer's
    // flag is changed only under it; whoever holds the role is the only one
    // to write the file or replace the stream and the lock.
    std::mutex mQueueMutex;
    PendingRecord *mQueueHead = nullptr;
    PendingRecord *mQueueTail = nullptr;
    std::atomic<bool> mWriterActive{false};

    // The lines of one group, and the cached "%x %X" text of one second;
    // used by the writer only.
    std::string mGroup;
    time_t mCachedTimeSecond;
    char mCachedTime[kTimeBufferSize];
    size_t mCachedTimeLength;
};

}  // namespace tamber
