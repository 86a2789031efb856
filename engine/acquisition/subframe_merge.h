// Ephemeris download: merges the subframes 1 to 3 of one satellite over
// repeated 30-s frames (taken at once when a pass checks, soft-combined over
// passes otherwise, word by word as words check), restarts on a new issue of
// data, and packs complete subframes into the aiding ephemeris record with
// physical limit checks. Uses the word decoder and the aiding record layout.
// Keeps no state outside the caller's merge block; never allocates.
#pragma once

#include <cstdint>

#include "engine/acquisition/lnav_words.h"
#include "engine/aiding/ephemeris.h"

constexpr int32_t VL_MERGE_ENTRIES = 245;  // stream bits HOW+26 .. HOW+270
constexpr int32_t VL_MERGE_SOFT_LIMIT = 120;

// Codes of the merger (the IODE check's own codes stay inside it).
constexpr int32_t VL_MERGE_ALREADY_COMPLETE = -23;
constexpr int32_t VL_MERGE_IODE_UNUSABLE = -2560;
constexpr int32_t VL_MERGE_IODE_FIRST = -2561;
constexpr int32_t VL_MERGE_IODE_SAME = -2562;
constexpr int32_t VL_MERGE_IODE_CHANGED = -2563;

struct SubframeMergeSlot {
    int16_t mergeCount;
    int16_t complete;
    int16_t sums[VL_MERGE_ENTRIES];  // soft sums of the transitions, -120..120
    uint8_t bits[VL_MERGE_ENTRIES];  // transition flags: newest input, then merged
    uint8_t confidences[VL_MERGE_ENTRIES];
    uint8_t rawBits[VL_MERGE_ENTRIES];  // the last raw observation
    uint8_t rawConfidences[VL_MERGE_ENTRIES];
    uint32_t words[8];   // words 3..10 as they checked (data bits upright)
    uint8_t storedMask;  // bit i: word i+3 stored; 255 all
    uint8_t newMask;     // words stored from the newest input
};

struct SubframeMergeBlock {
    int16_t reserved0;
    int16_t prn;
    int16_t iode;  // of the data being collected, -1 none
    int16_t reserved1;
    SubframeMergeSlot slots[3];
};

// One downloaded strip of subframe index 0..2. *pPosition is the TLM
// position as SpSvExtractHOW reports it (in/out: moved by the accepted
// offset). Page-result bit i set: subframe i not done. 0, -3, -23, -2049,
// -2557, -2563.
int32_t MergePageBitsManager(SvDataWorkArea* pWork, uint32_t workSize, SubframeMergeBlock* pBlock,
                             EphemerisData* pEphemeris, const NcfixBitMerge* pThresholds, const uint8_t* pFlags,
                             const uint8_t* pConfidences, int16_t* pPosition, int32_t ambiguity, int32_t count,
                             int32_t prn, int32_t mergeLimit, int32_t subframeIndex, uint8_t* pPageResult,
                             uint8_t* pRestart);

// IODE word of subframe index s at the HOW position how of a packed unit;
// -2560 unusable, -2561 first, -2562 same, -2563 changed (*pIode written
// for the last three).
int32_t CheckIODEWord(SvDataUnit* pUnit, const NcfixBitMerge* pThresholds, const uint8_t* pConfidences, int32_t how,
                      int32_t count, int32_t ambiguity, int32_t subframeIndex, int32_t iodeSoFar, int32_t* pIode);

// Eight words at start + 30 .. start + 240 into words 3..10 with their flags;
// -2557 when any failed (all are built).
int32_t SvBuildRawData(SvDataUnit* pUnit, const NcfixBitMerge* pThresholds, const uint8_t* pConfidences, int32_t start,
                       int32_t count);

// Moves the entries of every slot in use by shift (toward entry 0 when
// positive), clearing what falls free.
int32_t MergePageBitsDataShift(SubframeMergeBlock* pBlock, int32_t shift);

// The ephemeris fields of one subframe (index 0..2) from its words 3..10
// (data bits d1..d24 in bits 29..6). The 10-bit week is widened to the full
// week nearest the engine clock's.
int32_t VlMergeExtractSubframe(EphemerisData* pEphemeris, const uint32_t* pWords, int32_t subframeIndex);
// Physical limits of one extracted subframe: true when it is plausible.
bool VlMergeSubframeWithinLimits(const EphemerisData* pEphemeris, int32_t subframeIndex);
