// Bus names of applications: escaping, its inverse, and reading names back.
#include <gtest/gtest.h>

#include "BusNames.h"

namespace {

using namespace tarvik_dbus;

// Turns ids and versions into bus names and reads them back. The escapers are tested alone first,
// on chosen ids and on a string of non-zero bytes, then through the name builders and
// classifyBusName, which has to recover what the builders put in. Text that no escaper writes must
// fail to decode, so an id has one spelling on the bus. The builders return an optional, empty
// when no valid name exists.
TEST(BusNamesTest, ApplicationIdsEscapeReversiblyIntoValidElements) {
    struct Row {
        const char *id;
        const char *escaped;
    };
    // A leading digit is escaped even though digits are fine later on: '7' is 0x37, hence
    // "_37zip". An empty element becomes a lone underscore, which cannot be mistaken for a real
    // one because that is written "_5f".
    const Row rows[] = {
        {"demo.editor", "demo.editor"},
        {"com.Vendor.App2", "com.Vendor.App2"},
        {"7zip", "_37zip"},
        {"a.9lives", "a._39lives"},
        {"a b", "a_20b"},
        {"x..y", "x._.y"},
        {".", "_._"},
        {"under_score-dash", "under_5fscore_2ddash"},
        {"caf\xc3\xa9", "caf_c3_a9"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(escapeAppId(row.id), row.escaped);
        EXPECT_EQ(unescapeAppId(row.escaped), std::optional<std::string>(row.id));
        EXPECT_EQ(appBusName(row.id),
                  std::optional<std::string>(std::string(kAppPrefix) + row.escaped));
        BusNameInfo info = classifyBusName(std::string(kAppPrefix) + row.escaped);
        EXPECT_EQ(info.kind, BusNameInfo::Kind::App);
        EXPECT_EQ(info.appId, row.id);
    }
}

TEST(BusNamesTest, EveryByteRoundTrips) {
    std::string all;
    // The dot is among these bytes: escapeElement has to encode it, while escapeAppId keeps it as
    // a separator, so both inverses are tried on it.
    for (int c = 1; c < 256; ++c)
        all.push_back(static_cast<char>(c));
    EXPECT_EQ(unescapeElement(escapeElement(all)), std::optional<std::string>(all));
    EXPECT_EQ(unescapeAppId(escapeAppId(all)), std::optional<std::string>(all));
}

TEST(BusNamesTest, SpellingsNoEscaperProducesDoNotDecode) {
    // "_41" is well-formed hex, but 'A' needs no escape, and "a_2E" has an upper-case digit where
    // the escaper writes "2e". Decoding either would give one id two names.
    for (const char *element : {"", "_4", "_4G", "_41", "_3", "a_2E", "a-b", "9a", "a.b"}) {
        SCOPED_TRACE(element);
        EXPECT_FALSE(unescapeElement(element).has_value());
    }
    EXPECT_EQ(classifyBusName("org.plexor.tarvik.app._41").kind, BusNameInfo::Kind::Other);
    EXPECT_EQ(classifyBusName("org.plexor.tarvik.app.").kind, BusNameInfo::Kind::Other);
    EXPECT_EQ(classifyBusName("org.plexor.other").kind, BusNameInfo::Kind::Other);
}

TEST(BusNamesTest, VersionPluginAndServiceNamesReadBack) {
    EXPECT_EQ(versionBusName("demo.editor", "1.0"),
              std::optional<std::string>("org.plexor.tarvik.version.v1_2e0.demo.editor"));
    BusNameInfo version = classifyBusName(*versionBusName("demo.editor", "1.0"));
    EXPECT_EQ(version.kind, BusNameInfo::Kind::Version);
    EXPECT_EQ(version.appId, "demo.editor");
    EXPECT_EQ(version.version, "1.0");
    // An empty version is a legal value: the name is still built and reads back as Version, not as
    // Other.
    BusNameInfo empty = classifyBusName(*versionBusName("a", ""));
    EXPECT_EQ(empty.kind, BusNameInfo::Kind::Version);
    EXPECT_EQ(empty.version, "");
    BusNameInfo plugin = classifyBusName(*pluginBusName("x.y"));
    EXPECT_EQ(plugin.kind, BusNameInfo::Kind::Plugin);
    EXPECT_EQ(plugin.appId, "x.y");
    EXPECT_EQ(classifyBusName(kServiceName).kind, BusNameInfo::Kind::Service);
}

TEST(BusNamesTest, EmptyAndOverlongIdsHaveNoName) {
    EXPECT_FALSE(appBusName("").has_value());
    EXPECT_FALSE(versionBusName("", "1").has_value());
    // sizeof counts the terminating zero, hence the minus one. Letters escape to themselves, so
    // this id fills the name to exactly kMaxBusNameLength and one more letter overflows it.
    const std::string longest(kMaxBusNameLength - (sizeof(kAppPrefix) - 1), 'a');
    EXPECT_TRUE(appBusName(longest).has_value());
    EXPECT_FALSE(appBusName(longest + "a").has_value());
    EXPECT_FALSE(appBusName(std::string(100, ' ')).has_value()) << "escaped, three bytes each";
}

}  // namespace
