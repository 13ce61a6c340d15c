// MessageRoute: the door into the message router from the layers below it,
// one typed entry per road. The host side (AppletCoreInterface) hands host
// messages through it as views of the host's record; the framework side (the
// wrapper bridge's callback) hands the records the wrapper delivers. The
// router implements it; the applet object hands the router to both when it
// builds them.
//
// Threads: both entries may run at once, on the host's thread and on the
// wrapper's callback thread(s); what they share the router locks itself.
#pragma once

#include "plexor/tarvik_wrapper.h"

struct MessageView;

namespace quillon {
namespace Plexor {

// Source of a routed message for MessageRouter::routeMessage. Any other value
// is refused there.
enum MSG_ROUTER_CLIENT : int {
    ROUTER_CLIENT_CORE = 1,    // the message is a MessageObject from the host
    ROUTER_CLIENT_TARVIK = 2,  // the message is a TarvikWrapperMsg from the framework
};

class MessageRoute {
public:
    // A message from the host, read through the view only during the call.
    // 0 when it was routed, else the handler's failure result.
    virtual int routeHostMessage(const MessageView &msg) = 0;
    // A record the wrapper delivered, read only during the call; a null text
    // counts as empty. 0 when it was routed, else the handler's result.
    virtual int routeFrameworkMessage(const TarvikWrapperMsg &msg) = 0;

protected:
    ~MessageRoute() = default;
};

}  // namespace Plexor
}  // namespace quillon
