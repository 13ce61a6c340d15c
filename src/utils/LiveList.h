// LiveList: the objects of one kind alive in this process, for the fork
// handlers that must reach every one of them.
//
// An object links itself in its constructor (add) and out in its destructor
// (remove), through a member `mLive` of type LiveList<T>::Link; T befriends
// LiveList<T>. A LiveList is constant-initialised, so objects made during
// another library's static initialisation, and fork handlers registered when
// the library is loaded, find it ready.
//
// Threads: add and remove take the list's mutex. A fork handler takes it in
// its prepare step (lock), walks the list (each) and gives it back in the
// parent and in the child (unlock), so no object comes or goes meanwhile.
#pragma once

#include <mutex>

namespace TamberUtils {

template <typename T>
class LiveList {
public:
    // An object's place in the list.
    struct Link {
        T *previous = nullptr;
        T *next = nullptr;
    };

    constexpr LiveList() = default;
    LiveList(const LiveList &) = delete;
    LiveList &operator=(const LiveList &) = delete;

    void add(T &object) {
        std::lock_guard<std::mutex> guard(mMutex);
        object.mLive.next = mHead;
        if (mHead != nullptr) mHead->mLive.previous = &object;
        mHead = &object;
    }

    void remove(T &object) {
        std::lock_guard<std::mutex> guard(mMutex);
        if (object.mLive.previous != nullptr)
            object.mLive.previous->mLive.next = object.mLive.next;
        else
            mHead = object.mLive.next;
        if (object.mLive.next != nullptr) object.mLive.next->mLive.previous = object.mLive.previous;
        object.mLive = Link{};
    }

    void lock() { mMutex.lock(); }
    void unlock() { mMutex.unlock(); }

    // Calls fn(object) for every object, the last added first; with the list
    // locked.
    template <typename Fn>
    void each(Fn fn) const {
        for (T *object = mHead; object != nullptr; object = object->mLive.next)
            fn(*object);
    }

private:
    std::mutex mMutex;
    T *mHead = nullptr;
};

}  // namespace TamberUtils
