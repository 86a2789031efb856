/*
 * Decides, for the next position solution, where altitude help comes from, and answers whether
 * satellite ephemeris is missing. Altitude decisions try the terrain database first, then the
 * distance from the last valid position, then geometry and HDOP, and leave their outcome in the
 * engine record. The ephemeris questions share one per-satellite check, run over the capture
 * request's aiding list. That list is shared between threads, so clearing it and copying it for
 * another thread both take the request lock. Positions are in radians, except for the database
 * lookup, which takes degrees.
 */
#include "engine/core/nav_helpers.h"

#include <cmath>

#include "engine/aiding/adm.h"
#include "engine/aiding/height_database.h"
#include "engine/runtime/memory.h"

namespace {

// These limits are compared with a strict greater-than, so a geometry value of exactly 15, 5 or 3
// does not trigger its rule, whereas exactly 4 satellites does trigger a request.
constexpr double kGeometryAidAlways = 15.0;
constexpr double kGeometryAidWithoutHint = 5.0;
constexpr double kGeometryRequest = 3.0;
constexpr int16_t kFixSatsForRequest = 4;
constexpr uint32_t kValidationRadii = 5;  // radii over which the constraint blends towards the fix

// Whole metres, then 16 bits, as the constraint is kept.
int16_t WholeMetres16(double metres)
{
    // NaN and infinities become 0, because converting them to an integer is undefined.
    if (!std::isfinite(metres)) return 0;
    const double t = std::trunc(metres);
    // Clamping to 32 bits keeps the conversion defined; the narrowing then keeps the low 16 bits,
    // so 40000 m becomes -25536.
    const int64_t whole = t < -2147483648.0 ? INT32_MIN : (t > 2147483647.0 ? INT32_MAX : static_cast<int64_t>(t));
    return static_cast<int16_t>(static_cast<int32_t>(whole));
}

// The constraint moves 20 % towards the fix per validation radius beyond the first.
int16_t BlendedConstraint(uint32_t distance, uint32_t radius, double hint, double fixAltitude)
{
    // The caller must pass a nonzero radius and a distance below five radii, which keeps u between
    // 0 and 4. With distance 3700, radius 1000, hint 100 and fix 200, u is 3 and the result is 40
    // + 120 = 160.
    const int32_t u = static_cast<int16_t>(distance / radius);
    const int32_t h = WholeMetres16(hint);
    const int32_t f = WholeMetres16(fixAltitude);
    return static_cast<int16_t>(((100 - 20 * u) * h) / 100 + (20 * u * f) / 100);
}

}  // namespace

int32_t IsDatabaseLatitudeValid(VlAgpsData* pData, const double* pPositionDeg)
{
    if (pData == nullptr || pPositionDeg == nullptr) return 0;
    // Leaves the stored terrain height and quality untouched when the database is off or absent.
    if ((pData->stateFlags.load() & FM_STATE_HEIGHT_DATABASE) == 0 || pData->heightDatabase == nullptr) return 0;
    const VlHeightPosition pos{.latitude = pPositionDeg[0], .longitude = pPositionDeg[1], .height = pPositionDeg[2]};
    const int32_t rc = VlHeightDatabaseGet(static_cast<VlHeightDatabase*>(pData->heightDatabase), &pos,
                                           &pData->terrainHeight, &pData->terrainQuality);
    return rc >= 0 && pData->terrainQuality != -1 ? 1 : 0;
}

int32_t FmCalcDistanceMeters(const double* pA, const double* pB, uint32_t* pDistance)
{
    if (pA == nullptr || pB == nullptr || pDistance == nullptr) return -1;
    const double dLat = pA[0] - pB[0];
    const double dLon = pA[1] - pB[1];
    // The cosine of the first latitude scales both components, so swapping the points can change
    // the result. A NaN fails the comparison below and yields 0.
    const double d = std::sqrt(dLon * dLon + dLat * dLat) * kFmEarthRadiusM * std::cos(pA[0]);
    // Out-of-range values saturate rather than wrap.
    if (!(d > 0.0)) {
        *pDistance = 0;
    } else if (d >= 4294967295.0) {
        *pDistance = UINT32_MAX;
    } else {
        *pDistance = static_cast<uint32_t>(d);
    }
    return 0;
}

int32_t FmCheckAndSetAltParams(VlAgpsData* pData, const double* pPosition, double agreementLimit, double geometryValue,
                               double hdop, int32_t* pAidingWord)
{
    if (pData == nullptr || pPosition == nullptr || pAidingWord == nullptr) return -1;
    int32_t& w = *pAidingWord;
    const double deg[3] = {pPosition[0] * kFmRadToDeg, pPosition[1] * kFmRadToDeg, pPosition[2]};
    const int32_t answered = IsDatabaseLatitudeValid(pData, deg);
    // Both outputs are reset before any rule runs, so a terrain answer or an early decision leaves
    // no constraint from the previous solution.
    w = FM_ALT_AIDING_NONE;
    pData->altitudeConstraint = kFmNoAltitudeConstraint;
    if (answered != 0) {
        w = FM_ALT_AIDING_TERRAIN;
        return 0;
    }
    w = geometryValue > kGeometryAidAlways ? FM_ALT_AIDING_ON : FM_ALT_AIDING_NONE;
    // Applies the lower limit where the altitude hint has not settled the matter; a word already
    // switched on stays as it is.
    auto aidWeakGeometry = [&] {
        if (w == FM_ALT_AIDING_NONE && geometryValue > kGeometryAidWithoutHint) w = FM_ALT_AIDING_ON;
    };
    int32_t rc = 0;
    if (pData->altitudeHintSet == 0) {
        aidWeakGeometry();
    } else {
        const double last[3] = {pData->lastValidLatitude, pData->lastValidLongitude, pData->altitudeHint};
        uint32_t distance = 0;
        // The fix goes first, so its latitude supplies the cosine.
        rc = FmCalcDistanceMeters(pPosition, last, &distance);
        if (rc < 0) {
            aidWeakGeometry();
        } else {
            // The product of five and the radius is formed in 64 bits, since a large radius would
            // overflow 32. At exactly five radii the blend no longer applies.
            const uint32_t radius = pData->altValidationRadius;
            // A radius of 0 has no blending zone (and nothing to divide by).
            const bool near = radius != 0 && static_cast<uint64_t>(distance) < uint64_t{kValidationRadii} * radius;
            if (near) {
                w = FM_ALT_AIDING_ON;
                pData->altitudeConstraint = BlendedConstraint(distance, radius, pData->altitudeHint, pPosition[2]);
            } else if (std::fabs(pData->altitudeHint - pPosition[2]) < agreementLimit) {
                w = FM_ALT_AIDING_ON;
            } else {
                aidWeakGeometry();
            }
        }
    }
    // Runs last so that a poor HDOP switches aiding on whatever the hint rules chose; a terrain
    // answer has already returned.
    if (static_cast<double>(pData->active.hdopLimit) < hdop) w = FM_ALT_AIDING_ON;
    return rc < 0 ? -1 : 0;
}

void FmUpdateAltRequestFlag(VlAgpsData* pData, const NavFixRecord* pFix, int32_t /*aidingWord*/, uint32_t* pResult)
{
    if (pData == nullptr || pFix == nullptr || pResult == nullptr) return;
    const double deg[3] = {pFix->latitude * kFmRadToDeg, pFix->longitude * kFmRadToDeg, pFix->altitude};
    // Asks the database again at the new fix, which also refreshes the record's terrain height and
    // quality.
    if (IsDatabaseLatitudeValid(pData, deg) != 0) {
        *pResult = 0;
    } else if (pFix->satsUsed <= kFixSatsForRequest || pFix->vdopLessOne > kGeometryRequest) {
        *pResult = 2;
    } else {
        *pResult = 1;
    }
    // Cleared on each of the three outcomes.
    pData->altitudeRequest = 0;
}

int32_t ClearNavResults(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    // Each step runs only if the one before succeeded, so a failure leaves the later parts
    // uncleared and is returned.
    int32_t rc = VlMemoryClear(&pData->currentResults, sizeof pData->currentResults);
    if (rc >= 0) rc = VlMemoryClear(&pData->currentFix, sizeof pData->currentFix);
    // Status 0 is a valid fix: a cleared record that is published (the modes
    // publish their measurements with it) must not claim one at 0, 0.
    if (rc >= 0) pData->currentFix.status = NAV_FIX_STATUS_NO_FIX;
    if (rc >= 0) {
        // VlAgpsIsEphemerisRequested may be copying this list on another thread.
        VlAgpsLockScope guard(pData->snapRequestLock);
        rc = VlMemoryClear(&pData->snapRequest.aiding, sizeof pData->snapRequest.aiding);
    }
    return rc;
}

int32_t IsSatelliteValidByEphemeris(VlAdm* pAdm, const VlAgpsEphemerisCollection* pCollection, AgpsTime time,
                                    uint8_t prn)
{
    // PRN 0 wraps to 255 here, so one comparison rejects both 0 and values above 32 before the
    // shift below.
    if (static_cast<uint8_t>(prn - 1) >= 32 || pCollection == nullptr) return 0;
    uint32_t expired = 0;
    const int32_t rc = AdmIsExpired(pAdm, VL_AIDING_TYPE_EPHEMERIS, &time, &expired, 1u << (prn - 1));
    if (rc < 0 || (expired & VL_AIDING_TYPE_EPHEMERIS) != 0) return 0;
    // Slots are indexed by the PRN itself, while mask bits use PRN - 1. A slot whose prn is 0
    // counts as empty.
    const EphemerisData& slot = pCollection->records[prn];
    if (slot.prn == 0) return 0;
    return slot.health == 0 ? 1 : 0;
}

namespace {

int32_t CheckListEphemeris(VlAgpsData* pData, const AgpsAiding& list, AgpsTime time, uint32_t* pMask)
{
    void* pCollection = nullptr;
    const int32_t rc = AdmGetDataPtr(pData->adm, VL_AIDING_TYPE_EPHEMERIS, &pCollection);
    if (rc < 0 || pCollection == nullptr) return rc;
    const auto* pEph = static_cast<const VlAgpsEphemerisCollection*>(pCollection);
    // Bounds the loop to the array even if the stored count is larger.
    const uint32_t n = list.count < AGPS_AIDING_ENTRIES ? list.count : AGPS_AIDING_ENTRIES;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t prn = list.entries[i].prn;
        if (prn == 0) continue;
        // A PRN above 32 is invalid but has no bit, and the guard keeps the shift within 32 bits.
        if (IsSatelliteValidByEphemeris(pData->adm, pEph, time, prn) == 0 && prn <= 32) *pMask |= 1u << (prn - 1);
    }
    return rc;
}

}  // namespace

int32_t CheckValidEphemeris(VlAgpsData* pData, uint32_t* pMask)
{
    if (pData == nullptr || pMask == nullptr) return -1;
    return CheckListEphemeris(pData, pData->snapRequest.aiding, VlFmGpsTimeOf(pData->snapRequest.startStamp), pMask);
}

int32_t VlAgpsIsEphemerisRequested(VlAgpsData* pData)
{
    if (pData == nullptr) return 0;
    if (pData->trackingByte == 0 && (pData->stateFlags.load() & FM_STATE_EPHEMERIS_REQUESTS) == 0) return 0;
    // Runs beside "_FM_": read a consistent copy of the request, then the
    // collection under the manager's lock.
    AgpsAiding list;
    AgpsTime time;
    {
        // The two locks are held one after the other, never nested, so this function imposes no
        // lock order.
        VlAgpsLockScope guard(pData->snapRequestLock);
        list = pData->snapRequest.aiding;
        time = VlFmGpsTimeOf(pData->snapRequest.startStamp);
    }
    uint32_t mask = 0;
    {
        VlAgpsLockScope guard(pData->admLock);
        // The result can be ignored: a failed fetch leaves the mask at 0, which answers "not
        // requested".
        CheckListEphemeris(pData, list, time, &mask);
    }
    return mask != 0 ? 1 : 0;
}

AgpsTime VlFmGpsTimeOf(const VlHardwareTimeRef& ref)
{
    return AgpsTime{ref.week, ref.seconds, ref.nanoseconds};
}

uint32_t AutonomousNCFixSize()
{
    return 4768;
}

uint32_t BitDetectSize()
{
    return 14396;
}

uint32_t MaxCoprocessorSize(uint32_t a, uint32_t b)
{
    return a > b ? a : b;
}
