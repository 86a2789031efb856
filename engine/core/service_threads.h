// The watchdog "WDOG" (every 2 s: is every engine thread still alive, by its
// record's mark; a dead one is reported, the engine stopped in order and the
// process ends with -99) and the maintenance thread "MANT" (aiding requests,
// refresh and saves, the state files, height tiles and SA-ephemeris
// requests, serialised with "_FM_" on the aiding manager's lock). Uses the
// runtime, the aiding data manager, the communication manager and the flow
// manager's stop.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"

constexpr uint32_t FM_MAINTENANCE_LOAD_TILE = 0x8;
constexpr uint32_t FM_MAINTENANCE_SA_EPHEMERIS = 0x10;
constexpr uint32_t VLAGPS_MANT_AIDING_MASK = 0x260F;
constexpr uint32_t VLAGPS_MANT_MIN_SLEEP_S = 60;
constexpr uint32_t VLAGPS_MANT_MAX_SLEEP_S = 3600;
constexpr uint32_t VLAGPS_WDOG_PERIOD_US = 2000000;
constexpr uint32_t VLAGPS_WDOG_SHUTDOWN_WAIT_US = 60000;
constexpr int32_t VLAGPS_EXIT_DEAD_THREAD = -99;

int32_t WatchDogThread(VlThreadRecord* pThread);
int32_t maintenanceThread(VlThreadRecord* pThread);
int32_t FmLoadingNewTile(VlAgpsData* pData);
int32_t FmRequestSAEphemeris(VlAgpsData* pData);
int32_t SendBroadCastEphemeris(VlAgpsData* pData);
// Ends "MANT"'s priority request and enters a new one (level 2, kind 0,
// importance 2), then wakes it.
int32_t FmRaiseMaintenance(VlAgpsData* pData);

// The sleep of "MANT" after a round (s): the smallest of update-in,
// refresh-in (when not 0), pending-in and 3600, but at least 60.
uint32_t VlMaintenanceSleepSeconds(uint32_t updateIn, uint32_t refreshIn, uint32_t pendingIn);
// One round of "MANT" at time now (steps 1 to 12 without the standby wait);
// returns the sleep in seconds.
uint32_t VlMaintenanceRound(VlAgpsData* pData, const AgpsTime* pNow);
// Tests: the name of an engine thread whose body is to return at its next
// wake-up, as if it had died (null: none).
extern const char* volatile gVlTestEndThreadName;
bool VlTestThreadMustEnd(const VlThreadRecord* pThread);
