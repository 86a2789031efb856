// The hot start's pipeline between the mode machine on "_FM_" and its capture
// jobs on "JOBE" (coherent) and "JENF" (non-coherent): the four job slots with
// their own sample buffers, the four result slots, the result mask, and the
// machine's steps that plan the capture kind, wait, post and take results.
// Uses the engine record, the job executors and the engine core's services;
// never copies more samples than a slot holds, never reads an unpublished slot.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/runtime/jobs_executor.h"
#include "engine/runtime/state_machine.h"

constexpr uint8_t FM_JOB_HOT_START_COHERENT = 9;
constexpr uint8_t FM_JOB_HOT_START_NONCOHERENT = 10;
constexpr int32_t FM_HOT_START_JOB_OWNER = 3;
constexpr int32_t FM_HOT_START_JOB_PRIORITY = 3;
constexpr uint32_t FM_SNAP_KIND_HOT_COHERENT = 6;
constexpr uint32_t FM_SNAP_KIND_HOT_NONCOHERENT = 7;
constexpr uint32_t FM_HOT_START_COHERENT_BYTES = 262144;
constexpr uint32_t FM_HOT_START_NONCOHERENT_BYTES = 65536;
constexpr uint32_t FM_HOT_START_SLOTS = 4;         // 0, 1 coherent; 2, 3 non-coherent
constexpr uint32_t FM_HOT_START_NO_WAIT_MS = 500;  // closer to the capture than this: no wait
constexpr float FM_HOT_START_FORCE_NC_S = 12.0f;   // non-coherent capture forced after this
constexpr uint32_t FM_HOT_START_NC_THRESHOLD = 1000;

// Aiding-verification cycle of the hot start.
constexpr uint32_t FM_HS_VERIFY_IDLE = 0;
constexpr uint32_t FM_HS_VERIFY_WINDOW = 1;
constexpr uint32_t FM_HS_VERIFY_DUE = 2;
constexpr uint32_t FM_HS_VERIFY_POSTED = 4;

// A self-contained job: the executor holds its header until it has run.
struct HotStartJobSlot {
    VlJob header;
    FmSnapRequest request;
    uint32_t tag;  // result bit: 1, 2 coherent; 4, 8 non-coherent
    std::atomic<uint8_t> inUse;
    uint8_t* samples;      // the slot's own buffer
    uint32_t sampleBytes;  // its size
    uint32_t sampleCount;  // bytes copied from the capture
    uint16_t threshold;    // search threshold word of a non-coherent job
};

struct HotStartResultSlot {
    RawResults results;
    VlHardwareTimeRef startTime;  // ticks and GPS time of the capture start
    AgpsAiding aiding;
};

struct VlHotStartRegion {
    HotStartJobSlot jobs[FM_HOT_START_SLOTS];
    HotStartResultSlot results[FM_HOT_START_SLOTS];
    // Written by a job, then published with release; read after acquire.
    std::atomic<uint32_t> resultMask;
    uint8_t solutionReady;
    std::atomic<uint8_t> solutionTaken;
    uint8_t solutionCoherent;
    uint8_t fixMade;
    std::atomic<uint8_t> exitToColdStart;
    uint8_t highHdopSeen;
    uint32_t spotRotationIndex;
    AgpsTime lastNonCoherentSnapTime;  // zero: none posted
    uint8_t exitCriteriaCount;
    std::atomic<uint32_t> verifyState;
    AgpsTime verifyWindowStart;
    uint32_t verifyFailures;
    uint32_t snapKind;                // kind of the planned capture
    VlHardwareTimeRef referenceTime;  // time record of the taken result
    RawResults solutionCopy;          // the taken measurement set
};

// The engine's hot-start region (one engine per process).
VlHotStartRegion* VlHotStartOf(VlAgpsData* pData);
// Empties every slot and field; only when no hot-start job is queued or
// running.
void VlHotStartReset(VlAgpsData* pData);

// Bytes of a capture that a slot takes: the request's length in ms times
// 1024 bytes per 4 ms (geometry byte 1) or per 2 ms, clamped to the slot.
uint32_t HotStartSampleBytes(const FmSnapRequest& request, uint32_t slotBytes);

// A free slot of the pair (index 0 or 1), else the most recent queued job of
// the executor is removed and its slot given: 0, or -3 when none is free.
int32_t GetHotStartJobIndex(VlJobsExecutor* pExecutor, HotStartJobSlot* pPair, uint32_t* pIndex);
// 1 when more than 12 s passed since the last non-coherent capture; 0
// otherwise, and 0 with the planned start kept when none was recorded.
int32_t HotStartForceNcfixSnap(VlAgpsData* pData, const AgpsTime* pPlanned);

// A job's result slot of its tag is complete: publish it (release) and wake
// the machine unless a result was taken already.
void VlHotStartPublishResult(VlAgpsData* pData, uint32_t tag);
// 1 when the slot of the tag still holds an untaken result (acquire).
int32_t VlHotStartResultPending(VlAgpsData* pData, uint32_t tag);

// HotStartSM: one capture per run, results taken on a later run.
extern const VlStateMachine kVlHotStartMachine;

// States and guards of the machine.
int32_t HotStartCleanJobs(void* pUserData, void* pContext, int32_t previousResult);
int32_t HotStartInitilize(void* pUserData, void* pContext, int32_t previousResult);
int32_t HotStartPrepareMultipuleSnap(void* pUserData, void* pContext, int32_t previousResult);
int32_t HotStartWaitForSolution(void* pUserData, void* pContext, int32_t previousResult);
int32_t HotStartSendJobToProcess(void* pUserData, void* pContext, int32_t previousResult);
int32_t HotStartNavSolutionCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t HotStartCallTBDCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t HotStartNavSolution(void* pUserData, void* pContext, int32_t previousResult);
int32_t HotStartSMTerminate(void* pUserData, void* pContext, int32_t previousResult);
// Not in the machine: a capture through the engine core with the aiding
// helper of the user data; -22 once cancelled.
int32_t HotStartRequestMultipuleSnap(void* pUserData, void* pContext, int32_t previousResult);
