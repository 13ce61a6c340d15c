// Arbitrary bytes through URL decoding, and an encode-decode round trip of
// every text the encoder accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "utils/StringUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    std::string decoded = input;
    StringUtils::GetURLDecodedString(decoded);

    std::string encoded = input;
    if (StringUtils::GetURLEncodedString(encoded)) {
        std::string back = encoded;
        if (!StringUtils::GetURLDecodedString(back) || back != input) std::abort();
    }
    return 0;
}
