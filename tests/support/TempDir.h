// A temporary folder removed with everything below it when the object dies.
#pragma once

#include <string>

namespace plexor_test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return mPath; }
    // path() + "/" + name
    std::string file(const std::string &name) const;

private:
    std::string mPath;
};

// Writes `content` to `path`, replacing the file; false on failure.
bool writeFile(const std::string &path, const std::string &content);
// The whole file, or an empty string when it cannot be read.
std::string readFile(const std::string &path);

}  // namespace plexor_test
