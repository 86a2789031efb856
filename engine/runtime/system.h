// System services of the runtime: start-up (VlSystemInit), the system
// notification monitor (thread "VLNOTMON"), small math helpers, the processor
// time of a thread, and system hooks that do nothing on this platform. Over
// os/os_system and the thread/lock/event API; never touches the C library
// itself.
#pragma once

#include <cstdint>

#include "engine/runtime/gps_time.h"

constexpr uint32_t VLAGPS_DEFAULT_BASE_PRIORITY = 3;
// A clock before 1980 is reset to this at start: 2009-01-01 00:00:00.
extern const VlSystemTime g_defaultSystemTime;

int32_t VlSystemInit();

// Notification monitor.
constexpr uint32_t VL_NOTIFICATION_ROWS = 5;
constexpr uint32_t VL_NOTIFICATION_TIME_CHANGE = 2;  // event mask of a clock change
using VlSystemNotificationCallback = void (*)(void* context, uint32_t events, uint32_t mask);
struct VlSystemNotificationMonitor;  // one tagged block "notif"/"data"

int32_t VlSystemNotificationMonitorCreate(VlSystemNotificationMonitor** ppMonitor);
// -34 when all five rows are taken.
int32_t VlSystemNotificationMonitorRegister(VlSystemNotificationMonitor* pMonitor, uint32_t mask,
                                            VlSystemNotificationCallback callback, void* context);
int32_t VlSystemNotificationMonitorDestroy(VlSystemNotificationMonitor** ppMonitor);
int32_t VlSystemNotificationSimulate(VlSystemNotificationMonitor* pMonitor);

// Math (-1 for a null output).
int32_t VlMathAbs(double x, double* pResult);
int32_t VlMathFloor(double x, double* pResult);
int32_t VlMathMod(double x, double y, double* pResult);
int32_t VlMathDoubleToU64(double x, uint64_t* pResult);
int32_t VlMathU64ToDouble(uint64_t x, double* pResult);
int32_t VlMathU64Add(uint64_t* pValue, uint64_t x);
int32_t VlMathU64Substract(uint64_t* pValue, uint64_t x);
int32_t VlMathU64ToU32(uint64_t x, uint32_t* pLow, uint32_t* pHigh);

// Hooks.
int32_t VlSystemRestart(int32_t value);
int32_t VlSystemBeep(int32_t value);
int32_t VlSystemDebugMsg(int32_t value);
int32_t VlSystemKernelLogDump();
// Runs command (after folder, when given) with the shell; 0.
int32_t VlSystemRun(const char* folder, const char* command);
