// Splits a fuzz input into fields: a selector byte, then texts separated by
// the byte 0x01. Fields past the end of the input are empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plexor_fuzz {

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
