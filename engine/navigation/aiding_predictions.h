// The satellite predictions that the modes and the engine core aim their
// captures with: from the navigation context's position, velocity, clock and
// per-satellite delays, each visible satellite's Doppler, pseudo-range and
// direction (the AgpsAiding list), the lighter list of satellites above the
// horizon, the line-of-sight vectors of the weak-signal search, and the
// difference of two GPS times. Uses the satellite prediction, the WGS-84
// transforms and the direction helper; scratch comes from a copy of the
// work-pad cursor, so the context's pad is left as it was; never allocates.
#pragma once

#include <cstdint>

#include "engine/acquisition/snap_channel.h"
#include "engine/navigation/agps_aiding.h"
#include "engine/navigation/tracking.h"
#include "engine/runtime/gps_time.h"

constexpr double kAidingL1CyclesPerMetre = 5.2550354685707275;  // L1 / c
constexpr double kAidingLightSpeed = 299792458.0;               // m/s
constexpr double kAidingMaxDoppler = 10000.0;                   // Hz
constexpr double kAidingMaxRange = 1e8;                         // m
constexpr int32_t kAidingFullPredictionEpochs = 15;
constexpr double kAidingGoodVelocityQuality = 3.0;

// out = a - b in seconds. 0; -1 for a null pointer.
int32_t VlTimeDiffdbl(const AgpsTime* a, const AgpsTime* b, double* pOut);

// Range and Doppler of one satellite seen from the user. Ranges m, velocities
// m/s, the clock correction s; elevation and azimuth out in rad. 0; -6 for an
// implausible satellite position, range or Doppler.
int32_t CalcSatsRangeDoppler(const double* pSatPos, const double* pSatVel, const double* pUserEcef,
                             const double* pUserVel, const double* pUserLla, const AgpsTime* pTime,
                             double satClockCorrection, double clockBiasM, double driftMps, double atmosphericDelayM,
                             double* pElevation, double* pAzimuth, double* pRange, double* pDoppler);

// The list for the time: satellites strictly above the mask (rad), in PRN
// order, at most 16 counted. 0; -6 when none qualifies (count 0).
int32_t CalcAidingTracking(VlTracking* pContext, const AgpsTime* pTime, double elevationMask, AgpsAiding* pList,
                           int32_t flags, int16_t kalmanStage, uint8_t almanacOption);
// PRN, source and elevation only. 0, also with an empty list; -6 when the
// work pad cannot give the scratch.
int32_t FindSatsAboveHorizon(VlTracking* pContext, const AgpsTime* pTime, double elevationMask, AgpsAiding* pList,
                             uint32_t flags);
// Unit local (north, east, up) vectors towards each channel's satellite;
// channels without a PRN or a prediction keep their vectors. -6 when the
// pad cannot be cleared, else the scratch allocation's result.
int32_t CalcLOS(VlTracking* pContext, const AgpsTime* pTime, const FmSnapChannel* pChannels, int32_t count,
                float (*pVectors)[3]);
