// LoggingCore registration and fan-out, the Logger operations and their null
// rules, the exported logMessage and session ids, against a recording target.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "logging/LogTargetBase.h"
#include "logging/Logger.h"
#include "logging/LoggingCore.h"
#include "logging/LoggingGlobals.h"

namespace tamber {
namespace {

// Drives the logging core, its loggers and the exported logMessage with targets that store what
// they receive, then compares the stored records with the expected ones. A typical test registers
// a local target under an identifier, logs through core(), a Logger or logMessage, reads the
// journal and unregisters the target. The core is one object for the whole process, so a
// registration outlives the test that made it unless it is undone; tests therefore use their own
// identifiers and unregister local targets before these go out of scope. The global appletLog is
// shared in the same way and must be null again after use.
struct Record {
    std::string target;
    int level = 0;
    std::string sessionId, domain, subDomain, component, detail, source, message;
    // Null and empty text both end up as "" in the strings above, so the two null flags keep the
    // difference. hadArgs tells whether an argument list came with the record.
    bool detailNull = false, sourceNull = false, hadArgs = false;
};

// Keeps every record it is given, formatted from its own argument list, in a
// journal that several targets may share so the delivery order shows.
class RecordingTarget : public LogTargetBase {
public:
    // The journal is held by reference and must outlive the target. The name is copied into each
    // record, which tells apart targets that share one identifier.
    RecordingTarget(const char *identifier, std::vector<Record> &journal, const char *name = "")
        : LogTargetBase(identifier), mJournal(journal), mName(name) {
        // Every level the plug-in logs at reaches the journal.
        setLogLevel(LOG_LEVEL_TRACE);
    }

    // Accepts the stream without using it, since records go to the journal.
    bool SetStreamHandle(LogFileStream &) override { return true; }
    // Counts the call before answering, so refused registrations are counted too.
    bool onRegisterTarget() override {
        ++registerCalls;
        return acceptRegistration;
    }
    bool onUnregisterTarget() override {
        ++unregisterCalls;
        return true;
    }
    // The answer given to the core on registration. Set it to false before registerTarget to be
    // refused.
    bool acceptRegistration = true;
    int registerCalls = 0;
    int unregisterCalls = 0;

protected:
    // Copies every text into the journal's own strings, so a test can read them after the logging
    // call has returned and its pointers are no longer valid. Nulls become "" because a
    // std::string must not be built from a null pointer.
    void writeAdmitted(const LogRecord &record) override {
        const Log_Level level = record.level;
        const char *const sessionId = record.sessionId, *const domain = record.domain,
                          *const subDomain = record.subDomain, *const component = record.component,
                          *const detail = record.detail, *const source = record.source,
                          *const format = record.format;
        va_list *const args = record.args;
        Record r;
        r.target = mName;
        r.level = level;
        r.sessionId = sessionId ? sessionId : "";
        r.domain = domain ? domain : "";
        r.subDomain = subDomain ? subDomain : "";
        r.component = component ? component : "";
        r.detail = detail ? detail : "";
        r.detailNull = detail == nullptr;
        r.source = source ? source : "";
        r.sourceNull = source == nullptr;
        r.hadArgs = args != nullptr;
        // With an argument list the format is expanded; without one the format is itself the
        // message, and a '%' in it stays as written.
        if (args) {
            char buffer[512];
            // Reads the caller's list in place, which uses it up: a second target handed the same
            // list without a fresh copy would not start at the first argument. Text beyond 511
            // characters is cut, which is ample for the short messages here.
            std::vsnprintf(buffer, sizeof buffer, format, *args);
            r.message = buffer;
        } else {
            r.message = format ? format : "";
        }
        // There is no lock around the shared vector, so this target suits tests that log from one
        // thread at a time.
        mJournal.push_back(r);
    }

private:
    std::vector<Record> &mJournal;
    std::string mName;
};

LoggingCore &core() {
    return *LoggingCore::getInstance();
}

// A null text the compiler cannot see through, for the format arguments.
const char *nullText() {
    // The pointer itself is volatile, so it is read at run time and is not folded into a constant
    // null that would draw a format warning.
    static const char *volatile text = nullptr;
    return text;
}

TEST(LoggingCoreTest, GetInstanceIsOneObject) {
    EXPECT_EQ(LoggingCore::getInstance(), LoggingCore::getInstance());
}

// The second registration also succeeds and asks the target again, hence two calls, but adds
// neither a list entry nor a count. One unregistration is therefore enough to go from 1 to 0.
TEST(LoggingCoreTest, RegisteringTwiceKeepsOneEntryAndCount) {
    std::vector<Record> journal;
    RecordingTarget target("twice", journal);
    EXPECT_TRUE(core().registerTarget(&target));
    EXPECT_TRUE(core().registerTarget(&target));
    EXPECT_EQ(target.registerCalls, 2);
    EXPECT_EQ(target.getRefCount(), 1);

    // A doubled list entry would show here as two records.
    core().log("twice", LOG_LEVEL_INFO, "", "", "", "", "", "", "once", 0);
    EXPECT_EQ(journal.size(), 1u);

    EXPECT_TRUE(core().unregisterTarget(&target));
    EXPECT_EQ(target.getRefCount(), 0);
    EXPECT_EQ(target.unregisterCalls, 1);
}

TEST(LoggingCoreTest, RefusedAndNullTargetsAreNotRegistered) {
    std::vector<Record> journal;
    RecordingTarget target("refused", journal);
    target.acceptRegistration = false;
    EXPECT_FALSE(core().registerTarget(&target));
    EXPECT_EQ(target.getRefCount(), 0);
    // FATAL is above the target's TRACE threshold, so an empty journal means the target is not
    // listed, not that its level held the record back.
    core().log("refused", LOG_LEVEL_FATAL, "", "", "", "", "", "", "dropped", 0);
    EXPECT_TRUE(journal.empty());

    EXPECT_FALSE(core().registerTarget(nullptr));
    EXPECT_FALSE(core().unregisterTarget(nullptr));
}

// The first two targets share an identifier but just one of them is registered; the third has an
// identifier with no list at all. The names differ so that the cases stay distinct in the shared
// journal.
TEST(LoggingCoreTest, UnregisterCases) {
    std::vector<Record> journal;
    RecordingTarget listed("unreg", journal, "listed");
    RecordingTarget stranger("unreg", journal, "stranger");
    RecordingTarget elsewhere("unreg-nobody", journal, "elsewhere");
    ASSERT_TRUE(core().registerTarget(&listed));

    // No list for the identifier: true, and the target is not told.
    EXPECT_TRUE(core().unregisterTarget(&elsewhere));
    EXPECT_EQ(elsewhere.unregisterCalls, 0);
    // A list that does not hold the target.
    EXPECT_FALSE(core().unregisterTarget(&stranger));
    EXPECT_EQ(stranger.unregisterCalls, 0);

    // The last target of an identifier takes the identifier with it.
    EXPECT_TRUE(core().unregisterTarget(&listed));
    // The level would be admitted, so silence shows that the list entry is gone.
    core().log("unreg", LOG_LEVEL_FATAL, "", "", "", "", "", "", "dropped", 0);
    EXPECT_TRUE(journal.empty());
    // And registering again works.
    EXPECT_TRUE(core().registerTarget(&listed));
    core().log("unreg", LOG_LEVEL_FATAL, "", "", "", "", "", "", "back", 0);
    // Exactly one record: "back" arrived, and "dropped" was not kept for later delivery.
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_TRUE(core().unregisterTarget(&listed));
}

TEST(LoggingCoreTest, OnUnregisterRunsOnlyWhenTheCountReachesZero) {
    // A target renamed between registrations sits in two identifier lists.
    std::vector<Record> journal;
    RecordingTarget target("first", journal);
    ASSERT_TRUE(core().registerTarget(&target));
    // Renaming does not move the existing entry. The next registration looks under "second", finds
    // nothing there and adds an entry, which takes the count from 1 to 2.
    target.setIdentifier("second");
    ASSERT_TRUE(core().registerTarget(&target));
    EXPECT_EQ(target.getRefCount(), 2);

    // Unregistering goes by the current identifier, so this removes the entry under "second" and
    // leaves the one under "first".
    EXPECT_TRUE(core().unregisterTarget(&target));
    EXPECT_EQ(target.getRefCount(), 1);
    EXPECT_EQ(target.unregisterCalls, 0);
    core().log("first", LOG_LEVEL_INFO, "", "", "", "", "", "", "still listed", 0);
    EXPECT_EQ(journal.size(), 1u);

    // The old name has to be put back to reach the remaining entry. Under "second" there is no
    // list any more, and unregistering would return true without removing anything.
    target.setIdentifier("first");
    EXPECT_TRUE(core().unregisterTarget(&target));
    EXPECT_EQ(target.getRefCount(), 0);
    EXPECT_EQ(target.unregisterCalls, 1);
}

// Three targets share one identifier and one journal, so the journal's order is the delivery
// order.
TEST(LoggingCoreTest, FanOutFollowsRegistrationOrder) {
    std::vector<Record> journal;
    RecordingTarget a("order", journal, "a"), b("order", journal, "b"), c("order", journal, "c");
    for (RecordingTarget *t : {&a, &b, &c})
        ASSERT_TRUE(core().registerTarget(t));
    core().log("order", LOG_LEVEL_INFO, "", "", "", "", "", "", "one", 0);
    // Taking out the middle target must leave a ahead of c.
    ASSERT_TRUE(core().unregisterTarget(&b));
    core().log("order", LOG_LEVEL_INFO, "", "", "", "", "", "", "two", 0);
    // A null identifier and an unknown one both deliver nothing; neither falls back to the
    // registered targets.
    core().log(nullptr, LOG_LEVEL_INFO, "", "", "", "", "", "", "no identifier", 0);
    core().log("order-unknown", LOG_LEVEL_INFO, "", "", "", "", "", "", "nobody", 0);

    std::vector<std::string> seen;
    for (const Record &r : journal)
        seen.push_back(r.target + ":" + r.message);
    EXPECT_EQ(seen, (std::vector<std::string>{"a:one", "b:one", "c:one", "a:two", "c:two"}));
    for (RecordingTarget *t : {&a, &c})
        EXPECT_TRUE(core().unregisterTarget(t));
}

TEST(LoggingCoreTest, EachTargetAdmitsByItsOwnLevel) {
    std::vector<Record> journal;
    // The names give the level each target admits from. The constructor has already set TRACE,
    // which is 10, so just the quiet one needs a change.
    RecordingTarget quiet("levels", journal, "at30"), chatty("levels", journal, "at10");
    quiet.setLogLevel(LOG_LEVEL_INFO);
    ASSERT_TRUE(core().registerTarget(&quiet));
    ASSERT_TRUE(core().registerTarget(&chatty));
    Logger logger("levels");
    logger.debug("at %d", 20);
    logger.info("at %d", 30);

    // The record at 20 reaches the target at 10 only; the one at 30 both.
    std::vector<std::string> seen;
    for (const Record &r : journal)
        seen.push_back(r.target + ":" + r.message);
    // 20 is below 30, so the quiet target skips the first record. The second passes both
    // thresholds and arrives in registration order, quiet first.
    EXPECT_EQ(seen, (std::vector<std::string>{"at10:at 20", "at30:at 30", "at10:at 30"}));
    EXPECT_TRUE(core().unregisterTarget(&quiet));
    EXPECT_TRUE(core().unregisterTarget(&chatty));
}

// A logger keeps where its targets were found; every registration change,
// and a change of its identifier, must send its next record to the targets
// listed then.
TEST(LoggingCoreTest, LoggerFollowsRegistrationChanges) {
    std::vector<Record> journal;
    RecordingTarget first("follow-a", journal, "first"), second("follow-a", journal, "second");
    RecordingTarget other("follow-b", journal, "other");
    // Built before any target exists, so its first lookup finds nothing. That empty result must
    // not stick once a target is registered.
    Logger logger("follow-a");
    // Logs one record and returns the names of the targets it reached, each followed by ';'.
    // Clearing the journal first keeps earlier records out of the answer.
    auto seenAfter = [&](const char *message) {
        journal.clear();
        logger.info("%s", message);
        std::string seen;
        for (const Record &r : journal)
            seen += r.target + ";";
        return seen;
    };
    EXPECT_EQ(seenAfter("before any"), "");
    ASSERT_TRUE(core().registerTarget(&first));
    EXPECT_EQ(seenAfter("one"), "first;");
    ASSERT_TRUE(core().registerTarget(&second));
    EXPECT_EQ(seenAfter("two"), "first;second;");
    // This target has another identifier. The registration change may make the logger look again,
    // but the result for "follow-a" must stay the same.
    ASSERT_TRUE(core().registerTarget(&other));
    EXPECT_EQ(seenAfter("unrelated change"), "first;second;");
    ASSERT_TRUE(logger.setTargetIdentifier("follow-b"));
    EXPECT_EQ(seenAfter("renamed"), "other;");
    ASSERT_TRUE(logger.setTargetIdentifier("follow-a"));
    // No record is logged between the rename and this removal, so the next one has to take account
    // of both changes at once.
    ASSERT_TRUE(core().unregisterTarget(&first));
    EXPECT_EQ(seenAfter("after one left"), "second;");
    // A copy of the logger finds the same targets on its own.
    Logger copy = logger;
    // Drops the record of the previous check, so the count below belongs to the copy alone.
    journal.clear();
    copy.info("%s", "copy");
    EXPECT_EQ(journal.size(), 1u);
    ASSERT_TRUE(core().unregisterTarget(&second));
    EXPECT_EQ(seenAfter("after all left"), "");
    EXPECT_TRUE(core().unregisterTarget(&other));
}

// Registration changes while other threads log through one logger: every
// record goes to a target listed at some point of its routing, and once the
// changes stop the records reach exactly the targets listed.
TEST(LoggingCoreTest, RegistrationChangesWhileOtherThreadsLog) {
    // Counts atomically instead of keeping records, because several threads write to it at once
    // and the vector behind RecordingTarget has no lock.
    class CountingTarget : public LogTargetBase {
    public:
        explicit CountingTarget(const char *identifier) : LogTargetBase(identifier) {
            setLogLevel(LOG_LEVEL_TRACE);
        }
        bool SetStreamHandle(LogFileStream &) override { return true; }
        bool onRegisterTarget() override { return true; }
        bool onUnregisterTarget() override { return true; }
        std::atomic<int> records{0};

    protected:
        void writeAdmitted(const LogRecord &) override { ++records; }
    };
    CountingTarget a("busy"), b("busy");
    Logger logger("busy");
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    // The four threads share one logger, and with it whatever it keeps about its targets, so that
    // state is read and renewed under contention.
    for (int t = 0; t < 4; ++t)
        loggers.emplace_back([&] {
            while (!stop.load())
                logger.info("%s %d", "record", 1);
        });
    // Each round passes through the lists {a}, {a, b}, {b} and none, so the identifier itself
    // comes and goes 200 times while records are being routed.
    for (int round = 0; round < 200; ++round) {
        ASSERT_TRUE(core().registerTarget(&a));
        ASSERT_TRUE(core().registerTarget(&b));
        ASSERT_TRUE(core().unregisterTarget(&a));
        ASSERT_TRUE(core().unregisterTarget(&b));
    }
    // The threads hold the logger and the flag by reference, so they are stopped and joined before
    // the test goes on to its final check.
    stop.store(true);
    for (std::thread &thread : loggers)
        thread.join();
    ASSERT_TRUE(core().registerTarget(&b));
    // Read after the join, when no other thread can raise the counts. The differences below come
    // from the single "last" record, which must reach b and not a.
    const int before = a.records.load(), beforeB = b.records.load();
    logger.info("%s", "last");
    EXPECT_EQ(a.records.load(), before);
    EXPECT_EQ(b.records.load(), beforeB + 1);
    EXPECT_TRUE(core().unregisterTarget(&b));
}

// What reaches a target's own write, by the target's level and the record's,
// through either entry (the record, or its values loose).
TEST(LogTargetBaseTest, AdmissionBeforeTheTargetsWrite) {
    struct Row {
        int targetLevel;
        int recordLevel;
        const char *format;
        bool written;
    };
    // A record is written when its level is at least the target's and its format is not null. For
    // a target at 30, a record at 30 passes and one at 5 does not; 99 passes as well, so there is
    // no upper limit and a level needs no name. At 70 the record at 60 is held back. A null format
    // is dropped even where the level would pass, as in {10, 40}.
    const Row rows[] = {
        {10, 10, "m", true},  {10, 60, "m", true},      {30, 20, "m", false},
        {30, 30, "m", true},  {30, 5, "m", false},      {30, 99, "m", true},
        {70, 60, "m", false}, {70, 70, "m", true},      {10, 40, nullptr, false},
        {20, -1, "m", false}, {20, 20, nullptr, false},
    };
    for (const Row &row : rows) {
        // Runs each row through both entries, which must admit by the same rule.
        for (bool loose : {false, true}) {
            SCOPED_TRACE(testing::Message() << "target " << row.targetLevel << ", record "
                                            << row.recordLevel << (loose ? ", loose" : ""));
            std::vector<Record> journal;
            // Never registered: the target is called directly, so the outcome does not depend on
            // the core. A fresh journal per pass keeps the counts at 0 or 1.
            RecordingTarget target("admission", journal);
            target.setLogLevel(static_cast<Log_Level>(row.targetLevel));
            const auto level = static_cast<Log_Level>(row.recordLevel);
            const bool result = loose
                                    ? target.writeLog(level, "s", "d", "sd", "c", "dt", "src",
                                                      row.format, nullptr, 0)
                                    : target.writeRecord(LogRecord{level, "s", "d", "sd", "c", "dt",
                                                                   "src", row.format, nullptr, 0});
            // Holding a record back is not a failure, so the result is true for the rows that
            // write nothing as well.
            EXPECT_TRUE(result);
            ASSERT_EQ(journal.size(), row.written ? 1u : 0u);
            if (!row.written) continue;
            EXPECT_EQ(journal[0].level, row.recordLevel);
            // Joining the six texts in order checks them in one comparison: "s", "d", "sd", "c",
            // "dt" and "src" give "sdsdcdtsrc".
            EXPECT_EQ(journal[0].sessionId + journal[0].domain + journal[0].subDomain +
                          journal[0].component + journal[0].detail + journal[0].source,
                      "sdsdcdtsrc");
            // The argument list is null, so the message is the format itself.
            EXPECT_EQ(journal[0].message, "m");
        }
    }
}

TEST(LoggingCoreTest, EveryTargetReadsTheArgumentsFromTheStart) {
    std::vector<Record> journal;
    RecordingTarget a("copies", journal, "a"), b("copies", journal, "b");
    ASSERT_TRUE(core().registerTarget(&a));
    ASSERT_TRUE(core().registerTarget(&b));
    Logger logger("copies");
    // Mixes pointers, an int and a double, so a target that read on from where the previous one
    // stopped would produce a different text. Both must see "left" first.
    logger.info("%s-%d-%s-%.1f", "left", 42, "right", 2.5);
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].message, "left-42-right-2.5");
    EXPECT_EQ(journal[1].message, "left-42-right-2.5");
    EXPECT_TRUE(core().unregisterTarget(&a));
    EXPECT_TRUE(core().unregisterTarget(&b));
}

// logit takes a va_list, which a lambda in the table cannot build from plain values. This variadic
// wrapper starts the list, passes it on and ends it, as the function that calls va_start must also
// call va_end.
void callLogit(Logger &logger, Log_Level level, const char *detail, const char *source,
               const char *format, ...) {
    va_list args;
    va_start(args, format);
    logger.logit(level, detail, source, format, args);
    va_end(args);
}

// The same bridge for _sendToRegisteredTarget. Note the order: component comes after source here,
// while a Row lists component first.
void callSend(Logger &logger, Log_Level level, const char *detail, const char *source,
              const char *component, const char *format, ...) {
    va_list args;
    va_start(args, format);
    logger._sendToRegisteredTarget(level, detail, source, component, format, args);
    va_end(args);
}

// Each row makes one call and states whether a record must result and with which fields. Rows that
// log nothing carry filler values that are not compared.
TEST(LoggerTest, OperationsAndTheirNullRules) {
    struct Row {
        const char *name;
        std::function<void(Logger &)> call;
        bool logged;
        int level;
        const char *component, *detail, *source;
    };
    // Kept in a local so that the lambdas can capture it by value.
    const char *n = nullText();
    // A null format is refused throughout. A null detail is logged as empty text by warn, error
    // and log, but makes logWarn, logError and logFatal drop the record; a null component likewise
    // drops it in the rows that try one. The "log nulls" row uses level 25 to show that a level
    // between the named ones travels unchanged.
    const std::vector<Row> rows = {
        {"trace", [](Logger &l) { l.trace("m%d", 1); }, true, 10, "Own", "", ""},
        {"trace null", [n](Logger &l) { l.trace(n); }, false, 0, "", "", ""},
        {"debug", [](Logger &l) { l.debug("m%d", 1); }, true, 20, "Own", "", ""},
        {"debug null", [n](Logger &l) { l.debug(n); }, false, 0, "", "", ""},
        {"info", [](Logger &l) { l.info("m%d", 1); }, true, 30, "Own", "", ""},
        {"info null", [n](Logger &l) { l.info(n); }, false, 0, "", "", ""},
        {"warn", [](Logger &l) { l.warn("d", "m%d", 1); }, true, 40, "Own", "d", ""},
        {"warn null detail", [n](Logger &l) { l.warn(n, "m%d", 1); }, true, 40, "Own", "", ""},
        {"warn null format", [n](Logger &l) { l.warn("d", n); }, false, 0, "", "", ""},
        {"error null detail", [n](Logger &l) { l.error(n, "m%d", 1); }, true, 50, "Own", "", ""},
        {"error null format", [n](Logger &l) { l.error("d", n); }, false, 0, "", "", ""},
        {"fatal", [](Logger &l) { l.fatal("d", "m%d", 1); }, true, 60, "Own", "d", ""},
        {"fatal null format", [n](Logger &l) { l.fatal("d", n); }, false, 0, "", "", ""},
        {"log", [](Logger &l) { l.log(LOG_LEVEL_WARN, "d", "s", "m%d", 1); }, true, 40, "Own", "d",
         "s"},
        {"log nulls", [n](Logger &l) { l.log(static_cast<Log_Level>(25), n, n, "m%d", 1); }, true,
         25, "Own", "", ""},
        {"log null format", [n](Logger &l) { l.log(LOG_LEVEL_WARN, "d", "s", n); }, false, 0, "",
         "", ""},
        {"logit", [](Logger &l) { callLogit(l, LOG_LEVEL_ERROR, "d", "s", "m%d", 1); }, true, 50,
         "Own", "d", "s"},
        {"logTrace", [](Logger &l) { l.logTrace("C", "m%d", 1); }, true, 10, "C", "", ""},
        {"logTrace null component", [n](Logger &l) { l.logTrace(n, "m%d", 1); }, false, 0, "", "",
         ""},
        {"logTrace null format", [n](Logger &l) { l.logTrace("C", n); }, false, 0, "", "", ""},
        {"logDebug", [](Logger &l) { l.logDebug("C", "m%d", 1); }, true, 20, "C", "", ""},
        {"logDebug null component", [n](Logger &l) { l.logDebug(n, "m%d", 1); }, false, 0, "", "",
         ""},
        {"logInfo", [](Logger &l) { l.logInfo("C", "m%d", 1); }, true, 30, "C", "", ""},
        {"logInfo null format", [n](Logger &l) { l.logInfo("C", n); }, false, 0, "", "", ""},
        {"logWarn", [](Logger &l) { l.logWarn("C", "d", "m%d", 1); }, true, 40, "C", "d", ""},
        {"logWarn null detail", [n](Logger &l) { l.logWarn("C", n, "m%d", 1); }, false, 0, "", "",
         ""},
        {"logWarn null component", [n](Logger &l) { l.logWarn(n, "d", "m%d", 1); }, false, 0, "",
         "", ""},
        {"logWarn null format", [n](Logger &l) { l.logWarn("C", "d", n); }, false, 0, "", "", ""},
        {"logError", [](Logger &l) { l.logError("C", "d", "m%d", 1); }, true, 50, "C", "d", ""},
        {"logError null detail", [n](Logger &l) { l.logError("C", n, "m%d", 1); }, false, 0, "", "",
         ""},
        {"logFatal", [](Logger &l) { l.logFatal("C", "d", "m%d", 1); }, true, 60, "C", "d", ""},
        {"logFatal null detail", [n](Logger &l) { l.logFatal("C", n, "m%d", 1); }, false, 0, "", "",
         ""},
        {"_sendToRegisteredTarget",
         [](Logger &l) { callSend(l, LOG_LEVEL_INFO, "d", "s", "C", "m%d", 1); }, true, 30, "C",
         "d", "s"},
    };

    std::vector<Record> journal;
    RecordingTarget target("slots", journal);
    ASSERT_TRUE(core().registerTarget(&target));
    // Every field gets a different text, so a mix-up shows. "Own" is what a record carries when
    // the call names no component; the calls that do name one must deliver "C" instead.
    Logger logger("slots", "S", "D", "SD", "Own");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty journal, so a refused call can be told from one that
        // logged.
        journal.clear();
        row.call(logger);
        if (!row.logged) {
            EXPECT_TRUE(journal.empty());
            continue;
        }
        ASSERT_EQ(journal.size(), 1u);
        const Record &r = journal[0];
        EXPECT_EQ(r.level, row.level);
        EXPECT_EQ(r.sessionId, "S");
        EXPECT_EQ(r.domain, "D");
        EXPECT_EQ(r.subDomain, "SD");
        EXPECT_EQ(r.component, row.component);
        EXPECT_EQ(r.detail, row.detail);
        // Rows that pass a null detail or source still expect a pointer to empty text at the
        // target, not a null.
        EXPECT_FALSE(r.detailNull);
        EXPECT_EQ(r.source, row.source);
        EXPECT_FALSE(r.sourceNull);
        EXPECT_TRUE(r.hadArgs);
        // Every call that logs formats "m%d" with 1, so one expected text serves the whole table.
        EXPECT_EQ(r.message, "m1");
    }
    EXPECT_TRUE(core().unregisterTarget(&target));
}

TEST(LoggerTest, ConstructorsAndSetters) {
    // Null constructor arguments become empty strings, and the one real value among them must land
    // in its own field.
    Logger partial("id", nullptr, "dom", nullptr, nullptr);
    EXPECT_EQ(partial.getTargetIdentifier(), "id");
    EXPECT_EQ(partial.getSessionId(), "");
    EXPECT_EQ(partial.getDomain(), "dom");
    EXPECT_EQ(partial.getComponent(), "");

    Logger logger(nullptr);
    EXPECT_EQ(logger.getTargetIdentifier(), "");
    using Setter = bool (Logger::*)(const char *);
    using Getter = const std::string &(Logger::*)() const;
    // Setters and getters share two signatures, so pairing them as member pointers puts all five
    // fields through the same check.
    const std::vector<std::pair<Setter, Getter>> fields = {
        {&Logger::setTargetIdentifier, &Logger::getTargetIdentifier},
        {&Logger::setSessionId, &Logger::getSessionId},
        {&Logger::setDomain, &Logger::getDomain},
        {&Logger::setSubDomain, &Logger::getSubDomain},
        {&Logger::setComponent, &Logger::getComponent},
    };
    for (const auto &[set, get] : fields) {
        EXPECT_TRUE((logger.*set)("value"));
        // A null is refused with false and leaves the earlier value alone, which the getter
        // confirms next.
        EXPECT_FALSE((logger.*set)(nullptr));
        EXPECT_EQ((logger.*get)(), "value");
    }
}

// A target is registered, but under another identifier, so even a fatal record must not stray to
// it.
TEST(LoggerTest, UnregisteredIdentifierWritesNothing) {
    std::vector<Record> journal;
    RecordingTarget other("someone-else", journal);
    ASSERT_TRUE(core().registerTarget(&other));
    Logger logger("nobody-listens");
    logger.fatal("d", "lost %d", 1);
    logger.logError("C", "d", "lost");
    EXPECT_TRUE(journal.empty());
    EXPECT_TRUE(core().unregisterTarget(&other));
}

TEST(LogMessageTest, BeforeAndAfterTheFallbackLoggerExists) {
    std::vector<Record> journal;
    RecordingTarget target("Plexor", journal);
    ASSERT_TRUE(core().registerTarget(&target));
    // The first half needs the global to be null, so a test that sets it has to clear it again.
    ASSERT_EQ(appletLog, nullptr);
    // Without a fallback logger the call still returns 0 and writes nothing, although a target for
    // "Plexor" is listed. The result therefore does not tell whether a record was delivered.
    EXPECT_EQ(logMessage(10, "Plexor", "Comp", "", "", "value %d", 7), 0);
    EXPECT_TRUE(journal.empty());

    Logger fallback("Plexor");
    // The single-argument constructor is given no domain, so it is set here for the domain check
    // further down.
    fallback.setDomain("Plexor");
    appletLog = &fallback;
    // The same call as before; now that a logger exists it produces the first record.
    EXPECT_EQ(logMessage(10, "Plexor", "Comp", "", "", "value %d", 7), 0);
    EXPECT_EQ(logMessage(40, "Plexor", "Comp", "one", "two", "plain"), 0);
    EXPECT_EQ(logMessage(40, nullptr, nullptr, nullptr, nullptr, "%s", "nulls"), 0);
    // A null format also returns 0 but leaves no record, so these four calls give three journal
    // entries.
    EXPECT_EQ(logMessage(40, "Plexor", "Comp", "", "", nullText()), 0);
    // The logger is a local of this test; leaving the global set would make it point at a
    // destroyed object.
    appletLog = nullptr;

    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0].level, 10);
    EXPECT_EQ(journal[0].message, "value 7");
    // The second argument of logMessage arrives as the source, while the domain comes from the
    // fallback logger. "Comp" is not passed on, so the component is the logger's own empty one.
    EXPECT_EQ(journal[0].source, "Plexor");
    EXPECT_EQ(journal[0].domain, "Plexor");
    EXPECT_EQ(journal[0].component, "");
    EXPECT_EQ(journal[0].detail, "");
    // extra2 travels as the detail; component and extra1 do not travel.
    EXPECT_EQ(journal[1].detail, "two");
    EXPECT_EQ(journal[1].message, "plain");
    EXPECT_EQ(journal[2].message, "nulls");
    // The third call passed nulls for the texts, yet the target receives empty strings.
    EXPECT_FALSE(journal[2].detailNull);
    EXPECT_FALSE(journal[2].sourceNull);
    EXPECT_EQ(journal[2].source, "");
    EXPECT_TRUE(core().unregisterTarget(&target));
}

TEST(LoggingGlobalsTest, LevelNamesAndModuleName) {
    // Each multiple of ten from 10 to 70 has its own name. Other values give "ALL", whether 0, in
    // between like 15, or negative like -10; they are not rounded to the nearest level.
    const std::vector<std::pair<int, const char *>> names = {
        {10, "TRACE"}, {20, "DEBUG"}, {30, "INFO"}, {40, "WARN"}, {50, "ERROR"},
        {60, "FATAL"}, {70, "NONE"},  {0, "ALL"},   {15, "ALL"},  {-10, "ALL"}};
    for (const auto &[level, name] : names)
        EXPECT_STREQ(logLevelName(level), name) << level;
    EXPECT_STREQ(kModuleName, "Plexor");
}

TEST(LoggingCoreTest, SessionIdsAreFiveDigitsWithoutLeadingZero) {
    // Ids may differ from call to call, so the form is checked on fifty of them rather than one.
    for (int i = 0; i < 50; ++i) {
        const std::string id = core().generateSessionId();
        // An assertion rather than an expectation, since the next check reads the first character.
        ASSERT_EQ(id.size(), 5u) << id;
        EXPECT_NE(id[0], '0') << id;
        for (char c : id)
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << id;
    }
}

}  // namespace
}  // namespace tamber
