// Expansion of a record's printf-style format into its message text.
//
// The result is exactly what vsnprintf gives when handed the buffer's size
// less one, read as a C text: at most size - 2 characters, ending at the first
// NUL the expansion produced. Formats made of plain text and the conversions
// %s, %c, %%, %d, %i and %u (the integer ones also with the length modifiers
// l, ll and z), without flags, width or precision, are expanded here without
// the C library's stream machinery; every other format goes to vsnprintf.
//
// Threads: no state; callable from any thread.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace tamber {

// Expands `format` with `*args` into `buffer` (`size` bytes, at least 2) and
// returns the message length; the buffer holds the message and a NUL. A
// format the C library refuses gives the empty message. `*args` is consumed.
size_t formatLogMessage(char *buffer, size_t size, const char *format, va_list *args);

}  // namespace tamber
