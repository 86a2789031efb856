/*
 * Judges a solved position and computes its DOPs, working on the shared first-fix context.
 * CalcParametersForPositionQuality fills a quality slot, and ReportInitialPosNavResult reads slot
 * 0, applies the limits and either publishes the position or clears the fix. CalcInitialFix_HDOP
 * builds a geometry matrix from the usable satellites and inverts it through CalcHdopUtil, with
 * and without a height row. It also resets the context's count, which the gate copies into the
 * fix, so the gate has to run first.
 */
#include "engine/navigation/first_fix_gate.h"

#include <cmath>

#include "engine/navigation/wgs84.h"

namespace {

constexpr double kFfL1 = 1.57542e9;  // Hz
// Four columns are in use (north, east, up, clock); the matrices are allocated one wider.
constexpr int32_t kFfDopCols = 5;
constexpr double kFfMinMagnitude = 1e-9;
constexpr double kFfMagnitudeReplacement = 0.1;

// The bounds must match those given to dmatrix. The null tests let this clean up after a partly
// failed allocation, and clearing the pointers prevents a second release.
void ReleaseDopMatrices(FirstFixContext* pCtx)
{
    if (pCtx->matrices[kFfH] != nullptr) free_dmatrix(pCtx->matrices[kFfH], 1, kFfDopRows, 1);
    if (pCtx->matrices[kFfHt] != nullptr) free_dmatrix(pCtx->matrices[kFfHt], 1, kFfDopCols, 1);
    if (pCtx->matrices[kFfN] != nullptr) free_dmatrix(pCtx->matrices[kFfN], 1, kFfDopCols, 1);
    pCtx->matrices[kFfH] = pCtx->matrices[kFfHt] = pCtx->matrices[kFfN] = nullptr;
}

// One solution's DOPs into the chosen doubles; untouched when it fails.
void DopSolution(FirstFixContext* pCtx, int32_t rows, double* pPdop, double* pHdop, double* pVdop, bool both)
{
    if (CalcHdopUtil(pCtx, rows, 4) != 0) return;
    VlRowMatrix N = pCtx->matrices[kFfN];
    // After the inversion the diagonal of N holds the variances. A negative one comes from a badly
    // conditioned matrix and would turn the roots below into NaN.
    if (N[1][1] < 0.0 || N[2][2] < 0.0 || N[3][3] < 0.0) return;
    const double h = std::sqrt(N[1][1] + N[2][2]);
    const double p = std::sqrt(N[1][1] + N[2][2] + N[3][3]);
    const double v = std::sqrt(N[3][3]);
    // With both set, indices 0 and 1 get the result; otherwise only index 1, so an earlier result
    // in index 0 survives.
    const int32_t at = both ? 0 : 1;
    pHdop[at] = h;
    pPdop[at] = p;
    pVdop[at] = v;
    if (both) {
        pHdop[1] = h;
        pPdop[1] = p;
        pVdop[1] = v;
    }
}

}  // namespace

int32_t CalcParametersForPositionQuality(FirstFixContext* pCtx, int32_t, double x, double y, double z, double refX,
                                         double refY, double refZ, double rangeSpread, int32_t slot)
{
    if (slot < 0 || slot >= kFirstFixQualitySlots) return 0;
    FirstFixQualitySlot& q = pCtx->quality[slot];
    const double pos[3] = {x, y, z};
    for (int32_t k = 0; k < 3; ++k) q.position[k] = pos[k];
    const int32_t n = pCtx->count < kFirstFixMaxSats ? pCtx->count : kFirstFixMaxSats;
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        FirstFixSatEntry& e = pCtx->entries[i];
        const double d[3] = {e.position[0] - x, e.position[1] - y, e.position[2] - z};
        const double rho = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        // Doppler in m/s plus the satellite's velocity along the line of sight leaves, for a
        // receiver at rest, only the clock drift, which is the same for all satellites. A Doppler
        // worth 401 m/s with a range rate of -100 m/s gives 301. At a wrong position the values
        // disagree, and the spread shows it.
        e.impliedVelocity = static_cast<double>(e.doppler) * kFfC / kFfL1 +
                            (d[0] * e.velocity[0] + d[1] * e.velocity[1] + d[2] * e.velocity[2]) / rho;
        sum += e.impliedVelocity;
    }
    const double mean = n > 0 ? sum / n : 0.0;
    double sq = 0.0;
    for (int32_t i = 0; i < n; ++i)
        sq += (pCtx->entries[i].impliedVelocity - mean) * (pCtx->entries[i].impliedVelocity - mean);
    q.meanVelocity = mean;
    q.velocitySpread = n > 0 ? std::sqrt(sq / n) : 0.0;
    const double dr[3] = {x - refX, y - refY, z - refZ};
    q.distance = std::sqrt(dr[0] * dr[0] + dr[1] * dr[1] + dr[2] * dr[2]);
    q.rangeSpread = rangeSpread;
    q.satCount = pCtx->count;
    double lla[3];
    NAV_ECEF2LLH(pos, lla);
    q.height = lla[2];
    return 0;
}

int32_t ReportInitialPosNavResult(FirstFixContext* pCtx, NavFixRecord* pFix, int32_t forceInvalid, uint32_t listMode)
{
    if (forceInvalid != 0) pFix->status = NAV_FIX_STATUS_NO_FIX;
    // Slot 0 must have been filled for this position beforehand.
    FirstFixQualitySlot& q = pCtx->quality[0];
    q.valid = 1;
    // The satellite count is tested first, so list mode makes no difference with four or fewer.
    // The count is the one the caller left in the fix; it is replaced by the context's count on
    // success.
    const double limit = pFix->satsUsed <= 4 ? kFfGateFewSats : (listMode != 0 ? kFfGateListMode : kFfGateDefault);
    // A receiver clock drift moves every implied velocity alike, in either
    // direction, so the mean is bounded on both sides.
    const bool reject = q.distance > kFfGateDistance || q.velocitySpread > kFfGateSpread ||
                        std::fabs(q.meanVelocity) > kFfGateMean || q.rangeSpread > limit ||
                        !(q.rangeSpread < kFfGateBound);
    // The negated comparison with the bound also refuses a NaN range spread, which would pass the
    // plain greater-than test. Values exactly on a limit are accepted.
    if (reject) {
        q.valid = 0;
        pFix->status = NAV_FIX_STATUS_NO_FIX;
        pFix->clockBias = 0.0;
        return -2603;
    }
    pFix->ecefX = q.position[0];
    pFix->ecefY = q.position[1];
    pFix->ecefZ = q.position[2];
    pFix->status = NAV_FIX_STATUS_VALID;
    pFix->reserved = q.rangeSpread;
    pFix->clockDrift = q.meanVelocity * kFfDriftFactor;
    pFix->satsUsed = static_cast<int16_t>(pCtx->count);
    // The bias arrives in metres and leaves in seconds, so a fix may pass through here only once:
    // 299792458 m becomes 1 s, less 0.02, which is 0.98.
    pFix->clockBias = pFix->clockBias * kFfMetresToSeconds - kFfClockOffset;
    return forceInvalid != 0 ? -6 : 0;
}

int32_t CalcHdopUtil(FirstFixContext* pCtx, int32_t rows, int32_t cols)
{
    VlRowMatrix H = pCtx->matrices[kFfH];
    VlRowMatrix Ht = pCtx->matrices[kFfHt];
    VlRowMatrix N = pCtx->matrices[kFfN];
    MTransposeD(Ht, H, rows, cols);
    MMultD(N, Ht, H, cols, rows, rows, cols);
    // N is replaced by its inverse, with Ht as the scratch right-hand side. H is kept, so a row
    // can be appended and the solution repeated.
    return gaussjD(N, cols, Ht, cols);
}

int32_t CalcInitialFix_HDOP(FirstFixContext* pCtx, const RawResults* pMeas, const InitialFixMeasurementBlock* pBlock,
                            const VlSatPosVel* pStates, int32_t satCount, const double* pPoint, double* pPdop,
                            double* pHdop, double* pVdop, uint32_t listMode, double elevationMask, uint32_t* pUsed,
                            uint32_t* pMask, int32_t statesResult)
{
    if (satCount < 3) return -6;
    pCtx->count = 0;
    pCtx->matrices[kFfH] = dmatrix(1, kFfDopRows, 1, kFfDopCols);
    pCtx->matrices[kFfHt] = dmatrix(1, kFfDopCols, 1, kFfDopRows);
    pCtx->matrices[kFfN] = dmatrix(1, kFfDopCols, 1, kFfDopCols);
    if (pCtx->matrices[kFfH] == nullptr || pCtx->matrices[kFfHt] == nullptr || pCtx->matrices[kFfN] == nullptr) {
        ReleaseDopMatrices(pCtx);
        return -6;
    }
    VlRowMatrix H = pCtx->matrices[kFfH];
    int32_t rows = 0;
    uint32_t mask = 0;
    // One row is kept free for the height row.
    for (int32_t i = 0; i < pMeas->count && i < VL_RAW_RESULTS_MAX && rows < kFfDopRows - 1; ++i) {
        const uint8_t prn = pMeas->measurements[i].prn;
        // Keeps the index into the states and the shift of the mask bit in range.
        if (prn < 1 || prn > 32) continue;
        const int32_t r = VlFirstFixFindLastRecord(pBlock, prn);
        if (r < 0) continue;
        const VlSatPosVel& s = pStates[prn];
        const float sum = std::fabs(static_cast<float>(s.position[0] + s.position[1] + s.position[2]));
        if (sum < kFfStateLow || sum > kFfStateHigh) continue;
        if (listMode == 0 && pBlock->records[r].inUse == 0) continue;
        // With a negative states result the elevations are not consulted and the mask stays zero.
        // Otherwise the bit is set before the usable test, so the mask can hold satellites that
        // get no row.
        if (statesResult >= 0) {
            if (s.elevation < elevationMask) continue;
            mask |= 1u << (prn - 1);
        }
        if (s.usable == 0 || pBlock->records[r].prn != prn) continue;
        double local[3];
        Ecef2EnuCoord(s.position, pPoint, local);
        const double rho = std::sqrt(local[0] * local[0] + local[1] * local[1] + local[2] * local[2]);
        ++rows;
        // The negated unit vector towards the satellite, reordered from east-north-up to
        // north-east-up. A satellite at zenith gives (0, 0, -1, 1).
        H[rows][1] = -local[1] / rho;
        H[rows][2] = -local[0] / rho;
        H[rows][3] = -local[2] / rho;
        H[rows][4] = 1.0;
    }
    *pUsed = static_cast<uint32_t>(rows);
    *pMask = mask;
    // The Earth's centre acts as one more satellite straight below the point. Its clock term is
    // zero, so the row constrains height alone; its sign does not matter in Ht H.
    const double centre[3] = {0.0, 0.0, 0.0};
    double down[3];
    Ecef2EnuCoord(centre, pPoint, down);
    double f = std::sqrt(down[0] * down[0] + down[1] * down[1] + down[2] * down[2]);
    if (f < kFfMinMagnitude) f = kFfMagnitudeReplacement;
    const double heightRow[4] = {down[1] / f, down[0] / f, down[2] / f, 0.0};
    auto appendHeight = [&](int32_t at) {
        for (int32_t k = 0; k < 4; ++k) H[at][k + 1] = heightRow[k];
    };
    // Four unknowns need four rows, so three satellites are solved only together with the height
    // row, and both indices get that result. With more, index 1 is overwritten by the solution
    // with height, or keeps the first if the second fails.
    if (rows <= 3) {
        appendHeight(rows + 1);
        DopSolution(pCtx, rows + 1, pPdop, pHdop, pVdop, true);
    } else {
        DopSolution(pCtx, rows, pPdop, pHdop, pVdop, true);
        appendHeight(rows + 1);
        DopSolution(pCtx, rows + 1, pPdop, pHdop, pVdop, false);
    }
    ReleaseDopMatrices(pCtx);
    // A singular geometry also returns 0; it shows only in DOPs left at the caller's preset
    // values.
    return 0;
}
