// SessionRunner: plays a parsed session against the loaded plug-in.
//
// Owns nothing it is given: the TestHost (the host side of the boundary), the
// stand-in wrapper's control client (null when the wrapper beside the plug-in
// is not the stand-in) and the Trace must outlive the runner.
//
// Expectations look for records that no earlier expectation matched, so two
// equal expectations need two records. A positive expectation waits (bounded
// by its timeout) for a matching record to arrive; a negative one ("expect
// no ...") looks only at what has arrived so far. Of the records no
// expectation matched, the runner keeps the latest `keepRecords` of each
// kind (host, framework, log, launch) and forgets older ones; log records
// only when an expectation may look at them. What the plug-in sends is taken
// from the stand-in after every step, so a step costs the same however long
// the session has run.
//
// Every step waits, before the next one starts, for the work it set off on
// other threads: the deliveries it queued on the stand-in's thread, and the
// host message of each synchronous applet message it delivered (the plug-in
// sends those from a worker thread). A record that arrives after its step
// stopped waiting (after the timeout) is shown marked late, with its step's
// line.
//
// Threads: begin, run, runTop, serve and finish are called on one thread (the
// program's main thread); the plug-in's threads reach the runner through the
// TestHost's observers, which the runner installs for its lifetime. The
// runner must be destroyed after the plug-in was finalized (finish), when no
// callback can arrive any more.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "RecordReportClient.h"
#include "Session.h"
#include "TarvikStubClient.h"
#include "TestHost.h"
#include "Trace.h"

namespace plexor_host {

struct RunOptions {
    std::string pluginFolder;                 // default appletDIR
    std::chrono::milliseconds timeout{5000};  // default bound of waits
    size_t keepRecords = 1000;                // unmatched records kept of each kind
    bool keepLogs = true;                     // false: no expectation looks at log records
};

class SessionRunner {
public:
    SessionRunner(TestHost &host, tarvik_stub::TarvikStubClient *stub, std::string stubProblem,
                  Trace &trace, RunOptions options);
    ~SessionRunner();
    SessionRunner(const SessionRunner &) = delete;
    SessionRunner &operator=(const SessionRunner &) = delete;

    // Starts a session read from `file` (the name shown in the trace).
    void begin(const std::string &file);
    // begin, then every step in order. False when a step could not run at
    // all (it needs the stand-in wrapper and there is none, or a counter
    // made a value invalid); fatalError() says why.
    bool run(const Session &session);
    // One top-level step; a repeat block runs all its rounds.
    bool runTop(const Step &step);
    // Waits until one of `signals` (blocked in every thread) arrives, printing
    // what the plug-in sends meanwhile. Returns the signal number.
    int serve(const sigset_t &signals);
    // Finalizes the plug-in when the session left it initialised, and prints
    // the framework records not shown yet.
    void finish();

    // Called with every failed check as it happens (on the main thread).
    void setFailureObserver(std::function<void(const Failure &)> observer);
    // The record report of a wrapper that is not the stand-in (null: none);
    // what it reports is traced after every step and while serving. Owned by
    // the caller, which keeps it until the runner is gone.
    void setRecordReport(RecordReportClient *report) { mReport = report; }

    int checks() const { return mChecks; }
    int failed() const { return mFailed; }
    // The first failures (at most kKeptFailures), for the summary.
    const std::vector<Failure> &failures() const { return mFailures; }
    const std::string &fatalError() const { return mFatal; }

    static constexpr size_t kKeptFailures = 100;

private:
    using Fields = std::vector<std::pair<std::string, std::string>>;
    // The records of one kind no expectation has matched yet, oldest first.
    struct Pool {
        std::deque<Fields> records;
        size_t dropped = 0;  // unmatched records forgotten to stay within the bound
    };
    // A synchronous applet message a step delivered, until the host has it.
    struct Pending {
        uint64_t serial = 0;  // of the step
        int line = 0;
        std::string message;  // the name the host message carries
    };

    bool runStep(const Step &step);
    bool runBlock(const Step &step, std::vector<std::pair<std::string, int64_t>> &counters);
    bool requireStub(const Step &step);
    void record(const Step &step, bool ok, const std::string &detail);
    void expect(const Step &step);
    void expectLogFile(const Step &step);
    void wait(const Step &step);
    void deliver(const Step &step);
    void settle(const Step &step);
    void drainFramework();
    void onHostMessage(const SentMessage &msg);
    void onLog(const LogCall &call);
    void keep(Pool &pool, Fields fields);
    Pool *poolOf(const std::string &subject);
    std::chrono::milliseconds timeoutOf(const Step &step) const;

    TestHost &mHost;
    tarvik_stub::TarvikStubClient *mStub;
    RecordReportClient *mReport = nullptr;
    int64_t mReportDropped = 0;  // of the report, already said
    std::string mStubProblem;
    Trace &mTrace;
    RunOptions mOptions;
    std::function<void(const Failure &)> mFailureObserver;

    std::string mFile;
    bool mInitialized = false;
    size_t mLogFileStart = 0;  // size of the own log file when the session started
    int mChecks = 0;
    int mFailed = 0;
    std::vector<Failure> mFailures;
    std::string mFatal;
    std::thread::id mMainThread;

    // Guards the pools, the pending work and the step serial; the plug-in's
    // threads print their records under it, so a step's wait ends only
    // after its records are printed.
    std::mutex mMutex;
    std::condition_variable mChanged;
    uint64_t mSerial = 0;  // of the step running
    Pool mHostPool;
    Pool mFrameworkPool;
    Pool mLogPool;
    Pool mLaunchPool;
    std::deque<Pending> mPending;
    // How long the host's send function takes before it accepts a message.
    std::atomic<int64_t> mSendDelayMs{0};
};

// Where the plug-in writes plexor.log when the host gives it no logging function.
std::string ownLogFilePath();

}  // namespace plexor_host
