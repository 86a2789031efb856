/*
 * Supplies the handlers, conditions and tables for two state machines that communicate through the
 * VlAgpsData record passed as context. Prepare handlers fill snapRequest, a later state has the
 * seam take the snap, and the handlers after it read the results and write the signal test state.
 * Handlers return a negative code on failure, which the tables route to the terminate state. Table
 * order is part of the logic: jump targets are plain indexes, and both searches of the detection
 * machine work from a single snap request.
 */
#include "engine/modes/signal_test/bit_sync_machines.h"

#include "engine/core/aiding_lists.h"
#include "engine/core/mode_exits.h"
#include "engine/core/snap_detection.h"
#include "engine/core/strip_slots.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/signal_test/signal_test_mode.h"

namespace {

constexpr int32_t kCancelled = -22;
constexpr uint8_t kCorrelatorStrips = 1;
constexpr uint8_t kRepetitions = 10;
constexpr uint8_t kSampleMs = 2;
constexpr uint32_t kPassBlockMs[] = {16, 64, 256};

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

// Both fields must agree that something was found: a set with valid 0 and count 3 is as empty as
// one with valid 1 and count 0.
bool NoMeasurement(const RawResults& set)
{
    return set.valid == 0 || set.count == 0;
}

}  // namespace

// A cancel arriving as the previous result or as modeCancel returns -22 before snapRequest is
// touched, and the fail action then carries that code to the terminate state. With a 1024 ms snap
// and 512 ms blocks the capture holds two blocks, so blockIndex restarts at 0.
int32_t SyncSystemToTheBitPrepareSnap(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (previousResult == kCancelled || p->modeCancel == 1) return kCancelled;
    FmSnapRequest& r = p->snapRequest;
    r.snapKind = kCorrelatorStrips;
    r.snapLength = FM_BIT_SYNC_SNAP_MS;
    r.blockLength = FM_BIT_SYNC_BLOCK_MS;
    r.repetition = kRepetitions;
    r.phaseOffset = 0.0f;
    r.modeWords[1] = 0;
    r.sampleSize = 0;
    r.normalisation = 0;
    r.geometry.corr.timeSampleMs = kSampleMs;
    VlSignalTestStateOf(p)->blockIndex = 0;
    return 0;
}

int32_t SyncSystemToBitSaveCph(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    // The seam's result is dropped on purpose: a failed save must not keep the later states from
    // finding the bit edge.
    gVlModeSeams->saveBits(p, 0);
    return 0;
}

// Turns the edge offset, counted from the start of the capture, into an engine time. An offset of
// 7.5 ms becomes 8 and moves the start stamp by 0.008 s; 7.4 ms becomes 7. The
// add-half-and-truncate step rounds correctly only for offsets of zero or more.
int32_t CalculateBitSync(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlSignalTestState& s = *VlSignalTestStateOf(p);
    float offsetMs = 0.0f;
    gVlModeSeams->bitEdgeOffset(p, &offsetMs);
    AgpsTime t = VlModeGpsTime(p->snapRequest.startStamp);
    // Whole milliseconds, as the edge is placed on the 1-ms code grid.
    const auto wholeMs = static_cast<uint32_t>(offsetMs + 0.5f);
    VlTimeAdd(&t, wholeMs * 0.001);
    s.referenceTime = t;
    s.bitSyncDone = 1;
    return 0;
}

// Hands on the result it receives, so a failure code that jumped here becomes the result of the
// machine.
int32_t SyncSystemBitTerminate(void*, void*, int32_t previousResult)
{
    return previousResult;
}

// Sets the threshold for the aided search only; the post-processing state has to follow that
// search to put the configured value back.
int32_t SetUncertaintyRangePreProcessing(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlSignalTestStateOf(p)->thresholdWord = FM_UNCERTAINTY_THRESHOLD;
    return 0;
}

int32_t SetUncertaintyRangePostProcessing(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlSignalTestState& s = *VlSignalTestStateOf(p);
    // The value comes from the configuration, not from a copy saved before the search, so running
    // this handler twice does no harm.
    s.thresholdWord = s.configuredThreshold;
    s.reprocessing = NoMeasurement(p->currentResults) ? 0 : 1;
    return 0;
}

// Readies the second search by emptying the aiding list and going back to the configured Doppler
// limit. The pass number picks the block length, 16, 64 or 256 ms for passes 0 to 2; from pass 3
// on the length already in the request stays.
int32_t PrepareToDetectSatellitesWithoutUsingAiding(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlSignalTestState& s = *VlSignalTestStateOf(p);
    p->snapRequest.aiding.count = 0;
    s.reprocessing = 0;
    s.dopplerLimitSelection = s.configuredDopplerLimit;
    const uint32_t pass = VlModeRecordOf(p)->timeSyncPass;
    if (pass < sizeof kPassBlockMs / sizeof kPassBlockMs[0]) p->snapRequest.blockLength = kPassBlockMs[pass];
    return 0;
}

// Returns 1 to let the state run while there is still no measurement. A null record gives 0, not
// -1, since this is a yes/no answer and the state is then skipped.
int32_t DetectSatelliteWithoutAidingCond(void*, void* pContext, int32_t, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    return NoMeasurement(p->currentResults) ? 1 : 0;
}

int32_t SyncSystemToBitInitialize(void*, void*, int32_t)
{
    return 0;
}

// Allows jump counts 0 to 23 and refuses 24, which bounds the loop.
int32_t TrackSatellitesHandleBlockCond(void*, void*, int32_t jumpCount, int32_t)
{
    return jumpCount < FM_HANDLE_BLOCK_JUMPS ? 1 : 0;
}

namespace {

// Table entries carry no user data of their own, so this wrapper supplies the aiding helper's
// address. Reading the seam at call time lets a replaced seam table take effect without touching
// the state table.
int32_t RequestHowSnap(void*, void* pContext, int32_t previousResult)
{
    return gVlModeSeams->requestNoneTrackingSnap(reinterpret_cast<void*>(&FindHowAidingHelper), pContext,
                                                 previousResult);
}
int32_t RequestDetectSnap(void*, void* pContext, int32_t previousResult)
{
    return gVlModeSeams->requestNoneTrackingSnap(reinterpret_cast<void*>(&DetectAutonomousSatellitesAidingHelper),
                                                 pContext, previousResult);
}
int32_t DetectInSnap(void* pUserData, void* pContext, int32_t previousResult)
{
    return DetectAutonomousSatellitesInSnap(pUserData, pContext, previousResult);
}

// State 9 is SyncSystemBitTerminate. Adding or removing a state before it means changing this
// index; a failure in the first three states skips everything between.
constexpr VlStateAction kSyncFail[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = 9}};
constexpr VlStateMachineState kSyncStates[] = {
    VlHandlerState(SyncSystemToTheBitPrepareSnap, "SyncSystemToTheBitPrepareSnap", 0, nullptr, 1, kSyncFail),
    VlHandlerState(RequestHowSnap, "RequestNoneTrackingSnap", 0, nullptr, 1, kSyncFail),
    VlHandlerState(VlViaSeam<&VlModeSeams::serviceSnapWait>, "FmServiceSnapWait", 0, nullptr, 1, kSyncFail),
    VlHandlerState(SyncSystemBitDetectSatellites, "SyncSystemBitDetectSatellites"),
    VlHandlerState(VlViaSeam<&VlModeSeams::updateDownloadList>, "UpdateDownloadList"),
    VlHandlerState(SyncSystemToBitSaveCph, "SyncSystemToBitSaveCph"),
    VlHandlerState(UpdateValidSatAndSafeBits, "UpdateValidSatAndSafeBits"),
    VlHandlerState(CalculateBitSync, "CalculateBitSync"),
    VlHandlerState(VlViaSeam<&VlModeSeams::handleHardwareRecovery>, "HandleHardwareRecovery"),
    VlHandlerState(SyncSystemBitTerminate, "SyncSystemBitTerminate"),
};

constexpr int16_t kDetectTerminate = 10;
constexpr VlStateAction kDetectFail[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kDetectTerminate}};
// Each elseState is the index after the state that carries the condition, so skipping moves one
// step at a time and the condition is asked again before states 7, 8 and 9.
constexpr VlStateCondition kWithoutAidingTo8[] = {{.cond = DetectSatelliteWithoutAidingCond, .elseState = 8}};
constexpr VlStateCondition kWithoutAidingTo9[] = {{.cond = DetectSatelliteWithoutAidingCond, .elseState = 9}};
constexpr VlStateCondition kWithoutAidingToEnd[] = {
    {.cond = DetectSatelliteWithoutAidingCond, .elseState = kDetectTerminate}};
// When the aided search in state 5 finds two satellites, states 7 to 9 are each skipped and state
// 10 ends the run. When it finds none, state 7 drops the aiding, state 8 rebuilds the list and
// state 9 searches again, with no new snap requested in between.
constexpr VlStateMachineState kDetectStates[] = {
    VlHandlerState(DetectSatellitesPrepareSnap, "DetectSatellitesPrepareSnap", 0, nullptr, 1, kDetectFail),
    VlHandlerState(RequestDetectSnap, "RequestNoneTrackingSnap", 0, nullptr, 1, kDetectFail),
    VlHandlerState(VlViaSeam<&VlModeSeams::serviceSnapWait>, "FmServiceSnapWait", 0, nullptr, 1, kDetectFail),
    VlHandlerState(CreateReqSatsList, "CreateReqSatsList", 0, nullptr, 1, kDetectFail),
    VlHandlerState(SetUncertaintyRangePreProcessing, "SetUncertaintyRangePreProcessing"),
    VlHandlerState(DetectInSnap, "DetectAutonomousSatellitesInSnap", 0, nullptr, 1, kDetectFail),
    VlHandlerState(SetUncertaintyRangePostProcessing, "SetUncertaintyRangePostProcessing"),
    VlHandlerState(PrepareToDetectSatellitesWithoutUsingAiding, "PrepareToDetectSatellitesWithoutUsingAiding", 1,
                   kWithoutAidingTo8, 1, kDetectFail),
    VlHandlerState(CreateReqSatsList, "CreateReqSatsList", 1, kWithoutAidingTo9, 1, kDetectFail),
    VlHandlerState(DetectInSnap, "DetectAutonomousSatellitesInSnap", 1, kWithoutAidingToEnd),
    VlHandlerState(DetectSatellitesTerminate, "DetectSatellitesTerminate"),
};

}  // namespace

// numStates is written by hand here and below, so it has to change together with the length of its
// table.
const VlStateMachine kVlSyncSystemToBitMachine = {.name = "SyncSystemToBitSM", .pStates = kSyncStates, .numStates = 10};
const VlStateMachine kVlDetectAidingAndAutonomousSatellitesMachine = {
    .name = "DetectAidingAndAutonomousSatellitesSM", .pStates = kDetectStates, .numStates = 11};
