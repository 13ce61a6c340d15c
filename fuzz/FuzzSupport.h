// Shared by the fuzz targets: the input split into fields, and a host that
// discards what the plug-in sends and logs.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "plexor/plexor.h"

namespace plexor_fuzz {

// The host's send function: no reply.
inline const char *discardSend(MessageStruct *, ReplyReleaseFn *) {
    return nullptr;
}

// The host's logging function: formats, so that every format the plug-in
// passes is exercised with its arguments, and drops the text.
inline int formatAndDiscard(int, const char *, const char *, const char *, const char *,
                            const char *format, ...) __attribute__((format(printf, 6, 7)));
inline int formatAndDiscard(int, const char *, const char *, const char *, const char *,
                            const char *format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return 0;
}

// A fuzz input split into fields: a selector byte, then texts separated by
// the byte 0x01. Fields past the end of the input are empty.
class FuzzInput {
public:
    FuzzInput(const uint8_t *data, size_t size) {
        if (size > 0) {
            mSelector = data[0];
            ++data;
            --size;
        }
        std::string field;
        for (size_t i = 0; i < size; ++i) {
            if (data[i] == 0x01) {
                mFields.push_back(field);
                field.clear();
            } else {
                field.push_back(static_cast<char>(data[i]));
            }
        }
        mFields.push_back(field);
    }

    uint8_t selector() const { return mSelector; }
    const std::string &field(size_t index) const {
        static const std::string empty;
        return index < mFields.size() ? mFields[index] : empty;
    }

private:
    uint8_t mSelector = 0;
    std::vector<std::string> mFields;
};

}  // namespace plexor_fuzz
