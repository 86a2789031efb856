// The engine core's seams to other subsystems, one function table: the
// communication manager and the hardware object (the real ones), the SUPL
// operator-mode query and core operations built elsewhere (tracking build,
// time adoption, commands, time requests, the navigation's aiding
// prediction), plus the two navigation context services the navigation
// lacks, in their least form.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"
#include "engine/navigation/nav_manager.h"
#include "engine/runtime/property.h"
#include "engine/runtime/xml.h"

// RF pin keys of CONFIG/HARDWARE/RF.
enum VlCoreRfPin : uint32_t {
    VL_CORE_RF_PIN_CS = 0,
    VL_CORE_RF_PIN_CLK = 1,
    VL_CORE_RF_PIN_DATA = 2,
    VL_CORE_RF_PIN_RESET = 3,
};

struct VlCoreSeams {
    // VlCommCreate with gCommMsgHandlers: 0 and the manager, or a code.
    int32_t (*commCreate)(VlAgpsData* pData, VlCommMgr** ppMgr);
    int32_t (*commDestroy)(VlCommMgr** ppMgr);
    // VlHardwareCreate / VlHardwareCreate2ndPhase.
    int32_t (*hardwareCreate)(VlHardware** ppHw);
    int32_t (*hardwareCreate2ndPhase)(VlHardware* pHw);
    int32_t (*hardwareDestroy)(VlHardware** ppHw);
    // VlHardwareVersion: address of the version-name text; -1 null.
    int32_t (*hardwareVersion)(VlHardware* pHw, const char** ppText);
    // VlHardwareDriftSet (ppm).
    int32_t (*hardwareDriftSet)(VlHardware* pHw, float ppm);
    // VlHardwareSelectRfFrontEnd and the name of the selected one.
    int32_t (*rfSelect)(VlHardware* pHw, const char* name);
    int32_t (*rfNameGet)(VlHardware* pHw, const char** ppName);
    int32_t (*rfPinSet)(VlHardware* pHw, VlCoreRfPin pin, const char* pinName);
    int32_t (*rfInitSequenceSet)(VlHardware* pHw, const char* text);
    int32_t (*rfFloSet)(VlHardware* pHw, uint32_t hz);
    int32_t (*rfFloGet)(VlHardware* pHw, uint32_t* pHz);
    int32_t (*rfSdDeltaSet)(VlHardware* pHw, double delta);
    int32_t (*rfSdDeltaGet)(VlHardware* pHw, double* pDelta);
    // VlAgpsGetKVRAmode of the SUPL bridge: 1 operator mode on (supl.xml).
    int32_t (*kvraModeGet)();
    // FmCreateTracking.
    int32_t (*createTracking)(VlAgpsData* pData);
    // VlApgsHandleNewTime with a TIME report of the given kind.
    int32_t (*handleNewTime)(VlAgpsData* pData, uint32_t kind, const AgpsTime* pTime, double uncertaintySeconds);
    // VlAgpsHandleCommandRequest with one command code.
    int32_t (*handleCommand)(VlAgpsData* pData, uint32_t code);
    // VlAgpsRequestTime.
    int32_t (*requestTime)(VlAgpsData* pData);
    // CalcAidingTracking of the navigation: the satellites above the mask
    // (rad) at the time into the list; -6 when none.
    int32_t (*calcAidingTracking)(VlTracking* pTracking, AgpsTime time, double maskRad, AgpsAiding* pList,
                                  int32_t sourceFlags, int16_t kalmanStage, uint8_t almanacOption);
};

// The engine's table; tests point gVlCoreSeams at their own to observe calls.
extern const VlCoreSeams kVlCoreSeamsDefault;
extern const VlCoreSeams* gVlCoreSeams;

// Handler names of incoming messages (name -> handler of the engine core).
extern const VlLookupRow gCommMsgHandlers[];
// Navigation services the navigation does not offer yet (least form, on
// its context). The others are the navigation's and the acquisition's own
// (nav_manager.h, irls.h, strip_c.h, strip_nc.h, bit_detect.h, cfix.h,
// raw_search_aided.h).
int32_t VlTrackingStaticNavParamsSet(VlTracking* pTracking, uint32_t platformType, uint16_t entrySpeed);
// Copies the record's operator-mode byte into its navigation context.
int32_t VlSetKvraMode(VlAgpsData* pData);
