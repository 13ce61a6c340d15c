// TestHost's handling of the plug-in's log calls: what is formatted, kept and
// observed in each mode.
#include <atomic>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "TestHost.h"

namespace {

using plexor_host::TestHost;

TEST(TestHostLogCalls, OnlyTheKeepModeKeepsAndTheCountModeFormatsNothing) {
    const std::string commandLine =
        "<CommandLineArguments ApplicationID=\"a\" IsServiceInstance=\"0\"><appletID>Plexor"
        "</appletID><appletVersion>1.0</appletVersion><appletInstanceID>p-1</appletInstanceID>"
        "</CommandLineArguments>";
    // What each mode should leave behind: kept is about logCalls() at the end, observed about the
    // observer being called.
    struct Row {
        TestHost::LogCalls mode;
        bool kept;
        bool observed;
    };
    for (const Row &row :
         {Row{TestHost::LogCalls::Keep, true, true}, Row{TestHost::LogCalls::Observe, false, true},
          Row{TestHost::LogCalls::Count, false, false}}) {
        SCOPED_TRACE(static_cast<int>(row.mode));
        // Atomic, so the count stays right if log calls arrive on another thread.
        std::atomic<int> observed{0};
        {
            // The host lives in an inner block, so it is destroyed before the count is read and
            // can no longer add to it.
            TestHost host;
            host.setLogCalls(row.mode);
            // Mode and observer are set before load and initialize, so early log calls are handled
            // by them too.
            host.setLogObserver([&](const plexor_host::LogCall &) { ++observed; });
            ASSERT_TRUE(host.load()) << host.error();
            ASSERT_EQ(host.initialize(commandLine), 0);
            // This must succeed in Count mode as well: calls are counted even when nothing is
            // kept.
            EXPECT_TRUE(host.waitForLogs(1, std::chrono::seconds(10)));
            EXPECT_EQ(host.finalize(), 0);
            EXPECT_EQ(!host.logCalls().empty(), row.kept);
            host.setLogObserver(nullptr);
        }
        EXPECT_EQ(observed.load() > 0, row.observed);
    }
}

}  // namespace
