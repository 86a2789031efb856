// Dilution of precision and error estimates: the tracking geometry's DOPs
// (with an altitude or Earth-centre pseudo-row, and again without the last
// satellite), the DOP of the broadcast-ephemeris satellites, the accuracy
// and error ellipse of a least-squares solution, and the mean square
// pseudo-range residual. Lays its matrices over the matrix set's storage;
// uses the dsp matrices and the WGS-84 transforms; never allocates.
#pragma once

#include <cstdint>

#include "engine/aiding/orbit.h"
#include "engine/navigation/kalman_sets.h"
#include "engine/navigation/tracking.h"

// Broadcast-ephemeris DOP: the PRN mask in (bit PRN-1), HDOP and PDOP out.
struct VlBcEphemerisDop {
    uint32_t prnMask;
    double hdop;
    double pdop;
};

// count satellites with local positions pSatLocal (north, east, up, m);
// pOrigin the ECEF origin (for the Earth-centre row). 0; outputs untouched
// below 3 satellites or for a singular geometry.
int32_t CalcTrackingHDOP(VlTracking* pContext, TrackKalmanMatrices* pMat, double* pHdop, double* pPdop, double* pVdop,
                         int32_t count, const double (*pSatLocal)[3], const double* pOrigin, uint8_t altitudeRow);
// Q = (H^T H)^-1 of the first rows line-of-sight rows of pMat->los (4
// columns) into pQ (4 x 4, 0-based). The inversion's result; -6 without rows.
int32_t CalcTrackingHDOP_Util(TrackKalmanMatrices* pMat, int32_t rows, double (*pQ)[4]);
// 0, or -6 with fewer than 3 usable rows (HDOP and PDOP stay 99).
int32_t CalcHDOP_BCEphemeris(const VlSatPosVel* pStates, TrackKalmanMatrices* pMat, const TrackUtilData* pRows,
                             const double (*pSatEcef)[3], VlBcEphemerisDop* pResult, const double* pUserEcef,
                             uint8_t altitudeRow);
// Unknowns a least-squares solve may have: position, clock bias and, for
// the coarse time, the time error.
constexpr int16_t kLsqMaxSolved = 5;

// Accuracies, ellipse and mean square residual of the last least-squares
// solve (3 to kLsqMaxSolved unknowns, position first) into the context's fix record. 0; -6 for a negative variance (fix
// unchanged); or the inversion's code.
int32_t VlNavLsqErrEst(TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov, int16_t solved, int16_t dropped,
                       VlTracking* pContext);
// Semi-axes (m) of the ellipse of the covariance sxx, syy, sxy (m^2). 0.
int32_t VlNavCalErrEllipse(double sxx, double syy, double sxy, double* pMajor, double* pMinor);
// Mean square of (measured - predicted range - clock state X10 + the row's
// correction) over the rows not marked -1, into the fix record. 0.
int32_t VlCalPsrResidual(TrackKalmanMatrices* pMat, const TrackUtilData* pRows, const double* pMeasured,
                         VlTracking* pContext);
