// The aiding data manager: one buffer per aiding data type and the
// bookkeeping of whether it must be requested, has expired, is due for a
// refresh, has a request outstanding or must be saved. Contents are reached
// only through the callbacks each type registers. Uses the runtime's memory,
// GPS time and message records. Holds no lock and no thread: its callers
// serialise; it never blocks.
#pragma once

#include <cstdint>

#include "engine/runtime/gps_time.h"
#include "engine/runtime/lookup.h"
#include "engine/runtime/message_types.h"

// Aiding type bits (entry index i stands for bit 1 << (i - 1)).
constexpr uint32_t VL_AIDING_TYPE_ALMANAC = 1;
constexpr uint32_t VL_AIDING_TYPE_EPHEMERIS = 2;
constexpr uint32_t VL_AIDING_TYPE_IONOSPHERE = 4;
constexpr uint32_t VL_AIDING_TYPE_LT_EPHEMERIS = 8;
constexpr uint32_t VL_AIDING_TYPE_INITIAL_POSITION = 16;
constexpr uint32_t VL_AIDING_TYPE_IONO_MAP = 32;
constexpr uint32_t VL_AIDING_TYPE_TIME = 64;
constexpr uint32_t VL_AIDING_TYPE_RESULTS = 128;
constexpr uint32_t VL_AIDING_TYPE_POSITION = 256;
constexpr uint32_t VL_AIDING_TYPE_BITS = 512;
constexpr uint32_t VL_AIDING_TYPE_TLM = 1024;
constexpr uint32_t VL_AIDING_TYPE_HARD_CODED_ALMANAC = 2048;  // no name row
constexpr uint32_t VL_AIDING_TYPE_UTC_GPS_TIME_DIFF = 4096;
constexpr uint32_t VL_AIDING_TYPE_SA_EPHEMERIS = 8192;

// Types served after start-up: almanac, ephemeris, ionosphere,
// LT-ephemeris, bits, TLM and the built-in almanac (SA-ephemeris is
// registered but not allowed).
constexpr uint32_t VL_ADM_DEFAULT_ALLOWED = 0xE0F;

// Manager entries.
constexpr uint32_t VL_ADM_ENTRY_COUNT = 32;  // index 1 to 32
constexpr uint32_t VL_ADM_ENTRY_ALMANAC = 1;
constexpr uint32_t VL_ADM_ENTRY_EPHEMERIS = 2;
constexpr uint32_t VL_ADM_ENTRY_IONOSPHERE = 3;
constexpr uint32_t VL_ADM_ENTRY_BITS = 10;
constexpr uint32_t VL_ADM_ENTRY_TLM = 11;
constexpr uint32_t VL_ADM_ENTRY_HARD_CODED_ALMANAC = 12;
constexpr uint32_t VL_ADM_ENTRY_SA_EPHEMERIS = 14;

// Default periods (s) of the registered types.
constexpr uint32_t VLAGPS_DEFAULT_ALMANAC_EXPIRATION_PERIOD = 31449600;
constexpr uint32_t VLAGPS_DEFAULT_ALMANAC_UPDATE_PERIOD = 1814400;
constexpr uint32_t VLAGPS_DEFAULT_ALMANAC_PENDING_REQUEST_PERIOD = 300;
constexpr uint32_t VLAGPS_DEFAULT_ALMANAC_REFRESH_PERIOD = 3600;
constexpr uint32_t VLAGPS_DEFAULT_EPHEMERIS_EXPIRATION_PERIOD = 14400;
constexpr uint32_t VLAGPS_DEFAULT_EPHEMERIS_UPDATE_PERIOD = 7200;
constexpr uint32_t VLAGPS_DEFAULT_EPHEMERIS_PENDING_REQUEST_PERIOD = 300;
constexpr uint32_t VLAGPS_DEFAULT_EPHEMERIS_REFRESH_PERIOD = 600;
constexpr uint32_t VLAGPS_DEFAULT_IONOSPHERE_EXPIRATION_PERIOD = 94348800;
constexpr uint32_t VLAGPS_DEFAULT_IONOSPHERE_UPDATE_PERIOD = 7200;
constexpr uint32_t VLAGPS_DEFAULT_IONOSPHERE_PENDING_REQUEST_PERIOD = 300;
constexpr uint32_t VLAGPS_DEFAULT_IONOSPHERE_REFRESH_PERIOD = 600;
constexpr uint32_t VLAGPS_DEFAULT_BITS_EXPIRATION_PERIOD = 604800;
constexpr uint32_t VLAGPS_DEFAULT_BITS_UPDATE_PERIOD = 604800;
constexpr uint32_t VLAGPS_DEFAULT_BITS_PENDING_REQUEST_PERIOD = 300;
constexpr uint32_t VLAGPS_DEFAULT_BITS_REFRESH_PERIOD = 0;  // never refreshed automatically
constexpr uint32_t VLAGPS_DEFAULT_TLM_EXPIRATION_PERIOD = 14400;
constexpr uint32_t VLAGPS_DEFAULT_TLM_UPDATE_PERIOD = 900;
constexpr uint32_t VLAGPS_DEFAULT_TLM_PENDING_REQUEST_PERIOD = 300;
constexpr uint32_t VLAGPS_DEFAULT_TLM_REFRESH_PERIOD = 300;

// Names of the aiding type bits, in table order, ended by a null name.
extern const VlLookupRow gVlGpsDataTypeLookup[];

// Callbacks of one type. Each receives the type's buffer first (null for a
// type registered with size 0: it must then answer an error, not report).
// GetTime: the time standing for the whole data set; negative = no usable time.
using VlAdmGetTimeFn = int32_t (*)(void* pData, AgpsTime* pTime);
// Set: kind 1 = pSource is a whole collection, 2 = one record; *pChanged = 1
// when the buffer changed. pCallerTime is the caller's argument.
using VlAdmSetFn = int32_t (*)(void* pData, uint8_t kind, const void* pSource, const AgpsTime* pCallerTime,
                               uint32_t expirationPeriod, uint8_t* pChanged);
using VlAdmClearFn = int32_t (*)(void* pData, uint32_t satelliteMask);
// IsRequired / IsExpired: *pResult non-zero = an update is required / expired.
// Satellite masks use bit PRN - 1.
using VlAdmCheckFn = int32_t (*)(void* pData, const AgpsTime* pNow, uint32_t period, uint32_t satelliteMask,
                                 uint32_t* pResult);
using VlAdmRefreshFn = int32_t (*)(void* pData, const AgpsTime* pNow);

struct VlAdmCallbacks {
    VlAdmGetTimeFn GetTime;
    VlAdmSetFn Set;
    VlAdmClearFn Clear;
    VlAdmCheckFn IsRequired;
    VlAdmCheckFn IsExpired;
};

// One data type. A GPS time of week 0 means "not set": no data yet, no
// request outstanding, never refreshed.
struct VlAdmEntry {
    const char* name;  // also the owner tag of the buffer
    void* data;        // the type's buffer; null for size 0 or never registered
    uint32_t reserved;
    uint32_t size;  // bytes
    uint32_t typeBit;
    AgpsTime dataTime;  // last completed update
    AgpsTime updateRequiredTime;
    AgpsTime expiryTime;
    uint32_t expirationPeriod;  // s
    uint32_t updatePeriod;      // s
    AgpsTime pendingStartTime;
    uint32_t pendingPeriod;  // s
    VlAdmCallbacks callbacks;
    uint16_t refreshRequestId;
    uint8_t initialRequestSent;
    uint16_t initialRequestId;
    uint32_t refreshPeriod;  // s, 0 = never refreshed automatically
    AgpsTime lastRefreshTime;
    AgpsTime nextRefreshTime;
    VlAdmRefreshFn Refresh;
    AgpsTime refreshStartTime;
    // The block the manager allocated; only this one is freed by AdmDestroy,
    // whatever AdmSetDataPtr put in data.
    void* ownedData;
};

struct VlAdm {
    uint32_t validMask;    // cleared by AdmInit, never set
    uint32_t pendingMask;  // requests outstanding
    uint32_t allowedMask;  // types every call serves
    uint32_t initialUpdateDoneMask;
    uint32_t refreshPendingMask;
    uint32_t saveRequestedMask;
    VlAdmEntry entries[VL_ADM_ENTRY_COUNT];  // entry index i at entries[i - 1]
};

// Payload of AdmSetData.
struct VlAidingPayload {
    uint8_t kind;         // 1 whole collection, 2 one record
    const void* pSource;  // the collection or record
};

// One registration of the engine's defaults table.
struct VlAdmRegistration {
    uint32_t index;
    const char* name;
    uint32_t size;  // buffer bytes, 0 = no buffer
    VlAdmCallbacks callbacks;
    uint16_t refreshRequestId;
    uint16_t initialRequestId;
    uint32_t expirationPeriod;  // s
    uint32_t updatePeriod;      // s
    uint32_t pendingPeriod;     // s
    uint32_t refreshPeriod;     // s
};

// The seven types the engine registers (without the Refresh callback, which
// the engine core supplies).
extern const VlAdmRegistration gVlAdmDefaultRegistrations[];
extern const uint32_t gVlAdmDefaultRegistrationCount;

// Every call: -1 for a null manager or missing argument (AdmIsPendingUpdate:
// 0). The chosen types of a call are mask & allowed mask, visited from bit 0
// upwards; a walk returns the status of its last step (0 when none ran).

// Registration and set-up. Index 1 to 32, else -1.
int32_t VlAdmSet(VlAdm* pAdm, uint32_t index, const char* name, uint32_t size, VlAdmGetTimeFn GetTime, VlAdmSetFn Set,
                 VlAdmClearFn Clear, VlAdmCheckFn IsRequired, VlAdmCheckFn IsExpired, VlAdmRefreshFn Refresh);
int32_t VlAdmPeriodsSet(VlAdm* pAdm, uint32_t index, uint32_t expiration, uint32_t update, uint32_t pendingRequest,
                        uint32_t refresh);
int32_t VlAdmCommSet(VlAdm* pAdm, uint32_t index, uint16_t refreshRequestId, uint16_t initialRequestId);
// Registers every row of the table (Refresh for all of them), stopping at the
// first failure.
int32_t VlAdmRegisterTypes(VlAdm* pAdm, const VlAdmRegistration* pRows, uint32_t count, VlAdmRefreshFn Refresh);
int32_t AdmInit(VlAdm* pAdm);
int32_t AdmDestroy(VlAdm* pAdm);
int32_t AdmSetDataTypesAllowed(VlAdm* pAdm, uint32_t mask);
int32_t AdmGetDataTypesAllowed(VlAdm* pAdm, uint32_t* pMask);
uint32_t VlAgpsAdmGetMemSize();

// Periods (s). Setters recompute the matching time from the data set's time.
int32_t AdmSetExpirationPeriod(VlAdm* pAdm, uint32_t mask, uint32_t seconds);
int32_t AdmSetUpdatePeriod(VlAdm* pAdm, uint32_t mask, uint32_t seconds);
int32_t AdmSetRefreshPeriod(VlAdm* pAdm, uint32_t mask, uint32_t seconds);
int32_t AdmSetPendingExpirationPeriod(VlAdm* pAdm, uint32_t mask, uint32_t seconds);
// Exactly one chosen type: 0 and its value; none allowed -2; several -1.
int32_t AdmGetExpirationPeriod(VlAdm* pAdm, uint32_t mask, uint32_t* pSeconds);
int32_t AdmGetUpdatePeriod(VlAdm* pAdm, uint32_t mask, uint32_t* pSeconds);
int32_t AdmGetRefreshPeriod(VlAdm* pAdm, uint32_t mask, uint32_t* pSeconds);
int32_t AdmGetPendingExpirationPeriod(VlAdm* pAdm, uint32_t mask, uint32_t* pSeconds);

// Update cycle.
int32_t AdmIsUpdateRequired(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow, uint32_t* pOut, uint32_t satelliteMask);
int32_t AdmIsExpired(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow, uint32_t* pOut, uint32_t satelliteMask);
int32_t AdmUpdateRequired(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow, uint32_t* pOut);
int32_t AdmStartUpdate(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow);
int32_t AdmEndUpdate(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow, uint32_t* pOut);
int32_t AdmCancelUpdate(VlAdm* pAdm, uint32_t mask);
int32_t AdmForceUpdate(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow);
int32_t AdmPendingUpdate(VlAdm* pAdm, uint32_t mask, uint32_t* pOut);
int32_t AdmIsPendingUpdate(VlAdm* pAdm, uint32_t mask);
int32_t AdmPendingExpiredState(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow, uint32_t* pOut);
// Seconds until the earliest of the chosen types; 2147483647 when none has one.
int32_t AdmUpdateRequiredIn(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow, uint32_t* pSeconds);
int32_t AdmExpiresIn(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow, uint32_t* pSeconds);
int32_t AdmPendingExpiresIn(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow, uint32_t* pSeconds);
int32_t AdmRefreshRequiredIn(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow, uint32_t* pSeconds);
int32_t AdmExpiresAt(VlAdm* pAdm, uint32_t mask, AgpsTime* pTime);
// One request message per chosen type (-8 past the bundle's 10 messages).
int32_t AdmPrepareRequest(VlAdm* pAdm, uint32_t mask, VlCommMessageBundle* pBundle);

// Refresh cycle.
int32_t AdmRefreshRequired(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow, uint32_t* pOut);
int32_t AdmRefreshData(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow);
int32_t AdmForceRefresh(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow);
int32_t AdmStartRefresh(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow);
int32_t AdmEndRefresh(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow, uint32_t* pOut);
int32_t AdmCancelRefresh(VlAdm* pAdm, uint32_t mask);
int32_t AdmPendingRefresh(VlAdm* pAdm, uint32_t mask, uint32_t* pOut);

// Data access (single type unless said otherwise).
int32_t AdmGetDataPtr(VlAdm* pAdm, uint32_t mask, void** ppData);  // -1 unless exactly one
int32_t AdmSetDataPtr(VlAdm* pAdm, uint32_t mask, void* pData);    // every chosen type
// The GetTime callback's time and status (out zeroed first); -2 none allowed
// or no callback; several chosen: nothing is read, out zero and 0.
int32_t AdmGetDataTime(VlAdm* pAdm, uint32_t mask, AgpsTime* pTime);
// Null payload -3; -2 none allowed or no Set; else the Set callback's status.
int32_t AdmSetData(VlAdm* pAdm, uint32_t mask, uint32_t reserved, const VlAidingPayload* pPayload,
                   const AgpsTime* pCallerTime, uint8_t* pChanged);
int32_t AdmClearData(VlAdm* pAdm, uint32_t mask, uint32_t satelliteMask);

// Marks.
int32_t AdmSetInitilizeUpdate(VlAdm* pAdm, uint32_t mask);
int32_t AdmResetInitilizeUpdate(VlAdm* pAdm, uint32_t mask);
int32_t AdmGetInitilizeUpdate(VlAdm* pAdm, uint32_t mask);  // 0 when any bit is done, else -35
int32_t AdmSaveRequest(VlAdm* pAdm, uint32_t mask);
int32_t AdmSaveEnd(VlAdm* pAdm, uint32_t mask);
int32_t AdmSaveRequired(VlAdm* pAdm, uint32_t mask, uint32_t* pOut);
int32_t AdmValidState(VlAdm* pAdm, uint32_t mask, uint32_t* pOut);
