// The framework road of the whole plug-in, loaded from the build's bin folder
// with dlopen as a host loads it, beside the stand-in wrapper: an ordinary
// record handed to receiveTarvikMsg as the wrapper hands it,
//
// - in the service instance, with 2 and 8 internal applets and as many
//   external applications registered for its name;
// - in a normal instance, with nobody listening, so that it is forwarded to
//   the service instance;
//
// each against a floor that makes the same host and wrapper calls with the
// very records they received on the plug-in's own run, prepared beforehand
// (the least work: the record's name is read, the calls are made), the two in
// alternating blocks of one benchmark.
//
// The host callbacks only count. The stand-in keeps a copy of every record
// sent to it, so both sides forget them every few thousand iterations,
// outside the timing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "PluginHarness.h"
#include "plexor/plexor.h"
#include "plexor/tarvik_wrapper.h"

namespace {

using plexor_bench::discardingLog;
using plexor_bench::GoalKind;
using plexor_bench::HostRecord;
using plexor_bench::Plugin;
using plexor_bench::plugin;
using plexor_bench::process;
using plexor_bench::RatioKind;

const char *const kPayload =
    "<document><path>/Users/someone/Documents/report.txt</path><size>18342</size></document>";
constexpr int64_t kIterationsBetweenResets = 2048;

std::string messageName(int listeners) {
    return "bench.note." + std::to_string(listeners);
}

// A record as the wrapper delivers it: the framework name of the type, the
// payload and the sending application.
struct Received {
    explicit Received(const std::string &type)
        : name("tarvik.SuiteMessage." + type), data(kPayload), appID("com.quillon.viewer") {}

    TarvikWrapperMsg record() const {
        TarvikWrapperMsg msg{};
        msg.name = name.c_str();
        msg.data = data.c_str();
        msg.appID = appID.c_str();
        msg.appVersion = appVersion.c_str();
        return msg;
    }

    std::string name;
    std::string data;
    std::string appID;
    std::string appVersion = "4.2.0";
};

// `listeners` internal applets and as many external applications, all
// registered for messageName(listeners). External registrations are kept by
// the service instance only.
bool registerListeners(int listeners) {
    const std::string types =
        "<msgTypes><msgType>" + messageName(listeners) + "</msgType></msgTypes>";
    for (int i = 0; i < listeners; ++i) {
        const std::string suffix = std::to_string(listeners) + "-" + std::to_string(i);
        HostRecord registration;
        registration.message = "ORBC.Plexor.registerMsg";
        registration.xmlData = types;
        registration.sourceID = "com.quillon.applet" + suffix;
        if (std::string(process(registration)) != "Success") return false;
        if (plugin().stub.deliver("ORBC.Taltrix.RegisterMsg", types, "com.quillon.app" + suffix,
                                  "1") != 0)
            return false;
    }
    return true;
}

// The host and wrapper calls one record cost on the plug-in's own run,
// replayed with the records those calls carried, made beforehand.
class ReplayFloor {
public:
    ReplayFloor(std::vector<plexor_host::HostMessage> host,
                std::vector<tarvik_stub::SentRecord> wrapper, long logCalls)
        : mHost(std::move(host)), mWrapper(std::move(wrapper)), mLogCalls(logCalls) {
        for (const plexor_host::HostMessage &msg : mHost)
            mHostRecords.push_back(msg.record());
        for (const tarvik_stub::SentRecord &sent : mWrapper) {
            TarvikWrapperMsg msg{};
            msg.name = sent.name.c_str();
            msg.data = sent.data.c_str();
            msg.appID = sent.appID.c_str();
            msg.appVersion = sent.appVersion.c_str();
            mWrapperRecords.push_back(msg);
        }
    }
    ReplayFloor(const ReplayFloor &) = delete;
    ReplayFloor &operator=(const ReplayFloor &) = delete;

    void run(TarvikSendMessageFn wrapperSend) {
        for (long i = 0; i < mLogCalls; ++i)
            discardingLog(10, "Plexor", "MessageRouter", "", "", "%s", kPayload);
        for (MessageStruct &msg : mHostRecords) {
            ReplyReleaseFn release = nullptr;
            benchmark::DoNotOptimize(plexor_bench::countingSend(&msg, &release));
        }
        for (TarvikWrapperMsg &msg : mWrapperRecords)
            benchmark::DoNotOptimize(wrapperSend(&msg));
    }

    long calls() const { return static_cast<long>(mHost.size() + mWrapper.size()) + mLogCalls; }
    size_t hostCalls() const { return mHost.size(); }
    size_t wrapperCalls() const { return mWrapper.size(); }

private:
    std::vector<plexor_host::HostMessage> mHost;
    std::vector<tarvik_stub::SentRecord> mWrapper;
    long mLogCalls;
    std::vector<MessageStruct> mHostRecords;
    std::vector<TarvikWrapperMsg> mWrapperRecords;
};

// One listener count: the record, the floor that replays its calls, and the
// time each side spent.
struct Side {
    explicit Side(int count) : listeners(count), received(messageName(count)) {}

    int listeners;
    Received received;
    std::unique_ptr<ReplayFloor> floor;
    std::chrono::steady_clock::duration plugin{}, floorTime{};
};

// Routes the side's record once, keeping what the host and the wrapper were
// sent, and builds the floor from it.
void measureCalls(Side &side) {
    Plugin &p = plugin();
    p.stub.reset();
    std::vector<plexor_host::HostMessage> host;
    plexor_bench::gKeptHostSends = &host;
    const long logs = plexor_bench::gLogCalls.load();
    TarvikWrapperMsg msg = side.received.record();
    p.receive(&msg);
    plexor_bench::gKeptHostSends = nullptr;
    side.floor = std::make_unique<ReplayFloor>(std::move(host), p.stub.sent(),
                                               plexor_bench::gLogCalls.load() - logs);
    p.stub.reset();
}

// The plug-in's receive callback and its floor for every side, in
// alternating blocks within one benchmark, each block timed on its own, so
// that the load of other work on the machine falls on every side alike. The
// order of the sides rotates and plug-in and floor swap places every
// iteration. The figures are the counters: time per record of each side (ns)
// and their ratios.
void runAlternating(benchmark::State &state, bool serviceInstance, std::vector<int> counts) {
    constexpr int kBlock = 16;
    using Clock = std::chrono::steady_clock;
    Plugin &p = plugin();
    if (!p.error.empty() || !p.start(true, serviceInstance)) {
        state.SkipWithError(p.error.empty() ? "the plug-in did not start" : p.error.c_str());
        return;
    }
    std::vector<Side> sides;
    for (int count : counts) {
        sides.emplace_back(count);
        if (!registerListeners(count)) {
            state.SkipWithError("a listener did not register");
            p.stop();
            return;
        }
    }
    for (Side &side : sides) {
        measureCalls(side);
        // Each listener gets one record; with none, the forward is the one.
        const size_t expected = side.listeners > 0 ? static_cast<size_t>(side.listeners) : 0;
        if (side.floor->hostCalls() != expected ||
            side.floor->wrapperCalls() != (side.listeners > 0 ? expected : 1)) {
            state.SkipWithError("the record did not reach whom it should");
            p.stop();
            return;
        }
    }

    const int sideCount = static_cast<int>(sides.size());
    int64_t sinceReset = 0, round = 0;
    for (auto _ : state) {
        for (int k = 0; k < sideCount; ++k) {
            Side &side = sides[static_cast<size_t>((k + round) % sideCount)];
            const TarvikWrapperMsg prepared = side.received.record();
            for (int half = 0; half < 2; ++half) {
                const bool onPlugin = (half == 0) == (round % 2 == 0);
                const auto start = Clock::now();
                for (int i = 0; i < kBlock; ++i) {
                    if (onPlugin) {
                        TarvikWrapperMsg msg = prepared;
                        p.receive(&msg);
                    } else {
                        side.floor->run(p.wrapperSend);
                    }
                }
                (onPlugin ? side.plugin : side.floorTime) += Clock::now() - start;
            }
        }
        ++round;
        // The stand-in keeps what it was sent; it forgets between blocks.
        if ((sinceReset += kBlock) >= kIterationsBetweenResets) {
            p.stub.reset();
            sinceReset = 0;
        }
    }
    const double calls = static_cast<double>(state.iterations()) * kBlock;
    state.SetItemsProcessed(state.iterations() * kBlock * sideCount * 2);
    for (const Side &side : sides) {
        const double pluginNs =
            std::chrono::duration<double, std::nano>(side.plugin).count() / calls;
        const double floorNs =
            std::chrono::duration<double, std::nano>(side.floorTime).count() / calls;
        const std::string n = std::to_string(side.listeners);
        state.counters["plugin_ns_" + n] = pluginNs;
        state.counters["floor_ns_" + n] = floorNs;
        if (floorNs > 0) state.counters["vs_floor_" + n] = pluginNs / floorNs;
        state.counters["calls_" + n] = static_cast<double>(side.floor->calls());
    }
    p.stop();
}

void BM_FrameworkListenersAlternatingWithFloor(benchmark::State &state) {
    runAlternating(state, true, {2, 8});
}

void BM_FrameworkForwardAlternatingWithFloor(benchmark::State &state) {
    runAlternating(state, false, {0});
}

BENCHMARK(BM_FrameworkListenersAlternatingWithFloor)->MinTime(1.0);
BENCHMARK(BM_FrameworkForwardAlternatingWithFloor)->MinTime(1.0);

const char *const kListeners = "BM_FrameworkListenersAlternatingWithFloor/min_time:1.000";
const char *const kForward = "BM_FrameworkForwardAlternatingWithFloor/min_time:1.000";
PLEXOR_BENCH_RATIO("framework record / floor, 0 listeners (forwarded)", kForward, "vs_floor_0",
                   RatioKind::kCounterCost, GoalKind::kAtMost, 2.0);
PLEXOR_BENCH_RATIO("framework record / floor, 2+2 listeners", kListeners, "vs_floor_2",
                   RatioKind::kCounterCost, GoalKind::kAtMost, 2.0);
PLEXOR_BENCH_RATIO("framework record / floor, 8+8 listeners", kListeners, "vs_floor_8",
                   RatioKind::kCounterCost, GoalKind::kAtMost, 2.0);

}  // namespace

int main(int argc, char **argv) {
    return plexor_bench::benchMain(argc, argv);
}
