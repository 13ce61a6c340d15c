// RouteTable on its own: ordering and uniqueness of target sets, lookups,
// deletion, printing, and two threads working on both tables at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "LogRecorder.h"
#include "logging/LoggingGlobals.h"
#include "routing/RouteTable.h"

using quillon::Plexor::RouteTable;
using quillon::Plexor::TABLE_EXTERNAL;
using quillon::Plexor::TABLE_INTERNAL;
using quillon::Plexor::TableType;
using quillon::Plexor::TargetExternalApp;
using quillon::Plexor::TargetExternalAppSet;
using quillon::Plexor::TargetORBApplet;
using quillon::Plexor::TargetORBAppletSet;

// Allocations of the calling thread are counted while tAllocations is set:
// a copy of a target set shows as one allocation per target.
namespace {
// Null means nothing is counted. It points at a number owned by the test, so it has to be null
// again before that number goes out of scope, or the next allocation on the thread would write
// through a dangling pointer. Being thread_local, it leaves out what other threads allocate.
thread_local long *tAllocations = nullptr;

// Shared by the four replaced forms of operator new. It returns null on failure and does not
// throw, so the nothrow forms can hand its result straight on; the count goes up before malloc is
// asked, so a failed attempt counts too.
void *allocate(std::size_t size) noexcept {
    if (tAllocations != nullptr) ++*tAllocations;
    // malloc(0) may return null, which allocateOrThrow would take for exhausted memory, so a
    // request for zero bytes asks for one.
    return std::malloc(size != 0 ? size : 1);
}

// The ordinary forms of operator new may not return null, so a failed allocation becomes
// std::bad_alloc here.
void *allocateOrThrow(std::size_t size) {
    if (void *p = allocate(size)) return p;
    throw std::bad_alloc();
}
}  // namespace

// These replacements hold for the whole test program, not just for the counting test. Since the
// memory comes from malloc, the matching forms of operator delete have to be replaced as well and
// give it back with free.
void *operator new(std::size_t size) {
    return allocateOrThrow(size);
}
void *operator new[](std::size_t size) {
    return allocateOrThrow(size);
}
// Callers of the nothrow forms check for null themselves, so the result of allocate passes through
// unchanged.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    return allocate(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return allocate(size);
}
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete[](void *p) noexcept {
    std::free(p);
}
// Compilers may call the sized forms from C++14 on. The size is ignored because free needs only
// the pointer.
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
    std::free(p);
}
// Runs when a constructor throws after a nothrow new, to give back the memory that had been
// obtained for the object.
void operator delete(void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}

namespace {

// Atomic because both threads of the concurrency test may log at the same moment. Only the total
// matters, and it is read after the threads have been joined, so relaxed increments are enough.
std::atomic<long> gLogCount{0};

// A log hook that drops its arguments and keeps only a count, for the test in which two threads
// print large tables and the texts themselves are of no interest.
int countLog(int, const char *, const char *, const char *, const char *, const char *, ...) {
    gLogCount.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// googletest builds a new fixture object for each test, so `table` starts empty every time. The
// log hook and the recorded calls are global instead, and have to be set up and taken down by
// hand.
class RouteTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Calls recorded by an earlier test would otherwise turn up in the first takeLog of this
        // one.
        plexor_test::clearLoggedCalls();
        tamber::kLogMessageFnPtr.store(&plexor_test::recordLogCall);
    }
    // The hook pointer outlives the fixture. Resetting it keeps tests that install no hook of
    // their own from writing into the recorder.
    void TearDown() override { tamber::kLogMessageFnPtr.store(nullptr); }

    // The texts logged since the last clear, once their level, module and
    // component have been checked to be 10, "Plexor" and "MessageRouter".
    static std::vector<std::string> takeLog() {
        // Reading also empties the record, so two calls in a row give separate stretches of the
        // log. The checks use EXPECT because ASSERT returns without a value and cannot be used in
        // a function that returns a vector.
        std::vector<std::string> texts;
        for (const plexor_test::LogCall &call : plexor_test::loggedCalls()) {
            EXPECT_EQ(call.level, 10) << call.text;
            EXPECT_EQ(call.module, "Plexor") << call.text;
            EXPECT_EQ(call.component, "MessageRouter") << call.text;
            texts.push_back(call.text);
        }
        plexor_test::clearLoggedCalls();
        return texts;
    }

    RouteTable table;
};

// The flag defaults to false, so a test names it only where it matters. describe shows a set flag
// as a trailing "/main".
TargetORBApplet applet(const std::string &id, const std::string &version,
                       const std::string &instance, bool mainThread = false) {
    TargetORBApplet target;
    target.TargetID = id;
    target.TargetVersion = version;
    target.TargetInstance = instance;
    target.SendMessageViaMainThread = mainThread;
    return target;
}

TargetExternalApp app(const std::string &id, const std::string &version) {
    TargetExternalApp target;
    target.TargetAppID = id;
    target.TargetAppVersion = version;
    return target;
}

// Keeps the iteration order of the set, so comparing the result with a list checks the order of
// the targets as well as their presence. An applet "B", "1", "i" with the flag set reads
// "B/1/i/main".
std::vector<std::string> describe(const TargetORBAppletSet &targets) {
    std::vector<std::string> out;
    for (const TargetORBApplet &t : targets)
        out.push_back(t.TargetID + "/" + t.TargetVersion + "/" + t.TargetInstance +
                      (t.SendMessageViaMainThread ? "/main" : ""));
    return out;
}

std::vector<std::string> describe(const TargetExternalAppSet &targets) {
    std::vector<std::string> out;
    for (const TargetExternalApp &t : targets)
        out.push_back(t.TargetAppID + "/" + t.TargetAppVersion);
    return out;
}

// One step on type "T": add or delete an applet (id, version, instance, flag).
struct AppletStep {
    // True calls addRouteEntry with the target, false calls deleteRouteEntry.
    bool add;
    TargetORBApplet target;
};

struct AppletCase {
    const char *name;
    std::vector<AppletStep> steps;
    std::vector<std::string> expected;  // lookup of "T" afterwards, in set order
};

TEST_F(RouteTableTest, AppletSetsOrderDescendingAndKeepOnePerIdAndVersion) {
    // Versions are compared as text, not as numbers: "2" is greater than "10" because '2' is
    // greater than '1', so in descending order A/2 comes before A/10. Likewise 'a' (97) is greater
    // than 'B' (66), which puts "a" first. Instance and flag do not make a target distinct: adding
    // A/1/i2 to a set that holds A/1/i1 leaves i1 in place.
    const std::vector<AppletCase> cases = {
        {"descending ids",
         {{true, applet("A", "1", "i")}, {true, applet("B", "1", "i")}},
         {"B/1/i", "A/1/i"}},
        {"text 2 before text 10",
         {{true, applet("A", "10", "i")}, {true, applet("A", "2", "i")}},
         {"A/2/i", "A/10/i"}},
        {"byte-wise, upper case below lower case",
         {{true, applet("a", "1", "i")}, {true, applet("B", "1", "i")}},
         {"a/1/i", "B/1/i"}},
        {"same id and version: the first stays",
         {{true, applet("A", "1", "i1")}, {true, applet("A", "1", "i2", true)}},
         {"A/1/i1"}},
        {"deletion needs the stored instance",
         {{true, applet("A", "1", "i1")}, {false, applet("A", "1", "i2")}},
         {"A/1/i1"}},
        {"deletion with the stored instance removes the last target",
         {{true, applet("A", "1", "i1")}, {false, applet("A", "1", "i1")}},
         {}},
        {"the flag plays no part in deletion",
         {{true, applet("A", "1", "i1", true)}, {false, applet("A", "1", "i1", false)}},
         {}},
        {"deletion leaves the others",
         {{true, applet("A", "1", "i")},
          {true, applet("B", "1", "i", true)},
          {false, applet("A", "1", "i")}},
         {"B/1/i/main"}},
    };
    for (const AppletCase &c : cases) {
        // Adds the name of the case to any failure below, since all cases share the same EXPECT
        // line.
        SCOPED_TRACE(c.name);
        // A table of its own for each case, because every case uses type "T" and would otherwise
        // find the targets left by the case before.
        RouteTable fresh;
        for (const AppletStep &step : c.steps) {
            if (step.add)
                fresh.addRouteEntry("T", step.target);
            else
                fresh.deleteRouteEntry("T", step.target);
        }
        // Starts empty, and a lookup of a type that is not there leaves it so. That is how the
        // cases expecting {} see that the type went with its last target.
        TargetORBAppletSet found;
        fresh.lookupRouteTable("T", found);
        EXPECT_EQ(describe(found), c.expected);
    }
}

TEST_F(RouteTableTest, ApplicationSetsOrderDescendingAndDeleteExactly) {
    table.addRouteEntry("T", app("P", "2"));
    // The same target a second time: it must show up once in the set, not twice.
    table.addRouteEntry("T", app("P", "2"));
    table.addRouteEntry("T", app("Q", "1"));
    table.addRouteEntry("T", app("P", "10"));
    TargetExternalAppSet found;
    table.lookupRouteTable("T", found);
    EXPECT_EQ(describe(found), (std::vector<std::string>{"Q/1", "P/2", "P/10"}));

    // P is held in versions 2 and 10 only, so this deletion has nothing to match and must leave
    // both alone. Only the next one, for Q/1, takes something out.
    table.deleteRouteEntry("T", app("P", "3"));
    table.deleteRouteEntry("T", app("Q", "1"));
    // A lookup writes to the set only if the type exists, so leftovers from the first lookup could
    // pass for a result here.
    found.clear();
    table.lookupRouteTable("T", found);
    EXPECT_EQ(describe(found), (std::vector<std::string>{"P/2", "P/10"}));

    // The tables are independent: the internal one knows nothing of "T".
    TargetORBAppletSet internal;
    table.lookupRouteTable("T", internal);
    EXPECT_TRUE(internal.empty());
}

TEST_F(RouteTableTest, LookupReplacesTheCallersSetOnlyWhenTheTypeExists) {
    table.addRouteEntry("T", applet("A", "1", "i"));
    table.addRouteEntry("T", app("P", "1"));

    // Seeded with a target the table does not hold. If Z/9/z is still there after a lookup the set
    // was not touched, if it is gone the set was replaced and not merged.
    TargetORBAppletSet applets{applet("Z", "9", "z")};
    table.lookupRouteTable("never registered", applets);
    EXPECT_EQ(describe(applets), (std::vector<std::string>{"Z/9/z"}));
    table.lookupRouteTable("T", applets);
    EXPECT_EQ(describe(applets), (std::vector<std::string>{"A/1/i"}));

    TargetExternalAppSet apps{app("Z", "9")};
    table.lookupRouteTable("never registered", apps);
    EXPECT_EQ(describe(apps), (std::vector<std::string>{"Z/9"}));
    table.lookupRouteTable("T", apps);
    EXPECT_EQ(describe(apps), (std::vector<std::string>{"P/1"}));

    // The copy handed out is the caller's own.
    applets.clear();
    // Clearing the copy must not have emptied the table's own set, so the target is found again.
    table.lookupRouteTable("T", applets);
    EXPECT_EQ(applets.size(), 1u);
}

TEST_F(RouteTableTest, AddAndDeletePrintTheWholeTable) {
    table.addRouteEntry("T2", applet("A", "1", "i1"));
    table.addRouteEntry("T1", applet("A", "1", "i1"));
    // Drops the prints caused by the two additions above, leaving only the print of the next one
    // to compare.
    plexor_test::clearLoggedCalls();
    table.addRouteEntry("T1", applet("B", "2", "i2"));
    // Types are printed in ascending order, T1 before T2 although T2 was registered first, while
    // the targets within a type come in the descending order of the set, B before A.
    EXPECT_EQ(takeLog(), (std::vector<std::string>{
                             "Internal Route table:",
                             "Applets registered for Msg type T1 = ",
                             "TargetID = B, TargetVersion = 2, TargetInstance = i2",
                             "TargetID = A, TargetVersion = 1, TargetInstance = i1",
                             "Applets registered for Msg type T2 = ",
                             "TargetID = A, TargetVersion = 1, TargetInstance = i1",
                         }));

    // Nothing found to delete: the table is printed all the same.
    table.deleteRouteEntry("no such type", applet("A", "1", "i1"));
    // One heading, two type lines and three target lines: the same six as in the print before.
    EXPECT_EQ(takeLog().size(), 6u);

    // The last target of T2 goes, and T2 with it.
    table.deleteRouteEntry("T2", applet("A", "1", "i1"));
    EXPECT_EQ(takeLog(), (std::vector<std::string>{
                             "Internal Route table:",
                             "Applets registered for Msg type T1 = ",
                             "TargetID = B, TargetVersion = 2, TargetInstance = i2",
                             "TargetID = A, TargetVersion = 1, TargetInstance = i1",
                         }));

    // Only the table that changed is printed: the internal table still holds T1 at this point, yet
    // none of its lines appear.
    table.addRouteEntry("X", app("P", "2"));
    EXPECT_EQ(takeLog(), (std::vector<std::string>{
                             "Enternal Route table:",
                             "Applets registered for Msg type X = ",
                             "TargetAppID = P, TargetAppVersion = 2",
                         }));
    table.deleteRouteEntry("X", app("P", "2"));
    // An empty table still prints its heading, so one line is left once X has lost its only
    // target.
    EXPECT_EQ(takeLog(), (std::vector<std::string>{"Enternal Route table:"}));
}

// One registration message of several types: the table changes as with one
// add (delete) per pair and is printed once, as the last of them would print.
TEST_F(RouteTableTest, ARouteListChangesTheTableAndPrintsItOnce) {
    // The last pair repeats id A and version 1 under T1 with another instance, so the first one
    // stays, just as with single additions. The pair for T2 carries the flag, which the print does
    // not show and which the lookup further down checks.
    quillon::Plexor::TargetORBAppletRoutes applets = {{"T2", applet("A", "1", "i", true)},
                                                      {"T1", applet("A", "1", "i")},
                                                      {"T1", applet("B", "1", "j")},
                                                      {"T1", applet("A", "1", "other")}};
    table.addRouteEntries(applets);
    const std::vector<std::string> afterAdd = {
        "Internal Route table:",
        "Applets registered for Msg type T1 = ",
        "TargetID = B, TargetVersion = 1, TargetInstance = j",
        "TargetID = A, TargetVersion = 1, TargetInstance = i",
        "Applets registered for Msg type T2 = ",
        "TargetID = A, TargetVersion = 1, TargetInstance = i",
    };
    EXPECT_EQ(takeLog(), afterAdd);
    TargetORBAppletSet found;
    table.lookupRouteTable("T2", found);
    EXPECT_EQ(describe(found), (std::vector<std::string>{"A/1/i/main"}));

    // Unknown types and the wrong instance change nothing; T2 goes.
    table.deleteRouteEntries({{"T2", applet("A", "1", "i")},
                              {"T1", applet("B", "1", "wrong")},
                              {"none", applet("B", "1", "j")}});
    // The first four lines of the earlier print are the heading, the line for T1 and its two
    // targets. The remaining two belonged to T2, whose applet was deleted although the flag given
    // here differs from the stored one.
    EXPECT_EQ(takeLog(), (std::vector<std::string>{afterAdd.begin(), afterAdd.begin() + 4}));

    // The log is not taken between this call and the deletion after it, so the list compared below
    // holds two prints in a row: five lines with X and Y, then three with Y alone.
    table.addRouteEntries(
        quillon::Plexor::TargetExternalAppRoutes{{"X", app("P", "2")}, {"Y", app("P", "2")}});
    table.deleteRouteEntries(quillon::Plexor::TargetExternalAppRoutes{{"X", app("P", "2")}});
    EXPECT_EQ(takeLog(),
              (std::vector<std::string>{
                  "Enternal Route table:", "Applets registered for Msg type X = ",
                  "TargetAppID = P, TargetAppVersion = 2",
                  "Applets registered for Msg type Y = ", "TargetAppID = P, TargetAppVersion = 2",
                  "Enternal Route table:", "Applets registered for Msg type Y = ",
                  "TargetAppID = P, TargetAppVersion = 2"}));

    // A message without types prints nothing.
    table.addRouteEntries(quillon::Plexor::TargetORBAppletRoutes{});
    table.deleteRouteEntries(quillon::Plexor::TargetExternalAppRoutes{});
    EXPECT_TRUE(takeLog().empty());
}

// Adding to or deleting from a type that holds 10,000 targets costs a search
// of its set, not a copy; a snapshot handed out before stays as it was.
TEST_F(RouteTableTest, ChangingALargeSetDoesNotCopyIt) {
    tamber::kLogMessageFnPtr.store(nullptr);  // only the change itself is counted
    // Within the table's bounds: 50 applications, 100 versions each.
    const size_t kTargets = 5000;
    // The id comes from k % 50 and the version from k / 50, which makes every pair unique. For k =
    // 55 that is id 5 and version 1, the targets A5/1 and P5/1 that are deleted further down.
    for (size_t k = 0; k < kTargets; ++k) {
        const std::string id = std::to_string(k % 50), version = std::to_string(k / 50);
        table.addRouteEntry("T", applet("A" + id, version, "i"));
        table.addRouteEntry("T", app("P" + id, version));
    }
    // Both snapshots have to stay alive across the changes below. While somebody still holds the
    // old set, a table that copied on every change would have to duplicate all 5,000 targets, and
    // the count would show it.
    const quillon::Plexor::TargetORBAppletSnapshot applets = table.lookupInternalTargets("T");
    const quillon::Plexor::TargetExternalAppSnapshot apps = table.lookupExternalTargets("T");
    ASSERT_TRUE(applets && apps);

    long allocations = 0;
    // Counting covers just the four changes, including the targets and lists built as their
    // arguments.
    tAllocations = &allocations;
    table.addRouteEntry("T", applet("new", "1", "i"));
    table.deleteRouteEntry("T", applet("A5", "1", "i"));
    table.addRouteEntries(quillon::Plexor::TargetExternalAppRoutes{{"T", app("new", "1")}});
    table.deleteRouteEntries(quillon::Plexor::TargetExternalAppRoutes{{"T", app("P5", "1")}});
    // Switched off before the first EXPECT, because googletest allocates too and those allocations
    // are not part of the change.
    tAllocations = nullptr;
    // The limit leaves room for new nodes, strings and the argument lists, yet lies far below the
    // 5,000 allocations or more that copying one of the sets would take.
    EXPECT_LT(allocations, 50);

    // The old snapshots must show neither change: A5/1 is still in the one, and "new" has not
    // appeared in the other.
    EXPECT_EQ(applets->size(), kTargets);
    EXPECT_EQ(applets->count(applet("A5", "1", "i")), 1u);
    EXPECT_EQ(apps->count(app("new", "1")), 0u);
    TargetORBAppletSet nowApplets;
    TargetExternalAppSet nowApps;
    table.lookupRouteTable("T", nowApplets);
    table.lookupRouteTable("T", nowApps);
    // One target came and one went, so the size is 5,000 again. The membership checks that follow
    // tell this apart from a table that did nothing.
    EXPECT_EQ(nowApplets.size(), kTargets);
    EXPECT_EQ(nowApplets.count(applet("new", "1", "i")), 1u);
    EXPECT_EQ(nowApplets.count(applet("A5", "1", "i")), 0u);
    EXPECT_EQ(nowApps.count(app("new", "1")), 1u);
    EXPECT_EQ(nowApps.count(app("P5", "1")), 0u);
    EXPECT_EQ(table.lookupInternalTargets("T")->size(), kTargets);
}

TEST_F(RouteTableTest, WholeTableOperationsSelectOneTableOrNothing) {
    table.addRouteEntry("T", applet("A", "1", "i"));
    table.addRouteEntry("T", app("P", "1"));
    plexor_test::clearLoggedCalls();

    // A value other than the two tables used in these tests. Printing must log nothing and
    // deleting must leave both tables as they are, which the checks below rely on when they still
    // find "T".
    const TableType other = static_cast<TableType>(2);
    table.printRouteTable(other);
    table.deleteRouteTable(other);
    EXPECT_TRUE(takeLog().empty());

    table.printRouteTable(TABLE_EXTERNAL);
    // The heading, one type line and one target line. The internal table's entry for "T" must not
    // appear among them.
    EXPECT_EQ(takeLog().size(), 3u);

    table.deleteRouteTable(TABLE_INTERNAL);
    TargetORBAppletSet applets;
    TargetExternalAppSet apps;
    table.lookupRouteTable("T", applets);
    table.lookupRouteTable("T", apps);
    // The set was never filled, so staying empty means the lookup found no internal "T", while the
    // external one still has its single target.
    EXPECT_TRUE(applets.empty());
    EXPECT_EQ(apps.size(), 1u);

    table.deleteRouteTable(TABLE_EXTERNAL);
    // Without this, the P/1 found a moment ago would remain in the set, because a lookup that
    // finds nothing does not clear it.
    apps.clear();
    table.lookupRouteTable("T", apps);
    EXPECT_TRUE(apps.empty());
}

// Two threads register and unregister on both tables at once, with printing
// enabled; each keeps its even-numbered targets and removes its odd ones.
TEST(RouteTableConcurrency, TwoThreadsAddingAndDeletingAtOnce) {
    // This test uses no fixture, so it installs the hook itself and has to remove it again once
    // the threads are done.
    tamber::kLogMessageFnPtr.store(&countLog);
    RouteTable table;
    const int kPerThread = 150;
    // Both threads run this body and share only the table. They use different id prefixes, so
    // neither can delete a target of the other, and the final contents do not depend on how the
    // two interleave.
    auto work = [&table](const std::string &who) {
        for (int k = 0; k < kPerThread; ++k) {
            const std::string id = who + std::to_string(k);
            table.addRouteEntry("shared", applet(id, "1", "i"));
            table.addRouteEntry("shared", app(id, "1"));
            // A type that only this thread changes, in the same table as the shared one. Its
            // contents show whether work on one type disturbs another.
            table.addRouteEntry("own-" + who, applet(id, "1", "i"));
            // The result is not checked. The lookup is here to copy the shared set while the other
            // thread may be changing it.
            TargetORBAppletSet seen;
            table.lookupRouteTable("shared", seen);
            // Of k = 0 to 149 the 75 odd ones are taken out again, which leaves 75 targets per
            // thread.
            if (k % 2 == 1) {
                table.deleteRouteEntry("shared", applet(id, "1", "i"));
                table.deleteRouteEntry("shared", app(id, "1"));
                table.deleteRouteEntry("own-" + who, applet(id, "1", "i"));
            }
        }
    };
    std::thread first(work, "a");
    std::thread second(work, "b");
    first.join();
    second.join();
    tamber::kLogMessageFnPtr.store(nullptr);

    TargetORBAppletSet applets;
    TargetExternalAppSet apps;
    table.lookupRouteTable("shared", applets);
    table.lookupRouteTable("shared", apps);
    // 75 targets from each of the two threads make 150, which happens to equal kPerThread.
    EXPECT_EQ(applets.size(), static_cast<size_t>(kPerThread));
    EXPECT_EQ(apps.size(), static_cast<size_t>(kPerThread));
    for (const char *who : {"a", "b"}) {
        TargetORBAppletSet own;
        table.lookupRouteTable(std::string("own-") + who, own);
        EXPECT_EQ(own.size(), static_cast<size_t>(kPerThread / 2));
        // rfind with position 0 can match only at the start of the text, so this checks that each
        // id begins with the letter of its own thread.
        for (const TargetORBApplet &t : own)
            EXPECT_EQ(t.TargetID.rfind(who, 0), 0u);
    }
    // Makes sure that tables really were printed during the run; with the hook unused the test
    // would have left out the logging path.
    EXPECT_GT(gLogCount.load(), 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Bounds of what outside applications can make a table hold.

namespace {

// The time the tables under test see through fakeNow. Tests move it forward by hand, so ages and
// intervals can be hit to the second without waiting. It is a plain variable, written only from
// the thread that runs the test.
std::chrono::steady_clock::time_point gNow{};

std::chrono::steady_clock::time_point fakeNow() {
    return gNow;
}

// Like the fixture above, but with a table that runs on the fake clock, and with a log reader that
// looks at warnings and skips the table prints.
class RouteTableBounds : public ::testing::Test {
protected:
    void SetUp() override {
        // Set anew for each test, so time that one test lets pass does not carry over into the
        // next.
        gNow = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
        plexor_test::clearLoggedCalls();
        tamber::kLogMessageFnPtr.store(&plexor_test::recordLogCall);
    }
    void TearDown() override { tamber::kLogMessageFnPtr.store(nullptr); }

    // The warnings since the last call (the table print is at TRACE).
    static std::vector<std::string> takeWarnings() {
        std::vector<std::string> texts;
        for (const plexor_test::LogCall &call : plexor_test::loggedCalls()) {
            // Every change prints the table at level 10. Whatever remains must be a warning, level
            // 40, from the message router; calling this also checks that, even where the result is
            // thrown away.
            if (call.level == 10) continue;
            EXPECT_EQ(call.level, 40) << call.text;
            EXPECT_EQ(call.component, "MessageRouter") << call.text;
            texts.push_back(call.text);
        }
        plexor_test::clearLoggedCalls();
        return texts;
    }

    // Registers application `id` for `count` types named prefix0, prefix1...
    // in one message.
    void registerTypes(const std::string &id, size_t count, const std::string &prefix = "T") {
        // All types go in through one call, so several refusals in it may share a single warning.
        // Types are numbered from 0, and another prefix gives the application types it does not
        // hold yet.
        quillon::Plexor::TargetExternalAppRoutes routes;
        for (size_t i = 0; i < count; ++i)
            routes.emplace_back(prefix + std::to_string(i), app(id, "1"));
        table.addRouteEntries(routes);
    }
    // The same for the internal table: types T0, T1 and so on, with version "1" and instance "i".
    void registerApplets(const std::string &id, size_t count) {
        quillon::Plexor::TargetORBAppletRoutes routes;
        for (size_t i = 0; i < count; ++i)
            routes.emplace_back("T" + std::to_string(i), applet(id, "1", "i"));
        table.addRouteEntries(routes);
    }
    // An unknown type leaves the set empty, so a missing type and a missing application both give
    // false. The version is "1", as registerTypes uses.
    bool holds(const std::string &type, const std::string &id) {
        TargetExternalAppSet targets;
        table.lookupRouteTable(type, targets);
        return targets.count(app(id, "1")) != 0;
    }

    RouteTable table{&fakeNow};
};

// The expected warnings are put together from the table's own constants, so changing a bound does
// not mean editing the texts.
const std::string kTypesBound = std::to_string(RouteTable::kMaxTypesPerApplication);
const std::string kAppsBound = std::to_string(RouteTable::kMaxApplications);
const std::string kRoutesBound = std::to_string(RouteTable::kMaxRoutes);

}  // namespace

TEST_F(RouteTableBounds, RegistrationsBeyondABoundAreRefusedWithOneLinePerApplicationAndMinute) {
    // Types per application, on both tables.
    registerTypes("P", RouteTable::kMaxTypesPerApplication + 5);
    // Types count from 0, so the last one accepted has the number bound - 1 and the first one
    // refused has the number of the bound itself. Five types are refused, but the warning names
    // only that first one.
    EXPECT_TRUE(holds("T" + std::to_string(RouteTable::kMaxTypesPerApplication - 1), "P"));
    EXPECT_FALSE(holds("T" + std::to_string(RouteTable::kMaxTypesPerApplication), "P"));
    const std::string typesRefused = "Registration of application P for T" + kTypesBound +
                                     " refused: " + kTypesBound +
                                     " message types are the most one application may register";
    EXPECT_EQ(takeWarnings(), std::vector<std::string>{typesRefused});
    // One type too many on the internal table gives a warning of its own, although the clock has
    // not moved since P's.
    registerApplets("A", RouteTable::kMaxTypesPerApplication + 1);
    EXPECT_EQ(takeWarnings().size(), 1u);

    // A registration already held is no new registration; a refusal within
    // the minute writes nothing, one after it a line again.
    registerTypes("P", 1);
    // P still holds as many types as it may, so U0 is refused, but its last warning is less than
    // an interval old. Together with the repeated T0 just before, the log must stay without a
    // warning.
    registerTypes("P", 1, "U");
    EXPECT_TRUE(takeWarnings().empty());
    // Exactly one interval, not a moment more: the limit itself already allows the next warning.
    gNow += RouteTable::kWarningInterval;
    registerTypes("P", 1, "U");
    EXPECT_EQ(takeWarnings(), std::vector<std::string>{"Registration of application P for U0 "
                                                       "refused: " +
                                                       kTypesBound +
                                                       " message types are the most one "
                                                       "application may register"});
    // An unregistration makes room again.
    table.deleteRouteEntry("T0", app("P", "1"));
    // P is one below its bound after losing T0, so the U0 refused twice before is now accepted.
    registerTypes("P", 1, "U");
    EXPECT_TRUE(holds("U0", "P"));

    // Applications per table.
    for (size_t i = 1; i < RouteTable::kMaxApplications; ++i)
        registerTypes("Q" + std::to_string(i), 1);
    // P is already one application, which is why the loop starts at 1: Q1 up to Q(bound - 1)
    // together with P fill the table exactly, and none of them may be refused.
    EXPECT_TRUE(takeWarnings().empty());
    // The newcomer has no registrations at all, so only the number of applications can stop it.
    // Its warning appears although P got one at this same clock reading, since the interval is
    // kept per application.
    registerTypes("newcomer", 1);
    EXPECT_FALSE(holds("T0", "newcomer"));
    EXPECT_EQ(takeWarnings(), std::vector<std::string>{"Registration of application newcomer "
                                                       "refused: " +
                                                       kAppsBound +
                                                       " applications are the most a route "
                                                       "table holds"});
}

TEST_F(RouteTableBounds, RegistrationsPerTableAreBoundedAndSoIsThePrint) {
    // As many applications as fill the table when each registers all the types it may. The
    // division has to leave no remainder, and the result has to stay below kMaxApplications, or
    // "late" would not be refused for the reason expected below.
    const size_t apps = RouteTable::kMaxRoutes / RouteTable::kMaxTypesPerApplication;
    for (size_t i = 0; i < apps; ++i)
        registerTypes("P" + std::to_string(i), RouteTable::kMaxTypesPerApplication);
    EXPECT_TRUE(takeWarnings().empty());
    // "late" is far from its own bound on types; it is the table as a whole that has no room left.
    registerTypes("late", 1);
    EXPECT_FALSE(holds("T0", "late"));
    EXPECT_EQ(
        takeWarnings(),
        std::vector<std::string>{"Registration of application late for T0 refused: " +
                                 kRoutesBound + " registrations are the most a route table holds"});
    // The print of a full table: the heading, one line per type and one per
    // registration.
    plexor_test::clearLoggedCalls();
    // All applications registered the same types, T0 upwards, so the number of type lines is the
    // bound for one application and not a multiple of it.
    table.printRouteTable(TABLE_EXTERNAL);
    EXPECT_EQ(plexor_test::loggedCalls().size(),
              1 + RouteTable::kMaxTypesPerApplication + RouteTable::kMaxRoutes);
}

TEST_F(RouteTableBounds, ApplicationsThatLeftKeepTheirRegistrationsWithinCountAndAge) {
    registerTypes("gone", 3);
    registerTypes("stays", 1);
    // A failed delivery marks it as left; its registrations stay, and a
    // delivery afterwards marks it back.
    table.noteDelivery(app("gone", "1"), false);
    EXPECT_TRUE(holds("T2", "gone"));
    // Takes back the mark from the failed delivery. Even after the full keep time and another
    // registration, "gone" must still be there.
    table.noteDelivery(app("gone", "1"), true);
    gNow += RouteTable::kAbsentKeepTime;
    // Time alone drops nothing; the table acts on it at the next change. Each new prefix gives
    // "stays" a type it did not have, which provides that change.
    registerTypes("stays", 1, "U");
    EXPECT_TRUE(holds("T2", "gone"));

    // Gone for longer than registrations are kept: dropped at the next change.
    table.noteDelivery(app("gone", "1"), false);
    // One second short of the keep time, so the change that follows must not drop anything yet.
    gNow += RouteTable::kAbsentKeepTime - std::chrono::seconds(1);
    registerTypes("stays", 1, "V");
    EXPECT_TRUE(holds("T2", "gone"));
    EXPECT_TRUE(takeWarnings().empty());
    // Now the age equals the keep time exactly, and that is enough: the next change takes out T0,
    // T1 and T2 together and logs one line for the three.
    gNow += std::chrono::seconds(1);
    registerTypes("stays", 1, "W");
    EXPECT_FALSE(holds("T0", "gone"));
    EXPECT_FALSE(holds("T2", "gone"));
    EXPECT_TRUE(holds("T0", "stays"));
    EXPECT_EQ(takeWarnings(),
              std::vector<std::string>{"Dropped 3 registrations of application gone, which has "
                                       "left: it left longer ago than registrations are kept"});

    // More gone than are kept: the first to leave is dropped.
    for (size_t i = 0; i <= RouteTable::kMaxAbsentApplications; ++i) {
        // The loop runs once more than the bound allows, with a second between departures so that
        // it is clear who left first. The last departure pushes the count over the bound and left0
        // goes, without any further registration. The seconds passed here must stay below the keep
        // time, or age would be the reason logged.
        registerTypes("left" + std::to_string(i), 1);
        table.noteDelivery(app("left" + std::to_string(i), "1"), false);
        gNow += std::chrono::seconds(1);
    }
    EXPECT_FALSE(holds("T0", "left0"));
    EXPECT_TRUE(holds("T0", "left1"));
    EXPECT_EQ(takeWarnings(),
              std::vector<std::string>{"Dropped 1 registrations of application left0, which has "
                                       "left: more applications that left are kept than the "
                                       "bound"});

    // A registration is a sign of life, also one the table holds already:
    // the application is kept after that.
    registerTypes("left1", 1);
    // left1 counts as present since its repeated registration, so however much time passes it has
    // no age to be dropped for. The others that left reach the keep time here and go at the next
    // change, left2 among them.
    gNow += RouteTable::kAbsentKeepTime;
    registerTypes("stays", 1, "Y");
    EXPECT_TRUE(holds("T0", "left1"));
    EXPECT_FALSE(holds("T0", "left2"));
}

TEST_F(RouteTableBounds, AFullTableMakesRoomByDroppingAnApplicationThatLeft) {
    for (size_t i = 0; i < RouteTable::kMaxApplications; ++i)
        registerTypes("P" + std::to_string(i), 1);
    // The table is full and every application in it counts as present, so there is nobody to drop
    // and the newcomer is refused.
    registerTypes("newcomer", 1);
    EXPECT_FALSE(holds("T0", "newcomer"));
    // Discards the warning about that refusal, leaving only the drop to be compared below.
    takeWarnings();
    table.noteDelivery(app("P7", "1"), false);
    // Lets the newcomer's warning interval run out, so a second refusal would be logged and fail
    // the comparison at the end. P7 has been away only this long, which must be less than the keep
    // time for the reason "room was needed" to apply.
    gNow += RouteTable::kWarningInterval;
    registerTypes("newcomer", 1);
    EXPECT_TRUE(holds("T0", "newcomer"));
    EXPECT_FALSE(holds("T0", "P7"));
    EXPECT_EQ(takeWarnings(),
              std::vector<std::string>{"Dropped 1 registrations of application P7, which has "
                                       "left: its room was needed for another registration"});
}

// ---------------------------------------------------------------------------
// Lookups answered by the presence counts: two types that share a hash slot
// are each found, whichever way the other one leaves its table.

namespace {

// One way for a type to leave the tables. Each case must take it out of both the internal and the
// external table, because the test then looks for it in both.
struct SlotMateCase {
    const char *name;
    // Takes type `gone` (registered by application "gone") out of the table,
    // leaving `kept` (registered by "kept") in it unless `emptiesTable`.
    std::function<void(RouteTable &, const std::string &gone)> remove;
    // True for the case that deletes whole tables, where `kept` goes too and the checks that it is
    // still found are skipped.
    bool emptiesTable = false;
};

}  // namespace

TEST_F(RouteTableBounds, TypesSharingASlotAreFoundWhicheverLeavesFirst) {
    // The slot mixes the first, middle and last eight bytes: byte 10 of 40
    // is none of them.
    std::string gone(40, 't');
    // The two names have equal length and differ in byte 10 alone, which lies behind the first
    // eight bytes (0 to 7) and well before the last eight (32 to 39).
    std::string kept = gone;
    gone[10] = 'g';
    kept[10] = 'k';
    using quillon::Plexor::RouteTypePresence;
    // Everything below depends on the two names meeting in one slot. If the index were computed
    // differently the cases would no longer test anything shared, so the test stops here.
    ASSERT_EQ(RouteTypePresence::index(gone), RouteTypePresence::index(kept));

    const std::vector<SlotMateCase> cases = {
        {"unregistered",
         [](RouteTable &t, const std::string &type) {
             t.deleteRouteEntry(type, applet("gone", "1", "i"));
             t.deleteRouteEntry(type, app("gone", "1"));
         }},
        {"unregistered in a list",
         [](RouteTable &t, const std::string &type) {
             t.deleteRouteEntries(
                 quillon::Plexor::TargetORBAppletRoutes{{type, applet("gone", "1", "i")}});
             t.deleteRouteEntries(
                 quillon::Plexor::TargetExternalAppRoutes{{type, app("gone", "1")}});
         }},
        {"dropped after leaving longer ago than kept",
         [](RouteTable &t, const std::string &type) {
             // noteDelivery takes an external application and says nothing about applets, so the
             // applet has to be deleted separately for the type to vanish from the internal table.
             t.deleteRouteEntry(type, applet("gone", "1", "i"));
             t.noteDelivery(app("gone", "1"), false);
             gNow += RouteTable::kAbsentKeepTime;
             // "kept" makes this change, which both triggers the drop and adds a type other than
             // the two under test.
             t.addRouteEntry("other", app("kept", "1"));
         }},
        {"dropped to make room",
         [](RouteTable &t, const std::string &type) {
             t.deleteRouteEntry(type, applet("gone", "1", "i"));
             // "gone" and "kept" are two applications already, so P2 up to P(bound - 1) bring the
             // table to its limit. They register for "other" to leave the two types under test
             // with their own targets only.
             for (size_t i = 2; i < RouteTable::kMaxApplications; ++i)
                 t.addRouteEntry("other", app("P" + std::to_string(i), "1"));
             t.noteDelivery(app("gone", "1"), false);
             // One application too many: the table can take it only by dropping "gone", the one
             // marked as left, and with it the only external target of its type.
             t.addRouteEntry("other", app("newcomer", "1"));
         }},
        {"whole tables emptied",
         [](RouteTable &t, const std::string &) {
             t.deleteRouteTable(TABLE_INTERNAL);
             t.deleteRouteTable(TABLE_EXTERNAL);
         },
         true},
    };
    // Both orders of registration, since whichever of two types in a slot came first might be
    // treated differently from the second.
    for (const bool goneFirst : {true, false}) {
        for (const SlotMateCase &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (goneFirst ? ", registered first" : ", second"));
            // The cases move the fake clock on and do not set it back. That does not matter to a
            // new table, which holds nothing registered at an earlier time.
            RouteTable t{&fakeNow};
            auto registerType = [&t](const std::string &type, const std::string &id) {
                t.addRouteEntry(type, applet(id, "1", "i"));
                t.addRouteEntry(type, app(id, "1"));
            };
            registerType(goneFirst ? gone : kept, goneFirst ? "gone" : "kept");
            registerType(goneFirst ? kept : gone, goneFirst ? "kept" : "gone");
            c.remove(t, gone);

            // A snapshot lookup gives null for a type that is not in the table. Because `kept`
            // still occupies the same slot in most cases, the slot alone cannot answer this; the
            // name has to be compared.
            EXPECT_EQ(t.lookupInternalTargets(gone), nullptr);
            EXPECT_EQ(t.lookupExternalTargets(gone), nullptr);
            if (!c.emptiesTable) {
                // ASSERT and not EXPECT, because the snapshots are dereferenced right after.
                ASSERT_NE(t.lookupInternalTargets(kept), nullptr);
                ASSERT_NE(t.lookupExternalTargets(kept), nullptr);
                EXPECT_EQ(describe(*t.lookupInternalTargets(kept)),
                          std::vector<std::string>{"kept/1/i"});
                EXPECT_EQ(describe(*t.lookupExternalTargets(kept)),
                          std::vector<std::string>{"kept/1"});
            }
            // Both registered again (by an application the table holds, so
            // that a full table takes it), after the counts went down.
            registerType(gone, "kept");
            // Where `kept` was never removed this repeats a registration the table already holds;
            // after the whole tables were emptied it is a new one. Either way both types must be
            // found.
            registerType(kept, "kept");
            for (const std::string &type : {gone, kept}) {
                ASSERT_NE(t.lookupInternalTargets(type), nullptr);
                ASSERT_NE(t.lookupExternalTargets(type), nullptr);
                // The copying lookup is checked as well as the snapshot one, as both have to find
                // the type.
                TargetExternalAppSet copy;
                t.lookupRouteTable(type, copy);
                EXPECT_EQ(copy.count(app("kept", "1")), 1u);
            }
        }
    }
    // Some cases log drops. The texts are not compared, but this still checks the level and
    // component of each and leaves an empty record.
    takeWarnings();
}

// ---------------------------------------------------------------------------
// Lookups through the reader shards: what a shard kept is given out only
// while the table is unchanged.

namespace {

// A change to a prepared table, and what "T" must hold after it. The lists are complete and
// ordered, so a target too many, too few or out of place fails.
struct ChangeCase {
    const char *name;
    std::function<void(RouteTable &)> change;
    // Lookups of "T" afterwards, in set order; empty: no entry.
    std::vector<std::string> applets;
    std::vector<std::string> apps;
};

// A null snapshot becomes an empty list, so a type without an entry can be compared with an
// expected list in the same way as one that has targets.
std::vector<std::string> lookedUp(const quillon::Plexor::TargetORBAppletSnapshot &targets) {
    return targets ? describe(*targets) : std::vector<std::string>{};
}

std::vector<std::string> lookedUp(const quillon::Plexor::TargetExternalAppSnapshot &targets) {
    return targets ? describe(*targets) : std::vector<std::string>{};
}

}  // namespace

TEST_F(RouteTableBounds, ALookupAfterAChangeSeesItOnEveryThread) {
    // Descending ids: the M applets before A, R and P before the Ms.
    std::vector<std::string> manyApplets, manyApps = {"R/1", "P/1"};
    // Counts down because sets are in descending order. The numbers are padded to two digits to
    // make text order match numeric order: M10 comes before M09, whereas an unpadded M9 would come
    // before M10.
    for (int k = 19; k >= 0; --k) {
        manyApplets.push_back("M" + std::string(k < 10 ? "0" : "") + std::to_string(k) + "/1/i");
        manyApps.push_back("M" + std::string(k < 10 ? "0" : "") + std::to_string(k) + "/1");
    }
    // A is below M and therefore last, after the twenty new applets.
    manyApplets.push_back("A/1/i");
    const std::vector<ChangeCase> cases = {
        {"a target added",
         [](RouteTable &t) {
             t.addRouteEntry("T", applet("B", "1", "i"));
             t.addRouteEntry("T", app("Q", "1"));
         },
         {"B/1/i", "A/1/i"},
         {"R/1", "Q/1", "P/1"}},
        {"a target deleted",
         [](RouteTable &t) { t.deleteRouteEntry("T", app("P", "1")); },
         {"A/1/i"},
         {"R/1"}},
        {"the last targets deleted",
         [](RouteTable &t) {
             // Applets go through the list form and applications through the single form, so both
             // ways of deleting are seen by the readers.
             t.deleteRouteEntries(
                 quillon::Plexor::TargetORBAppletRoutes{{"T", applet("A", "1", "i")}});
             t.deleteRouteEntry("T", app("P", "1"));
             t.deleteRouteEntry("T", app("R", "1"));
         },
         {},
         {}},
        {"the tables emptied",
         [](RouteTable &t) {
             t.deleteRouteTable(TABLE_INTERNAL);
             t.deleteRouteTable(TABLE_EXTERNAL);
         },
         {},
         {}},
        {"an application that left dropped",
         [](RouteTable &t) {
             // A registration the table holds already: only the drop changes it.
             t.noteDelivery(app("P", "1"), false);
             // P was just marked as left; this brings it to the full keep time, so the next line
             // drops it and leaves only R under "T".
             gNow += RouteTable::kAbsentKeepTime;
             t.addRouteEntry("other", app("Q", "1"));
         },
         {"A/1/i"},
         {"R/1"}},
        {"grown beyond what a shard copies",
         [](RouteTable &t) {
             // Twenty targets are added to each table in one call, giving 21 applets and 22
             // applications under "T", so a lookup goes from a small set straight to a large one.
             quillon::Plexor::TargetORBAppletRoutes applets;
             quillon::Plexor::TargetExternalAppRoutes apps;
             for (int k = 0; k < 20; ++k) {
                 const std::string id = "M" + std::string(k < 10 ? "0" : "") + std::to_string(k);
                 applets.emplace_back("T", applet(id, "1", "i"));
                 apps.emplace_back("T", app(id, "1"));
             }
             t.addRouteEntries(applets);
             t.addRouteEntries(apps);
         },
         manyApplets, manyApps},
    };
    for (const ChangeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case with the same starting contents, so expectedBefore fits them
        // all. Q is registered for "other" so that repeating that registration later adds nothing.
        RouteTable t{&fakeNow};
        t.addRouteEntry("T", applet("A", "1", "i"));
        t.addRouteEntry("T", app("P", "1"));
        t.addRouteEntry("T", app("R", "1"));
        t.addRouteEntry("other", app("Q", "1"));
        // Every thread looks up twice before the change (the second answered
        // by its shard) and twice after it.
        constexpr int kThreads = 2 * static_cast<int>(RouteTable::kReaderShards);
        // One element per thread, created up front. Each thread writes only its own element, so no
        // lock is needed, and the main thread reads them after joining.
        std::vector<std::vector<std::string>> before(kThreads), after(kThreads);
        // Each round starts `seen` over, so what is left at the end is the answer of the second
        // round. Applications get the prefix "app " to tell them from applets in the common list.
        auto lookTwice = [&t](std::vector<std::string> &seen) {
            for (int round = 0; round < 2; ++round) {
                seen = lookedUp(t.lookupInternalTargets("T"));
                for (std::string &text : lookedUp(t.lookupExternalTargets("T")))
                    seen.push_back("app " + text);
            }
        };
        std::vector<std::string> expectedBefore = {"A/1/i", "app R/1", "app P/1"};
        std::vector<std::string> expectedAfter = c.applets;
        for (const std::string &text : c.apps)
            expectedAfter.push_back("app " + text);

        std::vector<std::thread> threads;
        // Guards `looked` and `changed`. The two make a meeting point: no change before every
        // thread has looked up, and no second look before the change is complete.
        std::mutex mutex;
        std::condition_variable wake;
        int looked = 0;
        bool changed = false;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                // The first look has to happen on the same thread as the later one. A new thread
                // might come to a shard that had kept nothing, and then nothing outdated could be
                // given out.
                lookTwice(before[i]);
                std::unique_lock<std::mutex> lock(mutex);
                ++looked;
                wake.notify_all();
                // The condition is checked again on every wake-up, since the notifications of the
                // other threads arrive here too and a wait may also end without one.
                wake.wait(lock, [&] { return changed; });
                // Released before the second look, so the threads look up side by side and not one
                // after another.
                lock.unlock();
                lookTwice(after[i]);
            });
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [&] { return looked == kThreads; });
            // All threads are waiting at this moment, so the change overlaps with no lookup and
            // every lookup after it must show the result. `changed` is set under the same mutex,
            // so no thread can check it and then miss the notification.
            c.change(t);
            changed = true;
            wake.notify_all();
        }
        for (std::thread &thread : threads)
            thread.join();
        // Compared on the main thread after all others have ended, with the thread's number in the
        // message because the failure may concern one shard only.
        for (int i = 0; i < kThreads; ++i) {
            EXPECT_EQ(before[i], expectedBefore) << "thread " << i;
            EXPECT_EQ(after[i], expectedAfter) << "thread " << i;
        }
    }
    takeWarnings();
}

// Readers on many threads while targets are added one at a time: no
// thread's lookup ever shows fewer targets than its previous one, and each
// sees all of them once the adding is over.
TEST(RouteTableConcurrency, ReadersNeverSeeAnOlderSetThanBefore) {
    RouteTable table;
    constexpr int kTargets = 40;  // past what a shard copies
    constexpr int kReaders = 8;
    std::atomic<bool> done{false};
    // Counted in an atomic and checked once at the end, so the readers themselves make no test
    // assertions while they run.
    std::atomic<int> regressions{0};
    std::vector<size_t> last(kReaders, 0);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r)
        readers.emplace_back([&, r] {
            // The size this reader saw last. Targets are only ever added here, so a smaller size
            // than this can only come from an older set.
            size_t seen = 0;
            auto look = [&] {
                const quillon::Plexor::TargetORBAppletSnapshot targets =
                    table.lookupInternalTargets("T");
                // Before the first target is added the type has no entry and the snapshot is null,
                // which counts as size 0.
                const size_t now = targets ? targets->size() : 0;
                if (now < seen) regressions.fetch_add(1);
                seen = now;
            };
            while (!done.load())
                look();
            // The loop may end with a look made before the last addition. This one starts after
            // `done` was seen as true, and `done` is set after the last addition, so it has to
            // show all 40 targets.
            look();
            last[r] = seen;
        });
    // One addition at a time, each a change of its own, so the readers have forty chances to be
    // handed an outdated set.
    for (int k = 0; k < kTargets; ++k)
        table.addRouteEntry("T", applet("A" + std::to_string(k), "1", "i"));
    done.store(true);
    for (std::thread &reader : readers)
        reader.join();
    EXPECT_EQ(regressions.load(), 0);
    for (int r = 0; r < kReaders; ++r)
        EXPECT_EQ(last[r], static_cast<size_t>(kTargets)) << "reader " << r;
}
