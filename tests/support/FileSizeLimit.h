// FileSizeLimit: lets a test make the disk look full for its own process.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace plexor_test {

// Lets writes fail beyond `bytes` in every file of this process, as a full
// disk would, for the life of the object.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &mSaved);
        mSavedHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {bytes, mSaved.rlim_max};
        mActive = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &mSaved);
        std::signal(SIGXFSZ, mSavedHandler);
    }
    bool active() const { return mActive; }

private:
    struct rlimit mSaved;
    void (*mSavedHandler)(int);
    bool mActive = false;
};

}  // namespace plexor_test
