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
using plexor_bench::RatioKind;
using plexor_bench::SideTimes;

const char *const kPayload =
    "<document><path>/Users/someone/Documents/report.txt</path><size>18342</size></document>";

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

// The host and wrapper calls one record cost on the plug-in's own run,
// replayed with the records those calls carried, made beforehand.
class ReplayFloor {
public:
    ReplayFloor(std::vector<MessageObject> host, std::vector<tarvik_stub::SentRecord> wrapper,
                long logCalls)
        : mHost(std::move(host)), mWrapper(std::move(wrapper)), mLogCalls(logCalls) {
        for (const MessageObject &msg : mHost)
            mHostRecords.push_back(*msg.convertToMessageStruct());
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
    std::vector<MessageObject> mHost;
    std::vector<tarvik_stub::SentRecord> mWrapper;
    long mLogCalls;
    std::vector<MessageStruct> mHostRecords;
    std::vector<TarvikWrapperMsg> mWrapperRecords;
};

// One listener count: the record and the floor that replays its calls.
struct Side {
    explicit Side(int count) : listeners(count), received(messageName(count)) {}

    int listeners;
    Received received;
    std::unique_ptr<ReplayFloor> floor;
};

// Routes the side's record once, keeping what the host and the wrapper were
// sent, and builds the floor from it.
void measureCalls(Side &side) {
    Plugin &p = plugin();
    p.stub.reset();
    std::vector<MessageObject> host;
    plexor_bench::gKeptHostSends = &host;
    const long logs = plexor_bench::gLogCalls.load();
    TarvikWrapperMsg msg = side.received.record();
    p.receive(&msg);
    plexor_bench::gKeptHostSends = nullptr;
    side.floor = std::make_unique<ReplayFloor>(std::move(host), p.stub.sent(),
                                               plexor_bench::gLogCalls.load() - logs);
    p.stub.reset();
}

// The plug-in's receive callback and its floor for every side, alternating
// (plexor_bench::alternate). The figures are the counters: time per record
// of each side (ns) and their ratios.
void runAlternating(benchmark::State &state, bool serviceInstance, std::vector<int> counts) {
    Plugin &p = plugin();
    if (!p.error.empty() || !p.start(true, serviceInstance)) {
        state.SkipWithError(p.error.empty() ? "the plug-in did not start" : p.error.c_str());
        return;
    }
    std::vector<Side> sides;
    for (int count : counts) {
        sides.emplace_back(count);
        if (!plexor_bench::registerListeners(count, messageName(count))) {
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

    std::vector<TarvikWrapperMsg> prepared;
    for (const Side &side : sides)
        prepared.push_back(side.received.record());
    std::vector<SideTimes> times(sides.size());
    plexor_bench::alternate(
        state, times,
        [&](size_t k, bool onPlugin) {
            for (int i = 0; i < plexor_bench::kAlternationBlock; ++i) {
                if (onPlugin) {
                    TarvikWrapperMsg msg = prepared[k];
                    p.receive(&msg);
                } else {
                    sides[k].floor->run(p.wrapperSend);
                }
            }
        },
        [] {});
    for (size_t k = 0; k < sides.size(); ++k) {
        const std::string n = std::to_string(sides[k].listeners);
        plexor_bench::reportSide(state, times[k], n);
        state.counters["calls_" + n] = static_cast<double>(sides[k].floor->calls());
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
