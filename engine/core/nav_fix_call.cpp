/*
 * Turns one set of satellite measurements into the engine's next position fix. FmCallNavSolution
 * builds the mode bits, picks the engine's own set or a filtered copy, runs the bound solver under
 * the record's lock and then reads the solver's status to update the position, reset state,
 * counters and clock words held in VlAgpsData and FmNavFixState. The later steps depend on that
 * order, since status 10 is remapped before it is judged and a rejected fix returns before the
 * clock words are written. Beside it, a per-satellite trace of found measurements is saved,
 * shifted with the oscillator drift and fed back as Doppler aiding while fresh enough.
 */
#include "engine/core/nav_fix_call.h"

#include <cmath>
#include <cstring>

#include "engine/core/drift_calibration.h"
#include "engine/core/snap_service.h"
#include "engine/navigation/nav_manager.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/log.h"

namespace {

constexpr uint32_t kSnapLengthUltraHigh = 1280;  // ms
constexpr double kL1Hz = 1.57542e9;
constexpr uint16_t kAidingUpdated = 0x2;  // source flag of an entry refreshed from the trace

bool StatusAccepted(uint32_t status)
{
    return status == 0 || status == 5 || status == 7 || status == 8;
}

// Narrower than StatusAccepted by status 5: such a fix returns 0 to the caller, yet it can still
// have the old position put back and does not end a dead-reckoning count.
bool StatusKeepsCounters(uint32_t status)
{
    return status == 0 || status == 7 || status == 8;
}

// Keeps the found and weakly found entries, in their order.
void PrepareTrackingCopy(const VlAgpsData* pData, FmNavFixState* s)
{
    RawResults& copy = s->trackingCopy;
    std::memcpy(&copy, &pData->currentResults, sizeof copy);
    // The count comes with the data, so it is capped before it is used as an index.
    const int32_t n = std::min<int32_t>(copy.count, VL_RAW_RESULTS_MAX);
    int32_t kept = 0;
    for (int32_t i = 0; i < n; ++i) {
        // Compacting in place is sound because kept never runs ahead of i, so no entry is
        // overwritten before it has been read.
        const int16_t status = copy.measurements[i].status;
        if (status == VL_MEASURE_FOUND || status == VL_MEASURE_WEAK) copy.measurements[kept++] = copy.measurements[i];
    }
    // During weak-signal operation the count stays as it was, so entries behind the kept ones are
    // still handed on. Otherwise five entries with three kept give a count of 3.
    if (s->weakSignal == 0) copy.count = static_cast<uint16_t>(kept);
    // Slots past the count may hold satellites of an earlier set; PRN 0 marks them empty for a
    // reader that scans the whole array.
    for (int32_t i = std::min<int32_t>(copy.count, VL_RAW_RESULTS_MAX); i < VL_RAW_RESULTS_MAX; ++i)
        copy.measurements[i].prn = 0;
}

// The modes' options word when they gave one, else the state's own.
uint32_t& ModeWord(FmNavFixState* s)
{
    return s->pNavCallOptions != nullptr ? *s->pNavCallOptions : s->navModeWord;
}

}  // namespace

int32_t AdjustRawResultsMeasurements(RawResults* pSet, float driftPpm)
{
    if (pSet == nullptr) return -1;
    // For 1 ppm the correction is 1 x 8.1 - 0.9 = 7.2, so a Doppler of 100 becomes 92.8. With zero
    // drift it is -0.9 and the Doppler rises.
    const float correction = static_cast<float>(driftPpm * 8.1 - 0.9);
    const int32_t n = std::min<int32_t>(pSet->count, VL_RAW_RESULTS_MAX);
    for (int32_t i = 0; i < n; ++i) pSet->measurements[i].doppler -= correction;
    return 0;
}

int32_t FmTrackingNavSolution(VlAgpsData* pData, FmNavFixState* s, FmNavCall* c)
{
    if (pData == nullptr || s == nullptr || c == nullptr || s->navEngine == nullptr) return -1;
    const VlNavOutputParams params = {
        .dopLimits = {pData->active.gdopLimit, pData->active.hdopLimit, pData->active.vdopLimit},
        .option = pData->thresholds.displaySpeedFilter};
    int16_t altitude = 0;
    uint32_t statusWord = 0;
    const int32_t rc =
        VlTrackingNavigationPosition(s->navEngine, 0, c->pSet, c->pFix, &c->accuracy, VlNavReferenceBlock{},
                                     c->altitudeAiding, c->modeBits, static_cast<int32_t>(c->ephemerisMask),
                                     c->positionDelayMs, &s->altitudeMemory, &altitude, &statusWord, &params);
    // The caller tests this word against the FM_NAV_OUT_ flags, so it has to be copied into the
    // call record before returning.
    c->outputFlags = statusWord;
    c->epochCount = 0;
    return rc;
}

int32_t FmCallNavSolution(VlAgpsData* pData, FmNavFixState* s, uint32_t)
{
    if (pData == nullptr || s == nullptr || s->solve == nullptr) return -1;
    NavFixRecord& fix = pData->currentFix;
    // This is a reference, not a copy: the clock bits set or cleared further down land in
    // whichever word was chosen and steer the next call.
    uint32_t& word = ModeWord(s);
    // 1. Mode bits; the modes' word asks for the restart with its own 0x10.
    uint32_t mode = s->pNavCallOptions == nullptr ? FM_NAV_MODE_RESTART : (word & FM_NAV_MODE_RESTART);
    if (word & 0x1) mode |= FM_NAV_MODE_CLOCK_BIAS;
    if (word & 0x4) mode |= FM_NAV_MODE_TIME_FIX;
    if (pData->hdopResetState != 0) mode |= FM_NAV_MODE_HDOP_RESET;
    if (pData->sensitivity == 1 && s->weakSignal == 0) mode |= FM_NAV_MODE_SENSITIVE;
    // 2. The previous position, put back when this fix fails.
    const double saved[6] = {fix.latitude, fix.longitude, fix.altitude, fix.ecefX, fix.ecefY, fix.ecefZ};
    // 3, 4. The measurements.
    if (word & 0x8) AdjustRawResultsMeasurements(&pData->currentResults, pData->active.tcxoDriftPpm);
    // Any drift correction has already been applied in place to the engine's set, so the tracking
    // copy made below inherits the corrected Dopplers.
    RawResults* set = &pData->currentResults;
    if (s->trackingMode != 0) {
        PrepareTrackingCopy(pData, s);
        set = &s->trackingCopy;
    }
    // 5, 6.
    fix = NavFixRecord{};
    // With no check bound the snap counts as good. The check sees the same set the solution will
    // get.
    const bool snapGood = s->snapGoodForReset == nullptr || s->snapGoodForReset(pData, set) != 0;
    // Any one of these conditions drops the restart bit, even when the modes' options word asked
    // for it.
    if ((pData->sensitivity == 1 && pData->snapRequest.snapLength == kSnapLengthUltraHigh) || s->weakSignal == 1 ||
        pData->navReset == 1 || !snapGood)
        mode &= ~FM_NAV_MODE_RESTART;
    if (s->modeBit800 == 1) mode |= FM_NAV_MODE_EXTRA_800;
    if (s->modeBit400 == 1) mode |= FM_NAV_MODE_EXTRA_400;
    // 7. Ephemeris mask.
    uint32_t ephemerisMask = 0;
    if (pData->saEphemerisAvailable != 0 && s->saEphemerisSwitch != 1) {
        ephemerisMask = s->broadcastEphemerisMask;
    } else {
        // The stored mask is wiped as well as withheld, so an old mask cannot return on a later
        // call unless it has been filled again.
        s->broadcastEphemerisMask = 0;
    }
    // 8. The solution.
    FmNavCall call{.pSet = set,
                   .pFix = &fix,
                   .altitudeAiding = pData->altitudeAidingWord,
                   .modeBits = mode,
                   .ephemerisMask = ephemerisMask,
                   .positionDelayMs = s->trackingMode != 0 ? pData->active.posDelayMs : uint16_t{0},
                   .accuracy = 0.0f,
                   .epochCount = 0,
                   .outputFlags = 0};
    {
        // The solution reads the ephemerides the maintenance thread rewrites.
        VlAgpsLockScope lock(pData->admLock);
        // The return value is not used; what follows is decided from fix.status and
        // call.outputFlags. The lock is released as soon as the solver returns.
        s->solve(pData, s, &call);
    }
    // 9. A published position becomes the reference position.
    if (s->published.newPosition != 0) {
        pData->positionSource = VLAGPS_POSITION_SOURCE_LAST;
        pData->initialPositionTime = s->published.time;
        // Published angles are in radians and the reference position is in degrees; the altitude
        // is carried over unscaled.
        pData->initialLatitude = s->published.latitude * FM_NAV_DEGREES_PER_RADIAN;
        pData->initialLongitude = s->published.longitude * FM_NAV_DEGREES_PER_RADIAN;
        pData->initialAltitude = s->published.altitude;
        VL_LOG(VLLOG_DEBUG2, VLLOG_SUBSYS_FM, "wrop: UpdateLastPositionFromNav %d %d, %f %f %f",
               static_cast<int>(s->published.time.week), static_cast<int>(s->published.time.seconds),
               pData->initialLatitude, pData->initialLongitude, pData->initialAltitude);
    }
    VL_LOG(VLLOG_DEBUG2, VLLOG_SUBSYS_FM,
           "wrop, FMCallNavSolution, istracking %d, navStatues %d, flag %d, numSats %d, resetFlag %d",
           static_cast<int>(s->trackingMode), static_cast<int>(fix.status), static_cast<int>(fix.fixFlags),
           static_cast<int>(fix.satsUsed), static_cast<int>(pData->navReset));
    // 11. Accuracy and dead reckoning.
    if (s->trackingMode == 1) {
        s->lastAccuracy = static_cast<uint32_t>(call.accuracy);
        // With a limit of 3, the first three such fixes keep the prediction flag and the fourth
        // loses it. The count covers fixes of two or fewer satellites even when their status is
        // valid.
        if ((fix.fixFlags & NAV_FIX_FLAG_PREDICTION_ONLY) != 0 || fix.satsUsed <= 2) {
            ++s->deadReckoningCounter;
            if (s->deadReckoningCounter > pData->active.deadReckoningPoints)
                fix.fixFlags &= static_cast<uint8_t>(~NAV_FIX_FLAG_PREDICTION_ONLY);
        } else if (StatusKeepsCounters(fix.status) && s->weakSignal == 0) {
            s->deadReckoningCounter = 0;
        }
    }
    // 12. Navigation reset.
    if (fix.status == NAV_FIX_STATUS_LOST_BY_HDOP) {
        // Must run before the reset block: the new status together with the added flag leads to
        // navReset 1, the requested reset, rather than 6.
        fix.status = NAV_FIX_STATUS_AWAIT_REGRESSION;
        call.outputFlags |= FM_NAV_OUT_RESET;
    }
    if ((call.outputFlags & FM_NAV_OUT_RESET) != 0 && pData->navReset != 6) {
        if (fix.status == NAV_FIX_STATUS_AWAIT_REGRESSION) {
            pData->navReset = 1;
        } else {
            // The epoch count is stored on the change to 6 alone; while navReset is already 6 the
            // outer test keeps both values as they are.
            s->navResetEpochs = call.epochCount;
            pData->navReset = 6;
        }
    }
    if (call.outputFlags & FM_NAV_OUT_FORCE_CLOCK) {
        // Set before the clock step below, so an accepted fix in this same call already updates
        // the clock words.
        word |= 0x3;
        s->biasDisableState = 0.0f;
    }
    // 13. Status.
    const uint32_t status = fix.status;
    // The local status was taken after the 10 to 9 remap and is not touched by the later change to
    // 11, so the result, the counters and the position restore use the solver's verdict.
    if (status == NAV_FIX_STATUS_VALID) {
        s->modeBit800 = 0;
        s->modeBit400 = 0;
        if (pData->hdopResetState == 3) {
            pData->hdopResetState = 4;
            s->savedHdop = fix.hdop;
        }
        s->failureCounter = 0;
    }
    // Flag bits 0xC equal to exactly 0x8 exempt a fix from the restore. Just the six coordinates
    // go back; status, velocity and clock stay those of the failed attempt.
    if (pData->firstFixPending == 0 && !StatusKeepsCounters(status) && (fix.fixFlags & 0xC) != 0x8) {
        fix.latitude = saved[0];
        fix.longitude = saved[1];
        fix.altitude = saved[2];
        fix.ecefX = saved[3];
        fix.ecefY = saved[4];
        fix.ecefZ = saved[5];
        if (fix.fixFlags & NAV_FIX_FLAG_REGRESSION) {
            fix.satsUsed = 0;
            std::memset(fix.usedPrns, 0, sizeof fix.usedPrns);
        }
    }
    // 14. Result and failure counter.
    const int32_t result = StatusAccepted(status) ? 0 : FM_NAV_FIX_REJECTED;
    if (status == NAV_FIX_STATUS_VALID) {
        s->failureCounter = 0;
    } else if (status == NAV_FIX_STATUS_REGRESSION || s->failureCounter != 0) {
        // A regression status starts a series, while other non-valid statuses can only extend one:
        // status 5 leaves 0 at 0 but takes 2 to 3.
        ++s->failureCounter;
    }
    // 15.
    if (s->trackingMode == 0 && (call.outputFlags & FM_NAV_OUT_FAILED) != 0) fix.status = FM_NAV_STATUS_ATTEMPT_FAILED;
    // 16. Rejected.
    if (result != 0) {
        // Leaving here skips the clock step, so a rejected fix never changes the stored bias or
        // residual drift.
        FmDriftUpdateAndSaveResetSatCount(pData);
        gFmServiceOutput->sendNotification(pData, FM_NAV_FIX_REJECTED);
        return FM_NAV_FIX_REJECTED;
    }
    // 17. Accepted: the clock state.
    if (word & 0x2) {
        // Metres to whole nanoseconds, truncated toward zero: 299.792448 m gives 1000.
        s->clockBiasNs = static_cast<int32_t>(fix.clockBias * 1e9 / FM_NAV_SPEED_OF_LIGHT);
        set->valid = 2;
        // Metres per second to parts per million: 2.99792448 m/s gives 0.01.
        const float drift = static_cast<float>(fix.clockDrift * 1e6 / FM_NAV_SPEED_OF_LIGHT);
        pData->service.residualDrift = drift;
        pData->service.residualDriftCopy = drift;
        // A non-zero bias means the request was answered, so the next call no longer sets the
        // clock-bias mode bit. A bias of exactly 0.0 keeps the request alive.
        if (fix.clockBias != 0.0) word &= ~0x1u;
    }
    if (s->trackingMode == 1 && status == NAV_FIX_STATUS_VALID && pData->saEphemerisAvailable == 1 &&
        s->saEphemerisSwitch == 0 && s->lteIntegrityCheck != nullptr)
        s->lteIntegrityCheck(pData);
    return 0;
}

int32_t FmNavRejectedFixCount(VlAgpsData* pData, uint32_t* pCount)
{
    if (pData == nullptr || pCount == nullptr) return -1;
    *pCount = pData->navFix.failureCounter;
    return 0;
}

// Works with hysteresis: the flag is set below the platform limit t but cleared only once the
// speed has reached both t and q. With t = 3.6 and q = 200 km/h, a flag set at 2 km/h is still set
// at 199.
int32_t HeadingReportDecision(VlAgpsData* pData, FmNavFixState* s)
{
    if (pData == nullptr || s == nullptr) return -1;
    NavFixRecord& fix = pData->currentFix;
    const double speed = std::sqrt(fix.velEast * fix.velEast + fix.velNorth * fix.velNorth) * 3.6;  // km/h
    const uint32_t platformLimit =
        pData->active.navPlatformType == 2 ? pData->headingMaxSpeed[1] : pData->headingMaxSpeed[2];
    const double t = platformLimit / 1000.0;
    const double q = pData->headingMaxSpeed[0] / 1000.0;
    if ((fix.fixFlags & NAV_FIX_FLAG_VELOCITY_UNRELIABLE) == 0) {
        if (speed < t) fix.fixFlags |= NAV_FIX_FLAG_VELOCITY_UNRELIABLE;
    } else if (!(speed < t || speed < q)) {
        fix.fixFlags &= static_cast<uint8_t>(~NAV_FIX_FLAG_VELOCITY_UNRELIABLE);
    }
    return 0;
}

// pFirst must point to FM_TRACE_RECORDS entries, since the loop takes no count and skips PRN 0.
int32_t VlAgpsSaveMasurmentTrace(FmNavFixState* s, SVDataCoarse* pFirst, int32_t flag, AgpsTime time)
{
    if (s == nullptr || pFirst == nullptr) return -1;
    if (flag == 0) return 0;
    for (int32_t i = 0; i < FM_TRACE_RECORDS; ++i) {
        SVDataCoarse& m = pFirst[i];
        if (m.prn == 0) continue;
        if (m.status == VL_MEASURE_FOUND && m.prn <= FM_TRACE_RECORDS) {
            s->trace[m.prn - 1].measurement = m;
            s->trace[m.prn - 1].time = time;
        }
        // Promotion comes after the trace test, so a weak entry is not recorded in this pass
        // although the caller gets it back as found.
        if (m.status == VL_MEASURE_WEAK) m.status = VL_MEASURE_FOUND;
    }
    return 0;
}

int32_t VlAgpsMeasurementTraceClear(FmNavFixState* s)
{
    if (s == nullptr) return -1;
    std::memset(s->trace, 0, sizeof s->trace);
    return 0;
}

int32_t VlAgpsUpdateSavedDoppler(FmNavFixState* s, double driftPpm)
{
    if (s == nullptr) return -1;
    // Hertz at L1 for the given ppm: 1 ppm is 1575.42 Hz, taken off each occupied trace record.
    const float delta = static_cast<float>(driftPpm * kL1Hz / 1e6);
    for (FmTraceRecord& r : s->trace) {
        if (r.measurement.prn != 0) r.measurement.doppler -= delta;
    }
    return 0;
}

// Returns 0 whether or not an entry was refreshed; the mark in source tells which ones were.
int32_t VlAgpsUpdateAiding(VlAgpsData* pData, FmNavFixState* s, AgpsAiding* pList, AgpsTime time)
{
    if (pData == nullptr || s == nullptr || pList == nullptr) return -1;
    // The sign is negative, so subtracting delta below raises the Doppler for positive drift: 0.5
    // ppm turns -1000 Hz into about -212.29 Hz.
    const double delta = pData->snapRequest.additionalDrift * -kL1Hz * 1e-6;
    const double limitMs = pData->active.dopplerMaxAge * 1000.0;
    bool any = false;
    for (AgpsAidingEntry& e : pList->entries) {
        e.source &= static_cast<uint16_t>(~kAidingUpdated);
        // Keeps the PRN - 1 index valid. The old mark has already been cleared, so a skipped entry
        // does not pass for a fresh one.
        if (e.prn < 1 || e.prn > 32) continue;
        const FmTraceRecord& r = s->trace[e.prn - 1];
        if (r.measurement.prn == 0 || r.time.week == 0) continue;
        double ageSeconds = 0.0;
        VlTimeDiffDouble(&time, &r.time, &ageSeconds);
        const double age = ageSeconds * 1000.0;
        // A negative age means the trace is later than the requested time, and it is refused like
        // one that is too old.
        if (age < 0.0 || age > limitMs) continue;
        e.doppler = static_cast<float>(r.measurement.doppler - delta);
        e.source |= kAidingUpdated;
        any = true;
    }
    if (!any) return 0;
    const int32_t n = std::min<int32_t>(pList->count, AGPS_AIDING_ENTRIES);
    for (int32_t pass = 0; pass < n - 1; ++pass) {
        for (int32_t i = 0; i + 1 < n; ++i) {
            // Each pass carries the first unmarked entry to the end, so marked ones reach the
            // front in their own order. Unmarked ones may change places among themselves.
            if ((pList->entries[i].source & kAidingUpdated) == 0) std::swap(pList->entries[i], pList->entries[i + 1]);
        }
    }
    return 0;
}
