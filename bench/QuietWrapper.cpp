// A wrapper library that keeps nothing: sendMessage accepts every record and
// drops it, the queries know no application. bench_plugin loads a copy of
// the plug-in beside it for its rows of several threads at once, so that
// nothing shared between the threads is left but the plug-in's own (the
// stand-in wrapper copies every record it is sent into its list under one
// lock).
//
// Threads: no state, so any number of calls at once.
#include "plexor/tarvik_wrapper.h"

extern "C" {

int32_t initializeTarvik(TarvikLogFn, const char *, TarvikReceiveFn) {
    return 0;
}

void closeTarvik(void) {}

int32_t sendMessage(TarvikWrapperMsg *msg) {
    return msg != nullptr ? 0 : 1;
}

int32_t getAppPathLen(const char *) {
    return 0;
}

void getAppPath(const char *, char *buffer, int32_t *size) {
    if (buffer != nullptr && size != nullptr && *size > 0) buffer[0] = '\0';
}

bool launchApp(const char *, bool *, const char *) {
    return false;
}

bool isAppInstalled(const char *) {
    return false;
}

bool isAppRunning(const char *) {
    return false;
}

int32_t getProcessId(const char *) {
    return -1;
}

}  // extern "C"
