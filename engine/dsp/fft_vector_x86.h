// x86 vector forms of the non-coherent search's column kernels: the column
// unpack, the spectrum multiply, the 1024-point inverse transform and the
// 1-k accumulation, on SSE2 (every x86-64 has it) and AVX2 (chosen at run
// time, compiled through target attributes). Each gives its plain form's values
// bit for bit. Uses the plain forms' tables and the repack unpacker. Never
// allocates; never runs an AVX2 form on a processor that lacks it.
#pragma once

#include <cstdint>

#include "engine/dsp/fixed_point.h"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__)
#define VL_FFT_VECTOR_X86 1

// True when the processor runs the AVX2 forms.
bool VlFftVectorHasAvx2();

void VlFftVectorUnpackSse2(const Packed4Complex* column, ComplexS16* dst);
int32_t VlFftVectorMultSse2(ComplexS16* a, const ComplexS16* b, int32_t n);
void VlFftVectorIfftSse2(const ComplexS16* src, ComplexS16* dst);
void VlFftVectorAddColSse2(int16_t* acc, const ComplexS16* src);
void VlFftVectorAddColMigratedSse2(int16_t* acc, const ComplexS16* src, int32_t m, int32_t shift);
// 1024 samples to nibble pairs (SIMD_PackCol16's arithmetic), 0 <= shift < 32.
void VlFftVectorPackSse2(const ComplexS16* src, Packed4Complex* dst, int32_t rounding, int32_t shift);

// Call only when VlFftVectorHasAvx2().
int32_t VlFftVectorMultAvx2(ComplexS16* a, const ComplexS16* b, int32_t n);
void VlFftVectorIfftAvx2(const ComplexS16* src, ComplexS16* dst);
void VlFftVectorAddColAvx2(int16_t* acc, const ComplexS16* src);
void VlFftVectorAddColMigratedAvx2(int16_t* acc, const ComplexS16* src, int32_t m, int32_t shift);
#endif
