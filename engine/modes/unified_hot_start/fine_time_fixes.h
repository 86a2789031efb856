// The unified hot start's fixes after the fine time synchronisation: the
// first position from the HOW-timed satellites when the reference position
// is worse than 125 km, else a 512-ms strip capture with an ordinary fix
// (tried up to three times) and a second 512-ms capture whose fix
// synchronises time and clock drift. Both fixes are gated by altitude,
// satellite count and distance. Uses the core's fix call, snap service and
// results list, the navigation's first fix and the mode seams for the
// states others build; runs on "_FM_"; never allocates.
#pragma once

#include <cstdint>

#include "engine/acquisition/acq_records.h"
#include "engine/core/agps_data.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/state_machine.h"

constexpr uint32_t FM_FIX_REF_ERROR_LIMIT_M = 125000;  // beyond it the position comes from the HOW times
constexpr uint32_t FM_FIX_STRIP_MS = 512;
constexpr uint8_t FM_FIX_GATES = 15;
constexpr uint32_t FM_FIX_RANGE_DOPPLER_MAX_SATS = 12;  // satellite channels beside the noise channel
constexpr uint32_t FM_FIX_COMPRESS_MAX_SATS = 11;
constexpr double FM_FIX_ALTITUDE_HIGH_M = 6000.0;
constexpr double FM_FIX_ALTITUDE_LOW_M = -450.0;
constexpr uint32_t FM_FIX_DISTANCE_RADII = 5;  // ALT-VALIDATION-RADIUS multiples after a failed first fix
constexpr int32_t FM_FIX_REFUSED = -1127;
constexpr uint8_t FM_FIX_HOW_TIME_KIND = 7;
constexpr uint32_t FM_FINE_TIME_HOW_RECORDS = 17;

// One satellite's HOW correlation as the fixes read it.
struct VlFineTimeHowRecord {
    uint8_t prn;                  // 0: no result
    uint32_t status;              // 0 not verified; 2, 3 extraction failed; 4 extracted
    float howOffsetMs;            // ms, corrected by the satellite clock
    float predictedPseudoRangeM;  // m
    float codePhase;              // chips, as detected
    int32_t bitSyncResult;
};

// What the fine time synchronisation leaves for the fixes.
struct VlFineTimeSyncOutcome {
    uint8_t biasFound;          // a consensus time correction exists
    uint32_t howAgreeCount;     // satellites that agreed on it
    uint8_t ncfixJobCancelled;  // the aided NCFIX job was already cancelled
    uint16_t recordCount;
    VlFineTimeHowRecord records[FM_FINE_TIME_HOW_RECORDS];
};

// The fixes' own state the engine record has no place for.
struct VlFineTimeFixState {
    // The stored-position setting: 1 takes the stored previous position in
    // place of a first fix (every writer sets it to 1).
    uint8_t storedPositionSetting;
    uint8_t perStartByte;  // cleared by an accepted range and Doppler fix
    uint32_t modeWords[2];
    // The inputs of the first fix without position aiding.
    uint32_t prnMask;  // bit PRN - 1
    float bitSync[32];
    AgpsTime measurementTimes[32];
    RawResults rows;
};

VlFineTimeFixState* VlFineTimeFixStateOf(VlAgpsData* pData);
// Back to the engine-start values (stored-position setting 1).
void VlFineTimeFixStateReset();

// A satellite's HOW time (ms): its HOW offset plus the predicted travel time.
float VlFixHowTimeMs(float howOffsetMs, float predictedPseudoRangeM);

// State 7 of the fine time synchronisation.
int32_t InitialPositionSMCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t InitialPosition(void* pUserData, void* pContext, int32_t previousResult);

// The range and Doppler fix.
int32_t RangeDopplerSolutionSMCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t RangeDopplerSolutionPrepareSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t RangeDopplerSolutionRequestSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t RangeDopplerSolutionDoStcNc(void* pUserData, void* pContext, int32_t previousResult);
int32_t RangeDopplerNavSolution(void* pUserData, void* pContext, int32_t previousResult);
// One channel per measured satellite (at most 12), then a noise channel.
int32_t RangeDopplerAidingHelper(VlAgpsData* pData);

// The compressed fix that synchronises time and drift.
int32_t CompressSolutionPrepareSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t CompressSolutionRequestSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t CompressSolutionDoStcNc(void* pUserData, void* pContext, int32_t previousResult);
int32_t CompressSolutionNavSolution(void* pUserData, void* pContext, int32_t previousResult);
int32_t CompressSolutionTerminate(void* pUserData, void* pContext, int32_t previousResult);
// Channels from the aided prediction entries (at most 11), then a noise channel.
int32_t CompressSolutionAidingHelper(VlAgpsData* pData);

extern const VlStateMachine kVlRangeDopplerSolutionMachine;  // RangeDopplerSolutionSM
extern const VlStateMachine kVlCompressSolutionMachine;      // CompressSolutionSM
