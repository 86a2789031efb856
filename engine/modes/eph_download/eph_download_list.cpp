/*
 * Keeps the download list of the ephemeris handlers current and decides what the next cycle asks
 * for. EphDownloadSFPrepareFlags is the centre: it merges the finds of a finished search job
 * through CheckAndUpdateDownloadList, ages the list, derives the due subframe masks from what is
 * left and then writes the request word. The merge and the ageing work on the autonomous region's
 * list, while the state word, request word and retry flag live in one static record. The two
 * guards read that region or that record, so their answers depend on being asked after the merge.
 */
#include "engine/modes/eph_download/eph_download_list.h"

#include <algorithm>
#include <bit>

#include "engine/core/aiding_lists.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/autonomous/autonomous_verify.h"
#include "engine/modes/autonomous/download_loop.h"
#include "engine/modes/autonomous/first_position.h"

namespace {

constexpr int32_t kCancelled = -22;
constexpr uint8_t kPrnCount = 32;

// One record for the whole process: VlEphDownloadOf ignores its argument, so two engine records
// would share these words. VlEphDownloadReset puts it back to zeros.
VlEphDownloadState gEphDownload;

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

// PRN 1 gives bit 0 and PRN 32 gives bit 31. Anything outside 1 to 32 gives 0, which keeps the
// shift below the word width and lets callers treat an empty entry as in no mask.
uint32_t PrnBit(uint8_t prn)
{
    return prn >= 1 && prn <= kPrnCount ? 1u << (prn - 1) : 0u;
}

// Satellites of the set whose PRN is in the mask.
uint32_t CountInMask(const RawResults& set, uint32_t mask)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < VlFmSetCount(set); ++i) {
        if ((PrnBit(set.measurements[i].prn) & mask) != 0) ++n;
    }
    return n;
}

}  // namespace

VlEphDownloadState* VlEphDownloadOf(VlAgpsData* /*pData*/)
{
    return &gEphDownload;
}

void VlEphDownloadReset()
{
    gEphDownload = VlEphDownloadState{};
}

int32_t ShrinkAidingList(AgpsAiding* pList)
{
    if (pList == nullptr) return -1;
    // The index stays put after a fill because the moved entry may be empty too. PRNs {3, 0, 5, 0,
    // 7}: the 7 goes to index 1, then index 3 is the last entry itself and is just cleared,
    // leaving {3, 7, 5}. The order of the entries is therefore not kept.
    uint32_t n = VlFmListCount(*pList);
    uint32_t i = 0;
    while (i < n) {
        if (pList->entries[i].prn != 0) {
            ++i;
            continue;
        }
        // The hole takes the last entry, which is looked at in its new place.
        --n;
        pList->entries[i] = pList->entries[n];
        pList->entries[n] = AgpsAidingEntry{};
    }
    pList->count = static_cast<uint16_t>(n);
    return 0;
}

int32_t RemoveSatellitesWithoutEph(RawResults* pSet, uint32_t prnMask)
{
    return RemoveSatellitesWithoutEphemeris(pSet, prnMask);
}

uint32_t CountHistoryWithEphemeris(VlHistory* pHistory, uint32_t prnMask, uint32_t limit)
{
    if (pHistory == nullptr) return 0;
    uint32_t held = 0;
    if (VlHistoryCount(pHistory, &held) != 0) return 0;
    // The limit bounds the sets looked at, not the sets that count: with limit 2 a match in the
    // third newest set is not found.
    const uint32_t examined = std::min(held, limit);
    uint32_t found = 0;
    for (uint32_t k = 0; k < examined; ++k) {
        void* entry = nullptr;
        // Index 0 is the newest set and -1 the one before it. A failed read ends the walk and
        // keeps the count reached so far.
        if (VlHistoryGet(pHistory, -static_cast<int32_t>(k), &entry) != 0 || entry == nullptr) break;
        if (CountInMask(*static_cast<const RawResults*>(entry), prnMask) >= FM_ED_HISTORY_MIN_SATS) ++found;
    }
    return found;
}

int32_t AddValidEphMask(VlAgpsData* pData, uint32_t* pMask)
{
    // This call also rejects a null mask, so its failure has to return before the mask is written
    // below.
    const int32_t rc = AddValidEphemerisMask(pData, pMask);
    if (rc < 0) return rc;
    *pMask |= VlAutonomousOf(pData)->ephemerisDecodedMask.load();
    return 0;
}

int32_t EphDownloadCheckSnapValidity(VlAgpsData* pData, const RawResults* pSet, uint32_t n)
{
    if (pData == nullptr || pSet == nullptr) return 0;
    // With n = 0 even an empty set passes, since 0 >= 0.
    return CountInMask(*pSet, VlAutonomousOf(pData)->ephemerisDecodedMask.load()) >= n ? 1 : 0;
}

int32_t CheckAndUpdateDownloadList(VlAgpsData* pData, const RawResults* pResults)
{
    if (pData == nullptr || pResults == nullptr) return -1;
    const VlAutonomousRegion& a = *VlAutonomousOf(pData);
    // Refreshed from these results themselves: no age carried over.
    AgpsTime now = pResults->time;
    const bool rebased = (pData->stateFlags.load() & FM_AUTO_RESULTS_REBASED) != 0;
    // Only the local copy is moved by the delta; the time stored in the results stays as captured,
    // so merging the same results again does not shift them twice.
    if (rebased) VlDownloadRebase(&now, a.timeSyncDeltaSeconds, a.timeSyncDeltaNanoseconds);
    const int32_t rc = DownloadListUpdate(pData, pResults, now);
    if (rc < 0 || !rebased) return rc;
    // The download loop keeps a listed satellite's entry after the re-base;
    // these handlers keep its newest find on the synchronised time.
    FmDownloadList& d = VlAutonomousOf(pData)->download;
    // Second pass, reached only on the synchronised time and after the update, so that satellites
    // it has just added are found in the list as well.
    for (uint32_t i = 0; i < VlFmSetCount(*pResults); ++i) {
        const SVDataCoarse& m = pResults->measurements[i];
        if (m.status != FM_DL_STATUS_VALID || PrnBit(m.prn) == 0) continue;
        AgpsTime& last = d.downloadLastSeenTime[m.prn - 1];
        const SVDataCoarse* listed = VlFmFindMeasure(d.list, m.prn);
        // Strictly newer finds replace the entry. An equal or older time leaves measurement, time
        // and age base together as they were.
        if (listed == nullptr || VlTimeGreater(&now, &last) != 1) continue;
        // The lookup returns a read-only pointer into the list; its distance from the first
        // measurement is the index to write to.
        d.list.measurements[listed - d.list.measurements] = m;
        last = now;
        d.downloadAgeBase[m.prn - 1] = 0;
    }
    return rc;
}

int32_t RemoveSatWithOldTimeStampFromDownloadList(VlAgpsData* pData)
{
    return RemoveOldSatellitesFromDownloadList(pData);
}

int32_t EphCheckEhpemerisDownload(VlAgpsData* pData)
{
    if (pData == nullptr) return 0;
    const uint32_t decoded = VlAutonomousOf(pData)->ephemerisDecodedMask.load();
    // The retry flag wins over the count, so the download goes on even when enough ephemerides are
    // decoded.
    if (VlEphDownloadOf(pData)->downloadRetry != 0) return 1;
    return static_cast<uint32_t>(std::popcount(decoded)) < pData->active.ephemerisMinCount ? 1 : 0;
}

int32_t EphDownloadSFPrepareFlags(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return kCancelled;
    VlEphDownloadState& s = *VlEphDownloadOf(p);
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    VlAutonomousVerifyState& v = *VlAutonomousVerifyOf(p);
    // Runs once per request: the state word moves on to FM_ED_STATE_RESTORED, so later cycles
    // leave the search time alone.
    if (s.stateWord == FM_ED_STATE_RESTORE) {
        if ((p->stateFlags.load() & FM_AUTO_SEARCH_PENDING) != 0 && p->jenf != nullptr)
            VlJobsExecutorCancelJobs(p->jenf, FM_JOB_ADDITION_SEARCH);
        p->service.searchTime = s.savedTime;
        s.stateWord = FM_ED_STATE_RESTORED;
    }
    // Job 7 writes its results while it runs: merged once its block is free.
    if (v.job.header.state.load() == VL_JOB_STATE_FREE && v.additionResults.count != 0)
        CheckAndUpdateDownloadList(p, &v.additionResults);
    // Ageing comes after the merge and before the masks, so a satellite dropped here is no longer
    // due in this cycle. Its result is what the handler returns, but the flags are still written
    // first.
    const int32_t rc = RemoveSatWithOldTimeStampFromDownloadList(p);
    uint32_t listed = 0;
    for (uint32_t i = 0; i < VlFmSetCount(a.download.list); ++i) listed |= PrnBit(a.download.list.measurements[i].prn);
    // Due means listed, a candidate for that subframe and not done. With 2 and 5 listed,
    // candidates 2, 5 and 30 and 2 done, just 5 is due.
    for (uint32_t sf = 0; sf < 3; ++sf)
        a.subframeDueMask[sf] = listed & a.subframeCandidateMask[sf].load() & ~a.subframeDoneMask[sf].load();
    // Assigned, not or-ed, so requests of the previous cycle do not linger.
    s.requestWord = FM_ED_REQUEST_ALWAYS;
    if (EphCheckEhpemerisDownload(p) != 0) s.requestWord |= FM_ED_REQUEST_SUBFRAMES;
    if (NeedToFindMoreSatellites(nullptr, p, 0, 0) != 0) s.requestWord |= FM_ED_REQUEST_SEARCH;
    return rc;
}

int32_t NeedToFindMoreSatellites(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    // A block that is not free means job 7 may still be writing its results, so a second search
    // has to wait.
    if (VlAutonomousVerifyOf(p)->job.header.state.load() != VL_JOB_STATE_FREE) return 0;
    if ((p->stateFlags.load() & FM_AUTO_SEARCH_PENDING) != 0) return 0;
    return VlAutonomousOf(p)->download.list.count < FM_ED_LIST_TARGET ? 1 : 0;
}

int32_t FirstNcfixSMCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    return VlEphDownloadOf(p)->ncfixDone == 0 ? 1 : 0;
}

// Each expansion forwards to StateMachineTermination, giving every state machine its own named
// handler with the same behaviour.
#define VL_ED_TERMINATION(NAME)                                              \
    int32_t NAME(void* pUserData, void* pContext, int32_t previousResult)    \
    {                                                                        \
        return StateMachineTermination(pUserData, pContext, previousResult); \
    }
VL_ED_TERMINATION(FindMoreSatellitesSMTermination)
VL_ED_TERMINATION(FirstNcfixSMTermination)
VL_ED_TERMINATION(LteFirstNcfixSMTermination)
VL_ED_TERMINATION(VerifySatellitesParamsSMTermination)
VL_ED_TERMINATION(LteVerifySatellitesParamsSMTermination)
VL_ED_TERMINATION(PerformPreSyncSnapSMTermination)
VL_ED_TERMINATION(HandleBlocksSMTermination)
VL_ED_TERMINATION(HandleSubFrameSMTermination)
VL_ED_TERMINATION(TrackSatsSMTermination)
VL_ED_TERMINATION(PreSyncSMTermination)
VL_ED_TERMINATION(DownloadEphDataSMTermination)
VL_ED_TERMINATION(EphDownloadTermination)
VL_ED_TERMINATION(AdditionNcfixSMTermination)
#undef VL_ED_TERMINATION
