// The nine functions of the D-Bus TarvikWrapper.so, loaded as the plug-in
// loads it: what they answer while the wrapper is not initialised (before,
// after a failed initializeTarvik, after closeTarvik), and that no callback
// and no log call comes once closeTarvik has returned.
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

}  // namespace
