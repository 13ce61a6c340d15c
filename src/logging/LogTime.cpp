// Dates and times for log records and segment names, and the kernel release.
//
// Local times are broken down with localtime_r and written with strftime, so
// no call shares the C library's static time buffer.
//
// Threads: every function may be called from any thread; none keeps state.
#include "logging/LogPaths.h"

#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace tamber {

namespace {

bool formatLocalTime(time_t when, const char *format, std::string &out) {
    struct tm local;
    if (!::localtime_r(&when, &local)) return false;
    char buffer[256];
    size_t length = ::strftime(buffer, sizeof buffer, format, &local);
    if (length == 0) return false;
    out.assign(buffer, length);
    return true;
}

}  // namespace

void getCurrentTime(struct timeval &now) {
    ::gettimeofday(&now, nullptr);
}

bool getOffSetDate(std::string &date, int days) {
    time_t when = ::time(nullptr) + static_cast<time_t>(days) * 86400;
    return formatLocalTime(when, "%Y-%m-%d", date);
}

bool getDatetime(std::string &datetime) {
    return getDatetimeAt(::time(nullptr), datetime);
}

bool getDatetimeAt(time_t when, std::string &datetime) {
    return formatLocalTime(when, "%Y-%m-%d %H-%M-%S", datetime);
}

bool utilGetCurrentOSVersion(long &major, long &minor, long &maintenance) {
    struct utsname names;
    if (::uname(&names) != 0) return false;
    long parts[3];
    const char *cursor = names.release;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (*cursor != '.') return false;
            ++cursor;
        }
        char *after = nullptr;
        errno = 0;
        parts[i] = std::strtol(cursor, &after, 10);
        if (after == cursor || errno != 0) return false;
        cursor = after;
    }
    major = parts[0];
    minor = parts[1];
    maintenance = parts[2];
    return true;
}

}  // namespace tamber
