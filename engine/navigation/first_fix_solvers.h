// The first fix's position solve: removal of unusable measurements, the
// sample standard deviation, the weights, and the iterated weighted least
// squares on resolved pseudo-ranges with one row that holds the point on the
// ellipsoid, so three satellites suffice. Uses first_fix_states, the dsp
// matrices and the WGS-84 transforms; its nine small matrices come from the
// heap and are released on every return.
#pragma once

#include <cstdint>

#include "engine/navigation/first_fix_states.h"
#include "engine/navigation/nav_fix_record.h"

constexpr double kFfRangeWeight = 4.4506002242145e-07;  // 1/m^2: 5 us of light travel (1498.96 m)
constexpr double kFfEarthWeight = 2.5e-07;              // 1/m^2: 2000 m
constexpr int32_t kFfSolveBudget = 50;
constexpr double kFfSolveStop = 100.0;  // m^2: a correction below 10 m
constexpr double kFfGeometryLimit = 50000.0;
constexpr int32_t kFfSpreadRows = 14;

// Always 0.
int32_t DeleteDummySVs(RawResults* pMeas, uint32_t satMask);
// Sample standard deviation (n - 1); 0 for n below 2.
double STD_Double(const double* pValues, int32_t n);
void Build_W_matrix_by_foppler_Range_Earth_3Sat(const FirstFixContext* pCtx, VlRowMatrix w);
// The start point is the fix's ECEF position. 0, -2600 (fewer than three
// usable satellites) or -6 (no matrix memory, or the geometry failed).
int32_t NAVFirstFix_by_Velcoity_and_Range_4_Autonomus_3Sats(FirstFixContext* pCtx, void* pUnused,
                                                            const VlSatPosVel* pStates, const RawResults* pMeas,
                                                            const AgpsTime* pTime, NavFixRecord* pFix,
                                                            uint32_t* pFailureBits, const double* pRanges,
                                                            const InitialFixMeasurementBlock* pBlock,
                                                            int16_t* pSatCount);
