// Escaping of text placed into the JSON strings the host and the tools print.
// Header-only, so that programs of either side use it without linking each
// other's code.
//
// Written by hand although a JSON library could write it: the traces must
// keep their bytes exactly (stored golden traces compare byte for byte, and
// each byte that starts no UTF-8 sequence becomes \ufffd on its own, where a
// library's writer fails or replaces differently). plexor-host reads traces
// back with nlohmann's parser, and a test holds the two together.
#pragma once

#include <string>
#include <string_view>

#include "Utf8.h"

namespace plexor_host {

// Appends `text` to `out` as the inside of a JSON string: quote and backslash
// escaped, control characters and DEL as escapes, valid UTF-8 as it is and
// each byte that starts no valid sequence as \ufffd. Text from outside cannot
// end the string or break the line.
inline void appendJsonEscaped(std::string &out, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const size_t length = utf8Length(text, i);
            if (length == 0) {
                out += "\\ufffd";
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
}

}  // namespace plexor_host
