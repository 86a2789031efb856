// Orbit mathematics of the satellite prediction: broadcast ephemeris and
// almanac records into engineering units, the Kepler orbit of one satellite
// (position, velocity, satellite clock and relativistic terms), the signal
// travel time, the Earth-rotation correction and a second-order
// extrapolation of a satellite state. Uses geodetic (elevation) and dsp trig.
// Keeps no state: works on the caller's records; never allocates.
#pragma once

#include <cstdint>
#include <numbers>

#include "engine/aiding/almanac.h"
#include "engine/aiding/ephemeris.h"
#include "engine/runtime/gps_time.h"

// IS-GPS-200 constants.
constexpr double kOrbitMu = 3.986005e14;                // m^3/s^2, WGS-84 Earth gravity
constexpr double kOrbitEarthRate = 7.2921151467e-5;     // rad/s
constexpr double kOrbitSpeedOfLight = 299792458.0;      // m/s
constexpr double kOrbitRelativityF = -4.442807633e-10;  // s/m^1/2
constexpr double kOrbitPi = std::numbers::pi;
// The document's own pi, for what follows the document to the digit (the
// decoder's range checks of broadcast angles, the tests' reference orbit);
// the engine's orbit takes the exact one above.
constexpr double kOrbitGpsPi = 3.1415926535898;
constexpr double kOrbitWeekSeconds = 604800.0;
constexpr double kOrbitHalfWeekSeconds = 302400.0;
constexpr double kOrbitKeplerTolerance = 1e-14;  // rad
constexpr int32_t kOrbitKeplerPasses = 21;
constexpr double kOrbitExtrapolateMax = 60.0;  // s

// Codes of this module.
constexpr int32_t VL_ERR_ORBIT_PRN = -6;         // PRN outside 1..32
constexpr int32_t VL_ERR_ORBIT_UNHEALTHY = -35;  // health byte not 0
constexpr int32_t VL_ERR_ORBIT_STEP = -6;        // extrapolation step above 60 s

// The predicted state of one satellite, owned by the caller.
struct VlSatPosVel {
    AgpsTime time;           // wanted; the ephemeris velocity pass stores the transmit second
    AgpsTime lastFullTime;   // of the last complete ephemeris prediction
    AgpsTime baseTime;       // where the next extrapolation starts
    double position[3];      // ECEF m
    double velocity[3];      // ECEF m/s
    double acceleration[3];  // ECEF m/s^2
    double previousPosition[3];
    double previousVelocity[3];
    double lastFullVelocity[3];     // for the acceleration estimate
    double elevation;               // rad
    double clockCorrection;         // s
    double relativisticCorrection;  // s
    double travelTime;              // s
    uint8_t usable;
    uint8_t prn;
};

struct EphemerisParams {
    uint8_t prn;
    uint8_t health;
    uint8_t valid;  // 1 after a successful conversion
    uint8_t iode;
    double toe;  // s
    uint16_t week;
    double crc, crs;            // m
    double cic, cis, cuc, cus;  // rad
    double e;
    double m0;        // rad
    double sqrtA;     // m^1/2
    double deltaN;    // rad/s
    double omega0;    // rad
    double omegaDot;  // rad/s
    double i0;        // rad
    double idot;      // rad/s
    double omega;     // rad
    double toc;       // s
    double tgd;       // s
    double af0;       // s
    double af1;       // s/s
    double af2;       // s/s^2
    double a;         // m
    double n;         // rad/s, corrected mean motion
    double sqrtOneMinusE2;
    double ae;  // m
};

struct AlmanacParams {
    uint8_t prn;
    uint8_t health;
    uint8_t valid;
    uint16_t week;
    double toa;  // s
    double e;
    double m0;        // rad
    double sqrtA;     // m^1/2
    double omega0;    // rad
    double omegaDot;  // rad/s
    double i;         // rad
    double omega;     // rad
    double af0;       // s
    double af1;       // s/s
    double a;         // m
    double n;         // rad/s
    double sqrtOneMinusE2;
    double ae;  // m
};

// -6 PRN outside 1..32 (nothing stored); -35 unhealthy (PRN and health
// stored, valid 0).
int32_t VlTrackingConvertEphemeris(const EphemerisData* pRecord, EphemerisParams* pParams);
// -1 null argument; -35 unhealthy (valid 0).
int32_t VlTrackingConvertAlmanac(const AlmanacData* pRecord, AlmanacParams* pParams);

// Always 0. Writes position, PRN and elevation; with clockFlag the clock
// terms; above the horizon (or with continueBelowHorizon) usable and, with
// velocityFlag, velocity and the whole transmit second of the time.
int32_t VlTrackingCalcSatVel(const EphemerisParams* pEph, const AgpsTime* pTime, int32_t continueBelowHorizon,
                             VlSatPosVel* pState, int8_t velocityFlag, int8_t clockFlag, double* pElevation,
                             const double* pUserEcef, const double* pUserLla);
// Always 0. Writes position, elevation, azimuth; above the horizon (or with
// continueBelowHorizon) the optional velocity, the time and the
// relativistic correction.
int32_t VlAlmanacCalcSatPosVel(const AlmanacParams* pAlm, const AgpsTime* pTime, const double* pUserEcef,
                               const double* pUserLla, uint8_t continueBelowHorizon, int8_t velocityFlag,
                               VlSatPosVel* pState, double* pElevation, double* pAzimuth);
// Travel time from the state's position to the user; the time becomes the
// transmit time within its week (a transmit time before the week's start
// reads as second 0; the week is never changed).
int32_t VlTrackingCalcSatDistance(VlSatPosVel* pState, const double* pUserEcef, AgpsTime* pTime);
int32_t VlTrackingCompensateEarthRotation(VlSatPosVel* pState);
// -6 when |dt| > 60 s (state unchanged). pTime, pBaseTime and pUser are not used.
int32_t VlSatPosVelExtrapolate(const AgpsTime* pTime, const AgpsTime* pBaseTime, VlSatPosVel* pState,
                               const double* pUser, double dt);
