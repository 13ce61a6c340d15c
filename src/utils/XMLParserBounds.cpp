// The shape check every text passes before libxml2 parses it: one forward
// pass over the bytes that counts elements, nesting depth, attributes (per
// start tag and in all) and namespace declarations, and stops at the first
// bound exceeded. libxml2's cost grows faster than the text for some shapes
// (its duplicate-attribute check is quadratic in the attributes of one
// element, prefix lookups scan every namespace in scope, each element costs
// a node many times its markup), so a text beyond a bound is refused before
// the library sees it.
//
// The pass must count every start tag the library may parse, also in a
// text the library finds malformed, since the library goes on parsing (and
// paying) after many errors: after an invalid character in a comment, a
// CDATA section or a processing instruction it reads the rest as content.
// So start tags inside those constructs are counted too (elements and
// attributes, not depth), and nothing else is skipped: end tags only up to
// a '<', attribute values only up to a '<' (which ends the tag), and the
// document type declaration is read as markup. A '<' followed by a name
// starts an element. Counts may thus be high for markup-like text inside
// comments, CDATA sections and the prolog, never low. A comment that is
// never closed is refused outright (the library's cost for many of them is
// quadratic, and such a text is never well-formed). A terminator searched
// for in vain is remembered, so the pass stays linear in the size of the
// text.
//
// Within the count bounds a dense text still costs the library many times
// its size (a node for an empty element is some 130 bytes, an attribute
// some 250), so the pass also estimates the tree from what it counted:
// elements, attributes, namespace declarations, the other nodes (comments,
// processing instructions, CDATA sections, runs of text) and the bytes of
// the text. A text whose estimate exceeds
// kMaxTreeBytesPerTextByte times its size plus kTreeAllowanceBytes is
// refused; the allowance keeps small documents, whose cost is mostly the
// library's fixed overhead, readable. The costs below were measured with
// the libxml2 this is built against (the heap in use after the parse, and
// the process's peak while a document is parsed and its root's string
// value read), rounded up; a bound reached by counting is reported before
// the estimate.
//
// Threads: no state; any thread.
#include <cstdint>
#include <cstring>
#include <string>

#include "utils/XMLParserInternal.h"

namespace TamberUtils {
namespace xml_internal {

namespace {

// Bytes of the library's tree, as measured: each element (its node, its
// name in the dictionary), each run of text, each comment, processing
// instruction or CDATA node (with its target or the like), each attribute
// (its record and the text node of its value), each namespace declaration
// (its record and strings), and each byte of the text (the node contents
// and names copied, the parser's buffers, the string values read).
constexpr uint64_t kElementCost = 136;
constexpr uint64_t kTextNodeCost = 128;
constexpr uint64_t kOtherNodeCost = 144;
constexpr uint64_t kAttributeCost = 248;
constexpr uint64_t kNamespaceCost = 192;
constexpr uint64_t kByteCost = 3;

class ShapeScan {
public:
    // A scan of the text that ends at `end`.
    explicit ShapeScan(const char *end) : mEnd(end) {}

    // False, with `error` naming the bound, at the first bound exceeded.
    bool run(const char *text, std::string &error) {
        if (!scan(text, error)) return false;
        const uint64_t size = static_cast<uint64_t>(mEnd - text);
        const uint64_t estimate = kElementCost * mElements + kTextNodeCost * mTextNodes +
                                  kOtherNodeCost * mOtherNodes + kAttributeCost * mAttributes +
                                  kNamespaceCost * mNamespaces + kByteCost * size;
        if (estimate >
            XMLParser::kMaxTreeBytesPerTextByte * size + XMLParser::kTreeAllowanceBytes) {
            error = "a tree larger than " + std::to_string(XMLParser::kMaxTreeBytesPerTextByte) +
                    " times the text plus " +
                    std::to_string(XMLParser::kTreeAllowanceBytes / 1024) + " KiB";
            return false;
        }
        return true;
    }

private:
    // The counting pass; false at the first count bound exceeded.
    bool scan(const char *text, std::string &error) {
        const char *p = text;
        const char *textFrom = text;  // where the text since the last construct starts
        while (p < mEnd) {
            const char *open = static_cast<const char *>(std::memchr(p, '<', mEnd - p));
            if (open == nullptr) break;
            p = open + 1;
            if (p == mEnd) break;
            const bool construct = *p == '/' || *p == '?' || *p == '!' || startsName(*p);
            if (construct) {
                // A run of text before markup is a node; blanks too, since
                // the library keeps them beside other text.
                if (open > textFrom) ++mTextNodes;
                if (*p != '/' && !startsName(*p)) ++mOtherNodes;
            }
            if (*p == '/') {
                if (mDepth > 0) --mDepth;
                p = skipEndTag(p + 1);
            } else if (*p == '?') {
                p = skip(p + 1, mPiEnd, error);
            } else if (startsWith(p, "!--")) {
                // The library reads every unclosed comment to the end of
                // the text, and goes on after it: a cost quadratic in the
                // openers, for a text that can never be read.
                const char *next = skip(p + 3, mCommentEnd, error);
                if (next == p + 3) {
                    error = "a comment that is never closed";
                    return false;
                }
                p = next;
            } else if (startsWith(p, "![CDATA[")) {
                p = skip(p + 8, mCdataEnd, error);
            } else if (startsName(*p)) {
                p = startTag(p, mEnd, true, error);
            }
            if (p == nullptr) return false;
            if (construct) textFrom = p;
        }
        if (mEnd > textFrom) ++mTextNodes;
        return true;
    }

    // A terminator, and where a search for it found none up to the end.
    struct Terminator {
        const char *text;
        size_t length;
        const char *noneFrom;
    };

    bool startsWith(const char *p, const char *prefix) const {
        const size_t length = std::strlen(prefix);
        return static_cast<size_t>(mEnd - p) >= length && std::memcmp(p, prefix, length) == 0;
    }

    // Whether an element may start with c: a name character that is no
    // digit, '-' or '.', or a byte of a multi-byte character. Anything else
    // after '<' (a blank, '=', a quote) starts no tag the library reads.
    static bool startsName(char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == ':' ||
               u >= 0x80;
    }

    // Past the '>' of an end tag; p when a '<' or the end comes first.
    const char *skipEndTag(const char *p) const {
        for (const char *q = p; q < mEnd; ++q) {
            if (*q == '>') return q + 1;
            if (*q == '<') break;
        }
        return p;
    }

    // The construct whose content starts at p: past its terminator. Start
    // tags inside it are counted (the library may read them after an error
    // in the construct), without depth. p when there is no terminator, so
    // that what follows is read as markup; null when a bound is exceeded.
    const char *skip(const char *p, Terminator &terminator, std::string &error) {
        if (terminator.noneFrom != nullptr && p >= terminator.noneFrom) return p;
        for (const char *q = p; q < mEnd;) {
            const char *hit =
                static_cast<const char *>(std::memchr(q, terminator.text[0], mEnd - q));
            if (hit == nullptr) break;
            if (static_cast<size_t>(mEnd - hit) >= terminator.length &&
                std::memcmp(hit, terminator.text, terminator.length) == 0)
                return countTags(p, hit, error) ? hit + terminator.length : nullptr;
            q = hit + 1;
        }
        terminator.noneFrom = p;
        return p;
    }

    // Counts every start tag in [p, end) as an element with its attributes,
    // leaving the depth alone.
    bool countTags(const char *p, const char *end, std::string &error) {
        while (p < end) {
            const char *open = static_cast<const char *>(std::memchr(p, '<', end - p));
            if (open == nullptr) return true;
            p = open + 1;
            if (p < end && startsName(*p)) {
                p = startTag(p, end, false, error);
                if (p == nullptr) return false;
            }
        }
        return true;
    }

    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    // Whether the attribute whose '=' is at `equals` is a namespace
    // declaration ("xmlns" or "xmlns:prefix").
    static bool declaresNamespace(const char *tagStart, const char *equals) {
        const char *end = equals;
        while (end > tagStart && isSpace(end[-1]))
            --end;
        const char *name = end;
        while (name > tagStart && !isSpace(name[-1]) && name[-1] != '"' && name[-1] != '\'')
            --name;
        const size_t length = static_cast<size_t>(end - name);
        return length >= 5 && std::memcmp(name, "xmlns", 5) == 0 && (length == 5 || name[5] == ':');
    }

    // One start tag from just after its '<', up to `end` at most: counts
    // the element, its attributes and (when `nests`) its depth. Where the
    // scan goes on (a '<' inside the tag, in an attribute value too, ends
    // it); null when a bound is exceeded.
    const char *startTag(const char *p, const char *end, bool nests, std::string &error) {
        if (++mElements > XMLParser::kMaxElements) {
            error = "more than " + std::to_string(XMLParser::kMaxElements) + " elements";
            return nullptr;
        }
        if (nests && ++mDepth > XMLParser::kMaxDepth) {
            error = "elements nested more than " + std::to_string(XMLParser::kMaxDepth) + " deep";
            return nullptr;
        }
        const char *tagStart = p;
        size_t attributes = 0;
        char last = '\0';  // the last character outside a value
        while (p < end) {
            const char c = *p;
            if (c == '"' || c == '\'') {
                const char *q = p + 1;
                while (q < end && *q != c && *q != '<')
                    ++q;
                if (q == end || *q == '<') return q;
                p = q + 1;
                last = c;
                continue;
            }
            if (c == '>') {
                if (nests && last == '/') --mDepth;
                return p + 1;
            }
            if (c == '<') return p;
            if (c == '=') {
                if (++attributes > XMLParser::kMaxAttributesPerElement) {
                    error = "more than " + std::to_string(XMLParser::kMaxAttributesPerElement) +
                            " attributes on one element";
                    return nullptr;
                }
                if (++mAttributes > XMLParser::kMaxAttributes) {
                    error =
                        "more than " + std::to_string(XMLParser::kMaxAttributes) + " attributes";
                    return nullptr;
                }
                if (declaresNamespace(tagStart, p) &&
                    ++mNamespaces > XMLParser::kMaxNamespaceDeclarations) {
                    error = "more than " + std::to_string(XMLParser::kMaxNamespaceDeclarations) +
                            " namespace declarations";
                    return nullptr;
                }
            }
            if (!isSpace(c)) last = c;
            ++p;
        }
        return p;
    }

    const char *const mEnd;
    size_t mElements = 0;
    size_t mDepth = 0;
    size_t mAttributes = 0;
    size_t mNamespaces = 0;
    size_t mTextNodes = 0;
    size_t mOtherNodes = 0;
    Terminator mPiEnd{"?>", 2, nullptr};
    Terminator mCommentEnd{"-->", 3, nullptr};
    Terminator mCdataEnd{"]]>", 3, nullptr};
};

}  // namespace

bool withinDocumentBounds(const char *text, size_t size, std::string &error) {
    return ShapeScan(text + size).run(text, error);
}

}  // namespace xml_internal
}  // namespace TamberUtils
