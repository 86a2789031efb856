// The satellites results list the modes keep between captures (per PRN: code
// phase, Doppler, SNR and time), the hardware SNR scale factors, the average
// SNR with its tracking SNR list, and the DOP gates on a first position and
// on the regression step. Works on the engine record and the measurement set;
// uses the clock-bias helpers and the log; never allocates, never blocks.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"

constexpr double kFmResultsMaxAddAge = 44.0;         // s, older sets are not added
constexpr double kFmResultsMaxAge = 45.0;            // s, of the refresh
constexpr uint32_t kFmResultsMaxKept = 9;            // records kept by a removal
constexpr float kFmScaleUnknownSnr = 42.0f;          // dB, estimate of a satellite never measured
constexpr float kFmScaleNonCoherent = -15.0515f;     // dB, of a non-coherent measurement
constexpr float kFmAvgSnrMin = 18.0f;                // dB, corrected SNR counted in the average
constexpr double kFmRegressionDopplerLimit = 200.0;  // Hz

int32_t VlSatellitesResultsListAdd(VlAgpsData* pData, const RawResults* pSet, AgpsTime time);
// Clears records older than the maximum age (s, after the offset) and all
// beyond the ninth kept.
int32_t SatellitesResultsListRemove(FmSatResultsList* pList, AgpsTime time, double ageOffset, double maxAge);
int32_t VlRefreshSatellitesResultsList(VlAgpsData* pData, const RawResults* pSet, AgpsTime time);
int32_t VlSatellitesResultsListUpdate(VlAgpsData* pData, const RawResults* pSet, int32_t timeOffsetMs,
                                      uint8_t excludedPrn, float snrThreshold);
// Moves each used record's time by the clock-bias change (ClkAddBias).
int32_t VlSatellitesListBiasUpdate(FmSatResultsList* pList, int32_t biasNs, int32_t biasMs, float biasChange);

// New scale-factor pairs for the snap aiding list's satellites from the old
// ones and the measurement set. -1 null argument or count above 16; -8 a set
// without integration length.
int32_t UpdateHardwareScaleFactorSNR(uint8_t* pCount, FmSnrEntry* pPairs, const RawResults* pSet,
                                     const VlAgpsData* pData);
// dB correction of a measurement's SNR for its integration length (ms).
float CalculateSNRfactor(const SVDataCoarse* pMeasure, int32_t integrationMs);
// Rewrites the tracking SNR list and adds the satellites of corrected SNR
// 18 dB or more to *pCount; their mean into *pAverage when there are any.
int32_t CalcAvgSnr(VlAgpsData* pData, const RawResults* pSet, float* pAverage, uint32_t* pCount);

// 0 pass, 1 fail.
int32_t CheckDopsLimits(VlAgpsData* pData, int32_t satCount, float hdop, float hdopLimit);
// DOP triples are {PDOP, HDOP, VDOP}; the gate reads triple B's HDOP.
// 0, or -3 when the first position is rejected.
int32_t CheckInitialPositionDops(VlAgpsData* pData, int32_t satCount, int32_t unused1, int32_t unused2,
                                 const double* pDopsA, const double* pDopsB, const double* pDopsC);
// State action: regression allowed (FmStateFlags 0x400) while every aided
// satellite's measured Doppler agrees with its prediction within 200 Hz.
int32_t EnableRegression(void* pUserData, void* pContext, int32_t previousResult);

// One candidate satellite of a cold-start first position.
struct FmInitialPosEntry {
    uint8_t prn;
    uint8_t sensitivityMask;  // bit per sensitivity step of the cuts seen
    AgpsTime times[2];        // the strip slot's result times
    int32_t hypothesisCount;
    float quality;
    int32_t resultWords[2];  // the strip slot's result words
    int32_t value;
    float score;  // hypothesis count x 20 + quality
    uint8_t valid;
};
constexpr float kFmInitialPosMinQuality = 1e-7f;
constexpr int32_t kFmInitialPosNoHypothesis = -255;
// Fills the entry from the slot when the hypothesis count is neither 0 nor
// -255 and the quality exceeds 1e-7 (1), else leaves it (0); the slot's
// sensitivity step bit is added to the mask already there.
int32_t VlUpdateInitialPosList(FmInitialPosEntry* pEntry, const FmStripJobSlot* pSlot, int32_t hypothesisCount,
                               float quality, int32_t value);
