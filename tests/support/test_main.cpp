// The main of every test executable: HOME points at a fresh temporary folder
// for the life of the process, so nothing a test does reaches the real home
// folder (the plug-in's own log files live below HOME).
//
// The plug-in's fallback log target is never released (records from any
// thread stay safe until the process ends), so the semaphore set keyed by
// its log file outlives the process. Before the folder goes, every set keyed
// by a file below it is removed, so test runs do not fill the machine's
// semaphore table.
#include <cstdlib>
#include <memory>
#include <string>

#include <ftw.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <gtest/gtest.h>

#include "TempDir.h"

namespace {

// Project number of the log files' semaphore key.
constexpr int kLockProjectNumber = 11;

int removeSemaphoreSetOf(const char *path, const struct stat *, int type, struct FTW *) {
    if (type != FTW_F) return 0;
    const key_t key = ::ftok(path, kLockProjectNumber);
    if (key == -1) return 0;
    const int id = ::semget(key, 0, 0);
    if (id != -1) ::semctl(id, 0, IPC_RMID);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto home = std::make_unique<plexor_test::TempDir>();
    ::setenv("HOME", home->path().c_str(), 1);
    int rc = RUN_ALL_TESTS();
    ::nftw(home->path().c_str(), removeSemaphoreSetOf, 16, FTW_PHYS);
    home.reset();
    return rc;
}
