// Trust in predicted ephemeris bits while tracking: which correlator channels
// may be integrated coherently with the bits wiped off, and the verdict of a
// verification capture that correlated the same satellites with and without
// the bits (7 dB gain: verified; two misses: the bits are invalidated in the
// aiding data). Uses the mode record's loop region and the aiding seams;
// runs on "_FM_" or the "JOBE" worker, so the masks change only atomically.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/runtime/jobs_executor.h"

constexpr int32_t FM_EPH_BITS_MIN_BITS = 11;  // fewer expected bits never integrate coherently
constexpr float FM_EPH_BITS_GAIN_DB = 7.0f;   // coherent gain that verifies the bits
constexpr uint32_t FM_EPH_BITS_MAX_PRN = 32;
constexpr uint32_t FM_EPH_BITS_SAMPLE_COPY = 0x20000;  // sample bytes the job keeps
constexpr int32_t FM_EPH_BITS_JOB_PRIORITY = 3;
constexpr uint32_t FM_EPH_BITS_MS_PER_BIT = 20;

// 1 when the channel carries enough expected bits and either the capture's
// bits are not ephemeris bits or the satellite's bits are trusted.
int32_t isCoherentIntegration(VlAgpsData* pData, const FmSnapChannel* pChannel, uint32_t suspectMask,
                              uint32_t unverifiedMask);
// The verification job: its own copies, so the next capture may overwrite
// the originals while it runs.
struct VlEphBitsJob {
    VlJob header;
    FmSnapRequest request;
    RawResults results;
    uint8_t samples[FM_EPH_BITS_SAMPLE_COPY];
};
VlEphBitsJob* VlEphBitsJobOf(VlAgpsData* pData);
// Empties the job slot; only once no verification job is queued or running.
void VlEphBitsJobClear(VlAgpsData* pData);

// Blanks the channels with too few expected bits and returns the coherent
// integration length of the rest (0 when no channel qualifies).
uint32_t VlEphBitsPrepareChannels(FmSnapRequest* pRequest);
// State: queues the verification of this capture on "JOBE"; the result of
// the add, 0 while the previous verification still holds the job, -22 when
// cancelled.
int32_t SendVerifyEphBitsJob(void* pUserData, void* pContext, int32_t previousResult);
// Job type 19 handler (context: the engine record).
int32_t HandleVerifyEphBitsJob(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize);

// Judges each verification result against the coherent measurement set:
// updates the two masks, the BITS aiding and the request flags, and replaces
// or appends the entries of failed satellites in the set. clearUnmatched: the
// measured satellites without a result are trusted too. 0, or -9 when the
// BITS aiding is missing.
int32_t VlEphBitsApplyVerification(VlAgpsData* pData, const SVDataCoarse* pResults, uint16_t count, RawResults* pSet,
                                   uint8_t clearUnmatched);
