// XMLParser: queries, handles, building, failure records and hostile input.
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "utils/UtilsLogging.h"
#include "utils/XMLParser.h"
#include "xml_hostile_table.h"

using TamberUtils::XMLNode;
using TamberUtils::XMLNodeList;
using TamberUtils::XMLParser;

namespace {

// One logged call as the tests compare it: the level, both names and the formatted text, held as
// copies so it outlives the strings the logger was handed.
struct Record {
    int level;
    std::string module;
    std::string component;
    std::string message;
};

// Per thread, so parsers on several threads each see their own records.
thread_local std::vector<Record> gRecords;

// The logger that SetUp installs. It formats the message and appends it to the calling thread's
// gRecords, dropping the two unnamed strings, so a test can check neither of them. Its signature
// must match what the logging code calls: it is handed over as a void pointer, and the compiler
// can't catch a mismatch.
int recordLog(int level, const char *module, const char *component, const char *, const char *,
              const char *format, ...) {
    va_list args;
    va_start(args, format);
    // vsnprintf cuts a message at 1023 characters plus the terminator, so a longer text could
    // never equal its expected string in full.
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    gRecords.push_back({level, module, component, text});
    return 0;
}

// "level message" of every record, for compact comparisons.
std::vector<std::string> records() {
    std::vector<std::string> out;
    for (const auto &r : gRecords)
        out.push_back(std::to_string(r.level) + " " + r.message);
    return out;
}

// Gives each test an empty record list and the recording logger, and takes the logger out again
// afterwards. The clearing reaches only the thread that runs SetUp; a test that starts threads
// relies on their own lists beginning empty.
class XMLParserTest : public ::testing::Test {
protected:
    void SetUp() override {
        gRecords.clear();
        TamberUtils::SetLogger(reinterpret_cast<void *>(&recordLog), nullptr);
    }
    void TearDown() override { TamberUtils::SetLogger(nullptr, nullptr); }
};

// EXPECT rather than ASSERT, because a fatal assertion returns without a value and so can't stand
// in a function that returns a string. A failed call is reported and the test goes on with
// whatever text holds, empty if nothing was written.
std::string xmlOf(XMLParser &parser) {
    std::string text;
    EXPECT_TRUE(parser.getXMLString(text));
    return text;
}

// The query is added to the failure message, since a failure is reported at this helper's line and
// not at the caller's.
std::string valueOf(XMLParser &parser, const std::string &query) {
    std::string value;
    EXPECT_TRUE(parser.stringValueForXQuery(query, value)) << query;
    return value;
}

TEST_F(XMLParserTest, SecondInitIsRefusedAndKeepsTheFirstDocument) {
    XMLParser parser;
    ASSERT_TRUE(parser.initWithXMLString("<a>1</a>"));
    EXPECT_FALSE(parser.initWithXMLString("<b>2</b>"));
    // Still reads the first document, so the refused call neither replaced nor cleared it.
    EXPECT_EQ(valueOf(parser, "/a"), "1");
    ASSERT_EQ(gRecords.size(), 1u);
    EXPECT_EQ(gRecords[0].level, 40);
    EXPECT_EQ(gRecords[0].module, "TamberUtils");
    EXPECT_EQ(gRecords[0].component, "XMLParser");
    // Log texts are compared letter for letter, spelling included, so changing one in the parser
    // means changing it here too.
    EXPECT_EQ(gRecords[0].message,
              "Error Description : XML is already initialized, tring to initilize again.");
}

TEST_F(XMLParserTest, FailedParseLeavesTheParserReadyForAnotherText) {
    XMLParser parser;
    EXPECT_FALSE(parser.initWithXMLString("<a><b></a>"));
    EXPECT_FALSE(parser.isInitialized());
    ASSERT_EQ(gRecords.size(), 1u);
    EXPECT_EQ(gRecords[0].level, 20);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. What
    // follows the prefix comes from the library and is not compared.
    EXPECT_EQ(gRecords[0].message.rfind("Error in initWithXMLString, error description - ", 0), 0u);
    // The prefix is 48 characters long, so a size above 49 means that at least two characters of
    // description follow it.
    EXPECT_GT(gRecords[0].message.size(), 49u) << "the library's description is missing";

    EXPECT_TRUE(parser.initWithXMLString("<a><b>ok</b></a>"));
    EXPECT_EQ(valueOf(parser, "//b"), "ok");
}

TEST_F(XMLParserTest, MissingAttributeLeavesTheOutputUnchanged) {
    XMLParser parser;
    ASSERT_TRUE(parser.initWithXMLString("<CommandLineArguments ApplicationID=\"app\"/>"));
    // A marker value: if the failing call cleared or overwrote its output, the comparison below
    // would show it.
    std::string value = "kept";
    EXPECT_FALSE(parser.stringValueForXQuery("//CommandLineArguments/@IsServiceInstance", value));
    EXPECT_EQ(value, "kept");
    EXPECT_EQ(records(),
              std::vector<std::string>{"20 Node count < 0 in stringValueForXQuery for "
                                       "query - //CommandLineArguments/@IsServiceInstance"});
    // The same element answers for an attribute it does have, so the failure above came from the
    // missing attribute and not from the path.
    EXPECT_EQ(valueOf(parser, "//CommandLineArguments/@ApplicationID"), "app");
}

TEST_F(XMLParserTest, EmptyNodeListIsNullWithCountZeroAndNoRecord) {
    XMLParser parser;
    ASSERT_TRUE(parser.initWithXMLString("<msgTypes/>"));
    // Starts at 7 so that the 0 below proves the call wrote the count even though it returned no
    // list.
    int32_t count = 7;
    EXPECT_EQ(parser.getNodeListForXQuery("/msgTypes/msgType", &count), nullptr);
    EXPECT_EQ(count, 0);
    // Finding no nodes is an ordinary answer for a list query, unlike the single-value query for a
    // missing attribute, which logs a record.
    EXPECT_TRUE(gRecords.empty());
}

TEST_F(XMLParserTest, NodeListIndexBounds) {
    XMLParser parser;
    ASSERT_TRUE(parser.initWithXMLString("<m><t>a</t><t>b</t></m>"));
    int32_t count = 0;
    XMLNodeList list = parser.getNodeListForXQuery("/m/t", &count);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(count, 2);

    std::string value;
    EXPECT_TRUE(parser.getNodeValueAtIndexFromNodeList(list, 1, value));
    EXPECT_EQ(value, "b");
    EXPECT_NE(parser.getNodeAtIndexFromNodeList(list, 0), nullptr);
    // With two nodes the valid indexes are 0 and 1, so -1 and 2 are the nearest values outside at
    // either end. The expected text ends in a space after the index.
    for (int32_t index : {-1, 2}) {
        gRecords.clear();
        EXPECT_EQ(parser.getNodeAtIndexFromNodeList(list, index), nullptr) << index;
        EXPECT_EQ(records(), std::vector<std::string>{
                                 "20 Error in getNodeAtIndexFromNodeList, invalid index - " +
                                 std::to_string(index) + " "});
    }
    gRecords.clear();
    // A null list is told apart from a bad index by its own text, although 0 would be valid in any
    // list that has nodes.
    EXPECT_EQ(parser.getNodeAtIndexFromNodeList(nullptr, 0), nullptr);
    EXPECT_EQ(records(), std::vector<std::string>{
                             "20 Error in getNodeAtIndexFromNodeList, QLNodeList is NULL"});
}

// Three shapes of element: a comment before text, comments only, and no children at all. The last
// two both make getNodeXMLString return false, but only the childless one is logged, so a caller
// can't tell them apart by the result alone.
TEST_F(XMLParserTest, NodeXMLStringSkipsCommentsButFirstChildStringDoesNot) {
    XMLParser parser;
    ASSERT_TRUE(parser.initWithXMLString(
        "<r><mixed><!--note-->a &amp; b</mixed><only><!--x--><!--y--></only><empty/></r>"));
    XMLNode mixed = parser.getNodeForXQuery("/r/mixed");
    XMLNode only = parser.getNodeForXQuery("/r/only");
    XMLNode empty = parser.getNodeForXQuery("/r/empty");
    ASSERT_TRUE(mixed && only && empty);

    std::string xml;
    EXPECT_TRUE(parser.getNodeXMLString(mixed, xml));
    // The answer is markup and not a plain value: the ampersand is still written as a reference.
    EXPECT_EQ(xml, "a &amp; b");
    EXPECT_TRUE(parser.getNodeFirstChildString(mixed, xml));
    EXPECT_EQ(xml, "<!--note-->");

    xml = "unchanged";
    EXPECT_FALSE(parser.getNodeXMLString(only, xml));
    EXPECT_EQ(xml, "unchanged");
    // Must stand before the calls on the empty element, which do log; it shows that the
    // comment-only element failed silently.
    EXPECT_TRUE(gRecords.empty());

    EXPECT_FALSE(parser.getNodeXMLString(empty, xml));
    EXPECT_FALSE(parser.getNodeFirstChildString(empty, xml));
    EXPECT_EQ(records(),
              (std::vector<std::string>{"20 Error in getNodeXMLString, current node is null",
                                        "20 Error in getNodeFirstChildString, curNode is null!"}));
}

// The walk answers only where it finds exactly the nodes the queries find.
TEST_F(XMLParserTest, FirstChildElementsOfSoleRootAreWhatTheQueriesFind) {
    // The last name is in none of the documents, so the rows also cover a name without a match.
    const char *const names[] = {"a", "b", "missing"};
    // A document and whether the walk may answer for it. The refused rows are those where looking
    // only at the root's children could differ from the query //r/name: a root in a namespace,
    // which the query doesn't match; a second r deeper down, whose child a comes first in document
    // order; and a root with another name. The accepted rows include children with a wanted local
    // name in a foreign namespace, which must be passed over.
    const struct Row {
        const char *xml;
        bool answered;
    } rows[] = {
        {"<r><x/><b>1</b><!--c--><a/><b>2</b><p:a xmlns:p=\"urn:p\"/></r>", true},
        {"<r><a xmlns=\"urn:q\"/><a>plain</a></r>", true},
        {"<r xmlns=\"urn:x\"><a/></r>", false},
        {"<r><b><r><a/></r></b><a/></r>", false},
        {"<top><r><a/></r></top>", false},
        {"<r/>", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.xml);
        XMLParser parser;
        ASSERT_TRUE(parser.initWithXMLString(row.xml));
        // The parser's own address serves as a filler that is neither null nor a node, so a slot
        // set to null can be told from one never written.
        XMLNode nodes[3] = {&parser, &parser, &parser};
        ASSERT_EQ(parser.getFirstChildElementsOfSoleRoot("r", names, 3, nodes), row.answered);
        for (size_t i = 0; i < 3; ++i) {
            if (!row.answered) {
                EXPECT_EQ(nodes[i], &parser) << "left untouched";
                continue;
            }
            // Compares handles and not values, so for b it must be the first element, holding 1,
            // and not the later one holding 2.
            EXPECT_EQ(nodes[i], parser.getNodeForXQuery(std::string("//r/") + names[i]));
        }
    }
    XMLParser parser;
    ASSERT_TRUE(parser.initWithXMLString("<r><a>x<i>y</i>z</a></r>"));
    XMLNode a = nullptr;
    // A count of 1 asks only for the first name, so the address of a single handle is enough as
    // output.
    ASSERT_TRUE(parser.getFirstChildElementsOfSoleRoot("r", names, 1, &a));
    std::string value;
    EXPECT_TRUE(parser.getNodeStringValue(a, value));
    // The string value joins the text of all descendants in document order: x, then y from inside
    // i, then z.
    EXPECT_EQ(value, "xyz");
}

TEST_F(XMLParserTest, UninitialisedParserLogsItsTexts) {
    // One call on a parser that was never given a document, with the complete list of records it
    // must leave. The operation only labels a failure; the expected texts are spelled out because
    // they don't always follow from it.
    struct Row {
        const char *operation;
        std::function<void(XMLParser &)> call;
        std::vector<std::string> expected;
    };
    const std::string notInit = "20 XML Not initialized";
    // Scratch outputs shared by the rows; their contents are never checked.
    std::string s;
    XMLNode node = nullptr;
    std::vector<std::string> list;
    // Query and read calls mostly log the general text first and their own second, so order
    // counts. The rows without the general text expect a single record. deleteNode on null logs an
    // error yet returns true.
    const std::vector<Row> rows = {
        {"nodeExistsXQuery",
         [](XMLParser &p) { p.nodeExistsXQuery("/a"); },
         {notInit, "20 Error in nodeExistsXQuery for query - /a"}},
        {"stringValueForXQuery",
         [&](XMLParser &p) { p.stringValueForXQuery("/a", s); },
         {notInit, "20 Error in stringValueForXQuery for query - /a"}},
        {"stringValueListForXQuery",
         [&](XMLParser &p) { p.stringValueListForXQuery("/a", list); },
         {notInit, "20 Error in stringValueListForXQuery - /a"}},
        {"getNodeForXQuery",
         [](XMLParser &p) { p.getNodeForXQuery("/a"); },
         {notInit, "20 Error in getNodeForXQuery for query - /a"}},
        {"getNodeListForXQuery",
         [](XMLParser &p) { p.getNodeListForXQuery("/a", nullptr); },
         {notInit, "20 Error in getNodeListForXQuery for query - /a"}},
        {"getNodeXMLString",
         [&](XMLParser &p) { p.getNodeXMLString(nullptr, s); },
         {notInit, "20 Error in getNodeXMLString"}},
        {"getXMLStringOfNode",
         [&](XMLParser &p) { p.getXMLStringOfNode(nullptr, s); },
         {notInit, "20 Error invalid access in getNodeXMLStringOfNode"}},
        {"getMapFromNode",
         [](XMLParser &p) { p.getMapFromNode(nullptr); },
         {notInit, "20 Error in getMapFromNode"}},
        {"getNodeTag",
         [&](XMLParser &p) { p.getNodeTag(nullptr, s); },
         {notInit, "20 Error in getMapOfNode"}},
        {"getRootNode", [&](XMLParser &p) { p.getRootNode(node); }, {"20 Error in getRootNode"}},
        {"getXMLString", [&](XMLParser &p) { p.getXMLString(s); }, {"20 Error in getXMLString"}},
        {"setValueForXQuery",
         [](XMLParser &p) { p.setValueForXQuery("/a", "v"); },
         {"40 setValueForXQuery...XMLParser not initialized"}},
        {"deleteNode",
         [](XMLParser &p) { EXPECT_TRUE(p.deleteNode(nullptr)); },
         {"20 Error in deleteNode, node is null!"}},
        {"addChildToNode",
         [](XMLParser &p) { p.addChildToNode("a", "b", nullptr); },
         {"20 Error in createNodeWithNameAndValue, node is null!"}},
        {"addChildToNode (nodes)",
         [](XMLParser &p) { p.addChildToNode(nullptr, nullptr); },
         {"20 Error in addChildToNode, newNode or node is null!"}},
    };
    for (const auto &row : rows) {
        gRecords.clear();
        // A new parser for each row, so no call can change the state the next one starts from.
        XMLParser parser;
        row.call(parser);
        EXPECT_EQ(records(), row.expected) << row.operation;
    }
}

// Moves an element between two documents and then destroys the one it came from. Everything the
// element needs must have gone over with it, including the namespace, which is declared on the
// source's root and not on the element itself.
TEST_F(XMLParserTest, MovedNodeSurvivesTheSourceParser) {
    XMLParser target;
    ASSERT_TRUE(target.initWithXMLString("<response/>"));
    XMLNode root = nullptr;
    ASSERT_TRUE(target.getRootNode(root));
    {
        XMLParser source;
        ASSERT_TRUE(source.initWithXMLString(
            "<doc xmlns:p=\"urn:p\"><p:error id=\"x\">text<!--c--><sub/></p:error></doc>"));
        XMLNode error = source.getNodeForXQuery("/doc/*");
        ASSERT_NE(error, nullptr);
        ASSERT_TRUE(target.addChildToNode(error, root));
        // Checked while the source is alive: the element was moved, not copied.
        EXPECT_FALSE(source.nodeExistsXQuery("/doc/*"));
    }
    // By now the source is gone. The declaration of p has been written on the moved element, and
    // its mixed content stays on one line, as line breaks there would change its text.
    EXPECT_EQ(xmlOf(target),
              "<response>\n  <p:error xmlns:p=\"urn:p\" id=\"x\">text<!--c--><sub/></p:error>\n"
              "</response>\n");
    XMLNode moved = target.getNodeForXQuery("/response/*");
    ASSERT_NE(moved, nullptr);
    // The namespace declaration is not an attribute in this map; only id is.
    EXPECT_EQ(target.getAttrsMapOfNode(moved), (std::map<std::string, std::string>{{"id", "x"}}));
}

TEST_F(XMLParserTest, BuildingKeepsOrderEscapesTextAndWritesEmptyElements) {
    XMLParser parser;
    ASSERT_TRUE(parser.initWithXMLString("<command/>"));
    XMLNode root = nullptr;
    ASSERT_TRUE(parser.getRootNode(root));
    XMLNode data = nullptr;
    // The value is taken as text and not as markup, so the ampersand of the reference it contains
    // is itself escaped and comes out as &amp;amp; in the document.
    EXPECT_TRUE(parser.addChildToNode("message", "a<b>&amp;c", root));
    // This overload also hands back the new node, which the attribute calls below need.
    EXPECT_TRUE(parser.addChildToNode("xmlData", "", root, data));
    EXPECT_TRUE(parser.addChildToNode("isAsync", "1", root));
    EXPECT_TRUE(parser.addAttributeToNode(data, "k", "\"q\" & <x>"));
    // Setting a name that already exists replaces its value; the output below has one k, holding
    // the second value.
    EXPECT_TRUE(parser.addAttributeToNode(data, "k", "second"));
    EXPECT_EQ(xmlOf(parser),
              "<command>\n  <message>a&lt;b&gt;&amp;amp;c</message>\n  <xmlData k=\"second\"/>\n"
              "  <isAsync>1</isAsync>\n</command>\n");
    // The map gives values unescaped, includes the empty element with an empty string, and is
    // sorted by name, so document order can only be checked in the text above.
    EXPECT_EQ(parser.getMapFromNode(root),
              (std::map<std::string, std::string>{
                  {"message", "a<b>&amp;c"}, {"xmlData", ""}, {"isAsync", "1"}}));
    // A space is not allowed in an element name, so no node can be created. The one record also
    // shows that none of the earlier building calls logged anything.
    EXPECT_FALSE(parser.addChildToNode("bad name", "v", root));
    EXPECT_EQ(records(), std::vector<std::string>{
                             "20 createNodeWithNameAndValue fails inside addChildToNode!"});
}

// A parser without a document can still create nodes and attach children to them. The test hands
// one such node to another parser and leaves a second one unattached when the builder is
// destroyed.
TEST_F(XMLParserTest, NodeCreatedWithoutDocumentMovesIntoAnotherParser) {
    XMLParser target;
    ASSERT_TRUE(target.initWithXMLString("<list/>"));
    XMLNode root = nullptr;
    ASSERT_TRUE(target.getRootNode(root));
    {
        XMLParser builder;
        XMLNode item = nullptr;
        ASSERT_TRUE(builder.createNodeWithNameAndValue("item", "v", item));
        ASSERT_TRUE(builder.addChildToNode("child", "c", item));
        ASSERT_TRUE(target.addChildToNode(item, root));
        XMLNode unused = nullptr;
        ASSERT_TRUE(builder.createNodeWithNameAndValue("unused", "", unused));
    }
    EXPECT_EQ(valueOf(target, "/list/item/child"), "c");
    // The item's own text v followed by its child's text c, which shows that the whole subtree
    // came along.
    EXPECT_EQ(valueOf(target, "/list/item"), "vc");
}

TEST_F(XMLParserTest, MoveIntoItsOwnSubtreeIsRefused) {
    XMLParser parser;
    ASSERT_TRUE(parser.initWithXMLString("<a><b><c/></b></a>"));
    XMLNode b = parser.getNodeForXQuery("/a/b");
    XMLNode c = parser.getNodeForXQuery("/a/b/c");
    // Putting b below its own descendant, or below itself, would form a cycle cut off from the
    // root. Both are refused and the tree stays as it was.
    EXPECT_FALSE(parser.addChildToNode(b, c));
    EXPECT_FALSE(parser.addChildToNode(b, b));
    EXPECT_TRUE(parser.nodeExistsXQuery("/a/b/c"));
}

TEST_F(XMLParserTest, ReplacedAndDeletedNodesStayValidHandles) {
    XMLParser parser;
    ASSERT_TRUE(parser.initWithXMLString("<a><b x=\"1\"><c>old</c></b><d>t</d></a>"));
    // Taken before the changes: c loses its place when the content of b is replaced, and d when it
    // is deleted.
    XMLNode c = parser.getNodeForXQuery("/a/b/c");
    XMLNode d = parser.getNodeForXQuery("/a/d");
    ASSERT_TRUE(c && d);

    EXPECT_TRUE(parser.setValueForXQuery("/a/b", "new <text>"));
    EXPECT_TRUE(parser.setValueForXQuery("/a/b/@x", "2 & 3"));
    EXPECT_TRUE(parser.deleteNode(d));
    // The old child c is gone from b, and both new values were escaped as text, in the element and
    // in the attribute.
    EXPECT_EQ(xmlOf(parser), "<a>\n  <b x=\"2 &amp; 3\">new &lt;text&gt;</b>\n</a>\n");

    std::string xml;
    // Nodes taken out of the document can still be read through their old handles while this
    // parser lives.
    EXPECT_TRUE(parser.getXMLStringOfNode(c, xml));
    EXPECT_EQ(xml, "<c>old</c>");
    EXPECT_TRUE(parser.getXMLStringOfNode(d, xml));
    EXPECT_EQ(xml, "<d>t</d>");

    gRecords.clear();
    // A query that matches nothing creates no node; it fails with a different text from an empty
    // query.
    EXPECT_FALSE(parser.setValueForXQuery("/a/none", "v"));
    EXPECT_FALSE(parser.setValueForXQuery("", "v"));
    EXPECT_EQ(records(), (std::vector<std::string>{"40 setValueForXQuery...no node for XQuery",
                                                   "40 setValueForXQuery...invalid arguments"}));
}

TEST_F(XMLParserTest, IndentedDocumentGivesTheSameTreeAsItsCompactForm) {
    XMLParser compact;
    XMLParser indented;
    ASSERT_TRUE(compact.initWithXMLString("<m><t a=\"1\">x</t><t>y</t></m>"));
    ASSERT_TRUE(indented.initWithXMLString("<m>\n  <t a=\"1\">x</t>\n\t<t>y</t>\n</m>\n"));
    EXPECT_EQ(xmlOf(indented), xmlOf(compact));
    int32_t count = 0;
    EXPECT_NE(indented.getChildrenNodeList(indented.getNodeForXQuery("/m"), &count), nullptr);
    // Had the whitespace been kept, m would have five children: two elements and three pieces of
    // blank text.
    EXPECT_EQ(count, 2);
}

TEST_F(XMLParserTest, WritesTheDocumentAsUtf8) {
    plexor_test::TempDir dir;
    const std::string path = dir.file("out.xml");
    XMLParser parser;
    // The byte e9 is the letter é in ISO-8859-1; UTF-8 needs the two bytes c3 a9 for it.
    ASSERT_TRUE(
        parser.initWithXMLString("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xe9</a>"));
    EXPECT_FALSE(parser.writeXMLToFilePathInUTF8(""));
    ASSERT_TRUE(parser.writeXMLToFilePathInUTF8(path));
    // The declaration must change together with the bytes, or a reader would decode the file with
    // the wrong character set.
    EXPECT_EQ(plexor_test::readFile(path),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>caf\xc3\xa9</a>\n");
    EXPECT_EQ(valueOf(parser, "/a"), "caf\xc3\xa9");

    XMLParser reread;
    // Reading the file back shows that its declaration and its bytes agree.
    EXPECT_TRUE(reread.initWithXMLPath(path));
    EXPECT_EQ(valueOf(reread, "/a"), "caf\xc3\xa9");
}

TEST_F(XMLParserTest, UnreadablePathIsLoggedTwiceAtWarn) {
    plexor_test::TempDir dir;
    XMLParser parser;
    const std::string path = dir.file("missing.xml");
    EXPECT_FALSE(parser.initWithXMLPath(path));
    // The second text is the system's message for a missing file. Both are at level 40, whereas
    // text that doesn't parse is logged at 20.
    EXPECT_EQ(records(),
              (std::vector<std::string>{
                  "40 ERROR invalid xml file path. Could not read data from path " + path,
                  "40 Error Description No such file or directory"}));
}

// Outside input must never make the parser fetch, substitute or expand
// entities, nor lift the library's limits: a document that declares an
// entity or refers to one other than the predefined five is unreadable, and
// what a readable one answers is never larger than the document itself.
TEST_F(XMLParserTest, HostileInput) {
    // The peak only ever rises, so the difference taken at the end is the growth during this test.
    // It includes the table's own documents, all of which stay in memory until the loop ends.
    const long peakBefore = plexor_test::peakRssKiB();
    for (const plexor_test::HostileXml &row : plexor_test::hostileXmlTable()) {
        SCOPED_TRACE(row.name);
        gRecords.clear();
        XMLParser parser;
        ASSERT_EQ(parser.initWithXMLString(row.text), row.readable);
        if (!row.readable) {
            // Refused as any unreadable document is: one record, that text.
            ASSERT_EQ(gRecords.size(), 1u);
            EXPECT_EQ(
                gRecords[0].message.rfind("Error in initWithXMLString, error description - ", 0),
                0u);
            EXPECT_FALSE(parser.isInitialized());
            continue;
        }
        // Gathers what the parser answers for a readable document, so that one loop can check it
        // all. The first slot is for the root's string value.
        std::vector<std::string> reads(1);
        EXPECT_TRUE(parser.stringValueForXQuery("/*", reads[0]));
        // The result is not checked, because many rows have no attributes.
        parser.stringValueListForXQuery("//@*", reads);
        // The entries from here up to markupTo are serialised markup and get the wider size limit;
        // those on either side are plain values.
        const size_t markupFrom = reads.size();
        std::string xml;
        EXPECT_TRUE(parser.getXMLString(xml));
        reads.push_back(xml);
        XMLNode root = nullptr;
        ASSERT_TRUE(parser.getRootNode(root));
        // The slot is added first so the call can write straight into it; if the call fails, an
        // empty string remains and passes both checks.
        reads.emplace_back();
        parser.getNodeXMLString(root, reads.back());
        const size_t markupTo = reads.size();
        for (const auto &entry : parser.getMapFromNode(root))
            reads.push_back(entry.second);
        for (const auto &entry : parser.getAttrsMapOfNode(root))
            reads.push_back(entry.second);
        // String values are never longer than the text; markup may spell a
        // character as a reference ("&gt;") and the whole document is indented.
        for (size_t i = 0; i < reads.size(); ++i) {
            // For a document of 100 bytes a value may have up to 100 bytes and markup up to 464.
            // The factor of four covers a single character written as a four-byte reference.
            EXPECT_LE(reads[i].size(),
                      i < markupFrom || i >= markupTo ? row.text.size() : 4 * row.text.size() + 64);
            EXPECT_EQ(reads[i].find(plexor_test::kPasswdLine), std::string::npos);
        }
    }
    EXPECT_LT(plexor_test::peakRssKiB() - peakBefore, plexor_test::kHostileXmlPeakKiB);
}

// Entities are refused in the file a parser reads as well, lenient mode or not.
TEST_F(XMLParserTest, EntitiesAreRefusedInFilesToo) {
    plexor_test::TempDir dir;
    const std::string path = dir.file("entity.xml");
    {
        std::FILE *file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs("<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>", file);
        // Closed before parsing so that the buffered text has reached the file.
        std::fclose(file);
    }
    XMLParser parser;
    EXPECT_FALSE(parser.initWithXMLPath(path));
    // Unlike the same refusal for a string, a file gives two records at level 40, and the second
    // carries the parser's own fixed text.
    EXPECT_EQ(records(), (std::vector<std::string>{
                             "40 Error in initWithXMLPath " + path,
                             "40 Error Description " + std::string(XMLParser::kEntityRefused)}));
}

// Errors without a parser context (a failed character conversion) never
// reach the thread's library handlers, which print to stderr by default,
// and the handlers the thread had are in place afterwards.
int gLibraryErrorCalls = 0;
void countGenericError(void *, const char *, ...) {
    ++gLibraryErrorCalls;
}

TEST_F(XMLParserTest, LibraryErrorsStayOffTheThreadsHandlers) {
    const xmlGenericErrorFunc generic = countGenericError;
    // The lambda captures nothing, which lets it convert to the plain function pointer the library
    // takes.
    const xmlStructuredErrorFunc structured = [](void *, xmlErrorPtr) { ++gLibraryErrorCalls; };
    xmlSetGenericErrorFunc(nullptr, generic);
    xmlSetStructuredErrorFunc(nullptr, structured);
    // Bytes that are invalid in the declared encoding: 81 opens a two-byte character that the
    // following < can't complete, and ff is no valid byte after the escape sequence that switches
    // to two-byte characters.
    for (const char *text : {"<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><a>\x81</a>",
                             "<?xml version=\"1.0\" encoding=\"ISO-2022-JP\"?><a>\x1b$B\xff</a>"}) {
        XMLParser parser;
        EXPECT_FALSE(parser.initWithXMLString(text)) << text;
    }
    EXPECT_EQ(gLibraryErrorCalls, 0);
    // The count alone would not notice a parser that swapped the handlers and failed to put them
    // back.
    EXPECT_EQ(xmlGenericError, generic);
    EXPECT_EQ(xmlStructuredError, structured);
    // Null restores the library's defaults for later tests on this thread. The checks above are
    // all EXPECT, so a failing one can't skip this.
    xmlSetGenericErrorFunc(nullptr, nullptr);
    xmlSetStructuredErrorFunc(nullptr, nullptr);
}

TEST_F(XMLParserTest, ParsersOnSeveralThreadsKeepTheirErrorsApart) {
    std::vector<std::thread> threads;
    // The thread number is captured by value, as the loop variable changes while the threads run.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            const std::string tag = "tag" + std::to_string(t);
            for (int i = 0; i < 100; ++i) {
                // Without this the second round would find two records. SetUp doesn't clear the
                // lists of these threads.
                gRecords.clear();
                XMLParser bad;
                EXPECT_FALSE(bad.initWithXMLString("<" + tag + ">"));
                ASSERT_EQ(gRecords.size(), 1u);
                // The tag differs for each thread and none contains another, so finding it in the
                // description shows that the error belongs to this thread's document.
                EXPECT_NE(gRecords[0].message.find(tag), std::string::npos) << gRecords[0].message;
                XMLParser good;
                EXPECT_TRUE(good.initWithXMLString("<" + tag + "/>"));
                EXPECT_TRUE(good.nodeExistsXQuery("/" + tag));
            }
        });
    // Joined before the test returns, since TearDown removes the logger these threads are using.
    for (auto &thread : threads)
        thread.join();
}

// Checks the option constants themselves, so it needs neither fixture nor document. The forbidden
// bits are tested together: a single one set makes the result nonzero. XML_PARSE_NONET is the
// opposite case and must be present, as it is what forbids network access.
TEST(XMLParserOptions, NeverSubstituteEntitiesLoadDtdsOrLiftLimits) {
    for (int options : {XMLParser::kParseOptions, XMLParser::kLenientParseOptions}) {
        EXPECT_EQ(options & (XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_DTDATTR |
                             XML_PARSE_DTDVALID | XML_PARSE_HUGE),
                  0);
        EXPECT_NE(options & XML_PARSE_NONET, 0);
    }
}

}  // namespace
