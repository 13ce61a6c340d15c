// Parsers on many threads at once: each answers from its own document, also
// while the XPath contexts behind them are reused from parser to parser and
// thread to thread, and a query that fails in one parser leaves the next
// parser's answers intact.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "utils/XMLParser.h"

namespace TamberUtils {
namespace {

TEST(XMLParserThreads, EveryParserAnswersFromItsOwnDocument) {
    constexpr int kThreads = 8, kParsers = 200;
    std::vector<std::future<int>> wrong;
    for (int t = 0; t < kThreads; ++t)
        wrong.push_back(std::async(std::launch::async, [t] {
            int mismatches = 0;
            for (int i = 0; i < kParsers; ++i) {
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                XMLParser parser;
                if (!parser.initWithXMLString("<command><message>m" + id + "</message><n a=\"" +
                                              id + "\"/></command>"))
                    return -1;
                std::string message, attribute, ignored;
                // An invalid query now and then; its error stays in this parser.
                if (i % 5 == 0 && parser.stringValueForXQuery("//command/[", ignored)) ++mismatches;
                if (!parser.stringValueForXQuery("//command/message", message) ||
                    message != "m" + id)
                    ++mismatches;
                if (!parser.stringValueForXQuery("//command/n/@a", attribute) || attribute != id)
                    ++mismatches;
                // The same query text again, in the same parser.
                if (!parser.stringValueForXQuery("//command/message", message) ||
                    message != "m" + id)
                    ++mismatches;
            }
            return mismatches;
        }));
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(wrong[t].wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(wrong[t].get(), 0) << "thread " << t;
    }
}

}  // namespace
}  // namespace TamberUtils
