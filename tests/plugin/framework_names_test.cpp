// Framework records named with and without the framework prefix, through the
// real plug-in: the router reads each record in place, so what the host and
// the stand-in wrapper receive must carry the type (the name cut of its
// prefix once), the framework form of the type, and the received name behind
// the forwarding marker, exactly as the record named them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TarvikStubClient.h"
#include "TestHost.h"
#include "TestPaths.h"

namespace {

using plexor_host::HostMessage;
using plexor_host::SentMessage;
using plexor_host::TestHost;
using tarvik_stub::SentRecord;
using tarvik_stub::TarvikStubClient;

std::string commandLine(bool serviceInstance) {
    return std::string("<CommandLineArguments ApplicationID=\"suite\" IsServiceInstance=\"") +
           (serviceInstance ? "1" : "0") +
           "\"><appletID>plexor.applet</appletID><appletVersion>3.1</appletVersion>"
           "<appletInstanceID>plexor-1</appletInstanceID></CommandLineArguments>";
}

class FrameworkNames : public ::testing::Test {
protected:
    void SetUp() override {
        stub = std::make_unique<TarvikStubClient>(plexor_test::binDir() + "/TarvikWrapper.so");
        ASSERT_TRUE(stub->ok()) << stub->error();
        stub->reset();
        host = std::make_unique<TestHost>(plexor_test::binDir() + "/libplexor.so");
        ASSERT_TRUE(host->load()) << host->error();
    }
    void TearDown() override {
        host.reset();
        stub.reset();
    }

    // The applet "A" and the application "P" listen to `type`.
    void startWithListeners(const std::string &type) {
        ASSERT_EQ(host->initialize(commandLine(true)), 0);
        const std::string types = "<msgTypes><msgType>" + type + "</msgType></msgTypes>";
        HostMessage registration("ORBC.Plexor.registerMsg", types);
        registration.sourceID = "A";
        registration.sourceVersion = "1";
        ASSERT_EQ(host->processMessage(registration).text, "Success");
        ASSERT_EQ(stub->deliver("ORBC.Taltrix.RegisterMsg", types, "P", "2", false), 0);
        host->clearRecords();
        stub->reset();
    }

    std::unique_ptr<TarvikStubClient> stub;
    std::unique_ptr<TestHost> host;
};

// A record for a registered type reaches the applet under the type and the
// application under the framework form, whether or not it came prefixed;
// the sender's texts go on byte for byte.
TEST_F(FrameworkNames, ListenersGetTheTypeAndItsFrameworkForm) {
    struct Row {
        const char *received;
        const char *type;  // what the listeners registered
    };
    const Row rows[] = {
        {"tarvik.SuiteMessage.demo.note", "demo.note"},
        {"demo.note", "demo.note"},
        // The prefix is cut once: the rest is the type.
        {"tarvik.SuiteMessage.tarvik.SuiteMessage.demo.note", "tarvik.SuiteMessage.demo.note"},
        // A name just short of the prefix is a type of its own.
        {"tarvik.SuiteMessage", "tarvik.SuiteMessage"},
    };
    const std::string sender = "app.\xc3\xa9t\xc3\xa9";  // UTF-8, passed through unchanged
    for (const Row &row : rows) {
        SCOPED_TRACE(row.received);
        startWithListeners(row.type);
        ASSERT_EQ(stub->deliver(row.received, "<d>\xe2\x82\xac</d>", sender, "7.0", false), 0);

        const std::vector<SentMessage> sent = host->sentMessages();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].message, row.type);
        EXPECT_EQ(sent[0].targetID, "A");
        EXPECT_EQ(sent[0].sourceID, sender);
        EXPECT_EQ(sent[0].sourceVersion, "7.0");
        EXPECT_EQ(sent[0].sourceInstanceID, "plexor-1");
        EXPECT_EQ(sent[0].xmlData, "<d>\xe2\x82\xac</d>");
        EXPECT_TRUE(sent[0].isMsgExternal);

        const std::vector<SentRecord> out = stub->sent();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].name, std::string("tarvik.SuiteMessage.") + row.type);
        EXPECT_EQ(out[0].appID + "/" + out[0].appVersion, "P/2");
        EXPECT_EQ(out[0].data, "<d>\xe2\x82\xac</d>");
        EXPECT_EQ(out[0].noForward, 0);
        ASSERT_EQ(host->finalize(), 0);
    }
}

// A normal instance forwards an unanswered record under the marker followed
// by the name exactly as received, prefixed or not, with the sender's texts.
TEST_F(FrameworkNames, ForwardKeepsTheReceivedName) {
    ASSERT_EQ(host->initialize(commandLine(false)), 0);
    for (const std::string received : {"tarvik.SuiteMessage.nobody", "nobody", ""}) {
        SCOPED_TRACE(received);
        stub->reset();
        ASSERT_EQ(stub->deliver(received, "d", "Q", "1", false), 0);
        const std::vector<SentRecord> out = stub->sent();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].name, "tarvik.SuiteMessage.ForwardMessageToService+" + received);
        EXPECT_EQ(out[0].data, "d");
        EXPECT_EQ(out[0].appID + "/" + out[0].appVersion, "Q/1");
        EXPECT_EQ(out[0].noForward, 0);
    }
    EXPECT_TRUE(host->sentMessages().empty());
}

}  // namespace
