// DbusEndpoint: the connection and its mending — connecting, taking the
// names, installing the connection, open(), close(), the subscriptions, and
// connecting again after a lost connection (see DbusEndpoint.h for the
// protocol and threads).
//
// A lost connection is the loop thread's to mend: once every caller has
// left (they see mBroken), it drops the connection and the mirror, and
// connects again with backoff, without the lock while it connects, so that
// sends meanwhile fail at once instead of waiting for it.

#include "DbusEndpointInternal.h"

namespace tarvik_dbus {

using namespace endpoint_detail;

// Destroying an open endpoint shuts it down as close() does and blocks until the loop thread has
// ended. Do not destroy it from inside one of its own callbacks: close() refuses there, and the
// loop thread would still be joinable.
DbusEndpoint::~DbusEndpoint() {
    close();
}

// For failures in open() after install(), with mMutex held. It takes an errno of either sign,
// undoes the whole connection through closeBus() and returns 1, so open() can return its result
// directly.
int DbusEndpoint::fail(const char *what, int error) {
    logTo(mOptions.log, kLevelError, kComponent, "%s failed: %s", what,
          std::strerror(error < 0 ? -error : error));
    closeBus();
    return 1;
}

// Building the path from the escaped name also keeps the rule well formed, since the name can then
// hold no quote or comma: "a b" is matched on the path ending in "/a_20b". The caller owns the
// slot, and releasing it removes the match.
int DbusEndpoint::addBroadcastMatch(sd_bus *bus, const std::string &name, sd_bus_slot **slot) {
    const std::string rule =
        "type='signal',interface='org.plexor.tarvik.Endpoint',"
        "member='Broadcast',path='" +
        broadcastPath(name) + "'";
    return sd_bus_add_match(bus, slot, rule.c_str(), &DbusEndpoint::onBroadcast, this);
}

int DbusEndpoint::connect(Connection &conn, std::string &what, bool again) {
    const EndpointOptions &options = mOptions;
    // The callbacks' user data; nothing calls them before install().
    DbusEndpoint *self = this;
    int r = 0;
    what = "Connecting to the bus";
    std::string address = options.address;
    // On the first connection an empty address leaves the lookup to sd_bus_open_user(). On a later
    // one the variable is read here, so that there is a text to take the guid from.
    if (address.empty() && again) address = textOf(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    // A bus that has restarted has another guid than the one its address
    // may name: the connection that follows a restart does not check it.
    if (again) address = withoutGuid(address);
    if (address.empty()) {
        r = sd_bus_open_user(&conn.bus);
    } else {
        r = sd_bus_new(&conn.bus);
        if (r >= 0) r = sd_bus_set_address(conn.bus, address.c_str());
        // sd_bus_open_user() does this itself. On a hand-made connection it makes sd-bus say Hello
        // to the daemon, without which there is no unique name and no name can be requested.
        if (r >= 0) r = sd_bus_set_bus_client(conn.bus, 1);
        if (r >= 0) r = sd_bus_start(conn.bus);
    }
    if (r < 0) return r;
    // The set-up calls wait for the daemon, never for long.
    sd_bus_set_method_call_timeout(conn.bus, kSetupTimeoutUsec);
    const char *unique = nullptr;
    what = "Reading the unique name";
    r = sd_bus_get_unique_name(conn.bus, &unique);
    if (r < 0) return r;
    conn.unique = unique;

    // The ownership match comes before any name is taken or listed, so the
    // mirror misses no change.
    what = "Subscribing to name owner changes";
    // Ownership signals that arrive during the blocking calls below wait in sd-bus's queue until
    // the bus is processed, which is after install() has put the listed owners into the mirror.
    // They therefore apply on top of the list.
    r = sd_bus_add_match(conn.bus, &conn.owner, kOwnerMatch, &DbusEndpoint::onNameOwnerChanged,
                         self);
    if (r < 0) return r;
    what = "Subscribing to broadcasts";
    if (options.pluginInstance) {
        r = sd_bus_add_match(conn.bus, &conn.broadcast, kAllBroadcastsMatch,
                             &DbusEndpoint::onBroadcast, self);
        if (r < 0) return r;
    }
    // These are the names reconnect() copied from mSubscriptions under the lock; connect() may not
    // read that map, since it runs without the lock. open() passes none.
    for (const std::string &name : conn.subscribed) {
        sd_bus_slot *slot = nullptr;
        r = self->addBroadcastMatch(conn.bus, name, &slot);
        if (r < 0) return r;
        conn.subscriptions[name] = slot;
    }
    what = "Exporting the endpoint object";
    r = sd_bus_add_object_vtable(conn.bus, &conn.vtable, kObjectPath, kInterface, vtable(), self);
    if (r >= 0) r = sd_bus_add_object(conn.bus, &conn.object, kObjectPath, &onObject, self);
    if (r < 0) return r;

    // The address name comes last: once it has an owner, the application's
    // version, its plug-in name and its place in the service queue are there.
    std::vector<std::string> names{*versionBusName(options.appId, options.version)};
    // The names are dereferenced unchecked because open() goes on only when the address, version
    // and plug-in names can all be built from these options.
    if (options.pluginInstance) names.push_back(*pluginBusName(options.appId));
    for (const std::string &name : names) {
        what = "Taking the bus name " + name;
        // Without flags the request neither queues nor replaces an owner: a name held by another
        // connection gives -EEXIST, which open() reports as the application running already.
        r = sd_bus_request_name(conn.bus, name.c_str(), 0);
        if (r < 0) return r;
        conn.owned.insert(name);
    }
    if (options.serviceInstance) {
        what = "Queueing for the service name";
        r = sd_bus_request_name(conn.bus, kServiceName, SD_BUS_NAME_QUEUE);
        if (r < 0) return r;
        // Recorded even when this endpoint is only waiting in the queue, because releasing the
        // name at close() also gives up the place in the queue.
        conn.owned.insert(kServiceName);
        // With SD_BUS_NAME_QUEUE the request returns 0 when it was queued behind another owner and
        // a positive value when the name was acquired at once.
        conn.queued = r == 0;
    }
    const std::string appName = *appBusName(options.appId);
    what = "Taking the bus name " + appName;
    r = sd_bus_request_name(conn.bus, appName.c_str(), 0);
    if (r < 0) return r;
    conn.owned.insert(appName);

    what = "Listing the names on the bus";
    char **acquired = nullptr;
    r = sd_bus_list_names(conn.bus, &acquired, nullptr);
    if (r < 0) return r;
    for (char **name = acquired; name != nullptr && *name != nullptr; ++name) {
        const std::string text = *name;
        // sd-bus hands over both the array and its strings. Each string is freed as soon as it is
        // copied, before the namespace test can skip it, and the loop has no early exit, so
        // nothing leaks.
        std::free(*name);
        if (!inNamespace(text)) continue;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message *reply = nullptr;
        r = sd_bus_call_method(conn.bus, kBusDaemon, kBusDaemonPath, kBusDaemon, "GetNameOwner",
                               &error, &reply, "s", text.c_str());
        const char *owner = nullptr;
        // A name released meanwhile is simply not there.
        if (r >= 0 && sd_bus_message_read(reply, "s", &owner) >= 0 && owner != nullptr)
            conn.owners.emplace_back(text, owner);
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
    }
    std::free(acquired);
    sd_bus_set_method_call_timeout(conn.bus, kCallTimeoutUsec);
    // A failed owner lookup above leaves a negative r, but it concerns one name only and does not
    // fail the connection.
    return 0;
}

// Expects the endpoint to hold no connection, either a new one or one after dropConnection(). Each
// handle is moved out and null left in `conn`, so that it has a single owner.
void DbusEndpoint::install(Connection &conn) {
    mBus = std::exchange(conn.bus, nullptr);
    mVtableSlot = std::exchange(conn.vtable, nullptr);
    mObjectSlot = std::exchange(conn.object, nullptr);
    mBroadcastMatch = std::exchange(conn.broadcast, nullptr);
    mOwnerMatch = std::exchange(conn.owner, nullptr);
    // Subscriptions changed while the connection was made are caught up.
    for (auto &entry : mSubscriptions) {
        // Three cases: a name in both maps takes over the slot connect() made; a name added while
        // connect() ran gets its match now; a name removed meanwhile is not in this loop, so its
        // slot stays behind in `conn`.
        auto made = conn.subscriptions.find(entry.first);
        sd_bus_slot_unref(entry.second);
        entry.second = nullptr;
        if (made != conn.subscriptions.end())
            entry.second = std::exchange(made->second, nullptr);
        else if (addBroadcastMatch(mBus, entry.first, &entry.second) < 0)
            logTo(mOptions.log, kLevelWarn, kComponent, "Subscribing to broadcasts of %s failed",
                  forLog(entry.first).c_str());
    }
    mUniqueName = conn.unique;
    mOwnedNames = conn.owned;
    // The epoll state and the cached destination describe the previous connection. Clearing them
    // lets watchBus() start afresh with the new descriptor.
    mBusRegistered = false;
    mBusWatched = false;
    mBusEvents = 0;
    mLastAddressee.clear();
    mLastDestination.clear();
    for (const auto &entry : conn.owners)
        noteOwner(entry.first, entry.second);
    // Ownership itself is logged when the mirror sees it (noteOwner).
    if (conn.queued)
        logTo(mOptions.log, kLevelInfo, kComponent, "Queued for the service name %s", kServiceName);
}

// The descriptor leaves the epoll set while it is still open, and the slots are released before
// the bus. The unref calls return null, which clears the members. The keys of mSubscriptions, the
// queued deliveries and the departed identities stay, so they outlast a reconnection.
void DbusEndpoint::dropConnection() {
    if (mBusRegistered && mEpollFd >= 0 && mBus != nullptr)
        ::epoll_ctl(mEpollFd, EPOLL_CTL_DEL, sd_bus_get_fd(mBus), nullptr);
    mBusRegistered = false;
    mBusWatched = false;
    mVtableSlot = sd_bus_slot_unref(mVtableSlot);
    mObjectSlot = sd_bus_slot_unref(mObjectSlot);
    mBroadcastMatch = sd_bus_slot_unref(mBroadcastMatch);
    mOwnerMatch = sd_bus_slot_unref(mOwnerMatch);
    for (auto &entry : mSubscriptions)
        entry.second = sd_bus_slot_unref(entry.second);
    if (mBus != nullptr) mBus = sd_bus_flush_close_unref(mBus);
    mCompleted.clear();
    mUniqueName.clear();
    mOwnedNames.clear();
    mOwnerOf.clear();
    mNamesOf.clear();
    mIdentityOf.clear();
    mAbsent.clear();
    mServiceOwner = false;
}

// Also works on a half-opened endpoint: descriptors not created yet are -1 and skipped, and each
// closed one is set to -1, so a second call closes nothing twice.
void DbusEndpoint::closeBus() {
    dropConnection();
    mSubscriptions.clear();
    mDepartedIdentity.clear();
    mDepartedOrder.clear();
    for (int *fd : {&mWakeFd, &mLoopWakeFd, &mEpollFd}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    mOpen = false;
}

// The lifecycle mutex is held throughout, while mMutex is let go during the connection attempts,
// so isOpen() and the like answer meanwhile. mOpen stays false until a connection exists, so the
// early returns have nothing to undo.
int DbusEndpoint::open(const EndpointOptions &options, ReceiveFn receive, FocusFn focus) {
    std::lock_guard<std::mutex> lifecycle(mLifecycleMutex);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mOpen) {
            logTo(mOptions.log, kLevelError, kComponent, "Endpoint for %s is already open",
                  mOptions.appId.c_str());
            return 1;
        }
        mOptions = options;
        mReceive = std::move(receive);
        mFocus = std::move(focus);
        mStopping = false;
        mBroken = false;
        mReader = nullptr;
        mWaiting = 0;
        mDeliveries.clear();
        mSubscriptions.clear();
        mDepartedIdentity.clear();
        mDepartedOrder.clear();
    }
    // The version name is the tightest limit. For version "1.0" it puts 26 characters of prefix,
    // "v1_2e0" and a dot before the id, 33 in all, leaving 222 of the 255 for the escaped id.
    if (!appBusName(options.appId) || !versionBusName(options.appId, options.version) ||
        !pluginBusName(options.appId)) {
        logTo(mOptions.log, kLevelError, kComponent,
              "Application id \"%s\" (version \"%s\") cannot be named on the bus",
              options.appId.c_str(), options.version.c_str());
        return 1;
    }

    // A bus that is starting has no socket yet, or one nobody accepts on:
    // try again for a little while.
    std::unique_ptr<Connection> conn;
    std::string what;
    const uint64_t retryUntil =
        monotonicUsec() + static_cast<uint64_t>(std::max(0, options.connectRetryMs)) * 1000;
    int r = 0;
    // The pauses are 10, 20, 40, 80, 160 and then 200 ms. The deadline is tested before each
    // pause, so the last attempt may start up to 200 ms after it; with connectRetryMs at 0 or
    // below there is one attempt.
    for (int delayMs = 10;; delayMs = std::min(delayMs * 2, 200)) {
        conn = std::make_unique<Connection>();
        r = connect(*conn, what, false);
        const bool notYet = r == -ENOENT || r == -ECONNREFUSED;
        if (r >= 0 || !notYet || monotonicUsec() >= retryUntil) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    }
    if (r == -EEXIST) {
        logTo(mOptions.log, kLevelError, kComponent, "%s: it is taken, application %s runs already",
              what.c_str(), options.appId.c_str());
        return 1;
    }
    if (r < 0) {
        logTo(mOptions.log, kLevelError, kComponent, "%s failed: %s", what.c_str(),
              std::strerror(-r));
        return 1;
    }

    std::unique_lock<std::mutex> lock(mMutex);
    mOpen = true;
    // From here the members own the connection, so every later failure must go through fail() to
    // release it.
    install(*conn);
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
    // std::thread throws when the system can start no more threads. Catching it here keeps open()
    // to its promise of returning 1 and holding nothing.
    try {
        mLoop = std::thread(&DbusEndpoint::run, this);
    } catch (const std::exception &) {
        return fail("Starting the event loop", EAGAIN);
    }
    logTo(mOptions.log, kLevelInfo, kComponent, "Application %s is on the bus as %s (%s)",
          options.appId.c_str(), appBusName(options.appId)->c_str(), mUniqueName.c_str());
    return 0;
}

// Entered with the lock held and left with it held on every path; it is released only while
// waiting and during connect().
bool DbusEndpoint::reconnect(std::unique_lock<std::mutex> &lock) {
    // Callers see mBroken and leave; the connection is theirs until then.
    mChanged.wait(lock, [this] { return mStopping || (mReader == nullptr && mWaiting == 0); });
    if (mStopping) return false;
    dropConnection();
    bool reported = false;
    // The pause comes before each attempt, the first included: 50, 100, 200 and so on up to 2000
    // ms. Waiting on mChanged instead of sleeping lets close() end it at once.
    for (int delayMs = 50;; delayMs = std::min(delayMs * 2, 2000)) {
        if (mChanged.wait_for(lock, std::chrono::milliseconds(delayMs),
                              [this] { return mStopping; }))
            return false;
        Connection conn;
        for (const auto &entry : mSubscriptions)
            conn.subscribed.push_back(entry.first);
        lock.unlock();
        std::string what;
        const int r = connect(conn, what, true);
        lock.lock();
        // close() may have begun while the lock was free. The new connection is then not
        // installed, and mBroken stays set.
        if (mStopping) return false;
        if (r >= 0) {
            install(conn);
            mBroken = false;
            watchBus(true);
            logTo(mOptions.log, kLevelInfo, kComponent, "Application %s is back on the bus as %s",
                  mOptions.appId.c_str(), mUniqueName.c_str());
            return true;
        }
        // Only the first failure of an outage is logged, so a bus that stays away does not fill
        // the log.
        if (!reported)
            logTo(mOptions.log, kLevelWarn, kComponent, "%s failed: %s; trying again", what.c_str(),
                  std::strerror(-r));
        reported = true;
    }
}

bool DbusEndpoint::close() {
    // Tested before any lock is taken: the loop thread runs the callbacks, and going on would have
    // it join itself.
    if (tCallbackOf == this) {
        logTo(mOptions.log, kLevelError, kComponent,
              "Closing the endpoint from inside its own callback is refused");
        return false;
    }
    std::lock_guard<std::mutex> lifecycle(mLifecycleMutex);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mOpen) return true;
        mStopping = true;
        wake(mWakeFd);
        wake(mLoopWakeFd);
        mChanged.notify_all();
        for (PendingCall *caller : mCallers)
            caller->changed.notify_one();
    }
    // Joined without mMutex, which the loop needs in order to finish; reconnect(), for one, takes
    // it again after connect(). The lifecycle mutex still keeps out open() and a second close().
    if (mLoop.joinable()) mLoop.join();

    std::unique_lock<std::mutex> lock(mMutex);
    for (PendingCall *caller : mCallers)
        caller->changed.notify_one();
    // Callers that were reading or waiting see mStopping and leave.
    mChanged.wait(lock, [this] { return mReader == nullptr && mWaiting == 0; });
    // A lost connection has no names left to release, and during a reconnection there is no bus at
    // all.
    if (!mBroken && mBus != nullptr) {
        // The service name first, so the next in its queue takes over at once.
        if (mOwnedNames.count(kServiceName) != 0) sd_bus_release_name(mBus, kServiceName);
        for (const std::string &name : mOwnedNames)
            if (name != kServiceName) sd_bus_release_name(mBus, name.c_str());
    }
    if (!mDeliveries.empty())
        logTo(mOptions.log, kLevelDebug, kComponent, "%zu received record(s) dropped at close",
              mDeliveries.size());
    mDeliveries.clear();
    const std::string appId = mOptions.appId;
    closeBus();
    lock.unlock();
    logTo(mOptions.log, kLevelInfo, kComponent, "Application %s has left the bus", appId.c_str());
    return true;
}

// Narrower than mOpen: false while the connection is lost or being made again, although the
// endpoint still counts as open for subscribe() and close().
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

// Asks about any endpoint, whereas close() compares with its own, so a callback of one endpoint
// may close another.
bool DbusEndpoint::insideCallback() {
    return tCallbackOf != nullptr;
}

// Names are not counted: subscribing twice keeps one match, and a single unsubscribe() ends it.
int DbusEndpoint::subscribe(const std::string &name) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mOpen) return 1;
    // A plug-in instance hears every broadcast already (and would hear this
    // one twice).
    if (mOptions.pluginInstance || mSubscriptions.count(name) != 0) return 0;
    sd_bus_slot *slot = nullptr;
    if (mBus != nullptr && !mBroken) {
        const int r = addBroadcastMatch(mBus, name, &slot);
        // The synchronous call may have read messages no poll will report.
        wake(mLoopWakeFd);
        wake(mWakeFd);
        if (r < 0) {
            logTo(mOptions.log, kLevelWarn, kComponent,
                  "Subscribing to broadcasts of %s failed: %s", forLog(name).c_str(),
                  std::strerror(-r));
            return 1;
        }
    }
    // While the connection is down the slot is null and the call still succeeds; install() adds
    // the match once the bus is back.
    mSubscriptions[name] = slot;
    return 0;
}

// Releasing the slot removes the match, and a null slot is accepted. The result is 1 for a name
// that is not held, which includes every name on a plug-in instance, since subscribe() records
// none there.
int DbusEndpoint::unsubscribe(const std::string &name) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mSubscriptions.find(name);
    if (found == mSubscriptions.end()) return 1;
    sd_bus_slot_unref(found->second);
    mSubscriptions.erase(found);
    return 0;
}

}  // namespace tarvik_dbus
