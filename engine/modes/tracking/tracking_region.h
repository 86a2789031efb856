// The tracking mode's region: the per-session state of tracking that the
// engine record has no place for yet (code windows, sensitivity, output
// filter, adaptive capture length, the capture's data-bit kind and the
// request words the capture aiming fills). Plain data held by the mode
// record; written only on "_FM_". No code.
#pragma once

#include <cstdint>

constexpr uint32_t FM_TRACK_SAT_COUNT_HISTORY = 32;
constexpr uint32_t FM_TRACK_SAT_MASK_HISTORY = 10;
constexpr uint32_t FM_TRACK_SNR_HISTORY = 10;
constexpr uint32_t FM_TRACK_NCFIX_LIST = 16;
constexpr uint32_t FM_TRACK_FIX_PRNS = 16;

// Data-bit kinds a capture can carry.
constexpr uint32_t FM_DATA_BITS_NONE = 0;
constexpr uint32_t FM_DATA_BITS_TLM_HOW = 1;
constexpr uint32_t FM_DATA_BITS_ULTRA_TLM = 2;
constexpr uint32_t FM_DATA_BITS_EPHEMERIS = 4;

// navCallOptions bits of the navigation call.
constexpr uint32_t FM_NAV_CALL_CLOCK_BIAS = 0x1;
constexpr uint32_t FM_NAV_CALL_TIME_CORRECTION = 0x2;
constexpr uint32_t FM_NAV_CALL_ADJUST = 0x8;
constexpr uint32_t FM_NAV_CALL_RESTART = 0x10;

// A satellite the last NCFIX search found.
struct FmNcfixFound {
    uint8_t prn;
    float snr;  // dB
};

// What the last 1280 ms ULTRA-HIGH fix used.
struct FmUltraFixSnapshot {
    uint8_t satsUsed;
    uint8_t prns[FM_TRACK_FIX_PRNS];
    float gdop;
    float hdop;
    float vdop;
};

struct VlTrackingRegion {
    // Cycle counters and code windows.
    uint32_t trackCycleCount;
    uint32_t exitAccumulator;
    uint16_t halfRangesFactor;  // code windows per satellite
    uint8_t fewSatsWideWindows;
    // Sensitivity.
    uint8_t sensitivitySwitchAllowed;
    uint32_t badSnapCount;
    uint32_t goodSnapCount;
    uint32_t savedAidingDisable;  // CONFIG/DEBUG/AIDING-DISABLE while HIGH
    FmUltraFixSnapshot ultraFixSnapshot;
    uint32_t minus160Counters[2];  // of the weak-signal search
    // Output filter and satellite-count statistics.
    uint8_t outputFilterActive;
    uint16_t outputFilterCountdown;
    uint16_t outputFilterReengageCount;
    uint8_t satCountHistory[FM_TRACK_SAT_COUNT_HISTORY];  // newest first
    uint16_t satCountSumEngage;
    uint16_t satCountSumRelease;
    uint32_t satMaskHistory[FM_TRACK_SAT_MASK_HISTORY];  // bit PRN-1, newest first
    uint16_t hdopResetSats;
    double hdopResetHdop;
    uint32_t navCallOptions;  // FM_NAV_CALL_*
    // Adaptive capture length.
    uint16_t coherentIntegrationLength;     // ms
    uint16_t nonCoherentIntegrationLength;  // ms
    uint32_t lastCoherenceFlag;
    float snrHistory[FM_TRACK_SNR_HISTORY];  // dB, 100.0 when empty
    uint8_t snrHistoryIndex;
    uint32_t snrHistoryCount;
    float lastFixAccuracy;  // as the navigation returned it with the last fix
    // Capture aiming.
    uint32_t dataBitsType;          // FM_DATA_BITS_*
    uint16_t requestIntegrationMs;  // the request's coherent integration length
    uint8_t requestRepetition;      // the request's repetition byte
    uint8_t noiseReferencePrn;
    uint8_t alignmentFillerPrn;
    uint8_t aidedValidCount;  // aided satellites that passed the validity check
    uint8_t ncfixMarkerCount;
    uint8_t ncfixFoundCount;
    FmNcfixFound ncfixFound[FM_TRACK_NCFIX_LIST];
};
