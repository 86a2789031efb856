// The autonomous start's satellite search: SearchSatellitesSM (reset when
// asked, capture and post, refresh, wait) and SnapProcessSM (search set-up,
// raw capture, required-satellites list, post of job 16), the search job
// block and the job handler that runs the unaided search of the acquisition
// over the job's own copy of the samples and merges what it found into the
// satellites results list. The machine runs on "_FM_", the job on "JENF";
// they meet through the mode flags (atomics), the job block's state byte and
// "AidedNcfixEndEvent".
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/acquisition/raw_search_auto.h"
#include "engine/core/agps_data.h"
#include "engine/runtime/jobs_executor.h"
#include "engine/runtime/state_machine.h"

constexpr uint32_t FM_AUTO_SEARCH_JOB_WORD = 3;
constexpr int32_t FM_AUTO_SEARCH_JOB_PRIORITY = 3;
constexpr uint32_t FM_AUTO_SEARCH_SAMPLE_BYTES = 131072;  // the first part of the capture a job carries
constexpr uint32_t FM_AUTO_SEARCH_BYTES_PER_MS = 512;     // 2-bit samples, 1024 per ms
constexpr uint32_t FM_AUTO_SEARCH_BLOCK_MS = 16;          // the search integrates whole blocks
constexpr uint32_t FM_AUTO_SEARCH_WAIT_US = 600000;
constexpr uint32_t FM_AUTO_SEARCH_MAX_REPORTED = 9;
constexpr float FM_AUTO_SEARCH_MIN_SNR = 1e-7f;
constexpr float FM_AUTO_SEARCH_MERGE_SNR = 5.0f;
constexpr float FM_AUTO_SEARCH_LEAD_S = 0.68f;
constexpr uint32_t FM_AUTO_HYPOTHESIS_WORD = 1000;

// Job type 16: everything the search needs, copied when it is posted, so the
// next capture may overwrite the sample buffer and "_FM_" the request.
struct AutonomousSearchJob {
    VlJob header;
    uint32_t jobWord;
    FmSnapRequest request;   // lengths cut to what the samples cover
    uint16_t integrationMs;  // searched span, within the copied samples
    uint32_t windowWord;
    NcfixProfile profile;
    FmReqSatsList required;
    int32_t testMode;
    uint8_t option;           // the engine record's search option
    uint8_t maxSats;          // 0: no limit
    uint8_t hypothesisCheck;  // the request asked for aided hypothesis checks
    uint32_t sampleCount;     // bytes copied
    RawResults results;
    int32_t result;
    uint8_t* samples;  // FM_AUTO_SEARCH_SAMPLE_BYTES of the job's own
};

// The engine's search job block (one per engine record).
AutonomousSearchJob* VlAutonomousSearchJobOf(VlAgpsData* pData);
void VlAutonomousSearchJobReset(VlAgpsData* pData);

// The number of satellites a search may report: 0 (no limit) with the
// verification or the aided hypotheses asked for; else from the results
// already listed and the working limit.
uint8_t AutonomousSearchMaxSats(uint32_t stateFlags, uint32_t listed, uint32_t workingLimit);
// Bytes of the capture a job copies and the span it then searches (ms,
// whole blocks, within the copy).
uint32_t AutonomousSearchCopyBytes(const FmSnapRequest& request, uint16_t integrationMs, uint32_t bufferBytes);
uint16_t AutonomousSearchSpanMs(uint32_t copiedBytes, uint32_t bytesPerMs, uint16_t integrationMs);

// Machines.
extern const VlStateMachine kVlSearchSatellitesMachine;  // SearchSatellitesSM
extern const VlStateMachine kVlSnapProcessMachine;       // SnapProcessSM

// States and guards.
int32_t HardwareResetRequiredCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t HardwareReset(void* pUserData, void* pContext, int32_t previousResult);
int32_t SearchNotInProcessCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t SearchSatellitesPrepareSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t CreateRequiredSatellitesList(void* pUserData, void* pContext, int32_t previousResult);
int32_t SendSnapToProcess(void* pUserData, void* pContext, int32_t previousResult);
int32_t WaitForResults(void* pUserData, void* pContext, int32_t previousResult);
int32_t SearchSatellitesSMTerminate(void* pUserData, void* pContext, int32_t previousResult);
int32_t FindingSatellitesSMTerminate(void* pUserData, void* pContext, int32_t previousResult);

// Job 16 (the flow manager's registered handler hands it on): context the
// engine record, the job block, the executor's pad.
namespace vlmodes {
int32_t HandleProcessSnap(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize);
}  // namespace vlmodes
