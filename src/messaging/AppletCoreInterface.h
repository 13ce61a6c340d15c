// AppletCoreInterface: the applet's one ProcessMessageManager, owned by the
// PlexorApplet. Besides the manager's sends (which the router uses towards the
// host and internal applets) it is the door through which every host message
// that is not an application query reaches the message router: the applet
// object builds it with its router as the route.
//
// Threads: receiveMessageFromCore runs on the host's thread inside the
// processMessage export; the sends run on any thread (see the base class).
#pragma once

#include "messaging/MessageRoute.h"
#include "messaging/ProcessMessageManager.h"
#include "plexor/plexor.h"

namespace quillon {
namespace Plexor {

class AppletCoreInterface : public ::ProcessMessageManager {
public:
    // A core interface with no route of its own (see receiveMessageFromCore).
    AppletCoreInterface() = default;
    // The applet object's core interface: host messages go to `route`, which
    // must outlive its registration (SetMessageManager).
    explicit AppletCoreInterface(MessageRoute &route);
    ~AppletCoreInterface() override;

    // Routes the host record as a message from the host, read in place (the
    // fields its version has) and only during the call, through the route of
    // the applet object's core interface (GetMessageManager): this one's when
    // it is registered. Returns the router's result: 0 when it handled the
    // message, non-zero otherwise; 1 when there is no applet object or route,
    // or the record is not valid. Never writes through `reply`.
    int receiveMessageFromCore(MessageStruct *message, char **reply);

private:
    MessageRoute *const mRoute = nullptr;
};

}  // namespace Plexor
}  // namespace quillon
