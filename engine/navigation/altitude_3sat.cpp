/*
 * Replaces a held altitude that may have drifted with one fitted through many least-squares fixes.
 * Each epoch passes through HandleAltitudeAfter3SatsTrack, which stores a fix in a ring while the
 * state is improved or requested and, once enough good epochs are held, runs the regression and
 * hands a trusted result to AdoptRegressionAltitude. Adoption ends in NeedCalcAltClear, which
 * empties the ring and moves the state on. The summary left by one regression is what
 * NeedCalcAltDecision later measures new geometry against, so state, done, summary and ring belong
 * together.
 */
#include "engine/navigation/altitude_3sat.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/navigation/ff_prediction.h"
#include "engine/navigation/first_fix_velocity.h"
#include "engine/navigation/irls.h"
#include "engine/navigation/lsq_first_fix.h"
#include "engine/navigation/wgs84.h"
#include "engine/runtime/status.h"
#include "engine/runtime/work_pad.h"

namespace {

constexpr double kMinError = 7.0;  // m
constexpr double kMaxError = 20.0;
constexpr double kMaxVdop = 50.0;
constexpr double kMinSpeed = 2.0;            // m/s
constexpr double kConstantModelSpan = 40.0;  // s
constexpr double kLowSnr = 18.0;             // dB-Hz

// Number of valid ring entries. writeCount runs past the ring size to keep the write position, so
// it must be clamped before it serves as an entry count.
int32_t Buffered(const VlAltitudeAfter3Sats* a)
{
    return std::min<int32_t>(std::max<int32_t>(a->writeCount, 0), kAltBufferSize);
}

// Rounded to the nearest integer, halves away from zero.
int32_t RoundHalfAway(double x)
{
    return static_cast<int32_t>(std::round(x));
}

// Overwrites the whole matrix, so the old cross-covariances between states vanish along with the
// old variances. Indices are 1-based.
void DiagonalPrv(VlTracking* t, double value)
{
    VlRowMatrix P = t->kalmanCovariances.Prv;
    if (P == nullptr) return;
    for (int32_t i = 1; i <= KAL_STATES; ++i)
        for (int32_t j = 1; j <= KAL_STATES; ++j) P[i][j] = i == j ? value : 0.0;
}

}  // namespace

// An empty set is no error: the mean becomes 0 and the result is VL_OK.
int32_t CalcMeanSnrOfSnap(const RawResults* pSet, float* pMean)
{
    if (pSet == nullptr || pMean == nullptr) return VL_ERR_ARGUMENT;
    const int32_t n = std::min<int32_t>(pSet->count, VL_RAW_RESULTS_MAX);
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) sum += pSet->measurements[i].snr;
    *pMean = n > 0 ? static_cast<float>(sum / n) : 0.0f;
    return VL_OK;
}

// Reads slots 0 to count - 1 rather than walking back from the newest entry. That covers the right
// entries because the ring fills from slot 0, and once it has wrapped all 55 slots count.
int32_t CalcMeanSnrOfBuffer(const VlAltBufferEntry* pBuffer, int32_t count, float* pMean)
{
    if (pBuffer == nullptr || pMean == nullptr) return VL_ERR_ARGUMENT;
    count = std::min(count, kAltBufferSize);
    double sum = 0.0;
    for (int32_t i = 0; i < count; ++i) sum += pBuffer[i].meanSnr;
    *pMean = count > 0 ? static_cast<float>(sum / count) : 0.0f;
    return VL_OK;
}

int32_t NeedCalcAltDecision(VlTracking* t, VlAltitudeAfter3Sats* a)
{
    if (t == nullptr || a == nullptr) return VL_ERR_ARGUMENT;
    if (a->done != 1 || a->state == kAltRegImproved || a->state == kAltRegRequested) return VL_OK;
    const int32_t sats = t->rows.count;
    // Reopens a finished regression for more satellites than its rounded mean, or for a VDOP under
    // half its low mean. With a low mean of 1.0 and an unchanged count of 6, a VDOP of 0.4 reopens
    // it and 0.6 does not.
    if (sats > a->summary.meanSatellites || (t->vdopNoAlt < 0.5 * a->summary.lowVdopMean && sats > 3)) {
        a->done = 0;
        a->state = kAltRegImproved;
        // Raises the epoch counts that CheckAltitudeQualityExitReg demands.
        a->improvementStart = 1;
        a->summary = {};
    }
    return VL_OK;
}

int32_t NeedCalcAltClear(VlTracking* t, VlAltitudeAfter3Sats* a)
{
    if (t == nullptr || a == nullptr) return VL_ERR_ARGUMENT;
    // A request ends as done, graded by the present geometry: 7 satellites at VDOP 1.2 give
    // kAltRegDone, 5 satellites give kAltRegDoneWeak at any VDOP. An improvement run returns to
    // idle and leaves done alone.
    if (a->state == kAltRegRequested) {
        a->state = (t->vdopNoAlt > 2.5 || t->rows.count <= 5) ? kAltRegDoneWeak : kAltRegDone;
        a->done = 1;
    } else if (a->state == kAltRegImproved) {
        a->state = kAltRegIdle;
    }
    std::memset(a->buffer, 0, sizeof a->buffer);
    a->writeCount = 0;
    return VL_OK;
}

int32_t CheckAltitudeQualityExitReg(const VlTracking* t, const VlAltitudeAfter3Sats* a)
{
    if (t == nullptr || a == nullptr || t->externalAltitudeValid == 1) return 0;
    const int32_t n = Buffered(a);
    double inverse = 0.0;
    int32_t more = 0, five = 0;
    for (int32_t i = 0; i < n; ++i) {
        // The floor keeps a zero VDOP from dividing by zero.
        const double v = a->buffer[i].vdop > 1e-9 ? a->buffer[i].vdop : 1e-9;
        inverse += 1.0 / v;
        if (a->buffer[i].satellites > 5) ++more;
        if (a->buffer[i].satellites == 5) ++five;
    }
    if (inverse <= 0.0) return 0;
    // Epochs combine like parallel resistors: 13 epochs at VDOP 3 give 3 / 13 = 0.23. The early
    // return above keeps an empty buffer from reaching this division.
    const double combined = 1.0 / inverse;
    // After an improvement k is 2, so more than 14 epochs above five satellites are needed instead
    // of more than 12.
    const int32_t k = 2 * a->improvementStart;
    if (combined < 1.0 && (more > k + 12 || more + five > k + 17 || more + five > 2 * (k + 10))) return 1;
    return 0;
}

// Fits differences from the newest entry, so the intercept at dt = 0 is the newest altitude's own
// error and is subtracted from it. The fit's result code is returned without stopping the other
// outputs, so a caller must test both it and *pBad.
int32_t CalcAltitudeByRegression(uint8_t* pPad, uint32_t padSize, const VlAltBufferEntry* pBuffer, int32_t newestIndex,
                                 int32_t epochsMinus1, double* pAltitude, int16_t* pBad,
                                 VlAltRegressionSummary* pSummary)
{
    if (pPad == nullptr || pBuffer == nullptr || pAltitude == nullptr || pBad == nullptr || pSummary == nullptr)
        return VL_ERR_ARGUMENT;
    // Ten epochs need 158464 + 8 * 9 = 158536 bytes. The full size equals the same formula at 54,
    // so a larger epochsMinus1, cut to 55 entries here, asks for no more.
    const int32_t n = std::min(epochsMinus1 + 1, kAltBufferSize);
    const uint32_t need =
        n > 54 ? kAltRegressionPadFull : kAltRegressionPadBase + 8u * static_cast<uint32_t>(std::max(epochsMinus1, 0));
    if (padSize < need || n < 3) return VL_ERR_NO_SOLUTION;
    uint8_t* cursor = pPad;
    uint32_t remaining = padSize;
    RankRegressionSet* s = nullptr;
    double* sorted = nullptr;
    if (VlWorkPadAllocate(&s, kRankRegressionSetBytes, &cursor, &remaining) != VL_OK ||
        VlWorkPadAllocate(&sorted, static_cast<uint32_t>(n) * sizeof(double), &cursor, &remaining) != VL_OK)
        return VL_ERR_NO_SOLUTION;

    // 1. Rows from the newest entry backwards.
    auto entry = [&](int32_t i) -> const VlAltBufferEntry& {
        // C++ keeps the sign in %, hence the second modulo: newest 2 and i = 5 give -3, which
        // becomes slot 52.
        return pBuffer[((newestIndex - i) % kAltBufferSize + kAltBufferSize) % kAltBufferSize];
    };
    const VlAltBufferEntry& newest = entry(0);
    double span = 0.0, sats = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        span = std::max(span, newest.time - entry(i).time);
        sats += entry(i).satellites;
    }
    // 2. A short stretch is fitted by a constant.
    const int32_t params = span <= kConstantModelSpan ? 1 : 2;
    if (VlRankSetLayout(s, n, params) != VL_OK) return VL_ERR_NO_SOLUTION;
    for (int32_t i = 0; i < n; ++i) {
        const double dt = newest.time - entry(i).time;
        const double da = newest.altitude - entry(i).altitude;
        if (params == 1) {
            s->H[i + 1][1] = 1.0;
        } else {
            s->H[i + 1][1] = dt;
            s->H[i + 1][2] = 1.0;
        }
        s->y[i + 1][1] = da;
        sorted[i] = da;
    }
    // 3. Robust spread about the median.
    std::sort(sorted, sorted + n);
    const double median = n % 2 == 1 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
    for (int32_t i = 0; i < n; ++i) sorted[i] = std::fabs(sorted[i] - median);
    std::sort(sorted, sorted + n);
    const double share = n < 10 ? 0.9 : (n < 20 ? 0.8 : 0.75);
    // For 30 epochs 0.75 * 30 = 22.5 rounds to 23, so the spread is the 23rd smallest deviation
    // and the 7 largest are ignored as outliers.
    int32_t rank = RoundHalfAway(n * share);
    if (rank < 2) rank = 2;
    const double spread = sorted[std::min(rank, n) - 1];

    // 4. The fit.
    double c[4] = {0.0, 0.0, 0.0, 0.0};
    const int32_t rc = CalcParamEstimateLinearRegression(s, n, &c[0], &c[1], &c[2], &c[3]);
    const double offset = params == 1 ? c[0] : c[1];
    *pAltitude = newest.altitude - offset;

    // 5. Trust by the satellite count and the signal.
    const double meanSats = n > 1 ? sats / n : sats;
    const double limit = meanSats < 5.0 ? 140.0 : (meanSats < 6.0 ? 120.0 : 100.0);
    int16_t bad = 0;
    // Written as a negation so that a NaN spread also counts as bad. A spread equal to the limit
    // is bad too.
    if (!(spread < limit)) {
        bad = 1;
    } else {
        float snr = 0.0f;
        CalcMeanSnrOfBuffer(pBuffer, n, &snr);
        // A weak mean signal is excused once more than 50 epochs back the fit.
        if (snr <= kLowSnr) bad = n <= 50 ? 1 : 0;
    }
    *pBad = bad;

    // 6. Summary: rounded mean count and the mean of the lowest 40 % VDOPs.
    pSummary->meanSatellites = static_cast<int16_t>(RoundHalfAway(meanSats));
    for (int32_t i = 0; i < n; ++i) sorted[i] = entry(i).vdop;
    std::sort(sorted, sorted + n);
    const int32_t low = static_cast<int32_t>(0.4 * n);
    double sum = 0.0;
    for (int32_t i = 0; i < low; ++i) sum += sorted[i];
    pSummary->lowVdopMean = static_cast<float>(sum / std::max(0.4 * n, 1.0));
    return rc;
}

int32_t AdoptRegressionAltitude(VlTracking* t, VlAltitudeAfter3Sats* a, double altitude)
{
    if (t == nullptr || a == nullptr) return VL_ERR_ARGUMENT;
    // At most 25 m off changes neither the hint nor the covariance, yet the run still ends and the
    // ring is cleared. Exactly 100 m is still adopted.
    const double delta = std::fabs(altitude - static_cast<double>(t->altitudeHintF));
    if (delta > 100.0) {
        // Too far to trust at once: reported, the held altitude stays.
        a->largeJump = 1;
        a->regressionAltitude = static_cast<float>(altitude);
        DiagonalPrv(t, 2500.0);
    } else if (delta > 25.0) {
        t->altitudeHintF = static_cast<float>(altitude);
        t->altitudeHintM = static_cast<int16_t>(altitude);
        a->regressionAltitude = static_cast<float>(altitude);
        DiagonalPrv(t, delta > 60.0 ? 1200.0 : 600.0);
    }
    return NeedCalcAltClear(t, a);
}

int32_t HandleAltitudeAfter3SatsTrack(VlNavEngineFields* pEngine, VlAltitudeAfter3Sats* a)
{
    if (pEngine == nullptr || pEngine->pTracking == nullptr || a == nullptr) return VL_ERR_ARGUMENT;
    VlTracking* t = pEngine->pTracking;
    // 1.
    NeedCalcAltDecision(t, a);
    if ((a->state != kAltRegImproved && a->state != kAltRegRequested) || t->rows.count <= 4 ||
        t->externalAltitudeValid != 0)
        return VL_OK;
    // 2.
    t->startupZeroing = 0;
    const int32_t savedMode = t->altitudeAidingMode;
    // Holds for the fix and the regression below; no return may be added before the saved mode is
    // put back.
    t->altitudeAidingMode = 1;

    // 3. A least-squares fix from the local origin.
    double position[3];
    std::memcpy(position, t->enuOriginEcef, sizeof position);
    double bias = t->clockBiasM, error = 0.0;
    int32_t rc = SolveFirstFix(pEngine, &t->kalmanMatrices, &t->kalmanCovariances, position, &bias, &error, 1);
    FirstFixERR_Hdop(t, std::max(error, kMinError));

    // 4. Only a good fix of a moving receiver enters the buffer.
    const double hdop = t->hdopNoAlt, vdop = t->vdopNoAlt;
    // The floors keep a tiny HDOP or error from making the product look better than 0.5 * 7 m.
    if (rc >= 0 && error < kMaxError && std::max(hdop, 0.5) * std::max(error, kMinError) < 1000.0 && vdop < kMaxVdop &&
        t->smoothedSpeed > kMinSpeed) {
        // 5.
        double lla[3];
        Ecef2LlaC(position, lla);
        const int32_t index = ((a->writeCount % kAltBufferSize) + kAltBufferSize) % kAltBufferSize;
        VlAltBufferEntry& e = a->buffer[index];
        e.satellites = t->rows.count;
        e.altitude = lla[2];
        e.time = t->epochTime.seconds + t->epochTime.nanoseconds * 1e-9;
        e.vdop = vdop;
        // Cleared first, since the slot may still hold the value of an overwritten epoch.
        e.meanSnr = 0.0f;
        if (t->epochRawResults != nullptr) CalcMeanSnrOfSnap(t->epochRawResults, &e.meanSnr);
        // The count keeps its place in the ring when it would leave 16 bits.
        int32_t next = a->writeCount + 1;
        // 30001 becomes 55 + 26 = 81: still slot 26, and still at least 55, so the ring goes on
        // counting as full.
        if (next > 30000) next = kAltBufferSize + next % kAltBufferSize;
        a->writeCount = static_cast<int16_t>(next);

        // 6.
        if (CheckAltitudeQualityExitReg(t, a) == 1) {
            double altitude = 0.0;
            // Starts as bad because the regression can return before writing it. After a bad
            // result the ring is kept, and the next accepted epoch tries again.
            int16_t bad = 1;
            rc = CalcAltitudeByRegression(t->workPad, t->workPadSize, a->buffer, index, Buffered(a) - 1, &altitude,
                                          &bad, &a->summary);
            if (rc >= 0 && bad == 0) AdoptRegressionAltitude(t, a, altitude);
        }
    }
    t->altitudeAidingMode = savedMode;
    return rc;
}
