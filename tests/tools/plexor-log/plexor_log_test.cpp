// plexor-log on tables of log files: segments, markers, torn lines, several
// processes and escaped control characters, with the expected output of
// each option; follow mode across segment cuts; the time forms and escapes.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "LogLine.h"
#include "Options.h"
#include "TempDir.h"
#include "TimeRange.h"
#include "logging/BinaryLock.h"
#include "logging/LogPaths.h"
#include "plexor/version.h"

namespace {

using plexor_test::readFile;
using plexor_test::TempDir;
using plexor_test::writeFile;

// The path of the program under test. PLEXOR_BIN_DIR names its folder, and without it the current
// folder is used. A relative path is resolved after the child has changed to its own working
// folder, so tests that pass a `folder` to Tool need an absolute PLEXOR_BIN_DIR.
std::string tool() {
    const char *bin = std::getenv("PLEXOR_BIN_DIR");
    return std::string(bin ? bin : ".") + "/plexor-log";
}

// What a finished child left behind. An exitCode of -1 means that it did not end by exiting, for
// example because a signal killed it.
struct Result {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Reads `fd` to its end.
std::string drain(int fd) {
    // A read of 0 is the end of the stream, which a pipe reports only when no process holds its
    // writing end any more. An interrupted read is tried again; another error counts as the end,
    // and the text gathered so far is returned.
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return text;
        text.append(buffer, static_cast<size_t>(got));
    }
}

// A child running plexor-log with `args`, TZ=UTC, its output on a pipe.
class Tool {
public:
    // `home` and `folder`, when given, become HOME and the working folder;
    // `input`, when given, is opened as standard input.
    explicit Tool(const std::vector<std::string> &args, const std::string &home = "",
                  const std::string &folder = "", const std::string &input = "") {
        // Everything the child needs is made before the fork: the test may
        // run threads, and the child only calls what is safe after a fork.
        std::vector<std::string> words = {tool()};
        words.insert(words.end(), args.begin(), args.end());
        // TZ comes from here and the inherited one is filtered out below, so the child sees a
        // single TZ and its times do not depend on the machine.
        std::vector<std::string> environment = {"TZ=UTC"};
        if (!home.empty()) environment.push_back("HOME=" + home);
        for (char **entry = environ; *entry; ++entry) {
            std::string text = *entry;
            std::string name = text.substr(0, text.find('='));
            // NO_COLOR is dropped so that the caller's environment cannot decide what the tests
            // see. HOME is dropped only when a replacement was added above; otherwise the child
            // inherits the temporary HOME set by the test main.
            if (name != "TZ" && name != "NO_COLOR" && !(name == "HOME" && !home.empty()))
                environment.push_back(text);
        }
        std::vector<char *> argv = plexor_test::argvOf(words);
        std::vector<char *> envp = plexor_test::argvOf(environment);

        // Close-on-exec matters on both ends: a writing end inherited by some other child would
        // keep drain from seeing the end of this one's output. The copies made by dup2 do not
        // carry the flag, so the child keeps its standard output and error across execve.
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        mPid = ::fork();
        if (mPid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            // The child leaves with _exit, which runs no exit handlers and flushes no stdio
            // buffers copied from the test process. Status 126 tells that its folder or input
            // could not be set up, 127 below that the program could not be started.
            if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(126);
            // Without `input` the child shares the standard input of the test process.
            if (!input.empty()) {
                int in = ::open(input.c_str(), O_RDONLY);
                if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) ::_exit(126);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        // The parent's writing ends are closed by now. If they stayed open, reading to the end
        // would wait for ever, even after the child had gone.
        mOut = out[0];
        mErr = err[0];
    }
    // Kills and reaps a child that finish, exitWithin or stop has not reaped already; they set
    // mPid to -1 when they do. The wait after SIGKILL leaves no zombie behind when a test returns
    // early from a failed ASSERT.
    ~Tool() {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
        if (mOut >= 0) ::close(mOut);
        if (mErr >= 0) ::close(mErr);
    }
    // A copy would kill the same child and close the same descriptors a second time.
    Tool(const Tool &) = delete;
    Tool &operator=(const Tool &) = delete;

    // Reads both streams to their end, then reaps the child. Standard output is drained first, so
    // this relies on error text that fits in the pipe's buffer: a child blocked on a full error
    // pipe would not close its output. Text already taken by readLines is in mText and not in the
    // result.
    Result finish() {
        Result result;
        result.out = drain(mOut);
        result.err = drain(mErr);
        int status = 0;
        ::waitpid(mPid, &status, 0);
        // The process id may be given to a new process once it is reaped, so the destructor must
        // not signal it.
        mPid = -1;
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }
    // Output until it holds `lines` line feeds or `timeoutMs` pass.
    std::string readLines(size_t lines, int timeoutMs) {
        // One deadline for the whole call: output that trickles in does not start the time anew.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // mText keeps what earlier calls have read, so `lines` counts from the start of the
        // child's output and not from the last call. A test that has read 10 lines and waits for
        // one more asks for 11.
        while (std::count(mText.begin(), mText.end(), '\n') < static_cast<long>(lines)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) break;
            pollfd ready = {mOut, POLLIN, 0};
            // Besides a timeout, which gives 0, an error of poll ends the wait too. The caller
            // then gets the text so far, and its comparison fails with that text in the message.
            if (::poll(&ready, 1, static_cast<int>(left)) != 1) break;
            char buffer[65536];
            ssize_t got = ::read(mOut, buffer, sizeof buffer);
            if (got <= 0) break;
            mText.append(buffer, static_cast<size_t>(got));
        }
        return mText;
    }
    // The exit status once the child ends by itself within `timeoutMs`; -1
    // when it does not (it is killed when the Tool goes).
    int exitWithin(int timeoutMs) {
        // The child is polled every 10 ms, so 10000 allows 1000 tries. A child killed by a signal
        // also gives -1, as does one that was reaped before.
        for (int waited = 0; mPid > 0 && waited < timeoutMs; waited += 10) {
            int status = 0;
            // With WNOHANG the result is 0 while the child still runs and its process id once it
            // has ended and been reaped.
            if (::waitpid(mPid, &status, WNOHANG) == mPid) {
                mPid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ::usleep(10000);
        }
        return -1;
    }
    // Asks the child to end (it detaches from the log file's lock then) and
    // waits for it a while; true when it ended by itself with status 0.
    bool stop() {
        // After SIGTERM the child has 500 tries of 10 ms, about five seconds, to end. If it does
        // not, mPid stays set and the destructor kills it. Ending through the signal itself,
        // without an exit status of 0, counts as a failure.
        if (mPid <= 0) return false;
        ::kill(mPid, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (::waitpid(mPid, &status, WNOHANG) == mPid) {
                mPid = -1;
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            ::usleep(10000);
        }
        return false;
    }

private:
    // The child still to be reaped, or -1 when there is none.
    pid_t mPid = -1;
    // The reading ends of the child's standard output and error, owned by this object.
    int mOut = -1;
    int mErr = -1;
    // Everything readLines has read so far, across all its calls.
    std::string mText;
};

// Runs plexor-log once to its end with the HOME, working folder and standard input of the test
// process. Not for following, which does not end by itself.
Result run(const std::vector<std::string> &args) {
    Tool child(args);
    return child.finish();
}

// Records as the plug-in writes them; times are UTC in the tests.
std::string record(const std::string &time, const char *level, const std::string &session,
                   const std::string &component, const std::string &thread,
                   const std::string &message) {
    // Ten fields separated by " | ". The three left empty are those that the JSON form calls
    // subdomain, detail and source. A line feed is added whatever the message holds, so a message
    // that ends in one itself is followed by an empty line, which belongs to the same record.
    return time + " | [" + level + "] | " + session + " | Plexor |  | " + component + " |  |  | " +
           thread + " | " + message + "\n";
}

// A log folder: two segments and the live file, written by two processes
// (threads 100, 101 of one, 200 of the other), with a plug-in text ending
// in a line feed, an escaped hostile message, a torn line and foreign text.
struct Folder {
    // The message of the WARN record holds literal backslashes: the file has the characters \n,
    // \x1b and \\n, which are escapes still to be decoded, and a " | " that does not start a new
    // field.
    Folder() {
        seg1 = record("12/25/26 09:00:00:000", "INFO", "", "Router", "100", "first segment");
        seg2 = record("12/25/26 09:30:00:000", "DEBUG", "", "Bridge", "200", "second segment");
        live = record("12/25/26 10:00:00:001", "TRACE", "", "Bridge", "100",
                      "DLL Loaded from path = /opt/x\n") +
               record("12/25/26 10:00:01:500", "WARN", "s1", "Router", "101",
                      "name a\\nb\\x1b[31m c\\\\n | bar") +
               "12/25/26 10:00:02:000 | [ERR\n" +  // torn by a crash
               "foreign text\n" +
               record("12/25/26 10:00:03:000", "ERROR", "s2", "Applet", "200", "refused");
        // The times in the segment names give the order of reading: 09-10-00, then 09-40-00, then
        // the live file. The file named "other" must show up in no output.
        writeFile(dir.file("plexor 2026-12-25 09-10-00.log"), seg1);
        writeFile(dir.file("plexor 2026-12-25 09-40-00.log"), seg2);
        writeFile(dir.file("plexor.log"), live);
        writeFile(dir.file("other 2026-12-25 09-10-00.log"), "not ours\n");
    }
    TempDir dir;
    // The exact bytes of each file, so that raw output can be compared with sums of them.
    std::string seg1, seg2, live;
};

// Each row starts plexor-log anew on the same folder and compares the whole standard output, so a
// row fails on a line too many as well as on a missing one.
TEST(PlexorLogTest, EachOptionOnATableOfFiles) {
    Folder folder;
    const std::string d = folder.dir.path();
    const std::string all = folder.seg1 + folder.seg2 + folder.live;
    // Must stay equal to the WARN record that Folder writes, byte for byte, since rows with raw
    // output compare against it.
    const std::string warnRecord = record("12/25/26 10:00:01:500", "WARN", "s1", "Router", "101",
                                          "name a\\nb\\x1b[31m c\\\\n | bar");
    const std::string errorRecord =
        record("12/25/26 10:00:03:000", "ERROR", "s2", "Applet", "200", "refused");
    // `args` go to plexor-log as they stand; `expected` is the complete standard output.
    struct Row {
        std::vector<std::string> args;
        std::string expected;
    };
    // Level, thread, component and session filters drop the lines that are not records; time
    // ranges keep them. The torn line and the foreign text follow the record of 10:00:01.500 and
    // take its time, so a start of 10:00:01 shows them and one of 10:00:02 does not. An end of
    // 10:00:01 leaves out the record of 10:00:01.500. Counting comes after filtering: of the four
    // records at DEBUG or above, --lines=3 shows the last three. Files named on the command line
    // are shown in the order given, even when an older segment comes second.
    const Row rows[] = {
        {{"-D", d, "-o", "raw"}, all},
        {{"-D", d},
         "2026-12-25 09:00:00.000 INFO  [100]     Router          : first segment\n"
         "2026-12-25 09:30:00.000 DEBUG [200]     Bridge          : second segment\n"
         "2026-12-25 10:00:00.001 TRACE [100]     Bridge          : DLL Loaded from path = "
         "/opt/x\\n\n"
         "2026-12-25 10:00:01.500 WARN  [101]     Router(s1)      : name a\\nb\\x1b[31m c\\\\n | "
         "bar\n"
         "-- not a record: 12/25/26 10:00:02:000 | [ERR\n"
         "-- not a record: foreign text\n"
         "2026-12-25 10:00:03.000 ERROR [200]     Applet(s2)      : refused\n"},
        {{"-D", d, "-p", "warn", "-o", "raw"}, warnRecord + errorRecord},
        {{"-D", d, "-p", "40", "--tid", "200", "-o", "raw"}, errorRecord},
        {{"-D", d, "--component", "Router", "-o", "raw"}, folder.seg1 + warnRecord},
        {{"-D", d, "--session", "s1", "--session", "s2", "-o", "raw"}, warnRecord + errorRecord},
        {{"-D", d, "--since", "2026-12-25 09:30", "--until", "2026-12-25 10:00:01", "-o", "raw"},
         folder.seg2 + record("12/25/26 10:00:00:001", "TRACE", "", "Bridge", "100",
                              "DLL Loaded from path = /opt/x\n")},
        // A time range keeps the lines that are not records, at the time of
        // the record before them.
        {{"-D", d, "-S", "2026-12-25 10:00:01", "-o", "raw"},
         warnRecord + "12/25/26 10:00:02:000 | [ERR\nforeign text\n" + errorRecord},
        {{"-D", d, "-S", "2026-12-25 10:00:02", "-o", "raw"}, errorRecord},
        {{"-D", d, "-g", "segment$", "-o", "raw"}, folder.seg1 + folder.seg2},
        {{"-D", d, "-g", "foreign", "-o", "raw"}, "foreign text\n"},
        {{"-D", d, "-g", "x1b", "-o", "raw"}, warnRecord},
        {{"-o", "raw", d + "/plexor 2026-12-25 09-40-00.log",
          d + "/plexor 2026-12-25 09-10-00.log"},
         folder.seg2 + folder.seg1},
        {{"-D", d, "--tid", "200", "-o", "json"},
         "{\"record\":true,\"time\":\"2026-12-25T09:30:00.000+00:00\",\"timeText\":\"12/25/26 "
         "09:30:00:000\",\"level\":\"DEBUG\",\"session\":\"\","
         "\"domain\":\"Plexor\",\"subdomain\":\"\",\"component\":\"Bridge\",\"detail\":\"\","
         "\"source\":\"\",\"thread\":\"200\",\"message\":\"second segment\",\"timestamp\":\"2026-"
         "12-25 09:30:00.000\"}\n"
         "{\"record\":true,\"time\":\"2026-12-25T10:00:03.000+00:00\",\"timeText\":\"12/25/26 "
         "10:00:03:000\",\"level\":\"ERROR\",\"session\":"
         "\"s2\",\"domain\":\"Plexor\",\"subdomain\":\"\",\"component\":\"Applet\",\"detail\":\"\","
         "\"source\":\"\",\"thread\":\"200\",\"message\":\"refused\",\"timestamp\":\"2026-12-25 "
         "10:00:03.000\"}\n"},
        // Messages are decoded in JSON: the escapes, and the marker's line feed.
        {{"-D", d, "-g", "a.nb|DLL", "-o", "json"},
         "{\"record\":true,\"time\":\"2026-12-25T10:00:00.001+00:00\",\"timeText\":\"12/25/26 "
         "10:00:00:001\",\"level\":\"TRACE\",\"session\":\"\","
         "\"domain\":\"Plexor\",\"subdomain\":\"\",\"component\":\"Bridge\",\"detail\":\"\","
         "\"source\":\"\",\"thread\":\"100\",\"message\":\"DLL Loaded from path = /opt/x\\n\","
         "\"timestamp\":\"2026-12-25 10:00:00.001\"}\n"
         "{\"record\":true,\"time\":\"2026-12-25T10:00:01.500+00:00\",\"timeText\":\"12/25/26 "
         "10:00:01:500\",\"level\":\"WARN\",\"session\":\"s1\","
         "\"domain\":\"Plexor\",\"subdomain\":\"\",\"component\":\"Router\",\"detail\":\"\","
         "\"source\":\"\",\"thread\":\"101\",\"message\":\"name a\\nb\\u001b[31m c\\\\n | bar\","
         "\"timestamp\":\"2026-12-25 10:00:01.500\"}\n"},
        {{"-D", d, "-g", "foreign", "-o", "json"},
         "{\"record\":false,\"line\":\"foreign text\"}\n"},
        // Levels by syslog's names and numbers, and ranges of either kind.
        {{"-D", d, "-p", "err", "-o", "raw"}, errorRecord},
        {{"-D", d, "-p", "3", "-o", "raw"}, errorRecord},
        {{"-D", d, "-p", "warning", "-o", "raw"}, warnRecord + errorRecord},
        {{"-D", d, "-p", "warning..info", "-o", "raw"}, folder.seg1 + warnRecord},
        {{"-D", d, "-p", "info..warn", "-o", "raw"}, folder.seg1 + warnRecord},
        {{"-D", d, "-p", "7", "--tid", "100", "-o", "raw"},
         folder.seg1 + record("12/25/26 10:00:00:001", "TRACE", "", "Bridge", "100",
                              "DLL Loaded from path = /opt/x\n")},
        {{"-D", d, "-p", "debug", "--tid", "100", "-o", "raw"}, folder.seg1},
        // The last N entries (lines that are not records count), newest
        // first, and both.
        {{"-D", d, "-n", "2", "-o", "raw"}, "foreign text\n" + errorRecord},
        {{"-D", d, "--lines=3", "-p", "debug", "-o", "raw"},
         folder.seg2 + warnRecord + errorRecord},
        {{"-D", d, "-r", "-p", "warn", "-o", "raw"}, errorRecord + warnRecord},
        {{"-D", d, "-rn1", "--component", "Router", "-o", "raw"}, warnRecord},
        {{"-D", d, "-n", "all", "-p", "err", "-o", "raw"}, errorRecord},
        {{"-D", d, "-n", "0"}, "-- No entries --\n"},
        // Output forms.
        {{"-D", d, "--tid", "200", "-o", "short-iso"},
         "2026-12-25T09:30:00+00:00 DEBUG [200]     Bridge          : second segment\n"
         "2026-12-25T10:00:03+00:00 ERROR [200]     Applet(s2)      : refused\n"},
        {{"-D", d, "--tid", "200", "-o", "short-precise"},
         "2026-12-25 09:30:00.000 DEBUG [200]     Bridge          : second segment\n"
         "2026-12-25 10:00:03.000 ERROR [200]     Applet(s2)      : refused\n"},
        {{"-D", d, "--tid", "200", "-o", "cat"}, "second segment\nrefused\n"},
        {{"-D", d, "-g", "foreign", "-o", "cat"}, "-- not a record: foreign text\n"},
        {{"-D", d, "-p", "trace..trace", "-o", "json-pretty"},
         "{\n\t\"record\" : true,\n\t\"time\" : \"2026-12-25T10:00:00.001+00:00\",\n"
         "\t\"timeText\" : \"12/25/26 10:00:00:001\",\n\t\"level\" : \"TRACE\",\n"
         "\t\"session\" : \"\",\n\t\"domain\" : \"Plexor\",\n\t\"subdomain\" : \"\",\n"
         "\t\"component\" : \"Bridge\",\n\t\"detail\" : \"\",\n\t\"source\" : \"\",\n"
         "\t\"thread\" : \"100\",\n\t\"message\" : \"DLL Loaded from path = /opt/x\\n\",\n"
         "\t\"timestamp\" : \"2026-12-25 10:00:00.001\"\n}\n"},
        {{"-D", d, "-g", "foreign", "-o", "json-pretty"},
         "{\n\t\"record\" : false,\n\t\"line\" : \"foreign text\"\n}\n"},
        // Nothing to show: said in the forms people read, nothing in the
        // others.
        {{"-D", d, "-p", "fatal"}, "-- No entries --\n"},
        {{"-D", d, "-p", "notice..notice", "-o", "cat"}, "-- No entries --\n"},
        {{"-D", d, "-p", "fatal", "-o", "json"}, ""},
        {{"-D", d, "-p", "fatal", "-o", "raw"}, ""},
        // getopt_long: abbreviated long options, options after the files,
        // "--" ending the options.
        {{"--direct=" + d, "--ses", "s2", "--out=raw"}, errorRecord},
        {{d + "/plexor 2026-12-25 09-10-00.log", "-o", "raw"}, folder.seg1},
        {{"-o", "raw", "--", d + "/plexor 2026-12-25 09-10-00.log"}, folder.seg1},
    };
    for (const Row &row : rows) {
        // The arguments joined as a label, since the rows have no names of their own.
        std::string trace;
        for (const std::string &arg : row.args)
            trace += arg + " ";
        SCOPED_TRACE(trace);
        Result result = run(row.args);
        // A filter that matches nothing is still a success: the rows for "fatal" expect exit
        // status 0 too.
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, row.expected);
    }
}

// On Linux the main thread's id equals the process id, so that match needs no running process. The
// ids of other threads can only be learnt while the process lives. The test process itself is the
// one looked up, with one extra thread.
TEST(PlexorLogTest, AProcessIdTakesItsMainThreadAndWhileItRunsAllItsThreads) {
    TempDir dir;
    std::promise<pid_t> started;
    std::promise<void> done;
    std::thread worker([&] {
        // The worker publishes its thread id and then stays blocked, so that it exists for as long
        // as the first run below needs it.
        started.set_value(static_cast<pid_t>(::gettid()));
        done.get_future().wait();
    });
    const std::string pid = std::to_string(::getpid());
    // Waits until the worker has started and told its id.
    const std::string tid = std::to_string(started.get_future().get());
    const std::string main = record("12/25/26 10:00:00:000", "INFO", "", "Router", pid, "main");
    const std::string other = record("12/25/26 10:00:01:000", "INFO", "", "Router", tid, "worker");
    const std::string foreign = record("12/25/26 10:00:02:000", "INFO", "", "Router", "1", "init");
    ASSERT_TRUE(writeFile(dir.file("plexor.log"), main + other + foreign));
    // This run must finish before `done` is set: it has to find the worker among the threads of
    // the process.
    Result running = run({"-D", dir.path(), "--pid", pid, "-o", "raw"});
    done.set_value();
    worker.join();
    EXPECT_EQ(running.out, main + other);
    // The worker is joined by now, so its record no longer belongs to the process, while the main
    // thread's still does. Several --pid options add up, and the output keeps the order of the
    // file, not that of the options.
    EXPECT_EQ(run({"-D", dir.path(), "--pid", "1", "--pid", pid, "-o", "raw"}).out, main + foreign);
}

// Seven lines go in: one with terminal controls, one starting with a NUL byte, one of 100000
// characters, one with a thread field that is no number, a record with controls in its component
// and message, a good record, and a last line without line feed.
TEST(PlexorLogTest, HostileLinesNeverDropTheRestOrReachTheTerminal) {
    TempDir dir;
    const std::string after = record("12/25/26 10:00:09:000", "INFO", "", "Router", "1", "after");
    // The NUL byte is added as a string of its own, since a string made from a literal would end
    // at it.
    std::string text = std::string("\x1b]0;title\x07 raw \r control\n") + std::string(1, '\0') +
                       "nul line\n" + std::string(100000, 'x') + "\n" +
                       "12/25/26 10:00:00:000 | [INFO] | a | b | c | d | e | f | notanumber | m\n" +
                       record("12/25/26 10:00:08:000", "INFO", "", "Raw\x1b[2J", "1", "raw\x07") +
                       after + "torn at the end";
    writeFile(dir.file("plexor.log"), text);
    Result shown = run({"-D", dir.path()});
    EXPECT_EQ(shown.exitCode, 0);
    // Looks for the raw bytes: not one of them may be in the output, whichever line or field they
    // came from.
    EXPECT_EQ(shown.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(shown.out.find('\x07'), std::string::npos);
    EXPECT_EQ(shown.out.find('\r'), std::string::npos);
    EXPECT_NE(shown.out.find("-- not a record: \\x1b]0;title\\x07 raw \\r control\n"),
              std::string::npos);
    EXPECT_NE(shown.out.find("-- not a record: \\x00nul line\n"), std::string::npos);
    // The component column is padded after escaping: Raw\x1b[2J takes 10 characters as shown, so 6
    // blanks fill it up to 16.
    EXPECT_NE(shown.out.find("Raw\\x1b[2J      : raw\\x07\n"), std::string::npos);
    EXPECT_NE(shown.out.find(": after\n-- not a record: torn at the end\n"), std::string::npos);
    // Seven lines in, seven lines out: nothing was dropped, and the carriage return and the NUL
    // did not split a line.
    EXPECT_EQ(std::count(shown.out.begin(), shown.out.end(), '\n'), 7);

    Result raw = run({"-D", dir.path(), "-o", "raw"});
    EXPECT_EQ(raw.out, text + "\n") << "raw is the file, a torn last line ended";
}

// `torn` stops before the thread id and `cutShort` inside the message. Neither ends in a line
// feed, so in the file they run straight into `inner`, and plexor-log has to find where the next
// record starts within the same line.
TEST(PlexorLogTest, LinesThatAreNoRecordsAreToldApart) {
    TempDir dir;
    const std::string inner =
        record("12/25/26 10:00:03:000", "ERROR", "s2", "Applet", "200", "refused");
    const std::string torn = "12/25/26 10:00:02:000 | [INFO] |  | Plexor |  | Router |  |  | ";
    const std::string cutShort =
        "12/25/26 10:00:02:500 | [INFO] |  | Plexor |  | Router |  |  | 1 | a message cut sho";
    // A message that quotes a record stays the message of its record.
    const std::string quoting =
        record("12/25/26 10:00:04:000", "INFO", "", "Router", "1", "saw " + inner.substr(0, 60));
    struct Row {
        std::string text;
        std::string shown;
    };
    // The quoted text is the first 60 characters of `inner`. They end right after the component's
    // separator, before any thread id, so they are no complete record and stay part of the
    // message. Among the dates, 02/29/27 has the right form but 2027 is no leap year, and a record
    // with a date that does not exist is shown as a line that is none.
    const Row rows[] = {
        // A record cut in its message (a full disk), the next writer's
        // record glued on: a cut line, then the record.
        {cutShort + inner,
         "-- not a record: " + cutShort + "\n" +
             "2026-12-25 10:00:03.000 ERROR [200]     Applet(s2)      : refused\n"},
        {torn + inner, "-- not a record: " + torn + "\n" +
                           "2026-12-25 10:00:03.000 ERROR [200]     Applet(s2)      : refused\n"},
        {"12/25/26 10:00:05:000 | [INFO] |  | Plexor |  | R |  |  |  | no id\n",
         "-- not a record: 12/25/26 10:00:05:000 | [INFO] |  | Plexor |  | R |  |  |  | no id\n"},
        {record("99/99/99 99:99:99:999", "INFO", "", "R", "1", "bogus"),
         "-- not a record: 99/99/99 99:99:99:999 | [INFO] |  | Plexor |  | R |  |  | 1 | bogus\n"},
        {record("02/29/27 10:00:00:000", "INFO", "", "R", "1", "no day"),
         "-- not a record: 02/29/27 10:00:00:000 | [INFO] |  | Plexor |  | R |  |  | 1 | no day\n"},
        {quoting, "2026-12-25 10:00:04.000 INFO  [1]       Router          : saw " +
                      inner.substr(0, 60) + "\n"},
    };
    // The live file is written anew for each row, so one row's text cannot show up in the next.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        ASSERT_TRUE(writeFile(dir.file("plexor.log"), row.text));
        Result result = run({"-D", dir.path()});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, row.shown);
    }
    // A time filter sees no bogus date.
    ASSERT_TRUE(writeFile(dir.file("plexor.log"),
                          record("12/31/99 23:59:59:999", "INFO", "", "R", "1", "1999") +
                              record("13/45/26 10:00:00:000", "INFO", "", "R", "1", "bogus")));
    // The year 99 has to be read as 1999, since as 2099 the first record would pass the filter.
    // The second line has month 13 and is no record; it goes with the time of the record before
    // it, and so is left out too.
    EXPECT_EQ(run({"-D", dir.path(), "-S", "2026-01-01", "-o", "raw"}).out, "");
}

// A line without line feed is read in bounded memory: its start is shown,
// marked as cut, and the records after it are not lost.
TEST(PlexorLogTest, AnOverlongLineIsCutAndTheStreamGoesOn) {
    // The line is a little over 3 MiB and starts like a record, so the reader cannot reject it by
    // its first characters. Two records follow to show that the reader finds the next line start
    // and then goes on normally.
    TempDir dir;
    const std::string after = record("12/25/26 10:00:09:000", "INFO", "", "Router", "1", "after");
    const std::string start = "12/25/26 10:00:00:000 | [INFO] | ";
    ASSERT_TRUE(writeFile(dir.file("plexor.log"),
                          start + std::string(3u << 20, 'x') + "\n" + after + after));
    Result shown = run({"-D", dir.path()});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    // Exactly the first 1 MiB of the line is expected. `start` takes 33 characters of it, which
    // leaves 1048543 of the x's, and the notice comes on top.
    const std::string cut = "-- not a record: " + start +
                            std::string((1u << 20) - start.size(), 'x') +
                            " [... cut: the line is longer than 1 MiB]\n";
    EXPECT_EQ(shown.out.substr(0, cut.size()), cut);
    EXPECT_EQ(shown.out.substr(cut.size()),
              "2026-12-25 10:00:09.000 INFO  [1]       Router          : after\n"
              "2026-12-25 10:00:09.000 INFO  [1]       Router          : after\n");
    Result json = run({"-D", dir.path(), "-o", "json", "-g", "xxx$"});
    // The pattern's `$` matches at the end of the part that was kept, so the notice is not in the
    // text searched. The position is 24 characters for {"record":false,"line":" plus 1 MiB of line
    // plus 2 for the closing quote and the comma.
    EXPECT_EQ(json.out.find("\"cut\":true}\n"), (1u << 20) + 26);
}

// Standard input and FIFOs are read to their end; following needs a file.
TEST(PlexorLogTest, PipesAreReadButNotFollowed) {
    TempDir dir;
    const std::string text = record("12/25/26 10:00:00:000", "WARN", "", "Router", "7", "piped");
    ASSERT_TRUE(writeFile(dir.file("in.log"), text));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // Opened both ways, the FIFO holds the text until plexor-log reads it; it
    // ends once plexor-log has shown it.
    int writer = ::open(dir.file("fifo").c_str(), O_RDWR | O_CLOEXEC);
    // Close-on-exec on this descriptor matters: if plexor-log inherited it, the child would itself
    // hold a writing end of the FIFO and never see its end.
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    Tool fromFifo({"-o", "raw", dir.file("fifo")});
    // The writer is closed only after the text has come out. If it were closed before plexor-log
    // had opened the FIFO, no process would hold it open and the text would be lost.
    EXPECT_EQ(fromFifo.readLines(1, 10000), text);
    ::close(writer);
    EXPECT_EQ(fromFifo.exitWithin(10000), 0);
    // Level 35 lies between INFO and WARN, and the WARN record passes.
    Tool piped({"-p", "35", "-o", "raw", "-"}, "", "", dir.file("in.log"));
    Result stdinResult = piped.finish();
    EXPECT_EQ(stdinResult.exitCode, 0) << stdinResult.err;
    EXPECT_EQ(stdinResult.out, text);
    Tool followed({"-f", "-"}, "", "", dir.file("in.log"));
    // Following standard input is refused as a usage error, with status 2, even though the input
    // is a regular file here.
    EXPECT_EQ(followed.exitWithin(10000), 2);
}

// Status 2 stands for a command line that cannot be understood, 1 for files or folders that cannot
// be read, and 0 for success.
TEST(PlexorLogTest, UsageVersionAndFailures) {
    // outStart and errStart are compared as beginnings only. An empty one matches any text, so
    // rows without errStart ask just for the status and for some message on standard error.
    struct Row {
        std::vector<std::string> args;
        int exitCode;
        const char *outStart;
        const char *errStart = "";
    };
    // "--no-" is ambiguous because it begins both --no-color and --no-pager. After "--" the word
    // "-o" is a file name, hence the missing file and status 1. The second half of the table
    // repeats some options without fixing the wording of the message.
    const Row rows[] = {
        // The GNU wording of getopt_long's errors.
        {{"--bogus"}, 2, "", "plexor-log: unrecognized option '--bogus'\nTry 'plexor-log --help'."},
        {{"-x"}, 2, "", "plexor-log: invalid option -- 'x'\n"},
        {{"-p"}, 2, "", "plexor-log: option requires an argument -- 'p'\n"},
        {{"--no-"}, 2, "", "plexor-log: option '--no-' is ambiguous"},
        {{"--follow=yes"}, 2, "", "plexor-log: option '--follow' doesn't allow an argument\n"},
        {{"--", "-o"}, 1, "", "plexor-log: -o: No such file or directory\n"},
        {{"--lines=x"}, 2, "", "plexor-log: not a number of lines: x\n"},
        {{"-f", "-r"}, 2, "", "plexor-log: --follow and --reverse exclude each other\n"},
        {{"-p", "warning..loud"}, 2, "", "plexor-log: unknown level: warning..loud\n"},
        {{"-p", "8"}, 2, "", "plexor-log: unknown level: 8\n"},
        {{"-S", "2026-02-30"}, 2, "", "plexor-log: not a time: 2026-02-30\n"},
        {{"-o", "short-full"}, 2, "", "plexor-log: unknown output form: short-full\n"},
        {{"--version"}, 0, "plexor-log " PLEXOR_VERSION "\n"},
        {{"--help"}, 0, "Usage: plexor-log"},
        {{"-h"}, 0, "Usage: plexor-log"},
        {{"--bogus"}, 2, ""},
        {{"-p", "loud"}, 2, ""},
        {{"-p", "9"}, 2, ""},
        {{"-p", "61"}, 2, ""},
        {{"-p"}, 2, ""},
        {{"--since", "5 parsecs ago"}, 2, ""},
        {{"-o", "xml"}, 2, ""},
        {{"-g", "(unclosed"}, 2, ""},
        {{"--pid", "12x"}, 2, ""},
        {{"/nonexistent/plexor.log"}, 1, ""},
        {{"-D", "/nonexistent"}, 1, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args[0]);
        Result result = run(row.args);
        EXPECT_EQ(result.exitCode, row.exitCode) << result.err;
        EXPECT_EQ(result.out.compare(0, std::strlen(row.outStart), row.outStart), 0) << result.out;
        EXPECT_EQ(result.err.compare(0, std::strlen(row.errStart), row.errStart), 0) << result.err;
        // A failure has to say something on standard error, even where the row does not give the
        // wording.
        if (row.exitCode != 0) {
            EXPECT_FALSE(result.err.empty());
        }
    }
}

// Cuts the live file as the plug-in does, under the file's lock: its content
// is added to the segment `segmentName`, then the live file is emptied.
void cut(const TempDir &dir, const std::string &segmentName) {
    // The order keeps every line in at least one file: the content is copied to the segment first
    // and the live file emptied last, both while the lock is held. A failed ASSERT leaves only
    // this function; the calling test goes on.
    const std::string live = dir.file("plexor.log");
    tamber::BinaryLock lock;
    // The same number as kLockProjectNumber in the test main, which removes the semaphore sets of
    // the files below HOME at the end. Change both together.
    ASSERT_TRUE(lock.create(live, 11));
    ASSERT_TRUE(lock.wait());
    std::string content = readFile(live);
    // O_APPEND lets a second cut add to a segment that exists already; the follow test cuts twice
    // into the same one.
    int fd = ::open(dir.file(segmentName).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    // Truncating keeps the same file in place, so a follower that has it open sees it shrink and
    // not a new file.
    ASSERT_EQ(::truncate(live.c_str(), 0), 0);
    ASSERT_TRUE(lock.release());
}

// Adds the text in a single write and without taking the lock. O_APPEND makes it land at the
// current end of the file, which is the start right after a cut. The file is created when it is
// missing.
void append(const TempDir &dir, const std::string &text) {
    int fd = ::open(dir.file("plexor.log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// The records differ only in their number, so a lost, repeated or misplaced line shows up in the
// comparison of the whole output.
TEST(PlexorLogTest, FollowLosesAndRepeatsNoLineAcrossSegmentCuts) {
    TempDir dir;
    auto line = [](int i) {
        return record("12/25/26 10:00:00:000", "INFO", "", "Router", "1", "n" + std::to_string(i));
    };
    std::string expected;
    int n = 0;
    for (; n < 5; ++n) {
        append(dir, line(n));
        expected += line(n);
    }
    Tool follower({"-f", "-o", "raw", "-D", dir.path()});
    // Waiting for the first five lines makes sure that the follower is attached before the first
    // cut. Without that, it could start after a cut and take the earlier lines for old ones.
    ASSERT_EQ(follower.readLines(5, 10000), expected);

    // Cuts right after writes, before the follower has read them, one into
    // a segment that exists already, and writes right after a cut.
    const char *const segments[] = {"plexor 2026-12-25 10-00-00.log",
                                    "plexor 2026-12-25 10-00-00.log",
                                    "plexor 2026-12-25 10-00-05.log"};
    // Each round writes 200 records, cuts at once and writes one more: 201 per round. With the 5
    // from the start that makes 608 complete records after three rounds.
    for (const char *segment : segments) {
        for (int k = 0; k < 200; ++k, ++n) {
            append(dir, line(n));
            expected += line(n);
        }
        cut(dir, segment);
        append(dir, line(n));
        expected += line(n++);
    }
    // The first 30 characters end right after "[INFO]", with no line feed.
    std::string half = line(n).substr(0, 30);  // a record written in two parts
    append(dir, half);
    const std::string whole = line(n++);
    expected += whole;
    const size_t lines = static_cast<size_t>(n);
    // Record 609 is still half written, so 608 lines are all there is to wait for. Reading them
    // first gives the follower the chance to meet the half line on its own, which it must hold
    // back and not report as torn.
    std::string seen = follower.readLines(lines - 1, 10000);
    append(dir, whole.substr(half.size()));
    seen = follower.readLines(lines, 10000);
    EXPECT_TRUE(follower.stop());
    // The record written in two parts appears once and whole, after everything that went through
    // the cuts.
    EXPECT_EQ(seen, expected);
}

// plexor-log on a pseudo-terminal, with the environment changed by `env`
// (an empty value unsets the variable); what the terminal showed.
std::string onTerminal(const std::vector<std::string> &args,
                       const std::vector<std::pair<std::string, std::string>> &env) {
    // For tests that need isatty to be true, which Tool's pipes cannot give. Terminals usually
    // turn a line feed into a carriage return and a line feed, so callers search for pieces of the
    // text and do not compare it whole.
    std::vector<std::string> words = {tool()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv = plexor_test::argvOf(words);
    int terminal = -1;
    // The child gets the new pseudo-terminal as standard input, output and error; the parent keeps
    // the other side in `terminal`.
    pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid < 0) return "forkpty failed";
    if (pid == 0) {
        ::setenv("TZ", "UTC", 1);
        // These changes are made in the child only, so the environment of the test process stays
        // as it was.
        for (const auto &entry : env) {
            if (entry.second.empty())
                ::unsetenv(entry.first.c_str());
            else
                ::setenv(entry.first.c_str(), entry.second.c_str(), 1);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // The terminal is read before the wait: a child whose output nobody takes would block in its
    // write and never end.
    std::string seen = plexor_test::drainTerminal(terminal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return seen;
}

TEST(PlexorLogTest, LevelsAreColouredOnlyOnATerminalThatWantsThem) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("plexor.log"),
                          record("12/25/26 10:00:00:000", "ERROR", "", "Router", "1", "bad")));
    // Bold red around the level name only, with a reset right after it.
    const std::string red = "\x1b[1;31mERROR\x1b[0m";
    struct Row {
        const char *noColor;  // "": not set
        const char *term;
        const char *option;
        bool coloured;
    };
    // The first row is the one case that gets colour. Each of the others changes a single thing
    // about it: NO_COLOR, the option or TERM. PAGER is set to cat for all of them, so that no real
    // pager alters the output.
    const Row rows[] = {
        {"", "xterm", nullptr, true},
        {"1", "xterm", nullptr, false},
        {"", "xterm", "--no-color", false},
        {"", "dumb", nullptr, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string("NO_COLOR=") + row.noColor + " TERM=" + row.term + " " +
                     (row.option ? row.option : ""));
        std::vector<std::string> args = {"-D", dir.path()};
        if (row.option) args.push_back(row.option);
        const std::string seen =
            onTerminal(args, {{"NO_COLOR", row.noColor}, {"TERM", row.term}, {"PAGER", "cat"}});
        EXPECT_EQ(seen.find(red) != std::string::npos, row.coloured) << seen;
        EXPECT_NE(seen.find("bad"), std::string::npos);
    }
    // Not a terminal: no colour whatever the environment.
    Result piped = run({"-D", dir.path()});
    // NO_COLOR is not passed on by Tool, so a missing colour here cannot be owed to it.
    EXPECT_EQ(piped.out.find('\x1b'), std::string::npos);
}

// On a terminal the output goes through $PAGER, else less with journalctl's
// LESS; --no-pager and output that is no terminal go straight out.
TEST(PlexorLogTest, APagerOnlyOnATerminal) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("plexor.log"),
                          record("12/25/26 10:00:00:000", "INFO", "", "Router", "1", "paged")));
    // A less that tells what it was given.
    ASSERT_EQ(::mkdir(dir.file("bin").c_str(), 0755), 0);
    ASSERT_TRUE(
        writeFile(dir.file("bin/less"), "#!/bin/sh\necho \"less LESS=[$LESS]\"\nexec cat\n"));
    ASSERT_EQ(::chmod(dir.file("bin/less").c_str(), 0755), 0);
    // The folder of the script comes first, so it is found before an installed less; the rest of
    // PATH stays, since the script needs sh and cat.
    const std::string path = dir.file("bin") + ":" + std::getenv("PATH");
    struct Row {
        std::vector<std::pair<std::string, std::string>> env;
        const char *option;
        const char *shows;  // "": the record as it is
    };
    // With neither PAGER nor LESS set, less runs with FRSXMK. A LESS that the user has set is
    // passed on unchanged. The fourth row has a pager that would leave its mark, so a missing mark
    // shows that --no-pager went round it.
    const Row rows[] = {
        {{{"PAGER", "sed s/^/PAGED:/"}}, nullptr, "PAGED:2026-12-25 10:00:00.000 INFO"},
        {{{"PAGER", ""}, {"LESS", ""}, {"PATH", path}}, nullptr, "less LESS=[FRSXMK]"},
        {{{"PAGER", ""}, {"LESS", "X"}, {"PATH", path}}, nullptr, "less LESS=[X]"},
        {{{"PAGER", "sed s/^/PAGED:/"}}, "--no-pager", ""},
        {{{"PAGER", "cat"}}, nullptr, ""},
    };
    for (const Row &row : rows) {
        // PAGER is the first entry of each row's environment.
        SCOPED_TRACE(std::string(row.env[0].second) + " " + (row.option ? row.option : ""));
        std::vector<std::string> args = {"-D", dir.path()};
        if (row.option) args.push_back(row.option);
        const std::string seen = onTerminal(args, row.env);
        // The message has "paged" in small letters and the pager's mark is "PAGED:" in capitals.
        // The search tells them apart, so this checks that the record itself came through in every
        // row.
        EXPECT_NE(seen.find("paged"), std::string::npos) << seen;
        if (*row.shows) {
            EXPECT_NE(seen.find(row.shows), std::string::npos) << seen;
        } else {
            EXPECT_EQ(seen.find("PAGED"), std::string::npos) << seen;
            EXPECT_EQ(seen.find("less LESS"), std::string::npos) << seen;
        }
    }
    ::setenv("PAGER", "sed s/^/PAGED:/", 1);
    // Tool hands on the environment of the test process, so PAGER is set there for this one run
    // and removed right after, before other tests can inherit it.
    Result piped = run({"-D", dir.path()});
    ::unsetenv("PAGER");
    EXPECT_EQ(piped.out.find("PAGED"), std::string::npos) << piped.out;
}

// Raw output is the file's bytes for pipes and files; on a terminal the
// control sequences planted in a file are escaped, as in the default form.
TEST(PlexorLogTest, RawOutputEscapesControlsOnlyOnATerminal) {
    TempDir dir;
    // The literals are split because a hex escape takes every hex digit that follows: "\x9b2J"
    // would read the 2 as part of the number. The text holds the same control as C1 in two forms,
    // as \xc2\x9b and as the single byte \x9b.
    const std::string text = record("12/25/26 10:00:00:000", "INFO", "", "Router", "1",
                                    "\x1b]0;retitled\x07\x1b[2J\xc2\x9b"
                                    "2J\x9b"
                                    "2J") +
                             "planted \x1b[H\n";
    ASSERT_TRUE(writeFile(dir.file("plexor.log"), text));
    // Both the record and the line that is none have to come out escaped, so the escaping cannot
    // depend on whether a line could be read as a record.
    const std::string seen = onTerminal({"-D", dir.path(), "-o", "raw"}, {{"PAGER", "cat"}});
    EXPECT_EQ(seen.find('\x1b'), std::string::npos) << seen;
    EXPECT_EQ(seen.find('\x07'), std::string::npos) << seen;
    EXPECT_EQ(seen.find('\x9b'), std::string::npos) << seen;
    EXPECT_NE(seen.find("\\x1b]0;retitled\\x07\\x1b[2J\\xc2\\x9b2J\\x9b2J"), std::string::npos)
        << seen;
    EXPECT_NE(seen.find("planted \\x1b[H"), std::string::npos) << seen;
    EXPECT_EQ(run({"-D", dir.path(), "-o", "raw"}).out, text);
    // A filter does not change the rule: a pipe still gets the matching line with its escape byte
    // as it is.
    EXPECT_EQ(run({"-D", dir.path(), "-o", "raw", "-g", "planted"}).out, "planted \x1b[H\n");
}

// The C1 controls are escaped like the C0 ones: as two bytes of UTF-8 and as
// a byte that belongs to no UTF-8 sequence. UTF-8 text, whose continuation
// bytes share their values, is kept.
TEST(PlexorLogTest, ControlEscapesTakeC1ControlsAndKeepUtf8) {
    // The byte \x9b is escaped on its own and after \xc2, but kept inside \xe2\x9b\x84, a complete
    // character. When that character is cut to \xe2\x9b, the \x9b stands alone and is escaped,
    // while \xe2 lies outside 0x80 to 0x9f and stays. \xc2\xa0 is just past the C1 range. A tab is
    // kept, and a backslash in the text is not doubled, unlike with appendEscaped.
    const struct {
        std::string text, shown;
    } rows[] = {
        {"\x9b"
         "2J",
         "\\x9b2J"},
        {"\xc2\x9b"
         "2J",
         "\\xc2\\x9b2J"},
        {"\xc2\x80 \xc2\x9f", "\\xc2\\x80 \\xc2\\x9f"},
        {"\x1b[1m\x7f\t", "\\x1b[1m\\x7f\t"},
        {"\xc3\xa9 \xe2\x9b\x84 \xc2\xa0 \xf0\x9f\x98\x80",
         "\xc3\xa9 \xe2\x9b\x84 \xc2\xa0 \xf0\x9f\x98\x80"},
        {"cut \xe2\x9b", "cut \xe2\\x9b"},
        {"\xff\xa0 stays", "\xff\xa0 stays"},
        {"a\\x1b kept as written", "a\\x1b kept as written"},
    };
    for (const auto &row : rows) {
        std::string shown;
        plexorlog::appendControlsEscaped(shown, row.text);
        EXPECT_EQ(shown, row.shown) << row.text;
    }
    TempDir dir;
    ASSERT_TRUE(
        writeFile(dir.file("plexor.log"), record("12/25/26 10:00:00:000", "INFO", "", "R\xc2\x9b",
                                                 "1", "a\xc2\x9b[2Jb\x9b[2J \xc3\xa9")));
    // The component shows as 9 characters, R\xc2\x9b, and is padded with 7 blanks to the column's
    // 16.
    EXPECT_EQ(run({"-D", dir.path()}).out,
              "2026-12-25 10:00:00.000 INFO  [1]       R\\xc2\\x9b       : "
              "a\\xc2\\x9b[2Jb\\x9b[2J \xc3\xa9\n");
}

// An account that never logged, or a folder without a live file: no error,
// "-- No entries --" where people read it.
TEST(PlexorLogTest, NoLogFolderYetIsNoEntries) {
    TempDir home;
    for (const char *form : {"short", "cat", "json", "raw"}) {
        SCOPED_TRACE(form);
        // Without -D plexor-log looks below HOME, where nothing exists yet.
        Tool child({"-o", form}, home.path());
        Result result = child.finish();
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        // The forms people read say that there is nothing; json and raw stay empty, so a program
        // reading them meets no line that is not data.
        const bool told = std::string(form) == "short" || std::string(form) == "cat";
        EXPECT_EQ(result.out, told ? "-- No entries --\n" : "");
    }
    // The second case: the folder exists but holds no file, and it is named with -D.
    const std::string folder = home.file("Library/Logs/Halvard/ORB");
    ASSERT_TRUE(tamber::createDirectoryPath(folder));
    Tool inFolder({"-D", folder});
    Result result = inFolder.finish();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "-- No entries --\n");
}

// -f starts with the last 10 records (or -n N), then shows new ones.
TEST(PlexorLogTest, FollowStartsWithTheLastRecords) {
    TempDir dir;
    auto line = [](int i) {
        return record("12/25/26 10:00:00:000", "INFO", "", "Router", "1", "n" + std::to_string(i));
    };
    // Fifteen records, n0 to n14, in the live file. The record n100 in the older segment must not
    // appear in any row.
    std::string all;
    for (int i = 0; i < 15; ++i)
        all += line(i);
    ASSERT_TRUE(writeFile(dir.file("plexor 2026-12-25 09-00-00.log"), line(100)));
    ASSERT_TRUE(writeFile(dir.file("plexor.log"), all));
    struct Row {
        std::vector<std::string> args;
        int first;  // the first record shown
    };
    // With N records asked for, the first one shown is 15 - N: 5 for the default of 10, 12 for
    // three and 14 for one.
    const Row rows[] = {
        {{"-f"}, 5},
        {{"-f", "-n", "3"}, 12},
        {{"--follow", "--lines=1"}, 14},
    };
    for (const Row &row : rows) {
        // The rows have 1, 3 and 2 arguments, so the number is enough to tell which one failed.
        SCOPED_TRACE(row.args.size());
        std::vector<std::string> args = {"-o", "raw", "-D", dir.path()};
        args.insert(args.end(), row.args.begin(), row.args.end());
        Tool follower(args);
        std::string expected;
        for (int i = row.first; i < 15; ++i)
            expected += line(i);
        EXPECT_EQ(follower.readLines(static_cast<size_t>(15 - row.first), 10000), expected);
        append(dir, line(15));
        // readLines counts from the start of the output, so with the new record n15 the total is
        // 16 - first. For -n 3 that is 4 lines.
        EXPECT_EQ(follower.readLines(static_cast<size_t>(16 - row.first), 10000),
                  expected + line(15));
        EXPECT_TRUE(follower.stop());
        // Takes n15 out again for the next row. The follower has been stopped by then, so it does
        // not see the file being replaced.
        ASSERT_TRUE(writeFile(dir.file("plexor.log"), all));
    }
}

// The levels -p takes, as ranges of the plug-in's levels.
TEST(PlexorLogTest, LevelFormsMapOntoThePluginsLevels) {
    // The plug-in's levels go from 10 for TRACE in steps of 10 to 60 for FATAL. A single level is
    // a minimum, with 100 as the open upper end. Numbers from 0 to 7 are syslog's, where a smaller
    // one is more severe; 35 is a plug-in number and counts from 30.
    const struct {
        const char *text;
        bool ok;
        int minLevel, maxLevel;
    } rows[] = {
        {"trace", true, 10, 100},
        {"debug", true, 20, 100},
        {"INFO", true, 30, 100},
        {"warn", true, 40, 100},
        {"error", true, 50, 100},
        {"fatal", true, 60, 100},
        {"35", true, 30, 100},
        {"60", true, 60, 100},
        {"7", true, 10, 100},
        {"6", true, 30, 100},
        {"notice", true, 40, 100},
        {"warning", true, 40, 100},
        {"err", true, 50, 100},
        {"3", true, 50, 100},
        {"crit", true, 60, 100},
        {"alert", true, 100, 100},
        {"emerg", true, 100, 100},
        {"0", true, 100, 100},
        {"warning..info", true, 30, 40},
        {"info..warning", true, 30, 40},
        {"3..6", true, 30, 50},
        {"debug..err", true, 10, 50},
        {"err..crit", true, 50, 60},
        {"7..7", true, 10, 20},
        {"trace..debug", true, 10, 20},
        {"emerg..debug", true, 10, 60},
        {"notice..warning", true, 40, 40},
        {"trace..err", true, 10, 50},
        {"info..fatal", true, 30, 60},
        {"loud", false, 0, 0},
        {"8", false, 0, 0},
        {"70", false, 0, 0},
        {"warning..", false, 0, 0},
        {"..info", false, 0, 0},
        {"", false, 0, 0},
    };
    // The outputs are compared only for texts that are accepted; what a refused one leaves in them
    // is not part of the check.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        int minLevel = 0, maxLevel = 0;
        EXPECT_EQ(plexorlog::parseLevelRange(row.text, minLevel, maxLevel), row.ok);
        if (row.ok) {
            EXPECT_EQ(minLevel, row.minLevel);
            EXPECT_EQ(maxLevel, row.maxLevel);
        }
    }
    int minLevel = 0, maxLevel = 0;
    // No plug-in level corresponds to syslog's notice alone, so the range is accepted but empty,
    // with its minimum above its maximum. That is why "notice..notice" shows no entries in the
    // table of options and is not an error there.
    ASSERT_TRUE(plexorlog::parseLevelRange("notice..notice", minLevel, maxLevel));
    EXPECT_GT(minLevel, maxLevel) << "no level is notice";
}

// The words of a README command line, quotes removed.
std::vector<std::string> words(const std::string &line) {
    // Splits at blanks the way a shell would for simple commands: quotes may start inside a word,
    // and blanks between them belong to it. Backslashes, variables and patterns get no treatment,
    // so documented commands must do without them.
    std::vector<std::string> out;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (char c : line) {
        // Inside quotes only the same kind of quote ends the part; the other kind and blanks are
        // ordinary characters.
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                word.push_back(c);
        } else if (c == '\'' || c == '"') {
            // A quote starts a word even when nothing follows in it, so '' gives an empty
            // argument. This is why inWord is kept apart from whether `word` is empty.
            quote = c;
            inWord = true;
        } else if (c == ' ') {
            // Several blanks in a row give no empty words.
            if (inWord) out.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word.push_back(c);
            inWord = true;
        }
    }
    if (inWord) out.push_back(word);
    return out;
}

// Every plexor-log command of the README and of docs/logging.md: each line
// of a ```text block that starts with "plexor-log ", up to the two blanks
// before what it does.
TEST(PlexorLogTest, TheDocumentedCommandsRunAsPrinted) {
    std::vector<std::string> commands;
    for (const char *page : {"/README.md", "/docs/logging.md"}) {
        const std::string text = readFile(std::string(PLEXOR_SOURCE_DIR) + page);
        for (size_t begin = text.find("```text\n"); begin != std::string::npos;
             begin = text.find("```text\n", begin + 1)) {
            // The 8 is the length of the opening fence with its line feed, so the search starts at
            // the first line of the block.
            const size_t end = text.find("```\n", begin + 8);
            if (end == std::string::npos) break;
            for (size_t at = begin + 8; at < end;) {
                // This finds a line feed at the latest in the closing fence, since that was
                // matched with one. `at` therefore moves forward each time and the loop ends.
                const size_t lf = text.find('\n', at);
                const std::string line = text.substr(at, lf - at);
                at = lf + 1;
                // The 11 is the length of "plexor-log " with its blank. A line without two blanks
                // in a row is taken whole.
                if (line.compare(0, 11, "plexor-log ") == 0 || line == "plexor-log")
                    commands.push_back(line.substr(0, line.find("  ")));
            }
        }
    }
    // Guards against a scan that finds nothing, which would let the test pass without running a
    // single command.
    ASSERT_GE(commands.size(), 16u);

    TempDir home;
    const std::string folder = home.file("Library/Logs/Halvard/ORB");
    ASSERT_TRUE(tamber::createDirectoryPath(folder));
    // The commands are run as printed, so the level, session, thread ids and messages here are the
    // data they meet. Both records are needed by the commands with -f, which have to show two
    // lines.
    const std::string text =
        record("12/25/26 10:00:00:000", "WARN", "s1", "Router", "4243", "refused") +
        record("12/25/26 10:00:01:000", "INFO", "", "Router", "4242", "timed out");
    ASSERT_TRUE(writeFile(folder + "/plexor.log", text));
    for (const std::string &command : commands) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = words(command);
        ASSERT_FALSE(args.empty());
        ASSERT_EQ(args[0], "plexor-log");
        args.erase(args.begin());
        // The log folder is both below HOME and the working folder, so the commands find the log
        // by default as well as by a relative file name.
        Tool child(args, home.path(), folder);
        // A following command does not end by itself, so finish would wait for ever. It is read
        // until both records are there and then stopped.
        if (std::find(args.begin(), args.end(), "-f") != args.end()) {
            std::string seen = child.readLines(2, 10000);
            EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 2) << seen;
            EXPECT_TRUE(child.stop());
            continue;
        }
        Result result = child.finish();
        EXPECT_EQ(result.exitCode, 0) << result.err;
    }
}

TEST(PlexorLogTest, TimeFormsAreReadAsLocalTimes) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const int64_t now = 1766655312345;  // 2025-12-25 09:35:12.345 UTC
    const int64_t day = 86400000;
    // Whole days since the epoch start at midnight UTC, so the remainder is the time of day. This
    // holds only because TZ was set to UTC above.
    const int64_t midnight = now - now % day;
    struct Row {
        const char *text;
        bool ok;
        int64_t millis;
    };
    // `now` is 12.345 seconds past 09:35, so a time without seconds is now - 12345 and one with
    // them now - 345. A bare number counts seconds from now: 90 gives now + 90000. Of the leap
    // days, 2000 and 2024 have one while 2025 and 2100 do not, the latter as a century not
    // divisible by 400.
    const Row rows[] = {
        {"2025-12-25 09:35:12", true, now - 345},
        {"2025-12-25 09:35", true, now - 12345},
        {"2025-12-25T09:35:12", true, now - 345},
        {"2025-12-25", true, midnight},
        {"09:35:12", true, now - 345},
        {"09:35", true, now - 12345},
        {"now", true, now},
        {"today", true, midnight},
        {"yesterday", true, midnight - day},
        {"tomorrow", true, midnight + day},
        {"@1766655312", true, now - 345},
        {"-1h", true, now - 3600000},
        {"+30min", true, now + 1800000},
        {"5 min ago", true, now - 300000},
        {"1h 30min ago", true, now - 5400000},
        {"2 days ago", true, now - 2 * day},
        {"90", true, now + 90000},
        {"", false, 0},
        {"5 parsecs ago", false, 0},
        {"2025-13-01", false, 0},
        // Days the month does not have.
        {"2026-02-30", false, 0},
        {"2025-02-29", false, 0},
        {"2100-02-29", false, 0},
        {"2026-04-31 10:00", false, 0},
        {"2024-02-29", true, 1709164800000},
        {"2000-02-29", true, 951782400000},
        {"25:00", false, 0},
        {"-5 min ago", false, 0},
        {"@12x", false, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        int64_t millis = -1;
        EXPECT_EQ(plexorlog::parseTimeText(row.text, now, millis), row.ok);
        // For a text that is refused only the return value is checked.
        if (row.ok) {
            EXPECT_EQ(millis, row.millis);
        }
    }
}

TEST(PlexorLogTest, EscapedTextsDecodeToTheirOriginalBytes) {
    // Besides control bytes, these are texts that look like escapes already, such as a literal \n
    // or \x41, and a backslash at the very end. The NUL string needs its length, or it would stop
    // after "nul".
    const std::string hostile[] = {
        "plain",       "line\nfeed",       "cr\rlf\n",    std::string("nul\0in", 6),
        "\x1b[31mred", "tab\tstays",       "back\\slash", "\\n literal",
        "\\\\",        "\\x41 not a byte", "end\\",       "\x7f del",
        "\\\x01",      "mixed\\\n\\r\\x",
    };
    for (const std::string &text : hostile) {
        SCOPED_TRACE(text);
        std::string escaped;
        plexorlog::appendEscaped(escaped, text);
        // The escaped form has to stay on one line and must not reach a terminal as control; the
        // tab is the one control character that is kept.
        for (char c : escaped)
            EXPECT_FALSE((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f);
        EXPECT_EQ(plexorlog::decodeEscapes(escaped), text);
    }
    std::string escaped;
    // The five bytes are a, backslash, n, b and escape. The backslash is doubled, so that decoding
    // gives back the two characters \n and not a line feed.
    plexorlog::appendEscaped(escaped, std::string("a\\nb\x1b", 5));
    EXPECT_EQ(escaped, "a\\\\nb\\x1b");
    // Sequences that are no known escape, or have too few or wrong hex digits, are kept as
    // written.
    EXPECT_EQ(plexorlog::decodeEscapes("\\q \\x4 \\xzz"), "\\q \\x4 \\xzz");
}

// The inside of a JSON string: what could end the string, break the line or
// is not UTF-8 is escaped; valid UTF-8 (here up to U+10FFFF) is kept.
TEST(PlexorLogTest, JsonStringsEscapeWhatIsNotPlainText) {
    const struct {
        std::string text, json;
    } rows[] = {
        {"q\"b\\", "q\\\"b\\\\"},
        {"\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
        {std::string("\0\x01\x1b\x7f", 4), "\\u0000\\u0001\\u001b\\u007f"},
        {"\xc3\xa9 \xf4\x8f\xbf\xbf", "\xc3\xa9 \xf4\x8f\xbf\xbf"},
        // Lone continuation, overlong, surrogate, beyond U+10FFFF, cut short.
        {"\x80\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82",
         "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"},
    };
    for (const auto &row : rows) {
        std::string json;
        plexorlog::appendJsonString(json, row.text);
        EXPECT_EQ(json, row.json) << row.text;
    }
}

}  // namespace
