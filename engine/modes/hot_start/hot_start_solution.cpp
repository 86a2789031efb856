/*
 * Turns a hot-start job's measurement set into a position fix and synchronises the engine clock to
 * it. The outer machine runs the low-quality machine while a result is both ready and taken, and
 * otherwise goes to hardware recovery. The inner machine prepares and requests one short capture,
 * correlates it into currentResults, drops satellites that contradict the job's copy, and solves
 * twice. The steps hand their data on through the engine record, the hot-start region and gState,
 * so each relies on those before it. Clearing solutionReady is what stops the outer machine from
 * running the capture again.
 */
#include "engine/modes/hot_start/hot_start_solution.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/acquisition/strip_common.h"
#include "engine/core/engine_messages.h"
#include "engine/core/engine_time.h"
#include "engine/core/nav_fix_call.h"
#include "engine/core/nav_helpers.h"
#include "engine/core/results_list.h"
#include "engine/dsp/clock_bias.h"
#include "engine/modes/hot_start/hot_start.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/tracking/tracking_aiming.h"
#include "engine/modes/tracking/tracking_fix.h"
#include "engine/navigation/nav_manager.h"
#include "engine/navigation/snap_time.h"
#include "engine/runtime/log.h"

namespace {

constexpr int32_t kCancelled = -22;
constexpr int32_t kFailed = -3;
constexpr uint32_t kNavStatusAttemptFailed = FM_NAV_STATUS_ATTEMPT_FAILED;
constexpr double kWavelengthM = 0.19029367279836487;  // L1
constexpr double kChipM = FM_AIM_CHIP_M;
constexpr double kCodeChips = FM_AIM_CODE_CHIPS;
constexpr double kL1Hz = 1575419904.0;  // as the migration interval has always used it
constexpr double kTravelLeadS = 0.08;
constexpr int32_t kBitEdgeLimitMs = 19;
// Top and bottom of the level scale lie 36 dB apart, which LevelRow divides into rows of 6 dB.
constexpr float kLevelTopDbm = -123.0f;
constexpr float kLevelBottomDbm = -159.0f;
constexpr float kSnrToDbm = 153.0412f;
constexpr float kSavedSnrOffsetDb = 2.0f;
// The ready flag sits in the low byte and the taken flag in the high byte, so one comparison tests
// both.
constexpr uint16_t kReadyAndTaken = 0x0101;
constexpr uint32_t kOptionsClockBias = FM_NAV_CALL_CLOCK_BIAS;
constexpr uint32_t kOptionsTimeCorrection = FM_NAV_CALL_TIME_CORRECTION;
constexpr uint32_t kOptionsTimeFix = 0x4;
constexpr uint32_t kOptionsAll = 0xF;
constexpr double kNsPerS = 1e9;

// One instance serves the whole process: the accessor and the reset ignore their record argument.
// UseNavSolutionForSync writes the SNRs that the next LowQualityAidingHelper reads, so a reset
// makes that capture start from level row 0.
VlHotStartSolutionState gState{};

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

bool Cancelled(const VlAgpsData* p, int32_t prev)
{
    // A cancel arrives in two ways: as the result of the preceding state, or as modeCancel, which
    // can be raised while the machine is between states.
    return prev == kCancelled || p->modeCancel.load() == 1;
}

uint32_t& Options(VlAgpsData* p)
{
    return VlModeRecordOf(p)->track.navCallOptions;
}

// The fix call with the modes' options word: handed through the fix state's
// own word unless the state already points at the modes' word.
int32_t CallNav(VlAgpsData* p, uint32_t navigationMode)
{
    uint32_t& options = Options(p);
    FmNavFixState& s = p->navFix;
    // When the fix state already points at an options word, the call works on that word directly
    // and no copying is needed.
    if (s.pNavCallOptions != nullptr) return FmCallNavSolution(p, &s, navigationMode);
    s.navModeWord = options & kOptionsAll;
    const int32_t rc = FmCallNavSolution(p, &s, navigationMode);
    // The low four bits are copied back because the call may change them:
    // HandleLowQualitySolutionNavSolution clears the time-correction bit before its call and tests
    // it afterwards. The higher bits stay as the modes left them.
    options = (options & ~kOptionsAll) | (s.navModeWord & kOptionsAll);
    return rc;
}

// The navigation context re-created from the position seed, with the
// regression bit and tracking's elevation filter.
void PrepareSolution(VlAgpsData* p)
{
    p->navReset = 0;
    gVlModeSeams->createTracking(p);
    p->navFix.modeBit400 = (p->stateFlags.load() & FM_STATE_REGRESSION) != 0 ? 1 : 0;
    if (gVlModeSeams->filterByElevationCond(nullptr, p, 0, 0) != 0) gVlModeSeams->filterByElevation(nullptr, p, 0);
}

// The first of the two solutions: true when it failed (or used at most two
// satellites), which leaves the start state at 2.
bool FirstSolution(VlAgpsData* p, uint32_t navigationMode)
{
    p->navigationState = (p->stateFlags.load() & FM_STATE_HEIGHT_DATABASE) != 0 ? 4 : 1;
    uint32_t& options = Options(p);
    // Sets the option bits for the first solution only; both callers change the word again before
    // their second CallNav.
    options = (options & ~(kOptionsClockBias | kOptionsTimeCorrection)) | kOptionsTimeFix;
    const int32_t rc = CallNav(p, navigationMode);
    const NavFixRecord& fix = p->currentFix;
    // A non-negative return code is not enough: a fix from two satellites still counts as failed,
    // one from three passes. Failure does not stop the callers, which go on to the second solution
    // either way.
    if (rc < 0 || fix.satsUsed <= 2) {
        p->navigationState = 2;
        return true;
    }
    const double position[3] = {fix.latitude, fix.longitude, fix.altitude};
    // Only a first solution that passed hands its altitude and error figures on as altitude
    // parameters. After a failure this is skipped.
    FmCheckAndSetAltParams(p, position, fix.verticalErrorEstimate, fix.vdopLessOne, fix.hdop, &p->altitudeAidingWord);
    return false;
}

void FreeIdleSlots(VlHotStartRegion& r)
{
    for (HotStartJobSlot& slot : r.jobs) {
        // A slot whose job has not yet come back to the free state keeps inUse, so it cannot be
        // given out while the job may still be working on it.
        if (slot.header.state.load() == VL_JOB_STATE_FREE) slot.inUse = 0;
    }
}

// Aiding-list entry of the PRN, null when not listed.
const AgpsAidingEntry* Listed(const AgpsAiding& list, uint8_t prn)
{
    // The count is clamped to the array size, so a larger count cannot lead the search past the
    // last entry. With duplicates the first match wins.
    const uint32_t n = std::min<uint32_t>(list.count, AGPS_AIDING_ENTRIES);
    for (uint32_t i = 0; i < n; ++i) {
        if (list.entries[i].prn == prn) return &list.entries[i];
    }
    return nullptr;
}

const FmSavedSnr* Saved(const VlHotStartSolutionState& s, uint8_t prn)
{
    const uint32_t n = std::min<uint32_t>(s.savedSnrCount, FM_HS_SAVED_SNR_MAX);
    for (uint32_t i = 0; i < n; ++i) {
        if (s.savedSnr[i].prn == prn) return &s.savedSnr[i];
    }
    return nullptr;
}

// Power level row by the SNR the satellite had at the last synchronised fix.
uint32_t LevelRow(const FmSavedSnr* pSaved)
{
    // A satellite without a saved SNR gets row 0, the same row as the strongest signals.
    if (pSaved == nullptr) return 0;
    const float x = pSaved->snr - kSnrToDbm + kSavedSnrOffsetDb;
    if (x >= kLevelTopDbm) return 0;
    if (x <= kLevelBottomDbm) return 6;
    // Truncation picks the row. A saved SNR of 20 dB gives x = 20 - 153.0412 + 2 = -131.04, then 6
    // - 27.96 / 6 = 1.34, so row 1. The two limits above keep the index within 0 to 6.
    return static_cast<uint32_t>(6.0f - (x + 159.0f) / 6.0f);
}

// The code circle: a phase may lie any number of periods away.
double WrapChips(double chips)
{
    // fmod keeps the sign of its first argument, so a negative phase leaves a negative remainder
    // and needs one period added: -0.5 becomes half a chip below the code length.
    const double c = std::fmod(chips, kCodeChips);
    return c < 0.0 ? c + kCodeChips : c;
}

int16_t MigrationInterval(float doppler, uint32_t totalMs)
{
    // The low-quality capture is requested with exactly this length, so at that length its
    // channels get no migration. Only a longer snap reaches the calculation below.
    if (totalMs <= FM_HS_LOW_QUALITY_SNAP_MS) return FM_AIM_NO_MIGRATION;
    // The time in which the code slips half a chip at this Doppler. A Doppler of zero gives
    // infinity, which the negated comparison below turns into no migration, as it also does for
    // NaN.
    const double interval = 1.0 / (2.0 * doppler * kCodeChips / kL1Hz) + 0.5;
    // Beyond a 16-bit interval the code never slips half a chip in the capture.
    if (!(std::fabs(interval) < 32767.0)) return FM_AIM_NO_MIGRATION;
    return static_cast<int16_t>(interval);
}

int16_t TravelOffset(const AgpsAidingEntry* pEntry)
{
    if (pEntry == nullptr) return 0;
    // The difference between the signal's travel time and a nominal 80 ms, in whole milliseconds:
    // a travel time of 75 ms gives -5.
    const double ms = std::round((pEntry->pseudoRange / FM_AIM_LIGHT_MPS - kTravelLeadS) * 1000.0);
    // Written as a negated range test so that NaN is refused too. Anything beyond 19 ms either way
    // gives 0 instead of a clamped value.
    if (!(ms >= -kBitEdgeLimitMs && ms <= kBitEdgeLimitMs)) return 0;
    return static_cast<int16_t>(ms);
}

uint32_t NcoWord(float doppler)
{
    const double step = static_cast<double>(doppler) / kCodeChips / 1000.0 * FM_AIM_NCO_SCALE;
    // The word is the negated step, taken modulo the full scale. A positive Doppler is therefore
    // subtracted from the scale, since converting a negative double to an unsigned type is
    // undefined. Zero takes the second branch and gives 0, not the full scale.
    return doppler > 0.0f ? static_cast<uint32_t>(FM_AIM_NCO_SCALE - step) : static_cast<uint32_t>(-step);
}

// The lowest PRN the aiding list does not hold (33 when it holds them all).
uint8_t NoisePrn(const AgpsAiding& list)
{
    const uint8_t first = list.count != 0 ? list.entries[0].prn : 0;
    for (uint8_t prn = 1; prn <= 32; ++prn) {
        if (prn != first && Listed(list, prn) == nullptr) return prn;
    }
    return FM_HS_NO_NOISE_PRN;
}

}  // namespace

VlHotStartSolutionState* VlHotStartSolutionStateOf(VlAgpsData* /*pData*/)
{
    return &gState;
}

void VlHotStartSolutionReset(VlAgpsData* /*pData*/)
{
    gState = VlHotStartSolutionState{};
}

int32_t HotStartInternalSolution(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    PrepareSolution(p);
    // The return value is not needed here: the second solution is attempted in either case, and
    // its fix status decides the result.
    FirstSolution(p, 1);
    // The tracking context is created anew so that the second solution does not start from what
    // the first one left in it.
    gVlModeSeams->createTracking(p);
    Options(p) &= ~kOptionsAll;
    CallNav(p, 2);
    if (p->currentFix.status == kNavStatusAttemptFailed) {
        gVlModeSeams->checkExitToColdStartCriteria(p);
        return kFailed;
    }
    return 0;
}

int32_t HandleLowQualitySolutionSMCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/,
                                       int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    const VlHotStartRegion& r = *VlHotStartOf(p);
    const uint16_t both = static_cast<uint16_t>(r.solutionReady | (r.solutionTaken.load() << 8));
    return both == kReadyAndTaken ? 1 : 0;
}

int32_t HotStartSolutionSMCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    // A failed attempt closes this guard even while the result is still ready and taken.
    if (p == nullptr || p->currentFix.status == kNavStatusAttemptFailed) return 0;
    return HandleLowQualitySolutionSMCond(pUserData, pContext, jumpCount, previousResult);
}

int32_t HandleLowQualitySolutionPrepareSnap(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    FmSnapRequest& q = p->snapRequest;
    q.snapKind = 1;
    q.repetition = 1;
    // Snap and block length are equal, so the capture is one single block. LowQualityDoStcNc later
    // sets the same length as its integration time.
    q.snapLength = FM_HS_LOW_QUALITY_SNAP_MS;
    q.blockLength = FM_HS_LOW_QUALITY_SNAP_MS;
    q.geometry.corr.rangeGates = FM_HS_LOW_QUALITY_GATES;
    q.phaseOffset = FM_HS_LOW_QUALITY_OFFSET_S;
    q.agcTimeMs = 0;
    q.sampleSize = 0;
    // The same agcByte decides the channel levels in LowQualityAidingHelper: when it is non-zero
    // they are left at 0, otherwise they come from the power table.
    q.normalisation = p->agcByte;
    p->snapKind = FM_SNAP_KIND_SINGLE;
    return 0;
}

int32_t LowQualitySolutionRequestSnap(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    // The helper is handed over as a callback because it needs the capture's start stamp to carry
    // the code phases forward.
    return gVlModeSeams->requestSnap(p, 1, LowQualityAidingHelper);
}

int32_t LowQualityAidingHelper(VlAgpsData* p)
{
    if (p == nullptr) return -1;
    FmSnapRequest& q = p->snapRequest;
    const RawResults& set = p->currentResults;
    q.geometry.corr.rangeGates = FM_HS_LOW_QUALITY_GATES;
    q.geometry.corr.timeSampleMs = FM_HS_LOW_QUALITY_SAMPLE_MS;
    uint16_t count = std::min<uint16_t>(set.count, VL_RAW_RESULTS_MAX);
    // Above twelve measurements the last one is dropped: 13 become 12 and 14 become 13, while 12
    // stay 12.
    if (count > FM_HS_AIM_FULL_COUNT) --count;
    // The noise reference needs the last channel.
    count = std::min<uint16_t>(count, FM_SNAP_CHANNELS - 1);
    const AgpsTime at = VlModeGpsTime(q.startStamp);
    const double mask = p->agpsElevationLimitDeg[1] * (3.141592653589793 / 180.0);
    // The aiding list has to be filled before the channels, since the bit-edge offsets and the
    // choice of the noise PRN both look satellites up in it. The mask is converted from degrees to
    // radians above.
    gVlModeSeams->calcAidingTracking(p->tracking, &at, mask, &q.aiding, FM_HS_AIM_SOURCES);
    double dt = 0.0;
    // At this point currentResults still holds the earlier measurements, so dt spans the time from
    // that set to the new capture.
    VlTimeDiffDouble(&at, &set.time, &dt);
    const VlHotStartSolutionState& s = gState;
    const uint32_t column = FM_HS_LOW_QUALITY_SAMPLE_MS / 2;
    for (uint16_t i = 0; i < count; ++i) {
        const SVDataCoarse& m = set.measurements[i];
        FmSnapChannel& ch = q.channels[i];
        ch = FmSnapChannel{};
        ch.prn = m.prn;
        ch.doppler = m.doppler;
        // Doppler times wavelength is the range rate, so this moves the measured phase to the
        // capture's start. At 1000 Hz over one second the range changes by 190.3 m, which is
        // divided by the chip length to give chips.
        const double phase = WrapChips(m.codePhase - m.doppler * dt * kWavelengthM / kChipM);
        // Rounds to the nearest half chip, then adds 2.5 chips: 100.3 becomes 100.5 and then
        // 103.0. The second wrap is needed because the addition can pass the end of the code.
        ch.codePhase = WrapChips(std::floor(2.0 * phase + 0.5) * 0.5 + 2.5);
        ch.rangeMigration = MigrationInterval(m.doppler, q.snapLength);
        ch.bitEdgeOffset = TravelOffset(Listed(q.aiding, m.prn));
        ch.normalisation = p->agcByte != 0 ? 0 : gPowerManagmentTable[LevelRow(Saved(s, m.prn))][column];
        ch.codeNco = NcoWord(m.doppler);
    }
    FmSnapChannel& noise = q.channels[count];
    noise = FmSnapChannel{};
    // A PRN outside the aiding list is chosen so that the channel is not aimed at a satellite
    // predicted to be in view. With no measurements this is channel 0 and the only one.
    noise.prn = NoisePrn(q.aiding);
    noise.rangeMigration = FM_AIM_NO_MIGRATION;
    noise.normalisation = FM_AIM_NOISE_LEVEL;
    // Clears the channels behind the noise reference, so nothing from an earlier request remains
    // in them.
    for (uint32_t i = count + 1u; i < FM_SNAP_CHANNELS; ++i) q.channels[i] = FmSnapChannel{};
    q.channelCount = static_cast<uint16_t>(count + 1);
    q.noiseReferencePrn = static_cast<uint8_t>(noise.prn);
    return 0;
}

int32_t LowQualityDoStcNc(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    FmSnapRequest& q = p->snapRequest;
    RawResults& set = p->currentResults;
    // Without a work pad the size is 0; otherwise it is limited both by what is still unassigned
    // and by the pad's full size.
    const uint32_t padBytes = p->workPad != nullptr ? std::min(p->workPadRemaining, p->workPadSize) : 0;
    // The correlation takes its working length from the tracking region,
    // which is empty outside tracking: this capture is correlated over 512 ms.
    VlModeRecordOf(p)->track.requestIntegrationMs = FM_HS_LOW_QUALITY_SNAP_MS;
    int32_t rc = VlModeStripToSet(p, set, padBytes);
    // The set now holds this capture's measurements, so it takes the capture's start time.
    // LowQualityAidingHelper and the navigation solution both depend on the stamp matching the
    // phases.
    set.time = VlModeGpsTime(q.startStamp);
    set.integrationMs = static_cast<uint16_t>(std::min<uint32_t>(q.snapLength, UINT16_MAX));
    VlAgpsHandleResults(p, &set, nullptr, nullptr, 1);
    // A failed correlation still goes through the result handling and the list update, but leaves
    // no measurement trace.
    if (rc >= 0) VlAgpsSaveMasurmentTrace(&p->navFix, set.measurements, 1, set.time);
    set.processed = 1;
    VlSatellitesResultsListUpdate(p, &set, 0, q.noiseReferencePrn, FM_HS_RESULTS_SNR_LIMIT);
    return rc;
}

int32_t FilterIncorrectSatellites(void* /*pUserData*/, void* pContext, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    RawResults& set = p->currentResults;
    // currentResults has been overwritten by the new capture, so the job's Dopplers are taken from
    // the copy kept in the hot-start region.
    const RawResults& job = VlHotStartOf(p)->solutionCopy;
    const uint32_t n = std::min<uint32_t>(set.count, VL_RAW_RESULTS_MAX);
    if (n == 0) return kFailed;
    const uint32_t jobCount = std::min<uint32_t>(job.count, VL_RAW_RESULTS_MAX);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const SVDataCoarse& m = set.measurements[i];
        bool disagrees = false;
        for (uint32_t k = 0; k < jobCount && !disagrees; ++k) {
            const SVDataCoarse& j = job.measurements[k];
            // A satellite the job did not measure is kept, as there is nothing to contradict it.
            // With 1200 Hz in the job, 1225 Hz still passes and 1230 Hz is dropped.
            disagrees =
                j.prn == m.prn && std::fabs(static_cast<double>(m.doppler) - j.doppler) > FM_HS_DOPPLER_AGREEMENT_HZ;
        }
        if (disagrees) continue;
        // Compacts the array in place. The write index never passes the read index, so no unread
        // measurement is overwritten and the order is kept.
        if (kept != i) set.measurements[kept] = m;
        ++kept;
    }
    for (uint32_t i = kept; i < n; ++i) set.measurements[i] = SVDataCoarse{};
    set.count = static_cast<uint16_t>(kept);
    return kept < FM_HS_MIN_MEASUREMENTS ? kFailed : 0;
}

int32_t HandleLowQualitySolutionNavSolution(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlHotStartRegion& r = *VlHotStartOf(p);
    NavFixRecord& fix = p->currentFix;
    PrepareSolution(p);
    // The outcome is remembered because only a failed first solution makes the fix below face the
    // distance check.
    gState.firstSolutionFailed = FirstSolution(p, 3) ? 1 : 0;
    gVlModeSeams->createTracking(p);
    p->navFix.modeBit400 = (p->stateFlags.load() & FM_STATE_REGRESSION) != 0 ? 1 : 0;
    Options(p) &= ~(kOptionsTimeCorrection | kOptionsTimeFix | FM_NAV_CALL_ADJUST);
    int32_t rc = CallNav(p, 4);
    // Lifted whether or not the solution succeeded, so that the constraint does not carry over
    // into later fixes. It has to stay in place until the call above has returned.
    p->altitudeConstraint = kFmNoAltitudeConstraint;
    if (fix.status == kNavStatusAttemptFailed) {
        gVlModeSeams->checkExitToColdStartCriteria(p);
        rc = FM_NAV_FIX_REJECTED;
    }
    bool rejected = fix.satsUsed < static_cast<int16_t>(p->active.hotNavMinSats) ||
                    fix.altitude > FM_HS_ALTITUDE_MAX_M || fix.altitude < FM_HS_ALTITUDE_MIN_M;
    if (!rejected && rc >= 0 && gState.firstSolutionFailed != 0) {
        // The configured last valid position is in degrees.
        const double fixPosition[2] = {fix.latitude, fix.longitude};
        const double last[2] = {p->lastValidLatitude / kFmRadToDeg, p->lastValidLongitude / kFmRadToDeg};
        uint32_t distance = 0;
        FmCalcDistanceMeters(fixPosition, last, &distance);
        // With a validation radius of 1000 m the fix may lie up to 5000 m away. The product is
        // formed in 64 bits, so a large radius cannot overflow it.
        rejected = static_cast<uint64_t>(distance) > uint64_t{FM_HS_DISTANCE_RADII} * p->altValidationRadius;
    }
    if (rejected) rc = FM_NAV_FIX_REJECTED;
    if (rc < 0) {
        // A rejected fix returns before any engine state is adopted, and with the ready flag
        // cleared the outer guard does not admit another run.
        r.solutionReady = 0;
        return rc;
    }
    // The first fix with a high HDOP leaves solutionReady set, so the guard lets one more capture
    // through. The second time highHdopSeen is already 1, the flag is cleared, and the fix stands
    // whatever its HDOP.
    if (fix.hdop > p->active.hotMinHdop && r.highHdopSeen == 0) {
        r.highHdopSeen = 1;  // accepted, but once more with the next capture
    } else {
        r.solutionReady = 0;
    }
    uint32_t& options = Options(p);
    // Tests the bit as the call left it, since it was cleared before the call.
    if ((options & kOptionsTimeCorrection) == 0) {
        p->currentResults.valid = 2;
        // The bias is a length in metres: 300 m is about 1000 ns. The drift below is in metres per
        // second, so 299.79 m/s is 1 ppm.
        p->navFix.clockBiasNs = static_cast<int32_t>(fix.clockBias * kNsPerS / FM_NAV_SPEED_OF_LIGHT);
        const float drift = static_cast<float>(fix.clockDrift * 1e6 / FM_NAV_SPEED_OF_LIGHT);
        p->service.residualDrift = drift;
        p->service.residualDriftCopy = drift;
        if (fix.clockBias != 0.0) options &= ~kOptionsClockBias;
    }
    FmUpdateAltRequestFlag(p, &fix, static_cast<int32_t>(p->navigationState), &p->altitudeRequestWord);
    // Queued jobs are removed before the running ones are cancelled, so that none of them starts
    // in the meantime. The waits for the cancelled jobs come last, after the fix has been adopted.
    VlJobsExecutorRemoveJobs(p->jobe, VL_JOB_STATE_QUEUED);
    VlJobsExecutorRemoveJobs(p->jenf, VL_JOB_STATE_QUEUED);
    VlJobsExecutorCancelJobs(p->jobe, FM_JOB_HOT_START_COHERENT);
    VlJobsExecutorCancelJobs(p->jenf, FM_JOB_HOT_START_NONCOHERENT);
    FreeIdleSlots(r);
    if (r.solutionCoherent != 0) r.spotRotationIndex = 0;
    p->initialPositionTime = fix.time;
    p->service.lastPositionEcef[0] = fix.ecefX;
    p->service.lastPositionEcef[1] = fix.ecefY;
    p->service.lastPositionEcef[2] = fix.ecefZ;
    p->positionSource = VLAGPS_POSITION_SOURCE_LAST;
    r.fixMade = 1;
    r.verifyState = FM_HS_VERIFY_IDLE;
    r.verifyFailures = 0;
    rc = UseNavSolutionForSync(p, 1);
    // Raised after the synchronisation, so a thread that sees this store also sees the time and
    // position written before it. It is set even when the calibration returned an error.
    p->stateFlags.fetch_or(FM_STATE_START_SOLUTION);
    VlJobsExecutorWaitForJobs(p->jobe, FM_JOB_HOT_START_COHERENT, VL_JOB_TYPE_NONE);
    VlJobsExecutorWaitForJobs(p->jenf, FM_JOB_HOT_START_NONCOHERENT, VL_JOB_TYPE_NONE);
    return rc;
}

int32_t HandleLowQualitySolutionTerminate(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlHotStartRegion& r = *VlHotStartOf(p);
    // This also covers runs that failed before the navigation state, where nothing else cleared
    // the flag. After a successful run with a high HDOP seen, the navigation state's own decision
    // stands.
    if (r.highHdopSeen == 0 || previousResult < 0) r.solutionReady = 0;
    return previousResult;
}

int32_t UseNavSolutionForSync(VlAgpsData* p, uint32_t mode)
{
    if (p == nullptr) return -1;
    VlHotStartRegion& r = *VlHotStartOf(p);
    NavFixRecord& fix = p->currentFix;
    RawResults& set = p->currentResults;
    // The capture's time record moved by the fix's clock correction.
    VlHardwareTimeRef ref = r.referenceTime;
    AgpsTime t = VlModeGpsTime(ref);
    const double biasNs = fix.clockBias * kNsPerS / FM_NAV_SPEED_OF_LIGHT;
    // The bound keeps the conversion inside the 32-bit range, which ends near 2.147e9. A bias that
    // is not finite or is too large counts as 0, leaving the time uncorrected.
    const int32_t ns = std::isfinite(biasNs) && std::fabs(biasNs) < 2.0e9 ? static_cast<int32_t>(biasNs) : 0;
    if (ClkAddBias(&t, ns, 0, 0, 0.0) >= 0) {
        // Only the time fields are replaced, so the rest of the capture's reference stays paired
        // with the corrected time. If the shift fails, the reference is used as it was.
        ref.week = t.week;
        ref.seconds = t.seconds;
        ref.nanoseconds = t.nanoseconds;
    }
    p->engineTime = ref;
    const float driftPpm = static_cast<float>(fix.clockDrift * 1e6 / FM_NAV_SPEED_OF_LIGHT);
    // Must come before the tracking drift is adjusted, because that step takes out the averaged
    // value stored here.
    ClkCalcAverageDrift(&VlTrackingFixStateOf(p)->driftHistory, driftPpm, &p->snapRequest.clockDrift);
    // This fix saw the whole receiver drift in its Dopplers; the captures that
    // follow take the adopted drift out themselves, and tracking's
    // navigation works on their time. Its drift is what the request leaves
    // over: kept whole, the next captures would take the drift out twice and
    // lose every satellite within seconds.
    if (p->tracking != nullptr) {
        VlTracking* t = p->tracking;
        t->clockDriftD = fix.clockDrift;
        VlTrackingTakeOutDrift(t, static_cast<double>(p->snapRequest.clockDrift) * FM_NAV_SPEED_OF_LIGHT / 1e6);
    }
    p->snapRequest.referenceEcef[0] = fix.ecefX;
    p->snapRequest.referenceEcef[1] = fix.ecefY;
    p->snapRequest.referenceEcef[2] = fix.ecefZ;
    const uint32_t n = std::min<uint32_t>(std::min<uint32_t>(set.count, VL_RAW_RESULTS_MAX), FM_HS_SAVED_SNR_MAX);
    gState.savedSnrCount = static_cast<uint8_t>(n);
    for (uint32_t i = 0; i < n; ++i) {
        const SVDataCoarse& m = set.measurements[i];
        const float lower = m.kind == VL_MEASURE_KIND_COHERENT ? FM_HS_COHERENT_SNR_DB : 0.0f;
        // Brings coherent and non-coherent SNRs to one scale for LevelRow: a coherent 40 dB is
        // saved as about 24.9 dB.
        gState.savedSnr[i] = FmSavedSnr{m.prn, m.snr - lower};
    }
    set.clockDrift = p->snapRequest.clockDrift;
    // Other modes stop here with time, drift, position seed and SNRs updated, but nothing
    // calibrated or published.
    if (mode != 1) return 0;
    const int32_t rc = UpdateCalibrationTimeUS(p, ref, 1);
    p->aidingInfo.refLocationErrorM = FM_HS_REF_LOCATION_ERROR_M;
    VlModeRecord* m = VlModeRecordOf(p);
    if (m->resultsCleared == 1 && fix.status == NAV_FIX_STATUS_VALID) {
        // The end of the pad goes to the output thread's fix prediction, once.
        const uint32_t lent = TrackingPredictionMemSize();
        if (p->workPadRemaining > lent) {
            // Tracking must be given the reduced size as well, otherwise it could still use the
            // part that has been lent. The strict comparison above leaves at least one byte.
            p->workPadRemaining -= lent;
            if (p->tracking != nullptr)
                VlTrackingSetWorkPadParams(p->tracking, p->workPad, p->workPadRemaining,
                                           static_cast<VlPredictedSatInfo*>(p->predictedSatInfo), p->fixHistory,
                                           &p->runContext);
        }
        // Cleared even when the pad was too small to lend from, so the attempt is not repeated for
        // the next fix.
        m->resultsCleared = 0;
    }
    VlAgpsHandleResults(p, &set, &fix, &p->snapRequest.aiding, 1);
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "hot start fix: %d satellites, HDOP %.1f, time synchronised",
           static_cast<int>(fix.satsUsed), fix.hdop);
    return rc;
}

namespace {

int32_t LowQualityMachine(void* /*pUserData*/, void* pContext, int32_t /*previousResult*/)
{
    return VlStateMachineRun(&kVlHandleLowQualitySolutionMachine, pContext, 0, nullptr, nullptr);
}

// State numbers are positions in the tables below, so reordering a table means changing these as
// well.
constexpr int16_t kLowQualityTerminate = 6;
constexpr int16_t kSolutionLowQuality = 0;
constexpr int16_t kSolutionRecovery = 1;

constexpr VlStateAction kFailToTerminate[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kLowQualityTerminate}};
// Back to the guard after every run: it admits one more run only while a
// first high-HDOP fix left the result ready.
constexpr VlStateAction kAgain[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kSolutionLowQuality},
                                    {.result = VL_STATE_ANY_SUCCESS, .nextState = kSolutionLowQuality}};
// When the guard refuses, control goes to hardware recovery, which is thus reached after a
// success, a failure or a run that was never admitted.
constexpr VlStateCondition kLowQualityCond[] = {
    {.cond = HandleLowQualitySolutionSMCond, .elseState = kSolutionRecovery}};

const VlStateMachineState kLowQualityStates[] = {
    VlHandlerState(HandleLowQualitySolutionPrepareSnap, "HandleLowQualitySolutionPrepareSnap", 0, nullptr, 1,
                   kFailToTerminate),
    VlHandlerState(LowQualitySolutionRequestSnap, "LowQualitySolutionRequestSnap", 0, nullptr, 1, kFailToTerminate),
    VlHandlerState(VlViaSeam<&VlModeSeams::serviceSnapWait>, "FmServiceSnapWait", 0, nullptr, 1, kFailToTerminate),
    VlHandlerState(LowQualityDoStcNc, "LowQualityDoStcNc", 0, nullptr, 1, kFailToTerminate),
    VlHandlerState(FilterIncorrectSatellites, "FilterIncorrectSatellites", 0, nullptr, 1, kFailToTerminate),
    VlHandlerState(HandleLowQualitySolutionNavSolution, "HandleLowQualitySolutionNavSolution", 0, nullptr, 0, nullptr),
    VlHandlerState(HandleLowQualitySolutionTerminate, "HandleLowQualitySolutionTerminate", 0, nullptr, 0, nullptr),
};
// Ties the terminate index to the last table entry. A state added without adjusting the constant
// stops the build instead of sending failures to the wrong state.
static_assert(sizeof kLowQualityStates / sizeof kLowQualityStates[0] == kLowQualityTerminate + 1);

const VlStateMachineState kSolutionStates[] = {
    VlHandlerState(LowQualityMachine, "HandleLowQualitySolutionSM", 1, kLowQualityCond, 2, kAgain),
    VlHandlerState(VlViaSeam<&VlModeSeams::handleHardwareRecovery>, "HandleHardwareRecovery", 0, nullptr, 0, nullptr),
};

}  // namespace

// numStates is written as a plain number that the assertion above does not check, so it has to be
// changed together with the table.
const VlStateMachine kVlHandleLowQualitySolutionMachine = {
    .name = "HandleLowQualitySolutionSM", .pStates = kLowQualityStates, .numStates = 7};
const VlStateMachine kVlHotStartSolutionMachine = {
    .name = "HotStartSolutionSM", .pStates = kSolutionStates, .numStates = 2};
