// The plug-in's own file logging, used when the host gives no logging
// function: every record lands once in plexor.log below HOME (the test main
// points HOME at a fresh temporary folder), also after a second initialize.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "TestHost.h"

namespace {

size_t occurrences(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST(FallbackLogging, EveryRecordLandsOnceInPlexorLog) {
    plexor_host::TestHost host;
    ASSERT_TRUE(host.load()) << host.error();
    host.setSupplyLogFunction(false);
    const std::string commandLine =
        "<CommandLineArguments ApplicationID=\"demo.app\" IsServiceInstance=\"1\">"
        "<appletID>Plexor</appletID></CommandLineArguments>";

    ASSERT_EQ(host.initialize(commandLine), 0);
    plexor_host::HostMessage registration("ORBC.Plexor.registerMsg",
                                          "<msgTypes><msgType>demo.note</msgType></msgTypes>");
    registration.sourceID = "demo.applet";
    EXPECT_EQ(host.processMessage(registration).text, "Success");
    EXPECT_EQ(host.processMessage({"demo.note", "<note>first-1</note>"}).text, "Success");

    // A second initialize must neither announce a second logger nor add a
    // second target that writes every record twice.
    ASSERT_EQ(host.initialize(commandLine), 0);
    EXPECT_EQ(host.processMessage({"demo.other", "<note>second-2</note>"}).text, "Success");
    EXPECT_EQ(host.processMessage({"demo.note", "<note>third-3</note>"}).text, "Success");
    ASSERT_EQ(host.finalize(), 0);
    EXPECT_TRUE(host.logCalls().empty()) << "the host was given no logging function";

    const std::string log = plexor_test::readFile(std::string(std::getenv("HOME")) +
                                                  "/Library/Logs/Halvard/ORB/plexor.log");
    ASSERT_FALSE(log.empty()) << "plexor.log missing or empty";
    EXPECT_EQ(occurrences(log, "Logger initialized!"), 1u) << log;
    EXPECT_EQ(occurrences(log, "Applet initialized!"), 2u) << log;
    EXPECT_EQ(occurrences(log, "Applet finalized!"), 1u) << log;
    for (const char *payload : {"first-1", "second-2", "third-3"}) {
        SCOPED_TRACE(payload);
        EXPECT_EQ(occurrences(log, std::string("Message received from Core = <note>") + payload +
                                       "</note>"),
                  1u);
    }
    EXPECT_EQ(occurrences(log, "Found internal registered module for type : demo.note"), 2u) << log;
}

}  // namespace
