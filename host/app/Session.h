// Session: the steps of a session file, as read and checked by parseSession.
//
// A session file holds one step per line: the step's name, optional bare
// words, then `key=value` fields (`key~=value` in expectations: "contains").
// Values are bare words, "double-quoted" (escapes \" \\ \n \t \r),
// 'single-quoted' (taken literally) or @path (the content of a file, relative
// to the session file). A line ending in a backslash continues on the next.
// `#` starts a comment at the start of a token; `note` takes the rest of its
// line as text. `repeat N [counter=NAME]` ... `end` runs the steps between
// them N times; inside, `${NAME}` (default `${i}`, counting from 1) in a value
// written in the file stands for the counter. The README describes every step
// and field.
//
// parseSession reads and checks the whole file before anything runs: every
// step is known, every field belongs to its step, has a well-formed value and
// every payload file was read. Fields of a known type are stored in a
// canonical form (booleans as "1"/"0", numbers in decimal), so the runner can
// compare texts; a field that names a counter is checked once the counter is
// put in (resolveStep). SessionReader does the same one line at a time, for
// steps that arrive while the session runs. Single-threaded; no state outside
// the returned objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plexor_host {

// Session files, payload files and lines of standard input larger than this
// are refused rather than read into memory.
constexpr size_t kMaxSessionBytes = 16u * 1024u * 1024u;

struct Field {
    std::string key;
    std::string value;         // canonical form for booleans and numbers
    bool contains = false;     // written as key~=value
    bool usesCounter = false;  // holds ${NAME} of an enclosing repeat: checked by resolveStep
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
    // repeat: how often, the counter's name and the steps in between.
    int64_t count = 0;
    std::string counter;
    std::vector<Step> body;
    bool usesCounter = false;  // text or a field names a counter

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

// A copy of `step` (a step of a repeat's body) with every ${NAME} of
// `counters` put in and its typed fields checked and made canonical. False
// with `error` set when a value is not of its field's type.
bool resolveStep(const Step &step, const std::vector<std::pair<std::string, int64_t>> &counters,
                 const std::string &path, Step &out, SessionError &error);

// Reads a session one physical line at a time. A step is handed out once its
// logical line is complete; a repeat block once its `end` arrives.
class SessionReader {
public:
    SessionReader(std::string path, std::string baseFolder);
    ~SessionReader();
    SessionReader(const SessionReader &) = delete;
    SessionReader &operator=(const SessionReader &) = delete;

    enum class Result { More, Step, Error };
    // One physical line without its line break. Step: `out` holds a
    // top-level step. Error: `error` says why; the line is skipped and the
    // reader goes on with the next one.
    Result feed(const std::string &line, Step &out, SessionError &error);
    // The end of the input: Error when a continued line or a repeat block is
    // still open.
    bool finish(SessionError &error);
    int lineNumber() const;
    // A physical line that was not handed to feed() (it was too long): it
    // counts, and ends a continued line.
    void skipLine();

private:
    struct State;
    std::unique_ptr<State> mState;
};

}  // namespace plexor_host
