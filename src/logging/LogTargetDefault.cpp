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

#include "logging/BinaryLock.h"
#include "logging/LogPaths.h"

namespace tamber {

namespace {

const char *const kTokenNotice = "Found access/device token. Log skipped.";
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

// Copies a piece of a line. Separators and most columns are short; copies
// of fixed size compile to plain moves where a library call would cost more
// than the copy itself.
inline __attribute__((always_inline)) char *put(char *at, const char *text, size_t length) {
    if (length > 16) {
        std::memcpy(at, text, length);
    } else if (length >= 8) {
        std::memcpy(at, text, 8);
        std::memcpy(at + length - 8, text + length - 8, 8);
    } else if (length >= 4) {
        std::memcpy(at, text, 4);
        std::memcpy(at + length - 4, text + length - 4, 4);
    } else if (length > 0) {
        at[0] = text[0];
        at[length / 2] = text[length / 2];
        at[length - 1] = text[length - 1];
    }
    return at + length;
}

// The calling thread's id, asked of the system once per thread. A forked
// child's only thread has a new id, so the cache is dropped in the child.
thread_local int32_t tCachedThreadId = 0;

void forgetThreadId() {
    tCachedThreadId = 0;
}

int32_t currentThreadId() {
    if (tCachedThreadId == 0) {
        static const int registered = ::pthread_atfork(nullptr, nullptr, forgetThreadId);
        (void)registered;
        tCachedThreadId = static_cast<int32_t>(::gettid());
    }
    return tCachedThreadId;
}

}  // namespace

// The values of one record's line; the texts belong to the caller of
// writeLog (or formatLog) and any of them may be null.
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
    int32_t threadId;
};

// A record between its admission and its line in the file. It lives on the
// stack of the logging thread, which waits in writeLog until `done`. `next`
// and `sleeping` are guarded by mQueueMutex; once the writer has set `done`
// it no longer touches the record, so the waiting thread may return at once.
struct LogTargetDefault::PendingRecord {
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
      mCachedTime{},
      mCachedTimeLength(0) {}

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

bool LogTargetDefault::writeLog(Log_Level level, const char *sessionId, const char *domain,
                                const char *subDomain, const char *component, const char *detail,
                                const char *source, const char *format, va_list *args,
                                uint64_t timestamp) {
    if (!admits(level)) return true;
    // A record without any message text has nothing to write.
    if (format == nullptr) return true;

    PendingRecord record;
    RecordFields &fields = record.fields;
    // The message depends on nothing the lock guards, so it is expanded on
    // the logging thread, before queueing.
    char formatted[kMessageBufferSize];
    if (args != nullptr) {
        // The formatter gets one byte less than the buffer, as the stored
        // logs have always been cut at 4094 characters.
        const int length = std::vsnprintf(formatted, kMessageBufferSize - 1, format, *args);
        if (length < 0) formatted[0] = '\0';
        fields.message = formatted;
        fields.messageLength =
            length < 0 ? 0 : std::min(static_cast<size_t>(length), kMessageBufferSize - 2);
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
    fields.threadId = currentThreadId();

    // Nobody is writing: this thread writes at once, its own record first.
    if (takeWriterRole()) {
        writeAsWriter(&record);
        return true;
    }

    std::unique_lock<std::mutex> queue(mQueueMutex);
    if (mQueueTail != nullptr)
        mQueueTail->next = &record;
    else
        mQueueHead = &record;
    mQueueTail = &record;
    for (bool spun = false;;) {
        if (record.done.load(std::memory_order_acquire)) return true;
        if (takeWriterRole()) {
            // Every record still queued (this one among them) is this
            // thread's to write now.
            PendingRecord *group = takeQueue();
            queue.unlock();
            if (group != nullptr) writeAsWriter(group);
            return true;
        }
        if (!spun) {
            spun = true;
            queue.unlock();
            if (spinWhileQueued(record)) return true;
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
    return mWriterActive.compare_exchange_strong(idle, true, std::memory_order_acquire,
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
    PendingRecord *first = mQueueHead;
    mQueueHead = mQueueTail = nullptr;
    return first;
}

void LogTargetDefault::writeAsWriter(PendingRecord *group) {
    LockHold hold(mLock.get());
    size_t written = 0;
    for (;;) {
        written += writeGroup(group, hold.held());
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
    mWriterActive.store(false, std::memory_order_release);
    // A spinning head notices by itself; a sleeping one is woken.
    if (mQueueHead != nullptr && mQueueHead->sleeping) mQueueHead->wake.notify_one();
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

size_t LogTargetDefault::writeGroup(PendingRecord *first, bool lockHeld) {
    size_t count = 0;
    for (PendingRecord *record = first; record != nullptr; record = record->next)
        ++count;
    if (!lockHeld) return count;
    // Logging never fails visibly: a group that cannot be built is lost.
    try {
        mGroup.clear();
        for (PendingRecord *record = first; record != nullptr; record = record->next) {
            if (mLastRecordTime - mLastSegmentCheck >= kSegmentCheckInterval) {
                // The lines so far belong to the file before segmentation.
                if (!mGroup.empty()) WriteStream(mGroup.c_str());
                mGroup.clear();
                if (SegmentLogFile(true)) mLastSegmentCheck = mLastRecordTime;
            }
            if (!mGroup.empty()) mGroup.push_back('\n');
            appendLine(record->fields, mGroup);
        }
        // All lines in one write: WriteStream ends the last with a line feed.
        if (!mGroup.empty()) WriteStream(mGroup.c_str());
    } catch (...) {
    }
    // One huge verbatim message must not keep its buffer for the process's life.
    if (mGroup.capacity() > kMaxKeptBufferCapacity)
        std::string().swap(mGroup);
    else
        mGroup.clear();
    return count;
}

void LogTargetDefault::WriteStream(const char *text) {
    if (text == nullptr) {
        mStream.setBad();
        return;
    }
    // Text and line feed leave in one write, so a line is never split
    // between two writers.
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
    const RecordFields fields{level,     sessionId,        domain,
                              subDomain, component,        detail,
                              source,    message,          std::strlen(message),
                              timestamp, currentThreadId()};
    out.clear();
    appendLine(fields, out);
}

void LogTargetDefault::appendLine(const RecordFields &fields, std::string &out) {
    char time[kTimeBufferSize];
    const size_t timeLength = getTimeStr(fields.timestamp, time);
    Log_Level level = fields.level;
    const char *message = fields.message;
    size_t messageLength = fields.messageLength;
    if (looksLikeToken(message, messageLength)) {
        message = kTokenNotice;
        messageLength = std::strlen(kTokenNotice);
        level = LOG_LEVEL_WARN;
    }
    const char *levelName = getLogLevelString(level);
    const size_t levelLength = std::strlen(levelName);
    char threadText[12];
    char *const threadEnd = threadText + sizeof threadText;
    const char *threadStart = mThreadIdEnabled ? formatInt(fields.threadId, threadEnd) : threadEnd;
    const size_t threadLength = static_cast<size_t>(threadEnd - threadStart);

    const char *columns[] = {fields.sessionId, fields.domain, fields.subDomain,
                             fields.component, fields.detail, fields.source};
    size_t columnLengths[6];
    size_t total = timeLength + 2 + levelLength + threadLength + messageLength;
    for (size_t i = 0; i < 6; ++i)
        total += columnLengths[i] = textLength(columns[i]);
    const char *separator = mSeparator.data();
    const size_t separatorLength = mSeparator.size();
    total += 9 * separatorLength;

    // Sized once, filled in place.
    const size_t start = out.size();
    out.resize(start + total);
    char *at = &out[start];
    at = put(at, time, timeLength);
    at = put(at, separator, separatorLength);
    *at++ = '[';
    at = put(at, levelName, levelLength);
    *at++ = ']';
    at = put(at, separator, separatorLength);
    for (size_t i = 0; i < 6; ++i) {
        at = put(at, columns[i], columnLengths[i]);
        at = put(at, separator, separatorLength);
    }
    at = put(at, threadStart, threadLength);
    at = put(at, separator, separatorLength);
    put(at, message, messageLength);
}

size_t LogTargetDefault::getTimeStr(uint64_t timestamp, char *buffer) {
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
    // "%s:%.3d" of the cached text and the milliseconds, cut to the buffer.
    size_t length = mCachedTimeLength;
    std::memcpy(buffer, mCachedTime, length);
    const char tail[4] = {':', static_cast<char>('0' + milliseconds / 100),
                          static_cast<char>('0' + milliseconds / 10 % 10),
                          static_cast<char>('0' + milliseconds % 10)};
    const size_t room = kTimeBufferSize - 1 - length;
    const size_t tailLength = room < sizeof tail ? room : sizeof tail;
    std::memcpy(buffer + length, tail, tailLength);
    length += tailLength;
    buffer[length] = '\0';
    return length;
}

std::string LogTargetDefault::getCurrentThreadID() const {
    if (!mThreadIdEnabled) return std::string();
    return std::to_string(currentThreadId());
}

const char *LogTargetDefault::getLogLevelString(Log_Level level) {
    return logLevelName(level);
}

}  // namespace tamber
