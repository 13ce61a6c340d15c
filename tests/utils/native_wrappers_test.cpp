// NativeLibrary, NativeThread, NativeCriticalSection and the utility
// library's logging rule.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "utils/AbstractLogger.h"
#include "utils/NativeCriticalSection.h"
#include "utils/NativeLibrary.h"
#include "utils/NativeThread.h"
#include "utils/UtilsLogging.h"
#include "utils/XMLParser.h"

namespace {

using TamberUtils::NativeCriticalSection;
using TamberUtils::NativeLibrary;
using TamberUtils::NativeThread;

// The macro must expand to the path of a loadable library. The tests also need that library to
// export kSymbol as a function that takes nothing and returns 42.
const char *const kFixture = PLEXOR_NATIVE_FIXTURE;
const char *const kSymbol = "plexorFixtureAnswer";

// Turns the untyped address from a symbol lookup back into a function and calls it. The library
// must still be loaded at that moment, so callers keep their NativeLibrary object in scope around
// the call.
int callAnswer(void *symbol) {
    return reinterpret_cast<int (*)()>(symbol)();
}

TEST(NativeLibrary, LookupNeverLoadsButThePathFormDoes) {
    NativeLibrary library;
    // The one-argument form searches what is already loaded. With nothing loaded it gives null and
    // leaves isLoaded false.
    EXPECT_EQ(library.getMethodHandle(kSymbol), nullptr);
    EXPECT_FALSE(library.isLoaded());

    void *symbol = library.getMethodHandle(kFixture, kSymbol);
    ASSERT_NE(symbol, nullptr) << dlerror();
    EXPECT_EQ(callAnswer(symbol), 42);
    EXPECT_TRUE(library.isLoaded());
    // An unknown symbol gives the same null as an unloaded library, so isLoaded is what tells the
    // two cases apart.
    EXPECT_EQ(library.getMethodHandle("noSuchSymbol"), nullptr);
}

TEST(NativeLibrary, SecondLoadKeepsTheFirstLibrary) {
    NativeLibrary library;
    ASSERT_TRUE(library.loadLibraryWithPath(kFixture));
    // The path does not exist, yet the result is true: an object that already holds a library
    // reports success without opening another. The lookup below still reaches the fixture.
    EXPECT_TRUE(library.loadLibraryWithPath("/nonexistent/other.so"));
    void *symbol = library.getMethodHandle(kSymbol);
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(callAnswer(symbol), 42);
}

TEST(NativeLibrary, UnloadTwiceThenLoadAgain) {
    NativeLibrary library;
    // A failed load must leave the object empty and usable, because the same object loads the
    // fixture further down.
    EXPECT_FALSE(library.loadLibraryWithPath("/nonexistent/other.so"));
    EXPECT_FALSE(library.isLoaded());
    EXPECT_EQ(library.getMethodHandle("/nonexistent/other.so", kSymbol), nullptr);

    ASSERT_TRUE(library.loadLibraryWithPath(kFixture));
    EXPECT_TRUE(library.unloadLibrary());
    // The first unload gave up the library, so there is nothing left to release and the second
    // reports false.
    EXPECT_FALSE(library.unloadLibrary());
    EXPECT_FALSE(library.isLoaded());
    EXPECT_EQ(library.getMethodHandle(kSymbol), nullptr);
    // Unloading resets the object instead of ending its use, so a new load and lookup work as on a
    // fresh one.
    EXPECT_TRUE(library.loadLibraryWithPath(kFixture));
    EXPECT_NE(library.getMethodHandle(kSymbol), nullptr);
}

TEST(NativeThread, NullFunctionIsRefusedAndWaitWithoutThreadFails) {
    NativeThread thread;
    pthread_t handle{};
    EXPECT_FALSE(thread.createNativeThread(nullptr, nullptr, &handle));
    EXPECT_EQ(thread.getHandle(), pthread_t{});
    // An odd starting value shows whether a failed call writes to the exit code. It must still be
    // -7 after the wait.
    int code = -7;
    EXPECT_FALSE(thread.waitForFinish(&code));
    EXPECT_EQ(code, -7);
    EXPECT_FALSE(thread.suspendNativeThread(&code));
}

TEST(NativeThread, WaitJoinsWithCodeZeroThenFails) {
    // Declared before the thread object and passed to the thread by address, so it has to stay
    // alive until waitForFinish has joined.
    std::atomic<int> calls{0};
    NativeThread thread;
    pthread_t handle{};
    ASSERT_TRUE(thread.createNativeThread(
        [](void *arg) { static_cast<std::atomic<int> *>(arg)->fetch_add(1); }, &calls, &handle));
    EXPECT_TRUE(pthread_equal(handle, thread.getHandle()));

    int code = -1;
    // The wait joins the thread, which makes the count of 1 final when it is read below. It also
    // stores code 0 and resets the handle to its empty value.
    EXPECT_TRUE(thread.waitForFinish(&code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(thread.getHandle(), pthread_t{});
    code = -1;
    // The handle was cleared by the first wait, so a second join is refused and code keeps its -1.
    EXPECT_FALSE(thread.waitForFinish(&code));
    EXPECT_EQ(code, -1);
}

TEST(NativeThread, CancelStopsABlockedThreadWithoutJoining) {
    NativeThread thread;
    ASSERT_TRUE(thread.createNativeThread(
        [](void *) {
            // pause returns after a signal handler has run, so the loop goes back to waiting and
            // the thread can end only by cancellation.
            for (;;)
                pause();  // a cancellation point
        },
        nullptr));
    int code = -1;
    // Passing true cancels the thread instead of waiting for its result. No exit code is stored,
    // so code stays -1, but the handle is cleared as after a join.
    EXPECT_TRUE(thread.waitForFinish(&code, true));
    EXPECT_EQ(code, -1);
    EXPECT_EQ(thread.getHandle(), pthread_t{});
    EXPECT_FALSE(thread.waitForFinish(&code, true));
}

// Both kinds exclude other threads; only the named one lets its holder enter
// again.
TEST(NativeCriticalSection, NamedIsRecursiveUnnamedIsPlain) {
    for (const char *name : {"", "x"}) {
        NativeCriticalSection section(name);
        // The name decides the kind: "" gives a plain section and "x" a recursive one.
        EXPECT_EQ(section.isRecursive(), *name != '\0') << name;
        EXPECT_EQ(section.getName(), name);

        section.enter();
        // Only the recursive kind may be entered twice by its holder. On a plain section this
        // second enter would block the thread on itself.
        if (section.isRecursive()) section.enter();
        std::atomic<bool> entered{false};
        std::thread other([&] {
            section.enter();
            entered = true;
            section.leave();
        });
        // The recursive section was entered twice, so one leave takes its depth from 2 to 1 and
        // the other thread must still be kept out.
        if (section.isRecursive()) section.leave();
        EXPECT_FALSE(entered) << "entered while still held: " << name;
        // This leave gives up the last hold. It has to come before the join, since the other
        // thread cannot finish until it gets in.
        section.leave();
        other.join();
        EXPECT_TRUE(entered) << name;

        // The same thread may enter a plain section again once it has left.
        section.enter();
        section.leave();
    }
}

TEST(NativeCriticalSection, ExcludesConcurrentWriters) {
    for (const char *name : {"", "x"}) {
        NativeCriticalSection section(name);
        // Deliberately not atomic: the section is its sole protection. Four threads adding 10000
        // each must reach 40000, and a lost update would leave it lower.
        long counter = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 10000; ++i) {
                    section.enter();
                    ++counter;
                    section.leave();
                }
            });
        for (auto &t : threads)
            t.join();
        EXPECT_EQ(counter, 40000) << name;
    }
}

// --- The logging rule: own logger, else the function, else the global logger.

struct Seen {
    // Which target received the record: "function", or the name given to the RecordingLogger.
    std::string via;
    int level;
    std::string module;
    std::string component;
    std::string message;
};
std::vector<Seen> gSeen;

// Expands the arguments into a fixed buffer, cutting text beyond 511 characters. It uses up args,
// so a caller formats once and then ends the list itself.
std::string format(const char *fmt, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, args);
    return text;
}

// Reaches the library as a void pointer, so the compiler cannot check this signature against the
// call made there. The two unnamed strings are ignored.
int recordFunction(int level, const char *module, const char *component, const char *, const char *,
                   const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    gSeen.push_back({"function", level, module, component, format(fmt, args)});
    va_end(args);
    return 0;
}

// Stores what log receives in gSeen, with detail in the module field and source in the component
// field, so function and object targets can be compared in one form. A call to another method
// fails the test.
class RecordingLogger : public tamber::AbstractLogger {
public:
    explicit RecordingLogger(std::string name) : mName(std::move(name)) {}
    void log(tamber::Log_Level level, const char *detail, const char *source, const char *fmt,
             ...) override {
        va_list args;
        va_start(args, fmt);
        gSeen.push_back({mName, level, detail, source, format(fmt, args)});
        va_end(args);
    }
    // Only log is called by the utility library.
    void trace(const char *, ...) override { ADD_FAILURE(); }
    void debug(const char *, ...) override { ADD_FAILURE(); }
    void info(const char *, ...) override { ADD_FAILURE(); }
    void warn(const char *, const char *, ...) override { ADD_FAILURE(); }
    void error(const char *, const char *, ...) override { ADD_FAILURE(); }
    void fatal(const char *, const char *, ...) override { ADD_FAILURE(); }
    void logit(tamber::Log_Level, const char *, const char *, const char *, va_list) override {
        ADD_FAILURE();
    }
    void logTrace(const char *, const char *, ...) override { ADD_FAILURE(); }
    void logDebug(const char *, const char *, ...) override { ADD_FAILURE(); }
    void logInfo(const char *, const char *, ...) override { ADD_FAILURE(); }
    void logWarn(const char *, const char *, const char *, ...) override { ADD_FAILURE(); }
    void logError(const char *, const char *, const char *, ...) override { ADD_FAILURE(); }
    void logFatal(const char *, const char *, const char *, ...) override { ADD_FAILURE(); }

private:
    std::string mName;
};

TEST(UtilsLogging, TargetIsChosenByTheRule) {
    RecordingLogger own("own");
    RecordingLogger global("global");
    struct Row {
        bool ownLogger;
        bool function;
        bool globalLogger;
        const char *expectedVia;  // null: nothing is logged
    };
    // Each row takes away the target that won the row before, so the next one in the order has to
    // take over, until none is left.
    const Row rows[] = {
        {true, true, true, "own"},
        {false, true, true, "function"},
        {false, false, true, "global"},
        {false, false, false, nullptr},
    };
    for (const auto &row : rows) {
        gSeen.clear();
        // Both targets are set anew for each row, with null for an absent one, so nothing carries
        // over from the previous row.
        EXPECT_TRUE(TamberUtils::SetLogger(
            row.function ? reinterpret_cast<void *>(&recordFunction) : nullptr,
            row.globalLogger ? &global : nullptr));
        TamberUtils::XMLParser parser(row.ownLogger ? &own : nullptr);
        ASSERT_TRUE(parser.initWithXMLString("<a/>"));
        parser.initWithXMLString("<a/>");  // refused: one record at level 40

        if (row.expectedVia == nullptr) {
            EXPECT_TRUE(gSeen.empty());
            continue;
        }
        // Exactly one record means that the first, successful init logged nothing and that the
        // refused one reached a single target.
        ASSERT_EQ(gSeen.size(), 1u) << row.expectedVia;
        const Seen &seen = gSeen[0];
        EXPECT_EQ(seen.via, row.expectedVia);
        EXPECT_EQ(seen.level, 40);
        // A logging function gets the module and the component; a logger
        // object an empty detail and the component as source.
        const bool isFunction = seen.via == "function";
        EXPECT_EQ(seen.module, isFunction ? "TamberUtils" : "");
        EXPECT_EQ(seen.component, "XMLParser");
        EXPECT_EQ(seen.message,
                  "Error Description : XML is already initialized, tring to initilize again.");
    }
    // The targets belong to the library and not to this test, so they are cleared for the tests
    // that follow.
    TamberUtils::SetLogger(nullptr, nullptr);
}

}  // namespace
