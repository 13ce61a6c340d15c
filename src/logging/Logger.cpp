// The logging front end. Every operation ends in one LoggingCore::log call
// with the logger's target identifier and timestamp 0 (now); the arguments
// travel unformatted so targets below the level never format them.
#include "logging/Logger.h"

namespace tamber {

namespace {
// Null detail and source texts become empty strings here, so a record that lacks them is still
// logged. A null format is treated differently: PLEXOR_LOGGER_FORWARD drops the whole record.
const char *orEmpty(const char *text) {
    return text ? text : "";
}
}  // namespace

Logger::Logger(const char *targetIdentifier, const char *sessionId, const char *domain,
               const char *subDomain, const char *component)
    : mLoggingCore(LoggingCore::getInstance()) {
    // Each test is needed because assigning a null pointer to a std::string is undefined
    // behaviour. A skipped field keeps its default, the empty string.
    if (targetIdentifier) mTargetIdentifier = targetIdentifier;
    if (sessionId) mSessionId = sessionId;
    if (domain) mDomain = domain;
    if (subDomain) mSubDomain = subDomain;
    if (component) mComponent = component;
}

// Delegating with nulls leaves the session id, domain, subdomain and component empty, and records
// carry them empty until the setters fill them.
Logger::Logger(const char *targetIdentifier)
    : Logger(targetIdentifier, nullptr, nullptr, nullptr, nullptr) {}

// Slots 1-7 gather their arguments and pass through the virtual logit.
#define PLEXOR_LOGGER_FORWARD(level, detail, source, format) \
    do {                                                     \
        if ((format) == nullptr) return;                     \
        va_list args;                                        \
        va_start(args, format);                              \
        logit((level), (detail), (source), (format), args);  \
        va_end(args);                                        \
    } while (0)

// The macro is expanded in each variadic function rather than shared as a helper, because va_start
// must name that function's own last parameter. Its null test returns before va_start, so no
// va_end is owed on that path.
void Logger::trace(const char *format, ...) {
    PLEXOR_LOGGER_FORWARD(LOG_LEVEL_TRACE, "", "", format);
}

void Logger::debug(const char *format, ...) {
    PLEXOR_LOGGER_FORWARD(LOG_LEVEL_DEBUG, "", "", format);
}

void Logger::info(const char *format, ...) {
    PLEXOR_LOGGER_FORWARD(LOG_LEVEL_INFO, "", "", format);
}

// A null detail is logged as an empty one here, whereas logWarn drops the record for it.
void Logger::warn(const char *detail, const char *format, ...) {
    PLEXOR_LOGGER_FORWARD(LOG_LEVEL_WARN, orEmpty(detail), "", format);
}

void Logger::error(const char *detail, const char *format, ...) {
    PLEXOR_LOGGER_FORWARD(LOG_LEVEL_ERROR, orEmpty(detail), "", format);
}

void Logger::fatal(const char *detail, const char *format, ...) {
    PLEXOR_LOGGER_FORWARD(LOG_LEVEL_FATAL, orEmpty(detail), "", format);
}

// The level is passed on unchecked; filtering is left to the targets.
void Logger::log(Log_Level level, const char *detail, const char *source, const char *format, ...) {
    PLEXOR_LOGGER_FORWARD(level, orEmpty(detail), orEmpty(source), format);
}

#undef PLEXOR_LOGGER_FORWARD

void Logger::logit(Log_Level level, const char *detail, const char *source, const char *format,
                   va_list args) {
    _sendToRegisteredTarget(level, detail, source, mComponent.c_str(), format, args);
}

// Slots 9-14 go to the core directly with the component they are given.
#define PLEXOR_LOGGER_COMPONENT(level, component, detail, format)                    \
    do {                                                                             \
        va_list args;                                                                \
        va_start(args, format);                                                      \
        _sendToRegisteredTarget((level), (detail), "", (component), (format), args); \
        va_end(args);                                                                \
    } while (0)

// The null tests stand here because PLEXOR_LOGGER_COMPONENT has none. The given component replaces
// mComponent for this one record, and the field itself stays as it was.
void Logger::logTrace(const char *component, const char *format, ...) {
    if (component == nullptr || format == nullptr) return;
    PLEXOR_LOGGER_COMPONENT(LOG_LEVEL_TRACE, component, "", format);
}

void Logger::logDebug(const char *component, const char *format, ...) {
    if (component == nullptr || format == nullptr) return;
    PLEXOR_LOGGER_COMPONENT(LOG_LEVEL_DEBUG, component, "", format);
}

void Logger::logInfo(const char *component, const char *format, ...) {
    if (component == nullptr || format == nullptr) return;
    PLEXOR_LOGGER_COMPONENT(LOG_LEVEL_INFO, component, "", format);
}

// All three texts must be present or the record is dropped; an empty detail is accepted.
void Logger::logWarn(const char *component, const char *detail, const char *format, ...) {
    if (component == nullptr || detail == nullptr || format == nullptr) return;
    PLEXOR_LOGGER_COMPONENT(LOG_LEVEL_WARN, component, detail, format);
}

void Logger::logError(const char *component, const char *detail, const char *format, ...) {
    if (component == nullptr || detail == nullptr || format == nullptr) return;
    PLEXOR_LOGGER_COMPONENT(LOG_LEVEL_ERROR, component, detail, format);
}

void Logger::logFatal(const char *component, const char *detail, const char *format, ...) {
    if (component == nullptr || detail == nullptr || format == nullptr) return;
    PLEXOR_LOGGER_COMPONENT(LOG_LEVEL_FATAL, component, detail, format);
}

#undef PLEXOR_LOGGER_COMPONENT

void Logger::_sendToRegisteredTarget(Log_Level level, const char *detail, const char *source,
                                     const char *component, const char *format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    mLoggingCore->log(mTargetIdentifier.c_str(),
                      LogRecord{level, mSessionId.c_str(), mDomain.c_str(), mSubDomain.c_str(),
                                component, detail, source, format, &copy, 0},
                      mTargets);
    va_end(copy);
}

namespace {
// Copies the text, so the caller's buffer may go away afterwards. The assignment can reallocate
// the string and invalidate pointers that a running log call took from it, which is why the
// setters must not overlap with logging. An empty text is accepted and clears the field.
bool store(std::string &field, const char *text) {
    if (text == nullptr) return false;
    field = text;
    return true;
}
}  // namespace

bool Logger::setTargetIdentifier(const char *text) {
    if (!store(mTargetIdentifier, text)) return false;
    mTargets.clear();
    return true;
}
bool Logger::setSessionId(const char *text) {
    return store(mSessionId, text);
}
bool Logger::setDomain(const char *text) {
    return store(mDomain, text);
}
bool Logger::setSubDomain(const char *text) {
    return store(mSubDomain, text);
}
bool Logger::setComponent(const char *text) {
    return store(mComponent, text);
}

}  // namespace tamber
