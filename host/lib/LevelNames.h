// The names of the plug-in's log levels, as its records and the host
// programs show them. Header-only, shared by the host and the tools.
#pragma once

namespace plexor_host {

// "TRACE" for 10 up to "FATAL" for 60; nullptr for any other level, which the
// caller shows in its own way.
inline const char *logLevelName(int level) {
    switch (level) {
        case 10:
            return "TRACE";
        case 20:
            return "DEBUG";
        case 30:
            return "INFO";
        case 40:
            return "WARN";
        case 50:
            return "ERROR";
        case 60:
            return "FATAL";
        default:
            return nullptr;
    }
}

}  // namespace plexor_host
