// One correlator channel of a capture request (FmSnapChannel) as the strip
// engines, the navigation's line-of-sight vectors and the engine core's
// capture request share it, and the strip layout constants. Uses nothing;
// never allocates.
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

constexpr uint32_t FM_SNAP_EXPECTED_BITS = VL_SNAP_EXPECTED_BITS;

// One correlator channel.
struct FmSnapChannel {
    uint32_t prn;                                 // 0: empty; written as a byte on a cleared channel
    float doppler;                                // Hz: aiding Doppler plus the helper's offset
    double codePhase;                             // chips, 0 to below 1023: start of the code window
    int16_t rangeMigration;                       // ms per half chip of code drift; 32767 none
    int16_t bitEdgeOffset;                        // the code millisecond: (range / c - 0.08 s) in ms, 0 outside -19..19
    int32_t expectedBitCount;                     // 60 with expected data bits, else 0
    uint8_t expectedBits[FM_SNAP_EXPECTED_BITS];  // 1 = +1, 255 = -1, 0 = none
    int32_t normalisation;                        // 3 significant bits; the chip's value after a normalised capture
    int32_t normalisation2;                       // first mode word: second hardware channel's shift (double-gate mode)
    uint8_t modeWords[8];
    uint32_t codeNco;  // code Doppler word, 24 significant bits
    uint8_t windowByte;
    float referenceCodePhase;  // chips: pseudo-range modulo one code period
};
static_assert(std::is_standard_layout_v<FmSnapChannel>);
