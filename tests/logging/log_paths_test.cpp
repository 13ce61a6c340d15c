// The log path, name, date and file functions.
#include <fcntl.h>
#include <paths.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FileSizeLimit.h"
#include "TempDir.h"
#include "logging/LogPaths.h"
#include "utils/UniqueFd.h"

namespace {

using plexor_test::FileSizeLimit;
using plexor_test::readFile;
using plexor_test::TempDir;
using plexor_test::writeFile;

// Picks the function that a table row exercises. The trace prints the numeric value, so a failure
// on "op 3" means AddExtension; inserting a value in the middle renumbers those after it.
enum class Op {
    RemoveExtension,
    GetExtension,
    ChangeExtension,  // to "log"
    AddExtension,     // "log"
    RemoveLastComponent,
    BaseName,
    IsFileName,
    AppendPath,  // the row's `arg`
};

// One call and its expected result. `ok` is the expected return value. `output` is compared with
// the edited input for the functions that work in place, and with the separate result string for
// GetExtension and BaseName.
struct PathRow {
    Op op;
    const char *input;
    const char *arg;
    bool ok;
    // The changed or produced text; for IsFileName unused.
    const char *output;
};

// Pins the edge cases of the path helpers as a table. A trailing slash does not count as an empty
// last component: "/logs/sub/" has the base name "sub", and adding "log" to "/logs/" gives
// "/logs.log". Removing an extension looks at the last component, so "/a.b/plexor" stays whole,
// while getting one accepts a dot in a folder name. The failing in-place rows expect their input
// back unchanged.
TEST(LogPathsTest, PathNamesAndExtensions) {
    const PathRow rows[] = {
        {Op::RemoveExtension, "/logs/plexor.log", "", true, "/logs/plexor"},
        {Op::RemoveExtension, "/logs/archive.tar.gz", "", true, "/logs/archive.tar"},
        {Op::RemoveExtension, "/a.b/plexor", "", true, "/a.b/plexor"},
        {Op::RemoveExtension, "plexor.log/", "", true, "plexor"},
        {Op::RemoveExtension, "", "", false, ""},
        {Op::GetExtension, "/logs/plexor.log", "", true, "log"},
        {Op::GetExtension, "/logs/plexor", "", false, "unchanged"},
        {Op::GetExtension, "/a.b/plexor", "", true, "b/plexor"},  // any "." of the path
        {Op::GetExtension, "plexor.", "", true, ""},
        {Op::ChangeExtension, "/logs/Tamber.log", "", true, "/logs/Tamber.log"},
        {Op::ChangeExtension, "/logs/Tamber.txt", "", true, "/logs/Tamber.log"},
        {Op::ChangeExtension, "Tamber", "", true, "Tamber.log"},
        {Op::ChangeExtension, "/", "", false, "/"},
        {Op::AddExtension, "/logs/plexor.1", "", true, "/logs/plexor.1.log"},
        {Op::AddExtension, "/logs/", "", true, "/logs.log"},
        {Op::AddExtension, "", "", false, ""},
        {Op::RemoveLastComponent, "/logs/sub/plexor.log", "", true, "/logs/sub"},
        {Op::RemoveLastComponent, "/logs/sub/", "", true, "/logs"},
        {Op::RemoveLastComponent, "/plexor.log", "", true, "/"},
        {Op::RemoveLastComponent, "plexor.log", "", true, ""},
        {Op::RemoveLastComponent, "/", "", true, "/"},
        {Op::RemoveLastComponent, "", "", false, ""},
        {Op::BaseName, "/logs/plexor.log", "", true, "plexor.log"},
        {Op::BaseName, "/logs/sub/", "", true, "sub"},
        {Op::BaseName, "/", "", false, ""},
        {Op::BaseName, "", "", false, ""},
        {Op::IsFileName, "plexor.log", "", true, ""},
        {Op::IsFileName, "sub/plexor.log", "", false, ""},
        {Op::IsFileName, "plexor/", "", false, ""},
        {Op::IsFileName, "", "", false, ""},
        {Op::AppendPath, "/logs", "plexor.log", true, "/logs/plexor.log"},
        {Op::AppendPath, "/logs/", "/plexor.log", true, "/logs/plexor.log"},
        {Op::AppendPath, "/", "logs", true, "/logs"},
        {Op::AppendPath, "", "plexor.log", true, "plexor.log"},
        {Op::AppendPath, "/logs", "", false, "/logs"},
    };
    for (const PathRow &row : rows) {
        SCOPED_TRACE(std::string("op ") + std::to_string(static_cast<int>(row.op)) + " on \"" +
                     row.input + "\"");
        // A fresh copy for each row, because most of these functions edit their argument in place.
        std::string text = row.input;
        // A marker that tells an untouched result from an emptied one. GetExtension on
        // "/logs/plexor" must leave it as it is, while BaseName on "/" must fail and clear it.
        std::string out = "unchanged";
        bool ok = false;
        switch (row.op) {
            case Op::RemoveExtension:
                ok = tamber::removeFileExtension(text);
                break;
            case Op::GetExtension:
                ok = tamber::getFileExtension(text, out);
                break;
            case Op::ChangeExtension:
                ok = tamber::changeFileExtension(text, "log");
                break;
            case Op::AddExtension:
                ok = tamber::addFileExtension(text, "log");
                break;
            case Op::RemoveLastComponent:
                ok = tamber::removeLastPathComponent(text);
                break;
            case Op::BaseName:
                ok = tamber::getFilePathBaseName(text, out);
                break;
            case Op::IsFileName:
                ok = tamber::isFileName(text);
                break;
            case Op::AppendPath:
                ok = tamber::appendPath(text, row.arg);
                break;
        }
        EXPECT_EQ(ok, row.ok);
        // These two functions deliver their text in `out`. The other string functions change
        // `text`, and IsFileName produces no text at all, so its return value is the whole check.
        if (row.op == Op::GetExtension || row.op == Op::BaseName) {
            EXPECT_EQ(out, row.output);
        } else if (row.op != Op::IsFileName) {
            EXPECT_EQ(text, row.output);
        }
    }
}

// Checks how a log path splits into its parts and how the name of a dated segment is built from
// them. The last dot divides stem and extension, so "app.trace.txt" has the base name "app.trace"
// and the extension "txt".
TEST(LogPathsTest, LogFileNamesAndSegmentNames) {
    // The expected parts for one path. The dot before the extension is kept even when the
    // extension is empty, so "/logs/plexor" gives the live name "plexor." and a segment that ends
    // in a dot.
    struct Row {
        const char *path;
        const char *stem, *extension, *folder, *baseName, *liveName, *segment;
    };
    const Row rows[] = {
        {"/home/u/Library/Logs/Halvard/ORB/plexor.log", "/home/u/Library/Logs/Halvard/ORB/plexor",
         "log", "/home/u/Library/Logs/Halvard/ORB", "plexor", "plexor.log",
         "/home/u/Library/Logs/Halvard/ORB/plexor 2014-05-06 13-45-12.log"},
        {"/logs/app.trace.txt", "/logs/app.trace", "txt", "/logs", "app.trace", "app.trace.txt",
         "/logs/app.trace 2014-05-06 13-45-12.txt"},
        {"/logs/plexor", "/logs/plexor", "", "/logs", "plexor", "plexor.",
         "/logs/plexor 2014-05-06 13-45-12."},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        tamber::LogFileNames names = tamber::getLogFileNames(row.path);
        EXPECT_EQ(names.stem, row.stem);
        EXPECT_EQ(names.extension, row.extension);
        EXPECT_EQ(names.folder, row.folder);
        EXPECT_EQ(names.baseName, row.baseName);
        EXPECT_EQ(names.liveName, row.liveName);
        // The date text is passed in rather than read from the clock, so the whole segment name
        // can be compared exactly: stem, space, date, dot, extension.
        EXPECT_EQ(tamber::getSegmentFileName(row.path, "2014-05-06 13-45-12"), row.segment);
    }

    // appendTimeStampToFile uses the local time of the call.
    std::string before, after, path = "/logs/plexor.log";
    // The clock is read on both sides of the call because the second may change in between. If
    // `before` ends in 12 and `after` in 13, a stamp with either one is right.
    ASSERT_TRUE(tamber::getDatetime(before));
    EXPECT_TRUE(tamber::appendTimeStampToFile(path));
    ASSERT_TRUE(tamber::getDatetime(after));
    EXPECT_TRUE(path == "/logs/plexor " + before + ".log" ||
                path == "/logs/plexor " + after + ".log")
        << path;
}

// Compares day offsets with dates worked out independently through the C library, and checks the
// shape of the full date and time.
TEST(LogPathsTest, DatesAreLocalDaysCountedFromNow) {
    // Moves the day of the month and lets mktime normalise it, so month and year ends need no
    // special handling: 1 March with offset -1 becomes day 0 of March, which mktime turns into the
    // last day of February.
    auto localDate = [](int dayOffset) {
        time_t now = ::time(nullptr);
        struct tm day;
        ::localtime_r(&now, &day);
        day.tm_mday += dayOffset;
        // A negative value makes mktime work out whether daylight saving applies on the shifted
        // day. Keeping today's flag could move the time by an hour across a clock change and, near
        // midnight, land on the wrong date.
        day.tm_isdst = -1;
        time_t shifted = ::mktime(&day);
        ::localtime_r(&shifted, &day);
        char text[32];
        ::strftime(text, sizeof text, "%Y-%m-%d", &day);
        return std::string(text);
    };
    for (int offset : {0, -1, -3}) {
        SCOPED_TRACE(offset);
        // The expected date is computed before the call and again after it, so a run that crosses
        // midnight still passes.
        std::string before = localDate(offset), date;
        ASSERT_TRUE(tamber::getOffSetDate(date, offset));
        EXPECT_TRUE(date == before || date == localDate(offset)) << date;
    }
    std::string datetime;
    ASSERT_TRUE(tamber::getDatetime(datetime));
    // The exact time cannot be known here, so the digits, the space and the separators are what is
    // checked. Dashes stand between hours, minutes and seconds because the text goes into file
    // names.
    EXPECT_TRUE(std::regex_match(datetime, std::regex(R"(\d{4}-\d\d-\d\d \d\d-\d\d-\d\d)")))
        << datetime;
    EXPECT_EQ(tamber::getStringFromInt(-42), "-42");
}

// getLogMessage takes a pointer to a va_list, which needs a variadic function to create it. This
// wrapper starts the list, passes it on and ends it before returning the result.
int formatWith(char *buffer, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int rc = tamber::getLogMessage(buffer, size, format, &args);
    va_end(args);
    return rc;
}

// A 4096-byte buffer could hold 4095 characters and the terminator, but the text is expected to
// stop at 4094. The return value is still the full formatted length, 5000 here, so a caller cannot
// use it as the number of characters stored.
TEST(LogPathsTest, LogMessageIsCutOneShortOfTheFormattersLimit) {
    char buffer[4096];
    // The fill makes any write visible. Without it, the check that a null argument list changes
    // nothing would read an indeterminate byte.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(tamber::getLogMessage(buffer, sizeof buffer, "%s", nullptr), 0);
    EXPECT_EQ(buffer[0], 'x') << "no argument list leaves the buffer alone";

    std::string longText(5000, 'm');
    EXPECT_EQ(formatWith(buffer, sizeof buffer, "%s", longText.c_str()), 5000);
    EXPECT_EQ(std::strlen(buffer), 4094u);
    // The buffer still holds the long text from the call before, so the comparison below also
    // shows that the short message gets its own terminator.
    EXPECT_EQ(formatWith(buffer, sizeof buffer, "%d-%s", 7, "a"), 3);
    EXPECT_STREQ(buffer, "7-a");
}

// Covers replacing a file, the refusals that must leave the destination alone, and appending. The
// later steps reuse the files the earlier ones left, so their order matters.
TEST(LogPathsTest, CopyTakesTheWholeContentAndReplacesTheDestination) {
    TempDir dir;
    const std::string source = dir.file("source"), destination = dir.file("destination");
    // The sizes surround multiples of 4096, where a block-wise copy is most likely to lose or
    // repeat data: empty, one byte, one below, exact, one above, and three blocks plus one byte,
    // 12289.
    for (size_t size :
         {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{3 * 4096 + 1}}) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        // A period of 23 does not divide 4096, so neighbouring blocks differ: offset 0 holds 'a'
        // but offset 4096 holds 'c', since 4096 % 23 is 2. Blocks that are swapped or repeated
        // therefore show up.
        for (size_t i = 0; i < size; ++i)
            content[i] = static_cast<char>('a' + i % 23);
        ASSERT_TRUE(writeFile(source, content));
        // The old content is longer than all but the last size, so a destination that is not cut
        // to the new length would keep a tail of 'z'.
        ASSERT_TRUE(writeFile(destination, std::string(10000, 'z')));
        EXPECT_TRUE(tamber::copyContentOfFileToFile(source, destination));
        EXPECT_EQ(readFile(destination), content);
    }

    ASSERT_TRUE(writeFile(destination, "kept"));
    // The source is missing, and the next check shows that the destination was not emptied before
    // that was noticed.
    EXPECT_FALSE(tamber::copyContentOfFileToFile(dir.file("missing"), destination));
    EXPECT_EQ(readFile(destination), "kept");

    // A planted link at the destination is not followed.
    ASSERT_EQ(::symlink(destination.c_str(), dir.file("link").c_str()), 0);
    // The source exists here, left by the last pass of the loop, so the link is what makes the
    // copy fail.
    EXPECT_FALSE(tamber::copyContentOfFileToFile(source, dir.file("link")));
    EXPECT_EQ(readFile(destination), "kept");

    ASSERT_TRUE(writeFile(source, "more"));
    EXPECT_TRUE(tamber::appendContentOfFileToFile(source, destination));
    EXPECT_EQ(readFile(destination), "keptmore");
    // Appending to a path that does not exist yet creates it, so the result equals the source.
    EXPECT_TRUE(tamber::appendContentOfFileToFile(source, dir.file("new")));
    EXPECT_EQ(readFile(dir.file("new")), "more");
}

// A copy that stops partway must report failure and undo its own work: a new file disappears, and
// an existing one returns to its earlier length.
TEST(LogPathsTest, ACopyThatCannotWriteEverythingFails) {
    TempDir dir;
    const std::string source = dir.file("source");
    const std::string content(64 * 1024, 's');
    ASSERT_TRUE(writeFile(source, content));
    ASSERT_TRUE(writeFile(dir.file("old"), std::string(100, 'o')));
    {
        // The source has 65536 bytes, well over the limit of 10000, so neither call below can
        // finish. "old" starts at 100 bytes, which leaves room for some appended data before the
        // limit is reached.
        FileSizeLimit limit(10000);
        ASSERT_TRUE(limit.active());
        EXPECT_FALSE(tamber::copyContentOfFileToFile(source, dir.file("copy")));
        EXPECT_FALSE(tamber::appendContentOfFileToFile(source, dir.file("old")));
    }
    EXPECT_FALSE(tamber::fileExistsAtPath(dir.file("copy"))) << "a partial new copy is removed";
    EXPECT_EQ(readFile(dir.file("old")), std::string(100, 'o')) << "cut back to its former size";
    EXPECT_EQ(readFile(source), content);
}

TEST(LogPathsTest, FilesFoldersAndSizes) {
    TempDir dir;
    const std::string nested = dir.file("a/b/c");
    EXPECT_TRUE(tamber::createDirectoryPath(nested));
    // Creating a folder that already exists counts as success, with or without a trailing slash.
    EXPECT_TRUE(tamber::createDirectoryPath(nested + "/"));
    EXPECT_TRUE(tamber::folderExitsAtPath(nested));
    EXPECT_FALSE(tamber::fileExistsAtPath(nested));

    const std::string file = dir.file("a/file");
    ASSERT_TRUE(writeFile(file, "12345"));
    EXPECT_TRUE(tamber::fileExistsAtPath(file));
    EXPECT_FALSE(tamber::folderExitsAtPath(file));
    // A regular file in the way fails the call, both as a parent of the wanted folder and as the
    // folder itself.
    EXPECT_FALSE(tamber::createDirectoryPath(file + "/sub"));
    EXPECT_FALSE(tamber::createDirectoryPath(file));

    int64_t size = -1;
    EXPECT_TRUE(tamber::getFileSize(file, size));
    EXPECT_EQ(size, 5);
    // Extending the file with truncate sets its size to 50 MiB without writing that much data.
    ASSERT_EQ(::truncate(file.c_str(), 52428800), 0);  // sparse
    EXPECT_TRUE(tamber::getFileSize(file, size));
    EXPECT_EQ(size, 52428800);
    // Reset so that the next two lines can show that a failed call leaves the caller's variable
    // alone.
    size = -1;
    EXPECT_FALSE(tamber::getFileSize(dir.file("missing"), size));
    EXPECT_EQ(size, -1);

    EXPECT_TRUE(tamber::renamePathToPath(file, dir.file("renamed")));
    // The first rename moved the file away, so the same call now has no source and must fail.
    EXPECT_FALSE(tamber::renamePathToPath(file, dir.file("renamed")));
    EXPECT_TRUE(tamber::removePath(dir.file("renamed")));

    std::string head;
    ASSERT_TRUE(writeFile(dir.file("marker"), "keeplogs\nmore"));
    // Nine bytes are the eight letters of "keeplogs" and the line break, so the rest of the file
    // must not appear in the result.
    EXPECT_TRUE(tamber::readFileHead(dir.file("marker"), 9, head));
    EXPECT_EQ(head, "keeplogs\n");
    EXPECT_TRUE(tamber::emptyFileAtPath(dir.file("marker")));
    EXPECT_EQ(readFile(dir.file("marker")), "");
    // Emptying a missing file fails, and the check that follows shows that it did not create one.
    EXPECT_FALSE(tamber::emptyFileAtPath(dir.file("missing")));
    EXPECT_FALSE(tamber::fileExistsAtPath(dir.file("missing")));

    long major = -1, minor = -1, maintenance = -1;
    EXPECT_TRUE(tamber::utilGetCurrentOSVersion(major, minor, maintenance));
    EXPECT_GT(major, 0);
    EXPECT_GE(minor, 0);
    EXPECT_GE(maintenance, 0);
}

// Entries are named relative to the listed folder. The link points at "sub", so following it would
// add names such as "link/deeper"; the expected list has "link" itself and nothing below it.
TEST(LogPathsTest, FolderTreeListsFoldersBeforeTheirContentsAndStaysOutOfLinks) {
    TempDir dir;
    ASSERT_TRUE(tamber::createDirectoryPath(dir.file("sub/deeper")));
    ASSERT_TRUE(writeFile(dir.file("top"), ""));
    ASSERT_TRUE(writeFile(dir.file("sub/deeper/leaf"), ""));
    ASSERT_EQ(::symlink(dir.file("sub").c_str(), dir.file("link").c_str()), 0);

    std::vector<std::string> entries;
    ASSERT_TRUE(tamber::listFolderTree(dir.path(), entries));
    // A directory is read in no fixed order, so the set of names is compared on a sorted copy, and
    // `entries` keeps the original order for the position checks below.
    std::vector<std::string> sorted = entries;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted,
              (std::vector<std::string>{"link", "sub", "sub/deeper", "sub/deeper/leaf", "top"}));
    auto at = [&entries](const std::string &name) {
        return std::find(entries.begin(), entries.end(), name) - entries.begin();
    };
    EXPECT_LT(at("sub"), at("sub/deeper"));
    EXPECT_LT(at("sub/deeper"), at("sub/deeper/leaf"));
    EXPECT_FALSE(tamber::listFolderTree(dir.file("missing"), entries));
}

TEST(LogPathsTest, HomeAndLogsFolderOfTheCurrentUser) {
    // The test main points HOME at a fresh folder; no console user is logged
    // in where tests run, so the current identity decides.
    const std::string home = std::getenv("HOME");
    std::string path;
    EXPECT_TRUE(tamber::getUserFolderPath(path));
    EXPECT_EQ(path, home);
    // Cleared so that the second function has to fill in the path itself rather than pass on the
    // earlier result.
    path.clear();
    EXPECT_TRUE(tamber::getUserFolder(path));
    EXPECT_EQ(path, home);

    // Returning the path also has to create the folder, as the stat below shows, with access for
    // its owner alone.
    ASSERT_TRUE(tamber::getTempPath(path));
    EXPECT_EQ(path, home + "/Library/Logs");
    struct stat status;
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_TRUE(tamber::getTempPath(path)) << "existing folders are fine";

    // A relative HOME is not a home folder: the passwd entry is used.
    ::setenv("HOME", "relative", 1);
    EXPECT_TRUE(tamber::getUserFolderPath(path));
    // The passwd entry differs between machines, so being an absolute path is what can be checked.
    EXPECT_EQ(path.front(), '/');
    ::setenv("HOME", home.c_str(), 1);
}

// Builds small utmp files to show which entries count as a console user, and that a failed lookup
// leaves the caller's name as it was.
TEST(LogPathsTest, ConsoleUserIsTheUserOfALocalConsoleOrSeat) {
    TempDir dir;
    // Returns the raw bytes of one utmp entry, so joining several results gives the content of a
    // file with several entries. Zeroing first keeps stray stack bytes out of the unused fields.
    auto record = [](short type, const char *line, const char *user) {
        struct utmp entry;
        std::memset(&entry, 0, sizeof entry);
        entry.ut_type = type;
        std::strncpy(entry.ut_line, line, sizeof entry.ut_line);
        std::strncpy(entry.ut_user, user, sizeof entry.ut_user);
        return std::string(reinterpret_cast<const char *>(&entry), sizeof entry);
    };
    // Each entry has one thing that rules it out: a pseudo terminal as the line, a login prompt
    // rather than a user's session, and a user without an account.
    const std::string remoteOnly = record(USER_PROCESS, "pts/0", "root") +
                                   record(LOGIN_PROCESS, "tty1", "root") +
                                   record(USER_PROCESS, "tty2", "no-such-user-plexor");
    ASSERT_TRUE(writeFile(dir.file("remote"), remoteOnly));
    // The matching entry comes last, so the search must pass over the unsuitable ones instead of
    // giving up at the first.
    ASSERT_TRUE(writeFile(dir.file("console"), remoteOnly + record(USER_PROCESS, ":0", "root")));

    std::string user = "unchanged";
    uid_t uid = 4242;
    EXPECT_FALSE(tamber::getConsoleUser(dir.file("remote").c_str(), user, uid));
    EXPECT_FALSE(tamber::getConsoleUser(dir.file("missing").c_str(), user, uid));
    EXPECT_EQ(user, "unchanged");
    EXPECT_TRUE(tamber::getConsoleUser(dir.file("console").c_str(), user, uid));
    EXPECT_EQ(user, "root");
    EXPECT_EQ(uid, 0u);
}

// HOME pointed at a fresh folder for one test.
class FreshHome {
public:
    // Members are initialised in declaration order, so the former HOME is saved and the folder
    // exists before the variable changes. HOME must be set beforehand, because a std::string
    // cannot be built from a null pointer.
    FreshHome() : mFormer(std::getenv("HOME")) { ::setenv("HOME", mDir.path().c_str(), 1); }
    // The destructor body runs before the members are destroyed, so HOME is already restored when
    // `mDir` goes away.
    ~FreshHome() { ::setenv("HOME", mFormer.c_str(), 1); }
    // A copy would restore HOME a second time, possibly in the middle of another object's life.
    FreshHome(const FreshHome &) = delete;
    FreshHome &operator=(const FreshHome &) = delete;
    std::string file(const std::string &name) const { return mDir.file(name); }

private:
    std::string mFormer;
    TempDir mDir;
};

// Mode and owner of one path. Both stay zero when the path cannot be examined, so an owner of 0
// alone does not prove that root owns anything.
struct Status {
    mode_t mode = 0;
    uid_t owner = 0;
};
Status statusOf(const std::string &path) {
    struct stat status;
    Status result;
    // lstat describes a link itself rather than its target, so a link standing in for a folder is
    // not mistaken for one.
    if (::lstat(path.c_str(), &status) != 0) return result;
    // The mask keeps the set-id and sticky bits as well, so comparing with 0777 also fails if one
    // of those is set.
    result.mode = status.st_mode & 07777;
    result.owner = status.st_uid;
    return result;
}

// A utmp file naming `user` on the first local console.
std::string consoleUtmp(const TempDir &dir, const char *user) {
    struct utmp entry;
    std::memset(&entry, 0, sizeof entry);
    entry.ut_type = USER_PROCESS;
    std::strncpy(entry.ut_line, ":0", sizeof entry.ut_line);
    std::strncpy(entry.ut_user, user, sizeof entry.ut_user);
    // The fixed name matters to callers that list the folder afterwards: it shows up there as
    // "utmp".
    const std::string path = dir.file("utmp");
    writeFile(path, std::string(reinterpret_cast<const char *>(&entry), sizeof entry));
    return path;
}

TEST(LogPathsTest, ALinkOrAForeignFolderAtAnyStepOfTheLogFoldersIsRefused) {
    // Each row plants something at one step below the home folder; the folders
    // above it are real. What a link points at is a folder of the test's own,
    // holding one file; it must be exactly as it was afterwards.
    enum class Plant { Link, File, OtherUser };
    struct Row {
        const char *step;
        Plant plant;
    };
    const Row rows[] = {
        {"Library", Plant::Link},
        {"Library/Logs", Plant::Link},
        {"Library/Logs/Halvard", Plant::Link},
        {"Library/Logs/Halvard/ORB", Plant::Link},
        {"Library/Logs/Halvard", Plant::File},
        {"Library/Logs/Halvard", Plant::OtherUser},
        {"Library/Logs/Halvard/ORB", Plant::OtherUser},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.step) + " " + std::to_string(static_cast<int>(row.plant)));
        FreshHome home;
        TempDir victim;
        ASSERT_TRUE(writeFile(victim.file("plexor.log"), "victim"));
        // A known private mode, so that opening the link's target to everyone would show as a
        // change from 0700.
        ASSERT_EQ(::chmod(victim.path().c_str(), 0700), 0);
        const Status before = statusOf(victim.path());

        const std::string step = home.file(row.step);
        // Everything above the planted step is created as real folders. For "Library/Logs/Halvard"
        // that is "Library/Logs", so the refusal can only come from the last step.
        std::string parent = step;
        ASSERT_TRUE(tamber::removeLastPathComponent(parent));
        ASSERT_TRUE(tamber::createDirectoryPath(parent));
        if (row.plant == Plant::Link) {
            ASSERT_EQ(::symlink(victim.path().c_str(), step.c_str()), 0);
        } else if (row.plant == Plant::File) {
            ASSERT_TRUE(writeFile(step, ""));
        } else {
            // The skip leaves the whole test, not just this row. The rows that need root stand
            // last in the table, so the others have already run by then.
            if (::geteuid() != 0) GTEST_SKIP() << "giving a folder away needs root";
            ASSERT_TRUE(tamber::createDirectoryPath(step));
            // The id is simply one other than root's, which makes the folder foreign to the
            // process running the test.
            ASSERT_EQ(::chown(step.c_str(), 65534, 65534), 0);
        }

        const std::string logs = home.file("Library/Logs");
        // A console user is named so that the attempt to open the folders to everyone is part of
        // what is tested. The file is written after `before` was taken, which is harmless because
        // adding a file changes neither the mode nor the owner of its folder.
        const std::string utmp = consoleUtmp(victim, "root");
        // All three ways into the folder must refuse: preparing it, opening a log file in it and
        // opening the folder itself.
        EXPECT_FALSE(tamber::prepareDefaultLogFolder(logs, utmp.c_str()));
        EXPECT_LT(tamber::openLogFileForAppend(logs + "/Halvard/ORB/plexor.log"), 0);
        EXPECT_LT(tamber::openLogFolder(logs + "/Halvard/ORB", true), 0);

        const Status after = statusOf(victim.path());
        EXPECT_EQ(after.mode, before.mode);
        EXPECT_EQ(after.owner, before.owner);
        EXPECT_EQ(readFile(victim.file("plexor.log")), "victim");
        std::vector<std::string> entries;
        ASSERT_TRUE(tamber::listFolderTree(victim.path(), entries));
        std::sort(entries.begin(), entries.end());
        // The two files put there by the test are the complete list, so a folder or log created
        // through the link would be noticed.
        EXPECT_EQ(entries, (std::vector<std::string>{"plexor.log", "utmp"}));
    }
}

// Uses one utmp file with a console user and one path that does not exist, each with its own home,
// so folders made in the first half cannot affect the second.
TEST(LogPathsTest, TheDefaultLogFolderIsOpenedToEveryUserOnlyWithAConsoleUser) {
    TempDir utmpDir;
    const std::string withConsole = consoleUtmp(utmpDir, "root");
    const std::string nobody = utmpDir.file("missing");
    {
        FreshHome home;
        std::string logs;
        ASSERT_TRUE(tamber::getTempPath(logs));
        ASSERT_TRUE(tamber::prepareDefaultLogFolder(logs, withConsole.c_str()));
        EXPECT_EQ(statusOf(logs + "/Halvard").mode, 0777u);
        EXPECT_EQ(statusOf(logs + "/Halvard/ORB").mode, 0777u);
        EXPECT_EQ(statusOf(logs + "/Halvard/ORB").owner, 0u);

        // An existing folder is left as it is.
        ASSERT_EQ(::chmod((logs + "/Halvard/ORB").c_str(), 0700), 0);
        ASSERT_TRUE(tamber::prepareDefaultLogFolder(logs, withConsole.c_str()));
        EXPECT_EQ(statusOf(logs + "/Halvard/ORB").mode, 0700u);
    }
    {
        FreshHome home;
        std::string logs;
        ASSERT_TRUE(tamber::getTempPath(logs));
        // Without a console user the call still succeeds; the folders are created but not given
        // mode 0777.
        ASSERT_TRUE(tamber::prepareDefaultLogFolder(logs, nobody.c_str()));
        EXPECT_NE(statusOf(logs + "/Halvard").mode, 0777u);
        EXPECT_NE(statusOf(logs + "/Halvard/ORB").mode, 0777u);

        // Starts as false, so the check below shows that the call itself reported the new file.
        bool created = false;
        TamberUtils::UniqueFd fd(
            tamber::openLogFileForAppend(logs + "/Halvard/ORB/plexor.log", &created));
        EXPECT_GE(fd.get(), 0);
        EXPECT_TRUE(created);
    }
}

TEST(LogPathsTest, LogFilesAreOpenedOnlyAsRegularFilesWithOneLink) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("victim"), "victim"));
    ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("soft.log").c_str()), 0);
    // The second name raises the victim's link count to 2. The path is a regular file and no
    // symbolic link, so the count is what gives it away.
    ASSERT_EQ(::link(dir.file("victim").c_str(), dir.file("hard.log").c_str()), 0);
    // Opening a FIFO for writing normally waits for a reader. None exists here, so the call must
    // come back with a failure instead of hanging the test.
    ASSERT_EQ(::mkfifo(dir.file("fifo.log").c_str(), 0600), 0);
    for (const char *name : {"soft.log", "hard.log", "fifo.log"}) {
        SCOPED_TRACE(name);
        EXPECT_LT(tamber::openLogFileForAppend(dir.file(name)), 0);
    }
    EXPECT_EQ(readFile(dir.file("victim")), "victim");

    TamberUtils::UniqueFd folder(tamber::openLogFolder(dir.path(), false));
    ASSERT_GE(folder.get(), 0);
    ASSERT_TRUE(tamber::createDirectoryPath(dir.file("sub")));
    // The link leads back to the top folder, so "sub/up/victim" would reach the real victim file
    // if links were followed.
    ASSERT_EQ(::symlink(dir.path().c_str(), dir.file("sub/up").c_str()), 0);
    // Removing a link removes the link alone; a path through a link is refused.
    EXPECT_FALSE(tamber::removeRelativeAt(folder.get(), "sub/up/victim"));
    // Has to come before the removal of "sub", which is empty only once this link is gone.
    EXPECT_TRUE(tamber::removeRelativeAt(folder.get(), "sub/up"));
    EXPECT_TRUE(tamber::removeRelativeAt(folder.get(), "soft.log"));
    EXPECT_EQ(readFile(dir.file("victim")), "victim");
    EXPECT_TRUE(tamber::removeRelativeAt(folder.get(), "sub"));
    // The parent lies outside the opened folder, so a relative name that climbs out is refused.
    EXPECT_FALSE(tamber::removeRelativeAt(folder.get(), ".."));
}

}  // namespace
