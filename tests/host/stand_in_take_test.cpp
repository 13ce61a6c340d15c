// The stand-in wrapper hands over what the plug-in sent once: a caller that
// takes after every step sees each record once and the stand-in forgets it.
#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TarvikStubClient.h"

namespace {

std::string standInPath() {
    const char *dir = std::getenv("PLEXOR_BIN_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/TarvikWrapper.so";
}

// The stand-in reset through its control functions, and the wrapper
// functions the plug-in would call, reached the same way.
class StandInTake : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(stub.ok()) << stub.error();
        stub.reset();
        handle = dlopen(standInPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(handle, nullptr);
        send = reinterpret_cast<int32_t (*)(TarvikWrapperMsg *)>(dlsym(handle, "sendMessage"));
        ASSERT_NE(send, nullptr);
    }
    void TearDown() override {
        if (handle != nullptr) dlclose(handle);
    }

    tarvik_stub::TarvikStubClient stub{standInPath()};
    void *handle = nullptr;
    int32_t (*send)(TarvikWrapperMsg *) = nullptr;
};

TEST_F(StandInTake, SentRecordsAndLaunchesAreHandedOverOnceInOrder) {
    auto launch =
        reinterpret_cast<bool (*)(const char *, bool *, const char *)>(dlsym(handle, "launchApp"));
    ASSERT_NE(launch, nullptr);
    auto sendNamed = [&](const char *name) {
        TarvikWrapperMsg msg{};
        msg.name = name;
        msg.data = nullptr;  // a null text reads as "" with hadNullText
        msg.appID = "app";
        msg.appVersion = "1";
        send(&msg);
    };

    sendNamed("a");
    sendNamed("b");
    sendNamed("c");
    bool focus = true;
    launch("x", &focus, "--y");
    std::vector<tarvik_stub::SentRecord> first = stub.takeSent(2);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].name, "a");
    EXPECT_EQ(first[1].name, "b");
    EXPECT_TRUE(first[0].hadNullText);
    // Taken records are gone; the count still holds every record since the reset.
    EXPECT_EQ(stub.sentCount(), 3);
    EXPECT_TRUE(stub.sent().empty());
    sendNamed("d");
    std::vector<tarvik_stub::SentRecord> rest = stub.takeSent();
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].name, "c");
    EXPECT_EQ(rest[1].name, "d");
    EXPECT_TRUE(stub.takeSent().empty());

    std::vector<tarvik_stub::LaunchRecord> launches = stub.takeLaunches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].specifier, "x");
    EXPECT_TRUE(launches[0].focus);
    EXPECT_EQ(launches[0].cmdLine, "--y");
    EXPECT_TRUE(stub.takeLaunches().empty());
    EXPECT_EQ(stub.launchCount(), 1);
    stub.reset();
    EXPECT_EQ(stub.sentCount(), 0);
}

TEST_F(StandInTake, CountedSendsKeepNothingAndAnswerTheSendResult) {
    TarvikWrapperMsg msg{};
    msg.name = "n";
    msg.data = "<d/>";
    msg.appID = "app";
    msg.appVersion = "1";

    stub.setSendResult(7);
    stub.setCountSendsOnly(true);
    EXPECT_EQ(send(&msg), 7);
    EXPECT_EQ(send(&msg), 7);
    EXPECT_EQ(send(nullptr), 1);
    EXPECT_EQ(stub.callCount("sendMessage"), 3);
    EXPECT_EQ(stub.sentCount(), 0) << "a counted send kept its record";
    // Keeping again, and after a reset, which also ends the counting.
    stub.setCountSendsOnly(false);
    EXPECT_EQ(send(&msg), 7);
    EXPECT_EQ(stub.sentCount(), 1);
    EXPECT_EQ(stub.callCount("sendMessage"), 4);
    stub.setCountSendsOnly(true);
    stub.reset();
    EXPECT_EQ(stub.callCount("sendMessage"), 0);
    EXPECT_EQ(send(&msg), 0);
    EXPECT_EQ(stub.sentCount(), 1);
}

}  // namespace
