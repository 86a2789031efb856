// Seams of the tracking filters towards the track bookkeeping that lives in
// its own modules (velocity quality and track status, altitude after
// three-satellite tracking, drive smoothing, heading absorber), whose
// records the seams keep in the context, and of the coarse-time entry
// towards its machine. A slot may be null: the filters
// then skip that step (documented per slot). Plain function pointers; the
// filters never allocate through them.
#pragma once

#include <cstdint>

#include "engine/navigation/kalman_sets.h"
#include "engine/navigation/nav_engine_fields.h"
#include "engine/navigation/tracking.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/state_machine.h"

// The velocity filter's quality inputs, in the order the quality step takes them.
struct VlVelQualityArgs {
    int32_t m;              // rows of the epoch
    int32_t r1;             // rows removed by the first gate
    int32_t r2;             // rows removed by the second gate
    double factor;          // the Doppler gate's factor
    double meanZ;           // m/s
    double spreadZ;         // m/s
    int16_t medianRemoved;  // 1 when the common offset was taken out for the gates
    double speedAfter;      // m/s
    double speedBefore;     // m/s
    int16_t beyondCount;    // post-fit residuals beyond 2.1 m/s
    int32_t epochCount;
};

struct VlTrackingHooks {
    // The epoch's rows as the preparation left them, before the filters; a
    // tool's view of the measurements (null: skipped).
    int32_t (*preparedRows)(VlTracking* pContext);
    // The set-up's altitude step before the steady path (null: the rows stay as prepared).
    int32_t (*handleAltitudeAfter3SatsTrack)(VlNavEngineFields* pEngine, void* pArgument);
    // Drive heading after a good velocity pass (null: skipped).
    int32_t (*updateDriveTrajAngle)(VlTracking* pContext);
    // Speed-change bookkeeping after the first update (null: skipped).
    int32_t (*handleKVDeacceleration)(VlTracking* pContext, TrackKalmanMatrices* pMat, double speed);
    // Heading absorber (null: skipped).
    int32_t (*directionAbsorber)(VlTracking* pContext, TrackKalmanMatrices* pMat, double speed);
    // Normalised post-fit deviation and the count beyond 2.1 m/s (null: -1 and 0).
    int32_t (*calcStdAfter)(TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov, int32_t rows, double* pDeviation,
                            int16_t* pCount);
    // Velocity quality and status (null: the quality stays 2.0).
    int32_t (*calcVBQualParamas)(VlTracking* pContext, TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov,
                                 const VlVelQualityArgs* pArgs, double* pQuality, double* pDeviation, int16_t* pStatus);
    // The HDOP ring of the combined filter; negative drops the filter (null: skipped).
    int32_t (*updateTrackStatusByHdop)(VlTracking* pContext, int16_t altitudeRow);
    // Drive smoothing of the fused position; writes both geodetic records
    // (null: both take the fused position's geodetic form, result 0).
    int32_t (*smoothTrackDriveWP)(VlTracking* pContext, const AgpsTime* pTime, const double* pFusedEcef,
                                  const VlUserPosTraject* pVelTraject, double standingFlag, double velQuality,
                                  int32_t epochCount, double* pOriginLla, double* pFusedLla, double* pHold,
                                  double dataAgeS);
    // A new track for the drive smoothing when the filter starts again: its
    // fits would otherwise join the points before a gap to those after it
    // (null: skipped).
    int32_t (*restartDriveTrack)(VlTracking* pContext);
    // The drive smoothing's track moved along with a released standing
    // position (null: skipped).
    int32_t (*shiftDriveTrack)(VlTracking* pContext, const double* pFromEcef, const double* pToEcef);
    // The coarse-time machine of the coarse-time entry (null: that entry fails with -6).
    const VlStateMachine* coarseTimeNavSolutionSM;
};

// The one set of seams of the process: wired to the bookkeeping's modules;
// a slot still null has no module yet.
extern VlTrackingHooks gVlTrackingHooks;
