// The portable half of FileUtils: paths, files and folders through POSIX
// calls. The class holds no state; every function may run on any thread.
// The Linux-specific functions are in FileUtilsLinux.cpp (well-known folders,
// volumes, child programs) and FileUtilsPropertyLists.cpp (property lists).
#include "utils/FileUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <utf8proc.h>

#include "utils/FileUtilsInternal.h"
#include "utils/UniqueFd.h"

namespace TamberUtils {

using namespace fileutils_detail;

namespace {

// Answers questions about paths and moves file content for callers that expect a bool. Path work
// is plain text handling; file and folder work asks the kernel by path at the moment of the call,
// so an answer can be out of date by the time it is used. Folder handles, C streams and
// descriptors sit in owning wrappers, which lets early returns leave without cleanup code. The two
// functions that write files close the output before they report success and remove a partial one
// on failure.
struct DirCloser {
    void operator()(DIR *dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct FileCloser {
    void operator()(FILE *file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

bool isDirectory(const std::string &path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool readWholeFile(const std::string &path, std::string &content) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Reads into a local buffer and swaps it in at the end, so a read that fails halfway leaves
    // the caller's content as it was.
    std::string data;
    if (fd.get() < 0 || !readAll(fd.get(), data)) return false;
    content.swap(data);
    return true;
}

// UTF-16 with a byte-order mark to UTF-8; false for no mark, an odd length
// or a broken surrogate pair.
bool utf16WithMarkToUTF8(const std::string &data, std::string &text) {
    if (data.size() < 2 || data.size() % 2 != 0) return false;
    const auto byte = [&data](size_t i) { return static_cast<unsigned char>(data[i]); };
    bool bigEndian;
    if (byte(0) == 0xFE && byte(1) == 0xFF)
        bigEndian = true;
    else if (byte(0) == 0xFF && byte(1) == 0xFE)
        bigEndian = false;
    else
        return false;
    // Builds one 16-bit unit from two bytes in the order the mark gave: after FE FF the bytes 00
    // 41 are 0x0041, after FF FE the same letter is stored as 41 00.
    const auto unit = [&](size_t i) -> uint32_t {
        return bigEndian ? (uint32_t{byte(i)} << 8) | byte(i + 1)
                         : (uint32_t{byte(i + 1)} << 8) | byte(i);
    };
    std::string result;
    result.reserve(data.size());
    for (size_t i = 2; i < data.size(); i += 2) {
        uint32_t codepoint = unit(i);
        // A high surrogate carries the upper ten bits and must be followed by a low one with the
        // lower ten. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the extra step
        // of i skips the second unit. Data that ends after the high surrogate is refused before
        // unit() would read past the end.
        if (codepoint >= 0xD800 && codepoint <= 0xDBFF) {
            if (i + 2 >= data.size()) return false;
            const uint32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            codepoint = 0x10000 + ((codepoint - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        } else if (codepoint >= 0xDC00 && codepoint <= 0xDFFF) {
            return false;
        }
        utf8proc_uint8_t encoded[4];
        const utf8proc_ssize_t length =
            utf8proc_encode_char(static_cast<utf8proc_int32_t>(codepoint), encoded);
        result.append(reinterpret_cast<const char *>(encoded), static_cast<size_t>(length));
    }
    text.swap(result);
    return true;
}

// "~" or "~/rest" with the current user's home, "~name/rest" with that
// user's home; anything else, or an unknown user, stays as it is.
std::string expandTilde(const std::string &path) {
    if (path.empty() || path[0] != '~') return path;
    const size_t slash = path.find('/');
    // For "~adm/x" the slash is at 4, so the name is the three characters from 1 and the rest is
    // "/x", slash included. Without a slash the whole tail is the name.
    const std::string user =
        path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
    std::string home;
    if (user.empty()) {
        if (!FileUtils::GetDirectoryPath(FileUtils::kHomeDirectory, home)) return path;
    } else {
        struct passwd entry;
        struct passwd *found = nullptr;
        // The strings that found points to lie in this buffer, so pw_dir is copied into home
        // before the block ends. A return of 0 with a null found means there is no such user.
        char buffer[16384];
        if (getpwnam_r(user.c_str(), &entry, buffer, sizeof buffer, &found) != 0 ||
            found == nullptr || found->pw_dir == nullptr)
            return path;
        home = found->pw_dir;
    }
    return home + rest;
}

// Walks the folder (and its sub-folders when recursive) without following
// links, handing every entry's full path and name to `keep`.
template <typename Keep>
bool walkFolder(const std::string &folder, bool recursive, std::vector<std::string> &paths,
                Keep keep) {
    // Folders still to be read wait on a stack instead of being visited by recursion, so one
    // folder is open at a time and depth costs no descriptors. The order of the results is
    // whatever readdir gives, with the sub-folder found last read next.
    std::vector<std::string> pending{folder};
    bool first = true;
    while (!pending.empty()) {
        const std::string current = std::move(pending.back());
        pending.pop_back();
        DirHandle dir(::opendir(current.c_str()));
        if (!dir) {
            if (first) return false;
            continue;  // an unreadable sub-folder is skipped
        }
        first = false;
        while (struct dirent *entry = ::readdir(dir.get())) {
            const char *name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            std::string full = current;
            FileUtils::AppendPath(full, name);
            bool descend = false;
            if (recursive) {
                if (entry->d_type == DT_DIR) {
                    descend = true;
                } else if (entry->d_type == DT_UNKNOWN) {
                    // Some file systems leave the type unknown, so lstat decides. It reports a
                    // link as a link, as d_type does, which keeps a loop of links from making the
                    // walk endless.
                    struct stat info;
                    descend = ::lstat(full.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
                }
            }
            // The filter decides what is listed, not where the walk goes: a folder whose name is
            // rejected is still entered. The path is copied here first because the next line moves
            // it away.
            if (keep(name)) paths.push_back(full);
            if (descend) pending.push_back(std::move(full));
        }
    }
    return true;
}

}  // namespace

namespace fileutils_detail {

// Trims twice: trailing slashes go first, then those in front of the last component. "/a//b/" is
// cut to "/a//b", its last slash is at 3, and dropping the one before it too gives "/a". "/" and
// "." are their own parents, which is how the upward loop in CreateDirectoryAtPath knows where to
// stop.
std::string parentOf(const std::string &path) {
    size_t end = path.size();
    while (end > 0 && path[end - 1] == '/')
        --end;
    if (end == 0) return path.empty() ? "." : "/";
    const size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) return ".";
    size_t parentEnd = slash;
    while (parentEnd > 0 && path[parentEnd - 1] == '/')
        --parentEnd;
    return parentEnd == 0 ? "/" : path.substr(0, parentEnd);
}

// For "/a/b/" the end moves back to 4, the slash is found at 2, and the one character at 3 is
// returned. GetFileNameFromPath does not trim and would give an empty name here.
std::string lastComponent(const std::string &path) {
    size_t end = path.size();
    while (end > 0 && path[end - 1] == '/')
        --end;
    if (end == 0) return path.empty() ? std::string() : "/";
    const size_t slash = path.rfind('/', end - 1);
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(start, end - start);
}

std::string errorText(int error) {
    char buffer[256];
    // The GNU form of strerror_r may return a constant string and leave the buffer unfilled, so
    // the return value is what has to be used.
    return strerror_r(error, buffer, sizeof buffer);
}

std::string operandPath(const std::string &path) {
    return !path.empty() && path[0] == '-' ? "./" + path : path;
}

}  // namespace fileutils_detail

bool FileUtils::GetFileNameFromPath(const std::string &path, std::string &name, void *) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) name = path.substr(slash + 1);
    return true;
}

bool FileUtils::AppendPath(std::string &path, const std::string &part, void *) {
    if (path.empty() || part.empty()) return false;
    const size_t start = part.find_first_not_of('/');
    if (path.back() != '/') path += '/';
    if (start != std::string::npos) path.append(part, start, std::string::npos);
    return true;
}

bool FileUtils::PathExists(const std::string &path, void *) {
    struct stat info;
    return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

bool FileUtils::PathExists(const std::string &path, bool &isDirectoryOut, void *) {
    struct stat info;
    const bool exists = !path.empty() && ::stat(path.c_str(), &info) == 0;
    isDirectoryOut = exists && S_ISDIR(info.st_mode);
    return exists;
}

bool FileUtils::RemoveSeparatorAtEnd(std::string &path) {
    if (path.empty()) return false;
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    return true;
}

bool FileUtils::ConvertPathToOSPath(std::string &path) {
    for (char &c : path)
        if (c == '\\') c = '/';
    if (path.empty()) return true;
    const std::string expanded = expandTilde(path);
    const bool absolute = expanded[0] == '/';
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= expanded.size()) {
        size_t slash = expanded.find('/', start);
        if (slash == std::string::npos) slash = expanded.size();
        const std::string part = expanded.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A relative path keeps a ".." that has nothing left to cancel, and a later ".." must
            // not cancel it. "a/../../b" ends as "../b", while "/a/../../b" becomes "/b". This
            // works on the written components and does not look at links.
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
                continue;
            }
            if (absolute) continue;  // "/.." is "/"
        }
        parts.push_back(part);
    }
    std::string result = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) result += '/';
        result += parts[i];
    }
    if (result.empty()) result = ".";
    path.swap(result);
    return true;
}

bool FileUtils::getAbsoluteFilePath(const std::string &path, std::string &out) {
    // With a null buffer realpath allocates the result with malloc, so free is the matching
    // deleter. It needs the path to exist, which is why GetVolumeNameOfPath first climbs to a
    // folder that does.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) {
        out = path;
        return false;
    }
    out = resolved.get();
    return true;
}

bool FileUtils::GetParentDirectory(std::string &path) {
    if (path.empty()) return false;
    path = parentOf(path);
    return true;
}

bool FileUtils::isDirectoryEmpty(const std::string &path) {
    if (path.empty()) return false;
    DirHandle dir(::opendir(path.c_str()));
    if (!dir) return false;
    int entries = 0;
    // Reading stops at the second entry, so a large folder costs no more than a small one. The
    // flag matters only when there is exactly one entry. A folder that cannot be opened counts as
    // not empty.
    bool onlyDsStore = true;
    while (struct dirent *entry = ::readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        ++entries;
        if (std::strcmp(entry->d_name, ".DS_Store") != 0) onlyDsStore = false;
        if (entries > 1) return false;
    }
    return entries == 0 || onlyDsStore;
}

bool FileUtils::RenamePathToPath(const std::string &source, const std::string &destination, bool,
                                 void *logger) {
    if (::rename(source.c_str(), destination.c_str()) == 0) return true;
    // Saved at once, because later calls, such as those that build the log record, can change
    // errno.
    const int error = errno;
    FILE_UTILS_LOG(logger, tamber::LOG_LEVEL_ERROR,
                   "Failed to rename Error code (%d:%s) the directory from %s to %s.", error,
                   errorText(error).c_str(), source.c_str(), destination.c_str());
    return false;
}

bool FileUtils::FlushFileBuffers(const std::string &) {
    return true;
}

bool FileUtils::CreateDirectoryAtPath(const std::string &path, bool inheritOwner, void *) {
    if (path.empty()) return false;
    // The missing folders from the deepest upwards; created top-down below.
    std::vector<std::string> missing;
    std::string current = path;
    // Climbs until it meets something that exists. For "/a/b/c" with only "/a" there, missing
    // becomes "/a/b/c", "/a/b". A file in the way ends the call before a folder is made.
    for (;;) {
        struct stat info;
        if (::stat(current.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) return false;
            break;
        }
        missing.push_back(current);
        const std::string parent = parentOf(current);
        if (parent == current) break;
        current = parent;
    }
    if (missing.empty()) return true;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const std::string &folder = *it;
        if (::mkdir(folder.c_str(), 0775) != 0) {
            // Another thread or process may have made it meanwhile.
            if (errno == EEXIST && isDirectory(folder)) continue;
            return false;
        }
        if (!inheritOwner) continue;
        // mkdir takes the umask off the mode and chmod does not: with umask 022 the folder would
        // stay at 0755. On failure the folder just made is removed, but parents made earlier in
        // the loop stay.
        if (::chmod(folder.c_str(), 0775) != 0) {
            ::rmdir(folder.c_str());
            return false;
        }
        const std::string parent = parentOf(folder);
        struct stat parentInfo;
        if (::lstat(parent.c_str(), &parentInfo) == 0 && !S_ISLNK(parentInfo.st_mode)) {
            if (::lchown(folder.c_str(), parentInfo.st_uid, parentInfo.st_gid) != 0) {
                // Best effort: only a privileged process can give a folder away.
            }
        }
    }
    return true;
}

bool FileUtils::DeleteDirectoryAtPath(const std::string &path, const std::string &, bool recursive,
                                      bool, void *logger, bool logSuccess) {
    if (path.empty()) return false;
    struct stat info;
    int error = 0;
    // lstat sees a link as a link, so a path that names one, with no slash after it, ends as
    // ENOTDIR and the contents of its target are not removed.
    if (::lstat(path.c_str(), &info) != 0) {
        error = errno;
    } else if (!S_ISDIR(info.st_mode)) {
        error = ENOTDIR;
    } else if (!recursive) {
        if (::rmdir(path.c_str()) != 0) {
            error = errno;
            // A folder with entries is left alone without complaint.
            if (error == ENOTEMPTY || error == EEXIST) return false;
        }
    } else {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        if (ec) error = ec.value();
    }
    if (error != 0) {
        FILE_UTILS_LOG(logger, tamber::LOG_LEVEL_WARN, "Failed to remove file. Error: %s",
                       errorText(error).c_str());
        return false;
    }
    if (logSuccess)
        FILE_UTILS_LOG(logger, tamber::LOG_LEVEL_INFO,
                       "Successfully deleted directory from path: %s. Recursive: %d", path.c_str(),
                       recursive ? 1 : 0);
    return true;
}

bool FileUtils::GetFilePathsAtPath(const std::string &folder, std::vector<std::string> &paths,
                                   bool recursive, void *) {
    if (folder.empty()) return false;
    return walkFolder(folder, recursive, paths, [](const char *) { return true; });
}

bool FileUtils::GetFilePathsWithExtensionAtPath(const std::string &folder,
                                                const std::string &extension,
                                                std::vector<std::string> &paths, bool recursive,
                                                void *) {
    if (folder.empty()) return false;
    // "txt" and ".txt" both give ".txt", and the dot keeps "mytxt" from matching. Bytes are
    // compared, so case matters. Only the name is tested, so a folder called "x.txt" is listed
    // too.
    const std::string suffix =
        !extension.empty() && extension[0] == '.' ? extension : "." + extension;
    return walkFolder(folder, recursive, paths, [&suffix](const char *name) {
        const size_t length = std::strlen(name);
        return length >= suffix.size() &&
               std::memcmp(name + length - suffix.size(), suffix.data(), suffix.size()) == 0;
    });
}

bool FileUtils::CreateFileWithContentAtPath(const std::string &path, const std::string &content,
                                            void *) {
    if (path.empty() || path.back() == '/') return false;
    // A new file beside the target, renamed over it once complete: readers
    // see the old content or the new one, never a part.
    std::string temporary;
    int fd = -1;
    // O_EXCL makes open fail rather than reuse a file that already has the name. Such a clash is
    // tried again with a new suffix, up to 16 times; other errors, such as a missing folder, end
    // the call at once.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        std::string suffix;
        StringUtils::GUIDString(suffix);
        temporary = path + ".tmp-" + suffix.substr(0, 8);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    UniqueFd file(fd);
    bool ok = writeAll(file.get(), content.data(), content.size());
    // The calls stand before "&& ok" so that they run even after an earlier failure. Writing,
    // fsync, close and rename must keep this order: the content is on disk, and late write errors
    // have shown up, before the old file is replaced.
    ok = ::fsync(file.get()) == 0 && ok;
    ok = file.close() && ok;
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

bool FileUtils::LoadContentOfFileAtPath(const std::string &path, std::string &content, void *) {
    std::string data;
    if (path.empty() || !readWholeFile(path, data)) return false;
    // UTF-8 can be tried first because the bytes FE and FF do not occur in it, so a marked UTF-16
    // file is not taken for it. A file that passes neither test leaves content as it was.
    if (StringUtils::IsValidUTF8(data)) {
        content.swap(data);
        return true;
    }
    return utf16WithMarkToUTF8(data, content);
}

bool FileUtils::LoadContentOfFileAtPath(const std::string &path, size_t maxBytes,
                                        std::vector<uint8_t> &bytes, void *) {
    bytes.clear();
    FileHandle file(std::fopen(path.c_str(), "rb"));
    if (!file) return false;
    struct stat info;
    // A file whose size is reported as zero, as under /proc, yields no bytes and still counts as
    // success.
    if (::fstat(fileno(file.get()), &info) != 0 || info.st_size <= 0) return true;
    const size_t wanted = std::min(static_cast<uint64_t>(info.st_size), uint64_t{maxBytes});
    bytes.resize(wanted);
    // The second resize cuts the vector to what fread delivered, in case the file shrank or the
    // read failed. With maxBytes 10 and a file of 4 bytes, wanted is 4.
    bytes.resize(std::fread(bytes.data(), 1, wanted, file.get()));
    return true;
}

bool FileUtils::GetFileSize(const std::string &path, uint64_t &size) {
    size = 0;
    struct stat info;
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return false;
    size = static_cast<uint64_t>(info.st_size);
    return true;
}

bool FileUtils::DeleteFileAtPath(const std::string &path, void *) {
    struct stat info;
    if (path.empty()) return true;
    // ENOTDIR means that a parent in the path is a file, so nothing can exist there either. After
    // other errors remove() is still tried and decides. It takes a link and not its target, and it
    // removes an empty folder as well.
    if (::lstat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) return true;
    return std::remove(path.c_str()) == 0;
}

bool FileUtils::CopyFileFromSourceToDestination(const std::string &source,
                                                const std::string &destination, bool overwrite,
                                                bool, bool, void *logger) {
    const auto copyFailed = [&]() {
        FILE_UTILS_LOG(logger, tamber::LOG_LEVEL_ERROR,
                       "Error Failed to copy src file '%s' to dst file '%s'.", source.c_str(),
                       destination.c_str());
        return false;
    };
    struct stat sourceInfo;
    if (source.empty() || destination.empty() || ::stat(source.c_str(), &sourceInfo) != 0 ||
        !S_ISREG(sourceInfo.st_mode))
        return copyFailed();
    struct stat destinationInfo;
    // Device and inode together identify a file, so a hard or symbolic link to the source is
    // recognised as the source.
    if (::stat(destination.c_str(), &destinationInfo) == 0) {
        // Deleting the destination first would destroy the source itself.
        if (destinationInfo.st_dev == sourceInfo.st_dev &&
            destinationInfo.st_ino == sourceInfo.st_ino)
            return copyFailed();
        // Deleting first is what lets the O_EXCL open below succeed. Without overwrite, or with a
        // folder at the destination, nothing is deleted and that open fails.
        if (overwrite && !S_ISDIR(destinationInfo.st_mode) && !DeleteFileAtPath(destination)) {
            FILE_UTILS_LOG(logger, tamber::LOG_LEVEL_ERROR,
                           "Unable to delete destination file '%s'.", destination.c_str());
            return false;
        }
    }
    // The result can be ignored because the open below fails when the folder is missing.
    CreateDirectoryAtPath(parentOf(destination), false, logger);

    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return copyFailed();
    // O_EXCL also refuses a destination that appeared since the check. The new file gets the
    // source's mode bits, less what the umask takes away.
    UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        sourceInfo.st_mode & 07777));
    if (out.get() < 0) return copyFailed();
    bool ok = copyAll(in.get(), out.get());
    // Closing comes before the verdict because some file systems report a write error only then.
    ok = out.close() && ok;
    if (!ok) {
        ::unlink(destination.c_str());
        return copyFailed();
    }
    return true;
}

bool FileUtils::SetMode(const std::string &path, mode_t mode) {
    return !path.empty() && ::chmod(path.c_str(), mode) == 0;
}

}  // namespace TamberUtils
