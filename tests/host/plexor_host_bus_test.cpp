// plexor-host on the D-Bus build of the plug-in, on a private bus: the
// wrapper's record report traces and charts what went out to the bus and
// came in from it, and a capture of the same exchange made with
// `dbus-monitor --pcap` gives a chart with the framework's arrows.
#ifdef PLEXOR_HOST_BUS_TESTS

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BusFixture.h"
#include "RecordReportClient.h"
#include "TempDir.h"

namespace {

using namespace plexor_dbus_test;

// The size of the file at `path`, 0 when there is none.
off_t sizeOf(const std::string &path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? info.st_size : 0;
}

// The titles of the lifelines and the label texts of the arrows of an SVG
// chart, as its text shows them (good enough for a chart plexor-host wrote:
// every title and label is one element's text).
bool mentions(const std::string &svg, const std::string &text) {
    return svg.find(">" + text + "<") != std::string::npos;
}

TEST(PlexorHostBus, ADbusRunAndItsCaptureEachChartTheFrameworkArrows) {
    if (!PrivateBus::available() || findOnPath("dbus-monitor").empty())
        GTEST_SKIP() << "dbus-daemon or dbus-monitor is not installed";
    PrivateBus bus;
    ASSERT_TRUE(bus.start());
    plexor_test::TempDir dir;
    const std::string capture = dir.file("bus.pcap");

    // The capture, as a person makes one.
    Process monitor;
    ASSERT_TRUE(monitor.start({"/bin/sh", "-c",
                               "exec dbus-monitor --address \"$DBUS_SESSION_BUS_ADDRESS\" --pcap "
                               ">'" +
                                   capture + "'"},
                              {bus.environment()}));
    // Bounded wait for the capture's file header, written once it monitors.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (sizeOf(capture) < 24 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(sizeOf(capture), 24) << monitor.errorText();

    Process host;
    ASSERT_TRUE(host.start({binDir() + "/plexor-host", "--serve", "--format", "json", "--chart",
                            dir.file("run.svg"), "--plugin", binDir() + "/dbus/libplexor.so"},
                           {bus.environment()}));
    ASSERT_TRUE(host.waitForJson([](const JsonObject &o) {
        return o.at("event") == "info" && o.at("text").rfind("serving", 0) == 0;
    })) << host.errorText();

    Process app;
    ASSERT_TRUE(app.start(
        {binDir() + "/tarvik-app", "-c", "wait plexor.host", "-c", "register plexor.host demo.note",
         "-c", "send plexor.host demo.note <n/>", "-c", "expect demo.note <n/>", "ext.app"},
        {bus.environment()}));
    const std::optional<int> appStatus = app.waitExit();
    ASSERT_TRUE(appStatus && WIFEXITED(*appStatus) && WEXITSTATUS(*appStatus) == 0)
        << app.errorText();
    // The plug-in's answer went out before ext.app had it.
    ASSERT_TRUE(host.waitForJson([](const JsonObject &o) { return o.at("event") == "framework"; }));
    ::kill(host.pid(), SIGINT);
    const std::optional<int> hostStatus = host.waitExit();
    ASSERT_TRUE(hostStatus && WIFEXITED(*hostStatus) && WEXITSTATUS(*hostStatus) == 0)
        << host.errorText();
    ::kill(monitor.pid(), SIGINT);
    ASSERT_TRUE(monitor.waitExit());

    // In the trace: both records that came in, with the sender as the bus
    // knows it, and the one that went out.
    const std::string prefix = "tarvik.SuiteMessage.";
    auto traced = [&](const char *event, const std::string &name) {
        return !host.jsonLines([&](const JsonObject &o) {
                        return o.at("event") == event && o.at("name") == prefix + name &&
                               o.at("appID") == "ext.app";
                    })
                    .empty();
    };
    EXPECT_TRUE(traced("deliver", "ORBC.Taltrix.RegisterMsg"));
    EXPECT_TRUE(traced("deliver", "demo.note"));
    EXPECT_TRUE(traced("framework", "demo.note"));

    const std::string run = plexor_test::readFile(dir.file("run.svg"));
    EXPECT_TRUE(mentions(run, "app ext.app")) << "the peer's lifeline";
    EXPECT_NE(run.find("class=\"arrow message\""), std::string::npos);

    // The capture's chart: the same three calls between the two parties.
    Process chart;
    ASSERT_TRUE(chart.start(
        {binDir() + "/plexor-host", "--chart-from-pcap", capture, dir.file("bus.svg")}));
    const std::optional<int> chartStatus = chart.waitExit();
    ASSERT_TRUE(chartStatus && WIFEXITED(*chartStatus) && WEXITSTATUS(*chartStatus) == 0)
        << chart.errorText();
    const std::string drawn = plexor_test::readFile(dir.file("bus.svg"));
    EXPECT_TRUE(mentions(drawn, "app ext.app"));
    EXPECT_TRUE(mentions(drawn, "app plexor.host"));
    size_t arrows = 0;
    for (size_t at = drawn.find("class=\"arrow message\""); at != std::string::npos;
         at = drawn.find("class=\"arrow message\"", at + 1))
        ++arrows;
    EXPECT_EQ(arrows, 3u) << "the registration, the note and the note routed back";
    if (!findOnPath("rsvg-convert").empty()) {
        const std::string command =
            "rsvg-convert -o '" + dir.file("bus.png") + "' '" + dir.file("bus.svg") + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
}

// The record report of the D-Bus wrapper, reached as plexor-host reaches
// it: nothing is kept until the host turns it on, then every record sent
// (with sendMessage's result) in order, the oldest dropped and counted
// beyond the bound, each handed over once.
TEST(PlexorHostBus, TheWrapperReportsOnlyWhenAskedAndWithinItsBound) {
    if (!PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    PrivateBus bus;
    ASSERT_TRUE(bus.start());
    ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1), 0);
    const std::string path = binDir() + "/dbus/TarvikWrapper.so";
    plexor_host::RecordReportClient report(path);
    ASSERT_TRUE(report.ok());
    void *wrapper = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    ASSERT_NE(wrapper, nullptr);
    auto initialize = reinterpret_cast<int32_t (*)(TarvikLogFn, const char *, TarvikReceiveFn)>(
        ::dlsym(wrapper, "initializeTarvik"));
    auto close = reinterpret_cast<void (*)()>(::dlsym(wrapper, "closeTarvik"));
    auto send = reinterpret_cast<int32_t (*)(TarvikWrapperMsg *)>(::dlsym(wrapper, "sendMessage"));
    ASSERT_TRUE(initialize && close && send);
    ASSERT_EQ(initialize(nullptr, "report.test", [](TarvikWrapperMsg *) {}), 0);
    auto sendTo = [&](const std::string &name) {
        TarvikWrapperMsg msg{};
        msg.name = name.c_str();
        msg.data = "<d/>";
        msg.appID = "nobody.here";
        msg.appVersion = "";
        return send(&msg);
    };
    sendTo("tarvik.SuiteMessage.before");
    EXPECT_TRUE(report.take().empty()) << "off until asked";
    report.enable(2);
    for (const char *name : {"one", "two", "three"})
        sendTo(std::string("tarvik.SuiteMessage.") + name);
    std::vector<plexor_host::ReportedRecord> taken = report.take();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].record.name, "tarvik.SuiteMessage.two");
    EXPECT_EQ(taken[1].record.name, "tarvik.SuiteMessage.three");
    EXPECT_FALSE(taken[1].received);
    EXPECT_NE(taken[1].result, 0) << "nobody.here is not on the bus";
    EXPECT_EQ(taken[1].record.appID, "nobody.here");
    EXPECT_EQ(report.dropped(), 1);
    EXPECT_TRUE(report.take().empty()) << "handed over once";
    close();
    ::dlclose(wrapper);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// The block of docs/host-tools.md marked <!-- bus commands -->, run as
// printed by bash -e in a folder of its own, on a private session bus, with
// the built programs first on PATH.
TEST(PlexorHostBus, TheHostToolsPageBusCommandsRunAsPrinted) {
    if (!PrivateBus::available() || findOnPath("dbus-monitor").empty())
        GTEST_SKIP() << "dbus-daemon or dbus-monitor is not installed";
    std::ifstream page(std::string(PLEXOR_SOURCE_DIR) + "/docs/host-tools.md");
    ASSERT_TRUE(page);
    std::string block, text;
    bool marked = false, inside = false;
    while (std::getline(page, text)) {
        if (inside && text == "```") break;
        if (inside) block += text + "\n";
        if (marked && text == "```sh") inside = true;
        marked = text == "<!-- bus commands -->";
    }
    ASSERT_FALSE(block.empty()) << "no block marked <!-- bus commands -->";
    PrivateBus bus;
    ASSERT_TRUE(bus.start());
    plexor_test::TempDir dir;
    ASSERT_TRUE(plexor_test::writeFile(dir.file("block.sh"), block));
    // The bound is against a hang only.
    const std::string command = "cd '" + dir.path() + "' && " + bus.environment() + " PATH='" +
                                binDir() + "':\"$PATH\" timeout 120 bash -e block.sh >out.txt 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << plexor_test::readFile(dir.file("out.txt"));
    EXPECT_NE(plexor_test::readFile(dir.file("out.txt"))
                  .find("Deliver from=\"demo.editor\" fromVersion=\"1.0\" to=\"demo.viewer\" "
                        "name=\"tarvik.SuiteMessage.demo.hello\" data=\"<hi/>\""),
              std::string::npos)
        << plexor_test::readFile(dir.file("out.txt"));
    EXPECT_TRUE(mentions(plexor_test::readFile(dir.file("bus.svg")), "app demo.editor"));
}

}  // namespace

#endif  // PLEXOR_HOST_BUS_TESTS
