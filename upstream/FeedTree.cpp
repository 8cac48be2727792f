/*
 * Builds a flat tree of a parsed document from StartElement, Characters and EndElement calls made
 * in document order. Nodes are stored in the order they start, so an element's descendants are the
 * indexes after it up to its end; names, values and text share one strings_ buffer addressed by
 * 32-bit spans, each element's attributes form one run in attributes_, and open_ tracks the open
 * elements and their last child for linking siblings.
 */
#include "FeedTree.h"

#include "Exception.h"
#include "Text.h"

#include <limits>

FeedTree::FeedTree(std::size_t documentBytes)
{
    // Guesses from real feeds, whose nodes average some forty bytes; pages never touched cost
    // nothing.
    nodes_.reserve(documentBytes / 32 + 16);
    strings_.reserve(documentBytes + 64);
}

std::string_view FeedTree::LocalName(Node element) const
{
    const std::string_view name = Value(element);
    const auto colon = name.find(':');
    // atom:link gives link; a name without a colon is its own local name.
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view FeedTree::Attribute(Node element, std::string_view name) const
{
    const Entry& entry = nodes_[element];
    for (std::uint32_t i = 0; i < entry.attributeCount; ++i) {
        const AttributeSpans& attribute = attributes_[entry.firstAttribute + i];
        if (Slice(attribute.name) == name)
            return Slice(attribute.value);
    }
    // An absent attribute and one with an empty value both give an empty view.
    return {};
}

std::string_view FeedTree::AttributeIgnoringCase(Node element, std::string_view lowerName) const
{
    const Entry& entry = nodes_[element];
    for (std::uint32_t i = 0; i < entry.attributeCount; ++i) {
        const AttributeSpans& attribute = attributes_[entry.firstAttribute + i];
        // Only the stored name is lowered, so lowerName must already be lower case.
        if (LowerAscii(std::string(Slice(attribute.name))) == lowerName)
            return Slice(attribute.value);
    }
    return {};
}

std::string FeedTree::TextOf(Node node) const
{
    if (!IsElement(node))
        return std::string(Value(node));
    std::string text;
    // For <a>x<b>y</b></a>, a is 0, x 1, b 2, y 3 and the end of a is 4, so the text of a is xy.
    for (Node inner = node + 1; inner < End(node); ++inner)
        if (!IsElement(inner))
            text += Value(inner);
    return text;
}

FeedTree::Span FeedTree::Store(std::string_view text)
{
    if (strings_.size() + text.size() > std::numeric_limits<std::uint32_t>::max())
        throw Exception("The document holds too much text");
    const Span span{static_cast<std::uint32_t>(strings_.size()),
                    static_cast<std::uint32_t>(text.size())};
    strings_ += text;
    return span;
}

FeedTree::Node FeedTree::Append(Entry entry)
{
    if (nodes_.size() >= none)
        throw Exception("The document holds too many elements");
    const auto index = static_cast<Node>(nodes_.size());
    if (!open_.empty()) {
        Open& parent = open_.back();
        entry.parent = parent.element;
        (parent.lastChild == none ? nodes_[parent.element].firstChild
                                  : nodes_[parent.lastChild].nextSibling) = index;
        parent.lastChild = index;
    }
    nodes_.push_back(entry);
    return index;
}

void FeedTree::StartElement(const char* name, const char** attributes)
{
    Entry element;
    element.element = true;
    element.value = Store(name);
    element.firstAttribute = static_cast<std::uint32_t>(attributes_.size());
    for (const char** attribute = attributes; *attribute; attribute += 2) {
        if (element.attributeCount == std::numeric_limits<std::uint16_t>::max())
            throw Exception("An element has too many attributes");
        attributes_.push_back({Store(attribute[0]), Store(attribute[1])});
        ++element.attributeCount;
    }
    open_.push_back({Append(element), none});
}

void FeedTree::EndElement()
{
    // Every node appended since the matching StartElement lies inside this one, so Size() here is
    // one past its last descendant.
    nodes_[open_.back().element].end = Size();
    open_.pop_back();
}

void FeedTree::Characters(std::string_view text)
{
    if (open_.empty())
        return;
    // The open text node's text is always the last in the buffer: it grows where it lies.
    if (const Node last = open_.back().lastChild; last != none && !IsElement(last)) {
        Store(text);
        nodes_[last].value.length += static_cast<std::uint32_t>(text.size());
        return;
    }
    Entry node;
    node.value = Store(text);
    // Size() before Append is the index this node gets, so its end marks it as having no
    // descendants.
    node.end = Size() + 1;
    Append(node);
}
