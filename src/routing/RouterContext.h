// RouterContext: what the message router needs of the applet object above
// it: the host-side messaging object, the wrapper bridge and the instance's
// role. The applet object implements it and registers itself here for as long
// as it lives, so the router reaches it without depending on it.
//
// Threads: as for the applet object's accessors (any thread reads; the
// registration changes only inside initialize and finalize).
#pragma once

namespace quillon {
namespace Plexor {

class AppletCoreInterface;
class TarvikWrapperInterface;

class RouterContext {
public:
    // Null while the part is being torn down.
    virtual AppletCoreInterface *getCoreInterface() const = 0;
    virtual TarvikWrapperInterface *getTarvikWrapperInterface() const = 0;
    // True in the service instance (command-line IsServiceInstance="1").
    virtual bool isServiceInstance() const = 0;

    // The registered context, or null when there is none. Not owned.
    static RouterContext *current();
    // Registers `context` (null clears the registration).
    static void setCurrent(RouterContext *context);

protected:
    ~RouterContext() = default;
};

}  // namespace Plexor
}  // namespace quillon
