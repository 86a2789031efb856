// The flow manager "_FM_": FmRun (sample buffer, height database, idle-on
// decision, service threads, job executors, then the mode machine pass after
// pass until the stop bit), FmStop (the teardown in a fixed order that ends
// with the chip switched off), VlAgpsFMInit (shared events and locks,
// histories, message handlers, hardware, timestamp, first adoption) and the
// table through which the operating modes above it give it their jobs and
// their machine. Uses the runtime, hardware, communication and aiding managers.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/runtime/jobs_executor.h"
#include "engine/runtime/state_machine.h"

constexpr uint32_t FM_SAVE_MASK = 0x260F;
constexpr uint32_t FM_JOB_TYPES = 20;
constexpr uint32_t FM_JENF_QUEUE = 4;
constexpr uint32_t FM_JOBE_QUEUE = 18;
constexpr uint32_t FM_QUEUE_CHECK_US = 500000;
constexpr uint32_t FM_IDLE_STATE_WAIT_US = 1000000;
constexpr int32_t FM_RESULT_CANCELLED = -22;
constexpr uint32_t FM_STATUS_STOPPED = 1005;
constexpr const char* FM_STATUS_FILE = "/data/vl/online/stasync";

// One row of FmJobType.
struct FmJobTypeRow {
    uint8_t job;
    VlJobHandler handler;
    uint8_t onJenf;  // 1 "JENF", 0 "JOBE"
    uint32_t (*workSize)(const VlAgpsData* pData);
    uint32_t maxBasePriority;
    uint32_t hookA;
    uint32_t hookB;
};
extern const uint8_t gFmJobRegistrationOrder[FM_JOB_TYPES];

// What the operating modes give the flow manager, which runs them but lies
// below them: a row per job type (indexed by the type) and the machine run
// once per pass. The modes fill it before "_FM_" starts; without it FmRun
// fails its start.
struct FmModeTable {
    FmJobTypeRow jobTypes[FM_JOB_TYPES];
    const VlStateMachine* automaticMode;
};
extern const FmModeTable* gFmModeTable;

int32_t FmRun(VlThreadRecord* pThread);
int32_t FmStop(VlAgpsData* pData, uint8_t save);
int32_t FmDestroy(VlAgpsData* pData);
int32_t FmSaveData(VlAgpsData* pData, uint32_t mask);
int32_t VlAgpsFMInit(VlAgpsData* pData);

// The module's process-wide words.
int32_t VlOverFlag();
void FmStopFlagSet();
bool FmDogIsDead();
void FmDogSetDead();
// True once FmStop has run its teardown; started: it is on its way.
bool FmStopDone();
bool FmStopStarted();
// The record once "_FM_" runs its passes (null before and after); its
// thread handles are all set by then.
VlAgpsData* FmRunningRecord();
// Tests: every word back to its initial value.
void FmResetForTest();
