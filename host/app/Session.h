// Session: the steps of a session file, as read and checked by parseSession.
//
// A session file holds one step per line: the step's name, optional bare
// words, then `key=value` fields (`key~=value` in expectations: "contains").
// Values are bare words, "double-quoted" (escapes \" \\ \n \t \r),
// 'single-quoted' (taken literally) or @path (the content of a file, relative
// to the session file). A line ending in a backslash continues on the next.
// `#` starts a comment at the start of a token; `note` takes the rest of its
// line as text. The README describes every step and field.
//
// parseSession reads and checks the whole file before anything runs: every
// step is known, every field belongs to its step, has a well-formed value and
// every payload file was read. Fields of a known type are stored in a
// canonical form (booleans as "1"/"0", numbers in decimal), so the runner can
// compare texts. Single-threaded; no state outside the returned object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plexor_host {

struct Field {
    std::string key;
    std::string value;      // canonical form for booleans and numbers
    bool contains = false;  // written as key~=value
    int line = 0;
};

struct Step {
    int line = 0;          // physical line where the step starts
    std::string name;      // "send", "expect", ...
    std::string subject;   // expect: "host", "framework", "log", "launch", "logfile"
    bool negated = false;  // expect no ...
    bool flag = false;     // reply none
    std::vector<Field> fields;
    std::string text;  // the step as written (note: its text)

    const Field *find(const std::string &key) const;
    bool has(const std::string &key) const { return find(key) != nullptr; }
    std::string get(const std::string &key, const std::string &fallback = std::string()) const;
    bool getBool(const std::string &key, bool fallback) const;
    int64_t getInt(const std::string &key, int64_t fallback) const;
};

struct Session {
    std::string path;  // as given on the command line
    std::vector<Step> steps;
};

// A parse failure: the file, the line and what was expected.
struct SessionError {
    std::string path;
    int line = 0;  // 0: the file as a whole
    std::string message;

    std::string describe() const;  // "path:line: message"
};

// Reads `path` ("-" for standard input; payload files are then relative to the
// current folder) and checks every step. Returns nullopt with `error` set on
// the first problem found.
std::optional<Session> parseSession(const std::string &path, SessionError &error);
// The same for a text already in memory; `baseFolder` resolves @paths.
std::optional<Session> parseSessionText(const std::string &path, const std::string &text,
                                        const std::string &baseFolder, SessionError &error);

}  // namespace plexor_host
