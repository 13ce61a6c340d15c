// processMessage reads no more of a host record than its version has: a
// record of each version, ending where an unreadable page begins, is routed
// to a listener and answered.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RecordAtPageEnd.h"
#include "TarvikStubClient.h"
#include "TestHost.h"
#include "TestPaths.h"

namespace {

// Sends one host record per row of the version table through a loaded host, giving each only the
// bytes listed for its version. The fixture brings up the stub first and the host second. The test
// then initializes, registers one listener, and only after that sends the records, since routing
// depends on that registration. The registration lasts through the loop, while the recorded sends
// are cleared on each pass, so every count covers one record.
struct RecordVersion {
    int32_t version;
    size_t size;
};

const RecordVersion kVersions[] = {
    {1, plexor_test::kVersionOneRecordSize},
    {0, plexor_test::kVersionOneRecordSize},
    {2, sizeof(MessageStruct)},
};

// Value-initialization leaves unset fields zero or null. The pointers refer to string literals, so
// they stay valid after the return by value.
MessageStruct recordOfVersion(int32_t version) {
    MessageStruct fields{};
    fields.recordVersion = version;
    fields.targetType = "Applet";
    fields.targetID = fields.targetVersion = fields.targetInstanceID = "";
    fields.sourceID = "host";
    fields.sourceVersion = fields.sourceInstanceID = "";
    fields.message = "demo.note";
    fields.xmlData = "<n/>";
    fields.requestID = "req-7";
    fields.isMsgExternal = 1;
    return fields;
}

class HostRecordBounds : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(stub.ok()) << stub.error();
        stub.reset();
        ASSERT_TRUE(host.load()) << host.error();
    }

    // Declared before host, so it is constructed first and destroyed last.
    tarvik_stub::TarvikStubClient stub{plexor_test::binDir() + "/TarvikWrapper.so"};
    plexor_host::TestHost host;
};

TEST_F(HostRecordBounds, ProcessMessageRoutesRecordsEndingAtAPageBoundary) {
    ASSERT_EQ(host.initialize("<CommandLineArguments ApplicationID=\"a\" IsServiceInstance=\"1\">"
                              "<appletID>Plexor</appletID></CommandLineArguments>"),
              0);
    plexor_host::HostMessage registration("ORBC.Plexor.registerMsg",
                                          "<msgTypes><msgType>demo.note</msgType></msgTypes>");
    // The source of the registration becomes the listener's address, which the loop expects as
    // targetID.
    registration.sourceID = "demo.viewer";
    ASSERT_EQ(host.processMessage(registration).text, "Success");

    for (const RecordVersion &c : kVersions) {
        SCOPED_TRACE("version " + std::to_string(c.version));
        host.clearRecords();
        plexor_test::RecordAtPageEnd placed(recordOfVersion(c.version), c.size);
        ASSERT_NE(placed.get(), nullptr);
        char *out = nullptr;
        const char *answer = host.processMessageRaw(placed.get(), &out);
        ASSERT_NE(answer, nullptr);
        EXPECT_STREQ(answer, "Success");
        const std::vector<plexor_host::SentMessage> sent = host.sentMessages();
        // Fatal on mismatch, because sent[0] below needs an element.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].targetID, "demo.viewer");
        EXPECT_EQ(sent[0].message, "demo.note");
    }
    EXPECT_EQ(host.finalize(), 0);
}

}  // namespace
