// Dynamic priority management: the five-row request table under "DpmLock"
// (the most important request is the current one), the measuring thread
// "DPMM" that steps the current thread's level by its processor usage, and
// the scheduler "DPMS" that alternates the level in time slots and carries
// out idle on and off with their 2 s and 12 s hold-offs. The decisions are
// step functions of the time they are given, so they can be driven by a fake
// clock; the thread bodies only wait and read the clock. Uses the runtime's
// threads, locks and time; only moves levels through the runtime.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"

constexpr uint32_t VLAGPS_DPM_IDLE_ON_HOLD_MS = 2000;
constexpr uint32_t VLAGPS_DPM_IDLE_OFF_HOLD_MS = 12000;
constexpr uint32_t VLAGPS_DPM_NO_REQUEST_WAIT_MS = 10000;
constexpr uint32_t VLAGPS_DPM_MEASURE_WAIT_MS = 1000;
constexpr uint32_t VLAGPS_DPM_WAIT_FOREVER = 0xFFFFFFFFu;

int32_t FmDpmStart(VlAgpsData* pData, VlThreadRecord* pThread, uint32_t level, uint32_t kind, uint32_t importance);
int32_t FmDpmStop(VlAgpsData* pData, VlThreadRecord* pThread);
int32_t FmDpmClearRequestList(VlAgpsData* pData);
int32_t FmDpmClearDecisions(VlAgpsData* pData, uint8_t reset);
int32_t FmJobsProlog(void* context, VlThreadRecord* worker, int32_t jobPriority, uint32_t kind, uint32_t importance);
int32_t FmJobsEpilog(void* context, VlThreadRecord* worker, uint32_t hookA, uint32_t hookB);
int32_t FmSetBasePriority(VlAgpsData* pData, uint32_t level);
int32_t FmHighPriorityEnter(VlAgpsData* pData);
int32_t FmHighPriorityExit(VlAgpsData* pData);
int32_t IsPowerSaveBetweenSnapsActive(VlAgpsData* pData);

// "DPMM"'s decision after one wait. timedOut: the wait ended by its time-out;
// cpuNow: the current thread's processor time; elapsedMs: wall-clock time of
// the wait (0 or less when the clock moved back: no measurement). Sets
// *pNextWaitMs; returns true when "DPMS" is to be woken.
struct VlDpmMeasureState {
    uint32_t lowCount;
    uint32_t initialLearningPeriod;
};
bool FmDpmMeasureStep(VlAgpsData* pData, VlDpmMeasureState* pState, bool timedOut, uint32_t cpuNow, int64_t elapsedMs,
                      uint32_t* pNextWaitMs);

// "DPMS"'s idle part: *pTimeoutMs is the wait it asks for (forever: none).
struct VlDpmIdleState {
    bool timingOn;        // idle requested, hold-off running
    uint32_t onSinceMs;   // when the request was seen
    bool timingOff;       // idle released, hold-off running (priority mode)
    uint32_t offSinceMs;  // when the release was seen
};
// timedOut: the wait before this step ended by its time-out.
void FmDpmIdleStep(VlAgpsData* pData, VlDpmIdleState* pState, uint32_t nowMs, bool timedOut, uint32_t* pTimeoutMs);
// "DPMS"'s slot part: applies the next half of the duty cycle and shortens
// *pTimeoutMs to the slot's period.
void FmDpmSlotStep(VlAgpsData* pData, uint32_t* pTimeoutMs);

int32_t DpmSchedulerThread(VlThreadRecord* pThread);
int32_t dynamicPriorityManagmentThread(VlThreadRecord* pThread);
