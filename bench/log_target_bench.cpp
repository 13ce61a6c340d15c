// The plug-in's file target writing TRACE records, from one thread, from four
// threads and from four processes, beside what bounds or rivals it:
//
// - the floor: a loop that only takes the same kind of System V semaphore
//   (a BinaryLock of its own file), writes the bytes of one record line in one
//   write(2) and releases it;
// - spdlog's basic_file_sink_mt with flush_on(trace), writing lines of the
//   same length (one write(2) per record as well);
// - four processes doing unlocked single write(2) calls with O_APPEND.
//
// Every record is one write(2) (or one write of several whole records); none
// is synced to disk. The process benchmarks read the file back and count the
// lines that are torn, merged or lost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "logging/BinaryLock.h"
#include "logging/LogTargetDefault.h"
#include "logging/Logger.h"
#include "logging/LoggingCore.h"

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

void BM_FileTarget(benchmark::State &state) {
    if (!gFiles->targetReady) {
        state.SkipWithError("the file target did not register");
        return;
    }
    for (auto _ : state)
        gFiles->logger.trace(kFormat, kMessageName, kListeners);
    state.SetItemsProcessed(state.iterations());
}

void BM_Floor(benchmark::State &state) {
    const std::string &line = gFiles->floorLine;
    for (auto _ : state) {
        gFiles->floorLock.wait();
        if (::write(gFiles->floorFd, line.data(), line.size()) < 0) state.SkipWithError("write");
        gFiles->floorLock.release();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Spdlog(benchmark::State &state) {
    spdlog::logger &logger = *gFiles->spdlogLogger;
    const std::string &padding = gFiles->spdlogPadding;
    for (auto _ : state)
        logger.trace("Routing message {} to {} listeners{}", kMessageName, kListeners, padding);
    state.SetItemsProcessed(state.iterations());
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

BENCHMARK(BM_FileTarget)->Setup(setUpFiles)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_FileTargetAlternatingWithFloor)->Setup(setUpFiles)->UseRealTime();
BENCHMARK(BM_Floor)->Setup(setUpFiles)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Spdlog)->Setup(setUpFiles)->Threads(1)->Threads(4)->UseRealTime();

PLEXOR_BENCH_RATIO("file target / floor, 1 thread, alternating blocks",
                   "BM_FileTargetAlternatingWithFloor/real_time", "target_vs_floor",
                   RatioKind::kCounter, GoalKind::kAtLeast, 0.9);
PLEXOR_BENCH_RATIO("file target / floor, 1 thread, separate runs",
                   "BM_FileTarget/real_time/threads:1", "BM_Floor/real_time/threads:1",
                   RatioKind::kThroughput, GoalKind::kNone, 0);
PLEXOR_BENCH_RATIO("file target / spdlog, 1 thread", "BM_FileTarget/real_time/threads:1",
                   "BM_Spdlog/real_time/threads:1", RatioKind::kThroughput, GoalKind::kNone, 0);
PLEXOR_BENCH_RATIO("file target / floor, 4 threads", "BM_FileTarget/real_time/threads:4",
                   "BM_Floor/real_time/threads:4", RatioKind::kThroughput, GoalKind::kNone, 0);
PLEXOR_BENCH_RATIO("file target / spdlog, 4 threads", "BM_FileTarget/real_time/threads:4",
                   "BM_Spdlog/real_time/threads:4", RatioKind::kThroughput, GoalKind::kAtLeast,
                   1.0);

// ---- four processes writing one file ----

constexpr int kProcesses = 4;
constexpr int kRecordsPerProcess = 20000;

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
    std::vector<int> next(kProcesses, 0);
    std::string line;
    while (std::getline(in, line)) {
        ++check.lines;
        // Ten columns; the message is the last one.
        size_t columns = 1, at = 0, last = 0;
        while ((at = line.find(" | ", at)) != std::string::npos) {
            ++columns;
            at += 3;
            last = at;
        }
        if (columns != 10) {
            ++check.tornOrMerged;
            continue;
        }
        const std::string message = line.substr(last);
        int writer = -1, index = -1;
        if (std::sscanf(message.c_str(), "writer %d record %d", &writer, &index) != 2 ||
            writer < 0 || writer >= kProcesses || message != recordMessage(writer, index)) {
            ++check.tornOrMerged;
            continue;
        }
        if (index != next[writer]) ++check.outOfOrder;
        next[writer] = index + 1;
    }
    for (int writer = 0; writer < kProcesses; ++writer)
        check.lost += kRecordsPerProcess - next[writer];
    return check;
}

// Forks the writers, lets them start together once all are ready, and
// returns the wall time from the start signal until the last one ended.
template <typename Writer>
double runWriters(Writer writer, bool &failed) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) {
        failed = true;
        return 0;
    }
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            bool ok = writer(p, [&] {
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
    ::close(ready[0]);
    ::close(go[1]);
    return std::chrono::duration<double>(end - start).count();
}

template <typename Writer>
void runProcessBenchmark(benchmark::State &state, const char *name, const std::string &path,
                         Writer writer) {
    // Every line written by every run of this benchmark is checked.
    static std::map<std::string, FileCheck> totals;
    FileCheck &total = totals[name];
    for (auto _ : state) {
        truncateFile(path);
        bool failed = false;
        const double seconds = runWriters(writer, failed);
        if (failed) {
            state.SkipWithError("a writer process failed");
            return;
        }
        state.SetIterationTime(seconds);
        const FileCheck check = checkSharedFile(path);
        total.lines += check.lines;
        total.tornOrMerged += check.tornOrMerged;
        total.lost += check.lost;
        total.outOfOrder += check.outOfOrder;
    }
    state.SetItemsProcessed(state.iterations() * kProcesses * kRecordsPerProcess);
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

void BM_FileTargetProcesses(benchmark::State &state) {
    const std::string folder = processFolder().path();
    const std::string path = processFolder().file("shared.log");
    runProcessBenchmark(state, "file target, 4 processes", path,
                        [folder](int writer, auto startTogether) {
                            LogTargetDefault target("bench-processes");
                            target.setLogLevel(tamber::LOG_LEVEL_TRACE);
                            if (!target.setLogFile("shared.log", folder.c_str())) return false;
                            if (!LoggingCore::getInstance()->registerTarget(&target)) return false;
                            Logger logger("bench-processes", "", "Plexor", "", "");
                            if (!startTogether()) return false;
                            for (int i = 0; i < kRecordsPerProcess; ++i)
                                logger.trace("writer %d record %06d of the shared file", writer, i);
                            return LoggingCore::getInstance()->unregisterTarget(&target);
                        });
}

void BM_AppendProcesses(benchmark::State &state) {
    const std::string path = processFolder().file("append.log");
    runProcessBenchmark(
        state, "unlocked O_APPEND, 4 processes", path, [path](int writer, auto startTogether) {
            // The very lines the target would write, made before the start.
            LogTargetDefault formatter("bench-format");
            std::vector<std::string> lines(kRecordsPerProcess);
            for (int i = 0; i < kRecordsPerProcess; ++i) {
                formatter.formatLog(0, tamber::LOG_LEVEL_TRACE, "", "Plexor", "", "", "", "",
                                    recordMessage(writer, i).c_str(), lines[i]);
                lines[i].push_back('\n');
            }
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0 || !startTogether()) return false;
            bool ok = true;
            for (const std::string &line : lines)
                ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                     ok;
            ::close(fd);
            return ok;
        });
}

BENCHMARK(BM_FileTargetProcesses)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendProcesses)->UseManualTime()->Unit(benchmark::kMillisecond);

PLEXOR_BENCH_RATIO("file target / unlocked O_APPEND writes, 4 processes",
                   "BM_FileTargetProcesses/manual_time", "BM_AppendProcesses/manual_time",
                   RatioKind::kThroughput, GoalKind::kNone, 0);

}  // namespace

int main(int argc, char **argv) {
    return plexor_bench::benchMain(argc, argv);
}
