// plexor-host's charts of long sessions: pages that a renderer with a size
// limit draws, labels shown whole, pages that break between steps, the line
// of each step, and a trace with nothing to draw refused.
#include <sys/wait.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"

namespace {

std::string binDir() {
    const char *dir = std::getenv("PLEXOR_BIN_DIR");
    return dir != nullptr ? dir : ".";
}

// Runs `command` with the build's programs first on PATH; its exit status.
int shell(const plexor_test::TempDir &dir, const std::string &command) {
    const std::string script = "cd '" + dir.path() + "' && PATH='" + binDir() +
                               "':\"$PATH\" NO_COLOR=1 " + command + " >out.txt 2>err.txt";
    const int status = std::system(script.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct XmlDocFree {
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};

std::string content(xmlNode *node) {
    xmlChar *text = xmlNodeGetContent(node);
    std::string out = text != nullptr ? reinterpret_cast<const char *>(text) : "";
    xmlFree(text);
    return out;
}

std::string attribute(xmlNode *node, const char *name) {
    xmlChar *value = xmlGetProp(node, reinterpret_cast<const xmlChar *>(name));
    std::string out = value != nullptr ? reinterpret_cast<const char *>(value) : "";
    xmlFree(value);
    return out;
}

// What a test reads from one page.
struct Page {
    long width = 0, height = 0;
    std::vector<std::string> labels;  // the text of each arrow's label
    std::set<int> arrowLines;         // the step lines of its arrows' tooltips
    std::vector<int> marginLines;     // the line numbers in the margin
};

void collect(xmlNode *node, Page &page) {
    for (; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) continue;
        const std::string name = reinterpret_cast<const char *>(node->name);
        const std::string cls = attribute(node, "class");
        if (cls.rfind("arrow", 0) == 0) {
            for (xmlNode *child = node->children; child != nullptr; child = child->next) {
                const std::string element = reinterpret_cast<const char *>(child->name);
                if (element == "text") page.labels.push_back(content(child));
                if (element == "title") {
                    const std::string tip = content(child);
                    if (tip.rfind("line ", 0) == 0)
                        page.arrowLines.insert(std::atoi(tip.c_str() + 5));
                }
            }
            continue;
        }
        if (name == "text" && cls == "line") page.marginLines.push_back(std::stoi(content(node)));
        collect(node->children, page);
    }
}

Page readPage(const std::string &path) {
    Page page;
    std::unique_ptr<xmlDoc, XmlDocFree> doc(xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET));
    EXPECT_TRUE(doc) << path << " is not well-formed";
    if (!doc) return page;
    xmlNode *root = xmlDocGetRootElement(doc.get());
    page.width = std::atol(attribute(root, "width").c_str());
    page.height = std::atol(attribute(root, "height").c_str());
    collect(root, page);
    return page;
}

// A session of 1,000 steps whose host messages give three or four arrows
// each (one message type has an applet listener), with names far longer
// than an arrow.
std::string longSession(std::vector<std::string> &names) {
    std::string text =
        "initialize app=demo.suite service=1 expect=0\n"
        "send message=ORBC.Plexor.registerMsg sourceID=demo.viewer sourceVersion=1 "
        "xmlData='<msgTypes><msgType>demo.listened.to.by.an.applet.with.a.long.name</msgType>"
        "</msgTypes>'\n";
    names.push_back("demo.listened.to.by.an.applet.with.a.long.name");
    for (int i = 0; i < 1000; ++i) {
        if (i % 3 == 0) {
            text += "send message=demo.listened.to.by.an.applet.with.a.long.name\n";
        } else {
            const std::string name =
                "demo.message.number." + std::to_string(i) + ".of.a.session.of.a.thousand.steps";
            names.push_back(name);
            text += "send message=" + name + "\n";
        }
    }
    return text + "finalize expect=0\n";
}

TEST(PlexorHostChart, AThousandStepsArePagesThatRenderAndShowEveryNameWhole) {
    plexor_test::TempDir dir;
    std::vector<std::string> names;
    ASSERT_TRUE(plexor_test::writeFile(dir.file("long.session"), longSession(names)));
    ASSERT_EQ(shell(dir, "plexor-host --chart long.svg long.session"), 0)
        << plexor_test::readFile(dir.file("err.txt"));
    EXPECT_NE(plexor_test::readFile(dir.file("out.txt")).find("the chart has "), std::string::npos);

    std::vector<Page> pages;
    for (int n = 1;; ++n) {
        const std::string path = dir.file("long-" + std::to_string(n) + ".svg");
        if (plexor_test::readFile(path).empty()) break;
        pages.push_back(readPage(path));
        SCOPED_TRACE(path);
        EXPECT_GT(pages.back().width, 0);
        EXPECT_LE(pages.back().width, 32767);
        EXPECT_GT(pages.back().height, 0);
        EXPECT_LE(pages.back().height, 32767);
        // Renders with a tool that refuses images over 32,767 pixels.
        EXPECT_EQ(shell(dir, "rsvg-convert -o page.png long-" + std::to_string(n) + ".svg"), 0)
            << plexor_test::readFile(dir.file("err.txt"));
    }
    ASSERT_GT(pages.size(), 30u) << "3,500 arrows at 60 a page";
    EXPECT_TRUE(plexor_test::readFile(dir.file("long.svg")).empty()) << "pages only";

    // Every message name stands whole in the text of some arrow's label.
    std::set<std::string> labels;
    for (const Page &page : pages)
        labels.insert(page.labels.begin(), page.labels.end());
    for (const std::string &name : names)
        EXPECT_EQ(labels.count(name), 1u) << name;

    // No step's arrows are split over two pages, and the margin shows each
    // step's line once, beside its first arrow.
    std::map<int, size_t> pageOfLine;
    for (size_t p = 0; p < pages.size(); ++p) {
        for (int line : pages[p].arrowLines) {
            auto [it, inserted] = pageOfLine.emplace(line, p);
            EXPECT_TRUE(inserted) << "line " << line << " on pages " << it->second + 1 << " and "
                                  << p + 1;
        }
        EXPECT_EQ(std::set<int>(pages[p].marginLines.begin(), pages[p].marginLines.end()),
                  pages[p].arrowLines);
        EXPECT_EQ(pages[p].marginLines.size(), pages[p].arrowLines.size());
    }
    EXPECT_EQ(pageOfLine.size(), 1001u) << "the registration and 1,000 sends";
}

// Labels wrap at an arrow's width and keep every character; one beyond the
// bound of lines says how much it left out.
TEST(PlexorHostChart, LongLabelsWrapWholeAndAHugeOneSaysWhatIsCut) {
    plexor_test::TempDir dir;
    const std::string wide = "demo." + std::string(200, 'w') + ".\xc3\xa9l\xc3\xa8ve";
    const std::string huge = "demo." + std::string(5000, 'h');
    ASSERT_TRUE(plexor_test::writeFile(
        dir.file("s.session"),
        "initialize app=a service=1\nsend message=" + wide + "\nsend message=" + huge + "\n"));
    ASSERT_EQ(shell(dir, "plexor-host --quiet --chart s.svg s.session"), 0)
        << plexor_test::readFile(dir.file("err.txt"));
    Page page = readPage(dir.file("s.svg"));
    std::set<std::string> labels(page.labels.begin(), page.labels.end());
    EXPECT_EQ(labels.count(wide), 1u);
    bool cut = false;
    for (const std::string &label : page.labels)
        cut = cut || (label.rfind("demo.hhh", 0) == 0 &&
                      label.find("more characters)") != std::string::npos);
    EXPECT_TRUE(cut);
    EXPECT_EQ(shell(dir, "rsvg-convert -o s.png s.svg"), 0);
}

// Nothing to draw is an error, not an empty picture.
TEST(PlexorHostChart, NothingToDrawIsRefusedWithStatusOne) {
    plexor_test::TempDir dir;
    ASSERT_TRUE(plexor_test::writeFile(dir.file("empty.json"), ""));
    ASSERT_TRUE(plexor_test::writeFile(
        dir.file("steps.json"),
        "{\"event\":\"step\",\"line\":1}\n{\"event\":\"note\",\"text\":\"x\"}\n"));
    ASSERT_TRUE(plexor_test::writeFile(dir.file("quiet.session"), "note nothing is routed\n"));
    struct Row {
        const char *command;
        int status;
        const char *error;
    };
    for (const Row &row : {
             Row{"plexor-host --chart-from-trace empty.json e.svg", 1,
                 "empty.json: nothing to chart: the trace holds no routed message (it is empty)"},
             Row{"plexor-host --chart-from-trace steps.json e.svg", 1, "nothing to chart"},
             Row{"plexor-host --chart e.svg quiet.session", 1, "nothing to chart"},
             Row{"plexor-host --chart-from-pcap empty.json e.svg", 2, "not a pcap capture"},
         }) {
        SCOPED_TRACE(row.command);
        EXPECT_EQ(shell(dir, row.command), row.status);
        EXPECT_NE(plexor_test::readFile(dir.file("err.txt")).find(row.error), std::string::npos)
            << plexor_test::readFile(dir.file("err.txt"));
        EXPECT_TRUE(plexor_test::readFile(dir.file("e.svg")).empty());
    }
}

// A saved trace is outside input: a deeply nested or malformed line is
// refused with its line number, quickly and without a crash.
TEST(PlexorHostChart, AHostileTraceIsRefusedWithItsLine) {
    plexor_test::TempDir dir;
    for (const std::string &bad : {std::string(1000000, '['), "{\"a\":" + std::string(100000, '{'),
                                   std::string("{\"event\":\"host\",}"), std::string("[1,2]")}) {
        ASSERT_TRUE(plexor_test::writeFile(
            dir.file("t.json"), "{\"event\":\"host\",\"message\":\"m\"}\n" + bad + "\n"));
        EXPECT_EQ(shell(dir, "plexor-host --chart-from-trace t.json t.svg"), 2);
        EXPECT_NE(plexor_test::readFile(dir.file("err.txt")).find("t.json:2: not a JSON object"),
                  std::string::npos)
            << plexor_test::readFile(dir.file("err.txt"));
    }
}

}  // namespace
