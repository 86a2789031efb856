// The navigation manager's creation and per-epoch preparation: the context's
// size and creation, the work pad's re-binding, and the first state of every
// navigation machine (weak-entry screen, history, satellite predictions for
// the measurement time, rows with their atmospheric delays). Uses the
// satellite prediction, atmosphere, snap_time and wgs84; runs on the
// caller's thread in the caller's work pad; never allocates.
#pragma once

#include <cstdint>

#include "engine/navigation/nav_engine_fields.h"
#include "engine/navigation/tracking.h"
#include "engine/runtime/state_machine.h"

constexpr float kNavWeakSnr = 0.5f;               // dB, weaker entries are dropped
constexpr int32_t kNavFullPredictionEpochs = 20;  // epochs with the full prediction for every satellite
constexpr double kNavStateMaxAge = 6.0;           // s, older states get the full prediction
constexpr uint32_t kNavPredictionFlags = 10;      // ephemeris, then SA ephemeris; no almanac
constexpr double kNavOriginZero = 1e-9;           // m
// A filter is started again from the least-squares fix after a time step
// its constant-acceleration prediction cannot bridge (a turn turns it into
// hundreds of metres: the gates would then reject every range), and after
// its own range watch declared it broken for this many epochs.
constexpr double kNavGapRestartS = 5.0;
constexpr int16_t kNavBrokenRestartEpochs = 3;

uint32_t VlTrackingSizeOf();
// Creates (clearFlag 1: clears) the context around the origin (ECEF m).
// createFlags bit 0: do not keep the clock drift; bit 1: restore the time
// from the newest history slot. Returns the ionosphere conversion's result
// (negative when the prediction has no ionosphere record); -1 for a null
// context or a non-finite origin or drift (nothing changed).
int32_t VlTrackingCreate(VlTracking* pContext, uint8_t* pWorkPad, uint32_t workPadSize, VlPredictedSatInfo* pPrediction,
                         float clockDrift, double originX, double originY, double originZ, VlHistory* pHistory,
                         uint32_t platformType, uint16_t entrySpeed, void* pData, int16_t clearFlag,
                         int16_t altitudeHint, uint32_t createFlags, int32_t callerMode,
                         VlHeightDatabase* pHeightDatabase);
// The receiver drift the captures take out from now on (m/s) leaves every
// drift the filter holds: its states, their copies and the fused record.
// VL_ERR_ARGUMENT for a null context or a non-finite drift (nothing changed).
int32_t VlTrackingTakeOutDrift(VlTracking* pContext, double driftMps);
int32_t VlTrackingSetWorkPadParams(VlTracking* pContext, uint8_t* pWorkPad, uint32_t workPadSize,
                                   VlPredictedSatInfo* pPrediction, VlHistory* pHistory, void* pData);
// Clears the rows, their PRN list, marks and both counts.
TrackUtilData* ZeroTrackUtilData(TrackUtilData* pRows);

// State actions; context is the engine's VlNavEngineFields.
// The epoch's preparation: 0 or the row builder's result; -6 without a
// usable measurement, with the origin at zero, without a row or for a
// prediction of the wrong satellite; the pad's code when it is too short.
int32_t PrepareForNavSolutionCalculation(void* pUserData, void* pContext, int32_t previousResult);
int32_t TrackingNavSolutionKalInit(void* pUserData, void* pContext, int32_t previousResult);

// Fusion state: -6 when the filter is dropped; the origin's geodetic form
// while a filter start or the quality hold is pending; else the fusion's.
int32_t FusionKalmanFilters(void* pUserData, void* pContext, int32_t previousResult);

extern const VlStateMachine PrepareForNavSolutionSM;
extern const VlStateMachine TrackingNavSolution;
extern const VlStateMachine TrackingNavSolutionSM;

// The reference state block: [0..2] ECEF position (m), [6..8] north, east,
// up velocity (m/s), [12] clock drift (m/s), [14] stored, [16] HDOP.
struct VlNavReferenceBlock {
    double v[17];
};

// The engine's navigation output parameters: three DOP limits and an option byte.
struct VlNavOutputParams {
    float dopLimits[3];
    uint8_t option;
};

// Mode-word bits taken into the context.
constexpr uint32_t kNavModeReportClockBias = 1u << 1;
constexpr uint32_t kNavModeInitFromReference = 1u << 3;
constexpr uint32_t kNavModeResetAllowed = 1u << 4;
constexpr uint32_t kNavModeStandingGateWide = 1u << 6;
constexpr uint32_t kNavModeFlag7 = 1u << 7;
constexpr uint32_t kNavModeFlag8 = 1u << 8;
constexpr uint32_t kNavModeWideGate = 1u << 9;
constexpr uint32_t kNavModeRegressionStartB = 1u << 10;
constexpr uint32_t kNavModeRegressionStartA = 1u << 11;
constexpr uint32_t kNavModeCoarse13 = 1u << 13;  // coarse-time entry only
constexpr uint32_t kNavModeCoarse16 = 1u << 16;
// Caller status-word bits.
constexpr uint32_t kNavStatusLargeBias = 1u << 4;
constexpr uint32_t kNavStatusRegressionRestart = 0x20;
constexpr uint32_t kNavDataAgeLimit = 1000;  // ms

// One tracking epoch: the measurement set in, the fix out. Returns the
// machine's result (negative: no fix; the fix still carries the failure
// status), -5 when the work pad is smaller than the manager needs, -1 for
// a missing argument.
int32_t VlTrackingNavigationPosition(VlNavEngineFields* pEngine, int32_t unused, const RawResults* pSet,
                                     NavFixRecord* pFix, float* pAccuracy, VlNavReferenceBlock reference,
                                     int32_t altitudeAidingMode, uint32_t modeWord, int32_t engineValue,
                                     uint16_t dataAgeMs, float* pAltitudeMemory, int16_t* pAltitudeOut,
                                     uint32_t* pStatusWord, const VlNavOutputParams* pOutputParams);
// The coarse-time entry: the coarse-time machine on the measurement set
// (-6 while no machine is wired), -5 or -1 like the tracking entry.
int32_t VlOffboardNavigationPosition(VlNavEngineFields* pEngine, int32_t unused, const RawResults* pSet,
                                     NavFixRecord* pFix, float* pAccuracy, int32_t altitudeAidingMode,
                                     uint32_t modeWord, uint16_t dataAgeMs);
