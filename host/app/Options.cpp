// Options: the command line of plexor-host (see Options.h), read with
// getopt_long: GNU wording of errors, unambiguous abbreviations of long
// options, options and operands in any order, and -- before an operand that
// starts with a dash.
#include "Options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "plexor/version.h"

namespace plexor_host {

namespace {

// Printed whole by --help on standard output, while a usage error prints a short hint on standard
// error. The text repeats values held elsewhere, such as the default of 5000 for --timeout and
// 1000 for --keep-records in the Options struct, so a changed default or a new option has to be
// edited here as well.
const char *const kUsage =
    "usage: plexor-host [options] SESSION\n"
    "       plexor-host [options] -            (steps from standard input, as they arrive)\n"
    "       plexor-host [options] --serve [SESSION]\n"
    "       plexor-host --chart-from-trace TRACE.json CHART.svg\n"
    "       plexor-host --chart-from-pcap CAPTURE.pcap CHART.svg\n"
    "\n"
    "Loads the plug-in, acts as its host, runs the steps of SESSION and prints what\n"
    "happens. The manual, plexor-host(1), describes the format of a session.\n"
    "\n"
    "steps (one a line; fields are key=value, \"quoted\", 'quoted' or @file):\n"
    "  initialize app=ID [service=1]     initialize app=demo.suite service=1 expect=0\n"
    "  send message=NAME [fields]        send message=demo.note xmlData='<n/>' expect=Success\n"
    "  deliver name=NAME [fields]        deliver name=tarvik.SuiteMessage.demo.note "
    "appID=demo.app\n"
    "  app id=ID [answers]               app id=demo.editor installed=1 running=1 pid=42\n"
    "  wrapper sendResult=N|initResult=N wrapper sendResult=1\n"
    "  host logFunction=0|releaseFn=1|sendDelay=MS\n"
    "                                    host logFunction=0\n"
    "  reply [to=NAME] text=TEXT | none  reply to=getState text=<ok/>\n"
    "  wait [host=N] [framework=N]       wait host=1 timeout=2000\n"
    "  expect [no] host|framework|log|launch|logfile [fields]\n"
    "                                    expect host message=demo.note targetID=demo.viewer\n"
    "  repeat N [counter=NAME] ... end   repeat 100 / send message=demo.n${i} / end\n"
    "  note TEXT                         note Shown as a heading in the trace.\n"
    "  finalize [expect=N]               finalize expect=0\n"
    "\n"
    "options:\n"
    "  --plugin PATH          the plug-in to load (default: libplexor.so beside this\n"
    "                         program, else the installed ../lib/<triplet>/plexor/stand-in one);\n"
    "                         the wrapper is the TarvikWrapper.so in the folder of its\n"
    "                         real path (a symbolic link is followed)\n"
    "                           plexor-host --plugin build/default/bin/libplexor.so s.session\n"
    "  --steps-from-stdin     the same as SESSION -: run each line as it arrives,\n"
    "                         print its trace at once; the end of input finalizes\n"
    "                           producer | plexor-host -\n"
    "  --keep-going           with steps from standard input, report a bad line or a\n"
    "                         failed check and go on (default: the run ends there)\n"
    "                           plexor-host --keep-going -\n"
    "  --log                  show every record the plug-in logs through the host\n"
    "                           plexor-host --log examples/tour.session\n"
    "  --tables               show the route tables the plug-in logs after each change\n"
    "                           plexor-host --tables examples/tour.session\n"
    "  --quiet, -q            print only failed checks and the summary\n"
    "                           plexor-host --quiet examples/tour.session\n"
    "  --format text|json     the trace as text (default) or one JSON object a line\n"
    "                           plexor-host --format json examples/tour.session > t.json\n"
    "  --timeout MS           bound of waits and expectations (default 5000)\n"
    "                           plexor-host --timeout 200 examples/tour.session\n"
    "  --keep-records N       unmatched records kept of each kind for expectations\n"
    "                         (default 1000); older ones are forgotten\n"
    "                           plexor-host --keep-records 100000 long.session\n"
    "  --chart FILE.svg       also draw the session as a sequence chart; one longer\n"
    "                         than 60 arrows is written as pages FILE-1.svg ...\n"
    "                           plexor-host --chart tour.svg examples/tour.session\n"
    "  --chart-from-trace TRACE.json FILE.svg\n"
    "                         draw the chart of a saved JSON trace, run nothing\n"
    "                           plexor-host --chart-from-trace t.json tour.svg\n"
    "  --chart-from-pcap CAPTURE FILE.svg\n"
    "                         draw the framework's calls and broadcasts of a\n"
    "                         capture of dbus-monitor --pcap, run nothing\n"
    "                           plexor-host --chart-from-pcap bus.pcap bus.svg\n"
    "  --serve                after the session keep running until SIGINT or SIGTERM;\n"
    "                         without SESSION: initialize app=plexor.host service=1\n"
    "                           plexor-host --serve\n"
    "  --no-color             no colour even on a terminal (also: NO_COLOR set and\n"
    "                         not empty)\n"
    "                           plexor-host --no-color examples/tour.session | less\n"
    "  --version              print the version and exit\n"
    "                           plexor-host --version\n"
    "  -h, --help             this text\n"
    "                           plexor-host --help\n"
    "\n"
    "exit status: 0 every check held, 1 a send or a check failed, 2 bad usage, a\n"
    "bad session, a plug-in that cannot be loaded or a step that cannot run\n";

// Returns 2, the exit status for bad usage, so that a caller can report and set its exit code in
// one assignment. An empty message prints the hint alone, for the case where getopt_long has
// already named the problem.
int usageError(const std::string &message) {
    if (!message.empty()) std::cerr << "plexor-host: " << message << "\n";
    std::cerr << "Try 'plexor-host --help'.\n";
    return 2;
}

// Codes that getopt_long returns for long options without a short letter. They start at 256 to
// stay above every character value, so none can collide with 'h', 'q', the '?' of an error or the
// code 1 that marks an operand.
enum LongOnly {
    kPlugin = 256,
    kStepsFromStdin,
    kKeepGoing,
    kKeepRecords,
    kChart,
    kChartFromTrace,
    kChartFromPcap,
    kLog,
    kTables,
    kServe,
    kNoColor,
    kFormat,
    kTimeout,
    kVersion,
};

// The third member of each entry is null, which makes getopt_long return the fourth as its result
// instead of storing it. Both spellings of no-color share one code and one argument rule, so an
// abbreviation such as --no-c fits both without being ambiguous. The all-zero entry ends the table
// and must stay last.
const struct option kLongOptions[] = {
    {"plugin", required_argument, nullptr, kPlugin},
    {"steps-from-stdin", no_argument, nullptr, kStepsFromStdin},
    {"keep-going", no_argument, nullptr, kKeepGoing},
    {"keep-records", required_argument, nullptr, kKeepRecords},
    {"chart", required_argument, nullptr, kChart},
    {"chart-from-trace", required_argument, nullptr, kChartFromTrace},
    {"chart-from-pcap", required_argument, nullptr, kChartFromPcap},
    {"log", no_argument, nullptr, kLog},
    {"tables", no_argument, nullptr, kTables},
    {"quiet", no_argument, nullptr, 'q'},
    {"serve", no_argument, nullptr, kServe},
    {"no-color", no_argument, nullptr, kNoColor},
    {"no-colour", no_argument, nullptr, kNoColor},
    {"format", required_argument, nullptr, kFormat},
    {"timeout", required_argument, nullptr, kTimeout},
    // Optional only so that --version=X gets this program's own message.
    {"version", optional_argument, nullptr, kVersion},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// A whole number from 0 to `max` for option `name`.
bool number(const char *name, const char *text, long max, long &out, int &exitCode) {
    // strtol reports overflow through errno and leaves it alone on success, so an older error has
    // to be cleared first or a good number would be refused.
    char *end = nullptr;
    errno = 0;
    long parsed = std::strtol(text, &end, 10);
    // The empty text needs its own test: strtol reads nothing, gives 0 and leaves end at the
    // terminator, which would otherwise pass as a valid 0. A text like "12x" stops at the x and
    // fails the test of end. Both bounds are inclusive.
    if (*text == '\0' || *end != '\0' || errno != 0 || parsed < 0 || parsed > max) {
        exitCode = usageError(std::string(name) + " expects a whole number from 0 to " +
                              std::to_string(max) + ", got \"" + text + "\"");
        return false;
    }
    // Written only on success, so a refused value leaves the caller's default in place.
    out = parsed;
    return true;
}

// The one chart file of --chart-from-trace and --chart-from-pcap, the
// command line's only operand.
bool chartOperand(Options &options, const std::vector<std::string> &operands, const char *option,
                  const char *input, int &exitCode) {
    // The chart file may come from --chart instead of an operand; with no operand beside it there
    // is nothing left to check.
    if (!options.chart.empty() && operands.empty()) return true;
    // "-" is refused here, which also turns away --steps-from-stdin, since that option is stored
    // as the operand "-". An operand next to --chart passes only when both name the same file:
    // "--chart a.svg" with operand a.svg is accepted, with b.svg it is not.
    if (operands.size() != 1 || operands[0] == "-" ||
        (!options.chart.empty() && options.chart != operands[0])) {
        exitCode = usageError(std::string(option) + " " + input +
                              " FILE.svg: give the input and the chart file, nothing else");
        return false;
    }
    options.chart = operands[0];
    return true;
}

}  // namespace

// Works in two stages. The getopt_long loop stores option values and collects operands in order;
// only then are the operands interpreted, because their meaning depends on whether a chart-from
// option appeared anywhere on the line. On success exitCode is not written, so a caller may read
// it only when the result is nullopt.
std::optional<Options> parseOptions(int argc, char **argv, int &exitCode) {
    Options options;
    // getopt's own messages start with argv[0]: the program's name, as
    // this program's other messages do.
    std::string name = "plexor-host";
    // A copy of the pointers, so that argv[0] can be replaced without touching the caller's array.
    // The name string must outlive the scan, since the first element points into it, and the
    // closing null pointer keeps the form that argv has.
    std::vector<char *> args(argv, argv + argc);
    if (!args.empty()) args[0] = name.data();
    args.push_back(nullptr);
    // Zero rather than 1 makes glibc reset its hidden scanning state too, so a repeated call in
    // the same process starts afresh.
    optind = 0;  // a fresh scan, GNU extensions on
    opterr = 1;
    std::vector<std::string> operands;
    int option = 0;
    // The leading "-" in the short option string makes getopt_long hand over each operand as code
    // 1 where it stands, instead of moving operands to the end. The array is therefore not
    // reordered, and its indexes stay equal to those of argv, which the loop after this one relies
    // on.
    while ((option = ::getopt_long(argc, args.data(), "-hq", kLongOptions, nullptr)) != -1) {
        switch (option) {
            case 1:  // an operand, in place
                operands.emplace_back(optarg);
                break;
            // Options take effect in the order they are met, so --help wins over anything wrong
            // further right, while an error to its left ends the parse first.
            case 'h':
                std::cout << kUsage;
                exitCode = 0;
                return std::nullopt;
            case kVersion:
                // A plain "plexor-host --version" has argc 2. "--version=X" arrives with optarg
                // set, and "--quiet --version" has argc 3; both are refused.
                if (optarg != nullptr || argc > 2) {
                    exitCode = usageError("--version takes no value and no other argument");
                    return std::nullopt;
                }
                std::cout << "plexor-host " << PLEXOR_VERSION << "\n";
                exitCode = 0;
                return std::nullopt;
            // Recorded as the operand "-" so that both ways of asking for standard input go
            // through the same session checks below.
            case kStepsFromStdin:
                operands.emplace_back("-");
                break;
            case kKeepGoing:
                options.keepGoing = true;
                break;
            case kKeepRecords:
                if (!number("--keep-records", optarg, 100000000L, options.keepRecords, exitCode))
                    return std::nullopt;
                break;
            case kChart:
                options.chart = optarg;
                break;
            case kChartFromTrace:
                options.chartTrace = optarg;
                break;
            case kChartFromPcap:
                options.chartPcap = optarg;
                break;
            case kPlugin:
                options.plugin = optarg;
                break;
            case kLog:
                options.log = true;
                break;
            case kTables:
                options.tables = true;
                break;
            case 'q':
                options.quiet = true;
                break;
            case kServe:
                options.serve = true;
                break;
            case kNoColor:
                options.noColor = true;
                break;
            case kFormat:
                // Compared as whole strings, so "JSON" or "js" is refused; abbreviations work for
                // option names, not for their values.
                if (std::string(optarg) != "text" && std::string(optarg) != "json") {
                    exitCode = usageError(std::string("--format expects text or json, got \"") +
                                          optarg + "\"");
                    return std::nullopt;
                }
                // Assigned both ways rather than only set to true, so the last --format on the
                // line wins: json followed by text gives text.
                options.json = std::string(optarg) == "json";
                break;
            case kTimeout:
                // The upper bound is one day, 24 * 3600 * 1000 = 86400000 milliseconds.
                if (!number("--timeout", optarg, 24L * 3600 * 1000, options.timeoutMs, exitCode))
                    return std::nullopt;
                break;
            default:  // getopt_long has said what is wrong
                exitCode = usageError("");
                return std::nullopt;
        }
    }
    // Operands after "--".
    for (int i = optind; i < argc; ++i)
        operands.emplace_back(argv[i]);

    // Drawing a saved trace or capture replaces running a session, so this branch returns before
    // the session rules: its operand is the chart file and must not be taken for a session.
    if (!options.chartTrace.empty() || !options.chartPcap.empty()) {
        if (!options.chartTrace.empty() && !options.chartPcap.empty()) {
            exitCode = usageError("--chart-from-trace and --chart-from-pcap: one of them only");
            return std::nullopt;
        }
        const bool trace = !options.chartTrace.empty();
        if (!chartOperand(options, operands, trace ? "--chart-from-trace" : "--chart-from-pcap",
                          trace ? "TRACE.json" : "CAPTURE", exitCode))
            return std::nullopt;
        return options;
    }
    for (const std::string &operand : operands) {
        if (options.session.empty()) {
            options.session = operand;
        } else if (operand == "-" || options.session == "-") {
            // Asking for standard input twice, as in "--steps-from-stdin -", is harmless and
            // accepted. The same session file given twice is not: it falls to the last branch and
            // is an error.
            if (operand == "-" && options.session == "-") continue;
            // One of the two is "-" here, so the message names the other: for "- a.session" that
            // is the current operand, for "a.session -" the session already stored.
            exitCode =
                usageError("one session only (got \"" +
                           (options.session == "-" ? operand : options.session) + "\" and -)");
            return std::nullopt;
        } else {
            exitCode = usageError("one session file only (got \"" + options.session + "\" and \"" +
                                  operand + "\")");
            return std::nullopt;
        }
    }
    // With --serve the session may stay empty, and the caller gets it that way.
    if (options.session.empty() && !options.serve) {
        exitCode = usageError("no session file given (a file, or - for standard input)");
        return std::nullopt;
    }
    return options;
}

}  // namespace plexor_host
