// The one logging helper of the D-Bus wrapper: formats a record and hands
// it to the plug-in's logging function (module "TarvikWrapper").
#pragma once

#include <cstdarg>

#include "plexor/tarvik_wrapper.h"

namespace tarvik_dbus {

inline constexpr int kLevelDebug = 20;
inline constexpr int kLevelInfo = 30;
inline constexpr int kLevelWarn = 40;
inline constexpr int kLevelError = 50;

// Does nothing when `log` is null. The text is cut at 1023 bytes and passed
// as "%s", so nothing in it is read as a format.
void logTo(TarvikLogFn log, int level, const char *component, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void vlogTo(TarvikLogFn log, int level, const char *component, const char *format, va_list args)
    __attribute__((format(printf, 4, 0)));

}  // namespace tarvik_dbus
