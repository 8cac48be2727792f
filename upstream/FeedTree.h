#pragma once

#include "XmlStreamReader.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A feed document as far as reading it needs: its elements, their attributes and their text,
// built as the parser reads. Nodes lie in one array in document order and their strings in one
// buffer, so that a document costs a few allocations, not one for every node.
class FeedTree : public XmlContentHandler {
public:
    using Node = std::uint32_t;
    static constexpr Node none = UINT32_MAX;

    // Room for a document of that many bytes, made before it is read.
    explicit FeedTree(std::size_t documentBytes);

    // The document element is node 0; a document that has none fails to read.
    Node Size() const { return static_cast<Node>(nodes_.size()); }
    bool IsElement(Node node) const { return nodes_[node].element; }
    // An element's qualified name; a text node's text, CDATA sections included.
    std::string_view Value(Node node) const { return Slice(nodes_[node].value); }
    // The name after any prefix.
    std::string_view LocalName(Node element) const;
    // The attribute's value; empty when it has none.
    std::string_view Attribute(Node element, std::string_view name) const;
    // The value of the first attribute whose name in lower case (ASCII) is lowerName.
    std::string_view AttributeIgnoringCase(Node element, std::string_view lowerName) const;
    // All the text inside node, as the DOM's text content.
    std::string TextOf(Node node) const;

    Node Parent(Node node) const { return nodes_[node].parent; }
    Node FirstChild(Node node) const { return nodes_[node].firstChild; }
    Node NextSibling(Node node) const { return nodes_[node].nextSibling; }
    // One past the last node inside node.
    Node End(Node node) const { return nodes_[node].end; }

    void StartElement(const char* name, const char** attributes) override;
    void EndElement() override;
    void Characters(std::string_view text) override;

private:
    struct Span {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
    };
    struct Entry {
        Span value;
        Node parent = none;
        Node firstChild = none;
        Node nextSibling = none;
        Node end = 0;
        std::uint32_t firstAttribute = 0;
        std::uint16_t attributeCount = 0;
        bool element = false;
    };
    struct AttributeSpans {
        Span name;
        Span value;
    };

    std::string_view Slice(Span span) const { return {strings_.data() + span.offset, span.length}; }
    Span Store(std::string_view text);
    Node Append(Entry entry);

    std::vector<Entry> nodes_;
    std::vector<AttributeSpans> attributes_;
    std::string strings_;
    struct Open {
        Node element;
        Node lastChild;
    };
    std::vector<Open> open_; // not a recursion: a hostile document may nest a million deep
};
