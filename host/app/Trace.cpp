// Trace: text and JSON forms of the events of a session (see Trace.h).
#include "Trace.h"

#include "Chart.h"
#include "JsonText.h"
#include "LevelNames.h"

#include <cstdio>
#include <sstream>

namespace plexor_host {

namespace {

// The strings are the parameters of terminal colour sequences; paint puts them between the escape
// prefix and the closing "m", so "1;31" gives bold and red in one sequence.
const char *const kBold = "1";
const char *const kDim = "2";
const char *const kRed = "1;31";
const char *const kGreen = "32";
const char *const kYellow = "33";
const char *const kMagenta = "35";
const char *const kCyan = "36";

// Width of the label column under a step.
const size_t kLabelWidth = 16;
// Five spaces, which with the 16 of the label column put the text under a step after 21
// characters.
const char *const kIndent = "     ";

// Builds one JSON object as text, with members in the order they are added; a key added twice is
// written twice. The constructor adds "event", so the text already holds the opening brace and a
// member by the time anything else is appended or str is called.
class JsonObject {
public:
    explicit JsonObject(const std::string &event) { add("event", event); }
    JsonObject &add(const std::string &key, const std::string &value) {
        return raw(key, jsonString(value));
    }
    // Needed beside the std::string overload: a string literal converts to bool more readily than
    // to std::string, so without this one it would be written as true.
    JsonObject &add(const std::string &key, const char *value) {
        return raw(key, jsonString(value));
    }
    JsonObject &add(const std::string &key, long long value) {
        return raw(key, std::to_string(value));
    }
    // Without an int overload, an int argument would be ambiguous between long long and bool and
    // would not compile.
    JsonObject &add(const std::string &key, int value) { return raw(key, std::to_string(value)); }
    JsonObject &add(const std::string &key, bool value) {
        return raw(key, value ? "true" : "false");
    }
    // Appends `json` unchanged, so the caller must pass valid JSON, such as null or a finished
    // array; only the key is escaped here. The empty check opens the object for the first member
    // and writes a comma before later ones: {"event":"info","text":"x"}.
    JsonObject &raw(const std::string &key, const std::string &json) {
        mText += (mText.empty() ? "{" : ",") + jsonString(key) + ":" + json;
        return *this;
    }
    // The closing brace goes on the returned copy, so the object itself stays open for more
    // members.
    std::string str() const { return mText + "}"; }

private:
    std::string mText;
};

std::string withoutTrailingNewlines(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// A level without a name is shown as its decimal number.
std::string levelName(int level) {
    const char *name = logLevelName(level);
    return name != nullptr ? name : std::to_string(level);
}

// Payloads come from outside: control bytes other than line breaks and tabs
// are shown as \xNN, so a payload cannot drive the terminal.
std::string visible(const std::string &text) {
    std::string out;
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the < 0x20 test;
        // the cast keeps them out of it, so UTF-8 text comes through unchanged. A carriage return
        // is escaped, as \x0d.
        unsigned char byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string identityText(const std::string &id, const std::string &version,
                         const std::string &instance) {
    if (id.empty() && version.empty() && instance.empty()) return "-";
    std::string text = id;
    // The slash for the version is written even when only the instance is set, so each part keeps
    // its place: id "a" with instance "3" gives "a//3".
    if (!version.empty() || !instance.empty()) text += "/" + version;
    if (!instance.empty()) text += "/" + instance;
    return text;
}

std::string jsonString(const std::string &text) {
    std::string out = "\"";
    appendJsonEscaped(out, text);
    return out + "\"";
}

// The stream is held by reference and must outlive the Trace.
Trace::Trace(TraceOptions options, std::ostream &out) : mOptions(options), mOut(out) {}

// Uses no member state, which lets log call it before taking the lock. The text must begin with
// one of the prefixes, compared byte for byte; rfind with position 0 tests only the start of the
// text.
bool Trace::isRouteTableRecord(const LogCall &call) {
    if (call.level != 10 || call.component != "MessageRouter") return false;
    for (const char *start :
         {"Internal Route table:", "Enternal Route table:", "External Route table:",
          "Applets registered for Msg type ", "TargetID = ", "TargetAppID = "})
        if (call.text.rfind(start, 0) == 0) return true;
    return false;
}

// Callers hold mMutex. Whatever is printed ends a run of notes, so note sets the flag again after
// its own call. The text goes out as given: callers escape payloads first, through paint,
// labelled, visible or jsonString. The flush makes each line appear at once.
void Trace::line(const std::string &text) {
    mLastWasNote = false;
    mOut << text << '\n';
    mOut.flush();
}

std::string Trace::paint(const char *code, const std::string &text) const {
    // Escaping comes before the colour codes are added; the other way round, the escape bytes of
    // the codes would themselves be turned into \x1b.
    std::string safe = visible(text);
    if (!mOptions.color || safe.empty()) return safe;
    return std::string("\033[") + code + "m" + safe + "\033[0m";
}

// The label in its column, then `text`; further lines of `text` line up under
// its first one.
std::string Trace::labelled(const char *code, const std::string &label,
                            const std::string &text) const {
    std::string padded = label;
    // A label longer than the column is kept whole and pushes only the first line of its text to
    // the right.
    if (padded.size() < kLabelWidth) padded.append(kLabelWidth - padded.size(), ' ');
    std::string indent = std::string(kIndent) + std::string(kLabelWidth, ' ');
    std::string body;
    for (char c : visible(text)) {
        body += c;
        // A trailing line break would leave a line of bare indentation, which is why record
        // payloads and log texts are stripped before they get here.
        if (c == '\n') body += indent;
    }
    return kIndent + paint(code, padded) + body;
}

void Trace::info(const std::string &text) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mOptions.quiet) return;
    if (mOptions.format == TraceFormat::Json)
        line(JsonObject("info").add("text", text).str());
    else
        line(paint(kDim, "plexor-host: " + text));
}

// The chart is not owned and must stay valid until another pointer or null replaces it. Its add
// runs while mMutex is held, so events reach it in the order they are printed, and it must not
// call back into this Trace, as the mutex is not recursive.
void Trace::setChart(Chart *chart) {
    std::lock_guard<std::mutex> lock(mMutex);
    mChart = chart;
}

void Trace::step(const std::string &file, const Step &step) {
    std::lock_guard<std::mutex> lock(mMutex);
    // The chart is fed before the quiet check, so it receives the event even when nothing is
    // printed.
    if (mChart != nullptr) mChart->add({{"event", "step"}, {"line", std::to_string(step.line)}});
    if (mOptions.quiet) return;
    if (mOptions.format == TraceFormat::Json) {
        line(JsonObject("step")
                 .add("file", file)
                 .add("line", step.line)
                 .add("step", step.name)
                 .add("text", step.text)
                 .str());
        return;
    }
    std::string text;
    for (char c : step.text) {
        text += c;
        if (c == '\n') text += "        ";
    }
    line("");
    line(paint(kBold, "line " + std::to_string(step.line) + "  " + text));
}

void Trace::note(const std::string &file, const Step &step) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mOptions.quiet) return;
    if (mOptions.format == TraceFormat::Json) {
        line(JsonObject("note")
                 .add("file", file)
                 .add("line", step.line)
                 .add("text", step.text)
                 .str());
        return;
    }
    // Only the first note of a run gets a blank line above it; line("") also clears the flag,
    // which the last statement sets again.
    if (!mLastWasNote) line("");
    line(paint(kYellow, "## " + step.text));
    mLastWasNote = true;
}

// A missing value stays distinct from an empty one in each form: the chart event has no "value"
// key, JSON has null, and text shows null without quotes. `quote` affects the text form only; in
// JSON a present value is a string, so the number 0 appears as "0".
void Trace::result(const Step &step, const std::string &call,
                   const std::optional<std::string> &value, bool quote) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mChart != nullptr) {
        Chart::Event event = {{"event", "result"}, {"call", call}};
        if (value) event["value"] = *value;
        mChart->add(event);
    }
    if (mOptions.quiet) return;
    if (mOptions.format == TraceFormat::Json) {
        JsonObject object("result");
        object.add("line", step.line).add("call", call);
        if (value)
            object.add("value", *value);
        else
            object.raw("value", "null");
        line(object.str());
        return;
    }
    // The missing value is tested first, so the optional is dereferenced only when it holds
    // something.
    std::string shown = !value ? std::string("null") : quote ? "\"" + *value + "\"" : *value;
    line(labelled(kYellow, call, "returned " + shown));
}

void Trace::hostRecord(const SentMessage &msg, bool inbound, int lateFrom) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mChart != nullptr)
        mChart->add({{"event", inbound ? "processMessage" : "host"},
                     {"sourceID", msg.sourceID},
                     {"targetID", msg.targetID},
                     {"message", msg.message},
                     {"xmlData", msg.xmlData}});
    if (mOptions.quiet) return;
    if (mOptions.format == TraceFormat::Json) {
        JsonObject object(inbound ? "processMessage" : "host");
        if (lateFrom > 0) object.add("lateFrom", lateFrom);
        line(object.add("recordVersion", msg.recordVersion)
                 .add("targetType", msg.targetType)
                 .add("targetID", msg.targetID)
                 .add("targetVersion", msg.targetVersion)
                 .add("targetInstanceID", msg.targetInstanceID)
                 .add("sourceID", msg.sourceID)
                 .add("sourceVersion", msg.sourceVersion)
                 .add("sourceInstanceID", msg.sourceInstanceID)
                 .add("message", msg.message)
                 .add("xmlData", msg.xmlData)
                 .add("requestID", msg.requestID)
                 .add("isAsync", msg.isAsync)
                 .add("enableLog", msg.enableLog)
                 .add("mainThread", msg.mainThread)
                 .add("isMsgExternal", msg.isMsgExternal)
                 .str());
        return;
    }
    std::string target = identityText(msg.targetID, msg.targetVersion, msg.targetInstanceID);
    // A target without id, version and instance leaves just its type after the arrow, while a
    // source without them is shown as "-".
    std::string text = msg.message + "  " +
                       identityText(msg.sourceID, msg.sourceVersion, msg.sourceInstanceID) +
                       " -> " + msg.targetType + (target == "-" ? "" : " " + target);
    std::string flags;
    auto addFlag = [&flags](bool set, const char *name) {
        if (set) flags += (flags.empty() ? "" : " ") + std::string(name);
    };
    addFlag(msg.isAsync, "async");
    addFlag(msg.mainThread, "mainThread");
    addFlag(msg.isMsgExternal, "external");
    // Shown when logging is off, the reverse of the field, so a record with enableLog set carries
    // no flag for it.
    addFlag(!msg.enableLog, "noLog");
    if (!msg.requestID.empty())
        flags += (flags.empty() ? "" : " ") + ("requestID=" + msg.requestID);
    // Version 2 is taken as the usual case and left out; any other is spelled out, for example
    // "recordVersion=1".
    if (msg.recordVersion != 2)
        flags +=
            (flags.empty() ? "" : " ") + ("recordVersion=" + std::to_string(msg.recordVersion));
    if (!flags.empty()) text += "  [" + flags + "]";
    if (!msg.xmlData.empty()) text += "\n" + withoutTrailingNewlines(msg.xmlData);
    line(labelled(inbound ? kYellow : kCyan, inbound ? "to plug-in" : "to host", text));
    // Printed under the same lock as the record, so no other event can come between the two.
    if (lateFrom > 0)
        line(labelled(kRed, "late",
                      "sent for the step of line " + std::to_string(lateFrom) +
                          ", after that step stopped waiting for it"));
}

void Trace::frameworkRecord(const tarvik_stub::SentRecord &record, bool inbound) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mChart != nullptr)
        mChart->add({{"event", inbound ? "deliver" : "framework"},
                     {"name", record.name},
                     {"appID", record.appID},
                     {"data", record.data}});
    if (mOptions.quiet) return;
    if (mOptions.format == TraceFormat::Json) {
        line(JsonObject(inbound ? "deliver" : "framework")
                 .add("name", record.name)
                 .add("data", record.data)
                 .add("appID", record.appID)
                 .add("appVersion", record.appVersion)
                 .add("noForward", record.noForward != 0)
                 .str());
        return;
    }
    // Both parts empty gives a phrase instead of the "-" that identityText would return.
    std::string application = record.appID.empty() && record.appVersion.empty()
                                  ? std::string("(no application named)")
                                  : identityText(record.appID, record.appVersion, "");
    std::string text = record.name + (inbound ? "  from " : " -> ") + application;
    if (record.noForward != 0) text += "  [noForward]";
    if (!record.data.empty()) text += "\n" + withoutTrailingNewlines(record.data);
    line(labelled(inbound ? kYellow : kMagenta, inbound ? "to plug-in" : "to framework", text));
}

void Trace::detail(const Step &step, const std::string &label, const std::string &text) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mOptions.quiet) return;
    if (mOptions.format == TraceFormat::Json) {
        line(JsonObject("detail")
                 .add("line", step.line)
                 .add("label", label)
                 .add("text", text)
                 .str());
        return;
    }
    line(labelled(kDim, label, text));
}

void Trace::log(const LogCall &call) {
    bool table = isRouteTableRecord(call);
    std::lock_guard<std::mutex> lock(mMutex);
    if (mOptions.quiet) return;
    // With showLog every record passes; without it, only route-table records do, and only when
    // showTables is set.
    if (!mOptions.showLog && !(table && mOptions.showTables)) return;
    std::string text = withoutTrailingNewlines(call.text);
    if (mOptions.format == TraceFormat::Json) {
        // The event name follows the option, not the record: a route-table record is a "log" event
        // when showLog is on, and a "table" event otherwise.
        line(JsonObject(mOptions.showLog ? "log" : "table")
                 .add("level", call.level)
                 .add("module", call.module)
                 .add("component", call.component)
                 .add("text", text)
                 .str());
        return;
    }
    if (!mOptions.showLog) {
        line(labelled(kDim, "route table", text));
        return;
    }
    line(labelled(
        kDim, "log",
        "[" + levelName(call.level) + "] " + call.module + "/" + call.component + ": " + text));
}

void Trace::check(const std::string &file, const Step &step, bool ok, const std::string &detail) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Failed checks pass even in quiet mode; JSON then writes the same event as usual.
    if (mOptions.quiet && ok) return;
    if (mOptions.format == TraceFormat::Json) {
        line(JsonObject("check")
                 .add("file", file)
                 .add("line", step.line)
                 .add("ok", ok)
                 .add("text", step.text)
                 .add("detail", detail)
                 .str());
        return;
    }
    if (mOptions.quiet) {
        // Quiet mode printed no step heading, so this line carries the file, line number and step
        // text itself. The parts outside paint go through visible here because line does not
        // escape.
        line(paint(kRed, "FAIL") + " " + visible(file) + ":" + std::to_string(step.line) + ": " +
             visible(step.text) + (detail.empty() ? "" : "\n     " + visible(detail)));
        return;
    }
    line(labelled(ok ? kGreen : kRed, ok ? "ok" : "FAIL", detail));
}

// Ignores quiet, and prints nothing in the text form.
void Trace::problem(const std::string &text) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mOptions.format == TraceFormat::Json) line(JsonObject("error").add("text", text).str());
}

void Trace::summary(int checks, int failed, const std::vector<Failure> &failures, int unusable) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mOptions.format == TraceFormat::Json) {
        std::string list = "[";
        for (size_t i = 0; i < failures.size(); ++i) {
            list += (i == 0 ? "" : ",") + JsonObject("failure")
                                              .add("where", failures[i].where)
                                              .add("text", failures[i].what)
                                              .add("detail", failures[i].detail)
                                              .str();
        }
        list += "]";
        // "unusable" only when there were such lines: the summary of a
        // session file stays as it was.
        JsonObject summary("summary");
        summary.add("checks", checks).add("failed", failed);
        if (unusable > 0) summary.add("unusable", unusable);
        line(summary.raw("failures", list).str());
        return;
    }
    if (!mOptions.quiet) line("");
    const std::string bad = unusable == 0
                                ? std::string()
                                : std::to_string(unusable) + (unusable == 1 ? " line" : " lines") +
                                      " of standard input could not run; ";
    if (failed == 0) {
        // Lines that could not run turn the message red even though no check failed: with 3 checks
        // and 2 such lines it reads "2 lines of standard input could not run; 3 checks, all held".
        const std::string held =
            std::to_string(checks) + " check" + (checks == 1 ? "" : "s") + ", all held";
        line(paint(bad.empty() ? kGreen : kRed, "plexor-host: " + bad + held));
        return;
    }
    // `failed` counts all failures while the list may be capped: 150 failures with 100 kept adds
    // "(the first 100 shown)".
    line(paint(kRed, "plexor-host: " + bad + std::to_string(failed) + " of " +
                         std::to_string(checks) + " checks failed" +
                         (static_cast<size_t>(failed) > failures.size()
                              ? " (the first " + std::to_string(failures.size()) + " shown)"
                              : std::string()) +
                         ":"));
    for (const Failure &failure : failures)
        line("  " + visible(failure.where + ": " + failure.what) +
             (failure.detail.empty() ? "" : "\n      " + visible(failure.detail)));
}

}  // namespace plexor_host
