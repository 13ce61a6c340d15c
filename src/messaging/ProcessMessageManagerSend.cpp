// The manager's outbound sends: identity stamping, the convenience sends, the
// sends to the parent applet, and the resource folder lookup.
//
// The sends run on several threads at once (host thread, wrapper callback
// thread, router workers). They only read the identity and the gateway; the
// parent-relation cache is read and written under mParentMutex, which is never
// held while the host runs.
#include <map>

#include "messaging/MessageObject.h"
#include "messaging/ProcessMessageManager.h"
#include "utils/FileUtils.h"
#include "utils/StringUtils.h"
#include "utils/XMLParser.h"

namespace {

// Builds outbound messages and hands them to the gateway, filling in whatever the caller left out.
// The convenience sends differ only in target type, addressee and async flag: each builds a
// message with makeMessage and passes it to sendMessage, which completes the source fields. The
// parent sends first work out the addressee, asking Core once and remembering the answer, then go
// out through sendMessage too. Fields that makeMessage does not take, such as the source fields
// and the target instance, keep their MessageObject defaults.
MessageObject makeMessage(const char *targetType, const std::string &targetID,
                          const std::string &targetVersion, const std::string &name,
                          const std::string &xmlData, bool isAsync) {
    MessageObject message;
    message.targetType = targetType;
    message.targetID = targetID;
    message.targetVersion = targetVersion;
    message.message = name;
    message.xmlData = xmlData;
    message.isAsync = isAsync;
    return message;
}

}  // namespace

// Each source field is tested on its own, so a message with sourceID set but no sourceVersion
// keeps its ID and gets this applet's version. The fields are written into the caller's object and
// stay filled after the call, so a reused message keeps its first identity.
std::string ProcessMessageManager::sendMessage(MessageObject &message) {
    if (message.sourceID.empty()) message.sourceID = mAppletID;
    if (message.sourceVersion.empty()) message.sourceVersion = mAppletVersion;
    if (message.sourceInstanceID.empty()) message.sourceInstanceID = mAppletInstanceID;
    return mGateway.sendMessageToHost(message);
}

// The view is taken by value, so stamping it leaves the caller's view untouched. The stamped
// fields refer to the manager's own strings, which must stay unchanged until the gateway call
// returns.
std::string ProcessMessageManager::sendMessageInPlace(MessageView message) {
    if (message.sourceID.empty()) message.sourceID = mAppletID;
    if (message.sourceVersion.empty()) message.sourceVersion = mAppletVersion;
    if (message.sourceInstanceID.empty()) message.sourceInstanceID = mAppletInstanceID;
    return mGateway.sendMessage(message);
}

std::string ProcessMessageManager::sendSyncMessageToCore(const std::string &name,
                                                         const std::string &xmlData) {
    MessageObject message = makeMessage("Core", "", "", name, xmlData, false);
    return sendMessage(message);
}

std::string ProcessMessageManager::sendAsyncMessageToCore(const std::string &name,
                                                          const std::string &xmlData) {
    MessageObject message = makeMessage("Core", "", "", name, xmlData, true);
    return sendMessage(message);
}

std::string ProcessMessageManager::sendSyncMessageToContainer(const std::string &name,
                                                              const std::string &xmlData) {
    MessageObject message = makeMessage("Container", "", "", name, xmlData, false);
    return sendMessage(message);
}

std::string ProcessMessageManager::sendAsyncMessageToContainer(const std::string &name,
                                                               const std::string &xmlData) {
    MessageObject message = makeMessage("Container", "", "", name, xmlData, true);
    return sendMessage(message);
}

// Unlike Core and Container, which are addressed by type alone, an applet also needs its ID and
// version.
std::string ProcessMessageManager::sendSyncMessageToApplet(const std::string &targetID,
                                                           const std::string &targetVersion,
                                                           const std::string &name,
                                                           const std::string &xmlData) {
    MessageObject message = makeMessage("Applet", targetID, targetVersion, name, xmlData, false);
    return sendMessage(message);
}

std::string ProcessMessageManager::sendAsyncMessageToApplet(const std::string &targetID,
                                                            const std::string &targetVersion,
                                                            const std::string &name,
                                                            const std::string &xmlData) {
    MessageObject message = makeMessage("Applet", targetID, targetVersion, name, xmlData, true);
    return sendMessage(message);
}

std::string ProcessMessageManager::sendMessageToParent(const MessageObject &message) {
    std::string parentName;
    std::string parentVersion;
    {
        // Name and version are copied under one lock so that they belong to the same parent. The
        // block ends before the host is asked: mParentMutex is not recursive, and a call coming
        // back here on this thread would deadlock.
        std::lock_guard<std::mutex> lock(mParentMutex);
        parentName = mParentName;
        parentVersion = mParentVersion;
    }

    if (parentName.empty()) {
        // Asked without the lock held: the host runs during the call. Two
        // threads may both ask; the first answer that names a parent is kept.
        std::string reply = sendSyncMessageToCore("GetAppletRelation", "");
        TamberUtils::XMLParser parser;
        parser.initWithXMLString(reply);
        TamberUtils::XMLNode root = nullptr;
        parser.getRootNode(root);
        std::map<std::string, std::string> relation = parser.getMapFromNode(root);

        std::lock_guard<std::mutex> lock(mParentMutex);
        // Checked again because another thread may have stored its answer meanwhile. A reply
        // without relative_name leaves the name empty, so the next call asks again.
        if (mParentName.empty()) {
            mParentName = relation["relative_name"];
            mParentVersion = relation["relative_version"];
        }
        // Read back from the cache rather than from this thread's reply, so a thread that came
        // second uses the parent that was kept.
        parentName = mParentName;
        parentVersion = mParentVersion;
    }

    // sendMessage writes into its argument, and the caller's message is const. Only target ID and
    // version are replaced; the caller must have set targetType.
    MessageObject copy(message);
    copy.targetID = parentName;
    copy.targetVersion = parentVersion;
    return sendMessage(copy);
}

// isAsync governs only the final send. While the parent is unknown, even an async call first waits
// for the synchronous relation request.
std::string ProcessMessageManager::sendMessageToParent(const std::string &name,
                                                       const std::string &xmlData, bool isAsync) {
    MessageObject message = makeMessage("Applet", "", "", name, xmlData, isAsync);
    return sendMessageToParent(message);
}

std::string ProcessMessageManager::getResourceDir() const {
    std::string base;
    TamberUtils::FileUtils::GetFileNameFromPath(mAppletDIR, base);
    base = StringUtils::Trim(base, "/\\");

    std::string candidate = mAppletDIR;
    // A base of "Mail" gives "MailUI.bundle/Contents/Resources" under the applet directory.
    TamberUtils::FileUtils::AppendPath(candidate, base + "UI.bundle/Contents/Resources");
    if (TamberUtils::FileUtils::PathExists(candidate)) return candidate;

    // Starts afresh from mAppletDIR because AppendPath has already extended candidate. This
    // fallback is returned without checking that it exists.
    std::string resource = mAppletDIR;
    TamberUtils::FileUtils::AppendPath(resource, "resource");
    return resource;
}
