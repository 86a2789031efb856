/*
 * Supplies the steps from which the operating modes' state machines are put together, and the
 * exits by which a mode ends. A state handler gets the engine record as its context and the
 * previous state's result, does one step on the record and returns a result by which the machine
 * picks the next state. A capture takes three steps in order: a preparation fills snapRequest, a
 * request starts it, and a wait derives its time-out from the same fields and stores the buffer
 * address for detection and decoding. The exits leave an uncertainty on the calibration time for
 * what runs next. The helpers cancel captures, drain the job executors and send aiding data on for
 * saving.
 */
#include "engine/core/mode_exits.h"

#include "engine/aiding/adm.h"
#include "engine/comm/comm_messages.h"
#include "engine/comm/comm_mgr.h"
#include "engine/core/aiding_lists.h"
#include "engine/core/engine_time.h"
#include "engine/core/hardware_init.h"
#include "engine/core/nav_helpers.h"
#include "engine/core/service_threads.h"
#include "engine/core/snap_detection.h"
#include "engine/core/snap_service.h"
#include "engine/hardware/hardware.h"
#include "engine/hardware/snap.h"
#include "engine/runtime/jobs_executor.h"
#include "engine/runtime/log.h"
#include "engine/runtime/message_types.h"
#include "engine/runtime/status.h"
#include "engine/runtime/thread.h"

// When set, this takes the place of FmHardwareRecovery in VlFmSnapCancelImmediately; null selects
// FmHardwareRecovery.
int32_t (*gVlFmHandleHardwareRecovery)(void* pUserData, void* pContext, int32_t previousResult) = nullptr;

namespace {

constexpr uint8_t kSampleSize = 2;
constexpr uint16_t kSamplesPerMs = 1024;
constexpr uint8_t kHotStartRepetitions = 60;
constexpr uint8_t kSearchMoreRepetitions = 10;
constexpr float kDetectionLeadS = 0.68f;
constexpr uint32_t kDetectionBlockWord = 1000;
constexpr uint8_t kJobTypeAny = 20;  // "no type" of the executors' waits
constexpr uint8_t kJobDownloadFrame = 7;

VlAgpsData* Rec(void* pContext)
{
    return static_cast<VlAgpsData*>(pContext);
}

// The raw-capture set-up the preparation states share.
void RawCapture(FmSnapRequest& r, uint8_t repetitions, float startOffset)
{
    // Sets neither the lengths nor the start stamp. They keep what an earlier state left unless
    // the calling preparation writes them.
    r.snapKind = 0;
    r.modeWords[1] = 0;
    r.gridPeriod = repetitions;
    r.phaseOffset = startOffset;
    r.sampleSize = kSampleSize;
    r.geometry.samplesPerMs = kSamplesPerMs;
}

// The uncertainty is what tells the exits built on this apart: 1 ms after a hot start, 3000 ms on
// the way to a cold start.
int32_t ExitWithCalibration(VlAgpsData* p, int32_t uncertaintyMs)
{
    if (p == nullptr) return -1;
    // Set before the lock is taken, so running jobs can see the cancel even while this thread
    // waits for one of them to release it.
    p->modeCancel = 1;
    // Jobs leave the mode too: the time records are shared under this lock.
    const VlAgpsLockScope lock(p->service.timeLock);
    UpdateCalibrationTimeMS(p, p->engineTime, uncertaintyMs);
    return 0;
}

}  // namespace

// ---- Mode exits ----

int32_t FmTrackingExit(VlAgpsData* pData, VlHardwareTimeRef lastGood)
{
    if (pData == nullptr) return -1;
    pData->modeCancel = 1;
    // Calibrates from the reference the caller passes, not from engineTime as ExitWithCalibration
    // does.
    UpdateCalibrationTimeMS(pData, lastGood, 1);
    return kFmModeExit;
}

int32_t ExitToHs(VlAgpsData* pData)
{
    return ExitWithCalibration(pData, 1);
}

int32_t ExitToHotStart(VlAgpsData* pData)
{
    return ExitWithCalibration(pData, 1);
}

int32_t ExitToUnifiedColdStart(VlAgpsData* pData)
{
    return ExitWithCalibration(pData, 3000);
}

// Does not set modeCancel and leaves the calibration time itself as it is; only its uncertainty is
// widened to 3000 ms.
int32_t ExitToAutonomous(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    pData->aidingInfo.timeAccuracyClass = 4;
    // Called from the verification job as well.
    const VlAgpsLockScope lock(pData->service.timeLock);
    VlTimeOffsetSetMS(3000, &pData->calibrationUncertainty);
    return 0;
}

// ---- State actions ----

int32_t FmServicePrepareSnap(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return kFmCancelled;
    // FmServiceSnapWait computes its time-out from this length, so it has to be set before the
    // wait.
    p->snapRequest.snapLength = p->active.hotIntegrationLength;
    RawCapture(p->snapRequest, kHotStartRepetitions, 0.0f);
    return 0;
}

// pUserData carries a function pointer, the aiding helper for this capture, and is cast back to
// its type here. Whoever builds the state must pass a function of exactly that type.
int32_t RequestNoneTrackingSnap(void* pUserData, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return kFmCancelled;
    return FmRequestSnap(p, 0, reinterpret_cast<FmAidingHelper>(pUserData));
}

// Ignores the previous result and the cancel check, unlike RequestNoneTrackingSnap, so the capture
// is requested even after a state that failed.
int32_t SearchMoreSatellitesRequestSnap(void* pUserData, void* pContext, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    return FmRequestSnap(p, 0, reinterpret_cast<FmAidingHelper>(pUserData));
}

int32_t FmServiceSnapWait(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return kFmCancelled;
    // The delay counts because the capture may start later than the request: length 256 and delay
    // 40 give 296 ms plus the margin. Without it a scheduled capture could time out before it had
    // finished.
    const uint32_t timeout = p->snapRequest.snapLength + p->snapStartDelayMs + kFmSnapWaitMarginMs;
    return FmWaitSnapCompletion(p, timeout, &p->snapBufferVirtual, &p->snapRequest, 0);
}

// The wait's result passes through unchanged. The sample pointer is renewed only on success, so
// after a failed wait it still refers to the earlier capture; a buffer address of 0 gives null.
int32_t TrackSatellitesSnapWait(void* pUserData, void* pContext, int32_t previousResult)
{
    const int32_t rc = FmServiceSnapWait(pUserData, pContext, previousResult);
    VlAgpsData* p = Rec(pContext);
    if (p != nullptr && rc >= 0) {
        // The strip the bit decoder reads is the capture's sample block.
        p->strips.bitJob.pSamples = p->snapBufferVirtual != 0
                                        ? static_cast<const ComplexS8*>(VlHardwareDataPointer(p->snapBufferVirtual))
                                        : nullptr;
    }
    return rc;
}

int32_t DecodingInitilize(void* /*pUserData*/, void* pContext, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (p->modeCancel.load() == 1) return kFmCancelled;
    // The decoded bits start one pointer behind the start of the pad, so the pad must hold at
    // least that pointer, 8 bytes on a 64-bit build.
    if (p->workPad == nullptr || p->workPadSize < sizeof(uint8_t*)) return -1;
    // The pad is the memory that FmCreateTracking hands to the navigation.
    const int32_t rc = BitDetectInit(p->workPad);
    if (rc < 0) return rc;
    FmBitJobContext& job = p->strips.bitJob;
    job.count = 0;
    // Behind the pad address the detector's set-up stores in the pad's first word.
    job.pDecoded = p->workPad + sizeof(uint8_t*);
    return 0;
}

int32_t SearchMoreSatellitesPrepareSnap(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return kFmCancelled;
    RawCapture(p->snapRequest, kSearchMoreRepetitions, 0.0f);
    // Makes FirstBlockCond true for the coming block, and the zero below makes CheckDownloadList
    // wait for its jobs.
    p->blockCounter = 0;
    p->extraSearch = 0;
    // With no schedule the start stamp and delay stay as they are. With one, a usable row for this
    // kind is required, and its absence fails the state.
    if (p->service.scheduleCount == 0) return 0;
    uint32_t index = 0;
    const int32_t rc = VlAgpsGetSnapTypeIndex(p, kFmSnapKindSearchMore, &index);
    if (rc < 0) return rc;
    p->snapRequest.startStamp = p->service.scheduleStamps[index];
    p->snapStartDelayMs = p->service.scheduleLeadMs[index];
    return 0;
}

int32_t DetectSatellitesPrepareSnap(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return kFmCancelled;
    // Read before the request is touched, so a failure here leaves snapRequest as it was.
    const int32_t rc = VlFmGetHardwareTime(p, &p->detectionTime);
    if (rc < 0) return rc;
    FmSnapRequest& r = p->snapRequest;
    // In the test set-up the request keeps the lengths and offsets it already has; the detection
    // flag and block word below are set in either case.
    if ((p->stateFlags.load() & FM_STATE_TEST_SETUP) == 0) {
        RawCapture(r, 1, kDetectionLeadS);
        // Detection integrates one of three lengths: the next not below the request.
        const uint32_t length = r.blockLength < 128 ? 128 : (r.blockLength < 256 ? 256 : 512);
        // The limits are strict: 127 gives 128, 128 gives 256, and everything from 256 up gives
        // 512. The same value becomes the capture length and so enters the wait's time-out.
        r.blockLength = length;
        r.snapLength = length;
    }
    p->stateFlags.fetch_or(FM_STATE_DETECTION);
    r.modeWords[0] = kDetectionBlockWord;
    return 0;
}

// Measures the engine time that has passed since the last check that succeeded: a reference at 100
// s and an engine time of 103 s give 3 s. Each success moves the reference forward, so regular
// checks keep the difference small.
int32_t CheckSnapHoldupTime(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return kFmCancelled;
    const AgpsTime now = VlFmGpsTimeOf(p->engineTime);
    const AgpsTime ref = VlFmGpsTimeOf(p->snapHoldupRef);
    double held = 0.0;
    VlTimeDiffDouble(&now, &ref, &held);
    // No capture has been checked since the engine started: nothing can have
    // been held up, so the first check only takes the reference.
    const bool noReference = p->snapHoldupRef.week == 0 && p->snapHoldupRef.ticks == 0;
    if (!noReference && held >= kFmSnapHoldupS) {
        // The reference is not moved on this path. snapCancel and the wait time filled in here
        // stay set until CancelSnapRecovery has succeeded.
        p->snapHoldupStatus |= FM_SNAP_HOLDUP_HELD;
        p->snapCancel = 1;
        VlHardwareSnapCancel(p->hardware, p->snapRequest.snapLength, &p->snapCancelWaitMs);
        return -3;
    }
    p->snapHoldupRef = p->engineTime;
    return 0;
}

// A condition has no way to report an error, so a null record or a cancelled mode answers 0, the
// same as a later block.
int32_t FirstBlockCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t previousResult)
{
    const VlAgpsData* p = Rec(pContext);
    if (p == nullptr || VlFmIsCancelled(p, previousResult)) return 0;
    return p->blockCounter == 0 ? 1 : 0;
}

// Sets nothing up; it only gives a cancelled mode a place to drop out before fine detection
// begins.
int32_t FineDetectSatellitesInitilize(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    const VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    return VlFmIsCancelled(p, previousResult) ? kFmCancelled : 0;
}

// Hands on the result it was entered with, so that the machine ends with the failure that led here
// and not with a success of this state.
int32_t DetectSatellitesTerminate(void* /*pUserData*/, void* /*pContext*/, int32_t previousResult)
{
    return previousResult;
}

// A search that ran out of time is a normal end and becomes 0; other results pass unchanged.
int32_t SearchMoreSatellitesSMTerminate(void* /*pUserData*/, void* /*pContext*/, int32_t previousResult)
{
    return previousResult == VL_ERR_TIMEOUT ? 0 : previousResult;
}

int32_t CreateReqSatsList(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return kFmCancelled;
    return CreateReqSatsListFunc(p);
}

// Holds the machine until the download frame jobs on jenf are done, except during an extra search
// or without that executor. The previous result is passed on, so the wait does not change the
// outcome.
int32_t CheckDownloadList(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return kFmCancelled;
    if (p->extraSearch == 0 && p->jenf != nullptr) VlJobsExecutorWaitForJobs(p->jenf, kJobDownloadFrame, kJobTypeAny);
    return previousResult;
}

int32_t SMA_SAEphemerisRequest(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return kFmCancelled;
    return FmRequestSAEphemeris(p);
}

int32_t SMA_BCEphemerisSend(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return kFmCancelled;
    return SendBroadCastEphemeris(p);
}

// Second half of the cancel that CheckSnapHoldupTime starts: it uses the wait time stored there,
// and falls back to a partial reset if the plain recovery fails. If both fail, snapCancel and the
// wait time stay set and the cancel remains pending.
int32_t CancelSnapRecovery(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return kFmCancelled;
    int32_t rc = VlHardwareCancelSnapRecovery(p->hardware, p->snapCancelWaitMs, p->cancelSnapRecoveryClearOverrun);
    if (rc < 0) {
        VL_LOG(VLLOG_DEBUG2, VLLOG_SUBSYS_FM, "CancelSnapRecovery VlHardwareSemiReset");
        rc = VlHardwareSemiReset(p->hardware, p->snapRequest.clockDrift, &p->service.hwAbort);
        if (rc < 0) return rc;
    }
    p->snapCancel = 0;
    p->snapCancelWaitMs = 0;
    return rc;
}

int32_t SaveNewDataToFileState(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return kFmCancelled;
    // A failure here does not hold up the ephemeris, whose result becomes that of the state.
    SaveNewDataToFileFunc(p, VL_MSG_TLM, VL_AIDING_TYPE_TLM, 1);
    return SaveNewDataToFileFunc(p, VL_MSG_EPHEMERIS, VL_AIDING_TYPE_EPHEMERIS, 1);
}

// ---- Helpers ----

int32_t VlFmSnapCancelImmediately(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    pData->snapCancel = 1;
    // The same cancel as in CheckSnapHoldupTime, but the recovery follows in this call and not in
    // a later state.
    VlHardwareSnapCancel(pData->hardware, pData->snapRequest.snapLength, &pData->snapCancelWaitMs);
    const int32_t rc = gVlFmHandleHardwareRecovery != nullptr
                           ? gVlFmHandleHardwareRecovery(nullptr, pData, kFmRecoveryAfterCancel)
                           : FmHardwareRecovery(pData, kFmRecoveryAfterCancel);
    // After a failed recovery both fields stay, so the cancel is still marked as open.
    if (rc >= 0) {
        pData->snapCancel = 0;
        pData->snapCancelWaitMs = 0;
    }
    return rc;
}

// A failed power-up goes straight to the recovery, whose result replaces the error; 0 can
// therefore also mean that the chip failed and was recovered.
int32_t FMPowerDownUp(VlAgpsData* pData, float driftPpm, uint8_t advanceHop)
{
    if (pData == nullptr) return -1;
    const int32_t rc = VlHardwarePowerUpToDefaults(pData->hardware, driftPpm, advanceHop);
    return rc < 0 ? FmHardwareRecovery(pData, rc) : rc;
}

// A one-time check, armed by emptySnapReset and disarmed whatever it finds. The level must be
// exceeded: at level 20, values of 12 and 20 lead to a reset, and one of 20.5 prevents it. A set
// without measurements counts as nothing heard.
int32_t ResetHardwareOnEmptySnap(VlAgpsData* pData, const RawResults* pSet, float snrLevel)
{
    if (pData == nullptr || pSet == nullptr) return -1;
    int32_t rc = 0;
    if (pData->emptySnapReset == 1) {
        bool heard = false;
        for (uint32_t i = 0; i < VlFmSetCount(*pSet) && !heard; ++i) heard = pSet->measurements[i].snr > snrLevel;
        if (!heard) rc = FmHardwareReset(pData);
    }
    pData->emptySnapReset = 0;
    return rc;
}

int32_t VlAgpsGetSnapTypeIndex(const VlAgpsData* pData, uint32_t kind, uint32_t* pIndex)
{
    if (pData == nullptr || pIndex == nullptr) return -1;
    const FmServiceState& s = pData->service;
    // Limits the stored count to the size of the tables, so a larger count cannot lead the search
    // past their end.
    const uint32_t rows = s.scheduleCount < kFmScheduledKinds ? s.scheduleCount : kFmScheduledKinds;
    for (uint32_t i = 0; i < rows; ++i) {
        // A lead of 0 marks a row as not usable, so a later row of the same kind can still be
        // found.
        if (s.scheduleKinds[i] == kind && s.scheduleLeadMs[i] != 0) {
            *pIndex = i;
            return 0;
        }
    }
    *pIndex = kFmNoSnapTypeIndex;
    return -3;
}

// Blocks until the jobs of types 6, 0 to 4 and 13 on jobe are done, in that order. Only the result
// of the last wait is returned, and without an executor there is nothing to wait for.
int32_t VlFmWaitForDownloadDataJobs(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    VlJobsExecutor* jobe = pData->jobe;
    if (jobe == nullptr) return 0;
    VlJobsExecutorWaitForJobs(jobe, 6, kJobTypeAny);
    for (uint8_t type = 0; type <= 4; ++type) VlJobsExecutorWaitForJobs(jobe, type, kJobTypeAny);
    return VlJobsExecutorWaitForJobs(jobe, 13, 13);
}

// The types named here are waited for so that they can finish; what is then left in the queues is
// cancelled. jenf is dealt with first, and a jobe that is already empty gives 1 in place of a
// cancel result.
int32_t VlFmEmptyJobExecutors(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    if (VlJobsExecutorIsEmpty(pData->jenf) == 0) {
        VlJobsExecutorWaitForJobs(pData->jenf, 5, 5);
        VlJobExecutorCancelAllJobs(pData->jenf);
    }
    if (VlJobsExecutorIsEmpty(pData->jobe) != 0) return 1;
    VlFmWaitForDownloadDataJobs(pData);
    VlJobsExecutorWaitForJobs(pData->jobe, 12, kJobTypeAny);
    VlJobsExecutorWaitForJobs(pData->jobe, 8, kJobTypeAny);
    return VlJobExecutorCancelAllJobs(pData->jobe);
}

// The time-out applies to each wait, not to the whole call: with 1 s, and wake-ups at 0.6 s and
// 1.2 s that bring no update, it returns at 2.2 s at the earliest.
int32_t WaitForInitialUpdate(VlAgpsData* pData, uint32_t timeoutUs, uint32_t typeMask)
{
    // Without a wake event every wait would return at once and spin.
    if (pData == nullptr || pData->adm == nullptr || pData->threadFm == nullptr ||
        pData->threadFm->wakeEvent == nullptr) {
        return -1;
    }
    while (AdmGetInitilizeUpdate(pData->adm, typeMask) < 0) {
        // Looked at only between waits, so whoever sets modeCancel should also wake the thread;
        // otherwise the wait first runs to its time-out.
        if (pData->modeCancel.load() == 1) return kFmCancelled;
        // A time-out is reported, never taken for a finished update.
        const int32_t rc = VlThreadEventWait(pData->threadFm, timeoutUs);
        if (rc == VL_ERR_TIMEOUT || rc == VL_ERR_ARGUMENT) return rc;
    }
    return 0;
}

int32_t SaveNewDataToFileFunc(VlAgpsData* pData, uint16_t messageType, uint32_t aidingType, uint8_t kind)
{
    if (pData == nullptr) return -1;
    void* pCollection = nullptr;
    const int32_t found = AdmGetDataPtr(pData->adm, aidingType, &pCollection);
    // In test mode nothing is sent for saving, and the caller gets the result of the lookup
    // instead.
    if (pData->testMode.load() != 0) return found;
    const VlCommDataMsg payload{.complete = kind, .kind = 1, .pData = pCollection};
    VlCommMessageBundle bundle{};
    bundle.count = 1;
    bundle.messages[0].id = messageType;
    bundle.messages[0].time = VlFmGpsTimeOf(pData->engineTime);
    // Points to a local variable, so the address is valid only until this function returns.
    bundle.messages[0].payload = &payload;
    return VlCommMgrSend(pData->commMgr, &bundle, nullptr);
}

// One more than the whole quotient: 10 and 3 give 4, and so do 9 and 3. A divisor of 0 counts as
// 1, so 10 and 0 give 11.
uint32_t ColdStartDelayCalculate(uint32_t a, uint32_t b)
{
    return a / (b == 0 ? 1 : b) + 1;
}

namespace {

// Supplies the aiding helper itself, since the row in the table below carries none.
int32_t RequestDetectSnapState(void*, void* pContext, int32_t previousResult)
{
    return RequestNoneTrackingSnap(reinterpret_cast<void*>(&DetectAutonomousSatellitesAidingHelper), pContext,
                                   previousResult);
}
int32_t DetectInSnapState(void* pUserData, void* pContext, int32_t previousResult)
{
    return DetectAutonomousSatellitesInSnap(pUserData, pContext, previousResult);
}

// The index of DetectSatellitesTerminate in kDetectStates, counted from 0. It has to follow when a
// state is added or removed before it.
constexpr int16_t kDetectTerminate = 5;
// Shared by the five working states: any failure, a cancel included, skips the rest and goes to
// the last state, which passes the code on.
constexpr VlStateAction kDetectFail[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kDetectTerminate}};
// The list of wanted satellites is made after the capture has ended and before the detection that
// searches its samples.
constexpr VlStateMachineState kDetectStates[] = {
    VlHandlerState(DetectSatellitesPrepareSnap, "DetectSatellitesPrepareSnap", 0, nullptr, 1, kDetectFail),
    VlHandlerState(RequestDetectSnapState, "RequestNoneTrackingSnap", 0, nullptr, 1, kDetectFail),
    VlHandlerState(FmServiceSnapWait, "FmServiceSnapWait", 0, nullptr, 1, kDetectFail),
    VlHandlerState(CreateReqSatsList, "CreateReqSatsList", 0, nullptr, 1, kDetectFail),
    VlHandlerState(DetectInSnapState, "DetectAutonomousSatellitesInSnap", 0, nullptr, 1, kDetectFail),
    VlHandlerState(DetectSatellitesTerminate, "DetectSatellitesTerminate"),
};

}  // namespace

// numStates is kept by hand and must equal the number of rows in kDetectStates.
const VlStateMachine kVlDetectAutonomousSatellitesMachine = {
    .name = "DetectAutonomousSatellitesSM", .pStates = kDetectStates, .numStates = 6};
