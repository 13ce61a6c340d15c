// Compiled, not run: PLEXOR_LOG has the compiler check its format against its
// arguments. With PLEXOR_WRONG_ARGUMENT the argument does not fit the format
// and the compile must fail; without it, the same call compiles cleanly.
#include "logging/LoggingGlobals.h"

void logOneRecord(const char *name, int count) {
#ifdef PLEXOR_WRONG_ARGUMENT
    PLEXOR_LOG(tamber::LOG_LEVEL_INFO, "FormatCheck", "%s has %d types", count, name);
#else
    PLEXOR_LOG(tamber::LOG_LEVEL_INFO, "FormatCheck", "%s has %d types", name, count);
#endif
}
