// Aiding data adoption: the DATA handlers store arriving aiding in the aiding
// data manager, mark its type new, end the running mode when the held data
// changed and wake "_FM_";
// "_FM_" adopts between passes (FmUpdateData, in a fixed order with its
// reports) into the engine's own tables, and commits the staged settings.
// A network position is only staged on the receiving thread. Uses the aiding
// data manager, the geodetic conversions and the snap service's reports.
#pragma once

#include <cstdint>

#include "engine/aiding/adm.h"
#include "engine/core/agps_data.h"

constexpr uint32_t FM_ADOPT_POSITION = VL_AIDING_TYPE_POSITION;
constexpr uint32_t FM_ADOPT_ALL = 0xFFFF;

// Set when a network position message arrives (the aiding assessment then
// assumes a 500 m position error).
extern uint8_t supl_location;

// Message handlers (context: the engine record): payload is the communication
// manager's VlCommDataMsg; a
// null data pointer means "no data" (the pending request ends).
int32_t VlApgsHandleNewEphemeris(void* context, uint32_t, uint32_t, const void* pPayload);
int32_t VlApgsHandleNewAlmanac(void* context, uint32_t, uint32_t, const void* pPayload);
int32_t VlApgsHandleNewIonosphere(void* context, uint32_t, uint32_t, const void* pPayload);
int32_t VlApgsHandleNewBits(void* context, uint32_t, uint32_t, const void* pPayload);
int32_t VlApgsHandleNewTlm(void* context, uint32_t, uint32_t, const void* pPayload);
int32_t VlApgsHandleNewLTEphemeris(void* context, uint32_t, uint32_t, const void* pPayload);
int32_t VlApgsHandleNewSAEphemeris(void* context, uint32_t, uint32_t, const void* pPayload);
// Payload data: an FmPendingPosition (degrees, metres, GPS time).
int32_t VlApgsHandleNewPosition(void* context, uint32_t, uint32_t, const void* pPayload);
// Payload: the SMS text.
int32_t VlApgsHandleNewSms(void* context, uint32_t, uint32_t, const void* pPayload);

int32_t VlAgpsSetAssistanceData(VlAgpsData* pData, uint32_t type, const VlAidingPayload* pPayload);
int32_t VlAgpsSetAlmanceData(VlAgpsData* pData, uint32_t type, const VlAidingPayload* pPayload);
int32_t FmSetData(VlAgpsData* pData, uint32_t type, uint32_t, const VlAidingPayload* pPayload, const AgpsTime* pTime,
                  uint32_t, uint8_t save);
int32_t FmUpdateData(VlAgpsData* pData);
int32_t FmUpdateDataAlmanac(VlAgpsData* pData);
int32_t FmUpdateDataRefLocation(VlAgpsData* pData);
int32_t FmUpdateDataSAEphemeris(VlAgpsData* pData);
int32_t VlAgpsClearAssistanceData(VlAgpsData* pData, uint32_t types, uint32_t satelliteSelector);
// The resets of the start-up state: each ORs what it cleared into *pCleared.
int32_t ResetEphemeris(VlAgpsData* pData, uint32_t* pCleared);
int32_t ResetBits(VlAgpsData* pData, uint32_t* pCleared);
int32_t ResetAlmanac(VlAgpsData* pData, uint32_t* pCleared);
int32_t ResetIonosphere(VlAgpsData* pData, uint32_t* pCleared);
int32_t ResetTLM(VlAgpsData* pData, uint32_t* pCleared);
int32_t ResetTime(VlAgpsData* pData);
int32_t ResetInitialPosition(VlAgpsData* pData);
int32_t ResetNmeaQueue(VlAgpsData* pData);
// The predicted elevations of every satellite forgotten (new time or
// ephemeris); 0 when there is no prediction context.
int32_t FmClearPredictedElevations(VlAgpsData* pData);
