// Registration, admission, formatting and the file side of the writer's
// groups. The maintenance operations (segmentation and retention) are in
// LogFileMaintenance.cpp; the grouping itself is GroupWriter's.
#include "logging/LogTargetDefault.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>

#include "logging/BinaryLock.h"
#include "logging/LogPaths.h"
#include "logging/MessageFormat.h"
#include "logging/TextCopy.h"
#include "logging/TokenShape.h"

namespace tamber {

namespace {

const char *const kTokenNotice = "Found access/device token. Log skipped.";
// The separator of every target; lines with another one take a slower path.
constexpr char kStandardSeparator[] = " | ";

// The decimal of `value` as "%d" writes it, ending at `end` of a buffer of
// at least 11 bytes; returns where it starts.
char *formatInt(int32_t value, char *end) {
    uint32_t magnitude =
        value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    do {
        *--end = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) *--end = '-';
    return end;
}

// Most columns are empty: they cost no call.
size_t textLength(const char *text) {
    return text == nullptr || *text == '\0' ? 0 : std::strlen(text);
}

// A line is written with some fixed-size copies that may run past its end:
// the buffer it goes to has this many bytes of room beyond the line.
constexpr size_t kLineSlack = 32;

// "[" level name "]", in a buffer longer than any of them so that it is
// copied whole.
struct BracketedLevel {
    char text[16];
    size_t length;
};

// The names of logLevelName in brackets.
constexpr BracketedLevel kBracketedLevels[] = {
    {"[ALL]", 5},  {"[TRACE]", 7}, {"[DEBUG]", 7}, {"[INFO]", 6},
    {"[WARN]", 6}, {"[ERROR]", 7}, {"[FATAL]", 7}, {"[NONE]", 6},
};

const BracketedLevel &bracketedLevel(Log_Level level) {
    switch (level) {
        case LOG_LEVEL_TRACE:
            return kBracketedLevels[1];
        case LOG_LEVEL_DEBUG:
            return kBracketedLevels[2];
        case LOG_LEVEL_INFO:
            return kBracketedLevels[3];
        case LOG_LEVEL_WARN:
            return kBracketedLevels[4];
        case LOG_LEVEL_ERROR:
            return kBracketedLevels[5];
        case LOG_LEVEL_FATAL:
            return kBracketedLevels[6];
        case LOG_LEVEL_NONE:
            return kBracketedLevels[7];
        default:
            return kBracketedLevels[0];
    }
}

const char *const kLockNotice = "Log lock held too long; records written without it";
// Bytes of a line built on the logging thread's stack; longer ones (verbatim
// messages, long columns) go to the heap.
constexpr size_t kStackLineSize = 8192;

constexpr int64_t kTraceThreshold = 52428800;  // 50 MiB at level 10
constexpr int64_t kDebugThreshold = 20971520;  // 20 MiB at level 20
constexpr int64_t kOtherThreshold = 10485760;  // 10 MiB at any other level

// The calling thread's id and its decimal text, asked of the system once per
// thread. A forked child's only thread has a new id, so the cache is dropped
// in the child. `id` 0 means not asked yet; `text` has room beyond the
// longest id, so lines copy it whole. Plain data: a thread's copy needs no
// destructor, which would keep the library loaded after dlclose.
struct ThreadIdText {
    int32_t id;
    uint32_t length;
    char text[16];
};
static_assert(std::is_trivially_destructible<ThreadIdText>::value, "no per-thread destructor");
thread_local ThreadIdText tThreadId;

// The "%x %X" text of one second, kept per thread: records of the same
// second reuse it. `valid` false means not made yet. Plain data, as above.
struct TimeText {
    time_t second;
    bool valid;
    size_t length;
    char text[LogTargetDefault::kTimeBufferSize];
};
static_assert(std::is_trivially_destructible<TimeText>::value, "no per-thread destructor");
thread_local TimeText tTimeText;

void forgetThreadId() {
    tThreadId.id = 0;
}

const ThreadIdText &currentThreadId() {
    if (tThreadId.id == 0) {
        const int32_t id = static_cast<int32_t>(::gettid());
        char digits[12];
        char *const end = digits + sizeof digits;
        const char *start = formatInt(id, end);
        tThreadId.length = static_cast<uint32_t>(end - start);
        std::memcpy(tThreadId.text, start, tThreadId.length);
        tThreadId.id = id;
    }
    return tThreadId;
}

// localtime_r holds the C library's time zone lock, which a forked child does
// not get back if another thread held it at the fork: the logging threads
// take it only inside this mutex, which fork() waits for.
std::mutex gTimeFormatting;

void lockTimeFormatting() {
    gTimeFormatting.lock();
}

void unlockTimeFormatting() {
    gTimeFormatting.unlock();
}

// Registered when the library is loaded, not on first use: a first use
// racing with fork() would leave the child waiting for an initialisation
// that only the parent finishes.
const int kForkHandlers[] = {
    ::pthread_atfork(nullptr, nullptr, forgetThreadId),
    ::pthread_atfork(lockTimeFormatting, unlockTimeFormatting, unlockTimeFormatting),
};

// The record time of `timestamp` (0: now): its seconds, its milliseconds, and
// the calling thread's "%x %X" text of those seconds.
struct RecordTime {
    time_t seconds;
    int milliseconds;
    const TimeText *text;
};

RecordTime recordTime(uint64_t timestamp) {
    RecordTime time;
    if (timestamp == 0) {
        struct timeval now;
        getCurrentTime(now);
        time.seconds = now.tv_sec;
        time.milliseconds = static_cast<int>(now.tv_usec / 1000);
    } else {
        time.seconds = static_cast<time_t>(timestamp / 1000);
        time.milliseconds = static_cast<int>(timestamp % 1000);
    }
    TimeText &cache = tTimeText;
    if (!cache.valid || cache.second != time.seconds) {
        struct tm local;
        cache.length = 0;
        std::lock_guard<std::mutex> formatting(gTimeFormatting);
        if (::localtime_r(&time.seconds, &local) != nullptr)
            cache.length = std::strftime(cache.text, sizeof cache.text, "%x %X", &local);
        cache.text[cache.length] = '\0';
        cache.second = time.seconds;
        cache.valid = true;
    }
    time.text = &cache;
    return time;
}

// The ":mmm" of every millisecond: the "%s:%.3d" tail of the time column.
struct MillisecondTails {
    char text[1000][4];
    constexpr MillisecondTails() : text() {
        for (int millisecond = 0; millisecond < 1000; ++millisecond) {
            text[millisecond][0] = ':';
            text[millisecond][1] = static_cast<char>('0' + millisecond / 100);
            text[millisecond][2] = static_cast<char>('0' + millisecond / 10 % 10);
            text[millisecond][3] = static_cast<char>('0' + millisecond % 10);
        }
    }
};
constexpr MillisecondTails kMillisecondTails;

// The ":mmm" after the time text (four bytes), and in `length` how much of
// it fits the time buffer.
const char *timeTail(const RecordTime &time, size_t &length) {
    const size_t room = LogTargetDefault::kTimeBufferSize - 1 - time.text->length;
    length = room < 4 ? room : 4;
    return kMillisecondTails.text[time.milliseconds];
}

}  // namespace

// The values of one record's line; the texts belong to the caller and any
// of them may be null. lineLength measures the columns into columnLengths,
// which buildLine then uses.
struct LogTargetDefault::LineFields {
    Log_Level level;
    const char *columns[6];
    const char *message;
    size_t messageLength;
    uint64_t timestamp;
    size_t columnLengths[6];
};

LogTargetDefault::LogTargetDefault(const char *identifier)
    : LogTargetBase(identifier),
      // Linux always has a system-wide thread id to show.
      mThreadIdEnabled(true),
      mLastSegmentCheck(0),
      mLastRecordTime(0),
      mLastLockNotice(0) {}

LogTargetDefault::~LogTargetDefault() {
    if (mLock) {
        mLock->finalize();
        mLock.reset();
    }
    mStream.close();
}

int64_t LogTargetDefault::segmentThreshold(Log_Level level) {
    if (level == LOG_LEVEL_TRACE) return kTraceThreshold;
    if (level == LOG_LEVEL_DEBUG) return kDebugThreshold;
    return kOtherThreshold;
}

bool LogTargetDefault::SetStreamHandle(LogFileStream &stream) {
    bool created = false;
    if (!stream.open(mLogFilePath, &created)) return false;
    if (created && ::fchmod(stream.fd(), 0666) != 0)
        std::fprintf(stderr, "\n Error Set File permissions. errno = %s", std::strerror(errno));
    return stream.good();
}

bool LogTargetDefault::SetStreamPath(const char *fileName) {
    if (fileName == nullptr) return false;
    std::string path;
    if (!getTempPath(path) || !appendPath(path, fileName)) return false;
    mLogFilePath = path;
    return true;
}

bool LogTargetDefault::onRegisterTarget() {
    GroupWriter::Exclusive role(mWriter);
    if (!mLogFileValid) return false;
    if (mLogFilePath.empty() && !SetStreamPath(mLogFileName.c_str())) return false;
    if (!SetStreamHandle(mStream)) return false;
    if (!mLock) {
        mLock = std::make_unique<BinaryLock>();
        // A lock that cannot attach is tried again before every group; the
        // groups go out without it meanwhile (LockWait::Unusable).
        (void)mLock->create(mLogFilePath, kLockProjectNumber);
    }
    mWriter.setLock(mLock.get());
    mLastSegmentCheck = mLastRecordTime = std::time(nullptr);
    mNextCutSize = 0;
    // Segmentation only under the lock itself: a registration that waited
    // the bound in vain leaves the check to the next due one.
    if (mLock->waitBounded() == LockWait::Acquired) {
        SegmentLogFile(true);
        mLock->release();
    }
    noteOpenedFile();
    mRegistered = true;
    return true;
}

bool LogTargetDefault::onUnregisterTarget() {
    // Every record handed in before this point is written first.
    GroupWriter::Exclusive role(mWriter);
    mStream.close();
    mLostFile.close();
    mWriter.setLock(nullptr);
    if (mLock) {
        mLock->finalize();
        mLock.reset();
    }
    mRegistered = false;
    return true;
}

bool LogTargetDefault::useLogFile() {
    if (!mRegistered) return LogTargetBase::useLogFile();
    return SetStreamHandle(mStream);
}

void LogTargetDefault::writeAdmitted(const LogRecord &record) {
    const char *const format = record.format;
    va_list *const args = record.args;

    // The column lengths are left to lineLength.
    LineFields fields;
    fields.level = record.level;
    fields.columns[0] = record.sessionId;
    fields.columns[1] = record.domain;
    fields.columns[2] = record.subDomain;
    fields.columns[3] = record.component;
    fields.columns[4] = record.detail;
    fields.columns[5] = record.source;
    fields.message = format;
    fields.timestamp = record.timestamp;
    // A message to expand is expanded in place, after the columns, and is
    // at most this long.
    fields.messageLength = args != nullptr ? kMessageBufferSize : std::strlen(format);
    // The message and the line depend on nothing the lock guards, so they
    // are built on the logging thread, before the lock.
    // Logging never fails visibly: a line that cannot be built is lost.
    try {
        const size_t length = lineLength(fields);
        char stackLine[kStackLineSize];
        std::unique_ptr<char[]> heapLine;
        char *line = stackLine;
        if (length + kLineSlack > sizeof stackLine) {
            heapLine = std::make_unique<char[]>(length + kLineSlack);
            line = heapLine.get();
        }
        GroupWriter::Record built{line, 0, 0};
        if (args == nullptr) {
            built.length = buildLine(fields, line, built.seconds);
        } else {
            char *const message = writeColumns(fields, fields.level, line, built.seconds);
            fields.messageLength = formatLogMessage(message, kMessageBufferSize, format, args);
            built.length = static_cast<size_t>(message - line) + fields.messageLength;
            if (looksLikeToken(message, fields.messageLength)) {
                // The notice replaces the message, and the columns name its
                // level.
                fields.message = kTokenNotice;
                fields.messageLength = std::strlen(kTokenNotice);
                fields.level = LOG_LEVEL_WARN;
                built.length = buildLine(fields, line, built.seconds);
            }
        }
        line[built.length] = '\0';
        mWriter.write(built);
    } catch (...) {
    }
}

void LogTargetDefault::FileSink::groupStarted(LockWait lock, GroupWriter::Batch &) {
    LogTargetDefault &target = mTarget;
    target.mGroupUnlocked = lock != LockWait::Acquired;
    target.mCheckPending = true;
    if (!target.mGroupUnlocked) return;
    const time_t now = std::time(nullptr);
    if (target.mLastLockNotice != 0 && now - target.mLastLockNotice < kLockNoticeInterval) return;
    target.mLastLockNotice = now;
    target.mNoticePending = true;
}

void LogTargetDefault::appendNotice(const GroupWriter::Record &first, const std::string &message,
                                    GroupWriter::Batch &batch) {
    // The time column of the group's first record: the writer's thread
    // formats no time of its own.
    const std::string line(first.line, first.length);
    const size_t timeLength = std::min(line.find(mSeparator), line.size());
    std::string notice = line.substr(0, timeLength);
    notice += mSeparator;
    notice += bracketedLevel(LOG_LEVEL_WARN).text;
    // Six empty columns, the thread id, then the message.
    for (int column = 0; column < 8; ++column)
        notice += mSeparator;
    notice.insert(notice.size() - mSeparator.size(), getCurrentThreadID());
    notice += message;
    batch.append(notice.data(), notice.size());
    ++mNoticeLines;
}

void LogTargetDefault::FileSink::writeRecord(const GroupWriter::Record &record,
                                             GroupWriter::Batch &batch) {
    LogTargetDefault &target = mTarget;
    if (target.mCheckPending) {
        target.mCheckPending = false;
        target.checkLiveFile(record.seconds);
    }
    // The size check needs the lock; without it (a timed-out wait) the
    // group only appends. The check compares the previous record's time
    // with the last check, and the file's size with the threshold.
    if (!target.mGroupUnlocked && target.mRegistered) {
        const bool bySize = target.cutDue(batch);
        if (bySize || target.mLastRecordTime - target.mLastSegmentCheck >= kSegmentCheckInterval) {
            // The lines so far belong to the file before the cut.
            target.flushBatch(batch);
            if (target.SegmentLogFile(true)) target.mLastSegmentCheck = target.mLastRecordTime;
            target.afterSegmentCheck(bySize);
        }
    }
    if (target.mNoticePending) {
        target.mNoticePending = false;
        target.appendNotice(record, kLockNotice, batch);
    }
    if (target.mLostNoticePending) target.appendLostNotice(record, batch);
    target.mLastRecordTime = record.seconds;
    ++target.mRecordsSinceCheck;
    target.mBatch = &batch;
    target.mCurrentRecord = &record;
    // Cleared also when an override throws.
    struct Restore {
        LogTargetDefault &target;
        ~Restore() {
            target.mBatch = nullptr;
            target.mCurrentRecord = nullptr;
        }
    } restore{target};
    target.WriteStream(record.line);
}

void LogTargetDefault::FileSink::output(const char *data, size_t size) {
    mTarget.writeOut(data, size);
}

void LogTargetDefault::flushBatch(GroupWriter::Batch &batch) {
    if (batch.size() == 0) return;
    mSink.output(batch.data(), batch.size());
    batch.clear();
}

void LogTargetDefault::WriteStream(const char *text) {
    if (text == nullptr) {
        mStream.setBad();
        return;
    }
    if (mBatch != nullptr) {
        // Called by the writer: the line joins its group's single write.
        const size_t length = mCurrentRecord != nullptr && text == mCurrentRecord->line
                                  ? mCurrentRecord->length
                                  : std::strlen(text);
        mBatch->append(text, length);
        return;
    }
    // Text and line feed leave in one write, so a line is never split
    // between two writers.
    std::string line(text);
    line.push_back('\n');
    mStream.append(line.data(), line.size());
}

void LogTargetDefault::formatLog(uint64_t timestamp, Log_Level level, const char *sessionId,
                                 const char *domain, const char *subDomain, const char *component,
                                 const char *detail, const char *source, const char *message,
                                 std::string &out) {
    if (message == nullptr) message = "";
    LineFields fields{level,     {sessionId, domain, subDomain, component, detail, source},
                      message,   std::strlen(message),
                      timestamp, {}};
    out.resize(lineLength(fields) + kLineSlack);
    time_t seconds;
    out.resize(buildLine(fields, &out[0], seconds));
    mLastRecordTime = seconds;
}

size_t LogTargetDefault::lineLength(LineFields &fields) const {
    // The time column's length is that of the longest text it can have.
    size_t length = kTimeBufferSize + 8 + 9 * mSeparator.size() + fields.messageLength +
                    sizeof(ThreadIdText::text) + std::strlen(kTokenNotice);
    for (size_t column = 0; column < 6; ++column) {
        fields.columnLengths[column] = textLength(fields.columns[column]);
        length += fields.columnLengths[column];
    }
    return length;
}

char *LogTargetDefault::writeColumns(const LineFields &fields, Log_Level level, char *out,
                                     time_t &seconds) const {
    const RecordTime time = recordTime(fields.timestamp);
    seconds = time.seconds;
    size_t tailLength;
    const char *const tail = timeTail(time, tailLength);
    const BracketedLevel &levelText = bracketedLevel(level);
    const ThreadIdText *thread = mThreadIdEnabled ? &currentThreadId() : nullptr;
    const TimeText &timeText = *time.text;
    char *at = out;

    // The time text, the level and the thread id lie in buffers longer than
    // the copies, and the room past the columns takes what runs past them.
    auto write = [&](auto separator) {
        if (timeText.length <= 24)
            std::memcpy(at, timeText.text, 24);
        else
            std::memcpy(at, timeText.text, timeText.length);
        at += timeText.length;
        std::memcpy(at, tail, 4);
        at = separator(at + tailLength);
        std::memcpy(at, levelText.text, 8);
        at = separator(at + levelText.length);
        for (size_t column = 0; column < 6; ++column) {
            const size_t length = fields.columnLengths[column];
            if (length != 0) at = copyText(at, fields.columns[column], length);
            at = separator(at);
        }
        if (thread != nullptr) {
            std::memcpy(at, thread->text, 12);
            at += thread->length;
        }
        return separator(at);
    };
    if (mSeparator.size() == 3 && std::memcmp(mSeparator.data(), kStandardSeparator, 3) == 0)
        return write([](char *to) {
            std::memcpy(to, kStandardSeparator, 3);
            return to + 3;
        });
    return write([this](char *to) { return copyText(to, mSeparator.data(), mSeparator.size()); });
}

size_t LogTargetDefault::buildLine(const LineFields &fields, char *out, time_t &seconds) const {
    Log_Level level = fields.level;
    const char *message = fields.message;
    size_t messageLength = fields.messageLength;
    if (looksLikeToken(message, messageLength)) {
        message = kTokenNotice;
        messageLength = std::strlen(kTokenNotice);
        level = LOG_LEVEL_WARN;
    }
    char *const at = writeColumns(fields, level, out, seconds);
    return static_cast<size_t>(copyText(at, message, messageLength) - out);
}

size_t LogTargetDefault::getTimeStr(uint64_t timestamp, char *buffer) {
    const RecordTime time = recordTime(timestamp);
    size_t tailLength;
    const char *const tail = timeTail(time, tailLength);
    std::memcpy(buffer, time.text->text, time.text->length);
    std::memcpy(buffer + time.text->length, tail, tailLength);
    const size_t length = time.text->length + tailLength;
    buffer[length] = '\0';
    mLastRecordTime = time.seconds;
    return length;
}

std::string LogTargetDefault::getCurrentThreadID() const {
    if (!mThreadIdEnabled) return std::string();
    const ThreadIdText &thread = currentThreadId();
    return std::string(thread.text, thread.length);
}

const char *LogTargetDefault::getLogLevelString(Log_Level level) {
    return logLevelName(level);
}

}  // namespace tamber
