/*
 * Runs one cycle of satellite tracking as a table of 23 states: build a capture request, send it,
 * compute a fix before or after the capture completes, then judge the cycle. Steps hand on a
 * result code; the rest travels in the VlAgpsData record and its mode record, chiefly
 * trackCycleCount, fixCycleCount, lastFixResult and exitAccumulator. Failures of the capture steps
 * jump to recovery and are then counted by UpdateFailureCounter, which absorbs them or picks the
 * start mode to leave for. Table order matters, because guards read and overwrite state that
 * neighbouring steps set.
 */
#include "engine/modes/tracking/single_track.h"

#include <algorithm>
#include <atomic>

#include "engine/core/aiding_lists.h"
#include "engine/core/mode_exits.h"
#include "engine/core/snap_service.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/tracking/adaptive_capture.h"
#include "engine/modes/tracking/tracking_aiming.h"
#include "engine/modes/tracking/tracking_mode.h"
#include "engine/modes/tracking/tracking_output.h"
#include "engine/modes/tracking/tracking_sensitivity.h"

namespace {

constexpr int32_t kCancelled = -22;
constexpr uint32_t kSecondsPerWeek = 604800;
constexpr uint32_t kNavResetAfterHdop = 4;
constexpr uint8_t kCorrelatorStrips = 1;
constexpr uint8_t kSamplePeriodMs = 2;
constexpr uint8_t kUltraRepetition = 60;
constexpr float kUltraStartOffsetS = 0.6f;
constexpr uint32_t kShortSnapKind = 8;
constexpr uint32_t kShortSnapMs = 256;
constexpr float kShortSnapOffsetS = 0.68f;
constexpr uint32_t kCoarseStepMs = 512;
constexpr uint32_t kCoarseMaxMs = 4096;
constexpr uint32_t kCoarseSetEntries = 6;
constexpr uint32_t kNarrowAfterCycles = 20;

// A null context comes through as null, so callers test the result before they touch the record.
VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

// Either source is enough: a step that already saw the cancel hands on -22, and modeCancel catches
// one raised between steps.
bool Cancelled(const VlAgpsData* p, int32_t prev)
{
    return prev == kCancelled || p->modeCancel == 1;
}

// Kinds whose code windows the exit table never changes.
bool FixedWindowKind(uint32_t kind)
{
    return kind == 1 || kind == 2 || kind == 3 || kind == 10;
}

// Both counters must have advanced before a cycle counts as settled, so zeroing one of them is
// enough to undo that for the two fix guards.
uint32_t MinCycles(const VlModeRecord& m)
{
    return std::min(m.track.trackCycleCount, m.loop.fixCycleCount);
}

}  // namespace

// Works like a leaky bucket: two or fewer satellites fill the accumulator in proportion to elapsed
// time, three drain it, four or more empty it. Reaching the limit first widens the code windows
// step by step and, at the widest permitted step, returns 0. A null argument gives -1, which
// SingleTrackCheckCriteria does not treat as leaving.
int32_t UpdateExitTrackTable(VlAgpsData* pData, uint32_t* pAccumulator, const NavFixRecord* pFix, uint32_t period)
{
    if (pData == nullptr || pAccumulator == nullptr || pFix == nullptr) return -1;
    VlModeRecord& m = *VlModeRecordOf(pData);
    VlTrackingRegion& t = m.track;
    VlTrackLoopRegion& l = m.loop;
    // The factor also indexes FM_EXIT_THRESHOLDS, so it is held within that table's four entries.
    const uint32_t steps = std::clamp<uint32_t>(t.halfRangesFactor, 1, 4);
    uint32_t limit = 0;
    // Limits add up because the accumulator is not reset on widening: factor 1 gives 300, factor 2
    // gives 300 + 600 = 900.
    for (uint32_t i = 0; i < steps; ++i) limit += FM_EXIT_THRESHOLDS[i];
    uint32_t scale = period > 9 ? period / 10 : 1;
    // The hold-off is reduced by the plain scale before doubling. With period 30, a hold-off of 30
    // drops to 27 and this update then weighs 6 instead of 3.
    if (l.exitHoldOff != 0) {
        l.exitHoldOff = static_cast<uint8_t>(l.exitHoldOff > scale ? l.exitHoldOff - scale : 0);
        scale *= 2;
    }
    // An exitLastSecond of 0 means there was no earlier update, so the first one counts as a
    // single second instead of the whole time since the week began.
    const uint32_t second = pData->currentResults.time.seconds;
    uint32_t dt = 1;
    if (l.exitLastSecond != 0) {
        // Across the week rollover the second of week starts again from 0.
        dt = second >= l.exitLastSecond ? second - l.exitLastSecond : second + kSecondsPerWeek - l.exitLastSecond;
    }
    l.exitLastSecond = second;
    uint32_t& acc = *pAccumulator;
    // A negative count would index before the weight array, so it is treated as no satellites.
    const int32_t used = std::max<int32_t>(pFix->satsUsed, 0);
    if (used <= 2) {
        acc += pData->exitFilterWeight[used] * scale * dt;
    } else if (used == 3) {
        // A third of the current step's own threshold is taken off, 100 at factor 1 and 200 at
        // factor 2. The comparison comes before the subtraction because the accumulator is
        // unsigned and would wrap.
        const uint32_t amount = FM_EXIT_THRESHOLDS[steps - 1] / 3;
        acc = pData->navReset == kNavResetAfterHdop || acc <= amount ? 0 : acc - amount;
    } else {
        acc = 0;
    }
    // Narrowing goes straight back to 1 from any factor. An active output filter blocks it unless
    // navReset holds the after-HDOP value, and forced few-satellite windows block it in either
    // case.
    if (acc == 0 && (t.outputFilterActive == 0 || pData->navReset == kNavResetAfterHdop) && t.fewSatsWideWindows == 0 &&
        !FixedWindowKind(pData->snapKind)) {
        t.halfRangesFactor = 1;
    }
    // Fixed-window kinds have still been accumulated above; they merely cannot act on the total
    // here.
    if (acc < limit || FixedWindowKind(pData->snapKind)) return 1;
    if (t.halfRangesFactor >= pData->active.maxHalfRangesFactor) return 0;
    ++t.halfRangesFactor;
    // Forced wide windows are released once the factor passes 2, so a later empty accumulator can
    // narrow them again.
    if (t.fewSatsWideWindows != 0 && t.halfRangesFactor > 2) t.fewSatsWideWindows = 0;
    return 1;
}

// Builds the request in layers, where later blocks override earlier ones: normal or ultra settings
// first, then the short kind, then the start-solution length, then the schedule. It must run first
// in the cycle, since it clears lastFixResult, which the judging steps read at the end.
int32_t SingleTrackPrepareSnap(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlModeRecord& m = *VlModeRecordOf(p);
    VlTrackingRegion& t = m.track;
    VlTrackLoopRegion& l = m.loop;
    FmSnapRequest& r = p->snapRequest;
    const uint8_t period = static_cast<uint8_t>(p->active.trackPeriod & 0xFF);
    // This is the request's own snapKind and stays at 1; the branches below test the separate
    // p->snapKind.
    r.snapKind = kCorrelatorStrips;
    p->blockCounter = 0;
    r.phaseOffset = 0.0f;
    r.snapLength = p->active.snapDuration;
    r.blockLength = 0;
    l.lastFixResult = 0;
    r.geometry.corr.timeSampleMs = kSamplePeriodMs;
    // Narrow gates need every condition to hold, and the cycle test is strict: 20 cycles still use
    // 15 gates, 21 use 9.
    const bool narrow = l.firstCoherentPending == 0 && t.exitAccumulator == 0 && t.fewSatsWideWindows == 0 &&
                        t.trackCycleCount > kNarrowAfterCycles && p->idleOn == 0 && m.ultraHighSensitivity == 0;
    r.geometry.corr.rangeGates = narrow ? FM_TRACK_RANGE_GATES_NARROW : FM_TRACK_RANGE_GATES_WIDE;
    // Ultra mode alone is not enough; without the ultra kind or a period of 60 the capture is
    // capped at 512 ms like a normal one.
    if (m.ultraHighSensitivity != 0 && (p->snapKind == FM_SNAP_KIND_ULTRA || period == kUltraRepetition)) {
        t.requestRepetition = kUltraRepetition;
        r.snapLength = FM_TRACK_SNAP_ULTRA_MS;
        t.requestIntegrationMs = FM_TRACK_SNAP_ULTRA_MS;
        r.phaseOffset = kUltraStartOffsetS;
    } else {
        // requestIntegrationMs is left alone on this path and keeps the value from an earlier
        // request.
        t.requestRepetition = period;
        r.snapLength = std::min(r.snapLength, FM_TRACK_SNAP_MAX_HIGH_MS);
    }
    if (p->snapKind == kShortSnapKind) {
        r.snapLength = kShortSnapMs;
        t.requestIntegrationMs = kShortSnapMs;
        t.requestRepetition = 1;
        r.phaseOffset = kShortSnapOffsetS;
    }
    if ((p->stateFlags.load() & FM_STATE_START_SOLUTION) != 0) {
        const RawResults& set = p->currentResults;
        // Takes the sixth shortest integration length, or the longest when fewer than six
        // measurements exist.
        const int32_t found = SortAndGetIntegLengthByIndex(&set, std::min<uint32_t>(set.count, kCoarseSetEntries));
        uint32_t length = found > 0 ? static_cast<uint32_t>(found) : 0;
        // Rounds up to whole 512 ms steps: 600 becomes 1024, while 4500 becomes 4608 and the next
        // line limits it to 4096.
        length = (length + kCoarseStepMs - 1) / kCoarseStepMs * kCoarseStepMs;
        length = std::clamp(length, kCoarseStepMs, kCoarseMaxMs);
        // Applied after the clamp, so a coherent length above 4096 would win over that maximum.
        length = std::max<uint32_t>(length, t.coherentIntegrationLength);
        r.snapLength = length;
        t.requestIntegrationMs = static_cast<uint16_t>(length);
    }
    r.gridPeriod = t.requestRepetition;
    bool scheduled = true;
    if (p->multiSnapMask != 0) {
        uint32_t index = 0;
        if (VlAgpsGetSnapTypeIndex(p, p->snapKind, &index) >= 0 && index < kFmScheduledKinds) {
            r.startStamp = p->service.scheduleStamps[index];
            p->snapStartDelayMs = p->service.scheduleLeadMs[index];
        } else {
            // A kind without a schedule slot has no start time to derive data bits from, so the
            // type stays FM_DATA_BITS_NONE.
            scheduled = false;
        }
    }
    t.dataBitsType = FM_DATA_BITS_NONE;
    if (scheduled) DataBitsType(p, r.startStamp.week, r.startStamp.seconds, r.startStamp.nanoseconds);
    return gVlModeSeams->powerDownUp(p, r.clockDrift, 1);
}

int32_t SingleTrackRequestSnap(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    return FmRequestSnap(p, 1, SingleTrackAidingHelper);
}

// Lets the fix run ahead of the capture once both cycle counters are at least 2. The decision is
// stored in preSnapFixDone before the failed-step check, so that check can veto the run without
// changing the stored value.
int32_t PreSnapProcessCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    VlModeRecord& m = *VlModeRecordOf(p);
    VlTrackLoopRegion& l = m.loop;
    uint8_t run = 0;
    // The skip flag is used up here whatever the counters say, so it costs exactly one early fix.
    if (l.skipPreSnapFixOnce == 1) {
        l.skipPreSnapFixOnce = 0;
    } else {
        run = MinCycles(m) > 1 ? 1 : 0;
    }
    l.preSnapFixDone = run;
    // After a failed step the fix waits for this cycle's own capture.
    if ((p->stateFlags.fetch_and(~FM_STATE_STEP_FAILED) & FM_STATE_STEP_FAILED) != 0) return 0;
    return run;
}

// Returns 0 to swallow the failed early fix. Zeroing trackCycleCount makes PostSnapProcessCond
// accept later in this same cycle, so the fix is tried again with the new capture.
int32_t SwitchToPostProcessingOnFailure(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (previousResult < 0) VlModeRecordOf(p)->track.trackCycleCount = 0;
    return 0;
}

// Complements PreSnapProcessCond: a minimum count of 0 computes the fix after the capture, 2 or
// more before it, and at exactly 1 both guards decline.
int32_t PostSnapProcessCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    VlModeRecord& m = *VlModeRecordOf(p);
    const int32_t run = MinCycles(m) == 0 ? 1 : 0;
    // Overwrites what the pre-capture guard stored, so readers after this state see the inverse of
    // this decision.
    m.loop.preSnapFixDone = run == 1 ? 0 : 1;
    return run;
}

// Guards return 0 on a null context, which skips their handler, whereas handlers return -1.
int32_t FirstCoherentSnapSanityCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/,
                                    int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    const VlTrackLoopRegion& l = VlModeRecordOf(p)->loop;
    return l.setNonCoherent == 0 && l.firstCoherentPending == 1 ? 1 : 0;
}

// Until this clears the pending flag, SingleTrackPrepareSnap keeps the wide range gates.
int32_t FirstCoherentSnapSanity(void* /*pUserData*/, void* pContext, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlModeRecordOf(p)->loop.firstCoherentPending = 0;
    return 0;
}

int32_t EphemerisBitsVerificationCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/,
                                      int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    return IsSnapEphemerisBitsVerification(p) == 1 && p->snapRequest.snapLength >= FM_EPH_BITS_MIN_SNAP_MS ? 1 : 0;
}

// Turns the cycle into one result. An earlier failure is kept; otherwise the fix result replaces
// it, and the failure streak ends when that is not negative. The exit table is updated for failed
// cycles that get here too, and its verdict to leave outranks either result.
int32_t SingleTrackCheckCriteria(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlModeRecord& m = *VlModeRecordOf(p);
    if (previousResult >= 0) {
        previousResult = m.loop.lastFixResult;
        if (previousResult >= 0) m.loop.trackFailCount = 0;
    }
    const int32_t stay = UpdateExitTrackTable(p, &m.track.exitAccumulator, &p->currentFix, p->active.trackPeriod);
    return stay == 0 ? kFmModeExit : previousResult;
}

// Decides whether the loop goes on, testing in order: HOW failures, this cycle's result, rejected
// fixes. Each exit leaves at once, so a HOW exit neither counts the cycle nor saves parameters. An
// absorbed failure returns 0 and tracking continues.
int32_t UpdateFailureCounter(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    const VlModeSeams& s = *gVlModeSeams;
    VlTrackLoopRegion& l = VlModeRecordOf(p)->loop;
    // The HOW verification's jobs count their failures while this runs.
    const std::atomic_ref<uint32_t> failures(l.howVerifyFailCount);
    if (failures.load() > FM_HOW_FAIL_LIMIT) {
        ExitToAutonomous(p);
        failures.store(0);
        return kFmModeExit;
    }
    if (previousResult >= 0 && l.lastFixResult >= 0) {
        if (p->modeCancel != 1) {
            uint8_t down = 0;
            // A failed power query counts as powered up, which selects source 2.
            const bool poweredDown = s.isPowerDown(p, &down) >= 0 && down != 0;
            s.checkAndSaveInitialParams(p, poweredDown ? 1 : 2);
        }
    } else {
        ++l.trackFailCount;
        // The step's own failure takes precedence over the fix result. If either choice is
        // kFmModeExit, the loop leaves without waiting for the sixth failure in a row.
        const int32_t failure = previousResult < 0 ? previousResult : l.lastFixResult;
        if (l.trackFailCount > FM_TRACK_FAIL_LIMIT || failure == kFmModeExit) {
            ExitToHotStart(p);
            return kFmModeExit;
        }
    }
    // Also reached after an absorbed failure, so rejected fixes can end tracking in a cycle that
    // counted only as its first failure.
    uint32_t rejected = 0;
    if (s.navRejectedFixCount(p, &rejected) >= 0 && rejected > FM_REJECTED_FIX_LIMIT) {
        ExitToUnifiedColdStart(p);
        return kFmModeExit;
    }
    return 0;
}

// Passes the result through unchanged, so an exit decided earlier becomes the result of the whole
// machine run.
int32_t SingleTrackTerminate(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlModeRecord& m = *VlModeRecordOf(p);
    const bool valid = m.loop.lastFixResult >= 0 && p->currentFix.status == 0;
    // The first valid fix starts a counter; after that it advances in failed cycles too, until
    // something sets it back to 0.
    if (m.track.trackCycleCount != 0 || valid) ++m.track.trackCycleCount;
    if (m.loop.fixCycleCount != 0 || valid) ++m.loop.fixCycleCount;
    return previousResult;
}

// ---- The machine ----

namespace {

// Positions in kSingleTrackStates, counted from 0. The elseState numbers below are positions as
// well, so inserting or moving a row means renumbering them all.
constexpr int16_t kRecoveryIndex = 19;
constexpr int16_t kTerminateIndex = 22;

constexpr VlStateAction kFailOrCancel[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kRecoveryIndex},
                                           {.result = kCancelled, .nextState = kTerminateIndex}};
constexpr VlStateAction kFail[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kRecoveryIndex}};

// Where a guard refuses, elseState names the state to go on with. PreSnapProcessCond skips two
// rows, because the fallback handler makes sense only after an early fix.
constexpr VlStateCondition kAdaptiveCond[] = {{.cond = AdaptiveSnapLengthCond, .elseState = 2}};
constexpr VlStateCondition kPreCond[] = {{.cond = PreSnapProcessCond, .elseState = 5}};
constexpr VlStateCondition kSwitchCond[] = {{.cond = SwitchSensitivityCond, .elseState = 9}};
constexpr VlStateCondition kMinus160Cond[] = {{.cond = VlGuardViaSeam<&VlModeSeams::minus160Cond>, .elseState = 10}};
constexpr VlStateCondition kSanityCond[] = {{.cond = FirstCoherentSnapSanityCond, .elseState = 11}};
constexpr VlStateCondition kBitsCond[] = {{.cond = EphemerisBitsVerificationCond, .elseState = 12}};
constexpr VlStateCondition kElevationCond[] = {
    {.cond = VlGuardViaSeam<&VlModeSeams::filterByElevationCond>, .elseState = 13}};
constexpr VlStateCondition kHdopCond[] = {{.cond = CheckHDopResetReqCond, .elseState = 16}};
constexpr VlStateCondition kResetCond[] = {{.cond = RequestNavResetCond, .elseState = 17}};
constexpr VlStateCondition kPostCond[] = {{.cond = PostSnapProcessCond, .elseState = 18}};
constexpr VlStateCondition kAlmanacCond[] = {
    {.cond = VlGuardViaSeam<&VlModeSeams::checkAlmanacCond>, .elseState = kTerminateIndex}};

// SwitchSensitivity's user data 1: the check runs in the single-track loop.
// A non-null address stands for it (the handler only tests for non-null).
constexpr char kUserDataOne[] = "1";

// Rows without a failure action let a negative result reach the next handler, which
// SwitchToPostProcessingOnFailure and SingleTrackCheckCriteria depend on.
const VlStateMachineState kSingleTrackStates[] = {
    VlHandlerState(SingleTrackPrepareSnap, "SingleTrackPrepareSnap", 0, nullptr, 2, kFailOrCancel),
    VlHandlerState(AdaptiveSnapAdjustLength, "AdaptiveSnapAdjustLength", 1, kAdaptiveCond),
    VlHandlerState(SingleTrackRequestSnap, "SingleTrackRequestSnap", 0, nullptr, 2, kFailOrCancel),
    VlHandlerState(VlViaSeam<&VlModeSeams::singleTrackNavSolution>, "SingleTrackNavSolution", 1, kPreCond),
    VlHandlerState(SwitchToPostProcessingOnFailure, "SwitchToPostProcessingOnFailure"),
    VlHandlerState(FmServiceSnapWait, "FmServiceSnapWait", 0, nullptr, 1, kFail),
    VlHandlerState(CheckSnapHoldupTime, "CheckSnapHoldupTime", 0, nullptr, 1, kFail),
    VlHandlerState(VlViaSeam<&VlModeSeams::singleTrackStc>, "SingleTrackSTC", 0, nullptr, 1, kFail),
    VlHandlerState(SwitchSensitivity, "SwitchSensitivity", 1, kSwitchCond, 1, kFail, const_cast<char*>(kUserDataOne)),
    VlHandlerState(VlViaSeam<&VlModeSeams::minus160>, "Minus160", 1, kMinus160Cond, 1, kFail),
    VlHandlerState(FirstCoherentSnapSanity, "FirstCoherentSnapSanity", 1, kSanityCond, 1, kFail),
    VlHandlerState(VlViaSeam<&VlModeSeams::sendVerifyEphBitsJob>, "SendVerifyEphBitsJob", 1, kBitsCond, 1, kFail),
    VlHandlerState(VlViaSeam<&VlModeSeams::filterByElevation>, "FilterByElevation", 1, kElevationCond),
    VlHandlerState(AdaptiveSnapGetData, "AdaptiveSnapGetData"),
    VlHandlerState(VlViaSeam<&VlModeSeams::lookForNewSatsAbove>, "LookForNewSatsAbove"),
    VlHandlerState(CheckHDopResetReq, "CheckHDopResetReq", 1, kHdopCond, 1, kFail),
    VlHandlerState(RequestNavReset, "RequestNavReset", 1, kResetCond, 1, kFail),
    VlHandlerState(VlViaSeam<&VlModeSeams::singleTrackNavSolution>, "SingleTrackNavSolution", 1, kPostCond, 1, kFail),
    VlHandlerState(SingleTrackCheckCriteria, "SingleTrackCheckCriteria"),
    VlHandlerState(HandleHardwareRecovery, "HandleHardwareRecovery"),
    VlHandlerState(UpdateFailureCounter, "UpdateFailureCounter"),
    VlHandlerState(VlViaSeam<&VlModeSeams::checkAlmanac>, "CheckAndUpdateAlmanacData", 1, kAlmanacCond),
    VlHandlerState(SingleTrackTerminate, "SingleTrackTerminate"),
};
// Catches an added or removed row, but not two rows that changed places.
static_assert(sizeof kSingleTrackStates / sizeof kSingleTrackStates[0] == kTerminateIndex + 1);

}  // namespace

const VlStateMachine kVlSingleTrackMachine = {.name = "SingleTrack", .pStates = kSingleTrackStates, .numStates = 23};
