// Internal to XMLParser's source files: XMLParser.cpp (documents, nodes,
// serialising), XMLParserBuilding.cpp (building) and XMLParserQueries.cpp
// (XPath queries).
// Holds the parser's Impl, the libxml2 owners and the node helpers both use.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/UtilsLogging.h"
#include "utils/XMLParser.h"

// One record of a parser by the utility library's rule; used in members of
// XMLParser, whose own logger comes first.
#define XML_LOG(level, ...) \
    TAMBER_UTILS_LOG(mLogger, (level), ::TamberUtils::xml_internal::kComponent, __VA_ARGS__)

// The guard of every query and read of a document: when the parser holds
// none, logs "XML Not initialized" and then the operation's own record (a
// printf-style format and its arguments) at level 20, and returns `failed`
// from the calling member.
#define XML_RETURN_IF_NO_DOCUMENT(failed, ...)             \
    do {                                                   \
        if (isInvalidAccess()) {                           \
            XML_LOG(tamber::LOG_LEVEL_DEBUG, __VA_ARGS__); \
            return failed;                                 \
        }                                                  \
    } while (0)

namespace TamberUtils {
namespace xml_internal {

extern const char *const kComponent;

// A hold on libxml2 for the calls that take its process-wide locks (making
// and freeing a parser context's dictionary, freeing a document's): fork()
// waits until no thread holds one, so a child never finds one of those locks
// held by a thread it does not have. A thread that already holds one takes
// no second. Nothing else may be locked or logged while it is held.
class LibraryHold {
public:
    LibraryHold();
    ~LibraryHold();
    LibraryHold(const LibraryHold &) = delete;
    LibraryHold &operator=(const LibraryHold &) = delete;

private:
    bool mTaken;
};

struct DocFree {
    void operator()(xmlDocPtr doc) const {
        LibraryHold hold;
        xmlFreeDoc(doc);
    }
};
struct XPathContextFree {
    void operator()(xmlXPathContextPtr ctxt) const { xmlXPathFreeContext(ctxt); }
};
struct XPathObjectFree {
    void operator()(xmlXPathObjectPtr obj) const { xmlXPathFreeObject(obj); }
};
struct XPathCompExprFree {
    void operator()(xmlXPathCompExprPtr expression) const { xmlXPathFreeCompExpr(expression); }
};
struct XmlCharFree {
    void operator()(xmlChar *text) const { xmlFree(text); }
};
struct BufferFree {
    void operator()(xmlBufferPtr buf) const { xmlBufferFree(buf); }
};

using DocPtr = std::unique_ptr<xmlDoc, DocFree>;
using XPathContextPtr = std::unique_ptr<xmlXPathContext, XPathContextFree>;
using XPathObjectPtr = std::unique_ptr<xmlXPathObject, XPathObjectFree>;
using XPathCompExprPtr = std::unique_ptr<xmlXPathCompExpr, XPathCompExprFree>;
using XmlCharPtr = std::unique_ptr<xmlChar, XmlCharFree>;
using BufferPtr = std::unique_ptr<xmlBuffer, BufferFree>;

// Node helpers (XMLParser.cpp).
xmlNodePtr asNode(XMLNode handle);
// A handle the tree operations may look into. Namespace nodes share only the
// type field with real nodes, so they count as no node here.
xmlNodePtr treeNode(XMLNode handle);
// The XPath string value; false when libxml2 gives none.
bool stringValue(xmlNodePtr node, std::string &value);
const xmlChar *xmlText(const std::string &text);
// Appends child as parent's last child. Unlike xmlAddChild, adjacent text
// nodes are not merged, so no node is freed behind a handle.
void appendChild(xmlNodePtr parent, xmlNodePtr child);

// Whether the text stays within XMLParser's shape bounds (elements, depth,
// attributes per element, namespace declarations), found in one pass
// linear in its size; otherwise false, with `error` naming the bound
// exceeded (XMLParserBounds.cpp).
bool withinDocumentBounds(const char *text, size_t size, std::string &error);

// The one parse of every text: the shape bounds first, then libxml2 with
// `options`, entities refused. Null on failure, with `error` holding the
// description of the first fatal error (XMLParser.cpp).
DocPtr parseDocument(const std::string &text, int options, std::string &error);

// Hands a parser's XPath context back for reuse (XMLParserQueries.cpp).
void releaseXPathContext(XPathContextPtr context);

}  // namespace xml_internal

struct XMLParser::Impl {
    struct NodeList {
        xml_internal::XPathObjectPtr result;  // keeps namespace-node copies of a result alive
        std::vector<xmlNodePtr> nodes;
    };

    xml_internal::DocPtr document;
    xml_internal::DocPtr holder;  // documents nodes created before `document` exists
    xml_internal::XPathContextPtr xpath;
    // Each query text is compiled once per parser; failed compiles are not
    // kept, so their error is reported every time.
    std::unordered_map<std::string, xml_internal::XPathCompExprPtr> compiled;
    int xpathError = 0;
    std::vector<std::unique_ptr<NodeList>> lists;
    std::vector<xmlNodePtr> floating;
    // Size of the text the document was parsed from.
    size_t parsedBytes = 0;

    ~Impl();

    // The document new nodes are made in.
    xmlDocPtr nodeDocument() {
        if (document) return document.get();
        if (!holder) {
            holder.reset(xmlNewDoc(reinterpret_cast<const xmlChar *>("1.0")));
            if (holder) holder->_private = this;
        }
        return holder.get();
    }

    static Impl *ownerOf(xmlDocPtr doc) {
        return doc != nullptr ? static_cast<Impl *>(doc->_private) : nullptr;
    }

    void addFloating(xmlNodePtr node) {
        node->_private = this;
        floating.push_back(node);
    }

    // Takes a parentless subtree root off its owner's floating list.
    static void claimFloating(xmlNodePtr node) {
        auto *owner = static_cast<Impl *>(node->_private);
        node->_private = nullptr;
        if (owner == nullptr) return;
        auto it = std::find(owner->floating.begin(), owner->floating.end(), node);
        if (it != owner->floating.end()) owner->floating.erase(it);
    }

    // Unlinks a node from its tree; the parser of its document keeps it alive.
    void detach(xmlNodePtr node) {
        if (node->parent == nullptr) return;
        xmlUnlinkNode(node);
        Impl *owner = ownerOf(node->doc);
        (owner != nullptr ? owner : this)->addFloating(node);
    }

    // Evaluates a query with the document as context node (XMLParserQueries.cpp).
    xml_internal::XPathObjectPtr evaluate(const std::string &query);
    static void onXPathError(void *userData, xmlErrorPtr error);
    std::string lastXPathError() const;

    XMLNodeList keep(std::unique_ptr<NodeList> list) {
        lists.push_back(std::move(list));
        return lists.back().get();
    }
};

}  // namespace TamberUtils
