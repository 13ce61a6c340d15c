// The result texts of the processMessage export and the one way they are
// released (the plexorFreeAnswer export).
//
// An answer is either one of the constant texts below, which stay valid until
// the library is unloaded and are never released, or a buffer made by
// newAnswer, which the host owns until it hands it to freeAnswer. freeAnswer
// tells the two apart by address, so every answer of processMessage must be
// one of these constants or a buffer from newAnswer.
//
// Threads: all of it may be used on any thread at once; nothing here has
// state beyond the constants.
#pragma once

#include <string>

namespace quillon {
namespace Plexor {

extern const char kAnswerInvalidArguments[];
extern const char kAnswerUndefined[];
extern const char kAnswerSuccess[];
extern const char kAnswerTrue[];   // "1"
extern const char kAnswerFalse[];  // "0"
extern const char kAnswerEmpty[];  // ""

// A new answer buffer holding `text`, or kAnswerEmpty for an empty text (a
// host compares the empty answer, it never needs to release it). Throws
// std::bad_alloc when memory runs out.
const char *newAnswer(const std::string &text);

// True for the address of one of the constant answers.
bool isConstantAnswer(const char *answer) noexcept;

// Releases a buffer made by newAnswer; does nothing for null and for the
// constant answers.
void freeAnswer(const char *answer) noexcept;

}  // namespace Plexor
}  // namespace quillon
