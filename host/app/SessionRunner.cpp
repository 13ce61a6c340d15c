// SessionRunner: the steps of a session against the plug-in (see SessionRunner.h).
//
// Records are compared as lists of (field, text) pairs named as in the
// boundary records, so one matcher serves host records, framework records,
// log calls and launches. The stand-in offers no notification for what the
// plug-in sends to it, so waits on framework records and launches poll it;
// host records and log calls arrive through the TestHost's observers.
#include "SessionRunner.h"

#include "RegularFile.h"
#include "XmlText.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

namespace plexor_host {

namespace {

using Clock = std::chrono::steady_clock;
using Fields = std::vector<std::pair<std::string, std::string>>;
using Counters = std::vector<std::pair<std::string, int64_t>>;

const std::chrono::milliseconds kPollInterval(5);

std::string flagText(bool value) {
    return value ? "1" : "0";
}

std::string lookup(const Fields &fields, const std::string &key) {
    for (const auto &field : fields)
        if (field.first == key) return field.second;
    return std::string();
}

std::string shortened(const std::string &text) {
    const size_t limit = 120;
    std::string flat;
    for (char c : text)
        flat += (c == '\n' || c == '\r') ? ' ' : c;
    if (flat.size() <= limit) return "\"" + flat + "\"";
    return "\"" + flat.substr(0, limit) + "...\" (" + std::to_string(text.size()) + " bytes)";
}

std::chrono::milliseconds remaining(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

Fields hostFields(const SentMessage &msg) {
    return {{"recordVersion", std::to_string(msg.recordVersion)},
            {"targetType", msg.targetType},
            {"targetID", msg.targetID},
            {"targetVersion", msg.targetVersion},
            {"targetInstanceID", msg.targetInstanceID},
            {"sourceID", msg.sourceID},
            {"sourceVersion", msg.sourceVersion},
            {"sourceInstanceID", msg.sourceInstanceID},
            {"message", msg.message},
            {"xmlData", msg.xmlData},
            {"requestID", msg.requestID},
            {"isAsync", flagText(msg.isAsync)},
            {"enableLog", flagText(msg.enableLog)},
            {"mainThread", flagText(msg.mainThread)},
            {"isMsgExternal", flagText(msg.isMsgExternal)}};
}

Fields frameworkFields(const tarvik_stub::SentRecord &record) {
    return {{"name", record.name},
            {"data", record.data},
            {"appID", record.appID},
            {"appVersion", record.appVersion},
            {"noForward", flagText(record.noForward != 0)}};
}

std::string describeRecord(const std::string &subject, const Fields &r) {
    if (subject == "host") {
        std::string target = identityText(lookup(r, "targetID"), lookup(r, "targetVersion"),
                                          lookup(r, "targetInstanceID"));
        return lookup(r, "message") + " to " + lookup(r, "targetType") +
               (target == "-" ? "" : " " + target);
    }
    if (subject == "framework") {
        std::string application = identityText(lookup(r, "appID"), lookup(r, "appVersion"), "");
        return lookup(r, "name") + " -> " +
               (application == "-" ? std::string("(no application named)") : application);
    }
    if (subject == "log")
        return "[" + lookup(r, "level") + "] " + lookup(r, "component") + ": " +
               shortened(lookup(r, "text"));
    return "launch " + lookup(r, "id") + " focus=" + lookup(r, "focus") +
           " cmdLine=" + shortened(lookup(r, "cmdLine"));
}

struct XmlDocFree {
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};

struct XmlTextFree {
    void operator()(xmlChar *text) const { xmlFree(text); }
};

xmlNode *firstElement(xmlNode *node, const char *name) {
    for (; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) continue;
        if (xmlStrcmp(node->name, reinterpret_cast<const xmlChar *>(name)) == 0) return node;
        if (xmlNode *inner = firstElement(node->children, name)) return inner;
    }
    return nullptr;
}

std::string childText(xmlNode *parent, const char *name) {
    for (xmlNode *child = parent->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE ||
            xmlStrcmp(child->name, reinterpret_cast<const xmlChar *>(name)) != 0)
            continue;
        std::unique_ptr<xmlChar, XmlTextFree> text(xmlNodeGetContent(child));
        return text ? reinterpret_cast<const char *>(text.get()) : "";
    }
    return std::string();
}

// The name of the host message that delivering this framework record makes
// the plug-in send from a worker thread: a synchronous applet message
// (orbc.core.AppletMessage whose command is not isAsync=true). nullopt for
// any other record.
std::optional<std::string> workerMessageOf(const std::string &name, const std::string &data) {
    const std::string prefix = "tarvik.SuiteMessage.";
    std::string type =
        name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : name;
    if (type != "orbc.core.AppletMessage" || data.size() > static_cast<size_t>(INT32_MAX))
        return std::nullopt;
    std::unique_ptr<xmlDoc, XmlDocFree> doc(
        xmlReadMemory(data.data(), static_cast<int>(data.size()), nullptr, nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) return std::string();
    xmlNode *command = firstElement(xmlDocGetRootElement(doc.get()), "command");
    if (command == nullptr) return std::string();
    if (childText(command, "isAsync") == "true") return std::nullopt;
    return childText(command, "message");
}

// Compares the fields of an expectation with one record: the number of
// fields that differ, and how.
size_t mismatches(const Step &step, const Fields &record, std::string *why = nullptr) {
    size_t count = 0;
    if (why != nullptr) why->clear();
    for (const Field &field : step.fields) {
        if (field.key == "timeout") continue;
        std::string value = lookup(record, field.key);
        bool ok =
            field.contains ? value.find(field.value) != std::string::npos : value == field.value;
        if (ok) continue;
        ++count;
        if (why == nullptr) continue;
        *why += (why->empty() ? "" : ", ") + field.key + " is " + shortened(value) + ", expected " +
                (field.contains ? "it to contain " : "") + shortened(field.value);
    }
    return count;
}

std::string homeFolder() {
    const char *home = std::getenv("HOME");
    if (::geteuid() == ::getuid() && home != nullptr && home[0] == '/') return home;
    struct passwd entry;
    struct passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr)
        return found->pw_dir;
    return home != nullptr ? home : "";
}

// The plug-in's own log file, which any local user may replace with a FIFO
// or a device: only a regular file is read.
bool readText(const std::string &path, std::string &content) {
    std::string reason;
    return readRegularFile(path, SIZE_MAX / 2, content, reason);
}

}  // namespace

std::string ownLogFilePath() {
    return homeFolder() + "/Library/Logs/Halvard/ORB/plexor.log";
}

SessionRunner::SessionRunner(TestHost &host, tarvik_stub::TarvikStubClient *stub,
                             std::string stubProblem, Trace &trace, RunOptions options)
    : mHost(host),
      mStub(stub),
      mStubProblem(std::move(stubProblem)),
      mTrace(trace),
      mOptions(std::move(options)),
      mMainThread(std::this_thread::get_id()) {
    // libxml2 sets itself up on first use, which is not safe on two threads
    // at once; the plug-in's threads use it too.
    xmlInitParser();
    mHost.setMessageObserver([this](const SentMessage &msg) { onHostMessage(msg); });
    mHost.setLogObserver([this](const LogCall &call) { onLog(call); });
}

SessionRunner::~SessionRunner() {
    mHost.setMessageObserver(nullptr);
    mHost.setLogObserver(nullptr);
}

void SessionRunner::setFailureObserver(std::function<void(const Failure &)> observer) {
    mFailureObserver = std::move(observer);
}

std::chrono::milliseconds SessionRunner::timeoutOf(const Step &step) const {
    return step.has("timeout") ? std::chrono::milliseconds(step.getInt("timeout", 0))
                               : mOptions.timeout;
}

void SessionRunner::record(const Step &step, bool ok, const std::string &detail) {
    ++mChecks;
    mTrace.check(mFile, step, ok, detail);
    if (ok) return;
    ++mFailed;
    Failure failure{mFile + ":" + std::to_string(step.line), step.text, detail};
    if (mFailureObserver) mFailureObserver(failure);
    if (mFailures.size() < kKeptFailures) mFailures.push_back(std::move(failure));
}

bool SessionRunner::requireStub(const Step &step) {
    if (mStub != nullptr) return true;
    mFatal = mFile + ":" + std::to_string(step.line) + ": " + step.name +
             (step.subject.empty() ? "" : " " + step.subject) +
             " needs the stand-in wrapper beside the plug-in, but " + mStubProblem;
    return false;
}

SessionRunner::Pool *SessionRunner::poolOf(const std::string &subject) {
    if (subject == "host") return &mHostPool;
    if (subject == "framework") return &mFrameworkPool;
    if (subject == "log") return &mLogPool;
    return &mLaunchPool;
}

// The caller holds mMutex.
void SessionRunner::keep(Pool &pool, Fields fields) {
    if (mOptions.keepRecords == 0) {
        ++pool.dropped;
        return;
    }
    if (pool.records.size() >= mOptions.keepRecords) {
        pool.records.pop_front();
        ++pool.dropped;
    }
    pool.records.push_back(std::move(fields));
    mChanged.notify_all();
}

// On the plug-in's thread. The record is printed under mMutex, so the step
// that waits for it cannot end before it is shown.
void SessionRunner::onHostMessage(const SentMessage &msg) {
    int64_t delay = mSendDelayMs.load();
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::lock_guard<std::mutex> lock(mMutex);
    int lateFrom = 0;
    if (msg.thread != mMainThread && msg.isMsgExternal && !msg.isAsync) {
        for (auto it = mPending.begin(); it != mPending.end(); ++it) {
            if (it->message != msg.message) continue;
            if (it->serial != mSerial) lateFrom = it->line;
            mPending.erase(it);
            break;
        }
    }
    mTrace.hostRecord(msg, false, lateFrom);
    keep(mHostPool, hostFields(msg));
}

void SessionRunner::onLog(const LogCall &call) {
    std::lock_guard<std::mutex> lock(mMutex);
    mTrace.log(call);
    if (!mOptions.keepLogs) return;
    keep(mLogPool, {{"level", std::to_string(call.level)},
                    {"module", call.module},
                    {"component", call.component},
                    {"text", call.text}});
}

void SessionRunner::drainFramework() {
    if (mReport != nullptr) {
        // What another wrapper sent to and received from the framework;
        // received records are shown as a step's deliveries are.
        std::vector<ReportedRecord> reported = mReport->take();
        const int64_t dropped = mReport->dropped();
        if (dropped > mReportDropped) {
            mTrace.info(std::to_string(dropped - mReportDropped) +
                        " framework records the wrapper reported were dropped before they could "
                        "be shown");
            mReportDropped = dropped;
        }
        for (const ReportedRecord &r : reported)
            mTrace.frameworkRecord(r.record, r.received);
        std::lock_guard<std::mutex> lock(mMutex);
        for (const ReportedRecord &r : reported)
            if (!r.received) keep(mFrameworkPool, frameworkFields(r.record));
    }
    if (mStub == nullptr) return;
    std::vector<tarvik_stub::SentRecord> sent = mStub->takeSent();
    std::vector<tarvik_stub::LaunchRecord> launches = mStub->takeLaunches();
    for (const tarvik_stub::SentRecord &record : sent)
        mTrace.frameworkRecord(record);
    if (sent.empty() && launches.empty()) return;
    std::lock_guard<std::mutex> lock(mMutex);
    for (const tarvik_stub::SentRecord &record : sent)
        keep(mFrameworkPool, frameworkFields(record));
    for (const tarvik_stub::LaunchRecord &launch : launches)
        keep(mLaunchPool, {{"id", launch.specifier},
                           {"focus", flagText(launch.focus)},
                           {"cmdLine", launch.cmdLine}});
}

void SessionRunner::settle(const Step &step) {
    Clock::time_point deadline = Clock::now() + mOptions.timeout;
    if (mStub != nullptr) mStub->waitDelivered(static_cast<int32_t>(mOptions.timeout.count()));
    size_t still = 0;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        auto mine = [this] {
            size_t count = 0;
            for (const Pending &pending : mPending)
                count += pending.serial == mSerial ? 1 : 0;
            return count;
        };
        mChanged.wait_until(lock, deadline, [&] { return mine() == 0; });
        still = mine();
    }
    if (still > 0)
        mTrace.detail(step, "still running",
                      std::to_string(still) +
                          " synchronous applet message(s) of this step did not reach the host "
                          "within " +
                          std::to_string(mOptions.timeout.count()) +
                          " ms; if they arrive later, they are marked late");
    drainFramework();
    // The host's own copies are not needed: the runner keeps what it may look at.
    mHost.clearRecords();
}

void SessionRunner::begin(const std::string &file) {
    mFile = file;
    // The log file outlives sessions; expectations look only at what this one added.
    std::string earlier;
    if (readText(ownLogFilePath(), earlier)) mLogFileStart = earlier.size();
}

bool SessionRunner::run(const Session &session) {
    begin(session.path);
    for (const Step &step : session.steps)
        if (!runTop(step)) return false;
    return true;
}

bool SessionRunner::runTop(const Step &step) {
    Counters counters;
    return runBlock(step, counters);
}

bool SessionRunner::runBlock(const Step &written, Counters &counters) {
    if (written.name == "repeat") {
        counters.emplace_back(written.counter, 0);
        for (int64_t round = 1; round <= written.count; ++round) {
            counters.back().second = round;
            for (const Step &inner : written.body)
                if (!runBlock(inner, counters)) return false;
        }
        counters.pop_back();
        return true;
    }
    const Step *step = &written;
    Step resolved;
    if (written.usesCounter) {
        SessionError error;
        if (!resolveStep(written, counters, mFile, resolved, error)) {
            mFatal = error.describe();
            return false;
        }
        step = &resolved;
    }
    if (step->name == "note") {
        mTrace.note(mFile, *step);
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mSerial;
    }
    mTrace.step(mFile, *step);
    if (!runStep(*step)) return false;
    settle(*step);
    return true;
}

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

void SessionRunner::wait(const Step &step) {
    Clock::time_point deadline = Clock::now() + timeoutOf(step);
    if (mStub != nullptr &&
        !mStub->waitDelivered(static_cast<int32_t>(remaining(deadline).count()))) {
        record(step, false,
               "the wrapper's delivery thread still held records after " +
                   std::to_string(timeoutOf(step).count()) + " ms");
        return;
    }
    std::string detail =
        mStub != nullptr ? "every queued delivery reached the plug-in" : "nothing to wait for";
    for (const char *key : {"host", "framework"}) {
        if (!step.has(key)) continue;
        bool polled = std::string(key) == "framework";
        if (polled && mStub == nullptr) continue;
        Pool &pool = *poolOf(key);
        size_t needed = static_cast<size_t>(step.getInt(key, 0));
        size_t pending = 0;
        while (true) {
            if (polled) drainFramework();
            std::unique_lock<std::mutex> lock(mMutex);
            pending = pool.records.size();
            if (pending >= needed || Clock::now() >= deadline) break;
            if (polled) {
                lock.unlock();
                std::this_thread::sleep_for(std::min(kPollInterval, remaining(deadline)));
            } else {
                mChanged.wait_until(lock, deadline);
            }
        }
        const std::string what = polled ? " for the framework" : " for the host";
        if (pending < needed) {
            record(step, false,
                   std::to_string(pending) + " unmatched record(s)" + what + " after " +
                       std::to_string(timeoutOf(step).count()) + " ms, expected " +
                       std::to_string(needed));
            return;
        }
        detail += "; " + std::to_string(pending) + " unmatched record(s)" + what;
    }
    record(step, true, detail);
}

void SessionRunner::expect(const Step &step) {
    Pool &pool = *poolOf(step.subject);
    const bool polled = step.subject == "framework" || step.subject == "launch";
    Clock::time_point deadline = Clock::now() + timeoutOf(step);
    while (true) {
        if (polled) drainFramework();
        std::unique_lock<std::mutex> lock(mMutex);
        size_t best = pool.records.size();
        size_t bestMisses = 0;
        for (size_t i = 0; i < pool.records.size(); ++i) {
            size_t misses = mismatches(step, pool.records[i]);
            if (misses == 0) {
                std::string described = describeRecord(step.subject, pool.records[i]);
                pool.records.erase(pool.records.begin() + static_cast<std::ptrdiff_t>(i));
                lock.unlock();
                if (step.negated)
                    record(step, false, "unexpected: " + described);
                else
                    record(step, true, "matched " + described);
                return;
            }
            if (best == pool.records.size() || misses < bestMisses) {
                best = i;
                bestMisses = misses;
            }
        }
        const size_t unmatched = pool.records.size();
        const std::string forgotten =
            pool.dropped == 0 ? std::string()
                              : " (" + std::to_string(pool.dropped) +
                                    " older unmatched records were forgotten; --keep-records "
                                    "raises the bound of " +
                                    std::to_string(mOptions.keepRecords) + ")";
        if (step.negated) {
            lock.unlock();
            record(step, true,
                   unmatched == 0
                       ? "no unmatched " + step.subject + " record"
                       : "none of the " + std::to_string(unmatched) + " unmatched records matched");
            return;
        }
        if (Clock::now() >= deadline) {
            std::string detail =
                "nothing matched within " + std::to_string(timeoutOf(step).count()) + " ms; ";
            if (best == unmatched) {
                detail += "no unmatched " + step.subject + " record arrived";
                if (step.subject == "log")
                    detail +=
                        " (does the host withhold its logging function? then records go "
                        "to " +
                        ownLogFilePath() + ")";
            } else {
                std::string bestWhy;
                mismatches(step, pool.records[best], &bestWhy);
                detail += "closest of " + std::to_string(unmatched) + ": " +
                          describeRecord(step.subject, pool.records[best]) + " (" + bestWhy + ")";
            }
            lock.unlock();
            record(step, false, detail + forgotten);
            return;
        }
        if (polled) {
            lock.unlock();
            std::this_thread::sleep_for(std::min(kPollInterval, remaining(deadline)));
        } else {
            mChanged.wait_until(lock, deadline);
        }
    }
}

void SessionRunner::expectLogFile(const Step &step) {
    const std::string path = ownLogFilePath();
    const std::string wanted = step.get("text");
    Clock::time_point deadline = Clock::now() + timeoutOf(step);
    while (true) {
        std::string content;
        bool readable = readText(path, content);
        // A file shorter than at the start was segmented meanwhile: all of it is new.
        if (content.size() >= mLogFileStart) content.erase(0, mLogFileStart);
        bool found = readable && content.find(wanted) != std::string::npos;
        if (step.negated) {
            record(step, !found,
                   found ? path + " contains " + shortened(wanted)
                         : path + " does not contain " + shortened(wanted));
            return;
        }
        if (found) {
            record(step, true, path + " contains " + shortened(wanted));
            return;
        }
        if (Clock::now() >= deadline) {
            record(step, false,
                   readable ? path + " does not contain " + shortened(wanted)
                            : "cannot read " + path + " (" + std::strerror(errno) + ")");
            return;
        }
        std::this_thread::sleep_for(std::min(kPollInterval * 4, remaining(deadline)));
    }
}

int SessionRunner::serve(const sigset_t &signals) {
    while (true) {
        struct timespec interval = {0, 100 * 1000 * 1000};
        int signal = ::sigtimedwait(&signals, nullptr, &interval);
        if (signal > 0) {
            drainFramework();
            return signal;
        }
        drainFramework();
    }
}

void SessionRunner::finish() {
    if (mInitialized) {
        if (mStub != nullptr) mStub->waitDelivered(static_cast<int32_t>(mOptions.timeout.count()));
        int32_t result = mHost.finalize();
        mInitialized = false;
        mTrace.info("end of the session: finalize returned " + std::to_string(result));
    }
    drainFramework();
}

}  // namespace plexor_host
