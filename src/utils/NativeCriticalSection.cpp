// Plain and recursive pthread mutexes behind one small lock class, and the
// fork handlers that hold every live one across fork().
#include "utils/NativeCriticalSection.h"

#include <mutex>
#include <utility>

namespace TamberUtils {

namespace {

// The sections alive in this process. Constant-initialised, so a section
// made during another library's static initialisation finds them ready.
LiveList<NativeCriticalSection> gLive;

}  // namespace

// Around fork(): the forking thread enters every live section, so none is
// held by a thread the child lacks, then leaves them in the parent and in the
// child (where it is the only thread, and the holder of each).
struct SectionForkGuard {
    static void prepare() {
        gLive.lock();
        gLive.each([](NativeCriticalSection &section) { ::pthread_mutex_lock(&section.mMutex); });
    }
    static void after() {
        gLive.each([](NativeCriticalSection &section) { ::pthread_mutex_unlock(&section.mMutex); });
        gLive.unlock();
    }
};

namespace {

// Registered when the library is loaded: a registration on first use racing
// with fork() would leave the child waiting for an initialisation that only
// the parent finishes. Prepare handlers run in the reverse order of their
// registration, and this layer is linked, and so initialised, after the
// logging layer: sections are entered before the log writer stops for the
// fork, so a holder that is logging finishes and leaves its section.
[[maybe_unused]] const int kForkHandlers =
    ::pthread_atfork(SectionForkGuard::prepare, SectionForkGuard::after, SectionForkGuard::after);

}  // namespace

NativeCriticalSection::NativeCriticalSection(std::string name)
    : mName(std::move(name)), mIsMutex(mName.empty()) {
    if (mIsMutex) {
        ::pthread_mutex_init(&mMutex, nullptr);
    } else {
        pthread_mutexattr_t attr;
        ::pthread_mutexattr_init(&attr);
        ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        ::pthread_mutex_init(&mMutex, &attr);
        ::pthread_mutexattr_destroy(&attr);
    }
    gLive.add(*this);
}

NativeCriticalSection::~NativeCriticalSection() {
    gLive.remove(*this);
    ::pthread_mutex_destroy(&mMutex);
}

void NativeCriticalSection::enter() {
    ::pthread_mutex_lock(&mMutex);
}

void NativeCriticalSection::leave() {
    ::pthread_mutex_unlock(&mMutex);
}

}  // namespace TamberUtils
