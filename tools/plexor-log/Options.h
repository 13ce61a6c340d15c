// The command line of plexor-log: what it shows, from where, and how.
//
// Options are read with getopt_long, so long options may be abbreviated,
// take their value as "--name=value" or as the next word, and "--" ends them;
// errors are worded as the GNU tools word them.
//
// Levels (-p): the plug-in's own names and numbers (trace ... fatal, 10..60,
// a number meaning the level at or below it) and the syslog priorities as
// journalctl reads them (emerg 0, alert 1, crit 2, err 3, warning 4,
// notice 5, info 6, debug 7, by name or number). The plug-in's levels map
// onto the priorities as syslogPriorityOf() gives (TRACE and DEBUG debug,
// INFO info, WARN warning, ERROR err, FATAL crit); a priority P shows the
// records whose level maps to P or a more important one. Where a name is
// both ("info", "debug", "warn", "error"), it means the plug-in's level.
// "A..B" shows the levels from A's to B's, either way round.
//
// Threads: parsing runs once, on the main thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace plexorlog {

enum class Form { Short, ShortIso, ShortPrecise, Cat, Json, JsonPretty, Raw };

struct Options {
    std::string directory;
    std::vector<std::string> files;
    // Records with minLevel <= level <= maxLevel.
    int minLevel = 0;
    int maxLevel = 100;
    std::set<std::string> threads;
    std::vector<long> pids;
    std::set<std::string> components;
    std::set<std::string> sessions;
    bool hasSince = false, hasUntil = false;
    int64_t since = 0, until = 0;
    std::string pattern;
    bool follow = false;
    // The last `lines` entries; -1: all of them.
    long lines = -1;
    bool linesGiven = false;
    bool reverse = false;
    Form form = Form::Short;
    bool noPager = false;
    bool noColourOption = false;
    // Filled in by the caller from the output's kind and the environment.
    bool terminal = false;
    bool colour = false;

    bool levelFilter() const { return minLevel > 0 || maxLevel < 100; }
    bool jsonForm() const { return form == Form::Json || form == Form::JsonPretty; }
};

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// parseOptions' result when the program goes on.
constexpr int kGoOn = -1;

// Reads the command line into `options`. Returns kGoOn, or the status to
// exit with: --help and --version print and give kExitOk, a usage error says
// why on standard error and gives kExitUsage. `nowMillis` is the present for
// --since and --until.
int parseOptions(int argc, char **argv, int64_t nowMillis, Options &options);

// The levels a -p value admits, as a closed range of the plug-in's levels;
// false when the text is no level, priority or range of them. A range that
// holds no level of the plug-in gives minLevel > maxLevel.
bool parseLevelRange(std::string_view text, int &minLevel, int &maxLevel);

}  // namespace plexorlog
