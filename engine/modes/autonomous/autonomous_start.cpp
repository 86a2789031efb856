/*
 * Runs the cold start of satellite positioning as a table-driven state machine: clean up old jobs,
 * reset the hardware and state, search until enough satellites are held, collect their data and
 * time, then download until a first position exists. Each handler takes the previous state's
 * result and returns its own, and guards decide whether a state runs or is skipped. Handlers,
 * guards and background jobs share one static region plus the engine record, using atomics, state
 * flags and locks to coordinate. Table positions are also the jump targets, so the order of rows
 * is part of the logic. Operations outside this unit are reached through the seam table, which is
 * looked up at the moment of the call.
 */
#include "engine/modes/autonomous/autonomous_start.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/core/aiding_lists.h"
#include "engine/core/engine_messages.h"
#include "engine/core/engine_time.h"
#include "engine/core/mode_exits.h"
#include "engine/core/results_list.h"
#include "engine/core/snap_service.h"
#include "engine/core/strip_slots.h"
#include "engine/modes/autonomous/autonomous_search.h"
#include "engine/modes/autonomous/time_from_bits.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/selection/mode_selection.h"
#include "engine/modes/tracking/tracking_mode.h"
#include "engine/navigation/nav_manager.h"
#include "engine/runtime/history.h"
#include "engine/runtime/lock.h"
#include "engine/runtime/log.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/os/os_timing.h"
#include "engine/runtime/thread.h"

namespace {

// Result that marks a cancelled run. It is negative, so it also matches the general failure
// actions, and a table that treats cancelling differently must list it separately.
constexpr int32_t kCancelled = -22;
constexpr uint32_t kPrnCount = 32;
constexpr double kDegreesToRadians = 3.14159265358979323846 / 180.0;
constexpr uint32_t kFewResults = 3;         // results that need a further 8 s of searching
constexpr uint32_t kEnoughResults = 4;      // more than this ends the search at once
constexpr double kFewResultsSearchS = 8.0;  // s of searching that a few results are given
// A first search more than 1000 s old is taken as 10 s old. That is still above the 8 s limit, so
// three results are enough to end the search.
constexpr double kFirstSearchAgeCap = 1000.0;
constexpr double kFirstSearchAgeFallback = 10.0;
constexpr uint32_t kMaxResultsForMore = 9;  // searches stop adding at this many results
constexpr uint32_t kDownloadSubframePauseUs = 500000;
constexpr uint32_t kLongDownloadCaptureMs = 3072;
// Flags left over from an earlier run that initialisation drops together. The extra-search flag is
// not among them because it is set right afterwards.
constexpr uint32_t kAutonomousClearFlags = FM_AUTO_VERIFY_REQUIRED | FM_AUTO_EXIT_TO_FRESH | FM_AUTO_BEST_SNAP_SAVED |
                                           FM_AUTO_RESULTS_REBASED | FM_AUTO_CAPTURE_CANCELLABLE;

// The one region for the whole process. Job threads also touch it, which is why several of its
// fields are atomic.
VlAutonomousRegion gRegion;

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

bool Cancelled(const VlAgpsData* p, int32_t previousResult)
{
    // Checks both sources because a cancel may arrive as the result of the last state or be raised
    // on the record while no state has reported it yet.
    return previousResult == kCancelled || p->modeCancel == 1;
}

AgpsTime GpsOf(const VlHardwareTimeRef& ref)
{
    return AgpsTime{.week = ref.week, .seconds = ref.seconds, .nanoseconds = ref.nanoseconds};
}

// The hardware time (week 0 when it cannot be read).
int32_t HardwareNow(VlAgpsData* p, AgpsTime* pNow)
{
    const int32_t rc = VlAutonomousHardwareNow(p, pNow);
    // Zeroes the output on failure, since the reader leaves it untouched then. Callers that ignore
    // the result therefore work with week 0 and not with stale data.
    if (rc < 0) *pNow = AgpsTime{};
    return rc;
}

// Seconds from b to a; 0 when b is not set.
double SecondsSince(const AgpsTime& a, const AgpsTime& b)
{
    // An unset start counts as no time passed. Before a first search is stamped, the guard
    // therefore neither pauses for an empty search nor treats three results as old enough.
    if (!VlAutonomousTimeSet(b)) return 0.0;
    double s = 0.0;
    VlTimeDiffDouble(&a, &b, &s);
    return s;
}

uint32_t ResultsCount(VlAgpsData* p)
{
    // The count is a snapshot: the lock is gone on return, so another thread may change the list
    // before the caller acts on the number.
    VlAgpsLockScope lock(p->aidedNcfixResultsLock);
    return p->satResults.count;
}

void ClearStripJobSlots(FmStripState& strips)
{
    for (FmStripJobSlot& slot : strips.slots) FmStripSlotClear(&slot);
}

void ClearDownloadList(VlAutonomousRegion& a)
{
    // Empties the list and the per-satellite times and ages, but leaves the subframe masks alone.
    // ClearDownloadRegion is the one that drops those too.
    a.download.list = RawResults{};
    for (AgpsTime& t : a.download.downloadLastSeenTime) t = AgpsTime{};
    for (int32_t& age : a.download.downloadAgeBase) age = 0;
}

// The download list with the state words in front of it.
void ClearDownloadRegion(VlAutonomousRegion& a)
{
    // The masks are atomics and are stored one at a time, so a concurrent reader may find some
    // already zero and others not yet.
    for (std::atomic<uint32_t>& m : a.subframeDoneMask) m = 0;
    for (std::atomic<uint32_t>& m : a.subframeCandidateMask) m = 0;
    a.bitSyncRequiredMask = 0;
    a.ephemerisDecodedMask = 0;
    ClearDownloadList(a);
}

void ClearTimeSyncSlots(VlAutonomousRegion& a)
{
    for (TimeSyncSatSlot& s : a.timeSync) {
        s = TimeSyncSatSlot{};
        // A cleared slot is marked unusable explicitly, and its bit index is -1 because 0 would be
        // a valid position in the data.
        s.notValid = 1;
        s.blockCount = 0;
        s.howBitIndex = -1;
    }
    for (double& t : a.timeResults) t = 0.0;
    a.timeResultCount = 0;
    a.timeSyncSlotIndex = 0;
}

const AgpsAidingEntry* FindPredicted(const AgpsAiding& list, uint8_t prn)
{
    for (uint32_t i = 0; i < VlFmListCount(list); ++i) {
        if (list.entries[i].prn == prn) return &list.entries[i];
    }
    // Null means the satellite was not predicted. UpdateDownloadList then leaves elevation and
    // azimuth at zero.
    return nullptr;
}

// Listed satellites of the prediction that have an ephemeris.
uint8_t CountListedWithEphemeris(VlAgpsData* p, VlAutonomousRegion& a)
{
    // Works on a private copy, so the results lock is held only while the records are read and not
    // during the ephemeris lookup.
    AgpsAiding listed{};
    {
        VlAgpsLockScope lock(p->aidedNcfixResultsLock);
        for (uint32_t i = 0; i < VlFmListCount(a.predicted); ++i) {
            const AgpsAidingEntry& e = a.predicted.entries[i];
            // Records are indexed by satellite number minus one, so number 1 is at index 0 and 32
            // at 31. The range test must come first, or a bad number would read outside the array.
            if (e.prn >= 1 && e.prn <= kPrnCount && p->satResults.records[e.prn - 1].prn != 0)
                listed.entries[listed.count++] = e;
        }
    }
    uint8_t n = 0;
    CalculateNumSatsWithEphemerisInList(p->service.ephemeris, &listed, &n, &a.validEphemerisMask);
    return n;
}

}  // namespace

VlAutonomousRegion* VlAutonomousOf(VlAgpsData* /*pData*/)
{
    // The argument is ignored: callers with different engine records get the same region, so two
    // engines in one process would share this state.
    return &gRegion;
}

void VlAutonomousReset()
{
    // Destroys and rebuilds the region in place because its atomic members rule out plain
    // assignment. Pointers from VlAutonomousOf keep their address, but no job may be using the
    // region meanwhile.
    gRegion.~VlAutonomousRegion();
    new (&gRegion) VlAutonomousRegion{};
}

uint8_t VlAutonomousOutputFlag(VlAgpsData* pData)
{
    // Inverts the fresh-search byte: 0 gives 1 and 1 gives 0. A value of 2 or more also gives 0,
    // which avoids the wrap-around of 1 - 2.
    const uint8_t fresh = VlModeRecordOf(pData)->autonomousFreshSearch;
    return fresh < 2 ? static_cast<uint8_t>(1 - fresh) : uint8_t{0};
}

int32_t VlAutonomousHardwareNow(VlAgpsData* pData, AgpsTime* pNow)
{
    if (pData == nullptr || pNow == nullptr) return -1;
    VlHardwareTimeRef ref{};
    {
        // The reference is copied under the time lock and the hardware is read after release, so a
        // slow read does not hold up other users of the time. A null lock means no locking is
        // done.
        VlLockHandle lock = pData->service.timeLock;
        if (lock != nullptr) VlLock(lock);
        // Once the time is marked valid the calibrated reference is used; until then the engine's
        // own time stands in.
        ref = pData->timeValid != 0 ? pData->calibrationTime : pData->engineTime;
        if (lock != nullptr) VlLockRelease(lock);
    }
    VlHardwareTimeRef reading{};
    const int32_t rc = gVlModeSeams->getHardwareTime(pData, &ref, &reading);
    // The output is written only on success, so a caller that needs a defined value after a
    // failure must set one itself, as HardwareNow does.
    if (rc >= 0) *pNow = GpsOf(reading);
    return rc;
}

int32_t VlAutonomousBindNavWorkPad(VlAgpsData* pData)
{
    // Only the record pointer is checked here. The tracking object, work pad and fix history are
    // passed on as they are, so they must be set up before this call.
    if (pData == nullptr) return -1;
    return VlTrackingSetWorkPadParams(pData->tracking, pData->workPad, pData->workPadSize,
                                      static_cast<VlPredictedSatInfo*>(pData->predictedSatInfo), pData->fixHistory,
                                      pData);
}

int32_t VlAutonomousPause(VlAgpsData* pData, uint32_t microseconds)
{
    if (pData == nullptr) return -1;
    // A pause ends as cancelled for a mode cancel or an engine stop. The test runs before the
    // wait, to skip it, and again after it, to report a stop that came in meanwhile.
    auto stopped = [pData] { return pData->modeCancel == 1 || (pData->stateFlags.load() & FM_STATE_STOP) != 0; };
    if (stopped()) return kCancelled;
    if (pData->threadFm != nullptr) {
        // With an engine thread the wait is on that thread's event; otherwise it is a plain sleep.
        // The wait's own result is not used, as the second test decides what is returned.
        VlThreadEventWait(pData->threadFm, microseconds);
    } else {
        VlTimeSleep(microseconds);
    }
    return stopped() ? kCancelled : 0;
}

// ---- States ----

int32_t AutonomousCleanJobs(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    // Clears the verdict of an earlier run, so the search state has to earn it again.
    a.searchSatisfied = 0;
    uint8_t jobeChanged = 0;
    uint8_t jenfChanged = 0;
    VlJobsExecutorSetOwner(p->jobe, FM_AUTONOMOUS_JOB_OWNER, &jobeChanged);
    VlJobsExecutorSetOwner(p->jenf, FM_AUTONOMOUS_JOB_OWNER, &jenfChanged);
    // State is wiped only when ownership of this executor really changed. On a restart within the
    // same mode, the download progress and search jobs survive this step.
    if (jenfChanged != 0) {
        // Another mode's jobs may have left their state in the blocks.
        ClearDownloadRegion(a);
        ClearStripJobSlots(p->strips);
        gVlModeSeams->clearAdditionSearchJob(p);
        VlAutonomousSearchJobReset(p);
        p->stateFlags.fetch_and(~FM_AUTO_SEARCH_PENDING);
    }
    return previousResult;
}

int32_t AutonomousInitilizeNew(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    // 2.
    a.searchAttemptCount = 0;
    // An unset first-search time makes SecondsSince return 0, so the 8 s allowance starts afresh
    // with this run.
    a.firstSearchTime = AgpsTime{};
    gFmServiceOutput->sendStatus(p, ModeStatusText[FM_STATUS_COLD_START_UNIFIED]);
    // 3. Download state.
    a.storedEphemerisCount[0] = a.storedEphemerisCount[1] = 0;
    a.ephemerisDecodedMask = 0;
    a.howKnownMask = 0;
    a.bitSynchronisedMask = 0;
    a.timeSyncDeltaSeconds = 0;
    a.timeSyncDeltaNanoseconds = 0;
    p->multiSnapMask = 0;
    std::fill(std::begin(a.howIndexByPrn), std::end(a.howIndexByPrn), int16_t{0});
    std::fill(std::begin(a.sampleOffsetByPrn), std::end(a.sampleOffsetByPrn), 0);
    std::fill(std::begin(a.bitEdgeByPrn), std::end(a.bitEdgeByPrn), 0.0f);
    std::fill(std::begin(a.timeByPrn), std::end(a.timeByPrn), AgpsTime{});
    {
        // Best results have their own lock, separate from the satellite results lock used by the
        // guards.
        VlAgpsLockScope lock(p->maintenanceSnapResultsLock);
        p->search.bestResults = RawResults{};
    }
    ClearDownloadList(a);
    ClearStripJobSlots(p->strips);
    for (double& t : a.timeResults) t = 0.0;
    a.timeResultCount = 0;
    VlTimeCalculationReset(p);
    // 4. Extracted data: every slot free, its page merger cleared.
    for (int32_t i = 0; i < FM_EXTRACTED_SLOTS; ++i) {
        p->strips.extracted[i] = EphemerisData{};
        p->strips.pageBits[i] = SubframeMergeBlock{};
        // The page merger gets a special cleared marker as its issue number after being zeroed,
        // because zero alone would not tell an empty merger from a real one.
        p->strips.pageBits[i].iode = static_cast<int16_t>(FM_PAGE_IODE_CLEARED);
    }
    // 5.
    if (LastPositionIsKnown(p) == 0) VlModeRecordOf(p)->autonomousFreshSearch = 1;
    a.weekRolloverState = 1;
    // 6.
    int32_t rc = gVlModeSeams->semiReset(p);
    if (rc < 0) rc = gVlModeSeams->hardwareReset(p);
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "AutonomousInitilizeNew and VlHardwareSemiReset");
    // 7. The output shows no satellites.
    if (p->measureHistory != nullptr) VlHistoryClear(p->measureHistory);
    p->snapRequest.aiding = AgpsAiding{};
    p->currentResults = RawResults{};
    p->lastSatList = AgpsAiding{};
    // Publishes the emptied lists at once, so consumers do not keep showing satellites from the
    // previous run while the search is going on.
    VlAgpsHandleResults(p, &p->currentResults, nullptr, nullptr, VlAutonomousOutputFlag(p));
    // 8.
    if (a.navWorkPadBound == 0) {
        gVlModeSeams->bindNavWorkPad(p);
        a.navWorkPadBound = 1;
    }
    // 9.
    p->snapKind = FM_SNAP_KIND_SINGLE;
    a.howFound = 0;
    a.frameNumber = 0;
    a.earlyHow = 0;
    a.timeAnalysisStarted = 0;
    a.timeSynchronized = 0;
    p->snapRequest.modeWords[0] = 0;
    a.howBlocksNeeded = FM_AUTO_HOW_BLOCKS;
    a.howBlocksTotal = FM_AUTO_HOW_BLOCKS;
    a.workingSatLimit = p->active.coldMaxSatsForSearch;
    // 10.
    if (rc >= 0) {
        p->snapRequest.aiding = AgpsAiding{};
        p->currentResults = RawResults{};
        ClearTimeSyncSlots(a);
    }
    // 11.
    p->stateFlags.fetch_and(~kAutonomousClearFlags);
    p->stateFlags.fetch_or(FM_AUTO_EXTRA_SEARCH);
    a.firstHowBitIndex = -1;
    a.additionalTotalMs = 0;
    a.additionalBlockMs = 0;
    a.howFrameReady = 0;
    a.firstEphemerisFlag = 0;
    a.downloadRestart = 0;
    a.dopRetryWords[0] = a.dopRetryWords[1] = 0;
    // A completed first position outlives a restart; other ephemeris states go back to unknown.
    // The search guard relies on this to avoid downgrading the state.
    if (a.autonomousEphemerisState.load() != FM_AUTO_EPH_FIRST_POSITION_DONE)
        a.autonomousEphemerisState = FM_AUTO_EPH_UNKNOWN;
    a.workingElevationMask = p->active.elevationLimit;
    p->stateFlags.fetch_and(~FM_AUTO_START_SOLUTION);
    return rc;
}

int32_t UpdateDownloadList(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    ClearDownloadList(a);
    // The result of this clear decides only whether the list is published and what is returned;
    // the download list is built either way.
    const int32_t rc = VlMemoryClear(&p->snapRequest.aiding, sizeof p->snapRequest.aiding);
    RawResults& list = a.download.list;
    AgpsAiding& aiding = p->snapRequest.aiding;
    const RawResults& set = p->currentResults;
    for (uint32_t i = 0; i < VlFmSetCount(set); ++i) {
        const SVDataCoarse& m = set.measurements[i];
        // Written as a negated comparison so that a signal strength that is not a number is
        // dropped too. The number check protects the per-satellite arrays indexed below.
        if (!(m.snr > 0.0f) || m.prn < 1 || m.prn > kPrnCount) continue;
        if (list.count < FM_DOWNLOAD_LIST_MAX) list.measurements[list.count++] = m;
        // Recorded even when the list is already full, so a satellite that did not fit still has
        // its last-seen time. The full aiding list is likewise skipped only after this.
        a.download.downloadLastSeenTime[m.prn - 1] = set.time;
        a.download.downloadAgeBase[m.prn - 1] = 0;
        if (aiding.count >= AGPS_AIDING_ENTRIES) continue;
        AgpsAidingEntry& e = aiding.entries[aiding.count++];
        e = AgpsAidingEntry{};
        e.prn = m.prn;
        e.doppler = m.doppler;
        if (const AgpsAidingEntry* predicted = FindPredicted(a.predicted, m.prn)) {
            e.elevation = predicted->elevation;
            e.azimuth = predicted->azimuth;
        }
    }
    if (rc >= 0) VlAgpsHandleResults(p, &p->currentResults, &p->currentFix, &aiding, VlAutonomousOutputFlag(p));
    // The list is stamped with the start of the capture, whereas the last-seen times above come
    // from the measurement set.
    list.time = GpsOf(p->snapRequest.startStamp);
    return rc;
}

int32_t AutonomousTermination(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    a.searchSatisfied = 0;
    const uint32_t flags = p->stateFlags.load();
    // A first position is still awaited and no exit to a fresh start was asked for. In that case,
    // unless cancelled, the search jobs and their pending flag are left alone.
    const bool firstPositionPending =
        (flags & FM_AUTO_FIRST_POSITION_REQUIRED) != 0 && (flags & FM_AUTO_EXIT_TO_FRESH) == 0;
    if (previousResult == kCancelled || !firstPositionPending) {
        if (p->jenf != nullptr) {
            // Waits for snap and addition-search jobs before resetting their state, since a
            // running job could otherwise write into blocks that were just cleared.
            VlJobsExecutorWaitForJobs(p->jenf, FM_JOB_PROCESS_SNAP, FM_JOB_PROCESS_SNAP);
            VlJobsExecutorWaitForJobs(p->jenf, FM_JOB_ADDITION_SEARCH, FM_JOB_ADDITION_SEARCH);
        }
        VlAutonomousSearchJobReset(p);
        gVlModeSeams->clearAdditionSearchJob(p);
        p->stateFlags.fetch_and(~FM_AUTO_SEARCH_PENDING);
    }
    if (p->jobe != nullptr) {
        // Queued jobs are dropped first, so the waits below only have to cover those already
        // running.
        VlJobsExecutorRemoveJobs(p->jobe, VL_JOB_STATE_QUEUED);
        for (uint8_t type :
             {FM_JOB_FRAME, FM_JOB_DETECT_HOW, FM_JOB_DETECT_HOW, FM_JOB_FRAME_IN_TIME_SYNC, FM_JOB_INITIAL_POSITION})
            VlJobsExecutorWaitForJobs(p->jobe, type, type);
    }
    // Reads the flags again instead of using the earlier copy, because a job that finished during
    // the waits may have asked for the exit.
    if ((p->stateFlags.load() & FM_AUTO_EXIT_TO_FRESH) != 0) {
        ExitToAutonomous(p);
        p->stateFlags.fetch_and(~FM_AUTO_EXIT_TO_FRESH);
    }
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "AutonomousTermination is enter,return val is %d\n",
           static_cast<int>(previousResult));
    // Passes the incoming result through, so the machine's caller sees why the run ended and not
    // how the cleanup went.
    return previousResult;
}

int32_t StateMachineTermination(void* /*pUserData*/, void* /*pContext*/, int32_t previousResult)
{
    return previousResult;
}

int32_t DownloadSubFrameTermination(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    const uint8_t target = VlAutonomousOf(p)->downloadTargetSubframe;
    // Waits half a second after subframe targets 3 and 4 and after 3072 ms captures. The pause's
    // result is dropped, and a cancel during it is noticed by later guards through the record.
    if (target == 3 || target == 4 || p->snapRequest.snapLength == kLongDownloadCaptureMs)
        gVlModeSeams->autonomousPause(p, kDownloadSubframePauseUs);
    return previousResult;
}

// ---- Guards ----

int32_t SearchSatellitesCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || Cancelled(p, previousResult)) return 0;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    AgpsTime now{};
    // Without a time no ages can be worked out, so the search simply goes on.
    if (HardwareNow(p, &now) < 0) {
        a.searchSatisfied = 0;
        return 1;
    }
    if (ResultsCount(p) == 0) {
        // An empty list keeps the search running, but once it has been empty for long enough each
        // pass is slowed by a pause.
        if (VlAutonomousTimeSet(a.firstSearchTime) &&
            SecondsSince(now, a.firstSearchTime) >= FM_AUTO_EMPTY_SEARCH_PAUSE_AFTER_S)
            gVlModeSeams->autonomousPause(p, FM_AUTO_EMPTY_SEARCH_PAUSE_US);
        a.searchSatisfied = 0;
        return 1;
    }
    const double sinceLast = SecondsSince(now, a.lastSearchTime);
    uint32_t count = 0;
    {
        VlAgpsLockScope lock(p->aidedNcfixResultsLock);
        // Old results are removed before counting, so stale satellites cannot end the search.
        SatellitesResultsListRemove(&p->satResults, now, sinceLast, FM_AUTO_RESULT_MAX_AGE_S);
        count = p->satResults.count;
    }
    // Cleared after use, so the same interval is not applied to the ages twice if no new search
    // stamps it before the next pass.
    a.lastSearchTime = AgpsTime{};
    if (gVlModeSeams->calcAidingTracking(p->tracking, &now, FM_AUTO_ELEVATION_MASK_DEG * kDegreesToRadians,
                                         &a.predicted, 10) < 0)
        a.predicted.count = 0;
    const uint8_t withEphemeris = CountListedWithEphemeris(p, a);
    // Three satellites with an ephemeris restart the attempt count, unless a first position was
    // already reached.
    if (withEphemeris >= 3 && a.autonomousEphemerisState.load() != FM_AUTO_EPH_FIRST_POSITION_DONE) {
        a.autonomousEphemerisState = FM_AUTO_EPH_THREE_WITH_EPHEMERIS;
        a.searchAttemptCount = 0;
    }
    double sinceFirst = SecondsSince(now, a.firstSearchTime);
    if (sinceFirst > kFirstSearchAgeCap) {
        VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "SearchSatellitesCond: first search %f s ago, taken as 10", sinceFirst);
        sinceFirst = kFirstSearchAgeFallback;
    }
    // Five results stop the search at once. Three or four stop it only after more than 8 s: four
    // at 6 s go on to the ephemeris test below, four at 9 s are enough.
    if (count > kEnoughResults || (count >= kFewResults && sinceFirst > kFewResultsSearchS)) {
        a.searchSatisfied = 1;
        return 0;
    }
    // Early on, ephemeris can replace waiting: three results at 2 s end the search if all three
    // have one, because they are then usable without a download.
    if (withEphemeris < 3) {
        a.searchSatisfied = 0;
        return 1;
    }
    a.searchSatisfied = 1;
    return 0;
}

int32_t SatellitesVerificationCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || Cancelled(p, previousResult)) return 0;
    AgpsTime now{};
    HardwareNow(p, &now);
    VlAgpsLockScope lock(p->aidedNcfixResultsLock);
    // One result that is too old is enough to ask for verification of the set; empty records are
    // skipped.
    for (const FmSatResult& r : p->satResults.records) {
        if (r.prn == 0) continue;
        double age = 0.0;
        VlTimeDiffDouble(&now, &r.time, &age);
        if (age > FM_AUTO_VERIFY_AGE_S) {
            p->stateFlags.fetch_or(FM_AUTO_VERIFY_REQUIRED);
            return 1;
        }
    }
    return 0;
}

int32_t ExtraSearchCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || Cancelled(p, previousResult)) return 0;
    const uint32_t flags = p->stateFlags.load();
    // Runs only while no search is pending and fewer than nine results are held, so an outstanding
    // search is not doubled.
    return (flags & FM_AUTO_EXTRA_SEARCH) != 0 && (flags & FM_AUTO_SEARCH_PENDING) == 0 &&
                   ResultsCount(p) < kMaxResultsForMore
               ? 1
               : 0;
}

int32_t SendAdditionSearchCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    // Uses the same limit as ExtraSearchCond: eight results still allow a search, nine do not.
    if ((p->stateFlags.load() & FM_AUTO_SEARCH_PENDING) != 0 || ResultsCount(p) > kMaxResultsForMore - 1) return 0;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    // This guard has side effects: it hands the current capture lengths to the additional search
    // before returning 1, so it must not be called merely to ask.
    a.additionalTotalMs = p->snapRequest.snapLength;
    a.additionalBlockMs = p->snapRequest.blockLength;
    a.additionalSearchRequest = 1;
    return 1;
}

int32_t CalculateTimeSMCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    // Leaves before touching the pending byte, so a request made while the analysis is already
    // started is not used up.
    if (a.timeAnalysisStarted.load() != 0) return 0;
    // Whoever clears the pending byte runs the calculation (a HOW job may race us).
    uint8_t expected = 1;
    return a.timeCalculationPending.compare_exchange_strong(expected, 0) ? 1 : 0;
}

int32_t DownloadDataSMCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || Cancelled(p, previousResult)) return 0;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    // A requested restart runs the download regardless of the time limit checked below.
    if (a.downloadRestart != 0) return 1;
    AgpsTime now{};
    HardwareNow(p, &now);
    if (a.weekRolloverState == 3) AutonomousWeekUpdateRollover(&now, &a.ephemerisReferenceTime);
    double elapsed = 0.0;
    VlTimeDiffDouble(&now, &a.downloadStartTime, &elapsed);
    // At the limit the ephemeris state is dropped and a new autonomous start is requested, and
    // returning 0 ends the download loop.
    if (elapsed >= FM_AUTO_DOWNLOAD_LIMIT_S) {
        a.autonomousEphemerisState = FM_AUTO_EPH_UNKNOWN;
        ExitToAutonomous(p);
        return 0;
    }
    const uint32_t flags = p->stateFlags.load();
    const int32_t more = (flags & FM_AUTO_FIRST_POSITION_REQUIRED) != 0 && (flags & FM_AUTO_EXIT_TO_FRESH) == 0 ? 1 : 0;
    // A start time later than now, for example after the clock was set back, would stretch the
    // limit, so counting begins again from the current time.
    if (elapsed < 0.0) a.downloadStartTime = now;
    return more;
}

int32_t PassInitialPositionCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || Cancelled(p, previousResult)) return 0;
    // The flag is cleared once the first position is no longer needed. While it is set, position
    // sync is skipped and the machine goes to recovery.
    return (p->stateFlags.load() & FM_AUTO_FIRST_POSITION_REQUIRED) == 0 ? 1 : 0;
}

int32_t NotInitialPositionCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || Cancelled(p, previousResult)) return 0;
    return (p->stateFlags.load() & FM_AUTO_FIRST_POSITION_REQUIRED) != 0 ? 1 : 0;
}

// ---- The machine ----

namespace {

// Generates a handler per sub-machine. The seam is read when the state runs, not when the table is
// built, so a replaced seam table takes effect; the previous result is not passed on.
#define VL_AUTO_RUN(NAME, SLOT)                                                     \
    int32_t NAME(void*, void* context, int32_t)                                     \
    {                                                                               \
        return VlStateMachineRun(gVlModeSeams->SLOT, context, 0, nullptr, nullptr); \
    }
VL_AUTO_RUN(RunVerification, satellitesVerification)
VL_AUTO_RUN(RunAdditionSearch, sendTimeSyncNcfix)
VL_AUTO_RUN(RunFindHow, findHow)
VL_AUTO_RUN(RunCalculateTime, calculateTime)
VL_AUTO_RUN(RunSendJobs, sendJobsToProcess)
VL_AUTO_RUN(RunDownload, downloadData)
VL_AUTO_RUN(RunPositionSync, positionSync)
#undef VL_AUTO_RUN

int32_t RunSearch(void*, void* context, int32_t)
{
    return VlStateMachineRun(&kVlSearchSatellitesMachine, context, 0, nullptr, nullptr);
}
int32_t RunExtraSearch(void*, void* context, int32_t)
{
    return VlStateMachineRun(&kVlSnapProcessMachine, context, 0, nullptr, nullptr);
}

// Jump targets are row positions in kAutonomousStates. Inserting or removing a row means updating
// these and the elseState numbers in the guards below.
constexpr int16_t kSearch = 3;
constexpr int16_t kDownload = 17;
constexpr int16_t kRecovery = 19;
constexpr int16_t kTermination = 20;

constexpr VlStateAction kFailToTermination[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kTermination}};
constexpr VlStateAction kFailToRecovery[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kRecovery}};
// Success and failure both return to the search, so the loop ends only when SearchSatellitesCond
// returns 0, which it also does on a cancel.
constexpr VlStateAction kSearchAgain[] = {{.result = VL_STATE_ANY_SUCCESS, .nextState = kSearch},
                                          {.result = VL_STATE_ANY_FAILURE, .nextState = kSearch}};
// The cancel entry stands before the general failure entry, which -22 would match as well. Other
// results repeat the download until its guard returns 0.
constexpr VlStateAction kDownloadAgain[] = {{.result = kCancelled, .nextState = kTermination},
                                            {.result = VL_STATE_ANY_SUCCESS, .nextState = kDownload},
                                            {.result = VL_STATE_ANY_FAILURE, .nextState = kDownload}};
constexpr VlStateAction kCancelToTermination[] = {{.result = kCancelled, .nextState = kTermination}};
// A guard returning 0 goes to elseState, here row 4, just past the search in row 3. The other
// guards follow the same pattern; only position sync names recovery.
constexpr VlStateCondition kSearchCond[] = {{.cond = SearchSatellitesCond, .elseState = 4}};
constexpr VlStateCondition kVerificationCond[] = {{.cond = SatellitesVerificationCond, .elseState = 6}};
constexpr VlStateCondition kExtraCond[] = {{.cond = ExtraSearchCond, .elseState = 8}};
constexpr VlStateCondition kAdditionCond[] = {{.cond = SendAdditionSearchCond, .elseState = 10}};
constexpr VlStateCondition kTimeCond[] = {{.cond = CalculateTimeSMCond, .elseState = 12}};
constexpr VlStateCondition kDownloadCond[] = {{.cond = DownloadDataSMCond, .elseState = 18}};
constexpr VlStateCondition kPositionCond[] = {{.cond = PassInitialPositionCond, .elseState = kRecovery}};

// Counting from zero, the search is row 3, the download row 17, recovery row 19 and termination
// row 20. The placeholder rows hold positions 2, 4 and 6, so they cannot be removed without
// renumbering.
const VlStateMachineState kAutonomousStates[] = {
    VlHandlerState(AutonomousCleanJobs, "AutonomousCleanJobs", 0, nullptr, 0, nullptr),
    VlHandlerState(AutonomousInitilizeNew, "AutonomousInitilizeNew", 0, nullptr, 1, kFailToTermination),
    VlHandlerState(DummyState, "DummyState", 0, nullptr, 0, nullptr),
    VlHandlerState(RunSearch, "SearchSatellitesSM", 1, kSearchCond, 2, kSearchAgain),
    VlHandlerState(DummyState, "DummyState", 0, nullptr, 0, nullptr),
    VlHandlerState(RunVerification, "SatellitesVerificationSM", 1, kVerificationCond, 1, kFailToRecovery),
    VlHandlerState(DummyState, "DummyState", 0, nullptr, 0, nullptr),
    VlHandlerState(RunExtraSearch, "SnapProcessSM", 1, kExtraCond, 1, kFailToTermination),
    VlHandlerState(UpdateDownloadList, "UpdateDownloadList", 0, nullptr, 0, nullptr),
    VlHandlerState(RunAdditionSearch, "SendTimeSyncNcfixSM", 1, kAdditionCond, 0, nullptr),
    VlHandlerState(RunFindHow, "FindHowSM", 0, nullptr, 1, kFailToRecovery),
    VlHandlerState(RunCalculateTime, "CalculateTimeSM", 1, kTimeCond, 0, nullptr),
    VlHandlerState(VlViaSeam<&VlModeSeams::saEphemerisRequest>, "SMA_SAEphemerisRequest", 0, nullptr, 0, nullptr),
    VlHandlerState(VlViaSeam<&VlModeSeams::bcEphemerisSend>, "SMA_BCEphemerisSend", 0, nullptr, 0, nullptr),
    VlHandlerState(RunSendJobs, "SendJobsToProcessSM", 0, nullptr, 1, kFailToRecovery),
    VlHandlerState(VlViaSeam<&VlModeSeams::checkIfTimeSynchronize>, "CheckIfTimeSynchronize", 0, nullptr, 1,
                   kFailToRecovery),
    VlHandlerState(VlViaSeam<&VlModeSeams::updateSatellitesResultsList>, "UpdateSatellitesResultsList", 0, nullptr, 0,
                   nullptr),
    VlHandlerState(RunDownload, "DownloadDataSM", 1, kDownloadCond, 3, kDownloadAgain),
    VlHandlerState(RunPositionSync, "PositionSyncSM", 1, kPositionCond, 1, kCancelToTermination),
    VlHandlerState(VlViaSeam<&VlModeSeams::handleHardwareRecovery>, "HandleHardwareRecovery", 0, nullptr, 0, nullptr),
    VlHandlerState(AutonomousTermination, "AutonomousTermination", 0, nullptr, 0, nullptr),
};
// Catches a row added or removed without adjusting the count, but not two rows swapped, which
// would silently redirect the jumps.
static_assert(sizeof kAutonomousStates / sizeof kAutonomousStates[0] == 21);

}  // namespace

// The state count must match the table, as the assertion above requires for 21.
const VlStateMachine kVlAutonomousNewMachine = {.name = "AutonomousNew", .pStates = kAutonomousStates, .numStates = 21};
