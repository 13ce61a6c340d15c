// Files and folders reached by their paths: existence, sizes, renames, folder
// trees, and whole-file copies and appends.
//
// Files are copied with plain read/write on descriptors; a copy that loses a
// byte reports failure, because the caller empties the source after a
// successful copy. Files are opened with O_NONBLOCK and must be regular
// files, so a FIFO planted in a shared log folder cannot stall the caller.
//
// Threads: every function may be called from any thread; none keeps state.
#include "logging/LogPaths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "utils/UniqueFd.h"

namespace tamber {

namespace {

using TamberUtils::UniqueFd;

// Opens a regular file. O_NONBLOCK keeps a FIFO planted in a shared log
// folder from blocking the open while the caller holds the log lock; it has no
// effect on regular files.
int openRegular(const std::string &path, int flags, mode_t mode = 0) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0) return -1;
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool copyInto(const std::string &source, const std::string &destination, bool append) {
    UniqueFd in(openRegular(source, O_RDONLY));
    if (in.get() < 0) return false;
    // Tell a destination made here from one that was there: only the first
    // is removed again when the copy fails.
    int flags = O_WRONLY | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
    bool created = true;
    int fd = openRegular(destination, flags | O_CREAT | O_EXCL, 0666);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = openRegular(destination, flags);
    }
    UniqueFd out(fd);
    if (out.get() < 0) return false;
    off_t formerSize = 0;
    if (append) {
        struct stat status;
        if (::fstat(out.get(), &status) != 0) return false;
        formerSize = status.st_size;
    }
    bool copied = TamberUtils::copyAll(in.get(), out.get());
    if (!copied && append) {
        // Cut the partial tail off again; a failure here leaves a duplicate
        // tail, never a loss, since the caller keeps the source whole.
        int cut = ::ftruncate(out.get(), formerSize);
        (void)cut;
    }
    copied = out.close() && copied;
    if (!copied && created) ::unlink(destination.c_str());
    return copied;
}

void listBelow(const std::string &folder, const std::string &prefix,
               std::vector<std::string> &entries) {
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> subfolders;
    while (struct dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        std::string relative = prefix + entry->d_name;
        entries.push_back(relative);
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat status;
            isFolder = ::lstat((folder + "/" + entry->d_name).c_str(), &status) == 0 &&
                       S_ISDIR(status.st_mode);
        }
        if (isFolder) subfolders.push_back(entry->d_name);
    }
    ::closedir(dir);
    for (const std::string &name : subfolders)
        listBelow(folder + "/" + name, prefix + name + "/", entries);
}

}  // namespace

bool fileExistsAtPath(const std::string &path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

bool folderExitsAtPath(const std::string &path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool createDirectoryPath(const std::string &path) {
    if (path.empty()) return false;
    size_t next = 0;
    while (next != std::string::npos) {
        next = path.find('/', next + 1);
        std::string prefix = path.substr(0, next);
        if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    return folderExitsAtPath(path);
}

bool renamePathToPath(const std::string &from, const std::string &to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool getFileSize(const std::string &path, int64_t &size) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) return false;
    size = static_cast<int64_t>(status.st_size);
    return true;
}

bool copyContentOfFileToFile(const std::string &source, const std::string &destination) {
    return copyInto(source, destination, false);
}

bool appendContentOfFileToFile(const std::string &source, const std::string &destination) {
    return copyInto(source, destination, true);
}

bool emptyFileAtPath(const std::string &path) {
    UniqueFd fd(openRegular(path, O_WRONLY | O_NOFOLLOW));
    if (fd.get() < 0) return false;
    return ::ftruncate(fd.get(), 0) == 0 && fd.close();
}

bool readFileHead(const std::string &path, std::size_t maxBytes, std::string &content) {
    UniqueFd fd(openRegular(path, O_RDONLY));
    if (fd.get() < 0) return false;
    std::string head(maxBytes, '\0');
    size_t filled = 0;
    while (filled < maxBytes) {
        ssize_t got = ::read(fd.get(), &head[filled], maxBytes - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        filled += static_cast<size_t>(got);
    }
    head.resize(filled);
    content = head;
    return true;
}

bool listFolderTree(const std::string &folder, std::vector<std::string> &entries) {
    if (!folderExitsAtPath(folder)) return false;
    std::vector<std::string> found;
    listBelow(folder, "", found);
    entries = std::move(found);
    return true;
}

bool removePath(const std::string &path) {
    return std::remove(path.c_str()) == 0;
}

}  // namespace tamber
