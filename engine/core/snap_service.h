// The snap service: every capture of the engine. Prepares the chip, puts the
// capture start on the capture grid from the hardware time (single captures
// and the multi-snap schedule), applies the AGC settling, lets the mode's
// aiding helper fill the channels, sorts the aiding list and starts the
// capture; waits for it whole or block by block. Uses the hardware layer,
// the priority manager and the hardware recovery; never allocates.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/core/snap_request.h"
#include "engine/hardware/snap.h"

constexpr int32_t FM_SNAP_CANCELLED = -104;    // the capture was cancelled
constexpr double FM_SNAP_MARGIN_S = 0.1;       // lead kept before a capture start
constexpr double FM_SNAP_MARGIN_AGC_S = 0.12;  // with AGC settling
constexpr uint32_t FM_SNAP_BUFFER_ALIGN = 32;  // bytes

extern const FmSnapKindInfo SnapInfoByType[FM_SNAP_KINDS];

// What the service reports and whom it wakes, one slot each; tests point
// gFmServiceOutput at their own table to record.
struct FmServiceOutput {
    int32_t (*sendStatus)(VlAgpsData* pData, const char* text);
    int32_t (*sendNotification)(VlAgpsData* pData, int32_t code);
    int32_t (*wakeMaintenance)(VlAgpsData* pData);  // "MANT"
    int32_t (*wakeFlowManager)(VlAgpsData* pData);  // "_FM_"
};
extern const FmServiceOutput kFmServiceOutputDefault;
extern const FmServiceOutput* gFmServiceOutput;

int32_t FmRequestSnap(VlAgpsData* pData, uint8_t keepTracking, FmAidingHelper helper);
int32_t FmCallAiding(VlAgpsData* pData, uint8_t keepTracking, FmAidingHelper helper);
int32_t FmCallSnap(VlAgpsData* pData);
int32_t SnapFromHardware(VlAgpsData* pData);
int32_t FmWaitSnapCompletion(VlAgpsData* pData, uint32_t timeoutMs, uint32_t* pDataAddress, FmSnapRequest* pRequest,
                             uint32_t blockIndex);
int32_t FmMultiCallClock(VlAgpsData* pData);

// The aiding list sorted highest elevation first; equal elevations keep
// their order.
void FmSortAidingList(AgpsAiding* pList);
// The hardware layer's view of a capture request (channels included).
void FmSnapRequestToHardware(const FmSnapRequest* pRequest, VlSnapRequest* pOut);
