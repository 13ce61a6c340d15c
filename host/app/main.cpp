// plexor-host: loads the plug-in built beside it, passes it a short session
// and prints what happens — the result of every call, the messages the
// plug-in sends to the host and its log lines.
//
// Usage: plexor-host [path/to/libplexor.so]
// Without an argument the plug-in is taken from $PLEXOR_BIN_DIR, else from
// the folder of this program. The stand-in wrapper library beside the plug-in
// is given answers for one demo application before the session starts.
// Exit code 0 when every step gave the expected result, 1 otherwise.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "TarvikStubClient.h"
#include "TestHost.h"

namespace {

const char *const kDemoApp = "demo.editor";

std::string programFolder() {
    char path[4096];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) return ".";
    std::string text(path, static_cast<size_t>(length));
    size_t slash = text.rfind('/');
    return slash == std::string::npos ? "." : text.substr(0, slash);
}

std::string folderOf(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

class Session {
public:
    explicit Session(plexor_host::TestHost &host) : mHost(host) {}

    void expect(const std::string &step, const std::string &got, const std::string &wanted) {
        bool ok = got == wanted;
        print(std::string(ok ? "  ok   " : "  FAIL ") + step + " -> \"" + got + "\"" +
              (ok ? "" : " (expected \"" + wanted + "\")"));
        mFailures += ok ? 0 : 1;
    }

    void send(const std::string &step, const plexor_host::HostMessage &msg,
              const std::string &wanted) {
        print("processMessage " + msg.message + " [" + msg.xmlData + "]");
        plexor_host::ProcessResult result = mHost.processMessage(msg);
        expect(step, result.isNull ? "<null>" : result.text, wanted);
    }

    void print(const std::string &line) {
        std::lock_guard<std::mutex> lock(mPrintMutex);
        std::cout << line << std::endl;
    }

    int failures() const { return mFailures; }

private:
    plexor_host::TestHost &mHost;
    std::mutex mPrintMutex;
    int mFailures = 0;
};

}  // namespace

int main(int argc, char **argv) {
    std::string libraryPath;
    if (argc > 1) {
        libraryPath = argv[1];
    } else {
        const char *binDir = std::getenv("PLEXOR_BIN_DIR");
        libraryPath =
            (binDir != nullptr && *binDir != '\0' ? std::string(binDir) : programFolder()) +
            "/libplexor.so";
    }

    plexor_host::TestHost host(libraryPath);
    Session session(host);
    host.setLogObserver([&session](const plexor_host::LogCall &call) {
        session.print("  log  " + call.describe());
    });
    host.setMessageObserver([&session](const plexor_host::SentMessage &msg) {
        session.print("  sent " + msg.describe());
    });
    host.setDefaultReply(std::string("OK"));

    if (!host.load()) {
        std::cerr << "plexor-host: " << host.error() << std::endl;
        return 1;
    }
    session.print("loaded " + host.libraryPath());

    // Answers of the stand-in wrapper for the demo application.
    tarvik_stub::TarvikStubClient stub(folderOf(libraryPath) + "/TarvikWrapper.so");
    if (stub.ok()) {
        tarvik_stub::App app;
        app.path = "/opt/demo/editor";
        app.installed = true;
        app.running = false;
        app.launchResult = true;
        app.processId = 4242;
        stub.setApp(kDemoApp, app);
    } else {
        session.print("note: no stand-in wrapper control (" + stub.error() + ")");
    }

    const std::string commandLine =
        "<CommandLineArguments ApplicationID=\"demo.plexor.host\" IsServiceInstance=\"1\">"
        "<appletID>Plexor</appletID><appletVersion>1.0</appletVersion>"
        "<appletInstanceID>plexor-1</appletInstanceID><appletDIR>/tmp</appletDIR>"
        "<isHighDPI>0</isHighDPI></CommandLineArguments>";
    session.print("initialize " + commandLine);
    session.expect("initialize", std::to_string(host.initialize(commandLine)), "0");

    if (stub.ok()) {
        session.send("isAppInstalled", {"isAppInstalled", kDemoApp}, "1");
        session.send("getAppPath", {"getAppPath", kDemoApp}, "/opt/demo/editor");
        session.send("getProcessId", {"getProcessId", kDemoApp}, "4242");
    }

    plexor_host::HostMessage registration("ORBC.Plexor.registerMsg",
                                          "<msgTypes><msgType>demo.note</msgType></msgTypes>");
    registration.sourceID = "demo.applet";
    registration.sourceVersion = "2.0";
    registration.sourceInstanceID = "applet-1";
    session.send("register demo.note", registration, "Success");

    size_t sentBefore = host.sentCount();
    plexor_host::HostMessage note("demo.note", "<note>hello</note>");
    note.targetType = "Applet";
    note.targetID = kDemoApp;
    session.send("demo.note", note, "Success");
    // The registered applet receives its copy through the host's send callback.
    bool delivered = host.waitForSent(sentBefore + 1, std::chrono::seconds(5));
    session.expect("demo.note reached demo.applet", delivered ? "yes" : "no", "yes");

    session.send("ShuttingDown", {"ShuttingDown", ""}, "Success");
    session.send("after ShuttingDown", {"demo.note", "<note>late</note>"}, "Success");

    session.print("finalize");
    session.expect("finalize", std::to_string(host.finalize()), "0");

    if (stub.ok()) {
        for (const tarvik_stub::SentRecord &record : stub.sent())
            session.print("  framework name=\"" + record.name + "\" app=\"" + record.appID +
                          "\" data=\"" + record.data + "\"");
    }
    session.print(std::to_string(host.sentCount()) + " message(s) sent to the host, " +
                  std::to_string(host.logCalls().size()) + " log line(s)");
    if (session.failures() != 0) {
        std::cerr << "plexor-host: " << session.failures() << " step(s) failed" << std::endl;
        return 1;
    }
    std::cout << "plexor-host: session completed" << std::endl;
    return 0;
}
