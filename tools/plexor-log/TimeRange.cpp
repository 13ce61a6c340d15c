// Reading the time forms of --since and --until.
#include "TimeRange.h"

#include <cctype>
#include <cstring>
#include <ctime>
#include <string>

namespace plexorlog {

namespace {

// Turns a time typed by the user into milliseconds since 1970. parseTimeText() tries the fixed
// words, then "@" seconds, then a calendar or clock time, then a span from now, and the first form
// that fits wins. absoluteTime() and relativeTime() eat their text from the front with number()
// and literal(), but on their own copy of the view, so a failed attempt leaves the text whole for
// the next. The result is written only on success.
std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// Local midnight of the day `days` after the day of `nowMillis`.
int64_t midnight(int64_t nowMillis, int days) {
    time_t now = static_cast<time_t>(nowMillis / 1000);
    struct tm local;
    ::localtime_r(&now, &local);
    // mktime() brings the date back into range, so day 0 becomes the last day of the month before.
    // Moving by calendar days, not by 24 hours, stays right when a clock change makes a day 23 or
    // 25 hours long.
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_mday += days;
    local.tm_isdst = -1;
    return static_cast<int64_t>(::mktime(&local)) * 1000;
}

// Digits at `text`, at least one and at most `most`; advances `text`.
bool number(std::string_view &text, size_t most, int64_t &value) {
    // Digits past `most` stay in text, so the caller's next literal() or emptiness test refuses
    // them: with most 2, "175:00" gives 17 and leaves "5:00".
    size_t n = 0;
    value = 0;
    while (n < text.size() && n < most && std::isdigit(static_cast<unsigned char>(text[n])))
        value = value * 10 + (text[n++] - '0');
    text.remove_prefix(n);
    return n > 0;
}

// The view moves on only on a match, so callers can use this to try an optional character or one
// of several.
bool literal(std::string_view &text, char c) {
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
}

// "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS]", "HH:MM[:SS]".
bool absoluteTime(std::string_view text, int64_t nowMillis, int64_t &millis) {
    struct tm when;
    std::memset(&when, 0, sizeof when);
    time_t now = static_cast<time_t>(nowMillis / 1000);
    ::localtime_r(&now, &when);
    when.tm_hour = when.tm_min = when.tm_sec = 0;
    int64_t year, month, day, hour = 0, minute = 0, second = 0;
    std::string_view rest = text;
    bool hasDate = false;
    if (rest.size() >= 10 && rest[4] == '-') {
        if (!number(rest, 4, year) || !literal(rest, '-') || !number(rest, 2, month) ||
            !literal(rest, '-') || !number(rest, 2, day))
            return false;
        static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
            (month == 2 && day == 29 && !leap))
            return false;
        when.tm_year = static_cast<int>(year - 1900);
        when.tm_mon = static_cast<int>(month - 1);
        when.tm_mday = static_cast<int>(day);
        hasDate = true;
        if (rest.empty()) {
            when.tm_isdst = -1;
            millis = static_cast<int64_t>(::mktime(&when)) * 1000;
            return true;
        }
        if (!literal(rest, ' ') && !literal(rest, 'T')) return false;
    }
    if (!number(rest, 2, hour) || !literal(rest, ':') || !number(rest, 2, minute)) return false;
    if (literal(rest, ':') && !number(rest, 2, second)) return false;
    if (!rest.empty() || hour > 23 || minute > 59 || second > 60) return false;
    (void)hasDate;
    when.tm_hour = static_cast<int>(hour);
    when.tm_min = static_cast<int>(minute);
    when.tm_sec = static_cast<int>(second);
    when.tm_isdst = -1;
    millis = static_cast<int64_t>(::mktime(&when)) * 1000;
    return true;
}

// Milliseconds of one unit; 0 for an unknown unit.
int64_t unitMillis(std::string_view unit) {
    // A year is 365.25 days of 86400000 ms and a month is a twelfth of that, so these spans are
    // averages, not calendar steps.
    static const struct {
        const char *name;
        int64_t millis;
    } kUnits[] = {
        {"us", 0},
        {"usec", 0},
        {"ms", 1},
        {"msec", 1},
        {"s", 1000},
        {"sec", 1000},
        {"second", 1000},
        {"seconds", 1000},
        {"m", 60000},
        {"min", 60000},
        {"minute", 60000},
        {"minutes", 60000},
        {"h", 3600000},
        {"hr", 3600000},
        {"hour", 3600000},
        {"hours", 3600000},
        {"d", 86400000},
        {"day", 86400000},
        {"days", 86400000},
        {"w", 604800000},
        {"week", 604800000},
        {"weeks", 604800000},
        {"M", 2629800000},
        {"month", 2629800000},
        {"months", 2629800000},
        {"y", 31557600000},
        {"year", 31557600000},
        {"years", 31557600000},
    };
    // Microseconds have 0 in the table and come back as -1, because 0 already means unknown. The
    // match is case-sensitive: "m" is a minute, "M" a month.
    for (const auto &entry : kUnits)
        if (unit == entry.name) return entry.millis == 0 ? -1 : entry.millis;
    return 0;
}

// "[+-]N unit [N unit]... [ago]".
bool relativeTime(std::string_view text, int64_t nowMillis, int64_t &millis) {
    int sign = 1;
    if (literal(text, '-'))
        sign = -1;
    else
        literal(text, '+');
    const std::string_view ago = "ago";
    text = trim(text);
    if (text.size() > ago.size() && text.substr(text.size() - ago.size()) == ago) {
        // A minus sign and "ago" would both turn the span back, so the pair is refused.
        if (sign != 1) return false;
        sign = -1;
        text = trim(text.substr(0, text.size() - ago.size()));
    }
    int64_t total = 0;
    bool any = false;
    while (!text.empty()) {
        int64_t count;
        if (!number(text, 12, count)) return false;
        text = trim(text);
        size_t n = 0;
        while (n < text.size() && std::isalpha(static_cast<unsigned char>(text[n])))
            ++n;
        int64_t unit = n == 0 ? 1000 : unitMillis(text.substr(0, n));
        if (unit == 0) return false;
        // "1h 30min ago" sums 1 * 3600000 + 30 * 60000 = 5400000, which is then taken from now.
        // Microseconds are divided and the rest dropped, so 1500us adds 1 ms.
        total += unit < 0 ? count / 1000 : count * unit;
        text = trim(text.substr(n));
        any = true;
    }
    if (!any) return false;
    millis = nowMillis + sign * total;
    return true;
}

}  // namespace

bool parseTimeText(std::string_view text, int64_t nowMillis, int64_t &millis) {
    text = trim(text);
    if (text.empty()) return false;
    if (text == "now") {
        millis = nowMillis;
        return true;
    }
    if (text == "today" || text == "yesterday" || text == "tomorrow") {
        millis = midnight(nowMillis, text == "today" ? 0 : text == "yesterday" ? -1 : 1);
        return true;
    }
    if (text.front() == '@') {
        std::string_view digits = text.substr(1);
        int64_t seconds;
        // Twelve digits at most keep seconds * 1000 well inside int64_t; a longer number leaves
        // digits over and is refused.
        if (!number(digits, 12, seconds) || !digits.empty()) return false;
        millis = seconds * 1000;
        return true;
    }
    if (absoluteTime(text, nowMillis, millis)) return true;
    return relativeTime(text, nowMillis, millis);
}

}  // namespace plexorlog
