// The host boundary across the plug-in's life, through the real exports of
// libplexor.so: a second initialize while the framework delivers, and the one
// release rule for every answer of processMessage on every path. Under
// AddressSanitizer a constant handed to plexorFreeAnswer is a bad free and a
// buffer it does not release is a leak; under ThreadSanitizer the second
// initialize must not race the wrapper's delivery thread.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TarvikStubClient.h"
#include "TestHost.h"
#include "TestPaths.h"

namespace {

using plexor_host::HostMessage;
using plexor_host::TestHost;
using plexor_test::binDir;

std::string commandLine(const std::string &appId, const std::string &instance) {
    return "<CommandLineArguments ApplicationID=\"" + appId +
           "\" IsServiceInstance=\"1\"><appletID>Plexor</appletID>"
           "<appletVersion>1.0</appletVersion><appletInstanceID>" +
           instance + "</appletInstanceID></CommandLineArguments>";
}

HostMessage registration(const std::string &type) {
    HostMessage msg("ORBC.Plexor.registerMsg",
                    "<msgTypes><msgType>" + type + "</msgType></msgTypes>");
    msg.sourceID = "demo.applet";
    msg.sourceVersion = "2";
    return msg;
}

// Framework records stream to an internal applet on the stand-in's delivery
// thread while the host calls initialize again, with another identity and
// without a logging function. Every record reaches the host stamped with the
// first identity, the host's logging function stays in place and the wrapper
// is not started a second time.
TEST(HostLifecycle, SecondInitializeWhileTheFrameworkDeliversChangesNothing) {
    tarvik_stub::TarvikStubClient stub(binDir() + "/TarvikWrapper.so");
    ASSERT_TRUE(stub.ok()) << stub.error();
    stub.reset();
    TestHost host;
    ASSERT_EQ(host.initialize(commandLine("first.app", "instance-1")), 0);
    ASSERT_EQ(host.processMessage(registration("demo.note")).text, "Success");

    const int kRecords = 300;
    std::thread framework([&stub] {
        for (int i = 0; i < kRecords; ++i)
            stub.deliverAsync("tarvik.SuiteMessage.demo.note", "<n/>", "demo.ext", "1");
    });
    InitializationStructure withoutLog = host.makeInitializationStructure();
    withoutLog.logMessageFn = nullptr;
    const std::string second = commandLine("second.app", "instance-2");
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(host.initialize(second), 0);
        ASSERT_EQ(host.initializeRaw(second.c_str(), &withoutLog), 0);
    }
    framework.join();
    ASSERT_TRUE(stub.waitDelivered(20000));
    ASSERT_TRUE(host.waitForSent(kRecords, std::chrono::seconds(20)));

    for (const plexor_host::SentMessage &msg : host.sentMessages()) {
        ASSERT_EQ(msg.sourceID, "demo.ext");
        ASSERT_EQ(msg.sourceInstanceID, "instance-1") << msg.describe();
    }
    EXPECT_EQ(stub.callCount("initializeTarvik"), 1);
    EXPECT_EQ(stub.appId(), "first.app");

    // Each call logged its return through the host's logging function: the
    // calls without one did not replace it.
    int initialized = 0;
    for (const plexor_host::LogCall &call : host.logCalls())
        if (call.text == "Applet initialized!") ++initialized;
    EXPECT_EQ(initialized, 1 + 2 * 50);
}

// One processMessage call and the answer it should give.
struct Answer {
    std::string name;
    std::string payload;
    std::string expected;
};

const std::string kEditor = "demo.editor";
const std::string kUnknown = "demo.unknown";
const std::string kLaunch =
    "<xmlData><specifier>demo.editor</specifier><focus>1</focus><cmdLine/></xmlData>";

// Calls processMessage through the raw export for each row, checks the text
// and releases the answer by the one rule, or keeps it in `kept` for later.
void expectAnswers(TestHost &host, const std::vector<Answer> &rows, const char *phase,
                   std::vector<const char *> *kept = nullptr) {
    for (const Answer &row : rows) {
        const HostMessage msg(row.name, row.payload);
        MessageStruct record = msg.record();
        const char *answer = host.processMessageRaw(&record, nullptr);
        EXPECT_EQ(answer != nullptr ? std::string(answer) : "<null>", row.expected)
            << phase << ": " << row.name << " " << row.payload;
        if (kept != nullptr)
            kept->push_back(answer);
        else
            host.freeAnswer(answer);
    }
}

TEST(HostLifecycle, EveryAnswerOnEveryPathIsReleasedByTheOneRule) {
    tarvik_stub::TarvikStubClient stub(binDir() + "/TarvikWrapper.so");
    ASSERT_TRUE(stub.ok()) << stub.error();
    stub.reset();
    tarvik_stub::App editor;
    editor.path = "/opt/demo/editor";
    editor.installed = editor.running = editor.launchResult = true;
    editor.processId = 4242;
    stub.setApp("demo.editor", editor);

    TestHost host;
    ASSERT_TRUE(host.load()) << host.error();
    // Before initialize there is no instance.
    expectAnswers(host, {{"getAppPath", kEditor, "Undefined"}, {"demo.note", "", "Undefined"}},
                  "before");
    ASSERT_EQ(host.initialize(commandLine("a", "i-1")), 0);

    std::vector<const char *> keptPastFinalize;
    expectAnswers(host,
                  {{"getAppPath", kEditor, "/opt/demo/editor"},
                   {"getAppPathLen", kEditor, "/opt/demo/editor"},
                   {"getProcessId", kEditor, "4242"},
                   {"getProcessId", kUnknown, "-1"},
                   {"getAppPath", kUnknown, ""},
                   {"isAppInstalled", kEditor, "1"},
                   {"isAppRunning", kUnknown, "0"},
                   {"launchApp", kLaunch, "1"},
                   {"launchApp", "not xml", ""},
                   {"demo.note", "<n/>", "Success"}},
                  "normal");
    expectAnswers(host,
                  {{"getAppPath", kEditor, "/opt/demo/editor"}, {"getProcessId", kEditor, "4242"}},
                  "kept past finalize", &keptPastFinalize);
    {
        const HostMessage note("demo.note", "");
        MessageStruct invalid = note.record();
        invalid.xmlData = nullptr;
        const char *answer = host.processMessageRaw(&invalid, nullptr);
        EXPECT_STREQ(answer, "InvalidArguments");
        host.freeAnswer(answer);
        EXPECT_STREQ(answer, "InvalidArguments") << "a constant survives its release";
    }

    expectAnswers(host,
                  {{"ShuttingDown", "", "Success"},
                   {"getAppPath", kEditor, "Success"},
                   {"getProcessId", kEditor, "Success"},
                   {"demo.note", "", "Success"}},
                  "shutting down");

    ASSERT_EQ(host.finalize(), 0);
    expectAnswers(host,
                  {{"getAppPath", kEditor, "Undefined"},
                   {"getProcessId", kEditor, "Undefined"},
                   {"isAppInstalled", kEditor, "Undefined"},
                   {"demo.note", "", "Undefined"}},
                  "after finalize");
    // Buffers outlive finalize and are released through the same export.
    ASSERT_EQ(keptPastFinalize.size(), 2u);
    EXPECT_STREQ(keptPastFinalize[0], "/opt/demo/editor");
    EXPECT_STREQ(keptPastFinalize[1], "4242");
    for (const char *answer : keptPastFinalize)
        host.freeAnswer(answer);
    host.freeAnswer(nullptr);
}

// Wrappers that gave no answer: none beside the plug-in, and one whose start
// failed (it answers as if it knew nothing, so the process id is "-1").
TEST(HostLifecycle, AnswersWithoutAWorkingWrapperAreReleasedByTheOneRule) {
    struct Variant {
        const char *folder;
        std::vector<Answer> rows;
    } variants[] = {
        {"no-wrapper",
         {{"getAppPath", kEditor, ""},
          {"getProcessId", kEditor, ""},
          {"isAppRunning", kEditor, "0"},
          {"launchApp", kLaunch, "0"},
          {"demo.note", "", "Undefined"}}},
        {"init-fails",
         {{"getAppPath", kEditor, ""},
          {"getProcessId", kEditor, "-1"},
          {"isAppRunning", kEditor, "0"},
          {"launchApp", kLaunch, "0"}}},
    };
    for (const Variant &variant : variants) {
        SCOPED_TRACE(variant.folder);
        const std::string folder = binDir() + "/variants/" + variant.folder;
        // The failing stand-in knows the editor, yet answers as if it did not.
        std::unique_ptr<tarvik_stub::TarvikStubClient> stub;
        if (std::string(variant.folder) == "init-fails") {
            stub = std::make_unique<tarvik_stub::TarvikStubClient>(folder + "/TarvikWrapper.so");
            ASSERT_TRUE(stub->ok()) << stub->error();
            tarvik_stub::App editor;
            editor.path = "/opt/demo/editor";
            editor.running = editor.launchResult = true;
            editor.processId = 4242;
            stub->setApp(kEditor, editor);
        }
        TestHost host(folder + "/libplexor.so");
        ASSERT_EQ(host.initialize(commandLine("a", "i-1")), 1);
        expectAnswers(host, variant.rows, variant.folder);
    }
}

// What plexor.h tells hosts and peers they may rely on: a registered type
// is matched as the payload wrote it, and an outside application's applet
// message keeps the source it claims, marked as external.
TEST(HostLifecycle, TypesMatchAsWrittenAndOutsideSourcesArePassedOnMarked) {
    tarvik_stub::TarvikStubClient stub(binDir() + "/TarvikWrapper.so");
    ASSERT_TRUE(stub.ok()) << stub.error();
    stub.reset();
    TestHost host;
    ASSERT_EQ(host.initialize(commandLine("a", "i-1")), 0);
    ASSERT_EQ(host.processMessage(registration("a&amp;b")).text, "Success");

    EXPECT_EQ(host.processMessage({"a&b", "<n/>"}).text, "Success");
    EXPECT_EQ(host.sentCount(), 0u) << "the entity is not decoded";
    EXPECT_EQ(host.processMessage({"a&amp;b", "<n/>"}).text, "Success");
    ASSERT_EQ(host.sentCount(), 1u);
    EXPECT_EQ(host.sentMessages()[0].targetID, "demo.applet");

    host.clearRecords();
    ASSERT_EQ(stub.deliver("tarvik.SuiteMessage.orbc.core.AppletMessage",
                           "<command><targetType>Applet</targetType><targetID>demo.applet"
                           "</targetID><sourceID>some.trusted.applet</sourceID>"
                           "<message>demo.note</message><isAsync>true</isAsync></command>",
                           "demo.ext", "1"),
              0);
    ASSERT_TRUE(host.waitForSent(1, std::chrono::seconds(10)));
    const plexor_host::SentMessage msg = host.sentMessages()[0];
    EXPECT_EQ(msg.sourceID, "some.trusted.applet");
    EXPECT_TRUE(msg.isMsgExternal);
}

}  // namespace
