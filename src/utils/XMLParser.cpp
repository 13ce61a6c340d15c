// XMLParser on libxml2.
//
// Ownership inside a parser (Impl):
// - the document and, when nodes are created before any document exists, a
//   private holder document, so every node the parser makes has a document;
// - every node list it handed out (XPath results are kept whole, so that
//   namespace nodes copied into a result stay valid);
// - "floating" nodes: created elements and detached subtrees that belong to
//   no tree. Each floating subtree root carries its owning Impl in _private,
//   so whichever parser attaches it later can take it off the owner's list.
//   A node detached from a document is owned by the parser of that document
//   (documents carry their Impl in _private as well).
// Destruction frees node lists, then floating subtrees, then the documents.
//
// Nodes are appended without libxml2's text merging, which would free the
// appended node and leave handles dangling; moves between documents go
// through xmlDOMWrapAdoptNode, which copies dictionary strings and remaps
// namespace and entity references onto the destination document, so the
// moved subtree no longer depends on its source document.
//
// Parse and XPath errors are taken from the context of that parse or query,
// and libxml2's default printing to stderr is silenced for both.
#include "utils/XMLParser.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <mutex>
#include <random>
#include <unordered_map>

#include "utils/UtilsLogging.h"

namespace TamberUtils {

namespace {

const char *const kComponent = "XMLParser";

#define XML_LOG(level, ...) TAMBER_UTILS_LOG(mLogger, (level), kComponent, __VA_ARGS__)

struct DocFree {
    void operator()(xmlDocPtr doc) const { xmlFreeDoc(doc); }
};
struct ParserCtxtFree {
    void operator()(xmlParserCtxtPtr ctxt) const { xmlFreeParserCtxt(ctxt); }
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
using ParserCtxtPtr = std::unique_ptr<xmlParserCtxt, ParserCtxtFree>;
using XPathContextPtr = std::unique_ptr<xmlXPathContext, XPathContextFree>;
using XPathObjectPtr = std::unique_ptr<xmlXPathObject, XPathObjectFree>;
using XPathCompExprPtr = std::unique_ptr<xmlXPathCompExpr, XPathCompExprFree>;
using XmlCharPtr = std::unique_ptr<xmlChar, XmlCharFree>;
using BufferPtr = std::unique_ptr<xmlBuffer, BufferFree>;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : mFd(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return mFd; }
    void adopt(int fd) {
        reset();
        mFd = fd;
    }
    // Closes now; false when close reports an error.
    bool reset() {
        int fd = mFd;
        mFd = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int mFd;
};

// XPath contexts outlive the parsers that used them: a new context fills a
// table with every XPath function, which costs more than a small query, and
// the system makes a parser per task. A context serves one parser at a time
// and is handed back with nothing of that parser left in it.
class XPathContextPool {
public:
    XPathContextPtr take(xmlDocPtr doc) {
        XPathContextPtr context;
        {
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

    void give(XPathContextPtr context) {
        if (!context) return;
        context->doc = nullptr;
        context->node = nullptr;
        context->error = nullptr;
        context->userData = nullptr;
        xmlResetError(&context->lastError);
        std::lock_guard<std::mutex> guard(mMutex);
        if (mFree.size() < kMaxKept) mFree.push_back(std::move(context));
    }

private:
    static constexpr size_t kMaxKept = 16;
    std::mutex mMutex;
    std::vector<XPathContextPtr> mFree;
};

XPathContextPool &xpathContexts() {
    static XPathContextPool pool;
    return pool;
}

void initLibraryOnce() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// Installed per parse and per XPath context: libxml2 records the error in
// the context; nothing is printed.
void ignoreStructuredError(void *, xmlErrorPtr) {}

std::string trimmedMessage(const char *message) {
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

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

xmlNodePtr asNode(XMLNode handle) {
    return static_cast<xmlNodePtr>(handle);
}

// A handle the tree operations may look into. Namespace nodes share only the
// type field with real nodes, so they count as no node here.
xmlNodePtr treeNode(XMLNode handle) {
    xmlNodePtr node = asNode(handle);
    if (node == nullptr || node->type == XML_NAMESPACE_DECL) return nullptr;
    return node;
}

// The first child of nodes whose children are part of the tree. An entity
// reference's children are the shared entity declaration, not content.
xmlNodePtr firstChild(xmlNodePtr node) {
    switch (node->type) {
        case XML_ELEMENT_NODE:
        case XML_ATTRIBUTE_NODE:
        case XML_DOCUMENT_NODE:
        case XML_DOCUMENT_FRAG_NODE:
            return node->children;
        default:
            return nullptr;
    }
}

bool canHaveChildren(xmlNodePtr node) {
    return node->type == XML_ELEMENT_NODE || node->type == XML_DOCUMENT_NODE;
}

bool canBeChild(xmlNodePtr node) {
    switch (node->type) {
        case XML_ELEMENT_NODE:
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_ENTITY_REF_NODE:
        case XML_PI_NODE:
        case XML_COMMENT_NODE:
            return true;
        default:
            return false;
    }
}

// Character data may not stand outside the root element.
bool canBeChildOf(xmlNodePtr child, xmlNodePtr parent) {
    if (!canBeChild(child)) return false;
    if (parent->type == XML_ELEMENT_NODE) return true;
    return parent->type == XML_DOCUMENT_NODE &&
           (child->type == XML_ELEMENT_NODE || child->type == XML_PI_NODE ||
            child->type == XML_COMMENT_NODE);
}

bool canBeDetached(xmlNodePtr node) {
    return canBeChild(node) || node->type == XML_ATTRIBUTE_NODE;
}

bool isNameless(xmlNodePtr node) {
    return node->type == XML_TEXT_NODE || node->type == XML_COMMENT_NODE ||
           node->type == XML_CDATA_SECTION_NODE || node->type == XML_DOCUMENT_NODE ||
           node->type == XML_DOCUMENT_FRAG_NODE;
}

std::string qualifiedName(xmlNodePtr node) {
    std::string name;
    if ((node->type == XML_ELEMENT_NODE || node->type == XML_ATTRIBUTE_NODE) &&
        node->ns != nullptr && node->ns->prefix != nullptr) {
        name = reinterpret_cast<const char *>(node->ns->prefix);
        name += ':';
    }
    if (node->name != nullptr) name += reinterpret_cast<const char *>(node->name);
    return name;
}

// The XPath string value; false when libxml2 gives none.
bool stringValue(xmlNodePtr node, std::string &value) {
    // The common element of a document, empty or holding one piece of
    // character data, is read in place: its string value is that text.
    if (node != nullptr && node->type == XML_ELEMENT_NODE) {
        const xmlNode *child = node->children;
        if (child == nullptr) {
            value.clear();
            return true;
        }
        if (child->next == nullptr && child->content != nullptr &&
            (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE)) {
            value.assign(reinterpret_cast<const char *>(child->content));
            return true;
        }
    }
    XmlCharPtr text(xmlXPathCastNodeToString(node));
    if (!text) return false;
    value.assign(reinterpret_cast<const char *>(text.get()));
    return true;
}

bool isValidName(const std::string &name) {
    return !name.empty() && name.find('\0') == std::string::npos &&
           xmlValidateName(reinterpret_cast<const xmlChar *>(name.c_str()), 0) == 0;
}

const xmlChar *xmlText(const std::string &text) {
    return reinterpret_cast<const xmlChar *>(text.c_str());
}

// Serialises a node (or, for a document, the whole of it) as UTF-8.
bool serialise(xmlNodePtr node, int options, std::string &out) {
    BufferPtr buffer(xmlBufferCreate());
    if (!buffer) return false;
    xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer.get(), "UTF-8", options);
    if (save == nullptr) return false;
    long written = node->type == XML_DOCUMENT_NODE
                       ? xmlSaveDoc(save, reinterpret_cast<xmlDocPtr>(node))
                       : xmlSaveTree(save, node);
    if (xmlSaveClose(save) < 0 || written < 0) return false;
    out.assign(reinterpret_cast<const char *>(xmlBufferContent(buffer.get())),
               static_cast<size_t>(xmlBufferLength(buffer.get())));
    return true;
}

// Appends child as parent's last child. Unlike xmlAddChild, adjacent text
// nodes are not merged, so no node is freed behind a handle.
void appendChild(xmlNodePtr parent, xmlNodePtr child) {
    child->parent = parent;
    child->next = nullptr;
    child->prev = parent->last;
    if (parent->last != nullptr)
        parent->last->next = child;
    else
        parent->children = child;
    parent->last = child;
}

bool isSelfOrAncestor(xmlNodePtr candidate, xmlNodePtr node) {
    for (xmlNodePtr n = node; n != nullptr; n = n->parent)
        if (n == candidate) return true;
    return false;
}

bool readWholeFile(const std::string &path, std::string &content, int &error) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        error = errno;
        return false;
    }
    content.clear();
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        if (n == 0) return true;
        content.append(chunk, static_cast<size_t>(n));
    }
}

bool writeAll(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes data to a new file beside path, then renames it over path, so
// readers see the old content or the new one, never a part.
bool writeFileAtomically(const std::string &path, const std::string &data) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    std::string temp;
    FileDescriptor fd;
    for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
        temp = path + ".tmp" + std::to_string(random() % 1000000000ULL);
        fd.adopt(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd.get() < 0 && errno != EEXIST) return false;
    }
    if (fd.get() < 0) return false;
    bool ok = writeAll(fd.get(), data) && ::fsync(fd.get()) == 0;
    ok = fd.reset() && ok;
    if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

}  // namespace

const int XMLParser::kParseOptions = XML_PARSE_NOBLANKS | XML_PARSE_NONET;
const int XMLParser::kLenientParseOptions = XMLParser::kParseOptions | XML_PARSE_RECOVER;
const char *const XMLParser::kEntityRefused =
    "entities other than the predefined ones are not accepted";

struct XMLParser::Impl {
    struct NodeList {
        XPathObjectPtr result;  // keeps namespace-node copies of a result alive
        std::vector<xmlNodePtr> nodes;
    };

    DocPtr document;
    DocPtr holder;  // documents nodes created before `document` exists
    XPathContextPtr xpath;
    // Each query text is compiled once per parser; failed compiles are not
    // kept, so their error is reported every time.
    std::unordered_map<std::string, XPathCompExprPtr> compiled;
    int xpathError = 0;
    std::vector<std::unique_ptr<NodeList>> lists;
    std::vector<xmlNodePtr> floating;

    ~Impl() {
        lists.clear();
        compiled.clear();
        xpathContexts().give(std::move(xpath));
        for (xmlNodePtr node : floating)
            xmlFreeNode(node);
        floating.clear();
        document.reset();
        holder.reset();
    }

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

    // Evaluates a query with the document as context node.
    XPathObjectPtr evaluate(const std::string &query) {
        if (!xpath) {
            xpath = xpathContexts().take(document.get());
            if (!xpath) return nullptr;
            xpath->error = &Impl::onXPathError;
            xpath->userData = this;
        }
        xpathError = 0;
        auto found = compiled.find(query);
        if (found == compiled.end()) {
            XPathCompExprPtr expression(xmlXPathCtxtCompile(xpath.get(), xmlText(query)));
            if (!expression) return nullptr;
            found = compiled.emplace(query, std::move(expression)).first;
        }
        xpath->node = reinterpret_cast<xmlNodePtr>(document.get());
        return XPathObjectPtr(xmlXPathCompiledEval(found->second.get(), xpath.get()));
    }

    static void onXPathError(void *userData, xmlErrorPtr error) {
        if (userData != nullptr && error != nullptr)
            static_cast<Impl *>(userData)->xpathError = error->code;
    }

    std::string lastXPathError() const {
        return xpathError != 0 ? xpathErrorText(xpathError) : "Invalid XPath expression";
    }

    XMLNodeList keep(std::unique_ptr<NodeList> list) {
        lists.push_back(std::move(list));
        return lists.back().get();
    }
};

namespace {

// The nodes of a node-set result; empty for other result kinds.
size_t nodeCount(const xmlXPathObjectPtr result) {
    if (result == nullptr || result->type != XPATH_NODESET || result->nodesetval == nullptr)
        return 0;
    return static_cast<size_t>(std::max(result->nodesetval->nodeNr, 0));
}

xmlNodePtr nodeAt(const xmlXPathObjectPtr result, size_t index) {
    return result->nodesetval->nodeTab[index];
}

}  // namespace

XMLParser::XMLParser() : XMLParser(nullptr) {}

XMLParser::XMLParser(tamber::AbstractLogger *logger) : mLogger(logger), mImpl(new Impl) {
    initLibraryOnce();
}

XMLParser::~XMLParser() = default;

void XMLParser::setLogger(tamber::AbstractLogger *logger) {
    mLogger = logger;
}

bool XMLParser::isInitialized() const {
    return mImpl->document != nullptr;
}

bool XMLParser::isInvalidAccess() {
    if (mImpl->document) return false;
    XML_LOG(tamber::LOG_LEVEL_DEBUG, "XML Not initialized");
    return true;
}

namespace {

// Entities are refused while the text is parsed. A document that declares
// an entity (general or parameter, in its internal subset) or refers to any
// entity but the five predefined ones stops the parse at that point and is
// treated as unreadable, so no node of it can hold an entity reference and
// no value read later can grow beyond the text itself. Character references
// and the predefined entities are resolved by the library without a lookup.

struct ParseGuard {
    bool entityRefused = false;
};

void refuseEntity(void *context) {
    auto *ctxt = static_cast<xmlParserCtxtPtr>(context);
    static_cast<ParseGuard *>(ctxt->_private)->entityRefused = true;
    // Not well-formed from here on, so the library's own lookup is skipped.
    ctxt->wellFormed = 0;
    xmlStopParser(ctxt);
}

void onEntityDecl(void *context, const xmlChar *, int, const xmlChar *, const xmlChar *,
                  xmlChar *) {
    refuseEntity(context);
}

void onUnparsedEntityDecl(void *context, const xmlChar *, const xmlChar *, const xmlChar *,
                          const xmlChar *) {
    refuseEntity(context);
}

xmlEntityPtr onEntityLookup(void *context, const xmlChar *) {
    refuseEntity(context);
    return nullptr;
}

void onEntityReference(void *context, const xmlChar *) {
    refuseEntity(context);
}

// Parses text with the given options. On failure `error` holds the
// library's description of the first fatal error of this parse.
DocPtr parseDocument(const std::string &text, int options, std::string &error) {
    if (text.size() > static_cast<size_t>(INT_MAX)) {
        error = "document too large";
        return nullptr;
    }
    ParserCtxtPtr ctxt(xmlNewParserCtxt());
    if (!ctxt || ctxt->sax == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    ParseGuard guard;
    ctxt->_private = &guard;
    ctxt->sax->serror = ignoreStructuredError;
    ctxt->sax->entityDecl = onEntityDecl;
    ctxt->sax->unparsedEntityDecl = onUnparsedEntityDecl;
    ctxt->sax->getEntity = onEntityLookup;
    ctxt->sax->getParameterEntity = onEntityLookup;
    ctxt->sax->reference = onEntityReference;
    DocPtr doc(xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), nullptr,
                                 nullptr, options));
    if (guard.entityRefused) {
        doc.reset();
        error = XMLParser::kEntityRefused;
        return doc;
    }
    // The library halts on some errors (a text node past its size limit,
    // memory) yet hands back the part read so far as a whole document: such
    // a document lost its tail and counts as unreadable.
    if (doc && ctxt->disableSAX != 0) doc.reset();
    if (!doc) {
        xmlErrorPtr last = xmlCtxtGetLastError(ctxt.get());
        error = last != nullptr ? trimmedMessage(last->message) : std::string();
        if (error.empty()) error = "the document could not be parsed";
    }
    return doc;
}

}  // namespace

bool XMLParser::initWithXMLString(const std::string &xml) {
    if (mImpl->document) {
        XML_LOG(tamber::LOG_LEVEL_WARN,
                "Error Description : XML is already initialized, tring to initilize again.");
        return false;
    }
    try {
        std::string error;
        DocPtr doc = parseDocument(xml, kParseOptions, error);
        if (!doc) {
            XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error in initWithXMLString, error description - %s",
                    error.c_str());
            return false;
        }
        doc->_private = mImpl.get();
        mImpl->document = std::move(doc);
        return true;
    } catch (const std::exception &e) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Exception in initWithXMLString, error description - %s",
                e.what());
        return false;
    }
}

bool XMLParser::initWithXMLPath(const std::string &path) {
    if (mImpl->document) {
        XML_LOG(tamber::LOG_LEVEL_WARN,
                "Error Description : XML is already initialized, trying to initilize again.");
        return false;
    }
    std::string content;
    int readError = 0;
    if (!readWholeFile(path, content, readError)) {
        XML_LOG(tamber::LOG_LEVEL_WARN,
                "ERROR invalid xml file path. Could not read data from path %s", path.c_str());
        XML_LOG(tamber::LOG_LEVEL_WARN, "Error Description %s", std::strerror(readError));
        return false;
    }
    std::string error;
    DocPtr doc = parseDocument(content, kLenientParseOptions, error);
    if (!doc) {
        XML_LOG(tamber::LOG_LEVEL_WARN, "Error in initWithXMLPath %s", path.c_str());
        XML_LOG(tamber::LOG_LEVEL_WARN, "Error Description %s", error.c_str());
        return false;
    }
    doc->_private = mImpl.get();
    mImpl->document = std::move(doc);
    return true;
}

bool XMLParser::writeXMLToFilePathInUTF8(const std::string &path) {
    if (path.empty() || isInvalidAccess()) return false;
    std::string text;
    if (!serialise(reinterpret_cast<xmlNodePtr>(mImpl->document.get()), XML_SAVE_FORMAT, text))
        return false;
    return writeFileAtomically(path, text);
}

bool XMLParser::nodeExistsXQuery(const std::string &query) {
    if (isInvalidAccess()) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error in nodeExistsXQuery for query - %s", query.c_str());
        return false;
    }
    XPathObjectPtr result = mImpl->evaluate(query);
    if (nodeCount(result.get()) == 0) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Node count < 0 in nodeExistsXQuery for query - %s",
                query.c_str());
        return false;
    }
    return true;
}

bool XMLParser::stringValueForXQuery(const std::string &query, std::string &value) {
    if (isInvalidAccess()) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error in stringValueForXQuery for query - %s",
                query.c_str());
        return false;
    }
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
    if (isInvalidAccess()) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error in stringValueListForXQuery - %s", query.c_str());
        return false;
    }
    XPathObjectPtr result = mImpl->evaluate(query);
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
            continue;
        }
        values.push_back(std::move(value));
        ++appended;
    }
    if (count != nullptr) *count = appended;
    return true;
}

XMLNode XMLParser::getNodeForXQuery(const std::string &query) {
    if (isInvalidAccess()) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error in getNodeForXQuery for query - %s", query.c_str());
        return nullptr;
    }
    XPathObjectPtr result = mImpl->evaluate(query);
    if (nodeCount(result.get()) == 0) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Node count < 0 in getNodeForXQuery for query - %s",
                query.c_str());
        return nullptr;
    }
    auto list = std::make_unique<Impl::NodeList>();
    list->nodes.assign(result->nodesetval->nodeTab,
                       result->nodesetval->nodeTab + nodeCount(result.get()));
    list->result = std::move(result);
    XMLNode first = list->nodes.front();
    mImpl->keep(std::move(list));
    return first;
}

XMLNodeList XMLParser::getNodeListForXQuery(const std::string &query, int32_t *count) {
    if (count != nullptr) *count = 0;
    if (isInvalidAccess()) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error in getNodeListForXQuery for query - %s",
                query.c_str());
        return nullptr;
    }
    XPathObjectPtr result = mImpl->evaluate(query);
    if (!result) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG,
                "Node Not found in getNodeListForXQuery for query - %s - err( %s )", query.c_str(),
                mImpl->lastXPathError().c_str());
        return nullptr;
    }
    const size_t found = nodeCount(result.get());
    if (found == 0 || found > static_cast<size_t>(INT32_MAX)) return nullptr;
    auto list = std::make_unique<Impl::NodeList>();
    list->nodes.assign(result->nodesetval->nodeTab, result->nodesetval->nodeTab + found);
    list->result = std::move(result);
    if (count != nullptr) *count = static_cast<int32_t>(found);
    return mImpl->keep(std::move(list));
}

XMLNode XMLParser::getNodeAtIndexFromNodeList(XMLNodeList list, int32_t index) {
    if (isInvalidAccess()) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error in getNodeAtIndexFromNodeList");
        return nullptr;
    }
    if (list == nullptr) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error in getNodeAtIndexFromNodeList, QLNodeList is NULL");
        return nullptr;
    }
    const auto &nodes = static_cast<Impl::NodeList *>(list)->nodes;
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
    if (stringValue(asNode(node), text)) value = std::move(text);
    return true;
}

bool XMLParser::getNodeXMLString(XMLNode handle, std::string &xml) {
    if (isInvalidAccess()) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error in getNodeXMLString");
        return false;
    }
    xmlNodePtr node = treeNode(handle);
    if (node == nullptr) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error in getNodeXMLString, node is null");
        return false;
    }
    xmlNodePtr child = firstChild(node);
    if (child == nullptr) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error in getNodeXMLString, current node is null");
        return false;
    }
    while (child != nullptr && child->type == XML_COMMENT_NODE)
        child = child->next;
    if (child == nullptr) return false;
    return serialise(child, XML_SAVE_NO_DECL, xml);
}

bool XMLParser::getNodeFirstChildString(XMLNode handle, std::string &xml) {
    if (isInvalidAccess()) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error in getNodeFirstChildString");
        return false;
    }
    xmlNodePtr node = treeNode(handle);
    if (node == nullptr) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error in getNodeFirstChildString, node is null!");
        return false;
    }
    xmlNodePtr child = firstChild(node);
    if (child == nullptr) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error in getNodeFirstChildString, curNode is null!");
        return false;
    }
    return serialise(child, XML_SAVE_NO_DECL, xml);
}

bool XMLParser::getXMLStringOfNode(XMLNode handle, std::string &xml) {
    if (isInvalidAccess()) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error invalid access in getNodeXMLStringOfNode");
        return false;
    }
    xmlNodePtr node = treeNode(handle);
    if (node == nullptr) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error in getNodeXMLString, node is null");
        return false;
    }
    return serialise(node, XML_SAVE_NO_DECL, xml);
}

std::map<std::string, std::string> XMLParser::getMapFromNode(XMLNode handle) {
    std::map<std::string, std::string> map;
    if (isInvalidAccess()) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error in getMapFromNode");
        return map;
    }
    xmlNodePtr node = treeNode(handle);
    if (node == nullptr) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "getMapFromNode ... node is null");
        return map;
    }
    for (xmlNodePtr child = firstChild(node); child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        std::string value;
        stringValue(child, value);
        map.emplace(qualifiedName(child), std::move(value));
    }
    return map;
}

std::map<std::string, std::string> XMLParser::getAttrsMapOfNode(XMLNode handle) {
    std::map<std::string, std::string> map;
    if (isInvalidAccess()) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error in getMapFromNode");
        return map;
    }
    xmlNodePtr node = treeNode(handle);
    if (node == nullptr) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "getMapFromNode ... node is null");
        return map;
    }
    if (node->type != XML_ELEMENT_NODE) return map;
    for (xmlAttrPtr attr = node->properties; attr != nullptr; attr = attr->next) {
        std::string value;
        stringValue(reinterpret_cast<xmlNodePtr>(attr), value);
        map.emplace(qualifiedName(reinterpret_cast<xmlNodePtr>(attr)), std::move(value));
    }
    return map;
}

std::map<std::string, std::string> XMLParser::getMapOfNode(XMLNode handle) {
    std::map<std::string, std::string> map;
    if (isInvalidAccess()) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error in getMapOfNode");
        return map;
    }
    xmlNodePtr node = treeNode(handle);
    if (node == nullptr) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "getMapFromNode ... node is null");
        return map;
    }
    if (isNameless(node)) return map;
    std::string value;
    stringValue(node, value);
    map.emplace(qualifiedName(node), std::move(value));
    return map;
}

bool XMLParser::getNodeTag(XMLNode handle, std::string &tag) {
    if (isInvalidAccess()) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error in getMapOfNode");
        return false;
    }
    xmlNodePtr node = treeNode(handle);
    if (node == nullptr) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "getMapFromNode ... node is null");
        return false;
    }
    if (isNameless(node)) return false;
    tag = qualifiedName(node);
    return true;
}

bool XMLParser::getNodeStringValue(XMLNode handle, std::string &value) {
    if (isInvalidAccess()) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error in getNodeStringValue");
        return false;
    }
    xmlNodePtr node = treeNode(handle);
    if (node == nullptr) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "getNodeStringValue ... node is null");
        return false;
    }
    return stringValue(node, value);
}

namespace {

// An element the name test `name` of a location path selects.
bool isPlainElement(const xmlNode *node, const char *name) {
    return node->type == XML_ELEMENT_NODE && node->ns == nullptr && node->name != nullptr &&
           std::strcmp(reinterpret_cast<const char *>(node->name), name) == 0;
}

// True when an element below `top` is named `name` in no namespace. Walks
// what the descendant axis walks: the children of elements only, so neither
// attributes nor the shared content of entity references.
bool hasPlainDescendant(const xmlNode *top, const char *name) {
    const xmlNode *node = top->children;
    while (node != nullptr && node != top) {
        if (isPlainElement(node, name)) return true;
        if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
            node = node->children;
            continue;
        }
        while (node != top && node->next == nullptr)
            node = node->parent;
        if (node != top) node = node->next;
    }
    return false;
}

}  // namespace

bool XMLParser::getFirstChildElementsOfSoleRoot(const char *rootName, const char *const *names,
                                                size_t count, XMLNode *nodes) {
    const xmlNode *root = mImpl->document ? xmlDocGetRootElement(mImpl->document.get()) : nullptr;
    if (root == nullptr || rootName == nullptr || !isPlainElement(root, rootName) ||
        hasPlainDescendant(root, rootName))
        return false;
    for (size_t i = 0; i < count; ++i)
        nodes[i] = nullptr;
    size_t found = 0;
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

XMLNodeList XMLParser::getChildrenNodeList(XMLNode handle, int32_t *count) {
    xmlNodePtr node = treeNode(handle);
    if (count == nullptr || node == nullptr) return nullptr;
    *count = 0;
    auto list = std::make_unique<Impl::NodeList>();
    for (xmlNodePtr child = firstChild(node); child != nullptr; child = child->next)
        if (child->type != XML_COMMENT_NODE) list->nodes.push_back(child);
    if (list->nodes.empty() || list->nodes.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
    *count = static_cast<int32_t>(list->nodes.size());
    return mImpl->keep(std::move(list));
}

bool XMLParser::getRootNode(XMLNode &root) {
    xmlNodePtr element = mImpl->document ? xmlDocGetRootElement(mImpl->document.get()) : nullptr;
    if (element == nullptr) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error in getRootNode");
        return false;
    }
    root = element;
    return true;
}

namespace {

// A new parentless element <name>value</name> in doc; an empty value gives
// no text node. Null for an invalid name.
xmlNodePtr newElement(xmlDocPtr doc, const std::string &name, const std::string &value) {
    if (doc == nullptr || !isValidName(name)) return nullptr;
    xmlNodePtr element = xmlNewDocNode(doc, nullptr, xmlText(name), nullptr);
    if (element == nullptr) return nullptr;
    if (!value.empty()) {
        // Raw text: the value is content, never parsed as markup or entities.
        xmlNodePtr text =
            value.size() <= static_cast<size_t>(INT_MAX)
                ? xmlNewDocTextLen(doc, xmlText(value), static_cast<int>(value.size()))
                : nullptr;
        if (text == nullptr) {
            xmlFreeNode(element);
            return nullptr;
        }
        appendChild(element, text);
    }
    return element;
}

}  // namespace

bool XMLParser::createNodeWithNameAndValue(const std::string &name, const std::string &value,
                                           XMLNode &node) {
    xmlNodePtr element = newElement(mImpl->nodeDocument(), name, value);
    if (element == nullptr) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG,
                "Error in createNodeWithNameAndValue, XML Not initialized.");
        return false;
    }
    mImpl->addFloating(element);
    node = element;
    return true;
}

bool XMLParser::addChildToNode(const std::string &name, const std::string &value, XMLNode parent) {
    XMLNode ignored = nullptr;
    return addChildToNode(name, value, parent, ignored);
}

bool XMLParser::addChildToNode(const std::string &name, const std::string &value,
                               XMLNode parentHandle, XMLNode &newNode) {
    xmlNodePtr parent = treeNode(parentHandle);
    if (parent == nullptr || !canHaveChildren(parent)) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error in createNodeWithNameAndValue, node is null!");
        return false;
    }
    xmlNodePtr element = newElement(parent->doc, name, value);
    if (element == nullptr) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "createNodeWithNameAndValue fails inside addChildToNode!");
        return false;
    }
    appendChild(parent, element);
    newNode = element;
    return true;
}

bool XMLParser::addChildToNode(XMLNode childHandle, XMLNode parentHandle) {
    xmlNodePtr child = treeNode(childHandle);
    xmlNodePtr parent = treeNode(parentHandle);
    // A parent inside the child's own subtree would make the tree a cycle.
    if (child == nullptr || parent == nullptr || !canBeChildOf(child, parent) ||
        isSelfOrAncestor(child, parent)) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error in addChildToNode, newNode or node is null!");
        return false;
    }
    if (child->parent != nullptr)
        xmlUnlinkNode(child);
    else
        Impl::claimFloating(child);
    const bool sameDocument = child->doc == parent->doc;
    if (!sameDocument) {
        xmlNodePtr nsParent = parent->type == XML_ELEMENT_NODE ? parent : nullptr;
        if (xmlDOMWrapAdoptNode(nullptr, child->doc, child, parent->doc, nsParent, 0) != 0) {
            // Not adoptable: it stays parentless, kept by its own document's parser.
            Impl *owner = Impl::ownerOf(child->doc);
            (owner != nullptr ? owner : mImpl.get())->addFloating(child);
            XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error in addChildToNode, newNode or node is null!");
            return false;
        }
    }
    appendChild(parent, child);
    // Namespaces the subtree uses but no longer has in scope are declared on
    // it again, so it never depends on a former ancestor's declarations.
    if (sameDocument && child->type == XML_ELEMENT_NODE) xmlReconciliateNs(child->doc, child);
    return true;
}

bool XMLParser::deleteNode(XMLNode handle) {
    xmlNodePtr node = treeNode(handle);
    if (node == nullptr) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error in deleteNode, node is null!");
        return true;
    }
    if (canBeDetached(node)) mImpl->detach(node);
    return true;
}

bool XMLParser::getXMLString(std::string &xml) {
    if (!mImpl->document) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error in getXMLString");
        return false;
    }
    return serialise(reinterpret_cast<xmlNodePtr>(mImpl->document.get()),
                     XML_SAVE_FORMAT | XML_SAVE_NO_DECL, xml);
}

bool XMLParser::addAttributeToNode(XMLNode handle, const std::string &name,
                                   const std::string &value) {
    xmlNodePtr node = treeNode(handle);
    if (node == nullptr) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error in addAttributeToNode, node is null!");
        return false;
    }
    // xmlSetProp stores the value as text and replaces an attribute of the
    // same name in place, so a document never holds the name twice.
    if (node->type != XML_ELEMENT_NODE || !isValidName(name)) return false;
    return xmlSetProp(node, xmlText(name), xmlText(value)) != nullptr;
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
    if (node == nullptr || value.size() > static_cast<size_t>(INT_MAX)) {
        XML_LOG(tamber::LOG_LEVEL_WARN, "setValueForXQuery...no node for XQuery");
        return false;
    }
    switch (node->type) {
        case XML_ELEMENT_NODE: {
            // The old children are detached, not freed: handles to them stay valid.
            while (node->children != nullptr)
                mImpl->detach(node->children);
            xmlNodePtr text =
                xmlNewDocTextLen(node->doc, xmlText(value), static_cast<int>(value.size()));
            if (text == nullptr) return false;
            appendChild(node, text);
            return true;
        }
        case XML_ATTRIBUTE_NODE:
            return xmlSetNsProp(node->parent, node->ns, node->name, xmlText(value)) != nullptr;
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
            xmlNodeSetContentLen(node, xmlText(value), static_cast<int>(value.size()));
            return true;
        default:
            XML_LOG(tamber::LOG_LEVEL_WARN, "setValueForXQuery...no node for XQuery");
            return false;
    }
}

}  // namespace TamberUtils
