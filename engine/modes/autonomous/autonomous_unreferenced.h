// Earlier forms of states of the autonomous start that no state table, job
// table or call uses any more: kept callable with the module, each beside
// the live routine that replaced it. Work on the engine record and the
// autonomous region; the hardware time and job posts come through the seams.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/hardware/hardware_time.h"
#include "engine/runtime/gps_time.h"

constexpr uint32_t FM_OLD_BIT_STRIP_LENGTH = 1600;
constexpr int32_t FM_OLD_BIT_SAMPLES = 20;
constexpr uint32_t FM_OLD_TIME_PAD_RESERVED = 27960;  // the time calculation's share of its pad
constexpr double FM_OLD_COLD_LIST_MAX_AGE_S = 44.0;
constexpr int16_t FM_OLD_HOW_PERIOD_OFFSET = 4;

// What the old routines keep that the region has no word for.
struct VlAutonomousOldState {
    AgpsTime predictionTime;
    uint32_t refreshCounters[2];
};
VlAutonomousOldState* VlAutonomousOldOf(VlAgpsData* pData);
void VlAutonomousOldReset();

// States and guards (user data, engine record, [jump count,] previous result).
int32_t AutonomousInitilize(void* pUserData, void* pContext, int32_t previousResult);
int32_t EphDownloadInisilize(void* pUserData, void* pContext, int32_t previousResult);
int32_t UpdateColdStartList(void* pUserData, void* pContext, int32_t previousResult);
int32_t SearchInProcessCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t CopyStripFromBlockCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t RemoveDeltaForFirstBit(void* pUserData, void* pContext, int32_t previousResult);
int32_t DetectingTheBits(void* pUserData, void* pContext, int32_t previousResult);

// The first-position candidates from the strip slots with a HOW, then job 17
// when more than 2 are listed. The number of candidates filled.
int32_t InitialPositionPrepareAndSend(VlAgpsData* pData, const AgpsTime* pTime, const AgpsTime* pExtra);
// The clock bias (m) carried by the drift (ppm) from the time to the
// hardware's now; the reading out. -61 when the time base is lost, another
// reading error after storing the prediction time.
int32_t AdjustFirstFixClockBias(VlAgpsData* pData, const AgpsTime* pTime, double driftPpm, double* pClockBiasM,
                                VlHardwareTimeRef* pHardwareTime);
