// Aiding lists and satellite selection: the aiding helpers run just before a
// capture, the list actions of the mode machines (copy, carry over, delete),
// counts and checks on AgpsAiding lists, their sorting and trimming, the
// satellites required in the next snap and small selection rules. Works on
// the engine record and its lists; the navigation's prediction through the
// core's seams. Never allocates, never blocks.
#pragma once

#include <cstdint>

#include "engine/aiding/ephemeris.h"
#include "engine/core/agps_data.h"

constexpr int32_t kFmTooFewAided = -2050;
constexpr uint16_t kFmSourceEphemeris = 0x1;
constexpr uint16_t kFmSourceOther = 0x4;
constexpr uint16_t kFmSourceAlmanac = 0x8;
constexpr uint16_t kFmSourceExtended = 0x10;
constexpr uint16_t kFmSourceEphemerisClass = 0x11;  // counts of the navigation checks
constexpr uint16_t kFmSourceOrdering = 0x15;        // ordering and masks
constexpr uint32_t kFmReqSatsPredicted = 11;        // satellites predicted for the required list

// Shared by the mode helpers: entries in use of a list and of a measurement
// set, the first measurement of a PRN (null: none), and whether a state
// action is cancelled (previous result -22 or the mode-cancel byte set).
uint32_t VlFmListCount(const AgpsAiding& list);
uint32_t VlFmSetCount(const RawResults& set);
const SVDataCoarse* VlFmFindMeasure(const RawResults& set, uint8_t prn);
bool VlFmIsCancelled(const VlAgpsData* pData, int32_t previousResult);

// Aiding helpers (FmAidingHelper): no data-bit aiding, the prepared list kept.
int32_t DetectSatellitesAidingHelper(VlAgpsData* pData);
// Hot-start captures: rebuilds the navigation context, predicts the list at
// the engine time above the aiding elevation mask (at most 11), -22 when
// fewer than CONFIG/THRESHOLD/EPHEMERIS/MIN-COUNT are aided (the aiding
// summary is rewritten either way). When the modes' data-bit test accepts
// the capture start, the HOW bits expected there go to the channels aimed at
// listed satellites and the request's expected-bits count is set; without
// that test no bits are generated.
int32_t SingleCFixAidingHelper(VlAgpsData* pData);
int32_t DetectAutonomousSatellitesAidingHelper(VlAgpsData* pData);
int32_t NCFixAidingHelper(VlAgpsData* pData);

// List state actions.
int32_t CopyAidingFromResults(void* pUserData, void* pContext, int32_t previousResult);
int32_t CopyAidingFromTimeSync(void* pUserData, void* pContext, int32_t previousResult);
int32_t DetectAutonomousSatellitesInitilize(void* pUserData, void* pContext, int32_t previousResult);
int32_t DeleteAiding(void* pUserData, void* pContext, int32_t previousResult);

// Checks and counts.
int32_t AidingCheckEphemValidity(const AgpsAiding* pList, uint32_t minCount);
int32_t AidingCheckValidity(const AgpsAiding* pList, uint32_t minCount, uint32_t* pMaskA, uint32_t* pMaskB,
                            uint8_t* pCount);
int32_t IsAidingByAlmanac(uint8_t prn, const AgpsAiding* pList);
int32_t AddValidEphemerisMask(const VlAgpsData* pData, uint32_t* pMask);
int32_t CalculateNumSatsInAiding(AgpsAiding list, uint32_t* pA, uint32_t* pB, uint32_t* pC);
// pTable: 33 records indexed by PRN.
int32_t CalculateNumSatsWithEphemerisInList(const EphemerisData* pTable, const AgpsAiding* pList, uint8_t* pCount,
                                            uint32_t* pMask);
int32_t CalculateNumSatsWithEphemerisInSnap(const RawResults* pSet, const AgpsAiding* pList, uint8_t* pCount);
// pFound (null: none): 33 bytes indexed by PRN.
int32_t VerifyAiding(const VlAgpsData* pData, const RawResults* pSet, const AgpsAiding* pList, uint8_t* pFound,
                     uint8_t flag, int32_t unused1, int32_t unused2, uint16_t* pTotal, uint16_t* pFoundCount);
int32_t LastPositionIsKnown(const VlAgpsData* pData);
int32_t VlMathRoundDownToOdd(int32_t a);
int32_t VlMathRoundDownToEven(int32_t a);

// Sorting and trimming.
int32_t SortByEphemerisAndElavation(AgpsAiding* pList, uint32_t maximum);
// The set's appendedCount receives the size of the second group.
int32_t SortResultsByEphemeris(RawResults* pSet, const AgpsAiding* pList);
int32_t SortTrackingSNRListBySnr(VlAgpsData* pData);
int32_t SortAndGetIntegLengthByIndex(const RawResults* pSet, uint32_t n);
int32_t AlignSatellitesNumber(uint32_t n, uint16_t* pUnused, uint32_t groupKind);

// The satellites required in the next snap; the clear's result.
int32_t CreateReqSatsListFunc(VlAgpsData* pData);
