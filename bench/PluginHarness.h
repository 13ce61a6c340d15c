// The whole plug-in for the routing benchmarks: libplexor.so loaded from the
// build's bin folder with dlopen as a host loads it, beside the stand-in
// wrapper, with host callbacks that only count (or, outside the timing, keep
// a copy of what they were sent), and the alternation by which a benchmark
// times the plug-in against its floor.
//
// Threads: the benchmarks drive the plug-in from their main thread; the
// counters are atomics because the plug-in's own threads may call the host.
#pragma once

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "TarvikStubClient.h"
#include "TestHost.h"
#include "messaging/MessageObject.h"
#include "plexor/plexor.h"
#include "plexor/tarvik_wrapper.h"

namespace plexor_bench {

inline std::atomic<long> gHostSends{0};
inline std::atomic<long> gLogCalls{0};
// When set (never while a benchmark is timed), the host's send callback also
// keeps a copy of every record.
inline std::vector<MessageObject> *gKeptHostSends = nullptr;

inline const char *countingSend(MessageStruct *msg, ReplyReleaseFn *release) {
    gHostSends.fetch_add(1, std::memory_order_relaxed);
    if (gKeptHostSends != nullptr) gKeptHostSends->emplace_back(*msg);
    if (release != nullptr) *release = nullptr;
    return nullptr;
}

inline int discardingLog(int, const char *, const char *, const char *, const char *, const char *,
                         ...) {
    gLogCalls.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

inline std::string binDir() {
    const char *dir = std::getenv("PLEXOR_BIN_DIR");
    return dir != nullptr && *dir != '\0' ? dir : PLEXOR_BENCH_BIN_DIR;
}

// The plug-in's three entry points, its receive callback (as the wrapper
// calls it) and the stand-in's controls; loaded once.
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
    TarvikReceiveFn receive = nullptr;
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
        // receiveTarvikMsg(TarvikWrapperMsg*), exported under its C++ name.
        receive = reinterpret_cast<TarvikReceiveFn>(
            ::dlsym(handle, "_Z16receiveTarvikMsgP16TarvikWrapperMsg"));
        wrapperSend = reinterpret_cast<TarvikSendMessageFn>(::dlsym(wrapperHandle, "sendMessage"));
        if (!initialize || !processMessage || !finalize || !receive || !wrapperSend)
            error = "an entry point is missing";
    }

    // Starts the applet; `hostLogging` false leaves logging to the plug-in's
    // own file target.
    bool start(bool hostLogging, bool serviceInstance = true) {
        stub.reset();
        InitializationStructure init{};
        init.sendMessageFn = countingSend;
        init.logMessageFn = hostLogging ? discardingLog : nullptr;
        const std::string commandLine =
            std::string(
                "<CommandLineArguments ApplicationID=\"com.quillon.suite\" "
                "IsServiceInstance=\"") +
            (serviceInstance ? "1" : "0") +
            "\"><appletID>Plexor</appletID><appletVersion>1.0</appletVersion>"
            "<appletInstanceID>p-1</appletInstanceID></CommandLineArguments>";
        return initialize(commandLine.c_str(), &init) == 0;
    }

    void stop() {
        finalize();
        stub.reset();
    }
};

inline Plugin &plugin() {
    static Plugin instance;
    return instance;
}

// A host record whose texts live as long as the object, sent by the editor.
struct HostRecord : plexor_host::HostMessage {
    HostRecord() {
        sourceID = "com.quillon.editor";
        sourceVersion = "4.2.0";
        sourceInstanceID = "1";
    }
};

inline const char *process(const HostRecord &host) {
    MessageStruct msg = host.record();
    char *out = nullptr;
    return plugin().processMessage(&msg, &out);
}

// `listeners` internal applets and as many external applications, all
// registered for `name`. External registrations are kept by the service
// instance only.
inline bool registerListeners(int listeners, const std::string &name) {
    const std::string types = "<msgTypes><msgType>" + name + "</msgType></msgTypes>";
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

// Calls of one side in a timed block, and how many calls the stand-in may
// keep before it forgets them (outside the timing).
inline constexpr int kAlternationBlock = 16;
inline constexpr int64_t kIterationsBetweenResets = 2048;

// The time one side spent on the plug-in and on its floor.
struct SideTimes {
    std::chrono::steady_clock::duration plugin{};
    std::chrono::steady_clock::duration floor{};
};

// Times every side's plug-in calls and floor in alternating blocks within
// one benchmark, each block on its own, so that the load of other work on
// the machine falls on every side alike. Each iteration first runs
// `beforeRound` (untimed by this function), then for every side, in an order
// that rotates, `runBlock(side, onPlugin)` once on the plug-in and once on
// the floor, the two swapping places every iteration; runBlock makes
// kAlternationBlock calls.
template <typename RunBlock, typename BeforeRound>
void alternate(benchmark::State &state, std::vector<SideTimes> &times, RunBlock runBlock,
               BeforeRound beforeRound) {
    using Clock = std::chrono::steady_clock;
    const size_t sides = times.size();
    int64_t sinceReset = 0;
    size_t round = 0;
    plugin().stub.reset();
    for (auto _ : state) {
        beforeRound();
        for (size_t k = 0; k < sides; ++k) {
            const size_t side = (k + round) % sides;
            for (int half = 0; half < 2; ++half) {
                const bool onPlugin = (half == 0) == (round % 2 == 0);
                const auto start = Clock::now();
                runBlock(side, onPlugin);
                (onPlugin ? times[side].plugin : times[side].floor) += Clock::now() - start;
            }
        }
        ++round;
        // The stand-in keeps what it was sent; it forgets between blocks.
        if ((sinceReset += kAlternationBlock) >= kIterationsBetweenResets) {
            plugin().stub.reset();
            sinceReset = 0;
        }
    }
    state.SetItemsProcessed(state.iterations() * kAlternationBlock * static_cast<int64_t>(sides) *
                            2);
}

// Time per call (ns) of a side's plug-in and floor after alternate().
struct SideFigures {
    double pluginNs = 0;
    double floorNs = 0;
};

// The side's figures, also set as the counters plugin_ns_<n>, floor_ns_<n>
// and vs_floor_<n> (the plug-in's time over the floor's).
inline SideFigures reportSide(benchmark::State &state, const SideTimes &times,
                              const std::string &n) {
    const double calls = static_cast<double>(state.iterations()) * kAlternationBlock;
    SideFigures figures;
    figures.pluginNs = std::chrono::duration<double, std::nano>(times.plugin).count() / calls;
    figures.floorNs = std::chrono::duration<double, std::nano>(times.floor).count() / calls;
    state.counters["plugin_ns_" + n] = figures.pluginNs;
    state.counters["floor_ns_" + n] = figures.floorNs;
    if (figures.floorNs > 0) state.counters["vs_floor_" + n] = figures.pluginNs / figures.floorNs;
    return figures;
}

}  // namespace plexor_bench
