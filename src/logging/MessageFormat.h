// Expansion of a record's printf-style format into its message text.
//
// The result is what vsnprintf gives when handed the buffer's size less one,
// read as a C text (at most size - 2 characters, ending at the first NUL the
// expansion produced), except that the text the %s and %c conversions bring
// in is escaped, since it may come from outside the process: every control
// byte but TAB (0x00-0x1f and 0x7f) becomes \n, \r or \xhh (lower-case
// hex), and a backslash is doubled where it is followed by a backslash, n, r,
// x, a byte that is escaped, or the end of the argument. The format's own
// text is not escaped (but see below). Reading back: \\ is a backslash, \n, \r and \xhh the
// byte, any other backslash itself. A message cut at its length never ends
// inside an escape sequence.
//
// Plain %s, %c, %%, %d, %i and %u (the integer ones also with l, ll and z)
// are expanded here; every other directive is expanded alone by snprintf. A
// format with a directive not read here (a positional argument, say) is
// expanded whole by vsnprintf and, since it is not known which part came from
// outside, all of it escaped.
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
