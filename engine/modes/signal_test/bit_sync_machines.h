// Two machines no table enters: the alignment of the engine time to the
// data-bit edges with one long correlator capture, and the detection that
// searches with aiding first and, when that finds nothing, without it. They
// share the signal test's and the engine core's states. Uses the mode seams
// for the bit strips and the bit-edge search; runs on "_FM_"; posts no job.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/runtime/state_machine.h"

constexpr uint32_t FM_BIT_SYNC_SNAP_MS = 1024;
constexpr uint32_t FM_BIT_SYNC_BLOCK_MS = 512;
constexpr uint16_t FM_UNCERTAINTY_THRESHOLD = 3000;
constexpr int32_t FM_HANDLE_BLOCK_JUMPS = 24;

extern const VlStateMachine kVlSyncSystemToBitMachine;                      // SyncSystemToBitSM
extern const VlStateMachine kVlDetectAidingAndAutonomousSatellitesMachine;  // DetectAidingAndAutonomousSatellitesSM

int32_t SyncSystemToTheBitPrepareSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t SyncSystemToBitSaveCph(void* pUserData, void* pContext, int32_t previousResult);
int32_t CalculateBitSync(void* pUserData, void* pContext, int32_t previousResult);
int32_t SyncSystemBitTerminate(void* pUserData, void* pContext, int32_t previousResult);
int32_t SetUncertaintyRangePreProcessing(void* pUserData, void* pContext, int32_t previousResult);
int32_t SetUncertaintyRangePostProcessing(void* pUserData, void* pContext, int32_t previousResult);
int32_t PrepareToDetectSatellitesWithoutUsingAiding(void* pUserData, void* pContext, int32_t previousResult);
int32_t DetectSatelliteWithoutAidingCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
// In no table.
int32_t SyncSystemToBitInitialize(void* pUserData, void* pContext, int32_t previousResult);
int32_t TrackSatellitesHandleBlockCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
