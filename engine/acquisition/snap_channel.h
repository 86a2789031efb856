// One correlator channel of a capture request (FmSnapChannel) as the strip
// engines read it, and the strip layout constants. The capture request is
// the engine core's; this is its channel record, field for field, until the
// core's own header holds it. Uses nothing; never allocates.
#pragma once

#include <cstdint>
#include <type_traits>

constexpr int32_t VL_SNAP_EXPECTED_BITS = 60;  // expected data bits per channel
constexpr int16_t VL_NO_MIGRATION = 32767;     // range-migration period: none
constexpr int32_t VL_STRIP_MAX_GATES = 50;     // range gates per channel
constexpr int32_t VL_STRIP_MIN_MS = 20;        // strip length limits
constexpr int32_t VL_STRIP_MAX_MS = 4096;
constexpr int32_t VL_ERR_STRIP_ARGUMENT = -2049;  // argument out of range (strip operations)
constexpr int32_t VL_ERR_NOT_DETECTED = -27;      // satellite not detected

struct FmSnapChannel {
    uint32_t prn;                                 // 0: no satellite; written as a byte on a cleared channel
    float doppler;                                // Hz
    double codePhase;                             // chips: code phase of the strip's memory gate 0
    int16_t rangeMigration;                       // ms per one-gate move, sign = direction; 32767 none
    int16_t bitEdgeOffset;                        // ms, -20..20 (the code millisecond of the request)
    int32_t expectedBitCount;                     // 60 when expected bits are given, else 0
    uint8_t expectedBits[VL_SNAP_EXPECTED_BITS];  // 1 = +1, 255 = -1, 0 = none
    int32_t normalisation;                        // shift: amplitudes x 2^-shift, powers x 4^-shift
    int32_t normalisation2;                       // second hardware channel's shift (double-gate mode)
    uint8_t modeWords[8];
    uint32_t codeNco;  // code Doppler word, 24 bits
    uint8_t windowByte;
    float referenceCodePhase;  // chips: pseudo-range modulo 1 ms
};
static_assert(std::is_standard_layout_v<FmSnapChannel>);
