// Soft HOW matching: finds a weak satellite's subframe start by combining,
// frame after frame, the transitions known in advance (the seven inside the
// TLM preamble and those of the HOW's time-of-week count for the time
// hypothesis) and correlating them with their pattern; rebuilds TLM and HOW
// from the combined bits when they check. Uses the word decoder. Keeps its
// state in the caller's per-satellite record; never allocates.
#pragma once

#include <cstdint>

#include "engine/acquisition/lnav_words.h"

constexpr int32_t VL_HOW_SLOTS = 9;
constexpr int32_t VL_HOW_SLOT_ENTRIES = 90;
constexpr int32_t VL_HOW_HYPOTHESES = 8;
constexpr int32_t VL_HOW_HYP_ENTRIES = 35;  // entries merged in slots 0..7
constexpr int32_t VL_HOW_WORK_SIZE = 3044;
constexpr int32_t VL_HOW_NO_MATCH = -255;

struct HowMergeSlot {
    int16_t count;
    int16_t hypothesis;
    int16_t means[VL_HOW_SLOT_ENTRIES];  // running means of signed confidences
    uint8_t bits[VL_HOW_SLOT_ENTRIES];
    uint8_t confidences[VL_HOW_SLOT_ENTRIES];
};

// One per satellite, owned by its frame handling; starts zeroed.
struct HowMergeRecord {
    HowMergeSlot slots[VL_HOW_SLOTS];  // 0..7 offset hypotheses, 8 the first 90 transitions
};

// Soft correlation of one frame's bits: *pResult the TLM's bit offset
// (1..6), or -255. count: 53..490 bits. 0, -2049 (bad argument, or no
// peak on weak input),
// -2558 (weak entries at the best offset), -2559 (no usable peak).
int32_t CorrelateHOW(void* pWork, uint32_t workSize, const NcfixBitMerge* pThresholds, HowMergeRecord* pRecord,
                     AgpsTime time, const uint8_t* pFlags, const uint8_t* pConfidences, int32_t count,
                     int32_t mergeLimit, int16_t* pResult);

// Folds the slot's newest bits into its means over entries; 0, or 1 for a
// missing pointer, entries below 1 or a negative n.
int32_t MergeHOWBits(HowMergeSlot* pSlot, int32_t entries, int32_t n);

// Pattern of the preamble and a time-of-week count's transitions.
int32_t CreateHOWCorrelPattern(uint8_t* pPattern, uint32_t towCount);

// A word at bit p of the unit with its parity checked (no weak-bit test).
int32_t Build30bitHOWCorrelate(SvDataUnit* pUnit, int32_t p, uint32_t* pWord);
