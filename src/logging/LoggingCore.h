// The process's registry of log targets and the fan-out of records to them.
//
// Targets are kept by identifier in registration order and are not owned.
// A record is passed unformatted to every target of its identifier, each
// target getting its own copy of the argument list; targets filter by level.
//
// Threads: there is no lock. registerTarget and unregisterTarget change the
// map and must not run while another thread logs (the plug-in registers its
// target during initialize and never unregisters it). log only reads the map
// and may run on several threads at once.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "logging/LogRecord.h"
#include "logging/LoggingGlobals.h"

namespace tamber {

class LogTargetBase;

class LoggingCore {
public:
    // The single instance, created on first call; it never frees the targets.
    static LoggingCore *getInstance();

    LoggingCore(const LoggingCore &) = delete;
    LoggingCore &operator=(const LoggingCore &) = delete;

    // False for a null target or one whose onRegisterTarget refuses. A target
    // already listed under its identifier stays listed once.
    bool registerTarget(LogTargetBase *target);
    // True when the identifier is unknown; false when the target is missing
    // from its identifier's list; else the target's onUnregisterTarget result
    // once its reference count reaches 0, true before that.
    bool unregisterTarget(LogTargetBase *target);

    // Passes `record` to each target registered under `identifier`, in
    // registration order, each with its own copy of the argument list (when
    // the record has one). A null identifier drops the record.
    void log(const char *identifier, const LogRecord &record);
    // The same record as loose values.
    void log(const char *identifier, Log_Level level, const char *sessionId, const char *domain,
             const char *subDomain, const char *component, const char *detail, const char *source,
             const char *format, va_list args, uint64_t timestamp);
    // The same without an argument list: the format is the message verbatim.
    void log(const char *identifier, Log_Level level, const char *sessionId, const char *domain,
             const char *subDomain, const char *component, const char *detail, const char *source,
             const char *format, uint64_t timestamp);

    // Five decimal digits, the first never 0.
    std::string generateSessionId();

private:
    LoggingCore() = default;
    ~LoggingCore() = default;

    // The targets registered under `identifier`; null for a null or
    // unknown identifier.
    const std::vector<LogTargetBase *> *targetsOf(const char *identifier) const;

    std::map<std::string, std::vector<LogTargetBase *>, std::less<>> mTargets;
};

}  // namespace tamber
