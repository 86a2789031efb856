/*
 * Solves a first position and clock term by iterated weighted least squares, using one row per
 * satellite range and one row that holds the point to the Earth's ellipsoid, so three satellites
 * suffice for four unknowns. The solver borrows nine matrices through the context, refills them on
 * each pass and releases them at its single exit after the loop. Their indices start at 1 while
 * the context's entries start at 0. Separate helpers filter a measurement set in place and compute
 * the sample deviation that the solver applies to its residuals.
 */
#include "engine/navigation/first_fix_solvers.h"

#include <cmath>

#include "engine/navigation/wgs84.h"
#include "engine/runtime/log.h"

namespace {

// The unknowns are x, y, z and the clock term; the matrices have room for a fifth that this solver
// leaves out.
constexpr int32_t kFfSolved = 4;
constexpr int32_t kFfPrnsWritten = 15;

struct SolveShape {
    int32_t rows;  // rows and columns each matrix is allocated with
    int32_t cols;
};

// Allocated sizes by slot (H, Ht, W, HtW, N, b, r, g, dx) for n satellites.
SolveShape Shape(int32_t slot, int32_t n)
{
    const int32_t m = 2 * n + 1;
    switch (slot) {
        case kFfH:
            return {m, 5};
        case kFfHt:
            return {5, m};
        case kFfW:
            return {m, m};
        case kFfHtW:
            return {5, m};
        case kFfN:
            return {5, 5};
        case kFfR:
            return {m, 1};
        default:
            return {5, 1};
    }
}

// Empty slots are skipped and freed ones cleared, so this also serves a partly failed allocation.
void ReleaseMatrices(FirstFixContext* pCtx, int32_t n)
{
    for (int32_t s = 0; s < kFfMatrixSlots; ++s) {
        if (pCtx->matrices[s] != nullptr) free_dmatrix(pCtx->matrices[s], 1, Shape(s, n).rows, 1);
        pCtx->matrices[s] = nullptr;
    }
}

// Every slot is attempted even after a failure, so each ends up holding either a matrix or null
// before the release. Old pointers are overwritten without being freed. On false nothing remains
// to release.
bool TakeMatrices(FirstFixContext* pCtx, int32_t n)
{
    bool ok = true;
    for (int32_t s = 0; s < kFfMatrixSlots; ++s) {
        const SolveShape sh = Shape(s, n);
        pCtx->matrices[s] = dmatrix(1, sh.rows, 1, sh.cols);
        ok = ok && pCtx->matrices[s] != nullptr;
    }
    if (!ok) ReleaseMatrices(pCtx, n);
    return ok;
}

}  // namespace

// Drops measurements with a PRN outside 1 to 32, a PRN not in satMask, or an snr below 1. The last
// one fills the gap, so order is not kept, and the scan restarts because the moved one may have to
// go too. The count shrinks on each removal, which ends the loop.
int32_t DeleteDummySVs(RawResults* pMeas, uint32_t satMask)
{
    while (pMeas->count > 0) {
        int32_t bad = -1;
        const int32_t n = pMeas->count < VL_RAW_RESULTS_MAX ? pMeas->count : VL_RAW_RESULTS_MAX;
        for (int32_t i = 0; i < n && bad < 0; ++i) {
            const SVDataCoarse& m = pMeas->measurements[i];
            const bool inMask = m.prn >= 1 && m.prn <= 32 && (satMask >> (m.prn - 1) & 1u) != 0;
            // Written as a negated comparison so that a NaN snr is dropped as well.
            if (!(m.snr >= 1.0f) || !inMask) bad = i;
        }
        if (bad < 0) break;
        const SVDataCoarse& last = pMeas->measurements[n - 1];
        SVDataCoarse& dst = pMeas->measurements[bad];
        dst.prn = last.prn;
        dst.status = last.status;
        dst.codePhase = last.codePhase;
        dst.doppler = last.doppler;
        dst.snr = last.snr;
        pMeas->count = static_cast<uint16_t>(n - 1);
    }
    return 0;
}

double STD_Double(const double* pValues, int32_t n)
{
    if (n <= 1) return 0.0;
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) sum += pValues[i];
    const double mean = sum / n;
    double sq = 0.0;
    for (int32_t i = 0; i < n; ++i) sq += (pValues[i] - mean) * (pValues[i] - mean);
    return std::sqrt(sq / (n - 1));
}

// The diagonal must follow the row order of H: ranges first, then the Earth row. The remaining
// diagonal stays zero.
void Build_W_matrix_by_foppler_Range_Earth_3Sat(const FirstFixContext* pCtx, VlRowMatrix w)
{
    const int32_t n = pCtx->count;
    MzeroD(w, 2 * n + 1, 2 * n + 1);
    for (int32_t i = 1; i <= n; ++i) w[i][i] = kFfRangeWeight;
    w[n + 1][n + 1] = kFfEarthWeight;
}

// Starts from the position already in pFix and refines it there. Setup failure returns -2600 with
// the coordinates set to -1, and failed allocation returns -6 with them unchanged. Weak geometry
// also returns -6, but after the fix has been filled in, so the result must be checked before the
// fix is used.
int32_t NAVFirstFix_by_Velcoity_and_Range_4_Autonomus_3Sats(FirstFixContext* pCtx, void*, const VlSatPosVel* pStates,
                                                            const RawResults* pMeas, const AgpsTime* pTime,
                                                            NavFixRecord* pFix, uint32_t* pFailureBits,
                                                            const double* pRanges,
                                                            const InitialFixMeasurementBlock* pBlock,
                                                            int16_t* pSatCount)
{
    double p[3] = {pFix->ecefX, pFix->ecefY, pFix->ecefZ};
    if (Calculate_SV_clock_dt_Update_DB_3Sats(pCtx, p, pStates, pRanges, pMeas, pBlock) != 0) {
        pFix->ecefX = pFix->ecefY = pFix->ecefZ = -1.0;
        return -2600;
    }
    const int32_t n = pCtx->count;
    for (VlRowMatrix& m : pCtx->matrices) m = nullptr;
    if (!TakeMatrices(pCtx, n)) return -6;
    VlRowMatrix H = pCtx->matrices[kFfH];
    VlRowMatrix Ht = pCtx->matrices[kFfHt];
    VlRowMatrix W = pCtx->matrices[kFfW];
    VlRowMatrix HtW = pCtx->matrices[kFfHtW];
    VlRowMatrix N = pCtx->matrices[kFfN];
    VlRowMatrix b = pCtx->matrices[kFfB];
    VlRowMatrix r = pCtx->matrices[kFfR];
    VlRowMatrix g = pCtx->matrices[kFfG];
    VlRowMatrix dx = pCtx->matrices[kFfDx];
    // The elimination needs a right-hand side, but its solution is never read; only the inverse it
    // leaves in N matters.
    for (int32_t i = 1; i <= 5; ++i) b[i][1] = i;
    Build_W_matrix_by_foppler_Range_Earth_3Sat(pCtx, W);
    *pSatCount = static_cast<int16_t>(n);
    const int32_t rows = n + 1;
    // Ends on a small step or when the budget runs out; in both cases the last point goes on to
    // the geometry check.
    for (int32_t budget = kFfSolveBudget; budget > 0;) {
        UpdateClockBias_and_PseudoRange(pCtx, 0, p, 600);
        for (int32_t i = 1; i <= n; ++i) {
            const FirstFixSatEntry& e = pCtx->entries[i - 1];
            const double rho = e.geometricRange;
            // The slope of the range with respect to the point is the unit vector from satellite
            // to point.
            for (int32_t k = 0; k < 3; ++k) H[i][k + 1] = (p[k] - e.position[k]) / rho;
            H[i][4] = 1.0;
            r[i][1] = e.pseudoRange - rho;
        }
        // The Earth row takes the ellipsoid's radius at the point's geodetic
        // latitude; the geocentric one would bias the height by up to 70 m.
        const double rp = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        double lla[3];
        NAV_ECEF2LLH(p, lla);
        // Longitude can be zero because the radius of an ellipsoid of revolution depends on
        // latitude alone; zero height puts the point on the surface.
        const double onEllipsoid[3] = {lla[0], 0.0, 0.0};
        double e[3];
        NAV_LLH2ECEF(onEllipsoid, e);
        for (int32_t k = 0; k < 3; ++k) H[rows][k + 1] = p[k] / rp;
        H[rows][4] = 0.0;
        r[rows][1] = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]) - rp;

        MTransposeD(Ht, H, rows, kFfSolved);
        MMultD(HtW, Ht, W, kFfSolved, rows, rows, rows);
        MMultD(N, HtW, H, kFfSolved, rows, rows, kFfSolved);
        // N now holds its own inverse, which gives the step below and, after the loop, the
        // geometry figure.
        gaussjD(N, kFfSolved, b, 1);
        MMultD(g, HtW, r, kFfSolved, rows, rows, 1);
        MMultD(dx, N, g, kFfSolved, kFfSolved, kFfSolved, 1);
        for (int32_t k = 0; k < 3; ++k) p[k] += dx[k + 1][1];
        const double step = dx[1][1] * dx[1][1] + dx[2][1] * dx[2][1] + dx[3][1] * dx[3][1];
        // The step is a squared length and ignores the clock term.
        if (step < kFfSolveStop) break;
        --budget;
    }
    double residuals[kFfSpreadRows];
    const int32_t k = n < kFfSpreadRows ? n : kFfSpreadRows;
    for (int32_t i = 0; i < k; ++i) residuals[i] = r[i + 1][1];
    // These residuals precede the last step and still contain the common clock term, which drops
    // out when the mean is subtracted.
    const double spread = STD_Double(residuals, k);
    // The diagonal includes the weights, so the limit is tied to them: four times the weights
    // would halve this figure.
    double largest = N[1][1];
    for (int32_t i = 2; i <= kFfSolved; ++i) largest = N[i][i] > largest ? N[i][i] : largest;
    const double geometry = std::sqrt(largest);

    pFix->ecefX = p[0];
    pFix->ecefY = p[1];
    pFix->ecefZ = p[2];
    pFix->time = *pTime;
    pFix->satsUsed = static_cast<int16_t>(n);
    // At most 15 PRNs are written, while satsUsed keeps the full number.
    for (int32_t i = 0; i < n && i < kFfPrnsWritten; ++i)
        pFix->usedPrns[i] = static_cast<uint8_t>(pCtx->entries[i].prn);
    pFix->reserved = dx[4][1];
    pFix->verticalErrorEstimate = spread;
    pFix->clockBias = dx[4][1] + pCtx->clockBias;
    int32_t result = 0;
    // The negated form also fails a NaN, such as the root of a negative diagonal.
    if (!(geometry < kFfGeometryLimit)) {
        *pFailureBits = 1;
        VL_LOG(VLLOG_DEBUG1, VLLOG_SUBSYS_NAV, "NAVFirstFix_by_Velcoity_and_Range_4_Autonomus_3Sats:GDOP FAILURE.\n");
        result = -6;
    }
    ReleaseMatrices(pCtx, n);
    return result;
}
