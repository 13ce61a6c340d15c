// One joinable POSIX thread started on a function and an argument.
//
// createNativeThread hands the new thread a heap NativeThreadData record that
// the thread owns from the moment it starts and frees after the function
// returns. The thread stays joinable until waitForFinish joins it; destroying
// the NativeThread object neither joins nor detaches it. Not locked: one owner
// uses an object at a time.
#pragma once

#include <pthread.h>

namespace TamberUtils {

using NativeThreadFn = void (*)(void *);

// The start record of a thread: the function and the argument passed to it.
struct NativeThreadData {
    NativeThreadData(NativeThreadFn function, void *argument) : fn(function), arg(argument) {}
    ~NativeThreadData() {
        fn = nullptr;
        arg = nullptr;
    }
    NativeThreadData(const NativeThreadData &) = delete;
    NativeThreadData &operator=(const NativeThreadData &) = delete;

    NativeThreadFn fn;
    void *arg;
};

// The procedure every thread of NativeThread runs: calls data->fn(data->arg),
// then frees the record. A null record, or one whose fn is null, returns at
// once (the latter is not freed). The exit value carries no meaning.
void *threadProcHandlerMac(void *data);

class NativeThread {
public:
    NativeThread() = default;
    ~NativeThread() = default;
    NativeThread(const NativeThread &) = delete;
    NativeThread &operator=(const NativeThread &) = delete;

    // Starts a joinable thread running fn(arg). False for a null fn or when
    // the thread cannot be created (nothing is leaked then). On success the
    // handle is stored, overwriting any earlier one, and also written to
    // *handleOut when handleOut is not null.
    bool createNativeThread(NativeThreadFn fn, void *arg, pthread_t *handleOut = nullptr);
    // With cancel: a successful cancellation request detaches the thread,
    // clears the handle and returns true at once, without joining. Otherwise joins the thread: the
    // join's result goes to *errorCode when not null, a zero result clears the
    // handle, and the result is true exactly then. False when no thread is
    // held (errorCode untouched).
    bool waitForFinish(int *errorCode = nullptr, bool cancel = false);
    // Suspending a thread is not supported here: always false, does nothing.
    bool suspendNativeThread(int *errorCode);
    // The handle of the thread started last, or pthread_t{} when none is held.
    pthread_t getHandle() const { return mThreadHandle; }

private:
    pthread_t mThreadHandle{};
};

}  // namespace TamberUtils
