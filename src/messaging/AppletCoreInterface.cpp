// The door from the processMessage export to the router.
//
// Runs on the host's thread. The host's record is read in place, through a
// view of its fields; nothing points into it after the call.
#include "messaging/AppletCoreInterface.h"

#include "messaging/MessageObject.h"

namespace quillon {
namespace Plexor {

AppletCoreInterface::AppletCoreInterface(MessageRoute &route) : mRoute(&route) {}

AppletCoreInterface::~AppletCoreInterface() = default;

int AppletCoreInterface::receiveMessageFromCore(MessageStruct *message, char ** /*reply*/) {
    // Only the applet object registers, and it registers its AppletCoreInterface.
    const auto *appletCore = static_cast<const AppletCoreInterface *>(GetMessageManager());
    if (appletCore == nullptr || appletCore->mRoute == nullptr) return 1;
    if (!MessageObject::IsValidMessageStruct(message)) return 1;
    // The router writes no reply for host messages.
    return appletCore->mRoute->routeHostMessage(MessageView::ofRecord(message));
}

}  // namespace Plexor
}  // namespace quillon
