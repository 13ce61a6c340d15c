// The main of every test executable: HOME points at a fresh temporary folder
// for the life of the process, so nothing a test does reaches the real home
// folder (the plug-in's own log files live below HOME).
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "TempDir.h"

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto home = std::make_unique<plexor_test::TempDir>();
    ::setenv("HOME", home->path().c_str(), 1);
    int rc = RUN_ALL_TESTS();
    home.reset();
    return rc;
}
