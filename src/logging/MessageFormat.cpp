// The expansion of record formats. The formats the code base logs with are
// almost all plain %s and %d conversions; those are copied and converted
// directly, anything else is left to vsnprintf so its output stays the C
// library's own.
#include "logging/MessageFormat.h"

#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <type_traits>

#include "logging/TextCopy.h"

namespace tamber {

namespace {

// Appends the pieces of a message while it stays shorter than the capacity;
// a piece that would make it reach the capacity is refused, and the whole
// expansion then falls to the C library.
class BoundedText {
public:
    BoundedText(char *buffer, size_t capacity) : mAt(buffer), mEnd(buffer + capacity) {}
    size_t room() const { return static_cast<size_t>(mEnd - mAt); }
    char *end() const { return mAt; }
    bool put(const char *text, size_t length) {
        if (length >= room()) return false;
        mAt = copyText(mAt, text, length);
        return true;
    }
    bool put(char character) {
        if (room() <= 1) return false;
        *mAt++ = character;
        return true;
    }

private:
    char *mAt;
    char *const mEnd;
};

// The decimal of a magnitude, with a minus when `negative`, ending at `end`
// of a buffer of at least 21 bytes; returns where it starts.
template <typename Unsigned>
char *decimal(Unsigned magnitude, bool negative, char *end) {
    do {
        *--end = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) *--end = '-';
    return end;
}

// Plain int, the most used, is converted in 32 bits.
template <typename Signed>
bool putSigned(BoundedText &out, Signed value) {
    using Unsigned = std::make_unsigned_t<Signed>;
    char digits[24];
    char *const end = digits + sizeof digits;
    const Unsigned magnitude =
        value < 0 ? Unsigned(0) - static_cast<Unsigned>(value) : static_cast<Unsigned>(value);
    const char *start = decimal(magnitude, value < 0, end);
    return out.put(start, static_cast<size_t>(end - start));
}

template <typename Unsigned>
bool putUnsigned(BoundedText &out, Unsigned value) {
    char digits[24];
    char *const end = digits + sizeof digits;
    const char *start = decimal(value, false, end);
    return out.put(start, static_cast<size_t>(end - start));
}

// Expands a format of plain text and the conversions expanded here into
// `out`. False, with `out` and `args` in no useful state, when the format
// holds another conversion or the text reaches the capacity of `out` (the
// cut, beyond which a later conversion may still make the C library fail).
bool expandSimple(BoundedText &out, const char *format, va_list *args) {
    for (const char *at = format;;) {
        const char *percent = ::strchrnul(at, '%');
        if (!out.put(at, static_cast<size_t>(percent - at))) return false;
        if (*percent == '\0') return true;
        const char *directive = percent + 1;
        int longs = 0;
        bool sized = false;
        if (*directive == 'l') {
            longs = directive[1] == 'l' ? 2 : 1;
            directive += longs;
        } else if (*directive == 'z') {
            sized = true;
            ++directive;
        }
        const bool modified = directive != percent + 1;
        // Tested in the order of their use in the code base.
        const char conversion = *directive;
        bool fits;
        if (conversion == 's' && !modified) {
            const char *text = va_arg(*args, const char *);
            if (text == nullptr) text = "(null)";
            fits = out.put(text, ::strnlen(text, out.room()));
        } else if (conversion == 'd' || conversion == 'i') {
            if (sized)
                fits = putSigned(out, va_arg(*args, ssize_t));
            else if (longs == 2)
                fits = putSigned(out, va_arg(*args, long long));
            else if (longs == 1)
                fits = putSigned(out, va_arg(*args, long));
            else
                fits = putSigned(out, va_arg(*args, int));
        } else if (conversion == 'u') {
            if (sized)
                fits = putUnsigned(out, va_arg(*args, size_t));
            else if (longs == 2)
                fits = putUnsigned(out, va_arg(*args, unsigned long long));
            else if (longs == 1)
                fits = putUnsigned(out, va_arg(*args, unsigned long));
            else
                fits = putUnsigned(out, va_arg(*args, unsigned int));
        } else if (conversion == 'c' && !modified) {
            const char character = static_cast<char>(va_arg(*args, int));
            // A NUL ends the text; the rest of the format is not read.
            if (character == '\0') return true;
            fits = out.put(character);
        } else if (conversion == '%' && !modified) {
            fits = out.put('%');
        } else {
            return false;
        }
        if (!fits) return false;
        at = directive + 1;
    }
}

// The C library's expansion, read as a C text: a %c of 0 ends it early.
size_t formatWithLibrary(char *buffer, size_t size, const char *format, va_list args) {
    const int length = std::vsnprintf(buffer, size - 1, format, args);
    if (length < 0) {
        buffer[0] = '\0';
        return 0;
    }
    return std::strlen(buffer);
}

}  // namespace

size_t formatLogMessage(char *buffer, size_t size, const char *format, va_list *args) {
    // The arguments as they are at the start, for the C library.
    va_list start;
    va_copy(start, *args);
    BoundedText out(buffer, size - 2);
    size_t length;
    if (expandSimple(out, format, args)) {
        *out.end() = '\0';
        length = static_cast<size_t>(out.end() - buffer);
    } else {
        length = formatWithLibrary(buffer, size, format, start);
    }
    va_end(start);
    return length;
}

}  // namespace tamber
