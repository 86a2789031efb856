/*
 * Checks the error mapping from two sides: chosen numbers against their expected codes, and a
 * count over the whole table that catches extra or lost entries.
 */
#include "engine/runtime/os/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "engine/runtime/status.h"

namespace {

TEST(OsError, MapsErrorNumbersThroughTheTable)
{
    struct Case {
        int32_t osError;
        int32_t code;
    };
    // The last rows probe the edges: 124 is the final table entry, while 125, 4000 and -1 lie
    // outside.
    const Case cases[] = {
        {0, VL_OK},
        {ENOENT, VL_ERR_FILE_NOT_FOUND},
        {ENOMEM, VL_ERR_NO_MEMORY},
        {EACCES, VL_ERR_ACCESS},
        {EEXIST, VL_ERR_EXISTS},
        {EINVAL, VL_ERR_ARGUMENT},
        {ELIBACC, VL_ERR_ACCESS},
        {ELIBBAD, VL_ERR_ACCESS},
        {ETIMEDOUT, VL_ERR_TIMEOUT},
        {EPERM, VL_ERR_FAILED},
        {EINTR, VL_ERR_FAILED},
        {EAGAIN, VL_ERR_FAILED},
        {ENOSPC, VL_ERR_FAILED},
        {124, VL_ERR_FAILED},
        {125, VL_ERR_FAILED},
        {4000, VL_ERR_FAILED},
        {-1, VL_ERR_FAILED},
    };
    for (const Case& c : cases) EXPECT_EQ(ConvertError(c.osError), c.code) << "errno " << c.osError;
}

TEST(OsError, OnlyTheListedNumbersHaveTheirOwnCodes)
{
    int special = 0;
    for (int32_t e = 0; e < 125; e++) {
        if (ConvertError(e) != VL_ERR_FAILED) special++;
    }
    EXPECT_EQ(special, 9);  // 0 and the eight listed error numbers
    // The table is indexed with literal numbers, so a platform that numbers these errors
    // differently must fail to compile.
    static_assert(ETIMEDOUT == 110 && ELIBACC == 79 && ELIBBAD == 80, "Linux numbering");
}

}  // namespace
