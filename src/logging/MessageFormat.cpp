// The expansion of record formats. The formats the code base logs with are
// almost all plain %s and %d conversions; those are copied and converted
// directly. Every other directive is expanded alone by snprintf, so its text
// is the C library's own. Text that %s and %c bring in is escaped.
#include "logging/MessageFormat.h"

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string_view>
#include <type_traits>

#include "logging/TextCopy.h"

namespace tamber {

namespace {

// Bytes of the buffer one directive is expanded into by the C library.
constexpr size_t kPieceSize = 4096;

// Bytes that are written as an escape sequence: the controls but TAB, and DEL.
bool needsEscape(unsigned char byte) {
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
}

// Whether a backslash before `next` must be doubled so that it reads back as
// itself; `atEnd` when nothing of the same text follows (what follows is then
// unknown, so it is doubled).
bool doubleBackslash(unsigned char next, bool atEnd) {
    return atEnd || next == '\\' || next == 'n' || next == 'r' || next == 'x' || needsEscape(next);
}

// The sequence `byte` is written as (itself for a backslash that needs no
// doubling), given the byte after it; returns its length.
size_t escapeSequence(unsigned char byte, unsigned char next, bool atEnd, char sequence[4]) {
    sequence[0] = '\\';
    if (byte == '\\') {
        sequence[1] = '\\';
        return doubleBackslash(next, atEnd) ? 2 : 1;
    }
    if (!needsEscape(byte)) {
        sequence[0] = static_cast<char>(byte);
        return 1;
    }
    if (byte == '\n' || byte == '\r') {
        sequence[1] = byte == '\n' ? 'n' : 'r';
        return 2;
    }
    static const char kHex[] = "0123456789abcdef";
    sequence[1] = 'x';
    sequence[2] = kHex[byte >> 4];
    sequence[3] = kHex[byte & 0xf];
    return 4;
}

// The bytes that end a run of plain text: those escaped, and the backslash.
struct SpecialBytes {
    bool special[256];
    constexpr SpecialBytes() : special() {
        for (int byte = 0; byte < 256; ++byte)
            special[byte] =
                (byte < 0x20 && byte != '\t') || byte == 0x7f || byte == static_cast<int>('\\');
    }
};
constexpr SpecialBytes kSpecialBytes;

// The high bit of every byte of `block` below 0x20 (TAB included), equal to
// DEL or to '\\'. Only the lowest of them is exact: a byte above a flagged
// one may be flagged as well.
inline uint64_t flaggedBytes(uint64_t block) {
    constexpr uint64_t kOnes = 0x0101010101010101u;
    constexpr uint64_t kHighs = 0x8080808080808080u;
    const uint64_t del = block ^ (kOnes * 0x7f);
    const uint64_t backslash = block ^ (kOnes * '\\');
    return (((block - kOnes * 0x20) & ~block) | ((del - kOnes) & ~del) |
            ((backslash - kOnes) & ~backslash)) &
           kHighs;
}

// The offset in `block` (read from memory in order) of its first flagged
// byte, or 8 when there is none.
inline size_t firstFlagged(uint64_t block) {
    const uint64_t flagged = flaggedBytes(block);
    if (flagged == 0) return 8;
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "bytes in memory order");
    return static_cast<size_t>(__builtin_ctzll(flagged)) / 8;
}

// Sixteen bytes as one vector, and the lanes of a test of them.
using Bytes16 = unsigned char __attribute__((vector_size(16)));
using Words2 = uint64_t __attribute__((vector_size(16)));

// The offset of the first byte of the sixteen at `bytes` that is below 0x20
// (TAB included), DEL or '\\', or 16 when there is none.
inline size_t firstFlagged16(const unsigned char *bytes) {
    Bytes16 block;
    std::memcpy(&block, bytes, sizeof block);
    const auto flagged = (block < 0x20) | (block == 0x7f) | (block == '\\');
    Words2 words;
    static_assert(sizeof words == sizeof flagged, "one test per byte");
    std::memcpy(&words, &flagged, sizeof words);
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "bytes in memory order");
    if (words[0] != 0) return static_cast<size_t>(__builtin_ctzll(words[0])) / 8;
    if (words[1] != 0) return 8 + static_cast<size_t>(__builtin_ctzll(words[1])) / 8;
    return 16;
}

// The length of the run of bytes at the start of `bytes` that are written as
// they are (no escape, no backslash). Sixteen bytes (eight in a shorter
// text) are tested at once, the last of them ending where the text ends
// (they overlap bytes already tested); a TAB stops a block's test and is
// passed.
size_t plainRun(const unsigned char *bytes, size_t length) {
    size_t run = 0;
    while (length - run >= 16) {
        const size_t offset = firstFlagged16(bytes + run);
        run += offset;
        if (offset == 16) continue;
        if (bytes[run] != '\t') return run;
        ++run;
    }
    if (run == length) return run;
    // The bytes before `run` are plain: a flagged one among the last block's
    // is a TAB, and the bytes from `run` on are looked at one by one.
    if (length >= 16) {
        const size_t offset = firstFlagged16(bytes + length - 16);
        if (offset == 16) return length;
        run = std::max(run, length - 16 + offset);
    } else if (length >= 8) {
        uint64_t block;
        std::memcpy(&block, bytes, 8);
        size_t offset = firstFlagged(block);
        if (offset == 8) {
            std::memcpy(&block, bytes + length - 8, 8);
            offset = firstFlagged(block);
            if (offset == 8) return length;
            offset += length - 8;
        }
        run = std::max(run, offset);
    }
    for (; run < length; ++run)
        if (kSpecialBytes.special[bytes[run]]) break;
    return run;
}

// The message being built: at most `capacity` characters. A piece that does
// not fit whole is cut there (an escape sequence is never cut: it is left
// out) and the message is then complete.
class MessageText {
public:
    MessageText(char *buffer, size_t capacity)
        : mStart(buffer), mAt(buffer), mEnd(buffer + capacity) {}
    size_t length() const { return static_cast<size_t>(mAt - mStart); }
    bool full() const { return mFull; }
    size_t room() const { return static_cast<size_t>(mEnd - mAt); }
    void finish() { *mAt = '\0'; }
    void clear() {
        mAt = mStart;
        mFull = true;
    }

    void put(const char *text, size_t length) {
        if (mFull) return;
        if (length > room()) {
            length = room();
            mFull = true;
        }
        mAt = copyText(mAt, text, length);
    }
    void put(char character) {
        if (mFull) return;
        if (room() == 0) {
            mFull = true;
            return;
        }
        *mAt++ = character;
    }

    // One character of outside text, as putEscaped writes it at the end of
    // an argument.
    void putEscaped(char character) {
        char sequence[4];
        const size_t length =
            escapeSequence(static_cast<unsigned char>(character), 0, true, sequence);
        if (length > room()) {
            mFull = true;
            return;
        }
        for (size_t i = 0; i < length; ++i)
            put(sequence[i]);
    }

    // Outside text: controls as \n, \r or \xhh, and a backslash doubled
    // where it would otherwise start such a sequence.
    void putEscaped(const char *text, size_t length) {
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
        size_t plain = 0;
        for (size_t i = 0; !mFull; ++i) {
            i += plainRun(bytes + i, length - i);
            if (i == length) break;
            const unsigned char byte = bytes[i];
            put(text + plain, i - plain);
            plain = i + 1;
            char sequence[4];
            const bool atEnd = i + 1 == length;
            const size_t sequenceLength =
                escapeSequence(byte, atEnd ? 0 : bytes[i + 1], atEnd, sequence);
            if (sequenceLength > room()) {
                mFull = true;
                return;
            }
            for (size_t k = 0; k < sequenceLength; ++k)
                put(sequence[k]);
        }
        put(text + plain, length - plain);
    }

private:
    char *const mStart;
    char *mAt;
    char *const mEnd;
    bool mFull = false;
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

template <typename Signed>
void putSigned(MessageText &out, Signed value) {
    using Unsigned = std::make_unsigned_t<Signed>;
    char digits[24];
    char *const end = digits + sizeof digits;
    const Unsigned magnitude =
        value < 0 ? Unsigned(0) - static_cast<Unsigned>(value) : static_cast<Unsigned>(value);
    const char *start = decimal(magnitude, value < 0, end);
    out.put(start, static_cast<size_t>(end - start));
}

template <typename Unsigned>
void putUnsigned(MessageText &out, Unsigned value) {
    char digits[24];
    char *const end = digits + sizeof digits;
    const char *start = decimal(value, false, end);
    out.put(start, static_cast<size_t>(end - start));
}

// One directive read from the format: its text from '%' to the conversion,
// the '*' it takes, and its length modifier.
struct Directive {
    const char *start;
    size_t length;
    int stars;
    char modifier[3];
    char conversion;
};

// Reads the directive after the '%' at `percent`; false for one this code
// does not know (a positional argument, say): the C library then expands the
// whole format.
// Skips a width or precision: '*' (counted in `stars`) or digits.
const char *skipCount(const char *at, int &stars) {
    if (*at == '*') {
        ++stars;
        return at + 1;
    }
    while (*at >= '0' && *at <= '9')
        ++at;
    return at;
}

bool readDirective(const char *percent, Directive &directive) {
    const char *at = percent + 1;
    directive.start = percent;
    directive.stars = 0;
    while (*at != '\0' && std::strchr("-+ #0'", *at) != nullptr)
        ++at;
    at = skipCount(at, directive.stars);
    if (*at == '.') at = skipCount(at + 1, directive.stars);
    size_t modifierLength = 0;
    if ((at[0] == 'h' && at[1] == 'h') || (at[0] == 'l' && at[1] == 'l'))
        modifierLength = 2;
    else if (*at != '\0' && std::strchr("hlLjzt", *at) != nullptr)
        modifierLength = 1;
    std::memcpy(directive.modifier, at, modifierLength);
    directive.modifier[modifierLength] = '\0';
    at += modifierLength;
    directive.conversion = *at;
    if (directive.conversion == '\0' ||
        std::strchr("diouxXeEfFgGaAcspnm%", directive.conversion) == nullptr)
        return false;
    directive.length = static_cast<size_t>(at + 1 - percent);
    return true;
}

// snprintf of one directive with its '*' arguments and its value; the
// directive's text is copied out of the format, so it is never the format.
template <typename Value>
int formatOne(char *buffer, size_t size, const Directive &directive, const int *stars,
              Value value) {
    char conversion[64];
    if (directive.length >= sizeof conversion) return -1;
    std::memcpy(conversion, directive.start, directive.length);
    conversion[directive.length] = '\0';
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (directive.stars == 2)
        return std::snprintf(buffer, size, conversion, stars[0], stars[1], value);
    if (directive.stars == 1) return std::snprintf(buffer, size, conversion, stars[0], value);
    return std::snprintf(buffer, size, conversion, value);
#pragma GCC diagnostic pop
}

enum class Step { kGoOn, kEnd, kFailed };

// Expands one directive left to the C library. Outside text (%s, %c) is
// escaped. A NUL in the text ends the message, as it ends the C text.
Step expandWithLibrary(MessageText &out, const Directive &directive, va_list *args) {
    int stars[2] = {0, 0};
    for (int i = 0; i < directive.stars; ++i)
        stars[i] = va_arg(*args, int);
    const std::string_view modifier(directive.modifier);
    char piece[kPieceSize];
    int length = 0;
    bool outside = false;
    switch (directive.conversion) {
        case 'd':
        case 'i':
            if (modifier == "l")
                length = formatOne(piece, sizeof piece, directive, stars, va_arg(*args, long));
            else if (modifier == "ll")
                length = formatOne(piece, sizeof piece, directive, stars, va_arg(*args, long long));
            else if (modifier == "j")
                length = formatOne(piece, sizeof piece, directive, stars, va_arg(*args, intmax_t));
            else if (modifier == "z")
                length = formatOne(piece, sizeof piece, directive, stars, va_arg(*args, ssize_t));
            else if (modifier == "t")
                length = formatOne(piece, sizeof piece, directive, stars, va_arg(*args, ptrdiff_t));
            else
                length = formatOne(piece, sizeof piece, directive, stars, va_arg(*args, int));
            break;
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            if (modifier == "l")
                length =
                    formatOne(piece, sizeof piece, directive, stars, va_arg(*args, unsigned long));
            else if (modifier == "ll")
                length = formatOne(piece, sizeof piece, directive, stars,
                                   va_arg(*args, unsigned long long));
            else if (modifier == "j")
                length = formatOne(piece, sizeof piece, directive, stars, va_arg(*args, uintmax_t));
            else if (modifier == "z")
                length = formatOne(piece, sizeof piece, directive, stars, va_arg(*args, size_t));
            else if (modifier == "t")
                length = formatOne(piece, sizeof piece, directive, stars, va_arg(*args, ptrdiff_t));
            else
                length =
                    formatOne(piece, sizeof piece, directive, stars, va_arg(*args, unsigned int));
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (modifier == "L")
                length =
                    formatOne(piece, sizeof piece, directive, stars, va_arg(*args, long double));
            else
                length = formatOne(piece, sizeof piece, directive, stars, va_arg(*args, double));
            break;
        case 'c':
            outside = true;
            if (modifier == "l")
                length = formatOne(piece, sizeof piece, directive, stars, va_arg(*args, wint_t));
            else
                length = formatOne(piece, sizeof piece, directive, stars, va_arg(*args, int));
            break;
        case 's':
            outside = true;
            if (modifier == "l")
                length = formatOne(piece, sizeof piece, directive, stars,
                                   va_arg(*args, const wchar_t *));
            else
                length =
                    formatOne(piece, sizeof piece, directive, stars, va_arg(*args, const char *));
            break;
        case 'p':
            length = formatOne(piece, sizeof piece, directive, stars, va_arg(*args, void *));
            break;
        case 'n':
            // Nothing is stored through a pointer for a log line.
            (void)va_arg(*args, void *);
            return Step::kGoOn;
        case 'm':
            length = formatOne(piece, sizeof piece, directive, stars, 0);
            break;
        default:  // '%'
            out.put('%');
            return Step::kGoOn;
    }
    if (length < 0) return Step::kFailed;
    const size_t produced =
        static_cast<size_t>(length) < sizeof piece ? static_cast<size_t>(length) : sizeof piece - 1;
    const size_t text = ::strnlen(piece, produced);
    if (outside)
        out.putEscaped(piece, text);
    else
        out.put(piece, text);
    return text < produced ? Step::kEnd : Step::kGoOn;
}

enum class Common { kNone, kDone, kEnd };

// The integer conversions of expandCommon: `conversion` d or i reads a
// Signed, u an Unsigned (the types of the modifier before it: none, l, ll or
// z); kNone, with nothing read, for any other conversion.
template <typename Signed, typename Unsigned>
Common putInteger(MessageText &out, char conversion, va_list *args) {
    if (conversion == 'd' || conversion == 'i') {
        putSigned(out, va_arg(*args, Signed));
        return Common::kDone;
    }
    if (conversion == 'u') {
        putUnsigned(out, va_arg(*args, Unsigned));
        return Common::kDone;
    }
    return Common::kNone;
}

// Expands the directive at `percent` when it is one the code base logs with
// (but %s and %d, which expand reads itself): %c, %% and %i, %u, and %d, %i,
// %u with l, ll or z, none with flags, width or precision; `length` is then
// its length. kEnd when a NUL from %c ends the text; kNone, with nothing
// read, for any other directive.
Common expandCommon(MessageText &out, const char *percent, va_list *args, size_t &length) {
    length = 2;
    switch (percent[1]) {
        case 'c': {
            const char character = static_cast<char>(va_arg(*args, int));
            // A NUL ends the text; the rest of the format is not read.
            if (character == '\0') return Common::kEnd;
            out.putEscaped(character);
            return Common::kDone;
        }
        case '%':
            out.put('%');
            return Common::kDone;
        case 'i':
        case 'u':
            return putInteger<int, unsigned int>(out, percent[1], args);
        case 'z':
            length = 3;
            return putInteger<ssize_t, size_t>(out, percent[2], args);
        case 'l':
            if (percent[2] != 'l') {
                length = 3;
                return putInteger<long, unsigned long>(out, percent[2], args);
            }
            length = 4;
            return putInteger<long long, unsigned long long>(out, percent[3], args);
        default:
            return Common::kNone;
    }
}

// Expands `format` into `out`. False when it holds a directive this code
// does not read; `args` is then in no useful state.
bool expand(MessageText &out, const char *format, va_list *args) {
    for (const char *at = format;;) {
        const char *percent = ::strchrnul(at, '%');
        out.put(at, static_cast<size_t>(percent - at));
        if (*percent == '\0') return true;
        // The two directives of nearly every record, read at once.
        if (percent[1] == 's') {
            const char *text = va_arg(*args, const char *);
            if (text == nullptr) text = "(null)";
            // Past the cut, arguments are still read: a later one the library
            // refuses makes the whole message empty, as it does for vsnprintf.
            if (!out.full()) out.putEscaped(text, ::strnlen(text, out.room() + 1));
            at = percent + 2;
            continue;
        }
        if (percent[1] == 'd') {
            putSigned(out, va_arg(*args, int));
            at = percent + 2;
            continue;
        }
        size_t length;
        const Common common = expandCommon(out, percent, args, length);
        if (common == Common::kEnd) return true;
        if (common == Common::kDone) {
            at = percent + length;
            continue;
        }
        Directive directive;
        if (!readDirective(percent, directive)) return false;
        at = percent + directive.length;
        const Step step = expandWithLibrary(out, directive, args);
        if (step == Step::kFailed) {
            out.clear();
            return true;
        }
        if (step == Step::kEnd) return true;
    }
}

}  // namespace

size_t formatLogMessage(char *buffer, size_t size, const char *format, va_list *args) {
    // The arguments as they are at the start, for the C library.
    va_list start;
    va_copy(start, *args);
    MessageText out(buffer, size - 2);
    size_t length;
    if (expand(out, format, args)) {
        out.finish();
        length = out.length();
    } else {
        // A format this code does not read: the library's text, all of it
        // escaped, since which part came from outside is not known.
        char raw[kPieceSize];
        const int produced = std::vsnprintf(raw, sizeof raw, format, start);
        MessageText whole(buffer, size - 2);
        if (produced >= 0) whole.putEscaped(raw, std::strlen(raw));
        whole.finish();
        length = whole.length();
    }
    va_end(start);
    return length;
}

}  // namespace tamber
