// MessageObject: the plug-in's own, owning form of a host message.
//
// Built from a host MessageStruct (every text copied), from a command document
// (XML whose root is `command`, one child element per field) or by default,
// and turned back into either form. The object owns its texts; the
// MessageStruct handed out by convertToMessageStruct() points into them.
//
// Threads: no locking. convertToMessageStruct() is const but rewrites the
// object's own record, so one object must not be converted from two threads
// at once, nor read through an earlier returned record while it is converted
// again. Distinct objects never share anything.
#pragma once

#include <memory>
#include <string>

#include "plexor/plexor.h"

class MessageObject {
public:
    // Every member at its default: targetType "Invalid", enableLog true, the
    // other texts empty and the other flags false.
    MessageObject();
    // Defaults, then the fields of the command document in `xmlText`. Never
    // fails: what cannot be read keeps its default. isMsgExternal is never read.
    explicit MessageObject(const std::string &xmlText);
    // Copy of a host record; the caller guarantees IsValidMessageStruct(&msg).
    // requestID is taken only when recordVersion >= 2 and it is non-null.
    explicit MessageObject(const MessageStruct &msg);
    // Copies the fourteen fields; the copy gets a cache of its own.
    MessageObject(const MessageObject &other);
    // Assigns the fields (requestID first); keeps this object's cache.
    MessageObject &operator=(const MessageObject &other);
    ~MessageObject();

    // Makes this object what MessageObject(msg) would build, reusing the
    // capacity of its strings; a null text gives that field's default. The
    // cache is kept. `msg` may point into this object's own texts.
    void assign(const MessageStruct &msg);

    // Sets every member back to its default (as MessageObject() has them),
    // keeping the capacity of the strings and the cache.
    void reset();

    // Empties every text whose storage holds more than `limit` bytes and
    // gives that storage back, so an object kept for reuse does not hold on
    // to the memory of one huge message.
    void releaseLargeTexts(size_t limit);
    // releaseLargeTexts with the limit for objects kept for reuse (64 KiB):
    // the release step of a per-thread reused copy.
    static void releaseReusedTexts(MessageObject &message);

    // Fills and returns this object's own record: recordVersion 2, text
    // pointers into this object's strings, flags as 0 or 1, reserved bytes 0.
    // Valid until the object is next modified, assigned, converted or destroyed.
    MessageStruct *convertToMessageStruct() const;

    // The command document, pretty-printed UTF-8; "<undefined/>" on failure.
    std::string ConvertToXMLString() const;

    // True when `msg` is non-null and its nine texts from targetType to
    // xmlData are non-null. recordVersion, the flags and requestID are not
    // examined.
    static bool IsValidMessageStruct(const MessageStruct *msg);

    std::string targetType;
    std::string targetID;
    std::string targetVersion;
    std::string targetInstanceID;
    std::string sourceID;
    std::string sourceVersion;
    std::string sourceInstanceID;
    std::string requestID;
    std::string message;
    std::string xmlData;
    bool isAsync;
    bool enableLog;
    bool mainThread;
    bool isMsgExternal;

private:
    void setDefaults();

    // The record convertToMessageStruct() fills, each object's own; made
    // (zero-filled) by the first conversion, so objects that are never
    // converted cost no allocation for it.
    mutable std::unique_ptr<MessageStruct> messageCache;
};
