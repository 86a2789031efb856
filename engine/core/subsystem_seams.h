// The engine core's seams to other subsystems, one function table: the
// communication manager and the hardware object (the real ones), the SUPL
// operator-mode query and core operations built elsewhere (tracking build,
// time adoption, commands, time requests: stand-ins), plus the navigation
// context services in their least form. Stand-ins never touch a device or
// a peer.
#pragma once

#include <cstdint>

#include "engine/core/agps_data.h"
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
    // VlAgpsGetKVRAmode of the SUPL bridge: 1 operator mode on.
    int32_t (*kvraModeGet)(uint8_t* pOn);
    // FmCreateTracking.
    int32_t (*createTracking)(VlAgpsData* pData);
    // VlApgsHandleNewTime with a TIME report of the given kind.
    int32_t (*handleNewTime)(VlAgpsData* pData, uint32_t kind, const AgpsTime* pTime, double uncertaintySeconds);
    // VlAgpsHandleCommandRequest with one command code.
    int32_t (*handleCommand)(VlAgpsData* pData, uint32_t code);
    // VlAgpsRequestTime.
    int32_t (*requestTime)(VlAgpsData* pData);
};

// The engine's table; tests point gVlCoreSeams at their own to observe calls.
extern const VlCoreSeams kVlCoreSeamsDefault;
extern const VlCoreSeams* gVlCoreSeams;

// Handler names of incoming messages (name -> handler of the engine core).
extern const VlLookupRow gCommMsgHandlers[];
// Navigation context services (least form until the navigation lands).
constexpr uint32_t VL_TRACKING_SIZE = 303632;
constexpr uint32_t VL_TRACKING_MAGIC = 9041;
uint32_t VlTrackingSizeOf();
int32_t VlTrackingCreate(void* pWorkPad, uint32_t workPadSize, void* pPrediction, void* pNull, uint32_t magic,
                         double latitude, double longitude, double altitude, void* pFixHistory, uint32_t platformType,
                         uint16_t staticEntrySpeed, uint8_t* pRunContext, uint32_t one, int32_t altitudeMetres,
                         uint32_t flags, uint32_t navModeWord, void* pHeightDatabase);
int32_t VlTrackingStaticNavParamsSet(VlTracking* pTracking, uint32_t platformType, uint16_t entrySpeed);
int32_t VlSetKvraMode(VlTracking* pTracking, uint8_t kvraMode);

// What the stand-in context keeps (at the head of the VlTracking area).
struct VlTrackingSeamState {
    uint32_t magic;
    uint32_t platformType;
    float staticSpeedThreshold;  // m/s
    uint8_t kvraMode;
    double latitude;
    double longitude;
    double altitude;
};

// Work-pad sizes of the acquisition and navigation engines (bytes).
uint32_t STC_MemSize();
uint32_t STCNC_MemSize();
uint32_t BitDetectMngMemSize();
uint32_t TrackingRankResults_MemSize();
uint32_t AutonomousNCFIX_MemSize(const VlSpThresholds* pProfile);
uint32_t CFixMemSize();
