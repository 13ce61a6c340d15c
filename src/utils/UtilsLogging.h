// Where the utility library sends its own log records.
//
// SetLogger stores a logging function and a logger object in two process-wide
// slots. Every utility operation that logs picks its target in this order:
// the logger object handed to the operation itself (when it takes one and it
// is not null), else tamberUtilsLogMessageFnPtr, else tamberUtilsLogger, else
// nothing. A logging function is called with the module "TamberUtils", the
// component, two empty texts and the format; a logger object through its
// virtual log operation with an empty detail and the component as source.
//
// Threads: the slots are atomics, so SetLogger may race with logging threads
// without a data race; the most recent call wins. Logging never fails visibly.
#pragma once

#include <atomic>

#include "plexor/plexor.h"
#include "utils/AbstractLogger.h"

namespace TamberUtils {

// The utility library's logging function; null at load.
extern std::atomic<LogMessageFn> tamberUtilsLogMessageFnPtr;
// The utility library's logger object; null at load. Not owned.
extern std::atomic<tamber::AbstractLogger *> tamberUtilsLogger;

// The module name every record of the utility library carries.
extern const char *const kUtilsModuleName;

// Stores logMessageFn (a LogMessageFn) and logger (a tamber::AbstractLogger),
// replacing what was there; null clears a slot. Always true.
bool SetLogger(void *logMessageFn, void *logger);

}  // namespace TamberUtils

// Logs one record by the utility library's rule. ownLogger is the operation's
// own logger object (may be null); component is the class name, such as
// "XMLParser"; the rest is a printf-style format and its arguments, which are
// evaluated only when a target exists.
#define TAMBER_UTILS_LOG(ownLogger, level, component, ...)                                       \
    do {                                                                                         \
        ::tamber::AbstractLogger *tamberUtilsOwn_ = (ownLogger);                                 \
        if (tamberUtilsOwn_ != nullptr) {                                                        \
            tamberUtilsOwn_->log(static_cast<::tamber::Log_Level>(level), "", (component),       \
                                 __VA_ARGS__);                                                   \
        } else if (LogMessageFn tamberUtilsFn_ = ::TamberUtils::tamberUtilsLogMessageFnPtr.load( \
                       std::memory_order_acquire)) {                                             \
            tamberUtilsFn_((level), ::TamberUtils::kUtilsModuleName, (component), "", "",        \
                           __VA_ARGS__);                                                         \
        } else if (::tamber::AbstractLogger *tamberUtilsGlobal_ =                                \
                       ::TamberUtils::tamberUtilsLogger.load(std::memory_order_acquire)) {       \
            tamberUtilsGlobal_->log(static_cast<::tamber::Log_Level>(level), "", (component),    \
                                    __VA_ARGS__);                                                \
        }                                                                                        \
    } while (0)
