// File utilities: path tables, a temporary folder tree for creation, listing
// and deletion, atomic writes, text decoding, and the platform stand-ins.
#include "utils/FileUtils.h"
#include "utils/XMLParser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogRecorder.h"
#include "TempDir.h"
#include "utils/UtilsLogging.h"

// A property list in a section of this executable, read back through
// GetDynamicLibraryVersion.
__attribute__((section("__info_plist"), used)) static const char kInfoPlist[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\"><dict>\n"
    "  <key>CFBundleName</key><string>probe</string>\n"
    "  <key>CFBundleVersion</key><string>3.14.15.92</string>\n"
    "</dict></plist>\n";

namespace {

using plexor_test::readFile;
using plexor_test::TempDir;
using plexor_test::writeFile;
using TamberUtils::FileUtils;
using Paths = std::vector<std::string>;

// Every record logged since the last clear, as "level component text".
std::vector<std::string> records() {
    std::vector<std::string> lines;
    // One string per call, in logging order, such as "40 FileUtils Failed to remove file. ...",
    // lets a test compare level, component, text and order at once.
    for (const plexor_test::LogCall &call : plexor_test::loggedCalls())
        lines.push_back(std::to_string(call.level) + " " + call.component + " " + call.text);
    return lines;
}

// Sends the library's log to the recorder for the length of one test. googletest builds a new
// fixture object for each test, so every test has its own mTemp, while the recorded calls are
// shared and have to be cleared.
class FileUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clearing comes first, so that records left by an earlier test cannot show up in this
        // one's comparisons.
        plexor_test::clearLoggedCalls();
        // The logger is passed as a plain void pointer, so the compiler cannot check the
        // recorder's signature; it must be kept in step with what the library calls by hand.
        TamberUtils::SetLogger(reinterpret_cast<void *>(&plexor_test::recordLogCall), nullptr);
    }
    void TearDown() override { TamberUtils::SetLogger(nullptr, nullptr); }

    TempDir mTemp;
};

// Takes its own copy, so the caller's list keeps its order. Sorting is needed because a directory
// is read in no fixed order.
Paths sorted(Paths paths) {
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST_F(FileUtilsTest, PathTexts) {
    // Exactly one slash joins the two texts, and leading slashes of the part are dropped:
    // "/Apps/Foo" and "//a/b" give "/Apps/Foo/a/b". An empty path or part fails and changes
    // nothing, but "///" is not empty: it succeeds and adds at most the separator. A backslash is
    // an ordinary character here, unlike in ConvertPathToOSPath below.
    const struct {
        const char *path, *part;
        bool ok;
        const char *expected;
    } appends[] = {
        {"/Apps/Foo", "Contents", true, "/Apps/Foo/Contents"},
        {"/Apps/Foo/", "/Contents", true, "/Apps/Foo/Contents"},
        {"/Apps/Foo", "//a/b", true, "/Apps/Foo/a/b"},
        {"/Apps/Foo", "", false, "/Apps/Foo"},
        {"", "x", false, ""},
        {"/a", "///", true, "/a/"},
        {"/a/", "//", true, "/a/"},
        {"a\\b", "\\c", true, "a\\b/\\c"},
    };
    for (const auto &row : appends) {
        std::string path = row.path;
        EXPECT_EQ(FileUtils::AppendPath(path, row.part), row.ok) << row.path << " + " << row.part;
        EXPECT_EQ(path, row.expected);
    }

    // The name is what follows the last slash, so "/a/b/" gives an empty one. A path without a
    // slash leaves the output alone, although the call still returns true; the "unchanged" start
    // value tells the two apart.
    const struct {
        const char *path, *name;
    } names[] = {{"/a/b.txt", "b.txt"}, {"/a/b/", ""}, {"b.txt", "unchanged"}, {"/", ""}};
    for (const auto &row : names) {
        std::string name = "unchanged";
        EXPECT_TRUE(FileUtils::GetFileNameFromPath(row.path, name));
        EXPECT_EQ(name, row.name) << row.path;
    }

    // The parent is found after the slashes at the end are gone: "/a/b//" is first "/a/b", then
    // "/a". A bare name has the parent ".", and "///" trims to nothing while its parent is "/". An
    // empty path fails in both calls.
    const struct {
        const char *path;
        bool ok;
        const char *trimmed, *parent;
    } ends[] = {
        {"///", true, "", "/"}, {"/a/b//", true, "/a/b", "/a"},
        {"a", true, "a", "."},  {"/a", true, "/a", "/"},
        {"", false, "", ""},
    };
    for (const auto &row : ends) {
        std::string path = row.path;
        EXPECT_EQ(FileUtils::RemoveSeparatorAtEnd(path), row.ok);
        EXPECT_EQ(path, row.trimmed) << row.path;
        // The first call has edited the path in place, so the second needs the row's text again.
        path = row.path;
        EXPECT_EQ(FileUtils::GetParentDirectory(path), row.ok);
        EXPECT_EQ(path, row.parent) << row.path;
    }

    // HOME must be set for this test to run, as the "~" rows are compared with its value.
    const std::string home = std::getenv("HOME");
    // Backslashes turn into slashes, "." vanishes and ".." removes the name before it:
    // "\a\.\b\..\c\" is read as /a/./b/../c/ and ends as /a/c. In "a/../../b" the first ".." uses
    // up "a" and the second stays, as a relative path may climb; at the root there is nothing
    // above, so "/../x" is "/x".
    const struct {
        std::string path, expected;
    } standard[] = {
        {"\\a\\.\\b\\..\\c\\", "/a/c"}, {"a/../../b", "../b"}, {"/../x", "/x"}, {"//a//b/", "/a/b"},
        {"~/x/./y", home + "/x/y"},     {"~", home},
    };
    for (const auto &row : standard) {
        std::string path = row.path;
        EXPECT_TRUE(FileUtils::ConvertPathToOSPath(path));
        EXPECT_EQ(path, row.expected) << row.path;
    }
}

TEST_F(FileUtilsTest, ExistenceSizesAndWellKnownFolders) {
    const std::string file = mTemp.file("f.bin");
    ASSERT_TRUE(writeFile(file, "12345"));
    // The flag is carried from call to call: the file must turn it from true to false, and the
    // missing path must not turn it back on.
    bool isDirectory = true;
    EXPECT_FALSE(FileUtils::PathExists(""));
    EXPECT_TRUE(FileUtils::PathExists(mTemp.path()));
    EXPECT_TRUE(FileUtils::PathExists(mTemp.path(), isDirectory));
    EXPECT_TRUE(isDirectory);
    EXPECT_TRUE(FileUtils::PathExists(file, isDirectory));
    EXPECT_FALSE(isDirectory);
    EXPECT_FALSE(FileUtils::PathExists(mTemp.file("missing"), isDirectory));
    EXPECT_FALSE(isDirectory);
    // The link's target exists, so this says nothing about a link that leads nowhere.
    ASSERT_EQ(::symlink(file.c_str(), mTemp.file("link").c_str()), 0);
    EXPECT_TRUE(FileUtils::PathExists(mTemp.file("link")));

    // Starts at a value that neither result uses. A failed call must reset the size to 0 instead
    // of leaving the 5 of the call before.
    uint64_t size = 99;
    EXPECT_TRUE(FileUtils::GetFileSize(file, size));
    EXPECT_EQ(size, 5u);
    EXPECT_FALSE(FileUtils::GetFileSize(mTemp.file("missing"), size));
    EXPECT_EQ(size, 0u);

    // Numbers that stand for no known folder are refused, and the output keeps its former text.
    std::string path = "unchanged";
    for (int value : {1, 4, 8, 11, 14, 33, -1}) {
        EXPECT_FALSE(FileUtils::GetDirectoryPath(static_cast<FileUtils::PathType>(value), path));
        EXPECT_EQ(path, "unchanged") << value;
    }
    const std::string home = std::getenv("HOME");
    EXPECT_TRUE(FileUtils::GetDirectoryPath(FileUtils::kHomeDirectory, path));
    EXPECT_EQ(path, home);
    EXPECT_TRUE(FileUtils::GetDirectoryPath(FileUtils::kTemporaryDirectory, path));
    EXPECT_EQ(path, "/tmp");
    // Only the text is compared; this folder need not exist on the machine.
    EXPECT_TRUE(FileUtils::GetDirectoryPath(FileUtils::kLocalTamberSupportDirectory, path));
    EXPECT_EQ(path, "/usr/local/share/Quillon/Tamber");

    // Value 32 creates Library and Library/Logs, private to the user.
    EXPECT_TRUE(FileUtils::GetDirectoryPath(FileUtils::kUserLogsDirectory, path));
    EXPECT_EQ(path, home + "/Library/Logs");
    // The folder lies below HOME and not in mTemp, so the test leaves it behind. The mask 0777
    // cuts the file type out of the mode, and 0700 leaves group and others no access.
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The folder exists by now, and asking for it again must still succeed.
    EXPECT_TRUE(FileUtils::GetDirectoryPath(FileUtils::kUserLogsDirectory, path));
}

TEST_F(FileUtilsTest, FolderTreeCreateListDelete) {
    const std::string root = mTemp.file("tree");
    // None of the four levels from the root down to c exists yet; one call makes them all.
    EXPECT_TRUE(FileUtils::CreateDirectoryAtPath(root + "/a/b/c", true));
    // A folder that is already there counts as success, and a slash at the end does no harm.
    EXPECT_TRUE(FileUtils::CreateDirectoryAtPath(root + "/a/b/c/"));
    EXPECT_TRUE(FileUtils::isDirectoryEmpty(root + "/a/b/c"));
    ASSERT_TRUE(writeFile(root + "/a/b/c/.DS_Store", ""));
    // A .DS_Store file alone does not make a folder count as filled, although the listing below
    // does show it.
    EXPECT_TRUE(FileUtils::isDirectoryEmpty(root + "/a/b/c"));
    ASSERT_TRUE(writeFile(root + "/top.txt", "t"));
    // The upper-case extension is there for the search below, which must not match it.
    ASSERT_TRUE(writeFile(root + "/a/inner.TXT", "i"));
    ASSERT_TRUE(writeFile(root + "/a/b/deep.txt", "d"));
    EXPECT_FALSE(FileUtils::isDirectoryEmpty(root + "/a"));
    // A missing folder is reported as not empty, so a false answer does not prove that there is
    // something inside.
    EXPECT_FALSE(FileUtils::isDirectoryEmpty(root + "/missing"));
    // A file in the way makes creation fail, both at the path itself and further up it.
    EXPECT_FALSE(FileUtils::CreateDirectoryAtPath(root + "/top.txt"));
    EXPECT_FALSE(FileUtils::CreateDirectoryAtPath(root + "/top.txt/sub"));

    // A link to a folder outside the tree: listed, never walked into or emptied.
    TempDir outside;
    ASSERT_TRUE(writeFile(outside.file("precious"), "keep"));
    ASSERT_EQ(::symlink(outside.path().c_str(), (root + "/a/out").c_str()), 0);

    // The entry already in the list must survive: results are appended. It sorts last because '/'
    // comes before 'k'.
    Paths flat = {"kept"};
    EXPECT_TRUE(FileUtils::GetFilePathsAtPath(root, flat, false));
    EXPECT_EQ(sorted(flat), (Paths{root + "/a", root + "/top.txt", "kept"}));
    Paths all;
    // The slash at the end of the root must not show up doubled in the results. The link a/out is
    // listed, but nothing beneath it.
    EXPECT_TRUE(FileUtils::GetFilePathsAtPath(root + "/", all, true));
    EXPECT_EQ(sorted(all), (Paths{root + "/a", root + "/a/b", root + "/a/b/c",
                                  root + "/a/b/c/.DS_Store", root + "/a/b/deep.txt",
                                  root + "/a/inner.TXT", root + "/a/out", root + "/top.txt"}));
    // The extension may be given with or without its dot and is compared with case, so inner.TXT
    // is left out. The search goes down the tree and finds deep.txt two levels below the root.
    for (const char *extension : {"txt", ".txt"}) {
        Paths texts;
        EXPECT_TRUE(FileUtils::GetFilePathsWithExtensionAtPath(root, extension, texts, true));
        EXPECT_EQ(sorted(texts), (Paths{root + "/a/b/deep.txt", root + "/top.txt"}));
    }
    Paths none;
    // A missing root fails and adds nothing to the list.
    EXPECT_FALSE(FileUtils::GetFilePathsAtPath(root + "/missing", none, true));
    EXPECT_TRUE(none.empty());

    // Not recursive: a folder with entries stays; an empty one goes.
    EXPECT_FALSE(FileUtils::DeleteDirectoryAtPath(root + "/a", "", false));
    EXPECT_TRUE(FileUtils::PathExists(root + "/a/b/deep.txt"));
    // A folder that is refused because it has entries leaves no log record.
    EXPECT_TRUE(records().empty());
    ASSERT_TRUE(FileUtils::CreateDirectoryAtPath(root + "/empty"));
    EXPECT_TRUE(FileUtils::DeleteDirectoryAtPath(root + "/empty", "", false));
    EXPECT_FALSE(FileUtils::PathExists(root + "/empty"));

    // The tree still contains the link to the outer folder. Deletion must remove the link itself
    // and not follow it, which the surviving "precious" file proves.
    EXPECT_TRUE(FileUtils::DeleteDirectoryAtPath(root, "", true, false, nullptr, true));
    EXPECT_FALSE(FileUtils::PathExists(root));
    EXPECT_EQ(readFile(outside.file("precious")), "keep");
    // A single record, though two folders have been deleted by now: the call for /empty left out
    // the last argument and logged nothing.
    EXPECT_EQ(records(), Paths{"30 FileUtils Successfully deleted directory from path: " + root +
                               ". Recursive: 1"});
    plexor_test::clearLoggedCalls();
    // Deleting a folder that is already gone is a failure with the system's error text, unlike
    // DeleteFileAtPath, which accepts a missing file.
    EXPECT_FALSE(FileUtils::DeleteDirectoryAtPath(root, "", true));
    EXPECT_EQ(records(),
              Paths{"40 FileUtils Failed to remove file. Error: No such file or directory"});
    EXPECT_FALSE(FileUtils::DeleteDirectoryAtPath(""));
}

TEST_F(FileUtilsTest, AtomicWriteAndTextDecoding) {
    const std::string folder = mTemp.file("w");
    ASSERT_TRUE(FileUtils::CreateDirectoryAtPath(folder));
    const std::string file = folder + "/data.txt";
    EXPECT_TRUE(FileUtils::CreateFileWithContentAtPath(file, "first"));
    // The length is given because the text contains a zero byte, at which a plain literal would
    // end. The write must replace "first" and keep all seven bytes.
    EXPECT_TRUE(FileUtils::CreateFileWithContentAtPath(file, std::string("se\0cond", 7)));
    EXPECT_EQ(readFile(file), std::string("se\0cond", 7));
    Paths entries;
    EXPECT_TRUE(FileUtils::GetFilePathsAtPath(folder, entries, false));
    EXPECT_EQ(entries, Paths{file}) << "no temporary file is left behind";
    EXPECT_FALSE(FileUtils::CreateFileWithContentAtPath("", "x"));
    // The missing parent is not created here, whereas the copy function makes the folders it
    // needs.
    EXPECT_FALSE(FileUtils::CreateFileWithContentAtPath(folder + "/missing/f", "x"));
    EXPECT_FALSE(FileUtils::CreateFileWithContentAtPath(folder, "x"));
    // The failed attempt to write over the folder must leave its contents in place.
    EXPECT_TRUE(FileUtils::PathExists(folder + "/data.txt"));

    // U+00E9 and U+1F600 (a surrogate pair) in both byte orders.
    const struct {
        // Rows with zero bytes need an explicit length. The literals are split after \xFE because
        // a hex escape takes in every hex digit that follows, and the "A" would become part of it.
        std::string bytes;
        bool ok;
        // The bytes 3D D8 00 DE read low byte first are D83D and DE00; 0x10000 + 0x3D * 0x400 +
        // 0x200 gives U+1F600, which is F0 9F 98 80 in UTF-8. The FE FF row holds the same units
        // high byte first and must decode to the same text.
        std::string text;
    } rows[] = {
        {"plain \xC3\xA9", true, "plain \xC3\xA9"},
        {std::string("\xFF\xFE"
                     "A\0\xE9\0=\xD8\0\xDE",
                     10),
         true, "A\xC3\xA9\xF0\x9F\x98\x80"},
        {std::string("\xFE\xFF\0A\0\xE9\xD8=\xDE\0", 10), true, "A\xC3\xA9\xF0\x9F\x98\x80"},
        {std::string("\xFF\xFE\0\xDE", 4), false, ""},  // lone low surrogate
        {std::string("\xFF\xFE"
                     "A",
                     3),
         false, ""},  // odd length
        {"\xFF\x00no mark", false, ""},
    };
    for (const auto &row : rows) {
        ASSERT_TRUE(writeFile(file, row.bytes));
        std::string text = "unchanged";
        EXPECT_EQ(FileUtils::LoadContentOfFileAtPath(file, text), row.ok);
        // A text that cannot be decoded leaves the output as it was, with no half-decoded start.
        EXPECT_EQ(text, row.ok ? row.text : "unchanged");
    }
    std::string text;
    EXPECT_FALSE(FileUtils::LoadContentOfFileAtPath(folder + "/missing", text));
    EXPECT_FALSE(FileUtils::LoadContentOfFileAtPath(folder, text));

    ASSERT_TRUE(writeFile(file, "abcdef"));
    // The old 9 must be gone afterwards: this overload replaces the contents instead of appending.
    std::vector<uint8_t> bytes = {9};
    EXPECT_TRUE(FileUtils::LoadContentOfFileAtPath(file, 3, bytes));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{'a', 'b', 'c'}));
    // The number is an upper limit, so asking for 100 bytes of a six-byte file succeeds with six.
    EXPECT_TRUE(FileUtils::LoadContentOfFileAtPath(file, 100, bytes));
    EXPECT_EQ(bytes.size(), 6u);
    EXPECT_FALSE(FileUtils::LoadContentOfFileAtPath(folder + "/missing", 3, bytes));
    // Unlike the text overload, this one empties its output when it fails.
    EXPECT_TRUE(bytes.empty());
}

TEST_F(FileUtilsTest, CopyRenameDelete) {
    const std::string source = mTemp.file("src.txt");
    // Neither deep nor deep/er exists; the copy has to create both.
    const std::string destination = mTemp.file("deep/er/dst.txt");
    ASSERT_TRUE(writeFile(source, "payload"));
    // Set by chmod, which the umask does not affect, so the check on the copy compares against a
    // known mode.
    ASSERT_EQ(::chmod(source.c_str(), 0640), 0);

    EXPECT_TRUE(FileUtils::CopyFileFromSourceToDestination(source, destination, false));
    EXPECT_EQ(readFile(destination), "payload");
    struct stat info;
    ASSERT_EQ(::stat(destination.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);

    // The source now differs from the copy, so the contents show whether a refused overwrite
    // really left the destination alone.
    ASSERT_TRUE(writeFile(source, "newer"));
    EXPECT_FALSE(FileUtils::CopyFileFromSourceToDestination(source, destination, false));
    EXPECT_EQ(readFile(destination), "payload");
    EXPECT_EQ(records(), Paths{"50 FileUtils Error Failed to copy src file '" + source +
                               "' to dst file '" + destination + "'."});
    EXPECT_TRUE(FileUtils::CopyFileFromSourceToDestination(source, destination, true));
    EXPECT_EQ(readFile(destination), "newer");
    // Copying a file onto itself must not delete it first.
    EXPECT_FALSE(FileUtils::CopyFileFromSourceToDestination(source, source, true));
    EXPECT_EQ(readFile(source), "newer");

    plexor_test::clearLoggedCalls();
    EXPECT_FALSE(FileUtils::RenamePathToPath(mTemp.file("nothing"), mTemp.file("x")));
    const std::vector<std::string> renameRecords = records();
    ASSERT_EQ(renameRecords.size(), 1u);
    // Code 2 is ENOENT. Only the start of the record is compared, as the rest may vary; rfind with
    // position 0 tests for a prefix.
    EXPECT_EQ(renameRecords[0].rfind("50 FileUtils Failed to rename Error code (2:", 0), 0u)
        << renameRecords[0];
    EXPECT_TRUE(FileUtils::RenamePathToPath(destination, mTemp.file("moved")));
    EXPECT_EQ(readFile(mTemp.file("moved")), "newer");

    EXPECT_TRUE(FileUtils::DeleteFileAtPath(mTemp.file("moved")));
    EXPECT_FALSE(FileUtils::PathExists(mTemp.file("moved")));
    // A file that never existed counts as deleted.
    EXPECT_TRUE(FileUtils::DeleteFileAtPath(mTemp.file("never")));
}

TEST_F(FileUtilsTest, PlatformStandIns) {
    StringUtils::PackageVersion version{};
    ASSERT_NE(kInfoPlist[0], '\0');
    EXPECT_TRUE(FileUtils::GetDynamicLibraryVersion("/proc/self/exe", version));
    EXPECT_EQ(std::vector<int>({version.major, version.minor, version.revision, version.build}),
              std::vector<int>({3, 14, 15, 92}));
    // The file has the ELF mark but only 12 bytes, fewer than an ELF header, so the reader must
    // notice the end instead of trusting the mark. "ELF" is a separate literal because E would
    // otherwise be read as part of the hex escape.
    ASSERT_TRUE(writeFile(mTemp.file("not-elf"),
                          "\x7F"
                          "ELF\x02\x01 short"));
    EXPECT_FALSE(FileUtils::GetDynamicLibraryVersion(mTemp.file("not-elf"), version));

    const std::string bundle = mTemp.file("Probe.app");
    ASSERT_TRUE(FileUtils::CreateDirectoryAtPath(bundle + "/Contents/MacOS"));
    std::string executable = "unchanged";
    // The folders alone are not enough: without an Info.plist there is no executable name to read.
    EXPECT_FALSE(FileUtils::GetBundleExecutablePath(bundle, executable));
    ASSERT_TRUE(writeFile(bundle + "/Contents/Info.plist",
                          "<plist><dict><key>CFBundleExecutable</key><string>probe</string>"
                          "</dict></plist>"));
    EXPECT_TRUE(FileUtils::GetBundleExecutablePath(bundle, executable));
    // The path is put together from the name in the property list. No file called probe was
    // created, so success does not mean that the executable exists.
    EXPECT_EQ(executable, bundle + "/Contents/MacOS/probe");

    // Property lists are read through the parser's guarded parse: entities
    // are refused and so is a text beyond its shape bounds.
    struct PlistCase {
        const char *name;
        std::string text;
        bool read;
    };
    // Shared by the first and last rows, so the last one can fail only because of its attributes.
    const std::string body = "<dict><key>CFBundleExecutable</key><string>probe</string></dict>";
    // In the internal entity row the reference stands for "probe", so a parser that expanded it
    // would return the normal path and fail the test.
    const PlistCase plists[] = {
        {"plain", "<plist>" + body + "</plist>", true},
        {"internal entity",
         "<!DOCTYPE plist [<!ENTITY x \"probe\">]><plist><dict><key>CFBundleExecutable</key>"
         "<string>&x;</string></dict></plist>",
         false},
        {"external entity",
         "<!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><plist><dict>"
         "<key>CFBundleExecutable</key><string>&x;</string></dict></plist>",
         false},
        {"too many attributes",
         "<plist" +
             [] {
                 std::string attributes;
                 // The <= gives one attribute more than the limit. The numbered names keep them
                 // distinct, since repeated names would be refused as malformed XML and the limit
                 // would go untested.
                 for (size_t i = 0; i <= TamberUtils::XMLParser::kMaxAttributesPerElement; ++i)
                     attributes += " a" + std::to_string(i) + "=\"v\"";
                 return attributes;
             }() +
             ">" + body + "</plist>",
         false},
    };
    for (const PlistCase &c : plists) {
        SCOPED_TRACE(c.name);
        // Every row overwrites the same Info.plist, so the rows do not depend on one another.
        ASSERT_TRUE(writeFile(bundle + "/Contents/Info.plist", c.text));
        executable = "unchanged";
        EXPECT_EQ(FileUtils::GetBundleExecutablePath(bundle, executable), c.read);
        EXPECT_EQ(executable, c.read ? bundle + "/Contents/MacOS/probe" : "unchanged");
    }

    std::string volume;
    EXPECT_TRUE(FileUtils::GetVolumeNameOfPath("/", volume));
    EXPECT_EQ(volume, "/");
    // The volume of the temporary folder depends on the machine, so it is asked for first and then
    // used as the expected value for a path below it that does not exist.
    std::string expected;
    EXPECT_TRUE(FileUtils::GetVolumeNameOfPath(mTemp.path(), expected));
    EXPECT_TRUE(FileUtils::GetVolumeNameOfPath(mTemp.file("no/such/place"), volume));
    EXPECT_EQ(volume, expected);
    EXPECT_FALSE(FileUtils::GetVolumeNameOfPath("relative/path", volume));
    // Local temporary folders are not network drives, whatever their mount source.
    EXPECT_FALSE(FileUtils::isPathANetworkDrive(mTemp.path()));
    EXPECT_FALSE(FileUtils::isPathANetworkDrive("/proc"));
    // A missing path answers false as well, so false does not show that the path exists.
    EXPECT_FALSE(FileUtils::isPathANetworkDrive(mTemp.file("missing")));

    plexor_test::clearLoggedCalls();
    EXPECT_FALSE(FileUtils::HideDirectoryAtPath(mTemp.file("missing")));
    EXPECT_EQ(records(), Paths{"40 FileUtils Directory to open not present at location '" +
                               mTemp.file("missing") + "'"});
    // The folder exists and the answer is still false, so a caller cannot count on this call here.
    EXPECT_FALSE(FileUtils::UnHideDirectoryAtPath(mTemp.path()));

    // The expectations below hold only where these tools are absent. Skipping here leaves the
    // checks above in force, and anything that must run on every machine has to stay above this
    // line.
    if (FileUtils::PathExists("/usr/bin/hdiutil") || FileUtils::PathExists("/usr/bin/ditto"))
        GTEST_SKIP() << "the disk-image and folder-copy tools are installed here";
    EXPECT_FALSE(FileUtils::utilCopySrcFolderToDstFolder(mTemp.path(), mTemp.file("copy")));
    plexor_test::clearLoggedCalls();
    std::string mountPoint = mTemp.file("mnt");
    // Starts as true so that the failed mount has to clear it.
    bool alreadyMounted = true;
    EXPECT_FALSE(FileUtils::MountDmgAtPath(mTemp.file("image.dmg"), mountPoint, alreadyMounted));
    EXPECT_FALSE(alreadyMounted);
    // The order matters: the failed mount is logged first, then the failed search for an image
    // that is already mounted.
    EXPECT_EQ(records(),
              (Paths{"50 FileUtils NOTE Failed to mount the package dmg. checking if "
                     "already mounted...",
                     "50 FileUtils Error Failed to find the already mounted location ...."}));
    // Drops the two mount records, so the list below holds the unmount failure alone.
    plexor_test::clearLoggedCalls();
    EXPECT_FALSE(FileUtils::UnmountDmgAtPath(mountPoint));
    EXPECT_EQ(records(), Paths{"50 FileUtils Error Failed to unmount"});
}

}  // namespace
