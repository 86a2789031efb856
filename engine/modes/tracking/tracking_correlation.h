// Tracking's strip correlation: after a tracking capture has landed, the
// channels that carry enough trusted predicted bits are correlated
// coherently (bits wiped off), the others non-coherently, and both results
// become the capture's measurement set, which then feeds the results list,
// the hardware SNR scale factors and the output filter. Also the
// verification of predicted ephemeris bits on the flow-manager thread and
// the non-coherent per-bit correlation the verification job runs. Uses the
// strip correlators, the engine record's work pad, thresholds and sample
// buffer, and the trust masks of the mode record; runs on "_FM_" (the
// verification correlation also on "JOBE", on its own copies).
#pragma once

#include <cstdint>

#include "engine/acquisition/strip_c.h"
#include "engine/core/agps_data.h"

constexpr float FM_STC_RESULTS_SNR_LIMIT = 5.0f;  // dB, of the results-list update
constexpr uint32_t FM_STC_MAX_SOURCE_CHANNEL = 15;
constexpr uint32_t FM_STC_MAX_WINDOWS = 4;  // code windows merged into one channel

// State of the single-track loop: the capture's strips into the record's
// measurement set. The last correlation's result; negative on failure.
int32_t SingleTrackSTC(void* pUserData, void* pContext, int32_t previousResult);
// Non-coherent correlation of the request's live channels over the capture
// (the request's integration length as the strip length, per bit unless
// tracking runs on coarse time) into results (33 records). STC_NC's result.
int32_t DoStcNc(VlAgpsData* pData, SVDataCoarse* pResults, uint16_t* pCount);
// One block of a capture whose channels cover each satellite with two
// adjacent code windows (as the signal test sets them): at block 0 each pair
// becomes one channel of twice the gates (the strip keeps the chip's channel
// count), then STC_NC over the block (per bit when bitSyncDone), the smeared
// satellites out and the found measurements into the set. STC_NC's result;
// -1 without a capture or a work pad.
int32_t DetectBlockSatellites(VlAgpsData* pData, uint32_t blockIndex, uint8_t bitSyncDone, RawResults* pSet);
// State of the fix during download captures: the record's own capture
// verifies the predicted ephemeris bits against its measurement set.
int32_t EphemerisBitsVerification(void* pUserData, void* pContext, int32_t previousResult);
// The verification correlation on a request and its samples (the job's
// copies or the record's own): STC_NC per bit over integrationMs. STC_NC's
// result; -1 for a null argument.
int32_t VlEphBitsCorrelate(VlAgpsData* pData, FmSnapRequest* pRequest, const void* pSamples, uint32_t integrationMs,
                           SVDataCoarse* pResults, uint16_t* pCount, void* pWorkPad, uint32_t workPadSize);

// The working result list of the non-coherent pass and of the verification.
SVDataCoarse* VlTrackingStcResults(VlAgpsData* pData);
// The coherent correlator's maps of the satellites it missed (the weak-signal
// search reads them after the capture).
StcDiagnosticProfile* VlTrackingStcDiagnostic(VlAgpsData* pData);
