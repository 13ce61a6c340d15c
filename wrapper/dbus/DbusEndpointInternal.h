// Inside the D-Bus endpoint: what its four source files share (constants,
// the per-thread records of fan-out, delivery and callback, the byte-array
// and log helpers) and the two records of DbusEndpoint that more than one of
// them uses. Not for any other file.
//
// Threads: the thread_local records belong to the calling thread; the rest
// is constant, or guarded as DbusEndpoint.h says.
#pragma once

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

namespace endpoint_detail {

inline constexpr char kComponent[] = "DbusEndpoint";

// How long a record or query waits for its answer.
inline constexpr uint64_t kCallTimeoutUsec = 10ULL * 1000 * 1000;
// How long each call of setting up a connection may wait.
inline constexpr uint64_t kSetupTimeoutUsec = 3ULL * 1000 * 1000;
// How many departed connections are remembered for checking forwards.
inline constexpr size_t kDepartedHistory = 512;
// How many unreachable applications are remembered (each logged once).
inline constexpr size_t kAbsentLimit = 1024;

inline constexpr char kBusDaemon[] = "org.freedesktop.DBus";
inline constexpr char kBusDaemonPath[] = "/org/freedesktop/DBus";
inline constexpr char kErrorUnknownSender[] = "org.plexor.tarvik.Error.UnknownSender";
inline constexpr char kErrorNotAllowed[] = "org.plexor.tarvik.Error.NotAllowed";
inline constexpr char kErrorForgedSender[] = "org.plexor.tarvik.Error.ForgedSender";
inline constexpr char kErrorTooLarge[] = "org.plexor.tarvik.Error.TooLarge";
inline constexpr char kForwardMarker[] = "tarvik.SuiteMessage.ForwardMessageToService+";

inline constexpr char kOwnerMatch[] =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0namespace='org.plexor.tarvik'";
inline constexpr char kAllBroadcastsMatch[] =
    "type='signal',interface='org.plexor.tarvik.Endpoint',member='Broadcast',"
    "path_namespace='/org/plexor/tarvik/broadcast'";

// The endpoint whose callback runs on this thread.
inline thread_local const DbusEndpoint *tCallbackOf = nullptr;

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
inline thread_local FanOut tFanOut;

// The record the loop thread is delivering: whom a forward sent from inside
// the callback names as its origin.
struct Delivering {
    const void *endpoint = nullptr;
    const std::string *sender = nullptr;
    const std::string *appId = nullptr;
    const std::string *appVersion = nullptr;
};
inline thread_local Delivering tDelivering;

inline bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

inline bool inNamespace(const std::string &name) {
    return name == kNamespace ||
           (startsWith(name, kNamespace) && name.size() > sizeof(kNamespace) - 1 &&
            name[sizeof(kNamespace) - 1] == '.');
}

// One byte-array argument into `out`, paid from `budget`, the bytes the
// record may still take: -EMSGSIZE, before anything is copied, when the
// text is larger than that; -EINVAL on a NUL byte, since the receiver hands
// the text on as a C string.
inline int readText(sd_bus_message *m, std::string &out, size_t &budget) {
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
inline int replyUnreadable(sd_bus_message *m, int readResult) {
    if (readResult == -EMSGSIZE)
        return sd_bus_reply_method_errorf(
            m, kErrorTooLarge, "A record takes at most %zu bytes of texts", kMaxRecordBytes);
    return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS,
                                      "Texts must be byte arrays without NUL bytes");
}

inline int appendText(sd_bus_message *m, std::string_view text) {
    return sd_bus_message_append_array(m, 'y', text.data(), text.size());
}

inline std::string_view textOf(const char *text) {
    return text != nullptr ? std::string_view(text) : std::string_view();
}

// A peer's text as it may go into a log line: printable ASCII as it is,
// every other byte as \xNN, at most 200 bytes of it, so that no peer can
// break a line or forge one.
inline std::string forLog(std::string_view text) {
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
inline std::string withoutGuid(std::string_view address) {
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
inline short busEvents(sd_bus *bus) {
    const int events = sd_bus_get_events(bus);
    return static_cast<short>(events > 0 ? events : 0);
}

inline uint64_t monotonicUsec() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000ULL +
           static_cast<uint64_t>(now.tv_nsec) / 1000;
}

inline int pollTimeoutMs(uint64_t until) {
    if (until == UINT64_MAX) return -1;
    const uint64_t now = monotonicUsec();
    if (until <= now) return 0;
    const uint64_t ms = (until - now + 999) / 1000;
    return ms > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

}  // namespace endpoint_detail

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

}  // namespace tarvik_dbus
