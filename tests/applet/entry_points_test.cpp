// The three C entry points, through the real libplexor.so loaded by the test
// host, with the stand-in wrapper library beside it.
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TarvikStubClient.h"
#include "TestHost.h"
#include "TestPaths.h"

namespace {

using plexor_test::binDir;

// Both values are pasted in unescaped, so they must hold no quotes or markup. The applet identity
// in the body is the same for every caller.
std::string commandLine(const std::string &appId, const std::string &service) {
    return "<CommandLineArguments ApplicationID=\"" + appId + "\" IsServiceInstance=\"" + service +
           "\"><appletID>Plexor</appletID><appletVersion>1.0</appletVersion>"
           "<appletInstanceID>p-1</appletInstanceID></CommandLineArguments>";
}

// The sourceID set here names the receiver: once the type is registered, the tests expect matching
// messages to be sent on with targetID "demo.applet".
plexor_host::HostMessage registration(const std::string &type) {
    plexor_host::HostMessage msg("ORBC.Plexor.registerMsg",
                                 "<msgTypes><msgType>" + type + "</msgType></msgTypes>");
    msg.sourceID = "demo.applet";
    msg.sourceVersion = "2";
    return msg;
}

// Gives each test its own host and a client of the wrapper stub. Members are destroyed in reverse
// order, so the host goes before the stub client.
class EntryPoints : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running, so tests may use both members
    // unchecked. The plug-in is loaded but not initialized; each test does that itself.
    void SetUp() override {
        ASSERT_TRUE(stub.ok()) << stub.error();
        // The stand-in outlives a case when the binary runs all cases in one process.
        stub.reset();
        ASSERT_TRUE(host.load()) << host.error();
    }

    // Sends one message and returns its answer as text. A null answer becomes "<null>", which
    // keeps it apart from the empty answer that some queries give. Each call also checks that the
    // reply slot came back null.
    std::string process(const std::string &name, const std::string &payload = "") {
        plexor_host::ProcessResult result = host.processMessage({name, payload});
        EXPECT_TRUE(result.outWasNulled) << name;
        return result.isNull ? "<null>" : result.text;
    }

    tarvik_stub::TarvikStubClient stub{binDir() + "/TarvikWrapper.so"};
    plexor_host::TestHost host;
};

TEST_F(EntryPoints, InitializeRefusesNullArgumentsAndCreatesNothing) {
    InitializationStructure init = host.makeInitializationStructure();
    EXPECT_EQ(host.initializeRaw(nullptr, &init), 1);
    EXPECT_EQ(host.initializeRaw(commandLine("a", "0").c_str(), nullptr), 1);
    EXPECT_EQ(process("demo.note"), "Undefined") << "no applet was created";
    // The count shows that both refusals came before the wrapper was started.
    EXPECT_EQ(stub.callCount("initializeTarvik"), 0);
    EXPECT_TRUE(host.logCalls().empty()) << "no logging function was set yet";

    // Once a logging function is in place, the refusals are logged.
    ASSERT_EQ(host.initialize(commandLine("a", "0")), 0);
    // Finalize removes the applet but leaves the logging function in place, which is the state the
    // next two refusals need. Clearing the records then drops what this pair of calls logged, so
    // the count of two covers the refusals alone.
    ASSERT_EQ(host.finalize(), 0);
    host.clearRecords();
    EXPECT_EQ(host.initializeRaw(commandLine("a", "0").c_str(), nullptr), 1);
    EXPECT_EQ(host.initializeRaw(nullptr, &init), 1);
    std::vector<plexor_host::LogCall> logs = host.logCalls();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].level, 50);
    EXPECT_EQ(logs[0].text, "InitializationStructureRef in initialize() is NULL!");
    EXPECT_EQ(logs[0].module, "Plexor");
    EXPECT_EQ(logs[0].component, "PlexorExternal");
    EXPECT_EQ(logs[1].text, "xmlData in initialize() is NULL!");
    EXPECT_EQ(process("demo.note"), "Undefined");
}

TEST_F(EntryPoints, InvalidRecordsAreRefusedAndTheReplySlotCleared) {
    ASSERT_EQ(host.initialize(commandLine("a", "0")), 0);
    plexor_host::HostMessage valid("demo.note", "<n/>");

    // Each record differs from the valid one in a single field, so a refusal can be traced to that
    // field.
    MessageStruct noPayload = valid.record();
    noPayload.xmlData = nullptr;
    MessageStruct noName = valid.record();
    noName.message = nullptr;
    MessageStruct noTarget = valid.record();
    noTarget.targetType = nullptr;
    MessageStruct *records[] = {nullptr, &noPayload, &noName, &noTarget};
    for (MessageStruct *record : records) {
        // The slot starts out pointing at a real object, so finding null afterwards proves that
        // the call cleared it even though it refused the record.
        char sentinel = 0;
        char *out = &sentinel;
        EXPECT_STREQ(host.processMessageRaw(record, &out), "InvalidArguments");
        EXPECT_EQ(out, nullptr);
        EXPECT_STREQ(host.processMessageRaw(record, nullptr), "InvalidArguments");
    }
    EXPECT_EQ(stub.sentCount(), 0) << "nothing was routed";

    // The counter-check: an intact record with a null slot is accepted, so the refusals above are
    // due to the records and not to the missing slot.
    MessageStruct good = valid.record();
    EXPECT_STREQ(host.processMessageRaw(&good, nullptr), "Success");
}

TEST_F(EntryPoints, ShuttingDownIsRoutedThenEverythingSucceedsUnrouted) {
    ASSERT_EQ(host.initialize(commandLine("a", "0")), 0);
    ASSERT_EQ(host.processMessage(registration("demo.note")).text, "Success");
    EXPECT_EQ(process("demo.note", "<note>hello</note>"), "Success");
    ASSERT_EQ(host.sentCount(), 1u);
    EXPECT_EQ(host.sentMessages()[0].targetID, "demo.applet");
    EXPECT_TRUE(host.hasLog("Message received from Core = <note>hello</note>"));

    // Taken as a baseline, so that the checks below count only what the shutdown notice adds.
    int framework = stub.sentCount();
    EXPECT_EQ(process("ShuttingDown"), "Success");
    ASSERT_EQ(stub.sentCount(), framework + 1) << "the notice itself is routed";
    EXPECT_EQ(stub.sent().back().name, "tarvik.SuiteMessage.ShuttingDown");

    // The list mixes a registered type, a repeated notice, queries, a registration and an empty
    // name. "Success" alone would not prove that they were skipped, so the counters after the loop
    // must stand still: one host send from before the notice, and no wrapper query or launch.
    for (const char *name : {"demo.note", "ShuttingDown", "isAppInstalled", "getAppPath",
                             "launchApp", "ORBC.Plexor.registerMsg", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(process(name, "<note>late</note>"), "Success");
    }
    EXPECT_EQ(host.sentCount(), 1u);
    EXPECT_EQ(stub.sentCount(), framework + 1);
    EXPECT_EQ(stub.callCount("isAppInstalled"), 0);
    EXPECT_EQ(stub.callCount("getAppPathLen"), 0);
    EXPECT_TRUE(stub.launches().empty());
}

TEST_F(EntryPoints, AfterFinalizeEveryMessageIsUndefined) {
    ASSERT_EQ(host.initialize(commandLine("a", "0")), 0);
    EXPECT_EQ(host.finalize(), 0);
    EXPECT_TRUE(host.hasLog("Applet finalized!"));
    EXPECT_EQ(stub.callCount("closeTarvik"), 1);
    EXPECT_EQ(process("demo.note"), "Undefined");
    EXPECT_EQ(process("getAppPath", "demo.editor"), "Undefined");
    EXPECT_EQ(host.finalize(), 0) << "a second finalize finds nothing to do";
}

TEST_F(EntryPoints, CommandLineAttributesAreReadOnce) {
    ASSERT_EQ(host.initialize(commandLine("first.app", "1")), 0);
    EXPECT_EQ(stub.appId(), "first.app");
    EXPECT_TRUE(host.hasLog("Applet initialized!"));

    // A second initialize keeps the instance and what it read, and does not
    // start the wrapper again.
    ASSERT_EQ(host.initialize(commandLine("second.app", "0")), 0);
    EXPECT_EQ(stub.callCount("initializeTarvik"), 1);
    EXPECT_EQ(stub.appId(), "first.app");
}

TEST_F(EntryPoints, ApplicationQueriesAreAnsweredThroughTheWrapper) {
    tarvik_stub::App editor;
    editor.path = "/opt/demo/editor";
    editor.installed = true;
    // Unlike installed, so that answering one query with the other's value would fail a row.
    editor.running = false;
    editor.launchResult = true;
    editor.processId = 4242;
    stub.setApp("demo.editor", editor);
    ASSERT_EQ(host.initialize(commandLine("a", "0")), 0);

    auto launch = [](const std::string &focus) {
        return "<xmlData><specifier>demo.editor</specifier><focus>" + focus +
               "</focus><cmdLine>--new</cmdLine></xmlData>";
    };
    // The unknown application shows the answer for each kind of query: an empty path, "0" for a
    // yes-or-no question and "-1" for a process id.
    struct Row {
        std::string name;
        std::string payload;
        std::string answer;
    } rows[] = {
        {"getAppPath", "demo.editor", "/opt/demo/editor"},
        {"getAppPathLen", "demo.editor", "/opt/demo/editor"},
        {"getAppPath", "demo.unknown", ""},
        {"isAppInstalled", "demo.editor", "1"},
        {"isAppRunning", "demo.editor", "0"},
        {"isAppInstalled", "demo.unknown", "0"},
        {"getProcessId", "demo.editor", "4242"},
        {"getProcessId", "demo.unknown", "-1"},
        {"launchApp", launch("true"), "1"},
        {"launchApp", launch("1"), "1"},
        {"launchApp", "demo.editor", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name + " " + row.payload);
        EXPECT_EQ(process(row.name, row.payload), row.answer);
    }

    // Only exactly "1" asks for focus; the unparsable payload launched nothing.
    std::vector<tarvik_stub::LaunchRecord> launches = stub.launches();
    // Three launchApp rows ran, but the one without a document must leave no record. The first
    // launch, with focus "true", is still answered "1" although it is recorded without focus.
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].specifier, "demo.editor");
    EXPECT_FALSE(launches[0].focus);
    EXPECT_EQ(launches[0].cmdLine, "--new");
    EXPECT_TRUE(launches[1].focus);
    EXPECT_EQ(host.sentCount(), 0u) << "queries are not routed";
    EXPECT_EQ(stub.sentCount(), 0);
}

// The host's callbacks are called from the host's thread and from the
// wrapper's delivery thread at once; every send is recorded whole, with its
// thread, and every handed-back reply is released exactly once.
TEST_F(EntryPoints, SendsFromSeveralThreadsAreRecordedAndRepliesReleasedOnce) {
    // Set before any message is sent, so that each send gets a reply with a release function and
    // the totals at the end can match exactly.
    host.setHandBackRelease(true);
    host.setReply("demo.note", "noted");
    ASSERT_EQ(host.initialize(commandLine("a", "1")), 0);
    ASSERT_EQ(host.processMessage(registration("demo.note")).text, "Success");

    const int perSide = 50;
    // This thread only queues deliveries while the test thread calls processMessage. perSide is a
    // constant, so the lambda can read it without capturing it.
    std::thread framework([this] {
        for (int i = 0; i < perSide; ++i)
            stub.deliverAsync("tarvik.SuiteMessage.demo.note", "<n>ext</n>", "demo.ext", "1");
    });
    // Failures here must not leave the test early: destroying a thread that has not been joined
    // ends the process.
    for (int i = 0; i < perSide; ++i)
        EXPECT_EQ(process("demo.note", "<n>host</n>"), "Success");
    // The order matters: joining ensures that all 50 deliveries are queued, the next wait lets
    // them be delivered, and the last waits for 2 * 50 = 100 recorded sends.
    framework.join();
    ASSERT_TRUE(stub.waitDelivered(10000));
    ASSERT_TRUE(host.waitForSent(2 * perSide, std::chrono::seconds(10)));

    std::set<std::thread::id> threads;
    int fromHost = 0;
    int fromOutside = 0;
    for (const plexor_host::SentMessage &msg : host.sentMessages()) {
        threads.insert(msg.thread);
        EXPECT_TRUE(msg.releaseSlotWasNull);
        EXPECT_EQ(msg.targetID, "demo.applet");
        if (msg.xmlData == "<n>host</n>") {
            ++fromHost;
            // A message from the host is sent on within the processMessage call, on the caller's
            // own thread.
            EXPECT_EQ(msg.thread, std::this_thread::get_id());
        } else if (msg.xmlData == "<n>ext</n>") {
            ++fromOutside;
            EXPECT_EQ(msg.sourceID, "demo.ext");
            EXPECT_TRUE(msg.isMsgExternal);
        }
    }
    EXPECT_EQ(fromHost, perSide);
    EXPECT_EQ(fromOutside, perSide);
    // Host sends all carry this thread's id, so two ids in total mean that the outside deliveries
    // add exactly one other thread.
    EXPECT_EQ(threads.size(), 2u);
    // The three checks belong together: 100 releases for 100 sends, none of them bad and no reply
    // left over, so a double release cannot hide a missed one.
    EXPECT_EQ(host.releaseCount(), 2 * perSide);
    EXPECT_EQ(host.badReleaseCount(), 0);
    EXPECT_EQ(host.outstandingReplies(), 0u);
}

}  // namespace
