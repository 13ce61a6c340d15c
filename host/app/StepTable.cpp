// StepTable: the steps of a session file and the parser's text helpers (see
// StepTable.h).
#include "StepTable.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace plexor_host::session {

namespace {

// Texts from the file quoted in an error message are cut to this many bytes.
const size_t kMaxQuoted = 80;

KeySpec text(const char *key, bool required = false) {
    return {key, Type::Text, required, nullptr, 0};
}
KeySpec flag(const char *key) {
    return {key, Type::Bool, false, nullptr, 0};
}
KeySpec number(const char *key, int64_t min = std::numeric_limits<int32_t>::min()) {
    return {key, Type::Int, false, nullptr, min};
}
KeySpec choice(const char *key, const char *choices) {
    return {key, Type::Choice, false, choices, 0};
}

std::vector<KeySpec> hostRecordKeys() {
    return {text("targetType"),       text("targetID"),      text("targetVersion"),
            text("targetInstanceID"), text("sourceID"),      text("sourceVersion"),
            text("sourceInstanceID"), text("message"),       text("xmlData"),
            text("requestID"),        flag("isAsync"),       flag("enableLog"),
            flag("mainThread"),       flag("isMsgExternal"), number("recordVersion")};
}

}  // namespace

const std::vector<StepSpec> &stepSpecs() {
    static const std::vector<StepSpec> specs = [] {
        std::vector<StepSpec> all;
        all.push_back(
            {"initialize",
             nullptr,
             {text("app"), text("service"), text("applet"), text("version"), text("instance"),
              text("dir"), text("highDPI"), text("xml"), number("expect")},
             false});
        std::vector<KeySpec> send = hostRecordKeys();
        send.push_back(text("expect"));
        for (KeySpec &key : send)
            if (std::strcmp(key.key, "message") == 0) key.required = true;
        all.push_back({"send", nullptr, send, false});
        all.push_back({"deliver",
                       nullptr,
                       {text("name", true), text("data"), text("appID"), text("appVersion"),
                        flag("noForward"), choice("thread", "caller|wrapper")},
                       false});
        all.push_back({"app",
                       nullptr,
                       {text("id", true), text("path"), flag("installed"), flag("running"),
                        flag("launch"), number("pid"), number("pathLength")},
                       false});
        all.push_back({"wrapper", nullptr, {number("sendResult"), number("initResult")}, true});
        all.push_back({"host",
                       nullptr,
                       {flag("logFunction"), flag("releaseFn"), number("sendDelay", 0)},
                       true});
        all.push_back({"reply", nullptr, {text("to"), text("text")}, false});
        all.push_back({"wait",
                       nullptr,
                       {number("host", 0), number("framework", 0), number("timeout", 0)},
                       false});
        all.push_back({"finalize", nullptr, {number("expect")}, false});
        all.push_back({"note", nullptr, {}, false});
        all.push_back({"repeat", nullptr, {text("counter")}, false});
        all.push_back({"end", nullptr, {}, false});
        std::vector<KeySpec> host = hostRecordKeys();
        host.push_back(number("timeout", 0));
        all.push_back({"expect", "host", host, false});
        all.push_back({"expect",
                       "framework",
                       {text("name"), text("data"), text("appID"), text("appVersion"),
                        flag("noForward"), number("timeout", 0)},
                       false});
        all.push_back({"expect",
                       "log",
                       {number("level"), text("module"), text("component"), text("text"),
                        number("timeout", 0)},
                       false});
        all.push_back({"expect",
                       "launch",
                       {text("id"), flag("focus"), text("cmdLine"), number("timeout", 0)},
                       false});
        all.push_back({"expect", "logfile", {text("text", true), number("timeout", 0)}, false});
        return all;
    }();
    return specs;
}

const char *const kSubjects = "host, framework, log, launch or logfile";

std::string quoted(const std::string &text) {
    if (text.size() <= kMaxQuoted) return "\"" + text + "\"";
    size_t cut = kMaxQuoted;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;  // not inside a UTF-8 sequence
    return "\"" + text.substr(0, cut) + "...\" (" + std::to_string(text.size()) + " bytes)";
}

namespace {

size_t editDistance(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t above = row[j];
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

std::string suggestion(const std::string &word, const std::vector<std::string> &candidates) {
    std::string best;
    size_t bestDistance = 3;
    for (const std::string &candidate : candidates) {
        size_t distance = editDistance(word, candidate);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = candidate;
        }
    }
    return best.empty() ? std::string() : " (did you mean " + quoted(best) + "?)";
}

std::string joined(const std::vector<std::string> &words) {
    std::string out;
    for (const std::string &word : words)
        out += (out.empty() ? "" : ", ") + word;
    return out;
}

}  // namespace plexor_host::session
