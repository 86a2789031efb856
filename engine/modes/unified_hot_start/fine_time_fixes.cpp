/*
 * Turns a fine time synchronisation into positions. InitialPosition supplies a first reference
 * when the known one is too uncertain; the range and Doppler machine then captures strips aimed at
 * the measured code phases, and the compress machine strips aimed at the predictions. In both, a
 * prepare step fills the snap request, an aiding helper adds the channels once the capture start
 * is known, correlation refills the current results, and a navigation step solves them. An
 * accepted fix becomes the reference position and moves the engine's time, on which the following
 * captures rest.
 */
#include "engine/modes/unified_hot_start/fine_time_fixes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/acquisition/strip_common.h"
#include "engine/aiding/adm.h"
#include "engine/core/aiding_adoption.h"
#include "engine/core/engine_messages.h"
#include "engine/core/engine_time.h"
#include "engine/core/nav_fix_call.h"
#include "engine/core/nav_helpers.h"
#include "engine/core/results_list.h"
#include "engine/modes/hot_start/hot_start.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/tracking/tracking_aiming.h"
#include "engine/navigation/first_fix_autonomous.h"
#include "engine/navigation/wgs84.h"
#include "engine/runtime/jobs_executor.h"

namespace {

constexpr int32_t kCancelled = -22;
constexpr int32_t kTimeBaseLost = -61;
constexpr uint8_t kJobFrame = 8;
constexpr uint8_t kJobFrameInTimeSync = 12;
constexpr uint8_t kJobAidedNcfix = 15;
constexpr uint8_t kCorrelatorStrips = 1;
constexpr float kStartOffsetS = 0.68f;
constexpr uint32_t kSingleSnapKind = 11;
constexpr int32_t kSourcesNavigation = 10;  // prediction sources of the capture lists
constexpr int32_t kSourcesRefresh = 11;     // the list refreshed after the first position
constexpr uint16_t kCompressSources = 0x11 | 0x4;
constexpr uint8_t kSpanMs = 2;
constexpr uint8_t kRangeDopplerSpanRequest = 1;
constexpr uint32_t kFewSatsForAltitudeHold = 5;
constexpr int16_t kMinSatsFirstFix = 2;               // a first fix with at most this many counts as failed
constexpr double kWavelengthM = 0.19029367279836487;  // m per Hz (c / L1)
constexpr double kL1Hz = 1.57542e9;
constexpr double kBitEdgeLeadS = 0.08;
constexpr int32_t kBitEdgeLimitMs = 19;
constexpr double kHalfChipLead = 2.5;        // chips ahead of the expected code phase
constexpr float kPowerOffsetDb = 153.0412f;  // SNR to satellite power; one value for every channel
constexpr float kPowerTop = -123.0f;
constexpr float kPowerBottom = -159.0f;
constexpr float kPowerStep = 6.0f;
constexpr float kResultsSnrDb = 5.0f;
constexpr uint32_t kPositionError = FM_FIX_REF_ERROR_LIMIT_M;
constexpr int16_t kNoHeight = static_cast<int16_t>(0x8000);
constexpr uint32_t kPrnCount = 32;
constexpr uint32_t kNavCallTimeFix = 0x4;  // navCallOptions: the first fix holds the altitude
static_assert(FM_ADOPT_POSITION == 0x100, "the new-data bit of a position");

// The setting starts at 1, not at the zero of a fresh struct, so InitialPosition takes the stored
// position by default. VlFineTimeFixStateReset has to restore the same value.
VlFineTimeFixState gState = [] {
    VlFineTimeFixState s{};
    s.storedPositionSetting = 1;
    return s;
}();

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

bool Cancelled(const VlAgpsData* p, int32_t previousResult)
{
    // Either sign is enough: -22 handed on by the previous state, or the mode's own flag raised in
    // the meantime.
    return previousResult == kCancelled || p->modeCancel.load() == 1;
}

VlFineTimeSyncOutcome Outcome(VlAgpsData* p)
{
    VlFineTimeSyncOutcome o{};
    // A failed query may have written part of the outcome, so it is replaced by zeros. With zero
    // counts and no bias found, the guards below refuse to start.
    if (gVlModeSeams->fineTimeSyncOutcome(p, &o) < 0) o = VlFineTimeSyncOutcome{};
    return o;
}

uint32_t& NavOptions(VlAgpsData* p)
{
    // The navigation call gets a pointer to this word, and the callers hold a reference to it, so
    // bits changed during the call are seen when they test the word afterwards.
    uint32_t& word = VlModeRecordOf(p)->track.navCallOptions;
    p->navFix.pNavCallOptions = &word;
    return word;
}

AgpsTime SnapTime(const VlAgpsData* p)
{
    return VlModeGpsTime(p->snapRequest.startStamp);
}

// The usable part of the work pad; the end may be lent to the output thread.
void ClearWorkPad(VlAgpsData* p)
{
    if (p->workPad != nullptr) std::memset(p->workPad, 0, std::min(p->workPadRemaining, p->workPadSize));
}

// The unified hot start's elevation mask (rad), as its other captures use it.
double ElevationMask(const VlAgpsData* p)
{
    return p->agpsElevationLimitDeg[0] * (M_PI / 180.0);
}

double Wrap(double chips)
{
    return VlAimWrapChips(chips);
}

// Rounded to the nearest half chip, 2.5 chips ahead, on the code circle.
double CodeStart(double chips)
{
    // 498.44 doubles to 996.88, plus 0.5 and floored is 997, so 498.5, and with the lead 501.0.
    // The wrap comes last, as the lead can push a phase near the end over the code's length.
    return Wrap(std::floor(2.0 * chips + 0.5) * 0.5 + kHalfChipLead);
}

int16_t RangeMigration(float doppler, uint32_t snapMs)
{
    // Strips of at most FM_FIX_STRIP_MS, the length PrepareStrip asks for, need no migration. The
    // test for zero Doppler also keeps the division below from dividing by zero.
    if (snapMs <= FM_FIX_STRIP_MS || doppler == 0.0f) return FM_AIM_NO_MIGRATION;
    // Milliseconds until the code has slid by half a chip, with the sign of the Doppler: 1000 Hz
    // gives 770 and -2500 Hz gives -308. Dopplers under about 23.5 Hz give more than an int16_t
    // holds and count as no migration.
    const double period = std::round(1.0 / (2.0 * doppler * FM_AIM_CODE_CHIPS / kL1Hz));
    return std::fabs(period) < 32767.0 ? static_cast<int16_t>(period) : FM_AIM_NO_MIGRATION;
}

int16_t BitEdge(float pseudoRangeM)
{
    // Travel time less 80 ms: 20000000 m is 66.71 ms and gives -13. Beyond 19 ms either way the
    // result is 0, which also catches the range of 0 passed for a satellite without a prediction
    // (-80).
    const double ms = std::round((pseudoRangeM / FM_AIM_LIGHT_MPS - kBitEdgeLeadS) * 1000.0);
    return ms < -kBitEdgeLimitMs || ms > kBitEdgeLimitMs ? int16_t{0} : static_cast<int16_t>(ms);
}

uint32_t CodeNco(float doppler)
{
    // The sign picks the form because a negative value must not be cast to an unsigned word: a
    // positive Doppler counts down from the full scale, a negative one up from zero. Zero takes
    // the second form and gives 0.
    if (doppler > 0.0f) return static_cast<uint32_t>(FM_AIM_NCO_SCALE - doppler / 1023.0f / 1000.0f * FM_AIM_NCO_SCALE);
    return static_cast<uint32_t>(-doppler / 1023.0f / 1000.0f * FM_AIM_NCO_SCALE);
}

// Power-management row of the PRN from the hardware's satellite list.
uint32_t PowerRow(const VlAgpsData* p, uint8_t prn)
{
    const uint32_t n = std::min<uint32_t>(p->snrScaleCount, FM_SNR_LIST_MAX);
    for (uint32_t i = 0; i < n; ++i) {
        if (p->snrScale[i].prn != prn) continue;
        // An SNR of 10 dB gives -141.04, and 6 - 17.96 / 6 = 3.01 is cut to row 3. The two limits
        // are tested first, so the formula can't leave the table. A PRN missing from the list gets
        // row 0, the same as a strong satellite.
        const float q = p->snrScale[i].snr - kPowerOffsetDb + 2.0f;
        if (q >= kPowerTop) return 0;
        if (q <= kPowerBottom) return 6;
        return static_cast<uint32_t>(6.0f - (q + 159.0f) / kPowerStep);
    }
    return 0;
}

const AgpsAidingEntry* Predicted(const AgpsAiding& list, uint8_t prn)
{
    const uint32_t n = std::min<uint32_t>(list.count, AGPS_AIDING_ENTRIES);
    for (uint32_t i = 0; i < n; ++i) {
        if (list.entries[i].prn == prn) return &list.entries[i];
    }
    return nullptr;
}

// One satellite channel aimed at a code start with the derived words.
void AimChannel(VlAgpsData* p, FmSnapChannel& ch, uint8_t prn, float doppler, double codeStart, float pseudoRangeM)
{
    const FmSnapRequest& r = p->snapRequest;
    // Cleared first, so words of the previous capture that aren't set below don't stay in the
    // channel.
    ch = FmSnapChannel{};
    ch.prn = prn;
    ch.doppler = doppler;
    ch.codePhase = codeStart;
    ch.rangeMigration = RangeMigration(doppler, r.snapLength);
    ch.bitEdgeOffset = BitEdge(pseudoRangeM);
    // A span of 1 ms takes column 0, 2 ms column 1, 4 ms and longer column 2. The helpers here set
    // 2 ms before aiming, so the span has to be in the request by then.
    const uint32_t column = std::min<uint32_t>(r.geometry.corr.timeSampleMs / 2u, 2u);
    ch.normalisation = r.normalisation != 0 ? 0 : gPowerManagmentTable[PowerRow(p, prn)][column];
    ch.codeNco = CodeNco(doppler);
}

// The lowest PRN the prediction list does not hold, on one quiet channel.
void AddNoiseChannel(FmSnapRequest& r, uint16_t& n)
{
    uint32_t used = 0;
    for (uint32_t i = 0; i < std::min<uint32_t>(r.aiding.count, AGPS_AIDING_ENTRIES); ++i) {
        const uint8_t prn = r.aiding.entries[i].prn;
        // PRNs outside 1..32 are left out because the shift would run beyond the 32-bit mask.
        if (prn >= 1 && prn <= kPrnCount) used |= 1u << (prn - 1);
    }
    // Stays at 33 when the prediction holds all 32 PRNs, a number that can't match a predicted
    // satellite.
    uint8_t noise = kPrnCount + 1;
    for (uint8_t prn = 1; prn <= kPrnCount; ++prn) {
        if ((used & (1u << (prn - 1))) == 0) {
            noise = prn;
            break;
        }
    }
    if (n < FM_SNAP_CHANNELS) {
        FmSnapChannel& ch = r.channels[n++];
        ch = FmSnapChannel{};
        ch.prn = noise;
        ch.rangeMigration = FM_AIM_NO_MIGRATION;
        ch.normalisation = FM_AIM_NOISE_LEVEL;
    }
    // Stored even when no channel was free, because StripCorrelation passes it on to the
    // satellites list.
    r.noiseReferencePrn = noise;
}

int32_t PrepareStrip(VlAgpsData* p)
{
    FmSnapRequest& r = p->snapRequest;
    r.snapKind = kCorrelatorStrips;
    r.snapLength = FM_FIX_STRIP_MS;
    r.coherentIntegration = FM_FIX_STRIP_MS;
    r.blockLength = 0;
    r.repetition = 1;
    // The snap service aligns the start on this grid (0.1 s units).
    r.gridPeriod = 1;
    r.phaseOffset = kStartOffsetS;
    r.geometry.corr.rangeGates = FM_FIX_GATES;
    p->snapKind = kSingleSnapKind;
    // The snap service keeps the start it computes as the engine time.
    p->startStampToEngineTime = 1;
    return 0;
}

int32_t StripCorrelation(VlAgpsData* p)
{
    FmSnapRequest& r = p->snapRequest;
    RawResults& set = p->currentResults;
    ClearWorkPad(p);
    // The correlation appends to the set, so the satellites of the previous capture have to go
    // first. Callers that aim from the old set, as RangeDopplerAidingHelper does, must have done
    // so by now.
    set.count = 0;
    VlTrackingRegion& t = VlModeRecordOf(p)->track;
    t.requestIntegrationMs = FM_FIX_STRIP_MS;
    r.coherentIntegration = FM_FIX_STRIP_MS;
    // The capture's channels are single windows, whatever tracking last merged.
    const uint16_t halfRanges = t.halfRangesFactor;
    t.halfRangesFactor = 1;
    int32_t rc = gVlModeSeams->doStcNc(p, set.measurements, &set.count);
    // Restored before the result is looked at, so a failed correlation doesn't leave tracking with
    // the factor of 1.
    t.halfRangesFactor = halfRanges;
    if (rc >= 0) {
        // The pad is zeroed again because the correlation and the search below use the same
        // memory.
        ClearWorkPad(p);
        // A span of 0 would give the search for smeared satellites no width, so it counts as 1 ms.
        const int32_t span = r.geometry.corr.timeSampleMs != 0 ? r.geometry.corr.timeSampleMs : 1;
        rc = SpFindSmearedSVs(set.measurements, &set.count, span, &p->thresholds, p->workPad,
                              p->workPad != nullptr ? p->workPadRemaining : 0);
    }
    // Time, length, validity and the satellites list are brought up to date after a failure too,
    // so they describe this capture and not the one before; the measurement trace is written just
    // on success. The caller gets the failure code at the end.
    set.time = SnapTime(p);
    set.integrationMs = static_cast<uint16_t>(r.snapLength);
    if (rc >= 0) VlAgpsSaveMasurmentTrace(&p->navFix, set.measurements, 1, set.time);
    set.valid = 1;
    VlSatellitesResultsListUpdate(p, &set, 0, r.noiseReferencePrn, kResultsSnrDb);
    return rc;
}

void FilterLowSatellites(VlAgpsData* p)
{
    if (gVlModeSeams->filterByElevationCond(nullptr, p, 0, 0) != 0) gVlModeSeams->filterByElevation(nullptr, p, 0);
}

bool AltitudeOutside(const NavFixRecord& fix)
{
    return fix.altitude > FM_FIX_ALTITUDE_HIGH_M || fix.altitude < FM_FIX_ALTITUDE_LOW_M;
}

bool TooFewSatellites(const VlAgpsData* p, const NavFixRecord& fix)
{
    return fix.satsUsed < static_cast<int16_t>(p->active.hotNavMinSats);
}

// The fix's clock state for the time synchronisation.
void TakeClock(VlAgpsData* p, const NavFixRecord& fix, uint32_t& options)
{
    // The bias is taken as metres and divided by the speed of light: 299.792458 m becomes 1000 ns.
    // The drift goes the same way from metres per second to parts per million, so 299.79 m/s is 1.
    gVlModeSeams->setTimeCorrectionNs(p, static_cast<int32_t>(fix.clockBias * 1e9 / FM_NAV_SPEED_OF_LIGHT));
    const float drift = static_cast<float>(fix.clockDrift * 1e6 / FM_NAV_SPEED_OF_LIGHT);
    p->service.residualDrift = drift;
    p->service.residualDriftCopy = drift;
    // A bias of exactly 0 leaves the option set; with any other value the clock bias has been
    // taken over and the option is dropped.
    if (fix.clockBias != 0.0) options &= ~FM_NAV_CALL_CLOCK_BIAS;
}

// The reference position becomes the fix's, kept in every copy the
// adoption reads so a later adoption does not bring the old one back.
void TakeReference(VlAgpsData* p, const double* pEcef, const AgpsTime& time, uint8_t source)
{
    std::memcpy(p->service.referenceEcef, pEcef, sizeof p->service.referenceEcef);
    std::memcpy(p->snapRequest.referenceEcef, pEcef, sizeof p->snapRequest.referenceEcef);
    p->initialPositionTime = time;
    p->positionSource = source;
    double lla[3] = {};
    // The conversion gives radians, while the stored latitude and longitude are in degrees, hence
    // the factor; the height stays in metres.
    Ecef2LlaC(pEcef, lla);
    p->initialLatitude = lla[0] * FM_NAV_DEGREES_PER_RADIAN;
    p->initialLongitude = lla[1] * FM_NAV_DEGREES_PER_RADIAN;
    p->initialAltitude = lla[2];
}

// UseNavSolutionForSync moves the engine's reference time record by the
// fix's clock bias; the hot start keeps that record in its region, and the
// fixes' reference is the capture start the snap service kept.
int32_t SyncToFix(VlAgpsData* p, uint32_t mode)
{
    VlHotStartOf(p)->referenceTime = p->engineTime;
    return gVlModeSeams->useNavSolutionForSync(p, mode);
}

// Step 3 of the first position: the HOW-timed satellites into the first fix
// without position aiding. Its result; the position out on success.
int32_t FirstFixFromHowTimes(VlAgpsData* p, const VlFineTimeSyncOutcome& o, double* pEcef)
{
    VlFineTimeFixState& s = gState;
    RawResults& set = p->currentResults;
    s.prnMask = 0;
    std::memset(s.bitSync, 0, sizeof s.bitSync);
    std::memset(s.measurementTimes, 0, sizeof s.measurementTimes);
    s.rows = RawResults{};
    s.rows.time = set.time;
    s.rows.valid = 1;
    InitialPosList list{};
    // The count comes from the synchronisation, so it is limited to the array before it is used as
    // a bound.
    const uint32_t n = std::min<uint32_t>(o.recordCount, FM_FINE_TIME_HOW_RECORDS);
    for (uint32_t i = 0; i < n; ++i) {
        const VlFineTimeHowRecord& h = o.records[i];
        // The PRN is used as an index and as a shift below, so it must be within 1..32; a record
        // with status 0 carries no usable time.
        if (h.status == 0 || h.prn < 1 || h.prn > kPrnCount) continue;
        const SVDataCoarse* m = nullptr;
        for (uint32_t k = 0; k < std::min<uint32_t>(set.count, VL_RAW_RESULTS_MAX); ++k) {
            if (set.measurements[k].prn == h.prn) m = &set.measurements[k];
        }
        // A HOW time without a measurement of the same PRN gives no Doppler and is dropped. The
        // list and the rows grow together, so a full one stops both and they stay in step.
        if (m == nullptr || list.count >= kInitialPosListEntries || s.rows.count >= VL_RAW_RESULTS_MAX) continue;
        s.prnMask |= 1u << (h.prn - 1);
        s.bitSync[h.prn - 1] = static_cast<float>(h.bitSyncResult);
        s.measurementTimes[h.prn - 1] = set.time;
        const float howMs = VlFixHowTimeMs(h.howOffsetMs, h.predictedPseudoRangeM);
        InitialPosListEntry& e = list.entries[list.count++];
        e.prn = h.prn;
        e.valid = 1;
        // Splits the time into whole 20 ms data bits and a rest: 72.5 ms is 3 periods and 12.5 ms.
        // Floor keeps the rest from going negative, so -5 ms is -1 period and 15 ms.
        e.periods = static_cast<int16_t>(std::floor(howMs / 20.0f));
        // The solver's list has several frames for a satellite, but there is one measurement, so
        // each frame gets the same values.
        for (InitialPosFrame& f : e.frames) {
            f = InitialPosFrame{.seconds = set.time.seconds,
                                .nanoseconds = set.time.nanoseconds,
                                .timeSync = howMs - 20.0f * e.periods,
                                .doppler = m->doppler,
                                .codePhase = h.codePhase,
                                .coarseTime = 0.0f};
        }
        SVDataCoarse& row = s.rows.measurements[s.rows.count++];
        // The row starts as a copy of the measurement, then takes the code phase that belongs to
        // the HOW time, so the time and the phase in the list and the row agree.
        row = *m;
        row.kind = FM_FIX_HOW_TIME_KIND;
        row.codePhase = h.codePhase;
    }
    if (p->workPad == nullptr || p->predictedSatInfo == nullptr) return -1;
    NavFixRecord fix{};
    uint32_t failureMask = 0;
    uint32_t failureBits = 0;
    uint32_t used = 0;
    uint32_t above = 0;
    double pdop[2] = {};
    double hdop[2] = {};
    double vdop[2] = {};
    const int32_t rc =
        NavFirstFixAutonomous3Sat(p->workPad, std::min(p->workPadRemaining, p->workPadSize),
                                  static_cast<VlPredictedSatInfo*>(p->predictedSatInfo), s.bitSync, s.measurementTimes,
                                  &s.rows, &set.time, &list, &fix, s.prnMask, &failureMask, &failureBits, pdop, hdop,
                                  vdop, static_cast<float>(p->terrainHeight), p->active.elevationLimit, &used, &above);
    // On failure pEcef isn't written; the caller uses the position just when the result is not
    // negative.
    if (rc < 0) return rc;
    const double lla[3] = {fix.latitude, fix.longitude, fix.altitude};
    Lla2EcefC(lla, pEcef);
    return rc;
}

// The range and Doppler machine's last state (as the unified hot start's).
int32_t FixesTerminate(void*, void*, int32_t previousResult)
{
    return previousResult;
}

}  // namespace

float VlFixHowTimeMs(float howOffsetMs, float predictedPseudoRangeM)
{
    // The HOW offset plus the predicted travel time: an offset of 2 ms and a range of 20985472 m,
    // which is 70 ms, give 72 ms.
    return howOffsetMs + predictedPseudoRangeM / static_cast<float>(FM_NAV_SPEED_OF_LIGHT) * 1000.0f;
}

VlFineTimeFixState* VlFineTimeFixStateOf(VlAgpsData* /*pData*/)
{
    // One state serves the whole process whatever record is passed, so a reset affects every user
    // of it.
    return &gState;
}

void VlFineTimeFixStateReset()
{
    gState = VlFineTimeFixState{};
    gState.storedPositionSetting = 1;
}

int32_t InitialPositionSMCond(void*, void* pContext, int32_t, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || Cancelled(p, previousResult)) return 0;
    const VlFineTimeSyncOutcome o = Outcome(p);
    // Needs both a reference worse than the limit and at least three agreeing HOW times.
    // InitialPosition sets the error to exactly the limit, so this guard then refuses a second run
    // and the range and Doppler guard opens.
    return p->aidingInfo.refLocationErrorM > FM_FIX_REF_ERROR_LIMIT_M && o.howAgreeCount > 2 ? 1 : 0;
}

int32_t InitialPosition(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    double position[3] = {};
    int32_t result = 0;
    if (gState.storedPositionSetting != 0) {
        // The frame jobs are waited for before the stored position and the calibration time are
        // used.
        if (p->jobe != nullptr) VlJobsExecutorWaitForJobs(p->jobe, kJobFrameInTimeSync, kJobFrame);
        std::memcpy(position, p->service.lastPositionEcef, sizeof position);
        VlHardwareTimeRef reading{};
        const int32_t rc = gVlModeSeams->getHardwareTime(p, &p->calibrationTime, &reading);
        // A lost time base ends the step before the reference is touched. Other failed readings
        // are let through and just leave the latest hardware time as it was.
        if (rc == kTimeBaseLost) return rc;
        if (rc >= 0) VlModeRecordOf(p)->latestHardwareTime = VlModeGpsTime(reading);
    } else {
        result = FirstFixFromHowTimes(p, Outcome(p), position);
    }
    if (result >= 0) {
        TakeReference(p, position, p->currentResults.time, VLAGPS_POSITION_SOURCE_AUTONOMOUS);
        // The new-data bit goes up after the position is in place, because FmUpdateData adopts
        // what is marked.
        p->newDataMask.fetch_or(FM_ADOPT_POSITION);
        result = FmUpdateData(p);
        p->aidingInfo.refLocationErrorM = kPositionError;
    }
    // Tracking and the satellite list are rebuilt after a failed first fix as well, so the steps
    // that follow have a list for this capture time. The mask of 0 leaves no margin above the
    // horizon.
    gVlModeSeams->createTracking(p);
    const AgpsTime capture = SnapTime(p);
    gVlModeSeams->calcAidingTracking(p->tracking, &capture, 0.0, &p->snapRequest.aiding, kSourcesRefresh);
    return result;
}

int32_t RangeDopplerSolutionSMCond(void*, void* pContext, int32_t jumpCount, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || Cancelled(p, previousResult)) return 0;
    if (p->aidingInfo.refLocationErrorM > FM_FIX_REF_ERROR_LIMIT_M) return 0;
    // The bias and the three satellites are asked for on the first entry. Jump counts 1 and 2 are
    // let in without them, which makes three attempts at most, provided the reference error is
    // still within the limit.
    if (jumpCount == 0) return Outcome(p).biasFound == 1 && p->currentResults.count > 2 ? 1 : 0;
    return jumpCount <= 2 ? 1 : 0;  // a failed fix is tried again twice
}

int32_t RangeDopplerSolutionPrepareSnap(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    // The job is cancelled here unless the synchronisation already did so, before the capture
    // changes the request and the results.
    if (Outcome(p).ncfixJobCancelled == 0 && p->jenf != nullptr) VlJobsExecutorCancelJobs(p->jenf, kJobAidedNcfix);
    PrepareStrip(p);
    FmSnapRequest& r = p->snapRequest;
    // Holds just until the capture starts: RangeDopplerAidingHelper sets the span to 2 ms when it
    // builds the channels.
    r.geometry.corr.timeSampleMs = kRangeDopplerSpanRequest;
    r.sampleSize = 1;
    r.normalisation = 0;
    return 0;
}

int32_t RangeDopplerSolutionRequestSnap(void*, void* pContext, int32_t previousResult)
{
    // The helper travels as the user data, so the request can call it when the start stamp is
    // known; the channels can't be aimed before that.
    return gVlModeSeams->requestNoneTrackingSnap(reinterpret_cast<void*>(&RangeDopplerAidingHelper), pContext,
                                                 previousResult);
}

int32_t RangeDopplerAidingHelper(VlAgpsData* p)
{
    if (p == nullptr) return -1;
    if (p->modeCancel.load() == 1) return kCancelled;
    FmSnapRequest& r = p->snapRequest;
    const RawResults& set = p->currentResults;
    r.geometry.corr.rangeGates = FM_FIX_GATES;
    r.geometry.corr.timeSampleMs = kSpanMs;
    const AgpsTime snap = SnapTime(p);
    gVlModeSeams->calcAidingTracking(p->tracking, &snap, ElevationMask(p), &r.aiding, kSourcesNavigation);
    double elapsed = 0.0;
    VlTimeDiffDouble(&snap, &set.time, &elapsed);
    // The chip's channels: the satellites beyond twelve get none.
    const uint32_t sats = std::min<uint32_t>(set.count, FM_FIX_RANGE_DOPPLER_MAX_SATS);
    uint16_t n = 0;
    for (uint32_t k = 0; k < sats; ++k) {
        const SVDataCoarse& m = set.measurements[k];
        // Moves the measured phase to the capture start. At 1200 Hz the range shrinks by 228 m/s,
        // so after 2 s the phase is 1.56 chips lower: 500 becomes 498.44. The fmod keeps the sign,
        // so a negative phase gets one code length added.
        double phase = m.codePhase - elapsed * m.doppler * kWavelengthM / FM_AIM_CHIP_M;
        phase = std::fmod(phase, FM_AIM_CODE_CHIPS);
        if (phase < 0.0) phase += FM_AIM_CODE_CHIPS;
        const AgpsAidingEntry* e = Predicted(r.aiding, m.prn);
        AimChannel(p, r.channels[n++], m.prn, m.doppler, CodeStart(phase), e != nullptr ? e->pseudoRange : 0.0f);
    }
    AddNoiseChannel(r, n);
    r.channelCount = n;
    return 0;
}

int32_t RangeDopplerSolutionDoStcNc(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    return StripCorrelation(p);
}

int32_t RangeDopplerNavSolution(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    // Keeps the reference from before this fix as the last position, so it must run before
    // TakeReference replaces it.
    std::memcpy(p->service.lastPositionEcef, p->service.referenceEcef, sizeof p->service.lastPositionEcef);
    gVlModeSeams->createTracking(p);
    p->navFix.modeBit400 = (p->stateFlags.load() & FM_STATE_REGRESSION) != 0 ? 1 : 0;
    // The filter runs before the count is tested, so satellites it removes no longer count towards
    // the limit for holding the altitude.
    FilterLowSatellites(p);
    uint32_t& options = NavOptions(p);
    if (p->currentResults.count <= kFewSatsForAltitudeHold) p->altitudeAidingWord = FM_ALT_AIDING_ON;
    // Cleared before the call so that its state afterwards says whether the call itself set it.
    // The altitude hold is taken back right after the call and holds for this one fix.
    options &= ~FM_NAV_CALL_TIME_CORRECTION;
    int32_t rc = FmCallNavSolution(p, &p->navFix, 0);
    p->altitudeAidingWord = FM_ALT_AIDING_NONE;
    const NavFixRecord& fix = p->currentFix;
    if (rc >= 0 && (TooFewSatellites(p, fix) || AltitudeOutside(fix))) rc = FM_FIX_REFUSED;
    // A refused fix leaves the reference position, the clock and the engine time as they were, so
    // a further attempt starts from the same ground.
    if (rc < 0) return rc;
    VlFineTimeFixState& s = gState;
    s.perStartByte = 0;
    s.modeWords[0] = 1;
    s.modeWords[1] = 0;
    // While the bit is clear, the clock state is taken from the fix and the set is marked 2; when
    // the call set it, both are left alone.
    if ((options & FM_NAV_CALL_TIME_CORRECTION) == 0) {
        p->currentResults.valid = 2;
        TakeClock(p, fix, options);
    }
    const double ecef[3] = {fix.ecefX, fix.ecefY, fix.ecefZ};
    TakeReference(p, ecef, fix.time, VLAGPS_POSITION_SOURCE_LAST);
    return SyncToFix(p, 0);
}

int32_t CompressSolutionPrepareSnap(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    PrepareStrip(p);
    FmSnapRequest& r = p->snapRequest;
    r.sampleSize = 0;
    r.normalisation = p->agcByte;
    return 0;
}

int32_t CompressSolutionRequestSnap(void*, void* pContext, int32_t previousResult)
{
    return gVlModeSeams->requestNoneTrackingSnap(reinterpret_cast<void*>(&CompressSolutionAidingHelper), pContext,
                                                 previousResult);
}

int32_t CompressSolutionAidingHelper(VlAgpsData* p)
{
    if (p == nullptr) return -1;
    if (p->modeCancel.load() == 1) return kCancelled;
    FmSnapRequest& r = p->snapRequest;
    r.geometry.corr.rangeGates = FM_FIX_GATES;
    r.geometry.corr.timeSampleMs = kSpanMs;
    const AgpsTime snap = SnapTime(p);
    gVlModeSeams->calcAidingTracking(p->tracking, &snap, ElevationMask(p), &r.aiding, kSourcesNavigation);
    uint16_t n = 0;
    for (uint32_t i = 0; i < std::min<uint32_t>(r.aiding.count, AGPS_AIDING_ENTRIES); ++i) {
        const AgpsAidingEntry& e = r.aiding.entries[i];
        // Accepts the source bits 0x1, 0x4 and 0x10. The limit is tested after this, so entries
        // that are passed over don't use up channels.
        if ((e.source & kCompressSources) == 0) continue;
        if (n >= FM_FIX_COMPRESS_MAX_SATS) break;
        // The range modulo one code period, in chips: 20000000 m leaves 213697.8 m, or 729.21
        // chips, and CodeStart makes 731.5 of it.
        const double chip = std::fmod(static_cast<double>(e.pseudoRange), FM_AIM_RANGE_MODULUS_M) / FM_AIM_CHIP_M;
        AimChannel(p, r.channels[n++], e.prn, e.doppler, CodeStart(chip), e.pseudoRange);
    }
    AddNoiseChannel(r, n);
    r.channelCount = n;
    return 0;
}

int32_t CompressSolutionDoStcNc(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    return StripCorrelation(p);
}

int32_t CompressSolutionNavSolution(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    gVlModeSeams->createTracking(p);
    FilterLowSatellites(p);
    uint32_t& options = NavOptions(p);
    // A reference to the shared record, so the second call overwrites the first fix. What is
    // needed of the first has to be read before that.
    NavFixRecord& fix = p->currentFix;
    // First fix holding the altitude.
    p->altitudeAidingWord = FM_ALT_AIDING_NONE;
    options = (options & ~(FM_NAV_CALL_CLOCK_BIAS | FM_NAV_CALL_TIME_CORRECTION)) | kNavCallTimeFix;
    const int32_t first = FmCallNavSolution(p, &p->navFix, 2);
    // Two satellites or fewer count as a failure even when the call succeeds. The second fix then
    // holds the altitude; otherwise the first fix's own quality figures decide the altitude
    // aiding.
    const bool firstFailed = first < 0 || fix.satsUsed <= kMinSatsFirstFix;
    if (firstFailed) {
        p->altitudeAidingWord = FM_ALT_AIDING_ON;
    } else {
        const double position[3] = {fix.latitude, fix.longitude, fix.altitude};
        FmCheckAndSetAltParams(p, position, fix.verticalErrorEstimate, fix.vdopLessOne, fix.hdop,
                               &p->altitudeAidingWord);
    }
    // Second fix.
    gVlModeSeams->createTracking(p);
    // The first fix's altitude option must go, or the second would be solved under the same terms.
    options &= ~(FM_NAV_CALL_TIME_CORRECTION | kNavCallTimeFix | FM_NAV_CALL_ADJUST);
    int32_t rc = FmCallNavSolution(p, &p->navFix, 3);
    // Dropped whatever the result, so a height used for these two fixes doesn't reach a later one.
    p->terrainHeight = kNoHeight;
    if (rc >= 0 && (AltitudeOutside(fix) || TooFewSatellites(p, fix))) rc = FM_FIX_REFUSED;
    // After a failed first fix the altitude was held without a check, so the second must also lie
    // near the reference. The product is formed in 64 bits because the radius times the factor
    // could overflow 32.
    if (rc >= 0 && firstFailed) {
        double reference[3] = {};
        Ecef2LlaC(p->service.referenceEcef, reference);
        const double position[3] = {fix.latitude, fix.longitude, fix.altitude};
        uint32_t distance = 0;
        FmCalcDistanceMeters(position, reference, &distance);
        if (uint64_t{distance} > uint64_t{FM_FIX_DISTANCE_RADII} * p->altValidationRadius) rc = FM_FIX_REFUSED;
    }
    if (rc < 0) return rc;
    if ((options & FM_NAV_CALL_TIME_CORRECTION) == 0) {
        TakeClock(p, fix, options);
        // The calibration time follows the engine time just when the clock was taken from this
        // fix, so both rest on the same correction.
        UpdateCalibrationTimeUS(p, p->engineTime, 1);
    }
    // The results go out before TakeReference and SyncToFix change the reference position and the
    // time.
    VlAgpsHandleResults(p, &p->currentResults, &fix, &p->snapRequest.aiding, 1);
    FmUpdateAltRequestFlag(p, &fix, p->altitudeAidingWord, &p->altitudeRequestWord);
    const double ecef[3] = {fix.ecefX, fix.ecefY, fix.ecefZ};
    TakeReference(p, ecef, fix.time, VLAGPS_POSITION_SOURCE_LAST);
    return SyncToFix(p, 1);
}

int32_t CompressSolutionTerminate(void*, void*, int32_t previousResult)
{
    return previousResult;
}

namespace {

// Index of HandleHardwareRecovery in the table below, counted from 0. A state added before it
// moves the index, and numStates of the machine has to follow too.
constexpr int16_t kRangeDopplerRecovery = 7;
constexpr VlStateAction kToRecovery[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kRangeDopplerRecovery}};
constexpr VlStateMachineState kRangeDopplerStates[] = {
    VlHandlerState(VlViaSeam<&VlModeSeams::updateSatellitesList>, "UpdateSatellitesList"),
    VlHandlerState(EnableRegression, "EnableRegression"),
    VlHandlerState(RangeDopplerSolutionPrepareSnap, "RangeDopplerSolutionPrepareSnap", 0, nullptr, 1, kToRecovery),
    VlHandlerState(RangeDopplerSolutionRequestSnap, "RangeDopplerSolutionRequestSnap", 0, nullptr, 1, kToRecovery),
    VlHandlerState(VlViaSeam<&VlModeSeams::serviceSnapWait>, "FmServiceSnapWait", 0, nullptr, 1, kToRecovery),
    VlHandlerState(RangeDopplerSolutionDoStcNc, "RangeDopplerSolutionDoStcNc", 0, nullptr, 1, kToRecovery),
    VlHandlerState(RangeDopplerNavSolution, "RangeDopplerNavSolution"),
    VlHandlerState(VlViaSeam<&VlModeSeams::handleHardwareRecovery>, "HandleHardwareRecovery"),
    VlHandlerState(FixesTerminate, "Terminate"),
};

// Index of the last state. A failure of the capture steps jumps straight there and skips the
// navigation, which would otherwise solve a set that wasn't refilled.
constexpr int16_t kCompressTerminate = 5;
constexpr VlStateAction kToCompressTerminate[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kCompressTerminate}};
constexpr VlStateMachineState kCompressStates[] = {
    VlHandlerState(CompressSolutionPrepareSnap, "CompressSolutionPrepareSnap", 0, nullptr, 1, kToCompressTerminate),
    VlHandlerState(CompressSolutionRequestSnap, "CompressSolutionRequestSnap", 0, nullptr, 1, kToCompressTerminate),
    VlHandlerState(VlViaSeam<&VlModeSeams::serviceSnapWait>, "FmServiceSnapWait", 0, nullptr, 1, kToCompressTerminate),
    VlHandlerState(CompressSolutionDoStcNc, "CompressSolutionDoStcNc", 0, nullptr, 1, kToCompressTerminate),
    VlHandlerState(CompressSolutionNavSolution, "CompressSolutionNavSolution"),
    VlHandlerState(CompressSolutionTerminate, "CompressSolutionTerminate"),
};

}  // namespace

const VlStateMachine kVlRangeDopplerSolutionMachine = {
    .name = "RangeDopplerSolutionSM", .pStates = kRangeDopplerStates, .numStates = 9};
const VlStateMachine kVlCompressSolutionMachine = {
    .name = "CompressSolutionSM", .pStates = kCompressStates, .numStates = 6};
