/*
 * Carries the ephemeris download phase of the autonomous mode, from the moment the time is
 * synchronised to the repeated capture passes. CheckIfTimeSynchronize and
 * UpdateSatellitesResultsList run first: they settle the time, shift the stored times by the
 * synchronisation delta and rebuild the download list. Each DownloadDataSM pass then refreshes
 * that list and its satellite masks, derives the snap mask from them, and lets the guards choose
 * between tracking, a subframe capture and a search for more satellites. The state lives in the
 * engine record and its autonomous region, which background jobs share, so several masks are
 * atomic and some lists are touched only under a lock. The masks must be refreshed before the snap
 * mask and the guards read them.
 */
#include "engine/modes/autonomous/download_loop.h"

#include <algorithm>
#include <atomic>
#include <climits>

#include "engine/core/aiding_adoption.h"
#include "engine/core/aiding_lists.h"
#include "engine/core/engine_messages.h"
#include "engine/core/engine_requests.h"
#include "engine/core/engine_time.h"
#include "engine/core/mode_exits.h"
#include "engine/core/snap_service.h"
#include "engine/core/strip_slots.h"
#include "engine/modes/aiding_while_tracking/awt_state.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/autonomous/autonomous_verify.h"
#include "engine/modes/autonomous/frame_jobs.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/runtime/history.h"
#include "engine/runtime/lock.h"
#include "engine/runtime/log.h"
#include "engine/runtime/memory.h"

namespace {

// Handlers return this when they find the run cancelled; kDlCancelToTermination matches this exact
// value.
constexpr int32_t kCancelled = -22;
constexpr int32_t kNotAccepted = -3;
constexpr int32_t kTimeBaseLost = -61;
constexpr uint8_t kNoCancelType = 20;  // the executors' "no type"
constexpr uint32_t kPrnCount = 32;
constexpr double kDegreesToRadians = 3.14159265358979323846 / 180.0;
constexpr int32_t kPredictionFlags = 10;
constexpr double kWeekS = 604800.0;
constexpr double kHalfWeekS = kWeekS / 2;

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

// PRN 1 gives bit 0 and PRN 32 gives bit 31. Outside 1 to 32 the result is 0, which sets nothing
// when or-ed in, fails every mask test, and avoids a shift by 32 or more, which is undefined.
uint32_t PrnBit(uint8_t prn)
{
    return prn >= 1 && prn <= kPrnCount ? 1u << (prn - 1) : 0u;
}

AgpsTime GpsOf(const VlHardwareTimeRef& ref)
{
    return AgpsTime{.week = ref.week, .seconds = ref.seconds, .nanoseconds = ref.nanoseconds};
}

// Only week, seconds and nanoseconds move. The tick count is left alone, so the same hardware tick
// is afterwards paired with the synchronised time.
void RebaseRef(VlHardwareTimeRef* pRef, int32_t s, int32_t ns)
{
    AgpsTime t = GpsOf(*pRef);
    VlDownloadRebase(&t, s, ns);
    pRef->week = t.week;
    pRef->seconds = t.seconds;
    pRef->nanoseconds = t.nanoseconds;
}

// Whole seconds, held to the 32-bit range (times of unrelated weeks meet here).
int32_t WholeSeconds(double seconds)
{
    // The comparisons are negated so that a NaN also takes this branch; converting a NaN or an
    // out-of-range double to an integer is undefined. Values in range are cut toward zero: 2.9
    // gives 2 and -2.9 gives -2.
    if (!(seconds > -2147483648.0)) return INT32_MIN;
    if (!(seconds < 2147483647.0)) return INT32_MAX;
    return static_cast<int32_t>(seconds);
}

bool SameTime(const AgpsTime& x, const AgpsTime& y)
{
    return x.week == y.week && x.seconds == y.seconds && x.nanoseconds == y.nanoseconds;
}

// The pointer leads into the list itself, so it must not be kept across ClearAidingOf, which
// shifts the entries.
const AgpsAidingEntry* FindAiding(const AgpsAiding& list, uint8_t prn)
{
    for (uint32_t i = 0; i < VlFmListCount(list); ++i) {
        if (list.entries[i].prn == prn) return &list.entries[i];
    }
    return nullptr;
}

// An aiding entry of the satellite with the prediction's elevation and azimuth when it has them.
void AppendAiding(AgpsAiding& list, uint8_t prn, float doppler, const AgpsAiding& predicted)
{
    // A full list drops the satellite silently. Duplicates are not looked for here:
    // DownloadListUpdate checks before it calls, and UpdateSatellitesResultsList starts from a
    // cleared list.
    if (list.count >= AGPS_AIDING_ENTRIES) return;
    AgpsAidingEntry& e = list.entries[list.count++];
    e = AgpsAidingEntry{};
    e.prn = prn;
    e.doppler = doppler;
    if (const AgpsAidingEntry* known = FindAiding(predicted, prn)) {
        e.elevation = known->elevation;
        e.azimuth = known->azimuth;
    }
}

// Turns the found measurement's address into its index, or gives -1 when the satellite is not
// listed. The index holds only until the list is next compacted.
int32_t ListIndexOf(const RawResults& list, uint8_t prn)
{
    const SVDataCoarse* m = VlFmFindMeasure(list, prn);
    return m != nullptr ? static_cast<int32_t>(m - list.measurements) : -1;
}

// Entry i emptied: trailing empty entries drop off the count, a hole takes the last in-use entry.
void CompactAfterRemoval(RawResults& list, uint32_t i)
{
    // The order of the entries is not kept. With A, B, C, D and i = 1 the result is A, D, C with
    // count 3. With i = 3 the trimming loop alone lowers the count to 3, and the test below then
    // finds nothing left to fill.
    list.measurements[i] = SVDataCoarse{};
    while (list.count > 0 && list.measurements[list.count - 1].prn == 0) --list.count;
    if (i < list.count) {
        list.measurements[i] = list.measurements[list.count - 1];
        list.measurements[list.count - 1] = SVDataCoarse{};
        --list.count;
    }
}

// Removes the first entry of the satellite and closes the gap by shifting, so the remaining
// entries keep their order. An absent satellite changes nothing.
void ClearAidingOf(AgpsAiding& list, uint8_t prn)
{
    for (uint32_t i = 0; i < VlFmListCount(list); ++i) {
        if (list.entries[i].prn != prn) continue;
        for (uint32_t j = i + 1; j < list.count; ++j) list.entries[j - 1] = list.entries[j];
        list.entries[--list.count] = AgpsAidingEntry{};
        return;
    }
}

// A satellite is in the union when it is a candidate for at least one of the three ephemeris
// subframes. The three loads are separate, so this is not one snapshot if a job changes the masks
// in between.
uint32_t CandidateMaskUnion(const VlAutonomousRegion& a)
{
    return a.subframeCandidateMask[0].load() | a.subframeCandidateMask[1].load() | a.subframeCandidateMask[2].load();
}

// The scheduled kind's row, when it starts within the loop's limit.
bool ScheduledSoon(const VlAgpsData* p, uint32_t kind, uint32_t* pRow)
{
    // The row is used as an index just below, so a kind without a row, or with one beyond the
    // table, counts as not scheduled.
    if (VlAgpsGetSnapTypeIndex(p, kind, pRow) < 0 || *pRow >= kFmScheduledKinds) return false;
    const uint32_t lead = p->service.scheduleLeadMs[*pRow];
    // The lead is unsigned but the check takes a signed delay. Without the clamp a lead of
    // 3000000000 ms would turn negative and could pass for a snap that is due.
    const int32_t delay = lead > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(lead);
    return SnapTimePeriodCheck(delay, FM_DL_SNAP_LEAD_LIMIT_MS) == 0;
}

using SubframeCheck = int32_t (*)(VlAgpsData*, uint32_t, const VlHardwareTimeRef*, double, uint32_t);

// 0 (and the snap kind set) when kind 2 or else kind 1 is scheduled soon and the check accepts it.
int32_t ChooseScheduledKind(VlAgpsData* p, SubframeCheck check)
{
    // Subframe 1 is tried first, so it wins when both kinds are scheduled soon and accepted.
    for (uint32_t kind : {FM_DL_KIND_SUBFRAME_1, FM_DL_KIND_SUBFRAMES_23}) {
        uint32_t row = 0;
        if (!ScheduledSoon(p, kind, &row)) continue;
        const FmServiceState& s = p->service;
        // An accepting check has also stored downloadTargetSubframe, so that field and snapKind
        // describe the same capture once 0 is returned.
        if (check(p, row, &s.scheduleStamps[row], s.scheduleOffsets[row], kind) < 0) continue;
        p->snapKind = kind;
        return 0;
    }
    // Nothing was accepted: snapKind keeps its earlier value, and the guards pass this 1 on as
    // "condition holds".
    return 1;
}

// The subframe index (0..4) at the start + offset; the lookup's result.
int32_t SubframeAt(const VlHardwareTimeRef* pStart, double offset, uint8_t* pIndex)
{
    // The lookup takes a whole snap request, so a temporary one is built with only the start stamp
    // filled in. The subframe's start time it also delivers is dropped.
    FmSnapRequest at{};
    at.startStamp = *pStart;
    AgpsTime t{};
    return GetSubFrameStartTimeAndNumber(nullptr, &at, offset, &t, pIndex);
}

}  // namespace

int32_t VlDownloadRebase(AgpsTime* pTime, int32_t deltaSeconds, int32_t deltaNanoseconds)
{
    if (pTime == nullptr) return -1;
    // The delta is signed: the old time may be ahead of the synchronised one.
    const double step = static_cast<double>(deltaSeconds) + static_cast<double>(deltaNanoseconds) * 1e-9;
    // Both parts may differ in sign: 2 s and -500000000 ns give a step of 1.5 s.
    int32_t rc = VlTimeAdd(pTime, step);
    if (rc < 0) {
        // An addition that fails is tried once more from week 1. The result then no longer tells
        // the original week, and only the second attempt's code is returned.
        pTime->week = 1;
        rc = VlTimeAdd(pTime, step);
    }
    return rc;
}

// ---- Helpers ----

int32_t RemoveOldSatellitesFromDownloadList(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    VlAutonomousRegion& a = *VlAutonomousOf(pData);
    FmDownloadList& d = a.download;
    const AgpsTime capture = GpsOf(pData->snapRequest.startStamp);
    const uint32_t decoded = a.ephemerisDecodedMask.load();
    uint32_t i = 0;
    while (i < VlFmSetCount(d.list)) {
        const uint8_t prn = d.list.measurements[i].prn;
        // Entries whose ephemeris is already decoded stay listed at any age; only satellites still
        // being downloaded can expire.
        if (prn < 1 || prn > kPrnCount || (decoded & PrnBit(prn)) != 0) {
            ++i;
            continue;
        }
        double seen = 0.0;
        VlTimeDiffDouble(&capture, &d.downloadLastSeenTime[prn - 1], &seen);
        // The base is the age the entry already had when it was listed, so only the time since
        // then counts. Seen 5 s before listing and 20 s before this capture, an entry has aged 15
        // s.
        if (seen - d.downloadAgeBase[prn - 1] <= FM_DL_ENTRY_MAX_AGE_S) {
            ++i;
            continue;
        }
        // The satellite leaves the snap request's aiding together with the list, so the two do not
        // drift apart.
        ClearAidingOf(pData->snapRequest.aiding, prn);
        d.downloadLastSeenTime[prn - 1] = AgpsTime{};
        d.downloadAgeBase[prn - 1] = 0;
        // The entry at i is replaced by another one: look at it again.
        CompactAfterRemoval(d.list, i);
    }
    return 0;
}

int32_t DownloadListUpdate(VlAgpsData* pData, const RawResults* pResults, AgpsTime time)
{
    if (pData == nullptr || pResults == nullptr) return -1;
    VlAutonomousRegion& a = *VlAutonomousOf(pData);
    VlAutonomousVerifyState& v = *VlAutonomousVerifyOf(pData);
    FmDownloadList& d = a.download;
    // Once the flag is set, the stored times are on the synchronised scale, so the result's time
    // is shifted by the same delta before it is compared. In that state a listed satellite is not
    // refreshed; only unlisted ones are added.
    const bool rebased = (pData->stateFlags.load() & FM_AUTO_RESULTS_REBASED) != 0;
    const uint32_t candidates = CandidateMaskUnion(a);
    for (uint32_t i = 0; i < VlFmSetCount(*pResults); ++i) {
        const SVDataCoarse& m = pResults->measurements[i];
        if (m.status != FM_DL_STATUS_VALID || m.prn < 1 || m.prn > kPrnCount) continue;
        // A satellite that is a candidate for none of the three subframes is requested for all of
        // them. One that is a candidate for even a single subframe is left as it is.
        if ((candidates & PrnBit(m.prn)) == 0) {
            for (uint32_t sf = 0; sf < 3; ++sf) VlAgpsReqFlagForSatSet(pData, m.prn, sf, 1);
        }
        const int32_t at = ListIndexOf(d.list, m.prn);
        AgpsTime seen = pResults->time;
        if (rebased) VlDownloadRebase(&seen, a.timeSyncDeltaSeconds, a.timeSyncDeltaNanoseconds);
        AgpsTime& last = d.downloadLastSeenTime[m.prn - 1];
        // The same result set may be handed in on several passes. A listed satellite with an
        // unchanged time is skipped, so its age base is not recomputed from a later reference
        // time.
        if (at >= 0 && SameTime(seen, last)) continue;
        if (FindAiding(pData->snapRequest.aiding, m.prn) == nullptr)
            AppendAiding(pData->snapRequest.aiding, m.prn, m.doppler, a.predicted);
        double since = 0.0;
        // The age is measured against the caller's time, not the capture's, and becomes the base
        // that RemoveOldSatellitesFromDownloadList subtracts.
        VlTimeDiffDouble(&time, &seen, &since);
        const int32_t base = WholeSeconds(since);
        if (at < 0) {
            // A full list refuses new satellites, but the loop goes on because later results may
            // still refresh listed ones.
            if (d.list.count >= FM_DOWNLOAD_LIST_MAX) continue;
            d.list.measurements[d.list.count++] = m;
            // A newly listed satellite has to get its bit synchronisation before its subframes are
            // of use, so it is marked for the bit-sync captures.
            a.bitSyncRequiredMask.fetch_or(PrnBit(m.prn));
            last = seen;
            d.downloadAgeBase[m.prn - 1] = base;
        } else if (!rebased && VlTimeGreater(&seen, &last) == 1) {
            d.list.measurements[at] = m;
            last = seen;
            d.downloadAgeBase[m.prn - 1] = base;
        }
    }
    // Cleared on every update, even one that added nothing, which allows CheckNcfixRequest to ask
    // for another search.
    v.additionSearchDone = 0;
    return 0;
}

int32_t InitialPositionRefreshFlags(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    VlAutonomousRegion& a = *VlAutonomousOf(pData);
    const InitialPosList& list = a.initialPosList;
    const AgpsTime capture = GpsOf(pData->snapRequest.startStamp);
    // The field is a plain integer, so the atomic reference is what makes this read atomic against
    // writers that use the same means.
    const uint32_t wanted = std::atomic_ref<uint32_t>(a.initialPosCandidateMask).load();
    // The frame jobs fill the list under this lock.
    const VlAgpsLockScope lock(pData->maintenanceSnapResultsLock);
    for (const InitialPosListEntry& e : list.entries) {
        // The list is filled from the front; the first PRN of 0 ends it.
        if (e.prn == 0) break;
        const uint32_t bit = PrnBit(e.prn);
        // The sync frame keeps the second of week only: its age is taken within half a week.
        double age = static_cast<double>(capture.seconds) - e.frames[0].seconds +
                     (static_cast<double>(capture.nanoseconds) - e.frames[0].nanoseconds) * 1e-9;
        // With the capture at second 100 and the frame at second 604700 the raw difference is
        // -604600. Adding a week gives the true age of 200 s across the week change.
        if (age > kHalfWeekS) age -= kWeekS;
        if (age < -kHalfWeekS) age += kWeekS;
        if (age > FM_DL_BIT_SYNC_MAX_AGE_S || (wanted & bit) != 0) a.bitSyncRequiredMask.fetch_or(bit);
    }
    return 0;
}

// Returns 1 only while no restart is asked for and at least one satellite is listed. A null record
// gives 0, meaning nothing to download.
int32_t CheckEphemerisDownload(VlAgpsData* pData)
{
    if (pData == nullptr) return 0;
    const VlAutonomousRegion& a = *VlAutonomousOf(pData);
    return a.downloadRestart == 0 && a.download.list.count != 0 ? 1 : 0;
}

int32_t CheckNcfixRequest(VlAgpsData* pData)
{
    if (pData == nullptr) return 0;
    const VlAutonomousRegion& a = *VlAutonomousOf(pData);
    const VlAutonomousVerifyState& v = *VlAutonomousVerifyOf(pData);
    // A block that is not free belongs to a search still queued, running or not yet taken over, so
    // no second one is requested.
    if (v.job.header.state.load() != VL_JOB_STATE_FREE) return 0;
    if ((pData->stateFlags.load() & FM_AUTO_SEARCH_PENDING) != 0 || a.downloadRestart != 0) return 0;
    if (v.additionSearchDone.load() != 0) return 0;
    return a.download.list.count < FM_DL_ENOUGH_LISTED ? 1 : 0;
}

// The mask is built afresh from tracking on each call, so a capture kind no longer needed drops
// out by itself. Bit synchronisation alone is enough to ask for both subframe kinds, even with an
// empty download list, but a pending restart blocks them.
int32_t DownloadDataCheckAndUpdateSnapMask(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    const VlAutonomousRegion& a = *VlAutonomousOf(pData);
    uint16_t mask = FM_DL_SNAP_TRACKING;
    if (CheckEphemerisDownload(pData) != 0 || (a.downloadRestart == 0 && a.bitSyncRequiredMask.load() != 0))
        mask |= FM_DL_SNAP_SUBFRAMES_23 | FM_DL_SNAP_SUBFRAME_1;
    if (CheckNcfixRequest(pData) != 0) mask |= FM_DL_SNAP_ADDITION;
    pData->multiSnapMask = mask;
    return 0;
}

// Accepts a scheduled snap only if it meets a subframe that some listed satellite is still due.
// The index counts from 0, so k = 0 is subframe 1, and k = 1 and 2 are subframes 2 and 3. The
// target is written only on acceptance; a refusal leaves the previous one in place.
int32_t CheckWhichSubFrameRequired(VlAgpsData* pData, uint32_t /*row*/, const VlHardwareTimeRef* pStart, double offset,
                                   uint32_t kind)
{
    if (pData == nullptr || pStart == nullptr) return -1;
    VlAutonomousRegion& a = *VlAutonomousOf(pData);
    uint8_t k = 0;
    const int32_t rc = SubframeAt(pStart, offset, &k);
    if (rc < 0) return rc;
    // Subframes 4 and 5 carry no ephemeris: they have no due mask.
    const bool fits =
        (kind == FM_DL_KIND_SUBFRAME_1 && k == 0) || (kind == FM_DL_KIND_SUBFRAMES_23 && (k == 1 || k == 2));
    if (!fits || a.subframeDueMask[k] == 0) return kNotAccepted;
    a.downloadTargetSubframe = k;
    return rc;
}

// Any subframe serves for bit synchronisation, so indices 3 and 4 are accepted here too and the
// due masks are not consulted. Each index belongs to one kind: 0 and 4 to the first, 1 to 3 to the
// second.
int32_t CheckBitSyncSnapRequired(VlAgpsData* pData, uint32_t /*row*/, const VlHardwareTimeRef* pStart, double offset,
                                 uint32_t kind)
{
    if (pData == nullptr || pStart == nullptr) return -1;
    VlAutonomousRegion& a = *VlAutonomousOf(pData);
    uint8_t k = 0;
    const int32_t rc = SubframeAt(pStart, offset, &k);
    if (rc < 0) return rc;
    const bool fits =
        (kind == FM_DL_KIND_SUBFRAME_1 && (k == 0 || k == 4)) || (kind == FM_DL_KIND_SUBFRAMES_23 && k >= 1 && k <= 3);
    if (!fits || a.bitSyncRequiredMask.load() == 0) return kNotAccepted;
    a.downloadTargetSubframe = k;
    return rc;
}

// ---- States 15 and 16 of AutonomousNew ----

int32_t CheckIfTimeSynchronize(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return kCancelled;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    int32_t rc = 0;
    if (a.timeSynchronized.load() != 0) {
        VlModeRecordOf(p)->timeSyncPass = 0;
    } else {
        // The flag is read again after the wait because a HOW detection job may have finished in
        // the meantime. If it is still clear, the state reports kNotAccepted.
        if (p->jobe != nullptr) VlJobsExecutorWaitForJobs(p->jobe, FM_JOB_DETECT_HOW, kNoCancelType);
        rc = a.timeSynchronized.load() != 0 ? 0 : kNotAccepted;
    }
    if (a.earlyHow != 0) {
        // A slot a job holds (queued or running) stays: its job still reads it.
        for (FmStripJobSlot& slot : p->strips.slots) {
            const uint8_t state = slot.job.state.load();
            if (state == VL_JOB_STATE_QUEUED || state == VL_JOB_STATE_RUNNING) continue;
            slot.job.id = 0;
            slot.job.type = 0;
            slot.job.cancel = 0;
            slot.prn = 0;
            slot.startTime = AgpsTime{};
            slot.resultTimes[0] = slot.resultTimes[1] = AgpsTime{};
            slot.resultWords[0] = slot.resultWords[1] = 0;
            // The state is set to free last, so whoever sees the slot as free finds its fields
            // already cleared.
            slot.job.state = VL_JOB_STATE_FREE;
        }
        // Clearing the flag keeps a later call from emptying the slots again.
        a.earlyHow = 0;
    }
    return rc;
}

int32_t UpdateSatellitesResultsList(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return kCancelled;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    // Settings of the download phase.
    a.workingSatLimit = 0;
    a.captureSubframe = FM_DL_NO_SUBFRAME;
    p->search.downloadMinSats = FM_DL_MIN_BEST_SATS;
    p->trackingSnrCount = 0;
    a.firstEphemerisFlag = 0;
    a.downloadActive = 1;
    // The phase starts now, with any aiding that came meanwhile.
    AgpsTime now{};
    const int32_t hw = VlAutonomousHardwareNow(p, &now);
    // If the clock cannot be read, the earlier start time stays and the work goes on; the clock's
    // error is returned only at the end.
    if (hw >= 0) a.downloadStartTime = now;
    FmUpdateData(p);
    // Nothing predicted yet: predict at the start.
    if (VlFmListCount(p->snapRequest.aiding) == 0) {
        // A failed prediction leaves the count at 0, so the copy made below falls back to the
        // region's earlier prediction.
        if (gVlModeSeams->calcAidingTracking(p->tracking, &a.downloadStartTime,
                                             FM_AUTO_ELEVATION_MASK_DEG * kDegreesToRadians, &p->snapRequest.aiding,
                                             kPredictionFlags) < 0)
            p->snapRequest.aiding.count = 0;
        AddValidEphemerisMask(p, &a.validEphemerisMask);
    }
    // This has to be a copy: the request's aiding is wiped further down, and AppendAiding then
    // takes elevation and azimuth from here.
    const AgpsAiding predicted = VlFmListCount(p->snapRequest.aiding) != 0 ? p->snapRequest.aiding : a.predicted;
    // Every stored time onto the synchronised time.
    const int32_t ds = a.timeSyncDeltaSeconds;
    const int32_t dns = a.timeSyncDeltaNanoseconds;
    RebaseRef(&p->snapRequest.startStamp, ds, dns);
    {
        VlAgpsLockScope lock(p->maintenanceSnapResultsLock);
        VlDownloadRebase(&p->search.bestResults.time, ds, dns);
    }
    // The start clears the first fix's reference: it is then the capture's
    // own tick and time, or the first fix would re-stamp the calibration
    // from tick 0.
    if (a.firstFixTimeRef.ticks == 0) {
        a.firstFixTimeRef = p->snapRequest.startStamp;
    } else {
        RebaseRef(&a.firstFixTimeRef, ds, dns);
    }
    if (p->measureHistory != nullptr) {
        uint32_t count = 0;
        VlHistoryCount(p->measureHistory, &count);
        // Ages run from 0 downward: a count of 3 visits 0, -1 and -2. The cast matters, since
        // negating the unsigned count would give a huge positive limit.
        for (int32_t age = 0; age > -static_cast<int32_t>(count); --age) {
            void* entry = nullptr;
            if (VlHistoryGet(p->measureHistory, age, &entry) != 0 || entry == nullptr) break;
            VlDownloadRebase(&static_cast<RawResults*>(entry)->time, ds, dns);
        }
    }
    // The lists rebuilt from the satellites results list.
    FmDownloadList& d = a.download;
    d.list = RawResults{};
    for (AgpsTime& t : d.downloadLastSeenTime) t = AgpsTime{};
    for (int32_t& base : d.downloadAgeBase) base = 0;
    // Both clears are carried out whatever the first returns. The first failure is kept in rc,
    // which decides whether the results are published.
    int32_t rc = VlMemoryClear(&p->snapRequest.aiding, sizeof p->snapRequest.aiding);
    const int32_t cleared = VlMemoryClear(&p->currentResults, sizeof p->currentResults);
    if (rc >= 0) rc = cleared;
    RawResults& set = p->currentResults;
    const uint8_t noise = p->snapRequest.noiseReferencePrn;
    {
        VlAgpsLockScope lock(p->aidedNcfixResultsLock);
        for (FmSatResult& r : p->satResults.records) {
            // The PRN serving as noise reference is no satellite to download, so it enters neither
            // list.
            if (r.prn < 1 || r.prn > kPrnCount || r.prn == noise) continue;
            VlDownloadRebase(&r.time, ds, dns);
            d.downloadLastSeenTime[r.prn - 1] = r.time;
            // With a base of 0 the satellite's full age since it was last seen counts toward its
            // expiry.
            d.downloadAgeBase[r.prn - 1] = 0;
            SVDataCoarse m{};
            m.prn = r.prn;
            m.codePhase = r.codePhase;
            m.doppler = r.doppler;
            m.snr = r.snr;
            // The two lists have their own limits, so a full one does not keep the satellite out
            // of the other.
            if (set.count < VL_RAW_RESULTS_MAX) set.measurements[set.count++] = m;
            if (d.list.count < FM_DOWNLOAD_LIST_MAX) d.list.measurements[d.list.count++] = m;
            AppendAiding(p->snapRequest.aiding, r.prn, r.doppler, predicted);
        }
    }
    set.time = GpsOf(p->snapRequest.startStamp);
    set.valid = set.count != 0 ? 1 : 0;
    d.list.time = set.time;
    // Published once the lists were emptied.
    if (rc >= 0)
        VlAgpsHandleResults(p, &p->currentResults, &p->currentFix, &p->snapRequest.aiding, VlAutonomousOutputFlag(p));
    // Set only after the stored times were moved. From here on DownloadListUpdate shifts the
    // results it is given by the same delta.
    p->stateFlags.fetch_or(FM_AUTO_RESULTS_REBASED);
    return hw;
}

// ---- States of DownloadDataSM ----

int32_t DownloadDataPrepareFlags(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return kCancelled;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    VlAutonomousVerifyState& v = *VlAutonomousVerifyOf(p);
    // The week is known once the first ephemeris came with a known position: correct it once.
    if (a.weekRolloverState == 2) {
        VlModeRecord& m = *VlModeRecordOf(p);
        if (m.autonomousFreshSearch == 1) {
            m.autonomousFreshSearch = 0;
            if (p->jenf != nullptr) VlJobsExecutorCancelJobs(p->jenf, FM_JOB_ADDITION_SEARCH);
        }
        AutonomousWeekUpdateRollover(&p->service.searchTime, &a.ephemerisReferenceTime);
        AutonomousWeekUpdateRollover(&a.downloadStartTime, &a.ephemerisReferenceTime);
        // The new state keeps later passes from correcting the week again.
        a.weekRolloverState = 3;
    }
    // The additional search's finds; job 7 writes them while it runs, so
    // only once its block is free again.
    if (v.job.header.state.load() == VL_JOB_STATE_FREE && v.additionResults.count != 0) {
        AgpsTime now{};
        const int32_t hw = VlAutonomousHardwareNow(p, &now);
        // A lost time base ends the state before the new finds are merged. Other clock errors fall
        // back to the capture's start stamp.
        if (hw == kTimeBaseLost) return hw;
        if (hw < 0) now = GpsOf(p->snapRequest.startStamp);
        p->service.searchTime = now;
        DownloadListUpdate(p, &v.additionResults, now);
    }
    // Ageing follows the merge, and the due masks below are built from the list it leaves.
    const int32_t rc = RemoveOldSatellitesFromDownloadList(p);
    // Due masks of this cycle.
    for (uint32_t& due : a.subframeDueMask) due = 0;
    const RawResults& list = a.download.list;
    if (VlFmSetCount(list) == 0) {
        a.downloadActive = 0;
    } else {
        for (uint32_t i = 0; i < VlFmSetCount(list); ++i) {
            const uint32_t bit = PrnBit(list.measurements[i].prn);
            for (uint32_t sf = 0; sf < 3; ++sf) {
                if ((a.subframeDoneMask[sf].load() & bit) != 0) {
                    a.subframeDueMask[1] |= bit;
                } else if ((a.subframeCandidateMask[sf].load() & bit) != 0) {
                    a.subframeDueMask[sf] |= bit;
                }
            }
        }
    }
    // These two calls keep their order: the first may mark satellites for bit synchronisation, and
    // the second reads those marks to choose the snap kinds.
    InitialPositionRefreshFlags(p);
    DownloadDataCheckAndUpdateSnapMask(p);
    return rc;
}

int32_t DownloadDataCalculateMultiSnapsTime(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return kCancelled;
    const int32_t rc = gVlModeSeams->multiCallClock(p);
    // The result is still returned after the pause, so a failing one takes the table's way to
    // recovery.
    if (rc == FM_DL_TIME_INVALID) gVlModeSeams->autonomousPause(p, FM_DL_TIME_INVALID_PAUSE_US);
    return rc;
}

int32_t DownloadDataSMTermination(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    // No cancellation check comes first, because this state is also the target of a cancelled pass
    // and has to clean up then too.
    p->multiSnapMask = 0;
    if (p->jobe != nullptr) VlJobsExecutorValidateAllJobsInQ(p->jobe, kNoCancelType);
    VlTrackLoopRegion& loop = VlModeRecordOf(p)->loop;
    VlJobsExecutorGetNumJobInQ(p->jobe, &loop.jobeQueued);
    VlJobsExecutorGetNumJobInQ(p->jenf, &loop.jenfQueued);
    // Only a pass that went well may turn into a restart; a failed or cancelled one keeps its own
    // result.
    if (previousResult >= 0 && VlFrameJobsOf(p)->howValidationCount.load() >= FM_DL_HOW_FAILURES_TO_RESTART) {
        // The time from the HOW cannot be trusted: start again from the search.
        gFmServiceOutput->sendStatus(p, "IVHO");
        // The search is marked as fresh before the mode change; DownloadDataPrepareFlags later
        // reads and clears this mark when it corrects the week.
        VlModeRecordOf(p)->autonomousFreshSearch = 1;
        ExitToAutonomous(p);
        gVlModeSeams->clearSatellitesResults(p);
        return kCancelled;
    }
    return previousResult;
}

// ---- Guards ----

int32_t NotDownloadSubFrameCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 1;
    // The sense is inverted: 0 means a subframe capture was found and prepared, and the machine
    // goes to the elseState; 1 means there is none.
    return ChooseScheduledKind(p, CheckWhichSubFrameRequired);
}

int32_t NotBitSyncCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 1;
    // With no satellite waiting for bit synchronisation, the schedule need not be examined.
    if (VlAutonomousOf(p)->bitSyncRequiredMask.load() == 0) return 1;
    return ChooseScheduledKind(p, CheckBitSyncSnapRequired);
}

// ---- The machines ----

namespace {

// The wrappers let a whole machine stand as one state of another: its result becomes the state's
// result and is matched against that state's actions.
int32_t RunCsTrack(void*, void* context, int32_t)
{
    return VlStateMachineRun(gVlModeSeams->csTrackSatellites, context, 0, nullptr, nullptr);
}
int32_t RunDownloadSubFrame(void*, void* context, int32_t)
{
    return VlStateMachineRun(gVlModeSeams->downloadSubFrame, context, 0, nullptr, nullptr);
}
int32_t RunSearchMore(void*, void* context, int32_t)
{
    return VlStateMachineRun(&kVlSearchMoreSatellitesMachine, context, 0, nullptr, nullptr);
}

// These are positions in kDownloadStates, counted from 0, and must follow any change in the order
// of that table.
constexpr int16_t kDlSubFrame = 3;
constexpr int16_t kDlSearchMore = 4;
constexpr int16_t kDlRecovery = 5;
constexpr int16_t kDlTermination = 7;

constexpr VlStateAction kDlCancelToTermination[] = {{.result = kCancelled, .nextState = kDlTermination}};
constexpr VlStateAction kDlFailToRecovery[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kDlRecovery}};
// Success leads to recovery as well, so a finished tracking or subframe capture does not run on
// into the next table entry, which is another kind of capture.
constexpr VlStateAction kDlAnyToRecovery[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kDlRecovery},
                                              {.result = VL_STATE_ANY_SUCCESS, .nextState = kDlRecovery}};
// Both subframe guards lead to the same state; what it captures is told apart by the snapKind and
// downloadTargetSubframe the accepting guard has set.
constexpr VlStateCondition kDlCaptureChoice[] = {
    {.cond = NotDownloadSubFrameCond, .elseState = kDlSubFrame},
    {.cond = VlGuardViaSeam<&VlModeSeams::notNcfixCond>, .elseState = kDlSearchMore},
    {.cond = NotBitSyncCond, .elseState = kDlSubFrame}};

const VlStateMachineState kDownloadStates[] = {
    VlHandlerState(DownloadDataPrepareFlags, "DownloadDataPrepareFlags", 0, nullptr, 1, kDlCancelToTermination),
    VlHandlerState(DownloadDataCalculateMultiSnapsTime, "DownloadDataCalculateMultiSnapsTime", 0, nullptr, 1,
                   kDlFailToRecovery),
    VlHandlerState(RunCsTrack, "CSTrackSatellitesSM", 3, kDlCaptureChoice, 2, kDlAnyToRecovery),
    VlHandlerState(RunDownloadSubFrame, "DownloadSubFrameSM", 0, nullptr, 2, kDlAnyToRecovery),
    VlHandlerState(RunSearchMore, "SearchMoreSatellitesSM", 0, nullptr, 1, kDlFailToRecovery),
    VlHandlerState(VlViaSeam<&VlModeSeams::handleHardwareRecovery>, "HandleHardwareRecovery"),
    VlHandlerState(CheckDownloadList, "CheckDownloadList"),
    VlHandlerState(DownloadDataSMTermination, "DownloadDataSMTermination"),
};
// Checks the number of states only. Swapping two of them would still pass, so the positions above
// need checking by hand.
static_assert(sizeof kDownloadStates / sizeof kDownloadStates[0] == 8);

// Positions in kSearchMoreStates, bound to its order in the same way.
constexpr int16_t kSmRecovery = 5;
constexpr int16_t kSmTerminate = 6;
constexpr VlStateAction kSmFailToRecovery[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kSmRecovery}};
// Used for the snap request alone: when the request fails, the machine goes straight to
// termination and leaves out hardware recovery, unlike failures while preparing or waiting.
constexpr VlStateAction kSmFailToTerminate[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kSmTerminate}};

const VlStateMachineState kSearchMoreStates[] = {
    VlHandlerState(VlViaSeam<&VlModeSeams::satellitesSearchInitialize>, "SatellitesSearchInitialize", 0, nullptr, 1,
                   kSmFailToRecovery),
    VlHandlerState(SearchMoreSatellitesPrepareSnap, "SearchMoreSatellitesPrepareSnap", 0, nullptr, 1,
                   kSmFailToRecovery),
    VlHandlerState(SearchMoreSatellitesRequestSnap, "SearchMoreSatellitesRequestSnap", 0, nullptr, 1,
                   kSmFailToTerminate, reinterpret_cast<void*>(NCFixAidingHelper)),
    VlHandlerState(VlViaSeam<&VlModeSeams::serviceSnapWait>, "FmServiceSnapWait", 0, nullptr, 1, kSmFailToRecovery),
    VlHandlerState(SendAdditionSearchJob, "SendAdditionSearchJob"),
    VlHandlerState(VlViaSeam<&VlModeSeams::handleHardwareRecovery>, "HandleHardwareRecovery"),
    VlHandlerState(SearchMoreSatellitesSMTerminate, "SearchMoreSatellitesSMTerminate"),
};
static_assert(sizeof kSearchMoreStates / sizeof kSearchMoreStates[0] == 7);

}  // namespace

// The state count repeats the number asserted beside the table, so both change together when a
// state is added.
const VlStateMachine kVlDownloadDataMachine = {.name = "DownloadDataSM", .pStates = kDownloadStates, .numStates = 8};
const VlStateMachine kVlSearchMoreSatellitesMachine = {
    .name = "SearchMoreSatellitesSM", .pStates = kSearchMoreStates, .numStates = 7};
