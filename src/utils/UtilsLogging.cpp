// The utility library's two logging slots and their setter.
#include "utils/UtilsLogging.h"

namespace TamberUtils {

std::atomic<LogMessageFn> tamberUtilsLogMessageFnPtr{nullptr};
std::atomic<tamber::AbstractLogger *> tamberUtilsLogger{nullptr};
const char *const kUtilsModuleName = "TamberUtils";

bool SetLogger(void *logMessageFn, void *logger) {
    // The host hands its logging function over as an untyped pointer; POSIX
    // guarantees that object and function pointers convert both ways.
    tamberUtilsLogMessageFnPtr.store(reinterpret_cast<LogMessageFn>(logMessageFn),
                                     std::memory_order_release);
    tamberUtilsLogger.store(static_cast<tamber::AbstractLogger *>(logger),
                            std::memory_order_release);
    return true;
}

}  // namespace TamberUtils
