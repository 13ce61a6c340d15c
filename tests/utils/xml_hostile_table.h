// The hostile XML table: documents an outside application may send as a
// command document, registration payload or capability request, each with
// whether the parser reads it. Used by the parser's tests, the tests through
// the plug-in's two entries, and (at a smaller scale) as fuzzing seeds.
//
// Every document has the shape of a registration payload (root "msgTypes",
// children "msgType"), so the readable ones register through the plug-in.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <string>
#include <vector>

#include "utils/XMLParser.h"

namespace plexor_test {

// A line every passwd file holds; an expanded external entity would carry it.
constexpr const char *kPasswdLine = "root:x:0:0";

// How far the table's documents reach: the full scale of the tests, or a
// scale whose documents fit a fuzzer's 64 KiB inputs.
struct HostileXmlScale {
    int nestingLevels;
    size_t textBytes;
    size_t attributeReferences;
    size_t largeEntityBytes;
    size_t largeEntityReferences;
    size_t attributesOnOneElement;
    size_t emptyElements;
};
constexpr HostileXmlScale kFullScale = {100000, 16u << 20, 1000000, 1u << 20,
                                        1000,   100000,    4u << 20};
constexpr HostileXmlScale kSeedScale = {300, 60000, 10000, 1000, 50, 1000, 15000};

// Growth of the process's peak memory the whole table may cause: generous,
// twice that under AddressSanitizer (freed blocks wait in quarantine) and
// four times under ThreadSanitizer (its shadow counts as the process's own).
// An expanding row needs gigabytes, and as many times more.
#if defined(__SANITIZE_THREAD__)
#define PLEXOR_HOSTILE_XML_MEMORY_FACTOR 4
#elif defined(__SANITIZE_ADDRESS__)
#define PLEXOR_HOSTILE_XML_MEMORY_FACTOR 2
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLEXOR_HOSTILE_XML_MEMORY_FACTOR 4
#elif __has_feature(address_sanitizer)
#define PLEXOR_HOSTILE_XML_MEMORY_FACTOR 2
#endif
#endif
#ifndef PLEXOR_HOSTILE_XML_MEMORY_FACTOR
#define PLEXOR_HOSTILE_XML_MEMORY_FACTOR 1
#endif
constexpr long kHostileXmlPeakKiB = PLEXOR_HOSTILE_XML_MEMORY_FACTOR * 512L * 1024;

struct HostileXml {
    const char *name;
    std::string text;
    bool readable;
};

inline long peakRssKiB() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

inline std::string repeated(const std::string &piece, size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

inline std::string registration(const std::string &type) {
    return "<msgTypes><msgType>" + type + "</msgType></msgTypes>";
}

// Ten entities, each made of ten references to the one before.
inline std::string nestedEntities(const std::string &use) {
    std::string doc = "<!DOCTYPE msgTypes [<!ENTITY lol0 \"lol\">";
    for (int i = 1; i <= 9; ++i)
        doc += "<!ENTITY lol" + std::to_string(i) + " \"" +
               repeated("&lol" + std::to_string(i - 1) + ";", 10) + "\">";
    return doc + "]>" + use;
}

// `count` attributes on the root, each named by `prefix` and its number.
inline std::string manyAttributes(size_t count, const std::string &prefix) {
    std::string text = "<msgTypes";
    for (size_t i = 0; i < count; ++i)
        text += " " + prefix + std::to_string(i) + "=\"v\"";
    return text + "><msgType>t</msgType></msgTypes>";
}

inline std::vector<HostileXml> hostileXmlTable(const HostileXmlScale &scale = kFullScale) {
    using TamberUtils::XMLParser;
    const std::string deep = "<msgTypes>" + repeated("<a>", size_t(scale.nestingLevels)) +
                             repeated("</a>", size_t(scale.nestingLevels)) + "</msgTypes>";
    return {
        {"nested entities in text", nestedEntities(registration("&lol9;")), false},
        {"nested entities in an attribute",
         nestedEntities("<msgTypes a=\"&lol9;\"><msgType>t</msgType></msgTypes>"), false},
        {"one large entity referenced many times",
         "<!DOCTYPE msgTypes [<!ENTITY big \"" + std::string(scale.largeEntityBytes, 'x') +
             "\">]>" + registration(repeated("&big;", scale.largeEntityReferences)),
         false},
        {"entity holding markup",
         "<!DOCTYPE msgTypes [<!ENTITY tag \"<b>bold</b>\">]>" + registration("&tag;"), false},
        {"external entity, file",
         "<!DOCTYPE msgTypes [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" + registration("&x;"),
         false},
        {"external entity, network",
         "<!DOCTYPE msgTypes [<!ENTITY x SYSTEM \"http://127.0.0.1:9/x\">]>" + registration("&x;"),
         false},
        {"unparsed entity",
         "<!DOCTYPE msgTypes [<!NOTATION n SYSTEM \"n\"><!ENTITY u SYSTEM \"u\" NDATA n>]>" +
             registration("t"),
         false},
        {"parameter entity, internal",
         "<!DOCTYPE msgTypes [<!ENTITY % p \"<!ENTITY x 'y'>\"> %p;]>" + registration("&x;"),
         false},
        {"parameter entity, file",
         "<!DOCTYPE msgTypes [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]>" +
             registration("t"),
         false},
        {"parameter entity, network",
         "<!DOCTYPE msgTypes [<!ENTITY % p SYSTEM \"http://127.0.0.1:9/p.dtd\"> %p;]>" +
             registration("t"),
         false},
        {"undeclared parameter entity", "<!DOCTYPE msgTypes [%p;]>" + registration("t"), false},
        {"entity in a default attribute",
         "<!DOCTYPE msgTypes [<!ATTLIST msgTypes a CDATA \"&x;\">]>" + registration("t"), false},
        {"reference to an external DTD's entity",
         "<!DOCTYPE msgTypes SYSTEM \"file:///etc/passwd\">" + registration("&x;"), false},
        {"undeclared entity", registration("&x;"), false},
        // A document type naming an outside DTD is read, and nothing is fetched.
        {"external DTD, network, no reference",
         "<!DOCTYPE msgTypes SYSTEM \"http://127.0.0.1:9/r.dtd\">" + registration("t"), true},
        {"deep nesting", deep, false},
        {"huge text node", registration(std::string(scale.textBytes, 'x')), true},
        // Text the library joins from pieces stops at its limit of 10^7 bytes;
        // a document cut there is refused, not answered in part.
        {"huge text node in pieces",
         registration(repeated(std::string(1000, 'x') + "&amp;", scale.textBytes / 1005)),
         scale.textBytes < 10000000},
        {"attribute with undeclared entity references",
         "<msgTypes a=\"" + repeated("&e;", scale.attributeReferences) +
             "\"><msgType>t</msgType></msgTypes>",
         false},
        {"attribute with predefined entity references",
         "<msgTypes a=\"" + repeated("&lt;&amp;&quot;&apos;&gt;", scale.attributeReferences / 5) +
             "\"><msgType>t</msgType></msgTypes>",
         true},
        {"character references",
         registration(repeated("&#60;&#x3E;&#65;", scale.attributeReferences / 3)), true},
        // Shapes whose parse costs grow faster than their size.
        {"many attributes on one element", manyAttributes(scale.attributesOnOneElement, "a"),
         scale.attributesOnOneElement <= XMLParser::kMaxAttributesPerElement},
        {"many namespace declarations on one element",
         manyAttributes(scale.attributesOnOneElement, "xmlns:p"),
         scale.attributesOnOneElement <= XMLParser::kMaxNamespaceDeclarations},
        {"many empty elements",
         "<msgTypes><msgType>t</msgType>" + repeated("<a/>", scale.emptyElements) + "</msgTypes>",
         scale.emptyElements + 2 <= XMLParser::kMaxElements},
        {"invalid UTF-8", registration("\xff\xfe\xc3"), false},
        {"NUL byte", std::string("<msgTypes><msgType>a\0b</msgType></msgTypes>", 43), false},
    };
}

}  // namespace plexor_test
