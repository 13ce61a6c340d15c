// The log line builder with arbitrary texts in every column and arbitrary
// format texts (used verbatim, with no argument list, as records without
// arguments are), never touching a file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "logging/LogTargetDefault.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static tamber::LogTargetDefault target("fuzz");
    const plexor_fuzz::FuzzInput input(data, size);
    const tamber::Log_Level level = static_cast<tamber::Log_Level>(input.selector());
    std::string line;
    target.formatLog(0, level, input.field(1).c_str(), input.field(2).c_str(),
                     input.field(3).c_str(), input.field(4).c_str(), input.field(5).c_str(),
                     input.field(6).c_str(), input.field(0).c_str(), line);
    if (line.empty()) __builtin_trap();
    return 0;
}
