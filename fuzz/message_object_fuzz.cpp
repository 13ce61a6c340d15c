// A command document read into a MessageObject, written back, read again and
// turned into a host record. Reading the written form must give the same
// fields as the first reading (xmlData aside, which is kept in serialised form).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "messaging/MessageObject.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const MessageObject first(std::string(reinterpret_cast<const char *>(data), size));
    const std::string written = first.ConvertToXMLString();
    const MessageObject second(written);
    if (second.message != first.message || second.requestID != first.requestID ||
        second.isAsync != first.isAsync || second.enableLog != first.enableLog ||
        second.mainThread != first.mainThread)
        std::abort();
    const MessageStruct *record = second.convertToMessageStruct();
    if (!MessageObject::IsValidMessageStruct(record)) std::abort();
    const MessageObject third(*record);
    (void)third.ConvertToXMLString();
    return 0;
}
