// Outbound sends of ProcessMessageManager and ExternalGatewayBase against a
// fake host: what reaches the host's send function, which reply comes back,
// how the host's release function is called, the parent relation exchange and
// the resource folder lookup.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "messaging/ExternalGatewayBase.h"
#include "messaging/MessageObject.h"
#include "messaging/ProcessMessageManager.h"

namespace {

// A deep copy of one record the host was sent.
struct Sent {
    // The texts are std::string, so a test can inspect a record after the send has returned,
    // whatever became of the buffers the host record pointed to.
    int32_t recordVersion = 0;
    std::string targetType, targetID, targetVersion, targetInstanceID;
    std::string sourceID, sourceVersion, sourceInstanceID;
    std::string message, xmlData, requestID;
    bool isAsync = false, enableLog = false, mainThread = false, isMsgExternal = false;
};

// The host's side: records every record it is sent and answers by message
// name. With a release function, each reply is a fresh heap buffer that only
// the release function frees, so a copy taken after the release (or a second
// release) shows up under AddressSanitizer. Thread-safe.
class FakeHost {
public:
    // Set hands ownership of each reply to the caller through the release function. LeaveNull
    // leaves the slot alone, and the fake keeps the buffer until it is destroyed.
    enum class Release { Set, LeaveNull };

    // The host functions are plain function pointers with no context argument, so they find the
    // fake through sCurrent. Only one FakeHost may be alive at a time.
    FakeHost() { sCurrent = this; }
    // Frees only the replies given out in LeaveNull mode. A Set reply that the code under test did
    // not release stays allocated, and a leak checker can report it.
    ~FakeHost() {
        sCurrent = nullptr;
        for (const char *leftover : mUnreleased)
            std::free(const_cast<char *>(leftover));
    }

    // A later call for the same name replaces the answer, which lets a test change what the host
    // says between two sends. A name without an entry is answered with null.
    void reply(const std::string &messageName, const std::string &text) {
        std::lock_guard<std::mutex> lock(mMutex);
        mReplies[messageName] = text;
    }
    // Takes no lock, unlike the other accessors, so the mode may change only between sends, not
    // while another thread is sending.
    void releaseMode(Release mode) { mRelease = mode; }

    // Returns a snapshot made under the lock. Later sends do not appear in it, so tests call this
    // again when they need newer records.
    std::vector<Sent> sent() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSent;
    }
    // These pointers are for comparing addresses only: each buffer is freed right after it is
    // listed here.
    std::vector<const char *> released() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReleased;
    }
    std::vector<const char *> returned() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReturned;
    }

    InitializationStructure init() {
        // Value-initialised, so every host function other than the send function is null.
        InitializationStructure init{};
        init.sendMessageFn = &FakeHost::send;
        return init;
    }

    // The record is copied before the lock is taken, so the lock covers only the shared lists and
    // maps and the reply.
    static const char *send(MessageStruct *msg, ReplyReleaseFn *release) {
        FakeHost *host = sCurrent;
        Sent copy;
        copy.recordVersion = msg->recordVersion;
        copy.targetType = msg->targetType;
        copy.targetID = msg->targetID;
        copy.targetVersion = msg->targetVersion;
        copy.targetInstanceID = msg->targetInstanceID;
        copy.sourceID = msg->sourceID;
        copy.sourceVersion = msg->sourceVersion;
        copy.sourceInstanceID = msg->sourceInstanceID;
        copy.message = msg->message;
        copy.xmlData = msg->xmlData;
        // The request ID is the one text that may be null here. The others are assigned straight
        // to std::string, which requires a non-null pointer.
        copy.requestID = msg->requestID != nullptr ? msg->requestID : "";
        copy.isAsync = msg->isAsync != 0;
        copy.enableLog = msg->enableLog != 0;
        copy.mainThread = msg->mainThread != 0;
        copy.isMsgExternal = msg->isMsgExternal != 0;

        std::lock_guard<std::mutex> lock(host->mMutex);
        host->mSent.push_back(copy);
        // Must run before the slot is written below, or it would see the fake's own function. The
        // flag is never reset, so one bad call among many is still noticed.
        if (*release != nullptr) host->mSlotNotNull = true;
        auto found = host->mReplies.find(copy.message);
        // A null reply leaves the release slot untouched as well, so the caller has nothing to
        // release.
        if (found == host->mReplies.end()) return nullptr;
        // Each reply gets its own buffer, even for a repeated message, so the returned and
        // released lists can be matched entry by entry.
        char *text = ::strdup(found->second.c_str());
        host->mReturned.push_back(text);
        if (host->mRelease == Release::Set)
            *release = &FakeHost::releaseReply;
        else
            host->mUnreleased.push_back(text);
        return text;
    }

    static void releaseReply(const char *reply) {
        FakeHost *host = sCurrent;
        {
            std::lock_guard<std::mutex> lock(host->mMutex);
            // The pointer is noted before the free, while its value is still valid to copy.
            host->mReleased.push_back(reply);
        }
        std::free(const_cast<char *>(reply));
    }

    // Set when a send found the release slot already filled.
    bool slotNotNull() const { return mSlotNotNull; }

private:
    static FakeHost *sCurrent;
    std::mutex mMutex;
    std::map<std::string, std::string> mReplies;
    Release mRelease = Release::Set;
    std::vector<Sent> mSent;
    std::vector<const char *> mReturned;
    std::vector<const char *> mReleased;
    std::vector<const char *> mUnreleased;
    bool mSlotNotNull = false;
};

FakeHost *FakeHost::sCurrent = nullptr;

// Source of the identity the tests expect in outgoing records: ID com.test.applet, version 3.1,
// instance inst-7.
const char *const kCommandLine =
    "<CommandLineArguments ApplicationID=\"app.test\">"
    "<appletID>com.test.applet</appletID><appletVersion>3.1</appletVersion>"
    "<appletInstanceID>inst-7</appletInstanceID><appletDIR>/Apps/Foo</appletDIR>"
    "</CommandLineArguments>";

class OutboundTest : public ::testing::Test {
protected:
    // A fatal failure here makes the test framework skip the test body, so no test runs against a
    // manager that has no host.
    void SetUp() override {
        InitializationStructure init = host.init();
        ASSERT_TRUE(manager.initialize(kCommandLine, &init));
    }

    // Declared before the manager and therefore destroyed after it, so the fake is still reachable
    // while the manager shuts down.
    FakeHost host;
    ProcessMessageManager manager;
};

TEST(OutboundNoHost, SendsReturnEmptyWithoutSendFunction) {
    // Two ways to have no send function: a manager that was never initialised, and one initialised
    // with a structure whose function pointers are all null.
    ProcessMessageManager unregistered;
    ProcessMessageManager nullSend;
    InitializationStructure init{};
    ASSERT_TRUE(nullSend.initialize(kCommandLine, &init));

    for (ProcessMessageManager *manager : {&unregistered, &nullSend}) {
        EXPECT_EQ(manager->sendSyncMessageToCore("m", "<x/>"), "");
        EXPECT_EQ(manager->sendAsyncMessageToApplet("A", "1.0", "m", "x"), "");
        // A parent send normally asks the host for the relation first, so this also shows that the
        // extra exchange ends quietly when there is no host.
        EXPECT_EQ(manager->sendMessageToParent("m", "x", false), "");
    }
    EXPECT_FALSE(ExternalGatewayBase().registerHost(nullptr));
}

TEST_F(OutboundTest, ReplyIsCopiedThenReleasedOnceWithTheHostsPointer) {
    host.reply("m", "abc");
    EXPECT_EQ(manager.sendSyncMessageToCore("m", ""), "abc");
    // The second send matters for the slot check: a release function left over from the first call
    // would be seen by the fake as a filled slot.
    EXPECT_EQ(manager.sendSyncMessageToCore("m", ""), "abc");

    ASSERT_EQ(host.returned().size(), 2u);
    // Comparing whole lists checks count, order and address at once. Two sends must give two
    // releases, each with the pointer the host returned and not with that of a copy.
    EXPECT_EQ(host.released(), host.returned());
    EXPECT_FALSE(host.slotNotNull()) << "the release slot must hold null on every call";
}

TEST_F(OutboundTest, NoReleaseWithoutReleaseFunctionOrWithoutReply) {
    // First case: there is text to copy but no release function, so the buffer remains the host's.
    host.releaseMode(FakeHost::Release::LeaveNull);
    host.reply("m", "abc");
    EXPECT_EQ(manager.sendSyncMessageToCore("m", ""), "abc");

    // No reply configured for "silent": the host returns null.
    host.releaseMode(FakeHost::Release::Set);
    // Second case: the mode would offer a release function, but send returns null before it fills
    // the slot, so the result is an empty string.
    EXPECT_EQ(manager.sendSyncMessageToCore("silent", ""), "");

    EXPECT_TRUE(host.released().empty());
    // Both messages did reach the host, so the empty release list is not the result of a send that
    // never happened.
    EXPECT_EQ(host.sent().size(), 2u);
}

TEST_F(OutboundTest, SourceFieldsFilledOnlyWhereEmpty) {
    MessageObject preset;
    preset.message = "m";
    // Only one of the three source fields is preset. Stamping works field by field, so the record
    // mixes other.applet with version 3.1 and instance inst-7.
    preset.sourceID = "other.applet";
    manager.sendMessage(preset);

    MessageObject blank;
    blank.message = "n";
    manager.sendMessage(blank);

    std::vector<Sent> sent = host.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].sourceID, "other.applet");
    EXPECT_EQ(sent[0].sourceVersion, "3.1");
    EXPECT_EQ(sent[0].sourceInstanceID, "inst-7");
    EXPECT_EQ(sent[1].sourceID, "com.test.applet");
    EXPECT_EQ(sent[1].sourceVersion, "3.1");
    EXPECT_EQ(sent[1].sourceInstanceID, "inst-7");
    // The caller's object keeps the stamped identity.
    EXPECT_EQ(preset.sourceID, "other.applet");
    // sendMessage writes the identity into the object it is given, so a message object that is
    // sent again carries the source of its first send.
    EXPECT_EQ(preset.sourceVersion, "3.1");
    EXPECT_EQ(blank.sourceID, "com.test.applet");
}

TEST_F(OutboundTest, ConvenienceSendsAddressTheirTarget) {
    using Send = std::function<std::string(ProcessMessageManager &)>;
    // One row for each convenience send, with the target fields and async flag its record must
    // carry. Core and Container are addressed by type alone, so their ID and version are empty.
    struct Row {
        const char *label;
        Send send;
        const char *targetType, *targetID, *targetVersion;
        bool isAsync;
    };
    const Row rows[] = {
        {"sync core", [](ProcessMessageManager &m) { return m.sendSyncMessageToCore("m", "x"); },
         "Core", "", "", false},
        {"async core", [](ProcessMessageManager &m) { return m.sendAsyncMessageToCore("m", "x"); },
         "Core", "", "", true},
        {"sync container",
         [](ProcessMessageManager &m) { return m.sendSyncMessageToContainer("m", "x"); },
         "Container", "", "", false},
        {"async container",
         [](ProcessMessageManager &m) { return m.sendAsyncMessageToContainer("m", "x"); },
         "Container", "", "", true},
        {"sync applet",
         [](ProcessMessageManager &m) { return m.sendSyncMessageToApplet("A", "1.0", "m", "x"); },
         "Applet", "A", "1.0", false},
        {"async applet",
         [](ProcessMessageManager &m) { return m.sendAsyncMessageToApplet("A", "1.0", "m", "x"); },
         "Applet", "A", "1.0", true},
    };
    // All rows send the message "m", so one configured reply serves them all. The async forms hand
    // back the host's reply too.
    host.reply("m", "ok");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        // The fake keeps the records of earlier rows, so each row checks for exactly one more and
        // then looks at the last.
        size_t before = host.sent().size();
        EXPECT_EQ(row.send(manager), "ok");
        std::vector<Sent> sent = host.sent();
        ASSERT_EQ(sent.size(), before + 1);
        const Sent &s = sent.back();
        EXPECT_EQ(s.recordVersion, 2);
        EXPECT_EQ(s.targetType, row.targetType);
        EXPECT_EQ(s.targetID, row.targetID);
        EXPECT_EQ(s.targetVersion, row.targetVersion);
        EXPECT_EQ(s.isAsync, row.isAsync);
        EXPECT_EQ(s.message, "m");
        EXPECT_EQ(s.xmlData, "x");
        EXPECT_EQ(s.sourceID, "com.test.applet");
        // The convenience sends have no parameters for these three flags, so every row must show
        // the same values: logging on, the other two off.
        EXPECT_TRUE(s.enableLog);
        EXPECT_FALSE(s.mainThread);
        EXPECT_FALSE(s.isMsgExternal);
    }
}

TEST_F(OutboundTest, GatewayTargetForms) {
    ExternalGatewayBase *gateway = manager.getGateway();
    MessageObject message;
    message.message = "m";
    // The gateway sends write the target type into the caller's object. The same object is reused
    // here so that each step shows what the one before left behind.
    gateway->sendMessageToCore(message);
    EXPECT_EQ(message.targetType, "Core");
    gateway->sendMessageToProcContainer(message);
    EXPECT_EQ(message.targetType, "ProcessExe");
    // This form sets no target type: the third record still says ProcessExe from the call before
    // it.
    gateway->sendMessageToHost(message);

    std::vector<Sent> sent = host.sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].targetType, "Core");
    EXPECT_EQ(sent[1].targetType, "ProcessExe");
    EXPECT_EQ(sent[2].targetType, "ProcessExe");
    // The gateway sends as it is given: no identity is stamped there.
    EXPECT_EQ(sent[2].sourceID, "");
}

TEST_F(OutboundTest, ParentRelationAskedUntilNamedThenCached) {
    // First answer names no parent: the message goes out unaddressed and the
    // next call asks again.
    host.reply("GetAppletRelation", "<relation><relative_version>9</relative_version></relation>");
    // Sends two records: the relation request, then m1. The answer has a version but no name, so
    // it does not count as a known parent.
    manager.sendMessageToParent("m1", "x", true);
    host.reply("GetAppletRelation",
               "<relation><relative_name>parent.app</relative_name>"
               "<relative_version>2.0</relative_version></relation>");
    // Asks again and now gets a name, so m2 goes to parent.app with version 2.0.
    manager.sendMessageToParent("m2", "x", false);
    MessageObject third;
    third.message = "m3";
    third.targetType = "Core";
    // The name is known by now, so m3 goes out without a third request. This overload takes the
    // message as an object, and the parent's address must go into a copy of it.
    manager.sendMessageToParent(third);

    std::vector<Sent> sent = host.sent();
    std::vector<std::string> names;
    names.reserve(sent.size());
    for (const Sent &s : sent)
        names.push_back(s.message);
    EXPECT_EQ(names, (std::vector<std::string>{"GetAppletRelation", "m1", "GetAppletRelation", "m2",
                                               "m3"}));
    ASSERT_EQ(sent.size(), 5u);
    // The relation request is synchronous and goes to Core even though m1, the message that caused
    // it, is async.
    EXPECT_EQ(sent[0].targetType, "Core");
    EXPECT_EQ(sent[0].xmlData, "");
    EXPECT_FALSE(sent[0].isAsync);
    EXPECT_EQ(sent[1].targetID, "");
    // The version from the nameless answer is still used for m1, while its target ID stays empty.
    EXPECT_EQ(sent[1].targetVersion, "9");
    EXPECT_TRUE(sent[1].isAsync);
    EXPECT_EQ(sent[1].targetType, "Applet");
    EXPECT_EQ(sent[3].targetID, "parent.app");
    EXPECT_EQ(sent[3].targetVersion, "2.0");
    EXPECT_FALSE(sent[3].isAsync);
    EXPECT_EQ(sent[4].targetID, "parent.app");
    EXPECT_EQ(sent[4].targetType, "Core") << "the caller's target type is kept";
    EXPECT_EQ(third.targetID, "") << "the caller's message is not changed";
}

TEST_F(OutboundTest, SendsFromSeveralThreads) {
    host.reply("GetAppletRelation",
               "<relation><relative_name>parent.app</relative_name>"
               "<relative_version>2.0</relative_version></relation>");
    // Four threads of 25 rounds make 100 parent messages and 100 plain ones. The counts below fail
    // if a send is lost or doubled.
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < kRounds; ++i) {
                manager.sendMessageToParent("p", "x", true);
                // A new object for each round: sendMessage writes the identity into it, so sharing
                // one between threads would be a data race.
                MessageObject message;
                message.message = "s";
                manager.sendMessage(message);
            }
        });
    }
    // All threads must be joined before the records are counted, or the totals could miss sends
    // still under way.
    for (std::thread &thread : threads)
        thread.join();

    int asks = 0, toParent = 0, plain = 0;
    for (const Sent &s : host.sent()) {
        if (s.message == "GetAppletRelation") ++asks;
        if (s.message == "p") {
            ++toParent;
            // No parent message may go out unaddressed, even when several threads ask for the
            // relation at the same moment.
            EXPECT_EQ(s.targetID, "parent.app");
        }
        if (s.message == "s") {
            ++plain;
            EXPECT_EQ(s.sourceInstanceID, "inst-7");
        }
    }
    EXPECT_EQ(toParent, kThreads * kRounds);
    EXPECT_EQ(plain, kThreads * kRounds);
    EXPECT_GE(asks, 1);
    // Threads that start together may each ask before an answer is stored, but none asks again
    // after its own first round. That gives between 1 and 4 requests.
    EXPECT_LE(asks, kThreads);
    // Only the counts are compared here. Releases from different threads may interleave, so the
    // order of the two lists can differ.
    EXPECT_EQ(host.released().size(), host.returned().size());
}

TEST(OutboundResourceDir, BundleFolderOrResourceFolder) {
    plexor_test::TempDir tmp;
    const std::string foo = tmp.file("Foo");
    // The bundle name is the last folder of the applet path plus UI.bundle, so Foo gives
    // FooUI.bundle.
    const std::string bundle = foo + "/FooUI.bundle/Contents/Resources";
    // With a trailing separator the last path part is empty, so the bundle name is just UI.bundle.
    // The expected paths also show that the separator is not doubled.
    const std::string bare = foo + "/UI.bundle/Contents/Resources";
    struct Row {
        const char *label;
        std::string dir;
        std::string create;  // folder to create first, or empty
        std::string expected;
    };
    // Without a bundle folder the answer is the resource folder under the applet path, whether or
    // not it exists. An empty applet path gives an empty result, not "/resource".
    const Row rows[] = {
        {"bundle present", foo, bundle, bundle},
        {"bundle absent", foo, "", foo + "/resource"},
        {"trailing separator", foo + "/", bare, bare},
        {"trailing separator, absent", foo + "/", "", foo + "/resource"},
        {"no folder", "", "", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        // Each row starts from an empty folder. Otherwise the bundle made for the first row would
        // still be found by the row that expects none.
        std::filesystem::remove_all(foo);
        std::filesystem::create_directories(foo);
        if (!row.create.empty()) std::filesystem::create_directories(row.create);
        ProcessMessageManager manager;
        InitializationStructure init{};
        std::string xml =
            "<CommandLineArguments><appletDIR>" + row.dir + "</appletDIR></CommandLineArguments>";
        ASSERT_TRUE(manager.initialize(xml.c_str(), &init));
        EXPECT_EQ(manager.getResourceDir(), row.expected);
    }
}

// A sent record as bytes: every byte that is not a text pointer, and the
// texts the pointers lead to.
struct RawRecord {
    unsigned char bytes[sizeof(MessageStruct)] = {};
    // Kept in the order rawSend lists the pointers, so index 4 is the source ID and index 5 the
    // source version.
    std::vector<std::string> texts;
};

// Global because the send function gets no context pointer. It has no lock, so it suits only tests
// that send from one thread.
std::vector<RawRecord> gRawRecords;

const char *rawSend(MessageStruct *msg, ReplyReleaseFn *) {
    RawRecord raw;
    // Copied as bytes because a plain struct assignment need not preserve padding, and the padding
    // is part of what is compared.
    std::memcpy(raw.bytes, msg, sizeof *msg);
    const char *const texts[] = {msg->targetType,       msg->targetID, msg->targetVersion,
                                 msg->targetInstanceID, msg->sourceID, msg->sourceVersion,
                                 msg->sourceInstanceID, msg->message,  msg->xmlData,
                                 msg->requestID};
    for (const char *text : texts) {
        // Null gets its own marker, so a null pointer in one form and an empty string in the other
        // count as a difference.
        raw.texts.push_back(text != nullptr ? text : "<null>");
    }
    // Blank the pointers: what is left must match byte for byte.
    MessageStruct blank;
    // Going through a real MessageStruct lets the pointers be cleared by name. Two sends may hold
    // equal texts at different addresses, which would make the bytes differ.
    std::memcpy(&blank, raw.bytes, sizeof blank);
    blank.targetType = blank.targetID = blank.targetVersion = blank.targetInstanceID = nullptr;
    blank.sourceID = blank.sourceVersion = blank.sourceInstanceID = nullptr;
    blank.message = blank.xmlData = blank.requestID = nullptr;
    std::memcpy(raw.bytes, &blank, sizeof blank);
    gRawRecords.push_back(raw);
    return nullptr;
}

// The in-place send hands the host the record a MessageObject with the same
// fields would: equal texts, flags and zeroed padding, the same identity
// stamped into empty source fields.
TEST(OutboundInPlace, TheHostGetsTheRecordTheObjectFormSends) {
    ProcessMessageManager manager;
    InitializationStructure init{};
    init.sendMessageFn = rawSend;
    ASSERT_TRUE(manager.initialize(kCommandLine, &init));

    // Three cases for stamping: plain has all source fields empty, full has them all set, and
    // partlyStamped lacks only the version.
    MessageObject plain;
    MessageObject full;
    full.targetType = "Applet";
    full.targetID = "demo.viewer";
    full.targetVersion = "2.0";
    full.targetInstanceID = "v-1";
    full.sourceID = "demo.sender";
    full.sourceVersion = "9";
    full.sourceInstanceID = "s-3";
    full.requestID = "req";
    full.message = "demo.note";
    full.xmlData = "<n a=\"1\">text</n>";
    full.isAsync = full.mainThread = full.isMsgExternal = true;
    full.enableLog = false;
    MessageObject partlyStamped = full;
    partlyStamped.sourceVersion.clear();

    for (const MessageObject *message : {&plain, &full, &partlyStamped}) {
        gRawRecords.clear();
        // The object form stamps its argument, so it gets a copy. The view must be taken from the
        // original with its source fields still empty, or the in-place send would have nothing to
        // stamp.
        MessageObject object = *message;
        manager.sendMessage(object);
        manager.sendMessageInPlace(MessageView::of(*message));
        ASSERT_EQ(gRawRecords.size(), 2u);
        EXPECT_EQ(gRawRecords[0].texts, gRawRecords[1].texts);
        EXPECT_EQ(std::memcmp(gRawRecords[0].bytes, gRawRecords[1].bytes, sizeof(MessageStruct)),
                  0);
    }
    // The list still holds the last pair, made from partlyStamped. Entry 1 is the in-place send:
    // it keeps the preset ID and takes 3.1 for the empty version.
    EXPECT_EQ(gRawRecords[1].texts[4], "demo.sender");
    EXPECT_EQ(gRawRecords[1].texts[5], "3.1") << "an empty source field takes the identity";
}

}  // namespace
