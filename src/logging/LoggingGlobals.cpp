// The process-wide logging values and the plug-in's own logging function.
//
// logMessage is handed out as a function pointer (to every subsystem through
// kLogMessageFnPtr and to the wrapper library) and runs on whichever thread
// logs. appletLog is set once, before kLogMessageFnPtr points here, and is
// never cleared, so reading it without a lock is safe.
#include "logging/LoggingGlobals.h"

#include <cstdarg>

#include "logging/Logger.h"

namespace tamber {

std::atomic<LogMessageFn> kLogMessageFnPtr{nullptr};
const char *const kModuleName = "Plexor";
Logger *appletLog = nullptr;
LogTargetDefault *appletLogTarget = nullptr;

const char *logLevelName(int level) {
    switch (level) {
        case LOG_LEVEL_TRACE:
            return "TRACE";
        case LOG_LEVEL_DEBUG:
            return "DEBUG";
        case LOG_LEVEL_INFO:
            return "INFO";
        case LOG_LEVEL_WARN:
            return "WARN";
        case LOG_LEVEL_ERROR:
            return "ERROR";
        case LOG_LEVEL_FATAL:
            return "FATAL";
        case LOG_LEVEL_NONE:
            return "NONE";
        default:
            return "ALL";
    }
}

int logMessage(int level, const char *module, const char *component, const char *extra1,
               const char *extra2, const char *format, ...) noexcept {
    (void)component;  // the records of this function carry the logger's own
    (void)extra1;
    Logger *logger = appletLog;
    if (logger == nullptr || format == nullptr) return 0;
    va_list args;
    va_start(args, format);
    try {
        logger->logit(static_cast<Log_Level>(level), extra2 ? extra2 : "", module ? module : "",
                      format, args);
    } catch (...) {
        // Logging never fails visibly.
    }
    va_end(args);
    return 0;
}

}  // namespace tamber
