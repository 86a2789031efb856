/*
 * Predicts, from the user position in enuOriginEcef, which satellites stand above a mask and what
 * Doppler and pseudorange they should show, and turns channel satellites into unit line-of-sight
 * vectors. The list builders walk the PRNs upwards, so the entries come out in ascending order.
 * The tracking list and the line-of-sight vectors share the per-PRN states in aidingSatStates,
 * which outlive the call and feed the cheap extrapolation. The horizon search instead takes zeroed
 * states from the work pad. It and the line-of-sight code use that pad from its start, so nothing
 * another user still needs may lie there.
 */
#include "engine/navigation/aiding_predictions.h"

#include <cmath>
#include <cstring>

#include "engine/aiding/sat_prediction.h"
#include "engine/dsp/matrix.h"
#include "engine/navigation/atmosphere.h"
#include "engine/navigation/wgs84.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/status.h"
#include "engine/runtime/work_pad.h"

namespace {

constexpr double kZeroPosition = 1e-9;  // m
constexpr uint32_t kLosFlags = 10;      // ephemeris, then SA ephemeris
constexpr uint32_t kVectorBytes = 24;   // three doubles

// True when all three components are within kZeroPosition of zero, or when all three lie beyond
// kAidingMaxRange. One component within range is enough to clear the second test, so a single huge
// coordinate passes. A position made only of NaN counts as implausible, since both flags then stay
// set.
bool PositionImplausible(const double* p)
{
    bool zero = true, far = true;
    for (int i = 0; i < 3; ++i) {
        if (std::fabs(p[i]) > kZeroPosition) zero = false;
        if (std::fabs(p[i]) <= kAidingMaxRange) far = false;
    }
    return zero || far;
}

// Full orbit while the track is young (and, for the list, for the rotating
// satellite, and for a state without an acceleration estimate), the cheap
// extrapolation otherwise.
int32_t Predict(VlTracking* t, uint8_t prn, VlSatPosVel* s, const double* user, const double* lla, const AgpsTime* time,
                uint32_t flags, uint32_t* pSource, int16_t kalmanStage, uint8_t almanacOption, bool rotating)
{
    const uint16_t mode = static_cast<uint16_t>(kalmanStage);
    if (t->epochCount < kAidingFullPredictionEpochs || (rotating && prn == t->rotatingPrn) ||
        !VlSatStateHasAcceleration(*s))
        return VlPredictedSatInfoPosAndVel(t->predictedSatInfo, prn, s, user, lla, time, flags, pSource, mode,
                                           almanacOption);
    // almanacOption has no effect on this path, while filterInitPending matters on this path
    // alone.
    return VlPredictedSatInfoPosAndVel2(t->predictedSatInfo, prn, s, user, lla, time, flags, pSource, 0, mode,
                                        static_cast<uint8_t>(t->filterInitPending));
}

uint16_t ElevationWord(double elevation)
{
    // Truncates: 45 degrees is 0.7854 rad, giving 32767.5 and so the word 32767. The caller must
    // pass 0 to 90 degrees in radians, because a value outside the 16-bit range has no defined
    // conversion.
    return static_cast<uint16_t>(elevation * AGPS_AIDING_ELEVATION_PER_RAD);
}

// Counted entries: at most 16, those behind stay written.
uint16_t CountOf(int32_t entries)
{
    // With 20 satellites found the count reads 16, and those are the lowest PRNs, not the highest
    // satellites.
    return static_cast<uint16_t>(entries > AGPS_AIDING_MAX_COUNT ? AGPS_AIDING_MAX_COUNT : entries);
}

}  // namespace

int32_t VlTimeDiffdbl(const AgpsTime* a, const AgpsTime* b, double* pOut)
{
    return VlTimeDiffDouble(a, b, pOut);
}

// Geometry, clocks and delay for one satellite. An implausible satellite position returns before
// any output is written, whereas the limit check at the end comes after range and Doppler are
// stored, so callers must go by the return code and not by the outputs. The direction step's own
// code is returned once the limits are met.
int32_t CalcSatsRangeDoppler(const double* pSatPos, const double* pSatVel, const double* pUserEcef,
                             const double* pUserVel, const double* pUserLla, const AgpsTime* pTime,
                             double satClockCorrection, double clockBiasM, double driftMps, double atmosphericDelayM,
                             double* pElevation, double* pAzimuth, double* pRange, double* pDoppler)
{
    if (pSatPos == nullptr || pSatVel == nullptr || pUserEcef == nullptr || pUserVel == nullptr ||
        pUserLla == nullptr || pTime == nullptr || pElevation == nullptr || pAzimuth == nullptr || pRange == nullptr ||
        pDoppler == nullptr)
        return VL_ERR_ARGUMENT;
    if (PositionImplausible(pSatPos)) return VL_ERR_NO_SOLUTION;
    double d[3];
    for (int i = 0; i < 3; ++i) d[i] = pSatPos[i] - pUserEcef[i];
    const double rho = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // A fresh cache entry: the aiding may ask for any time, the epoch's cache is
    // not touched.
    VlDirectionCacheEntry cache[VL_TRACKING_PRNS] = {};
    const int32_t rc = GetElevationAzimuth(d, pUserLla, pTime, cache, rho, 1, 0, pElevation, pAzimuth);
    double rangeRate = 0.0;
    // Projects the relative velocity on the unit vector from user to satellite. It is positive
    // while the two move apart, hence the minus sign below: a range growing by 100 m/s gives about
    // -525.5 Hz at L1.
    for (int i = 0; i < 3; ++i) rangeRate += d[i] / rho * (pSatVel[i] - pUserVel[i]);
    // Rounded to float before it is stored, so the limit check sees exactly the value that ends up
    // in the list's float field.
    const double doppler =
        static_cast<float>(-rangeRate * kAidingL1CyclesPerMetre - driftMps * kAidingL1CyclesPerMetre);
    // A satellite clock correction is in seconds and shortens the pseudorange: 0.0001 s takes off
    // about 29979 m.
    const double range = clockBiasM - satClockCorrection * kAidingLightSpeed + atmosphericDelayM + rho;
    *pDoppler = doppler;
    *pRange = range;
    if (std::fabs(doppler) > kAidingMaxDoppler || std::fabs(range) > kAidingMaxRange) return VL_ERR_NO_SOLUTION;
    return rc;
}

// Fills the list for tracking. A null argument leaves the list untouched; otherwise the count is
// always written, and an empty result gives count 0 together with VL_ERR_NO_SOLUTION.
int32_t CalcAidingTracking(VlTracking* t, const AgpsTime* pTime, double elevationMask, AgpsAiding* pList, int32_t flags,
                           int16_t kalmanStage, uint8_t almanacOption)
{
    if (t == nullptr || pTime == nullptr || pList == nullptr) return VL_ERR_ARGUMENT;

    // 1. The user's velocity: the combined filter's when it is trusted.
    const VlUserPosTraject& traject = (t->bigRangeEpochMarker == 0 && t->velQuality > kAidingGoodVelocityQuality)
                                          ? t->rangeVelTraject
                                          : t->velTraject;
    // Stays zero for a standing receiver and also when the conversion below fails, so the Doppler
    // then rests on satellite motion and clock drift alone.
    double userVel[3] = {0.0, 0.0, 0.0};
    if (!(t->standingFlag > 0.0)) {
        const double local[3] = {traject.e[VL_TRAJECT_VEL_NORTH], traject.e[VL_TRAJECT_VEL_EAST],
                                 traject.e[VL_TRAJECT_VEL_UP]};
        double tip[3];
        // The conversion moves points, not directions. The velocity is therefore treated as a
        // point that far from the origin, and subtracting the origin leaves just the rotated
        // vector.
        if (Enu2EcefCoord(local, t->enuOriginEcef, tip, &t->enuConversion) == VL_OK)
            for (int i = 0; i < 3; ++i) userVel[i] = tip[i] - t->enuOriginEcef[i];
    }
    double user[3], lla[3];
    std::memcpy(user, t->enuOriginEcef, sizeof user);
    Ecef2LlaC(user, lla);

    // 2. to 4. Every satellite above the mask.
    int32_t entries = 0;
    for (uint8_t prn = 1; prn <= 32; ++prn) {
        // A reference, not a copy: the prediction must update the stored state, which a later call
        // may extrapolate from.
        VlSatPosVel& s = t->aidingSatStates[prn];
        s.time = *pTime;
        uint32_t source = 0;
        if (Predict(t, prn, &s, user, lla, pTime, static_cast<uint32_t>(flags), &source, kalmanStage, almanacOption,
                    true) < 0)
            continue;
        // The mask is tested on the prediction's elevation, while the entry stores the one
        // computed below. Written as a negated comparison so that NaN is dropped along with values
        // equal to the mask.
        if (!(s.elevation > elevationMask)) continue;
        double elevation = 0.0, azimuth = 0.0, range = 0.0, doppler = 0.0;
        if (CalcSatsRangeDoppler(s.position, s.velocity, user, userVel, lla, pTime, s.clockCorrection, t->clockBiasM,
                                 t->clockDriftD, t->prnAtmosphericDelay[prn], &elevation, &azimuth, &range,
                                 &doppler) < 0)
            continue;
        if (entries >= static_cast<int32_t>(AGPS_AIDING_ENTRIES)) break;
        AgpsAidingEntry& e = pList->entries[entries++];
        e.prn = prn;
        e.reserved = 0;
        e.source = static_cast<uint16_t>(source);
        e.doppler = static_cast<float>(doppler);
        e.pseudoRange = static_cast<float>(range);
        e.elevation = ElevationWord(elevation);
        // The signed step lets negative azimuths wrap to the full circle: -90 degrees gives
        // -16383, stored as 49153, which reads as 270 degrees. The azimuth must lie within -pi to
        // pi to fit the signed word.
        e.azimuth = static_cast<uint16_t>(static_cast<int16_t>(azimuth * AGPS_AIDING_AZIMUTH_PER_RAD));
    }

    // 5.
    pList->count = CountOf(entries);
    VlPredictedSatInfoClearKalStage(t->predictedSatInfo);
    return entries == 0 ? VL_ERR_NO_SOLUTION : VL_OK;
}

// Lists satellites by elevation only. Doppler, pseudorange and azimuth of an entry keep whatever
// the list held before, so readers must not use them. Finding no satellite is VL_OK with count 0
// here, unlike in CalcAidingTracking, and a failed pad allocation leaves the old count standing.
int32_t FindSatsAboveHorizon(VlTracking* t, const AgpsTime* pTime, double elevationMask, AgpsAiding* pList,
                             uint32_t flags)
{
    if (t == nullptr || pTime == nullptr || pList == nullptr) return VL_ERR_ARGUMENT;
    uint8_t* cursor = t->workPad;
    uint32_t remaining = t->workPadSize;
    VlSatPosVel* states = nullptr;
    double* vectors = nullptr;
    if (VlWorkPadAllocate(&states, VL_TRACKING_PRNS * sizeof(VlSatPosVel), &cursor, &remaining) != VL_OK ||
        VlWorkPadAllocate(&vectors, 3 * kVectorBytes, &cursor, &remaining) != VL_OK)
        return VL_ERR_NO_SOLUTION;
    double* user = vectors;
    double* lla = vectors + 3;
    std::memcpy(user, t->enuOriginEcef, kVectorBytes);
    Ecef2LlaC(user, lla);

    int32_t entries = 0;
    for (uint8_t prn = 1; prn <= 32; ++prn) {
        VlSatPosVel* s = &states[prn];
        // Pad memory may carry leftovers from an earlier use, so each state is zeroed before the
        // prediction sees it.
        std::memset(s, 0, sizeof *s);
        s->time = *pTime;
        double elevation = 0.0;
        uint32_t source = 0;
        if (VlGetSatsAboveHorizon(t->predictedSatInfo, prn, s, user, lla, pTime, &elevation, flags, &source) < 0)
            continue;
        if (!(elevation > elevationMask)) continue;
        if (entries >= static_cast<int32_t>(AGPS_AIDING_ENTRIES)) break;
        AgpsAidingEntry& e = pList->entries[entries++];
        e.prn = prn;
        e.reserved = 0;
        e.source = static_cast<uint16_t>(source);
        e.elevation = ElevationWord(elevation);
    }
    pList->count = CountOf(entries);
    return VL_OK;
}

// Row i of pVectors belongs to channel i. A channel with an unusable PRN or a failed prediction is
// skipped and its row keeps its old content, so callers should preset the rows. Null arrays are
// accepted when count is zero.
int32_t CalcLOS(VlTracking* t, const AgpsTime* pTime, const FmSnapChannel* pChannels, int32_t count,
                float (*pVectors)[3])
{
    if (t == nullptr || pTime == nullptr || (count > 0 && (pChannels == nullptr || pVectors == nullptr)))
        return VL_ERR_ARGUMENT;
    double user[3], lla[3];
    std::memcpy(user, t->enuOriginEcef, sizeof user);
    Ecef2LlaC(user, lla);
    // Wipes the whole pad, not just the part reserved below.
    if (t->workPad == nullptr || VlMemoryClear(t->workPad, t->workPadSize) != VL_OK) return VL_ERR_NO_SOLUTION;
    uint8_t* cursor = t->workPad;
    uint32_t remaining = t->workPadSize;
    void* scratch = nullptr;
    const int32_t rc = VlWorkPadAllocate(&scratch, VL_TRACKING_PRNS * kVectorBytes, &cursor, &remaining);

    for (int32_t i = 0; i < count; ++i) {
        // Only the low byte carries the PRN here: 0x0105 selects PRN 5. The range check that
        // follows also protects the index into aidingSatStates.
        const uint8_t prn = static_cast<uint8_t>(pChannels[i].prn & 0xFF);
        if (prn == 0 || prn > 32) continue;
        VlSatPosVel& s = t->aidingSatStates[prn];
        s.time = *pTime;
        uint32_t source = 0;
        // The line of sight has no rotating satellite: after the first epochs all take the cheap path.
        if (Predict(t, prn, &s, user, lla, pTime, kLosFlags, &source, 0, 0, false) < 0) continue;
        double v[3];
        Ecef2EnuCoord(s.position, user, v);
        double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        // Keeps the division defined when satellite and user nearly coincide; the result is then
        // shorter than a unit vector. Normally components of 0, 12000 and 16000 km give n = 20000
        // km and the vector 0, 0.6, 0.8.
        if (n < 1.0) n = 1.0;
        for (int k = 0; k < 3; ++k) pVectors[i][k] = static_cast<float>(v[k] / n);
    }
    // Reports the pad reservation, not the satellites: skipped channels do not show in it.
    return rc;
}
