// The first fix without aiding: a grid search over the Earth's surface for
// the point where the satellites' Dopplers imply one receiver velocity and
// the synchronised ranges one clock bias, a refinement of the best cell,
// then the least-squares solve, the quality gate and the DOPs. Also the
// Doppler-spread cost functions the acquisition's coarse position search
// shares. Uses first_fix_prep, first_fix_states, first_fix_solvers,
// first_fix_gate and the runtime's work pad; carves the caller's pad only.
#pragma once

#include <cstdint>

#include "engine/navigation/first_fix_gate.h"
#include "engine/navigation/first_fix_prep.h"
#include "engine/navigation/first_fix_solvers.h"
#include "engine/navigation/first_fix_states.h"

constexpr int32_t kFfGridRows = 36;
constexpr int32_t kFfGridCols = 72;
constexpr float kFfGridStep = 0.0872664600610733f;    // rad, 5 degrees
constexpr float kFfGridSouth = -1.5271631479263306f;  // rad, -87.5 degrees
constexpr float kFfGridStartCost = 1e10f;
constexpr float kFfGridMeanLimit = 1000.0f;            // m/s
constexpr double kFfWavelength = 0.19029367279836487;  // m per Hz (c / L1)
constexpr double kFfVisibleRatio = 0.15;
constexpr double kFfSphereRadius = 6400000.0;  // m
constexpr double kFfStaleLimit = 900.0;        // s
constexpr int32_t kFfMaxContextSats = 15;
constexpr uint32_t kFfReservedBlockBytes = 396;
constexpr int32_t kFfPhaseTableSize = 217;
constexpr int32_t kFfEarthRadTableSize = 91;
constexpr int32_t kFfDoppCheckSats = 15;

// sin(2.5 j - 90 degrees) to 5 significant digits.
extern const float phase_table[kFfPhaseTableSize];
// Geocentric radius (m) of the WGS-84 ellipsoid at geodetic latitude d degrees.
extern const double earth_rad_by_el[kFfEarthRadTableSize];

// Failure bits of the first fix.
constexpr uint32_t kFfFailGeometry = 1;
constexpr uint32_t kFfFailStates = 2;
constexpr uint32_t kFfFailPrepare = 4;
constexpr uint32_t kFfFailSecondStates = 8;

// The check record of the acquisition's coarse position search: a count and
// satellite entries in the context's layout, the trial point and the
// products p . s.
struct DoppSpreadCheck {
    int32_t count;
    FirstFixSatEntry entries[kFfDoppCheckSats];
    double trialPoint[3];  // ECEF m
    float products[kFfDoppCheckSats];
};

uint32_t NavFirstFixAutonomous_MemSize();
int32_t NavFirstFixAutonomous3Sat(void* pPad, uint32_t padSize, VlPredictedSatInfo* pInfo, const float* pTimeSyncRef,
                                  const AgpsTime* pMeasTimes, RawResults* pMeas, const AgpsTime* pTime,
                                  InitialPosList* pList, NavFixRecord* pFix, uint32_t satMask, uint32_t* pFailureMask,
                                  uint32_t* pFailureBits, double* pPdop, double* pHdop, double* pVdop, float unused,
                                  double elevationMask, uint32_t* pSatsUsed, uint32_t* pAboveMask);

// Grid cost at cell (row, col); radius, lon are not used for the point.
int32_t CalcStdVelocity3Sats(FirstFixContext* pCtx, double radius, float lon, float lat, int32_t row, int32_t col,
                             double* pCost, float* pMean, double* pResiduals, double* pPoint, int16_t* pFlag);
// The Doppler statistic at any point (rad).
int32_t CalcStdVelocityFloat(FirstFixContext* pCtx, double radius, float lon, float lat, float* pSpread, float* pMean,
                             double* pPoint);
// Spread and mean of the implied velocities on a sphere of the given radius.
int32_t CalcStdVelocity(const DoppSpreadCheck* pEntries, double radius, float unused1, float unused2, int32_t row,
                        int32_t col, float* pSpread, float* pMean, double* pPoint, int16_t* pFlag);
// Mode 0: implied velocities into pOut, spread and mean; mode 1: the last
// satellite's range rate into pOut[0] only.
int32_t CalcStdVelExDoppSprd(double radius, float unused1, float unused2, int32_t row, int32_t col, float* pSpread,
                             float* pMean, int16_t* pFlag, int32_t count, float* pOut, int32_t mode,
                             DoppSpreadCheck* pCheck);
