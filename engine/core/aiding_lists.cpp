/*
 * Builds, sorts and counts the aiding list, the per-satellite entries of PRN, Doppler, elevation,
 * azimuth and source bits that a snap request carries. CopyAidingFromResults writes the last
 * results both into the request and into the carriedOver array, from which CopyAidingFromTimeSync
 * can fill the request's list again. Those copies and DeleteAiding hold snapRequestLock while they
 * write the list; the other functions take no lock themselves. The counting and sorting functions
 * classify entries by their source bits alone. SingleCFixAidingHelper predicts a new list instead,
 * checks that it is large enough and adds the expected data bits to the channels.
 */
#include "engine/core/aiding_lists.h"

#include <algorithm>
#include <cmath>

#include "engine/acquisition/bit_predict.h"
#include "engine/core/subsystem_seams.h"
#include "engine/runtime/memory.h"

namespace {

// Not only the cancel flag leads here: SingleCFixAidingHelper returns the same value when too few
// satellites are aided.
constexpr int32_t kCancelled = -22;

VlAgpsData* Rec(void* pContext)
{
    return static_cast<VlAgpsData*>(pContext);
}

uint32_t PrnBit(uint8_t prn)
{
    // PRN 1 is bit 0 and PRN 32 is bit 31. Any other PRN gives 0, so ORing it into a mask changes
    // nothing and the shift stays below the word width.
    return prn >= 1 && prn <= 32 ? 1u << (prn - 1) : 0u;
}

const AgpsAidingEntry* FindEntry(const AgpsAiding& list, uint8_t prn)
{
    // With a PRN listed twice the first entry wins. The result points into the caller's list, so
    // it must not outlive that list or a reordering of it.
    for (uint32_t i = 0; i < VlFmListCount(list); ++i) {
        if (list.entries[i].prn == prn) return &list.entries[i];
    }
    return nullptr;
}

bool InSet(const RawResults& set, uint8_t prn)
{
    return VlFmFindMeasure(set, prn) != nullptr;
}

// Descending elevation; an element moves ahead only past strictly lower
// ones, so equal elevations keep their order.
void SortByElevation(AgpsAidingEntry* pEntries, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t best = i;
        for (uint32_t j = i + 1; j < n; ++j) {
            if (pEntries[j].elevation > pEntries[best].elevation) best = j;
        }
        const AgpsAidingEntry moved = pEntries[best];
        // Shifting instead of swapping is what keeps equal elevations in order: from 10a, 10b, 30
        // a swap would give 30, 10b, 10a, while the shift gives 30, 10a, 10b.
        for (uint32_t k = best; k > i; --k) pEntries[k] = pEntries[k - 1];
        pEntries[i] = moved;
    }
}

int32_t KeepPreparedList(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    // The list itself stays as earlier steps left it. Only the expected-bit count is reset, so a
    // count set for an earlier capture is not carried into this one.
    pData->snapRequest.dataBitAiding = 0;
    return 0;
}

}  // namespace

uint32_t VlFmListCount(const AgpsAiding& list)
{
    // A stored count above the array size is cut to it, which keeps the loops over a list inside
    // its entries. Loop with this function, not with the raw count.
    return list.count < AGPS_AIDING_ENTRIES ? list.count : AGPS_AIDING_ENTRIES;
}

uint32_t VlFmSetCount(const RawResults& set)
{
    return set.count < static_cast<uint32_t>(VL_RAW_RESULTS_MAX) ? set.count : VL_RAW_RESULTS_MAX;
}

const SVDataCoarse* VlFmFindMeasure(const RawResults& set, uint8_t prn)
{
    for (uint32_t i = 0; i < VlFmSetCount(set); ++i) {
        if (set.measurements[i].prn == prn) return &set.measurements[i];
    }
    return nullptr;
}

bool VlFmIsCancelled(const VlAgpsData* pData, int32_t previousResult)
{
    // Either sign is enough: the step before already gave up, or the flag was raised since.
    // Testing the previous result lets a cancellation pass down a chain of steps.
    return previousResult == kCancelled || pData->modeCancel.load() == 1;
}

int32_t DetectSatellitesAidingHelper(VlAgpsData* pData)
{
    return KeepPreparedList(pData);
}

int32_t DetectAutonomousSatellitesAidingHelper(VlAgpsData* pData)
{
    return KeepPreparedList(pData);
}

int32_t NCFixAidingHelper(VlAgpsData* pData)
{
    return KeepPreparedList(pData);
}

int32_t CopyAidingFromResults(void* /*pUserData*/, void* pContext, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    const RawResults& set = p->currentResults;
    const uint32_t n = VlFmSetCount(set);
    VlAgpsLockScope guard(p->snapRequestLock);
    AgpsAiding& list = p->snapRequest.aiding;
    // Starting from a fresh list drops the old elevations, azimuths and source bits. The
    // measurements supply only PRN and Doppler, so the source-based counts find no ephemeris in
    // this list.
    list = AgpsAiding{};
    list.count = static_cast<uint16_t>(n);
    p->carriedOverCount = static_cast<uint16_t>(n);
    for (uint32_t i = 0; i < n; ++i) {
        const SVDataCoarse& m = set.measurements[i];
        list.entries[i].prn = m.prn;
        list.entries[i].doppler = m.doppler;
        // Elevation and azimuth are unknown here and stay 0; CopyAidingFromTimeSync passes on
        // whatever these fields hold by then.
        p->carriedOver[i] = FmCarriedSat{.prn = m.prn, .doppler = m.doppler, .elevation = 0, .azimuth = 0};
    }
    p->carriedOverByte = 0;
    return 0;
}

int32_t CopyAidingFromTimeSync(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    // Checked before the list is touched, so a cancelled run leaves the previous list intact.
    if (VlFmIsCancelled(p, previousResult)) return kCancelled;
    const uint32_t n = std::min<uint32_t>(p->carriedOverCount, AGPS_AIDING_ENTRIES);
    VlAgpsLockScope guard(p->snapRequestLock);
    AgpsAiding& list = p->snapRequest.aiding;
    list = AgpsAiding{};
    list.count = static_cast<uint16_t>(n);
    for (uint32_t i = 0; i < n; ++i) {
        const FmCarriedSat& c = p->carriedOver[i];
        list.entries[i].prn = c.prn;
        list.entries[i].doppler = c.doppler;
        list.entries[i].elevation = c.elevation;
        list.entries[i].azimuth = c.azimuth;
    }
    p->carriedOverByte = 0;
    return 0;
}

int32_t DetectAutonomousSatellitesInitilize(void* /*pUserData*/, void* pContext, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    p->carriedOverByte = static_cast<uint8_t>(p->carriedOverCount);
    return 0;
}

int32_t DeleteAiding(void* /*pUserData*/, void* pContext, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlAgpsLockScope guard(p->snapRequestLock);
    return VlMemoryClear(&p->snapRequest.aiding, sizeof p->snapRequest.aiding);
}

int32_t AidingCheckEphemValidity(const AgpsAiding* pList, uint32_t minCount)
{
    if (pList == nullptr) return -1;
    uint32_t n = 0;
    for (uint32_t i = 0; i < VlFmListCount(*pList); ++i) {
        if ((pList->entries[i].source & kFmSourceEphemerisClass) != 0) n++;
    }
    // A minimum of 0 is met even by an empty list.
    return n < minCount ? kFmTooFewAided : 0;
}

int32_t AidingCheckValidity(const AgpsAiding* pList, uint32_t minCount, uint32_t* pMaskA, uint32_t* pMaskB,
                            uint8_t* pCount)
{
    if (pList == nullptr || pMaskA == nullptr || pMaskB == nullptr || pCount == nullptr) return -1;
    uint32_t a = 0, b = 0, broadcast = 0, extended = 0, other = 0;
    for (uint32_t i = 0; i < VlFmListCount(*pList); ++i) {
        const AgpsAidingEntry& e = pList->entries[i];
        // The order of the tests is a precedence, and each entry counts once: one with both the
        // extended and the ephemeris bit goes to the extended count and mask B only.
        if ((e.source & kFmSourceExtended) != 0) {
            extended++;
            b |= PrnBit(e.prn);
        } else if ((e.source & kFmSourceEphemeris) != 0) {
            broadcast++;
            a |= PrnBit(e.prn);
        } else if ((e.source & kFmSourceOther) != 0) {
            other++;
        }
    }
    *pMaskA = a;
    *pMaskB = b;
    // The "other" entries count towards the minimum but set no mask bit: 3 ephemeris, 1 extended
    // and 1 other give 5, with three bits in A and one in B. All outputs are written even when the
    // result is too few.
    const uint32_t count = broadcast + extended + other;
    *pCount = static_cast<uint8_t>(count);
    return count < minCount ? kFmTooFewAided : 0;
}

int32_t IsAidingByAlmanac(uint8_t prn, const AgpsAiding* pList)
{
    if (pList == nullptr) return -1;
    for (uint32_t i = 0; i < VlFmListCount(*pList); ++i) {
        if (pList->entries[i].prn != prn) continue;
        // The result is an index, and 0 is a valid one, so callers must test for a negative value.
        // Only the first entry with this PRN is judged.
        return (pList->entries[i].source & kFmSourceAlmanac) != 0 ? static_cast<int32_t>(i) : -1;
    }
    return -1;
}

int32_t AddValidEphemerisMask(const VlAgpsData* pData, uint32_t* pMask)
{
    if (pData == nullptr || pMask == nullptr) return -1;
    const AgpsAiding& list = pData->snapRequest.aiding;
    for (uint32_t i = 0; i < VlFmListCount(list); ++i) {
        // Bits are added to what the caller passed in; the mask is not cleared first.
        if ((list.entries[i].source & kFmSourceOrdering) != 0) *pMask |= PrnBit(list.entries[i].prn);
    }
    return 0;
}

// Adds to the three counters, so the caller sets their start values. A and B split the list
// between them, while C overlaps both: 8 entries, 5 of the ephemeris class and 2 with the other
// bit, add 5, 3 and 2.
int32_t CalculateNumSatsInAiding(AgpsAiding list, uint32_t* pA, uint32_t* pB, uint32_t* pC)
{
    if (pA == nullptr || pB == nullptr || pC == nullptr) return -1;
    for (uint32_t i = 0; i < VlFmListCount(list); ++i) {
        const uint16_t source = list.entries[i].source;
        if ((source & kFmSourceEphemerisClass) != 0) {
            (*pA)++;
        } else {
            (*pB)++;
        }
        if ((source & kFmSourceOther) != 0) (*pC)++;
    }
    return 0;
}

int32_t CalculateNumSatsWithEphemerisInList(const EphemerisData* pTable, const AgpsAiding* pList, uint8_t* pCount,
                                            uint32_t* pMask)
{
    if (pTable == nullptr || pList == nullptr || pCount == nullptr || pMask == nullptr) return -1;
    uint32_t n = 0;
    for (uint32_t i = 0; i < VlFmListCount(*pList); ++i) {
        const AgpsAidingEntry& e = pList->entries[i];
        // The range tests must stay ahead of the table access, since the table is indexed by PRN
        // and needs 33 slots. A slot whose own prn is 0 is empty, so its satellite does not count
        // although its entry claims a source.
        if ((e.source & kFmSourceOrdering) == 0 || e.prn < 1 || e.prn > 32 || pTable[e.prn].prn == 0) continue;
        n++;
        *pMask |= PrnBit(e.prn);
    }
    *pCount = static_cast<uint8_t>(n);
    return 0;
}

int32_t CalculateNumSatsWithEphemerisInSnap(const RawResults* pSet, const AgpsAiding* pList, uint8_t* pCount)
{
    if (pSet == nullptr || pList == nullptr || pCount == nullptr) return -1;
    uint32_t n = 0;
    for (uint32_t i = 0; i < VlFmSetCount(*pSet); ++i) {
        const AgpsAidingEntry* e = FindEntry(*pList, pSet->measurements[i].prn);
        if (e != nullptr && (e->source & kFmSourceOrdering) != 0) n++;
    }
    *pCount = static_cast<uint8_t>(n);
    return 0;
}

int32_t VerifyAiding(const VlAgpsData* /*pData*/, const RawResults* pSet, const AgpsAiding* pList, uint8_t* pFound,
                     uint8_t flag, int32_t /*unused1*/, int32_t /*unused2*/, uint16_t* pTotal, uint16_t* pFoundCount)
{
    if (pSet == nullptr || pList == nullptr || pTotal == nullptr || pFoundCount == nullptr) return -1;
    uint32_t total = 0, found = 0;
    const bool mark = flag == 1 && pFound != nullptr;
    for (uint32_t i = 0; i < VlFmListCount(*pList); ++i) {
        const AgpsAidingEntry& e = pList->entries[i];
        const bool present = InSet(*pSet, e.prn);
        // pFound is indexed by PRN and needs 33 elements. Marking comes before the source filter,
        // so listed satellites without an ordering source are marked too; slots of unlisted PRNs
        // keep their old value.
        if (mark && e.prn <= 32) pFound[e.prn] = present ? 1 : 0;
        if ((e.source & kFmSourceOrdering) == 0) continue;
        total++;
        if (present) found++;
    }
    *pTotal = static_cast<uint16_t>(total);
    *pFoundCount = static_cast<uint16_t>(found);
    return 0;
}

int32_t LastPositionIsKnown(const VlAgpsData* pData)
{
    if (pData == nullptr) return 0;
    for (double c : pData->service.lastPositionEcef) {
        // One coordinate outside the narrow band around zero is enough. The exact origin stands
        // for "no position".
        if (!(c > -0.001 && c < 0.001)) return 1;
    }
    return 0;
}

int32_t VlMathRoundDownToOdd(int32_t a)
{
    if (a == 0) return 0;
    // An even value goes one down, also below zero: 8 gives 7 and -4 gives -5. Zero is handled
    // above because it would otherwise become -1.
    return (a & 1) != 0 ? a : a - 1;
}

int32_t VlMathRoundDownToEven(int32_t a)
{
    // Clearing the lowest bit rounds towards minus infinity: 7 gives 6 and -3 gives -4.
    return a & ~1;
}

int32_t SortByEphemerisAndElavation(AgpsAiding* pList, uint32_t maximum)
{
    if (pList == nullptr) return -1;
    AgpsAidingEntry ephemeris[AGPS_AIDING_ENTRIES];
    AgpsAidingEntry others[AGPS_AIDING_ENTRIES];
    uint32_t ne = 0, no = 0;
    for (uint32_t i = 0; i < VlFmListCount(*pList); ++i) {
        const AgpsAidingEntry& e = pList->entries[i];
        if ((e.source & kFmSourceOrdering) != 0) {
            ephemeris[ne++] = e;
        } else {
            others[no++] = e;
        }
    }
    SortByElevation(ephemeris, ne);
    SortByElevation(others, no);
    const uint32_t limit = std::min<uint32_t>(maximum, AGPS_AIDING_ENTRIES);
    uint32_t taken = 0;
    // Ephemeris entries take the places first, whatever their elevation. With a maximum of 11, 8
    // ephemeris entries and 6 others, all 8 stay and the 3 highest others follow.
    for (uint32_t i = 0; i < ne && taken < limit; ++i) pList->entries[taken++] = ephemeris[i];
    for (uint32_t i = 0; i < no && taken < limit; ++i) pList->entries[taken++] = others[i];
    pList->count = static_cast<uint16_t>(taken);
    return 0;
}

int32_t SortResultsByEphemeris(RawResults* pSet, const AgpsAiding* pList)
{
    if (pSet == nullptr || pList == nullptr) return -1;
    const uint32_t n = VlFmSetCount(*pSet);
    SVDataCoarse old[VL_RAW_RESULTS_MAX];
    // The set is rewritten in place, so the loop reads from a copy.
    std::copy(pSet->measurements, pSet->measurements + n, old);
    uint32_t front = 0, back = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const AgpsAidingEntry* e = FindEntry(*pList, old[i].prn);
        // A measurement whose satellite is not in the list ends up in neither group.
        if (e == nullptr) continue;
        if ((e->source & kFmSourceOrdering) != 0) {
            pSet->measurements[front++] = old[i];
        } else {
            back++;
            // The others fill the array from its end, in reverse order. For E1 O1 E2 O2 X E3, with
            // X unlisted, slots 0 to 2 get E1 E2 E3, slot 5 gets O1 and slot 4 gets O2. Both
            // groups together never exceed n, so they cannot meet.
            pSet->measurements[n - back] = old[i];
        }
    }
    // From here the count covers the ephemeris group only; the appended ones lie at the end of the
    // old length, possibly behind a gap of stale slots.
    pSet->count = static_cast<uint16_t>(front);
    pSet->appendedCount = static_cast<uint16_t>(back);
    return 0;
}

int32_t SortTrackingSNRListBySnr(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    const uint32_t n = std::min<uint32_t>(pData->trackingSnrCount, FM_SNR_LIST_MAX);
    FmSnrEntry* list = pData->trackingSnr;
    for (uint32_t pass = 0; pass < FM_SNR_LIST_MAX; ++pass) {
        bool swapped = false;
        for (uint32_t i = 0; i + 1 < n; ++i) {
            // The strict comparison leaves equal values in place, so a pass over a sorted list
            // swaps nothing and ends the loop.
            if (list[i].snr < list[i + 1].snr) {
                std::swap(list[i], list[i + 1]);
                swapped = true;
            }
        }
        if (!swapped) break;
    }
    return 0;
}

int32_t SortAndGetIntegLengthByIndex(const RawResults* pSet, uint32_t n)
{
    if (pSet == nullptr || n == 0 || pSet->count == 0) return 0;
    const uint32_t count = VlFmSetCount(*pSet);
    int16_t lengths[VL_RAW_RESULTS_MAX];
    for (uint32_t i = 0; i < count; ++i) lengths[i] = pSet->measurements[i].integrationMs;
    std::sort(lengths, lengths + count);
    // The n-th smallest length, counted from 1: for 20, 4 and 10, n = 2 gives 10, and n = 9 is cut
    // to 3 and gives 20. The early return keeps this index from going below 0.
    return lengths[std::min(n, count) - 1];
}

int32_t AlignSatellitesNumber(uint32_t n, uint16_t* pUnused, uint32_t groupKind)
{
    if (pUnused == nullptr) return -1;
    static constexpr uint32_t kSmall[] = {7, 10, 13};
    static constexpr uint32_t kLarge[] = {10, 14};
    const uint32_t* sizes = groupKind <= 1 ? kSmall : kLarge;
    const uint32_t count = groupKind <= 1 ? 3 : 2;
    *pUnused = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // The smallest group that holds n decides: 8 satellites in a group of 10 leave 2 unused.
        // Above the largest size no group fits and the result stays 0.
        if (sizes[i] >= n) {
            *pUnused = static_cast<uint16_t>(sizes[i] - n);
            break;
        }
    }
    return 0;
}

int32_t CreateReqSatsListFunc(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    FmReqSatsList& req = pData->reqSats;
    const int32_t rc = VlMemoryClear(&req, sizeof req);
    uint8_t excluded[33] = {};  // by PRN
    const FmServiceState& s = pData->service;
    if (s.almanacCount != 0) {
        // In the test setup unhealthy satellites are counted and not excluded.
        const bool all = (pData->stateFlags.load() & FM_STATE_TEST_SETUP) != 0;
        uint32_t count = 0;
        for (uint8_t prn = 1; prn <= 32; ++prn) {
            const bool healthy = s.almanac[prn].health == 0;
            if (healthy || all) count++;
            if (!healthy && !all) excluded[prn] = 1;
        }
        req.count = static_cast<uint16_t>(count);
    } else {
        req.count = 32;
    }

    AgpsAiding predicted{};
    // A failed prediction is no error here: the list then simply follows PRN order.
    if (gVlCoreSeams->calcAidingTracking(pData->tracking, s.searchTime, 0.0, &predicted, 10, 0, 0) < 0) {
        predicted.count = 0;
    }
    SortByEphemerisAndElavation(&predicted, kFmReqSatsPredicted);

    bool placed[33] = {};
    uint32_t n = 0;
    auto place = [&](uint8_t prn) {
        if (prn < 1 || prn > 32 || placed[prn] || n >= FM_REQ_SATS) return;
        placed[prn] = true;
        req.prns[n] = prn;
        // An unhealthy satellite keeps its place in the list and is only flagged, so req.count can
        // be smaller than the number of places filled.
        req.excluded[n] = excluded[prn];
        n++;
    };
    // Predicted satellites come first, then the rest by PRN: a prediction of 12 and 5 gives 12, 5,
    // 1, 2, 3, 4, 6 and so on until the list is full.
    for (uint32_t i = 0; i < VlFmListCount(predicted); ++i) place(predicted.entries[i].prn);
    for (uint8_t prn = 1; prn <= 32; ++prn) place(prn);
    return rc;
}

namespace {

constexpr double kDegreesToRadians = 3.14159265358979323846 / 180.0;
constexpr uint32_t kHotStartPredicted = 11;  // satellites of the hot-start list
// Compared with the result of AidingCheckValidity, so it has to equal the kFmTooFewAided returned
// there.
constexpr int32_t kTooFewAided = -2050;

// The HOW bits expected at the capture start go to every channel aimed at a
// satellite of the list; the count says the capture carries them.
void ExpectedBitsIntoChannels(VlAgpsData* p)
{
    FmSnapRequest& r = p->snapRequest;
    uint8_t bits[VL_PREDICT_BUFFER_BYTES] = {};
    uint8_t valid = 0;
    if (DataBitsGenerator(r.startStamp.seconds, static_cast<uint8_t>(p->active.spoofBit), 0, 0, nullptr, bits, &valid) <
            0 ||
        valid == 0)
        return;
    static_assert(FM_SNAP_EXPECTED_BITS == VL_PREDICT_BUFFER_BYTES, "one expected bit a generated byte");
    if (r.snapKind == 0) {
        // A raw-sample capture aims no channel: one per listed satellite
        // carries the bits to the search of the samples.
        const uint32_t n = std::min<uint32_t>(VlFmListCount(r.aiding), FM_SNAP_CHANNELS);
        for (uint32_t i = 0; i < n; ++i) r.channels[i].prn = r.aiding.entries[i].prn;
    }
    for (FmSnapChannel& c : r.channels) {
        // The upper bound is tested before the narrowing cast, which would otherwise turn 257 into
        // PRN 1.
        if (c.prn == 0 || c.prn > 0xFF || FindEntry(r.aiding, static_cast<uint8_t>(c.prn)) == nullptr) continue;
        std::copy(bits, bits + VL_PREDICT_BUFFER_BYTES, c.expectedBits);
        c.expectedBitCount = static_cast<int32_t>(FM_SNAP_EXPECTED_BITS);
    }
    r.dataBitAiding = static_cast<uint8_t>(FM_SNAP_EXPECTED_BITS);
}

}  // namespace

int32_t SingleCFixAidingHelper(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    gVlCoreSeams->createTracking(pData);
    FmNavFixState& s = pData->navFix;
    FmSnapRequest& r = pData->snapRequest;
    s.aidedCount = 0;
    // Reset before the early returns, so a list that is too short or a start without data bits
    // leaves no old count behind.
    r.dataBitAiding = 0;
    const VlHardwareTimeRef& e = pData->engineTime;
    const AgpsTime now{e.week, e.seconds, e.nanoseconds};
    const double mask = pData->agpsElevationLimitDeg[0] * kDegreesToRadians;
    gVlCoreSeams->calcAidingTracking(pData->tracking, now, mask, &r.aiding, 10, 0, 0);
    // The cut keeps the first 11 entries in the order the prediction delivered them; no sorting
    // happens here.
    if (r.aiding.count > kHotStartPredicted) r.aiding.count = kHotStartPredicted;
    if (AidingCheckValidity(&r.aiding, pData->active.ephemerisMinCount, &s.broadcastEphemerisMask,
                            &s.extendedEphemerisMask, &s.aidedCount) == kTooFewAided)
        return kCancelled;
    const AgpsTime start{r.startStamp.week, r.startStamp.seconds, r.startStamp.nanoseconds};
    // The callback is optional. It is asked about the capture's start time, not about the present
    // time used for the prediction above.
    if (s.haveDataBits != nullptr && s.haveDataBits(&start) == 1) ExpectedBitsIntoChannels(pData);
    return 0;
}
