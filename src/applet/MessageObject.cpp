// MessageObject: reading and writing the command document, and the two
// conversions to and from the host record. Every parser is local to the call
// that needs it, so distinct objects can be used on distinct threads.
#include "applet/MessageObject.h"

#include <cstring>
#include <exception>

#include "utils/XMLParser.h"

namespace {

const char *const kDefaultTargetType = "Invalid";

// The string value of the first node `query` finds; `value` keeps what it
// held when the query finds nothing.
void readText(TamberUtils::XMLParser &parser, const char *query, std::string &value) {
    std::string found;
    if (parser.stringValueForXQuery(query, found)) value = found;
}

std::string readFlagText(TamberUtils::XMLParser &parser, const char *query) {
    std::string text;
    readText(parser, query, text);
    return text;
}

// A text of a host record; a null pointer leaves the member as it was.
void copyText(const char *text, std::string &value) {
    if (text != nullptr) value = text;
}

const char *boolText(bool flag) {
    return flag ? "true" : "false";
}

}  // namespace

MessageObject::MessageObject() : messageCache(std::make_unique<MessageStruct>()) {
    setDefaults();
}

MessageObject::MessageObject(const std::string &xmlText)
    : messageCache(std::make_unique<MessageStruct>()) {
    setDefaults();
    if (xmlText.empty()) return;

    TamberUtils::XMLParser parser;
    if (!parser.initWithXMLString(xmlText)) return;

    readText(parser, "//command/requestID", requestID);
    readText(parser, "//command/targetType", targetType);
    readText(parser, "//command/targetID", targetID);
    readText(parser, "//command/targetVersion", targetVersion);
    readText(parser, "//command/targetInstanceID", targetInstanceID);
    readText(parser, "//command/sourceID", sourceID);
    readText(parser, "//command/sourceVersion", sourceVersion);
    readText(parser, "//command/sourceInstanceID", sourceInstanceID);
    readText(parser, "//command/message", message);

    // Only the payload element's first child is taken: markup for an
    // element, escaped text for a text node.
    if (TamberUtils::XMLNode payload = parser.getNodeForXQuery("//command/xmlData")) {
        std::string firstChild;
        if (parser.getNodeFirstChildString(payload, firstChild)) xmlData = firstChild;
    }

    isAsync = readFlagText(parser, "//command/isAsync") == "true";
    enableLog = readFlagText(parser, "//command/enableLog") != "false";
    mainThread = readFlagText(parser, "//command/mainThread") == "true";
    // isMsgExternal is never taken from a document: only the plug-in itself
    // marks a message as coming from an external application.
}

MessageObject::MessageObject(const MessageStruct &msg)
    : messageCache(std::make_unique<MessageStruct>()) {
    setDefaults();
    copyText(msg.targetType, targetType);
    copyText(msg.targetID, targetID);
    copyText(msg.targetVersion, targetVersion);
    copyText(msg.targetInstanceID, targetInstanceID);
    copyText(msg.sourceID, sourceID);
    copyText(msg.sourceVersion, sourceVersion);
    copyText(msg.sourceInstanceID, sourceInstanceID);
    copyText(msg.message, message);
    copyText(msg.xmlData, xmlData);
    isAsync = msg.isAsync != 0;
    enableLog = msg.enableLog != 0;
    mainThread = msg.mainThread != 0;
    isMsgExternal = msg.isMsgExternal != 0;
    // Records of version 1 end before requestID; whatever lies there is not ours.
    if (msg.recordVersion >= 2) copyText(msg.requestID, requestID);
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
      isMsgExternal(other.isMsgExternal),
      messageCache(std::make_unique<MessageStruct>()) {}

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
