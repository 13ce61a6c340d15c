// ProcessMessageManager: identity from the command-line document, the
// instance registry with its factory hook, handler dispatch and the
// missing-handler warning; AppletCoreInterface's door to the router.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogRecorder.h"
#include "applet/PlexorApplet.h"
#include "logging/LoggingGlobals.h"
#include "messaging/AppletCoreInterface.h"
#include "messaging/MessageObject.h"
#include "messaging/ProcessMessageManager.h"
#include "utils/UtilsLogging.h"

namespace {

// Does nothing, because the test only checks that this function's address arrives where it should.
int hostLog(int, const char *, const char *, const char *, const char *, const char *, ...) {
    return 0;
}

TEST(ManagerIdentity, ReadFromCommandLine) {
    InitializationStructure init{};
    init.logMessageFn = &hostLog;

    ProcessMessageManager full;
    ASSERT_TRUE(
        full.initialize("<CommandLineArguments ApplicationID=\"x\">"
                        "<appletID>com.test.applet</appletID>"
                        "<appletVersion>3.1</appletVersion>"
                        "<appletInstanceID>inst-7</appletInstanceID>"
                        "<appletDIR>/Apps/Foo</appletDIR>"
                        "<isHighDPI>1</isHighDPI></CommandLineArguments>",
                        &init));
    EXPECT_EQ(full.getAppletID(), "com.test.applet");
    EXPECT_EQ(full.getAppletVersion(), "3.1");
    EXPECT_EQ(full.getAppletInstanceID(), "inst-7");
    EXPECT_EQ(full.getAppletDIR(), "/Apps/Foo");
    EXPECT_TRUE(full.isHighDPI());
    // Initialising passes the host's log function on to the gateway as well as to the utility
    // library's global pointer.
    EXPECT_EQ(full.getGateway()->logMessageFn, &hostLog);
    // The utility library now logs through the host's function, and through
    // no logger object.
    EXPECT_EQ(TamberUtils::tamberUtilsLogMessageFnPtr.load(), &hostLog);
    EXPECT_EQ(TamberUtils::tamberUtilsLogger.load(), nullptr);

    ProcessMessageManager partial;
    // The same structure is used again, now without a log function. The library's pointer belongs
    // to the whole process, so this call must clear what the first manager set.
    init.logMessageFn = nullptr;
    ASSERT_TRUE(partial.initialize(
        "<CommandLineArguments><appletID>only.id</appletID></CommandLineArguments>", &init));
    // A missing element gives an empty string or false and does not make initialize fail.
    EXPECT_EQ(partial.getAppletID(), "only.id");
    EXPECT_EQ(partial.getAppletVersion(), "");
    EXPECT_EQ(partial.getAppletInstanceID(), "");
    EXPECT_EQ(partial.getAppletDIR(), "");
    EXPECT_FALSE(partial.isHighDPI());
    EXPECT_EQ(TamberUtils::tamberUtilsLogMessageFnPtr.load(), nullptr);

    ProcessMessageManager garbage;
    // The document is cut off, yet initialize succeeds and the identity stays empty. A true result
    // therefore does not mean that the identity was read.
    EXPECT_TRUE(garbage.initialize("<CommandLineArguments><appletID>", &init));
    EXPECT_EQ(garbage.getAppletID(), "");

    ProcessMessageManager refused;
    // Only a null document or a null structure is refused.
    EXPECT_FALSE(refused.initialize(nullptr, &init));
    EXPECT_FALSE(refused.initialize("<CommandLineArguments/>", nullptr));
}

TEST(ManagerIdentity, HighDPIOnlyForExactlyOne) {
    // The element's text is compared as it stands and not read as a number or a boolean, so "01"
    // and " 1" are both false.
    const struct {
        const char *element;
        bool expected;
    } rows[] = {
        {"<isHighDPI>1</isHighDPI>", true},
        {"<isHighDPI>true</isHighDPI>", false},
        {"<isHighDPI>01</isHighDPI>", false},
        {"<isHighDPI> 1</isHighDPI>", false},
        {"<isHighDPI/>", false},
        {"", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.element);
        // A new manager for each row, so the true from the first row cannot carry over into the
        // others.
        ProcessMessageManager manager;
        InitializationStructure init{};
        std::string xml =
            std::string("<CommandLineArguments>") + row.element + "</CommandLineArguments>";
        ASSERT_TRUE(manager.initialize(xml.c_str(), &init));
        EXPECT_EQ(manager.isHighDPI(), row.expected);
    }
}

// A manager kind whose factory hook makes more of its kind.
class MadeManager : public ProcessMessageManager {
public:
    // The counter is optional: with null, destructions are not counted.
    explicit MadeManager(int *destroyed = nullptr) : mDestroyed(destroyed) {}
    ~MadeManager() override {
        if (mDestroyed != nullptr) ++*mDestroyed;
    }
    std::unique_ptr<ProcessMessageManager> newInstance() override {
        // Counted on the object whose hook is called. Tests read the count from the factory, and
        // the instances it makes keep their own counts at zero.
        ++hookCalls;
        // The counter pointer is handed on, so all instances made from one factory report to the
        // same counter.
        return std::make_unique<MadeManager>(mDestroyed);
    }
    int hookCalls = 0;

private:
    // Not owned. The counter must outlive every instance that points to it.
    int *mDestroyed;
};

class RegistryTest : public ::testing::Test {
protected:
    // The registry is shared by all managers, so a temporary one can empty it. This runs before
    // the fixture's members are destroyed, while the instances can still write to the counter.
    void TearDown() override { ProcessMessageManager().finalize(nullptr); }
    // Declared before the factory so that it outlives it: the factory's own destructor adds to
    // this counter too.
    int destroyed = 0;
    MadeManager factory{&destroyed};
};

TEST_F(RegistryTest, NothingIsMadeWhenTheHookYieldsNull) {
    // A plain manager stands for an applet object whose hook makes nothing. In that case no entry
    // may be created, even for an empty name.
    ProcessMessageManager plain;
    EXPECT_EQ(ProcessMessageManager::getInstance("x", false), nullptr);
    EXPECT_EQ(ProcessMessageManager::getInstance("x", true), nullptr);  // no applet object
    EXPECT_EQ(ProcessMessageManager::getInstance("x", true, &plain), nullptr);
    EXPECT_EQ(ProcessMessageManager::getInstance("", true, &plain), nullptr);
    // Without the create flag the hook is not called at all, even though this factory could make
    // an instance. The call count below confirms it.
    EXPECT_EQ(ProcessMessageManager::getInstance("x", false, &factory), nullptr);
    EXPECT_EQ(factory.hookCalls, 0);
    EXPECT_EQ(ProcessMessageManager::getInstance("0", false), nullptr);
}

TEST_F(RegistryTest, EmptyNameGetsAGuidKeyThatBecomesTheInstanceId) {
    ProcessMessageManager *made = ProcessMessageManager::getInstance("", true, &factory);
    ASSERT_NE(made, nullptr);
    const std::string key = made->getAppletInstanceID();
    // A GUID in text form has 32 hex digits and 4 hyphens, 36 characters in all. The next check
    // requires its letters to be upper case.
    EXPECT_EQ(key.size(), 36u);
    EXPECT_EQ(key.find_first_of("abcdef"), std::string::npos);
    // The generated key works like a given name: the instance can be found again by the ID it
    // reports.
    EXPECT_EQ(ProcessMessageManager::getInstance(key, false), made);

    ProcessMessageManager *other = ProcessMessageManager::getInstance("", true, &factory);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, made);
    // An empty name means a new instance each time, so the second call must not find the first
    // one.
    EXPECT_NE(other->getAppletInstanceID(), key);
    EXPECT_EQ(factory.hookCalls, 2);
}

TEST_F(RegistryTest, NamedInstanceIsFoundAgainWithoutTheHook) {
    ProcessMessageManager *a = ProcessMessageManager::getInstance("a", true, &factory);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->getAppletInstanceID(), "a");
    // A known name is found before the create flag or the applet object matters. That is why the
    // calls below also work without a factory, and the hook runs only once.
    EXPECT_EQ(ProcessMessageManager::getInstance("a", true, &factory), a);
    EXPECT_EQ(ProcessMessageManager::getInstance("a", true), a);
    EXPECT_EQ(ProcessMessageManager::getInstance("a", false), a);
    EXPECT_EQ(factory.hookCalls, 1);
}

TEST_F(RegistryTest, RemoveAndFinalizeDeleteInstances) {
    EXPECT_FALSE(ProcessMessageManager::removeInstance("missing"));
    // The cast picks the overload that takes an instance pointer. Null is refused just like an
    // unknown name.
    EXPECT_FALSE(
        ProcessMessageManager::removeInstance(static_cast<ProcessMessageManager *>(nullptr)));
    EXPECT_EQ(ProcessMessageManager().finalize(nullptr), 0);

    ProcessMessageManager *a = ProcessMessageManager::getInstance("a", true, &factory);
    ProcessMessageManager *b = ProcessMessageManager::getInstance("b", true, &factory);
    ProcessMessageManager::getInstance("c", true, &factory);
    ProcessMessageManager::getInstance("d", true, &factory);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);

    // Removing an instance also deletes it, so the pointer a must not be used from here on. The
    // same holds for b after it is removed by pointer.
    EXPECT_TRUE(ProcessMessageManager::removeInstance("a"));
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(ProcessMessageManager::removeInstance("a"));
    EXPECT_TRUE(ProcessMessageManager::removeInstance(b));
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(ProcessMessageManager::getInstance("b", false), nullptr);

    // The text passed in does not limit what is removed: both remaining instances go.
    EXPECT_EQ(ProcessMessageManager().finalize("any"), 0);
    // One removed by name, one by pointer and two by finalize make 4. The factory is not in the
    // registry, so it is still alive and not counted.
    EXPECT_EQ(destroyed, 4);
    for (const char *name : {"a", "b", "c", "d"})
        EXPECT_EQ(ProcessMessageManager::getInstance(name, false), nullptr) << name;
}

// Handlers tag their output with the object they ran on.
class Handlers : public ProcessMessageManager {
public:
    explicit Handlers(std::string tag) : mTag(std::move(tag)) {}
    // Status 1 marks the data path and 2 the message path, so a result shows which kind of handler
    // ran as well as on which object.
    ProcessMessageOutput onData(const std::string &data) { return {mTag + ":data:" + data, 1}; }
    ProcessMessageOutput onMessage(const MessageObject &message) {
        return {mTag + ":msg:" + message.message, 2};
    }

private:
    std::string mTag;
};

// The mapper stores methods of the base class, hence the cast. Calling such a pointer is valid
// only on an object that really is a Handlers, as both fixture objects are.
const auto kOnData =
    static_cast<ProcessMessageManager::StringHandlerMapper::Method>(&Handlers::onData);
const auto kOnMessage =
    static_cast<ProcessMessageManager::MessageHandlerMapper::Method>(&Handlers::onMessage);

using LogRecord = plexor_test::LogCall;

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        plexor_test::clearLoggedCalls();
        // The log function is one pointer for the whole process, so it is set for each test and
        // cleared again in TearDown.
        tamber::kLogMessageFnPtr.store(&plexor_test::recordLogCall);
    }
    void TearDown() override {
        tamber::kLogMessageFnPtr.store(nullptr);
        // Handlers are registered for the whole process too, and some are bound to a member of
        // this fixture. They must go before it does. Names a test never registered are harmless
        // here, but a new name must be added to this list.
        for (const char *name : {"dataOnly", "dataBound", "msgOnly", "msgBound", "both"})
            ProcessMessageManager::unregisterHandler(name);
    }
    // Keeps only the manager's own records, so log output from other components cannot upset the
    // counts.
    std::vector<LogRecord> warnings() {
        std::vector<LogRecord> found;
        for (const LogRecord &r : plexor_test::loggedCalls())
            if (r.component == "ProcessMessageManager") found.push_back(r);
        return found;
    }

    // receiver is the object messages are handed to, and bound is given at registration. Their
    // tags show which of the two a handler ran on.
    Handlers receiver{"receiver"};
    Handlers bound{"bound"};
};

TEST_F(DispatchTest, DataHandlersComeFirstAndRunOnTheirBoundObjects) {
    ASSERT_TRUE(ProcessMessageManager::registerHandler("dataOnly", kOnData));
    ASSERT_TRUE(ProcessMessageManager::registerHandler("dataBound", kOnData, &bound));
    ASSERT_TRUE(ProcessMessageManager::registerHandler("msgOnly", kOnMessage));
    ASSERT_TRUE(ProcessMessageManager::registerHandler("msgBound", kOnMessage, &bound));
    // The message handler is registered first on purpose: the data handler must win by its kind
    // and not by its place in the order.
    ASSERT_TRUE(ProcessMessageManager::registerHandler("both", kOnMessage));
    ASSERT_TRUE(ProcessMessageManager::registerHandler("both", kOnData));
    // A null method is refused at registration. The cast is needed to choose between the data and
    // the message overload.
    EXPECT_FALSE(ProcessMessageManager::registerHandler(
        "null", static_cast<ProcessMessageManager::StringHandlerMapper::Method>(nullptr)));

    const struct {
        const char *name;
        std::string output;
        int32_t status;
    } rows[] = {
        {"dataOnly", "receiver:data:payload", 1}, {"dataBound", "bound:data:payload", 1},
        {"msgOnly", "receiver:msg:msgOnly", 2},   {"msgBound", "bound:msg:msgBound", 2},
        {"both", "receiver:data:payload", 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        MessageObject message;
        message.message = row.name;
        // Preset to values no handler produces, so a call that claims success without writing the
        // output would fail the checks.
        ProcessMessageOutput out{"untouched", -1};
        EXPECT_TRUE(receiver.processMessage(row.name, "payload", out, message));
        EXPECT_EQ(out.output, row.output);
        EXPECT_EQ(out.status, row.status);
    }
    EXPECT_TRUE(warnings().empty());

    // One call removes both the data and the message handler for the name. The second call then
    // finds nothing, and processing the message fails.
    EXPECT_TRUE(ProcessMessageManager::unregisterHandler("both"));
    EXPECT_FALSE(ProcessMessageManager::unregisterHandler("both"));
    ProcessMessageOutput out{"untouched", -1};
    EXPECT_FALSE(receiver.processMessage("both", "payload", out, MessageObject()));
}

TEST_F(DispatchTest, MissingHandlerWarnsOncePerCallAndLeavesOutput) {
    ProcessMessageOutput out{"keep", 7};
    EXPECT_FALSE(receiver.processMessage("no.such.message", "d", out, MessageObject()));
    // A miss must leave the caller's output exactly as it was, so only the return value tells that
    // no handler ran.
    EXPECT_EQ(out.output, "keep");
    EXPECT_EQ(out.status, 7);

    std::vector<LogRecord> found = warnings();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].level, 20);
    EXPECT_STREQ(found[0].module.c_str(), tamber::kModuleName);
    EXPECT_EQ(found[0].extra1, "MethodNotFound");
    EXPECT_EQ(found[0].extra2, "");
    EXPECT_EQ(found[0].text, "WARN: no.such.message message is not defined");

    // A second miss gives a second warning, so the count follows the calls.
    EXPECT_FALSE(receiver.processMessage("other", "d", out, MessageObject()));
    ASSERT_EQ(warnings().size(), 2u);
    EXPECT_EQ(warnings()[1].text, "WARN: other message is not defined");

    // Without a logging function the miss is silent.
    tamber::kLogMessageFnPtr.store(nullptr);
    EXPECT_FALSE(receiver.processMessage("other", "d", out, MessageObject()));
    // Still two: the last miss added no record, and its return value is false as before.
    EXPECT_EQ(warnings().size(), 2u);
}

TEST(CoreInterface, NeedsTheAppletObjectAndItsRouter) {
    quillon::Plexor::AppletCoreInterface core;
    MessageObject registration;
    registration.message = "ORBC.Plexor.registerMsg";
    registration.sourceID = "com.reg";
    registration.xmlData = "<msgTypes><msgType>t</msgType></msgTypes>";
    // A recognisable pointer that is neither read nor freed here. It is compared at the end to
    // show that none of the calls wrote to the reply slot.
    char *reply = const_cast<char *>("caller's");
    char *const before = reply;
    // No applet object exists yet, so the call reports failure with 1. This part relies on no
    // earlier test having left one behind.
    EXPECT_EQ(core.receiveMessageFromCore(registration.convertToMessageStruct(), &reply), 1);
    // The failed call must not create an applet object as a side effect.
    EXPECT_EQ(GetMessageManager(), nullptr);

    quillon::Plexor::PlexorApplet *applet =
        quillon::Plexor::PlexorApplet::createInstance("<CommandLineArguments/>");
    ASSERT_NE(applet, nullptr);
    // Once the applet object exists, the global lookup and the applet give the same manager.
    EXPECT_EQ(GetMessageManager(), applet->getCoreInterface());
    // The router accepts the registration and refuses one it cannot read.
    EXPECT_EQ(core.receiveMessageFromCore(registration.convertToMessageStruct(), &reply), 0);
    registration.xmlData = "not xml";
    // The record is converted again after the text was changed. The same call that returned 0 for
    // a readable registration now returns 1.
    EXPECT_EQ(core.receiveMessageFromCore(registration.convertToMessageStruct(), &reply), 1);
    EXPECT_EQ(core.receiveMessageFromCore(nullptr, &reply), 1);
    EXPECT_EQ(reply, before);
    // The applet object is shared by the whole process, so it is deleted here to let other tests
    // start without one.
    quillon::Plexor::PlexorApplet::deleteInstance();
}

}  // namespace
