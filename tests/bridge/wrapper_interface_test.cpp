// TarvikWrapperInterface on its own: an interface whose initialize() never
// succeeded has no functions and calls none.
#include <gtest/gtest.h>

#include "bridge/TarvikWrapperInterface.h"

namespace {

using quillon::Plexor::TarvikWrapperInterface;

TEST(WrapperInterface, WithoutTheWrapperEveryOperationGivesItsEmptyAnswer) {
    TarvikWrapperInterface wrapper;
    EXPECT_FALSE(wrapper.isLoaded());
    TarvikWrapperMsg msg{};
    msg.name = msg.data = msg.appID = msg.appVersion = "";
    EXPECT_EQ(wrapper.sendMessage(&msg), 1);
    EXPECT_EQ(wrapper.getAppPath("app.a"), "");
    EXPECT_EQ(wrapper.getProcessId("app.a"), "");
    EXPECT_FALSE(wrapper.launchApp("app.a", true, ""));
    EXPECT_FALSE(wrapper.isAppInstalled("app.a"));
    EXPECT_FALSE(wrapper.isAppRunning("app.a"));
}

}  // namespace
