/* Compiled as C: the public headers must never quietly need C++. */
#include <stddef.h>

#include "plexor/plexor.h"
#include "plexor/tarvik_wrapper.h"

size_t plexorCSizeOfMessageStruct(void) {
    return sizeof(MessageStruct);
}
size_t plexorCSizeOfInitializationStructure(void) {
    return sizeof(InitializationStructure);
}
size_t plexorCSizeOfTarvikWrapperMsg(void) {
    return sizeof(TarvikWrapperMsg);
}
size_t plexorCOffsetOfRequestID(void) {
    return offsetof(MessageStruct, requestID);
}
