// Strip job slots of the sky downloads (one strip of correlator samples per
// decoding job), the per-satellite extracted-data slots with their merge
// state, the downloading list, bit merging of repeated pages into an
// ephemeris and its hand-over to the aiding manager, data-bit packing,
// subframe numbering and the validity of the time-synchronisation
// satellites. Uses the subframe merger, the aiding adoption, the runtime's
// time and locks; never allocates, never sets the machine's clock.
#pragma once

#include <cstdint>

#include "engine/acquisition/bit_detect.h"
#include "engine/acquisition/subframe_merge.h"
#include "engine/core/agps_data.h"
#include "engine/runtime/jobs_executor.h"

// find non-zero: the claimed slot holding the PRN (-1 also for a PRN outside
// 1..32); find 0: the first free slot, cleared whole and claimed. -1 when none.
int32_t GetJobIndex(FmStripState* pStrips, uint8_t prn, int32_t find);
// Empties one slot whole (job header, samples, what a job found) and frees it.
void FmStripSlotClear(FmStripJobSlot* pSlot);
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

// The week of an extracted ephemeris decoded at a time: one less when its
// toe lies in the last two hours of a week and the decoding in the first two
// of the next, one more the other way round, else the decoding's week.
uint16_t FmEphemerisWeek(uint16_t toe, const AgpsTime& decoded);
// Stores the candidate's PRN's extracted ephemeris (its week from the
// candidate's strip time) as one EPHEMERIS record with a save request, sends
// the broadcast ephemeris when SA-ephemeris is available and takes the PRN
// off the downloading list. The collection lookup's result; -3 when the PRN
// has no extracted slot; the store's error.
int32_t SendEphemerisDataToAdm(VlAgpsData* pData, FmStripState* pStrips, const FmStripJobSlot* pCandidate,
                               int32_t ignored);
// State action: -22 when cancelled, else UpdateSatsValidity on the record's
// download state with its validity limit.
int32_t UpdateValidSatAndSafeBits(void* pUserData, void* pContext, int32_t previousResult);
