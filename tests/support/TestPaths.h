// Where the build put the plug-in, the stand-in wrapper and the host program:
// $PLEXOR_BIN_DIR, set by the test runner, else the current folder.
#pragma once

#include <cstdlib>
#include <string>

namespace plexor_test {

inline std::string binDir() {
    const char *dir = std::getenv("PLEXOR_BIN_DIR");
    return dir != nullptr ? dir : ".";
}

}  // namespace plexor_test
