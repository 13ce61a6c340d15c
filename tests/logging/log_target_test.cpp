// The file target: level markers, admission, the record line, choosing and
// opening the log file, the segment check, and concurrent writers.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LogLines.h"
#include "TempDir.h"
#include "logging/BinaryLock.h"
#include "logging/LogPaths.h"
#include "logging/LogTargetDefault.h"
#include "logging/Logger.h"
#include "logging/LoggingCore.h"

namespace tamber {
namespace {

using plexor_test::columnsOf;
using plexor_test::readFile;
using plexor_test::splitLines;
using plexor_test::TempDir;
using plexor_test::writeFile;

// The tests reach protected state through this subclass: the thread id switch, and the full path
// the target settled on after setLogFile chose a folder and a name.
class FileTarget : public LogTargetDefault {
public:
    explicit FileTarget(const char *identifier) : LogTargetDefault(identifier) {}
    void setThreadIdEnabled(bool enabled) { mThreadIdEnabled = enabled; }
    const std::string &logFilePath() const { return mLogFilePath; }
};

// The core is one object for the whole process, and tests hand it the address of a target on their
// own stack. They unregister that target before it goes out of scope.
LoggingCore &core() {
    return *LoggingCore::getInstance();
}

// HOME must be set, because a std::string cannot be built from the null pointer getenv returns for
// a missing variable.
std::string logsFolder() {
    return std::string(std::getenv("HOME")) + "/Library/Logs";
}

// Uses lstat, so a symbolic link reports its own mode and not that of the file it points to. The
// mask drops the file type bits: 0100666 for a regular file becomes 0666. A failed lstat records a
// test failure and yields 0, as the struct starts zeroed.
mode_t modeOf(const std::string &path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Fixed local time for the line tests: 2014-05-06 13:45:12.345 UTC.
constexpr uint64_t kFixedTimestamp = 1399383912345ull;

class LineFormatTest : public ::testing::Test {
protected:
    // The expected lines hold a local time of 13:45:12, which would shift with the machine's zone
    // without this. tzset makes the C library take up the changed variable. The setting stays in
    // force for the rest of the process.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // Formats one record with a distinct value in each text column, so a swapped pair of columns
    // shows up in the result. The thread id switch is set on the shared target and keeps its value
    // after the call.
    std::string line(Log_Level level, const char *message, bool threadId = true) {
        target.setThreadIdEnabled(threadId);
        std::string out;
        // The line is built into a string and no log file is chosen, so these tests check the
        // format alone. Split into columns, it gives 0 time, 1 level, 2 to 7 the six texts in
        // argument order, 8 thread id, 9 message.
        target.formatLog(kFixedTimestamp, level, "S", "D", "SD", "C", "det", "src", message, out);
        return out;
    }
    FileTarget target{"format"};
};

TEST_F(LineFormatTest, TenColumnsInTheCLocale) {
    // The id is that of the thread calling formatLog, which here is the test's own thread.
    const std::string tid = std::to_string(::gettid());
    EXPECT_EQ(line(LOG_LEVEL_INFO, "hello"),
              "05/06/14 13:45:12:345 | [INFO] | S | D | SD | C | det | src | " + tid + " | hello");

    // Empty texts keep their column, which leaves two spaces between the bars. A reader can
    // therefore find a column by its position.
    std::string initialized;
    target.formatLog(kFixedTimestamp, LOG_LEVEL_TRACE, "", "Plexor", "", "", "", "Plexor",
                     "Logger initialized!", initialized);
    EXPECT_EQ(initialized, "05/06/14 13:45:12:345 | [TRACE] |  | Plexor |  |  |  | Plexor | " +
                               tid + " | Logger initialized!");

    // Null texts must give the same empty columns as empty strings. The 5 ms added to the
    // timestamp move the last time field from 345 to 350.
    std::string nulls;
    target.formatLog(kFixedTimestamp + 5, LOG_LEVEL_ERROR, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, "m", nulls);
    EXPECT_EQ(nulls, "05/06/14 13:45:12:350 | [ERROR] |  |  |  |  |  |  | " + tid + " | m");

    // Switching the thread id off empties column 8 but does not remove it, so the count stays at
    // ten.
    const std::string noThread = line(LOG_LEVEL_WARN, "hello", false);
    EXPECT_EQ(noThread, "05/06/14 13:45:12:345 | [WARN] | S | D | SD | C | det | src |  | hello");
    EXPECT_EQ(columnsOf(noThread).size(), 10u);
    // Depends on the call to line() just above, which left the switch off on this target.
    EXPECT_EQ(target.getCurrentThreadID(), "");
}

TEST_F(LineFormatTest, LevelNames) {
    // The marker follows the exact number and not a range: 35 lies between INFO at 30 and WARN at
    // 40, yet gives [ALL].
    const std::vector<std::pair<int, std::string>> rows = {
        {10, "[TRACE]"}, {20, "[DEBUG]"}, {30, "[INFO]"}, {40, "[WARN]"},
        {50, "[ERROR]"}, {60, "[FATAL]"}, {70, "[NONE]"}, {35, "[ALL]"}};
    for (const auto &[level, name] : rows)
        EXPECT_EQ(columnsOf(line(static_cast<Log_Level>(level), "m"))[1], name) << level;
}

// The rows fit one rule: an "eyJ" must be followed, at some distance or none, by ".eyJ". A ".eyJ"
// that comes first does not count, nor does a second "eyJ" without the dot, and case matters. On a
// match the notice replaces the whole message, so no part of the token reaches the line.
TEST_F(LineFormatTest, TokenNoticeAndNearMisses) {
    const char *notice = "Found access/device token. Log skipped.";
    struct Row {
        const char *message;
        bool token;
    };
    const std::vector<Row> rows = {
        {"Bearer eyJhbGciOi.eyJzdWIiOi.c2ln", true},
        {"eyJ.eyJ", true},
        {"eyJ and later x.eyJ", true},
        {"eyJhbGciOi alone", false},
        {"only x.eyJ", false},
        {".eyJabc then eyJ", false},
        {"eyJ then eyJ without a dot", false},
        {"EYJ.EYJ", false},
    };
    for (const Row &row : rows) {
        // TRACE is the lowest level in the table of names, so a row that ends up at [WARN] shows
        // that the token check raised the level itself.
        const std::vector<std::string> cols = columnsOf(line(LOG_LEVEL_TRACE, row.message));
        // Stops the test before cols[9] is read from a line with fewer columns.
        ASSERT_EQ(cols.size(), 10u) << row.message;
        EXPECT_EQ(cols[9], row.token ? notice : row.message);
        EXPECT_EQ(cols[1], row.token ? "[WARN]" : "[TRACE]") << row.message;
    }
}

// The two ways into the log differ: text passed through a format is limited to 4094 characters,
// while text handed straight to the core is written whole.
TEST(LogTargetTest, FormattedMessagesAreCutAndVerbatimOnesAreNot) {
    TempDir dir;
    FileTarget target("cut");
    ASSERT_TRUE(target.setLogFile("cut.log", dir.path().c_str()));
    ASSERT_TRUE(core().registerTarget(&target));
    const std::string big(5000, 'x');
    Logger logger("cut");
    // The 5000 characters go in as an argument of "%s", so they are expanded first and then cut to
    // 4094, which loses the last 906.
    logger.info("%s", big.c_str());
    // The same 5000 characters, but with no format step, so all of them must arrive.
    core().log("cut", LOG_LEVEL_INFO, "", "", "", "", "", "", big.c_str(), 0);
    // A NUL made by the format ends the message and nothing else.
    logger.info("cut%chere", 0);
    // Shows that the record after the embedded NUL starts on a line of its own.
    logger.info("next");
    // Unregistered before the file is read, so the writing is over when the lines are counted.
    EXPECT_TRUE(core().unregisterTarget(&target));

    const std::vector<std::string> lines = splitLines(readFile(dir.file("cut.log")));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(columnsOf(lines[0]).back(), std::string(4094, 'x'));
    EXPECT_EQ(columnsOf(lines[1]).back(), big);
    EXPECT_EQ(columnsOf(lines[2]).back(), "cut");
    EXPECT_EQ(columnsOf(lines[3]).back(), "next");
}

// A line longer than the logging thread's own buffer (long columns) is built
// on the heap: every column and the message keep every byte, and a token
// found in an expanded message still becomes the notice at WARN.
TEST(LogTargetTest, LongColumnsKeepEveryByteOfTheLine) {
    const std::string notice = "Found access/device token. Log skipped.";
    const std::string big(5000, 'x');
    // columnLength is used for two columns, session and domain, so a row of 6000 puts 12000 bytes
    // in front of the message.
    struct Row {
        size_t columnLength;
        const char *argument;
        std::string level, message;
    };
    // Short and long columns are crossed with short, long and token messages. In the second row
    // neither part is extreme, but 2 × 3000 column bytes and 4094 message bytes add up to more
    // than 10000. The message limit stays at 4094 however long the columns are.
    const Row rows[] = {
        {0, "short", "[INFO]", "short"},
        {3000, big.c_str(), "[INFO]", std::string(4094, 'x')},
        {6000, "short", "[INFO]", "short"},
        {6000, big.c_str(), "[INFO]", std::string(4094, 'x')},
        {6000, "eyJhbGc.eyJzdWI", "[WARN]", notice},
        {0, "eyJhbGc.eyJzdWI", "[WARN]", notice},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.columnLength << " " << row.message.size());
        // A fresh folder for each row, so the single line found below can only come from this row.
        TempDir dir;
        FileTarget target("long");
        ASSERT_TRUE(target.setLogFile("long.log", dir.path().c_str()));
        ASSERT_TRUE(core().registerTarget(&target));
        const std::string session(row.columnLength, 's'), domain(row.columnLength, 'd');
        // The four texts after the identifier land in columns 2 to 5, in this order.
        Logger logger("long", session.c_str(), domain.c_str(), "sub", "comp");
        logger.info("%s", row.argument);
        EXPECT_TRUE(core().unregisterTarget(&target));

        const std::vector<std::string> lines = splitLines(readFile(dir.file("long.log")));
        ASSERT_EQ(lines.size(), 1u);
        const std::vector<std::string> cols = columnsOf(lines[0]);
        ASSERT_EQ(cols.size(), 10u);
        EXPECT_EQ(cols[1], row.level);
        EXPECT_EQ(cols[2], session);
        EXPECT_EQ(cols[3], domain);
        EXPECT_EQ(cols[4] + cols[5], "subcomp");
        // The thread column must name the thread that logged the record, also when the line is
        // long.
        EXPECT_EQ(cols[8], std::to_string(::gettid()));
        EXPECT_EQ(cols[9], row.message);
    }
}

// Empty files in the logs folder can lower the level a target is asked to use. A trace marker
// gives TRACE whatever was asked, and a debug marker gives DEBUG unless TRACE was asked. Markers
// named after the log file are looked at before the zeb ones, so Tamber.debug with zeb.trace ends
// at DEBUG.
TEST(LogTargetTest, LevelMarkers) {
    struct Row {
        const char *name;
        std::vector<const char *> markers;
        // Creates the markers as directories, which must leave the asked level unchanged.
        bool asFolders;
        const char *fileName;  // null: the default name, Tamber.log
        Log_Level asked;
        Log_Level expected;
    };
    const std::vector<Row> rows = {
        {"no marker", {}, false, nullptr, LOG_LEVEL_INFO, LOG_LEVEL_INFO},
        {"name debug", {"Tamber.debug"}, false, nullptr, LOG_LEVEL_INFO, LOG_LEVEL_DEBUG},
        {"name trace", {"Tamber.trace"}, false, nullptr, LOG_LEVEL_INFO, LOG_LEVEL_TRACE},
        {"name trace over fatal",
         {"Tamber.trace"},
         false,
         nullptr,
         LOG_LEVEL_FATAL,
         LOG_LEVEL_TRACE},
        {"debug keeps 10", {"Tamber.debug"}, false, nullptr, LOG_LEVEL_TRACE, LOG_LEVEL_TRACE},
        {"zeb trace", {"zeb.trace"}, false, nullptr, LOG_LEVEL_WARN, LOG_LEVEL_TRACE},
        {"zeb debug", {"zeb.debug"}, false, nullptr, LOG_LEVEL_WARN, LOG_LEVEL_DEBUG},
        {"zeb debug keeps 10", {"zeb.debug"}, false, nullptr, LOG_LEVEL_TRACE, LOG_LEVEL_TRACE},
        {"name debug decides before zeb trace",
         {"Tamber.debug", "zeb.trace"},
         false,
         nullptr,
         LOG_LEVEL_INFO,
         LOG_LEVEL_DEBUG},
        {"folders do not count",
         {"Tamber.trace", "Tamber.debug", "zeb.trace", "zeb.debug"},
         true,
         nullptr,
         LOG_LEVEL_INFO,
         LOG_LEVEL_INFO},
        {"markers of the chosen file",
         {"plexor.debug"},
         false,
         "plexor.log",
         LOG_LEVEL_INFO,
         LOG_LEVEL_DEBUG},
        {"other name's marker ignored",
         {"Tamber.trace"},
         false,
         "plexor.log",
         LOG_LEVEL_INFO,
         LOG_LEVEL_INFO},
    };
    TempDir dir;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        FileTarget target("markers");
        // The marker name follows the chosen log file: after plexor.log, plexor.debug counts and
        // Tamber.trace does not. With no file chosen, the default name applies.
        if (row.fileName) {
            ASSERT_TRUE(target.setLogFile(row.fileName, dir.path().c_str()));
        }
        // The markers go into the logs folder under HOME, although the log file itself lies in the
        // temporary folder. They have to exist before the level is set below.
        for (const char *marker : row.markers) {
            const std::string path = logsFolder() + "/" + marker;
            ASSERT_TRUE(row.asFolders ? ::mkdir(path.c_str(), 0700) == 0 : writeFile(path, ""));
        }
        target.setLogLevel(row.asked);
        EXPECT_EQ(target.getLogLevel(), row.expected);
        // All rows use the same folder, so a marker left behind would change the level in the next
        // row. remove() takes both files and empty directories.
        for (const char *marker : row.markers)
            ::remove((logsFolder() + "/" + marker).c_str());
    }
}

// The level must be checked before the lock is taken. Otherwise a debug message that is going to
// be dropped could still hold up its caller behind another writer.
TEST(LogTargetTest, RecordBelowTheLevelTakesNoLockAndWritesNothing) {
    TempDir dir;
    FileTarget target("admission");
    ASSERT_TRUE(target.setLogFile("admission.log", dir.path().c_str()));
    target.setLogLevel(LOG_LEVEL_INFO);
    ASSERT_TRUE(core().registerTarget(&target));

    // Hold the file's lock as another writer would.
    BinaryLock other;
    // Built from the same path and project number as the target's own lock, so both objects
    // compete for one lock.
    ASSERT_TRUE(other.create(dir.file("admission.log"), LogTargetDefault::kLockProjectNumber));
    ASSERT_TRUE(other.wait());
    // Logged from a second thread, so that a record which does wait shows up as a timeout and does
    // not block the test here for good.
    auto below = std::async(std::launch::async, [] { Logger("admission").debug("below"); });
    const bool finished = below.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Released before below.wait(): if the record is stuck on the lock, this lets it finish and
    // the test can report the failure.
    ASSERT_TRUE(other.release());
    below.wait();
    EXPECT_TRUE(finished) << "a record below the level waited for the lock";
    // setLogFile had already created the file, so it exists and is empty.
    EXPECT_EQ(readFile(dir.file("admission.log")), "");

    Logger("admission").info("admitted");
    EXPECT_TRUE(core().unregisterTarget(&target));
    EXPECT_TRUE(other.finalize());
    const std::vector<std::string> lines = splitLines(readFile(dir.file("admission.log")));
    // Just one line, so the debug record was dropped for good and not kept back until the lock
    // became free.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(columnsOf(lines[0]).back(), "admitted");
}

// The folder is given separately, so a slash in the name is refused wherever it stands: inside, in
// front, at the end or after "..".
TEST(LogTargetTest, FileNamesWithAFolderPartAreRefused) {
    TempDir dir;
    for (const char *name : {"sub/x.log", "../x.log", "/abs.log", "x.log/"}) {
        SCOPED_TRACE(name);
        FileTarget target("folder-part");
        EXPECT_FALSE(target.setLogFile(name, dir.path().c_str()));
        // A target that never chose a file can register and falls back to a default one. After a
        // refused choice registration must fail, so records do not quietly go somewhere the caller
        // did not ask for.
        EXPECT_FALSE(core().registerTarget(&target));
    }
}

// An empty name is no error: the folder changes and the name stays, here still the default
// Tamber.log. The file is created by setLogFile, without any registration.
TEST(LogTargetTest, EmptyNameKeepsTheCurrentName) {
    TempDir dir;
    FileTarget target("keep-name");
    ASSERT_TRUE(target.setLogFile("", dir.path().c_str()));
    EXPECT_EQ(target.logFilePath(), dir.file("Tamber.log"));
    EXPECT_EQ(::access(dir.file("Tamber.log").c_str(), F_OK), 0);
}

TEST(LogTargetTest, DefaultFolderIsCreatedForEveryUser) {
    const std::string vendor = logsFolder() + "/Halvard";
    const std::string folder = vendor + "/ORB";
    // The modes checked below are those given at creation, so the test means something only if the
    // folder was not there before.
    ASSERT_NE(::access(vendor.c_str(), F_OK), 0) << "default log folder exists already";
    FileTarget target("default-folder");
    // A null folder selects the default one, and both of its levels have to be created on the way.
    ASSERT_TRUE(target.setLogFile("plexor.log", nullptr));
    EXPECT_EQ(target.logFilePath(), folder + "/plexor.log");
    // Opened to every user only when someone is at the console.
    std::string user;
    uid_t uid = 0;
    // Asks the same question about the machine that the folder modes depend on, so the test holds
    // both with and without a user at the console.
    const bool console = tamber::getConsoleUser(_PATH_UTMP, user, uid);
    // Compares two truth values: 0777 is required with a console user, and any other mode without
    // one.
    EXPECT_EQ(modeOf(vendor) == 0777u, console);
    EXPECT_EQ(modeOf(folder) == 0777u, console);
    // The file exists although the target was never registered.
    EXPECT_EQ(modeOf(folder + "/plexor.log"), 0666u);
}

// Registering without any setLogFile is allowed. The records then go directly into the logs folder
// and not into the default subfolders that a null folder selects.
TEST(LogTargetTest, TargetWithoutFileWritesTamberLogInTheLogsFolder) {
    FileTarget target("no-file");
    ASSERT_TRUE(core().registerTarget(&target));
    Logger("no-file").warn(nullptr, "plain target");
    EXPECT_TRUE(core().unregisterTarget(&target));
    const std::vector<std::string> lines = splitLines(readFile(logsFolder() + "/Tamber.log"));
    // The file lies in a folder shared with other tests and is appended to, so this count holds
    // only while no other test leaves records in it.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(columnsOf(lines[0]).back(), "plain target");
}

// Opening a link would write into a file of somebody else's choosing. The two cases differ: one
// link leads to an existing file that must not change, the other to a missing one that must not be
// created.
TEST(LogTargetTest, PlantedLinksAreNotFollowed) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("victim.txt"), "keep"));
    ASSERT_EQ(::symlink(dir.file("victim.txt").c_str(), dir.file("plexor.log").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("absent.txt").c_str(), dir.file("dangling.log").c_str()), 0);

    for (const char *name : {"plexor.log", "dangling.log"}) {
        SCOPED_TRACE(name);
        FileTarget target("planted");
        EXPECT_FALSE(target.setLogFile(name, dir.path().c_str()));
        // The refusal carries over to registration, as it does for a bad file name.
        EXPECT_FALSE(core().registerTarget(&target));
    }
    EXPECT_EQ(readFile(dir.file("victim.txt")), "keep");
    // The dangling link itself still exists, so the check goes to the path it points to.
    EXPECT_NE(::access(dir.file("absent.txt").c_str(), F_OK), 0);
}

TEST(LogTargetTest, FailedStreamWritesNothingUntilReopened) {
    TempDir dir;
    FileTarget target("bad-stream");
    ASSERT_TRUE(target.setLogFile("bad.log", dir.path().c_str()));
    ASSERT_TRUE(core().registerTarget(&target));
    Logger logger("bad-stream");
    // A null text puts the target's stream into a failed state, which is the condition this test
    // needs. The next record is then dropped without an error to the caller, and choosing the file
    // again clears the state.
    target.WriteStream(nullptr);
    logger.info("lost");
    ASSERT_TRUE(target.setLogFile("bad.log", dir.path().c_str()));  // reopens while registered
    logger.info("kept");
    EXPECT_TRUE(core().unregisterTarget(&target));
    const std::vector<std::string> lines = splitLines(readFile(dir.file("bad.log")));
    // The lost record is not stored up and written after the reopening.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(columnsOf(lines[0]).back(), "kept");
}

// Each file chosen while registered takes the records from then on; going
// back to a file appends to it.
TEST(LogTargetTest, ANewFileWhileRegisteredTakesTheNextRecords) {
    TempDir dir;
    FileTarget target("moving");
    Logger logger("moving");
    // first.log comes twice, so the last step returns to a file that already holds a record.
    const char *const files[] = {"first.log", "second.log", "first.log"};
    for (int step = 0; step < 3; ++step) {
        ASSERT_TRUE(target.setLogFile(files[step], dir.path().c_str()));
        // Registered once, after the first file is chosen. Steps 1 and 2 therefore change the file
        // of a target already in use, without registering again.
        if (step == 0) {
            ASSERT_TRUE(core().registerTarget(&target));
        }
        logger.info("record %d", step);
    }
    EXPECT_TRUE(core().unregisterTarget(&target));
    auto messages = [&dir](const char *file) {
        std::vector<std::string> found;
        for (const std::string &line : splitLines(readFile(dir.file(file))))
            found.push_back(columnsOf(line).back());
        return found;
    };
    EXPECT_EQ(messages("first.log"), (std::vector<std::string>{"record 0", "record 2"}));
    EXPECT_EQ(messages("second.log"), (std::vector<std::string>{"record 1"}));
}

// An unregistered target keeps no file open: choosing one only creates it.
TEST(LogTargetTest, ANewFileWhileUnregisteredIsOnlyCreated) {
    TempDir dir;
    FileTarget target("unregistered");
    ASSERT_TRUE(target.setLogFile("made.log", dir.path().c_str()));
    struct stat status;
    ASSERT_EQ(::stat(dir.file("made.log").c_str(), &status), 0);
    // Choosing a file writes no heading or first record into it.
    EXPECT_EQ(status.st_size, 0);
    // Records of an unregistered target reach no file.
    target.writeLog(LOG_LEVEL_ERROR, "", "", "", "", "", "", "nowhere", nullptr, 0);
    EXPECT_EQ(readFile(dir.file("made.log")), "");
}

// The target's own count of written bytes cannot see what others add, so the size on disk has to
// be looked at before a record is written.
TEST(LogTargetTest, AFileGrownPastTheThresholdByAnotherWriterIsCutBeforeTheNextRecord) {
    // The size of the file itself decides, whoever wrote it, with or without
    // 900 seconds of record time since the last check.
    for (uint64_t offset : {uint64_t{1}, uint64_t{901}}) {
        SCOPED_TRACE("record time +" + std::to_string(offset) + " s");
        TempDir dir;
        const std::string path = dir.file("seg.log");
        FileTarget target("segment");
        ASSERT_TRUE(target.setLogFile("seg.log", dir.path().c_str()));
        ASSERT_TRUE(core().registerTarget(&target));  // level 30: segments at 10 MiB
        // Record times are in milliseconds, while time() gives seconds.
        const uint64_t start = static_cast<uint64_t>(std::time(nullptr)) * 1000;
        // Calls the target directly with a chosen timestamp, so record time can move on by 901
        // seconds without any waiting.
        auto record = [&](uint64_t offsetSeconds, const char *message) {
            target.writeLog(LOG_LEVEL_INFO, "", "", "", "", "", "", message, nullptr,
                            start + offsetSeconds * 1000);
        };
        record(0, "first");
        // Extends the file to 10 × 1024 × 1024 bytes, exactly the threshold, while the target
        // itself has written only one short line.
        ASSERT_EQ(::truncate(path.c_str(), 10485760), 0);  // another writer's bytes
        record(offset, "second");
        EXPECT_TRUE(core().unregisterTarget(&target));

        const std::vector<std::string> lines = splitLines(readFile(path));
        // The old content, first record included, has moved to the segment, so the live file
        // starts again with the record that set off the check.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(columnsOf(lines[0]).back(), "second");
        int segments = 0;
        std::unique_ptr<DIR, int (*)(DIR *)> folder(::opendir(dir.path().c_str()), ::closedir);
        ASSERT_TRUE(folder);
        // The space in the prefix separates segments from the live file: seg.log does not match.
        while (dirent *entry = ::readdir(folder.get()))
            if (std::string(entry->d_name).rfind("seg ", 0) == 0) ++segments;
        EXPECT_EQ(segments, 1);
    }
}

// Checks that every line of `text` is whole and that the messages are
// exactly `expected`.
void expectWholeLines(const std::string &text, const std::set<std::string> &expected) {
    // A multiset keeps repeated messages. With three expected and one of them written twice it
    // holds four, so the size check fails even though the set comparison would pass.
    std::multiset<std::string> messages;
    for (const std::string &line : splitLines(text)) {
        const std::vector<std::string> cols = columnsOf(line);
        // Two lines run together, or a line cut in half, would normally change the column count.
        // The assertion leaves only this helper, and it needs the helper to return void.
        ASSERT_EQ(cols.size(), 10u) << line;
        EXPECT_EQ(cols[1], "[INFO]") << line;
        messages.insert(cols[9]);
    }
    EXPECT_EQ(messages.size(), expected.size());
    EXPECT_EQ(std::set<std::string>(messages.begin(), messages.end()), expected);
}

// Writer and index make each text unique, and the checks can build the same text again. The
// padding runs from 40 characters at index 0 to 89 at index 49 and starts over at 50, so
// neighbouring lines differ in length.
std::string recordText(int writer, int index) {
    return "writer " + std::to_string(writer) + " record " + std::to_string(index) + " " +
           std::string(40 + index % 50, 'p');
}

TEST(LogTargetTest, ConcurrentThreadsWriteWholeLines) {
    constexpr int kThreads = 8, kRecords = 400;
    TempDir dir;
    FileTarget target("threads");
    ASSERT_TRUE(target.setLogFile("threads.log", dir.path().c_str()));
    ASSERT_TRUE(core().registerTarget(&target));
    std::vector<std::thread> threads;
    // t is captured by value, because the loop changes it while the threads are already running.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Each thread has a Logger of its own. They meet in the one registered target through
            // the shared identifier.
            Logger logger("threads");
            for (int i = 0; i < kRecords; ++i)
                logger.info("%s", recordText(t, i).c_str());
        });
    // All writers must have finished before the target is taken away from the core.
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_TRUE(core().unregisterTarget(&target));

    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kRecords; ++i)
            expected.insert(recordText(t, i));
    expectWholeLines(readFile(dir.file("threads.log")), expected);
}

// Here the lock between processes has to keep lines whole, since the writers share no memory.
// Three children and the parent give 4 × 300 = 1200 records.
TEST(LogTargetTest, ConcurrentProcessesWriteWholeLines) {
    constexpr int kProcesses = 3, kRecords = 300;
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("shared.log"), ""));
    // Returns a result and uses no assertions, because a test failure recorded in a child would
    // not reach the parent. Each process builds and registers its own target after the fork.
    auto writeRecords = [&dir](int writer) {
        FileTarget target("processes");
        if (!target.setLogFile("shared.log", dir.path().c_str())) return false;
        if (!core().registerTarget(&target)) return false;
        Logger logger("processes");
        for (int i = 0; i < kRecords; ++i)
            logger.info("%s", recordText(writer, i).c_str());
        return core().unregisterTarget(&target);
    };
    std::vector<pid_t> children;
    for (int p = 1; p <= kProcesses; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // _exit skips exit handlers and the flushing of output buffers copied from the parent. The
        // exit status carries the child's result.
        if (pid == 0) ::_exit(writeRecords(p) ? 0 : 1);
        children.push_back(pid);
    }
    // The parent writes as number 0 while the children run, so it competes with them for the file.
    EXPECT_TRUE(writeRecords(0));
    // Waiting for the children comes before the read, as they may still be writing when the parent
    // is done.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::set<std::string> expected;
    for (int p = 0; p <= kProcesses; ++p)
        for (int i = 0; i < kRecords; ++i)
            expected.insert(recordText(p, i));
    expectWholeLines(readFile(dir.file("shared.log")), expected);
}

}  // namespace
}  // namespace tamber
