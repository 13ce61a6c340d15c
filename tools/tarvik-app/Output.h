// Output of tarvik-app: events on standard output, one a line, as text
// ("event key=value ...") or as one JSON object; errors and log records on
// standard error.
//
// Threads: every function may be called from any thread; one mutex keeps
// lines whole and standard output flushed before standard error is written.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tarvik_app {

// Set once, before any thread starts.
extern bool gJson;        // --format json
extern bool gVerboseLog;  // --log

// The fields of one event: names and ready-made values (quoted texts or numbers).
using Fields = std::vector<std::pair<std::string, std::string>>;

// A text as a quoted value, JSON-escaped (valid in both output forms).
std::string quote(const std::string &text);
// Prints one event.
void emit(const std::string &event, const Fields &fields);
// "tarvik-app: TEXT" on standard error.
void error(const std::string &text);
// The logging function given to the bus connection: warnings and errors,
// everything with --log.
int logToStderr(int level, const char *, const char *, const char *, const char *,
                const char *format, ...) __attribute__((format(printf, 6, 7)));

}  // namespace tarvik_app
