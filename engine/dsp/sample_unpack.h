// Moves samples between the forms the engines keep them in: raw 1- and 2-bit
// rows to ComplexS16, chip-format raw words to code matrices, ComplexS16 to the
// 4-bit Packed4Complex matrices and back, correlator-strip bytes to ComplexS16
// with an interference count, and in-place transposes. Uses the complex sample
// types. Never allocates and never checks buffer sizes: callers size them.
#pragma once

#include <cstdint>

#include "engine/dsp/fixed_point.h"

// Raw capture of the chip (read by the reshaping kernels): little-endian 16-bit
// words; 1-bit data hold samples 0-3 in the high byte and 4-7 in the low byte,
// each group from the lowest bit up, bit 0 of a pair I, bit 1 Q; 2-bit data hold
// samples 0, 1, 2, 3 in bits 8-11, 12-15, 0-3, 4-7, the low two bits I.
// Raw rows (read by unpack_rows_1BitIII / _2BitIII, produced by the reshaping
// kernels): 32-bit words of consecutive samples from bit 0 up.
constexpr int16_t kRaw1BitLevel = 16384;      // bit clear +, bit set -
constexpr int16_t kRaw2BitStep = 8192;        // level (3 - 2v) * 8192
constexpr int32_t kPackedColumnBytes = 1024;  // one 1024-sample column of Packed4Complex

// (x + rounding) >> shift, saturated to -8..7, as a nibble.
inline uint8_t VlSamplePackNibble(int32_t x, int32_t rounding, int32_t shift)
{
    int32_t v = (x + rounding) >> shift;
    if (v < -8) v = -8;
    if (v > 7) v = 7;
    return static_cast<uint8_t>(v & 0xF);
}
inline Packed4Complex VlSamplePack4(ComplexS16 s, int32_t rounding, int32_t shift)
{
    return static_cast<Packed4Complex>(VlSamplePackNibble(s.re, rounding, shift) |
                                       (VlSamplePackNibble(s.im, rounding, shift) << 4));
}
// Sign-extended nibble shifted left, kept to 16 bits.
inline int16_t VlSampleUnpackNibble(uint32_t nibble, int32_t shift)
{
    const int32_t v = static_cast<int32_t>(nibble & 0xF) - ((nibble & 0x8) ? 16 : 0);
    return static_cast<int16_t>(static_cast<uint32_t>(v) << shift);
}
inline ComplexS16 VlSampleUnpack4(Packed4Complex b, int32_t shift)
{
    return ComplexS16{VlSampleUnpackNibble(b, shift), VlSampleUnpackNibble(b >> 4u, shift)};
}

// Raw rows to ComplexS16. Row `row` of 2*count bytes; 8*count (1-bit) or
// 4*count (2-bit) samples, whole steps of two raw words, at least one step.
void unpack_rows_1BitIII(const void* raw, ComplexS16* dst, int32_t row, int32_t count);
void unpack_rows_2BitIII(const void* raw, ComplexS16* dst, int32_t row, int32_t count);
// Table-driven: four rows of n samples at dst + j*n; word i = raw16[index + i*step];
// its low byte gives rows 0 and 1, its high byte rows 2 and 3. table: 256 entries
// of four int16 (two ComplexS16 per raw byte). n <= 0 does nothing.
void unpack_rows(const uint16_t* raw16, ComplexS16* dst, int32_t index, int32_t n, int16_t step,
                 const int16_t (*table)[4]);

// Chip raw words to code matrices, added into dst (clear it first).
// 1-bit: 8 rows of B/4 bytes; 2-bit: 4 rows of B/2 bytes; step in 16-bit words.
void ReshapeMtrixUtilI(const uint16_t* src16, uint16_t* dst, int32_t B, int32_t step);
void ReshapeMtrixUtilI_2bit(const uint16_t* src16, uint16_t* dst, int32_t B, int32_t step);

// ComplexS16 to Packed4Complex.
// f = start..end-1: src[f] packed to dst[1024*f] (one row of a column matrix).
void PackRow16bit_To_4bitUtil(const ComplexS16* src, Packed4Complex* dst, int32_t rounding, int32_t shift,
                              int16_t start, int16_t end);
// f = start..end-1 in steps of four: src[f] packed and added to dst[8*f + offset].
void PackRow16bit_To_4bitUtilIIT(const ComplexS16* src, Packed4Complex* dst, int32_t rounding, int32_t shift,
                                 int16_t start, int16_t end, int32_t offset);
// bounds = start | end << 16; packed = rounding | shift << 16 | offset << 24.
void PackRow16bit_To_4bitUtilIITAsm(const ComplexS16* src, Packed4Complex* dst, uint32_t bounds, uint32_t packed);
// f = start..end-1: words src[2f], src[2f+1] to dst[256f], dst[256f+1].
void PackRow16bitExpandUtil(const uint32_t* src, uint32_t* dst, int32_t start, int32_t end);

// Packed4Complex to ComplexS16: the 1024 bytes of a column, shifted left by shift.
void UnpackCol4To16_CFixA(const Packed4Complex* matrix, ComplexS16* dst, int32_t column, int32_t shift);
void UnpackCol4To16(const Packed4Complex* matrix, ComplexS16* dst, int32_t column, int32_t shift);
// 16-bit column store: 4096-byte columns.
void UnpackCol16To16(const ComplexS16* matrix, ComplexS16* dst, int32_t column);
void PackCol16To16(const ComplexS16* src, ComplexS16* matrix, int32_t column);  // parts x 8

// Strip samples to ComplexS16 (Q byte low, I byte high, each x 64) with a count
// of samples whose |I| or |Q| exceeds T. a = n | L << 8 | T << 16;
// b = start (signed 16) | stride bytes << 16. Indexes into dst wrap at 256.
int32_t UnpackSVWithHysteresisCountUtil(const void* strip, int16_t* dst, uint32_t a, uint32_t b);

// In-place transpose of the n x n top-left block of 32-bit elements, rows
// 2^log2stride elements apart, every element of the block shifted left by shift.
void MatrixTransposeS16InPlaceA(uint32_t* matrix, int32_t n, int32_t shift, int32_t log2stride);
void MatrixTransposeS16CopyA(const uint32_t* src, uint32_t* dst, int32_t rows, int32_t cols);
// Copies 32-bit words in blocks of 16 (n rounded up to 16).
void MemCopyLocal(uint32_t* dst, const uint32_t* src, int32_t n);
