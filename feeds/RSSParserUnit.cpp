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

// Visits a subtree in document order, keeping the way down on a stack: asking a node for its
// parent costs the DOM a dynamic cast.
class SubtreeVisit {
public:
    explicit SubtreeVisit(const DOMNode& root) : node_(root.getFirstChild()), parent_(&root) {}

    // The node visited, or nothing once the whole subtree has been; and its parent.
    const DOMNode* Node() const { return node_; }
    const DOMNode* Parent() const { return parent_; }

    // Moves into the node's children when asked to and it has any, else past its subtree.
    void Next(bool intoChildren)
    {
        if (intoChildren) {
            if (const DOMNode* child = node_->getFirstChild()) {
                path_.push_back(parent_);
                parent_ = node_;
                node_ = child;
                return;
            }
        }
        while (!node_->getNextSibling()) {
            if (path_.empty()) {
                node_ = nullptr;
                return;
            }
            node_ = parent_;
            parent_ = path_.back();
            path_.pop_back();
        }
        node_ = node_->getNextSibling();
    }

private:
    const DOMNode* node_;
    const DOMNode* parent_;
    std::vector<const DOMNode*> path_;
};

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

void TRSSParser::ParseBytes(const std::string& bytes, const std::string& name)
{
    currentDocument_ = xmlReader_->ParseBytes(bytes, name);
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

// Reads the item's visible children as the walker's firstChild and nextSibling would reach
// them (a skipped node gives way to its children, a rejected one is passed over), straight
// from the tree: the walker's own moves search upwards from every node, which costs more than
// the rest of the walk. The walker stays on the item.
void TRSSParser::ReadItem(DOMTreeWalker& walker, TRSSListedItem& item)
{
    const DOMNodeFilter* const filter = walker.getFilter();
    const auto* const ownFilter = dynamic_cast<const TRSSFilter*>(filter);
    const DOMNodeFilter::ShowType shown = walker.getWhatToShow();
    const auto verdict = [&](const DOMNode* node, const DOMNode* parent) {
        if ((shown & (1ul << (node->getNodeType() - 1))) == 0)
            return DOMNodeFilter::FILTER_SKIP;
        if (ownFilter)
            return ownFilter->AcceptNode(node, parent);
        return filter ? filter->acceptNode(node) : DOMNodeFilter::FILTER_ACCEPT;
    };
    for (SubtreeVisit visit(*walker.getCurrentNode()); const DOMNode* node = visit.Node();) {
        const auto action = verdict(node, visit.Parent());
        if (action == DOMNodeFilter::FILTER_ACCEPT &&
            node->getNodeType() == DOMNode::ELEMENT_NODE) {
            const ElementKind kind = kinds_.Of(node);
            if (IsField(kind))
                SetItemField(item, kind, FieldText(*node));
        }
        visit.Next(action == DOMNodeFilter::FILTER_SKIP);
    }
}

// The field's whole text: its text and CDATA sections in document order, those inside its
// child elements included (a title with markup in it), unchanged.
std::string TRSSParser::FieldText(const DOMNode& field)
{
    std::u16string text;
    for (SubtreeVisit visit(field); const DOMNode* node = visit.Node();) {
        const auto type = node->getNodeType();
        const bool isText = type == DOMNode::TEXT_NODE || type == DOMNode::CDATA_SECTION_NODE;
        if (isText)
            text += node->getNodeValue();
        visit.Next(!isText);
    }
    return ToUtf8(text);
}

DOMNodeFilter::FilterAction TRSSFilter::AcceptNode(const DOMNode* node) const
{
    return AcceptNode(node, node->getParentNode());
}

DOMNodeFilter::FilterAction TRSSFilter::AcceptNode(const DOMNode* node, const DOMNode* parent) const
{
    if (NameIs(node, u"image"))
        return FILTER_REJECT;
    if (NameIs(node, u"item"))
        return FILTER_ACCEPT;
    if (!parent)
        return FILTER_SKIP;
    if (NameIs(parent, u"item") &&
        (NameIs(node, u"title") || NameIs(node, u"link") || NameIs(node, u"description")))
        return FILTER_ACCEPT;
    if (IsField(kinds_.Of(parent)))
        return FILTER_ACCEPT;
    return FILTER_SKIP;
}
