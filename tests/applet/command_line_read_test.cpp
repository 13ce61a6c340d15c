// The command line is parsed once by initialize, yet the utility library's
// records about it reach the host as when the applet object and the core
// interface each read it: the applet object's attribute reads through the
// logger the previous initialize handed over, the core interface's element
// reads (and, for a text that does not parse, its own failed parse) through
// the host's function it has just handed over. Through the real plug-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TarvikStubClient.h"
#include "TestHost.h"
#include "TestPaths.h"

namespace {

using plexor_test::binDir;

const char *const kComplete =
    "<CommandLineArguments ApplicationID=\"a\" IsServiceInstance=\"1\"><appletID>Plexor</appletID>"
    "<appletVersion>1.0</appletVersion><appletInstanceID>p-1</appletInstanceID>"
    "<appletDIR>/opt/p</appletDIR><isHighDPI>0</isHighDPI></CommandLineArguments>";

// The texts of the utility library's records, a parse failure cut after its
// fixed part (the parser's own description follows it).
std::vector<std::string> utilityRecords(const plexor_host::TestHost &host) {
    const std::string parseFailure = "Error in initWithXMLString, error description - ";
    std::vector<std::string> texts;
    for (const plexor_host::LogCall &call : host.logCalls()) {
        if (call.module != "TamberUtils") continue;
        texts.push_back(call.text.compare(0, parseFailure.size(), parseFailure) == 0 ? parseFailure
                                                                                     : call.text);
    }
    return texts;
}

TEST(CommandLineRead, UtilityRecordsAsWhenReadByEachPart) {
    const std::string noDocument = "XML Not initialized";
    const std::string parseFailure = "Error in initWithXMLString, error description - ";
    auto absent = [](const std::string &query) {
        return "Node count < 0 in stringValueForXQuery for query - //CommandLineArguments/" + query;
    };
    auto unread = [](const std::string &query) {
        return "Error in stringValueForXQuery for query - //CommandLineArguments/" + query;
    };
    struct Row {
        const char *label;
        std::string text;
        std::vector<std::string> records;
    };
    const Row rows[] = {
        {"complete", kComplete, {}},
        {"attributes and two elements missing",
         "<CommandLineArguments><appletID>Plexor</appletID><appletVersion>1.0</appletVersion>"
         "<appletInstanceID>p-1</appletInstanceID></CommandLineArguments>",
         {absent("@ApplicationID"), absent("@IsServiceInstance"), absent("appletDIR"),
          absent("isHighDPI")}},
        {"not XML: the applet object's parse, then the core interface's own",
         "not xml",
         {parseFailure, parseFailure, noDocument, unread("appletID"), noDocument,
          unread("appletVersion"), noDocument, unread("appletInstanceID"), noDocument,
          unread("appletDIR"), noDocument, unread("isHighDPI")}},
    };

    tarvik_stub::TarvikStubClient stub(binDir() + "/TarvikWrapper.so");
    ASSERT_TRUE(stub.ok()) << stub.error();
    plexor_host::TestHost host(binDir() + "/libplexor.so");
    ASSERT_TRUE(host.load()) << host.error();
    // The utility library logs through the function the last initialize
    // handed it: this host's, from here on, whatever ran before in the process.
    ASSERT_EQ(host.initialize(kComplete), 0);
    ASSERT_EQ(host.finalize(), 0);

    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        stub.reset();
        host.clearRecords();
        ASSERT_EQ(host.initialize(row.text), 0);
        EXPECT_EQ(utilityRecords(host), row.records);
        ASSERT_EQ(host.finalize(), 0);
    }
}

}  // namespace
