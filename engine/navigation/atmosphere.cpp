// Ionosphere: IS-GPS-200 20.3.3.5.2.5 with the particulars of the rows.
// Troposphere: the modified Hopfield model (Goad and Goodman) as a closed
// series of the quartic refractivity profile along the ray.
#include "engine/navigation/atmosphere.h"

#include <cmath>
#include <numbers>

#include "engine/dsp/trig.h"
#include "engine/runtime/status.h"

namespace {

// Dry refractivity at height zero, in N units (parts per million); CalcTropoDel scales it to the
// user's height.
constexpr double kNd = 266.86954692007464;
constexpr double kHd = 43.21589005977533;               // km
// The curvature term in TropoSeries uses this value while its ray length uses
// kAtmosphereEarthRadiusKm, so the two must change together: -1 / (2 x 6378.137) = -7.839e-5.
constexpr double kTropoBFactor = -7.83927971443699e-5;  // -1 / (2 Re), per km

// Integrates the quartic profile, normalised to 1 at the user, along the ray and returns
// kilometres. The fraction of the layer left at distance s is taken as 1 + a s + b s^2, where a
// comes from the elevation and b from the Earth's curvature. At the zenith b vanishes, r equals
// the thickness T, and the sum is T (1 - 2 + 2 - 1 + 1/5) = T / 5.
double TropoSeries(double elevation, double layerHeight, double userHeight)
{
    const double thickness = layerHeight - userHeight;
    // The negated comparison also returns 0 for a NaN thickness, which a plain "<= 0" would let
    // through.
    if (!(thickness > 0.0)) return 0.0;  // at or above the layer: no wet or dry path left
    const double sinE = std::sin(elevation);
    const double cos2E = std::cos(elevation) * std::cos(elevation);
    const double a = -sinE / thickness;
    const double b = cos2E / thickness * kTropoBFactor;
    const double re = kAtmosphereEarthRadiusKm;
    // Straight-line distance from the user to the top of the layer over a spherical Earth. It
    // equals the thickness at the zenith and grows to about 744 km at the horizon for the dry
    // layer seen from sea level.
    const double r =
        std::sqrt((re + layerHeight) * (re + layerHeight) - (re + userHeight) * (re + userHeight) * cos2E) -
        (re + userHeight) * sinE;
    const double a2 = a * a;
    // Coefficients of s^0 to s^8 in (1 + a s + b s^2)^4. An error in a term that carries b would
    // not show at the zenith, where b is zero, so check changes at low elevation.
    const double alpha[9] = {1.0,
                             4.0 * a,
                             6.0 * a2 + 4.0 * b,
                             4.0 * a * (a2 + 3.0 * b),
                             a2 * a2 + 12.0 * a2 * b + 6.0 * b * b,
                             4.0 * a * b * (a2 + 3.0 * b),
                             b * b * (6.0 * a2 + 4.0 * b),
                             4.0 * a * b * b * b,
                             b * b * b * b};
    double sum = 0.0;
    // The coefficient of s^(k-1) integrates to r^k / k, hence the index offset.
    for (int k = 1; k <= 9; ++k) sum += alpha[k - 1] / k * std::pow(r, k);
    return sum;
}

// Needed ahead of a length test such as r < 1e-9, because a NaN length compares false and would
// pass it.
bool Finite3(const double* v)
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

}  // namespace

double InitTropo(VlTropoParams* pParams, float relativeHumidity)
{
    if (pParams == nullptr) return 0.0;
    pParams->nd = kNd;
    pParams->hd = kHd;
    const double e = relativeHumidity * 0.0611 * 4.198245738679183 * 1.0000004346689044;  // hPa
    pParams->nw = e * 1249.2554624130325 / 294.65;
    // Must follow nw, which it divides by. The vapour pressure e cancels between numerator and nw,
    // so for a nonzero humidity hw stays near 11.57 km and the humidity acts through nw alone: 60
    // percent gives e = 15.39 hPa and nw = 65.25.
    pParams->hw = 0.011385 / (pParams->nw * 1e-6) * 0.001 * 4.309290683862209 * e;
    return pParams->hw;
}

int32_t CalcTropoDel(const double* pUserLla, const VlTropoParams* pParams, float elevation, uint8_t allowNegative,
                     float* pDelay)
{
    if (pUserLla == nullptr || pParams == nullptr || pDelay == nullptr) return VL_ERR_ARGUMENT;
    // Zero elevation is still computed. The delay is cleared before the status is chosen, so a
    // caller that ignores the refusal reads 0 rather than an old value.
    if (elevation < 0.0f) {
        *pDelay = 0.0f;
        return allowNegative != 0 ? VL_OK : VL_ERR_NO_SOLUTION;
    }
    // Layer heights are in km, the user's height in metres.
    const double h = pUserLla[2] * 0.001;
    const double dryRatio = (pParams->hd - h) / pParams->hd;
    const double wetRatio = (pParams->hw - h) / pParams->hw;
    // Above the layer top the ratio is negative but its fourth power is positive again; it is the
    // zero from TropoSeries that removes such a layer.
    const double ndUser = pParams->nd * dryRatio * dryRatio * dryRatio * dryRatio;
    const double nwUser = pParams->nw * wetRatio * wetRatio * wetRatio * wetRatio;
    // N units carry 1e-6 and the path is in km, so 1e-6 x 1000 = 0.001 gives metres. At the zenith
    // from sea level with 60 percent humidity this is 2.307 m dry plus 0.151 m wet.
    const double delay =
        0.001 * (ndUser * TropoSeries(elevation, pParams->hd, h) + nwUser * TropoSeries(elevation, pParams->hw, h));
    *pDelay = std::isfinite(delay) ? static_cast<float>(delay) : 0.0f;
    return VL_OK;
}

// Finds where the ray pierces the ionosphere, takes the local time and geomagnetic latitude there,
// and scales a night constant plus a daytime cosine by the slant factor. Latitudes, longitudes and
// elevation work in semicircles; the azimuth stays in radians.
int32_t CalcIonoDel(const double* pUserLla, const IonosphereParams* pParams, float elevation, float azimuth,
                    double gpsSeconds, float* pDelay)
{
    if (pUserLla == nullptr || pParams == nullptr || pDelay == nullptr) return VL_ERR_ARGUMENT;
    const double e = elevation / std::numbers::pi;  // semicircles
    const double phiU = pUserLla[0] / std::numbers::pi;
    const double lambdaU = pUserLla[1] / std::numbers::pi;
    // Earth-centred angle between user and pierce point, in semicircles: about 0.0005 at the
    // zenith and 0.103 at the horizon.
    const double psi = 0.0137 / (e + 0.11) - 0.022;
    // Slant factor: 1.0004 at the zenith (e = 0.5), 3.38 at the horizon (e = 0).
    const double f = 1.0 + 16.0 * (0.53 - e) * (0.53 - e) * (0.53 - e);
    double phiI = phiU + psi * std::cos(azimuth);
    double cosPhiI;
    // The clamp also keeps the cosine at 0.26 or more, so the division for the longitude cannot
    // blow up near the poles.
    if (phiI > 0.416 || phiI < -0.416) {
        phiI = phiI > 0.0 ? 0.416 : -0.416;
        cosPhiI = kIonoCosLimit;
    } else {
        cosPhiI = std::cos(phiI * std::numbers::pi);
    }
    const double lambdaI = lambdaU + psi * std::sin(azimuth) / cosPhiI;
    const double phiM = phiI + 0.064 * std::cos((lambdaI - 1.617) * std::numbers::pi);
    // fmod rather than repeated steps: the same value for every finite time,
    // and no endless loop for an infinite one.
    double t = std::fmod(43200.0 * lambdaI + gpsSeconds, 86400.0);
    // fmod keeps the sign of its first argument: half a semicircle west at second 0 gives -21600,
    // which becomes 64800, or 18:00 local time.
    if (t < 0.0) t += 86400.0;
    double amp = pParams->alpha0 + phiM * (pParams->alpha1 + phiM * (pParams->alpha2 + phiM * pParams->alpha3));
    if (amp < 0.0) amp = 0.0;
    double per = pParams->beta0 + phiM * (pParams->beta1 + phiM * (pParams->beta2 + phiM * pParams->beta3));
    // The floor of 20 hours also keeps the division below away from zero.
    if (per < 72000.0) per = 72000.0;
    // Phase measured from the daily peak at 50400 s, 14:00 local time.
    const double x = 2.0 * std::numbers::pi * (t - 50400.0) / per;
    double delay;
    // The series stands in for the cosine just short of a quarter period; at the shortest period
    // that is about 5 hours either side of 14:00. A NaN phase, as an infinite time produces, fails
    // the comparison and takes the finite night value.
    if (std::fabs(x) < 1.57) {
        const double x2 = x * x;
        delay = f * (5e-9 + amp * (1.0 - x2 / 2.0 + x2 * x2 / 24.0)) * kAtmosphereSpeedOfLight;
    } else {
        // Night level of 5 ns, about 1.5 m before the slant factor.
        delay = f * 5e-9 * kAtmosphereSpeedOfLight;
    }
    *pDelay = std::isfinite(delay) ? static_cast<float>(delay) : 0.0f;
    return VL_OK;
}

// Vertical delay of 7 m at night, rising to 32 m at 14:00 local time at the pierce point, divided
// by the cosine of the ray's angle at a thin shell.
int32_t CalcIonoDelbyConst(const double* pUserLla, float elevation, float azimuth, double gpsSeconds, float* pDelay)
{
    if (pUserLla == nullptr || pDelay == nullptr) return VL_ERR_ARGUMENT;
    const double e = elevation / std::numbers::pi;
    const double psi = 0.0137 / (e + 0.11) - 0.022;
    const double phiI = pUserLla[0] / std::numbers::pi + psi * std::cos(azimuth);
    // Here the limit replaces just the cosine; phiI itself stays unclamped, as nothing after this
    // line uses it.
    const double cosPhiI = (phiI > 0.416 || phiI < -0.416) ? kIonoCosLimitConst : std::cos(phiI * std::numbers::pi);
    const double lambdaI = pUserLla[1] / std::numbers::pi + psi * std::sin(azimuth) / cosPhiI;
    // Rounding to the nearest day can leave a negative time, which the lines below bring back:
    // 50400 s at longitude 0 becomes -36000 and then 50400 again.
    double t = 43200.0 * lambdaI + gpsSeconds - 86400.0 * std::round(gpsSeconds / 86400.0);
    t = std::fmod(t, 86400.0);
    if (t < 0.0) t += 86400.0;
    // A period of 28 hours puts the quarter-period limits at 07:00 and 21:00.
    const double x = 2.0 * std::numbers::pi * (t / 3600.0 - 14.0) / 28.0;
    const double vertical = std::fabs(x) < std::numbers::pi / 2.0 ? 7.0 + 25.0 * std::cos(x) : 7.0;
    // The two radii differ by 400 km, the shell height. The slant factor is 1 at the zenith and
    // about 2.95 at the horizon, where q is still below 1.
    const double q = 6367444.5 * std::cos(static_cast<double>(elevation)) / 6767444.5;
    const double delay = vertical / std::sqrt(1.0 - q * q);
    *pDelay = std::isfinite(delay) ? static_cast<float>(delay) : 0.0f;
    return VL_OK;
}

// Two indices with different meanings: entryIndex picks the geometry, prnIndex the cache slot. A
// hit ignores position and geometry altogether, so a caller that needs them honoured passes force
// = 1.
int32_t GetIonoTropoDelay(const double (*pSatLocal)[3], double latitude, double longitude, double height,
                          const IonosphereParams* pIono, const VlTropoParams* pTropo, double gpsSeconds,
                          VlDelayCacheEntry* pCache, uint8_t force, int32_t entryIndex, int32_t prnIndex,
                          float* pIonoDelay, float* pTropoDelay, uint8_t allowNegative)
{
    if (pSatLocal == nullptr || pIono == nullptr || pTropo == nullptr || pCache == nullptr || pIonoDelay == nullptr ||
        pTropoDelay == nullptr || prnIndex < 0 || prnIndex >= static_cast<int32_t>(VL_TRACKING_PRNS) ||
        entryIndex < 0 || entryIndex >= static_cast<int32_t>(VL_TRACKING_ROWS))
        return VL_ERR_ARGUMENT;
    VlDelayCacheEntry* pEntry = &pCache[prnIndex];
    // A stored time of 0.0 marks an empty slot, so a zero-initialised cache needs no other setup.
    if (force != 1 && pEntry->time != 0.0) {
        // A negative age (week roll-over, time stepped back) is stale too.
        const double age = gpsSeconds - pEntry->time;
        // The PRN index staggers the expiry: slots filled in one epoch, say PRN 5 and PRN 9, lapse
        // after 105 s and 109 s.
        if (age >= 0.0 && age <= prnIndex + kDelayCacheWindow) {
            *pIonoDelay = pEntry->iono;
            *pTropoDelay = pEntry->tropo;
            return VL_OK;
        }
    }
    const double* v = pSatLocal[entryIndex];
    const float elevation = static_cast<float>(VlMathAtan2(v[2], std::sqrt(v[0] * v[0] + v[1] * v[1])));
    // East over north, so the azimuth runs clockwise from north.
    const float azimuth = static_cast<float>(VlMathAtan2(v[1], v[0]));
    const double lla[3] = {latitude, longitude, height};
    // The status can be dropped because CalcIonoDel fails on null pointers alone, and those were
    // refused above.
    CalcIonoDel(lla, pIono, elevation, azimuth, gpsSeconds, pIonoDelay);
    const int32_t rc = CalcTropoDel(lla, pTropo, elevation, allowNegative, pTropoDelay);
    pEntry->iono = *pIonoDelay;
    pEntry->tropo = *pTropoDelay;
    pEntry->time = gpsSeconds;
    return rc;
}

// Walks two indices: i follows the measurements, the exclusion marks and the delay arrays; j
// follows the rows formed and pSatLocal. The local positions must therefore be packed in the order
// of the satellites kept, without gaps for those skipped.
int32_t CalcTropoIonoCphDopTrackMngr(const RawResults* pResults, TrackUtilData* pRows, const VlSatPosVel* pStates,
                                     double latitude, double longitude, double height, const double (*pSatLocal)[3],
                                     const IonosphereParams* pIono, const VlTropoParams* pTropo,
                                     VlDelayCacheEntry* pCache, float* pIonoDelays, float* pTropoDelays,
                                     uint8_t allowNegative)
{
    if (pResults == nullptr || pRows == nullptr || pStates == nullptr || pSatLocal == nullptr || pIono == nullptr ||
        pTropo == nullptr || pCache == nullptr || pIonoDelays == nullptr || pTropoDelays == nullptr)
        return VL_ERR_ARGUMENT;
    const double time = pResults->time.seconds + pResults->time.nanoseconds * 1e-9;
    int32_t count = pResults->count;
    if (count > VL_RAW_RESULTS_MAX) count = VL_RAW_RESULTS_MAX;
    int16_t j = 0;
    for (int32_t i = 0; i < count && j < static_cast<int16_t>(TRACK_UTIL_MAX_ROWS); ++i) {
        const SVDataCoarse& m = pResults->measurements[i];
        // The PRN indexes both pStates and the cache, so this must precede either access.
        if (m.prn < 1 || m.prn >= VL_TRACKING_PRNS) continue;
        const VlSatPosVel& s = pStates[m.prn];
        // A zero z component alone is enough to skip, as are x and y both zero.
        if (std::fabs(s.velocity[2]) < 1e-9 || (std::fabs(s.velocity[0]) < 1e-9 && std::fabs(s.velocity[1]) < 1e-9))
            continue;
        // The mark is used up by this pass, so it skips the satellite once.
        if (pRows->excluded[i] == TRACK_UTIL_EXCLUDED) {
            pRows->excluded[i] = 0;
            continue;
        }
        GetIonoTropoDelay(pSatLocal, latitude, longitude, height, pIono, pTropo, time, pCache, 0, j, m.prn,
                          &pIonoDelays[i], &pTropoDelays[i], allowNegative);
        TrackUtilEntry& e = pRows->entries[j];
        e.kind = m.kind;
        e.prn = m.prn;
        e.range = m.codePhase * kAtmosphereChipRange - pIonoDelays[i] - pTropoDelays[i];
        // Positive Doppler means a closing satellite, hence the minus sign. Keep the constants and
        // the order of multiplication and division: the unit test compares this result exactly.
        e.rangeRate = -(m.doppler * kAtmosphereLightF / kAtmosphereL1F);
        e.snr = m.snr;
        ++j;
    }
    pRows->count = j;
    pRows->usedCount = j;
    return VL_OK;
}

// Stops at the first satellite that fails, leaving *pElevation as last written. A count of zero or
// less returns VL_OK without writing it.
int32_t ExcludeLowElSats(int32_t count, const double (*pSatLocal)[3], double* pElevation, uint8_t allowNegative)
{
    if (pSatLocal == nullptr || pElevation == nullptr) return VL_ERR_ARGUMENT;
    for (int32_t i = 0; i < count; ++i) {
        const double* v = pSatLocal[i];
        if (!Finite3(v)) return VL_ERR_NO_SOLUTION;
        const double r = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        if (r < 1e-9) return VL_ERR_NO_SOLUTION;
        // The sine is scaled, not converted to an angle: 30 degrees gives 28.65. Its sign matches
        // the elevation's, which is what the horizon test needs.
        const float proxy = static_cast<float>(v[2] / r * kAtmosphereRadPerDeg);
        *pElevation = proxy;
        if (allowNegative == 0 && proxy < 0.0f) return VL_ERR_NO_SOLUTION;
    }
    return VL_OK;
}

int32_t GetElevationAzimuth(const double* pLos, const double* pUserLla, const AgpsTime* pTime,
                            VlDirectionCacheEntry* pCache, double range, uint8_t force, int32_t prnIndex,
                            double* pElevation, double* pAzimuth)
{
    if (pLos == nullptr || pUserLla == nullptr || pTime == nullptr || pCache == nullptr || pElevation == nullptr ||
        pAzimuth == nullptr || prnIndex < 0 || prnIndex >= static_cast<int32_t>(VL_TRACKING_PRNS))
        return VL_ERR_ARGUMENT;
    VlDirectionCacheEntry* pEntry = &pCache[prnIndex];
    int32_t age = 0;
    VlTimeDiffSec(pTime, &pEntry->time, &age);
    // Week 0 marks an empty slot, and a negative age counts as stale.
    const bool stale = force == 1 || pEntry->time.week == 0 || age > prnIndex + kDirectionCacheWindow || age < 0;
    // With a range near zero there is nothing to divide by, so control falls through to the cached
    // direction, whatever its age.
    if (stale && std::fabs(range) > 1e-9) {
        const double sinLat = std::sin(pUserLla[0]), cosLat = std::cos(pUserLla[0]);
        const double sinLon = std::sin(pUserLla[1]), cosLon = std::cos(pUserLla[1]);
        const double north = -sinLat * cosLon * pLos[0] - sinLat * sinLon * pLos[1] + cosLat * pLos[2];
        const double east = -sinLon * pLos[0] + cosLon * pLos[1];
        const double up = cosLat * cosLon * pLos[0] + cosLat * sinLon * pLos[1] + sinLat * pLos[2];
        // Rounding, or a range that does not quite match pLos, can push the ratio past 1, where
        // asin returns NaN.
        double ratio = up / range;
        if (ratio > 1.0) ratio = 1.0;
        if (ratio < -1.0) ratio = -1.0;
        *pElevation = std::asin(ratio);
        *pAzimuth = VlMathAtan2(east, north);
        // The cache holds floats, so a hit returns slightly coarser angles than the call that
        // filled it.
        pEntry->elevation = static_cast<float>(*pElevation);
        pEntry->azimuth = static_cast<float>(*pAzimuth);
        pEntry->time = *pTime;
        return VL_OK;
    }
    *pElevation = pEntry->elevation;
    *pAzimuth = pEntry->azimuth;
    return VL_OK;
}
