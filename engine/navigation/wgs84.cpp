// WGS-84 transforms of the navigation solution. The geodetic conversion is
// the closed form of Zhu/Heikkinen: one cube root and no iteration.
#include "engine/navigation/wgs84.h"

#include <cmath>

#include "engine/runtime/status.h"

namespace {

// Converts points between earth-centred coordinates, latitude, longitude and height, and local
// north, east, up offsets from a reference point. Angles are in radians. The local transforms
// first convert the reference to latitude and longitude, then rotate the difference vector, or
// invert that rotation for the way back. The two ways back share LocalToEcef and differ in where
// their matrices live: in the caller's work block or on the heap.
constexpr int32_t kEnuNoLayout = -6;

// The caller passes p, the distance from the rotation axis, which must not be zero because the
// latitude divides by it.
void ClosedFormLla(const double* pEcef, double p, double* pLla)
{
    const double x = pEcef[0];
    const double y = pEcef[1];
    const double z = pEcef[2];
    const double f = kWgs54B2 * z * z;
    const double g = p * p + kWgsOneMinusE2 * z * z - kWgsE2A2MinusB2;
    const double c = kWgsE4 * f * p * p / (g * g * g);
    const double s = std::pow(1.0 + c + std::sqrt(c * c + 2.0 * c), 0.3333333333333333);
    const double k = s + 1.0 / s + 1.0;
    const double bigP = f / (3.0 * k * k * g * g);
    const double q = std::sqrt(1.0 + kWgs2E4 * bigP);
    const double r0 =
        -(bigP * kWgsE2 * p) / (1.0 + q) +
        std::sqrt(kWgsA2Half * (1.0 + 1.0 / q) - bigP * kWgsOneMinusE2 * z * z / (q * (1.0 + q)) - bigP * p * p / 2.0);
    const double pr = p - kWgsE2 * r0;
    const double u = std::sqrt(pr * pr + z * z);
    const double v = std::sqrt(pr * pr + kWgsOneMinusE2 * z * z);
    const double z0 = kWgsB2 * z / (kWgsA * v);
    pLla[0] = std::atan((z + kWgsEp2 * z0) / p);
    // With z = 0, f and bigP are 0, k is 3 and r0 is the equatorial radius, so the height comes
    // out as p minus that radius.
    pLla[2] = u * (1.0 - kWgsB2 / (kWgsA * v));
    double lon = std::atan(y / x);
    // atan covers only -90 to 90 degrees, so points with negative x need half a turn. For x = -1,
    // y = 1 it gives -45, corrected to 135; for y = -1 it gives 45, corrected to -135.
    if (x < 0.0) lon += y >= 0.0 ? kWgsPi : -kWgsPi;
    pLla[1] = lon;
}

// Local {north, east, up} of d at (lat, lon).
void RotateToLocal(const double* d, double lat, double lon, double* pLocal)
{
    const double sp = std::sin(lat);
    const double cp = std::cos(lat);
    const double sl = std::sin(lon);
    const double cl = std::cos(lon);
    // At latitude 0 and longitude 0, a step along x is up, along y east and along z north.
    pLocal[0] = -sp * cl * d[0] - sp * sl * d[1] + cp * d[2];
    pLocal[1] = -sl * d[0] + cl * d[1] + 0.0 * d[2];
    pLocal[2] = cp * cl * d[0] + cp * sl * d[1] + sp * d[2];
}

// Fills the cleared matrices, inverts the rotation and writes the point.
void LocalToEcef(VlRowMatrix rot, VlRowMatrix local, VlRowMatrix offset, VlRowMatrix rhs, const double* pLla,
                 const double* pLocal, const double* pReference, double* pPoint)
{
    const double sp = std::sin(pLla[0]);
    const double cp = std::cos(pLla[0]);
    const double sl = std::sin(pLla[1]);
    const double cl = std::cos(pLla[1]);
    // The solution for this column is not read; only the inverse that gaussjD leaves in rot is
    // used below.
    for (int32_t i = 1; i <= 3; ++i) rhs[i][1] = 1.0;
    local[1][1] = pLocal[1];  // the rotation's rows are East, North, Up
    local[2][1] = pLocal[0];
    local[3][1] = pLocal[2];
    rot[1][1] = -sl;
    rot[1][2] = cl;
    rot[1][3] = 0.0;
    rot[2][1] = -sp * cl;
    rot[2][2] = -sp * sl;
    rot[2][3] = cp;
    rot[3][1] = cp * cl;
    rot[3][2] = cp * sl;
    rot[3][3] = sp;
    (void)gaussjD(rot, 3, rhs, 1);  // a rotation is never singular
    MMultD(offset, rot, local, 3, 3, 3, 1);
    pPoint[0] = pReference[0] + offset[1][1];
    pPoint[1] = pReference[1] + offset[2][1];
    pPoint[2] = pReference[2] + offset[3][1];
}

}  // namespace

void Ecef2LlaC(const double* pEcef, double* pLla)
{
    const double p = std::sqrt(pEcef[0] * pEcef[0] + pEcef[1] * pEcef[1]);
    // Points this close to the axis, the earth's centre included, give all zeros instead of a
    // division by almost nothing. The local transforms that call this then use the axes of
    // latitude 0, longitude 0.
    if (std::fabs(p) < kWgsAxisLimit) {
        pLla[0] = pLla[1] = pLla[2] = 0.0;
        return;
    }
    ClosedFormLla(pEcef, p, pLla);
}

// Has no axis check, so the point must lie off the axis: with x and y both zero the longitude
// would come from 0 / 0.
void NAV_ECEF2LLH(const double* pEcef, double* pLla)
{
    const double p = std::sqrt(pEcef[0] * pEcef[0] + pEcef[1] * pEcef[1]);
    ClosedFormLla(pEcef, p, pLla);
}

void Lla2EcefC(const double* pLla, double* pEcef)
{
    const double sinLat = std::sin(pLla[0]);
    const double cosLat = std::cos(pLla[0]);
    const double sinLon = std::sin(pLla[1]);
    const double cosLon = std::cos(pLla[1]);
    const double tanLat = std::tan(pLla[0]);
    const double h = pLla[2];
    // Dividing by this root equals multiplying the radius of curvature by cosLat. At latitude 0 it
    // is 1, so longitude 0 and height 100 give x as the equatorial radius plus 100.
    const double k = std::sqrt(1.0 + kWgsOneMinusE2 * tanLat * tanLat);
    pEcef[0] = kWgsA * cosLon / k + h * cosLon * cosLat;
    pEcef[1] = kWgsA * sinLon / k + h * sinLon * cosLat;
    pEcef[2] = kWgsAOneMinusE2 * sinLat / std::sqrt(1.0 - kWgsE2 * sinLat * sinLat) + h * sinLat;
}

void NAV_LLH2ECEF(const double* pLla, double* pEcef)
{
    Lla2EcefC(pLla, pEcef);
}

void Ecef2EnuCoord(const double* pPoint, const double* pReference, double* pLocal)
{
    const double d[3] = {pPoint[0] - pReference[0], pPoint[1] - pReference[1], pPoint[2] - pReference[2]};
    double lla[3] = {0.0, 0.0, 0.0};
    Ecef2LlaC(pReference, lla);
    RotateToLocal(d, lla[0], lla[1], pLocal);
}

void ECEF2ENU_TRK(const double* pPoint, const double* pReference, double* pLocal)
{
    Ecef2EnuCoord(pPoint, pReference, pLocal);
}

int32_t Enu2EcefCoord(const double* pLocal, const double* pReference, double* pPoint, EnuConversionWork* pWork)
{
    pWork->n = 3;
    pWork->m = 1;
    double lla[3] = {0.0, 0.0, 0.0};
    Ecef2LlaC(pReference, lla);
    // The four matrices lie one behind the other in the block, so each step of the cursor must
    // match the size of the matrix just placed.
    unsigned char* cursor = pWork->storage;
    pWork->rotation = dmatrix2(3, 3, cursor);
    cursor += VlRowMatrixStorageBytes(3, 3);
    pWork->local = dmatrix2(3, 2, cursor);
    cursor += VlRowMatrixStorageBytes(3, 2);
    pWork->offset = dmatrix2(3, 2, cursor);
    cursor += VlRowMatrixStorageBytes(3, 2);
    pWork->rhs = dmatrix2(3, 2, cursor);
    // Checked before anything is written through them; on this return pPoint is unchanged.
    if (pWork->rotation == nullptr || pWork->local == nullptr || pWork->offset == nullptr || pWork->rhs == nullptr) {
        return kEnuNoLayout;
    }
    // The block may still hold the previous call's values, and LocalToEcef fills only the first
    // column of the two-column matrices.
    MzeroD(pWork->rotation, 3, 3);
    MzeroD(pWork->local, 3, 2);
    MzeroD(pWork->offset, 3, 2);
    MzeroD(pWork->rhs, 3, 2);
    LocalToEcef(pWork->rotation, pWork->local, pWork->offset, pWork->rhs, lla, pLocal, pReference, pPoint);
    return VL_OK;
}

void NAV_ENU2ECEF(const double* pLocal, const double* pReference, double* pPoint)
{
    double lla[3] = {0.0, 0.0, 0.0};
    NAV_ECEF2LLH(pReference, lla);
    VlRowMatrix rot = dmatrix(1, 3, 1, 3);
    VlRowMatrix local = dmatrix(1, 3, 1, 1);
    VlRowMatrix offset = dmatrix(1, 3, 1, 1);
    VlRowMatrix rhs = dmatrix(1, 3, 1, 1);
    // pPoint is written only when all four allocations succeeded; otherwise it keeps its old
    // contents.
    if (rot != nullptr && local != nullptr && offset != nullptr && rhs != nullptr) {
        LocalToEcef(rot, local, offset, rhs, lla, pLocal, pReference, pPoint);
    }
    // Each matrix is tested on its own, so those that were allocated are released even when
    // another one failed.
    if (rhs != nullptr) free_dmatrix(rhs, 1, 3, 1);
    if (offset != nullptr) free_dmatrix(offset, 1, 3, 1);
    if (local != nullptr) free_dmatrix(local, 1, 3, 1);
    if (rot != nullptr) free_dmatrix(rot, 1, 3, 1);
}
