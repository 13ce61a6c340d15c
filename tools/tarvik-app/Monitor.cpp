// tarvik-app monitor (see Monitor.h), with sd-bus.
#include "Monitor.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "BusNames.h"
#include "Commands.h"
#include "Output.h"

namespace tarvik_app {

namespace {

constexpr char kBusDriver[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
// Calls waiting for their answer are remembered up to this many, so a peer
// that never answers cannot make the monitor grow.
constexpr size_t kMaxPendingCalls = 10000;

struct BusUnref {
    void operator()(sd_bus *bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
struct MessageUnref {
    void operator()(sd_bus_message *m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

std::string text(const char *value) {
    return value != nullptr ? value : "";
}

std::string sessionAddress(const std::string &address) {
    if (!address.empty()) return address;
    const char *env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (env != nullptr && *env != '\0') return env;
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime != nullptr ? std::string("unix:path=") + runtime + "/bus" : std::string();
}

// A client connection to the bus at `address`; null with `error` set.
Bus connect(const std::string &address, bool monitor, std::string &error) {
    sd_bus *raw = nullptr;
    int r = sd_bus_new(&raw);
    Bus bus(raw);
    if (r >= 0) r = sd_bus_set_address(bus.get(), address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus.get(), 1);
    if (r >= 0 && monitor) r = sd_bus_set_monitor(bus.get(), 1);
    if (r >= 0) r = sd_bus_start(bus.get());
    if (r < 0) {
        error = std::strerror(-r);
        return nullptr;
    }
    return bus;
}

// Reads one byte array (or string) argument as text; nullopt when the next
// argument is neither.
std::optional<std::string> readText(sd_bus_message *m) {
    char type = 0;
    const char *contents = nullptr;
    if (sd_bus_message_peek_type(m, &type, &contents) <= 0) return std::nullopt;
    if (type == SD_BUS_TYPE_ARRAY && contents != nullptr && std::strcmp(contents, "y") == 0) {
        const void *bytes = nullptr;
        size_t size = 0;
        if (sd_bus_message_read_array(m, 'y', &bytes, &size) < 0) return std::nullopt;
        return std::string(static_cast<const char *>(bytes), size);
    }
    if (type == SD_BUS_TYPE_STRING) {
        const char *value = nullptr;
        if (sd_bus_message_read_basic(m, 's', &value) < 0) return std::nullopt;
        return text(value);
    }
    return std::nullopt;
}

class Monitor {
public:
    explicit Monitor(const std::vector<std::string> &names) {
        for (const std::string &name : names)
            mNames.insert(withPrefix(name));
    }

    // What the bus says about names below the framework's namespace now.
    void learnNames(sd_bus *bus) {
        sd_bus_message *reply = nullptr;
        if (sd_bus_call_method(bus, kBusDriver, kBusPath, kBusDriver, "ListNames", nullptr, &reply,
                               "") < 0)
            return;
        Message owned(reply);
        char **list = nullptr;
        if (sd_bus_message_read_strv(reply, &list) < 0 || list == nullptr) return;
        for (char **name = list; *name != nullptr; ++name) {
            if (std::strncmp(*name, tarvik_dbus::kNamespace,
                             std::strlen(tarvik_dbus::kNamespace)) == 0) {
                sd_bus_message *ownerReply = nullptr;
                const char *owner = nullptr;
                if (sd_bus_call_method(bus, kBusDriver, kBusPath, kBusDriver, "GetNameOwner",
                                       nullptr, &ownerReply, "s", *name) >= 0 &&
                    sd_bus_message_read(ownerReply, "s", &owner) >= 0 && owner != nullptr)
                    ownerChanged(*name, owner);
                sd_bus_message_unref(ownerReply);
            }
            std::free(*name);
        }
        std::free(list);
    }

    void handle(sd_bus_message *m) {
        uint8_t type = 0;
        sd_bus_message_get_type(m, &type);
        const std::string sender = text(sd_bus_message_get_sender(m));
        const std::string member = text(sd_bus_message_get_member(m));
        if (type == SD_BUS_MESSAGE_SIGNAL && sender == kBusDriver && member == "NameOwnerChanged") {
            const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
            if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) >= 0)
                ownerChanged(text(name), text(newOwner));
            return;
        }
        if (type == SD_BUS_MESSAGE_METHOD_ERROR || type == SD_BUS_MESSAGE_METHOD_RETURN) {
            uint64_t serial = 0;
            sd_bus_message_get_reply_cookie(m, &serial);
            auto call = mCalls.find({text(sd_bus_message_get_destination(m)), serial});
            if (call == mCalls.end()) return;
            if (type == SD_BUS_MESSAGE_METHOD_ERROR) {
                const sd_bus_error *e = sd_bus_message_get_error(m);
                emit("error", {{"from", quote(party(sender))},
                               {"to", quote(call->second.caller)},
                               {"call", quote(call->second.member)},
                               {"name", quote(call->second.name)},
                               {"error", quote(e != nullptr ? text(e->name) : "")},
                               {"message", quote(e != nullptr ? text(e->message) : "")}});
            }
            mCalls.erase(call);
            return;
        }
        if (text(sd_bus_message_get_interface(m)) != tarvik_dbus::kInterface) return;
        const bool call = type == SD_BUS_MESSAGE_METHOD_CALL;
        if (!(call && (member == "Deliver" || member == "Forward")) &&
            !(type == SD_BUS_MESSAGE_SIGNAL && member == "Broadcast"))
            return;
        std::optional<std::string> name = readText(m), data = readText(m);
        if (!name || !data) return;
        if (!mNames.empty() && mNames.count(*name) == 0) return;
        Fields fields = {{"from", quote(party(sender))}, {"fromVersion", quote(versionOf(sender))}};
        if (call) fields.emplace_back("to", quote(party(text(sd_bus_message_get_destination(m)))));
        fields.emplace_back("name", quote(*name));
        if (member == "Forward") {
            std::optional<std::string> appID = readText(m), appVersion = readText(m),
                                       origin = readText(m);
            fields.emplace_back("appID", quote(appID.value_or("")));
            fields.emplace_back("appVersion", quote(appVersion.value_or("")));
            fields.emplace_back("origin", quote(origin.value_or("")));
        }
        fields.emplace_back("data", quote(*data));
        emit(member, fields);
        uint64_t serial = 0;
        if (call && sd_bus_message_get_cookie(m, &serial) >= 0 && mCalls.size() < kMaxPendingCalls)
            mCalls[{sender, serial}] = {party(sender), member, *name};
    }

private:
    void ownerChanged(const std::string &name, const std::string &owner) {
        tarvik_dbus::BusNameInfo info = tarvik_dbus::classifyBusName(name);
        if (owner.empty()) return;  // the old owner's entry stays: it is gone
        if (info.kind == tarvik_dbus::BusNameInfo::Kind::App) mApps[owner] = info.appId;
        if (info.kind == tarvik_dbus::BusNameInfo::Kind::Version) mVersions[owner] = info.version;
    }
    // The application id of a unique name or of a name a call was made at.
    std::string party(const std::string &name) const {
        if (name == tarvik_dbus::kServiceName) return "service";
        tarvik_dbus::BusNameInfo info = tarvik_dbus::classifyBusName(name);
        if (info.kind == tarvik_dbus::BusNameInfo::Kind::App) return info.appId;
        auto app = mApps.find(name);
        return app != mApps.end() ? app->second : name;
    }
    std::string versionOf(const std::string &unique) const {
        auto version = mVersions.find(unique);
        return version != mVersions.end() ? version->second : std::string();
    }

    struct Call {
        std::string caller, member, name;
    };
    std::set<std::string> mNames;
    std::map<std::string, std::string> mApps;      // unique name -> application id
    std::map<std::string, std::string> mVersions;  // unique name -> version
    std::map<std::pair<std::string, uint64_t>, Call> mCalls;
};

}  // namespace

int runMonitor(const std::string &address, const std::vector<std::string> &names, int signalFd) {
    const std::string bus = sessionAddress(address);
    if (bus.empty()) {
        error("no session bus: DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR are not set");
        return 1;
    }
    std::string problem;
    Bus monitor = connect(bus, true, problem);
    if (!monitor) {
        error("cannot connect to the bus " + bus + ": " + problem);
        return 1;
    }
    sd_bus_message *raw = nullptr;
    int r = sd_bus_message_new_method_call(monitor.get(), &raw, kBusDriver, kBusPath,
                                           "org.freedesktop.DBus.Monitoring", "BecomeMonitor");
    Message become(raw);
    const std::string framework = std::string("interface='") + tarvik_dbus::kInterface + "'";
    const std::string owners =
        std::string("type='signal',sender='") + kBusDriver + "',member='NameOwnerChanged'";
    if (r >= 0)
        r = sd_bus_message_append(
            become.get(), "asu", 4, (framework + ",type='method_call'").c_str(),
            (framework + ",type='signal'").c_str(), "type='error'", owners.c_str(), 0u);
    sd_bus_error callError = SD_BUS_ERROR_NULL;
    if (r >= 0) r = sd_bus_call(monitor.get(), become.get(), 0, &callError, nullptr);
    if (r < 0) {
        error("the bus refused to be monitored: " +
              text(callError.message != nullptr ? callError.message : std::strerror(-r)));
        sd_bus_error_free(&callError);
        return 1;
    }
    sd_bus_error_free(&callError);

    Monitor state(names);
    {
        Bus query = connect(bus, false, problem);
        if (query) state.learnNames(query.get());
    }
    Fields ready = {{"bus", quote(bus)}};
    std::string shown;
    for (const std::string &name : names)
        shown += (shown.empty() ? "" : " ") + withPrefix(name);
    ready.emplace_back("names", quote(shown));
    emit("monitoring", ready);

    for (;;) {
        sd_bus_message *message = nullptr;
        r = sd_bus_process(monitor.get(), &message);
        if (r < 0) {
            error(std::string("the bus went away: ") + std::strerror(-r));
            return 1;
        }
        if (message != nullptr) {
            Message owned(message);
            if (sd_bus_message_is_signal(message, "org.freedesktop.DBus.Local", "Disconnected") >
                0) {
                error("the bus went away");
                return 1;
            }
            state.handle(message);
        }
        if (r > 0) continue;
        pollfd fds[2] = {
            {sd_bus_get_fd(monitor.get()), static_cast<short>(sd_bus_get_events(monitor.get())), 0},
            {signalFd, POLLIN, 0}};
        uint64_t usec = UINT64_MAX;
        sd_bus_get_timeout(monitor.get(), &usec);
        int timeout = -1;
        if (usec != UINT64_MAX) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            const uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1000000u +
                                     static_cast<uint64_t>(now.tv_nsec) / 1000u;
            timeout =
                usec <= nowUsec
                    ? 0
                    : static_cast<int>(std::min<uint64_t>((usec - nowUsec + 999) / 1000, 60000));
        }
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
            error(std::string("poll: ") + std::strerror(errno));
            return 1;
        }
        if (fds[1].revents != 0) return 0;
    }
}

}  // namespace tarvik_app
