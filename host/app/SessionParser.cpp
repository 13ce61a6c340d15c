// SessionParser: reading a session file into checked steps (see Session.h).
//
// The file is split into logical lines (a trailing backslash joins the next
// physical line), each logical line is scanned into words and fields, and the
// fields are checked against the table of steps (StepTable.h). Errors name
// the physical line of the problem.
//
// The file stays whole past 600 lines: it is one parser (the class Parser),
// whose logical lines, fields, repeat blocks and counters share its state
// and its error reporting. The field parser (parseField, canonical,
// checkStep) reports through the parser's fail() and checks names against
// the counters of the open blocks, so it stays in the class. Around the
// class are only the thin faces over it (parseSession, resolveStep,
// SessionReader) and Step's field getters; the table it checks against and
// the text helpers of its messages live in StepTable.cpp.
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>

#include "RegularFile.h"
#include "Session.h"
#include "StepTable.h"

namespace plexor_host {

namespace {

const size_t kMaxPayloadFile = kMaxSessionBytes;
// Deeper nests of repeat blocks are refused: steps are run and freed by
// recursion over the blocks.
const size_t kMaxNesting = 1000;

using session::joined;
using session::KeySpec;
using session::kSubjects;
using session::quoted;
using session::StepSpec;
using session::stepSpecs;
using session::suggestion;
using session::Type;

// Payload paths are taken relative to this folder. "runs/a.txt" gives "runs", "a.txt" gives "."
// and "/a.txt" gives "/", which cutting at the slash alone would turn into an empty string.
std::string folderOf(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool readFile(const std::string &path, std::string &content, std::string &reason) {
    return readRegularFile(path, kMaxPayloadFile, content, reason);
}

// Offset of the first byte that does not start a well-formed UTF-8
// sequence, or npos.
size_t invalidUtf8At(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length. 0 marks a byte that cannot start a sequence: a
        // stray continuation byte (0x80 to 0xBF) or 0xF8 and above.
        size_t length = c < 0x80             ? 1
                        : (c & 0xE0) == 0xC0 ? 2
                        : (c & 0xF0) == 0xE0 ? 3
                        : (c & 0xF8) == 0xF0 ? 4
                                             : 0;
        if (length == 0 || i + length > s.size()) return i;
        // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three
        // and 0x07 for four. Each continuation byte then adds six bits.
        unsigned code = length == 1 ? c : c & (0xFF >> (length + 1));
        for (size_t k = 1; k < length; ++k) {
            unsigned char next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xC0) != 0x80) return i;
            code = (code << 6) | (next & 0x3F);
        }
        // Indexed by length: the smallest code point that needs that many bytes. It refuses
        // overlong forms; C0 80 decodes to 0, below 0x80, and is rejected. Surrogates and values
        // above 0x10FFFF are rejected by the same condition.
        const unsigned minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < minimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return i;
        i += length;
    }
    return std::string::npos;
}

// One logical line: its text and the physical line of each character.
struct LogicalLine {
    std::string text;
    // feed() adds one entry for each character it appends, the joining line break included.
    // Breaking that pairing would shift the line numbers in error messages.
    std::vector<int> lineOf;  // same size as text
    int firstLine = 0;

    // An offset past the end gets the line of the last character, so callers may pass a scan
    // position that has reached the end.
    int lineAt(size_t offset) const {
        if (lineOf.empty()) return firstLine;
        return lineOf[std::min(offset, lineOf.size() - 1)];
    }
};

// A push parser. feed() gathers physical lines in mCurrent until one does not end in a backslash,
// parseLine() turns the result into a Step, and place() files it in an open repeat block or hands
// it out. parse() drives this over a whole text and SessionReader line by line; resolve() finishes
// steps whose fields name counters. Failures are reported through fail(), which writes to the
// caller's SessionError, so that object must outlive the parser.
class Parser {
public:
    Parser(std::string path, std::string baseFolder, SessionError &error)
        : mPath(std::move(path)), mBase(std::move(baseFolder)), mError(error) {}

    std::optional<Session> parse(const std::string &content) {
        Session session;
        session.path = mPath;
        // Checked over the whole text before any line is parsed, so a NUL byte is reported even
        // when an earlier line has an error of its own. The line number is one more than the count
        // of line breaks before the byte.
        if (content.find('\0') != std::string::npos) {
            size_t at = content.find('\0');
            int line = 1 + static_cast<int>(std::count(
                               content.begin(), content.begin() + static_cast<long>(at), '\n'));
            return fail(line, "the file holds a NUL byte; a session file is text");
        }
        size_t start = 0;
        // A last line without a line break is still fed. A text that ends in a line break gives no
        // extra empty line, because start then equals the size.
        while (start < content.size()) {
            size_t end = content.find('\n', start);
            if (end == std::string::npos) end = content.size();
            Step step;
            SessionReader::Result result = feed(content.substr(start, end - start), step);
            if (result == SessionReader::Result::Error) return std::nullopt;
            if (result == SessionReader::Result::Step) session.steps.push_back(std::move(step));
            start = end + 1;
        }
        // Only the end of the input can show that a continuation or a repeat block was left open,
        // so this has to follow the last feed().
        if (!finish()) return std::nullopt;
        return session;
    }

    // One physical line; see SessionReader::feed.
    SessionReader::Result feed(std::string physical, Step &out) {
        // Counted before any check so that errors name this line. The caller gets More whenever
        // the line is accepted but there is no step to hand out yet: a blank line, a comment, a
        // continued line or a step inside an open block.
        ++mNumber;
        // A byte-order mark may start a file written by an editor.
        if (mNumber == 1 && physical.compare(0, 3, "\xEF\xBB\xBF") == 0) physical.erase(0, 3);
        // Dropping the continuation makes the next line start afresh, so a caller that goes on
        // feeding after the error does not get it glued to the rejected text.
        if (physical.find('\0') != std::string::npos) {
            mContinuing = false;
            fail(mNumber, "the line holds a NUL byte; a session file is text");
            return SessionReader::Result::Error;
        }
        // Must come before the backslash test: in a file with CRLF line ends the backslash is
        // followed by a carriage return and would not be the last character.
        if (!physical.empty() && physical.back() == '\r') physical.pop_back();
        if (!mContinuing) {
            mCurrent = LogicalLine();
            mCurrent.firstLine = mNumber;
        }
        // Only the last character is looked at, before any parsing, so a comment ending in a
        // backslash takes in the next line as well. The rest of the logical line after a # is then
        // comment too.
        bool continues = !physical.empty() && physical.back() == '\\';
        if (continues) physical.pop_back();
        mCurrent.text += physical;
        mCurrent.lineOf.insert(mCurrent.lineOf.end(), physical.size(), mNumber);
        if (continues) {
            // The join is kept as a line break. Between fields it counts as a blank, and inside a
            // quoted value it becomes part of the value. "send \" followed by "message=a" is
            // scanned as "send", blank, break, "message=a".
            mCurrent.text += '\n';
            mCurrent.lineOf.push_back(mNumber);
            mContinuing = true;
            mContinuedFrom = mNumber;
            return SessionReader::Result::More;
        }
        // Cleared before parsing, so a line that fails does not leave the parser waiting for a
        // continuation.
        mContinuing = false;
        std::optional<Step> step;
        if (!parseLine(mCurrent, step)) return SessionReader::Result::Error;
        if (!step) return SessionReader::Result::More;
        return place(std::move(*step), out);
    }

    // Called once the input has ended. A pending continuation is reported first, since the
    // unfinished line could itself have been the missing end.
    bool finish() {
        if (mContinuing) {
            fail(mContinuedFrom,
                 "the line ends with a backslash, so a continuation line was expected, "
                 "but the file ends here");
            return false;
        }
        // The innermost open block is named, because that is the one the next end line would
        // close.
        if (!mBlocks.empty()) {
            fail(mBlocks.back().line,
                 "repeat: this block has no end line (write end after its last step)");
            return false;
        }
        return true;
    }

    int lineNumber() const { return mNumber; }

    // Counts a line without parsing it, so later errors keep the right numbers. A half-gathered
    // continued line is discarded by the next feed(), while open repeat blocks stay open.
    void skipLine() {
        ++mNumber;
        mContinuing = false;
    }

    // Puts in the counters and checks the fields that named them.
    bool resolve(const Step &step, const std::vector<std::pair<std::string, int64_t>> &counters,
                 Step &out) {
        // A step that names no counter passes through unchanged. A repeat does too: the steps in
        // its body keep their ${NAME} texts and their usesCounter marks.
        out = step;
        if (!step.usesCounter || step.name == "repeat") return true;
        out.text = substituted(step.text, counters);
        // The table row is looked up again because a Step does not keep it. Rows without a subject
        // match only a step whose subject is empty, so the subject picks the right expect row.
        const StepSpec *stepForm = nullptr;
        for (const StepSpec &candidate : stepSpecs())
            if (step.name == candidate.name &&
                (candidate.subject == nullptr ? step.subject.empty()
                                              : step.subject == candidate.subject))
                stepForm = &candidate;
        if (stepForm == nullptr) return true;
        const std::string where = step.name + (step.subject.empty() ? "" : " " + step.subject);
        for (Field &field : out.fields) {
            // The other fields were brought to their final form while parsing. This also leaves
            // the contents of payload files alone, where a ${i} is ordinary data.
            if (!field.usesCounter) continue;
            // The type check was put off until now because "${i}" is not a number. With i at 2,
            // timeout=${i}00 becomes "200" and passes, while flag=${i} would be refused here, with
            // the field's own line in the error.
            field.value = substituted(field.value, counters);
            field.usesCounter = false;
            for (const KeySpec &key : stepForm->keys)
                if (field.key == key.key && !canonical(key, field.value, where, field.line))
                    return false;
        }
        out.usesCounter = false;
        return true;
    }

    // One pass from left to right; inserted numbers are not scanned again. A ${...} that names no
    // given counter is copied as it stands, and an unclosed one ends the search, leaving the rest
    // to the final append. With i at 3, "a${i}b${x}" becomes "a3b${x}".
    static std::string substituted(const std::string &text,
                                   const std::vector<std::pair<std::string, int64_t>> &counters) {
        if (text.find("${") == std::string::npos) return text;
        std::string out;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t open = text.find("${", pos);
            if (open == std::string::npos) break;
            size_t close = text.find('}', open + 2);
            if (close == std::string::npos) break;
            std::string name = text.substr(open + 2, close - open - 2);
            out.append(text, pos, open - pos);
            const std::pair<std::string, int64_t> *found = nullptr;
            // The loop runs to the end, so if a name is listed twice the later entry counts.
            for (const auto &counter : counters)
                if (counter.first == name) found = &counter;
            if (found != nullptr)
                out += std::to_string(found->second);
            else
                out.append(text, open, close + 1 - open);
            pos = close + 1;
        }
        out.append(text, pos, std::string::npos);
        return out;
    }

private:
    // Returns nullopt so that parse() can return the call directly; functions returning bool or
    // Result ignore that and give their own failure value. A later failure overwrites an earlier
    // one.
    std::nullopt_t fail(int line, const std::string &message) {
        mError.path = mPath;
        mError.line = line;
        mError.message = message;
        return std::nullopt;
    }

    // Where a parsed step goes: a repeat opens a block, end closes one, any
    // other step joins the innermost open block or is handed out.
    SessionReader::Result place(Step step, Step &out) {
        if (step.name == "repeat") {
            step.counter = step.get("counter", "i");
            bool name = !step.counter.empty() &&
                        (std::isalpha(static_cast<unsigned char>(step.counter[0])) ||
                         step.counter[0] == '_');
            // unknownCounter() uses the same rule for names. If one is widened without the other,
            // a mistyped ${NAME} of the new kind would pass as plain text.
            for (char c : step.counter)
                name = name && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
            if (!name) {
                fail(step.line, "repeat: counter: expected a name of letters, digits and _, got " +
                                    quoted(step.counter));
                return SessionReader::Result::Error;
            }
            // Two nested blocks with one counter name would leave ${i} ambiguous, so the inner one
            // is refused. Blocks that follow each other may share a name, because end removes it
            // from mCounters.
            auto open = mCounters.find(step.counter);
            if (open != mCounters.end()) {
                fail(step.line, "repeat: the enclosing repeat of line " +
                                    std::to_string(open->second) + " already counts with " +
                                    quoted(step.counter) + "; give this one counter=NAME");
                return SessionReader::Result::Error;
            }
            // With kMaxNesting blocks open the next one is refused, so the depth reaches that
            // number but does not pass it.
            if (mBlocks.size() >= kMaxNesting) {
                fail(step.line, "repeat: more than " + std::to_string(kMaxNesting) +
                                    " repeat blocks inside each other");
                return SessionReader::Result::Error;
            }
            // Has to precede the move below, after which step.counter can no longer be relied on.
            mCounters.emplace(step.counter, step.line);
            mBlocks.push_back(std::move(step));
            return SessionReader::Result::More;
        }
        if (step.name == "end") {
            if (mBlocks.empty()) {
                fail(step.line, "end: there is no open repeat block to end");
                return SessionReader::Result::Error;
            }
            // Moved out before pop_back() destroys it. The closed block then takes the place of
            // the end step and is treated like any other step: it joins the enclosing block, or is
            // handed out when there is none. For "repeat 2", "note a", "end" the first two lines
            // give More and the third gives one step with a body of one.
            Step block = std::move(mBlocks.back());
            mBlocks.pop_back();
            mCounters.erase(block.counter);
            step = std::move(block);
        }
        if (!mBlocks.empty()) {
            mBlocks.back().body.push_back(std::move(step));
            return SessionReader::Result::More;
        }
        out = std::move(step);
        return SessionReader::Result::Step;
    }

    // True when `text` names a counter of an open block.
    bool namesCounter(const std::string &text) const {
        // The answer depends on the blocks open at the moment of the call, so it has to be asked
        // while the line is being parsed, before later lines close them.
        for (size_t open = text.find("${"); open != std::string::npos;
             open = text.find("${", open + 2)) {
            size_t close = text.find('}', open + 2);
            if (close == std::string::npos) return false;
            if (mCounters.count(text.substr(open + 2, close - open - 2)) != 0) return true;
        }
        return false;
    }

    // The first ${NAME} in `text` whose NAME is a counter's name but no open
    // block counts with it; empty when there is none.
    std::string unknownCounter(const std::string &text) const {
        for (size_t open = text.find("${"); open != std::string::npos;
             open = text.find("${", open + 2)) {
            size_t close = text.find('}', open + 2);
            if (close == std::string::npos) return std::string();
            std::string name = text.substr(open + 2, close - open - 2);
            // Texts such as "${}" or "${a-b}" cannot be counter names and are let through as plain
            // text. "${n}" could be one, so without an open block counting with n it is returned,
            // and the caller reports it instead of using it literally.
            bool isName = !name.empty() &&
                          (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_');
            for (char c : name)
                isName = isName && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
            if (isName && mCounters.count(name) == 0) return name;
        }
        return std::string();
    }

    // The line break is included because continued lines are joined with one.
    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n'; }

    // True with out left empty means there was nothing to run, a blank line or a comment; false
    // means fail() has recorded the error. The line is scanned in order: step name, bare words,
    // then fields, followed by the checks that need all fields together.
    bool parseLine(const LogicalLine &line, std::optional<Step> &out) {
        const std::string &s = line.text;
        size_t pos = 0;
        auto skipSpaces = [&] {
            while (pos < s.size() && isSpace(s[pos]))
                ++pos;
        };
        skipSpaces();
        if (pos == s.size() || s[pos] == '#') return true;

        Step step;
        // Taken from the name, not from the start of the logical line: when the first physical
        // line holds nothing but a backslash, the step belongs to the line after it.
        step.line = line.lineAt(pos);
        size_t nameStart = pos;
        while (pos < s.size() && !isSpace(s[pos]))
            ++pos;
        step.name = s.substr(nameStart, pos - nameStart);

        std::vector<std::string> names;
        // The expect rows share one name and should be listed once; comparing with the last name
        // added is enough as long as they are adjacent in the table.
        for (const StepSpec &stepForm : stepSpecs())
            if (names.empty() || names.back() != stepForm.name) names.push_back(stepForm.name);
        if (std::find(names.begin(), names.end(), step.name) == names.end()) {
            fail(step.line, "unknown step " + quoted(step.name) + suggestion(step.name, names) +
                                "; expected one of: " + joined(names));
            return false;
        }
        // Cut from the raw line before the fields are scanned, so it keeps the quotes and any
        // trailing # comment as written.
        step.text = withoutLineEndBlanks(trimmed(s.substr(nameStart)));

        // Everything after the name is free text, so # and quotes have no special meaning in it.
        // An unknown ${NAME} is also kept here without an error, unlike in a field value.
        if (step.name == "note") {
            skipSpaces();
            step.text = trimmed(s.substr(pos));
            step.usesCounter = namesCounter(step.text);
            out = std::move(step);
            return true;
        }

        // Bare words: "expect [no] SUBJECT", "reply none".
        std::vector<std::pair<std::string, size_t>> words;
        while (true) {
            skipSpaces();
            if (pos == s.size() || s[pos] == '#') break;
            size_t wordStart = pos;
            while (pos < s.size() && !isSpace(s[pos]) && s[pos] != '=' && s[pos] != '~' &&
                   s[pos] != '"' && s[pos] != '\'')
                ++pos;
            // The word ran into =, ~ or a quote, so it is the start of a field, and the position
            // goes back for parseField() to read it from its key. In "expect no host message=A"
            // the words are "no" and "host", and scanning resumes at the m of message.
            if (pos < s.size() && !isSpace(s[pos])) {
                pos = wordStart;
                break;
            }
            words.emplace_back(s.substr(wordStart, pos - wordStart), wordStart);
        }

        const StepSpec *stepForm = nullptr;
        // Sets stepForm whenever it returns true, which is why it can be dereferenced below: the
        // name is already known to be in the table, and an unknown expect subject fails.
        if (!matchWords(step, words, line, stepForm)) return false;

        while (true) {
            skipSpaces();
            if (pos == s.size() || s[pos] == '#') break;
            if (!parseField(step, *stepForm, line, pos)) return false;
        }
        if (!checkStep(step, *stepForm)) return false;
        // parseField() has marked steps whose fields need a number. The quoted line counts as
        // well, even if the name stands only in its trailing comment, since resolve() also fills
        // in step.text.
        if (namesCounter(step.text)) step.usesCounter = true;
        out = std::move(step);
        return true;
    }

    // Blanks before the breaks of a continued line are noise in the trace.
    static std::string withoutLineEndBlanks(const std::string &text) {
        std::string out;
        for (char c : text) {
            // Only blanks in front of the break go; the indent of the next line stays. "a  "
            // joined with "  b" becomes "a", the break, then "  b".
            if (c == '\n')
                while (!out.empty() && (out.back() == ' ' || out.back() == '\t'))
                    out.pop_back();
            out += c;
        }
        return out;
    }

    static std::string trimmed(const std::string &text) {
        size_t begin = 0;
        while (begin < text.size() && isSpace(text[begin]))
            ++begin;
        size_t end = text.size();
        while (end > begin && isSpace(text[end - 1]))
            --end;
        return text.substr(begin, end - begin);
    }

    // Consumes the bare words that belong to the step and picks its table row. Any word left over
    // is an error, so "send hello" is refused with "expected key=value" rather than ignored.
    bool matchWords(Step &step, const std::vector<std::pair<std::string, size_t>> &words,
                    const LogicalLine &line, const StepSpec *&stepForm) {
        size_t used = 0;
        if (step.name == "expect") {
            if (used < words.size() && words[used].first == "no") {
                step.negated = true;
                ++used;
            }
            if (used == words.size()) {
                fail(step.line, std::string("expect: say what to check: ") + kSubjects +
                                    " (for example: expect host message=NAME)");
                return false;
            }
            step.subject = words[used].first;
            std::vector<std::string> subjects;
            // Runs through all expect rows even after a match, because the full list of subjects
            // is needed for the suggestion when nothing matches.
            for (const StepSpec &candidate : stepSpecs()) {
                if (candidate.subject == nullptr) continue;
                subjects.push_back(candidate.subject);
                if (step.subject == candidate.subject) stepForm = &candidate;
            }
            if (stepForm == nullptr) {
                fail(line.lineAt(words[used].second),
                     "expect: cannot check " + quoted(step.subject) +
                         suggestion(step.subject, subjects) + "; expected " + kSubjects);
                return false;
            }
            ++used;
        } else {
            for (const StepSpec &candidate : stepSpecs())
                if (step.name == candidate.name) stepForm = &candidate;
            if (step.name == "reply" && used < words.size() && words[used].first == "none") {
                step.flag = true;
                ++used;
            }
            if (step.name == "repeat") {
                // strtoll sets errno on overflow but does not clear it on success, so an old value
                // would look like a failure.
                errno = 0;
                char *end = nullptr;
                const std::string count = used < words.size() ? words[used].first : "";
                long long number = count.empty() ? -1 : std::strtoll(count.c_str(), &end, 10);
                // The empty check comes first because end is still null in that case. "10x" is
                // refused as the conversion stops at x, and 3000000000 because it exceeds the
                // int32_t maximum; 0 is accepted.
                if (count.empty() || *end != '\0' || errno != 0 || number < 0 ||
                    number > std::numeric_limits<int32_t>::max()) {
                    fail(step.line,
                         "repeat: expected how often, a whole number 0 or more (for "
                         "example: repeat 10), got " +
                             quoted(count));
                    return false;
                }
                step.count = number;
                ++used;
            }
        }
        if (used < words.size()) {
            fail(line.lineAt(words[used].second),
                 step.name + ": expected key=value, got " + quoted(words[used].first));
            return false;
        }
        return true;
    }

    // Expects pos at the first character of the key and leaves it just after the value. The field
    // is added to the step only once all checks have passed.
    bool parseField(Step &step, const StepSpec &stepForm, const LogicalLine &line, size_t &pos) {
        const std::string &s = line.text;
        const std::string where = step.name + (step.subject.empty() ? "" : " " + step.subject);
        size_t keyStart = pos;
        while (pos < s.size() && !isSpace(s[pos]) && s[pos] != '=' && s[pos] != '~' &&
               s[pos] != '"' && s[pos] != '\'')
            ++pos;
        Field field;
        field.key = s.substr(keyStart, pos - keyStart);
        field.line = line.lineAt(keyStart);
        // A ~ counts only when = follows directly. A lone ~ falls through to the error below.
        if (pos < s.size() && s[pos] == '~' && pos + 1 < s.size() && s[pos + 1] == '=') {
            field.contains = true;
            pos += 2;
        } else if (pos < s.size() && s[pos] == '=') {
            pos += 1;
        } else {
            // Starts again from the key and runs to the next blank, so the message quotes the
            // whole token and not just the part before a stray quote or ~.
            size_t tokenEnd = keyStart;
            while (tokenEnd < s.size() && !isSpace(s[tokenEnd]))
                ++tokenEnd;
            fail(field.line, where + ": expected key=value, got " +
                                 quoted(s.substr(keyStart, tokenEnd - keyStart)));
            return false;
        }
        if (field.key.empty()) {
            fail(field.line, where + ": expected a field name before \"=\"");
            return false;
        }

        std::vector<std::string> keys;
        const KeySpec *keySpec = nullptr;
        for (const KeySpec &candidate : stepForm.keys) {
            keys.push_back(candidate.key);
            if (field.key == candidate.key) keySpec = &candidate;
        }
        if (keySpec == nullptr) {
            fail(field.line, where + ": unknown field " + quoted(field.key) +
                                 suggestion(field.key, keys) +
                                 (keys.empty() ? std::string("; it takes no fields")
                                               : "; expected one of: " + joined(keys)));
            return false;
        }

        // The value.
        bool fromFile = false;
        std::string value;
        // Single quotes take everything up to the next single quote literally, backslashes
        // included. Double quotes know the escapes below and refuse others, so a mistyped one is
        // not silently kept.
        if (pos < s.size() && (s[pos] == '"' || s[pos] == '\'')) {
            char quote = s[pos];
            size_t open = pos++;
            bool closed = false;
            while (pos < s.size()) {
                char c = s[pos];
                if (c == '\n' && quote == '"') {
                    // A continued line inside double quotes keeps its line break.
                    value += c;
                    ++pos;
                    continue;
                }
                if (c == quote) {
                    closed = true;
                    ++pos;
                    break;
                }
                // An escape takes two characters at once, so an escaped quote is not seen by the
                // closing test above.
                if (c == '\\' && quote == '"' && pos + 1 < s.size()) {
                    char next = s[pos + 1];
                    switch (next) {
                        case '"':
                            value += '"';
                            break;
                        case '\\':
                            value += '\\';
                            break;
                        case 'n':
                            value += '\n';
                            break;
                        case 't':
                            value += '\t';
                            break;
                        case 'r':
                            value += '\r';
                            break;
                        default:
                            fail(line.lineAt(pos),
                                 where + ": " + field.key + ": unknown escape \\" +
                                     std::string(1, next) + " (known: \\\" \\\\ \\n \\t \\r)");
                            return false;
                    }
                    pos += 2;
                    continue;
                }
                value += c;
                ++pos;
            }
            if (!closed) {
                fail(line.lineAt(open), where + ": the quoted value of " + field.key +
                                            " is not closed on this line (a closing " +
                                            std::string(1, quote) + " was expected)");
                return false;
            }
            // Without this rule "b" in name="a"b would be read as the start of another field and
            // give a misleading error.
            if (pos < s.size() && !isSpace(s[pos])) {
                fail(line.lineAt(pos),
                     where + ": expected a space after the closing quote of " + field.key);
                return false;
            }
        } else {
            size_t valueStart = pos;
            // An unquoted value runs to the next blank, so #, = and ~ inside it are plain
            // characters: data=a#b gives "a#b". Backslashes are kept as well, since escapes exist
            // only in double quotes.
            while (pos < s.size() && !isSpace(s[pos]))
                ++pos;
            value = s.substr(valueStart, pos - valueStart);
            if (value.find('"') != std::string::npos || value.find('\'') != std::string::npos) {
                fail(field.line, where + ": " + field.key +
                                     ": a quote inside an unquoted value; quote the whole "
                                     "value (\"...\" or '...')");
                return false;
            }
            // The @ has this meaning only without quotes; data="@x" is the two-character text
            // itself.
            if (!value.empty() && value[0] == '@') {
                fromFile = true;
                value.erase(0, 1);
                if (value.empty()) {
                    fail(field.line, where + ": " + field.key + ": expected a file name after @");
                    return false;
                }
            }
        }

        if (fromFile) {
            // Relative names start from the base folder given to the parser. Reading value[0] is
            // in bounds because an empty file name was refused above.
            std::string resolved = value[0] == '/' ? value : mBase + "/" + value;
            std::string content;
            std::string reason;
            if (!readFile(resolved, content, reason)) {
                fail(field.line, where + ": " + field.key + ": cannot read payload file " +
                                     quoted(value) + " (" + resolved + ": " + reason + ")");
                return false;
            }
            value = std::move(content);
        }

        // key~= may repeat: every one of them must hold.
        const Field *earlier = step.find(field.key);
        // Two fields with one key are accepted only when both use ~=. text~=a text~=b passes,
        // while text=a text~=b is refused in either order.
        if (earlier != nullptr && !(earlier->contains && field.contains)) {
            fail(field.line, where + ": field " + quoted(field.key) + " given twice");
            return false;
        }
        if (field.contains && (step.name != "expect" || keySpec->type != Type::Text)) {
            fail(field.line, where + ": " + field.key +
                                 "~= (contains) is only for the text "
                                 "fields of expectations; write " +
                                 field.key + "=...");
            return false;
        }
        // Message names travel in records that peers read as UTF-8.
        bool isName = field.key == "message" || (field.key == "name" && step.name != "app") ||
                      (step.name == "reply" && field.key == "to");
        // Checked before counters are filled in. That is enough, because replacing an ASCII
        // ${NAME} with digits cannot break a valid sequence. The reported byte is counted from 1
        // within the decoded value, not within the line.
        size_t bad = invalidUtf8At(value);
        if (isName && bad != std::string::npos) {
            fail(field.line, where + ": " + field.key +
                                 ": the message name is not valid UTF-8 (byte " +
                                 std::to_string(bad + 1) + ")");
            return false;
        }
        const std::string unknown = fromFile ? std::string() : unknownCounter(value);
        if (!unknown.empty()) {
            fail(field.line, where + ": " + field.key + ": unknown counter " +
                                 quoted("${" + unknown + "}") +
                                 (mBlocks.empty() ? " (it is used outside any repeat block)"
                                                  : " (no enclosing repeat counts with it)") +
                                 "; a payload file (@path) is sent as it is");
            return false;
        }
        // A value with a counter cannot be checked yet, so it is stored as written and both the
        // field and the step are marked; resolve() later fills in the number and calls
        // canonical(). Values without one are checked at once and fail while the file is being
        // read.
        field.usesCounter = !fromFile && namesCounter(value);
        if (field.usesCounter) step.usesCounter = true;
        if (!field.usesCounter && !canonical(*keySpec, value, where, field.line)) return false;
        field.value = std::move(value);
        step.fields.push_back(std::move(field));
        return true;
    }

    // Checks a value against its field type and rewrites it in place, so that getBool() and
    // getInt() can read it without checks of their own. Used by parseField() and, for values with
    // counters, by resolve(). On false the value is unchanged and the error recorded.
    bool canonical(const KeySpec &stepForm, std::string &value, const std::string &where,
                   int line) {
        const std::string prefix = where + ": " + stepForm.key + ": ";
        switch (stepForm.type) {
            case Type::Text:
                return true;
            case Type::Bool: {
                std::string lower = value;
                std::transform(lower.begin(), lower.end(), lower.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") {
                    value = "1";
                    return true;
                }
                if (lower == "0" || lower == "false" || lower == "no" || lower == "off") {
                    value = "0";
                    return true;
                }
                fail(line, prefix + "expected 1 or 0 (or true/false, yes/no, on/off), got " +
                               quoted(value));
                return false;
            }
            case Type::Int: {
                errno = 0;
                char *end = nullptr;
                long long number = value.empty() ? 0 : std::strtoll(value.c_str(), &end, 10);
                // strtoll skips leading blanks by itself, so a quoted " 5" is refused explicitly.
                // Trailing characters show up at *end, and a number too large for long long in
                // errno.
                bool whole = !value.empty() && end != nullptr && *end == '\0' &&
                             !isSpace(value[0]) && errno == 0;
                if (!whole || number > std::numeric_limits<int32_t>::max() ||
                    number < stepForm.min) {
                    std::string range =
                        stepForm.min >= 0 ? "a whole number, 0 or more" : "a whole number";
                    fail(line, prefix + "expected " + range + ", got " + quoted(value));
                    return false;
                }
                // Gives equal numbers equal text: "007" and "+7" are both stored as "7".
                value = std::to_string(number);
                return true;
            }
            case Type::Choice: {
                std::string choices = stepForm.choices;
                std::vector<std::string> options;
                std::stringstream stream(choices);
                std::string option;
                while (std::getline(stream, option, '|'))
                    options.push_back(option);
                // The comparison is exact, so unlike Bool values a choice written in capitals is
                // refused.
                if (std::find(options.begin(), options.end(), value) != options.end()) return true;
                std::string list;
                // Joins with commas and puts "or" before the last option: "caller|wrapper" reads
                // "caller or wrapper".
                for (size_t i = 0; i < options.size(); ++i)
                    list += (i == 0 ? "" : (i + 1 == options.size() ? " or " : ", ")) + options[i];
                fail(line, prefix + "expected " + list + ", got " + quoted(value));
                return false;
            }
        }
        return true;
    }

    // Rules that depend on several fields, run after the last one is parsed so that their order on
    // the line does not matter.
    bool checkStep(const Step &step, const StepSpec &stepForm) {
        const std::string where = step.name + (step.subject.empty() ? "" : " " + step.subject);
        if (step.name == "initialize") {
            // Returns before the table checks at the end. That loses nothing while the initialize
            // row has no required field and does not set needsAny; a required field added there
            // would go unchecked when xml= is given.
            if (step.has("xml")) {
                for (const Field &field : step.fields)
                    if (field.key != "xml" && field.key != "expect") {
                        fail(field.line, "initialize: xml= gives the whole command line; " +
                                             field.key + "= cannot be given with it");
                        return false;
                    }
                return true;
            }
            // app= is needed only without xml=, which the required mark in the table cannot
            // express.
            if (!step.has("app")) {
                fail(step.line,
                     "initialize: missing field app= (the application id, for example "
                     "app=demo.suite)");
                return false;
            }
        }
        // The two forms exclude each other: "reply none" sets step.flag in matchWords() and takes
        // no fields, while the plain form needs text=. An empty text= is enough, since only the
        // presence of the field is tested.
        if (step.name == "reply") {
            if (step.flag && !step.fields.empty()) {
                fail(step.line,
                     "reply none: takes no fields (it makes every reply a null "
                     "pointer)");
                return false;
            }
            if (!step.flag && !step.has("text")) {
                fail(step.line, "reply: missing field text= (or write: reply none)");
                return false;
            }
        }
        for (const KeySpec &key : stepForm.keys)
            if (key.required && !step.has(key.key)) {
                fail(step.line, where + ": missing field " + key.key + "=");
                return false;
            }
        // A bare "wrapper" would change nothing, so it fails with "expected at least one of:
        // sendResult=, initResult=".
        if (stepForm.needsAny && step.fields.empty()) {
            std::vector<std::string> keys;
            for (const KeySpec &key : stepForm.keys)
                keys.push_back(std::string(key.key) + "=");
            fail(step.line, where + ": expected at least one of: " + joined(keys));
            return false;
        }
        return true;
    }

    std::string mPath;
    std::string mBase;
    SessionError &mError;
    // The logical line being gathered. It is reset when a line starts without a pending
    // continuation, so its text survives between feed() calls.
    LogicalLine mCurrent;
    bool mContinuing = false;
    // The last line that ended in a backslash, which is where finish() reports a missing
    // continuation.
    int mContinuedFrom = 0;
    // Lines fed or skipped so far; the first line is 1.
    int mNumber = 0;
    std::vector<Step> mBlocks;  // open repeat blocks, outermost first
    // The counters of the open blocks, with the line of their repeat.
    std::map<std::string, int> mCounters;
};

}  // namespace

// Returns the first field with the key, so with a repeated key~= the others are reached only by
// walking fields. The pointer goes stale when fields changes.
const Field *Step::find(const std::string &key) const {
    for (const Field &field : fields)
        if (field.key == key) return &field;
    return nullptr;
}

std::string Step::get(const std::string &key, const std::string &fallback) const {
    const Field *field = find(key);
    return field != nullptr ? field->value : fallback;
}

// Relies on canonical() having reduced the value to "1" or "0". A field that still holds ${NAME}
// reads as false, so such a step has to go through resolveStep() first.
bool Step::getBool(const std::string &key, bool fallback) const {
    const Field *field = find(key);
    return field != nullptr ? field->value == "1" : fallback;
}

// No error check, since canonical() has verified the digits and the range. An unresolved ${NAME}
// would read as 0.
int64_t Step::getInt(const std::string &key, int64_t fallback) const {
    const Field *field = find(key);
    return field != nullptr ? std::strtoll(field->value.c_str(), nullptr, 10) : fallback;
}

std::string SessionError::describe() const {
    return line > 0 ? path + ":" + std::to_string(line) + ": " + message : path + ": " + message;
}

// Here path only labels errors and the session; the text is not read from it. Payload files are
// looked up in baseFolder.
std::optional<Session> parseSessionText(const std::string &path, const std::string &text,
                                        const std::string &baseFolder, SessionError &error) {
    Parser parser(path, baseFolder, error);
    return parser.parse(text);
}

// "-" reads standard input and takes payload files relative to the current folder; for a named
// file they are relative to the folder it is in.
std::optional<Session> parseSession(const std::string &path, SessionError &error) {
    std::string content;
    if (path == "-") {
        // Bounded as a session file is.
        char buffer[65536];
        // The last, shorter block makes read() fail although it delivered bytes, so gcount() is
        // tested as well; otherwise the end of the input would be lost. The next call delivers
        // nothing and ends the loop.
        while (std::cin.read(buffer, sizeof buffer) || std::cin.gcount() > 0) {
            content.append(buffer, static_cast<size_t>(std::cin.gcount()));
            if (content.size() > kMaxSessionBytes) {
                error.path = "<stdin>";
                error.line = 0;
                error.message = "larger than " + std::to_string(kMaxSessionBytes) + " bytes";
                return std::nullopt;
            }
        }
        return parseSessionText("<stdin>", content, ".", error);
    }
    std::string reason;
    if (!readFile(path, content, reason)) {
        error.path = path;
        error.line = 0;
        error.message = "cannot read the session file (" + reason + ")";
        return std::nullopt;
    }
    return parseSessionText(path, content, folderOf(path), error);
}

}  // namespace plexor_host

namespace plexor_host {

// The parser made here only carries the path and the error target for resolve(). No payload file
// is read at this stage, so its base folder has no effect. On success error is left untouched.
bool resolveStep(const Step &step, const std::vector<std::pair<std::string, int64_t>> &counters,
                 const std::string &path, Step &out, SessionError &error) {
    Parser parser(path, ".", error);
    return parser.resolve(step, counters, out);
}

// error is declared before parser, which keeps a reference to it, so it is built first and
// destroyed last. State lives on the heap, which keeps that address fixed.
struct SessionReader::State {
    State(std::string path, std::string base) : parser(std::move(path), std::move(base), error) {}
    SessionError error;
    Parser parser;
};

SessionReader::SessionReader(std::string path, std::string baseFolder)
    : mState(std::make_unique<State>(std::move(path), std::move(baseFolder))) {}

// Defined here because the unique_ptr needs the complete State type to delete it.
SessionReader::~SessionReader() = default;

// The caller's error is written only when the result is Error, and out only when it is Step. Block
// and line state persist between calls, so lines must be fed in file order.
SessionReader::Result SessionReader::feed(const std::string &line, Step &out, SessionError &error) {
    Result result = mState->parser.feed(line, out);
    if (result == Result::Error) error = mState->error;
    return result;
}

// To be called after the last line; feed() cannot tell that a block or a continued line will stay
// open.
bool SessionReader::finish(SessionError &error) {
    if (mState->parser.finish()) return true;
    error = mState->error;
    return false;
}

int SessionReader::lineNumber() const {
    return mState->parser.lineNumber();
}

void SessionReader::skipLine() {
    mState->parser.skipLine();
}

}  // namespace plexor_host
