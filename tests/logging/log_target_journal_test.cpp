// The journal target against a stand-in journal: each record is one entry
// in the native protocol, with every column as a field of its own, the
// level as a syslog priority, and the message as the file target writes it.
// Which targets the plug-in's own logging uses comes from PLEXOR_LOG_TARGET.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "JournalStandIn.h"
#include "TempDir.h"
#include "logging/LogTargetJournal.h"
#include "logging/Logger.h"
#include "logging/LoggingCore.h"

namespace {

using plexor_test::JournalEntry;
using plexor_test::runWithJournal;
using plexor_test::TempDir;
using tamber::LogTargetJournal;

// Looks the name up without inserting it. A field that was never sent gives "<missing>", which
// keeps it apart from one sent with an empty value, such as PLEXOR_SOURCE below.
std::string field(const JournalEntry &entry, const char *name) {
    auto found = entry.find(name);
    return found == entry.end() ? "<missing>" : found->second;
}

TEST(LogTargetJournalTest, EachRecordIsOneEntryWithEveryColumnAsAField) {
    // Longer than the 4094 characters a formatted message may have, so entry 7 shows the cut.
    const std::string longText(5000, 'x');
    // The callback's return value comes back as run.status: 0 means it ran to its end, and 1 that
    // registration failed.
    const auto run = runWithJournal([&longText] {
        LogTargetJournal target("Journal");
        target.setLogLevel(tamber::LOG_LEVEL_TRACE);
        if (!tamber::LoggingCore::getInstance()->registerTarget(&target)) return 1;
        tamber::Logger logger("Journal", "12345", "Plexor", "sub", "Applet");
        // logError puts "Router" in place of the logger's own component for this record only; the
        // later entries must show "Applet" again. The line feed inside the argument is there to be
        // escaped.
        logger.logError("Router", "detail", "refused %s %d", "app\n1", 5);
        logger.trace("DLL Loaded from path = %s\n", "/opt/x");
        logger.debug("debug");
        logger.info("info");
        logger.warn(nullptr, "warn");
        logger.fatal("why", "fatal");
        logger.info("token %s", "eyJhbGciOi.eyJzdWIiOi.c2ln");
        logger.info("%s", longText.c_str());
        // No argument list: the format is the message, and a given time is
        // the record's time.
        tamber::LoggingCore::getInstance()->log("Journal", tamber::LOG_LEVEL_INFO, nullptr, nullptr,
                                                nullptr, nullptr, nullptr, nullptr, "100% sure",
                                                1766655312345ULL);
        tamber::LoggingCore::getInstance()->unregisterTarget(&target);
        return 0;
    });
    // Skipping has to come before the status check, since without the namespace there is no result
    // to judge.
    if (!run.available) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.malformed, 0);
    // Nine calls above, nine entries: the error, six short records, the long one and the verbatim
    // one. The fixed indexes below rely on this.
    ASSERT_EQ(run.entries.size(), 9u);

    const JournalEntry &error = run.entries[0];
    const struct {
        const char *name, *value;
    } columns[] = {
        {"MESSAGE", "refused app\\n1 5"},  // escaped as in the file
        {"PRIORITY", "3"},
        {"SYSLOG_IDENTIFIER", "plexor"},
        {"PLEXOR_LEVEL", "ERROR"},
        {"PLEXOR_SESSION", "12345"},
        {"PLEXOR_DOMAIN", "Plexor"},
        {"PLEXOR_SUBDOMAIN", "sub"},
        {"PLEXOR_COMPONENT", "Router"},
        {"PLEXOR_DETAIL", "detail"},
        {"PLEXOR_SOURCE", ""},
    };
    for (const auto &column : columns)
        EXPECT_EQ(field(error, column.name), column.value) << column.name;
    // The thread id is not known here, so only its form is checked: not empty and digits only.
    const std::string tid = field(error, "TID");
    EXPECT_FALSE(tid.empty());
    EXPECT_EQ(tid.find_first_not_of("0123456789"), std::string::npos) << tid;
    // Milliseconds since 1970 have 13 digits from 2001 until 2286, so a value in seconds or
    // microseconds would fail.
    EXPECT_EQ(field(error, "PLEXOR_TIME_MS").size(), 13u);
    // The ten columns of the table plus TID and PLEXOR_TIME_MS make twelve.
    EXPECT_EQ(error.size(), 12u) << "no field beyond the columns";

    // Level, priority and message of the others, in order.
    const struct {
        // TRACE and DEBUG share priority 7, so only PLEXOR_LEVEL tells them apart. In the first
        // row the line feed comes from the format and is kept, unlike the one inside an argument
        // above, which is escaped.
        const char *level, *priority, *message;
    } rows[] = {
        {"TRACE", "7", "DLL Loaded from path = /opt/x\n"},  // sent in the binary form
        {"DEBUG", "7", "debug"},
        {"INFO", "6", "info"},
        {"WARN", "4", "warn"},
        {"FATAL", "2", "fatal"},
        {"WARN", "4", "Found access/device token. Log skipped."},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        // Entry 0 is the error checked above, so row i belongs to entry i + 1, and the six rows
        // cover entries 1 to 6.
        const JournalEntry &entry = run.entries[i + 1];
        SCOPED_TRACE(rows[i].message);
        EXPECT_EQ(field(entry, "PLEXOR_LEVEL"), rows[i].level);
        EXPECT_EQ(field(entry, "PRIORITY"), rows[i].priority);
        EXPECT_EQ(field(entry, "MESSAGE"), rows[i].message);
        EXPECT_EQ(field(entry, "PLEXOR_COMPONENT"), "Applet");
    }
    // Entry 5 is the fatal record, the one among these rows that was given a detail text.
    EXPECT_EQ(field(run.entries[5], "PLEXOR_DETAIL"), "why");
    EXPECT_EQ(field(run.entries[7], "MESSAGE"), std::string(4094, 'x')) << "cut as in the file";
    const JournalEntry &verbatim = run.entries[8];
    // With no argument list, "% s" must not be read as a conversion.
    EXPECT_EQ(field(verbatim, "MESSAGE"), "100% sure");
    EXPECT_EQ(field(verbatim, "PLEXOR_TIME_MS"), "1766655312345");
    // Null texts are still sent as fields with an empty value; a field left out would read
    // "<missing>" here.
    EXPECT_EQ(field(verbatim, "PLEXOR_SESSION"), "");
    EXPECT_EQ(field(verbatim, "PLEXOR_COMPONENT"), "");
}

TEST(LogTargetJournalTest, RecordsBelowTheLevelAreNotSent) {
    const auto run = runWithJournal([] {
        LogTargetJournal target("Journal");
        // WARN itself still passes: the info record is dropped and the warning is sent.
        target.setLogLevel(tamber::LOG_LEVEL_WARN);
        if (!tamber::LoggingCore::getInstance()->registerTarget(&target)) return 1;
        tamber::Logger logger("Journal");
        logger.info("hidden");
        logger.warn("", "shown");
        tamber::LoggingCore::getInstance()->unregisterTarget(&target);
        return 0;
    });
    if (!run.available) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(run.status, 0);
    ASSERT_EQ(run.entries.size(), 1u);
    EXPECT_EQ(field(run.entries[0], "MESSAGE"), "shown");
}

// Where no journal runs, the target refuses registration, so the caller can
// keep the files.
TEST(LogTargetJournalTest, NoJournalRefusesRegistration) {
    const auto run = runWithJournal(
        [] {
            LogTargetJournal target("Journal");
            // Distinct return values tell which step went wrong: 1 if the target itself accepted,
            // 2 if registerJournalTarget did.
            if (target.onRegisterTarget()) return 1;
            return tamber::registerJournalTarget("Plexor") ? 2 : 0;
        },
        false);
    if (!run.available) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(run.status, 0);
}

// A journal that stops reading after registration: the records it refuses
// are said on standard error, once a minute, with how many so far.
TEST(LogTargetJournalTest, RecordsTheJournalRefusesAreSaidOnce) {
    // Created outside the callback so that the captured error output can still be read after the
    // run.
    TempDir dir;
    const std::string errors = dir.file("stderr");
    const auto run = runWithJournal([&errors] {
        LogTargetJournal target("Journal");
        target.setLogLevel(tamber::LOG_LEVEL_TRACE);
        if (!tamber::LoggingCore::getInstance()->registerTarget(&target)) return 1;
        tamber::Logger logger("Journal");
        logger.info("delivered");
        // A socket nobody reads any more stands where the journal was.
        if (::unlink("/run/systemd/journal/socket") != 0) return 2;
        // bind fails on a path that already exists, hence the unlink before it. Closing the socket
        // leaves its name in the file system with no reader, so later sends get "Connection
        // refused".
        const int stale = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/run/systemd/journal/socket");
        if (::bind(stale, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return 4;
        ::close(stale);
        // Standard error is redirected only now, so the file holds just what is written from the
        // refused records on.
        const int file = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (file < 0 || ::dup2(file, STDERR_FILENO) < 0) return 3;
        // Three records are refused in quick succession, but only the first is reported, so the
        // count in the expected line is 1.
        for (int i = 0; i < 3; ++i)
            logger.info("lost %d", i);
        tamber::LoggingCore::getInstance()->unregisterTarget(&target);
        return 0;
    });
    if (!run.available) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(run.status, 0);
    ASSERT_EQ(run.entries.size(), 1u);
    EXPECT_EQ(field(run.entries[0], "MESSAGE"), "delivered");
    EXPECT_EQ(plexor_test::readFile(errors),
              "plexor: the journal refused a record (Connection refused); 1 refused so far\n");
}

TEST(LogTargetJournalTest, TheSettingChoosesTheTargets) {
    const struct {
        const char *setting;  // null: not set
        // One unknown name discards the whole setting: "journal,syslog" gives files only, just
        // like "syslog". Empty items are passed over, so "journal," still means the journal, while
        // "," names nothing and falls back to files.
        bool files, journal;
    } rows[] = {
        {nullptr, true, false},          {"", true, false},
        {"file", true, false},           {"journal", false, true},
        {"file,journal", true, true},    {"journal,file", true, true},
        {"journal,", false, true},       {"syslog", true, false},
        {"journal,syslog", true, false}, {",", true, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.setting ? row.setting : "(unset)");
        if (row.setting)
            ::setenv("PLEXOR_LOG_TARGET", row.setting, 1);
        else
            ::unsetenv("PLEXOR_LOG_TARGET");
        // Asked again for each row, since the answer must follow the variable as it stands now.
        const tamber::FallbackTargets targets = tamber::fallbackTargets();
        EXPECT_EQ(targets.files, row.files);
        EXPECT_EQ(targets.journal, row.journal);
    }
    ::unsetenv("PLEXOR_LOG_TARGET");
}

// The journal client needs no help decoding; the stand-in's decoder is the
// check of what it sends, so it is held to the protocol here.
TEST(LogTargetJournalTest, TheStandInDecodesTheNativeProtocol) {
    // The binary form is the name, a line feed, the length as eight little-endian bytes, the data
    // and a closing line feed. Here the length is 3 for "a\nb". The explicit 8 is needed because
    // the length bytes contain zeros, which would otherwise end the string early.
    const std::string binary =
        std::string("MESSAGE\n") + std::string("\x03\0\0\0\0\0\0\0", 8) + "a\nb\nPRIORITY=3\n";
    const struct {
        std::string data;
        bool ok;
    } rows[] = {
        {"MESSAGE=hi\nPRIORITY=6\n", true},
        {binary, true},
        {"MESSAGE=no line feed", false},
        {"=value\n", false},
        {std::string("MESSAGE\n") + std::string("\x09\0\0\0\0\0\0\0", 8) + "short\n", false},
    };
    // The refused rows lack the final line feed, have an empty name, or announce 9 bytes where
    // only the 6 of "short\n" follow.
    for (const auto &row : rows) {
        JournalEntry entry;
        EXPECT_EQ(plexor_test::decodeJournalEntry(row.data, entry), row.ok) << row.data;
    }
    // A fresh entry, so that the values checked come from this decoding alone. The line feed
    // inside the data must not split the message, and the text field after it must still be found.
    JournalEntry entry;
    ASSERT_TRUE(plexor_test::decodeJournalEntry(binary, entry));
    EXPECT_EQ(entry["MESSAGE"], "a\nb");
    EXPECT_EQ(entry["PRIORITY"], "3");
}

}  // namespace
