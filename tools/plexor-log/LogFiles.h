// The files plexor-log reads: the live file and its segments, opened and
// read into a LineSplitter, which cuts the byte stream into lines.
//
// Segments are named "<base> YYYY-MM-DD HH-MM-SS.<extension>" beside the
// live file "<base>.<extension>" and read in name order, which is time order:
// a segment holds what the live file held when it was cut. Lines are split on
// line feeds; a line longer than kMaxLine is no record: its first kMaxLine
// bytes go to Printer::cutLine and the rest is dropped, so memory stays
// bounded.
//
// Threads: one thread, the main one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Output.h"
#include "Printer.h"

namespace plexorlog {

constexpr size_t kMaxLine = 1 << 20;

// Splits a byte stream into lines; the tail without line feed is carried.
class LineSplitter {
public:
    explicit LineSplitter(Printer &printer) : mPrinter(printer) {}
    void feed(const char *data, size_t size);
    // End of one file: a last line without line feed (torn) is a line too.
    void endOfFile();

private:
    Printer &mPrinter;
    std::string mCarry;  // at most kMaxLine bytes
    bool mCutting = false;
};

struct LiveFile {
    std::string folder;
    std::string baseName;   // "plexor"
    std::string extension;  // "log"
    std::string path() const { return folder + "/" + baseName + "." + extension; }
};

LiveFile liveFileOf(const std::string &path);
bool isSegmentOf(const LiveFile &live, const std::string &name);
// The segments of `live` in name order, with their sizes.
std::map<std::string, int64_t> segmentsOf(const LiveFile &live);

// Opens `path` for reading ("-": a copy of standard input); -1 with errno
// set when it cannot be opened or is a folder.
int openForReading(const std::string &path);
bool isRegular(int fd);

// Reads `fd` from `offset` to its end (or `limit` bytes) into `lines`;
// returns the bytes read, -1 on a read error. An `offset` below 0 reads on
// from where the file is: a pipe, a FIFO or a terminal.
int64_t readFrom(int fd, int64_t offset, int64_t limit, LineSplitter &lines,
                 std::vector<char> &buffer);

// Reads the whole file at `path` (the printer's raw copy when it copies
// everything); false, said on standard error, when it cannot be read. With
// `missingIsEmpty`, a file that does not exist is read as an empty one.
bool readWholeFile(const std::string &path, bool missingIsEmpty, LineSplitter &lines,
                   Printer &printer, Output &output, std::vector<char> &buffer);

}  // namespace plexorlog
