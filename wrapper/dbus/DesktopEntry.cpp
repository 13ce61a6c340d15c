// Desktop-entry lookup and Exec splitting (see DesktopEntry.h).
#include "DesktopEntry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace tarvik_dbus {

namespace {

// A variable set to the empty string counts as unset, so an empty PATH yields the fallback list.
std::string envOr(const char *name, const char *fallback) {
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

// Empty parts are kept: "/a::/b" gives "/a", "" and "/b", and an empty text gives one empty part.
// Callers therefore test for emptiness before looking at the first character.
std::vector<std::string> splitColons(const std::string &text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string::npos ? colon : colon - start));
        if (colon == std::string::npos) return parts;
        start = colon + 1;
    }
}

// The newline is not in the set because getline has already removed it; '\r' covers files with
// CRLF line ends.
std::string trimmed(const std::string &text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The escapes of a desktop-entry string value: \s \n \t \r \\.
std::string unescapeValue(const std::string &value) {
    // One pass, so output is never scanned again: two backslashes followed by n become a backslash
    // and an n, not a newline. A lone backslash at the end is kept.
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out.push_back(value[i]);
            continue;
        }
        const char next = value[++i];
        switch (next) {
            case 's':
                out.push_back(' ');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case '\\':
                out.push_back('\\');
                break;
            default:
                // Not a string escape: left for the quoting rules.
                out.push_back('\\');
                // A backslash before a double quote thus survives for splitCommandLine, which
                // resolves it inside quotes.
                out.push_back(next);
        }
    }
    return out;
}

// The percent sign is not in the list, since "%%" yields a character while these codes yield
// nothing.
bool isFieldCode(char c) {
    return std::strchr("fFuUdDnNickvm", c) != nullptr;
}

// The keys of the [Desktop Entry] group; false when the file cannot be read.
bool readMainGroup(const std::string &path, std::string &exec, std::string &type, bool &hidden,
                   bool &hasGroup) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    bool inMain = false;
    // Only hasGroup is reset here; exec, type and hidden keep the caller's values when their keys
    // are absent, so the caller must initialise hidden.
    hasGroup = false;
    while (std::getline(in, line)) {
        const std::string text = trimmed(line);
        if (text.empty() || text[0] == '#') continue;
        if (text[0] == '[') {
            // Each group header sets this anew, so an Exec in a later group cannot replace the
            // main one.
            inMain = text == "[Desktop Entry]";
            hasGroup = hasGroup || inMain;
            continue;
        }
        if (!inMain) continue;
        // Splitting at the first '=' keeps values such as "env A=b prog" whole.
        const size_t equals = text.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = trimmed(text.substr(0, equals));
        const std::string value = trimmed(text.substr(equals + 1));
        if (key == "Exec") exec = unescapeValue(value);
        if (key == "Type") type = value;
        if (key == "Hidden") hidden = value == "true";
    }
    return true;
}

}  // namespace

// The user's folder comes first, so its entries take precedence over the system ones in
// findDesktopEntry.
std::vector<std::string> dataFolders() {
    std::vector<std::string> folders;
    const char *home = std::getenv("XDG_DATA_HOME");
    if (home != nullptr && home[0] == '/') {
        folders.emplace_back(home);
    } else {
        const char *userHome = std::getenv("HOME");
        if (userHome != nullptr && userHome[0] == '/')
            folders.push_back(std::string(userHome) + "/.local/share");
    }
    // Relative entries are not searched, so the working folder never decides.
    for (const std::string &folder :
         splitColons(envOr("XDG_DATA_DIRS", "/usr/local/share:/usr/share")))
        if (!folder.empty() && folder[0] == '/') folders.push_back(folder);
    return folders;
}

bool isExecutableFile(const std::string &path) {
    // stat follows symbolic links, so a link to a program passes. The regular-file test is needed
    // because X_OK also succeeds on searchable directories.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> resolveProgram(const std::string &program) {
    if (program.empty()) return std::nullopt;
    // A name with a slash bypasses PATH and must be absolute: "bin/tool" is refused.
    if (program.find('/') != std::string::npos) {
        if (program[0] != '/' || !isExecutableFile(program)) return std::nullopt;
        return program;
    }
    for (const std::string &folder : splitColons(envOr("PATH", "/usr/local/bin:/usr/bin:/bin"))) {
        if (folder.empty() || folder[0] != '/') continue;
        std::string candidate = folder + (folder.back() == '/' ? "" : "/") + program;
        if (isExecutableFile(candidate)) return candidate;
    }
    return std::nullopt;
}

// Words are appended to `out` only on success; an unclosed quote returns false and leaves it
// untouched. With fieldCodes false, '%' is an ordinary character.
bool splitCommandLine(const std::string &line, bool fieldCodes, std::vector<std::string> &out) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;    // the word held a quoted part
    bool codesOnly = true;  // everything in the word so far was a field code
    bool inQuotes = false;
    auto finish = [&] {
        // A word made only of field codes vanishes: "app %U" gives just "app". "--file=%f" still
        // gives "--file=", and "" in quotes stays as an empty argument.
        if (inWord && !(fieldCodes && codesOnly && word.empty() && !quoted)) words.push_back(word);
        word.clear();
        inWord = quoted = false;
        codesOnly = true;
    };
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (inQuotes) {
            if (c == '"') {
                // A closing quote does not end the word: a"b c"d becomes the single word "ab cd".
                inQuotes = false;
            } else if (c == '\\' && i + 1 < line.size() && std::strchr("\"`$\\", line[i + 1])) {
                // Advancing past the escaped character keeps an escaped quote from closing the
                // quoted part.
                word.push_back(line[++i]);
            } else if (fieldCodes && c == '%' && i + 1 < line.size() &&
                       (line[i + 1] == '%' || isFieldCode(line[i + 1]))) {
                // The increment consumes the code letter, so codes other than "%%" expand to
                // nothing.
                if (line[++i] == '%') word.push_back('%');
            } else {
                word.push_back(c);
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n') {
            finish();
            continue;
        }
        // Set before the character is examined, so an empty quoted pair already counts as a word.
        inWord = true;
        if (c == '"') {
            inQuotes = quoted = true;
            codesOnly = false;
        } else if (fieldCodes && c == '%' && i + 1 < line.size() &&
                   (line[i + 1] == '%' || isFieldCode(line[i + 1]))) {
            if (line[++i] == '%') {
                word.push_back('%');
                codesOnly = false;
            }
        } else {
            word.push_back(c);
            codesOnly = false;
        }
    }
    if (inQuotes) return false;
    // The last word has no blank after it to end it.
    finish();
    out.insert(out.end(), words.begin(), words.end());
    return true;
}

std::optional<DesktopEntry> findDesktopEntry(const std::string &appId) {
    // Refusing slashes keeps the ID a plain file name within each applications folder.
    if (appId.empty() || appId.find('/') != std::string::npos) return std::nullopt;
    for (const std::string &folder : dataFolders()) {
        const std::string path = folder + "/applications/" + appId + ".desktop";
        struct stat info {};
        // Only a missing or non-regular file moves the search on to the next folder.
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        // The first entry found decides, also when it says "not here".
        std::string exec, type;
        bool hidden = false;
        bool hasGroup = false;
        if (!readMainGroup(path, exec, type, hidden, hasGroup) || !hasGroup || hidden)
            return std::nullopt;
        // An entry without a Type key is accepted.
        if (!type.empty() && type != "Application") return std::nullopt;
        std::vector<std::string> words;
        // No words remain when Exec is absent, blank or holds only field codes.
        if (!splitCommandLine(exec, true, words) || words.empty()) return std::nullopt;
        std::optional<std::string> program = resolveProgram(words.front());
        if (!program) return std::nullopt;
        DesktopEntry entry;
        entry.file = path;
        entry.program = *program;
        // For Exec=viewer --new "my file" %U, the arguments are "--new" and "my file"; "viewer"
        // became the resolved program path.
        entry.arguments.assign(words.begin() + 1, words.end());
        return entry;
    }
    return std::nullopt;
}

}  // namespace tarvik_dbus
