// Escaping of text placed into the XML documents the host programs build
// (command lines, payloads): the five characters with a predefined entity.
#pragma once

#include <string>

namespace plexor_host {

inline std::string xmlEscaped(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace plexor_host
