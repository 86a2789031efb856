// The first fix's velocity and geometry: velocity and clock drift from one
// epoch's Dopplers (static tests, robust fit, rejection, plain re-fit and a
// consistency check), the first fix's DOPs and vertical error estimate, the
// satellites' local states, and the emptying of the navigation history.
// Uses irls, dop, wgs84 and the runtime history; carves its fit from the
// context's work pad; never allocates.
#pragma once

#include <cstdint>

#include "engine/navigation/tracking.h"
#include "engine/runtime/history.h"

constexpr double kFfVelStaticSpread = 0.6;   // m/s
constexpr double kFfVelStaticSpread2 = 0.5;  // m/s, after the re-fit
constexpr double kFfVelResidualLimit = 2.0;  // m/s (3 in the operator mode)

int32_t ConvertSatPosVelEcef2Enu2(const double* pSatPos, const double* pSatVel, const double* pUser, double* pRel,
                                  double* pVel);
int32_t ConvertSatPosVelEcef2Enu(const VlSatPosVel* pSat, const double* pUser, double* pRel, double* pVel);
// pVelocity receives north, east and up velocity; *pDrift the drift (m/s).
int32_t SolveFirstFixVelocityGetVel_a2(VlTracking* pContext, double* pDrift, int16_t* pAccepted, int16_t keepResiduals,
                                       VlUserPosTraject* pVelocity, int16_t dopFlag, float jumpLimit,
                                       int16_t* pRejected, int16_t maxRejections);
int32_t FirstFixERR_Hdop(VlTracking* pContext, double spread);
int32_t ClearNavHistory(VlHistory* pHistory);
