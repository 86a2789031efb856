#include "engine/core/subsystem_seams.h"

#include <cmath>
#include <cstring>

#include "engine/comm/comm_mgr.h"
#include "engine/core/aiding_adoption.h"
#include "engine/core/commands.h"
#include "engine/core/engine_requests.h"
#include "engine/core/engine_time.h"
#include "engine/core/hardware_init.h"
#include "engine/hardware/hardware.h"
#include "engine/hardware/hardware_time.h"
#include "engine/hardware/rf_front_end.h"

namespace {

int32_t CommCreate(VlAgpsData* /*pData*/, VlCommMgr** ppMgr)
{
    return VlCommCreate(ppMgr, gCommMsgHandlers);
}

int32_t CommDestroy(VlCommMgr** ppMgr)
{
    return VlCommDestroy(ppMgr);
}

int32_t HardwareDestroy(VlHardware** ppHw)
{
    return VlHardwareDestroy(ppHw);
}

int32_t RfPinSet(VlHardware* pHw, VlCoreRfPin pin, const char* pinName)
{
    switch (pin) {
        case VL_CORE_RF_PIN_CS:
            return VlHardwareRfCsSet(pHw, pinName);
        case VL_CORE_RF_PIN_CLK:
            return VlHardwareRfClkSet(pHw, pinName);
        case VL_CORE_RF_PIN_DATA:
            return VlHardwareRfDataSet(pHw, pinName);
        case VL_CORE_RF_PIN_RESET:
            return VlHardwareRfResetSet(pHw, pinName);
    }
    return -1;
}

// The sigma-delta word is an integer of the front end; the key is a double.
int32_t RfSdDeltaSet(VlHardware* pHw, double delta)
{
    if (!(delta > -9.2e18 && delta < 9.2e18)) return -8;
    return VlHardwareRfSdDeltaSet(pHw, static_cast<int64_t>(std::llround(delta)));
}

int32_t RfSdDeltaGet(VlHardware* pHw, double* pDelta)
{
    if (pDelta == nullptr) return -1;
    int64_t delta = 0;
    const int32_t rc = VlHardwareRfSdDeltaGet(pHw, &delta);
    *pDelta = static_cast<double>(delta);
    return rc;
}

int32_t KvraModeGetStandIn(uint8_t* pOn)
{
    if (pOn == nullptr) return -1;
    *pOn = 0;
    return 0;
}

int32_t HandleCommand(VlAgpsData* pData, uint32_t code)
{
    return VlAgpsHandleCommandCode(pData, code);
}

}  // namespace

// Message handler names of the engine core; the aiding adoption adds its
// DATA handlers ("EPHEMERIS-DATA" ...) when it lands.
const VlLookupRow gCommMsgHandlers[] = {
    {.name = "COMMAND-REQUEST", .value = reinterpret_cast<VlLookupValue>(&VlAgpsHandleCommandRequest)},
    {.name = "PROP-SET-REQUEST", .value = reinterpret_cast<VlLookupValue>(&VlAgpsHandleNewPropSetRequest)},
    {.name = "PROP-GET-REQUEST", .value = reinterpret_cast<VlLookupValue>(&VlAgpsHandleNewPropGetRequest)},
    {.name = "EPHEMERIS-DATA", .value = reinterpret_cast<VlLookupValue>(&VlApgsHandleNewEphemeris)},
    {.name = "ALMANAC-DATA", .value = reinterpret_cast<VlLookupValue>(&VlApgsHandleNewAlmanac)},
    {.name = "IONOSPHERE-DATA", .value = reinterpret_cast<VlLookupValue>(&VlApgsHandleNewIonosphere)},
    {.name = "LT-EPHEMERIS-DATA", .value = reinterpret_cast<VlLookupValue>(&VlApgsHandleNewLTEphemeris)},
    {.name = "POSITION-DATA", .value = reinterpret_cast<VlLookupValue>(&VlApgsHandleNewPosition)},
    {.name = "BITS-DATA", .value = reinterpret_cast<VlLookupValue>(&VlApgsHandleNewBits)},
    {.name = "TLM-DATA", .value = reinterpret_cast<VlLookupValue>(&VlApgsHandleNewTlm)},
    {.name = "SA-EPHEMERIS-DATA", .value = reinterpret_cast<VlLookupValue>(&VlApgsHandleNewSAEphemeris)},
    {.name = "TIME-DATA", .value = reinterpret_cast<VlLookupValue>(&VlApgsHandleNewTime)},
    {.name = nullptr, .value = 0},
};

const VlCoreSeams kVlCoreSeamsDefault = {
    .commCreate = CommCreate,
    .commDestroy = CommDestroy,
    .hardwareCreate = VlHardwareCreate,
    .hardwareCreate2ndPhase = VlHardwareCreate2ndPhase,
    .hardwareDestroy = HardwareDestroy,
    .hardwareVersion = VlHardwareVersion,
    .hardwareDriftSet = VlHardwareDriftSet,
    .rfSelect = VlHardwareSelectRfFrontEnd,
    .rfNameGet = VlHardwareGetRfFrontEnd,
    .rfPinSet = RfPinSet,
    .rfInitSequenceSet = VlHardwareRfInitSequenceSet,
    .rfFloSet = VlHardwareRfFloSet,
    .rfFloGet = VlHardwareRfFloGet,
    .rfSdDeltaSet = RfSdDeltaSet,
    .rfSdDeltaGet = RfSdDeltaGet,
    .kvraModeGet = KvraModeGetStandIn,
    .createTracking = FmCreateTracking,
    .handleNewTime = FmHandleNewTimeReport,
    .handleCommand = HandleCommand,
    .requestTime = VlAgpsRequestTime,
};

const VlCoreSeams* gVlCoreSeams = &kVlCoreSeamsDefault;

// Navigation context services.

uint32_t VlTrackingSizeOf()
{
    return VL_TRACKING_SIZE;
}

int32_t VlTrackingCreate(void* pWorkPad, uint32_t workPadSize, void* /*pPrediction*/, void* /*pNull*/, uint32_t magic,
                         double latitude, double longitude, double altitude, void* /*pFixHistory*/,
                         uint32_t platformType, uint16_t staticEntrySpeed, uint8_t* /*pRunContext*/, uint32_t /*one*/,
                         int32_t /*altitudeMetres*/, uint32_t /*flags*/, uint32_t /*navModeWord*/,
                         void* /*pHeightDatabase*/)
{
    if (pWorkPad == nullptr || workPadSize < sizeof(VlTrackingSeamState)) return -1;
    VlTrackingSeamState* pState = static_cast<VlTrackingSeamState*>(pWorkPad);
    uint8_t kvra = pState->kvraMode;  // kept across rebuilds
    std::memset(pState, 0, sizeof(*pState));
    pState->magic = magic;
    pState->kvraMode = kvra;
    pState->latitude = latitude;
    pState->longitude = longitude;
    pState->altitude = altitude;
    return VlTrackingStaticNavParamsSet(static_cast<VlTracking*>(pWorkPad), platformType, staticEntrySpeed);
}

int32_t VlTrackingStaticNavParamsSet(VlTracking* pTracking, uint32_t platformType, uint16_t entrySpeed)
{
    if (pTracking == nullptr) return -1;
    VlTrackingSeamState* pState = reinterpret_cast<VlTrackingSeamState*>(pTracking);
    if (platformType == 0 || platformType == 1) {
        pState->staticSpeedThreshold = 0.3f;
    } else if (platformType == 2) {
        pState->staticSpeedThreshold = static_cast<float>(entrySpeed / 1000.0 / 3.6);
    } else {
        pState->staticSpeedThreshold = 0.3f;
        platformType = 0;
    }
    pState->platformType = platformType;
    return 0;
}

int32_t VlSetKvraMode(VlTracking* pTracking, uint8_t kvraMode)
{
    if (pTracking == nullptr) return -1;
    reinterpret_cast<VlTrackingSeamState*>(pTracking)->kvraMode = kvraMode;
    return 0;
}

// Fixed terms of the engines' published sizes; the variable terms (range
// migration table, bit synchronisation sizes, search profile) belong to the
// acquisition engines and count 0 here.
namespace {
uint32_t RoundUp8(uint32_t size)
{
    return (size + 7u) & ~7u;
}
}  // namespace

uint32_t STC_MemSize()
{
    return RoundUp8(210826);
}
uint32_t STCNC_MemSize()
{
    return 205200;
}
uint32_t BitDetectMngMemSize()
{
    return RoundUp8(19528 + 27960);
}
uint32_t TrackingRankResults_MemSize()
{
    return 181184;
}
uint32_t AutonomousNCFIX_MemSize(const VlSpThresholds* /*pProfile*/)
{
    return RoundUp8(235224);
}
uint32_t CFixMemSize()
{
    return 868216;
}
