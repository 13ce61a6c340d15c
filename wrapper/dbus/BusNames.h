// Names the D-Bus wrapper uses on the bus, and the reversible escaping of
// application ids into bus-name elements.
//
// Every endpoint owns well-known names below "org.plexor.tarvik":
//   org.plexor.tarvik.app.<id>               its address (what senders name)
//   org.plexor.tarvik.version.v<ver>.<id>    the version it registered
//   org.plexor.tarvik.plugin.<id>            only plug-in instances
//   org.plexor.tarvik.Service                queued for by service instances
// <id> is the application id split at its dots, each element escaped: ASCII
// letters and digits stay (a digit in first place excepted), every other
// byte becomes "_" and two lower-case hex digits, and an empty element is a
// lone "_". "demo.editor" is "demo.editor", "7zip" is "_37zip", "a b" is
// "a_20b", "x..y" is "x._.y". <ver> is one element, dots escaped too:
// "1.0" is "v1_2e0".
//
// The bus daemon's ownership records are the identity a peer cannot forge;
// classifyBusName turns a name seen there back into what it stands for.
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvik_dbus {

inline constexpr char kNamespace[] = "org.plexor.tarvik";
inline constexpr char kAppPrefix[] = "org.plexor.tarvik.app.";
inline constexpr char kVersionPrefix[] = "org.plexor.tarvik.version.";
inline constexpr char kPluginPrefix[] = "org.plexor.tarvik.plugin.";
inline constexpr char kServiceName[] = "org.plexor.tarvik.Service";
inline constexpr char kObjectPath[] = "/org/plexor/tarvik";
inline constexpr char kInterface[] = "org.plexor.tarvik.Endpoint";
// Broadcasts are signals on kBroadcastPath + "/" + escapeElement(name).
inline constexpr char kBroadcastPath[] = "/org/plexor/tarvik/broadcast";
inline constexpr size_t kMaxBusNameLength = 255;

// Escapes one text into one bus-name element (never empty, no dots).
std::string escapeElement(std::string_view text);
// The inverse of escapeElement; nullopt when `element` is no escaped text.
std::optional<std::string> unescapeElement(std::string_view element);

// Escapes an application id element by element, keeping its dots.
std::string escapeAppId(std::string_view appId);
std::optional<std::string> unescapeAppId(std::string_view escaped);

// The names of one application; nullopt when the id is empty or the name
// would be longer than a bus name may be.
std::optional<std::string> appBusName(std::string_view appId);
std::optional<std::string> versionBusName(std::string_view appId, std::string_view version);
std::optional<std::string> pluginBusName(std::string_view appId);

// The object path a broadcast of the record name `name` is emitted on.
std::string broadcastPath(std::string_view name);

struct BusNameInfo {
    enum class Kind { Other, App, Version, Plugin, Service };
    Kind kind = Kind::Other;
    std::string appId;
    std::string version;
};

// What a well-known name stands for; Other for names outside the namespace
// and names that do not decode.
BusNameInfo classifyBusName(std::string_view name);

}  // namespace tarvik_dbus
