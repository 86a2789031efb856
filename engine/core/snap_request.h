// The capture request the modes fill and the snap service hands to the chip
// (FmSnapRequest, the first member of the engine record; jobs get copies)
// over the strip engines' correlator channel FmSnapChannel, and the aiding
// helper type, plus the record state of the snap service, hardware recovery,
// aiding adoption, engine time and drift calibration (FmServiceState, one
// member of the record). Plain records over runtime, hardware and aiding
// types; no code.
#pragma once

#include <cstdint>
#include <type_traits>

#include "engine/acquisition/snap_channel.h"
#include "engine/aiding/almanac.h"
#include "engine/aiding/ephemeris.h"
#include "engine/aiding/tlm.h"
#include "engine/hardware/hardware_time.h"
#include "engine/navigation/agps_aiding.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/lock.h"

struct VlAgpsData;

constexpr uint32_t FM_SNAP_CHANNELS = 16;
constexpr uint32_t FM_SNAP_MODE_WORK_BYTES = 32;  // each mode work area (the modes' own layout)

// Raw kind: samples per ms; correlator kind: range gates, then the time-sample
// length (ms: 1, 2 or 4).
union FmSnapGeometry {
    uint16_t samplesPerMs;
    struct {
        uint8_t rangeGates;
        uint8_t timeSampleMs;
    } corr;
};

struct FmSnapRequest {
    uint8_t snapKind;      // 0 raw samples, 1 correlator strips
    uint32_t snapLength;   // ms
    uint32_t blockLength;  // ms, 0 = whole
    uint32_t modeWords[2];
    VlHardwareTimeRef startStamp;
    uint8_t gridPeriod;     // 0.1 s
    float phaseOffset;      // s
    float clockDrift;       // ppm
    float additionalDrift;  // ppm, added unless the tracking byte is set
    AgpsAiding aiding;      // sorted highest elevation first before the capture
    uint8_t modeWorkA[FM_SNAP_MODE_WORK_BYTES];
    uint8_t dataBitAiding;  // 0: the channels carry no expected bits
    uint32_t agcTimeMs;     // AGC settling that precedes the useful samples
    uint8_t modeWorkB[FM_SNAP_MODE_WORK_BYTES];
    uint8_t sampleSize;     // raw: bits per sample
    uint8_t normalisation;  // correlator: per-channel normalisation, also the AGC time's flag
    FmSnapGeometry geometry;
    uint16_t channelCount;  // at most 16
    uint16_t modeWord16;
    uint8_t modeBytes[8];
    FmSnapChannel channels[FM_SNAP_CHANNELS];
    uint8_t detectionByte;
    double referenceEcef[3];       // m, the adopted reference position
    uint16_t coherentIntegration;  // ms
    uint8_t repetition;            // captures of the request
    uint8_t noiseReferencePrn;     // channel PRN that measures the noise floor (0 none)
};
static_assert(std::is_standard_layout_v<FmSnapRequest>);

// Fills the aiding list and the channels just before the capture; negative
// aborts it (-22 when the mode was cancelled).
using FmAidingHelper = int32_t (*)(VlAgpsData* pData);

// Scheduled capture kinds of the multi-snap clock, plus the closing 11.
constexpr uint32_t FM_SNAP_KINDS = 11;
constexpr uint32_t FM_SNAP_KIND_SINGLE = 11;
constexpr uint32_t FM_SCHEDULE_SLOTS = FM_SNAP_KINDS + 1;

struct FmSnapKindInfo {
    uint8_t kind;
    uint8_t gridPeriod;  // 0.1 s
    double phaseOffset;  // s
    uint8_t agcMargin;   // 1: the AGC margin applies
};

// Time records of the engine time's layers.
struct FmPendingTime {
    AgpsTime time;
    double uncertainty;      // s
    uint32_t receiveMarker;  // s of the wall clock, 0: none
};

struct FmTimeChangeRef {
    uint64_t t0;
    AgpsTime g0;
    VlTimeMarker m;
    uint64_t t1;
    double tickRate;  // ticks per second
};

// A network position waiting for "_FM_".
struct FmPendingPosition {
    double latitude;   // degrees
    double longitude;  // degrees
    double altitude;   // m
    AgpsTime time;
};

constexpr uint32_t FM_DRIFT_WINDOW = 140;

struct FmServiceState {
    // Snap service and recovery.
    uint8_t captureCancelled;                // also the quiet flag of the hardware's recovery
    uint8_t recoveryHappened;                // read by the tracking mode
    volatile uint8_t hwAbort;                // RF front end's abort; 1 after a wake-up until the recovery
    uint8_t autonomousHwReset;               // read by the autonomous mode
    uint8_t wakeupDepth;                     // wake-up handling running (a lost time base inside it does not nest)
    VlHardwareSnapStartRecord captureStart;  // the capture time reference
    VlTimeMarker captureMarker;
    uint64_t captureTicks;  // tick copy
    uint8_t scheduleKinds[FM_SCHEDULE_SLOTS];
    uint8_t scheduleOrder[FM_SCHEDULE_SLOTS];
    uint8_t schedulePeriods[FM_SCHEDULE_SLOTS];
    double scheduleOffsets[FM_SCHEDULE_SLOTS];
    double scheduleMargins[FM_SCHEDULE_SLOTS];
    VlHardwareTimeRef scheduleStamps[FM_SCHEDULE_SLOTS];
    uint32_t scheduleLeadMs[FM_SCHEDULE_SLOTS];
    uint32_t scheduleCount;
    // Engine time.
    VlHardwareTimeRef rtcRef;
    FmTimeChangeRef timeChange;
    AgpsTime lastKnownTime;
    FmPendingTime pendingTime;
    uint8_t pendingTimeSet;
    AgpsTime searchTime;    // the aiding summary's search time
    VlLockHandle timeLock;  // "EngineTime": the time records, written from comm threads and "_FM_"
    // Aiding adoption: the engine's own tables (written only by "_FM_").
    uint8_t ephemerisPresent;
    uint16_t ephemerisCount;
    EphemerisData ephemeris[VL_AIDING_SLOT_COUNT];
    uint8_t almanacFlag;
    uint16_t almanacCount;
    AlmanacData almanac[VL_AIDING_SLOT_COUNT];
    uint8_t tlmPresent;
    uint16_t tlmCount;
    TlmData tlm[VL_AIDING_SLOT_COUNT];
    FmPendingPosition pendingPosition;
    uint8_t pendingPositionSet;
    double referenceEcef[3];     // m, whole metres
    double lastPositionEcef[3];  // m
    double positionSeedEcef[3];  // m: the navigation context's origin; all 0 = none yet
    // Drift calibration.
    float residualDrift;  // ppm, of the last fix
    float residualDriftCopy;
    float savedResidual;  // ppm, at the last save
    uint32_t calibrationSaved;
    uint32_t windowSum;
    uint32_t windowCount;
    uint8_t windowFull;
    uint8_t windowSamples[FM_DRIFT_WINDOW];
    uint8_t fixSatCount;     // satellites of the fix being calibrated on
    AgpsTime coldStartTime;  // the cold start's decoded satellite time (week 0: unknown)
};
