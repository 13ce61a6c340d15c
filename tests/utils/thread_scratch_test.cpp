// Per-thread reusable objects: what a lease hands out, across nesting,
// reuse, the release hook and threads.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "utils/ThreadScratch.h"

using TamberUtils::ThreadScratch;

namespace {

struct Texts {
    std::string text;
};

// Counts the hook's runs. The test that uses it resets it first.
int gReleases = 0;

// Passed as a template argument and run on the object as its lease ends. Clearing the text makes
// the effect visible to the next lease.
void countRelease(Texts &texts) {
    ++gReleases;
    texts.text.clear();
}

TEST(ThreadScratch, NestedLeasesGetDistinctObjectsAndLaterLeasesReuseThem) {
    Texts *outer = nullptr;
    Texts *inner = nullptr;
    {
        ThreadScratch<Texts> first;
        first->text = "outer";
        outer = &*first;
        {
            ThreadScratch<Texts> second;
            inner = &*second;
            EXPECT_NE(inner, outer);
            second->text = "inner";
            {
                ThreadScratch<Texts> third;
                EXPECT_NE(&*third, outer);
                EXPECT_NE(&*third, inner);
            }
        }
        // Growing the stack for the third lease moved nothing the first holds.
        EXPECT_EQ(first->text, "outer");
        EXPECT_EQ(&*first, outer);
    }
    // Objects are handed out by nesting depth, so the first lease gets the former outer object and
    // the next the former inner one.
    ThreadScratch<Texts> again;
    EXPECT_EQ(&*again, outer);
    EXPECT_EQ(again->text, "outer");  // left as the previous holder had it
    ThreadScratch<Texts> nested;
    EXPECT_EQ(&*nested, inner);
}

TEST(ThreadScratch, ReleaseRunsAsEachLeaseEndsOnAStackOfItsOwn) {
    gReleases = 0;
    {
        // The hook is part of the template arguments, so this lease and the plain one draw from
        // separate stacks although both hold Texts.
        ThreadScratch<Texts, countRelease> leased;
        leased->text = "large";
        ThreadScratch<Texts> plain;
        EXPECT_NE(&*plain, &*leased);
        plain->text = "kept";
    }
    EXPECT_EQ(gReleases, 1);
    ThreadScratch<Texts, countRelease> leased;
    EXPECT_TRUE(leased->text.empty());
    ThreadScratch<Texts> plain;
    // No hook ran for the plain lease, so its text survived.
    EXPECT_EQ(plain->text, "kept");
}

TEST(ThreadScratch, EachThreadHasItsOwnObjects) {
    ThreadScratch<Texts> mine;
    mine->text = "main";
    const Texts *seen = nullptr;
    std::string seenText = "unset";
    std::thread([&] {
        ThreadScratch<Texts> theirs;
        // The address is kept only for comparison and not followed after the thread has ended, so
        // the text is copied here.
        seen = &*theirs;
        seenText = theirs->text;
    }).join();
    EXPECT_NE(seen, &*mine);
    EXPECT_EQ(seenText, "");
}

}  // namespace
