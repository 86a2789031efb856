// One correlator channel of a capture request (FmSnapChannel) as the strip
// engines read it, and the strip layout constants. The capture request is
// the engine core's; this is its channel record, field for field, until the
// core's own header holds it. Uses nothing; never allocates.
#pragma once

#include <cstdint>
#include <type_traits>

#include "engine/core/snap_request.h"

constexpr int32_t VL_SNAP_EXPECTED_BITS = 60;  // expected data bits per channel
constexpr int16_t VL_NO_MIGRATION = 32767;     // range-migration period: none
constexpr int32_t VL_STRIP_MAX_GATES = 50;     // range gates per channel
constexpr int32_t VL_STRIP_MIN_MS = 20;        // strip length limits
constexpr int32_t VL_STRIP_MAX_MS = 4096;
constexpr int32_t VL_ERR_STRIP_ARGUMENT = -2049;  // argument out of range (strip operations)
constexpr int32_t VL_ERR_NOT_DETECTED = -27;      // satellite not detected

static_assert(std::is_standard_layout_v<FmSnapChannel>);
