// A dynamic library loaded by path, and lookup of its functions.
//
// The object owns the loader handle: the destructor closes the library, and
// unloadLibrary may close it earlier, after which the object can load again.
// Derived classes find the handle as the first field (the class has no
// virtual operations). Not locked: one owner uses an object at a time. The
// loader's error text after a failed load is read by the caller (dlerror).
#pragma once

#include <string>

namespace TamberUtils {

class NativeLibrary {
public:
    NativeLibrary() = default;
    ~NativeLibrary();
    NativeLibrary(const NativeLibrary &) = delete;
    NativeLibrary &operator=(const NativeLibrary &) = delete;

    // Opens the library with RTLD_NOW unless one is already loaded, in which
    // case the path is ignored and the result is true. True when loaded.
    bool loadLibraryWithPath(const std::string &path);
    // dlsym on the loaded library; null when nothing is loaded or the
    // symbol is missing. Never loads.
    void *getMethodHandle(const char *symbol);
    // Loads `path` first when nothing is loaded (null when that fails), then
    // looks the symbol up.
    void *getMethodHandle(const std::string &path, const char *symbol);
    bool isLoaded() const { return mLibHandle != nullptr; }
    // Closes the library: false when nothing is loaded or dlclose fails (the
    // handle is then kept); true and the handle cleared otherwise.
    bool unloadLibrary();

protected:
    void *mLibHandle = nullptr;
};

}  // namespace TamberUtils
