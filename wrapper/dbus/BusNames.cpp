// Escaping of application ids into bus-name elements (see BusNames.h).
#include "BusNames.h"

#include <vector>

namespace tarvik_dbus {

namespace {

// Tests fixed ranges because std::isalpha would follow the process locale, and the escaping has to
// come out the same in every peer.
bool isAsciiAlpha(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAsciiDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper-case digits are never produced, so they never decode
}

// Never returns an empty list: "" yields one empty part and "x..y" yields "x", "", "y". The parts
// are views into `text`, so its buffer must outlive them.
std::vector<std::string_view> splitDots(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// Measures the finished name, where an escaped byte already counts as three; exactly 255 bytes
// still pass.
std::optional<std::string> bounded(std::string name) {
    if (name.size() > kMaxBusNameLength) return std::nullopt;
    return name;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

namespace {

// `leadingDigit`: whether a digit may stand unescaped in first place (true
// behind a fixed first letter).
std::string escapeBytes(std::string_view text, bool leadingDigit) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Unsigned, since a negative char from 0x80 up would make `c >> 4` a negative index into
        // kHex.
        const auto c = static_cast<unsigned char>(text[i]);
        // "_" is not in the kept set and becomes "_5f", so an underscore in the output can only
        // start an escape.
        if (isAsciiAlpha(c) || (isAsciiDigit(c) && (i != 0 || leadingDigit))) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('_');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
        }
    }
    return out;
}

std::optional<std::string> unescapeBytes(std::string_view element, bool leadingDigit) {
    std::string out;
    for (size_t i = 0; i < element.size(); ++i) {
        const auto c = static_cast<unsigned char>(element[i]);
        // Each accepted step appends exactly one byte, so an empty `out` means first place,
        // matching `i != 0` in escapeBytes. Hence "_37zip" decodes to "7zip", while "a_37" is
        // refused because "a7" is its spelling.
        const bool digitAllowed = !out.empty() || leadingDigit;
        if (c == '_') {
            // Both digits must be present: "_3" has size 2, and 0 + 2 >= 2 refuses it.
            if (i + 2 >= element.size()) return std::nullopt;
            const int high = hexValue(element[i + 1]);
            const int low = hexValue(element[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            const auto byte = static_cast<unsigned char>(high * 16 + low);
            // A byte that would have stayed as it is was never escaped: one
            // text, one spelling.
            if (isAsciiAlpha(byte) || (isAsciiDigit(byte) && digitAllowed)) return std::nullopt;
            out.push_back(static_cast<char>(byte));
            i += 2;
        } else if (isAsciiAlpha(c) || (isAsciiDigit(c) && digitAllowed)) {
            out.push_back(static_cast<char>(c));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace

std::string escapeElement(std::string_view text) {
    // The lone "_" cannot collide with other output, where two hex digits follow every underscore.
    return text.empty() ? std::string("_") : escapeBytes(text, false);
}

std::optional<std::string> unescapeElement(std::string_view element) {
    // Has to come before unescapeBytes, which would refuse a lone "_" as a cut-off escape.
    if (element == "_") return std::string();
    if (element.empty()) return std::nullopt;
    return unescapeBytes(element, false);
}

std::string escapeAppId(std::string_view appId) {
    std::string out;
    for (std::string_view part : splitDots(appId)) {
        // `out` is empty only before the first part, as escapeElement never returns an empty
        // string.
        if (!out.empty()) out.push_back('.');
        out += escapeElement(part);
    }
    return out;
}

std::optional<std::string> unescapeAppId(std::string_view escaped) {
    std::string out;
    // A flag is needed here because "_" decodes to nothing: testing `out` instead would turn "_.x"
    // into "x" rather than ".x".
    bool first = true;
    for (std::string_view part : splitDots(escaped)) {
        std::optional<std::string> text = unescapeElement(part);
        if (!text) return std::nullopt;
        if (!first) out.push_back('.');
        out += *text;
        first = false;
    }
    return out;
}

// open() checks this name and the other two before connecting, because connect() dereferences the
// results unchecked.
std::optional<std::string> appBusName(std::string_view appId) {
    // Without this, an empty id would be escaped to "_" and get a name that classifyBusName does
    // not accept.
    if (appId.empty()) return std::nullopt;
    return bounded(kAppPrefix + escapeAppId(appId));
}

std::optional<std::string> versionBusName(std::string_view appId, std::string_view version) {
    if (appId.empty()) return std::nullopt;
    // The "v" holds first place, so a version may start with a digit, and an empty version still
    // gives a valid element.
    return bounded(kVersionPrefix + ("v" + escapeBytes(version, true)) + "." + escapeAppId(appId));
}

std::optional<std::string> pluginBusName(std::string_view appId) {
    if (appId.empty()) return std::nullopt;
    return bounded(kPluginPrefix + escapeAppId(appId));
}

std::string broadcastPath(std::string_view name) {
    // An escaped element holds only letters, digits and "_": a valid path
    // element, and one per name.
    return std::string(kBroadcastPath) + "/" + escapeElement(name);
}

BusNameInfo classifyBusName(std::string_view name) {
    BusNameInfo info;
    if (name == kServiceName) {
        info.kind = BusNameInfo::Kind::Service;
        return info;
    }
    // Leaves `info` untouched when the id does not decode or is empty, so the kind stays Other.
    auto withId = [&info](BusNameInfo::Kind kind, std::string_view escaped) {
        std::optional<std::string> id = unescapeAppId(escaped);
        if (id && !id->empty()) {
            info.kind = kind;
            info.appId = std::move(*id);
        }
    };
    if (startsWith(name, kAppPrefix)) {
        // sizeof counts the terminating NUL, hence the - 1.
        withId(BusNameInfo::Kind::App, name.substr(sizeof(kAppPrefix) - 1));
    } else if (startsWith(name, kPluginPrefix)) {
        withId(BusNameInfo::Kind::Plugin, name.substr(sizeof(kPluginPrefix) - 1));
    } else if (startsWith(name, kVersionPrefix)) {
        std::string_view rest = name.substr(sizeof(kVersionPrefix) - 1);
        // Dots inside the version are escaped, so the first one ends it and the rest belong to the
        // id.
        const size_t dot = rest.find('.');
        // The 'v' check also rules out a dot at position 0, so `dot - 1` below cannot wrap around.
        if (dot == std::string_view::npos || rest.empty() || rest[0] != 'v') return info;
        // For "v1_2e0.demo.editor" the dot is at 6, and the five characters "1_2e0" decode to
        // "1.0".
        std::optional<std::string> version = unescapeBytes(rest.substr(1, dot - 1), true);
        if (!version) return info;
        withId(BusNameInfo::Kind::Version, rest.substr(dot + 1));
        // The kind shows whether withId accepted the id; a version is never reported without one.
        if (info.kind == BusNameInfo::Kind::Version) info.version = std::move(*version);
    }
    return info;
}

}  // namespace tarvik_dbus
