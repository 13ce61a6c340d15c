// What the StringUtils sources share. Internal to the utility library.
#pragma once

#include "utils/UtilsLogging.h"

// Logs a StringUtils warning by the utility library's rule; `logger` is the
// caller's own (untyped) logger object, may be null.
#define STRING_UTILS_WARN(logger, ...)                                                          \
    TAMBER_UTILS_LOG(static_cast<::tamber::AbstractLogger *>(logger), ::tamber::LOG_LEVEL_WARN, \
                     "StringUtils", __VA_ARGS__)
