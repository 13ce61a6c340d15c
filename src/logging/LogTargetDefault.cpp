// Registration, admission, formatting and writing of the file target. The
// maintenance operations (segmentation and retention) are in
// LogFileMaintenance.cpp.
#include "logging/LogTargetDefault.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>
#include <typeinfo>

#include "logging/BinaryLock.h"
#include "logging/LogPaths.h"
#include "logging/MessageFormat.h"
#include "logging/TextCopy.h"

namespace tamber {

namespace {

const char *const kTokenNotice = "Found access/device token. Log skipped.";
// The separator of every target; lines with another one take a slower path.
constexpr char kStandardSeparator[] = " | ";
constexpr size_t kMaxKeptBufferCapacity = 65536;
// How long a thread whose record is queued behind a writer watches for it
// before it sleeps: about the time of one group of records.
constexpr std::chrono::microseconds kSpinBudget(50);

// Holds the cross-process lock, also when writing throws.
class LockHold {
public:
    explicit LockHold(BinaryLock *lock) : mLock(lock && lock->wait() ? lock : nullptr) {}
    ~LockHold() {
        if (mLock) mLock->release();
    }
    LockHold(const LockHold &) = delete;
    LockHold &operator=(const LockHold &) = delete;
    bool held() const { return mLock != nullptr; }

private:
    BinaryLock *mLock;
};

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The first "eyJ" that starts at or after `from`, or null. 'J' is rare in
// log text, so the search looks for it and checks the two bytes before.
const char *findTokenStart(const char *from, const char *end) {
    for (const char *p = from + 2; p < end; ++p) {
        p = static_cast<const char *>(std::memchr(p, 'J', static_cast<size_t>(end - p)));
        if (p == nullptr) return nullptr;
        if (p[-2] == 'e' && p[-1] == 'y') return p - 2;
    }
    return nullptr;
}

// True when the message has the shape of an encoded token: "eyJ" and, from
// that point on, ".eyJ".
bool looksLikeToken(const char *message, size_t length) {
    const char *end = message + length;
    const char *first = findTokenStart(message, end);
    if (first == nullptr) return false;
    for (const char *p = first + 1; (p = findTokenStart(p, end)) != nullptr; ++p)
        if (p[-1] == '.') return true;
    return false;
}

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

// The calling thread's id and its decimal text, asked of the system once per
// thread. A forked child's only thread has a new id, so the cache is dropped
// in the child. Zero-initialised; `id` 0 means not asked yet.
// `text` has room beyond the longest id, so lines copy it whole.
struct ThreadIdText {
    int32_t id;
    uint32_t length;
    char text[16];
};
thread_local ThreadIdText tThreadId;

void forgetThreadId() {
    tThreadId.id = 0;
}

const ThreadIdText &currentThreadId() {
    if (tThreadId.id == 0) {
        static const int registered = ::pthread_atfork(nullptr, nullptr, forgetThreadId);
        (void)registered;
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

}  // namespace

// The values of one record's line; the texts belong to the caller of
// writeLog (or formatLog) and any of them may be null. The logging thread's
// id text is copied in, so that a writer on another thread does not read
// that thread's storage.
struct LogTargetDefault::RecordFields {
    Log_Level level;
    const char *sessionId;
    const char *domain;
    const char *subDomain;
    const char *component;
    const char *detail;
    const char *source;
    const char *message;
    size_t messageLength;
    uint64_t timestamp;
    size_t threadLength;
    char threadText[16];
};

// A record between its admission and its line in the file. It lives on the
// stack of the logging thread, which waits in writeLog until `done`. `next`
// and `sleeping` are guarded by mQueueMutex; once the writer has set `done`
// it no longer touches the record, so the waiting thread may return at once.
struct LogTargetDefault::PendingRecord {
    explicit PendingRecord(const RecordFields &values) : fields(values) {}
    RecordFields fields;
    PendingRecord *next = nullptr;
    bool sleeping = false;
    std::atomic<bool> done{false};
    std::condition_variable wake;
};

LogTargetDefault::LogTargetDefault(const char *identifier)
    : LogTargetBase(identifier),
      // Linux always has a system-wide thread id to show.
      mThreadIdEnabled(true),
      mLastSegmentCheck(0),
      mLastRecordTime(0),
      mCachedTimeSecond(std::numeric_limits<time_t>::min()),
      mCachedTimeLength(0),
      mCachedTime{} {}

LogTargetDefault::~LogTargetDefault() {
    if (mLock) {
        mLock->finalize();
        mLock.reset();
    }
    mStream.close();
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
    WriterRole role(*this);
    if (!mLogFileValid) return false;
    if (mLogFilePath.empty() && !SetStreamPath(mLogFileName.c_str())) return false;
    if (!SetStreamHandle(mStream)) return false;
    if (!mLock) {
        mLock = std::make_unique<BinaryLock>();
        // A lock that cannot attach makes every wait fail: the target then
        // writes nothing, silently.
        (void)mLock->create(mLogFilePath, kLockProjectNumber);
    }
    mLastSegmentCheck = mLastRecordTime = std::time(nullptr);
    {
        LockHold hold(mLock.get());
        if (hold.held()) SegmentLogFile(true);
    }
    // The object is complete by now: a subclass's WriteStream is honoured.
    mOwnWriteStream = typeid(*this) == typeid(LogTargetDefault);
    mRegistered = true;
    return true;
}

bool LogTargetDefault::onUnregisterTarget() {
    WriterRole role(*this);
    mStream.close();
    if (mLock) {
        mLock->finalize();
        mLock.reset();
    }
    mRegistered = false;
    return true;
}

inline __attribute__((always_inline)) void LogTargetDefault::appendGroupToStream() {
    // Its length is known and it has room for the line feed.
    mGroup[mGroupSize] = '\n';
    mStream.append(mGroup.get(), mGroupSize + 1);
}

inline __attribute__((always_inline)) void LogTargetDefault::flushGroup() {
    mGroup[mGroupSize] = '\0';
    // The call stays virtual for a subclass. For this class itself its work
    // is done right here, so the write happens in the caller's frame.
    if (mOwnWriteStream)
        appendGroupToStream();
    else
        WriteStream(mGroup.get());
    mGroupSize = 0;
}

bool LogTargetDefault::writeLog(Log_Level level, const char *sessionId, const char *domain,
                                const char *subDomain, const char *component, const char *detail,
                                const char *source, const char *format, va_list *args,
                                uint64_t timestamp) {
    if (!admits(level)) return true;
    // A record without any message text has nothing to write.
    if (format == nullptr) return true;

    RecordFields fields;
    // The message depends on nothing the lock guards, so it is expanded on
    // the logging thread, before the lock or the queue.
    char formatted[kMessageBufferSize];
    if (args != nullptr) {
        fields.message = formatted;
        fields.messageLength = formatLogMessage(formatted, kMessageBufferSize, format, args);
    } else {
        fields.message = format;
        fields.messageLength = std::strlen(format);
    }
    fields.level = level;
    fields.sessionId = sessionId;
    fields.domain = domain;
    fields.subDomain = subDomain;
    fields.component = component;
    fields.detail = detail;
    fields.source = source;
    fields.timestamp = timestamp;
    const ThreadIdText &thread = currentThreadId();
    fields.threadLength = thread.length;
    std::memcpy(fields.threadText, thread.text, sizeof fields.threadText);

    if (!takeWriterRole()) {
        writeQueued(fields);
        return true;
    }
    // Nobody else is writing: this thread writes its own record at once,
    // then what was queued meanwhile, under one hold of the lock. This path
    // stays in this frame down to the system calls.
    LockHold hold(mLock.get());
    if (hold.held()) {
        // Logging never fails visibly: a line that cannot be built is lost.
        try {
            mGroupSize = 0;
            appendToGroup(fields);
            flushGroup();
        } catch (...) {
        }
        trimGroup();
    }
    if (!leaveWriterRoleIfIdle()) writeQueuedGroups(1, hold.held());
    return true;
}

void LogTargetDefault::writeQueued(const RecordFields &fields) {
    PendingRecord record(fields);
    std::unique_lock<std::mutex> queue(mQueueMutex);
    // The head is stored before the role is tried below, so a writer that
    // leaves the role without the mutex either sees this record or leaves
    // the role free for it.
    if (mQueueTail != nullptr)
        mQueueTail->next = &record;
    else
        mQueueHead.store(&record, std::memory_order_seq_cst);
    mQueueTail = &record;
    for (bool spun = false;;) {
        if (record.done.load(std::memory_order_acquire)) return;
        if (takeWriterRole()) {
            // Every record still queued (this one among them) is this
            // thread's to write now.
            PendingRecord *group = takeQueue();
            queue.unlock();
            if (group != nullptr) {
                LockHold hold(mLock.get());
                writeGroups(group, 0, hold.held());
            } else {
                queue.lock();
                leaveWriterRole();
            }
            return;
        }
        if (!spun) {
            spun = true;
            queue.unlock();
            if (spinWhileQueued(record)) return;
            queue.lock();
            continue;
        }
        record.sleeping = true;
        record.wake.wait(queue);
        record.sleeping = false;
    }
}

bool LogTargetDefault::takeWriterRole() {
    bool idle = false;
    return mWriterActive.compare_exchange_strong(idle, true, std::memory_order_seq_cst,
                                                 std::memory_order_relaxed);
}

bool LogTargetDefault::spinWhileQueued(const PendingRecord &record) {
    const auto deadline = std::chrono::steady_clock::now() + kSpinBudget;
    for (unsigned round = 1;; ++round) {
        if (record.done.load(std::memory_order_acquire)) return true;
        if (!mWriterActive.load(std::memory_order_relaxed)) return false;
        cpuRelax();
        if (round % 64 == 0 && std::chrono::steady_clock::now() >= deadline) return false;
    }
}

LogTargetDefault::PendingRecord *LogTargetDefault::takeQueue() {
    PendingRecord *first = mQueueHead.load(std::memory_order_relaxed);
    mQueueHead.store(nullptr, std::memory_order_relaxed);
    mQueueTail = nullptr;
    return first;
}

bool LogTargetDefault::leaveWriterRoleIfIdle() {
    if (mQueueHead.load(std::memory_order_seq_cst) != nullptr) return false;
    // Nobody queued: the role is left without the mutex. A thread that
    // queues meanwhile either finds the role free or is seen here, and is
    // woken if it sleeps already.
    mWriterActive.store(false, std::memory_order_seq_cst);
    if (mQueueHead.load(std::memory_order_seq_cst) != nullptr) {
        std::lock_guard<std::mutex> queue(mQueueMutex);
        PendingRecord *head = mQueueHead.load(std::memory_order_relaxed);
        if (head != nullptr && head->sleeping) head->wake.notify_one();
    }
    return true;
}

void LogTargetDefault::writeQueuedGroups(size_t written, bool lockHeld) {
    PendingRecord *group;
    {
        std::lock_guard<std::mutex> queue(mQueueMutex);
        group = takeQueue();
        if (group == nullptr) {
            leaveWriterRole();
            return;
        }
    }
    writeGroups(group, written, lockHeld);
}

void LogTargetDefault::writeGroups(PendingRecord *group, size_t written, bool lockHeld) {
    for (;;) {
        written += writeRecords(group, lockHeld);
        std::lock_guard<std::mutex> queue(mQueueMutex);
        for (PendingRecord *record = group; record != nullptr;) {
            PendingRecord *next = record->next;
            if (record->sleeping) {
                // It cannot leave before this thread lets the mutex go.
                record->done.store(true, std::memory_order_release);
                record->wake.notify_one();
            } else {
                // From here on the record may be gone.
                record->done.store(true, std::memory_order_release);
            }
            record = next;
        }
        // Records queued meanwhile go out under the same hold, up to the
        // bound; the rest are the next writer's. The role is left before the
        // lock is released: a thread that takes it meanwhile waits for the
        // lock, and its records still come after these.
        group = written < kMaxRecordsPerHold ? takeQueue() : nullptr;
        if (group == nullptr) {
            leaveWriterRole();
            return;
        }
    }
}

void LogTargetDefault::leaveWriterRole() {
    mWriterActive.store(false, std::memory_order_seq_cst);
    // A spinning head notices by itself; a sleeping one is woken.
    PendingRecord *head = mQueueHead.load(std::memory_order_relaxed);
    if (head != nullptr && head->sleeping) head->wake.notify_one();
}

LogTargetDefault::WriterRole::WriterRole(LogTargetDefault &target) : mTarget(target) {
    // Set-up is rare and a writer holds the role for one bounded group.
    for (;;) {
        {
            std::lock_guard<std::mutex> queue(mTarget.mQueueMutex);
            if (mTarget.takeWriterRole()) return;
        }
        std::this_thread::yield();
    }
}

LogTargetDefault::WriterRole::~WriterRole() {
    std::lock_guard<std::mutex> queue(mTarget.mQueueMutex);
    mTarget.leaveWriterRole();
}

size_t LogTargetDefault::writeRecords(PendingRecord *first, bool lockHeld) {
    size_t count = 0;
    for (PendingRecord *record = first; record != nullptr; record = record->next)
        ++count;
    if (!lockHeld) return count;
    // Logging never fails visibly: a group that cannot be built is lost.
    try {
        mGroupSize = 0;
        for (PendingRecord *record = first; record != nullptr; record = record->next)
            appendToGroup(record->fields);
        // All lines in one write: WriteStream ends the last with a line feed.
        if (mGroupSize != 0) flushGroup();
    } catch (...) {
    }
    trimGroup();
    return count;
}

void LogTargetDefault::trimGroup() {
    mGroupSize = 0;
    // One huge verbatim message must not keep its buffer for the process's life.
    if (mGroupCapacity > kMaxKeptBufferCapacity) {
        mGroup.reset();
        mGroupCapacity = 0;
    }
}

void LogTargetDefault::appendToGroup(const RecordFields &fields) {
    if (mLastRecordTime - mLastSegmentCheck >= kSegmentCheckInterval) {
        // The lines so far belong to the file before segmentation.
        if (mGroupSize != 0) flushGroup();
        if (SegmentLogFile(true)) mLastSegmentCheck = mLastRecordTime;
    }
    char *const end = buildLine(fields, [this](size_t length) {
        // A line feed before the line unless it is the first; after it the
        // NUL and the byte WriteStream turns into the last line feed fit in
        // the slack.
        const size_t needed = mGroupSize + 1 + length + kLineSlack;
        if (needed > mGroupCapacity) {
            const size_t capacity = std::max(needed, std::max<size_t>(2 * mGroupCapacity, 1024));
            std::unique_ptr<char[]> grown = std::make_unique<char[]>(capacity);
            if (mGroupSize != 0) std::memcpy(grown.get(), mGroup.get(), mGroupSize);
            mGroup = std::move(grown);
            mGroupCapacity = capacity;
        }
        char *at = mGroup.get() + mGroupSize;
        if (mGroupSize != 0) *at++ = '\n';
        return at;
    });
    mGroupSize = static_cast<size_t>(end - mGroup.get());
}

void LogTargetDefault::WriteStream(const char *text) {
    if (text == nullptr) {
        mStream.setBad();
        return;
    }
    // Text and line feed leave in one write, so a line is never split
    // between two writers.
    if (text == mGroup.get()) {
        appendGroupToStream();
        return;
    }
    const size_t length = std::strlen(text);
    char local[8192];
    std::string heap;
    char *line = local;
    if (length + 1 > sizeof local) {
        heap.resize(length + 1);
        line = &heap[0];
    }
    std::memcpy(line, text, length);
    line[length] = '\n';
    mStream.append(line, length + 1);
}

void LogTargetDefault::formatLog(uint64_t timestamp, Log_Level level, const char *sessionId,
                                 const char *domain, const char *subDomain, const char *component,
                                 const char *detail, const char *source, const char *message,
                                 std::string &out) {
    if (message == nullptr) message = "";
    const ThreadIdText &thread = currentThreadId();
    RecordFields fields{level,     sessionId,     domain,
                        subDomain, component,     detail,
                        source,    message,       std::strlen(message),
                        timestamp, thread.length, {}};
    std::memcpy(fields.threadText, thread.text, sizeof fields.threadText);
    char *const end = buildLine(fields, [&out](size_t length) {
        out.resize(length + kLineSlack);
        return &out[0];
    });
    out.resize(static_cast<size_t>(end - out.data()));
}

template <typename Reserve>
char *LogTargetDefault::buildLine(const RecordFields &fields, Reserve reserve) {
    char tail[4];
    const size_t tailLength = timeTail(stampRecordTime(fields.timestamp), tail);
    Log_Level level = fields.level;
    const char *message = fields.message;
    size_t messageLength = fields.messageLength;
    if (looksLikeToken(message, messageLength)) {
        message = kTokenNotice;
        messageLength = std::strlen(kTokenNotice);
        level = LOG_LEVEL_WARN;
    }
    const BracketedLevel &levelText = bracketedLevel(level);
    const size_t threadLength = mThreadIdEnabled ? fields.threadLength : 0;
    const char *const columns[6] = {fields.sessionId, fields.domain, fields.subDomain,
                                    fields.component, fields.detail, fields.source};
    size_t columnLengths[6];
    const size_t separatorLength = mSeparator.size();
    size_t length = mCachedTimeLength + tailLength + levelText.length + threadLength +
                    messageLength + 9 * separatorLength;
    for (size_t i = 0; i < 6; ++i)
        length += columnLengths[i] = textLength(columns[i]);
    char *at = reserve(length);

    // The time text, the level and the thread id lie in buffers longer than
    // the copies, and the slack takes what runs past the line.
    auto write = [&](auto separator) {
        if (mCachedTimeLength <= 24)
            std::memcpy(at, mCachedTime, 24);
        else
            std::memcpy(at, mCachedTime, mCachedTimeLength);
        at += mCachedTimeLength;
        std::memcpy(at, tail, 4);
        at = separator(at + tailLength);
        std::memcpy(at, levelText.text, 8);
        at = separator(at + levelText.length);
        for (size_t i = 0; i < 6; ++i) {
            if (columnLengths[i] != 0) at = copyText(at, columns[i], columnLengths[i]);
            at = separator(at);
        }
        if (threadLength != 0) {
            std::memcpy(at, fields.threadText, 12);
            at += threadLength;
        }
        at = separator(at);
        return copyText(at, message, messageLength);
    };
    if (separatorLength == 3 && std::memcmp(mSeparator.data(), kStandardSeparator, 3) == 0)
        return write([](char *to) {
            std::memcpy(to, kStandardSeparator, 3);
            return to + 3;
        });
    return write([this](char *to) { return copyText(to, mSeparator.data(), mSeparator.size()); });
}

int LogTargetDefault::stampRecordTime(uint64_t timestamp) {
    time_t seconds;
    int milliseconds;
    if (timestamp == 0) {
        struct timeval now;
        getCurrentTime(now);
        seconds = now.tv_sec;
        milliseconds = static_cast<int>(now.tv_usec / 1000);
    } else {
        seconds = static_cast<time_t>(timestamp / 1000);
        milliseconds = static_cast<int>(timestamp % 1000);
    }
    mLastRecordTime = seconds;
    // The date and time text changes once a second; records in between
    // reuse it.
    if (seconds != mCachedTimeSecond) {
        struct tm local;
        mCachedTimeLength = 0;
        if (::localtime_r(&seconds, &local) != nullptr)
            mCachedTimeLength = std::strftime(mCachedTime, sizeof mCachedTime, "%x %X", &local);
        mCachedTime[mCachedTimeLength] = '\0';
        mCachedTimeSecond = seconds;
    }
    return milliseconds;
}

size_t LogTargetDefault::timeTail(int milliseconds, char tail[4]) const {
    // "%s:%.3d" of the cached text and the milliseconds, cut to the buffer.
    const unsigned value = static_cast<unsigned>(milliseconds);
    const unsigned hundreds = value / 100;
    const unsigned rest = value - hundreds * 100;
    const unsigned tens = rest / 10;
    tail[0] = ':';
    tail[1] = static_cast<char>('0' + hundreds);
    tail[2] = static_cast<char>('0' + tens);
    tail[3] = static_cast<char>('0' + (rest - tens * 10));
    const size_t room = kTimeBufferSize - 1 - mCachedTimeLength;
    return room < 4 ? room : 4;
}

size_t LogTargetDefault::getTimeStr(uint64_t timestamp, char *buffer) {
    char tail[4];
    const size_t tailLength = timeTail(stampRecordTime(timestamp), tail);
    std::memcpy(buffer, mCachedTime, mCachedTimeLength);
    std::memcpy(buffer + mCachedTimeLength, tail, tailLength);
    const size_t length = mCachedTimeLength + tailLength;
    buffer[length] = '\0';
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
