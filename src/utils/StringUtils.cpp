// StringUtils: conversions, formatting, identifiers, splitting, versions and
// regular expressions. The encodings of bytes as text (Base64, URL escapes,
// gzip inflation) are in StringCodecs.cpp.
//
// Threads: everything here is reentrant and keeps no state.
#include "utils/StringUtils.h"

#include <uuid/uuid.h>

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

#include "utils/StringUtilsInternal.h"

namespace StringUtils {

namespace {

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

}  // namespace StringUtils
