// Message names and payloads from outside, routed through the real exports
// with the plug-in logging to its own file: every record stays one line, and
// the original text reads back from the escaped one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "LogLines.h"
#include "TempDir.h"
#include "TestHost.h"

namespace {

const char *const kCommandLine =
    "<CommandLineArguments ApplicationID=\"demo.app\" IsServiceInstance=\"1\">"
    "<appletID>Plexor</appletID></CommandLineArguments>";

std::string logPath() {
    return std::string(std::getenv("HOME")) + "/Library/Logs/Halvard/ORB/plexor.log";
}

// \\, \n, \r and \xhh are their bytes; any other backslash is itself.
std::string unescape(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (text[i] != '\\' || next == '\0') {
            out += text[i];
        } else if (next == '\\' || next == 'n' || next == 'r') {
            out += next == '\\' ? '\\' : next == 'n' ? '\n' : '\r';
            ++i;
        } else if (next == 'x' && i + 3 < text.size() && std::isxdigit(text[i + 2]) &&
                   std::isxdigit(text[i + 3])) {
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += '\\';
        }
    }
    return out;
}

std::string xmlText(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "&#10;";
        else if (c == '\r')
            out += "&#13;";
        else if (c == '\t')
            out += "&#9;";
        else if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else
            out += c;
    }
    return out;
}

struct Hostile {
    std::string name;
    std::string payload;
};

// The same texts with every byte that is escaped, and the backslash, made
// harmless: they take the same paths and write the same records.
Hostile harmless(const Hostile &row) {
    Hostile plain = row;
    for (std::string *text : {&plain.name, &plain.payload})
        for (char &c : *text)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f || c == '\\')
                c = '_';
    return plain;
}

// One initialize-finalize cycle: registers an applet for every name, then
// sends every row to it.
void runCycle(plexor_host::TestHost &host, const std::vector<Hostile> &rows) {
    ASSERT_EQ(host.initialize(kCommandLine), 0);
    std::string types = "<msgTypes>";
    for (const Hostile &row : rows)
        types += "<msgType>" + xmlText(row.name) + "</msgType>";
    plexor_host::HostMessage registration("ORBC.Plexor.registerMsg", types + "</msgTypes>");
    registration.sourceID = "demo.applet";
    EXPECT_EQ(host.processMessage(registration).text, "Success");
    for (const Hostile &row : rows)
        EXPECT_EQ(host.processMessage({row.name, row.payload}).text, "Success");
    ASSERT_EQ(host.finalize(), 0);
}

TEST(HostileLogLines, EveryRecordIsOneLineAndReadsBack) {
    const std::vector<Hostile> rows = {
        {"evil\nname", "<p>one\ntwo</p>"},
        {"lf\n12/25/26 17:00:00:000 | [FATAL] | forged",
         "<p>\r\n12/25/26 17:00:00:000 | [FATAL] |  | Plexor |  |  |  | Plexor | 1 | forged</p>"},
        {"tab\tname", "<p>\x1b[31mred\x1b[0m \x01\x7f</p>"},
        {"back\\nslash", "<p>\\x41 \\\\ \\n \\</p>"},
    };
    std::vector<Hostile> plain;
    for (const Hostile &row : rows)
        plain.push_back(harmless(row));

    plexor_host::TestHost host;
    ASSERT_TRUE(host.load()) << host.error();
    host.setSupplyLogFunction(false);
    // The first cycle also announces the logger; the other two write alike.
    runCycle(host, plain);
    const size_t first = plexor_test::readFile(logPath()).size();
    runCycle(host, plain);
    const size_t second = plexor_test::readFile(logPath()).size();
    runCycle(host, rows);
    const std::string log = plexor_test::readFile(logPath());

    const std::vector<std::string> plainLines =
        plexor_test::splitLines(log.substr(0, second), first);
    const std::vector<std::string> hostileLines = plexor_test::splitLines(log, second);
    EXPECT_EQ(hostileLines.size(), plainLines.size()) << "lines differ from records";

    std::vector<std::string> messages;
    for (const std::string &line : hostileLines)
        messages.push_back(unescape(plexor_test::messageOf(line)));
    auto logged = [&messages](const std::string &message) {
        for (const std::string &text : messages)
            if (text == message) return true;
        return false;
    };
    for (const Hostile &row : rows) {
        SCOPED_TRACE(row.payload);
        EXPECT_TRUE(logged("Message received from Core = " + row.payload));
        EXPECT_TRUE(logged(
            "handleMsgFromCore: Found internal registered module for type : " + row.name + "!"));
    }
    for (const std::string &line : hostileLines)
        for (char c : line)
            EXPECT_FALSE((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) << line;
}

}  // namespace
