// A logging function for tests that records every call, for any code that
// takes a LogMessageFn (the host's logging slot, the utility library's).
//
// Threads: recordLogCall may be called from several threads at once; the
// records are process-wide and guarded by one lock.
#pragma once

#include <string>
#include <vector>

namespace plexor_test {

// One call, the format applied; a null text is recorded as "".
struct LogCall {
    int level = 0;
    std::string module;
    std::string component;
    std::string extra1;
    std::string extra2;
    std::string text;
};

// Has the shape of LogMessageFn; always returns 0.
int recordLogCall(int level, const char *module, const char *component, const char *extra1,
                  const char *extra2, const char *format, ...)
    __attribute__((format(printf, 6, 7)));

// The calls recorded since the last clear, oldest first.
std::vector<LogCall> loggedCalls();
void clearLoggedCalls();

}  // namespace plexor_test
