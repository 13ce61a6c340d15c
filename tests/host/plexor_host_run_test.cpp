// plexor-host driven as other programs drive it: step by step through a
// pipe, many times at once, for its chart, and with the commands the README
// prints.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "TempDir.h"
#include "plexor/version.h"

// Starts the built plexor-host as a child process and checks its exit status, its two output
// streams and the charts it writes. HostProcess carries most tests: its constructor spawns the
// program, write and closeInput feed it, and waitFor and finish drain both output pipes into
// strings that the assertions search. Input must be closed before finish when the program reads
// its steps from the pipe, since finish returns only after both output streams have ended. The
// chart test parses the SVG with libxml2 and compares it with the JSON trace of the same run. The
// last test runs documented commands through the shell instead.
extern char **environ;

namespace {

// Falls back to the current folder when PLEXOR_BIN_DIR is not set, so the tests can also be
// started by hand from the folder of the built programs.
std::string binDir() {
    const char *dir = std::getenv("PLEXOR_BIN_DIR");
    return dir != nullptr ? dir : ".";
}

// PLEXOR_SOURCE_DIR has to be defined as a string literal when this is compiled; the examples and
// the documentation pages are found through it.
std::string sourceDir() {
    return PLEXOR_SOURCE_DIR;
}

// Owner of one file descriptor, where a negative value means none. Copying is deleted because two
// owners would close the same number twice, and the second close could hit a descriptor opened in
// between.
struct Fd {
    int fd = -1;
    explicit Fd(int value = -1) : fd(value) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    // May be called again at no cost: the value goes back to -1 after the close, so a later reset
    // or the destructor does nothing.
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// plexor-host with pipes on its standard input, output and error.
class HostProcess {
public:
    // Spawns the program with `args`, in `folder` if one is given. When the pipes or the spawn
    // fail there is no exception: mPid stays or becomes -1, and finish then returns -1.
    explicit HostProcess(const std::vector<std::string> &args, const std::string &folder = "") {
        int in[2], out[2], err[2];
        // Close-on-exec keeps these pipe ends out of other children, which matters where several
        // hosts run at once. A sibling that inherited the write end of this input pipe would hold
        // it open, and closeInput would no longer give the host its end of input.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0)
            return;
        // A pipe's element 0 is its read end and element 1 its write end, so the parent keeps
        // in[1] to write and out[0] and err[0] to read.
        mIn.fd = in[1];
        mOut.fd = out[0];
        mErr.fd = err[0];
        // The child's ends are closed in the parent when the constructor returns. If the parent
        // kept out[1] or err[1] open, its reads would never see the end of the stream and finish
        // would not return.
        Fd childIn(in[0]), childOut(out[1]), childErr(err[1]);
        std::string program = binDir() + "/plexor-host";
        std::vector<std::string> all = {program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv = plexor_test::argvOf(all);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copies that dup2 makes on 0, 1 and 2 do not carry the close-on-exec flag, so these
        // three survive the exec while the original descriptors close.
        posix_spawn_file_actions_adddup2(&actions, childIn.fd, STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, childOut.fd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, childErr.fd, STDERR_FILENO);
        // The file actions run in the child before the exec, so a relative program path is looked
        // up from `folder`; tests that pass a folder need an absolute PLEXOR_BIN_DIR.
        if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        // posix_spawn returns an error number rather than setting errno, and the pid it leaves
        // after a failure is unspecified, hence the explicit -1.
        if (posix_spawn(&mPid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // Ends and reaps a child that finish has not collected, for example when an ASSERT left the
    // test early, so that no process or zombie outlives the test.
    ~HostProcess() {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }

    // One write call, true only if the pipe took the whole text. The pipe is blocking, so a text
    // larger than its free space waits for the child to read; large inputs are therefore written
    // from a thread of their own while finish drains the output.
    bool write(const std::string &text) {
        return ::write(mIn.fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void closeInput() { mIn.reset(); }
    // Reads standard output (and error) until `text` has appeared on
    // `stream` (1 or 2), at most `limit`.
    bool waitFor(int stream, const std::string &text,
                 std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        // The search covers everything read since the start, not just new text, so a text that has
        // already appeared is found at once. Each wait therefore needs a text that no earlier step
        // printed.
        while ((stream == 1 ? out : err).find(text) == std::string::npos) {
            // Reading in slices of at most 100 ms lets the deadline be checked again even when the
            // child is silent. The wait also fails early once both streams have ended.
            if (std::chrono::steady_clock::now() >= deadline || !readSome(100)) return false;
        }
        return true;
    }
    // Reads until both streams end, then waits for the exit status.
    int finish() {
        // 30,000 ms bounds one poll, not the whole wait: a poll that times out still returns true
        // and the loop goes on.
        while (readSome(30000)) {
        }
        int status = 0;
        // -1 stands for a child that never started, was already collected or was ended by a
        // signal, so it cannot be mistaken for an exit status of 0 to 255.
        if (mPid <= 0 || ::waitpid(mPid, &status, 0) != mPid) return -1;
        // The pid is free for reuse once it has been waited for; clearing it keeps the destructor
        // from sending SIGKILL to an unrelated process.
        mPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Both strings only grow, and they stay readable after finish.
    std::string out;
    std::string err;

private:
    // False once both streams have ended.
    bool readSome(int timeoutMs) {
        // poll ignores an entry with a negative descriptor and leaves its revents at 0, so a
        // stream that has ended is skipped while the other is still read.
        struct pollfd fds[2] = {{mOut.fd, POLLIN, 0}, {mErr.fd, POLLIN, 0}};
        if (mOut.fd < 0 && mErr.fd < 0) return false;
        if (::poll(fds, 2, timeoutMs) < 0) return false;
        Fd *ends[2] = {&mOut, &mErr};
        std::string *texts[2] = {&out, &err};
        for (int i = 0; i < 2; ++i) {
            // Not only POLLIN counts: a hang-up also sets revents, and the read below then returns
            // 0, which closes that end.
            if (fds[i].revents == 0) continue;
            char buffer[4096];
            // A single read per ready stream, so a busy stream cannot starve the other; both must
            // be drained, or the child would block on a full pipe. A text longer than 4,096 bytes
            // is put together over several calls.
            ssize_t got = ::read(ends[i]->fd, buffer, sizeof(buffer));
            if (got > 0)
                texts[i]->append(buffer, static_cast<size_t>(got));
            else
                ends[i]->reset();
        }
        return mOut.fd >= 0 || mErr.fd >= 0;
    }

    // Positive only while there is a child that has not been waited for.
    pid_t mPid = -1;
    Fd mIn, mOut, mErr;
};

TEST(PlexorHostDriven, StepsFromAPipeRunOneByOneAsTheyArrive) {
    HostProcess host({"--keep-going", "-"});
    // Each step's trace is on the pipe before the next line is written.
    ASSERT_TRUE(host.write("initialize app=demo.suite service=1 expect=0\n"));
    // Input is still open here, so a host that held back its trace until the end of input would
    // fail this wait after 30 seconds.
    ASSERT_TRUE(host.waitFor(1, "initialize      returned 0")) << host.out << host.err;
    ASSERT_TRUE(
        host.write("app id=demo.editor installed=1\n"
                   "send message=isAppInstalled xmlData=demo.editor expect=1\n"));
    ASSERT_TRUE(host.waitFor(1, "processMessage  returned \"1\"")) << host.out;
    // A bad line and a failed check go to standard error with their line
    // numbers; --keep-going reads on.
    ASSERT_TRUE(host.write("sned message=x\n"));
    ASSERT_TRUE(host.waitFor(2, "<stdin>:4: unknown step \"sned\"")) << host.err;
    ASSERT_TRUE(host.write("send message=isAppInstalled xmlData=nobody expect=1\n"));
    ASSERT_TRUE(host.waitFor(2, "<stdin>:5: check failed: send message=isAppInstalled"))
        << host.err;
    ASSERT_TRUE(host.write("send message=getAppPath xmlData=demo.editor\n"));
    ASSERT_TRUE(host.waitFor(1, "line 6  send message=getAppPath")) << host.out;
    // The end of input finalizes.
    host.closeInput();
    // The run had both an unusable line and a failed check. A failed check alone gives 1, as the
    // next test shows, so 2 means that the unusable line decides.
    EXPECT_EQ(host.finish(), 2) << host.err;
    EXPECT_NE(host.out.find("end of the session: finalize returned 0"), std::string::npos);
}

TEST(PlexorHostDriven, WithoutKeepGoingTheFirstErrorEndsTheRun) {
    struct Case {
        const char *input;
        int exitCode;
        const char *error;
    };
    for (const Case &c : {Case{"initialize app=a service=1\nsend message=x \\\n  bad\n"
                               "send message=never\n",
                               2, "<stdin>:3: send: expected key=value, got \"bad\""},
                          Case{"initialize app=a service=1\nsend message=x expect=nope\n"
                               "send message=never\n",
                               1, "<stdin>:2: check failed"},
                          Case{"repeat 2\nsend message=x\n", 2,
                               "<stdin>:1: repeat: this block "
                               "has no end line"}}) {
        SCOPED_TRACE(c.input);
        HostProcess host({"--steps-from-stdin"});
        ASSERT_TRUE(host.write(c.input));
        host.closeInput();
        EXPECT_EQ(host.finish(), c.exitCode) << host.err;
        EXPECT_NE(host.err.find(c.error), std::string::npos) << host.err;
        EXPECT_EQ(host.out.find("message=never"), std::string::npos) << host.out;
    }
}

// Records of the plug-in's worker threads appear under the step that caused
// them, so a run's trace is the same every time, however busy the machine.
TEST(PlexorHostDriven, TourTraceIsTheSameInEveryRunUnderLoad) {
    const int kRuns = 100;
    const int kAtOnce = 10;
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    for (int i = 0; i < 4; ++i)
        load.emplace_back([&stop] {
            // volatile keeps the compiler from removing a loop whose result nobody uses. Relaxed
            // loads are enough because the flag publishes no other data.
            volatile unsigned long spin = 0;
            while (!stop.load(std::memory_order_relaxed))
                spin = spin + 1;
        });
    std::vector<std::string> traces;
    std::vector<int> codes;
    for (int done = 0; done < kRuns; done += kAtOnce) {
        // A whole batch is spawned before the first host is waited for, so ten hosts compete with
        // each other as well as with the four spinning threads. 100 runs make ten batches.
        std::vector<std::unique_ptr<HostProcess>> batch;
        for (int i = 0; i < kAtOnce; ++i)
            batch.push_back(std::make_unique<HostProcess>(
                std::vector<std::string>{"--no-color", "tour.session"}, sourceDir() + "/examples"));
        for (auto &host : batch) {
            host->closeInput();
            codes.push_back(host->finish());
            traces.push_back(host->out);
        }
    }
    // Must come before the joins, or they would never return. The first ASSERT follows the joins
    // for a similar reason: it returns from the test, and destroying a thread that is still
    // joinable terminates the program.
    stop = true;
    for (std::thread &thread : load)
        thread.join();
    ASSERT_FALSE(traces.empty());
    EXPECT_NE(traces[0].find("line 47  deliver name=tarvik.SuiteMessage.orbc.core.AppletMessage"),
              std::string::npos);
    // The count includes run 0 compared with itself, so all 100 traces must equal the first.
    int same = 0;
    for (size_t i = 0; i < traces.size(); ++i) {
        EXPECT_EQ(codes[i], 0) << "run " << i;
        same += traces[i] == traces[0] ? 1 : 0;
    }
    EXPECT_EQ(same, kRuns);
    // The worker's host message is shown under the delivery that caused it.
    size_t deliver = traces[0].find("line 47");
    // A missing message gives npos, the largest size_t, so the comparison with `next` fails in
    // that case too.
    size_t worker = traces[0].find("to host         demo.open");
    size_t next = traces[0].find("line 49");
    EXPECT_LT(deliver, worker);
    EXPECT_LT(worker, next);
}

// A worker's message that arrives after its step stopped waiting is shown
// where it arrives, marked late with its step's line.
TEST(PlexorHostDriven, RecordArrivingAfterItsStepIsMarkedLate) {
    plexor_test::TempDir dir;
    ASSERT_TRUE(plexor_test::writeFile(
        dir.file("late.session"),
        "initialize app=demo.suite service=1 expect=0\n"
        "host sendDelay=600\n"
        "deliver name=tarvik.SuiteMessage.orbc.core.AppletMessage appID=demo.editor \\\n"
        "  "
        "data='<command><targetType>Applet</targetType><targetID>demo.viewer</"
        "targetID><message>demo.open</message>"
        "<isAsync>false</isAsync></command>'\n"
        "expect host message=demo.open timeout=10000\n"));
    for (const char *format : {"text", "json"}) {
        SCOPED_TRACE(format);
        HostProcess host({"--timeout", "100", "--format", format, dir.file("late.session")});
        host.closeInput();
        EXPECT_EQ(host.finish(), 0) << host.out << host.err;
        // The JSON event carries the line of its step itself, so the order of the printed text
        // below is checked for the text format only.
        if (std::string(format) == "json") {
            EXPECT_NE(host.out.find("{\"event\":\"host\",\"lateFrom\":3,"), std::string::npos)
                << host.out;
            continue;
        }
        size_t still = host.out.find("still running   1 synchronous applet message(s)");
        size_t expect = host.out.find("line 5  expect host message=demo.open");
        size_t record = host.out.find("to host         demo.open");
        size_t late = host.out.find("late            sent for the step of line 3,");
        EXPECT_NE(still, std::string::npos) << host.out;
        EXPECT_LT(still, expect);
        EXPECT_LT(expect, record);
        EXPECT_LT(record, late);
        // Needed besides the comparisons: a missing `late` is npos, and `record` would still be
        // less than that.
        EXPECT_NE(late, std::string::npos) << host.out;
    }
}

TEST(PlexorHostDriven, HelpVersionAndExitStatus) {
    HostProcess help({"--help"});
    EXPECT_EQ(help.finish(), 0);
    for (const char *word : {"--plugin",
                             "--steps-from-stdin",
                             "--keep-going",
                             "--log",
                             "--tables",
                             "--quiet",
                             "--format",
                             "--timeout",
                             "--keep-records",
                             "--chart",
                             "--chart-from-trace",
                             "--serve",
                             "--no-color",
                             "--version",
                             "--help",
                             "initialize",
                             "send",
                             "deliver",
                             "app",
                             "wrapper",
                             "host",
                             "reply",
                             "wait",
                             "expect",
                             "repeat",
                             "note",
                             "finalize"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;

    HostProcess version({"--version"});
    EXPECT_EQ(version.finish(), 0);
    EXPECT_EQ(version.out, std::string("plexor-host ") + PLEXOR_VERSION + "\n");

    plexor_test::TempDir dir;
    // The byte C3 opens a two-byte UTF-8 sequence, but the parenthesis after it is no continuation
    // byte. The expected position counts from 1: `a` is byte 1 and C3 is byte 2.
    ASSERT_TRUE(plexor_test::writeFile(dir.file("utf8.session"),
                                       "initialize app=a service=1\nsend message=a\xc3(b\n"));
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string error;
    };
    for (const Case &c :
         {Case{{"--version=2"}, 2, "--version takes no value"},
          Case{{"--version", "extra"}, 2, "--version takes no value and no other argument"},
          Case{{"--keep-records", "lots", "x.session"}, 2, "--keep-records expects a whole number"},
          Case{{"--chart-from-trace", "t.json"}, 2, "--chart-from-trace TRACE.json FILE.svg"},
          Case{{dir.file("utf8.session")},
               2,
               "utf8.session:2: send: message: the message name is not valid UTF-8 (byte 2)"}}) {
        HostProcess host(c.args);
        EXPECT_EQ(host.finish(), c.exitCode) << c.error;
        EXPECT_NE(host.err.find(c.error), std::string::npos) << host.err;
        // A usage error says what is wrong in one line, not the whole help.
        if (c.args[0][0] == '-') {
            // The session-file case is left out of this count, as its first argument is a path and
            // not an option.
            EXPECT_EQ(std::count(host.err.begin(), host.err.end(), '\n'), 2) << host.err;
        }
    }
}

// A bad line of standard input is counted in the summary and, in JSON, is an
// event of its own; a line is bounded as a session file is.
TEST(PlexorHostDriven, BadLinesFromStandardInputAreReported) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        const char *out;
        const char *err;
    };
    const std::string bad = "initialize app=a service=1 expect=0\nbogus x=1\n";
    // 16 << 20 is 16,777,216, the bound named in the expected error, so this line is one byte too
    // long.
    const std::string huge((16u << 20) + 1, '\0');
    for (const Case &c :
         {Case{{"-"},
               bad,
               "plexor-host: 1 line of standard input could not run; 1 check, all held",
               "<stdin>:2: unknown step \"bogus\""},
          Case{{"--keep-going", "--format", "json", "-"},
               bad,
               "{\"event\":\"error\",\"text\":\"<stdin>:2: unknown step \\\"bogus\\\"",
               "<stdin>:2: unknown step"},
          Case{{"--keep-going", "--format", "json", "-"},
               bad,
               "{\"event\":\"summary\",\"checks\":1,\"failed\":0,\"unusable\":1,",
               ""},
          Case{{"--keep-going", "-"},
               "initialize app=a\n" + huge + "\nnote after\n",
               "after",
               "<stdin>:2: the line is longer than 16777216 bytes"},
          Case{{"-"},
               "\xef\xbb\xbfinitialize app=a\nsend message=m${i}\n",
               "initialize app=a",
               "<stdin>:2: send: message: unknown counter \"${i}\""}}) {
        SCOPED_TRACE(c.args[0]);
        HostProcess host(c.args);
        // The oversized line does not fit in a pipe, so writing it here and draining the output in
        // the test's own thread keep the two processes from waiting for each other. The input is
        // closed in the same thread, after the write, and finish does not touch it.
        std::thread writer([&] {
            host.write(c.input);
            host.closeInput();
        });
        EXPECT_EQ(host.finish(), 2);
        // The lambda refers to `host` and `c`, so the thread has to end before this round's
        // variables go.
        writer.join();
        EXPECT_NE(host.out.find(c.out), std::string::npos) << host.out;
        EXPECT_NE(host.err.find(c.err), std::string::npos) << host.err.substr(0, 2000);
        EXPECT_LT(host.err.size(), 2000u) << "an error quotes a bounded part of its line";
    }
}

// Lets unique_ptr free the document. Nodes belong to their document, so node pointers are valid
// only while it lives.
struct XmlDocFree {
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};

// A missing attribute reads as an empty string. xmlGetProp returns a copy that the caller owns, so
// it is freed once the text is in `out`.
std::string attribute(xmlNode *node, const char *name) {
    xmlChar *value = xmlGetProp(node, reinterpret_cast<const xmlChar *>(name));
    std::string out = value != nullptr ? reinterpret_cast<const char *>(value) : "";
    xmlFree(value);
    return out;
}

// Siblings are walked by the loop and children by recursion, which lists the elements in document
// order, each parent before its children. Text and comment nodes are left out.
void collect(xmlNode *node, std::vector<xmlNode *> &groups) {
    for (; node != nullptr; node = node->next) {
        if (node->type == XML_ELEMENT_NODE) groups.push_back(node);
        collect(node->children, groups);
    }
}

TEST(PlexorHostDriven, ChartOfTheTourHasAnArrowPerMessageAndItsLifelines) {
    plexor_test::TempDir dir;
    // One run gives both the JSON trace and the chart, so the messages counted in the one can be
    // compared with the arrows drawn in the other.
    HostProcess host({"--format", "json", "--chart", dir.file("tour.svg"), "tour.session"},
                     sourceDir() + "/examples");
    host.closeInput();
    ASSERT_EQ(host.finish(), 0) << host.err;
    ASSERT_TRUE(plexor_test::writeFile(dir.file("trace.json"), host.out));
    // Routed records and processMessage's answers are the chart's arrows.
    size_t messages = 0;
    std::istringstream lines(host.out);
    std::string line;
    while (std::getline(lines, line)) {
        // The closing quote is part of the prefix, so an event whose name merely starts with
        // `host` does not count. A processMessage call counts twice, once for the call and once
        // for its result, while results of other calls such as initialize draw no arrow.
        for (const char *event : {"processMessage", "host", "deliver", "framework"})
            if (line.rfind(std::string("{\"event\":\"") + event + "\"", 0) == 0) ++messages;
        if (line.rfind("{\"event\":\"result\"", 0) == 0 &&
            line.find("\"call\":\"processMessage\"") != std::string::npos)
            ++messages;
    }

    std::unique_ptr<xmlDoc, XmlDocFree> doc(
        xmlReadFile(dir.file("tour.svg").c_str(), nullptr, XML_PARSE_NONET));
    ASSERT_TRUE(doc) << "not well-formed";
    std::vector<xmlNode *> nodes;
    collect(xmlDocGetRootElement(doc.get()), nodes);
    size_t arrows = 0;
    std::vector<std::string> lifelines;
    for (xmlNode *node : nodes) {
        std::string name = reinterpret_cast<const char *>(node->name);
        EXPECT_NE(name, "script");
        EXPECT_NE(name, "style");
        std::string cls = attribute(node, "class");
        // A prefix test, because an arrow's class may carry more words after the first.
        if (cls.rfind("arrow", 0) == 0) ++arrows;
        if (cls == "lifeline" && node->children != nullptr) {
            // Takes the first child as the title that names the lifeline; an element or white
            // space put before it in the SVG would be read instead.
            xmlChar *title = xmlNodeGetContent(node->children);
            lifelines.push_back(reinterpret_cast<const char *>(title));
            xmlFree(title);
        }
    }
    EXPECT_EQ(arrows, messages);
    // Guards the equality above, which would also hold if both counts were 0.
    EXPECT_GT(arrows, 20u);
    for (const char *lifeline : {"host", "plug-in", "applet demo.viewer", "app demo.editor"})
        EXPECT_NE(std::find(lifelines.begin(), lifelines.end(), lifeline), lifelines.end())
            << lifeline;

    // The chart of the saved trace is the same picture.
    HostProcess again({"--chart-from-trace", dir.file("trace.json"), dir.file("again.svg")});
    EXPECT_EQ(again.finish(), 0) << again.err;
    // Compared byte for byte, so anything that differs between a live run and a saved trace, such
    // as a time or a file name, must stay out of the chart.
    EXPECT_EQ(plexor_test::readFile(dir.file("again.svg")),
              plexor_test::readFile(dir.file("tour.svg")));
}

// The ```sh blocks about plexor-host of the README and of the page on the
// host tools, run as printed from the top of the source tree with the built
// programs first on PATH.
TEST(PlexorHostDriven, ReadmeCommandsRunAsPrinted) {
    std::vector<std::string> commands;
    for (const char *page : {"/README.md", "/docs/host-tools.md"}) {
        std::ifstream readme(sourceDir() + page);
        ASSERT_TRUE(readme) << "no " << page;
        std::string text;
        // The marker comment arms just the next sh block, and the closing fence clears both flags,
        // so each block to be tested needs its own marker and other blocks are passed over.
        bool marked = false;
        bool inBlock = false;
        while (std::getline(readme, text)) {
            if (text == "<!-- plexor-host commands -->") {
                marked = true;
            } else if (marked && text == "```sh") {
                inBlock = true;
            } else if (inBlock && text == "```") {
                inBlock = marked = false;
            } else if (inBlock && !text.empty() && text[0] != '#') {
                // Each line becomes a command of its own, so a documented command has to fit on
                // one line; a backslash continuation would be run as two.
                commands.push_back(text);
            }
        }
    }
    // Without a lower bound, a renamed marker would leave the list empty and the test would pass
    // without running anything.
    ASSERT_GE(commands.size(), 6u);
    // Run in a folder of their own, which sees the examples as examples/.
    plexor_test::TempDir dir;
    ASSERT_EQ(::symlink((sourceDir() + "/examples").c_str(), dir.file("examples").c_str()), 0);
    for (const std::string &command : commands) {
        SCOPED_TRACE(command);
        // The command goes into a file so that its own quotes and variables reach sh unchanged,
        // without escaping for the outer shell line. All commands share this folder, so one may
        // use files that an earlier one wrote.
        ASSERT_TRUE(plexor_test::writeFile(dir.file("command.sh"), command + "\n"));
        std::string script = "cd '" + dir.path() + "' && PATH='" + binDir() +
                             "':\"$PATH\" NO_COLOR=1 sh command.sh >output.txt 2>&1";
        int status = std::system(script.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << plexor_test::readFile(dir.file("output.txt"));
    }
}

}  // namespace
