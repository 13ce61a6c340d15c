// The Linux half of FileUtils: well-known folders, volumes and network
// drives, child programs (folder copies, the file browser) and the hidden
// flag that this platform lacks. What is read from property lists (library
// versions, bundles, disk images) is in FileUtilsPropertyLists.cpp.
//
// Threads: no state is kept; every function may run on any thread. Child
// programs start with posix_spawn and an argument vector.
#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "utils/FileUtils.h"
#include "utils/FileUtilsInternal.h"
#include "utils/UniqueFd.h"

// Answers Linux-specific questions from system sources: passwd and utmp for homes, /proc for the
// running program and the mounts, ELF section headers for embedded property lists.
// GetDirectoryPath joins fixed roots with the home found by currentHome or userDomainHome. Disk
// image, copy and file browser calls go through runProgram and need both a started child and exit
// status 0. Property list text from a child, a bundle or an ELF section takes one route:
// parsePropertyList, rootDict, then dictValue or dictString. Node pointers on that route belong to
// the XmlDoc and must not outlive it.
extern char **environ;

namespace TamberUtils {

using namespace fileutils_detail;

namespace {

// Folders of the machine-wide domain.
const char kLocalApplications[] = "/opt";
const char kLocalApplicationSupport[] = "/usr/local/share";
const char kLocalSharedUserData[] = "/var/lib";
const char kLocalUtilities[] = "/usr/local/bin";
const char kLocalPreferences[] = "/etc";
// The maker's folder names below those roots.
const char kMakerFolder[] = "/Quillon";
const char kTamberFolder[] = "/Tamber";
// Holds two levels already, so it is appended directly to kMakerFolder, without kTamberFolder in
// between.
const char kKivraFolder[] = "/Tamber/Kivra";
// Product folder names for values 24 and 30 (below Utilities) and 27 to 29
// (below local Application Support + kMakerFolder).
const char kUtilitiesProductFolder[] = "/Quillon Utilities";
const char kUtilitiesProductFolder2[] = "/Quillon Tools";
const char kProductFolder27[] = "/Plexor";
const char kProductFolder28[] = "/Halvard";
const char kProductFolder29[] = "/Taltrix";

const char kDitto[] = "/usr/bin/ditto";
const char kFileBrowserOpener[] = "xdg-open";

const char kNotPresent[] = "Directory to open not present at location '%s'";

struct UserEntry {
    uid_t uid = 0;
    std::string home;
};

// The strings of a passwd entry lie in the buffer, so home is copied out before the buffer is
// freed. A failed lookup leaves user as it was.
bool userByUid(uid_t uid, UserEntry &user) {
    struct passwd entry;
    struct passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr)
        return false;
    user.uid = found->pw_uid;
    user.home = found->pw_dir;
    return true;
}

bool userByName(const std::string &name, UserEntry &user) {
    struct passwd entry;
    struct passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr)
        return false;
    user.uid = found->pw_uid;
    user.home = found->pw_dir;
    return true;
}

// Home of the current identity: $HOME when the effective and real user are
// the same and HOME is absolute, else the passwd entry of the effective user.
bool currentHome(std::string &home) {
    const char *env = std::getenv("HOME");
    // In a set-user-ID program HOME would name the caller's home while files are created as the
    // effective user, so the environment counts only when both users are the same.
    if (geteuid() == getuid() && env != nullptr && env[0] == '/') {
        home = env;
        return true;
    }
    UserEntry user;
    if (!userByUid(geteuid(), user)) return false;
    home = user.home;
    return true;
}

bool isConsoleLine(const char *line, size_t size) {
    // utmp fields are fixed-size arrays that need not end in a zero byte when full, so the length
    // is bounded by the field.
    const std::string text(line, strnlen(line, size));
    static const char *const kLines[] = {":0",   ":1",   "console", "tty1", "tty2", "tty3",
                                         "tty4", "tty5", "tty6",    "tty7", "seat0"};
    for (const char *candidate : kLines)
        if (text == candidate) return true;
    return false;
}

// The user logged in at a local console or seat, read straight from the
// utmp file (the getutent family shares one cursor between threads).
bool consoleUser(UserEntry &user) {
    std::ifstream file(_PATH_UTMP, std::ios::binary);
    struct utmp record;
    while (file.read(reinterpret_cast<char *>(&record), sizeof record)) {
        // Other record types stand for such things as boots and ended sessions. The first console
        // login that has a passwd entry wins; a missing or cut-off file ends the loop and gives
        // false.
        if (record.ut_type != USER_PROCESS) continue;
        if (!isConsoleLine(record.ut_line, sizeof record.ut_line)) continue;
        const std::string name(record.ut_user, strnlen(record.ut_user, sizeof record.ut_user));
        if (!name.empty() && userByName(name, user)) return true;
    }
    return false;
}

// Home of the user domain: the console user's when the process runs as root
// and someone else is at the console, else the current identity's. The
// folder is looked up in the passwd entry, so the process's identity never
// changes (a switched effective user would apply to every thread at once).
// `own` tells whether the current identity's environment applies.
bool userDomainHome(std::string &home, bool &own) {
    UserEntry console;
    // The utmp file is read only when the process is root. Root at the console falls through to
    // currentHome, as does a machine with nobody logged in there.
    if (geteuid() == 0 && consoleUser(console) && console.uid != geteuid()) {
        own = false;
        home = console.home;
        return true;
    }
    own = true;
    return currentHome(home);
}

bool userApplicationSupport(std::string &path) {
    bool own = false;
    std::string home;
    if (!userDomainHome(home, own)) return false;
    // With own false the environment is root's and not the console user's, so the variable is
    // skipped and the default below that user's home is used. A relative value is ignored too.
    const char *xdg = own ? std::getenv("XDG_DATA_HOME") : nullptr;
    path = xdg != nullptr && xdg[0] == '/' ? std::string(xdg) : home + "/.local/share";
    return true;
}

bool userDocuments(std::string &path) {
    bool own = false;
    std::string home;
    if (!userDomainHome(home, own)) return false;
    const char *xdg = own ? std::getenv("XDG_DOCUMENTS_DIR") : nullptr;
    path = xdg != nullptr && xdg[0] == '/' ? std::string(xdg) : home + "/Documents";
    return true;
}

// The running program's bundle (an executable in <bundle>/Contents/MacOS),
// else the folder of its executable.
bool bundleFolder(std::string &path) {
    std::vector<char> buffer(PATH_MAX + 1);
    // readlink adds no terminator, so the string is built from the returned length.
    // "/opt/App/Contents/MacOS/run" gives the folder "/opt/App/Contents/MacOS" and then the bundle
    // "/opt/App".
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0) return false;
    const std::string folder = parentOf(std::string(buffer.data(), static_cast<size_t>(length)));
    const std::string layout = "/Contents/MacOS";
    // The strict comparison keeps a program directly in "/Contents/MacOS" from producing an empty
    // path; its folder is used instead.
    if (folder.size() > layout.size() &&
        folder.compare(folder.size() - layout.size(), layout.size(), layout) == 0)
        path = folder.substr(0, folder.size() - layout.size());
    else
        path = folder;
    return true;
}

// Makes the folder with mode 0700 unless a folder is already there.
bool makePrivateFolder(const std::string &path) {
    // Trying mkdir first leaves no gap between a check and the creation. A folder that is already
    // there is accepted with the mode it has; a file of that name is not.
    if (mkdir(path.c_str(), 0700) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// One line of /proc/self/mountinfo.
struct MountEntry {
    std::string mountPoint;
    std::string fsType;
    std::string source;
};

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescapeMountField(const std::string &field) {
    std::string result;
    for (size_t i = 0; i < field.size(); ++i) {
        // The first digit stops at 3 so that the value fits a byte. "\040" gives 0 * 64 + 4 * 8 +
        // 0 = 32, a space, and i moves past the digits. A backslash without three such digits is
        // copied as it is.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
            field[i + 3] >= '0' && field[i + 3] <= '7') {
            result += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                        (field[i + 3] - '0'));
            i += 3;
        } else {
            result += field[i];
        }
    }
    return result;
}

bool isUnderMount(const std::string &path, const std::string &mountPoint) {
    if (mountPoint == "/") return true;
    // The prefix must be followed by a slash or the end, otherwise "/mnt/ab" would count as lying
    // under "/mnt/a". Root is handled first because it already ends in the slash this test looks
    // for.
    return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
           (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

// The mount that holds the absolute, resolved path: the longest mount point
// that is a prefix of it, the latest of equal ones (it covers the others).
bool findMount(const std::string &resolvedPath, MountEntry &mount) {
    std::ifstream file("/proc/self/mountinfo");
    std::string line;
    bool found = false;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string field;
        std::vector<std::string> before;
        // A mountinfo line has a varying number of optional fields, closed by a lone "-".
        // Collecting up to that mark leaves the mount point at index 4, and the next two fields
        // are the file system type and the source. Lines that are too short are skipped.
        while (fields >> field && field != "-")
            before.push_back(field);
        MountEntry entry;
        if (before.size() < 5 || !(fields >> entry.fsType >> entry.source)) continue;
        entry.mountPoint = unescapeMountField(before[4]);
        entry.source = unescapeMountField(entry.source);
        if (!isUnderMount(resolvedPath, entry.mountPoint)) continue;
        // With "/", "/mnt" and "/mnt/usb" mounted, "/mnt/usb/x" ends up with the third, whatever
        // their order in the file. The ">=" lets a later mount on the same point replace the
        // earlier one.
        if (!found || entry.mountPoint.size() >= mount.mountPoint.size()) {
            mount = entry;
            found = true;
        }
    }
    return found;
}

bool isNetworkFileSystemType(long type) {
    // The cast and mask bring the value to 32 unsigned bits, so a constant with its top bit set
    // compares equal even where the long is negative.
    switch (static_cast<unsigned long>(type) & 0xFFFFFFFFUL) {
        case NFS_SUPER_MAGIC:
        case SMB_SUPER_MAGIC:
        case CIFS_SUPER_MAGIC:
        case SMB2_SUPER_MAGIC:
        case CODA_SUPER_MAGIC:
        case AFS_SUPER_MAGIC:
        case AFS_FS_MAGIC:
        case NCP_SUPER_MAGIC:
        case CEPH_SUPER_MAGIC:
        case V9FS_MAGIC:
            return true;
        default:
            return false;
    }
}

// A mount source that names a remote host: "host:/path" or "//host/share".
// Sources without a "/" ("tmpfs", "overlay", "proc") name no device at all
// and are local.
bool isRemoteMountSource(const std::string &source) {
    // A source that begins with a single slash is a local device or path, such as /dev/sda1. For
    // the others a colon after the first character is enough; what follows it is not examined.
    if (source.compare(0, 2, "//") == 0) return true;
    if (source.empty() || source[0] == '/') return false;
    const size_t colon = source.find(':');
    return colon != std::string::npos && colon > 0;
}

}  // namespace

namespace fileutils_detail {

bool runProgram(const std::string &program, const std::vector<std::string> &arguments,
                bool searchPath, int &exitStatus, std::string *output) {
    // The strings must all be in place before pointers into them are taken, because growing the
    // vector later can move them. argv[0] is the program as given.
    std::vector<std::string> argvStrings;
    argvStrings.push_back(program);
    argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &argument : argvStrings)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    // O_CLOEXEC keeps the pipe ends out of programs that other threads start at the same moment.
    // The dup2 below gives the child a copy on its stdout without that flag.
    if (output != nullptr && pipe2(pipeFds, O_CLOEXEC) != 0) return false;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in the order they are added, so closing the higher descriptors
    // has to come after the dup2 that needs the pipe. Stderr has no action and stays the host's.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output != nullptr)
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Nothing of the host's beyond the three standard descriptors reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    pid_t child = -1;
    const int rc =
        searchPath ? posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), environ)
                   : posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must go, or the read loop below would wait for an end of file that
    // cannot come while it is open.
    if (output != nullptr) close(pipeFds[1]);
    if (rc != 0) {
        if (output != nullptr) close(pipeFds[0]);
        return false;
    }
    if (output != nullptr) {
        // Read to the end so the child never blocks on a full pipe; keep at
        // most 16 MiB of what it writes.
        const size_t kMaxOutput = 16u << 20;
        char buffer[65536];
        for (;;) {
            const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            // Bytes beyond the limit are dropped without an error. With 16,777,000 bytes held and
            // 65,536 read, 216 more are appended. The text is added to what output held before the
            // call.
            if (output->size() < kMaxOutput)
                output->append(buffer,
                               std::min(static_cast<size_t>(got), kMaxOutput - output->size()));
        }
        close(pipeFds[0]);
    }
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // A child ended by a signal and a failed wait both give -1, so callers can test for 0 alone.
    exitStatus = waited == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

}  // namespace fileutils_detail

bool FileUtils::GetDirectoryPath(PathType type, std::string &path, void *) {
    // The path is built here and handed over at the end, so a failed lookup leaves the caller's
    // string alone. The cast to int lets the cases use the plain numbers of PathType.
    std::string result;
    std::string base;
    switch (static_cast<int>(type)) {
        case 0:
            result = kLocalApplications;
            break;
        case 2:
        case 3:
            result = kLocalApplicationSupport;
            break;
        case 9:
            if (!currentHome(result)) return false;
            break;
        case 10:
            if (!userDocuments(result)) return false;
            break;
        case 12:
            if (!userApplicationSupport(result)) return false;
            break;
        case 13:
            result = kLocalSharedUserData;
            break;
        case 15:
            result = "/tmp";
            break;
        case 16:
            if (!bundleFolder(result)) return false;
            break;
        case 17:
            if (!bundleFolder(base)) return false;
            result = parentOf(base);
            break;
        case 18:
            result = std::string(kLocalApplicationSupport) + kMakerFolder;
            break;
        case 19:
            if (!userApplicationSupport(base)) return false;
            result = base + kMakerFolder;
            break;
        case 20:
            result = std::string(kLocalSharedUserData) + kMakerFolder;
            break;
        case 21:
            result = std::string(kLocalApplicationSupport) + kMakerFolder + kTamberFolder;
            break;
        case 22:
            if (!userApplicationSupport(base)) return false;
            result = base + kMakerFolder + kTamberFolder;
            break;
        case 23:
            result = std::string(kLocalSharedUserData) + kMakerFolder + kTamberFolder;
            break;
        case 24:
            result = std::string(kLocalUtilities) + kUtilitiesProductFolder;
            break;
        case 30:
            result = std::string(kLocalUtilities) + kUtilitiesProductFolder2;
            break;
        case 25:
            result = std::string(kLocalApplicationSupport) + kMakerFolder + kKivraFolder;
            break;
        case 26:
            if (!userApplicationSupport(base)) return false;
            result = base + kMakerFolder + kKivraFolder;
            break;
        case 27:
            result = std::string(kLocalApplicationSupport) + kMakerFolder + kProductFolder27;
            break;
        case 28:
            result = std::string(kLocalApplicationSupport) + kMakerFolder + kProductFolder28;
            break;
        case 29:
            result = std::string(kLocalApplicationSupport) + kMakerFolder + kProductFolder29;
            break;
        case 31:
            result = kLocalPreferences;
            break;
        case 32:
            // This takes the home of the current identity, not of the console user. mkdir makes
            // one level at a time, so Library must exist before Logs is tried. It is the one value
            // whose lookup creates folders.
            if (!currentHome(base)) return false;
            if (!makePrivateFolder(base + "/Library")) return false;
            result = base + "/Library/Logs";
            if (!makePrivateFolder(result)) return false;
            break;
        default:
            return false;
    }
    path = result;
    return true;
}

bool FileUtils::GetVolumeNameOfPath(const std::string &path, std::string &out, void *) {
    if (path.empty() || path[0] != '/') return false;
    std::string existing = path;
    // Beyond PATH_MAX nothing can exist; start at the longest prefix that can.
    if (existing.size() >= PATH_MAX) {
        // PATH_MAX counts the terminating zero, so a usable path is shorter than it. Cutting at a
        // slash keeps components whole, and a slash at 0 is kept as "/" to avoid an empty string.
        const size_t slash = existing.rfind('/', PATH_MAX - 1);
        existing.resize(slash == 0 ? 1 : slash);
    }
    // Climbs from a path that may not exist yet to the nearest part that does. If only "/mnt/usb"
    // exists, "/mnt/usb/new/file" fails twice before statfs succeeds, and a mount there gives
    // "usb". Other errors, and a failure at "/", give false.
    for (;;) {
        struct statfs info;
        if (statfs(existing.c_str(), &info) == 0) break;
        if ((errno != ENOENT && errno != ENAMETOOLONG) || existing == "/") return false;
        existing = parentOf(existing);
    }
    std::string resolved;
    // Links are resolved first because findMount compares text, and a link may lead to another
    // mount.
    if (!getAbsoluteFilePath(existing, resolved)) return false;
    MountEntry mount;
    if (!findMount(resolved, mount)) return false;
    out = lastComponent(mount.mountPoint);
    return true;
}

bool FileUtils::isPathANetworkDrive(const std::string &path) {
    if (path.empty()) return false;
    struct statfs info;
    if (statfs(path.c_str(), &info) != 0) return false;
    // The type number settles the known file systems without reading the mount list. For other
    // types the mount source decides, which also finds user-space file systems with a source like
    // "host:/dir".
    if (isNetworkFileSystemType(static_cast<long>(info.f_type))) return true;
    std::string resolved;
    MountEntry mount;
    return getAbsoluteFilePath(path, resolved) && findMount(resolved, mount) &&
           isRemoteMountSource(mount.source);
}

bool FileUtils::utilCopySrcFolderToDstFolder(const std::string &source,
                                             const std::string &destination, bool) {
    bool sourceIsFolder = false;
    if (!PathExists(kDitto) || !PathExists(source, sourceIsFolder) || !sourceIsFolder) return false;
    int status = -1;
    // A folder named "-x" is passed as "./-x". The status has to be tested as well, because
    // runProgram returns true for a tool that started and then failed.
    return runProgram(kDitto, {"--noqtn", operandPath(source), operandPath(destination)}, false,
                      status, nullptr) &&
           status == 0;
}

// Both branches return false; only the log tells a missing path from one that was found and left
// alone.
bool FileUtils::HideDirectoryAtPath(const std::string &path, void *logger) {
    if (!PathExists(path)) {
        FILE_UTILS_LOG(logger, tamber::LOG_LEVEL_WARN, kNotPresent, path.c_str());
        return false;
    }
    FILE_UTILS_LOG(logger, tamber::LOG_LEVEL_WARN,
                   "No hidden file flag on this platform; '%s' left as it is", path.c_str());
    return false;
}

bool FileUtils::UnHideDirectoryAtPath(const std::string &path, void *logger) {
    return HideDirectoryAtPath(path, logger);
}

bool FileUtils::OpenDirectoryAtPath(const std::string &path, void *logger) {
    std::string absolute;
    // The resolved path starts with "/", so the opener cannot take it for an option and
    // operandPath is not needed.
    if (!PathExists(path) || !getAbsoluteFilePath(path, absolute)) {
        FILE_UTILS_LOG(logger, tamber::LOG_LEVEL_WARN, kNotPresent, path.c_str());
        return false;
    }
    int status = -1;
    // The opener is looked up through PATH, unlike the tools with fixed paths, and the call waits
    // until it exits.
    if (runProgram(kFileBrowserOpener, {absolute}, true, status, nullptr) && status == 0)
        return true;
    FILE_UTILS_LOG(logger, tamber::LOG_LEVEL_WARN, "Failed to open '%s' in the file browser",
                   absolute.c_str());
    return false;
}

}  // namespace TamberUtils
