// The ephemeris download loop of the autonomous start: the time check and
// the re-base of every stored time on the synchronised GPS time, then the
// machine DownloadDataSM, one cycle per capture: the download list is aged
// and merged with the additional search's finds, the due masks are worked
// out, the multi-snap scheduler times the wanted kinds and exactly one
// capture is taken (subframe, bit synchronisation, additional search or
// tracking). Also the additional search with its own capture,
// SearchMoreSatellitesSM. Runs on "_FM_"; the captures come through the mode
// seams; the jobs' masks are read once at the start of each cycle.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/runtime/state_machine.h"

// Multi-snap mask bits of the scheduled kinds of the loop.
constexpr uint16_t FM_DL_SNAP_TRACKING = 0x1;      // kind 0
constexpr uint16_t FM_DL_SNAP_SUBFRAMES_23 = 0x2;  // kind 1
constexpr uint16_t FM_DL_SNAP_SUBFRAME_1 = 0x4;    // kind 2
constexpr uint16_t FM_DL_SNAP_ADDITION = 0x10;     // kind 4
constexpr uint32_t FM_DL_KIND_SUBFRAMES_23 = 1;
constexpr uint32_t FM_DL_KIND_SUBFRAME_1 = 2;

constexpr int32_t FM_DL_SNAP_LEAD_LIMIT_MS = 1500;  // a capture starting later waits for the next cycle
constexpr int32_t FM_DL_ENTRY_MAX_AGE_S = 45;       // a listed satellite not seen for longer is dropped
constexpr double FM_DL_BIT_SYNC_MAX_AGE_S = 59.0;   // a candidate's bit timing older than this is redone
constexpr uint32_t FM_DL_ENOUGH_LISTED = 9;         // no additional search with this many listed
constexpr uint32_t FM_DL_HOW_FAILURES_TO_RESTART = 2;
constexpr uint8_t FM_DL_NO_SUBFRAME = 5;
constexpr uint8_t FM_DL_MIN_BEST_SATS = 3;
constexpr int32_t FM_DL_TIME_INVALID = -4107;  // the multi-snap clock's "hardware time invalid"
constexpr uint32_t FM_DL_TIME_INVALID_PAUSE_US = 10000;
constexpr uint16_t FM_DL_STATUS_VALID = 4;  // status of an additional-search find

// The time moved by the signed time-sync delta (s and ns, either sign).
int32_t VlDownloadRebase(AgpsTime* pTime, int32_t deltaSeconds, int32_t deltaNanoseconds);

// Helpers of the cycle.
int32_t RemoveOldSatellitesFromDownloadList(VlAgpsData* pData);
int32_t DownloadListUpdate(VlAgpsData* pData, const RawResults* pResults, AgpsTime time);
int32_t InitialPositionRefreshFlags(VlAgpsData* pData);
int32_t CheckEphemerisDownload(VlAgpsData* pData);
int32_t CheckNcfixRequest(VlAgpsData* pData);
int32_t DownloadDataCheckAndUpdateSnapMask(VlAgpsData* pData);
// The subframe at the row's start + offset: when it is due and fits the kind,
// the target subframe is set and the lookup's result returned; else -3.
int32_t CheckWhichSubFrameRequired(VlAgpsData* pData, uint32_t row, const VlHardwareTimeRef* pStart, double offset,
                                   uint32_t kind);
int32_t CheckBitSyncSnapRequired(VlAgpsData* pData, uint32_t row, const VlHardwareTimeRef* pStart, double offset,
                                 uint32_t kind);

// States 15 and 16 of AutonomousNew.
int32_t CheckIfTimeSynchronize(void* pUserData, void* pContext, int32_t previousResult);
int32_t UpdateSatellitesResultsList(void* pUserData, void* pContext, int32_t previousResult);

// States and guards of DownloadDataSM.
int32_t DownloadDataPrepareFlags(void* pUserData, void* pContext, int32_t previousResult);
int32_t DownloadDataCalculateMultiSnapsTime(void* pUserData, void* pContext, int32_t previousResult);
int32_t DownloadDataSMTermination(void* pUserData, void* pContext, int32_t previousResult);
int32_t NotDownloadSubFrameCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);
int32_t NotBitSyncCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult);

extern const VlStateMachine kVlDownloadDataMachine;          // DownloadDataSM
extern const VlStateMachine kVlSearchMoreSatellitesMachine;  // SearchMoreSatellitesSM
