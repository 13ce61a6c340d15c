// plexor-log: reads the plug-in's log files as one stream of records, with
// filters, several output forms, the last N records, newest first, and a
// follow mode that survives segmentation.
//
// The rooms: Options (the command line), LogFiles (the files and their
// lines), Printer (filters and output forms), Output (entries, the last N,
// the pager), Follow (the live file as it is written). This file puts them
// together: which files, in which order, and what is shown when none holds a
// record.
//
// Threads: one, the main thread.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Follow.h"
#include "LogFiles.h"
#include "Options.h"
#include "Output.h"
#include "Printer.h"

namespace plexorlog {
namespace {

constexpr size_t kReadSize = 1 << 20;

bool isFolder(const std::string &path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Colour on a terminal that can show it, unless the user asked for none.
bool wantsColour(const Options &options) {
    const char *noColour = std::getenv("NO_COLOR");
    const char *term = std::getenv("TERM");
    return options.terminal && !options.noColourOption && !(noColour && *noColour) &&
           !(term && std::strcmp(term, "dumb") == 0);
}

int run(int argc, char **argv) {
    Options options;
    const auto nowMillis = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    const int status = parseOptions(argc, argv, nowMillis, options);
    if (status != kGoOn) return status;
    options.terminal = ::isatty(STDOUT_FILENO) == 1;
    options.colour = wantsColour(options);
    std::setlocale(LC_TIME, "");

    // The pager outlives the output, which is flushed into it first.
    Pager pager;
    if (options.terminal && !options.noPager && !options.follow) pager.start();
    Output output;
    if (options.lines >= 0 || options.reverse) output.keep(options.lines, options.reverse);
    Printer printer(options, output);
    if (!printer.patternOk()) {
        std::fprintf(stderr, "plexor-log: not a regular expression: %s\n", options.pattern.c_str());
        return kExitUsage;
    }
    LineSplitter lines(printer);
    std::vector<char> buffer(kReadSize);

    std::vector<std::string> paths = options.files;
    // The live file: the folder's plexor.log, or the last file given. A log
    // folder that does not exist yet (an account that never logged), or one
    // without a live file, holds no records; a folder given with -D must
    // exist.
    LiveFile live;
    bool missingIsEmpty = false;
    if (paths.empty()) {
        std::string folder = options.directory;
        if (folder.empty()) {
            const char *home = std::getenv("HOME");
            if (!home || !*home) {
                std::fputs("plexor-log: no HOME; give the log folder with -D\n", stderr);
                return kExitFailure;
            }
            folder = std::string(home) + "/Library/Logs/Halvard/ORB";
        }
        missingIsEmpty = options.directory.empty() || isFolder(folder);
        live = liveFileOf(folder + "/plexor.log");
        for (const auto &entry : segmentsOf(live))
            paths.push_back(live.folder + "/" + entry.first);
        paths.push_back(live.path());
    } else {
        live = liveFileOf(paths.back());
    }

    bool ok = true;
    std::map<std::string, int64_t> knownSegments;
    int64_t liveOffset = 0;
    if (options.follow) knownSegments = segmentsOf(live);
    for (size_t i = 0; i < paths.size(); ++i) {
        const bool isLast = i + 1 == paths.size();
        if (options.follow && isLast) {
            int fd = openForReading(paths[i]);
            if (fd >= 0 && (paths[i] == "-" || !isRegular(fd))) {
                // Following watches sizes and names: only a file has them.
                std::fprintf(stderr, "plexor-log: %s: --follow needs a regular file\n",
                             paths[i].c_str());
                ::close(fd);
                return kExitUsage;
            }
            if (fd >= 0) {
                int64_t got = readFrom(fd, 0, -1, lines, buffer);
                liveOffset = got > 0 ? got : 0;
                ::close(fd);
            }
            break;
        }
        ok =
            readWholeFile(paths[i], missingIsEmpty && isLast, lines, printer, output, buffer) && ok;
    }
    printer.flushPending();
    output.release();
    if (options.follow)
        return follow(live, liveOffset, knownSegments, lines, printer, output, buffer);
    if (ok && output.shown() == 0 && options.form != Form::Raw && !options.jsonForm())
        output.buffer().append("-- No entries --\n");
    output.flush();
    return ok ? kExitOk : kExitFailure;
}

}  // namespace
}  // namespace plexorlog

int main(int argc, char **argv) {
    return plexorlog::run(argc, argv);
}
