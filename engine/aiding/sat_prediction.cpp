// Satellite prediction over the aiding data manager's collections.
//   1. object and elevation cache
//   2. the three predictors (full ephemeris, almanac, extrapolation)
//   3. the entry points
#include "engine/aiding/sat_prediction.h"

#include <cmath>

#include "engine/aiding/almanac.h"
#include "engine/aiding/ephemeris.h"
#include "engine/runtime/status.h"

// ---- 1. object and elevation cache

uint32_t VlPredictedSatInfoSizeof()
{
    return sizeof(VlPredictedSatInfo);
}

// Fills a struct supplied by the caller and allocates nothing. The cache rows are left as they
// stand; VlPredictedSatInfoElevetionClearAll is the call that resets them.
int32_t VlPredictedSatInfoCreate(VlPredictedSatInfo* pInfo, VlAdm* pAdm, uint32_t validitySeconds)
{
    if (pInfo == nullptr) return VL_ERR_ARGUMENT;
    pInfo->pAdm = pAdm;
    // Ages are compared in milliseconds, so 300 s is kept as 300000. The product is 32-bit, which
    // holds validities up to 4294967 s.
    pInfo->elevationValidityMs = validitySeconds * 1000u;
    // PosAndVel ORs the stage into the caller's mode. While it is 1, a caller mode of 0 acts as 1:
    // ephemeris predictions take the two-step route and the cached almanac elevation is not used.
    // VlPredictedSatInfoClearKalStage ends this.
    pInfo->kalmanStage = 1;
    return VL_OK;
}

int32_t VlPredictedSatInfoDestroy()
{
    return VL_OK;
}

int32_t VlPredictedSatInfoReset()
{
    return VL_OK;
}

// The predictors pass the PRN itself as the index, not PRN minus one, in line with how they index
// the collections' records. There is one row per satellite, so the latest writer replaces the
// elevation of any other source.
int32_t VlPredictedSatInfoElevetionSet(VlPredictedSatInfo* pInfo, uint32_t index, double elevation, AgpsTime time,
                                       uint32_t source)
{
    if (pInfo == nullptr || index >= VL_PRED_CACHE_ROWS) return VL_ERR_ARGUMENT;
    pInfo->cache[index] = ElevationCacheEntry{.elevation = elevation, .time = time, .source = source};
    return VL_OK;
}

// Returns the row whatever its age or source; judging whether it is still usable is up to the
// caller, as the almanac predictor does.
int32_t VlPredictedSatInfoElevetionGet(const VlPredictedSatInfo* pInfo, uint32_t index, double* pElevation,
                                       AgpsTime* pTime, uint32_t* pSource)
{
    if (pInfo == nullptr || pElevation == nullptr || pTime == nullptr || index >= VL_PRED_CACHE_ROWS) {
        return VL_ERR_ARGUMENT;
    }
    *pElevation = pInfo->cache[index].elevation;
    *pTime = pInfo->cache[index].time;
    if (pSource != nullptr) *pSource = pInfo->cache[index].source;
    return VL_OK;
}

int32_t VlPredictedSatInfoElevetionClearAll(VlPredictedSatInfo* pInfo)
{
    if (pInfo == nullptr) return VL_ERR_ARGUMENT;
    for (ElevationCacheEntry& row : pInfo->cache) row = ElevationCacheEntry{};
    return VL_OK;
}

int32_t VlPredictedSatInfoClearKalStage(VlPredictedSatInfo* pInfo)
{
    if (pInfo == nullptr) return VL_ERR_ARGUMENT;
    pInfo->kalmanStage = 0;
    return VL_OK;
}

int32_t VlPredictedSatInfoGetIonoData(VlPredictedSatInfo* pInfo, void** ppIono)
{
    if (pInfo == nullptr) return VL_ERR_ARGUMENT;
    return AdmGetDataPtr(pInfo->pAdm, VL_AIDING_TYPE_IONOSPHERE, ppIono);
}

// ---- 2. predictors

namespace {

// Guards both the shift in SatelliteMask and the direct indexing of records by PRN, so it must run
// before either. PRN 0 would shift by a negative count.
bool ValidPrn(uint8_t prn)
{
    return prn >= 1 && prn <= VL_GPS_MAX_PRN;
}

uint32_t SatelliteMask(uint8_t prn)
{
    // PRN 1 gives bit 0 and PRN 5 gives 0x10. The unsigned 1 matters for PRN 32, which takes the
    // top bit.
    return 1u << (prn - 1);
}

// Callers read the result as a minus b: positive when a is the later time.
double Seconds(const AgpsTime& a, const AgpsTime& b)
{
    double d = 0.0;
    VlTimeDiffDouble(&a, &b, &d);
    return d;
}

// The week of the state's time with the second of the requested time.
AgpsTime StateWeekAt(const VlSatPosVel* pState, const AgpsTime& requested)
{
    return AgpsTime{.week = pState->time.week, .seconds = requested.seconds, .nanoseconds = requested.nanoseconds};
}

// An exact zero vector stands for "no position yet". No satellite can be at the Earth's centre, so
// a real position is not mistaken for it.
bool IsZero(const double* v)
{
    return v[0] == 0.0 && v[1] == 0.0 && v[2] == 0.0;
}

void Copy3(double* dst, const double* src)
{
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
}

// Expiry of one satellite: the manager's error, -3 when expired, else 0.
int32_t CheckNotExpired(VlAdm* pAdm, uint32_t type, const AgpsTime* pTime, uint8_t prn)
{
    uint32_t expired = 0;
    // The mask narrows the question to one satellite; the answer comes back as type bits, so it is
    // tested against the requested type below.
    const int32_t r = AdmIsExpired(pAdm, type, pTime, &expired, SatelliteMask(prn));
    if (r < 0) return r;
    return (expired & type) != 0 ? VL_ERR_PRED_EXPIRED : VL_OK;
}

// A usable ephemeris collection of type T: the manager's error, or -35 for
// a missing buffer or a disabled collection.
int32_t FetchEphemeris(VlAdm* pAdm, uint32_t type, VlAgpsEphemerisCollection** ppColl)
{
    void* p = nullptr;
    const int32_t r = AdmGetDataPtr(pAdm, type, &p);
    if (r < 0) return r;
    auto* pColl = static_cast<VlAgpsEphemerisCollection*>(p);
    if (pColl == nullptr || pColl->disabled == 1) return VL_ERR_PRED_UNHEALTHY;
    *ppColl = pColl;
    return VL_OK;
}

}  // namespace

// Full prediction from the ephemeris collection named by aidingType. Fetch, expiry, health and
// conversion all come before the first write to the state or to *pTime, so after an error the
// caller can try another source with the same arguments. PosAndVel depends on this.
int32_t VlPredictedEphemerisSatInfo(VlPredictedSatInfo* pInfo, uint8_t prn, VlSatPosVel* pState,
                                    const double* pUserEcef, const double* pUserLla, AgpsTime* pTime, uint16_t mode,
                                    uint32_t aidingType)
{
    if (pInfo == nullptr || pState == nullptr || pTime == nullptr || !ValidPrn(prn)) return VL_ERR_ARGUMENT;
    // Kept apart because pTime is handed on as a writable pointer to the travel-time steps. The
    // interval and the stored times below must refer to the moment asked for.
    const AgpsTime requested = *pTime;
    VlAgpsEphemerisCollection* pColl = nullptr;
    int32_t r = FetchEphemeris(pInfo->pAdm, aidingType, &pColl);
    if (r < 0) return r;
    r = CheckNotExpired(pInfo->pAdm, aidingType, pTime, prn);
    if (r < 0) return r;
    const EphemerisData& record = pColl->records[prn];
    if (record.health != 0) return VL_ERR_PRED_UNHEALTHY;

    EphemerisParams eph = {};
    r = VlTrackingConvertEphemeris(&record, &eph);
    if (r < 0) return r;
    // The old vectors must be saved here, since the satellite calculation below overwrites them.
    Copy3(pState->previousVelocity, pState->velocity);
    Copy3(pState->previousPosition, pState->position);
    // Time since the last full prediction. It serves twice: to detect a step back in time and as
    // the divisor for the acceleration.
    const double dt = Seconds(requested, pState->lastFullTime);

    // The state's own position is a fair start for the travel time only when
    // it holds one and the time has not gone back past it: otherwise the
    // two-step route, which needs nothing of the state.
    const bool twoStep = mode == 1 || IsZero(pState->position) || dt < -kPredBackwardLimit;
    double elevation = 0.0;
    if (twoStep) {
        // The first pass supplies a position from which the distance can be worked out, and the
        // second repeats the calculation with that distance in place. The other branch saves a
        // pass by taking the distance from the position already in the state.
        VlTrackingCalcSatVel(&eph, pTime, 1, pState, 0, 1, &elevation, pUserEcef, pUserLla);
        VlTrackingCalcSatDistance(pState, pUserEcef, pTime);
        VlTrackingCalcSatVel(&eph, pTime, 1, pState, 1, 1, &elevation, pUserEcef, pUserLla);
    } else {
        VlTrackingCalcSatDistance(pState, pUserEcef, pTime);
        VlTrackingCalcSatVel(&eph, pTime, 1, pState, 1, 1, &elevation, pUserEcef, pUserLla);
    }
    pState->elevation = elevation;
    VlPredictedSatInfoElevetionSet(pInfo, prn, elevation, *pTime, VL_PRED_SOURCE_SA_EPHEMERIS);
    VlTrackingCompensateEarthRotation(pState);
    // This is the point from which VlPredictedSatPosVelEphInfo measures its next short step.
    pState->baseTime = StateWeekAt(pState, requested);

    // Acceleration is the change of velocity between two full predictions: from 100 to 103 over 2
    // s gives 1.5. The window keeps out intervals too short or too long for a useful quotient, and
    // outside it the earlier acceleration stays.
    if (mode == 0 && dt > kPredAccelMinDt && dt < kPredAccelMaxDt) {
        double a[3];
        bool plausible = true;
        for (int32_t i = 0; i < 3; ++i) {
            a[i] = (pState->velocity[i] - pState->lastFullVelocity[i]) / dt;
            if (std::fabs(a[i]) > kPredAccelMax) plausible = false;
        }
        // One implausible axis rejects all three, so the stored vector does not mix old and new
        // components.
        if (plausible) Copy3(pState->acceleration, a);
    }
    // Must follow the acceleration step, which needs the velocity of the previous full prediction.
    Copy3(pState->lastFullVelocity, pState->velocity);
    pState->lastFullTime = StateWeekAt(pState, requested);
    return r;
}

// Either answers from the cached elevation or computes a full position from the almanac. Both
// return success, but they fill different parts of the state.
int32_t VlPredictedAlmanacSatInfo(VlPredictedSatInfo* pInfo, uint8_t prn, VlSatPosVel* pState, const double* pUserEcef,
                                  const double* pUserLla, AgpsTime* pTime, uint16_t mode, uint8_t forceAlmanac)
{
    if (pInfo == nullptr || pState == nullptr || pTime == nullptr || !ValidPrn(prn)) return VL_ERR_ARGUMENT;
    void* p = nullptr;
    int32_t r = AdmGetDataPtr(pInfo->pAdm, VL_AIDING_TYPE_ALMANAC, &p);
    if (r < 0) return r;
    auto* pColl = static_cast<VlAgpsAlmanacCollection*>(p);
    if (pColl == nullptr) return VL_ERR_ARGUMENT;
    double cachedElevation = 0.0;
    AgpsTime cachedTime = {};
    uint32_t cachedSource = 0;
    r = VlPredictedSatInfoElevetionGet(pInfo, prn, &cachedElevation, &cachedTime, &cachedSource);
    if (r < 0) return r;
    int32_t ageMs = 0;
    VlTimeDiffMS(pTime, &cachedTime, &ageMs);
    // A row from the future (a clock set back, a week counted wrong) is no
    // recent row.
    const bool fresh = ageMs >= 0 && static_cast<int64_t>(ageMs) < static_cast<int64_t>(pInfo->elevationValidityMs);
    // The shortcut needs a row written from the almanac; one stored by an ephemeris prediction
    // forces a new calculation. A combined mode of 1 and forceAlmanac both bypass it.
    if (forceAlmanac != 1 && fresh && cachedSource == VL_PRED_SOURCE_ALMANAC && (mode | pInfo->kalmanStage) != 1) {
        // Only the elevation is refreshed here. Position and velocity keep what the state held
        // before, so a caller that needs them current must set mode or forceAlmanac to avoid this
        // path.
        pState->elevation = cachedElevation;
        return VL_OK;
    }

    r = CheckNotExpired(pInfo->pAdm, VL_AIDING_TYPE_ALMANAC, pTime, prn);
    if (r < 0) return r;
    const AlmanacData& record = pColl->records[prn];
    if (record.health != 0) return VL_ERR_PRED_UNHEALTHY;
    AlmanacParams alm = {};
    r = VlTrackingConvertAlmanac(&record, &alm);
    if (r < 0) return r;
    double azimuth = 0.0;
    // The same two passes as for the ephemeris: position, distance from it, then position again.
    // Both write the elevation straight into the state, so the second value is the one cached.
    VlAlmanacCalcSatPosVel(&alm, pTime, pUserEcef, pUserLla, 1, 0, pState, &pState->elevation, &azimuth);
    VlTrackingCalcSatDistance(pState, pUserEcef, pTime);
    VlAlmanacCalcSatPosVel(&alm, pTime, pUserEcef, pUserLla, 1, 1, pState, &pState->elevation, &azimuth);
    VlPredictedSatInfoElevetionSet(pInfo, prn, pState->elevation, *pTime, VL_PRED_SOURCE_ALMANAC);
    // The status of this last step is the predictor's result, while the cache row has already been
    // stored.
    return VlTrackingCompensateEarthRotation(pState);
}

// Cheap path: moves the state on by a short step from its base time instead of evaluating the
// ephemeris again. The ephemeris is still checked for expiry and health, so a state does not live
// on after its source has become unusable.
int32_t VlPredictedSatPosVelEphInfo(VlPredictedSatInfo* pInfo, uint8_t prn, VlSatPosVel* pState,
                                    const double* pUserEcef, const double* /*pUserLla*/, const AgpsTime* pTime,
                                    int16_t noExtrapolation)
{
    if (pInfo == nullptr || pState == nullptr || pTime == nullptr || !ValidPrn(prn)) return VL_ERR_ARGUMENT;
    int32_t r = CheckNotExpired(pInfo->pAdm, VL_AIDING_TYPE_EPHEMERIS, pTime, prn);
    if (r < 0) return r;
    void* p = nullptr;
    r = AdmGetDataPtr(pInfo->pAdm, VL_AIDING_TYPE_EPHEMERIS, &p);
    if (r < 0) return r;
    const auto* pColl = static_cast<const VlAgpsEphemerisCollection*>(p);
    if (pColl == nullptr || pColl->records[prn].health != 0) return VL_ERR_PRED_UNHEALTHY;
    // Another week means that the base time does not belong to this request, so the step is
    // refused before any difference is taken.
    if (pState->baseTime.week != pTime->week) return VL_ERR_PRED_EXPIRED;

    // Two ages with different limits: d1 runs from the last full prediction, d2 from the last step
    // of either kind. Successful steps move the base time but not lastFullTime, so a chain of
    // short steps is still cut off once d1 exceeds its limit and a full prediction has to follow.
    const double d1 = Seconds(*pTime, pState->lastFullTime);
    const double d2 = Seconds(*pTime, pState->baseTime);
    if (d2 > kPredExtrapolateStep || d1 > kPredExtrapolateAge) {
        pState->baseTime.week = pState->time.week;
        return VL_ERR_PRED_EXPIRED;
    }
    // Negative ages (a last full prediction after the time) are refused too.
    if (d2 < 0.0 || d2 >= kPredExtrapolateStep || d1 < 0.0 || noExtrapolation != 0) {
        pState->baseTime.week = pState->time.week;
        return VL_ERR_PRED_STEP;
    }
    r = VlSatPosVelExtrapolate(pTime, &pState->baseTime, pState, pUserEcef, d2);
    if (r < 0) return r;
    Copy3(pState->previousPosition, pState->position);
    Copy3(pState->previousVelocity, pState->velocity);
    // The next step starts from here; lastFullTime is deliberately left alone, since no full
    // prediction took place.
    pState->baseTime = pState->time;
    return VL_OK;
}

// ---- 3. entry points

namespace {

// Tries the sources in falling order of preference: extrapolation if asked for, ephemeris, the
// second ephemeris collection, then almanac. The first success ends the search and names its
// source; if all fail, the error is that of the last one tried.
int32_t PosAndVel(VlPredictedSatInfo* pInfo, uint8_t prn, VlSatPosVel* pState, const double* pUserEcef,
                  const double* pUserLla, const AgpsTime* pTime, uint32_t flags, uint32_t* pSource,
                  bool tryExtrapolation, int16_t noExtrapolation, uint16_t callerMode, uint8_t forceAlmanac)
{
    // Cleared before the argument check, so a rejected call also reports no source.
    if (pSource != nullptr) *pSource = VL_PRED_SOURCE_NONE;
    if (pInfo == nullptr || pState == nullptr || pTime == nullptr || !ValidPrn(prn)) return VL_ERR_ARGUMENT;
    const uint16_t mode = static_cast<uint16_t>(callerMode | pInfo->kalmanStage);
    uint32_t source = VL_PRED_SOURCE_NONE;
    // Stands when the flags select neither kind, as no predictor then runs to replace it.
    int32_t r = VL_ERR_PRED_NO_KIND;
    if ((flags & VL_PRED_FLAG_EPHEMERIS) != 0) {
        // An extrapolation error is dropped on purpose: it just means that a full prediction is
        // due, and that follows at once.
        if (tryExtrapolation &&
            VlPredictedSatPosVelEphInfo(pInfo, prn, pState, pUserEcef, pUserLla, pTime, noExtrapolation) == VL_OK) {
            if (pSource != nullptr) *pSource = VL_PRED_SOURCE_EPHEMERIS;
            return VL_OK;
        }
        // The predictor takes a writable time, so it gets a copy and the caller's stays constant.
        // After a failure the copy is still unchanged, because errors are returned before the
        // travel-time steps, and the second attempt can reuse it.
        AgpsTime t = *pTime;
        r = VlPredictedEphemerisSatInfo(pInfo, prn, pState, pUserEcef, pUserLla, &t, mode, VL_AIDING_TYPE_EPHEMERIS);
        if (r >= 0) {
            source = VL_PRED_SOURCE_EPHEMERIS;
        } else {
            r = VlPredictedEphemerisSatInfo(pInfo, prn, pState, pUserEcef, pUserLla, &t, mode,
                                            VL_AIDING_TYPE_SA_EPHEMERIS);
            if (r >= 0) source = VL_PRED_SOURCE_SA_EPHEMERIS;
        }
    }
    // Reached either when ephemeris was not requested or when both collections failed. In the
    // second case the almanac's result replaces the ephemeris error.
    if (source == VL_PRED_SOURCE_NONE && (flags & VL_PRED_FLAG_ALMANAC) != 0) {
        // A fresh copy, independent of what the ephemeris attempts did with theirs.
        AgpsTime t = *pTime;
        r = VlPredictedAlmanacSatInfo(pInfo, prn, pState, pUserEcef, pUserLla, &t, mode, forceAlmanac);
        if (r >= 0) source = VL_PRED_SOURCE_ALMANAC;
    }
    if (pSource != nullptr) *pSource = source;
    return r;
}

}  // namespace

int32_t VlPredictedSatInfoPosAndVel(VlPredictedSatInfo* pInfo, uint8_t prn, VlSatPosVel* pState,
                                    const double* pUserEcef, const double* pUserLla, const AgpsTime* pTime,
                                    uint32_t flags, uint32_t* pSource, uint16_t mode, uint8_t forceAlmanac)
{
    // Extrapolation is switched off here, so each call gives a full prediction or, for the
    // almanac, possibly a cached elevation.
    return PosAndVel(pInfo, prn, pState, pUserEcef, pUserLla, pTime, flags, pSource, false, 0, mode, forceAlmanac);
}

int32_t VlPredictedSatInfoPosAndVel2(VlPredictedSatInfo* pInfo, uint8_t prn, VlSatPosVel* pState,
                                     const double* pUserEcef, const double* pUserLla, const AgpsTime* pTime,
                                     uint32_t flags, uint32_t* pSource, int16_t noExtrapolation, uint16_t mode,
                                     uint8_t forceAlmanac)
{
    // The same chain with the short-step path in front. A nonzero noExtrapolation makes that path
    // refuse, which leads on to the full prediction.
    return PosAndVel(pInfo, prn, pState, pUserEcef, pUserLla, pTime, flags, pSource, true, noExtrapolation, mode,
                     forceAlmanac);
}

namespace {

// One ephemeris kind for the above-horizon query: elevation into *pEl.
int32_t HorizonFromEphemeris(VlPredictedSatInfo* pInfo, uint32_t type, uint8_t prn, VlSatPosVel* pState,
                             const double* pUserEcef, const double* pUserLla, const AgpsTime* pTime, double* pEl)
{
    VlAgpsEphemerisCollection* pColl = nullptr;
    int32_t r = FetchEphemeris(pInfo->pAdm, type, &pColl);
    if (r < 0) return r;
    r = CheckNotExpired(pInfo->pAdm, type, pTime, prn);
    if (r < 0) return r;
    if (pColl->records[prn].health != 0) return VL_ERR_PRED_UNHEALTHY;
    EphemerisParams eph = {};
    r = VlTrackingConvertEphemeris(&pColl->records[prn], &eph);
    if (r < 0) return r;
    // A single pass without the distance step or Earth rotation: the elevation goes to pEl and the
    // caller does the caching.
    return VlTrackingCalcSatVel(&eph, pTime, 0, pState, 0, 0, pEl, pUserEcef, pUserLla);
}

int32_t HorizonFromAlmanac(VlPredictedSatInfo* pInfo, uint8_t prn, VlSatPosVel* pState, const double* pUserEcef,
                           const double* pUserLla, const AgpsTime* pTime, double* pEl)
{
    void* p = nullptr;
    int32_t r = AdmGetDataPtr(pInfo->pAdm, VL_AIDING_TYPE_ALMANAC, &p);
    if (r < 0) return r;
    const auto* pColl = static_cast<const VlAgpsAlmanacCollection*>(p);
    if (pColl == nullptr) return VL_ERR_ARGUMENT;
    r = CheckNotExpired(pInfo->pAdm, VL_AIDING_TYPE_ALMANAC, pTime, prn);
    if (r < 0) return r;
    if (pColl->records[prn].health != 0) return VL_ERR_PRED_UNHEALTHY;
    AlmanacParams alm = {};
    r = VlTrackingConvertAlmanac(&pColl->records[prn], &alm);
    if (r < 0) return r;
    double azimuth = 0.0;
    // One pass, as for the ephemeris. The azimuth is required by the call but not used further.
    return VlAlmanacCalcSatPosVel(&alm, pTime, pUserEcef, pUserLla, 0, 0, pState, pEl, &azimuth);
}

}  // namespace

// Computes an elevation for one satellite, with ephemeris before almanac, and records it in the
// cache. Despite the name it applies no horizon test; the caller compares the elevation itself.
int32_t VlGetSatsAboveHorizon(VlPredictedSatInfo* pInfo, uint8_t prn, VlSatPosVel* pState, const double* pUserEcef,
                              const double* pUserLla, const AgpsTime* pTime, double* pElevation, uint32_t flags,
                              uint32_t* pSource)
{
    // The outputs are cleared one by one before the joint check, so a call rejected for one bad
    // argument still resets the other output.
    if (pElevation != nullptr) *pElevation = 0.0;
    if (pSource != nullptr) *pSource = VL_PRED_SOURCE_NONE;
    if (pInfo == nullptr || pState == nullptr || pTime == nullptr || pElevation == nullptr || pSource == nullptr ||
        !ValidPrn(prn)) {
        return VL_ERR_ARGUMENT;
    }
    const uint32_t needed[] = {VL_AIDING_TYPE_ALMANAC, VL_AIDING_TYPE_EPHEMERIS, VL_AIDING_TYPE_IONOSPHERE,
                               VL_AIDING_TYPE_LT_EPHEMERIS};
    // All four collections must be obtainable even if the flags would not use them; the first
    // manager error ends the query. The pointers are dropped, so a null one is no obstacle here.
    for (uint32_t type : needed) {
        void* p = nullptr;
        const int32_t r = AdmGetDataPtr(pInfo->pAdm, type, &p);
        if (r < 0) return r;
    }
    double cachedElevation = 0.0;
    AgpsTime cachedTime = {};
    int32_t r = VlPredictedSatInfoElevetionGet(pInfo, prn, &cachedElevation, &cachedTime, pSource);
    if (r < 0) return r;

    double elevation = 0.0;
    uint32_t source = VL_PRED_SOURCE_NONE;
    // The answer when the flags select no kind. PosAndVel has a separate code for that case, so
    // callers cannot treat the two alike.
    r = VL_ERR_PRED_EXPIRED;
    if ((flags & VL_PRED_FLAG_EPHEMERIS) != 0) {
        r = HorizonFromEphemeris(pInfo, VL_AIDING_TYPE_EPHEMERIS, prn, pState, pUserEcef, pUserLla, pTime, &elevation);
        if (r >= 0) {
            source = VL_PRED_SOURCE_EPHEMERIS;
        } else {
            r = HorizonFromEphemeris(pInfo, VL_AIDING_TYPE_SA_EPHEMERIS, prn, pState, pUserEcef, pUserLla, pTime,
                                     &elevation);
            if (r >= 0) source = VL_PRED_SOURCE_SA_EPHEMERIS;
        }
    }
    if (source == VL_PRED_SOURCE_NONE && (flags & VL_PRED_FLAG_ALMANAC) != 0) {
        r = HorizonFromAlmanac(pInfo, prn, pState, pUserEcef, pUserLla, pTime, &elevation);
        if (r >= 0) source = VL_PRED_SOURCE_ALMANAC;
    }
    if (source == VL_PRED_SOURCE_NONE) return r;
    // Stored only on success and with the source that really supplied it. An almanac row written
    // here can therefore serve VlPredictedAlmanacSatInfo until it grows too old.
    VlPredictedSatInfoElevetionSet(pInfo, prn, elevation, *pTime, source);
    *pElevation = elevation;
    *pSource = source;
    return VL_OK;
}

// pPrns ends with a 0 and pStates must hold one state for each PRN before it. A null list is
// treated as empty and succeeds.
int32_t VlPredictedSatInfoPosAndVelCollection(VlPredictedSatInfo* pInfo, const uint8_t* pPrns, VlSatPosVel* pStates,
                                              const double* pUserEcef, const double* pUserLla, const AgpsTime* pTime,
                                              uint32_t flags, uint32_t* pSource)
{
    if (pPrns == nullptr || pStates == nullptr) return VL_OK;
    // A failing satellite does not stop the loop: an out-of-range PRN is skipped and the next one
    // is tried. Since the results are dropped and pSource is shared, it ends up describing the
    // last satellite in the list. Mode 1 asks for the two-step route and keeps the almanac from
    // answering with a cached elevation alone.
    for (uint32_t i = 0; pPrns[i] != 0; ++i) {
        (void)VlPredictedSatInfoPosAndVel(pInfo, pPrns[i], &pStates[i], pUserEcef, pUserLla, pTime, flags, pSource, 1,
                                          0);
    }
    return VL_OK;
}
