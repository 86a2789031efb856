/*
 * Turns a tracking capture's measurement set into a position fix and carries the result back into
 * the engine's time, clock drift and stored position. A filter can move low satellites out of the
 * set into a store; the fix states drop smeared satellites, solve, run the drift step, substitute
 * for overlong dead reckoning and publish. Results pass along as previousResult, where -22 means
 * cancelled and ends a fix state at its start. CheckAndSaveInitialParams keeps a valid fix as the
 * stored position and flags it for the maintenance thread. The low-elevation store and the drift
 * history are process-wide, so every record passed in shares them.
 */
#include "engine/modes/tracking/tracking_fix.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/acquisition/strip_common.h"
#include "engine/core/aiding_adoption.h"
#include "engine/core/aiding_lists.h"
#include "engine/core/drift_calibration.h"
#include "engine/core/engine_messages.h"
#include "engine/core/engine_time.h"
#include "engine/core/mode_exits.h"
#include "engine/core/nav_fix_call.h"
#include "engine/core/priority_manager.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/tracking/tracking_output.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/thread.h"

namespace {

// Both what a cancelled state returns and what it recognises in previousResult, so a cancellation
// passes from state to state.
constexpr int32_t kCancelled = -22;

VlLowElevationStore gLowElevation{};  // one engine per process
VlTrackingFixState gFixState{};

constexpr uint32_t kNavResetHdopCheck = 3;
constexpr uint32_t kNavResetEngage = 5;
constexpr uint32_t kNavResetEngaged = 4;
constexpr double kNsPerSecond = 1e9;

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

bool Cancelled(const VlAgpsData* p)
{
    return p->modeCancel.load() == 1;
}

// The usable part of the work pad; the end may be lent to the output thread.
void ClearWorkPad(VlAgpsData* p)
{
    if (p->workPad != nullptr) std::memset(p->workPad, 0, std::min(p->workPadRemaining, p->workPadSize));
}

// Clears the pad first, then lets the search shrink the set's count in place. A zero sample time
// is raised to a span of 1 ms, and a missing pad is passed with size 0.
int32_t RemoveSmeared(VlAgpsData* p)
{
    ClearWorkPad(p);
    RawResults& set = p->currentResults;
    const int32_t spanMs =
        p->snapRequest.geometry.corr.timeSampleMs != 0 ? p->snapRequest.geometry.corr.timeSampleMs : 1;
    return SpFindSmearedSVs(set.measurements, &set.count, spanMs, &p->thresholds, p->workPad,
                            p->workPad != nullptr ? p->workPadRemaining : 0);
}

constexpr double kL1HzPerPpm = 1575.42;

// The captures' time runs on the drift their request programmed (the
// hardware's tick rate), while their carriers keep the whole receiver drift.
// The navigation's clock bias moves with its drift estimate, so it gets the
// Dopplers in the captures' time: its drift is what the request left over
// and its bias holds still between fixes, as the measured code phases do.
// Without this the bias walks at the whole drift and the predicted code
// phases leave the strips' gates within seconds.
void ShiftDopplers(RawResults& set, double hz)
{
    const int32_t n = std::min<int32_t>(set.count, VL_RAW_RESULTS_MAX);
    for (int32_t i = 0; i < n; ++i)
        set.measurements[i].doppler = static_cast<float>(set.measurements[i].doppler + hz);
}

// The navigation solution on the captures' time (see ShiftDopplers): the
// request still holds the drift the capture was taken with. The set's
// Dopplers are left as they were searched.
int32_t NavSolutionInCaptureTime(VlAgpsData* p, uint32_t blockCounter)
{
    RawResults& set = p->currentResults;
    // With 0.5 ppm programmed, 1575.42 x 0.5 = 787.71 Hz is added for the solve. The amount is
    // computed once so that the shift back uses exactly the same value.
    const double takenOut = kL1HzPerPpm * static_cast<double>(p->snapRequest.clockDrift);
    ShiftDopplers(set, takenOut);
    const int32_t rc = FmCallNavSolution(p, &p->navFix, blockCounter);
    ShiftDopplers(set, -takenOut);
    return rc;
}

bool AltitudeImplausible(const NavFixRecord& fix)
{
    return fix.altitude > FM_FIX_ALTITUDE_MAX_M || fix.altitude < FM_FIX_ALTITUDE_MIN_M;
}

// Too many dead-reckoned fixes: publish no fix at the stored initial position.
void DeadReckoningSubstitute(VlAgpsData* p)
{
    // A counter equal to the limit still lets the fix through; the substitute starts one beyond
    // it. The counter is read from navFix, while the substitute goes into currentFix, the record
    // that is published.
    const uint32_t limit = p->active.deadReckoningPoints;
    if (p->navFix.deadReckoningCounter <= limit) return;
    NavFixRecord& fix = p->currentFix;
    fix.status = NAV_FIX_STATUS_NO_FIX;
    // The stored position is in degrees and the fix in radians, the reverse of the conversion in
    // CheckAndSaveInitialParams.
    fix.latitude = p->initialLatitude / FM_NAV_DEGREES_PER_RADIAN;
    fix.longitude = p->initialLongitude / FM_NAV_DEGREES_PER_RADIAN;
    fix.altitude = p->initialAltitude;
    fix.ecefX = p->service.lastPositionEcef[0];
    fix.ecefY = p->service.lastPositionEcef[1];
    fix.ecefZ = p->service.lastPositionEcef[2];
    fix.satsUsed = 0;
    std::memset(fix.usedPrns, 0, sizeof fix.usedPrns);
}

// The appended measurements must lie directly behind the first count entries, so raising the count
// is enough: 2 plus 1 appended gives 3. Zeroing appendedCount keeps a second call from counting
// them again.
void MergeAppended(RawResults& set)
{
    set.count = static_cast<uint16_t>(std::min<uint32_t>(set.count + set.appendedCount, VL_RAW_RESULTS_MAX));
    set.appendedCount = 0;
}

// With the heading filter off nothing here judges the velocity, so the unreliable flag is cleared
// and not left over from an earlier fix.
void Publish(VlAgpsData* p)
{
    if (p->headingFilterEnable != 0) {
        HeadingReportDecision(p, &p->navFix);
    } else {
        p->currentFix.fixFlags &= static_cast<uint8_t>(~NAV_FIX_FLAG_VELOCITY_UNRELIABLE);
    }
    VlAgpsHandleResults(p, &p->currentResults, &p->currentFix, &p->snapRequest.aiding, 1);
}

// Captures of the long length store their satellites and dilution values. A shorter capture that
// starts off the 6-second grid reports the stored ones when they name more satellites: with 8
// stored and 6 used, the fix shows 8. Its position stays its own.
void UltraSnapshot(VlAgpsData* p)
{
    VlModeRecord* m = VlModeRecordOf(p);
    FmUltraFixSnapshot& snap = m->track.ultraFixSnapshot;
    NavFixRecord& fix = p->currentFix;
    const uint32_t prns = std::min<uint32_t>(FM_TRACK_FIX_PRNS, NAV_FIX_MAX_PRNS);
    if (p->currentResults.integrationMs == FM_FIX_ULTRA_SNAPSHOT_MS) {
        snap.satsUsed = static_cast<uint8_t>(std::clamp<int32_t>(fix.satsUsed, 0, 255));
        std::memcpy(snap.prns, fix.usedPrns, prns);
        // The snapshot's gdop holds the fix's pdop, and the borrowing branch writes it back to
        // pdop, so the two assignments must change together.
        snap.gdop = static_cast<float>(fix.pdop);
        snap.hdop = static_cast<float>(fix.hdop);
        snap.vdop = static_cast<float>(fix.vdop);
    } else if (p->snapRequest.startStamp.seconds % 6 != 0 && snap.satsUsed > fix.satsUsed) {
        // Between the long captures the fix borrows the long capture's geometry.
        fix.satsUsed = snap.satsUsed;
        std::memcpy(fix.usedPrns, snap.prns, prns);
        fix.pdop = snap.gdop;
        fix.hdop = snap.hdop;
        fix.vdop = snap.vdop;
    }
}

// The first entry with the PRN wins. Without one the output stays untouched and false is returned,
// so FilterByElevation keeps satellites that the aiding list does not name.
bool ElevationOf(const AgpsAiding& list, uint8_t prn, uint16_t* pElevation)
{
    for (uint32_t i = 0; i < list.count && i < AGPS_AIDING_ENTRIES; ++i) {
        if (list.entries[i].prn == prn) {
            *pElevation = list.entries[i].elevation;
            return true;
        }
    }
    return false;
}

}  // namespace

VlLowElevationStore* VlLowElevationStoreOf(VlAgpsData* /*pData*/)
{
    return &gLowElevation;
}

int32_t FilterByElevationCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t /*previousResult*/)
{
    const VlAgpsData* p = static_cast<VlAgpsData*>(pContext);
    // Strictly more than the minimum, since at the minimum no satellite could be removed. A null
    // context counts as no.
    return p != nullptr && p->currentResults.count > FM_ELEVATION_FILTER_MIN_SATS ? 1 : 0;
}

// Moves satellites at or below the elevation limit from the set to the store, keeping the order of
// the rest and never taking the set below the minimum. Returns previousResult unchanged unless the
// context is null or the run is cancelled.
int32_t FilterByElevation(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = static_cast<VlAgpsData*>(pContext);
    if (p == nullptr) return -1;
    if (previousResult == kCancelled || p->modeCancel == 1) return kCancelled;
    const uint16_t mask = static_cast<uint16_t>(p->active.elevationLimit * FM_ELEVATION_UNITS_PER_RAD);
    VlLowElevationStore& store = *VlLowElevationStoreOf(p);
    // The store holds the satellites of one pass only, so earlier ones are dropped even if nothing
    // is removed this time. A cancelled call returns before this and leaves them.
    if (store.count != 0) store = VlLowElevationStore{};
    RawResults& set = p->currentResults;
    const uint32_t count = std::min<uint32_t>(set.count, VL_RAW_RESULTS_MAX);
    struct Low {
        uint32_t index;
        uint16_t elevation;
    };
    Low low[FM_ELEVATION_FILTER_MAX_REMOVED];
    uint32_t n = 0;
    // Candidates are taken in set order until the array is full; low satellites after that point
    // stay in the set.
    for (uint32_t i = 0; i < count && n < FM_ELEVATION_FILTER_MAX_REMOVED; ++i) {
        uint16_t elevation = 0;
        if (ElevationOf(p->snapRequest.aiding, set.measurements[i].prn, &elevation) && elevation <= mask) {
            low[n++] = Low{i, elevation};
        }
    }
    if (n == 0) return previousResult;
    // If removing all candidates would leave too few, only the lowest go. With two more satellites
    // than the minimum and four candidates, the two lowest are removed. n cannot exceed count, so
    // the subtraction does not wrap.
    if (count - n < FM_ELEVATION_FILTER_MIN_SATS) {
        std::stable_sort(low, low + n, [](const Low& a, const Low& b) { return a.elevation < b.elevation; });
        n = count > FM_ELEVATION_FILTER_MIN_SATS ? count - FM_ELEVATION_FILTER_MIN_SATS : 0;
    }
    bool removed[VL_RAW_RESULTS_MAX] = {};
    for (uint32_t k = 0; k < n; ++k) {
        store.entries[store.count++] = set.measurements[low[k].index];
        removed[low[k].index] = true;
    }
    // Closes the gaps in place. kept never runs ahead of i, so no entry is overwritten before it
    // has been read.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (removed[i]) continue;
        if (kept != i) set.measurements[kept] = set.measurements[i];
        ++kept;
    }
    // The entries behind the new count still hold copies of moved satellites, so they are blanked.
    for (uint32_t i = kept; i < count; ++i) set.measurements[i] = SVDataCoarse{};
    set.count = static_cast<uint16_t>(kept);
    return previousResult;
}

VlTrackingFixState* VlTrackingFixStateOf(VlAgpsData* /*pData*/)
{
    return &gFixState;
}

// A code period has 1023 chips and lasts 1 ms, so the code runs 1023 chips per ms and the drift
// scales that: 2 ppm over 500 ms gives 1023 x 500 x 2e-6 = 1.023 chips. The sign follows the
// drift.
double VlBlockReplicaRunOnChips(float driftPpm, int32_t startMs)
{
    return 1023.0 * startMs * static_cast<double>(driftPpm) * 1e-6;
}

// Wraps each phase into 0 up to but not including 1023: 1022.5 + 1 becomes 0.5, and 0.25 - 1
// becomes 1022.25.
void VlShiftCodePhases(RawResults& set, double chips)
{
    const int32_t n = std::min<int32_t>(set.count, VL_RAW_RESULTS_MAX);
    for (int32_t i = 0; i < n; ++i) {
        double phase = std::fmod(static_cast<double>(set.measurements[i].codePhase) + chips, 1023.0);
        // fmod keeps the sign of its first argument, so a negative sum needs one period added.
        if (phase < 0.0) phase += 1023.0;
        // A double just below 1023 can round up to 1023 as a float, which would leave the range;
        // it is stored as 0, the same point of the code.
        set.measurements[i].codePhase = static_cast<float>(phase) < 1023.0f ? static_cast<float>(phase) : 0.0f;
    }
}

// Returns false only after the calibration has asked to leave and ExitToHs has run; both fix
// states then report -3. Without a valid fix it only updates the drift record and stays.
bool VlTrackingDriftStep(VlAgpsData* p)
{
    if (p->currentFix.status != NAV_FIX_STATUS_VALID) {
        FmDriftUpdateAndSaveResetSatCount(p);
        return true;
    }
    // The calibration's window counts the satellites of each fix it takes.
    const int16_t used = p->currentFix.satsUsed;
    p->service.fixSatCount = static_cast<uint8_t>(used < 0 ? 0 : (used > 255 ? 255 : used));
    // The residual the save keeps and the hot-start exit judges is this
    // fix's, against the drift its capture ran on: the fixes steer the
    // captures, and a start mode's residual has long been folded in.
    const float residual = static_cast<float>(p->currentFix.clockDrift * 1e6 / FM_NAV_SPEED_OF_LIGHT);
    // The fix's drift is a speed, and dividing by the speed of light gives the ratio: about 30 m/s
    // is 0.1 ppm.
    p->service.residualDrift = residual;
    p->service.residualDriftCopy = residual;
    // Starts as stay, so the calibration must clear it for the loop to be left.
    uint8_t stay = 1;
    FmDriftCalibration(p, &stay);
    if (stay != 0) return true;
    ExitToHs(p);
    return false;
}

// Does nothing and returns 0, so the arguments its callers pass have no effect.
int32_t VlAgpsPrintSolutionParams(VlAgpsData* /*pData*/, const char* /*pName*/, int32_t /*a*/, int32_t /*b*/)
{
    return 0;
}

int32_t UpdateResultsByEphemeris(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    SortResultsByEphemeris(&p->currentResults, &p->snapRequest.aiding);
    return previousResult;
}

// Keeps two codes: rc says whether the solution is usable and gates the time, drift and data
// updates, while result is what the state returns. A failed solution is still published, with
// whatever status the fix then has.
int32_t SingleTrackNavSolution(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (previousResult == kCancelled || Cancelled(p)) return kCancelled;
    VlModeRecord* m = VlModeRecordOf(p);
    VlTrackingRegion& t = m->track;
    VlTrackLoopRegion& l = m->loop;
    NavFixRecord& fix = p->currentFix;
    RawResults& set = p->currentResults;
    int32_t result = RemoveSmeared(p);
    // Read before the solve because the averaging further down replaces the request's drift, and
    // the new total must build on the value this capture ran with.
    const float captureDrift = p->snapRequest.clockDrift;
    int32_t rc = NavSolutionInCaptureTime(p, 0);
    if (!VlTrackingDriftStep(p)) result = -3;
    // Comes after the drift step, so a fix relabelled valid here was treated as not valid there.
    switch (fix.status) {
        case NAV_FIX_STATUS_REGRESSION_NOT_TAKEN:
            t.trackCycleCount = 0;
            fix.status = NAV_FIX_STATUS_VALID;
            break;
        case NAV_FIX_STATUS_AWAIT_REGRESSION:
            // A negative rc also holds back the time update, the drift averaging and FmUpdateData.
            rc = result = -3;
            break;
        case NAV_FIX_STATUS_REGRESSION:
            t.trackCycleCount = 0;
            // Needs bit 3 set and bit 2 clear: 0x8 passes, 0xC does not.
            if ((fix.fixFlags & 0xC) == 0x8) fix.status = NAV_FIX_STATUS_VALID;
            break;
        default:
            break;
    }
    if (m->ultraHighSensitivity != 0) UltraSnapshot(p);
    if (rc < 0 && t.outputFilterActive == 0 && set.count > 2 && fix.status != NAV_FIX_STATUS_REGRESSION) result = -3;
    if (AltitudeImplausible(fix)) rc = result = -3;
    // Checked again because a cancellation may have arrived during the solve; the engine's time
    // then stays as it was.
    if (rc >= 0 && !Cancelled(p)) {
        AgpsTime time = VlModeGpsTime(p->engineTime);
        ClkAddBiasNS(&time, p->navFix.clockBiasNs);
        // Keeps the tick count of the old reference and replaces only the GPS time, so the bias
        // corrects the time assigned to the same tick.
        VlHardwareTimeRef ref = p->engineTime;
        ref.week = time.week;
        ref.seconds = time.seconds;
        ref.nanoseconds = time.nanoseconds;
        p->engineTime = ref;
        result = UpdateCalibrationTimeUS(p, ref, 1);
        // The fix's drift is what the captures' own correction left over
        // (0 when the navigation wrote none): the next correction is both.
        const float driftPpm =
            static_cast<float>(captureDrift + fix.clockDrift * 1000000.0 / FM_NAV_SPEED_OF_LIGHT);
        // With 0.5 ppm in the capture and 0.1 ppm left over, 0.6 ppm enters the average that the
        // next request runs on.
        ClkCalcAverageDrift(&gFixState.driftHistory, driftPpm, &p->snapRequest.clockDrift);
    }
    switch (p->navReset) {
        case kNavResetHdopCheck:
            if (fix.hdop > FM_FIX_RESET_HDOP_LIMIT) {
                t.outputFilterActive = 1;
                p->navReset = kNavResetEngaged;
            } else {
                p->navReset = 0;
            }
            break;
        case kNavResetEngage:
            t.outputFilterActive = 1;
            p->navReset = kNavResetEngaged;
            break;
        case 0:
        case 1:
        case 6:
            break;
        default:
            // Reached by the engaged state among others: once engaged, a later failed solution
            // ends it. The cases above that engage it break first, so the pass that engages does
            // not also clear it.
            if (rc < 0) p->navReset = 0;
            break;
    }
    DeadReckoningSubstitute(p);
    VlAgpsPrintSolutionParams(p, "SingleTrackNavSolution", 0, 0);
    // Merged only after the solve, since the Doppler shift covers the first count entries and
    // would otherwise include the appended ones.
    MergeAppended(set);
    Publish(p);
    if (rc >= 0) {
        set.clockDrift = p->snapRequest.clockDrift;
        p->aidingInfo.refLocationErrorM = FM_FIX_REF_LOCATION_ERROR_M;
        result = FmUpdateData(p);
    } else {
        p->aidingInfo.refLocationErrorM = FM_FIX_REF_LOCATION_ERROR_M;
    }
    l.preSnapFixDone = 0;
    l.lastFixResult = result;
    return result;
}

// Unlike SingleTrackNavSolution, it leaves the engine's time uncorrected by the clock bias,
// publishes only when result is not negative, and counts the track and fix cycles.
int32_t DisableBiasNavSolution(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (previousResult == kCancelled || Cancelled(p)) return kCancelled;
    VlModeRecord* m = VlModeRecordOf(p);
    VlTrackingRegion& t = m->track;
    VlTrackLoopRegion& l = m->loop;
    NavFixRecord& fix = p->currentFix;
    RawResults& set = p->currentResults;
    UpdateOutputFilter(p);
    // Must come before the solve, which is to run without this option; the bit is not set again
    // here.
    t.navCallOptions &= ~FM_NAV_CALL_CLOCK_BIAS;  // no clock-bias estimation in this fix
    int32_t result = RemoveSmeared(p);
    const int32_t rc = NavSolutionInCaptureTime(p, p->blockCounter);
    if (rc < 0 && t.outputFilterActive == 0 && set.count >= 3) result = -3;
    if (!VlTrackingDriftStep(p)) result = -3;
    DeadReckoningSubstitute(p);
    if (rc >= 0) {
        const int32_t rcTime = UpdateCalibrationTimeUS(p, p->engineTime, 1);
        // An earlier -3 survives a successful time update, so the fix stays unpublished.
        if (result >= 0) result = rcTime;
    }
    VlAgpsPrintSolutionParams(p, "DisableBiasNavSolution", 0, l.preSnapFixDone == 1 ? 0 : 1);
    MergeAppended(set);
    if (result >= 0) Publish(p);
    if (previousResult >= 0 && !Cancelled(p)) CheckAndSaveInitialParams(p, FM_FIX_TIME_NONE);
    l.preSnapFixDone = 0;
    // Both counters wait at 0 for the first valid fix and then count every completed pass, valid
    // or not.
    if (t.trackCycleCount != 0 || fix.status == NAV_FIX_STATUS_VALID) ++t.trackCycleCount;
    if (l.fixCycleCount != 0 || fix.status == NAV_FIX_STATUS_VALID) ++l.fixCycleCount;
    l.lastFixResult = result;
    return result;
}

// Stores a valid fix as the starting position and, when a save is due, flags it for the
// maintenance thread. Without a valid fix it returns 0 and changes nothing; a failed time reading
// returns its error before anything is stored.
int32_t CheckAndSaveInitialParams(VlAgpsData* pData, uint32_t timeSource)
{
    if (pData == nullptr) return -1;
    const NavFixRecord& fix = pData->currentFix;
    if (fix.status != NAV_FIX_STATUS_VALID) return 0;
    AgpsTime fixTime{};
    bool haveTime = false;
    if (timeSource == FM_FIX_TIME_HARDWARE) {
        VlHardwareTimeRef now{};
        const int32_t rc = gVlModeSeams->getHardwareTime(pData, &pData->engineTime, &now);
        if (rc < 0) return rc;
        // Ticks behind the reference cannot give a later time, so the call fails.
        if (now.ticks < pData->engineTime.ticks) return -3;
        fixTime = VlModeGpsTime(now);
        haveTime = true;
    } else if (timeSource == FM_FIX_TIME_CAPTURE) {
        fixTime = VlModeGpsTime(pData->snapRequest.startStamp);
        uint32_t ageMs = 0;
        VlTimeGetMarkerAge(&pData->service.captureMarker, &ageMs);
        // Brings the capture's start stamp forward to now: a marker age of 300 ms and a 512 ms
        // block add 812 ms.
        ClkChangeTimeTag(&fixTime, ageMs + pData->snapRequest.blockLength);
        haveTime = true;
    }
    VlTrackingFixState& s = gFixState;
    double d = 0.0;
    double age = 0.0;
    if (haveTime && !Cancelled(pData)) {
        AgpsTime system{};
        VlTimeSystemGet(&system);
        // The difference must be taken before the system time is set, or it would always come out
        // near zero.
        VlTimeDiffDouble(&system, &fixTime, &d);
        VlTimeSystemSet(&fixTime, 0);
        pData->initialTime = fixTime;
        UpdateRtcBias(pData, pData->engineTime.week, pData->engineTime.seconds, pData->engineTime.nanoseconds,
                      pData->engineTime.ticks);
        if (pData->updateSystemTime != 0) VlTimeSystemUpdate();
        const AgpsTime capture = VlModeGpsTime(pData->snapRequest.startStamp);
        VlTimeDiffDouble(&capture, &s.lastPositionSave, &age);
    }
    pData->initialAltitude = fix.altitude;
    pData->initialLatitude = fix.latitude * FM_NAV_DEGREES_PER_RADIAN;
    pData->initialLongitude = fix.longitude * FM_NAV_DEGREES_PER_RADIAN;
    pData->initialPositionTime = fix.time;
    // Bit 0x4 alone does not prevent marking. Once set, the mark is not cleared here, so later
    // fixes keep updating the last valid position.
    if ((s.navStatusBits & ~0x4u) == 0) s.lastValidMarked = 1;
    if (s.lastValidMarked != 0) {
        pData->lastValidLatitude = pData->initialLatitude;
        pData->lastValidLongitude = pData->initialLongitude;
        pData->altitudeHint = fix.altitude;
        pData->lastValidTime = fix.time;
    }
    const double ecef[3] = {fix.ecefX, fix.ecefY, fix.ecefZ};
    for (int i = 0; i < 3; ++i) {
        pData->service.lastPositionEcef[i] = ecef[i];
        pData->snapRequest.referenceEcef[i] = ecef[i];
    }
    pData->positionSource = VLAGPS_POSITION_SOURCE_LAST;
    const double period = pData->lastPositionSavePeriod;
    // Without a time source d and age are both 0, so with a positive period a save follows only
    // while firstTrackCycle is set. With one, a clock step of 6.0 or more forces a save early.
    if (age < period && VlModeRecordOf(pData)->loop.firstTrackCycle == 0 && std::fabs(d) < 6.0) return 0;
    uint32_t flags = 0;
    if (pData->initialPositionSave != 0) {
        // Only a position save restarts the period; a timestamp save alone leaves it running.
        s.lastPositionSave = haveTime ? fixTime : fix.time;
        flags = FM_MAINTENANCE_SAVE_LAST_POSITION;
        if (pData->initialTimeSave != 0) flags |= FM_MAINTENANCE_SAVE_TIMESTAMP;
    } else if (pData->initialTimeSave != 0) {
        flags = FM_MAINTENANCE_SAVE_TIMESTAMP;
    } else {
        return 0;
    }
    // The atomic OR keeps flags that other threads have set, and it precedes the signal so that
    // the woken thread finds the request. Without a maintenance thread the flags simply stay set.
    pData->maintenanceFlags.fetch_or(flags);
    if (pData->threadMant != nullptr) {
        FmDpmStop(pData, pData->threadMant);
        FmDpmStart(pData, pData->threadMant, 2, 0, 2);
        VlThreadEventSignal(pData->threadMant);
    }
    return 0;
}
