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
// The sides of a comparison write the same number of records and run
// alternately in one benchmark: each repetition runs every side once, in an
// order drawn at random, so that the load of other work on the machine falls
// on all sides alike. Each side's figures are the medians over the
// repetitions (records per second, the process's CPU time per record), each
// ratio the ratio of those medians, and its "min" the lowest ratio of one
// repetition. The process benchmarks read the file back and count the lines
// that are torn, merged, lost or out of their thread's order.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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
    // The same pattern into a sink that drops every line.
    std::shared_ptr<spdlog::logger> spdlogNull;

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
        spdlogNull = std::make_shared<spdlog::logger>(
            "bench-null", std::make_shared<spdlog::sinks::null_sink_mt>());
        spdlogNull->set_pattern("%D %H:%M:%S:%e | [%l] |  | Plexor |  |  |  |  | %t | %v");
        spdlogNull->set_level(spdlog::level::trace);
        spdlogNull->flush_on(spdlog::level::trace);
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

// ---- sides run alternately ----

// The wall and CPU time of one run of a side.
struct SideRun {
    double seconds;
    double cpuSeconds;
};

// One side of a comparison: run(records) writes that many records in all.
struct Side {
    std::string name;
    std::function<SideRun(int records)> run;
};

constexpr int kRepetitions = 7;
// Records of each side in each repetition of the thread benchmarks.
constexpr int kThreadRecords = 48000;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Each side's figures, one per repetition.
struct SideFigures {
    std::vector<double> rates;  // records per second
    std::vector<double> cpuNs;  // CPU time per record
};

std::vector<SideFigures> runAlternately(const std::vector<Side> &sides, int records) {
    static std::mt19937 generator{std::random_device{}()};
    std::vector<SideFigures> figures(sides.size());
    std::vector<size_t> order(sides.size());
    std::iota(order.begin(), order.end(), size_t{0});
    for (int repetition = 0; repetition < kRepetitions; ++repetition) {
        std::shuffle(order.begin(), order.end(), generator);
        for (size_t index : order) {
            const SideRun run = sides[index].run(records);
            figures[index].rates.push_back(records / run.seconds);
            figures[index].cpuNs.push_back(run.cpuSeconds * 1e9 / records);
        }
    }
    return figures;
}

// Counters of every side (NAME_per_s, NAME_cpu_ns: medians) and of each pair
// of sides a, b: a_vs_b (throughput, ratio of the medians), a_vs_b_min (the
// lowest of one repetition), a_time_vs_b (time per record, ratio of the
// medians), a_cpu_vs_b and a_cpu_vs_b_max (CPU time per record: ratio of the
// medians, the highest of one repetition).
void reportSides(benchmark::State &state, const std::vector<Side> &sides,
                 const std::vector<SideFigures> &figures,
                 const std::vector<std::pair<size_t, size_t>> &pairs) {
    for (size_t i = 0; i < sides.size(); ++i) {
        state.counters[sides[i].name + "_per_s"] = median(figures[i].rates);
        state.counters[sides[i].name + "_cpu_ns"] = median(figures[i].cpuNs);
    }
    for (const auto &pair : pairs) {
        const SideFigures &a = figures[pair.first];
        const SideFigures &b = figures[pair.second];
        const std::string key = sides[pair.first].name + "_%s" + sides[pair.second].name;
        auto name = [&key](const char *infix, const char *suffix) {
            char text[128];
            std::snprintf(text, sizeof text, key.c_str(), infix);
            return std::string(text) + suffix;
        };
        double lowest = 0, highestCpu = 0;
        for (size_t r = 0; r < a.rates.size(); ++r) {
            const double ratio = a.rates[r] / b.rates[r];
            const double cpu = a.cpuNs[r] / b.cpuNs[r];
            if (r == 0 || ratio < lowest) lowest = ratio;
            if (r == 0 || cpu > highestCpu) highestCpu = cpu;
        }
        state.counters[name("vs_", "")] = median(a.rates) / median(b.rates);
        state.counters[name("vs_", "_min")] = lowest;
        state.counters[name("time_vs_", "")] = median(b.rates) / median(a.rates);
        state.counters[name("cpu_vs_", "")] = median(a.cpuNs) / median(b.cpuNs);
        state.counters[name("cpu_vs_", "_max")] = highestCpu;
    }
}

// Runs body(thread, records) on `threads` threads started together, the
// records split evenly between them: the wall time from the start until the
// last one ended, and the process's CPU time meanwhile.
template <typename Body>
SideRun runOnThreads(int threads, int records, Body body) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            ++ready;
            while (!go)
                std::this_thread::yield();
            body(t, records / threads);
        });
    while (ready < threads)
        std::this_thread::yield();
    const double cpu = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    go = true;
    for (std::thread &worker : workers)
        worker.join();
    const auto end = std::chrono::steady_clock::now();
    return {std::chrono::duration<double>(end - start).count(), processCpuSeconds() - cpu};
}

// The target's records per write(2) and groups per turn over its runs.
struct WriterFigures {
    tamber::GroupWriter::Stats total{};
    void add(const tamber::GroupWriter::Stats &before, const tamber::GroupWriter::Stats &after) {
        total.records += after.records - before.records;
        total.writes += after.writes - before.writes;
        total.turns += after.turns - before.turns;
    }
    void report(benchmark::State &state) const {
        if (total.writes == 0 || total.turns == 0) return;
        state.counters["records_per_write"] =
            static_cast<double>(total.records) / static_cast<double>(total.writes);
        state.counters["groups_per_turn"] =
            static_cast<double>(total.writes) / static_cast<double>(total.turns);
    }
};

void floorRecord(BinaryLock &lock, int fd, const std::string &line) {
    lock.wait();
    if (::write(fd, line.data(), line.size()) < 0) std::perror("write");
    lock.release();
}

// The target, the floor and spdlog from `threads` threads, the same records
// on each side.
void BM_ThreadsAlternating(benchmark::State &state) {
    if (!gFiles->targetReady) {
        state.SkipWithError("the file target did not register");
        return;
    }
    const int threads = static_cast<int>(state.range(0));
    WriterFigures writer;
    std::vector<Side> sides = {
        {"target",
         [&](int records) {
             const tamber::GroupWriter::Stats before = gFiles->target.writerStats();
             const SideRun run = runOnThreads(threads, records, [](int, int count) {
                 for (int i = 0; i < count; ++i)
                     gFiles->logger.trace(kFormat, kMessageName, kListeners);
             });
             writer.add(before, gFiles->target.writerStats());
             return run;
         }},
        {"floor",
         [&](int records) {
             return runOnThreads(threads, records, [](int, int count) {
                 for (int i = 0; i < count; ++i)
                     floorRecord(gFiles->floorLock, gFiles->floorFd, gFiles->floorLine);
             });
         }},
        {"spdlog",
         [&](int records) {
             return runOnThreads(threads, records, [](int, int count) {
                 spdlog::logger &logger = *gFiles->spdlogLogger;
                 for (int i = 0; i < count; ++i)
                     logger.trace("Routing message {} to {} listeners{}", kMessageName, kListeners,
                                  gFiles->spdlogPadding);
             });
         }},
    };
    std::vector<std::pair<size_t, size_t>> pairs = {{0, 1}, {0, 2}};
    if (threads == 1) {
        // What formatting a record costs spdlog when nothing is written: a
        // lower bound of any logger's work beyond the floor's.
        sides.push_back({"spdlognull", [&](int records) {
                             return runOnThreads(threads, records, [](int, int count) {
                                 spdlog::logger &logger = *gFiles->spdlogNull;
                                 for (int i = 0; i < count; ++i)
                                     logger.trace("Routing message {} to {} listeners{}",
                                                  kMessageName, kListeners, gFiles->spdlogPadding);
                             });
                         }});
        pairs.emplace_back(3, 1);
        // The floor's record, then spdlog formatting one into that sink: how
        // near the floor a logger comes that does no more than spdlog's
        // formatting beside the floor's lock and write, between system calls
        // as a logger's work falls.
        sides.push_back({"floorformat", [&](int records) {
                             return runOnThreads(threads, records, [](int, int count) {
                                 spdlog::logger &logger = *gFiles->spdlogNull;
                                 for (int i = 0; i < count; ++i) {
                                     floorRecord(gFiles->floorLock, gFiles->floorFd,
                                                 gFiles->floorLine);
                                     logger.trace("Routing message {} to {} listeners{}",
                                                  kMessageName, kListeners, gFiles->spdlogPadding);
                                 }
                             });
                         }});
        pairs.emplace_back(4, 1);
    }
    for (auto _ : state) {
        const std::vector<SideFigures> figures = runAlternately(sides, kThreadRecords);
        reportSides(state, sides, figures, pairs);
    }
    writer.report(state);
}

// The target and the floor in alternate blocks of records within one
// benchmark, each block timed on its own: the finest interleaving, for the
// one-thread ratio.
void BM_FileTargetAlternatingWithFloor(benchmark::State &state) {
    constexpr int kBlock = 64;
    using Clock = std::chrono::steady_clock;
    Clock::duration target{}, floor{};
    bool targetFirst = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            const bool onTarget = (side == 0) == targetFirst;
            const auto start = Clock::now();
            for (int i = 0; i < kBlock; ++i) {
                if (onTarget)
                    gFiles->logger.trace(kFormat, kMessageName, kListeners);
                else
                    floorRecord(gFiles->floorLock, gFiles->floorFd, gFiles->floorLine);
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

// The writer alone (prepared lines, the same lock and file writes) with
// other choices of how it waits and how long a turn lasts, against its
// defaults.
class FdSink final : public tamber::GroupWriter::Sink {
public:
    explicit FdSink(int fd) : mFd(fd) {}
    void groupStarted(tamber::LockWait, tamber::GroupWriter::Batch &) override {}
    void writeRecord(const tamber::GroupWriter::Record &record,
                     tamber::GroupWriter::Batch &batch) override {
        batch.append(record.line, record.length);
    }
    void output(const char *data, size_t size) override {
        if (::write(mFd, data, size) < 0) std::perror("write");
    }

private:
    int mFd;
};

void BM_WriterChoicesAlternating(benchmark::State &state) {
    using Options = tamber::GroupWriter::Options;
    const int threads = static_cast<int>(state.range(0));
    auto options = [](std::chrono::nanoseconds spin, int groups, bool wakeWhole) {
        Options chosen;
        chosen.spinBound = spin;
        chosen.groupsPerHold = groups;
        chosen.holderWakesWholeGroup = wakeWhole;
        return chosen;
    };
    using std::chrono::microseconds;
    const Options defaults;
    auto spinners = [&defaults](int most) {
        Options chosen = defaults;
        chosen.maxSpinners = most;
        return chosen;
    };
    const std::vector<std::pair<std::string, Options>> choices = {
        {"defaults", defaults},
        {"spin0", options(microseconds(0), defaults.groupsPerHold, false)},
        {"spin5", options(microseconds(5), defaults.groupsPerHold, false)},
        {"spin50", options(microseconds(50), defaults.groupsPerHold, false)},
        {"turn1", options(defaults.spinBound, 1, false)},
        {"turn4", options(defaults.spinBound, 4, false)},
        {"wakeall", options(defaults.spinBound, defaults.groupsPerHold, true)},
        {"spinners2", spinners(2)},
        {"spinners4", spinners(4)},
        {"spinners8", spinners(8)},
    };
    const std::string line = gFiles->floorLine.substr(0, gFiles->floorLine.size() - 1);
    FdSink sink(gFiles->floorFd);
    std::vector<std::unique_ptr<tamber::GroupWriter>> writers;
    std::vector<Side> sides;
    for (const auto &choice : choices) {
        writers.push_back(std::make_unique<tamber::GroupWriter>(sink, choice.second));
        tamber::GroupWriter *writer = writers.back().get();
        writer->setLock(&gFiles->floorLock);
        sides.push_back(
            {choice.first, [threads, writer, &line](int records) {
                 return runOnThreads(threads, records, [writer, &line](int, int count) {
                     const tamber::GroupWriter::Record record{line.c_str(), line.size(), 0};
                     for (int i = 0; i < count; ++i)
                         writer->write(record);
                 });
             }});
    }
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t i = 1; i < sides.size(); ++i)
        pairs.emplace_back(i, 0);
    for (auto _ : state)
        reportSides(state, sides, runAlternately(sides, kThreadRecords), pairs);
}

BENCHMARK(BM_ThreadsAlternating)
    ->Setup(setUpFiles)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_FileTargetAlternatingWithFloor)->Setup(setUpFiles)->UseRealTime();
BENCHMARK(BM_WriterChoicesAlternating)
    ->Setup(setUpFiles)
    ->Arg(8)
    ->Arg(16)
    ->Iterations(1)
    ->UseRealTime();

#define PLEXOR_BENCH_THREADS(n) "BM_ThreadsAlternating/" #n "/iterations:1/real_time"
PLEXOR_BENCH_RATIO("file target / floor, 1 thread", PLEXOR_BENCH_THREADS(1), "target_vs_floor",
                   RatioKind::kCounter, GoalKind::kAtLeast, 0.95);
PLEXOR_BENCH_RATIO("file target / floor, 1 thread, alternating blocks of 64",
                   "BM_FileTargetAlternatingWithFloor/real_time", "target_vs_floor",
                   RatioKind::kCounter, GoalKind::kNone, 0);
PLEXOR_BENCH_RATIO("file target / spdlog, 1 thread", PLEXOR_BENCH_THREADS(1), "target_vs_spdlog",
                   RatioKind::kCounter, GoalKind::kNone, 0);
PLEXOR_BENCH_RATIO("spdlog formatting a record, nothing written / floor, 1 thread",
                   PLEXOR_BENCH_THREADS(1), "spdlognull_time_vs_floor", RatioKind::kCounterCost,
                   GoalKind::kNone, 0);
PLEXOR_BENCH_RATIO(
    "the floor, then spdlog formatting the record, nothing more written / floor, "
    "1 thread",
    PLEXOR_BENCH_THREADS(1), "floorformat_vs_floor", RatioKind::kCounter, GoalKind::kNone, 0);
#define PLEXOR_BENCH_VS_SPDLOG(n, goal)                                                            \
    PLEXOR_BENCH_RATIO("file target / spdlog, " #n " threads", PLEXOR_BENCH_THREADS(n),            \
                       "target_vs_spdlog", RatioKind::kCounter, GoalKind::kAtLeast, goal);         \
    PLEXOR_BENCH_RATIO("file target / spdlog, " #n " threads, lowest repetition",                  \
                       PLEXOR_BENCH_THREADS(n), "target_vs_spdlog_min", RatioKind::kCounter,       \
                       GoalKind::kAtLeast, goal);                                                  \
    PLEXOR_BENCH_RATIO("CPU per record, file target / spdlog, " #n " threads, highest repetition", \
                       PLEXOR_BENCH_THREADS(n), "target_cpu_vs_spdlog_max",                        \
                       RatioKind::kCounterCost, GoalKind::kAtMost, 1.0);                           \
    PLEXOR_BENCH_RATIO("file target / floor, " #n " threads", PLEXOR_BENCH_THREADS(n),             \
                       "target_vs_floor", RatioKind::kCounter, GoalKind::kNone, 0)
PLEXOR_BENCH_VS_SPDLOG(4, 1.0);
PLEXOR_BENCH_VS_SPDLOG(8, 1.5);
PLEXOR_BENCH_VS_SPDLOG(16, 1.5);
#undef PLEXOR_BENCH_VS_SPDLOG
#undef PLEXOR_BENCH_THREADS
#define PLEXOR_BENCH_CHOICE(n, choice)                                                         \
    PLEXOR_BENCH_RATIO("writer alone, " #choice " / defaults, " #n " threads",                 \
                       "BM_WriterChoicesAlternating/" #n "/iterations:1/real_time",            \
                       #choice "_vs_defaults", RatioKind::kCounter, GoalKind::kNone, 0);       \
    PLEXOR_BENCH_RATIO("writer alone, CPU per record, " #choice " / defaults, " #n " threads", \
                       "BM_WriterChoicesAlternating/" #n "/iterations:1/real_time",            \
                       #choice "_cpu_vs_defaults", RatioKind::kCounterCost, GoalKind::kNone, 0)
PLEXOR_BENCH_CHOICE(8, spin0);
PLEXOR_BENCH_CHOICE(8, spin5);
PLEXOR_BENCH_CHOICE(8, spin50);
PLEXOR_BENCH_CHOICE(8, turn1);
PLEXOR_BENCH_CHOICE(8, turn4);
PLEXOR_BENCH_CHOICE(8, wakeall);
PLEXOR_BENCH_CHOICE(8, spinners2);
PLEXOR_BENCH_CHOICE(8, spinners4);
PLEXOR_BENCH_CHOICE(8, spinners8);
PLEXOR_BENCH_CHOICE(16, spin0);
PLEXOR_BENCH_CHOICE(16, spin5);
PLEXOR_BENCH_CHOICE(16, spin50);
PLEXOR_BENCH_CHOICE(16, turn1);
PLEXOR_BENCH_CHOICE(16, turn4);
PLEXOR_BENCH_CHOICE(16, wakeall);
PLEXOR_BENCH_CHOICE(16, spinners2);
PLEXOR_BENCH_CHOICE(16, spinners4);
PLEXOR_BENCH_CHOICE(16, spinners8);
#undef PLEXOR_BENCH_CHOICE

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

// Every line written by every run of a side is checked; the totals go into
// a note under the table.
template <typename Process>
SideRun runProcessSide(const char *name, const std::string &path, Process process) {
    static std::map<std::string, FileCheck> totals;
    FileCheck &total = totals[name];
    truncateFile(path);
    bool failed = false;
    double cpuSeconds = 0;
    const double seconds = runProcesses(process, failed, cpuSeconds);
    const FileCheck check = checkSharedFile(path);
    total.lines += check.lines;
    total.tornOrMerged += check.tornOrMerged;
    total.lost += check.lost;
    total.outOfOrder += check.outOfOrder;
    char note[256];
    std::snprintf(note, sizeof note,
                  "%s, all runs: %ld lines read back, %ld torn or merged, %ld lost, %ld out of "
                  "writer order%s",
                  name, total.lines, total.tornOrMerged, total.lost, total.outOfOrder,
                  failed ? "; A WRITER PROCESS FAILED" : "");
    plexor_bench::setNote(name, note);
    return {seconds, cpuSeconds};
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

SideRun fileTargetProcesses() {
    const std::string folder = processFolder().path();
    const std::string path = processFolder().file("shared.log");
    return runProcessSide(
        "file target, 4 processes x 4 threads", path, [folder](int process, auto startTogether) {
            LogTargetDefault target("bench-processes");
            target.setLogLevel(tamber::LOG_LEVEL_TRACE);
            if (!target.setLogFile("shared.log", folder.c_str())) return false;
            if (!LoggingCore::getInstance()->registerTarget(&target)) return false;
            if (!startTogether()) return false;
            const bool ok = runThreads(process, [](int writer) {
                Logger logger("bench-processes", "", "Plexor", "", "");
                for (int i = 0; i < kRecordsPerThread; ++i)
                    logger.trace("writer %d record %06d of the shared file", writer, i);
                return true;
            });
            return LoggingCore::getInstance()->unregisterTarget(&target) && ok;
        });
}

SideRun floorProcesses() {
    const std::string path = processFolder().file("floor.log");
    return runProcessSide(
        "floor, 4 processes x 4 threads", path, [path](int process, auto startTogether) {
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

SideRun spdlogProcesses() {
    const std::string path = processFolder().file("spdlog.log");
    return runProcessSide(
        "spdlog, 4 processes x 4 threads", path, [path](int process, auto startTogether) {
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

// The three sides, the same records (kWriters x kRecordsPerThread) on each.
void BM_ProcessesAlternating(benchmark::State &state) {
    const std::vector<Side> sides = {
        {"target", [](int) { return fileTargetProcesses(); }},
        {"floor", [](int) { return floorProcesses(); }},
        {"spdlog", [](int) { return spdlogProcesses(); }},
    };
    for (auto _ : state)
        reportSides(state, sides, runAlternately(sides, kWriters * kRecordsPerThread),
                    {{0, 1}, {0, 2}});
}

BENCHMARK(BM_ProcessesAlternating)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

const char *const kProcessesRun = "BM_ProcessesAlternating/iterations:1/real_time";
PLEXOR_BENCH_RATIO("file target / floor, 4 processes x 4 threads", kProcessesRun, "target_vs_floor",
                   RatioKind::kCounter, GoalKind::kAtLeast, 1.0);
PLEXOR_BENCH_RATIO("file target / spdlog, 4 processes x 4 threads", kProcessesRun,
                   "target_vs_spdlog", RatioKind::kCounter, GoalKind::kNone, 0);
PLEXOR_BENCH_RATIO("CPU per record, file target / spdlog, 4 processes x 4 threads", kProcessesRun,
                   "target_cpu_vs_spdlog", RatioKind::kCounterCost, GoalKind::kNone, 0);

// ---- end to end: processMessage of an ordinary message ----

std::string binDir() {
    const char *dir = std::getenv("PLEXOR_BIN_DIR");
    return dir != nullptr && *dir != '\0' ? dir : PLEXOR_BENCH_BIN_DIR;
}

// A copy of the plug-in loaded once from `dir` (with the wrapper beside it),
// initialised as a service instance with no host logging function, so that
// it logs to its own file ($HOME/.../plexor.log), and the ordinary message it
// is sent.
struct LoadedPlugin {
    using InitializeFn = int32_t (*)(const char *, InitializationStructure *);
    using ProcessMessageFn = const char *(*)(MessageStruct *, char **);

    ProcessMessageFn processMessage = nullptr;
    std::string error;
    plexor_host::HostMessage message{"com.quillon.bench.note", "<note>an ordinary message</note>"};
    MessageStruct record{};

    explicit LoadedPlugin(const std::string &dir) {
        const std::string path = dir + "/libplexor.so";
        // Its own logging lives until the process ends, so it stays mapped.
        void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (handle == nullptr) {
            const char *text = ::dlerror();
            error = text != nullptr ? text : "cannot load " + path;
            return;
        }
        auto initialize = reinterpret_cast<InitializeFn>(::dlsym(handle, "initialize"));
        processMessage = reinterpret_cast<ProcessMessageFn>(::dlsym(handle, "processMessage"));
        if (initialize == nullptr || processMessage == nullptr) {
            error = "an entry point is missing in " + path;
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
            error = "initialize failed for " + path;
            return;
        }
        // The plug-in hands each message to the stand-in wrapper it loaded
        // from its folder, which only counts them here: keeping a copy of
        // every one, under its lock, is the test double's work, not the
        // plug-in's.
        void *wrapper = ::dlopen((dir + "/TarvikWrapper.so").c_str(),
                                 RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD | RTLD_NODELETE);
        if (wrapper != nullptr) {
            auto countOnly =
                reinterpret_cast<void (*)(bool)>(::dlsym(wrapper, "tarvikStubSetCountSendsOnly"));
            if (countOnly != nullptr) countOnly(true);
            ::dlclose(wrapper);
        }
        message.sourceID = "com.quillon.editor";
        record = message.record();
    }

    const char *send() {
        MessageStruct copy = record;
        char *out = nullptr;
        return processMessage(&copy, &out);
    }
};

// The lines of the log file that `kSample` messages of `plugin` write, and
// their length in bytes.
struct SampledLines {
    double perMessage = 0;
    size_t length = 100;
};

SampledLines sampleLines(LoadedPlugin &plugin, const std::string &logPath) {
    truncateFile(logPath);
    constexpr int kSample = 200;
    for (int i = 0; i < kSample; ++i)
        plugin.send();
    std::ifstream in(logPath);
    std::string line;
    size_t lines = 0, bytes = 0;
    while (std::getline(in, line)) {
        ++lines;
        bytes += line.size() + 1;
    }
    SampledLines sampled;
    sampled.perMessage = static_cast<double>(lines) / kSample;
    if (lines != 0) sampled.length = bytes / lines;
    return sampled;
}

// The plug-in beside the stand-in wrapper, and what its lines are compared
// with: the floor and spdlog writing lines of the same length.
struct EndToEnd {
    LoadedPlugin plugin{binDir()};
    std::string error;
    std::string logPath;
    double linesPerMessage = 0;

    plexor_bench::TempFolder folder;
    std::string floorLine;
    BinaryLock floorLock;
    int floorFd = -1;
    std::shared_ptr<spdlog::logger> spdlogLogger;
    std::string spdlogText;

    EndToEnd() {
        error = plugin.error;
        if (!error.empty()) return;
        logPath = std::string(std::getenv("HOME")) + "/Library/Logs/Halvard/ORB/plexor.log";

        // Lines per message and their length, from a sample.
        const SampledLines sampled = sampleLines(plugin, logPath);
        linesPerMessage = sampled.perMessage;
        const size_t lineLength = sampled.length;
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

// The side that sends `plugin` as many messages from `threads` threads as
// make `records` lines.
Side pluginSide(const char *name, LoadedPlugin &plugin, double linesPerMessage, int threads) {
    if (linesPerMessage <= 0) linesPerMessage = 1;
    return {name, [&plugin, linesPerMessage, threads](int records) {
                const int messages = static_cast<int>(records / linesPerMessage + 0.5);
                // Per line, as the other sides count.
                return runOnThreads(threads, messages, [&plugin](int, int count) {
                    for (int i = 0; i < count; ++i)
                        benchmark::DoNotOptimize(plugin.send());
                });
            }};
}

// processMessage, the floor and spdlog from `threads` threads, the same
// lines on each side: the plug-in's side sends as many messages as make
// that many lines.
void BM_EndToEndAlternating(benchmark::State &state) {
    if (!endToEndReady(state)) return;
    const int threads = static_cast<int>(state.range(0));
    const std::vector<Side> sides = {
        pluginSide("e2e", gEndToEnd->plugin, gEndToEnd->linesPerMessage, threads),
        {"floor",
         [&](int records) {
             return runOnThreads(threads, records, [](int, int count) {
                 for (int i = 0; i < count; ++i)
                     floorRecord(gEndToEnd->floorLock, gEndToEnd->floorFd, gEndToEnd->floorLine);
             });
         }},
        {"spdlog",
         [&](int records) {
             return runOnThreads(threads, records, [](int, int count) {
                 spdlog::logger &logger = *gEndToEnd->spdlogLogger;
                 for (int i = 0; i < count; ++i)
                     logger.trace(gEndToEnd->spdlogText);
             });
         }},
    };
    for (auto _ : state)
        reportSides(state, sides, runAlternately(sides, kThreadRecords), {{0, 1}, {0, 2}});
    state.counters["lines_per_message"] = gEndToEnd->linesPerMessage;
}

BENCHMARK(BM_EndToEndAlternating)
    ->Setup(setUpEndToEnd)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Iterations(1)
    ->UseRealTime();

#define PLEXOR_BENCH_E2E(n) "BM_EndToEndAlternating/" #n "/iterations:1/real_time"
PLEXOR_BENCH_RATIO("end to end per line / floor, 1 thread", PLEXOR_BENCH_E2E(1),
                   "e2e_time_vs_floor", RatioKind::kCounterCost, GoalKind::kAtMost, 1.2);
PLEXOR_BENCH_RATIO("end to end per line / spdlog, 1 thread", PLEXOR_BENCH_E2E(1),
                   "e2e_time_vs_spdlog", RatioKind::kCounterCost, GoalKind::kNone, 0);
PLEXOR_BENCH_RATIO("end to end per line / spdlog, 4 threads", PLEXOR_BENCH_E2E(4),
                   "e2e_time_vs_spdlog", RatioKind::kCounterCost, GoalKind::kAtMost, 1.2);
PLEXOR_BENCH_RATIO("end to end per line / spdlog, 8 threads", PLEXOR_BENCH_E2E(8),
                   "e2e_time_vs_spdlog", RatioKind::kCounterCost, GoalKind::kAtMost, 1.0);
PLEXOR_BENCH_RATIO("end to end per line / spdlog, 16 threads", PLEXOR_BENCH_E2E(16),
                   "e2e_time_vs_spdlog", RatioKind::kCounterCost, GoalKind::kAtMost, 0.8);
#undef PLEXOR_BENCH_E2E

}  // namespace

int main(int argc, char **argv) {
    return plexor_bench::benchMain(argc, argv);
}
