// Following the live file as it is written, across segmentation.
//
// The live file is emptied in place when it is cut, after its content was
// copied into a segment, both under the file's cross-process lock. When a
// segment grows or the live file shrinks, follow() takes the same lock (for a
// bounded time), reads the part of the grown segment it has not seen yet and
// starts the live file over, so a cut loses or repeats no line. A live file
// replaced by another one (renamed away, made anew) is read from its start.
//
// Threads: the main thread; SIGINT and SIGTERM end the loop.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "LogFiles.h"
#include "Output.h"
#include "Printer.h"

namespace plexorlog {

// Follows `live` from `offset`, the segment sizes seen so far being `known`,
// until a signal ends it; returns the exit status.
int follow(const LiveFile &live, int64_t offset, std::map<std::string, int64_t> known,
           LineSplitter &lines, Printer &printer, Output &output, std::vector<char> &buffer);

}  // namespace plexorlog
