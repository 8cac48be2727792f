#include "FeedTree.h"

std::string_view FeedTree::LocalName(std::size_t element) const
{
    const std::string_view name = nodes_[element].name;
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string FeedTree::Attribute(std::size_t element, std::string_view name) const
{
    for (const auto& [attribute, value] : nodes_[element].attributes)
        if (attribute == name)
            return value;
    return {};
}

std::string FeedTree::TextOf(std::size_t node) const
{
    if (!nodes_[node].IsElement())
        return nodes_[node].text;
    std::string text;
    for (std::size_t inner = node + 1; inner < nodes_[node].end; ++inner)
        text += nodes_[inner].text;
    return text;
}

std::size_t FeedTree::Append(Node node)
{
    const std::size_t index = nodes_.size();
    if (!open_.empty()) {
        Open& parent = open_.back();
        node.parent = parent.element;
        (parent.lastChild == none ? nodes_[parent.element].firstChild
                                  : nodes_[parent.lastChild].nextSibling) = index;
        parent.lastChild = index;
    }
    nodes_.push_back(std::move(node));
    return index;
}

void FeedTree::StartElement(const char* name, const char** attributes)
{
    Node element;
    element.name = name;
    for (const char** attribute = attributes; *attribute; attribute += 2)
        element.attributes.emplace_back(attribute[0], attribute[1]);
    open_.push_back({Append(std::move(element)), none});
}

void FeedTree::EndElement()
{
    nodes_[open_.back().element].end = nodes_.size();
    open_.pop_back();
}

void FeedTree::Characters(std::string_view text)
{
    if (open_.empty())
        return;
    const std::size_t last = open_.back().lastChild;
    if (last != none && !nodes_[last].IsElement()) {
        nodes_[last].text += text;
        return;
    }
    Node node;
    node.text = text;
    node.end = nodes_.size() + 1;
    Append(std::move(node));
}
