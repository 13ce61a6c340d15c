// DbusEndpoint: calls and sends — Deliver, Forward and Broadcast of the
// records send() is given, the daemon queries behind isAppRunning,
// getProcessId and waitForApps, and Focus (see DbusEndpoint.h for the
// protocol and threads). Each builds its message with the lock held and
// waits for the answer through call(), which lets the lock go meanwhile.

#include "DbusEndpointInternal.h"

namespace tarvik_dbus {

using namespace endpoint_detail;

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

}  // namespace tarvik_dbus
