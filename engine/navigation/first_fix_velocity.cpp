/*
 * Solves the receiver's velocity and clock drift from range rates, and keeps the dilution figures
 * and the navigation history that go with a first fix. The velocity solve works on satellite
 * positions and velocities already in the local frame, which the conversion helpers here can
 * produce. It tests for a receiver at rest, runs a robust fit to find outlying rows, refits the
 * remaining rows by least squares and compares the two results. Its return code and its accepted
 * flag are separate, so a caller has to look at both.
 */
#include "engine/navigation/first_fix_velocity.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/navigation/dop.h"
#include "engine/navigation/irls.h"
#include "engine/navigation/nav_history_slot.h"
#include "engine/navigation/wgs84.h"
#include "engine/runtime/status.h"
#include "engine/runtime/work_pad.h"

namespace {

// Works on column 1 of a matrix whose rows start at 1. The spread divides by m and not m - 1:
// values 1 and 3 give mean 2 and spread 1. An empty column gives 0 for both.
void MeanSpread(VlRowMatrix z, int32_t m, double* pMean, double* pSpread)
{
    double sum = 0.0;
    for (int32_t i = 1; i <= m; ++i) sum += z[i][1];
    const double mean = sum / (m > 0 ? m : 1);
    double ss = 0.0;
    for (int32_t i = 1; i <= m; ++i) ss += (z[i][1] - mean) * (z[i][1] - mean);
    *pMean = mean;
    *pSpread = std::sqrt(ss / (m > 1 ? m : 1));
}

void Dops(VlTracking* t, int32_t n, bool altitudeRow)
{
    // The locals start from the stored figures, so an output that the call leaves unwritten keeps
    // its former value.
    double h = t->hdopNoAlt, p = t->pdopNoAlt, v = t->vdopNoAlt;
    CalcTrackingHDOP(t, &t->kalmanMatrices, &h, &p, &v, n, t->rowSatLocalPos, t->enuOriginEcef, altitudeRow ? 1 : 0);
    t->hdopNoAlt = h;
    t->pdopNoAlt = p;
    t->vdopNoAlt = v;
}

void SetVelocity(VlUserPosTraject* v, double north, double east, double up)
{
    v->e[VL_TRAJECT_VEL_NORTH] = north;
    v->e[VL_TRAJECT_VEL_EAST] = east;
    v->e[VL_TRAJECT_VEL_UP] = up;
}

}  // namespace

int32_t ConvertSatPosVelEcef2Enu2(const double* pSatPos, const double* pSatVel, const double* pUser, double* pRel,
                                  double* pVel)
{
    if (pSatPos == nullptr || pSatVel == nullptr || pUser == nullptr || pRel == nullptr || pVel == nullptr)
        return VL_ERR_ARGUMENT;
    Ecef2EnuCoord(pSatPos, pUser, pRel);
    // The transform takes points, not directions. Placing the velocity's tip at the user's
    // position makes the shift of origin cancel and leaves just the rotation.
    const double tip[3] = {pSatVel[0] + pUser[0], pSatVel[1] + pUser[1], pSatVel[2] + pUser[2]};
    Ecef2EnuCoord(tip, pUser, pVel);
    return VL_OK;
}

int32_t ConvertSatPosVelEcef2Enu(const VlSatPosVel* pSat, const double* pUser, double* pRel, double* pVel)
{
    if (pSat == nullptr) return VL_ERR_ARGUMENT;
    return ConvertSatPosVelEcef2Enu2(pSat->position, pSat->velocity, pUser, pRel, pVel);
}

int32_t SolveFirstFixVelocityGetVel_a2(VlTracking* t, double* pDrift, int16_t* pAccepted, int16_t keepResiduals,
                                       VlUserPosTraject* pVelocity, int16_t dopFlag, float jumpLimit,
                                       int16_t* pRejected, int16_t maxRejections)
{
    if (t == nullptr || pDrift == nullptr || pAccepted == nullptr || pVelocity == nullptr || pRejected == nullptr)
        return VL_ERR_ARGUMENT;
    // Row 0 of the matrices is unused, which leaves one row fewer than their size.
    const int32_t n = std::min<int32_t>(t->rows.count, kRankMaxRows - 1);
    if (n < 3) return VL_ERR_NO_SOLUTION;
    // Four unknowns need four rows, so three satellites get an extra one below.
    const int32_t m = n == 3 ? 4 : n;
    // The cursor is a local copy, so each call takes its set from the start of the pad and nothing
    // has to be given back. Contents of an earlier call are overwritten.
    VlWorkPad pad = {.cursor = t->workPad, .remaining = t->workPadSize};
    RankRegressionSet* s = nullptr;
    const int32_t padRc = VlWorkPadAllocate(&s, sizeof(RankRegressionSet), &pad);
    if (padRc != VL_OK) return padRc;
    std::memset(s, 0, sizeof *s);
    VlRankSetLayout(s, m, 4);
    s->operatorMode = t->kvraMode;
    const bool kvra = t->kvraMode != 0;
    *pRejected = 0;
    for (int32_t i = 0; i < n; ++i) {
        const double* rel = t->rowSatLocalPos[i];
        const double* vel = t->rowSatLocalVel[i];
        const double r = std::sqrt(rel[0] * rel[0] + rel[1] * rel[1] + rel[2] * rel[2]);
        // Written as a negation so that NaN is refused along with zero, before the divisions by r.
        if (!(r > 0.0)) return VL_ERR_NO_SOLUTION;
        s->H[i + 1][1] = -rel[1] / r;
        s->H[i + 1][2] = -rel[0] / r;
        s->H[i + 1][3] = -rel[2] / r;
        s->H[i + 1][4] = 1.0;
        // Removes the satellite's own motion along the line of sight, leaving the receiver's
        // motion and the drift. A range rate of 500 with a satellite part of 480 leaves 20.
        s->y[i + 1][1] = static_cast<double>(t->rows.entries[i].rangeRate) -
                         (rel[0] * vel[0] + rel[1] * vel[1] + rel[2] * vel[2]) / r;
    }
    if (n == 3) {
        s->H[4][1] = s->H[4][2] = s->H[4][4] = 0.0;
        // The extra row states that the vertical velocity is zero.
        s->H[4][3] = 1.0;
        s->y[4][1] = 0.0;
    }
    const bool altitudeRow = n == 3;
    double mean = 0.0, spread = 0.0;
    MeanSpread(s->y, m, &mean, &spread);
    // At rest, the rows differ by little more than noise and their common value is the drift, so
    // no fit is needed.
    if (spread < kFfVelStaticSpread) {
        SetVelocity(pVelocity, 0.0, 0.0, 0.0);
        *pDrift = mean;
        *pAccepted = 1;
        if (keepResiduals != 0) std::fill(t->velResiduals, t->velResiduals + m, 0.0);
        if (dopFlag != 0) Dops(t, n, altitudeRow);
        return VL_OK;
    }
    const int32_t robust = SolveFirstFixVelocityWLMS_dbl(s, m);
    if (robust < 0) {
        SetVelocity(pVelocity, 0.0, 0.0, 0.0);
        *pDrift = 0.0;
        *pAccepted = 0;
        if (dopFlag != 0) Dops(t, n, altitudeRow);
        return robust;
    }
    double xr[4];
    // The refit writes its result to the same x, so the robust solution is saved here for the
    // comparison further down.
    for (int32_t j = 0; j < 4; ++j) xr[j] = s->x[j + 1][1];
    const double limit = kvra ? 3.0 : kFfVelResidualLimit;
    bool marked[kRankMaxRows] = {};
    int32_t marks = 0;
    for (int32_t i = 1; i <= m; ++i) {
        if (s->eps[i][1] > limit) {
            marked[i] = true;
            ++marks;
        }
    }
    *pRejected = static_cast<int16_t>(marks);
    int32_t rows = m;
    // With three or four satellites there are exactly four rows, and dropping one would leave the
    // unknowns undetermined. Marks are then reported in pRejected but no row is removed.
    if (n >= 5) {
        // At least four rows have to remain whatever maxRejections allows: of six rows two may go,
        // of five just one.
        if (marks > maxRejections || m - marks < 4) {
            SetVelocity(pVelocity, 0.0, 0.0, 0.0);
            *pDrift = 0.0;
            *pAccepted = 0;
            t->velResiduals[0] = 1.0;
            if (dopFlag != 0) Dops(t, n, altitudeRow);
            // The robust fit itself succeeded, so this code is not negative; the refusal shows in
            // pAccepted being 0.
            return robust;
        }
        rows = 0;
        for (int32_t i = 1; i <= m; ++i) {
            if (marked[i]) continue;
            ++rows;
            // Packing in place works because rows never exceeds i, so a row is read before its
            // slot can be overwritten.
            for (int32_t j = 1; j <= 4; ++j) s->H[rows][j] = s->H[i][j];
            s->y[rows][1] = s->y[i][1];
        }
    }
    const int32_t rc = LMSInvert(s->H, s->Ht, s->scratch, s->y, s->M, s->HtWy, s->x, rows, 4);
    if (rc < 0) {
        SetVelocity(pVelocity, 0.0, 0.0, 0.0);
        *pDrift = 0.0;
        *pAccepted = 0;
        return rc;
    }
    *pAccepted = 1;
    const double jump = kvra ? 2.0 * jumpLimit : jumpLimit;
    for (int32_t j = 0; j < 4; ++j) {
        // A large change between robust fit and refit withdraws the acceptance, but velocity and
        // drift are still written below. A jumpLimit of 5 allows 10 when kvraMode is set.
        if (std::fabs(s->x[j + 1][1] - xr[j]) > jump) *pAccepted = 0;
    }
    for (int32_t i = 1; i <= rows; ++i) {
        double hx = 0.0;
        for (int32_t j = 1; j <= 4; ++j) hx += s->H[i][j] * s->x[j][1];
        if (keepResiduals != 0 && i <= static_cast<int32_t>(TRACK_UTIL_MAX_ROWS))
            t->velResiduals[i - 1] = std::fabs(s->y[i][1] - hx);
    }
    // Tested again on the kept rows, since an outlier may have raised the first spread above its
    // limit.
    MeanSpread(s->y, rows, &mean, &spread);
    if (spread < kFfVelStaticSpread2) {
        SetVelocity(pVelocity, 0.0, 0.0, 0.0);
        *pDrift = mean;
    } else {
        SetVelocity(pVelocity, s->x[2][1], s->x[1][1], s->x[3][1]);
        *pDrift = s->x[4][1];
    }
    // The geometry covers all n satellites, those rejected from the fit included.
    if (dopFlag != 0) Dops(t, n, altitudeRow);
    return rc;
}

int32_t FirstFixERR_Hdop(VlTracking* t, double spread)
{
    if (t == nullptr) return VL_ERR_ARGUMENT;
    const int32_t n = t->rows.count;
    // Nothing is updated here, so the figures and dopSatCount of an earlier call stay in place.
    if (n <= 2) return VL_OK;
    // Three satellites always get the altitude row, four to six just with an even
    // altitudeAidingMode, and more than six never.
    const bool aiding = n <= 6 && (n <= 3 || (t->altitudeAidingMode % 2) == 0);
    CalcTrackingHDOP(t, &t->kalmanMatrices, &t->velHdop, &t->pdopTrack, &t->vdopTrack, n, t->rowSatLocalPos,
                     t->enuOriginEcef, aiding ? 1 : 0);
    // These copies are final for three satellites, which lack the rows for a solution without
    // altitude; above three they are starting values for the second call.
    t->hdopNoAlt = t->velHdop;
    t->pdopNoAlt = t->pdopTrack;
    t->vdopNoAlt = t->vdopTrack;
    if (n > 3)
        CalcTrackingHDOP(t, &t->kalmanMatrices, &t->hdopNoAlt, &t->pdopNoAlt, &t->vdopNoAlt, n, t->rowSatLocalPos,
                         t->enuOriginEcef, 0);
    if (t->fixRecord != nullptr) {
        // The factor has a floor of 40 and meets it at a spread of 20 without a step. A spread of
        // 25 with a vertical figure of 2 gives 50 * 2 + 50 = 150.
        const double w = spread > 20.0 ? 2.0 * spread : 40.0;
        t->fixRecord->verticalErrorEstimate = n > 3 ? w * t->vdopNoAlt + 50.0 : 500.0;
    }
    t->dopSatCount = static_cast<int16_t>(n);
    return VL_OK;
}

int32_t ClearNavHistory(VlHistory* pHistory)
{
    uint32_t count = 0;
    int32_t rc = VlHistoryCount(pHistory, &count);
    if (rc < 0) return rc;
    // The bound keeps the loop short even if the reported count exceeds the depth.
    const uint32_t pops = std::min<uint32_t>(count, NAV_HISTORY_DEPTH);
    for (uint32_t i = 0; i < pops; ++i) VlHistoryPop(pHistory);
    rc = VlHistoryCount(pHistory, &count);
    return count == 0 ? VL_OK : rc;
}
