// DbusEndpoint: the event loop and the reading role — the loop thread, the
// callers that wait for a reply and read the bus meanwhile, and the queue of
// incoming records the loop delivers (see DbusEndpoint.h for the threads).
//
// Reading the bus is a role: its holder alone processes messages and waits
// on the connection. A caller waiting for a reply takes it from the loop
// thread (mReader), and the loop's epoll set stops watching the connection,
// so the reply wakes the very thread that waits for it and nothing else.
// Callers that find another caller reading sleep on their own condition
// variable until the reader has processed their reply or hands the role on;
// the last one hands it back to the loop. Incoming records are queued under
// the lock and delivered by the loop thread alone, with the lock released —
// a callback that sends is just another caller.
//
// A reader never sleeps longer than a call may wait for its reply, so a new
// call need not wake it to have its timeout seen; senders wake the reader
// only when sd-bus has bytes left to write (mWakeFd for a reading caller,
// mLoopWakeFd for the loop, which also hears of queued records and stop).

#include "DbusEndpointInternal.h"

namespace tarvik_dbus {

using namespace endpoint_detail;

void DbusEndpoint::wake(int fd) {
    if (fd < 0) return;
    const uint64_t one = 1;
    // A full counter wakes the poller just as well.
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof(one));
}

void DbusEndpoint::drain(int fd) {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof(count));
}

void DbusEndpoint::wakeIfUnsent() {
    if (mBus == nullptr || (sd_bus_get_events(mBus) & POLLOUT) == 0) return;
    wake(mReader != nullptr ? mWakeFd : mLoopWakeFd);
}

void DbusEndpoint::watchBus(bool watch) {
    if (mEpollFd < 0 || mBus == nullptr) return;
    epoll_event event{};
    // The connection stays in the set for its life, so handing the reading
    // role back and forth is one EPOLL_CTL_MOD each way. Unwatched it asks for
    // nothing; the kernel still reports a hang-up, which, one-shot, wakes the
    // loop once at most.
    event.events = watch ? static_cast<uint32_t>(busEvents(mBus)) | EPOLLIN : EPOLLONESHOT;
    if (mBusRegistered && watch == mBusWatched && (!watch || event.events == mBusEvents)) return;
    event.data.fd = sd_bus_get_fd(mBus);
    const int op = mBusRegistered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(mEpollFd, op, event.data.fd, &event) == 0) {
        mBusRegistered = true;
        mBusWatched = watch;
        mBusEvents = event.events;
    }
}

void DbusEndpoint::takeReading(PendingCall *caller) {
    mReader = caller;
    // The loop's poll must not wake for what the caller reads.
    watchBus(false);
}

void DbusEndpoint::handReadingOn(const PendingCall *self) {
    for (PendingCall *caller : mCallers) {
        if (caller != self && !caller->done) {
            mReader = caller;
            caller->changed.notify_one();
            return;
        }
    }
    mReader = nullptr;
    if (mStopping || mBroken) return;
    watchBus(true);
    // Messages sd-bus has read but not processed would not wake the loop.
    uint64_t until = UINT64_MAX;
    if (sd_bus_get_timeout(mBus, &until) >= 0 && until == 0) wake(mLoopWakeFd);
}

void DbusEndpoint::signalCompleted(std::unique_lock<std::mutex> &lock) {
    if (mCompleted.empty()) return;
    std::vector<std::shared_ptr<PendingCall>> completed;
    completed.swap(mCompleted);
    // Outside the lock, so a woken caller does not run into it at once.
    lock.unlock();
    for (const auto &pending : completed)
        pending->changed.notify_one();
    completed.clear();
    lock.lock();
    reuseCompleted(completed);
}

void DbusEndpoint::reuseCompleted(std::vector<std::shared_ptr<PendingCall>> &spare) {
    // The emptied buffer goes back, so replies do not allocate one each.
    if (mCompleted.empty() && mCompleted.capacity() < spare.capacity()) mCompleted.swap(spare);
}

bool DbusEndpoint::processOnce() {
    const int r = sd_bus_process(mBus, nullptr);
    if (r >= 0) return r > 0;
    if (!mBroken)
        logTo(mOptions.log, kLevelError, kComponent, "Connection to the bus lost: %s",
              std::strerror(-r));
    mBroken = true;
    watchBus(false);
    mChanged.notify_all();
    wake(mLoopWakeFd);
    for (PendingCall *caller : mCallers)
        caller->changed.notify_one();
    return false;
}

int DbusEndpoint::readerTimeoutMs() {
    uint64_t until = UINT64_MAX;
    if (sd_bus_get_timeout(mBus, &until) < 0) until = UINT64_MAX;
    // Any call made while the reader sleeps times out after it wakes.
    return pollTimeoutMs(std::min(until, monotonicUsec() + kCallTimeoutUsec));
}

void DbusEndpoint::run() {
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mStopping) {
        if (!mDeliveries.empty()) {
            Delivery delivery = std::move(mDeliveries.front());
            mDeliveries.pop_front();
            lock.unlock();
            tCallbackOf = this;
            tDelivering = {this, &delivery.sender, &delivery.appId, &delivery.appVersion};
            try {
                if (delivery.focus) {
                    if (mFocus) mFocus();
                } else if (mReceive) {
                    TarvikWrapperMsg msg{};
                    msg.name = delivery.name.c_str();
                    msg.data = delivery.data.c_str();
                    msg.appID = delivery.appId.c_str();
                    msg.appVersion = delivery.appVersion.c_str();
                    msg.noForward = delivery.noForward;
                    mReceive(msg);
                }
            } catch (...) {
                logTo(mOptions.log, kLevelError, kComponent,
                      "A receive callback threw; the record is dropped");
            }
            tCallbackOf = nullptr;
            tDelivering = Delivering{};
            lock.lock();
            continue;
        }
        if (mBroken) {
            if (!reconnect(lock)) break;
            continue;
        }
        int timeout = -1;
        if (mReader == nullptr) {
            // The loop reads: everything there is, then it waits for more.
            bool more = true;
            while (more && mDeliveries.empty() && !mStopping && mReader == nullptr)
                more = processOnce();
            signalCompleted(lock);
            if (!mDeliveries.empty() || mStopping || mReader != nullptr) continue;
            if (more) continue;
            watchBus(true);
            timeout = readerTimeoutMs();
        }
        const int epollFd = mEpollFd;
        lock.unlock();
        epoll_event events[4];
        const int n = ::epoll_wait(epollFd, events, 4, timeout);
        for (int i = 0; i < n; ++i)
            if (events[i].data.fd == mWakeFd || events[i].data.fd == mLoopWakeFd)
                drain(events[i].data.fd);
        lock.lock();
    }
}

bool DbusEndpoint::call(std::unique_lock<std::mutex> &lock, sd_bus_message *message,
                        sd_bus_message **reply, std::string *errorName) {
    if (reply != nullptr) *reply = nullptr;
    if (mBus == nullptr || mStopping || mBroken) {
        sd_bus_message_unref(message);
        return false;
    }
    std::shared_ptr<PendingCall> shared = std::make_shared<PendingCall>();
    PendingCall &pending = *shared;
    pending.endpoint = this;
    sd_bus_slot *slot = nullptr;
    const int r =
        sd_bus_call_async(mBus, &slot, message, &DbusEndpoint::onReply, &pending, kCallTimeoutUsec);
    sd_bus_message_unref(message);
    if (r < 0) return false;
    wakeIfUnsent();
    ++mWaiting;
    mCallers.push_back(&pending);
    if (mReader == nullptr) takeReading(&pending);
    const auto stop = [&pending, this] { return pending.done || mStopping || mBroken; };
    while (!stop()) {
        if (mReader == nullptr) takeReading(&pending);
        if (mReader != &pending) {
            pending.changed.wait(lock);
            continue;
        }
        if (processOnce()) continue;
        if (stop()) break;
        pollfd fds[2] = {};
        fds[0].fd = sd_bus_get_fd(mBus);
        fds[0].events = static_cast<short>(busEvents(mBus) | POLLIN);
        fds[1].fd = mWakeFd;
        fds[1].events = POLLIN;
        const int timeout = readerTimeoutMs();
        std::vector<std::shared_ptr<PendingCall>> completed;
        completed.swap(mCompleted);
        lock.unlock();
        for (const auto &done : completed)
            done->changed.notify_one();
        completed.clear();
        if (::poll(fds, 2, timeout) > 0 && (fds[1].revents & POLLIN) != 0) drain(fds[1].fd);
        lock.lock();
        reuseCompleted(completed);
    }
    if (mReader == &pending) handReadingOn(&pending);
    // Cancels the callback when no reply came.
    sd_bus_slot_unref(slot);
    mCallers.erase(std::find(mCallers.begin(), mCallers.end(), &pending));
    --mWaiting;
    if (mStopping || mBroken) mChanged.notify_all();
    // A reader's own reply needs no signal.
    if (!mCompleted.empty() && mCompleted.back().get() == &pending) mCompleted.pop_back();
    signalCompleted(lock);
    if (reply != nullptr)
        *reply = pending.reply;
    else
        sd_bus_message_unref(pending.reply);
    if (errorName != nullptr) *errorName = pending.error;
    return pending.done && pending.ok;
}

int DbusEndpoint::onReply(sd_bus_message *m, void *userdata, sd_bus_error *) {
    auto *pending = static_cast<PendingCall *>(userdata);
    pending->done = true;
    pending->ok = !sd_bus_message_is_method_error(m, nullptr);
    if (pending->ok) {
        pending->reply = sd_bus_message_ref(m);
    } else {
        const sd_bus_error *error = sd_bus_message_get_error(m);
        if (error != nullptr && error->name != nullptr) pending->error = error->name;
    }
    // Signalled by the reader once it lets go of the lock.
    pending->endpoint->mCompleted.push_back(pending->shared_from_this());
    return 0;
}

void DbusEndpoint::queue(Delivery delivery) {
    mDeliveries.push_back(std::move(delivery));
    // The loop, when it is not the one reading, waits in its epoll set.
    if (mReader != nullptr) wake(mLoopWakeFd);
}

}  // namespace tarvik_dbus
