// Joinable POSIX threads and their start procedure.
#include "utils/NativeThread.h"

#include <memory>

namespace TamberUtils {

void *threadProcHandlerMac(void *data) {
    auto *record = static_cast<NativeThreadData *>(data);
    if (record == nullptr || record->fn == nullptr) return nullptr;
    std::unique_ptr<NativeThreadData> owned(record);
    owned->fn(owned->arg);
    return nullptr;
}

bool NativeThread::createNativeThread(NativeThreadFn fn, void *arg, pthread_t *handleOut) {
    if (fn == nullptr) return false;

    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);

    auto record = std::make_unique<NativeThreadData>(fn, arg);
    pthread_t thread{};
    const int rc = ::pthread_create(&thread, &attr, threadProcHandlerMac, record.get());
    ::pthread_attr_destroy(&attr);
    if (rc != 0) return false;

    // The record belongs to the new thread from here on.
    record.release();
    mThreadHandle = thread;
    if (handleOut != nullptr) *handleOut = thread;
    return true;
}

bool NativeThread::waitForFinish(int *errorCode, bool cancel) {
    if (mThreadHandle == pthread_t{}) return false;
    if (cancel && ::pthread_cancel(mThreadHandle) == 0) {
        // Nobody joins a cancelled thread, so it is detached: its resources
        // are released when it ends instead of staying behind for good.
        ::pthread_detach(mThreadHandle);
        mThreadHandle = pthread_t{};
        return true;
    }
    const int rc = ::pthread_join(mThreadHandle, nullptr);
    if (rc == 0) mThreadHandle = pthread_t{};
    if (errorCode != nullptr) *errorCode = rc;
    return rc == 0;
}

bool NativeThread::suspendNativeThread(int *) {
    return false;
}

}  // namespace TamberUtils
