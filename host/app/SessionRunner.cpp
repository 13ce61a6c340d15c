// SessionRunner: running a session (see SessionRunner.h): the record pools
// the observers fill, settling after a step, repeat blocks, the waits and
// the expectations, serving. What each step does is in SessionSteps.cpp; the
// records as field lists are in RecordFields.h.
//
// The stand-in offers no notification for what the plug-in sends to it, so
// waits on framework records and launches poll it; host records and log
// calls arrive through the TestHost's observers.
//
// Threads: see SessionRunner.h.
#include "SessionRunner.h"

#include "RecordFields.h"
#include "RegularFile.h"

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
using Counters = std::vector<std::pair<std::string, int64_t>>;

// Framework records and launches are polled at this pace, and the log file at four times it, 20
// ms.
const std::chrono::milliseconds kPollInterval(5);

// Never negative: a deadline that has passed gives zero, so the result can go straight to a sleep
// or a wrapper timeout. Fractions are cut, so 0.7 ms left also counts as zero.
std::chrono::milliseconds remaining(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// HOME is used when the real and effective user are the same and it holds an absolute path.
// Otherwise the account database decides for the effective user, and if that has no answer,
// whatever HOME holds is returned, or "" when it is unset.
std::string homeFolder() {
    const char *home = std::getenv("HOME");
    if (::geteuid() == ::getuid() && home != nullptr && home[0] == '/') return home;
    struct passwd entry;
    struct passwd *found = nullptr;
    // The strings in the passwd entry point into this buffer, so the folder is copied into the
    // returned string before the buffer goes away.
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

// Where the plug-in logs when the host withholds its logging function. It is worked out anew at
// each call, so it follows changes of HOME.
std::string ownLogFilePath() {
    return homeFolder() + "/Library/Logs/Halvard/ORB/plexor.log";
}

// Construct the runner on the thread that will run the steps: mMainThread is taken here, and
// onHostMessage uses it to tell worker threads apart. The host and the trace are held by reference
// and the stub by plain pointer, so they must outlive the runner. A null stub is allowed;
// stubProblem then says why there is none.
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

// The observers capture this, so they have to be detached before the members they use are
// destroyed.
SessionRunner::~SessionRunner() {
    mHost.setMessageObserver(nullptr);
    mHost.setLogObserver(nullptr);
}

void SessionRunner::setFailureObserver(std::function<void(const Failure &)> observer) {
    mFailureObserver = std::move(observer);
}

// A step's own timeout replaces the general one, even when it is 0. The waiting loops check once
// before they look at the deadline, so 0 means a single look.
std::chrono::milliseconds SessionRunner::timeoutOf(const Step &step) const {
    return step.has("timeout") ? std::chrono::milliseconds(step.getInt("timeout", 0))
                               : mOptions.timeout;
}

// Counts and traces one check. A failure does not stop the session. Callers release mMutex first,
// so the trace and the failure observer do not run under it from here.
void SessionRunner::record(const Step &step, bool ok, const std::string &detail) {
    ++mChecks;
    mTrace.check(mFile, step, ok, detail);
    if (ok) return;
    ++mFailed;
    Failure failure{mFile + ":" + std::to_string(step.line), step.text, detail};
    // The observer is called before the failure is moved into the list, because the move would
    // leave it nothing to read. The list stops growing at kKeptFailures, while mFailed goes on
    // counting.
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

// The pool lives as long as the runner, but its contents are guarded by mMutex. A subject that is
// not host, framework or log means the launch pool.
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
    // The delay comes before the lock, so it holds up the sending thread alone and not the step or
    // other threads that need mMutex.
    int64_t delay = mSendDelayMs.load();
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::lock_guard<std::mutex> lock(mMutex);
    int lateFrom = 0;
    // A synchronous, external message from a thread other than the main one is what deliver
    // registered in mPending, so it may settle one of those entries.
    if (msg.thread != mMainThread && msg.isMsgExternal && !msg.isAsync) {
        for (auto it = mPending.begin(); it != mPending.end(); ++it) {
            if (it->message != msg.message) continue;
            if (it->serial != mSerial) lateFrom = it->line;
            // One message settles one entry, so two deliveries with the same message name need two
            // messages before settle is satisfied.
            mPending.erase(it);
            break;
        }
    }
    mTrace.hostRecord(msg, false, lateFrom);
    keep(mHostPool, hostFields(msg));
}

// Log calls are traced in any case, but enter the pool just when keepLogs is set; log expectations
// have nothing to match without it.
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

// Ends a step by letting the work it started come to rest, so that its records appear under it and
// not under the next step.
void SessionRunner::settle(const Step &step) {
    // The deadline is set before the wait for deliveries, so both waits share it. With a timeout
    // of 1000 ms, deliveries that take 400 ms leave 600 ms for the workers.
    Clock::time_point deadline = Clock::now() + mOptions.timeout;
    if (mStub != nullptr) mStub->waitDelivered(static_cast<int32_t>(mOptions.timeout.count()));
    size_t still = 0;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // Counts the entries of the current step. Those of earlier steps stay in mPending so that
        // their messages can still be marked late, but they do not hold up this step.
        auto mine = [this] {
            size_t count = 0;
            for (const Pending &pending : mPending)
                count += pending.serial == mSerial ? 1 : 0;
            return count;
        };
        mChanged.wait_until(lock, deadline, [&] { return mine() == 0; });
        still = mine();
    }
    // This is a note in the trace, not a failed check; a session that cares about the message has
    // to expect it.
    if (still > 0)
        mTrace.detail(step, "still running",
                      std::to_string(still) +
                          " synchronous applet message(s) of this step did not reach the host "
                          "within " +
                          std::to_string(mOptions.timeout.count()) +
                          " ms; if they arrive later, they are marked late");
    // Draining comes after the waits, so framework records sent by the deliveries and workers are
    // picked up too.
    drainFramework();
    // The host's own copies are not needed: the runner keeps what it may look at.
    mHost.clearRecords();
}

void SessionRunner::begin(const std::string &file) {
    mFile = file;
    // The log file outlives sessions; expectations look only at what this one added.
    std::string earlier;
    // The size in bytes marks where this session begins: with 5000 bytes here and 5200 later,
    // expectLogFile searches the last 200.
    if (readText(ownLogFilePath(), earlier)) mLogFileStart = earlier.size();
}

// Returns false when a step could not be carried out, with the reason in mFatal. Failed checks
// leave the result true.
bool SessionRunner::run(const Session &session) {
    begin(session.path);
    for (const Step &step : session.steps)
        if (!runTop(step)) return false;
    return true;
}

// Counters start empty for each top-level step; a repeat adds its own and nested steps see those
// of the blocks around them.
bool SessionRunner::runTop(const Step &step) {
    Counters counters;
    return runBlock(step, counters);
}

// Runs one step, or a repeat block by recursion. An ordinary step goes through a fixed order: fill
// in counters, take a new serial, trace, run, settle.
bool SessionRunner::runBlock(const Step &written, Counters &counters) {
    if (written.name == "repeat") {
        counters.emplace_back(written.counter, 0);
        // Rounds count from 1: a count of 3 gives the body the values 1, 2 and 3, and a count of 0
        // skips it.
        for (int64_t round = 1; round <= written.count; ++round) {
            counters.back().second = round;
            for (const Step &inner : written.body)
                if (!runBlock(inner, counters)) return false;
        }
        counters.pop_back();
        return true;
    }
    // The written step is used as it is unless it mentions a counter; then a resolved copy takes
    // its place, made afresh for each round so the written text stays intact.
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
    // A note does nothing to the plug-in, so it takes no serial and is not settled. Messages that
    // come in meanwhile still belong to the step before.
    if (step->name == "note") {
        mTrace.note(mFile, *step);
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The lock is needed because onHostMessage reads the serial on the plug-in's threads.
        ++mSerial;
    }
    mTrace.step(mFile, *step);
    if (!runStep(*step)) return false;
    settle(*step);
    return true;
}

// Waits for queued deliveries and then for the wanted number of unmatched records, all against one
// deadline, and ends in a single check. Nothing is taken out of the pools, so later expect steps
// can still match the records.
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
        // The number refers to what lies unmatched in the pool, leftovers of earlier steps
        // included: with one host record left over, host=2 needs just one more.
        size_t needed = static_cast<size_t>(step.getInt(key, 0));
        size_t pending = 0;
        while (true) {
            // Before the lock, since drainFramework locks mMutex itself.
            if (polled) drainFramework();
            std::unique_lock<std::mutex> lock(mMutex);
            pending = pool.records.size();
            // The count is looked at before the clock, so records that are already there satisfy
            // the step even with a timeout of 0.
            if (pending >= needed || Clock::now() >= deadline) break;
            if (polled) {
                lock.unlock();
                std::this_thread::sleep_for(std::min(kPollInterval, remaining(deadline)));
            } else {
                // Any kept record wakes this, also one for another pool, so the loop counts again
                // instead of taking the wake-up as success.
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

// Looks for a record that agrees in every named field, waiting for new ones until the deadline. A
// match is removed from the pool, so two equal expectations need two records.
void SessionRunner::expect(const Step &step) {
    Pool &pool = *poolOf(step.subject);
    const bool polled = step.subject == "framework" || step.subject == "launch";
    Clock::time_point deadline = Clock::now() + timeoutOf(step);
    while (true) {
        if (polled) drainFramework();
        std::unique_lock<std::mutex> lock(mMutex);
        // The pool size stands for "none found yet", since it is not a valid index; it stays that
        // way just when the pool is empty.
        size_t best = pool.records.size();
        size_t bestMisses = 0;
        // The oldest record comes first, so among several that match, the earliest is used up.
        for (size_t i = 0; i < pool.records.size(); ++i) {
            size_t misses = mismatches(step, pool.records[i]);
            if (misses == 0) {
                std::string described = describeRecord(step.subject, pool.records[i]);
                pool.records.erase(pool.records.begin() + static_cast<std::ptrdiff_t>(i));
                // The description was made before the erase, and the lock is released before the
                // check is recorded, since record may call the failure observer.
                lock.unlock();
                if (step.negated)
                    record(step, false, "unexpected: " + described);
                else
                    record(step, true, "matched " + described);
                return;
            }
            // The first record with the fewest differences is kept: with 2, 1 and 1 differing
            // fields, the second is reported as closest.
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
        // A negated expectation is decided on this first pass and does not wait. To rule out
        // something that may come later, the session needs a wait step before it.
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
                // Compared again to get the wording. The lock has been held since the search, so
                // the index still points to the same record.
                mismatches(step, pool.records[best], &bestWhy);
                detail += "closest of " + std::to_string(unmatched) + ": " +
                          describeRecord(step.subject, pool.records[best]) + " (" + bestWhy + ")";
            }
            lock.unlock();
            record(step, false, detail + forgotten);
            return;
        }
        if (polled) {
            // The lock is given up while sleeping, so the plug-in's threads can go on adding
            // records.
            lock.unlock();
            std::this_thread::sleep_for(std::min(kPollInterval, remaining(deadline)));
        } else {
            mChanged.wait_until(lock, deadline);
        }
    }
}

// Searches what the plug-in wrote to its own log file since begin, rereading the file until the
// text appears or time is up. Nothing is used up, so the same text can be expected again.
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
        // Decided on the first read, without waiting. A file that cannot be read counts as not
        // containing the text.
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

// Keeps the trace going until one of the given signals arrives, and returns its number. The caller
// must have blocked these signals, in the other threads too, or they may be handled elsewhere
// instead of being picked up by sigtimedwait.
int SessionRunner::serve(const sigset_t &signals) {
    while (true) {
        // The 100 ms limit exists so that framework records are drained and shown regularly while
        // no signal comes.
        struct timespec interval = {0, 100 * 1000 * 1000};
        int signal = ::sigtimedwait(&signals, nullptr, &interval);
        if (signal > 0) {
            drainFramework();
            return signal;
        }
        // Reached when the time is up or the wait was interrupted; both simply lead to another
        // round.
        drainFramework();
    }
}

// Closes a plug-in that the session left initialised. Queued deliveries are given time to arrive
// first, while the plug-in can still take them. The result of finalize is reported but not
// checked.
void SessionRunner::finish() {
    if (mInitialized) {
        if (mStub != nullptr) mStub->waitDelivered(static_cast<int32_t>(mOptions.timeout.count()));
        int32_t result = mHost.finalize();
        mInitialized = false;
        mTrace.info("end of the session: finalize returned " + std::to_string(result));
    }
    // Done even when nothing was left to finalize, so records sent since the last step are still
    // shown.
    drainFramework();
}

}  // namespace plexor_host
