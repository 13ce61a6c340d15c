// Unloading through the real exports: once finalize has run and the host has
// closed its handle, libplexor.so is gone from the process, even while a
// thread that routed messages through it lives on, and a fresh load starts
// as the first one did.
//
// Loaded with dlopen as a host loads it (no RTLD_NODELETE), so the case
// needs a process in which nothing else holds the plug-in; ctest runs every
// case in a process of its own.
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "TarvikStubClient.h"
#include "TempDir.h"
#include "TestPaths.h"
#include "plexor/plexor.h"

namespace {

std::atomic<int> gHostSends{0};

const char *countingSend(MessageStruct *, ReplyReleaseFn *) {
    gHostSends.fetch_add(1);
    return nullptr;
}

int quietLog(int, const char *, const char *, const char *, const char *, const char *, ...) {
    return 0;
}

// The three entry points of one load.
struct Loaded {
    void *handle = nullptr;
    int32_t (*initialize)(const char *, InitializationStructure *) = nullptr;
    const char *(*processMessage)(MessageStruct *, char **) = nullptr;
    int32_t (*finalize)() = nullptr;

    explicit Loaded(const std::string &path) : handle(::dlopen(path.c_str(), RTLD_NOW)) {
        if (handle == nullptr) return;
        initialize = reinterpret_cast<decltype(initialize)>(::dlsym(handle, "initialize"));
        processMessage =
            reinterpret_cast<decltype(processMessage)>(::dlsym(handle, "processMessage"));
        finalize = reinterpret_cast<decltype(finalize)>(::dlsym(handle, "finalize"));
    }
    bool ok() const { return initialize && processMessage && finalize; }

    // With the host's logging function, or without one (the plug-in's own
    // log file).
    int32_t start(bool hostLogs = true) const {
        InitializationStructure init{};
        init.sendMessageFn = countingSend;
        init.logMessageFn = hostLogs ? quietLog : nullptr;
        return initialize(
            "<CommandLineArguments ApplicationID=\"a\" IsServiceInstance=\"1\">"
            "<appletID>Plexor</appletID></CommandLineArguments>",
            &init);
    }

    std::string send(const char *name, const char *payload, const char *source = "host") const {
        MessageStruct msg{};
        msg.recordVersion = 2;
        msg.targetType = "Applet";
        msg.targetID = msg.targetVersion = msg.targetInstanceID = "";
        msg.sourceID = source;
        msg.sourceVersion = msg.sourceInstanceID = msg.requestID = "";
        msg.message = name;
        msg.xmlData = payload;
        char *out = nullptr;
        const char *answer = processMessage(&msg, &out);
        return answer != nullptr ? answer : "<null>";
    }
};

bool isLoaded(const std::string &path) {
    void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    ::dlclose(handle);
    return true;
}

const char *const kRegistration = "<msgTypes><msgType>demo.note</msgType></msgTypes>";

TEST(PluginUnload, DlcloseUnloadsWhileARoutingThreadLivesAndAFreshLoadStartsClean) {
    const std::string path = plexor_test::binDir() + "/libplexor.so";
    if (isLoaded(path)) GTEST_SKIP() << "the plug-in is already loaded in this process";
    tarvik_stub::TarvikStubClient stub(plexor_test::binDir() + "/TarvikWrapper.so");
    ASSERT_TRUE(stub.ok()) << stub.error();
    stub.reset();

    auto first = std::make_unique<Loaded>(path);
    ASSERT_TRUE(first->ok()) << ::dlerror();
    ASSERT_EQ(first->start(), 0);

    // A thread that routes host and framework messages, then waits, alive,
    // until the plug-in has been unloaded and loaded again.
    std::mutex mutex;
    std::condition_variable changed;
    bool routed = false;
    bool release = false;
    std::string answers;
    std::thread router([&] {
        std::string got = first->send("ORBC.Plexor.registerMsg", kRegistration, "demo.viewer");
        got += " " + first->send("demo.note", "<n/>");
        got += " " + std::to_string(stub.deliver("demo.note", "<n/>", "demo.app", "1"));
        std::unique_lock<std::mutex> lock(mutex);
        answers = got;
        routed = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return routed; });
    }
    EXPECT_EQ(answers, "Success Success 0");
    EXPECT_EQ(gHostSends.load(), 2) << "the listener got the host's and the framework's message";

    EXPECT_EQ(first->finalize(), 0);
    EXPECT_EQ(::dlclose(first->handle), 0);
    first.reset();
    EXPECT_FALSE(isLoaded(path)) << "libplexor.so stayed mapped after dlclose";

    // The next load is a new instance: initialize succeeds as on the first
    // load and the registration made before is gone.
    Loaded second(path);
    ASSERT_TRUE(second.ok()) << ::dlerror();
    EXPECT_EQ(second.start(), 0);
    gHostSends = 0;
    EXPECT_EQ(second.send("demo.note", "<n/>"), "Success");
    EXPECT_EQ(gHostSends.load(), 0) << "a listener of the earlier load was still registered";
    EXPECT_EQ(second.finalize(), 0);
    EXPECT_EQ(::dlclose(second.handle), 0);

    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    router.join();
}

int openDescriptors() {
    int count = 0;
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir("/proc/self/fd"), ::closedir);
    if (!dir) return -1;
    while (dirent *entry = ::readdir(dir.get()))
        if (entry->d_name[0] != '.') ++count;
    return count - 1;  // the listing's own descriptor
}

// The user count of the lock set of `path`, or -1 when there is none.
int lockUsers(const std::string &path) {
    const key_t key = ::ftok(path.c_str(), 11);
    const int semId = key == -1 ? -1 : ::semget(key, 0, 0);
    return semId == -1 ? -1 : ::semctl(semId, 0, GETVAL);
}

// Every load makes the plug-in's own log file target (no host logging
// function); unloading gives back its descriptor, its memory and its count
// in the lock set. Run under LeakSanitizer, the sanitizer build also reports
// any allocation a load left behind.
TEST(PluginUnload, HundredLoadCyclesWithTheOwnLogFileLeaveNoDescriptorOrMemoryBehind) {
    const std::string path = plexor_test::binDir() + "/libplexor.so";
    if (isLoaded(path)) GTEST_SKIP() << "the plug-in is already loaded in this process";
    const std::string log =
        std::string(std::getenv("HOME")) + "/Library/Logs/Halvard/ORB/plexor.log";
    auto cycle = [&path] {
        Loaded loaded(path);
        if (!loaded.ok()) return false;
        const bool started =
            loaded.start(false) == 0 && loaded.send("demo.note", "<n/>") == "Success";
        return loaded.finalize() == 0 && ::dlclose(loaded.handle) == 0 && started;
    };
    // The first load makes what stays for the process (the log folder, the
    // loader's own tables).
    ASSERT_TRUE(cycle());
    const int descriptors = openDescriptors();
    const int users = lockUsers(log);
    const size_t heap = ::mallinfo2().uordblks;
    constexpr int kCycles = 100;
    for (int i = 0; i < kCycles; ++i)
        ASSERT_TRUE(cycle()) << "cycle " << i;
    EXPECT_EQ(openDescriptors(), descriptors);
    EXPECT_EQ(lockUsers(log), users) << "each load detaches from the lock set it attached to";
    const size_t grown = ::mallinfo2().uordblks - std::min(heap, ::mallinfo2().uordblks);
    // Far below a target per load (a few KiB each).
    EXPECT_LT(grown, size_t{kCycles} * 256) << "heap grown over " << kCycles << " cycles";
    EXPECT_FALSE(isLoaded(path));

    const std::string text = plexor_test::readFile(log);
    size_t starts = 0;
    for (size_t at = 0; (at = text.find("| Logger initialized!", at)) != std::string::npos; ++at)
        ++starts;
    EXPECT_EQ(starts, static_cast<size_t>(kCycles + 1)) << "every load logged to its own file";
}

}  // namespace
