// The whole plug-in, loaded from the build's bin folder with dlopen as a host
// loads it, beside the stand-in wrapper library:
//
// - processMessage of an ordinary host message with 0, 2 and 8 internal and
//   as many external listeners, the host's logging function discarding,
//   against a floor that makes the same host and wrapper calls (sends and
//   logging calls, counted on the plug-in's own run) with prepared records,
//   the two in alternating blocks of one benchmark;
// - one registration message of N message types, with the logging function
//   discarding and with the plug-in's own file target. The message prints the
//   whole table at TRACE once, after its last type;
// - processMessage from 1 to 16 threads at once, of a message with no
//   listener and of one with two internal listeners, through a copy of the
//   plug-in beside a wrapper that keeps nothing (bin/bench-quiet/).
//
// The host callbacks only count. The stand-in keeps a copy of every record
// sent to it, so both sides forget them every few thousand iterations,
// outside the timing.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "PluginHarness.h"
#include "messaging/MessageObject.h"
#include "plexor/plexor.h"
#include "plexor/tarvik_wrapper.h"

namespace {

using plexor_bench::GoalKind;
using plexor_bench::RatioKind;

const char *const kMessageName = "bench.message";
const char *const kPayload =
    "<document><path>/Users/someone/Documents/report.txt</path><size>18342</size></document>";

using plexor_bench::countingSend;
using plexor_bench::discardingLog;
using plexor_bench::gHostSends;
using plexor_bench::gLogCalls;
using plexor_bench::HostRecord;
using plexor_bench::Plugin;
using plexor_bench::plugin;
using plexor_bench::process;
using plexor_bench::SideFigures;
using plexor_bench::SideTimes;

std::string msgTypes(int count, const std::string &prefix) {
    std::string xml = "<msgTypes>";
    for (int i = 0; i < count; ++i)
        xml += "<msgType>" + prefix + std::to_string(i) + "</msgType>";
    return xml + "</msgTypes>";
}

// The listener counts measured; each has a message name of its own, so that
// one applet serves all of them and every side runs in the same benchmark.
constexpr int kListenerCounts[] = {0, 2, 8};
constexpr int kSides = static_cast<int>(std::size(kListenerCounts));

std::string messageName(int listeners) {
    return std::string(kMessageName) + "." + std::to_string(listeners);
}

// An ordinary message to an application that listens to nothing.
HostRecord ordinaryMessage(const std::string &name) {
    HostRecord msg;
    msg.targetID = "com.quillon.viewer";
    msg.targetVersion = "4.2.0";
    msg.targetInstanceID = "2";
    msg.message = name;
    msg.xmlData = kPayload;
    msg.requestID = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
    return msg;
}

// What one processMessage of an ordinary message costs in calls, counted on
// the plug-in's own run and replayed by the floor.
struct CallCounts {
    long hostSends = 0;
    long wrapperSends = 0;
    long logCalls = 0;
};

// The same host and wrapper calls as one processMessage, with records made
// beforehand: each internal listener's host record, each framework record,
// and the logging calls with a prepared text.
class Floor {
public:
    Floor(const std::string &name, const CallCounts &counts)
        : mCounts(counts),
          mWrapperName("tarvik.SuiteMessage." + name),
          mLogText(std::string("Message received from Core = ") + kPayload) {
        const HostRecord base = ordinaryMessage(name);
        mHostRecords.assign(static_cast<size_t>(counts.hostSends), base);
        for (size_t i = 0; i < mHostRecords.size(); ++i) {
            mHostRecords[i].targetID = "com.quillon.applet" + std::to_string(i);
            mHostRecords[i].sourceID = "Plexor";
            mHostRecords[i].isAsync = true;
        }
        for (const HostRecord &record : mHostRecords)
            mHostMessages.push_back(record.record());
        for (long i = 0; i < counts.wrapperSends; ++i)
            mAppIds.push_back("com.quillon.app" + std::to_string(i));
        for (const std::string &appId : mAppIds) {
            TarvikWrapperMsg msg{};
            msg.name = mWrapperName.c_str();
            msg.data = kPayload;
            msg.appID = appId.c_str();
            msg.appVersion = "1";
            mWrapperMessages.push_back(msg);
        }
    }
    Floor(const Floor &) = delete;
    Floor &operator=(const Floor &) = delete;

    void run(TarvikSendMessageFn wrapperSend) {
        for (long i = 0; i < mCounts.logCalls; ++i)
            discardingLog(10, "Plexor", "MessageRouter", "", "", "%s", mLogText.c_str());
        for (MessageStruct &msg : mHostMessages) {
            ReplyReleaseFn release = nullptr;
            benchmark::DoNotOptimize(countingSend(&msg, &release));
        }
        for (TarvikWrapperMsg &msg : mWrapperMessages)
            benchmark::DoNotOptimize(wrapperSend(&msg));
    }

private:
    CallCounts mCounts;
    std::string mWrapperName;
    std::string mLogText;
    std::vector<HostRecord> mHostRecords;
    std::vector<MessageStruct> mHostMessages;
    std::vector<std::string> mAppIds;
    std::vector<TarvikWrapperMsg> mWrapperMessages;
};

// One listener count: the plug-in's message and the floor that replays its
// calls.
struct Side {
    int listeners = 0;
    HostRecord host;
    CallCounts counts;
    std::unique_ptr<Floor> floor;
};

// processMessage and its floor for every listener count, alternating
// (plexor_bench::alternate). The figures are the counters: time per call of
// each side (ns) and their ratios.
void BM_ProcessMessageAlternatingWithFloor(benchmark::State &state) {
    constexpr int kBlock = plexor_bench::kAlternationBlock;
    using Clock = std::chrono::steady_clock;
    Plugin &p = plugin();
    if (!p.error.empty() || !p.start(true)) {
        state.SkipWithError(p.error.empty() ? "the plug-in did not start" : p.error.c_str());
        return;
    }
    Side sides[kSides];
    for (int s = 0; s < kSides; ++s) {
        Side &side = sides[s];
        side.listeners = kListenerCounts[s];
        side.host = ordinaryMessage(messageName(side.listeners));
        if (!plexor_bench::registerListeners(side.listeners, messageName(side.listeners))) {
            state.SkipWithError("a listener did not register");
            p.stop();
            return;
        }
    }
    for (Side &side : sides) {
        p.stub.reset();
        const long sends = gHostSends.load(), logs = gLogCalls.load();
        process(side.host);
        side.counts = {gHostSends.load() - sends, p.stub.sentCount(), gLogCalls.load() - logs};
        if (side.counts.wrapperSends == 0) {
            state.SkipWithError("the addressee got nothing");
            p.stop();
            return;
        }
        side.floor = std::make_unique<Floor>(side.host.message, side.counts);
    }

    // A copy of the host record into a MessageObject, which the host path
    // no longer makes (it reads the record in place): timed alone, in a
    // block of its own each round, to show what reading in place saves.
    MessageObject copy;
    const MessageStruct copied = sides[0].host.record();
    std::chrono::steady_clock::duration copyTime{};

    MessageStruct prepared[kSides];
    for (int k = 0; k < kSides; ++k)
        prepared[k] = sides[k].host.record();
    std::vector<SideTimes> times(kSides);
    plexor_bench::alternate(
        state, times,
        [&](size_t k, bool onPlugin) {
            for (int i = 0; i < kBlock; ++i) {
                if (onPlugin) {
                    MessageStruct msg = prepared[k];
                    char *out = nullptr;
                    benchmark::DoNotOptimize(p.processMessage(&msg, &out));
                } else {
                    sides[k].floor->run(p.wrapperSend);
                }
            }
        },
        [&] {
            const auto copyStart = Clock::now();
            for (int i = 0; i < kBlock; ++i) {
                copy.assign(copied);
                benchmark::DoNotOptimize(copy.xmlData.data());
            }
            copyTime += Clock::now() - copyStart;
        });
    const double calls = static_cast<double>(state.iterations()) * kBlock;
    double pluginNs[kSides] = {}, floorNs[kSides] = {};
    for (int s = 0; s < kSides; ++s) {
        const Side &side = sides[s];
        const SideFigures figures =
            plexor_bench::reportSide(state, times[s], std::to_string(side.listeners));
        pluginNs[s] = figures.pluginNs;
        floorNs[s] = figures.floorNs;
        state.counters["calls_" + std::to_string(side.listeners)] = static_cast<double>(
            side.counts.hostSends + side.counts.wrapperSends + side.counts.logCalls);
    }
    const double copyNs = std::chrono::duration<double, std::nano>(copyTime).count() / calls;
    state.counters["record_copy_ns"] = copyNs;
    if (floorNs[0] > 0) state.counters["record_copy_vs_floor_0"] = copyNs / floorNs[0];
    if (pluginNs[1] > 0) state.counters["plugin_8_vs_2"] = pluginNs[2] / pluginNs[1];
    if (floorNs[1] > 0) state.counters["floor_8_vs_2"] = floorNs[2] / floorNs[1];
    // Cost per added listener from 2 to 8 over that from 0 to 2: 1 when the
    // cost is a straight line in the number of listeners.
    const double firstSlope = (pluginNs[1] - pluginNs[0]) / 2;
    if (firstSlope > 0)
        state.counters["slope_2to8_vs_0to2"] = (pluginNs[2] - pluginNs[1]) / 6 / firstSlope;
    p.stop();
}

BENCHMARK(BM_ProcessMessageAlternatingWithFloor)->MinTime(1.0);

const char *const kAlternating = "BM_ProcessMessageAlternatingWithFloor/min_time:1.000";
PLEXOR_BENCH_RATIO("processMessage / floor, 0 listeners", kAlternating, "vs_floor_0",
                   RatioKind::kCounterCost, GoalKind::kAtMost, 2.0);
PLEXOR_BENCH_RATIO("processMessage / floor, 2+2 listeners", kAlternating, "vs_floor_2",
                   RatioKind::kCounterCost, GoalKind::kAtMost, 2.0);
PLEXOR_BENCH_RATIO("processMessage / floor, 8+8 listeners", kAlternating, "vs_floor_8",
                   RatioKind::kCounterCost, GoalKind::kAtMost, 2.0);
PLEXOR_BENCH_RATIO("host record copy (not made) / floor, 0 listeners", kAlternating,
                   "record_copy_vs_floor_0", RatioKind::kCounterCost, GoalKind::kNone, 0);
PLEXOR_BENCH_RATIO("processMessage 8+8 / 2+2 listeners", kAlternating, "plugin_8_vs_2",
                   RatioKind::kCounterCost, GoalKind::kNone, 0);
PLEXOR_BENCH_RATIO("floor 8+8 / 2+2 listeners", kAlternating, "floor_8_vs_2",
                   RatioKind::kCounterCost, GoalKind::kNone, 0);
PLEXOR_BENCH_RATIO("processMessage cost per listener, 2 to 8 / 0 to 2", kAlternating,
                   "slope_2to8_vs_0to2", RatioKind::kCounterCost, GoalKind::kNone, 0);

// ---- registration of N message types ----

std::string pluginLogFile() {
    return std::string(std::getenv("HOME")) + "/Library/Logs/Halvard/ORB/plexor.log";
}

void runRegistration(benchmark::State &state, bool hostLogging) {
    Plugin &p = plugin();
    const int types = static_cast<int>(state.range(0));
    if (!p.error.empty()) {
        state.SkipWithError(p.error.c_str());
        return;
    }
    HostRecord registration;
    registration.message = "ORBC.Plexor.registerMsg";
    registration.xmlData = msgTypes(types, "bench.type.");
    registration.sourceID = "com.quillon.applet";
    for (auto _ : state) {
        // A fresh applet with empty tables (and an empty log file) each time.
        state.PauseTiming();
        if (!p.start(hostLogging)) {
            state.SkipWithError("the plug-in did not start");
            break;
        }
        // An absent log file is as empty as a truncated one.
        if (!hostLogging && ::truncate(pluginLogFile().c_str(), 0) != 0 && errno != ENOENT) {
            state.SkipWithError("the log file could not be emptied");
            p.stop();
            break;
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(process(registration));
        state.PauseTiming();
        p.stop();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * types);
}

void BM_Registration(benchmark::State &state) {
    runRegistration(state, true);
}

void BM_RegistrationFileTarget(benchmark::State &state) {
    runRegistration(state, false);
}

BENCHMARK(BM_Registration)->RangeMultiplier(10)->Range(10, 1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegistrationFileTarget)
    ->RangeMultiplier(10)
    ->Range(10, 1000)
    ->Unit(benchmark::kMillisecond);

PLEXOR_BENCH_RATIO("registration 100 / 10 types, logging discarded", "BM_Registration/100",
                   "BM_Registration/10", RatioKind::kCost, GoalKind::kNone, 0);
PLEXOR_BENCH_RATIO("registration 1000 / 100 types, logging discarded", "BM_Registration/1000",
                   "BM_Registration/100", RatioKind::kCost, GoalKind::kNone, 0);
PLEXOR_BENCH_RATIO("registration 100 / 10 types, file target", "BM_RegistrationFileTarget/100",
                   "BM_RegistrationFileTarget/10", RatioKind::kCost, GoalKind::kNone, 0);
PLEXOR_BENCH_RATIO("registration 1000 / 100 types, file target", "BM_RegistrationFileTarget/1000",
                   "BM_RegistrationFileTarget/100", RatioKind::kCost, GoalKind::kNone, 0);
PLEXOR_BENCH_RATIO("registration of 1000 types, file target / logging discarded",
                   "BM_RegistrationFileTarget/1000", "BM_Registration/1000", RatioKind::kCost,
                   GoalKind::kNone, 0);

// ---- routing from several threads at once ----

// A copy of the plug-in from bin/bench-quiet/, beside the wrapper that keeps
// nothing, with host callbacks that do nothing at all (no counter either,
// which every thread would write): what is left shared between threads is
// the plug-in's own. Two internal applets listen for kListenedName.
const char *const kListenedName = "bench.listened";

int silentLog(int, const char *, const char *, const char *, const char *, const char *, ...) {
    return 0;
}

struct QuietPlugin {
    Plugin::ProcessMessageFn processMessage = nullptr;
    std::string error;

    QuietPlugin() {
        const std::string path = plexor_bench::binDir() + "/bench-quiet/libplexor.so";
        // Stays loaded until the process ends.
        void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (handle == nullptr) {
            error = "cannot load " + path;
            return;
        }
        auto initialize = reinterpret_cast<Plugin::InitializeFn>(::dlsym(handle, "initialize"));
        processMessage =
            reinterpret_cast<Plugin::ProcessMessageFn>(::dlsym(handle, "processMessage"));
        InitializationStructure init{};
        init.sendMessageFn = [](MessageStruct *, ReplyReleaseFn *) -> const char * {
            return nullptr;
        };
        init.logMessageFn = &silentLog;
        if (initialize == nullptr || processMessage == nullptr ||
            initialize("<CommandLineArguments ApplicationID=\"com.quillon.suite\" "
                       "IsServiceInstance=\"1\"/>",
                       &init) != 0) {
            error = "cannot start " + path;
            return;
        }
        for (const char *applet : {"applet.a", "applet.b"}) {
            plexor_host::HostMessage registration(
                "ORBC.Plexor.registerMsg",
                "<msgTypes><msgType>" + std::string(kListenedName) + "</msgType></msgTypes>");
            registration.sourceID = applet;
            MessageStruct record = registration.record();
            char *out = nullptr;
            processMessage(&record, &out);
        }
    }
};

QuietPlugin &quietPlugin() {
    static QuietPlugin *loaded = new QuietPlugin;  // lives until the process ends
    return *loaded;
}

// processMessage of one message (0 or 2 listeners) on every thread of the
// benchmark at once; items per second over all threads.
void BM_RoutingThreads(benchmark::State &state) {
    QuietPlugin &loaded = quietPlugin();
    if (!loaded.error.empty()) {
        state.SkipWithError(loaded.error.c_str());
        return;
    }
    HostRecord message;
    message.message = state.range(0) == 0 ? kMessageName : kListenedName;
    message.xmlData = kPayload;
    const MessageStruct record = message.record();
    for (auto _ : state) {
        MessageStruct copy = record;
        char *out = nullptr;
        benchmark::DoNotOptimize(loaded.processMessage(&copy, &out));
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RoutingThreads)
    ->Arg(0)
    ->Arg(2)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->Threads(16)
    ->UseRealTime();

#define PLEXOR_BENCH_THREADS(listeners, threads) \
    "BM_RoutingThreads/" #listeners "/real_time/threads:" #threads
PLEXOR_BENCH_RATIO("routing from 16 / 1 threads, 0 listeners, messages/s",
                   PLEXOR_BENCH_THREADS(0, 16), PLEXOR_BENCH_THREADS(0, 1), RatioKind::kThroughput,
                   GoalKind::kNone, 0);
PLEXOR_BENCH_RATIO("routing from 16 / 1 threads, 2 internal listeners, messages/s",
                   PLEXOR_BENCH_THREADS(2, 16), PLEXOR_BENCH_THREADS(2, 1), RatioKind::kThroughput,
                   GoalKind::kNone, 0);
#undef PLEXOR_BENCH_THREADS

}  // namespace

int main(int argc, char **argv) {
    return plexor_bench::benchMain(argc, argv);
}
