// Whether a message has the shape of an encoded access token ("eyJ" and,
// from there on, ".eyJ"), which targets write as a notice instead.
// Header-only, shared by the file and journal targets.
//
// Threads: no state.
#pragma once

#include <cstddef>
#include <cstring>

namespace tamber {

// The first "eyJ" that starts at or after `from`, or null. 'J' is rare in
// log text, so the search looks for it and checks the two bytes before.
inline const char *findTokenStart(const char *from, const char *end) {
    for (const char *p = from + 2; p < end; ++p) {
        p = static_cast<const char *>(std::memchr(p, 'J', static_cast<size_t>(end - p)));
        if (p == nullptr) return nullptr;
        if (p[-2] == 'e' && p[-1] == 'y') return p - 2;
    }
    return nullptr;
}

inline bool looksLikeToken(const char *message, size_t length) {
    const char *end = message + length;
    const char *first = findTokenStart(message, end);
    if (first == nullptr) return false;
    for (const char *p = first + 1; (p = findTokenStart(p, end)) != nullptr; ++p)
        if (p[-1] == '.') return true;
    return false;
}

}  // namespace tamber
