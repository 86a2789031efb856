// The tracking fix during download captures: on every block that falls on
// the tracking rate the satellites of the block are detected (coherently
// where the expected data bits are known, non-coherently otherwise), a fix
// is computed, published with the satellites being downloaded, and the
// capture's time reference is moved by the fix's clock-bias correction so
// the following blocks stay aligned. Uses the strip correlators, the core's
// fix call, drift calibration and results, and the tracking mode's shared
// states; runs on "_FM_"; never allocates.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/runtime/state_machine.h"

constexpr uint32_t FM_AWT_COARSE_TIME_FLAG = 0x800000;  // FmStateFlags: coarse-time tracking

namespace vlawt {

int32_t DetectSatellitesForNavSolution(void* pUserData, void* pContext, int32_t previousResult);
// 1 on block 2 of a subframe-2 capture: the ephemeris-bit verification runs there.
int32_t WhileTrackingEphemerisBitsVerificationCond(void* pUserData, void* pContext, int32_t jumpCount,
                                                   int32_t previousResult);
// -19 when the exit table says tracking is to be left, else 0.
int32_t UpdateExitTrackingTables(void* pUserData, void* pContext, int32_t previousResult);
int32_t PrepareForNavSolution(void* pUserData, void* pContext, int32_t previousResult);
int32_t NavSolution(void* pUserData, void* pContext, int32_t previousResult);
// The request's start moved back by the fix's clock-bias correction.
int32_t BiasCorrection(VlAgpsData* pData);
// Under "SatList": every downloading satellite the set lacks is appended
// with its download SNR (status 0). 0, or the lock's result.
int32_t UpdateDownloadingSatsSNR(VlAgpsData* pData);

}  // namespace vlawt

extern const VlStateMachine kVlAwtProcessAndNavSolutionMachine;  // ProcessAndNavSolution
