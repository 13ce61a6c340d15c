// tarvik-app as a command-line tool: help, version, exit status, errors on
// standard error, commands checked with their line before anything runs, and
// the monitor of the framework's traffic against a scripted exchange.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BusFixture.h"
#include "TempDir.h"
#include "plexor/version.h"

namespace {

using namespace plexor_dbus_test;

// The status stays -1 unless the child exits by itself, so a failed pipe, a failed spawn and a
// child killed by a signal all differ from the 0, 1 and 2 the tests expect.
struct ToolRun {
    int status = -1;
    std::string out, err;
};

extern "C" char **environ;

// Runs tarvik-app to its end: both output pipes are read until they close,
// then the child is reaped, so the output is complete when this returns.
ToolRun runTool(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
    ToolRun run;
    int out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the program. The copies that dup2 makes
    // for the child below do not carry the flag, so they alone of these pipes survive the exec.
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return run;
    }
    // The first word is a full path because posix_spawn, unlike posix_spawnp, does not search
    // PATH. These strings own the bytes that argv points to later.
    std::vector<std::string> words{binDir() + "/tarvik-app"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> environment;
    // Copies the parent's environment, leaving out each variable that env sets again. Names are
    // compared up to the '=', so an entry "DBUS_SESSION_BUS_ADDRESS=unix:..." displaces an
    // inherited one whatever its value, and the child never sees two entries of that name.
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        bool replaced = false;
        for (const std::string &e : env)
            replaced = replaced || e.substr(0, e.find('=')) == text.substr(0, text.find('='));
        if (!replaced) environment.push_back(text);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    // Both string lists must be complete before this point: a later push_back could move the
    // strings and leave these pointers dangling.
    std::vector<char *> argv, envp;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    for (std::string &e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is empty, so a child that reads it meets end of file instead of waiting on a
    // terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    pid_t pid = -1;
    // posix_spawn returns an error number rather than setting errno; only 0 means that pid names a
    // child to read from, kill or reap.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // The parent has just given up its own write ends. While it held them, read would never report
    // end of file and the loop below could not finish by itself.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *texts[2] = {&run.out, &run.err};
    // A bound against a hang only: a child that stays silent this long is killed.
    while (spawned == 0 && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
        // The time starts again with each round, so it limits silence between outputs and not the
        // length of the whole run.
        const int ready = ::poll(fds, 2, static_cast<int>(kDeadline.count()));
        if (ready == 0) {
            ::kill(pid, SIGKILL);
            // The killed child is still reaped below; WIFEXITED is then false and the status
            // remains -1.
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a pipe whose writer has gone may report
            // only POLLHUP, and the read that returns 0 is what closes it here.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                texts[i]->append(buffer, static_cast<size_t>(got));
            } else {
                ::close(fds[i].fd);
                // poll ignores a negative descriptor, and the loop ends once both are negative.
                fds[i].fd = -1;
            }
        }
    }
    // Descriptors are still open here only if the spawn failed or the loop was left early.
    for (pollfd &fd : fds)
        if (fd.fd >= 0) ::close(fd.fd);
    int status = 0;
    // Reaping comes after the pipes are drained. Waiting first could hang, with the child blocked
    // on a full pipe that nobody reads.
    if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    return run;
}

TEST(TarvikAppTest, HelpAndVersion) {
    ToolRun help = runTool({"--help"});
    EXPECT_EQ(help.status, 0);
    // Each word need only occur somewhere in the help, so its layout and wording can change
    // without touching this list.
    for (const char *word :
         {"--script",  "--serve",     "--app-version", "--address",  "--timeout",  "--format",
          "--log",     "--version",   "register",      "unregister", "send",       "broadcast",
          "subscribe", "unsubscribe", "wait",          "expect",     "running",    "pid",
          "focus",     "quit",        "monitor",       "examples:",  "exit status"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    ToolRun version = runTool({"--version"});
    EXPECT_EQ(version.status, 0);
    // The whole output is compared, so a second line or a missing newline fails. The macro is
    // compiled into the test, which must therefore be built with the same version header as the
    // tool.
    EXPECT_EQ(version.out, std::string("tarvik-app ") + PLEXOR_VERSION + "\n");
}

TEST(TarvikAppTest, UsageErrorsExitWithTwoAndSayWhereOnStandardError) {
    plexor_test::TempDir folder;
    const std::string script = folder.file("bad.commands");
    ASSERT_TRUE(plexor_test::writeFile(
        script, "# fine\nsend other.app demo.ok\nsend other.app demo.\xff\xfe <x/>\n"));
    const std::string unknown = folder.file("unknown.commands");
    ASSERT_TRUE(plexor_test::writeFile(unknown, "wait a.app\n\nfly away\n"));
    struct Row {
        std::vector<std::string> args;
        const char *error;
    };
    // Commands given by -c are numbered from 1, those in a script by line. The script rows match
    // from ":3:" on because the folder's path differs from run to run. In "bad\xc3\x28" the byte
    // c3 opens a two-byte sequence that 28 cannot continue.
    const std::vector<Row> rows = {
        {{"--version", "2.0", "app.id"}, "--version stands alone"},
        {{"--bogus", "app.id"}, "tarvik-app: unrecognized option '--bogus'"},
        {{"--timeout"}, "tarvik-app: option '--timeout' requires an argument"},
        {{"monitor", "demo.\xff"}, "monitor: a name is not valid UTF-8"},
        {{"-c", "quit", "monitor"}, "monitor takes no -c, --script or --serve"},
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
        // Status 2 sets a usage error apart from a command that ran and failed, for which the next
        // test expects 1.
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
    // The first row sends to its own id and then finds that record, so it needs no second process.
    // runTool reaps each process before the next row starts, so two instances of self.app never
    // share the bus.
    const std::vector<Row> rows = {
        {{"send self.app demo.loop <l/>", "expect demo.loop <l/>"}, 0, ""},
        {{"send nobody.here demo.x"}, 1, "did not reach nobody.here"},
        {{"expect demo.never"}, 1, "-c #1: no record tarvik.SuiteMessage.demo.never"},
        {{"wait nobody.here"}, 1, "within the timeout"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.commands[0]);
        // The short timeout, in milliseconds, keeps the rows that wait for something that never
        // comes quick.
        std::vector<std::string> args{"--timeout", "200"};
        for (const std::string &c : row.commands) {
            args.push_back("-c");
            args.push_back(c);
        }
        args.push_back("self.app");
        ToolRun run = runTool(args, {bus.environment()});
        EXPECT_EQ(run.status, row.status) << run.err;
        if (*row.error != '\0') {
            EXPECT_NE(run.err.find(row.error), std::string::npos) << run.err;
        }
    }
}

}  // namespace

namespace {

// tarvik-app monitor on a private bus while two applications play a scripted
// exchange: b.app (on the bus before the monitor starts) subscribes to
// demo.news; a.app (after it) delivers a record to b.app, broadcasts one and
// delivers one to an application that is not there, which the bus answers
// with an error. The monitor shows each decoded, in order, with the
// sender's id and version as the bus knows them; a monitor given a name
// shows only that name's records; SIGINT ends both with status 0.
TEST(TarvikAppMonitor, ShowsAScriptedExchangeDecodedInOrder) {
    if (!PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    PrivateBus bus;
    ASSERT_TRUE(bus.start());
    const std::string program = binDir() + "/tarvik-app";
    Process b;
    ASSERT_TRUE(b.start({program, "--format", "json", "--app-version", "7", "-c",
                         "subscribe demo.news", "--serve", "b.app"},
                        {bus.environment()}));
    // The subscription must stand before a.app broadcasts, or b.app could miss demo.news.
    ASSERT_TRUE(b.waitForJson([](const JsonObject &o) { return o.at("event") == "subscribed"; }));

    Process all, filtered;
    ASSERT_TRUE(all.start({program, "--format", "json", "monitor"}, {bus.environment()}));
    // An abbreviated option, as getopt_long takes it.
    ASSERT_TRUE(
        filtered.start({program, "--form=json", "monitor", "demo.hello"}, {bus.environment()}));
    // Both monitors must be watching before a.app starts; a record sent earlier would be missing
    // from the list compared below.
    for (Process *monitor : {&all, &filtered})
        ASSERT_TRUE(monitor->waitForJson([](const JsonObject &o) {
            return o.at("event") == "monitoring";
        })) << monitor->errorText();

    // The commands run in this order, and the failing send is last so that the bus's error ends
    // the exchange.
    ToolRun a = runTool(
        {"--app-version", "2.5", "-c", "wait b.app", "-c", "send b.app demo.hello <hi a=\"1\"/>",
         "-c", "broadcast demo.news <n/>", "-c", "send nobody.here demo.lost", "a.app"},
        {bus.environment()});
    EXPECT_EQ(a.status, 1) << "the last send fails: " << a.err;
    ASSERT_TRUE(b.waitForJson([](const JsonObject &o) {
        return o.at("event") == "received" && o.at("name") == "tarvik.SuiteMessage.demo.news";
    }));
    // The error is the last event of the exchange, so once it has been read, the records printed
    // before it on the same output are there as well.
    ASSERT_TRUE(all.waitForJson([](const JsonObject &o) { return o.at("event") == "error"; }))
        << all.errorText();

    const std::string prefix = "tarvik.SuiteMessage.";
    std::vector<JsonObject> seen =
        all.jsonLines([](const JsonObject &o) { return o.at("event") != "monitoring"; });
    // A null "to" means that the field is not compared, as for the broadcast, which has no single
    // receiver.
    struct Expected {
        const char *event, *from, *fromVersion, *to, *name, *data;
    };
    const std::vector<Expected> expected = {
        {"Deliver", "a.app", "2.5", "b.app", "demo.hello", "<hi a=\"1\"/>"},
        {"Broadcast", "a.app", "2.5", nullptr, "demo.news", "<n/>"},
        {"Deliver", "a.app", "2.5", "nobody.here", "demo.lost", ""},
    };
    // This must stop the test on a mismatch, since the code below indexes up to seen[3].
    ASSERT_EQ(seen.size(), expected.size() + 1) << "three records and one error";
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].at("event"), expected[i].event);
        EXPECT_EQ(seen[i].at("from"), expected[i].from);
        EXPECT_EQ(seen[i].at("fromVersion"), expected[i].fromVersion);
        if (expected[i].to != nullptr) {
            EXPECT_EQ(seen[i].at("to"), expected[i].to);
        }
        EXPECT_EQ(seen[i].at("name"), prefix + expected[i].name);
        EXPECT_EQ(seen[i].at("data"), expected[i].data);
    }
    // The error travels back to the caller, so its receiver is a.app, while the call and name
    // fields tie it to the failed demo.lost delivery.
    EXPECT_EQ(seen[3].at("to"), "a.app");
    EXPECT_EQ(seen[3].at("call"), "Deliver");
    EXPECT_EQ(seen[3].at("name"), prefix + "demo.lost");
    EXPECT_EQ(seen[3].at("error"), "org.freedesktop.DBus.Error.NameHasNoOwner");

    for (Process *monitor : {&all, &filtered}) {
        ::kill(monitor->pid(), SIGINT);
        // This is the raw wait status, hence the macros; a monitor killed by the signal instead of
        // handling it would fail WIFEXITED.
        const std::optional<int> status = monitor->waitExit();
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << monitor->errorText();
    }
    // Read after the exit: the readers may still hold the last lines, but
    // the filtered monitor printed its only record before the error above
    // reached the other one.
    std::vector<JsonObject> only =
        filtered.jsonLines([](const JsonObject &o) { return o.at("event") != "monitoring"; });
    // Of the three records sent, the name filter lets through only demo.hello.
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0].at("name"), prefix + "demo.hello");
    b.terminate();
}

// The text form: one line an event, values quoted as in JSON, so a payload
// cannot break the line.
TEST(TarvikAppMonitor, TextLinesQuoteEveryValue) {
    if (!PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    PrivateBus bus;
    ASSERT_TRUE(bus.start());
    const std::string program = binDir() + "/tarvik-app";
    Process monitor;
    ASSERT_TRUE(monitor.start({program, "monitor"}, {bus.environment()}));
    ASSERT_TRUE(monitor.waitForLine(
        [](const std::string &line) { return line.rfind("monitoring ", 0) == 0; }));
    // In the C++ literal \\n is a backslash followed by the letter n, so the payload holds those
    // two characters and no real line break.
    ToolRun a = runTool(
        {"-c", "send a.app demo.self line one\\nline two \"q\"", "-c", "expect demo.self", "a.app"},
        {bus.environment()});
    EXPECT_EQ(a.status, 0) << a.err;
    std::optional<std::string> line =
        monitor.waitForLine([](const std::string &l) { return l.rfind("Deliver ", 0) == 0; });
    ASSERT_TRUE(line) << monitor.errorText();
    // The payload's backslash comes out doubled and each quote gains a backslash: \n becomes \\n
    // and "q" becomes \"q\". No --app-version was given, and the version shown is then 1.0.
    EXPECT_EQ(*line,
              "Deliver from=\"a.app\" fromVersion=\"1.0\" to=\"a.app\" "
              "name=\"tarvik.SuiteMessage.demo.self\" data=\"line one\\\\nline two \\\"q\\\"\"");
    ::kill(monitor.pid(), SIGINT);
    const std::optional<int> status = monitor.waitExit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
