// The inner loop of the non-coherent search on 1024-sample columns: clearing,
// unpacking Packed4Complex columns (with a circular shift), the spectrum multiply,
// a split-radix 1024-point inverse FFT with halving butterflies, and magnitude
// accumulation. Each vector kernel has a plain form (the reference) and, under
// __ARM_NEON, a NEON form, on x86 SSE2 and AVX2 forms (fft_vector_x86.h), all
// with the same values; the unsuffixed names pick the fastest the processor
// runs. Uses the sample types and nibble packing. Never allocates or checks buffers.
#pragma once

#include <cstdint>

#include "engine/dsp/fixed_point.h"

constexpr int32_t kFftVectorPoints = 1024;
constexpr int32_t kFftVectorUnpackShift = 11;  // nibble << 11: 4-bit sample to 16 bits

// Split-radix cosine table of size n: trunc(32767 cos(2 pi i / n)), i = 0..n/2
// (the entries above n/4 mirror those below). Q15: 1.0 = 32768.
const int16_t* VlFftVectorCosTable(int32_t n);  // n = 32 .. 1024, else null
// Scatter of the inverse transform in compressed form.
extern const uint8_t (&g_ifft_revtab_1024_tab1)[256];  // P(4m)
extern const uint8_t (&g_ifft_revtab_1024_tab2)[256];  // P(4m + 2) - 256
// Split-radix input position of sample i in a transform of size n (n a power of 2).
int32_t VlFftVectorSplitRadixPosition(int32_t i, int32_t n);
// Leaf of m = 16 or 8 samples: position in its block of radix-2 stage input r.
const uint8_t* VlFftVectorLeafOrder(int32_t m);

// 2048 bytes at p to zero.
void ClearDatabuff2048byte_neon(void* p);
// Column `column` (matrix + 1024 column) to 1024 ComplexS16, nibbles << 11.
void SIMD_UnpackCol4To16_neon_asm(const Packed4Complex* matrix, ComplexS16* dst, int32_t column);
// Sample k to dst[(k + shift) mod 1024]: needs |shift| spare samples beside dst
// on the side the shift points to. `spare` (the unpack shift, 11) is not read.
void SIMD_UnpackCol16_neon(const Packed4Complex* matrix, ComplexS16* dst, int32_t column, int32_t spare, int16_t shift);
// a[k] *= b[k] (not conjugated), parts >> 9, for n/4 groups of four. Returns 0.
int32_t CmplxMult_16Bitx16Bit_result_16Bit_neon(ComplexS16* a, const ComplexS16* b, int32_t n);
// a[k] *= b[k], parts >> *shiftPointer (0..16); n <= 0 does nothing.
void CmplxMult_16Bitx16Bit_result_16Bit(ComplexS16* a, const ComplexS16* b, int16_t n, const int32_t* shiftPointer);
// dst[m] = (1/1024) sum src[n] e^(+2 pi i mn/1024); dst must not overlap src.
void IFFT_1024_neon(const ComplexS16* src, ComplexS16* dst);
// acc[k] = sat16(acc[k] + ((sat16(8 big) + 3 small) >> 3)), big/small of |I|, |Q|.
void AddCol_16Util1024_neon(int16_t* acc, const ComplexS16* src);
// General accumulation: shiftOffset = shift | offset << 16, countStart = count | start << 16
// (start a byte offset into acc, offset a 16-bit position shift into src). Each
// estimate is shifted left by the signed 16-bit shift, right when it is negative.
void AddCol_16UtilASM(int16_t* acc, const ComplexS16* src, uint32_t shiftOffset, uint32_t countStart);
void AddCol_16UtilODDASM(int16_t* acc, const ComplexS16* src, uint32_t shiftOffset, uint32_t countStart);
// acc[n] += magnitude(src[(n - m) mod 1024]) >> shift (0 <= shift < 32), the
// magnitude big + 3 small / 8 of |I|, |Q|; a sum reaching 32768, or a part of
// -32768, stores 32000 (the search's accumulation under code migration).
void AddCol_16UtilMigrated(int16_t* acc, const ComplexS16* src, int32_t m, int32_t shift);
// One cell of it.
inline int16_t VlFftVectorMigratedCell(int16_t acc, ComplexS16 v, int32_t shift)
{
    const int32_t a = v.re < 0 ? -static_cast<int32_t>(v.re) : v.re;
    const int32_t b = v.im < 0 ? -static_cast<int32_t>(v.im) : v.im;
    const int32_t big = a > b ? a : b, small = a > b ? b : a;
    const int32_t sum = acc + ((big + (3 * small) / 8) >> shift);
    return (v.re == -32768 || v.im == -32768 || sum >= 32768) ? int16_t{32000} : static_cast<int16_t>(sum);
}
// Packs 1024 samples into column `column` with rounding 2^(shift-1).
void SIMD_PackCol16(const ComplexS16* src, Packed4Complex* matrix, int32_t column, int32_t shift);

// The forms, called explicitly by the tests and benchmarks.
void VlFftVectorClearPlain(void* p);
void VlFftVectorUnpackPlain(const Packed4Complex* column, ComplexS16* dst);
int32_t VlFftVectorMultPlain(ComplexS16* a, const ComplexS16* b, int32_t n);
void VlFftVectorIfftPlain(const ComplexS16* src, ComplexS16* dst);
void VlFftVectorAddColPlain(int16_t* acc, const ComplexS16* src);
void VlFftVectorAddColMigratedPlain(int16_t* acc, const ComplexS16* src, int32_t m, int32_t shift);
#if defined(__ARM_NEON)
void VlFftVectorClearNeon(void* p);
void VlFftVectorUnpackNeon(const Packed4Complex* column, ComplexS16* dst);
int32_t VlFftVectorMultNeon(ComplexS16* a, const ComplexS16* b, int32_t n);
void VlFftVectorIfftNeon(const ComplexS16* src, ComplexS16* dst);
void VlFftVectorAddColNeon(int16_t* acc, const ComplexS16* src);
#endif
