// Divisions: the writer check, the newest slot's set-up, the Doppler rows
// and fit, the quality figure.
#include "engine/navigation/history_regression.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/navigation/wgs84.h"
#include "engine/runtime/log.h"
#include "engine/runtime/os/os_thread.h"
#include "engine/runtime/status.h"
#include "engine/runtime/work_pad.h"

namespace {

// Three consecutive pieces of the caller's work pad. The pointers own nothing and stay usable only
// as long as the pad does; a later carve of the same pad zeroes what they point at.
struct Carve {
    NavHistorySlot* slots;  // NAV_HISTORY_DEPTH copies, newest first
    float* times;           // s of week per copy (48 bytes)
    RankRegressionSet* set;
};

// Zeroes the pad before dividing it, so slot copies, times and the regression set start from zero
// in every call and nothing carries over except through the history. A null or short pad gives
// VL_ERR_NO_SOLUTION; otherwise the first allocation that fails decides the result and the later
// ones are skipped.
int32_t CarveRegression(uint8_t* pPad, uint32_t padSize, Carve* c)
{
    if (pPad == nullptr || padSize < TrackingRankResults_MemSize()) return VL_ERR_NO_SOLUTION;
    std::memset(pPad, 0, TrackingRankResults_MemSize());
    VlWorkPad pad = {.cursor = pPad, .remaining = TrackingRankResults_MemSize()};
    int32_t rc = VlWorkPadAllocate(&c->slots, static_cast<uint32_t>(NAV_HISTORY_DEPTH * sizeof(NavHistorySlot)), &pad);
    if (rc == VL_OK) rc = VlWorkPadAllocate(&c->times, 48, &pad);
    if (rc == VL_OK) rc = VlWorkPadAllocate(&c->set, static_cast<uint32_t>(sizeof(RankRegressionSet)), &pad);
    return rc;
}

float SlotTime(const NavHistorySlot& s)
{
    return static_cast<float>(s.results.time.seconds) + static_cast<float>(s.results.time.nanoseconds * 1e-9);
}

// The Doppler rows of one slot copy for its time offset dt (s).
void CalcRnkVel2D2(NavHistorySlot* s, float dt)
{
    // Walks the measurement records and takes the first regression row with the same PRN; a record
    // without a row is passed over. The slot is a pad copy, so the history sees these changes only
    // when the caller writes the copy back.
    NavRegressionArea& a = s->regression;
    const int32_t rows = std::min<int32_t>(a.rowCount, NAV_REGRESSION_ROWS);
    const int32_t count = std::min<int32_t>(s->results.count, VL_RAW_RESULTS_MAX);
    int32_t good = 0;
    for (int32_t u = 0; u < count; ++u) {
        const SVDataCoarse& rec = s->results.measurements[u];
        int32_t k = -1;
        for (int32_t j = 0; j < rows; ++j) {
            if (a.rows[j].prn == rec.prn) {
                k = j;
                break;
            }
        }
        if (k < 0) continue;
        NavRegressionRow& row = a.rows[k];
        // Exclusion is sticky: once -1 is stored and the copy written back, later epochs skip the
        // row too, whatever the record's rank word says then.
        if (rec.rankWord1 >= kRankOlder || row.dopplerExcluded == -1) {
            row.dopplerExcluded = -1;
            continue;
        }
        const double* p = a.satLocalPosition[k];
        const double* v = a.satLocalVelocity[k];
        const double r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        // Written as a negated test so that a NaN distance is excluded along with a zero one; both
        // would spoil the divisions below.
        if (!(r > 0.0)) {
            row.dopplerExcluded = -1;
            continue;
        }
        // The first two components are swapped: column 0 comes from p[1] and column 1 from p[0].
        // For p = (3, 4, 0) r is 5 and the row starts -0.8, -0.6, 0. CalcRegressionDoppler swaps
        // the solution back, so the two places must change together.
        row.dopplerRow[0] = static_cast<float>(-p[1] / r);
        row.dopplerRow[1] = static_cast<float>(-p[0] / r);
        row.dopplerRow[2] = static_cast<float>(-p[2] / r);
        // These columns let the first two velocity components change linearly with time. The
        // newest slot has dt 0, which makes them vanish there and ties the fitted velocity to the
        // newest epoch.
        row.dopplerRow[3] = dt * row.dopplerRow[0];
        row.dopplerRow[4] = dt * row.dopplerRow[1];
        row.dopplerWeight = a.dopplerWeightsEntered[k];
        // The satellite's own velocity along the line of sight is taken out of the measured range
        // rate, which leaves the receiver's motion and the clock drift for the fit.
        const float radial = static_cast<float>((v[0] * p[0] + v[1] * p[1] + v[2] * p[2]) / r);
        row.dopplerObservation = row.rangeRateFromDoppler - radial;
        ++good;
    }
    // FillHMatrix sizes its matrix from this count and emits rows by the same record-by-record
    // matching, so a change to the matching here has to be made there as well.
    a.dopplerGoodCount = static_cast<uint16_t>(good);
}

}  // namespace

// The first thread to call this becomes the owner of the history, with 0 standing for no owner
// yet. A call from another thread is logged and refused, and the owner stays as it was.
int32_t VlNavHistoryWriterCheck(VlTracking* pContext)
{
    if (pContext == nullptr) return VL_ERR_NO_SOLUTION;
    const uint32_t tid = VlOsThreadGetTid();
    if (pContext->historyWriterTid == 0) pContext->historyWriterTid = tid;
    if (pContext->historyWriterTid != tid) {
        VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_NAV, "navigation history written from thread %u, owner %u\r\n", tid,
               pContext->historyWriterTid);
        return VL_ERR_NO_SOLUTION;
    }
    return VL_OK;
}

// Fills the regression area of the newest history slot from the current epoch's satellites,
// working on a pad copy that is stored back whole at the end. The pad and the writer check come
// first, so a failure there leaves the history untouched.
int32_t InitRegression(VlTracking* pContext, uint8_t* pPad, uint32_t padSize, const double (*pSatLocalPos)[3],
                       const double (*pSatLocalVel)[3], const int16_t* pPrns, float altitude, VlHistory* pHistory,
                       const double* pVelWeights, const double* pPseudoRanges, const double* pReference, int32_t count,
                       uint8_t rangeFlag)
{
    Carve c{};
    if (CarveRegression(pPad, padSize, &c) != VL_OK) return VL_ERR_NO_SOLUTION;
    if (VlNavHistoryWriterCheck(pContext) != VL_OK) return VL_ERR_NO_SOLUTION;
    void* pRecord = nullptr;
    if (VlHistoryGet(pHistory, 0, &pRecord) != VL_OK || pRecord == nullptr) return VL_ERR_NO_SOLUTION;
    NavHistorySlot* pSlot = static_cast<NavHistorySlot*>(pRecord);
    std::memset(&pSlot->regression, 0, sizeof pSlot->regression);
    NavHistorySlot* copy = &c.slots[0];
    std::memcpy(copy, pSlot, sizeof *copy);
    // Too few satellites or a missing array is not an error: the slot goes back with a zeroed
    // regression area. Its row count of 0 keeps it from counting towards the two slots with rows
    // that CalcRegressionDoppler needs.
    if (count < 2 || pSatLocalPos == nullptr || pSatLocalVel == nullptr || pPrns == nullptr || pVelWeights == nullptr ||
        pPseudoRanges == nullptr || pReference == nullptr) {
        std::memcpy(pSlot, copy, sizeof *copy);
        return VL_OK;
    }
    NavRegressionArea& a = copy->regression;
    const int32_t rows = std::min<int32_t>(count, NAV_REGRESSION_ROWS);
    for (int32_t k = 0; k < rows; ++k) {
        std::memcpy(a.satLocalPosition[k], pSatLocalPos[k], sizeof a.satLocalPosition[k]);
        std::memcpy(a.satLocalVelocity[k], pSatLocalVel[k], sizeof a.satLocalVelocity[k]);
        a.rows[k].prn = pPrns[k];
        a.dopplerWeightsEntered[k] = static_cast<float>(pVelWeights[k]);
        // The default range weight stands until a measurement record with the same PRN replaces it
        // further down.
        a.rangeWeightsEntered[k] = kRangeWeightDefault;
        a.rows[k].rangeWeight = kRangeWeightDefault;
        a.pseudoRange[k] = pPseudoRanges[k];
    }
    std::memcpy(a.referenceEcef, pReference, sizeof a.referenceEcef);
    a.rowCount = static_cast<uint16_t>(rows);
    // Provisional value; CalcRnkVel2D2 recounts the rows that are really usable before the Doppler
    // matrix is sized.
    a.dopplerGoodCount = static_cast<uint16_t>(rows);
    a.rangeRowCount = rangeFlag != 0 ? static_cast<uint16_t>(rows) : 0;
    a.altitude = altitude;
    a.rangeFlag = rangeFlag;
    const int32_t records = std::min<int32_t>(copy->results.count, VL_RAW_RESULTS_MAX);
    for (int32_t k = 0; k < rows; ++k) {
        const int16_t prn = a.rows[k].prn;
        // Rows with a PRN outside 1 to 32 keep the default range weight and the zero range rate
        // from the cleared area.
        if (prn < 1 || prn > 32) continue;
        for (int32_t u = 0; u < records; ++u) {
            const SVDataCoarse& rec = copy->results.measurements[u];
            if (rec.prn != prn) continue;
            a.rows[k].rangeRateFromDoppler = rec.doppler * kDopplerToRangeRate;
            // A negative ratio is raised to 0 first, since its square root would be NaN. A value
            // of 36 gives weight 6; a weight of 0 is handled later by the lower limit in
            // FillHMatrixR.
            const float w = std::sqrt(std::max(rec.snr, 0.0f));
            a.rows[k].rangeWeight = w;
            a.rangeWeightsEntered[k] = w;
            break;
        }
    }
    // A new epoch starts unranked; the fits set these words when they reject a measurement.
    for (int32_t u = 0; u < records; ++u)
        copy->results.measurements[u].rankWord1 = copy->results.measurements[u].rankWord2 = 0;
    std::memcpy(pSlot, copy, sizeof *copy);
    return VL_OK;
}

// Builds the Doppler system with 1-based rows, oldest slot first and newest last. pBoundaries
// receives the last row before slot 1, the last row before slot 0 and the number of data rows.
// Three slots with 5, 6 and 7 good rows, oldest first, give boundaries 5, 11 and 18 and 21 rows in
// total.
int32_t FillHMatrix(RankRegressionSet* s, const NavHistorySlot* pSlots, int32_t slotCount, int16_t factorFlag,
                    int16_t* pBoundaries)
{
    int32_t data = 0;
    for (int32_t k = 0; k < slotCount; ++k) data += pSlots[k].regression.dopplerGoodCount;
    const int32_t rows = data + 3;
    // With six unknowns the total must be at least 9 rows. Three of them are the constraints
    // below, so at least 6 Doppler rows are needed.
    if (rows > kRankMaxRows || 6 >= rows - 2) return VL_ERR_NO_SOLUTION;
    VlRankSetLayout(s, rows, 6);
    int32_t r = 0;
    for (int32_t k = slotCount - 1; k >= 0; --k) {
        if (k == 1 && pBoundaries != nullptr) pBoundaries[0] = static_cast<int16_t>(slotCount >= 3 ? r : 0);
        if (k == 0 && pBoundaries != nullptr) pBoundaries[1] = static_cast<int16_t>(r);
        const NavRegressionArea& a = pSlots[k].regression;
        const int32_t count = std::min<int32_t>(pSlots[k].results.count, VL_RAW_RESULTS_MAX);
        // Rows in measurement-record order, as the ranking matches them.
        for (int32_t u = 0; u < count && r < data; ++u) {
            for (int32_t j = 0; j < std::min<int32_t>(a.rowCount, NAV_REGRESSION_ROWS); ++j) {
                const NavRegressionRow& row = a.rows[j];
                if (row.prn != pSlots[k].results.measurements[u].prn) continue;
                if (row.dopplerExcluded != -1) {
                    ++r;
                    for (int32_t c = 0; c < 5; ++c) s->H[r][c + 1] = row.dopplerRow[c];
                    s->H[r][6] = 1.0;
                    s->y[r][1] = row.dopplerObservation;
                    // A weight that is zero or negative counts as 1, which keeps the division
                    // below defined. The factor is the reciprocal of the weight: weight 4 with
                    // factorFlag 0 gives 0.5 / 4 = 0.125.
                    const double w = row.dopplerWeight > 0.0f ? row.dopplerWeight : 1.0f;
                    s->rowFactor[r][1] = (factorFlag != 0 ? 1.0 : 0.5) / w;
                    // The matrices count from 1 but these index arrays from 0, hence r - 1.
                    // rowRecord holds the measurement record's index here, while FillHMatrixR
                    // stores the regression row's index in the same array.
                    s->rowSlot[r - 1] = static_cast<int8_t>(k);
                    s->rowRecord[r - 1] = static_cast<int8_t>(u);
                }
                break;
            }
        }
    }
    s->dataRows = static_cast<int16_t>(r);
    // Three extra equations pull unknowns 3, 4 and 5 towards zero: the vertical velocity and the
    // two horizontal rates of change. They steady the fit when the Doppler rows say little about
    // these; the horizontal velocity and the drift get no such pull.
    for (int32_t c = 0; c < 3; ++c) {
        const int32_t row = r + 1 + c;
        for (int32_t j = 1; j <= 6; ++j) s->H[row][j] = 0.0;
        s->H[row][3 + c] = 1.0;
        s->y[row][1] = 0.0;
        s->rowFactor[row][1] = 1.0;
    }
    // Set again from the rows really written, so that the constraints directly follow the last
    // data row even if fewer rows were found than counted.
    s->rows = static_cast<int16_t>(r + 3);
    if (pBoundaries != nullptr) pBoundaries[2] = static_cast<int16_t>(r);
    return VL_OK;
}

// Runs the Doppler fit in its required order: the matrix first, then the sigma matrix, the static
// check and the iteration. Ranks are derived only from a converged solution, so residuals of an
// unfinished fit reject no measurement.
int32_t WeigthedLMSMngr(RankRegressionSet* s, NavHistorySlot* pSlots, int16_t factorFlag, int32_t slotCount,
                        int16_t* pBoundaries)
{
    if (s == nullptr || pSlots == nullptr) return VL_ERR_NO_SOLUTION;
    const int32_t rc = FillHMatrix(s, pSlots, slotCount, factorFlag, pBoundaries);
    if (rc != VL_OK) return rc;
    CreateSigmaMatrix(s, pSlots, 0, 0);
    int16_t isStatic = 0;
    CheckStdDelVel(s, &isStatic);
    // A static result ends the work successfully here, with neither iteration nor ranking.
    if (isStatic != 0) return VL_OK;
    int16_t converged = 0;
    const int32_t result = WeigthedLMSIteration(s, pSlots, 0, &converged, 0, 0, slotCount, 0);
    if (result >= 0 && converged != 0) CalcRankfromEpsilonD(s, pSlots);
    return result;
}

// Turns the residuals into one quality figure: the mean absolute residual times the square root of
// the largest diagonal element of M after LMSInvert. Residuals 0.2, 0.4 and 0.6 with a largest
// element of 0.25 give 0.5 * 0.4 = 0.2. pResiduals needs room for up to 89 values and is filled
// even when the inversion fails.
int32_t CalcRegresionQual(RankRegressionSet* s, double* pResiduals, double* pQuality)
{
    const int32_t n = std::clamp<int32_t>(s->rows, 1, 89);
    double sum = 0.0;
    for (int32_t i = 1; i <= n; ++i) {
        double e = std::fabs(s->eps[i][1]);
        if (e > kRegressionEpsClamp) {
            e = kRegressionEpsClamp;
            // The limit is written back into the set as a positive value, so code that needs the
            // raw or signed residuals has to run before this function.
            s->eps[i][1] = e;
        }
        pResiduals[i - 1] = e;
        sum += e;
    }
    const double mean = sum / n;
    const int32_t rc = LMSInvert(s->H, s->Ht, s->scratch, s->y, s->M, s->HtWy, s->Hx, s->rows, s->params);
    if (rc < 0) return VL_ERR_NO_SOLUTION;
    double largest = 0.0;
    for (int32_t j = 1; j <= s->params; ++j) largest = std::max(largest, s->M[j][j]);
    *pQuality = std::sqrt(largest) * std::fabs(mean);
    return VL_OK;
}

// Fits velocity, its horizontal rates and clock drift to the Doppler rows of the newest slots. The
// slots are copied to the pad, given their rows, solved together and then copied back, which is
// how exclusions and rank words reach the next call.
int32_t CalcRegressionDoppler(uint8_t* pPad, uint32_t padSize, VlTracking* pContext, VlHistory* pHistory,
                              double* pVelocity, double* pDrift, double* pQuality, double* pResiduals,
                              int16_t* pBoundaries)
{
    if (pVelocity == nullptr || pDrift == nullptr || pQuality == nullptr || pResiduals == nullptr ||
        pBoundaries == nullptr)
        return VL_ERR_NO_SOLUTION;
    auto clear = [&]() {
        pVelocity[0] = pVelocity[1] = pVelocity[2] = 0.0;
        *pDrift = 0.0;
        *pQuality = 0.0;
    };
    Carve c{};
    const int32_t carve = CarveRegression(pPad, padSize, &c);
    if (carve != VL_OK) {
        clear();
        return carve < 0 ? carve : VL_ERR_NO_SOLUTION;
    }
    if (pContext == nullptr) {
        clear();
        return VL_ERR_NO_SOLUTION;
    }
    // The caller's residual array must hold kRankMaxRows values; entries beyond the fitted rows
    // stay zero.
    std::memset(pResiduals, 0, kRankMaxRows * sizeof(double));
    uint32_t n = 0;
    // One epoch is not enough, since the rates of change are seen only through time differences
    // between slots.
    if (VlHistoryCount(pHistory, &n) < 0 || n <= 1) {
        clear();
        return VL_ERR_NO_SOLUTION;
    }
    const int32_t slots = std::min<int32_t>(static_cast<int32_t>(n), kRegressionSlots);
    int32_t withRows = 0;
    for (int32_t k = 0; k < slots; ++k) {
        void* p = nullptr;
        // Index 0 is the newest record and negative indices go back in time, so slot k of the pad
        // is the k-th older epoch.
        if (VlHistoryGet(pHistory, -k, &p) != VL_OK || p == nullptr) {
            clear();
            return VL_ERR_NO_SOLUTION;
        }
        std::memcpy(&c.slots[k], p, sizeof(NavHistorySlot));
        if (c.slots[k].regression.rowCount > 0) ++withRows;
        c.times[k] = SlotTime(c.slots[k]);
    }
    // Slots left empty by InitRegression are copied but do not count here; at least two must carry
    // rows.
    if (withRows < 2) {
        clear();
        return VL_ERR_NO_SOLUTION;
    }
    // Offsets are taken from the newest slot and run backwards: epochs one second apart give 0,
    // -1, -2.
    for (int32_t k = 0; k < slots; ++k) CalcRnkVel2D2(&c.slots[k], c.times[k] - c.times[0]);
    RankRegressionSet* s = c.set;
    s->operatorMode = pContext->kvraMode;
    const int32_t rc = WeigthedLMSMngr(s, c.slots, 0, slots, pBoundaries);
    if (rc < 0) {
        clear();
        return VL_ERR_NO_SOLUTION;
    }
    // Undoes the column swap of the Doppler rows: unknown 2 is the first velocity component and
    // unknown 1 the second.
    pVelocity[0] = s->x[2][1];
    pVelocity[1] = s->x[1][1];
    pVelocity[2] = s->x[3][1];
    *pDrift = s->x[6][1];
    // Only the navigation's own thread writes the rank words back.
    bool written = VlNavHistoryWriterCheck(pContext) == VL_OK;
    for (int32_t k = 0; written && k < slots; ++k) {
        void* p = nullptr;
        if (VlHistoryGet(pHistory, -k, &p) != VL_OK || p == nullptr) {
            written = false;
            break;
        }
        std::memcpy(p, &c.slots[k], sizeof(NavHistorySlot));
    }
    // Comes after the fit and its ranking because it limits the residuals in place.
    CalcRegresionQual(s, pResiduals, pQuality);
    if (!written) return VL_ERR_NO_SOLUTION;
    const double speed =
        std::sqrt(pVelocity[0] * pVelocity[0] + pVelocity[1] * pVelocity[1] + pVelocity[2] * pVelocity[2]);
    // The limit applies to the full three-dimensional speed. By this point the copies are already
    // back in the history, so a rejected velocity still leaves its exclusions behind.
    if (speed > kRegressionMaxSpeed) {
        clear();
        return VL_ERR_NO_SOLUTION;
    }
    return rc;
}

// ---- Range regression -----------------------------------------------------------

namespace {

constexpr double kRangeSlotMaxAge = 15.0;  // s
constexpr int32_t kRangeMaxSlots = 8;
constexpr double kRangeNewestReject = 200.0;  // m
constexpr double kRangeOlderReject = 150.0;   // m

// The measurement record of a PRN in a slot (-1 when absent).
int32_t RecordOf(const NavHistorySlot& s, int16_t prn)
{
    const int32_t count = std::min<int32_t>(s.results.count, VL_RAW_RESULTS_MAX);
    for (int32_t u = 0; u < count; ++u)
        if (s.results.measurements[u].prn == prn) return u;
    return -1;
}

// Range rows of one slot against the newest slot's reference position.
void CalcRnkRng(NavHistorySlot* s, const double* pNewestRef, float dt)
{
    // The offset between the two references is added to the slot's satellite positions, so that
    // rows from different epochs all describe a correction to the same point, the newest
    // reference.
    NavRegressionArea& a = s->regression;
    double offset[3];
    Ecef2EnuCoord(a.referenceEcef, pNewestRef, offset);
    const int32_t rows = std::min<int32_t>(a.rowCount, NAV_REGRESSION_ROWS);
    int32_t used = 0;
    for (int32_t k = 0; k < rows; ++k) {
        NavRegressionRow& row = a.rows[k];
        if (row.rangeExcluded == -1) continue;
        const double d[3] = {a.satLocalPosition[k][0] + offset[0], a.satLocalPosition[k][1] + offset[1],
                             a.satLocalPosition[k][2] + offset[2]};
        const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (!(r > 0.0)) {
            row.rangeExcluded = -1;
            continue;
        }
        // Same swapped order of the first two components as in the Doppler rows;
        // CalcRegressionRange swaps the position back.
        row.rangeRow[0] = static_cast<float>(-d[1] / r);
        row.rangeRow[1] = static_cast<float>(-d[0] / r);
        row.rangeRow[2] = static_cast<float>(-d[2] / r);
        for (int32_t c = 0; c < 3; ++c) row.rangeRow[3 + c] = dt * row.rangeRow[c];
        row.rangeWeight = a.rangeWeightsEntered[k];
        // The difference is formed in double and only then narrowed. A float near 21,000,000 m has
        // steps of 2 m, while the remaining difference, say 150 m, fits with fine resolution.
        row.rangeObservation = static_cast<float>(a.pseudoRange[k] - r);
        ++used;
    }
    a.rangeRowCount = static_cast<uint16_t>(used);
}

// Builds the range system, oldest slot first, with one row per usable satellite and one altitude
// row per slot. Slots with rangeFlag 0 are left out of both the count and the fill. The row count
// must exceed the unknowns by more than 2, so 4 unknowns need 7 rows and 8 need 11.
int32_t FillHMatrixR(RankRegressionSet* s, const NavHistorySlot* pSlots, const float* pDt, int32_t slotCount,
                     int32_t params)
{
    int32_t rows = 0;
    for (int32_t k = 0; k < slotCount; ++k)
        if (pSlots[k].regression.rangeFlag != 0) rows += pSlots[k].regression.rangeRowCount + 1;
    if (rows > kRankMaxRows || params >= rows - 2) return VL_ERR_NO_SOLUTION;
    VlRankSetLayout(s, rows, params);
    MzeroD(s->H, rows, params);
    int32_t r = 0;
    for (int32_t k = slotCount - 1; k >= 0; --k) {
        const NavRegressionArea& a = pSlots[k].regression;
        if (a.rangeFlag == 0) continue;
        const double dt = pDt[k];
        for (int32_t j = 0; j < std::min<int32_t>(a.rowCount, NAV_REGRESSION_ROWS); ++j) {
            const NavRegressionRow& row = a.rows[j];
            if (row.rangeExcluded == -1) continue;
            ++r;
            for (int32_t c = 0; c < 3; ++c) s->H[r][c + 1] = row.rangeRow[c];
            // The short form solves position and one clock term. The long form adds three position
            // rates in columns 4 to 6, the clock in column 7 and its change with time in column 8.
            if (params == 4) {
                s->H[r][4] = 1.0;
            } else {
                for (int32_t c = 3; c < 6; ++c) s->H[r][c + 1] = row.rangeRow[c];
                s->H[r][7] = 1.0;
                s->H[r][8] = dt;
            }
            s->y[r][1] = row.rangeObservation;
            // Weights up to 0.001 share the factor 1000, which is also the reciprocal of 0.001, so
            // there is no jump at the limit and no division by zero. Weight 4 gives 0.25.
            s->rowFactor[r][1] = row.rangeWeight <= 0.001f ? 1000.0 : 1.0 / row.rangeWeight;
            s->rowSlot[r - 1] = static_cast<int8_t>(k);
            s->rowRecord[r - 1] = static_cast<int8_t>(j);
        }
        // The slot's altitude constraint: its reference moved to the stored altitude.
        double lla[3], p[3];
        Ecef2LlaC(a.referenceEcef, lla);
        lla[2] = a.altitude;
        Lla2EcefC(lla, p);
        // The observation is the difference of the two distances from the earth's centre. A
        // reference at 80 m with a stored altitude of 100 m gives about 20 m.
        const double np = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        const double nr = std::sqrt(a.referenceEcef[0] * a.referenceEcef[0] + a.referenceEcef[1] * a.referenceEcef[1] +
                                    a.referenceEcef[2] * a.referenceEcef[2]);
        ++r;
        for (int32_t c = 0; c < 3; ++c) s->H[r][c + 1] = np > 0.0 ? p[c] / np : 0.0;
        if (params == 4) {
            s->H[r][4] = dt;
        } else {
            for (int32_t c = 0; c < 3; ++c) s->H[r][c + 4] = s->H[r][c + 1];
            s->H[r][7] = dt;
            s->H[r][8] = 1.0;
        }
        s->y[r][1] = np - nr;
        s->rowFactor[r][1] = 1.0;
        // The -1 marks a row that belongs to no satellite; CalcRankfromEpsilonR matches slots 0
        // and 1 and therefore never uses it as an index.
        s->rowSlot[r - 1] = -1;
        s->rowRecord[r - 1] = -1;
    }
    s->dataRows = static_cast<int16_t>(r);
    return VL_OK;
}

}  // namespace

// Rejects range rows by their residuals, first in the newest slot and then in the one packed after
// it; older slots are not judged. pSlots must hold at least two entries, because the second one's
// row count is updated in any case. The range fit marks rankWord2, while the Doppler rows look at
// rankWord1.
int32_t CalcRankfromEpsilonR(RankRegressionSet* s, NavHistorySlot* pSlots)
{
    if (s == nullptr || pSlots == nullptr) return VL_ERR_NO_SOLUTION;
    int32_t removed = 0;
    for (int32_t i = 1; i <= s->dataRows; ++i) {
        if (s->rowSlot[i - 1] != 0) continue;
        // The limit itself is still accepted: a residual of exactly 200 m stays, and the sign does
        // not matter.
        if (std::fabs(s->eps[i][1]) <= kRangeNewestReject) continue;
        NavRegressionRow& row = pSlots[0].regression.rows[s->rowRecord[i - 1]];
        row.rangeExcluded = -1;
        const int32_t u = RecordOf(pSlots[0], row.prn);
        if (u >= 0) pSlots[0].results.measurements[u].rankWord2 = kRankStrong;
        ++removed;
    }
    NavRegressionArea& newest = pSlots[0].regression;
    // The count drops by the rows excluded above and stops at 0, because a negative value would
    // wrap to a large one in the unsigned field.
    newest.rangeRowCount = static_cast<uint16_t>(std::max<int32_t>(newest.rangeRowCount - removed, 0));
    int32_t older = 0;
    for (int32_t i = 1; i <= s->dataRows; ++i) {
        if (s->rowSlot[i - 1] != 1) continue;
        NavRegressionRow& row = pSlots[1].regression.rows[s->rowRecord[i - 1]];
        const int32_t u = RecordOf(pSlots[1], row.prn);
        // A measurement already ranked above the reject level is left alone, neither ranked again
        // nor counted a second time.
        if (u >= 0 && pSlots[1].results.measurements[u].rankWord2 > kRankRejectAbove) continue;
        if (std::fabs(s->eps[i][1]) > kRangeOlderReject) {
            if (u >= 0) pSlots[1].results.measurements[u].rankWord2 = kRankOlder;
            row.rangeExcluded = -1;
            ++older;
        }
    }
    NavRegressionArea& second = pSlots[1].regression;
    second.rangeRowCount = static_cast<uint16_t>(std::max<int32_t>(second.rangeRowCount - older, 0));
    return VL_OK;
}

// Fits one position and clock to the pseudoranges of several epochs. Suitable slots are packed
// into the pad, their rows are related to the newest reference, and after the solution the copies
// go back to the slots they came from. Failures after the output pointers are checked zero the
// position and the clock.
int32_t CalcRegressionRange(uint8_t* pPad, uint32_t padSize, VlTracking* pContext, VlHistory* pHistory,
                            int32_t minEpochs, double* pPosition, double* pClock, double parameterSwitch,
                            double earliestTime)
{
    if (pPosition == nullptr || pClock == nullptr) return VL_ERR_NO_SOLUTION;
    auto fail = [&](int32_t rc) {
        pPosition[0] = pPosition[1] = pPosition[2] = 0.0;
        *pClock = 0.0;
        return rc;
    };
    Carve c{};
    const int32_t carve = CarveRegression(pPad, padSize, &c);
    if (carve != VL_OK || pContext == nullptr) return fail(carve < 0 ? carve : VL_ERR_NO_SOLUTION);
    uint32_t n = 0;
    if (VlHistoryCount(pHistory, &n) < 0 || n == 0 || static_cast<int32_t>(n) < minEpochs)
        return fail(VL_ERR_NO_SOLUTION);
    const int32_t scan =
        std::min<int32_t>({static_cast<int32_t>(n), kRangeMaxSlots, static_cast<int32_t>(NAV_HISTORY_DEPTH)});
    // Used slots are packed newest first into the copies.
    int32_t used = 0;
    float dt[NAV_HISTORY_DEPTH] = {};
    int32_t source[NAV_HISTORY_DEPTH] = {};
    float newestTime = 0.0f;
    for (int32_t k = 0; k < scan; ++k) {
        void* p = nullptr;
        // An unreadable record ends the scan rather than the call; the slots gathered so far may
        // still be enough.
        if (VlHistoryGet(pHistory, -k, &p) != VL_OK || p == nullptr) break;
        // A slot that is skipped below does not advance used, so the next one overwrites its copy.
        NavHistorySlot* copy = &c.slots[used];
        std::memcpy(copy, p, sizeof *copy);
        const float tk = SlotTime(*copy);
        if (k == 0) newestTime = tk;
        if (k >= 1) {
            // Older slots need a time after earliestTime and at least 3 range rows. The flags are
            // cleared in the copy alone, and since such a slot is then skipped, its history record
            // keeps them.
            if (!(tk > earliestTime) || copy->regression.rangeRowCount <= 2) {
                copy->regression.rangeFlag = 0;
                copy->regression.rangeRowCount = 0;
            }
            if (newestTime - tk > kRangeSlotMaxAge || copy->regression.rangeFlag == 0) continue;
        }
        dt[used] = tk - newestTime;
        // Remembers where each packed slot came from. If the second of four epochs is skipped,
        // source becomes 0, 2, 3, and the write-back needs these indices.
        source[used] = k;
        ++used;
    }
    // Strictly more slots than minEpochs are required: with minEpochs 2, three must have passed
    // the tests.
    if (used <= minEpochs) return fail(VL_ERR_NO_SOLUTION);
    for (int32_t k = 0; k < used; ++k)
        if (c.slots[k].regression.rangeFlag != 0) CalcRnkRng(&c.slots[k], c.slots[0].regression.referenceEcef, dt[k]);
    RankRegressionSet* s = c.set;
    // A switch value up to 1.0 selects the fit without motion, a larger one the fit with position
    // and clock rates.
    const int32_t params = parameterSwitch <= 1.0 ? 4 : 8;
    if (FillHMatrixR(s, c.slots, dt, used, params) != VL_OK) return fail(VL_ERR_NO_SOLUTION);
    CreateSigmaMatrixR(s, c.slots, 0, 0, used, 1);
    int16_t converged = 0;
    const int32_t rc = WeigthedLMSIteration(s, c.slots, 0, &converged, 0, 1, used, 0);
    if (rc < 0) return fail(rc);
    // Judged only after convergence, and before the write-back so that the exclusions are stored
    // with the copies.
    if (converged != 0) CalcRankfromEpsilonR(s, c.slots);
    pPosition[0] = s->x[2][1];
    pPosition[1] = s->x[1][1];
    pPosition[2] = s->x[3][1];
    *pClock = s->x[4][1];
    // Checked before the first copy goes back, so a thread that does not own the history changes
    // nothing in it and gets a zeroed result.
    if (VlNavHistoryWriterCheck(pContext) != VL_OK) return fail(VL_ERR_NO_SOLUTION);
    for (int32_t k = 0; k < used; ++k) {
        void* p = nullptr;
        if (VlHistoryGet(pHistory, -source[k], &p) != VL_OK || p == nullptr) return fail(VL_ERR_NO_SOLUTION);
        std::memcpy(p, &c.slots[k], sizeof(NavHistorySlot));
    }
    return rc;
}
