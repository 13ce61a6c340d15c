// Linux implementations of the log path, name, date and file functions.
//
// The console user comes from the utmp file, read record by record without
// the C library's shared utmp cursor, so lookups on several threads do not
// disturb each other. Files are copied with plain read/write on descriptors;
// a copy that loses a byte reports failure, because the caller empties the
// source after a successful copy.
#include "logging/LogPaths.h"

#include <dirent.h>
#include <fcntl.h>
#include <paths.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utmp.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "utils/UniqueFd.h"

namespace tamber {

namespace {

using TamberUtils::UniqueFd;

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
    size_t slash = path.rfind('/', end - 1);
    begin = slash == std::string::npos ? 0 : slash + 1;
}

bool formatLocalTime(time_t when, const char *format, std::string &out) {
    struct tm local;
    if (!::localtime_r(&when, &local)) return false;
    char buffer[256];
    size_t length = ::strftime(buffer, sizeof buffer, format, &local);
    if (length == 0) return false;
    out.assign(buffer, length);
    return true;
}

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

std::string stripTrailingSlashes(const std::string &path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    return path.substr(0, end);
}

}  // namespace

void getCurrentTime(struct timeval &now) {
    ::gettimeofday(&now, nullptr);
}

bool getOffSetDate(std::string &date, int days) {
    time_t when = ::time(nullptr) + static_cast<time_t>(days) * 86400;
    return formatLocalTime(when, "%Y-%m-%d", date);
}

bool getDatetime(std::string &datetime) {
    return getDatetimeAt(::time(nullptr), datetime);
}

bool getDatetimeAt(time_t when, std::string &datetime) {
    return formatLocalTime(when, "%Y-%m-%d %H-%M-%S", datetime);
}

int getLogMessage(char *buffer, std::size_t size, const char *format, va_list *args) {
    if (!args || !buffer || !format || size == 0) return 0;
    if (size == 1) {
        buffer[0] = '\0';
        return 0;
    }
    return std::vsnprintf(buffer, size - 1, format, *args);
}

std::string getStringFromInt(int value) {
    return std::to_string(value);
}

bool getTempPath(std::string &path) {
    std::string home;
    if (!getUserFolder(home)) return false;
    // Made one step at a time, so a link planted in the home folder cannot
    // make these folders elsewhere.
    std::string logs = home + "/Library/Logs";
    int fd = openLogFolder(logs, true);
    if (fd < 0) return false;
    ::close(fd);
    path = logs;
    return true;
}

bool getConsoleUser(const char *utmpPath, std::string &userName, uid_t &uid) {
    static const char *const kConsoleLines[] = {":0",   ":1",   "console", "tty1", "tty2", "tty3",
                                                "tty4", "tty5", "tty6",    "tty7", "seat0"};
    if (!utmpPath) return false;
    UniqueFd fd(::open(utmpPath, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;

    struct utmp record;
    for (;;) {
        ssize_t got = ::read(fd.get(), &record, sizeof record);
        if (got < 0 && errno == EINTR) continue;
        if (got != static_cast<ssize_t>(sizeof record)) return false;
        if (record.ut_type != USER_PROCESS) continue;

        std::string line(record.ut_line, ::strnlen(record.ut_line, sizeof record.ut_line));
        bool console = false;
        for (const char *name : kConsoleLines)
            console = console || line == name;
        if (!console) continue;

        std::string user(record.ut_user, ::strnlen(record.ut_user, sizeof record.ut_user));
        if (user.empty()) continue;
        struct passwd entry;
        struct passwd *found = nullptr;
        std::vector<char> strings(16384);
        if (::getpwnam_r(user.c_str(), &entry, strings.data(), strings.size(), &found) != 0 ||
            !found)
            continue;
        userName = user;
        uid = found->pw_uid;
        return true;
    }
}

bool getUserFolder(std::string &path) {
    std::string user;
    uid_t consoleUid = 0;
    uid_t effective = ::geteuid();
    if (getConsoleUser(_PATH_UTMP, user, consoleUid) && effective == 0 && consoleUid != effective) {
        if (::seteuid(consoleUid) != 0) return false;
        std::string home;
        bool found = getUserFolderPath(home);
        if (::seteuid(effective) != 0) return false;
        if (!found) return false;
        path = home;
        return true;
    }
    return getUserFolderPath(path);
}

bool getUserFolderPath(std::string &path) {
    uid_t effective = ::geteuid();
    if (effective == ::getuid()) {
        const char *home = ::getenv("HOME");
        if (home && home[0] == '/') {
            path = home;
            return true;
        }
    }
    struct passwd entry;
    struct passwd *found = nullptr;
    std::vector<char> strings(16384);
    int rc;
    while ((rc = ::getpwuid_r(effective, &entry, strings.data(), strings.size(), &found)) ==
               ERANGE &&
           strings.size() < (1u << 20))
        strings.resize(strings.size() * 2);
    if (rc != 0 || !found || !found->pw_dir || found->pw_dir[0] == '\0') return false;
    path = found->pw_dir;
    return true;
}

bool changeFileExtension(std::string &path, const std::string &extension) {
    std::string changed = path;
    return removeFileExtension(changed) && addFileExtension(changed, extension) &&
           (path = changed, true);
}

bool addFileExtension(std::string &path, const std::string &extension) {
    size_t begin, end;
    lastComponent(path, begin, end);
    if (begin == end) return false;
    path = path.substr(0, end) + "." + extension;
    return true;
}

bool removeFileExtension(std::string &path) {
    size_t begin, end;
    lastComponent(path, begin, end);
    if (begin == end) return false;
    size_t dot = path.rfind('.', end - 1);
    if (dot != std::string::npos && dot >= begin) path.erase(dot);
    return true;
}

bool getFileExtension(const std::string &path, std::string &extension) {
    size_t dot = path.rfind('.');
    if (dot == std::string::npos) return false;
    extension = path.substr(dot + 1);
    return true;
}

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
    path = keep == 0 && !folder.empty() ? "/" : folder.substr(0, keep);
    return true;
}

bool getFilePathBaseName(const std::string &path, std::string &baseName) {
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

bool utilGetCurrentOSVersion(long &major, long &minor, long &maintenance) {
    struct utsname names;
    if (::uname(&names) != 0) return false;
    long parts[3];
    const char *cursor = names.release;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (*cursor != '.') return false;
            ++cursor;
        }
        char *after = nullptr;
        errno = 0;
        parts[i] = std::strtol(cursor, &after, 10);
        if (after == cursor || errno != 0) return false;
        cursor = after;
    }
    major = parts[0];
    minor = parts[1];
    maintenance = parts[2];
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

bool appendTimeStampToFile(std::string &path) {
    std::string datetime;
    getDatetime(datetime);
    path = getSegmentFileName(path, datetime);
    return true;
}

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

std::string getSegmentFileName(const std::string &path, const std::string &datetime) {
    std::string stem = path;
    removeFileExtension(stem);
    std::string extension;
    getFileExtension(path, extension);
    return stem + " " + datetime + "." + extension;
}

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
