// The nine functions of the D-Bus TarvikWrapper.so, loaded as the plug-in
// loads it: what they answer while the wrapper is not initialised (before,
// after a failed initializeTarvik, after closeTarvik), and that no callback
// and no log call comes once closeTarvik has returned, and what a forked
// child may do with it.
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "BusFixture.h"
#include "ChildProcess.h"
#include "DbusEndpoint.h"
#include "TempDir.h"
#include "plexor/tarvik_wrapper.h"

namespace {

using namespace plexor_dbus_test;

struct Wrapper {
    TarvikInitializeFn initialize = nullptr;
    TarvikCloseFn close = nullptr;
    TarvikSendMessageFn send = nullptr;
    TarvikGetAppPathLenFn pathLength = nullptr;
    TarvikGetAppPathFn path = nullptr;
    TarvikLaunchAppFn launch = nullptr;
    TarvikIsAppInstalledFn installed = nullptr;
    TarvikIsAppRunningFn running = nullptr;
    TarvikGetProcessIdFn pid = nullptr;
};

struct DlClose {
    void operator()(void *handle) const { ::dlclose(handle); }
};

int quietLog(int, const char *, const char *, const char *, const char *, const char *, ...) {
    return 0;
}

std::atomic<bool> gClosed{false};
std::atomic<int> gReceived{0}, gLate{0}, gLateLogs{0};

int countingLog(int, const char *, const char *, const char *, const char *, const char *, ...) {
    if (gClosed.load()) ++gLateLogs;
    return 0;
}

void receive(TarvikWrapperMsg *) {
    if (gClosed.load()) ++gLate;
    ++gReceived;
}

class WrapperModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        gClosed = false;
        gReceived = 0;
        gLate = 0;
        gLateLogs = 0;
        const std::string path = binDir() + "/dbus/TarvikWrapper.so";
        mHandle.reset(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
        ASSERT_TRUE(mHandle) << ::dlerror();
        auto find = [this](const char *name) { return ::dlsym(mHandle.get(), name); };
        w.initialize = reinterpret_cast<TarvikInitializeFn>(find("initializeTarvik"));
        w.close = reinterpret_cast<TarvikCloseFn>(find("closeTarvik"));
        w.send = reinterpret_cast<TarvikSendMessageFn>(find("sendMessage"));
        w.pathLength = reinterpret_cast<TarvikGetAppPathLenFn>(find("getAppPathLen"));
        w.path = reinterpret_cast<TarvikGetAppPathFn>(find("getAppPath"));
        w.launch = reinterpret_cast<TarvikLaunchAppFn>(find("launchApp"));
        w.installed = reinterpret_cast<TarvikIsAppInstalledFn>(find("isAppInstalled"));
        w.running = reinterpret_cast<TarvikIsAppRunningFn>(find("isAppRunning"));
        w.pid = reinterpret_cast<TarvikGetProcessIdFn>(find("getProcessId"));
        ASSERT_TRUE(w.initialize && w.close && w.send && w.pathLength && w.path && w.launch &&
                    w.installed && w.running && w.pid);
        // An installed application, so that "not installed" is the
        // uninitialised answer and not the lookup's.
        ::mkdir(mData.file("applications").c_str(), 0755);
        ASSERT_TRUE(plexor_test::writeFile(mData.file("applications/demo.installed.desktop"),
                                           "[Desktop Entry]\nType=Application\nExec=sh\n"));
        const char *saved = std::getenv("XDG_DATA_HOME");
        if (saved != nullptr) mSavedDataHome = saved;
        ::setenv("XDG_DATA_HOME", mData.path().c_str(), 1);
    }
    void TearDown() override {
        if (w.close != nullptr) w.close();
        if (mSavedDataHome)
            ::setenv("XDG_DATA_HOME", mSavedDataHome->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }

    // Every function answers "nothing", as documented for a wrapper that is
    // not initialised.
    void expectUninitialisedAnswers() {
        TarvikWrapperMsg msg{"tarvik.SuiteMessage.x", "", "demo.installed", "", 0};
        EXPECT_EQ(w.send(&msg), 0);
        EXPECT_EQ(w.pathLength("demo.installed"), 0);
        char buffer[16] = "unchanged";
        int32_t size = sizeof(buffer);
        w.path("demo.installed", buffer, &size);
        EXPECT_STREQ(buffer, "");
        EXPECT_EQ(size, 0);
        bool focus = true;
        EXPECT_FALSE(w.launch("demo.installed", &focus, ""));
        EXPECT_FALSE(w.installed("demo.installed"));
        EXPECT_FALSE(w.running("demo.installed"));
        EXPECT_EQ(w.pid("demo.installed"), -1);
        w.close();
    }

    Wrapper w;
    std::unique_ptr<void, DlClose> mHandle;
    plexor_test::TempDir mData;
    std::optional<std::string> mSavedDataHome;
};

TEST_F(WrapperModuleTest, FunctionsStayCallableWhileNotInitialised) {
    expectUninitialisedAnswers();
    // An application id that cannot be named on the bus fails at once.
    EXPECT_NE(w.initialize(&quietLog, "", &receive), 0);
    expectUninitialisedAnswers();
}

TEST_F(WrapperModuleTest, NoCallbackRunsAfterCloseReturns) {
    if (!PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    PrivateBus bus;
    ASSERT_TRUE(bus.start());
    const char *saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::optional<std::string> savedAddress =
        saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    ASSERT_EQ(w.initialize(&countingLog, "module.plugin", &receive), 0);
    EXPECT_TRUE(w.installed("demo.installed"));
    EXPECT_GT(w.pathLength("demo.installed"), 0) << "the entry's program on the PATH";

    tarvik_dbus::DbusEndpoint sender;
    tarvik_dbus::EndpointOptions options;
    options.appId = "flood.app";
    options.address = bus.address();
    ASSERT_EQ(sender.open(options, nullptr), 0);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        TarvikWrapperMsg msg{"tarvik.SuiteMessage.flood", "<f/>", "module.plugin", "", 0};
        while (!stop.load() && sender.send(msg) == 0) {
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (gReceived.load() < 20 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_GE(gReceived.load(), 20);
    w.close();
    gClosed = true;
    const int before = gReceived.load();
    // A window in which a late callback would show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    flood.join();
    EXPECT_EQ(gLate.load(), 0);
    EXPECT_EQ(gReceived.load(), before);
    expectUninitialisedAnswers();
    EXPECT_EQ(gLateLogs.load(), 0) << "no log call after closeTarvik";
    if (savedAddress)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", savedAddress->c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// A child forked while the parent's threads send through the wrapper has no
// connection of its own: it answers as before a start, closes without
// waiting for the parent's loop thread, and a start of its own joins the
// bus as another application, while the parent goes on.
TEST_F(WrapperModuleTest, AForkedChildHasNoConnectionUntilItStartsOneOfItsOwn) {
    if (!PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
        // A child of a threaded process that starts threads of its own: the
        // thread sanitizer stops it, and this toolchain's address sanitizer may
        // find its allocator locked by a thread of the parent. Those builds
        // test the rest.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr bool kChildMayStart = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
    constexpr bool kChildMayStart = false;
#else
    constexpr bool kChildMayStart = true;
#endif
#else
    constexpr bool kChildMayStart = true;
#endif
    PrivateBus bus;
    ASSERT_TRUE(bus.start());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    ASSERT_EQ(w.initialize(&quietLog, "fork.parent", &receive), 0);
    tarvik_dbus::DbusEndpoint peer;
    tarvik_dbus::EndpointOptions options;
    options.appId = "fork.peer";
    options.address = bus.address();
    ASSERT_EQ(peer.open(options, [](const TarvikWrapperMsg &) {}), 0);
    ASSERT_TRUE(peer.waitForApps({"fork.parent"}, 20000));
    ASSERT_TRUE(w.running("fork.peer"));

    std::atomic<bool> stop{false};
    std::thread sending([&] {
        TarvikWrapperMsg msg{"tarvik.SuiteMessage.busy", "<b/>", "fork.peer", "", 0};
        while (!stop.load())
            w.send(&msg);
    });
    constexpr int kTries = 10;
    int clean = 0;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            TarvikWrapperMsg msg{"tarvik.SuiteMessage.child", "<c/>", "fork.peer", "", 0};
            bool ok = w.send(&msg) == 0 && !w.running("fork.peer") && w.pid("fork.peer") == -1;
            w.close();
            if (kChildMayStart) {
                const std::string id = "fork.child" + std::to_string(attempt);
                ok = ok && w.initialize(&quietLog, id.c_str(), &receive) == 0 &&
                     w.running("fork.peer") && w.send(&msg) == 0;
                w.close();
            }
            ::_exit(ok ? 0 : 1);
        }
        if (plexor_test::reapWithin(pid, 30)) ++clean;
    }
    stop.store(true);
    sending.join();
    EXPECT_EQ(clean, kTries) << "children that hung or failed: " << kTries - clean;
    EXPECT_TRUE(w.running("fork.peer")) << "the parent's connection is untouched";
    TarvikWrapperMsg msg{"tarvik.SuiteMessage.after", "<a/>", "fork.peer", "", 0};
    EXPECT_EQ(w.send(&msg), 0);
    w.close();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
