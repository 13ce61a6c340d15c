// The shape check every text passes before libxml2 parses it: one forward
// pass over the bytes that counts elements, nesting depth, attributes (per
// start tag and in all) and namespace declarations, and stops at the first bound
// exceeded. libxml2's cost grows faster than the text for some shapes (its
// duplicate-attribute check is quadratic in the attributes of one element,
// prefix lookups scan every namespace in scope, each element costs a node
// many times its markup), so a text beyond a bound is refused before the
// library sees it.
//
// The pass never refuses a well-formed document within the bounds: comments,
// CDATA sections, processing instructions, quoted attribute values and the
// document type declaration (with its internal subset) are skipped as the
// grammar delimits them, so markup-like text inside them is not counted. A
// construct that is not closed is not skipped: the pass goes on right after
// its opening characters and counts what follows as markup, so no text can
// hide elements or attributes from it (a count may then be high, for a text
// the library would refuse anyway).
//
// Threads: no state; any thread.
#include <cstring>
#include <string>

#include "utils/XMLParserInternal.h"

namespace TamberUtils {
namespace xml_internal {

namespace {

class ShapeScan {
public:
    ShapeScan(const char *text, size_t size) : mText(text), mEnd(text + size) {}

    // False, with `error` naming the bound, at the first bound exceeded.
    bool run(std::string &error) {
        const char *p = mText;
        while (p < mEnd) {
            const char *open = static_cast<const char *>(std::memchr(p, '<', mEnd - p));
            if (open == nullptr) break;
            p = open + 1;
            if (p == mEnd) break;
            if (*p == '/') {
                if (mDepth > 0) --mDepth;
                p = skipPast(p + 1, ">", p + 1);
            } else if (*p == '?') {
                p = skipPast(p + 1, "?>", p + 1);
            } else if (*p == '!') {
                if (startsWith(p, "!--"))
                    p = skipPast(p + 3, "-->", p + 3);
                else if (startsWith(p, "![CDATA["))
                    p = skipPast(p + 8, "]]>", p + 8);
                else if (startsWith(p, "!DOCTYPE"))
                    p = skipDoctype(p + 8);
                else
                    ++p;
            } else {
                p = startTag(p, error);
                if (p == nullptr) return false;
            }
        }
        return true;
    }

private:
    bool startsWith(const char *p, const char *prefix) const {
        const size_t length = std::strlen(prefix);
        return static_cast<size_t>(mEnd - p) >= length && std::memcmp(p, prefix, length) == 0;
    }

    // Just past the first `terminator` at or after p; `resume` when there is none.
    const char *skipPast(const char *p, const char *terminator, const char *resume) const {
        const size_t length = std::strlen(terminator);
        while (p < mEnd) {
            const char *hit = static_cast<const char *>(std::memchr(p, terminator[0], mEnd - p));
            if (hit == nullptr) break;
            if (static_cast<size_t>(mEnd - hit) >= length &&
                std::memcmp(hit, terminator, length) == 0)
                return hit + length;
            p = hit + 1;
        }
        return resume;
    }

    // Past the closing quote of the literal opening at p; null when unclosed.
    const char *skipLiteral(const char *p) const {
        const void *close = std::memchr(p + 1, *p, mEnd - (p + 1));
        return close != nullptr ? static_cast<const char *>(close) + 1 : nullptr;
    }

    // The declaration after "<!DOCTYPE": literals, then an optional internal
    // subset of declarations, comments and processing instructions, up to
    // the closing '>'.
    const char *skipDoctype(const char *start) const {
        const char *p = start;
        bool inSubset = false;
        while (p < mEnd) {
            const char c = *p;
            if (c == '"' || c == '\'') {
                p = skipLiteral(p);
                if (p == nullptr) return start;
            } else if (inSubset && startsWith(p, "<!--")) {
                const char *next = skipPast(p + 4, "-->", nullptr);
                if (next == nullptr) return start;
                p = next;
            } else if (inSubset && startsWith(p, "<?")) {
                const char *next = skipPast(p + 2, "?>", nullptr);
                if (next == nullptr) return start;
                p = next;
            } else if (c == '[' && !inSubset) {
                inSubset = true;
                ++p;
            } else if (c == ']' && inSubset) {
                inSubset = false;
                ++p;
            } else if (c == '>' && !inSubset) {
                return p + 1;
            } else {
                ++p;
            }
        }
        return start;
    }

    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    // Whether the attribute whose '=' is at `equals` is a namespace
    // declaration ("xmlns" or "xmlns:prefix").
    bool declaresNamespace(const char *tagStart, const char *equals) const {
        const char *end = equals;
        while (end > tagStart && isSpace(end[-1]))
            --end;
        const char *name = end;
        while (name > tagStart && !isSpace(name[-1]) && name[-1] != '"' && name[-1] != '\'')
            --name;
        const size_t length = static_cast<size_t>(end - name);
        return length >= 5 && std::memcmp(name, "xmlns", 5) == 0 && (length == 5 || name[5] == ':');
    }

    // One start tag from just after its '<': counts the element, its depth
    // and its attributes. Where the scan goes on; null when a bound is
    // exceeded.
    const char *startTag(const char *p, std::string &error) {
        if (++mElements > XMLParser::kMaxElements) {
            error = "more than " + std::to_string(XMLParser::kMaxElements) + " elements";
            return nullptr;
        }
        if (++mDepth > XMLParser::kMaxDepth) {
            error = "elements nested more than " + std::to_string(XMLParser::kMaxDepth) + " deep";
            return nullptr;
        }
        const char *tagStart = p;
        size_t attributes = 0;
        char last = '\0';  // the last character outside a literal
        while (p < mEnd) {
            const char c = *p;
            if (c == '"' || c == '\'') {
                const char *next = skipLiteral(p);
                if (next == nullptr) return p + 1;
                p = next;
                last = c;
                continue;
            }
            if (c == '>') {
                if (last == '/') --mDepth;
                return p + 1;
            }
            // Not allowed in a tag: the tag ends here and the '<' starts
            // whatever follows.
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

    const char *const mText;
    const char *const mEnd;
    size_t mElements = 0;
    size_t mDepth = 0;
    size_t mAttributes = 0;
    size_t mNamespaces = 0;
};

}  // namespace

bool withinDocumentBounds(const char *text, size_t size, std::string &error) {
    return ShapeScan(text, size).run(error);
}

}  // namespace xml_internal
}  // namespace TamberUtils
