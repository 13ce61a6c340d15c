// Static functions for paths, files, folders and disk images. Paths are UTF-8
// byte strings and "/" is the only separator.
//
// Functions that take a `logger` accept an optional tamber::AbstractLogger
// (untyped, may be null); their records go to it, else to the utility
// library's logging target (utils/UtilsLogging.h), with the component
// "FileUtils". A function that cannot reach its object returns false and
// leaves its outputs as they were unless its comment says otherwise.
//
// Threads: the class holds no state; every function may be called from any
// thread. Child processes are started with posix_spawn and an argument
// vector, never through a shell.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/StringUtils.h"

namespace TamberUtils {

class FileUtils {
public:
    // Well-known folders for GetDirectoryPath. "Local" is the machine-wide
    // domain, "user" the domain of the user at the console (the current user
    // when nobody is at the console).
    enum PathType : int {
        kLocalApplicationsDirectory = 0,           // /opt
        kLocalApplicationSupportDirectory = 2,     // /usr/local/share
        kLocalApplicationSupportDirectoryAlt = 3,  // the same
        kHomeDirectory = 9,                        // home of the process's user
        kUserDocumentsDirectory = 10,
        kUserApplicationSupportDirectory = 12,
        kLocalSharedUserDataDirectory = 13,  // /var/lib
        kTemporaryDirectory = 15,            // /tmp
        kBundleDirectory = 16,               // the running program's bundle or folder
        kBundleParentDirectory = 17,
        kLocalQuillonSupportDirectory = 18,
        kUserQuillonSupportDirectory = 19,
        kLocalQuillonSharedDirectory = 20,
        kLocalTamberSupportDirectory = 21,
        kUserTamberSupportDirectory = 22,
        kLocalTamberSharedDirectory = 23,
        kLocalUtilitiesProductDirectory = 24,
        kLocalKivraSupportDirectory = 25,
        kUserKivraSupportDirectory = 26,
        kLocalProductSupportDirectory = 27,
        kLocalProductSupportDirectory2 = 28,
        kLocalProductSupportDirectory3 = 29,
        kLocalUtilitiesProductDirectory2 = 30,
        kLocalPreferencesDirectory = 31,  // /etc
        kUserLogsDirectory = 32,          // home/Library/Logs, created 0700 when missing
    };

    // --- Used by the applet; these log nothing ---
    // name = the text after the last "/" (empty when the path ends with "/");
    // a path without "/" leaves `name` unchanged. Always true.
    static bool GetFileNameFromPath(const std::string &path, std::string &name,
                                    void *logger = nullptr);
    // Joins `part` to `path` with exactly one "/" between them (leading "/" of
    // the part skipped). False, path unchanged, when either is empty.
    static bool AppendPath(std::string &path, const std::string &part, void *logger = nullptr);
    // True when a file or folder exists at the path (links followed).
    static bool PathExists(const std::string &path, void *logger = nullptr);

    // --- Paths ---
    // As above; isDirectory = the path exists and is a folder.
    static bool PathExists(const std::string &path, bool &isDirectory, void *logger = nullptr);
    // Writes the selected folder's path; false for a value not listed.
    static bool GetDirectoryPath(PathType type, std::string &path, void *logger = nullptr);
    // Removes every trailing "/" ("///" becomes ""). False for an empty path.
    static bool RemoveSeparatorAtEnd(std::string &path);
    // "\" becomes "/", then the path is standardised: leading "~" expanded,
    // "." and empty components removed, ".." resolved where possible, no
    // trailing "/". Always true.
    static bool ConvertPathToOSPath(std::string &path);
    // out = realpath of the path and true; else out = the path and false.
    static bool getAbsoluteFilePath(const std::string &path, std::string &out);
    // path = its dirname. False for an empty path.
    static bool GetParentDirectory(std::string &path);
    // True when the folder has no entries, or only ".DS_Store".
    static bool isDirectoryEmpty(const std::string &path);
    // out = the display name of the volume holding the absolute path: the
    // last component of its mount point ("/" for the root file system).
    static bool GetVolumeNameOfPath(const std::string &path, std::string &out,
                                    void *logger = nullptr);
    // True when the path lies on a network file system.
    static bool isPathANetworkDrive(const std::string &path);

    // --- Files and folders ---
    static bool RenamePathToPath(const std::string &source, const std::string &destination,
                                 bool unused = false, void *logger = nullptr);
    // Runs /usr/bin/ditto --noqtn source destination when that tool exists and
    // the source is a folder; true on exit status 0.
    static bool utilCopySrcFolderToDstFolder(const std::string &source,
                                             const std::string &destination, bool unused = false);
    // Does nothing and returns true, whatever the path: the class keeps no
    // file open between calls (each function that writes closes its file
    // before it returns, and CreateFileWithContentAtPath syncs it first), so
    // there is no buffer of this process left to flush.
    static bool FlushFileBuffers(const std::string &path);
    // Creates the folder (mode 0775) and any missing parents; true when a
    // folder is there afterwards. inheritOwner: new folders take the owner
    // and group of their parent.
    static bool CreateDirectoryAtPath(const std::string &path, bool inheritOwner = false,
                                      void *logger = nullptr);
    // Removes the folder; unless `recursive`, only when it is empty.
    static bool DeleteDirectoryAtPath(const std::string &path, const std::string &unused = "",
                                      bool recursive = false, bool unused2 = false,
                                      void *logger = nullptr, bool logSuccess = false);
    // Appends the full path of every entry below the folder (sub-folders
    // walked when `recursive`; links to folders are not followed).
    static bool GetFilePathsAtPath(const std::string &folder, std::vector<std::string> &paths,
                                   bool recursive, void *logger = nullptr);
    // The same, keeping names that end with the extension ("." put in front
    // when missing).
    static bool GetFilePathsWithExtensionAtPath(const std::string &folder,
                                                const std::string &extension,
                                                std::vector<std::string> &paths, bool recursive,
                                                void *logger = nullptr);
    // Writes the content atomically: a new file beside the target replaces it.
    static bool CreateFileWithContentAtPath(const std::string &path, const std::string &content,
                                            void *logger = nullptr);
    // The whole file as UTF-8 text; a file that is not UTF-8 but UTF-16 with a
    // byte-order mark is converted to UTF-8.
    static bool LoadContentOfFileAtPath(const std::string &path, std::string &content,
                                        void *logger = nullptr);
    // Empties `bytes`, then reads at most maxBytes of the file. False only
    // when the file cannot be opened.
    static bool LoadContentOfFileAtPath(const std::string &path, size_t maxBytes,
                                        std::vector<uint8_t> &bytes, void *logger = nullptr);
    // size = 0, then the file's size; false when its attributes cannot be read.
    static bool GetFileSize(const std::string &path, uint64_t &size);
    // True when nothing exists at the path or it is removed.
    static bool DeleteFileAtPath(const std::string &path, void *logger = nullptr);
    // Copies one file, creating the destination's folder. Without `overwrite`
    // an existing destination makes the copy fail. The two reserved flags
    // have no effect.
    static bool CopyFileFromSourceToDestination(const std::string &source,
                                                const std::string &destination, bool overwrite,
                                                bool reserved1 = false, bool reserved2 = false,
                                                void *logger = nullptr);
    // "CFBundleVersion" of the property list in the library's "__info_plist"
    // section (ELF, 32- or 64-bit).
    static bool GetDynamicLibraryVersion(const std::string &libraryPath,
                                         StringUtils::PackageVersion &version,
                                         void *logger = nullptr);
    // Attaches the image at `mountPoint`. When that fails but the image is
    // already attached, mountPoint = where it is and alreadyMounted = true.
    static bool MountDmgAtPath(const std::string &imagePath, std::string &mountPoint,
                               bool &alreadyMounted, void *logger = nullptr);
    static bool UnmountDmgAtPath(const std::string &mountPoint, void *logger = nullptr);
    // out = bundle/Contents/MacOS/<CFBundleExecutable of Contents/Info.plist>.
    static bool GetBundleExecutablePath(const std::string &bundlePath, std::string &out);
    // chmod; true on success.
    static bool SetMode(const std::string &path, mode_t mode);
    // There is no hidden-file flag on this platform: false after the path check.
    static bool HideDirectoryAtPath(const std::string &path, void *logger = nullptr);
    static bool UnHideDirectoryAtPath(const std::string &path, void *logger = nullptr);
    // Opens the folder in the desktop's file browser (xdg-open).
    static bool OpenDirectoryAtPath(const std::string &path, void *logger = nullptr);
};

}  // namespace TamberUtils
