// FrameworkMessage: a record of the messaging framework as the router reads
// it, and the records the router sends (makeRecord).
//
// The framework names a host message type with the prefix kFrameworkPrefix;
// a received record is read in place, its texts borrowed for the length of
// the callback that carries it.
//
// Threads: values only; a FrameworkMessage lives on the thread of the
// callback that received its record.
#pragma once

#include <cstring>
#include <string_view>

#include "plexor/tarvik_wrapper.h"

namespace quillon {
namespace Plexor {

inline constexpr std::string_view kFrameworkPrefix = "tarvik.SuiteMessage.";

// A framework record whose texts are the C strings given; they must outlive
// every use of the record. Padding and noForward are zero.
inline TarvikWrapperMsg makeRecord(const char *name, const char *data, const char *appId,
                                   const char *appVersion) {
    TarvikWrapperMsg record;
    std::memset(&record, 0, sizeof record);
    record.name = name;
    record.data = data;
    record.appID = appId;
    record.appVersion = appVersion;
    return record;
}

// A C text as a view; null gives the empty text. The view is a whole C
// string (data()[size()] is '\0').
inline std::string_view textOf(const char *text) {
    return text != nullptr ? std::string_view(text) : std::string_view("");
}

// A received framework record read in place. Every text is a view of the
// record's own (a null one as the empty text) and so a whole C string, valid
// during the callback that carries the record. Native text is UTF-8 (see
// StringUtils), so the sender's id and version serve as they stand.
struct FrameworkMessage {
    explicit FrameworkMessage(const TarvikWrapperMsg &msg)
        : name(textOf(msg.name)),
          data(textOf(msg.data)),
          appID(textOf(msg.appID)),
          appVersion(textOf(msg.appVersion)),
          type(name),
          noForward(msg.noForward != 0) {
        if (type.compare(0, kFrameworkPrefix.size(), kFrameworkPrefix) == 0)
            type.remove_prefix(kFrameworkPrefix.size());
    }

    // Whether the name carries the framework prefix, so that it is the
    // framework form of the type as it stands.
    bool hasPrefix() const { return type.size() != name.size(); }

    std::string_view name;
    std::string_view data;
    std::string_view appID;
    std::string_view appVersion;
    // The name without the framework prefix (cut once), a view of `name`.
    std::string_view type;
    bool noForward;
};

}  // namespace Plexor
}  // namespace quillon
