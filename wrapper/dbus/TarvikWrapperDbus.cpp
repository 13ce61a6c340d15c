// The nine functions of TarvikWrapper.so over the D-Bus session bus, and the
// optional configureTarvik. Each record sent and received also goes to the
// record report (RecordReport.h), which keeps it only while the host has
// turned the report on.
//
// The plug-in tells the wrapper what its command line says through
// configureTarvik, right before initializeTarvik: whether this is the
// service instance (queue for the service name and receive forwarded
// records) and the version registered for the application. For debugging,
// two environment variables override what the command line said, and win
// when they are set (each override is logged at the start):
//   TARVIK_SERVICE_INSTANCE     "1": the service instance; any other value:
//                               a normal instance
//   TARVIK_APP_VERSION=<text>   the version registered for the application
// They change only what the wrapper does on the bus; the plug-in still
// routes as its command line says (a service instance by its command line
// drops what nobody hears, whatever the bus role).
// The connection goes to the session bus named by DBUS_SESSION_BUS_ADDRESS
// (else the user's bus below XDG_RUNTIME_DIR).
//
// Before a successful initializeTarvik, after a failed one and after
// closeTarvik, every other function stays callable and answers "nothing":
// closeTarvik does nothing, sendMessage returns kNotInitializedSend,
// getAppPathLen 0, getAppPath an empty text (*size 0), launchApp,
// isAppInstalled and isAppRunning false, getProcessId -1.
//
// Threads: every function may be called from any thread at once. The
// receive callback runs on the endpoint's loop thread, one record at a time,
// and may call sendMessage and the queries; the record it gets is valid only
// during the call. closeTarvik joins that thread, so no callback runs after
// it returns, nor any log call; called from inside the callback it is
// refused. No exception leaves these functions.
//
// fork: handlers registered at load hold gMutex across fork(). The child
// keeps the parent's endpoint out of reach without closing or destroying it
// (its loop thread and its lock holders are the parent's), so in the child
// the wrapper answers as before a start until initializeTarvik opens a
// connection of the child's own.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <pthread.h>

#include "DbusEndpoint.h"
#include "DesktopEntry.h"
#include "Launcher.h"
#include "RecordReport.h"
#include "TarvikRecordReport.h"
#include "WrapperLog.h"
#include "plexor/tarvik_wrapper.h"

#define TARVIK_EXPORT __attribute__((visibility("default")))

namespace {

using tarvik_dbus::DbusEndpoint;

using tarvik_dbus::kLevelError;
using tarvik_dbus::kLevelInfo;
using tarvik_dbus::kLevelWarn;

constexpr char kComponent[] = "TarvikWrapper";
// What sendMessage answers while the wrapper is not initialised.
constexpr int32_t kNotInitializedSend = 0;

std::mutex gMutex;
// Shared, so a call in progress keeps the endpoint alive while closeTarvik
// takes it away; a closed endpoint answers every call with failure.
std::shared_ptr<DbusEndpoint> gEndpoint;
TarvikLogFn gLog = nullptr;
tarvik_dbus::ChildReaper gReaper;
// What configureTarvik said since the last closeTarvik.
bool gServiceInstance = false;
std::string gAppVersion;

// The endpoint a child inherited from its parent, never destroyed: closing
// it would wait for a loop thread and lock holders that are not in the
// child. A union member is not destroyed at exit.
union Inherited {
    Inherited() {}
    ~Inherited() {}
    std::shared_ptr<DbusEndpoint> endpoint;
} gInherited;

// In the child, on the thread that forked, with gMutex held since the
// prepare handler. Builds over the old objects without destroying them; an
// endpoint inherited by the parent in its turn is left behind unreachable.
void childAfterFork() {
    if (gEndpoint) new (&gInherited.endpoint) std::shared_ptr<DbusEndpoint>(std::move(gEndpoint));
    // The parent's launched applications and its reaping thread stay its own.
    new (&gReaper) tarvik_dbus::ChildReaper();
    gMutex.unlock();
}

// Registered when the library is loaded (see the head of the file).
[[maybe_unused]] const int kForkHandlers =
    ::pthread_atfork([] { gMutex.lock(); }, [] { gMutex.unlock(); }, childAfterFork);

std::shared_ptr<DbusEndpoint> endpoint() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gEndpoint;
}

// Whether initializeTarvik succeeded and closeTarvik has not run since.
bool initialized() {
    return endpoint() != nullptr;
}

TarvikLogFn currentLog() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gLog;
}

void logf(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void logf(int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    tarvik_dbus::vlogTo(currentLog(), level, kComponent, format, args);
    va_end(args);
}

std::string textOf(const char *text) {
    return text != nullptr ? std::string(text) : std::string();
}

// The role and version for the next start: what configureTarvik said,
// unless a debugging override in the environment is set.
void applyRole(tarvik_dbus::EndpointOptions &options) {
    {
        std::lock_guard<std::mutex> lock(gMutex);
        options.serviceInstance = gServiceInstance;
        options.version = gAppVersion;
    }
    if (const char *service = std::getenv("TARVIK_SERVICE_INSTANCE")) {
        options.serviceInstance = std::strcmp(service, "1") == 0;
        logf(kLevelInfo, "TARVIK_SERVICE_INSTANCE overrides the command line: %s",
             options.serviceInstance ? "the service instance" : "a normal instance");
    }
    if (const char *version = std::getenv("TARVIK_APP_VERSION")) {
        options.version = version;
        logf(kLevelInfo, "TARVIK_APP_VERSION overrides the command line's version");
    }
}

}  // namespace

extern "C" {

TARVIK_EXPORT void configureTarvik(int32_t serviceInstance, const char *appVersion) {
    try {
        std::lock_guard<std::mutex> lock(gMutex);
        gServiceInstance = serviceInstance != 0;
        gAppVersion = textOf(appVersion);
    } catch (...) {
    }
}

TARVIK_EXPORT int32_t initializeTarvik(TarvikLogFn log, const char *appId,
                                       TarvikReceiveFn receive) {
    try {
        if (DbusEndpoint::insideCallback()) {
            tarvik_dbus::logTo(log, kLevelError, kComponent,
                               "initializeTarvik() from inside the receive callback is refused");
            return 1;
        }
        std::shared_ptr<DbusEndpoint> previous;
        {
            std::lock_guard<std::mutex> lock(gMutex);
            gLog = log;
            previous = std::move(gEndpoint);
        }
        if (previous) {
            logf(kLevelWarn, "initializeTarvik() again: the previous connection is closed first");
            previous->close();
        }
        tarvik_dbus::EndpointOptions options;
        options.appId = textOf(appId);
        options.pluginInstance = true;
        applyRole(options);
        options.log = log;
        auto opened = std::make_shared<DbusEndpoint>();
        auto deliver = [receive](const TarvikWrapperMsg &msg) {
            if (receive == nullptr) return;
            tarvik_dbus::reportRecord(TARVIK_REPORT_RECEIVED, msg, 0);
            TarvikWrapperMsg copy = msg;
            receive(&copy);
        };
        // A plug-in has no window of its own to bring forward.
        auto focus = [] { logf(kLevelInfo, "Asked to come to the front; nothing to show"); };
        if (opened->open(options, deliver, focus) != 0) return 1;
        std::lock_guard<std::mutex> lock(gMutex);
        gEndpoint = std::move(opened);
        return 0;
    } catch (...) {
        return 1;
    }
}

TARVIK_EXPORT void closeTarvik(void) {
    try {
        if (DbusEndpoint::insideCallback()) {
            logf(kLevelError, "closeTarvik() from inside the receive callback is refused");
            return;
        }
        std::shared_ptr<DbusEndpoint> closing;
        {
            std::lock_guard<std::mutex> lock(gMutex);
            closing = std::move(gEndpoint);
        }
        if (closing) closing->close();
        const size_t running = gReaper.stop();
        if (running != 0)
            logf(kLevelInfo, "%zu launched application(s) still running are not waited for",
                 running);
        // Once closeTarvik has returned the plug-in hears nothing more.
        std::lock_guard<std::mutex> lock(gMutex);
        gLog = nullptr;
        gServiceInstance = false;
        gAppVersion.clear();
    } catch (...) {
    }
}

TARVIK_EXPORT int32_t sendMessage(TarvikWrapperMsg *msg) {
    try {
        std::shared_ptr<DbusEndpoint> bus = endpoint();
        if (!bus) return kNotInitializedSend;
        if (msg == nullptr) return 1;
        const int32_t result = bus->send(*msg);
        tarvik_dbus::reportRecord(TARVIK_REPORT_SENT, *msg, result);
        return result;
    } catch (...) {
        return 1;
    }
}

TARVIK_EXPORT int32_t getAppPathLen(const char *specifier) {
    try {
        if (!initialized()) return 0;
        std::optional<tarvik_dbus::DesktopEntry> entry =
            tarvik_dbus::findDesktopEntry(textOf(specifier));
        if (!entry || entry->program.size() > static_cast<size_t>(INT32_MAX - 1)) return 0;
        return static_cast<int32_t>(entry->program.size());
    } catch (...) {
        return 0;
    }
}

TARVIK_EXPORT void getAppPath(const char *specifier, char *buffer, int32_t *size) {
    try {
        if (buffer == nullptr || size == nullptr || *size <= 0) return;
        if (!initialized()) {
            buffer[0] = '\0';
            *size = 0;
            return;
        }
        std::optional<tarvik_dbus::DesktopEntry> entry =
            tarvik_dbus::findDesktopEntry(textOf(specifier));
        const std::string path = entry ? entry->program : std::string();
        const size_t length = std::min(path.size(), static_cast<size_t>(*size) - 1);
        std::memcpy(buffer, path.data(), length);
        buffer[length] = '\0';
    } catch (...) {
        if (buffer != nullptr && size != nullptr && *size > 0) buffer[0] = '\0';
    }
}

TARVIK_EXPORT bool launchApp(const char *specifier, bool *focus, const char *cmdLine) {
    try {
        std::shared_ptr<DbusEndpoint> bus = endpoint();
        if (!bus) return false;
        const std::string appId = textOf(specifier);
        std::optional<tarvik_dbus::DesktopEntry> entry = tarvik_dbus::findDesktopEntry(appId);
        if (!entry) {
            logf(kLevelWarn, "launchApp: %s is not installed", appId.c_str());
            return false;
        }
        if (bus->isAppRunning(appId)) {
            // A running application keeps its single copy.
            if (cmdLine != nullptr && *cmdLine != '\0')
                logf(kLevelInfo, "launchApp: %s runs already; its command line is not passed on",
                     appId.c_str());
            if (focus != nullptr && *focus && !bus->requestFocus(appId))
                logf(kLevelInfo, "launchApp: %s did not come to the front", appId.c_str());
            return true;
        }
        std::vector<std::string> arguments{entry->program};
        arguments.insert(arguments.end(), entry->arguments.begin(), entry->arguments.end());
        if (!tarvik_dbus::splitCommandLine(textOf(cmdLine), false, arguments)) {
            logf(kLevelWarn, "launchApp: the command line of %s has an open quote", appId.c_str());
            return false;
        }
        const pid_t child = tarvik_dbus::spawnProgram(entry->program, arguments);
        if (child < 0) {
            logf(kLevelWarn, "launchApp: %s could not be started: %s", entry->program.c_str(),
                 std::strerror(errno));
            return false;
        }
        gReaper.watch(child);
        logf(kLevelInfo, "launchApp: %s started as process %d", entry->program.c_str(),
             static_cast<int>(child));
        return true;
    } catch (...) {
        return false;
    }
}

TARVIK_EXPORT bool isAppInstalled(const char *specifier) {
    try {
        if (!initialized()) return false;
        return tarvik_dbus::findDesktopEntry(textOf(specifier)).has_value();
    } catch (...) {
        return false;
    }
}

TARVIK_EXPORT bool isAppRunning(const char *specifier) {
    try {
        std::shared_ptr<DbusEndpoint> bus = endpoint();
        return bus && bus->isAppRunning(textOf(specifier));
    } catch (...) {
        return false;
    }
}

TARVIK_EXPORT int32_t getProcessId(const char *specifier) {
    try {
        std::shared_ptr<DbusEndpoint> bus = endpoint();
        return bus ? bus->getProcessId(textOf(specifier)) : -1;
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
