// The unified hot start's coarse time synchronisation: a coarse-time fix of
// the detection results that solves for the time error too, its adoption
// (time correction, code phases, calibration and reference position), up to
// three short correlator-strip captures on the detected satellites each with
// the same fix, and the hot start's low-quality machine as the last resort.
// Uses the navigation's coarse-time entry, the snap service and the
// correlators through the mode seams; runs on "_FM_"; never allocates.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/runtime/state_machine.h"

constexpr uint32_t FM_COARSE_NAV_MODE_STRIPS = 0xC12;  // clock bias reported, reset and regression starts
constexpr uint32_t FM_COARSE_NAV_MODE_RAW = 0x2C12;    // the same, the fix stands without a velocity
constexpr uint32_t FM_COARSE_MIN_SNAP_MS = 256;
constexpr uint32_t FM_COARSE_MAX_SNAP_MS = 4096;
constexpr uint32_t FM_COARSE_SNAP_STEP_MS = 256;
constexpr uint32_t FM_COARSE_LENGTH_INDEX = 6;  // integration length taken at min(count, 6)
constexpr uint8_t FM_COARSE_MAX_TRACK_SNAPS = 3;
constexpr uint8_t FM_COARSE_RANGE_GATES = 15;
constexpr uint32_t FM_COARSE_MAX_CHANNELS = 11;
constexpr uint32_t FM_COARSE_MAX_MEASURES = 16;
constexpr uint16_t FM_COARSE_AIMED_SOURCES = 0x11;
constexpr uint16_t FM_COARSE_OTHER_SOURCE = 0x4;
constexpr uint32_t FM_COARSE_REF_ERROR_M = 500;  // after a fix of a strip capture
constexpr uint32_t FM_COARSE_NEW_POSITION = 0x100;
// Satellite power (dB) from the SNR of the satellites list: one offset for
// every channel of the capture.
constexpr float FM_COARSE_POWER_OFFSET_DB = 153.0412f;

// Machines.
extern const VlStateMachine kVlCoarseTimeSyncMachine;         // CoarseTimeSyncSM
extern const VlStateMachine kVlCoarseTrackSatellitesMachine;  // CoarseTrackSatellitesSM

// States and guards (user data null).
int32_t CoarseTimeSyncInitialize(void* pUserData, void* pContext, int32_t previousResult);
int32_t HypothesisSolutionCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t HypothesisSolution(void* pUserData, void* pContext, int32_t previousResult);
int32_t CoarseTrackSatellitesSMCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t CoarseDetermineSnapLength(void* pUserData, void* pContext, int32_t previousResult);
int32_t SatellitesTrackPrepareSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t SatellitesTrackRequestSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t SatellitesTrackStcNc(void* pUserData, void* pContext, int32_t previousResult);
int32_t HandleUnifiedHotLowQualitySolutionSMCond(void* pUserData, void* pContext, int32_t jumpCount,
                                                 int32_t previousResult);
int32_t CoarseTimeSyncTerminate(void* pUserData, void* pContext, int32_t previousResult);

// Adopts the mode's coarse-time fix; the last service's result.
int32_t HotStartUpdatePosition(VlAgpsData* pData);
// The aiding helper of the strip captures.
int32_t CoarseAidingHelper(VlAgpsData* pData);

// Strip length (ms) for an integration length: up to a multiple of 256, within 256..4096.
uint32_t CoarseSnapLengthMs(int32_t integrationMs);
// Power-management row (0..6) of a satellite power given as an SNR (dB).
uint32_t CoarsePowerRow(float snr);
// The code-phase shift (chips, 0..1023) of a clock-bias fraction of a millisecond.
double CoarseCodeShiftChips(double fractionMs);
