// Filtering lines and writing them in plexor-log's output forms.
#include "Printer.h"

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace plexorlog {
namespace {

const char kCutMarker[] = " [... cut: the line is longer than 1 MiB]";
const char kNotRecord[] = "-- not a record: ";

// Indexed by column number and used as JSON member names, so the order must stay that of the
// record's columns.
const char *const kColumnNames[kColumns] = {"time",      "level",  "session", "domain", "subdomain",
                                            "component", "detail", "source",  "thread", "message"};

// Width is counted in bytes and longer text is not cut: "[1234]" at width 9 gets three spaces,
// while a text of 12 bytes goes in whole and shifts what follows.
void pad(std::string &out, std::string_view text, size_t width) {
    out.append(text);
    for (size_t n = text.size(); n < width; ++n)
        out.push_back(' ');
}

// A JSON object, one member after the other: on one line, or as
// journalctl's json-pretty writes it, one member a line, tab-indented.
class JsonObject {
public:
    // The members go straight into `out`, and no destructor ends the object: the caller must call
    // close() and must append nothing else between the members.
    JsonObject(std::string &out, bool pretty) : mOut(out), mPretty(pretty) { mOut.push_back('{'); }
    // Opens a member; its value follows, written by the caller.
    void key(const char *name) {
        if (mPretty)
            mOut.append(mFirst ? "\n\t\"" : ",\n\t\"");
        else
            mOut.append(mFirst ? "\"" : ",\"");
        mOut.append(name);
        mOut.append(mPretty ? "\" : " : "\":");
        mFirst = false;
    }
    void text(const char *name, std::string_view value) {
        key(name);
        mOut.push_back('"');
        appendJsonString(mOut, value);
        mOut.push_back('"');
    }
    // The value is written without quotes or escaping, so it must be valid JSON by itself, such as
    // true.
    void literal(const char *name, const char *value) {
        key(name);
        mOut.append(value);
    }
    void close() { mOut.append(mPretty ? "\n}\n" : "}\n"); }

private:
    std::string &mOut;
    bool mPretty;
    bool mFirst = true;
};

}  // namespace

Printer::Printer(const Options &options, Output &output) : mOptions(options), mOut(output) {
    // Worked out once, as these are tested for each line. A line that is not a record has no
    // columns to test, so showOther() hides it when this is set.
    mFieldFilters = options.levelFilter() || !options.threads.empty() || !options.pids.empty() ||
                    !options.components.empty() || !options.sessions.empty();
    mTimeFilter = options.hasSince || options.hasUntil;
    if (!options.pattern.empty()) {
        mHasPattern = true;
        const std::string &p = options.pattern;
        // A pattern without any of these characters matches just itself as a regular expression,
        // so a plain search gives the same answer at less cost: "disk full" is searched for,
        // "disk.*full" is compiled.
        mFixed = p.find_first_of(".[]()*+?{}|^$\\") == std::string::npos;
        // REG_NOSUB suffices because only whether it matches is asked. If compiling fails,
        // mRegexOk is false and matches() admits nothing.
        if (!mFixed) mRegexOk = ::regcomp(&mRegex, p.c_str(), REG_EXTENDED | REG_NOSUB) == 0;
    }
    refreshThreads();
}

Printer::~Printer() {
    // regfree may only be given an expression that regcomp has compiled.
    if (mHasPattern && !mFixed && mRegexOk) ::regfree(&mRegex);
}

// The answer can change while the printer lives, because Output::release() ends the keeping of
// entries.
bool Printer::copiesEverything() const {
    // On a terminal raw lines are escaped; kept entries are counted one by
    // one.
    return mOptions.form == Form::Raw && !mOptions.terminal && !mOut.keeping() && !mFieldFilters &&
           !mTimeFilter && !mHasPattern;
}

// Rebuilds the set from scratch, so threads that have ended since the last call drop out and new
// ones come in.
void Printer::refreshThreads() {
    mPidThreads.clear();
    for (long pid : mOptions.pids) {
        // The main thread's id is the process id. Adding it before looking in /proc lets the main
        // thread's records match even when the process has ended and its folder is gone.
        mPidThreads.insert(std::to_string(pid));
        std::string folder = "/proc/" + std::to_string(pid) + "/task";
        DIR *dir = ::opendir(folder.c_str());
        if (!dir) continue;
        while (struct dirent *entry = ::readdir(dir))
            if (entry->d_name[0] != '.') mPidThreads.insert(entry->d_name);
        ::closedir(dir);
    }
}

// A record is held back until the next line is seen, because an empty line after it belongs to it:
// the message ended with a line feed. The held record is written before the new text is looked at,
// which keeps the order of the file.
void Printer::line(std::string_view text) {
    if (mPending) {
        if (text.empty()) {
            emitPending(true);
            return;
        }
        emitPending(false);
    }
    // A time filter rules this shortcut out: admits() must still read the time of a record that
    // does not match, since the lines after it are judged by that time.
    if (mHasPattern && mFixed && !mFieldFilters && !mTimeFilter &&
        text.find(mOptions.pattern) == std::string_view::npos)
        return;  // neither a record nor another line can match
    // Skipping admits() leaves mLastTime behind, but a level filter also sets mFieldFilters, so no
    // line that would need that time is shown.
    if (mOptions.levelFilter() && outsideLevels(text))
        return;  // a record outside the levels, or no record: hidden either way
    Record record;
    if (parseRecord(text, record)) {
        // A record cut short, then the next writer's record on the same line:
        // the whole record must start inside the message.
        const size_t message = static_cast<size_t>(record.columns[kMessage].data() - text.data());
        const size_t glued = embeddedRecordAt(text, message);
        if (glued != std::string_view::npos) {
            // admits() has not run for this head, so under a time filter it is judged by the time
            // of the record before it. The rest goes through line() again and may be split
            // further.
            showOther(text.substr(0, glued));
            line(text.substr(glued));
            return;
        }
        if (!admits(record)) return;
        // Only a view is kept: the caller's text must stay in place until the record is written or
        // detach() has copied it.
        mPendingView = text;
        mPending = true;
        return;
    }
    const size_t embedded = embeddedRecordAt(text);
    if (embedded != std::string_view::npos) {
        // A torn line, then the record written after it.
        showOther(text.substr(0, embedded));
        line(text.substr(embedded));
        return;
    }
    showOther(text);
}

// The start of a cut line is not parsed, even if it looks like a record, so a filter on a column
// hides it.
void Printer::cutLine(std::string_view start) {
    if (mPending) emitPending(false);
    showOther(start, true);
}

// The last record of an input has no line after it to push it out, so it stays unwritten until
// this is called.
void Printer::flushPending() {
    if (mPending) emitPending(false);
}

// Copies the held record so that the caller may reuse the memory behind it. The pointer test spots
// a record that is already copied and keeps the string from being assigned from itself.
void Printer::detach() {
    if (!mPending || mPendingView.data() == mPendingText.data()) return;
    mPendingText.assign(mPendingView.data(), mPendingView.size());
    mPendingView = mPendingText;
}

// Whether the second column is a level outside the wanted ones.
bool Printer::outsideLevels(std::string_view text) const {
    size_t bar = text.find(" | [");
    if (bar == std::string_view::npos) return false;
    // The level's text starts four bytes after `bar`, past " | [". With "ERROR" in the brackets,
    // close - bar is 4 + 5 = 9; the limit of 10 leaves room for six letters, and anything longer
    // is left to the parser.
    size_t close = text.find(']', bar + 4);
    if (close == std::string_view::npos || close - bar > 10) return false;
    int level = levelFromText(text.substr(bar + 4, close - bar - 4));
    // A later " | [" may start a record merged after a torn line.
    return level != 0 && (level < mOptions.minLevel || level > mOptions.maxLevel) &&
           text.find(" | [", close) == std::string_view::npos;
}

bool Printer::matches(std::string_view text) {
    if (!mHasPattern) return true;
    if (mFixed) return text.find(mOptions.pattern) != std::string_view::npos;
    if (!mRegexOk) return false;
    // regexec needs a null-terminated string, which a view into a longer text is not.
    std::string copy(text);
    return ::regexec(&mRegex, copy.c_str(), 0, nullptr, 0) == 0;
}

bool Printer::admits(const Record &record) {
    if (record.level < mOptions.minLevel || record.level > mOptions.maxLevel) return false;
    if (!mOptions.sessions.empty() &&
        !mOptions.sessions.count(std::string(record.columns[kSession])))
        return false;
    if (!mOptions.components.empty() &&
        !mOptions.components.count(std::string(record.columns[kComponent])))
        return false;
    // A record passes if either --tid or --pid names its thread, whereas the other filters must
    // all agree.
    if (!mOptions.threads.empty() || !mOptions.pids.empty()) {
        std::string thread(record.columns[kThread]);
        if (!mOptions.threads.count(thread) && !mPidThreads.count(thread)) return false;
    }
    if (mTimeFilter) {
        int64_t millis = 0;
        // The time is read before the pattern is tried, so a record the pattern hides still dates
        // the lines after it. If it cannot be read, mHaveTime turns false and the time filter
        // hides this record and the lines up to the next readable time.
        mHaveTime = mTimes.parse(record.columns[kTime], millis);
        if (mHaveTime) mLastTime = millis;
        if (!inRange()) return false;
    }
    return matches(record.columns[kMessage]);
}

// A line that is not a record carries the time of the record before it.
bool Printer::inRange() const {
    if (!mHaveTime) return !mTimeFilter;
    if (mOptions.hasSince && mLastTime < mOptions.since) return false;
    if (mOptions.hasUntil && mLastTime > mOptions.until) return false;
    return true;
}

void Printer::emitPending(bool endsWithLineFeed) {
    mPending = false;
    Record record;
    // Parsed a second time because the columns are views into the text, and detach() may have
    // moved it since line() parsed it. The raw form writes the text whole and needs no columns.
    if (mOptions.form != Form::Raw) parseRecord(mPendingView, record);
    std::string &out = mOut.buffer();
    switch (mOptions.form) {
        case Form::Raw:
            if (mOptions.terminal)
                appendControlsEscaped(out, mPendingView);
            else
                out.append(mPendingView);
            // Gives back the empty line that line() took as the end of this record. Both go into
            // one entry, so -n counts them as one.
            out.append(endsWithLineFeed ? "\n\n" : "\n");
            break;
        case Form::Short:
        case Form::ShortIso:
        case Form::ShortPrecise:
            shortRecord(record, endsWithLineFeed);
            break;
        case Form::Cat:
            catRecord(record, endsWithLineFeed);
            break;
        case Form::Json:
        case Form::JsonPretty:
            jsonRecord(record, endsWithLineFeed);
            break;
    }
    mOut.endEntry();
}

// `cut`: `text` is the start of a longer line.
void Printer::showOther(std::string_view text, bool cut) {
    if (mFieldFilters) return;
    if (mTimeFilter && !inRange()) return;
    if (!matches(text)) return;
    std::string &out = mOut.buffer();
    if (mOptions.form == Form::Raw) {
        if (mOptions.terminal)
            appendControlsEscaped(out, text);
        else
            out.append(text);
        out.push_back('\n');
    } else if (mOptions.jsonForm()) {
        JsonObject object(out, mOptions.form == Form::JsonPretty);
        object.literal("record", "false");
        object.text("line", text);
        if (cut) object.literal("cut", "true");
        object.close();
    } else {
        out.append(colour("\x1b[2m", kNotRecord));
        appendControlsEscaped(out, text);
        if (cut) out.append(colour("\x1b[2m", kCutMarker));
        out.push_back('\n');
    }
    mOut.endEntry();
}

std::string Printer::colour(const char *start, std::string_view text) const {
    std::string out;
    if (mOptions.colour) out.append(start);
    out.append(text);
    if (mOptions.colour) out.append("\x1b[0m");
    return out;
}

// "2026-12-25 17:35:12.345", the date and time made once per second.
void Printer::appendLocalTime(std::string &out, int64_t millis) {
    // The remainders below would be negative for a time before 1970 and give characters that are
    // no digits.
    if (millis < 0) {
        out.append(isoTime(millis));
        return;
    }
    const int64_t second = millis / 1000;
    if (second != mLocalSecond) {
        mLocalText = isoTime(second * 1000);
        mLocalText.resize(mLocalText.size() - 4);  // without ".000"
        mLocalSecond = second;
    }
    out.append(mLocalText);
    // For 12345 the digits are 345 / 100 = 3, 45 / 10 = 4 and 5, giving ".345".
    const char tail[4] = {'.', static_cast<char>('0' + millis % 1000 / 100),
                          static_cast<char>('0' + millis % 100 / 10),
                          static_cast<char>('0' + millis % 10)};
    out.append(tail, 4);
}

// ISO 8601 with the offset of local time: "2026-12-25T17:35:12.345+01:00",
// or without the milliseconds.
void Printer::appendIsoTime(std::string &out, int64_t millis, bool withMillis) {
    int64_t second = millis / 1000;
    int ms = static_cast<int>(millis % 1000);
    // Division rounds towards zero, so a time before 1970 is moved down a second: -1 gives second
    // 0 and ms -1, then second -1 and ms 999.
    if (ms < 0) {
        ms += 1000;
        --second;
    }
    // The zone is kept along with the second because the offset can change with daylight saving.
    // An empty text means nothing has been made yet or localtime_r failed, and it is tried again.
    if (second != mIsoSecond || mIsoText.empty()) {
        mIsoText.clear();
        mIsoZone.clear();
        const time_t seconds = static_cast<time_t>(second);
        struct tm local;
        if (::localtime_r(&seconds, &local) != nullptr) {
            char text[64];
            mIsoText.assign(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local));
            const long offset = local.tm_gmtoff;
            // The sign is set apart so that the division works on a positive number: an offset of
            // -12600 seconds is 210 minutes and prints as "-03:30".
            const long minutes = (offset < 0 ? -offset : offset) / 60;
            std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                          minutes % 60);
            mIsoZone = text;
        }
        mIsoSecond = second;
    }
    out.append(mIsoText);
    if (withMillis) {
        const char tail[4] = {'.', static_cast<char>('0' + ms / 100),
                              static_cast<char>('0' + ms / 10 % 10),
                              static_cast<char>('0' + ms % 10)};
        out.append(tail, 4);
    }
    out.append(mIsoZone);
}

void Printer::appendShortTime(std::string &out, std::string_view column) {
    int64_t millis = 0;
    if (!mTimes.parse(column, millis)) {
        // A time of another locale that this machine cannot read back.
        std::string escaped;
        appendControlsEscaped(escaped, column);
        // The widths are those of the times the other branches write, 25 for
        // "2026-12-25T17:35:12+01:00" and 23 for "2026-12-25 17:35:12.345", so the columns stay
        // aligned.
        pad(out, escaped, mOptions.form == Form::ShortIso ? 25 : 23);
    } else if (mOptions.form == Form::ShortIso) {
        appendIsoTime(out, millis, false);
    } else {
        appendLocalTime(out, millis);
    }
}

void Printer::shortRecord(const Record &record, bool endsWithLineFeed) {
    std::string &out = mOut.buffer();
    appendShortTime(out, record.columns[kTime]);
    out.push_back(' ');
    std::string level;
    // Padded before it is coloured, since pad() would count the bytes of the colour sequence as
    // well.
    pad(level, levelName(record.level), 5);
    const char *paint = record.level >= 50   ? "\x1b[1;31m"
                        : record.level == 40 ? "\x1b[33m"
                        : record.level <= 20 ? "\x1b[2m"
                                             : "";
    // Level 30 has no colour, and the test keeps colour() from adding a reset sequence to it.
    out.append(*paint ? colour(paint, level) : level);
    out.push_back(' ');
    std::string thread = "[" + std::string(record.columns[kThread]) + "]";
    pad(out, thread, 9);
    out.push_back(' ');
    std::string component;
    appendControlsEscaped(component, record.columns[kComponent]);
    if (!record.columns[kSession].empty()) {
        component.push_back('(');
        appendControlsEscaped(component, record.columns[kSession]);
        component.push_back(')');
    }
    pad(out, component, 16);
    out.append(": ");
    catRecord(record, endsWithLineFeed);
}

void Printer::catRecord(const Record &record, bool endsWithLineFeed) {
    std::string &out = mOut.buffer();
    // Shown as written; raw control bytes (not written by the plug-in) are
    // escaped so that they cannot drive the terminal.
    appendControlsEscaped(out, record.columns[kMessage]);
    // A backslash and an n, not a line feed, so the entry stays on one line and reads like the
    // escapes already in the message.
    if (endsWithLineFeed) out.append("\\n");
    out.push_back('\n');
}

void Printer::jsonRecord(const Record &record, bool endsWithLineFeed) {
    std::string &out = mOut.buffer();
    JsonObject object(out, mOptions.form == Form::JsonPretty);
    object.literal("record", "true");
    int64_t millis = 0;
    // When the file's time cannot be read, "time" is null and "timestamp" is left out, while
    // "timeText" still carries the column.
    const bool haveTime = mTimes.parse(record.columns[kTime], millis);
    object.key("time");
    if (haveTime) {
        out.push_back('"');
        appendIsoTime(out, millis, true);
        out.push_back('"');
    } else {
        out.append("null");
    }
    // The file's own text of the time.
    object.text("timeText", record.columns[kTime]);
    for (int column = kLevel; column < kColumns; ++column) {
        if (column == kLevel) {
            object.text(kColumnNames[column], levelName(record.level));
        } else if (column == kThread) {
            object.text(kColumnNames[column], record.columns[column]);
        } else {
            // Decoding comes first and JSON escaping after it in text(), so a reader of the JSON
            // gets the real characters and not the log's escapes.
            std::string decoded = decodeEscapes(record.columns[column]);
            // Added after decoding, as a real line feed: the empty line that followed the record
            // in the file.
            if (column == kMessage && endsWithLineFeed) decoded.push_back('\n');
            object.text(kColumnNames[column], decoded);
        }
    }
    if (haveTime) {
        object.key("timestamp");
        out.push_back('"');
        appendLocalTime(out, millis);
        out.push_back('"');
    }
    object.close();
}

}  // namespace plexorlog
