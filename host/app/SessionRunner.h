// SessionRunner: plays a parsed session against the loaded plug-in.
//
// Owns nothing it is given: the TestHost (the host side of the boundary), the
// stand-in wrapper's control client (null when the wrapper beside the plug-in
// is not the stand-in) and the Trace must outlive the runner.
//
// Expectations look for records that no earlier expectation matched, so two
// equal expectations need two records. A positive expectation waits (bounded
// by its timeout) for a matching record to arrive; a negative one ("expect
// no ...") looks only at what has arrived so far.
//
// Threads: run, finish and serve are called on one thread (the program's main
// thread); the records they look at are filled by the plug-in's threads
// through the TestHost and the stand-in, which lock their own state.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Session.h"
#include "TarvikStubClient.h"
#include "TestHost.h"
#include "Trace.h"

namespace plexor_host {

class RecordPool;

struct RunOptions {
    std::string pluginFolder;                 // default appletDIR
    std::chrono::milliseconds timeout{5000};  // default bound of waits
};

class SessionRunner {
public:
    SessionRunner(TestHost &host, tarvik_stub::TarvikStubClient *stub, std::string stubProblem,
                  Trace &trace, RunOptions options);
    ~SessionRunner();
    SessionRunner(const SessionRunner &) = delete;
    SessionRunner &operator=(const SessionRunner &) = delete;

    // Runs every step in order. False when a step could not run at all (it
    // needs the stand-in wrapper and there is none); fatalError() says why.
    bool run(const Session &session);
    // Waits until one of `signals` (blocked in every thread) arrives, printing
    // what the plug-in sends meanwhile. Returns the signal number.
    int serve(const sigset_t &signals);
    // Finalizes the plug-in when the session left it initialised, and prints
    // the framework records not shown yet.
    void finish();

    int checks() const { return mChecks; }
    const std::vector<Failure> &failures() const { return mFailures; }
    const std::string &fatalError() const { return mFatal; }

private:
    bool runStep(const Step &step);
    bool requireStub(const Step &step);
    void record(const Step &step, bool ok, const std::string &detail);
    void expect(const Step &step);
    void expectLogFile(const Step &step);
    void wait(const Step &step);
    void drainFramework();
    std::chrono::milliseconds timeoutOf(const Step &step) const;

    TestHost &mHost;
    tarvik_stub::TarvikStubClient *mStub;
    std::string mStubProblem;
    Trace &mTrace;
    RunOptions mOptions;

    std::string mFile;
    bool mInitialized = false;
    size_t mFrameworkShown = 0;
    size_t mLogFileStart = 0;  // size of the own log file when the session started
    int mChecks = 0;
    std::vector<Failure> mFailures;
    std::string mFatal;

    std::unique_ptr<RecordPool> mHostPool;
    std::unique_ptr<RecordPool> mFrameworkPool;
    std::unique_ptr<RecordPool> mLogPool;
    std::unique_ptr<RecordPool> mLaunchPool;
};

// Where the plug-in writes plexor.log when the host gives it no logging function.
std::string ownLogFilePath();

}  // namespace plexor_host
