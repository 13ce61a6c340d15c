// PlexorApplet: creation, destruction and accessors of the applet singleton.
// See PlexorApplet.h for the thread rules.
#include "applet/PlexorApplet.h"

#include "bridge/TarvikWrapperInterface.h"
#include "messaging/AppletCoreInterface.h"
#include "routing/MessageRouter.h"
#include "utils/XMLParser.h"

namespace quillon {
namespace Plexor {

std::atomic<PlexorApplet *> PlexorApplet::singletonInstance{nullptr};
std::atomic<bool> PlexorApplet::existing{false};

PlexorApplet::PlexorApplet() {
    existing.store(true);
    try {
        // The router sends through this object's parts (it is the router's
        // RouterContext); the host side and the framework side route through
        // the router.
        messageRouter = std::make_unique<MessageRouter>(*this);
        coreInterface = std::make_unique<AppletCoreInterface>(*messageRouter);
        wrapperInterface = std::make_unique<TarvikWrapperInterface>(*messageRouter);
    } catch (...) {
        // No half-built applet may block the next createInstance.
        existing.store(false);
        throw;
    }
    coreView.store(coreInterface.get());
    routerView.store(messageRouter.get());
    wrapperView.store(wrapperInterface.get());
    SetMessageManager(coreInterface.get());
}

PlexorApplet::~PlexorApplet() {
    existing.store(false);
    // Closing the wrapper library first stops its callback thread, so no
    // framework message reaches a router that is going away. A callback that
    // looked the interface up before the view was cleared is still inside the
    // wrapper; closeTarvik returns only after it, so the interface is not
    // destroyed under it.
    wrapperView.store(nullptr);
    if (wrapperInterface) wrapperInterface->close();
    wrapperInterface.reset();
    // Host messages reach the router through the registered core interface.
    SetMessageManager(nullptr);
    routerView.store(nullptr);
    messageRouter.reset();
    coreView.store(nullptr);
    coreInterface.reset();
}

PlexorApplet *PlexorApplet::createInstance(const char *commandLineXml) {
    TamberUtils::XMLParser parser;
    return createInstance(commandLineXml, parser);
}

PlexorApplet *PlexorApplet::createInstance(const char *commandLineXml,
                                           TamberUtils::XMLParser &parser) {
    if (existing.load()) return singletonInstance.load();

    // The singleton is the one object the plug-in owns through a plain
    // pointer: its life spans initialize to finalize, across host calls.
    auto applet = std::unique_ptr<PlexorApplet>(new PlexorApplet());

    if (commandLineXml != nullptr && parser.initWithXMLString(commandLineXml)) {
        std::string value;
        if (parser.stringValueForXQuery("//CommandLineArguments/@ApplicationID", value))
            applet->applicationId = value;
        std::string service;
        parser.stringValueForXQuery("//CommandLineArguments/@IsServiceInstance", service);
        applet->serviceInstance = service == "1";
    }
    applet->wrapperInterface->setApplicationId(applet->applicationId);

    singletonInstance.store(applet.release());
    return singletonInstance.load();
}

PlexorApplet *PlexorApplet::getInstance() {
    return singletonInstance.load();
}

void PlexorApplet::deleteInstance() {
    PlexorApplet *applet = singletonInstance.load();
    if (!existing.load() || applet == nullptr) return;
    // Destroyed while still reachable: the wrapper's callback thread may look
    // the instance up until the wrapper library is closed, and finds the
    // parts that are gone as null.
    delete applet;
    singletonInstance.store(nullptr);
}

AppletCoreInterface *PlexorApplet::getCoreInterface() const {
    return coreView.load();
}

MessageRouter *PlexorApplet::getMessageRouter() const {
    return routerView.load();
}

TarvikWrapperInterface *PlexorApplet::getTarvikWrapperInterface() const {
    return wrapperView.load();
}

const std::string &PlexorApplet::getApplicationId() const {
    return applicationId;
}

bool PlexorApplet::isServiceInstance() const {
    return serviceInstance;
}

void PlexorApplet::setModuleHandle(void *handle) {
    moduleHandle = handle;
}

void *PlexorApplet::getModuleHandle() const {
    return moduleHandle;
}

bool PlexorApplet::isShuttingDown() const {
    return shuttingDown.load();
}

void PlexorApplet::setShuttingDown() {
    shuttingDown.store(true);
}

bool PlexorApplet::isInitialized() const {
    return initialized;
}

void PlexorApplet::setInitialized() {
    initialized = true;
}

}  // namespace Plexor
}  // namespace quillon
