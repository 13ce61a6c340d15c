// plexor-log: reads the plug-in's log files as one stream of records, with
// filters, three output forms and a follow mode that survives segmentation.
//
// The live file and its segments ("plexor YYYY-MM-DD HH-MM-SS.log") are read
// in name order, segments first, which is time order: a segment holds what the
// live file held when it was cut. Lines are split on line feeds; a line that
// is not a record is shown as one and the stream goes on. An empty line right
// after a record belongs to it: designed message texts may end with a line
// feed.
//
// Following: the live file is emptied in place when it is cut, after its
// content was copied into a segment, both under the file's cross-process
// lock. When a segment grows or the live file shrinks, plexor-log takes the
// same lock (for a bounded time), reads the part of the grown segment it has
// not seen yet and starts the live file over, so a cut loses or repeats no
// line.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "LogLine.h"
#include "TimeRange.h"
#include "logging/BinaryLock.h"
#include "plexor/version.h"

namespace plexorlog {
namespace {

// Reads log files, selects records and prints them. run() fills Options and sends the bytes
// through readFrom() to LineSplitter, which hands lines to Printer, which filters them and formats
// them into Output's buffer. Printer holds back one admitted record, as a view of the caller's
// bytes, until the next line shows whether an empty line belongs to it. So detach() must come
// before those bytes are reused, and flushPending() before the final flush. With --follow, run()
// passes its offset and the segment sizes to follow(), which goes on with the same objects until a
// signal sets gStop.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// Size of the one buffer that run() makes for all reads. What is kept from one read must be copied
// before the next overwrites it.
constexpr size_t kReadSize = 1 << 20;
// Output gathers this much before maybeFlush() writes it. follow() also flushes once a round, so a
// slow stream is not held back.
constexpr size_t kFlushSize = 1 << 16;
constexpr int kLockProjectNumber = 11;
// Longer lines are no records: their first kMaxLine bytes are shown as a line
// that is not one, with kCutMarker, and the rest is dropped.
constexpr size_t kMaxLine = 1 << 20;
const char kCutMarker[] = " [... cut: the line is longer than 1 MiB]";

const char kUsage[] =
    "Usage: plexor-log [OPTION]... [FILE]...\n"
    "Shows the plug-in's log records: the live file plexor.log of the log folder and\n"
    "its segments, oldest first, or the FILEs given, in that order.\n"
    "\n"
    "  -D, --directory=DIR   the log folder (default: $HOME/Library/Logs/Halvard/ORB)\n"
    "  -p, --priority=LEVEL  records at LEVEL and above: trace, debug, info, warn,\n"
    "                        error, fatal, or a number 10..60 (35: info)\n"
    "      --pid=PID         records of the process PID: its main thread's, and,\n"
    "                        while it runs, those of all its threads\n"
    "      --tid=TID         records of the thread TID\n"
    "      --component=NAME  records of the component NAME\n"
    "      --session=ID      records of the session ID\n"
    "  -S, --since=TIME      records at TIME or later\n"
    "  -U, --until=TIME      records at TIME or earlier\n"
    "  -g, --grep=PATTERN    records whose message matches the extended regular\n"
    "                        expression PATTERN (as written in the file)\n"
    "  -f, --follow          go on showing records as they are written\n"
    "  -o, --output=FORM     short (aligned, the default), json (one object a line,\n"
    "                        messages decoded) or raw (lines as in the file)\n"
    "      --no-color        no colour, even on a terminal\n"
    "  -h, --help            this text\n"
    "      --version         the version\n"
    "\n"
    "TIME: \"2026-12-25 17:35:12\", \"2026-12-25\", \"17:35\", \"now\", \"today\",\n"
    "\"yesterday\", \"tomorrow\", \"@SECONDS\", \"-1h\", \"+30min\", \"5 min ago\".\n"
    "Options may repeat: --pid, --tid, --component and --session then match any of\n"
    "their values. A line that is not a record is shown as one, unless a filter on a\n"
    "column other than the time is given; -g then matches the whole line. A line\n"
    "longer than 1 MiB is no record: its start is shown, marked as cut.\n"
    "FILE - is standard input; a pipe or FIFO is read to its end, but --follow\n"
    "needs a regular file.\n"
    "Levels are coloured when the output is a terminal, unless --no-color is given\n"
    "or NO_COLOR is set and not empty. The manual: plexor-log(1).\n"
    "Exit status: 0 done, 1 a file could not be read, 2 wrong usage.\n";

enum class Form { Short, Json, Raw };

// Filled by run() and then only read. Values within one set are alternatives, while different
// filters must all hold; threads and pids count as one filter. An empty set, an empty pattern or a
// minLevel of 0 means no filter. Thread ids stay text because they are compared with the column as
// written.
struct Options {
    std::string directory;
    std::vector<std::string> files;
    int minLevel = 0;
    std::set<std::string> threads;
    std::vector<long> pids;
    std::set<std::string> components;
    std::set<std::string> sessions;
    bool hasSince = false, hasUntil = false;
    int64_t since = 0, until = 0;
    std::string pattern;
    bool follow = false;
    Form form = Form::Short;
    bool colour = false;
};

// The output, written in large blocks.
class Output {
public:
    ~Output() { flush(); }
    std::string &buffer() { return mBuffer; }
    void maybeFlush() {
        if (mBuffer.size() >= kFlushSize) flush();
    }
    void flush() {
        size_t done = 0;
        // write() may take only a part of the buffer, so the loop goes on from done.
        while (done < mBuffer.size()) {
            ssize_t n = ::write(STDOUT_FILENO, mBuffer.data() + done, mBuffer.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // _Exit() runs no destructors, so ~Output() does not try the same write again.
            if (n <= 0) std::_Exit(kExitFailure);  // the output is gone
            done += static_cast<size_t>(n);
        }
        mBuffer.clear();
    }

private:
    std::string mBuffer;
};

// Filters and formats lines; keeps the one record that may still get the
// empty line of a designed text ending with a line feed.
class Printer {
public:
    // Keeps a reference to options, which must outlive the Printer. The flags and the compiled
    // pattern are worked out once here, so Options must be complete before this runs.
    Printer(const Options &options, Output &output) : mOptions(options), mOut(output) {
        mFieldFilters = options.minLevel > 0 || !options.threads.empty() || !options.pids.empty() ||
                        !options.components.empty() || !options.sessions.empty();
        mTimeFilter = options.hasSince || options.hasUntil;
        if (!options.pattern.empty()) {
            mHasPattern = true;
            const std::string &p = options.pattern;
            // A pattern without special characters means the same as plain text, so the faster
            // find() can stand in for regexec(): "timeout" is fixed, "time.out" is not.
            mFixed = p.find_first_of(".[]()*+?{}|^$\\") == std::string::npos;
            if (!mFixed) mRegexOk = ::regcomp(&mRegex, p.c_str(), REG_EXTENDED | REG_NOSUB) == 0;
        }
        refreshThreads();
    }
    ~Printer() {
        if (mHasPattern && !mFixed && mRegexOk) ::regfree(&mRegex);
    }
    // A copy would free the same regex twice, and its held view could point into the other
    // object's text.
    Printer(const Printer &) = delete;
    Printer &operator=(const Printer &) = delete;

    // To be asked before the first line is given: with a pattern that did not compile, matches()
    // refuses every text.
    bool patternOk() const { return !mHasPattern || mFixed || mRegexOk; }
    // Raw output of every line: the file's own bytes.
    bool copiesEverything() const {
        return mOptions.form == Form::Raw && !mFieldFilters && !mTimeFilter && !mHasPattern;
    }

    // The thread ids of the --pid processes that run now.
    void refreshThreads() {
        // The set is rebuilt, so threads that have ended drop out. The pid itself goes in even
        // when /proc has no such process: on Linux the main thread's id equals the pid, so
        // main-thread records of a finished process are still found.
        mPidThreads.clear();
        for (long pid : mOptions.pids) {
            mPidThreads.insert(std::to_string(pid));
            std::string folder = "/proc/" + std::to_string(pid) + "/task";
            DIR *dir = ::opendir(folder.c_str());
            if (!dir) continue;
            while (struct dirent *entry = ::readdir(dir))
                if (entry->d_name[0] != '.') mPidThreads.insert(entry->d_name);
            ::closedir(dir);
        }
    }

    // One complete line without its line feed.
    void line(std::string_view text) {
        // The line after a held record settles how it is printed. An empty one is swallowed and
        // becomes the record's closing line feed; another one releases the record first, which
        // keeps the output in the order of the input.
        if (mPending) {
            if (text.empty()) {
                emitPending(true);
                return;
            }
            emitPending(false);
        }
        // When the text is nowhere in the line, parsing it can be saved. This is not done under a
        // time filter, because admits() must still note the record's time for the lines after it
        // that are no records.
        if (mHasPattern && mFixed && !mFieldFilters && !mTimeFilter &&
            text.find(mOptions.pattern) == std::string_view::npos)
            return;  // neither a record nor another line can match
        if (mOptions.minLevel > 0 && belowLevel(text))
            return;  // a record below the level, or no record: hidden either way
        Record record;
        if (parseRecord(text, record)) {
            if (!admits(record)) return;
            mPendingView = text;
            mPending = true;
            return;
        }
        size_t embedded = embeddedRecordAt(text);
        if (embedded != std::string_view::npos) {
            // A torn line, then the record written after it.
            showOther(text.substr(0, embedded));
            // embedded is at least 1, so this call gets a shorter line. embeddedRecordAt() has
            // already parsed that tail as a record, so the recursion goes no deeper.
            line(text.substr(embedded));
            return;
        }
        showOther(text);
    }

    // The first bytes of a line longer than kMaxLine; the rest was dropped.
    void cutLine(std::string_view start) {
        // The held record goes out first to keep the order. The cut text goes straight to
        // showOther() and is not tried as a record.
        if (mPending) emitPending(false);
        showOther(start, true);
    }

    // Shows the record held back for a following empty line.
    void flushPending() {
        if (mPending) emitPending(false);
    }

    // The lines given so far are about to go: a held record keeps a copy.
    void detach() {
        // The second test recognises a record that was copied earlier, so detach() can be called
        // after each chunk without assigning the text to itself.
        if (!mPending || mPendingView.data() == mPendingText.data()) return;
        mPendingText.assign(mPendingView.data(), mPendingView.size());
        mPendingView = mPendingText;
    }

private:
    // Whether the second column is a level below the wanted one.
    bool belowLevel(std::string_view text) const {
        // A quick look that spares a full parse. False only means undecided, and line() then goes
        // on. With the bar match at 21 and "[INFO]", close is 29 and the name is the 29 - 21 - 4 =
        // 4 bytes from 25.
        size_t bar = text.find(" | [");
        if (bar == std::string_view::npos) return false;
        size_t close = text.find(']', bar + 4);
        // The distance leaves room for a name of six letters, so a ']' further off is not taken
        // for the end of a level.
        if (close == std::string_view::npos || close - bar > 10) return false;
        int level = levelFromText(text.substr(bar + 4, close - bar - 4));
        // A later " | [" may start a record merged after a torn line.
        return level != 0 && level < mOptions.minLevel &&
               text.find(" | [", close) == std::string_view::npos;
    }

    bool matches(std::string_view text) {
        if (!mHasPattern) return true;
        if (mFixed) return text.find(mOptions.pattern) != std::string_view::npos;
        if (!mRegexOk) return false;
        // regexec() wants a string ended by a NUL, while the view may end in the middle of a
        // larger buffer.
        std::string copy(text);
        return ::regexec(&mRegex, copy.c_str(), 0, nullptr, 0) == 0;
    }

    bool admits(const Record &record) {
        if (record.level < mOptions.minLevel) return false;
        if (!mOptions.sessions.empty() &&
            !mOptions.sessions.count(std::string(record.columns[kSession])))
            return false;
        if (!mOptions.components.empty() &&
            !mOptions.components.count(std::string(record.columns[kComponent])))
            return false;
        // --tid and --pid widen each other: with --tid=12 and --pid=40, records of thread 12 pass
        // as well as those of process 40.
        if (!mOptions.threads.empty() || !mOptions.pids.empty()) {
            std::string thread(record.columns[kThread]);
            if (!mOptions.threads.count(thread) && !mPidThreads.count(thread)) return false;
        }
        // The time is parsed only when a filter or the JSON form asks for it. This stands before
        // matches(), so a record that the pattern refuses still sets the time used for the
        // non-record lines after it.
        if (mTimeFilter || mOptions.form == Form::Json) {
            int64_t millis = 0;
            mHaveTime = mTimes.parse(record.columns[kTime], millis);
            if (mHaveTime) mLastTime = millis;
            if (mTimeFilter && !inRange()) return false;
        }
        return matches(record.columns[kMessage]);
    }

    // A line that is not a record carries the time of the record before it.
    bool inRange() const {
        // Without a time nothing can be placed in the range, so a time filter hides lines before
        // the first record and records whose time cannot be read. Both bounds below are inclusive.
        if (!mHaveTime) return !mTimeFilter;
        if (mOptions.hasSince && mLastTime < mOptions.since) return false;
        if (mOptions.hasUntil && mLastTime > mOptions.until) return false;
        return true;
    }

    void emitPending(bool endsWithLineFeed) {
        mPending = false;
        Record record;
        // Parsed again instead of kept from line(): the column views of that Record would still
        // point at the old bytes after detach() has copied the text.
        if (mOptions.form != Form::Raw) parseRecord(mPendingView, record);
        std::string &out = mOut.buffer();
        switch (mOptions.form) {
            case Form::Raw:
                out.append(mPendingView);
                // The second line feed restores the empty line that line() swallowed.
                out.append(endsWithLineFeed ? "\n\n" : "\n");
                break;
            case Form::Short:
                shortRecord(record, endsWithLineFeed);
                break;
            case Form::Json:
                jsonRecord(record, endsWithLineFeed);
                break;
        }
        mOut.maybeFlush();
    }

    // `cut`: `text` is the start of a longer line.
    void showOther(std::string_view text, bool cut = false) {
        if (mFieldFilters) return;
        if (mTimeFilter && !inRange()) return;
        if (!matches(text)) return;
        std::string &out = mOut.buffer();
        switch (mOptions.form) {
            case Form::Raw:
                out.append(text);
                out.push_back('\n');
                break;
            case Form::Short:
                out.append(colour("\x1b[2m", "-- not a record: "));
                appendControlsEscaped(out, text);
                if (cut) out.append(colour("\x1b[2m", kCutMarker));
                out.push_back('\n');
                break;
            case Form::Json:
                out.append("{\"record\":false,\"line\":\"");
                appendJsonString(out, text);
                out.append(cut ? "\",\"cut\":true}\n" : "\"}\n");
                break;
        }
        mOut.maybeFlush();
    }

    std::string colour(const char *start, std::string_view text) const {
        std::string out;
        if (mOptions.colour) out.append(start);
        out.append(text);
        if (mOptions.colour) out.append("\x1b[0m");
        return out;
    }

    // isoTime, formatted once per second.
    void appendIsoTime(std::string &out, int64_t millis) {
        // Division and remainder round towards zero, so a negative time would give wrong digits
        // below; isoTime() handles the borrow.
        if (millis < 0) {
            out.append(isoTime(millis));
            return;
        }
        const int64_t second = millis / 1000;
        // The test for an empty text matters at the start, when mIsoSecond is 0, which is also a
        // real second.
        if (second != mIsoSecond || mIsoText.empty()) {
            mIsoText = isoTime(second * 1000);
            mIsoText.resize(mIsoText.size() - 4);  // without ".000"
            mIsoSecond = second;
        }
        out.append(mIsoText);
        // For 1766684112345 the digits are 345 / 100 = 3, 45 / 10 = 4 and 5.
        char tail[5] = {'.', static_cast<char>('0' + millis % 1000 / 100),
                        static_cast<char>('0' + millis % 100 / 10),
                        static_cast<char>('0' + millis % 10), '\0'};
        out.append(tail, 4);
    }

    void pad(std::string &out, std::string_view text, size_t width) {
        // Text longer than width is kept whole and pushes the following columns to the right. The
        // width counts bytes.
        out.append(text);
        for (size_t n = text.size(); n < width; ++n)
            out.push_back(' ');
    }

    void shortRecord(const Record &record, bool endsWithLineFeed) {
        std::string &out = mOut.buffer();
        int64_t millis = 0;
        // 23 is the width of "2026-12-25 17:35:12.345", so a time that cannot be read is shown as
        // written and the columns stay aligned.
        if (mTimes.parse(record.columns[kTime], millis))
            appendIsoTime(out, millis);
        else
            pad(out, record.columns[kTime], 23);
        out.push_back(' ');
        std::string level;
        // Padded before it is coloured: the escape sequences take no room on the screen, but pad()
        // would count them.
        pad(level, levelName(record.level), 5);
        const char *paint = record.level >= 50   ? "\x1b[1;31m"
                            : record.level == 40 ? "\x1b[33m"
                            : record.level <= 20 ? "\x1b[2m"
                                                 : "";
        out.append(*paint ? colour(paint, level) : level);
        out.push_back(' ');
        std::string thread = "[" + std::string(record.columns[kThread]) + "]";
        pad(out, thread, 9);
        out.push_back(' ');
        // Built apart so that component and session are padded as one field: "net(42)" has 7 bytes
        // and gets 9 spaces to reach 16.
        std::string component;
        appendControlsEscaped(component, record.columns[kComponent]);
        if (!record.columns[kSession].empty()) {
            component.push_back('(');
            appendControlsEscaped(component, record.columns[kSession]);
            component.push_back(')');
        }
        pad(out, component, 16);
        out.append(": ");
        // Shown as written; raw control bytes (not written by the plug-in)
        // are escaped so that they cannot drive the terminal.
        appendControlsEscaped(out, record.columns[kMessage]);
        // A visible backslash and n, not a line feed, so the record stays on one line.
        if (endsWithLineFeed) out.append("\\n");
        out.push_back('\n');
    }

    void jsonRecord(const Record &record, bool endsWithLineFeed) {
        // In the order of the Column enum, because the loop uses one number for both the name and
        // the column.
        static const char *const kNames[kColumns] = {"time",      "level",     "session", "domain",
                                                     "subdomain", "component", "detail",  "source",
                                                     "thread",    "message"};
        std::string &out = mOut.buffer();
        out.append("{\"record\":true");
        for (int column = 0; column < kColumns; ++column) {
            out.append(",\"");
            out.append(kNames[column]);
            out.append("\":\"");
            if (column == kLevel) {
                out.append(levelName(record.level));
            } else if (column == kTime || column == kThread) {
                appendJsonString(out, record.columns[column]);
            } else {
                // The file's escapes are undone before JSON's are applied. Without this step a
                // logged line feed would reach a JSON reader as a backslash and an n.
                std::string decoded = decodeEscapes(record.columns[column]);
                if (column == kMessage && endsWithLineFeed) decoded.push_back('\n');
                appendJsonString(out, decoded);
            }
            out.push_back('"');
        }
        int64_t millis = 0;
        // The column as written is already under "time"; when it cannot be read, the "timestamp"
        // key is left out.
        if (mTimes.parse(record.columns[kTime], millis)) {
            out.append(",\"timestamp\":\"");
            appendIsoTime(out, millis);
            out.append("\"");
        }
        out.append("}\n");
    }

    const Options &mOptions;
    Output &mOut;
    bool mFieldFilters = false;
    bool mTimeFilter = false;
    bool mHasPattern = false;
    bool mFixed = false;
    bool mRegexOk = false;
    // Holds a compiled expression only while mRegexOk is true, and the destructor frees it on that
    // condition.
    regex_t mRegex;
    std::set<std::string> mPidThreads;
    TimeParser mTimes;
    // Whether the last time parsed by admits() could be read. mLastTime keeps an older value after
    // a failure, so inRange() asks this first.
    bool mHaveTime = false;
    int64_t mLastTime = 0;
    int64_t mIsoSecond = 0;
    std::string mIsoText;
    bool mPending = false;
    // The held record: a view of the caller's line until detach() copies it.
    std::string_view mPendingView;
    std::string mPendingText;
};

// Splits a byte stream into lines; the tail without line feed is carried.
class LineSplitter {
public:
    explicit LineSplitter(Printer &printer) : mPrinter(printer) {}
    // Chunks may end anywhere. Fed "ab" and then "c\nd", it carries "ab", hands over "abc" and
    // carries "d". On return neither mCarry nor the held record refers to data, so the caller may
    // reuse its buffer.
    void feed(const char *data, size_t size) {
        const char *end = data + size;
        while (data < end) {
            const char *lf = static_cast<const char *>(std::memchr(data, '\n', end - data));
            if (mCutting) {
                // The rest of a line that was too long.
                if (!lf) break;
                mCutting = false;
                data = lf + 1;
                continue;
            }
            const size_t part = static_cast<size_t>((lf ? lf : end) - data);
            // A line of exactly kMaxLine bytes still passes as a line. Beyond that the carry is
            // filled just to the limit: with 1048000 bytes carried and 2000 more, 576 are taken.
            // If the line feed is not in this chunk, mCutting makes later calls drop the rest.
            if (mCarry.size() + part > kMaxLine) {
                mCarry.append(data, kMaxLine - mCarry.size());
                mPrinter.cutLine(mCarry);
                mPrinter.detach();
                mCarry.clear();
                mCutting = lf == nullptr;
                data = lf ? lf + 1 : end;
                continue;
            }
            if (!lf) {
                mCarry.append(data, end - data);
                break;
            }
            // A line that lies wholly in the chunk is passed as a view, without a copy; only one
            // spread over chunks is put together in mCarry.
            if (mCarry.empty()) {
                mPrinter.line(std::string_view(data, lf - data));
            } else {
                mCarry.append(data, lf - data);
                mPrinter.line(mCarry);
                // The record just held may be a view of mCarry, so it has to be copied before
                // clear().
                mPrinter.detach();
                mCarry.clear();
            }
            data = lf + 1;
        }
        mPrinter.detach();
    }
    // End of one file: a last line without line feed (torn) is a line too.
    void endOfFile() {
        // Reset so that a last line that was too long does not swallow the start of the next file.
        // Printer may still hold a record after this, which the next line or flushPending()
        // releases.
        mCutting = false;
        if (!mCarry.empty()) {
            mPrinter.line(mCarry);
            mPrinter.detach();
            mCarry.clear();
        }
    }

private:
    Printer &mPrinter;
    std::string mCarry;  // at most kMaxLine bytes
    bool mCutting = false;
};

// Reads `fd` from `offset` to its end (or `limit` bytes); returns the bytes
// read, -1 on a read error. An `offset` below 0 reads on from where the file
// is: a pipe, a FIFO or a terminal.
int64_t readFrom(int fd, int64_t offset, int64_t limit, LineSplitter &lines,
                 std::vector<char> &buffer) {
    int64_t total = 0;
    while (limit < 0 || total < limit) {
        size_t want = buffer.size();
        // Never asks past the limit, so bytes added to a segment after follow() took its size are
        // left for a later round and not shown twice.
        if (limit >= 0 && static_cast<int64_t>(want) > limit - total)
            want = static_cast<size_t>(limit - total);
        // pread() leaves the file position alone but does not work on a pipe, hence the plain
        // read().
        ssize_t got = offset < 0 ? ::read(fd, buffer.data(), want)
                                 : ::pread(fd, buffer.data(), want, offset + total);
        if (got < 0 && errno == EINTR) continue;
        // The lines of earlier reads have already been handed on; only the count is lost.
        if (got < 0) return -1;
        if (got == 0) break;
        lines.feed(buffer.data(), static_cast<size_t>(got));
        total += got;
    }
    return total;
}

struct LiveFile {
    std::string folder;
    std::string baseName;   // "plexor"
    std::string extension;  // "log"
    std::string path() const { return folder + "/" + baseName + "." + extension; }
};

// "logs/plexor.log" becomes folder "logs", base name "plexor" and extension "log". A name without
// a slash gets the folder ".".
LiveFile liveFileOf(const std::string &path) {
    LiveFile live;
    size_t slash = path.rfind('/');
    live.folder = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    live.baseName = dot == std::string::npos ? name : name.substr(0, dot);
    live.extension = dot == std::string::npos ? "" : name.substr(dot + 1);
    return live;
}

bool isSegmentOf(const LiveFile &live, const std::string &name) {
    // "<base> YYYY-MM-DD HH-MM-SS.<extension>"
    const std::string tail = "." + live.extension;
    const size_t stamp = 19;
    // The exact length comes first and keeps the indices below in range. For "plexor 2026-12-25
    // 17-35-12.log" it is 6 + 1 + 19 + 4 = 30.
    if (name.size() != live.baseName.size() + 1 + stamp + tail.size()) return false;
    if (name.compare(0, live.baseName.size(), live.baseName) != 0) return false;
    if (name[live.baseName.size()] != ' ') return false;
    if (name.compare(name.size() - tail.size(), tail.size(), tail) != 0) return false;
    const std::string shape = "dddd-dd-dd dd-dd-dd";
    for (size_t i = 0; i < stamp; ++i) {
        char c = name[live.baseName.size() + 1 + i];
        // Only the shape is compared: a d stands for a digit and other characters for themselves.
        if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return false;
    }
    return true;
}

// The segments of `live` in name order, with their sizes.
std::map<std::string, int64_t> segmentsOf(const LiveFile &live) {
    // The stamp runs from year to second at fixed widths, so the map's order by name is also order
    // by time. A folder that cannot be opened gives an empty map.
    std::map<std::string, int64_t> segments;
    DIR *dir = ::opendir(live.folder.c_str());
    if (!dir) return segments;
    while (struct dirent *entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (!isSegmentOf(live, name)) continue;
        struct stat status;
        // Links are not followed, so a symbolic link fails the regular-file test and is left out.
        if (::fstatat(::dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode))
            segments[name] = status.st_size;
    }
    ::closedir(dir);
    return segments;
}

// "-" is standard input, which the caller does not close.
int openForReading(const std::string &path) {
    // The duplicate can be closed like the other descriptors while standard input itself stays
    // open.
    if (path == "-") return ::dup(STDIN_FILENO);
    // Not O_NONBLOCK: a FIFO is read as its writer writes.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat status;
    if (::fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
        ::close(fd);
        // Set after close(), which may change errno; readWholeFile() prints it.
        errno = EISDIR;
        return -1;
    }
    return fd;
}

bool isRegular(int fd) {
    struct stat status;
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

// Copies `fd` to the output as it is, ending a torn last line.
bool copyWhole(int fd, Output &output, std::vector<char> &buffer) {
    output.flush();
    char last = '\n';
    for (;;) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        output.buffer().append(buffer.data(), static_cast<size_t>(got));
        output.flush();
        last = buffer[static_cast<size_t>(got) - 1];
    }
    // Without this the first line of the next file would join the torn one. An empty file adds
    // nothing, because last starts as a line feed.
    if (last != '\n') output.buffer().push_back('\n');
    return true;
}

bool readWholeFile(const std::string &path, LineSplitter &lines, Printer &printer, Output &output,
                   std::vector<char> &buffer) {
    int fd = openForReading(path);
    if (fd < 0) {
        std::fprintf(stderr, "plexor-log: %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    const bool regular = isRegular(fd);
    if (regular) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    bool ok = printer.copiesEverything() ? copyWhole(fd, output, buffer)
                                         : readFrom(fd, regular ? 0 : -1, -1, lines, buffer) >= 0;
    // Printed before close(), which could change errno.
    if (!ok) std::fprintf(stderr, "plexor-log: %s: %s\n", path.c_str(), std::strerror(errno));
    ::close(fd);
    lines.endOfFile();
    return ok;
}

// A type that a signal handler may write. follow() looks at it between rounds, so a signal still
// lets the held record and the buffer go out.
volatile std::sig_atomic_t gStop = 0;
void onStop(int) {
    gStop = 1;
}

// Follows the live file from `offset` with the segment sizes `known`.
int follow(const LiveFile &live, int64_t offset, std::map<std::string, int64_t> known,
           LineSplitter &lines, Printer &printer, Output &output, std::vector<char> &buffer) {
    std::signal(SIGINT, onStop);
    std::signal(SIGTERM, onStop);
    int fd = openForReading(live.path());
    tamber::BinaryLock lock;
    lock.setWaitBound(std::chrono::milliseconds(2000));
    bool attached = false;
    int idleRounds = 0;
    while (!gStop) {
        // A live file replaced by another one (renamed away, made anew) is
        // read from its start.
        struct stat named, opened;
        if (fd >= 0 && ::stat(live.path().c_str(), &named) == 0 && ::fstat(fd, &opened) == 0 &&
            (named.st_ino != opened.st_ino || named.st_dev != opened.st_dev)) {
            // The open descriptor still reaches the file that was renamed away, so its last bytes
            // are read before it is closed.
            readFrom(fd, offset, -1, lines, buffer);
            ::close(fd);
            fd = -1;
        }
        // While the name is missing, opening it is tried again each round.
        if (fd < 0) {
            fd = openForReading(live.path());
            offset = 0;
        }
        std::map<std::string, int64_t> now = segmentsOf(live);
        bool segmentGrew = false;
        for (const auto &entry : now) {
            auto was = known.find(entry.first);
            // A segment counts as grown when it is new or longer than the size last seen.
            if (was == known.end() || entry.second > was->second) segmentGrew = true;
        }
        struct stat status;
        // A live file shorter than what was read from it has been emptied, even when no segment
        // was seen to grow.
        bool shrank = fd >= 0 && ::fstat(fd, &status) == 0 && status.st_size < offset;
        bool readAny = false;
        if (segmentGrew || shrank) {
            // A cut: wait until the cutting writer is done, then take what
            // it copied that was not read yet.
            if (!attached) attached = lock.create(live.path(), kLockProjectNumber);
            // If the lock is not obtained within the bound, the catch-up goes on without it, and
            // held keeps release() from being called on a lock that was not taken.
            bool held = attached && lock.waitBounded() == tamber::LockWait::Acquired;
            // Listed again, because a segment may have grown while this waited for the lock.
            now = segmentsOf(live);
            bool first = true;
            for (const auto &entry : now) {
                auto was = known.find(entry.first);
                // With offset 4000, a new segment of 5000 bytes is read from 4000, as its first
                // 4000 bytes were already shown from the live file. A segment known at 300 and now
                // at 5300 is read from 300 + 4000 = 4300. Both give the 1000 unseen bytes.
                int64_t from = was == known.end() ? 0 : was->second;
                if (entry.second <= from) continue;
                int segment = openForReading(live.folder + "/" + entry.first);
                if (segment < 0) continue;
                // The first grown segment starts with what was read already.
                int64_t skip = first ? offset : 0;
                if (from + skip < entry.second)
                    readFrom(segment, from + skip, entry.second - from - skip, lines, buffer);
                ::close(segment);
                first = false;
                readAny = true;
            }
            // These sizes are the base for the next round, and the live file counts as unread. It
            // is read before release(), so that while the lock is held no further cut empties it
            // in between.
            known = now;
            offset = 0;
            int64_t got = fd >= 0 ? readFrom(fd, 0, -1, lines, buffer) : 0;
            if (got > 0) {
                offset = got;
                readAny = true;
            }
            if (held) lock.release();
        } else if (fd >= 0) {
            int64_t got = readFrom(fd, offset, -1, lines, buffer);
            if (got > 0) {
                offset += got;
                readAny = true;
            }
        }
        if (readAny) {
            // A held record waits for a possible empty line while data keeps coming. The second
            // quiet round in a row, at least a tenth of a second after the first, ends the wait.
            // The counter then passes 2, so this happens once in a quiet spell.
            idleRounds = 0;
        } else if (++idleRounds == 2) {
            printer.flushPending();
        }
        output.flush();
        // Only a quiet round sleeps and looks up the --pid threads again, so a busy stream does
        // not read /proc between its reads.
        if (!readAny) {
            printer.refreshThreads();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (fd >= 0) ::close(fd);
    printer.flushPending();
    output.flush();
    return kExitOk;
}

// Accepts "-p warn", "-pwarn", "--priority warn" and "--priority=warn"; a null shortName leaves
// the long forms. True means the option was recognised, even when its value is missing: then
// usageError is set and value is left as it was, so callers test usageError before they complain
// about the value. i moves on when the value is an argument of its own.
bool takeValue(int argc, char **argv, int &i, const char *shortName, const char *longName,
               std::string &value, bool &usageError) {
    std::string arg = argv[i];
    std::string longPrefix = std::string("--") + longName;
    if (arg == longPrefix || (shortName && arg == shortName)) {
        if (i + 1 >= argc) {
            std::fprintf(stderr, "plexor-log: %s needs a value\n", arg.c_str());
            usageError = true;
            return true;
        }
        value = argv[++i];
        return true;
    }
    if (arg.compare(0, longPrefix.size() + 1, longPrefix + "=") == 0) {
        value = arg.substr(longPrefix.size() + 1);
        return true;
    }
    if (shortName && arg.size() > 2 && arg.compare(0, 2, shortName) == 0 && arg[1] != '-') {
        value = arg.substr(2);
        return true;
    }
    return false;
}

int run(int argc, char **argv) {
    Options options;
    const auto nowMillis = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    bool usageError = false;
    bool onlyFiles = false;
    bool noColourOption = false;
    // The loop ends at the first wrong argument, so only one complaint is printed.
    for (int i = 1; i < argc && !usageError; ++i) {
        std::string arg = argv[i];
        std::string value;
        // A lone "-" is a file name for standard input, and after "--" arguments that begin with a
        // dash are file names too.
        if (onlyFiles || arg == "-" || arg.empty() || arg[0] != '-') {
            options.files.push_back(arg);
        } else if (arg == "--") {
            onlyFiles = true;
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else if (arg == "--version") {
            std::printf("plexor-log %s\n", PLEXOR_VERSION);
            return kExitOk;
        } else if (arg == "--no-color" || arg == "--no-colour") {
            noColourOption = true;
        } else if (arg == "-f" || arg == "--follow") {
            options.follow = true;
        } else if (takeValue(argc, argv, i, "-D", "directory", value, usageError)) {
            options.directory = value;
        } else if (takeValue(argc, argv, i, "-p", "priority", value, usageError)) {
            options.minLevel = levelFromText(value);
            // A number in 10..60 means the level at or below it.
            if (!value.empty() && value[0] >= '0' && value[0] <= '9') {
                char *end = nullptr;
                // "35" gives 35 / 10 * 10 = 30, which is INFO. "35x" is not read to its end, so
                // the 0 from levelFromText() stays and is refused below.
                const long number = std::strtol(value.c_str(), &end, 10);
                if (end != nullptr && *end == '\0')
                    options.minLevel =
                        number >= 10 && number <= 60 ? static_cast<int>(number / 10 * 10) : 0;
            }
            // levelFromText() also knows NONE as 70, which lies above FATAL and is not taken as a
            // threshold.
            if (!usageError && (options.minLevel == 0 || options.minLevel > 60)) {
                std::fprintf(stderr, "plexor-log: unknown level: %s\n", value.c_str());
                usageError = true;
            }
        } else if (takeValue(argc, argv, i, nullptr, "pid", value, usageError)) {
            char *end = nullptr;
            long pid = std::strtol(value.c_str(), &end, 10);
            // The test of *end refuses trailing text such as "12x", which strtol() alone would
            // read as 12.
            if (!usageError && (value.empty() || *end != '\0' || pid <= 0)) {
                std::fprintf(stderr, "plexor-log: not a process id: %s\n", value.c_str());
                usageError = true;
            }
            options.pids.push_back(pid);
        } else if (takeValue(argc, argv, i, nullptr, "tid", value, usageError)) {
            options.threads.insert(value);
        } else if (takeValue(argc, argv, i, nullptr, "component", value, usageError)) {
            options.components.insert(value);
        } else if (takeValue(argc, argv, i, nullptr, "session", value, usageError)) {
            options.sessions.insert(value);
        } else if (takeValue(argc, argv, i, "-S", "since", value, usageError)) {
            options.hasSince = true;
            if (!usageError && !parseTimeText(value, nowMillis, options.since)) {
                std::fprintf(stderr, "plexor-log: not a time: %s\n", value.c_str());
                usageError = true;
            }
        } else if (takeValue(argc, argv, i, "-U", "until", value, usageError)) {
            options.hasUntil = true;
            if (!usageError && !parseTimeText(value, nowMillis, options.until)) {
                std::fprintf(stderr, "plexor-log: not a time: %s\n", value.c_str());
                usageError = true;
            }
        } else if (takeValue(argc, argv, i, "-g", "grep", value, usageError)) {
            options.pattern = value;
        } else if (takeValue(argc, argv, i, "-o", "output", value, usageError)) {
            if (value == "short")
                options.form = Form::Short;
            else if (value == "json")
                options.form = Form::Json;
            else if (value == "raw")
                options.form = Form::Raw;
            else if (!usageError) {
                std::fprintf(stderr, "plexor-log: unknown output form: %s\n", value.c_str());
                usageError = true;
            }
        } else {
            std::fprintf(stderr, "plexor-log: unknown option: %s\n", arg.c_str());
            usageError = true;
        }
    }
    if (usageError) {
        std::fputs("Try 'plexor-log --help'.\n", stderr);
        return kExitUsage;
    }
    const char *noColour = std::getenv("NO_COLOR");
    options.colour = !noColourOption && ::isatty(STDOUT_FILENO) && !(noColour && *noColour);
    // A program starts in the C locale. Taking LC_TIME from the environment lets strptime() in
    // TimeParser read that locale's "%x %X"; the other categories stay as they are.
    std::setlocale(LC_TIME, "");

    // Printer refers to options and output, and LineSplitter to printer, so the order of these
    // declarations matters: they are destroyed in reverse, and ~Output() writes what is left after
    // the others are gone.
    Output output;
    Printer printer(options, output);
    // Checked before the first read, so a bad pattern ends as wrong usage and not as an empty
    // result.
    if (!printer.patternOk()) {
        std::fprintf(stderr, "plexor-log: not a regular expression: %s\n", options.pattern.c_str());
        return kExitUsage;
    }
    LineSplitter lines(printer);
    std::vector<char> buffer(kReadSize);

    std::vector<std::string> paths = options.files;
    // The live file: the folder's plexor.log, or the last file given.
    LiveFile live;
    // Files on the command line take the place of the log folder, so -D has no effect beside them.
    if (paths.empty()) {
        std::string folder = options.directory;
        if (folder.empty()) {
            const char *home = std::getenv("HOME");
            if (!home || !*home) {
                std::fputs("plexor-log: no HOME; give the log folder with -D\n", stderr);
                return kExitFailure;
            }
            folder = std::string(home) + "/Library/Logs/Halvard/ORB";
        }
        live = liveFileOf(folder + "/plexor.log");
        for (const auto &entry : segmentsOf(live))
            paths.push_back(live.folder + "/" + entry.first);
        paths.push_back(live.path());
    } else {
        // With --follow the last file given is the one followed, and segments named after it in
        // its folder are watched for cuts.
        live = liveFileOf(paths.back());
    }

    bool ok = true;
    std::map<std::string, int64_t> knownSegments;
    int64_t liveOffset = 0;
    // Taken before the reading starts, so a cut made during it shows up in follow() as a grown
    // segment.
    if (options.follow) knownSegments = segmentsOf(live);
    for (size_t i = 0; i < paths.size(); ++i) {
        const bool isLast = i + 1 == paths.size();
        if (options.follow && isLast) {
            int fd = openForReading(paths[i]);
            // Standard input is refused even when it is redirected from a regular file, because
            // "-" gives no name to look up again.
            if (fd >= 0 && (paths[i] == "-" || !isRegular(fd))) {
                // Following watches sizes and names: only a file has them.
                std::fprintf(stderr, "plexor-log: %s: --follow needs a regular file\n",
                             paths[i].c_str());
                ::close(fd);
                return kExitUsage;
            }
            // A live file that cannot be opened yet does not end the program: liveOffset stays 0
            // and follow() tries again each round.
            if (fd >= 0) {
                // endOfFile() is not called after this. A last line without its line feed may
                // still be in the middle of being written, and follow() completes it through the
                // same LineSplitter.
                int64_t got = readFrom(fd, 0, -1, lines, buffer);
                liveOffset = got > 0 ? got : 0;
                ::close(fd);
            }
            break;
        }
        // The call stands to the left of && ok, so one file that fails does not keep the later
        // ones from being read; the failure shows in the exit status.
        ok = readWholeFile(paths[i], lines, printer, output, buffer) && ok;
    }
    if (options.follow)
        return follow(live, liveOffset, knownSegments, lines, printer, output, buffer);
    // The last record may still be held, since no line came after it to release it.
    printer.flushPending();
    output.flush();
    return ok ? kExitOk : kExitFailure;
}

}  // namespace
}  // namespace plexorlog

int main(int argc, char **argv) {
    return plexorlog::run(argc, argv);
}
