// tarvik-app as a command-line tool: help, version, exit status, errors on
// standard error, commands checked with their line before anything runs.
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BusFixture.h"
#include "TempDir.h"
#include "plexor/version.h"

namespace {

using namespace plexor_dbus_test;

// Runs the built tarvik-app binary as a child process and checks what a caller of the tool sees.
// Each test hands its arguments to runTool, which waits for the child and returns a ToolRun with
// the exit status and the text of both output streams. Usage errors must end with status 2 even
// where no bus can be reached, while commands that fail at run time need a private bus and end
// with 1.
struct ToolRun {
    int status = -1;
    std::string out, err;
};

// Starts the tool, waits for it to end and then collects its output. A status of -1 means that it
// did not start, did not exit within the wait, or was ended by a signal; an exit code lies in 0 to
// 255, so the two cannot be confused.
ToolRun runTool(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
    Process p;
    std::vector<std::string> argv{binDir() + "/tarvik-app"};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolRun run;
    if (!p.start(argv, env)) return run;
    p.closeInput();
    const std::optional<int> status = p.waitExit();
    if (!status) p.kill();
    run.status = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    // The readers see the end of the pipes once the child is gone.
    p.waitForLine([](const std::string &) { return false; }, std::chrono::milliseconds(50));
    // Each collected line gets a newline here, which is why the version test can compare the whole
    // text including its last newline.
    for (const std::string &line : p.lines())
        run.out += line + "\n";
    run.err = p.errorText();
    return run;
}

TEST(TarvikAppTest, HelpAndVersion) {
    ToolRun help = runTool({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char *word :
         {"--script",  "--serve",     "--app-version", "--address",  "--timeout", "--format",
          "--log",     "--version",   "register",      "unregister", "send",      "broadcast",
          "subscribe", "unsubscribe", "wait",          "expect",     "running",   "pid",
          "focus",     "quit",        "example:",      "exit status"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    ToolRun version = runTool({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("tarvik-app ") + PLEXOR_VERSION + "\n");
}

TEST(TarvikAppTest, UsageErrorsExitWithTwoAndSayWhereOnStandardError) {
    plexor_test::TempDir folder;
    const std::string script = folder.file("bad.commands");
    // The bad bytes stand on the third line, after a comment and a valid command, so the expected
    // ":3:" shows that comment lines are counted.
    ASSERT_TRUE(plexor_test::writeFile(
        script, "# fine\nsend other.app demo.ok\nsend other.app demo.\xff\xfe <x/>\n"));
    const std::string unknown = folder.file("unknown.commands");
    // Here the blank second line counts too, putting "fly away" at 3.
    ASSERT_TRUE(plexor_test::writeFile(unknown, "wait a.app\n\nfly away\n"));
    struct Row {
        std::vector<std::string> args;
        const char *error;
    };
    // In the row with two -c options the first command is valid and the second is not: 0xC3 opens
    // a two-byte UTF-8 sequence, but 0x28 is no continuation byte. The error must therefore name
    // "-c #2".
    const std::vector<Row> rows = {
        {{"--version", "2.0", "app.id"}, "--version stands alone"},
        {{"--bogus", "app.id"}, "unknown option --bogus"},
        {{"-c", "send a.app"}, "-c #1: send needs APP_ID and NAME"},
        {{"app.id"}, "nothing to do"},
        {{"-c", "quit"}, "no APP_ID given"},
        {{"-c", "broadcast ok", "-c", "broadcast bad\xc3\x28", "app.id"},
         "-c #2: message name is not valid UTF-8"},
        {{"--script", script, "app.id"}, ":3: message name is not valid UTF-8"},
        {{"--script", unknown, "app.id"}, ":3: unknown command \"fly\""},
        {{"--timeout", "soon", "-c", "quit", "app.id"}, "--timeout expects milliseconds"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.error);
        // No bus is reachable: a usage error is found before joining it.
        ToolRun run = runTool(row.args, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"});
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find(row.error), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

TEST(TarvikAppTest, FailedSendsAndExpectationsExitWithOne) {
    if (!PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    PrivateBus bus;
    ASSERT_TRUE(bus.start());
    struct Row {
        std::vector<std::string> commands;
        int status;
        const char *error;
    };
    // The tool runs as self.app, so the first row sends a record to itself and then finds it with
    // expect. The other rows name an application or a record that nothing on this fresh bus
    // provides.
    const std::vector<Row> rows = {
        {{"send self.app demo.loop <l/>", "expect demo.loop <l/>"}, 0, ""},
        {{"send nobody.here demo.x"}, 1, "did not reach nobody.here"},
        {{"expect demo.never"}, 1, "-c #1: no record tarvik.SuiteMessage.demo.never"},
        {{"wait nobody.here"}, 1, "within the timeout"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.commands[0]);
        // 200 milliseconds bounds how long the rows that wait in vain can take.
        std::vector<std::string> args{"--timeout", "200"};
        for (const std::string &c : row.commands) {
            args.push_back("-c");
            args.push_back(c);
        }
        args.push_back("self.app");
        ToolRun run = runTool(args, {bus.environment()});
        EXPECT_EQ(run.status, row.status) << run.err;
        // The successful row has an empty error text, which find would match in anything, so it is
        // left out.
        if (*row.error != '\0') {
            EXPECT_NE(run.err.find(row.error), std::string::npos) << run.err;
        }
    }
}

}  // namespace
