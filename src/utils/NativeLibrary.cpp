// Loading a dynamic library with dlopen and looking up its symbols.
#include "utils/NativeLibrary.h"

#include <dlfcn.h>

namespace TamberUtils {

NativeLibrary::~NativeLibrary() {
    if (mLibHandle != nullptr) ::dlclose(mLibHandle);
    mLibHandle = nullptr;
}

bool NativeLibrary::loadLibraryWithPath(const std::string &path) {
    if (mLibHandle != nullptr) return true;
    mLibHandle = ::dlopen(path.c_str(), RTLD_NOW);
    return mLibHandle != nullptr;
}

void *NativeLibrary::getMethodHandle(const char *symbol) {
    // Where RTLD_DEFAULT is a null pointer, as in glibc, dlsym on a null handle would search the
    // global scope instead of failing.
    if (mLibHandle == nullptr || symbol == nullptr) return nullptr;
    return ::dlsym(mLibHandle, symbol);
}

void *NativeLibrary::getMethodHandle(const std::string &path, const char *symbol) {
    // After a first load, a call with another path still searches the library already held.
    if (mLibHandle == nullptr) {
        mLibHandle = ::dlopen(path.c_str(), RTLD_NOW);
        if (mLibHandle == nullptr) return nullptr;
    }
    return getMethodHandle(symbol);
}

bool NativeLibrary::unloadLibrary() {
    if (mLibHandle == nullptr) return false;
    if (::dlclose(mLibHandle) != 0) return false;
    // Without this reset the destructor would close the same handle a second time.
    mLibHandle = nullptr;
    return true;
}

}  // namespace TamberUtils
