// The shared main of the benchmark executables and its ratio table.
#include "BenchSupport.h"

#include <benchmark/benchmark.h>
#include <ftw.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

namespace plexor_bench {

namespace {

// Project number of the log files' semaphore key.
constexpr int kLockProjectNumber = 11;

std::vector<RatioSpec> &ratios() {
    static std::vector<RatioSpec> specs;
    return specs;
}

std::vector<std::pair<std::string, std::string>> &notes() {
    static std::vector<std::pair<std::string, std::string>> lines;
    return lines;
}

int removeEntry(const char *path, const struct stat *, int type, struct FTW *) {
    if (type == FTW_F) {
        const key_t key = ::ftok(path, kLockProjectNumber);
        const int id = key == -1 ? -1 : ::semget(key, 0, 0);
        if (id != -1) ::semctl(id, 0, IPC_RMID);
    }
    ::remove(path);
    return 0;
}

// What the table needs of one run.
struct Figure {
    double itemsPerSecond = 0;
    double secondsPerIteration = 0;
    std::map<std::string, double> counters;
};

// The console output as usual, and the figures of every run kept by name.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal.
    RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        // Of the aggregates of repetitions only the median is shown.
        std::vector<Run> shown;
        for (const Run &run : runs)
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name == "median")
                shown.push_back(run);
        if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
        for (const Run &run : runs) {
            if (run.error_occurred || run.iterations == 0) continue;
            // With repetitions the median stands for the run; a single run
            // stands for itself.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) continue;
            const std::string name = run.run_name.str();
            if (!median && mMedians.count(name) != 0) continue;
            Figure figure;
            auto rate = run.counters.find("items_per_second");
            if (rate != run.counters.end()) figure.itemsPerSecond = rate->second.value;
            for (const auto &counter : run.counters)
                figure.counters[counter.first] = counter.second.value;
            figure.secondsPerIteration =
                run.real_accumulated_time / static_cast<double>(run.iterations);
            if (median) {
                // The aggregate's time is already per iteration.
                figure.secondsPerIteration = run.GetAdjustedRealTime() / unitsPerSecond(run);
                mMedians.insert(name);
            }
            mFigures[name] = figure;
        }
    }

    const Figure *find(const std::string &name) const {
        auto found = mFigures.find(name);
        return found == mFigures.end() ? nullptr : &found->second;
    }

private:
    static double unitsPerSecond(const Run &run) {
        switch (run.time_unit) {
            case benchmark::kNanosecond:
                return 1e9;
            case benchmark::kMicrosecond:
                return 1e6;
            case benchmark::kMillisecond:
                return 1e3;
            default:
                return 1;
        }
    }

    std::map<std::string, Figure> mFigures;
    std::set<std::string> mMedians;
};

void printRatios(const RatioReporter &reporter) {
    bool header = false;
    for (const RatioSpec &entry : ratios()) {
        const Figure *first = reporter.find(entry.first);
        const bool counter =
            entry.kind == RatioKind::kCounter || entry.kind == RatioKind::kCounterCost;
        const Figure *second = counter ? first : reporter.find(entry.second);
        if (first == nullptr || second == nullptr) continue;
        double ratio = 0;
        if (counter) {
            auto counter = first->counters.find(entry.second);
            if (counter == first->counters.end()) continue;
            ratio = counter->second;
        } else if (entry.kind == RatioKind::kThroughput) {
            if (second->itemsPerSecond <= 0) continue;
            ratio = first->itemsPerSecond / second->itemsPerSecond;
        } else {
            if (second->secondsPerIteration <= 0) continue;
            ratio = first->secondsPerIteration / second->secondsPerIteration;
        }
        if (!header) {
            std::printf("\nRatios of this run (%ld cores online)\n",
                        ::sysconf(_SC_NPROCESSORS_ONLN));
            std::printf("%-84s %8s  %s\n", "comparison", "ratio", "goal");
            header = true;
        }
        const char *what = entry.kind == RatioKind::kCost || entry.kind == RatioKind::kCounterCost
                               ? "time"
                               : "records/s";
        char goal[64] = "-";
        if (entry.goalKind != GoalKind::kNone) {
            const bool met =
                entry.goalKind == GoalKind::kAtLeast ? ratio >= entry.goal : ratio <= entry.goal;
            std::snprintf(goal, sizeof goal, "%s %.2fx: %s",
                          entry.goalKind == GoalKind::kAtLeast ? ">=" : "<=", entry.goal,
                          met ? "met" : "NOT met");
        }
        std::string label = std::string(entry.label) + " (" + what + ")";
        std::printf("%-84s %7.2fx  %s\n", label.c_str(), ratio, goal);
    }
    for (const auto &note : notes())
        std::printf("%s\n", note.second.c_str());
    std::fflush(stdout);
}

}  // namespace

TempFolder::TempFolder() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/plexor-bench-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    mPath = buffer.data();
}

TempFolder::~TempFolder() {
    ::nftw(mPath.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool registerRatio(const RatioSpec &entry) {
    ratios().push_back(entry);
    return true;
}

void setNote(const std::string &key, const std::string &note) {
    for (auto &entry : notes())
        if (entry.first == key) {
            entry.second = note;
            return;
        }
    notes().emplace_back(key, note);
}

int benchMain(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    auto home = std::make_unique<TempFolder>();
    ::setenv("HOME", home->path().c_str(), 1);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatios(reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace plexor_bench
