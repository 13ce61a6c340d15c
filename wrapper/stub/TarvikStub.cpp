// The stand-in wrapper library: the nine wrapper functions the plug-in calls,
// answered from a table that tests and the host program fill through the
// control functions of TarvikStubControl.h.
//
// Nothing leaves the process: sendMessage records a deep copy of the record
// and returns the result set for it. Records reach the plug-in only when a
// caller asks for a delivery, either on the caller's thread or on the
// stand-in's own delivery thread.
//
// Build variants (compile definitions): TARVIK_STUB_WITHOUT_GET_PROCESS_ID
// leaves getProcessId out; TARVIK_STUB_WITHOUT_LAUNCH_AND_RUNNING leaves
// launchApp and isAppRunning out; TARVIK_STUB_WITHOUT_CONFIGURE leaves the
// optional configureTarvik out; TARVIK_STUB_INITIALIZE_RESULT sets the
// default result of initializeTarvik.
//
// After a failed initializeTarvik the stand-in behaves as tarvik_wrapper.h
// asks of every wrapper: no callback, and the other functions answer as if
// nothing were known (calls still counted, nothing recorded) until the next
// successful initializeTarvik or closeTarvik.
//
// Threads: one mutex guards all state but the count-only switch, its answer
// and its counter, which are atomics, so that counted sends take no lock. It
// is never held while the receive
// callback runs, since the plug-in calls back into sendMessage from inside
// it. closeTarvik waits for deliveries in progress on other threads and
// stops the delivery thread, so no callback starts after it returns.
//
// fork: handlers registered when the library is loaded hold the mutex across
// fork(), so the child copies a consistent state, and give the child a fresh
// condition variable and no delivery thread: the parent's waiters and its
// delivery thread are not in the child, and waiting for them there would
// never end.
//
// The file stays whole past 600 lines: the wrapper functions and the control
// functions are thin C faces over the one state object of this file, which
// lives in an unnamed namespace so that nothing of it leaves the module (it
// is built with default visibility, as the plug-in looks its functions up by
// name); splitting the faces off would give that state external linkage.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TarvikStubControl.h"

#ifndef TARVIK_STUB_INITIALIZE_RESULT
#define TARVIK_STUB_INITIALIZE_RESULT 0
#endif

namespace {

using Text = std::optional<std::string>;

Text copyText(const char *s) {
    return s != nullptr ? Text(s) : Text();
}

std::string textOrEmpty(const char *s) {
    return s != nullptr ? std::string(s) : std::string();
}

// Deep copy of a record; a null text stays null.
struct Record {
    Text name, data, appID, appVersion;
    uint8_t noForward = 0;

    static Record of(const TarvikWrapperMsg &msg) {
        return Record{copyText(msg.name), copyText(msg.data), copyText(msg.appID),
                      copyText(msg.appVersion), msg.noForward};
    }
    // A view of the copy, valid while the copy lives. `nullAsEmpty` for
    // deliveries: the plug-in is never handed a null text.
    TarvikWrapperMsg view(bool nullAsEmpty) const {
        auto ptr = [nullAsEmpty](const Text &t) -> const char * {
            return t ? t->c_str() : (nullAsEmpty ? "" : nullptr);
        };
        TarvikWrapperMsg msg{};
        msg.name = ptr(name);
        msg.data = ptr(data);
        msg.appID = ptr(appID);
        msg.appVersion = ptr(appVersion);
        msg.noForward = noForward;
        return msg;
    }
};

struct App {
    std::string path;
    bool installed = false;
    bool running = false;
    bool launchResult = false;
    bool hasPathLength = false;
    int32_t pathLength = 0;
    int32_t processId = -1;
    // Answered after a failed start: nothing is known.
    bool afterFailedStart = false;
};

struct Launch {
    std::string specifier;
    bool focus = false;
    std::string cmdLine;
};

// Depth of receive callbacks running on this thread, so closeTarvik called
// from inside one does not wait for itself. In the static TLS block
// (initial-exec): the plug-in unloads this library at finalize while the
// host's threads live on, and LeakSanitizer's scan of a dead module's
// dynamic TLS block can crash the test process at exit; one int fits the
// block's reserve for loaded libraries.
__attribute__((tls_model("initial-exec"))) thread_local int tCallbackDepth = 0;

// What the control functions read and write, always under the stub's mutex.
struct State {
    std::map<std::string, App> apps;
    std::map<std::string, int32_t> calls;
    // Records not taken yet; index 0 of each is record number *Taken since
    // the last reset.
    std::deque<Record> sent;
    std::deque<Launch> launches;
    size_t sentTaken = 0;
    size_t launchesTaken = 0;
    int32_t initializeResult = TARVIK_STUB_INITIALIZE_RESULT;
    int32_t sendResult = 0;
    int32_t delivered = 0;
    TarvikReceiveFn receive = nullptr;
    TarvikLogFn log = nullptr;
    std::optional<std::string> appId;
    // What configureTarvik said since the last initializeTarvik or
    // closeTarvik, and what it had said before the last initializeTarvik.
    std::optional<std::pair<int32_t, std::string>> pendingConfiguration;
    std::optional<std::pair<int32_t, std::string>> configuration;
    // The last initializeTarvik failed (and no closeTarvik came since).
    bool startFailed = false;
};

class Stub {
public:
    ~Stub() { stopWorker(); }

    template <typename Fn>
    auto withState(Fn fn) {
        std::lock_guard<std::mutex> lock(mMutex);
        return fn(mState);
    }

    void reset() {
        mCountOnly.store(false, std::memory_order_release);
        mCountedSends.store(0, std::memory_order_relaxed);
        withState([](State &s) {
            TarvikReceiveFn receive = s.receive;
            TarvikLogFn log = s.log;
            std::optional<std::string> appId = std::move(s.appId);
            auto configuration = std::move(s.configuration);
            const bool startFailed = s.startFailed;
            s = State{};
            s.receive = receive;
            s.log = log;
            s.appId = std::move(appId);
            s.configuration = std::move(configuration);
            s.startFailed = startFailed;
        });
    }

    // Counts a call of a wrapper function and returns the answers for
    // `specifier`: those of an unknown application after a failed start.
    App call(const char *function, const char *specifier) {
        return withState([&](State &s) {
            ++s.calls[function];
            if (s.startFailed) {
                App nothing;
                nothing.afterFailedStart = true;
                return nothing;
            }
            auto it = s.apps.find(textOrEmpty(specifier));
            return it != s.apps.end() ? it->second : App{};
        });
    }

    int32_t initialize(TarvikLogFn log, const char *appId, TarvikReceiveFn receive) {
        return withState([&](State &s) -> int32_t {
            ++s.calls["initializeTarvik"];
            s.log = log;
            s.appId = textOrEmpty(appId);
            s.configuration = std::move(s.pendingConfiguration);
            s.pendingConfiguration.reset();
            const int32_t result =
                s.initializeResult != 0 ? s.initializeResult : (receive == nullptr ? 1 : 0);
            s.startFailed = result != 0;
            s.receive = result == 0 ? receive : nullptr;
            return result;
        });
    }

    void close() {
        {
            std::unique_lock<std::mutex> lock(mMutex);
            ++mState.calls["closeTarvik"];
            mState.receive = nullptr;
            mState.pendingConfiguration.reset();
            mState.startFailed = false;
            mQueue.clear();
            mChanged.notify_all();
            // Deliveries already inside the callback on other threads finish first.
            mChanged.wait(lock, [this] { return mInFlight <= tCallbackDepth; });
        }
        stopWorker();
    }

    int32_t send(const TarvikWrapperMsg *msg) {
        if (mCountOnly.load(std::memory_order_acquire)) {
            mCountedSends.fetch_add(1, std::memory_order_relaxed);
            return msg == nullptr ? 1 : mCountOnlyAnswer.load(std::memory_order_relaxed);
        }
        return withState([msg](State &s) {
            ++s.calls["sendMessage"];
            if (msg == nullptr) return 1;
            if (s.startFailed) return 0;  // dropped, as after a failed start
            s.sent.push_back(Record::of(*msg));
            return s.sendResult;
        });
    }

    bool launch(const char *specifier, const bool *focus, const char *cmdLine) {
        return withState([&](State &s) {
            ++s.calls["launchApp"];
            if (s.startFailed) return false;
            s.launches.push_back(
                Launch{textOrEmpty(specifier), focus != nullptr && *focus, textOrEmpty(cmdLine)});
            auto it = s.apps.find(textOrEmpty(specifier));
            return it != s.apps.end() && it->second.launchResult;
        });
    }

    int32_t deliver(const TarvikWrapperMsg *msg) {
        if (msg == nullptr) return 1;
        Record copy = Record::of(*msg);
        TarvikReceiveFn receive = nullptr;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mState.receive == nullptr) return 1;
            receive = mState.receive;
            ++mInFlight;
        }
        invoke(receive, copy);
        return 0;
    }

    int32_t deliverAsync(const TarvikWrapperMsg *msg) {
        if (msg == nullptr) return 1;
        Record copy = Record::of(*msg);
        std::lock_guard<std::mutex> lock(mMutex);
        if (mState.receive == nullptr) return 1;
        mQueue.push_back(std::move(copy));
        if (!mWorker.joinable()) {
            uint64_t generation = ++mGeneration;
            mWorker = std::thread([this, generation] { workerLoop(generation); });
        }
        mChanged.notify_all();
        return 0;
    }

    // fork(): the calling thread holds the mutex across it (see the head of
    // the file).
    void prepareFork() { mMutex.lock(); }
    void parentAfterFork() { mMutex.unlock(); }
    void childAfterFork() {
        renew(mChanged);
        renew(mWorker);
        mQueue.clear();
        mWorkerBusy = false;
        // Only this thread's own callbacks are still in progress here.
        mInFlight = tCallbackDepth;
        mMutex.unlock();
    }

    bool waitDelivered(int32_t timeoutMs) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                                 [this] { return mQueue.empty() && !mWorkerBusy; });
    }

    // Counting sends only: sendMessage neither locks nor keeps anything.
    void countSendsOnly(bool countOnly) {
        withState([this, countOnly](State &s) {
            mCountOnlyAnswer.store(s.startFailed ? 0 : s.sendResult, std::memory_order_relaxed);
            mCountOnly.store(countOnly, std::memory_order_release);
        });
    }

    int32_t countedSends() const { return mCountedSends.load(std::memory_order_relaxed); }

private:
    // Builds a fresh T over `object` without destroying it: in a child the
    // old one refers to threads of the parent (a waiter of a condition
    // variable, a thread to join), and its destructor would wait for them.
    template <typename T>
    static void renew(T &object) {
        new (&object) T();
    }

    // Calls the callback outside the lock; the caller raised mInFlight.
    void invoke(TarvikReceiveFn receive, const Record &record) {
        TarvikWrapperMsg view = record.view(true);
        ++tCallbackDepth;
        receive(&view);
        --tCallbackDepth;
        std::lock_guard<std::mutex> lock(mMutex);
        --mInFlight;
        ++mState.delivered;
        mChanged.notify_all();
    }

    // Runs until stopWorker() moves on to another generation.
    void workerLoop(uint64_t generation) {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            mChanged.wait(lock, [&] { return mGeneration != generation || !mQueue.empty(); });
            if (mGeneration != generation) return;
            Record next = std::move(mQueue.front());
            mQueue.pop_front();
            TarvikReceiveFn receive = mState.receive;
            if (receive == nullptr) continue;
            mWorkerBusy = true;
            ++mInFlight;
            lock.unlock();
            invoke(receive, next);
            lock.lock();
            mWorkerBusy = false;
            mChanged.notify_all();
        }
    }

    void stopWorker() {
        std::thread worker;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mGeneration;
            mChanged.notify_all();
            worker = std::move(mWorker);
        }
        if (!worker.joinable()) return;
        // closeTarvik from inside a callback on the delivery thread itself:
        // that loop ends once the callback returns.
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();
        } else {
            worker.join();
        }
    }

    std::mutex mMutex;
    std::atomic<bool> mCountOnly{false};
    std::atomic<int32_t> mCountOnlyAnswer{0};
    std::atomic<int32_t> mCountedSends{0};
    std::condition_variable mChanged;
    State mState;
    std::deque<Record> mQueue;
    std::thread mWorker;
    uint64_t mGeneration = 0;
    bool mWorkerBusy = false;
    int mInFlight = 0;
};

// Moves up to `max` (negative: all) entries off the front of `kept` and
// counts them in `taken`; the caller holds the stub's lock.
template <typename T>
std::vector<T> takeFront(std::deque<T> &kept, size_t &taken, int32_t max) {
    size_t count = max < 0 ? kept.size() : std::min(kept.size(), static_cast<size_t>(max));
    std::vector<T> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        out.push_back(std::move(kept.front()));
        kept.pop_front();
    }
    taken += count;
    return out;
}

Stub &stub() {
    static Stub instance;
    return instance;
}

// Registered when the library is loaded, with the stub built: building it
// on first use racing with fork() would leave the child waiting for an
// initialisation that only the parent finishes.
[[maybe_unused]] const int kForkHandlers =
    (static_cast<void>(stub()),
     ::pthread_atfork([] { stub().prepareFork(); }, [] { stub().parentAfterFork(); },
                      [] { stub().childAfterFork(); }));

// No exception leaves a C function: a failure (out of memory, a lock that
// cannot be taken) gives `fallback`. Every exported function goes through one
// of these.
template <typename R, typename Fn>
R guarded(R fallback, Fn fn) noexcept {
    try {
        return fn();
    } catch (...) {
        return fallback;
    }
}

template <typename Fn>
void guarded(Fn fn) noexcept {
    try {
        fn();
    } catch (...) {
    }
}

}  // namespace

extern "C" {

// ---- the wrapper functions the plug-in looks up ----

#ifndef TARVIK_STUB_WITHOUT_CONFIGURE
void configureTarvik(int32_t serviceInstance, const char *appVersion) {
    guarded([=] {
        stub().withState([&](State &s) {
            ++s.calls["configureTarvik"];
            s.pendingConfiguration.emplace(serviceInstance, textOrEmpty(appVersion));
        });
    });
}
#endif

int32_t initializeTarvik(LogMessageFn log, const char *appId, TarvikReceiveFn receive) {
    return guarded(1, [&] { return stub().initialize(log, appId, receive); });
}

void closeTarvik(void) {
    guarded([] { stub().close(); });
}

int32_t sendMessage(TarvikWrapperMsg *msg) {
    return guarded(1, [msg] { return stub().send(msg); });
}

int32_t getAppPathLen(const char *specifier) {
    return guarded(0, [specifier] {
        App app = stub().call("getAppPathLen", specifier);
        return app.hasPathLength ? app.pathLength : static_cast<int32_t>(app.path.size());
    });
}

void getAppPath(const char *specifier, char *buffer, int32_t *size) {
    guarded([=] {
        App app = stub().call("getAppPath", specifier);
        if (buffer == nullptr || size == nullptr || *size <= 0) return;
        if (app.afterFailedStart) {
            buffer[0] = '\0';
            *size = 0;
            return;
        }
        size_t n = std::min(app.path.size(), static_cast<size_t>(*size) - 1);
        std::memcpy(buffer, app.path.data(), n);
        buffer[n] = '\0';
    });
}

#ifndef TARVIK_STUB_WITHOUT_LAUNCH_AND_RUNNING
bool launchApp(const char *specifier, bool *focus, const char *cmdLine) {
    return guarded(false, [=] { return stub().launch(specifier, focus, cmdLine); });
}

bool isAppRunning(const char *specifier) {
    return guarded(false, [specifier] { return stub().call("isAppRunning", specifier).running; });
}
#endif

bool isAppInstalled(const char *specifier) {
    return guarded(false,
                   [specifier] { return stub().call("isAppInstalled", specifier).installed; });
}

#ifndef TARVIK_STUB_WITHOUT_GET_PROCESS_ID
int32_t getProcessId(const char *specifier) {
    return guarded(-1, [specifier] { return stub().call("getProcessId", specifier).processId; });
}
#endif

// ---- control functions ----

void tarvikStubReset(void) {
    guarded([] { stub().reset(); });
}

void tarvikStubSetInitializeResult(int32_t result) {
    guarded([result] { stub().withState([result](State &s) { s.initializeResult = result; }); });
}

void tarvikStubSetSendResult(int32_t result) {
    guarded([result] { stub().withState([result](State &s) { s.sendResult = result; }); });
}

void tarvikStubSetCountSendsOnly(bool countOnly) {
    guarded([countOnly] { stub().countSendsOnly(countOnly); });
}

void tarvikStubSetApp(const char *specifier, const TarvikStubApp *app) {
    guarded([=] {
        std::string key = textOrEmpty(specifier);
        if (app == nullptr) {
            stub().withState([&key](State &s) { s.apps.erase(key); });
            return;
        }
        App value;
        value.path = textOrEmpty(app->path);
        value.installed = app->installed != 0;
        value.running = app->running != 0;
        value.launchResult = app->launchResult != 0;
        value.hasPathLength = app->hasPathLength != 0;
        value.pathLength = app->pathLength;
        value.processId = app->processId;
        stub().withState([&](State &s) { s.apps[key] = std::move(value); });
    });
}

int32_t tarvikStubCallCount(const char *function) {
    return guarded(0, [function] {
        std::string name = textOrEmpty(function);
        const int32_t counted = name == "sendMessage" ? stub().countedSends() : 0;
        return counted + stub().withState([&name](State &s) {
            auto it = s.calls.find(name);
            return it != s.calls.end() ? it->second : 0;
        });
    });
}

bool tarvikStubInitialized(void) {
    return guarded(false,
                   [] { return stub().withState([](State &s) { return s.receive != nullptr; }); });
}

bool tarvikStubAppId(void (*visit)(void *context, const char *appId), void *context) {
    return guarded(false, [=] {
        std::optional<std::string> id = stub().withState([](State &s) { return s.appId; });
        if (!id || visit == nullptr) return false;
        visit(context, id->c_str());
        return true;
    });
}

bool tarvikStubConfiguration(void (*visit)(void *context, int32_t serviceInstance,
                                           const char *appVersion),
                             void *context) {
    return guarded(false, [=] {
        auto seen = stub().withState([](State &s) { return s.configuration; });
        if (!seen || visit == nullptr) return false;
        visit(context, seen->first, seen->second.c_str());
        return true;
    });
}

TarvikLogFn tarvikStubLogFunction(void) {
    return guarded(TarvikLogFn{nullptr},
                   [] { return stub().withState([](State &s) { return s.log; }); });
}

int32_t tarvikStubSentCount(void) {
    return guarded(0, [] {
        return stub().withState(
            [](State &s) { return static_cast<int32_t>(s.sentTaken + s.sent.size()); });
    });
}

bool tarvikStubSentRecord(int32_t index, void (*visit)(void *context, const TarvikWrapperMsg *msg),
                          void *context) {
    return guarded(false, [=] {
        // Visited on a copy, outside the lock, so the visitor may call back in.
        std::optional<Record> record = stub().withState([index](State &s) -> std::optional<Record> {
            if (index < 0 || static_cast<size_t>(index) < s.sentTaken ||
                static_cast<size_t>(index) - s.sentTaken >= s.sent.size())
                return std::nullopt;
            return s.sent[static_cast<size_t>(index) - s.sentTaken];
        });
        if (!record || visit == nullptr) return false;
        TarvikWrapperMsg view = record->view(false);
        visit(context, &view);
        return true;
    });
}

int32_t tarvikStubTakeSent(int32_t max, void (*visit)(void *context, const TarvikWrapperMsg *msg),
                           void *context) {
    return guarded(0, [=] {
        std::vector<Record> taken =
            stub().withState([max](State &s) { return takeFront(s.sent, s.sentTaken, max); });
        if (visit != nullptr)
            for (const Record &record : taken) {
                TarvikWrapperMsg view = record.view(false);
                visit(context, &view);
            }
        return static_cast<int32_t>(taken.size());
    });
}

int32_t tarvikStubLaunchCount(void) {
    return guarded(0, [] {
        return stub().withState(
            [](State &s) { return static_cast<int32_t>(s.launchesTaken + s.launches.size()); });
    });
}

bool tarvikStubLaunchRecord(int32_t index,
                            void (*visit)(void *context, const char *specifier, bool focus,
                                          const char *cmdLine),
                            void *context) {
    return guarded(false, [=] {
        std::optional<Launch> launch = stub().withState([index](State &s) -> std::optional<Launch> {
            if (index < 0 || static_cast<size_t>(index) < s.launchesTaken ||
                static_cast<size_t>(index) - s.launchesTaken >= s.launches.size())
                return std::nullopt;
            return s.launches[static_cast<size_t>(index) - s.launchesTaken];
        });
        if (!launch || visit == nullptr) return false;
        visit(context, launch->specifier.c_str(), launch->focus, launch->cmdLine.c_str());
        return true;
    });
}

int32_t tarvikStubTakeLaunches(int32_t max,
                               void (*visit)(void *context, const char *specifier, bool focus,
                                             const char *cmdLine),
                               void *context) {
    return guarded(0, [=] {
        std::vector<Launch> taken = stub().withState(
            [max](State &s) { return takeFront(s.launches, s.launchesTaken, max); });
        if (visit != nullptr)
            for (const Launch &launch : taken)
                visit(context, launch.specifier.c_str(), launch.focus, launch.cmdLine.c_str());
        return static_cast<int32_t>(taken.size());
    });
}

int32_t tarvikStubDeliver(const TarvikWrapperMsg *msg) {
    return guarded(1, [msg] { return stub().deliver(msg); });
}

int32_t tarvikStubDeliverAsync(const TarvikWrapperMsg *msg) {
    return guarded(1, [msg] { return stub().deliverAsync(msg); });
}

bool tarvikStubWaitDelivered(int32_t timeoutMs) {
    return guarded(false, [timeoutMs] { return stub().waitDelivered(timeoutMs); });
}

int32_t tarvikStubDeliveredCount(void) {
    return guarded(0, [] { return stub().withState([](State &s) { return s.delivered; }); });
}

}  // extern "C"
