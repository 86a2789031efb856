/*
 * Runs at most one capture per cycle and decides which. PrepareFlags builds the mask of wanted
 * snap kinds, CalculateMultiSnapsTime has the snap clock turn it into a schedule, and the guards
 * on ChooseTrackingSnapType look up their kind there and may divert the cycle to a download
 * machine. The choice travels in snapKind of the shared VlAgpsData, so the guards depend on a
 * schedule filled in the same cycle. The cycle closes in AidingWhileTrackingTerminate, and the
 * mode machine repeats it until its condition refuses or a tracking exit is reported.
 */
#include "engine/modes/aiding_while_tracking/aiding_while_tracking.h"

#include <atomic>
#include <iterator>

#include "engine/core/aiding_adoption.h"
#include "engine/core/mode_exits.h"
#include "engine/core/strip_slots.h"
#include "engine/modes/aiding_while_tracking/awt_bookkeeping.h"
#include "engine/modes/aiding_while_tracking/awt_state.h"
#include "engine/modes/aiding_while_tracking/download_channels.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/tracking/track_loop_region.h"
#include "engine/runtime/jobs_executor.h"
#include "engine/runtime/log.h"

namespace {

VlAgpsData* Rec(void* pContext)
{
    return static_cast<VlAgpsData*>(pContext);
}

// Two signs count as cancellation: the -22 handed on by the previous state, and the shared cancel
// byte, read afresh at each call and compared with exactly 1.
bool Cancelled(const VlAgpsData* p, int32_t previousResult)
{
    return previousResult == FM_AWT_CANCELLED || p->modeCancel.load() == 1;
}

// The schedule row of a kind that starts within the tracking period.
bool ScheduledWithinPeriod(const VlAgpsData* p, uint32_t kind, uint32_t* pIndex)
{
    if (VlAgpsGetSnapTypeIndex(p, kind, pIndex) < 0) return false;
    // Both sides are milliseconds. A trackPeriod of 10 gives a limit of 1000, so a lead of 1000 ms
    // still qualifies and 1001 ms does not.
    const auto delay = static_cast<int32_t>(p->service.scheduleLeadMs[*pIndex]);
    const auto limit = static_cast<int32_t>(p->active.trackPeriod * FM_AWT_PERIOD_UNIT_MS);
    return SnapTimePeriodCheck(delay, limit) == 0;
}

// 0 (take the subframe capture) when kind 10 is due for the flag's subframes.
int32_t SubframeCond(VlAgpsData* p, uint8_t ephemerisFlag)
{
    uint32_t index = 0;
    if (!ScheduledWithinPeriod(p, FM_AWT_KIND_SUBFRAME, &index)) return 1;
    const AgpsTime start = VlModeGpsTime(p->service.scheduleStamps[index]);
    if (CheckIfSubFrameRequired(p, &start, p->service.scheduleOffsets[index], ephemerisFlag) < 0) return 1;
    // Written only after both tests have passed, so a refusal leaves the snap kind as it was for
    // the next guard.
    p->snapKind = FM_AWT_KIND_SUBFRAME;
    return 0;
}

// The request masks re-derived after new data was stored, in this order.
struct StoredTypeRefresh {
    uint32_t storedBit;  // of requiredFlagsUpdate
    int32_t (*VlModeSeams::*seam)(VlAgpsData*);
};
// Rows hold member pointers, not functions, so the table can be constexpr while the call goes to
// the seam installed at that moment.
constexpr StoredTypeRefresh kStoredTypeRefreshes[] = {
    {FM_REQ_UPDATE_EPHEMERIS, &VlModeSeams::updateReqEphemerisFlags},
    {FM_REQ_UPDATE_TLM, &VlModeSeams::updateReqTlmFlags},
    {FM_REQ_UPDATE_ALMANAC, &VlModeSeams::updateReqAlmanacFlags},
    {FM_REQ_UPDATE_IONOSPHERE, &VlModeSeams::updateReqIonosphereFlags},
};

// The state tables are constexpr, but the nested machines are pointers in gVlModeSeams that can be
// replaced at run time. The handlers below therefore fetch their machine when the state runs, and
// return its result as their own.
int32_t RunNested(const VlStateMachine* pMachine, void* pContext)
{
    return VlStateMachineRun(pMachine, pContext, 0, nullptr, nullptr);
}
int32_t RunSingleTrack(void*, void* pContext, int32_t)
{
    return RunNested(gVlModeSeams->singleTrack, pContext);
}
int32_t RunHandleEphSF(void*, void* pContext, int32_t)
{
    return RunNested(gVlModeSeams->awtHandleEphSF, pContext);
}
int32_t RunHandleAlmanacSF(void*, void* pContext, int32_t)
{
    return RunNested(gVlModeSeams->awtHandleAlmanacSF, pContext);
}
int32_t RunDownloadTlm(void*, void* pContext, int32_t)
{
    return RunNested(gVlModeSeams->awtDownloadTlm, pContext);
}
int32_t RunNcfix(void*, void* pContext, int32_t)
{
    return RunNested(gVlModeSeams->awtNcfix, pContext);
}

}  // namespace

// ---- FmAidingWhileTrackingMode ----

int32_t AidingWhileTrackingInitilize(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return FM_AWT_CANCELLED;
    VlAwtState& a = *VlAwtStateOf(p);
    // While this is 1, NotNcfixCond refuses search captures that start on a subframe boundary.
    a.trackingSessionFlag = 1;
    a.keepLastSnapStart = 1;
    return 0;
}

int32_t SatsCondForAiding(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    const VlModeRecord& m = *VlModeRecordOf(p);
    if (m.ultraHighSensitivity == 1 || m.track.outputFilterActive != 0) return 0;
    const AgpsAiding& list = p->snapRequest.aiding;
    uint32_t counted = 0;
    // The count is data from the list itself, so the loop is also capped at the array size.
    for (uint32_t i = 0; i < list.count && i < AGPS_AIDING_ENTRIES; ++i) {
        if ((list.entries[i].source & FM_AWT_SOURCE_COUNTED) != 0) ++counted;
    }
    // A factor of 0 or 1 admits whatever the satellite count, 2 admits only below the minimum, and
    // 3 or more refuses. With a minimum of 6, five counted entries admit and six refuse. Of the
    // navReset values only 1 refuses.
    const uint16_t factor = m.track.halfRangesFactor;
    const bool admits = factor <= 1 || (factor == 2 && counted < p->aidingFilterMinSats);
    return admits && p->navReset != 1 ? 1 : 0;
}

int32_t AidingWhileTrackingSMCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult)
{
    const VlAgpsData* p = Rec(pContext);
    // A cancelled cycle returns -22, which the failure row sends back to the cycle state. This
    // test then turns the repeat into termination.
    if (p == nullptr || Cancelled(p, previousResult)) return 0;
    return SatsCondForAiding(pUserData, pContext, jumpCount, previousResult) != 0 ? 1 : 0;
}

int32_t AidingWhileTrackingLoopTermination(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    // With an almanac still requested, the page 25 data is kept.
    if (p->almanacRequestMask.load() == 0) gVlModeSeams->clearAlmanacPage25Data(p, 1);
    CheckAndUpdateEphemerisDownloadList(p);
    VlAwtStateOf(p)->currentPage = 0;
    // Passed on unchanged, so the caller of the mode sees why the cycles ended, for instance -19
    // or -22.
    return previousResult;
}

// ---- AidingWhileTracking ----

int32_t PrepareFlags(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return FM_AWT_CANCELLED;
    VlAwtState& a = *VlAwtStateOf(p);
    // Sampled before the flag updates: with the NCFIX job still running this becomes 0, and no
    // second search capture is asked for.
    a.ncfixJobIdle = a.ncfixJobState.load() == 0 ? 1 : 0;
    VlDownloadChannelsOf(p)->captureSubframeIndex = 0;
    a.lastCaptureSubframe = 0;
    p->snapKind = 0;
    VlModeRecordOf(p)->loop.lastFixResult = 0;
    CalculateCurrentPage(p);
    CheckAndUpdateNcfixFlags(p);
    CheckAndUpdateEphemerisDownloadList(p);
    CheckAndUpdateSFamesFlags(p);
    // The TLM result becomes the result of the state, but the snap mask is still derived before
    // returning. The mask comes after the flag updates because it is what the clock schedules in
    // the next state. A negative result skips the clock and goes to recovery.
    const int32_t rc = CheckAndUpdateTlmFlags(p);
    CheckAndUpdateSnapMask(p);
    return rc;
}

int32_t CalculateMultiSnapsTime(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return FM_AWT_CANCELLED;
    const int32_t rc = gVlModeSeams->multiCallClock(p);
    // The mode machine repeats a failed cycle at once, so without this pause an invalid time would
    // make it spin.
    if (rc == FM_AWT_TIME_INVALID) VlTimeSleep(FM_AWT_TIME_RETRY_US);
    return rc;
}

int32_t CheckIfSubFrameRequired(VlAgpsData* pData, const AgpsTime* pStart, double offsetS, uint8_t flag)
{
    if (pData == nullptr || pStart == nullptr) return -1;
    // The lookup takes a snap request, so the start is wrapped in a local one and the live
    // snapRequest stays untouched.
    FmSnapRequest probe{};
    probe.startStamp = VlHardwareTimeRef{.ticks = 0,
                                         .week = pStart->week,
                                         .seconds = pStart->seconds,
                                         .nanoseconds = pStart->nanoseconds};
    AgpsTime at{};
    uint8_t index = 0;
    const int32_t rc = GetSubFrameStartTimeAndNumber(nullptr, &probe, offsetS, &at, &index);
    if (rc < 0) return rc;
    VlDownloadChannelState& c = *VlDownloadChannelsOf(pData);
    // The index is zero based, and its bound is tested before it is used on subframeDue. A start
    // of 18.8 s with an offset of -0.12 s gives 18.68 s, which is index 3: flag 1 gets -3, while
    // flag 0 is accepted if that subframe is due.
    if (index > FM_DL_MAX_SUBFRAME_INDEX || c.subframeDue[index] == 0) return -3;
    const bool kindMatches = flag != 0 ? index < 3 : index >= 3;
    if (!kindMatches) return -3;
    c.captureSubframeIndex = index;
    return rc;
}

int32_t NotEphemerisCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    // Null answers 1, because 0 would divert the cycle to a download.
    return p == nullptr ? 1 : SubframeCond(p, 1);
}

int32_t NotAlmanacCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    return p == nullptr ? 1 : SubframeCond(p, 0);
}

int32_t NotTlmCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 1;
    uint32_t index = 0;
    // A schedule row alone is not enough; the mask must also hold the TLM bit.
    if (!ScheduledWithinPeriod(p, FM_AWT_KIND_TLM, &index) || (p->multiSnapMask & FM_AWT_MASK_TLM) == 0) return 1;
    p->snapKind = FM_AWT_KIND_TLM;
    return 0;
}

int32_t NotNcfixCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 1;
    uint32_t index = 0;
    if (!ScheduledWithinPeriod(p, FM_AWT_KIND_NCFIX, &index) || (p->multiSnapMask & FM_AWT_MASK_NCFIX) == 0) return 1;
    VlAwtState& a = *VlAwtStateOf(p);
    // A search capture on a subframe boundary would cut the session's subframes.
    if (a.trackingSessionFlag == 1 && p->service.scheduleStamps[index].seconds % FM_AWT_SUBFRAME_S == 0) return 1;
    p->snapKind = FM_AWT_KIND_NCFIX;
    // Time and flag are recorded when the capture is chosen, before the Ncfix machine has run, so
    // they stand even if that machine fails. The flag makes the next cycle ask for kind 8 beside
    // kind 0.
    VlTimeSystemGet(&a.lastNcfixTime);
    a.downloadSnapTaken = 1;
    return 0;
}

int32_t ChooseTrackingSnapType(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return FM_AWT_CANCELLED;
    p->snapKind = FM_AWT_KIND_TRACKING;
    uint32_t first = 0;
    uint32_t after = 0;
    // Kind 8 replaces kind 0 only when both are scheduled and start in different whole seconds.
    // With kind 0 at 102 s and kind 8 at 101.68 s it is chosen; with both in second 101 kind 0
    // stays.
    const int32_t rc = VlAgpsGetSnapTypeIndex(p, FM_AWT_KIND_TRACKING, &first);
    if (rc >= 0 && VlAgpsGetSnapTypeIndex(p, FM_AWT_KIND_TRACKING_AFTER, &after) >= 0 &&
        p->service.scheduleStamps[first].seconds != p->service.scheduleStamps[after].seconds) {
        p->snapKind = FM_AWT_KIND_TRACKING_AFTER;
    }
    return rc;
}

int32_t AidingWhileTrackingTerminate(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    const VlModeSeams& s = *gVlModeSeams;
    VlTrackLoopRegion& l = VlModeRecordOf(p)->loop;
    VlJobsExecutorGetNumJobInQ(p->jobe, &l.jobeQueued);
    VlJobsExecutorGetNumJobInQ(p->jenf, &l.jenfQueued);
    s.updateHalfRangesFactor(p);
    p->multiSnapMask = 0;
    // From here the kind of the capture just made is gone, so whatever needs it must read it
    // earlier in the cycle.
    p->snapKind = FM_AWT_KIND_SERVICE_TIMED;
    // The decoding jobs set these bits while the cycle runs.
    std::atomic_ref<uint32_t> stored(l.requiredFlagsUpdate);
    for (const StoredTypeRefresh& r : kStoredTypeRefreshes) {
        if ((stored.load() & r.storedBit) == 0) continue;
        (s.*r.seam)(p);
        // Cleared after the refresh and one bit at a time, so bits of other types, or without a
        // row, such as 0x8000, remain.
        stored.fetch_and(~r.storedBit);
    }
    FmUpdateData(p);
    // The exit sets the cancel byte, so Cancelled must be evaluated after it: a cycle that came in
    // with 0 then leaves as -22.
    if ((l.exitRequestBits & 1) != 0) FmTrackingExit(p, p->snapHoldupRef);
    return Cancelled(p, previousResult) ? FM_AWT_CANCELLED : previousResult;
}

// ---- Machines ----

namespace {

// FmAidingWhileTrackingMode.
constexpr int16_t kModeCycle = 1;
constexpr int16_t kModeTermination = 2;
constexpr VlStateAction kInitRows[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kModeTermination}};
constexpr VlStateCondition kCycleCond[] = {{.cond = AidingWhileTrackingSMCond, .elseState = kModeTermination}};
// The tracking exit needs its own row because the general failure row repeats the cycle, which is
// how a single failed capture is survived.
constexpr VlStateAction kCycleRows[] = {{.result = FM_AWT_TRACKING_EXIT, .nextState = kModeTermination},
                                        {.result = VL_STATE_ANY_SUCCESS, .nextState = kModeCycle},
                                        {.result = VL_STATE_ANY_FAILURE, .nextState = kModeCycle}};
constexpr VlStateMachineState kModeStates[] = {
    VlHandlerState(AidingWhileTrackingInitilize, "AidingWhileTrackingInitilize", 0, nullptr, 1, kInitRows),
    VlMachineState(&kVlAidingWhileTrackingCycle, "AidingWhileTracking", 1, kCycleCond, 3, kCycleRows),
    VlHandlerState(AidingWhileTrackingLoopTermination, "AidingWhileTrackingLoopTermination"),
};

// AidingWhileTracking.
constexpr int16_t kEphSF = 4;
constexpr int16_t kAlmanacSF = 5;
constexpr int16_t kTlm = 6;
constexpr int16_t kNcfix = 7;
constexpr int16_t kRecovery = 8;
constexpr int16_t kTerminate = 9;
constexpr VlStateAction kToRecoveryOnFailure[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kRecovery}};
constexpr VlStateAction kToRecoveryAlways[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kRecovery},
                                               {.result = VL_STATE_ANY_SUCCESS, .nextState = kRecovery}};
// Needed for success as well: without a row SingleTrack would fall through to HandleEphSF, its
// neighbour in the array.
constexpr VlStateAction kToTerminateAlways[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kTerminate},
                                                {.result = VL_STATE_ANY_SUCCESS, .nextState = kTerminate}};
// A guard that returns 0 diverts to its elseState, so ChooseTrackingSnapType runs only when none
// of them finds its download due.
constexpr VlStateCondition kChooseConds[] = {{.cond = NotEphemerisCond, .elseState = kEphSF},
                                             {.cond = NotAlmanacCond, .elseState = kAlmanacSF},
                                             {.cond = NotTlmCond, .elseState = kTlm},
                                             {.cond = NotNcfixCond, .elseState = kNcfix}};
// The constants kEphSF to kTerminate are positions in this array and must be renumbered when a
// state is inserted or moved. States without rows fall through: Ncfix to recovery, recovery to
// termination.
constexpr VlStateMachineState kCycleStates[] = {
    VlHandlerState(PrepareFlags, "PrepareFlags", 0, nullptr, 1, kToRecoveryOnFailure),
    VlHandlerState(CalculateMultiSnapsTime, "CalculateMultiSnapsTime", 0, nullptr, 1, kToRecoveryOnFailure),
    VlHandlerState(ChooseTrackingSnapType, "ChooseTrackingSnapType", 4, kChooseConds),
    VlHandlerState(RunSingleTrack, "SingleTrack", 0, nullptr, 2, kToTerminateAlways),
    VlHandlerState(RunHandleEphSF, "HandleEphSF", 0, nullptr, 2, kToRecoveryAlways),
    VlHandlerState(RunHandleAlmanacSF, "HandleAlmanacSF", 0, nullptr, 2, kToRecoveryAlways),
    VlHandlerState(RunDownloadTlm, "DownloadTlm", 0, nullptr, 2, kToRecoveryAlways),
    VlHandlerState(RunNcfix, "Ncfix"),
    VlHandlerState(VlViaSeam<&VlModeSeams::handleHardwareRecovery>, "HandleHardwareRecovery"),
    VlHandlerState(AidingWhileTrackingTerminate, "AidingWhileTrackingTerminate"),
};

}  // namespace

// kModeStates above already takes this address. That works because the header declares the machine
// extern, which also gives this const object external linkage.
const VlStateMachine kVlAidingWhileTrackingCycle = {
    .name = "AidingWhileTracking", .pStates = kCycleStates, .numStates = std::size(kCycleStates)};
const VlStateMachine kVlAidingWhileTrackingMode = {
    .name = "FmAidingWhileTrackingMode", .pStates = kModeStates, .numStates = std::size(kModeStates)};
