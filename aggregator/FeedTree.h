#pragma once

#include "XmlStreamReader.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A feed document as far as reading it needs: its elements, their attributes and their text,
// built as the parser reads, in one array in document order.
class FeedTree : public XmlContentHandler {
public:
    static constexpr std::size_t none = SIZE_MAX;

    struct Node {
        std::string name; // an element's qualified name; empty for text
        std::string text; // a text node's, CDATA sections included
        std::vector<std::pair<std::string, std::string>> attributes;
        std::size_t parent = none;
        std::size_t firstChild = none;
        std::size_t nextSibling = none;
        std::size_t end = 0; // one past the last node inside it
        bool IsElement() const { return !name.empty(); }
    };

    // The document element is node 0.
    std::size_t Size() const { return nodes_.size(); }
    const Node& operator[](std::size_t node) const { return nodes_[node]; }

    // The name after any prefix.
    std::string_view LocalName(std::size_t element) const;
    // The attribute's value; empty when it has none.
    std::string Attribute(std::size_t element, std::string_view name) const;
    // All the text inside node, as the DOM's text content.
    std::string TextOf(std::size_t node) const;

    void StartElement(const char* name, const char** attributes) override;
    void EndElement() override;
    void Characters(std::string_view text) override;

private:
    std::size_t Append(Node node);

    std::vector<Node> nodes_;
    struct Open {
        std::size_t element;
        std::size_t lastChild;
    };
    std::vector<Open> open_; // not a recursion: a hostile document may nest a million deep
};
