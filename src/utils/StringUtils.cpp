// String utilities: conversions, formatting, identifiers, Base64, URL
// encoding, splitting, versions, regular expressions and gzip inflation.
// Everything here is reentrant; the only shared state is the Base64 decoding
// table, a function-local constant built once.
#include "utils/StringUtils.h"

#include <uuid/uuid.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

#include <utf8proc.h>
#include <boost/regex.hpp>

#include "utils/UtilsLogging.h"

namespace StringUtils {

// `logger` arrives as an untyped pointer, so the cast is correct only if the caller converted a
// tamber::AbstractLogger pointer to void*. kComponent is declared further down, which works
// because the macro is expanded where it is used.
#define STRING_UTILS_WARN(logger, ...)                                                          \
    TAMBER_UTILS_LOG(static_cast<::tamber::AbstractLogger *>(logger), ::tamber::LOG_LEVEL_WARN, \
                     kComponent, __VA_ARGS__)

namespace {

const char kComponent[] = "StringUtils";

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps an ASCII character to its 6-bit Base64 value. `value()` zeroes the array first, so "="
// reads as 0 and adds no bits when a padded group is assembled.
struct Base64Table {
    uint8_t value[128];
    Base64Table() : value() {
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
    }
};

const Base64Table &base64Table() {
    static const Base64Table table;
    return table;
}

// The range "0".."z" also spans "=", so padding takes a place in its group like any digit.
// Accepted bytes all lie below 128, which keeps them inside the decoding table. Spaces and line
// breaks fall outside and are skipped by the decoder.
bool isCountedBase64Char(unsigned char c) {
    return (c >= '0' && c <= 'z') || c == '+' || c == '/';
}

// Decodes up to the first NUL or `length` bytes, whichever comes first.
bool decodeBase64(const char *text, size_t length, std::string &decoded) {
    // Collects four counted characters at a time and turns them into 24 bits, cut into up to three
    // bytes. "QQ==" gives 16, 16, 0, 0, so the bits are 0x410000 and the single byte is 0x41, "A".
    // A padded group does not end the loop, so Base64 texts placed one after the other decode into
    // one result.
    const Base64Table &table = base64Table();
    decoded.clear();
    unsigned char group[4];
    size_t filled = 0;
    for (size_t i = 0; i < length && text[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!isCountedBase64Char(c)) continue;
        group[filled++] = c;
        if (filled < 4) continue;
        filled = 0;
        // Padding may fill the last place or the last two. One character holds only 6 bits, less
        // than a byte, so "=" in the second place is refused.
        if (group[0] == '=' || group[1] == '=') return false;
        if (group[2] == '=' && group[3] != '=') return false;
        const uint32_t bits = (uint32_t{table.value[group[0]]} << 18) |
                              (uint32_t{table.value[group[1]]} << 12) |
                              (uint32_t{table.value[group[2]]} << 6) | table.value[group[3]];
        decoded.push_back(static_cast<char>((bits >> 16) & 0xFF));
        if (group[2] == '=') continue;
        decoded.push_back(static_cast<char>((bits >> 8) & 0xFF));
        if (group[3] == '=') continue;
        decoded.push_back(static_cast<char>(bits & 0xFF));
    }
    // One to three characters left over mean a text cut inside a group, which fails. A text with
    // no counted characters at all succeeds with an empty result.
    return filled == 0;
}

// Letters, digits and the marks of RFC 2396 stay; everything else, reserved
// characters, "%" and non-ASCII bytes included, is escaped.
bool isURLUnescaped(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the terminator of the list, so without the test for 0 a NUL byte would
    // pass as unescaped.
    return c != 0 && std::strchr("-_.!~*'()", c) != nullptr;
}

// Value of one hexadecimal digit in either case, or -1, which GetURLDecodedString uses to reject
// an escape.
int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// strtol-style parse of a leading decimal number, saturating at the limits
// of the type, so out-of-range input is defined behaviour.
template <typename T>
T parseDecimal(const std::string &text) {
    // strtoll already saturates at the limits of long long; the comparisons then narrow to T. For
    // int32_t, "3000000000" gives 2147483647. Text that starts with no number gives 0, and "12abc"
    // gives 12.
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > static_cast<long long>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    if (value < static_cast<long long>(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    return static_cast<T>(value);
}

bool hasHexPrefix(const std::string &text) {
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// The format must hold exactly one conversion that takes a long long, as "%lld" does. Narrower
// arguments are widened by the parameter, so the same format serves int32_t and long. The longest
// 64-bit value needs 20 characters, well within the buffer.
std::string formatInt(const char *format, long long value) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// Compiles the pattern anew on each call and throws on a bad one, so callers keep it inside their
// try block.
boost::regex makeRegex(const std::string &pattern, bool caseSensitive) {
    boost::regex::flag_type flags = boost::regex::perl;
    if (!caseSensitive) flags |= boost::regex::icase;
    return boost::regex(pattern, flags);
}

}  // namespace

// Steps through the text one code point at a time. Passing the remaining length makes a sequence
// cut off at the end fail instead of being read past the text. NUL bytes count as valid, and an
// empty text is valid.
bool IsValidUTF8(const std::string &text) {
    const auto *bytes = reinterpret_cast<const utf8proc_uint8_t *>(text.data());
    utf8proc_ssize_t remaining = static_cast<utf8proc_ssize_t>(text.size());
    while (remaining > 0) {
        utf8proc_int32_t codepoint;
        const utf8proc_ssize_t used = utf8proc_iterate(bytes, remaining, &codepoint);
        if (used <= 0 || codepoint < 0) return false;
        bytes += used;
        remaining -= used;
    }
    return true;
}

bool NativeToUTF8(const std::string &in, std::string &out, void *) {
    out = in;
    return true;
}

bool NativeToUTF8(const char *in, std::string &out, void *) {
    // Assigning a null pointer to a std::string is undefined, hence the test before the copy.
    out = in != nullptr ? in : "";
    return true;
}

bool UTF8ToNative(const char *in, std::string &out, void *) {
    out = in != nullptr ? in : "";
    return true;
}

bool UTF8ToNative(const std::string &in, std::string &out, void *) {
    out = in;
    return true;
}

// The input goes in with its length, so embedded NUL bytes do not end it. Composition joins a
// letter and its combining mark: "e" followed by U+0301 (65 CC 81) becomes U+00E9 (C3 A9).
bool UTF8ToNFCNative(const std::string &in, std::string &out, void *) {
    utf8proc_uint8_t *normalised = nullptr;
    const utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t *>(in.data()),
                     static_cast<utf8proc_ssize_t>(in.size()), &normalised,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (length < 0) return false;
    out.assign(reinterpret_cast<const char *>(normalised), static_cast<size_t>(length));
    // utf8proc_map allocates the result with malloc and leaves it to the caller, so it is released
    // with free, not delete[].
    std::free(normalised);
    return true;
}

bool UTF8ToNFCNative(const char *in, std::string &out, void *logger) {
    if (in == nullptr) return false;
    // The explicit std::string selects the other overload; passing `in` itself would call this
    // function again without end.
    return UTF8ToNFCNative(std::string(in), out, logger);
}

bool IntToNativeString(int32_t value, std::string &out, void *) {
    out = formatInt("%lld", value);
    return true;
}

std::string IntToNativeString(int32_t value) {
    return formatInt("%lld", value);
}

std::string IntToUTF8(int32_t value) {
    return formatInt("%lld", value);
}

std::string LongToUTF8(long value) {
    return formatInt("%lld", value);
}

bool LongToNativeString(int64_t value, std::string &out) {
    out = formatInt("%lld", static_cast<long long>(value));
    return true;
}

bool DoubleToNativeString(double value, std::string &out) {
    // The first call only measures. "%f" writes a large double in full, up to 309 digits before
    // the point, so the fixed buffer of formatInt would be too small. The extra byte below holds
    // the terminator.
    const int length = std::snprintf(nullptr, 0, "%f", value);
    if (length < 0) {
        out.clear();
        return true;
    }
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    std::snprintf(buffer.data(), buffer.size(), "%f", value);
    out.assign(buffer.data(), static_cast<size_t>(length));
    return true;
}

int32_t UTF8ToInt(const std::string &text, void *) {
    return parseDecimal<int32_t>(text);
}

int64_t UTF8ToLong(const std::string &text, void *) {
    return parseDecimal<int64_t>(text);
}

int32_t NativeStringToInt(const std::string &text, void *) {
    return parseDecimal<int32_t>(text);
}

int64_t NativeStringToLong(const std::string &text, void *) {
    if (text.empty()) return 0;
    // Extraction from a stream without any characters stops before it assigns, so this zero is
    // what "0x" alone returns. Numbers out of range saturate at the limits of int64_t.
    int64_t value = 0;
    if (hasHexPrefix(text)) {
        std::istringstream stream(text.substr(2));
        stream >> std::hex >> value;
    } else {
        std::istringstream stream(text);
        stream >> value;
    }
    return value;
}

bool PtrToNativeStr(const void *ptr, std::string &out, void *) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "%p", ptr);
    out = buffer;
    return true;
}

// Reads back what PtrToNativeStr writes in the "0x" form. The decimal branch parses a signed
// number, so "-1" becomes an address with all bits set. Text without a number gives a null
// pointer.
void *NativeStrToPtr(const std::string &text, void *) {
    uintptr_t value = 0;
    if (hasHexPrefix(text))
        value = static_cast<uintptr_t>(std::strtoull(text.c_str() + 2, nullptr, 16));
    else
        value = static_cast<uintptr_t>(std::strtoll(text.c_str(), nullptr, 10));
    return reinterpret_cast<void *>(value);
}

bool GUIDString(std::string &out) {
    uuid_t uuid;
    uuid_generate_random(uuid);
    // 36 characters and the terminator that uuid_unparse_upper writes; the assignment below leaves
    // the terminator out.
    char text[37];
    uuid_unparse_upper(uuid, text);
    out.assign(text, 36);
    return true;
}

// Works in three steps: strip the punctuation, read the digits in pairs as bytes, then encode and
// swap the two characters that are awkward in URLs. The 32 digits of a GUID make 16 bytes, which
// encode to 24 characters ending in "==", so 22 remain. The text is replaced only at the end and
// keeps its value on failure.
bool GUIDToBase64(std::string &guid, void *logger) {
    std::string digits;
    for (char c : guid)
        if (c != '{' && c != '}' && c != '-') digits.push_back(c);
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < digits.size(); i += 2) {
        // With an odd number of digits, substr returns the last one alone and it becomes a byte of
        // its own. A pair that does not start with a hexadecimal number becomes 0.
        const std::string pair = digits.substr(i, 2);
        bytes.push_back(static_cast<uint8_t>(std::strtol(pair.c_str(), nullptr, 16)));
    }
    std::string encoded;
    if (!EncodeDataInBase64(bytes.data(), bytes.size(), encoded, logger)) return false;
    for (char &c : encoded) {
        if (c == '/')
            c = '_';
        else if (c == '+')
            c = '-';
    }
    // Only padding is cut: a text whose bytes need no padding keeps them all.
    while (!encoded.empty() && encoded.back() == '=')
        encoded.pop_back();
    guid = encoded;
    return true;
}

bool StringCopy(char *dst, size_t dstSize, const char *src, size_t, void *logger) {
    if (dst == nullptr || src == nullptr) {
        STRING_UTILS_WARN(logger, "srcPtr or dstPtr is NULL");
        return false;
    }
    if (dstSize == 0) {
        STRING_UTILS_WARN(logger, "destination or source length is zero");
        return false;
    }
    const size_t sourceLength = std::strlen(src);
    // One byte is kept for the terminator. With dstSize 5, a source of 4 characters fits and gives
    // true; one of 5 is cut to 4 and gives false.
    const size_t copied = std::min(sourceLength, dstSize - 1);
    // memmove rather than memcpy, so source and destination may overlap.
    std::memmove(dst, src, copied);
    dst[copied] = '\0';
    if (sourceLength < dstSize) return true;
    STRING_UTILS_WARN(logger,
                      "Failed to Copy SrcStr to DestStr, error: destination buffer is small");
    return false;
}

std::string Trim(const std::string &text, const std::string &chars) {
    const size_t first = text.find_first_not_of(chars);
    // Covers both an empty text and one made up entirely of trimmed characters. Past this point at
    // least one byte stays, so the search from the end cannot fail.
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(chars);
    return text.substr(first, last - first + 1);
}

std::string ToLower(const std::string &text) {
    std::string result(text);
    for (char &c : result)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

std::string ToUpper(const std::string &text) {
    std::string result(text);
    for (char &c : result)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

bool IsMultiByte(const std::wstring &text) {
    return std::any_of(text.begin(), text.end(),
                       [](wchar_t c) { return static_cast<uint32_t>(c) >= 256; });
}

std::string StdStringFromStringWithFormat(const char *format, ...) {
    if (format == nullptr) return std::string();
    char buffer[4096];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the length the full text would have had, so a longer text is cut to the
    // buffer without being reported. The result is built up to the first NUL, which a "%c" with
    // value 0 can place earlier.
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length < 0) return std::string();
    return buffer;
}

// Builds a comma-separated list of quoted values over repeated calls: "a" and then "it's" give
// 'a','it''s'. The value must not be `text` itself, since the loop reads it while `text` grows.
std::string &AppendQuotedString(std::string &text, const std::string &value) {
    if (!text.empty()) text += ',';
    text += '\'';
    for (char c : value) {
        if (c == '\'') text += '\'';
        text += c;
    }
    text += '\'';
    return text;
}

std::string GetLastErrorString(int code) {
    // errno is read before any other call, because library calls may change it.
    if (code == -1) code = errno;
    char buffer[256];
    // This relies on the GNU form of strerror_r, which returns the message and may leave `buffer`
    // unused. The returned pointer is therefore what counts, not the buffer.
    const char *message = strerror_r(code, buffer, sizeof buffer);
    return "Error " + formatInt("%lld", code) + " " + (message != nullptr ? message : "");
}

bool EncodeDataInBase64(const uint8_t *data, size_t length, std::string &out, void *logger) {
    if (data == nullptr || length == 0) {
        STRING_UTILS_WARN(logger, "Invalid arguments to utilEncodeDataInBase64.");
        return false;
    }
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    // Existing content is counted too, because the output is appended.
    out.reserve(out.size() + (length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t bits =
            (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += kBase64Alphabet[(bits >> 18) & 0x3F];
        out += kBase64Alphabet[(bits >> 12) & 0x3F];
        out += kBase64Alphabet[(bits >> 6) & 0x3F];
        out += kBase64Alphabet[bits & 0x3F];
    }
    // One or two bytes remain, placed in the high bits with zeros below. One byte fills two
    // characters and takes "==", two bytes fill three and take "=". The byte 0x41 becomes "QQ==".
    const size_t rest = length - i;
    if (rest > 0) {
        uint32_t bits = uint32_t{data[i]} << 16;
        if (rest == 2) bits |= uint32_t{data[i + 1]} << 8;
        out += kBase64Alphabet[(bits >> 18) & 0x3F];
        out += kBase64Alphabet[(bits >> 12) & 0x3F];
        out += rest == 2 ? kBase64Alphabet[(bits >> 6) & 0x3F] : '=';
        out += '=';
    }
    return true;
}

bool DecodeBase64Data(const char *text, size_t length, std::string &out, void *logger) {
    if (text == nullptr || length == 0) {
        STRING_UTILS_WARN(logger, "Invalid arguments to utilDecodeBase64Data.");
        return false;
    }
    // Decoding into a local string keeps `out` unchanged on failure and lets `text` point into
    // `out`.
    std::string decoded;
    if (!decodeBase64(text, length, decoded)) {
        STRING_UTILS_WARN(logger, "Failed to decode from base 64.");
        return false;
    }
    out.swap(decoded);
    return true;
}

// Uses the string overload and copies its result. On failure neither output is written, and when
// nothing was decoded sizeOut is 0 while *bytes keeps its old value, so the caller should set the
// pointer to null beforehand.
bool DecodeBase64Data(const char *text, size_t length, uint8_t **bytes, size_t &sizeOut,
                      void *logger) {
    std::string decoded;
    if (!DecodeBase64Data(text, length, decoded, logger)) return false;
    sizeOut = decoded.size();
    if (bytes != nullptr && !decoded.empty()) {
        // Ownership passes to the caller, who releases the array with delete[].
        *bytes = new uint8_t[decoded.size()];
        std::memcpy(*bytes, decoded.data(), decoded.size());
    }
    return true;
}

// Works byte by byte, so a character of several bytes gives several escapes: U+00E9 becomes
// "%C3%A9". "%" is escaped as well, so encoding twice turns "%20" into "%2520".
bool GetURLEncodedString(std::string &text) {
    if (!IsValidUTF8(text)) return false;
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (isURLUnescaped(c)) {
            encoded += ch;
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0x0F];
        }
    }
    text.swap(encoded);
    return true;
}

bool GetURLDecodedString(std::string &text) {
    std::string decoded;
    decoded.reserve(text.size());
    // A single pass, so decoded characters are not interpreted again: "%2B" stays "+" and "%2541"
    // gives "%41".
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            decoded += ' ';
        } else if (c == '%') {
            // Both digits must lie within the text: "%4" fails, while "%41" at the very end
            // passes.
            if (i + 2 >= text.size()) return false;
            const int high = hexValue(static_cast<unsigned char>(text[i + 1]));
            const int low = hexValue(static_cast<unsigned char>(text[i + 2]));
            if (high < 0 || low < 0) return false;
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            decoded += c;
        }
    }
    // Checked once the whole text is decoded, because one character may be spread over several
    // escapes.
    if (!IsValidUTF8(decoded)) return false;
    text.swap(decoded);
    return true;
}

bool Replace(std::string &text, const std::string &search, const std::string &replacement) {
    if (search.empty()) return false;
    size_t position = 0;
    while ((position = text.find(search, position)) != std::string::npos) {
        text.replace(position, search.size(), replacement);
        // Moves past the inserted text. Without this step, replacing "a" with "aa" would find its
        // own output again and not end. The result is true even when nothing was found.
        position += replacement.size();
    }
    return true;
}

std::string StringFindAndReplace(const std::string &text, const std::string &search,
                                 const std::string &replacement) {
    std::string result(text);
    Replace(result, search, replacement);
    return result;
}

int SplitStrings(std::vector<std::string> &out, const std::string &text,
                 const std::string &delimiter) {
    // `out` is emptied before `text` is read, so `text` must not be one of its elements. Splitting
    // "a,,b," at "," then gives "a", "", "b" and "".
    out.clear();
    if (text.empty()) return 0;
    if (delimiter.empty()) {
        out.push_back(text);
        return 1;
    }
    size_t start = 0;
    size_t found;
    while ((found = text.find(delimiter, start)) != std::string::npos) {
        out.push_back(text.substr(start, found - start));
        start = found + delimiter.size();
    }
    out.push_back(text.substr(start));
    return static_cast<int>(out.size());
}

int SplitStrings(std::vector<std::string> &out, const std::string &text,
                 const std::vector<std::string> &delimiters) {
    if (text.empty()) return 0;
    const size_t before = out.size();
    out.push_back(text);
    for (;;) {
        const std::string &last = out.back();
        size_t cut = std::string::npos;
        size_t delimiterLength = 0;
        // The order of the list decides, not the position in the text. With "," before ";", the
        // text "a;b,c" is cut at the comma into "a;b" and "c"; the first piece is not looked at
        // again, so its ";" stays.
        for (const std::string &delimiter : delimiters) {
            if (delimiter.empty()) continue;
            cut = last.find(delimiter);
            if (cut != std::string::npos) {
                delimiterLength = delimiter.size();
                break;
            }
        }
        if (cut == std::string::npos) break;
        // The tail is copied out first, because the resize drops it and push_back may move the
        // elements, leaving `last` dangling.
        std::string rest = last.substr(cut + delimiterLength);
        out.back().resize(cut);
        out.push_back(std::move(rest));
    }
    return static_cast<int>(out.size() - before);
}

bool CombineStrings(std::string &out, const std::vector<std::string> &strings,
                    const std::string &separator) {
    for (size_t i = 0; i < strings.size(); ++i) {
        // Depends on the index, not on whether `out` is empty: joining "a" and "b" with "," onto
        // "x" gives "xa,b".
        if (i > 0) out += separator;
        out += strings[i];
    }
    return true;
}

bool GetPackageVersionFromPackageVersionString(const std::string &text, PackageVersion &version) {
    std::vector<std::string> pieces;
    SplitStrings(pieces, text, ".");
    // The order matches the pieces from left to right. "1.2" sets major and minor and leaves the
    // other two alone, an empty piece as in "1..3" sets its field to 0, and pieces after the
    // fourth are ignored.
    int32_t *fields[] = {&version.major, &version.minor, &version.revision, &version.build};
    for (size_t i = 0; i < pieces.size() && i < 4; ++i)
        *fields[i] = NativeStringToInt(pieces[i]);
    return true;
}

int ComparePackageVersion(const PackageVersion &a, const PackageVersion &b) {
    const int32_t left[] = {a.major, a.minor, a.revision, a.build};
    const int32_t right[] = {b.major, b.minor, b.revision, b.build};
    // The first field that differs decides, and numbers are compared, not text, so 1.10 ranks
    // above 1.9. Comparing instead of subtracting avoids overflow with extreme values.
    for (int i = 0; i < 4; ++i) {
        if (left[i] < right[i]) return -1;
        if (left[i] > right[i]) return 1;
    }
    return 0;
}

bool MatchRegularExpression(const std::string &pattern, const std::string &text,
                            bool caseSensitive) {
    try {
        return boost::regex_search(text, makeRegex(pattern, caseSensitive));
    } catch (...) {
        // A bad pattern, or a search the library gives up on, is a failed match.
        return false;
    }
}

std::string ReplaceRegularExpression(const std::string &pattern, const std::string &text,
                                     const std::string &replacement, bool caseSensitive) {
    try {
        // The pattern is compiled inside the try block, so a bad pattern and a failure during the
        // replacement end in the same empty result.
        return boost::regex_replace(text, makeRegex(pattern, caseSensitive), replacement);
    } catch (...) {
        return std::string();
    }
}

bool GunzipString(const std::string &compressed, std::string &out) {
    if (compressed.empty()) {
        out = compressed;
        return true;
    }
    // Cleared before the input is read, so `out` and `compressed` must be different strings. It
    // also leaves `out` empty when zlib cannot start or close the stream.
    out.clear();
    z_stream stream;
    // Null allocator fields make zlib use its default allocation functions.
    std::memset(&stream, 0, sizeof stream);
    // 31 is 15 + 16: the largest window, with a gzip header and trailer required. Plain zlib data
    // is rejected.
    if (inflateInit2(&stream, 31) != Z_OK) return false;

    // The buffer grows by half the input's length, but never by less than
    // 4096 bytes, so a tiny input still makes progress.
    const size_t growth = std::max<size_t>(compressed.size() / 2, 4096);
    // Starts at the input's size. For 100 bytes that inflate to 10000, the buffer goes from 100 to
    // 4196, 8292 and 12388.
    std::string buffer(compressed.size(), '\0');
    size_t produced = 0;
    size_t consumed = 0;
    bool complete = false;
    for (;;) {
        if (produced == buffer.size()) buffer.resize(buffer.size() + growth);
        // zlib counts in 32-bit units; larger inputs and buffers go in chunks.
        const size_t inChunk = std::min<size_t>(compressed.size() - consumed, UINT_MAX);
        const size_t outChunk = std::min<size_t>(buffer.size() - produced, UINT_MAX);
        // The pointers are set again on each round because the resize above may have moved the
        // buffer. `consumed` and `produced` carry the position from one round to the next.
        stream.next_in =
            reinterpret_cast<Bytef *>(const_cast<char *>(compressed.data() + consumed));
        stream.avail_in = static_cast<uInt>(inChunk);
        stream.next_out = reinterpret_cast<Bytef *>(&buffer[produced]);
        stream.avail_out = static_cast<uInt>(outChunk);
        const int rc = inflate(&stream, Z_SYNC_FLUSH);
        consumed += inChunk - stream.avail_in;
        produced += outChunk - stream.avail_out;
        if (rc == Z_STREAM_END) {
            complete = true;
            break;
        }
        const bool outputFull = stream.avail_out == 0;
        const bool inputLeft = consumed < compressed.size();
        // A full output buffer may mean that zlib still holds data, so the loop goes on even with
        // all input used.
        if (rc == Z_OK && (outputFull || inputLeft)) continue;
        // Z_BUF_ERROR only says that no progress was possible; with a full buffer, more room cures
        // it. With room left it means the input ended early, and the loop stops.
        if (rc == Z_BUF_ERROR && outputFull) continue;
        // Any other error, or all input used up before the end of the stream.
        break;
    }
    // Runs on every way out of the loop, since zlib's internal state would leak otherwise. The
    // resize then cuts the unused tail, so a failed stream still hands over the bytes it produced.
    const bool closed = inflateEnd(&stream) == Z_OK;
    buffer.resize(produced);
    if (!closed) return false;
    out.swap(buffer);
    return complete;
}

}  // namespace StringUtils
