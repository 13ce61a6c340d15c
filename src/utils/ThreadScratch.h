// ThreadScratch: objects a thread reuses from one call to the next, so that a
// hot path keeps the capacity of its strings instead of allocating anew.
//
// A lease hands out one object of this thread for its own lifetime. Leases
// nest: a call that re-enters the same path on the same thread (the host may
// call the plug-in back from inside its own send callback) gets the next
// object of the thread's stack, never one an outer call still uses. The
// object keeps whatever the previous holder left in it; the holder sets
// every member it reads. `Release`, when given, runs on the object as each
// lease ends (to give back storage too large to keep, say); each `Release`
// has a stack of its own.
//
// Threads: each thread has its own stack; a lease must end on the thread
// that took it, in the reverse order of taking. Objects live until their
// thread ends; in a shared library, the C runtime keeps the library loaded
// (after dlclose too) until every thread that holds such objects has ended,
// so that their destructors can still run.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace TamberUtils {

// The release step of a lease that gives back nothing.
template <typename T>
void keepAsIs(T &) {}

template <typename T, void (*Release)(T &) = keepAsIs<T>>
class ThreadScratch {
public:
    ThreadScratch() : mStack(stack()) {
        if (mStack.depth == mStack.objects.size()) mStack.objects.push_back(std::make_unique<T>());
        mObject = mStack.objects[mStack.depth].get();
        ++mStack.depth;
    }
    ~ThreadScratch() {
        Release(*mObject);
        --mStack.depth;
    }
    ThreadScratch(const ThreadScratch &) = delete;
    ThreadScratch &operator=(const ThreadScratch &) = delete;

    T &operator*() const { return *mObject; }
    T *operator->() const { return mObject; }

private:
    struct Stack {
        // Each object on the heap, so that growing the vector never moves
        // an object an outer lease still holds.
        std::vector<std::unique_ptr<T>> objects;
        size_t depth = 0;
    };

    static Stack &stack() {
        thread_local Stack perThread;
        return perThread;
    }

    Stack &mStack;
    T *mObject = nullptr;
};

}  // namespace TamberUtils
