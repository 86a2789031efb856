// Spectrum and strip helpers the correlators may use: the float comparator,
// the empty table loaders, row copy and per-field walker, square law, spectral
// peak with its SNR, data-bit removal and the FFT frequency estimate, the
// rectangle nullifier and the circular row shift. Uses the FFT, the heap sort,
// the phasor helpers and the runtime's work pads. Never allocates: scratch is
// carved from the caller's pad.
#pragma once

#include <cstdint>

#include "engine/dsp/fixed_point.h"

constexpr int32_t VL_ERR_SP_NO_PEAK = -35;         // the spectrum is all zero
constexpr int32_t kSpSnrNoiseShareMilli = 950;     // noise: the lowest 95 % of the powers
constexpr int32_t kSpFrequencyScaleTarget = 8192;  // envelope of the normalised input

// Float comparator of the heap sort: 1 when *a > *b, -1 when *a < *b, else 0.
int32_t Compare(const void* a, const void* b);
// Empty loaders: the first returns 0, the second its argument.
int32_t load_ConvTable4Bit(void* table);
void* load_UnpackTable4Bit(void* table);
// Copies len int16 of row col of a matrix of rows len long.
void read_dma_col(const int16_t* matrix, int16_t* dst, int32_t col, int32_t len);
// Calls fn(a, b) n times, a advancing by strideA bytes and b by strideB. 0, or
// -1 for a null a, b or fn.
using VlObjectFieldFn = void (*)(void* a, const void* b);
int32_t ObjectFieldGet(void* a, const void* b, int32_t n, int32_t strideB, int32_t strideA, VlObjectFieldFn fn);
// dst[k] = src[k]^2 by the fixed-point complex multiply (rounded, >> frac).
// 0, or -1 for null pointers or n < 0.
int32_t SpSquareLaw(VlFixedComplex* dst, const ComplexS16* src, int32_t n, int32_t frac);

// The largest squared norm of a spectrum (the first of equal ones), its index
// and value, and the SNR of that peak over the mean of the lowest 95 % of the
// sorted powers (at least one), in thousandths of a dB, rounded.
struct SpPeak {
    int64_t power;  // I*I + Q*Q
    int32_t index;
    ComplexS16 value;
    int32_t snrMilliDb;
};
// Scratch: n doubles from the pad, which it gives back on return. 0; -1 for null pointers or n <= 0; -3 for a
// short pad; -35 when the noise mean is 0 (no SNR can be given).
int32_t SpGetMaxPowerAndSNR(SpPeak* pPeak, const ComplexS16* spectrum, int32_t n, uint8_t** workPadCursor,
                            uint32_t* workPadRemaining);

// Data bits over a sample sequence: sample k lies in bit (k + phase) /
// samplesPerBit. Levels come from bits (non-zero: 1) or, when bits is null,
// from bit detection's transition flags as SpDiff2NormalBits rebuilds them
// (bit 0 at level 0, a flag of 1 toggling the next bit).
struct SpBitPattern {
    int32_t samplesPerBit;       // > 0
    int32_t phase;               // 0 .. samplesPerBit - 1
    const uint8_t* bits;         // one per bit, or null
    const uint8_t* transitions;  // one per bit after the first, used when bits is null
};
// x[k] *= 2 bit - 1 (a part of -32768 negated saturates to 32767). 0, or -1 for
// a null x or pattern, no bits and no transitions, or a bad period or phase.
int32_t SpBitsStripOff(ComplexS16* x, int32_t n, const SpBitPattern* pattern);
// The frequency of the strongest line of x (Hz): the bits stripped (pattern
// may be null), normalised to an envelope of 8192, zero-padded to 2^log2Size,
// transformed (FFT); bins above N/2 are negative frequencies. Scratch: 2 N
// samples from the pad, given back on return. 0; -1 for bad arguments or n > N; -3 for a short pad
// or a refused size; -35 when the spectrum has no peak.
int32_t SpFrequencyEstimation(float* pFreqHz, const ComplexS16* x, int32_t n, const SpBitPattern* pattern,
                              float sampleRateHz, uint32_t log2Size, uint8_t** workPadCursor,
                              uint32_t* workPadRemaining);

// dst = src (rows x cols int32, dst may be src) with rows row - halfRows ..
// row + halfRows and columns col - halfCols .. col + halfCols zeroed, both
// wrapping around. 0, or -1 for null pointers, a size <= 0, a centre outside
// the matrix or a negative half size.
int32_t SpNullify(int32_t* dst, const int32_t* src, int32_t rows, int32_t cols, int32_t row, int32_t col,
                  int32_t halfRows, int32_t halfCols);
// dst[(i + shift) mod count] = src[i] for elements of elementBytes bytes. With a
// pad (cursor non-null) src is copied first, so dst may equal src; the copy is
// the pad's only use and ends with the call. 0; -1 for null pointers, count or
// elementBytes <= 0, or dst == src without a pad; -3 for a short pad.
int32_t SpCircShift(void* dst, const void* src, int32_t count, int32_t elementBytes, int32_t shift,
                    uint8_t** workPadCursor, uint32_t* workPadRemaining);
