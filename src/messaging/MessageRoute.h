// MessageRoute: the door into the message router from below it. The host
// side (AppletCoreInterface) and the framework side (the wrapper bridge's
// callback) hand their messages through it; the router implements it, and
// the applet object registers the router here for as long as it lives.
//
// Threads: current() may be called from any thread; the applet object sets
// and clears the registration on the host's thread (initialize, finalize),
// after the wrapper's callback thread has stopped when clearing.
#pragma once

struct MessageView;

namespace quillon {
namespace Plexor {

// Source of a routed message. Any other value is refused by routeMessage.
enum MSG_ROUTER_CLIENT : int {
    ROUTER_CLIENT_CORE = 1,    // the message is a MessageObject from the host
    ROUTER_CLIENT_TARVIK = 2,  // the message is a TarvikWrapperMsg from the framework
};

class MessageRoute {
public:
    // `message` is a MessageObject* for ROUTER_CLIENT_CORE and a
    // TarvikWrapperMsg* for ROUTER_CLIENT_TARVIK, read only during the call.
    virtual int routeMessage(void *message, MSG_ROUTER_CLIENT client, char **reply) = 0;
    // A message from the host as routeMessage(ROUTER_CLIENT_CORE) routes it,
    // read through the view only during the call.
    virtual int routeHostMessage(const MessageView &msg) = 0;

    // The registered route, or null when there is none. Not owned.
    static MessageRoute *current();
    // Registers `route` (null clears the registration).
    static void setCurrent(MessageRoute *route);

protected:
    ~MessageRoute() = default;
};

}  // namespace Plexor
}  // namespace quillon
