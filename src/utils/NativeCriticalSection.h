// A lock: a plain mutex when unnamed, a recursive one when named.
//
// An unnamed section is a default (non-recursive) pthread mutex: the thread
// holding it must leave it before entering it again. A named section is a
// recursive mutex that keeps its name; the holding thread may enter it again
// and must leave it as often as it entered. Only the holder leaves. Failure
// to create the mutex is not detected. NativeCriticalSectionGuard holds a
// section for one scope.
#pragma once

#include <pthread.h>

#include <string>

namespace TamberUtils {

class NativeCriticalSection {
public:
    explicit NativeCriticalSection(std::string name = std::string());
    ~NativeCriticalSection();
    NativeCriticalSection(const NativeCriticalSection &) = delete;
    NativeCriticalSection &operator=(const NativeCriticalSection &) = delete;

    void enter();
    void leave();
    const std::string &getName() const { return mName; }
    bool isRecursive() const { return !mIsMutex; }

private:
    std::string mName;
    bool mIsMutex;
    pthread_mutex_t mMutex;
};

// Enters the section on construction and leaves it on destruction.
class NativeCriticalSectionGuard {
public:
    explicit NativeCriticalSectionGuard(NativeCriticalSection &section) : mSection(section) {
        mSection.enter();
    }
    ~NativeCriticalSectionGuard() { mSection.leave(); }
    NativeCriticalSectionGuard(const NativeCriticalSectionGuard &) = delete;
    NativeCriticalSectionGuard &operator=(const NativeCriticalSectionGuard &) = delete;

private:
    NativeCriticalSection &mSection;
};

}  // namespace TamberUtils
