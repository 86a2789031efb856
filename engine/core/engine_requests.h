// Requests of the engine and to it: PROP-GET and PROP-SET from the channels
// (a table path answers with its serialised sub-tree, at most 5120 bytes),
// TIME and POSITION requests to the network, the sky-download request masks,
// the aiding manager's refresh callbacks, the test-mode, start-mode and
// mode-state setters and the idle-on and idle-off transitions. Uses the
// property tree, the communication manager, the aiding data manager and the
// runtime; handlers run on the channel threads and only write staged state.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/runtime/gps_time.h"

constexpr uint32_t VLAGPS_PROPERTY_SUBTREE_SIZE = 5120;  // bytes of a serialised sub-tree answer
constexpr uint32_t VLAGPS_LAST_REQUEST_PROP_SET = 12;
constexpr uint32_t VLAGPS_LAST_REQUEST_PROP_GET = 13;
constexpr const char* VLAGPS_SNAP_DURATION_PATH = "CONFIG/TRACKING/SNAP-DURATION";
constexpr uint16_t VLAGPS_HIGH_SENSITIVITY_SNAP_MS = 1280;
constexpr double VLAGPS_TIME_REQUEST_UNCERTAINTY = 750.0;

// Payload of the TIME request: {kind 1, pointer to the time record}.
struct VlAgpsTimeRequestRecord {
    AgpsTime time;
    double uncertainty;
};
struct VlAgpsTimeRequest {
    uint32_t kind;
    const VlAgpsTimeRequestRecord* pTime;
};
// Payload of the POSITION request: zeros.
struct VlAgpsPositionRequest {
    uint32_t reserved[4];
};

int32_t VlAgpsHandleNewPropGetRequest(void* context, uint32_t messageId, uint32_t messageClass, const void* payload);
int32_t VlAgpsHandleNewPropSetRequest(void* context, uint32_t messageId, uint32_t messageClass, const void* payload);
// Tests: forgets the period remembered by a high-sensitivity snap duration.
void VlAgpsSnapDurationForgetForTest();

int32_t VlAgpsRequestTime(VlAgpsData* pData);
int32_t VlAgpsRequestPosition(VlAgpsData* pData);

int32_t FmUpdateReqAlmanacFlags(VlAgpsData* pData);
// Ephemeris and TLM needs re-derived from the aiding manager for the
// satellites of the prediction list; the others lose both needs. A
// satellite still collecting keeps the subframes it misses. Nothing while
// the type is disabled; the last lookup's result.
int32_t FmUpdateReqEphemerisFlags(VlAgpsData* pData);
int32_t FmUpdateReqTlmFlags(VlAgpsData* pData);
int32_t FmUpdateReqIonosphereFlags(VlAgpsData* pData);
int32_t VlAgpsReqFlagForSatSet(VlAgpsData* pData, uint8_t prn, uint32_t subframe, uint8_t flag);
int32_t IsSatReq(VlAgpsData* pData, uint8_t prn, uint32_t subframe);
int32_t VlAgpsReqTlmFlagForSatSet(VlAgpsData* pData, uint8_t prn, uint8_t flag);
int32_t IsSatTlmReq(VlAgpsData* pData, uint8_t prn);

// Refresh callbacks of the aiding data manager's entries.
int32_t VlAidingEphemerisRefresh(void* pData, const AgpsTime* pNow);
int32_t VlAidingIonosphereRefresh(void* pData, const AgpsTime* pNow);
int32_t VlAidingBitsRefresh(void* pData, const AgpsTime* pNow);
int32_t VlAidingTlmRefresh(void* pData, const AgpsTime* pNow);
int32_t VlAidingAlmanacRefresh(void* pData, const AgpsTime* pNow);

int32_t VlAgpsSetTestMode(VlAgpsData* pData, uint32_t mode);
int32_t VlAgpsResetTestMode(VlAgpsData* pData);
int32_t VlAgpsSetStartMode(VlAgpsData* pData, uint32_t mode);
int32_t VlAgpsSetModeState(VlAgpsData* pData, uint32_t state);

int32_t VlAgpsIdleOn(VlAgpsData* pData);
int32_t VlAgpsIdleOff(VlAgpsData* pData);
