// GPS C/A Gold codes and the small signal-processing blocks the correlators
// share: phasor generators (16-bit table-driven, 8-bit recursive), the
// interpolation window and window multiply, peak and envelope finders and the
// vector normaliser. Uses the complex sample types. Never allocates.
#pragma once

#include <cstdint>

#include "engine/dsp/fixed_point.h"

constexpr int32_t kCaCodeChips = 1023;  // chips per C/A period (IS-GPS-200 3.3.2.3)
constexpr int32_t kCaPrnCount = 32;
constexpr int32_t kSinTableSize = 769;  // trunc(32766 sin(2 pi k/1024)), k = 0..768
constexpr int32_t kInterpolWindowSize = 32;

// G2 stages of each PRN (IS-GPS-200 Table 3-I), index PRN - 1.
extern const int16_t tap1[kCaPrnCount];
extern const int16_t tap2[kCaPrnCount];
extern const int16_t (&sin_table)[kSinTableSize];

// 1023 chips of PRN 1..32 as +1 (code bit 1) / -1 (code bit 0). Returns 1;
// -1 for a PRN outside 1..32 or a null out, nothing written.
int32_t Generate_Cacode1023(int32_t prn, int16_t* out);
int32_t cacode_find(int32_t prn, int16_t* out);  // same output, own tap copy
// One 10-stage register, feedback t1 xor t2, output stage 10 (3, 10: G1).
void Generate_Sec(int32_t t1, int32_t t2, int16_t* out);

// n phasors (cos, sin) * 32766 from sin_table with a 16-bit phase accumulator;
// the step is d * 65534 for d the folded fraction of (b - (a + 0.5)/8) / n.
void generate_exponent(ComplexS16* out, float a, float b, int32_t n);
// Same with d from -((x - 0.5) * 1.015625 / a) / n and Q10 output; returns the step.
// a = 0 or a non-finite x: nothing written, kExponentGenRefused (no step is that large).
constexpr int32_t kExponentGenRefused = INT32_MIN;
int32_t Generate_ExponentGen(ComplexS16* out, float x, float a, int32_t n);
// n ComplexS8 phasors (Q6) by recursive rotation with the Q14 step (c, s); output
// k is 64 e^(i (k + 2) theta). n <= 0 does nothing.
void Generate_Exp(int32_t c, int32_t s, int32_t n, ComplexS8* out);
// The same values, each part in a 16-bit slot.
void Generate_Exp_Optimized(int32_t c, int32_t s, int32_t n, ComplexS16* out);

// The 32-entry Q15 interpolation window.
void load_interpol_win(int16_t* w);
// out[k] = x[k] * w[k] >> 15 per part (Q15 real window).
void window_gen(const ComplexS16* x, const int16_t* w, ComplexS16* out, int32_t n);
// Largest I*I + Q*Q (32-bit) and its index; the later of equal values wins.
void find_max_abs_c(const ComplexS16* x, int32_t* maxOut, int16_t* indexOut, int32_t n);
// OR of the 16-bit magnitudes of n int16; 32767 when a -32768 was present.
int32_t max_msb_abs_c(const int16_t* x, int32_t n);
// Smallest s >= 1 with envelope * 2^s >= 8192 (0 for envelope 0 or above 8191);
// with mode 32767 the n values are shifted left by s in place.
int32_t scale_vector_new(int16_t* x, int32_t n, int32_t mode);
int32_t scale_vector_new2(int16_t* x, int32_t n, int32_t mode, int32_t target);
