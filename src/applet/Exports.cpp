// The plug-in's C entry points: initialize, processMessage and finalize.
//
// Threads: the host calls initialize and finalize on its own thread while no
// other call into the plug-in is in progress, and processMessage on its
// thread(s) in between. The entry points take no lock of their own; the
// router and its tables lock what they share.
//
// No exception leaves an entry point: each one catches everything and turns
// it into its failure result (1 for initialize, "Undefined" for
// processMessage, 0 for finalize).
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "applet/PlexorApplet.h"
#include "bridge/TarvikWrapperInterface.h"
#include "logging/LogTargetDefault.h"
#include "logging/Logger.h"
#include "logging/LoggingCore.h"
#include "logging/LoggingGlobals.h"
#include "messaging/AppletCoreInterface.h"
#include "messaging/MessageObject.h"
#include "plexor/plexor.h"
#include "utils/XMLParser.h"

using quillon::Plexor::PlexorApplet;
using quillon::Plexor::TarvikWrapperInterface;

namespace {

const char *const kComponent = "PlexorExternal";

// Result texts of processMessage; constants for the life of the library.
const char *const kInvalidArguments = "InvalidArguments";
const char *const kUndefined = "Undefined";
const char *const kSuccess = "Success";
const char *const kTrue = "1";
const char *const kFalse = "0";
const char *const kEmpty = "";

std::once_flag gFallbackLoggingOnce;

// The plug-in's own file logging, used when the host gives no logging
// function. Built once per process: a later initialize reuses the logger and
// target, since a second target for the same file would write every record
// twice. Neither is ever released, so records from any thread stay safe until
// the process ends.
void setUpFallbackLogging() {
    std::call_once(gFallbackLoggingOnce, [] {
        auto target = std::make_unique<tamber::LogTargetDefault>("Plexor");
        target->setLogLevel(tamber::LOG_LEVEL_TRACE);
        target->setLogFile("plexor.log", "");
        tamber::appletLogTarget = target.release();
        tamber::LoggingCore::getInstance()->registerTarget(tamber::appletLogTarget);

        auto logger = std::make_unique<tamber::Logger>("Plexor");
        logger->setDomain("Plexor");
        tamber::appletLog = logger.release();

        tamber::kLogMessageFnPtr.store(&tamber::logMessage, std::memory_order_release);
        PLEXOR_LOG(tamber::LOG_LEVEL_TRACE, kComponent, "Logger initialized!");
    });
    tamber::kLogMessageFnPtr.store(&tamber::logMessage, std::memory_order_release);
}

int32_t initializeApplet(const char *commandLineXml, InitializationStructure *init) {
    if (init == nullptr) {
        PLEXOR_LOG(tamber::LOG_LEVEL_ERROR, kComponent,
                   "InitializationStructureRef in initialize() is NULL!");
        return 1;
    }
    if (commandLineXml == nullptr) {
        PLEXOR_LOG(tamber::LOG_LEVEL_ERROR, kComponent, "xmlData in initialize() is NULL!");
        return 1;
    }

    tamber::kLogMessageFnPtr.store(init->logMessageFn, std::memory_order_release);
    if (init->logMessageFn == nullptr) setUpFallbackLogging();

    PlexorApplet *applet = PlexorApplet::createInstance(commandLineXml);
    if (applet == nullptr || applet->getCoreInterface() == nullptr) {
        PLEXOR_LOG(tamber::LOG_LEVEL_ERROR, kComponent,
                   "Could not get AppletCoreInterface instance!");
        return 1;
    }
    applet->getCoreInterface()->initialize(commandLineXml, init);

    TarvikWrapperInterface *wrapper = applet->getTarvikWrapperInterface();
    if (wrapper == nullptr) {
        PLEXOR_LOG(tamber::LOG_LEVEL_ERROR, kComponent,
                   "Could not get TarvikWrapperInterface instance!");
        return 1;
    }
    if (wrapper->initialize() != 0) {
        PLEXOR_LOG(tamber::LOG_LEVEL_ERROR, kComponent,
                   "Could not successfully intialize tarvik interface!");
        return 1;
    }

    PLEXOR_LOG(tamber::LOG_LEVEL_TRACE, kComponent, "Applet initialized!");
    return 0;
}

// "launchApp": the payload names the application, whether to bring it to
// the front and its command line.
const char *launchApplication(TarvikWrapperInterface &wrapper, const std::string &payload) {
    TamberUtils::XMLParser parser;
    if (!parser.initWithXMLString(payload)) return kEmpty;
    std::string specifier;
    std::string focus;
    std::string commandLine;
    parser.stringValueForXQuery("//xmlData/specifier", specifier);
    parser.stringValueForXQuery("//xmlData/focus", focus);
    parser.stringValueForXQuery("//xmlData/cmdLine", commandLine);
    return wrapper.launchApp(specifier, focus == "1", commandLine) ? kTrue : kFalse;
}

// The answer to an application query, or null when the record's message is
// none. The record has passed the validity check and is read in place:
// receiveMessageFromCore makes the one copy a routed message needs.
const char *answerApplicationQuery(PlexorApplet &applet, const MessageStruct &msg, bool &isQuery) {
    isQuery = true;
    TarvikWrapperInterface *wrapper = applet.getTarvikWrapperInterface();
    const std::string_view name(msg.message);

    // "getAppPathLen" is answered with the path itself, like "getAppPath".
    if (name == "getAppPathLen" || name == "getAppPath")
        return wrapper ? wrapper->getAppPath(msg.xmlData) : kEmpty;
    if (name == "launchApp") return wrapper ? launchApplication(*wrapper, msg.xmlData) : kEmpty;
    if (name == "isAppInstalled")
        return wrapper ? (wrapper->isAppInstalled(msg.xmlData) ? kTrue : kFalse) : kEmpty;
    if (name == "isAppRunning")
        return wrapper ? (wrapper->isAppRunning(msg.xmlData) ? kTrue : kFalse) : kEmpty;
    if (name == "getProcessId") return wrapper ? wrapper->getProcessId(msg.xmlData) : kEmpty;

    isQuery = false;
    return nullptr;
}

const char *processHostMessage(MessageStruct *msg) {
    PLEXOR_LOG(tamber::LOG_LEVEL_TRACE, kComponent, "Message received from Core = %s",
               msg->xmlData);

    PlexorApplet *applet = PlexorApplet::getInstance();
    if (applet == nullptr) return kUndefined;
    if (applet->isShuttingDown()) return kSuccess;

    // The shutdown notice itself is still routed below.
    if (std::string_view(msg->message) == "ShuttingDown") applet->setShuttingDown();

    bool isQuery = false;
    const char *answer = answerApplicationQuery(*applet, *msg, isQuery);
    if (isQuery) return answer;

    quillon::Plexor::AppletCoreInterface *core = applet->getCoreInterface();
    if (core == nullptr) return kUndefined;
    // Whatever the router leaves in this slot stays here: host answers
    // travel only as the result.
    char *reply = nullptr;
    return core->receiveMessageFromCore(msg, &reply) == 0 ? kSuccess : kUndefined;
}

}  // namespace

// On the host's thread, once per load, before any other call. Neither
// argument is kept after the call returns.
extern "C" PLEXOR_EXPORT int32_t initialize(const char *commandLineXml,
                                            InitializationStructure *init) {
    try {
        return initializeApplet(commandLineXml, init);
    } catch (...) {
        return 1;
    }
}

// On the host's thread. `msg` is read only during the call; `*out` is set to
// null and nothing else is ever written through it. The result is a constant
// text, or for a non-empty path or a process id a new[] buffer per call that
// the plug-in never frees.
extern "C" PLEXOR_EXPORT const char *processMessage(MessageStruct *msg, char **out) {
    if (out != nullptr) *out = nullptr;
    try {
        if (!MessageObject::IsValidMessageStruct(msg)) return kInvalidArguments;
        return processHostMessage(msg);
    } catch (...) {
        return kUndefined;
    }
}

// On the host's thread, once, when no other call is in progress. The
// fallback logger and target, if any, stay until the process ends.
extern "C" PLEXOR_EXPORT int32_t finalize(void) {
    try {
        PlexorApplet::deleteInstance();
        PLEXOR_LOG(tamber::LOG_LEVEL_TRACE, kComponent, "Applet finalized!");
    } catch (...) {
    }
    return 0;
}
