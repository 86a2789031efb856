// The spare sample movers: 1-bit raw words to ComplexS16 rows or one sample per
// half, one-bit-per-half reshaping, migrated and column unpacking, packed-word
// 16-to-4 row packers, the eight-row and nibble-row packers, the older strip
// unpacker. Vector kernels have a plain form (the reference, also the tail) and
// NEON and SSE2 forms; the unsuffixed names pick one. Uses the sample packing
// helpers. Never allocates, never checks buffer sizes: callers size them.
#pragma once

#include <cstdint>

#include "engine/dsp/fixed_point.h"

constexpr int32_t kRepackRows1Bit = 8;  // 1-bit samples per 16-bit raw word

// Eight rows of n samples (row k at dst + k n): word i = raw16[index + i step]
// gives sample i of row k from bits 2k (I) and 2k + 1 (Q); levels +-16384, a
// set bit negative. n <= 0 does nothing.
void unpack_rows_1BitU(const uint16_t* raw16, ComplexS16* dst, int32_t index, int32_t n, int16_t step);
// One sample per 16-bit half: I from bit 0, Q from bit 8, levels +-16384, a set
// bit negative. count samples in whole 32-bit words, at least one word.
void unpack_rows_1BitII(const uint16_t* src16, ComplexS16* dst, int32_t count);
// Raw word p = src16[p step], p < B, spread into eight rows of B 16-bit words
// (row r at dst + r B): its bit pairs 0-1, 2-3, 4-5, 6-7 go to rows 4, 5, 6, 7
// and 8-9 ... 14-15 to rows 0 ... 3, each as I in bit 0 and Q in bit 8, added.
void ReshapeMtrixUtil(const uint16_t* src16, uint16_t* dst, int32_t B, int32_t step);

// dst[i] = src[offset + i - start] unpacked and shifted left, i = start..end-1.
// offsetShift = offset (24 bits) | shift << 24; startEnd = start | end << 16
// (signed 16-bit each). Shifts of 16 and more give 0.
void UnpackColWithMigration16UtilASM(const Packed4Complex* src, ComplexS16* dst, uint32_t offsetShift,
                                     uint32_t startEnd);

// The column unpacker of the non-coherent search's 16-bit path: the 1024 bytes of
// column column to ComplexS16, shifted left by shift (UnpackCol4To16).
void SIMD_UnpackCol16(const Packed4Complex* matrix, ComplexS16* dst, int32_t column, int32_t shift);
// n bytes to ComplexS16 shifted left by shift (16 and more give 0), by the
// selected vector form; UnpackCol4To16 runs on it.
void VlRepackUnpackBytes(const Packed4Complex* src, ComplexS16* dst, int32_t n, int32_t shift);

// PackRow16bit_To_4bitUtil with its arguments in words: bounds = start | end << 16,
// packed = rounding (unsigned 16) | shift (4 bits) << 16; four samples per
// step (the count rounded up to four); src[f] packed to dst[1024 f].
void PackRow16bit_To_4bitUtilAsm(const ComplexS16* src, Packed4Complex* dst, uint32_t bounds, uint32_t packed);
// Packs its arguments into the words of PackRow16bit_To_4bitUtilAsm.
void PackRow16bit_To_4bitAsmUtil(const ComplexS16* src, Packed4Complex* dst, int32_t rounding, int32_t shift,
                                 int16_t start, int16_t end);
// For f = start..end-1: Pack16bit_to_4bit_routine(src + f, dst + 2 f, ...).
void PackRow16bit_To_4bitUtilII(const ComplexS16* src, uint32_t* dst, int32_t rounding, int32_t shift, int16_t start,
                                int16_t end);
// Sample 0 of eight rows 1024 samples apart, packed: out[0] holds rows 0-3
// (row 0 in the low byte), out[1] rows 4-7.
void Pack16bit_to_4bit_routine(const ComplexS16* sample, uint32_t* out, int32_t rounding, int32_t shift);
// For p = start..start+count-1 (startCount = start | count << 16): the low
// nibbles of the two 16-bit halves of src[r rowwords + p], r < 4, merged into
// dst[256 p] (row r's low half in nibble 2r, its high half in nibble 2r + 1).
void pack_rows_4bitsPartialU(const uint32_t* src, int32_t rowwords, uint32_t startCount, uint32_t* dst);
// PackRow16bitExpandUtil four positions per step (the count rounded up to four).
void PackRow16bitExpandUtilAsm(const uint32_t* src, uint32_t* dst, int32_t index, int32_t end);

// UnpackSVWithHysteresisCountUtil, the count written to the first 16-bit word
// of the strip instead of returned.
void UnpackSVWithHysteresisCountUtilasmOLD(void* strip, int16_t* dst, uint32_t a, uint32_t b);

// The forms, called explicitly by the tests and benchmarks.
void VlRepackRows1BitIIPlain(const uint16_t* src16, ComplexS16* dst, int32_t samples);
void VlRepackMigrationPlain(const Packed4Complex* src, ComplexS16* dst, int32_t n, int32_t shift);
#if defined(__ARM_NEON)
void VlRepackRows1BitIINeon(const uint16_t* src16, ComplexS16* dst, int32_t samples);
void VlRepackMigrationNeon(const Packed4Complex* src, ComplexS16* dst, int32_t n, int32_t shift);
#endif
#if defined(__SSE2__)
void VlRepackRows1BitIISse2(const uint16_t* src16, ComplexS16* dst, int32_t samples);
void VlRepackMigrationSse2(const Packed4Complex* src, ComplexS16* dst, int32_t n, int32_t shift);
#endif
