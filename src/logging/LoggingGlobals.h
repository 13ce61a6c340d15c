// The process-wide logging function and the names every subsystem logs with.
//
// Every subsystem logs through kLogMessageFnPtr: the host's logging function,
// or the plug-in's own logMessage when the host gives none. The pointer is
// set by initialize() and read from every thread that logs, so it is held in
// an atomic; PLEXOR_LOG reads it once per call and skips the call while it is
// null. Logging never fails visibly.
#pragma once

#include <atomic>

#include "plexor/plexor.h"
#include "utils/LogLevel.h"

namespace tamber {

class Logger;
class LogTargetDefault;

// Severity scale; a target admits a record whose level is >= its own.
// "TRACE" ... "NONE" for the seven values, "ALL" for any other.
const char *logLevelName(int level);

// The function every subsystem logs through; null until initialize() sets it.
extern std::atomic<LogMessageFn> kLogMessageFnPtr;
// The module name every call site of the plug-in passes: "Plexor".
extern const char *const kModuleName;
// The fallback logger and its file target, created by initialize() only when
// the host gives no logging function; they live until the library is
// unloaded.
extern Logger *appletLog;
extern LogTargetDefault *appletLogTarget;

// The plug-in's own logging function, installed as kLogMessageFnPtr when the
// host gives none. Writes through appletLog; does nothing while it is null.
// Always returns 0 and lets no exception out. Exported under its C++ name;
// called on any thread, the texts only read during the call.
PLEXOR_EXPORT int logMessage(int level, const char *module, const char *component,
                             const char *extra1, const char *extra2, const char *format,
                             ...) noexcept __attribute__((format(printf, 6, 7)));

}  // namespace tamber

// Logs through kLogMessageFnPtr with kModuleName, the component and two empty
// texts; skipped while no logging function is set. The unevaluated call of
// logMessage has the compiler check the format against its arguments.
#define PLEXOR_LOG(level, component, ...)                                                   \
    do {                                                                                    \
        (void)sizeof(::tamber::logMessage((level), "", "", "", "", __VA_ARGS__));           \
        if (LogMessageFn plexorLogFn_ =                                                     \
                ::tamber::kLogMessageFnPtr.load(std::memory_order_acquire))                 \
            plexorLogFn_((level), ::tamber::kModuleName, (component), "", "", __VA_ARGS__); \
    } while (0)
