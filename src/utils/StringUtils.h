// Free functions for text: conversions between the native encoding and UTF-8
// (both UTF-8 here, so those copy), number formatting, GUIDs, Base64 and URL
// encoding, splitting and joining, trimming, version strings, regular
// expressions and gzip inflation. Strings are byte strings.
//
// Functions that take a `logger` accept an optional tamber::AbstractLogger
// (untyped, may be null); failures go to it, else to the utility library's
// logging target (utils/UtilsLogging.h), at level 40 with the component
// "StringUtils".
//
// Threads: every function is reentrant and keeps no state between calls,
// except the Base64 decoding table, which is built once, thread-safely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace StringUtils {

// A version text read as four numbers, most significant first.
struct PackageVersion {
    int32_t major = 0;
    int32_t minor = 0;
    int32_t revision = 0;
    int32_t build = 0;
};

// --- Encoding conversions (the native encoding is UTF-8: output = input) ---
bool NativeToUTF8(const std::string &in, std::string &out, void *logger = nullptr);
// A null input gives an empty output.
bool NativeToUTF8(const char *in, std::string &out, void *logger = nullptr);
// A null input gives an empty output.
bool UTF8ToNative(const char *in, std::string &out, void *logger = nullptr);
bool UTF8ToNative(const std::string &in, std::string &out, void *logger = nullptr);
// Output = input in Unicode Normalization Form C. False, output untouched,
// when the input is not valid UTF-8 (the C-string form: also when null).
bool UTF8ToNFCNative(const char *in, std::string &out, void *logger = nullptr);
bool UTF8ToNFCNative(const std::string &in, std::string &out, void *logger = nullptr);
// True when every byte sequence of the text is a valid UTF-8 code point.
bool IsValidUTF8(const std::string &text);

// --- Numbers ---
// Decimal text, "%d". Always true.
bool IntToNativeString(int32_t value, std::string &out, void *logger = nullptr);
// Returns the "%d" text.
std::string IntToNativeString(int32_t value);
std::string IntToUTF8(int32_t value);
// Returns the "%ld" text.
std::string LongToUTF8(long value);
// Decimal text, "%lld". Always true.
bool LongToNativeString(int64_t value, std::string &out);
// "%f". Always true.
bool DoubleToNativeString(double value, std::string &out);
// Leading decimal number of the text, like atoi; values beyond the range of
// the result saturate at its limits.
int32_t UTF8ToInt(const std::string &text, void *logger = nullptr);
int64_t UTF8ToLong(const std::string &text, void *logger = nullptr);
int32_t NativeStringToInt(const std::string &text, void *logger = nullptr);
// Empty text gives 0; "0x"/"0X" reads hexadecimal, other text decimal, up to
// the first character that does not fit.
int64_t NativeStringToLong(const std::string &text, void *logger = nullptr);
// "%p". Always true.
bool PtrToNativeStr(const void *ptr, std::string &out, void *logger = nullptr);
// "0x"/"0X" reads hexadecimal, other text decimal.
void *NativeStrToPtr(const std::string &text, void *logger = nullptr);

// --- Identifiers and bounded copies ---
// A new random GUID: 36 upper-case characters, 8-4-4-4-12, no braces.
bool GUIDString(std::string &out);
// The GUID text (braces and hyphens ignored) as Base64 of its bytes, with
// "/" as "_", "+" as "-" and no "=" padding; replaces the text. False when the
// text holds no bytes.
bool GUIDToBase64(std::string &guid, void *logger = nullptr);
// Copies the C string src into dst (size dstSize), always terminated. False
// for null pointers or size 0 (nothing copied) and when src does not fit (dst
// holds the cut copy). srcLen is not used: src is read up to its terminator.
bool StringCopy(char *dst, size_t dstSize, const char *src, size_t srcLen, void *logger = nullptr);

// --- Shaping ---
// The text without leading and trailing bytes from `chars`.
std::string Trim(const std::string &text, const std::string &chars);
// Byte by byte through the C library's tolower / toupper.
std::string ToLower(const std::string &text);
std::string ToUpper(const std::string &text);
// True when any character's code is 256 or more.
bool IsMultiByte(const std::wstring &text);
// The formatted text, at most 4095 bytes.
std::string StdStringFromStringWithFormat(const char *format, ...)
    __attribute__((format(printf, 1, 2)));
// Appends "," when `text` is not empty, then the value in single quotes with
// every "'" doubled. Returns `text`.
std::string &AppendQuotedString(std::string &text, const std::string &value);
// "Error <code> <system message>"; -1 stands for the current errno.
std::string GetLastErrorString(int code = -1);

// --- Base64 (standard alphabet, "=" padding, no line breaks) ---
// Appends the Base64 text of the bytes. False for null data or length 0.
bool EncodeDataInBase64(const uint8_t *data, size_t length, std::string &out,
                        void *logger = nullptr);
// Decodes `text`, read up to its terminator but never beyond `length` bytes.
// Bytes outside "0".."z", "+" and "/" are skipped. On success the decoded bytes
// replace `out`; on failure `out` is untouched.
bool DecodeBase64Data(const char *text, size_t length, std::string &out, void *logger = nullptr);
// The same into a new array: sizeOut = decoded byte count and, when `bytes`
// is not null and the count is above 0, *bytes = a new[] array the caller
// releases with delete[].
bool DecodeBase64Data(const char *text, size_t length, uint8_t **bytes, size_t &sizeOut,
                      void *logger = nullptr);

// --- URL encoding ---
// Percent-encodes, in place, every byte except letters, digits and
// - _ . ! ~ * ' ( ); upper-case hex. False, text unchanged, for invalid UTF-8.
bool GetURLEncodedString(std::string &text);
// "+" becomes a space, then "%XY" escapes become bytes. False, text unchanged,
// for a malformed escape or a result that is not UTF-8.
bool GetURLDecodedString(std::string &text);

// --- Search, split, join ---
// Replaces every occurrence of `search`, left to right, never searching an
// inserted replacement again. An empty search text changes nothing: false.
bool Replace(std::string &text, const std::string &search, const std::string &replacement);
// Replace on a copy, which is returned.
std::string StringFindAndReplace(const std::string &text, const std::string &search,
                                 const std::string &replacement);
// Empties `out` and splits at every delimiter; consecutive delimiters give
// empty pieces, a trailing one an empty last piece; an empty text gives none,
// an empty delimiter the whole text as one piece. Returns the piece count.
int SplitStrings(std::vector<std::string> &out, const std::string &text,
                 const std::string &delimiter);
// Appends the text, then cuts its last piece again and again at the first
// delimiter (in list order) found in it. Empty delimiters are ignored; an
// empty text adds nothing. Returns the number of strings added.
int SplitStrings(std::vector<std::string> &out, const std::string &text,
                 const std::vector<std::string> &delimiters);
// Appends the strings joined by the separator. Always true.
bool CombineStrings(std::string &out, const std::vector<std::string> &strings,
                    const std::string &separator);

// --- Versions ---
// Reads up to four "."-separated numbers into the record; fields without a
// piece keep their value. Always true.
bool GetPackageVersionFromPackageVersionString(const std::string &text, PackageVersion &version);
// -1, 0 or 1 comparing major, minor, revision, build in that order.
int ComparePackageVersion(const PackageVersion &a, const PackageVersion &b);

// --- Regular expressions (Perl syntax) ---
// True when the pattern matches anywhere in the text; false for a bad pattern.
bool MatchRegularExpression(const std::string &pattern, const std::string &text,
                            bool caseSensitive);
// The text with every match replaced (default format, "$1" etc.); an empty
// string for a bad pattern.
std::string ReplaceRegularExpression(const std::string &pattern, const std::string &text,
                                     const std::string &replacement, bool caseSensitive);

// --- gzip ---
// Inflates a gzip stream. An empty input is copied and gives true. A corrupt
// or truncated stream gives false, with the bytes produced before the fault
// in `out`; data after the end of the stream is ignored.
bool GunzipString(const std::string &compressed, std::string &out);

}  // namespace StringUtils
