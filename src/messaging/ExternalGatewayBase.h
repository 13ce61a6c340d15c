// ExternalGatewayBase: holds the callbacks the host handed over in its
// InitializationStructure and makes the one call that delivers a message
// record to the host.
//
// Threads: the slots are written only by registerHost, which runs on the
// host's thread inside initialize before any message flows; afterwards they
// are only read. sendMessage may then be called from several threads at once
// (host thread, wrapper callback thread, router workers); each call converts
// its own MessageObject (or fills a record of its own from a view), and the
// host's send function must accept concurrent calls.
#pragma once

#include <string>

#include "plexor/plexor.h"

class MessageObject;
struct MessageView;

class ExternalGatewayBase {
public:
    ExternalGatewayBase() = default;
    ~ExternalGatewayBase() = default;

    // Copies the four callback words of `init`, in order. A null `init`
    // changes nothing and gives false.
    bool registerHost(const InitializationStructure *init);

    // Hands the message's record to the host's send function and returns a
    // copy of the host's reply. Empty when no send function is registered or
    // the host replies with null. When the host stores a release function in
    // the slot it is called exactly once with the reply pointer, after the
    // reply has been copied. The call blocks while the host's function runs.
    std::string sendMessage(const MessageObject &message) const;
    // The same with a record filled from the view (version 2, reserved bytes
    // 0) on the stack: the host receives exactly what a MessageObject holding
    // the view's fields would hand it, and no text is copied.
    std::string sendMessage(const MessageView &message) const;
    // The same as sendMessage.
    std::string sendMessageToHost(const MessageObject &message) const;
    // Sets targetType to "Core", then sendMessage.
    std::string sendMessageToCore(MessageObject &message) const;
    // Sets targetType to "ProcessExe", then sendMessage.
    std::string sendMessageToProcContainer(MessageObject &message) const;

    // The host's callbacks; null until registerHost. hostCallback3 and
    // hostCallback4 are kept and never called.
    SendMessageFn sendMessageFn = nullptr;
    LogMessageFn logMessageFn = nullptr;
    void *hostCallback3 = nullptr;
    void *hostCallback4 = nullptr;

private:
    // The call to the host's send function with a filled record.
    std::string deliver(MessageStruct *record) const;
};
