// The router linked into the test itself, for what the plug-in's boundaries
// cannot carry: client kinds other than ROUTER_CLIENT_CORE and
// ROUTER_CLIENT_TARVIK, and framework records whose texts are null pointers.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "applet/PlexorApplet.h"
#include "messaging/AppletCoreInterface.h"
#include "messaging/MessageObject.h"
#include "plexor/tarvik_wrapper.h"
#include "routing/MessageRouter.h"

using quillon::Plexor::MessageRouter;
using quillon::Plexor::MSG_ROUTER_CLIENT;
using quillon::Plexor::PlexorApplet;
using quillon::Plexor::ROUTER_CLIENT_CORE;
using quillon::Plexor::ROUTER_CLIENT_TARVIK;

namespace {

// Owns its strings, so a capture stays readable after the send call has returned.
struct Captured {
    std::string message;
    std::string xmlData;
    std::string sourceID;
    std::string targetType;
    bool isMsgExternal;
};

// Needed because the applet message is sent from a worker thread while the test thread uses the
// same list.
std::mutex gMutex;
std::vector<Captured> gSent;

// Builds strings straight from the record's pointers, so these four texts must reach the host as
// non-null even when the framework record's were null.
const char *captureSend(MessageStruct *msg, ReplyReleaseFn *) {
    std::lock_guard<std::mutex> lock(gMutex);
    gSent.push_back(
        {msg->message, msg->xmlData, msg->sourceID, msg->targetType, msg->isMsgExternal != 0});
    return nullptr;
}

// Returns a copy made under the lock, which the caller can then read without holding it.
std::vector<Captured> sent() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gSent;
}

TEST(RouterInProcess, RefusesOtherClientKindsAndNullMessages) {
    MessageRouter router;
    MessageObject msg;
    msg.message = "ORBC.Plexor.registerMsg";
    msg.targetVersion = "untouched";
    // None of these values equals either of the two known kinds, and a valid message is passed so
    // that only the kind can cause the refusal.
    for (int client : {0, 3, -1, 1000}) {
        EXPECT_EQ(router.routeMessage(&msg, static_cast<MSG_ROUTER_CLIENT>(client), nullptr), 1)
            << client;
    }
    // A refused message must come back unchanged.
    EXPECT_EQ(msg.targetVersion, "untouched");
    EXPECT_EQ(router.routeMessage(nullptr, ROUTER_CLIENT_CORE, nullptr), 1);
    EXPECT_EQ(router.routeMessage(nullptr, ROUTER_CLIENT_TARVIK, nullptr), 1);
}

TEST(RouterInProcess, NullTextsOfAFrameworkRecordCountAsEmpty) {
    const std::string commandLine =
        "<CommandLineArguments ApplicationID=\"app\" IsServiceInstance=\"1\">"
        "<appletID>plexor.applet</appletID></CommandLineArguments>";
    // Paired with deleteInstance below, which ends the life of the applet and of the router taken
    // from it.
    PlexorApplet *applet = PlexorApplet::createInstance(commandLine.c_str());
    ASSERT_NE(applet, nullptr);
    InitializationStructure init{};
    init.sendMessageFn = &captureSend;
    applet->getCoreInterface()->initialize(commandLine.c_str(), &init);
    MessageRouter *router = applet->getMessageRouter();

    MessageObject registration;
    registration.message = "ORBC.Plexor.registerMsg";
    registration.sourceID = "A";
    registration.xmlData = "<msgTypes><msgType>T</msgType></msgTypes>";
    // The client kind tells routeMessage how to read the pointer: a MessageObject for the core, a
    // TarvikWrapperMsg for the framework.
    ASSERT_EQ(router->routeMessage(&registration, ROUTER_CLIENT_CORE, nullptr), 0);

    // Zero initialization leaves every text null, and only the name is set from here on.
    TarvikWrapperMsg record{};
    record.name = "tarvik.SuiteMessage.T";
    EXPECT_EQ(router->routeMessage(&record, ROUTER_CLIENT_TARVIK, nullptr), 0);
    // Null payloads elsewhere: no answer for a capability query, the default
    // message for an applet message; nothing fails.
    record.name = "orbc.qlnproduct.featureCapabilityRequest";
    EXPECT_EQ(router->routeMessage(&record, ROUTER_CLIENT_TARVIK, nullptr), 0);
    record.name = "orbc.core.AppletMessage";
    EXPECT_EQ(router->routeMessage(&record, ROUTER_CLIENT_TARVIK, nullptr), 0);
    record.name = nullptr;
    // The result is left open; the call must merely return, and the count of two below shows that
    // it sends nothing to the host.
    router->routeMessage(&record, ROUTER_CLIENT_TARVIK, nullptr);

    // Destroying the applet waits for the applet message's worker.
    PlexorApplet::deleteInstance();
    auto out = sent();
    // Four framework records give two sends, T and then the default message, as the capability
    // query and the null name add none.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].message, "T");
    EXPECT_EQ(out[0].xmlData, "");
    // The record names no source, so the expected one is the appletID from the command line.
    EXPECT_EQ(out[0].sourceID, "plexor.applet");
    EXPECT_TRUE(out[0].isMsgExternal);
    EXPECT_EQ(out[1].message, "");
    EXPECT_EQ(out[1].targetType, "Invalid");
    EXPECT_TRUE(out[1].isMsgExternal);
}

}  // namespace
