/*
 * Fits low-order polynomials to a run of recent fixes to predict position, velocity and clock at
 * relative time zero, and carries a range regression's result into the tracking state. The
 * prediction passes each quantity through Fit, which fills the regression set and has
 * CalcParamEstimateLinearRegression solve it. The tracking half shares VlTracking:
 * CalcPosRegressionFFix writes the regression position, velocity and bias. The fix record,
 * trajectory and clock-bias updates then read those fields, so it has to run before them.
 */
#include "engine/navigation/ff_prediction.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/dsp/trig.h"
#include "engine/navigation/history_regression.h"
#include "engine/navigation/wgs84.h"
#include "engine/runtime/status.h"

// Solves the set for k coefficients, highest power first and constant last. pOut3 and pOut4 are
// written only when k reaches them, so callers should preset them.
int32_t CalcParamEstimateLinearRegression(RankRegressionSet* s, int32_t rows, double* pOut1, double* pOut2,
                                          double* pOut3, double* pOut4)
{
    if (s == nullptr || pOut1 == nullptr || pOut2 == nullptr || pOut3 == nullptr || pOut4 == nullptr)
        return VL_ERR_NO_SOLUTION;
    const int32_t k = s->params;
    // Indices are 1-based, hence one extra row and column.
    s->x = dmatrix2(k + 1, k + 1, s->storageX.bytes);
    MzeroD(s->x, k + 1, k + 1);
    s->rows = static_cast<int16_t>(rows);
    const int32_t rc = SolveFirstFixVelocityWLMS_dbl(s, rows);
    // A fit that has not settled still delivers its coefficients along with the error code. Other
    // failures fall back to the plain mean of y, stored where the constant term belongs: output 1,
    // 2 or 3 for k = 1, 2 or 3. The remaining outputs stay as the caller set them.
    if (rc < 0 && rc != VL_ERR_NOT_SETTLED) {
        double sum = 0.0;
        for (int32_t i = 1; i <= rows; ++i) sum += s->y[i][1];
        const double mean = rows != 1 ? sum / rows : sum;
        (k == 1 ? *pOut1 : (k == 2 ? *pOut2 : *pOut3)) = mean;
        return rc;
    }
    *pOut1 = s->x[1][1];
    *pOut2 = k >= 2 ? s->x[2][1] : 0.0;
    if (k >= 3) *pOut3 = s->x[3][1];
    if (k == 4) *pOut4 = s->x[4][1];
    return rc;
}

namespace {

enum class Model { kMean, kLine, kQuadratic };

// Fits newest - value (or the value itself) over the last `count` samples.
int32_t Fit(RankRegressionSet* s, const FixRegressionSample* p, int32_t n, int32_t count, Model model,
            double (*value)(const FixRegressionSample&), bool differenced, double* pCoef)
{
    const int32_t k = model == Model::kMean ? 1 : (model == Model::kLine ? 2 : 3);
    const int32_t first = n - count;
    // The layout comes first because H and y are filled through it below.
    VlRankSetLayout(s, count, k);
    const double newest = value(p[n - 1]);
    for (int32_t i = 0; i < count; ++i) {
        const FixRegressionSample& q = p[first + i];
        const double t = q.time;
        if (model == Model::kMean) {
            s->H[i + 1][1] = 1.0;
        } else if (model == Model::kLine) {
            s->H[i + 1][1] = t;
            s->H[i + 1][2] = 1.0;
        } else {
            s->H[i + 1][1] = t * t;
            s->H[i + 1][2] = t;
            s->H[i + 1][3] = 1.0;
        }
        // Differencing keeps y small beside ECEF coordinates of millions of metres. It also flips
        // the sign of the slopes: a bias of 1000 + 2t with its newest sample at t = 0 gives y =
        // -2t, so slope -2 and constant 0.
        s->y[i + 1][1] = differenced ? newest - value(q) : value(q);
    }
    // The mean fallback writes one output only; these zeros make it a flat polynomial.
    pCoef[0] = pCoef[1] = pCoef[2] = pCoef[3] = 0.0;
    return CalcParamEstimateLinearRegression(s, count, &pCoef[0], &pCoef[1], &pCoef[2], &pCoef[3]);
}

// Picks the last coefficient, which is the fitted polynomial's value at t = 0.
double Constant(Model model, const double* c)
{
    return model == Model::kMean ? c[0] : (model == Model::kLine ? c[1] : c[2]);
}

}  // namespace

int32_t VlTrackingPredictFFPos(uint8_t* pPad, uint32_t padSize, const FixRegressionSample* p, int32_t n,
                               FirstFixPrediction* r)
{
    if (pPad == nullptr || padSize <= kFfPredictionPadBytes - 1 || p == nullptr || r == nullptr)
        return VL_ERR_NO_SOLUTION;
    // The pad is cleared before the sample count is checked, so a call with too few samples still
    // wipes it but leaves the result untouched.
    std::memset(pPad, 0, kFfPredictionPadBytes);
    RankRegressionSet* s = reinterpret_cast<RankRegressionSet*>(pPad);
    if (n <= 1) return VL_ERR_NO_SOLUTION;
    n = std::min<int32_t>(n, kRankMaxRows);  // the set holds 90 rows: the newest ones
    const FixRegressionSample* q = p;
    std::memset(r, 0, sizeof *r);
    double c[4];
    const Model velModel = n > 7 ? Model::kQuadratic : Model::kLine;
    double (*const vel[3])(const FixRegressionSample&) = {[](const FixRegressionSample& x) { return x.velNorth; },
                                                          [](const FixRegressionSample& x) { return x.velEast; },
                                                          [](const FixRegressionSample& x) { return x.velUp; }};
    double predicted[3];
    for (int32_t a = 0; a < 3; ++a) {
        // The return code is not needed here: a failed fit leaves the mean of the differences, and
        // subtracting that from the last value yields the mean velocity.
        Fit(s, q, n, n, velModel, vel[a], true, c);
        predicted[a] = vel[a](q[n - 1]) - Constant(velModel, c);
        // The leading coefficient, t squared or t by model, with the differenced sign.
        r->velCoef[a] = c[0];
    }
    r->velNorth = predicted[0];
    r->velEast = predicted[1];
    r->velUp = predicted[2];

    const double speed = std::sqrt(predicted[0] * predicted[0] + predicted[1] * predicted[1]);
    // Slow motion gets a stiffer model over all samples: a mean below 1 m/s, a line below 5.
    // Faster motion gets a parabola over a shorter window, since one curve fits a long path less
    // well. At 7 m/s with 20 samples, only the last 15 (indices 5 to 19) are used.
    Model posModel = Model::kQuadratic;
    int32_t window = n;
    if (speed < 1.0) {
        posModel = Model::kMean;
    } else if (speed < 5.0) {
        posModel = Model::kLine;
    } else {
        window = std::min<int32_t>(n, speed < 10.0 ? 15 : 10);
    }
    double (*const pos[3])(const FixRegressionSample&) = {[](const FixRegressionSample& x) { return x.ecef[0]; },
                                                          [](const FixRegressionSample& x) { return x.ecef[1]; },
                                                          [](const FixRegressionSample& x) { return x.ecef[2]; }};
    for (int32_t a = 0; a < 3; ++a) {
        Fit(s, q, n, window, posModel, pos[a], true, c);
        r->ecef[a] = pos[a](q[n - 1]) - Constant(posModel, c);
        r->ecefCoef[a] = c[0];
    }

    auto bias = [](const FixRegressionSample& x) { return x.clockBias; };
    const double newestBias = q[n - 1].clockBias;
    r->clockBias = newestBias;
    r->clockBiasCoef = 0.0;
    if (std::fabs(newestBias) <= kFfBiasPassThrough) {
        Fit(s, q, n, n, Model::kLine, bias, true, c);
        // c[1] is how far the last bias lies from the fitted one at t = 0. If that or the slope is
        // too large, the last measured bias stands with slope zero.
        if (!(std::fabs(c[1]) > kFfBiasInterceptLimit || std::fabs(c[0]) > kFfBiasSlopeLimit)) {
            r->clockBias = newestBias - c[1];
            r->clockBiasCoef = c[0];
        }
    }
    // Fitted without differencing, so this slope keeps its natural sign. Its code is the one
    // returned.
    const int32_t rc = Fit(
        s, q, n, n, Model::kLine, [](const FixRegressionSample& x) { return x.drift; }, false, c);
    r->driftIntercept = c[1];
    r->driftSlope = c[0];
    double hdop = 0.0;
    for (int32_t i = 0; i < n; ++i) hdop += q[i].hdop;
    r->meanHdop = hdop / n;
    return rc;
}

int32_t CalcPosRegressionFFix(VlTracking* t, int16_t takeVelocity, int32_t minEpochs, double earliestTime)
{
    if (t == nullptr) return VL_ERR_ARGUMENT;
    // With other values, the velocity and drift stored earlier are used again.
    if (takeVelocity == 1) {
        t->regressionVelocity[0] = t->velTraject.e[VL_TRAJECT_VEL_NORTH];
        t->regressionVelocity[1] = t->velTraject.e[VL_TRAJECT_VEL_EAST];
        t->regressionVelocity[2] = t->velTraject.e[VL_TRAJECT_VEL_UP];
        t->regressionDrift = t->velTraject.e[VL_TRAJECT_DRIFT];
    }
    const double north = t->regressionVelocity[0];
    const double east = t->regressionVelocity[1];
    // Turns an angle counted from east into a heading clockwise from north: due east gives 90,
    // while north 1, east -1 gives 90 - 135 = -45, wrapped to 315.
    double heading = 90.0 - VlMathAtan2(north, east) * 57.29577951308232;
    if (heading >= 360.0) heading -= 360.0;
    if (heading < 0.0) heading += 360.0;
    t->regressionHeading = heading;
    const double v = std::sqrt(north * north + east * east);
    const float* lim = t->regressionDopLimits;
    double order = 3.0;
    bool run = t->kvraMode == 0;
    // Beating the first three limits lowers the order to 2; beating the fourth as well skips the
    // regression whatever the mode.
    if (v > lim[0] && v > lim[1] && v > lim[2]) {
        order = 2.0;
        if (v > lim[3]) run = false;
    }
    // The current origin serves as the position. The result flag stays as it was, which tells this
    // case from a regression that ran.
    if (!run) {
        std::copy(t->enuOriginEcef, t->enuOriginEcef + 3, t->regressionEcef);
        ++t->regressionPositionCounter;
        return VL_OK;
    }
    double local[3] = {0.0, 0.0, 0.0};
    double clock = 0.0;
    const int32_t rc = CalcRegressionRange(t->workPad, t->workPadSize, t, t->navHistory, minEpochs, local, &clock,
                                           order, earliestTime);
    // A failed run raises the flag but does not advance the counter, and position and bias stay at
    // their current values.
    if (rc < 0) {
        t->regressionBias = t->velTraject.e[VL_TRAJECT_CLOCK_BIAS];
        std::copy(t->enuOriginEcef, t->enuOriginEcef + 3, t->regressionEcef);
        t->regressionResultFlag = 1;
        return rc;
    }
    t->velTraject.e[VL_TRAJECT_NORTH] = local[0];
    t->velTraject.e[VL_TRAJECT_EAST] = local[1];
    t->velTraject.e[VL_TRAJECT_UP] = local[2];
    double ecef[3];
    // The offsets are relative to the old origin, so they are converted before the origin moves
    // onto the new position. If the conversion fails, both ECEF positions keep their values.
    if (Enu2EcefCoord(local, t->enuOriginEcef, ecef, &t->enuConversion) == VL_OK) {
        std::copy(ecef, ecef + 3, t->enuOriginEcef);
        std::copy(ecef, ecef + 3, t->regressionEcef);
    }
    // The regression yields a correction to the bias, not a new bias.
    t->velTraject.e[VL_TRAJECT_CLOCK_BIAS] += clock;
    t->regressionBias = t->velTraject.e[VL_TRAJECT_CLOCK_BIAS];
    t->regressionResultFlag = 1;
    ++t->regressionPositionCounter;
    return rc;
}

int32_t UpdateNavResultsRegression(VlTracking* t)
{
    if (t == nullptr || t->fixRecord == nullptr) return VL_ERR_ARGUMENT;
    NavFixRecord* f = t->fixRecord;
    Ecef2LlaC(t->regressionEcef, t->fusedLla);
    f->ecefX = t->regressionEcef[0];
    f->ecefY = t->regressionEcef[1];
    f->ecefZ = t->regressionEcef[2];
    f->latitude = t->fusedLla[0];
    f->longitude = t->fusedLla[1];
    f->altitude = t->fusedLla[2];
    f->velNorth = t->regressionVelocity[0];
    f->velEast = t->regressionVelocity[1];
    f->velUp = t->regressionVelocity[2];
    f->hdop = t->velHdop;
    f->pdop = f->pdop2 = t->pdopTrack;
    f->vdop = t->vdopTrack;
    f->accuracyHorizontal = t->fixAccuracy;
    f->accuracy3d = t->fixAccuracy;
    f->time = t->epochTime;
    const int32_t used = std::clamp<int32_t>(t->rows.usedCount, 0, TRACK_UTIL_MAX_ROWS);
    f->satsUsed = static_cast<int16_t>(used);
    // At most 12 PRNs are stored although satsUsed may be higher; slots past the used count are
    // not written.
    for (int32_t i = 0; i < used && i < 12; ++i) f->usedPrns[i] = static_cast<uint8_t>(t->rows.entries[i].prn);
    return VL_OK;
}

// Restarts the trajectories from the regression velocity. Zero position offsets are right once
// CalcPosRegressionFFix has moved the origin onto its solution.
int32_t SetUserVecinRegression(VlTracking* t)
{
    if (t == nullptr) return VL_ERR_ARGUMENT;
    VlUserPosTraject& s = t->rangeVelTraject;
    for (uint32_t i = VL_TRAJECT_NORTH; i <= VL_TRAJECT_ACC_UP; ++i) s.e[i] = 0.0;
    s.e[VL_TRAJECT_VEL_NORTH] = t->regressionVelocity[0];
    s.e[VL_TRAJECT_VEL_EAST] = t->regressionVelocity[1];
    s.e[VL_TRAJECT_VEL_UP] = t->regressionVelocity[2];
    // Whole-struct copies, so elements outside the zeroed range also spread from rangeVelTraject
    // to the other four.
    t->velTraject = s;
    t->lastGoodVelTraject = s;
    t->velTrajectBefore = s;
    t->regressionVelTraject = s;
    return VL_OK;
}

// Either keeps the bias in the filter state or, when reportClockBias is 1, hands it to the outputs
// and removes it from the state.
int32_t UpdateClockBias(VlTracking* t)
{
    if (t == nullptr) return VL_ERR_ARGUMENT;
    if (t->goodFixCount > 0) t->biasMovedMarker = 1;
    if (t->reportClockBias != 1) {
        t->regressionBias = t->rangeVelTraject.e[VL_TRAJECT_CLOCK_BIAS];
        t->clockBiasM = t->rangeVelTraject.e[VL_TRAJECT_CLOCK_BIAS];
        return VL_OK;
    }
    // Saved before the fields are zeroed below, so the reported bias is not counted again next
    // time. A bias of 300 m becomes about 1.0e-6 s.
    const double b = t->regressionBias;
    t->clockBiasS = b * kClockBiasSeconds;
    if (t->fixRecord != nullptr) t->fixRecord->clockBias = b;
    t->velTraject.e[VL_TRAJECT_CLOCK_BIAS] = 0.0;
    t->rangeVelTraject.e[VL_TRAJECT_CLOCK_BIAS] = 0.0;
    t->regressionBias = 0.0;
    t->clockBiasM = 0.0;
    t->biasMovedMarker = 0;
    return VL_OK;
}

int32_t SetNavOutputParams(VlTracking* t, uint8_t outputOption)
{
    if (t == nullptr) return VL_ERR_ARGUMENT;
    t->outputOption = outputOption;
    return VL_OK;
}
