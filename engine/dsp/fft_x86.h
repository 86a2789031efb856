// x86 vector form of the fixed-point FFT and IFFT (fft.h): the radix-4 first
// pass on SSE2 lanes, the radix-4 passes on SSE2 or, where the processor has
// it (checked at run time), AVX2 lanes, bit for bit the plain form. The
// three-multiplication twiddle product is one pmaddwd per part, exact: with
// t0 = cos - sin and t1 = sin it is I(t0 + t1) + Q t1 and Q(t0 + t1) - I t1
// modulo 2^32. Uses the plain form's twiddle tables (read on first use).
// Never allocates; the radix-8 first pass stays scalar.
#pragma once

#include <cstdint>

#include "engine/dsp/fixed_point.h"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__)
#define VL_FFT_X86 1

// First radix-4 pass of an n-point transform (n = 16 .. 4096, a power of 4):
// in, read in bit-reversed order, to out.
void VlFftX86FirstPass4(const ComplexS16* in, ComplexS16* out, uint32_t n, bool inverse);
// The radix-4 passes from span firstSpan (4 for even log2 sizes, 8 for odd)
// up to n, in place on out.
void VlFftX86Passes(ComplexS16* out, uint32_t n, uint32_t firstSpan, bool inverse);
#endif
