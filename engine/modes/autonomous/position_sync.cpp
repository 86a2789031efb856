/*
 * Turns the result of the first-position job into a navigation fix and saves the decoded aiding
 * data. Four handlers run in the order of the table at the end, sharing the engine record and one
 * file-wide state. The fine sync moves the stored times by the job's clock bias and leaves the
 * ephemeris mask and satellite counts that the fix calculation depends on, so it has to run first.
 * The fix calculation solves the measurement history epoch by epoch, applies what bias and drift
 * remain, and reports its outcome through state flags, since it returns 0 even without a fix.
 */
#include "engine/modes/autonomous/position_sync.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "engine/aiding/adm.h"
#include "engine/aiding/sat_prediction.h"
#include "engine/core/aiding_adoption.h"
#include "engine/core/aiding_lists.h"
#include "engine/core/engine_messages.h"
#include "engine/core/engine_time.h"
#include "engine/core/mode_exits.h"
#include "engine/core/nav_fix_call.h"
#include "engine/core/nav_helpers.h"
#include "engine/core/snap_detection.h"
#include "engine/dsp/clock_bias.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/autonomous/first_position.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/navigation/ff_prediction.h"
#include "engine/navigation/nav_manager.h"
#include "engine/navigation/tracking.h"
#include "engine/navigation/wgs84.h"
#include "engine/runtime/history.h"
#include "engine/runtime/lock.h"
#include "engine/runtime/log.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/message_types.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/thread.h"

namespace {

constexpr int32_t kCancelled = -22;
constexpr double kRadToDeg = 180.0 / std::numbers::pi;
constexpr int32_t kSourcesEphemeris = 10;
// An entry of the predicted list counts as having ephemeris when its source has one of these bits,
// 0x15 together. The fine sync builds the decoded mask from this test.
constexpr uint16_t kEphemerisSources = 0x01 | 0x04 | 0x10;
constexpr double kC = 299792458.0;
constexpr double kFixBiasC = 299792448.0;  // the engine's stored biases were made with this value
constexpr double kL1 = FM_FIRST_POSITION_L1_HZ;
constexpr uint32_t kYieldEvery = 5;
// An HDOP at or below this is replaced by 1e9, which gives the epoch a weight of 1e-9. It then
// adds next to nothing, and a zero HDOP causes no division by zero.
constexpr double kTinyError = 1e-9;
constexpr double kTinyErrorReplacement = 1e9;
constexpr uint32_t kMaxEpochSats = 6;
constexpr uint8_t kSetStateFixed = 2;

// There is one instance for the whole process. VlPositionSyncOf ignores its argument, so two
// engine records would share these flags.
VlPositionSyncState gState{};

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

bool Cancelled(const VlAgpsData* p, int32_t previousResult)
{
    return previousResult == kCancelled || p->modeCancel.load() == 1;
}

// PRN 1 is bit 0 and PRN 32 is bit 31. Other numbers give an empty mask, so an unused entry with
// PRN 0 matches nothing and no shift goes out of range.
uint32_t Bit(uint8_t prn)
{
    return prn >= 1 && prn <= 32 ? 1u << (prn - 1) : 0u;
}

uint32_t CountIn(const RawResults& set, uint32_t mask)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < std::min<uint32_t>(set.count, VL_RAW_RESULTS_MAX); ++i)
        if ((Bit(set.measurements[i].prn) & mask) != 0) ++n;
    return n;
}

// The GPS part of a hardware-time reference moved by a clock bias.
void AddBias(VlHardwareTimeRef* pRef, int32_t biasNs, int32_t biasMs)
{
    // The bias is added to a copy, so a failed addition leaves the reference as it was. The ticks
    // are not touched: the same hardware instant gets a corrected GPS time.
    AgpsTime t = VlModeGpsTime(*pRef);
    if (ClkAddBias(&t, biasNs, biasMs, 0, 0.0) < 0) return;
    pRef->week = t.week;
    pRef->seconds = t.seconds;
    pRef->nanoseconds = t.nanoseconds;
}

void WeekCorrect(VlHardwareTimeRef* pRef, const AgpsTime& reference)
{
    AgpsTime t = VlModeGpsTime(*pRef);
    VlFirstPositionWeekCorrect(&t, reference);
    pRef->week = t.week;
}

// The satellites above the working mask at the time, with ephemeris, at most 11.
int32_t Predict(VlAgpsData* p, const AgpsTime& at, AgpsAiding* pList)
{
    *pList = AgpsAiding{};
    // The list was cleared above, so after a failure it holds no satellites of an earlier
    // prediction. The result goes back to the caller, who may go on with a short list.
    const int32_t rc = gVlModeSeams->calcAidingTracking(p->tracking, &at, VlAutonomousOf(p)->workingElevationMask,
                                                        pList, kSourcesEphemeris);
    if (pList->count > FM_FIRST_FIX_PREDICTED_MAX) pList->count = FM_FIRST_FIX_PREDICTED_MAX;
    return rc;
}

// One accepted epoch fix as a row of the combination.
FixRegressionSample Row(const NavFixRecord& fix, double offsetS)
{
    FixRegressionSample r{};
    r.ecef[0] = fix.ecefX;
    r.ecef[1] = fix.ecefY;
    r.ecef[2] = fix.ecefZ;
    r.velNorth = fix.velNorth;
    r.velUp = fix.velUp;
    r.velEast = fix.velEast;
    r.drift = fix.clockDrift;
    r.clockBias = fix.clockBias;
    r.time = offsetS;
    r.hdop = fix.hdop;
    return r;
}

// The engine's reference position, and the origin the navigation context is
// created on: a cold start has no other, and at (0, 0) no code-phase fix
// resolves its millisecond ranges.
void TakeReference(VlAgpsData* p, const double* pEcef)
{
    // Both copies are written together because the seed is what the next createTracking starts
    // from. Callers therefore set the reference before they create the context.
    std::copy(pEcef, pEcef + 3, p->service.referenceEcef);
    std::copy(pEcef, pEcef + 3, p->service.positionSeedEcef);
}

// Folded onto -0.5 .. 0.5 ms.
double FoldMs(double ns)
{
    // One millisecond is 1e6 ns. For 700000 ns the rounded quotient is 1 and the result is -300000
    // ns, the same place in the millisecond seen from the nearer end.
    return ns - 1e6 * std::round(ns / 1e6);
}

// What the fix's clock bias still asks of the time. The fine sync moved the
// stored times by job 17's bias and the code phases with them; the tracking
// filter rebuilds its ranges from the code phase and the time's place in its
// millisecond, so it still reports job 17's part, modulo a millisecond, and
// applying it again would move the time that far off.
double FirstFixBiasNs(double clockBiasM, const VlAutonomousRegion& a)
{
    // An example: a job bias of 3 ms and 200000 ns folds to 200000 ns. If the fix reports 250000
    // ns, which is about 74948 m, the time still has to move by 50000 ns.
    const double applied = a.firstPositionBiasMs * 1e6 + a.firstPositionBiasNs;
    return FoldMs(clockBiasM * 1e9 / kFixBiasC - FoldMs(applied));
}

bool EpochAccepted(const NavFixRecord& fix)
{
    // Three satellites are enough here because height aiding can stand in for a fourth. Both
    // height limits are themselves accepted.
    return fix.altitude >= FM_FIRST_FIX_MIN_HEIGHT_M && fix.altitude <= FM_FIRST_FIX_MAX_HEIGHT_M &&
           fix.status == NAV_FIX_STATUS_VALID && fix.satsUsed > 2;
}

// One epoch solved; a failed solve with the height map's status 4 is tried
// again without height aiding.
int32_t SolveEpoch(VlAgpsData* p, const RawResults& set, NavFixRecord* pFix, uint32_t modeWord)
{
    int32_t rc = gVlModeSeams->firstFixNavigate(p, &set, pFix, p->altitudeAidingWord, modeWord);
    const bool heightMap = (p->stateFlags.load() & FM_STATE_HEIGHT_DATABASE) != 0;
    // The retry drops the terrain height for this one solve; p->altitudeAidingWord keeps its value
    // for later epochs. The record is cleared first so that nothing of the failed solve shows
    // through.
    if (rc < 0 && heightMap && p->altitudeAidingWord == FM_ALT_AIDING_TERRAIN) {
        *pFix = NavFixRecord{};
        rc = gVlModeSeams->firstFixNavigate(p, &set, pFix, FM_ALT_AIDING_NONE, modeWord);
    }
    return rc;
}

// Running totals over the accepted epochs. The accepted count is also the index of the next free
// row, and as the history is read oldest first, last and driftMps end up with the newest accepted
// epoch.
struct Combination {
    uint32_t accepted = 0;
    uint32_t wide = 0;  // fixes with more than 4 satellites
    double weight = 0.0;
    RawResults last{};
    bool drift = false;
    double driftMps = 0.0;
};

// Step 5 of the first fix: every history entry, oldest first, into rows.
void SolveHistory(VlAgpsData* p, uint32_t count, const AgpsTime& newestTime, FixRegressionSample* pRows,
                  Combination* pOut, bool altitudeKnown)
{
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    const uint32_t decoded = a.ephemerisDecodedMask.load();
    // An epoch must hold as many satellites with ephemeris as the best set does, but no more than
    // six are asked for: a best set with 4 requires 4, one with 8 requires 6.
    const uint32_t need = std::min(kMaxEpochSats, gState.bestSetEphemerisCount);
    for (uint32_t k = 0; k < count; ++k) {
        if (k != 0 && k % kYieldEvery == 0) VlTimeSleep(1);
        void* pEntry = nullptr;
        // The history is indexed backwards from 0, the newest entry. With five entries k = 0 reads
        // -4, the oldest, and k = 4 reads 0.
        const int32_t age = -static_cast<int32_t>(count - 1 - k);
        if (VlHistoryGet(p->measureHistory, age, &pEntry) != 0 || pEntry == nullptr) continue;
        // The set is copied because the next steps remove satellites and adjust measurements, and
        // the history entry must keep its original content.
        RawResults set = *static_cast<const RawResults*>(pEntry);
        if (CountIn(set, decoded) < need) continue;
        RemoveSatellitesWithoutEphemeris(&set, decoded);
        AdjustRawResultsMeasurements(&set, p->active.tcxoDriftPpm);
        NavFixRecord fix{};
        int32_t rc = SolveEpoch(p, set, &fix, FM_FIRST_FIX_MODE_EPOCH);
        if (rc >= 0 && !altitudeKnown && fix.satsUsed > 3) {
            // The height aiding is settled once, by the first epoch with more than three
            // satellites, whose height does not rest on aiding alone. If the choice changes, the
            // same epoch is solved again so that its row fits those that follow.
            const int32_t before = p->altitudeAidingWord;
            const double lla[3] = {fix.latitude, fix.longitude, fix.altitude};
            FmCheckAndSetAltParams(p, lla, fix.verticalErrorEstimate, fix.vdopLessOne, fix.hdop,
                                   &p->altitudeAidingWord);
            altitudeKnown = true;
            if (p->altitudeAidingWord != before) {
                fix = NavFixRecord{};
                rc = SolveEpoch(p, set, &fix, FM_FIRST_FIX_MODE_EPOCH);
            }
        }
        if (rc < 0 || !EpochAccepted(fix)) continue;
        float offset = 0.0f;
        VlTimeDiff(&set.time, &newestTime, &offset);
        // At most one row is written per history entry, so the array of count rows cannot
        // overflow. Times are relative to the newest entry, which keeps the regression's numbers
        // small.
        pRows[pOut->accepted] = Row(fix, offset);
        ++pOut->accepted;
        if (fix.satsUsed >= 4) {
            const double e = fix.hdop <= kTinyError ? kTinyErrorReplacement : fix.hdop;
            pOut->weight += 1.0 / e;
        }
        if (fix.satsUsed > 4) ++pOut->wide;
        pOut->last = set;
        pOut->driftMps = fix.clockDrift;
    }
}

}  // namespace

VlPositionSyncState* VlPositionSyncOf(VlAgpsData* /*pData*/)
{
    return &gState;
}

void VlPositionSyncReset()
{
    gState = VlPositionSyncState{};
}

int32_t VlPositionSyncNavigate(VlAgpsData* pData, const RawResults* pSet, NavFixRecord* pFix, int32_t altitudeWord,
                               uint32_t modeWord)
{
    // The three local outputs below are dropped after the call. The altitude memory is the
    // engine's own and carries over from one solve to the next.
    if (pData == nullptr || pSet == nullptr || pFix == nullptr || pData->navFix.navEngine == nullptr) return -1;
    const VlNavOutputParams params = {
        .dopLimits = {pData->active.gdopLimit, pData->active.hdopLimit, pData->active.vdopLimit},
        .option = pData->thresholds.displaySpeedFilter};
    float accuracy = 0.0f;
    int16_t altitude = 0;
    uint32_t statusWord = 0;
    return VlTrackingNavigationPosition(pData->navFix.navEngine, 0, pSet, pFix, &accuracy, VlNavReferenceBlock{},
                                        altitudeWord, modeWord, 0, 0, &pData->navFix.altitudeMemory, &altitude,
                                        &statusWord, &params);
}

int32_t UseInitialPositionDrift(VlAgpsData* pData, RawResults** ppNewest, uint32_t count)
{
    // Moves the job's drift out of the stored data and into the oscillator correction, so that
    // later solves see measurements without it. History entries are changed in place, which means
    // a caller's earlier copy of the newest one is out of date afterwards.
    if (pData == nullptr || ppNewest == nullptr) return -1;
    VlAgpsData* p = pData;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    const double d = a.firstPositionDriftPpm;
    p->active.tcxoDriftPpm += static_cast<float>(d);
    gState.savedDriftFlag = 1;
    VlAgpsUpdateSavedDoppler(&p->navFix, d);
    const auto dopplerHz = static_cast<float>(d * kL1 / 1e6);
    const AgpsTime newest = *ppNewest != nullptr ? (*ppNewest)->time : AgpsTime{};
    uint32_t held = 0;
    if (p->measureHistory != nullptr) VlHistoryCount(p->measureHistory, &held);
    const uint32_t n = std::min(count, held);
    for (uint32_t k = 0; k < n; ++k) {
        void* pEntry = nullptr;
        if (VlHistoryGet(p->measureHistory, -static_cast<int32_t>(k), &pEntry) != 0 || pEntry == nullptr) continue;
        auto* set = static_cast<RawResults*>(pEntry);
        double ageS = 0.0;
        VlTimeDiffDouble(&newest, &set->time, &ageS);
        // The drift times the age gives metres, divided by the chip length. With 1 ppm and an age
        // of 2 s that is about 600 m, or roughly 2 chips of 293 m.
        const double chips = d * kC / 1e6 * ageS / FM_FIRST_FIX_CHIP_M;
        for (uint32_t i = 0; i < std::min<uint32_t>(set->count, VL_RAW_RESULTS_MAX); ++i) {
            SVDataCoarse& m = set->measurements[i];
            m.doppler -= dopplerHz;
            // On the code's 1023-chip circle.
            double c = std::fmod(static_cast<double>(m.codePhase) + chips, FM_FIRST_FIX_CODE_CHIPS);
            // fmod keeps the sign of its first operand, so a phase of -0.5 chips comes out
            // negative and is moved to 1022.5.
            if (c < 0.0) c += FM_FIRST_FIX_CODE_CHIPS;
            m.codePhase = static_cast<float>(c);
        }
    }
    {
        const VlAgpsLockScope lock(p->maintenanceSnapResultsLock);
        RawResults& best = p->search.bestResults;
        for (uint32_t i = 0; i < std::min<uint32_t>(best.count, VL_RAW_RESULTS_MAX); ++i)
            best.measurements[i].doppler -= dopplerHz;
    }
    // The drift now lives in tcxoDriftPpm. Clearing it here keeps a second call from applying it
    // twice.
    a.firstPositionDriftPpm = 0.0;
    return 0;
}

// Brings the week, the reference position and the stored times in line with the first-position
// job. A step that fails sets rc and the later ones are skipped, but the reference position and
// the satellite count written before it stay.
int32_t UpdateClockBiasFineSync(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    // 2.
    a.positionSourceState = VLAGPS_POSITION_SOURCE_AUTONOMOUS;
    FmUpdateData(p);
    {
        const VlAgpsLockScope lock(p->maintenanceSnapResultsLock);
        VlFirstPositionWeekCorrect(&p->search.bestResults.time, a.ephemerisReferenceTime);
    }
    WeekCorrect(&a.firstFixTimeRef, a.ephemerisReferenceTime);
    FmUpdateData(p);
    // 3.
    // The download list was timed before subframe 1 gave the week.
    AgpsTime at = VlAutonomousTimeSet(a.download.list.time) ? a.download.list.time : a.ephemerisReferenceTime;
    VlFirstPositionWeekCorrect(&at, a.ephemerisReferenceTime);
    double ecef[3] = {};
    Lla2EcefC(a.firstPositionLla, ecef);
    TakeReference(p, ecef);
    int32_t rc = gVlModeSeams->createTracking(p);
    AgpsAiding list{};
    if (rc >= 0) rc = Predict(p, at, &list);
    // 4. - 5.
    uint32_t counts[3] = {};
    CalculateNumSatsInAiding(list, &counts[0], &counts[1], &counts[2]);
    const uint32_t withEphemeris = std::max(counts[0], counts[1]);
    a.satsWithEphemerisCount = withEphemeris;
    // At least one of the two counts must reach three, or there are too few satellites for a fix.
    // The larger one was stored above, and a value of exactly 3 later makes the fix calculation
    // use the job's drift.
    if (rc >= 0 && counts[0] <= 2 && counts[1] <= 2) rc = -3;
    if (rc >= 0) {
        uint32_t mask = 0;
        for (uint32_t i = 0; i < std::min<uint32_t>(list.count, AGPS_AIDING_ENTRIES); ++i)
            if ((list.entries[i].source & kEphemerisSources) != 0) mask |= Bit(list.entries[i].prn);
        // The mask is replaced, not extended: a satellite missing from the prediction drops out
        // even if its ephemeris was decoded. The best set is then counted against it, which fixes
        // the minimum SolveHistory asks of an epoch.
        a.ephemerisDecodedMask = mask;
        const VlAgpsLockScope lock(p->maintenanceSnapResultsLock);
        gState.bestSetEphemerisCount = CountIn(p->search.bestResults, mask);
    }
    // 6.
    if (rc >= 0) {
        // The same bias goes to the stored references, results and download times, so that
        // differences between them stay as they were. Times that were not set are skipped, since
        // adding a bias would give them a value.
        const int32_t ms = a.firstPositionBiasMs;
        const int32_t ns = a.firstPositionBiasNs;
        AddBias(&p->service.captureStart.first, ns, ms);
        AddBias(&a.firstFixTimeRef, ns, ms);
        {
            const VlAgpsLockScope lock(p->maintenanceSnapResultsLock);
            ClkAddBias(&p->search.bestResults.time, ns, ms, 0, 0.0);
        }
        rc = UpdateResults(p, &p->search, ns, ms);
        for (AgpsTime& t : a.download.downloadLastSeenTime)
            if (VlAutonomousTimeSet(t)) ClkAddBias(&t, ns, ms, 0, 0.0);
        if (VlAutonomousTimeSet(a.download.list.time)) ClkAddBias(&a.download.list.time, ns, ms, 0, 0.0);
        VlHardwareTimeRef calibration = p->calibrationTime;
        AddBias(&calibration, ns, ms);
        if (rc >= 0) rc = UpdateCalibrationTimeMS(p, calibration, 1);
        if (rc >= 0) {
            for (AgpsTime& t : a.timeByPrn)
                VlFirstPositionWeekCorrect(&t, a.ephemerisReferenceTime);
        }
    }
    // 7.
    if (rc < 0) ++p->search.downloadMinSats;
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "UpdateClockBiasFineSync return rc:%d\n", static_cast<int>(rc));
    return rc;
}

int32_t CalculateFirstPosition(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    // 2.
    const AgpsTime reference = VlModeGpsTime(a.firstFixTimeRef);
    // The prediction's result is not checked. The list it leaves is what the final report of the
    // results is given.
    Predict(p, reference, &p->snapRequest.aiding);
    p->aidingInfo.refLocationErrorM = FM_FIRST_FIX_SEARCH_REF_ERROR_M;
    a.validEphemerisMask |= a.ephemerisDecodedMask.load();
    // 3.
    uint32_t count = 0;
    if (p->measureHistory != nullptr) VlHistoryCount(p->measureHistory, &count);
    RawResults newest{};
    RawResults* pNewest = nullptr;
    if (count > 0) {
        void* pEntry = nullptr;
        if (VlHistoryGet(p->measureHistory, 0, &pEntry) == 0 && pEntry != nullptr) {
            pNewest = static_cast<RawResults*>(pEntry);
            newest = *pNewest;
        }
    } else {
        const VlAgpsLockScope lock(p->maintenanceSnapResultsLock);
        newest = p->search.bestResults;
    }
    // Cleared before solving, so a run without a fix cannot report the results of an earlier one.
    p->currentResults = RawResults{};
    p->currentFix = NavFixRecord{};
    int32_t rc = 0;
    bool driftApplied = false;
    // With exactly three satellites the drift of the first-position job is taken out of the
    // history before solving. driftApplied then keeps the drift of the combined fix from being
    // added on top, and the local copy of the newest entry is refreshed because its original was
    // changed.
    if (a.satsWithEphemerisCount == 3) {
        rc = UseInitialPositionDrift(p, &pNewest, count);
        if (pNewest != nullptr) newest = *pNewest;
        driftApplied = true;
    }
    // 4.
    if (rc >= 0) rc = gVlModeSeams->createTracking(p);
    const uint32_t regressionWord = (gState.regression[0] != 0 ? FM_FIRST_FIX_MODE_REGRESSION_A : 0u) |
                                    (gState.regression[1] != 0 ? FM_FIRST_FIX_MODE_REGRESSION_B : 0u);
    bool altitudeKnown = false;
    if (rc >= 0 && gState.bestResultOption != 0) {
        // This solve serves just to settle the height aiding before the history is read; its
        // position is not kept. It works on a copy, so the lock is not held while solving.
        RawResults best{};
        {
            const VlAgpsLockScope lock(p->maintenanceSnapResultsLock);
            best = p->search.bestResults;
        }
        if (best.count >= 4) {
            AdjustRawResultsMeasurements(&best, p->active.tcxoDriftPpm);
            NavFixRecord bestFix{};
            const int32_t solved = gVlModeSeams->firstFixNavigate(p, &best, &bestFix, p->altitudeAidingWord,
                                                                  FM_FIRST_FIX_MODE_BEST | regressionWord);
            if (solved >= 0 && bestFix.satsUsed > 3) {
                const double lla[3] = {bestFix.latitude, bestFix.longitude, bestFix.altitude};
                FmCheckAndSetAltParams(p, lla, bestFix.verticalErrorEstimate, bestFix.vdopLessOne, bestFix.hdop,
                                       &p->altitudeAidingWord);
                altitudeKnown = true;
            }
        }
    }
    NavFixRecord fix{};
    bool fixed = false;
    if (rc >= 0 && count > 0) {
        // 5.
        FixRegressionSample* rows = nullptr;
        // One row per history entry is the upper bound. If the allocation fails, no epoch counts
        // as accepted and the run ends with -3 like one with too few epochs.
        const auto bytes = static_cast<uint32_t>(sizeof(FixRegressionSample) * count);
        Combination c;
        if (VlMemoryAllocateEx(&rows, bytes, "FF", "FirstFix", __FILE__, __LINE__) == 0 && rows != nullptr) {
            SolveHistory(p, count, newest.time, rows, &c, altitudeKnown);
        }
        gState.acceptedEpochs = c.accepted;
        // 6.
        if (c.accepted < FM_FIRST_FIX_MIN_EPOCHS) {
            rc = -3;
        } else {
            FirstFixPrediction combined{};
            const int32_t predicted =
                p->workPad != nullptr
                    ? VlTrackingPredictFFPos(p->workPad, p->workPadSize, rows, static_cast<int32_t>(c.accepted),
                                             &combined)
                    : -6;
            rc = gVlModeSeams->firstFixNavigate(p, &c.last, &fix, p->altitudeAidingWord, FM_FIRST_FIX_MODE_COMBINED);
            // The division is between integers: 8 accepted with 3 wide gives 2 and passes, 9 with
            // 3 gives 3 and is poor. Testing wide for zero first prevents a division by zero. The
            // last term asks for a weight of at least a third, so a single epoch with an HDOP of 2
            // is enough.
            const bool poor = c.wide == 0 || c.accepted / c.wide > 2 || 1.0 / c.weight > 3.0;
            gState.fixQuality = poor ? 2 : 1;
            if (rc >= 0) {
                a.positionSourceState = VLAGPS_POSITION_SOURCE_LAST;
                p->currentFix = fix;
                p->currentResults = c.last;
                fixed = true;
            }
            if (!driftApplied) {
                const double mps = predicted >= 0 ? combined.driftIntercept : c.driftMps;
                // 299.79 m/s of clock drift is 1 ppm. The correction is added even when it exceeds
                // the limit, which is in Hz and is converted to ppm for the comparison; that case
                // just raises a flag.
                const double ppm = mps / kC * 1e6;
                p->active.tcxoDriftPpm += static_cast<float>(ppm);
                float limit = 0.0f;
                if (gVlModeSeams->driftErrLimit(p, &limit, fix.time) >= 0 &&
                    std::fabs(ppm) > static_cast<double>(limit) * 1e6 / 1575419904.0)
                    gState.driftTooLarge = 1;
            }
        }
        if (rows != nullptr) VlMemoryFreeEx(&rows, __FILE__, __LINE__);
    } else if (rc >= 0) {
        // 7.
        rc = gVlModeSeams->firstFixNavigate(p, &newest, &fix, p->altitudeAidingWord,
                                            FM_FIRST_FIX_MODE_SINGLE | regressionWord);
        // Two satellites or fewer reject the fix whatever the solver returned.
        if (fix.satsUsed <= 2) {
            rc = FM_NAV_FIX_REJECTED;
        } else if (rc >= 0 && fix.status == NAV_FIX_STATUS_VALID) {
            a.positionSourceState = VLAGPS_POSITION_SOURCE_LAST;
            p->currentFix = fix;
            p->currentResults = newest;
            fixed = true;
        }
    }
    // 8.
    const bool good = fixed && rc >= 0 && (fix.status == 0 || fix.status == 5);
    if (good) {
        p->currentResults.valid = kSetStateFixed;
        const auto biasNs = static_cast<int32_t>(std::lround(FirstFixBiasNs(fix.clockBias, a)));
        AddBias(&p->service.captureStart.first, biasNs, 0);
        AddBias(&a.firstFixTimeRef, biasNs, 0);
        UpdateCalibrationTimeUS(p, a.firstFixTimeRef, 1);
        const double at[3] = {fix.ecefX, fix.ecefY, fix.ecefZ};
        TakeReference(p, at);
        // The fix is the reference position now, with its own time: the next
        // assessment grows the position's error from it, not from the
        // position the start began with.
        p->initialPositionTime = fix.time;
        p->initialLatitude = fix.latitude * kRadToDeg;
        p->initialLongitude = fix.longitude * kRadToDeg;
        p->initialAltitude = fix.altitude;
        p->positionSource = VLAGPS_POSITION_SOURCE_LAST;
        p->aidingInfo.refLocationErrorM = FM_FIRST_FIX_REF_ERROR_M;
        // Tracking follows at once: its captures take the drift found here
        // out themselves, and its navigation keeps only what they leave
        // over (kept whole, the drift would be taken out twice).
        const float requested = p->snapRequest.clockDrift;
        p->snapRequest.clockDrift = p->active.tcxoDriftPpm;
        if (p->tracking != nullptr) {
            // The part of the drift that the captures now take out is removed from tracking as a
            // speed. If the request goes from 0.2 to 0.7 ppm, 0.5 ppm or about 150 m/s is
            // subtracted; the float copy follows.
            p->tracking->clockDriftD -= static_cast<double>(p->snapRequest.clockDrift - requested) * kC / 1e6;
            p->tracking->clockDriftF = static_cast<float>(p->tracking->clockDriftD);
        }
        // The navigation starts over at the fix: the time now holds the
        // fix's clock bias, and a filter that kept the epoch solutions'
        // bias and states would count it twice and walk off in seconds.
        gVlModeSeams->createTracking(p);
        if (p->predictedSatInfo != nullptr)
            VlPredictedSatInfoElevetionClearAll(static_cast<VlPredictedSatInfo*>(p->predictedSatInfo));
    }
    // 9.
    gVlModeSeams->clearSatellitesResults(p);
    if (!good) gState.recoveryCheck = 1;
    // This marks the attempt as finished, with or without a fix. Whether recovery is needed is
    // told by recoveryCheck.
    gState.firstFixDone = 1;
    VlHardwareTimeRef now{};
    // The present time is worked out from firstFixTimeRef, which already holds the fix's bias, so
    // this must come after that correction. The system clock, the engine time and the RTC bias are
    // all set from this one reading.
    const int32_t read = gVlModeSeams->getHardwareTime(p, &a.firstFixTimeRef, &now);
    if (read >= 0) {
        a.firstFixTimeRef = now;
        const AgpsTime gps = VlModeGpsTime(now);
        VlTimeSystemSet(&gps, 0);
        // The snap service and the predictions take the engine's time from
        // this record: the time synchronisation left it without its week
        // and before the first fix's correction.
        {
            VlLockHandle lock = p->service.timeLock;
            if (lock != nullptr) VlLock(lock);
            p->engineTime = now;
            if (lock != nullptr) VlLockRelease(lock);
        }
        UpdateRtcBias(p, now.week, now.seconds, now.nanoseconds, now.ticks);
        VlAgpsHandleResults(p, &p->currentResults, good ? &p->currentFix : nullptr, &p->snapRequest.aiding, 0);
    } else if (read != -61) {
        // A failed reading raises this flag, except for -61, which leaves both the time and the
        // flag alone. In either case the results are not reported.
        gState.timeLost = 1;
    }
    // 10.
    for (TimeSyncSatSlot& s : a.timeSync) s = TimeSyncSatSlot{};
    for (double& t : a.timeResults) t = 0.0;
    a.timeResultCount = 0;
    a.timeSyncSlotIndex = 0;
    return 0;
}

int32_t RawAidingFilesSave(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    struct Save {
        uint16_t message;
        uint32_t type;
    };
    constexpr Save kSaves[] = {{VL_MSG_TLM, VL_AIDING_TYPE_TLM},
                               {VL_MSG_EPHEMERIS, VL_AIDING_TYPE_EPHEMERIS},
                               {VL_MSG_BITS, VL_AIDING_TYPE_BITS}};
    // A failed save is logged; it must not undo the fix, whose data stay
    // held for the next save.
    for (const Save& s : kSaves) {
        // The previous result is returned at the end whatever happens here, so a failed save can
        // neither hide nor replace the outcome of the steps before it.
        const int32_t rc = SaveNewDataToFileFunc(p, s.message, s.type, 1);
        if (rc < 0) {
            VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_FM, "RawAidingFilesSave: message type %u not saved (%d)",
                   static_cast<unsigned>(s.message), static_cast<int>(rc));
            VlOsLogPrint(VL_OS_LOG_ERROR, "RawAidingFilesSave: message type %u not saved (%d)",
                         static_cast<unsigned>(s.message), static_cast<int>(rc));
        }
    }
    return previousResult;
}

int32_t SyncSMTermination(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return previousResult;
    // There is no check for cancelling, so the mask is cleared after a cancelled run as well. A
    // later run then starts without satellites counted as decoded.
    if (p->active.saEphemerisCollection != 0) VlAutonomousOf(p)->ephemerisDecodedMask = 0;
    return previousResult;
}

namespace {

// After a cancelled or failed fine sync the machine goes to state 2, counted from zero the file
// save. The fix calculation is skipped because it would work with times that were not fully
// corrected.
constexpr VlStateAction kFineSyncFailed[] = {{.result = kCancelled, .nextState = 2},
                                             {.result = VL_STATE_ANY_FAILURE, .nextState = 2}};

const VlStateMachineState kPositionSyncStates[] = {
    VlHandlerState(UpdateClockBiasFineSync, "UpdateClockBiasFineSync", 0, nullptr, 2, kFineSyncFailed),
    VlHandlerState(CalculateFirstPosition, "CalculateFirstPosition", 0, nullptr, 0, nullptr),
    VlHandlerState(RawAidingFilesSave, "RawAidingFilesSave", 0, nullptr, 0, nullptr),
    VlHandlerState(SyncSMTermination, "SyncSMTermination", 0, nullptr, 0, nullptr),
};

}  // namespace

// numStates has to be kept equal to the number of rows in the table above.
const VlStateMachine kVlPositionSyncMachine = {.name = "PositionSyncSM", .pStates = kPositionSyncStates,
                                               .numStates = 4};
