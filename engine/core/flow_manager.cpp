/*
 * Brings the positioning engine up, runs its operating modes until a stop is asked for, and tears
 * everything down again. FmRun is the thread body: it obtains the sample buffer, initialises the
 * record, starts the service threads, job executors and output thread, then restarts the automatic
 * mode's state machine until the stop bit is set. One VlAgpsData record carries the shared state,
 * while a few atomics tell other threads how far the stop has come. A failed start also ends in
 * FmStop, so that routine has to cope with a half-built record.
 */
#include "engine/core/flow_manager.h"

#include <atomic>
#include <cstring>

#include "engine/aiding/adm.h"
#include "engine/aiding/height_database.h"
#include "engine/comm/comm_mgr.h"
#include "engine/comm/protocols/nav_output.h"
#include "engine/comm/protocols/nmea_protocol.h"
#include "engine/core/agps_init.h"
#include "engine/core/aiding_adoption.h"
#include "engine/core/commands.h"
#include "engine/core/config_files.h"
#include "engine/core/daemon.h"
#include "engine/core/engine_messages.h"
#include "engine/core/engine_requests.h"
#include "engine/core/engine_time.h"
#include "engine/core/hardware_init.h"
#include "engine/core/os_signals.h"
#include "engine/core/priority_manager.h"
#include "engine/core/property_tree.h"
#include "engine/core/service_threads.h"
#include "engine/core/subsystem_seams.h"
#include "engine/dsp/sp_utils.h"
#include "engine/hardware/hardware.h"
#include "engine/hardware/hardware_time.h"
#include "engine/hardware/snap.h"
#include "engine/runtime/event.h"
#include "engine/runtime/files.h"
#include "engine/runtime/history.h"
#include "engine/runtime/lock.h"
#include "engine/runtime/log.h"
#include "engine/runtime/log_compact.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/system.h"
#include "engine/runtime/thread.h"

namespace {

// This flag is separate from the FM_STATE_STOP bit in the record. The run loop in FmRun tests the
// bit, while this one is read through VlOverFlag.
std::atomic<int32_t> gStopFlag{0};
std::atomic<uint8_t> gDogIsDead{0};
// The first caller of FmStop claims the teardown by setting this; later callers find it set and
// leave the work to the first.
std::atomic<uint8_t> gStopGuard{0};
// Set at the very end of the teardown, so it differs from gStopGuard for as long as the teardown
// is running.
std::atomic<uint8_t> gStopDone{0};
// Holds the record from the end of a successful start until the stop begins, and null otherwise.
// The release store pairs with the acquire load in FmRunningRecord, so a reader that sees the
// pointer also sees the finished initialisation.
std::atomic<VlAgpsData*> gRunning{nullptr};

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

bool StopSet(const VlAgpsData* p)
{
    return (p->stateFlags.load() & FM_STATE_STOP) != 0;
}

}  // namespace

// Must be installed before FmRun starts the executors. Without it StartExecutors fails, so the run
// loop can use the table without checking it.
const FmModeTable* gFmModeTable = nullptr;

// Each entry is an index into the mode table's job types, and each type appears once. The order is
// not numeric: type 12 comes eighth, ahead of types 5 and 7.
const uint8_t gFmJobRegistrationOrder[FM_JOB_TYPES] = {0, 1,  2,  3,  4,  6,  8,  12, 5,  7,
                                                       9, 10, 11, 13, 14, 15, 16, 17, 18, 19};

// ---- Process-wide words ----

int32_t VlOverFlag()
{
    return gStopFlag.load();
}
void FmStopFlagSet()
{
    gStopFlag = 1;
}
bool FmDogIsDead()
{
    return gDogIsDead.load() != 0;
}
void FmDogSetDead()
{
    gDogIsDead = 1;
}
VlAgpsData* FmRunningRecord()
{
    return gRunning.load(std::memory_order_acquire);
}
bool FmStopStarted()
{
    return gStopGuard.load() != 0;
}
bool FmStopDone()
{
    return gStopDone.load() != 0;
}
// Puts the process-wide words back to their start values. Without this a second engine run in the
// same process would find the stop guard set, and its FmStop would release nothing.
void FmResetForTest()
{
    gStopFlag = 0;
    gDogIsDead = 0;
    gStopGuard = 0;
    gStopDone = 0;
    gRunning = nullptr;
}

// ---- Initialisation ----

namespace {

// The compact log's chunks leave through the engine's channels, but none
// while the test mode keeps the engine silent.
int32_t SendCompactLogChunk(void* engine, VlCommMessageBundle* pBundle)
{
    auto* p = static_cast<VlAgpsData*>(engine);
    // A chunk that cannot or must not be sent is dropped and reported as 0, so the logger sees no
    // error.
    if (p == nullptr || p->commMgr == nullptr || p->testMode.load() != 0) return 0;
    return VlCommMgrSend(p->commMgr, pBundle, nullptr);
}

}  // namespace

// Each step runs if the one before returned zero or more, so the first failure skips the steps
// that depend on it. Nothing is undone here: whatever was created stays in the record, and FmStop
// releases it.
int32_t VlAgpsFMInit(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    VlAgpsData* p = pData;
    int32_t rc = FmEngineTimeInit(p);
    if (rc >= 0) rc = VlEventCreate(&p->timeSyncEvent, "TimeSync");
    if (rc >= 0) rc = VlEventCreate(&p->modeSwitchEvent, "ModeSwitch");
    if (rc >= 0) rc = VlEventCreate(&p->hotStartEvent, "HotStartEvent");
    if (rc >= 0) rc = VlLockCreate(&p->sharedResultsLock, "SharedResults");
    if (rc >= 0) rc = VlLockCreate(&p->satListLock, "SatList");
    if (rc >= 0) rc = VlEventCreate(&p->aidedNcfixEvent, "AidedNcfixEvent");
    if (rc >= 0) rc = VlEventCreate(&p->aidedNcfixEndEvent, "AidedNcfixEndEvent");
    if (rc >= 0) rc = VlLockCreate(&p->aidedNcfixResultsLock, "AidedNcfixResultsLock");
    if (rc >= 0) rc = VlLockCreate(&p->maintenanceSnapResultsLock, "MaintenanceSnapResultsLock");
    if (rc >= 0) rc = VlLockCreate(&p->admLock, "AdmLock");
    if (rc >= 0) rc = VlAgpsResultHistoryCreate(p);
    if (rc >= 0) {
        // Each message type from 1 up is entered with no handler function and this record as its
        // context.
        for (uint16_t type = 1; type <= VL_MSG_TYPE_MAX; ++type) {
            rc = VlCommSetMsgHandler(p->commMgr, nullptr, type, nullptr, p);
        }
        for (uint16_t id : {uint16_t{0x8013}, uint16_t{0x8012}, uint16_t{0x8014}}) {
            if (rc >= 0) rc = VlCommSetMsgHandler(p->commMgr, nullptr, id, nullptr, p);
        }
    }
    if (rc >= 0) {
        // The version sentence reads the software table; compact-log chunks
        // go out as messages of the engine.
        VlCommNmeaSoftwareTableSet(gPropertiesSoftwareTable, p);
        VlXLogSenderSet(SendCompactLogChunk);
        VlCommStart(p->commMgr);
        // A missing system id does not stop the start; the placeholder text is stored in its
        // place.
        if (VlSystemIdGet(p->systemId, VLAGPS_SYSTEM_ID_SIZE) < 0) {
            std::strncpy(p->systemId, VLAGPS_SYSTEM_ID_UNKNOWN, VLAGPS_SYSTEM_ID_SIZE - 1);
        }
        rc = FmInitializeHardware(p);
        if (rc < 0) VlOsLogPrint(VL_OS_LOG_ERROR, "hardware initialisation failed (%d)", static_cast<int>(rc));
    }
    if (rc >= 0) {
        // The monitor is optional. If it cannot be created, the engine runs without clock-change
        // notices and rc is left untouched.
        if (VlSystemNotificationMonitorCreate(&p->notificationMonitor) < 0) p->notificationMonitor = nullptr;
        if (p->notificationMonitor != nullptr) {
            VlSystemNotificationMonitorRegister(p->notificationMonitor, FM_NOTIFY_TIME_CHANGE,
                                                FmTimeChangeNotifCallback, p);
        }
        rc = VlEventCreate(&p->shutdownEvent, "Shutdown Event");
    }
    if (rc >= 0) {
        // A saved state that cannot be loaded is noted in the record and is not treated as an
        // error, so a first start without one goes on.
        if (LoadConfigFile(p, p->timestampName) < 0) p->savedStateMissing = 1;
        // The configured settings are committed before the first pass.
        VlAgpsSettingsStartCommit(p);
        rc = FmUpdateData(p);
        if (rc >= 0) {
            gVlCoreSeams->createTracking(p);
            rc = VlHistoryCreate(&p->fixHistory, 3504, 6);
            // The depth is read after the commit and FmUpdateData above, because it comes from the
            // active settings and not from the configured ones. A depth of 0 creates no
            // measurement history, and the pointer then stays as it was.
            const uint8_t depth = p->active.coldMaxMeasuresHistory;
            if (rc >= 0 && (depth != 0 || p->configured.coldMaxMeasuresHistory != 0) && depth != 0) {
                rc = VlHistoryCreate(&p->measureHistory, 824, depth);
            }
        }
    }
    if (rc >= 0) rc = VlLockCreate(&p->dpmLock, "DpmLock");
    // The bit is set even after a failure, so it means that initialisation has run. The return
    // value tells whether it succeeded.
    p->stateFlags.fetch_or(FM_STATE_INITIALISED);
    return rc;
}

// ---- Run loop ----

namespace {

// Polls until both executors are found empty in the same check, so that the next mode does not
// start among jobs left by the last one.
void WaitQueuesEmpty(VlAgpsData* p)
{
    while (VlJobsExecutorIsEmpty(p->jobe) == 0 || VlJobsExecutorIsEmpty(p->jenf) == 0) {
        VlTimeSleep(FM_QUEUE_CHECK_US);
    }
}

int32_t StartExecutors(VlAgpsData* p)
{
    int32_t rc = VlJobsExecutorCreate(&p->jenf, FM_JENF_QUEUE, FmJobsProlog, FmJobsEpilog);
    if (rc >= 0) rc = VlJobsExecutorCreate(&p->jobe, FM_JOBE_QUEUE, FmJobsProlog, FmJobsEpilog);
    // A missing table replaces rc with -1, which also keeps the loop below from reading through a
    // null pointer.
    if (gFmModeTable == nullptr) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "no operating modes are installed");
        rc = -1;
    }
    for (uint32_t i = 0; i < FM_JOB_TYPES && rc >= 0; ++i) {
        const FmJobTypeRow& row = gFmModeTable->jobTypes[gFmJobRegistrationOrder[i]];
        // A non-zero onJenf sends the job type to JENF, otherwise it goes to JOBE. The work size
        // is computed from the record at this moment, so the settings must already be loaded;
        // FmRun calls this after VlAgpsFMInit for that reason.
        rc = VlJobsExecutorSetHandler(row.onJenf != 0 ? p->jenf : p->jobe, row.job, row.handler, p, row.workSize(p),
                                      row.maxBasePriority, row.hookA, row.hookB);
    }
    // The executors start after every handler is registered, so no job can reach an executor that
    // does not know its type.
    if (rc >= 0) rc = VlJobsExecutorStart(p->jenf, 0, 0, "JENF", 3, 8);
    if (rc >= 0) rc = VlJobsExecutorStart(p->jobe, 0, 0, "JOBE", 3, 8);
    return rc;
}

// Stops at the first thread that fails to start. Threads already running are left for FmStop to
// end.
int32_t StartServices(VlAgpsData* p)
{
    int32_t rc =
        VlThreadStart(&p->threadDpmm, "DPMM", dynamicPriorityManagmentThread, 4096, p, p->applicationHandle, 7, 8);
    VlMemoryTrackerDump();
    if (rc >= 0) rc = VlThreadStart(&p->threadMant, "MANT", maintenanceThread, 32768, p, p->applicationHandle, 2, 3);
    if (rc >= 0) rc = VlThreadStart(&p->threadWdog, "WDOG", WatchDogThread, 4096, p, p->applicationHandle, 7, 8);
    return rc;
}

int32_t AllocateSampleBuffer(VlAgpsData* p, bool* pTwice)
{
    *pTwice = false;
    // The unified hot start's configured capture must fit: its detection
    // length is taken from this buffer.
    if (p->uhsSnapBufferSize > p->sampleBufferSize) p->sampleBufferSize = p->uhsSnapBufferSize;
    int32_t rc = VlHardwareAllocateBuffer(p->hardware, p->sampleBufferSize, &p->sampleBuffer);
    // Of the error codes, -2 alone gets a second attempt, after giving the buffer back to the
    // driver. Other failures return at once and leave *pTwice false, which FmRun uses to tell the
    // two apart.
    if (rc == -2) {
        VlHardwareFreeBuffer(p->hardware, p->sampleBufferSize, &p->sampleBuffer);
        rc = VlHardwareAllocateBuffer(p->hardware, p->sampleBufferSize, &p->sampleBuffer);
        if (rc < 0) {
            VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_FM, " \n &&&&&&&&& VlHardwareAllocateBuffer  error twices! \n");
            *pTwice = true;
            return rc;
        }
        VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_FM, " \n&&&&&&&& after VlHardwareFreeBuffer and get buffer againe \n");
    }
    if (rc >= 0) VlAgpsStoreAddress32(&p->sampleBufferVirtual, p->sampleBuffer);
    return rc;
}

void OpenHeightDatabase(VlAgpsData* p)
{
    // The state bit says whether a height database is wanted. Without it nothing is opened.
    if ((p->stateFlags.load() & FM_STATE_HEIGHT_DATABASE) == 0) return;
    VlHeightDatabase* pDb = nullptr;
    if (VlHeightDatabaseCreate(&pDb, p->heightDbFileName) < 0) {
        char name[VLAGPS_PATH_SIZE + 16];
        const int n = std::snprintf(name, sizeof(name), "%s%s", p->configDirectory, VLAGPS_DEFAULT_DB_FILE_NAME);
        // If the path is too long it is cut here, so that the copy into the fixed-size field below
        // still ends in a zero.
        if (n < 0 || static_cast<uint32_t>(n) >= VLAGPS_DB_FILE_NAME_SIZE) name[VLAGPS_DB_FILE_NAME_SIZE - 1] = 0;
        std::memcpy(p->heightDbFileName, name, VLAGPS_DB_FILE_NAME_SIZE);
        if (VlHeightDatabaseCreate(&pDb, p->heightDbFileName) < 0) {
            // When the default file fails too, the bit is cleared and the pointer stays null. The
            // engine then runs without height data and the start does not fail.
            p->stateFlags.fetch_and(~FM_STATE_HEIGHT_DATABASE);
            pDb = nullptr;
        }
    }
    p->heightDatabase = pDb;
}

}  // namespace

// Runs the whole life of the engine on the calling thread. A failed start is reported through the
// log and VlDaemonStartFailed, not through the return value, which is 0 except for missing
// arguments or a sample buffer refused twice.
int32_t FmRun(VlThreadRecord* pThread)
{
    if (pThread == nullptr || pThread->userArg == nullptr) return -1;
    VlAgpsData* p = Rec(pThread->userArg);
    bool twice = false;
    int32_t bufferRc = AllocateSampleBuffer(p, &twice);
    int32_t rc = bufferRc;
    if (bufferRc >= 0) OpenHeightDatabase(p);
    uint32_t status = 0;
    VlOsStatusFileRead(FM_STATUS_FILE, &status);
    if (!twice) {
        // If the status file says the last run ended in a fatal signal, the idle-on step is left
        // out but the start goes on. A buffer error is kept, so it still stops the start.
        if (status == VL_STATUS_FATAL_SIGNAL) {
            VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_FM, "last time oops is triger,just idle off\n");
            VlOsLogPrint(VL_OS_LOG_ERROR, "last time oops is triger,just idle off\n");
            rc = bufferRc < 0 ? bufferRc : 0;
        } else if (bufferRc >= 0) {
            rc = VlAgpsIdleOn(p);
        }
    }
    // Updated before each stage, so the error message below can name the stage where the start
    // broke off.
    const char* failedStep = "the sample buffer";
    if (rc >= 0) {
        failedStep = "the engine initialisation";
        rc = VlThreadStart(&p->threadDpms, "DPMS", DpmSchedulerThread, 4096, p, p->applicationHandle, 7, 8);
        if (rc >= 0) rc = VlAgpsFMInit(p);
        // The measurement opened here is closed after the services and executors have started, so
        // their start-up time falls inside the measured interval.
        if (rc >= 0) rc = VlHardwareHiResCounterFrequencyMeasureStart(p->hardware);
        if (rc < 0) VlMemoryTrackerDump();
    }
    if (rc >= 0) {
        failedStep = "the service threads";
        rc = StartServices(p);
    }
    if (rc >= 0) {
        failedStep = "the job executors";
        rc = StartExecutors(p);
    }
    if (rc >= 0) VlMemoryTrackerDump();
    if (rc >= 0) {
        failedStep = "the output thread";
        rc = VlHardwareHiResCounterFrequencyMeasureEnd(p->hardware);
    }
    if (rc >= 0 && p->navOutput != nullptr) {
        // The output side keeps its own copy of the state flags, filled in before its thread
        // exists so that the thread does not start with stale ones.
        p->navOutput->stateFlags = p->stateFlags.load();
        rc = VlNavOutputThreadStart(p->navOutput);
        p->threadOtpt = p->navOutput->thread;
    }
    if (rc < 0) {
        VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_FM, "flow manager start failed (%d)", static_cast<int>(rc));
        VlOsLogPrint(VL_OS_LOG_ERROR, "flow manager start failed at %s (%d)", failedStep, static_cast<int>(rc));
        VlDaemonStartFailed(rc);
    }
    // Published last, so other threads cannot find a record that is still being built.
    if (rc >= 0) gRunning.store(p, std::memory_order_release);
    while (rc >= 0 && !StopSet(p)) {
        // In a test the thread can be told to end early. It then withdraws the record and returns
        // without FmStop, which leaves the teardown to the caller.
        if (VlTestThreadMustEnd(pThread)) {
            gRunning.store(nullptr, std::memory_order_release);
            return 0;
        }
        WaitQueuesEmpty(p);
        VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_FM, "qirnel:state machie is out,exit flag is false\n");
        // The cancel flag is cleared after the queues have drained, so jobs left from the previous
        // run still find it set. The data is refreshed next, and the new run starts from current
        // settings.
        p->modeCancel = 0;
        FmUpdateData(p);
        VlStateMachineRun(gFmModeTable->automaticMode, p, 0, p->modeSwitchEvent, &p->runContext);
    }
    gRunning.store(nullptr, std::memory_order_release);
    VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_FM, "note:fm run is over");
    p->modeCancel = 1;
    p->stateFlags.fetch_or(FM_STATE_STOP);
    // After a thread has died, save is 0: FmStop then neither writes the aiding data nor destroys
    // the communication manager.
    FmStop(p, p->deadThread == 0 ? 1 : 0);
    return twice ? bufferRc : 0;
}

// ---- Stop ----

int32_t FmSaveData(VlAgpsData* pData, uint32_t mask)
{
    // Each bit of the mask picks one kind of aiding data. A mask of 3, for example, sends the
    // almanac and then the ephemeris. A kind without a collection is passed over, and the return
    // value is 0 even if a send fails.
    if (pData == nullptr) return -1;
    struct TypeRow {
        uint32_t bit;
        uint16_t message;
    };
    constexpr TypeRow kRows[] = {{1, VL_MSG_ALMANAC},        {2, VL_MSG_EPHEMERIS}, {4, VL_MSG_IONOSPHERE},
                                 {8, VL_MSG_LT_EPHEMERIS},   {512, VL_MSG_BITS},    {1024, VL_MSG_TLM},
                                 {8192, VL_MSG_SA_EPHEMERIS}};
    // FmStop already holds this lock when it calls here, so the lock has to allow the same thread
    // to take it again.
    if (pData->admLock != nullptr) VlLock(pData->admLock);
    AdmSaveEnd(pData->adm, mask);
    for (const TypeRow& row : kRows) {
        if ((mask & row.bit) == 0) continue;
        void* pCollection = nullptr;
        if (AdmGetDataPtr(pData->adm, row.bit, &pCollection) < 0) continue;
        // In test mode the engine stays silent, so the collections are looked up but not sent.
        if (pData->testMode != 0) continue;
        // The message carries a pointer into the aiding store, not a copy. That is why the lock is
        // held until the last send has returned.
        const VlCommDataMsg msg{.complete = 1, .kind = VL_COMM_DATA_KIND_COLLECTION, .pData = pCollection};
        FmSendMessage(pData->commMgr, row.message, &msg);
    }
    if (pData->admLock != nullptr) VlLockRelease(pData->admLock);
    return 0;
}

// Frees the predicted satellite block. The coprocessor pointer is merely dropped, so its memory is
// not released here.
int32_t FmDestroy(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    if (pData->predictedSatInfo != nullptr) VlMemoryFreeEx(&pData->predictedSatInfo, __FILE__, __LINE__);
    pData->coprocessor = nullptr;
    return 0;
}

// Order matters throughout. Capture is cancelled first and data saved while the channels still
// work; then the threads end, then the locks and events they use are destroyed, and the hardware
// goes near the end. Most handles are tested for null, because a failed start can arrive here with
// few of them created.
int32_t FmStop(VlAgpsData* pData, uint8_t save)
{
    if (pData == nullptr) return -1;
    VlAgpsData* p = pData;
    gRunning.store(nullptr, std::memory_order_release);
    // The exchange is atomic, so when two threads stop at once exactly one gets past this line.
    // The other signals the shutdown event and returns 0 without waiting; FmStopDone tells when
    // the teardown has finished.
    if (gStopGuard.exchange(1) != 0) {
        if (p->shutdownEvent != nullptr) VlEventSignal(p->shutdownEvent);
        return 0;
    }
    p->snapServiceByte = 1;  // capture cancelled
    if (p->hardware != nullptr) {
        uint32_t bound = 0;
        VlHardwareSnapCancel(p->hardware, p->snapRequest.snapLength, &bound);
    }
    if (save != 0 && p->adm != nullptr) {
        uint32_t mask = 0;
        if (p->admLock != nullptr) VlLock(p->admLock);
        // The mask receives those kinds from FM_SAVE_MASK that need saving. If it stays 0, nothing
        // is sent.
        AdmSaveRequired(p->adm, FM_SAVE_MASK, &mask);
        if (mask != 0) FmSaveData(p, mask);
        if (p->admLock != nullptr) VlLockRelease(p->admLock);
    }
    if (p->heightDatabase != nullptr) {
        // The record keeps the database as an untyped pointer, so a typed local is handed to the
        // destroy call and the field is cleared by hand.
        VlHeightDatabase* pDb = static_cast<VlHeightDatabase*>(p->heightDatabase);
        VlHeightDatabaseDestroy(&pDb);
        p->heightDatabase = nullptr;
    }
    VlCommStop(p->commMgr);
    if (p->measureHistory != nullptr) VlHistoryDestroy(&p->measureHistory);
    VlSpDestroy();
    // The sizes go to 0 together with the block, so that no later request is served from freed
    // memory.
    if (p->workPad != nullptr) {
        VlMemoryFreeEx(&p->workPad, __FILE__, __LINE__);
        p->workPadSize = 0;
        p->workPadRemaining = 0;
    }
    if (p->dpmLock != nullptr) VlLock(p->dpmLock);
    // The request is withdrawn under the lock before the thread is signalled, so when the DPMM
    // thread wakes it finds nothing left to do.
    p->dpm.currentRequest = VLAGPS_DPM_NONE;
    if (p->dpmLock != nullptr) VlLockRelease(p->dpmLock);
    if (p->threadDpmm != nullptr) {
        VlThreadEventSignal(p->threadDpmm);
        VlThreadDestroy(&p->threadDpmm);
    }
    if (p->jobe != nullptr) VlJobsExecutorDestroy(&p->jobe);
    if (p->jenf != nullptr) VlJobsExecutorDestroy(&p->jenf);
    if (p->threadDpms != nullptr) {
        VlThreadEventSignal(p->threadDpms);
        VlThreadDestroy(&p->threadDpms);
    }
    // threadOtpt is a copy of the handle owned by the navigation output. The output's own stop
    // call ends the thread, and here the copy is just cleared.
    if (p->navOutput != nullptr && p->threadOtpt != nullptr) VlNavOutputThreadStop(p->navOutput);
    p->threadOtpt = nullptr;
    if (p->threadMant != nullptr) VlThreadDestroy(&p->threadMant);
    // The priority table's lock outlives every thread that takes it.
    if (p->dpmLock != nullptr) VlLockDestroy(&p->dpmLock);
    VlAgpsResultHistoryDestroy(p);
    if (p->adm != nullptr) AdmDestroy(p->adm);
    for (VlEventHandle* e : {&p->aidedNcfixEvent, &p->aidedNcfixEndEvent}) {
        if (*e != nullptr) {
            // These two events are signalled before they are destroyed, to release a thread that
            // may still be waiting on them.
            VlEventSignal(*e);
            VlEventDestroy(e);
        }
    }
    for (VlLockHandle* l : {&p->aidedNcfixResultsLock, &p->maintenanceSnapResultsLock, &p->sharedResultsLock,
                            &p->satListLock, &p->admLock}) {
        if (*l != nullptr) VlLockDestroy(l);
    }
    for (VlEventHandle* e : {&p->timeSyncEvent, &p->modeSwitchEvent, &p->hotStartEvent}) {
        if (*e != nullptr) VlEventDestroy(e);
    }
    if (p->fixHistory != nullptr) VlHistoryDestroy(&p->fixHistory);
    // The monitor's callback was registered with this record, so the monitor goes before the
    // engine time state that a clock change would touch.
    if (p->notificationMonitor != nullptr) VlSystemNotificationMonitorDestroy(&p->notificationMonitor);
    FmEngineTimeDestroy(p);
    // The mapped buffer goes back to the driver only: it is no heap block.
    if (p->hardware != nullptr && p->sampleBuffer != nullptr) {
        VlHardwareFreeBuffer(p->hardware, p->sampleBufferSize, &p->sampleBuffer);
    }
    p->sampleBuffer = nullptr;
    p->sampleBufferVirtual = 0;
    // The hardware handle is destroyed after the sample buffer, because freeing the buffer needs
    // it.
    if (p->hardware != nullptr) gVlCoreSeams->hardwareDestroy(&p->hardware);
    // Wakes whoever waits for the shutdown. The event itself is not destroyed here, since a second
    // caller of FmStop may still signal it.
    if (p->shutdownEvent != nullptr) VlEventSignal(p->shutdownEvent);
    if (save != 0 && p->commMgr != nullptr) gVlCoreSeams->commDestroy(&p->commMgr);
    set_pwr_ctrl(VLAGPS_POWER_OFF);
    // Last: the main thread frees the record once it sees this.
    gStopDone = 1;
    return 0;
}
