// The log levels every logging path of the plug-in shares: the numbers the
// host's logging function receives (10 TRACE ... 60 FATAL) and NONE, which
// admits nothing.
#pragma once

namespace tamber {

enum Log_Level : int {
    LOG_LEVEL_TRACE = 10,
    LOG_LEVEL_DEBUG = 20,
    LOG_LEVEL_INFO = 30,
    LOG_LEVEL_WARN = 40,
    LOG_LEVEL_ERROR = 50,
    LOG_LEVEL_FATAL = 60,
    LOG_LEVEL_NONE = 70,
};

}  // namespace tamber
