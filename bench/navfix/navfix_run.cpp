/*
 * Turns observation epochs into position fixes by driving the engine's navigation code on one
 * session. Each epoch is reduced to a measurement set, the nearest ephemerides are loaded into the
 * aiding data manager, and a tracking context is prepared and solved. Single-epoch solving repeats
 * this until position and clock settle, then starts the filter once from the result; tracking
 * starts from such a fix and keeps its context from epoch to epoch. The session carries the last
 * position and clock bias forward, so epochs are to be fed in time order after a successful open.
 * A process-wide hook puts atmospheric delays back when a model is switched off.
 */
#include "bench/navfix/navfix_run.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/navigation/aiding_predictions.h"
#include "engine/navigation/dop.h"
#include "engine/navigation/filter_setup.h"
#include "engine/navigation/fix_output.h"
#include "engine/navigation/lsq_first_fix.h"
#include "engine/navigation/nav_history_slot.h"
#include "engine/navigation/nav_manager.h"
#include "engine/navigation/snap_time.h"
#include "engine/navigation/tracking_hooks.h"
#include "engine/navigation/wgs84.h"
#include "engine/runtime/state_machine.h"

namespace {

constexpr double kMs = 299792.458;            // m, one millisecond of light
// A code period has 1023 chips and lasts one millisecond, so a chip is about 293.05 m.
constexpr double kChip = kMs / 1023.0;        // m
constexpr double kLight = 299792458.0;        // m/s
// Applied to the position change and to the clock change, both in metres.
constexpr double kConvergedMove = 0.01;       // m
constexpr int32_t kNavfixAimingSources = 11;  // almanac and ephemeris, as the tracking mode asks

// Expiry callback of both data manager entries. It reports 0 whatever the times, so the age of
// recorded data does not rule it out; the choice by time is made in LoadEphemerides.
int32_t NeverExpired(void*, const AgpsTime*, uint32_t, uint32_t, uint32_t* pResult)
{
    *pResult = 0;
    return 0;
}

double Distance(const double* a, const double* b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// The measurement set as the chip reports it: the pseudo-range only modulo
// one millisecond (code phase in chips), the Doppler, the SNR.
void BuildSet(const NavfixSession& s, const NavfixObsEpoch& epoch, RawResults* pSet)
{
    std::memset(pSet, 0, sizeof *pSet);
    pSet->time = epoch.time;
    for (int32_t i = 0; i < epoch.count && pSet->count < VL_RAW_RESULTS_MAX; ++i) {
        // Written as a negated comparison so that a NaN is skipped along with zero and negative
        // ranges. Skipped satellites take no slot, so positions in the set can differ from those
        // in the epoch.
        if (!(epoch.pseudoRange[i] > 0.0)) continue;
        SVDataCoarse& m = pSet->measurements[pSet->count++];
        m.prn = epoch.prn[i];
        // For 22,000,000 m, 73 whole milliseconds drop out and 115,150.6 m remain, which is 392.94
        // chips. The 73 has to be recovered from the assumed position, which is why a session
        // needs an approximate one.
        m.codePhase = static_cast<float>(std::fmod(epoch.pseudoRange[i], kMs) / kChip);
        m.doppler = static_cast<float>(epoch.doppler[i]);
        m.snr = static_cast<float>(epoch.snr[i] > 0.0 ? epoch.snr[i] : s.options.defaultSnr);
        m.status = VL_MEASURE_FOUND;
    }
    pSet->valid = pSet->count > 0 ? 1 : 0;
}

// The ephemeris of each satellite nearest to the epoch.
void LoadEphemerides(NavfixSession* s, const AgpsTime& time)
{
    VlAgpsEphemerisCollection* c = s->ephemeris;
    uint8_t count = 0;
    // Records are indexed by the PRN itself, so slot 0 is not written here.
    for (uint8_t prn = 1; prn <= 32; ++prn) {
        const NavfixNavRecord* r = NavfixPickEphemeris(s->nav, prn, time);
        if (r == nullptr) {
            // Cleared so that a record loaded for an earlier epoch does not linger when none is
            // picked for this one.
            std::memset(&c->records[prn], 0, sizeof(EphemerisData));
            continue;
        }
        c->records[prn] = r->packed;
        ++count;
    }
    c->count = count;
}

// Delays back in for a run without the models, on the rows of every
// preparation (first fixes and tracking alike). The delays sit at the
// measurements' positions in the prepared set.
int32_t RestoreDelays(VlTracking* t)
{
    // The hook is global, so while it is installed the dataPointer of a context that reaches it
    // must be null or a NavfixSession; anything else would be misread by this cast.
    const NavfixSession* s = static_cast<const NavfixSession*>(t->dataPointer);
    const RawResults* set = t->epochRawResults;
    if (s == nullptr || set == nullptr || (s->options.ionosphere && s->options.troposphere)) return 0;
    for (int32_t j = 0; j < t->rows.count; ++j) {
        // Rows need not line up with the measurements, so the satellite is looked up by PRN; the
        // index found also addresses the delay arrays. A row without a measurement is left as it
        // is.
        int32_t i = 0;
        while (i < set->count && set->measurements[i].prn != t->rows.prnList[j]) ++i;
        if (i >= set->count) continue;
        if (!s->options.ionosphere) t->rows.entries[j].range += t->ionoDelay[i];
        if (!s->options.troposphere) t->rows.entries[j].range += t->tropoDelay[i];
    }
    return 0;
}

}  // namespace

int32_t NavfixSessionOpen(NavfixSession* s, const NavfixNavData& nav, const NavfixObsHeader& header,
                          const NavfixOptions& options, std::string* pError)
{
    s->options = options;
    s->nav = nav;
    // An explicit seed takes precedence over the header's position. With neither, the position
    // keeps its initial zeros and is caught by the distance check below.
    if (options.haveSeed) {
        std::memcpy(s->position, options.seedEcef, sizeof s->position);
    } else if (header.hasApprox) {
        std::memcpy(s->position, header.approxEcef, sizeof s->position);
    }
    if (nav.records.empty()) {
        *pError = "no usable ephemeris record in the navigation file";
        return -1;
    }
    const double centre[3] = {0.0, 0.0, 0.0};
    // The Earth's surface lies roughly 6.4 million m from its centre, so 1,000,000 m separates an
    // unset or nonsensical position from a usable one.
    if (Distance(s->position, centre) < 1e6) {
        *pError = "no approximate position: give --seed lat,lon,height";
        return -1;
    }
    if (AdmInit(&s->adm) != 0 ||
        VlAdmSet(&s->adm, VL_ADM_ENTRY_EPHEMERIS, "Ephemeris", sizeof(VlAgpsEphemerisCollection), nullptr, nullptr,
                 nullptr, nullptr, NeverExpired, nullptr) != 0 ||
        VlAdmSet(&s->adm, VL_ADM_ENTRY_IONOSPHERE, "Ionosphere", sizeof(VlAgpsIonosphere), nullptr, nullptr, nullptr,
                 nullptr, NeverExpired, nullptr) != 0 ||
        AdmSetDataTypesAllowed(&s->adm, VL_AIDING_TYPE_EPHEMERIS | VL_AIDING_TYPE_IONOSPHERE) != 0) {
        *pError = "aiding data manager set-up failed";
        return -1;
    }
    void* p = nullptr;
    AdmGetDataPtr(&s->adm, VL_AIDING_TYPE_EPHEMERIS, &p);
    // The manager keeps ownership of this buffer. LoadEphemerides rewrites it in place for each
    // epoch, so the pointer must not be used after AdmDestroy.
    s->ephemeris = static_cast<VlAgpsEphemerisCollection*>(p);
    AdmGetDataPtr(&s->adm, VL_AIDING_TYPE_IONOSPHERE, &p);
    *static_cast<VlAgpsIonosphere*>(p) = nav.iono;
    if (VlPredictedSatInfoCreate(&s->prediction, &s->adm, VLAGPS_DEFAULT_AWT_ELEVATION_VALIDITY_PERIOD) != 0 ||
        VlHistoryCreate(&s->history, sizeof(NavHistorySlot), NAV_HISTORY_DEPTH) != 0) {
        *pError = "prediction or history set-up failed";
        return -1;
    }
    s->tracking = std::make_unique<VlTracking>();
    std::memset(s->tracking.get(), 0, sizeof(VlTracking));
    // Working memory for the context, sized by the engine. Each VlTrackingCreate call receives it
    // again, so the vector must not be resized while a context is in use.
    s->pad.assign(TrackingMngrMemSize(), 0);
    s->engine.pTracking = s->tracking.get();
    // One hook serves the whole process; RestoreDelays finds the options of the right session
    // through the context.
    gVlTrackingHooks.preparedRows = RestoreDelays;
    return 0;
}

void NavfixSessionClose(NavfixSession* s)
{
    // A hook installed by someone else is left alone. Closing one session does take RestoreDelays
    // away from any other session still open.
    if (gVlTrackingHooks.preparedRows == RestoreDelays) gVlTrackingHooks.preparedRows = nullptr;
    // The history is still null when opening stopped before creating it.
    if (s->history != nullptr) VlHistoryDestroy(&s->history);
    AdmDestroy(&s->adm);
    s->tracking.reset();
}


// Iterates the first fix: each pass linearises around the origin, solves, and feeds position and
// clock back as the next origin and capture time. Every good pass is stored in the session at
// once, so a later bad pass leaves the last good position and a valid status in place.
int32_t NavfixSolveEpoch(NavfixSession* s, const NavfixObsEpoch& epoch, NavfixEpochFix* pOut)
{
    *pOut = NavfixEpochFix{};
    NavFixRecord& fix = pOut->fix;
    fix.status = NAV_FIX_STATUS_NO_FIX;
    pOut->filter.status = NAV_FIX_STATUS_NO_FIX;
    fix.time = epoch.time;
    // Presets for an epoch that ends without a fix; the DOP values are replaced further down after
    // a good pass.
    fix.pdop = fix.hdop = fix.vdop = NAV_FIX_DOP_PRESET;
    fix.accuracy3d = fix.accuracyHorizontal = fix.accuracyVertical = NAV_FIX_ACCURACY_FAILED;
    LoadEphemerides(s, epoch.time);
    VlTracking* t = s->tracking.get();

    double origin[3];
    std::memcpy(origin, s->position, sizeof origin);
    double bias = s->haveFix ? s->clockBias : 0.0;
    // Stands as the result if maxPasses is zero or less and the loop does not run.
    int32_t rc = VL_ERR_NO_SOLUTION;
    for (int32_t pass = 0; pass < s->options.maxPasses; ++pass) {
        pOut->passes = pass + 1;
        // A new context per pass: every pass is a filter start from a first fix.
        VlTrackingCreate(t, s->pad.data(), static_cast<uint32_t>(s->pad.size()), &s->prediction, 0.0f, origin[0],
                         origin[1], origin[2], s->history, 0, 0, s, 1, 0, 0, 0, nullptr);
        // Rebuilt in every pass because the next step shifts its time: starting again from the
        // epoch's time keeps corrections from adding up. A bias of 89,938 m moves the capture 0.3
        // ms earlier.
        BuildSet(*s, epoch, &s->set);
        // The capture's time: the receiver's epoch corrected by the clock
        // bias known so far (the modes' time correction from a valid fix).
        VlTimeAdd(&s->set.time, -bias / kLight);
        // Set after VlTrackingCreate and before the preparation runs, since RestoreDelays reads
        // the measurement set through the context during it.
        t->epochRawResults = &s->set;
        t->fixRecord = &fix;
        VlStateMachineRun(&PrepareForNavSolutionSM, &s->engine, 0, nullptr, nullptr);
        TrackingNavSolutionKalInit(nullptr, &s->engine, 0);
        if (t->rows.usedCount < 3) {
            rc = VL_ERR_NO_SOLUTION;
            break;
        }
        double p[3];
        // Goes into the solver as the starting point and comes back as the solution.
        std::memcpy(p, t->enuOriginEcef, sizeof p);
        double clock = 0.0, error = 0.0;
        rc = SolveFirstFix(&s->engine, &t->kalmanMatrices, &t->kalmanCovariances, p, &clock, &error, 0);
        pOut->clockBias = clock;
        pOut->error = error;
        // One NaN or infinity among the four values makes their sum non-finite, so a single test
        // covers them all.
        const bool good = rc >= 0 && error < kFirstFixErrorLimit && std::isfinite(p[0] + p[1] + p[2] + clock);
        if (!good) break;
        // Both changes are measured before origin and bias are overwritten; afterwards they would
        // be zero and the loop would stop at once.
        const double moved = Distance(p, origin);
        const double timeChange = std::fabs(clock - bias);
        std::memcpy(origin, p, sizeof origin);
        bias = clock;
        std::memcpy(s->position, p, sizeof origin);
        s->clockBias = clock;
        s->haveFix = true;
        fix.status = NAV_FIX_STATUS_VALID;
        // A start from zero bias with a true one of 89,938 m thus needs at least a second pass,
        // whereas an epoch whose position and clock barely changed can finish in one.
        if (moved < kConvergedMove && timeChange < kConvergedMove) break;
    }
    pOut->result = rc;
    // A solver result that was not negative but missed the error limit is turned into the
    // no-solution code here.
    if (fix.status != NAV_FIX_STATUS_VALID) return rc < 0 ? rc : VL_ERR_NO_SOLUTION;

    double lla[3];
    Ecef2LlaC(s->position, lla);
    fix.latitude = lla[0];
    fix.longitude = lla[1];
    fix.altitude = lla[2];
    fix.ecefX = s->position[0];
    fix.ecefY = s->position[1];
    fix.ecefZ = s->position[2];
    fix.clockBias = s->clockBias;
    fix.satsUsed = t->rows.usedCount;
    // satsUsed keeps the full count even when the PRN list is cut at its capacity.
    for (int32_t j = 0; j < t->rows.usedCount && j < static_cast<int32_t>(NAV_FIX_MAX_PRNS); ++j)
        fix.usedPrns[j] = static_cast<uint8_t>(t->rows.prnList[j]);
    double hdop = NAV_FIX_DOP_PRESET, pdop = NAV_FIX_DOP_PRESET, vdop = NAV_FIX_DOP_PRESET;
    // Uses the rows and satellite positions of the last pass, so it has to run before the context
    // is created anew below.
    CalcTrackingHDOP(t, &t->kalmanMatrices, &hdop, &pdop, &vdop, t->rows.count, t->rowSatLocalPos, t->enuOriginEcef, 1);
    fix.hdop = hdop;
    fix.pdop = fix.pdop2 = pdop;
    fix.vdop = vdop;

    // The tracking filter's start from the converged position: the
    // preparation, the set-up's start path and the fix output.
    NavFixRecord& filter = pOut->filter;
    filter.status = NAV_FIX_STATUS_NO_FIX;
    VlTrackingCreate(t, s->pad.data(), static_cast<uint32_t>(s->pad.size()), &s->prediction, 0.0f, s->position[0],
                     s->position[1], s->position[2], s->history, 0, 0, s, 1, 0, 0, 0, nullptr);
    BuildSet(*s, epoch, &s->set);
    VlTimeAdd(&s->set.time, -s->clockBias / kLight);
    t->epochRawResults = &s->set;
    t->fixRecord = &filter;
    VlStateMachineRun(&PrepareForNavSolutionSM, &s->engine, 0, nullptr, nullptr);
    TrackingNavSolutionKalInit(nullptr, &s->engine, 0);
    const int32_t setup = TrackingNavSolutionInit(nullptr, &s->engine, 0);
    // The set-up's result is passed on to the terminating step, and its outcome is kept apart in
    // filterResult: a filter that fails to start does not change the value returned for the first
    // fix.
    pOut->filterResult = TrackingNavSolutionManagerTerminate(nullptr, &s->engine, setup);
    return rc;
}

int32_t NavfixTrackEpoch(NavfixSession* s, const NavfixObsEpoch& epoch, NavfixEpochFix* pOut)
{
    VlTracking* t = s->tracking.get();
    // A failed first fix returns with trackStarted still false, so the next epoch tries again.
    if (!s->trackStarted) {
        const int32_t rc = NavfixSolveEpoch(s, epoch, pOut);
        if (rc < 0) return rc;
        double lla[3];
        Ecef2LlaC(s->position, lla);
        // Solving left a context with an already started filter, so tracking begins on a new one.
        // The altitude argument is cut to whole metres (519.7 becomes 519), while altitudeMemory
        // keeps the fraction.
        VlTrackingCreate(t, s->pad.data(), static_cast<uint32_t>(s->pad.size()), &s->prediction, 0.0f, s->position[0],
                         s->position[1], s->position[2], s->history, 0, 0, s, 1, static_cast<int16_t>(lla[2]), 0,
                         0, nullptr);
        s->trackStarted = true;
        // Frozen for the rest of the file: later epochs all get this same time correction, and
        // further clock drift is left to the filter.
        s->trackClockBias = s->clockBias;
        s->altitudeMemory = static_cast<float>(lla[2]);
    }
    *pOut = NavfixEpochFix{};
    // The epoch that supplied the first fix passes through here as well, so it is the manager's
    // first input.
    LoadEphemerides(s, epoch.time);
    BuildSet(*s, epoch, &s->set);
    VlTimeAdd(&s->set.time, -s->trackClockBias / kLight);
    VlNavReferenceBlock reference = {};
    // Tracking does not update the session's position, so this reference remains the first fix's
    // position throughout.
    std::memcpy(reference.v, s->position, sizeof s->position);
    const VlNavOutputParams params = {{1.0f, 2.5f, 5.0f}, 0};
    float accuracy = 0.0f;
    int16_t altitude = 0;
    const int32_t rc =
        VlTrackingNavigationPosition(&s->engine, 0, &s->set, &pOut->fix, &accuracy, reference, 0, kNavModeResetAllowed,
                                     0, 0, &s->altitudeMemory, &altitude, &s->statusWord, &params);
    // As the tracking mode: the next captures are aimed after every fix,
    // which also ends the satellite prediction's start stage.
    AgpsAiding aiding = {};
    CalcAidingTracking(s->engine.pTracking, &s->set.time, 0.0, &aiding, kNavfixAimingSources, 0, 0);
    // Every row carries the epoch's time; a fix the receiver's clock bias:
    // the combined filter's, which in the epochs after a start holds the
    // capture times' correction as well (a start takes the first fix's bias).
    pOut->fix.time = epoch.time;
    if (pOut->fix.status == NAV_FIX_STATUS_VALID) {
        // With a filter state of 179,938 m and a correction of 89,938 m the reported bias is
        // 90,000 m; right after a start nothing is subtracted.
        const double correction = t->lsqStartFlag == 1 ? 0.0 : s->trackClockBias;
        pOut->fix.clockBias = t->rangeVelTraject.e[VL_TRAJECT_CLOCK_BIAS] - correction;
    }
    // Copied after time and clock bias are filled in, so both halves of the CSV line describe the
    // same fix.
    pOut->filter = pOut->fix;
    pOut->result = pOut->filterResult = rc;
    pOut->clockBias = pOut->fix.clockBias;
    return rc;
}

// The 28 names follow the order of the values in NavfixCsvLine, 18 for the fix and 10 for the
// filter. Readers pick columns by position, so a change has to be made in both functions.
std::string NavfixCsvHeader()
{
    return "week,tow,ecef_x,ecef_y,ecef_z,latitude_deg,longitude_deg,height_m,status,sats_used,pdop,hdop,vdop,"
           "accuracy_h_m,accuracy_v_m,accuracy_3d_m,ellipse_major_m,clock_bias_m,"
           "filter_status,filter_ecef_x,filter_ecef_y,filter_ecef_z,filter_vel_n,filter_vel_e,filter_vel_u,"
           "filter_heading_deg,filter_hdop,filter_sats_used";
}

std::string NavfixCsvLine(const NavfixEpochFix& e)
{
    const NavFixRecord& f = e.fix;
    char line[512];
    const double tow = f.time.seconds + f.time.nanoseconds * 1e-9;
    // Latitude and longitude are held in radians and printed in degrees; nine decimals resolve
    // about 0.1 mm on the ground.
    std::snprintf(line, sizeof line,
                  "%u,%.3f,%.4f,%.4f,%.4f,%.9f,%.9f,%.4f,%" PRIu32 ",%d,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.4f",
                  f.time.week, tow, f.ecefX, f.ecefY, f.ecefZ, f.latitude * 180.0 / kWgsPi,
                  f.longitude * 180.0 / kWgsPi, f.altitude, f.status, f.satsUsed, f.pdop, f.hdop, f.vdop,
                  f.accuracyHorizontal, f.accuracyVertical, f.accuracy3d, f.errorEllipseMajor, f.clockBias);
    const NavFixRecord& k = e.filter;
    char tail[256];
    std::snprintf(tail, sizeof tail, ",%" PRIu32 ",%.4f,%.4f,%.4f,%.3f,%.3f,%.3f,%.2f,%.3f,%d", k.status, k.ecefX,
                  k.ecefY, k.ecefZ, k.velNorth, k.velEast, k.velUp, k.heading, k.hdop, k.satsUsed);
    // The tail begins with its own comma, and no newline is added: ending the row is up to the
    // caller.
    return std::string(line) + tail;
}
