// The transform pair of every correlation engine: fixed-point FFT and IFFT of
// ComplexS16 samples, N = 4 .. 4096, radix-4 decimation in time with a radix-8
// first pass for odd log2 sizes. Each pass divides by its radix, so the output
// is the DFT divided by N and never outgrows the input. Uses the complex sample
// types; twiddles are Q14 constants built once before main. Never allocates,
// never saturates, never writes the input.
#pragma once

#include <cstdint>

#include "engine/dsp/fixed_point.h"

constexpr uint32_t kFftMaxPoints = 4096;   // header word of both twiddle tables
constexpr int32_t kFftTwiddleOne = 16384;  // Q14: 1.0 = 16384

// Twiddle pair of an angle: Q14 (cos - sin, sin), rounded half up.
struct FftTwiddle {
    int16_t t0;  // cos - sin
    int16_t t1;  // sin
};
static_assert(sizeof(FftTwiddle) == 4);

// Layout of both tables: header word (largest N), then per radix-4 pass in
// execution order, per j < span, the pairs of angles 2j.phi, j.phi, 3j.phi with
// phi = 2 pi / (4 span).
struct FftTrigTable {
    uint32_t maxPoints;
    FftTwiddle pairs[4092];
};
extern const FftTrigTable& TRIG_TABLE;    // even log2 sizes: spans 4, 16, 64, 256, 1024
extern const FftTrigTable& TRIG_TABLE_8;  // odd log2 sizes: spans 8, 32, 128, 512 (2040 pairs)
extern const int16_t T_Q14R_RAD8[2];      // Q14 1/sqrt(2) of the radix-8 pass: 11585, 11585

// out[m] = (1/N) sum in[n] e^(-2 pi i mn/N), N = 1 << log2Size. 0, or 1 with
// out untouched when N > 4096 or N < 4 (log2Size 0 and 1, for which no pass
// exists). out must not overlap in.
int32_t FFT(const ComplexS16* in, ComplexS16* out, uint32_t log2Size);
// Same with e^(+2 pi i mn/N): IFFT(FFT(x)) gives x/N.
int32_t IFFT(const ComplexS16* in, ComplexS16* out, uint32_t log2Size);
// 1024-point forward transform of the non-coherent search.
int32_t FFT10(const ComplexS16* in, ComplexS16* out);
// The plain scalar form of FFT (inverse false) and IFFT, the reference of the
// vector form the entry points run on x86.
int32_t VlFftPlain(const ComplexS16* in, ComplexS16* out, uint32_t log2Size, bool inverse);
