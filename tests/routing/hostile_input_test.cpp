// Hostile payloads through both entries of the real plug-in: host records
// through processMessage and framework records through the callback the
// stand-in wrapper captured. Each payload goes to every road that parses XML
// (registrations on both sides, an ordinary message, the capability query,
// an applet message); the plug-in must answer as it answers any payload (a
// registration it cannot read refused, the rest accepted), keep running,
// never let the content of an external entity appear anywhere, and
// stay within a bounded amount of memory (the table is tests/utils/xml_hostile_table.h).
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "../utils/xml_hostile_table.h"
#include "TarvikStubClient.h"
#include "TestHost.h"
#include "TestPaths.h"
#include "utils/XMLParser.h"

using plexor_host::HostMessage;
using plexor_host::LogCall;
using plexor_host::SentMessage;
using plexor_host::TestHost;
using tarvik_stub::SentRecord;
using tarvik_stub::TarvikStubClient;

namespace {

const char *const kPrefix = "tarvik.SuiteMessage.";

struct HostileCase {
    std::string name;
    std::string payload;
    // Whether the registration payload is read (else refused as unreadable).
    bool readable;
};

void PrintTo(const HostileCase &c, std::ostream *os) {
    *os << c.name;
}

// A test name from a row's name: letters and digits kept, the rest "_".
std::string testName(const std::string &name) {
    std::string out;
    for (char c : name)
        out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

const char kEmbeddedNul[] = "<msgTypes><msgType>a</msgType></msgTypes>\0<b>";

std::vector<HostileCase> hostileCases() {
    std::vector<HostileCase> cases;
    for (const plexor_test::HostileXml &row : plexor_test::hostileXmlTable())
        cases.push_back({testName(row.name), row.text, row.readable});
    // The record's texts end at their first NUL: what follows is never seen.
    cases.push_back(
        {"NUL_after_the_document", std::string(kEmbeddedNul, sizeof kEmbeddedNul - 1), true});
    return cases;
}

class HostileInput : public ::testing::TestWithParam<HostileCase> {
protected:
    void SetUp() override {
        const std::string binDir = plexor_test::binDir();
        stub = std::make_unique<TarvikStubClient>(binDir + "/TarvikWrapper.so");
        ASSERT_TRUE(stub->ok()) << stub->error();
        stub->reset();
        host = std::make_unique<TestHost>(binDir + "/libplexor.so");
        ASSERT_TRUE(host->load()) << host->error();
        ASSERT_EQ(host->initialize("<CommandLineArguments ApplicationID=\"suite\" "
                                   "IsServiceInstance=\"1\"><appletID>applet</appletID>"
                                   "</CommandLineArguments>"),
                  0);
    }

    std::string fromHost(const std::string &name, const std::string &payload) {
        HostMessage msg(name, payload);
        return host->processMessage(msg).text;
    }

    void fromFramework(const std::string &name, const std::string &payload) {
        ASSERT_EQ(stub->deliver(kPrefix + name, payload, "outside.app", "1.0"), 0);
    }

    // Nothing the plug-in sent or logged carries the entity's content.
    void expectNoSecretAnywhere() {
        for (const SentMessage &m : host->sentMessages())
            EXPECT_EQ(m.xmlData.find(plexor_test::kPasswdLine), std::string::npos) << m.message;
        for (const SentRecord &r : stub->sent())
            EXPECT_EQ(r.data.find(plexor_test::kPasswdLine), std::string::npos) << r.name;
        for (const LogCall &call : host->logCalls())
            EXPECT_EQ(call.text.find(plexor_test::kPasswdLine), std::string::npos)
                << call.text.substr(0, 200);
    }

    std::unique_ptr<TarvikStubClient> stub;
    std::unique_ptr<TestHost> host;
};

// The first message type a readable registration payload lists, as the
// router reads it; empty when it lists none.
std::string firstType(const std::string &payload) {
    TamberUtils::XMLParser parser;
    if (!parser.initWithXMLString(payload)) return std::string();
    int32_t count = 0;
    TamberUtils::XMLNodeList nodes = parser.getNodeListForXQuery("/msgTypes/msgType", &count);
    std::string type;
    if (count > 0) parser.getNodeXMLString(parser.getNodeAtIndexFromNodeList(nodes, 0), type);
    return type;
}

TEST_P(HostileInput, EveryRoadGivesItsUsualAnswerAndKeepsRunning) {
    const HostileCase &c = GetParam();
    // What the records carry of the payload: its text up to the first NUL.
    const std::string carried(c.payload.c_str());
    const long peakBefore = plexor_test::peakRssKiB();

    // The host's registration refuses what it cannot read and accepts the rest.
    EXPECT_EQ(fromHost("ORBC.Plexor.registerMsg", c.payload), c.readable ? "Success" : "Undefined");
    EXPECT_EQ(host->hasLog("Failed to parse xml data in (un)registration message"), !c.readable);
    // An ordinary message carries any payload through unread: one record,
    // to nobody in particular.
    stub->takeSent();
    EXPECT_EQ(fromHost("hostile.Ordinary", c.payload), "Success");
    std::vector<SentRecord> sent = stub->takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, std::string(kPrefix) + "hostile.Ordinary");
    EXPECT_TRUE(sent[0].data == carried);
    EXPECT_EQ(sent[0].appID, "");

    // The framework's registration, read or refused as the host's.
    host->clearRecords();
    fromFramework("ORBC.Taltrix.RegisterMsg", c.payload);
    EXPECT_EQ(host->hasLog("Failed to parse xml data in (un)registration message"), !c.readable);
    EXPECT_TRUE(stub->takeSent().empty());

    // The capability query: answered ("failure", the payload asks for no
    // feature) when readable, else unanswered with its warning.
    host->clearRecords();
    fromFramework("orbc.qlnproduct.featureCapabilityRequest", c.payload);
    sent = stub->takeSent();
    if (c.readable) {
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].name, std::string(kPrefix) + "qlnproduct.app.featureCapabilityResponse");
        EXPECT_EQ(sent[0].appID, "outside.app");
        EXPECT_EQ(sent[0].appVersion, "1.0");
        EXPECT_NE(sent[0].data.find("<status>failure</status>"), std::string::npos);
        EXPECT_FALSE(host->hasLog("Failed to initialize feature capability xml!"));
    } else {
        EXPECT_TRUE(sent.empty());
        EXPECT_TRUE(host->hasLog("Failed to initialize feature capability xml!"));
    }

    // An applet message that is no command document: the default message
    // reaches the host, marked external, from a worker.
    host->clearRecords();
    fromFramework("orbc.core.AppletMessage", c.payload);
    ASSERT_TRUE(host->waitForSent(1, std::chrono::seconds(30)));
    std::vector<SentMessage> toHost = host->sentMessages();
    ASSERT_EQ(toHost.size(), 1u);
    EXPECT_TRUE(toHost[0].isMsgExternal);
    EXPECT_TRUE(stub->takeSent().empty());

    // An ordinary framework message nobody listens to: the service instance
    // drops it.
    host->clearRecords();
    fromFramework("hostile.Ordinary", c.payload);
    EXPECT_TRUE(stub->takeSent().empty());
    EXPECT_TRUE(host->sentMessages().empty());

    expectNoSecretAnywhere();
    EXPECT_LT(plexor_test::peakRssKiB() - peakBefore, plexor_test::kHostileXmlPeakKiB);

    // Both registrations took the type a readable payload lists: a framework
    // message of that type from another application reaches the applet and
    // outside.app.
    const std::string type = c.readable ? firstType(carried) : std::string();
    if (!type.empty() && type.size() < 4096) {
        host->clearRecords();
        ASSERT_EQ(stub->deliver(kPrefix + type, "<p/>", "other.app", "2.0"), 0);
        toHost = host->sentMessages();
        ASSERT_EQ(toHost.size(), 1u);
        EXPECT_EQ(toHost[0].message, type);
        EXPECT_EQ(toHost[0].targetType, "Applet");
        sent = stub->takeSent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].appID, "outside.app");
    }

    // The plug-in still routes: a fresh registration and a message for it.
    host->clearRecords();
    ASSERT_EQ(fromHost("ORBC.Plexor.registerMsg", "<msgTypes><msgType>after</msgType></msgTypes>"),
              "Success");
    EXPECT_EQ(fromHost("after", "<p/>"), "Success");
    bool delivered = false;
    for (const SentMessage &m : host->sentMessages())
        delivered |= m.message == "after";
    EXPECT_TRUE(delivered);
}

INSTANTIATE_TEST_SUITE_P(Payloads, HostileInput, ::testing::ValuesIn(hostileCases()),
                         [](const ::testing::TestParamInfo<HostileCase> &info) {
                             return info.param.name;
                         });

// A message name of a mebibyte is routed like any other, on both sides.
TEST_F(HostileInput, AMebibyteMessageNameIsRoutedLikeAnyOther) {
    const std::string name(1 << 20, 'm');
    EXPECT_EQ(fromHost(name, "<p/>"), "Success");
    fromFramework(name, "<p/>");
    EXPECT_EQ(fromHost("getProcessId", "unknown.app"), "-1");
}

}  // namespace
