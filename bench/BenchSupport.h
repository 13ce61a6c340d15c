// What every benchmark executable shares: a private home folder, temporary
// folders, and a main that prints each ratio of the run beside the figures.
//
// A benchmark file declares its comparisons with PLEXOR_BENCH_RATIO; after
// every benchmark has run, benchMain prints one row per comparison whose two
// sides both ran (a --benchmark_filter may leave some out), with the ratio and
// whether its goal is met. Figures are taken from the same run only.
//
// Threads: the registry is filled by static initialisers and read by main
// after the benchmarks ran; nothing here is used from benchmark threads.
#pragma once

#include <string>

namespace plexor_bench {

// A folder below $TMPDIR (or /tmp) removed with its content when the object
// dies. Semaphore sets keyed by files in it are removed first.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;

    const std::string &path() const { return mPath; }
    std::string file(const std::string &name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

// How a ratio reads its two runs.
enum class RatioKind {
    // items per second of the first over the second: higher is faster.
    kThroughput,
    // time per iteration of the first over the second: lower is cheaper.
    kCost,
    // a ratio the benchmark `first` measured itself, in its counter `second`
    // (for sides measured alternately within one benchmark): of records per
    // second (kCounter) or of time (kCounterCost).
    kCounter,
    kCounterCost,
};

// How the ratio is judged; kNone only reports it.
enum class GoalKind { kNone, kAtLeast, kAtMost };

struct RatioSpec {
    const char *label;
    // Run names as the library reports them, e.g. "BM_Floor/threads:4/real_time".
    const char *first;
    const char *second;
    RatioKind kind;
    GoalKind goalKind;
    double goal;
};

// Adds a comparison; returns a value only so that it can run at static
// initialisation.
bool registerRatio(const RatioSpec &entry);

// A line printed under the ratio table (file checks, counts), in the order
// the keys were first set; setting a key again replaces its line. Called
// from benchmark code on the main thread.
void setNote(const std::string &key, const std::string &note);

// Points HOME at a fresh temporary folder for the process, runs the
// benchmarks selected on the command line, then prints the ratio table.
int benchMain(int argc, char **argv);

}  // namespace plexor_bench

#define PLEXOR_BENCH_CONCAT2(a, b) a##b
#define PLEXOR_BENCH_CONCAT(a, b) PLEXOR_BENCH_CONCAT2(a, b)
#define PLEXOR_BENCH_RATIO(...)                                                             \
    static const bool PLEXOR_BENCH_CONCAT(plexorBenchRatio, __COUNTER__) [[maybe_unused]] = \
        ::plexor_bench::registerRatio(::plexor_bench::RatioSpec{__VA_ARGS__})
