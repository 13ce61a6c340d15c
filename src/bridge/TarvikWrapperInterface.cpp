// TarvikWrapperInterface: loading the wrapper library beside the plug-in,
// the typed table of its nine functions, the calls through it, and the
// receive callback that hands framework records to the router.
//
// Threads: see the header. The table is filled by initialize() on the host's
// thread; a repeated initialize() writes a slot only when its value changes,
// so threads already calling through the table never see a write.
//
// receiveTarvikMsg takes no context argument, so the route of the interface
// built with one is kept in one process-wide slot (gReceiver): set when the
// interface is built (and again before initializeTarvik, since the wrapper
// may call back at once), cleared once closeTarvik has returned, when no
// callback runs any more, or when the interface goes.
#include "bridge/TarvikWrapperInterface.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>

#include <atomic>

#include "logging/LoggingGlobals.h"
#include "messaging/MessageRoute.h"
#include "utils/StringUtils.h"

namespace quillon {
namespace Plexor {

const char *const kTarvikWrapperLibraryName = "TarvikWrapper.so";

namespace {

const char *const kComponent = "TarvikWrapperInterface";

// The route of the interface built with one; null when there is none or its
// wrapper has been closed.
std::atomic<MessageRoute *> gReceiver{nullptr};

// Clears gReceiver if it still names `route`.
void releaseReceiver(MessageRoute *route) {
    gReceiver.compare_exchange_strong(route, nullptr, std::memory_order_acq_rel);
}

std::string toUTF8(const std::string &text) {
    std::string out;
    StringUtils::NativeToUTF8(text, out, nullptr);
    return out;
}

// The real path of the file that holds this code (absolute, every symbolic
// link resolved), or "" when the loader cannot say or the file cannot be
// resolved any more. The loader reports the name the file was opened by: a
// relative name, or a link that may sit in a folder other than the file's.
// Resolving it gives one folder however the plug-in was loaded, and the
// wrapper is never looked for through the search path or beside a link.
std::string ownFilePath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&receiveTarvikMsg), &info) == 0 ||
        info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
        return std::string();
    }
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(info.dli_fname, nullptr),
                                                         &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

// Stores a looked-up symbol into its typed slot of the table, writing only
// when the value changes (see the head of the file).
template <auto Member, typename Table>
void storeSymbol(Table &table, void *symbol) {
    using Fn = std::remove_reference_t<decltype(table.*Member)>;
    const Fn typed = reinterpret_cast<Fn>(symbol);
    if (table.*Member != typed) table.*Member = typed;
}

}  // namespace

TarvikWrapperInterface::TarvikWrapperInterface() = default;

TarvikWrapperInterface::TarvikWrapperInterface(MessageRoute &route) : mRoute(&route) {
    gReceiver.store(mRoute, std::memory_order_release);
}

TarvikWrapperInterface::~TarvikWrapperInterface() {
    if (isLoaded()) close();
    if (mRoute != nullptr) releaseReceiver(mRoute);
    if (isLoaded()) unloadLibrary();
}

void TarvikWrapperInterface::close() {
    if (!isLoaded() || mClosed || mFunctions.closeTarvik == nullptr) return;
    mClosed = true;
    mFunctions.closeTarvik();
    if (mRoute != nullptr) releaseReceiver(mRoute);
}

bool TarvikWrapperInterface::resolveFunctions() {
    using Store = void (*)(Functions &, void *);
    struct Lookup {
        const char *name;
        Store store;
    };
    // A fixed lookup order; the first missing function ends it, so for a
    // wrapper that lacks several the error record always names the same one.
    static const Lookup kLookups[] = {
        {"initializeTarvik", &storeSymbol<&Functions::initializeTarvik, Functions>},
        {"closeTarvik", &storeSymbol<&Functions::closeTarvik, Functions>},
        {"sendMessage", &storeSymbol<&Functions::sendMessage, Functions>},
        {"isAppInstalled", &storeSymbol<&Functions::isAppInstalled, Functions>},
        {"isAppRunning", &storeSymbol<&Functions::isAppRunning, Functions>},
        {"launchApp", &storeSymbol<&Functions::launchApp, Functions>},
        {"getAppPathLen", &storeSymbol<&Functions::getAppPathLen, Functions>},
        {"getAppPath", &storeSymbol<&Functions::getAppPath, Functions>},
        {"getProcessId", &storeSymbol<&Functions::getProcessId, Functions>},
    };
    for (const Lookup &lookup : kLookups) {
        void *symbol = getMethodHandle(lookup.name);
        if (symbol == nullptr) {
            PLEXOR_LOG(tamber::LOG_LEVEL_ERROR, kComponent,
                       "Could not get handle to %s lib function %s() !", kTarvikWrapperLibraryName,
                       lookup.name);
            return false;
        }
        lookup.store(mFunctions, symbol);
    }
    // Optional: a wrapper without it is used as one of nine functions.
    storeSymbol<&Functions::configureTarvik>(mFunctions, getMethodHandle("configureTarvik"));
    return true;
}

void TarvikWrapperInterface::setApplicationId(const std::string &applicationId) {
    mApplicationId = applicationId;
}

void TarvikWrapperInterface::setInstanceRole(bool serviceInstance, const std::string &appVersion) {
    mServiceInstance = serviceInstance;
    mAppVersion = appVersion;
}

int32_t TarvikWrapperInterface::initialize() {
    const std::string ownPath = ownFilePath();
    if (ownPath.empty()) {
        PLEXOR_LOG(tamber::LOG_LEVEL_ERROR, kComponent, "Could not get DLL path!");
        return 1;
    }
    PLEXOR_LOG(tamber::LOG_LEVEL_TRACE, kComponent, "DLL Loaded from path = %s\n", ownPath.c_str());

    // The folder is everything before the last "/"; the path is used whole,
    // however long it is.
    const std::string::size_type slash = ownPath.rfind('/');
    const std::string folder = slash == std::string::npos ? ownPath : ownPath.substr(0, slash);
    const std::string libraryPath = folder + "/" + kTarvikWrapperLibraryName;

    if (!loadLibraryWithPath(libraryPath)) {
        if (const char *error = dlerror()) {
            PLEXOR_LOG(tamber::LOG_LEVEL_WARN, kComponent, "Load dylib failed : Error : %s", error);
        }
        PLEXOR_LOG(tamber::LOG_LEVEL_ERROR, kComponent, "Could not load library %s !",
                   kTarvikWrapperLibraryName);
        return 1;
    }

    if (!resolveFunctions()) return 1;

    const std::string appId = toUTF8(mApplicationId);
    mClosed = false;
    if (mRoute != nullptr) gReceiver.store(mRoute, std::memory_order_release);
    if (mFunctions.configureTarvik != nullptr) {
        const std::string version = toUTF8(mAppVersion);
        mFunctions.configureTarvik(mServiceInstance ? 1 : 0, version.c_str());
    }
    if (mFunctions.initializeTarvik(tamber::kLogMessageFnPtr.load(std::memory_order_acquire),
                                    appId.c_str(), &receiveTarvikMsg) != 0) {
        PLEXOR_LOG(tamber::LOG_LEVEL_ERROR, kComponent,
                   "%s lib function initializeTarvik() returned error!", kTarvikWrapperLibraryName);
        return 1;
    }
    return 0;
}

int32_t TarvikWrapperInterface::sendMessage(TarvikWrapperMsg *msg) {
    if (mFunctions.sendMessage == nullptr || msg == nullptr) return 1;
    return mFunctions.sendMessage(msg);
}

std::string TarvikWrapperInterface::getAppPath(const std::string &specifier) {
    if (mFunctions.getAppPathLen == nullptr || mFunctions.getAppPath == nullptr) {
        return std::string();
    }
    const std::string utf8Specifier = toUTF8(specifier);
    const int32_t length = mFunctions.getAppPathLen(utf8Specifier.c_str());
    // A length of 0 or below means no path; INT32_MAX leaves no room for the NUL.
    if (length <= 0 || length == INT32_MAX) return std::string();

    int32_t size = length + 1;
    auto buffer = std::make_unique<char[]>(static_cast<size_t>(size));  // zero-filled
    mFunctions.getAppPath(utf8Specifier.c_str(), buffer.get(), &size);
    buffer[static_cast<size_t>(length)] = '\0';
    // The path ends at the first NUL the wrapper wrote.
    return std::string(buffer.get());
}

bool TarvikWrapperInterface::launchApp(const std::string &specifier, bool focus,
                                       const std::string &cmdLine) {
    if (mFunctions.launchApp == nullptr) return false;
    const std::string utf8Specifier = toUTF8(specifier);
    const std::string line = toUTF8(cmdLine);
    return mFunctions.launchApp(utf8Specifier.c_str(), &focus, line.c_str());
}

bool TarvikWrapperInterface::isAppInstalled(const std::string &specifier) {
    if (mFunctions.isAppInstalled == nullptr) return false;
    return mFunctions.isAppInstalled(toUTF8(specifier).c_str());
}

bool TarvikWrapperInterface::isAppRunning(const std::string &specifier) {
    if (mFunctions.isAppRunning == nullptr) return false;
    return mFunctions.isAppRunning(toUTF8(specifier).c_str());
}

std::string TarvikWrapperInterface::getProcessId(const std::string &specifier) {
    if (mFunctions.getProcessId == nullptr) return std::string();
    const int32_t pid = mFunctions.getProcessId(toUTF8(specifier).c_str());
    std::string text;
    StringUtils::LongToNativeString(pid, text);
    return text;
}

}  // namespace Plexor
}  // namespace quillon

void receiveTarvikMsg(TarvikWrapperMsg *msg) noexcept {
    try {
        quillon::Plexor::MessageRoute *route =
            quillon::Plexor::gReceiver.load(std::memory_order_acquire);
        if (route == nullptr || msg == nullptr) return;
        route->routeFrameworkMessage(*msg);
    } catch (...) {
        // A record that cannot be routed is dropped; nothing reaches the wrapper.
    }
}
