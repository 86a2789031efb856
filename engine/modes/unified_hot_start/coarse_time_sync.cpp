// Divisions: the derived channel values, the states of the coarse time
// synchronisation, the fix and its adoption, the strip captures, the tables.
#include "engine/modes/unified_hot_start/coarse_time_sync.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/acquisition/strip_common.h"
#include "engine/core/aiding_adoption.h"
#include "engine/core/aiding_lists.h"
#include "engine/core/engine_messages.h"
#include "engine/core/engine_time.h"
#include "engine/core/nav_fix_call.h"
#include "engine/core/nav_helpers.h"
#include "engine/modes/hot_start/hot_start.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/tracking/tracking_aiming.h"
#include "engine/modes/unified_hot_start/unified_hot_start.h"
#include "engine/navigation/nav_manager.h"
#include "engine/navigation/snap_time.h"
#include "engine/runtime/lock.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/thread.h"

namespace {

constexpr int32_t kCancelled = -22;
constexpr int32_t kFailed = -3;
constexpr double kCodeChips = 1023.0;
constexpr double kRangeModulusM = 299792.4375;  // one code period of light, as the channels take it
constexpr double kChipM = 293.0522561;
constexpr double kLightMps = 299792448.0;
constexpr double kBitEdgeLeadS = 0.08;
constexpr double kWavelengthM = 0.19029367279836487;  // m per Hz at L1
constexpr double kL1Hz = 1.57542e9;
constexpr double kDegToRad = 3.141592653589793 / 180.0;
constexpr double kRadToDeg = 180.0 / 3.141592653589793;
constexpr int32_t kAimSources = 10;
constexpr uint32_t kNoiseLevel = 5;
// Marks a channel without range migration, and is also the bound that a computed interval must
// stay below.
constexpr int16_t kNoMigration = 32767;
constexpr uint32_t kLongSnapMs = 512;
constexpr float kLevelTopDb = -123.0f;
constexpr float kLevelBottomDb = -159.0f;
constexpr float kLevelStepDb = 6.0f;
constexpr float kLevelOffsetDb = 2.0f;
constexpr float kNcoScale = 16777215.0f;
constexpr uint8_t kStripSpanMs = 1;

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

bool Cancelled(const VlAgpsData* p, int32_t previousResult)
{
    return VlFmIsCancelled(p, previousResult);
}

// Takes the results lock for the read of the count alone and caps it at the array size, so the
// result can bound a loop over measurements. HotStartUpdatePosition already holds that lock and
// reads the counts directly.
uint32_t SetCount(VlAgpsData* p)
{
    const VlAgpsLockScope guard(p->aidedNcfixResultsLock);
    return std::min<uint32_t>(p->currentResults.count, VL_RAW_RESULTS_MAX);
}

bool StripSnap(const VlAgpsData* p)
{
    return p->snapRequest.snapKind == 1;
}

// The window start of a code phase: to the nearest half chip, 2.5 chips on.
double WindowStart(double chips)
{
    // Example: 100.3 chips round to 100.5 and give 103.0; 1021.0 gives 1023.5, which wraps to 0.5.
    return std::fmod(std::floor(2.0 * chips + 0.5) * 0.5 + 2.5, kCodeChips);
}

// The time in milliseconds in which the code slips half a chip, signed like the Doppler. The
// expression reduces to 770000 / doppler, so 1000 Hz gives 770. Captures up to kLongSnapMs get no
// migration.
int16_t RangeMigration(double doppler, uint32_t snapLengthMs)
{
    if (snapLengthMs <= kLongSnapMs) return kNoMigration;
    const double interval = std::round(1.0 / (2.0 * doppler * kCodeChips / kL1Hz));
    // A Doppler near 0 never slips half a chip within a 16-bit period.
    if (!(std::fabs(interval) < kNoMigration)) return kNoMigration;
    return static_cast<int16_t>(interval);
}

// Whole milliseconds by which the travel time differs from 80 ms. A range of 22500000 m takes
// about 75.05 ms and gives -5. The clamp keeps the cast defined for an extreme range.
int16_t TravelTimeMs(double pseudoRange)
{
    const double ms = std::round((pseudoRange / kLightMps - kBitEdgeLeadS) * 1000.0);  // halves away from zero
    return static_cast<int16_t>(std::clamp(ms, -32768.0, 32767.0));
}

// The code rate offset as a fraction of kNcoScale. A negative Doppler counts up from zero and a
// positive one down from full scale, so the unsigned word carries the sign: -1023 Hz gives
// 16777215 / 1000, cut to 16777.
uint32_t CodeNcoWord(double doppler)
{
    const float d = static_cast<float>(doppler);
    if (d > 0.0f) return static_cast<uint32_t>(kNcoScale - d / 1023.0f / 1000.0f * kNcoScale);
    return static_cast<uint32_t>(-d / 1023.0f / 1000.0f * kNcoScale);
}

// The power row of a satellite from the snap service's satellites list (row 0 when absent).
uint32_t ListedPowerRow(const VlAgpsData* p, uint8_t prn)
{
    const uint32_t n = std::min<uint32_t>(p->snrScaleCount, FM_SNR_LIST_MAX);
    for (uint32_t i = 0; i < n; ++i) {
        if (p->snrScale[i].prn == prn) return CoarsePowerRow(p->snrScale[i].snr);
    }
    return 0;
}

// Fills the fields of a channel that follow from Doppler, code phase and range. CoarseAidingHelper
// runs it first on the prediction and again on the measurement, so everything set here is
// overwritten by the second call. ch.prn, the request's snapLength, normalisation and timeSampleMs
// must be set beforehand.
void DerivedValues(const VlAgpsData* p, FmSnapChannel& ch, double doppler, double chips, double pseudoRange)
{
    const FmSnapRequest& q = p->snapRequest;
    ch.doppler = static_cast<float>(doppler);
    ch.codePhase = WindowStart(chips);
    ch.rangeMigration = RangeMigration(doppler, q.snapLength);
    ch.expectedBitCount = 0;
    std::memset(ch.expectedBits, 0, sizeof ch.expectedBits);
    ch.bitEdgeOffset = TravelTimeMs(pseudoRange);
    // Sample times of 0 to 1 ms take column 0, 2 to 3 ms column 1 and longer ones column 2.
    const uint32_t column = std::min<uint32_t>(q.geometry.corr.timeSampleMs / 2u, 2u);
    ch.normalisation =
        q.normalisation != 0 ? 0 : gPowerManagmentTable[ListedPowerRow(p, static_cast<uint8_t>(ch.prn))][column];
    ch.codeNco = CodeNcoWord(doppler);
}

}  // namespace

// Rounds the integration time up to a whole step and limits it to the allowed capture lengths.
// Negative input counts as 0 and so yields the minimum. The 64-bit arithmetic keeps the rounding
// from overflowing near the largest int32_t.
uint32_t CoarseSnapLengthMs(int32_t integrationMs)
{
    const int64_t n = std::max<int64_t>(integrationMs, 0);
    const int64_t up = (n + FM_COARSE_SNAP_STEP_MS - 1) / FM_COARSE_SNAP_STEP_MS * FM_COARSE_SNAP_STEP_MS;
    return static_cast<uint32_t>(std::clamp<int64_t>(up, FM_COARSE_MIN_SNAP_MS, FM_COARSE_MAX_SNAP_MS));
}

// Maps a signal level to a table row, from 0 for the strongest to 6 for the weakest. Between the
// limits each row spans 6 dB: a q of -140 gives 6 - 19 / 6 = 2.83, hence row 2.
uint32_t CoarsePowerRow(float snr)
{
    const float q = snr - FM_COARSE_POWER_OFFSET_DB + kLevelOffsetDb;
    if (q >= kLevelTopDb) return 0;
    if (q <= kLevelBottomDb) return 6;
    // kLevelStepDb stands for two things here: the 6 dB per row, and the six rows that make up the
    // 36 dB between bottom and top.
    return static_cast<uint32_t>(kLevelStepDb - (q - kLevelBottomDb) / kLevelStepDb);
}

// Turns a fraction of a millisecond, between -1 and 1, into a shift that is not negative. A
// fraction of -0.25 is -255.75 chips and becomes 767.25, the same place within the code period.
double CoarseCodeShiftChips(double fractionMs)
{
    const double shift = fractionMs * kCodeChips;
    return shift < 0.0 ? shift + kCodeChips : shift;
}

// ---- States ----

int32_t CoarseTimeSyncInitialize(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    p->blockCounter = 0;
    VlUnifiedHotStartOf(p)->blockIndexSeen = 0;
    VlAgpsSendStatus(p, "COARSE-TS");
    VlOsLogPrint(VL_OS_LOG_INFO, "***** ***** ***** ***** Starting Coarse Time Sync ***** ***** ***** *****\n");
    return 0;
}

// Both machines use this guard before HypothesisSolution. Cancellation and too few satellites look
// alike here: each returns 0 and sends the machine to the elseState of its own table.
int32_t HypothesisSolutionCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || Cancelled(p, previousResult)) return 0;
    return SetCount(p) >= VlModeRecordOf(p)->uhsMinSatsForSuccess ? 1 : 0;
}

// Computes a fix from the current set and adopts it through HotStartUpdatePosition. A failed fix
// is not reported as such: the set is kept for the low-quality machine and the result of
// FmUpdateData is returned, so kCtsFailToLowQuality applies only if that update fails as well.
int32_t HypothesisSolution(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    p->currentFix = NavFixRecord{};
    if ((p->stateFlags.load() & FM_STATE_HEIGHT_DATABASE) != 0) p->altitudeAidingWord = FM_ALT_AIDING_TERRAIN;
    // snapKind is 1 once SatellitesTrackPrepareSnap has run, so the same handler serves the raw
    // capture first and the strip captures later.
    const uint32_t mode = StripSnap(p) ? FM_COARSE_NAV_MODE_STRIPS : FM_COARSE_NAV_MODE_RAW;
    float accuracy = 0.0f;
    const int32_t rc =
        gVlModeSeams->offboardNavigation(p, &p->currentResults, &p->currentFix, &accuracy, p->altitudeAidingWord, mode);
    VlHotStartRegion& hs = *VlHotStartOf(p);
    if (rc < 0) {
        // Left for the low-quality machine; the strip captures come first.
        hs.solutionCopy = p->currentResults;
        hs.solutionReady = 1;
        hs.highHdopSeen = 0;
        hs.solutionCoherent = 1;
        const int32_t updated = FmUpdateData(p);
        // Together with solutionReady this opens HandleUnifiedHotLowQualitySolutionSMCond. It is
        // set only after the update has run.
        hs.solutionTaken = 1;
        return updated;
    }
    const NavFixRecord& f = p->currentFix;
    // Without altitude aiding so far, this fix may supply it: the word is passed by address,
    // together with the error figures of the fix.
    if (p->altitudeAidingWord == FM_ALT_AIDING_NONE) {
        const double position[3] = {f.latitude, f.longitude, f.altitude};
        FmCheckAndSetAltParams(p, position, f.verticalErrorEstimate, f.vdopLessOne, f.hdop, &p->altitudeAidingWord);
    }
    HotStartUpdatePosition(p);
    // Withdraws a set that an earlier failed fix left behind, so the low-quality condition no
    // longer holds after a success.
    hs.solutionReady = 0;
    return rc;
}

// Adopts currentFix: corrects the code phases and the engine times by the clock bias, makes the
// fix the reference position, publishes it and creates the tracking. The code returned at the end
// is that of createTracking. It takes the results lock and the time lock one after the other,
// never nested.
int32_t HotStartUpdatePosition(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    VlAgpsData* p = pData;
    VlUnifiedHotStartRegion& r = *VlUnifiedHotStartOf(p);
    // A copy, so that the steps below work on one unchanging fix while the record is handed to
    // other functions.
    const NavFixRecord f = p->currentFix;
    const bool strips = StripSnap(p);
    // 1. The clock bias as whole milliseconds and nanoseconds.
    const double biasMs = f.clockBias * 1000.0;
    // The cast cuts toward zero, so the fraction keeps the sign of the bias. A bias of 2.25 ms
    // splits into 2 and 0.25, one of -2.25 ms into -2 and -0.25.
    const auto wholeMs = static_cast<int32_t>(biasMs);
    const double fraction = biasMs - wholeMs;
    r.timeCorrectionMs = wholeMs;
    r.timeCorrectionNs = static_cast<int32_t>(fraction * 1e6);
    // 2. The code phases move by the fraction of a millisecond.
    const double shift = CoarseCodeShiftChips(fraction);
    {
        const VlAgpsLockScope guard(p->aidedNcfixResultsLock);
        RawResults& set = p->currentResults;
        set.valid = 2;
        // Both sets hold phases measured against the uncorrected clock, so both need the same
        // shift.
        for (RawResults* s : {&set, &r.ncfixShared}) {
            const uint32_t n = std::min<uint32_t>(s->count, VL_RAW_RESULTS_MAX);
            for (uint32_t i = 0; i < n; ++i) {
                SVDataCoarse& m = s->measurements[i];
                m.codePhase = static_cast<float>(std::fmod(m.codePhase + shift, kCodeChips));
            }
        }
        // 3.
        VlTimeAdd(&set.time, f.clockBias);
    }
    {
        // The engine time moves with the calibration: the snap service times
        // the next captures from it, which would otherwise keep the old error.
        VlLockHandle lock = p->service.timeLock;
        if (lock != nullptr) VlLock(lock);
        // The sum is formed on a GPS time, where a carry can run from nanoseconds to seconds and
        // week. Only these three fields are written back; the others of the reference stay as they
        // were.
        for (VlHardwareTimeRef* ref : {&p->calibrationTime, &p->engineTime}) {
            AgpsTime t = VlModeGpsTime(*ref);
            VlTimeAdd(&t, f.clockBias);
            ref->week = t.week;
            ref->seconds = t.seconds;
            ref->nanoseconds = t.nanoseconds;
        }
        if (lock != nullptr) VlLockRelease(lock);
    }
    // 4. The fix becomes the reference position.
    p->initialPositionTime = f.time;
    // The fix is in radians, the initial position in degrees.
    p->initialLatitude = f.latitude * kRadToDeg;
    p->initialLongitude = f.longitude * kRadToDeg;
    p->initialAltitude = f.altitude;
    const double ecef[3] = {f.ecefX, f.ecefY, f.ecefZ};
    for (int i = 0; i < 3; ++i) {
        p->service.referenceEcef[i] = ecef[i];
        p->service.lastPositionEcef[i] = ecef[i];
    }
    p->positionSource = VLAGPS_POSITION_SOURCE_LAST;
    // The whole milliseconds are contained in the times by now, so no correction is left pending.
    r.timeCorrectionMs = 0;
    p->currentResults.clockDrift = p->snapRequest.clockDrift;
    // 5. Only a fix of a strip capture is a start solution.
    if (strips) {
        // This bit ends the search: CoarseTrackSatellitesSMCond refuses further captures once it
        // is set, and CoarseTimeSyncTerminate takes it as the proof of success.
        p->stateFlags.fetch_or(FM_STATE_START_SOLUTION);
        UpdateCalibrationTimeUS(p, p->calibrationTime, 1);
        p->aidingInfo.refLocationErrorM = FM_COARSE_REF_ERROR_M;
    }
    // 6.
    p->newDataMask.fetch_or(FM_COARSE_NEW_POSITION);
    int32_t rc = FmUpdateData(p);
    // 7.
    if ((p->stateFlags.load() & FM_STATE_OUTPUT_FIRST_FIX) != 0 || strips) {
        rc = VlAgpsHandleResults(p, &p->currentResults, &p->currentFix, &p->snapRequest.aiding, 1);
        VlTracking* t = p->tracking;
        const uint32_t reserve = TrackingPredictionMemSize();
        // The pad is divided only if the tracking uses this very pad at its full size and the fix
        // is valid. The test against reserve keeps the unsigned subtraction below from wrapping.
        if (t != nullptr && t->workPad == p->workPad && f.status == NAV_FIX_STATUS_VALID &&
            t->workPadSize == p->workPadSize && p->workPadSize > reserve) {
            // The output thread predicts between fixes in the end of the pad.
            VlTrackingSetWorkPadParams(t, p->workPad, p->workPadSize - reserve,
                                       static_cast<VlPredictedSatInfo*>(p->predictedSatInfo), p->fixHistory,
                                       &p->runContext);
        }
        if (p->threadOtpt != nullptr) VlThreadEventSignal(p->threadOtpt);
    }
    // 8.
    rc = gVlModeSeams->createTracking(p);
    p->startStampToEngineTime = 1;
    return rc;
}

// Admits another strip capture, and counts it in the same step, so each evaluation that gets past
// the two checks uses up one attempt. As kCtsTrackRows sends a failure back to the same state,
// this count is what ends the retries.
int32_t CoarseTrackSatellitesSMCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || Cancelled(p, previousResult)) return 0;
    if ((p->stateFlags.load() & FM_STATE_START_SOLUTION) != 0) return 0;
    VlUnifiedHotStartRegion& r = *VlUnifiedHotStartOf(p);
    const uint8_t before = r.coarseTrackSnapCount;
    // The count stops at its maximum: a wrap to 0 would admit captures again.
    if (r.coarseTrackSnapCount < UINT8_MAX) r.coarseTrackSnapCount++;
    // Compares the value before the increment, so exactly FM_COARSE_MAX_TRACK_SNAPS passes are
    // admitted when the count starts at 0.
    return before < FM_COARSE_MAX_TRACK_SNAPS ? 1 : 0;
}

// Chooses the capture length from the integration lengths of the satellites already detected. The
// index shrinks with the set when few are present, and the whole capture is integrated coherently.
int32_t CoarseDetermineSnapLength(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    const uint32_t index = std::min<uint32_t>(SetCount(p), FM_COARSE_LENGTH_INDEX);
    const uint32_t length = CoarseSnapLengthMs(SortAndGetIntegLengthByIndex(&p->currentResults, index));
    p->snapRequest.snapLength = length;
    p->snapRequest.coherentIntegration = static_cast<uint16_t>(length);
    return 0;
}

int32_t SatellitesTrackPrepareSnap(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    FmSnapRequest& q = p->snapRequest;
    // Marks the request as a strip capture. StripSnap tests this value, and through it the
    // navigation mode and the start-solution bit of the next fix depend on this line.
    q.snapKind = 1;
    q.blockLength = 0;
    q.repetition = 1;
    q.gridPeriod = 1;
    q.phaseOffset = FM_UHS_START_OFFSET_S;
    q.geometry.corr.rangeGates = FM_COARSE_RANGE_GATES;
    // Copied before the channels are built, because DerivedValues decides by it whether to use the
    // power table.
    q.normalisation = p->agcByte;
    q.sampleSize = 0;
    p->snapKind = FM_UHS_SNAP_KIND;
    return 0;
}

// Hands CoarseAidingHelper over as the callback that builds the channel list. The helper aims at
// the request's startStamp, so that stamp must be set before the callback runs.
int32_t SatellitesTrackRequestSnap(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    return gVlModeSeams->requestNoneTrackingSnap(reinterpret_cast<void*>(&CoarseAidingHelper), pContext,
                                                 previousResult);
}

// Builds the channels of a strip capture in three passes: predicted satellites from the aiding
// list, then measured values over the predictions where a satellite was detected, and last one
// noise channel. Detected satellites without a predicted channel are not added.
int32_t CoarseAidingHelper(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    VlAgpsData* p = pData;
    FmSnapRequest& q = p->snapRequest;
    q.geometry.corr.rangeGates = FM_COARSE_RANGE_GATES;
    q.geometry.corr.timeSampleMs = kStripSpanMs;
    q.channelCount = 0;
    std::memset(q.channels, 0, sizeof q.channels);
    const AgpsTime at = VlModeGpsTime(q.startStamp);
    // Predicts for the start of the capture. The elevation limit is stored in degrees and passed
    // in radians.
    gVlModeSeams->calcAidingTracking(p->tracking, &at, p->agpsElevationLimitDeg[0] * kDegToRad, &q.aiding, kAimSources);
    const AgpsAiding& list = q.aiding;
    const uint32_t listCount = std::min<uint32_t>(list.count, AGPS_AIDING_ENTRIES);
    uint32_t n = 0;
    // The noise channel is appended after this loop, so q.channels needs room for
    // FM_COARSE_MAX_CHANNELS plus one.
    for (uint32_t i = 0; i < listCount && n < FM_COARSE_MAX_CHANNELS; ++i) {
        const AgpsAidingEntry& e = list.entries[i];
        if ((e.source & (FM_COARSE_AIMED_SOURCES | FM_COARSE_OTHER_SOURCE)) == 0) continue;
        FmSnapChannel& ch = q.channels[n++];
        ch.prn = e.prn;
        // The remainder of the range within one code period, in chips. For 20000000 m it is
        // 213699.125 m or about 729.22 chips, and the window then starts at 731.5.
        const double chips = std::fmod(static_cast<double>(e.pseudoRange), kRangeModulusM) / kChipM;
        // Stays at the prediction even when the measured pass below replaces codePhase.
        ch.referenceCodePhase = static_cast<float>(chips);
        DerivedValues(p, ch, e.doppler, chips, e.pseudoRange);
    }
    // The detected satellites take their measured Doppler and code phase at the capture time.
    RawResults& set = p->currentResults;
    double elapsed = 0.0;
    VlTimeDiffDouble(&at, &set.time, &elapsed);
    const uint32_t measured = std::min<uint32_t>(SetCount(p), FM_COARSE_MAX_MEASURES);
    for (uint32_t k = 0; k < measured; ++k) {
        const SVDataCoarse& m = set.measurements[k];
        for (uint32_t c = 0; c < n; ++c) {
            FmSnapChannel& ch = q.channels[c];
            if (ch.prn != m.prn) continue;
            // Carries the measured phase over the elapsed time. With 1000 Hz and 2 s the range
            // shortens by about 380.6 m, which takes 1.3 chips off the phase.
            double chips = m.codePhase - elapsed * m.doppler * kWavelengthM / kChipM;
            chips = std::fmod(chips, kCodeChips);
            // fmod keeps the sign of its argument, so a negative phase is moved up by one code
            // period.
            if (chips < 0.0) chips += kCodeChips;
            double pseudoRange = 0.0;
            // The measured phase gives only the position within a millisecond. The travel time
            // needs the full range, which comes from the prediction.
            for (uint32_t i = 0; i < listCount; ++i) {
                if (list.entries[i].prn == m.prn) pseudoRange = list.entries[i].pseudoRange;
            }
            DerivedValues(p, ch, m.doppler, chips, pseudoRange);
            break;
        }
    }
    // The noise reference: the lowest PRN not predicted.
    uint8_t noise = 33;
    for (uint8_t prn = 1; prn <= 32 && noise == 33; ++prn) {
        bool listed = false;
        for (uint32_t i = 0; i < listCount && !listed; ++i) listed = list.entries[i].prn == prn;
        if (!listed) noise = prn;
    }
    FmSnapChannel& ch = q.channels[n++];
    ch = FmSnapChannel{};
    ch.prn = noise;
    ch.rangeMigration = kNoMigration;
    ch.normalisation = kNoiseLevel;
    q.channelCount = static_cast<uint16_t>(n);
    q.noiseReferencePrn = noise;
    q.dataBitAiding = 0;
    return 0;
}

// Turns the finished strip capture into the measurement set for the next fix. Time, length and
// flags are set whatever the conversion returned, and its result is passed on at the end.
int32_t SatellitesTrackStcNc(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    FmSnapRequest& q = p->snapRequest;
    RawResults& set = p->currentResults;
    // Without a work pad the conversion is given 0 bytes.
    const uint32_t padBytes = p->workPad != nullptr ? std::min(p->workPadRemaining, p->workPadSize) : 0;
    VlModeRecordOf(p)->track.requestIntegrationMs = static_cast<uint16_t>(std::min<uint32_t>(q.snapLength, UINT16_MAX));
    int32_t rc = VlModeStripToSet(p, set, padBytes);
    // The phases belong to the start of the capture. CoarseAidingHelper measures its elapsed time
    // from this stamp when it aims the next one.
    set.time = VlModeGpsTime(q.startStamp);
    set.integrationMs = static_cast<uint16_t>(std::min<uint32_t>(q.snapLength, UINT16_MAX));
    // 1 marks a filled set; HotStartUpdatePosition raises it to 2 once the clock bias has been
    // applied.
    set.valid = set.count != 0 ? 1 : 0;
    set.processed = 1;
    VlAgpsSaveMasurmentTrace(&p->navFix, set.measurements, 1, set.time);
    return rc;
}

// Admits the low-quality machine only for a set that a failed HypothesisSolution left behind, and
// only with a time accuracy class of 0 or 1.
int32_t HandleUnifiedHotLowQualitySolutionSMCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/,
                                                 int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    const VlHotStartRegion& hs = *VlHotStartOf(p);
    const uint32_t timeClass = p->aidingInfo.timeAccuracyClass;
    return hs.solutionReady == 1 && hs.solutionTaken.load() == 1 && timeClass <= 1 ? 1 : 0;
}

// Passes previousResult on only when the start-solution bit is set and no failure came in.
// Otherwise it counts a failed synchronisation, with the count held at its maximum, and returns -3
// if the bit is missing, even for a previousResult of 0.
int32_t CoarseTimeSyncTerminate(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if ((p->stateFlags.load() & FM_STATE_START_SOLUTION) != 0 && previousResult >= 0) return previousResult;
    VlUnifiedHotStartRegion& r = *VlUnifiedHotStartOf(p);
    if (r.coarseSyncFailCount < UINT8_MAX) r.coarseSyncFailCount++;
    return (p->stateFlags.load() & FM_STATE_START_SOLUTION) == 0 ? kFailed : previousResult;
}

// ---- Tables ----

namespace {

int32_t LowQuality(void*, void* pContext, int32_t /*previousResult*/)
{
    return VlStateMachineRun(gVlModeSeams->lowQualitySolution, pContext, 0, nullptr, nullptr);
}
// Runs the inner machine as a single state of the outer one, so its final result is what
// kCtsTrackRows is matched against.
int32_t TrackSnaps(void*, void* pContext, int32_t /*previousResult*/)
{
    return VlStateMachineRun(&kVlCoarseTrackSatellitesMachine, pContext, 0, nullptr, nullptr);
}

// CoarseTimeSyncSM.
constexpr int16_t kCtsTrack = 2;
// These numbers are positions in kCtsStates: inserting or moving a row there means changing them
// too.
constexpr int16_t kCtsLowQuality = 3;
constexpr VlStateAction kCtsFailToLowQuality[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kCtsLowQuality}};
// A failed capture leads back to the tracking state itself, whose condition limits the number of
// passes.
constexpr VlStateAction kCtsTrackRows[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kCtsTrack},
                                           {.result = kCancelled, .nextState = kCtsLowQuality}};
constexpr VlStateCondition kCtsHypothesisCond[] = {{.cond = HypothesisSolutionCond, .elseState = kCtsLowQuality}};
constexpr VlStateCondition kCtsTrackCond[] = {{.cond = CoarseTrackSatellitesSMCond, .elseState = kCtsLowQuality}};
// Refused, the terminate state still judges the start-solution bit: a pass
// without one must not end as a success that skips the fine time
// synchronisation.
constexpr int16_t kCtsTerminate = 5;
constexpr VlStateCondition kCtsLowQualityCond[] = {
    {.cond = HandleUnifiedHotLowQualitySolutionSMCond, .elseState = kCtsTerminate}};

const VlStateMachineState kCtsStates[] = {
    VlHandlerState(CoarseTimeSyncInitialize, "CoarseTimeSyncInitialize", 0, nullptr, 1, kCtsFailToLowQuality),
    VlHandlerState(HypothesisSolution, "HypothesisSolution", 1, kCtsHypothesisCond, 1, kCtsFailToLowQuality),
    VlHandlerState(TrackSnaps, "CoarseTrackSatellitesSM", 1, kCtsTrackCond, 2, kCtsTrackRows),
    VlHandlerState(LowQuality, "HandleLowQualitySolutionSM", 1, kCtsLowQualityCond, 0, nullptr),
    VlHandlerState(VlViaSeam<&VlModeSeams::handleHardwareRecovery>, "HandleHardwareRecovery", 0, nullptr, 0, nullptr),
    VlHandlerState(CoarseTimeSyncTerminate, "CoarseTimeSyncTerminate", 0, nullptr, 0, nullptr),
};

// CoarseTrackSatellitesSM.
constexpr int16_t kTrkRecovery = 6;
constexpr int16_t kTrkTerminate = 7;
// Used by the two states that only prepare the request. From the request on, failures go through
// hardware recovery instead.
constexpr VlStateAction kTrkFailToTerminate[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kTrkTerminate}};
constexpr VlStateAction kTrkFailToRecovery[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kTrkRecovery}};
// Too few satellites after a capture also lead to recovery, not directly to the end.
constexpr VlStateCondition kTrkHypothesisCond[] = {{.cond = HypothesisSolutionCond, .elseState = kTrkRecovery}};

const VlStateMachineState kTrkStates[] = {
    VlHandlerState(CoarseDetermineSnapLength, "CoarseDetermineSnapLength", 0, nullptr, 1, kTrkFailToTerminate),
    VlHandlerState(SatellitesTrackPrepareSnap, "SatellitesTrackPrepareSnap", 0, nullptr, 1, kTrkFailToTerminate),
    VlHandlerState(SatellitesTrackRequestSnap, "SatellitesTrackRequestSnap", 0, nullptr, 1, kTrkFailToRecovery),
    VlHandlerState(VlViaSeam<&VlModeSeams::serviceSnapWait>, "FmServiceSnapWait", 0, nullptr, 1, kTrkFailToRecovery),
    VlHandlerState(SatellitesTrackStcNc, "SatellitesTrackStcNc", 0, nullptr, 1, kTrkFailToRecovery),
    VlHandlerState(HypothesisSolution, "HypothesisSolution", 1, kTrkHypothesisCond, 1, kTrkFailToRecovery),
    VlHandlerState(VlViaSeam<&VlModeSeams::handleHardwareRecovery>, "HandleHardwareRecovery", 0, nullptr, 0, nullptr),
    VlHandlerState(Terminate, "Terminate", 0, nullptr, 0, nullptr),
};

}  // namespace

// numStates must match the number of rows in the table, here six and below eight.
const VlStateMachine kVlCoarseTimeSyncMachine = {.name = "CoarseTimeSyncSM", .pStates = kCtsStates, .numStates = 6};
const VlStateMachine kVlCoarseTrackSatellitesMachine = {
    .name = "CoarseTrackSatellitesSM", .pStates = kTrkStates, .numStates = 8};
