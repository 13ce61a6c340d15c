// The logger interface that code holding a logger of unknown class calls.
//
// A pure interface: no data and no out-of-line definitions, so code that only
// calls through it (the utility library's optional logger argument) links
// without the logging library. The fourteen operations keep a fixed slot
// order; the utility library calls `log` (the seventh) through a pointer.
// Objects are never deleted through this interface, hence the protected,
// non-virtual destructor. Thread rules are those of the implementing class.
#pragma once

#include <cstdarg>

#include "utils/LogLevel.h"

namespace tamber {

class AbstractLogger {
public:
    // Slots 1-3: a null format logs nothing.
    virtual void trace(const char *format, ...) __attribute__((format(printf, 2, 3))) = 0;
    virtual void debug(const char *format, ...) __attribute__((format(printf, 2, 3))) = 0;
    virtual void info(const char *format, ...) __attribute__((format(printf, 2, 3))) = 0;
    // Slots 4-6: a null format logs nothing; a null detail is logged as "".
    virtual void warn(const char *detail, const char *format, ...)
        __attribute__((format(printf, 3, 4))) = 0;
    virtual void error(const char *detail, const char *format, ...)
        __attribute__((format(printf, 3, 4))) = 0;
    virtual void fatal(const char *detail, const char *format, ...)
        __attribute__((format(printf, 3, 4))) = 0;
    // Slot 7: a null format logs nothing; null detail and source are logged as "".
    virtual void log(Log_Level level, const char *detail, const char *source, const char *format,
                     ...) __attribute__((format(printf, 5, 6))) = 0;
    // Slot 8: passes every value on unchanged; `args` is read once.
    virtual void logit(Log_Level level, const char *detail, const char *source, const char *format,
                       va_list args) __attribute__((format(printf, 5, 0))) = 0;
    // Slots 9-11: a null component or format logs nothing.
    virtual void logTrace(const char *component, const char *format, ...)
        __attribute__((format(printf, 3, 4))) = 0;
    virtual void logDebug(const char *component, const char *format, ...)
        __attribute__((format(printf, 3, 4))) = 0;
    virtual void logInfo(const char *component, const char *format, ...)
        __attribute__((format(printf, 3, 4))) = 0;
    // Slots 12-14: a null component, detail or format logs nothing.
    virtual void logWarn(const char *component, const char *detail, const char *format, ...)
        __attribute__((format(printf, 4, 5))) = 0;
    virtual void logError(const char *component, const char *detail, const char *format, ...)
        __attribute__((format(printf, 4, 5))) = 0;
    virtual void logFatal(const char *component, const char *detail, const char *format, ...)
        __attribute__((format(printf, 4, 5))) = 0;

protected:
    AbstractLogger() = default;
    AbstractLogger(const AbstractLogger &) = default;
    AbstractLogger &operator=(const AbstractLogger &) = default;
    ~AbstractLogger() = default;
};

}  // namespace tamber
