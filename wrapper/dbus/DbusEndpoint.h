// DbusEndpoint: one application's presence on the session bus — its own
// connection, its names, its exported object and its event loop. The D-Bus
// TarvikWrapper.so holds one for the plug-in; tarvik-app, the tests and the
// benchmark use the class directly.
//
// On the bus an endpoint is the object kObjectPath with interface kInterface
// (docs/bus-protocol.md and org.plexor.tarvik.Endpoint.xml describe it):
//   method Deliver(ay name, ay data)              a record for this application
//   method Forward(ay name, ay data, ay appID, ay appVersion, s origin)
//                                                 a record relayed to the service
//                                                 instance by a plug-in instance
//   method Focus()                                come to the front
//   signal Broadcast(ay name, ay data, as served) a record for every application
//                                                 that subscribed to its name
// Texts travel as byte arrays, so any bytes cross unchanged; a received text
// holding a NUL byte is refused, since the receiver hands on C strings, and
// so is a record whose texts exceed kMaxRecordBytes.
// Broadcasts are emitted on kBroadcastPath + "/" + the escaped name, so a
// match rule per name selects them; plug-in instances hear every broadcast
// of an application, applications the names they subscribe() to. `served`
// lists the unique names of the connections that received the same record
// addressed to them just before (one host message fanned out by a plug-in):
// they drop the broadcast, so each application gets a record once.
//
// Identity: who sent a record is taken from the bus, never from the record.
// Each endpoint mirrors the ownership of the names below kNamespace from the
// bus daemon's NameOwnerChanged signals (BusNames.h); a sender is the
// application whose address name its connection owns, with the version its
// connection registered as a name. Records from connections that own no
// address name are refused. Forward is accepted only at the service name,
// only from a connection that registered as a plug-in instance, and only
// when `origin` (the unique name of the connection that sent the record to
// the forwarder) owns or owned the address and version names of the appID
// and appVersion it claims; otherwise it is refused with a log record.
//
// Connection: open() retries briefly while the bus socket is not there yet.
// When the connection drops later, the loop thread reconnects with backoff,
// takes the names again (the service queue included), subscribes again and
// delivers again; meanwhile every send and query fails at once.
//
// Threads: one mutex guards every sd-bus call. The loop thread reads the bus
// and calls the receive and focus callbacks one at a time, in arrival order,
// with no lock held — so a callback may call send(). A thread waiting for a
// reply (send, the queries) reads the bus itself meanwhile; it acknowledges
// incoming records and queues them, but only the loop thread delivers.
// Deliver is acknowledged before the record is handed on, so the reply means
// "the receiving endpoint has it". close() stops and joins the loop; no
// callback runs after it returns. All public functions may be called from
// any thread, except close() from inside a callback (refused).
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "plexor/tarvik_wrapper.h"

namespace tarvik_dbus {

// The most bytes the texts of one record may take together (name and data;
// for Forward also appID and appVersion). A larger incoming call is refused
// with org.plexor.tarvik.Error.TooLarge before any of it is copied, a larger
// broadcast is dropped, and send() refuses to put a larger record on the bus.
inline constexpr size_t kMaxRecordBytes = 8u * 1024u * 1024u;

struct EndpointOptions {
    std::string appId;
    // The version registered for this application (may be empty).
    std::string version;
    // Plug-in instances may relay records to the service instance.
    bool pluginInstance = false;
    // Queues for kServiceName; the first in the queue receives forwards.
    bool serviceInstance = false;
    // Bus address; empty: the session bus (DBUS_SESSION_BUS_ADDRESS, else
    // the user's bus below XDG_RUNTIME_DIR).
    std::string address;
    // Where the endpoint logs; may be null.
    TarvikLogFn log = nullptr;
    // How long open() retries while the bus is not listening yet.
    int connectRetryMs = 3000;
};

class DbusEndpoint {
public:
    // Called on the loop thread; the record and its texts are valid only
    // during the call. appID and appVersion name the sender as the bus
    // knows it.
    using ReceiveFn = std::function<void(const TarvikWrapperMsg &)>;
    // Called on the loop thread when a peer asks this application to come
    // to the front.
    using FocusFn = std::function<void()>;

    DbusEndpoint() = default;
    ~DbusEndpoint();
    DbusEndpoint(const DbusEndpoint &) = delete;
    DbusEndpoint &operator=(const DbusEndpoint &) = delete;

    // Connects, takes the names, exports the object and starts the loop.
    // 0 on success; 1 with a log record otherwise (then nothing is held).
    int open(const EndpointOptions &options, ReceiveFn receive, FocusFn focus = FocusFn());
    // Stops and joins the loop, releases the names and closes the
    // connection; records received but not yet delivered are dropped.
    // Returns false (and does nothing) when called from inside a callback of
    // this endpoint; true otherwise, also when it was not open.
    bool close();
    bool isOpen() const;

    // Sends one record: `appID` non-empty addresses that application;
    // empty broadcasts to all; a name with the forward marker goes to the
    // service instance, carrying appID and appVersion as the sender's. 0 when
    // the bus delivered it (a broadcast: when it was sent), 1 otherwise.
    int send(const TarvikWrapperMsg &msg);

    // Broadcasts of `name` (the record's full name) reach this endpoint from
    // now on (until unsubscribe), across reconnections. 0 on success, 1 when
    // the bus refused the match rule (then nothing changed).
    int subscribe(const std::string &name);
    int unsubscribe(const std::string &name);

    // Waits until every application of `appIds` is on the bus (its address
    // name has an owner), at most `timeoutMs`; true when they all are.
    bool waitForApps(const std::vector<std::string> &appIds, int timeoutMs);

    // Whether the application's address name has an owner.
    bool isAppRunning(const std::string &appId);
    // The process id of that owner, -1 when unknown.
    int32_t getProcessId(const std::string &appId);
    // Asks the application to come to the front; true when it answered.
    bool requestFocus(const std::string &appId);

    // This connection's unique name ("" when closed).
    std::string uniqueName() const;
    // True while this endpoint is the service name's primary owner.
    bool ownsServiceName() const;
    // True when the calling thread is inside a callback of any endpoint.
    static bool insideCallback();

private:
    struct PendingCall;
    struct Connection;
    struct Delivery {
        bool focus = false;
        std::string name, data, appId, appVersion;
        // The unique name of the connection the record came from.
        std::string sender;
        uint8_t noForward = 0;
    };
    struct Identity {
        std::string appId;
        std::string version;
        bool plugin = false;
    };

    int fail(const char *what, int error);
    // Connects and takes the names into `conn`; reads no member but the
    // options (written only by open()), so it runs without the lock. 0, or a
    // negative errno with `what` naming the step. `again`: after a lost
    // connection.
    int connect(Connection &conn, std::string &what, bool again);
    // Makes `conn` the endpoint's connection (lock held).
    void install(Connection &conn);
    // Drops the connection and the mirror; the descriptors stay (lock held).
    void dropConnection();
    void closeBus();
    // After a lost connection: waits for the callers to leave, then connects
    // again with backoff. False when the endpoint stops meanwhile.
    bool reconnect(std::unique_lock<std::mutex> &lock);
    int addBroadcastMatch(sd_bus *bus, const std::string &name, sd_bus_slot **slot);
    void run();
    void wake(int fd);
    static void drain(int fd);
    // Wakes the reader in poll when sd-bus could not write everything at once.
    void wakeIfUnsent();
    // Whether the loop's epoll set watches the connection.
    void watchBus(bool watch);
    // A waiting caller becomes the reader; the loop stops watching the bus.
    void takeReading(PendingCall *caller);
    // The reader `self` is done: the next waiting caller reads, else the loop.
    void handReadingOn(const PendingCall *self);
    // Signals the callers whose replies came, with the lock let go meanwhile.
    void signalCompleted(std::unique_lock<std::mutex> &lock);
    // Hands an emptied buffer of completed calls back to mCompleted.
    void reuseCompleted(std::vector<std::shared_ptr<PendingCall>> &spare);
    // One sd_bus_process; false when nothing was there or the connection broke.
    bool processOnce();
    int readerTimeoutMs();
    // Sends `message` (consumed) as a call and waits for its reply; true
    // when it succeeded. The reply is handed out when `reply` is non-null.
    bool call(std::unique_lock<std::mutex> &lock, sd_bus_message *message,
              sd_bus_message **reply = nullptr, std::string *errorName = nullptr);
    bool callDaemon(const char *member, const std::string &name, sd_bus_message **reply);
    int sendBroadcast(std::unique_lock<std::mutex> &lock, std::string_view name,
                      std::string_view data);
    int sendDeliver(std::unique_lock<std::mutex> &lock, std::string_view appId,
                    std::string_view name, std::string_view data);
    int sendForward(std::unique_lock<std::mutex> &lock, std::string_view name,
                    std::string_view data, std::string_view appId, std::string_view appVersion);
    void queue(Delivery delivery);
    bool snapshotNames();
    void noteOwner(const std::string &name, const std::string &owner);
    std::optional<Identity> computeIdentity(const std::string &owner) const;
    // The identity of a sending connection; null for one that registered
    // no application. Valid while the lock is held.
    const Identity *identify(const char *sender) const;
    // The same, also for connections that have left (a bounded history).
    const Identity *identifyEver(const std::string &sender) const;
    // Notes that records for `appId` cannot be delivered; logs it once.
    void noteAbsent(const std::string &appId, const char *why);
    static const sd_bus_vtable *vtable();

    static int onReply(sd_bus_message *m, void *userdata, sd_bus_error *error);
    static int onDeliver(sd_bus_message *m, void *userdata, sd_bus_error *error);
    static int onForward(sd_bus_message *m, void *userdata, sd_bus_error *error);
    static int onFocus(sd_bus_message *m, void *userdata, sd_bus_error *error);
    static int onBroadcast(sd_bus_message *m, void *userdata, sd_bus_error *error);
    static int onObject(sd_bus_message *m, void *userdata, sd_bus_error *error);
    static int onNameOwnerChanged(sd_bus_message *m, void *userdata, sd_bus_error *error);

    EndpointOptions mOptions;
    ReceiveFn mReceive;
    FocusFn mFocus;

    // Serialises open() and close().
    std::mutex mLifecycleMutex;
    // Guards everything below and every sd-bus call.
    mutable std::mutex mMutex;
    // Signalled when a caller leaves during close() or the connection breaks.
    std::condition_variable mChanged;
    sd_bus *mBus = nullptr;
    sd_bus_slot *mVtableSlot = nullptr;
    sd_bus_slot *mObjectSlot = nullptr;
    sd_bus_slot *mBroadcastMatch = nullptr;
    sd_bus_slot *mOwnerMatch = nullptr;
    // The names subscribe() asked for, with their match slots (null while
    // the connection is down).
    std::map<std::string, sd_bus_slot *> mSubscriptions;
    // Between open() and close(), also while reconnecting.
    bool mOpen = false;
    // Wakes a reading caller (unsent bytes, stop); wakes the loop. The
    // loop waits in mEpollFd, on its wake-up and, while it reads, the bus.
    int mWakeFd = -1;
    int mLoopWakeFd = -1;
    int mEpollFd = -1;
    // Whether the connection is in mEpollFd (from open on), and whether the
    // loop waits on it (false while a caller reads).
    bool mBusRegistered = false;
    bool mBusWatched = false;
    uint32_t mBusEvents = 0;
    std::string mUniqueName;
    std::set<std::string> mOwnedNames;
    bool mStopping = false;
    bool mBroken = false;
    // The caller that reads the bus; null: the loop reads.
    PendingCall *mReader = nullptr;
    // Callers waiting for a reply.
    int mWaiting = 0;
    std::vector<PendingCall *> mCallers;
    // Replies processed, their callers not signalled yet.
    std::vector<std::shared_ptr<PendingCall>> mCompleted;
    std::deque<Delivery> mDeliveries;
    // The application send() addressed last and its bus name.
    std::string mLastAddressee;
    std::string mLastDestination;
    // Mirror of the bus: owner of each name below kNamespace, and the names
    // of each owner.
    std::map<std::string, std::string> mOwnerOf;
    std::map<std::string, std::set<std::string>> mNamesOf;
    std::map<std::string, Identity> mIdentityOf;
    // Identities of connections that have left, oldest first, bounded.
    std::map<std::string, Identity> mDepartedIdentity;
    std::deque<std::string> mDepartedOrder;
    // Applications records cannot reach, and whether that was logged.
    std::map<std::string, bool> mAbsent;
    bool mServiceOwner = false;
    std::thread mLoop;
};

}  // namespace tarvik_dbus
