// Arbitrary bytes through gzip inflation: no crash, no endless loop, bounded output.
#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/StringUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string out;
    StringUtils::GunzipString(std::string(reinterpret_cast<const char *>(data), size), out);
    return 0;
}
