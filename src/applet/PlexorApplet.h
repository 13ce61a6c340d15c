// PlexorApplet: the process-wide applet object that builds and owns the
// three working parts of the plug-in — the host-side messaging object, the
// router and the bridge to the wrapper library — and hands each the
// references it needs.
//
// Wiring. The constructor builds the MessageRouter with this object as its
// RouterContext (the router sends to the host through the core interface and
// to the framework through the wrapper interface, both reached through it),
// then the AppletCoreInterface and the TarvikWrapperInterface, each holding
// the router as its MessageRoute: the host road enters the router through
// routeHostMessage, the framework road through routeFrameworkMessage.
// Everything else is held by reference; process-wide slots remain only where
// a caller has no object to start from:
//   - PlexorApplet::getInstance: the C entry points (initialize,
//     processMessage, finalize) carry no context.
//   - GetMessageManager: the messaging layer's way to the applet object's
//     AppletCoreInterface; receiveMessageFromCore routes through the router
//     held there, and ProcessMessageManager::getInstance makes instances
//     with it.
//   - The route of the applet's wrapper interface (gReceiver in the bridge):
//     the receive callback receiveTarvikMsg gets no context argument.
//   - kLogMessageFnPtr, appletLog and appletLogTarget (logging) and the
//     utility library's logger (SetLogger): logMessage and the logging calls
//     of every subsystem carry no context.
//
// Lifetime: created by the `initialize` export (createInstance) and destroyed
// by the `finalize` export (deleteInstance). Destruction releases the wrapper
// interface first (closing the wrapper library, so its callback thread stops
// before the router goes), then the router, then the core interface.
//
// Threads: no lock. The singleton pointer and the flags are written only
// during initialize, finalize and the "ShuttingDown" message; the host calls
// finalize when no other call into the plug-in is in progress. Every other
// thread (the host's, the wrapper's callback thread, router workers) only
// reads them and the owned pointers.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "routing/RouterContext.h"

namespace TamberUtils {
class XMLParser;
}  // namespace TamberUtils

namespace quillon {
namespace Plexor {

class AppletCoreInterface;
class MessageRouter;
class TarvikWrapperInterface;

// The applet object is the router's context: the router it builds sends
// through this object's parts.
class PlexorApplet final : public RouterContext {
public:
    // Creates the singleton if none exists and reads ApplicationID and
    // IsServiceInstance from the command-line document; an existing instance
    // is returned without reading the text again. Never null.
    static PlexorApplet *createInstance(const char *commandLineXml);
    // The same, parsing the text into `parser` (which must hold no document)
    // when it creates the singleton, so that the caller reads the rest of the
    // command line from that one parse. `parser` is left without a document
    // when an instance existed or the text does not parse.
    static PlexorApplet *createInstance(const char *commandLineXml, TamberUtils::XMLParser &parser);
    // The singleton, or null when there is none.
    static PlexorApplet *getInstance();
    // Destroys the singleton if there is one.
    static void deleteInstance();

    AppletCoreInterface *getCoreInterface() const override;
    MessageRouter *getMessageRouter() const;
    TarvikWrapperInterface *getTarvikWrapperInterface() const override;

    const std::string &getApplicationId() const;
    bool isServiceInstance() const override;

    // Kept for embedding code; the applet itself never sets or reads it.
    void setModuleHandle(void *handle);
    void *getModuleHandle() const;

    // Set by the first "ShuttingDown" message; lasts until destruction.
    bool isShuttingDown() const;
    void setShuttingDown();

    // Set once an initialize call has completed with 0; lasts until
    // destruction. Read and written only by the initialize export, on the
    // host's thread while no other call into the plug-in is in progress.
    bool isInitialized() const;
    void setInitialized();

    PlexorApplet(const PlexorApplet &) = delete;
    PlexorApplet &operator=(const PlexorApplet &) = delete;
    ~PlexorApplet();

private:
    PlexorApplet();

    // Declared in this order; destroyed explicitly in the reverse order by
    // the destructor.
    std::unique_ptr<AppletCoreInterface> coreInterface;
    std::unique_ptr<MessageRouter> messageRouter;
    std::unique_ptr<TarvikWrapperInterface> wrapperInterface;
    // What the getters hand out. A callback still running while the wrapper
    // library is being closed reads these from its own thread; each is
    // cleared before its part is destroyed, so such a caller finds null.
    std::atomic<AppletCoreInterface *> coreView{nullptr};
    std::atomic<MessageRouter *> routerView{nullptr};
    std::atomic<TarvikWrapperInterface *> wrapperView{nullptr};
    std::string applicationId;
    bool serviceInstance = false;
    void *moduleHandle = nullptr;
    std::atomic<bool> shuttingDown{false};
    bool initialized = false;

    // Atomic because the wrapper's callback thread and router workers read
    // them while the host's thread may be inside initialize or finalize.
    static std::atomic<PlexorApplet *> singletonInstance;
    static std::atomic<bool> existing;
};

}  // namespace Plexor
}  // namespace quillon
