// Plain and recursive pthread mutexes behind one small lock class.
#include "utils/NativeCriticalSection.h"

#include <utility>

namespace TamberUtils {

// mIsMutex reads the member mName, not the parameter, which has already been moved from; this
// relies on mName being declared before mIsMutex in the class.
NativeCriticalSection::NativeCriticalSection(std::string name)
    : mName(std::move(name)), mIsMutex(mName.empty()) {
    if (mIsMutex) {
        ::pthread_mutex_init(&mMutex, nullptr);
        return;
    }
    // The attributes matter only while pthread_mutex_init runs, so they are destroyed right after
    // it.
    pthread_mutexattr_t attr;
    ::pthread_mutexattr_init(&attr);
    ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    ::pthread_mutex_init(&mMutex, &attr);
    ::pthread_mutexattr_destroy(&attr);
}

NativeCriticalSection::~NativeCriticalSection() {
    ::pthread_mutex_destroy(&mMutex);
}

void NativeCriticalSection::enter() {
    ::pthread_mutex_lock(&mMutex);
}

void NativeCriticalSection::leave() {
    ::pthread_mutex_unlock(&mMutex);
}

}  // namespace TamberUtils
