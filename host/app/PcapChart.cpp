// PcapChart: the chart of a bus capture (see PcapChart.h). libpcap reads
// the file's record layout; libdbus checks and decodes each message.
#include "PcapChart.h"

#include <dbus/dbus.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "BusNames.h"
#include "Chart.h"
#include "RegularFile.h"

namespace plexor_host {

namespace {

// The capture's link type when each packet is one bare D-Bus message, which is why the loop below
// can give packet bytes straight to libdbus.
constexpr int kLinkTypeDbus = 231;
constexpr char kBusDriver[] = "org.freedesktop.DBus";

// pcap_close also closes the FILE that the capture was opened on, so once the open has succeeded
// nothing else may close it.
struct PcapClose {
    void operator()(pcap_t *p) const { pcap_close(p); }
};
struct MessageUnref {
    void operator()(DBusMessage *m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// libdbus returns null for a header field that a message lacks, and building a std::string from
// null is undefined; such a field becomes an empty text.
std::string text(const char *value) {
    return value != nullptr ? value : "";
}

// The message's arguments, read in order: byte arrays and strings as text.
class Arguments {
public:
    // The iterator points into the message without holding a reference, so the message must
    // outlive this object. A message without arguments leaves mMore false.
    explicit Arguments(DBusMessage *m) { mMore = dbus_message_iter_init(m, &mIter) != 0; }

    // Returns nullopt both past the end and for an argument of another type. In the second case it
    // still steps forward, so later calls stay aligned with the argument positions.
    std::optional<std::string> next() {
        if (!mMore) return std::nullopt;
        std::optional<std::string> out;
        const int type = dbus_message_iter_get_arg_type(&mIter);
        if (type == DBUS_TYPE_ARRAY &&
            dbus_message_iter_get_element_type(&mIter) == DBUS_TYPE_BYTE) {
            DBusMessageIter bytes;
            dbus_message_iter_recurse(&mIter, &bytes);
            const char *data = nullptr;
            int length = 0;
            dbus_message_iter_get_fixed_array(&bytes, &data, &length);
            // The bytes belong to the message and have no terminator, so they are copied by
            // length; zero bytes inside the payload survive. An empty array may give a null
            // pointer, replaced by "" with length 0.
            out = std::string(data != nullptr ? data : "", static_cast<size_t>(length));
        } else if (type == DBUS_TYPE_STRING) {
            const char *value = nullptr;
            dbus_message_iter_get_basic(&mIter, &value);
            out = text(value);
        }
        mMore = dbus_message_iter_next(&mIter) != 0;
        return out;
    }

private:
    DBusMessageIter mIter{};
    bool mMore = false;
};

// Who the capture says owns what, and the calls still waiting for a reply.
class Parties {
public:
    // NameOwnerChanged(name, old, new) of the bus.
    void ownerChanged(const std::string &name, const std::string &newOwner) {
        tarvik_dbus::BusNameInfo info = tarvik_dbus::classifyBusName(name);
        // An empty new owner means that the name was released. The entry is then kept, so the
        // connection's later messages still appear under its application.
        if (info.kind == tarvik_dbus::BusNameInfo::Kind::App && !newOwner.empty())
            mApps[newOwner] = info.appId;
    }
    // The lifeline of a connection (unique name) or a name it was called at.
    std::string of(const std::string &name) const {
        // Well-known names are settled first, since a call may be addressed to one; a unique name
        // is then looked up among the owners seen so far. If ":1.42" took the name of demo.app,
        // both that name and ":1.42" give "app demo.app". An unmapped name stands for itself, and
        // an empty one becomes "?".
        if (name == tarvik_dbus::kServiceName) return "service";
        tarvik_dbus::BusNameInfo info = tarvik_dbus::classifyBusName(name);
        if (info.kind == tarvik_dbus::BusNameInfo::Kind::App ||
            info.kind == tarvik_dbus::BusNameInfo::Kind::Plugin)
            return "app " + info.appId;
        auto app = mApps.find(name);
        return app != mApps.end() ? "app " + app->second : name.empty() ? "?" : name;
    }

    struct Call {
        std::string caller, callee, label;
    };
    // Calls of the framework, by the caller's unique name and serial.
    std::map<std::pair<std::string, uint32_t>, Call> calls;

private:
    std::map<std::string, std::string> mApps;  // unique name -> application id
};

}  // namespace

// Reads the capture once, front to back, so names and pending calls reflect only the messages
// before the current one. The SVG is written after the whole capture has been read.
bool drawChartFromPcap(const std::string &capturePath, const std::string &svgPath,
                       std::string &problem, int &status, std::vector<std::string> &written) {
    // Set first so that early returns report it; only the empty chart and the final success change
    // it.
    status = 2;
    // Opened without blocking and checked before libpcap reads a byte.
    std::string reason;
    const int fd = openRegularFile(capturePath, reason);
    if (fd < 0) {
        problem = "cannot read the capture " + capturePath + " (" + reason + ")";
        return false;
    }
    // On success the FILE owns the descriptor. On failure the descriptor is still ours, and the
    // message is built before close, which could change errno.
    FILE *file = ::fdopen(fd, "rb");
    if (file == nullptr) {
        problem = "cannot read the capture " + capturePath + " (" + std::strerror(errno) + ")";
        ::close(fd);
        return false;
    }
    char error[PCAP_ERRBUF_SIZE] = "";
    std::unique_ptr<pcap_t, PcapClose> capture(pcap_fopen_offline(file, error));
    if (!capture) {
        // A failed pcap_fopen_offline leaves the FILE open, so it is closed here.
        std::fclose(file);
        problem = capturePath + ": not a pcap capture (" + error + ")";
        return false;
    }
    if (pcap_datalink(capture.get()) != kLinkTypeDbus) {
        problem = capturePath + ": not a capture of a D-Bus bus (link type " +
                  std::to_string(pcap_datalink(capture.get())) +
                  "; dbus-monitor --pcap writes 231)";
        return false;
    }

    Chart chart;
    Parties parties;
    size_t number = 0;
    struct pcap_pkthdr *header = nullptr;
    const u_char *data = nullptr;
    int got = 0;
    while ((got = pcap_next_ex(capture.get(), &header, &data)) == 1) {
        // Counted before the checks, so skipped packets keep their numbers and the margin matches
        // positions in the capture.
        ++number;
        // A packet recorded shorter than it was sent cannot be decoded. The second test guards the
        // narrowing to int, the length type libdbus takes.
        if (header->caplen != header->len || header->caplen > INT32_MAX) continue;  // cut
        const char *bytes = reinterpret_cast<const char *>(data);
        const int length = static_cast<int>(header->caplen);
        // The length that the message header declares must fill the packet exactly, so a partial
        // message or one with trailing bytes is skipped.
        if (dbus_message_demarshal_bytes_needed(bytes, length) != length) continue;
        DBusError dbusError;
        dbus_error_init(&dbusError);
        Message m(dbus_message_demarshal(bytes, length, &dbusError));
        dbus_error_free(&dbusError);
        if (!m) continue;

        const int type = dbus_message_get_type(m.get());
        const std::string sender = text(dbus_message_get_sender(m.get()));
        const std::string member = text(dbus_message_get_member(m.get()));
        const std::string interface = text(dbus_message_get_interface(m.get()));
        const std::string line = "#" + std::to_string(number);
        if (type == DBUS_MESSAGE_TYPE_SIGNAL && sender == kBusDriver &&
            member == "NameOwnerChanged") {
            Arguments args(m.get());
            // Declarators are evaluated left to right, so the three calls read name, old owner and
            // new owner in that order. The old owner is read just to step over it.
            std::optional<std::string> name = args.next(), old = args.next(), now = args.next();
            if (name && now) parties.ownerChanged(*name, *now);
            continue;
        }
        // A successful answer draws no arrow; it merely removes the pending call. Handled before
        // the interface test because returns normally carry no interface.
        if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN) {
            parties.calls.erase({text(dbus_message_get_destination(m.get())),
                                 dbus_message_get_reply_serial(m.get())});
            continue;
        }
        if (interface != tarvik_dbus::kInterface) {
            if (type != DBUS_MESSAGE_TYPE_ERROR) continue;
            // An error answering a framework call.
            auto call = parties.calls.find({text(dbus_message_get_destination(m.get())),
                                            dbus_message_get_reply_serial(m.get())});
            if (call == parties.calls.end()) continue;
            const std::string name = text(dbus_message_get_error_name(m.get()));
            chart.addArrow(call->second.callee, call->second.caller, Chart::Kind::Refusal, name,
                           "refused: " + call->second.label + "\n" + name, line, number);
            // Erased after the arrow is drawn, since the arrow's texts are read through this
            // iterator.
            parties.calls.erase(call);
            continue;
        }
        Arguments args(m.get());
        std::optional<std::string> name = args.next(), payload = args.next();
        if (!name || !payload) continue;
        const std::string from = parties.of(sender);
        if (type == DBUS_MESSAGE_TYPE_METHOD_CALL && (member == "Deliver" || member == "Forward")) {
            const std::string to = parties.of(text(dbus_message_get_destination(m.get())));
            std::string tip = *payload;
            if (member == "Forward") {
                std::optional<std::string> appID = args.next(), appVersion = args.next();
                tip = "Forward, from " + appID.value_or("") + " " + appVersion.value_or("") +
                      ":\n" + *payload;
            }
            chart.addArrow(from, to, Chart::Kind::Message, *name, tip, line, number);
            // Bounds the memory for calls that are never answered. Past the limit the arrow is
            // still drawn, but an error answering that call will not be.
            if (parties.calls.size() < 100000)
                parties.calls[{sender, dbus_message_get_serial(m.get())}] = {from, to, *name};
        } else if (type == DBUS_MESSAGE_TYPE_SIGNAL && member == "Broadcast") {
            chart.addArrow(from, "framework", Chart::Kind::Signal, *name, "Broadcast:\n" + *payload,
                           line, number);
        }
    }
    // pcap_next_ex gives -1 for a read error and -2 at the end of the file. After damage no chart
    // is written, even if earlier messages gave arrows.
    if (got == -1) {
        problem = capturePath + ": the capture is damaged after message " + std::to_string(number) +
                  " (" + pcap_geterr(capture.get()) + ")";
        return false;
    }
    if (chart.arrows() == 0) {
        status = 1;
        problem = capturePath +
                  ": nothing to chart: the capture holds no Deliver, Forward or "
                  "Broadcast of the framework";
        return false;
    }
    if (!chart.writeSvg(svgPath, problem, &written)) return false;
    status = 0;
    return true;
}

}  // namespace plexor_host
