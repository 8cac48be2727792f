/*
 * Maps element names to kinds and stores a field's text into the matching headline field. The
 * parser classifies each element name with the first function and fills its items with the second.
 */
#include "RssParserSupportUnit.h"

#include "Text.h"

ElementKind ClassifyElementName(const std::string& name)
{
    static const struct {
        const char* word;
        ElementKind kind;
    } words[] = {
        {"title", ElementKind::ekTitle},
        {"link", ElementKind::ekLink},
        {"description", ElementKind::ekDescription},
        {"item", ElementKind::ekItem},
    };
    for (const auto& entry : words) {
        // Case is ignored, so "Title" and "TITLE" both give ekTitle.
        if (SameTextIgnoringCase(name, entry.word))
            return entry.kind;
    }
    return ElementKind::ekNone;
}

void SetItemField(TRSSListedItem& item, ElementKind kind, const std::string& text)
{
    switch (kind) {
    case ElementKind::ekTitle:
        item.Title = text;
        break;
    case ElementKind::ekLink:
        item.Link = text;
        break;
    case ElementKind::ekDescription:
        item.Description = text;
        break;
    case ElementKind::ekItem:
    case ElementKind::ekNone:
        break;
    }
}
