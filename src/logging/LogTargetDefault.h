// The plug-in's file target: one text line per admitted record, appended to a
// log file that any number of threads and processes may write at once.
//
// A record below the target's level costs one comparison and takes no lock.
// An admitted record's line (message, time and thread id) is built on the
// logging thread and handed to the target's GroupWriter, which writes it under
// the file's cross-process BinaryLock on a file opened with O_APPEND, so the
// lines of all writers land whole and in lock order; records of several
// threads that wait for the lock at the same time go out in one write. The
// writer calls WriteStream for every record, in order, so a subclass that
// overrides it sees each record once. A record returns to its caller once it
// is in the file (or dropped, when the lock or the file is unusable).
//
// The target owns its file state: the open file, its lock, the writer and the
// segmentation and recovery state; LogTargetBase admits the records.
//
// Before a record is written the file is segmented when the check is due: at
// most once per 900 seconds of record time, and as soon as a check of the
// file itself (whoever wrote it) finds it at the size threshold. A cut falls between
// whole records. Segmentation and retention live in LogFileMaintenance.cpp.
//
// A wait for the lock is bounded (BinaryLock::waitBounded): past the bound,
// or when the lock's set is gone and cannot be attached again, a group is
// written without the lock, as one O_APPEND write, and a notice says so in
// the file at most once a minute.
//
// The file may be removed, replaced, or refuse writes (a full disk) under
// the target; LogFileRecovery.cpp keeps writing through that. Before a group
// the open file is checked (one statx, once per second of record time or
// 256 KiB written): a file without a name left is opened again through the
// link-safe walk, and what went to it since the last check is copied over. A write that fails
// leaves no torn line under the lock (the cut part is taken back; without the lock a line feed ends
// it), says so once on standard error, and the records that could not be written are counted; the
// next group that reaches the file starts with a notice that tells how many were lost (and that the
// file was opened again, when it was).
//
// Threads: records arrive on any number of threads at once. Registration
// and unregistration wait until the records handed in before them are
// written. Configuration (level, file) belongs to set-up.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "logging/GroupWriter.h"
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
    // Seconds between two notices that records went out without the lock.
    static constexpr time_t kLockNoticeInterval = 60;
    // Project number of the log file's BinaryLock key.
    static constexpr int kLockProjectNumber = 11;

    explicit LogTargetDefault(const char *identifier);
    ~LogTargetDefault() override;

    bool SetStreamHandle(LogFileStream &stream) override;
    // mLogFilePath := the user logs folder joined with `fileName`; false, and
    // nothing changed, when the folder cannot be determined.
    bool SetStreamPath(const char *fileName);
    // Opens the file and attaches its lock; false when the file is unusable.
    bool onRegisterTarget() override;
    // Writes what is waiting, closes the file and detaches the lock; true.
    bool onUnregisterTarget() override;
    // Appends `text` and one line feed to the file; a null text makes the
    // stream bad until it is opened again. The writer calls it once per
    // record, in file order, on the thread writing the group; called from
    // there, the line joins the group's single write.
    virtual void WriteStream(const char *text);

    // Builds the ten-column record line (without line feed) into `out` and
    // sets mLastRecordTime. Not for concurrent use.
    void formatLog(uint64_t timestamp, Log_Level level, const char *sessionId, const char *domain,
                   const char *subDomain, const char *component, const char *detail,
                   const char *source, const char *message, std::string &out);
    // Writes the time column into `buffer` (kTimeBufferSize bytes) and sets
    // mLastRecordTime; returns its length. Not for concurrent use.
    size_t getTimeStr(uint64_t timestamp, char *buffer);
    // The calling thread's system-wide id in decimal, or "" when disabled.
    std::string getCurrentThreadID() const;
    static const char *getLogLevelString(Log_Level level);
    const std::string &getRenamedFilePath() const { return mRenamedFilePath; }
    // Bytes at which a file of a target at `level` is segmented.
    static int64_t segmentThreshold(Log_Level level);
    // Records and writes of this target's writer so far.
    GroupWriter::Stats writerStats() const { return mWriter.stats(); }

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
    // Formats the admitted record's line on the calling thread and hands it
    // to the writer; returns once it is written (or dropped).
    void writeAdmitted(const LogRecord &record) final;
    // While registered the open file moves to the new path at once (the
    // lock keeps the key of the file it was created for).
    bool useLogFile() override;

    // The log file while registered; written by the writer's thread (and
    // during set-up).
    LogFileStream mStream;
    std::unique_ptr<BinaryLock> mLock;
    bool mThreadIdEnabled;
    std::string mRenamedFilePath;
    time_t mLastSegmentCheck;
    time_t mLastRecordTime;

private:
    struct LineFields;
    // The writer's calls, made on the thread writing a group.
    class FileSink final : public GroupWriter::Sink {
    public:
        explicit FileSink(LogTargetDefault &target) : mTarget(target) {}
        void groupStarted(LockWait lock, GroupWriter::Batch &batch) override;
        void writeRecord(const GroupWriter::Record &record, GroupWriter::Batch &batch) override;
        void output(const char *data, size_t size) override;

    private:
        LogTargetDefault &mTarget;
    };

    // Builds the line of `fields`, measured by lineLength, into `out` (with
    // room past its end) and returns its length and record time.
    size_t buildLine(const LineFields &fields, char *out, time_t &seconds) const;
    // Writes the columns of `fields` before the message, at `level`, each
    // with the separator after it, into `out` (with room past their end);
    // returns where the message goes, and the record time.
    char *writeColumns(const LineFields &fields, Log_Level level, char *out, time_t &seconds) const;
    // The line's length before it is built; measures the columns of `fields`.
    size_t lineLength(LineFields &fields) const;
    // Writes out what the group holds so far.
    void flushBatch(GroupWriter::Batch &batch);
    // Appends a notice line with the time column of `first` and `message`.
    void appendNotice(const GroupWriter::Record &first, const std::string &message,
                      GroupWriter::Batch &batch);

    // LogFileRecovery.cpp, on the writer's thread.
    // At a group's first record, of `recordSecond`, when a check is due:
    // mStream is the file at mLogFilePath, opened again when it lost its name
    // or is closed, with what went to the lost file since the last check
    // copied over; mFileSize := its size, -1 when none is open. Decides the
    // notice of lost records.
    void checkLiveFile(time_t recordSecond);
    // Copies the lost file's records since the last check into mStream.
    void recoverLostTail();
    // Gives up the lost file; its records since the last check count as lost.
    void dropLostFile();
    // Bytes of the lost file beyond mLostFrom.
    int64_t lostFileTail() const;
    // After the file was opened or cut: mFileSize and the size the next
    // check starts from.
    void noteOpenedFile();
    // After a segmentation: as noteOpenedFile, and the retry size of the
    // next cut.
    void afterSegmentCheck(bool cutDue);
    // True when the file has reached the size at which a cut is tried.
    bool cutDue(const GroupWriter::Batch &batch) const;
    // Appends the notice of lost records decided by checkLiveFile.
    void appendLostNotice(const GroupWriter::Record &first, GroupWriter::Batch &batch);
    // Writes whole lines to mStream; what cannot be written is counted.
    void writeOut(const char *data, size_t size);
    // Counts the records among `size` bytes of lines as lost.
    void countLost(const char *data, size_t size);

    // Written by the writer's thread only (or during set-up).
    GroupWriter::Batch *mBatch = nullptr;
    const GroupWriter::Record *mCurrentRecord = nullptr;
    // The group being written went out without the lock (its wait timed
    // out, or the lock is unusable).
    bool mGroupUnlocked = false;
    // The lock notice is due before the group's first record.
    bool mNoticePending = false;
    time_t mLastLockNotice;
    // The open file's size as this process last saw it (its last check and
    // its own writes since), -1 when none is open.
    int64_t mFileSize = -1;
    // After a cut that could not be made, the size at which it is tried again.
    int64_t mNextCutSize = 0;
    // The open file is to be checked at the group's first record.
    bool mCheckPending = false;
    // The record second of the last check, and what this process wrote and
    // the file's size then.
    time_t mLastCheckSecond = 0;
    int64_t mBytesSinceCheck = 0;
    uint64_t mRecordsSinceCheck = 0;
    int64_t mSizeAtCheck = 0;
    // The live file after it lost its name: still written while no file can
    // be opened at the path, and copied from mLostFrom into the next one.
    LogFileStream mLostFile;
    int64_t mLostFrom = 0;
    uint64_t mRecordsInLostFile = 0;
    // Records that could not be written and are not yet announced.
    uint64_t mLostRecords = 0;
    // The file was opened again and that is not yet announced.
    bool mReopened = false;
    // The notice of lost records is due before the group's first record.
    bool mLostNoticePending = false;
    // Lines of notices in the batch, and the lost records a notice there
    // announces: they are subtracted once the batch is written.
    size_t mNoticeLines = 0;
    uint64_t mAnnouncedLost = 0;
    // Writes fail (reported on standard error once until one succeeds).
    bool mWriteFailing = false;
    // The file ends inside a line that could not be taken back: the next
    // write starts with a line feed.
    bool mNeedLineEnd = false;
    FileSink mSink{*this};
    GroupWriter mWriter{mSink};
};

}  // namespace tamber
