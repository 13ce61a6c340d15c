// The manager's identity, handler dispatch and instance registry.
//
// The registry and the handler maps are process-wide; each has its own lock,
// held only while the map itself is read or changed. Handlers, factory hooks
// and instance destructors run with no lock held, so they may call back into
// the registry or the maps. Across fork() the forking thread holds both locks
// (handlers registered when the library is loaded), so a child never finds
// one held by a thread it does not have.
#include "messaging/ProcessMessageManager.h"

#include <pthread.h>

#include <utility>
#include <vector>

#include "logging/LoggingGlobals.h"
#include "messaging/AppletCoreInterface.h"
#include "messaging/MessageObject.h"
#include "utils/StringUtils.h"
#include "utils/UtilsLogging.h"
#include "utils/XMLParser.h"

std::map<std::string, std::unique_ptr<ProcessMessageManager>> ProcessMessageManager::mInstances;
std::map<std::string, ProcessMessageManager::StringHandlerMapper::ClassData>
    ProcessMessageManager::mFunctionMapper;
std::map<std::string, ProcessMessageManager::MessageHandlerMapper::ClassData>
    ProcessMessageManager::mFunctionMessageObjectMapper;

namespace {

std::mutex &registryMutex() {
    static std::mutex mutex;
    return mutex;
}

std::mutex &handlerMutex() {
    static std::mutex mutex;
    return mutex;
}

// Neither lock is taken while the other is held, so any order serves.
void lockMapsForFork() {
    registryMutex().lock();
    handlerMutex().lock();
}

void unlockMapsAfterFork() {
    handlerMutex().unlock();
    registryMutex().unlock();
}

// Registered when the library is loaded, which also makes both mutexes then:
// a first use racing with fork() would leave the child waiting for an
// initialisation that only the parent finishes.
[[maybe_unused]] const int kForkHandlers =
    ::pthread_atfork(lockMapsForFork, unlockMapsAfterFork, unlockMapsAfterFork);

const char *const kComponent = "ProcessMessageManager";

// Runs the handler, when there is one, on its bound object or else on
// `receiver`, and copies its result into `out`.
template <typename ClassData, typename Argument>
bool runHandler(const ClassData &handler, ProcessMessageManager *receiver, const Argument &argument,
                ProcessMessageOutput &out) {
    if (handler.method == nullptr) return false;
    ProcessMessageManager *target = handler.object != nullptr ? handler.object : receiver;
    ProcessMessageOutput result = (target->*handler.method)(argument);
    out.output = result.output;
    out.status = result.status;
    return true;
}

}  // namespace

namespace {
std::atomic<ProcessMessageManager *> gAppletManager{nullptr};
}  // namespace

ProcessMessageManager *GetMessageManager() {
    return gAppletManager.load(std::memory_order_acquire);
}

void SetMessageManager(quillon::Plexor::AppletCoreInterface *manager) {
    gAppletManager.store(manager, std::memory_order_release);
}

ProcessMessageManager::ProcessMessageManager() = default;

ProcessMessageManager::~ProcessMessageManager() = default;

bool ProcessMessageManager::initialize(const char *commandLineXml, InitializationStructure *init) {
    TamberUtils::XMLParser parser;
    return initialize(commandLineXml, parser, init);
}

bool ProcessMessageManager::initialize(const char *commandLineXml, TamberUtils::XMLParser &parser,
                                       InitializationStructure *init) {
    if (commandLineXml == nullptr || init == nullptr) return false;

    mGateway.registerHost(init);
    // The utility library logs through the host's function, or not at all;
    // never through the applet's own file target.
    TamberUtils::SetLogger(reinterpret_cast<void *>(init->logMessageFn), nullptr);

    // A text the caller could not parse is tried here again, so that its
    // failure reaches the logging function just set.
    if (!parser.isInitialized()) parser.initWithXMLString(commandLineXml);

    // Each value is taken only when its element is there, so a missing one
    // leaves the field as it was.
    const struct {
        const char *query;
        std::string ProcessMessageManager::*field;
    } fields[] = {
        {"//CommandLineArguments/appletID", &ProcessMessageManager::mAppletID},
        {"//CommandLineArguments/appletVersion", &ProcessMessageManager::mAppletVersion},
        {"//CommandLineArguments/appletInstanceID", &ProcessMessageManager::mAppletInstanceID},
        {"//CommandLineArguments/appletDIR", &ProcessMessageManager::mAppletDIR},
    };
    for (const auto &entry : fields) {
        std::string value;
        if (parser.stringValueForXQuery(entry.query, value)) this->*entry.field = value;
    }
    std::string highDPI;
    if (parser.stringValueForXQuery("//CommandLineArguments/isHighDPI", highDPI))
        mIsHighDPI = (highDPI == "1");
    return true;
}

int ProcessMessageManager::finalize(const char * /*reason*/) {
    // Take the instances out under the lock and delete them after it, so an
    // instance's destructor may use the registry.
    std::vector<std::unique_ptr<ProcessMessageManager>> doomed;
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        for (auto &entry : mInstances)
            doomed.push_back(std::move(entry.second));
        mInstances.clear();
    }
    doomed.clear();
    return 0;
}

bool ProcessMessageManager::processMessage(const std::string &name, const std::string &data,
                                           ProcessMessageOutput &out,
                                           const MessageObject &message) {
    StringHandlerMapper::ClassData stringHandler;
    MessageHandlerMapper::ClassData messageHandler;
    {
        std::lock_guard<std::mutex> lock(handlerMutex());
        auto found = mFunctionMapper.find(name);
        if (found != mFunctionMapper.end()) {
            stringHandler = found->second;
        } else {
            auto foundMessage = mFunctionMessageObjectMapper.find(name);
            if (foundMessage != mFunctionMessageObjectMapper.end())
                messageHandler = foundMessage->second;
        }
    }

    if (runHandler(stringHandler, this, data, out)) return true;
    if (runHandler(messageHandler, this, message, out)) return true;

    // The code travels in the first context text; the second stays empty.
    if (LogMessageFn logFn = tamber::kLogMessageFnPtr.load(std::memory_order_acquire)) {
        logFn(tamber::LOG_LEVEL_DEBUG, tamber::kModuleName, kComponent, "MethodNotFound", "",
              "WARN: %s message is not defined", name.c_str());
    }
    return false;
}

ExternalGatewayBase *ProcessMessageManager::getGateway() {
    return &mGateway;
}

std::unique_ptr<ProcessMessageManager> ProcessMessageManager::newInstance() {
    return nullptr;
}

ProcessMessageManager *ProcessMessageManager::getInstance(const std::string &name, bool create) {
    return getInstance(name, create, create ? GetMessageManager() : nullptr);
}

ProcessMessageManager *ProcessMessageManager::getInstance(const std::string &name, bool create,
                                                          ProcessMessageManager *factory) {
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        auto found = mInstances.find(name);
        if (found != mInstances.end()) return found->second.get();
    }
    if (!create || factory == nullptr) return nullptr;

    // The hook runs without the lock: it may itself use the registry.
    std::unique_ptr<ProcessMessageManager> created = factory->newInstance();
    if (!created) return nullptr;

    std::string key = name;
    if (key.empty()) StringUtils::GUIDString(key);

    std::unique_ptr<ProcessMessageManager> loser;
    ProcessMessageManager *result = nullptr;
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        if (key.empty()) StringUtils::IntToNativeString(static_cast<int>(mInstances.size()), key);
        auto found = mInstances.find(key);
        if (found != mInstances.end()) {
            // Another thread registered the name meanwhile; its instance wins.
            loser = std::move(created);
            result = found->second.get();
        } else {
            created->mAppletInstanceID = key;
            result = created.get();
            mInstances.emplace(key, std::move(created));
        }
    }
    return result;
}

bool ProcessMessageManager::removeInstance(const std::string &name) {
    std::unique_ptr<ProcessMessageManager> doomed;
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        auto found = mInstances.find(name);
        if (found == mInstances.end()) return false;
        doomed = std::move(found->second);
        mInstances.erase(found);
    }
    return true;
}

bool ProcessMessageManager::removeInstance(ProcessMessageManager *instance) {
    if (instance == nullptr) return false;
    return removeInstance(instance->mAppletInstanceID);
}

bool ProcessMessageManager::registerHandler(const std::string &name,
                                            StringHandlerMapper::Method method,
                                            ProcessMessageManager *object) {
    if (method == nullptr) return false;
    std::lock_guard<std::mutex> lock(handlerMutex());
    mFunctionMapper[name] = StringHandlerMapper::ClassData{method, object};
    return true;
}

bool ProcessMessageManager::registerHandler(const std::string &name,
                                            MessageHandlerMapper::Method method,
                                            ProcessMessageManager *object) {
    if (method == nullptr) return false;
    std::lock_guard<std::mutex> lock(handlerMutex());
    mFunctionMessageObjectMapper[name] = MessageHandlerMapper::ClassData{method, object};
    return true;
}

bool ProcessMessageManager::unregisterHandler(const std::string &name) {
    std::lock_guard<std::mutex> lock(handlerMutex());
    size_t removed = mFunctionMapper.erase(name) + mFunctionMessageObjectMapper.erase(name);
    return removed > 0;
}
