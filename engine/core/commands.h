// External commands: the 38 command codes and their names, the request word
// FmRequestFlags, and the handler "COMMAND-REQUEST" that checks a command's
// arguments against their ranges (a status answers a refusal), acknowledges
// it, records it with the channel it came from, raises the mode-cancel byte
// unless it changes nothing, and leaves its work as request bits for the
// next pass of the mode machine. Only restart, shutdown, idle, platform
// type and mode set act at once. Uses the communication manager, the
// property tree and the runtime; takes no lock and blocks at most 61 ms
// (restart and shutdown).
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"

constexpr uint32_t VLAGPS_CMD_MAX = 38;
constexpr uint32_t VLAGPS_CMD_RECEIVE = 23;
constexpr uint32_t VLAGPS_SHUTDOWN_WAIT_US = 60000;

// FmRequestFlags bits.
constexpr uint32_t FM_REQ_STANDBY = 0x1;
constexpr uint32_t FM_REQ_SIGNAL_TEST = 0x20000;
constexpr uint32_t FM_REQ_JOBS_OWNER_NONE = 0x200000;

extern uint8_t VLAGPS_DEFAULT_HIGHT_TRACE_SENSITIVITY;

const char* VlAgpsGetCommandName(uint32_t code);
int32_t VlAgpsHandleCommandRequest(void* context, uint32_t messageId, uint32_t messageClass, const void* payload);
int32_t VlAgpsIsIdleOnAndModeStandby(VlAgpsData* pData);
// The quality counters' reset of the aiding adoption (ResetNavParamQC);
// null until it lands.
extern int32_t (*gVlAgpsResetNavParamQC)(VlAgpsData* pData);
// Restart and shutdown handlers still running (they wait for the stop and
// call the close callback); the record outlives them.
int32_t VlAgpsCommandsEnding();
// The command with only a code (CONFIG/MODE's standby, the core seam).
int32_t VlAgpsHandleCommandCode(VlAgpsData* pData, uint32_t code);
