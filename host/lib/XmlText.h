// Escaping of text placed into the XML documents the host programs build
// (command lines, payloads, charts): the five characters with a predefined
// entity.
#pragma once

#include <string>

namespace plexor_host {

// Appends `c` to `out`, as its entity when it has one. Returns false, having
// appended nothing, for any other character, which the caller then places.
inline bool appendXmlEntity(std::string &out, char c) {
    switch (c) {
        case '&':
            out += "&amp;";
            return true;
        case '<':
            out += "&lt;";
            return true;
        case '>':
            out += "&gt;";
            return true;
        case '"':
            out += "&quot;";
            return true;
        case '\'':
            out += "&apos;";
            return true;
        default:
            return false;
    }
}

inline std::string xmlEscaped(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (!appendXmlEntity(out, c)) out += c;
    return out;
}

}  // namespace plexor_host
