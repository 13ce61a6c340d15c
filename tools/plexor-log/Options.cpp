// Reading plexor-log's command line with getopt_long.
#include "Options.h"

#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "LogLine.h"
#include "TimeRange.h"
#include "logging/SyslogPriority.h"
#include "plexor/version.h"

namespace plexorlog {
namespace {

const char kProgram[] = "plexor-log";

const char kUsage[] =
    "Usage: plexor-log [OPTION]... [FILE]...\n"
    "Shows the plug-in's log records: the live file plexor.log of the log folder and\n"
    "its segments, oldest first, or the FILEs given, in that order.\n"
    "\n"
    "  -D, --directory=DIR   the log folder (default: $HOME/Library/Logs/Halvard/ORB)\n"
    "  -p, --priority=LEVEL  records at LEVEL and above: trace, debug, info, warn,\n"
    "                        error, fatal, or a number 10..60 (35: info); or a syslog\n"
    "                        priority: emerg, alert, crit, err, warning, notice, info,\n"
    "                        debug, or 0..7; or a range FROM..TO of either kind\n"
    "      --pid=PID         records of the process PID: its main thread's, and,\n"
    "                        while it runs, those of all its threads\n"
    "      --tid=TID         records of the thread TID\n"
    "      --component=NAME  records of the component NAME\n"
    "      --session=ID      records of the session ID\n"
    "  -S, --since=TIME      records at TIME or later\n"
    "  -U, --until=TIME      records at TIME or earlier\n"
    "  -g, --grep=PATTERN    records whose message matches the extended regular\n"
    "                        expression PATTERN (as written in the file)\n"
    "  -n, --lines[=N]       the last N records (N alone: 10; \"all\": every one)\n"
    "  -r, --reverse         newest first\n"
    "  -f, --follow          the last 10 records (or -n N), then go on showing\n"
    "                        records as they are written\n"
    "  -o, --output=FORM     short (aligned, the default), short-iso (ISO 8601 times),\n"
    "                        short-precise (the same as short, whose times show the\n"
    "                        records' milliseconds), cat (messages only), json (one\n"
    "                        object a line, messages decoded), json-pretty (indented)\n"
    "                        or raw (lines as in the file)\n"
    "      --no-pager        no pager, even on a terminal\n"
    "      --no-color        no colour, even on a terminal\n"
    "  -h, --help            this text\n"
    "      --version         the version\n"
    "\n"
    "TIME: \"2026-12-25 17:35:12\", \"2026-12-25\", \"17:35\", \"now\", \"today\",\n"
    "\"yesterday\", \"tomorrow\", \"@SECONDS\", \"-1h\", \"+30min\", \"5 min ago\".\n"
    "Options may repeat: --pid, --tid, --component and --session then match any of\n"
    "their values. A line that is not a record is shown as one, unless a filter on a\n"
    "column other than the time is given; -g then matches the whole line. A line\n"
    "longer than 1 MiB is no record: its start is shown, marked as cut.\n"
    "FILE - is standard input; a pipe or FIFO is read to its end, but --follow\n"
    "needs a regular file.\n"
    "On a terminal the output goes through $PAGER (else less with LESS=FRSXMK when\n"
    "LESS is not set), levels are coloured unless --no-color is given, NO_COLOR is\n"
    "set and not empty or TERM is dumb, and raw output has its control characters\n"
    "escaped. No records: \"-- No entries --\".\n"
    "The manual: plexor-log(1).\n"
    "Exit status: 0 done, 1 a file could not be read, 2 wrong usage.\n";

// Numbering starts at 256, above any character code, so a long-only option cannot be taken for a
// short one when parseOptions switches on getopt_long's int result.
enum LongOnly {
    kOptPid = 256,
    kOptTid,
    kOptComponent,
    kOptSession,
    kOptNoColour,
    kOptNoPager,
    kOptVersion,
};

// With a null flag field getopt_long returns the last field. An option with a short form carries
// its letter there, so "-p 40" and "--priority=40" reach the same case. The zero entry ends the
// table, and getopt_long would read past the array without it.
const struct option kLongOptions[] = {
    {"directory", required_argument, nullptr, 'D'},
    {"priority", required_argument, nullptr, 'p'},
    {"pid", required_argument, nullptr, kOptPid},
    {"tid", required_argument, nullptr, kOptTid},
    {"component", required_argument, nullptr, kOptComponent},
    {"session", required_argument, nullptr, kOptSession},
    {"since", required_argument, nullptr, 'S'},
    {"until", required_argument, nullptr, 'U'},
    {"grep", required_argument, nullptr, 'g'},
    {"lines", optional_argument, nullptr, 'n'},
    {"reverse", no_argument, nullptr, 'r'},
    {"follow", no_argument, nullptr, 'f'},
    {"output", required_argument, nullptr, 'o'},
    {"no-pager", no_argument, nullptr, kOptNoPager},
    {"no-color", no_argument, nullptr, kOptNoColour},
    {"no-colour", no_argument, nullptr, kOptNoColour},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kOptVersion},
    {nullptr, 0, nullptr, 0},
};

const struct {
    const char *name;
    Form form;
} kForms[] = {
    {"short", Form::Short}, {"short-iso", Form::ShortIso}, {"short-precise", Form::ShortPrecise},
    {"cat", Form::Cat},     {"json", Form::Json},          {"json-pretty", Form::JsonPretty},
    {"raw", Form::Raw},
};

// levelWord compares these names exactly, so case counts. "emerg" and "panic" are two names of
// priority 0.
const struct {
    const char *name;
    int priority;
} kPriorities[] = {
    {"emerg", 0},   {"panic", 0},  {"alert", 1}, {"crit", 2},  {"err", 3},
    {"warning", 4}, {"notice", 5}, {"info", 6},  {"debug", 7},
};

// parseLevelRange turns priorities into levels by trying each of these, so a level absent here
// cannot become a bound of a range derived from a priority.
constexpr int kLevels[] = {10, 20, 30, 40, 50, 60};

// The limit of nine digits keeps the value at 999999999 or less, which fits even a 32-bit long, so
// the strtol calls after this check cannot overflow. Signs, blanks and the empty text are refused,
// which also keeps "-5" from passing as a count.
bool allDigits(std::string_view text) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// One word of a -p value: a syslog priority, a level of the plug-in's own,
// or both for a name of both scales ("info", "debug"); `own` says which
// reading counts.
struct LevelWord {
    bool ok = false;
    bool own = false;
    // Stays set when `own` is true as well, because parseLevelRange may have to fall back to this
    // reading; -1 marks a word that has no priority reading.
    int priority = -1;  // a syslog priority, when the text names one
    int level = 0;      // a level of the plug-in's own, when `own`
};

// Digits are settled by their range alone: 0..7 is a priority, 10..60 a level, and 8, 9 or 61 come
// back with ok false. Names are looked up on both scales, and a name found on both keeps both
// readings, with `own` set.
LevelWord levelWord(std::string_view text) {
    LevelWord word;
    if (allDigits(text)) {
        // The view need not end in a null character, which strtol requires, hence the copy.
        const long number = std::strtol(std::string(text).c_str(), nullptr, 10);
        if (number >= 0 && number <= 7) {
            word.priority = static_cast<int>(number);
        } else if (number >= 10 && number <= 60) {
            word.own = true;
            // Integer division rounds down to the level below: 35 / 10 * 10 is 30, while 60 stays
            // 60.
            word.level = static_cast<int>(number / 10 * 10);
        } else {
            return word;
        }
        word.ok = true;
        return word;
    }
    for (const auto &entry : kPriorities) {
        if (text == entry.name) {
            word.ok = true;
            word.priority = entry.priority;
        }
    }
    // This runs even after a priority was found, so that a name of both scales gets its level too.
    // A result outside 10..60 counts as no level name.
    const int own = levelFromText(text);
    if (own >= 10 && own <= 60) {
        // "info" and "debug" are names of both scales.
        word.ok = word.own = true;
        word.level = own;
    }
    return word;
}

// `format` must hold exactly one %s. The user's text goes in as the argument, never as the format,
// so a percent sign in it is printed as it stands.
void printUsageError(const char *format, const char *value) {
    std::fprintf(stderr, "%s: ", kProgram);
    std::fprintf(stderr, format, value);
    std::fputc('\n', stderr);
}

// Writes `lines` only on success; the -n case relies on this when it tries the next word and that
// turns out to be no count. "all" becomes -1 and "0" is accepted as a count of none.
bool parseLines(const char *text, long &lines) {
    if (std::strcmp(text, "all") == 0) {
        lines = -1;
        return true;
    }
    if (!allDigits(text)) return false;
    lines = std::strtol(text, nullptr, 10);
    return true;
}

}  // namespace

// A single word sets the lower bound and leaves the upper one at 100; text with ".." is split at
// the first one and sets both. The bounds are untouched when false is returned.
bool parseLevelRange(std::string_view text, int &minLevel, int &maxLevel) {
    const size_t dots = text.find("..");
    if (dots == std::string_view::npos) {
        const LevelWord word = levelWord(text);
        if (!word.ok) return false;
        maxLevel = 100;
        if (word.own) {
            minLevel = word.level;
            return true;
        }
        // The lowest level whose priority is at least as important.
        minLevel = 100;
        // For "4", the levels mapping to priority 4 or lower are 40, 50 and 60, so minLevel
        // becomes 40. For "0" no level qualifies and minLevel stays 100, above all the levels
        // tried.
        for (int level : kLevels)
            if (tamber::syslogPriorityOf(level) <= word.priority && level < minLevel)
                minLevel = level;
        return true;
    }
    LevelWord from = levelWord(text.substr(0, dots));
    LevelWord to = levelWord(text.substr(dots + 2));
    if (!from.ok || !to.ok) return false;
    // Beside a priority, a name of both scales is a priority too.
    if (!from.own || !to.own) {
        // In "info..3" the 3 is a priority, so info is read as priority 6 and not as level 30. A
        // word without a priority reading, such as 40, keeps its level, and the range is then a
        // mixed one.
        for (LevelWord *word : {&from, &to})
            if (word->priority >= 0) word->own = false;
    }
    // The bounds start crossed so that the first level inside sets both. If none is inside, as
    // with "0..1", they stay at 100 and 0 and admit nothing.
    minLevel = 100;
    maxLevel = 0;
    // Sorting the ends makes "3..6" and "6..3" the same range. The two values are used only when
    // both words are priorities; otherwise one of them may be -1.
    const int low = std::min(from.priority, to.priority);
    const int high = std::max(from.priority, to.priority);
    for (int level : kLevels) {
        bool inside = false;
        if (!from.own && !to.own) {
            // Two priorities: every level between them, as journalctl reads it.
            const int priority = tamber::syslogPriorityOf(level);
            inside = priority >= low && priority <= high;
        } else {
            // Here the loop marks just the levels the two words name, and the closed range from
            // the lowest to the highest takes in those between. "20..50" marks 20 and 50, so 30
            // and 40 are admitted too. In "40..2" the priority 2 marks 60, giving 40..60.
            for (const LevelWord &word : {from, to})
                inside = inside || (word.own ? level == word.level
                                             : tamber::syslogPriorityOf(level) == word.priority);
        }
        if (!inside) continue;
        minLevel = std::min(minLevel, level);
        maxLevel = std::max(maxLevel, level);
    }
    return true;
}

// Bad values are reported as they are met and parsing goes on, so one run names them all; the
// status is decided after the loop. Where an option that holds one value is repeated, the last one
// wins, while the sets and the pid list gather theirs.
int parseOptions(int argc, char **argv, int64_t nowMillis, Options &options) {
    // getopt_long words its errors with argv[0]: the program's name, not the
    // path it was started by.
    std::vector<char *> words(argv, argv + argc);
    // words[0] points into this string, so it must outlive the getopt_long calls and must not be
    // changed meanwhile.
    std::string name = kProgram;
    if (!words.empty()) words[0] = &name[0];
    words.push_back(nullptr);
    bool usageError = false;
    ::optind = 0;  // a full reset of getopt's state
    for (;;) {
        // "n::" makes the value of -n optional, so getopt_long hands over only one that is
        // attached, as in "-n5" or "--lines=5". As the string has no leading colon, getopt_long
        // prints its own errors and returns '?', which ends up in the default case.
        const int option =
            ::getopt_long(argc, words.data(), "D:p:S:U:g:n::rfo:h", kLongOptions, nullptr);
        if (option == -1) break;
        // An empty string in place of null lets the cases use `value` directly. The -n case still
        // tests optarg itself, because "--lines=" (an empty value, refused) differs from "-n"
        // alone (10).
        const char *value = ::optarg != nullptr ? ::optarg : "";
        switch (option) {
            case 'D':
                options.directory = value;
                break;
            case 'p':
                if (!parseLevelRange(value, options.minLevel, options.maxLevel)) {
                    printUsageError("unknown level: %s", value);
                    usageError = true;
                }
                break;
            case kOptPid: {
                char *end = nullptr;
                const long pid = std::strtol(value, &end, 10);
                // The end pointer must be at the end of the text, so "12a" is refused, as are "0"
                // and "-3".
                if (*value == '\0' || *end != '\0' || pid <= 0) {
                    printUsageError("not a process id: %s", value);
                    usageError = true;
                }
                options.pids.push_back(pid);
                break;
            }
            case kOptTid:
                // Kept as text and compared as text with the thread column, so "07" does not match
                // thread 7. A --pid value goes through a number and back, so "07" does match
                // there.
                options.threads.insert(value);
                break;
            case kOptComponent:
                options.components.insert(value);
                break;
            case kOptSession:
                options.sessions.insert(value);
                break;
            case 'S':
            case 'U': {
                const bool since = option == 'S';
                (since ? options.hasSince : options.hasUntil) = true;
                // Both bounds are worked out from the same nowMillis, so relative times given to
                // --since and --until refer to one instant.
                if (!parseTimeText(value, nowMillis, since ? options.since : options.until)) {
                    printUsageError("not a time: %s", value);
                    usageError = true;
                }
                break;
            }
            case 'g':
                // An empty pattern is the same as no -g, since Printer takes a non-empty string as
                // the sign of a filter.
                options.pattern = value;
                break;
            case 'n':
                options.linesGiven = true;
                // As journalctl reads it: "-n" alone is 10, and a count may
                // also stand in the next word ("-n 5").
                if (::optarg != nullptr) {
                    if (!parseLines(value, options.lines)) {
                        printUsageError("not a number of lines: %s", value);
                        usageError = true;
                    }
                } else if (::optind < argc && parseLines(words[::optind], options.lines)) {
                    // Steps over the count, which would otherwise be taken for a file name. In "-n
                    // 5 a.log" the 5 is consumed here and a.log is left; in "-n a.log" parseLines
                    // fails and the count is 10.
                    ++::optind;
                } else {
                    options.lines = 10;
                }
                break;
            case 'r':
                options.reverse = true;
                break;
            case 'f':
                options.follow = true;
                break;
            case 'o': {
                bool known = false;
                for (const auto &entry : kForms) {
                    if (std::strcmp(value, entry.name) == 0) {
                        options.form = entry.form;
                        known = true;
                    }
                }
                if (!known) {
                    printUsageError("unknown output form: %s", value);
                    usageError = true;
                }
                break;
            }
            case kOptNoPager:
                options.noPager = true;
                break;
            case kOptNoColour:
                options.noColourOption = true;
                break;
            case 'h':
                std::fputs(kUsage, stdout);
                // Leaves at once: later words are not looked at, and an error found earlier does
                // not change the status.
                return kExitOk;
            case kOptVersion:
                std::printf("%s %s\n", kProgram, PLEXOR_VERSION);
                return kExitOk;
            default:
                usageError = true;  // getopt_long has said why
                break;
        }
    }
    // GNU getopt_long moves the words that are not options behind the options within `words`, so
    // the files must be read from there and not from argv. They keep the order they were given in.
    for (int i = ::optind; i < argc; ++i)
        options.files.emplace_back(words[i]);
    if (!usageError && options.follow && options.reverse) {
        std::fprintf(stderr, "%s: --follow and --reverse exclude each other\n", kProgram);
        usageError = true;
    }
    if (usageError) {
        std::fprintf(stderr, "Try '%s --help'.\n", kProgram);
        return kExitUsage;
    }
    // Following starts with the last 10 records, as journalctl does.
    if (options.follow && !options.linesGiven) options.lines = 10;
    return kGoOn;
}

}  // namespace plexorlog
