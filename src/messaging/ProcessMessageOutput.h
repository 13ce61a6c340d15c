// ProcessMessageOutput, the result record of a message handler, and
// TamberUtils::ClassFunctionMapper, the record that binds a handler (a member
// operation) to the object it runs on.
//
// A handler takes one argument and returns a ProcessMessageOutput by value;
// ProcessMessageManager::processMessage copies both fields into its caller's
// record. Plain values, no locking of their own.
#pragma once

#include <cstdint>
#include <string>

struct ProcessMessageOutput {
    std::string output;  // the handler's result text
    int32_t status = 0;
};

namespace TamberUtils {

// Binds a member operation of `Class` taking one `Argument` and returning a
// `Result` to an object. A virtual operation is resolved on the dynamic type
// of the object it is called on.
template <typename Result, typename Argument, typename Class>
class ClassFunctionMapper {
public:
    using Method = Result (Class::*)(Argument);

    struct ClassData {
        Method method = nullptr;
        // The object the operation is bound to (not owned), or null: the
        // operation then runs on the object that dispatches the call.
        Class *object = nullptr;
    };
};

}  // namespace TamberUtils
