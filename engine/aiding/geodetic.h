// Coordinate helpers of the aiding side: ECEF <-> geodetic on WGS-84 (the
// foot-point Newton iteration and the geocentric closed form), angles as
// degree/minute/second records, the ECEF-to-local-horizon rotation and the
// elevation and azimuth of a satellite. Uses dsp trig (VlMathAtan2), the
// runtime's math service and files. Pure functions on caller records: no
// state, no allocation, no locks.
#pragma once

#include <cstdint>
#include <numbers>

#include "engine/runtime/agps_header.h"
#include "engine/runtime/files.h"

// WGS-84 as the aiding code uses it.
constexpr double kGeoSemiMajorA = 6378137.0;            // m
constexpr double kGeoSemiMinorB = 6356752.3142;         // m
constexpr double kGeoOneMinusE2 = 0.9933056199957391;   // 1 - e^2
constexpr double kGeoSemiMinorB2 = 40408299984087.055;  // b^2, m^2
constexpr double kGeoA2OverB = 6399593.625803978;       // a^2 / b, m
constexpr double kGeoPi = std::numbers::pi;
constexpr double kGeoEquatorBand = 0.1;         // m, |Z| below: on the equator plane
constexpr double kGeoFootPointTolerance = 0.1;  // m, Newton step that ends the passes
constexpr int32_t kGeoFootPointPasses = 100;
constexpr double kGeoRangeMin = 1e-5;  // m, below: a range of zero

// Positions are three doubles: ECEF {X, Y, Z} (m); LLA {latitude,
// longitude, height (m)}; local {north, west, up} (m, west = -east).

// One angle as whole degrees, minutes, seconds and hundredths of its
// absolute value.
struct VlDegreeRecord {
    int16_t degrees;
    uint8_t sign;  // 1 positive, 255 zero or negative
    uint8_t minutes;
    uint8_t seconds;
    uint16_t hundredths;  // of an arc second
};

struct VlDegreeLla {
    VlDegreeRecord latitude;
    VlDegreeRecord longitude;
    double height;  // m
};

// LLA out in radians, longitude in [0, 2 pi). -1 when the iteration meets a
// negative square-root argument (output then not written). On the polar
// axis the longitude is 0.
int32_t Ecef2Lla(const double* pEcef, double* pLla);
// LLA in degrees (not radians).
int32_t Lla2Ecef(const double* pLlaDeg, double* pEcef);
void Coordinate2Degree(double angleRad, VlDegreeRecord* pOut);
int32_t Lla2DegreeLla(const double* pLla, VlDegreeLla* pOut);
// A failed conversion gives the degree form of (0, 0, 0).
int32_t Ecef2DegreeLla(const double* pEcef, VlDegreeLla* pOut);
// Decimal degrees of degrees + minutes / 60 + milliseconds of arc / 3600000.
int32_t Degree2Coordinate(double* pOut, int32_t degrees, int32_t minutes, uint32_t milliArcSec);

// 24 bytes in host order; 0 for a null argument, else the transfer count.
int32_t CoordinatesReadFromFile(VlFileHandle file, double* pTriple);
int32_t CoordinatesWriteToFile(VlFileHandle file, const double* pTriple);
// Three doubles; the header need only be present. Sum of the byte counts.
int32_t CoordinatesReadFromFileEx(VlFileHandle file, double* pTriple, const VlAgpsHeader* pHeader);
int32_t CoordinatesWriteToFileEx(VlFileHandle file, const double* pTriple, const VlAgpsHeader* pHeader);

// -8 when |range| < 1e-5 m, else 0.
int32_t VlRangeIsValid(double range);
// ECEF difference -> {north, west, up} at the position's latitude and
// longitude (radians).
void NavEcefVectorToGeo(const double* pVector, const double* pLla, double* pLocal);
// Azimuth (rad from north towards east, -pi..pi) always; elevation (rad)
// only when the range is not zero.
void VlTrackingCalcSatElevation(const double* pSat, const double* pUser, const double* pUserLla, double* pElevation,
                                double* pAzimuth);
