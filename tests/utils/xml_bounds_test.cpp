// XMLParser's shape bounds: where each bound lies, what the pass skips and
// what it cannot be made to skip, and a table of large document shapes that
// must parse (or be refused) in time and memory linear in their size.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "utils/UtilsLogging.h"
#include "utils/XMLParser.h"
#include "xml_hostile_table.h"

using plexor_test::repeated;
using TamberUtils::XMLParser;

namespace {

std::vector<std::string> gMessages;

int recordLog(int, const char *, const char *, const char *, const char *, const char *format,
              ...) {
    va_list args;
    va_start(args, format);
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    gMessages.emplace_back(text);
    return 0;
}

class XMLBounds : public ::testing::Test {
protected:
    void SetUp() override {
        gMessages.clear();
        TamberUtils::SetLogger(reinterpret_cast<void *>(&recordLog), nullptr);
    }
    void TearDown() override { TamberUtils::SetLogger(nullptr, nullptr); }
};

std::string attributes(size_t count, const std::string &prefix = "a", size_t valueLength = 1) {
    const std::string value(valueLength, 'v');
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += " " + prefix + std::to_string(i) + "=\"" + value + "\"";
    return text;
}

std::string namespaces(size_t count, size_t from = 0) {
    std::string text;
    for (size_t i = from; i < from + count; ++i)
        text += " xmlns:p" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
    return text;
}

std::string nested(size_t depth) {
    return repeated("<a>", depth) + repeated("</a>", depth);
}

std::string elements(size_t count) {
    return "<r>" + repeated("<e/>", count - 1) + "</r>";
}

// The text with blanks inside each empty-element tag: the same elements in
// a text long enough that their tree stays within the tree bound.
std::string padded(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '>')
            out += std::string(30, ' ');
        out += text[i];
    }
    return out;
}

const std::string kRefused =
    "Error in initWithXMLString, error description - " + std::string(XMLParser::kBoundsRefused);

struct BoundCase {
    const char *name;
    std::string text;
    // Empty: the document is read; else the bound named in the refusal.
    std::string bound;
};

TEST_F(XMLBounds, EachBoundAdmitsItsLimitAndRefusesOneMoreAsUnreadable) {
    const size_t attrs = XMLParser::kMaxAttributesPerElement;
    const size_t ns = XMLParser::kMaxNamespaceDeclarations;
    const std::string attrsBound =
        "more than " + std::to_string(attrs) + " attributes on one element";
    const std::string depthBound =
        "elements nested more than " + std::to_string(XMLParser::kMaxDepth) + " deep";
    const std::string elementsBound =
        "more than " + std::to_string(XMLParser::kMaxElements) + " elements";
    const std::string nsBound = "more than " + std::to_string(ns) + " namespace declarations";
    const std::string treeBound =
        "a tree larger than " + std::to_string(XMLParser::kMaxTreeBytesPerTextByte) +
        " times the text plus " + std::to_string(XMLParser::kTreeAllowanceBytes / 1024) + " KiB";
    // Declarations spread over elements so that no one element passes its bound.
    const auto spread = [](size_t count) {
        std::string text = "<r>";
        for (size_t i = 0; i < count; i += 8)
            text += "<e" + namespaces(std::min<size_t>(8, count - i), i) + "/>";
        return text + "</r>";
    };
    const BoundCase cases[] = {
        {"attributes at the bound", "<r" + attributes(attrs) + "/>", ""},
        {"attributes beyond", "<r" + attributes(attrs + 1) + "/>", attrsBound},
        {"attributes beyond, tag left open", "<r" + attributes(attrs + 1), attrsBound},
        {"namespace declarations count as attributes",
         "<r" + attributes(attrs) + namespaces(1) + "/>", attrsBound},
        {"depth at the bound", nested(XMLParser::kMaxDepth), ""},
        {"depth beyond", nested(XMLParser::kMaxDepth + 1), depthBound},
        {"empty elements do not nest", "<r>" + repeated("<a/>", 2 * XMLParser::kMaxDepth) + "</r>",
         ""},
        // Counts at their bounds, in texts long enough for the tree bound.
        {"elements at the bound", padded(elements(XMLParser::kMaxElements)), ""},
        {"attributes in all at the bound",
         "<r>" + repeated("<e" + attributes(100, "a", 40) + "/>", XMLParser::kMaxAttributes / 100) +
             "</r>",
         ""},
        {"attributes in all beyond",
         "<r>" + repeated("<e" + attributes(100) + "/>", XMLParser::kMaxAttributes / 100) +
             "<e a='1'/></r>",
         "more than " + std::to_string(XMLParser::kMaxAttributes) + " attributes"},
        {"elements beyond", padded(elements(XMLParser::kMaxElements + 1)), elementsBound},
        // Within the counts, a tree many times the text is refused, whatever
        // makes the nodes; the same counts in a longer text are read.
        {"empty elements", elements(6000), treeBound},
        {"empty elements, padded", padded(elements(6000)), ""},
        {"attributes", "<r>" + repeated("<e" + attributes(100) + "/>", 40) + "</r>", treeBound},
        {"attributes with longer values",
         "<r>" + repeated("<e" + attributes(100, "a", 40) + "/>", 40) + "</r>", ""},
        {"one attribute on each element", "<r>" + repeated("<e a='1'/>", 5000) + "</r>", treeBound},
        {"comments", "<r>" + repeated("<!---->", 10000) + "</r>", treeBound},
        {"processing instructions", "<r>" + repeated("<?a?>", 10000) + "</r>", treeBound},
        {"CDATA sections", "<r>" + repeated("<![CDATA[x]]>", 10000) + "</r>", treeBound},
        {"empty CDATA sections splitting text",
         "<r>" + repeated("&amp;<![CDATA[]]>", 10000) + "</r>", treeBound},
        {"runs of text between elements", "<r>" + repeated("t<e/>", 5000) + "</r>", treeBound},
        {"blanks beside text, which the library keeps",
         "<r>t" + repeated("<e" + std::string(12, ' ') + "/> ", 5000) + "</r>", treeBound},
        {"a small document of the densest shape", "<r>" + repeated("t<e/>", 2000) + "</r>", ""},
        {"namespace declarations at the bound", spread(ns), ""},
        {"namespace declarations beyond", spread(ns + 1), nsBound},
        {"default namespaces count too", "<r>" + repeated("<e xmlns=\"urn:x\"/>", ns + 1) + "</r>",
         nsBound},
        // What the library never reads as markup is not counted...
        {"markup in a comment", "<r><!--" + nested(1000) + "--></r>", ""},
        {"markup in CDATA", "<r><![CDATA[" + nested(1000) + "]]></r>", ""},
        {"'>', '=' and quotes in a processing instruction",
         "<r><?pi " + repeated("a='>' \"=", 1000) + "?></r>", ""},
        {"markup and '=' in attribute values",
         "<r a=\"" + repeated("=", 1000) + "\" b='" + repeated("a x=\"1\">", 1000) + "'/>", ""},
        {"quotes and brackets in the document type declaration",
         "<!DOCTYPE r [<!-- ' \" ]> --><!ELEMENT r ANY><!ATTLIST r x CDATA \"a]>b\">]><r/>", ""},
        {"'>' and '/' in values",
         "<r><e x='>' y=\"/\">" + nested(XMLParser::kMaxDepth - 2) + "</e></r>", ""},
        // ...but a tag the library reads after an error is counted, wherever
        // a lenient pass would have skipped it.
        {"a tag in an attribute value", "<r x=\"<e" + attributes(attrs + 1) + "/>\"/>", attrsBound},
        {"a tag in a broken XML declaration",
         "<?xml version=\"1.0\" junk><e" + attributes(attrs + 1) + "/> ?><r/>", attrsBound},
        {"a tag in a processing instruction without a target",
         "<r><? <e" + attributes(attrs + 1) + "/> ?></r>", attrsBound},
        {"a tag in a broken end tag", "<r></r <e" + attributes(attrs + 1) + "/> >", attrsBound},
        {"a tag in a literal of the document type",
         "<!DOCTYPE r [<!ATTLIST r x CDATA '>]><e" + attributes(attrs + 1) + "/>' >]><r/>",
         attrsBound},
        {"a tag in a comment before the root", "<!-- <e" + attributes(attrs + 1) + "/> --><r/>",
         attrsBound},
        {"a tag after an invalid character in a comment",
         "<r><!-- \x01 <e" + attributes(attrs + 1) + "/> --></r>", attrsBound},
        {"a tag after an invalid character in CDATA",
         "<r><![CDATA[ \x01 <e" + attributes(attrs + 1) + "/> ]]></r>", attrsBound},
        {"a tag after an invalid character in a processing instruction",
         "<r><?pi \x01 <e" + attributes(attrs + 1) + "/> ?></r>", attrsBound},
        {"tags in comments count as elements, not as depth",
         "<r><!--" + repeated("<e>", XMLParser::kMaxElements) + "--></r>", elementsBound},
        {"a tag in CDATA before the root", "<![CDATA[ <e" + attributes(attrs + 1) + "/> ]]><r/>",
         attrsBound},
        // ...but a construct left open hides nothing.
        {"unclosed comment", "<r><!--" + nested(3) + "</r>", "a comment that is never closed"},
        {"unclosed CDATA", "<r><![CDATA[" + nested(XMLParser::kMaxDepth + 1), depthBound},
        {"unclosed document type", "<!DOCTYPE r [" + nested(XMLParser::kMaxDepth + 1), depthBound},
        {"unclosed literal in the document type",
         "<!DOCTYPE r '" + nested(XMLParser::kMaxDepth + 1), depthBound},
        {"unclosed attribute value", "<r a=\"" + nested(XMLParser::kMaxDepth + 1), depthBound},
    };
    for (const BoundCase &c : cases) {
        SCOPED_TRACE(c.name);
        gMessages.clear();
        XMLParser parser;
        const bool read = parser.initWithXMLString(c.text);
        if (c.bound.empty()) {
            EXPECT_TRUE(read) << (gMessages.empty() ? "" : gMessages.back());
            continue;
        }
        // Refused as any unreadable text is: one record, that text.
        EXPECT_FALSE(read);
        EXPECT_FALSE(parser.isInitialized());
        EXPECT_EQ(gMessages, std::vector<std::string>{kRefused + c.bound});
        // The parser takes another text afterwards.
        EXPECT_TRUE(parser.initWithXMLString("<r/>"));
    }
}

TEST_F(XMLBounds, FilesAreBoundedToo) {
    plexor_test::TempDir temp;
    const std::string path = temp.file("bounds.xml");
    ASSERT_TRUE(plexor_test::writeFile(path, nested(XMLParser::kMaxDepth + 1)));
    XMLParser parser;
    EXPECT_FALSE(parser.initWithXMLPath(path));
    EXPECT_EQ(gMessages, (std::vector<std::string>{
                             "Error in initWithXMLPath " + path,
                             "Error Description " + std::string(XMLParser::kBoundsRefused) +
                                 "elements nested more than " +
                                 std::to_string(XMLParser::kMaxDepth) + " deep"}));
}

// ---------------------------------------------------------------------------
// Document shapes at scale.

// The process's resident and peak resident memory (KiB); the peak can be
// reset to the current size, so each row measures its own.
struct Memory {
    static bool resetPeak() {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
        clear.flush();
        return static_cast<bool>(clear);
    }
    static long field(const char *name) {
        std::ifstream status("/proc/self/status");
        std::string line;
        const size_t length = std::strlen(name);
        while (std::getline(status, line))
            if (line.compare(0, length, name) == 0) return std::stol(line.substr(length + 1));
        return -1;
    }
    static long residentKiB() { return field("VmRSS"); }
    static long peakKiB() { return field("VmHWM"); }
};

#if PLEXOR_HOSTILE_XML_MEMORY_FACTOR > 1
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct Shape {
    const char *name;
    std::string text;
    bool read;
};

// The most attributes the counts let through, on the most elements, each
// value `valueLength` bytes long.
std::string denseAttributes(size_t valueLength) {
    const size_t perElement = XMLParser::kMaxAttributesPerElement;
    return "<msgTypes>" +
           repeated("<msgType" + attributes(perElement, "a", valueLength) + ">t</msgType>",
                    XMLParser::kMaxAttributes / perElement - 1) +
           "</msgTypes>";
}

// The same with every namespace prefix declared and used on each element.
std::string namespacedAttributes(size_t valueLength) {
    const size_t prefixes = XMLParser::kMaxNamespaceDeclarations;
    const std::string value(valueLength, 'v');
    std::string used;
    for (size_t i = 0; i < prefixes; ++i)
        used += " p" + std::to_string(i) + ":a=\"" + value + "\"";
    return "<msgTypes" + namespaces(prefixes) + ">" +
           repeated("<msgType" + used + ">t</msgType>", XMLParser::kMaxAttributes / prefixes - 2) +
           "</msgTypes>";
}

std::vector<Shape> shapes() {
    const size_t mib = size_t(1) << 20;
    const std::string type = "<msgType sendMessageViaMainThread=\"true\">org.example.Type.";
    std::vector<Shape> rows = {
        // Accepted shapes, about a mebibyte or more each.
        // The most attributes the counts let through, namespaced or not,
        // with values long enough for the tree bound.
        {"attributes, the most on each element, 40-byte values", denseAttributes(40), true},
        {"namespaced attributes, the most prefixes used on each element, 40-byte values",
         namespacedAttributes(40), true},
        {"elements, a registration of the most types",
         [&] {
             std::string text = "<msgTypes>";
             for (size_t i = 0; i + 1 < XMLParser::kMaxElements; ++i)
                 text += type + std::to_string(i) + "</msgType>";
             return text + "</msgTypes>";
         }(),
         true},
        {"depth, the deepest nesting over a mebibyte of text",
         repeated("<a>", XMLParser::kMaxDepth) + std::string(mib, 'x') +
             repeated("</a>", XMLParser::kMaxDepth),
         true},
        {"text, one 16 MiB node", plexor_test::registration(std::string(16 * mib, 'x')), true},
        {"text in pieces joined by references",
         plexor_test::registration(repeated(std::string(100, 'x') + "&amp;&#65;", 10000)), true},
        {"comments and CDATA full of comparisons",
         "<msgTypes>" +
             repeated("<!--" + repeated("a < b && c > 'd' = \"e\" ", 40) + "--><![CDATA[" +
                          repeated("a < b && c > 'd' ", 40) + "]]>",
                      600) +
             "</msgTypes>",
         true},
        // The documents of the system and its peers, at their largest.
        {"a registration of 1,000 types, each read on the main thread",
         [&] {
             std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<msgTypes>\n";
             for (size_t i = 0; i < 1000; ++i)
                 text += "    " + type + std::to_string(i) + "</msgType>\n";
             return text + "</msgTypes>\n";
         }(),
         true},
        {"a command document carrying a registration of 1,000 types",
         [&] {
             std::string types = "<msgTypes>";
             for (size_t i = 0; i < 1000; ++i)
                 types += type + std::to_string(i) + "</msgType>";
             types += "</msgTypes>";
             std::string escaped;
             for (char c : types)
                 escaped += c == '<' ? std::string("&lt;") : c == '&' ? "&amp;" : std::string(1, c);
             return "<command><targetType>Router</targetType><targetID>x</targetID>"
                    "<targetVersion>1</targetVersion><targetInstanceID>1</targetInstanceID>"
                    "<sourceID>org.example.App</sourceID><sourceVersion>1</sourceVersion>"
                    "<sourceInstanceID>2</sourceInstanceID><requestID>3</requestID>"
                    "<message>ORBC.Plexor.registerMsg</message><xmlData>" +
                    escaped +
                    "</xmlData><isAsync>true</isAsync><enableLog>true</enableLog>"
                    "<mainThread>false</mainThread><isMsgExternal>false</isMsgExternal></command>";
         }(),
         true},
        {"a feature-capability request",
         "<request><type>featureCapabilityRequest</type><feature>missingfontwf</feature>"
         "<request-id>42</request-id></request>",
         true},
        {"a property list of 1,000 keys",
         [] {
             std::string text =
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
             for (size_t i = 0; i < 1000; ++i)
                 text += "\t<key>key-" + std::to_string(i) + "</key>\n\t<string>value-" +
                         std::to_string(i) + "</string>\n";
             return text + "</dict>\n</plist>\n";
         }(),
         true},
        {"a document of four dozen attributes",
         "<response" + attributes(48) + "><type>t</type><status>success</status></response>", true},
        // Dense shapes just within the tree bound, one for each kind of
        // node, with names the library's dictionary cannot share: the
        // estimate must not fall short of what the library spends.
        {"elements of distinct names, blanks in each tag",
         [] {
             std::string text = "<r>";
             for (int i = 0; i < 19000; ++i)
                 text += "<e" + std::to_string(i) + std::string(15, ' ') + "/>";
             return text + "</r>";
         }(),
         true},
        {"runs of text between elements",
         "<r>" + repeated("t<e" + std::string(35, ' ') + "/>", 19000) + "</r>", true},
        {"attributes of distinct names, empty values",
         [] {
             std::string text = "<r>";
             for (int i = 0; i < 150; ++i) {
                 text += "<e";
                 for (int j = 0; j < 128; ++j)
                     text += " a" + std::to_string(i * 128 + j) + "=''" + std::string(28, ' ');
                 text += "/>";
             }
             return text + "</r>";
         }(),
         true},
        {"processing instructions of distinct targets",
         [] {
             std::string text = "<r>";
             for (int i = 0; i < 19000; ++i)
                 text += "<?p" + std::to_string(i) + std::string(20, ' ') + "?>";
             return text + "</r>";
         }(),
         true},
        {"CDATA sections between elements",
         "<r>" + repeated("<![CDATA[x]]><e" + std::string(30, ' ') + "/>", 9000) + "</r>", true},
        {"the deepest nesting, the most attributes on each level",
         repeated("<a" + attributes(XMLParser::kMaxAttributesPerElement, "a", 30) + ">t",
                  XMLParser::kMaxDepth) +
             repeated("</a>", XMLParser::kMaxDepth),
         true},
        // Refused shapes: each would cost the library far more than its size.
        // The densest attributes the counts let through: their tree is some
        // 25 to 35 times their text.
        {"attributes, the most on each element", denseAttributes(1), false},
        {"namespaced attributes, the most prefixes used on each element", namespacedAttributes(1),
         false},
        {"elements, 20,000 empty ones", elements(XMLParser::kMaxElements), false},
        {"attributes, 100,000 on one element", "<msgTypes" + attributes(100000) + "/>", false},
        {"namespaced attributes, 100,000 on one element", "<msgTypes" + namespaces(100000) + "/>",
         false},
        {"namespace declarations, one on each of 100,000 elements",
         "<msgTypes>" +
             [] {
                 std::string text;
                 for (int i = 0; i < 100000; ++i)
                     text += "<p" + std::to_string(i) + ":e xmlns:p" + std::to_string(i) +
                             "=\"urn:x\"/>";
                 return text;
             }() +
             "</msgTypes>",
         false},
        {"elements, 16 MiB of empty ones", "<msgTypes>" + repeated("<a/>", 4 * mib) + "</msgTypes>",
         false},
        {"depth, 100,000 levels", "<msgTypes>" + nested(100000) + "</msgTypes>", false},
        // The check's own worst cases: constructs opened and never closed.
        {"a million comments opened, none closed",
         "<msgTypes>" + repeated("<!--", 1000000) + "</msgTypes>", false},
        {"a million CDATA sections and processing instructions opened, none closed",
         "<msgTypes>" + repeated("<![CDATA[<?pi ", 1000000) + "</msgTypes>", false},
        {"a million end tags left open", "<msgTypes>" + repeated("</a", 1000000) + "</msgTypes>",
         false},
    };
    return rows;
}

// Every shape is read or refused in time and memory linear in its size. The
// bounds are generous (a quadratic row costs seconds per mebibyte and
// hundreds of times its size in memory); the figures of each row are printed
// for the record.
TEST_F(XMLBounds, DocumentShapesCostTimeAndMemoryLinearInTheirSize) {
    const bool canMeasureMemory = Memory::resetPeak();
    const double slowdown = kSanitized ? 20.0 : 1.0;
    for (const Shape &row : shapes()) {
        SCOPED_TRACE(row.name);
        const double mebibytes = static_cast<double>(row.text.size()) / (1 << 20);
        ::malloc_trim(0);
        Memory::resetPeak();
        const long before = Memory::residentKiB();
        const auto start = std::chrono::steady_clock::now();
        long grownKiB = 0;
        {
            XMLParser parser;
            EXPECT_EQ(parser.initWithXMLString(row.text), row.read);
            if (row.read) {
                std::string root;
                EXPECT_TRUE(parser.stringValueForXQuery("/*", root));
            }
            grownKiB = Memory::peakKiB() - before;
        }
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        const double msPerMiB = ms / mebibytes;
        std::printf("[ shape    ] %-64s %6.2f MiB %6.1f ms %6.1f ms/MiB %5.1fx size (+%ld KiB)%s\n",
                    row.name, mebibytes, ms, msPerMiB,
                    static_cast<double>(grownKiB) / (mebibytes * 1024.0), grownKiB,
                    row.read ? "" : " refused");
        // Far above the goal of 50 ms per MiB, far below a quadratic row
        // (seconds for a mebibyte); small rows count as a mebibyte.
        EXPECT_LT(ms / std::max(mebibytes, 1.0), 2000.0 * slowdown);
        // Every text read stays within the tree bound: its peak above the
        // baseline at most kMaxTreeBytesPerTextByte times its size plus
        // kTreeAllowanceBytes; a refused text costs no more.
        if (canMeasureMemory && !kSanitized) {
            const double boundKiB =
                static_cast<double>(XMLParser::kMaxTreeBytesPerTextByte) * mebibytes * 1024.0 +
                static_cast<double>(XMLParser::kTreeAllowanceBytes) / 1024.0;
            EXPECT_LE(static_cast<double>(grownKiB), boundKiB);
        }
    }
}

}  // namespace

namespace {

// Memory the heap holds for a large document is given back once the parser
// is gone: the tree of many small blocks does not stay resident.
TEST_F(XMLBounds, ALargeDocumentGivesItsMemoryBack) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers' allocators keep freed blocks by design";
    std::string text = "<msgTypes>";
    for (size_t i = 0; i + 1 < XMLParser::kMaxElements; ++i)
        text += "<msgType>" + std::string(400, 'a' + i % 26) + "</msgType>";
    text += "</msgTypes>";
    ::malloc_trim(0);
    const long before = Memory::residentKiB();
    long grown = 0;
    {
        XMLParser parser;
        ASSERT_TRUE(parser.initWithXMLString(text));
        grown = Memory::residentKiB() - before;
    }
    const long kept = Memory::residentKiB() - before;
    ASSERT_GT(grown, static_cast<long>(text.size() / 1024));
    EXPECT_LT(kept, grown / 4) << "grown " << grown << " KiB, kept " << kept << " KiB";
}

}  // namespace
