// The plug-in's own logging sent to the journal, as a host that gives no
// logging function deploys it with PLEXOR_LOG_TARGET: the records reach a
// stand-in journal, and the log file is written only where asked for or
// where no journal runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "../JournalStandIn.h"
#include "TempDir.h"
#include "TestHost.h"

namespace {

// Runs a whole load, initialize and finalize cycle of the plug-in once per table row, under that
// row's PLEXOR_LOG_TARGET and with or without a journal. The "Logger initialized!" record is then
// looked for in both the captured journal entries and the log file.
const char *const kCommandLine =
    "<CommandLineArguments ApplicationID=\"demo.app\" IsServiceInstance=\"1\">"
    "<appletID>Plexor</appletID></CommandLineArguments>";

std::string logPath() {
    return std::string(std::getenv("HOME")) + "/Library/Logs/Halvard/ORB/plexor.log";
}

// Each step fails with its own code (10 load, 11 initialize, 12 finalize); 0 means the full cycle
// passed.
int initializeAndFinalize() {
    plexor_host::TestHost host;
    if (!host.load()) return 10;
    host.setSupplyLogFunction(false);
    if (host.initialize(kCommandLine) != 0) return 11;
    return host.finalize() == 0 ? 0 : 12;
}

TEST(JournalTargetExport, TheSettingSendsThePluginsRecordsToTheJournal) {
    const struct {
        const char *setting;
        bool journalRuns;
        bool inJournal, inFile;
    } rows[] = {
        {"journal", true, true, false},
        {"file,journal", true, true, true},
        {"journal", false, false, true},  // no journal: the file stays
        {"file", true, false, true},
    };
    for (const auto &row : rows) {
        // The log file is removed first, since an announcement left by the "file,journal" row
        // would satisfy the next row's inFile check by itself.
        SCOPED_TRACE(std::string(row.setting) + (row.journalRuns ? "" : ", no journal"));
        ::unlink(logPath().c_str());
        ::setenv("PLEXOR_LOG_TARGET", row.setting, 1);
        const auto run = plexor_test::runWithJournal(initializeAndFinalize, row.journalRuns);
        ::unsetenv("PLEXOR_LOG_TARGET");
        // Skipping returns from the test, so the variable is unset before this point and cannot
        // reach later tests.
        if (!run.available) GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(run.status, 0);
        bool announced = false;
        for (const plexor_test::JournalEntry &entry : run.entries) {
            EXPECT_EQ(entry.at("SYSLOG_IDENTIFIER"), "plexor");
            if (entry.at("MESSAGE") != "Logger initialized!") continue;
            announced = true;
            // 7 is syslog's debug, its lowest priority, so the exact level TRACE is checked in a
            // separate field.
            EXPECT_EQ(entry.at("PRIORITY"), "7");
            EXPECT_EQ(entry.at("PLEXOR_LEVEL"), "TRACE");
            EXPECT_EQ(entry.at("PLEXOR_DOMAIN"), "Plexor");
            EXPECT_EQ(entry.at("PLEXOR_SOURCE"), "Plexor");
            EXPECT_EQ(entry.at("PLEXOR_COMPONENT"), "");
        }
        EXPECT_EQ(announced, row.inJournal);
        if (row.inJournal) {
            // The announcement alone is not enough: later records must arrive too.
            EXPECT_GT(run.entries.size(), 1u);
        }
        const std::string file = plexor_test::readFile(logPath());
        EXPECT_EQ(file.find("Logger initialized!") != std::string::npos, row.inFile) << file;
    }
}

}  // namespace
