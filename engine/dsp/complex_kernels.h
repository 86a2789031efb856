// Vector kernels between the correlators' transforms: complex multiplies of
// ComplexS16 blocks by replicas or phasors, powers of transform rows, block
// sums, maxima and the 16/32-bit rescaling. Each processes two, four or eight
// samples per step, which fixes how counts round. Uses the sample types.
// Never allocates, never checks buffers beyond the counts.
#pragma once

#include <cstdint>

#include "engine/dsp/fixed_point.h"

// Products are a*b (not conjugated) from 32-bit products, parts >> shift, low 16 bits.
// packed = shift + 256 * count; at least one sample; dst may equal src.
void CmplxMult_16Bitx16Bit_result_16BitSA(const ComplexS16* src, const ComplexS16* b, ComplexS16* dst, uint32_t packed);
// In place, two samples per step (n rounded up to even).
void CmplxMultWithShiftS16A(ComplexS16* a, const ComplexS16* b, int32_t n, int32_t shift);
// In place, n samples; n <= 0 does nothing.
void CmplxMultWithShiftS16(ComplexS16* a, const ComplexS16* b, int32_t n, int32_t shift);

// dst[j] = |src[n + j]|^2 >> 2 (k - 16), j < n (n even, k >= 16); dst may be src.
void AbsoluteOfFftRow(const void* src, int32_t* dst, int32_t n, int32_t k);
// rows[(k + 2) n + i] += rows[i], four per step.
void SumRowOfAbs(int32_t* rows, int32_t n, int32_t k);
// Running maximum from start over 8 words per step, ceil(n/4) steps (at least
// one); a negative word counts as its ones' complement. *out after every step.
void FindMaxAbsValOf32arr(const int32_t* src, int32_t* out, int32_t n, int32_t start);
// dst[i] = src[i] << shift, eight words per step for ceil(n/4) steps.
void ScaleUPto32(const int32_t* src, int32_t* dst, int32_t n, int32_t shift);
// 32-bit complex to ComplexS16, parts >> shift kept to 16 bits (no saturation),
// four samples per step for ceil(2n/4) steps; dst may be src.
void ScaleDownto16(void* dst, const int32_t* src, int32_t n, int32_t shift);

void AbsValueAsm(int32_t* out, int32_t i, int32_t q);  // i*i + q*q
// One data byte per 32-bit complex sample: 255 complements both words, 0 clears them.
void Mult_by_Data_BitsUtil(const uint8_t* bits, int32_t* samples, int32_t n);
