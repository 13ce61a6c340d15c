// Record parsing, escapes, JSON strings and record times for plexor-log.
#include "LogLine.h"

#include "JsonText.h"
#include "LevelNames.h"
#include "Utf8.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace plexorlog {

namespace {

bool isDigits(std::string_view text) {
    // Without this, an empty thread column would pass as a number.
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The number of `digits` digits at `text`; -1 when they are not all digits.
int digitsAt(std::string_view text, size_t at, size_t digits) {
    // Callers ask for fixed positions without checking the length first; a field past the end
    // reads as -1, like one with a wrong character.
    if (at + digits > text.size()) return -1;
    int value = 0;
    for (size_t i = at; i < at + digits; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Names are matched whole, with ASCII letters compared in upper case. Numbers count only as full
// tens, so "30" gives 30 while "35" and "080" give 0.
int levelFromText(std::string_view text) {
    static const struct {
        const char *name;
        int level;
    } kLevels[] = {{"TRACE", 10}, {"DEBUG", 20}, {"INFO", 30}, {"WARN", 40},
                   {"ERROR", 50}, {"FATAL", 60}, {"NONE", 70}};
    for (const auto &entry : kLevels) {
        if (text.size() != std::strlen(entry.name)) continue;
        bool same = true;
        for (size_t i = 0; i < text.size() && same; ++i) {
            char c = text[i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            same = c == entry.name[i];
        }
        if (same) return entry.level;
    }
    if (isDigits(text) && text.size() <= 2) {
        int value =
            (text[0] - '0') * (text.size() == 2 ? 10 : 1) + (text.size() == 2 ? text[1] - '0' : 0);
        if (value >= 10 && value <= 70 && value % 10 == 0) return value;
    }
    return 0;
}

const char *levelName(int level) {
    const char *name = plexor_host::logLevelName(level);
    return name != nullptr ? name : "NONE";
}

// The columns are views into `line`, so the record is usable only as long as that memory is. On
// false, some columns may already have been overwritten.
bool parseRecord(std::string_view line, Record &record) {
    size_t start = 0;
    for (int column = 0; column < kColumns - 1; ++column) {
        size_t at = start;
        for (;;) {
            const void *bar =
                at < line.size() ? std::memchr(line.data() + at, '|', line.size() - at) : nullptr;
            if (!bar) return false;
            at = static_cast<const char *>(bar) - line.data();
            // A bar separates only with a space on both sides, so "a|b" stays in one column. The
            // space on the left must also belong to this column: in "a | | b" the second bar would
            // borrow the space of the first separator, and the length computed below would wrap
            // around. An empty column therefore needs two spaces between its bars.
            if (at > 0 && line[at - 1] == ' ' && at + 1 < line.size() && line[at + 1] == ' ' &&
                at - 1 >= start)
                break;
            ++at;
        }
        record.columns[column] = line.substr(start, at - 1 - start);
        start = at + 2;
    }
    // No search for bars here: whatever follows the ninth separator is message.
    record.columns[kMessage] = line.substr(start);

    std::string_view level = record.columns[kLevel];
    if (level.size() < 3 || level.front() != '[' || level.back() != ']') return false;
    record.level = levelFromText(level.substr(1, level.size() - 2));
    if (record.level == 0) return false;
    // The writer always gives the thread id: a record without one is a torn
    // line merged with the next one.
    if (!isDigits(record.columns[kThread]) || record.columns[kThread].size() > 10) return false;
    return plausibleTime(record.columns[kTime]);
}

bool plausibleTime(std::string_view text) {
    // "12/25/26 17:35:12:345", the C locale's form, is checked field by
    // field; another locale's form only for its length and its milliseconds.
    if (text.size() < 5 || text.size() > 64) return false;
    if (text.size() == 21 && text[2] == '/') {
        int month = digitsAt(text, 0, 2), day = digitsAt(text, 3, 2), year = digitsAt(text, 6, 2),
            hour = digitsAt(text, 9, 2), minute = digitsAt(text, 12, 2),
            second = digitsAt(text, 15, 2), ms = digitsAt(text, 18, 3);
        static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        // The order matters: `month` is known to be 1 to 12 before it indexes kDays. A field that
        // was not all digits is -1 and fails its range. February 29 needs a year divisible by 4,
        // which is exact for two-digit years because 2000 was a leap year. Second 60 admits a leap
        // second.
        return text[5] == '/' && text[8] == ' ' && text[11] == ':' && text[14] == ':' &&
               text[17] == ':' && year >= 0 && month >= 1 && month <= 12 && day >= 1 &&
               day <= kDays[month - 1] && (month != 2 || day < 29 || year % 4 == 0) && hour >= 0 &&
               hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 60 && ms >= 0;
    }
    size_t colon = text.rfind(':');
    return colon != std::string_view::npos && colon + 4 == text.size() &&
           digitsAt(text, colon + 1, 3) >= 0;
}

size_t embeddedRecordAt(std::string_view line, size_t from) {
    // A C-locale time stamp (21 bytes) then " | [", after the line's start.
    constexpr size_t kStamp = 21;
    // The search looks for the separator behind the stamp, so it starts one stamp length further
    // on. From 0 the earliest match is at 22, which puts the record's start at 1, and `bar -
    // kStamp` cannot go below zero.
    from = std::max(from, static_cast<size_t>(1)) + kStamp;
    for (;;) {
        size_t bar = line.find(" | [", from);
        if (bar == std::string_view::npos) return std::string_view::npos;
        size_t start = bar - kStamp;
        Record record;
        // The slash is a cheap test that spares most candidates the full parse. parseRecord() must
        // accept everything up to the line's end, so a stamp quoted in a message is not enough.
        if (line[start + 2] == '/' && plausibleTime(line.substr(start, kStamp)) &&
            parseRecord(line.substr(start), record))
            return start;
        // Moves on by one byte only, so that no later separator is skipped.
        from = bar + 1;
    }
}

// Only the part before the milliseconds is converted and cached, so consecutive records of the
// same second cost one mktime() call. `millis` is left untouched on failure.
bool TimeParser::parse(std::string_view text, int64_t &millis) {
    // The milliseconds are the three digits after the last ':'.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 4 != text.size()) return false;
    int ms = digitsAt(text, colon + 1, 3);
    if (ms < 0) return false;
    std::string_view second = text.substr(0, colon);
    // Failures are cached too, through mCachedOk. It starts out false, so a text such as ":123",
    // whose empty second equals the initial cache, is refused.
    if (second != mCachedSecond) {
        mCachedSecond.assign(second.data(), second.size());
        struct tm when;
        // strptime() may leave fields it does not read as they were, so they must start from zero.
        std::memset(&when, 0, sizeof when);
        // "12/25/26 17:35:12": the C locale's "%x %X".
        int month = digitsAt(second, 0, 2), day = digitsAt(second, 3, 2),
            year = digitsAt(second, 6, 2), hour = digitsAt(second, 9, 2),
            minute = digitsAt(second, 12, 2), sec = digitsAt(second, 15, 2);
        bool cLocale = second.size() == 17 && second[2] == '/';
        bool ok = cLocale && plausibleTime(text) && month > 0 && day > 0 && year >= 0 &&
                  hour >= 0 && minute >= 0 && sec >= 0;
        if (cLocale) {
            if (!ok) {
                mCachedOk = false;
                return false;
            }
            when.tm_year = year + 100;  // %y: 2000 to 2068 as the C library reads it
            // tm_year counts from 1900: 26 becomes 126, the year 2026, while 69 stays 69, the year
            // 1969.
            if (year >= 69) when.tm_year = year;
            when.tm_mon = month - 1;
            when.tm_mday = day;
            when.tm_hour = hour;
            when.tm_min = minute;
            when.tm_sec = sec;
        } else {
            // Another locale's "%x %X".
            const char *end = ::strptime(mCachedSecond.c_str(), "%x %X", &when);
            // The whole text must be used up; trailing characters make it no time.
            ok = end && *end == '\0';
        }
        // A negative value has mktime() work out whether daylight saving time applies, since the
        // text does not say.
        when.tm_isdst = -1;
        time_t seconds = ok ? ::mktime(&when) : static_cast<time_t>(-1);
        // -1 is mktime()'s error value, so it is remembered as a failure.
        mCachedOk = ok && seconds != static_cast<time_t>(-1);
        mCachedMillis = static_cast<int64_t>(seconds) * 1000;
    }
    if (!mCachedOk) return false;
    millis = mCachedMillis + ms;
    return true;
}

// Works from left to right and takes each escape whole. A doubled backslash followed by "n" thus
// gives a backslash and an "n", not a line feed.
std::string decodeEscapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A backslash at the very end has nothing to escape and stands for itself.
        if (c != '\\' || i + 1 >= text.size()) {
            out.push_back(c);
            continue;
        }
        char next = text[i + 1];
        if (next == '\\') {
            out.push_back('\\');
            ++i;
        } else if (next == 'n') {
            out.push_back('\n');
            ++i;
        } else if (next == 'r') {
            out.push_back('\r');
            ++i;
        } else if (next == 'x' && i + 3 < text.size() && hexValue(text[i + 2]) >= 0 &&
                   hexValue(text[i + 3]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 2]) * 16 + hexValue(text[i + 3])));
            i += 3;
        } else {
            // Not a known escape, or "\x" without two hex digits: the backslash is kept, and the
            // next character is handled in its own round.
            out.push_back('\\');
        }
    }
    return out;
}

void appendEscaped(std::string &out, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    // The unsigned type matters: as a signed char, bytes from 0x80 up would be negative and count
    // as control bytes.
    auto escaped = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; };
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
            // A backslash is doubled only where decodeEscapes() would otherwise misread it:
            // "C:\new" becomes "C:\\new", but "C:\temp" stays. A control byte after it counts too,
            // since that byte is itself written with a leading backslash; undoubled, the two would
            // decode as one escaped backslash and plain text.
            bool starts = i + 1 < text.size() && (next == '\\' || next == 'n' || next == 'r' ||
                                                  next == 'x' || escaped(next));
            out.append(starts ? "\\\\" : "\\");
        } else if (c == '\n') {
            out.append("\\n");
        } else if (c == '\r') {
            out.append("\\r");
        } else if (escaped(c)) {
            out.append("\\x");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

// Bytes that need no change are not copied one by one: `plain` marks the start of the run not yet
// appended, and the run goes out when an escape interrupts it or the text ends.
void appendControlsEscaped(std::string &out, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    size_t plain = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const size_t length = plexor_host::utf8Length(text, i);
            const bool c1 =
                length == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
            // A byte outside any sequence stays if it is above 0x9f, and a valid sequence stays
            // unless it is a C1 control.
            if (length == 0 ? c > 0x9f : !c1) {
                // Skips the continuation bytes. In "\xc3\x80" the second byte would otherwise look
                // like a lone control byte.
                if (length > 1) i += length - 1;
                continue;
            }
            out.append(text.substr(plain, i - plain));
            // Both bytes of a two-byte C1 control are written as hex, a stray byte alone.
            for (size_t k = i; k < i + (c1 ? 2 : 1); ++k) {
                const unsigned char byte = static_cast<unsigned char>(text[k]);
                out.append("\\x");
                out.push_back(kHex[byte >> 4]);
                out.push_back(kHex[byte & 15]);
            }
            // Steps over the second byte before `plain` is set, or it would be copied raw with the
            // next run.
            if (c1) ++i;
            plain = i + 1;
            continue;
        }
        if ((c >= 0x20 && c != 0x7f) || c == '\t') continue;
        out.append(text.substr(plain, i - plain));
        plain = i + 1;
        if (c == '\n') {
            out.append("\\n");
        } else if (c == '\r') {
            out.append("\\r");
        } else {
            out.append("\\x");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    out.append(text.substr(plain));
}

void appendJsonString(std::string &out, std::string_view text) {
    plexor_host::appendJsonEscaped(out, text);
}

std::string isoTime(int64_t millis) {
    int64_t whole = millis / 1000;
    int ms = static_cast<int>(millis % 1000);
    // Division rounds toward zero, so times before 1970 need a borrow: -1 gives 0 seconds and -1
    // ms, which becomes second -1 and 999 ms.
    if (ms < 0) {
        ms += 1000;
        --whole;
    }
    time_t seconds = static_cast<time_t>(whole);
    struct tm local;
    // A time that cannot be converted gives an empty string, without the milliseconds.
    if (!::localtime_r(&seconds, &local)) return std::string();
    char text[64];
    size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::string out(text, length);
    char tail[8];
    std::snprintf(tail, sizeof tail, ".%03d", ms);
    return out + tail;
}

}  // namespace plexorlog
