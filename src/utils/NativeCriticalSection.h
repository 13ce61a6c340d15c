// A lock: a plain mutex when unnamed, a recursive one when named.
//
// An unnamed section is a default (non-recursive) pthread mutex: the thread
// holding it must leave it before entering it again. A named section is a
// recursive mutex that keeps its name; the holding thread may enter it again
// and must leave it as often as it entered. Only the holder leaves. Failure
// to create the mutex is not detected. NativeCriticalSectionGuard holds a
// section for one scope.
//
// fork: every live section is entered by the forking thread before fork()
// and left in both processes after it (handlers registered when the library
// is loaded), so a child never inherits a section held by a thread it does
// not have, nor the data under it half changed. Rules for users: a thread
// holding a section must not enter another section, nor construct or destroy
// one (fork's handler enters them all, in no particular order). Logging under
// a section is fine: sections are entered before the log writer is stopped
// for the fork.
//
// Threads: enter and leave from any thread; construction and destruction
// take a registry lock of their own, briefly.
#pragma once

#include <pthread.h>

#include <string>

#include "utils/LiveList.h"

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
    friend struct SectionForkGuard;
    friend class LiveList<NativeCriticalSection>;

    std::string mName;
    bool mIsMutex;
    pthread_mutex_t mMutex;
    // The live sections, for the fork handlers.
    LiveList<NativeCriticalSection>::Link mLive;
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
