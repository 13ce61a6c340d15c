// Installed applications as desktop entries: where an application id's
// entry is, which program it runs, and how its Exec line splits into
// arguments.
//
// The entry of application id X is the file "X.desktop" in the folder
// "applications" below each XDG data folder, $XDG_DATA_HOME (default
// ~/.local/share) first, then each of $XDG_DATA_DIRS (default
// /usr/local/share:/usr/share). The first file found decides: when it is
// marked Hidden (the user removed the application) or is no Application, the
// application is not installed, whatever later folders hold. Its program is
// the first word of Exec: an absolute path as it stands, or a name looked up
// in the absolute folders of $PATH; it must be an executable file.
//
// Pure functions over the environment and the file system; safe from any
// thread as long as nobody changes the environment meanwhile.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarvik_dbus {

struct DesktopEntry {
    std::string file;     // the entry's path
    std::string program;  // the resolved program
    // The arguments after the program, field codes dropped.
    std::vector<std::string> arguments;
};

// The XDG data folders in the order they are searched.
std::vector<std::string> dataFolders();

// The entry of `appId`; nullopt when the application is not installed. An id
// that is empty or holds a '/' never names a file.
std::optional<DesktopEntry> findDesktopEntry(const std::string &appId);

// Splits a command line by the desktop-entry quoting rules: words separated
// by spaces or tabs, double quotes group, and inside them a backslash
// escapes '"', '`', '$' and '\'. With `fieldCodes`, "%%" is a '%', the codes
// %f %F %u %U %d %D %n %N %i %c %k %v %m are dropped, and so is a word that
// held nothing but codes. False (out unchanged) on an open quote.
bool splitCommandLine(const std::string &line, bool fieldCodes, std::vector<std::string> &out);

// An executable regular file at `path`.
bool isExecutableFile(const std::string &path);

// `program` resolved as Exec's first word is (see above).
std::optional<std::string> resolveProgram(const std::string &program);

}  // namespace tarvik_dbus
