// One log record as it travels from a logger through LoggingCore to the
// targets: the values of a record in their fixed order, none of them owned.
//
// The texts belong to the caller and are valid for the call only; any may be
// null (a target shows a null text as empty). `args` is null when `format`
// is the message itself; otherwise it is the receiving target's own copy of
// the argument list, which LoggingCore makes per target. `timestamp` is
// milliseconds since 1970, 0 for now.
//
// Threads: a record lives on the stack of the logging thread.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "logging/LoggingGlobals.h"

namespace tamber {

struct LogRecord {
    Log_Level level;
    const char *sessionId;
    const char *domain;
    const char *subDomain;
    const char *component;
    const char *detail;
    const char *source;
    const char *format;
    va_list *args;
    uint64_t timestamp;
};

}  // namespace tamber
