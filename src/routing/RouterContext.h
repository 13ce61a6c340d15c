// RouterContext: what the message router needs of the applet object above
// it: the host-side messaging object, the wrapper bridge and the instance's
// role. The applet object implements it and hands itself to the router it
// builds (MessageRouter's constructor), so the router reaches its
// surroundings without depending on the applet layer.
//
// Threads: any thread reads; a part's getter turns null (never back) while
// the applet object tears that part down, inside finalize.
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

protected:
    ~RouterContext() = default;
};

}  // namespace Plexor
}  // namespace quillon
