// MessageObject: reading and writing the command document, and the two
// conversions to and from the host record. Every parser is local to the call
// that needs it, so distinct objects can be used on distinct threads.
#include "messaging/MessageObject.h"

#include <cstddef>
#include <cstdint>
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
// field is asked with its own query, which finds nothing then and logs the
// utility library's "Node count < 0" record for that field's query, as a
// query for an absent field always does.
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

// A text of a host record; a null pointer gives `fallback`. Many texts of a
// record are empty: they are told without a call to measure them.
std::string_view recordText(const char *text, std::string_view fallback) {
    if (text == nullptr) return fallback;
    return *text == '\0' ? std::string_view("") : std::string_view(text);
}

// The record's address as bytes the optimiser knows nothing about: a record
// of version 1 is shorter than MessageStruct, so no read of a later field may
// be moved ahead of the version check (a reference to a MessageStruct lets a
// compiler assume the whole record is readable).
const unsigned char *opaqueBytes(const MessageStruct *record) {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(record);
#if defined(__GNUC__)
    __asm__("" : "+r"(bytes));
#endif
    return bytes;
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

MessageView MessageView::ofRecord(const MessageStruct *record) {
    MessageView view;
    // A null text (which a valid record never has) gives the default.
    view.targetType = recordText(record->targetType, view.targetType);
    view.targetID = recordText(record->targetID, "");
    view.targetVersion = recordText(record->targetVersion, "");
    view.targetInstanceID = recordText(record->targetInstanceID, "");
    view.sourceID = recordText(record->sourceID, "");
    view.sourceVersion = recordText(record->sourceVersion, "");
    view.sourceInstanceID = recordText(record->sourceInstanceID, "");
    view.message = recordText(record->message, "");
    view.xmlData = recordText(record->xmlData, "");
    view.isAsync = record->isAsync != 0;
    view.enableLog = record->enableLog != 0;
    view.mainThread = record->mainThread != 0;
    // Records of version 1 end after mainThread: requestID and isMsgExternal
    // lie beyond them, in memory that is not the record's.
    if (record->recordVersion >= 2) {
        const unsigned char *bytes = opaqueBytes(record);
        const char *requestID = nullptr;
        std::memcpy(&requestID, bytes + offsetof(MessageStruct, requestID), sizeof requestID);
        uint8_t isMsgExternal = 0;
        std::memcpy(&isMsgExternal, bytes + offsetof(MessageStruct, isMsgExternal),
                    sizeof isMsgExternal);
        view.requestID = recordText(requestID, "");
        view.isMsgExternal = isMsgExternal != 0;
    }
    return view;
}

MessageView MessageView::of(const MessageObject &object) {
    MessageView view;
    view.targetType = object.targetType;
    view.targetID = object.targetID;
    view.targetVersion = object.targetVersion;
    view.targetInstanceID = object.targetInstanceID;
    view.sourceID = object.sourceID;
    view.sourceVersion = object.sourceVersion;
    view.sourceInstanceID = object.sourceInstanceID;
    view.requestID = object.requestID;
    view.message = object.message;
    view.xmlData = object.xmlData;
    view.isAsync = object.isAsync;
    view.enableLog = object.enableLog;
    view.mainThread = object.mainThread;
    view.isMsgExternal = object.isMsgExternal;
    return view;
}

MessageObject::MessageObject(const MessageStruct &msg) {
    assign(msg);
}

MessageObject::MessageObject(const MessageView &view) {
    assign(view);
}

void MessageObject::assign(const MessageStruct &msg) {
    assign(MessageView::ofRecord(&msg));
}

void MessageObject::assign(const MessageView &view) {
    // std::string::assign copes with a view into the string itself.
    targetType.assign(view.targetType);
    targetID.assign(view.targetID);
    targetVersion.assign(view.targetVersion);
    targetInstanceID.assign(view.targetInstanceID);
    sourceID.assign(view.sourceID);
    sourceVersion.assign(view.sourceVersion);
    sourceInstanceID.assign(view.sourceInstanceID);
    requestID.assign(view.requestID);
    message.assign(view.message);
    xmlData.assign(view.xmlData);
    isAsync = view.isAsync;
    enableLog = view.enableLog;
    mainThread = view.mainThread;
    isMsgExternal = view.isMsgExternal;
}

void MessageObject::reset() {
    setDefaults();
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
    MessageStruct *record = &messageCache;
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
