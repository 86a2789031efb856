// Atmospheric corrections and elevation screening of the epoch's rows: the
// broadcast (Klobuchar) ionosphere, the modified Hopfield troposphere, the
// per-satellite delay and direction caches, the horizon screen, and the
// step that turns a measurement set into corrected code-phase ranges and
// range rates. Uses the dsp angle function and the records of the
// navigation context; keeps no state of its own, never allocates.
#pragma once

#include <cstdint>

#include "engine/acquisition/acq_records.h"
#include "engine/aiding/ionosphere.h"
#include "engine/aiding/orbit.h"
#include "engine/navigation/track_util_data.h"
#include "engine/navigation/tracking.h"
#include "engine/runtime/gps_time.h"

constexpr double kAtmosphereSpeedOfLight = 299792458.0;  // m/s, IS-GPS-200
constexpr float kAtmosphereChipRange = 293.05225f;       // m per chip, as the rows form it
constexpr float kAtmosphereLightF = 299792448.0f;        // m/s, single-precision rows
constexpr float kAtmosphereL1F = 1575420032.0f;          // Hz, single-precision rows
constexpr double kAtmosphereEarthRadiusKm = 6378.137;
constexpr double kAtmosphereRadPerDeg = 57.29577951308232;  // the elevation proxy's scale
constexpr double kIonoCosLimit = 0.260841506289897;         // cos(0.416 pi)
constexpr double kIonoCosLimitConst = 0.26084148025885795;
constexpr double kDelayCacheWindow = 100.0;     // s, plus the PRN index
constexpr int32_t kDirectionCacheWindow = 30;   // s, plus the PRN index
constexpr float kTropoDefaultHumidity = 60.0f;  // percent, at context creation

// Fills the constants; returns the wet layer height (km).
double InitTropo(VlTropoParams* pParams, float relativeHumidity);
// pUserLla: latitude, longitude (rad), height (m). 0; -6 for a negative
// elevation unless allowNegative (the delay is then 0).
int32_t CalcTropoDel(const double* pUserLla, const VlTropoParams* pParams, float elevation, uint8_t allowNegative,
                     float* pDelay);
// Elevation and azimuth in rad; gpsSeconds of the week. Always 0.
int32_t CalcIonoDel(const double* pUserLla, const IonosphereParams* pParams, float elevation, float azimuth,
                    double gpsSeconds, float* pDelay);
// Fixed-coefficient variant (no broadcast parameters).
int32_t CalcIonoDelbyConst(const double* pUserLla, float elevation, float azimuth, double gpsSeconds, float* pDelay);
// Delays of the satellite at pSatLocal[entryIndex] (north, east, up, m),
// served from the cache row prnIndex while younger than prnIndex + 100 s.
// Returns the troposphere's status, 0 when the cache served.
int32_t GetIonoTropoDelay(const double (*pSatLocal)[3], double latitude, double longitude, double height,
                          const IonosphereParams* pIono, const VlTropoParams* pTropo, double gpsSeconds,
                          VlDelayCacheEntry* pCache, uint8_t force, int32_t entryIndex, int32_t prnIndex,
                          float* pIonoDelay, float* pTropoDelay, uint8_t allowNegative);
// Forms the rows from the measurement set: skips satellites whose predicted
// velocity is zero (prediction failed) or whose mark is -1 (the mark is
// cleared); the delays go to position i of the two delay arrays. 0.
int32_t CalcTropoIonoCphDopTrackMngr(const RawResults* pResults, TrackUtilData* pRows, const VlSatPosVel* pStates,
                                     double latitude, double longitude, double height, const double (*pSatLocal)[3],
                                     const IonosphereParams* pIono, const VlTropoParams* pTropo,
                                     VlDelayCacheEntry* pCache, float* pIonoDelays, float* pTropoDelays,
                                     uint8_t allowNegative);
// Horizon screen of count local positions; *pElevation gets the last one's
// proxy (sine of the elevation x 180/pi, single precision). -6 for a zero
// vector or, unless allowNegative, a satellite below the horizon.
int32_t ExcludeLowElSats(int32_t count, const double (*pSatLocal)[3], double* pElevation, uint8_t allowNegative);
// Direction of the line of sight pLos (ECEF, m) of length range, cached per
// PRN index for prnIndex + 30 s. Always 0.
int32_t GetElevationAzimuth(const double* pLos, const double* pUserLla, const AgpsTime* pTime,
                            VlDirectionCacheEntry* pCache, double range, uint8_t force, int32_t prnIndex,
                            double* pElevation, double* pAzimuth);
