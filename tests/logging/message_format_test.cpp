// The expansion of record formats must give exactly the C library's text
// (vsnprintf handed the buffer's size less one, read up to its first NUL)
// for arguments without control bytes or backslashes: those rows are checked
// against vsnprintf itself, for the conversions that are expanded without it,
// for those left to it, and around the cut. Arguments with them are escaped
// and must read back as they were.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "logging/LogTargetDefault.h"
#include "logging/MessageFormat.h"

namespace tamber {
namespace {

constexpr size_t kSize = LogTargetDefault::kMessageBufferSize;

// Expands the format both ways and compares; `format` is no literal here,
// so rows may hold what the compiler would warn about.
void expectLikeTheLibrary(const char *format, ...) {
    va_list args, copy;
    va_start(args, format);
    va_copy(copy, args);
    std::vector<char> expected(kSize, '\x7f');
    const int result = std::vsnprintf(expected.data(), kSize - 1, format, copy);
    va_end(copy);
    const std::string wanted = result < 0 ? std::string() : std::string(expected.data());

    std::vector<char> buffer(kSize, '\x7f');
    const size_t length = formatLogMessage(buffer.data(), kSize, format, &args);
    va_end(args);
    ASSERT_LE(length, kSize - 2) << format;
    EXPECT_EQ(buffer[length], '\0') << format;
    EXPECT_EQ(std::string(buffer.data(), length), wanted) << "format: " << format;
}

TEST(MessageFormatTest, ConversionsGiveTheLibrarysText) {
    const char *const kNull = nullptr;
    expectLikeTheLibrary("plain text without conversions");
    expectLikeTheLibrary("");
    expectLikeTheLibrary("%% and 100%%");
    expectLikeTheLibrary("Routing message %s to %d listeners", "ORBC.Plexor.x", 8);
    expectLikeTheLibrary("%s|%s|%s", "", "a", "bc");
    expectLikeTheLibrary("null: %s", kNull);
    expectLikeTheLibrary("%d %d %d %d %i", INT_MIN, INT_MAX, 0, -1, -42);
    expectLikeTheLibrary("%u %u", 0u, UINT_MAX);
    expectLikeTheLibrary("%ld %li %lu", LONG_MIN, LONG_MAX, ULONG_MAX);
    expectLikeTheLibrary("%lld %lli %llu", LLONG_MIN, LLONG_MAX, ULLONG_MAX);
    expectLikeTheLibrary("%zu %zd %zi", SIZE_MAX, static_cast<ssize_t>(-5),
                         static_cast<ssize_t>(SSIZE_MAX));
    expectLikeTheLibrary("[%c%c]", 'x', 0xe9);
    // A NUL from %c ends the text.
    expectLikeTheLibrary("before%cafter %s", 0, "never read");
    expectLikeTheLibrary("%c", 0);
    // Left to the library: flags, width, precision, other conversions and
    // length modifiers, a stray or trailing '%'.
    expectLikeTheLibrary("%5d|%-5d|%05d|%+d", 42, 42, 42, 42);
    expectLikeTheLibrary("%.3s|%10s|%-4s|", "abcdef", "r", "l");
    expectLikeTheLibrary("%x %X %o %#x", 255u, 255u, 8u, 255u);
    expectLikeTheLibrary("%.2f %e %g", 3.14159, 1e10, 0.5);
    expectLikeTheLibrary("%hd %hhu", 70000, 300);
    expectLikeTheLibrary("%jd %td", static_cast<intmax_t>(-7), static_cast<ptrdiff_t>(9));
    expectLikeTheLibrary("%ls", L"wide");
    expectLikeTheLibrary("%ld then %5s", 7L, "late");
    expectLikeTheLibrary("100%");
    expectLikeTheLibrary("%q stray");
    // The common directives next to each other and to the ones left to the
    // library that share their first letters.
    expectLikeTheLibrary("%u%%%c%d%i", 7u, 'q', -3, 4);
    expectLikeTheLibrary("%lu|%lx|%ld|%lld|%llx|%llu|%lli", ULONG_MAX, 255UL, -9L, LLONG_MIN,
                         255ULL, 0ULL, -1LL);
    expectLikeTheLibrary("%zu|%zx|%zd|%zi", static_cast<size_t>(0), static_cast<size_t>(255),
                         static_cast<ssize_t>(-1), static_cast<ssize_t>(SSIZE_MAX));
    expectLikeTheLibrary("%lc|%ls|%lf", static_cast<wint_t>('w'), L"ws", 1.5);
    expectLikeTheLibrary("%d then %c%s", 5, 0, "never read");
}

TEST(MessageFormatTest, LongMessagesAreCutAt4094Characters) {
    for (size_t length : {kSize - 4, kSize - 3, kSize - 2, kSize - 1, kSize, kSize + 1000}) {
        SCOPED_TRACE(length);
        const std::string text(length, 'x');
        expectLikeTheLibrary("%s", text.c_str());
        expectLikeTheLibrary("%s%d", text.c_str(), 12345);
        expectLikeTheLibrary("ab%sab", text.c_str());
        // The same length as literal text, and with a conversion the library
        // expands only past the cut.
        expectLikeTheLibrary(text.c_str());
        const std::string late = text + "%5d%c";
        expectLikeTheLibrary(late.c_str(), 7, 0);
    }
    // Digits that reach the cut.
    const std::string nearly(kSize - 5, 'n');
    expectLikeTheLibrary("%s%d", nearly.c_str(), INT_MIN);
    expectLikeTheLibrary("%s%c%c%c", nearly.c_str(), 'a', 'b', 'c');
}

std::string expand(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vector<char> buffer(kSize, '\x7f');
    const size_t length = formatLogMessage(buffer.data(), kSize, format, &args);
    va_end(args);
    return std::string(buffer.data(), length);
}

// Reads an escaped text back: \\, \n, \r and \xhh are their bytes, any
// other backslash is itself.
std::string unescape(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
        } else if (text[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else if (text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else if (text[i + 1] == 'r') {
            out += '\r';
            ++i;
        } else if (text[i + 1] == 'x' && i + 3 < text.size() &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += '\\';
        }
    }
    return out;
}

TEST(MessageFormatTest, OutsideTextIsEscapedAndReadsBack) {
    struct Row {
        std::string argument;
        std::string written;
    };
    const Row rows[] = {
        {"a\nb", "a\\nb"},
        {"\r\n", "\\r\\n"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"ctl\x01\x1f\x7f", "ctl\\x01\\x1f\\x7f"},
        {"tab\tstays", "tab\tstays"},
        {"back\\slash", "back\\slash"},
        {"\\n is no line feed", "\\\\n is no line feed"},
        {"\\\\", "\\\\\\\\"},
        {"\\x41", "\\\\x41"},
        {"\\\n", "\\\\\\n"},
        {"ends in \\", "ends in \\\\"},
        {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.written);
        EXPECT_EQ(expand("[%s]", row.argument.c_str()), "[" + row.written + "]");
        EXPECT_EQ(unescape(row.written), row.argument);
        // Through the C library's own directives as well.
        EXPECT_EQ(expand("%.4000s", row.argument.c_str()), row.written);
    }
    EXPECT_EQ(expand("%c|%c|%c", '\n', '\x1b', 'k'), "\\n|\\x1b|k");
    EXPECT_EQ(expand("%3c", '\r'), "  \\r");
    // The format's own text stays as it is.
    EXPECT_EQ(expand("designed\nline %s\\n", "x\ny"), "designed\nline x\\ny\\n");
    // A cut falls before an escape sequence, never inside it.
    const std::string nearly(kSize - 3, 'x');
    EXPECT_EQ(expand("%s\x01", (nearly + "\n").c_str()), nearly);
    EXPECT_EQ(expand("%s%s", nearly.c_str(), "\x02"), nearly);
}

// Long arguments are scanned several bytes at a time: a byte to escape must
// be found in every position of a block and of the tail, and bytes next to
// those values (space, '~', '[', ']', the high bytes) must stay as they are.
TEST(MessageFormatTest, EveryPositionOfALongArgumentIsEscaped) {
    const std::string filler = "ORBC.Plexor.any.message.name\xc3\xa9~ []";
    const char kEscaped[] = {'\n', '\r', '\x01', '\x1f', '\x7f', '\\', '\x00'};
    EXPECT_EQ(expand("%s", filler.c_str()), filler);
    EXPECT_EQ(expand("%s", "\x80\xff\xa0\xdc\x9f \x7e\x20\x5b"),
              "\x80\xff\xa0\xdc\x9f \x7e\x20\x5b");
    for (char special : kEscaped) {
        for (size_t position = 0; position < filler.size(); ++position) {
            std::string argument = filler;
            argument[position] = special;
            // A NUL ends the argument there.
            const std::string read = special == '\0' ? argument.substr(0, position) : argument;
            SCOPED_TRACE(testing::Message() << "byte " << int(special) << " at " << position);
            const std::string written = expand("%s", argument.c_str());
            EXPECT_EQ(unescape(written), read);
            for (char byte : written)
                EXPECT_FALSE((static_cast<unsigned char>(byte) < 0x20 && byte != '\t') ||
                             byte == '\x7f');
        }
    }
    // TAB is written as it is, wherever it falls.
    for (size_t position = 0; position < filler.size(); ++position) {
        std::string argument = filler;
        argument[position] = '\t';
        EXPECT_EQ(expand("%s", argument.c_str()), argument);
    }
}

// The escaped form of outside text, one byte at a time.
std::string escapedOneByOne(const std::string &text) {
    auto control = [](unsigned char byte) { return (byte < 0x20 && byte != '\t') || byte == 0x7f; };
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        const bool atEnd = i + 1 == text.size();
        const unsigned char next = atEnd ? 0 : static_cast<unsigned char>(text[i + 1]);
        if (byte == '\\') {
            const bool doubled =
                atEnd || next == '\\' || next == 'n' || next == 'r' || next == 'x' || control(next);
            out += doubled ? "\\\\" : "\\";
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (control(byte)) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

// Arguments of every length up to a few blocks, with one or two special
// bytes (TAB among them, which stops a block's test but is no escape) at
// every pair of positions: what is written is the one-by-one escape.
TEST(MessageFormatTest, EveryLengthAndPairOfPositionsMatchesTheOneByOneEscape) {
    const std::string filler = "abcdefghijklm\xc3\xa9\x80\xffnopqrstuvwxyz0123456789ABCDEFGHIJ";
    const char kSpecial[] = {'\n', '\x01', '\x1f', '\x7f', '\\', '\t', 'n'};
    for (size_t length = 0; length <= 48; ++length) {
        const std::string plain = filler.substr(0, length);
        ASSERT_EQ(expand("%s", plain.c_str()), plain);
        for (size_t first = 0; first < length; ++first) {
            for (size_t second = first; second < length; ++second) {
                for (char a : kSpecial) {
                    for (char b : kSpecial) {
                        std::string argument = plain;
                        argument[first] = a;
                        argument[second] = b;
                        SCOPED_TRACE(testing::Message()
                                     << "length " << length << ", " << int(a) << " at " << first
                                     << ", " << int(b) << " at " << second);
                        ASSERT_EQ(expand("%s", argument.c_str()), escapedOneByOne(argument));
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace tamber
