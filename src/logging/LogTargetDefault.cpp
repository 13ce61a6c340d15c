// Registration, admission, formatting and writing of the file target. The
// maintenance operations (segmentation and retention) are in
// LogFileMaintenance.cpp.
#include "logging/LogTargetDefault.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "logging/BinaryLock.h"
#include "logging/LogPaths.h"

namespace tamber {

namespace {

const char *const kTokenNotice = "Found access/device token. Log skipped.";
constexpr size_t kMaxKeptLineCapacity = 65536;

// Holds the cross-process lock for one record, also when formatting throws.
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

// True when the message has the shape of an encoded token: "eyJ" and, from
// that point on, ".eyJ".
bool looksLikeToken(const char *message) {
    const char *first = std::strstr(message, "eyJ");
    return first != nullptr && std::strstr(first, ".eyJ") != nullptr;
}

void appendColumn(std::string &out, const char *text, const std::string &separator) {
    if (text) out.append(text);
    out.append(separator);
}

// Appends the decimal of `value` without allocating.
void appendInt(std::string &out, int32_t value) {
    char digits[16];
    int length = std::snprintf(digits, sizeof digits, "%d", value);
    if (length > 0) out.append(digits, static_cast<size_t>(length));
}

int32_t currentThreadId() {
    return static_cast<int32_t>(::gettid());
}

}  // namespace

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
    std::lock_guard<std::mutex> guard(mWriteMutex);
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
    std::lock_guard<std::mutex> guard(mWriteMutex);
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

    std::lock_guard<std::mutex> guard(mWriteMutex);
    LockHold hold(mLock.get());
    if (!hold.held()) return true;

    if (mLastRecordTime - mLastSegmentCheck >= kSegmentCheckInterval && SegmentLogFile(true))
        mLastSegmentCheck = mLastRecordTime;

    const char *message = format;
    char formatted[kMessageBufferSize];
    if (args != nullptr) {
        // The formatter gets one byte less than the buffer, as the stored
        // logs have always been cut at 4094 characters.
        if (std::vsnprintf(formatted, kMessageBufferSize - 1, format, *args) < 0)
            formatted[0] = '\0';
        message = formatted;
    }
    formatLog(timestamp, level, sessionId, domain, subDomain, component, detail, source, message,
              mLine);
    WriteStream(mLine.c_str());
    // One huge verbatim message must not keep its buffer for the process's life.
    if (mLine.capacity() > kMaxKeptLineCapacity) std::string().swap(mLine);
    return true;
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
        line = heap.data();
    }
    std::memcpy(line, text, length);
    line[length] = '\n';
    mStream.append(line, length + 1);
}

void LogTargetDefault::formatLog(uint64_t timestamp, Log_Level level, const char *sessionId,
                                 const char *domain, const char *subDomain, const char *component,
                                 const char *detail, const char *source, const char *message,
                                 std::string &out) {
    char time[kTimeBufferSize];
    const size_t timeLength = getTimeStr(timestamp, time);
    if (message == nullptr) message = "";
    if (looksLikeToken(message)) {
        message = kTokenNotice;
        level = LOG_LEVEL_WARN;
    }
    out.clear();
    out.append(time, timeLength);
    out.append(mSeparator);
    out.push_back('[');
    out.append(getLogLevelString(level));
    out.push_back(']');
    out.append(mSeparator);
    appendColumn(out, sessionId, mSeparator);
    appendColumn(out, domain, mSeparator);
    appendColumn(out, subDomain, mSeparator);
    appendColumn(out, component, mSeparator);
    appendColumn(out, detail, mSeparator);
    appendColumn(out, source, mSeparator);
    if (mThreadIdEnabled) appendInt(out, currentThreadId());
    out.append(mSeparator);
    out.append(message);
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
    int length = std::snprintf(buffer, kTimeBufferSize, "%s:%.3d", mCachedTime, milliseconds);
    if (length < 0) {
        buffer[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(length) < kTimeBufferSize ? static_cast<size_t>(length)
                                                         : kTimeBufferSize - 1;
}

std::string LogTargetDefault::getCurrentThreadID() const {
    if (!mThreadIdEnabled) return std::string();
    return std::to_string(currentThreadId());
}

const char *LogTargetDefault::getLogLevelString(Log_Level level) {
    return logLevelName(level);
}

}  // namespace tamber
