// Trace: what plexor-host prints on standard output while a session runs.
//
// Two forms: readable text (coloured only when asked, which main does when
// standard output is a terminal) and one JSON object per line per event.
// --quiet keeps only failed checks and the summary. Log records are shown on
// request; route-table records (the plug-in prints its tables at TRACE after
// every change) separately on request.
//
// Threads: every operation may be called from any thread (the plug-in calls
// the host's callbacks from its own threads); one mutex orders the output so
// events never interleave within a line.
#pragma once

#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Session.h"
#include "TarvikStubClient.h"
#include "TestHost.h"

namespace plexor_host {

class Chart;

enum class TraceFormat { Text, Json };

struct TraceOptions {
    TraceFormat format = TraceFormat::Text;
    bool quiet = false;
    bool color = false;
    bool showLog = false;     // every log record
    bool showTables = false;  // the route-table records
};

// A failed check, for the summary.
struct Failure {
    std::string where;  // "file:line"
    std::string what;   // the step as written
    std::string detail;
};

// "id/version/instance" with empty trailing parts left out; "-" for nobody.
std::string identityText(const std::string &id, const std::string &version,
                         const std::string &instance);

// JSON text of `text`: quoted, escaped, invalid UTF-8 replaced by U+FFFD.
std::string jsonString(const std::string &text);

class Trace {
public:
    Trace(TraceOptions options, std::ostream &out);

    // A remark of the program itself (what was loaded, what it waits for).
    void info(const std::string &text);
    void step(const std::string &file, const Step &step);
    void note(const std::string &file, const Step &step);
    // The result of an entry point; nullopt stands for a null pointer.
    // `quote`: the value is a text (processMessage), not a number.
    void result(const Step &step, const std::string &call, const std::optional<std::string> &value,
                bool quote = true);
    // A host record: one the plug-in sent to the host, or (`inbound`) the one
    // a step hands to processMessage.
    // `lateFrom`: the line of the step whose work sent it, when that step
    // had stopped waiting for it (0: on time).
    void hostRecord(const SentMessage &msg, bool inbound = false, int lateFrom = 0);
    // A framework record: one the plug-in sent to the wrapper, or (`inbound`)
    // the one a step delivers to the plug-in as the wrapper would.
    void frameworkRecord(const tarvik_stub::SentRecord &record, bool inbound = false);
    // A further labelled line under a step (the command line built, ...).
    void detail(const Step &step, const std::string &label, const std::string &text);
    void log(const LogCall &call);
    void check(const std::string &file, const Step &step, bool ok, const std::string &detail);
    // A line of standard input that could not be read or run (the message
    // also goes to standard error): an event of the JSON trace.
    void problem(const std::string &text);
    // `failures`: the first of the `failed` checks that failed; `unusable`:
    // the lines of standard input that could not be read or run.
    void summary(int checks, int failed, const std::vector<Failure> &failures, int unusable = 0);

    // Hands every step and routed record to `chart` as well (null: none).
    void setChart(Chart *chart);

    // True for the records the plug-in writes when it prints a route table.
    static bool isRouteTableRecord(const LogCall &call);

private:
    void line(const std::string &text);
    std::string paint(const char *code, const std::string &text) const;
    std::string labelled(const char *code, const std::string &label, const std::string &text) const;

    TraceOptions mOptions;
    std::ostream &mOut;
    std::mutex mMutex;
    bool mLastWasNote = false;  // consecutive notes form one paragraph
    Chart *mChart = nullptr;
};

}  // namespace plexor_host
