// Results and engine messages: the result history "navInfoHistory" (30
// entries under "SharedResults", cleared whole on the 31st), the status
// texts, notifications and test data the engine sends, and FmSendMessage,
// the one sender that stamps a message with the system time. Uses the
// communication manager, the runtime's locks, events and time; never blocks
// beyond the history lock.
#pragma once

#include <cstdint>

#include "engine/acquisition/acq_records.h"
#include "engine/comm/protocols/nav_output.h"
#include "engine/core/agps_data.h"
#include "engine/navigation/agps_aiding.h"
#include "engine/navigation/nav_fix_record.h"
#include "engine/runtime/gps_time.h"

constexpr uint32_t VLAGPS_NAV_HISTORY_ENTRIES = VL_NAV_HISTORY_ENTRIES;
constexpr uint32_t VLAGPS_STATUS_TEXT_SIZE = 100;  // bytes with the terminator

// Notification codes (payload of NOTIFICATION).
enum FmNotificationCode : int32_t {
    FM_NOTIFY_EPHEMERIS_ADOPTED = 6145,
    FM_NOTIFY_ALMANAC_ADOPTED = 6146,
    FM_NOTIFY_ALMANAC_FAILED = -6146,
    FM_NOTIFY_TLM_ADOPTED = 6148,
    FM_NOTIFY_TLM_FAILED = -6149,
    FM_NOTIFY_LT_EPHEMERIS_ADOPTED = 6149,
    FM_NOTIFY_LT_EPHEMERIS_FAILED = -6150,
    FM_NOTIFY_SNAP_START_FAILED = -1124,
    FM_NOTIFY_SNAP_TIMING_FAILED = -1128,
    FM_NOTIFY_FIX_REJECTED = -1127,
};

// The history lives in the output thread's record (pData->navOutput): its
// 30 entries, fill index and last satellite list under "SharedResults".
constexpr uint32_t VLAGPS_NAV_HISTORY_BYTES = sizeof(NavInfoHistoryEntry) * VLAGPS_NAV_HISTORY_ENTRIES;

int32_t FmSendMessage(VlCommMgr* pMgr, uint16_t messageType, const void* payload);
int32_t VlAgpsSendStatus(VlAgpsData* pData, const char* text);
int32_t VlAgpsSendNotification(VlAgpsData* pData, int32_t code);
int32_t VlAgpsSendTestData(VlAgpsData* pData, const char* text);
int32_t VlAgpsSendSuplFlag(VlAgpsData* pData, uint8_t value);
// Prediction for the recompute byte (the navigation's CalcAidingTracking);
// null until the navigation lands: the local list then starts empty.
using VlAgpsPredictFn = int32_t (*)(VlAgpsData* pData, AgpsAiding* pList);
extern VlAgpsPredictFn gVlAgpsPredictForResults;
// Stores one result in the history and wakes "OTPT" (unless the first fix
// is pending). -1 for a null record.
int32_t VlAgpsHandleResults(VlAgpsData* pData, RawResults* pMeasurements, const NavFixRecord* pFix,
                            const AgpsAiding* pSatellites, uint8_t recompute);
// Merges given into local: a known PRN replaces its entry, a new one is
// appended while local holds at most 15 entries.
void VlAgpsMergeSatList(AgpsAiding* pLocal, const AgpsAiding* pGiven);
// Empties the history (ResetNmeaQueue's part of this module).
int32_t VlAgpsResultHistoryClear(VlAgpsData* pData);
// The output thread's record and the history block ("navInfoHistory"),
// with the lock "SharedResults" created before; released in reverse.
int32_t VlAgpsResultHistoryCreate(VlAgpsData* pData);
int32_t VlAgpsResultHistoryDestroy(VlAgpsData* pData);
// The output thread's services over the engine record.
extern const VlNavOutputServices gVlAgpsNavOutputServices;
