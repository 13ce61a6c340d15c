// fork() while the parent's threads route through the plug-in: registrations
// and ordinary host messages (the route tables' locks), framework records to
// applets and to the worker pool (the pool's lock, its workers), framework
// registrations (the external table). Each child routes one message of each
// kind on its only thread, registers, finalizes and exits; a child that hangs
// on a lock or a worker held by a thread it does not have is killed at the
// bound and counted.
//
// The host here is lock-free (its logging and send functions count with
// atomics), so what is exercised is the plug-in's state across the fork, not
// the test host's.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "Sanitizers.h"
#include "TarvikStubClient.h"
#include "TestHost.h"
#include "TestPaths.h"

namespace {

using plexor_host::HostMessage;
using plexor_host::TestHost;
using plexor_test::binDir;
using tarvik_stub::TarvikStubClient;

using plexor_test::kSanitized;
using plexor_test::kThreadSanitizer;

// This toolchain's sanitizer runtimes do not hold their allocators' locks
// across fork(): now and then (about one child in forty under the address
// sanitizer) a child finds one held by a parent's thread and hangs in the
// runtime on its first allocation, whatever the plug-in does. Those builds
// tolerate a few children killed at the bound; a fault of the plug-in's own
// hangs most children, as it did before its fork handlers.
constexpr int kToleratedHangs = kSanitized ? 5 : 0;

// What reached the host, by message name.
std::atomic<int> gToApplet{0};    // a framework record for the applet's type
std::atomic<int> gSyncApplet{0};  // a synchronous applet message, from a worker

int countingLog(int, const char *, const char *, const char *, const char *, const char *, ...) {
    return 0;
}

const char *countingSend(MessageStruct *msg, ReplyReleaseFn *release) {
    if (release != nullptr) *release = nullptr;
    if (msg != nullptr && msg->message != nullptr) {
        if (std::strcmp(msg->message, "fork.inside") == 0) gToApplet.fetch_add(1);
        if (std::strcmp(msg->message, "fork.sync") == 0) gSyncApplet.fetch_add(1);
    }
    return nullptr;
}

// True when `counter` passes `before` within a generous bound.
bool grewPast(const std::atomic<int> &counter, int before) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (counter.load() <= before) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string answerOf(TestHost &host, const HostMessage &message) {
    MessageStruct record = message.record();
    const char *answer = host.processMessageRaw(&record, nullptr);
    std::string text = answer != nullptr ? answer : "";
    host.freeAnswer(answer);
    return text;
}

// A registration (or its undoing) of `types` by the applet `applet`.
std::string registration(TestHost &host, bool add, const std::string &applet,
                         const std::vector<std::string> &types) {
    std::string payload = "<msgTypes>";
    for (const std::string &type : types)
        payload += "<msgType>" + type + "</msgType>";
    HostMessage message(add ? "ORBC.Plexor.registerMsg" : "ORBC.Plexor.unRegisterMsg",
                        payload + "</msgTypes>");
    message.sourceID = applet;
    message.sourceVersion = "1";
    message.sourceInstanceID = applet + ".1";
    return answerOf(host, message);
}

std::string syncCommand(const char *name) {
    return std::string("<command><message>") + name +
           "</message><isAsync>false</isAsync><targetType>Applet</targetType></command>";
}

TEST(ForkRouting, AChildRoutesRegistersAndFinalizesWhileTheParentsThreadsRoute) {
    TestHost host(binDir() + "/libplexor.so");
    ASSERT_TRUE(host.load()) << host.error();
    InitializationStructure init{};
    init.sendMessageFn = &countingSend;
    init.logMessageFn = &countingLog;
    ASSERT_EQ(host.initializeRaw("<CommandLineArguments ApplicationID=\"fork.suite\" "
                                 "IsServiceInstance=\"1\"/>",
                                 &init),
              0);
    auto stub = std::make_unique<TarvikStubClient>(binDir() + "/TarvikWrapper.so");
    ASSERT_TRUE(stub->ok()) << stub->error();
    const char *const kRegister = "tarvik.SuiteMessage.ORBC.Taltrix.RegisterMsg";
    ASSERT_EQ(stub->deliver(kRegister, "<msgTypes><msgType>fork.note</msgType></msgTypes>",
                            "fork.app", "1"),
              0);
    ASSERT_EQ(registration(host, true, "fork.applet", {"fork.inside"}), "Success");
    const HostMessage note("fork.note", "<n/>");
    ASSERT_EQ(answerOf(host, note), "Success");

    const std::string wrapperPath = binDir() + "/TarvikWrapper.so";
    void *wrapper = ::dlopen(wrapperPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(wrapper, nullptr);

    std::atomic<bool> stop{false};
    // Rounds each busy thread has finished, so that every fork falls while
    // all of them are under way.
    std::atomic<int> rounds[3] = {};
    std::vector<std::thread> busy;
    // Registrations of applets that come and go: the internal table's lock.
    busy.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i) {
            const std::string applet = "fork.busy." + std::to_string(i % 8);
            const std::vector<std::string> types = {"fork.inside",
                                                    "fork.r." + std::to_string(i % 50)};
            registration(host, true, applet, types);
            registration(host, false, applet, types);
            rounds[0].fetch_add(1);
        }
    });
    // Ordinary host messages: the external table's lookups, the wrapper's send.
    busy.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i) {
            answerOf(host, note);
            if (i % 64 == 0) stub->takeSent();
            rounds[1].fetch_add(1);
        }
    });
    // Framework records: to the applet (internal lookups from the wrapper's
    // delivery thread), synchronous applet messages (the worker pool) and
    // registrations of framework types (the external table's changes).
    busy.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i) {
            stub->deliverAsync("tarvik.SuiteMessage.fork.inside", "<p/>", "fork.app", "1");
            stub->deliverAsync("tarvik.SuiteMessage.orbc.core.AppletMessage",
                               syncCommand("fork.parent"), "fork.app", "1");
            stub->deliverAsync(
                kRegister,
                "<msgTypes><msgType>fork.t." + std::to_string(i % 40) + "</msgType></msgTypes>",
                "fork.app." + std::to_string(i % 4), "1");
            if (i % 32 == 0) stub->waitDelivered(1000);
            rounds[2].fetch_add(1);
        }
    });

    // One hung child more than tolerated shows the fault; waiting out the
    // bound for each of the rest would outlast the test's own limit.
    constexpr int kTries = 30;
    constexpr int kEnoughFailures = kToleratedHangs + 1;
    int tried = 0;
    int clean = 0;
    for (; tried < kTries && tried - clean < kEnoughFailures; ++tried) {
        for (std::atomic<int> &round : rounds) {
            const int seen = round.load();
            ASSERT_TRUE(grewPast(round, seen)) << "a busy thread stopped";
        }
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Only this thread is in the child.
            const int32_t sentBefore = stub->sentCount();
            const bool routed = answerOf(host, note) == "Success" && stub->sentCount() > sentBefore;
            const bool registered =
                registration(host, true, "fork.child", {"fork.inside"}) == "Success";
            const int appletBefore = gToApplet.load();
            const bool toApplet =
                stub->deliver("tarvik.SuiteMessage.fork.inside", "<c/>", "fork.app", "1") == 0 &&
                grewPast(gToApplet, appletBefore);
            // The thread sanitizer stops a child of a threaded parent that
            // starts a thread, which a synchronous applet message does.
            bool fromWorker = true;
            if (!kThreadSanitizer) {
                const int syncBefore = gSyncApplet.load();
                fromWorker = stub->deliver("tarvik.SuiteMessage.orbc.core.AppletMessage",
                                           syncCommand("fork.sync"), "fork.app", "1") == 0 &&
                             grewPast(gSyncApplet, syncBefore);
            }
            // The plug-in's reference is the last: finalize unloads the wrapper.
            stub.reset();
            ::dlclose(wrapper);
            const bool finalized = host.finalize() == 0;
            ::_exit(routed && registered && toApplet && fromWorker && finalized ? 0 : 1);
        }
        if (plexor_test::reapWithin(pid, 10)) ++clean;
    }
    stop.store(true);
    for (std::thread &thread : busy)
        thread.join();
    EXPECT_EQ(tried, kTries);
    EXPECT_LE(tried - clean, kToleratedHangs)
        << "children that hung or failed: " << tried - clean << " of " << tried;
    ::dlclose(wrapper);

    // The parent goes on as if nothing happened.
    EXPECT_EQ(answerOf(host, note), "Success");
    EXPECT_TRUE(stub->waitDelivered(10000));
    const int syncBefore = gSyncApplet.load();
    EXPECT_EQ(stub->deliver("tarvik.SuiteMessage.orbc.core.AppletMessage", syncCommand("fork.sync"),
                            "fork.app", "1"),
              0);
    EXPECT_TRUE(grewPast(gSyncApplet, syncBefore));
    EXPECT_EQ(host.finalize(), 0);
}

}  // namespace
