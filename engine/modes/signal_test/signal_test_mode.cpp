/*
 * Four nested state machines run the test over one VlAgpsData record: SignalTestSM initialises,
 * finds, then repeats TrackSatellitesSM, which runs TrackSatellitesHandleBlockSM for its capture.
 * The handlers write capture settings into snapRequest, the detection seams fill currentResults,
 * and the send functions turn that set into a report and a fix record. Satellites left in
 * currentResults are also the input for the next capture's channels, so a find must precede
 * tracking. A negative result in an inner machine ends at its last state, which hands it outward,
 * where SignalTestSM chooses between recovery and termination. Smoothing and block counters live
 * in gState, outside the record.
 */
#include "engine/modes/signal_test/signal_test_mode.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/aiding_lists.h"
#include "engine/core/engine_messages.h"
#include "engine/core/mode_exits.h"
#include "engine/core/priority_manager.h"
#include "engine/core/results_list.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/tracking/tracking_aiming.h"
#include "engine/runtime/jobs_executor.h"
#include "engine/runtime/message_types.h"

namespace {

// Must stay negative yet distinct from kNone: the routes below tell a cancel from other failures
// by this exact value.
constexpr int32_t kCancelled = -22;
// Nothing found. Being negative, it matches VL_STATE_ANY_FAILURE and so leads to the recovery
// state.
constexpr int32_t kNone = -3;
constexpr uint8_t kRawSamples = 0;
constexpr uint8_t kCorrelatorStrips = 1;
constexpr uint32_t kFindTotalMs = 64;
constexpr uint32_t kFindBlockMs = 16;
constexpr float kFindOffsetS = 0.68f;
constexpr uint16_t kRawSamplesPerMs = 1024;
constexpr uint8_t kRawSampleSize = 2;
constexpr uint16_t kVerifyThreshold = 1000;
constexpr uint8_t kTrackRepetitions = 10;
constexpr uint8_t kTrackSampleMs = 2;
constexpr double kCodeDopplerChipsM = 0.19029367279836487;  // m of code per Hz and second
constexpr uint32_t kPrnCount = 32;

// One instance serves whichever record is passed in. The level starts negative because
// SignalTestLevel would take a zero for a level already held.
VlSignalTestState gState = [] {
    VlSignalTestState s{};
    s.satSnr = FM_SIGNAL_TEST_NO_LEVEL;
    return s;
}();

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

// A cancel can arrive as the preceding result or as the flag on the record, so both are looked at.
bool Cancelled(const VlAgpsData* p, int32_t prev)
{
    return prev == kCancelled || p->modeCancel == 1;
}

// Test mode returns success without sending, so callers keep updating the set, the fix and the
// smoothing as usual.
int32_t Send(VlAgpsData* p, const SatInfoResult& result)
{
    if (p->testMode.load() != 0) return 0;
    return gVlModeSeams->sendSatInfo(p, &result);
}

// One clock reading goes into both records, so the set and its fix carry the same time.
void StampSet(VlAgpsData* p)
{
    AgpsTime t{};
    VlTimeSystemGet(&t);
    p->currentResults.time = t;
    p->currentFix.time = t;
}

void RawCapture(VlAgpsData* p, uint32_t totalMs, uint32_t blockMs)
{
    FmSnapRequest& r = p->snapRequest;
    r.snapKind = kRawSamples;
    r.snapLength = totalMs;
    r.blockLength = blockMs;
    r.repetition = 1;
    r.phaseOffset = kFindOffsetS;
    r.modeWords[1] = 0;  // no second length
    r.sampleSize = kRawSampleSize;
    r.geometry.samplesPerMs = kRawSamplesPerMs;
}

// The channel's power-management level from a satellite's SNR (dB).
int32_t PowerLevel(float snr, uint8_t sampleMs)
{
    constexpr float kPowerOffsetDb = 153.0412f;
    const float x = snr - kPowerOffsetDb + 2.0f;
    uint32_t row = 0;
    if (x <= -159.0f) {
        row = 6;
    } else if (x < -123.0f) {
        row = static_cast<uint32_t>(6.0f - (x + 159.0f) / 6.0f);
    }
    const uint32_t column = std::min<uint32_t>(sampleMs / 2u, 2u);
    return gPowerManagmentTable[std::min<uint32_t>(row, 6u)][column];
}

// The code NCO word of a carrier Doppler (Hz).
uint32_t CodeNcoWord(float doppler)
{
    if (doppler > 0.0f) return static_cast<uint32_t>(FM_AIM_NCO_SCALE - doppler / 1023.0f / 1000.0f * FM_AIM_NCO_SCALE);
    return static_cast<uint32_t>(-doppler / 1023.0f / 1000.0f * FM_AIM_NCO_SCALE);
}

}  // namespace

VlSignalTestState* VlSignalTestStateOf(VlAgpsData* /*pData*/)
{
    return &gState;
}

// Value initialisation leaves satSnr at 0, which would count as a held level, so the marker has to
// be written afterwards.
void VlSignalTestStateReset()
{
    gState = VlSignalTestState{};
    gState.satSnr = FM_SIGNAL_TEST_NO_LEVEL;
}

// The reading is compared with the held level, not with the average, while the average moves on
// each call even when the level holds. A jump goes to the average and not to the reading: with 45
// held and an average of 45.75, a reading of 48 is 3 dB off and gives (48 + 45.75) / 2 = 46.875.
float SignalTestLevel(VlSignalTestState* s, float level)
{
    if (s->satSnr < 0.0f) {
        s->satSnr = level;
        s->avgSnr = level;
        return level;
    }
    const float average = (level + s->avgSnr) * 0.5f;
    if (std::fabs(level - s->satSnr) >= FM_SIGNAL_TEST_HYSTERESIS_DB) s->satSnr = average;
    s->avgSnr = average;
    return s->satSnr;
}

// The satellite reported is the first in the set, not the strongest. An empty set still sends a
// message, with count 0, and leaves the smoothing state untouched.
int32_t SendOutputMsg(VlAgpsData* p)
{
    if (p == nullptr) return -1;
    StampSet(p);
    RawResults& set = p->currentResults;
    // This trims the shared set itself, so whatever reads currentResults later sees one satellite
    // at most.
    if (set.count >= 2) set.count = 1;
    p->currentFix.satsUsed = static_cast<int16_t>(set.count);
    SatInfoResult result{};
    if (set.count == 1) {
        const SVDataCoarse& m = set.measurements[0];
        p->currentFix.usedPrns[0] = m.prn;
        // Smoothing runs before Send checks the test mode, so the level keeps following the signal
        // even when nothing is sent.
        const float level = SignalTestLevel(VlSignalTestStateOf(p), m.snr + FM_SIGNAL_TEST_OFFSET_DB);
        result.satellites[0] = SatInfoEntry{.prn = m.prn, .snr = level, .elevation = 0, .azimuth = 0};
        result.count = 1;
    }
    return Send(p, result);
}

// The message is empty even if the set still holds a satellite; satsUsed follows the set, not the
// message.
int32_t SendEmptyOutputMsg(VlAgpsData* p)
{
    if (p == nullptr) return -1;
    RawResults& set = p->currentResults;
    if (set.count > 1) set.count = 1;
    StampSet(p);
    p->currentFix.satsUsed = static_cast<int16_t>(set.count);
    return Send(p, SatInfoResult{});
}

// Handed to the snap request by RequestState. It projects the satellites in currentResults to the
// capture's start, so startStamp and the set's time must be filled in beforehand.
int32_t FindHowAidingHelper(VlAgpsData* p)
{
    if (p == nullptr) return -1;
    if (p->modeCancel == 1) return kCancelled;
    FmSnapRequest& r = p->snapRequest;
    RawResults& set = p->currentResults;
    r.geometry.corr.rangeGates = FM_SIGNAL_TEST_GATES;
    r.geometry.corr.timeSampleMs = kTrackSampleMs;
    // Two channels per satellite are written below without a bounds check; this cap limits them to
    // 8. It also shortens the shared set.
    if (set.count > FM_SIGNAL_TEST_MAX_SATS) set.count = FM_SIGNAL_TEST_MAX_SATS;
    const AgpsTime requestTime = VlModeGpsTime(r.startStamp);
    double dt = 0.0;
    // dt is the request time less the set's time, positive when the measurements are older than
    // the capture.
    VlTimeDiffDouble(&requestTime, &set.time, &dt);
    const double gates = FM_SIGNAL_TEST_GATES;
    uint32_t measuredMask = 0;
    uint16_t n = 0;
    for (uint16_t k = 0; k < set.count; ++k) {
        const SVDataCoarse& m = set.measurements[k];
        // The code phase follows the pseudo-range: an approaching satellite's
        // (positive Doppler) comes earlier.
        double phase = m.codePhase - m.doppler * dt * kCodeDopplerChipsM / FM_AIM_CHIP_M;
        if (phase < 0.0) phase += 1024.0;
        phase = std::fmod(phase, FM_AIM_CODE_CHIPS);
        // The phase is rounded to the nearest half chip, then moved by half the span of the 15
        // gates, (15 - 1) / 2 = 7 chips. The second window lies 7.5 chips earlier, next to the
        // first. A phase of 300.3 rounds to 300.5 and gives windows 307.5 and 300.0. Both are
        // wrapped because either step can leave the code period.
        const double first = VlAimWrapChips((gates - 1.0) * 0.5 + std::floor(2.0 * phase + 0.5) * 0.5);
        const double second = VlAimWrapChips(first - gates * 0.5);
        // A non-zero normalisation in the request turns off the per-satellite level.
        // TrackSatellitesPrepareSnap clears it, so tracking captures use the table.
        const int32_t level = r.normalisation != 0 ? 0 : PowerLevel(m.snr, r.geometry.corr.timeSampleMs);
        for (const double window : {first, second}) {
            FmSnapChannel& c = r.channels[n++];
            c = FmSnapChannel{};
            c.prn = m.prn;
            c.doppler = m.doppler;
            c.codePhase = window;
            c.rangeMigration = FM_AIM_NO_MIGRATION;
            c.normalisation = level;
            c.codeNco = CodeNcoWord(m.doppler);
        }
        // The range check keeps the shift within 32 bits; PRN 1 is bit 0.
        if (m.prn >= 1 && m.prn <= kPrnCount) measuredMask |= 1u << (m.prn - 1);
    }
    // Noise channels need a PRN that was not measured, and the smallest is taken. At most four
    // bits are set in the mask, so the search ends at PRN 5 or lower.
    uint32_t noisePrn = kPrnCount + 1;
    for (uint32_t prn = 1; prn <= kPrnCount; ++prn) {
        if ((measuredMask & (1u << (prn - 1))) == 0) {
            noisePrn = prn;
            break;
        }
    }
    uint16_t extra = 0;
    // Two noise channels are the minimum, and the alignment may ask for more: two satellites make
    // 4 + 2, plus 1 extra, 7 channels; four satellites make 8 + 2 with no extra.
    AlignSatellitesNumber(n + 2u, &extra, 0);
    const uint16_t total = static_cast<uint16_t>(n + 2 + extra);
    while (n < total && n < FM_SNAP_CHANNELS) {
        FmSnapChannel& c = r.channels[n++];
        c = FmSnapChannel{};
        c.prn = noisePrn;
        c.rangeMigration = FM_AIM_NO_MIGRATION;
        c.normalisation = FM_AIM_NOISE_LEVEL;
    }
    // Counts the channels really written, which is less than total if the array limit stopped the
    // loop.
    r.channelCount = n;
    r.noiseReferencePrn = static_cast<uint8_t>(noisePrn);
    return 0;
}

// An executor that does not exist is skipped, and the incoming result is passed through unchanged.
int32_t SignalTestCleanJobs(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    uint8_t changed = 0;
    if (p->jobe != nullptr) VlJobsExecutorSetOwner(p->jobe, FM_SIGNAL_TEST_OWNER, &changed);
    if (p->jenf != nullptr) VlJobsExecutorSetOwner(p->jenf, FM_SIGNAL_TEST_OWNER, &changed);
    return previousResult;
}

// Entered at the start and again after each recovery that was not cancelled, so it must drop
// everything learned from the previous find, including the smoothed level.
int32_t SignalTestInitilize(void*, void* pContext, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlSignalTestState& s = *VlSignalTestStateOf(p);
    FmSetBasePriority(p, p->basePriority[1]);
    p->stateFlags.fetch_or(FM_STATE_TEST_SETUP);
    s.bitSyncDone = 0;
    s.satSnr = FM_SIGNAL_TEST_NO_LEVEL;
    SendEmptyOutputMsg(p);
    // The full hardware reset is tried only when the lighter one fails, so rc stays negative only
    // if both do.
    int32_t rc = gVlModeSeams->semiReset(p);
    if (rc < 0) rc = gVlModeSeams->hardwareReset(p);
    VlModeRecord& m = *VlModeRecordOf(p);
    if (m.resultsCleared == 0) m.resultsCleared = 1;
    p->snapRequest.additionalDrift = 0.0f;
    p->currentResults.clockDrift = 0.0f;
    s.dopplerLimitSelection = 1;
    p->snapKind = FM_SIGNAL_TEST_SNAP_KIND;
    s.thresholdWord = 0;
    // Leaves before the old set and fix are wiped; the negative result sends the test to recovery,
    // and a later pass through here does the wiping.
    if (rc < 0) {
        s.noSatelliteCount = 0;
        return rc;
    }
    for (FmTimeSyncSatSlot& slot : p->strips.timeSync) slot = FmTimeSyncSatSlot{};
    p->snapRequest.aiding.count = 0;
    p->currentResults = RawResults{};
    // The test measures signal levels and never computes a position: its fix
    // record, published with every report, must not read as a valid fix.
    p->currentFix = NavFixRecord{};
    p->currentFix.status = NAV_FIX_STATUS_NO_FIX;
    s.noSatelliteCount = 0;
    s.blockIndex = 0;
    return gVlModeSeams->clearNavResults(p);
}

// Clears the verification byte and the detection flag before DetectState runs, so marks from an
// earlier find do not carry over.
int32_t SignalTestPrepareSnap(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    RawCapture(p, kFindTotalMs, kFindBlockMs);
    VlSignalTestStateOf(p)->verification = 0;
    p->stateFlags.fetch_and(~FM_STATE_DETECTION);
    return 0;
}

// Publishes the complete set found, unlike the reports, which carry one satellite. An empty set is
// reported and ends the find as a failure.
int32_t FindSatellitesCheckResults(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    RawResults& set = p->currentResults;
    if (set.count == 0) {
        SendEmptyOutputMsg(p);
        return kNone;
    }
    // usedPrns has room for NAV_FIX_MAX_PRNS entries, so larger sets are cut in the fix record but
    // stay whole in the set.
    const uint16_t used = std::min<uint16_t>(set.count, NAV_FIX_MAX_PRNS);
    p->currentFix.satsUsed = static_cast<int16_t>(used);
    for (uint16_t i = 0; i < used; ++i) p->currentFix.usedPrns[i] = set.measurements[i].prn;
    return VlAgpsHandleResults(p, &set, &p->currentFix, &p->snapRequest.aiding, 0);
}

int32_t SignalTestPrepareVerifySnap(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    // The same 64 ms as the search, but as a single block instead of four blocks of 16 ms.
    RawCapture(p, kFindTotalMs, kFindTotalMs);
    VlSignalTestState& s = *VlSignalTestStateOf(p);
    s.verification = 1;
    s.thresholdWord = kVerifyThreshold;
    return 0;
}

// Runs once per tracking capture, since a successful capture routes back to TrackSatellitesSM.
// Block and capture are both 512 ms long, so each capture has one block and the index restarts at
// 0.
int32_t TrackSatellitesPrepareSnap(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    FmSnapRequest& r = p->snapRequest;
    r.snapKind = kCorrelatorStrips;
    r.snapLength = FM_SIGNAL_TEST_TRACK_MS;
    r.blockLength = FM_SIGNAL_TEST_TRACK_MS;
    r.repetition = kTrackRepetitions;
    r.phaseOffset = 0.0f;
    r.modeWords[1] = 0;
    r.geometry.corr.timeSampleMs = kTrackSampleMs;
    r.sampleSize = 0;
    r.normalisation = 0;
    VlSignalTestStateOf(p)->blockIndex = 0;
    return 0;
}

// Turns one finished capture into a published set and a report. The set is rebuilt from scratch,
// so a satellite missing from this capture cannot linger from the previous one.
int32_t SyncSystemBitDetectSatellites(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlSignalTestState& s = *VlSignalTestStateOf(p);
    RawResults& set = p->currentResults;
    set = RawResults{};
    const int32_t detected = gVlModeSeams->detectBlockSatellites(p, s.blockIndex, s.bitSyncDone, &set);
    // A failed detection is handled as an empty capture, so partial entries are not published. A
    // cancel raised inside the detection therefore also leaves as kNone, and the recovery state is
    // where it gets noticed.
    if (detected < 0) set.count = 0;
    set.time = VlModeGpsTime(p->snapRequest.startStamp);
    // Publishing comes before SendOutputMsg, which cuts the set to one satellite and replaces the
    // capture's start time with the current time.
    const int32_t published = VlAgpsHandleResults(p, &set, &p->currentFix, &p->snapRequest.aiding, 0);
    SendOutputMsg(p);
    set.integrationMs = static_cast<uint16_t>(p->snapRequest.snapLength);
    set.processed = 1;
    ++s.blockIndex;
    if (set.count > 0) {
        set.valid = 1;
        set.count = 1;
        UpdateHardwareScaleFactorSNR(&p->snrScaleCount, p->snrScale, &set, p);
        return published;
    }
    // SendOutputMsg has already sent an empty report for this capture, so a loss produces two
    // empty messages.
    ++s.noSatelliteCount;
    SendEmptyOutputMsg(p);
    return kNone;
}

// Undoes SignalTestInitilize: the setup flag is cleared and the base priority goes back to entry
// 0. The reset's own result is ignored so that the test ends with the result that brought it here,
// such as a cancel.
int32_t SignalTestTerminate(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    p->stateFlags.fetch_and(~FM_STATE_TEST_SETUP);
    VlSignalTestStateOf(p)->bitSyncDone = 0;
    gVlModeSeams->hardwareReset(p);
    FmSetBasePriority(p, p->basePriority[0]);
    return previousResult;
}

// Failed find steps jump here. Passing the result on unchanged is what lets SignalTestSM tell a
// failed find from a successful one.
int32_t FindSatellitesTerminate(void*, void*, int32_t previousResult)
{
    return previousResult;
}
int32_t TrackSatellitesTerminate(void*, void*, int32_t previousResult)
{
    return previousResult;
}
int32_t TrackSatellitesHandleBlockTerminate(void*, void*, int32_t previousResult)
{
    return previousResult;
}

namespace {

// The machine is read from the seams at each run, so replacing the seams also replaces the
// detection.
int32_t DetectState(void* pUserData, void* pContext, int32_t previousResult)
{
    const VlStateMachine* m = gVlModeSeams->detectAutonomousSatellites;
    (void)pUserData;
    (void)previousResult;
    return VlStateMachineRun(m, pContext, 0, nullptr, nullptr);
}
int32_t FindState(void*, void* pContext, int32_t)
{
    return VlStateMachineRun(&kVlFindSatellitesMachine, pContext, 0, nullptr, nullptr);
}
int32_t TrackState(void*, void* pContext, int32_t)
{
    return VlStateMachineRun(&kVlTrackSatellitesMachine, pContext, 0, nullptr, nullptr);
}
int32_t BlockState(void*, void* pContext, int32_t)
{
    return VlStateMachineRun(&kVlTrackSatellitesHandleBlockMachine, pContext, 0, nullptr, nullptr);
}
// The channel builder travels as the user data pointer; the receiver must cast it back to the same
// function type before calling it.
int32_t RequestState(void*, void* pContext, int32_t previousResult)
{
    return gVlModeSeams->requestNoneTrackingSnap(reinterpret_cast<void*>(&FindHowAidingHelper), pContext,
                                                 previousResult);
}

// SignalTestSM.
constexpr int16_t kStInit = 1;
// These numbers are positions in kSignalTestStates, so inserting or moving a state there means
// renumbering them.
constexpr int16_t kStTrack = 3;
constexpr int16_t kStRecovery = 4;
constexpr int16_t kStTerminate = 5;
// A cancel during initialisation or the find takes this route too; kRecoveryRoutes then decides
// whether the test ends.
constexpr VlStateAction kToRecovery[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kStRecovery}};
// kCancelled is itself a failure code, so its route stands ahead of the general one. Success
// returns to the same state, which makes the endless tracking loop.
constexpr VlStateAction kTrackRoutes[] = {{.result = kCancelled, .nextState = kStTerminate},
                                          {.result = VL_STATE_ANY_FAILURE, .nextState = kStRecovery},
                                          {.result = VL_STATE_ANY_SUCCESS, .nextState = kStTrack}};
// Whether or not the recovery worked, the test starts over from initialisation; only a cancel ends
// it.
constexpr VlStateAction kRecoveryRoutes[] = {{.result = kCancelled, .nextState = kStTerminate},
                                             {.result = VL_STATE_ANY_FAILURE, .nextState = kStInit},
                                             {.result = VL_STATE_ANY_SUCCESS, .nextState = kStInit}};
constexpr VlStateMachineState kSignalTestStates[] = {
    VlHandlerState(SignalTestCleanJobs, "SignalTestCleanJobs"),
    VlHandlerState(SignalTestInitilize, "SignalTestInitilize", 0, nullptr, 1, kToRecovery),
    VlHandlerState(FindState, "FindSatellitesSM", 0, nullptr, 1, kToRecovery),
    VlHandlerState(TrackState, "TrackSatellitesSM", 0, nullptr, 3, kTrackRoutes),
    VlHandlerState(VlViaSeam<&VlModeSeams::handleHardwareRecovery>, "HandleHardwareRecovery", 0, nullptr, 3,
                   kRecoveryRoutes),
    VlHandlerState(SignalTestTerminate, "SignalTestTerminate"),
};

// FindSatellitesSM.
constexpr VlStateAction kFindFail[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = 6}};
// State 6 in kFindFail is FindSatellitesTerminate, the last entry. The result check comes before
// the aiding copy, so an empty set is never copied.
constexpr VlStateMachineState kFindStates[] = {
    VlHandlerState(SignalTestPrepareSnap, "SignalTestPrepareSnap", 0, nullptr, 1, kFindFail),
    VlHandlerState(DetectState, "DetectAutonomousSatellitesSM", 0, nullptr, 1, kFindFail),
    VlHandlerState(FindSatellitesCheckResults, "FindSatellitesCheckResults", 0, nullptr, 1, kFindFail),
    VlHandlerState(CopyAidingFromResults, "CopyAidingFromResults", 0, nullptr, 1, kFindFail),
    VlHandlerState(SignalTestPrepareVerifySnap, "SignalTestPrepareVerifySnap", 0, nullptr, 1, kFindFail),
    VlHandlerState(VlViaSeam<&VlModeSeams::updateDownloadList>, "UpdateDownloadList", 0, nullptr, 1, kFindFail),
    VlHandlerState(FindSatellitesTerminate, "FindSatellitesTerminate"),
};

// TrackSatellitesSM.
constexpr VlStateAction kTrackFail[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = 3}};
// BlockState needs no failure route: the state after it is already the terminate state, which
// receives its result.
constexpr VlStateMachineState kTrackStates[] = {
    VlHandlerState(TrackSatellitesPrepareSnap, "TrackSatellitesPrepareSnap", 0, nullptr, 1, kTrackFail),
    VlHandlerState(RequestState, "RequestNoneTrackingSnap", 0, nullptr, 1, kTrackFail),
    VlHandlerState(BlockState, "TrackSatellitesHandleBlockSM"),
    VlHandlerState(TrackSatellitesTerminate, "TrackSatellitesTerminate"),
};

// TrackSatellitesHandleBlockSM.
constexpr VlStateAction kBlockFail[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = 4}};
// The wait must come first, because detection works on the finished capture. A lost satellite
// skips the download list and the prediction for the next block.
constexpr VlStateMachineState kBlockStates[] = {
    VlHandlerState(VlViaSeam<&VlModeSeams::serviceSnapWait>, "FmServiceSnapWait", 0, nullptr, 1, kBlockFail),
    VlHandlerState(SyncSystemBitDetectSatellites, "SyncSystemBitDetectSatellites", 0, nullptr, 1, kBlockFail),
    VlHandlerState(VlViaSeam<&VlModeSeams::updateDownloadList>, "UpdateDownloadList", 0, nullptr, 1, kBlockFail),
    VlHandlerState(VlViaSeam<&VlModeSeams::predictNextBlockSnapTime>, "PredictNextBlockSnapTime", 0, nullptr, 1,
                   kBlockFail),
    VlHandlerState(TrackSatellitesHandleBlockTerminate, "TrackSatellitesHandleBlockTerminate"),
};

}  // namespace

// The numStates values are written by hand and must match the lengths of the arrays above.
const VlStateMachine kVlSignalTestMachine = {.name = "SignalTestSM", .pStates = kSignalTestStates, .numStates = 6};
const VlStateMachine kVlFindSatellitesMachine = {.name = "FindSatellitesSM", .pStates = kFindStates, .numStates = 7};
const VlStateMachine kVlTrackSatellitesMachine = {.name = "TrackSatellitesSM", .pStates = kTrackStates, .numStates = 4};
const VlStateMachine kVlTrackSatellitesHandleBlockMachine = {
    .name = "TrackSatellitesHandleBlockSM", .pStates = kBlockStates, .numStates = 5};
