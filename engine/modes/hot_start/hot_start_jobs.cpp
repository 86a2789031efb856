/*
 * Two job handlers turn a captured sample buffer into either a published result slot or a freed
 * job slot. Each finds its slot from the job's address, leaves early on an untaken result or a
 * cancel, prepares the aiding list, searches through gVlModeSeams, filters the set and publishes
 * it when at least three results remain. The hot-start region carries what outlives one job: the
 * rotation index, the failure count, the verify state and the exit flag. The exit check works on
 * the engine's current results instead of a slot, and the last two functions adapt the engine's
 * own search and aiding update to the seams' signatures.
 */
#include "engine/modes/hot_start/hot_start_jobs.h"

#include <algorithm>
#include <cstring>

#include "engine/acquisition/spot_cfix.h"
#include "engine/core/aiding_lists.h"
#include "engine/core/nav_fix_call.h"
#include "engine/core/results_list.h"
#include "engine/core/snap_detection.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/runtime/log.h"
#include "engine/runtime/memory.h"

namespace {

constexpr uint32_t kVerifyMaxMs = 128;
constexpr uint16_t kVerifyMaxResults = 5;
constexpr uint16_t kVerifyMaxEphemeris = 5;
// Compared with >, so the third counted call is the first that meets the criterion.
constexpr uint16_t kExitCriteriaLimit = 2;
constexpr int32_t kStrongNeeded = 2;
// Compared with >, so a coherent result wakes the machine from three strong satellites on.
constexpr int16_t kStrongForWake = 2;
constexpr uint32_t kSpotFlags = 1;
constexpr const char* kExclusionTag = "HS-EXE-T";
constexpr const char* kSortTag = "SortByElavation";
// VlJobSpotSearch copies this many bits out of a channel's array, so the array must be at least as
// long.
static_assert(VL_CFIX_EXPECTED_BITS <= static_cast<int32_t>(FM_SNAP_EXPECTED_BITS), "the HOW bits fit a channel's");

// One state for the whole process: VlHotStartJobsOf returns it whatever record it is given.
VlHotStartJobsState gState;

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

// A refreshed Doppler alone does not count: source 0x02 & 0x15 is 0, while 0x03 & 0x15 is 1 and
// passes.
bool EphemerisBased(const AgpsAidingEntry& e)
{
    return (e.source & FM_AIDING_SOURCE_EPHEMERIS_ANY) != 0;
}

const AgpsAidingEntry* Entry(const AgpsAiding& list, uint8_t prn)
{
    for (uint32_t i = 0; i < VlFmListCount(list); ++i) {
        if (list.entries[i].prn == prn) return &list.entries[i];
    }
    return nullptr;
}

// The slot of a job of the pair starting at first (two slots), else -1.
int32_t SlotOf(VlHotStartRegion& r, const VlJob* pJob, uint32_t first)
{
    for (uint32_t i = first; i < first + 2; ++i) {
        if (&r.jobs[i].header == pJob) return static_cast<int32_t>(i);
    }
    return -1;
}

// Compacts in place and keeps the order; the write index never passes the read index, so no entry
// is overwritten before it has been looked at.
void KeepEphemerisBased(AgpsAiding& list)
{
    uint16_t kept = 0;
    const uint32_t n = VlFmListCount(list);
    for (uint32_t i = 0; i < n; ++i) {
        if (EphemerisBased(list.entries[i])) list.entries[kept++] = list.entries[i];
    }
    list.count = kept;
}

// In-place filter that also keeps valid in step with count: a set that loses its last measurement
// becomes invalid. The count is clamped first, so a too large one cannot run past the array.
template <typename Keep>
void KeepResults(RawResults& set, Keep keep)
{
    uint16_t kept = 0;
    const uint32_t n = std::min<uint32_t>(set.count, VL_RAW_RESULTS_MAX);
    for (uint32_t i = 0; i < n; ++i) {
        if (keep(set.measurements[i])) set.measurements[kept++] = set.measurements[i];
    }
    set.count = kept;
    set.valid = kept != 0 ? 1 : 0;
}

bool Cancelled(const VlJob& job)
{
    return job.cancel.load() != 0;
}

// Hands a search the address of the job's live flag, not a copy of its value, so a cancel raised
// while the search runs is visible to it.
const volatile uint8_t* CancelByte(VlJob& job)
{
    return reinterpret_cast<const volatile uint8_t*>(&job.cancel);
}

// The result slot is complete: its bit is set with release. The machine is
// woken only when asked to.
void Publish(VlAgpsData* p, uint32_t tag, bool wake)
{
    if (wake) {
        VlHotStartPublishResult(p, tag);
    } else {
        VlHotStartOf(p)->resultMask.fetch_or(tag, std::memory_order_release);
    }
}

}  // namespace

VlHotStartJobsState* VlHotStartJobsOf(VlAgpsData* /*pData*/)
{
    return &gState;
}

// Builds the new order in a scratch list and copies back the first 12. With 14 entries of which 5
// are refreshed, the 5 stay in front and the 7 highest of the other 9 follow. Refreshed entries
// are not sorted, so if there are more than 12 of them their list order decides which remain.
int32_t VlSpotListCut(AgpsAiding* pList)
{
    if (pList == nullptr) return -1;
    const uint32_t n = VlFmListCount(*pList);
    if (n <= FM_SPOT_MAX_SATS) return 0;
    AgpsAiding* scratch = nullptr;
    const int32_t rc = gVlModeSeams->jobScratchAllocate(reinterpret_cast<void**>(&scratch), sizeof(AgpsAiding), kSortTag);
    if (rc < 0 || scratch == nullptr) return rc < 0 ? rc : -5;  // the list stays whole
    uint32_t m = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if ((pList->entries[i].source & FM_AIDING_SOURCE_UPDATED) != 0) scratch->entries[m++] = pList->entries[i];
    }
    const uint32_t updated = m;
    for (uint32_t i = 0; i < n; ++i) {
        if ((pList->entries[i].source & FM_AIDING_SOURCE_UPDATED) == 0) scratch->entries[m++] = pList->entries[i];
    }
    // Only the part behind the refreshed entries is sorted; being stable, it leaves entries of
    // equal elevation in list order.
    std::stable_sort(scratch->entries + updated, scratch->entries + m,
                     [](const AgpsAidingEntry& a, const AgpsAidingEntry& b) { return a.elevation > b.elevation; });
    std::copy(scratch->entries, scratch->entries + FM_SPOT_MAX_SATS, pList->entries);
    pList->count = FM_SPOT_MAX_SATS;
    return VlMemoryFreeEx(reinterpret_cast<void**>(&scratch), __FILE__, __LINE__);
}

// The index lives with the caller and moves on one step per job, while the list is new each time.
// With 12 entries and limit 8 the place is 7: successive calls put entries 7, 8, 9, 10 and 11
// there, then 7 again. A limit of 0, or one that covers the whole list, leaves both list and index
// untouched.
void VlSpotRotate(AgpsAiding* pList, uint32_t limit, uint32_t* pIndex)
{
    if (pList == nullptr || pIndex == nullptr) return;
    const uint32_t n = VlFmListCount(*pList);
    if (limit == 0 || limit >= n) return;
    const uint32_t place = limit - 1;
    if (*pIndex == 0 || *pIndex >= n) {
        // The first job (or an index left from a longer list) starts the turn.
        *pIndex = place;
    } else {
        std::swap(pList->entries[place], pList->entries[*pIndex]);
    }
    *pIndex = *pIndex < n - 1 ? *pIndex + 1 : place;
}

namespace vlmodes {

// A failed aiding update or search ends as an empty set, which frees the slot, and its code is
// returned. A good run leaves inUse set, since the published result still belongs to the slot.
int32_t HandleHotStartCoherentSnap(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || pJob == nullptr) return -1;
    VlHotStartRegion& r = *VlHotStartOf(p);
    const int32_t k = SlotOf(r, pJob, 0);
    if (k < 0) return -1;
    HotStartJobSlot& slot = r.jobs[k];
    // The previous result of the slot was not taken: it stays as it is.
    if (VlHotStartResultPending(p, slot.tag) == 1) return 0;
    // A cancel before the search costs no work, but the slot has to be given back here because
    // nothing will be published from it.
    if (Cancelled(slot.header)) {
        slot.inUse = 0;
        return 0;
    }
    HotStartResultSlot& out = r.results[k];
    // Cleared only after the pending check, as until then the slot may hold a result the machine
    // has yet to read.
    out.results = RawResults{};
    AgpsAiding& list = slot.request.aiding;
    const AgpsTime captured = VlModeGpsTime(slot.request.startStamp);
    // The flag leaves out only the refresh; the filter, cut and rotation below still run.
    // Filtering comes before the cut so that entries without ephemeris take none of the 12 places,
    // and the rotation comes last so that its index refers to the final order.
    const uint8_t skip = VlHotStartJobsOf(p)->aidingUpdateSkip.load();
    int32_t rc = 0;
    if (skip == 0) rc = gVlModeSeams->jobUpdateAiding(p, &list, captured);
    KeepEphemerisBased(list);
    VlSpotListCut(&list);
    VlSpotRotate(&list, p->active.spotSearchSatLimit, &r.spotRotationIndex);
    int16_t strong = 0;
    if (rc >= 0) {
        rc = gVlModeSeams->jobSpotSearch(p, &slot.request, slot.samples, slot.sampleCount, pWorkPad, workPadSize,
                                         CancelByte(slot.header), skip, &out.results, &strong);
    }
    if (rc < 0) out.results.count = 0;
    // The threshold follows the count before filtering. An SNR of 12.8 is kept among three found
    // satellites but dropped among four, where more than 13.0 is asked.
    const float threshold = out.results.count > 3 ? FM_SPOT_SNR_MANY : FM_SPOT_SNR_FEW;
    KeepResults(out.results, [threshold](const SVDataCoarse& m) { return m.snr > threshold; });
    VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_FM, "Spot found [%d] satellites\n", static_cast<int>(out.results.count));
    out.results.time = captured;
    // The list gets the filtered set even when too few results remain to publish, so it needs the
    // capture time set just before.
    VlSatellitesResultsListUpdate(p, &out.results, 0, 0, FM_HS_RESULTS_LIST_SNR);
    if (out.results.count < FM_HS_MIN_RESULTS) {
        slot.inUse = 0;
    } else {
        // Time and aiding are completed before the bit is set, as the machine may read the slot
        // from then on.
        out.startTime = slot.request.startStamp;
        out.aiding = list;
        Publish(p, slot.tag, strong > kStrongForWake);
    }
    if (Cancelled(slot.header)) slot.inUse = 0;
    return rc;
}

// The value returned is that of freeing the table once the search has run; a failed search shows
// only as an empty set and a freed slot.
int32_t HandleHotStartNoneCoherentSnap(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || pJob == nullptr) return -1;
    VlHotStartRegion& r = *VlHotStartOf(p);
    const int32_t k = SlotOf(r, pJob, 2);
    if (k < 0) return -1;
    HotStartJobSlot& slot = r.jobs[k];
    // Indexed by PRN. When the almanac gives no health, the error is not fatal: no satellite is
    // excluded on that ground.
    uint8_t health[AGPS_AIDING_ENTRIES] = {};
    const int32_t almanac = gVlModeSeams->almanacHealth(p, health);
    if (VlHotStartResultPending(p, slot.tag) == 1) return 0;
    if (Cancelled(slot.header)) {
        slot.inUse = 0;
        return 0;
    }
    HotStartResultSlot& out = r.results[k];
    out.results = RawResults{};
    VerifyExclusionTable* table = nullptr;
    int32_t rc =
        gVlModeSeams->jobScratchAllocate(reinterpret_cast<void**>(&table), sizeof(VerifyExclusionTable), kExclusionTag);
    if (rc < 0 || table == nullptr) {
        slot.inUse = 0;
        return rc < 0 ? rc : -5;
    }
    VlVerifyExclusionInit(table);
    if (almanac >= 0) {
        for (uint8_t prn = 1; prn <= kNcfixCandidates; ++prn) {
            if (health[prn] != 0) VlVerifyExclusionSet(table, prn, 1);
        }
    }
    AgpsAiding& list = slot.request.aiding;
    // Marking and counting precede the sort, which may shorten the list to 10. A satellite cut
    // there therefore stays excluded from the unaided check and still counts as ephemeris-based.
    uint32_t ephemeris = 0;
    for (uint32_t i = 0; i < VlFmListCount(list); ++i) {
        VlVerifyExclusionSet(table, list.entries[i].prn, 1);
        if (EphemerisBased(list.entries[i])) ++ephemeris;
    }
    if (VlFmListCount(list) > FM_HS_NC_MAX_AIDING) SortByEphemerisAndElavation(&list, FM_HS_NC_MAX_AIDING);
    // A capture posted for verification keeps its full length. Otherwise six or more ephemeris
    // satellites reduce the search to 64 ms.
    const bool verifying = r.verifyState.load() == FM_HS_VERIFY_POSTED;
    if (ephemeris > FM_HS_NC_EPHEMERIS_SATS && !verifying) {
        slot.request.snapLength = FM_HS_NC_SHORT_MS;
        slot.request.blockLength = FM_HS_NC_SHORT_MS;
    }
    // The window the machine posted the capture with; the engine's own otherwise.
    const uint32_t window = slot.threshold != 0 ? slot.threshold : p->word3000;
    rc = gVlModeSeams->jobAidedSearch(p, &slot.request, slot.samples, slot.sampleCount, pWorkPad, workPadSize,
                                      CancelByte(slot.header), &out.results, window);
    if (rc < 0) out.results.count = 0;
    uint16_t v = 0;
    uint16_t f = 0;
    VerifyAiding(p, &out.results, &list, nullptr, 0, 0, 0, &v, &f);
    const uint32_t results = out.results.count;
    // With v at most 5, four results and f of 2 count as a failure (3 < 4), while f of 3 does not.
    // One capture that passes sets the count back to 0, so only consecutive failures add up.
    if (v <= kVerifyMaxEphemeris && static_cast<uint32_t>(f) + 1 < results) {
        ++r.verifyFailures;
    } else {
        r.verifyFailures = 0;
    }
    const AgpsTime captured = VlModeGpsTime(slot.request.startStamp);
    // Reaching the failure limit decides the exit by itself, so the unaided check is then left out
    // and the verify state is not touched.
    if (r.verifyFailures >= p->verifyAidingMaxFailures) {
        r.exitToColdStart = 1;
    } else if (verifying) {
        uint16_t found = 0;
        // The unaided search runs only if the aided one gave five results or fewer; satellites
        // found outside the aiding then send the machine to the cold start. The window restarts in
        // either case, counted from this capture's time.
        if (results <= kVerifyMaxResults &&
            HandleHotStartVerifyAiding(p, &slot, pWorkPad, workPadSize, table, &found) >= 0 && found != 0)
            r.exitToColdStart = 1;
        r.verifyWindowStart = captured;
        r.verifyState = FM_HS_VERIFY_WINDOW;
    }
    out.results.time = captured;
    // Done before the ephemeris filter, so the list also receives satellites that the published
    // set will not contain.
    VlSatellitesResultsListUpdate(p, &out.results, 0, 0, FM_HS_RESULTS_LIST_SNR);
    KeepResults(out.results, [&list](const SVDataCoarse& m) {
        const AgpsAidingEntry* e = Entry(list, m.prn);
        return e != nullptr && EphemerisBased(*e);
    });
    // Exactly three results are the bare minimum, so each must exceed 16 dB; losing one drops the
    // set below three and nothing is published. Four or more pass without this test.
    if (out.results.count == FM_HS_MIN_RESULTS)
        KeepResults(out.results, [](const SVDataCoarse& m) { return m.snr > FM_HS_NC_SNR_THREE; });
    if (out.results.count >= FM_HS_MIN_RESULTS) {
        out.startTime = slot.request.startStamp;
        out.aiding = list;
        Publish(p, slot.tag, true);
    } else {
        slot.inUse = 0;
    }
    rc = VlMemoryFreeEx(reinterpret_cast<void**>(&table), __FILE__, __LINE__);
    if (Cancelled(slot.header)) slot.inUse = 0;
    return rc;
}

}  // namespace vlmodes

// A search that fails leaves *pFound at 0 and is not reported, so the caller has to test both the
// return value and the number found.
int32_t HandleHotStartVerifyAiding(VlAgpsData* pData, HotStartJobSlot* pJob, void* pWorkPad, uint32_t workPadSize,
                                   VerifyExclusionTable* pTable, uint16_t* pFound)
{
    if (pData == nullptr || pJob == nullptr || pTable == nullptr || pFound == nullptr) return -1;
    *pFound = 0;
    struct Scratch {
        RawResults results;
        FmSnapRequest request;
    };
    Scratch* s = nullptr;
    int32_t rc = gVlModeSeams->jobScratchAllocate(reinterpret_cast<void**>(&s), sizeof(Scratch), kExclusionTag);
    if (rc < 0 || s == nullptr) return rc < 0 ? rc : -5;
    // A copy: the job's own aiding list still sorts its results afterwards.
    s->request = pJob->request;
    // An empty list makes the search unaided; the exclusion table alone then decides which PRNs
    // are tried.
    s->request.aiding = AgpsAiding{};
    const AgpsTime captured = VlModeGpsTime(s->request.startStamp);
    float limit = 0.0f;
    gVlModeSeams->driftErrLimit(pData, &limit, captured);
    // The number of PRNs left open is stored in the table before its bytes go to the search.
    pTable->count = VlVerifyExclusionOpenCount(pTable);
    // Both lengths are capped separately: 256 ms becomes 128, and 64 stays 64.
    s->request.snapLength = std::min(s->request.snapLength, kVerifyMaxMs);
    s->request.blockLength = std::min(s->request.blockLength, kVerifyMaxMs);
    rc = gVlModeSeams->jobUnaidedSearch(pData, &s->request, pJob->samples, pJob->sampleCount,
                                        VlVerifyExclusionBytes(pTable), limit, pWorkPad, workPadSize,
                                        CancelByte(pJob->header), &s->results);
    if (rc >= 0 && s->results.count != 0 && s->results.measurements[0].snr > pData->verifyAidingSnr)
        *pFound = s->results.count;
    return VlMemoryFreeEx(reinterpret_cast<void**>(&s), __FILE__, __LINE__);
}

// Sets the exit flag only with two strong measurements, so with a weak sky the hot start goes on.
// Beyond that, ephemeris satellites and measurements must be equal in number, or the one-short
// case must have been counted three times. The function never clears the flag or the counter.
void CheckExitToColdStartCriteria(VlAgpsData* pData)
{
    if (pData == nullptr) return;
    VlHotStartRegion& r = *VlHotStartOf(pData);
    const RawResults& set = pData->currentResults;
    const uint32_t m = std::min<uint32_t>(set.count, VL_RAW_RESULTS_MAX);
    const uint32_t ephemeris = pData->aidingInfo.validEphemerisAssisted;
    // With 6 measurements and 7 ephemeris satellites the call is counted; the counter stops at 3.
    // This stands before the empty-set return, so no measurement with one ephemeris satellite
    // counts too.
    if (ephemeris == m + 1 && r.exitCriteriaCount <= kExitCriteriaLimit) ++r.exitCriteriaCount;
    if (m == 0) return;
    int32_t strong = 0;
    // The loop ends at the second strong one, so the equality test below means at least two.
    for (uint32_t i = 0; i < m && strong < kStrongNeeded; ++i) {
        const SVDataCoarse& s = set.measurements[i];
        if (s.snr + CalculateSNRfactor(&s, pData->active.hotIntegrationLength) > FM_HS_EXIT_STRONG_SNR) ++strong;
    }
    if (strong == kStrongNeeded && (r.exitCriteriaCount > kExitCriteriaLimit || ephemeris == m))
        r.exitToColdStart = 1;
}

// Checks the buffers, translates the capture request into a CFixRequest and runs the spot search
// inside the work pad. The set is cleared before the size checks, so a refused call still leaves
// an empty set and a zero strong count. The length searched is blockLength, not snapLength.
int32_t VlJobSpotSearch(VlAgpsData* pData, const FmSnapRequest* pRequest, const void* pSamples, uint32_t sampleBytes,
                        void* pWorkPad, uint32_t workPadSize, const volatile uint8_t* pCancel, uint8_t skipAidingUpdate,
                        RawResults* pSet, int16_t* pStrongCount)
{
    if (pData == nullptr || pRequest == nullptr || pSamples == nullptr || pSet == nullptr || pStrongCount == nullptr)
        return -1;
    *pStrongCount = 0;
    std::memset(pSet, 0, sizeof *pSet);
    const uint32_t length = pRequest->blockLength;
    // The spot search reads its whole block: a shorter copy is refused.
    if (static_cast<uint64_t>(length) * VlRawBytesPerMs(*pRequest) > sampleBytes ||
        reinterpret_cast<uintptr_t>(pSamples) % alignof(uint16_t) != 0)
        return VL_SPOT_ERR_ARGUMENT;
    // The context is laid directly over the pad, so a smaller pad must be refused before the cast.
    if (pWorkPad == nullptr || workPadSize < kSpotCfixMemSize) return VL_SPOT_ERR_ARGUMENT;
    CFixRequest request{};
    request.coherentMs = static_cast<int16_t>(length);
    request.time = VlModeGpsTime(pRequest->startStamp);
    request.clockDrift = pRequest->clockDrift;
    request.aiding = pRequest->aiding;
    request.sampleBits = pRequest->sampleSize == 1 ? 1 : 2;
    // The HOW bits the capture's aiding helper predicted (the same on every
    // aimed channel): without them the coherent window wipes out every signal.
    if (pRequest->dataBitAiding != 0) {
        // Unused channels and those without bits are passed over, and the first usable one is
        // enough. If none is found, the bits stay zero from the request's initialisation.
        for (const FmSnapChannel& ch : pRequest->channels) {
            if (ch.prn == 0 || ch.expectedBitCount == 0) continue;
            std::copy_n(ch.expectedBits, VL_CFIX_EXPECTED_BITS, request.expectedBits);
            break;
        }
    }
    auto* context = static_cast<CFixContext*>(pWorkPad);
    CFixInit(context, workPadSize);
    CFixInitSnap(context, workPadSize, &request, pSet);
    // The set counts as invalid until the search has returned and its count is known.
    pSet->valid = 0;
    // Records without a PRN leave their age entry at zero week and seconds.
    SpotSatAge ages[32] = {};
    for (uint32_t i = 0; i < 32; ++i) {
        const FmSatResult& s = pData->satResults.records[i];
        if (s.prn != 0) ages[i] = SpotSatAge{.week = s.time.week, .seconds = s.time.seconds};
    }
    NcfixProfile profile;
    FmNcfixProfileFromThresholds(&pData->thresholds, &profile);
    int16_t codeSamples[VL_RAW_RESULTS_MAX] = {};
    const float drift = pData->active.tcxoDriftPpm + pData->driftCorrection;
    const int32_t rc = SpotCFixMngr(0, pWorkPad, workPadSize, static_cast<const uint16_t*>(pSamples), &request,
                                    static_cast<int32_t>(length), ages, request.time.week, request.time.seconds,
                                    request.time.nanoseconds, pSet, &profile, codeSamples, drift, kSpotFlags,
                                    pStrongCount, pCancel, skipAidingUpdate);
    pSet->time = request.time;
    pSet->integrationMs = static_cast<uint16_t>(length);
    // A search that stops with an error may have filled part of the set, so the count is dropped
    // before valid is derived from it.
    if (rc < 0) pSet->count = 0;
    pSet->valid = pSet->count != 0 ? 1 : 0;
    return rc;
}

// Supplies the record's own navFix to the engine core. The null check is needed here because the
// member's address is formed before the call.
int32_t VlJobUpdateAiding(VlAgpsData* pData, AgpsAiding* pList, AgpsTime time)
{
    if (pData == nullptr) return -1;
    return VlAgpsUpdateAiding(pData, &pData->navFix, pList, time);
}
