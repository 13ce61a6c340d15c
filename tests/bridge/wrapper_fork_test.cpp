// fork() while the stand-in wrapper is busy on other threads: the child
// routes through the wrapper and finalizes, which closes and unloads it, and
// exits. The host here is minimal and lock-free (its logging and send
// functions do nothing), and the parent's threads keep the wrapper's lock,
// its delivery thread and its condition variable busy without taking the
// plug-in's route tables, so what is exercised is the wrapper's state across
// the fork.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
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

// The sanitizer runtimes of this toolchain do not hold their allocators'
// locks across fork(), so now and then a child hangs in the runtime on its
// first allocation whatever the wrapper does; those builds tolerate a few
// children killed at the bound. A wrapper without its fork handlers hangs
// the first child and most after it.
constexpr int kToleratedHangs = kSanitized ? 3 : 0;

int quietLog(int, const char *, const char *, const char *, const char *, const char *, ...) {
    return 0;
}

const char *noReply(MessageStruct *, ReplyReleaseFn *release) {
    if (release != nullptr) *release = nullptr;
    return nullptr;
}

// One host message for the type the outside application registered: the
// router hands it to the wrapper's sendMessage. True when it was routed.
bool routeNote(TestHost &host, const HostMessage &note) {
    MessageStruct record = note.record();
    const char *answer = host.processMessageRaw(&record, nullptr);
    const bool routed = answer != nullptr && std::string(answer) == "Success";
    host.freeAnswer(answer);
    return routed;
}

TEST(WrapperFork, AChildRoutesAndFinalizesWhileTheParentsThreadsUseTheWrapper) {
    TestHost host(binDir() + "/libplexor.so");
    ASSERT_TRUE(host.load()) << host.error();
    InitializationStructure init{};
    init.sendMessageFn = &noReply;
    init.logMessageFn = &quietLog;
    ASSERT_EQ(host.initializeRaw("<CommandLineArguments ApplicationID=\"fork.suite\" "
                                 "IsServiceInstance=\"1\"/>",
                                 &init),
              0);
    auto stub = std::make_unique<TarvikStubClient>(binDir() + "/TarvikWrapper.so");
    ASSERT_TRUE(stub->ok()) << stub->error();
    ASSERT_EQ(stub->deliver("tarvik.SuiteMessage.ORBC.Taltrix.RegisterMsg",
                            "<msgTypes><msgType>fork.note</msgType></msgTypes>", "fork.app", "1"),
              0);
    const HostMessage note("fork.note", "<n/>");
    ASSERT_TRUE(routeNote(host, note));

    // Two threads keep the wrapper busy: one queues deliveries for its
    // delivery thread (a notice the plug-in takes without a table lookup),
    // one calls its sendMessage.
    const std::string wrapperPath = binDir() + "/TarvikWrapper.so";
    void *wrapper = ::dlopen(wrapperPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(wrapper, nullptr);
    const auto wrapperSend = reinterpret_cast<TarvikSendMessageFn>(::dlsym(wrapper, "sendMessage"));
    ASSERT_NE(wrapperSend, nullptr);
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    busy.emplace_back([&] {
        while (!stop.load()) {
            stub->deliverAsync("tarvik.SuiteMessage.orbc.RefreshEndpoints", "", "fork.app", "1");
            if (stub->deliveredCount() % 64 == 0) stub->waitDelivered(1000);
        }
    });
    busy.emplace_back([&] {
        TarvikWrapperMsg busyRecord{"tarvik.SuiteMessage.fork.busy", "<b/>", "fork.app", "1", 0};
        while (!stop.load()) {
            wrapperSend(&busyRecord);
            stub->takeSent();
        }
    });

    constexpr int kTries = 30;
    int clean = 0;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Only this thread is in the child.
            const int32_t before = stub->sentCount();
            const bool routed = routeNote(host, note);
            const bool sent = stub->sentCount() > before;
            const bool delivered =
                stub->deliver("tarvik.SuiteMessage.fork.child", "<c/>", "fork.app", "1", true) == 0;
            // The plug-in's reference is the last: finalize unloads the wrapper.
            stub.reset();
            ::dlclose(wrapper);
            const bool finalized = host.finalize() == 0;
            ::_exit(routed && sent && delivered && finalized ? 0 : 1);
        }
        if (plexor_test::reapWithin(pid, 20)) ++clean;
    }
    stop.store(true);
    for (std::thread &thread : busy)
        thread.join();
    EXPECT_LE(kTries - clean, kToleratedHangs)
        << "children that hung or failed: " << kTries - clean;
    ::dlclose(wrapper);

    // The parent goes on as if nothing happened.
    EXPECT_TRUE(routeNote(host, note));
    EXPECT_TRUE(stub->waitDelivered(10000));
    EXPECT_EQ(host.finalize(), 0);
}

}  // namespace
