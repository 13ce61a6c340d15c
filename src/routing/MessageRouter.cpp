// MessageRouter: the host path and the framework path. The framework
// messages the router answers or delivers itself (capability queries, applet
// messages) are in MessageRouterRequests.cpp; the framework record as the
// router reads it is in FrameworkMessage.h.
//
// Threads: see MessageRouter.h.
#include "routing/MessageRouter.h"

#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <string_view>

#include "bridge/TarvikWrapperInterface.h"
#include "logging/LoggingGlobals.h"
#include "messaging/AppletCoreInterface.h"
#include "messaging/MessageObject.h"
#include "routing/FrameworkMessage.h"
#include "routing/RouterContext.h"
#include "utils/MemoryRelease.h"
#include "utils/StringUtils.h"
#include "utils/XMLParser.h"

// Log texts used at several places; macros keep them literal formats.
#define ROUTER_NO_APPLET_TEXT "handleMsgFromTarvik: Could not get PlexorApplet instance!"
#define ROUTER_NO_CORE_INTERFACE_TEXT \
    "handleMsgFromTarvik: Could not get AppletCoreInterface instance!"

namespace quillon {
namespace Plexor {

namespace {

using tamber::LOG_LEVEL_DEBUG;
using tamber::LOG_LEVEL_WARN;

const char *const kComponent = "MessageRouter";

constexpr std::string_view kForwardToServiceMarker = "ForwardMessageToService+";

constexpr std::string_view kInternalRegisterMsg = "ORBC.Plexor.registerMsg";
constexpr std::string_view kInternalUnRegisterMsg = "ORBC.Plexor.unRegisterMsg";
constexpr std::string_view kExternalRegisterMsg = "ORBC.Taltrix.RegisterMsg";
constexpr std::string_view kExternalUnRegisterMsg = "ORBC.Taltrix.UnRegisterMsg";
constexpr std::string_view kRefreshEndpointsMsg = "orbc.RefreshEndpoints";
constexpr std::string_view kFeatureCapabilityRequestMsg =
    "orbc.qlnproduct.featureCapabilityRequest";
constexpr std::string_view kAppletMessageMsg = "orbc.core.AppletMessage";
constexpr std::string_view kStartedUpMsg = "any.vinq.app.StartedUp";

const char *const kMsgTypesQuery = "/msgTypes";
const char *const kMsgTypeQuery = "/msgTypes/msgType";

using SectionGuard = TamberUtils::NativeCriticalSectionGuard;

// The framework name of a host message type, kFrameworkPrefix + type, as a
// C string: in the object itself for the usual length, on the heap beyond.
class FrameworkName {
public:
    explicit FrameworkName(std::string_view type) {
        const size_t length = kFrameworkPrefix.size() + type.size();
        char *out = mInline;
        if (length >= sizeof mInline) {
            mLong.resize(length);
            out = mLong.data();
        }
        std::memcpy(out, kFrameworkPrefix.data(), kFrameworkPrefix.size());
        std::memcpy(out + kFrameworkPrefix.size(), type.data(), type.size());
        out[length] = '\0';
        mText = out;
    }
    FrameworkName(const FrameworkName &) = delete;
    FrameworkName &operator=(const FrameworkName &) = delete;

    const char *c_str() const { return mText; }

private:
    char mInline[256];
    std::string mLong;
    const char *mText = nullptr;
};

// The message types of a registration document ("/msgTypes/msgType" in
// document order), each with its sendMessageViaMainThread flag. A node whose
// type cannot be read is skipped. The caller has checked "/msgTypes".
std::vector<std::pair<std::string, bool>> readMsgTypes(TamberUtils::XMLParser &parser) {
    std::vector<std::pair<std::string, bool>> types;
    int32_t count = 0;
    TamberUtils::XMLNodeList nodes = parser.getNodeListForXQuery(kMsgTypeQuery, &count);
    for (int32_t index = 0; index < count; ++index) {
        TamberUtils::XMLNode node = parser.getNodeAtIndexFromNodeList(nodes, index);
        std::string type;
        if (!parser.getNodeXMLString(node, type)) continue;
        std::map<std::string, std::string> attributes = parser.getAttrsMapOfNode(node);
        auto flag = attributes.find("sendMessageViaMainThread");
        types.emplace_back(type, flag != attributes.end() && flag->second == "true");
    }
    return types;
}

// What a registration payload held.
enum class RegistrationPayload {
    Unreadable,  // not XML; logged here
    NoTypes,     // no "/msgTypes"; logged here, naming the table
    Read,        // the types (maybe none) are in the out list
};

// The message types of a registration payload for the internal or the
// external routes.
RegistrationPayload readRegistration(const std::string &payload, bool internal,
                                     std::vector<std::pair<std::string, bool>> &types) {
    TamberUtils::XMLParser parser;
    if (!parser.initWithXMLString(payload)) {
        PLEXOR_LOG(LOG_LEVEL_WARN, kComponent,
                   "Failed to parse xml data in (un)registration message");
        return RegistrationPayload::Unreadable;
    }
    if (!parser.nodeExistsXQuery(kMsgTypesQuery)) {
        // The finished texts, not a format with an argument, reach the host.
        PLEXOR_LOG(LOG_LEVEL_WARN, kComponent,
                   internal ? "No msgType nodes in (internal) registration message!"
                            : "No msgType nodes in (external) registration message!");
        return RegistrationPayload::NoTypes;
    }
    types = readMsgTypes(parser);
    return RegistrationPayload::Read;
}

}  // namespace

MessageRouter::MessageRouter(RouterContext &context)
    : context(&context),
      startedUpAppLock(""),
      appletMessageWorkers(kAppletMessageWorkers, kAppletMessageQueueLimit,
                           kAppletMessageWorkerIdleTime) {
    initFeatureImplementedList();
}

MessageRouter::MessageRouter()
    : context(nullptr),
      startedUpAppLock(""),
      appletMessageWorkers(kAppletMessageWorkers, kAppletMessageQueueLimit,
                           kAppletMessageWorkerIdleTime) {
    initFeatureImplementedList();
}

MessageRouter::~MessageRouter() {
    // Workers deliver through the core interface, which the applet destroys
    // after the router; none may still be running once the router is gone.
    appletMessageWorkers.waitForAll();
}

void MessageRouter::initFeatureImplementedList() {
    featureImplementedList.insert("missingfontwf");
}

bool MessageRouter::findAppletAndCore(AppletCoreInterface *&coreInterface) const {
    if (context == nullptr) {
        PLEXOR_LOG(LOG_LEVEL_WARN, kComponent, ROUTER_NO_APPLET_TEXT);
        return false;
    }
    coreInterface = context->getCoreInterface();
    if (coreInterface == nullptr) {
        PLEXOR_LOG(LOG_LEVEL_WARN, kComponent, ROUTER_NO_CORE_INTERFACE_TEXT);
        return false;
    }
    return true;
}

TarvikWrapperInterface *MessageRouter::wrapperInterface() const {
    return context != nullptr ? context->getTarvikWrapperInterface() : nullptr;
}

namespace {

// Runs one routing step; nothing it throws leaves the router: it is logged
// and the result is 1.
template <typename Step>
int guarded(Step step) {
    try {
        return step();
    } catch (const std::exception &e) {
        PLEXOR_LOG(tamber::LOG_LEVEL_ERROR, kComponent, "routeMessage failed: %s", e.what());
    } catch (...) {
        PLEXOR_LOG(tamber::LOG_LEVEL_ERROR, kComponent, "routeMessage failed");
    }
    return 1;
}

}  // namespace

int MessageRouter::routeMessage(void *message, MSG_ROUTER_CLIENT client, char **reply) {
    (void)reply;
    if (message == nullptr) return 1;
    if (client == ROUTER_CLIENT_TARVIK)
        return routeFrameworkMessage(*static_cast<const TarvikWrapperMsg *>(message));
    if (client == ROUTER_CLIENT_CORE)
        return routeHostMessage(MessageView::of(*static_cast<const MessageObject *>(message)));
    return 1;
}

int MessageRouter::routeHostMessage(const MessageView &msg) {
    const int result = guarded([&] { return handleMsgFromCore(msg); });
    TamberUtils::ReleaseFreeMemoryAfter(msg.xmlData.size());
    return result;
}

int MessageRouter::routeFrameworkMessage(const TarvikWrapperMsg &msg) {
    const FrameworkMessage record(msg);
    const int result = guarded([&] { return handleMsgFromTarvik(record); });
    // The copies of a large payload have been freed by now.
    TamberUtils::ReleaseFreeMemoryAfter(record.data.size());
    return result;
}

// ---------------------------------------------------------------------------
// Host path

int MessageRouter::handleMsgFromCore(const MessageView &msg) {
    if (msg.message.empty()) {
        PLEXOR_LOG(LOG_LEVEL_WARN, kComponent, "Message name is blank!");
        return 1;
    }
    if (msg.message == kInternalRegisterMsg || msg.message == kInternalUnRegisterMsg) {
        // Registrations are rare; they take the owning form.
        MessageObject registration(msg);
        return handleInternalAppletRegistrationRequest(&registration,
                                                       msg.message == kInternalRegisterMsg);
    }

    // The key of both tables; a whole C string (the record's text).
    const std::string_view msgType = msg.message;
    if (checkAndDispatchMessageToInternalModules(msg, msgType)) {
        PLEXOR_LOG(LOG_LEVEL_DEBUG, kComponent,
                   "handleMsgFromCore: Found internal registered module for type : %s!",
                   msgType.data());
    }

    std::string versionHolder;
    const std::string_view targetVersion = addresseeVersion(msg, versionHolder);

    // One look at the external table serves both the broadcast and the
    // question whether the addressee is among the listeners, so the two
    // always agree.
    TarvikWrapperInterface *wrapper = wrapperInterface();
    const TargetExternalAppSnapshot external = routeTable.lookupExternalTargets(msgType);
    const FrameworkName name(msg.message);
    if (wrapper != nullptr && external)
        broadcastToExternalTargets(*wrapper, *external, name.c_str(), msg.xmlData.data());
    if (isDestinationInTargets(external.get(), msg.targetID, targetVersion)) return 0;

    if (wrapper == nullptr) return 1;
    // Native text is UTF-8 (see StringUtils), so the addressee goes out as it
    // stands; both views are whole C strings. No named addressee: both empty.
    const bool named = !msg.targetID.empty();
    TarvikWrapperMsg record =
        makeRecord(name.c_str(), msg.xmlData.data(), named ? msg.targetID.data() : "",
                   named ? targetVersion.data() : "");
    return wrapper->sendMessage(&record);
}

int MessageRouter::handleInternalAppletRegistrationRequest(MessageObject *msg, bool isRegister) {
    TargetORBApplet target;
    target.TargetID = msg->sourceID;
    target.TargetVersion = msg->sourceVersion;
    target.TargetInstance = msg->sourceInstanceID;

    std::vector<std::pair<std::string, bool>> types;
    RegistrationPayload read = readRegistration(msg->xmlData, true, types);
    if (read != RegistrationPayload::Read) return read == RegistrationPayload::Unreadable ? 1 : 0;
    // One change of the table for the whole message, printed once.
    TargetORBAppletRoutes routes;
    routes.reserve(types.size());
    for (const auto &type : types) {
        target.SendMessageViaMainThread = type.second;
        routes.emplace_back(type.first, target);
    }
    if (isRegister)
        routeTable.addRouteEntries(routes);
    else
        routeTable.deleteRouteEntries(routes);
    return 0;
}

bool MessageRouter::checkAndDispatchMessageToInternalModules(const MessageView &msg,
                                                             std::string_view msgType) {
    AppletCoreInterface *coreInterface = nullptr;
    if (!findAppletAndCore(coreInterface)) return false;

    const TargetORBAppletSnapshot targets = routeTable.lookupInternalTargets(msgType);
    if (!targets) return false;
    // One message for every target, readdressed each time, sent from the
    // texts in place: the name and payload of `msg` and the target's ids in
    // the snapshot. The empty source fields are filled by the send.
    MessageView out;
    out.targetType = "Applet";
    out.isAsync = true;
    out.message = msg.message;
    out.xmlData = msg.xmlData;
    for (const TargetORBApplet &target : *targets) {
        out.targetID = target.TargetID;
        out.targetVersion = target.TargetVersion;
        out.targetInstanceID = target.TargetInstance;
        coreInterface->sendMessageInPlace(out);
    }
    return true;
}

bool MessageRouter::lookUpAndDispatchMessageToExternalPP(std::string_view msgType, const char *name,
                                                         const char *payload) {
    TarvikWrapperInterface *wrapper = wrapperInterface();
    if (wrapper == nullptr) return false;

    const TargetExternalAppSnapshot targets = routeTable.lookupExternalTargets(msgType);
    if (!targets) return false;
    broadcastToExternalTargets(*wrapper, *targets, name, payload);
    return true;
}

void MessageRouter::broadcastToExternalTargets(TarvikWrapperInterface &wrapper,
                                               const TargetExternalAppSet &targets,
                                               const char *name, const char *payload) {
    // Native text is UTF-8 (see StringUtils): the stored ids go out as they
    // stand. A failed send tells the table the application may have left.
    for (const TargetExternalApp &target : targets) {
        TarvikWrapperMsg record =
            makeRecord(name, payload, target.TargetAppID.c_str(), target.TargetAppVersion.c_str());
        routeTable.noteDelivery(target, wrapper.sendMessage(&record) == 0);
    }
}

bool MessageRouter::isDestinationInTargets(const TargetExternalAppSet *targets,
                                           std::string_view appId, std::string_view appVersion) {
    if (targets == nullptr) return false;
    for (const TargetExternalApp &target : *targets) {
        if (target.TargetAppID == appId && target.TargetAppVersion == appVersion) return true;
    }
    return false;
}

bool MessageRouter::isRequestDestinationInExternalTable(std::string_view msgType,
                                                        std::string_view appId,
                                                        std::string_view appVersion) {
    return isDestinationInTargets(routeTable.lookupExternalTargets(msgType).get(), appId,
                                  appVersion);
}

// ---------------------------------------------------------------------------
// Framework path

int MessageRouter::handleMsgFromTarvik(const FrameworkMessage &msg) {
    AppletCoreInterface *coreInterface = nullptr;
    if (!findAppletAndCore(coreInterface)) return 1;

    const std::string_view type = msg.type;
    if (type == kExternalRegisterMsg) return handleExternalPPRegistrationRequest(msg, true);
    if (type == kExternalUnRegisterMsg) return handleExternalPPRegistrationRequest(msg, false);
    if (type == kRefreshEndpointsMsg) return 0;
    if (type == kFeatureCapabilityRequestMsg) return handleFeatureCapabilityRequest(msg);
    if (type == kAppletMessageMsg) return handleAppletMessage(msg, *coreInterface);
    if (type == kStartedUpMsg) setStartedUpApp(std::string(msg.appID), std::string(msg.appVersion));
    return routeTarvikMessage(msg, *coreInterface);
}

int MessageRouter::routeTarvikMessage(const FrameworkMessage &msg,
                                      AppletCoreInterface &coreInterface) {
    // The key of both tables.
    const std::string_view msgType = msg.type;

    const TargetORBAppletSnapshot targets = routeTable.lookupInternalTargets(msgType);
    if (targets) {
        // As on the host path: one message, readdressed for every target and
        // sent from the texts in place: the type, payload and sender of the
        // record and the target's ids in the snapshot. The empty source
        // instance is filled by the send.
        MessageView out;
        out.targetType = "Applet";
        out.sourceID = msg.appID;
        out.sourceVersion = msg.appVersion;
        out.message = msg.type;
        out.xmlData = msg.data;
        out.isAsync = true;
        out.isMsgExternal = true;
        for (const TargetORBApplet &target : *targets) {
            out.targetID = target.TargetID;
            out.targetVersion = target.TargetVersion;
            out.targetInstanceID = target.TargetInstance;
            out.mainThread = target.SendMessageViaMainThread;
            coreInterface.sendMessageInPlace(out);
        }
    }

    if (wrapperInterface() == nullptr) return 1;
    // A name that came with the prefix is the framework name as it stands.
    std::optional<FrameworkName> prefixed;
    const char *name = msg.hasPrefix() ? msg.name.data() : prefixed.emplace(msg.type).c_str();
    const bool foundExternal = lookUpAndDispatchMessageToExternalPP(msgType, name, msg.data.data());
    if (targets || foundExternal) return 0;

    // Nobody here listens: the service instance drops it, a normal instance
    // passes it on to the service instance unless told not to.
    if (context->isServiceInstance()) return 0;
    if (msg.noForward) return 0;
    if (!isMessageRequiresForwardToService(msg.type, msg.appID)) return 0;
    return forwardMessageToServiceInstance(msg);
}

bool MessageRouter::isMessageRequiresForwardToService(std::string_view msgType,
                                                      std::string_view senderAppId) {
    (void)msgType;
    return senderAppId != "ZWTP" && senderAppId != "INVALID";
}

int MessageRouter::handleExternalPPRegistrationRequest(const FrameworkMessage &msg,
                                                       bool isRegister) {
    if (context == nullptr) {
        PLEXOR_LOG(LOG_LEVEL_WARN, kComponent,
                   "handleExternalPPRegistrationRequest: Could not get PlexorApplet instance!");
        return 1;
    }
    // Registrations of external applications live in the service instance only.
    if (!context->isServiceInstance()) return forwardMessageToServiceInstance(msg);

    TargetExternalApp target;
    target.TargetAppID = msg.appID;
    target.TargetAppVersion = msg.appVersion;

    std::vector<std::pair<std::string, bool>> types;
    RegistrationPayload read = readRegistration(std::string(msg.data), false, types);
    if (read != RegistrationPayload::Read) return read == RegistrationPayload::Unreadable ? 1 : 0;
    TargetExternalAppRoutes routes;
    routes.reserve(types.size());
    for (const auto &type : types)
        routes.emplace_back(type.first, target);
    if (isRegister)
        routeTable.addRouteEntries(routes);
    else
        routeTable.deleteRouteEntries(routes);
    return 0;
}

int MessageRouter::forwardMessageToServiceInstance(const FrameworkMessage &msg) {
    if (context == nullptr) {
        PLEXOR_LOG(LOG_LEVEL_WARN, kComponent, ROUTER_NO_APPLET_TEXT);
        return 1;
    }
    // The received name as it arrived, prefix and all, behind the marker; the
    // other texts go on as they are.
    const std::string name =
        std::string(kFrameworkPrefix).append(kForwardToServiceMarker).append(msg.name);
    TarvikWrapperMsg record =
        makeRecord(name.c_str(), msg.data.data(), msg.appID.data(), msg.appVersion.data());

    TarvikWrapperInterface *wrapper = wrapperInterface();
    if (wrapper == nullptr) return 1;
    return wrapper->sendMessage(&record);
}

void MessageRouter::setStartedUpApp(const std::string &appId, const std::string &appVersion) {
    SectionGuard guard(startedUpAppLock);
    startedUpAppID = appId;
    startedUpAppVersion = appVersion;
    startedUpAppSet.store(true, std::memory_order_release);
}

std::string_view MessageRouter::addresseeVersion(const MessageView &msg, std::string &holder) {
    if (!startedUpAppSet.load(std::memory_order_acquire)) {
        // The remembered pair is still the empty one.
        return msg.targetID.empty() ? std::string_view("") : msg.targetVersion;
    }
    SectionGuard guard(startedUpAppLock);
    if (msg.targetID != startedUpAppID) return msg.targetVersion;
    holder = startedUpAppVersion;
    return holder;
}

}  // namespace Plexor
}  // namespace quillon
