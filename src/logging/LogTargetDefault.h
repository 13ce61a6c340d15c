// The plug-in's file target: one text line per admitted record, appended to a
// log file that any number of threads and processes may write at once.
//
// A record below the target's level costs one comparison and takes no lock.
// An admitted record's message is expanded on the logging thread; its line
// (time of day included) is built and written while the file's cross-process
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
// than once per record when several threads log at once. A thread that
// finds nobody writing and nothing queued touches neither the queue's mutex
// nor a condition variable.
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
    // group of records joined by line feeds; it runs on the thread that holds
    // the writer's role (or during set-up).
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

    // Queues the record behind the current writer and returns once it is
    // written, writing it (and the records queued with it) itself when the
    // writer's role comes free first.
    void writeQueued(const RecordFields &fields);
    // Watches a queued record while a writer is active, for a short while;
    // true once the record is written.
    bool spinWhileQueued(const PendingRecord &record);
    // Detaches the queue; called with mQueueMutex held.
    PendingRecord *takeQueue();
    // Takes the writer's role when nobody holds it.
    bool takeWriterRole();
    // Leaves the writer's role when nothing is queued; false, and the role
    // kept, otherwise.
    bool leaveWriterRoleIfIdle();
    // The writer's part after its own record (`written` records so far under
    // this hold of the lock): takes the queue and goes on as writeGroups, or
    // leaves the role when the queue is empty.
    void writeQueuedGroups(size_t written, bool lockHeld);
    // The writer's loop: writes `group`, marks its records done, then writes
    // every record queued meanwhile, up to kMaxRecordsPerHold records per
    // hold, and leaves the writer's role. The caller holds the BinaryLock
    // when `lockHeld`.
    void writeGroups(PendingRecord *group, size_t written, bool lockHeld);
    // Writes the records from `first` on in one call when `lockHeld`, else
    // drops them; returns the number of records.
    size_t writeRecords(PendingRecord *first, bool lockHeld);
    // Adds the line of one record to the group, segmenting the file first
    // when the size check is due.
    void appendToGroup(const RecordFields &fields);
    // Hands the group to WriteStream and empties it.
    inline void flushGroup();
    // WriteStream's work for the group, whose length is known.
    inline void appendGroupToStream();
    // Empties the group and gives back a buffer grown too large.
    void trimGroup();
    // Builds the ten-column line of one record (without line feed) and sets
    // mLastRecordTime. `reserve(length)` gives the place for the line, with
    // room for `length` bytes and the slack of the fixed-size copies the
    // line is written with; returns the line's end.
    template <typename Reserve>
    char *buildLine(const RecordFields &fields, Reserve reserve);
    // Sets mLastRecordTime and the cached "%x %X" text for the record time;
    // returns its milliseconds.
    int stampRecordTime(uint64_t timestamp);
    // The ":mmm" after the cached time text, cut to the time buffer; returns
    // its length.
    size_t timeTail(int milliseconds, char tail[4]) const;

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
    // flag is changed only under it, except by a writer that leaves the role
    // with nothing queued: it clears the flag and then looks at the queue's
    // head again, and a thread that queues stores the head before it tries
    // to take the role, so one of the two always sees the other. Whoever
    // holds the role is the only one to write the file or replace the stream
    // and the lock.
    std::mutex mQueueMutex;
    std::atomic<PendingRecord *> mQueueHead{nullptr};
    PendingRecord *mQueueTail = nullptr;
    std::atomic<bool> mWriterActive{false};

    // The lines of one group joined by line feeds, then a NUL, with room for
    // one more byte; and the cached "%x %X" text of one second. Used by the
    // writer only.
    std::unique_ptr<char[]> mGroup;
    size_t mGroupSize = 0;
    size_t mGroupCapacity = 0;
    time_t mCachedTimeSecond;
    size_t mCachedTimeLength;
    // Whether this object is of this very class, so that WriteStream need
    // not be called through the vtable; set at registration.
    bool mOwnWriteStream = false;
    char mCachedTime[kTimeBufferSize];
};

}  // namespace tamber
