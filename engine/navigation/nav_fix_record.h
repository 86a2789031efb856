// The fix record: what one navigation call leaves for the engine core, the
// quality control and the output thread (payload of NAV-RESULT). A plain
// record, filled field by field by the navigation solution; it owns no
// behaviour and holds no pointer, so copies of it are whole results.
// Uses only the runtime's GPS time; never allocates.
#pragma once

#include <cstdint>

#include "engine/runtime/gps_time.h"

// Status values.
constexpr uint32_t NAV_FIX_STATUS_VALID = 0;  // also a prediction-only epoch (fixFlags bit 0)
constexpr uint32_t NAV_FIX_STATUS_NO_FIX = 2;
constexpr uint32_t NAV_FIX_STATUS_REGRESSION = 7;
constexpr uint32_t NAV_FIX_STATUS_REGRESSION_NOT_TAKEN = 8;
constexpr uint32_t NAV_FIX_STATUS_AWAIT_REGRESSION = 9;
constexpr uint32_t NAV_FIX_STATUS_LOST_BY_HDOP = 10;

// fixFlags bits.
constexpr uint8_t NAV_FIX_FLAG_PREDICTION_ONLY = 0x01;
constexpr uint8_t NAV_FIX_FLAG_EXTRAPOLATED = 0x02;
constexpr uint8_t NAV_FIX_FLAG_REGRESSION = 0x04;
constexpr uint8_t NAV_FIX_FLAG_REGRESSION_SECOND = 0x08;
constexpr uint8_t NAV_FIX_FLAG_VELOCITY_UNRELIABLE = 0x10;

constexpr uint32_t NAV_FIX_MAX_PRNS = 21;
// Satellites a position needs: four unknowns, or three with the altitude held.
constexpr int32_t NAV_FIX_MIN_SATS = 4;
constexpr int32_t NAV_FIX_MIN_SATS_HELD_ALTITUDE = 3;
constexpr double NAV_FIX_DOP_PRESET = 99.0;
constexpr float NAV_FIX_ACCURACY_FAILED = 1000.0f;  // m

struct NavFixRecord {
    uint32_t status;
    AgpsTime time;                    // GPS time of the measurement set
    double latitude;                  // rad, WGS-84
    double longitude;                 // rad
    double altitude;                  // m above the ellipsoid
    double ecefX, ecefY, ecefZ;       // m, from latitude, longitude and altitude
    double velNorth, velEast, velUp;  // m/s
    double heading;                   // degrees [0, 360), clockwise from north
    double clockBias;                 // m (tracking, when reported); s for the coarse-time fix
    double clockDrift;                // m/s
    double reserved;
    double verticalErrorEstimate;  // m, first fix only
    int16_t satsUsed;              // 0 for a prediction-only epoch
    uint8_t fixFlags;
    uint8_t usedPrns[NAV_FIX_MAX_PRNS];  // row order; first satsUsed meaningful
    double pdop;
    double pdop2;
    double hdop;
    double vdop;
    double vdopLessOne;  // VDOP without the geometry's last satellite
    double regressionQuality1;
    double regressionQuality2;
    double lsqMeanSquareResidual;  // m^2
    double errorEllipseMajor;      // m, semi-major axis
    float accuracy3d;              // m
    float accuracyHorizontal;      // m
    float accuracyVertical;        // m
    uint8_t positionSuppressed;    // 1 while the quality control holds the position off
};

// True when used satellites can fix a position (altitudeHeld: the solution
// constrained the altitude, as every solver does with three satellites).
constexpr bool VlNavFixHasEnoughSatellites(int32_t used, bool altitudeHeld)
{
    return used >= NAV_FIX_MIN_SATS || (altitudeHeld && used >= NAV_FIX_MIN_SATS_HELD_ALTITUDE);
}

// True when a fix record may be published as a measured position: status
// valid, not a dead-reckoned point, and enough satellites behind it. Three
// satellites count as held altitude: the tracking filters and the first-fix
// solvers always constrain the altitude then.
constexpr bool VlNavFixIsMeasuredPosition(const NavFixRecord& f)
{
    return f.status == NAV_FIX_STATUS_VALID && (f.fixFlags & NAV_FIX_FLAG_PREDICTION_ONLY) == 0 &&
           VlNavFixHasEnoughSatellites(f.satsUsed, true);
}
