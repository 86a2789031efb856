/*
 * Keeps a table of recent satellite measurements with one record per PRN, and judges measurement
 * sets by SNR, DOP and Doppler. Both routes into the table end in one storing helper, which
 * maintains the used-record count; removal recounts the table as it clears records, and refresh
 * chains adding and removal. Other state lives in the engine record: the position check raises or
 * clears the DOP failure counter, and that counter decides which limits the next DOP test applies.
 * The SNR estimates and the regression flag both follow the snap request's aiding list, looking up
 * each PRN in a measurement set.
 */
#include "engine/core/results_list.h"

#include <cmath>

#include "engine/core/aiding_lists.h"
#include "engine/dsp/clock_bias.h"
#include "engine/runtime/log.h"
#include "engine/runtime/memory.h"

namespace {

constexpr int16_t kMeasureNotFound = 2;

// Seconds from b to a.
double Age(const AgpsTime& a, const AgpsTime& b)
{
    // Zero gives a defined age should the call leave the value unwritten.
    double s = 0.0;
    VlTimeDiffDouble(&a, &b, &s);
    return s;
}

// The PRN must be 1 to FM_SAT_RESULTS, because it indexes the table unchecked; both callers test
// it first. PRN 17 goes to record 16.
void StoreResult(FmSatResultsList& list, const SVDataCoarse& m, const AgpsTime& time)
{
    FmSatResult& r = list.records[m.prn - 1];
    // PRN 0 marks a free record. The test must come before the PRN is written, or a new satellite
    // would not be counted.
    if (r.prn == 0) list.count++;
    r.prn = m.prn;
    r.codePhase = m.codePhase;
    r.doppler = m.doppler;
    r.snr = m.snr;
    r.time = time;
}

}  // namespace

// Records take the set's own time; the time argument serves only the age test. If a PRN occurs
// twice in the set, the later measurement replaces the earlier one.
int32_t VlSatellitesResultsListAdd(VlAgpsData* pData, const RawResults* pSet, AgpsTime time)
{
    if (pData == nullptr || pSet == nullptr) return -1;
    // An age of exactly 44 s still passes. An empty or older set is no error, so a refresh goes on
    // to its removal step.
    if (pSet->count == 0 || Age(time, pSet->time) > kFmResultsMaxAddAge) return 0;
    for (uint32_t i = 0; i < VlFmSetCount(*pSet); ++i) {
        const SVDataCoarse& m = pSet->measurements[i];
        if (m.prn >= 1 && m.prn <= FM_SAT_RESULTS) StoreResult(pData->satResults, m, pSet->time);
    }
    return 0;
}

// Records are visited in PRN order, so when more than nine are young enough the lowest PRNs stay,
// whatever their age or SNR.
int32_t SatellitesResultsListRemove(FmSatResultsList* pList, AgpsTime time, double ageOffset, double maxAge)
{
    if (pList == nullptr) return -1;
    uint32_t kept = 0;
    for (FmSatResult& r : pList->records) {
        if (r.prn == 0) continue;
        double age = Age(time, r.time);
        // Ages up to the offset are left alone, which keeps them from turning negative. With
        // offset 10 and maximum 45, age 56 becomes 46 and is cleared, age 50 becomes 40 and stays,
        // and age 5 remains 5.
        if (age > ageOffset) age -= ageOffset;
        if (age > maxAge || kept >= kFmResultsMaxKept) {
            r = FmSatResult{};
        } else {
            kept++;
        }
    }
    // Taken from the scan instead of counted down, so an earlier wrong count does not survive.
    pList->count = static_cast<uint8_t>(kept);
    return 0;
}

// Adding comes first, so new measurements compete with the stored ones for the nine places.
int32_t VlRefreshSatellitesResultsList(VlAgpsData* pData, const RawResults* pSet, AgpsTime time)
{
    const int32_t rc = VlSatellitesResultsListAdd(pData, pSet, time);
    // A null pData has already returned -1 here, so the member access below needs no test of its
    // own.
    if (rc < 0) return rc;
    return SatellitesResultsListRemove(&pData->satResults, time, 0.0, kFmResultsMaxAge);
}

// Unlike the add, this has no age limit, and it stamps the records with the set's time shifted by
// the offset.
int32_t VlSatellitesResultsListUpdate(VlAgpsData* pData, const RawResults* pSet, int32_t timeOffsetMs,
                                      uint8_t excludedPrn, float snrThreshold)
{
    if (pData == nullptr || pSet == nullptr) return -1;
    AgpsTime time = pSet->time;
    VlTimeAddMs(&time, timeOffsetMs);
    for (uint32_t i = 0; i < VlFmSetCount(*pSet); ++i) {
        const SVDataCoarse& m = pSet->measurements[i];
        // Written as a negated comparison so that a NaN SNR is rejected too; an SNR equal to the
        // threshold is also skipped.
        if (m.prn == excludedPrn || m.status == kMeasureNotFound || !(m.snr > snrThreshold)) continue;
        if (m.prn < 1 || m.prn > 32) continue;
        StoreResult(pData->satResults, m, time);
    }
    return 0;
}

int32_t VlSatellitesListBiasUpdate(FmSatResultsList* pList, int32_t biasNs, int32_t biasMs, float biasChange)
{
    if (pList == nullptr) return -1;
    // Records for PRNs above 32 keep their time.
    for (uint32_t i = 0; i < 32; ++i) {
        FmSatResult& r = pList->records[i];
        if (r.prn != 0) ClkAddBias(&r.time, biasNs, biasMs, 0, biasChange);
    }
    return 0;
}

// Output pairs follow the aiding list's order, so pair i belongs to aiding entry i. The pair array
// must have room for FM_SNR_LIST_MAX entries, as all of it is copied whatever the count.
int32_t UpdateHardwareScaleFactorSNR(uint8_t* pCount, FmSnrEntry* pPairs, const RawResults* pSet,
                                     const VlAgpsData* pData)
{
    if (pCount == nullptr || pPairs == nullptr || pSet == nullptr || pData == nullptr) return -1;
    if (*pCount > FM_SNR_LIST_MAX) return -1;
    if (pSet->integrationMs == 0) return -8;
    // The pairs are overwritten while old estimates are still being looked up by PRN, so the
    // lookup needs this copy.
    FmSnrEntry old[FM_SNR_LIST_MAX];
    const int32_t rc = VlMemoryCopy(old, pPairs, sizeof old);
    if (rc < 0) return rc;
    const uint32_t oldCount = *pCount;
    const AgpsAiding& list = pData->snapRequest.aiding;
    const uint32_t n = list.count < FM_SNR_LIST_MAX ? list.count : FM_SNR_LIST_MAX;
    for (uint32_t i = 0; i < n; ++i) {
        const AgpsAidingEntry& e = list.entries[i];
        if (e.prn == 0) continue;
        bool hasOld = false;
        float prev = 0.0f;
        for (uint32_t k = 0; k < oldCount; ++k) {
            if (old[k].prn == e.prn) {
                hasOld = true;
                prev = old[k].snr;
                break;
            }
        }
        // Repeated decay settles at 13 dB, since 0.7 x 13 + 3.9 = 13. From 30 it goes to 24.9,
        // then 21.33.
        const float decayed = 0.7f * prev + 3.9f;
        // Stands for an unmeasured satellite with none of the source bits tested below: the old
        // estimate, or 0 without one.
        float estimate = prev;
        const SVDataCoarse* m = VlFmFindMeasure(*pSet, e.prn);
        if (m == nullptr) {
            if ((e.source & 0x11) != 0 || (e.source & 0x4) != 0) estimate = hasOld ? decayed : kFmScaleUnknownSnr;
        } else {
            const float t = m->snr + (m->kind != 0 ? kFmScaleNonCoherent : 0.0f);
            if (!hasOld) {
                estimate = t;
            } else if (m->status == kMeasureNotFound) {
                // The reported SNR is ignored here and the estimate rises: 20 becomes 38, while 30
                // would become 48 and is capped at 42.
                estimate = std::fmin(prev + 18.0f, kFmScaleUnknownSnr);
            } else if (t > prev) {
                estimate = t;
            } else if (t > 13.0f) {
                // A weaker measurement pulls the estimate down gradually: 20 against an old 30
                // gives 27.
                estimate = 0.3f * t + 0.7f * prev;
            } else {
                estimate = decayed;
            }
        }
        pPairs[i].prn = e.prn;
        pPairs[i].snr = estimate;
    }
    *pCount = static_cast<uint8_t>(n);
    return 0;
}

float CalculateSNRfactor(const SVDataCoarse* pMeasure, int32_t integrationMs)
{
    if (pMeasure == nullptr) return 0.0f;
    if (pMeasure->kind == 0) return 18.0f;
    switch (integrationMs) {
        case 64:
            return 13.0f;
        case 80:
            return 12.0f;
        case 128:
            return 10.0f;
        case 256:
        case 512:
        case 1280:
            return 7.0f;
        case 1024:
            return 1.0f;
        default:
            return 0.0f;
    }
}

// The count is added to, so the caller must initialise it, while the average covers this call
// alone. Satellites below the averaging limit are still listed. Once the list is full the loop
// ends, and later measurements enter neither list nor average.
int32_t CalcAvgSnr(VlAgpsData* pData, const RawResults* pSet, float* pAverage, uint32_t* pCount)
{
    if (pData == nullptr || pSet == nullptr || pAverage == nullptr || pCount == nullptr) return -1;
    pData->trackingSnrCount = 0;
    for (FmSnrEntry& e : pData->trackingSnr) e = FmSnrEntry{};
    float sum = 0.0f;
    uint32_t counted = 0;
    for (uint32_t i = 0; i < VlFmSetCount(*pSet) && pData->trackingSnrCount < FM_SNR_LIST_MAX; ++i) {
        const SVDataCoarse& m = pSet->measurements[i];
        if (m.prn < 1 || m.prn > 32) continue;
        const float snr = m.snr + CalculateSNRfactor(&m, pSet->integrationMs);
        pData->trackingSnr[pData->trackingSnrCount++] = FmSnrEntry{.prn = m.prn, .snr = snr};
        if (snr >= kFmAvgSnrMin) {
            sum += snr;
            counted++;
        }
    }
    *pCount += counted;
    if (counted != 0) *pAverage = sum / static_cast<float>(counted);
    return 0;
}

// Below five failures the caller's limit applies and HDOP must be under it. From five on that
// limit is ignored for fixed ones, which HDOP may equal; fewer than three satellites then fail at
// any HDOP.
int32_t CheckDopsLimits(VlAgpsData* pData, int32_t satCount, float hdop, float hdopLimit)
{
    if (pData == nullptr) return 1;
    bool pass = false;
    if (pData->dopFailureCount < 5) {
        pass = hdop < hdopLimit;
    } else if (satCount == 3) {
        pass = hdop <= 45.0f;
    } else if (satCount == 4) {
        pass = hdop <= 35.0f;
    } else if (satCount >= 5) {
        pass = hdop <= 25.0f;
    }
    VL_LOG(VLLOG_DEBUG1, VLLOG_SUBSYS_FM,
           "CheckDopsLimits[dopFailureCount:%d][dopCheckPass:%d][aNumSats:%d][hdop:%f][hDopLimit:%f]",
           static_cast<int>(pData->dopFailureCount), pass ? 1 : 0, static_cast<int>(satCount),
           static_cast<double>(hdop), static_cast<double>(hdopLimit));
    return pass ? 0 : 1;
}

int32_t CheckInitialPositionDops(VlAgpsData* pData, int32_t satCount, int32_t /*unused1*/, int32_t /*unused2*/,
                                 const double* /*pDopsA*/, const double* pDopsB, const double* /*pDopsC*/)
{
    if (pData == nullptr || pDopsB == nullptr) return -1;
    const float hdop = static_cast<float>(pDopsB[1]);
    const float limit = satCount == 4 ? 7.0f : pData->active.hdopLimit;
    if (CheckDopsLimits(pData, satCount, hdop, limit) != 0) {
        // The fifth rejection in a row moves the next call to the fixed limits.
        pData->dopFailureCount++;
        return -3;
    }
    pData->altitudeAidingWord = FM_ALT_AIDING_TERRAIN;
    VL_LOG(VLLOG_DEBUG1, VLLOG_SUBSYS_FM,
           "CheckInitialPositionDops Enable altitude sat. Num Sat [%d] Dop : [%0.2f ,%0.2f ,%0.2f] > [%0.2f]",
           static_cast<int>(satCount), pDopsB[0], pDopsB[1], pDopsB[2], static_cast<double>(limit));
    if (pData->coldStartStage == 2) {
        pData->extraSnapCount = 0;
        // Walks from the third limit down and stops at the first one HDOP is not below. With
        // limits 5, 5, 10 and HDOP 6, k = 3 passes and k = 2 sets the count to 2.
        for (uint8_t k = 3; k >= 1 && pData->extraSnapCount == 0; --k) {
            if (!(hdop < pData->extraSnapDopLimit[k - 1])) pData->extraSnapCount = k;
        }
    }
    const float sizedLimit = satCount == 3 ? pData->hdopLimit3Sats : pData->hdopLimit4Sats;
    if (static_cast<int32_t>(pData->active.dopMaxSat) >= satCount && hdop > sizedLimit) {
        pData->hdopResetState = 1;
        pData->hdopResetSatCount = static_cast<uint16_t>(satCount + 1);
    }
    pData->dopFailureCount = 0;
    return 0;
}

int32_t EnableRegression(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = static_cast<VlAgpsData*>(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return -22;
    // Cleared before the comparison and set again only after it, so the flag is off while the
    // Dopplers are being checked. A cancelled call returns earlier and leaves it as it was.
    p->stateFlags.fetch_and(~FM_STATE_REGRESSION);
    const AgpsAiding& list = p->snapRequest.aiding;
    const uint32_t n = list.count < AGPS_AIDING_ENTRIES ? list.count : AGPS_AIDING_ENTRIES;
    double largest = 0.0;
    for (uint32_t i = 0; i < n; ++i) {
        const SVDataCoarse* m = VlFmFindMeasure(p->currentResults, list.entries[i].prn);
        if (m == nullptr || list.entries[i].prn == 0) continue;
        const double d = std::fabs(static_cast<double>(list.entries[i].doppler) - static_cast<double>(m->doppler));
        if (d > largest) largest = d;
    }
    // A difference of exactly 200 Hz leaves the flag clear. With no satellite to compare, the
    // largest difference stays 0 and the flag is set.
    if (largest < kFmRegressionDopplerLimit) p->stateFlags.fetch_or(FM_STATE_REGRESSION);
    return 0;
}

int32_t VlUpdateInitialPosList(FmInitialPosEntry* pEntry, const FmStripJobSlot* pSlot, int32_t hypothesisCount,
                               float quality, int32_t value)
{
    if (pEntry == nullptr || pSlot == nullptr) return 0;
    // The negated comparison also turns away a NaN quality.
    if (hypothesisCount == 0 || hypothesisCount == kFmInitialPosNoHypothesis || !(quality > kFmInitialPosMinQuality))
        return 0;
    pEntry->prn = pSlot->prn;
    pEntry->times[0] = pSlot->resultTimes[0];
    pEntry->times[1] = pSlot->resultTimes[1];
    pEntry->hypothesisCount = hypothesisCount;
    pEntry->quality = quality;
    pEntry->resultWords[0] = pSlot->resultWords[0];
    pEntry->resultWords[1] = pSlot->resultWords[1];
    pEntry->value = value;
    pEntry->score = static_cast<float>(hypothesisCount) * 20.0f + quality;
    pEntry->valid = 1;
    // The mask has eight bits, so a step of 8 or more has no place in it.
    if (pSlot->sensitivityStep < 8) pEntry->sensitivityMask |= static_cast<uint8_t>(1u << pSlot->sensitivityStep);
    return 1;
}
