// The door from the processMessage export to the router.
//
// Runs on the host's thread. The host's record is copied into a MessageObject
// at once; nothing points into it after the call.
#include "messaging/AppletCoreInterface.h"

#include "messaging/MessageObject.h"
#include "messaging/MessageRoute.h"
#include "utils/ThreadScratch.h"

namespace quillon {
namespace Plexor {

AppletCoreInterface::~AppletCoreInterface() = default;

int AppletCoreInterface::receiveMessageFromCore(MessageStruct *message, char ** /*reply*/) {
    MessageRoute *router = MessageRoute::current();
    if (router == nullptr) return 1;
    if (!MessageObject::IsValidMessageStruct(message)) return 1;

    // The copy is this thread's reused object (one per nesting depth, as the
    // host may call back in from its send callback), so a message of the
    // usual size costs no allocation.
    TamberUtils::ThreadScratch<MessageObject, MessageObject::releaseReusedTexts> object;
    object->assign(*message);
    // The router writes no reply for host messages; this one is dropped.
    char *routerReply = nullptr;
    return router->routeMessage(&*object, ROUTER_CLIENT_CORE, &routerReply);
}

}  // namespace Plexor
}  // namespace quillon
