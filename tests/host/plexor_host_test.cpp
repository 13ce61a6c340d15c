// plexor-host as a user meets it: the program is run on session files written
// into a temporary folder, and its exit code, standard output and standard
// error are checked.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "TempDir.h"

// Runs the plexor-host program as a child process and compares its exit code and captured text
// with what a user is promised. Most tests follow one path: they write a session into a fresh
// temporary folder, hand it to runHost, and search the returned HostRun for expected fragments.
// The exit codes asserted here fall into three groups: 0 when the run succeeds, 1 when a check
// fails or the output cannot be written, and 2 when the input or the set-up cannot be used. The
// colour test starts the program itself, because it needs a terminal where runHost provides files.
extern char **environ;

namespace {

// What one run left behind. The exit code stays -1 when the program could not be started, was
// ended by a signal or hit the time bound, so it can never be mistaken for a code the program
// returned.
struct HostRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// The folder of the built binaries. When the variable is unset the result is ".", which still
// yields a path with a slash, as posix_spawn needs: it does not search PATH.
std::string binDir() {
    const char *dir = std::getenv("PLEXOR_BIN_DIR");
    return dir != nullptr ? dir : ".";
}

// Where the standard output of a run goes.
enum class Out { File, Full, Closed };

// Runs plexor-host with `args`, its output captured in files of `dir`.
HostRun runHost(const plexor_test::TempDir &dir, const std::vector<std::string> &args,
                Out out = Out::File) {
    std::string program = binDir() + "/plexor-host";
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv = plexor_test::argvOf(all);

    // The names are fixed, so a second run in the same folder truncates the first one's files.
    // HostRun keeps copies, which lets a test hold several results at once. With Out::Full and
    // Out::Closed, stdout.txt is not written at all, so those tests look at standard error.
    const std::string outPath = dir.file("stdout.txt");
    const std::string errPath = dir.file("stderr.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The two failing outputs differ in how a write fails: /dev/full opens normally and then
    // answers writes with ENOSPC, while a closed descriptor answers EBADF.
    if (out == Out::Closed)
        posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                         out == Out::Full ? "/dev/full" : outPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order they were added. With descriptor 1 closed, this open may itself
    // receive number 1; the spawn then moves it to 2 and closes 1 again, so standard output really
    // stays closed.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    HostRun run;
    pid_t pid = 0;
    // posix_spawn returns the error number itself and does not report through errno. The child
    // inherits this process's environment, HOME included, which the log file test relies on.
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    // A run that hangs is ended after a generous bound and reported as -1.
    int status = 0;
    pid_t done = 0;
    // waitpid with WNOHANG gives 0 while the child runs, its pid once it has ended and -1 on an
    // error, and anything but 0 ends the loop. 600 rounds of 100 ms make a bound of about 60
    // seconds.
    for (int tenths = 0; tenths < 600 && (done = waitpid(pid, &status, WNOHANG)) == 0; ++tenths)
        ::usleep(100 * 1000);
    if (done == 0) {
        ::kill(pid, SIGKILL);
        // Reaps the killed child, so no zombie remains and nothing writes to the output files any
        // more when they are read below.
        waitpid(pid, &status, 0);
        status = -1;
    }
    // After a timeout `done` is still 0, so this test fails and the exit code keeps its -1. A
    // child that died from a signal fails WIFEXITED and ends the same way.
    if (done == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    run.out = plexor_test::readFile(outPath);
    run.err = plexor_test::readFile(errPath);
    return run;
}

// A session with one mistake a new user makes; the error names the file, the
// line and what was expected, and nothing runs.
struct BadSession {
    const char *name;
    // A std::string and not a C string, because one row holds a NUL byte. That row passes the
    // length 12, which is 7 bytes for the first line, 4 for "send" and 1 for the NUL, so its text
    // ends right after the NUL.
    std::string text;
    const char *error;  // expected on standard error after the folder of the file
};

const std::vector<BadSession> kBadSessions = {
    {"missing field", "# start\ninitialize service=1\n",
     "bad.session:2: initialize: missing field app="},
    {"missing message name", "initialize app=a\nsend xmlData=<x/>\n",
     "bad.session:2: send: missing field message="},
    {"unknown step", "initialize app=a\n\nsned message=x\n",
     "bad.session:3: unknown step \"sned\" (did you mean \"send\"?); expected one of:"},
    {"unknown field", "send message=x targetId=y\n",
     "bad.session:1: send: unknown field \"targetId\" (did you mean \"targetID\"?)"},
    {"payload file that does not exist", "initialize app=a\nsend message=x xmlData=@no/such.xml\n",
     "bad.session:2: send: xmlData: cannot read payload file \"no/such.xml\""},
    {"unclosed quote", "send message=x xmlData=\"<a>\nfinalize\n",
     "bad.session:1: send: the quoted value of xmlData is not closed on this line"},
    {"file ends in a continued line", "initialize app=a\nsend message=x \\",
     "bad.session:2: the line ends with a backslash, so a continuation line was expected"},
    {"continued line points at its own line", "send message=x \\\n  xmlData='<a>\n",
     "bad.session:2: send: the quoted value of xmlData is not closed"},
    {"bad number", "app id=x pid=12x\n",
     "bad.session:1: app: pid: expected a whole number, got \"12x\""},
    {"bad flag", "send message=x isAsync=maybe\n", "bad.session:1: send: isAsync: expected 1 or 0"},
    {"negative timeout", "wait timeout=-1\n",
     "bad.session:1: wait: timeout: expected a whole number, 0 or more"},
    {"word instead of a field", "send message x\n",
     "bad.session:1: send: expected key=value, got \"message\""},
    {"expect without a subject", "expect message=x\n", "bad.session:1: expect: say what to check:"},
    {"field given twice", "send message=x message=y\n",
     "bad.session:1: send: field \"message\" given twice"},
    {"contains outside an expectation", "send message~=x\n",
     "bad.session:1: send: message~= (contains) is only for the text fields of expectations"},
    {"NUL byte", std::string("note a\nsend\0\n", 12), "bad.session:2: the file holds a NUL byte"},
    {"repeat without a count", "repeat\nend\n", "bad.session:1: repeat: expected how often"},
    {"end without repeat", "note a\nend\n", "bad.session:2: end: there is no open repeat block"},
    {"repeat without end", "repeat 2\n  note a\n",
     "bad.session:1: repeat: this block has no end line"},
    {"nested repeat with the same counter", "repeat 2\nrepeat 3\nend\nend\n",
     "bad.session:2: repeat: the enclosing repeat of line 1 already counts with \"i\""},
    {"counter outside a repeat", "initialize app=a\nsend message=m${i}\n",
     "bad.session:2: send: message: unknown counter \"${i}\" (it is used outside any repeat"},
    {"counter no repeat counts with", "repeat 2\n send message=m${j}\nend\n",
     "bad.session:2: send: message: unknown counter \"${j}\" (no enclosing repeat counts"},
    {"repeats nested too deep",
     [] {
         std::string text;
         for (int i = 0; i <= 1000; ++i)
             text += "repeat 1 counter=c" + std::to_string(i) + "\n";
         return text;
     }(),
     "bad.session:1001: repeat: more than 1000 repeat blocks inside each other"},
    {"a long unknown step is quoted in part", std::string(100000, 'x') + "\n",
     "bad.session:1: unknown step \"xxxxxxxxxx"},
};

TEST(PlexorHostProgram, BadSessionsAreReportedWithFileLineAndExpectation) {
    for (const BadSession &bad : kBadSessions) {
        SCOPED_TRACE(bad.name);
        // A new folder for each row, so no output or session of an earlier row can satisfy the
        // checks of this one.
        plexor_test::TempDir dir;
        ASSERT_TRUE(plexor_test::writeFile(dir.file("bad.session"), bad.text));
        HostRun run = runHost(dir, {dir.file("bad.session")});
        EXPECT_EQ(run.exitCode, 2);
        // Searching for the folder together with the message proves that the error names the
        // session file by its full path.
        EXPECT_NE(run.err.find(dir.path() + "/" + bad.error), std::string::npos)
            << run.err.substr(0, 1000);
        // The bound covers the whole of standard error. The row with a step name of 100,000
        // characters would break it if the name were quoted in full.
        EXPECT_LT(run.err.size(), 1000u) << "an error quotes a bounded part of its line";
        // Nothing ran: the plug-in was not even loaded.
        EXPECT_EQ(run.out, "");
    }
}

TEST(PlexorHostProgram, MissingSessionFileAndBadOptionsExitWithUsageErrors) {
    plexor_test::TempDir dir;
    HostRun missing = runHost(dir, {dir.file("absent.session")});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_NE(missing.err.find("absent.session: cannot read the session file"), std::string::npos)
        << missing.err;

    HostRun noArgs = runHost(dir, {});
    EXPECT_EQ(noArgs.exitCode, 2);
    EXPECT_NE(noArgs.err.find("no session file given"), std::string::npos) << noArgs.err;

    // The session named here does not exist either, yet the complaint about the option has to
    // appear.
    HostRun badFormat = runHost(dir, {"--format", "xml", dir.file("absent.session")});
    EXPECT_EQ(badFormat.exitCode, 2);
    EXPECT_NE(badFormat.err.find("--format expects text or json"), std::string::npos);
}

TEST(PlexorHostProgram, FailedExpectationGivesExitCodeOneAndSaysWhy) {
    plexor_test::TempDir dir;
    ASSERT_TRUE(plexor_test::writeFile(dir.file("s.session"),
                                       "initialize app=demo.suite service=1 expect=0\n"
                                       "send message=demo.note expect=Success\n"
                                       "expect framework name=tarvik.SuiteMessage.demo.nope\n"
                                       "expect host timeout=0\n"
                                       "finalize expect=0\n"));
    HostRun run = runHost(dir, {"--quiet", "--timeout", "200", dir.file("s.session")});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("2 of 5 checks failed"), std::string::npos) << run.out;
    // The closest record is shown with the field that differs.
    EXPECT_NE(run.out.find("s.session:3: expect framework name=tarvik.SuiteMessage.demo.nope"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("closest of 1: tarvik.SuiteMessage.demo.note"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("s.session:4: expect host"), std::string::npos) << run.out;
    // --quiet: no trace of the steps that held.
    EXPECT_EQ(run.out.find("initialize app="), std::string::npos) << run.out;
}

TEST(PlexorHostProgram, JsonTraceEscapesEveryPayloadByte) {
    plexor_test::TempDir dir;
    // A payload file with a quote, a backslash, a tab, a control byte, a
    // valid two-byte character and a byte that is not UTF-8.
    ASSERT_TRUE(plexor_test::writeFile(dir.file("payload.txt"), "a\"b\\c\td\x01\xc3\xa9\xff"));
    // The first send registers demo.viewer for demo.note and has to come before the second, whose
    // payload is then expected back at the host.
    ASSERT_TRUE(
        plexor_test::writeFile(dir.file("s.session"),
                               "initialize app=demo.suite service=1\n"
                               "send message=ORBC.Plexor.registerMsg sourceID=demo.viewer \\\n"
                               "     xmlData='<msgTypes><msgType>demo.note</msgType></msgTypes>'\n"
                               "send message=demo.note xmlData=@payload.txt\n"
                               "expect host message=demo.note xmlData=@payload.txt\n"));
    HostRun run = runHost(dir, {"--format", "json", dir.file("s.session")});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::string escaped = "\"xmlData\":\"a\\\"b\\\\c\\td\\u0001\xc3\xa9\\ufffd\"";
    size_t first = run.out.find("{\"event\":\"processMessage\"");
    ASSERT_NE(first, std::string::npos) << run.out;
    EXPECT_NE(run.out.find("{\"event\":\"host\""), std::string::npos) << run.out;
    // Once as sent to processMessage, once as received by the host.
    size_t count = 0;
    // Counts the occurrences by resuming each search one byte after the previous hit.
    for (size_t at = run.out.find(escaped); at != std::string::npos;
         at = run.out.find(escaped, at + 1))
        ++count;
    EXPECT_EQ(count, 2u) << run.out;
    // One object per line, nothing else.
    size_t start = 0;
    while (start < run.out.size()) {
        size_t end = run.out.find('\n', start);
        // A last line without its line feed fails here, so a trace cut off in the middle of an
        // object is noticed.
        ASSERT_NE(end, std::string::npos);
        std::string line = run.out.substr(start, end - start);
        EXPECT_EQ(line.front(), '{') << line;
        EXPECT_EQ(line.back(), '}') << line;
        start = end + 1;
    }
    // One check, not four: neither the initialize nor the two sends carry expect=, so just the
    // host expectation counts.
    EXPECT_NE(run.out.find("{\"event\":\"summary\",\"checks\":1,\"failed\":0"), std::string::npos)
        << run.out;
}

// The trace's JSON writer against its reader: a payload of every byte but
// NUL, traced as JSON and read back by --chart-from-trace, gives the very
// chart the run drew.
TEST(PlexorHostProgram, TheJsonTraceReadsBackToTheSameChart) {
    plexor_test::TempDir dir;
    std::string bytes;
    // The counter is an int because a char cannot reach 256 and the loop would not end. The
    // payload comes to 255 bytes, and many of them do not form valid UTF-8.
    for (int c = 1; c < 256; ++c)
        bytes += static_cast<char>(c);
    ASSERT_TRUE(plexor_test::writeFile(dir.file("payload.bin"), bytes));
    // The same bytes travel both ways, out through send and in through deliver, so both kinds of
    // trace event are read back.
    ASSERT_TRUE(plexor_test::writeFile(dir.file("s.session"),
                                       "initialize app=demo.suite service=1\n"
                                       "send message=demo.every.byte xmlData=@payload.bin\n"
                                       "deliver name=tarvik.SuiteMessage.x data=@payload.bin "
                                       "appID=demo.app\n"));
    HostRun run =
        runHost(dir, {"--format", "json", "--chart", dir.file("run.svg"), dir.file("s.session")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Saved under a name of its own, since the next run truncates stdout.txt, where this trace was
    // captured.
    ASSERT_TRUE(plexor_test::writeFile(dir.file("trace.json"), run.out));
    HostRun again =
        runHost(dir, {"--chart-from-trace", dir.file("trace.json"), dir.file("again.svg")});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    // Compares the whole files, so any byte that the writer and the reader treat differently shows
    // up if it reaches the chart.
    EXPECT_EQ(plexor_test::readFile(dir.file("again.svg")),
              plexor_test::readFile(dir.file("run.svg")));
}

TEST(PlexorHostProgram, StepNeedingTheStandInFailsClearlyWithAnotherWrapper) {
    plexor_test::TempDir dir;
    ASSERT_TRUE(plexor_test::writeFile(dir.file("s.session"),
                                       "initialize app=demo.suite service=1\n"
                                       "deliver name=tarvik.SuiteMessage.demo.note appID=x\n"));
    // This variant of the plug-in has no wrapper beside it. The expected code is 2 and not 1,
    // because the step cannot be carried out at all, which is different from a check that did not
    // hold.
    HostRun run = runHost(
        dir, {"--plugin", binDir() + "/variants/no-wrapper/libplexor.so", dir.file("s.session")});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("s.session:2: deliver needs the stand-in wrapper beside the plug-in, "
                           "but there is no"),
              std::string::npos)
        << run.err;
}

TEST(PlexorHostProgram, TextTraceShowsControlBytesOfPayloadsEscaped) {
    plexor_test::TempDir dir;
    // The literal is split before the c because a hex escape takes as many hex digits as follow:
    // "\x07c" in one piece would be read as a single escape.
    ASSERT_TRUE(plexor_test::writeFile(dir.file("payload.txt"),
                                       "a\x1b[2Jb\x07"
                                       "c"));
    ASSERT_TRUE(plexor_test::writeFile(dir.file("s.session"),
                                       "initialize app=demo.suite service=1\n"
                                       "send message=demo.note xmlData=@payload.txt\n"));
    HostRun run = runHost(dir, {dir.file("s.session")});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("a\\x1b[2Jb\\x07c"), std::string::npos) << run.out;
    // No raw escape byte may appear anywhere in the output. That can be asked because standard
    // output is a file here; on a terminal the trace's own colours would contain some.
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(run.out.find('\x07'), std::string::npos);
}

// The repeat example of the page on the host tools is a complete session
// that runs as printed.
// Its 10,000 registrations each print the growing route table, which takes
// minutes under the sanitizers; the build without them runs it.
TEST(PlexorHostProgram, ReadmeRepeatSessionRunsAsPrinted) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // GTEST_SKIP returns from the test, so the rest is compiled but not run in such a build.
    GTEST_SKIP() << "run by the build without sanitizers";
#endif
    const std::string readme = plexor_test::readFile(PLEXOR_SOURCE_DIR "/docs/host-tools.md");
    const size_t section = readme.find("\n## Session files\n");
    ASSERT_NE(section, std::string::npos);
    // The opening fence, three backticks with "text" and a line feed, is 8 characters long. Adding
    // 8 therefore lands on "initialize", and the search for the closing fence starts beyond the
    // opening one.
    const size_t begin = readme.find("```text\ninitialize", section);
    ASSERT_NE(begin, std::string::npos);
    const size_t end = readme.find("```\n", begin + 8);
    const std::string session = readme.substr(begin + 8, end - begin - 8);
    // Makes sure the block found is the repeat example, so that a page with another session placed
    // first fails here with a clear cause.
    ASSERT_NE(session.find("repeat 10000"), std::string::npos);
    plexor_test::TempDir dir;
    ASSERT_TRUE(plexor_test::writeFile(dir.file("readme.session"), session));
    HostRun run = runHost(dir, {"--quiet", dir.file("readme.session")});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("10001 checks, all held"), std::string::npos) << run.out;
}

// The wrapper is looked for where the plug-in loads it from: the folder of
// the plug-in's real path, not that of a link to it.
TEST(PlexorHostProgram, APluginLinkFindsTheWrapperBesideItsTarget) {
    plexor_test::TempDir dir;
    // A link stores its target as given, and a relative target is resolved from the folder of the
    // link, so this test needs an absolute PLEXOR_BIN_DIR.
    ASSERT_EQ(::symlink((binDir() + "/libplexor.so").c_str(), dir.file("link.so").c_str()), 0);
    ASSERT_TRUE(plexor_test::writeFile(dir.file("s.session"),
                                       "initialize app=demo.suite service=1 expect=0\n"
                                       "deliver name=tarvik.SuiteMessage.demo.note appID=x\n"));
    HostRun run = runHost(dir, {"--plugin", dir.file("link.so"), dir.file("s.session")});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("/TarvikWrapper.so (the stand-in)"), std::string::npos) << run.out;
}

// An output that takes nothing is a failure, said on standard error.
TEST(PlexorHostProgram, AnOutputThatCannotBeWrittenExitsOne) {
    plexor_test::TempDir dir;
    ASSERT_TRUE(plexor_test::writeFile(dir.file("s.session"), "initialize app=a\n"));
    // The session itself is valid, so exit code 1 comes from the output alone.
    for (Out out : {Out::Full, Out::Closed}) {
        HostRun run = runHost(dir, {dir.file("s.session")}, out);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find("standard output"), std::string::npos) << run.err;
    }
}

// A FIFO (or another file that is not regular) where plexor-host reads a
// file is refused at once: opening a FIFO to read waits for a writer, which
// never comes.
TEST(PlexorHostProgram, FilesThatAreNotRegularAreRefusedWithoutWaiting) {
    const std::string logFolder = std::string(std::getenv("HOME")) + "/Library/Logs/Halvard/ORB";
    struct Row {
        const char *name;
        std::string fifo;  // made a FIFO before the run
        std::vector<std::string> args;
        int exitCode;
        // Searched for as a fragment of standard error; an empty text matches whatever was printed
        // and leaves the exit code as the check.
        const char *error;
    };
    plexor_test::TempDir dir;
    // The payload is named relative to the session file: runHost does not change the working
    // folder, yet the FIFO in the temporary folder is the one to be met.
    ASSERT_TRUE(plexor_test::writeFile(dir.file("payload.session"),
                                       "initialize app=a\nsend message=x xmlData=@payload.xml\n"));
    // Expects success: a log that is a FIFO must stop neither the plug-in's start nor the check
    // that a text is absent from the log.
    ASSERT_TRUE(plexor_test::writeFile(dir.file("logfile.session"),
                                       "initialize app=a service=1 expect=0\n"
                                       "expect no logfile text=never-written\n"));
    const std::vector<Row> rows = {
        {"session file",
         dir.file("fifo.session"),
         {dir.file("fifo.session")},
         2,
         "fifo.session: cannot read the session file (it is a FIFO, not a regular file)"},
        {"payload file",
         dir.file("payload.xml"),
         {dir.file("payload.session")},
         2,
         "cannot read payload file \"payload.xml\""},
        {"saved trace",
         dir.file("trace.json"),
         {"--chart-from-trace", dir.file("trace.json"), dir.file("chart.svg")},
         2,
         "it is a FIFO, not a regular file"},
        {"the plug-in's log file", logFolder + "/plexor.log", {dir.file("logfile.session")}, 0, ""},
        {"a device as payload",
         "",
         {dir.file("device.session")},
         2,
         "it is a device, not a regular file"},
    };
    // The rows above hold just the path, so writing the file here is early enough. Reading
    // /dev/zero never reaches an end, so the refusal has to come before the content is read.
    ASSERT_TRUE(plexor_test::writeFile(dir.file("device.session"),
                                       "initialize app=a\nsend message=x xmlData=@/dev/zero\n"));
    ASSERT_EQ(std::system(("mkdir -p '" + logFolder + "'").c_str()), 0);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.fifo.empty()) {
            // mkfifo fails when something already exists at the path, plexor.log included.
            ASSERT_EQ(::mkfifo(row.fifo.c_str(), 0600), 0) << row.fifo;
        }
        // A host that did open the FIFO would hang until the time bound of runHost and come back
        // as -1, which matches no row.
        HostRun run = runHost(dir, row.args);
        EXPECT_EQ(run.exitCode, row.exitCode) << run.out << run.err;
        EXPECT_NE(run.err.find(row.error), std::string::npos) << run.err;
        // Removes the FIFO so that it cannot block a later run that uses the same path, above all
        // the log file, which lies outside the temporary folder.
        if (!row.fifo.empty()) ::unlink(row.fifo.c_str());
    }
}

// Colour on a terminal unless NO_COLOR is set and not empty.
TEST(PlexorHostProgram, AnEmptyNoColorKeepsTheColours) {
    plexor_test::TempDir dir;
    ASSERT_TRUE(plexor_test::writeFile(dir.file("s.session"), "initialize app=a\n"));
    const std::string program = binDir() + "/plexor-host";
    const std::string session = dir.file("s.session");
    for (const char *noColor : {"", "1"}) {
        SCOPED_TRACE(std::string("NO_COLOR=") + noColor);
        int terminal = -1;
        // Gives the child a pseudo-terminal as standard input, output and error, so the program
        // sees a terminal and may use colour.
        pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        // NO_COLOR is set in the child, which leaves the environment of the test process as it
        // was. The child must end through exec or _exit, or it would go on running the tests as a
        // second copy.
        if (pid == 0) {
            ::setenv("NO_COLOR", noColor, 1);
            ::execl(program.c_str(), program.c_str(), session.c_str(), nullptr);
            ::_exit(127);
        }
        // The terminal is emptied before waitpid, because a child that fills the terminal's buffer
        // would wait for a reader and never exit.
        std::string seen = plexor_test::drainTerminal(terminal);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Both directions in one comparison: colour codes have to be present when the value is
        // empty and absent when it is "1".
        EXPECT_EQ(seen.find("\x1b[") != std::string::npos, *noColor == '\0') << seen;
    }
}

}  // namespace
