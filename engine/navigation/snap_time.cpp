/*
 * Works out the step between two epochs and keeps the times and counters that belong to it.
 * DeltaTimeCalc takes the step from the two newest history slots and DeltaTimeLastSnapCalc from
 * two given times; both subtract seconds of week without the week number and repair the jump at a
 * week change in FoldWeek. SetCurrPrevSnapsTime shifts the pair of snap times and invents a
 * previous time for epoch count 0. State lives in the caller's objects, so the functions share
 * nothing but the tracking context passed to them.
 */
#include "engine/navigation/snap_time.h"

#include <cstring>

#include "engine/navigation/irls.h"
#include "engine/navigation/nav_history_slot.h"
#include "engine/runtime/status.h"

namespace {

// Leaves the week number out, so a difference of two results jumps by a whole week when the times
// lie on either side of a week change.
double Seconds(const AgpsTime& t)
{
    return t.seconds + t.nanoseconds * 1e-9;
}

// A raw step from 604799 s to 0 s is -604799, below -604750, and becomes +1. Steps across the week
// change are recognised when shorter than 50 s, the gap between the limit and the week length;
// other differences pass unchanged.
double FoldWeek(double dt)
{
    if (dt > kWeekFoldLimit) return dt - VL_GPS_WEEK_SECONDS;
    if (dt < -kWeekFoldLimit) return dt + VL_GPS_WEEK_SECONDS;
    return dt;
}

}  // namespace

int32_t CopyVlUserPosTraject(const VlUserPosTraject* pSource, VlUserPosTraject* pDestination)
{
    if (pSource == nullptr || pDestination == nullptr) return VL_ERR_ARGUMENT;
    if (pSource != pDestination) std::memmove(pDestination, pSource, sizeof(VlUserPosTraject));
    return VL_OK;
}

void CopyRawResults(const RawResults* pSource, RawResults* pDestination)
{
    if (pSource == nullptr || pDestination == nullptr || pSource == pDestination) return;
    pDestination->valid = pSource->valid;
    pDestination->time = pSource->time;
    pDestination->clockDrift = pSource->clockDrift;
    pDestination->count = pSource->count;
    pDestination->integrationMs = pSource->integrationMs;
    pDestination->processed = pSource->processed;
    // Bounds the loop to the array. A zero or negative count copies no entries, and destination
    // entries past n keep their old contents.
    const int32_t n = pSource->count < VL_RAW_RESULTS_MAX ? pSource->count : VL_RAW_RESULTS_MAX;
    for (int32_t i = 0; i < n; ++i) {
        const SVDataCoarse& s = pSource->measurements[i];
        SVDataCoarse& d = pDestination->measurements[i];
        d.kind = s.kind;
        d.prn = s.prn;
        d.status = s.status;
        d.codePhase = s.codePhase;
        d.doppler = s.doppler;
        d.snr = s.snr;
        d.rankWord1 = s.rankWord1;
        d.rankWord2 = s.rankWord2;
    }
}

int32_t ResetBadVelocitySituationResult(VlTracking* pContext, VlUserPosTraject* pTraject, double velNorth,
                                        double velEast, double velUp, double drift)
{
    if (pContext == nullptr || pTraject == nullptr) return VL_ERR_ARGUMENT;
    // Clears the other trajectory elements too, so the result carries nothing but the velocity and
    // drift set below.
    std::memset(pTraject, 0, sizeof *pTraject);
    pTraject->e[VL_TRAJECT_VEL_NORTH] = velNorth;
    pTraject->e[VL_TRAJECT_VEL_EAST] = velEast;
    pTraject->e[VL_TRAJECT_VEL_UP] = velUp;
    pTraject->e[VL_TRAJECT_DRIFT] = drift;
    pContext->badVelocityCounter = 0;
    pContext->restartPending = 1;
    pContext->useRegressionVelocity = 1;
    pContext->velQuality = 0.75;
    pContext->velStatusWord = 0;
    // A one-shot request: the stored trajectories get the new velocity and drift while their other
    // elements stay, then the flag is cleared so the next reset leaves them alone.
    if (pContext->copyRestart == 1) {
        for (VlUserPosTraject* p : {&pContext->lastGoodVelTraject, &pContext->velTrajectBefore}) {
            p->e[VL_TRAJECT_VEL_NORTH] = velNorth;
            p->e[VL_TRAJECT_VEL_EAST] = velEast;
            p->e[VL_TRAJECT_VEL_UP] = velUp;
            p->e[VL_TRAJECT_DRIFT] = drift;
        }
        pContext->copyRestart = 0;
    }
    return VL_OK;
}

// pCopy must have room for two sets. Failure and short history still write a nominal step of just
// under one second, so the caller has a usable value whatever the return code, except on a null
// argument; pCopy is then left untouched.
int32_t DeltaTimeCalc(VlHistory* pHistory, RawResults* pCopy, double* pDeltaTime)
{
    if (pDeltaTime == nullptr || pCopy == nullptr) return VL_ERR_ARGUMENT;
    uint32_t count = 0;
    const int32_t rc = VlHistoryCount(pHistory, &count);
    if (rc < 0) {
        *pDeltaTime = kDeltaTimeNoHistory;
        return rc;
    }
    if (count < 2) {
        *pDeltaTime = kDeltaTimeShortHistory;
        return VL_OK;
    }
    void* pNewest = nullptr;
    void* pBefore = nullptr;
    int32_t got = VlHistoryGet(pHistory, 0, &pNewest);
    // Index 0 is the newest slot and -1 the one before it; the second lookup is skipped if the
    // first failed.
    if (got >= 0) got = VlHistoryGet(pHistory, -1, &pBefore);
    if (got < 0) {
        *pDeltaTime = kDeltaTimeShortHistory;
        return got;
    }
    std::memcpy(&pCopy[1], &static_cast<const NavHistorySlot*>(pBefore)->results, sizeof(RawResults));
    std::memcpy(&pCopy[0], &static_cast<const NavHistorySlot*>(pNewest)->results, sizeof(RawResults));
    *pDeltaTime = FoldWeek(Seconds(pCopy[0].time) - Seconds(pCopy[1].time));
    return VL_OK;
}

int32_t DeltaTimeLastSnapCalc(const AgpsTime* pCurrent, const AgpsTime* pPrevious, double* pDeltaTime)
{
    if (pCurrent == nullptr || pPrevious == nullptr || pDeltaTime == nullptr) return VL_ERR_ARGUMENT;
    *pDeltaTime = FoldWeek(Seconds(*pCurrent) - Seconds(*pPrevious));
    return VL_OK;
}

void SetCurrPrevSnapsTime(AgpsTime* pCurrent, AgpsTime* pPrevious, const AgpsTime* pNew, int32_t epochCount)
{
    if (pCurrent == nullptr || pPrevious == nullptr || pNew == nullptr) return;
    *pPrevious = *pCurrent;
    *pCurrent = *pNew;
    if (epochCount == 0) {
        *pPrevious = *pNew;
        // The invented previous time is one second before the new one, with the same nanoseconds.
        // At second 0 it borrows from the week, since the unsigned seconds would wrap: week 2190,
        // second 0 gives week 2189, second 604799. Week 0 has nothing to borrow and stays 0.
        if (pNew->seconds == 0) {
            pPrevious->seconds = VL_GPS_WEEK_SECONDS - 1;
            if (pPrevious->week > 0) pPrevious->week -= 1;
        } else {
            pPrevious->seconds -= 1;
        }
    }
}

void AdvanceAccumNumSnapsAtTerminate(VlTracking* pContext)
{
    if (pContext == nullptr) return;
    // Steps 1 to 2 and so on up to 32, then 32 % 32 + 1 returns to 1.
    pContext->rotatingPrn = static_cast<int16_t>(pContext->rotatingPrn % 32 + 1);
    // Restarting at 2000 instead of 0 keeps the count from looking like a first epoch, which
    // SetCurrPrevSnapsTime recognises by 0. The limit lies below the int32_t maximum, leaving room
    // for increments made between calls.
    if (pContext->epochCount > kCounterLimit) pContext->epochCount = kCounterRestart;
    if (pContext->goodFixCount > kCounterLimit) pContext->goodFixCount = kCounterRestart;
}

uint32_t TrackingMngrMemSize()
{
    // The published size is short of what the history regressions carve
    // from the same pad; the pad must hold the larger.
    return kTrackingMngrMemSize > kTrackingRankResultsMemSize ? kTrackingMngrMemSize : kTrackingRankResultsMemSize;
}

uint32_t TrackingPredictionMemSize()
{
    return kTrackingPredictionMemSize;
}
