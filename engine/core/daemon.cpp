/*
 * Runs the positioning engine as a daemon, from powering the chip to the process exit code.
 * VlDaemonMain installs the signal handlers, creates the engine record, loads the configuration,
 * starts the "_FM_" thread and then sits in Poll until a signal, the engine's end or an exit code
 * releases it. VlApiGpsStop then takes everything down in a fixed order. The threads share one
 * record, reached through gpAgpsData, and are asked to stop through its stateFlags and modeCancel.
 * The remaining entry points suspend and resume the engine, wait for a stop, or pass in aiding
 * data.
 */
#include "engine/core/daemon.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "engine/aiding/adm.h"
#include "engine/aiding/ephemeris.h"
#include "engine/comm/comm_messages.h"
#include "engine/core/agps_init.h"
#include "engine/core/aiding_adoption.h"
#include "engine/core/commands.h"
#include "engine/core/config_files.h"
#include "engine/core/flow_manager.h"
#include "engine/core/os_signals.h"
#include "engine/runtime/context.h"
#include "engine/runtime/event.h"
#include "engine/runtime/log.h"
#include "engine/runtime/log_reporters.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/os/os_console.h"
#include "engine/runtime/os/os_driver.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/system.h"
#include "engine/runtime/thread.h"

// All values are in microseconds: a poll period of 2 s in steps of 0.1 s, 3 s before the exit, and
// at most 60 s for a stop. A step of 0 is replaced by 100000 where it is used.
VlDaemonWaits gVlDaemonWaits = {
    .pollUs = 2000000, .pollStepUs = 100000, .exitSleepUs = 3000000, .stopWaitUs = 60000000};
// Filled by VlApiGpsCreate and handed back to VlApiGpsStop, which frees the block. It is null
// before the creation.
VlAgpsData* gpAgpsData = nullptr;

namespace {

// Zero means that no exit was asked for. Poll ends on any other value, which is also the exit code
// unless a fatal signal takes its place.
std::atomic<int32_t> gExitCode{0};
std::atomic<int32_t> gStartFailed{0};

// The daemon's own lines go to the log's console (standard error), each
// ended: standard output carries nothing but the channel's sentences.
void Print(const char* text)
{
    const uint32_t length = static_cast<uint32_t>(std::strlen(text));
    VlOsConsoleLogWrite(text, length);
    // The length is tested first, so an empty text never reads text[-1]; it prints just a line
    // end.
    if (length == 0 || text[length - 1] != '\n') VlOsConsoleLogWrite("\n", 1);
}

int32_t WriteStatus(uint32_t word, const char* failText)
{
    const int32_t rc = VlOsStatusFileWrite(FM_STATUS_FILE, word);
    if (rc < 0) Print(failText);
    return rc;
}

}  // namespace

// Registered as "CLOSE_CALLBACK" before the engine starts. A code of 0 does not end Poll.
void CloseCallback(void* /*context*/, int32_t code)
{
    gExitCode = code;
}

VlAgpsData* GetAgpsBasePtr()
{
    return gpAgpsData;
}

// Writes the same status file as SetFlag; the two differ only in the line printed when the write
// fails.
int32_t SetLibgpsFlag(uint32_t word)
{
    return WriteStatus(word, "open come fail");
}

int32_t SetFlag(uint32_t word)
{
    return WriteStatus(word, "open stasync fail");
}

void VlDaemonStartFailed(int32_t code)
{
    // Only a nonzero value counts as a failed start, so a code that is not negative is stored as
    // -1: 0 becomes -1, while -5 stays -5.
    gStartFailed = code < 0 ? code : -1;
}

int32_t VlDaemonExitCode()
{
    return gExitCode.load();
}

// Opens the driver, sends one request with a block of VLAGPS_POWER_BLOCK_SIZE bytes and closes the
// driver again. If the block cannot be allocated, the driver is closed before the return, so no
// handle stays open.
int32_t set_pwr_ctrl(uint32_t request)
{
    char line[32];
    std::snprintf(line, sizeof(line), "set cmd is %x\n", static_cast<unsigned>(request));
    Print(line);
    int32_t handle = -1;
    if (VlOsDriverLoad(nullptr, nullptr, 0, nullptr, nullptr, &handle) < 0) {
        Print("open dev fail,return");
        return -4109;
    }
    uint8_t* block = nullptr;
    if (VlMemoryAllocateEx(&block, VLAGPS_POWER_BLOCK_SIZE, "FM", "power", __FILE__, __LINE__) < 0) {
        Print("calloc buff is error");
        VlOsDriverUnLoad(nullptr, nullptr, 0, nullptr, nullptr, &handle);
        return -5;
    }
    VlOsDriverRequest(handle, request, block, VLAGPS_POWER_BLOCK_SIZE, nullptr, 0);
    VlMemoryFreeEx(&block, __FILE__, __LINE__);
    VlOsDriverUnLoad(nullptr, nullptr, 0, nullptr, nullptr, &handle);
    // Switching off also sets the stop flag and marks the status file as stopped, so the failed
    // creation in VlDaemonMain needs no further step for either.
    if (request == VLAGPS_POWER_OFF) {
        FmStopFlagSet();
        SetLibgpsFlag(FM_STATUS_STOPPED);
    }
    return 0;
}

// Installs the signal handlers and turns a failure into the daemon's exit code. No timer or thread
// is started here.
int32_t watchdog()
{
    return VlOsSignalsInstall() < 0 ? VLAGPS_EXIT_HANDLERS : 0;
}

// ---- Public interface ----

int32_t VlApiGpsCreate(VlAgpsData** ppHandle)
{
    if (ppHandle == nullptr) return -1;
    set_pwr_ctrl(VLAGPS_POWER_ON);
    int32_t rc = VlSystemInit();
    if (rc >= 0) rc = VlLogInit();
    VlLogLevelSet(VLAGPS_DEFAULT_LOG_LEVEL);
    if (rc < 0) return rc;
    VlAgpsData* p = nullptr;
    rc = VlMemoryAllocateEx(&p, VlAgpsEngineBlockSize(), "FM", "agpsData", __FILE__, __LINE__);
    if (rc < 0) return rc;
    *ppHandle = p;
    // The handle has already been given to the caller at this point. If this or a later step
    // fails, the caller finds a record it can undo, as VlDaemonMain does.
    rc = VlContextRegister("AGPS", p);
    if (rc < 0) return rc;
    rc = VlAgpsInit(p);
    // The crash marker's descriptor is opened before any thread can fault.
    VlOsStatusFilePrepare(FM_STATUS_FILE);
    return rc;
}

int32_t VlApiGpsStart(VlAgpsData* pData, uint32_t applicationHandle)
{
    if (pData == nullptr) return -1;
    pData->applicationHandle = applicationHandle;
    int32_t rc = VlThreadStart(&pData->threadFm, "_FM_", FmRun, VLAGPS_FM_STACK, pData, applicationHandle,
                               VLAGPS_DEFAULT_FM_THREAD_LOW_PRIORITY_LEVEL, VLAGPS_FM_HIGH_LEVEL);
    // An error ends the start only when no thread object was made; otherwise the slot period is
    // still set and its result is returned.
    if (rc < 0 && pData->threadFm == nullptr) return rc;
    return VlThreadSlotPeriodSet(pData->threadFm, VLAGPS_FM_SLOT_PERIOD);
}

namespace {

// After a fatal signal (or a start that never reached the loop's end) the
// flow manager has not stopped the engine: ask it to, and wait, so that no
// record is freed under running threads.
void EnsureEngineStopped(VlAgpsData* p)
{
    if (FmStopDone()) return;
    // A step of 0 would never advance the waited time, and the loops below would lose their limit.
    const uint32_t step = gVlDaemonWaits.pollStepUs != 0 ? gVlDaemonWaits.pollStepUs : 100000;
    // The flags only: the events belong to "_FM_", which may be creating or
    // destroying them; a standby wait looks at the stop bit every second.
    p->modeCancel = 1;
    // fetch_or sets the stop bit and leaves the other state bits as other threads have set them.
    p->stateFlags.fetch_or(FM_STATE_STOP);
    if (p->threadFm != nullptr && VlThreadIsRunning(p->threadFm) == 1) {
        VlThreadEventSignal(p->threadFm);
        for (uint32_t waited = 0; !FmStopDone() && waited < gVlDaemonWaits.stopWaitUs; waited += step) {
            VlTimeSleep(step);
        }
    }
    // A teardown under way on another thread is waited for (its own waits
    // are bounded); only an engine nobody stops is stopped here.
    for (uint32_t waited = 0; FmStopStarted() && !FmStopDone() && waited < gVlDaemonWaits.stopWaitUs; waited += step) {
        VlTimeSleep(step);
    }
    // FmStop is called from here only if no other thread has begun it, so that two threads do not
    // tear down the same engine.
    if (!FmStopStarted()) FmStop(p, 0);
}

}  // namespace

// The order matters: threads end before the objects they use are destroyed, the log outlives the
// steps that may still write to it, and the memory system goes last because the frees before it
// need it.
int32_t VlApiGpsStop(VlAgpsData** ppHandle)
{
    if (ppHandle == nullptr || *ppHandle == nullptr) return -1;
    VlAgpsData* p = *ppHandle;
    EnsureEngineStopped(p);
    // Saved once the engine stands still and while the record is still whole.
    VlAgpsSaveStateAtStop(p);
    VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_FM, "VlApiGpsStop is enter");
    SetLibgpsFlag(FM_STATUS_STOPPED);
    if (p->deadThread == 0) {
        FmDogSetDead();
        VlTimeSleep(1000);
    }
    if (p->threadWdog != nullptr) {
        // The signal wakes the thread from its wait, so that the destroy does not have to sit out
        // that wait.
        VlThreadEventSignal(p->threadWdog);
        VlThreadDestroy(&p->threadWdog);
    }
    // A restart or shutdown handler may still be in its short wait.
    for (uint32_t waited = 0; VlAgpsCommandsEnding() != 0 && waited < 1000000; waited += 1000) VlTimeSleep(1000);
    if (p->shutdownEvent != nullptr) VlEventDestroy(&p->shutdownEvent);
    FmDestroy(p);
    if (p->threadFm != nullptr) VlThreadDestroy(&p->threadFm);
    VlAgpsInitUndo(p);
    VlLogStop();
    VlMemoryFreeEx(ppHandle, __FILE__, __LINE__);
    return VlMemoryDestroy();
}

// Stops "_FM_" and the log but keeps the record and the handle, unlike VlApiGpsStop, so
// VlApiGpsResume can start a thread on the same data. The call always takes at least the fixed 20
// s sleep.
int32_t VlApiGpsSuspend(VlAgpsData** ppHandle)
{
    if (ppHandle == nullptr || *ppHandle == nullptr) return -1;
    VlAgpsData* p = *ppHandle;
    p->modeCancel = 1;
    p->stateFlags.fetch_or(FM_STATE_STOP);
    VlTimeSleep(20000000);
    if (p->threadFm != nullptr) VlThreadDestroy(&p->threadFm);
    return VlLogStop();
}

int32_t VlApiGpsResume(VlAgpsData* pData, uint32_t applicationHandle)
{
    if (pData == nullptr) return -1;
    pData->applicationHandle = applicationHandle;
    return VlThreadStart(&pData->threadFm, "_FM_", FmRun, VLAGPS_FM_STACK, pData, applicationHandle,
                         VLAGPS_DEFAULT_FM_THREAD_LOW_PRIORITY_LEVEL, 3);
}

// Returns 0 once a stop has been asked for, which is not yet a finished stop. A timeout of 0 waits
// without limit.
int32_t VlApiGpsWaitTerminate(VlAgpsData* pData, uint32_t timeoutUs)
{
    if (pData == nullptr) return -1;
    if (timeoutUs != 0 && timeoutUs < 50) return -15;
    // Rounds to the nearest 100 us: 149 gives one poll and 150 gives two. Below 50 the result
    // would be no poll at all, so such values are refused above.
    const uint32_t polls = (timeoutUs + 50) / 100;
    for (uint32_t i = 0; timeoutUs == 0 || i < polls; ++i) {
        if ((pData->stateFlags.load() & FM_STATE_STOP) != 0) return 0;
        VlTimeSleep(100);
    }
    return -15;
}

int32_t VlApiGpsRootSet(VlAgpsData* pData, const char* directory)
{
    if (pData == nullptr || directory == nullptr) return -1;
    // The length must stay below the size to leave room for the terminating zero, which the copy
    // includes. A longer path gives -8 and the old directory stays.
    if (std::strlen(directory) >= VLAGPS_PATH_SIZE) return -8;
    std::memcpy(pData->rootDirectory, directory, std::strlen(directory) + 1);
    return 0;
}

int32_t VlApiGpsLogPortSet(uint8_t port)
{
    gLogToSerial_PortNumber = port;
    return 0;
}

int32_t VlApiGpsSetHandle(VlAgpsData* pData, uint32_t applicationHandle)
{
    if (pData == nullptr) return -1;
    pData->applicationHandle = applicationHandle;
    return 0;
}

int32_t VlApiGpsSystemTimeGet(void* /*ignored*/, uint32_t* pLow, uint32_t* pHigh)
{
    AgpsTime now{};
    VlTimeSystemGet(&now);
    // Whole seconds counted from week 0, with 604800 in a week: week 2345 and second 1 give
    // 1418256001. The 32 bits hold 7101 full weeks.
    const uint32_t seconds = static_cast<uint32_t>(now.week) * 604800u + now.seconds;
    return VlMathU64ToU32(seconds, pLow, pHigh) < 0 ? -1 : 0;
}

int32_t VlApiGpsAidingUpdate(VlAgpsData* pData, const uint8_t* pBuffer, uint32_t length, uint32_t type)
{
    if (pData == nullptr || pBuffer == nullptr) return -1;
    if (type != VLAGPS_AIDING_EPHEMERIS_RECORD && type != VLAGPS_AIDING_EPHEMERIS_COLLECTION) return -2;
    EphemerisData record{};
    VlAgpsEphemerisCollection collection{};
    // The message points into the local record or collection, so it is valid only until this call
    // returns.
    VlCommDataMsg msg{};
    int32_t rc = 0;
    if (type == VLAGPS_AIDING_EPHEMERIS_RECORD) {
        rc = VlDmbEphemerisReadFromBuf(pBuffer, length, &record);
        msg = {.complete = 0, .kind = VL_COMM_DATA_KIND_RECORD, .pData = &record};
    } else {
        rc = VlAidingEphemerisLoadVlBinaryFromBuf(&collection, pBuffer, length);
        msg = {.complete = 1, .kind = VL_COMM_DATA_KIND_COLLECTION, .pData = &collection};
    }
    // The record is filled even when refused: only an accepted one is stored.
    if (rc < 0) return rc;
    // The caller's thread stores while "_FM_" may be adopting.
    const VlAgpsLockScope lock(pData->admLock);
    return VlApgsHandleNewEphemeris(pData, 0, 0, &msg);
}

int32_t VlApiGpsAidingUpdateComplete(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    if (pData->admLock != nullptr) VlLock(pData->admLock);
    const int32_t rc = AdmSaveRequest(pData->adm, 2);
    if (pData->admLock != nullptr) VlLockRelease(pData->admLock);
    // The maintenance thread is woken after the lock is released, so it does not run straight into
    // a lock still held here.
    if (rc >= 0 && pData->threadMant != nullptr) VlThreadEventSignal(pData->threadMant);
    return 0;
}

// ---- Entry ----

namespace {

// SIGTERM and SIGINT: the stop the shutdown command asks for.
void RequestStop(VlAgpsData* p)
{
    if (p == nullptr) return;
    p->stateFlags.fetch_or(FM_STATE_STOP);
    p->modeCancel = 1;
    if (p->threadFm != nullptr) VlThreadEventSignal(p->threadFm);
}

void Poll()
{
    bool stopAsked = false;
    uint32_t stopWaited = 0;
    const uint32_t step = gVlDaemonWaits.pollStepUs != 0 ? gVlDaemonWaits.pollStepUs : 100000;
    while (gExitCode.load() == 0) {
        // The period is slept in short steps, 20 of them with the default values, so that a signal
        // or an exit code is noticed within about one step.
        for (uint32_t waited = 0; waited < gVlDaemonWaits.pollUs; waited += step) {
            VlTimeSleep(step);
            if (VlOverFlag() == 1 || VlOsSignalsMustExit() || gExitCode.load() != 0) break;
            // Only the first request cuts the period short. Once it has been passed on, the full
            // period is slept, or this loop would spin while the engine stops.
            if (VlOsSignalsStopRequested() != 0 && !stopAsked) break;
        }
        // A fatal signal is looked at before the other reasons, so it is reported even when the
        // engine has ended in the same period.
        if (VlOsSignalsMustExit()) {
            VlOsSignalsFatalReport();
            VlOsLogPrint(VL_OS_LOG_ERROR, "fatal signal %d received: stopping the engine", VlOsSignalsFatalSignal());
            return;
        }
        if (VlOverFlag() == 1) return;
        if (VlOsSignalsStopRequested() != 0) {
            if (!stopAsked) {
                VlOsLogPrint(VL_OS_LOG_ERROR, "stop requested by signal %d", VlOsSignalsStopRequested());
                RequestStop(gpAgpsData);
                stopAsked = true;
            }
            // Each pass counts as a whole period, even the first one that was cut short: with 2 s
            // per pass the limit of 60 s is reached on the 30th.
            stopWaited += gVlDaemonWaits.pollUs;
            if (stopWaited >= gVlDaemonWaits.stopWaitUs) return;
        }
    }
}

}  // namespace

int32_t VlDaemonMain()
{
    Print("=============== SkytraceEngine started ===================\n");
    // The handlers come before the engine is created, so a signal during the creation already
    // finds them in place.
    if (watchdog() != 0) return VLAGPS_EXIT_HANDLERS;
    VlApiGpsLogPortSet(1);
    int32_t rc = VlApiGpsCreate(&gpAgpsData);
    if (rc < 0) {
        char line[64];
        std::snprintf(line, sizeof(line), "Failed to create application (%ld)\n", static_cast<long>(rc));
        Print(line);
        // Nothing runs yet: undo what was made and switch the chip off.
        if (gpAgpsData != nullptr) VlAgpsInitUndo(gpAgpsData);
        set_pwr_ctrl(VLAGPS_POWER_OFF);
        VlOsLogPrint(VL_OS_LOG_ERROR, "<<<<<<<<<<<<<<<<<<<< main stop <<<<<<<<<<<<<<<<<<<<\n");
        return VLAGPS_EXIT_CREATE_FAILED;
    }
    VlContextRegister("OUTPUT", const_cast<char*>(VLAGPS_DEFAULT_ROOT_DIRECTORY));
    rc = VlApiGpsConfig(gpAgpsData, nullptr);
    // Registered before the start, so that the engine's threads can find it from their first
    // moment. Each step runs only if the one before it succeeded.
    if (rc >= 0) rc = VlContextRegister("CLOSE_CALLBACK", reinterpret_cast<void*>(&CloseCallback));
    if (rc >= 0) rc = VlApiGpsStart(gpAgpsData, 0);
    if (rc >= 0) {
        Poll();
    } else {
        char line[64];
        std::snprintf(line, sizeof(line), "Failed to start the engine (%ld)\n", static_cast<long>(rc));
        Print(line);
        VlDaemonStartFailed(rc);
    }
    VlOsLogPrint(VL_OS_LOG_ERROR, "<<<<<<<<<<<<<<<<<<<< SHUT-DOWN <<<<<<<<<<<<<<<<<<<<\n");
    // Runs after a failed configuration or start as well, because the record exists by then and
    // has to be taken down either way.
    VlApiGpsStop(&gpAgpsData);
    VlTimeSleep(gVlDaemonWaits.exitSleepUs);
    VlOsLogPrint(VL_OS_LOG_ERROR, "<<<<<<<<<<<<<<<<<<<< main stop <<<<<<<<<<<<<<<<<<<<\n");
    // A fatal signal outranks everything else: signal 11 gives VLAGPS_EXIT_SIGNAL_BASE + 11. A
    // failed start counts only if no exit code was set; otherwise that code is returned.
    if (VlOsSignalsFatalSignal() != 0) return VLAGPS_EXIT_SIGNAL_BASE + VlOsSignalsFatalSignal();
    if (gStartFailed.load() != 0 && gExitCode.load() == 0) return VLAGPS_EXIT_START_FAILED;
    return gExitCode.load();
}
