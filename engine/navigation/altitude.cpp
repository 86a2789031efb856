/*
 * Keeps a reference altitude from epoch to epoch and turns it into a height correction with a
 * sigma, and writes altitude or vertical-velocity rows into the filter matrices. SetInitAltParams
 * seeds the reference and hold counter in the context; AltitudeControl_2 then updates them each
 * time it runs, taking the database height as its starting reference when there is one. The hold
 * state, counter and last satellite count live in the context between calls, so the result depends
 * on earlier epochs. Matrices are indexed from 1.
 */
#include "engine/navigation/altitude.h"

#include <algorithm>
#include <cmath>

#include "engine/navigation/wgs84.h"
#include "engine/runtime/status.h"

namespace {

constexpr double kDegPerRad = 57.29577951308232;

void ScaleMatrix(VlRowMatrix m, double f)
{
    for (int32_t i = 1; i <= KAL_STATES; ++i)
        for (int32_t j = 1; j <= KAL_STATES; ++j) m[i][j] *= f;
}

void Diagonal(VlRowMatrix m, double v)
{
    MzeroD(m, KAL_STATES, KAL_STATES);
    for (int32_t i = 1; i <= KAL_STATES; ++i) m[i][i] = v;
}

void Copy(VlRowMatrix dst, VlRowMatrix src)
{
    for (int32_t i = 1; i <= KAL_STATES; ++i)
        for (int32_t j = 1; j <= KAL_STATES; ++j) dst[i][j] = src[i][j];
}

}  // namespace

// The conversion has to come first, because it fills enuOriginLla, from which the reference and
// the hint are taken.
int32_t SetInitAltParams(VlTracking* t)
{
    if (t == nullptr) return VL_ERR_ARGUMENT;
    t->altHoldCounter = kAltHoldStartCounter;
    Ecef2LlaC(t->enuOriginEcef, t->enuOriginLla);
    t->altReference = static_cast<float>(t->enuOriginLla[2]);
    // Clamping keeps the conversion to int16_t in range; the fraction is then cut off, so 1655.7 m
    // becomes 1655. With an accuracy of 5 or worse the old hint stays.
    if (t->fixAccuracy < 5.0f)
        t->altitudeHintM = static_cast<int16_t>(std::clamp(t->enuOriginLla[2], -32768.0, 32767.0));
    return VL_OK;
}

int32_t CheckAltitudeSatCondintionFFix(int32_t n, uint8_t code, int16_t* pNeedAltitude)
{
    if (pNeedAltitude == nullptr) return VL_ERR_ARGUMENT;
    // Seven to nine satellites need the row only with code 2, six or fewer with any non-zero code,
    // and exactly three even with code 0. The output is never cleared here, so the caller must set
    // it to 0 beforehand.
    if (n <= 9 && ((n > 6 && code == 2) || (n <= 6 && (code != 0 || n == 3)))) *pNeedAltitude = 1;
    return VL_OK;
}

int32_t CheckAltSatKalmanCondition(TrackKalmanMatrices* pMat)
{
    if (pMat == nullptr || pMat->X == nullptr) return 0;
    const double vE = pMat->X[2][1];
    const double vN = pMat->X[5][1];
    const double vU = pMat->X[8][1];
    const double h = std::sqrt(vE * vE + vN * vN);
    // The floor keeps the division defined at rest; below 1 m/s the result is 0 anyway. With h = 4
    // and vU = 3 the speed is 5 and the ratio 0.75, giving 1; with h = 10 the ratio is 0.3, giving
    // 0.
    const double hc = h < 0.05 ? 0.05 : h;
    const double s = std::sqrt(h * h + vU * vU);
    return (s < 12.0 && h > 1.0 && std::fabs(vU / hc) > 0.5) ? 1 : 0;
}

int32_t InsertTrackingAltitudeConstrain(TrackKalmanMatrices* pMat, TrackKalmanCovariances* pCov, float altitude,
                                        int32_t a, int32_t b, int32_t c, int32_t kind, int16_t sigma)
{
    if (pMat == nullptr || pCov == nullptr || pMat->H == nullptr || pMat->Xp == nullptr) return VL_ERR_ARGUMENT;
    if (kind != KAL_KIND_COMBINED) {
        const int32_t r = a - c + 1;
        if (r < 1 || r > pCov->m + 1 || pCov->Rv == nullptr || pMat->nu == nullptr) return VL_ERR_NO_SOLUTION;
        for (int32_t j = 1; j <= KAL_STATES; ++j) pMat->H[r][j] = 0.0;
        pMat->H[r][8] = 1.0;
        // The row acts as a measurement of zero vertical velocity, so its innovation is minus the
        // predicted state 8.
        pMat->nu[r][1] = -pMat->Xp[8][1];
        for (int32_t j = 1; j < r; ++j) pCov->Rv[r][j] = pCov->Rv[j][r] = 0.0;
        pCov->Rv[r][r] = kAltVerticalVelocityVariance;
        return VL_OK;
    }
    const int32_t r = a - b + 1;
    // g is the number of rows already present, (a - b) + (a - c). With a = 8 and b = c = 1, rows 8
    // to 14 move to 9 to 15 and the altitude takes row 8.
    const int32_t g = 2 * a - c - b;
    if (r < 1 || g + 1 > KAL_MAX_MEAS || g + 1 > 2 * pCov->m + 1 || pCov->Rrv == nullptr || pMat->nuRange == nullptr)
        return VL_ERR_NO_SOLUTION;
    VlRowMatrix H = pMat->H;
    // Moving from the last row upwards keeps a row from being overwritten before it has been
    // copied.
    for (int32_t i = g; i >= r; --i)
        for (int32_t j = 1; j <= KAL_STATES; ++j) H[i + 1][j] = H[i][j];
    for (int32_t j = 1; j <= KAL_STATES; ++j) H[r][j] = 0.0;
    H[r][7] = 1.0;
    // The altitude must be in the same frame as state 7, since the two are subtracted directly.
    pMat->nuRange[r][1] = static_cast<double>(altitude) - pMat->Xp[7][1];
    VlRowMatrix R = pCov->Rrv;
    const int32_t last = g + 1;
    // Shifting the rows down and then the columns right moves each variance along the diagonal,
    // keeping it with its measurement. Row and column r are then zeroed, leaving the altitude
    // uncorrelated with the others.
    for (int32_t i = g; i >= r; --i)
        for (int32_t j = 1; j <= last; ++j) R[i + 1][j] = R[i][j];
    for (int32_t j = g; j >= r; --j)
        for (int32_t i = 1; i <= last; ++i) R[i][j + 1] = R[i][j];
    for (int32_t j = 1; j <= last; ++j) R[r][j] = R[j][r] = 0.0;
    R[r][r] = static_cast<double>(sigma) * static_cast<double>(sigma);
    return VL_OK;
}

int32_t CheckAltitudeFromDB(VlTracking* t, double* pHeight)
{
    if (t == nullptr || pHeight == nullptr || t->heightDatabase == nullptr) return VL_ERR_ARGUMENT;
    const VlHeightPosition query = {t->enuOriginLla[0] * kDegPerRad, t->enuOriginLla[1] * kDegPerRad,
                                    t->enuOriginLla[2]};
    int16_t height = 0;
    int16_t quality = -1;
    const int32_t rc = VlHeightDatabaseGet(t->heightDatabase, &query, &height, &quality);
    if (rc < 0) return rc;
    // A quality of -1 counts as no height even when the lookup succeeded, and the previous hint is
    // left as it was.
    if (quality == -1) return VL_ERR_NO_HEIGHT;
    t->altitudeHintM = height;
    t->altitudeHintQuality = quality;
    *pHeight = static_cast<double>(static_cast<float>(height));
    return rc;
}

namespace {

// The hold decision of an epoch with n satellites.
void HoldDecision(VlTracking* t, int32_t n, float* pCounter, int16_t* pHold, int16_t* pLast)
{
    // The hold set here survives only if the counter passes 10. From 4, with three satellites or
    // fewer adding 1 per epoch, that happens on the seventh epoch at 11; the counter then drops to
    // 8.
    TrackKalmanCovariances& cov = t->kalmanCovariances;
    *pHold = 1;
    if (n == 4) {
        *pCounter -= 0.5f;
    } else if (n > 4) {
        *pCounter -= 2.0f;
    } else {
        *pCounter += 1.0f;
    }
    if (*pCounter <= 0.0f) {
        *pCounter = 0.0f;
        *pHold = 0;
    } else if (*pCounter > 10.0f) {
        *pCounter = 8.0f;
        *pLast = 3;
        Diagonal(cov.Prv, 400.0);
        Diagonal(cov.PrvCopy, 400.0);
    } else {
        *pHold = 0;
    }
}

}  // namespace

int32_t AltitudeControl_2(VlTracking* t, float* pAltitude, int16_t* pSigma, double smoothedSpeed, double velError)
{
    if (t == nullptr || pAltitude == nullptr || pSigma == nullptr || t->kalmanCovariances.Prv == nullptr ||
        t->kalmanCovariances.PrvCopy == nullptr)
        return VL_ERR_ARGUMENT;
    TrackKalmanCovariances& cov = t->kalmanCovariances;
    double ref = t->altReference;
    const float alt = static_cast<float>(t->enuOriginLla[2]);
    double dbHeight = 0.0;
    const bool dbAnswered = t->heightDatabase != nullptr && CheckAltitudeFromDB(t, &dbHeight) >= 0;
    if (dbAnswered) ref = dbHeight;

    const int32_t n = t->rows.usedCount;
    // The state is worked on in locals and written back at the end; altRestore and the covariances
    // change in place.
    float counter = t->altHoldCounter;
    int16_t hold = t->altHold;
    int16_t last = t->altLastCount;
    int16_t boost = t->altBoost;
    int16_t sigma = t->altSigma;
    bool decide = false;
    if (hold == 0) {
        if (n > 3) {
            // When satellites are gained, the covariance is inflated and sigma stays at 30 for
            // five epochs, this one included.
            if (last < n && last <= 5) {
                ScaleMatrix(cov.Prv, 4.0);
                last = static_cast<int16_t>(n);
                boost = 5;
            }
            const double vU = t->velTraject.e[VL_TRAJECT_VEL_UP];
            const double dt = t->deltaTimeS;
            if (velError < 0.5 && smoothedSpeed > 6.0) {
                if (std::fabs(vU) > 3.0) {
                    // In a fast climb the reference is carried forward by the full vertical
                    // motion: alt 110, ref 100, vU 4 and dt 1 give 33 + 72.8 = 105.8.
                    ref = 0.3 * alt + 0.7 * (ref + vU * dt);
                    sigma = 30;
                } else {
                    ref = 0.3 * alt + 0.7 * ref + 0.5 * vU * dt;
                    sigma = 15;
                }
            } else {
                ref = 0.3 * alt + 0.7 * ref;
                sigma = 15;
            }
            if (boost > 0) {
                sigma = 30;
                --boost;
            }
        } else {
            sigma = 5;
            boost = 3;
        }
        decide = true;
    } else if (n <= 3) {
        // The flag makes the first epoch with enough satellites return to the covariance saved
        // before the shortage.
        if (counter < kAltFewSatsCounter) t->altRestore = 1;
        sigma = 5;
        last = 3;
    } else {
        ref = 0.5 * alt + 0.5 * ref;
        if (counter != kAltFewSatsCounter) {
            if (t->altRestore != 0) {
                Copy(cov.Prv, cov.PrvCopy);
                t->altRestore = 0;
            }
            // While holding, the counter runs down only when the receiver is not standing. From 8
            // it takes eight such epochs to reach 0, and HoldDecision then releases the hold.
            if (t->standingFlag < 1e-9) counter = std::max(counter - 1.0f, 0.0f);
        } else {
            // The marker value 12 leads here once, as the decrement to 11 sends later epochs to
            // the other branch.
            Diagonal(cov.Prv, 2500.0);
            counter -= 1.0f;
        }
        Copy(cov.PrvCopy, cov.Prv);
        last = static_cast<int16_t>(std::max<int32_t>(n, last == -1 ? 3 : last));
        sigma = 15;
        boost = 0;
        decide = counter == 0.0f;
    }
    if (decide) HoldDecision(t, n, &counter, &hold, &last);

    *pAltitude = static_cast<float>(ref) - alt;
    // A database answer replaces the sigma chosen above, although its height has still gone
    // through the same blending.
    if (dbAnswered && t->altitudeHintQuality != -1) {
        *pSigma = t->altitudeHintQuality;
        t->altDbUsed = 1;
    } else {
        *pSigma = sigma;
        t->altDbUsed = 0;
    }
    t->altBoost = boost;
    t->altHoldCounter = counter;
    t->altHold = hold;
    t->altReference = static_cast<float>(ref);
    t->altLastCount = last;
    return VL_OK;
}
