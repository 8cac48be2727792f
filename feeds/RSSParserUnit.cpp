#include "RSSParserUnit.h"

#include "Exception.h"
#include "XmlReader.h"

#include <xercesc/util/XMLString.hpp>

using xercesc::DOMNode;
using xercesc::DOMNodeFilter;
using xercesc::DOMTreeWalker;

namespace {

bool NameIs(const DOMNode* node, const XMLCh* name)
{
    return xercesc::XMLString::equals(node->getNodeName(), name);
}

bool IsField(ElementKind kind)
{
    return kind >= ElementKind::ekTitle && kind <= ElementKind::ekDescription;
}

// Leaves the current node's subtree: its next sibling, else that of the nearest ancestor that
// has one.
bool MovePastSubtree(DOMTreeWalker& walker)
{
    for (;;) {
        if (walker.nextSibling())
            return true;
        if (!walker.parentNode())
            return false;
    }
}

} // namespace

// The address alone could be reused by another document's name, so the text is checked too.
ElementKind ElementNameKinds::Of(const DOMNode* node)
{
    const XMLCh* name = node->getNodeName();
    for (const Known& known : known_) {
        if (known.address == name && known.name == name)
            return known.kind;
    }
    const ElementKind kind = ClassifyElementName(ToUtf8(name));
    // A document with thousands of names would make the search cost more than it saves.
    if (known_.size() < 64)
        known_.push_back({name, name, kind});
    return kind;
}

TRSSParser::TRSSParser()
    : listedItems_(std::make_unique<TRSSListedItemCollection>()),
      xmlReader_(std::make_unique<XmlReader>())
{
}

TRSSParser::~TRSSParser() = default;

void TRSSParser::ParseStream(Stream* source)
{
    if (!source)
        throw Exception("Cannot parse a nil stream");
    {
        FileStream scratch("temp.rss", FileStream::Mode::Create);
        scratch.CopyFrom(*source);
    }
    ParseFile("temp.rss");
}

void TRSSParser::ParseFile(const std::string& name)
{
    if (name.empty())
        throw Exception("Must have a valid filename");
    currentDocument_ = xmlReader_->ParseFile(name);
    ParseDocument();
}

void TRSSParser::ParseDocument()
{
    if (!currentDocument_)
        return;
    kinds_.Clear();
    TRSSFilter filter;
    // The document element, not the last child: a comment or PI after the root must not
    // become the whole walk.
    XmlPtr<DOMTreeWalker> walker(currentDocument_->createTreeWalker(
        currentDocument_->getDocumentElement(),
        DOMNodeFilter::SHOW_ELEMENT | DOMNodeFilter::SHOW_ATTRIBUTE | DOMNodeFilter::SHOW_TEXT |
            DOMNodeFilter::SHOW_CDATA_SECTION,
        &filter, true));
    ListedItems().Clear();
    ParseNode(walker.get());
}

// A loop rather than one call per node, so that a long feed needs no deep stack.
void TRSSParser::ParseNode(DOMTreeWalker* walker)
{
    if (!walker)
        return;
    for (;;) {
        if (kinds_.Of(walker->getCurrentNode()) == ElementKind::ekItem) {
            ReadItem(*walker, ListedItems().Add());
            if (!MovePastSubtree(*walker))
                return;
        } else if (!walker->nextNode()) {
            return;
        }
    }
}

// Visits every visible child of the item; the walker ends where it started.
void TRSSParser::ReadItem(DOMTreeWalker& walker, TRSSListedItem& item)
{
    DOMNode* const itemNode = walker.getCurrentNode();
    for (DOMNode* child = walker.firstChild(); child; child = walker.nextSibling()) {
        if (child->getNodeType() != DOMNode::ELEMENT_NODE)
            continue;
        const ElementKind kind = kinds_.Of(child);
        if (IsField(kind))
            SetItemField(item, kind, FieldText(*child));
    }
    walker.setCurrentNode(itemNode);
}

// The field's text and CDATA children in order, unchanged. The filter shows every child of a
// field, so its own children are what the walker would visit, without the walker's cost.
std::string TRSSParser::FieldText(const DOMNode& field)
{
    std::u16string text;
    for (const DOMNode* part = field.getFirstChild(); part; part = part->getNextSibling()) {
        const auto type = part->getNodeType();
        if (type == DOMNode::TEXT_NODE || type == DOMNode::CDATA_SECTION_NODE)
            text += part->getNodeValue();
    }
    return ToUtf8(text);
}

DOMNodeFilter::FilterAction TRSSFilter::AcceptNode(const DOMNode* node) const
{
    if (NameIs(node, u"image"))
        return FILTER_REJECT;
    if (NameIs(node, u"item"))
        return FILTER_ACCEPT;
    const DOMNode* parent = node->getParentNode();
    if (!parent)
        return FILTER_SKIP;
    if (NameIs(parent, u"item") &&
        (NameIs(node, u"title") || NameIs(node, u"link") || NameIs(node, u"description")))
        return FILTER_ACCEPT;
    if (IsField(kinds_.Of(parent)))
        return FILTER_ACCEPT;
    return FILTER_SKIP;
}
