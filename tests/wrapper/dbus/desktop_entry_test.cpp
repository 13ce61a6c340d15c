// Desktop entries: Exec splitting, and which entry stands for an
// application id in which XDG data folder.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DesktopEntry.h"
#include "TempDir.h"

namespace {

using namespace tarvik_dbus;
using plexor_test::TempDir;
using plexor_test::writeFile;
using Words = std::vector<std::string>;

// Splits Exec lines into words and looks up the desktop entry of an application id. The splitting
// is tested as a plain function. The lookup tests run on a fixture that points the XDG and PATH
// variables at temporary folders, fills these with entries and small programs, and restores the
// environment afterwards. An entry counts as installed when its file is well formed, not hidden
// and names a program that can be found.
TEST(DesktopEntryTest, CommandLinesSplitByTheQuotingRules) {
    struct Row {
        const char *line;
        bool fieldCodes;
        Words words;
    };
    // With fieldCodes set, a word made up of codes vanishes ("%f", "%F%u"), while one with other
    // text keeps the rest ("--icon="). A quoted empty word survives, and unknown codes and a
    // trailing percent sign stay as written. Without the flag even "%%" is left alone.
    const Row rows[] = {
        {"prog a  b\tc", true, {"prog", "a", "b", "c"}},
        {"prog \"two words\" x", true, {"prog", "two words", "x"}},
        {"prog \"q\\\"uote\" \"back\\\\slash\" \"\\$HOME\" \"\\`x\\`\"",
         true,
         {"prog", "q\"uote", "back\\slash", "$HOME", "`x`"}},
        {"prog \"\"", true, {"prog", ""}},
        {"prog %f %U --icon=%i 100%%", true, {"prog", "--icon=", "100%"}},
        {"prog %F%u", true, {"prog"}},
        {"prog 100% %x", true, {"prog", "100%", "%x"}},
        {"%f 100%% \"%u\"", false, {"%f", "100%%", "%u"}},
        {"a\"b c\"d", false, {"ab cd"}},
        {"", false, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line);
        Words words;
        ASSERT_TRUE(splitCommandLine(row.line, row.fieldCodes, words));
        EXPECT_EQ(words, row.words);
    }
    // On failure the output must keep its old content; "prog" was already complete when the open
    // quote was met, yet it may not show up here.
    Words untouched{"kept"};
    EXPECT_FALSE(splitCommandLine("prog \"open", true, untouched));
    EXPECT_EQ(untouched, Words{"kept"});
}

// The environment belongs to the whole process, so whatever SetUp changes has to be put back for
// the tests that run later. The user folder is searched before the system folder.
class DesktopEntryLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "PATH"}) {
            // The value is copied at once, because a later setenv may invalidate the pointer
            // getenv returned. An unset variable is kept as nullopt, apart from one that is set
            // but empty.
            const char *value = std::getenv(name);
            mSaved.emplace_back(
                name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        }
        ::mkdir(mUser.file("applications").c_str(), 0755);
        ::mkdir(mSystem.file("applications").c_str(), 0755);
        ::mkdir(mBin.file("sub").c_str(), 0755);
        ::setenv("XDG_DATA_HOME", mUser.path().c_str(), 1);
        ::setenv("XDG_DATA_DIRS", ("relative:" + mSystem.path()).c_str(), 1);
        ::setenv("PATH", ("bin:" + mBin.path()).c_str(), 1);
        program("editor");
    }
    void TearDown() override {
        for (const auto &saved : mSaved) {
            // A variable that was unset is removed again; setting it to "" would leave a different
            // environment.
            if (saved.second)
                ::setenv(saved.first.c_str(), saved.second->c_str(), 1);
            else
                ::unsetenv(saved.first.c_str());
        }
    }
    // Makes an executable script below the PATH folder and returns its absolute path. The name may
    // start with "sub/", since SetUp created that folder.
    std::string program(const std::string &name) {
        const std::string path = mBin.file(name);
        writeFile(path, "#!/bin/sh\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // The assertion ends just this helper, not the calling test, which carries on with the failure
    // recorded.
    void entry(const TempDir &folder, const std::string &id, const std::string &body) {
        ASSERT_TRUE(writeFile(folder.file("applications/" + id + ".desktop"), body));
    }

    TempDir mUser, mSystem, mBin;
    std::vector<std::pair<std::string, std::optional<std::string>>> mSaved;
};

TEST_F(DesktopEntryLookupTest, EntryNamesItsProgramOnThePathAndItsArguments) {
    // The second group has an Exec line of its own, which must not replace the first. "%U" has to
    // disappear from the arguments, and the bare "editor" is resolved through PATH.
    entry(mSystem, "demo.editor",
          "# comment\n[Desktop Entry]\nName=Editor\nType=Application\n"
          "Exec=editor --new-window \"my file\" %U\n[Desktop Action New]\nExec=other\n");
    std::optional<DesktopEntry> found = findDesktopEntry("demo.editor");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->file, mSystem.file("applications/demo.editor.desktop"));
    EXPECT_EQ(found->program, mBin.file("editor"));
    EXPECT_EQ(found->arguments, (Words{"--new-window", "my file"}));
}

TEST_F(DesktopEntryLookupTest, FirstFolderDecidesAndHiddenMeansNotInstalled) {
    // The two "shadowed" entries name different programs, so the program found tells which file
    // was read.
    const std::string absolute = program("sub/absolute-tool");
    entry(mUser, "shadowed", "[Desktop Entry]\nExec=" + absolute + "\n");
    entry(mSystem, "shadowed", "[Desktop Entry]\nExec=editor\n");
    // The system entry alone would be found; the hidden user entry must end the search instead of
    // being passed over.
    entry(mUser, "removed", "[Desktop Entry]\nExec=editor\nHidden=true\n");
    entry(mSystem, "removed", "[Desktop Entry]\nExec=editor\n");
    std::optional<DesktopEntry> shadowed = findDesktopEntry("shadowed");
    ASSERT_TRUE(shadowed);
    EXPECT_EQ(shadowed->program, absolute);
    EXPECT_FALSE(findDesktopEntry("removed"));
}

TEST_F(DesktopEntryLookupTest, EntriesThatCannotRunAreNotInstalled) {
    struct Row {
        const char *id;
        const char *body;
    };
    const Row rows[] = {
        {"no.exec", "[Desktop Entry]\nType=Application\n"},
        {"no.group", "Exec=editor\n"},
        {"a.link", "[Desktop Entry]\nType=Link\nExec=editor\n"},
        {"missing.program", "[Desktop Entry]\nExec=not-there\n"},
        {"relative.path", "[Desktop Entry]\nExec=sub/absolute-tool\n"},
        {"only.in.relative.path.folder", "[Desktop Entry]\nExec=tool-in-bin\n"},
        {"open.quote", "[Desktop Entry]\nExec=editor \"x\n"},
    };
    // This program does exist below a PATH folder, so "relative.path" is refused for its form, not
    // because the file is missing.
    program("sub/absolute-tool");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.id);
        entry(mUser, row.id, row.body);
        EXPECT_FALSE(findDesktopEntry(row.id));
    }
    for (const char *id : {"", "../escape", "a/b", "nothing.here"})
        EXPECT_FALSE(findDesktopEntry(id));
}

}  // namespace
