// Real processes on a private bus: plug-in instances (plexor-dbus-instance,
// each loading bin/dbus/libplexor.so) and external applications
// (tarvik-app), as separate programs talking through dbus-daemon.
//
// Ordering is what makes the checks deterministic: an instance handles the
// records it receives one at a time, and a forward is acknowledged by the
// service instance before the normal instance goes on. So once a later
// record has come out at the far end, an earlier one would have too.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BusFixture.h"
#include "TempDir.h"

namespace {

using namespace plexor_dbus_test;
using plexor_test::TempDir;

bool is(const JsonObject &o, const std::string &key, const std::string &value) {
    auto found = o.find(key);
    return found != o.end() && found->second == value;
}

// An event of that name whose fields have these values ("key~": contains).
std::function<bool(const JsonObject &)> event(
    const std::string &name, std::vector<std::pair<std::string, std::string>> with = {}) {
    return [name, with](const JsonObject &o) {
        if (!is(o, "event", name)) return false;
        for (const auto &w : with) {
            const std::string &key = w.first;
            if (key.size() > 1 && key.back() == '~') {
                auto found = o.find(key.substr(0, key.size() - 1));
                if (found == o.end() || found->second.find(w.second) == std::string::npos)
                    return false;
            } else if (!is(o, key, w.second)) {
                return false;
            }
        }
        return true;
    };
}

std::string field(const std::optional<JsonObject> &o, const std::string &key) {
    if (!o) return "<no event>";
    auto found = o->find(key);
    return found != o->end() ? found->second : "<no " + key + ">";
}

// The internal applet that the tests register in an instance's host.
const char *const kApplet = "demo.applet";

class MultiProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
        ASSERT_TRUE(mBus.start()) << "the private bus did not start";
    }

    // A plug-in instance; its "ready" event said 0.
    Process &instance(const std::string &appId, bool service,
                      std::vector<std::string> environment = {}) {
        mProcesses.push_back(std::make_unique<Process>());
        Process &p = *mProcesses.back();
        std::vector<std::string> argv{binDir() + "/plexor-dbus-instance", "--stdin", "--app-id",
                                      appId};
        if (service) argv.push_back("--service");
        environment.push_back(mBus.environment());
        EXPECT_TRUE(p.start(argv, environment));
        std::optional<JsonObject> ready = p.waitForJson(event("ready"));
        EXPECT_EQ(field(ready, "result"), "0") << appId << ": " << p.errorText();
        return p;
    }

    // An external application, ready on the bus.
    Process &application(const std::string &appId, const std::string &version = "1.0") {
        mProcesses.push_back(std::make_unique<Process>());
        Process &p = *mProcesses.back();
        EXPECT_TRUE(p.start({binDir() + "/tarvik-app", "--format", "json", "--app-version", version,
                             "--script", "-", appId},
                            {mBus.environment()}));
        mApplications.push_back(&p);
        EXPECT_TRUE(p.waitForJson(event("ready"))) << appId << ": " << p.errorText();
        return p;
    }

    // processMessage in `instance` with these fields; its result text.
    std::string process(Process &instance, const std::vector<std::string> &fields) {
        std::string line = "process";
        std::string message;
        for (const std::string &f : fields) {
            line += "\t" + f;
            if (f.rfind("message=", 0) == 0) message = f.substr(8);
        }
        const size_t from = instance.lines().size();
        EXPECT_TRUE(instance.writeLine(line));
        return field(instance.waitForJson(event("result", {{"message", message}}), kDeadline, from),
                     "text");
    }

    void registerApplet(Process &instance, const std::string &type) {
        EXPECT_EQ(process(instance, {"message=ORBC.Plexor.registerMsg",
                                     "xmlData=<msgTypes><msgType>" + type + "</msgType></msgTypes>",
                                     std::string("sourceID=") + kApplet, "sourceVersion=2.0",
                                     "sourceInstanceID=applet-1"}),
                  "Success");
    }

    // A command for a tarvik-app, and its "sent" result.
    std::string command(Process &app, const std::string &line) {
        const size_t from = app.lines().size();
        EXPECT_TRUE(app.writeLine(line));
        return field(app.waitForJson(event("sent"), kDeadline, from), "result");
    }

    // What the host of `instance` received for `message`.
    std::vector<JsonObject> hostGot(Process &instance, const std::string &message) {
        return instance.jsonLines(event("sent", {{"message", message}}));
    }

    void TearDown() override {
        // Every instance ends cleanly on SIGTERM: exit 0 after "finalized".
        for (auto &p : mProcesses) {
            if (p->pid() <= 0) continue;
            const int status = p->terminate();
            // An application's status says whether its sends succeeded.
            if (std::find(mApplications.begin(), mApplications.end(), p.get()) !=
                mApplications.end())
                continue;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "status " << status << "\n"
                << p->errorText();
        }
        mProcesses.clear();
        mBus.stop();
    }

    PrivateBus mBus;
    std::vector<std::unique_ptr<Process>> mProcesses;
    std::vector<const Process *> mApplications;
};

TEST_F(MultiProcessTest, RegistrationsAndUnheardRecordsTravelFromTheNormalToTheServiceInstance) {
    Process &service = instance("plexor.service", true);
    Process &normal = instance("plexor.normal", false);
    Process &app = application("ext.app", "3.1");
    registerApplet(service, "demo.ping");

    EXPECT_EQ(command(app, "register plexor.normal demo.note"), "0");
    EXPECT_EQ(command(app, "send plexor.normal demo.ping <p>hi</p>"), "0");
    // Nobody hears demo.ping in the normal instance: it comes out in the
    // service instance's host, from the external application as the bus
    // knows it.
    std::optional<JsonObject> ping = service.waitForJson(event("sent", {{"message", "demo.ping"}}));
    ASSERT_TRUE(ping);
    EXPECT_EQ(field(ping, "targetID"), kApplet);
    EXPECT_EQ(field(ping, "sourceID"), "ext.app");
    EXPECT_EQ(field(ping, "sourceVersion"), "3.1");
    EXPECT_EQ(field(ping, "xmlData"), "<p>hi</p>");
    EXPECT_EQ(field(ping, "isMsgExternal"), "true");
    EXPECT_TRUE(hostGot(normal, "demo.ping").empty());

    // The registration went the same way before it: the service instance
    // routes its host's demo.note to the external application.
    const size_t from = app.lines().size();
    EXPECT_EQ(process(service, {"message=demo.note", "xmlData=<n>fan</n>"}), "Success");
    std::optional<JsonObject> note = app.waitForJson(
        event("received", {{"name", "tarvik.SuiteMessage.demo.note"}, {"noForward", "false"}}),
        kDeadline, from);
    EXPECT_EQ(field(note, "appID"), "plexor.service");
    EXPECT_EQ(field(note, "data"), "<n>fan</n>");
    // Once more through the normal instance: still exactly one delivery.
    EXPECT_EQ(command(app, "send plexor.normal demo.ping <p>again</p>"), "0");
    ASSERT_TRUE(service.waitForJson(event("sent", {{"xmlData", "<p>again</p>"}})));
    EXPECT_EQ(hostGot(service, "demo.ping").size(), 2u);
}

TEST_F(MultiProcessTest, BroadcastReachesEveryListenerOnceAndNotItsSender) {
    Process &service = instance("plexor.service", true);
    Process &normal = instance("plexor.normal", false);
    Process &sender = application("sender.app");
    Process &listener = application("listener.app");
    registerApplet(service, "demo.news");
    registerApplet(service, "demo.ping");
    ASSERT_TRUE(listener.writeLine("subscribe demo.news"));
    ASSERT_TRUE(listener.waitForJson(event("subscribed", {{"result", "0"}})));

    EXPECT_EQ(command(sender, "broadcast demo.news <n/>"), "0");
    // Barriers: a record through the normal instance to the service
    // instance, and a record to each application after the broadcast.
    EXPECT_EQ(command(sender, "send plexor.normal demo.ping <barrier/>"), "0");
    EXPECT_EQ(command(sender, "send listener.app demo.end"), "0");
    EXPECT_EQ(command(sender, "send sender.app demo.end"), "0");
    ASSERT_TRUE(service.waitForJson(event("sent", {{"message", "demo.ping"}})));
    ASSERT_TRUE(
        listener.waitForJson(event("received", {{"name", "tarvik.SuiteMessage.demo.end"}})));
    ASSERT_TRUE(sender.waitForJson(event("received", {{"name", "tarvik.SuiteMessage.demo.end"}})));

    // The service instance heard it itself and the normal instance did not
    // forward its copy.
    std::vector<JsonObject> heard = hostGot(service, "demo.news");
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(field(heard[0], "sourceID"), "sender.app");
    std::vector<JsonObject> got =
        listener.jsonLines(event("received", {{"name", "tarvik.SuiteMessage.demo.news"}}));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(field(got[0], "appID"), "sender.app");
    EXPECT_EQ(field(got[0], "noForward"), "true");
    EXPECT_TRUE(
        sender.jsonLines(event("received", {{"name", "tarvik.SuiteMessage.demo.news"}})).empty());
    EXPECT_TRUE(hostGot(normal, "demo.news").empty());
}

TEST_F(MultiProcessTest, FeatureCapabilityAnswersGoBackToTheAsker) {
    instance("plexor.service", true);
    instance("plexor.normal", false);
    Process &asker = application("asker.app");
    struct Row {
        const char *to, *feature, *status;
    };
    for (const Row &row : {Row{"plexor.normal", "MissingFontWF", "success"},
                           Row{"plexor.service", "other", "failure"}}) {
        SCOPED_TRACE(row.to);
        const size_t from = asker.lines().size();
        EXPECT_EQ(
            command(asker, std::string("send ") + row.to +
                               " orbc.qlnproduct.featureCapabilityRequest <request><feature>" +
                               row.feature + "</feature><request-id>42</request-id></request>"),
            "0");
        std::optional<JsonObject> answer = asker.waitForJson(
            event("received",
                  {{"name", "tarvik.SuiteMessage.qlnproduct.app.featureCapabilityResponse"}}),
            kDeadline, from);
        EXPECT_EQ(field(answer, "appID"), row.to);
        const std::string data = field(answer, "data");
        EXPECT_NE(data.find(std::string("<feature>") + row.feature + "</feature>"),
                  std::string::npos);
        EXPECT_NE(data.find(std::string("<status>") + row.status + "</status>"), std::string::npos);
        EXPECT_NE(data.find("<request-id>42</request-id>"), std::string::npos);
    }
}

TEST_F(MultiProcessTest, ForgedSenderInARecordDoesNotChangeWhoTheReceiverSees) {
    Process &service = instance("plexor.service", true);
    Process &app = application("evil.app");
    application("victim.app");
    registerApplet(service, "demo.ping");

    // A forward names the original sender: only a plug-in instance may
    // relay one, so an application's is refused.
    EXPECT_EQ(command(app,
                      "send victim.app ForwardMessageToService+tarvik.SuiteMessage.demo.ping "
                      "<forged/>"),
              "1");
    EXPECT_EQ(command(app, "send plexor.service demo.ping <direct/>"), "0");
    std::optional<JsonObject> got = service.waitForJson(event("sent", {{"message", "demo.ping"}}));
    EXPECT_EQ(field(got, "xmlData"), "<direct/>");
    EXPECT_EQ(field(got, "sourceID"), "evil.app");
    EXPECT_EQ(hostGot(service, "demo.ping").size(), 1u);
}

TEST_F(MultiProcessTest, NextQueuedServiceInstanceTakesOverWhenTheFirstIsKilled) {
    const auto acquired =
        event("log", {{"text", "Service name org.plexor.tarvik.Service acquired"}});
    Process &first = instance("plexor.service.one", true);
    ASSERT_TRUE(first.waitForJson(acquired));
    Process &second = instance("plexor.service.two", true);
    ASSERT_TRUE(second.waitForJson(
        event("log", {{"text", "Queued for the service name org.plexor.tarvik.Service"}})));
    Process &normal = instance("plexor.normal", false);
    Process &app = application("ext.app");
    registerApplet(first, "demo.ping");
    registerApplet(second, "demo.ping");

    EXPECT_EQ(command(app, "send plexor.normal demo.ping <one/>"), "0");
    ASSERT_TRUE(first.waitForJson(event("sent", {{"xmlData", "<one/>"}})));

    first.kill();
    ASSERT_TRUE(second.waitForJson(acquired));
    EXPECT_EQ(command(app, "send plexor.normal demo.ping <two/>"), "0");
    std::optional<JsonObject> got = second.waitForJson(event("sent", {{"message", "demo.ping"}}));
    EXPECT_EQ(field(got, "xmlData"), "<two/>");
    EXPECT_EQ(field(got, "sourceID"), "ext.app");
    EXPECT_TRUE(hostGot(normal, "demo.ping").empty());
}

// The command line decides the role and the version on the bus; the two
// environment variables override it for debugging, and win (the plug-in's
// own routing still follows its command line).
TEST_F(MultiProcessTest, EnvironmentOverridesTheCommandLinesRoleAndVersionForDebugging) {
    Process &demoted =
        instance("debug.demoted", true, {"TARVIK_SERVICE_INSTANCE=0", "TARVIK_APP_VERSION=9.9"});
    EXPECT_TRUE(demoted.waitForJson(
        event("log", {{"text",
                       "TARVIK_SERVICE_INSTANCE overrides the command line: a normal "
                       "instance"}})));
    EXPECT_TRUE(demoted.waitForJson(
        event("log", {{"text", "TARVIK_APP_VERSION overrides the command line's version"}})));
    Process &promoted = instance("debug.promoted", false, {"TARVIK_SERVICE_INSTANCE=1"});
    EXPECT_TRUE(promoted.waitForJson(
        event("log", {{"text", "Service name org.plexor.tarvik.Service acquired"}})));
    EXPECT_TRUE(demoted.jsonLines(event("log", {{"text~", "Service name"}})).empty());

    // The demoted instance's records come from the overriding version.
    Process &app = application("debug.app");
    const size_t from = app.lines().size();
    EXPECT_EQ(process(demoted, {"message=demo.direct", "targetID=debug.app", "xmlData=<d/>"}),
              "Success");
    std::optional<JsonObject> direct = app.waitForJson(
        event("received", {{"name", "tarvik.SuiteMessage.demo.direct"}}), kDeadline, from);
    EXPECT_EQ(field(direct, "appID"), "debug.demoted");
    EXPECT_EQ(field(direct, "appVersion"), "9.9");
}

TEST_F(MultiProcessTest, UntargetedHostMessageReachesEachApplicationOnce) {
    Process &service = instance("plexor.service", true);
    Process &registered = application("registered.app");
    Process &unregistered = application("unregistered.app");
    Process &subscribed = application("subscribed.app");
    Process &both = application("both.app");
    EXPECT_EQ(command(registered, "register plexor.service demo.note"), "0");
    EXPECT_EQ(command(both, "register plexor.service demo.note"), "0");
    // The service instance logs its table after each registration.
    for (const char *id : {"registered.app", "both.app"})
        ASSERT_TRUE(
            service.waitForJson(event("log", {{"text~", std::string("TargetAppID = ") + id}})));
    for (Process *app : {&subscribed, &both}) {
        ASSERT_TRUE(app->writeLine("subscribe demo.note"));
        ASSERT_TRUE(app->waitForJson(event("subscribed", {{"result", "0"}})));
    }

    EXPECT_EQ(process(service, {"message=demo.note", "xmlData=<n>once</n>"}), "Success");
    // Barrier: a record addressed to each application after the note; the
    // service instance's records arrive in the order it sent them.
    const std::vector<std::pair<Process *, std::string>> apps = {
        {&registered, "registered.app"},
        {&unregistered, "unregistered.app"},
        {&subscribed, "subscribed.app"},
        {&both, "both.app"}};
    for (const auto &app : apps) {
        EXPECT_EQ(process(service, {"message=demo.end", "targetID=" + app.second}), "Success");
        ASSERT_TRUE(
            app.first->waitForJson(event("received", {{"name", "tarvik.SuiteMessage.demo.end"}})))
            << app.second;
    }
    const auto note = event("received", {{"name", "tarvik.SuiteMessage.demo.note"}});
    EXPECT_EQ(registered.jsonLines(note).size(), 1u);
    EXPECT_EQ(unregistered.jsonLines(note).size(), 0u);
    EXPECT_EQ(subscribed.jsonLines(note).size(), 1u);
    EXPECT_EQ(both.jsonLines(note).size(), 1u);
    for (const auto &app : apps)
        for (const JsonObject &got : app.first->jsonLines(note))
            EXPECT_EQ(field(got, "data"), "<n>once</n>") << app.second;
}

TEST_F(MultiProcessTest, InstancesAndApplicationsSurviveABusRestart) {
    Process &service = instance("plexor.service", true);
    Process &normal = instance("plexor.normal", false);
    Process &app = application("ext.app");
    EXPECT_EQ(command(app, "register plexor.normal demo.note"), "0");
    // Forwarded by the normal instance; the service instance logs its table.
    ASSERT_TRUE(service.waitForJson(event("log", {{"text~", "TargetAppID = ext.app"}})));
    EXPECT_EQ(process(service, {"message=demo.note", "xmlData=<n>before</n>"}), "Success");
    ASSERT_TRUE(app.waitForJson(event("received", {{"data", "<n>before</n>"}})));

    const size_t serviceBefore = service.lines().size();
    mBus.stop();
    for (Process *p : {&service, &normal})
        ASSERT_TRUE(p->waitForJson(event("log", {{"text~", "Connection to the bus lost"}})));
    // Meanwhile sends fail at once; nothing waits for the bus.
    EXPECT_EQ(command(app, "send plexor.service demo.lost"), "1");
    // The plug-in hears of the failed send.
    EXPECT_EQ(process(service, {"message=demo.note", "xmlData=<n>lost</n>"}), "Undefined");

    ASSERT_TRUE(mBus.start());
    const auto back = [](const JsonObject &o) {
        return is(o, "event", "log") &&
               field(o, "text").find("is back on the bus") != std::string::npos;
    };
    ASSERT_TRUE(service.waitForJson(back));
    ASSERT_TRUE(normal.waitForJson(back));
    ASSERT_TRUE(service.waitForJson(
        event("log", {{"text", "Service name org.plexor.tarvik.Service acquired"}}), kDeadline,
        serviceBefore));
    // The application is back once it sees both instances again.
    ASSERT_TRUE(app.writeLine("wait plexor.service plexor.normal"));
    ASSERT_TRUE(app.waitForJson(event("present", {{"app", "plexor.normal"}, {"value", "1"}})));
    // The registration lives on in the service instance.
    EXPECT_EQ(process(service, {"message=demo.note", "xmlData=<n>after</n>"}), "Success");
    ASSERT_TRUE(app.waitForJson(event("received", {{"data", "<n>after</n>"}})));
    // And forwards travel again: the service instance queued for its name.
    registerApplet(service, "demo.ping");
    EXPECT_EQ(command(app, "send plexor.normal demo.ping <p/>"), "0");
    std::optional<JsonObject> ping = service.waitForJson(event("sent", {{"message", "demo.ping"}}));
    EXPECT_EQ(field(ping, "sourceID"), "ext.app");
}

TEST_F(MultiProcessTest, DepartedApplicationIsLoggedOnceAndReceivesAgainWithoutRegistering) {
    Process &service = instance("plexor.service", true);
    {
        Process &app = application("ext.app");
        EXPECT_EQ(command(app, "register plexor.service demo.note"), "0");
        ASSERT_TRUE(service.waitForJson(event("log", {{"text~", "TargetAppID = ext.app"}})));
        app.terminate();
    }
    // The service instance's mirror sees it go; the first send after that
    // says so, the later ones fail as quietly as fast.
    for (int i = 0; i < 5; ++i)
        process(service, {"message=demo.note", "xmlData=<n>gone</n>"});
    const auto gone =
        event("log", {{"text~", "Records for application ext.app are not delivered"}});
    ASSERT_TRUE(service.waitForJson(gone));
    EXPECT_EQ(service.jsonLines(gone).size(), 1u);

    // Back under the same name: its registration is still there. Once the
    // service instance has heard from it, its mirror has seen it return.
    registerApplet(service, "demo.hello");
    Process &again = application("ext.app");
    EXPECT_EQ(command(again, "send plexor.service demo.hello"), "0");
    ASSERT_TRUE(service.waitForJson(event("sent", {{"message", "demo.hello"}})));
    EXPECT_EQ(process(service, {"message=demo.note", "xmlData=<n>back</n>"}), "Success");
    ASSERT_TRUE(again.waitForJson(event("received", {{"data", "<n>back</n>"}})));
    EXPECT_EQ(
        again.jsonLines(event("received", {{"name", "tarvik.SuiteMessage.demo.note"}})).size(), 1u);
}

TEST_F(MultiProcessTest, PythonClientWrittenFromTheProtocolDocumentRegistersReceivesAndAnswers) {
    const std::string python = "/usr/bin/python3";
    if (::access(python.c_str(), X_OK) != 0 ||
        std::system(
            (python + " -c 'import gi; from gi.repository import Gio' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "python3-gi is not installed (scripts/setup.sh installs it)";
    Process &service = instance("plexor.service", true);
    registerApplet(service, "demo.answer");
    mProcesses.push_back(std::make_unique<Process>());
    Process &client = *mProcesses.back();
    ASSERT_TRUE(
        client.start({python, PLEXOR_PYTHON_EXAMPLE, "--app-id", "demo.python", "--plugin",
                      "plexor.service", "--question", "demo.question", "--answer", "demo.answer"},
                     {mBus.environment()}));
    ASSERT_TRUE(client.waitForJson(event("ready"))) << client.errorText();
    ASSERT_TRUE(service.waitForJson(event("log", {{"text~", "TargetAppID = demo.python"}})));

    EXPECT_EQ(process(service, {"message=demo.question", "xmlData=<q>6*7</q>"}), "Success");
    std::optional<JsonObject> question = client.waitForJson(event("received"));
    EXPECT_EQ(field(question, "name"), "tarvik.SuiteMessage.demo.question");
    EXPECT_EQ(field(question, "appID"), "plexor.service");
    std::optional<JsonObject> answer =
        service.waitForJson(event("sent", {{"message", "demo.answer"}}));
    ASSERT_TRUE(answer) << client.errorText();
    EXPECT_EQ(field(answer, "sourceID"), "demo.python");
    EXPECT_EQ(field(answer, "xmlData"), "<answer><q>6*7</q></answer>");
    EXPECT_EQ(field(answer, "isMsgExternal"), "true");
    const int status = client.terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << client.errorText();
}

// Children of `pid` that have not been reaped, from /proc; nullopt when the
// kernel does not list them.
std::optional<size_t> childrenOf(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return std::nullopt;
    std::optional<size_t> count;
    while (dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + entry->d_name + "/children");
        if (!in) continue;
        count = count.value_or(0);
        std::string child;
        while (in >> child)
            ++*count;
    }
    ::closedir(dir);
    return count;
}

template <typename Check>
bool eventually(Check check) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST_F(MultiProcessTest, ApplicationQueriesAreAnsweredFromDesktopEntriesAndTheBus) {
    TempDir data, system, bin, out;
    ::mkdir(data.file("applications").c_str(), 0755);
    ::mkdir(system.file("applications").c_str(), 0755);
    // The launched program writes its arguments, one a line, then renames
    // the file into place, so a reader never sees half of it.
    const std::string program = bin.file("launchee");
    const std::string argsFile = out.file("args");
    ASSERT_TRUE(plexor_test::writeFile(
        program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + argsFile +
                     ".tmp' && mv '" + argsFile + ".tmp' '" + argsFile + "'\n"));
    ::chmod(program.c_str(), 0755);
    ASSERT_TRUE(plexor_test::writeFile(data.file("applications/demo.launchee.desktop"),
                                       "[Desktop Entry]\nType=Application\n"
                                       "Exec=launchee --flag \"two words\" %U\n"));
    ASSERT_TRUE(plexor_test::writeFile(data.file("applications/gone.app.desktop"),
                                       "[Desktop Entry]\nExec=launchee\nHidden=true\n"));
    ASSERT_TRUE(plexor_test::writeFile(system.file("applications/gone.app.desktop"),
                                       "[Desktop Entry]\nExec=launchee\n"));
    ASSERT_TRUE(plexor_test::writeFile(system.file("applications/ext.app.desktop"),
                                       "[Desktop Entry]\nExec=launchee --must-not-run\n"));
    Process &service = instance("plexor.service", true,
                                {"XDG_DATA_HOME=" + data.path(), "XDG_DATA_DIRS=" + system.path(),
                                 "PATH=" + bin.path() + ":/usr/bin:/bin"});
    Process &app = application("ext.app");
    const std::string appPid = field(app.waitForJson(event("ready")), "pid");

    struct Row {
        const char *message, *specifier, *answer;
    };
    const std::string programPath = program;
    const Row rows[] = {
        {"isAppInstalled", "demo.launchee", "1"},
        {"getAppPath", "demo.launchee", programPath.c_str()},
        {"getAppPathLen", "demo.launchee", programPath.c_str()},
        {"isAppInstalled", "gone.app", "0"},
        {"getAppPath", "gone.app", ""},
        {"isAppInstalled", "../etc/passwd", "0"},
        {"isAppRunning", "demo.launchee", "0"},
        {"isAppRunning", "ext.app", "1"},
        {"getProcessId", "ext.app", appPid.c_str()},
        {"getProcessId", "not.running", "-1"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.message) + " " + row.specifier);
        EXPECT_EQ(process(service, {std::string("message=") + row.message,
                                    std::string("xmlData=") + row.specifier}),
                  row.answer);
    }

    // Launched with the entry's arguments and then the command line's, no
    // field code and no shell in between.
    EXPECT_EQ(
        process(service, {"message=launchApp",
                          "xmlData=<xmlData><specifier>demo.launchee</specifier><focus>0</focus>"
                          "<cmdLine>\"file one\" 'second' $HOME;x</cmdLine></xmlData>"}),
        "1");
    ASSERT_TRUE(eventually([&] { return !plexor_test::readFile(argsFile).empty(); }));
    EXPECT_EQ(plexor_test::readFile(argsFile), "--flag\ntwo words\nfile one\n'second'\n$HOME;x\n");
    // The ended child does not linger as a zombie.
    if (childrenOf(service.pid())) {
        EXPECT_TRUE(eventually([&] { return childrenOf(service.pid()).value_or(0) == 0; }));
    }

    // A running application is asked to come forward, not started again.
    const size_t from = app.lines().size();
    EXPECT_EQ(process(service, {"message=launchApp",
                                "xmlData=<xmlData><specifier>ext.app</specifier><focus>1</focus>"
                                "<cmdLine/></xmlData>"}),
              "1");
    EXPECT_TRUE(app.waitForJson(event("focus"), kDeadline, from));
}

TEST_F(MultiProcessTest, InstanceStopsCleanlyWithRecordsInFlight) {
    Process &normal = instance("plexor.normal", false);
    Process &app = application("flood.app");
    registerApplet(normal, "demo.flood");
    for (int i = 0; i < 2000; ++i)
        app.writeLine("send plexor.normal demo.flood <f/>");
    // Each line is looked at once, so counting in the match counts them.
    size_t seen = 0;
    const auto flood = event("sent", {{"message", "demo.flood"}});
    ASSERT_TRUE(normal.waitForJson([&](const JsonObject &o) { return flood(o) && ++seen >= 50; }));

    const int status = normal.terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << normal.errorText();
    // Its last lines may still be on their way through the pipe.
    EXPECT_TRUE(normal.waitForJson(event("finalized", {{"result", "0"}})));
    // Records sent after the instance left are reported as not delivered.
    app.writeLine("send plexor.normal demo.flood <late/>");
    EXPECT_TRUE(app.waitForJson(event("sent", {{"result", "1"}})));
}

}  // namespace
