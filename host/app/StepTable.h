// StepTable: the steps a session file may hold, the fields of each with
// their types, and the text helpers of the session parser's messages (a
// quoted excerpt, a "did you mean" suggestion).
//
// Threads: the table is built once, on first use, and read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plexor_host::session {

enum class Type { Text, Bool, Int, Choice };

struct KeySpec {
    const char *key;
    Type type;
    bool required;
    const char *choices;  // Choice: words separated by '|'
    int64_t min;          // Int: smallest value allowed
};

struct StepSpec {
    const char *name;
    const char *subject;  // expect only
    std::vector<KeySpec> keys;
    bool needsAny;  // at least one field
};

// Every step, in the order --help and the errors list them.
const std::vector<StepSpec> &stepSpecs();

// The subjects of expect, for messages.
extern const char *const kSubjects;

// `text` in double quotes, cut after a bounded number of bytes (never inside
// a UTF-8 sequence) with its full length said.
std::string quoted(const std::string &text);
// " (did you mean "x"?)" when one candidate is close to `word`; "" otherwise.
std::string suggestion(const std::string &word, const std::vector<std::string> &candidates);
// The words separated by ", ".
std::string joined(const std::vector<std::string> &words);

}  // namespace plexor_host::session
