/*
 * Computes the first position of an autonomous start as a background job. The handler copies the
 * best snapshot, PrepareForInitialPosition reduces it to satellites with both a usable ephemeris
 * and a synchronised strip, Solve runs the three-satellite solver up to twice, and Adopt publishes
 * an accepted fix. Candidates, reference time and results live in the autonomous region shared
 * with the frame jobs and the flow manager, so lists and sets are copied under the snapshot lock
 * and the solver runs under the aiding lock. A failed job asks for new bit synchronisation
 * instead.
 */
#include "engine/modes/autonomous/first_position.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <iterator>

#include "engine/aiding/adm.h"
#include "engine/aiding/ephemeris.h"
#include "engine/core/engine_time.h"
#include "engine/core/nav_helpers.h"
#include "engine/core/results_list.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/navigation/first_fix_autonomous.h"
#include "engine/navigation/wgs84.h"
#include "engine/runtime/log.h"

namespace {

constexpr double kDegToRad = 3.14159265358979323846 / 180.0;
// Only the first nine measurements are tested for an ephemeris. Later ones get no valid bit and so
// drop out of the set.
constexpr uint32_t kMaxSetSatellites = 9;
// After this solver result the candidates are not blamed: the step that marks them by the solver's
// mask and may give up for a fresh start is skipped.
constexpr int32_t kSolverNoTiming = -19;

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

// PRN 1 is bit 0 and PRN 32 is bit 31. Any other number gives 0, which matches no mask, so callers
// drop invalid PRNs without a check of their own and no shift goes out of range.
uint32_t Bit(uint8_t prn)
{
    return prn >= 1 && prn <= 32 ? 1u << (prn - 1) : 0u;
}

// The candidate holds what the solver needs: a PRN, its usable flag and the
// sync frames of a bit-synchronised strip.
bool CandidateUsable(const InitialPosListEntry& e)
{
    if (e.valid == 0 || Bit(e.prn) == 0) return false;
    const InitialPosFrame& last = e.frames[kInitialPosFrames - 1];
    return last.seconds != 0 || last.nanoseconds != 0;
}

// Compacts the candidates in place, valid ones first in their order; the
// bit-sync mask gets every kept PRN. The count kept.
uint32_t CompactCandidates(InitialPosList& list, uint32_t* pBitSyncMask)
{
    const uint32_t n = std::min<uint32_t>(list.count, kInitialPosListEntries);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (!CandidateUsable(list.entries[i])) continue;
        // With entries good, bad, good, the third is swapped into the second place and two are
        // kept. The bad one ends up in the tail, which is then cleared to the end of the array,
        // past the old count too.
        if (i != kept) std::swap(list.entries[kept], list.entries[i]);
        *pBitSyncMask |= Bit(list.entries[kept].prn);
        ++kept;
    }
    for (uint32_t i = kept; i < kInitialPosListEntries; ++i) list.entries[i] = InitialPosListEntry{};
    list.count = static_cast<uint8_t>(kept);
    return kept;
}

const VlAgpsEphemerisCollection* Collection(VlAgpsData* p, uint32_t type)
{
    void* pColl = nullptr;
    // A missing store and a failed lookup both give null, so callers have one case to test.
    if (p->adm == nullptr || AdmGetDataPtr(p->adm, type, &pColl) < 0) return nullptr;
    return static_cast<const VlAgpsEphemerisCollection*>(pColl);
}

// Satellite-side ephemeris held for the PRN, not expired and usable.
bool SatelliteSideValid(VlAgpsData* p, const VlAgpsEphemerisCollection* sa, AgpsTime time, uint8_t prn)
{
    // The records are indexed by the PRN itself, not PRN - 1, so the caller must have rejected
    // PRNs outside 1 to 32 first.
    if (sa == nullptr || sa->disabled != 0 || sa->records[prn].prn == 0 || sa->records[prn].health != 0) return false;
    uint32_t expired = 0;
    const int32_t rc = AdmIsExpired(p->adm, VL_AIDING_TYPE_SA_EPHEMERIS, &time, &expired, Bit(prn));
    // A failed query counts as expired.
    return rc >= 0 && (expired & VL_AIDING_TYPE_SA_EPHEMERIS) == 0;
}

// Result of one solver run. The DOPs start at 100, a very poor geometry, so values the solver
// leaves untouched do not look like a good fix.
struct Attempt {
    int32_t rc = -3;
    NavFixRecord fix{};
    double pdop[2] = {100.0, 100.0};
    double hdop[2] = {100.0, 100.0};
    double vdop[2] = {100.0, 100.0};
    uint32_t used = 0;
    uint32_t setCount = 0;
};

Attempt Solve(VlAgpsData* p, VlAutonomousRegion& a, const RawResults& set, uint32_t validMask, double maskDeg,
              void* pPad, uint32_t padSize)
{
    Attempt t;
    // The solver thins its inputs; each attempt starts from the same ones.
    RawResults work = set;
    // The frame jobs fill the list; the flow manager rebuilds the satellite
    // predictions (and the maintenance thread the ephemerides they read)
    // under the aiding lock.
    InitialPosList list{};
    {
        // The snapshot lock is released at the end of this scope, before the aiding lock is taken,
        // so the two are not held together here.
        const VlAgpsLockScope lock(p->maintenanceSnapResultsLock);
        list = a.initialPosList;
    }
    const VlAgpsLockScope aiding(p->admLock);
    // Taken before the solver thins the set; the handler compares it with the satellites used to
    // see whether a second attempt can add any.
    t.setCount = std::min<uint32_t>(work.count, VL_RAW_RESULTS_MAX);
    uint32_t candidateMask = std::atomic_ref<uint32_t>(a.initialPosCandidateMask).load();
    uint32_t failureBits = 0;
    uint32_t above = 0;
    t.rc = NavFirstFixAutonomous3Sat(pPad, padSize, static_cast<VlPredictedSatInfo*>(p->predictedSatInfo),
                                     a.bitEdgeByPrn, a.timeByPrn, &work, &work.time, &list, &t.fix, validMask,
                                     &candidateMask, &failureBits, t.pdop, t.hdop, t.vdop,
                                     static_cast<float>(p->altitudeHint), maskDeg * kDegToRad, &t.used, &above);
    // The solver works on a local mask, and what it leaves there goes back to the region. The
    // failure path reads it to choose the satellites that need bit synchronisation again.
    std::atomic_ref<uint32_t>(a.initialPosCandidateMask).store(candidateMask);
    return t;
}

// The accepted position handed to the fine sync.
void Adopt(VlAgpsData* p, VlAutonomousRegion& a, const Attempt& t, const RawResults& set)
{
    a.firstPositionDriftPpm = -(t.fix.clockDrift * 1e6 / FM_FIRST_POSITION_L1_HZ);
    const double biasMs = t.fix.clockBias * 1000.0;
    // Rounding down keeps the nanoseconds from going negative: a bias of -1.2345 ms becomes -2 ms
    // and 765500 ns.
    const double wholeMs = std::floor(biasMs);
    a.firstPositionBiasMs = static_cast<int32_t>(wholeMs);
    a.firstPositionBiasNs = static_cast<int32_t>(std::lround((biasMs - wholeMs) * 1e6));
    // Rounding can reach a full millisecond: 2.9999999 ms gives 2 ms and 1000000 ns, which is
    // carried to 3 ms and 0 ns.
    if (a.firstPositionBiasNs >= 1000000) {
        a.firstPositionBiasNs -= 1000000;
        ++a.firstPositionBiasMs;
    }
    a.positionSourceState = VLAGPS_POSITION_SOURCE_AUTONOMOUS;
    a.firstPositionTime = set.time;
    const double ecef[3] = {t.fix.ecefX, t.fix.ecefY, t.fix.ecefZ};
    double lla[3] = {};
    Ecef2LlaC(ecef, lla);
    std::copy(std::begin(lla), std::end(lla), a.firstPositionLla);
    a.firstPositionValid = 1;
    {
        // The flow manager's time save reads the flag under this lock too.
        const VlAgpsLockScope lock(p->maintenanceSnapResultsLock);
        a.firstPositionSet = set;
        a.firstEphemerisFlag = 1;
    }
    // "_FM_" takes the results once the flag is clear: every one is written first.
    p->stateFlags.fetch_and(~FM_AUTO_FIRST_POSITION_REQUIRED);
    // A subframe capture still running is cut now, so the download ends.
    const bool subframe = p->snapKind == FM_SNAP_KIND_SUBFRAME_SHORT || p->snapKind == FM_SNAP_KIND_SUBFRAME_LONG;
    // The old value returned by fetch_and tells whether this call cleared the flag, so of several
    // threads trying to cut the capture only one goes on. The flag stays untouched for other kinds
    // of capture or when a cut is already under way.
    if (subframe && p->snapCancel == 0 &&
        (p->stateFlags.fetch_and(~FM_AUTO_CAPTURE_CANCELLABLE) & FM_AUTO_CAPTURE_CANCELLABLE) != 0) {
        p->snapCancel = 1;
        gVlModeSeams->snapCancelAt(p, 0);
    }
}

}  // namespace

void VlFirstPositionWeekCorrect(AgpsTime* pTime, const AgpsTime& reference)
{
    // An unset time stays unset, and without a reference nothing changes, so this can be run over
    // the whole per-PRN table.
    if (pTime == nullptr || !VlAutonomousTimeSet(*pTime) || !VlAutonomousTimeSet(reference)) return;
    AutonomousWeekUpdateRollover(pTime, &reference);
}

// Keeps the satellites in prnMask, in their order: PRNs 4, 7, 9 with a mask of 4 and 9 become 4, 9
// and a count of 2. The places freed at the end are cleared.
int32_t RemoveSatellitesWithoutEphemeris(RawResults* pSet, uint32_t prnMask)
{
    if (pSet == nullptr) return -1;
    const uint32_t n = std::min<uint32_t>(pSet->count, VL_RAW_RESULTS_MAX);
    uint16_t kept = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if ((Bit(pSet->measurements[i].prn) & prnMask) == 0) continue;
        if (i != kept) pSet->measurements[kept] = pSet->measurements[i];
        ++kept;
    }
    for (uint32_t i = kept; i < n; ++i) pSet->measurements[i] = SVDataCoarse{};
    pSet->count = kept;
    return 0;
}

// Returns 0 with at least three satellites left, -3 when a position is not possible or not wanted
// now, and -1 on null arguments. Early exits do not write the valid mask, so the caller has to
// initialise it; the set may already be reduced when -3 comes back.
int32_t PrepareForInitialPosition(VlAgpsData* pData, RawResults* pSet, uint32_t* pValidEphemerisMask,
                                  uint32_t* pBitSyncMask)
{
    if (pData == nullptr || pSet == nullptr || pValidEphemerisMask == nullptr || pBitSyncMask == nullptr) return -1;
    VlAgpsData* p = pData;
    const uint32_t flags = p->stateFlags.load();
    if ((flags & FM_AUTO_FIRST_POSITION_REQUIRED) == 0 || (flags & FM_AUTO_BEST_SNAP_SAVED) == 0 ||
        (flags & FM_AUTO_EXIT_TO_FRESH) != 0)
        return -3;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    *pBitSyncMask = 0;
    uint32_t kept = 0;
    {
        // The frame jobs and the download loop share the list and the reference.
        const VlAgpsLockScope lock(p->maintenanceSnapResultsLock);
        kept = CompactCandidates(a.initialPosList, pBitSyncMask);
        for (AgpsTime& t : a.timeByPrn) {
            VlFirstPositionWeekCorrect(&t, a.ephemerisReferenceTime);
        }
    }
    if (kept < 3) return -3;

    const VlAgpsEphemerisCollection* eph = Collection(p, VL_AIDING_TYPE_EPHEMERIS);
    if (eph == nullptr) return -3;
    const VlAgpsEphemerisCollection* sa = Collection(p, VL_AIDING_TYPE_SA_EPHEMERIS);
    uint32_t valid = 0;
    const uint32_t n = std::min<uint32_t>({pSet->count, VL_RAW_RESULTS_MAX, kMaxSetSatellites});
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t prn = pSet->measurements[i].prn;
        if (Bit(prn) == 0) continue;
        // Either source is enough: the ordinary ephemeris or the satellite-side one.
        if (IsSatelliteValidByEphemeris(p->adm, eph, pSet->time, prn) != 0 ||
            SatelliteSideValid(p, sa, pSet->time, prn))
            valid |= Bit(prn);
    }
    // The region gathers the bits over all calls, while the caller gets only those of this set.
    a.validEphemerisMask |= valid;
    *pValidEphemerisMask = valid;
    RemoveSatellitesWithoutEphemeris(pSet, valid & *pBitSyncMask);
    return pSet->count > 2 ? 0 : -3;
}

int32_t vlmodes::HandleInitialPosition(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || pJob == nullptr) return -1;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    // Only the region's own blocks: their index finds the job's set.
    const auto base = reinterpret_cast<uintptr_t>(&a.initialPositionJobs[0]);
    const auto at = reinterpret_cast<uintptr_t>(pJob);
    // The order of the tests matters: the difference is unsigned and would wrap for an address
    // below the first block. The remainder test then rejects pointers into the middle of a block.
    if (at < base || (at - base) % sizeof(VlJob) != 0 || (at - base) / sizeof(VlJob) >= FM_INITIAL_POSITION_JOBS)
        return -1;
    const size_t index = (at - base) / sizeof(VlJob);
    // 1.
    if (pJob->cancel.load() != 0) return 0;
    // 2.
    RawResults& set = a.initialPositionJobSets[index];
    AgpsTime reference{};
    {
        const VlAgpsLockScope lock(p->maintenanceSnapResultsLock);
        set = p->search.bestResults;
        reference = a.ephemerisReferenceTime;
    }
    // The week has to be right before the preparation, which judges the ephemerides at this time.
    // Only the job's copy is changed, so the lock is no longer needed.
    VlFirstPositionWeekCorrect(&set.time, reference);
    // 3.
    uint32_t validMask = 0;
    uint32_t bitSyncMask = 0;
    if (PrepareForInitialPosition(p, &set, &validMask, &bitSyncMask) < 0) {
        a.autonomousEphemerisState = FM_AUTO_EPH_FIRST_POSITION_DONE;
        return 0;
    }
    // 4. - 7.
    int32_t rc = -3;
    bool accepted = false;
    // The first attempt uses the configured elevation limit, the second none. If four of five
    // satellites were used and the DOPs were refused, the second may add the fifth; a solver error
    // ends the loop at once.
    for (int32_t attempt = 0; attempt < 2 && !accepted; ++attempt) {
        const double maskDeg = attempt == 0 ? static_cast<double>(p->agpsElevationLimitDeg[0]) : 0.0;
        const Attempt t = Solve(p, a, set, validMask, maskDeg, pWorkPad, workPadSize);
        rc = t.rc;
        if (rc < 0) break;
        a.downloadRestart = 0;
        const bool heightMap = (p->stateFlags.load() & FM_STATE_HEIGHT_DATABASE) != 0;
        p->altitudeAidingWord = heightMap ? FM_ALT_AIDING_TERRAIN : FM_ALT_AIDING_NONE;
        if (t.used < 3) {
            rc = -3;
        } else {
            const double dopsA[3] = {t.pdop[0], t.hdop[0], t.vdop[0]};
            const double dopsB[3] = {t.pdop[1], t.hdop[1], t.vdop[1]};
            rc = CheckInitialPositionDops(p, static_cast<int32_t>(t.used), 0, 0, dopsA, dopsB, dopsB);
        }
        if (rc >= 0) {
            const double dop = t.hdop[1];
            // Height aiding is switched on when the horizontal DOP is above 5 or close to 1, so
            // 6.0 and 1.0 switch it on and 2.0 does not. Terrain aiding chosen above is kept.
            if (p->altitudeAidingWord == FM_ALT_AIDING_NONE && (dop > 5.0 || (dop > 0.9 && dop < 1.1)))
                p->altitudeAidingWord = FM_ALT_AIDING_ON;
            // Last chance to stop before the position becomes visible to the other threads.
            if (pJob->cancel.load() != 0) break;
            Adopt(p, a, t, set);
            VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "HandleInitialPosition: position from %u satellites",
                   static_cast<unsigned>(t.used));
            accepted = true;
            break;
        }
        // Every satellite of the set was used: a lower mask adds nothing.
        if (t.used >= t.setCount) break;
    }
    if (!accepted) {
        // 8.
        if (rc != kSolverNoTiming) {
            const uint32_t n = std::min<uint32_t>(a.initialPosList.count, kInitialPosListEntries);
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t bit = Bit(a.initialPosList.entries[i].prn);
                if ((bit & std::atomic_ref<uint32_t>(a.initialPosCandidateMask).load()) != 0)
                    a.bitSyncRequiredMask.fetch_or(bit);
            }
            // With this many ephemerides stored and still no position, the start is given up. The
            // flag also makes the preparation refuse later jobs.
            if (a.storedEphemerisCount[0] > FM_FIRST_POSITION_EPHEMERIS_LIMIT)
                p->stateFlags.fetch_or(FM_AUTO_EXIT_TO_FRESH);
        }
        // 9.
        const uint32_t n = std::min<uint32_t>(a.initialPosList.count, kInitialPosListEntries);
        for (uint32_t i = 0; i < n; ++i) {
            InitialPosListEntry& e = a.initialPosList.entries[i];
            a.bitSyncRequiredMask.fetch_or(Bit(e.prn));
            // Candidates that passed this job's preparation are marked usable again, so a later
            // job can keep them.
            if ((Bit(e.prn) & bitSyncMask) != 0) e.valid = 1;
        }
    }
    // Set after a failure as well: the state says that the attempt is over, while
    // firstPositionValid tells whether there is a position.
    a.autonomousEphemerisState = FM_AUTO_EPH_FIRST_POSITION_DONE;
    return 0;
}
