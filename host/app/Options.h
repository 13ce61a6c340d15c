// Options: the command line of plexor-host, read once at start.
//
// Threads: called on the main thread before any other starts.
#pragma once

#include <optional>
#include <string>

namespace plexor_host {

struct Options {
    std::string plugin;
    std::string session;
    std::string chart;
    std::string chartTrace;  // --chart-from-trace: the JSON trace to draw
    std::string chartPcap;   // --chart-from-pcap: the bus capture to draw
    bool log = false;
    bool tables = false;
    bool quiet = false;
    bool json = false;
    bool serve = false;
    bool noColor = false;
    bool keepGoing = false;
    long timeoutMs = 5000;
    long keepRecords = 1000;
};

// Parses the command line; nullopt with `exitCode` set when the program
// ends here (0 after --help or --version, 2 after a usage error, which is
// printed on standard error).
std::optional<Options> parseOptions(int argc, char **argv, int &exitCode);

}  // namespace plexor_host
