// The navigation solution's WGS-84 transforms: ECEF <-> geodetic (closed
// form, longitude in -pi..pi), ECEF <-> local {north, east, up} at a
// reference point, and the first fix's own twins. Uses the dsp row-pointer
// matrices for the local-to-ECEF inversion. Pure functions: no state; only
// NAV_ENU2ECEF touches the heap, everything else allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/dsp/matrix.h"

// Ellipsoid constants as stored (nearest doubles of these decimals).
constexpr double kWgsA = 6378137.0;              // m
constexpr double kWgsB2 = 40408299984087.055;    // b^2, m^2 (b = 6356752.3142 m)
constexpr double kWgsE2 = 0.006694380004260925;  // 1 - b^2/a^2
constexpr double kWgsOneMinusE2 = 0.9933056199957391;
constexpr double kWgsEp2 = 0.006739496756587004;        // second eccentricity squared
constexpr double kWgs54B2 = 2182048199140701.0;         // 54 b^2
constexpr double kWgsE4 = 4.4814723641448496e-05;       // e^4
constexpr double kWgs2E4 = 8.962944728289699e-05;       // 2 e^4
constexpr double kWgsA2Half = 20340315795384.5;         // a^2 / 2
constexpr double kWgsE2A2MinusB2 = 1823091262.2998655;  // e^2 (a^2 - b^2)
constexpr double kWgsAOneMinusE2 = 6335439.327202763;   // a (1 - e^2), m
constexpr double kWgsPi = 3.141592653589793;
constexpr double kWgsAxisLimit = 1e-9;  // m

// Storage of the four matrices laid over the work record: the 3 x 3
// rotation and three 3-row, 2-column vectors (column 1 used).
constexpr size_t kEnuConversionStorageBytes = VlRowMatrixStorageBytes(3, 3) + 3 * VlRowMatrixStorageBytes(3, 2);

// Caller-owned work of Enu2EcefCoord, so the conversion needs no allocation.
struct EnuConversionWork {
    VlRowMatrix rotation;  // 3 x 3
    VlRowMatrix local;     // 3 rows, column 1 used
    VlRowMatrix offset;    // 3 rows, column 1 used
    VlRowMatrix rhs;       // 3 rows, column 1 used (carried through the inversion)
    int16_t n;             // 3
    int16_t m;             // 1
    alignas(8) unsigned char storage[kEnuConversionStorageBytes];
};

// Triples: ECEF {x, y, z} (m); geodetic {latitude, longitude (rad, -pi..pi),
// height (m)}; local {north, east, up} (element 0 North whatever the name).
// Input and output triples are distinct.

// (0, 0, 0) for a point within 1e-9 m of the polar axis.
void Ecef2LlaC(const double* pEcef, double* pLla);
void Lla2EcefC(const double* pLla, double* pEcef);
void Ecef2EnuCoord(const double* pPoint, const double* pReference, double* pLocal);
// 0, or -6 when a matrix of the work record cannot be laid out (output unchanged).
int32_t Enu2EcefCoord(const double* pLocal, const double* pReference, double* pPoint, EnuConversionWork* pWork);
void ECEF2ENU_TRK(const double* pPoint, const double* pReference, double* pLocal);
// Ecef2LlaC without the polar-axis test (there: latitude +-pi/2, longitude NaN).
void NAV_ECEF2LLH(const double* pEcef, double* pLla);
void NAV_LLH2ECEF(const double* pLla, double* pEcef);
// Enu2EcefCoord on heap matrices; output unchanged when an allocation fails.
void NAV_ENU2ECEF(const double* pLocal, const double* pReference, double* pPoint);
