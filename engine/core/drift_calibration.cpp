/*
 * Keeps the oscillator's drift calibration honest from the moment a time arrives until a new value
 * is stored. The age checks set driftInvalid and driftOld in the engine record;
 * FmDriftCalibration, run on a tracking fix, reads both, gathers satellite counts and then saves.
 * After a save it may tell its caller to leave tracking. The limit functions turn the same flags
 * and the calibration's age into an error in ppm. All state is in the record, apart from one
 * process-wide first-call mark and two replaceable hooks.
 */
#include "engine/core/drift_calibration.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "engine/core/engine_time.h"
#include "engine/core/mode_exits.h"
#include "engine/core/nav_fix_call.h"
#include "engine/core/snap_service.h"
#include "engine/runtime/log.h"

namespace {

// Process-wide, not per record: set by the first DriftValid call that has all its arguments.
std::atomic<bool> gDriftChecked{false};

int32_t UpdateSavedDopplerOfTrace(VlAgpsData* pData, float residualPpm)
{
    return VlAgpsUpdateSavedDoppler(&pData->navFix, residualPpm);
}

float AllErrors(const VlAgpsData* p)
{
    return p->tcxoAgeingErr + p->tcxoProductionErr + p->tcxoTemperatureErr;
}

// The result is in 1..FM_DRIFT_WINDOW, so the modulo in DriftValidate cannot divide by zero; a
// setting of 0 or one too large means the full window.
uint32_t Window(const VlAgpsData* p)
{
    const uint32_t w = p->driftMaxSnaps;
    return w == 0 || w > FM_DRIFT_WINDOW ? FM_DRIFT_WINDOW : w;
}

}  // namespace

int32_t (*gFmExitToAutonomous)(VlAgpsData* pData) = ExitToAutonomous;
int32_t (*gFmUpdateSavedDoppler)(VlAgpsData* pData, float residualPpm) = UpdateSavedDopplerOfTrace;

void FmDriftResetForTest()
{
    gDriftChecked = false;
}

int32_t DriftValid(VlAgpsData* pData, uint8_t* pValid, const AgpsTime* pNewTime)
{
    if (pData == nullptr || pValid == nullptr || pNewTime == nullptr) return -1;
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "DriftValid driftXmlExists:%d", pData->driftFilePresent);
    // Without a stored calibration only the answer is 0; driftInvalid and driftOld stay as they
    // were.
    if (pData->driftFilePresent == 0) {
        *pValid = 0;
    } else {
        // Cleared before the checks, so a calibration that an earlier time made invalid can become
        // valid again. driftOld is only set here, not cleared.
        pData->driftInvalid = 0;
        *pValid = 1;
        int32_t age = 0;
        VlTimeDiffSec(pNewTime, &pData->driftTime, &age);
        VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM,
               "Check if Drift Valid when received a new Time. New Time [%d.%d] Drift Time [%d.%d] Diff = [%ld]",
               pNewTime->week, pNewTime->seconds, pData->driftTime.week, pData->driftTime.seconds,
               static_cast<long>(age));
        // The comparison is signed, so a negative age does not pass for a huge one. With an
        // expiration of 63 days, an age of 30 days is valid but old, and 64 days is both invalid
        // and old.
        if (static_cast<int64_t>(pData->driftExpirationPeriod) < age) {
            pData->driftInvalid = 1;
            *pValid = 0;
            VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "Drift Time Is Not Valid!!");
        }
        if (age > FM_DRIFT_AGE_RECALIBRATE_S) {
            pData->driftOld = 1;
        } else if (age < 0) {
            pData->driftInvalid = 1;
            *pValid = 0;
            VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "Drift Time Is in the Future - Not Valid!!");
        }
    }
    // The exchange lets exactly one caller see false, even when two threads arrive together, so
    // the request is raised once.
    if (!gDriftChecked.exchange(true)) pData->requestFlags.fetch_or(FM_REQUEST_DRIFT_CHECKED);
    return 0;
}

int32_t CheckDriftCalibrationCondition(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    // A missing calibration leads to the autonomous start but still returns 0; -3 is kept for one
    // that exists and is out of its age range.
    if (pData->driftFilePresent == 0) {
        pData->driftInvalid = 1;
        gFmExitToAutonomous(pData);
        return 0;
    }
    AgpsTime now{};
    const int32_t read = VlTimeSystemGet(&now);
    pData->service.searchTime = now;
    // Without a clock the age is unknown, so only a mark set earlier decides about the exit.
    if (read < 0) {
        if (pData->driftInvalid != 0) gFmExitToAutonomous(pData);
        return 0;
    }
    int32_t age = 0;
    VlTimeDiffSec(&now, &pData->driftTime, &age);
    int32_t rc = 0;
    if (age > static_cast<int64_t>(pData->driftExpirationPeriod) || age < 0) {
        pData->driftInvalid = 1;
        rc = -3;
    } else if (age > FM_DRIFT_AGE_RECALIBRATE_S) {
        pData->driftOld = 1;
    }
    // Unlike DriftValid, nothing here clears the mark first: a calibration marked invalid before
    // leads to the exit even when its age is fine, and rc is then 0.
    if (pData->driftInvalid != 0) gFmExitToAutonomous(pData);
    return rc;
}

int32_t FmDriftUpdateAndSaveResetSatCount(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    FmServiceState& s = pData->service;
    // Sum, count, full mark and samples go together, because DriftValidate subtracts old samples
    // from the sum.
    s.windowCount = 0;
    s.windowSum = 0;
    s.windowFull = 0;
    std::memset(s.windowSamples, 0, sizeof(s.windowSamples));
    return 0;
}

int32_t DriftValidate(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    FmServiceState& s = pData->service;
    const uint32_t window = Window(pData);
    const uint8_t n = s.fixSatCount;
    const uint32_t slot = s.windowCount % window;
    s.windowSum += n;
    // Once full, the slot holds the sample of one window ago, and subtracting it makes the sum
    // slide: in a window of 4 the sixth sample takes slot 1 and drops the second.
    if (s.windowFull != 0) {
        s.windowSum -= s.windowSamples[slot];
    } else if (s.windowCount >= window) {
        s.windowFull = 1;  // the sample overwritten now is not subtracted
    }
    s.windowSamples[slot] = n;
    s.windowCount += 1;
    return 0;
}

int32_t DriftSave(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    FmServiceState& s = pData->service;
    VlTimeSystemGet(&pData->driftTime);
    const float d = s.residualDrift;
    // The captures run on the drift the fixes have been steering (each
    // tracking fix folds what it measured into it); the setting is only where
    // that began, and the residual may still be a start mode's whole drift.
    // The saved calibration is the steered drift, so a restart starts on it.
    pData->calibratedDrift = pData->snapRequest.clockDrift;
    pData->driftCorrection = pData->calibratedDrift - pData->configured.tcxoDriftPpm;
    // Kept as the reference: FmDriftCalibration measures later residuals against it to decide on
    // another calibration.
    s.savedResidual = d;
    // The flag is raised before wakeMaintenance below, so the woken thread finds the request.
    pData->maintenanceFlags.fetch_or(FM_MAINTENANCE_SAVE_DRIFT);
    pData->driftInvalid = 0;
    pData->driftFilePresent = 1;
    s.calibrationSaved = 1;
    gFmServiceOutput->sendStatus(pData, "DriftSave");
    gFmServiceOutput->wakeMaintenance(pData);
    return 0;
}

int32_t DriftCheckForExitToHotStart(VlAgpsData* pData, uint8_t* pStayInTracking)
{
    if (pData == nullptr || pStayInTracking == nullptr) return -1;
    // Tests the residual just stored by DriftSave. Below the limit *pStayInTracking is left
    // untouched, so the caller must preset it.
    if (std::fabs(pData->service.savedResidual) > pData->driftMinDiffHotStartPpm) {
        if (gFmUpdateSavedDoppler != nullptr) gFmUpdateSavedDoppler(pData, pData->service.residualDrift);
        *pStayInTracking = 0;
        return FM_DRIFT_EXIT_TO_HOT_START;
    }
    return 0;
}

int32_t FmDriftCalibration(VlAgpsData* pData, uint8_t* pStayInTracking)
{
    if (pData == nullptr || pStayInTracking == nullptr) return -1;
    FmServiceState& s = pData->service;
    bool trigger = pData->driftInvalid != 0;
    if (!trigger) {
        // The setting is in Hz at L1 and the residuals in ppm: 50 Hz * 1e6 / 1.57542e9 = 0.0317
        // ppm.
        const double limitPpm = pData->driftMinDiffToSaveHz * 1e6 / FM_L1_HZ;
        trigger = std::fabs(static_cast<double>(s.savedResidual) - s.residualDrift) > limitPpm;
    }
    // driftOld also means that a collection is running. Only a trigger that starts one empties the
    // window; when the age check has set the flag, counting goes on from what is there.
    if (pData->driftOld == 0) {
        if (!trigger) return 0;
        FmDriftUpdateAndSaveResetSatCount(pData);
        pData->driftOld = 1;
    }
    // The sum is tested before this fix is added, so the fix that reaches the minimum does not
    // save yet. With 400 needed and 7 satellites a fix, 58 fixes give 406 and the 59th saves.
    if (s.windowSum < pData->driftMinSatsInUse) return DriftValidate(pData);
    DriftSave(pData);
    // The result code is dropped; the caller learns of the hot start through *pStayInTracking
    // alone.
    DriftCheckForExitToHotStart(pData, pStayInTracking);
    pData->driftOld = 0;
    return 0;
}

int32_t VlApiGpsDriftErrLimitGet(VlAgpsData* pData, float* pLimitPpm, AgpsTime time)
{
    if (pData == nullptr) return -1;
    if (pLimitPpm == nullptr) return -1;
    // With no usable date the ageing cannot be scaled, so all three errors add up: 2.0 + 2.0 + 0.3
    // = 4.3 ppm.
    if (pData->driftFilePresent == 0 || (pData->driftInvalid != 0 && pData->driftTime.week == 0)) {
        *pLimitPpm = AllErrors(pData);
        return 0;
    }
    double age = 0.0;
    VlTimeDiffDouble(&time, &pData->driftTime, &age);
    // A calibration dated after the given time gets the whole ageing error, and this query also
    // marks it invalid in the record. Otherwise the error grows linearly: 2.0 ppm at 64 of 364
    // days gives 0.35 ppm.
    if (age < 0.0) {
        *pLimitPpm = pData->tcxoAgeingErr;
        pData->driftInvalid = 1;
        return 0;
    }
    *pLimitPpm = static_cast<float>(pData->tcxoAgeingErr * age / FM_DRIFT_AGEING_PERIOD_S);
    return 0;
}

int32_t AutonomousErrDriftLimitGet(VlAgpsData* pData, float* pLimitPpm)
{
    if (pData == nullptr || pLimitPpm == nullptr) return -1;
    if (pData->driftFilePresent == 0) {
        *pLimitPpm = AllErrors(pData);
        return 0;
    }
    // The time to age against is chosen in order: the cold start's if its week is set, then the
    // system clock if the RTC is valid, else none, which yields the full ageing error.
    if (pData->service.coldStartTime.week != 0)
        return VlApiGpsDriftErrLimitGet(pData, pLimitPpm, pData->service.coldStartTime);
    if (RTCIsValid(pData) != 0) {
        AgpsTime now{};
        VlTimeSystemGet(&now);
        return VlApiGpsDriftErrLimitGet(pData, pLimitPpm, now);
    }
    *pLimitPpm = pData->tcxoAgeingErr;
    return 0;
}

int8_t DriftErrorLimitToDopplerSpan(float limitPpm)
{
    // The cast truncates 1.5 * limit + 7, and 2 * half - 1 is odd: 2.0 ppm gives 10 and 19, 4.3
    // ppm gives 13 and 25. The int8_t result holds limits up to about 38 ppm.
    const int32_t half = static_cast<int32_t>(1.5 * limitPpm + 5.5 + 0.5 + 1.0);
    return static_cast<int8_t>(2 * half - 1);
}

int32_t VlApiGpsGetDopplerLimit(const VlAgpsData* pData, const FmSnapRequest* pRequest, uint8_t* pOut)
{
    if (pData == nullptr || pRequest == nullptr || pOut == nullptr) return -1;
    *pOut = 0;
    // An invalid calibration keeps the 0 written above, whatever the integration length.
    if (pData->driftInvalid != 0) return 0;
    // The integration length and the carried-over satellites are the modes'
    // words of the request: the first mode word and the channel count.
    const uint32_t integration = pRequest->modeWords[0];
    if (integration == 64 || (integration == 128 && pRequest->channelCount == 0)) *pOut = 9;
    return 0;
}
