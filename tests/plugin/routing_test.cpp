// The router through the real plug-in: the test host plays the host and the
// stand-in wrapper plays the messaging framework. Host messages go in through
// processMessage, framework records through the callback the stand-in
// captured; what comes out is read from the host's and the stand-in's records.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TarvikStubClient.h"
#include "TestHost.h"
#include "TestPaths.h"
#include "applet/PlexorApplet.h"
#include "logging/LoggingGlobals.h"
#include "messaging/MessageObject.h"
#include "routing/MessageRouter.h"
#include "utils/XMLParser.h"

using plexor_host::HostMessage;
using plexor_host::LogCall;
using plexor_host::ProcessResult;
using plexor_host::SentMessage;
using plexor_host::TestHost;
using tarvik_stub::SentRecord;
using tarvik_stub::TarvikStubClient;

namespace {

// Upper bound of the waits on worker threads, not a delay: each wait ends as soon as its condition
// holds, so a passing test does not spend these twenty seconds. The bound only turns a hang into a
// failed check.
const std::chrono::milliseconds kWait(20000);

// Ends with the dot, so that prefix and type join without more: with "T1" it gives
// "tarvik.SuiteMessage.T1".
const char *const kPrefix = "tarvik.SuiteMessage.";
const char *const kAppletId = "plexor.applet";
const char *const kAppletVersion = "3.1";
const char *const kAppletInstance = "plexor-1";

// The flag decides what becomes of records nobody answers: a normal instance forwards them, a
// service instance drops them. The three applet fields come back as the source of the copies the
// router sends on the host path, where the tests compare them.
std::string commandLine(bool serviceInstance) {
    return std::string(
               "<CommandLineArguments ApplicationID=\"com.quillon.suite\" "
               "IsServiceInstance=\"") +
           (serviceInstance ? "1" : "0") + "\"><appletID>" + kAppletId +
           "</appletID><appletVersion>" + kAppletVersion + "</appletVersion><appletInstanceID>" +
           kAppletInstance + "</appletInstanceID></CommandLineArguments>";
}

// A registration payload: each type with its sendMessageViaMainThread value
// ("" leaves the attribute out).
std::string msgTypes(const std::vector<std::pair<std::string, std::string>> &types) {
    std::string xml = "<msgTypes>";
    for (const auto &type : types) {
        xml += "<msgType";
        // The value goes in as given, so a test can also pass one that does not switch the flag
        // on: "yes" leaves it off, as FrameworkRecordReachesInternalAndExternalListeners shows.
        // Neither value nor type name is escaped; both must be plain XML text.
        if (!type.second.empty()) xml += " sendMessageViaMainThread=\"" + type.second + "\"";
        xml += ">" + type.first + "</msgType>";
    }
    return xml + "</msgTypes>";
}

// The extra text is placed unescaped after isAsync, inside the command element, so it has to be
// well-formed XML, such as "<targetType>Applet</targetType>". isAsync picks the delivery: true on
// the calling thread, false from a worker.
std::string command(const std::string &message, bool isAsync,
                    const std::string &extra = std::string()) {
    return "<command><message>" + message + "</message><isAsync>" + (isAsync ? "true" : "false") +
           "</isAsync>" + extra + "</command>";
}

class PlexorRouting : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string binDir = plexor_test::binDir();
        stub = std::make_unique<TarvikStubClient>(binDir + "/TarvikWrapper.so");
        ASSERT_TRUE(stub->ok()) << stub->error();
        stub->reset();
        host = std::make_unique<TestHost>(binDir + "/libplexor.so");
        ASSERT_TRUE(host->load()) << host->error();
    }
    void TearDown() override {
        host.reset();
        stub.reset();
    }

    // Has to come before any message. The second check makes sure that initializing the plug-in
    // also reached the wrapper. A failed ASSERT leaves this helper only, so the test body still
    // runs on and reports further failures.
    void start(bool serviceInstance) {
        ASSERT_EQ(host->initialize(commandLine(serviceInstance)), 0);
        ASSERT_TRUE(stub->initialized());
    }

    // An empty target id means the message is addressed to no application; the router then still
    // hands one record with empty id and version to the framework. The returned text is "Success"
    // or "Undefined".
    ProcessResult fromHost(const std::string &name, const std::string &payload,
                           const std::string &targetID = std::string(),
                           const std::string &targetVersion = std::string()) {
        HostMessage msg(name, payload);
        msg.targetID = targetID;
        msg.targetVersion = targetVersion;
        return host->processMessage(msg);
    }

    // The source fields say who registers: the router takes the id and instance given here as the
    // target of the copies it sends later. Unregistering uses the same identity with the other
    // message name.
    std::string registerApplet(bool add, const std::string &id, const std::string &version,
                               const std::string &instance, const std::string &payload) {
        HostMessage msg(add ? "ORBC.Plexor.registerMsg" : "ORBC.Plexor.unRegisterMsg", payload);
        msg.sourceID = id;
        msg.sourceVersion = version;
        msg.sourceInstanceID = instance;
        return host->processMessage(msg).text;
    }

    // The callback runs on the calling thread, so when this returns the record has been routed and
    // its results can be read without waiting; only synchronous applet messages finish later, on a
    // worker.
    void fromFramework(const std::string &name, const std::string &data, const std::string &appID,
                       const std::string &appVersion, bool noForward = false) {
        ASSERT_EQ(stub->deliver(name, data, appID, appVersion, noForward), 0);
    }

    // Copies the matching messages in the order they were sent. Several tests rely on that order,
    // which is the order in which the router visits its listeners.
    std::vector<SentMessage> hostMessages(const std::string &name) const {
        std::vector<SentMessage> out;
        for (const SentMessage &m : host->sentMessages())
            if (m.message == name) out.push_back(m);
        return out;
    }

    std::vector<SentRecord> records(const std::string &name) const {
        std::vector<SentRecord> out;
        for (const SentRecord &r : stub->sent())
            if (r.name == name) out.push_back(r);
        return out;
    }

    // The route table's TRACE lines logged since the last clear.
    std::vector<std::string> tableLines() const {
        std::vector<std::string> lines;
        // Picks lines by level and component alone, without looking at the text. A caller that
        // compares the whole list must clear the host's records right before the step it looks at.
        for (const LogCall &call : host->logCalls())
            if (call.level == 10 && call.component == "MessageRouter") lines.push_back(call.text);
        return lines;
    }

    // The text must match in full, not in part. The search covers the log since the last clear, so
    // a test that expects the same warning twice has to clear in between, or the first one answers
    // for the second.
    bool logged(int level, const std::string &text) const {
        for (const LogCall &call : host->logCalls())
            if (call.level == level && call.component == "MessageRouter" && call.text == text)
                return true;
        return false;
    }

    std::unique_ptr<TarvikStubClient> stub;
    std::unique_ptr<TestHost> host;
};

// ---------------------------------------------------------------------------
// Host path

TEST_F(PlexorRouting, HostRegistrationStoresEachTypeWithItsOwnFlag) {
    start(true);
    // T1 asks for the main thread and T2 leaves the attribute out, both in one message. A flag
    // kept per message instead of per type would show up as equal values for the two below.
    EXPECT_EQ(registerApplet(true, "X", "1", "I", msgTypes({{"T1", "true"}, {"T2", ""}})),
              "Success");

    // Framework records apply the flag stored per type.
    fromFramework("tarvik.SuiteMessage.T1", "d1", "Q", "7");
    fromFramework("tarvik.SuiteMessage.T2", "d2", "Q", "7");
    auto t1 = hostMessages("T1");
    auto t2 = hostMessages("T2");
    ASSERT_EQ(t1.size(), 1u);
    ASSERT_EQ(t2.size(), 1u);
    EXPECT_EQ(t1[0].targetID, "X");
    EXPECT_TRUE(t1[0].mainThread);
    EXPECT_FALSE(t2[0].mainThread);

    // Unregistering T1 leaves T2.
    EXPECT_EQ(registerApplet(false, "X", "1", "I", msgTypes({{"T1", ""}})), "Success");
    host->clearRecords();
    // The names come without the prefix this time, and T2 still finds its listener: the prefixed
    // and the bare name lead to the same table entry.
    fromFramework("T1", "d1", "Q", "7");
    fromFramework("T2", "d2", "Q", "7");
    EXPECT_TRUE(hostMessages("T1").empty());
    EXPECT_EQ(hostMessages("T2").size(), 1u);
}

TEST_F(PlexorRouting, HostRegistrationFaultsChangeNothing) {
    start(true);
    struct Case {
        const char *name;
        const char *payload;
        const char *result;
        const char *warning;  // level 40, or null
    };
    // The result and the warning are separate matters. Text that does not parse gives "Undefined",
    // while a well-formed document without msgTypes gives "Success" and a warning, though it
    // registers nothing.
    const std::vector<Case> cases = {
        {"ORBC.Plexor.registerMsg", "not xml", "Undefined",
         "Failed to parse xml data in (un)registration message"},
        {"ORBC.Plexor.registerMsg", "<types><msgType>T</msgType></types>", "Success",
         "No msgType nodes in (internal) registration message!"},
        {"ORBC.Plexor.unRegisterMsg", "", "Undefined",
         "Failed to parse xml data in (un)registration message"},
        {"", "<msgTypes><msgType>T</msgType></msgTypes>", "Undefined", "Message name is blank!"},
        // Another letter case is an ordinary message: it goes to the framework.
        {"orbc.plexor.registermsg", "<msgTypes><msgType>T</msgType></msgTypes>", "Success",
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.payload);
        // Two rows expect the same parse warning. Without this clear the one from the first row
        // would satisfy the check of the third.
        host->clearRecords();
        HostMessage msg(c.name, c.payload);
        msg.sourceID = "X";
        EXPECT_EQ(host->processMessage(msg).text, c.result);
        if (c.warning != nullptr) {
            EXPECT_TRUE(logged(40, c.warning));
        }
    }
    EXPECT_EQ(records(std::string(kPrefix) + "orbc.plexor.registermsg").size(), 1u);

    // Nothing was registered for T.
    host->clearRecords();
    // T was named in several payloads above, with and without a proper registration name. A record
    // for it now finds no applet, which shows that neither the faulty rows nor the one in lower
    // case left an entry behind.
    fromFramework("T", "d", "Q", "7");
    EXPECT_TRUE(hostMessages("T").empty());
}

// A registration or unregistration message of many types prints the table
// once, after its last type, as the last of one print per type would.
TEST_F(PlexorRouting, OneRegistrationMessagePrintsTheRouteTableOnce) {
    start(true);
    std::vector<std::pair<std::string, std::string>> types;
    // Counting from 100 gives names of equal length, T100 to T139, so text order and number order
    // agree. With T0 to T39 a table sorted by text would put T10 before T2, and the expected lines
    // below would be in another order.
    for (int k = 0; k < 40; ++k)
        types.emplace_back("T" + std::to_string(100 + k), "");
    // Builds the expected print from the types that are left: the heading, then two lines for each
    // type from index `from` on. With 40 types, from 0 gives 81 lines and from 30 gives 21, for
    // T130 to T139.
    auto wholeTable = [&types](const char *heading, const std::string &target, size_t from) {
        std::vector<std::string> lines = {heading};
        for (size_t k = from; k < types.size(); ++k) {
            lines.push_back("Applets registered for Msg type " + types[k].first + " = ");
            lines.push_back(target);
        }
        return lines;
    };
    const std::string applet = "TargetID = X, TargetVersion = 1, TargetInstance = I";
    const std::string app = "TargetAppID = P, TargetAppVersion = 2";

    host->clearRecords();
    EXPECT_EQ(registerApplet(true, "X", "1", "I", msgTypes(types)), "Success");
    EXPECT_EQ(tableLines(), wholeTable("Internal Route table:", applet, 0));

    host->clearRecords();
    // The iterator pair builds a vector of the first 30 types, T100 to T129. One print per type
    // would show 30 shrinking tables; the single print shows only the ten that remain.
    EXPECT_EQ(registerApplet(false, "X", "1", "I", msgTypes({types.begin(), types.begin() + 30})),
              "Success");
    EXPECT_EQ(tableLines(), wholeTable("Internal Route table:", applet, 30));

    host->clearRecords();
    fromFramework("ORBC.Taltrix.RegisterMsg", msgTypes(types), "P", "2");
    fromFramework("ORBC.Taltrix.UnRegisterMsg", msgTypes({types.begin(), types.begin() + 10}), "P",
                  "2");
    // The two framework messages were sent without a clear between them, so their prints stand one
    // after the other: 81 lines after the registration and 61 after ten types are gone, 142 in
    // all.
    std::vector<std::string> expected = wholeTable("Enternal Route table:", app, 0);
    for (const std::string &line : wholeTable("Enternal Route table:", app, 10))
        expected.push_back(line);
    EXPECT_EQ(tableLines(), expected);
}

TEST_F(PlexorRouting, HostMessageReachesInternalListenersThenTheFramework) {
    start(true);
    registerApplet(true, "A", "1", "ia", msgTypes({{"T", "true"}}));
    registerApplet(true, "B", "2", "ib", msgTypes({{"T", ""}}));
    // Drops what the two registrations logged and sent, so the counts below belong to the one
    // message from the host.
    host->clearRecords();

    EXPECT_EQ(fromHost("T", "<p>1</p>").text, "Success");
    auto sent = hostMessages("T");
    ASSERT_EQ(sent.size(), 2u);
    // A registered first, yet B is served first: applets are visited by descending id. The
    // instances array has to keep the same order.
    const char *ids[] = {"B", "A"};
    const char *instances[] = {"ib", "ia"};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(sent[i].describe());
        EXPECT_EQ(sent[i].targetType, "Applet");
        EXPECT_EQ(sent[i].targetID, ids[i]);
        EXPECT_EQ(sent[i].targetInstanceID, instances[i]);
        EXPECT_EQ(sent[i].xmlData, "<p>1</p>");
        EXPECT_TRUE(sent[i].isAsync);
        EXPECT_FALSE(sent[i].mainThread);  // not applied on the host path
        EXPECT_FALSE(sent[i].isMsgExternal);
        // On the host path the copies name the plug-in's own applet as their source, with the id,
        // version and instance from the command line. On the framework path the sender's id and
        // version stand there instead.
        EXPECT_EQ(sent[i].sourceID, kAppletId);
        EXPECT_EQ(sent[i].sourceVersion, kAppletVersion);
        EXPECT_EQ(sent[i].sourceInstanceID, kAppletInstance);
    }
    EXPECT_TRUE(logged(20, "handleMsgFromCore: Found internal registered module for type : T!"));

    // Then the framework record, to nobody in particular.
    auto out = stub->sent();
    // No application listens to T, so there is no broadcast copy; the one record is the direct
    // send, which takes place even when the message has no address.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].name, "tarvik.SuiteMessage.T");
    EXPECT_EQ(out[0].data, "<p>1</p>");
    EXPECT_EQ(out[0].appID, "");
    EXPECT_EQ(out[0].appVersion, "");
    EXPECT_FALSE(out[0].hadNullText);
}

// The host may call processMessage again from inside its send callback. The
// inner message must not disturb the outer one, which is still being fanned
// out: every copy of each carries its own name and payload.
TEST_F(PlexorRouting, MessageSentFromInsideTheHostsSendCallback) {
    start(true);
    registerApplet(true, "A", "1", "ia", msgTypes({{"T", ""}}));
    registerApplet(true, "B", "2", "ib", msgTypes({{"T", ""}}));
    registerApplet(true, "C", "3", "ic", msgTypes({{"U", ""}}));
    fromFramework("ORBC.Taltrix.RegisterMsg", msgTypes({{"T", ""}, {"U", ""}}), "P", "2");
    host->clearRecords();
    stub->reset();

    bool sentInner = false;
    host->setMessageObserver([&](const SentMessage &sent) {
        // The observer runs for every message the host is asked to send, including the copy of U
        // caused from in here. The name check lets that one pass, and the flag keeps the second
        // copy of T from starting another inner message.
        if (sent.message != "T" || sentInner) return;
        sentInner = true;
        HostMessage inner("U", std::string(200, 'u'));
        inner.targetID = "Q";
        inner.targetVersion = "7";
        EXPECT_EQ(host->processMessage(inner).text, "Success");
    });
    // The outer and inner payloads differ in their first seven characters, "<outer>" against
    // "uuuuuuu", and the lists below keep just those. A buffer shared by the two calls would show
    // as the wrong text behind a name.
    const std::string outerPayload = "<outer>" + std::string(200, 'o') + "</outer>";
    EXPECT_EQ(fromHost("T", outerPayload, "R", "1").text, "Success");
    // The lambda refers to sentInner, which ends with this test, while the host lives on until
    // TearDown; the observer is therefore taken off first.
    host->setMessageObserver(nullptr);
    ASSERT_TRUE(sentInner);

    std::vector<std::string> got;
    for (const SentMessage &m : host->sentMessages())
        got.push_back(m.targetID + ":" + m.message + ":" + m.xmlData.substr(0, 7));
    // B gets the outer message, and from within that send the inner one runs to its end, reaching
    // C; only then is A served.
    EXPECT_EQ(got, (std::vector<std::string>{"B:T:<outer>", "C:U:uuuuuuu", "A:T:<outer>"}));

    got.clear();
    for (const SentRecord &r : stub->sent())
        got.push_back(r.appID + "/" + r.appVersion + ":" + r.name + ":" + r.data.substr(0, 7));
    // Both records of U stand before those of T, because the outer message turns to the framework
    // only after its applets, and the inner one was finished by then. Each message goes first to
    // the listener P/2, then to its own address.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "P/2:tarvik.SuiteMessage.U:uuuuuuu", "Q/7:tarvik.SuiteMessage.U:uuuuuuu",
                       "P/2:tarvik.SuiteMessage.T:<outer>", "R/1:tarvik.SuiteMessage.T:<outer>"}));
}

TEST_F(PlexorRouting, DirectSendToTheAddressedApplicationUnlessItListens) {
    start(true);
    fromFramework("ORBC.Taltrix.RegisterMsg", msgTypes({{"T", ""}}), "P", "2");

    struct Case {
        const char *targetID;
        const char *targetVersion;
        int32_t sendResult;
        const char *result;
        std::vector<std::string> expected;  // "id/version" of each record, in order
    };
    // The application P/2 listens. An address equal to it gets no second record, while P/3 counts
    // as another application and gets its own. An empty id makes the record unaddressed, and the
    // version 9 is dropped with it. The result is that of the direct send: with send result 5, P/3
    // gives "Undefined", but P/2 was served by the broadcast alone and gives "Success".
    const std::vector<Case> cases = {
        {"P", "2", 0, "Success", {"P/2"}},          {"P", "3", 0, "Success", {"P/2", "P/3"}},
        {"P", "3", 5, "Undefined", {"P/2", "P/3"}}, {"", "9", 0, "Success", {"P/2", "/"}},
        {"P", "2", 5, "Success", {"P/2"}},  // a failed broadcast copy is not reported
    };
    // The rows share one registration and run in order. The send that fails in the third row does
    // not cost P/2 its entry, since the fourth still expects it to be served.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.targetID) + "/" + c.targetVersion);
        stub->reset();
        stub->setSendResult(c.sendResult);
        EXPECT_EQ(fromHost("T", "x", c.targetID, c.targetVersion).text, c.result);
        std::vector<std::string> got;
        for (const SentRecord &r : stub->sent()) {
            EXPECT_EQ(r.name, "tarvik.SuiteMessage.T");
            got.push_back(r.appID + "/" + r.appVersion);
        }
        EXPECT_EQ(got, c.expected);
    }

    // No listener and no address: one record with empty id and version, and
    // the wrapper's result.
    stub->reset();
    stub->setSendResult(3);
    EXPECT_EQ(fromHost("U", "y").text, "Undefined");
    auto out = stub->sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].name, "tarvik.SuiteMessage.U");
    EXPECT_EQ(out[0].appID + "/" + out[0].appVersion, "/");
}

TEST_F(PlexorRouting, StartedUpApplicationReplacesTheTargetVersion) {
    start(true);
    // Stores the pair of Y and version 5 from the sender's fields; the payload is empty and plays
    // no part.
    fromFramework("tarvik.SuiteMessage.any.vinq.app.StartedUp", "", "Y", "5");
    EXPECT_TRUE(stub->sent().empty());  // nobody listens; the service instance drops it

    // The host asks for version 4 of Y, but the record goes to the remembered 5. Z has announced
    // nothing, so its version stays as the host gave it.
    fromHost("T", "x", "Y", "4");
    fromHost("T", "x", "Z", "4");
    auto out = stub->sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].appID + "/" + out[0].appVersion, "Y/5");
    EXPECT_EQ(out[1].appID + "/" + out[1].appVersion, "Z/4");

    // A later broadcast replaces the remembered pair.
    stub->reset();
    // The bare name works as the prefixed one did. Y now stands for version 6, and the former 5 is
    // no longer used.
    fromFramework("any.vinq.app.StartedUp", "", "Y", "6");
    fromHost("T", "x", "Y", "4");
    out = stub->sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].appVersion, "6");
}

// ---------------------------------------------------------------------------
// Framework path

TEST_F(PlexorRouting, ServiceInstanceStoresExternalRegistrationsWithOrWithoutPrefix) {
    start(true);
    for (const std::string name :
         {"ORBC.Taltrix.RegisterMsg", "tarvik.SuiteMessage.ORBC.Taltrix.RegisterMsg"}) {
        SCOPED_TRACE(name);
        stub->reset();
        // The name's length makes a different application per round: "P24" for the bare name and
        // "P44" for the prefixed one. An entry left over from the first round would appear in the
        // second as an extra record under the wrong id.
        const std::string app = "P" + std::to_string(name.size());
        fromFramework(name, msgTypes({{"T1", ""}, {"T2", ""}}), app, "2");
        EXPECT_TRUE(stub->sent().empty());  // stored here, not forwarded

        for (const char *type : {"T1", "T2"}) {
            stub->reset();
            fromFramework(type, "d", "Q", "1");
            auto out = stub->sent();
            ASSERT_EQ(out.size(), 1u) << type;
            EXPECT_EQ(out[0].name, std::string(kPrefix) + type);
            EXPECT_EQ(out[0].appID + "/" + out[0].appVersion, app + "/2");
            EXPECT_EQ(out[0].data, "d");
        }

        fromFramework("tarvik.SuiteMessage.ORBC.Taltrix.UnRegisterMsg", msgTypes({{"T1", ""}}), app,
                      "2");
        // T1 was just unregistered, so its record finds nobody and the service instance drops it;
        // the single record that remains is the one for T2.
        stub->reset();
        fromFramework("T1", "d", "Q", "1");
        fromFramework("T2", "d", "Q", "1");
        auto out = stub->sent();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].name, "tarvik.SuiteMessage.T2");
        // Removes the last entry of this round's application, so that the next round again finds
        // exactly one listener for each type.
        fromFramework("ORBC.Taltrix.UnRegisterMsg", msgTypes({{"T2", ""}}), app, "2");
    }

    // A faulty registration is reported in the log only: the callback still returns 0, which
    // fromFramework checks.
    fromFramework("ORBC.Taltrix.RegisterMsg", "not xml", "P", "2");
    EXPECT_TRUE(logged(40, "Failed to parse xml data in (un)registration message"));
    fromFramework("ORBC.Taltrix.RegisterMsg", "<other/>", "P", "2");
    EXPECT_TRUE(logged(40, "No msgType nodes in (external) registration message!"));
}

// What outside applications register stays within the table's bounds, and
// a failed delivery is what tells the table that an application left.
TEST_F(PlexorRouting, ExternalRegistrationsStayWithinTheTableBounds) {
    using quillon::Plexor::RouteTable;
    start(true);
    // One message listing more types than one application may register:
    // those within the bound are stored, the rest refused with one warning.
    std::vector<std::pair<std::string, std::string>> many;
    // The bound is included on purpose: the loop makes one type more than allowed, M0 up to M
    // followed by the bound. The last of them is the one that has to be refused.
    for (size_t i = 0; i <= RouteTable::kMaxTypesPerApplication; ++i)
        many.emplace_back("M" + std::to_string(i), "");
    host->clearRecords();
    fromFramework("ORBC.Taltrix.RegisterMsg", msgTypes(many), "greedy", "1");
    const std::string last = "M" + std::to_string(RouteTable::kMaxTypesPerApplication);
    const std::string bound = std::to_string(RouteTable::kMaxTypesPerApplication);
    EXPECT_TRUE(logged(40, "Registration of application greedy for " + last + " refused: " + bound +
                               " message types are the most one application may register"));
    stub->reset();
    // One type within the bound and the one beyond it are sent. Exactly one record may come out,
    // since nobody else listens to either.
    fromFramework("M0", "d", "Q", "1");
    fromFramework(last, "d", "Q", "1");
    ASSERT_EQ(stub->sent().size(), 1u);
    EXPECT_EQ(stub->sent()[0].name, std::string(kPrefix) + "M0");

    // One more application than are kept once they left: every delivery to
    // them fails, and the first to fail gives up its registration.
    const size_t kept = RouteTable::kMaxAbsentApplications;
    // Makes kept + 1 applications, A100 upwards, each with the one type T. Starting at 100 keeps
    // the names equally long, as long as the numbers have three digits, so the highest number is
    // also the last in text order.
    for (size_t i = 0; i <= kept; ++i)
        fromFramework("ORBC.Taltrix.RegisterMsg", msgTypes({{"T", ""}}),
                      "A" + std::to_string(100 + i), "1");
    host->clearRecords();
    // From here every send fails, so the one broadcast below marks all kept + 1 applications as
    // gone. That is one above the bound, and a registration has to be given up.
    stub->setSendResult(1);
    fromHost("T", "d");
    const std::string first = "A" + std::to_string(100 + kept);  // visited first: descending ids
    EXPECT_TRUE(logged(40, "Dropped 1 registrations of application " + first +
                               ", which has left: more applications that left are kept than the "
                               "bound"));
    stub->setSendResult(0);
    stub->reset();
    // The sends work again, and the second broadcast shows who is still in the table: the
    // applications that failed once but fell within the bound are served as before.
    fromHost("T", "d");
    std::set<std::string> reached;
    // The message has no address, so the router adds one record with an empty id. It is no
    // listener and must not be counted.
    for (const SentRecord &r : records(std::string(kPrefix) + "T"))
        if (!r.appID.empty()) reached.insert(r.appID);
    EXPECT_EQ(reached.size(), kept);
    EXPECT_EQ(reached.count(first), 0u);
}

TEST_F(PlexorRouting, NormalInstanceForwardsRegistrationsToTheServiceInstance) {
    start(false);
    const std::string payload = msgTypes({{"T1", ""}});
    for (const std::string name :
         {"ORBC.Taltrix.RegisterMsg", "tarvik.SuiteMessage.ORBC.Taltrix.RegisterMsg",
          "tarvik.SuiteMessage.ORBC.Taltrix.UnRegisterMsg"}) {
        SCOPED_TRACE(name);
        stub->reset();
        fromFramework(name, payload, "P", "2");
        auto out = stub->sent();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].name, "tarvik.SuiteMessage.ForwardMessageToService+" + name);
        // Payload, id and version go on as they came, under the marker followed by the received
        // name. The service instance thus learns which application registers, not which instance
        // passed it on.
        EXPECT_EQ(out[0].data, payload);
        EXPECT_EQ(out[0].appID, "P");
        EXPECT_EQ(out[0].appVersion, "2");
        EXPECT_EQ(out[0].noForward, 0);
    }

    // Not stored locally: a record of T1 finds no listener and is forwarded.
    stub->reset();
    // Had the normal instance kept the registration above, P would get this record. It goes to the
    // service instance instead, with its prefixed name whole behind the marker.
    fromFramework("tarvik.SuiteMessage.T1", "d", "Q", "1");
    auto out = stub->sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].name, "tarvik.SuiteMessage.ForwardMessageToService+tarvik.SuiteMessage.T1");
    EXPECT_EQ(out[0].appID + "/" + out[0].appVersion, "Q/1");
}

TEST_F(PlexorRouting, FrameworkRecordReachesInternalAndExternalListeners) {
    start(true);
    registerApplet(true, "A", "1", "ia", msgTypes({{"T", "true"}}));
    // "yes" is not taken as true: B is expected without the main thread flag, while A with "true"
    // has it.
    registerApplet(true, "B", "2", "ib", msgTypes({{"T", "yes"}}));
    fromFramework("ORBC.Taltrix.RegisterMsg", msgTypes({{"T", ""}}), "P", "2");
    host->clearRecords();
    stub->reset();

    fromFramework("tarvik.SuiteMessage.T", "<d/>", "Q", "7");
    auto sent = hostMessages("T");
    ASSERT_EQ(sent.size(), 2u);
    const char *ids[] = {"B", "A"};
    const bool mainThread[] = {false, true};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(sent[i].describe());
        EXPECT_EQ(sent[i].targetType, "Applet");
        EXPECT_EQ(sent[i].targetID, ids[i]);
        EXPECT_EQ(sent[i].sourceID, "Q");
        EXPECT_EQ(sent[i].sourceVersion, "7");
        // The id and version are those of the framework's sender, but the instance is the
        // plug-in's own.
        EXPECT_EQ(sent[i].sourceInstanceID, kAppletInstance);
        EXPECT_EQ(sent[i].xmlData, "<d/>");
        EXPECT_TRUE(sent[i].isAsync);
        EXPECT_TRUE(sent[i].isMsgExternal);
        EXPECT_EQ(sent[i].mainThread, mainThread[i]);
    }
    auto out = stub->sent();
    // Only the listening application gets a framework record. A record that found listeners is not
    // also sent back to its sender or forwarded.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].name, "tarvik.SuiteMessage.T");
    EXPECT_EQ(out[0].appID + "/" + out[0].appVersion, "P/2");
    EXPECT_EQ(out[0].data, "<d/>");
}

TEST_F(PlexorRouting, RefreshEndpointsDoesNothing) {
    // A normal instance is used because it forwards records nobody answers. That nothing at all is
    // sent therefore shows that this name is caught before the forwarding rule; a service instance
    // would be silent either way.
    start(false);
    fromFramework("tarvik.SuiteMessage.orbc.RefreshEndpoints", "<x/>", "Q", "1");
    fromFramework("orbc.RefreshEndpoints", "<x/>", "Q", "1");
    EXPECT_TRUE(stub->sent().empty());
    EXPECT_TRUE(host->sentMessages().empty());
}

// One record nobody listens to, per row: forwarded or dropped.
struct ForwardCase {
    bool serviceInstance;
    // Compared with regard to letter case: records of "ZWTP" and "INVALID" stay here, while those
    // of "zwtp" are forwarded like those of other senders.
    const char *sender;
    bool noForward;
    bool forwarded;
};

// GoogleTest finds this overload through the argument's namespace and uses it to show the
// parameter of a failed row; a struct without one is shown as raw bytes.
void PrintTo(const ForwardCase &c, std::ostream *os) {
    *os << (c.serviceInstance ? "service" : "normal") << " instance, sender " << c.sender
        << (c.noForward ? ", noForward" : "");
}

// The fixture already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class ForwardingRules : public PlexorRouting, public ::testing::WithParamInterface<ForwardCase> {};

TEST_P(ForwardingRules, UnansweredRecords) {
    const ForwardCase &c = GetParam();
    start(c.serviceInstance);
    fromFramework("tarvik.SuiteMessage.Nobody", "d", c.sender, "1", c.noForward);
    auto out = stub->sent();
    // The service instance row and the "Q" row with noForward differ from the first row in one
    // field each, so either of the two is enough on its own to stop the forwarding.
    if (!c.forwarded) {
        EXPECT_TRUE(out.empty());
        return;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].name,
              "tarvik.SuiteMessage.ForwardMessageToService+tarvik.SuiteMessage.Nobody");
    EXPECT_EQ(out[0].data, "d");
    EXPECT_EQ(out[0].appID, c.sender);
}

INSTANTIATE_TEST_SUITE_P(Rows, ForwardingRules,
                         ::testing::Values(ForwardCase{false, "Q", false, true},
                                           ForwardCase{false, "ZWTP", false, false},
                                           ForwardCase{false, "INVALID", false, false},
                                           ForwardCase{false, "zwtp", false, true},
                                           ForwardCase{false, "Q", true, false},
                                           ForwardCase{true, "Q", false, false}),
                         [](const ::testing::TestParamInfo<ForwardCase> &info) {
                             // Builds names such as "Normal_Q" or "Service_Q". They must be unique
                             // in the suite and consist of letters, digits and underscores; the
                             // suffix tells "Normal_Q_NoForward" from the first row, which has the
                             // same sender.
                             return std::string(info.param.serviceInstance ? "Service" : "Normal") +
                                    "_" + info.param.sender +
                                    (info.param.noForward ? "_NoForward" : "");
                         });

// ---------------------------------------------------------------------------
// Feature capability

struct Answer {
    std::vector<std::string> children;  // element names, in order
    // Holds a path only if the document has it, so count() can tell an absent element from an
    // empty one. Reading with [] inserts an empty text and blurs that difference.
    std::map<std::string, std::string> values;
};

// Turns an answer into values that are easy to compare. Text that does not parse gives an empty
// Answer, so the test's comparisons fail with a readable message.
Answer readAnswer(const std::string &xml) {
    Answer answer;
    TamberUtils::XMLParser parser;
    if (!parser.initWithXMLString(xml)) return answer;
    TamberUtils::XMLNode root = nullptr;
    parser.getRootNode(root);
    int32_t count = 0;
    TamberUtils::XMLNodeList children = parser.getChildrenNodeList(root, &count);
    for (int32_t i = 0; i < count; ++i) {
        std::string tag;
        parser.getNodeTag(parser.getNodeAtIndexFromNodeList(children, i), tag);
        answer.children.push_back(tag);
    }
    for (const char *path : {"/response/type", "/response/feature", "/response/status",
                             "/response/error/@id", "/response/request-id"}) {
        std::string value;
        if (parser.stringValueForXQuery(path, value)) answer.values[path] = value;
    }
    std::string rootName;
    parser.getNodeTag(root, rootName);
    // The root's name is kept under a key without a slash, so it cannot meet one of the paths
    // above.
    answer.values["root"] = rootName;
    return answer;
}

TEST_F(PlexorRouting, FeatureCapabilityAnswersTheAsker) {
    start(false);
    const std::vector<std::string> success = {"type", "feature", "status", "request-id"};
    const std::vector<std::string> failure = {"type", "feature", "status", "error", "request-id"};
    struct Case {
        const char *feature;
        bool implemented;
    };
    // The three spellings show that the feature is matched without regard to letter case. An empty
    // name counts as a feature that is not implemented and is still answered.
    for (const Case &c :
         {Case{"missingfontwf", true}, Case{"MissingFontWF", true}, Case{"MISSINGFONTWF", true},
          Case{"otherfeature", false}, Case{"", false}}) {
        SCOPED_TRACE(c.feature);
        stub->reset();
        fromFramework("tarvik.SuiteMessage.orbc.qlnproduct.featureCapabilityRequest",
                      std::string("<request><feature>") + c.feature +
                          "</feature><request-id>r-42</request-id></request>",
                      "Asker", "2.0");
        auto out = stub->sent();
        // One record means the request was answered and nothing else: this normal instance would
        // have forwarded it if it had gone unanswered.
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].name, "tarvik.SuiteMessage.qlnproduct.app.featureCapabilityResponse");
        EXPECT_EQ(out[0].appID, "Asker");
        EXPECT_EQ(out[0].appVersion, "2.0");
        Answer answer = readAnswer(out[0].data);
        EXPECT_EQ(answer.values["root"], "response");
        EXPECT_EQ(answer.children, c.implemented ? success : failure);
        EXPECT_EQ(answer.values["/response/type"], "featureCapabilityResponse");
        // The answer repeats the feature in the spelling of the request, "MissingFontWF" for
        // instance, not in the form used for matching.
        EXPECT_EQ(answer.values["/response/feature"], c.feature);
        EXPECT_EQ(answer.values["/response/status"], c.implemented ? "success" : "failure");
        // Asked with count() before the path is read with [] below, because that read would itself
        // create the entry.
        EXPECT_EQ(answer.values.count("/response/error/@id"), c.implemented ? 0u : 1u);
        if (!c.implemented) {
            EXPECT_EQ(answer.values["/response/error/@id"], "Feature not implemented");
        }
        EXPECT_EQ(answer.values["/response/request-id"], "r-42");
    }
}

TEST_F(PlexorRouting, FeatureCapabilityWithoutRequestIdOrXml) {
    start(true);
    fromFramework("orbc.qlnproduct.featureCapabilityRequest",
                  "<request><feature>missingfontwf</feature></request>", "Asker", "1");
    EXPECT_TRUE(logged(30, "\"/request/request-id\" field absent"));
    auto out = stub->sent();
    ASSERT_EQ(out.size(), 1u);
    Answer answer = readAnswer(out[0].data);
    // The request-id element is present even though the request had none. The list of children has
    // to show this, since the value read next would be empty for an absent element as well.
    EXPECT_EQ(answer.children,
              (std::vector<std::string>{"type", "feature", "status", "request-id"}));
    EXPECT_EQ(answer.values["/response/request-id"], "");

    stub->reset();
    fromFramework("orbc.qlnproduct.featureCapabilityRequest", "feature please", "Asker", "1");
    EXPECT_TRUE(logged(40, "Failed to initialize feature capability xml!"));
    // Without a readable request there is nothing to answer: the asker gets no failure response,
    // and only the log tells of it.
    EXPECT_TRUE(stub->sent().empty());
}

// ---------------------------------------------------------------------------
// Applet messages

TEST_F(PlexorRouting, AsyncAppletMessageIsDeliveredBeforeTheCallbackReturns) {
    start(true);
    fromFramework(
        "tarvik.SuiteMessage.orbc.core.AppletMessage",
        command("m.async", true, "<targetType>Applet</targetType><xmlData><a/></xmlData>"), "P",
        "2");
    auto sent = host->sentMessages();  // no wait: it has happened already
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message, "m.async");
    // The host's send ran on the very thread that called the callback, so no worker took part.
    EXPECT_EQ(sent[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(sent[0].isAsync);
    EXPECT_TRUE(sent[0].isMsgExternal);
    EXPECT_EQ(sent[0].xmlData, "<a/>");
}

TEST_F(PlexorRouting, SyncAppletMessageIsDeliveredFromAWorkerWithoutHoldingTheCallback) {
    start(true);
    // The host holds the worker inside its send until the callback has
    // returned; a callback that waited for the worker would make it time out.
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    bool timedOut = false;
    bool done = false;
    host->setMessageObserver([&](const SentMessage &) {
        std::unique_lock<std::mutex> lock(mutex);
        // Waiting gives up the mutex, so the test thread can take it and set `released`. If the
        // callback waited for this worker, fromFramework would not return, nobody would set the
        // flag, and the wait would end at its bound with false, which makes timedOut true.
        timedOut = !changed.wait_for(lock, kWait, [&] { return released; });
        done = true;
        changed.notify_all();
    });
    fromFramework("orbc.core.AppletMessage", command("m.sync", false), "P", "2");
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Set under the mutex, so the change cannot fall between the worker's look at the flag and
        // its going to sleep, where the notification would be lost.
        released = true;
        changed.notify_all();
        // Gives up the mutex while waiting, which the worker needs to go on. After this, timedOut
        // has its final value and can be read.
        ASSERT_TRUE(changed.wait_for(lock, kWait, [&] { return done; }));
    }
    EXPECT_FALSE(timedOut);
    auto sent = host->sentMessages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message, "m.sync");
    EXPECT_NE(sent[0].thread, std::this_thread::get_id());
    EXPECT_FALSE(sent[0].isAsync);
    EXPECT_TRUE(sent[0].isMsgExternal);
    // Taken off before the next message, whose worker would otherwise run the same observer.
    host->setMessageObserver(nullptr);

    // A payload that is no command document is delivered as the default
    // message, from a worker as well (isAsync defaults to false).
    host->clearRecords();
    fromFramework("orbc.core.AppletMessage", "plain text", "P", "2");
    // This message also comes from a worker, so it may not have arrived when the callback returns
    // and has to be waited for.
    ASSERT_TRUE(host->waitForSent(1, kWait));
    sent = host->sentMessages();
    EXPECT_EQ(sent[0].message, "");
    EXPECT_EQ(sent[0].targetType, "Invalid");
    EXPECT_TRUE(sent[0].isMsgExternal);
}

TEST_F(PlexorRouting, AppletMessageAdjustments) {
    start(true);
    struct Case {
        const char *message;
        const char *sourceID;  // expected
        const char *sourceVersion;
        const char *targetType;
    };
    // Three groups: the two registration messages get the record's sender as source and "Core" as
    // target type. The three user interface messages get the sender as source but keep their
    // target type. The last one keeps what its document says, "doc" and "0.9".
    const std::vector<Case> cases = {
        {"orbc.core.AppletRegistration", "P", "2", "Core"},
        {"orbc.core.AppletUnRegistration", "P", "2", "Core"},
        {"ContainerMenuItemClicked", "P", "2", "Applet"},
        {"OnUIQuitConfirmation", "P", "2", "Applet"},
        {"OnUIQuitConfirmationCancel", "P", "2", "Applet"},
        {"orbc.core.applet.Other", "doc", "0.9", "Applet"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        host->clearRecords();
        fromFramework("tarvik.SuiteMessage.orbc.core.AppletMessage",
                      command(c.message, true,
                              "<targetType>Applet</targetType><sourceID>doc</sourceID>"
                              "<sourceVersion>0.9</sourceVersion><isMsgExternal>false</"
                              "isMsgExternal>"),
                      "P", "2");
        auto sent = host->sentMessages();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].message, c.message);
        EXPECT_EQ(sent[0].sourceID, c.sourceID);
        EXPECT_EQ(sent[0].sourceVersion, c.sourceVersion);
        EXPECT_EQ(sent[0].targetType, c.targetType);
        // The document says false in every row and the host still sees true: a message that came
        // through the framework is marked external whatever it claims.
        EXPECT_TRUE(sent[0].isMsgExternal);
    }
}

// ---------------------------------------------------------------------------
// Concurrency

TEST_F(PlexorRouting, HostAndTwoCallbackThreadsRouteThousandsOfMessages) {
    start(true);
    fromFramework("ORBC.Taltrix.RegisterMsg", msgTypes({{"H", ""}}), "P", "1");
    registerApplet(true, "A", "1", "ia", msgTypes({{"F", ""}}));
    host->clearRecords();
    stub->reset();

    const int kCount = 1500;
    std::thread hostThread([&] {
        for (int i = 0; i < kCount; ++i) {
            // Addressed to the registered listener: one record each.
            EXPECT_EQ(fromHost("H", "h" + std::to_string(i), "P", "1").text, "Success");
            // Changes the internal table while the callback threads look up F in it. The type Z is
            // sent by nobody, so this adds no messages to the final count.
            if (i % 100 == 0) {
                registerApplet(true, "Tmp", "1", "t", msgTypes({{"Z", ""}}));
                registerApplet(false, "Tmp", "1", "t", msgTypes({{"Z", ""}}));
            }
        }
    });
    auto callbacks = [&](int which) {
        const std::string tag = "f" + std::to_string(which) + "-";
        for (int i = 0; i < kCount; ++i) {
            stub->deliver("tarvik.SuiteMessage.F", tag + std::to_string(i), "Q", "1");
            if (i % 100 == 0) {
                // The same for the external table: both callback threads add and remove the same
                // entry of R, for a type without messages. The StartedUp record changes the
                // remembered versions, but for S0 and S1, which no host message addresses.
                stub->deliver("ORBC.Taltrix.RegisterMsg", msgTypes({{"Z2", ""}}), "R", "1");
                stub->deliver("ORBC.Taltrix.UnRegisterMsg", msgTypes({{"Z2", ""}}), "R", "1");
                stub->deliver("any.vinq.app.StartedUp", "", "S" + std::to_string(which), "9");
            }
        }
    };
    std::thread first(callbacks, 0);
    std::thread second(callbacks, 1);
    hostThread.join();
    first.join();
    second.join();

    // A multiset keeps repeated payloads, so a message delivered twice shows just as one that was
    // lost. Order is left out, since the threads interleave freely.
    std::multiset<std::string> fromHostSide;
    for (const SentRecord &r : stub->sent()) {
        // Holds for the whole list, so the registrations and StartedUp records sent in between
        // caused no framework records of their own.
        EXPECT_EQ(r.name, "tarvik.SuiteMessage.H");
        EXPECT_EQ(r.appID + "/" + r.appVersion, "P/1");
        fromHostSide.insert(r.data);
    }
    std::multiset<std::string> fromFrameworkSide;
    for (const SentMessage &m : host->sentMessages()) {
        EXPECT_EQ(m.message, "F");
        EXPECT_EQ(m.targetID, "A");
        fromFrameworkSide.insert(m.xmlData);
    }
    std::multiset<std::string> expectedHost;
    std::multiset<std::string> expectedFramework;
    for (int i = 0; i < kCount; ++i) {
        expectedHost.insert("h" + std::to_string(i));
        expectedFramework.insert("f0-" + std::to_string(i));
        expectedFramework.insert("f1-" + std::to_string(i));
    }
    // Each side must match exactly: 1500 payloads from the host and 3000 from the two callback
    // threads.
    EXPECT_TRUE(fromHostSide == expectedHost);
    EXPECT_TRUE(fromFrameworkSide == expectedFramework);
}

TEST_F(PlexorRouting, BurstOfSyncAppletMessagesThenFinalize) {
    start(true);
    const int kCount = 200;
    for (int i = 0; i < kCount; ++i)
        fromFramework("orbc.core.AppletMessage", command("burst." + std::to_string(i), false), "P",
                      "2");
    // finalize waits for every worker: all were delivered, none twice, and
    // none runs on after the plug-in's objects are gone.
    EXPECT_EQ(host->finalize(), 0);
    std::set<std::string> names;
    for (const SentMessage &m : host->sentMessages()) {
        // insert() reports false for a name already in the set, so a second delivery of the same
        // message fails here with its name.
        EXPECT_TRUE(names.insert(m.message).second) << m.message;
        EXPECT_NE(m.thread, std::this_thread::get_id());
    }
    EXPECT_EQ(names.size(), static_cast<size_t>(kCount));
}

// Holds every synchronous applet message inside the host's send until
// opened, counting the threads inside at once.
class SendGate {
public:
    void pass() {
        std::unique_lock<std::mutex> lock(mMutex);
        // Counts the thread in and updates the highest count in one step under the mutex, so no
        // peak is missed.
        mMostInside = std::max(mMostInside, ++mInside);
        // waitForInside and the held threads share one condition variable, so all are woken;
        // waking a single one could pick a held thread and leave the test waiting.
        mChanged.notify_all();
        // The mutex is free during the wait, so further threads can come in and be counted while
        // this one is still held. Once the gate is open the wait ends at once.
        mChanged.wait(lock, [this] { return mOpen; });
        --mInside;
    }
    // False when the bound passes first. Meant for use before open(), as afterwards threads leave
    // and the count falls again.
    bool waitForInside(int count) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, kWait, [&] { return mInside >= count; });
    }
    // Opens for good: there is no way to close the gate, so messages that come later pass without
    // stopping.
    void open() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mChanged.notify_all();
    }
    int mostInside() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mMostInside;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mInside = 0;
    int mMostInside = 0;
    bool mOpen = false;
};

// Synchronous applet messages share a bounded set of workers: with the host
// holding every send, at most 16 are inside it at once, the rest wait, and
// finalize delivers every one.
TEST_F(PlexorRouting, SyncAppletMessagesShareABoundedSetOfWorkers) {
    start(true);
    SendGate gate;
    host->setMessageObserver([&](const SentMessage &) { gate.pass(); });
    const int kCount = 300;
    // None of these calls may block, although the host releases no send yet: 16 messages are held
    // at the gate and the other 284 wait in the queue.
    for (int i = 0; i < kCount; ++i)
        fromFramework("orbc.core.AppletMessage", command("held." + std::to_string(i), false), "P",
                      "2");
    ASSERT_TRUE(gate.waitForInside(16));
    gate.open();
    // Has to follow open(), since finalize waits for the workers and they are held until then. It
    // also has to end before the gate goes out of scope, because the observer refers to it.
    EXPECT_EQ(host->finalize(), 0);
    // With waitForInside(16) above this fixes the number from both sides: 16 were inside together,
    // and no more at any time.
    EXPECT_LE(gate.mostInside(), 16);
    std::set<std::string> names;
    for (const SentMessage &m : host->sentMessages())
        names.insert(m.message);
    EXPECT_EQ(names.size(), static_cast<size_t>(kCount));
}

// Past 10,000 waiting messages, further ones are dropped with one warning;
// every message queued before is still delivered.
TEST_F(PlexorRouting, SyncAppletMessagesBeyondTheQueueBoundAreDroppedWithOneWarning) {
    start(true);
    SendGate gate;
    host->setMessageObserver([&](const SentMessage &) { gate.pass(); });
    const int kWorkers = 16;
    const int kQueued = 10000;
    for (int i = 0; i < kWorkers; ++i)
        fromFramework("orbc.core.AppletMessage", command("w." + std::to_string(i), false), "P",
                      "2");
    // First all workers are busy and held, so nothing leaves the queue any more. Only then is the
    // number of waiting messages exact; sent in one go, it would depend on how many the workers
    // had already taken.
    ASSERT_TRUE(gate.waitForInside(kWorkers));
    // q.0 to q.9999 fill the queue, and q.10000 to q.10002 find it full. The callback returns 0
    // for those three as well, so the sender does not learn of the loss.
    for (int i = 0; i < kQueued + 3; ++i)
        fromFramework("orbc.core.AppletMessage", command("q." + std::to_string(i), false), "P",
                      "2");
    gate.open();
    EXPECT_EQ(host->finalize(), 0);

    size_t warnings = 0;
    for (const LogCall &call : host->logCalls())
        if (call.text.find("synchronous applet messages are waiting") != std::string::npos) {
            EXPECT_EQ(call.level, 40);
            ++warnings;
        }
    // Three messages were dropped, but the log tells of it once.
    EXPECT_EQ(warnings, 1u);
    std::set<std::string> names;
    for (const SentMessage &m : host->sentMessages())
        names.insert(m.message);
    // 16 held and 10000 queued messages arrive, 10016 in all. The two checks that follow look at
    // both sides of the bound: q.9999 is the last one kept, q.10000 the first one dropped.
    EXPECT_EQ(names.size(), static_cast<size_t>(kWorkers + kQueued));
    EXPECT_EQ(names.count("q." + std::to_string(kQueued - 1)), 1u);
    EXPECT_EQ(names.count("q." + std::to_string(kQueued)), 0u);
}

// ---------------------------------------------------------------------------
// In process, where the logging function sees the formats themselves

std::mutex gFormatsMutex;
// Guarded by gFormatsMutex, as the logging function may be called from more than one thread. Holds
// copies, so a text stays valid after the call that logged it.
std::vector<std::string> gFormats;

int recordFormat(int, const char *, const char *, const char *, const char *, const char *format,
                 ...) {
    std::lock_guard<std::mutex> lock(gFormatsMutex);
    // Keeps the format as it was passed and does not fill in arguments. A warning logged through
    // "%s" would be stored as "%s" and not be found below.
    gFormats.push_back(format != nullptr ? format : "");
    return 0;
}

// The warnings for a registration without "/msgTypes" reach the logging
// function as the finished texts, not as a format with an argument.
TEST(RouterFormats, NoTypesWarningsAreFinishedTexts) {
    // Installed before the applet is created, so its first log calls are recorded too. No test
    // host is involved here: the router is called directly.
    tamber::kLogMessageFnPtr.store(&recordFormat);
    quillon::Plexor::PlexorApplet *applet = quillon::Plexor::PlexorApplet::createInstance(
        "<CommandLineArguments ApplicationID=\"app\" IsServiceInstance=\"1\"/>");
    ASSERT_NE(applet, nullptr);
    quillon::Plexor::MessageRouter &router = *applet->getMessageRouter();

    MessageObject registration;
    registration.message = "ORBC.Plexor.registerMsg";
    registration.xmlData = "<other/>";
    // The client constant must fit the record: a MessageObject goes with ROUTER_CLIENT_CORE, a
    // TarvikWrapperMsg with ROUTER_CLIENT_TARVIK. Both calls return 0 although nothing was
    // registered.
    EXPECT_EQ(router.routeMessage(&registration, quillon::Plexor::ROUTER_CLIENT_CORE, nullptr), 0);
    TarvikWrapperMsg record{};
    record.name = "ORBC.Taltrix.RegisterMsg";
    record.data = "<other/>";
    EXPECT_EQ(router.routeMessage(&record, quillon::Plexor::ROUTER_CLIENT_TARVIK, nullptr), 0);
    quillon::Plexor::PlexorApplet::deleteInstance();
    // Cleared only after the instance is deleted, so log calls made during its teardown still find
    // a function.
    tamber::kLogMessageFnPtr.store(nullptr);

    std::lock_guard<std::mutex> lock(gFormatsMutex);
    // The whole stored text must be equal. Exactly one match each shows that every path logged its
    // own warning once, "(internal)" for the applet and "(external)" for the application.
    EXPECT_EQ(std::count(gFormats.begin(), gFormats.end(),
                         "No msgType nodes in (internal) registration message!"),
              1);
    EXPECT_EQ(std::count(gFormats.begin(), gFormats.end(),
                         "No msgType nodes in (external) registration message!"),
              1);
}

}  // namespace
