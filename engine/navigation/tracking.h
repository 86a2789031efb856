// The navigation context: the one long-lived record of the navigation
// solution, allocated once by the engine core behind its record (size from
// VlTrackingSizeOf) and handed to every navigation call. Holds the epoch's
// rows, satellite states, matrix sets, trajectories, caches and counters.
// A plain record; the navigation never allocates, it works in here and in
// the caller's work pad.
#pragma once

#include <cstdint>

#include "engine/acquisition/acq_records.h"
#include "engine/aiding/height_database.h"
#include "engine/aiding/ionosphere.h"
#include "engine/aiding/orbit.h"
#include "engine/aiding/sat_prediction.h"
#include "engine/navigation/kalman_sets.h"
#include "engine/navigation/nav_fix_record.h"
#include "engine/navigation/track_util_data.h"
#include "engine/navigation/user_pos_traject.h"
#include "engine/navigation/wgs84.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/history.h"

constexpr uint32_t VL_TRACKING_ROWS = TRACK_UTIL_MAX_ROWS;
constexpr uint32_t VL_TRACKING_PRNS = 33;  // indexed by PRN, slot 0 unused
constexpr uint32_t kTrackBookkeepingBytes = 4096;
constexpr int32_t kRangeOffsetPoolEpochs = 60;

// The cheap extrapolation moves a state by its acceleration estimate; a
// state that never had one (all zero) would drift off (75 m after 19 s), so
// it gets the full prediction instead.
inline bool VlSatStateHasAcceleration(const VlSatPosVel& s)
{
    return s.acceleration[0] != 0.0 || s.acceleration[1] != 0.0 || s.acceleration[2] != 0.0;
}

// Tropospheric model constants (modified Hopfield).
struct VlTropoParams {
    double nd;  // surface dry refractivity
    double nw;  // surface wet refractivity
    double hd;  // km, dry layer height
    double hw;  // km, wet layer height
};

// Delays of one satellite, kept for PRN index + 100 s.
struct VlDelayCacheEntry {
    float iono;   // m
    float tropo;  // m
    double time;  // s of week; 0 = empty
};

// Direction of one satellite, kept for PRN index + 30 s.
struct VlDirectionCacheEntry {
    float azimuth;    // rad
    float elevation;  // rad
    AgpsTime time;    // week 0 = empty
};

// The fused ECEF state.
struct VlFusedEcef {
    double position[3];  // m
    double velocity[3];  // m/s
    double clockBias;    // m
    double driftRate;    // m/s^2
    double drift;        // m/s
};

struct VlTracking {
    // History and trajectories.
    VlHistory* navHistory;
    VlUserPosTraject velTraject;
    VlUserPosTraject rangeVelTraject;
    VlFusedEcef fused;

    // The epoch's rows.
    TrackUtilData rows;

    // Matrix sets.
    TrackKalmanMatrices kalmanMatrices;
    TrackKalmanCovariances kalmanCovariances;

    // Satellite states by PRN.
    VlSatPosVel epochSatStates[VL_TRACKING_PRNS];
    VlSatPosVel aidingSatStates[VL_TRACKING_PRNS];

    // Per row: the satellite relative to the user (local) and in ECEF.
    double rowSatLocalPos[VL_TRACKING_ROWS][3];  // m, north, east, up
    double rowSatLocalVel[VL_TRACKING_ROWS][3];  // m/s
    double rowSatEcefPos[VL_TRACKING_ROWS][3];   // m
    double rowSatEcefVel[VL_TRACKING_ROWS][3];   // m/s
    double rowSatEcefAcc[VL_TRACKING_ROWS][3];   // m/s^2

    // The local frame.
    double enuOriginEcef[3];  // m, the current user position
    double enuOriginLla[3];   // rad, rad, m
    double fusedLla[3];
    double prevFusedLla[3];
    double prevOriginEcef[3];
    double savedOriginEcef[3];
    EnuConversionWork enuConversion;

    // The call.
    RawResults* epochRawResults;
    NavFixRecord* fixRecord;
    AgpsTime epochTime;
    AgpsTime prevEpochTime;
    double deltaTimeS;          // s
    float clockDriftF;          // m/s
    RawResults historyCopy[2];  // measurement parts of the two newest history slots

    // Atmosphere.
    float ionoDelay[VL_TRACKING_ROWS];  // m, at the measurement's position in the set
    float tropoDelay[VL_TRACKING_ROWS];
    float prnAtmosphericDelay[VL_TRACKING_PRNS];  // m, iono + tropo of the satellite's last row
    IonosphereParams ionosphereParams;
    VlTropoParams tropoParams;
    VlDelayCacheEntry delayCache[VL_TRACKING_PRNS];
    VlDirectionCacheEntry directionCache[VL_TRACKING_PRNS];

    // Counters.
    int32_t epochCount;
    int32_t filterEpochCount;
    int32_t goodFixCount;
    int16_t rotatingPrn;  // 1..32, the satellite that gets the full prediction
    int16_t filterInitPending;
    int16_t firstFixFailed;
    int16_t regressionFallback;
    int16_t failedEpochs;
    int16_t emptyEpochs;

    // Handles.
    uint8_t* workPad;
    uint32_t workPadSize;
    VlPredictedSatInfo* predictedSatInfo;
    void* dataPointer;  // stored, not read
    VlHeightDatabase* heightDatabase;

    int16_t filterState;
    int16_t filterStateCause;

    // DOPs of the tracking geometry.
    double velHdop;
    double pdopTrack;
    double vdopTrack;
    double velHdopLessOne;
    double pdopTrackLessOne;
    double vdopTrackLessOne;
    int16_t dopSatCount;
    double standingFlag;
    double velQuality;
    float fixAccuracy;  // m

    // The call's inputs.
    uint32_t navModeFlags;
    double referenceState[9];
    float regressionDopLimits[4];
    double dataAgeS;
    float callerAccuracy;
    int16_t altitudeHintM;
    float altitudeHintF;
    float altitudeMemory;
    int16_t altitudeHintQuality;
    int16_t externalAltitudeValid;
    uint8_t outputOption;
    int32_t engineValue;

    // Clock and platform.
    double clockBiasS;
    double clockBiasM;
    double clockDriftD;
    float staticSpeedThreshold;  // m/s
    uint32_t platformType;
    uint32_t platformTypeCopy;
    uint8_t kvraMode;
    uint8_t noReference;  // allow-negative byte of the horizon screening
    uint8_t coarseInitialPosition;
    uint8_t driftStored;

    // Time restore.
    double restoredTimeS;
    int16_t restoredTimeFromHistory;

    // Velocity bookkeeping.
    VlUserPosTraject velTrajectBefore;
    VlUserPosTraject lastGoodVelTraject;
    VlUserPosTraject regressionVelTraject;
    int16_t useRegressionVelocity;
    int16_t velHold;
    int16_t velHoldArmed;
    int16_t velFilterReset;
    int16_t velStatus;
    int16_t velRowsUsed;
    double dopplerGate;
    double smoothedSpeed;
    double velQualitySmoothed;
    double absorberHeading;
    double velStartValue;
    int16_t badVelocityCounter;
    int16_t restartPending;
    int16_t copyRestart;
    int16_t velStatusWord;

    // Flags of the call and of the fix output.
    uint8_t reportClockBias;
    uint8_t initFromReference;
    uint8_t resetAllowed;
    uint8_t standingGateWide;
    uint8_t wideGateMode;
    uint8_t regressionStartB;
    uint8_t regressionStartA;
    uint8_t modeFlag7;
    uint8_t modeFlag8;
    int32_t altitudeAidingMode;
    float altitudeAidingStart[2];
    int16_t altitudeAidingStartWords[2];
    uint8_t largeClockBias;
    int16_t trackLostByHdop;
    int16_t status9Request;
    int16_t regressionRestartMark;
    int16_t regressionCounters[4];

    // Kept across a clear by the create call.
    int16_t altitudeDecisionCounter;
    int16_t kalInitDecisionCounter;

    // Standing detection (a five-epoch memory of horizontal velocities).
    int16_t standingRingPos;  // 0..4
    int16_t standingMemoryReady;
    int16_t standingWindow;  // 0..7
    int32_t standingLowSpeed;
    int16_t standingSettle;
    double standingLastSpeed;        // m/s
    double standingVelMemory[5][2];  // m/s, east and north
    double dopplerFactor;            // de-weighting of the combined filter's Doppler rows
    double dopplerFactorSmoothed;
    float staticCounter;       // the velocity pass's static test
    int16_t filterInitFlag;    // 1 in the epoch after a (re)initialisation
    uint8_t forceDopplerWide;  // mirrors bit 6 of the navigation call's flags

    // Altitude hold.
    float altReference;    // m above the ellipsoid
    int16_t altSigma;      // m, the combined filter's altitude standard deviation
    float altMeasurement;  // m, reference minus current altitude
    int16_t altHold;
    float altHoldCounter;  // 12 marks an initialisation with too few satellites
    int16_t altLastCount;  // satellites at the last hold decision; -1 none
    int16_t altRestore;
    int16_t altBoost;
    int16_t altDbUsed;

    // Filter set-up.
    int16_t lsqStartFlag;
    int16_t invalidStateCounter;
    uint16_t velocitySituation;
    double velResiduals[TRACK_UTIL_MAX_ROWS];  // m/s, absolute residuals of the first-fix velocity
    uint32_t historyWriterTid;                 // the one thread that writes the navigation history (0: none yet)
    double regressionVelocity[3];              // m/s, north, east, up
    double regressionDrift;                    // m/s
    double regressionQuality;
    double regressionEcef[3];  // m
    double regressionBias;     // m
    double regressionHeading;  // degrees clockwise from north
    int16_t regressionPositionCounter;
    int16_t regressionResultFlag;
    uint8_t biasMovedMarker;
    double dopplerResiduals[90];  // m/s, of the last Doppler regression
    int16_t regressionBoundaries[3];
    // The first fix's regression record.
    double ffRegOrigin[3];
    double ffRegValue;
    double ffRegVelocity[3];  // m/s, north, east, up
    double ffRegDrift[2];
    double ffRegHeading;  // degrees clockwise from north
    int16_t ffRegSuccess;
    int16_t ffRegAttempts;
    // Regression words of the fix output.
    int16_t regReadyA;  // a regression position is ready
    int16_t regCountA;
    int16_t regReadyB;  // a second regression position is ready
    double rawHeading;  // degrees counter-clockwise from east, kept for the next epoch
    double hdopNoAlt;   // DOPs of the first fix's geometry without altitude aiding
    double pdopNoAlt;
    double vdopNoAlt;

    // Gates and jump detection of the tracking filters.
    float rangeGate;              // m
    double dopplerGateSeed;       // m/s, the second gate's seed of the velocity filter
    double dopplerGateFactor;     // 1.0, 2.0, 2.5 or 3.0
    int16_t rejectedRows[2];      // velocity filter: first-gate rows, 0; combined filter: Doppler, range rows
    int16_t bigRangeSituation;    // +2 per big-error epoch, -1 per epoch
    int16_t bigRangeHold;         // 7 after a confirmed situation, -1 per epoch
    float bigRangeShare;          // accumulated share of errors beyond twice the gate
    int16_t bigRangeMarker;       // 1 in an epoch that doubled P(RV)
    int16_t bigRangeEpochMarker;  // the combined filter's marker of its last epoch
    int16_t bigRangeFilterOk;     // 0 once the accumulated share passed 2
    int16_t rvFailureCounter;     // consecutive velocity validity failures (0..2)
    int16_t rvRowsUsed;
    // The ranges' own least-squares position (the pooled steps' mean), east,
    // north and up of the ENU origin, and how far it stands from the combined
    // filter's prediction against the pooled scatter: the chi-square over its
    // 1% bound, above 1 when the ranges contradict the prediction, 0 when
    // the epoch's ranges cannot judge.
    double rangeOffset[3];  // m
    double rangeOffsetExcess;
    // The last minute's steps pooled for that judgement: a standing offset
    // that one epoch's few residuals cannot tell from their scatter stands
    // out of the scatter of sixty. Emptied when the position moves or is
    // released.
    struct RangeOffsetPool {
        double information[kRangeOffsetPoolEpochs][3][3];  // of each step, 1/m^2 in residual units
        double step[kRangeOffsetPoolEpochs][3];             // m, east, north, up
        double squares[kRangeOffsetPoolEpochs];             // weighted residuals' sum of squares
        int16_t degrees[kRangeOffsetPoolEpochs];
        int16_t count;
        int16_t next;
    } rangeOffsetPool;
    // Standing epochs in a row whose ranges contradict the position, and the
    // sum of their ranges' positions from the current origin.
    int16_t holdContradictions;
    double holdEvidence[3];  // m, east, north, up
    double clockBiasCorrection;  // m, removed from the range innovations this epoch
    double clockBiasSpread;      // m
    int16_t clockJumpFlag;       // 1 in an epoch whose common range error was a clock jump
    double clockBiasCopy;        // m, the combined filter's clock bias
    double dopplerMeanZ;         // m/s, mean Doppler measurement of the combined filter
    double absorberHeadingCopy;  // rad, the second copy of the absorber's angle
    int16_t lowSpeedFlag;
    int16_t speedChangeCounters[2];
    int16_t speedChangeFlags[2];
    double speedChangePrevSpeed;  // m/s
    uint8_t startupZeroing;       // the set-up's request to zero the combined filter's motion at start-up
    double sortScratch[TRACK_UTIL_MAX_ROWS];
    double driveSmoothedAltitude;  // m, the drive smoothing's altitude
    int16_t driveTrackStarts;      // the drive smoothing's track-start count
    double driveHeading;           // rad, counter-clockwise from east: the drive smoothing's direction
    double driveOutputSpeed;       // m/s, the drive smoothing's speed of the fix and the prediction
    uint8_t coarseModeFlag13;      // mode bits of the coarse-time entry
    uint8_t coarseModeFlag16;
    uint8_t driftStoreBlock;
    // The records of the track bookkeeping (quality, drive smoothing,
    // altitude after three satellites): their modules own the layout, the
    // seams in tracking_hooks.cpp lay it over this storage.
    alignas(16) unsigned char trackBookkeeping[kTrackBookkeepingBytes];
};
