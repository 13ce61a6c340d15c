// Helpers shared by the two halves of FileUtils (portable file functions and
// the Linux-specific ones). Internal to the utility library.
#pragma once

#include <string>
#include <vector>

#include "utils/UtilsLogging.h"

// Logs one FileUtils record by the utility library's rule; `logger` is the
// operation's own (untyped) logger object.
#define FILE_UTILS_LOG(logger, level, ...)                                                  \
    TAMBER_UTILS_LOG(static_cast<::tamber::AbstractLogger *>(logger), (level), "FileUtils", \
                     __VA_ARGS__)

namespace TamberUtils {
namespace fileutils_detail {

// POSIX dirname of the text, without touching the file system: "/a/b/" ->
// "/a", "a" -> ".", "/" -> "/", "" -> ".".
std::string parentOf(const std::string &path);

// The text after the last "/" once trailing "/" are removed ("/" for "/").
std::string lastComponent(const std::string &path);

// The system's message for an errno value (thread-safe).
std::string errorText(int error);

// Runs the program (an absolute path unless searchPath) with the arguments
// (argv[1]...), stdin from /dev/null and stdout captured into `output` when
// it is not null, else sent to /dev/null. Waits for it. True when it started;
// exitStatus = its exit code, or -1 when it did not exit normally.
bool runProgram(const std::string &program, const std::vector<std::string> &arguments,
                bool searchPath, int &exitStatus, std::string *output);

// A path passed to a child program as an operand: a leading "-" gets "./" in
// front so it can never be read as an option.
std::string operandPath(const std::string &path);

}  // namespace fileutils_detail
}  // namespace TamberUtils
