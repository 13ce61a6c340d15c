// PlexorApplet: the singleton's life and what it reads from the command line.
#include <string>

#include <gtest/gtest.h>

#include "applet/PlexorApplet.h"

namespace {

using quillon::Plexor::PlexorApplet;

// Each row creates the singleton from its text, reads both attributes back and deletes it. The
// delete is needed because createInstance returns a living instance without reading the new text,
// so the next row would see old values.
TEST(PlexorApplet, CommandLineAttributesAsTable) {
    struct Row {
        const char *text;  // null: no command line at all
        std::string appId;
        // Of the values tried, just the exact text "1" gives true: "true", "01" and " 1" with its
        // leading blank give false, and so does a "1" under another root element.
        bool service;
    } rows[] = {
        {"<CommandLineArguments ApplicationID=\"demo.app\" IsServiceInstance=\"1\"/>", "demo.app",
         true},
        {"<CommandLineArguments ApplicationID=\"demo.app\" IsServiceInstance=\"true\"/>",
         "demo.app", false},
        {"<CommandLineArguments IsServiceInstance=\"01\"/>", "", false},
        {"<CommandLineArguments IsServiceInstance=\" 1\"/>", "", false},
        {"<CommandLineArguments ApplicationID=\"demo.app\"/>", "demo.app", false},
        {"<Other ApplicationID=\"demo.app\" IsServiceInstance=\"1\"/>", "", false},
        {"not a document", "", false},
        {nullptr, "", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text ? row.text : "(null)");
        PlexorApplet *applet = PlexorApplet::createInstance(row.text);
        // Asserted, since the checks below dereference the pointer; a null or unparsable command
        // line must still yield an instance, with defaults.
        ASSERT_NE(applet, nullptr);
        EXPECT_EQ(PlexorApplet::getInstance(), applet);
        EXPECT_EQ(applet->getApplicationId(), row.appId);
        EXPECT_EQ(applet->isServiceInstance(), row.service);
        PlexorApplet::deleteInstance();
        EXPECT_EQ(PlexorApplet::getInstance(), nullptr);
    }
}

TEST(PlexorApplet, SecondCreateReturnsTheSameInstanceUnread) {
    PlexorApplet *first = PlexorApplet::createInstance(
        "<CommandLineArguments ApplicationID=\"first\" IsServiceInstance=\"1\"/>");
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->getCoreInterface(), nullptr);
    EXPECT_NE(first->getMessageRouter(), nullptr);
    EXPECT_NE(first->getTarvikWrapperInterface(), nullptr);
    EXPECT_FALSE(first->isShuttingDown());
    EXPECT_EQ(first->getModuleHandle(), nullptr);

    // Both attributes differ from the first call, so rereading either one would show up below.
    PlexorApplet *second = PlexorApplet::createInstance(
        "<CommandLineArguments ApplicationID=\"second\" IsServiceInstance=\"0\"/>");
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->getApplicationId(), "first");
    EXPECT_TRUE(second->isServiceInstance());

    PlexorApplet::deleteInstance();
    // Deleting with no instance left must do nothing.
    PlexorApplet::deleteInstance();
    EXPECT_EQ(PlexorApplet::getInstance(), nullptr);
    // An instance made after a delete starts empty: the id "first" must not carry over.
    PlexorApplet *fresh = PlexorApplet::createInstance("<CommandLineArguments/>");
    EXPECT_EQ(fresh->getApplicationId(), "");
    PlexorApplet::deleteInstance();
}

}  // namespace
