// The bridge through the real plug-in: libplexor.so loaded by the test host,
// the stand-in wrapper beside it (bin/, or a variant folder under
// bin/variants), driven and inspected through its control functions.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TarvikStubClient.h"
#include "TempDir.h"
#include "TestHost.h"
#include "TestPaths.h"

namespace {

namespace fs = std::filesystem;
using plexor_host::HostMessage;
using plexor_host::TestHost;
using tarvik_stub::TarvikStubClient;

const char *const kCommandLine =
    "<CommandLineArguments ApplicationID=\"com.example.suite\" IsServiceInstance=\"0\"/>";
const char *const kComponent = "TarvikWrapperInterface";
const char *const kReceiveSymbol = "_Z16receiveTarvikMsgP16TarvikWrapperMsg";

using plexor_test::binDir;

bool isLoaded(const std::string &path) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

// The level-50 records of the bridge.
std::vector<std::string> bridgeErrors(const TestHost &host) {
    std::vector<std::string> texts;
    for (const auto &call : host.logCalls()) {
        if (call.level == 50 && call.component == kComponent) texts.push_back(call.text);
    }
    return texts;
}

std::string query(TestHost &host, const std::string &name, const std::string &payload) {
    return host.processMessage(HostMessage(name, payload)).text;
}

TEST(WrapperBridge, LoadsTheWrapperFromThePluginsFolderAndInitialisesIt) {
    const std::string wrapperPath = binDir() + "/TarvikWrapper.so";
    TestHost host(binDir() + "/libplexor.so");
    ASSERT_TRUE(host.load()) << host.error();
    ASSERT_FALSE(isLoaded(wrapperPath));

    ASSERT_EQ(host.initialize(kCommandLine), 0);
    EXPECT_TRUE(isLoaded(wrapperPath));
    EXPECT_TRUE(bridgeErrors(host).empty());
    EXPECT_TRUE(host.hasLog("DLL Loaded from path = " + fs::canonical(binDir()).string() +
                            "/libplexor.so\n"));

    TarvikStubClient stub(wrapperPath);
    ASSERT_TRUE(stub.ok()) << stub.error();
    EXPECT_TRUE(stub.initialized());
    EXPECT_EQ(stub.callCount("initializeTarvik"), 1);
    EXPECT_EQ(stub.appId(), "com.example.suite");
    EXPECT_EQ(stub.logFunction(), host.makeInitializationStructure().logMessageFn);

    host.finalize();
    EXPECT_FALSE(stub.initialized());
    EXPECT_EQ(stub.callCount("closeTarvik"), 1);
}

// Before every initializeTarvik the bridge tells a wrapper that has
// configureTarvik the command line's role and version; "1" alone makes the
// service instance.
TEST(WrapperBridge, TellsTheWrapperTheCommandLinesRoleAndVersionBeforeItStarts) {
    struct Row {
        const char *commandLine;
        bool service;
        const char *version;
    } rows[] = {
        {"<CommandLineArguments ApplicationID=\"a.svc\" IsServiceInstance=\"1\">"
         "<appletVersion>2.5</appletVersion></CommandLineArguments>",
         true, "2.5"},
        {"<CommandLineArguments ApplicationID=\"a.norm\" IsServiceInstance=\"0\">"
         "<appletVersion>1.0</appletVersion></CommandLineArguments>",
         false, "1.0"},
        {"<CommandLineArguments ApplicationID=\"a.true\" IsServiceInstance=\"true\">"
         "<appletVersion>3</appletVersion></CommandLineArguments>",
         false, "3"},
        {"<CommandLineArguments ApplicationID=\"a.bare\" IsServiceInstance=\"1\"/>", true, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.commandLine);
        TestHost host(binDir() + "/libplexor.so");
        ASSERT_EQ(host.initialize(row.commandLine), 0);
        TarvikStubClient stub(binDir() + "/TarvikWrapper.so");
        ASSERT_TRUE(stub.ok()) << stub.error();
        bool service = !row.service;
        std::string version = "unset";
        ASSERT_TRUE(stub.configuration(service, version)) << "configured before the start";
        EXPECT_EQ(service, row.service);
        EXPECT_EQ(version, row.version);
        // Once before every start (the counts outlive an unload when the
        // stand-in stays loaded).
        EXPECT_EQ(stub.callCount("configureTarvik"), stub.callCount("initializeTarvik"));
        host.finalize();
    }
}

// A wrapper of the nine functions alone starts as before: no text about the
// missing tenth, the same start.
TEST(WrapperBridge, AWrapperWithoutConfigureStartsAsBefore) {
    const std::string folder = binDir() + "/variants/no-configure";
    TarvikStubClient stub(folder + "/TarvikWrapper.so");
    ASSERT_TRUE(stub.ok()) << stub.error();
    TestHost host(folder + "/libplexor.so");
    ASSERT_EQ(host.initialize("<CommandLineArguments ApplicationID=\"a.svc\" "
                              "IsServiceInstance=\"1\"/>"),
              0);
    EXPECT_TRUE(bridgeErrors(host).empty());
    for (const auto &call : host.logCalls())
        EXPECT_EQ(call.text.find("configureTarvik"), std::string::npos) << call.text;
    EXPECT_TRUE(stub.initialized());
    EXPECT_EQ(stub.appId(), "a.svc");
    bool service = false;
    std::string version;
    EXPECT_FALSE(stub.configuration(service, version));
    EXPECT_EQ(stub.callCount("configureTarvik"), 0);
}

// The own-file path is used whole however long it is, and a plug-in opened
// through a relative path still finds the wrapper by an absolute one.
TEST(WrapperBridge, FindsTheWrapperBesideAPluginAtALongOrRelativePath) {
    plexor_test::TempDir temp;
    fs::path folder = temp.path();
    while (folder.string().size() < 1100)
        folder /= std::string(200, 'd');
    fs::create_directories(folder);
    fs::copy_file(binDir() + "/libplexor.so", folder / "libplexor.so");
    fs::copy_file(binDir() + "/TarvikWrapper.so", folder / "TarvikWrapper.so");
    ASSERT_EQ(chdir(folder.parent_path().c_str()), 0);
    const std::string relative = folder.filename().string() + "/libplexor.so";

    TestHost host(relative);
    ASSERT_EQ(host.initialize(kCommandLine), 0);
    EXPECT_TRUE(bridgeErrors(host).empty());
    EXPECT_TRUE(
        host.hasLog("DLL Loaded from path = " + fs::canonical(folder / "libplexor.so").string()));
    TarvikStubClient stub((folder / "TarvikWrapper.so").string());
    ASSERT_TRUE(stub.ok()) << stub.error();
    EXPECT_TRUE(stub.initialized());
    EXPECT_FALSE(isLoaded(binDir() + "/TarvikWrapper.so"));
}

// The wrapper's folder is that of the plug-in file's real path: loaded
// through a link to the file, through a linked folder, or by its real name,
// the plug-in finds the wrapper beside the real file and nowhere else. Each
// way loads a copy of its own, since the loader keeps the first name a file
// was opened by.
TEST(WrapperBridge, FindsTheWrapperBesideThePluginsRealFile) {
    plexor_test::TempDir temp;
    const fs::path root = fs::canonical(temp.path());
    struct Way {
        const char *name;
        // Where the host opens the plug-in, below root/<name>.
        const char *opened;
    } ways[] = {
        {"file-link", "links/libplexor.so"},
        {"folder-link", "linked-folder/libplexor.so"},
        {"real-name", "real/libplexor.so"},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name);
        const fs::path base = root / way.name;
        const fs::path real = base / "real";
        fs::create_directories(real);
        fs::create_directories(base / "links");
        fs::copy_file(binDir() + "/libplexor.so", real / "libplexor.so");
        fs::copy_file(binDir() + "/TarvikWrapper.so", real / "TarvikWrapper.so");
        fs::create_symlink(real / "libplexor.so", base / "links" / "libplexor.so");
        fs::create_directory_symlink(real, base / "linked-folder");

        TestHost host((base / way.opened).string());
        ASSERT_EQ(host.initialize(kCommandLine), 0);
        EXPECT_TRUE(bridgeErrors(host).empty());
        EXPECT_TRUE(host.hasLog("DLL Loaded from path = " + (real / "libplexor.so").string()));
        TarvikStubClient stub((real / "TarvikWrapper.so").string());
        ASSERT_TRUE(stub.ok()) << stub.error();
        EXPECT_TRUE(stub.initialized());
    }
}

struct QueryRow {
    const char *message;
    std::string payload;
    std::string answer;
};

// Each variant folder holds a copy of the plug-in beside a wrapper that
// cannot serve it: initialize fails with one text, and the queries whose
// function is missing answer without calling it.
struct FailureRow {
    const char *folder;
    std::string errorText;
    std::vector<QueryRow> queries;
};

TEST(WrapperBridge, AWrapperThatCannotServeFailsInitializeWithOneText) {
    const std::string launch =
        "<xmlData><specifier>app.a</specifier><focus>1</focus><cmdLine/></xmlData>";
    const std::vector<FailureRow> rows = {
        {"no-wrapper",
         "Could not load library TarvikWrapper.so !",
         {{"getAppPath", "app.a", ""},
          {"getProcessId", "app.a", ""},
          {"isAppInstalled", "app.a", "0"},
          {"isAppRunning", "app.a", "0"},
          {"launchApp", launch, "0"},
          // The direct send to the framework has no function: "Undefined".
          {"some.Message", "", "Undefined"}}},
        {"no-getProcessId",
         "Could not get handle to TarvikWrapper.so lib function getProcessId() !",
         {{"getProcessId", "app.a", ""}, {"getAppPath", "app.a", "/opt/app.a"}}},
        {"no-launch-running",
         "Could not get handle to TarvikWrapper.so lib function isAppRunning() !",
         {{"isAppRunning", "app.a", "0"}, {"launchApp", launch, "0"}}},
        // A wrapper whose start failed stays callable and answers as if it
        // knew nothing; a direct send is dropped and counts as sent.
        {"init-fails",
         "TarvikWrapper.so lib function initializeTarvik() returned error!",
         {{"getAppPath", "app.a", ""},
          {"getProcessId", "app.a", "-1"},
          {"isAppInstalled", "app.a", "0"},
          {"isAppRunning", "app.a", "0"},
          {"launchApp", launch, "0"},
          {"some.Message", "", "Success"}}},
    };
    for (const FailureRow &row : rows) {
        SCOPED_TRACE(row.folder);
        const std::string folder = binDir() + "/variants/" + row.folder;
        const bool hasWrapper = fs::exists(folder + "/TarvikWrapper.so");
        ASSERT_EQ(hasWrapper, std::string(row.folder) != "no-wrapper");
        // Opened first, so the answers below are set before the plug-in loads it.
        std::unique_ptr<TarvikStubClient> stub;
        if (hasWrapper) {
            stub = std::make_unique<TarvikStubClient>(folder + "/TarvikWrapper.so");
            ASSERT_TRUE(stub->ok()) << stub->error();
            tarvik_stub::App app;
            app.path = "/opt/app.a";
            app.running = app.launchResult = true;
            app.processId = 7;
            stub->setApp("app.a", app);
        }

        {
            TestHost host(folder + "/libplexor.so");
            ASSERT_EQ(host.initialize(kCommandLine), 1);
            EXPECT_EQ(bridgeErrors(host), std::vector<std::string>{row.errorText});
            EXPECT_EQ(host.hasLog("Load dylib failed : Error : "), !hasWrapper);
            for (const QueryRow &q : row.queries) {
                EXPECT_EQ(query(host, q.message, q.payload), q.answer) << q.message;
            }
        }
        if (stub) {
            const bool started = std::string(row.folder) == "init-fails";
            EXPECT_FALSE(stub->initialized());
            EXPECT_EQ(stub->callCount("initializeTarvik"), started ? 1 : 0);
            // Only a wrapper that was started is asked; a missing function never is.
            EXPECT_EQ(stub->callCount("launchApp") + stub->callCount("isAppRunning") +
                          stub->callCount("getProcessId"),
                      started ? 3 : 0);
            EXPECT_EQ(stub->callCount("closeTarvik"), 1) << "closed once it was looked up";
            EXPECT_EQ(stub->sentCount(), 0);
            EXPECT_TRUE(stub->launches().empty());
        }
    }
}

TEST(WrapperBridge, AnswersEveryApplicationQueryThroughTheWrapper) {
    TestHost host(binDir() + "/libplexor.so");
    ASSERT_EQ(host.initialize(kCommandLine), 0);
    TarvikStubClient stub(binDir() + "/TarvikWrapper.so");
    ASSERT_TRUE(stub.ok()) << stub.error();

    tarvik_stub::App full;
    full.path = "/opt/Suite Apps/app.a";
    full.installed = full.running = full.launchResult = true;
    full.processId = 4242;
    stub.setApp("app.a", full);
    tarvik_stub::App gone;  // not installed, not running, no path, pid -1
    stub.setApp("app.gone", gone);
    tarvik_stub::App negative;  // a wrapper reporting a negative path length
    negative.path = "/opt/ignored";
    negative.hasPathLength = true;
    negative.pathLength = -5;
    stub.setApp("app.negative", negative);

    const std::vector<QueryRow> rows = {
        {"isAppInstalled", "app.a", "1"},
        {"isAppInstalled", "app.gone", "0"},
        {"isAppRunning", "app.a", "1"},
        {"isAppRunning", "app.gone", "0"},
        {"getAppPath", "app.a", "/opt/Suite Apps/app.a"},
        {"getAppPathLen", "app.a", "/opt/Suite Apps/app.a"},
        {"getAppPath", "app.gone", ""},
        {"getAppPath", "app.negative", ""},
        {"getProcessId", "app.a", "4242"},
        {"getProcessId", "app.gone", "-1"},
        {"launchApp",
         "<xmlData><specifier>app.a</specifier><focus>1</focus><cmdLine>-open x</cmdLine>"
         "</xmlData>",
         "1"},
        {"launchApp", "<xmlData><specifier>app.gone</specifier><focus>true</focus></xmlData>", "0"},
    };
    for (const QueryRow &row : rows) {
        EXPECT_EQ(query(host, row.message, row.payload), row.answer)
            << row.message << " " << row.payload;
    }
    // Only the two queries with a path of positive length fetched it.
    EXPECT_EQ(stub.callCount("getAppPath"), 2);
    EXPECT_EQ(stub.callCount("getAppPathLen"), 4);

    const auto launches = stub.launches();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].specifier, "app.a");
    EXPECT_TRUE(launches[0].focus);
    EXPECT_EQ(launches[0].cmdLine, "-open x");
    EXPECT_EQ(launches[1].specifier, "app.gone");
    EXPECT_FALSE(launches[1].focus);
    EXPECT_EQ(launches[1].cmdLine, "");
}

// A framework record nobody listens to is forwarded to the service instance
// by a normal instance: one record at the wrapper per routed delivery.
TEST(WrapperBridge, RoutesRecordsFromTheWrappersOwnThread) {
    TestHost host(binDir() + "/libplexor.so");
    ASSERT_EQ(host.initialize(kCommandLine), 0);
    TarvikStubClient stub(binDir() + "/TarvikWrapper.so");
    ASSERT_TRUE(stub.ok()) << stub.error();

    const int kRecords = 20;
    for (int i = 0; i < kRecords; ++i) {
        ASSERT_EQ(stub.deliverAsync("tarvik.SuiteMessage.note." + std::to_string(i), "<x/>",
                                    "app.b", "2"),
                  0);
    }
    ASSERT_EQ(stub.deliver("tarvik.SuiteMessage.note.sync", "", "app.b", "2"), 0);
    ASSERT_TRUE(stub.waitDelivered(10000));
    EXPECT_EQ(stub.deliveredCount(), kRecords + 1);
    const auto sent = stub.sent();
    ASSERT_EQ(sent.size(), static_cast<size_t>(kRecords + 1));
    for (const auto &record : sent) {
        EXPECT_EQ(record.name.rfind("tarvik.SuiteMessage.ForwardMessageToService+", 0), 0u)
            << record.name;
        EXPECT_FALSE(record.hadNullText);
    }
}

// closeTarvik, called by finalize, stops the wrapper's delivery thread in the
// middle of a stream of records: finalize returns without a crash or race,
// and no record is delivered after it.
TEST(WrapperBridge, FinalizeWhileTheWrapperIsDeliveringIsSafe) {
    TestHost host(binDir() + "/libplexor.so");
    ASSERT_EQ(host.initialize(kCommandLine), 0);
    TarvikStubClient stub(binDir() + "/TarvikWrapper.so");
    ASSERT_TRUE(stub.ok()) << stub.error();

    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(stub.deliverAsync("tarvik.SuiteMessage.note", "<x/>", "app.b", "2"), 0);
    }
    EXPECT_EQ(host.finalize(), 0);
    const int32_t delivered = stub.deliveredCount();
    EXPECT_LE(delivered, 200);
    EXPECT_TRUE(stub.waitDelivered(0));
    EXPECT_EQ(stub.deliveredCount(), delivered);
    EXPECT_EQ(stub.deliverAsync("tarvik.SuiteMessage.note", "", "app.b", "2"), 1);
}

TEST(WrapperBridge, ReceiveAfterFinalizeDoesNothing) {
    const std::string pluginPath = binDir() + "/libplexor.so";
    TestHost host(pluginPath);
    ASSERT_EQ(host.initialize(kCommandLine), 0);
    TarvikStubClient stub(binDir() + "/TarvikWrapper.so");
    ASSERT_TRUE(stub.ok()) << stub.error();

    void *plugin = dlopen(pluginPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(plugin, nullptr);
    auto receive = reinterpret_cast<TarvikReceiveFn>(dlsym(plugin, kReceiveSymbol));
    ASSERT_NE(receive, nullptr);
    TarvikWrapperMsg msg{};
    msg.name = "tarvik.SuiteMessage.note";
    msg.data = "";
    msg.appID = "app.b";
    msg.appVersion = "2";

    receive(&msg);  // while running: forwarded to the service instance
    ASSERT_EQ(stub.sentCount(), 1);
    host.finalize();
    host.clearRecords();

    receive(&msg);
    receive(nullptr);
    EXPECT_EQ(stub.sentCount(), 1);
    EXPECT_EQ(host.sentCount(), 0u);
    EXPECT_EQ(stub.deliver("tarvik.SuiteMessage.note", "", "app.b", "2"), 1);
    dlclose(plugin);
}

}  // namespace
