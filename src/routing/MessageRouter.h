// MessageRouter: moves messages between the applets inside the suite (through
// the host) and the applications outside it (through the messaging
// framework), keeps their registrations in its RouteTable, answers
// feature-capability queries and hands applet messages from outside to the
// host.
//
// One router exists per loaded plug-in, built and owned by PlexorApplet, which
// hands itself over as the router's RouterContext: the router reaches the core
// interface and the wrapper interface only through it.
//
// Threads: routeHostMessage runs on the host's thread and
// routeFrameworkMessage on the wrapper library's callback thread(s), at once.
// The route tables lock themselves; the remembered started-up application is
// read and written as one pair under its own lock. Synchronous applet
// messages are delivered by the router's worker pool: at most
// kAppletMessageWorkers threads, started on demand and ended when idle, with
// the messages beyond them waiting in arrival order; the destructor waits for
// every queued and running one, so none outlives the router.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/MessageRoute.h"
#include "plexor/tarvik_wrapper.h"
#include "routing/RouteTable.h"
#include "utils/NativeCriticalSection.h"
#include "utils/WorkerPool.h"

class MessageObject;
struct MessageView;

namespace TamberUtils {
class XMLParser;
}  // namespace TamberUtils

namespace quillon {
namespace Plexor {

class AppletCoreInterface;
class RouterContext;
class TarvikWrapperInterface;
struct FrameworkMessage;

class MessageRouter final : public MessageRoute {
public:
    // Bounds of the workers for synchronous applet messages: threads at once,
    // messages waiting beyond them, and how long an idle worker stays.
    static constexpr size_t kAppletMessageWorkers = 16;
    static constexpr size_t kAppletMessageQueueLimit = 10000;
    static constexpr std::chrono::milliseconds kAppletMessageWorkerIdleTime{2000};

    // A router that sends through `context`'s parts; `context` must outlive it.
    explicit MessageRouter(RouterContext &context);
    // A router with no surroundings: every message that needs the applet
    // object fails as it does when there is none.
    MessageRouter();
    // Waits for the workers still delivering applet messages, then releases
    // the tables.
    ~MessageRouter();
    MessageRouter(const MessageRouter &) = delete;
    MessageRouter &operator=(const MessageRouter &) = delete;

    // A message from the host, read through the view only during the call: a
    // MessageObject is built only for a registration.
    int routeHostMessage(const MessageView &msg) override;
    // A record from the framework, read in place only during the call.
    int routeFrameworkMessage(const TarvikWrapperMsg &msg) override;
    // Either road by client kind: `message` is a MessageObject* for
    // ROUTER_CLIENT_CORE and a TarvikWrapperMsg* for ROUTER_CLIENT_TARVIK.
    // 1 for a null message or another client value, else the typed entry's
    // result. `reply` is never written.
    int routeMessage(void *message, MSG_ROUTER_CLIENT client, char **reply);

    // The capability answer document for a feature and request id. Always true.
    bool getORBFeatureCapabilityResponse(const std::string &feature, const std::string &requestId,
                                         std::string &response);

private:
    // Host path.
    int handleMsgFromCore(const MessageView &msg);
    int handleInternalAppletRegistrationRequest(MessageObject *msg, bool isRegister);
    // Sends `msg` to every internal applet registered for `msgType` (its
    // name); false when there is none or no applet or core interface.
    bool checkAndDispatchMessageToInternalModules(const MessageView &msg, std::string_view msgType);
    // Sends `payload` under `name` (the framework form of `msgType`) to every
    // external application registered for `msgType`; false when there is none
    // or no wrapper interface.
    bool lookUpAndDispatchMessageToExternalPP(std::string_view msgType, const char *name,
                                              const char *payload);
    bool isRequestDestinationInExternalTable(std::string_view msgType, std::string_view appId,
                                             std::string_view appVersion);
    // One record per target in set order, named `name` (the framework form
    // of the type); each result only tells the table whether the target
    // may have left.
    void broadcastToExternalTargets(TarvikWrapperInterface &wrapper,
                                    const TargetExternalAppSet &targets, const char *name,
                                    const char *payload);
    // Whether the set (null: no entry) holds the application id and version.
    static bool isDestinationInTargets(const TargetExternalAppSet *targets, std::string_view appId,
                                       std::string_view appVersion);

    // Framework path. A received record is read through a FrameworkMessage:
    // views of its texts (null as empty) and its type, the name without the
    // framework prefix.
    int handleMsgFromTarvik(const FrameworkMessage &msg);
    int handleExternalPPRegistrationRequest(const FrameworkMessage &msg, bool isRegister);
    int routeTarvikMessage(const FrameworkMessage &msg, AppletCoreInterface &coreInterface);
    int forwardMessageToServiceInstance(const FrameworkMessage &msg);
    bool isMessageRequiresForwardToService(std::string_view msgType, std::string_view senderAppId);

    // Answers of the router itself.
    void initFeatureImplementedList();
    int handleFeatureCapabilityRequest(const FrameworkMessage &msg);
    int handleAppletMessage(const FrameworkMessage &msg, AppletCoreInterface &coreInterface);
    bool XMLQuery(TamberUtils::XMLParser &parser, std::string path, std::string &value);

    // Delivers one synchronous applet message, on a worker of the pool.
    void sendAppletMessageThreadProc(MessageObject &message);

    // The applet object and its core interface; false, after one warning
    // naming the missing part, when either is missing.
    bool findAppletAndCore(AppletCoreInterface *&coreInterface) const;
    // The wrapper interface, or null (no applet object, or being torn down).
    TarvikWrapperInterface *wrapperInterface() const;

    // The remembered started-up application, always read and written together.
    void setStartedUpApp(const std::string &appId, const std::string &appVersion);
    // The version a host message is taken to address: the started-up
    // application's version (copied into `holder` under the pair's lock)
    // when the message names that application, else its own targetVersion
    // (empty for a message that names no addressee while none has been
    // remembered). The result views `holder` or the message.
    std::string_view addresseeVersion(const MessageView &msg, std::string &holder);

    // The applet object; null for a router with no surroundings.
    RouterContext *const context;
    RouteTable routeTable;
    std::string startedUpAppID;
    std::string startedUpAppVersion;
    TamberUtils::NativeCriticalSection startedUpAppLock;
    // Set (under the lock, never cleared) once a started-up application has
    // been remembered; until then the pair is known to be empty and
    // addresseeVersion needs no lock.
    std::atomic<bool> startedUpAppSet{false};
    std::set<std::string> featureImplementedList;

    // Last member: destroyed first, after waiting for its messages.
    TamberUtils::WorkerPool appletMessageWorkers;
};

}  // namespace Plexor
}  // namespace quillon
