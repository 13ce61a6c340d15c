// The D-Bus wrapper's records against raw sd-bus method calls, on one
// private bus daemon that the benchmark starts itself:
//
// - round trips: one record (or call) at a time, each waiting for the
//   receiver's acknowledgement;
// - in flight: many at once — the wrapper from kInFlight threads sharing one
//   endpoint (send() blocks until the record is delivered), against raw
//   sd-bus two ways: one thread keeping kInFlight asynchronous calls
//   outstanding, and, like for like, kInFlight threads each making blocking
//   calls on a connection of its own (an sd-bus connection serves one thread).
//
// Both sides carry the same two byte arrays to a receiver with a loop thread
// of its own, which answers at once. The comparing benchmarks alternate
// batches of the two sides within one run and report wrapper time over raw
// time, so a burst of load on the shared machine hits both alike.
//
// Threads: the bus, the endpoints and the raw connections live for the
// process (one static instance); each raw connection is used by one thread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "BusNames.h"
#include "DbusEndpoint.h"

extern char **environ;

namespace {

using plexor_bench::GoalKind;
using plexor_bench::RatioKind;
using Clock = std::chrono::steady_clock;

constexpr int kInFlight = 16;
constexpr char kRawName[] = "org.plexor.bench.Raw";
const std::string kName = "tarvik.SuiteMessage.bench.message";
const std::string kData =
    "<document><path>/Users/someone/Documents/report.txt</path><size>18342</size></document>";

// dbus-daemon as a child, stopped by its pid.
class Daemon {
public:
    Daemon() {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        const std::string address = "--address=unix:path=" + mFolder.file("bus");
        const std::string config = std::string("--config-file=") + PLEXOR_DBUS_BUS_CONFIG;
        std::vector<std::string> args{"dbus-daemon", config, address, "--nofork",
                                      "--print-address"};
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const int r = posix_spawnp(&mPid, "dbus-daemon", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (r != 0) {
            mPid = -1;
            ::close(out[0]);
            return;
        }
        // The address line comes once the daemon listens; wait at most 10 s.
        std::string line;
        char c = 0;
        pollfd fd{out[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && ::poll(&fd, 1, 10000) > 0 &&
               ::read(out[0], &c, 1) == 1)
            line.push_back(c);
        ::close(out[0]);
        if (line.rfind("unix:", 0) == 0) mAddress = line.substr(0, line.find('\n'));
    }
    ~Daemon() {
        if (mPid <= 0) return;
        ::kill(mPid, SIGTERM);
        ::waitpid(mPid, nullptr, 0);
    }
    const std::string &address() const { return mAddress; }

private:
    plexor_bench::TempFolder mFolder;
    pid_t mPid = -1;
    std::string mAddress;
};

sd_bus *connect(const std::string &address) {
    sd_bus *bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0)
        return sd_bus_flush_close_unref(bus);
    return bus;
}

// A raw receiver: one method that answers at once, served by a thread of
// its own.
class RawServer {
public:
    explicit RawServer(const std::string &address) : mBus(connect(address)) {
        if (mBus == nullptr) return;
        mWake = ::eventfd(0, EFD_CLOEXEC);
        sd_bus_add_object_vtable(mBus, nullptr, tarvik_dbus::kObjectPath, tarvik_dbus::kInterface,
                                 kVtable, nullptr);
        if (sd_bus_request_name(mBus, kRawName, 0) < 0) return;
        mThread = std::thread([this] { run(); });
    }
    ~RawServer() {
        if (mThread.joinable()) {
            mStop = true;
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(mWake, &one, sizeof(one));
            mThread.join();
        }
        if (mWake >= 0) ::close(mWake);
        sd_bus_flush_close_unref(mBus);
    }
    bool ok() const { return mThread.joinable(); }

private:
    static int deliver(sd_bus_message *m, void *, sd_bus_error *) {
        const void *bytes = nullptr;
        size_t size = 0;
        sd_bus_message_read_array(m, 'y', &bytes, &size);
        sd_bus_message_read_array(m, 'y', &bytes, &size);
        return sd_bus_reply_method_return(m, "");
    }
    void run() {
        while (!mStop) {
            if (sd_bus_process(mBus, nullptr) > 0) continue;
            pollfd fds[2] = {{sd_bus_get_fd(mBus), static_cast<short>(sd_bus_get_events(mBus)), 0},
                             {mWake, POLLIN, 0}};
            ::poll(fds, 2, -1);
        }
    }
    static const sd_bus_vtable kVtable[];

    sd_bus *mBus;
    int mWake = -1;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

const sd_bus_vtable RawServer::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Deliver", "ayay", "", &RawServer::deliver, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

sd_bus_message *rawCall(sd_bus *bus) {
    sd_bus_message *m = nullptr;
    sd_bus_message_new_method_call(bus, &m, kRawName, tarvik_dbus::kObjectPath,
                                   tarvik_dbus::kInterface, "Deliver");
    sd_bus_message_append_array(m, 'y', kName.data(), kName.size());
    sd_bus_message_append_array(m, 'y', kData.data(), kData.size());
    sd_bus_message_set_auto_start(m, 0);
    return m;
}

// One synchronous raw call; true when it was answered.
bool rawRoundTrip(sd_bus *bus) {
    sd_bus_message *m = rawCall(bus);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    const int r = sd_bus_call(bus, m, 0, &error, &reply);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
    sd_bus_error_free(&error);
    return r >= 0;
}

// `count` raw calls with `window` outstanding, from the calling thread.
bool rawInFlight(sd_bus *bus, int count, int window) {
    struct State {
        int issued = 0, done = 0, failed = 0;
    } state;
    auto onReply = [](sd_bus_message *m, void *userdata, sd_bus_error *) -> int {
        auto *s = static_cast<State *>(userdata);
        ++s->done;
        if (sd_bus_message_is_method_error(m, nullptr)) ++s->failed;
        return 0;
    };
    while (state.done < count) {
        while (state.issued < count && state.issued - state.done < window) {
            sd_bus_message *m = rawCall(bus);
            // Floating slots: released when the reply has been handled.
            if (sd_bus_call_async(bus, nullptr, m, onReply, &state, 0) < 0) {
                sd_bus_message_unref(m);
                return false;
            }
            sd_bus_message_unref(m);
            ++state.issued;
        }
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) return false;
        if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) return false;
    }
    return state.failed == 0;
}

// Threads that each make `perThread` calls of `once(thread index)` per
// round; `once` returns whether the call succeeded.
class SenderPool {
public:
    SenderPool(int threads, std::function<bool(int)> once) : mOnce(std::move(once)) {
        for (int i = 0; i < threads; ++i)
            mThreads.emplace_back([this, i] { work(i); });
    }
    ~SenderPool() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStop = true;
        }
        mChanged.notify_all();
        for (std::thread &t : mThreads)
            t.join();
    }
    // Runs one round; the number of failed sends.
    int round(int perThread) {
        std::unique_lock<std::mutex> lock(mMutex);
        mPerThread = perThread;
        mFailed = 0;
        mRunning = static_cast<int>(mThreads.size());
        ++mRound;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return mRunning == 0; });
        return mFailed;
    }

private:
    void work(int index) {
        unsigned seen = 0;
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            mChanged.wait(lock, [&] { return mStop || mRound != seen; });
            if (mStop) return;
            seen = mRound;
            const int count = mPerThread;
            lock.unlock();
            int failed = 0;
            for (int i = 0; i < count; ++i)
                failed += mOnce(index) ? 0 : 1;
            lock.lock();
            mFailed += failed;
            if (--mRunning == 0) mChanged.notify_all();
        }
    }

    const std::function<bool(int)> mOnce;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::thread> mThreads;
    unsigned mRound = 0;
    int mPerThread = 0;
    int mRunning = 0;
    int mFailed = 0;
    bool mStop = false;
};

// Everything on the bus, set up on first use and kept for the process.
struct Bench {
    Daemon daemon;
    tarvik_dbus::DbusEndpoint receiver, sender;
    std::unique_ptr<RawServer> rawServer;
    sd_bus *rawClient = nullptr;
    // One connection per raw sending thread.
    std::vector<sd_bus *> rawClients;
    std::string error;

    Bench() {
        if (daemon.address().empty()) {
            error = "dbus-daemon did not start";
            return;
        }
        tarvik_dbus::EndpointOptions options;
        options.address = daemon.address();
        options.appId = "bench.receiver";
        if (receiver.open(options, [](const TarvikWrapperMsg &) {}) != 0) error = "receiver";
        options.appId = "bench.sender";
        if (sender.open(options, nullptr) != 0) error = "sender";
        rawServer = std::make_unique<RawServer>(daemon.address());
        rawClient = connect(daemon.address());
        if (!rawServer->ok() || rawClient == nullptr) error = "raw connections";
        for (int i = 0; i < kInFlight; ++i) {
            rawClients.push_back(connect(daemon.address()));
            if (rawClients.back() == nullptr) error = "raw connections";
        }
    }
    ~Bench() {
        sender.close();
        receiver.close();
        rawServer.reset();
        sd_bus_flush_close_unref(rawClient);
        for (sd_bus *bus : rawClients)
            sd_bus_flush_close_unref(bus);
    }

    int wrapperRoundTrip() {
        TarvikWrapperMsg msg{};
        msg.name = kName.c_str();
        msg.data = kData.c_str();
        msg.appID = "bench.receiver";
        msg.appVersion = "";
        return sender.send(msg);
    }

    static Bench &get() {
        static Bench bench;
        return bench;
    }
};

double processCpuSeconds() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void BM_WrapperRoundTrip(benchmark::State &state) {
    Bench &bench = Bench::get();
    if (!bench.error.empty()) return state.SkipWithError(bench.error.c_str());
    for (auto _ : state)
        if (bench.wrapperRoundTrip() != 0) return state.SkipWithError("not delivered");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WrapperRoundTrip)->UseRealTime();

void BM_RawRoundTrip(benchmark::State &state) {
    Bench &bench = Bench::get();
    if (!bench.error.empty()) return state.SkipWithError(bench.error.c_str());
    for (auto _ : state)
        if (!rawRoundTrip(bench.rawClient)) return state.SkipWithError("not answered");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawRoundTrip)->UseRealTime();

// Batches of 10 round trips, wrapper and raw in turn; "ratio" is wrapper
// time over raw time.
void BM_RoundTripAlternating(benchmark::State &state) {
    Bench &bench = Bench::get();
    if (!bench.error.empty()) return state.SkipWithError(bench.error.c_str());
    constexpr int kBatch = 10;
    Clock::duration wrapper{}, raw{};
    for (auto _ : state) {
        Clock::time_point t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            if (bench.wrapperRoundTrip() != 0) return state.SkipWithError("not delivered");
        Clock::time_point t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            if (!rawRoundTrip(bench.rawClient)) return state.SkipWithError("not answered");
        Clock::time_point t2 = Clock::now();
        wrapper += t1 - t0;
        raw += t2 - t1;
    }
    const double calls = static_cast<double>(state.iterations()) * kBatch;
    state.counters["wrapper_us"] = seconds(wrapper) / calls * 1e6;
    state.counters["raw_us"] = seconds(raw) / calls * 1e6;
    state.counters["ratio"] = seconds(wrapper) / seconds(raw);
}
BENCHMARK(BM_RoundTripAlternating)->UseRealTime()->Unit(benchmark::kMillisecond);

// Records per second and CPU of the whole process (both ends and the loops)
// per record of the two sides of an in-flight benchmark, and their ratio.
void setInFlightCounters(benchmark::State &state, double calls, Clock::duration wrapper,
                         Clock::duration raw, double cpuWrapper, double cpuRaw) {
    state.counters["wrapper_per_s"] = calls / seconds(wrapper);
    state.counters["raw_per_s"] = calls / seconds(raw);
    state.counters["wrapper_cpu_us"] = cpuWrapper / calls * 1e6;
    state.counters["raw_cpu_us"] = cpuRaw / calls * 1e6;
    state.counters["ratio"] = seconds(wrapper) / seconds(raw);
}

// Times one batch of each side, the side that goes first swapping from
// iteration to iteration, so that neither always runs on a warmer machine.
template <typename WrapperBatch, typename RawBatch>
void alternateInFlight(benchmark::State &state, double perIteration, WrapperBatch wrapperBatch,
                       RawBatch rawBatch) {
    Clock::duration wrapper{}, raw{};
    double cpuWrapper = 0, cpuRaw = 0;
    bool wrapperFirst = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            const bool isWrapper = (side == 0) == wrapperFirst;
            const double c0 = processCpuSeconds();
            const Clock::time_point t0 = Clock::now();
            if (isWrapper ? !wrapperBatch() : !rawBatch())
                return state.SkipWithError(isWrapper ? "not delivered" : "not answered");
            const Clock::duration took = Clock::now() - t0;
            const double cpu = processCpuSeconds() - c0;
            (isWrapper ? wrapper : raw) += took;
            (isWrapper ? cpuWrapper : cpuRaw) += cpu;
        }
        wrapperFirst = !wrapperFirst;
    }
    setInFlightCounters(state, static_cast<double>(state.iterations()) * perIteration, wrapper, raw,
                        cpuWrapper, cpuRaw);
}

// Batches of kInFlight x kPerThread records or calls, many outstanding at once.
constexpr int kPerThread = 25;

void BM_InFlightAlternating(benchmark::State &state) {
    Bench &bench = Bench::get();
    if (!bench.error.empty()) return state.SkipWithError(bench.error.c_str());
    SenderPool pool(kInFlight, [&bench](int) { return bench.wrapperRoundTrip() == 0; });
    alternateInFlight(
        state, kInFlight * kPerThread, [&] { return pool.round(kPerThread) == 0; },
        [&] { return rawInFlight(bench.rawClient, kInFlight * kPerThread, kInFlight); });
}
BENCHMARK(BM_InFlightAlternating)->UseRealTime()->Unit(benchmark::kMillisecond);

// As above, raw sd-bus with kInFlight threads making blocking calls, each on
// its own connection: what the wrapper's blocking send() does per thread.
void BM_InFlightThreadsAlternating(benchmark::State &state) {
    Bench &bench = Bench::get();
    if (!bench.error.empty()) return state.SkipWithError(bench.error.c_str());
    SenderPool wrapperPool(kInFlight, [&bench](int) { return bench.wrapperRoundTrip() == 0; });
    SenderPool rawPool(kInFlight, [&bench](int i) { return rawRoundTrip(bench.rawClients[i]); });
    alternateInFlight(
        state, kInFlight * kPerThread, [&] { return wrapperPool.round(kPerThread) == 0; },
        [&] { return rawPool.round(kPerThread) == 0; });
}
BENCHMARK(BM_InFlightThreadsAlternating)->UseRealTime()->Unit(benchmark::kMillisecond);

PLEXOR_BENCH_RATIO("wrapper / raw sd-bus, round trips, alternating",
                   "BM_RoundTripAlternating/real_time", "ratio", RatioKind::kCounter,
                   GoalKind::kAtMost, 1.1);
PLEXOR_BENCH_RATIO("wrapper / raw sd-bus, 16 in flight, alternating",
                   "BM_InFlightAlternating/real_time", "ratio", RatioKind::kCounter,
                   GoalKind::kAtMost, 1.1);
PLEXOR_BENCH_RATIO("wrapper / 16 raw threads, in flight, alternating",
                   "BM_InFlightThreadsAlternating/real_time", "ratio", RatioKind::kCounter,
                   GoalKind::kAtMost, 1.1);
PLEXOR_BENCH_RATIO("wrapper / raw sd-bus, round trips, separate runs",
                   "BM_WrapperRoundTrip/real_time", "BM_RawRoundTrip/real_time", RatioKind::kCost,
                   GoalKind::kNone, 0);

}  // namespace

int main(int argc, char **argv) {
    return plexor_bench::benchMain(argc, argv);
}
