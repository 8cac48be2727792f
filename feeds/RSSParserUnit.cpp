#include "RSSParserUnit.h"

#include "Exception.h"

TRSSParser::TRSSParser() : listedItems_(std::make_unique<TRSSListedItemCollection>()) {}

TRSSParser::~TRSSParser() = default;

void TRSSParser::ParseNode(xercesc::DOMTreeWalker*) {}

void TRSSParser::ParseDocument() {}

void TRSSParser::ParseFile(const std::string&)
{
    throw Exception("feed parsing is not built yet");
}

void TRSSParser::ParseStream(Stream*)
{
    throw Exception("feed parsing is not built yet");
}
