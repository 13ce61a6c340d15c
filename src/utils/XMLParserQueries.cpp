// XMLParser: XPath queries on the document, and the answer to the common
// child queries without XPath. Documents and nodes are in XMLParser.cpp,
// building in XMLParserBuilding.cpp; what they share is in XMLParserInternal.h.
//
// XPath errors are taken from the context of that query, and libxml2's
// default printing to stderr is silenced.
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>
#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "utils/XMLParserInternal.h"

namespace TamberUtils {

using namespace xml_internal;

namespace {

// XPath contexts outlive the parsers that used them: a new context fills a
// table with every XPath function, which costs more than a small query, and
// the system makes a parser per task. A context serves one parser at a time
// and is handed back with nothing of that parser left in it.
class XPathContextPool {
public:
    // Gives the calling parser sole ownership of a context bound to its document. Reuses the
    // context handed back last, or makes a new one when none is idle; the result is null if
    // libxml2 can't make one, and evaluate then returns null.
    XPathContextPtr take(xmlDocPtr doc) {
        XPathContextPtr context;
        {
            // Separate parsers may run on separate threads but share this pool, so the free list
            // needs the lock. The inner scope ends it early: building a new context, the costly
            // step, doesn't hold up other threads.
            std::lock_guard<std::mutex> guard(mMutex);
            if (!mFree.empty()) {
                context = std::move(mFree.back());
                mFree.pop_back();
            }
        }
        if (!context) return XPathContextPtr(xmlXPathNewContext(doc));
        context->doc = doc;
        return context;
    }

    // Clears the pointers that lead back to the old parser before the context becomes visible to
    // others. A leftover userData would send the next error to an Impl that may be gone.
    void give(XPathContextPtr context) {
        if (!context) return;
        context->doc = nullptr;
        context->node = nullptr;
        context->error = nullptr;
        context->userData = nullptr;
        // The last error owns copied strings and may point at a node of the old document, so it is
        // emptied too.
        xmlResetError(&context->lastError);
        std::lock_guard<std::mutex> guard(mMutex);
        // With 16 contexts idle, another one is not stored. It is then freed when the parameter
        // goes out of scope, which is after the guard has released the lock.
        if (mFree.size() < kMaxKept) mFree.push_back(std::move(context));
    }

    // Around fork(): the forking thread holds the lock, so the child never
    // finds it held by a thread it does not have.
    void lockForFork() { mMutex.lock(); }
    void unlockAfterFork() { mMutex.unlock(); }

private:
    // Limits the idle contexts only; any number may be in use at the same time.
    static constexpr size_t kMaxKept = 16;
    std::mutex mMutex;
    std::vector<XPathContextPtr> mFree;
};

XPathContextPool &xpathContexts() {
    static XPathContextPool pool;
    return pool;
}

// Registered when the library is loaded, which also makes the pool then: a
// first use racing with fork() would leave the child waiting for an
// initialisation that only the parent finishes.
[[maybe_unused]] const int kForkHandlers = ::pthread_atfork(
    [] { xpathContexts().lockForFork(); }, [] { xpathContexts().unlockAfterFork(); },
    [] { xpathContexts().unlockAfterFork(); });

// Maps a libxml2 error code to text by its distance from XML_XPATH_EXPRESSION_OK, which is 1200.
// An unknown function reports 1209, so case 9 is chosen. Codes from outside this range, such as
// parser errors, get the general text.
const char *xpathErrorText(int code) {
    switch (code - XML_XPATH_EXPRESSION_OK) {
        case 1:
            return "Invalid number";
        case 2:
            return "Unfinished literal";
        case 3:
            return "Start of literal";
        case 4:
            return "Expected $ for variable reference";
        case 5:
            return "Undefined variable";
        case 6:
            return "Invalid predicate";
        case 7:
            return "Invalid expression";
        case 8:
            return "Missing closing curly brace";
        case 9:
            return "Unregistered function";
        case 10:
            return "Invalid operand";
        case 11:
            return "Invalid type";
        case 12:
            return "Invalid number of arguments";
        case 13:
            return "Invalid context size";
        case 14:
            return "Invalid context position";
        case 15:
            return "Memory allocation error";
        case 19:
            return "Undefined namespace prefix";
        case 20:
            return "Encoding error";
        case 21:
            return "Char out of XML range";
        default:
            return "Invalid XPath expression";
    }
}

// The nodes of a node-set result; empty for other result kinds.
size_t nodeCount(const xmlXPathObjectPtr result) {
    // A failed query (null) and a query with a non-node result both count as 0. For example
    // "count(//a)" yields a number, so nodeExistsXQuery answers false for it however many such
    // elements there are.
    if (result == nullptr || result->type != XPATH_NODESET || result->nodesetval == nullptr)
        return 0;
    return static_cast<size_t>(std::max(result->nodesetval->nodeNr, 0));
}

// Does no checks of its own: index must be below nodeCount(result), which also rules out a null
// result or node set. The pointer is borrowed, and a namespace node dies with the result.
xmlNodePtr nodeAt(const xmlXPathObjectPtr result, size_t index) {
    return result->nodesetval->nodeTab[index];
}

}  // namespace

namespace xml_internal {

void releaseXPathContext(XPathContextPtr context) {
    xpathContexts().give(std::move(context));
}

}  // namespace xml_internal

// Returns null when no context can be had, the query doesn't compile or its evaluation fails. The
// document must exist, so callers check for it first. The context is taken at the first query and
// then stays with the parser.
XPathObjectPtr XMLParser::Impl::evaluate(const std::string &query) {
    if (!xpath) {
        xpath = xpathContexts().take(document.get());
        if (!xpath) return nullptr;
        xpath->error = &Impl::onXPathError;
        xpath->userData = this;
    }
    // Cleared before each compile and evaluation, so that an error of an earlier query isn't
    // reported for this one.
    xpathError = 0;
    auto found = compiled.find(query);
    // The key is the exact query text, so "//a[1]" and "//a[2]" take one entry each and both stay
    // in the map. Queries with values written into them make it grow with every new value.
    if (found == compiled.end()) {
        XPathCompExprPtr expression(xmlXPathCtxtCompile(xpath.get(), xmlText(query)));
        if (!expression) return nullptr;
        found = compiled.emplace(query, std::move(expression)).first;
    }
    // Set for every query so each starts at the document and not where an earlier evaluation left
    // the context. A relative path such as "r/a" therefore finds what "/r/a" finds.
    xpath->node = reinterpret_cast<xmlNodePtr>(document.get());
    return XPathObjectPtr(xmlXPathCompiledEval(found->second.get(), xpath.get()));
}

// Called by libxml2 during compile or evaluation, with the Impl that evaluate stored as userData.
// Only the code is kept; if several errors arrive, the last one counts.
void XMLParser::Impl::onXPathError(void *userData, xmlErrorPtr error) {
    if (userData != nullptr && error != nullptr)
        static_cast<Impl *>(userData)->xpathError = error->code;
}

std::string XMLParser::Impl::lastXPathError() const {
    // Zero means the handler recorded nothing, as when no context could be made for a parser's
    // first query.
    return xpathError != 0 ? xpathErrorText(xpathError) : "Invalid XPath expression";
}

bool XMLParser::nodeExistsXQuery(const std::string &query) {
    XML_RETURN_IF_NO_DOCUMENT(false, "Error in nodeExistsXQuery for query - %s", query.c_str());
    XPathObjectPtr result = mImpl->evaluate(query);
    // A query that failed and one that found nothing give the same answer and the same record
    // here.
    if (nodeCount(result.get()) == 0) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Node count < 0 in nodeExistsXQuery for query - %s",
                query.c_str());
        return false;
    }
    return true;
}

bool XMLParser::stringValueForXQuery(const std::string &query, std::string &value) {
    XML_RETURN_IF_NO_DOCUMENT(false, "Error in stringValueForXQuery for query - %s", query.c_str());
    XPathObjectPtr result = mImpl->evaluate(query);
    if (nodeCount(result.get()) == 0) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Node count < 0 in stringValueForXQuery for query - %s",
                query.c_str());
        return false;
    }
    if (!stringValue(nodeAt(result.get(), 0), value)) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG,
                "Error is accessing property value in stringValueForXQuery for query - %s",
                query.c_str());
        return false;
    }
    return true;
}

bool XMLParser::stringValueListForXQuery(const std::string &query, std::vector<std::string> &values,
                                         int32_t *count) {
    XML_RETURN_IF_NO_DOCUMENT(false, "Error in stringValueListForXQuery - %s", query.c_str());
    XPathObjectPtr result = mImpl->evaluate(query);
    // Only a null result is a failure here. An empty node set or a number passes, appends nothing
    // and returns true with a count of 0. On failure *count is left as it was.
    if (!result) {
        XML_LOG(tamber::LOG_LEVEL_WARN,
                "Node count < 0 in getNodeForXQuery for query - %s. or got error %s", query.c_str(),
                mImpl->lastXPathError().c_str());
        return false;
    }
    const size_t found = nodeCount(result.get());
    int32_t appended = 0;
    for (size_t i = 0; i < found; ++i) {
        std::string value;
        if (!stringValue(nodeAt(result.get(), i), value)) {
            XML_LOG(tamber::LOG_LEVEL_WARN, "stringValueListForXQuery - %s - NULL at %d",
                    query.c_str(), static_cast<int>(i));
            // A node without a string value is left out, so positions in values can differ from
            // positions in the node set. With three nodes and the second lacking a value, two
            // strings are appended and *count is 2.
            continue;
        }
        values.push_back(std::move(value));
        ++appended;
    }
    if (count != nullptr) *count = appended;
    return true;
}

XMLNode XMLParser::getNodeForXQuery(const std::string &query) {
    XML_RETURN_IF_NO_DOCUMENT(nullptr, "Error in getNodeForXQuery for query - %s", query.c_str());
    XPathObjectPtr result = mImpl->evaluate(query);
    if (nodeCount(result.get()) == 0) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Node count < 0 in getNodeForXQuery for query - %s",
                query.c_str());
        return nullptr;
    }
    // The whole result is kept although only one node is returned, because that node may be a
    // namespace copy owned by the result.
    auto list = std::make_unique<Impl::NodeList>();
    list->nodes.assign(result->nodesetval->nodeTab,
                       result->nodesetval->nodeTab + nodeCount(result.get()));
    // The move leaves result null, so the nodes have to be copied out before it.
    list->result = std::move(result);
    XMLNode first = list->nodes.front();
    mImpl->keep(std::move(list));
    return first;
}

XMLNodeList XMLParser::getNodeListForXQuery(const std::string &query, int32_t *count) {
    if (count != nullptr) *count = 0;
    XML_RETURN_IF_NO_DOCUMENT(nullptr, "Error in getNodeListForXQuery for query - %s",
                              query.c_str());
    XPathObjectPtr result = mImpl->evaluate(query);
    if (!result) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG,
                "Node Not found in getNodeListForXQuery for query - %s - err( %s )", query.c_str(),
                mImpl->lastXPathError().c_str());
        return nullptr;
    }
    const size_t found = nodeCount(result.get());
    // Finding nothing returns null without a record, and *count keeps the 0 set at the start. The
    // upper limit keeps the later cast to int32_t from overflowing.
    if (found == 0 || found > static_cast<size_t>(INT32_MAX)) return nullptr;
    auto list = std::make_unique<Impl::NodeList>();
    list->nodes.assign(result->nodesetval->nodeTab, result->nodesetval->nodeTab + found);
    list->result = std::move(result);
    if (count != nullptr) *count = static_cast<int32_t>(found);
    // The handle is the address of the NodeList itself, which stays put when the vector of owners
    // grows.
    return mImpl->keep(std::move(list));
}

XMLNode XMLParser::getNodeAtIndexFromNodeList(XMLNodeList list, int32_t index) {
    XML_RETURN_IF_NO_DOCUMENT(nullptr, "Error in getNodeAtIndexFromNodeList");
    if (list == nullptr) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error in getNodeAtIndexFromNodeList, QLNodeList is NULL");
        return nullptr;
    }
    // The handle carries no type information, so it must be a list a parser returned; another
    // pointer would be misread as a NodeList.
    const auto &nodes = static_cast<Impl::NodeList *>(list)->nodes;
    // The sign is tested before the cast, which would turn -1 into a huge index. A list of 3 nodes
    // accepts 0 to 2.
    if (index < 0 || static_cast<size_t>(index) >= nodes.size()) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error in getNodeAtIndexFromNodeList, invalid index - %d ",
                index);
        return nullptr;
    }
    return nodes[static_cast<size_t>(index)];
}

bool XMLParser::getNodeValueAtIndexFromNodeList(XMLNodeList list, int32_t index,
                                                std::string &value) {
    XMLNode node = getNodeAtIndexFromNodeList(list, index);
    if (node == nullptr) return false;
    std::string text;
    // If the node has no string value, value keeps its former content and the call still returns
    // true.
    if (stringValue(asNode(node), text)) value = std::move(text);
    return true;
}

namespace {

// An element the name test `name` of a location path selects.
bool isPlainElement(const xmlNode *node, const char *name) {
    // An unprefixed name in XPath 1.0 means no namespace, so an element under a default xmlns
    // declaration doesn't match even when its name is equal.
    return node->type == XML_ELEMENT_NODE && node->ns == nullptr && node->name != nullptr &&
           std::strcmp(reinterpret_cast<const char *>(node->name), name) == 0;
}

// True when an element below `top` is named `name` in no namespace. Walks
// what the descendant axis walks: the children of elements only, so neither
// attributes nor the shared content of entity references.
bool hasPlainDescendant(const xmlNode *top, const char *name) {
    // Walks in document order through parent and sibling links instead of recursion, so deep
    // nesting costs no stack. Without children the loop doesn't start.
    const xmlNode *node = top->children;
    while (node != nullptr && node != top) {
        if (isPlainElement(node, name)) return true;
        if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
            node = node->children;
            continue;
        }
        // Climbs until a node has a next sibling or top is reached; top's own siblings are not
        // visited. In r(a(b), c) the order is a, b, back up to a, c, then up to r, where the walk
        // ends.
        while (node != top && node->next == nullptr)
            node = node->parent;
        if (node != top) node = node->next;
    }
    return false;
}

}  // namespace

bool XMLParser::getFirstChildElementsOfSoleRoot(const char *rootName, const char *const *names,
                                                size_t count, XMLNode *nodes) {
    // A missing document is an ordinary false here, without a log record.
    const xmlNode *root = mImpl->document ? xmlDocGetRootElement(mImpl->document.get()) : nullptr;
    // A nested element of the root's name would change the answer: in
    // <r><x><r><a/></r></x><a/></r> the first node of "//r/a" is the inner one, not the root's
    // child. All tests come before the first write to nodes.
    if (root == nullptr || rootName == nullptr || !isPlainElement(root, rootName) ||
        hasPlainDescendant(root, rootName))
        return false;
    for (size_t i = 0; i < count; ++i)
        nodes[i] = nullptr;
    size_t found = 0;
    // Stops once every slot is filled. For names a and b and children a, a, b, c, the first a and
    // the b are stored, the second a finds its slot taken, and c is not looked at.
    for (xmlNodePtr child = root->children; child != nullptr && found < count;
         child = child->next) {
        if (child->type != XML_ELEMENT_NODE || child->ns != nullptr) continue;
        for (size_t i = 0; i < count; ++i)
            if (nodes[i] == nullptr && isPlainElement(child, names[i])) {
                nodes[i] = child;
                ++found;
                break;
            }
    }
    return true;
}

bool XMLParser::setValueForXQuery(const std::string &query, const std::string &value) {
    if (!mImpl->document) {
        XML_LOG(tamber::LOG_LEVEL_WARN, "setValueForXQuery...XMLParser not initialized");
        return false;
    }
    if (query.empty()) {
        XML_LOG(tamber::LOG_LEVEL_WARN, "setValueForXQuery...invalid arguments");
        return false;
    }
    XPathObjectPtr result = mImpl->evaluate(query);
    xmlNodePtr node = nodeCount(result.get()) > 0 ? nodeAt(result.get(), 0) : nullptr;
    // libxml2 takes text lengths as int, so a longer value is refused before the document is
    // touched.
    if (node == nullptr || value.size() > static_cast<size_t>(INT_MAX)) {
        XML_LOG(tamber::LOG_LEVEL_WARN, "setValueForXQuery...no node for XQuery");
        return false;
    }
    // The type field is the one part a namespace node shares with real nodes, so it is read before
    // anything else. Namespace nodes and the document node, which "/" selects, end in the default
    // branch.
    switch (node->type) {
        case XML_ELEMENT_NODE: {
            // The old children are detached, not freed: handles to them stay valid.
            while (node->children != nullptr)
                mImpl->detach(node->children);
            // The text is stored literally, so "&" or "<" in the value is not read as markup. An
            // empty value still gives one, empty, text node.
            xmlNodePtr text =
                xmlNewDocTextLen(node->doc, xmlText(value), static_cast<int>(value.size()));
            if (text == nullptr) return false;
            appendChild(node, text);
            return true;
        }
        case XML_ATTRIBUTE_NODE:
            // Setting the property again on the owning element, with the same name and namespace,
            // replaces the value of the attribute that was found.
            return xmlSetNsProp(node->parent, node->ns, node->name, xmlText(value)) != nullptr;
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
            // For these kinds the content is a plain string in the node itself, so the node stays
            // in place and its handle stays valid.
            xmlNodeSetContentLen(node, xmlText(value), static_cast<int>(value.size()));
            return true;
        default:
            XML_LOG(tamber::LOG_LEVEL_WARN, "setValueForXQuery...no node for XQuery");
            return false;
    }
}

}  // namespace TamberUtils
