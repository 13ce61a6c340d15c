// The user logs folder and the home folder it lies in, and the user at the
// console.
//
// The console user comes from the utmp file, read record by record without
// the C library's shared utmp cursor, so lookups on several threads do not
// disturb each other.
//
// Threads: getConsoleUser() and getUserFolderPath() may run on any thread.
// getUserFolder(), and getTempPath() through it, may switch the effective
// user id of the whole process for one lookup: they belong to the set-up of a
// log target.
#include "logging/LogPaths.h"

#include <fcntl.h>
#include <paths.h>
#include <pwd.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "utils/UniqueFd.h"

namespace tamber {

using TamberUtils::UniqueFd;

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

}  // namespace tamber
