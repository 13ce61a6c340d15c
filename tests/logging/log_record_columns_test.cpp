// Every road of a record into a log file, read back column by column: each
// Logger operation, the fallback logging function, and LoggingCore's record
// and loose forms, with and without an argument list, with null texts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cstdarg>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "LogLines.h"
#include "TempDir.h"
#include "logging/LogRecord.h"
#include "logging/LogTargetDefault.h"
#include "logging/Logger.h"
#include "logging/LoggingCore.h"
#include "logging/LoggingGlobals.h"

namespace tamber {
namespace {

using plexor_test::columnsOf;
using plexor_test::readFile;
using plexor_test::splitLines;
using plexor_test::TempDir;

// The target, the Logger and the direct LoggingCore calls all use this one identifier, which is
// how records from every road end up in the same file.
constexpr const char *kIdentifier = "columns";

// The loose form with an argument list, as a variadic call makes it.
void coreWithArguments(Log_Level level, const char *detail, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // The null domain and the empty subdomain must read back alike, as empty columns. The closing
    // 0 gives no time of its own, yet the line must still carry a well-formed one.
    LoggingCore::getInstance()->log(kIdentifier, level, "ses", nullptr, "", "core", detail, "src",
                                    format, args, 0);
    va_end(args);
}

void recordWithArguments(const char *format, ...) {
    va_list args;
    va_start(args, format);
    // The record holds a pointer to the argument list instead of taking the list itself, so args
    // has to stay open until log returns. All six text columns are null here and must come out
    // empty.
    LoggingCore::getInstance()->log(
        kIdentifier, LogRecord{LOG_LEVEL_ERROR, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, format, &args, 0});
    va_end(args);
}

// logit takes a ready argument list, so this variadic wrapper builds one. The fixed detail "lit"
// and source "lsrc" show that the two land in their own columns.
void logitWith(Logger &logger, const char *format, ...) {
    va_list args;
    va_start(args, format);
    logger.logit(LOG_LEVEL_DEBUG, "lit", "lsrc", format, args);
    va_end(args);
}

TEST(LogRecordColumnsTest, EveryRoadKeepsEveryColumn) {
    // Copied into a string because a later setlocale call may overwrite the buffer this one
    // returns. The copy is what restores the locale at the end.
    const std::string locale = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "C");
    TempDir dir;
    LogTargetDefault target(kIdentifier);
    // The lowest threshold used here, so that the trace cases reach the file too. One dropped
    // record would shift every later line against its case.
    target.setLogLevel(LOG_LEVEL_TRACE);
    ASSERT_TRUE(target.setLogFile("columns.log", dir.path().c_str()));
    ASSERT_TRUE(LoggingCore::getInstance()->registerTarget(&target));
    Logger logger(kIdentifier, "s1", "dom", "sub", "comp");

    // Columns 2 to 8 and 10 of each road; 1 (time) and 9 (thread) are checked
    // for every line below.
    struct Case {
        const char *road;
        std::function<void()> log;
        // Level, session, domain, subdomain, component, detail, source, then message.
        std::vector<std::string> columns;
    };
    // Order matters: line i of the file is compared with case i, so each entry must log exactly
    // one line. Two entries change level on the way: the unknown level 55 is written as [ALL], and
    // the token logged with info comes out as [WARN] with its text replaced.
    const std::vector<Case> cases = {
        {"trace",
         [&] { logger.trace("t %d", 1); },
         {"[TRACE]", "s1", "dom", "sub", "comp", "", "", "t 1"}},
        {"debug",
         [&] { logger.debug("d %s", "x"); },
         {"[DEBUG]", "s1", "dom", "sub", "comp", "", "", "d x"}},
        {"info",
         [&] { logger.info("plain"); },
         {"[INFO]", "s1", "dom", "sub", "comp", "", "", "plain"}},
        {"warn, null detail",
         [&] { logger.warn(nullptr, "w"); },
         {"[WARN]", "s1", "dom", "sub", "comp", "", "", "w"}},
        {"error",
         [&] { logger.error("det", "e %u", 2u); },
         {"[ERROR]", "s1", "dom", "sub", "comp", "det", "", "e 2"}},
        {"fatal",
         [&] { logger.fatal("fd", "f"); },
         {"[FATAL]", "s1", "dom", "sub", "comp", "fd", "", "f"}},
        {"log",
         [&] { logger.log(LOG_LEVEL_INFO, "ld", "ls", "l %c", 'c'); },
         {"[INFO]", "s1", "dom", "sub", "comp", "ld", "ls", "l c"}},
        {"log, other level",
         [&] { logger.log(static_cast<Log_Level>(55), nullptr, nullptr, "o"); },
         {"[ALL]", "s1", "dom", "sub", "comp", "", "", "o"}},
        {"logit",
         [&] { logitWith(logger, "li %d", 3); },
         {"[DEBUG]", "s1", "dom", "sub", "comp", "lit", "lsrc", "li 3"}},
        {"logTrace",
         [&] { logger.logTrace("other", "lt"); },
         {"[TRACE]", "s1", "dom", "sub", "other", "", "", "lt"}},
        {"logWarn",
         [&] { logger.logWarn("other", "wd", "lw %d", 4); },
         {"[WARN]", "s1", "dom", "sub", "other", "wd", "", "lw 4"}},
        {"logFatal",
         [&] { logger.logFatal("other", "fd", "lf"); },
         {"[FATAL]", "s1", "dom", "sub", "other", "fd", "", "lf"}},
        {"core, arguments, null domain",
         [] { coreWithArguments(LOG_LEVEL_WARN, "cd", "c %d", 5); },
         {"[WARN]", "ses", "", "", "core", "cd", "src", "c 5"}},
        {"core, no arguments: verbatim",
         [] {
             // Without an argument list the text is not treated as a format, so "%d" must survive
             // unchanged.
             LoggingCore::getInstance()->log(kIdentifier, LOG_LEVEL_INFO, "", "", "", "", "", "",
                                             "verbatim %d", 0);
         },
         {"[INFO]", "", "", "", "", "", "", "verbatim %d"}},
        {"record, every text null",
         [] { recordWithArguments("r %d", 6); },
         {"[ERROR]", "", "", "", "", "", "", "r 6"}},
        {"token",
         [&] { logger.info("eyJhbGc.eyJzdWI"); },
         {"[WARN]", "s1", "dom", "sub", "comp", "", "", "Found access/device token. Log skipped."}},
        {"fallback function",
         [&] {
             // With appletLog set, logMessage writes through this logger: session to component are
             // the logger's, "second" becomes the detail and "Plexor" the source, while "Ignored"
             // and "first" appear nowhere. The pointer is cleared again because logger is a local
             // of this test.
             appletLog = &logger;
             logMessage(LOG_LEVEL_DEBUG, "Plexor", "Ignored", "first", "second", "m %d", 7);
             appletLog = nullptr;
         },
         {"[DEBUG]", "s1", "dom", "sub", "comp", "second", "Plexor", "m 7"}},
    };
    for (const Case &c : cases)
        c.log();
    // A given time: its milliseconds are the record's.
    LoggingCore::getInstance()->log(kIdentifier, LOG_LEVEL_INFO, "", "", "", "", "", "", "timed",
                                    uint64_t{1400000000123});
    // LoggingCore was given the address of a local target, so it must let go of it before the test
    // ends.
    EXPECT_TRUE(LoggingCore::getInstance()->unregisterTarget(&target));

    const std::vector<std::string> lines = splitLines(readFile(dir.file("columns.log")));
    // One line per case plus the timed one. It is an assertion because the loop below indexes
    // cases by line number.
    ASSERT_EQ(lines.size(), cases.size() + 1);
    const std::regex time(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d:\d\d\d)");
    // Everything is logged from the test's own thread, so a single id fits all lines.
    const std::string thread = std::to_string(::gettid());
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::vector<std::string> columns = columnsOf(lines[i]);
        ASSERT_EQ(columns.size(), 10u) << lines[i];
        EXPECT_TRUE(std::regex_match(columns[0], time)) << lines[i];
        EXPECT_EQ(columns[8], thread) << lines[i];
        // The timed record comes last and has no case. 1400000000123 leaves 123 milliseconds; the
        // rest of the printed time would depend on the time zone, so only the ending is compared.
        if (i == cases.size()) {
            EXPECT_EQ(columns[0].substr(columns[0].size() - 4), ":123");
            EXPECT_EQ(columns[9], "timed");
            continue;
        }
        SCOPED_TRACE(cases[i].road);
        // Takes indexes 1 to 7, level to source. Index 8, the thread, is skipped and the message
        // at index 9 is appended, giving the eight values of a case.
        std::vector<std::string> rest(columns.begin() + 1, columns.begin() + 8);
        rest.push_back(columns[9]);
        EXPECT_EQ(rest, cases[i].columns);
    }
    std::setlocale(LC_ALL, locale.c_str());
}

}  // namespace
}  // namespace tamber
