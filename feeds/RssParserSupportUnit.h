#pragma once

#include "Collection.h"

#include <cstdint>
#include <string>

// One headline of a feed.
class TRSSListedItem {
public:
    std::string Title;
    std::string Link;
    std::string Description;
};

// The headline items of the last feed parsed. Its item class is fixed by its type.
class TRSSListedItemCollection : public Collection<TRSSListedItem> {};

enum class ElementKind : std::uint8_t {
    ekNone = 0,
    ekItem = 1,
    ekTitle = 2,
    ekLink = 3,
    ekDescription = 4,
};

// Whole name, case ignored: "title", "link", "description", "item", or none of them.
ElementKind ClassifyElementName(const std::string& name);

// Stores text into the field that kind names; item and none leave the item unchanged.
void SetItemField(TRSSListedItem& item, ElementKind kind, const std::string& text);
