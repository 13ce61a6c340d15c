// Path texts: extensions, last components, joined paths, the names of a
// log file and of its segments; and the small text helpers of the records.
//
// Nothing here touches the file system: every function works on the texts
// it is given (appendTimeStampToFile() reads the clock).
//
// Threads: every function may be called from any thread; none keeps state.
#include "logging/LogPaths.h"

#include <cstdio>

namespace tamber {

namespace {

// [begin, end) of the last component of `path`, trailing "/" dropped;
// begin == end when there is none ("" or only "/").
void lastComponent(const std::string &path, size_t &begin, size_t &end) {
    end = path.size();
    while (end > 0 && path[end - 1] == '/')
        --end;
    if (end == 0) {
        begin = 0;
        return;
    }
    // Searching back from the last kept character steps over trailing slashes: "/a/b//" gives end
    // 4, slash 2 and begin 3, so the range holds "b".
    size_t slash = path.rfind('/', end - 1);
    begin = slash == std::string::npos ? 0 : slash + 1;
}

// Stops at one character, so "/" and "//" both give "/" and the root is never reduced to an empty
// text.
std::string stripTrailingSlashes(const std::string &path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    return path.substr(0, end);
}

}  // namespace

// Advances the caller's `*args`, which can't be read again afterwards without a new va_start or
// va_copy. The result is vsnprintf's: the length the whole text needs, which can exceed what was
// stored, or a negative value on failure.
int getLogMessage(char *buffer, std::size_t size, const char *format, va_list *args) {
    if (!args || !buffer || !format || size == 0) return 0;
    // Passing size - 1, here 0, to vsnprintf would store nothing, not even the terminator, so it
    // is set by hand.
    if (size == 1) {
        buffer[0] = '\0';
        return 0;
    }
    return std::vsnprintf(buffer, size - 1, format, *args);
}

std::string getStringFromInt(int value) {
    return std::to_string(value);
}
// Works on a copy, so `path` keeps its text when either step fails, as it does for "/".
bool changeFileExtension(std::string &path, const std::string &extension) {
    std::string changed = path;
    return removeFileExtension(changed) && addFileExtension(changed, extension) &&
           (path = changed, true);
}

bool addFileExtension(std::string &path, const std::string &extension) {
    size_t begin, end;
    lastComponent(path, begin, end);
    if (begin == end) return false;
    // Cutting at `end` drops trailing slashes first: "a/b/" with "log" becomes "a/b.log".
    path = path.substr(0, end) + "." + extension;
    return true;
}

bool removeFileExtension(std::string &path) {
    size_t begin, end;
    lastComponent(path, begin, end);
    if (begin == end) return false;
    size_t dot = path.rfind('.', end - 1);
    // A dot before `begin` belongs to a folder name, so "a.d/file" stays whole. Having no
    // extension still counts as success.
    if (dot != std::string::npos && dot >= begin) path.erase(dot);
    return true;
}

bool getFileExtension(const std::string &path, std::string &extension) {
    size_t dot = path.rfind('.');
    if (dot == std::string::npos) return false;
    extension = path.substr(dot + 1);
    return true;
}

// Joins with exactly one slash, whatever either side brings: "/a/" and "/b/" give "/a/b". A
// component of slashes alone is refused and leaves `path` as it was.
bool appendPath(std::string &path, const std::string &component) {
    size_t first = component.find_first_not_of('/');
    if (first == std::string::npos) return false;
    std::string tail = stripTrailingSlashes(component.substr(first));
    if (path.empty()) {
        path = tail;
        return true;
    }
    std::string head = stripTrailingSlashes(path);
    path = head == "/" ? head + tail : head + "/" + tail;
    return true;
}

bool removeLastPathComponent(std::string &path) {
    if (path.empty()) return false;
    size_t begin, end;
    lastComponent(path, begin, end);
    if (begin == end) {
        path = "/";
        return true;
    }
    std::string folder = path.substr(0, begin);
    size_t keep = folder.size();
    while (keep > 0 && folder[keep - 1] == '/')
        --keep;
    // An empty `keep` with a non-empty folder means only slashes stood before the name: "/a" gives
    // "/", while a bare "a" gives "", which openLogFileForAppend() turns into ".".
    path = keep == 0 && !folder.empty() ? "/" : folder.substr(0, keep);
    return true;
}

bool getFilePathBaseName(const std::string &path, std::string &baseName) {
    // Cleared before `path` is read, so the two arguments must be different strings; on failure
    // the result is empty.
    baseName.clear();
    size_t begin, end;
    lastComponent(path, begin, end);
    if (begin == end) return false;
    baseName = path.substr(begin, end - begin);
    return true;
}

bool isFileName(const std::string &text) {
    return !text.empty() && text.find('/') == std::string::npos;
}
bool appendTimeStampToFile(std::string &path) {
    std::string datetime;
    getDatetime(datetime);
    path = getSegmentFileName(path, datetime);
    return true;
}

// For "/x/app.log" the stem is "/x/app", the folder "/x", the base name "app" and the live name
// "app.log".
LogFileNames getLogFileNames(const std::string &path) {
    LogFileNames names;
    names.stem = path;
    removeFileExtension(names.stem);
    getFileExtension(path, names.extension);
    names.folder = names.stem;
    removeLastPathComponent(names.folder);
    getFilePathBaseName(names.stem, names.baseName);
    names.liveName = names.baseName + "." + names.extension;
    return names;
}

// Puts the time before the extension, so "/x/app.log" becomes "/x/app <datetime>.log" and stays in
// the live file's folder.
std::string getSegmentFileName(const std::string &path, const std::string &datetime) {
    std::string stem = path;
    removeFileExtension(stem);
    std::string extension;
    getFileExtension(path, extension);
    return stem + " " + datetime + "." + extension;
}

}  // namespace tamber
