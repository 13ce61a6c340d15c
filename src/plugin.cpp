// The plug-in's code lives in the subsystem libraries linked into it whole;
// this unit gives the module target a source of its own and stamps the
// project's version into the file, where `strings` or a debugger finds it.
// The plug-in is loaded with dlopen by its file name, so it has no soname to
// carry the version.
#include "plexor/version.h"

extern "C" {
__attribute__((used)) const char plexorVersionStamp[] = "Plexor plug-in " PLEXOR_VERSION;
}
