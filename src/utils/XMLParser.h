// One XML document held in memory and queried by XPath 1.0 location paths.
//
// Handles: XMLNode (a node of a document: element, attribute, text, comment)
// and XMLNodeList (an ordered, immutable list of nodes) leave the parser as
// untyped pointers; null means "none". The parser keeps its document, every
// node list it returned and every node it created or detached alive until it
// is destroyed, so each handle it returned stays valid for the parser's life
// and the caller never releases one. A node moved into another parser's
// document belongs to that document from then on and survives this parser.
//
// Failures are results (false, null, empty map), never exceptions; each is
// logged once through the parser's own logger, else by the utility library's
// rule (UtilsLogging.h), with the component "XMLParser".
//
// Threads: a parser has no lock and is used by one thread at a time (moving a
// node between two parsers uses both on the calling thread). Separate parsers
// may be used on separate threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tamber {
class AbstractLogger;
}

namespace TamberUtils {

using XMLNode = void *;
using XMLNodeList = void *;

class XMLParser {
public:
    // libxml2 parse options of every parse: blank text between elements is
    // dropped and nothing is fetched from the network. Entities are never
    // substituted, no external DTD is loaded and the library's size and
    // depth limits stay on.
    static const int kParseOptions;
    // kParseOptions plus the library's recovering mode, for initWithXMLPath.
    static const int kLenientParseOptions;
    // The error description of a text refused for its entities: one that
    // declares an entity or refers to any but the five predefined ones is
    // unreadable, so no value read from a document grows beyond its text.
    static const char *const kEntityRefused;
    // Bounds on the shape of every text parsed (initWithXMLString,
    // initWithXMLPath and the property lists of FileUtils), checked in one
    // linear pass before the library sees the text: elements in the whole
    // document, nesting depth, attributes on one element and in the whole
    // document (namespace declarations included) and namespace declarations
    // in the whole document. A text beyond one, or with a comment that is
    // never closed, is unreadable, with an error description beginning with
    // kBoundsRefused and naming the bound. So is a text within those counts
    // whose tree the pass estimates at more than kMaxTreeBytesPerTextByte
    // times its size plus kTreeAllowanceBytes (the allowance covers the
    // library's fixed overhead, which dominates small documents).
    static constexpr size_t kMaxElements = 20000;
    static constexpr size_t kMaxDepth = 100;
    static constexpr size_t kMaxAttributesPerElement = 128;
    static constexpr size_t kMaxAttributes = 20000;
    static constexpr size_t kMaxNamespaceDeclarations = 128;
    static constexpr size_t kMaxTreeBytesPerTextByte = 10;
    static constexpr size_t kTreeAllowanceBytes = 512 * 1024;
    static const char *const kBoundsRefused;

    XMLParser();
    explicit XMLParser(tamber::AbstractLogger *logger);
    ~XMLParser();
    XMLParser(const XMLParser &) = delete;
    XMLParser &operator=(const XMLParser &) = delete;

    void setLogger(tamber::AbstractLogger *logger);

    // Parses the text into the document; refused once initialised. A text
    // beyond the bounds above (kBoundsRefused), one with entities
    // (kEntityRefused) or one the library stopped reading part way (a text
    // node past its limit) does not parse. After a failed parse
    // the parser stays uninitialised and takes another text.
    bool initWithXMLString(const std::string &xml);
    // Reads the file and parses it in the library's recovering mode.
    bool initWithXMLPath(const std::string &path);
    bool isInitialized() const;
    // True, with the record "XML Not initialized", when no document is held.
    bool isInvalidAccess();
    // Writes the pretty-printed document as UTF-8 to the path, atomically.
    bool writeXMLToFilePathInUTF8(const std::string &path);

    bool nodeExistsXQuery(const std::string &query);
    // The XPath string value of the first node found (document order).
    bool stringValueForXQuery(const std::string &query, std::string &value);
    // Appends the string value of every node found; *count (when not null)
    // gets the number appended. True also when nothing is found.
    bool stringValueListForXQuery(const std::string &query, std::vector<std::string> &values,
                                  int32_t *count = nullptr);
    XMLNode getNodeForXQuery(const std::string &query);
    // All nodes found, or null; *count (when not null) is set to 0 first and
    // to the list's length on success.
    XMLNodeList getNodeListForXQuery(const std::string &query, int32_t *count);
    XMLNode getNodeAtIndexFromNodeList(XMLNodeList list, int32_t index);
    // True for a valid index even when the node's string value is empty.
    bool getNodeValueAtIndexFromNodeList(XMLNodeList list, int32_t index, std::string &value);

    // Markup of the node's first child that is not a comment.
    bool getNodeXMLString(XMLNode node, std::string &xml);
    // Markup of the node's first child, whatever its kind.
    bool getNodeFirstChildString(XMLNode node, std::string &xml);
    // Markup of the node itself.
    bool getXMLStringOfNode(XMLNode node, std::string &xml);
    // Child element name -> string value; the first of two equal names wins.
    std::map<std::string, std::string> getMapFromNode(XMLNode node);
    // Attribute name -> value.
    std::map<std::string, std::string> getAttrsMapOfNode(XMLNode node);
    // The node's own name -> its string value; empty for comments and text.
    std::map<std::string, std::string> getMapOfNode(XMLNode node);
    bool getNodeTag(XMLNode node, std::string &tag);
    // The XPath string value of the node (for an element, all text below it).
    bool getNodeStringValue(XMLNode node, std::string &value);
    // Answers the queries "//<rootName>/<names[i]>" without XPath for the
    // common document whose root element is `rootName` in no namespace and
    // holds no other element of that name: nodes[i] gets the root's first
    // child element named names[i] in no namespace (null when it has none),
    // which is the first node that query finds. False, with `nodes`
    // untouched, for any other document; the caller then asks the queries.
    bool getFirstChildElementsOfSoleRoot(const char *rootName, const char *const *names,
                                         size_t count, XMLNode *nodes);
    // The node's children except comments; null (and no list) for a null count.
    XMLNodeList getChildrenNodeList(XMLNode node, int32_t *count);
    bool getRootNode(XMLNode &root);

    // A new element with text content, owned by the parser; needs no document.
    bool createNodeWithNameAndValue(const std::string &name, const std::string &value,
                                    XMLNode &node);
    // Appends a new element <name>value</name> as the parent's last child.
    bool addChildToNode(const std::string &name, const std::string &value, XMLNode parent);
    bool addChildToNode(const std::string &name, const std::string &value, XMLNode parent,
                        XMLNode &newNode);
    // Detaches child from wherever it is (also another parser's document) and
    // appends it as parent's last child, subtree intact. Refused for a parent
    // inside the child's own subtree.
    bool addChildToNode(XMLNode child, XMLNode parent);
    // Detaches the node from its parent; the parser keeps it alive. Always true.
    bool deleteNode(XMLNode node);
    // The whole document, pretty-printed UTF-8, without an XML declaration.
    bool getXMLString(std::string &xml);
    bool addAttributeToNode(XMLNode node, const std::string &name, const std::string &value);
    // Replaces the content of the first node found by one text node.
    bool setValueForXQuery(const std::string &query, const std::string &value);

private:
    struct Impl;
    tamber::AbstractLogger *mLogger = nullptr;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace TamberUtils
