/*
 * Turns captures into satellite sets and carries those sets into the download list, the best set,
 * the measurement history and the published results. The detection handlers share DetectBlock,
 * which overwrites the record's currentResults; the check, save and history handlers then read
 * that set, so they belong after a detection. Finds of the background search take another path:
 * ProcessNcfixSFResults merges them, requests their subframes, prunes the predictions to the list
 * and publishes. Handlers that do their own work return -22 on a cancel before touching any state.
 */
#include "engine/modes/eph_download/eph_download_results.h"

#include <bit>

#include "engine/core/aiding_lists.h"
#include "engine/core/engine_messages.h"
#include "engine/core/engine_requests.h"
#include "engine/core/nav_fix_call.h"
#include "engine/core/results_list.h"
#include "engine/modes/aiding_while_tracking/awt_download.h"
#include "engine/modes/aiding_while_tracking/awt_state.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/autonomous/autonomous_verify.h"
#include "engine/modes/autonomous/download_captures.h"
#include "engine/modes/autonomous/download_loop.h"
#include "engine/modes/eph_download/eph_download_list.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/runtime/history.h"

namespace {

constexpr int32_t kCancelled = -22;
constexpr int32_t kNotAccepted = -3;

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

// A satellite counts with a positive SNR, a status other than not found and a PRN from 1 to 32. As
// a mask it also counts a repeated PRN once.
uint32_t DetectedMask(const RawResults& set)
{
    uint32_t mask = 0;
    for (uint32_t i = 0; i < VlFmSetCount(set); ++i) {
        const SVDataCoarse& m = set.measurements[i];
        if (m.snr > 0.0f && m.status != VL_MEASURE_NOT_FOUND && m.prn >= 1 && m.prn <= 32) mask |= 1u << (m.prn - 1);
    }
    return mask;
}

AgpsTime CaptureStart(const FmSnapRequest& r)
{
    return AgpsTime{
        .week = r.startStamp.week, .seconds = r.startStamp.seconds, .nanoseconds = r.startStamp.nanoseconds};
}

// The block of the capture detected into the current set at the block's
// time: 0, -3 with nothing detected, the detection's failure.
int32_t DetectBlock(VlAgpsData* p, uint32_t block, uint32_t lengthMs, uint8_t navigation)
{
    // The set is emptied before the detection, so a failure does not leave satellites of the
    // previous block in it.
    RawResults& set = p->currentResults;
    const FmSnapRequest& r = p->snapRequest;
    set.count = 0;
    // Clamped because the detection takes a 16-bit length: 70000 ms would otherwise wrap to 4464.
    const auto length = static_cast<uint16_t>(lengthMs < UINT16_MAX ? lengthMs : UINT16_MAX);
    const int32_t rc = gVlModeSeams->stripBlockDetect(p, block, length, navigation, &set);
    set.time = CaptureStart(r);
    // Offset of the block from the start of the capture: block 3 of 1000 ms blocks is stamped 3 s
    // after it.
    VlTimeAddMs(&set.time, static_cast<int32_t>(block * r.blockLength));
    set.integrationMs = length;
    set.valid = set.count != 0 ? 1 : 0;
    // Time, length and validity are written before this return, so they describe this block even
    // when the detection failed.
    if (rc < 0) return rc;
    return DetectedMask(set) != 0 ? 0 : kNotAccepted;
}

// Published on the blocks that fall on the tracking period.
void PublishOnTrackingPeriod(VlAgpsData* p)
{
    if (vlawt::ProcessEveryTrackingPeriodCond(nullptr, p, 0, 0) == 0) return;
    VlAgpsHandleResults(p, &p->currentResults, &p->currentFix, &p->snapRequest.aiding, VlAutonomousOutputFlag(p));
}

}  // namespace

int32_t EphDownloadDetectSatellites(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return kCancelled;
    const uint32_t block = VlAwtStateOf(p)->blockIndex;
    const int32_t rc = DetectBlock(p, block, p->snapRequest.blockLength, 0);
    if (rc < 0) return rc;
    RawResults& set = p->currentResults;
    VlAgpsSaveMasurmentTrace(&p->navFix, set.measurements, 0, set.time);
    FmDownloadList& d = VlAutonomousOf(p)->download;
    // Only satellites already listed are refreshed here; a new one in the set does not join the
    // list.
    for (uint32_t k = 0; k < VlFmSetCount(d.list); ++k) {
        SVDataCoarse& listed = d.list.measurements[k];
        const SVDataCoarse* m = VlFmFindMeasure(set, listed.prn);
        if (m == nullptr || !(m->snr > 0.0f) || listed.prn < 1 || listed.prn > 32) continue;
        // The lookup was by PRN, so the overwritten entry keeps its PRN and the two writes below
        // still index the right satellite.
        listed = *m;
        d.downloadLastSeenTime[listed.prn - 1] = set.time;
        d.downloadAgeBase[listed.prn - 1] = 0;
    }
    PublishOnTrackingPeriod(p);
    return 0;
}

int32_t EphDownloadDetectSatellitesForNavSolution(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return kCancelled;
    // Differs from EphDownloadDetectSatellites in the navigation argument of 1, and leaves the
    // download list, the trace and the publishing alone.
    return DetectBlock(p, VlAwtStateOf(p)->blockIndex, p->snapRequest.blockLength, 1);
}

int32_t PerformPreSyncSnapDetectSatellites(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return kCancelled;
    // The whole capture is detected as a single block, so the shared index goes back to 0 and the
    // offset from the start is zero.
    VlAwtStateOf(p)->blockIndex = 0;
    const int32_t rc = DetectBlock(p, 0, p->snapRequest.snapLength, 0);
    if (rc < 0) return rc;
    // Done before publishing, and only when something was detected, as it works from the current
    // set.
    UpdateHardwareScaleFactorSNR(&p->snrScaleCount, p->snrScale, &p->currentResults, p);
    PublishOnTrackingPeriod(p);
    return 0;
}

int32_t CheckPreSyncSnapResults(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return kCancelled;
    const uint32_t found = DetectedMask(p->currentResults);
    // Too few detections count as a failed attempt and leave the decoded mask unchanged.
    if (static_cast<uint32_t>(std::popcount(found)) < FM_ED_PRESYNC_MIN_DETECTIONS) {
        ++VlEphDownloadOf(p)->preSyncFailures;
        return kNotAccepted;
    }
    VlAutonomousOf(p)->ephemerisDecodedMask.fetch_or(found);
    return 0;
}

int32_t SaveBestResultsCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    const RawResults& best = VlEphDownloadOf(p)->bestSet;
    const RawResults& set = p->currentResults;
    // The first non-empty set is admitted without any comparison, since there is no best time to
    // measure the spacing from yet.
    if (VlFmSetCount(best) == 0) return VlFmSetCount(set) != 0 ? 1 : 0;
    const uint32_t decoded = VlAutonomousOf(p)->ephemerisDecodedMask.load();
    const auto inDecoded = [decoded](const RawResults& s) { return std::popcount(DetectedMask(s) & decoded); };
    // Either gain is enough: more satellites in all, or more of them decoded. A set of 5 with 4
    // decoded beats a best of 6 with 3 decoded.
    const bool better = VlFmSetCount(set) > VlFmSetCount(best) || inDecoded(set) > inDecoded(best);
    double apart = 0.0;
    if (VlTimeDiffDouble(&set.time, &best.time, &apart) < 0) return 0;
    // The spacing is tested in both directions, so a set earlier than the best one can replace it
    // too.
    return better && (apart >= FM_ED_BEST_SET_SPACING_S || apart <= -FM_ED_BEST_SET_SPACING_S) ? 1 : 0;
}

int32_t SaveBestSnapRawResutls(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return kCancelled;
    VlEphDownloadOf(p)->bestSet = p->currentResults;
    return previousResult;
}

int32_t SaveMeasueHistory(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return kCancelled;
    if (p->measureHistory == nullptr) return -1;
    // Works on a copy, so stamping the block's time leaves currentResults as it was. The offset
    // comes from blockCounter here, not from the block index the detection uses.
    RawResults set = p->currentResults;
    const FmSnapRequest& r = p->snapRequest;
    set.time = CaptureStart(r);
    const int32_t rc = VlTimeAddMs(&set.time, static_cast<int32_t>(p->blockCounter * r.blockLength));
    if (rc < 0) return rc;
    return VlHistoryPush(p->measureHistory, &set, sizeof set);
}

int32_t HandleSubFrameProcessJobs(void* pUserData, void* pContext, int32_t previousResult)
{
    return gVlModeSeams->downloadSubFrameProcessJobs(pUserData, pContext, previousResult);
}

int32_t ProcessNcfixSFResults(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return kCancelled;
    VlAutonomousVerifyState& v = *VlAutonomousVerifyOf(p);
    // Job 7 writes its results while it runs.
    if (v.job.header.state.load() != VL_JOB_STATE_FREE) return 0;
    RawResults& found = v.additionResults;
    // The merge has to come first, because the pruning below keeps just the predictions whose
    // satellite is listed.
    const int32_t rc = CheckAndUpdateDownloadList(p, &found);
    if (rc < 0) return rc;
    for (uint32_t i = 0; i < VlFmSetCount(found); ++i) {
        const SVDataCoarse& m = found.measurements[i];
        if (m.status != FM_DL_STATUS_VALID) continue;
        for (uint32_t sf = 0; sf < 3; ++sf) VlAgpsReqFlagForSatSet(p, m.prn, sf, 1);
    }
    AgpsAiding& predicted = p->snapRequest.aiding;
    const RawResults& listed = VlAutonomousOf(p)->download.list;
    // Zeroing the PRN marks the entry as a hole, and ShrinkAidingList then closes the holes.
    // Removing entries inside this loop would move others under the running index.
    for (uint32_t i = 0; i < VlFmListCount(predicted); ++i) {
        if (VlFmFindMeasure(listed, predicted.entries[i].prn) == nullptr) predicted.entries[i].prn = 0;
    }
    ShrinkAidingList(&predicted);
    VlAgpsHandleResults(p, &found, &p->currentFix, &predicted, VlAutonomousOutputFlag(p));
    return 0;
}

// Same processing as for the NCFIX search, including the early return of 0 while the job's block
// is not free.
int32_t LteProcessResults(void* pUserData, void* pContext, int32_t previousResult)
{
    return ProcessNcfixSFResults(pUserData, pContext, previousResult);
}

int32_t SendAdditionNcfixJob(void* pUserData, void* pContext, int32_t previousResult)
{
    return SendAdditionSearchJob(pUserData, pContext, previousResult);
}

int32_t SaveContinuesCodePhase(void* pUserData, void* pContext, int32_t previousResult)
{
    return DownloadBlockSaveCodePhase(pUserData, pContext, previousResult);
}
