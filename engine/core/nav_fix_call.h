// The flow manager's one road to a fix: prepares the measurement set, builds
// the navigation mode bits, calls the navigation solution and turns its
// status into the engine's result, position, clock state and counters; plus
// the Doppler correction by the TCXO drift, the heading-report decision and
// the per-satellite measurement trace. Uses the engine record, the drift
// calibration and the service output; runs on "_FM_" only; never allocates.
#pragma once

#include <cstdint>

#include "engine/acquisition/acq_records.h"
#include "engine/core/agps_data.h"
#include "engine/navigation/nav_fix_record.h"

constexpr int32_t FM_NAV_FIX_REJECTED = -1127;

// Mode bits handed to the navigation solution.
constexpr uint32_t FM_NAV_MODE_RESTART = 0x10;
constexpr uint32_t FM_NAV_MODE_CLOCK_BIAS = 0x2;
constexpr uint32_t FM_NAV_MODE_TIME_FIX = 0x80;
constexpr uint32_t FM_NAV_MODE_HDOP_RESET = 0x100;
constexpr uint32_t FM_NAV_MODE_SENSITIVE = 0x200;
constexpr uint32_t FM_NAV_MODE_EXTRA_400 = 0x400;
constexpr uint32_t FM_NAV_MODE_EXTRA_800 = 0x800;

// Output flags of the navigation solution read here.
constexpr uint32_t FM_NAV_OUT_FORCE_CLOCK = 0x4;
constexpr uint32_t FM_NAV_OUT_RESET = 0x20;
constexpr uint32_t FM_NAV_OUT_FAILED = 0x1000;

constexpr uint32_t FM_NAV_STATUS_ATTEMPT_FAILED = 11;

// Copies of the engine's constants as the fix call has always used them:
// changing them would move every stored bias and reference position.
constexpr double FM_NAV_SPEED_OF_LIGHT = 299792448.0;  // m/s
constexpr double FM_NAV_DEGREES_PER_RADIAN = 57.29577957855229;

constexpr int32_t FM_TRACE_RECORDS = 33;

struct FmTraceRecord {
    SVDataCoarse measurement;
    AgpsTime time;
};

// What the navigation solution publishes besides the fix record.
struct FmNavPublished {
    uint8_t newPosition;
    AgpsTime time;
    double latitude;   // rad
    double longitude;  // rad
    double altitude;   // m
};

struct FmNavFixState;
struct VlNavEngineFields;

// The navigation solution as the fix call reaches it: accuracy (m), epoch
// count and output flags out; the mode bits, ephemeris mask and position
// delay (ms) in. Its status is the fix record's.
struct FmNavCall {
    RawResults* pSet;
    NavFixRecord* pFix;
    int32_t altitudeAiding;
    uint32_t modeBits;
    uint32_t ephemerisMask;
    uint16_t positionDelayMs;
    float accuracy;
    uint16_t epochCount;
    uint32_t outputFlags;
};
using FmNavSolutionFn = int32_t (*)(VlAgpsData* pData, FmNavFixState* pState, FmNavCall* pCall);
// The measurement-set check of the modes before a navigation restart:
// non-zero accepts the set. Null accepts every set.
using FmSnapGoodForResetFn = int32_t (*)(VlAgpsData* pData, const RawResults* pSet);
using FmNavHookFn = int32_t (*)(VlAgpsData* pData);

// The fix call's part of the engine record (the measurement set, the fix,
// the altitude-aiding word and the HDOP-reset state are the record's own).
struct FmNavFixState {
    RawResults trackingCopy;  // what tracking hands to the solution
    uint32_t navModeWord;     // 0x1 clock bias, 0x2 clock from fixes, 0x4 time fix, 0x8 Doppler correction
    uint8_t trackingMode;     // 1 while a tracking mode runs
    uint8_t weakSignal;       // set by the weak-signal operation of tracking
    uint16_t navResetEpochs;
    uint8_t modeBit800;
    uint8_t modeBit400;
    double savedHdop;                 // when the HDOP-reset state went from 3 to 4
    uint8_t saEphemerisSwitch;        // staged SA-ephemeris collection switch
    uint32_t broadcastEphemerisMask;  // aiding summary: satellites aided by broadcast ephemeris
    uint8_t failureCounter;
    uint8_t deadReckoningCounter;
    uint32_t lastAccuracy;
    int32_t clockBiasNs;
    float biasDisableState;  // of the modes' bias-disable processing
    FmNavPublished published;
    FmTraceRecord trace[FM_TRACE_RECORDS];  // record i: PRN i + 1
    FmNavSolutionFn solve;                  // the navigation solution (FmTrackingNavSolution)
    VlNavEngineFields* navEngine;           // the navigation context of FmTrackingNavSolution
    float altitudeMemory;                   // m, kept by the solution between fixes
    FmSnapGoodForResetFn snapGoodForReset;
    FmNavHookFn lteIntegrityCheck;  // null: not run
};

// The navigation's tracking entry behind FmNavCall: the record's DOP limits
// as output parameters, no reference block; its status word is the output
// flags (it reports no epoch count: 0).
int32_t FmTrackingNavSolution(VlAgpsData* pData, FmNavFixState* pState, FmNavCall* pCall);

// 0 for an accepted fix (status 0, 5, 7, 8), -1127 for a rejected one (also
// notified), -1 for a null record or when no solution is bound.
int32_t FmCallNavSolution(VlAgpsData* pData, FmNavFixState* pState, uint32_t ignored);
int32_t AdjustRawResultsMeasurements(RawResults* pSet, float driftPpm);
int32_t HeadingReportDecision(VlAgpsData* pData, FmNavFixState* pState);
int32_t VlAgpsSaveMasurmentTrace(FmNavFixState* pState, SVDataCoarse* pFirst, int32_t flag, AgpsTime time);
int32_t VlAgpsMeasurementTraceClear(FmNavFixState* pState);
int32_t VlAgpsUpdateSavedDoppler(FmNavFixState* pState, double driftPpm);
int32_t VlAgpsUpdateAiding(VlAgpsData* pData, FmNavFixState* pState, AgpsAiding* pList, AgpsTime time);
