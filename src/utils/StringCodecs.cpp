// StringUtils' encodings of bytes as text and back: Base64, URL escapes,
// and gzip inflation.
//
// Decoders take outside input: URL decoding refuses a cut escape and a
// result that is not UTF-8, and inflation fails on a stream that ends early.
//
// Threads: every function is reentrant; the only shared state is the Base64
// decoding table, a function-local constant built once.
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "utils/StringUtils.h"
#include "utils/StringUtilsInternal.h"

namespace StringUtils {

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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

bool isCountedBase64Char(unsigned char c) {
    return (c >= '0' && c <= 'z') || c == '+' || c == '/';
}

// Decodes up to the first NUL or `length` bytes, whichever comes first.
bool decodeBase64(const char *text, size_t length, std::string &decoded) {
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
    return filled == 0;
}

// Letters, digits and the marks of RFC 2396 stay; everything else, reserved
// characters, "%" and non-ASCII bytes included, is escaped.
bool isURLUnescaped(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != 0 && std::strchr("-_.!~*'()", c) != nullptr;
}

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool EncodeDataInBase64(const uint8_t *data, size_t length, std::string &out, void *logger) {
    if (data == nullptr || length == 0) {
        STRING_UTILS_WARN(logger, "Invalid arguments to utilEncodeDataInBase64.");
        return false;
    }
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
    std::string decoded;
    if (!decodeBase64(text, length, decoded)) {
        STRING_UTILS_WARN(logger, "Failed to decode from base 64.");
        return false;
    }
    out.swap(decoded);
    return true;
}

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
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            decoded += ' ';
        } else if (c == '%') {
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
    if (!IsValidUTF8(decoded)) return false;
    text.swap(decoded);
    return true;
}

bool GunzipString(const std::string &compressed, std::string &out) {
    if (compressed.empty()) {
        out = compressed;
        return true;
    }
    out.clear();
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    if (inflateInit2(&stream, 31) != Z_OK) return false;

    // The buffer grows by half the input's length, but never by less than
    // 4096 bytes, so a tiny input still makes progress.
    const size_t growth = std::max<size_t>(compressed.size() / 2, 4096);
    std::string buffer(compressed.size(), '\0');
    size_t produced = 0;
    size_t consumed = 0;
    bool complete = false;
    for (;;) {
        if (produced == buffer.size()) buffer.resize(buffer.size() + growth);
        // zlib counts in 32-bit units; larger inputs and buffers go in chunks.
        const size_t inChunk = std::min<size_t>(compressed.size() - consumed, UINT_MAX);
        const size_t outChunk = std::min<size_t>(buffer.size() - produced, UINT_MAX);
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
        if (rc == Z_OK && (outputFull || inputLeft)) continue;
        if (rc == Z_BUF_ERROR && outputFull) continue;
        // Any other error, or all input used up before the end of the stream.
        break;
    }
    const bool closed = inflateEnd(&stream) == Z_OK;
    buffer.resize(produced);
    if (!closed) return false;
    out.swap(buffer);
    return complete;
}

}  // namespace StringUtils
