// ProcessMessageManager: the host-side base class through which an applet
// deals with its host. It keeps the applet's identity from the command-line
// document, holds the host's callbacks in an ExternalGatewayBase, stamps that
// identity on outgoing messages, dispatches named messages to registered
// handlers and keeps a process-wide registry of named manager instances.
//
// The virtual operations are declared in a fixed order, which is the order
// of the class's virtual slots (the destructor, initialize, finalize,
// processMessage, getGateway, the sends, newInstance); the sends call
// sendMessage and each other through these slots, so a derived class that
// overrides sendMessage changes every send.
//
// Threads: initialize runs on the host's thread before any message; the
// identity fields and the gateway change only there and are only read by the
// sends, which may run on several threads at once. The parent-relation cache
// is guarded by its own lock. The instance registry and the handler maps are
// process-wide and guarded by locks of their own; no lock is held while a
// handler, a factory hook, an instance's destructor or the host runs.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "messaging/ExternalGatewayBase.h"
#include "messaging/ProcessMessageOutput.h"
#include "plexor/plexor.h"

class MessageObject;
struct MessageView;

namespace TamberUtils {
class XMLParser;
}  // namespace TamberUtils

class ProcessMessageManager {
public:
    // A handler that takes the message's data string.
    using StringHandlerMapper =
        TamberUtils::ClassFunctionMapper<ProcessMessageOutput, const std::string &,
                                         ProcessMessageManager>;
    // A handler that takes the whole message.
    using MessageHandlerMapper =
        TamberUtils::ClassFunctionMapper<ProcessMessageOutput, const MessageObject &,
                                         ProcessMessageManager>;

    ProcessMessageManager();
    ProcessMessageManager(const ProcessMessageManager &) = delete;
    ProcessMessageManager &operator=(const ProcessMessageManager &) = delete;

    // Destroys the identity and the gateway; the static registry and handler
    // maps are not touched.
    virtual ~ProcessMessageManager();

    // Registers the host's callbacks, hands the host's logging function (or
    // null) to the utility library and reads appletID, appletVersion,
    // appletInstanceID, appletDIR and isHighDPI (true exactly for "1") from the
    // CommandLineArguments document. A missing element leaves its field as it
    // was; text that does not parse leaves every field as it was. True, or
    // false (nothing changed) when either pointer is null.
    virtual bool initialize(const char *commandLineXml, InitializationStructure *init);
    // The same, reading the elements from `commandLine`, the caller's parse of
    // `commandLineXml`; when it holds no document, the text is parsed into it
    // here, after the host's logging function is handed on, as above.
    bool initialize(const char *commandLineXml, TamberUtils::XMLParser &commandLine,
                    InitializationStructure *init);

    // Empties the instance registry, deleting every instance. The argument is
    // not used; the handler maps are kept. Always 0.
    virtual int finalize(const char *reason);

    // Dispatches `name` to a registered handler: first a data-string handler
    // (on its bound object, or on this manager when none is bound), then a
    // whole-message handler (likewise). When one runs its result is copied
    // into `out` and the result is true. Otherwise `out` is untouched, a
    // warning naming the message is logged and the result is false.
    virtual bool processMessage(const std::string &name, const std::string &data,
                                ProcessMessageOutput &out, const MessageObject &message);

    virtual ExternalGatewayBase *getGateway();

    // Fills sourceID, sourceVersion and sourceInstanceID from this manager's
    // identity where they are empty (the caller's object keeps the change) and
    // sends through the gateway. Returns the host's reply, empty for none.
    virtual std::string sendMessage(MessageObject &message);
    // What sendMessage sends for an object holding the view's fields (the
    // empty source fields filled from this manager's identity), with no text
    // copied; not through the virtual slot. The view's texts must stay valid
    // during the call.
    std::string sendMessageInPlace(MessageView message);

    // Fresh messages with the given name and data: to "Core", to "Container",
    // or to the applet `targetID`/`targetVersion` ("Applet"); the Async forms
    // set isAsync. Each goes through sendMessage and returns the reply.
    virtual std::string sendSyncMessageToCore(const std::string &name, const std::string &xmlData);
    virtual std::string sendAsyncMessageToCore(const std::string &name, const std::string &xmlData);
    virtual std::string sendSyncMessageToContainer(const std::string &name,
                                                   const std::string &xmlData);
    virtual std::string sendAsyncMessageToContainer(const std::string &name,
                                                    const std::string &xmlData);
    virtual std::string sendSyncMessageToApplet(const std::string &targetID,
                                                const std::string &targetVersion,
                                                const std::string &name,
                                                const std::string &xmlData);
    virtual std::string sendAsyncMessageToApplet(const std::string &targetID,
                                                 const std::string &targetVersion,
                                                 const std::string &name,
                                                 const std::string &xmlData);

    // Sends a copy of `message` addressed to this applet's parent. The parent
    // is asked of the host once ("GetAppletRelation" through
    // sendSyncMessageToCore) and cached as soon as its name is known; while
    // the name is unknown every call asks again.
    virtual std::string sendMessageToParent(const MessageObject &message);
    // A fresh "Applet" message with the given name, data and isAsync, sent by
    // the form above.
    virtual std::string sendMessageToParent(const std::string &name, const std::string &xmlData,
                                            bool isAsync);

    // Factory hook of getInstance: a new manager of the same kind, or null.
    // Null here.
    virtual std::unique_ptr<ProcessMessageManager> newInstance();

    // The applet's resource folder: <appletDIR>/<last component>UI.bundle/
    // Contents/Resources when that exists, else <appletDIR>/resource; empty
    // when appletDIR is empty.
    std::string getResourceDir() const;

    const std::string &getAppletID() const { return mAppletID; }
    const std::string &getAppletVersion() const { return mAppletVersion; }
    const std::string &getAppletInstanceID() const { return mAppletInstanceID; }
    const std::string &getAppletDIR() const { return mAppletDIR; }
    bool isHighDPI() const { return mIsHighDPI; }

    // The registered instance named `name`. When there is none and `create`
    // is set, the applet's manager (GetMessageManager) makes one through
    // newInstance; it is registered under `name`, or under a fresh GUID when
    // `name` is empty, and that key becomes its appletInstanceID. Null when
    // none is found or made. The registry owns the instance.
    static ProcessMessageManager *getInstance(const std::string &name, bool create);
    // As above, with `factory` in place of the applet's manager.
    static ProcessMessageManager *getInstance(const std::string &name, bool create,
                                              ProcessMessageManager *factory);
    // Deletes and unregisters the instance named `name`; false when none is.
    static bool removeInstance(const std::string &name);
    // Removes by the instance's appletInstanceID; false for null.
    static bool removeInstance(ProcessMessageManager *instance);

    // Registers `method` under the message name `name`, bound to `object`
    // (not owned; must outlive the registration) or, for null, to the manager
    // that receives the message. A method of a derived class is cast to the
    // base's member type by the registrant and, unbound, must only reach
    // managers of that class. Replaces an earlier entry of the same map;
    // false for a null method.
    static bool registerHandler(const std::string &name, StringHandlerMapper::Method method,
                                ProcessMessageManager *object = nullptr);
    static bool registerHandler(const std::string &name, MessageHandlerMapper::Method method,
                                ProcessMessageManager *object = nullptr);
    // Removes the handlers of `name` from both maps; false when there was none.
    static bool unregisterHandler(const std::string &name);

protected:
    bool mIsHighDPI = false;
    std::string mAppletID;
    std::string mAppletVersion;
    std::string mAppletInstanceID;
    std::string mAppletDIR;
    ExternalGatewayBase mGateway;
    // The parent relation, cached once the host names a parent; guarded by
    // mParentMutex because the sends run on several threads.
    std::string mParentName;
    std::string mParentVersion;

private:
    std::mutex mParentMutex;

    static std::map<std::string, std::unique_ptr<ProcessMessageManager>> mInstances;
    static std::map<std::string, StringHandlerMapper::ClassData> mFunctionMapper;
    static std::map<std::string, MessageHandlerMapper::ClassData> mFunctionMessageObjectMapper;
};

namespace quillon {
namespace Plexor {
class AppletCoreInterface;
}  // namespace Plexor
}  // namespace quillon

// The applet object's AppletCoreInterface, or null when there is no applet
// object. The applet object registers it (SetMessageManager) while it lives;
// null clears the registration. Any thread may read it.
ProcessMessageManager *GetMessageManager();
void SetMessageManager(quillon::Plexor::AppletCoreInterface *manager);
