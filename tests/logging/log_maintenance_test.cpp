// Segmentation and retention of the file target's log file.
//
// Big log files are made sparse with truncate(2), so a 50 MiB file costs
// nothing to make; only a segment copy writes real bytes.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FileSizeLimit.h"
#include "TempDir.h"
#include "logging/LogPaths.h"
#include "logging/LogTargetDefault.h"

namespace {

using plexor_test::FileSizeLimit;
using plexor_test::readFile;
using plexor_test::TempDir;
using plexor_test::writeFile;
using tamber::LogTargetDefault;

// Sizes built from this are int64_t, like the result of sizeOf, so 50 * kMiB - 1 = 52428799
// compares with a measured size without a cast.
constexpr int64_t kMiB = 1024 * 1024;
const char *const kLiveName = "plexor.log";
// 27 bytes of real text at the start of an otherwise zero-filled file; the tests look for it at
// the front of a copy to tell that content moved in the right order.
const char *const kHead = "first record\nsecond record\n";

int64_t sizeOf(const std::string &path) {
    // The result of getFileSize is dropped, so if the call stores nothing the caller gets -1,
    // which equals no size these tests expect.
    int64_t size = -1;
    tamber::getFileSize(path, size);
    return size;
}

// The entries of `folder` (subfolders included), sorted.
std::vector<std::string> entriesOf(const std::string &folder) {
    std::vector<std::string> entries;
    tamber::listFolderTree(folder, entries);
    // Tests index into this order: a space sorts before a dot, so a segment "plexor 2..." comes
    // before "plexor.log" and is entries[0] when both are present.
    std::sort(entries.begin(), entries.end());
    return entries;
}

bool isSegmentName(const std::string &name) {
    // regex_match needs the whole name to fit, so a name with a folder in front or anything after
    // ".log" is refused. Only the shape counts: digits are not checked to form a real date. The
    // pattern is static, so it is compiled once.
    static const std::regex pattern(R"(plexor \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.log)");
    return std::regex_match(name, pattern);
}

// The segment name of the live file for `offset` seconds from now.
std::string segmentNameIn(int offset) {
    // A negative offset gives a second already past. The name uses local time, so at 09:07:02 on 5
    // March 2024 offset 0 gives "plexor 2024-03-05 09-07-02.log".
    time_t when = ::time(nullptr) + offset;
    struct tm local;
    ::localtime_r(&when, &local);
    // A name takes 30 characters and the terminator, well within 64.
    char text[64];
    ::strftime(text, sizeof text, "plexor %Y-%m-%d %H-%M-%S.log", &local);
    return text;
}

// A log folder with the live file "plexor.log" holding kHead and then zeros
// up to `size` bytes, and a target at `level` set to it (not registered).
struct LogFolder {
    // A constructor cannot use the ASSERT macros, so failures of truncate and setLogFile are
    // gathered in `ready`, which tests assert before they go on. With the default size of 0 the
    // file keeps just the 27 bytes of kHead.
    explicit LogFolder(tamber::Log_Level level, int64_t size = 0) : target("maintenance") {
        live = dir.file(kLiveName);
        writeFile(live, kHead);
        if (size > 0) ready = ::truncate(live.c_str(), size) == 0;
        target.setLogLevel(level);
        ready = ready && target.setLogFile(kLiveName, dir.path().c_str());
    }
    // Members are destroyed in reverse order, so the target goes before the folder its file is in;
    // keep `dir` declared ahead of `target`.
    TempDir dir;
    std::string live;
    LogTargetDefault target;
    bool ready = true;
};

// Each row gets a folder of its own and one call of SegmentLogFile; whether a cut took place is
// read from the folder's entries and the file sizes, since the call returns true either way.
TEST(LogMaintenanceTest, SegmentsWhenTheFileReachesTheSizeForItsLevel) {
    struct Row {
        tamber::Log_Level level;
        int64_t size;
        bool segmented;
    };
    // Sizes one byte apart pin the limit as inclusive: at INFO a file of 10485759 bytes stays and
    // one of 10485760 is cut. ERROR shares the 10 MiB limit of INFO.
    const Row rows[] = {
        {tamber::LOG_LEVEL_TRACE, 49 * kMiB, false},
        {tamber::LOG_LEVEL_TRACE, 50 * kMiB - 1, false},
        {tamber::LOG_LEVEL_TRACE, 50 * kMiB, true},
        {tamber::LOG_LEVEL_DEBUG, 20 * kMiB - 1, false},
        {tamber::LOG_LEVEL_DEBUG, 20 * kMiB, true},
        {tamber::LOG_LEVEL_INFO, 10 * kMiB - 1, false},
        {tamber::LOG_LEVEL_INFO, 10 * kMiB, true},
        {tamber::LOG_LEVEL_ERROR, 10 * kMiB, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("level " + std::to_string(row.level) + ", " + std::to_string(row.size) +
                     " bytes");
        LogFolder folder(row.level, row.size);
        ASSERT_TRUE(folder.ready);
        EXPECT_TRUE(folder.target.SegmentLogFile(true));

        std::vector<std::string> entries = entriesOf(folder.dir.path());
        if (!row.segmented) {
            EXPECT_EQ(entries, std::vector<std::string>{kLiveName});
            EXPECT_EQ(sizeOf(folder.live), row.size);
            continue;
        }
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_TRUE(isSegmentName(entries[0])) << entries[0];
        EXPECT_EQ(entries[1], kLiveName);
        // The two sizes together show a move of content: the live file gives up everything and the
        // segment holds the full former size, zeros included.
        EXPECT_EQ(sizeOf(folder.live), 0);
        EXPECT_EQ(sizeOf(folder.dir.file(entries[0])), row.size);
    }
}

TEST(LogMaintenanceTest, TheLiveFileIsEmptiedInPlaceAndReceivesTheNextRecord) {
    // Registration attaches the file's lock: take a file whose key has no set
    // yet (the machine's semaphore table is shared), so the set is this
    // test's own and is gone again at the end.
    std::unique_ptr<LogFolder> made;
    key_t key = -1;
    for (int attempt = 0; attempt < 32 && key == -1; ++attempt) {
        // The new folder is built before the assignment destroys the previous one, so the new live
        // file cannot be given the inode the last attempt used, and ftok gets a different inode to
        // work from.
        made = std::make_unique<LogFolder>(tamber::LOG_LEVEL_INFO, 10 * kMiB);
        key_t candidate = ::ftok(made->live.c_str(), LogTargetDefault::kLockProjectNumber);
        // Without IPC_CREAT semget only looks a set up, so probing a key creates nothing. A failed
        // ftok also leaves `key` at -1 and leads to another attempt.
        if (candidate != -1 && ::semget(candidate, 0, 0) == -1) key = candidate;
    }
    ASSERT_NE(key, -1);
    LogFolder &folder = *made;
    ASSERT_TRUE(folder.ready);
    // Read before registration, because registering already cuts this 10 MiB file; afterwards the
    // content is found only in the segment.
    const std::string before = readFile(folder.live);
    struct stat liveBefore;
    ASSERT_EQ(::stat(folder.live.c_str(), &liveBefore), 0);

    // The two times bracket the cut, which may fall on either side of a change of second: with
    // 10-00-59 before and 10-01-00 after, both names are accepted below.
    std::string earliest, latest;
    tamber::getDatetime(earliest);
    ASSERT_TRUE(folder.target.onRegisterTarget());  // segments under the lock
    tamber::getDatetime(latest);
    // Called on the target directly, after the cut, so the record shows that the target still
    // writes to the emptied file.
    folder.target.writeLog(tamber::LOG_LEVEL_INFO, "", "", "", "", "", "", "next record", nullptr,
                           0);
    EXPECT_TRUE(folder.target.onUnregisterTarget());
    // The target was the only user of its lock; make sure no set outlives
    // the test even if detaching went wrong.
    int semId = ::semget(key, 0, 0);
    EXPECT_EQ(semId, -1);
    if (semId != -1) ::semctl(semId, 0, IPC_RMID);

    const std::vector<std::string> entries = entriesOf(folder.dir.path());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[0] == "plexor " + earliest + ".log" ||
                entries[0] == "plexor " + latest + ".log")
        << entries[0];
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 10 MiB, as
    // EXPECT_EQ would.
    EXPECT_TRUE(readFile(folder.dir.file(entries[0])) == before) << "segment = previous content";

    struct stat liveAfter;
    ASSERT_EQ(::stat(folder.live.c_str(), &liveAfter), 0);
    // An unchanged inode means the file was truncated and not swapped for a new one, so
    // descriptors held on it stay valid and ftok still derives the same lock key from its path.
    EXPECT_EQ(liveAfter.st_ino, liveBefore.st_ino) << "the live file is never replaced";
    const std::string live = readFile(folder.live);
    // One newline means one line: nothing of the old content is left, and the record was written
    // once.
    EXPECT_EQ(std::count(live.begin(), live.end(), '\n'), 1);
    EXPECT_NE(live.find("| next record\n"), std::string::npos) << live;
}

// Names for 30 seconds ahead are all taken, each by a file with different text. Exactly one should
// grow, and its text tells whether the copy was added after what was there or written over it.
TEST(LogMaintenanceTest, ASegmentationInTheSameSecondAddsToTheExistingSegment) {
    LogFolder folder(tamber::LOG_LEVEL_INFO, 10 * kMiB);
    ASSERT_TRUE(folder.ready);
    // Retention off, so the earlier segments all stay to be looked at.
    ASSERT_TRUE(writeFile(folder.dir.file("zeb.trace"), "keeplogs"));
    // Whatever second the segmentation falls into, its segment exists already.
    constexpr int kSeconds = 30;
    std::vector<std::string> segments;
    for (int s = 0; s < kSeconds; ++s) {
        segments.push_back(folder.dir.file(segmentNameIn(s)));
        ASSERT_TRUE(writeFile(segments.back(), "earlier " + std::to_string(s)));
    }

    EXPECT_TRUE(folder.target.SegmentLogFile(true));
    EXPECT_EQ(sizeOf(folder.live), 0);

    int grown = 0;
    for (int s = 0; s < kSeconds; ++s) {
        const std::string earlier = "earlier " + std::to_string(s);
        const std::string &path = segments[s];
        // An unchanged size means the cut did not use this second's name.
        if (sizeOf(path) == static_cast<int64_t>(earlier.size())) continue;
        ++grown;
        // With "earlier 5", 9 bytes long, the grown segment has 9 + 10485760 = 10485769 bytes.
        EXPECT_EQ(sizeOf(path), static_cast<int64_t>(earlier.size()) + 10 * kMiB);
        EXPECT_EQ(readFile(path).compare(0, earlier.size() + std::strlen(kHead), earlier + kHead),
                  0);
    }
    EXPECT_EQ(grown, 1);
}

TEST(LogMaintenanceTest, AFailedCopyLeavesTheLiveFileWhole) {
    LogFolder folder(tamber::LOG_LEVEL_INFO, 10 * kMiB);
    ASSERT_TRUE(folder.ready);
    // Retention removes a name of this form, so its absence at the end shows that retention ran
    // although the copy failed.
    ASSERT_TRUE(writeFile(folder.dir.file("plexor-stray"), "x"));
    {
        // The limit lasts for this block only, so the checks after it run without one. 1 MiB is
        // less than the 10 MiB to copy, which makes the copy fail partway.
        FileSizeLimit limit(1 * kMiB);  // the copy runs out of room midway
        ASSERT_TRUE(limit.active());
        EXPECT_TRUE(folder.target.SegmentLogFile(true)) << "the stream is reopened all the same";
    }
    // The live file may be emptied only once its copy is complete; cutting it earlier would lose
    // the records that did not reach the segment.
    EXPECT_EQ(sizeOf(folder.live), 10 * kMiB);
    EXPECT_EQ(readFile(folder.live).compare(0, std::strlen(kHead), kHead), 0);
    // No partial segment is left; retention still ran.
    EXPECT_EQ(entriesOf(folder.dir.path()), std::vector<std::string>{kLiveName});
}

TEST(LogMaintenanceTest, RetentionKeepsTheLiveFileAndTheNewestSegmentsOfTheLastDays) {
    std::string today, yesterday, threeDaysAgo;
    ASSERT_TRUE(tamber::getOffSetDate(today, 0));
    ASSERT_TRUE(tamber::getOffSetDate(yesterday, -1));
    ASSERT_TRUE(tamber::getOffSetDate(threeDaysAgo, -3));
    const std::string todays = "plexor " + today + " 10-00-00.log";
    const std::string yesterdaysOld = "plexor " + yesterday + " 08-00-00.log";
    const std::string yesterdaysNew = "plexor " + yesterday + " 09-00-00.log";
    const std::string old = "plexor " + threeDaysAgo + " 10-00-00.log";
    // Three groups: dated segments, which retention judges by day and by rank; undated names
    // starting with "plexor", which it removes; and names it leaves alone. What counts is the
    // first part of the path: "plexor-dir/old" is a candidate, "sub/plexor-y" is not.
    const std::vector<std::string> files = {
        kLiveName,  todays,      yesterdaysOld, yesterdaysNew,  old,
        "plexor-x", "other.log", "zeb.trace",   "sub/plexor-y", "plexor-dir/old"};

    struct Row {
        const char *name;
        int n;
        bool firstPhaseOnly;
        std::vector<std::string> removed;
    };
    // The live file takes no place among the N. With N = 2 today's segment and yesterday's
    // 09-00-00 stay, with N = 1 only today's, and N = 0 removes nothing. The first phase judges by
    // date alone, so with N = 2 both of yesterday's stay and the one from three days ago goes.
    const Row rows[] = {
        {"N = 2", 2, false, {yesterdaysOld, old, "plexor-x", "plexor-dir/old"}},
        {"N = 1", 1, false, {yesterdaysOld, yesterdaysNew, old, "plexor-x", "plexor-dir/old"}},
        {"N = 0", 0, false, {}},
        {"first phase, N = 2", 2, true, {old, "plexor-x", "plexor-dir/old"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LogFolder folder(tamber::LOG_LEVEL_INFO);
        ASSERT_TRUE(folder.ready);
        ASSERT_TRUE(tamber::createDirectoryPath(folder.dir.file("sub")));
        ASSERT_TRUE(tamber::createDirectoryPath(folder.dir.file("plexor-dir")));
        for (const std::string &name : files) {
            if (name != kLiveName) {
                // "zeb.trace" gets this text too, which is not the marker that turns retention
                // off.
                ASSERT_TRUE(writeFile(folder.dir.file(name), "content"));
            }
        }

        if (row.firstPhaseOnly)
            folder.target.removeLogFilesBeforeNDays(row.n);
        else
            folder.target.removeLogFilesExceptLastN(row.n);

        // Both folders are expected in each row: the listing includes folders, and "plexor-dir"
        // stays even when the file in it is removed.
        std::vector<std::string> expected = {"sub", "plexor-dir"};
        for (const std::string &name : files)
            if (std::find(row.removed.begin(), row.removed.end(), name) == row.removed.end())
                expected.push_back(name);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(entriesOf(folder.dir.path()), expected);
    }
}

TEST(LogMaintenanceTest, OnlyAKeepLogsMarkerOfExactlyEightCharactersKeepsEveryFile) {
    struct Row {
        const char *marker;
        bool kept;
    };
    // The texts have 8, 9 and 7 characters, so a trailing newline, as many editors add, is enough
    // to make the marker void.
    const Row rows[] = {{"keeplogs", true}, {"keeplogs\n", false}, {"keeplog", false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.marker);
        LogFolder folder(tamber::LOG_LEVEL_INFO, 10 * kMiB);
        ASSERT_TRUE(folder.ready);
        ASSERT_TRUE(writeFile(folder.dir.file("zeb.trace"), row.marker));
        ASSERT_TRUE(writeFile(folder.dir.file("plexor-x"), "stray"));
        EXPECT_TRUE(folder.target.SegmentLogFile(true));
        // The marker governs retention only; the live file is cut in each row.
        EXPECT_EQ(sizeOf(folder.live), 0);
        EXPECT_EQ(tamber::fileExistsAtPath(folder.dir.file("plexor-x")), row.kept);
        EXPECT_EQ(readFile(folder.dir.file("zeb.trace")), row.marker);
    }
}

// First each name for the next 30 seconds is taken, so the rename has to refuse and not overwrite;
// then the names are freed and the same call succeeds.
TEST(LogMaintenanceTest, RenameGivesTheLiveFileItsSegmentNameUnlessThatNameIsTaken) {
    LogFolder folder(tamber::LOG_LEVEL_INFO);
    ASSERT_TRUE(folder.ready);
    constexpr int kSeconds = 30;
    std::vector<std::string> taken;
    for (int s = 0; s < kSeconds; ++s) {
        taken.push_back(folder.dir.file(segmentNameIn(s)));
        ASSERT_TRUE(writeFile(taken.back(), "taken"));
    }
    EXPECT_FALSE(folder.target.renameLogFile());
    EXPECT_EQ(readFile(folder.live), kHead);
    // A refused rename leaves no path behind, so a caller cannot mistake a file that held the name
    // before for the renamed log.
    EXPECT_EQ(folder.target.getRenamedFilePath(), "");

    for (const std::string &path : taken)
        tamber::removePath(path);
    EXPECT_TRUE(folder.target.renameLogFile());
    const std::vector<std::string> entries = entriesOf(folder.dir.path());
    // The rename moves the file and makes no new live file, so one entry is left. It does not wait
    // for a size either: the file has 27 bytes.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(isSegmentName(entries[0])) << entries[0];
    EXPECT_EQ(folder.target.getRenamedFilePath(), folder.dir.file(entries[0]));
    EXPECT_EQ(readFile(folder.target.getRenamedFilePath()), kHead);
}

// What planted links point at: a file and a folder of the test's own.
struct Victim {
    Victim() {
        writeFile(file(), "victim");
        writeFile(dir.file("inside"), "inside");
    }
    std::string file() const { return dir.file("victim"); }
    // Reads both files and the folder's permission bits, so a write, a removal or a chmod that
    // went through a link shows up. The mask 07777 drops the file type and keeps the permissions
    // with the setuid, setgid and sticky bits.
    bool untouched() const {
        struct stat status;
        return readFile(file()) == "victim" && readFile(dir.file("inside")) == "inside" &&
               ::stat(dir.path().c_str(), &status) == 0 && (status.st_mode & 07777) == mode;
    }
    TempDir dir;
    // The constructor does not apply this mode; a test must chmod the folder to it before
    // untouched() can be true.
    mode_t mode = 0700;
};

TEST(LogMaintenanceTest, LinksPlantedInTheLogFolderAreNeverFollowed) {
    std::string today;
    ASSERT_TRUE(tamber::getOffSetDate(today, 0));
    const std::string dated0 = "plexor " + today + " 00-00-00.log";
    const std::string dated1 = "plexor " + today + " 00-00-01.log";
    const std::string dated2 = "plexor " + today + " 00-00-02.log";
    struct Row {
        const char *name;
        std::vector<std::string> links;  // planted in the log folder, pointing at the victim
        bool liveIsLink;
        bool liveIsHardLink;
        bool emptied;  // whether segmentation empties the live file
        // Planted links that the segmentation (with its retention) removes;
        // a segment may take the name of one.
        std::vector<std::string> removed;
    };
    // 31 names, from one second ago to 29 seconds ahead, so whichever second the cut falls into, a
    // link already stands under its segment's name.
    std::vector<std::string> segmentLinks;
    for (int s = -1; s < 30; ++s)
        segmentLinks.push_back(segmentNameIn(s));
    const Row rows[] = {
        {"log file", {}, true, false, false, {}},
        {"hard-linked log file", {}, false, true, false, {}},
        // The link under the segment's name is replaced by the segment, and
        // retention removes the others.
        {"segment name", segmentLinks, false, false, true, segmentLinks},
        // Retention removes every planted link named like the log file: a
        // link holds no place among the newest candidates, old or new.
        {"retention candidates",
         {"plexor-old", "plexor-dir", dated0, dated1, dated2},
         false,
         false,
         true,
         {"plexor-old", "plexor-dir", dated0, dated1, dated2}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Victim victim;
        ASSERT_EQ(::chmod(victim.dir.path().c_str(), victim.mode), 0);
        LogFolder folder(tamber::LOG_LEVEL_INFO, 10 * kMiB);
        ASSERT_TRUE(folder.ready);
        for (const std::string &name : row.links) {
            // One link leads to a folder and the others to a file, so both descending through a
            // link and opening one are tried. file() returns by value, so the conditional makes a
            // temporary, which the reference keeps alive.
            const std::string &target = name == "plexor-dir" ? victim.dir.path() : victim.file();
            ASSERT_EQ(::symlink(target.c_str(), folder.dir.file(name).c_str()), 0);
        }
        // The swap comes after LogFolder has set the target to a plain file, so the link is first
        // met by the maintenance itself. The unlink is needed because symlink fails on a name that
        // exists.
        if (row.liveIsLink) {
            ASSERT_EQ(::unlink(folder.live.c_str()), 0);
            ASSERT_EQ(::symlink(victim.file().c_str(), folder.live.c_str()), 0);
        }
        if (row.liveIsHardLink) {
            ASSERT_EQ(::unlink(folder.live.c_str()), 0);
            // Grown to the INFO limit, so the size alone would call for a cut and only the second
            // name of the file can be what prevents it.
            ASSERT_EQ(::truncate(victim.file().c_str(), 10 * kMiB), 0);
            ASSERT_EQ(::link(victim.file().c_str(), folder.live.c_str()), 0);
        }

        // Judged right after the segmentation: the operations below may
        // rename the live file, depending on the second they fall into.
        folder.target.SegmentLogFile(true);
        // Where the live name is a link, sizeOf would measure the victim; those rows are judged by
        // the checks on the victim at the end.
        if (!row.liveIsLink && !row.liveIsHardLink) {
            EXPECT_EQ(sizeOf(folder.live) == 0, row.emptied);
        }
        if (row.emptied) {
            const std::vector<std::string> entries = entriesOf(folder.dir.path());
            int segments = 0;
            for (const std::string &name : entries) {
                struct stat status;
                // lstat looks at the entry itself. stat would follow a link still planted under a
                // segment name and count the victim as a regular file.
                if (isSegmentName(name) && ::lstat(folder.dir.file(name).c_str(), &status) == 0 &&
                    S_ISREG(status.st_mode))
                    ++segments;
            }
            EXPECT_EQ(segments, 1) << "the segment is a file of its own";
        }
        for (const std::string &name : row.removed) {
            struct stat status;
            // Passes when the name is gone and also when a regular file now has it, as happens to
            // the one link whose name the segment takes.
            EXPECT_FALSE(::lstat(folder.dir.file(name).c_str(), &status) == 0 &&
                         S_ISLNK(status.st_mode))
                << name;
        }
        // The other maintenance calls get the same links, in each row, and the victim is checked
        // after all of them.
        folder.target.cleanFile();
        folder.target.removeLogFilesExceptLastN(2);
        folder.target.renameLogFile();

        // untouched() wants the text "victim" alone, but here the file was extended with zeros to
        // 10 MiB, so its size and first six bytes are checked instead.
        if (row.liveIsHardLink) {
            EXPECT_EQ(sizeOf(victim.file()), 10 * kMiB);
            EXPECT_EQ(readFile(victim.file()).compare(0, 6, "victim"), 0);
            continue;
        }
        EXPECT_TRUE(victim.untouched());
    }
}

TEST(LogMaintenanceTest, ALinkInPlaceOfTheLogFolderStopsMaintenance) {
    // A home of this test's own, so the default log folder is made afresh.
    TempDir home;
    const plexor_test::ScopedHome scopedHome(home.path());
    const std::string logs = home.path() + "/Library/Logs";
    Victim victim;
    ASSERT_EQ(::chmod(victim.dir.path().c_str(), victim.mode), 0);
    // Big enough to be cut at INFO, so a target that followed the links would have a reason to
    // empty it.
    ASSERT_EQ(::truncate(victim.file().c_str(), 10 * kMiB), 0);
    LogTargetDefault target("default-folder-link");
    target.setLogLevel(tamber::LOG_LEVEL_INFO);
    // Must come before the swap: with no folder given it uses the default one under the scoped
    // home, and the rename below needs that folder to exist.
    ASSERT_TRUE(target.setLogFile("maintenance.log", nullptr));
    const std::string orb = logs + "/Halvard/ORB";
    const std::string moved = logs + "/Halvard/ORB-real";
    ASSERT_EQ(::rename(orb.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::symlink(victim.dir.path().c_str(), orb.c_str()), 0);
    // Gives the victim folder an entry with the live file's name, so a target that went through
    // the folder link would find a log file to work on and the damage would show.
    ASSERT_EQ(::symlink(victim.file().c_str(), victim.dir.file("maintenance.log").c_str()), 0);
    // Bait for retention: its name starts like the log file's, so it would be removed if the
    // folder link were followed.
    ASSERT_TRUE(writeFile(victim.dir.file("maintenance-old"), "old"));

    // False here, whereas a failed copy in a real folder returns true: the path to the file can no
    // longer be reached without passing a link.
    EXPECT_FALSE(target.SegmentLogFile(true));
    target.removeLogFilesExceptLastN(2);
    EXPECT_FALSE(target.renameLogFile());
    EXPECT_FALSE(target.cleanFile());
    EXPECT_EQ(sizeOf(victim.file()), 10 * kMiB);
    EXPECT_EQ(readFile(victim.dir.file("maintenance-old")), "old");
    // The link has to go first, since a folder cannot be renamed onto it. The real folder is back
    // in place before the target and the home are destroyed.
    EXPECT_EQ(::unlink(orb.c_str()), 0);
    EXPECT_EQ(::rename(moved.c_str(), orb.c_str()), 0);
}

}  // namespace
