// A temporary folder removed with everything below it when the object dies.
#pragma once

#include <cstdlib>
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

// HOME set to `home` for the object's life, then back to what it was: a
// test whose log folder must be made afresh under a home of its own.
class ScopedHome {
public:
    explicit ScopedHome(const std::string &home) {
        if (const char *former = std::getenv("HOME")) {
            mHadHome = true;
            mFormer = former;
        }
        ::setenv("HOME", home.c_str(), 1);
    }
    // An unset HOME is unset again.
    ~ScopedHome() {
        if (mHadHome)
            ::setenv("HOME", mFormer.c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    ScopedHome(const ScopedHome &) = delete;
    ScopedHome &operator=(const ScopedHome &) = delete;

private:
    bool mHadHome = false;
    std::string mFormer;
};

// Writes `content` to `path`, replacing the file; false on failure.
bool writeFile(const std::string &path, const std::string &content);
// The whole file, or an empty string when it cannot be read.
std::string readFile(const std::string &path);

}  // namespace plexor_test
