// The one call that delivers a message record to the host.
//
// The record handed to the host is the MessageObject's own (or, for a view,
// one on the stack of the call), valid only for the duration of the call.
// The reply stays the host's: it is copied, then given back through the
// release function the host may have stored.
#include "messaging/ExternalGatewayBase.h"

#include <cstring>

#include "messaging/MessageObject.h"

namespace {

// Calls the host's release function once with the reply pointer when it goes
// out of scope, so the reply is given back even when copying it throws.
class ReplyRelease {
public:
    ReplyRelease(const ReplyReleaseFn &release, const char *reply)
        : mRelease(release), mReply(reply) {}
    ~ReplyRelease() {
        if (mRelease != nullptr) mRelease(mReply);
    }
    ReplyRelease(const ReplyRelease &) = delete;
    ReplyRelease &operator=(const ReplyRelease &) = delete;

private:
    const ReplyReleaseFn &mRelease;
    const char *mReply;
};

}  // namespace

bool ExternalGatewayBase::registerHost(const InitializationStructure *init) {
    if (init == nullptr) return false;
    sendMessageFn = init->sendMessageFn;
    logMessageFn = init->logMessageFn;
    hostCallback3 = init->hostCallback3;
    hostCallback4 = init->hostCallback4;
    return true;
}

std::string ExternalGatewayBase::sendMessage(const MessageObject &message) const {
    if (sendMessageFn == nullptr) return std::string();
    return deliver(message.convertToMessageStruct());
}

std::string ExternalGatewayBase::sendMessage(const MessageView &message) const {
    if (sendMessageFn == nullptr) return std::string();
    // As MessageObject::convertToMessageStruct fills its record; every text
    // of a view is a whole C string.
    MessageStruct record;
    std::memset(&record, 0, sizeof record);
    record.recordVersion = 2;
    record.targetType = message.targetType.data();
    record.targetID = message.targetID.data();
    record.targetVersion = message.targetVersion.data();
    record.targetInstanceID = message.targetInstanceID.data();
    record.sourceID = message.sourceID.data();
    record.sourceVersion = message.sourceVersion.data();
    record.sourceInstanceID = message.sourceInstanceID.data();
    record.message = message.message.data();
    record.xmlData = message.xmlData.data();
    record.isAsync = message.isAsync ? 1 : 0;
    record.enableLog = message.enableLog ? 1 : 0;
    record.mainThread = message.mainThread ? 1 : 0;
    record.requestID = message.requestID.data();
    record.isMsgExternal = message.isMsgExternal ? 1 : 0;
    return deliver(&record);
}

std::string ExternalGatewayBase::deliver(MessageStruct *record) const {
    SendMessageFn send = sendMessageFn;
    if (send == nullptr) return std::string();

    ReplyReleaseFn release = nullptr;
    const char *reply = send(record, &release);
    if (reply == nullptr) return std::string();

    ReplyRelease releaseOnExit(release, reply);
    return std::string(reply);
}

std::string ExternalGatewayBase::sendMessageToHost(const MessageObject &message) const {
    return sendMessage(message);
}

std::string ExternalGatewayBase::sendMessageToCore(MessageObject &message) const {
    message.targetType = "Core";
    return sendMessage(message);
}

std::string ExternalGatewayBase::sendMessageToProcContainer(MessageObject &message) const {
    message.targetType = "ProcessExe";
    return sendMessage(message);
}
