/*
 * Runs a tracking session as two nested state machines. The outer one prepares the session,
 * repeats the cycle machine while its result is non-negative, and on a failure awaits the jobs and
 * clears the session's state. A cycle requests a capture, picks its kind from the snap schedule
 * and runs either the HOW verification or a single capture, with hardware recovery in between for
 * failed steps. States communicate through the result each hands to the next and through the mode
 * record's loop and track regions, so table positions carry the control flow.
 */
#include "engine/modes/tracking/tracking_mode.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "engine/core/aiding_adoption.h"
#include "engine/core/drift_calibration.h"
#include "engine/core/engine_messages.h"
#include "engine/core/mode_exits.h"
#include "engine/core/priority_manager.h"
#include "engine/core/strip_slots.h"
#include "engine/modes/aiding_while_tracking/awt_state.h"
#include "engine/modes/aiding_while_tracking/download_channels.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/tracking/adaptive_capture.h"
#include "engine/modes/tracking/almanac_check.h"
#include "engine/modes/tracking/single_track.h"
#include "engine/modes/tracking/tracking_aiming.h"
#include "engine/modes/tracking/tracking_output.h"
#include "engine/modes/tracking/tracking_strips.h"
#include "engine/modes/tracking/verify_how.h"
#include "engine/runtime/jobs_executor.h"
#include "engine/runtime/lock.h"
#include "engine/runtime/log.h"
#include "engine/runtime/os/os_timing.h"

namespace {

constexpr int32_t kCancelled = -22;
constexpr int32_t kTimeLost = -61;
constexpr int32_t kOverrun = -4110;
constexpr int32_t kSnapLost = -4104;
constexpr int32_t kTimeInvalid = -4107;
constexpr int32_t kAfterCancel = -104;
// A session's snap duration has to be a non-zero multiple of this, or GlobalTrackInit refuses to
// start.
constexpr uint32_t kSnapDurationStepMs = 64;
constexpr uint32_t kMinWorkingIntegrationMs = 512;
// Bit n of a multi-snap mask asks for snap kind n: 0x21 is bits 0 and 5, 0x201 is bits 0 and 9.
// Kind 0 is in each mask, so the plain capture is there to fall back on.
constexpr uint32_t kMultiKind0 = 0x1;
constexpr uint32_t kMultiKinds0And5 = 0x21;
constexpr uint32_t kMultiKinds0And9 = 0x201;
constexpr uint32_t kHowMaxIntegrationMs = 2048;
constexpr uint32_t kClockRetrySleepUs = 10000;
constexpr uint32_t kStateEphemerisRequests = 0x2000000;

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

// A cancel arrives in two ways: as the result of the previous state or through the modeCancel
// byte. Both have to be tested, because a state can succeed while the byte is set.
bool Cancelled(const VlAgpsData* p, int32_t prev)
{
    return prev == kCancelled || p->modeCancel == 1;
}

bool CoarseTime(const VlAgpsData* p)
{
    return (p->stateFlags.load() & FM_STATE_START_SOLUTION) != 0;
}

VlTrackLoopRegion& Loop(VlAgpsData* p)
{
    return VlModeRecordOf(p)->loop;
}

// The scheduled kind's delay until start (ms); false when it is not scheduled.
bool ScheduledDelay(const VlAgpsData* p, uint32_t kind, uint32_t* pDelayMs)
{
    // On false *pDelayMs is left unwritten, so callers test the return value before they read the
    // delay. The bound on the index keeps the read inside scheduleLeadMs.
    uint32_t index = 0;
    if (VlAgpsGetSnapTypeIndex(p, kind, &index) < 0 || index >= kFmScheduledKinds) return false;
    *pDelayMs = p->service.scheduleLeadMs[index];
    return true;
}

}  // namespace

// ---- Shared states ----

int32_t HandleHardwareRecovery(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    // Tries the mildest remedy first: cancel the pending snap, then semi-reset, then full
    // recovery, then a power cycle. Two values are carried along: error is what the recovery is
    // told, result is what this state returns.
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    // Leaves before anything is touched, so a pending snap cancel stays recorded in
    // snapCancelWaitMs.
    if (Cancelled(p, previousResult)) return kCancelled;
    // Records the failure even when the recovery below succeeds and the returned result no longer
    // shows it.
    if (previousResult < 0) p->stateFlags.fetch_or(FM_STATE_STEP_FAILED);
    const VlModeSeams& s = *gVlModeSeams;
    int32_t error = 0;
    int32_t result = 0;
    bool powerCycle = false;
    if (p->snapCancelWaitMs != 0 || p->snapCancel == 1) {
        int32_t rc = s.cancelSnapRecovery(p);
        int32_t semi = 0;
        if (rc < 0) {
            semi = s.semiReset(p);
            VL_LOG(VLLOG_DEBUG2, VLLOG_SUBSYS_FM, "HandleHardwareRecovery and VlHardwareSemiReset \n");
            rc = semi;
        }
        // Either the cancel or the semi-reset worked, so the chip is usable again. The earlier
        // failure is replaced by 0 and the cycle goes on to its capture.
        if (rc >= 0) {
            p->snapCancel = 0;
            p->snapCancelWaitMs = 0;
            return 0;
        }
        p->snapCancelWaitMs = 0;
        powerCycle = true;
        // Both remedies failed. With a previous result of -3 and a semi-reset of -5 the last
        // branch applies: the recovery is told -4110 while -3 is kept as the result. A semi-reset
        // of -61 overrides both values in each branch.
        if (previousResult == kTimeInvalid || previousResult == kSnapLost) {
            error = result = semi == kTimeLost ? kTimeLost : previousResult;
        } else if (semi == kTimeLost) {
            error = result = kTimeLost;
        } else {
            error = kOverrun;
            result = previousResult;
        }
    } else {
        // With no snap pending, just these four codes call for hardware work; any other result,
        // success included, passes through unchanged.
        if (previousResult != kOverrun && previousResult != kSnapLost && previousResult != kTimeInvalid &&
            previousResult != kTimeLost) {
            return previousResult;
        }
        error = result = previousResult;
    }
    const int32_t g = s.hardwareRecovery(p, error);
    // A successful recovery replaces the hardware errors with its own result, so -4110 becomes 0
    // when the recovery returns 0. An unrelated error such as -3 is kept. The -104 case can come
    // only from the failed-cancel branch, since the other branch returns it earlier.
    if (g >= 0 && (result == kOverrun || result == kSnapLost || result == kAfterCancel || result == kTimeInvalid ||
                   error == kTimeLost)) {
        result = g;
    }
    if (powerCycle && g != kTimeLost) {
        // The power cycle only brings the chip back: the capture still failed,
        // so its error stands unless the power cycle itself fails.
        const int32_t cycle = s.powerDownUp(p, p->snapRequest.clockDrift, 0);
        if (cycle < 0) return cycle;
    }
    return result;
}

int32_t TempTermination(void* /*pUserData*/, void* /*pContext*/, int32_t previousResult)
{
    return previousResult;
}

int32_t DummyState(void* /*pUserData*/, void* /*pContext*/, int32_t /*previousResult*/)
{
    // Turns whatever came before into success, a failure or a cancel included.
    return 0;
}

// ---- Tracking ----

int32_t UpdateRequiredFlags(void* /*pUserData*/, void* pContext, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    // The atomic OR adds the four requests without losing bits that are already set. There is no
    // cancel test here, so the state returns 0 even after a cancel.
    std::atomic_ref<uint32_t>(Loop(p).requiredFlagsUpdate)
        .fetch_or(FM_REQ_UPDATE_ALMANAC | FM_REQ_UPDATE_EPHEMERIS | FM_REQ_UPDATE_IONOSPHERE | FM_REQ_UPDATE_TLM);
    return 0;
}

int32_t TrackingCleanJobs(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    uint8_t changed = 0;
    // The second executor gets its owner only if the first accepted it. Neither outcome is
    // reported: the previous result is passed on.
    if (VlJobsExecutorSetOwner(p->jobe, FM_TRACKING_JOB_OWNER, &changed) >= 0) {
        VlJobsExecutorSetOwner(p->jenf, FM_TRACKING_JOB_OWNER, &changed);
    }
    return previousResult;
}

int32_t GlobalTrackInit(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    // Tested before the regions are reset, so a cancelled start leaves the mode record as it was.
    if (Cancelled(p, previousResult)) return kCancelled;
    VlModeRecord& m = *VlModeRecordOf(p);
    FmSetBasePriority(p, p->basePriority[2]);
    // Has to precede the reset of the loop region, which holds the bits UpdateRequiredFlags has
    // just set. Its result becomes this state's result unless the duration check fails.
    int32_t result = checkAWTRequiredflags(p);
    // The verification state outlives a session, so it is saved across the reset and put back
    // further down.
    const uint32_t howState = m.loop.howVerifyState;
    m.loop = VlTrackLoopRegion{};
    m.track = VlTrackingRegion{};
    VlAgpsSendStatus(p, "TRK");
    const uint32_t duration = p->active.snapDuration;
    // For example 512 is 8 x 64 and passes, while 500 leaves a remainder of 52 and fails. A bad
    // duration yields -1, which the table routes to TrackingTerminate, but the rest of the start
    // still runs so that the end finds an initialised session.
    const bool durationOk = duration != 0 && duration % kSnapDurationStepMs == 0;
    if (!durationOk) result = -1;
    VlTrackLoopRegion& l = m.loop;
    VlTrackingRegion& t = m.track;
    p->trackingByte = 1;
    // Each capture's start stamp becomes the engine's time reference, which
    // the fixes then correct and re-stamp the calibration from.
    p->startStampToEngineTime = 1;
    l.firstTrackCycle = 1;
    l.firstCoherentPending = 1;
    l.setNonCoherent = 1;  // no coherent set yet
    t.halfRangesFactor = 1;
    l.exitHoldOff = FM_EXIT_HOLD_OFF;  // the exit table weighs losses double at first
    m.ultraHighSensitivity = 0;
    p->snapKind = FM_SNAP_KIND_SINGLE;
    p->multiSnapMask = 0;
    // State 2 means a verification was under way. Its samples belong to the old session, so it
    // goes back to 1 and is due again; 0 and 1 are kept.
    l.howVerifyState = howState == 2 ? 1 : howState;
    t.savedAidingDisable = p->active.aidingDisable;
    if (durationOk) VlTrackingClearSatCountStatistics(p);
    t.outputFilterCountdown = p->active.activateWindow1Length;
    // Nothing has been verified yet in this session, so all 32 bits start as unverified and none
    // as suspect.
    l.ephBitsUnverifiedMask = 0xFFFFFFFFu;
    l.ephBitsSuspectMask = 0;
    FmClearPredictedElevations(p);
    const AgpsTime now = VlModeGpsTime(p->engineTime);
    // Predicts the aiding for the snap request at the engine's present time, with 0.0 as the
    // elevation limit. This comes after the reset of halfRangesFactor and before its first update.
    gVlModeSeams->calcAidingTracking(p->tracking, &now, 0.0, &p->snapRequest.aiding, FM_AIM_TRACKING_SOURCES);
    gVlModeSeams->updateHalfRangesFactor(p);
    l.trackStartTimeRef = p->engineTime;
    t.navCallOptions |= FM_NAV_CALL_TIME_CORRECTION | FM_NAV_CALL_ADJUST;
    p->stateFlags.fetch_and(~FM_STATE_STEP_FAILED);
    if ((p->stateFlags.load() & FM_STATE_HEIGHT_DATABASE) != 0) VlAgpsSendStatus(p, "Hypso");
    if (p->saEphemerisAvailable != 0) VlAgpsSendStatus(p, "SA-GPS");
    uint8_t& uhsRepeats = p->hotStartRepeat[0];
    // Successive starts on a coarse time are counted in hotStartRepeat[0]; one start on a fine
    // time sets the count back to zero. Sensitivity switching is allowed on a fine time only.
    if (CoarseTime(p)) {
        ++uhsRepeats;
        t.sensitivitySwitchAllowed = 0;
    } else {
        uhsRepeats = 0;
        p->hotStartRepeat[1] = 0;  // the unified hot start's evaluation counter
        p->coarseSyncByte = 0;
        t.sensitivitySwitchAllowed = 1;
    }
    VlAdaptiveSnapHistoryClear(p);
    t.coherentIntegrationLength = kMinWorkingIntegrationMs;
    t.nonCoherentIntegrationLength = kMinWorkingIntegrationMs;
    return result;
}

namespace {

// The next session starts its downloads from nothing: the sub-mode's state,
// the download list, the strip slots and the extracted data, under the lock
// of the captures' satellite list that the NCFIX job also takes.
void ClearDownloadArea(VlAgpsData* p)
{
    // The lock may be absent, so both ends test for null. The pointer must not change in between,
    // or the release would not match the acquire.
    if (p->satListLock != nullptr) VlLock(p->satListLock);
    VlAwtStateReset();
    VlDownloadChannelsReset(p);
    VlAutonomousOf(p)->download = FmDownloadList{};
    FmStripState& s = p->strips;
    for (FmStripJobSlot& slot : s.slots) FmStripSlotClear(&slot);
    for (EphemerisData& e : s.extracted) e = EphemerisData{};
    for (SubframeMergeBlock& b : s.pageBits) b = SubframeMergeBlock{};
    for (uint32_t& w : s.extractedMask) w = 0;
    if (p->satListLock != nullptr) VlLockRelease(p->satListLock);
}

}  // namespace

int32_t TrackingTerminate(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    // Has no cancel test: the cleanup is needed however the session ended, and the previous result
    // is returned so that the reason survives. Jobs are awaited first, then the state they use is
    // cleared.
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlModeRecord& m = *VlModeRecordOf(p);
    m.track.outputFilterActive = 0;
    FmDriftUpdateAndSaveResetSatCount(p);
    // Awaited before ClearDownloadArea takes the satellite list lock. The NCFIX job takes the same
    // lock, so waiting for it while holding the lock could block both sides for good.
    VlJobsExecutorWaitForJobs(p->jenf, FM_JOB_NCFIX, FM_JOB_NCFIX);
    VlJobsExecutorWaitForJobs(p->jobe, FM_JOB_AWT_LAST, VL_JOB_TYPE_NONE);
    for (uint8_t type = 0; type <= 4; ++type) VlJobsExecutorWaitForJobs(p->jobe, type, VL_JOB_TYPE_NONE);
    VlJobsExecutorWaitForJobs(p->jobe, FM_JOB_HOW, FM_JOB_HOW);
    // The verification job works on state cleared below: end it first.
    VlJobsExecutorWaitForJobs(p->jobe, FM_JOB_EPH_BITS, FM_JOB_EPH_BITS);
    VlEphBitsJobClear(p);
    ClearDownloadArea(p);
    // The navigation options are carried over the reset of the track region, with the restart
    // option added to them.
    const uint32_t navOptions = m.track.navCallOptions;
    m.track = VlTrackingRegion{};
    const uint32_t howState = m.loop.howVerifyState;
    m.loop = VlTrackLoopRegion{};
    m.loop.howVerifyState = howState;  // lives across tracking sessions
    m.track.navCallOptions = navOptions | FM_NAV_CALL_RESTART;
    p->navigationState = (p->stateFlags.load() & FM_STATE_HEIGHT_DATABASE) != 0 ? 4 : 1;
    // A coarse-time session keeps the time its fixes stamped: widening it to
    // 10 ms here would class it "1 Sec" and shut out tracking and the hot
    // start, leaving only the slowest start. The coarse flag stays, so the
    // HOW verification is still due wherever tracking resumes.
    p->trackingByte = 0;
    p->stateFlags.fetch_and(~kStateEphemerisRequests);
    FmUpdateData(p);
    return previousResult;
}

// ---- TrackLoop ----

int32_t AidingWhileTrackingCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    const bool coarse = CoarseTime(p);
    VL_LOG(VLLOG_DEBUG2, VLLOG_SUBSYS_FM, "%s\n", coarse ? "COARSE_TRACKING" : "FINE_TRACKING");
    const VlModeRecord& m = *VlModeRecordOf(p);
    // A due or running HOW verification shuts this mode out, and the satellite condition is then
    // not even asked.
    if (m.loop.howVerifyState != 0) return 0;
    if (gVlModeSeams->satsCondForAiding(pUserData, pContext, jumpCount, previousResult) != 1) return 0;
    // The count must exceed 4, so a count of 4 is refused and 5 is admitted. When this yields 0
    // the table jumps to state 1 and the cycle continues without the download mode.
    return m.ultraHighSensitivity == 0 && m.loop.firstTrackCycle == 0 && m.track.trackCycleCount > 4 && !coarse;
}

int32_t AdvanceDebugFileName(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    // Drops any result other than a cancel. A failed aiding-while-tracking run therefore does not
    // divert the cycle to hardware recovery.
    return Cancelled(p, previousResult) ? kCancelled : 0;
}

int32_t SingleTrackRequestMultiSnap(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    const VlModeRecord& m = *VlModeRecordOf(p);
    // Clears the kind left by the previous cycle; the choice is made later by
    // SingleTrackMakeDecision, once the clock call has succeeded.
    p->snapKind = 0;
    p->multiSnapMask = kMultiKind0;
    // High sensitivity takes precedence over a due verification. HOW is requested only in state 1,
    // after the first cycle, with the output filter idle and a capture of at most 2048 ms.
    if (m.ultraHighSensitivity != 0) {
        p->multiSnapMask = kMultiKinds0And5;
    } else if (m.loop.howVerifyState == 1 && m.loop.firstTrackCycle == 0 && m.track.outputFilterActive == 0 &&
               m.track.requestIntegrationMs <= kHowMaxIntegrationMs) {
        p->multiSnapMask = kMultiKinds0And9;
    }
    const int32_t rc = gVlModeSeams->multiCallClock(p);
    // Waits 10 ms on an invalid time before the failure is handed to the recovery state.
    if (rc == kTimeInvalid) VlTimeSleep(kClockRetrySleepUs);
    return rc;
}

int32_t SingleTrackMakeDecision(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    const VlModeRecord& m = *VlModeRecordOf(p);
    const uint32_t period = p->active.trackPeriod;
    // Kind 0 is the default: it stays whenever the wanted kind is not scheduled or would start too
    // late.
    p->snapKind = 0;
    uint32_t delay = 0;
    if (m.ultraHighSensitivity != 0) {
        // With a track period of 10 the capture may start at most 1500 ms from now.
        if (ScheduledDelay(p, FM_SNAP_KIND_ULTRA, &delay) && delay <= period * 150) p->snapKind = FM_SNAP_KIND_ULTRA;
    } else {
        const uint32_t length = m.track.requestIntegrationMs;
        // The cycle count must be greater than this, so at least 2 with kvraMode set and at least
        // 5 without it.
        const uint32_t minCycles = p->kvraMode != 0 ? 1 : 4;
        if (m.loop.howVerifyState == 1 && m.loop.firstTrackCycle == 0 && m.track.trackCycleCount > minCycles &&
            length <= kHowMaxIntegrationMs && ScheduledDelay(p, FM_SNAP_KIND_HOW, &delay)) {
            // The acceptable wait is the larger of the capture's own length plus a margin and 100
            // track periods. Length 512 with period 10 gives max(1024, 1000) = 1024 ms, and length
            // 1024 gives max(1792, 1000) = 1792 ms.
            const uint32_t own = length >= 1024 ? length + 768 : length + 512;
            if (delay <= std::max(own, period * 100)) p->snapKind = FM_SNAP_KIND_HOW;
        }
    }
    VL_LOG(VLLOG_DEBUG2, VLLOG_SUBSYS_FM, "SingleTrackMakeDecision ChosenSnap = %i\n", static_cast<int>(p->snapKind));
    return 0;
}

int32_t VerifyHowCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || Cancelled(p, previousResult)) return 0;
    return p->snapKind == FM_SNAP_KIND_HOW ? 1 : 0;
}

int32_t TrackingLoopTerminate(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    // Closes each cycle whichever way it went: it serves the pending refresh requests, puts the
    // capture selection back, and decides the result by which the outer machine repeats or ends.
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    const VlModeSeams& s = *gVlModeSeams;
    VlTrackLoopRegion& l = Loop(p);
    VlJobsExecutorGetNumJobInQ(p->jobe, &l.jobeQueued);
    VlJobsExecutorGetNumJobInQ(p->jenf, &l.jenfQueued);
    s.updateHalfRangesFactor(p);
    struct Refresh {
        uint32_t bit;
        int32_t (*run)(VlAgpsData*);
    };
    const Refresh order[] = {{FM_REQ_UPDATE_EPHEMERIS, s.updateReqEphemerisFlags},
                             {FM_REQ_UPDATE_TLM, s.updateReqTlmFlags},
                             {FM_REQ_UPDATE_ALMANAC, s.updateReqAlmanacFlags},
                             {FM_REQ_UPDATE_IONOSPHERE, s.updateReqIonosphereFlags}};
    std::atomic_ref<uint32_t> pending(l.requiredFlagsUpdate);
    // The word is read again for each entry, so a request for a later entry that arrives meanwhile
    // is served in this pass. Clearing one bit at a time keeps the others.
    for (const Refresh& r : order) {
        if ((pending.load() & r.bit) == 0) continue;
        r.run(p);
        pending.fetch_and(~r.bit);
    }
    // From the next cycle on, the HOW verification and aiding while tracking are no longer held
    // back by the first-cycle test.
    l.firstTrackCycle = 0;
    p->multiSnapMask = 0;
    p->snapKind = FM_SNAP_KIND_SINGLE;
    const bool exitRequested = (l.exitRequestBits & 1) != 0;
    const int32_t exitResult = exitRequested ? FmTrackingExit(p, l.trackStartTimeRef) : 0;
    // A coarse time is confirmed (or not) by what the HOW jobs collected.
    VlVerifyHowBiasCheck(p);
    if (p->configured.saEphemerisCollection != p->active.saEphemerisCollection) FmUpdateDataSAEphemeris(p);
    // The exit sets the cancel byte itself: its -19 is what the loop ends with.
    if (exitRequested && previousResult != kCancelled) return exitResult;
    return Cancelled(p, previousResult) ? kCancelled : previousResult;
}

// ---- Machines ----

namespace {

// The index 5 is TrackingTerminate's position in kTrackingStates and has to move with it.
constexpr VlStateAction kToTerminateOnFailure[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = 5}};
// Success leads back to state 4, the loop itself, and this is what repeats the cycles. Zero counts
// as success, so only a negative result ends the session.
constexpr VlStateAction kLoopRows[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = 5},
                                       {.result = VL_STATE_ANY_SUCCESS, .nextState = 4}};
constexpr VlStateMachineState kTrackingStates[] = {
    {VL_STATE_KIND_HANDLER,
     {.handler = UpdateRequiredFlags},
     0,
     nullptr,
     1,
     kToTerminateOnFailure,
     nullptr,
     "UpdateRequiredFlags"},
    {VL_STATE_KIND_HANDLER, {.handler = TrackingCleanJobs}, 0, nullptr, 0, nullptr, nullptr, "TrackingCleanJobs"},
    {VL_STATE_KIND_HANDLER,
     {.handler = GlobalTrackInit},
     0,
     nullptr,
     1,
     kToTerminateOnFailure,
     nullptr,
     "GlobalTrackInit"},
    {VL_STATE_KIND_HANDLER, {.handler = SMA_BCEphemerisSend}, 0, nullptr, 0, nullptr, nullptr, "SMA_BCEphemerisSend"},
    {VL_STATE_KIND_MACHINE, {.pMachine = &kVlTrackLoopMachine}, 0, nullptr, 2, kLoopRows, nullptr, "TrackLoop"},
    {VL_STATE_KIND_HANDLER, {.handler = TrackingTerminate}, 0, nullptr, 0, nullptr, nullptr, "TrackingTerminate"},
};

// TrackLoop indexes.
constexpr int16_t kRecovery = 5;
// These indexes are positions in kTrackLoopStates. Inserting or moving a state means changing them
// together with the elseState values 1 and 6.
constexpr int16_t kLoopTerminate = 7;

// Nested machines come from the seams, so a test or a later mode can replace them.
int32_t RunNested(const VlStateMachine* pMachine, void* pContext)
{
    return VlStateMachineRun(pMachine, pContext, 0, nullptr, nullptr);
}
// The tables are constants while the seams pointer is read at run time, so these wrappers look the
// machine up on every run. They ignore the previous result.
int32_t RunAidingWhileTracking(void*, void* pContext, int32_t)
{
    return RunNested(gVlModeSeams->aidingWhileTracking, pContext);
}
int32_t RunVerifyHow(void*, void* pContext, int32_t)
{
    return RunNested(gVlModeSeams->verifyHow, pContext);
}
int32_t RunSingleTrack(void*, void* pContext, int32_t)
{
    return RunNested(gVlModeSeams->singleTrack, pContext);
}

constexpr VlStateCondition kAwtCond[] = {{.cond = AidingWhileTrackingCond, .elseState = 1}};
// Any other kind skips the recovery state as well and goes straight to the single capture.
constexpr VlStateCondition kHowCond[] = {{.cond = VerifyHowCond, .elseState = 6}};
constexpr VlStateAction kToRecovery[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kRecovery},
                                         {.result = kCancelled, .nextState = kLoopTerminate}};
// A successful verification takes the place of the single capture, so it jumps past both recovery
// and SingleTrack to the end of the cycle. A failed one goes through recovery and then a single
// capture.
constexpr VlStateAction kHowRows[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kRecovery},
                                      {.result = VL_STATE_ANY_SUCCESS, .nextState = kLoopTerminate}};
// States without a matching row continue with the next index. Recovery has no rows, so a cycle
// with a failed step still goes on to SingleTrack.
constexpr VlStateMachineState kTrackLoopStates[] = {
    {VL_STATE_KIND_HANDLER,
     {.handler = RunAidingWhileTracking},
     1,
     kAwtCond,
     0,
     nullptr,
     nullptr,
     "FmAidingWhileTrackingMode"},
    {VL_STATE_KIND_HANDLER,
     {.handler = AdvanceDebugFileName},
     0,
     nullptr,
     2,
     kToRecovery,
     nullptr,
     "AdvanceDebugFileName"},
    {VL_STATE_KIND_HANDLER,
     {.handler = SingleTrackRequestMultiSnap},
     0,
     nullptr,
     2,
     kToRecovery,
     nullptr,
     "SingleTrackRequestMultiSnap"},
    {VL_STATE_KIND_HANDLER,
     {.handler = SingleTrackMakeDecision},
     0,
     nullptr,
     1,
     kToRecovery,
     nullptr,
     "SingleTrackMakeDecision"},
    {VL_STATE_KIND_HANDLER, {.handler = RunVerifyHow}, 1, kHowCond, 2, kHowRows, nullptr, "VerifyHowSM"},
    {VL_STATE_KIND_HANDLER,
     {.handler = HandleHardwareRecovery},
     0,
     nullptr,
     0,
     nullptr,
     nullptr,
     "HandleHardwareRecovery"},
    {VL_STATE_KIND_HANDLER, {.handler = RunSingleTrack}, 0, nullptr, 0, nullptr, nullptr, "SingleTrack"},
    {VL_STATE_KIND_HANDLER,
     {.handler = TrackingLoopTerminate},
     0,
     nullptr,
     0,
     nullptr,
     nullptr,
     "TrackingLoopTerminate"},
};

}  // namespace

// numStates has to equal the number of entries in the table, here and in the machine below.
const VlStateMachine kVlTrackLoopMachine = {.name = "TrackLoop", .pStates = kTrackLoopStates, .numStates = 8};
const VlStateMachine kVlTrackingMachine = {.name = "Tracking", .pStates = kTrackingStates, .numStates = 6};
