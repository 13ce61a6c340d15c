// Copying of the short pieces log lines are made of.
//
// Separators, most columns and most literal parts of formats are a few bytes
// long; copies of fixed size compile to plain moves, where a library call
// would cost more than the copy itself. Reads and writes stay within the
// `length` bytes of source and destination.
//
// Threads: no state; callable from any thread.
#pragma once

#include <cstddef>
#include <cstring>

namespace tamber {

// Copies `length` bytes of `text` to `at` and returns the end of the copy.
inline __attribute__((always_inline)) char *copyText(char *at, const char *text, size_t length) {
    if (length > 16) {
        std::memcpy(at, text, length);
    } else if (length >= 8) {
        std::memcpy(at, text, 8);
        std::memcpy(at + length - 8, text + length - 8, 8);
    } else if (length >= 4) {
        std::memcpy(at, text, 4);
        std::memcpy(at + length - 4, text + length - 4, 4);
    } else if (length > 0) {
        at[0] = text[0];
        at[length / 2] = text[length / 2];
        at[length - 1] = text[length - 1];
    }
    return at + length;
}

}  // namespace tamber
