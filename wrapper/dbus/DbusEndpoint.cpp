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
//
// A lost connection is the loop thread's to mend: once every caller has
// left (they see mBroken), it drops the connection and the mirror, and
// connects again with backoff, without the lock while it connects, so that
// sends meanwhile fail at once instead of waiting for it.

#include "DbusEndpoint.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "BusNames.h"
#include "InterfaceXml.h"
#include "WrapperLog.h"

namespace tarvik_dbus {

namespace {

constexpr char kComponent[] = "DbusEndpoint";

// How long a record or query waits for its answer.
constexpr uint64_t kCallTimeoutUsec = 10ULL * 1000 * 1000;
// How long each call of setting up a connection may wait.
constexpr uint64_t kSetupTimeoutUsec = 3ULL * 1000 * 1000;
// How many departed connections are remembered for checking forwards.
constexpr size_t kDepartedHistory = 512;
// How many unreachable applications are remembered (each logged once).
constexpr size_t kAbsentLimit = 1024;

constexpr char kBusDaemon[] = "org.freedesktop.DBus";
constexpr char kBusDaemonPath[] = "/org/freedesktop/DBus";
constexpr char kErrorUnknownSender[] = "org.plexor.tarvik.Error.UnknownSender";
constexpr char kErrorNotAllowed[] = "org.plexor.tarvik.Error.NotAllowed";
constexpr char kErrorForgedSender[] = "org.plexor.tarvik.Error.ForgedSender";
constexpr char kErrorTooLarge[] = "org.plexor.tarvik.Error.TooLarge";
constexpr char kForwardMarker[] = "tarvik.SuiteMessage.ForwardMessageToService+";

constexpr char kOwnerMatch[] =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0namespace='org.plexor.tarvik'";
constexpr char kAllBroadcastsMatch[] =
    "type='signal',interface='org.plexor.tarvik.Endpoint',member='Broadcast',"
    "path_namespace='/org/plexor/tarvik/broadcast'";

// The endpoint whose callback runs on this thread.
thread_local const DbusEndpoint *tCallbackOf = nullptr;

// The records one thread has just delivered, addressed, with the same name
// and data: a plug-in fans one message out as consecutive sends on one
// thread, and a broadcast of it that follows names these receivers.
struct FanOut {
    const void *endpoint = nullptr;
    std::string name, data;
    std::vector<std::string> served;
    bool same(const void *of, std::string_view n, std::string_view d) const {
        return endpoint == of && name == n && data == d;
    }
    void reset() {
        endpoint = nullptr;
        served.clear();
    }
};
thread_local FanOut tFanOut;

// The record the loop thread is delivering: whom a forward sent from inside
// the callback names as its origin.
struct Delivering {
    const void *endpoint = nullptr;
    const std::string *sender = nullptr;
    const std::string *appId = nullptr;
    const std::string *appVersion = nullptr;
};
thread_local Delivering tDelivering;

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool inNamespace(const std::string &name) {
    return name == kNamespace ||
           (startsWith(name, kNamespace) && name.size() > sizeof(kNamespace) - 1 &&
            name[sizeof(kNamespace) - 1] == '.');
}

// One byte-array argument into `out`, paid from `budget`, the bytes the
// record may still take: -EMSGSIZE, before anything is copied, when the
// text is larger than that; -EINVAL on a NUL byte, since the receiver hands
// the text on as a C string.
int readText(sd_bus_message *m, std::string &out, size_t &budget) {
    const void *bytes = nullptr;
    size_t size = 0;
    int r = sd_bus_message_read_array(m, 'y', &bytes, &size);
    if (r < 0) return r;
    if (r == 0) return -EBADMSG;
    if (size > budget) return -EMSGSIZE;
    if (size != 0 && std::memchr(bytes, 0, size) != nullptr) return -EINVAL;
    budget -= size;
    out.assign(size != 0 ? static_cast<const char *>(bytes) : "", size);
    return 0;
}

// The reply to a call whose texts readText refused.
int replyUnreadable(sd_bus_message *m, int readResult) {
    if (readResult == -EMSGSIZE)
        return sd_bus_reply_method_errorf(
            m, kErrorTooLarge, "A record takes at most %zu bytes of texts", kMaxRecordBytes);
    return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS,
                                      "Texts must be byte arrays without NUL bytes");
}

int appendText(sd_bus_message *m, std::string_view text) {
    return sd_bus_message_append_array(m, 'y', text.data(), text.size());
}

std::string_view textOf(const char *text) {
    return text != nullptr ? std::string_view(text) : std::string_view();
}

// A peer's text as it may go into a log line: printable ASCII as it is,
// every other byte as \xNN, at most 200 bytes of it, so that no peer can
// break a line or forge one.
std::string forLog(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    const size_t shown = std::min<size_t>(text.size(), 200);
    for (size_t i = 0; i < shown; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
        }
    }
    if (shown < text.size()) out += "...";
    return out;
}

// A bus address without its guid= keys ("unix:path=/x,guid=1;tcp:..." keeps
// every alternative and every other key).
std::string withoutGuid(std::string_view address) {
    std::string out;
    size_t start = 0;
    while (start < address.size()) {
        size_t end = address.find(';', start);
        if (end == std::string_view::npos) end = address.size();
        std::string_view alternative = address.substr(start, end - start);
        start = end + 1;
        const size_t colon = alternative.find(':');
        if (colon == std::string_view::npos) continue;
        if (!out.empty()) out.push_back(';');
        out.append(alternative.substr(0, colon + 1));
        std::string_view keys = alternative.substr(colon + 1);
        bool first = true;
        while (!keys.empty()) {
            size_t comma = keys.find(',');
            const std::string_view key = keys.substr(0, comma);
            keys = comma == std::string_view::npos ? std::string_view() : keys.substr(comma + 1);
            if (key.empty() || startsWith(key, "guid=")) continue;
            if (!first) out.push_back(',');
            out.append(key);
            first = false;
        }
    }
    return out;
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
    // The error's name when the call failed with one.
    std::string error;
    // Signalled with the endpoint's mutex held: reply, reading role free, stop.
    std::condition_variable changed;
};

// A connection being set up, before it becomes the endpoint's. Releases
// what it holds unless install() took it.
struct DbusEndpoint::Connection {
    sd_bus *bus = nullptr;
    sd_bus_slot *vtable = nullptr;
    sd_bus_slot *object = nullptr;
    sd_bus_slot *broadcast = nullptr;
    sd_bus_slot *owner = nullptr;
    // The names subscribed to (given), and their match slots (made).
    std::vector<std::string> subscribed;
    std::map<std::string, sd_bus_slot *> subscriptions;
    std::string unique;
    std::set<std::string> owned;
    bool queued = false;
    // Owners of the names below kNamespace when the connection was made.
    std::vector<std::pair<std::string, std::string>> owners;

    Connection() = default;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ~Connection() {
        for (auto &entry : subscriptions)
            sd_bus_slot_unref(entry.second);
        for (sd_bus_slot *slot : {vtable, object, broadcast, owner})
            sd_bus_slot_unref(slot);
        if (bus != nullptr) sd_bus_close_unref(bus);
    }
};

DbusEndpoint::~DbusEndpoint() {
    close();
}

int DbusEndpoint::fail(const char *what, int error) {
    logTo(mOptions.log, kLevelError, kComponent, "%s failed: %s", what,
          std::strerror(error < 0 ? -error : error));
    closeBus();
    return 1;
}

const sd_bus_vtable *DbusEndpoint::vtable() {
    static const sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD_WITH_NAMES("Deliver", "ayay", SD_BUS_PARAM(name) SD_BUS_PARAM(data), "", ,
                                 &DbusEndpoint::onDeliver, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD_WITH_NAMES("Forward", "ayayayays",
                                 SD_BUS_PARAM(name) SD_BUS_PARAM(data) SD_BUS_PARAM(appID)
                                     SD_BUS_PARAM(appVersion) SD_BUS_PARAM(origin),
                                 "", , &DbusEndpoint::onForward, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Focus", "", "", &DbusEndpoint::onFocus, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL_WITH_NAMES("Broadcast", "ayayas",
                                 SD_BUS_PARAM(name) SD_BUS_PARAM(data) SD_BUS_PARAM(served), 0),
        SD_BUS_VTABLE_END};
    return table;
}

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
    if (address.empty() && again) address = textOf(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    // A bus that has restarted has another guid than the one its address
    // may name: the connection that follows a restart does not check it.
    if (again) address = withoutGuid(address);
    if (address.empty()) {
        r = sd_bus_open_user(&conn.bus);
    } else {
        r = sd_bus_new(&conn.bus);
        if (r >= 0) r = sd_bus_set_address(conn.bus, address.c_str());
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
    r = sd_bus_add_match(conn.bus, &conn.owner, kOwnerMatch, &DbusEndpoint::onNameOwnerChanged,
                         self);
    if (r < 0) return r;
    what = "Subscribing to broadcasts";
    if (options.pluginInstance) {
        r = sd_bus_add_match(conn.bus, &conn.broadcast, kAllBroadcastsMatch,
                             &DbusEndpoint::onBroadcast, self);
        if (r < 0) return r;
    }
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
    if (options.pluginInstance) names.push_back(*pluginBusName(options.appId));
    for (const std::string &name : names) {
        what = "Taking the bus name " + name;
        r = sd_bus_request_name(conn.bus, name.c_str(), 0);
        if (r < 0) return r;
        conn.owned.insert(name);
    }
    if (options.serviceInstance) {
        what = "Queueing for the service name";
        r = sd_bus_request_name(conn.bus, kServiceName, SD_BUS_NAME_QUEUE);
        if (r < 0) return r;
        conn.owned.insert(kServiceName);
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
    return 0;
}

void DbusEndpoint::install(Connection &conn) {
    mBus = std::exchange(conn.bus, nullptr);
    mVtableSlot = std::exchange(conn.vtable, nullptr);
    mObjectSlot = std::exchange(conn.object, nullptr);
    mBroadcastMatch = std::exchange(conn.broadcast, nullptr);
    mOwnerMatch = std::exchange(conn.owner, nullptr);
    // Subscriptions changed while the connection was made are caught up.
    for (auto &entry : mSubscriptions) {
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
    try {
        mLoop = std::thread(&DbusEndpoint::run, this);
    } catch (const std::exception &) {
        return fail("Starting the event loop", EAGAIN);
    }
    logTo(mOptions.log, kLevelInfo, kComponent, "Application %s is on the bus as %s (%s)",
          options.appId.c_str(), appBusName(options.appId)->c_str(), mUniqueName.c_str());
    return 0;
}

bool DbusEndpoint::reconnect(std::unique_lock<std::mutex> &lock) {
    // Callers see mBroken and leave; the connection is theirs until then.
    mChanged.wait(lock, [this] { return mStopping || (mReader == nullptr && mWaiting == 0); });
    if (mStopping) return false;
    dropConnection();
    bool reported = false;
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
        if (mStopping) return false;
        if (r >= 0) {
            install(conn);
            mBroken = false;
            watchBus(true);
            logTo(mOptions.log, kLevelInfo, kComponent, "Application %s is back on the bus as %s",
                  mOptions.appId.c_str(), mUniqueName.c_str());
            return true;
        }
        if (!reported)
            logTo(mOptions.log, kLevelWarn, kComponent, "%s failed: %s; trying again", what.c_str(),
                  std::strerror(-r));
        reported = true;
    }
}

bool DbusEndpoint::close() {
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
    if (mLoop.joinable()) mLoop.join();

    std::unique_lock<std::mutex> lock(mMutex);
    for (PendingCall *caller : mCallers)
        caller->changed.notify_one();
    // Callers that were reading or waiting see mStopping and leave.
    mChanged.wait(lock, [this] { return mReader == nullptr && mWaiting == 0; });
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
    mSubscriptions[name] = slot;
    return 0;
}

int DbusEndpoint::unsubscribe(const std::string &name) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mSubscriptions.find(name);
    if (found == mSubscriptions.end()) return 1;
    sd_bus_slot_unref(found->second);
    mSubscriptions.erase(found);
    return 0;
}

bool DbusEndpoint::waitForApps(const std::vector<std::string> &appIds, int timeoutMs) {
    std::vector<std::string> names;
    for (const std::string &id : appIds) {
        std::optional<std::string> name = appBusName(id);
        if (!name) return false;
        names.push_back(std::move(*name));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(mMutex);
    // The loop reads the bus and signals mChanged on every change of owner.
    return mChanged.wait_until(lock, deadline,
                               [&] {
                                   if (!mOpen || mStopping) return true;
                                   for (const std::string &name : names)
                                       if (mOwnerOf.count(name) == 0) return false;
                                   return true;
                               }) &&
           mOpen && !mStopping;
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

int DbusEndpoint::sendDeliver(std::unique_lock<std::mutex> &lock, std::string_view appId,
                              std::string_view name, std::string_view data) {
    if (mBus == nullptr || mStopping || mBroken) return 1;
    // Senders mostly address one application after another; its bus name is
    // kept. It is read only before call() lets go of the lock.
    if (mLastDestination.empty() || appId != mLastAddressee) {
        std::optional<std::string> destination = appBusName(appId);
        if (!destination) return 1;
        mLastAddressee.assign(appId);
        mLastDestination = std::move(*destination);
    }
    if (!mAbsent.empty()) {
        auto absent = mAbsent.find(mLastAddressee);
        if (absent != mAbsent.end()) {
            // Gone, and said so once: fail at once, without the bus.
            noteAbsent(absent->first, "it has left the bus");
            return 1;
        }
    }
    sd_bus_message *m = nullptr;
    int r = sd_bus_message_new_method_call(mBus, &m, mLastDestination.c_str(), kObjectPath,
                                           kInterface, "Deliver");
    if (r >= 0) r = appendText(m, name);
    if (r >= 0) r = appendText(m, data);
    if (r >= 0) r = sd_bus_message_set_auto_start(m, 0);
    if (r < 0) {
        sd_bus_message_unref(m);
        return 1;
    }
    sd_bus_message *reply = nullptr;
    std::string error;
    if (!call(lock, m, &reply, &error)) {
        // The daemon's answer for a name without owner; unless the name has
        // gained one since (the mirror may be ahead of this reply). The
        // addressee's texts are the caller's, still valid.
        if (error == "org.freedesktop.DBus.Error.ServiceUnknown" ||
            error == "org.freedesktop.DBus.Error.NameHasNoOwner") {
            std::optional<std::string> destination = appBusName(appId);
            if (destination && mOwnerOf.count(*destination) == 0)
                noteAbsent(std::string(appId), "it is not on the bus");
        }
        return 1;
    }
    const char *receiver = sd_bus_message_get_sender(reply);
    if (receiver != nullptr) {
        // The same record to a receiver it already reached is a new message.
        if (!tFanOut.same(this, name, data) ||
            std::find(tFanOut.served.begin(), tFanOut.served.end(), receiver) !=
                tFanOut.served.end()) {
            tFanOut.reset();
            tFanOut.endpoint = this;
            tFanOut.name.assign(name);
            tFanOut.data.assign(data);
        }
        tFanOut.served.emplace_back(receiver);
    }
    sd_bus_message_unref(reply);
    return 0;
}

int DbusEndpoint::sendForward(std::unique_lock<std::mutex> &lock, std::string_view name,
                              std::string_view data, std::string_view appId,
                              std::string_view appVersion) {
    if (mBus == nullptr || mStopping || mBroken) return 1;
    // The connection the record came from: the one being delivered on this
    // thread when it is that sender's, else the application's present one.
    std::string origin;
    if (tDelivering.endpoint == this && *tDelivering.appId == appId &&
        *tDelivering.appVersion == appVersion) {
        origin = *tDelivering.sender;
    } else if (std::optional<std::string> appName = appBusName(appId)) {
        auto owner = mOwnerOf.find(*appName);
        if (owner != mOwnerOf.end()) origin = owner->second;
    }
    sd_bus_message *m = nullptr;
    int r =
        sd_bus_message_new_method_call(mBus, &m, kServiceName, kObjectPath, kInterface, "Forward");
    if (r >= 0) r = appendText(m, name);
    if (r >= 0) r = appendText(m, data);
    if (r >= 0) r = appendText(m, appId);
    if (r >= 0) r = appendText(m, appVersion);
    if (r >= 0) r = sd_bus_message_append(m, "s", origin.c_str());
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
    const std::string path = broadcastPath(name);
    sd_bus_message *m = nullptr;
    int r = sd_bus_message_new_signal(mBus, &m, path.c_str(), kInterface, "Broadcast");
    if (r >= 0) r = appendText(m, name);
    if (r >= 0) r = appendText(m, data);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
    if (r >= 0 && tFanOut.same(this, name, data))
        for (const std::string &served : tFanOut.served)
            if (r >= 0) r = sd_bus_message_append(m, "s", served.c_str());
    if (r >= 0) r = sd_bus_message_close_container(m);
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
    const std::string_view appVersion = textOf(msg.appVersion);
    // A peer refuses a larger record; it is not put on the bus at all.
    if (name.size() > kMaxRecordBytes || data.size() > kMaxRecordBytes - name.size() ||
        (startsWith(name, kForwardMarker) &&
         appId.size() + appVersion.size() > kMaxRecordBytes - name.size() - data.size())) {
        logTo(mOptions.log, kLevelWarn, kComponent,
              "Record %s not sent: its texts take more than %zu bytes", forLog(name).c_str(),
              kMaxRecordBytes);
        return 1;
    }
    std::unique_lock<std::mutex> lock(mMutex);
    if (startsWith(name, kForwardMarker)) {
        tFanOut.reset();
        return sendForward(lock, name.substr(sizeof(kForwardMarker) - 1), data, appId, appVersion);
    }
    if (appId.empty()) {
        const int result = sendBroadcast(lock, name, data);
        tFanOut.reset();
        return result;
    }
    return sendDeliver(lock, appId, name, data);
}

void DbusEndpoint::noteAbsent(const std::string &appId, const char *why) {
    auto found = mAbsent.find(appId);
    if (found == mAbsent.end()) {
        if (mAbsent.size() >= kAbsentLimit) mAbsent.clear();
        found = mAbsent.emplace(appId, false).first;
    }
    if (found->second) return;
    found->second = true;
    logTo(mOptions.log, kLevelInfo, kComponent, "Records for application %s are not delivered: %s",
          forLog(appId).c_str(), why);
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
        if (identity) {
            mIdentityOf[*who] = std::move(*identity);
            continue;
        }
        auto gone = mIdentityOf.find(*who);
        if (gone == mIdentityOf.end()) continue;
        // Unique names are never given out twice: what this connection was
        // stays true of it, for forwards of its records still on their way.
        if (mDepartedOrder.size() >= kDepartedHistory) {
            mDepartedIdentity.erase(mDepartedOrder.front());
            mDepartedOrder.pop_front();
        }
        mDepartedIdentity[*who] = std::move(gone->second);
        mDepartedOrder.push_back(*who);
        mIdentityOf.erase(gone);
    }
    const BusNameInfo info = classifyBusName(name);
    if (info.kind == BusNameInfo::Kind::App) {
        if (owner.empty()) {
            // Bounded: a peer that takes and drops many names costs no memory.
            if (mAbsent.size() >= kAbsentLimit) mAbsent.clear();
            mAbsent.emplace(info.appId, false);
        } else {
            mAbsent.erase(info.appId);
        }
    }
    if (name == kServiceName) {
        const bool mine = !mUniqueName.empty() && owner == mUniqueName;
        if (mine && !mServiceOwner)
            logTo(mOptions.log, kLevelInfo, kComponent, "Service name %s acquired", kServiceName);
        mServiceOwner = mine;
    }
    // waitForApps waits on it.
    mChanged.notify_all();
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

const DbusEndpoint::Identity *DbusEndpoint::identifyEver(const std::string &sender) const {
    if (const Identity *present = identify(sender.c_str())) return present;
    auto found = mDepartedIdentity.find(sender);
    return found != mDepartedIdentity.end() ? &found->second : nullptr;
}

int DbusEndpoint::onDeliver(sd_bus_message *m, void *userdata, sd_bus_error *) {
    auto *self = static_cast<DbusEndpoint *>(userdata);
    const Identity *sender = self->identify(sd_bus_message_get_sender(m));
    if (sender == nullptr)
        return sd_bus_reply_method_errorf(m, kErrorUnknownSender,
                                          "The sending connection is no registered application");
    Delivery delivery;
    size_t budget = kMaxRecordBytes;
    int read = readText(m, delivery.name, budget);
    if (read >= 0) read = readText(m, delivery.data, budget);
    if (read < 0) return replyUnreadable(m, read);
    delivery.appId = sender->appId;
    delivery.appVersion = sender->version;
    delivery.sender = sd_bus_message_get_sender(m);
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
    const char *origin = nullptr;
    size_t budget = kMaxRecordBytes;
    int read = readText(m, delivery.name, budget);
    if (read >= 0) read = readText(m, delivery.data, budget);
    if (read >= 0) read = readText(m, delivery.appId, budget);
    if (read >= 0) read = readText(m, delivery.appVersion, budget);
    if (read >= 0 && (sd_bus_message_read(m, "s", &origin) < 0 || origin == nullptr))
        read = -EINVAL;
    if (read < 0) return replyUnreadable(m, read);
    // The claimed sender must be who the bus says the origin connection is
    // (or was, when it has left since).
    const Identity *claimed = self->identifyEver(origin);
    if (claimed == nullptr || claimed->appId != delivery.appId ||
        claimed->version != delivery.appVersion) {
        logTo(self->mOptions.log, kLevelWarn, kComponent,
              "Forwarded record %s from %s refused: %s is not application %s version %s",
              forLog(delivery.name).c_str(), forLog(sender->appId).c_str(),
              *origin != '\0' ? forLog(origin).c_str() : "(none)", forLog(delivery.appId).c_str(),
              forLog(delivery.appVersion).c_str());
        return sd_bus_reply_method_errorf(m, kErrorForgedSender,
                                          "The origin connection is not the claimed application");
    }
    delivery.sender = origin;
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
    // A plug-in instance's broadcast is for applications; another instance
    // hears what the applications say, not what the suites say to them.
    if (self->mOptions.pluginInstance && sender->plugin) return 0;
    Delivery delivery;
    size_t budget = kMaxRecordBytes;
    if (readText(m, delivery.name, budget) < 0 || readText(m, delivery.data, budget) < 0) return 0;
    // The path is what a match rule selects on: it must be the name's.
    const char *path = sd_bus_message_get_path(m);
    if (path == nullptr || broadcastPath(delivery.name) != path) return 0;
    if (sd_bus_message_enter_container(m, 'a', "s") < 0) return 0;
    const char *served = nullptr;
    int r = 0;
    while ((r = sd_bus_message_read(m, "s", &served)) > 0)
        if (self->mUniqueName == served) return 0;
    if (r < 0) return 0;
    delivery.appId = sender->appId;
    delivery.appVersion = sender->version;
    delivery.sender = senderName;
    // Every instance hears a broadcast, the service instance included.
    delivery.noForward = 1;
    self->queue(std::move(delivery));
    return 0;
}

int DbusEndpoint::onObject(sd_bus_message *m, void *, sd_bus_error *) {
    // The interface as written in the installed file, instead of what sd-bus
    // would make of the vtable; every other call goes on to the vtable.
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Introspectable", "Introspect"))
        return 0;
    const int r = sd_bus_reply_method_return(m, "s", kIntrospectionXml);
    return r < 0 ? r : 1;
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
