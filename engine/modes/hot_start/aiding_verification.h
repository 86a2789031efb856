// Aiding verification after a failed unified hot start: the machine
// VerifiyConditions on "_FM_" takes one 128-ms raw capture and hands a copy
// of it with its request to job 14 on "JOBE"; the job searches it with the
// aiding, and when that finds few satellites, without aiding for the others.
// Strong unaided satellites mean the aiding is wrong: the engine leaves for
// the autonomous start. Uses the engine record, the executors and the
// searches through the mode seams; the job never searches past the samples
// its slot holds, and the slot is never refilled while its job is queued.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/acquisition/raw_search_auto.h"
#include "engine/core/agps_data.h"
#include "engine/runtime/jobs_executor.h"
#include "engine/runtime/state_machine.h"

constexpr uint8_t FM_JOB_VERIFY_CONDITIONS = 14;
constexpr int32_t FM_VERIFY_JOB_PRIORITY = 3;
constexpr uint32_t FM_VERIFY_CAPTURE_MS = 128;
constexpr uint32_t FM_VERIFY_REPETITIONS = 10;
constexpr uint32_t FM_RAW_BYTES_PER_MS_2BIT = 512;  // 1024 samples of 2-bit I and Q
constexpr uint32_t FM_RAW_BYTES_PER_MS_1BIT = 256;
// The whole capture: 128 ms of 2-bit samples.
constexpr uint32_t FM_VERIFY_SAMPLE_BYTES = FM_VERIFY_CAPTURE_MS * FM_RAW_BYTES_PER_MS_2BIT;
constexpr uint32_t FM_VERIFY_ARM_S = 60;          // admitted only after this long armed
constexpr uint32_t FM_VERIFY_AIDED_SATS = 10;     // aided satellites searched at most
constexpr uint16_t FM_VERIFY_CONFIRMED_SATS = 5;  // more found with aiding: the aiding stands
constexpr int32_t FM_VERIFY_AIDING_WRONG = -19;

// verifyState.
constexpr uint32_t FM_VERIFY_IDLE = 0;
constexpr uint32_t FM_VERIFY_ARMED = 1;
constexpr uint32_t FM_VERIFY_ADMITTED = 2;  // capture under way
constexpr uint32_t FM_VERIFY_POSTED = 4;

// The exclusion table of the unaided checks is the autonomous search's
// candidate table: PRNs 1 to 32 in order, the count of those still to be
// searched, a set exclusion byte for each PRN not to search.
using VerifyExclusionTable = NcfixCandidateTable;
// PRNs 1 to 32, none excluded.
void VlVerifyExclusionInit(VerifyExclusionTable* pTable);
// PRNs outside 1..32 are ignored.
void VlVerifyExclusionSet(VerifyExclusionTable* pTable, uint8_t prn, uint8_t exclude);
uint8_t VlVerifyExclusionOf(const VerifyExclusionTable* pTable, uint8_t prn);
// Number of PRNs not excluded.
uint16_t VlVerifyExclusionOpenCount(const VerifyExclusionTable* pTable);
// The exclusion bytes by PRN (index PRN - 1, 32 bytes).
const uint8_t* VlVerifyExclusionBytes(const VerifyExclusionTable* pTable);

// Bytes of raw samples per millisecond of a request (sample-size byte 1:
// one bit, else two).
uint32_t VlRawBytesPerMs(const FmSnapRequest& request);
// Milliseconds of the request that bytes of samples cover, never more than
// the request's own length.
uint32_t VlRawSearchableMs(const FmSnapRequest& request, uint32_t bytes);

// The one verification job: the executor holds its header until it has run.
struct VerifyConditionsJobSlot {
    VlJob header;
    FmSnapRequest request;
    uint32_t sampleCount;  // bytes copied from the capture
    uint8_t samples[FM_VERIFY_SAMPLE_BYTES];
};

struct VlVerifyConditionsRegion {
    VerifyConditionsJobSlot job;
    // The hand-over between "_FM_" and the job.
    std::atomic<uint32_t> verifyState;
    AgpsTime verifyArmTime;  // armed or admitted at
};

// The engine's verification region (one engine per process).
VlVerifyConditionsRegion* VlVerifyConditionsOf(VlAgpsData* pData);
// Back to idle; only when the job is neither queued nor running.
void VlVerifyConditionsReset(VlAgpsData* pData);

// VerifiyConditions: capture, then post job 14.
extern const VlStateMachine kVlVerifyConditionsMachine;

// Guard of the cold start's verification state: 1 admits.
int32_t VerifiyConditionsSMCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t VerifiyConditionsInitilize(void* pUserData, void* pContext, int32_t previousResult);
// The capture's aiding helper: the predicted satellites at the hardware time.
int32_t VerifiyConditionsAidingHelper(VlAgpsData* pData);
int32_t VerifyConditionsSendJobToProcess(void* pUserData, void* pContext, int32_t previousResult);
int32_t VerifyConditionsTerminate(void* pUserData, void* pContext, int32_t previousResult);

// The unaided search over the PRNs the table leaves open: found = their
// number when the strongest is above the verify SNR threshold, else 0.
// The scratch block's free result, or its allocation's failure.
int32_t verifyConditions(VlAgpsData* pData, VerifyConditionsJobSlot* pJob, void* pWorkPad, uint32_t workPadSize,
                         VerifyExclusionTable* pTable, uint16_t* pFound);

// What the jobs read of the engine and the searches over a job's own copy of
// a capture: the mode seams' defaults.
// Health bytes by PRN (33 bytes, index 0 unused), read under the manager's
// lock; negative without an almanac.
int32_t VlJobAlmanacHealth(VlAgpsData* pData, uint8_t* pHealth);
// A zero-filled scratch block tagged with the owner.
int32_t VlJobScratchAllocate(void** ppBlock, uint32_t bytes, const char* owner);
// The aided non-coherent search over the milliseconds the samples cover,
// with the request's aiding list and the Doppler window word the capture
// was posted with; results into the set.
int32_t VlJobAidedSearch(VlAgpsData* pData, const FmSnapRequest* pRequest, const void* pSamples, uint32_t sampleBytes,
                         void* pWorkPad, uint32_t workPadSize, const volatile uint8_t* pCancel, RawResults* pSet,
                         uint32_t windowWord);
// The unaided search over the PRNs not excluded (32 bytes, PRN - 1).
int32_t VlJobUnaidedSearch(VlAgpsData* pData, const FmSnapRequest* pRequest, const void* pSamples,
                           uint32_t sampleBytes, const uint8_t* pExcluded, float driftLimitPpm, void* pWorkPad,
                           uint32_t workPadSize, const volatile uint8_t* pCancel, RawResults* pSet);
// The same search with the request's prediction list: its satellites are
// searched where they are predicted (the NCFIX while tracking).
int32_t VlJobCandidateSearch(VlAgpsData* pData, const FmSnapRequest* pRequest, const void* pSamples,
                             uint32_t sampleBytes, const uint8_t* pExcluded, float driftLimitPpm, void* pWorkPad,
                             uint32_t workPadSize, const volatile uint8_t* pCancel, RawResults* pSet);
int32_t VlJobDriftErrLimit(VlAgpsData* pData, float* pLimitPpm, AgpsTime time);

// In the namespace of the modes' job handlers.
namespace vlmodes {
// Job 14: -19 when the aiding was found wrong, else the last call's result.
int32_t HandleVerifyConditions(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize);
}  // namespace vlmodes
