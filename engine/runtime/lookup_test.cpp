/*
 * Exercises the name, value and index lookups against one small table with a repeated name and a
 * repeated value, so that first-match order shows in the results. A second table carries a
 * function pointer through a row and back.
 */
#include "engine/runtime/lookup.h"

#include <gtest/gtest.h>

#include "engine/runtime/status.h"

namespace {

int32_t CreateA()
{
    return 1;
}

// Value 1 appears under two names and ONE appears with two values, so both search directions have
// a duplicate to resolve.
const VlLookupRow kTable[] = {
    {.name = "ONE", .value = 1},      {.name = "TWO", .value = 2},
    {.name = "ALSO-ONE", .value = 1}, {.name = "ONE", .value = 99},  // shadowed by the first
    {.name = nullptr, .value = 0},
};

TEST(Lookup, FindsTheFirstRowByName)
{
    const char* name = nullptr;
    VlLookupValue value = 0;
    int32_t index = -1;
    ASSERT_EQ(VlLookupGet(kTable, "ONE", &name, &value, &index), VL_OK);
    // Compares addresses, not text: the lookup returns the table's own string.
    EXPECT_EQ(name, kTable[0].name);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(index, 0);
    ASSERT_EQ(VlLookupGet(kTable, "TWO", nullptr, nullptr, &index), VL_OK);
    EXPECT_EQ(index, 1);
    // Matching is case-sensitive, and the next check shows that a prefix such as ON is no match
    // either.
    EXPECT_EQ(VlLookupGet(kTable, "one", nullptr, nullptr, nullptr), VL_ERR_NOT_FOUND);
    EXPECT_EQ(VlLookupGet(kTable, "ON", nullptr, nullptr, nullptr), VL_ERR_NOT_FOUND);
    EXPECT_EQ(VlLookupGet(kTable, nullptr, nullptr, nullptr, nullptr), VL_ERR_NOT_FOUND);
    EXPECT_EQ(VlLookupGet(nullptr, "ONE", nullptr, nullptr, nullptr), VL_ERR_ARGUMENT);
}

TEST(Lookup, FindsTheFirstRowByValue)
{
    const char* name = nullptr;
    ASSERT_EQ(VlLookupGetKey(kTable, 1, &name), VL_OK);
    EXPECT_STREQ(name, "ONE");
    EXPECT_EQ(VlLookupGetKey(kTable, 3, &name), VL_ERR_NOT_FOUND);
    EXPECT_EQ(VlLookupGetKey(kTable, 2, nullptr), VL_OK);
    EXPECT_EQ(VlLookupGetKey(nullptr, 2, nullptr), VL_ERR_ARGUMENT);
}

TEST(Lookup, IndexStopsAtTheTerminator)
{
    uint32_t count = 0;
    ASSERT_EQ(VlLookupCount(kTable, &count), VL_OK);
    EXPECT_EQ(count, 4u);
    VlLookupValue value = 0;
    const char* name = nullptr;
    // Index 3 is the shadowed ONE row, which a search by name cannot reach.
    ASSERT_EQ(VlLookupGetByIndex(kTable, 3, &value, &name), VL_OK);
    EXPECT_EQ(value, 99);
    // Index 4 is the terminator's own position, which does not count as a row.
    EXPECT_EQ(VlLookupGetByIndex(kTable, 4, &value, &name), VL_ERR_NOT_FOUND);
    EXPECT_EQ(VlLookupGetByIndex(kTable, -1, &value, &name), VL_ERR_NOT_FOUND);
    EXPECT_EQ(VlLookupGetByIndex(nullptr, 0, &value, &name), VL_ERR_ARGUMENT);
    const VlLookupRow empty[] = {{.name = nullptr, .value = 0}};
    ASSERT_EQ(VlLookupCount(empty, &count), VL_OK);
    EXPECT_EQ(count, 0u);
}

TEST(Lookup, RowsCarryFunctionPointers)
{
    const VlLookupRow factories[] = {
        {.name = "A", .value = VlLookupFromPointer(&CreateA)},
        {.name = nullptr, .value = 0},
    };
    VlLookupValue v = 0;
    ASSERT_EQ(VlLookupGet(factories, "A", nullptr, &v, nullptr), VL_OK);
    // The template argument is the function type itself, so the cast yields a pointer that can be
    // called; the result 1 proves it is CreateA.
    EXPECT_EQ(VlLookupToPointer<int32_t()>(v)(), 1);
    static_assert(sizeof(VlLookupValue) == sizeof(void*), "a row value holds a pointer");
}

}  // namespace
