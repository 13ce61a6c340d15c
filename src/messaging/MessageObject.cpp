// MessageObject: reading and writing the command document, and the two
// conversions to and from the host record. Every parser is local to the call
// that needs it, so distinct objects can be used on distinct threads.
#include "messaging/MessageObject.h"

#include <cstring>
#include <exception>

#include "utils/XMLParser.h"

namespace {

const char *const kDefaultTargetType = "Invalid";

// The field elements of the command document in the order they are read.
enum Field {
    kRequestID,
    kTargetType,
    kTargetID,
    kTargetVersion,
    kTargetInstanceID,
    kSourceID,
    kSourceVersion,
    kSourceInstanceID,
    kMessage,
    kXmlData,
    kIsAsync,
    kEnableLog,
    kMainThread,
    kFieldCount
};

// Element names and the query that reads each, indexed by Field.
const char *const kFieldNames[kFieldCount] = {
    "requestID", "targetType",    "targetID",         "targetVersion", "targetInstanceID",
    "sourceID",  "sourceVersion", "sourceInstanceID", "message",       "xmlData",
    "isAsync",   "enableLog",     "mainThread",
};
const char *const kFieldQueries[kFieldCount] = {
    "//command/requestID",     "//command/targetType",       "//command/targetID",
    "//command/targetVersion", "//command/targetInstanceID", "//command/sourceID",
    "//command/sourceVersion", "//command/sourceInstanceID", "//command/message",
    "//command/xmlData",       "//command/isAsync",          "//command/enableLog",
    "//command/mainThread",
};

// What reading one field found: the string value of its first node (for
// xmlData, the markup of that node's first child).
struct FieldValue {
    bool found = false;
    std::string text;
};

// Every child element of every `command` element, in document order.
const char *const kAllFieldsQuery = "//command/*";

// The first element of each field name among the children of `command`
// elements, in one query instead of one per field. Without any namespace
// declaration in the text no element is in a namespace, so the first child
// of each name is exactly the first node that field's own query finds.
// `nodes[f]` stays null for a field the document lacks.
void findFieldsInOnePass(TamberUtils::XMLParser &parser, TamberUtils::XMLNode (&nodes)[kFieldCount],
                         TamberUtils::XMLNodeList &list, int32_t (&indexes)[kFieldCount]) {
    int32_t count = 0;
    list = parser.getNodeListForXQuery(kAllFieldsQuery, &count);
    std::string tag;
    for (int32_t i = 0; i < count; ++i) {
        TamberUtils::XMLNode node = parser.getNodeAtIndexFromNodeList(list, i);
        if (node == nullptr || !parser.getNodeTag(node, tag)) continue;
        for (int f = 0; f < kFieldCount; ++f)
            if (nodes[f] == nullptr && tag == kFieldNames[f]) {
                nodes[f] = node;
                indexes[f] = i;
                break;
            }
    }
}

// Reads every field. The usual document, a `command` root holding the
// fields, is read by walking the root's children; any other by one query
// for all fields. A field found either way is read from its node; any other
// field is asked with its own query, which finds nothing then and reports
// so exactly as it always has.
void readFields(const std::string &xmlText, TamberUtils::XMLParser &parser,
                FieldValue (&values)[kFieldCount]) {
    TamberUtils::XMLNode nodes[kFieldCount] = {};
    int32_t indexes[kFieldCount] = {};
    TamberUtils::XMLNodeList list = nullptr;
    const bool walked =
        parser.getFirstChildElementsOfSoleRoot("command", kFieldNames, kFieldCount, nodes);
    if (!walked && xmlText.find("xmlns") == std::string::npos)
        findFieldsInOnePass(parser, nodes, list, indexes);

    for (int f = 0; f < kFieldCount; ++f) {
        FieldValue &value = values[f];
        if (f == kXmlData) {
            TamberUtils::XMLNode payload =
                nodes[f] != nullptr ? nodes[f] : parser.getNodeForXQuery(kFieldQueries[f]);
            if (payload != nullptr)
                value.found = parser.getNodeFirstChildString(payload, value.text);
        } else if (nodes[f] == nullptr) {
            value.found = parser.stringValueForXQuery(kFieldQueries[f], value.text);
        } else if (walked) {
            value.found = parser.getNodeStringValue(nodes[f], value.text);
        } else {
            value.found = parser.getNodeValueAtIndexFromNodeList(list, indexes[f], value.text);
        }
    }
}

// A text of a host record; a null pointer gives `fallback`.
void assignText(const char *text, const char *fallback, std::string &value) {
    value.assign(text != nullptr ? text : fallback);
}

const char *boolText(bool flag) {
    return flag ? "true" : "false";
}

}  // namespace

MessageObject::MessageObject() {
    setDefaults();
}

MessageObject::MessageObject(const std::string &xmlText) {
    setDefaults();
    if (xmlText.empty()) return;

    TamberUtils::XMLParser parser;
    if (!parser.initWithXMLString(xmlText)) return;

    FieldValue values[kFieldCount];
    readFields(xmlText, parser, values);
    std::string *const texts[] = {&requestID,     &targetType,       &targetID,
                                  &targetVersion, &targetInstanceID, &sourceID,
                                  &sourceVersion, &sourceInstanceID, &message};
    for (int f = kRequestID; f <= kMessage; ++f)
        if (values[f].found) *texts[f] = values[f].text;
    // Only the payload element's first child is taken: markup for an
    // element, escaped text for a text node.
    if (values[kXmlData].found) xmlData = values[kXmlData].text;

    // A flag reads as empty when its element is absent.
    auto flag = [&values](Field f) { return values[f].found ? values[f].text : std::string(); };
    isAsync = flag(kIsAsync) == "true";
    enableLog = flag(kEnableLog) != "false";
    mainThread = flag(kMainThread) == "true";
    // isMsgExternal is never taken from a document: only the plug-in itself
    // marks a message as coming from an external application.
}

MessageObject::MessageObject(const MessageStruct &msg) {
    assign(msg);
}

void MessageObject::assign(const MessageStruct &msg) {
    // A null text (which a valid record never has) gives the default.
    assignText(msg.targetType, kDefaultTargetType, targetType);
    assignText(msg.targetID, "", targetID);
    assignText(msg.targetVersion, "", targetVersion);
    assignText(msg.targetInstanceID, "", targetInstanceID);
    assignText(msg.sourceID, "", sourceID);
    assignText(msg.sourceVersion, "", sourceVersion);
    assignText(msg.sourceInstanceID, "", sourceInstanceID);
    assignText(msg.message, "", message);
    assignText(msg.xmlData, "", xmlData);
    // Records of version 1 end before requestID; whatever lies there is not ours.
    assignText(msg.recordVersion >= 2 ? msg.requestID : nullptr, "", requestID);
    isAsync = msg.isAsync != 0;
    enableLog = msg.enableLog != 0;
    mainThread = msg.mainThread != 0;
    isMsgExternal = msg.isMsgExternal != 0;
}

void MessageObject::reset() {
    setDefaults();
}

void MessageObject::releaseLargeTexts(size_t limit) {
    std::string *const texts[] = {&targetType, &targetID,      &targetVersion,    &targetInstanceID,
                                  &sourceID,   &sourceVersion, &sourceInstanceID, &requestID,
                                  &message,    &xmlData};
    for (std::string *text : texts)
        if (text->capacity() > limit) std::string().swap(*text);
}

void MessageObject::releaseReusedTexts(MessageObject &message) {
    message.releaseLargeTexts(64 * 1024);
}

MessageObject::MessageObject(const MessageObject &other)
    : targetType(other.targetType),
      targetID(other.targetID),
      targetVersion(other.targetVersion),
      targetInstanceID(other.targetInstanceID),
      sourceID(other.sourceID),
      sourceVersion(other.sourceVersion),
      sourceInstanceID(other.sourceInstanceID),
      requestID(other.requestID),
      message(other.message),
      xmlData(other.xmlData),
      isAsync(other.isAsync),
      enableLog(other.enableLog),
      mainThread(other.mainThread),
      isMsgExternal(other.isMsgExternal) {}

MessageObject &MessageObject::operator=(const MessageObject &other) {
    if (this == &other) return *this;
    requestID = other.requestID;
    targetType = other.targetType;
    targetID = other.targetID;
    targetVersion = other.targetVersion;
    targetInstanceID = other.targetInstanceID;
    sourceID = other.sourceID;
    sourceVersion = other.sourceVersion;
    sourceInstanceID = other.sourceInstanceID;
    message = other.message;
    xmlData = other.xmlData;
    isAsync = other.isAsync;
    enableLog = other.enableLog;
    mainThread = other.mainThread;
    isMsgExternal = other.isMsgExternal;
    return *this;
}

MessageObject::~MessageObject() = default;

void MessageObject::setDefaults() {
    targetType = kDefaultTargetType;
    targetID.clear();
    targetVersion.clear();
    targetInstanceID.clear();
    sourceID.clear();
    sourceVersion.clear();
    sourceInstanceID.clear();
    requestID.clear();
    message.clear();
    xmlData.clear();
    isAsync = false;
    enableLog = true;
    mainThread = false;
    isMsgExternal = false;
}

MessageStruct *MessageObject::convertToMessageStruct() const {
    if (!messageCache) messageCache = std::make_unique<MessageStruct>();
    MessageStruct *record = messageCache.get();
    std::memset(record, 0, sizeof(*record));
    record->recordVersion = 2;
    record->targetType = targetType.c_str();
    record->targetID = targetID.c_str();
    record->targetVersion = targetVersion.c_str();
    record->targetInstanceID = targetInstanceID.c_str();
    record->sourceID = sourceID.c_str();
    record->sourceVersion = sourceVersion.c_str();
    record->sourceInstanceID = sourceInstanceID.c_str();
    record->message = message.c_str();
    record->xmlData = xmlData.c_str();
    record->isAsync = isAsync ? 1 : 0;
    record->enableLog = enableLog ? 1 : 0;
    record->mainThread = mainThread ? 1 : 0;
    record->requestID = requestID.c_str();
    record->isMsgExternal = isMsgExternal ? 1 : 0;
    return record;
}

std::string MessageObject::ConvertToXMLString() const {
    const std::string undefined = "<undefined/>";
    try {
        TamberUtils::XMLParser document;
        if (!document.initWithXMLString("<command/>")) return undefined;
        TamberUtils::XMLNode root = nullptr;
        if (!document.getRootNode(root) || root == nullptr) return undefined;

        const struct {
            const char *name;
            const std::string &value;
        } texts[] = {
            {"requestID", requestID},
            {"targetType", targetType},
            {"targetID", targetID},
            {"targetVersion", targetVersion},
            {"targetInstanceID", targetInstanceID},
            {"sourceID", sourceID},
            {"sourceVersion", sourceVersion},
            {"sourceInstanceID", sourceInstanceID},
            {"message", message},
        };
        for (const auto &text : texts)
            document.addChildToNode(text.name, text.value, root);
        document.addChildToNode("isAsync", boolText(isAsync), root);
        document.addChildToNode("enableLog", boolText(enableLog), root);
        document.addChildToNode("mainThread", boolText(mainThread), root);
        document.addChildToNode("isMsgExternal", boolText(isMsgExternal), root);
        TamberUtils::XMLNode payload = nullptr;
        document.addChildToNode("xmlData", "", root, payload);

        // A payload that is a document of its own goes in as markup; anything
        // else (plain text, several top-level elements) as escaped text. The
        // payload's parser is kept until the result is written.
        TamberUtils::XMLParser payloadDocument;
        if (!xmlData.empty() && payload != nullptr) {
            TamberUtils::XMLNode payloadRoot = nullptr;
            if (payloadDocument.initWithXMLString(xmlData) &&
                payloadDocument.getRootNode(payloadRoot) && payloadRoot != nullptr)
                document.addChildToNode(payloadRoot, payload);
            else
                document.setValueForXQuery("/command/xmlData", xmlData);
        }

        std::string result;
        if (!document.getXMLString(result)) return undefined;
        return result;
    } catch (const std::exception &) {
        return undefined;
    }
}

bool MessageObject::IsValidMessageStruct(const MessageStruct *msg) {
    return msg != nullptr && msg->targetType != nullptr && msg->targetID != nullptr &&
           msg->targetVersion != nullptr && msg->targetInstanceID != nullptr &&
           msg->sourceID != nullptr && msg->sourceVersion != nullptr &&
           msg->sourceInstanceID != nullptr && msg->message != nullptr && msg->xmlData != nullptr;
}
