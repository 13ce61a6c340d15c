// XMLParser: building documents. New elements and attributes, children
// appended and moved (also between the documents of two parsers), nodes
// deleted. Documents, reading nodes and serialising are in XMLParser.cpp; the
// parser's Impl and the node helpers are in XMLParserInternal.h.
//
// A node is appended only where it may stand (character data never outside
// the root element) and never below itself; a node moved to another document
// is adopted by it first. A created or detached node that belongs to no tree
// is kept on its parser's floating list until a tree takes it.
//
// Threads: a parser is used by one thread at a time; a move between two
// parsers uses both on the calling thread. Nothing here keeps state.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <string>

#include "utils/XMLParserInternal.h"

namespace TamberUtils {

using namespace xml_internal;

namespace {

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

bool isValidName(const std::string &name) {
    return !name.empty() && name.find('\0') == std::string::npos &&
           xmlValidateName(reinterpret_cast<const xmlChar *>(name.c_str()), 0) == 0;
}

bool isSelfOrAncestor(xmlNodePtr candidate, xmlNodePtr node) {
    for (xmlNodePtr n = node; n != nullptr; n = n->parent)
        if (n == candidate) return true;
    return false;
}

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

}  // namespace TamberUtils
