// The records of recordLogCall, under one lock.
#include "LogRecorder.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace plexor_test {

namespace {

std::mutex gMutex;
std::vector<LogCall> gCalls;

// Building a std::string from a null pointer is undefined, so null is turned into an empty text
// first.
std::string orEmpty(const char *text) {
    return text != nullptr ? text : "";
}

}  // namespace

int recordLogCall(int level, const char *module, const char *component, const char *extra1,
                  const char *extra2, const char *format, ...) {
    LogCall call;
    call.level = level;
    call.module = orEmpty(module);
    call.component = orEmpty(component);
    call.extra1 = orEmpty(extra1);
    call.extra2 = orEmpty(extra2);
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        // The measuring pass uses up args, so the formatting pass needs its own copy.
        va_list again;
        va_copy(again, args);
        const int length = std::vsnprintf(nullptr, 0, format, args);
        if (length > 0) {
            // One byte more for the terminator that vsnprintf writes, dropped again afterwards:
            // "abc" takes 4 bytes, then 3. An empty or failed format leaves the text empty.
            call.text.resize(static_cast<size_t>(length) + 1);
            std::vsnprintf(&call.text[0], call.text.size(), format, again);
            call.text.resize(static_cast<size_t>(length));
        }
        va_end(again);
        va_end(args);
    }
    // Taken only once the record is complete, so threads do not wait for each other's formatting.
    std::lock_guard<std::mutex> lock(gMutex);
    gCalls.push_back(std::move(call));
    return 0;
}

std::vector<LogCall> loggedCalls() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gCalls;
}

void clearLoggedCalls() {
    std::lock_guard<std::mutex> lock(gMutex);
    gCalls.clear();
}

}  // namespace plexor_test
