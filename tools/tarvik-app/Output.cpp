// Output of tarvik-app (see Output.h). Values are JSON-escaped by hand, as
// plexor-host's traces are (JsonText.h): one small function, and the text
// form quotes its values the same way, which no JSON library's writer does.
#include "Output.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace tarvik_app {

bool gJson = false;
bool gVerboseLog = false;

namespace {
std::mutex gOutputMutex;
}  // namespace

// A text as a quoted value, JSON-escaped (valid in both output forms).
std::string quote(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof(buffer), "\\u%04x", c);
            out += buffer;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

// One event: `fields` hold ready-made values (quoted texts or numbers).
void emit(const std::string &event, const Fields &fields) {
    std::string line;
    if (gJson) {
        line = "{\"event\":" + quote(event);
        for (const auto &field : fields)
            line += "," + quote(field.first) + ":" + field.second;
        line += "}";
    } else {
        line = event;
        for (const auto &field : fields)
            line += " " + field.first + "=" + field.second;
    }
    line += "\n";
    std::lock_guard<std::mutex> lock(gOutputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void error(const std::string &text) {
    std::lock_guard<std::mutex> lock(gOutputMutex);
    std::fflush(stdout);
    std::fprintf(stderr, "tarvik-app: %s\n", text.c_str());
}

int logToStderr(int level, const char *, const char *, const char *, const char *,
                const char *format, ...) {
    if (level < 40 && !gVerboseLog) return 0;
    va_list args;
    va_start(args, format);
    std::lock_guard<std::mutex> lock(gOutputMutex);
    std::fflush(stdout);
    std::fputs("tarvik-app: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    return 0;
}

}  // namespace tarvik_app
