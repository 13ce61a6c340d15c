// The whole plug-in, loaded from the build's bin folder with dlopen as a host
// loads it, beside the stand-in wrapper library:
//
// - processMessage of an ordinary host message with 0, 2 and 8 internal and
//   as many external listeners, the host's logging function discarding,
//   against a floor that makes the same host and wrapper calls (sends and
//   logging calls, counted on the plug-in's own run) with prepared records;
// - one registration message of N message types, with the logging function
//   discarding and with the plug-in's own file target. Every change of a
//   route table prints the whole table at TRACE, so the cost grows with N².
//
// The host callbacks only count. The stand-in keeps a copy of every record
// sent to it, so both sides forget them every few thousand iterations,
// outside the timing.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "TarvikStubClient.h"
#include "plexor/plexor.h"
#include "plexor/tarvik_wrapper.h"

namespace {

using plexor_bench::GoalKind;
using plexor_bench::RatioKind;

const char *const kMessageName = "bench.message";
const char *const kPayload =
    "<document><path>/Users/someone/Documents/report.txt</path><size>18342</size></document>";
constexpr int64_t kIterationsBetweenResets = 2048;

std::atomic<long> gHostSends{0};
std::atomic<long> gLogCalls{0};

const char *countingSend(MessageStruct *, ReplyReleaseFn *release) {
    gHostSends.fetch_add(1, std::memory_order_relaxed);
    if (release != nullptr) *release = nullptr;
    return nullptr;
}

int discardingLog(int, const char *, const char *, const char *, const char *, const char *, ...) {
    gLogCalls.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

std::string binDir() {
    const char *dir = std::getenv("PLEXOR_BIN_DIR");
    return dir != nullptr && *dir != '\0' ? dir : PLEXOR_BENCH_BIN_DIR;
}

// The plug-in's three entry points and the stand-in's controls; loaded once.
struct Plugin {
    using InitializeFn = int32_t (*)(const char *, InitializationStructure *);
    using ProcessMessageFn = const char *(*)(MessageStruct *, char **);
    using FinalizeFn = int32_t (*)();

    // The stand-in first, so that the plug-in finds it already loaded.
    tarvik_stub::TarvikStubClient stub{binDir() + "/TarvikWrapper.so"};
    void *wrapperHandle = nullptr;
    void *handle = nullptr;
    InitializeFn initialize = nullptr;
    ProcessMessageFn processMessage = nullptr;
    FinalizeFn finalize = nullptr;
    TarvikSendMessageFn wrapperSend = nullptr;
    std::string error;

    Plugin() {
        if (!stub.ok()) {
            error = stub.error();
            return;
        }
        const std::string wrapperPath = binDir() + "/TarvikWrapper.so";
        wrapperHandle = ::dlopen(wrapperPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        const std::string path = binDir() + "/libplexor.so";
        // Its fallback logging lives until the process ends, so it stays mapped.
        handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (handle == nullptr || wrapperHandle == nullptr) {
            const char *text = ::dlerror();
            error = text != nullptr ? text : "cannot load " + path;
            return;
        }
        initialize = reinterpret_cast<InitializeFn>(::dlsym(handle, "initialize"));
        processMessage = reinterpret_cast<ProcessMessageFn>(::dlsym(handle, "processMessage"));
        finalize = reinterpret_cast<FinalizeFn>(::dlsym(handle, "finalize"));
        wrapperSend = reinterpret_cast<TarvikSendMessageFn>(::dlsym(wrapperHandle, "sendMessage"));
        if (!initialize || !processMessage || !finalize || !wrapperSend)
            error = "an entry point is missing";
    }

    // Starts the applet; `hostLogging` false leaves logging to the plug-in's
    // own file target.
    bool start(bool hostLogging) {
        stub.reset();
        InitializationStructure init{};
        init.sendMessageFn = countingSend;
        init.logMessageFn = hostLogging ? discardingLog : nullptr;
        const char *commandLine =
            "<CommandLineArguments ApplicationID=\"com.quillon.suite\" IsServiceInstance=\"1\">"
            "<appletID>Plexor</appletID><appletVersion>1.0</appletVersion>"
            "<appletInstanceID>p-1</appletInstanceID></CommandLineArguments>";
        return initialize(commandLine, &init) == 0;
    }

    void stop() {
        finalize();
        stub.reset();
    }
};

Plugin &plugin() {
    static Plugin instance;
    return instance;
}

// A host record whose texts live as long as the object.
struct HostRecord {
    std::string targetType = "Applet", targetID, targetVersion, targetInstanceID;
    std::string sourceID = "com.quillon.editor", sourceVersion = "4.2.0", sourceInstanceID = "1";
    std::string message, xmlData, requestID;
    bool isAsync = false;

    MessageStruct record() const {
        MessageStruct msg{};
        msg.recordVersion = 2;
        msg.targetType = targetType.c_str();
        msg.targetID = targetID.c_str();
        msg.targetVersion = targetVersion.c_str();
        msg.targetInstanceID = targetInstanceID.c_str();
        msg.sourceID = sourceID.c_str();
        msg.sourceVersion = sourceVersion.c_str();
        msg.sourceInstanceID = sourceInstanceID.c_str();
        msg.message = message.c_str();
        msg.xmlData = xmlData.c_str();
        msg.isAsync = isAsync ? 1 : 0;
        msg.enableLog = 1;
        msg.requestID = requestID.c_str();
        return msg;
    }
};

const char *process(const HostRecord &host) {
    MessageStruct msg = host.record();
    char *out = nullptr;
    return plugin().processMessage(&msg, &out);
}

std::string msgTypes(int count, const std::string &prefix) {
    std::string xml = "<msgTypes>";
    for (int i = 0; i < count; ++i)
        xml += "<msgType>" + prefix + std::to_string(i) + "</msgType>";
    return xml + "</msgTypes>";
}

// `listeners` internal applets and as many external applications, all
// registered for kMessageName.
bool registerListeners(int listeners) {
    for (int i = 0; i < listeners; ++i) {
        HostRecord registration;
        registration.message = "ORBC.Plexor.registerMsg";
        registration.xmlData =
            "<msgTypes><msgType>" + std::string(kMessageName) + "</msgType></msgTypes>";
        registration.sourceID = "com.quillon.applet" + std::to_string(i);
        if (std::string(process(registration)) != "Success") return false;
        if (plugin().stub.deliver("ORBC.Taltrix.RegisterMsg", registration.xmlData,
                                  "com.quillon.app" + std::to_string(i), "1") != 0)
            return false;
    }
    return true;
}

// An ordinary message to an application that listens to nothing.
HostRecord ordinaryMessage() {
    HostRecord msg;
    msg.targetID = "com.quillon.viewer";
    msg.targetVersion = "4.2.0";
    msg.targetInstanceID = "2";
    msg.message = kMessageName;
    msg.xmlData = kPayload;
    msg.requestID = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
    return msg;
}

// What one processMessage of the ordinary message costs in calls, counted
// on the plug-in's own run and replayed by the floor.
struct CallCounts {
    long hostSends = 0;
    long wrapperSends = 0;
    long logCalls = 0;
};

CallCounts gCounts[9];

void BM_ProcessMessage(benchmark::State &state) {
    Plugin &p = plugin();
    const int listeners = static_cast<int>(state.range(0));
    if (!p.error.empty() || !p.start(true) || !registerListeners(listeners)) {
        state.SkipWithError(p.error.empty() ? "the plug-in did not start" : p.error.c_str());
        return;
    }
    const HostRecord host = ordinaryMessage();
    p.stub.reset();
    const long sends = gHostSends.load(), logs = gLogCalls.load();
    process(host);
    gCounts[listeners] = {gHostSends.load() - sends, p.stub.sentCount(), gLogCalls.load() - logs};

    int64_t sinceReset = 0;
    for (auto _ : state) {
        MessageStruct msg = host.record();
        char *out = nullptr;
        benchmark::DoNotOptimize(p.processMessage(&msg, &out));
        if (++sinceReset == kIterationsBetweenResets) {
            state.PauseTiming();
            p.stub.reset();
            sinceReset = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["host_sends"] = static_cast<double>(gCounts[listeners].hostSends);
    state.counters["wrapper_sends"] = static_cast<double>(gCounts[listeners].wrapperSends);
    state.counters["log_calls"] = static_cast<double>(gCounts[listeners].logCalls);
    p.stop();
}

// The same calls with records made beforehand: each internal listener's
// host record, each framework record, and the logging calls with a
// prepared text.
void BM_ProcessMessageFloor(benchmark::State &state) {
    Plugin &p = plugin();
    const int listeners = static_cast<int>(state.range(0));
    if (!p.error.empty()) {
        state.SkipWithError(p.error.c_str());
        return;
    }
    const CallCounts counts = gCounts[listeners];
    if (counts.wrapperSends == 0) {
        state.SkipWithError("run BM_ProcessMessage first: it counts the calls");
        return;
    }
    std::vector<HostRecord> hostRecords(static_cast<size_t>(counts.hostSends), ordinaryMessage());
    std::vector<MessageStruct> hostMessages;
    for (size_t i = 0; i < hostRecords.size(); ++i) {
        hostRecords[i].targetID = "com.quillon.applet" + std::to_string(i);
        hostRecords[i].sourceID = "Plexor";
        hostRecords[i].isAsync = true;
        hostMessages.push_back(hostRecords[i].record());
    }
    const std::string name = std::string("tarvik.SuiteMessage.") + kMessageName;
    std::vector<std::string> appIds;
    for (long i = 0; i < counts.wrapperSends; ++i)
        appIds.push_back("com.quillon.app" + std::to_string(i));
    std::vector<TarvikWrapperMsg> wrapperMessages;
    for (const std::string &appId : appIds) {
        TarvikWrapperMsg msg{};
        msg.name = name.c_str();
        msg.data = kPayload;
        msg.appID = appId.c_str();
        msg.appVersion = "1";
        wrapperMessages.push_back(msg);
    }
    const std::string logText = std::string("Message received from Core = ") + kPayload;

    p.stub.reset();
    int64_t sinceReset = 0;
    for (auto _ : state) {
        for (long i = 0; i < counts.logCalls; ++i)
            discardingLog(10, "Plexor", "MessageRouter", "", "", "%s", logText.c_str());
        for (MessageStruct &msg : hostMessages) {
            ReplyReleaseFn release = nullptr;
            benchmark::DoNotOptimize(countingSend(&msg, &release));
        }
        for (TarvikWrapperMsg &msg : wrapperMessages)
            benchmark::DoNotOptimize(p.wrapperSend(&msg));
        if (++sinceReset == kIterationsBetweenResets) {
            state.PauseTiming();
            p.stub.reset();
            sinceReset = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
    p.stub.reset();
}

BENCHMARK(BM_ProcessMessage)->Arg(0)->Arg(2)->Arg(8);
BENCHMARK(BM_ProcessMessageFloor)->Arg(0)->Arg(2)->Arg(8);

PLEXOR_BENCH_RATIO("processMessage / floor, 0 listeners", "BM_ProcessMessage/0",
                   "BM_ProcessMessageFloor/0", RatioKind::kCost, GoalKind::kAtMost, 2.0);
PLEXOR_BENCH_RATIO("processMessage / floor, 2+2 listeners", "BM_ProcessMessage/2",
                   "BM_ProcessMessageFloor/2", RatioKind::kCost, GoalKind::kAtMost, 2.0);
PLEXOR_BENCH_RATIO("processMessage / floor, 8+8 listeners", "BM_ProcessMessage/8",
                   "BM_ProcessMessageFloor/8", RatioKind::kCost, GoalKind::kAtMost, 2.0);
PLEXOR_BENCH_RATIO("processMessage 8+8 / 2+2 listeners", "BM_ProcessMessage/8",
                   "BM_ProcessMessage/2", RatioKind::kCost, GoalKind::kNone, 0);
PLEXOR_BENCH_RATIO("floor 8+8 / 2+2 listeners", "BM_ProcessMessageFloor/8",
                   "BM_ProcessMessageFloor/2", RatioKind::kCost, GoalKind::kNone, 0);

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
        if (!hostLogging) ::truncate(pluginLogFile().c_str(), 0);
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

}  // namespace

int main(int argc, char **argv) {
    return plexor_bench::benchMain(argc, argv);
}
