// The plug-in's file target writing TRACE records beside what bounds or
// rivals it, from 1, 4, 8 and 16 threads of one process, from 4 processes of
// 4 threads on one file, and end to end through processMessage:
//
// - the floor: a loop that only takes the same kind of System V semaphore
//   (a BinaryLock of its own file), writes the bytes of one record line in one
//   write(2) and releases it, per record;
// - spdlog's basic_file_sink_mt with flush_on(trace), writing lines of the
//   same length (one write(2) per record as well).
//
// Every record is in the file when its call returns; none is synced to disk.
// Besides records per second each run shows records per write(2) of the
// target and the process's CPU time per record. The process benchmarks read
// the file back and count the lines that are torn, merged or lost.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "TestHost.h"
#include "logging/BinaryLock.h"
#include "logging/LogTargetDefault.h"
#include "logging/Logger.h"
#include "logging/LoggingCore.h"
#include "plexor/plexor.h"

namespace {

using plexor_bench::GoalKind;
using plexor_bench::RatioKind;
using tamber::BinaryLock;
using tamber::Logger;
using tamber::LoggingCore;
using tamber::LogTargetDefault;

const char *const kFormat = "Routing message %s to %d listeners";
const char *const kMessageName = "ORBC.Plexor.benchmark.message";
constexpr int kListeners = 8;

off_t fileSize(const std::string &path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

// Empties the file, creating it when missing.
void truncateFile(const std::string &path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        std::perror(path.c_str());
    else
        ::close(fd);
}

// Everything the one-process benchmarks share; built once, before any
// benchmark thread runs (from a Setup callback).
struct FileEnvironment {
    plexor_bench::TempFolder folder;
    std::string targetPath = folder.file("plexor.log");
    std::string floorPath = folder.file("floor.log");
    std::string spdlogPath = folder.file("spdlog.log");

    LogTargetDefault target{"bench-file"};
    Logger logger{"bench-file", "", "Plexor", "", ""};
    bool targetReady = false;

    // The floor: one line of the target's own format, its lock and file.
    std::string floorLine;
    BinaryLock floorLock;
    int floorFd = -1;

    std::shared_ptr<spdlog::logger> spdlogLogger;
    std::string spdlogPadding;

    FileEnvironment() {
        target.setLogLevel(tamber::LOG_LEVEL_TRACE);
        targetReady = target.setLogFile("plexor.log", folder.path().c_str()) &&
                      LoggingCore::getInstance()->registerTarget(&target);

        char message[256];
        std::snprintf(message, sizeof message, kFormat, kMessageName, kListeners);
        target.formatLog(0, tamber::LOG_LEVEL_TRACE, "", "Plexor", "", "", "", "", message,
                         floorLine);
        floorLine.push_back('\n');
        floorFd = ::open(floorPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        floorLock.create(floorPath, LogTargetDefault::kLockProjectNumber);

        // A pattern with a time, the level and the thread id, and a padding
        // that brings its lines to the length of the target's.
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(spdlogPath, true);
        spdlogLogger = std::make_shared<spdlog::logger>("bench", sink);
        spdlogLogger->set_pattern("%D %H:%M:%S:%e | [%l] |  | Plexor |  |  |  |  | %t | %v");
        spdlogLogger->set_level(spdlog::level::trace);
        spdlogLogger->flush_on(spdlog::level::trace);
        spdlogLogger->trace("Routing message {} to {} listeners{}", kMessageName, kListeners, "");
        const off_t written = fileSize(spdlogPath);
        const off_t wanted = static_cast<off_t>(floorLine.size());
        if (written > 0 && written < wanted)
            spdlogPadding.assign(static_cast<size_t>(wanted - written), ' ');
        spdlogLogger->trace("Routing message {} to {} listeners{}", kMessageName, kListeners,
                            spdlogPadding);
        if (fileSize(spdlogPath) != written + wanted)
            plexor_bench::setNote("spdlog",
                                  "warning: spdlog lines differ in length from the target's");
    }

    ~FileEnvironment() {
        LoggingCore::getInstance()->unregisterTarget(&target);
        if (floorFd >= 0) ::close(floorFd);
    }
};

FileEnvironment *gFiles = nullptr;

void setUpFiles(const benchmark::State &) {
    if (gFiles == nullptr) gFiles = new FileEnvironment;  // lives until the process ends
    truncateFile(gFiles->targetPath);
    truncateFile(gFiles->floorPath);
    truncateFile(gFiles->spdlogPath);
}

double processCpuSeconds() {
    struct timespec now {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The process's CPU time per record and, for the file target, records per
// write, over the timed loop of a multi-threaded run: taken by thread 0
// around its own loop, which the library starts and ends with the others.
class RunFigures {
public:
    explicit RunFigures(const benchmark::State &state) : mFirst(state.thread_index() == 0) {
        if (!mFirst) return;
        mStats = gFiles->target.writerStats();
        mCpu = processCpuSeconds();
    }
    // `withWrites` adds records per write of the target.
    void finish(benchmark::State &state, const char *name, bool withWrites) {
        if (!mFirst) return;
        const double records = static_cast<double>(state.iterations()) * state.threads();
        const double cpuNs = (processCpuSeconds() - mCpu) * 1e9 / records;
        state.counters["cpu_ns_per_record"] = cpuNs;
        if (withWrites) {
            const tamber::GroupWriter::Stats stats = gFiles->target.writerStats();
            const double writes = static_cast<double>(stats.writes - mStats.writes);
            if (writes > 0)
                state.counters["records_per_write"] =
                    static_cast<double>(stats.records - mStats.records) / writes;
        }
        noteCpu(name, state.threads(), cpuNs);
    }

private:
    // CPU time per record at each thread count against the 1-thread run.
    static void noteCpu(const char *name, int threads, double cpuNs) {
        static std::map<std::string, std::map<int, double>> figures;
        std::map<int, double> &byThreads = figures[name];
        byThreads[threads] = cpuNs;
        std::string note = std::string(name) + ", CPU time per record (ns) by threads:";
        const double single = byThreads.count(1) != 0 ? byThreads[1] : 0;
        for (const auto &entry : byThreads) {
            char figure[64];
            if (single > 0)
                std::snprintf(figure, sizeof figure, " %d: %.0f (%.2fx)", entry.first, entry.second,
                              entry.second / single);
            else
                std::snprintf(figure, sizeof figure, " %d: %.0f", entry.first, entry.second);
            note += figure;
        }
        plexor_bench::setNote(std::string("cpu ") + name, note);
    }

    bool mFirst;
    tamber::GroupWriter::Stats mStats{};
    double mCpu = 0;
};

void BM_FileTarget(benchmark::State &state) {
    if (!gFiles->targetReady) {
        state.SkipWithError("the file target did not register");
        return;
    }
    RunFigures figures(state);
    for (auto _ : state)
        gFiles->logger.trace(kFormat, kMessageName, kListeners);
    state.SetItemsProcessed(state.iterations());
    figures.finish(state, "file target", true);
}

void BM_Floor(benchmark::State &state) {
    const std::string &line = gFiles->floorLine;
    RunFigures figures(state);
    for (auto _ : state) {
        gFiles->floorLock.wait();
        if (::write(gFiles->floorFd, line.data(), line.size()) < 0) state.SkipWithError("write");
        gFiles->floorLock.release();
    }
    state.SetItemsProcessed(state.iterations());
    figures.finish(state, "floor", false);
}

void BM_Spdlog(benchmark::State &state) {
    spdlog::logger &logger = *gFiles->spdlogLogger;
    const std::string &padding = gFiles->spdlogPadding;
    RunFigures figures(state);
    for (auto _ : state)
        logger.trace("Routing message {} to {} listeners{}", kMessageName, kListeners, padding);
    state.SetItemsProcessed(state.iterations());
    figures.finish(state, "spdlog", false);
}

// The target and the floor in alternate blocks of records within one
// benchmark, each block timed on its own, so that the load of other work on
// the machine falls on both alike: the ratio the goal is judged by.
void BM_FileTargetAlternatingWithFloor(benchmark::State &state) {
    constexpr int kBlock = 64;
    using Clock = std::chrono::steady_clock;
    Clock::duration target{}, floor{};
    const std::string &line = gFiles->floorLine;
    bool targetFirst = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            const bool onTarget = (side == 0) == targetFirst;
            const auto start = Clock::now();
            for (int i = 0; i < kBlock; ++i) {
                if (onTarget) {
                    gFiles->logger.trace(kFormat, kMessageName, kListeners);
                } else {
                    gFiles->floorLock.wait();
                    if (::write(gFiles->floorFd, line.data(), line.size()) < 0)
                        state.SkipWithError("write");
                    gFiles->floorLock.release();
                }
            }
            (onTarget ? target : floor) += Clock::now() - start;
        }
        targetFirst = !targetFirst;
    }
    state.SetItemsProcessed(state.iterations() * 2 * kBlock);
    if (target.count() > 0)
        state.counters["target_vs_floor"] =
            std::chrono::duration<double>(floor) / std::chrono::duration<double>(target);
}

BENCHMARK(BM_FileTarget)
    ->Setup(setUpFiles)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->Threads(16)
    ->UseRealTime();
BENCHMARK(BM_FileTargetAlternatingWithFloor)->Setup(setUpFiles)->UseRealTime();
BENCHMARK(BM_Floor)
    ->Setup(setUpFiles)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->Threads(16)
    ->UseRealTime();
BENCHMARK(BM_Spdlog)
    ->Setup(setUpFiles)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->Threads(16)
    ->UseRealTime();

PLEXOR_BENCH_RATIO("file target / floor, 1 thread, alternating blocks",
                   "BM_FileTargetAlternatingWithFloor/real_time", "target_vs_floor",
                   RatioKind::kCounter, GoalKind::kAtLeast, 0.9);
PLEXOR_BENCH_RATIO("file target / floor, 1 thread, separate runs",
                   "BM_FileTarget/real_time/threads:1", "BM_Floor/real_time/threads:1",
                   RatioKind::kThroughput, GoalKind::kNone, 0);
PLEXOR_BENCH_RATIO("file target / spdlog, 1 thread", "BM_FileTarget/real_time/threads:1",
                   "BM_Spdlog/real_time/threads:1", RatioKind::kThroughput, GoalKind::kNone, 0);
#define PLEXOR_BENCH_VS_FLOOR(n)                                                                \
    PLEXOR_BENCH_RATIO("file target / floor, " #n " threads",                                   \
                       "BM_FileTarget/real_time/threads:" #n, "BM_Floor/real_time/threads:" #n, \
                       RatioKind::kThroughput, GoalKind::kNone, 0)
#define PLEXOR_BENCH_VS_SPDLOG(n)                                                                \
    PLEXOR_BENCH_RATIO("file target / spdlog, " #n " threads",                                   \
                       "BM_FileTarget/real_time/threads:" #n, "BM_Spdlog/real_time/threads:" #n, \
                       RatioKind::kThroughput, GoalKind::kAtLeast, 1.0)
PLEXOR_BENCH_VS_FLOOR(4);
PLEXOR_BENCH_VS_SPDLOG(4);
PLEXOR_BENCH_VS_FLOOR(8);
PLEXOR_BENCH_VS_SPDLOG(8);
PLEXOR_BENCH_VS_FLOOR(16);
PLEXOR_BENCH_VS_SPDLOG(16);
#undef PLEXOR_BENCH_VS_FLOOR
#undef PLEXOR_BENCH_VS_SPDLOG

// ---- four processes of four threads writing one file ----

constexpr int kProcesses = 4;
constexpr int kThreadsPerProcess = 4;
constexpr int kWriters = kProcesses * kThreadsPerProcess;
constexpr int kRecordsPerThread = 5000;

std::string recordMessage(int writer, int index) {
    char text[128];
    std::snprintf(text, sizeof text, "writer %d record %06d of the shared file", writer, index);
    return text;
}

// Reads the file back: every line must be a whole record line of one of the
// writers, each writer's records complete and in its own order.
struct FileCheck {
    long lines = 0;
    long tornOrMerged = 0;
    long lost = 0;
    long outOfOrder = 0;
};

FileCheck checkSharedFile(const std::string &path) {
    FileCheck check;
    std::ifstream in(path);
    std::vector<int> next(kWriters, 0);
    std::string line;
    while (std::getline(in, line)) {
        ++check.lines;
        // The message follows the last separator.
        const size_t last = line.rfind(" | ");
        if (last == std::string::npos) {
            ++check.tornOrMerged;
            continue;
        }
        const std::string message = line.substr(last + 3);
        int writer = -1, index = -1;
        if (std::sscanf(message.c_str(), "writer %d record %d", &writer, &index) != 2 ||
            writer < 0 || writer >= kWriters || message != recordMessage(writer, index)) {
            ++check.tornOrMerged;
            continue;
        }
        if (index != next[writer]) ++check.outOfOrder;
        next[writer] = index + 1;
    }
    for (int writer = 0; writer < kWriters; ++writer)
        check.lost += kRecordsPerThread - next[writer];
    return check;
}

// Runs `writer(process, thread)` on kThreadsPerProcess threads.
template <typename Writer>
bool runThreads(int process, Writer writer) {
    std::vector<std::thread> threads;
    std::atomic<bool> ok{true};
    for (int t = 0; t < kThreadsPerProcess; ++t)
        threads.emplace_back([&, t] {
            if (!writer(process * kThreadsPerProcess + t)) ok = false;
        });
    for (std::thread &thread : threads)
        thread.join();
    return ok;
}

// Forks the processes, lets them start together once all are ready, and
// returns the wall time from the start signal until the last one ended, and
// the CPU time of the children.
template <typename Process>
double runProcesses(Process process, bool &failed, double &cpuSeconds) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) {
        failed = true;
        return 0;
    }
    struct rusage before {};
    ::getrusage(RUSAGE_CHILDREN, &before);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            bool ok = process(p, [&] {
                char byte = 1;
                if (::write(ready[1], &byte, 1) != 1) return false;
                return ::read(go[0], &byte, 1) == 1;
            });
            ::_exit(ok ? 0 : 1);
        }
        if (pid < 0) failed = true;
        if (pid > 0) children.push_back(pid);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char byte = 0;
    for (size_t i = 0; i < children.size(); ++i)
        if (::read(ready[0], &byte, 1) != 1) failed = true;
    const auto start = std::chrono::steady_clock::now();
    char goBytes[kProcesses] = {};
    if (::write(go[1], goBytes, children.size()) != static_cast<ssize_t>(children.size()))
        failed = true;
    for (pid_t pid : children) {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failed = true;
    }
    const auto end = std::chrono::steady_clock::now();
    struct rusage after {};
    ::getrusage(RUSAGE_CHILDREN, &after);
    auto seconds = [](const timeval &time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
    };
    cpuSeconds = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
                 seconds(before.ru_stime);
    ::close(ready[0]);
    ::close(go[1]);
    return std::chrono::duration<double>(end - start).count();
}

template <typename Process>
void runProcessBenchmark(benchmark::State &state, const char *name, const std::string &path,
                         Process process) {
    // Every line written by every run of this benchmark is checked.
    static std::map<std::string, FileCheck> totals;
    FileCheck &total = totals[name];
    double cpu = 0;
    for (auto _ : state) {
        truncateFile(path);
        bool failed = false;
        double cpuSeconds = 0;
        const double seconds = runProcesses(process, failed, cpuSeconds);
        if (failed) {
            state.SkipWithError("a writer process failed");
            return;
        }
        state.SetIterationTime(seconds);
        cpu += cpuSeconds;
        const FileCheck check = checkSharedFile(path);
        total.lines += check.lines;
        total.tornOrMerged += check.tornOrMerged;
        total.lost += check.lost;
        total.outOfOrder += check.outOfOrder;
    }
    const double records = static_cast<double>(state.iterations()) * kWriters * kRecordsPerThread;
    state.SetItemsProcessed(static_cast<int64_t>(records));
    state.counters["cpu_ns_per_record"] = cpu * 1e9 / records;
    state.counters["torn_or_merged"] = static_cast<double>(total.tornOrMerged);
    state.counters["lost"] = static_cast<double>(total.lost);
    char note[256];
    std::snprintf(note, sizeof note,
                  "%s, all runs: %ld lines read back, %ld torn or merged, %ld lost, %ld out of "
                  "writer order",
                  name, total.lines, total.tornOrMerged, total.lost, total.outOfOrder);
    plexor_bench::setNote(name, note);
}

plexor_bench::TempFolder &processFolder() {
    static plexor_bench::TempFolder folder;
    return folder;
}

// The lines the target writes, made before the start, for the floor.
std::vector<std::string> formattedLines(int writer) {
    LogTargetDefault formatter("bench-format");
    std::vector<std::string> lines(kRecordsPerThread);
    for (int i = 0; i < kRecordsPerThread; ++i) {
        formatter.formatLog(0, tamber::LOG_LEVEL_TRACE, "", "Plexor", "", "", "", "",
                            recordMessage(writer, i).c_str(), lines[i]);
        lines[i].push_back('\n');
    }
    return lines;
}

void BM_FileTargetProcesses(benchmark::State &state) {
    const std::string folder = processFolder().path();
    const std::string path = processFolder().file("shared.log");
    runProcessBenchmark(state, "file target, 4 processes x 4 threads", path,
                        [folder](int process, auto startTogether) {
                            LogTargetDefault target("bench-processes");
                            target.setLogLevel(tamber::LOG_LEVEL_TRACE);
                            if (!target.setLogFile("shared.log", folder.c_str())) return false;
                            if (!LoggingCore::getInstance()->registerTarget(&target)) return false;
                            if (!startTogether()) return false;
                            const bool ok = runThreads(process, [](int writer) {
                                Logger logger("bench-processes", "", "Plexor", "", "");
                                for (int i = 0; i < kRecordsPerThread; ++i)
                                    logger.trace("writer %d record %06d of the shared file", writer,
                                                 i);
                                return true;
                            });
                            return LoggingCore::getInstance()->unregisterTarget(&target) && ok;
                        });
}

void BM_FloorProcesses(benchmark::State &state) {
    const std::string path = processFolder().file("floor.log");
    runProcessBenchmark(
        state, "floor, 4 processes x 4 threads", path, [path](int process, auto startTogether) {
            std::vector<std::vector<std::string>> lines;
            for (int t = 0; t < kThreadsPerProcess; ++t)
                lines.push_back(formattedLines(process * kThreadsPerProcess + t));
            BinaryLock lock;
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0 || !lock.create(path, LogTargetDefault::kLockProjectNumber) ||
                !startTogether())
                return false;
            const bool ok = runThreads(process, [&](int writer) {
                bool written = true;
                for (const std::string &line : lines[writer % kThreadsPerProcess]) {
                    lock.wait();
                    written = ::write(fd, line.data(), line.size()) ==
                                  static_cast<ssize_t>(line.size()) &&
                              written;
                    lock.release();
                }
                return written;
            });
            ::close(fd);
            return ok && lock.finalize();
        });
}

void BM_SpdlogProcesses(benchmark::State &state) {
    const std::string path = processFolder().file("spdlog.log");
    runProcessBenchmark(
        state, "spdlog, 4 processes x 4 threads", path, [path](int process, auto startTogether) {
            auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
            spdlog::logger logger("bench-processes", sink);
            logger.set_pattern("%D %H:%M:%S:%e | [%l] |  | Plexor |  |  |  |  | %t | %v");
            logger.set_level(spdlog::level::trace);
            logger.flush_on(spdlog::level::trace);
            if (!startTogether()) return false;
            return runThreads(process, [&logger](int writer) {
                for (int i = 0; i < kRecordsPerThread; ++i)
                    logger.trace("writer {} record {:06d} of the shared file", writer, i);
                return true;
            });
        });
}

BENCHMARK(BM_FileTargetProcesses)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorProcesses)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpdlogProcesses)->UseManualTime()->Unit(benchmark::kMillisecond);

PLEXOR_BENCH_RATIO("file target / floor, 4 processes x 4 threads",
                   "BM_FileTargetProcesses/manual_time", "BM_FloorProcesses/manual_time",
                   RatioKind::kThroughput, GoalKind::kAtLeast, 1.0);
PLEXOR_BENCH_RATIO("file target / spdlog, 4 processes x 4 threads",
                   "BM_FileTargetProcesses/manual_time", "BM_SpdlogProcesses/manual_time",
                   RatioKind::kThroughput, GoalKind::kNone, 0);

// ---- end to end: processMessage of an ordinary message ----

std::string binDir() {
    const char *dir = std::getenv("PLEXOR_BIN_DIR");
    return dir != nullptr && *dir != '\0' ? dir : PLEXOR_BENCH_BIN_DIR;
}

// The plug-in loaded once, logging to its own file ($HOME/.../plexor.log),
// and what its lines are compared with: the floor and spdlog writing lines
// of the same length.
struct EndToEnd {
    using InitializeFn = int32_t (*)(const char *, InitializationStructure *);
    using ProcessMessageFn = const char *(*)(MessageStruct *, char **);

    void *handle = nullptr;
    ProcessMessageFn processMessage = nullptr;
    std::string error;
    plexor_host::HostMessage message{"com.quillon.bench.note", "<note>an ordinary message</note>"};
    MessageStruct record{};
    std::string logPath;
    double linesPerMessage = 0;

    plexor_bench::TempFolder folder;
    std::string floorLine;
    BinaryLock floorLock;
    int floorFd = -1;
    std::shared_ptr<spdlog::logger> spdlogLogger;
    std::string spdlogText;

    EndToEnd() {
        const std::string path = binDir() + "/libplexor.so";
        // Its own logging lives until the process ends, so it stays mapped.
        handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (handle == nullptr) {
            const char *text = ::dlerror();
            error = text != nullptr ? text : "cannot load " + path;
            return;
        }
        auto initialize = reinterpret_cast<InitializeFn>(::dlsym(handle, "initialize"));
        processMessage = reinterpret_cast<ProcessMessageFn>(::dlsym(handle, "processMessage"));
        if (initialize == nullptr || processMessage == nullptr) {
            error = "an entry point is missing";
            return;
        }
        InitializationStructure init{};
        init.sendMessageFn = [](MessageStruct *, ReplyReleaseFn *) -> const char * {
            return nullptr;
        };
        const char *commandLine =
            "<CommandLineArguments ApplicationID=\"com.quillon.suite\" IsServiceInstance=\"1\">"
            "<appletID>Plexor</appletID></CommandLineArguments>";
        if (initialize(commandLine, &init) != 0) {
            error = "initialize failed";
            return;
        }
        message.sourceID = "com.quillon.editor";
        record = message.record();
        logPath = std::string(std::getenv("HOME")) + "/Library/Logs/Halvard/ORB/plexor.log";

        // Lines per message and their length, from a sample.
        truncateFile(logPath);
        constexpr int kSample = 200;
        for (int i = 0; i < kSample; ++i)
            send();
        std::ifstream in(logPath);
        std::string line;
        size_t lines = 0, bytes = 0;
        while (std::getline(in, line)) {
            ++lines;
            bytes += line.size() + 1;
        }
        linesPerMessage = static_cast<double>(lines) / kSample;
        const size_t lineLength = lines != 0 ? bytes / lines : 100;
        floorLine.assign(lineLength - 1, 'f');
        floorLine.push_back('\n');
        const std::string floorPath = folder.file("floor.log");
        floorFd = ::open(floorPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        floorLock.create(floorPath, LogTargetDefault::kLockProjectNumber);

        const std::string spdlogPath = folder.file("spdlog.log");
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(spdlogPath, true);
        spdlogLogger = std::make_shared<spdlog::logger>("bench-e2e", sink);
        spdlogLogger->set_pattern("%v");
        spdlogLogger->set_level(spdlog::level::trace);
        spdlogLogger->flush_on(spdlog::level::trace);
        // The pattern adds the line feed.
        spdlogText.assign(lineLength - 1, 's');
    }

    const char *send() {
        MessageStruct copy = record;
        char *out = nullptr;
        return processMessage(&copy, &out);
    }
};

EndToEnd *gEndToEnd = nullptr;

void setUpEndToEnd(const benchmark::State &) {
    if (gEndToEnd == nullptr) gEndToEnd = new EndToEnd;  // lives until the process ends
    if (!gEndToEnd->error.empty()) return;
    truncateFile(gEndToEnd->logPath);
}

bool endToEndReady(benchmark::State &state) {
    if (gEndToEnd->error.empty()) return true;
    state.SkipWithError(gEndToEnd->error.c_str());
    return false;
}

// Items are lines, so that the three compare per line.
void BM_EndToEnd(benchmark::State &state) {
    if (!endToEndReady(state)) return;
    for (auto _ : state)
        benchmark::DoNotOptimize(gEndToEnd->send());
    state.SetItemsProcessed(
        static_cast<int64_t>(static_cast<double>(state.iterations()) * gEndToEnd->linesPerMessage));
    if (state.thread_index() == 0) state.counters["lines_per_message"] = gEndToEnd->linesPerMessage;
}

void BM_EndToEndFloor(benchmark::State &state) {
    if (!endToEndReady(state)) return;
    const std::string &line = gEndToEnd->floorLine;
    for (auto _ : state) {
        gEndToEnd->floorLock.wait();
        if (::write(gEndToEnd->floorFd, line.data(), line.size()) < 0) state.SkipWithError("write");
        gEndToEnd->floorLock.release();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_EndToEndSpdlog(benchmark::State &state) {
    if (!endToEndReady(state)) return;
    spdlog::logger &logger = *gEndToEnd->spdlogLogger;
    const std::string &text = gEndToEnd->spdlogText;
    for (auto _ : state)
        logger.trace(text);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_EndToEnd)
    ->Setup(setUpEndToEnd)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->Threads(16)
    ->UseRealTime();
BENCHMARK(BM_EndToEndFloor)->Setup(setUpEndToEnd)->Threads(1)->UseRealTime();
BENCHMARK(BM_EndToEndSpdlog)
    ->Setup(setUpEndToEnd)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->Threads(16)
    ->UseRealTime();

PLEXOR_BENCH_RATIO("end to end per line / floor, 1 thread", "BM_EndToEnd/real_time/threads:1",
                   "BM_EndToEndFloor/real_time/threads:1", RatioKind::kThroughput,
                   GoalKind::kAtLeast, 1 / 1.3);
#define PLEXOR_BENCH_E2E(n)                                                               \
                                                                                          \
    PLEXOR_BENCH_RATIO("end to end per line / spdlog, " #n " threads",                    \
                       "BM_EndToEnd/real_time/threads:" #n,                               \
                       "BM_EndToEndSpdlog/real_time/threads:" #n, RatioKind::kThroughput, \
                       GoalKind::kAtLeast, 1.0)
PLEXOR_BENCH_E2E(1);
PLEXOR_BENCH_E2E(4);
PLEXOR_BENCH_E2E(8);
PLEXOR_BENCH_E2E(16);
#undef PLEXOR_BENCH_E2E

}  // namespace

int main(int argc, char **argv) {
    return plexor_bench::benchMain(argc, argv);
}
