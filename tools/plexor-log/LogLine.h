// One line of a plug-in log file: a ten-column record or a line that is not
// one, and the texts plexor-log makes of it.
//
// A record is ten columns joined by " | ": time, "[LEVEL]", session id,
// domain, subdomain, component, detail, source, thread id, message. The
// message is the rest of the line, so it may hold " | " itself. Text that
// came from outside the writing process is escaped in the file (control
// bytes as \n, \r or \xHH, a backslash doubled where it would start such a
// sequence); decodeEscapes() gives back the original bytes.
//
// Threads: the functions keep no state; a TimeParser belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace plexorlog {

constexpr int kColumns = 10;
enum Column {
    kTime,
    kLevel,
    kSession,
    kDomain,
    kSubdomain,
    kComponent,
    kDetail,
    kSource,
    kThread,
    kMessage
};

struct Record {
    std::string_view columns[kColumns];
    // The level's number (10 TRACE ... 60 FATAL).
    int level = 0;
};

// Splits `line` (without its line feed) into a record; false when it is not
// one: fewer than ten columns, a time that is no plausibleTime(), a level
// column that is not a known "[NAME]", or a thread id that is not a decimal
// number.
bool parseRecord(std::string_view line, Record &record);

// Whether `text` can be a time column: "MM/DD/YY HH:MM:SS:mmm" with every
// field in its range (the C locale's form), or another locale's form ending
// in ":mmm".
bool plausibleTime(std::string_view text);

// Where a record starts inside `line` at `from` or later, and after its first
// byte: a C-locale time stamp from which the rest of the line is a whole
// record. npos when there is none. Used on a line that is no record as a
// whole, and on a record's message (from where it starts): a line torn by a
// crash or a full disk, with the record written after it glued on.
size_t embeddedRecordAt(std::string_view line, size_t from = 0);

// The level's number for a name ("trace", "WARN", any case) or a number
// 10..70; 0 when it is neither.
int levelFromText(std::string_view text);
const char *levelName(int level);

// Reads the time column ("%x %X:mmm": "12/25/26 17:35:12:345" in the C
// locale, or the environment's locale) as milliseconds since 1970, caching
// the last second seen. Local time.
class TimeParser {
public:
    // False when the text is no time this parser knows.
    bool parse(std::string_view text, int64_t &millis);

private:
    std::string mCachedSecond;
    int64_t mCachedMillis = 0;
    bool mCachedOk = false;
};

// The original bytes of an escaped text.
std::string decodeEscapes(std::string_view text);
// Appends `text` with every control byte but TAB (and DEL) escaped as the
// writer escapes them, so a line that is not a record cannot drive a
// terminal.
void appendEscaped(std::string &out, std::string_view text);
// Appends `text` with its control bytes but TAB escaped the same way and
// every other byte, backslashes included, as it is: a text written escaped
// stays as written, and raw control bytes cannot drive a terminal. The C1
// controls count as control bytes: U+0080..U+009F in UTF-8 (two bytes,
// "\xc2\x9b") and a byte 0x80..0x9f that is no part of a UTF-8 sequence
// ("\x9b"), since a terminal may read either as a control (0x9b: CSI).
void appendControlsEscaped(std::string &out, std::string_view text);
// Appends `text` as the inside of a JSON string; bytes that are not UTF-8
// become \ufffd (the escape shared with the host programs, JsonText.h).
void appendJsonString(std::string &out, std::string_view text);

// "2026-12-25 17:35:12.345" for milliseconds since 1970, local time.
std::string isoTime(int64_t millis);

}  // namespace plexorlog
