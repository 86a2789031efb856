// LNAV words of one satellite: rebuilds absolute bits from the bit detector's
// transition flags, finds the TLM preamble in either polarity, assembles and
// parity-checks 30-bit words, rejects words made of too many weak bits and
// extracts the hand-over word. Uses the thresholds record and GPS time only.
// Keeps no state; every buffer is the caller's, nothing allocates.
#pragma once

#include <cstdint>

#include "engine/acquisition/thresholds.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/status.h"

constexpr int32_t VL_SVDATA_MAX_BITS = 4096;  // packed buffer capacity (bits)
constexpr int32_t VL_SVDATA_UNITS = 3;
constexpr int32_t VL_SVDATA_MEM_SIZE = 1692;
constexpr uint8_t VL_LNAV_PREAMBLE = 0x8B;           // IS-GPS-200 TLM preamble
constexpr uint8_t VL_LNAV_PREAMBLE_INVERTED = 0x74;  // the same, complemented
constexpr uint32_t VL_LNAV_TOW_LAST = 604794;        // s: start of the week's last subframe
constexpr uint32_t VL_LNAV_SECONDS_PER_WEEK = 604800;

// Codes of the word decoder.
constexpr int32_t VL_LNAV_ERR_ARGUMENT = -2049;
constexpr int32_t VL_LNAV_ERR_POLARITY = -2548;  // D29* and D30* disagree
constexpr int32_t VL_LNAV_ERR_HOW_BITS = -2550;  // HOW D29/D30 nonzero after inversion
constexpr int32_t VL_LNAV_ERR_PARITY = -2551;
constexpr int32_t VL_LNAV_ERR_NO_PREAMBLE = -2552;
constexpr int32_t VL_LNAV_ERR_SUBFRAME = -2557;  // a word of a subframe failed
constexpr int32_t VL_LNAV_ERR_WEAK_BITS = -2558;
constexpr int32_t VL_LNAV_ERR_TIME = -2559;  // time of week invalid or not the hypothesis

// One decoding unit. Stream bit k is bit 7 - (k mod 8) of packed[k / 8].
// Words hold their 30 bits in bits 29..0: d1 in bit 29, D30 in bit 0.
struct SvDataUnit {
    uint8_t packed[VL_SVDATA_MAX_BITS / 8];
    uint32_t words[10];    // TLM, HOW, words 3..10
    uint8_t wordFlags[8];  // words 3..10: 0 failed, 1 passed and nonzero
};

struct SvDataWorkArea {
    SvDataUnit units[VL_SVDATA_UNITS];
    uint8_t reserved[VL_SVDATA_MEM_SIZE - VL_SVDATA_UNITS * sizeof(SvDataUnit)];
};
static_assert(sizeof(SvDataWorkArea) == VL_SVDATA_MEM_SIZE, "the published decoder size is the work area");

int32_t SpSvDataMemSize();

// Packs bits 0..count-1 (bit 0 = 0, bit k = parity of flags 1..k). Counts
// above the buffer are cut to it.
int32_t SvDataBuildActualBits(SvDataUnit* pUnit, const uint8_t* pFlags, int32_t count);
// Unpacked: out[0] = 0, out[i+1] = out[i] ^ (flag i != 0), i = 0..count-2.
int32_t RecoverUndiffBits(const uint8_t* pFlags, uint8_t* pOut, int32_t count);
// Complements the first count bits (the first byte always whole).
int32_t InvertData(SvDataUnit* pUnit, int32_t count);
// Bits p-2, p-1: both 0 keep, both 1 complement count bits, else -2548.
int32_t DeterminePolarity(SvDataUnit* pUnit, int32_t p, int32_t count);
// IS-GPS-200 parity of a 30-bit word; D30* = 1 complements d1..d24 in
// place first (the bits above the word stay). 0 or -2551.
int32_t SvDataCheckParity(uint32_t d29, uint32_t d30, uint32_t* pWord);
// Word of bits p..p+29. checkFlag 1: parity with bits p-2/p-1 (skipped at
// p 0 with firstWord set), then at most qualityBitsNumber - 1 confidences
// of p+1..p+29 below lowQualityBit. 0, -2551, -2558, or -2049 when the word
// does not fit the buffer.
int32_t Build30bitWord(SvDataUnit* pUnit, const NcfixBitMerge* pThresholds, int32_t p, uint32_t* pWord,
                       uint8_t firstWord, const uint8_t* pConfidences, uint8_t checkFlag);
// TLM word from the 30 flags that start at the TLM's first bit; 0 or -3.
int32_t SvDataRetrunActualTlmBitsFromDiffBits(const uint8_t* pFlags, uint32_t* pWord);
// Preamble search and HOW: time of the subframe start, TLM position,
// subframe id, anti-spoof flag. 0, -2049, -2552, -2559.
int32_t SpSvExtractHOW(SvDataWorkArea* pWork, const NcfixBitMerge* pThresholds, const uint8_t* pFlags,
                       const uint8_t* pConfidences, int32_t count, AgpsTime* pTime, int16_t* pPosition,
                       uint8_t* pSubframeId, uint8_t* pAntiSpoof);
// One HOW at bit p against a time-of-week hypothesis (s). Returns 0 when
// the word's time equals the hypothesis even if its parity failed.
int32_t VLCheckOneWordHOW(SvDataWorkArea* pWork, const NcfixBitMerge* pThresholds, uint32_t towHypothesis,
                          int32_t count, const uint8_t* pConfidences, int32_t p, AgpsTime* pTime,
                          uint8_t* pMinConfidence);
// Packs the bits and checks the HOW at bit 2.
int32_t VLExtractHOWWordOnly(SvDataWorkArea* pWork, const NcfixBitMerge* pThresholds, uint32_t towHypothesis,
                             int32_t count, const uint8_t* pFlags, const uint8_t* pConfidences, AgpsTime* pTime,
                             int16_t* pPosition, uint8_t* pMinConfidence);

// Sign-extends from bit b (b + 1 bits wide); b above 30 returns the value.
int32_t SignExtend(uint32_t value, int32_t b);

// Bit k of the packed buffer (0 outside it).
uint32_t VlLnavPackedBit(const SvDataUnit* pUnit, int32_t k);
// d_first..d_last of a word (d1 = bit 29), as an unsigned field.
constexpr uint32_t VlLnavField(uint32_t word, int32_t first, int32_t last)
{
    const int32_t width = last - first + 1;
    return (word >> (30 - last)) & ((width >= 32) ? 0xFFFFFFFFu : ((1u << width) - 1u));
}

// ((value + 4) & 31) > 2.
bool CheckSatStatus(int32_t value);
