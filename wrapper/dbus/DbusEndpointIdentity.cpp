// DbusEndpoint: sender identity and the calls the endpoint answers — the
// mirror of name ownership from NameOwnerChanged, who a sending connection
// is (also after it has left), the exported object's vtable, and the
// handlers of Deliver, Forward, Focus, Broadcast and Introspect, which check
// the sender before they queue a record (see DbusEndpoint.h for the
// protocol). The handlers run on the thread reading the bus, with the lock
// held.

#include "DbusEndpointInternal.h"

namespace tarvik_dbus {

using namespace endpoint_detail;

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
