// The door from the processMessage export to the router.
//
// Runs on the host's thread. The host's record is read in place, through a
// view of its fields; nothing points into it after the call.
#include "messaging/AppletCoreInterface.h"

#include "messaging/MessageObject.h"
#include "messaging/MessageRoute.h"

namespace quillon {
namespace Plexor {

AppletCoreInterface::~AppletCoreInterface() = default;

int AppletCoreInterface::receiveMessageFromCore(MessageStruct *message, char ** /*reply*/) {
    MessageRoute *router = MessageRoute::current();
    if (router == nullptr) return 1;
    if (!MessageObject::IsValidMessageStruct(message)) return 1;
    // The router writes no reply for host messages.
    return router->routeHostMessage(MessageView::ofRecord(message));
}

}  // namespace Plexor
}  // namespace quillon
