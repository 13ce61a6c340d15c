// The router in surroundings the test builds: a RouterContext whose core
// interface or wrapper interface a row leaves out, as the applet object's
// getters give null for a part it is tearing down. Each road must then give
// its result for the missing part, after serving what it still can.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/TarvikWrapperInterface.h"
#include "logging/LoggingGlobals.h"
#include "messaging/AppletCoreInterface.h"
#include "messaging/MessageObject.h"
#include "plexor/tarvik_wrapper.h"
#include "routing/MessageRouter.h"
#include "routing/RouterContext.h"

namespace {

using quillon::Plexor::AppletCoreInterface;
using quillon::Plexor::MessageRouter;
using quillon::Plexor::RouterContext;
using quillon::Plexor::TarvikWrapperInterface;

// The host's records and the router's warnings; the rows route on this
// thread only (no synchronous applet message, which a worker would send).
std::vector<std::string> gHostMessages;
// Holds the format strings as passed, with no arguments applied, so a row can compare against the
// literal text.
std::vector<std::string> gWarnings;

// Copies the two texts during the call, so nothing in the record needs to outlive it. A message T
// for target A becomes "T -> A". No reply is given and the release slot is left alone.
const char *recordSend(MessageStruct *msg, ReplyReleaseFn *) {
    gHostMessages.push_back(std::string(msg->message) + " -> " + msg->targetID);
    return nullptr;
}

// Keeps only level 40 calls from the component MessageRouter, so that whatever other parts log in
// the meantime cannot upset the exact comparison of gWarnings.
int recordWarning(int level, const char *, const char *component, const char *, const char *,
                  const char *format, ...) {
    if (level == 40 && std::string(component) == "MessageRouter") gWarnings.push_back(format);
    return 0;
}

// Surroundings made of plain fields: a null pointer here is what the router sees as a missing
// part. The object owns neither interface, and each row sets all three fields before the router is
// built on it.
struct Parts final : RouterContext {
    AppletCoreInterface *core = nullptr;
    TarvikWrapperInterface *wrapper = nullptr;
    bool service = true;

    AppletCoreInterface *getCoreInterface() const override { return core; }
    TarvikWrapperInterface *getTarvikWrapperInterface() const override { return wrapper; }
    bool isServiceInstance() const override { return service; }
};

// Chooses the router's entry point and with it the input type: Host goes through routeHostMessage
// with a MessageView, Framework through routeFrameworkMessage with a TarvikWrapperMsg.
enum class Road { Host, Framework };

struct Row {
    const char *label;
    bool core;
    bool wrapper;  // an interface whose wrapper never loaded: its sends give 1
    bool service;
    Road road;
    const char *name;
    const char *payload;
    int result;
    // Compared as a whole, so an empty list demands that nothing reached the host.
    std::vector<std::string> hostMessages;
    const char *warning;  // "" for none
};

TEST(RouterContext, EachRoadGivesItsResultForAMissingPart) {
    // The host row without a core interface expects this same text, although it names
    // handleMsgFromTarvik.
    const char *const kNoCore = "handleMsgFromTarvik: Could not get AppletCoreInterface instance!";
    // Every row first registers source A for type T, so a delivered T is recorded with A as its
    // target. The name "tarvik.SuiteMessage.T" gives the same record, its prefix dropped.
    const std::string registered = "T -> A";
    // The first two rows show what a null wrapper changes: both record "T -> A", but the result is
    // 1 without the wrapper and 0 with it.
    const Row rows[] = {
        {"framework record, no wrapper: the applet is served, then 1",
         true,
         false,
         true,
         Road::Framework,
         "tarvik.SuiteMessage.T",
         "<d/>",
         1,
         {registered},
         ""},
        {"framework record with both parts",
         true,
         true,
         true,
         Road::Framework,
         "T",
         "<d/>",
         0,
         {registered},
         ""},
        {"framework record, no core interface",
         false,
         true,
         true,
         Road::Framework,
         "T",
         "<d/>",
         1,
         {},
         kNoCore},
        {"host message, no wrapper: the applet is served, then 1",
         true,
         false,
         true,
         Road::Host,
         "T",
         "<d/>",
         1,
         {registered},
         ""},
        {"host message, no core interface: the direct send still goes",
         false,
         true,
         true,
         Road::Host,
         "T",
         "<d/>",
         1,
         {},
         kNoCore},
        {"capability query, no wrapper for the answer",
         true,
         false,
         true,
         Road::Framework,
         "orbc.qlnproduct.featureCapabilityRequest",
         "<request><feature>x</feature></request>",
         1,
         {},
         ""},
        {"forward from a normal instance, no wrapper",
         true,
         false,
         false,
         Road::Framework,
         "nobody",
         "",
         1,
         {},
         ""},
        {"external registration needs no wrapper",
         true,
         false,
         true,
         Road::Framework,
         "ORBC.Taltrix.RegisterMsg",
         "<msgTypes><msgType>U</msgType></msgTypes>",
         0,
         {},
         ""},
    };

    // The slot is process-wide, so it is set back to null at the end of the test. Warnings logged
    // while the core interface initializes do not count, since each row clears the list before it
    // routes.
    tamber::kLogMessageFnPtr.store(&recordWarning);
    AppletCoreInterface core;
    InitializationStructure init{};
    init.sendMessageFn = &recordSend;
    // One initialized core interface serves all rows; a row without it only gets a null pointer in
    // its Parts. Without recordSend in place no delivery could be observed, so the test stops here
    // on failure.
    ASSERT_TRUE(core.initialize("<CommandLineArguments/>", &init));
    TarvikWrapperInterface wrapper;

    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        Parts parts;
        parts.core = row.core ? &core : nullptr;
        parts.wrapper = row.wrapper ? &wrapper : nullptr;
        parts.service = row.service;
        // A new router for each row keeps registrations from leaking, such as the type U that the
        // last row adds. It is declared after parts and so destroyed before them.
        MessageRouter router(parts);
        MessageObject registration;
        registration.message = "ORBC.Plexor.registerMsg";
        registration.sourceID = "A";
        registration.xmlData = "<msgTypes><msgType>T</msgType></msgTypes>";
        // Expected to give 0 in every row, which also shows that registering works without a core
        // interface or a wrapper.
        ASSERT_EQ(router.routeHostMessage(MessageView::of(registration)), 0);
        // Clearing after the registration leaves only what the row's own message causes.
        gHostMessages.clear();
        gWarnings.clear();

        int result = -1;
        if (row.road == Road::Host) {
            MessageObject msg;
            msg.message = row.name;
            msg.xmlData = row.payload;
            result = router.routeHostMessage(MessageView::of(msg));
        } else {
            TarvikWrapperMsg record{};
            record.name = row.name;
            record.data = row.payload;
            record.appID = "P";
            record.appVersion = "2";
            result = router.routeFrameworkMessage(record);
        }
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(gHostMessages, row.hostMessages);
        // Expects either no warning or exactly one, so a warning logged twice fails the row as
        // well.
        EXPECT_EQ(gWarnings, std::string(row.warning).empty()
                                 ? std::vector<std::string>()
                                 : std::vector<std::string>{row.warning});
    }
    tamber::kLogMessageFnPtr.store(nullptr);
}

// A router built alone has no applet object: every road that needs one says
// so once and fails.
TEST(RouterContext, ARouterWithoutSurroundingsFailsAsWithoutAnApplet) {
    tamber::kLogMessageFnPtr.store(&recordWarning);
    gWarnings.clear();
    MessageRouter router;
    TarvikWrapperMsg record{};
    record.name = "tarvik.SuiteMessage.T";
    EXPECT_EQ(router.routeFrameworkMessage(record), 1);
    // With an applet object around it this registration gives 0 even without a wrapper; here it
    // fails like the other calls.
    record.name = "ORBC.Taltrix.RegisterMsg";
    EXPECT_EQ(router.routeFrameworkMessage(record), 1);
    MessageObject msg;
    msg.message = "T";
    EXPECT_EQ(router.routeHostMessage(MessageView::of(msg)), 1);
    tamber::kLogMessageFnPtr.store(nullptr);
    // Differs from the text for a missing core interface, so the log tells the two cases apart.
    // Three calls must leave three entries, one for each.
    const std::string noApplet = "handleMsgFromTarvik: Could not get PlexorApplet instance!";
    EXPECT_EQ(gWarnings, (std::vector<std::string>{noApplet, noApplet, noApplet}));
}

}  // namespace
