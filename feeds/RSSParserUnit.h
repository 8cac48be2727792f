#pragma once

#include "RssParserSupportUnit.h"
#include "Stream.h"

#include <memory>
#include <string>
#include <vector>

#include <xercesc/dom/DOMNodeFilter.hpp>
#include <xercesc/util/XercesDefs.hpp>

XERCES_CPP_NAMESPACE_BEGIN
class DOMDocument;
class DOMNode;
class DOMTreeWalker;
XERCES_CPP_NAMESPACE_END

class XmlReader;

// ClassifyElementName for DOM nodes, remembered per name: a document's element names share
// pooled strings, and classifying every visit again would cost more than the XML parse.
class ElementNameKinds {
public:
    ElementKind Of(const xercesc::DOMNode* node);
    void Clear() { known_.clear(); }

private:
    struct Known {
        const XMLCh* address;
        std::u16string name;
        ElementKind kind;
    };
    std::vector<Known> known_;
};

// Turns one feed document into headline items.
class TRSSParser {
public:
    TRSSParser();
    virtual ~TRSSParser();

    // Walks from the walker's current node to the end of its view, reading every item.
    virtual void ParseNode(xercesc::DOMTreeWalker* walker);
    virtual void ParseDocument();
    virtual void ParseFile(const std::string& name);
    // Writes source to the scratch file "temp.rss" in the current folder and parses that.
    virtual void ParseStream(Stream* source);
    // Parses a document held in memory, touching no file; name stands for it in messages.
    void ParseBytes(const std::string& bytes, const std::string& name);

    TRSSListedItemCollection& ListedItems() { return *listedItems_; }

private:
    void ReadItem(xercesc::DOMTreeWalker& walker, TRSSListedItem& item);
    static std::string FieldText(const xercesc::DOMNode& field);

    std::unique_ptr<TRSSListedItemCollection> listedItems_;
    // Owns every document it builds; the current document is one of them.
    std::unique_ptr<XmlReader> xmlReader_;
    xercesc::DOMDocument* currentDocument_ = nullptr;
    ElementNameKinds kinds_;
};

// Shows the walk only the items, their title, link and description, and what lies directly
// inside an element of those three names.
class TRSSFilter : public xercesc::DOMNodeFilter {
public:
    FilterAction AcceptNode(const xercesc::DOMNode* node) const;
    // The same verdict, for a caller that knows the node's parent (or that it has none).
    FilterAction AcceptNode(const xercesc::DOMNode* node, const xercesc::DOMNode* parent) const;
    FilterAction acceptNode(const xercesc::DOMNode* node) const override
    {
        return AcceptNode(node);
    }

private:
    mutable ElementNameKinds kinds_;
};
