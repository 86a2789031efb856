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

extern const VlStateMachine PrepareForNavSolutionSM;
