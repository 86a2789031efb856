/*
 * Runs long captures alongside normal tracking, as state tables plus the handlers they name. An
 * outer machine fills p->snapRequest, asks the mode seams for the capture, loops an inner machine
 * once per 512 ms block and finally queues the claimed strip slots on p->jobe. Handlers share
 * state through the request, the tracking loop flags and VlAwtState, which carries the block
 * index, the current strip and the clock bias summed over the blocks. RequestSnap holds the log's
 * flushing; the job step releases it, or failing that the next request does. Jump targets in the
 * tables are array positions, so inserting a state means renumbering them.
 */
#include "engine/modes/aiding_while_tracking/awt_download.h"

#include <algorithm>
#include <cstdio>

#include "engine/core/engine_messages.h"
#include "engine/core/mode_exits.h"
#include "engine/dsp/clock_bias.h"
#include "engine/hardware/hardware_time.h"
#include "engine/modes/aiding_while_tracking/awt_block_detect.h"
#include "engine/modes/aiding_while_tracking/awt_download_fix.h"
#include "engine/modes/aiding_while_tracking/awt_state.h"
#include "engine/modes/aiding_while_tracking/download_channels.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/tracking/tracking_fix.h"
#include "engine/modes/tracking/tracking_mode.h"
#include "engine/modes/tracking/tracking_sensitivity.h"
#include "engine/runtime/log.h"
#include "engine/runtime/gps_time.h"

namespace {

// This result is passed on: Cancelled() also looks for it in previousResult, so a handler that
// follows a cancelled one gives up even when modeCancel no longer reads 1.
constexpr int32_t kCancelled = -22;
constexpr int32_t kBadSubframe = -8;
constexpr uint8_t kCorrelatorStrips = 1;
constexpr uint8_t kSampleGeometry = 1;
constexpr uint32_t kNsPerMs = 1000000;
constexpr uint32_t kNsMax = 999999999;
constexpr uint32_t kWeekSeconds = 604800;

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

bool Cancelled(const VlAgpsData* p, int32_t previousResult)
{
    return previousResult == kCancelled || p->modeCancel.load() == 1;
}

// Keeps the two copies of the block number equal. They are written when a request is filled and
// again by the loop conditions, so a handler inside a block can read either.
void SetBlock(VlAgpsData* p, uint32_t index)
{
    VlAwtStateOf(p)->blockIndex = static_cast<uint16_t>(index);
    p->blockCounter = static_cast<uint16_t>(index);  // the core's first-block check reads it
}

// May be called on any path and more than once: the flag is cleared with the resume, so one
// successful suspend gets exactly one resume.
void ResumeLogFlushing(VlAgpsData* p)
{
    VlAwtState& a = *VlAwtStateOf(p);
    if (a.logFlushHeld == 0) return;  // a resume without its suspend would unbalance the log
    a.logFlushHeld = 0;
    VlLogFlushResume();
}

}  // namespace

namespace vlawt {

// The request of a download capture; the channels come later from the
// capture's aiding helper.
int32_t FillRequest(VlAgpsData* p, uint32_t lengthMs, uint32_t kind)
{
    ResumeLogFlushing(p);  // a capture that ended before its jobs left it held
    FmSnapRequest& r = p->snapRequest;
    VlTrackingRegion& t = VlModeRecordOf(p)->track;
    r.snapKind = kCorrelatorStrips;
    r.snapLength = lengthMs;
    r.blockLength = FM_AWT_BLOCK_MS;
    // Capped at one block, because the fix correlates block by block: a snapDuration of 1000 gives
    // 512, one of 200 stays 200. DetectSatellitesForNavSolution uses it as its non-coherent
    // length.
    t.requestIntegrationMs = static_cast<uint16_t>(std::min<uint32_t>(p->active.snapDuration, FM_AWT_BLOCK_MS));
    t.requestRepetition = FM_AWT_REPETITION;
    r.gridPeriod = FM_AWT_REPETITION;
    r.geometry.corr.timeSampleMs = FM_AWT_SPAN_MS;
    r.sampleSize = kSampleGeometry;
    r.normalisation = 0;  // no AGC parameter
    VlAwtState& a = *VlAwtStateOf(p);
    // The previous capture's loop leaves the index one past its last block, so it has to go back
    // to 0 here.
    SetBlock(p, 0);
    std::fill(std::begin(a.lastDetection), std::end(a.lastDetection), SVDataCoarse{});
    // With no multi-snap schedule the start stamp and the start delay keep the values they already
    // have.
    if (p->multiSnapMask == 0) return 0;
    uint32_t index = 0;
    const int32_t rc = VlAgpsGetSnapTypeIndex(p, kind, &index);
    // The index is checked against the schedule tables before use. Outside them the start and lead
    // stay unchanged and the lookup's result is still returned.
    if (rc >= 0 && index < kFmScheduledKinds) {
        r.startStamp = p->service.scheduleStamps[index];
        // SnapWait adds this lead to its timeout, so stamp and delay have to come from the same
        // row.
        p->snapStartDelayMs = p->service.scheduleLeadMs[index];
    }
    return rc;
}

}  // namespace vlawt

namespace {

// The user data is a struct holding the helper, not the helper itself, since C++ does not
// guarantee that a function pointer survives a trip through void*.
FmAidingHelper HelperOf(void* userData)
{
    const auto* ref = static_cast<const vlawt::VlAwtHelperRef*>(userData);
    return ref != nullptr ? ref->helper : nullptr;
}


// Queues a filled slot on "JOBE". A refused slot goes back to free: left
// queued it would never be run nor found again, and 18 such slots would stop
// every later download.
int32_t PostSlot(VlAgpsData* p, FmStripJobSlot& slot, uint8_t type)
{
    slot.job.type = type;
    slot.job.priority = FM_AWT_JOB_PRIORITY;
    slot.job.cancel = 0;
    // Set before the add, so that nothing here writes the state of a job the executor has already
    // accepted.
    slot.job.state = VL_JOB_STATE_QUEUED;
    // A missing executor counts as a refusal, so the slot is freed in that case too.
    const int32_t rc = p->jobe != nullptr ? VlJobsExecutorAdd(p->jobe, &slot.job) : -1;
    if (rc < 0) slot.job.state = VL_JOB_STATE_FREE;
    return rc;
}

}  // namespace

namespace vlawt {

// Serves both the ephemeris and the almanac machine. It leaves captureSubframeIndex as it finds
// it, unlike the TLM variant, which sets its own.
int32_t PrepareSnap(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    return FillRequest(p, FM_AWT_SUBFRAME_SNAP_MS, FM_AWT_KIND_SUBFRAME);
}

int32_t DownloadTlmPrepareSnap(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    // SnapWait prints this index in its status message, so it must be in place before the first
    // block arrives.
    VlDownloadChannelsOf(p)->captureSubframeIndex = FM_AWT_TLM_CAPTURE_INDEX;
    return FillRequest(p, FM_AWT_TLM_SNAP_MS, FM_AWT_KIND_TLM);
}

int32_t RequestSnap(void* pUserData, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    const int32_t rc = gVlModeSeams->requestSnap(p, 1, HelperOf(pUserData));
    // A request that succeeds but leaves snapKind at 0 also returns here: the log is not held and
    // no download flag is set.
    if (rc < 0 || p->snapKind == 0) return rc;
    VlAwtState& a = *VlAwtStateOf(p);
    // The jobs of this capture are posted before the log writes again.
    const int32_t suspended = VlLogFlushSuspend();
    // Only a suspend that worked is noted, because ResumeLogFlushing takes this flag as proof that
    // there is something to undo.
    if (suspended >= 0) a.logFlushHeld = 1;
    a.lastCaptureSubframe = VlDownloadChannelsOf(p)->captureSubframeIndex;
    a.downloadSnapTaken = 1;
    VlModeRecordOf(p)->loop.skipPreSnapFixOnce = 1;
    return suspended;
}

// Does not hold the log or record lastCaptureSubframe as RequestSnap does. The resume in
// ProcessTlmJob then finds logFlushHeld at 0, since FillRequest released any older hold.
int32_t RequestSnapOnHow(void* pUserData, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    const int32_t rc = gVlModeSeams->requestSnap(p, 1, HelperOf(pUserData));
    VlAwtStateOf(p)->downloadSnapTaken = 1;
    return rc;
}

// Guards the deferred fix: 1 runs DisableBiasNavSolution, 0 goes to the dummy state. The
// step-failed flag is tested and cleared in one atomic operation, so a failure drops one deferred
// fix and not the later ones.
int32_t AWTPreSnapProcessCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    VlTrackLoopRegion& l = VlModeRecordOf(p)->loop;
    const uint8_t done = l.preSnapFixDone;
    if (done != 0) l.skipPreSnapFixOnce = 1;
    // After a failed step the deferred fix is dropped.
    if ((p->stateFlags.fetch_and(~FM_STATE_STEP_FAILED) & FM_STATE_STEP_FAILED) != 0) return 0;
    return done != 0 ? 1 : 0;
}

// Guards the block loop, with the jump count as block number. 5320 ms in blocks of 512 gives
// numbers 0 to 10, so count 11 ends the loop and leads to the job step, as a hardware abort does.
int32_t ProcessBlockSMCond(void* /*pUserData*/, void* pContext, int32_t jumpCount, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    // A cancel also goes to the job step, which releases the log before it returns kCancelled.
    if (p == nullptr || Cancelled(p, previousResult)) return 0;
    if (jumpCount < 0) return 0;
    // Stored before the range test, so after a full capture the index reads 11 and not 10.
    SetBlock(p, static_cast<uint32_t>(jumpCount));
    return static_cast<uint32_t>(jumpCount) <= FM_AWT_LAST_SUBFRAME_BLOCK && p->service.hwAbort == 0 ? 1 : 0;
}

// The TLM loop runs blocks 0 to 2 (1344 ms). It has no cancel test of its own; SnapWait notices a
// cancel on the next block.
int32_t ProcessTlmBlocksCond(void* /*pUserData*/, void* pContext, int32_t jumpCount, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || jumpCount < 0) return 0;
    SetBlock(p, static_cast<uint32_t>(jumpCount));
    return static_cast<uint32_t>(jumpCount) <= FM_AWT_LAST_TLM_BLOCK ? 1 : 0;
}

int32_t ProcessJobs(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    ResumeLogFlushing(p);  // also after a cancel: the log must not stay held
    if (Cancelled(p, previousResult)) return kCancelled;
    VlAwtState& a = *VlAwtStateOf(p);
    // Only the first failure is kept, but the loop goes on, so one refused slot does not strand
    // the slots behind it.
    int32_t first = 0;
    for (int32_t i = 0; i < FM_STRIP_SLOTS; ++i) {
        FmStripJobSlot& slot = p->strips.slots[i];
        // Claimed means taken during the block loop and not yet posted. Slots that are free,
        // queued or running are left alone.
        if (slot.job.state.load() != FM_STRIP_SLOT_CLAIMED) continue;
        const uint8_t index = a.slotHeaders[i].subframeIndex;
        int32_t rc = kBadSubframe;  // such a slot stays unposted
        // The subframe index, 0 to 4, is used directly as the job type; the TLM job's type 6 lies
        // outside that range.
        if (index <= FM_AWT_MAX_SUBFRAME_JOB) rc = PostSlot(p, slot, index);
        if (rc < 0 && first == 0) first = rc;
    }
    return first;
}

int32_t ProcessTlmJob(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    ResumeLogFlushing(p);  // also after a cancel: the log must not stay held
    if (Cancelled(p, previousResult)) return kCancelled;
    VlAwtState& a = *VlAwtStateOf(p);
    int32_t first = 0;
    for (int32_t i = 0; i < FM_STRIP_SLOTS; ++i) {
        FmStripJobSlot& slot = p->strips.slots[i];
        if (slot.job.state.load() != FM_STRIP_SLOT_CLAIMED) continue;
        // Three blocks is the whole TLM capture, so a slot that missed even one block is given
        // back. A counter of 2 is freed, 3 is posted.
        if (a.slotHeaders[i].blockCounter < FM_AWT_TLM_MIN_BLOCKS) {
            slot.job.state = VL_JOB_STATE_FREE;  // too short to hold the TLM word
            continue;
        }
        const int32_t rc = PostSlot(p, slot, FM_AWT_JOB_TLM);
        if (rc < 0 && first == 0) first = rc;
    }
    return first;
}

// Applies the clock bias that NavSolution summed over the capture's blocks to the engine time in
// one step. It has no cancel test, and a capture without a successful fix adds zero.
int32_t UpdateBias(void* /*pUserData*/, void* pContext, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlAwtState& a = *VlAwtStateOf(p);
    // The time messages set the engine time from the communication threads.
    const VlAgpsLockScope lock(p->service.timeLock);
    AgpsTime t = VlModeGpsTime(p->engineTime);
    ClkAddBiasNS(&t, a.captureBiasNs);
    p->engineTime.week = t.week;
    p->engineTime.seconds = t.seconds;
    p->engineTime.nanoseconds = t.nanoseconds;
    // Cleared once applied, or the next capture would add the same bias a second time.
    a.captureBiasNs = 0;
    return 0;
}

int32_t SnapWait(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlAwtState& a = *VlAwtStateOf(p);
    const FmSnapRequest& r = p->snapRequest;
    // One block's length plus the scheduled lead plus the margin: a lead of 300 ms gives 812 ms
    // plus the margin. Without the lead, a capture scheduled ahead could time out before its first
    // block is complete.
    const uint32_t timeout = r.blockLength + p->snapStartDelayMs + kFmSnapWaitMarginMs;
    const void* data = nullptr;
    const int32_t rc = gVlModeSeams->waitSnapBlock(p, timeout, a.blockIndex, &data);
    // Taken as soon as the wait ends, before the status message, so the time spent sending that is
    // not included.
    VlTimeGetMarker(&p->service.captureMarker);
    // One status message per capture, on its first block, even if the wait failed. Index 1 reads
    // "FN, 01".
    if (a.blockIndex == 0) {
        char text[VLAGPS_STATUS_TEXT_SIZE];
        std::snprintf(text, sizeof text, "FN, %02d", static_cast<int>(VlDownloadChannelsOf(p)->captureSubframeIndex));
        VlAgpsSendStatus(p, text);
    }
    // Cleared after a failed wait, so that no later step correlates the previous block's data as
    // if it were this one's.
    a.blockStrip = rc >= 0 ? static_cast<const uint8_t*>(data) : nullptr;
    return rc;
}

// trackPeriod counts tenths of a second and two blocks last about one second. A period of 10 gives
// n = 2 and a fix on blocks 0, 2, 4 and so on; 25 is rounded down to 2 s, n = 4, blocks 0, 4 and
// 8. Block 0 gets its fix whatever the period.
int32_t ProcessEveryTrackingPeriodCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/,
                                       int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    const uint32_t n = 2u * (p->active.trackPeriod / 10u);
    // A period below one second would divide by zero: every block gets its fix.
    if (n == 0) return 1;
    return VlAwtStateOf(p)->blockIndex % n == 0 ? 1 : 0;
}

// Moves the start stamp on by one block, so that the next block's correlation and fix work with
// that block's own start. The tables also come here after a failed detection; skipping it would
// leave every later block's time one block behind.
int32_t PredictNextBlockSnapTime(void* /*pUserData*/, void* pContext, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlHardwareTimeRef& s = p->snapRequest.startStamp;
    const uint32_t length = p->snapRequest.blockLength;
    // The stamp stays a pair: the block's own ticks go with its GPS time, or
    // a block's fix would re-stamp the calibration a block length off.
    if (p->hardware != nullptr) {
        const FmSnapRequest& r = p->snapRequest;
        VlHardwareTimeHwAdd(p->hardware, &s.ticks, length / 1000.0, r.clockDrift + r.additionalDrift);
    }
    // The remainder is below 1000 ms, so the product fits 32 bits. A block of 512 ms adds
    // 512000000 ns: from 300000000 the sum stays below one second and is stored directly, from
    // 700000000 it carries and takes the slower path below.
    const uint32_t addNs = (length % 1000u) * kNsPerMs;
    // Past the week's end only the normalising add gives the next week.
    if (static_cast<uint64_t>(s.nanoseconds) + addNs <= kNsMax && s.seconds + length / 1000u < kWeekSeconds) {
        s.seconds += length / 1000u;
        s.nanoseconds += addNs;
        return 0;
    }
    // The ticks were moved above already, so only the GPS side is left. Second 604799 plus 700 ms
    // plus a 512 ms block becomes second 0 and 212 ms of the next week.
    AgpsTime t = VlModeGpsTime(s);
    const int32_t rc = VlTimeAdd(&t, static_cast<double>(length) / 1000.0);
    s.week = t.week;
    s.seconds = t.seconds;
    s.nanoseconds = t.nanoseconds;
    return rc;
}

}  // namespace vlawt

namespace {

using namespace vlawt;

// The wrappers are constants, while a state's user data is a plain pointer, hence the const_cast
// in the tables. HelperOf reads them as const, so nothing writes through it.
constexpr VlAwtHelperRef kEphHelper{AidingWhileTrackingAidingHelper};
constexpr VlAwtHelperRef kAlmanacHelper{AidingWhileTrackingAlmanacAidingHelper};
constexpr VlAwtHelperRef kTlmHelper{AidingWhileTrackingTlmAidingHelper};

// Download machines: 0 prepare, 1 request, 2 deferred fix, 3 dummy, 4 block
// loop, 5 jobs, 6 bias, 7 sensitivity, 8 termination.
constexpr int16_t kBlockState = 4;
constexpr int16_t kJobsState = 5;
constexpr int16_t kTerminationState = 8;
// Failures jump to the termination state rather than straight out, so TempTermination still runs.
constexpr VlStateAction kFailToEnd[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kTerminationState}};
// Success leads back to the same state, whose condition is then asked again with a higher jump
// count. This row is what makes the loop.
constexpr VlStateAction kBlockRows[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kTerminationState},
                                        {.result = VL_STATE_ANY_SUCCESS, .nextState = kBlockState}};
// The else state is the dummy that follows the deferred fix, so skipping the fix changes nothing
// else in the sequence.
constexpr VlStateCondition kPreSnapCond[] = {{.cond = AWTPreSnapProcessCond, .elseState = 3}};
constexpr VlStateCondition kBlockCond[] = {{.cond = ProcessBlockSMCond, .elseState = kJobsState}};
constexpr VlStateCondition kTlmBlockCond[] = {{.cond = ProcessTlmBlocksCond, .elseState = kJobsState}};
constexpr VlStateCondition kSwitchCond[] = {{.cond = SwitchSensitivityCheckDecision, .elseState = kTerminationState}};

// The deferred fix stands after the request, so its computing time does not delay asking for the
// capture. The jobs come after the loop because a slot collects data from several blocks.
constexpr VlStateMachineState kEphStates[] = {
    VlHandlerState(PrepareSnap, "PrepareSnap", 0, nullptr, 1, kFailToEnd),
    VlHandlerState(RequestSnap, "RequestSnap", 0, nullptr, 1, kFailToEnd, const_cast<VlAwtHelperRef*>(&kEphHelper)),
    VlHandlerState(DisableBiasNavSolution, "DisableBiasNavSolution", 1, kPreSnapCond),
    VlHandlerState(DummyState, "DummyState"),
    VlMachineState(&kVlAwtProcessEphBlockMachine, "ProcessEphBlock", 1, kBlockCond, 2, kBlockRows),
    VlHandlerState(ProcessJobs, "ProcessJobs", 0, nullptr, 1, kFailToEnd),
    VlHandlerState(UpdateBias, "UpdateBias", 0, nullptr, 1, kFailToEnd),
    VlHandlerState(SwitchSensitivity, "SwitchSensitivity", 1, kSwitchCond),
    VlHandlerState(VlViaSeam<&VlModeSeams::tempTermination>, "TempTermination"),
};

// Differs from the ephemeris table in the aiding helper, the block machine and UpdateBias, which
// has no failure row here.
constexpr VlStateMachineState kAlmanacStates[] = {
    VlHandlerState(PrepareSnap, "PrepareSnap", 0, nullptr, 1, kFailToEnd),
    VlHandlerState(RequestSnap, "RequestSnap", 0, nullptr, 1, kFailToEnd, const_cast<VlAwtHelperRef*>(&kAlmanacHelper)),
    VlHandlerState(DisableBiasNavSolution, "DisableBiasNavSolution", 1, kPreSnapCond),
    VlHandlerState(DummyState, "DummyState"),
    VlMachineState(&kVlAwtProcessAlmanacBlockMachine, "ProcessAlmanacBlock", 1, kBlockCond, 2, kBlockRows),
    VlHandlerState(ProcessJobs, "ProcessJobs", 0, nullptr, 1, kFailToEnd),
    VlHandlerState(UpdateBias, "UpdateBias"),
    VlHandlerState(SwitchSensitivity, "SwitchSensitivity", 1, kSwitchCond),
    VlHandlerState(VlViaSeam<&VlModeSeams::tempTermination>, "TempTermination"),
};

// Has its own block condition and job step because the capture is shorter and a slot must span all
// three blocks. The state numbers match the other two tables, so they share the failure and loop
// rows.
constexpr VlStateMachineState kTlmStates[] = {
    VlHandlerState(DownloadTlmPrepareSnap, "DownloadTlmPrepareSnap", 0, nullptr, 1, kFailToEnd),
    VlHandlerState(RequestSnapOnHow, "RequestSnapOnHow", 0, nullptr, 1, kFailToEnd,
                   const_cast<VlAwtHelperRef*>(&kTlmHelper)),
    VlHandlerState(DisableBiasNavSolution, "DisableBiasNavSolution", 1, kPreSnapCond),
    VlHandlerState(DummyState, "DummyState"),
    VlMachineState(&kVlAwtProcessTlmBlocksMachine, "ProcessTlmBlocks", 1, kTlmBlockCond, 2, kBlockRows),
    VlHandlerState(ProcessTlmJob, "ProcessTlmJob", 0, nullptr, 1, kFailToEnd),
    VlHandlerState(UpdateBias, "UpdateBias", 0, nullptr, 1, kFailToEnd),
    VlHandlerState(SwitchSensitivity, "SwitchSensitivity", 1, kSwitchCond),
    VlHandlerState(VlViaSeam<&VlModeSeams::tempTermination>, "TempTermination"),
};

// ProcessEphBlock: 0 wait, 1 hold-up check, 2 detection and strips, 3 fix,
// 4 next block time, 5 termination.
constexpr VlStateAction kEphWaitFail[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = 5}};
// A failed detection skips the fix but not the time step, so the following blocks still get the
// right start.
constexpr VlStateAction kEphDetectFail[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = 4}};
// Blocks after the first skip the hold-up check and go to state 2. That is detection in all three
// block tables, which is why they can share this row.
constexpr VlStateCondition kFirstBlock2[] = {{.cond = FirstBlockCond, .elseState = 2}};
// A block that is not due for a fix goes straight to the time step.
constexpr VlStateCondition kEphFixCond[] = {{.cond = ProcessEveryTrackingPeriodCond, .elseState = 4}};

// Detection and strip saving are one nested machine here, which makes this table a state shorter
// than the other two and is why it has its own rows. A failed wait skips the time step as well.
constexpr VlStateMachineState kEphBlockStates[] = {
    VlHandlerState(SnapWait, "SnapWait", 0, nullptr, 1, kEphWaitFail),
    VlHandlerState(CheckSnapHoldupTime, "CheckSnapHoldupTime", 1, kFirstBlock2, 1, kEphWaitFail),
    VlMachineState(&kVlAwtProcessForSatellitesWithoutEphemerisMachine, "ProcessForSatellitesWithoutEphemeris", 0,
                   nullptr, 1, kEphDetectFail),
    VlMachineState(&kVlAwtProcessAndNavSolutionMachine, "ProcessAndNavSolution", 1, kEphFixCond),
    VlHandlerState(PredictNextBlockSnapTime, "PredictNextBlockSnapTime"),
    VlHandlerState(VlViaSeam<&VlModeSeams::tempTermination>, "TempTermination"),
};

// ProcessAlmanacBlock and ProcessTlmBlocks: 0 wait, 1 hold-up check, 2
// detection, 3 strips, 4 fix, 5 next block time, 6 termination.
constexpr VlStateAction kWaitFail[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = 6}};
// The same rule as the ephemeris row, one number higher because detection and saving are separate
// states here.
constexpr VlStateAction kDetectFail[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = 5}};
constexpr VlStateCondition kFixCond[] = {{.cond = ProcessEveryTrackingPeriodCond, .elseState = 5}};

// Strips are saved before the fix and on every detected block, while the fix runs only on the
// blocks its period selects.
constexpr VlStateMachineState kAlmanacBlockStates[] = {
    VlHandlerState(SnapWait, "SnapWait", 0, nullptr, 1, kWaitFail),
    VlHandlerState(CheckSnapHoldupTime, "CheckSnapHoldupTime", 1, kFirstBlock2, 1, kWaitFail),
    VlHandlerState(AWTDetectSatellites, "AWTDetectSatellites", 0, nullptr, 1, kDetectFail),
    VlHandlerState(SaveCodePhase, "SaveCodePhase", 0, nullptr, 1, kDetectFail),
    VlMachineState(&kVlAwtProcessAndNavSolutionMachine, "ProcessAndNavSolution", 1, kFixCond),
    VlHandlerState(PredictNextBlockSnapTime, "PredictNextBlockSnapTime"),
    VlHandlerState(VlViaSeam<&VlModeSeams::tempTermination>, "TempTermination"),
};

// Matches the almanac block table except for the saving step.
constexpr VlStateMachineState kTlmBlockStates[] = {
    VlHandlerState(SnapWait, "SnapWait", 0, nullptr, 1, kWaitFail),
    VlHandlerState(CheckSnapHoldupTime, "CheckSnapHoldupTime", 1, kFirstBlock2, 1, kWaitFail),
    VlHandlerState(AWTDetectSatellites, "AWTDetectSatellites", 0, nullptr, 1, kDetectFail),
    VlHandlerState(SaveCodePhaseForTlm, "SaveCodePhaseForTlm", 0, nullptr, 1, kDetectFail),
    VlMachineState(&kVlAwtProcessAndNavSolutionMachine, "ProcessAndNavSolution", 1, kFixCond),
    VlHandlerState(PredictNextBlockSnapTime, "PredictNextBlockSnapTime"),
    VlHandlerState(VlViaSeam<&VlModeSeams::tempTermination>, "TempTermination"),
};

}  // namespace

// numStates is written by hand and must equal the number of entries in the table, here and below.
// The extern declarations in the header give these constants external linkage; a namespace-scope
// const would otherwise stay local.
const VlStateMachine kVlAwtHandleEphSFMachine = {.name = "HandleEphSF", .pStates = kEphStates, .numStates = 9};
const VlStateMachine kVlAwtHandleAlmanacSFMachine = {
    .name = "HandleAlmanacSF", .pStates = kAlmanacStates, .numStates = 9};
const VlStateMachine kVlAwtDownloadTlmMachine = {.name = "DownloadTlm", .pStates = kTlmStates, .numStates = 9};
const VlStateMachine kVlAwtProcessEphBlockMachine = {
    .name = "ProcessEphBlock", .pStates = kEphBlockStates, .numStates = 6};
const VlStateMachine kVlAwtProcessAlmanacBlockMachine = {
    .name = "ProcessAlmanacBlock", .pStates = kAlmanacBlockStates, .numStates = 7};
const VlStateMachine kVlAwtProcessTlmBlocksMachine = {
    .name = "ProcessTlmBlocks", .pStates = kTlmBlockStates, .numStates = 7};
