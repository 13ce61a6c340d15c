// DbusEndpoint in one process: several endpoints on a private bus, each
// with its own connection and loop thread.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BusFixture.h"
#include "BusNames.h"
#include "DbusEndpoint.h"
#include "TempDir.h"

namespace {

using namespace plexor_dbus_test;
using tarvik_dbus::DbusEndpoint;
using tarvik_dbus::EndpointOptions;

// Runs several endpoints in one process against a private bus and checks what arrives, from whom,
// and what is refused. An Inbox gathers the records an endpoint hands to its callback, and a
// shared log buffer gathers the lines endpoints print; tests wait on both with a deadline.
// RawConnection speaks to the bus without the wrapper, to make calls the endpoint would not make.
// Absence is proved by order: a closing record from the same sender is awaited first, then the
// earlier ones are counted.
struct Record {
    std::string name, data, appId, appVersion;
    int noForward = 0;
};

// What one endpoint received, waitable.
class Inbox {
public:
    // The callback holds a pointer to this Inbox, so the Inbox must outlive the endpoint that uses
    // it. The tests declare inboxes before endpoints, which destroys the endpoints first. The
    // texts are copied into strings, so a Record stays valid after the callback has returned.
    DbusEndpoint::ReceiveFn receiver() {
        return [this](const TarvikWrapperMsg &msg) {
            std::lock_guard<std::mutex> lock(mMutex);
            mRecords.push_back(
                Record{msg.name, msg.data, msg.appID, msg.appVersion, msg.noForward});
            mChanged.notify_all();
        };
    }
    // Counts from the creation of the Inbox, not from this call, since records are not removed. A
    // second wait therefore has to ask for the running total.
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, kDeadline, [&] { return mRecords.size() >= count; });
    }
    // Waits for a record named `name`.
    std::optional<Record> waitForName(const std::string &name) {
        std::unique_lock<std::mutex> lock(mMutex);
        std::optional<Record> found;
        // The predicate is checked before the first wait, so a record that came earlier is found
        // at once. The loop does not stop at a match: with several of that name the latest one
        // wins. After the deadline the result is nullopt.
        mChanged.wait_for(lock, kDeadline, [&] {
            for (const Record &r : mRecords)
                if (r.name == name) found = r;
            return found.has_value();
        });
        return found;
    }
    std::vector<Record> records() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRecords;
    }
    size_t countNamed(const std::string &name) {
        // Works on the copy records() returns and takes no lock itself; calling it with mMutex
        // held would lock that mutex twice. A result of zero means something only after a later
        // record from the same sender has been seen.
        size_t n = 0;
        for (const Record &r : records())
            n += r.name == name ? 1 : 0;
        return n;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Record> mRecords;
};

// The endpoints' log lines, for the tests that wait on one.
std::mutex gLogMutex;
std::condition_variable gLogChanged;
// Shared by the endpoints of the whole process and guarded by gLogMutex. Lines pile up across
// tests, so a test that counts them clears the buffer just before the step it watches.
std::vector<std::string> gLogLines;

// Endpoints call this from their own threads, hence the lock. The text is formatted before the
// lock is taken, and vsnprintf cuts it to 2047 characters.
int recordLog(int, const char *, const char *, const char *, const char *, const char *format,
              ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLogLines.emplace_back(text);
    gLogChanged.notify_all();
    return 0;
}

void clearLog() {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLogLines.clear();
}

// Matches the text anywhere in a line, not just at its start, and counts a line once however often
// the text occurs in it.
size_t countLog(const std::string &start) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    size_t n = 0;
    for (const std::string &line : gLogLines)
        n += line.find(start) != std::string::npos ? 1 : 0;
    return n;
}

// Waits until `count` log lines hold `text`.
bool waitForLog(const std::string &text, size_t count) {
    std::unique_lock<std::mutex> lock(gLogMutex);
    // Scans the whole buffer at each wake-up, so lines logged between clearLog and this call are
    // counted too and none is missed for having come early.
    return gLogChanged.wait_for(lock, kDeadline, [&] {
        size_t n = 0;
        for (const std::string &line : gLogLines)
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n >= count;
    });
}

// An empty appId makes the record a broadcast. The remaining fields start at zero through the
// braces. Callers keep the strings alive until send has returned, so the message may merely point
// at them.
TarvikWrapperMsg record(const char *name, const char *data, const char *appId,
                        const char *appVersion = "") {
    TarvikWrapperMsg msg{};
    msg.name = name;
    msg.data = data;
    msg.appID = appId;
    msg.appVersion = appVersion;
    return msg;
}

// A test gets a daemon of its own. Endpoints are locals of the test body, so they are gone before
// the fixture and its bus are destroyed.
class EndpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A machine without dbus-daemon skips the test, whereas a daemon that is installed but
        // does not come up is a failure.
        if (!PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
        ASSERT_TRUE(mBus.start()) << "the private bus did not start";
    }

    // Call it after the bus has started, since the address is taken from the running daemon. Tests
    // that need a plug-in or service instance set those flags on the result.
    EndpointOptions options(const std::string &appId, const std::string &version = "1.0") {
        EndpointOptions o;
        o.appId = appId;
        o.version = version;
        o.address = mBus.address();
        o.log = &recordLog;
        return o;
    }

    PrivateBus mBus;
};

TEST_F(EndpointTest, AddressedRecordArrivesWithTheSendersBusIdentityAndItsExactBytes) {
    Inbox inbox;
    DbusEndpoint sender, receiver;
    ASSERT_EQ(receiver.open(options("receiver.app"), inbox.receiver()), 0);
    // An endpoint that just sends is opened without a receive callback.
    ASSERT_EQ(sender.open(options("sender.app", "2.5"), nullptr), 0);

    // Texts whose bytes are no valid UTF-8, and markup, quotes and controls.
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"tarvik.SuiteMessage.plain", "<x>hello</x>"},
        {"tarvik.SuiteMessage.\xff\xfe", "\xc3\x28 bad \x80 bytes"},
        {"name with \"quotes\"\n", "line\nbreak\ttab \x01"},
        {"", ""},
    };
    for (const auto &text : texts) {
        // The record's own appVersion is the addressee's; it must not leak
        // into what the receiver sees.
        TarvikWrapperMsg msg = record(text.first.c_str(), text.second.c_str(), "receiver.app", "9");
        EXPECT_EQ(sender.send(msg), 0);
    }
    ASSERT_TRUE(inbox.waitFor(texts.size()));
    std::vector<Record> got = inbox.records();
    ASSERT_EQ(got.size(), texts.size());
    // Comparing by index works because records from one sender keep their order. The version
    // expected is the 2.5 the sender was opened with, not the 9 in the record.
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(got[i].name, texts[i].first);
        EXPECT_EQ(got[i].data, texts[i].second);
        EXPECT_EQ(got[i].appId, "sender.app");
        EXPECT_EQ(got[i].appVersion, "2.5");
        EXPECT_EQ(got[i].noForward, 0);
    }
}

TEST_F(EndpointTest, RecordForAnAbsentApplicationIsNotDelivered) {
    DbusEndpoint sender;
    ASSERT_EQ(sender.open(options("sender.app"), nullptr), 0);
    TarvikWrapperMsg msg = record("tarvik.SuiteMessage.x", "", "nobody.here");
    // send answers 0 for a delivered record and 1 for one that was not. The three queries below
    // have to report absence in their own way rather than wait for the application to appear.
    EXPECT_EQ(sender.send(msg), 1);
    EXPECT_FALSE(sender.isAppRunning("nobody.here"));
    EXPECT_EQ(sender.getProcessId("nobody.here"), -1);
    EXPECT_FALSE(sender.requestFocus("nobody.here"));
}

TEST_F(EndpointTest, SecondEndpointWithTheSameApplicationIdIsRefused) {
    DbusEndpoint first, second;
    ASSERT_EQ(first.open(options("same.app"), nullptr), 0);
    // Both endpoints live in one process, so the refusal hangs on the connection that holds the
    // name, not on the process id.
    EXPECT_EQ(second.open(options("same.app"), nullptr), 1);
    EXPECT_FALSE(second.isOpen());
    // The id is free this time; it is the open endpoint that refuses a second open.
    EXPECT_EQ(first.open(options("other.app"), nullptr), 1) << "already open";
}

TEST_F(EndpointTest, QueriesAndFocusAreAnsweredFromTheBus) {
    std::atomic<int> focused{0};
    std::mutex mutex;
    std::condition_variable changed;
    DbusEndpoint asker, target;
    ASSERT_EQ(target.open(options("target.app"), nullptr,
                          [&] {
                              // The counter changes under the mutex, so the notification cannot
                              // fall between the waiter's check and its sleep.
                              std::lock_guard<std::mutex> lock(mutex);
                              ++focused;
                              changed.notify_all();
                          }),
              0);
    ASSERT_EQ(asker.open(options("asker.app"), nullptr), 0);
    EXPECT_TRUE(asker.isAppRunning("target.app"));
    // Both endpoints run in this test process, so the process behind the target's name is the
    // caller itself.
    EXPECT_EQ(asker.getProcessId("target.app"), static_cast<int32_t>(::getpid()));
    EXPECT_TRUE(asker.requestFocus("target.app"));
    // The focus callback runs on the target's thread, so the test waits for it. This lock is
    // declared last and thus released before the endpoints are destroyed, whose callback may need
    // the mutex.
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, kDeadline, [&] { return focused.load() == 1; }));
}

TEST_F(EndpointTest, BroadcastReachesEveryOtherListenerOnceAndNotItsSender) {
    Inbox a, b, c, unsubscribed, plugin;
    DbusEndpoint ea, eb, ec, eu, ep;
    ASSERT_EQ(ea.open(options("a.app", "7"), a.receiver()), 0);
    ASSERT_EQ(eb.open(options("b.app"), b.receiver()), 0);
    ASSERT_EQ(ec.open(options("c.app"), c.receiver()), 0);
    ASSERT_EQ(eu.open(options("u.app"), unsubscribed.receiver()), 0);
    EndpointOptions pluginOptions = options("some.plugin");
    // This endpoint subscribes to nothing below and must still get the broadcast, as a plug-in
    // instance does for records an application sends.
    pluginOptions.pluginInstance = true;
    ASSERT_EQ(ep.open(pluginOptions, plugin.receiver()), 0);
    const char *news = "tarvik.SuiteMessage.news";
    for (DbusEndpoint *e : {&ea, &eb, &ec})
        ASSERT_EQ(e->subscribe(news), 0);
    // Another name's subscription selects nothing of this one.
    ASSERT_EQ(eu.subscribe("tarvik.SuiteMessage.news2"), 0);

    // The sender has subscribed to this name as well, so its count of zero further down shows that
    // it is left out as the sender, not for want of a subscription.
    TarvikWrapperMsg broadcast = record(news, "<n/>", "");
    ASSERT_EQ(ea.send(broadcast), 0);
    // Records from one sender arrive in order: once "end" is there, any
    // copy of the broadcast would be too.
    for (const char *to : {"a.app", "b.app", "c.app", "u.app", "some.plugin"}) {
        TarvikWrapperMsg end = record("end", "", to);
        ASSERT_EQ(ea.send(end), 0);
    }
    for (Inbox *inbox : {&a, &b, &c, &unsubscribed, &plugin})
        ASSERT_TRUE(inbox->waitForName("end"));
    EXPECT_EQ(a.countNamed(news), 0u);
    EXPECT_EQ(unsubscribed.countNamed(news), 0u);
    for (Inbox *inbox : {&b, &c, &plugin}) {
        ASSERT_EQ(inbox->countNamed(news), 1u);
        Record got = *inbox->waitForName(news);
        EXPECT_EQ(got.appId, "a.app");
        EXPECT_EQ(got.appVersion, "7");
        // A broadcast arrives marked as not to be forwarded, unlike the addressed records of the
        // first test, which carry 0.
        EXPECT_EQ(got.noForward, 1);
        EXPECT_EQ(got.data, "<n/>");
    }
}

TEST_F(EndpointTest, PluginFanOutReachesEachApplicationOnce) {
    // A plug-in sends one host message to the applications registered for
    // it, then once more with no addressee: registered (r), unregistered
    // (u), subscribed but unregistered (s), registered and subscribed (rs),
    // and another plug-in instance (p2).
    Inbox r, u, s, rs, p2;
    DbusEndpoint er, eu, es, ers, ep, ep2;
    ASSERT_EQ(er.open(options("r.app"), r.receiver()), 0);
    ASSERT_EQ(eu.open(options("u.app"), u.receiver()), 0);
    ASSERT_EQ(es.open(options("s.app"), s.receiver()), 0);
    ASSERT_EQ(ers.open(options("rs.app"), rs.receiver()), 0);
    EndpointOptions pluginOptions = options("the.plugin");
    pluginOptions.pluginInstance = true;
    ASSERT_EQ(ep.open(pluginOptions, nullptr), 0);
    EndpointOptions otherPlugin = options("other.plugin");
    otherPlugin.pluginInstance = true;
    ASSERT_EQ(ep2.open(otherPlugin, p2.receiver()), 0);
    const char *note = "tarvik.SuiteMessage.note";
    ASSERT_EQ(es.subscribe(note), 0);
    ASSERT_EQ(ers.subscribe(note), 0);

    // In a round, "rs" first gets the addressed copy, then the same record as a broadcast, which
    // has to be dropped as a repeat. The addressed copy of the second round follows a broadcast
    // and counts again, so two rounds give it 2 records, not 4.
    for (int round = 0; round < 2; ++round) {
        for (const char *to : {"r.app", "rs.app", ""}) {
            TarvikWrapperMsg msg = record(note, "<n/>", to);
            ASSERT_EQ(ep.send(msg), 0) << to;
        }
    }
    // The same record addressed after a different one is a new message.
    TarvikWrapperMsg other = record("tarvik.SuiteMessage.other", "", "rs.app");
    ASSERT_EQ(ep.send(other), 0);
    // "rs" now has a different record in between, so this broadcast is kept: 2 + 1 = 3. "s" hears
    // just the broadcasts, two from the rounds and this one, also 3. "r" stays at its 2 addressed
    // copies.
    TarvikWrapperMsg again = record(note, "<n/>", "");
    ASSERT_EQ(ep.send(again), 0);
    for (const char *to : {"r.app", "u.app", "s.app", "rs.app", "other.plugin"}) {
        TarvikWrapperMsg end = record("end", "", to);
        ASSERT_EQ(ep.send(end), 0);
    }
    for (Inbox *inbox : {&r, &u, &s, &rs, &p2})
        ASSERT_TRUE(inbox->waitForName("end"));
    EXPECT_EQ(r.countNamed(note), 2u);
    EXPECT_EQ(u.countNamed(note), 0u);
    EXPECT_EQ(s.countNamed(note), 3u);
    EXPECT_EQ(rs.countNamed(note), 3u);
    EXPECT_EQ(p2.countNamed(note), 0u) << "plug-in instances do not hear each other's broadcasts";
    for (const Record &got : rs.records()) {
        if (got.name == note) {
            EXPECT_EQ(got.appId, "the.plugin");
        }
    }
}

// A raw connection that took no application name, for records the wrapper
// would never build.
class RawConnection {
public:
    // If a step after sd_bus_new fails, the half-made connection is released and mBus becomes null
    // again, because sd_bus_flush_close_unref returns null. Tests ask ok() or assert on
    // requestName before they go on.
    explicit RawConnection(const std::string &address) {
        if (sd_bus_new(&mBus) < 0) return;
        if (sd_bus_set_address(mBus, address.c_str()) < 0 || sd_bus_set_bus_client(mBus, 1) < 0 ||
            sd_bus_start(mBus) < 0)
            mBus = sd_bus_flush_close_unref(mBus);
    }
    ~RawConnection() { sd_bus_flush_close_unref(mBus); }
    bool ok() const { return mBus != nullptr; }
    std::optional<std::string> introspect(const char *destination, const char *path) {
        sd_bus_message *reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // The text read from the reply points into that message, so it is copied here before the
        // reply is released. Both release calls accept null and thus also serve the failure path.
        std::optional<std::string> xml;
        const char *text = nullptr;
        if (sd_bus_call_method(mBus, destination, path, "org.freedesktop.DBus.Introspectable",
                               "Introspect", &error, &reply, "") >= 0 &&
            sd_bus_message_read(reply, "s", &text) > 0)
            xml = text;
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        return xml;
    }
    std::string uniqueName() {
        const char *unique = nullptr;
        return sd_bus_get_unique_name(mBus, &unique) >= 0 ? unique : "";
    }
    bool requestName(const std::string &name) {
        // Flags of 0 mean neither queueing nor replacing: the request fails when another
        // connection has the name. One connection may hold several names, which the tests use to
        // pose as a plug-in instance.
        return sd_bus_request_name(mBus, name.c_str(), 0) >= 0;
    }
    // The error name of the reply, "" when the call succeeded.
    std::string call(const char *destination, const char *member,
                     const std::vector<std::string> &texts,
                     std::optional<std::string> origin = std::nullopt) {
        sd_bus_message *m = nullptr;
        sd_bus_message *reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // The texts go out as byte arrays, which unlike a D-Bus string may hold zero bytes and
        // invalid UTF-8. The origin is a string appended after them, and an empty origin still
        // adds an argument where nullopt adds none: Forward takes it, Deliver does not.
        sd_bus_message_new_method_call(mBus, &m, destination, tarvik_dbus::kObjectPath,
                                       tarvik_dbus::kInterface, member);
        for (const std::string &t : texts)
            sd_bus_message_append_array(m, 'y', t.data(), t.size());
        if (origin) sd_bus_message_append(m, "s", origin->c_str());
        // The timeout is in microseconds, so this is ten seconds.
        const int r = sd_bus_call(mBus, m, 10 * 1000 * 1000, &error, &reply);
        // The name is copied out before sd_bus_error_free releases it. A failure without an error
        // name becomes "failed", so it cannot pass for success.
        std::string name = r < 0 ? (error.name != nullptr ? error.name : "failed") : "";
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(m);
        return name;
    }

private:
    sd_bus *mBus = nullptr;
};

// Follows one service instance through callers with growing rights: a connection without a name,
// one with an application name, and one that also has a plug-in name. Refused calls must leave no
// record, so the three that are accepted sit at fixed places in the inbox.
TEST_F(EndpointTest, OnlyRegisteredSendersAndPluginInstancesAreHeard) {
    Inbox service;
    DbusEndpoint serviceEndpoint, plugin, application;
    EndpointOptions serviceOptions = options("service.instance");
    serviceOptions.serviceInstance = serviceOptions.pluginInstance = true;
    ASSERT_EQ(serviceEndpoint.open(serviceOptions, service.receiver()), 0);
    EndpointOptions pluginOptions = options("normal.instance");
    pluginOptions.pluginInstance = true;
    ASSERT_EQ(plugin.open(pluginOptions, nullptr), 0);
    ASSERT_EQ(application.open(options("some.app"), nullptr), 0);

    const std::string appName = *tarvik_dbus::appBusName("service.instance");
    RawConnection raw(mBus.address());
    ASSERT_TRUE(raw.ok());
    // No name of its own: not heard at all.
    EXPECT_EQ(raw.call(appName.c_str(), "Deliver", {"raw", ""}),
              "org.plexor.tarvik.Error.UnknownSender");
    EXPECT_EQ(raw.call(tarvik_dbus::kServiceName, "Forward", {"raw", "", "victim.app", "1"}, ""),
              "org.plexor.tarvik.Error.NotAllowed");
    // An application name of its own, but no plug-in instance: it may speak
    // for itself, not relay for others.
    ASSERT_TRUE(raw.requestName(*tarvik_dbus::appBusName("raw.app")));
    EXPECT_EQ(raw.call(tarvik_dbus::kServiceName, "Forward", {"raw", "", "victim.app", "1"}, ""),
              "org.plexor.tarvik.Error.NotAllowed");
    // Forward sent to an address name instead of the service name.
    EXPECT_EQ(raw.call(appName.c_str(), "Forward", {"raw", "", "victim.app", "1"}, ""),
              "org.plexor.tarvik.Error.NotAllowed");
    // The explicit length of 10 keeps the zero byte and what follows it; without it the string
    // would end after "nul" and be a valid name.
    EXPECT_EQ(raw.call(appName.c_str(), "Deliver", {std::string("nul\0inside", 10), ""}),
              "org.freedesktop.DBus.Error.InvalidArgs");
    // The first call that is accepted, and so record 0 of the service inbox.
    EXPECT_EQ(raw.call(appName.c_str(), "Deliver", {"raw.record", "<r/>"}), "");

    const std::string forwarded =
        "tarvik.SuiteMessage.ForwardMessageToService+tarvik.SuiteMessage.t";
    // The part before the plus sign asks for a relay, the part after it is the name the service
    // will see. In such a record the application id and version name the original sender, not an
    // addressee.
    TarvikWrapperMsg forged = record(forwarded.c_str(), "<f/>", "victim.app", "1");
    EXPECT_EQ(application.send(forged), 1) << "an application cannot relay";
    DbusEndpoint origin, victim;
    ASSERT_EQ(origin.open(options("origin.app", "3"), nullptr), 0);
    ASSERT_EQ(victim.open(options("victim.app", "1"), nullptr), 0);
    // Endpoints learn of new names with a delay. Waiting here keeps the result of the relay below
    // from depending on how soon the plug-in sees origin.app.
    ASSERT_TRUE(plugin.waitForApps({"origin.app", "victim.app"}, 20000));
    ASSERT_TRUE(service.waitFor(1));
    TarvikWrapperMsg relayed = record(forwarded.c_str(), "<p/>", "origin.app", "3");
    EXPECT_EQ(plugin.send(relayed), 0);
    // A plug-in instance that names a sender the origin connection is not:
    // another application's connection, a wrong version, no connection.
    const std::string originUnique = origin.uniqueName();
    RawConnection relay(mBus.address());
    // With both names this connection passes as a plug-in instance, so the refusals that follow
    // come from the sender check and not from NotAllowed.
    ASSERT_TRUE(relay.requestName(*tarvik_dbus::appBusName("relay.plugin")));
    ASSERT_TRUE(relay.requestName(*tarvik_dbus::pluginBusName("relay.plugin")));
    ASSERT_TRUE(serviceEndpoint.waitForApps({"relay.plugin"}, 20000));
    struct Forged {
        const char *appId, *version;
        std::string origin;
    };
    // The rows go from a real connection with the wrong id, over the right id with version 4
    // instead of 3, to an empty origin and a unique name that nobody holds.
    for (const Forged &f :
         {Forged{"victim.app", "1", originUnique}, Forged{"origin.app", "4", originUnique},
          Forged{"victim.app", "1", ""}, Forged{"victim.app", "1", ":1.999999"}}) {
        SCOPED_TRACE(f.origin + " as " + f.appId);
        EXPECT_EQ(relay.call(tarvik_dbus::kServiceName, "Forward",
                             {"tarvik.SuiteMessage.t", "<forged/>", f.appId, f.version}, f.origin),
                  "org.plexor.tarvik.Error.ForgedSender");
    }
    // A refusal is logged on one line, whatever bytes the forger chose.
    clearLog();
    EXPECT_EQ(relay.call(tarvik_dbus::kServiceName, "Forward",
                         {"t\nFAKE | [ERROR]", "", "victim\n.app", "1"}, originUnique),
              "org.plexor.tarvik.Error.ForgedSender");
    ASSERT_TRUE(waitForLog("refused", 1));
    // The newline byte of the record name has to appear as the four characters \x0a. The next
    // check makes sure that no logged line holds a real newline.
    EXPECT_EQ(countLog("t\\x0aFAKE | [ERROR]"), 1u);
    EXPECT_EQ(countLog("\n"), 0u);
    // The origin may have left by the time its record is relayed.
    ASSERT_TRUE(origin.close());
    // The connection is gone, so the bus can no longer say whose it was. The service must accept
    // the record from what it learned while origin.app was there.
    EXPECT_EQ(relay.call(tarvik_dbus::kServiceName, "Forward",
                         {"tarvik.SuiteMessage.t", "<late/>", "origin.app", "3"}, originUnique),
              "");

    // The three are the raw record, the relay through the plug-in endpoint and the late relay;
    // none of the refused calls may add to them.
    ASSERT_TRUE(service.waitFor(3));
    std::vector<Record> got = service.records();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].name, "raw.record");
    EXPECT_EQ(got[0].appId, "raw.app");
    // The raw connection took an application name but announced no version, so the version is
    // empty.
    EXPECT_EQ(got[0].appVersion, "");
    EXPECT_EQ(got[0].noForward, 0);
    // Delivered under the name the normal instance received, once relayed
    // never to be relayed again.
    EXPECT_EQ(got[1].name, "tarvik.SuiteMessage.t");
    EXPECT_EQ(got[1].data, "<p/>");
    EXPECT_EQ(got[1].appId, "origin.app");
    EXPECT_EQ(got[1].appVersion, "3");
    EXPECT_EQ(got[1].noForward, 1);
    EXPECT_EQ(got[2].data, "<late/>");
}

// A record's texts take at most kMaxRecordBytes together: a larger call is
// refused with TooLarge, a larger broadcast is dropped, and an endpoint does
// not put a larger record on the bus; one of exactly the bound arrives whole.
TEST_F(EndpointTest, RecordsBeyondTheSizeBoundAreRefusedWithTooLarge) {
    using tarvik_dbus::kMaxRecordBytes;
    Inbox service;
    DbusEndpoint serviceEndpoint, application;
    EndpointOptions serviceOptions = options("size.service");
    serviceOptions.serviceInstance = serviceOptions.pluginInstance = true;
    ASSERT_EQ(serviceEndpoint.open(serviceOptions, service.receiver()), 0);
    ASSERT_EQ(application.open(options("size.app"), nullptr), 0);
    RawConnection relay(mBus.address());
    ASSERT_TRUE(relay.requestName(*tarvik_dbus::appBusName("size.plugin")));
    ASSERT_TRUE(relay.requestName(*tarvik_dbus::pluginBusName("size.plugin")));
    // The service has to know both names first, or the Forward call could be refused for its
    // sender before its size matters.
    ASSERT_TRUE(serviceEndpoint.waitForApps({"size.app", "size.plugin"}, 20000));
    const std::string serviceName = *tarvik_dbus::appBusName("size.service");

    // With the one-byte name "n" this makes exactly kMaxRecordBytes, the largest record that
    // passes. The next string makes one byte more with the same name.
    const std::string fits(kMaxRecordBytes - 1, 'x');
    const std::string over(kMaxRecordBytes, 'x');
    struct Row {
        const char *what;
        const char *destination;
        const char *member;
        std::vector<std::string> texts;
        std::optional<std::string> origin;
    };
    // In the last row "n" and the data fill the bound exactly; "size.app" and "1.0" add 11 bytes
    // and tip it over, which shows that the sender texts are counted too.
    const std::vector<Row> rows = {
        {"name and data over", serviceName.c_str(), "Deliver", {"n", over}, std::nullopt},
        {"name alone over", serviceName.c_str(), "Deliver", {over + "x", ""}, std::nullopt},
        {"forward, sender texts over",
         tarvik_dbus::kServiceName,
         "Forward",
         {"n", fits, "size.app", "1.0"},
         relay.uniqueName()},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(relay.call(row.destination, row.member, row.texts, row.origin),
                  "org.plexor.tarvik.Error.TooLarge");
    }
    // The endpoint's own sends: addressed, broadcast and relayed.
    for (const char *appId : {"size.service", ""}) {
        TarvikWrapperMsg msg = record("n", over.c_str(), appId);
        EXPECT_EQ(application.send(msg), 1) << "to '" << appId << "'";
    }
    ASSERT_EQ(relay.call(serviceName.c_str(), "Deliver", {"n", fits}), "");
    ASSERT_TRUE(service.waitFor(1));
    std::vector<Record> got = service.records();
    // One record means that none of the oversized ones got through, whether refused by the service
    // or by the sending endpoint.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data.size(), fits.size());
}

TEST_F(EndpointTest, CallbacksThatSendToEachOtherDoNotDeadlock) {
    // Two endpoints answer every record from inside their callbacks, both
    // directions at once, so each loop waits for the other's reply while
    // the other waits for its own.
    constexpr int kRounds = 200;
    std::atomic<int> pings{0}, pongs{0};
    DbusEndpoint left, right;
    std::mutex mutex;
    std::condition_variable changed;
    // Builds the callback for one side: it sends the next number to the peer from within the
    // callback, then counts the record. The record numbered kRounds is counted but not answered,
    // which ends the exchange.
    auto bounce = [&](DbusEndpoint &self, const char *peer, std::atomic<int> &count) {
        return [&self, peer, &count, &mutex, &changed](const TarvikWrapperMsg &msg) {
            const int n = std::stoi(msg.data);
            if (n < kRounds) {
                const std::string next = std::to_string(n + 1);
                TarvikWrapperMsg reply = record("ball", next.c_str(), peer);
                EXPECT_EQ(self.send(reply), 0);
            }
            std::lock_guard<std::mutex> lock(mutex);
            ++count;
            changed.notify_all();
        };
    };
    ASSERT_EQ(left.open(options("left.app"), bounce(left, "right.app", pings)), 0);
    ASSERT_EQ(right.open(options("right.app"), bounce(right, "left.app", pongs)), 0);
    TarvikWrapperMsg toRight = record("ball", "0", "right.app");
    TarvikWrapperMsg toLeft = record("ball", "0", "left.app");
    // The second ball starts on a thread of its own so that both directions are under way
    // together, with neither first send waiting for the other to finish.
    std::thread other([&] { EXPECT_EQ(right.send(toLeft), 0); });
    EXPECT_EQ(left.send(toRight), 0);
    other.join();
    std::unique_lock<std::mutex> lock(mutex);
    // Two balls are in play. The one sent by left reaches right as 0, 2, up to 200, which is 101
    // times, and left as 1, 3, up to 199, 100 times. The other ball mirrors this, so each side
    // counts 201, or kRounds + 1.
    EXPECT_TRUE(changed.wait_for(
        lock, kDeadline,
        [&] { return pings.load() == kRounds + 1 && pongs.load() == kRounds + 1; }))
        << pings.load() << " / " << pongs.load();
}

TEST_F(EndpointTest, CloseWithRecordsInFlightEndsTheCallbacksBeforeItReturns) {
    std::atomic<bool> closed{false};
    std::atomic<int> lateCallbacks{0}, received{0};
    std::atomic<int> refusedCloses{0};
    std::mutex mutex;
    std::condition_variable changed;
    DbusEndpoint receiver;
    ASSERT_EQ(receiver.open(options("busy.app"),
                            [&](const TarvikWrapperMsg &) {
                                // The flag is set after the outer close() has returned, so a
                                // callback that sees it was still running when it should have
                                // ended.
                                if (closed.load()) ++lateCallbacks;
                                // The first callback tries to close its own endpoint. As close()
                                // waits for callbacks to end, this would mean waiting for itself,
                                // so the call must return false and leave the endpoint open for
                                // the rest of the test.
                                if (++received == 1 && !receiver.close()) ++refusedCloses;
                                std::lock_guard<std::mutex> lock(mutex);
                                changed.notify_all();
                            }),
              0);
    constexpr int kThreads = 4;
    std::vector<std::unique_ptr<DbusEndpoint>> senders;
    std::vector<std::thread> threads;
    std::atomic<int> delivered{0};
    // The senders are all opened before a thread starts, because the threads index into this
    // vector and a later push_back could move its storage.
    for (int i = 0; i < kThreads; ++i) {
        senders.push_back(std::make_unique<DbusEndpoint>());
        ASSERT_EQ(senders.back()->open(options("flood" + std::to_string(i) + ".app"), nullptr), 0);
    }
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value, since the loop variable changes while the threads run.
        threads.emplace_back([&, i] {
            TarvikWrapperMsg msg = record("flood", "<f/>", "busy.app");
            // Until the receiver has gone (or a bound is reached).
            for (int n = 0; n < 5000; ++n) {
                if (senders[i]->send(msg) != 0) break;
                ++delivered;
            }
        });
    }
    // Also a caller of the receiver's own send while it closes.
    std::thread ownSender([&] {
        TarvikWrapperMsg msg = record("self", "", "flood0.app");
        // Ends when a send fails or the flag is set, whichever the thread notices first, so the
        // join below cannot hang on it.
        while (!closed.load() && receiver.send(msg) == 0) {
        }
    });
    {
        // Close while the flood is on.
        std::unique_lock<std::mutex> wait(mutex);
        // The result is not used: if fewer than 50 records arrive by the deadline, the close is
        // still tested, just under a lighter load.
        changed.wait_for(wait, kDeadline, [&] { return received.load() >= 50; });
    }
    EXPECT_TRUE(receiver.close());
    closed = true;
    // Once the receiver is closed, a send to it fails and the sender's loop breaks. The late
    // callbacks are read after these joins, so whatever the remaining sends might have caused is
    // included.
    for (std::thread &t : threads)
        t.join();
    ownSender.join();
    EXPECT_EQ(lateCallbacks.load(), 0);
    EXPECT_EQ(refusedCloses.load(), 1);
    EXPECT_GE(received.load(), 1);
    EXPECT_FALSE(receiver.isOpen());
    TarvikWrapperMsg after = record("late", "", "flood0.app");
    EXPECT_EQ(receiver.send(after), 1);
}

TEST_F(EndpointTest, NextQueuedServiceInstanceTakesOverWhenTheFirstLeaves) {
    Inbox first, second;
    DbusEndpoint s1, s2, normal;
    EndpointOptions o1 = options("service.one");
    o1.serviceInstance = o1.pluginInstance = true;
    EndpointOptions o2 = options("service.two");
    o2.serviceInstance = o2.pluginInstance = true;
    EndpointOptions on = options("normal.one");
    on.pluginInstance = true;
    ASSERT_EQ(s1.open(o1, first.receiver()), 0);
    // Opening succeeds although the service name is taken: this endpoint waits in the queue for
    // it, as the two checks below show.
    ASSERT_EQ(s2.open(o2, second.receiver()), 0);
    ASSERT_EQ(normal.open(on, nullptr), 0);
    EXPECT_TRUE(s1.ownsServiceName());
    EXPECT_FALSE(s2.ownsServiceName());

    DbusEndpoint x;
    ASSERT_EQ(x.open(options("x.app"), nullptr), 0);
    ASSERT_TRUE(normal.waitForApps({"x.app"}, 20000));
    const char *name = "tarvik.SuiteMessage.ForwardMessageToService+one";
    // The application id and version name x.app as the original sender and must match how it was
    // opened; 1.0 is the default of options().
    TarvikWrapperMsg msg = record(name, "", "x.app", "1.0");
    ASSERT_EQ(normal.send(msg), 0);
    ASSERT_TRUE(first.waitForName("one"));

    {
        std::lock_guard<std::mutex> lock(gLogMutex);
        // Lines from an earlier take-over of the service name must go, or the wait below could be
        // met by one of them before s2 owns the name.
        gLogLines.clear();
    }
    ASSERT_TRUE(s1.close());
    {
        std::unique_lock<std::mutex> lock(gLogMutex);
        // Waits for a line that begins with this text. The log line is the signal that the
        // hand-over is done, so ownsServiceName() can be asked right after it.
        ASSERT_TRUE(gLogChanged.wait_for(lock, kDeadline, [] {
            for (const std::string &line : gLogLines)
                if (line.find("Service name org.plexor.tarvik.Service acquired") == 0) return true;
            return false;
        }));
    }
    EXPECT_TRUE(s2.ownsServiceName());
    TarvikWrapperMsg again =
        record("tarvik.SuiteMessage.ForwardMessageToService+two", "", "x.app", "1.0");
    ASSERT_EQ(normal.send(again), 0);
    ASSERT_TRUE(second.waitForName("two"));
    // The record relayed before the change stays with the first instance and is not delivered
    // again to its successor.
    EXPECT_EQ(second.countNamed("one"), 0u);
}

TEST_F(EndpointTest, RecordsFollowTheirAddresseeAndEndpointsSurviveABusRestart) {
    Inbox one, two;
    DbusEndpoint first, second, sender;
    ASSERT_EQ(first.open(options("one.app"), one.receiver()), 0);
    ASSERT_EQ(second.open(options("two.app"), two.receiver()), 0);
    ASSERT_EQ(sender.open(options("sender.app"), nullptr), 0);
    // The addressee changes from record to record, an absent one among them.
    const std::vector<std::string> addressees = {"one.app", "two.app", "nobody.here", "two.app",
                                                 "one.app"};
    for (const std::string &to : addressees) {
        // The record is named after its addressee, so one that went to the previous addressee
        // would show up in the wrong inbox.
        TarvikWrapperMsg msg = record(to.c_str(), "", to.c_str());
        EXPECT_EQ(sender.send(msg), to == "nobody.here" ? 1 : 0) << to;
    }
    ASSERT_TRUE(one.waitFor(2));
    ASSERT_TRUE(two.waitFor(2));
    EXPECT_EQ(one.countNamed("one.app"), 2u);
    EXPECT_EQ(two.countNamed("two.app"), 2u);
    // Five records were sent and one had no receiver, so four in total rules out strays and
    // duplicates.
    EXPECT_EQ(one.records().size() + two.records().size(), 4u);

    // A subscription made before the restart holds after it.
    ASSERT_EQ(second.subscribe("tarvik.SuiteMessage.after"), 0);
    // Clearing before the stop makes the count of 3 below stand for the three endpoints of this
    // test.
    clearLog();
    mBus.stop();
    // Every endpoint's loop hears the hang-up.
    ASSERT_TRUE(waitForLog("Connection to the bus lost", 3));
    EXPECT_FALSE(sender.isOpen());
    // Meanwhile sends and queries fail at once.
    TarvikWrapperMsg msg = record("late", "", "one.app");
    EXPECT_EQ(sender.send(msg), 1);
    EXPECT_FALSE(sender.isAppRunning("one.app"));

    // A bus on the same address: each endpoint is back with its names.
    ASSERT_TRUE(mBus.start());
    ASSERT_TRUE(waitForLog("is back on the bus", 3));
    // Being back on the bus does not yet mean that the sender has seen the others return, so it
    // waits for their names before addressing one.
    ASSERT_TRUE(sender.waitForApps({"one.app", "two.app"}, 20000));
    TarvikWrapperMsg next = record("next", "<n/>", "one.app");
    EXPECT_EQ(sender.send(next), 0);
    std::optional<Record> got = one.waitForName("next");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->appId, "sender.app");
    // Nobody subscribes again after the restart; if the endpoint did not renew the subscription by
    // itself, this broadcast would not arrive.
    TarvikWrapperMsg after = record("tarvik.SuiteMessage.after", "", "");
    EXPECT_EQ(sender.send(after), 0);
    ASSERT_TRUE(two.waitForName("tarvik.SuiteMessage.after"));
    EXPECT_TRUE(sender.close());
    EXPECT_TRUE(first.close());
    EXPECT_TRUE(second.close());
}

TEST_F(EndpointTest, DepartedApplicationFailsFastLoggedOnceAndReceivesAgainOnItsReturn) {
    Inbox before, after;
    DbusEndpoint sender, leaving, returning;
    ASSERT_EQ(sender.open(options("sender.app"), nullptr), 0);
    ASSERT_EQ(leaving.open(options("leaving.app"), before.receiver()), 0);
    TarvikWrapperMsg msg = record("tick", "", "leaving.app");
    EXPECT_EQ(sender.send(msg), 0);
    ASSERT_TRUE(before.waitFor(1));

    clearLog();
    ASSERT_TRUE(leaving.close());
    // Until the sender's mirror has seen it go, the bus answers; then the
    // mirror: both say "not delivered", and the log says it once.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(sender.send(msg), 1);
    // One line for twenty failed sends: the message marks the change to "not delivered", not the
    // single failure.
    EXPECT_EQ(countLog("Records for application leaving.app are not delivered"), 1u);

    ASSERT_EQ(returning.open(options("leaving.app"), after.receiver()), 0);
    // Without this wait the sender might still take the application for gone and refuse the next
    // record.
    ASSERT_TRUE(sender.waitForApps({"leaving.app"}, 20000));
    EXPECT_EQ(sender.send(msg), 0);
    ASSERT_TRUE(after.waitFor(1));
    // Gone again: said again, once.
    ASSERT_TRUE(returning.close());
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(sender.send(msg), 1);
    // The log was not cleared in between, so 2 means one line for each of the two departures.
    EXPECT_EQ(countLog("Records for application leaving.app are not delivered"), 2u);
}

// Uses no fixture, because that would have the bus running before open() is called.
TEST(EndpointStartTest, OpenWaitsBrieflyForABusThatIsStillStarting) {
    if (!PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    PrivateBus bus;
    EndpointOptions early;
    early.appId = "early.app";
    // The socket address is known before the daemon runs, which lets the endpoint be pointed at a
    // bus that does not exist yet.
    early.address = bus.socketAddress();
    early.log = &recordLog;
    DbusEndpoint endpoint;
    // Written by the opener thread and read after the join, so a plain int is enough.
    int opened = -1;
    std::thread opener([&] { opened = endpoint.open(early, nullptr); });
    // The daemon comes up while open() is already trying.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The result is kept and asserted after the join. An assertion here would leave the test with
    // the thread still joinable, and its destructor would end the process.
    const bool started = bus.start();
    opener.join();
    ASSERT_TRUE(started);
    EXPECT_EQ(opened, 0);
    EXPECT_TRUE(endpoint.isOpen());
}

TEST_F(EndpointTest, IntrospectionAnswersWithTheInstalledInterfaceFile) {
    DbusEndpoint endpoint;
    ASSERT_EQ(endpoint.open(options("seen.app"), nullptr), 0);
    RawConnection raw(mBus.address());
    ASSERT_TRUE(raw.ok());
    std::optional<std::string> xml =
        raw.introspect(tarvik_dbus::appBusName("seen.app")->c_str(), tarvik_dbus::kObjectPath);
    ASSERT_TRUE(xml);
    // The reply must equal the file byte for byte, so a change to the interface has to reach both.
    // The check after it makes sure that real interface text was compared, not two empty strings.
    EXPECT_EQ(*xml, plexor_test::readFile(PLEXOR_DBUS_INTERFACE_FILE));
    EXPECT_NE(xml->find("<method name=\"Forward\">"), std::string::npos);
}

}  // namespace
