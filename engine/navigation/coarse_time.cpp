/*
 * Computes a first position fix when the receiver's time is known only roughly, by solving for
 * position, clock bias and time error together. The time error is then rounded to a whole
 * millisecond, the satellites are moved to that time and an ordinary first fix is solved there as
 * a check and for the clock bias. Velocity follows, then the fix record and the quality control.
 * The steps share the tracking context: satellite positions are saved in its work pad, shifted and
 * restored, and enuOriginEcef passes the position from step to step, so their order matters.
 */
#include "engine/navigation/coarse_time.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "engine/aiding/height_database.h"
#include "engine/navigation/bad_velocity.h"
#include "engine/navigation/dop.h"
#include "engine/navigation/first_fix_velocity.h"
#include "engine/navigation/lsq_first_fix.h"
#include "engine/navigation/measurement_noise.h"
#include "engine/navigation/nav_manager.h"
#include "engine/navigation/pseudo_range.h"
#include "engine/navigation/quality_control.h"
#include "engine/navigation/wgs84.h"
#include "engine/runtime/log.h"
#include "engine/runtime/status.h"

// Divisions: the five-quantity solve; time hypotheses and the altitude
// verdict; velocity and the fix record; the fix at the corrected time.

namespace {

constexpr int32_t kCtMaxRows = LSQ_MAX_ROWS;

double Norm3(const double* v)
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// Sample spread of the first r values plus a millimetre (divisor 1 for r <= 2).
double Spread(const double* v, int32_t r)
{
    if (r <= 0) return 0.001;
    double sum = 0.0;
    for (int32_t j = 0; j < r; ++j) sum += v[j];
    // For a single value the mean is the value itself, so the squared sum is zero and the result
    // is just the millimetre.
    const double mean = r > 1 ? sum / r : sum;
    double ss = 0.0;
    for (int32_t j = 0; j < r; ++j) ss += (v[j] - mean) * (v[j] - mean);
    // Dividing by r - 1 would be 0/0 for one value. For 1 and 3 the squares sum to 2 and the
    // result is 1.414 + 0.001. The added millimetre keeps the spread above zero.
    return std::sqrt(r <= 2 ? ss : ss / (r - 1)) + 0.001;
}

}  // namespace

// Rounds to the nearest millisecond, halves away from zero, because the cast truncates: -0.0126 s
// gives -12.6, then -13.1, then -13, and returns -0.013 s. The pass through float limits this to
// exact milliseconds below 2^24 ms, about 16777 s.
double VlCoarseTimeWholeMs(double seconds)
{
    const double ms = static_cast<double>(static_cast<float>(seconds * 1000.0));
    const int64_t whole = static_cast<int64_t>(ms < 0.0 ? ms - 0.5 : ms + 0.5);
    return static_cast<double>(whole) / 1000.0;
}

// Iterates a least-squares solve whose columns 1 to 3 are position, 4 the clock bias in metres and
// 5 the time error in seconds. pPosition is both the starting point and the result. At least five
// used rows are needed for the five unknowns; with fewer it returns before writing any output. The
// return value is that of the last least-squares step, so a run that does not converge shows up as
// a time of zero and not necessarily as an error.
int32_t SolveFirstFixCoarseTime(VlTracking* t, TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov,
                                const int16_t* pExclude, uint8_t qualityFlag, double* pPosition, double* pClockBias,
                                double* pSpread, double* pTime, double* pTimeQuality)
{
    if (t == nullptr || pMat == nullptr || pCov == nullptr || pPosition == nullptr) return VL_ERR_ARGUMENT;
    TrackUtilData* rows = &t->rows;
    int32_t n = rows->usedCount;
    if (n > static_cast<int32_t>(TRACK_UTIL_MAX_ROWS)) n = TRACK_UTIL_MAX_ROWS;
    if (n <= 4) return VL_ERR_NO_SOLUTION;
    // Leaves room for the altitude row, which is written right after the last satellite row. The
    // matrices are indexed from 1, the local arrays from 0.
    const int32_t allRows = n + 2 > kCtMaxRows ? kCtMaxRows : n + 2;
    const int32_t k = n < LSQ_MAX_SATS ? n : LSQ_MAX_SATS;
    pMat->n = kCtSolved;
    pMat->H = dmatrix2(allRows, kCtSolved, pMat->storageH.bytes);
    pMat->Z = dmatrix2(allRows, 2, pMat->storageZ.bytes);
    pCov->Rv = dmatrix2(allRows, allRows, pCov->storageRv.bytes);

    int16_t flags[TRACK_UTIL_MAX_ROWS] = {};
    int32_t excluded = 0;
    for (int32_t i = 0; i < n; ++i) {
        flags[i] = pExclude != nullptr && pExclude[i] == 1 ? 1 : 0;
        // Only the first k rows can enter the design matrix, so only exclusions among them reduce
        // the row count given to the altitude decision.
        if (i < k) excluded += flags[i];
    }
    int32_t rowCount = k - excluded;
    int16_t altitudeRow = 0;
    uint8_t noReject = 0;
    FirstFixAltSatDecision(rowCount, t->altitudeAidingMode, 0, &rowCount, &altitudeRow, &noReject, rows);
    double p[3] = {pPosition[0], pPosition[1], pPosition[2]};
    double lla[3], altPoint[3], radius = 0.0;
    GetFFExtAltitude(t, p, lla, altPoint, t->altitudeAidingMode, &radius, k, 1, &altitudeRow);

    double predicted[TRACK_UTIL_MAX_ROWS] = {};
    double measured[TRACK_UTIL_MAX_ROWS] = {};
    float rates[kCtMaxRows] = {};
    double common = 0.0, clock = 0.0, dt = 0.0, sPrev = 0.0, x5 = 0.0;
    int32_t rc = VL_ERR_NO_SOLUTION;
    int32_t r = 0;
    bool converged = false;
    for (int32_t iteration = 0; iteration < kCtMaxIterations && !converged; ++iteration) {
        UpdateCBnPseudoRangeECEF(t->rowSatEcefPos, p, rows->entries, predicted, measured, rows->satClockTerm, n, flags,
                                 &common);
        pCov->m = static_cast<int16_t>(allRows);
        // The altitude weight sits on the diagonal just after the satellite rows, so the matrix is
        // emptied before each pass fills it again.
        MzeroD(pCov->Rv, allRows, allRows);
        SetR_FF(pCov, rows, flags);
        int32_t filled = 0;
        for (int32_t i = 0; i < k; ++i) {
            // Rows are packed without gaps, so from here on a matrix row number is no longer a
            // satellite index. The rates array follows the packed order too.
            if (flags[i] == 1) continue;
            const double* s = t->rowSatEcefPos[i];
            const double tau = measured[i] / kPseudoRangeLight;
            const double rate = rows->entries[i].rangeRate;
            // Range change during the signal's travel. At 21000 km the travel time is about 0.07
            // s, so a range rate of 800 m/s changes the range by some 56 m. It corrects only the
            // length that scales the direction vector.
            const double e = rate * tau;
            const double d = measured[i] + e;
            ++filled;
            for (int32_t c = 0; c < 3; ++c) pMat->H[filled][c + 1] = (p[c] - s[c]) / d;
            pMat->H[filled][4] = 1.0;
            // A time error shifts each range by its own rate: 10 ms at 800 m/s is 8 m. These
            // differences between satellites are what separate the time error from the clock bias,
            // whose column is the same for all of them.
            pMat->H[filled][5] = rate;
            // The states are those of the transmit time for the receiver's
            // time, so the misclosure is the time error's range change
            // alone; taking the travel-time term off it too (and adding the
            // mean travel time back to the step) cancels only on average
            // and leaves milliseconds of time error.
            pMat->Z[filled][1] = measured[i] - predicted[i];
            rates[filled - 1] = static_cast<float>(rate);
        }
        // The altitude row is always written; it takes part only when chosen.
        const int32_t a = filled + 1;
        // Treats altitude as a measured distance from the earth's centre along the direction of
        // altPoint. Clock and time do not affect that distance, hence the zeros in columns 4 and
        // 5.
        for (int32_t c = 0; c < 3; ++c) pMat->H[a][c + 1] = altPoint[c] / radius;
        pMat->H[a][4] = pMat->H[a][5] = 0.0;
        pMat->Z[a][1] = radius - Norm3(p);
        pCov->Rv[a][a] = kCtAltitudeWeight;
        rates[a - 1] = 0.0f;
        r = filled + (altitudeRow != 0 ? 1 : 0);

        // Without the altitude row r stops at the last satellite row, so the row written after it
        // stays outside the solve.
        pMat->m = static_cast<int16_t>(r);
        rc = CalcFirstFixLMS(pMat, pCov, 0, 0, 0, kCtSolved, 0);
        if (rc < 0) continue;
        // The position takes a step each pass, but clock and time are replaced whole: neither is
        // fed back into the ranges or satellite positions, so each pass estimates them in full and
        // not as an increment.
        for (int32_t c = 0; c < 3; ++c) p[c] += pMat->X[c + 1][1];
        clock = pMat->X[4][1];
        x5 = pMat->X[5][1];
        std::memcpy(pMat->lsqPosition, p, sizeof p);

        double z[kCtMaxRows];
        for (int32_t j = 0; j < r; ++j) z[j] = pMat->Z[j + 1][1];
        const double s = Spread(z, r);
        // Convergence is judged by how much the spread changes between passes, not by the size of
        // the position step. On the first pass sPrev is zero, so delta is the spread itself.
        const double delta = std::fabs(s - sPrev);
        // Refreshes the altitude point only while the spread is changing by a moderate amount:
        // below the band the position has settled, above it the position is still too rough.
        if (delta > kCtUpdateLow && delta < kCtUpdateHigh)
            GetFFExtAltitude(t, p, lla, altPoint, t->altitudeAidingMode, &radius, k, 0, &altitudeRow);
        // The time error must also be within kCtMaxStep. As x5 is the full estimate, this bounds
        // the total correction; a steady spread with a larger value keeps iterating.
        if (delta < kCtConverged && std::fabs(x5) < kCtMaxStep) {
            dt = x5;
            converged = true;
        }
        sPrev = s;
    }
    if (!converged) dt = 0.0;
    VlNavLsqErrEst(pMat, pCov, kCtSolved, 0, t);
    // Holds the raw last estimate even without convergence, whereas pTime then gets zero.
    if (pTimeQuality != nullptr) pTimeQuality[1] = x5;
    double spread = sPrev;
    // With more than five rows, the part of each misclosure explained by the time error is taken
    // off before the spread is measured. The altitude row has rate zero and is unchanged. With
    // five rows or fewer the last pass's spread stands.
    if (r > 5) {
        double v[kCtMaxRows];
        for (int32_t j = 0; j < r; ++j) v[j] = pMat->Z[j + 1][1] - rates[j] * dt;
        spread = Spread(v, r);
    }
    if (qualityFlag == 1 && pTimeQuality != nullptr) CalcCoarseTimeTQual(pMat, kCtSolved, pTimeQuality);
    if (pTime != nullptr) *pTime = dt;
    // Each pass refreshes common along with the ranges and solves the clock relative to it, so the
    // full bias is the sum of both.
    if (pClockBias != nullptr) *pClockBias = clock + common;
    if (pSpread != nullptr) *pSpread = spread;
    std::memcpy(pPosition, p, sizeof p);
    return rc;
}

// Inverts the transposed design matrix times itself and takes the root of element 5,5: seconds of
// time error per metre of range error, from geometry alone, without the weights in Rv. It reads H
// and m as the last solve left them, so it must run before either is reused.
int32_t CalcCoarseTimeTQual(TrackKalmanMatrices* pMat, int32_t solved, double* pTimeQuality)
{
    const int32_t m = pMat->m;
    // Set first, so that every failure below leaves this marker in place.
    pTimeQuality[0] = kCtNoTimeQuality;
    // With fewer rows than unknowns the product would be singular. Element 5,5 also has to exist,
    // hence the lower bound on solved.
    if (m < solved || m > kCtMaxRows || solved < kCtSolved) return VL_ERR_NO_SOLUTION;
    VlRowMatrix ht = dmatrix2(solved, m, pMat->storageHt.bytes);
    VlRowMatrix n = dmatrix2(solved, solved, pMat->storageNinv.bytes);
    VlRowMatrix b = dmatrix2(solved, 1, pMat->storageKnu.bytes);
    MTransposeD(ht, pMat->H, m, solved);
    MMultD(n, ht, pMat->H, solved, m, m, solved);
    // The elimination needs a right-hand side, but only the inverse left in n is used, so zeros
    // will do.
    MzeroD(b, solved, 1);
    const int32_t rc = gaussjD(n, solved, b, 1);
    if (rc >= 0 && n[5][5] >= 0.0) pTimeQuality[0] = std::sqrt(n[5][5]);
    return rc;
}

// Solves a first fix for each of count time offsets centred on baseTime and records its error in
// pQuality. With single set to 1 it also moves enuOriginEcef to the solved position, whatever the
// return code, and stores the clock bias; otherwise it can report the index of the smallest error.
// pSaved must hold the unshifted satellite positions. The return code is that of the last offset
// tried.
int32_t OffBoardTimeIteration(VlNavEngineFields* pEngine, TrackKalmanCovariances* pCov, TrackKalmanMatrices* pMat,
                              const double (*pSaved)[3], int32_t count, double step, double baseTime, double* pQuality,
                              int16_t* pBest, uint8_t single)
{
    if (pEngine == nullptr || pEngine->pTracking == nullptr || count < 1) return VL_ERR_NO_SOLUTION;
    VlTracking* t = pEngine->pTracking;
    int32_t n = t->rows.usedCount;
    if (n > static_cast<int32_t>(kCtSavedSats)) n = kCtSavedSats;
    int32_t rc = VL_ERR_NO_SOLUTION;
    double position[3] = {};
    double clock = 0.0;
    for (int32_t h = 0; h < count; ++h) {
        // Five offsets of 1 ms run from -2 to +2 ms around baseTime; four run from -2 to +1. With
        // a count of one the step drops out and baseTime itself is tried.
        const double offset = (h - count / 2) * step + baseTime;
        for (int32_t i = 0; i < n; ++i)
            for (int32_t c = 0; c < 3; ++c) t->rowSatEcefPos[i][c] = pSaved[i][c] + offset * t->rowSatEcefVel[i][c];
        // Each offset starts from the same origin, so no result depends on the offset tried before
        // it.
        std::memcpy(position, t->enuOriginEcef, sizeof position);
        double error = 0.0;
        rc = SolveFirstFix(pEngine, pMat, pCov, position, &clock, &error, 0);
        pQuality[h] = error;
    }
    // Puts the unshifted positions back, since later steps such as the velocity solution read the
    // same rows.
    for (int32_t i = 0; i < n; ++i) std::memcpy(t->rowSatEcefPos[i], pSaved[i], sizeof pSaved[i]);
    if (single == 1) {
        // The caller's array has a second element for the clock bias.
        std::memcpy(t->enuOriginEcef, position, sizeof position);
        pQuality[1] = clock;
        return rc;
    }
    double best = 1e9;
    if (pBest != nullptr) {
        *pBest = 0;
        for (int32_t h = 0; h < count; ++h) {
            // The strict comparison keeps the earliest of equal errors; if none is below 1e9 the
            // index stays 0.
            if (pQuality[h] < best) {
                best = pQuality[h];
                *pBest = static_cast<int16_t>(h);
            }
        }
    }
    return rc;
}

// Sets the verdict to 1 when there are enough satellites for the altitude mode: six in mode 1,
// five in mode 2, and in mode 4 five with a database height or six without. In any other mode it
// stays 0, which makes the whole-millisecond fix refuse. The return code reports only the database
// lookup.
int32_t CoarseTimeAltSatDecision(VlTracking* t, int32_t satCount, int32_t altitudeMode, const double* pEcef,
                                 uint8_t* pVerdict)
{
    *pVerdict = 0;
    int32_t rc = 0;
    switch (altitudeMode) {
        case 1:
            *pVerdict = satCount >= 6;
            break;
        case 2:
            *pVerdict = satCount >= 5;
            break;
        case 4: {
            bool height = false;
            if (t->heightDatabase != nullptr) {
                double lla[3];
                Ecef2LlaC(pEcef, lla);
                // The conversion yields radians, while the database is queried in degrees.
                const VlHeightPosition query = {lla[0] * 180.0 / std::numbers::pi, lla[1] * 180.0 / std::numbers::pi,
                                                lla[2]};
                int16_t h = 0, quality = -1;
                rc = VlHeightDatabaseGet(t->heightDatabase, &query, &h, &quality);
                // The starting quality of -1 has the same bits as 0xFFFF, so a lookup that leaves
                // it untouched also counts as no height.
                height = rc >= 0 && static_cast<uint16_t>(quality) != 0xFFFF;
            }
            *pVerdict = satCount >= (height ? 5 : 6);
            break;
        }
        default:
            break;
    }
    return rc;
}

// Solves the velocity around enuOriginEcef, so the position must be settled first. On failure the
// velocity and drift are zeroed and pHeading is not written, so the caller must initialise it.
int32_t CoarseTimeVelocitySolution(VlTracking* t, double* pHeading)
{
    // Keeps residuals of an earlier epoch out of the counts taken below.
    std::memset(t->velResiduals, 0, sizeof t->velResiduals);
    int32_t n = t->rows.usedCount;
    if (n > static_cast<int32_t>(TRACK_UTIL_MAX_ROWS)) n = TRACK_UTIL_MAX_ROWS;
    for (int32_t i = 0; i < n; ++i)
        ConvertSatPosVelEcef2Enu2(t->rowSatEcefPos[i], t->rowSatEcefVel[i], t->enuOriginEcef, t->rowSatLocalPos[i],
                                  t->rowSatLocalVel[i]);
    double drift = 0.0;
    int16_t accepted = 0;
    int16_t rejected = 0;
    const int32_t rc = SolveFirstFixVelocityGetVel_a2(t, &drift, &accepted, 1, &t->velTraject, 0, 2.0f, &rejected, 3);
    auto clear = [&] {
        for (uint32_t e : {VL_TRAJECT_VEL_NORTH, VL_TRAJECT_VEL_EAST, VL_TRAJECT_VEL_UP, VL_TRAJECT_DRIFT})
            t->velTraject.e[e] = 0.0;
    };
    if (rc < 0 || accepted == 0) {
        clear();
        return VL_ERR_NO_SOLUTION;
    }
    double ratio = 0.0;
    int16_t low = 0, high = 0, tooFast = 0;
    HandleVelocitySituationUtil(t, &ratio, &low, &high, &t->velTraject, &tooFast);
    // Accepts the velocity with at least four low or five high residual counts, provided the
    // vertical part is not dominant and the speed is plausible.
    if ((low > 3 || high > 4) && ratio < 2.5 && tooFast == 0) {
        if (t->driftStoreBlock == 0) {
            t->clockDriftD = t->velTraject.e[VL_TRAJECT_DRIFT];
            t->driftStored = 1;
        }
        *pHeading = 90.0 - std::atan2(t->velTraject.e[VL_TRAJECT_VEL_NORTH], t->velTraject.e[VL_TRAJECT_VEL_EAST]) *
                               180.0 / std::numbers::pi;
        return VL_OK;
    }
    // A rejected velocity may still supply the clock drift, but only when none is stored yet; an
    // accepted one replaces a stored drift. This has to come before clear(), which zeroes the
    // drift.
    if (t->driftStoreBlock == 0 && t->driftStored == 0) {
        t->clockDriftD = t->velTraject.e[VL_TRAJECT_DRIFT];
        t->driftStored = 1;
    }
    clear();
    return VL_ERR_NO_SOLUTION;
}

// The third parameter is ignored. The sizes in pMat and pCov->m are starting values that the
// five-quantity solve sets again for its own rows.
int32_t SetOffBoardSolMatrixes(TrackKalmanCovariances* pCov, TrackKalmanMatrices* pMat, int32_t, int32_t sats)
{
    const int16_t cols = static_cast<int16_t>(sats < KAL_MAX_ROWS ? sats : KAL_MAX_ROWS);
    pCov->n = 12;
    pCov->m = cols;
    pMat->n = 12;
    pMat->m = cols;
    return VL_OK;
}

// Marks the fix valid before the quality control has run; a refusal there overwrites the status
// afterwards.
void ReportOffBoardResult(VlTracking* t, NavFixRecord* pFix, double time, double heading)
{
    pFix->status = NAV_FIX_STATUS_VALID;
    pFix->time = t->epochTime;
    double lla[3];
    Ecef2LlaC(t->enuOriginEcef, lla);
    // Latitude and longitude are stored in radians, the heading in degrees.
    pFix->latitude = lla[0];
    pFix->longitude = lla[1];
    pFix->altitude = lla[2];
    pFix->ecefX = t->enuOriginEcef[0];
    pFix->ecefY = t->enuOriginEcef[1];
    pFix->ecefZ = t->enuOriginEcef[2];
    pFix->velNorth = t->velTraject.e[VL_TRAJECT_VEL_NORTH];
    pFix->velEast = t->velTraject.e[VL_TRAJECT_VEL_EAST];
    pFix->velUp = t->velTraject.e[VL_TRAJECT_VEL_UP];
    // The velocity solution gives headings from -90 to 270, so one turn is enough: due west
    // arrives as -90 and becomes 270.
    if (heading < 0.0) heading += 360.0;
    if (heading >= 360.0) heading -= 360.0;
    pFix->heading = heading;
    pFix->clockBias = time;
    pFix->pdop = pFix->pdop2 = t->pdopTrack;
    pFix->hdop = t->velHdop;
    pFix->vdop = t->vdopTrack;
    pFix->vdopLessOne = t->vdopNoAlt;
    const int32_t n = t->rows.count < static_cast<int16_t>(NAV_FIX_MAX_PRNS) ? t->rows.count : NAV_FIX_MAX_PRNS;
    pFix->satsUsed = static_cast<int16_t>(n);
    for (int32_t i = 0; i < n; ++i) pFix->usedPrns[i] = t->rows.entries[i].prn;
}

// Solves again with the satellites moved by the whole milliseconds; what is left of the time error
// shows up in the clock bias and is taken off in pTime. With -0.013 s and a bias of about 3000 m,
// or 0.01 ms, the time is -0.01301 s. The fix is refused if the error exceeds kCtQualityLimit or
// the altitude verdict is 0.
int32_t VlCoarseTimeFixAtWholeMs(VlNavEngineFields* pEngine, TrackKalmanCovariances* pCov, TrackKalmanMatrices* pMat,
                                 CoarseTimeSaved* pSaved, const double* pCoarse, double time, double* pTime)
{
    VlTracking* t = pEngine->pTracking;
    const double whole = VlCoarseTimeWholeMs(time);
    double quality[2] = {};
    const int32_t fixed =
        OffBoardTimeIteration(pEngine, pCov, pMat, pSaved->satEcef, 1, 0.0, whole, quality, nullptr, 1);
    pSaved->quality = quality[0];
    pSaved->clockBias = quality[1];
    uint8_t verdict = 0;
    CoarseTimeAltSatDecision(t, t->rows.count, t->altitudeAidingMode, t->enuOriginEcef, &verdict);
    *pTime = whole - pSaved->clockBias / kPseudoRangeLight;
    int32_t result = fixed;
    if (pSaved->quality > kCtQualityLimit || verdict == 0) {
        result = VL_ERR_NO_SOLUTION;
    } else if (fixed >= 0) {
        // An accepted fix reports the position of the five-quantity solve; the one solved here
        // serves as the check and for the altitude lookup above. After a refusal enuOriginEcef
        // keeps the position solved here.
        std::memcpy(t->enuOriginEcef, pCoarse, 3 * sizeof(double));
    }
    FirstFixERR_Hdop(t, pSaved->quality);
    return result;
}

CoarseTimeSaved* VlCoarseTimeSave(VlTracking* t)
{
    // The saved states live in the navigation pad; a short pad is refused.
    if (t->workPad == nullptr || t->workPadSize < sizeof(CoarseTimeSaved)) return nullptr;
    // The result points into the context's pad, so the caller must not free it, and it holds only
    // until something else writes to the pad.
    CoarseTimeSaved* saved = reinterpret_cast<CoarseTimeSaved*>(t->workPad);
    int32_t n = t->rows.usedCount;
    if (n > static_cast<int32_t>(kCtSavedSats)) n = kCtSavedSats;
    for (int32_t i = 0; i < n; ++i) std::memcpy(saved->satEcef[i], t->rowSatEcefPos[i], sizeof saved->satEcef[i]);
    return saved;
}

int32_t FindCoarseTimeFFix(VlNavEngineFields* pEngine, TrackKalmanCovariances* pCov, TrackKalmanMatrices* pMat,
                           double* pTime, double* pHeading)
{
    if (pEngine == nullptr || pEngine->pTracking == nullptr) return VL_ERR_ARGUMENT;
    VlTracking* t = pEngine->pTracking;
    CoarseTimeSaved* saved = VlCoarseTimeSave(t);
    if (saved == nullptr) return VL_ERR_NO_SOLUTION;
    double p[3];
    // The solve works on a copy, so enuOriginEcef is still the original starting point when the
    // whole-millisecond fix begins.
    std::memcpy(p, t->enuOriginEcef, sizeof p);
    double time = 0.0, tq[2] = {};
    const int32_t coarse =
        SolveFirstFixCoarseTime(t, pMat, pCov, nullptr, 0, p, &saved->clockBias, &saved->quality, &time, tq);
    // With four rows or fewer the solve has returned without a time or position, so its error is
    // passed on. With more rows the outcome is decided by the steps below.
    if (t->rows.usedCount <= 4) return coarse;
    int32_t result = VlCoarseTimeFixAtWholeMs(pEngine, pCov, pMat, saved, p, time, pTime);
    // The velocity is solved even if the position was refused, so its drift can still be stored.
    // Its failure fails the fix unless one of the two mode flags is set.
    if (CoarseTimeVelocitySolution(t, pHeading) != 0 && t->coarseModeFlag13 == 0 && t->coarseModeFlag16 == 0)
        result = VL_ERR_NO_SOLUTION;
    return result;
}

namespace {

constexpr int16_t kCtBlocked = -1;
constexpr uint16_t kCtQcEpochLimit = 29;
constexpr uint32_t kCtStatusQcRefused = 5;

// A refusal by the quality control: status 5 while it holds the position off.
int32_t RefuseByQc(VlNavEngineFields* e, NavFixRecord* pFix)
{
    if (e->positionOff == 1) {
        pFix->status = kCtStatusQcRefused;
        VL_LOG(VLLOG_DEBUG1, VLLOG_SUBSYS_NAV, "No OffBoard Navigation Solution due QC !");
    }
    return VL_ERR_NO_SOLUTION;
}

}  // namespace

// Sets the record to no fix before the other checks, so each later exit leaves a defined status.
// With four rows or fewer it also blocks filterState, and later calls are refused until that state
// is changed elsewhere.
int32_t VlCoarseTimeEntryChecks(VlNavEngineFields* e)
{
    if (e == nullptr || e->pTracking == nullptr || e->pTracking->fixRecord == nullptr) return VL_ERR_NO_SOLUTION;
    VlTracking* t = e->pTracking;
    t->fixRecord->status = NAV_FIX_STATUS_NO_FIX;
    if (t->filterState == kCtBlocked) return VL_ERR_NO_SOLUTION;
    if (t->rows.count <= 4) {
        t->filterState = kCtBlocked;
        return VL_ERR_NO_SOLUTION;
    }
    TrackKalmanCovariances* pCov = &t->kalmanCovariances;
    TrackKalmanMatrices* pMat = &t->kalmanMatrices;
    SetOffBoardSolMatrixes(pCov, pMat, pCov->m > 4 ? pCov->m : 4, t->rows.count);
    if (pMat->m <= 0 || pCov->m <= 0) {
        t->filterState = t->filterStateCause = kCtBlocked;
        return VL_ERR_NO_SOLUTION;
    }
    return VL_OK;
}

// Runs one epoch: entry checks, fix, report, then quality control. An accepted epoch returns
// previousResult unchanged.
int32_t CoarseTimeFFixSolution(void*, void* pContext, int32_t previousResult)
{
    VlNavEngineFields* e = static_cast<VlNavEngineFields*>(pContext);
    if (VlCoarseTimeEntryChecks(e) != VL_OK) return VL_ERR_NO_SOLUTION;
    VlTracking* t = e->pTracking;
    NavFixRecord* pFix = t->fixRecord;
    TrackKalmanCovariances* pCov = &t->kalmanCovariances;
    TrackKalmanMatrices* pMat = &t->kalmanMatrices;
    double time = 0.0, heading = 0.0;
    if (FindCoarseTimeFFix(e, pCov, pMat, &time, &heading) < 0) return RefuseByQc(e, pFix);
    ReportOffBoardResult(t, pFix, time, heading);
    VlNav34SvQualityControl(e);
    if (e->positionOff != 0) {
        ++e->qcEpochCounter;
        // Starting from zero, the first 29 withheld epochs end here; the 30th clears the hold and
        // the counter and lets the fix through.
        if (e->qcEpochCounter <= kCtQcEpochLimit) return e->positionOff == 1 ? RefuseByQc(e, pFix) : previousResult;
        e->qcEpochCounter = 0;
        e->qcHold = 0;
        e->positionOff = 0;
    } else {
        // The DOP check runs only when the first control did not object, so an epoch that ends a
        // hold skips it.
        VlNavQualityControlByDop(e);
        if (e->positionOff != 0) return RefuseByQc(e, pFix);
    }
    // Reached only by an accepted fix; refused and held epochs return earlier and keep their clock
    // biases and history.
    t->clockBiasS = t->clockBiasM = t->clockBiasCopy = 0.0;
    ClearNavHistory(t->navHistory);
    return previousResult;
}

namespace {

constexpr VlStateMachineState kCoarseTimeStates[] = {
    VlCoarseTimeState(PrepareForNavSolutionCalculation, "PrepareForNavSolutionCalculation"),
    VlCoarseTimeState(TrackingNavSolutionKalInit, "TrackingNavSolutionKalInit"),
    VlCoarseTimeState(CoarseTimeFFixSolution, "CoarseTimeFFixSolution"),
};
// Ends in the same fix step as the table above but leaves out the filter initialisation.
constexpr VlStateMachineState kOffBoardStates[] = {
    VlCoarseTimeState(PrepareForNavSolutionCalculation, "PrepareForNavSolutionCalculation"),
    VlCoarseTimeState(CoarseTimeFFixSolution, "CoarseTimeFFixSolution"),
};

}  // namespace

// The count is taken from the table's size, so adding a state there needs no change here.
const VlStateMachine CoarseTimeNavSolutionSM = {
    .name = "CoarseTimeNavSolutionSM",
    .pStates = kCoarseTimeStates,
    .numStates = sizeof kCoarseTimeStates / sizeof kCoarseTimeStates[0],
};

const VlStateMachine OffBoardNavSolutionSM = {
    .name = "OffBoardNavSolutionSM",
    .pStates = kOffBoardStates,
    .numStates = sizeof kOffBoardStates / sizeof kOffBoardStates[0],
};
