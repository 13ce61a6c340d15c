// The records a session compares as field lists (see RecordFields.h).
//
// A framework record's payload is read with libxml2 only to tell a
// synchronous applet message; the session runner sets the library up before
// any thread uses it.
//
// Threads: pure functions of their arguments; any thread.
#include "RecordFields.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <memory>

#include "Trace.h"

namespace plexor_host {

std::string flagText(bool value) {
    return value ? "1" : "0";
}

// A missing key and an empty value look the same to the caller, so an expectation of an empty text
// also holds for a field the record lacks.
std::string lookup(const Fields &fields, const std::string &key) {
    for (const auto &field : fields)
        if (field.first == key) return field.second;
    return std::string();
}

// Line breaks become one space each, so the length is unchanged and 120 bytes still fit whole. A
// 300-byte text gives its first 120 bytes, then ...\" (300 bytes) after them.
std::string shortened(const std::string &text) {
    const size_t limit = 120;
    std::string flat;
    for (char c : text)
        flat += (c == '\n' || c == '\r') ? ' ' : c;
    if (flat.size() <= limit) return "\"" + flat + "\"";
    return "\"" + flat.substr(0, limit) + "...\" (" + std::to_string(text.size()) + " bytes)";
}

// The keys are matched as text by describeRecord and by the expectations of a session, so renaming
// one here silently turns its lookups into empty strings.
Fields hostFields(const SentMessage &msg) {
    return {{"recordVersion", std::to_string(msg.recordVersion)},
            {"targetType", msg.targetType},
            {"targetID", msg.targetID},
            {"targetVersion", msg.targetVersion},
            {"targetInstanceID", msg.targetInstanceID},
            {"sourceID", msg.sourceID},
            {"sourceVersion", msg.sourceVersion},
            {"sourceInstanceID", msg.sourceInstanceID},
            {"message", msg.message},
            {"xmlData", msg.xmlData},
            {"requestID", msg.requestID},
            {"isAsync", flagText(msg.isAsync)},
            {"enableLog", flagText(msg.enableLog)},
            {"mainThread", flagText(msg.mainThread)},
            {"isMsgExternal", flagText(msg.isMsgExternal)}};
}

Fields frameworkFields(const tarvik_stub::SentRecord &record) {
    return {{"name", record.name},
            {"data", record.data},
            {"appID", record.appID},
            {"appVersion", record.appVersion},
            {"noForward", flagText(record.noForward != 0)}};
}

// The result of identityText is compared with "-" so that a record without an identity gets no
// stray dash. A subject other than host, framework or log is described as a launch.
std::string describeRecord(const std::string &subject, const Fields &r) {
    if (subject == "host") {
        std::string target = identityText(lookup(r, "targetID"), lookup(r, "targetVersion"),
                                          lookup(r, "targetInstanceID"));
        return lookup(r, "message") + " to " + lookup(r, "targetType") +
               (target == "-" ? "" : " " + target);
    }
    if (subject == "framework") {
        std::string application = identityText(lookup(r, "appID"), lookup(r, "appVersion"), "");
        return lookup(r, "name") + " -> " +
               (application == "-" ? std::string("(no application named)") : application);
    }
    if (subject == "log")
        return "[" + lookup(r, "level") + "] " + lookup(r, "component") + ": " +
               shortened(lookup(r, "text"));
    return "launch " + lookup(r, "id") + " focus=" + lookup(r, "focus") +
           " cmdLine=" + shortened(lookup(r, "cmdLine"));
}

namespace {

struct XmlDocFree {
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};

struct XmlTextFree {
    void operator()(xmlChar *text) const { xmlFree(text); }
};

// Searches depth first in document order: the node itself, then its descendants, then its next
// siblings. A null node gives nullptr, so a document without a root element needs no check by the
// caller.
xmlNode *firstElement(xmlNode *node, const char *name) {
    for (; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) continue;
        if (xmlStrcmp(node->name, reinterpret_cast<const xmlChar *>(name)) == 0) return node;
        if (xmlNode *inner = firstElement(node->children, name)) return inner;
    }
    return nullptr;
}

// Looks at direct children only and takes the first match. An absent child and an empty one both
// give an empty string.
std::string childText(xmlNode *parent, const char *name) {
    for (xmlNode *child = parent->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE ||
            xmlStrcmp(child->name, reinterpret_cast<const xmlChar *>(name)) != 0)
            continue;
        // xmlNodeGetContent allocates the text it returns; the result string is copied from it
        // before the pointer frees it.
        std::unique_ptr<xmlChar, XmlTextFree> text(xmlNodeGetContent(child));
        return text ? reinterpret_cast<const char *>(text.get()) : "";
    }
    return std::string();
}

}  // namespace

// Has three outcomes: nullopt when no worker message is due, a name, or an empty string when the
// payload does not parse, has no command element or names no message. A caller must therefore tell
// nullopt from empty.
std::optional<std::string> workerMessageOf(const std::string &name, const std::string &data) {
    const std::string prefix = "tarvik.SuiteMessage.";
    // The type is accepted with or without the prefix:
    // "tarvik.SuiteMessage.orbc.core.AppletMessage" and "orbc.core.AppletMessage" are treated
    // alike.
    std::string type =
        name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : name;
    if (type != "orbc.core.AppletMessage" || data.size() > static_cast<size_t>(INT32_MAX))
        return std::nullopt;
    // The options forbid network access while parsing and keep libxml2 from printing errors about
    // a malformed payload.
    std::unique_ptr<xmlDoc, XmlDocFree> doc(
        xmlReadMemory(data.data(), static_cast<int>(data.size()), nullptr, nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) return std::string();
    xmlNode *command = firstElement(xmlDocGetRootElement(doc.get()), "command");
    if (command == nullptr) return std::string();
    // Only the exact text "true" makes the command asynchronous; a missing isAsync or a value such
    // as "1" counts as synchronous.
    if (childText(command, "isAsync") == "true") return std::nullopt;
    return childText(command, "message");
}

// Zero means that the record matches. The count does not depend on why, which may be null when
// only the number is wanted; otherwise its old text is replaced.
size_t mismatches(const Step &step, const Fields &record, std::string *why) {
    size_t count = 0;
    if (why != nullptr) why->clear();
    for (const Field &field : step.fields) {
        // A timeout bounds the waiting and is no part of a record; compared, it would count as a
        // mismatch.
        if (field.key == "timeout") continue;
        std::string value = lookup(record, field.key);
        bool ok =
            field.contains ? value.find(field.value) != std::string::npos : value == field.value;
        if (ok) continue;
        ++count;
        if (why == nullptr) continue;
        *why += (why->empty() ? "" : ", ") + field.key + " is " + shortened(value) + ", expected " +
                (field.contains ? "it to contain " : "") + shortened(field.value);
    }
    return count;
}

}  // namespace plexor_host
