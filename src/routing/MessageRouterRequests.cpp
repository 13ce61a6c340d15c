// MessageRouter: the framework messages the router answers or delivers
// itself instead of routing them: feature-capability queries, answered from
// the list of implemented features, and applet messages, handed to the host
// (synchronous ones through the router's worker pool).
//
// Threads: both run on the wrapper library's callback thread; a synchronous
// applet message is delivered on a worker of the pool (see MessageRouter.h).
#include <string>
#include <utility>

#include "bridge/TarvikWrapperInterface.h"
#include "logging/LoggingGlobals.h"
#include "messaging/AppletCoreInterface.h"
#include "messaging/MessageObject.h"
#include "routing/FrameworkMessage.h"
#include "routing/MessageRouter.h"
#include "utils/StringUtils.h"
#include "utils/XMLParser.h"

namespace quillon {
namespace Plexor {

namespace {

using tamber::LOG_LEVEL_INFO;
using tamber::LOG_LEVEL_WARN;

const char *const kComponent = "MessageRouter";

constexpr std::string_view kFeatureCapabilityResponseMsg =
    "qlnproduct.app.featureCapabilityResponse";

}  // namespace

// ---------------------------------------------------------------------------
// Feature capability

bool MessageRouter::XMLQuery(TamberUtils::XMLParser &parser, std::string path, std::string &value) {
    if (!parser.stringValueForXQuery(path, value)) {
        PLEXOR_LOG(LOG_LEVEL_INFO, kComponent, "\"%s\" field absent", path.c_str());
        return false;
    }
    return true;
}

int MessageRouter::handleFeatureCapabilityRequest(const FrameworkMessage &msg) {
    TamberUtils::XMLParser parser;
    if (!parser.initWithXMLString(std::string(msg.data))) {
        PLEXOR_LOG(LOG_LEVEL_WARN, kComponent, "Failed to initialize feature capability xml!");
        return 0;
    }
    std::string feature;
    std::string requestId;
    XMLQuery(parser, "/request/feature", feature);
    XMLQuery(parser, "/request/request-id", requestId);

    std::string response;
    getORBFeatureCapabilityResponse(feature, requestId, response);

    TarvikWrapperInterface *wrapper = wrapperInterface();
    if (wrapper == nullptr) return 1;
    // The answer goes back to the asker, named exactly as it arrived.
    const std::string name = std::string(kFrameworkPrefix).append(kFeatureCapabilityResponseMsg);
    TarvikWrapperMsg record =
        makeRecord(name.c_str(), response.c_str(), msg.appID.data(), msg.appVersion.data());
    return wrapper->sendMessage(&record);
}

bool MessageRouter::getORBFeatureCapabilityResponse(const std::string &feature,
                                                    const std::string &requestId,
                                                    std::string &response) {
    // The error element is built in a document of its own and moved under
    // the response; its parser is declared first so that it outlives the
    // response document that adopts the element.
    TamberUtils::XMLParser errorDoc;
    TamberUtils::XMLParser responseDoc;
    responseDoc.initWithXMLString("<response/>");
    TamberUtils::XMLNode root = nullptr;
    responseDoc.getRootNode(root);

    responseDoc.addChildToNode("type", "featureCapabilityResponse", root);
    responseDoc.addChildToNode("feature", feature, root);
    if (featureImplementedList.count(StringUtils::ToLower(feature)) != 0) {
        responseDoc.addChildToNode("status", "success", root);
    } else {
        responseDoc.addChildToNode("status", "failure", root);
        errorDoc.initWithXMLString("<error/>");
        TamberUtils::XMLNode error = nullptr;
        errorDoc.getRootNode(error);
        errorDoc.addAttributeToNode(error, "id", "Feature not implemented");
        responseDoc.addChildToNode(error, root);
    }
    responseDoc.addChildToNode("request-id", requestId, root);
    responseDoc.getXMLString(response);
    return true;
}

// ---------------------------------------------------------------------------
// Applet messages

int MessageRouter::handleAppletMessage(const FrameworkMessage &msg,
                                       AppletCoreInterface &coreInterface) {
    MessageObject message{std::string(msg.data)};
    message.isMsgExternal = true;
    if (message.message == "orbc.core.AppletRegistration" ||
        message.message == "orbc.core.AppletUnRegistration") {
        message.sourceID = msg.appID;
        message.sourceVersion = msg.appVersion;
        message.targetType = "Core";
    } else if (message.message == "ContainerMenuItemClicked" ||
               message.message == "OnUIQuitConfirmation" ||
               message.message == "OnUIQuitConfirmationCancel") {
        message.sourceID = msg.appID;
        message.sourceVersion = msg.appVersion;
    }

    if (message.isAsync) {
        coreInterface.sendMessage(message);
        return 0;
    }

    // A synchronous message waits for the host's answer; a worker waits for
    // it so that the framework's callback thread does not. A message the pool
    // refuses is not delivered, as when no worker can be started.
    const TamberUtils::WorkerPool::SubmitResult queued = appletMessageWorkers.submit(
        [this, message = std::move(message)]() mutable { sendAppletMessageThreadProc(message); });
    if (queued == TamberUtils::WorkerPool::SubmitResult::FirstRefusal) {
        PLEXOR_LOG(LOG_LEVEL_WARN, kComponent,
                   "handleAppletMessage: %zu synchronous applet messages are waiting; further "
                   "ones are dropped until the queue has emptied",
                   kAppletMessageQueueLimit);
    }
    return 0;
}

void MessageRouter::sendAppletMessageThreadProc(MessageObject &message) {
    AppletCoreInterface *coreInterface = nullptr;
    if (findAppletAndCore(coreInterface)) coreInterface->sendMessage(message);
}

}  // namespace Plexor
}  // namespace quillon
