/*
 * Tests the context registry through its public functions: replacement, capacity, name length,
 * exact comparison, null arguments and clearing. The tests share one process-wide table, so the
 * fixture empties it before and after each of them. The registered values are addresses of two
 * fixture integers, so comparing pointers shows which registration won.
 */
#include "engine/runtime/context.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/runtime/status.h"

namespace {

class Context : public ::testing::Test {
protected:
    void SetUp() override { VlContextClear(); }
    void TearDown() override { VlContextClear(); }
    int a_ = 1;
    int b_ = 2;
};

TEST_F(Context, RegisteringANameAgainReplacesItsValue)
{
    ASSERT_EQ(VlContextRegister("AGPS", &a_), VL_OK);
    ASSERT_EQ(VlContextRegister("AGPS", &b_), VL_OK);
    int* value = nullptr;
    ASSERT_EQ(VlContextGet("AGPS", &value), VL_OK);
    EXPECT_EQ(value, &b_);
    // Still only one row used: nine more distinct names fit.
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(VlContextRegister(("N" + std::to_string(i)).c_str(), &a_), VL_OK) << i;
    }
}

TEST_F(Context, AnEleventhDistinctNameDoesNotFit)
{
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(VlContextRegister(("NAME" + std::to_string(i)).c_str(), &a_), VL_OK) << i;
    }
    // A full table is reported with the same code as a name that is not found.
    EXPECT_EQ(VlContextRegister("ELEVENTH", &a_), VL_ERR_NOT_FOUND);
    // Existing names can still be replaced.
    EXPECT_EQ(VlContextRegister("NAME3", &b_), VL_OK);
}

TEST_F(Context, NamesUpToSixteenCharactersAreAccepted)
{
    // This name has exactly 16 characters and fills the row's 17 bytes with its terminator; the
    // next one has 17 and is refused.
    EXPECT_EQ(VlContextRegister("SIXTEEN_CHARS_OK", &a_), VL_OK);
    EXPECT_EQ(VlContextRegister("SEVENTEEN_CHARS_X", &a_), VL_ERR_ARGUMENT);
    void* value = nullptr;
    EXPECT_EQ(VlContextGet("SIXTEEN_CHARS_OK", &value), VL_OK);
    EXPECT_EQ(VlContextGet("SEVENTEEN_CHARS_X", &value), VL_ERR_NOT_FOUND);
}

TEST_F(Context, NamesCompareExactly)
{
    ASSERT_EQ(VlContextRegister("OUTPUT", &a_), VL_OK);
    void* value = nullptr;
    // A prefix, a longer name and another letter case each have to miss.
    EXPECT_EQ(VlContextGet("OUT", &value), VL_ERR_NOT_FOUND);
    EXPECT_EQ(VlContextGet("OUTPUTS", &value), VL_ERR_NOT_FOUND);
    EXPECT_EQ(VlContextGet("output", &value), VL_ERR_NOT_FOUND);
}

TEST_F(Context, NullArgumentsAreRefused)
{
    void* value = nullptr;
    EXPECT_EQ(VlContextRegister(nullptr, &a_), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlContextRegister("ROOT", nullptr), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlContextGet(nullptr, &value), VL_ERR_ARGUMENT);
    EXPECT_EQ(VlContextGet("ROOT", static_cast<void**>(nullptr)), VL_ERR_ARGUMENT);
}

TEST_F(Context, ClearFreesEveryRow)
{
    ASSERT_EQ(VlContextRegister("COMMMGR", &a_), VL_OK);
    EXPECT_EQ(VlContextClear(), VL_OK);
    void* value = nullptr;
    EXPECT_EQ(VlContextGet("COMMMGR", &value), VL_ERR_NOT_FOUND);
    // Ten new names fit only if the row that COMMMGR held was freed as well.
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(VlContextRegister(("R" + std::to_string(i)).c_str(), &a_), VL_OK);
    }
}

}  // namespace
