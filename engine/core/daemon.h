// The process around the engine: the daemon's entry (banner, signal
// handlers, create, configure, start, polling, stop in order, exit code),
// the close callback, the status file, the chip's power-control request and
// the public VlApiGps* functions. Failures switch the chip off and end the
// process with a non-zero code; SIGTERM and SIGINT stop it as the shutdown
// command does. Uses the engine record, the flow manager, the configuration
// files and the runtime; the C library only through the OS layer and
// os_signals.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"

constexpr uint32_t VLAGPS_POWER_ON = 0x41;
constexpr uint32_t VLAGPS_POWER_OFF = 0x40;
constexpr uint32_t VLAGPS_POWER_BLOCK_SIZE = 32;
constexpr uint32_t VLAGPS_FM_STACK = 0xC000;
constexpr uint32_t VLAGPS_FM_HIGH_LEVEL = 8;
constexpr uint32_t VLAGPS_FM_SLOT_PERIOD = 50;
constexpr const char* VLAGPS_DEFAULT_ROOT_DIRECTORY = "/inand/VorLane/";

// Exit codes of the failures, beside 0 (stopped), -99 (watchdog) and 1 (no
// signal handlers).
constexpr int32_t VLAGPS_EXIT_HANDLERS = 1;
constexpr int32_t VLAGPS_EXIT_CREATE_FAILED = 2;
constexpr int32_t VLAGPS_EXIT_START_FAILED = 3;
constexpr int32_t VLAGPS_EXIT_SIGNAL_BASE = 128;  // + the fatal signal's number

// The daemon's own waits (us): the main thread's polling period and the
// sleep before the exit. Tests shorten them in their own process.
struct VlDaemonWaits {
    uint32_t pollUs;
    uint32_t pollStepUs;  // the flags are looked at this often within a period
    uint32_t exitSleepUs;
    uint32_t stopWaitUs;  // longest wait for the flow manager's stop after a signal
};
extern VlDaemonWaits gVlDaemonWaits;

extern VlAgpsData* gpAgpsData;

// The whole life of the process; returns the exit code for exit().
int32_t VlDaemonMain();
void CloseCallback(void* context, int32_t code);
VlAgpsData* GetAgpsBasePtr();
int32_t SetLibgpsFlag(uint32_t word);
int32_t SetFlag(uint32_t word);
int32_t set_pwr_ctrl(uint32_t request);
int32_t watchdog();
// The flow manager could not start: the process is to end non-zero.
void VlDaemonStartFailed(int32_t code);
// The exit code as it stands.
int32_t VlDaemonExitCode();

int32_t VlApiGpsCreate(VlAgpsData** ppHandle);
int32_t VlApiGpsStart(VlAgpsData* pData, uint32_t applicationHandle);
int32_t VlApiGpsStop(VlAgpsData** ppHandle);
int32_t VlApiGpsSuspend(VlAgpsData** ppHandle);
int32_t VlApiGpsResume(VlAgpsData* pData, uint32_t applicationHandle);
int32_t VlApiGpsWaitTerminate(VlAgpsData* pData, uint32_t timeoutUs);
int32_t VlApiGpsRootSet(VlAgpsData* pData, const char* directory);
int32_t VlApiGpsLogPortSet(uint8_t port);
int32_t VlApiGpsSetHandle(VlAgpsData* pData, uint32_t applicationHandle);
int32_t VlApiGpsSystemTimeGet(void* ignored, uint32_t* pLow, uint32_t* pHigh);
// Aiding an embedding program hands in, of the type: 1 one broadcast
// ephemeris record in engineering units (192 bytes), 2 an ephemeris
// collection in the engine's own binary form. -1 null record or buffer, -2
// another type, the reader's code when the bytes are refused (wrong size,
// PRN outside 1..32, damaged image: nothing is stored), else the result of
// storing it as the ephemeris message would (held, marked new, the running
// mode ended when it changed what is held).
constexpr uint32_t VLAGPS_AIDING_EPHEMERIS_RECORD = 1;
constexpr uint32_t VLAGPS_AIDING_EPHEMERIS_COLLECTION = 2;
int32_t VlApiGpsAidingUpdate(VlAgpsData* pData, const uint8_t* pBuffer, uint32_t length, uint32_t type);
int32_t VlApiGpsAidingUpdateComplete(VlAgpsData* pData);
