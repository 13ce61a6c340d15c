// The plug-in's C entry points: initialize, processMessage, finalize and
// plexorFreeAnswer. include/plexor/plexor.h states their contracts for hosts.
//
// Threads: the host calls initialize and finalize on its own thread while no
// other call into the plug-in is in progress, and processMessage on its
// thread(s) in between. The entry points take no lock of their own; the
// router and its tables lock what they share. A second initialize while
// initialized changes nothing that the wrapper's callback thread or the
// router's workers read.
//
// No exception leaves an entry point: each one is noexcept, catches
// everything and turns it into its failure result (1 for initialize,
// "Undefined" for processMessage, 0 for finalize).
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "applet/HostAnswers.h"
#include "applet/PlexorApplet.h"
#include "bridge/TarvikWrapperInterface.h"
#include "logging/LogTargetDefault.h"
#include "logging/LogTargetJournal.h"
#include "logging/Logger.h"
#include "logging/LoggingCore.h"
#include "logging/LoggingGlobals.h"
#include "messaging/AppletCoreInterface.h"
#include "messaging/MessageObject.h"
#include "plexor/plexor.h"
#include "utils/XMLParser.h"

using quillon::Plexor::kAnswerEmpty;
using quillon::Plexor::kAnswerFalse;
using quillon::Plexor::kAnswerInvalidArguments;
using quillon::Plexor::kAnswerSuccess;
using quillon::Plexor::kAnswerTrue;
using quillon::Plexor::kAnswerUndefined;
using quillon::Plexor::newAnswer;
using quillon::Plexor::PlexorApplet;
using quillon::Plexor::TarvikWrapperInterface;

namespace {

const char *const kComponent = "PlexorExternal";

std::once_flag gFallbackLoggingOnce;

// The plug-in's own file logging, used when the host gives no logging
// function. Built once per load of the library: a later initialize reuses the
// logger and target, since a second target for the same file would write
// every record twice. finalize keeps them, so records from any thread stay
// safe while the library is loaded; unloading it releases them.
void setUpFallbackLogging() {
    std::call_once(gFallbackLoggingOnce, [] {
        // PLEXOR_LOG_TARGET may send the records to the journal instead of,
        // or beside, the file; the file stays when no journal is reachable.
        const tamber::FallbackTargets targets = tamber::fallbackTargets();
        const bool journal = targets.journal && tamber::registerJournalTarget("Plexor");
        if (targets.files || !journal) {
            auto target = std::make_unique<tamber::LogTargetDefault>("Plexor");
            target->setLogLevel(tamber::LOG_LEVEL_TRACE);
            target->setLogFile("plexor.log", "");
            tamber::appletLogTarget = target.release();
            tamber::LoggingCore::getInstance()->registerTarget(tamber::appletLogTarget);
        }

        auto logger = std::make_unique<tamber::Logger>("Plexor");
        logger->setDomain("Plexor");
        tamber::appletLog = logger.release();

        tamber::kLogMessageFnPtr.store(&tamber::logMessage, std::memory_order_release);
        PLEXOR_LOG(tamber::LOG_LEVEL_TRACE, kComponent, "Logger initialized!");
    });
    tamber::kLogMessageFnPtr.store(&tamber::logMessage, std::memory_order_release);
}

// Releases the fallback logging when the library is unloaded (dlclose, or
// the end of the process): the log file's descriptor, the target's user count
// in the file's lock set, the target and the logger. The set itself stays
// while other processes use it. The core's registry is made before this
// object, so it is destroyed after it and can still be told.
class FallbackLoggingRelease {
public:
    FallbackLoggingRelease() { (void)tamber::LoggingCore::getInstance(); }
    ~FallbackLoggingRelease() {
        std::unique_ptr<tamber::LogTargetDefault> target(tamber::appletLogTarget);
        if (!target) return;
        LogMessageFn own = &tamber::logMessage;
        tamber::kLogMessageFnPtr.compare_exchange_strong(own, nullptr);
        std::unique_ptr<tamber::Logger> logger(tamber::appletLog);
        tamber::appletLog = nullptr;
        tamber::LoggingCore::getInstance()->unregisterTarget(target.get());
        tamber::appletLogTarget = nullptr;
    }
    FallbackLoggingRelease(const FallbackLoggingRelease &) = delete;
    FallbackLoggingRelease &operator=(const FallbackLoggingRelease &) = delete;
};

const FallbackLoggingRelease gFallbackLoggingRelease;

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

    // A second call while initialized: the wrapper's callback thread and the
    // router's workers are reading the identity, the host's callbacks and the
    // logging function the first call set, so none of them changes. The
    // command line was read once in any case; the wrapper is not started
    // again. The call returns as a successful first one does.
    if (PlexorApplet *running = PlexorApplet::getInstance();
        running != nullptr && running->isInitialized()) {
        PLEXOR_LOG(tamber::LOG_LEVEL_TRACE, kComponent, "Applet initialized!");
        return 0;
    }

    tamber::kLogMessageFnPtr.store(init->logMessageFn, std::memory_order_release);
    if (init->logMessageFn == nullptr) setUpFallbackLogging();

    // The command line is parsed once: by createInstance, which reads the
    // applet's attributes, and the core interface reads its elements from
    // the same document.
    TamberUtils::XMLParser commandLine;
    PlexorApplet *applet = PlexorApplet::createInstance(commandLineXml, commandLine);
    if (applet == nullptr || applet->getCoreInterface() == nullptr) {
        PLEXOR_LOG(tamber::LOG_LEVEL_ERROR, kComponent,
                   "Could not get AppletCoreInterface instance!");
        return 1;
    }
    applet->getCoreInterface()->initialize(commandLineXml, commandLine, init);

    TarvikWrapperInterface *wrapper = applet->getTarvikWrapperInterface();
    if (wrapper == nullptr) {
        PLEXOR_LOG(tamber::LOG_LEVEL_ERROR, kComponent,
                   "Could not get TarvikWrapperInterface instance!");
        return 1;
    }
    wrapper->setInstanceRole(applet->isServiceInstance(),
                             applet->getCoreInterface()->getAppletVersion());
    if (wrapper->initialize() != 0) {
        PLEXOR_LOG(tamber::LOG_LEVEL_ERROR, kComponent,
                   "Could not successfully intialize tarvik interface!");
        return 1;
    }

    applet->setInitialized();
    PLEXOR_LOG(tamber::LOG_LEVEL_TRACE, kComponent, "Applet initialized!");
    return 0;
}

// "launchApp": the payload names the application, whether to bring it to
// the front and its command line.
const char *launchApplication(TarvikWrapperInterface &wrapper, const std::string &payload) {
    TamberUtils::XMLParser parser;
    if (!parser.initWithXMLString(payload)) return kAnswerEmpty;
    std::string specifier;
    std::string focus;
    std::string commandLine;
    parser.stringValueForXQuery("//xmlData/specifier", specifier);
    parser.stringValueForXQuery("//xmlData/focus", focus);
    parser.stringValueForXQuery("//xmlData/cmdLine", commandLine);
    return wrapper.launchApp(specifier, focus == "1", commandLine) ? kAnswerTrue : kAnswerFalse;
}

const char *flagAnswer(bool value) {
    return value ? kAnswerTrue : kAnswerFalse;
}

// The answer to an application query, or null when the record's message is
// none. The record has passed the validity check and is read in place:
// receiveMessageFromCore makes the one copy a routed message needs. A path
// or a process id is a new answer buffer; "" is the constant empty answer.
const char *answerApplicationQuery(PlexorApplet &applet, const MessageStruct &msg, bool &isQuery) {
    isQuery = true;
    TarvikWrapperInterface *wrapper = applet.getTarvikWrapperInterface();
    const std::string_view name(msg.message);

    // "getAppPathLen" is answered with the path itself, like "getAppPath".
    if (name == "getAppPathLen" || name == "getAppPath")
        return wrapper ? newAnswer(wrapper->getAppPath(msg.xmlData)) : kAnswerEmpty;
    if (name == "launchApp")
        return wrapper ? launchApplication(*wrapper, msg.xmlData) : kAnswerEmpty;
    if (name == "isAppInstalled")
        return wrapper ? flagAnswer(wrapper->isAppInstalled(msg.xmlData)) : kAnswerEmpty;
    if (name == "isAppRunning")
        return wrapper ? flagAnswer(wrapper->isAppRunning(msg.xmlData)) : kAnswerEmpty;
    if (name == "getProcessId")
        return wrapper ? newAnswer(wrapper->getProcessId(msg.xmlData)) : kAnswerEmpty;

    isQuery = false;
    return nullptr;
}

const char *processHostMessage(MessageStruct *msg) {
    PLEXOR_LOG(tamber::LOG_LEVEL_TRACE, kComponent, "Message received from Core = %s",
               msg->xmlData);

    PlexorApplet *applet = PlexorApplet::getInstance();
    if (applet == nullptr) return kAnswerUndefined;
    if (applet->isShuttingDown()) return kAnswerSuccess;

    // The shutdown notice itself is still routed below.
    if (std::string_view(msg->message) == "ShuttingDown") applet->setShuttingDown();

    bool isQuery = false;
    const char *answer = answerApplicationQuery(*applet, *msg, isQuery);
    if (isQuery) return answer;

    quillon::Plexor::AppletCoreInterface *core = applet->getCoreInterface();
    if (core == nullptr) return kAnswerUndefined;
    // Whatever the router leaves in this slot stays here: host answers
    // travel only as the result.
    char *reply = nullptr;
    return core->receiveMessageFromCore(msg, &reply) == 0 ? kAnswerSuccess : kAnswerUndefined;
}

}  // namespace

// On the host's thread, before any other call. Neither argument is kept after
// the call returns.
extern "C" PLEXOR_EXPORT int32_t initialize(const char *commandLineXml,
                                            InitializationStructure *init) noexcept {
    try {
        return initializeApplet(commandLineXml, init);
    } catch (...) {
        return 1;
    }
}

// On the host's thread(s). `msg` is read only during the call; `*out` is set
// to null and nothing else is ever written through it. The result is one of
// the constant answers or a new answer buffer (a path, a process id); the
// host releases either kind through plexorFreeAnswer.
extern "C" PLEXOR_EXPORT const char *processMessage(MessageStruct *msg, char **out) noexcept {
    if (out != nullptr) *out = nullptr;
    try {
        if (!MessageObject::IsValidMessageStruct(msg)) return kAnswerInvalidArguments;
        return processHostMessage(msg);
    } catch (...) {
        return kAnswerUndefined;
    }
}

// On the host's thread, when no other call is in progress. Waits until the
// router's workers have delivered every queued applet message (through the
// host's send function). The
// fallback logger and target, if any, stay until the library is unloaded.
extern "C" PLEXOR_EXPORT int32_t finalize(void) noexcept {
    try {
        PlexorApplet::deleteInstance();
        PLEXOR_LOG(tamber::LOG_LEVEL_TRACE, kComponent, "Applet finalized!");
    } catch (...) {
    }
    return 0;
}

// On any thread, while the library is loaded; needs no instance, so answers
// kept past finalize can still be released.
extern "C" PLEXOR_EXPORT void plexorFreeAnswer(const char *answer) noexcept {
    quillon::Plexor::freeAnswer(answer);
}
