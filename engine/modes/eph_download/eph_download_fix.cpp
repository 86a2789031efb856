/*
 * Decides how long the ephemeris download may run, when a first fix may be tried and whether a
 * solved initial position is accepted. The two guards share one test of decoded satellites and
 * history, so the download loop ends on the same condition that opens the fix. Start time, last
 * attempt and number of tries live in the handlers' state record between calls. Once a limit is
 * passed, control goes to the autonomous start and the result is -22, the same as for a cancel.
 * The remaining handlers mostly pass their arguments on to the autonomous start's functions.
 */
#include "engine/modes/eph_download/eph_download_fix.h"

#include <bit>

#include "engine/core/aiding_lists.h"
#include "engine/core/mode_exits.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/autonomous/download_loop.h"
#include "engine/modes/autonomous/position_sync.h"
#include "engine/modes/eph_download/eph_download_list.h"

namespace {

constexpr int32_t kCancelled = -22;
constexpr int32_t kNotAccepted = -3;

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

// Ephemeris and history enough for the first fix.
bool FixPossible(VlAgpsData* p)
{
    // Loaded once, so that the count and the history check judge the same set of satellites even
    // if the atomic mask changes meanwhile.
    const uint32_t decoded = VlAutonomousOf(p)->ephemerisDecodedMask.load();
    if (static_cast<uint32_t>(std::popcount(decoded)) < FM_ED_FIX_MIN_DECODED) return false;
    return CountHistoryWithEphemeris(p->measureHistory, decoded, FM_FIRST_FIX_MIN_EPOCHS) >= FM_FIRST_FIX_MIN_EPOCHS;
}

}  // namespace

int32_t CheckEphDownloadDuration(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return kCancelled;
    VlEphDownloadState& s = *VlEphDownloadOf(p);
    AgpsTime now{};
    const int32_t rc = VlAutonomousHardwareNow(p, &now);
    if (rc < 0) return rc;
    // Reached only with a valid time, so a failed reading cannot leave a false start behind.
    if (!VlAutonomousTimeSet(s.downloadStart)) s.downloadStart = now;
    double elapsed = 0.0;
    VlTimeDiffDouble(&now, &s.downloadStart, &elapsed);
    // A negative age would put off the limit by as much as the clock went back, so the count
    // begins anew.
    if (elapsed < 0.0) {
        s.downloadStart = now;
        return 0;
    }
    if (elapsed < FM_AUTO_DOWNLOAD_LIMIT_S) return 0;
    ExitToAutonomous(p);
    constexpr uint8_t kNoCancel = 20;
    // Either executor may be absent. Waiting here keeps jobs of the download from still running
    // when -22 is returned.
    if (p->jenf != nullptr) VlJobsExecutorWaitForJobs(p->jenf, FM_JOB_ADDITION_SEARCH, kNoCancel);
    if (p->jobe != nullptr) VlJobsExecutorWaitForJobs(p->jobe, FM_JOB_FRAME, kNoCancel);
    return kCancelled;
}

int32_t SyncSMCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || !FixPossible(p)) return 0;
    VlEphDownloadState& s = *VlEphDownloadOf(p);
    AgpsTime now{};
    if (VlAutonomousHardwareNow(p, &now) < 0) return 0;
    if (VlAutonomousTimeSet(s.lastFixAttempt)) {
        double since = 0.0;
        VlTimeDiffDouble(&now, &s.lastFixAttempt, &since);
        // A negative interval means that the clock went back; the attempt is then admitted, not
        // blocked until the old time is reached again.
        if (since >= 0.0 && since < FM_ED_FIX_RETRY_S) return 0;
    }
    // Kept only on admission, so refused calls do not push the next attempt further away.
    s.lastFixAttempt = now;
    return 1;
}

int32_t DownloadDataCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    // Without a record the loop is ended, not kept running.
    if (p == nullptr) return 0;
    return FixPossible(p) ? 0 : 1;
}

int32_t DownloadDataTermination(void* pUserData, void* pContext, int32_t previousResult)
{
    return DownloadDataSMTermination(pUserData, pContext, previousResult);
}

uint32_t EphInitialPositionHistoryNeeded(const double* pDops)
{
    if (pDops == nullptr) return FM_ED_POSITION_HISTORY_POOR_DOP;
    for (int i = 0; i < 3; ++i) {
        // A DOP that is not a number is as poor as one of 10.
        if (!(pDops[i] < FM_ED_POSITION_POOR_DOP)) return FM_ED_POSITION_HISTORY_POOR_DOP;
    }
    return FM_ED_POSITION_HISTORY;
}

int32_t CalcInitialPositionDecide(VlAgpsData* pData, int32_t solveResult, const double* pDops, uint32_t historyCount)
{
    if (pData == nullptr) return -1;
    VlEphDownloadState& s = *VlEphDownloadOf(pData);
    if (solveResult >= 0 && historyCount >= EphInitialPositionHistoryNeeded(pDops)) {
        s.initialPositionTries = 0;
        return 0;
    }
    // Counted before the comparison: failures 1 to 6 give -3 and the seventh leaves. An unsolved
    // position and a short history count alike.
    if (++s.initialPositionTries <= FM_ED_POSITION_MAX_TRIES) return kNotAccepted;
    s.initialPositionTries = 0;
    ExitToAutonomous(pData);
    return kCancelled;
}

int32_t ClockBiasFineSync(void* pUserData, void* pContext, int32_t previousResult)
{
    return UpdateClockBiasFineSync(pUserData, pContext, previousResult);
}

int32_t CalculateFirstFix(void* pUserData, void* pContext, int32_t previousResult)
{
    return CalculateFirstPosition(pUserData, pContext, previousResult);
}

int32_t SaveLocalFiles(void* pUserData, void* pContext, int32_t previousResult)
{
    return RawAidingFilesSave(pUserData, pContext, previousResult);
}

int32_t SaveRawAidingFiles(void* /*pUserData*/, void* /*pContext*/, int32_t previousResult)
{
    // Nothing is saved at this step; the earlier result is handed on so that an error or cancel is
    // not lost.
    return previousResult;
}

int32_t InitialPositionCheckStatus(void* /*pUserData*/, void* /*pContext*/, int32_t /*previousResult*/)
{
    return 0;
}
