// The raw-snap compressor's spare integration kernels: 1-bit unpackers (levels
// and raw bits), code-signed integration over one millisecond, grouped
// integration with a phasor per group, millisecond folds by phasor and by
// table, and the code packer. The vector kernels have a plain form (the
// reference, also the tail) and NEON and SSE2 forms with the same values; the
// unsuffixed names pick one. Uses the sample types. Never allocates.
#pragma once

#include <cstdint>

#include "engine/dsp/fixed_point.h"

constexpr int32_t kIntegrationSamples = 1024;        // one millisecond
constexpr int32_t kUnpack1BitWords = 256;            // 16-bit words of Unpack1Bit_asm
constexpr int16_t kUnpack1BitLevel = 32;             // bit clear +32, set -32
constexpr int32_t kIntegrationCodeWords = 64;        // code words of the grouped integrations
constexpr uint16_t kIntegrationGroupStart = 0x8080;  // biased (I, Q) byte pair
constexpr uint32_t kPackCacodeThreshold = 4096;      // low half above it sets the even bit
constexpr int32_t kSumNmsecSamplesPerWord = 16;      // 1-bit samples per 32-bit raw word
constexpr int32_t kSumNmsecSpanBytes = 256;          // one millisecond of 1-bit raw data
constexpr int32_t kSumNmsecTableBias = 20;           // added before the >> 3 of the table fold

// 256 words to 4096 levels: each word's high byte first, each byte from its
// least significant bit; a set bit gives -32, a clear one +32.
void Unpack1Bit_asm(const uint16_t* raw, int16_t* out);
// The sample order of Unpack_nByte_1bit_To_16bit with the raw bits (0 or 1) as
// the values. The fourth argument is not read.
void Unpack_nByte_1bit_To_16bitU(const uint8_t* raw, ComplexS16* dst, int32_t n, int32_t spare);
// out = (sum of +-I, sum of +-Q) over 1024 samples, each part taken as an
// unsigned 16-bit field, added for code bit 1 and subtracted for 0; code bit k
// is bit k % 8 of word k / 8 (the upper byte of each word is not read).
void Mult_and_Integrate1023(void* spare, const uint16_t* code, int32_t* out, const ComplexS16* x);
// x[k] += (x[1024 + k] * phasor) >> 8 per part, k < 1024 (phasor one ComplexS16).
void sum_2msec_into_1msec2(ComplexS16* x, ComplexS16 phasor);
// For k < n: index = sum over t < 5 of x[k + t n] << (4 - t); with a =
// table[index & 0xFFFF] and b = table[index >> 16], the k-th 16-bit word of x
// becomes the bytes ((a.lo - b.hi + 20) >> 3, (b.lo + a.hi + 20) >> 3), halves
// signed. In place: word k lies in x[k / 2], which is read before it is written.
void sum_Nmsec_into_1msec_by_TableU(uint32_t* x, const uint32_t* table, int32_t n);
// Five milliseconds of 1-bit raw data (words 256 bytes apart) summed by table:
// per sample, mI and mQ are the 5-bit patterns of its I and Q bits (the first
// millisecond in bit 4), sum = table[2 mI] + table[2 mQ + 1] (16-bit), and out
// gets the bytes ((sum & 0xFF) >> 3, sum >> 11). count samples in whole words
// of 16 (the sample order of Unpack_nByte_1bit_To_16bit); count <= 0 does nothing.
void unpackSum_Nmsec_into_1msec_by_Table(const uint8_t* raw, uint8_t* out, const int16_t* table, int32_t count);
// 1024 (I, Q) byte pairs, one per 16-bit half of x, in 32 groups of 32 (two
// code words) or 64 groups of 16 (one code word): a 16-bit accumulator starts
// at 0x8080, adds (code bit 1) or subtracts each half (16 code bits in the low
// half of a code word, least significant first) and then the code word's upper
// half; the group value (0x80 - low byte, 0x80 - high byte) times the group's
// phasor, each part >> 2 (32 groups) or >> 1 (64 groups), is summed.
// out = (imaginary sum, real sum). code: 64 words; phasors: one per group.
void Mult_and_IntegrateGroups32(const uint32_t* x, const uint32_t* code, int32_t* out, const ComplexS16* phasors);
void Mult_and_IntegrateGroups16(const uint32_t* x, const uint32_t* code, int32_t* out, const ComplexS16* phasors);
// 64 masks from 512 words: word k of each eight sets bit 2k when its low half
// (unsigned) exceeds 4096 and bit 2k + 1 when its high half is negative.
void pack_Cacode(const uint32_t* x, uint16_t* out);

// The forms, called explicitly by the tests and benchmarks.
void VlIntegrationUnpack1BitPlain(const uint16_t* raw, int16_t* out, int32_t words);
void VlIntegrationMult1023Plain(const uint16_t* code, int32_t* out, const ComplexS16* x, int32_t samples);
// The signed 16-bit sum of the 16 halves of one code word (plain: h, start at 0).
uint16_t VlIntegrationCodeSumPlain(const uint16_t* halves, uint32_t codeWord);
void VlIntegrationGroupsPlain(const uint32_t* x, const uint32_t* code, int32_t* out, const ComplexS16* phasors,
                              int32_t wordsPerGroup, int32_t shift);
void VlIntegrationPackCacodePlain(const uint32_t* x, uint16_t* out, int32_t masks);
#if defined(__ARM_NEON)
void VlIntegrationUnpack1BitNeon(const uint16_t* raw, int16_t* out, int32_t words);
void VlIntegrationMult1023Neon(const uint16_t* code, int32_t* out, const ComplexS16* x, int32_t samples);
void VlIntegrationGroupsNeon(const uint32_t* x, const uint32_t* code, int32_t* out, const ComplexS16* phasors,
                             int32_t wordsPerGroup, int32_t shift);
void VlIntegrationPackCacodeNeon(const uint32_t* x, uint16_t* out, int32_t masks);
#endif
#if defined(__SSE2__)
void VlIntegrationUnpack1BitSse2(const uint16_t* raw, int16_t* out, int32_t words);
void VlIntegrationMult1023Sse2(const uint16_t* code, int32_t* out, const ComplexS16* x, int32_t samples);
void VlIntegrationGroupsSse2(const uint32_t* x, const uint32_t* code, int32_t* out, const ComplexS16* phasors,
                             int32_t wordsPerGroup, int32_t shift);
void VlIntegrationPackCacodeSse2(const uint32_t* x, uint16_t* out, int32_t masks);
#endif
