// Strip job slots of the sky downloads (one strip of correlator samples per
// decoding job), the per-satellite extracted-data slots with their merge
// state, the downloading list, bit merging of repeated pages into an
// ephemeris, data-bit packing, subframe numbering and the validity of the
// time-synchronisation satellites. Uses the subframe merger, the runtime's
// time and locks; never allocates, never sets the machine's clock.
#pragma once

#include <cstdint>

#include "engine/acquisition/bit_detect.h"
#include "engine/acquisition/subframe_merge.h"
#include "engine/core/agps_data.h"
#include "engine/runtime/jobs_executor.h"

constexpr int32_t FM_STRIP_SLOTS = 18;
constexpr int32_t FM_STRIP_BLOCKS = 104;
constexpr int32_t FM_STRIP_BLOCK_BYTES = 512;
constexpr int32_t FM_EXTRACTED_SLOTS = 18;
constexpr int32_t FM_DOWNLOADING_MAX = 16;
constexpr int32_t FM_TIME_SYNC_SLOTS = 4;
constexpr uint16_t FM_PAGE_IODE_CLEARED = 0xFFFF;
constexpr uint8_t FM_STRIP_SLOT_CLAIMED = 1;  // being filled; only such a slot is found by PRN
constexpr int32_t FM_MERGE_LIMIT = 10;        // pages merged before the merger starts over

struct FmStripJobSlot {
    VlJob job;  // its state is the slot's: free, claimed, then queued or running
    uint8_t prn;
    uint8_t sensitivityStep;  // 0..4
    AgpsTime startTime;       // GPS time of the strip start
    uint8_t blocks[FM_STRIP_BLOCKS][FM_STRIP_BLOCK_BYTES];
    uint32_t codePhaseReference;
    float dopplerCorrection;  // Hz
};

struct FmDownloadingSat {
    uint8_t prn;
    uint8_t snrClass;
};

// One record of the time-synchronisation satellites of the modes.
struct FmTimeSyncSatSlot {
    uint8_t prn;
    uint8_t valid;
    uint16_t counter;
};

// What the bit detector reads of one strip and where it writes.
struct FmBitJobContext {
    const ComplexS8* pSamples;
    int32_t count;
    int32_t samplesPerBit;
    int32_t jobValue;
    float fallbackHz;       // carrier when the spectrum shows none
    BitDetectOutput state;  // the caller's flag and confidence buffers
};

// The download state the engine record holds for every mode.
struct FmStripState {
    FmStripJobSlot slots[FM_STRIP_SLOTS];
    EphemerisData extracted[FM_EXTRACTED_SLOTS];  // PRN 0: free
    SubframeMergeBlock pageBits[FM_EXTRACTED_SLOTS];
    uint32_t extractedMask[3];  // bit PRN-1 per ephemeris subframe 1..3
    uint16_t downloadingCount;  // under "SatList"
    FmDownloadingSat downloading[FM_DOWNLOADING_MAX];
    FmTimeSyncSatSlot timeSync[FM_TIME_SYNC_SLOTS];
    uint8_t validityOverride;  // 1: every time-synchronisation satellite is invalid
    FmBitJobContext bitJob;
};

// find non-zero: the claimed slot holding the PRN (-1 also for a PRN outside
// 1..32); find 0: the first free slot, cleared whole and claimed. -1 when none.
int32_t GetJobIndex(FmStripState* pStrips, uint8_t prn, int32_t find);
// The PRN's extracted-data slot, else a free one claimed for it; -3 when
// neither exists.
int32_t FindDataIndex(FmStripState* pStrips, int32_t* pIndex, uint8_t prn);
// Clears the PRN's slot and its extracted-subframe bits; 0 when it has none.
int32_t DeleteExtractedData(FmStripState* pStrips, uint8_t prn);

// Detects the bits of a whole strip (stripLength samples of divisor ms,
// from startSample on), decimating 1-ms samples to 2 ms first when asked.
// The detector's result; -23 for a divisor of 0.
int32_t DetectOnAllData(FmStripState* pStrips, void* pDetector, uint32_t detectorSize, int32_t stripLength,
                        int32_t jobValue, int32_t startSample, uint8_t* pStrip, uint8_t divisor, void* pIgnored,
                        uint8_t decimate);
// Pairs of complex signed-byte samples summed into one, in place allowed;
// -1 for a null pointer.
int32_t HandleFrameStripDecimate(const uint8_t* pSource, uint8_t* pDestination, int32_t count);

// Merges one detected strip of a subframe (index 0..2) of the PRN into its
// extracted slot. *pQuality is the TLM position in the strip (written back
// once the subframe is done), *pMask the subframes still wanted, *pMerged
// chooses the merge mode (1: as detected, else with polarity ambiguity).
// When a slot holds a week, the operating-system week (the OS layer's
// offset, never the machine's clock) is brought to it. Sends "Sat %d-IODE
// change" when the slot's issue of data changed. The merger's result.
struct FmMergeInput {
    SvDataWorkArea* pWork;
    uint32_t workSize;
    const uint8_t* pFlags;  // transition flags of the detected bits
    const uint8_t* pConfidences;
    int32_t count;  // bits
};
int32_t BitsMergerHandler(VlAgpsData* pData, FmStripState* pStrips, uint8_t prn, int32_t subframe,
                          const FmMergeInput* pInput, int16_t* pQuality, uint8_t* pMask, int32_t* pSlot,
                          uint8_t* pMerged, uint8_t* pRestart);
extern const char gIODEchangeMsg[];

// Under "SatList": removes the PRN from the downloading list. 0, or the
// lock's result.
int32_t RemoveDownloadingSatsSNR(VlAgpsData* pData, FmStripState* pStrips, uint8_t prn);

// Packs one bit a byte (from pBits[1] on) into bytes 4.. of pOut, bitCount /
// 30 bits a byte, lowest bit first; pOut holds 34 bytes.
int32_t ConvertBitsArray(const uint8_t* pBits, uint8_t* pOut, int32_t bitCount);
// Subframe number 0..4 of a GPS second.
int32_t CalcFrameNumber(void* pIgnored, uint32_t gpsSecond, void* pIgnored2, uint8_t* pNumber);
// The snap's start moved by offset (s), and its subframe number.
int32_t GetSubFrameStartTimeAndNumber(void* pIgnored, const FmSnapRequest* pSnap, double offset, AgpsTime* pTime,
                                      uint8_t* pNumber);
// Invalidates the time-synchronisation satellites whose counter reached the
// limit (all of them under the override); at most the table's four records.
int32_t UpdateSatsValidity(VlAgpsData* pData, FmStripState* pStrips, uint16_t limit);
