// The altitude after a stretch of three-satellite tracking: while the
// filters held the altitude, it may have drifted; once more satellites are
// tracked, least-squares altitudes of many epochs are buffered, fitted over
// time, and a trustworthy fit that differs enough replaces the held altitude
// and opens the combined filter's covariance. Uses the least-squares first
// fix, its DOPs and the robust linear regression; works in the context and
// the caller's work pad; never allocates.
#pragma once

#include <cstdint>

#include "engine/acquisition/acq_records.h"
#include "engine/navigation/nav_engine_fields.h"
#include "engine/navigation/tracking.h"

constexpr int32_t kAltBufferSize = 55;
constexpr uint32_t kAltRegressionPadBase = 158464;  // bytes, plus 8 per epoch beyond the first
constexpr uint32_t kAltRegressionPadFull = 158896;  // bytes, for more than 54 epochs

// Altitude-regression states (the caller's value).
constexpr int32_t kAltRegIdle = 0;
constexpr int32_t kAltRegImproved = 1;   // the geometry improved
constexpr int32_t kAltRegRequested = 2;  // the caller, after three-satellite tracking
constexpr int32_t kAltRegDoneWeak = 3;   // done; VDOP above 2.5 or at most 5 satellites
constexpr int32_t kAltRegDone = 4;

struct VlAltBufferEntry {
    int16_t satellites;
    double altitude;  // m, least squares
    double time;      // GPS seconds of week
    double vdop;      // without the altitude row
    float meanSnr;    // dB-Hz
};

struct VlAltRegressionSummary {
    float lowVdopMean;       // mean of the lowest 40 % VDOPs of the last regression
    int16_t meanSatellites;  // rounded
};

struct VlAltitudeAfter3Sats {
    int32_t state;  // the caller's altitude-regression state
    VlAltBufferEntry buffer[kAltBufferSize];
    int16_t writeCount;
    VlAltRegressionSummary summary;
    int16_t done;
    int16_t improvementStart;
    int16_t largeJump;
    float regressionAltitude;  // m, handed to the caller
};

// Every epoch, from the filter set-up. The held altitude is the context's
// altitude hint (float and integer copy). Returns the last least-squares
// fix's or regression's result, or 0.
int32_t HandleAltitudeAfter3SatsTrack(VlNavEngineFields* pEngine, VlAltitudeAfter3Sats* pAlt);
// A trusted regression altitude against the held one: above 100 m only
// reported (large jump), above 25 m adopted; P(RV) opened; the buffer cleared.
int32_t AdoptRegressionAltitude(VlTracking* pContext, VlAltitudeAfter3Sats* pAlt, double altitude);
int32_t NeedCalcAltDecision(VlTracking* pContext, VlAltitudeAfter3Sats* pAlt);
int32_t NeedCalcAltClear(VlTracking* pContext, VlAltitudeAfter3Sats* pAlt);
// 1 when the buffer qualifies for a regression, else 0.
int32_t CheckAltitudeQualityExitReg(const VlTracking* pContext, const VlAltitudeAfter3Sats* pAlt);
// Regression over epochsMinus1 + 1 entries ending at newestIndex. -6 for a
// short pad or fewer than 3 epochs; else the regression's result.
int32_t CalcAltitudeByRegression(uint8_t* pPad, uint32_t padSize, const VlAltBufferEntry* pBuffer, int32_t newestIndex,
                                 int32_t epochsMinus1, double* pAltitude, int16_t* pBad,
                                 VlAltRegressionSummary* pSummary);
int32_t CalcMeanSnrOfSnap(const RawResults* pSet, float* pMean);
int32_t CalcMeanSnrOfBuffer(const VlAltBufferEntry* pBuffer, int32_t count, float* pMean);
