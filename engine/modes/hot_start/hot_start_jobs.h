// The hot start's capture jobs: job 9 on "JOBE" searches its slot's capture
// coherently around the aiding (spot search, rotating the satellites beyond
// the spot limit through its last place), job 10 on "JENF" runs the aided
// non-coherent search and counts the captures in which the aiding misses,
// checking it now and then with an unaided search. A job writes only its own
// result slot and publishes it through the hot start's result mask; it never
// writes a slot whose result has not been taken. Also the hot start's exit
// criteria towards the autonomous start. Uses the hot start's slots, the
// engine core's aiding lists and results list, and the searches through the
// mode seams.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/modes/hot_start/aiding_verification.h"
#include "engine/modes/hot_start/hot_start.h"
#include "engine/runtime/jobs_executor.h"

constexpr uint32_t FM_SPOT_MAX_SATS = 12;           // coherent list after the cut
constexpr uint32_t FM_HS_NC_MAX_AIDING = 10;        // non-coherent aiding list after the sort
constexpr uint32_t FM_HS_NC_SHORT_MS = 64;          // capture used with many ephemeris satellites
constexpr uint32_t FM_HS_NC_EPHEMERIS_SATS = 5;     // more than this: the short capture
constexpr uint16_t FM_HS_MIN_RESULTS = 3;           // a result is published from this many
constexpr float FM_SPOT_SNR_MANY = 13.0f;           // dB, kept when more than 3 were found
constexpr float FM_SPOT_SNR_FEW = 12.5f;            // dB, kept otherwise
constexpr float FM_HS_NC_SNR_THREE = 16.0f;         // dB, each of exactly three results
constexpr float FM_HS_RESULTS_LIST_SNR = 5.0f;      // dB, into the satellites results list
constexpr float FM_HS_EXIT_STRONG_SNR = 30.0f;      // dB, corrected
constexpr uint16_t FM_AIDING_SOURCE_EPHEMERIS_ANY = 0x15;  // ephemeris-based prediction
constexpr uint16_t FM_AIDING_SOURCE_UPDATED = 0x02;        // Doppler refreshed from a measurement

// State of the jobs the hot start's machine does not own.
struct VlHotStartJobsState {
    // Set by the unified hot start: the coherent job keeps its aiding list as posted.
    std::atomic<uint8_t> aidingUpdateSkip;
};
VlHotStartJobsState* VlHotStartJobsOf(VlAgpsData* pData);

// The coherent job's list: more than 12 entries are cut to 12, the
// Doppler-refreshed ones first in their order, the others by elevation,
// highest first. Without the scratch list nothing is cut. The allocation's
// result, or 0.
int32_t VlSpotListCut(AgpsAiding* pList);
// The spot rotation: with the limit below the count, the entry at limit - 1
// takes in turn each entry from there to the end. *pIndex 0 starts it.
void VlSpotRotate(AgpsAiding* pList, uint32_t limit, uint32_t* pIndex);

// Job 9 and job 10 (context: the engine record; job: a hot-start slot's
// header), in the namespace of the modes' job handlers.
namespace vlmodes {
int32_t HandleHotStartCoherentSnap(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize);
int32_t HandleHotStartNoneCoherentSnap(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize);
}  // namespace vlmodes

// The unaided check within job 10 over the PRNs the table leaves open, on a
// copy of the request capped at 128 ms: found = their number when the
// strongest is above the verify SNR threshold. The scratch block's result.
int32_t HandleHotStartVerifyAiding(VlAgpsData* pData, HotStartJobSlot* pJob, void* pWorkPad, uint32_t workPadSize,
                                   VerifyExclusionTable* pTable, uint16_t* pFound);

// After a hot-start fix attempt with status 11: too few strong measurements
// with all but one ephemeris satellite measured, three times, or with all,
// send the hot start to the autonomous start.
void CheckExitToColdStartCriteria(VlAgpsData* pData);

// The searches the seams default to.
// The coherent spot search over the slot's capture; -2148 when the samples
// do not cover its block length.
int32_t VlJobSpotSearch(VlAgpsData* pData, const FmSnapRequest* pRequest, const void* pSamples, uint32_t sampleBytes,
                        void* pWorkPad, uint32_t workPadSize, const volatile uint8_t* pCancel, uint8_t skipAidingUpdate,
                        RawResults* pSet, int16_t* pStrongCount);
int32_t VlJobUpdateAiding(VlAgpsData* pData, AgpsAiding* pList, AgpsTime time);
