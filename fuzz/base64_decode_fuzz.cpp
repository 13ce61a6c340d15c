// Arbitrary bytes through the Base64 decoder, in both output forms, and a
// decode-encode-decode round trip of what decoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "utils/StringUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::string decoded;
    if (StringUtils::DecodeBase64Data(text.c_str(), text.size(), decoded)) {
        std::string encoded;
        if (!decoded.empty() &&
            StringUtils::EncodeDataInBase64(reinterpret_cast<const uint8_t *>(decoded.data()),
                                            decoded.size(), encoded)) {
            std::string again;
            if (!StringUtils::DecodeBase64Data(encoded.c_str(), encoded.size(), again) ||
                again != decoded)
                std::abort();
        }
    }
    uint8_t *bytes = nullptr;
    size_t count = 0;
    if (StringUtils::DecodeBase64Data(text.c_str(), text.size(), &bytes, count)) delete[] bytes;
    return 0;
}
