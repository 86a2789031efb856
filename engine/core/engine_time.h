// The engine's time layers above the system time: the engine time record
// (the last time given, with its uncertainty), the calibration pair (chip
// tick and GPS time) from which the hardware derives any later tick's time,
// TIME-DATA adoption, operating-system time changes, and the time helpers of
// the modes. Uses the hardware time, the runtime's clock (whose changes move
// the OS layer's offset, never the machine's clock) and the drift check.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"

constexpr uint32_t FM_TIME_KIND_RECORD = 1;    // a whole time record, adopted later
constexpr uint32_t FM_TIME_KIND_ACCURACY = 4;  // a time with its accuracy
constexpr uint32_t FM_TIME_NO_HISTORY_MS = 3000;
constexpr uint32_t FM_TIME_RESET_WEEK = 1404;
constexpr uint32_t FM_TIME_RESET_SECOND = 15;
constexpr uint32_t FM_TIME_RESET_UNCERTAINTY_MS = 750;
constexpr double FM_RTC_CORRECTION_LIMIT_S = 5.0;
constexpr uint32_t FM_NOTIFY_TIME_CHANGE = 2;  // notification monitor mask
constexpr uint32_t FM_TIME_ACCURACY_ONE_SECOND = 2;

// Payload of a kind-4 TIME-DATA message.
struct FmTimeWithAccuracy {
    AgpsTime time;
    double uncertainty;  // s
};

// Creates the lock of the time records ("EngineTime"); VlAgpsFMInit calls it
// before anything sets a time. Without it the records are written unlocked.
int32_t FmEngineTimeInit(VlAgpsData* pData);
int32_t FmEngineTimeDestroy(VlAgpsData* pData);

int32_t VlAgpsSetTime(VlAgpsData* pData, uint16_t week, uint32_t second, uint32_t nanosecond, uint32_t uncertaintyMs);
int32_t UpdateCalibrationTime(VlAgpsData* pData, uint16_t week, uint32_t second, uint32_t nanosecond,
                              uint32_t uncertaintyMs);
int32_t UpdateCalibrationTimeMS(VlAgpsData* pData, VlHardwareTimeRef ref, int32_t uncertaintyMs);
int32_t UpdateCalibrationTimeUS(VlAgpsData* pData, VlHardwareTimeRef ref, uint32_t uncertaintyUs);
// Handler "TIME-DATA": payload is the communication manager's VlCommDataMsg.
int32_t VlApgsHandleNewTime(void* context, uint32_t, uint32_t, const void* pPayload);
// The core seam's form of the handler (a TIME report of the given kind).
int32_t FmHandleNewTimeReport(VlAgpsData* pData, uint32_t kind, const AgpsTime* pTime, double uncertaintySeconds);
int32_t FmAdoptCalibrationTime(VlAgpsData* pData, FmPendingTime* pPending);
int32_t FmTimeChangeNotifHandler(VlAgpsData* pData);
// The notification monitor's form of the handler (context: the record).
void FmTimeChangeNotifCallback(void* context, uint32_t events, uint32_t mask);
int32_t FmUpdateRtcClock(VlAgpsData* pData);
int32_t VlFmGetHardwareTime(VlAgpsData* pData, AgpsTime* pOut);
int32_t FmGetHardwareTime(VlAgpsData* pData, const VlHardwareTimeRef* pRef, VlHardwareTimeRef* pOut);
int32_t RTCIsValid(const VlAgpsData* pData);
int32_t UpdateRtcBias(VlAgpsData* pData, uint16_t week, uint32_t second, uint32_t nanosecond, uint64_t ticks);
int32_t UpdateTimeSyncDeltaTime(AgpsTime* pTime, uint32_t seconds, uint32_t nanoseconds);
// Gives the time (its seconds of week) the week that puts it nearest the
// reference, before or after it.
int32_t AutonomousWeekUpdateRollover(AgpsTime* pTime, const AgpsTime* pReference);
// The same for a time never more than 900 s past its reference (a snap's
// time against a later one): the reference's week or the one before.
int32_t AutonomousWeekUpdateRolloverBack(AgpsTime* pTime, const AgpsTime* pReference);
