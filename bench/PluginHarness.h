// The whole plug-in for the routing benchmarks: libplexor.so loaded from the
// build's bin folder with dlopen as a host loads it, beside the stand-in
// wrapper, with host callbacks that only count (or, outside the timing, keep
// a copy of what they were sent).
//
// Threads: the benchmarks drive the plug-in from their main thread; the
// counters are atomics because the plug-in's own threads may call the host.
#pragma once

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "TarvikStubClient.h"
#include "TestHost.h"
#include "plexor/plexor.h"
#include "plexor/tarvik_wrapper.h"

namespace plexor_bench {

inline std::atomic<long> gHostSends{0};
inline std::atomic<long> gLogCalls{0};
// When set (never while a benchmark is timed), the host's send callback also
// keeps a copy of every record.
inline std::vector<plexor_host::HostMessage> *gKeptHostSends = nullptr;

inline const char *countingSend(MessageStruct *msg, ReplyReleaseFn *release) {
    gHostSends.fetch_add(1, std::memory_order_relaxed);
    if (gKeptHostSends != nullptr) {
        plexor_host::HostMessage kept(msg->message, msg->xmlData);
        kept.targetType = msg->targetType;
        kept.targetID = msg->targetID;
        kept.targetVersion = msg->targetVersion;
        kept.targetInstanceID = msg->targetInstanceID;
        kept.sourceID = msg->sourceID;
        kept.sourceVersion = msg->sourceVersion;
        kept.sourceInstanceID = msg->sourceInstanceID;
        kept.requestID = msg->requestID != nullptr ? msg->requestID : "";
        kept.isAsync = msg->isAsync != 0;
        kept.enableLog = msg->enableLog != 0;
        kept.mainThread = msg->mainThread != 0;
        kept.isMsgExternal = msg->isMsgExternal != 0;
        gKeptHostSends->push_back(kept);
    }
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

}  // namespace plexor_bench
