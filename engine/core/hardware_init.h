// The chip's life cycle above the hardware object: bring-up at start, reset
// with re-stamped calibration time, recovery after a failed capture or a
// lost time base (the device slept), power off and on for idle, and the
// rebuild of the prediction and navigation contexts. Uses the hardware
// layer, the engine time and the result history; runs on "_FM_" (the
// wake-up handling also on job workers).
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"

constexpr int32_t FM_HW_TIME_LOST = -61;
constexpr int32_t FM_HW_INIT_FAILED = -4108;
constexpr int32_t FM_HW_TIME_INVALID = -4107;
constexpr int32_t FM_HW_OVERRUN = -4110;
constexpr int32_t FM_HW_RESET_CANCELS_MODE = -22;  // a reset ended the running mode
constexpr uint32_t FM_HW_RESET_ATTEMPTS = 3;
constexpr uint32_t FM_HW_RESUME_FAILURES = 20;  // then the calibration uncertainty becomes 3000 ms
constexpr int32_t FM_HW_RESUME_UNCERTAINTY_MS = 3000;
constexpr uint32_t FM_REQUEST_HW_RESET = 0x200000;  // FmRequestFlags: the hardware was reset
constexpr const char* FM_AGC_OFF_VERSION = "ver0  25.12.03";
constexpr const char* FM_DEFAULTS_TWICE_ID = "VL-000(MERIDOX-UUT)";

// Pause after a failed reset while the chip comes back (us); tests shorten it.
extern uint32_t gFmResumeRetrySleepUs;

int32_t FmInitializeHardware(VlAgpsData* pData);
int32_t FmHardwareReset(VlAgpsData* pData);
int32_t FmHardwareRecovery(VlAgpsData* pData, int32_t error);
int32_t FmRecoveryAfterSuspend(VlAgpsData* pData);
int32_t FmWakeupNotifHandler(VlAgpsData* pData);
int32_t FmHardwarePowerOff(VlAgpsData* pData);
int32_t FmHardwarePowerOn(VlAgpsData* pData);
int32_t FmCreateTracking(VlAgpsData* pData);
