// The logging front end: stamps every record with its session id, domain,
// subdomain and component and hands it to LoggingCore for the targets
// registered under its target identifier.
//
// Threads: the logging operations only read the logger's fields (and keep
// where its targets were found, in an atomic) and may run on several threads
// at once; the setters belong to set-up.
#pragma once

#include <cstdarg>
#include <string>

#include "logging/LoggingCore.h"
#include "logging/LoggingGlobals.h"
#include "utils/AbstractLogger.h"

namespace tamber {

class Logger final : public AbstractLogger {
public:
    // Each null argument leaves its field empty.
    Logger(const char *targetIdentifier, const char *sessionId, const char *domain,
           const char *subDomain, const char *component);
    explicit Logger(const char *targetIdentifier);

    void trace(const char *format, ...) override __attribute__((format(printf, 2, 3)));
    void debug(const char *format, ...) override __attribute__((format(printf, 2, 3)));
    void info(const char *format, ...) override __attribute__((format(printf, 2, 3)));
    void warn(const char *detail, const char *format, ...) override
        __attribute__((format(printf, 3, 4)));
    void error(const char *detail, const char *format, ...) override
        __attribute__((format(printf, 3, 4)));
    void fatal(const char *detail, const char *format, ...) override
        __attribute__((format(printf, 3, 4)));
    void log(Log_Level level, const char *detail, const char *source, const char *format,
             ...) override __attribute__((format(printf, 5, 6)));
    void logit(Log_Level level, const char *detail, const char *source, const char *format,
               va_list args) override __attribute__((format(printf, 5, 0)));
    void logTrace(const char *component, const char *format, ...) override
        __attribute__((format(printf, 3, 4)));
    void logDebug(const char *component, const char *format, ...) override
        __attribute__((format(printf, 3, 4)));
    void logInfo(const char *component, const char *format, ...) override
        __attribute__((format(printf, 3, 4)));
    void logWarn(const char *component, const char *detail, const char *format, ...) override
        __attribute__((format(printf, 4, 5)));
    void logError(const char *component, const char *detail, const char *format, ...) override
        __attribute__((format(printf, 4, 5)));
    void logFatal(const char *component, const char *detail, const char *format, ...) override
        __attribute__((format(printf, 4, 5)));

    // Each returns false for null and changes nothing then.
    bool setTargetIdentifier(const char *text);
    bool setSessionId(const char *text);
    bool setDomain(const char *text);
    bool setSubDomain(const char *text);
    bool setComponent(const char *text);
    const std::string &getTargetIdentifier() const { return mTargetIdentifier; }
    const std::string &getSessionId() const { return mSessionId; }
    const std::string &getDomain() const { return mDomain; }
    const std::string &getSubDomain() const { return mSubDomain; }
    const std::string &getComponent() const { return mComponent; }

    // One record with an explicit component, passed on unchanged.
    void _sendToRegisteredTarget(Log_Level level, const char *detail, const char *source,
                                 const char *component, const char *format, va_list args)
        __attribute__((format(printf, 6, 0)));

private:
    LoggingCore *mLoggingCore;
    std::string mSessionId;
    std::string mDomain;
    std::string mSubDomain;
    std::string mComponent;
    std::string mTargetIdentifier;
    // Where the targets of mTargetIdentifier were last found.
    LoggingCore::TargetCache mTargets;
};

}  // namespace tamber
