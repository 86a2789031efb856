// Satellite prediction: position, velocity, clock terms and elevation of a
// satellite at a GPS time from the manager's ephemeris, SA-ephemeris or
// almanac; extrapolation of a recent ephemeris state, travel time, Earth
// rotation, the acceleration estimate and the per-satellite elevation cache.
// Uses orbit, geodetic, adm and the runtime's time. No lock (callers
// serialise); never allocates.
#pragma once

#include <cstdint>

#include "engine/aiding/adm.h"
#include "engine/aiding/orbit.h"
#include "engine/runtime/gps_time.h"

// Sources of a prediction and of a cache row.
constexpr uint32_t VL_PRED_SOURCE_NONE = 0;
constexpr uint32_t VL_PRED_SOURCE_EPHEMERIS = 1;  // also an extrapolated ephemeris state
constexpr uint32_t VL_PRED_SOURCE_ALMANAC = 8;
constexpr uint32_t VL_PRED_SOURCE_SA_EPHEMERIS = 16;  // full ephemeris rows carry it for both kinds

// Request flags (bits).
constexpr uint32_t VL_PRED_FLAG_ALMANAC = 1;
constexpr uint32_t VL_PRED_FLAG_EPHEMERIS = 2;

constexpr uint32_t VLAGPS_DEFAULT_AWT_ELEVATION_VALIDITY_PERIOD = 60;  // s
constexpr uint32_t VL_PRED_CACHE_ROWS = 33;                            // indexed by PRN

// Codes of this module.
constexpr int32_t VL_ERR_PRED_EXPIRED = -3;     // data expired, base week or base too old
constexpr int32_t VL_ERR_PRED_STEP = -6;        // extrapolation step out of range or refused
constexpr int32_t VL_ERR_PRED_NO_KIND = -27;    // the flags allow no data kind
constexpr int32_t VL_ERR_PRED_UNHEALTHY = -35;  // unhealthy record or disabled collection

// Timing of the ephemeris paths (s).
constexpr double kPredBackwardLimit = 2.2;  // further back: the state's history is not used
constexpr double kPredExtrapolateStep = 20.0;
constexpr double kPredExtrapolateAge = 25.0;
constexpr double kPredAccelMinDt = 0.5;
constexpr double kPredAccelMaxDt = 20.0;
constexpr double kPredAccelMax = 3.0;  // m/s^2, larger estimates are dropped

struct ElevationCacheEntry {
    double elevation;  // rad
    AgpsTime time;     // transmit time (full predictions) or requested time (above-horizon query)
    uint32_t source;
};

struct VlPredictedSatInfo {
    VlAdm* pAdm;
    uint32_t elevationValidityMs;
    ElevationCacheEntry cache[VL_PRED_CACHE_ROWS];
    uint16_t kalmanStage;  // 1 from creation until the navigation clears it
};

uint32_t VlPredictedSatInfoSizeof();
// Keeps the cache; Kalman stage back to 1.
int32_t VlPredictedSatInfoCreate(VlPredictedSatInfo* pInfo, VlAdm* pAdm, uint32_t validitySeconds);
int32_t VlPredictedSatInfoDestroy();
int32_t VlPredictedSatInfoReset();
// -1 for a null object (or output) or an index above 32.
int32_t VlPredictedSatInfoElevetionSet(VlPredictedSatInfo* pInfo, uint32_t index, double elevation, AgpsTime time,
                                       uint32_t source);
int32_t VlPredictedSatInfoElevetionGet(const VlPredictedSatInfo* pInfo, uint32_t index, double* pElevation,
                                       AgpsTime* pTime, uint32_t* pSource);
int32_t VlPredictedSatInfoElevetionClearAll(VlPredictedSatInfo* pInfo);
int32_t VlPredictedSatInfoClearKalStage(VlPredictedSatInfo* pInfo);
int32_t VlPredictedSatInfoGetIonoData(VlPredictedSatInfo* pInfo, void** ppIono);

// User position: ECEF (m) and LLA (rad). The time is copied: the caller's
// time never becomes the transmit time. PRN outside 1..32 gives -1.
int32_t VlPredictedSatInfoPosAndVel(VlPredictedSatInfo* pInfo, uint8_t prn, VlSatPosVel* pState,
                                    const double* pUserEcef, const double* pUserLla, const AgpsTime* pTime,
                                    uint32_t flags, uint32_t* pSource, uint16_t mode, uint8_t forceAlmanac);
// As above, trying the extrapolation of the last ephemeris state first.
int32_t VlPredictedSatInfoPosAndVel2(VlPredictedSatInfo* pInfo, uint8_t prn, VlSatPosVel* pState,
                                     const double* pUserEcef, const double* pUserLla, const AgpsTime* pTime,
                                     uint32_t flags, uint32_t* pSource, int16_t noExtrapolation, uint16_t mode,
                                     uint8_t forceAlmanac);
// Elevation only: no travel time, no Earth rotation, no velocity.
int32_t VlGetSatsAboveHorizon(VlPredictedSatInfo* pInfo, uint8_t prn, VlSatPosVel* pState, const double* pUserEcef,
                              const double* pUserLla, const AgpsTime* pTime, double* pElevation, uint32_t flags,
                              uint32_t* pSource);
// Mode 1, no force, for each PRN of the zero-ended list; results ignored; 0.
int32_t VlPredictedSatInfoPosAndVelCollection(VlPredictedSatInfo* pInfo, const uint8_t* pPrns, VlSatPosVel* pStates,
                                              const double* pUserEcef, const double* pUserLla, const AgpsTime* pTime,
                                              uint32_t flags, uint32_t* pSource);

// The predictors behind them. pTime is in/out: it becomes the transmit time.
int32_t VlPredictedEphemerisSatInfo(VlPredictedSatInfo* pInfo, uint8_t prn, VlSatPosVel* pState,
                                    const double* pUserEcef, const double* pUserLla, AgpsTime* pTime, uint16_t mode,
                                    uint32_t aidingType);
int32_t VlPredictedAlmanacSatInfo(VlPredictedSatInfo* pInfo, uint8_t prn, VlSatPosVel* pState, const double* pUserEcef,
                                  const double* pUserLla, AgpsTime* pTime, uint16_t mode, uint8_t forceAlmanac);
int32_t VlPredictedSatPosVelEphInfo(VlPredictedSatInfo* pInfo, uint8_t prn, VlSatPosVel* pState,
                                    const double* pUserEcef, const double* pUserLla, const AgpsTime* pTime,
                                    int16_t noExtrapolation);
