// XMLParser on libxml2: documents, reading nodes and serialising. Building
// (new nodes, appends, moves, deletes) is in XMLParserBuilding.cpp, the XPath
// queries are in XMLParserQueries.cpp; what they share is in
// XMLParserInternal.h.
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
// Parse errors are taken from the context of that parse, and libxml2's
// default printing to stderr is silenced.
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <mutex>
#include <type_traits>

#include "utils/FileUtils.h"
#include "utils/MemoryRelease.h"
#include "utils/UniqueFd.h"
#include "utils/XMLParserInternal.h"

namespace TamberUtils {

namespace xml_internal {

const char *const kComponent = "XMLParser";

namespace {

// Shared by every LibraryHold, taken whole by the forking thread.
pthread_rwlock_t gLibraryLock = PTHREAD_RWLOCK_INITIALIZER;
thread_local bool tHoldsLibrary = false;
static_assert(std::is_trivially_destructible_v<decltype(tHoldsLibrary)>);

// Registered when the library is loaded. Prepare handlers run in the reverse
// order of registration, so this one runs before the log writer stops: a
// hold is never kept across a logging call, yet is taken before one.
[[maybe_unused]] const int kLibraryForkHandlers = ::pthread_atfork(
    [] { ::pthread_rwlock_wrlock(&gLibraryLock); }, [] { ::pthread_rwlock_unlock(&gLibraryLock); },
    // The child's copy may still count the parent's waiting readers, whom an
    // unlock would hand the lock to: the child starts with a fresh one.
    [] { ::pthread_rwlock_init(&gLibraryLock, nullptr); });

}  // namespace

LibraryHold::LibraryHold() : mTaken(!tHoldsLibrary) {
    if (!mTaken) return;
    ::pthread_rwlock_rdlock(&gLibraryLock);
    tHoldsLibrary = true;
}

LibraryHold::~LibraryHold() {
    if (!mTaken) return;
    tHoldsLibrary = false;
    ::pthread_rwlock_unlock(&gLibraryLock);
}

xmlNodePtr asNode(XMLNode handle) {
    return static_cast<xmlNodePtr>(handle);
}

xmlNodePtr treeNode(XMLNode handle) {
    xmlNodePtr node = asNode(handle);
    if (node == nullptr || node->type == XML_NAMESPACE_DECL) return nullptr;
    return node;
}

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

const xmlChar *xmlText(const std::string &text) {
    return reinterpret_cast<const xmlChar *>(text.c_str());
}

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

}  // namespace xml_internal

using namespace xml_internal;

namespace {

struct ParserCtxtFree {
    void operator()(xmlParserCtxtPtr ctxt) const { xmlFreeParserCtxt(ctxt); }
};
using ParserCtxtPtr = std::unique_ptr<xmlParserCtxt, ParserCtxtFree>;

void initLibraryOnce() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// Installed per parse and per XPath context: libxml2 records the error in
// the context; nothing is printed.
void ignoreStructuredError(void *, xmlErrorPtr) {}

void ignoreGenericError(void *, const char *, ...) {}

// Some library errors carry no parser context (a failed character
// conversion, an output error) and go to the calling thread's handlers,
// which print to stderr by default. For the life of the scope they are
// dropped; the thread's own handlers (the host may use the library too) are
// put back afterwards.
class QuietLibraryErrors {
public:
    QuietLibraryErrors()
        : mGeneric(xmlGenericError),
          mGenericContext(xmlGenericErrorContext),
          mStructured(xmlStructuredError),
          mStructuredContext(xmlStructuredErrorContext) {
        xmlSetGenericErrorFunc(nullptr, ignoreGenericError);
        xmlSetStructuredErrorFunc(nullptr, ignoreStructuredError);
    }
    ~QuietLibraryErrors() {
        xmlSetGenericErrorFunc(mGenericContext, mGeneric);
        xmlSetStructuredErrorFunc(mStructuredContext, mStructured);
    }
    QuietLibraryErrors(const QuietLibraryErrors &) = delete;
    QuietLibraryErrors &operator=(const QuietLibraryErrors &) = delete;

private:
    xmlGenericErrorFunc mGeneric;
    void *mGenericContext;
    xmlStructuredErrorFunc mStructured;
    void *mStructuredContext;
};

std::string trimmedMessage(const char *message) {
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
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

// Serialises a node (or, for a document, the whole of it) as UTF-8.
bool serialise(xmlNodePtr node, int options, std::string &out) {
    QuietLibraryErrors quiet;
    BufferPtr buffer(xmlBufferCreate());
    if (!buffer) return false;
    // Grown by doubling: the library's default grows a buffer by what each
    // write needs, which copies a large document over and over.
    xmlBufferSetAllocationScheme(buffer.get(), XML_BUFFER_ALLOC_DOUBLEIT);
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

// The whole file; false, with `error` = errno, when it cannot be opened or read.
bool readFile(const std::string &path, std::string &content, int &error) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    content.clear();
    if (fd.get() >= 0 && readAll(fd.get(), content)) return true;
    error = errno;
    return false;
}

}  // namespace

const int XMLParser::kParseOptions = XML_PARSE_NOBLANKS | XML_PARSE_NONET;
const int XMLParser::kLenientParseOptions = XMLParser::kParseOptions | XML_PARSE_RECOVER;
const char *const XMLParser::kEntityRefused =
    "entities other than the predefined ones are not accepted";
const char *const XMLParser::kBoundsRefused = "the document exceeds a bound of its shape: ";

XMLParser::Impl::~Impl() {
    lists.clear();
    compiled.clear();
    releaseXPathContext(std::move(xpath));
    for (xmlNodePtr node : floating)
        xmlFreeNode(node);
    floating.clear();
    document.reset();
    holder.reset();
    ReleaseFreeMemoryAfter(parsedBytes);
}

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

}  // namespace

DocPtr xml_internal::parseDocument(const std::string &text, int options, std::string &error) {
    if (text.size() > static_cast<size_t>(INT_MAX)) {
        error = "document too large";
        return nullptr;
    }
    std::string bound;
    if (!withinDocumentBounds(text.data(), text.size(), bound)) {
        error = std::string(XMLParser::kBoundsRefused) + bound;
        return nullptr;
    }
    // Held until the context (declared after it) is freed.
    const LibraryHold hold;
    ParserCtxtPtr ctxt(xmlNewParserCtxt());
    if (!ctxt || ctxt->sax == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    QuietLibraryErrors quiet;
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
        // What the library built before it stopped is freed with the context.
        ctxt.reset();
        ReleaseFreeMemoryAfter(text.size());
    }
    return doc;
}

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
        mImpl->parsedBytes = xml.size();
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
    if (!readFile(path, content, readError)) {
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
    mImpl->parsedBytes = content.size();
    return true;
}

bool XMLParser::writeXMLToFilePathInUTF8(const std::string &path) {
    if (path.empty() || isInvalidAccess()) return false;
    std::string text;
    if (!serialise(reinterpret_cast<xmlNodePtr>(mImpl->document.get()), XML_SAVE_FORMAT, text))
        return false;
    return FileUtils::CreateFileWithContentAtPath(path, text);
}

bool XMLParser::getNodeXMLString(XMLNode handle, std::string &xml) {
    XML_RETURN_IF_NO_DOCUMENT(false, "Error in getNodeXMLString");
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
    XML_RETURN_IF_NO_DOCUMENT(false, "Error in getNodeFirstChildString");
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
    XML_RETURN_IF_NO_DOCUMENT(false, "Error invalid access in getNodeXMLStringOfNode");
    xmlNodePtr node = treeNode(handle);
    if (node == nullptr) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error in getNodeXMLString, node is null");
        return false;
    }
    return serialise(node, XML_SAVE_NO_DECL, xml);
}

std::map<std::string, std::string> XMLParser::getMapFromNode(XMLNode handle) {
    std::map<std::string, std::string> map;
    XML_RETURN_IF_NO_DOCUMENT(map, "Error in getMapFromNode");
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
    XML_RETURN_IF_NO_DOCUMENT(map, "Error in getMapFromNode");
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
    XML_RETURN_IF_NO_DOCUMENT(map, "Error in getMapOfNode");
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
    XML_RETURN_IF_NO_DOCUMENT(false, "Error in getMapOfNode");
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
    XML_RETURN_IF_NO_DOCUMENT(false, "Error in getNodeStringValue");
    xmlNodePtr node = treeNode(handle);
    if (node == nullptr) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "getNodeStringValue ... node is null");
        return false;
    }
    return stringValue(node, value);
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

bool XMLParser::getXMLString(std::string &xml) {
    if (!mImpl->document) {
        XML_LOG(tamber::LOG_LEVEL_DEBUG, "Error in getXMLString");
        return false;
    }
    return serialise(reinterpret_cast<xmlNodePtr>(mImpl->document.get()),
                     XML_SAVE_FORMAT | XML_SAVE_NO_DECL, xml);
}

}  // namespace TamberUtils
