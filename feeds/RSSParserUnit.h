#pragma once

#include "RssParserSupportUnit.h"
#include "Stream.h"

#include <memory>
#include <string>

#include <xercesc/util/XercesDefs.hpp>

XERCES_CPP_NAMESPACE_BEGIN
class DOMTreeWalker;
XERCES_CPP_NAMESPACE_END

// Turns one feed document into headline items.
class TRSSParser {
public:
    TRSSParser();
    virtual ~TRSSParser();

    virtual void ParseNode(xercesc::DOMTreeWalker* walker);
    virtual void ParseDocument();
    virtual void ParseFile(const std::string& name);
    // Writes source to the scratch file "temp.rss" in the current folder and parses that.
    virtual void ParseStream(Stream* source);

    TRSSListedItemCollection& ListedItems() { return *listedItems_; }

private:
    std::unique_ptr<TRSSListedItemCollection> listedItems_;
};
