// The hot start's fix: the job's measurement set solved twice, then one more
// correlator capture aimed at the measured satellites, correlated, cleared of
// satellites whose Doppler disagrees with the job's, solved again and judged
// (satellites used, altitude, distance to the last valid position, HDOP). An
// accepted fix ends the hot-start jobs, synchronises the engine time to it
// with 1 us uncertainty and leaves the start to tracking. Uses the engine
// record, the hot-start region, the core's fix call, capture service and
// engine time, and the mode seams; runs on "_FM_"; never allocates.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/runtime/state_machine.h"

constexpr double FM_HS_DOPPLER_AGREEMENT_HZ = 25.0;  // job and low-quality capture must agree within
constexpr uint16_t FM_HS_MIN_MEASUREMENTS = 3;
constexpr double FM_HS_ALTITUDE_MAX_M = 6000.0;
constexpr double FM_HS_ALTITUDE_MIN_M = -450.0;
constexpr uint32_t FM_HS_DISTANCE_RADII = 5;  // validation radii a fix may lie from the last valid position
constexpr uint32_t FM_HS_LOW_QUALITY_SNAP_MS = 512;
constexpr uint8_t FM_HS_LOW_QUALITY_GATES = 15;
constexpr uint8_t FM_HS_LOW_QUALITY_SAMPLE_MS = 2;
constexpr float FM_HS_LOW_QUALITY_OFFSET_S = 0.68f;
constexpr uint32_t FM_HS_AIM_SOURCES = 10;         // prediction sources of the low-quality list
constexpr uint16_t FM_HS_AIM_FULL_COUNT = 12;      // above this one measurement is left out
constexpr float FM_HS_COHERENT_SNR_DB = 15.0515f;  // a coherent SNR is kept this much lower
constexpr uint32_t FM_HS_REF_LOCATION_ERROR_M = 500;
constexpr float FM_HS_RESULTS_SNR_LIMIT = 5.0f;
constexpr uint32_t FM_HS_SAVED_SNR_MAX = 33;
constexpr uint8_t FM_HS_NO_NOISE_PRN = 33;  // every PRN is aided

// What the solution keeps between fixes: the SNRs of the last synchronised
// fix (the next low-quality capture levels its channels by them) and whether
// the first of the two low-quality solutions failed.
struct FmSavedSnr {
    uint8_t prn;
    float snr;  // dB
};
struct VlHotStartSolutionState {
    uint8_t savedSnrCount;
    FmSavedSnr savedSnr[FM_HS_SAVED_SNR_MAX];
    uint8_t firstSolutionFailed;
};
VlHotStartSolutionState* VlHotStartSolutionStateOf(VlAgpsData* pData);
void VlHotStartSolutionReset(VlAgpsData* pData);

// The job's measurement set solved (navigation modes 1 and 2): 0, -3 after a
// failed attempt (status 11, the exit criteria checked), -22 when cancelled.
int32_t HotStartInternalSolution(void* pUserData, void* pContext, int32_t previousResult);
// 1 while a taken result waits for its fix (ready and taken both 1).
int32_t HandleLowQualitySolutionSMCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
// As above, but 0 after a failed attempt (fix status 11).
int32_t HotStartSolutionSMCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);

// States of the low-quality machine.
int32_t HandleLowQualitySolutionPrepareSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t LowQualitySolutionRequestSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t LowQualityDoStcNc(void* pUserData, void* pContext, int32_t previousResult);
int32_t FilterIncorrectSatellites(void* pUserData, void* pContext, int32_t previousResult);
int32_t HandleLowQualitySolutionNavSolution(void* pUserData, void* pContext, int32_t previousResult);
int32_t HandleLowQualitySolutionTerminate(void* pUserData, void* pContext, int32_t previousResult);

// The aiding helper of the low-quality capture: one channel per measurement
// (at most 15) and a noise reference. 0.
int32_t LowQualityAidingHelper(VlAgpsData* pData);
// Engine time, drift, position seed and saved SNRs from the fix; mode 1 also
// re-stamps the calibration (1 us) and publishes. The calibration's result
// (mode 1), else 0.
int32_t UseNavSolutionForSync(VlAgpsData* pData, uint32_t mode);

// HandleLowQualitySolutionSM and HotStartSolutionSM.
extern const VlStateMachine kVlHandleLowQualitySolutionMachine;
extern const VlStateMachine kVlHotStartSolutionMachine;
