// Filters lines of the log and turns them into entries of the chosen form.
//
// A line is a record or a line that is not one (torn by a crash or a full
// disk, foreign text, the start of an overlong line). A record is held back
// until the next line shows whether it ends with the empty line of one of the
// plug-in's message texts that end in a line feed. A line that is no record
// as a whole, or a record whose message holds a whole record written after a
// torn line (a fragment the next writer's record was glued onto), is shown as
// a line that is not a record, then the record.
//
// Threads: one thread; the lines given are read only during the call, but
// for the held record, which detach() copies.
#pragma once

#include <regex.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "LogLine.h"
#include "Options.h"
#include "Output.h"

namespace plexorlog {

class Printer {
public:
    Printer(const Options &options, Output &output);
    ~Printer();
    Printer(const Printer &) = delete;
    Printer &operator=(const Printer &) = delete;

    bool patternOk() const { return !mHasPattern || mFixed || mRegexOk; }
    // Raw output of every line: the file's own bytes may be copied as they
    // are.
    bool copiesEverything() const;

    // The thread ids of the --pid processes that run now.
    void refreshThreads();

    // One complete line without its line feed.
    void line(std::string_view text);
    // The first bytes of a line longer than the longest line read; the rest
    // was dropped.
    void cutLine(std::string_view start);
    // Shows the record held back for a following empty line.
    void flushPending();
    // The lines given so far are about to go: a held record keeps a copy.
    void detach();

private:
    bool outsideLevels(std::string_view text) const;
    bool matches(std::string_view text);
    bool admits(const Record &record);
    bool inRange() const;
    void emitPending(bool endsWithLineFeed);
    void showOther(std::string_view text, bool cut = false);
    std::string colour(const char *start, std::string_view text) const;
    void appendShortTime(std::string &out, std::string_view column);
    void shortRecord(const Record &record, bool endsWithLineFeed);
    void catRecord(const Record &record, bool endsWithLineFeed);
    void jsonRecord(const Record &record, bool endsWithLineFeed);
    void appendLocalTime(std::string &out, int64_t millis);
    void appendIsoTime(std::string &out, int64_t millis, bool withMillis);

    const Options &mOptions;
    Output &mOut;
    bool mFieldFilters = false;
    bool mTimeFilter = false;
    bool mHasPattern = false;
    bool mFixed = false;
    bool mRegexOk = false;
    regex_t mRegex;
    std::set<std::string> mPidThreads;
    TimeParser mTimes;
    bool mHaveTime = false;
    int64_t mLastTime = 0;
    // The time texts of the last second shown, made once per second.
    int64_t mLocalSecond = -1;
    std::string mLocalText;
    int64_t mIsoSecond = -1;
    std::string mIsoText;
    std::string mIsoZone;
    bool mPending = false;
    // The held record: a view of the caller's line until detach() copies it.
    std::string_view mPendingView;
    std::string mPendingText;
};

}  // namespace plexorlog
