/*
 * Creates a uniquely named folder below TMPDIR, or /tmp when that is unset or empty, and deletes
 * the whole tree on destruction, children before their folder and without following symbolic
 * links. The file helpers work in binary mode, so bytes pass unchanged.
 */
#include "TempDir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <ftw.h>
#include <unistd.h>

namespace plexor_test {

namespace {
int removeEntry(const char *path, const struct stat *, int, struct FTW *) {
    // remove takes files and empty folders alike; a non-zero result stops the walk.
    return ::remove(path);
}
}  // namespace

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/plexor-test-XXXXXX";
    // mkdtemp replaces the six X in place, so pattern then holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    mPath = pattern;
}

TempDir::~TempDir() {
    ::nftw(mPath.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::file(const std::string &name) const {
    return mPath + "/" + name;
}

bool writeFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace plexor_test
