// SessionRunner: what each step does to the plug-in, the host side and the
// stand-in wrapper (runStep), and the delivery of a framework record
// (deliver). The record pools, the waits and the expectations are in
// SessionRunner.cpp.
//
// Threads: the main thread, as every step of the runner (see
// SessionRunner.h); the pending synchronous applet messages are shared with
// the TestHost's observers under the runner's mutex.
#include <stdlib.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "RecordFields.h"
#include "SessionRunner.h"
#include "XmlText.h"

namespace plexor_host {

bool SessionRunner::runStep(const Step &step) {
    const std::string &name = step.name;
    if (name == "initialize") {
        std::string xml = step.get("xml");
        if (!step.has("xml")) {
            xml = "<CommandLineArguments ApplicationID=\"" + xmlEscaped(step.get("app")) +
                  "\" IsServiceInstance=\"" + xmlEscaped(step.get("service", "0")) + "\">" +
                  "<appletID>" + xmlEscaped(step.get("applet", "Plexor")) + "</appletID>" +
                  "<appletVersion>" + xmlEscaped(step.get("version", "1.0")) + "</appletVersion>" +
                  "<appletInstanceID>" + xmlEscaped(step.get("instance", "plexor-1")) +
                  "</appletInstanceID>" + "<appletDIR>" +
                  xmlEscaped(step.get("dir", mOptions.pluginFolder)) + "</appletDIR>" +
                  "<isHighDPI>" + xmlEscaped(step.get("highDPI", "0")) +
                  "</isHighDPI></CommandLineArguments>";
        }
        mTrace.detail(step, "command line", xml);
        int32_t result = mHost.initialize(xml);
        mInitialized = true;
        mTrace.result(step, "initialize", std::to_string(result), false);
        if (step.has("expect")) {
            int64_t wanted = step.getInt("expect", 0);
            record(step, result == wanted,
                   result == wanted ? std::string("as expected")
                                    : "initialize returned " + std::to_string(result) +
                                          ", expected " + std::to_string(wanted));
        }
    } else if (name == "send") {
        HostMessage msg;
        msg.recordVersion = static_cast<int32_t>(step.getInt("recordVersion", msg.recordVersion));
        msg.targetType = step.get("targetType", msg.targetType);
        msg.targetID = step.get("targetID", msg.targetID);
        msg.targetVersion = step.get("targetVersion", msg.targetVersion);
        msg.targetInstanceID = step.get("targetInstanceID", msg.targetInstanceID);
        msg.sourceID = step.get("sourceID", msg.sourceID);
        msg.sourceVersion = step.get("sourceVersion", msg.sourceVersion);
        msg.sourceInstanceID = step.get("sourceInstanceID", msg.sourceInstanceID);
        msg.message = step.get("message");
        msg.xmlData = step.get("xmlData");
        msg.requestID = step.get("requestID");
        msg.isAsync = step.getBool("isAsync", msg.isAsync);
        msg.enableLog = step.getBool("enableLog", msg.enableLog);
        msg.mainThread = step.getBool("mainThread", msg.mainThread);
        msg.isMsgExternal = step.getBool("isMsgExternal", msg.isMsgExternal);

        SentMessage shown;
        shown.recordVersion = msg.recordVersion;
        shown.targetType = msg.targetType;
        shown.targetID = msg.targetID;
        shown.targetVersion = msg.targetVersion;
        shown.targetInstanceID = msg.targetInstanceID;
        shown.sourceID = msg.sourceID;
        shown.sourceVersion = msg.sourceVersion;
        shown.sourceInstanceID = msg.sourceInstanceID;
        shown.message = msg.message;
        shown.xmlData = msg.xmlData;
        shown.requestID = msg.requestID;
        shown.isAsync = msg.isAsync;
        shown.enableLog = msg.enableLog;
        shown.mainThread = msg.mainThread;
        shown.isMsgExternal = msg.isMsgExternal;
        mTrace.hostRecord(shown, true);

        ProcessResult result = mHost.processMessage(msg);
        drainFramework();
        std::optional<std::string> value;
        if (!result.isNull) value = result.text;
        mTrace.result(step, "processMessage", value);
        if (step.has("expect")) {
            std::string wanted = step.get("expect");
            bool ok = value && *value == wanted;
            std::string got = value ? "\"" + *value + "\"" : "null";
            record(step, ok,
                   ok ? std::string("as expected")
                      : "processMessage returned " + got + ", expected \"" + wanted + "\"");
        }
    } else if (name == "deliver") {
        if (!requireStub(step)) return false;
        deliver(step);
    } else if (name == "app") {
        if (!requireStub(step)) return false;
        tarvik_stub::App app;
        app.path = step.get("path");
        app.installed = step.getBool("installed", false);
        app.running = step.getBool("running", false);
        app.launchResult = step.getBool("launch", false);
        app.processId = static_cast<int32_t>(step.getInt("pid", -1));
        app.hasPathLength = step.has("pathLength");
        app.pathLength = static_cast<int32_t>(step.getInt("pathLength", 0));
        mStub->setApp(step.get("id"), app);
    } else if (name == "wrapper") {
        if (!requireStub(step)) return false;
        if (step.has("sendResult"))
            mStub->setSendResult(static_cast<int32_t>(step.getInt("sendResult", 0)));
        if (step.has("initResult"))
            mStub->setInitializeResult(static_cast<int32_t>(step.getInt("initResult", 0)));
    } else if (name == "host") {
        if (step.has("logFunction")) {
            bool supply = step.getBool("logFunction", true);
            mHost.setSupplyLogFunction(supply);
            if (!supply)
                mTrace.detail(
                    step, "logging",
                    "withheld from the next initialize: the plug-in writes " + ownLogFilePath());
        }
        if (step.has("releaseFn")) mHost.setHandBackRelease(step.getBool("releaseFn", false));
        if (step.has("sendDelay")) mSendDelayMs = step.getInt("sendDelay", 0);
    } else if (name == "reply") {
        if (step.flag)
            mHost.setDefaultReply(std::nullopt);
        else if (step.has("to"))
            mHost.setReply(step.get("to"), step.get("text"));
        else
            mHost.setDefaultReply(step.get("text"));
    } else if (name == "wait") {
        if (step.has("framework") && !requireStub(step)) return false;
        wait(step);
    } else if (name == "finalize") {
        int32_t result = mHost.finalize();
        mInitialized = false;
        mTrace.result(step, "finalize", std::to_string(result), false);
        if (step.has("expect")) {
            int64_t wanted = step.getInt("expect", 0);
            record(step, result == wanted,
                   result == wanted ? std::string("as expected")
                                    : "finalize returned " + std::to_string(result) +
                                          ", expected " + std::to_string(wanted));
        }
    } else if (name == "expect") {
        if ((step.subject == "framework" || step.subject == "launch") && !requireStub(step))
            return false;
        if (step.subject == "logfile")
            expectLogFile(step);
        else
            expect(step);
    }
    return true;
}

void SessionRunner::deliver(const Step &step) {
    tarvik_stub::SentRecord shown;
    shown.name = step.get("name");
    shown.data = step.get("data");
    shown.appID = step.get("appID");
    shown.appVersion = step.get("appVersion");
    shown.noForward = step.getBool("noForward", false) ? 1 : 0;
    mTrace.frameworkRecord(shown, true);
    // The worker may finish before the delivery returns: the step's wait is
    // known before the plug-in sees the record.
    std::optional<std::string> worker = workerMessageOf(shown.name, shown.data);
    if (worker) {
        std::lock_guard<std::mutex> lock(mMutex);
        mPending.push_back(Pending{mSerial, step.line, *worker});
    }
    bool fromWrapperThread = step.get("thread", "caller") == "wrapper";
    int32_t result = fromWrapperThread ? mStub->deliverAsync(shown.name, shown.data, shown.appID,
                                                             shown.appVersion, shown.noForward != 0)
                                       : mStub->deliver(shown.name, shown.data, shown.appID,
                                                        shown.appVersion, shown.noForward != 0);
    if (result == 0) return;
    if (worker) {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto it = mPending.begin(); it != mPending.end(); ++it)
            if (it->serial == mSerial && it->message == *worker) {
                mPending.erase(it);
                break;
            }
    }
    record(step, false,
           "the stand-in wrapper holds no receive callback: the plug-in has not "
           "initialised it, or has closed it");
}

}  // namespace plexor_host
