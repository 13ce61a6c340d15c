// The link-safe walk to the log folders and files: every folder below
// "/Library/Logs" is opened one step at a time from its parent's descriptor
// without following a link, and files are opened, removed and listed relative
// to their folder's descriptor (see LogPaths.h for the rules a step must
// pass).
//
// A refused step is reported once per process on standard error.
//
// Threads: every function may be called from any thread; the only shared
// state is the flag that the refusal has been reported, an atomic.
// prepareDefaultLogFolder() may give the folders it made to the console
// user, which needs privileges; it belongs to the set-up of a log target.
#include "logging/LogPaths.h"

#include <dirent.h>
#include <fcntl.h>
#include <paths.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tamber {

namespace {

// A descriptor that can be replaced and handed out, unlike UniqueFd.
class OwnedFd {
public:
    explicit OwnedFd(int fd) : mFd(fd) {}
    ~OwnedFd() { reset(-1); }
    OwnedFd(const OwnedFd &) = delete;
    OwnedFd &operator=(const OwnedFd &) = delete;
    int get() const { return mFd; }
    void reset(int fd) {
        if (mFd >= 0) ::close(mFd);
        mFd = fd;
    }
    int release() {
        int fd = mFd;
        mFd = -1;
        return fd;
    }

private:
    int mFd;
};

// Root, the user at the console and this process's effective user.
bool isTrustedOwner(uid_t owner) {
    if (owner == 0 || owner == ::geteuid()) return true;
    std::string user;
    uid_t console = 0;
    return getConsoleUser(_PATH_UTMP, user, console) && owner == console;
}

std::atomic<bool> gRefusalReported{false};

// Says once per process on standard error that a log folder or file was
// refused; the log files cannot carry it, since they are not used then.
void reportRefusal(const std::string &path) {
    if (gRefusalReported.exchange(true)) return;
    std::string line = "plexor: log files not used: " + path +
                       " is a symbolic link, not a folder, or another user's folder\n";
    ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    (void)written;
}

enum class Step { Opened, Missing, Refused, Failed };

// Opens the folder `name` below `parentFd` without following a link and
// checks its owner; `created` tells whether this call made it.
Step openFolderStep(int parentFd, const std::string &name, bool create, mode_t mode, int &fd,
                    bool &created) {
    created = false;
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    fd = ::openat(parentFd, name.c_str(), flags);
    if (fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(parentFd, name.c_str(), mode) == 0)
            created = true;
        else if (errno != EEXIST)
            return Step::Failed;
        fd = ::openat(parentFd, name.c_str(), flags);
    }
    if (fd < 0) {
        if (errno == ENOENT) return Step::Missing;
        // ELOOP for a link, ENOTDIR for anything else that is not a folder.
        return errno == ELOOP || errno == ENOTDIR ? Step::Refused : Step::Failed;
    }
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        ::close(fd);
        return Step::Failed;
    }
    if (!isTrustedOwner(status.st_uid)) {
        ::close(fd);
        return Step::Refused;
    }
    return Step::Opened;
}

void splitComponents(const std::string &path, std::vector<std::string> &components) {
    size_t begin = 0;
    while (begin < path.size()) {
        size_t end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        if (end > begin) components.push_back(path.substr(begin, end - begin));
        begin = end + 1;
    }
}

}  // namespace

int openLogFolder(const std::string &folder, bool create, bool *created) {
    static const std::string kLogsTail = "/Library/Logs";
    size_t split = std::string::npos;
    for (size_t at = folder.find(kLogsTail); at != std::string::npos;
         at = folder.find(kLogsTail, at + 1)) {
        size_t after = at + kLogsTail.size();
        if (after == folder.size() || folder[after] == '/') split = at;
    }
    if (split == std::string::npos) {
        // A folder the caller chose: opened as given.
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (created && fd >= 0) *created = false;
        return fd;
    }

    const std::string home = split == 0 ? std::string("/") : folder.substr(0, split);
    OwnedFd current(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) return -1;
    std::vector<std::string> steps;
    splitComponents(folder.substr(split + 1), steps);
    bool madeLast = false;
    for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i] == "." || steps[i] == "..") {
            reportRefusal(folder);
            return -1;
        }
        const mode_t mode = i < 2 ? 0700 : 0777;
        int next = -1;
        Step step = openFolderStep(current.get(), steps[i], create, mode, next, madeLast);
        if (step == Step::Refused) reportRefusal(folder);
        if (step != Step::Opened) return -1;
        current.reset(next);
    }
    if (created) *created = madeLast;
    return current.release();
}

bool prepareDefaultLogFolder(const std::string &logsFolder, const char *utmpPath) {
    bool vendorCreated = false, folderCreated = false;
    OwnedFd vendor(openLogFolder(logsFolder + "/Halvard", true, &vendorCreated));
    if (vendor.get() < 0) return false;
    int orb = -1;
    Step step = openFolderStep(vendor.get(), "ORB", true, 0777, orb, folderCreated);
    if (step == Step::Refused) reportRefusal(logsFolder + "/Halvard/ORB");
    if (step != Step::Opened) return false;
    OwnedFd folder(orb);
    std::string userName;
    uid_t uid = 0;
    if (!folderCreated || !getConsoleUser(utmpPath, userName, uid)) return true;
    // Processes of every user share these files. Giving the folders away
    // needs privileges; failures are ignored.
    struct passwd entry;
    struct passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        // Each result is looked at only to say it is not used (a cast does
        // not quiet the warning on fchown).
        const bool vendorGiven = ::fchown(vendor.get(), uid, entry.pw_gid) == 0;
        const bool folderGiven = ::fchown(folder.get(), uid, entry.pw_gid) == 0;
        static_cast<void>(vendorGiven);
        static_cast<void>(folderGiven);
    }
    (void)::fchmod(vendor.get(), 0777);
    (void)::fchmod(folder.get(), 0777);
    return true;
}

int openRegularAt(int folderFd, const std::string &name, int flags, mode_t mode) {
    int fd = ::openat(folderFd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0) return -1;
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

int openLogFileForAppend(const std::string &path, bool *created) {
    std::string folderPath = path, name;
    if (!getFilePathBaseName(path, name) || !removeLastPathComponent(folderPath)) return -1;
    if (folderPath.empty()) folderPath = ".";
    OwnedFd folder(openLogFolder(folderPath, false));
    if (folder.get() < 0) return -1;
    const int flags = O_WRONLY | O_APPEND;
    bool isNew = false;
    int fd = openRegularAt(folder.get(), name, flags);
    if (fd < 0 && errno == ENOENT) {
        fd = openRegularAt(folder.get(), name, flags | O_CREAT | O_EXCL, 0666);
        isNew = fd >= 0;
        if (fd < 0 && errno == EEXIST) fd = openRegularAt(folder.get(), name, flags);
    }
    if (fd >= 0 && created) *created = isNew;
    return fd;
}

bool removeRelativeAt(int folderFd, const std::string &relative) {
    std::vector<std::string> components;
    splitComponents(relative, components);
    if (components.empty()) return false;
    OwnedFd parent(::dup(folderFd));
    for (size_t i = 0; i + 1 < components.size(); ++i) {
        if (parent.get() < 0 || components[i] == "..") return false;
        parent.reset(::openat(parent.get(), components[i].c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    const char *name = components.back().c_str();
    if (parent.get() < 0 || components.back() == "." || components.back() == "..") return false;
    if (::unlinkat(parent.get(), name, 0) == 0) return true;
    return errno == EISDIR && ::unlinkat(parent.get(), name, AT_REMOVEDIR) == 0;
}

namespace {

void listBelowAt(int folderFd, const std::string &prefix, std::vector<std::string> &entries,
                 int depth) {
    int fd = ::dup(folderFd);
    if (fd < 0) return;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    ::rewinddir(dir);
    std::vector<std::string> subfolders;
    while (struct dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        entries.push_back(prefix + entry->d_name);
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat status;
            isFolder = ::fstatat(folderFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISDIR(status.st_mode);
        }
        if (isFolder) subfolders.push_back(entry->d_name);
    }
    ::closedir(dir);
    // A tree deeper than this was made to exhaust descriptors, not by a log.
    if (depth >= 32) return;
    for (const std::string &name : subfolders) {
        OwnedFd sub(
            ::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() >= 0) listBelowAt(sub.get(), prefix + name + "/", entries, depth + 1);
    }
}

}  // namespace

bool listFolderTreeAt(int folderFd, std::vector<std::string> &entries) {
    struct stat status;
    if (::fstat(folderFd, &status) != 0 || !S_ISDIR(status.st_mode)) return false;
    std::vector<std::string> found;
    listBelowAt(folderFd, "", found, 0);
    entries = std::move(found);
    return true;
}

}  // namespace tamber
