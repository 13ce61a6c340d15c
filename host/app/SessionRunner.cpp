// SessionRunner: the steps of a session against the plug-in (see SessionRunner.h).
//
// Records are compared as lists of (field, text) pairs named as in the
// boundary records, so one matcher serves host records, framework records,
// log calls and launches. The stand-in offers no notification for what the
// plug-in sends to it, so waits on framework records and launches poll it.
#include "SessionRunner.h"

#include "XmlText.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace plexor_host {

namespace {

using Clock = std::chrono::steady_clock;
using Fields = std::vector<std::pair<std::string, std::string>>;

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

}  // namespace

// The records of one kind, which of them expectations have matched, and how
// to wait for more.
class RecordPool {
public:
    virtual ~RecordPool() = default;
    virtual std::vector<Fields> snapshot() = 0;
    // Returns when more than `have` records exist or at `deadline`.
    virtual void waitMore(size_t have, Clock::time_point deadline) = 0;
    virtual std::string describe(const Fields &record) const = 0;

    std::vector<bool> used;
};

namespace {

class HostPool : public RecordPool {
public:
    explicit HostPool(TestHost &host) : mHost(host) {}
    std::vector<Fields> snapshot() override {
        std::vector<Fields> out;
        for (const SentMessage &msg : mHost.sentMessages())
            out.push_back(hostFields(msg));
        return out;
    }
    void waitMore(size_t have, Clock::time_point deadline) override {
        mHost.waitForSent(have + 1, remaining(deadline));
    }
    std::string describe(const Fields &r) const override {
        std::string target = identityText(lookup(r, "targetID"), lookup(r, "targetVersion"),
                                          lookup(r, "targetInstanceID"));
        return lookup(r, "message") + " to " + lookup(r, "targetType") +
               (target == "-" ? "" : " " + target);
    }

private:
    TestHost &mHost;
};

class LogPool : public RecordPool {
public:
    explicit LogPool(TestHost &host) : mHost(host) {}
    std::vector<Fields> snapshot() override {
        std::vector<Fields> out;
        for (const LogCall &call : mHost.logCalls())
            out.push_back({{"level", std::to_string(call.level)},
                           {"module", call.module},
                           {"component", call.component},
                           {"text", call.text}});
        return out;
    }
    void waitMore(size_t have, Clock::time_point deadline) override {
        mHost.waitForLogs(have + 1, remaining(deadline));
    }
    std::string describe(const Fields &r) const override {
        return "[" + lookup(r, "level") + "] " + lookup(r, "component") + ": " +
               shortened(lookup(r, "text"));
    }

private:
    TestHost &mHost;
};

// Records of the stand-in, which has no notification: waits poll it.
class StubPool : public RecordPool {
public:
    void waitMore(size_t have, Clock::time_point deadline) override {
        while (count() <= have && Clock::now() < deadline)
            std::this_thread::sleep_for(std::min(kPollInterval, remaining(deadline)));
    }

protected:
    virtual size_t count() = 0;
};

class FrameworkPool : public StubPool {
public:
    explicit FrameworkPool(tarvik_stub::TarvikStubClient &stub) : mStub(stub) {}
    std::vector<Fields> snapshot() override {
        std::vector<Fields> out;
        for (const tarvik_stub::SentRecord &record : mStub.sent())
            out.push_back(frameworkFields(record));
        return out;
    }
    std::string describe(const Fields &r) const override {
        std::string application = identityText(lookup(r, "appID"), lookup(r, "appVersion"), "");
        return lookup(r, "name") + " -> " +
               (application == "-" ? std::string("(no application named)") : application);
    }

protected:
    size_t count() override { return static_cast<size_t>(mStub.sentCount()); }

private:
    tarvik_stub::TarvikStubClient &mStub;
};

class LaunchPool : public StubPool {
public:
    explicit LaunchPool(tarvik_stub::TarvikStubClient &stub) : mStub(stub) {}
    std::vector<Fields> snapshot() override {
        std::vector<Fields> out;
        for (const tarvik_stub::LaunchRecord &launch : mStub.launches())
            out.push_back({{"id", launch.specifier},
                           {"focus", flagText(launch.focus)},
                           {"cmdLine", launch.cmdLine}});
        return out;
    }
    std::string describe(const Fields &r) const override {
        return "launch " + lookup(r, "id") + " focus=" + lookup(r, "focus") +
               " cmdLine=" + shortened(lookup(r, "cmdLine"));
    }

protected:
    size_t count() override { return mStub.launches().size(); }

private:
    tarvik_stub::TarvikStubClient &mStub;
};

// Compares the fields of an expectation with one record: the number of
// fields that differ, and how.
size_t mismatches(const Step &step, const Fields &record, std::string &why) {
    size_t count = 0;
    why.clear();
    for (const Field &field : step.fields) {
        if (field.key == "timeout") continue;
        std::string value = lookup(record, field.key);
        bool ok =
            field.contains ? value.find(field.value) != std::string::npos : value == field.value;
        if (ok) continue;
        ++count;
        why += (why.empty() ? "" : ", ") + field.key + " is " + shortened(value) + ", expected " +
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

bool readText(const std::string &path, std::string &content) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    content.clear();
    char buffer[65536];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
        content.append(buffer, got);
    std::fclose(file);
    return true;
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
      mHostPool(std::make_unique<HostPool>(host)),
      mLogPool(std::make_unique<LogPool>(host)) {
    if (mStub != nullptr) {
        mFrameworkPool = std::make_unique<FrameworkPool>(*mStub);
        mLaunchPool = std::make_unique<LaunchPool>(*mStub);
    }
}

SessionRunner::~SessionRunner() = default;

std::chrono::milliseconds SessionRunner::timeoutOf(const Step &step) const {
    return step.has("timeout") ? std::chrono::milliseconds(step.getInt("timeout", 0))
                               : mOptions.timeout;
}

void SessionRunner::record(const Step &step, bool ok, const std::string &detail) {
    ++mChecks;
    if (!ok) mFailures.push_back({mFile + ":" + std::to_string(step.line), step.text, detail});
    mTrace.check(mFile, step, ok, detail);
}

bool SessionRunner::requireStub(const Step &step) {
    if (mStub != nullptr) return true;
    mFatal = mFile + ":" + std::to_string(step.line) + ": " + step.name +
             (step.subject.empty() ? "" : " " + step.subject) +
             " needs the stand-in wrapper beside the plug-in, but " + mStubProblem;
    return false;
}

void SessionRunner::drainFramework() {
    if (mStub == nullptr) return;
    std::vector<tarvik_stub::SentRecord> sent = mStub->sent();
    for (; mFrameworkShown < sent.size(); ++mFrameworkShown)
        mTrace.frameworkRecord(sent[mFrameworkShown]);
}

bool SessionRunner::run(const Session &session) {
    mFile = session.path;
    // The log file outlives sessions; expectations look only at what this one added.
    std::string earlier;
    if (readText(ownLogFilePath(), earlier)) mLogFileStart = earlier.size();
    for (const Step &step : session.steps) {
        if (step.name == "note") {
            mTrace.note(mFile, step);
            continue;
        }
        mTrace.step(mFile, step);
        if (!runStep(step)) return false;
        drainFramework();
    }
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
        // The wrapper library cannot see the command line: a wrapper that
        // speaks a real framework (the D-Bus one) learns from the process
        // environment whether it serves the service instance and which
        // version its application registers.
        if (step.get("service", "0") == "1")
            ::setenv("TARVIK_SERVICE_INSTANCE", "1", 1);
        else
            ::unsetenv("TARVIK_SERVICE_INSTANCE");
        ::setenv("TARVIK_APP_VERSION", step.get("version", "1.0").c_str(), 0);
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
        tarvik_stub::SentRecord shown;
        shown.name = step.get("name");
        shown.data = step.get("data");
        shown.appID = step.get("appID");
        shown.appVersion = step.get("appVersion");
        shown.noForward = step.getBool("noForward", false) ? 1 : 0;
        mTrace.frameworkRecord(shown, true);
        bool fromWrapperThread = step.get("thread", "caller") == "wrapper";
        int32_t result = fromWrapperThread
                             ? mStub->deliverAsync(shown.name, shown.data, shown.appID,
                                                   shown.appVersion, shown.noForward != 0)
                             : mStub->deliver(shown.name, shown.data, shown.appID, shown.appVersion,
                                              shown.noForward != 0);
        if (result != 0)
            record(step, false,
                   "the stand-in wrapper holds no receive callback: the plug-in has not "
                   "initialised it, or has closed it");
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

void SessionRunner::wait(const Step &step) {
    Clock::time_point deadline = Clock::now() + timeoutOf(step);
    if (mStub != nullptr &&
        !mStub->waitDelivered(static_cast<int32_t>(remaining(deadline).count()))) {
        record(step, false,
               "the wrapper's delivery thread still held records after " +
                   std::to_string(timeoutOf(step).count()) + " ms");
        return;
    }
    struct Want {
        const char *key;
        RecordPool *pool;
        const char *what;
    };
    std::string detail =
        mStub != nullptr ? "every queued delivery reached the plug-in" : "nothing to wait for";
    for (const Want &want : {Want{"host", mHostPool.get(), "for the host"},
                             Want{"framework", mFrameworkPool.get(), "for the framework"}}) {
        if (!step.has(want.key) || want.pool == nullptr) continue;
        size_t needed = static_cast<size_t>(step.getInt(want.key, 0));
        size_t pending = 0;
        while (true) {
            std::vector<Fields> records = want.pool->snapshot();
            want.pool->used.resize(records.size(), false);
            pending = 0;
            for (bool used : want.pool->used)
                pending += used ? 0 : 1;
            if (pending >= needed || Clock::now() >= deadline) {
                if (pending < needed) {
                    record(step, false,
                           std::to_string(pending) + " unmatched record(s) " + want.what +
                               " after " + std::to_string(timeoutOf(step).count()) +
                               " ms, expected " + std::to_string(needed));
                    return;
                }
                break;
            }
            want.pool->waitMore(records.size(), deadline);
            drainFramework();
        }
        detail += "; " + std::to_string(pending) + " unmatched record(s) " + want.what;
    }
    record(step, true, detail);
}

void SessionRunner::expect(const Step &step) {
    RecordPool *pool = step.subject == "host"        ? mHostPool.get()
                       : step.subject == "framework" ? mFrameworkPool.get()
                       : step.subject == "log"       ? mLogPool.get()
                                                     : mLaunchPool.get();
    Clock::time_point deadline = Clock::now() + timeoutOf(step);
    while (true) {
        std::vector<Fields> records = pool->snapshot();
        pool->used.resize(records.size(), false);
        size_t best = records.size();
        size_t bestMisses = 0;
        std::string bestWhy;
        size_t unmatched = 0;
        for (size_t i = 0; i < records.size(); ++i) {
            if (pool->used[i]) continue;
            ++unmatched;
            std::string why;
            size_t misses = mismatches(step, records[i], why);
            if (misses == 0) {
                pool->used[i] = true;
                if (step.negated)
                    record(step, false, "unexpected: " + pool->describe(records[i]));
                else
                    record(step, true, "matched " + pool->describe(records[i]));
                return;
            }
            if (best == records.size() || misses < bestMisses) {
                best = i;
                bestMisses = misses;
                bestWhy = why;
            }
        }
        if (step.negated) {
            record(step, true,
                   unmatched == 0
                       ? "no unmatched " + step.subject + " record"
                       : "none of the " + std::to_string(unmatched) + " unmatched records matched");
            return;
        }
        if (Clock::now() >= deadline) {
            std::string detail =
                "nothing matched within " + std::to_string(timeoutOf(step).count()) + " ms; ";
            if (best == records.size()) {
                detail += "no unmatched " + step.subject + " record arrived";
                if (step.subject == "log")
                    detail +=
                        " (does the host withhold its logging function? then records go "
                        "to " +
                        ownLogFilePath() + ")";
            } else {
                detail += "closest of " + std::to_string(unmatched) + ": " +
                          pool->describe(records[best]) + " (" + bestWhy + ")";
            }
            record(step, false, detail);
            return;
        }
        pool->waitMore(records.size(), deadline);
        drainFramework();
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
