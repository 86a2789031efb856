/*
 * Binds the engine core to the communication manager, the hardware object and other engine
 * operations through one table of function pointers. Callers go through gVlCoreSeams, which starts
 * out pointing at the default table; entries whose signature already fits point straight at the
 * subsystem function, the others at small adapters that drop an argument, convert a type or choose
 * a target. The list of message names and core handlers is passed on when the communication
 * adapter creates the manager. Two further services write platform and mode settings into an
 * existing tracking context.
 */
#include "engine/core/subsystem_seams.h"

#include <cmath>
#include <cstring>

#include "engine/comm/comm_mgr.h"
#include "engine/comm/protocols/supl_bridge.h"
#include "engine/core/aiding_adoption.h"
#include "engine/core/commands.h"
#include "engine/core/engine_requests.h"
#include "engine/core/engine_time.h"
#include "engine/core/hardware_init.h"
#include "engine/hardware/hardware.h"
#include "engine/hardware/hardware_time.h"
#include "engine/hardware/rf_front_end.h"
#include "engine/navigation/aiding_predictions.h"
#include "engine/runtime/log.h"

namespace {

int32_t CommCreate(VlAgpsData* /*pData*/, VlCommMgr** ppMgr)
{
    // The record is not passed on: the manager learns of the core only through the handler table,
    // which ends at its null-name row.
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
    // Each pin has its own hardware setter. A value outside the four enumerators leaves the switch
    // and gives -1 without a hardware call.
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
    // The negated form also refuses NaN, which fails both comparisons. The bound lies just under
    // 2^63 (about 9.223e18), so llround cannot overflow.
    if (!(delta > -9.2e18 && delta < 9.2e18)) return -8;
    // Halves round away from zero: 2.5 is sent as 3 and -2.5 as -3.
    return VlHardwareRfSdDeltaSet(pHw, static_cast<int64_t>(std::llround(delta)));
}

int32_t RfSdDeltaGet(VlHardware* pHw, double* pDelta)
{
    if (pDelta == nullptr) return -1;
    // The hardware fills a 64-bit integer, converted to double afterwards; magnitudes above 2^53
    // can lose their lowest bits.
    int64_t delta = 0;
    const int32_t rc = VlHardwareRfSdDeltaGet(pHw, &delta);
    *pDelta = static_cast<double>(delta);
    return rc;
}

int32_t CalcAidingTrackingNavigation(VlTracking* pTracking, AgpsTime time, double maskRad, AgpsAiding* pList,
                                     int32_t sourceFlags, int16_t kalmanStage, uint8_t almanacOption)
{
    // The navigation takes the time by address, so it gets this call's own copy, which is gone
    // once the call returns.
    return CalcAidingTracking(pTracking, &time, maskRad, pList, sourceFlags, kalmanStage, almanacOption);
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

// Initialisers must keep the member order of VlCoreSeams; a member left out would be a null
// pointer and crash its caller.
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
    .kvraModeGet = VlAgpsGetKVRAmode,
    .createTracking = FmCreateTracking,
    .handleNewTime = FmHandleNewTimeReport,
    .handleCommand = HandleCommand,
    .requestTime = VlAgpsRequestTime,
    .calcAidingTracking = CalcAidingTrackingNavigation,
};

const VlCoreSeams* gVlCoreSeams = &kVlCoreSeamsDefault;

// Navigation context services the navigation lacks.

int32_t VlTrackingStaticNavParamsSet(VlTracking* pTracking, uint32_t platformType, uint16_t entrySpeed)
{
    if (pTracking == nullptr) return -1;
    if (platformType == 2) {
        // Thousandths of a km/h become m/s: 1800 gives 1.8, then 0.5.
        pTracking->staticSpeedThreshold = static_cast<float>(entrySpeed) / 1000.0f / 3.6f;
    } else {
        // Types other than 2 ignore entrySpeed. Type 1 is kept and the rest are stored as 0, so
        // the context holds 0, 1 or 2.
        pTracking->staticSpeedThreshold = 0.3f;
        if (platformType != 1) platformType = 0;
    }
    pTracking->platformType = platformType;
    return 0;
}

int32_t VlSetKvraMode(VlAgpsData* pData)
{
    if (pData == nullptr || pData->tracking == nullptr) return -1;
    // A one-time copy: a later change of the record's mode needs another call.
    pData->tracking->kvraMode = pData->kvraMode;
    VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_FM, "$$$$$$$$$ bkvramode = %d\r\n", pData->kvraMode);
    return 0;
}
