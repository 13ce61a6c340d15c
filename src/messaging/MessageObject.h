// MessageObject: the plug-in's own, owning form of a host message, and
// MessageView, a read-only view of a message's fields in place.
//
// A MessageObject is built from a host MessageStruct (every text copied), from
// a command document (XML whose root is `command`, one child element per
// field), from a view or by default, and turned back into either form. The
// object owns its texts; the MessageStruct handed out by
// convertToMessageStruct() points into them.
//
// Threads: no locking. convertToMessageStruct() is const but rewrites the
// object's own record, so one object must not be converted from two threads
// at once, nor read through an earlier returned record while it is converted
// again. Distinct objects never share anything.
#pragma once

#include <string>
#include <string_view>

#include "plexor/plexor.h"

class MessageObject;

// The fourteen fields of a message as a MessageObject would hold them,
// without copying a text: what the router needs of an ordinary host message,
// read straight from the host's record.
//
// Every text is a whole NUL-terminated string (data()[size()] is '\0'), so
// data() may be handed on as a C string. A view of a record is valid while
// the record's texts are (for a host record: during the call that carries
// it); a view of an object until the object is next modified or destroyed.
struct MessageView {
    std::string_view targetType = "Invalid";
    std::string_view targetID = "";
    std::string_view targetVersion = "";
    std::string_view targetInstanceID = "";
    std::string_view sourceID = "";
    std::string_view sourceVersion = "";
    std::string_view sourceInstanceID = "";
    std::string_view requestID = "";
    std::string_view message = "";
    std::string_view xmlData = "";
    bool isAsync = false;
    bool enableLog = true;
    bool mainThread = false;
    bool isMsgExternal = false;

    // The fields `record` has by its version: a record of version 1 (or
    // less) ends after mainThread, so requestID and isMsgExternal keep their
    // defaults and their bytes are never read; from version 2 on requestID
    // is taken when non-null. A null text gives the field's default. The
    // caller guarantees a non-null record.
    static MessageView ofRecord(const MessageStruct *record);
    // The fields of `object`.
    static MessageView of(const MessageObject &object);
};

class MessageObject {
public:
    // Every member at its default: targetType "Invalid", enableLog true, the
    // other texts empty and the other flags false.
    MessageObject();
    // Defaults, then the fields of the command document in `xmlText`. Never
    // fails: what cannot be read keeps its default. isMsgExternal is never read.
    explicit MessageObject(const std::string &xmlText);
    // Copy of a host record: the fields MessageView::ofRecord(&msg) reads.
    explicit MessageObject(const MessageStruct &msg);
    // Copy of the texts and flags of a view.
    explicit MessageObject(const MessageView &view);
    // Copies the fourteen fields; the copy gets a cache of its own.
    MessageObject(const MessageObject &other);
    // Assigns the fields (requestID first); keeps this object's cache.
    MessageObject &operator=(const MessageObject &other);
    ~MessageObject();

    // Makes this object what MessageObject(msg) would build, reusing the
    // capacity of its strings. The cache is kept. `msg` may point into this
    // object's own texts.
    void assign(const MessageStruct &msg);
    // The same from a view, which may point into this object's own texts.
    void assign(const MessageView &view);

    // Sets every member back to its default (as MessageObject() has them),
    // keeping the capacity of the strings and the cache.
    void reset();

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

    // The record convertToMessageStruct() fills, each object's own and never
    // copied with the fields; inside the object, so a conversion costs no
    // allocation.
    mutable MessageStruct messageCache{};
};
