// plexor-host on long sessions: the time per step and the peak memory of one
// run of a mixed session of 1,000, 10,000 and 100,000 steps.
//
// Each round of the session is ten steps: an applet registers for a message
// name of the round, a host message of that name is sent and its copies to
// the applet and the framework are expected, an application's framework
// message reaches the applet, a synchronous applet message is delivered (the
// plug-in sends it from a worker thread) and expected, and the applet
// unregisters, so the route table stays small. The session file is a repeat
// block, so its size does not grow with the rounds.
//
// Every length runs as its own plexor-host process (--quiet, output to
// /dev/null), three times; the median time and its peak resident set (from
// wait4) are shown. Usage:
//   bench_host [PLEXOR_HOST] [ROUNDS...]   (default: beside this program; 100 1000 10000)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

const int kStepsPerRound = 10;
const int kRepeats = 3;

std::string programFolder() {
    char path[4096];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) return ".";
    std::string text(path, static_cast<size_t>(length));
    return text.substr(0, text.rfind('/'));
}

std::string session(long rounds) {
    return "initialize app=bench.suite service=1 expect=0\n"
           "repeat " +
           std::to_string(rounds) +
           "\n"
           "  send message=ORBC.Plexor.registerMsg sourceID=bench.applet sourceVersion=1.0 \\\n"
           "       xmlData='<msgTypes><msgType>bench.note${i}</msgType></msgTypes>' "
           "expect=Success\n"
           "  send message=bench.note${i} xmlData='<note>${i}</note>' expect=Success\n"
           "  expect host message=bench.note${i} targetID=bench.applet\n"
           "  expect framework name=tarvik.SuiteMessage.bench.note${i}\n"
           "  deliver name=tarvik.SuiteMessage.bench.note${i} appID=bench.app appVersion=1.0 \\\n"
           "          data='<note>from outside ${i}</note>'\n"
           "  expect host message=bench.note${i} isMsgExternal=1\n"
           "  deliver name=tarvik.SuiteMessage.orbc.core.AppletMessage appID=bench.app "
           "appVersion=1.0 \\\n"
           "          data='<command><targetType>Applet</targetType>"
           "<targetID>bench.applet</targetID><message>bench.open${i}</message>"
           "<isAsync>false</isAsync><xmlData>x</xmlData></command>'\n"
           "  expect host message=bench.open${i} isMsgExternal=1\n"
           "  send message=ORBC.Plexor.unRegisterMsg sourceID=bench.applet sourceVersion=1.0 \\\n"
           "       xmlData='<msgTypes><msgType>bench.note${i}</msgType></msgTypes>' "
           "expect=Success\n"
           "  expect no host\n"
           "end\n"
           "finalize expect=0\n";
}

struct Run {
    bool ok = false;
    double seconds = 0;
    long peakKiB = 0;
};

Run runHost(const std::string &host, const std::string &sessionPath) {
    Run run;
    std::vector<std::string> args = {host, "--quiet", sessionPath};
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, host.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid) return run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakKiB = usage.ru_maxrss;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

}  // namespace

int main(int argc, char **argv) {
    std::string host = programFolder() + "/plexor-host";
    std::vector<long> rounds;
    for (int i = 1; i < argc; ++i) {
        char *end = nullptr;
        long value = std::strtol(argv[i], &end, 10);
        if (*end == '\0' && value > 0)
            rounds.push_back(value);
        else
            host = argv[i];
    }
    if (rounds.empty()) rounds = {100, 1000, 10000};

    char folder[] = "/tmp/plexor-host-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    std::printf("%10s %12s %14s %10s %14s\n", "steps", "seconds", "us per step", "ratio",
                "peak RSS MiB");
    double firstPerStep = 0;
    int status = 0;
    for (long count : rounds) {
        const std::string path = std::string(folder) + "/bench.session";
        std::ofstream(path) << session(count);
        // The median of three runs, so that a burst of load on the shared
        // machine does not make the figure.
        std::vector<Run> runs;
        for (int repeat = 0; repeat < kRepeats; ++repeat)
            runs.push_back(runHost(host, path));
        std::sort(runs.begin(), runs.end(),
                  [](const Run &a, const Run &b) { return a.seconds < b.seconds; });
        Run run = runs[runs.size() / 2];
        for (const Run &each : runs)
            run.ok = run.ok && each.ok;
        long steps = count * kStepsPerRound + 2;
        double perStep = run.seconds / static_cast<double>(steps) * 1e6;
        if (firstPerStep == 0) firstPerStep = perStep;
        std::printf("%10ld %12.3f %14.1f %9.2fx %14.1f%s\n", steps, run.seconds, perStep,
                    perStep / firstPerStep, static_cast<double>(run.peakKiB) / 1024.0,
                    run.ok ? "" : "  (the session failed)");
        std::fflush(stdout);
        if (!run.ok) status = 1;
        std::remove(path.c_str());
    }
    ::rmdir(folder);
    return status;
}
