#include "RssParserSupportUnit.h"

#include <gtest/gtest.h>

TEST(ClassifyElementName, WholeNameCaseIgnored)
{
    const struct {
        const char* name;
        ElementKind kind;
    } cases[] = {
        {"title", ElementKind::ekTitle},
        {"TITLE", ElementKind::ekTitle},
        {"Title", ElementKind::ekTitle},
        {"link", ElementKind::ekLink},
        {"Description", ElementKind::ekDescription},
        {"ITEM", ElementKind::ekItem},
        {"items", ElementKind::ekNone},
        {"itemx", ElementKind::ekNone},
        {"dc:title", ElementKind::ekNone},
        {"rdf:li", ElementKind::ekNone},
        {" title", ElementKind::ekNone},
        {"title ", ElementKind::ekNone},
        {"", ElementKind::ekNone},
        {"#text", ElementKind::ekNone},
        // Full-width letters are other characters, not another case.
        {"ｔｉｔｌｅ", ElementKind::ekNone},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClassifyElementName(c.name), c.kind) << c.name;
    EXPECT_EQ(sizeof(ElementKind), 1u);
    EXPECT_EQ(static_cast<int>(ElementKind::ekDescription), 4);
}

TEST(SetItemField, StoresIntoTheNamedFieldOnly)
{
    TRSSListedItem item;
    SetItemField(item, ElementKind::ekTitle, "T");
    SetItemField(item, ElementKind::ekLink, "L1");
    SetItemField(item, ElementKind::ekLink, "L2");
    SetItemField(item, ElementKind::ekDescription, "D");
    SetItemField(item, ElementKind::ekItem, "x");
    SetItemField(item, ElementKind::ekNone, "y");
    EXPECT_EQ(item.Title, "T");
    EXPECT_EQ(item.Link, "L2");
    EXPECT_EQ(item.Description, "D");
    SetItemField(item, ElementKind::ekLink, "");
    EXPECT_EQ(item.Link, "");
}

TEST(TRSSListedItemCollection, AddGivesEmptyItemsAndClearDropsThem)
{
    TRSSListedItemCollection items;
    EXPECT_EQ(items.Count(), 0);
    TRSSListedItem& first = items.Add();
    EXPECT_EQ(&items.Items(0), &first);
    EXPECT_TRUE(first.Title.empty() && first.Link.empty() && first.Description.empty());
    items.Add();
    items.Clear();
    EXPECT_EQ(items.Count(), 0);
}
