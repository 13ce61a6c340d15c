// The result texts of processMessage: the constants and the answer buffers.
#include "applet/HostAnswers.h"

#include <cstring>
#include <memory>

namespace quillon {
namespace Plexor {

const char kAnswerInvalidArguments[] = "InvalidArguments";
const char kAnswerUndefined[] = "Undefined";
const char kAnswerSuccess[] = "Success";
const char kAnswerTrue[] = "1";
const char kAnswerFalse[] = "0";
const char kAnswerEmpty[] = "";

namespace {

const char *const kConstantAnswers[] = {
    kAnswerInvalidArguments,
    kAnswerUndefined,
    kAnswerSuccess,
    kAnswerTrue,
    kAnswerFalse,
    kAnswerEmpty,
};

}  // namespace

const char *newAnswer(const std::string &text) {
    if (text.empty()) return kAnswerEmpty;
    auto buffer = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(buffer.get(), text.c_str(), text.size() + 1);
    return buffer.release();
}

bool isConstantAnswer(const char *answer) noexcept {
    for (const char *constant : kConstantAnswers)
        if (answer == constant) return true;
    return false;
}

void freeAnswer(const char *answer) noexcept {
    if (answer == nullptr || isConstantAnswer(answer)) return;
    // Takes back the ownership that newAnswer released to the host.
    std::unique_ptr<char[]> owned(const_cast<char *>(answer));
}

}  // namespace Plexor
}  // namespace quillon
