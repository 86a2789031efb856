/*
 * Turns satellite directions and range residuals into quality figures for a position fix. The DOP
 * functions write direction rows into pMat->los, invert their normal matrix in
 * CalcTrackingHDOP_Util and read the DOPs off its diagonal in Dops; the least-squares estimate
 * inverts a weighted normal matrix and rotates its position block into north, east, up. Both
 * inversions use the same storage in the matrix set, so one call overwrites the transpose, inverse
 * and right-hand side of the other. Matrices laid by dmatrix2 are indexed from 1, plain arrays
 * from 0.
 */
#include "engine/navigation/dop.h"

#include <cmath>

#include "engine/navigation/pseudo_range.h"
#include "engine/navigation/wgs84.h"
#include "engine/runtime/status.h"

namespace {

constexpr int32_t kExtraRowBelow = 8;  // fewer satellites than this get the height row

// One line-of-sight row (unit vector from the user to the satellite,
// negated, and the clock column).
void SetLosRow(VlRowMatrix los, int32_t row, const double* v, double clock)
{
    double r = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // Keeps the division finite for a zero vector, which then gives a row with no direction and
    // the clock column alone.
    if (r < 1e-9) r = 1e-9;
    // The sign does not change the DOPs: negating the three position columns together flips only
    // the position-clock terms of the inverse, not its position block.
    los[row][1] = -v[0] / r;
    los[row][2] = -v[1] / r;
    los[row][3] = -v[2] / r;
    los[row][4] = clock;
}

// Up to count satellite rows, then the pseudo-row requested; the rows formed.
int32_t FillRows(TrackKalmanMatrices* pMat, int32_t count, const double (*pSatLocal)[3], const double* pOrigin,
                 uint8_t altitudeRow)
{
    pMat->los = dmatrix2(LSQ_LOS_ROWS, 4, pMat->storageLos.bytes);
    int32_t rows = 0;
    // Stops one row short of LSQ_LOS_ROWS so that the pseudo-row below has room; satellites beyond
    // that are left out.
    for (int32_t i = 0; i < count && rows < LSQ_LOS_ROWS - 1; ++i) SetLosRow(pMat->los, ++rows, pSatLocal[i], 1.0);
    // With altitudeRow 0, six satellites give seven rows. With altitudeRow set, three satellites
    // give four rows and five satellites stay at five. Three satellite rows alone have rank 3, so
    // the 4 x 4 normal matrix could not be inverted without the pseudo-row.
    if (altitudeRow == 0 && count < kExtraRowBelow) {
        ++rows;
        pMat->los[rows][1] = 0.0;
        pMat->los[rows][2] = 0.0;
        pMat->los[rows][3] = 1.0;
        pMat->los[rows][4] = 0.0;
    } else if (altitudeRow != 0 && count == 3) {
        const double centre[3] = {0.0, 0.0, 0.0};
        double v[3];
        Ecef2EnuCoord(centre, pOrigin, v);
        double r = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        // Zero only when the origin is the Earth's centre itself; the row then becomes all zeros
        // instead of dividing by zero.
        if (r == 0.0) r = 0.1;
        ++rows;
        pMat->los[rows][1] = v[0] / r;
        pMat->los[rows][2] = v[1] / r;
        pMat->los[rows][3] = v[2] / r;
        pMat->los[rows][4] = 0.0;
    }
    return rows;
}

bool Dops(const double (*q)[4], double* pHdop, double* pPdop, double* pVdop)
{
    // Checked before the first write, so a negative variance leaves all three outputs as they
    // were. Diagonal terms 1, 1, 2 give HDOP 1.41, PDOP 2 and VDOP 1.41.
    if (q[0][0] < 0.0 || q[1][1] < 0.0 || q[2][2] < 0.0) return false;
    *pHdop = std::sqrt(q[0][0] + q[1][1]);
    *pPdop = std::sqrt(q[0][0] + q[1][1] + q[2][2]);
    *pVdop = std::sqrt(q[2][2]);
    return true;
}

}  // namespace

int32_t CalcTrackingHDOP_Util(TrackKalmanMatrices* pMat, int32_t rows, double (*pQ)[4])
{
    if (pMat == nullptr || pQ == nullptr || pMat->los == nullptr) return VL_ERR_ARGUMENT;
    if (rows <= 0) return VL_ERR_NO_SOLUTION;
    VlRowMatrix ht = dmatrix2(4, rows, pMat->storageHt.bytes);
    VlRowMatrix n = dmatrix2(4, 4, pMat->storageNinv.bytes);
    VlRowMatrix b = dmatrix2(4, 1, pMat->storageX.bytes);
    MTransposeD(ht, pMat->los, rows, 4);
    MMultD(n, ht, pMat->los, 4, rows, rows, 4);
    // Only the inverse that gaussjD leaves in n is wanted, so the right-hand side is a zero
    // column.
    MzeroD(b, 4, 1);
    const int32_t rc = gaussjD(n, 4, b, 1);
    if (rc < 0) return rc;
    for (int32_t i = 0; i < 4; ++i) {
        // Reached only after a successful inversion, so pQ keeps its old contents on failure.
        for (int32_t j = 0; j < 4; ++j) pQ[i][j] = n[i + 1][j + 1];
    }
    return VL_OK;
}

// A singular geometry or fewer than three satellites still returns VL_OK with the outputs
// unwritten, so the caller must set them beforehand. On return pMat->los holds the geometry formed
// last, which for five to seven satellites with altitudeRow 0 is the reduced one.
int32_t CalcTrackingHDOP(VlTracking* pContext, TrackKalmanMatrices* pMat, double* pHdop, double* pPdop, double* pVdop,
                         int32_t count, const double (*pSatLocal)[3], const double* pOrigin, uint8_t altitudeRow)
{
    if (pContext == nullptr || pMat == nullptr || pHdop == nullptr || pPdop == nullptr || pVdop == nullptr ||
        pSatLocal == nullptr || pOrigin == nullptr)
        return VL_ERR_ARGUMENT;
    pContext->dopSatCount = static_cast<int16_t>(count);
    if (count < 3) return VL_OK;
    double q[4][4];
    int32_t rows = FillRows(pMat, count, pSatLocal, pOrigin, altitudeRow);
    if (CalcTrackingHDOP_Util(pMat, rows, q) == VL_OK) Dops(q, pHdop, pPdop, pVdop);
    if (altitudeRow == 0 && count > 4) {
        // From eight satellites up the reduced set is a copy of the full one. For five to seven it
        // is computed again: six satellites become five plus the height row. With four or fewer
        // the context keeps its previous values.
        if (count >= kExtraRowBelow) {
            pContext->velHdopLessOne = *pHdop;
            pContext->pdopTrackLessOne = *pPdop;
            pContext->vdopTrackLessOne = *pVdop;
        } else {
            rows = FillRows(pMat, count - 1, pSatLocal, pOrigin, 0);
            if (CalcTrackingHDOP_Util(pMat, rows, q) == VL_OK)
                Dops(q, &pContext->velHdopLessOne, &pContext->pdopTrackLessOne, &pContext->vdopTrackLessOne);
        }
    }
    return VL_OK;
}

int32_t CalcHDOP_BCEphemeris(const VlSatPosVel* pStates, TrackKalmanMatrices* pMat, const TrackUtilData* pRows,
                             const double (*pSatEcef)[3], VlBcEphemerisDop* pResult, const double* pUserEcef,
                             uint8_t altitudeRow)
{
    if (pStates == nullptr || pMat == nullptr || pRows == nullptr || pSatEcef == nullptr || pResult == nullptr ||
        pUserEcef == nullptr)
        return VL_ERR_ARGUMENT;
    // Set before the rows are examined, so each later error return leaves 99 in both fields unless
    // the argument check failed.
    pResult->hdop = 99.0;
    pResult->pdop = 99.0;
    double local[TRACK_UTIL_MAX_ROWS][3];
    int32_t used = 0;
    for (int32_t i = 0; i < pRows->count && i < static_cast<int32_t>(TRACK_UTIL_MAX_ROWS); ++i) {
        const int16_t prn = pRows->prnList[i];
        // The range test must come before the shift, which is undefined for a count outside 0 to
        // 31. PRN 5 tests bit 4, mask 0x10.
        if (prn < 1 || prn > 32 || (pResult->prnMask & (1u << (prn - 1))) == 0) continue;
        // States are indexed by PRN but satellite positions by row; a state entry counts only if
        // it carries its own PRN.
        if (pRows->excluded[i] == TRACK_UTIL_EXCLUDED || pStates[prn].prn != prn) continue;
        Ecef2EnuCoord(pSatEcef[i], pUserEcef, local[used]);
        ++used;
    }
    if (used <= 2) return VL_ERR_NO_SOLUTION;
    pMat->los = dmatrix2(LSQ_LOS_ROWS, 4, pMat->storageLos.bytes);
    int32_t rows = 0;
    for (int32_t i = 0; i < used; ++i) SetLosRow(pMat->los, ++rows, local[i], 1.0);
    // Unlike FillRows, altitudeRow 1 adds the Earth-centre row here for any number of satellites,
    // and three satellites get it regardless of the flag.
    if (altitudeRow == 1 || used == 3) {
        const double centre[3] = {0.0, 0.0, 0.0};
        double v[3];
        Ecef2EnuCoord(centre, pUserEcef, v);
        double r = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        if (r == 0.0) r = 0.1;
        ++rows;
        pMat->los[rows][1] = v[0] / r;
        pMat->los[rows][2] = v[1] / r;
        pMat->los[rows][3] = v[2] / r;
        pMat->los[rows][4] = 0.0;
    }
    double q[4][4];
    const int32_t rc = CalcTrackingHDOP_Util(pMat, rows, q);
    if (rc < 0) return rc;
    double vdop = 0.0;
    if (!Dops(q, &pResult->hdop, &pResult->pdop, &vdop)) return VL_ERR_NO_SOLUTION;
    return VL_OK;
}

int32_t VlNavCalErrEllipse(double sxx, double syy, double sxy, double* pMajor, double* pMinor)
{
    if (pMajor == nullptr || pMinor == nullptr) return VL_ERR_ARGUMENT;
    // Without a cross term the axes already lie along the coordinates, and k below would divide by
    // almost zero.
    if (std::fabs(sxy) <= 1e-8) {
        *pMajor = std::sqrt(sxx > syy ? sxx : syy);
        *pMinor = std::sqrt(sxx > syy ? syy : sxx);
        return VL_OK;
    }
    // One Jacobi rotation: k is the cotangent of twice the angle and t its tangent, the root of
    // t^2 + 2kt - 1 = 0 that removes the cross term. For 5, 5, 3: k = 0, t = 1, c2 = 0.5, so a = 8
    // and b = 2, and the axes are 2.83 and 1.41.
    const double k = (sxx - syy) / (2.0 * sxy);
    const double t = std::sqrt(k * k + 1.0) - k;
    const double c = std::cos(std::atan(t));
    const double c2 = c * c;
    const double a = (sxx + 2.0 * sxy * t + syy * t * t) * c2;
    const double b = (syy - 2.0 * sxy * t + sxx * t * t) * c2;
    *pMajor = std::sqrt(a > b ? a : b);
    *pMinor = std::sqrt(a > b ? b : a);
    return VL_OK;
}

int32_t VlNavLsqErrEst(TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov, int16_t solved, int16_t dropped,
                       VlTracking* pContext)
{
    if (pMat == nullptr || pCov == nullptr || pContext == nullptr || pMat->H == nullptr || pCov->Rv == nullptr ||
        solved < 3 || solved > kLsqMaxSolved)
        return VL_ERR_ARGUMENT;
    // The reduced row count is written back to the matrix set, so a second call with the same
    // dropped value subtracts it again.
    pMat->m = static_cast<int16_t>(pMat->m - dropped);
    const int32_t m = pMat->m;
    if (m < solved) return VL_ERR_NO_SOLUTION;
    // Since m is at least solved by now, d covers every product formed below.
    const int32_t d = m > pMat->n ? m : pMat->n;
    VlRowMatrix ht = dmatrix2(d, d, pMat->storageHt.bytes);
    VlRowMatrix htw = dmatrix2(d, d, pMat->storageHtW.bytes);
    VlRowMatrix c = dmatrix2(d, d, pMat->storageNinv.bytes);
    VlRowMatrix b = dmatrix2(solved, 1, pMat->storageX.bytes);
    MTransposeD(ht, pMat->H, m, solved);
    // Rv acts as the weight matrix, holding inverse variances, not variances. The whole normal
    // matrix is inverted before the position block is taken, so correlation with the clock and
    // time unknowns is included.
    MMultD(htw, ht, pCov->Rv, solved, m, m, m);
    MMultD(c, htw, pMat->H, solved, m, m, solved);
    MzeroD(b, solved, 1);
    const int32_t rc = gaussjD(c, solved, b, 1);
    if (rc < 0) return rc;

    // The design matrix is in ECEF; accuracies and the ellipse are those of
    // the local frame at the solution: C_local = R C R^T.
    double lla[3];
    Ecef2LlaC(pMat->lsqPosition, lla);
    const double sl = std::sin(lla[0]), cl = std::cos(lla[0]);
    const double so = std::sin(lla[1]), co = std::cos(lla[1]);
    const double r[3][3] = {{-sl * co, -sl * so, cl}, {-so, co, 0.0}, {cl * co, cl * so, sl}};  // north, east, up
    double local[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double s = 0.0;
            for (int a = 0; a < 3; ++a) {
                for (int e = 0; e < 3; ++e) s += r[i][a] * c[a + 1][e + 1] * r[j][e];
            }
            local[i][j] = s;
        }
    }
    // NaN passes the sign comparisons, so finiteness is tested as well. Nothing has been written
    // to the fix record yet.
    if (local[0][0] < 0.0 || local[1][1] < 0.0 || local[2][2] < 0.0 ||
        !std::isfinite(local[0][0] + local[1][1] + local[2][2]))
        return VL_ERR_NO_SOLUTION;
    NavFixRecord* pFix = pContext->fixRecord;
    if (pFix == nullptr) return VL_OK;
    const double h = std::sqrt(local[0][0] + local[1][1]);
    const double v = std::sqrt(local[2][2]);
    pFix->accuracyHorizontal = static_cast<float>(h);
    pFix->accuracyVertical = static_cast<float>(v);
    pFix->accuracy3d = static_cast<float>(std::sqrt(h * h + v * v));
    double major = 0.0, minor = 0.0;
    VlNavCalErrEllipse(local[0][0], local[1][1], local[0][1], &major, &minor);
    pFix->errorEllipseMajor = major;
    const int32_t count = static_cast<int32_t>(pMat->lsqResidualCount);
    double sum = 0.0;
    for (int32_t i = 0; i < count && i <= LSQ_MAX_ROWS; ++i) sum += pMat->lsqResidual[i] * pMat->lsqResidual[i];
    pFix->lsqMeanSquareResidual = count > 0 ? sum / count : 0.0;
    return VL_OK;
}

int32_t VlCalPsrResidual(TrackKalmanMatrices* pMat, const TrackUtilData* pRows, const double* pMeasured,
                         VlTracking* pContext)
{
    if (pMat == nullptr || pRows == nullptr || pMeasured == nullptr || pContext == nullptr ||
        pContext->fixRecord == nullptr || pMat->predRange == nullptr || pMat->X == nullptr)
        return VL_ERR_ARGUMENT;
    NavFixRecord* pFix = pContext->fixRecord;
    pFix->lsqMeanSquareResidual = 0.0;
    double sum = 0.0;
    int32_t used = 0;
    const int32_t rows =
        pRows->usedCount < static_cast<int16_t>(TRACK_UTIL_MAX_ROWS) ? pRows->usedCount : TRACK_UTIL_MAX_ROWS;
    for (int32_t i = 0; i < rows; ++i) {
        if (pRows->excluded[i] == TRACK_UTIL_EXCLUDED) continue;
        // The 0-based row i pairs with predRange row i + 1, and excluded rows still occupy their
        // place. satClockTerm is in seconds and becomes metres here.
        const double e =
            pMeasured[i] - pMat->predRange[i + 1][1] - pMat->X[10][1] + pRows->satClockTerm[i] * kPseudoRangeLight;
        sum += e * e;
        ++used;
    }
    if (used > 0) pFix->lsqMeanSquareResidual = sum / used;
    return VL_OK;
}
