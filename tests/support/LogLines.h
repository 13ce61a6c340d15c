// Reading back the lines of a log file in tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plexor_test {

// The lines of `text` from `offset` on, without their line feeds; a test
// failure when text follows the last line feed.
inline std::vector<std::string> splitLines(const std::string &text, size_t offset = 0) {
    std::vector<std::string> lines;
    size_t start = offset;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "text after the last line feed";
    return lines;
}

// The columns of a record line, split at every " | " (a message that holds
// one is split too).
inline std::vector<std::string> columnsOf(const std::string &line) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = line.find(" | ", start)) != std::string::npos; start = end + 3)
        parts.push_back(line.substr(start, end - start));
    parts.push_back(line.substr(start));
    return parts;
}

// The message column of a whole ten-column record line: everything after the
// ninth separator, or "" for any other line.
inline std::string messageOf(const std::string &line) {
    size_t at = 0;
    for (int separator = 0; separator < 9; ++separator) {
        at = line.find(" | ", at);
        if (at == std::string::npos) return "";
        at += 3;
    }
    return line.substr(at);
}

}  // namespace plexor_test
