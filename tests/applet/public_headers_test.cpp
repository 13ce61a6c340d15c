// The boundary records seen from C and from C++ must be the same records.
#include <cstddef>

#include <gtest/gtest.h>

#include "plexor/plexor.h"
#include "plexor/tarvik_wrapper.h"

extern "C" {
size_t plexorCSizeOfMessageStruct(void);
size_t plexorCSizeOfInitializationStructure(void);
size_t plexorCSizeOfTarvikWrapperMsg(void);
size_t plexorCOffsetOfRequestID(void);
}

TEST(PublicHeaders, CAndCxxAgreeOnLayout) {
    EXPECT_EQ(plexorCSizeOfMessageStruct(), sizeof(MessageStruct));
    EXPECT_EQ(plexorCSizeOfInitializationStructure(), sizeof(InitializationStructure));
    EXPECT_EQ(plexorCSizeOfTarvikWrapperMsg(), sizeof(TarvikWrapperMsg));
    EXPECT_EQ(plexorCOffsetOfRequestID(), offsetof(MessageStruct, requestID));
}
