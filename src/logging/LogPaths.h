// Path, name, date and file functions the log targets stand on.
//
// Texts are UTF-8 byte strings. A path's last component is the text after its
// last "/" once trailing "/" are dropped; its extension is the text after the
// last "." of that component. An out-parameter is left unchanged when a
// function returns false, unless said otherwise.
//
// The definitions live by kind: LogPaths.cpp (path texts and segment names),
// LogTime.cpp (dates, times, the kernel release), LogUserFolder.cpp (the home
// and logs folders, the console user), LogFiles.cpp (files reached by path,
// copies and appends) and LogFolderWalk.cpp (the descriptor-based walk below).
//
// Threads: every function may be called from any thread, except that
// getUserFolder() (and getTempPath(), which uses it) may switch the effective
// user id of the whole process for one home-folder lookup; it belongs to the
// set-up of a log target, never to the writing of records.
#pragma once

#include <paths.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace tamber {

// The current time of day.
void getCurrentTime(struct timeval &now);
// The local date of now + days * 86400 seconds as "%Y-%m-%d".
bool getOffSetDate(std::string &date, int days);
// The local date and time now as "%Y-%m-%d %H-%M-%S".
bool getDatetime(std::string &datetime);
// The local date and time of `when` as "%Y-%m-%d %H-%M-%S".
bool getDatetimeAt(time_t when, std::string &datetime);
// Formats into `buffer`, giving the formatter size - 1 as its limit, and
// returns the formatter's result; with no argument list (null `args`) leaves
// the buffer alone and returns 0. `args` is consumed.
int getLogMessage(char *buffer, std::size_t size, const char *format, va_list *args);
// The number in decimal.
std::string getStringFromInt(int value);

// Despite its name, not a temporary folder: the user's logs folder, the
// console user's home folder + "/Library/Logs", creating "Library" and
// "Logs" with mode 0700 when missing. The default log folder lies below it.
bool getTempPath(std::string &path);
// The home folder of the user logged in at the console, or of the current
// identity when there is none. Only a process running as root switches its
// effective user id to the console user for the lookup; failing to switch
// there or back is a failure.
bool getUserFolder(std::string &path);
// The home folder of the current effective identity: $HOME when the effective
// and real user ids agree and HOME is absolute, else the passwd entry.
bool getUserFolderPath(std::string &path);
// The user of a USER_PROCESS record of the utmp file at `utmpPath` on a local
// console or seat, with that user's uid; false when there is none. Used by
// getUserFolder() with the system's utmp file.
bool getConsoleUser(const char *utmpPath, std::string &userName, uid_t &uid);

// "dir/name.ext", "log" -> "dir/name.log"; "dir/name" -> "dir/name.log".
bool changeFileExtension(std::string &path, const std::string &extension);
// "dir/name.ext", "log" -> "dir/name.ext.log".
bool addFileExtension(std::string &path, const std::string &extension);
// "dir/name.ext" -> "dir/name"; a last component without "." is kept.
bool removeFileExtension(std::string &path);
// The text after the last "." anywhere in the path; false when there is none.
bool getFileExtension(const std::string &path, std::string &extension);
// Joins `component` to `path` with exactly one "/".
bool appendPath(std::string &path, const std::string &component);
// "dir/sub/name" -> "dir/sub"; "name" -> ""; "/name" -> "/".
bool removeLastPathComponent(std::string &path);
// baseName := "" first, then the last component; false when there is none.
bool getFilePathBaseName(const std::string &path, std::string &baseName);
// True when `text` is its own last component (no folder part, no trailing "/").
bool isFileName(const std::string &text);
// True when something that is not a folder exists at the path.
bool fileExistsAtPath(const std::string &path);
// True when a folder exists at the path: the folder counterpart of
// fileExistsAtPath ("Exits" stands for "Exists").
bool folderExitsAtPath(const std::string &path);
// Creates the folder and its missing parents; true also when it exists.
bool createDirectoryPath(const std::string &path);
bool renamePathToPath(const std::string &from, const std::string &to);
// The size of the item itself (a symbolic link is not followed).
bool getFileSize(const std::string &path, int64_t &size);
// The kernel release as major.minor.maintenance.
bool utilGetCurrentOSVersion(long &major, long &minor, long &maintenance);

// Copies the whole content of `source` into `destination`, creating it or
// emptying an existing file. Every read and write is checked: false when any
// byte could not be copied. A symbolic link at `destination` is not followed.
bool copyContentOfFileToFile(const std::string &source, const std::string &destination);
// Appends the whole content of `source` to `destination`, creating it when
// missing; on failure `destination` is cut back to its former size.
bool appendContentOfFileToFile(const std::string &source, const std::string &destination);
// Empties the regular file at `path` in place (a symbolic link is not
// followed, a missing file is not created).
bool emptyFileAtPath(const std::string &path);
// Up to `maxBytes` of the regular file at `path`; false when it cannot be read.
bool readFileHead(const std::string &path, std::size_t maxBytes, std::string &content);
// Every entry below `folder`, subfolders included (symbolic links to folders
// are not entered), as paths relative to it; a folder comes before its
// contents. False when `folder` cannot be read.
bool listFolderTree(const std::string &folder, std::vector<std::string> &entries);
// Removes a file or an empty folder (the C library's remove).
bool removePath(const std::string &path);

// "dir/plexor.log" -> "dir/plexor 2014-05-06 13-45-12.log" (the local time
// now); always true.
bool appendTimeStampToFile(std::string &path);

// The names log file maintenance derives from a log file path; for
// "/logs/plexor.log": stem "/logs/plexor", extension "log" (getFileExtension,
// empty when there is none), folder "/logs", baseName "plexor", liveName
// "plexor.log".
struct LogFileNames {
    std::string stem;
    std::string extension;
    std::string folder;
    std::string baseName;
    std::string liveName;
};
LogFileNames getLogFileNames(const std::string &path);
// The segment name of `path` for a "%Y-%m-%d %H-%M-%S" text: stem, a blank,
// the text, ".", extension.
std::string getSegmentFileName(const std::string &path, const std::string &datetime);

// Descriptor-based access to the log folders and files.
//
// Every local user can write in the shared log folders, so nothing there is
// reached by a path that a planted symbolic link could redirect. A log
// folder path is split where "/Library/Logs" begins: the part before it (the
// home folder) is opened as given, and "Library", "Logs" and every folder
// below are opened one step at a time from the previous descriptor with
// O_NOFOLLOW; each step must be a folder owned by root, the user at the
// console or this process's effective user. A folder path without
// "/Library/Logs" was chosen by the caller and is opened as given. Files
// are opened relative to their folder's descriptor with O_NOFOLLOW, must be
// regular files with a single link, and are renamed and deleted relative to
// it. A refused step (a link, not a folder, another user's folder) is
// reported once per process on standard error, and the log file is not used.

// The descriptor of the folder `folder` reached as above, or -1 (refused,
// missing or unreadable). With `create`, missing steps below the home
// folder are made: "Library" and "Logs" with mode 0700, the others with 0777
// less the umask; `created`, when given, tells whether the last step was.
int openLogFolder(const std::string &folder, bool create, bool *created = nullptr);
// Opens (creating) the default log folder "Halvard/ORB" below `logsFolder`.
// When "ORB" had to be created and a user of the utmp file at `utmpPath` is
// at the console, "Halvard" and "ORB" are given to that user and group
// (fchown) and opened to every user (fchmod 0777). False when a step is
// refused or cannot be made.
bool prepareDefaultLogFolder(const std::string &logsFolder, const char *utmpPath = _PATH_UTMP);
// Opens the log file at `path` for appending (O_WRONLY | O_APPEND |
// O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) relative to its folder's descriptor,
// creating it with mode 0666 (less the umask) when missing; `created`, when
// given, tells whether this call created it. Returns the descriptor, or -1
// when the folder is refused or the entry is not a regular file of one link.
int openLogFileForAppend(const std::string &path, bool *created = nullptr);
// Opens `name` in the folder `folderFd` without following a link, with
// `flags` (O_CLOEXEC and O_NONBLOCK added) and `mode` for a created file; -1
// unless the result is a regular file with a single link.
int openRegularAt(int folderFd, const std::string &name, int flags, mode_t mode = 0);
// Removes the entry `relative` (which may name a subfolder's entry, "a/b")
// below the folder `folderFd`, walking its folders with O_NOFOLLOW: a file
// or link is unlinked, a folder removed only when empty. A link is removed
// itself, never what it points at.
bool removeRelativeAt(int folderFd, const std::string &relative);
// Every entry below the folder `folderFd` as in listFolderTree, subfolders
// entered with O_NOFOLLOW. False when the folder cannot be read.
bool listFolderTreeAt(int folderFd, std::vector<std::string> &entries);

}  // namespace tamber
