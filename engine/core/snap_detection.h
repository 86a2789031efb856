// Search set-up of the cold-start and re-acquisition modes, aided and
// autonomous detection in a raw snap, verification of weak detections by a
// second, narrow search at +-1000 Hz, the NCFIX track list and the code-phase
// shift of stored measurement sets, with their state-table forms. Uses the
// aided and autonomous raw-search managers, the engine record's work pad and
// thresholds; carves from the work pad only and never allocates.
#pragma once

#include <cstdint>

#include "engine/acquisition/raw_search_auto.h"
#include "engine/core/agps_data.h"

// FmStateFlags bits of the searches.
constexpr uint32_t FM_STATE_HYPOTHESIS_REPLACED = 0x100;
constexpr uint32_t FM_STATE_AIDED_SEARCH = 0x800;

constexpr int32_t FM_DETECT_NOTHING_FOUND = -3;
constexpr int32_t FM_DETECT_PAD_TOO_SMALL = -5;
constexpr int32_t FM_DETECT_CANCELLED = -22;

constexpr uint32_t FM_HYPO_MAX_SNAP_MS = 64;     // the verification runs on the first 64 ms
constexpr int32_t FM_HYPO_PER_RUN = 5;           // earlier measurements examined per run
constexpr float FM_HYPO_WEAK_SNR = 12.0f;        // dB: weaker detections get two hypotheses
constexpr float FM_HYPO_OFFSET_HZ = 1000.0f;     // the 1-kHz ambiguity of a 1-ms coherent search
constexpr float FM_HYPO_SNR_MARGIN = 3.0f;       // dB a hypothesis may lie below the earlier peak
constexpr int32_t FM_HYPO_MIN_DIFFERENCE = 100;  // Hz between the two for a replacement

constexpr double FM_CHIP_METRES = 293.0522561;  // one C/A chip (c / 1.023 MHz)

// FmStateFlags bits of the best-snap bookkeeping.
constexpr uint32_t FM_STATE_BEST_SNAP_WANTED = 0x40000;
constexpr uint32_t FM_STATE_BEST_SNAP_SAVED = 0x4000;
constexpr double FM_BEST_SNAP_NEWER_S = 30.0;

// One row of a search schedule.
struct FmSearchRow {
    uint16_t snapLengthMs;
    uint16_t integrationMs;
    uint32_t windowWord;  // Doppler search width (Hz) of aided rows, else 0
    uint8_t extraBins;
    uint8_t aided;  // 1: hardware time and a predicted satellite list
};

extern const FmSearchRow AutoNcfixNoLastPosInfoByIndex[6];
extern const FmSearchRow AutoNcfixNoRTCInfoByIndex[8];
extern const FmSearchRow AutoNcfixNoDriftInfoByIndex[11];
extern const FmSearchRow AidedNcfixNoTimeSyncInfoByIndex[14];
extern const FmSearchRow AidedNcfixTimeSyncNewDriftInfoUpTo3HoursByIndex[14];
extern const FmSearchRow AidedNcfixTimeSyncNewDriftInfoByIndex[14];
extern const FmSearchRow AidedNcfixTimeSyncOldDriftInfoByIndex[14];

constexpr uint32_t FM_SEARCH_MAX_SATS = 9;    // of a predicted search list
constexpr uint32_t FM_SEARCH_PREDICTED = 11;  // satellites predicted for it
constexpr uint8_t FM_SEARCH_MAX_BINS_CALIBRATED = 11;
constexpr uint8_t FM_SEARCH_MAX_BINS = 19;
constexpr double FM_SEARCH_RECENT_POSITION_S = 10801.0;
constexpr double FM_SEARCH_OLD_CALIBRATION_S = 60.0 * 86400.0;

// Chooses the next snap's row from what the engine knows and sets up the
// snap request, the search state and FmStateFlags 0x800 (aided). 0 or the
// hardware time's result; -22 when cancelled; -61 when the hardware time
// cannot be read.
int32_t SatellitesSearchInitialize(VlAgpsData* pData, FmSearchState* pSearch);

// The engine's threshold block in the form the correlation engines read.
void FmNcfixProfileFromThresholds(const VlSpThresholds* pThresholds, NcfixProfile* pProfile);
// The raw search's request for the snap request's capture at pSamples.
void FmNcfixRequestFromSnap(const FmSnapRequest* pSnap, uint16_t integrationMs, uint32_t windowWord,
                            const void* pSamples, NcfixRequest* pRequest);

// Runs the aided non-coherent search over the capture of the snap request
// into the record's current measurement set, stamped with the snap's start time and length.
// The manager's result when something was found; -3 when nothing was;
// the manager's negative code (-22 cancelled, -6 refused) otherwise.
int32_t DetectSatellitesInSnap(VlAgpsData* pData, FmSearchState* pSearch, const void* pSamples);

struct FmHypoParams {
    uint8_t* pWorkPad;
    uint32_t size;                       // bytes
    const volatile uint8_t* cancelByte;  // any non-zero value cancels
    uint32_t snapLength;                 // ms
    uint16_t integrationMs;
    uint32_t windowWord;  // Doppler search width of the snap (Hz)
};

// One verification run: up to five earlier measurements from *pIndex on
// (stopping at an empty PRN), two hypotheses at +-1000 Hz for each weak one,
// searched and appended to pNew. The manager's result, 0 when there was
// nothing to verify, -22 when cancelled.
int32_t HypoVerificationDetectSatellites(VlAgpsData* pData, const NcfixProfile* pProfile, const void* pSamples,
                                         const RawResults* pEarlier, RawResults* pNew, NcfixRequest* pRequestCopy,
                                         uint8_t* pNcfixMemory, uint32_t size, const volatile uint8_t* cancelByte,
                                         int32_t* pIndex);
// Verifies the weak detections of pEarlier: a hypothesis found within 3 dB of
// the earlier peak and more than 100 Hz from it replaces it (and sets
// FmStateFlags 0x100). The last run's result; -5 when the pad is too small,
// -22 when cancelled, -1 for a null argument.
int32_t HypoVerification(VlAgpsData* pData, const VlSpThresholds* pThresholds, const void* pSamples,
                         RawResults* pEarlier, const FmHypoParams* pParams);

// Moves every code phase of the set back by chips on the 1023-chip circle.
int32_t UpdateSnapResults(RawResults* pSet, float chips);
// For each result of an almanac-aided satellite of the list: its code
// phase (moved back by the bias change, in chips) and Doppler against the
// prediction, its SNR, and its time from pTimes (32 records, PRN - 1) in the
// engine's week moved by the bias, into the search state's track list; the
// PRN's bit into the tracked and the (first cleared) updated masks. 0.
int32_t UpdateNcfixTrackList(VlAgpsData* pData, FmSearchState* pSearch, const RawResults* pResults,
                             const AgpsAiding* pList, const AgpsTime* pTimes, int32_t biasChangeNs, int32_t biasWord);
// A clock-bias change (ns; biasWord ms) moves the best set's code phases
// and every stored measurement set's time and code phases. The last
// result.
int32_t UpdateResults(VlAgpsData* pData, FmSearchState* pSearch, int32_t biasChangeNs, int32_t biasWord);

// The saving steps of the measurement sets: guards (1 true, 0 false) and
// actions (0, or the lock's or history's result).
int32_t SaveBestSnapResultsCond(VlAgpsData* pData, FmSearchState* pSearch);
int32_t SaveBestSnapResults(VlAgpsData* pData, FmSearchState* pSearch);
int32_t SaveMeasureHistoryCond(VlAgpsData* pData);
int32_t SaveMeasureHistoryInTimeSyncCond(VlAgpsData* pData);
int32_t SaveMeasureHistory(VlAgpsData* pData, FmSearchState* pSearch);

// The required-satellites list as the autonomous search's candidate table
// (a set exclusion byte marks the candidate done).
void FmCandidatesFromReqSats(const FmReqSatsList* pList, NcfixCandidateTable* pTable);

// The unaided detection over the capture into the record's current
// measurement set. How the snap's search state reaches the autonomous search:
// - an aided row (FmStateFlags 0x800) passes no carried-over count: the
//   wanted count 0 makes the search confirm the row's predicted search list
//   with the aided manager, its windows derived from the drift limit;
// - otherwise the extra Doppler bins are the search's window count (both odd
//   spans of 1-kHz steps), more than 9 of them widen the final selection to
//   at least 9 satellites, and the carried-over count is the wanted count
//   (the carried-over satellites, in the snap's aiding list, are searched
//   first and end the sweep once all are found); with none carried over
//   every window is swept;
// - the candidates are the required-satellites list.
// Weak detections of the 1-kHz aided rows are verified when the search
// state asks for it. 0 or the verification's result; -22 when cancelled;
// the search's negative code.
int32_t DetectAutonomousSatellitesInSnap(VlAgpsData* pData, FmSearchState* pSearch, const void* pSamples);

// State-table forms on the record's search state and its capture buffer:
// actions (user data, record, previous result), guards (user data, record,
// jump count, previous result; 1 or 0, 0 when cancelled where the step
// checks it).
int32_t SatellitesSearchInitialize(void* pUserData, void* pContext, int32_t previousResult);
int32_t DetectSatellitesInSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t DetectAutonomousSatellitesInSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t SaveBestSnapResultsCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t SaveBestSnapResults(void* pUserData, void* pContext, int32_t previousResult);
int32_t SaveMeasureHistoryCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t SaveMeasureHistoryInTimeSyncCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t SaveMeasureHistory(void* pUserData, void* pContext, int32_t previousResult);
