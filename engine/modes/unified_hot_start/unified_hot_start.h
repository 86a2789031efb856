// The unified hot start: its mode machine and the aided detection of the
// predicted satellites in one long raw capture, searched by job 15 on "JENF"
// while the capture still arrives block by block; the capture is cut short
// once enough satellites are found. The mode's region (block bookkeeping,
// the job record, the shared results under "AidedNcfixResultsLock", the
// counters of the coarse and fine time synchronisations and the time
// correction) is shared with those steps. Uses the snap service, the aided
// search and the hypothesis check of the engine core through the mode seams;
// the states run on "_FM_"; never waits on the job without a time-out.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/runtime/jobs_executor.h"
#include "engine/runtime/state_machine.h"

constexpr uint8_t FM_JOB_AIDED_NCFIX = 15;
constexpr int32_t FM_UHS_JOB_OWNER = 2;
constexpr int32_t FM_UHS_JOB_PRIORITY = 3;
// FmStateFlags bit of the detection stage (the bit's other name in the
// engine record is FM_STATE_EPHEMERIS_REQUESTS).
constexpr uint32_t FM_STATE_UHS_DETECTION = 0x2000000;
constexpr uint32_t FM_UHS_SNAP_KIND = 11;
constexpr uint32_t FM_UHS_BLOCK_MS = 128;
constexpr uint32_t FM_UHS_MAX_DETECTION_MS = 8192;
constexpr uint16_t FM_UHS_SAMPLES_PER_MS = 1024;
constexpr float FM_UHS_START_OFFSET_S = 0.68f;
constexpr uint32_t FM_UHS_NCFIX_WAIT_US = 500000;
constexpr uint32_t FM_UHS_JOB_MAX_AIDING = 10;  // satellites job 15 searches
constexpr uint16_t FM_UHS_AIDED_SOURCES = 0x15;
constexpr float FM_UHS_RESULTS_SNR_DB = 5.0f;
// Integration progress (ms) after which 5 satellites are enough.
constexpr uint32_t FM_UHS_LONG_SEARCH_1_MS = 1024;
constexpr uint32_t FM_UHS_LONG_SEARCH_2_MS = 2048;
constexpr uint8_t FM_UHS_LONG_SEARCH_MIN_SATS = 5;

// The aided-NCFIX job: the executor holds the header until it has run.
struct UhsNcfixJob {
    VlJob header;
    FmSnapRequest request;           // copy of the capture request
    const void* samples;             // first block of the capture (the driver's buffer)
    std::atomic<uint8_t> searching;  // 1 while the search may wait for samples
};

struct VlUnifiedHotStartRegion {
    // The block being handled is the record's blockCounter (the block index);
    // job 15 reads its copy.
    std::atomic<uint32_t> blockIndexSeen;
    std::atomic<uint32_t> captureBlockCount;  // lowered when the capture is cut short
    const void* blockSamples;                 // current block
    const void* firstBlockSamples;
    UhsNcfixJob job;
    std::atomic<uint32_t> ncfixSamplesReadyMs;  // ms of samples the job may use
    RawResults ncfixShared;                     // written by the job under "AidedNcfixResultsLock"
    std::atomic<uint8_t> snapCutShort;          // the capture was cut once
    uint32_t cancelBytes;                       // the hardware's cancel word
    uint32_t ncfixSearchWidth;                  // integration progress of the search (ms)
    std::atomic<uint32_t> aidingSuspectCount;
    uint8_t coarseSyncFailCount;
    uint8_t coarseTrackSnapCount;
    // Time correction (whole ms and ns within it), shared with the fine time synchronisation.
    int32_t timeCorrectionMs;
    int32_t timeCorrectionNs;
    uint8_t workPadBound;  // this start bound the navigation to the engine's pad
};

// The engine's unified-hot-start region (one engine per process).
VlUnifiedHotStartRegion* VlUnifiedHotStartOf(VlAgpsData* pData);
// Empties the region; only when job 15 is neither queued nor running.
void VlUnifiedHotStartReset(VlAgpsData* pData);

// Detection capture length (ms) of a sample buffer: 2 ms per KiB, at most 8192.
uint32_t UhsDetectionLengthMs(uint32_t sampleBufferBytes);
// 1 when job 15 is queued or running.
int32_t UhsNcfixJobActive(VlAgpsData* pData);

// Machines.
extern const VlStateMachine kVlUnifiedHotStartMachine;    // UnifiedHotStart
extern const VlStateMachine kVlSatellitesDetectMachine;   // SatellitesDetectSM
extern const VlStateMachine kVlProcessBlockMachine;       // ProcessBlockSM
extern const VlStateMachine kVlWaitForSatellitesMachine;  // WaitForSatellitesSM (nothing runs it)

// States and guards (user data null).
int32_t UnifiedHotStartCleanJobs(void* pUserData, void* pContext, int32_t previousResult);
int32_t UnifieHotStartInitialize(void* pUserData, void* pContext, int32_t previousResult);
int32_t CoarseTimeSyncCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t UnifiedHotStartTerminate(void* pUserData, void* pContext, int32_t previousResult);
int32_t SatellitesDetectPrepareSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t RequestSatellitesDetectNCFixSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t ProcessBlockCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t CheckIfCanceled(void* pUserData, void* pContext, int32_t previousResult);
int32_t WaitForNcfixCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t WaitForNcfix(void* pUserData, void* pContext, int32_t previousResult);
int32_t SatellitesDetectSMTerminate(void* pUserData, void* pContext, int32_t previousResult);
// Block states, also used by the fine time synchronisation.
int32_t SingleBlockWait(void* pUserData, void* pContext, int32_t previousResult);
int32_t SendNcfixToProcess(void* pUserData, void* pContext, int32_t previousResult);
int32_t UpdateNcfixProcess(void* pUserData, void* pContext, int32_t previousResult);
int32_t ProcessBlockSMTerminate(void* pUserData, void* pContext, int32_t previousResult);
int32_t UpdateSatellitesListCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t UpdateSatellitesList(void* pUserData, void* pContext, int32_t previousResult);
// Returns the previous result.
int32_t Terminate(void* pUserData, void* pContext, int32_t previousResult);

// The aiding helper of the detection capture.
int32_t AidingHelperSatellitesDetectNCFix(VlAgpsData* pData);
// Job 15 on "JENF" (registered as HandleAidedNcfix; context: the engine record).
int32_t HandleAidedNcfixJob(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize);
// Merges the job's shared results into the measurement set (satellites of
// the prediction list with ephemeris or other aiding only); 0.
int32_t CopyResultsFromNcfixSharedBuffer(VlAgpsData* pData);

// What the mode seams default to: the engine's services.
int32_t VlUhsWaitSnapBlock(VlAgpsData* pData, uint32_t timeoutMs, uint32_t blockIndex, const void** ppData);
int32_t VlUhsSnapCancel(VlAgpsData* pData, uint32_t* pCancelWord);
int32_t VlUhsAidedNcfixSearch(VlAgpsData* pData, struct NcfixRequest* pRequest, const void* pSamples,
                              uint8_t** ppCursor, const struct NcfixAidedParams* pParams);
int32_t VlUhsHypoVerification(VlAgpsData* pData, const void* pSamples, RawResults* pEarlier,
                              const struct FmHypoParams* pParams);
int32_t VlUhsOffboardNavigation(VlAgpsData* pData, const RawResults* pSet, NavFixRecord* pFix, float* pAccuracy,
                                int32_t altitudeMode, uint32_t modeWord);
