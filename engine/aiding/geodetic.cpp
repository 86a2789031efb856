// ECEF and geodetic conversions of the aiding code.
//   1. ECEF <-> geodetic
//   2. degree records
//   3. coordinate file helpers
//   4. local frame, elevation and azimuth
#include "engine/aiding/geodetic.h"

#include <cmath>

#include "engine/dsp/trig.h"
#include "engine/runtime/binary_data.h"
#include "engine/runtime/status.h"
#include "engine/runtime/system.h"

namespace {

// Gives VlMathAbs, which hands back its result through a pointer, the form of an expression.
double Abs(double x)
{
    double r = 0.0;
    VlMathAbs(x, &r);
    return r;
}

}  // namespace

// ---- 1. ECEF <-> geodetic

int32_t Ecef2Lla(const double* pEcef, double* pLla)
{
    const double x = pEcef[0];
    const double y = pEcef[1];
    const double z = pEcef[2];
    const double p = std::sqrt(x * x + y * y);

    // Newton iteration on the z coordinate u of the foot point.
    double u = 0.0;
    // Within 0.1 m of the equator plane u stays 0. That avoids the division by z and makes the
    // latitude exactly 0.
    if (Abs(z) >= kGeoEquatorBand) {
        const double ratio = p / z;
        // The first guess is where the ray from the centre to the point cuts the ellipsoid; z /
        // |z| puts it in the point's hemisphere.
        u = (z / Abs(z)) * kGeoSemiMinorB / std::sqrt(1.0 + kGeoOneMinusE2 * ratio * ratio);
        for (int32_t pass = 0; pass < kGeoFootPointPasses; ++pass) {
            // q is the squared cosine of the reduced latitude. It is negative once a step has
            // carried u past a pole, that is |u| > b, and the root below would then be NaN.
            const double q = 1.0 - (u / kGeoSemiMinorB) * (u / kGeoSemiMinorB);
            if (q < 0.0) return VL_ERR_ARGUMENT;
            const double s = std::sqrt(q);
            const double d = (u - z) * kGeoOneMinusE2 - u;
            // f is zero when the ellipsoid normal at height u passes through the point. The
            // divisor g - h / (d * d) below is its derivative in u. On the polar axis s is 0 and g
            // infinite, so the step is 0 and u stays at b or -b.
            const double f = s + (u / kGeoSemiMajorA) * p / d;
            const double g = -u / (kGeoSemiMinorB2 * s);
            const double h = kGeoOneMinusE2 * p * z / kGeoSemiMajorA;
            const double next = u - f / (g - h / (d * d));
            const double step = Abs(u - next);
            u = next;
            // Tested after u took the new value, so the last step counts. Using up all passes is
            // no error: the latest u is used.
            if (step <= kGeoFootPointTolerance) break;
        }
    }

    const double ua = u / kGeoSemiMajorA;
    const double radicand = kGeoOneMinusE2 - ua * ua;
    // Rounding can leave a hair below zero at the poles; there pe is 0.
    const double pe = kGeoA2OverB * std::sqrt(radicand > 0.0 ? radicand : 0.0);
    double height = std::sqrt((pe - p) * (pe - p) + (u - z) * (u - z));
    // The root above has no sign. A point no farther from the centre than its foot point is on or
    // below the surface and gets the minus.
    if (!(p * p + z * z > pe * pe + u * u)) height = -height;

    double latitude = 0.0;
    if (pe > 0.0) {
        // The slope of the normal is u / pe times a^2 / b^2, hence the division by 1 - e^2.
        latitude = std::atan(u / pe / kGeoOneMinusE2);
    } else {
        latitude = u >= 0.0 ? kGeoPi / 2.0 : -kGeoPi / 2.0;
    }

    double longitude = 0.0;
    if (p > 0.0) {
        // The arcsine covers only -pi/2 to pi/2, so the signs of x and y pick the quadrant. For x
        // = 0, y = -a it gives -pi/2, which becomes 3 pi/2; for x = -a, y = 0 it gives 0, which
        // becomes pi.
        const double a = std::asin(y / p);
        if (x < 0.0) {
            longitude = kGeoPi - a;
        } else if (y < 0.0) {
            longitude = a + 2.0 * kGeoPi;
        } else {
            longitude = a;
        }
    }
    pLla[0] = latitude;
    pLla[1] = longitude;
    pLla[2] = height;
    return VL_OK;
}

int32_t Lla2Ecef(const double* pLlaDeg, double* pEcef)
{
    const double phi = pLlaDeg[0] * kGeoPi / 180.0;
    const double lambda = pLlaDeg[1] * kGeoPi / 180.0;
    const double h = pLlaDeg[2];
    // Sine and cosine of the geocentric latitude.
    const double t = kGeoOneMinusE2 * std::tan(phi);
    // g and c are that sine and cosine. c is never negative, so the hemisphere is carried by the
    // sign of g.
    const double g = t / std::sqrt(1.0 + t * t);
    const double c = std::sqrt(1.0 - g * g);
    // Distance from the centre to the surface: a at the equator (g = 0), b at the poles (c = 0).
    const double r = kGeoSemiMinorB / std::sqrt(g * g + kGeoOneMinusE2 * c * c);
    // r runs along the geocentric direction but the height along the normal, so h takes the
    // geodetic phi.
    const double pr = r * c + h * std::cos(phi);
    pEcef[0] = pr * std::cos(lambda);
    pEcef[1] = pr * std::sin(lambda);
    pEcef[2] = r * g + h * std::sin(phi);
    return VL_OK;
}

// ---- 2. degree records

void Coordinate2Degree(double angleRad, VlDegreeRecord* pOut)
{
    double x = angleRad * 180.0 / kGeoPi;
    pOut->sign = x > 0.0 ? 1 : 255;
    x = Abs(x);
    // Each cast cuts towards zero and passes the rest down, so no part rounds up to 60 or 100.
    // -179.75 degrees becomes sign 255, 179 degrees, 45 minutes.
    const auto degrees = static_cast<int32_t>(x);
    const double minutesValue = (x - degrees) * 60.0;
    const auto minutes = static_cast<int32_t>(minutesValue);
    const double secondsValue = (minutesValue - minutes) * 60.0;
    const auto seconds = static_cast<int32_t>(secondsValue);
    const auto hundredths = static_cast<int32_t>((secondsValue - seconds) * 100.0);
    pOut->degrees = static_cast<int16_t>(degrees);
    pOut->minutes = static_cast<uint8_t>(minutes);
    pOut->seconds = static_cast<uint8_t>(seconds);
    pOut->hundredths = static_cast<uint16_t>(hundredths);
}

int32_t Lla2DegreeLla(const double* pLla, VlDegreeLla* pOut)
{
    Coordinate2Degree(pLla[0], &pOut->latitude);
    Coordinate2Degree(pLla[1], &pOut->longitude);
    pOut->height = pLla[2];
    return VL_OK;
}

int32_t Ecef2DegreeLla(const double* pEcef, VlDegreeLla* pOut)
{
    double lla[3] = {0.0, 0.0, 0.0};
    (void)Ecef2Lla(pEcef, lla);  // a failure leaves the zeros
    return Lla2DegreeLla(lla, pOut);
}

// 48 degrees, 30 minutes and 1500 give 48 + 0.5 + 0.000416667 = 48.500416667.
int32_t Degree2Coordinate(double* pOut, int32_t degrees, int32_t minutes, uint32_t milliArcSec)
{
    *pOut = degrees + minutes / 60.0 + milliArcSec / 3600000.0;
    return VL_OK;
}

// ---- 3. coordinate file helpers

int32_t CoordinatesReadFromFile(VlFileHandle file, double* pTriple)
{
    if (file == nullptr || pTriple == nullptr) return 0;
    // An element size of 1 makes the count one of bytes: 24 for a whole triple, less for a short
    // read.
    return static_cast<int32_t>(VlFileRead(pTriple, 1, 3 * sizeof(double), file));
}

int32_t CoordinatesWriteToFile(VlFileHandle file, const double* pTriple)
{
    if (file == nullptr || pTriple == nullptr) return 0;
    return static_cast<int32_t>(VlFileWrite(pTriple, 1, 3 * sizeof(double), file));
}

int32_t CoordinatesReadFromFileEx(VlFileHandle file, double* pTriple, const VlAgpsHeader* pHeader)
{
    if (file == nullptr || pTriple == nullptr || pHeader == nullptr) return 0;
    uint32_t total = 0;
    for (int32_t i = 0; i < 3; ++i) total += ReadDouble(file, &pTriple[i]);
    return static_cast<int32_t>(total);
}

int32_t CoordinatesWriteToFileEx(VlFileHandle file, const double* pTriple, const VlAgpsHeader* pHeader)
{
    if (file == nullptr || pTriple == nullptr || pHeader == nullptr) return 0;
    uint32_t total = 0;
    for (int32_t i = 0; i < 3; ++i) total += WriteDouble(file, &pTriple[i]);
    return static_cast<int32_t>(total);
}

// ---- 4. local frame, elevation and azimuth

int32_t VlRangeIsValid(double range)
{
    return Abs(range) < kGeoRangeMin ? VL_ERR_RANGE : VL_OK;
}

// A pure rotation that keeps the length, which lets the caller divide the up part by the range.
// The height in pLla is not read, and the inputs are copied before pLocal is written.
void NavEcefVectorToGeo(const double* pVector, const double* pLla, double* pLocal)
{
    const double sp = std::sin(pLla[0]);
    const double cp = std::cos(pLla[0]);
    const double sl = std::sin(pLla[1]);
    const double cl = std::cos(pLla[1]);
    const double dx = pVector[0];
    const double dy = pVector[1];
    const double dz = pVector[2];
    pLocal[0] = -sp * cl * dx - sp * sl * dy + cp * dz;
    pLocal[1] = sl * dx - cl * dy;
    pLocal[2] = cp * cl * dx + cp * sl * dy + sp * dz;
}

// pUser and pUserLla must describe the same place, the latter in radians as Ecef2Lla gives it.
void VlTrackingCalcSatElevation(const double* pSat, const double* pUser, const double* pUserLla, double* pElevation,
                                double* pAzimuth)
{
    const double d[3] = {pSat[0] - pUser[0], pSat[1] - pUser[1], pSat[2] - pUser[2]};
    const double range = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    double local[3];
    NavEcefVectorToGeo(d, pUserLla, local);
    // The range is checked before it divides; when too short, *pElevation keeps its old value.
    if (VlRangeIsValid(range) >= 0) *pElevation = std::asin(local[2] / range);
    // VlMathAtan2 gives 0 when both components are below 1e-9.
    *pAzimuth = VlMathAtan2(-local[1], local[0]);
}
