// DbusEndpoint: connection, names, exported object and event loop of one
// application on the bus (see DbusEndpoint.h for the protocol and threads).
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

#include "DbusEndpoint.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "BusNames.h"

namespace tarvik_dbus {

namespace {

constexpr char kModule[] = "TarvikWrapper";
constexpr char kComponent[] = "DbusEndpoint";
constexpr int kLevelDebug = 20;
constexpr int kLevelInfo = 30;
constexpr int kLevelWarn = 40;
constexpr int kLevelError = 50;

// How long a record or query waits for its answer.
constexpr uint64_t kCallTimeoutUsec = 10ULL * 1000 * 1000;

constexpr char kBusDaemon[] = "org.freedesktop.DBus";
constexpr char kBusDaemonPath[] = "/org/freedesktop/DBus";
constexpr char kErrorUnknownSender[] = "org.plexor.tarvik.Error.UnknownSender";
constexpr char kErrorNotAllowed[] = "org.plexor.tarvik.Error.NotAllowed";
constexpr char kForwardMarker[] = "tarvik.SuiteMessage.ForwardMessageToService+";

constexpr char kOwnerMatch[] =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0namespace='org.plexor.tarvik'";
constexpr char kBroadcastMatch[] =
    "type='signal',path='/org/plexor/tarvik',interface='org.plexor.tarvik.Endpoint',"
    "member='Broadcast'";

// The endpoint whose callback runs on this thread.
thread_local const DbusEndpoint *tCallbackOf = nullptr;

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool inNamespace(const std::string &name) {
    return name == kNamespace ||
           (startsWith(name, kNamespace) && name.size() > sizeof(kNamespace) - 1 &&
            name[sizeof(kNamespace) - 1] == '.');
}

// One byte-array argument into `out`; fails on a NUL byte, since the
// receiver hands the text on as a C string.
int readText(sd_bus_message *m, std::string &out) {
    const void *bytes = nullptr;
    size_t size = 0;
    int r = sd_bus_message_read_array(m, 'y', &bytes, &size);
    if (r < 0) return r;
    if (r == 0) return -EBADMSG;
    if (size != 0 && std::memchr(bytes, 0, size) != nullptr) return -EINVAL;
    out.assign(size != 0 ? static_cast<const char *>(bytes) : "", size);
    return 0;
}

int appendText(sd_bus_message *m, std::string_view text) {
    return sd_bus_message_append_array(m, 'y', text.data(), text.size());
}

std::string_view textOf(const char *text) {
    return text != nullptr ? std::string_view(text) : std::string_view();
}

// What sd-bus waits for on the connection; nothing once it is closed.
short busEvents(sd_bus *bus) {
    const int events = sd_bus_get_events(bus);
    return static_cast<short>(events > 0 ? events : 0);
}

uint64_t monotonicUsec() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000ULL +
           static_cast<uint64_t>(now.tv_nsec) / 1000;
}

int pollTimeoutMs(uint64_t until) {
    if (until == UINT64_MAX) return -1;
    const uint64_t now = monotonicUsec();
    if (until <= now) return 0;
    const uint64_t ms = (until - now + 999) / 1000;
    return ms > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

// A reply awaited by call(). Shared, so that the reader may signal it after
// unlocking even when the caller has already gone.
struct DbusEndpoint::PendingCall : std::enable_shared_from_this<PendingCall> {
    DbusEndpoint *endpoint = nullptr;
    bool done = false;
    bool ok = false;
    sd_bus_message *reply = nullptr;
    // Signalled with the endpoint's mutex held: reply, reading role free, stop.
    std::condition_variable changed;
};

DbusEndpoint::~DbusEndpoint() {
    close();
}

void DbusEndpoint::logf(int level, const char *format, ...) const {
    TarvikLogFn log = mOptions.log;
    if (log == nullptr) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    log(level, kModule, kComponent, "", "", "%s", text);
}

int DbusEndpoint::fail(const char *what, int error) {
    logf(kLevelError, "%s failed: %s", what, std::strerror(error < 0 ? -error : error));
    closeBus();
    return 1;
}

const sd_bus_vtable *DbusEndpoint::vtable() {
    static const sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD_WITH_NAMES("Deliver", "ayay", SD_BUS_PARAM(name) SD_BUS_PARAM(data), "", ,
                                 &DbusEndpoint::onDeliver, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD_WITH_NAMES("Forward", "ayayayay",
                                 SD_BUS_PARAM(name) SD_BUS_PARAM(data) SD_BUS_PARAM(appID)
                                     SD_BUS_PARAM(appVersion),
                                 "", , &DbusEndpoint::onForward, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Focus", "", "", &DbusEndpoint::onFocus, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL_WITH_NAMES("Broadcast", "ayay", SD_BUS_PARAM(name) SD_BUS_PARAM(data), 0),
        SD_BUS_VTABLE_END};
    return table;
}

int DbusEndpoint::open(const EndpointOptions &options, ReceiveFn receive, FocusFn focus) {
    std::lock_guard<std::mutex> lifecycle(mLifecycleMutex);
    std::unique_lock<std::mutex> lock(mMutex);
    if (mBus != nullptr) {
        logf(kLevelError, "Endpoint for %s is already open", mOptions.appId.c_str());
        return 1;
    }
    mOptions = options;
    mReceive = std::move(receive);
    mFocus = std::move(focus);
    mStopping = false;
    mBroken = false;
    mReader = nullptr;
    mBusRegistered = false;
    mBusWatched = false;
    mBusEvents = 0;
    mLastAddressee.clear();
    mLastDestination.clear();
    mWaiting = 0;
    mDeliveries.clear();
    mOwnerOf.clear();
    mNamesOf.clear();
    mIdentityOf.clear();
    mOwnedNames.clear();
    mServiceOwner = false;

    std::vector<std::pair<std::string, uint64_t>> names;
    std::optional<std::string> appName = appBusName(options.appId);
    std::optional<std::string> versionName = versionBusName(options.appId, options.version);
    std::optional<std::string> pluginName = pluginBusName(options.appId);
    if (!appName || !versionName || !pluginName) {
        logf(kLevelError, "Application id \"%s\" (version \"%s\") cannot be named on the bus",
             options.appId.c_str(), options.version.c_str());
        return 1;
    }
    names.emplace_back(*appName, 0);
    names.emplace_back(*versionName, 0);
    if (options.pluginInstance) names.emplace_back(*pluginName, 0);

    int r = 0;
    if (options.address.empty()) {
        r = sd_bus_open_user(&mBus);
        if (r < 0) return fail("Connecting to the session bus", r);
    } else {
        r = sd_bus_new(&mBus);
        if (r < 0) return fail("Creating a bus connection", r);
        r = sd_bus_set_address(mBus, options.address.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(mBus, 1);
        if (r >= 0) r = sd_bus_start(mBus);
        if (r < 0) return fail("Connecting to the bus", r);
    }
    const char *unique = nullptr;
    r = sd_bus_get_unique_name(mBus, &unique);
    if (r < 0) return fail("Reading the unique name", r);
    mUniqueName = unique;

    // The ownership match comes before any name is taken or listed, so the
    // mirror misses no change.
    r = sd_bus_add_match(mBus, &mOwnerMatch, kOwnerMatch, &DbusEndpoint::onNameOwnerChanged, this);
    if (r < 0) return fail("Subscribing to name owner changes", r);
    r = sd_bus_add_match(mBus, &mBroadcastMatch, kBroadcastMatch, &DbusEndpoint::onBroadcast, this);
    if (r < 0) return fail("Subscribing to broadcasts", r);
    r = sd_bus_add_object_vtable(mBus, &mVtableSlot, kObjectPath, kInterface, vtable(), this);
    if (r < 0) return fail("Exporting the endpoint object", r);

    for (const auto &entry : names) {
        r = sd_bus_request_name(mBus, entry.first.c_str(), entry.second);
        if (r == -EEXIST) {
            logf(kLevelError, "Bus name %s is taken: application %s runs already",
                 entry.first.c_str(), options.appId.c_str());
            closeBus();
            return 1;
        }
        if (r < 0) return fail(("Taking the bus name " + entry.first).c_str(), r);
        mOwnedNames.insert(entry.first);
    }
    if (options.serviceInstance) {
        r = sd_bus_request_name(mBus, kServiceName, SD_BUS_NAME_QUEUE);
        if (r < 0) return fail("Queueing for the service name", r);
        mOwnedNames.insert(kServiceName);
        // Ownership itself is logged when the mirror sees it (noteOwner).
        if (r == 0) logf(kLevelInfo, "Queued for the service name %s", kServiceName);
    }
    if (!snapshotNames()) return fail("Listing the names on the bus", EIO);

    mWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    mLoopWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    mEpollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (mWakeFd < 0 || mLoopWakeFd < 0 || mEpollFd < 0)
        return fail("Creating the wake-up descriptors", errno);
    for (int fd : {mWakeFd, mLoopWakeFd}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (::epoll_ctl(mEpollFd, EPOLL_CTL_ADD, fd, &event) != 0)
            return fail("Watching the wake-up descriptors", errno);
    }
    watchBus(true);
    try {
        mLoop = std::thread(&DbusEndpoint::run, this);
    } catch (const std::exception &) {
        return fail("Starting the event loop", EAGAIN);
    }
    logf(kLevelInfo, "Application %s is on the bus as %s (%s)", options.appId.c_str(),
         appName->c_str(), mUniqueName.c_str());
    return 0;
}

bool DbusEndpoint::snapshotNames() {
    char **acquired = nullptr;
    int r = sd_bus_list_names(mBus, &acquired, nullptr);
    if (r < 0) return false;
    for (char **name = acquired; name != nullptr && *name != nullptr; ++name) {
        const std::string text = *name;
        std::free(*name);
        if (!inNamespace(text)) continue;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message *reply = nullptr;
        r = sd_bus_call_method(mBus, kBusDaemon, kBusDaemonPath, kBusDaemon, "GetNameOwner", &error,
                               &reply, "s", text.c_str());
        const char *owner = nullptr;
        // A name released meanwhile is simply not there.
        if (r >= 0 && sd_bus_message_read(reply, "s", &owner) >= 0 && owner != nullptr)
            noteOwner(text, owner);
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
    }
    std::free(acquired);
    return true;
}

bool DbusEndpoint::close() {
    if (tCallbackOf == this) {
        logf(kLevelError, "Closing the endpoint from inside its own callback is refused");
        return false;
    }
    std::lock_guard<std::mutex> lifecycle(mLifecycleMutex);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mBus == nullptr) return true;
        mStopping = true;
        wake(mWakeFd);
        wake(mLoopWakeFd);
        mChanged.notify_all();
        for (PendingCall *caller : mCallers)
            caller->changed.notify_one();
    }
    if (mLoop.joinable()) mLoop.join();

    std::unique_lock<std::mutex> lock(mMutex);
    for (PendingCall *caller : mCallers)
        caller->changed.notify_one();
    // Callers that were reading or waiting see mStopping and leave.
    mChanged.wait(lock, [this] { return mReader == nullptr && mWaiting == 0; });
    if (!mBroken) {
        // The service name first, so the next in its queue takes over at once.
        if (mOwnedNames.count(kServiceName) != 0) sd_bus_release_name(mBus, kServiceName);
        for (const std::string &name : mOwnedNames)
            if (name != kServiceName) sd_bus_release_name(mBus, name.c_str());
    }
    if (!mDeliveries.empty())
        logf(kLevelDebug, "%zu received record(s) dropped at close", mDeliveries.size());
    mDeliveries.clear();
    const std::string appId = mOptions.appId;
    closeBus();
    lock.unlock();
    logf(kLevelInfo, "Application %s has left the bus", appId.c_str());
    return true;
}

void DbusEndpoint::closeBus() {
    mVtableSlot = sd_bus_slot_unref(mVtableSlot);
    mBroadcastMatch = sd_bus_slot_unref(mBroadcastMatch);
    mOwnerMatch = sd_bus_slot_unref(mOwnerMatch);
    if (mBus != nullptr) mBus = sd_bus_flush_close_unref(mBus);
    for (int *fd : {&mWakeFd, &mLoopWakeFd, &mEpollFd}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    mCompleted.clear();
    mUniqueName.clear();
    mOwnedNames.clear();
    mOwnerOf.clear();
    mNamesOf.clear();
    mIdentityOf.clear();
    mServiceOwner = false;
}

bool DbusEndpoint::isOpen() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBus != nullptr && !mStopping && !mBroken;
}

std::string DbusEndpoint::uniqueName() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mUniqueName;
}

bool DbusEndpoint::ownsServiceName() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mServiceOwner;
}

bool DbusEndpoint::insideCallback() {
    return tCallbackOf != nullptr;
}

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
    if (!mBroken) logf(kLevelError, "Connection to the bus lost: %s", std::strerror(-r));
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
                logf(kLevelError, "A receive callback threw; the record is dropped");
            }
            tCallbackOf = nullptr;
            lock.lock();
            continue;
        }
        int timeout = -1;
        if (mReader == nullptr && !mBroken) {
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
                        sd_bus_message **reply) {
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
    if (mStopping) mChanged.notify_all();
    // A reader's own reply needs no signal.
    if (!mCompleted.empty() && mCompleted.back().get() == &pending) mCompleted.pop_back();
    signalCompleted(lock);
    if (reply != nullptr)
        *reply = pending.reply;
    else
        sd_bus_message_unref(pending.reply);
    return pending.done && pending.ok;
}

int DbusEndpoint::onReply(sd_bus_message *m, void *userdata, sd_bus_error *) {
    auto *pending = static_cast<PendingCall *>(userdata);
    pending->done = true;
    pending->ok = !sd_bus_message_is_method_error(m, nullptr);
    if (pending->ok) pending->reply = sd_bus_message_ref(m);
    // Signalled by the reader once it lets go of the lock.
    pending->endpoint->mCompleted.push_back(pending->shared_from_this());
    return 0;
}

int DbusEndpoint::sendCall(std::unique_lock<std::mutex> &lock, const char *destination,
                           const char *member, std::string_view name, std::string_view data,
                           const std::string_view *appId, const std::string_view *appVersion) {
    if (mBus == nullptr) return 1;
    sd_bus_message *m = nullptr;
    int r = sd_bus_message_new_method_call(mBus, &m, destination, kObjectPath, kInterface, member);
    if (r >= 0) r = appendText(m, name);
    if (r >= 0) r = appendText(m, data);
    if (r >= 0 && appId != nullptr) r = appendText(m, *appId);
    if (r >= 0 && appVersion != nullptr) r = appendText(m, *appVersion);
    if (r >= 0) r = sd_bus_message_set_auto_start(m, 0);
    if (r < 0) {
        sd_bus_message_unref(m);
        return 1;
    }
    return call(lock, m) ? 0 : 1;
}

int DbusEndpoint::sendBroadcast(std::unique_lock<std::mutex> &, std::string_view name,
                                std::string_view data) {
    if (mBus == nullptr || mStopping || mBroken) return 1;
    sd_bus_message *m = nullptr;
    int r = sd_bus_message_new_signal(mBus, &m, kObjectPath, kInterface, "Broadcast");
    if (r >= 0) r = appendText(m, name);
    if (r >= 0) r = appendText(m, data);
    if (r >= 0) r = sd_bus_send(mBus, m, nullptr);
    sd_bus_message_unref(m);
    wakeIfUnsent();
    return r < 0 ? 1 : 0;
}

int DbusEndpoint::send(const TarvikWrapperMsg &msg) {
    // The texts are the caller's until send returns; sd-bus copies them.
    const std::string_view name = textOf(msg.name);
    const std::string_view data = textOf(msg.data);
    const std::string_view appId = textOf(msg.appID);
    std::unique_lock<std::mutex> lock(mMutex);
    if (startsWith(name, kForwardMarker)) {
        const std::string_view appVersion = textOf(msg.appVersion);
        return sendCall(lock, kServiceName, "Forward", name.substr(sizeof(kForwardMarker) - 1),
                        data, &appId, &appVersion);
    }
    if (appId.empty()) return sendBroadcast(lock, name, data);
    // Senders mostly address one application after another; its bus name is
    // kept. It is read only before call() lets go of the lock.
    if (mLastDestination.empty() || appId != mLastAddressee) {
        std::optional<std::string> destination = appBusName(appId);
        if (!destination) return 1;
        mLastAddressee.assign(appId);
        mLastDestination = std::move(*destination);
    }
    return sendCall(lock, mLastDestination.c_str(), "Deliver", name, data, nullptr, nullptr);
}

bool DbusEndpoint::callDaemon(const char *member, const std::string &name, sd_bus_message **reply) {
    std::unique_lock<std::mutex> lock(mMutex);
    if (mBus == nullptr) return false;
    sd_bus_message *m = nullptr;
    int r =
        sd_bus_message_new_method_call(mBus, &m, kBusDaemon, kBusDaemonPath, kBusDaemon, member);
    if (r >= 0) r = sd_bus_message_append(m, "s", name.c_str());
    if (r < 0) {
        sd_bus_message_unref(m);
        return false;
    }
    return call(lock, m, reply);
}

bool DbusEndpoint::isAppRunning(const std::string &appId) {
    std::optional<std::string> name = appBusName(appId);
    if (!name) return false;
    sd_bus_message *reply = nullptr;
    int hasOwner = 0;
    if (!callDaemon("NameHasOwner", *name, &reply)) return false;
    const int r = sd_bus_message_read(reply, "b", &hasOwner);
    sd_bus_message_unref(reply);
    return r > 0 && hasOwner != 0;
}

int32_t DbusEndpoint::getProcessId(const std::string &appId) {
    std::optional<std::string> name = appBusName(appId);
    if (!name) return -1;
    sd_bus_message *reply = nullptr;
    uint32_t pid = 0;
    if (!callDaemon("GetConnectionUnixProcessID", *name, &reply)) return -1;
    const int r = sd_bus_message_read(reply, "u", &pid);
    sd_bus_message_unref(reply);
    return r > 0 && pid <= static_cast<uint32_t>(INT32_MAX) ? static_cast<int32_t>(pid) : -1;
}

bool DbusEndpoint::requestFocus(const std::string &appId) {
    std::optional<std::string> destination = appBusName(appId);
    if (!destination) return false;
    std::unique_lock<std::mutex> lock(mMutex);
    if (mBus == nullptr) return false;
    sd_bus_message *m = nullptr;
    int r = sd_bus_message_new_method_call(mBus, &m, destination->c_str(), kObjectPath, kInterface,
                                           "Focus");
    if (r >= 0) r = sd_bus_message_set_auto_start(m, 0);
    if (r < 0) {
        sd_bus_message_unref(m);
        return false;
    }
    return call(lock, m);
}

void DbusEndpoint::queue(Delivery delivery) {
    mDeliveries.push_back(std::move(delivery));
    // The loop, when it is not the one reading, waits in its epoll set.
    if (mReader != nullptr) wake(mLoopWakeFd);
}

void DbusEndpoint::noteOwner(const std::string &name, const std::string &owner) {
    auto previous = mOwnerOf.find(name);
    std::string previousOwner;
    if (previous != mOwnerOf.end()) {
        previousOwner = previous->second;
        mOwnerOf.erase(previous);
        auto names = mNamesOf.find(previousOwner);
        if (names != mNamesOf.end()) {
            names->second.erase(name);
            if (names->second.empty()) mNamesOf.erase(names);
        }
    }
    if (!owner.empty()) {
        mOwnerOf[name] = owner;
        mNamesOf[owner].insert(name);
    }
    for (const std::string *who : std::array<const std::string *, 2>{&previousOwner, &owner}) {
        if (who->empty()) continue;
        std::optional<Identity> identity = computeIdentity(*who);
        if (identity)
            mIdentityOf[*who] = std::move(*identity);
        else
            mIdentityOf.erase(*who);
    }
    if (name == kServiceName) {
        const bool mine = !mUniqueName.empty() && owner == mUniqueName;
        if (mine && !mServiceOwner) logf(kLevelInfo, "Service name %s acquired", kServiceName);
        mServiceOwner = mine;
    }
}

std::optional<DbusEndpoint::Identity> DbusEndpoint::computeIdentity(
    const std::string &owner) const {
    auto names = mNamesOf.find(owner);
    if (names == mNamesOf.end()) return std::nullopt;
    std::optional<Identity> identity;
    // An endpoint owns one address name; should a connection own several,
    // the first in order names it, so the answer does not depend on timing.
    for (const std::string &name : names->second) {
        BusNameInfo info = classifyBusName(name);
        if (info.kind == BusNameInfo::Kind::App) {
            identity = Identity{info.appId, std::string(), false};
            break;
        }
    }
    if (!identity) return std::nullopt;
    for (const std::string &name : names->second) {
        BusNameInfo info = classifyBusName(name);
        if (info.appId != identity->appId) continue;
        if (info.kind == BusNameInfo::Kind::Version) identity->version = info.version;
        if (info.kind == BusNameInfo::Kind::Plugin) identity->plugin = true;
    }
    return identity;
}

const DbusEndpoint::Identity *DbusEndpoint::identify(const char *sender) const {
    if (sender == nullptr) return nullptr;
    auto found = mIdentityOf.find(sender);
    return found != mIdentityOf.end() ? &found->second : nullptr;
}

int DbusEndpoint::onDeliver(sd_bus_message *m, void *userdata, sd_bus_error *) {
    auto *self = static_cast<DbusEndpoint *>(userdata);
    const Identity *sender = self->identify(sd_bus_message_get_sender(m));
    if (sender == nullptr)
        return sd_bus_reply_method_errorf(m, kErrorUnknownSender,
                                          "The sending connection is no registered application");
    Delivery delivery;
    if (readText(m, delivery.name) < 0 || readText(m, delivery.data) < 0)
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS,
                                          "Texts must be byte arrays without NUL bytes");
    delivery.appId = sender->appId;
    delivery.appVersion = sender->version;
    const int r = sd_bus_reply_method_return(m, "");
    if (r < 0) return r;
    self->queue(std::move(delivery));
    return 1;
}

int DbusEndpoint::onForward(sd_bus_message *m, void *userdata, sd_bus_error *) {
    auto *self = static_cast<DbusEndpoint *>(userdata);
    const char *destination = sd_bus_message_get_destination(m);
    if (!self->mOptions.serviceInstance || destination == nullptr ||
        std::strcmp(destination, kServiceName) != 0)
        return sd_bus_reply_method_errorf(m, kErrorNotAllowed, "Forwarded records go to %s only",
                                          kServiceName);
    const Identity *sender = self->identify(sd_bus_message_get_sender(m));
    if (sender == nullptr || !sender->plugin)
        return sd_bus_reply_method_errorf(m, kErrorNotAllowed,
                                          "Only plug-in instances may forward records");
    Delivery delivery;
    if (readText(m, delivery.name) < 0 || readText(m, delivery.data) < 0 ||
        readText(m, delivery.appId) < 0 || readText(m, delivery.appVersion) < 0)
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS,
                                          "Texts must be byte arrays without NUL bytes");
    // Every instance has had its chance at it: it must not travel again.
    delivery.noForward = 1;
    const int r = sd_bus_reply_method_return(m, "");
    if (r < 0) return r;
    self->queue(std::move(delivery));
    return 1;
}

int DbusEndpoint::onFocus(sd_bus_message *m, void *userdata, sd_bus_error *) {
    auto *self = static_cast<DbusEndpoint *>(userdata);
    const int r = sd_bus_reply_method_return(m, "");
    if (r < 0) return r;
    Delivery delivery;
    delivery.focus = true;
    self->queue(std::move(delivery));
    return 1;
}

int DbusEndpoint::onBroadcast(sd_bus_message *m, void *userdata, sd_bus_error *) {
    auto *self = static_cast<DbusEndpoint *>(userdata);
    const char *senderName = sd_bus_message_get_sender(m);
    if (senderName == nullptr || self->mUniqueName == senderName) return 0;
    const Identity *sender = self->identify(senderName);
    if (sender == nullptr) return 0;
    Delivery delivery;
    if (readText(m, delivery.name) < 0 || readText(m, delivery.data) < 0) return 0;
    delivery.appId = sender->appId;
    delivery.appVersion = sender->version;
    // Every instance hears a broadcast, the service instance included.
    delivery.noForward = 1;
    self->queue(std::move(delivery));
    return 0;
}

int DbusEndpoint::onNameOwnerChanged(sd_bus_message *m, void *userdata, sd_bus_error *) {
    auto *self = static_cast<DbusEndpoint *>(userdata);
    // Only the bus daemon itself speaks as org.freedesktop.DBus.
    const char *sender = sd_bus_message_get_sender(m);
    if (sender == nullptr || std::strcmp(sender, kBusDaemon) != 0) return 0;
    const char *name = nullptr;
    const char *oldOwner = nullptr;
    const char *newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0 || name == nullptr ||
        newOwner == nullptr)
        return 0;
    if (inNamespace(name)) self->noteOwner(name, newOwner);
    return 0;
}

}  // namespace tarvik_dbus
