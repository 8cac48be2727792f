/*
 * Tests the Collection template. Add appends an element and returns it for filling, Items reads by
 * position, and Clear empties the collection. Any index outside 0 to Count()-1 throws an
 * Exception.
 */
#include "Collection.h"

#include <gtest/gtest.h>

namespace {
struct Entry {
    int value = 0;
};
} // namespace

TEST(Collection, AddKeepsOrderAndClearEmpties)
{
    Collection<Entry> list;
    EXPECT_EQ(list.Count(), 0);
    list.Add().value = 1;
    list.Add().value = 2;
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.Items(0).value, 1);
    EXPECT_EQ(list.Items(1).value, 2);
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
}

TEST(Collection, OutOfRangeRaisesListIndexError)
{
    Collection<Entry> list;
    list.Add();
    // -1 lies below the range, 1 equals Count() and 7 lies far past it, so each must throw a
    // message ending in the index in parentheses.
    for (int index : {-1, 1, 7}) {
        try {
            list.Items(index);
            FAIL() << index;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message,
                      "リストのインデックスが範囲を超えています (" + std::to_string(index) + ")");
        }
    }
}
