// The D-Bus wrapper's logging helper (see WrapperLog.h).
#include "WrapperLog.h"

#include <cstdarg>
#include <cstdio>

namespace tarvik_dbus {

// Formats a record into a fixed stack buffer and passes the finished text on; logTo only packs its
// variable arguments for vlogTo.
void vlogTo(TarvikLogFn log, int level, const char *component, const char *format, va_list args) {
    if (log == nullptr) return;
    char text[1024];
    std::vsnprintf(text, sizeof(text), format, args);
    log(level, "TarvikWrapper", component, "", "", "%s", text);
}

void logTo(TarvikLogFn log, int level, const char *component, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vlogTo(log, level, component, format, args);
    // Ended here because vlogTo leaves va_end to its callers.
    va_end(args);
}

}  // namespace tarvik_dbus
