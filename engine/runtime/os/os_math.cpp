/*
 * Stateless wrappers over the C math library that write through an output pointer and return a
 * status, refusing a null output before any work.
 */
#include "engine/runtime/os/os_math.h"

#include <cmath>

#include "engine/runtime/status.h"

int32_t VlOsMathAbs(double x, double* pResult)
{
    if (pResult == nullptr) return VL_ERR_ARGUMENT;
    *pResult = std::fabs(x);
    return VL_OK;
}

int32_t VlOsMathFloor(double x, double* pResult)
{
    if (pResult == nullptr) return VL_ERR_ARGUMENT;
    *pResult = std::floor(x);
    return VL_OK;
}

int32_t VlOsMathMod(double x, double y, double* pResult)
{
    if (pResult == nullptr) return VL_ERR_ARGUMENT;
    *pResult = std::fmod(x, y);
    return VL_OK;
}

int32_t VlOsMathDoubleToS64(double x, int64_t* pResult)
{
    if (pResult == nullptr) return VL_ERR_ARGUMENT;
    // 2^63 is exact as a double but INT64_MAX is not, so the upper test is >= against 2^63. The
    // lower one is a strict <, because -2^63 itself still fits in an int64_t.
    constexpr double kTwo63 = 9223372036854775808.0;
    if (std::isnan(x)) {
        *pResult = 0;
    } else if (x >= kTwo63) {
        *pResult = INT64_MAX;
    } else if (x < -kTwo63) {
        *pResult = INT64_MIN;
    } else {
        *pResult = static_cast<int64_t>(x);
    }
    return VL_OK;
}
