// The stand-in wrapper seen from a fuzz target that links the plug-in
// statically (the plug-in loads the stand-in from beside the executable).
#pragma once

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "TarvikStubClient.h"

namespace plexor_fuzz {

// The stand-in wrapper the statically linked plug-in loaded from beside the
// executable keeps a deep copy of every record sent to it, for tests to read;
// a fuzz target empties that record after each input.
inline void resetStandInWrapper() {
    static tarvik_stub::TarvikStubClient *const client = [] {
        char exe[PATH_MAX] = {};
        const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        std::string path(exe, length > 0 ? static_cast<size_t>(length) : 0);
        path.resize(path.find_last_of('/') + 1);  // "" when there is no folder
        // Kept for the life of the process, as the plug-in's own handle is.
        static tarvik_stub::TarvikStubClient stub(path + "TarvikWrapper.so");
        if (!stub.ok()) {
            std::fprintf(stderr, "stand-in wrapper: %s\n", stub.error().c_str());
            std::abort();
        }
        return &stub;
    }();
    client->reset();
}

}  // namespace plexor_fuzz
