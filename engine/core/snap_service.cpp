/*
 * Turns a capture request held in the engine record into a running hardware capture, then hands
 * its samples back. FmRequestSnap fixes the start time, lets the helper fill the channels through
 * FmCallAiding and starts the chip through FmCallSnap; FmWaitSnapCompletion is called afterwards,
 * once per block or once for the whole capture. FmMultiCallClock computes start stamps for several
 * kinds ahead of time and leaves them in the service state. Everything is shared through
 * VlAgpsData: snapRequestLock is held across a request, with timeLock and admLock taken inside it,
 * so other code needing both must keep that order.
 */
#include "engine/core/snap_service.h"

#include <cstdio>
#include <cstring>

#include "engine/core/engine_messages.h"
#include "engine/core/hardware_init.h"
#include "engine/core/priority_manager.h"
#include "engine/hardware/hardware.h"
#include "engine/hardware/hardware_time.h"
#include "engine/runtime/log.h"
#include "engine/runtime/thread.h"

// gridPeriod counts tenths of a second, so 10 is a 1 s grid and 1 a 0.1 s grid; phaseOffset is in
// seconds. FmMultiCallClock picks a row by mask bit and copies its kind, so row k must hold kind
// k.
const FmSnapKindInfo SnapInfoByType[FM_SNAP_KINDS] = {
    {.kind = 0, .gridPeriod = 10, .phaseOffset = 0.0, .agcMargin = 1},
    {.kind = 1, .gridPeriod = 60, .phaseOffset = -0.5, .agcMargin = 1},
    {.kind = 2, .gridPeriod = 60, .phaseOffset = 0.72, .agcMargin = 1},
    {.kind = 3, .gridPeriod = 60, .phaseOffset = 1.02, .agcMargin = 1},
    {.kind = 4, .gridPeriod = 1, .phaseOffset = 0.0, .agcMargin = 0},
    {.kind = 5, .gridPeriod = 60, .phaseOffset = 0.6, .agcMargin = 1},
    {.kind = 6, .gridPeriod = 60, .phaseOffset = 0.0, .agcMargin = 0},
    {.kind = 7, .gridPeriod = 30, .phaseOffset = 0.0, .agcMargin = 0},
    {.kind = 8, .gridPeriod = 1, .phaseOffset = 0.68, .agcMargin = 1},
    {.kind = 9, .gridPeriod = 60, .phaseOffset = 1.0, .agcMargin = 1},
    {.kind = 10, .gridPeriod = 60, .phaseOffset = -0.12, .agcMargin = 1},
};

namespace {

int32_t WakeThread(VlThreadRecord* pThread)
{
    // A thread that does not exist counts as a successful wake.
    return pThread != nullptr ? VlThreadEventSignal(pThread) : 0;
}
int32_t WakeMaintenance(VlAgpsData* pData)
{
    return WakeThread(pData->threadMant);
}
int32_t WakeFlowManager(VlAgpsData* pData)
{
    return WakeThread(pData->threadFm);
}

void Notify(VlAgpsData* pData, int32_t code)
{
    gFmServiceOutput->sendNotification(pData, code);
}

// additionalDrift counts only while trackingByte is zero. The same sum feeds the start calculation
// and the AGC shift, so both convert seconds to ticks at one rate.
float StartDrift(const VlAgpsData* pData)
{
    const FmSnapRequest& r = pData->snapRequest;
    return pData->trackingByte != 0 ? r.clockDrift : r.clockDrift + r.additionalDrift;
}

// Looks at the kind inside the request, not pData->snapKind, which only selects how the start time
// is obtained.
bool AgcApplies(const VlAgpsData* pData)
{
    return pData->snapRequest.snapKind == 1 && pData->agcByte != 0;
}

void PowerUpWhenDown(VlAgpsData* pData)
{
    uint8_t down = 0;
    // A failed query is treated like a powered chip: no power-up is tried.
    if (VlHardwareIsPowerDown(pData->hardware, &down) >= 0 && down != 0) VlHardwarePowerUp();
}

// The engine time: the time messages set it from the communication threads.
void StampToEngineTime(VlAgpsData* pData)
{
    if (pData->startStampToEngineTime == 0) return;
    const VlAgpsLockScope lock(pData->service.timeLock);
    pData->engineTime = pData->snapRequest.startStamp;
}

VlHardwareTimeRef EngineTimeRef(VlAgpsData* pData)
{
    // Returns a copy, so the start calculation works on one consistent time and the lock is not
    // held during the hardware call.
    const VlAgpsLockScope lock(pData->service.timeLock);
    return pData->engineTime;
}

// The useful samples start on the grid point: the chip starts AGC-time
// earlier so that its gain has settled by then.
int32_t ApplyAgc(VlAgpsData* pData, float drift)
{
    if (!AgcApplies(pData)) return 0;
    FmSnapRequest& r = pData->snapRequest;
    uint32_t agcMs = 0;
    int32_t rc = VlHardwareAgcTime(pData->hardware, &agcMs, r.snapKind, r.normalisation);
    r.agcTimeMs = agcMs;
    if (rc >= 0 && agcMs != 0) {
        // Only the ticks move back; the GPS time of the stamp stays on the grid point. With 20 ms
        // of settling at 16368000 ticks per second and no drift, the chip starts 327360 ticks
        // earlier.
        rc = VlHardwareTimeHwAdd(pData->hardware, &r.startStamp.ticks, -static_cast<double>(agcMs) / 1000.0, drift);
    }
    return rc;
}

// Pairs with FmHighPriorityEnter: each return of FmRequestSnap after that call must pass through
// here, or the thread keeps its raised priority.
int32_t Leave(VlAgpsData* pData, int32_t rc)
{
    FmHighPriorityExit(pData);
    return rc;
}

}  // namespace

const FmServiceOutput kFmServiceOutputDefault = {
    .sendStatus = VlAgpsSendStatus,
    .sendNotification = VlAgpsSendNotification,
    .wakeMaintenance = WakeMaintenance,
    .wakeFlowManager = WakeFlowManager,
};
// Notify and FmWaitSnapCompletion call through this pointer without a null check, so a replacement
// table must fill the slots they use.
const FmServiceOutput* gFmServiceOutput = &kFmServiceOutputDefault;

void FmSortAidingList(AgpsAiding* pList)
{
    if (pList == nullptr) return;
    // The list holds 33 entries whatever its count says.
    const uint8_t count = static_cast<uint8_t>(pList->count < AGPS_AIDING_ENTRIES ? pList->count : AGPS_AIDING_ENTRIES);
    // Bubble sort: after pass i the last i + 1 entries are final. The sums are done in int, so a
    // count of 0 ends at once instead of wrapping.
    for (uint8_t i = 0; i + 1 < count; ++i) {
        for (uint8_t j = 0; j + 1 < count - i; ++j) {
            // The strict comparison keeps ties in order: elevations 100, 300, 200, 300 for
            // satellites 1 to 4 end as satellites 2, 4, 3, 1.
            if (pList->entries[j].elevation < pList->entries[j + 1].elevation) {
                const AgpsAidingEntry t = pList->entries[j];
                pList->entries[j] = pList->entries[j + 1];
                pList->entries[j + 1] = t;
            }
        }
    }
}

void FmSnapRequestToHardware(const FmSnapRequest* r, VlSnapRequest* pOut)
{
    std::memset(pOut, 0, sizeof(*pOut));
    pOut->snapKind = r->snapKind;
    pOut->snapMs = r->snapLength;
    pOut->blockMs = r->blockLength;
    pOut->startTick = r->startStamp.ticks;
    pOut->sampleBits = r->sampleSize;
    pOut->samplesPerMs = r->geometry.samplesPerMs;
    pOut->normalisation = r->normalisation;
    pOut->rangeGates = r->geometry.corr.rangeGates;
    pOut->timeSampleMs = r->geometry.corr.timeSampleMs;
    // The clamp lets callers use pOut->channelCount as a loop bound over either channel array. All
    // channel slots are copied below, even those past the count.
    pOut->channelCount = r->channelCount < FM_SNAP_CHANNELS ? r->channelCount : FM_SNAP_CHANNELS;
    for (uint32_t c = 0; c < FM_SNAP_CHANNELS; ++c) {
        const FmSnapChannel& in = r->channels[c];
        VlSnapChannel& out = pOut->channels[c];
        out.prn = in.prn;
        out.codePhaseChips = in.codePhase;
        out.rangeMigration = in.rangeMigration;
        out.normalisation = static_cast<uint32_t>(in.normalisation);
        out.codeNcoWord = in.codeNco;
    }
}

int32_t FmCallAiding(VlAgpsData* pData, uint8_t keepTracking, FmAidingHelper helper)
{
    if (pData == nullptr) return -1;
    // The predictions read the aiding manager's collections, which the
    // maintenance thread and the decoding jobs rewrite; the first-position
    // job predicts on the same tracking context.
    const VlAgpsLockScope lock(pData->admLock);
    if (keepTracking == 0) FmCreateTracking(pData);
    // No helper counts as success. A failing helper leaves the list unsorted, and FmRequestSnap
    // then does not start the chip.
    const int32_t rc = helper != nullptr ? helper(pData) : 0;
    if (rc >= 0) FmSortAidingList(&pData->snapRequest.aiding);
    return rc;
}

int32_t SnapFromHardware(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    const uint32_t mask = FM_SNAP_BUFFER_ALIGN - 1;
    // Rounding up adds 31, which would wrap a 32-bit address above 0xFFFFFFE0 to the bottom of
    // memory.
    if (pData->sampleBufferVirtual > ~mask || pData->sampleBufferPhysical > ~mask) return -8;
    // 0x1001 becomes 0x1020, so up to 31 bytes at the front of the buffer go unused. Both
    // addresses are rounded separately and name the same byte only if their low five bits agree.
    pData->snapBufferVirtual = (pData->sampleBufferVirtual + mask) & ~mask;
    pData->snapBufferPhysical = (pData->sampleBufferPhysical + mask) & ~mask;
    VlSnapRequest hw{};
    FmSnapRequestToHardware(&pData->snapRequest, &hw);
    const int32_t rc =
        VlHardwareSnapStart(pData->hardware, &hw, pData->snapBufferVirtual, pData->snapBufferPhysical, 0);
    if (rc == FM_HW_TIME_LOST) FmWakeupNotifHandler(pData);
    return rc;
}

int32_t FmCallSnap(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    const int32_t rc = SnapFromHardware(pData);
    if (rc < 0) Notify(pData, FM_NOTIFY_SNAP_START_FAILED);
    return rc;
}

int32_t FmRequestSnap(VlAgpsData* pData, uint8_t keepTracking, FmAidingHelper helper)
{
    if (pData == nullptr || pData->hardware == nullptr) return -1;
    // The SUPL thread reads the aiding list and the start stamp under this lock.
    const VlAgpsLockScope guard(pData->snapRequestLock);
    FmSnapRequest& r = pData->snapRequest;
    FmServiceState& s = pData->service;
    // The output thread reads the length from this atomic, because snapRequest may already be half
    // filled for the next capture.
    pData->requestedSnapLength.store(r.snapLength);
    const int32_t cleaned = VlHardwareCleanBeforeSnap(pData->hardware, r.clockDrift);
    FmHighPriorityEnter(pData);
    const float drift = StartDrift(pData);
    int32_t rc = 0;
    // A single capture computes its start stamp here; otherwise the stamp already in the request
    // is used, and only then does a failed clean-up end the call. Once the log flush is suspended,
    // each way out of this branch has to resume it.
    if (pData->snapKind == FM_SNAP_KIND_SINGLE) {
        VlLogFlushSuspend();
        PowerUpWhenDown(pData);
        const VlHardwareTimeRef ref = EngineTimeRef(pData);
        const uint8_t period = r.gridPeriod;
        const double offset = r.phaseOffset;
        // The longer margin makes up for the early chip start: with 20 ms of settling, 0.12 s
        // still leaves 0.1 s of lead.
        const double margin = AgcApplies(pData) ? FM_SNAP_MARGIN_AGC_S : FM_SNAP_MARGIN_S;
        rc = VlHardwareTimeCalcSnapStart(pData->hardware, &ref, &period, &offset, &margin, drift, &r.startStamp,
                                         &pData->snapStartDelayMs, 1, &s.captureStart);
        // Lost hardware time goes to recovery and is returned without a timing notification; the
        // caller has to request again.
        if (rc == FM_HW_TIME_LOST) {
            FmHardwareRecovery(pData, rc);
            VlLogFlushResume();
            return Leave(pData, FM_HW_TIME_LOST);
        }
        if (rc < 0) {
            if (rc == FM_HW_TIME_INVALID) pData->hardwareTimeInvalid = 1;
            Notify(pData, FM_NOTIFY_SNAP_TIMING_FAILED);
            VlLogFlushResume();
            return Leave(pData, rc);
        }
        // Must come before ApplyAgc, which moves the ticks away from the GPS time; the engine time
        // needs a stamp whose two halves agree.
        StampToEngineTime(pData);
        rc = ApplyAgc(pData, drift);
        if (rc < 0) {
            Notify(pData, FM_NOTIFY_SNAP_TIMING_FAILED);
            VlLogFlushResume();
            return Leave(pData, rc);
        }
        VlLogFlushResume();
    } else {
        if (cleaned < 0) return Leave(pData, cleaned);
        StampToEngineTime(pData);
        rc = ApplyAgc(pData, drift);
        if (rc < 0) return Leave(pData, rc);
    }
    // The helper has to run before the start, since SnapFromHardware copies the channels it filled
    // into the hardware request.
    rc = FmCallAiding(pData, keepTracking, helper);
    if (rc >= 0) rc = FmCallSnap(pData);
    return Leave(pData, rc);
}

int32_t FmWaitSnapCompletion(VlAgpsData* pData, uint32_t timeoutMs, uint32_t* pDataAddress, FmSnapRequest* pRequest,
                             uint32_t blockIndex)
{
    if (pData == nullptr || pRequest == nullptr || pDataAddress == nullptr) return -1;
    FmServiceState& s = pData->service;
    VlSnapRequest hw{};
    FmSnapRequestToHardware(pRequest, &hw);
    uint8_t problem = 0;
    int32_t rc = VlHardwareSnapWait(pData->hardware, &hw, timeoutMs, pDataAddress, blockIndex, &problem);
    // The wait writes the gains the chip used into the local hw copy, so they are carried back to
    // the caller's request here.
    if (rc >= 0 && pRequest->snapKind == 1 && pRequest->normalisation != 0) {
        for (uint32_t c = 0; c < hw.channelCount; ++c) {
            pRequest->channels[c].normalisation = static_cast<int32_t>(hw.channels[c].normalisation);
        }
    }
    if (rc == FM_HW_TIME_LOST) {
        FmWakeupNotifHandler(pData);
        return FM_HW_TIME_LOST;
    }
    // A cancelled capture delivered nothing: the first cancel only quiets
    // the recovery that follows, it is never taken as data.
    if (rc == FM_SNAP_CANCELLED && s.captureCancelled == 0) s.captureCancelled = 1;
    const FmSnapRequest& own = pData->snapRequest;
    // Rounds up so that a short last block counts: 100 ms in 40 ms blocks gives (100 + 39) / 40 =
    // 3.
    const uint32_t ownBlocks = own.blockLength != 0 ? (own.snapLength + own.blockLength - 1) / own.blockLength : 0;
    // With those numbers block 2 is the last: 2 * 40 is below 100, but 2 + 1 equals ownBlocks. The
    // product is taken in 64 bits so a large index cannot wrap. An unblocked or cancelled capture
    // is complete at once.
    const bool complete = pRequest->blockLength == 0 ||
                          static_cast<uint64_t>(blockIndex) * pRequest->blockLength >= pRequest->snapLength ||
                          s.captureCancelled == 1 || (own.blockLength != 0 && blockIndex + 1 == ownBlocks);
    if (complete) VlLogResume();
    if (pData->maintenanceWakeAfterCapture == 1 && pData->trackingByte == 0) {
        // Cleared before the wake, so one setting of the flag gives one wake.
        pData->maintenanceWakeAfterCapture = 0;
        gFmServiceOutput->wakeMaintenance(pData);
    }
    if (problem != 0) {
        const uint8_t* data =
            *pDataAddress != 0 ? static_cast<const uint8_t*>(VlHardwareDataPointer(*pDataAddress)) : nullptr;
        // The words stay zero when there is no data address, so the status text is still sent.
        uint32_t w[4] = {};
        if (data != nullptr) std::memcpy(w, data, sizeof(w));
        char text[VLAGPS_STATUS_TEXT_SIZE];
        std::snprintf(text, sizeof(text), "Snap Bytes Problem : 0x%08x  0x%08x  0x%08x  0x%08x", w[0], w[1], w[2],
                      w[3]);
        gFmServiceOutput->sendStatus(pData, text);
    }
    return rc;
}

int32_t FmMultiCallClock(VlAgpsData* pData)
{
    if (pData == nullptr || pData->hardware == nullptr) return -1;
    FmServiceState& s = pData->service;
    std::memset(s.scheduleKinds, 0, sizeof(s.scheduleKinds));
    std::memset(s.scheduleOrder, 0, sizeof(s.scheduleOrder));
    s.scheduleCount = 0;
    VlLogFlushSuspend();
    PowerUpWhenDown(pData);
    uint32_t n = 0;
    for (uint32_t k = 0; k < FM_SNAP_KINDS; ++k) {
        // Chosen kinds are packed without gaps: mask 0x5 puts kind 0 in slot 0 and kind 2 in slot
        // 1.
        if ((pData->multiSnapMask & (1u << k)) == 0) continue;
        const FmSnapKindInfo& row = SnapInfoByType[k];
        s.scheduleKinds[n] = row.kind;
        s.scheduleOrder[n] = row.kind;
        s.schedulePeriods[n] = row.gridPeriod;
        s.scheduleOffsets[n] = row.phaseOffset;
        s.scheduleMargins[n] = row.agcMargin == 1 && pData->agcByte != 0 ? FM_SNAP_MARGIN_AGC_S : FM_SNAP_MARGIN_S;
        ++n;
    }
    // Ends the list, so both arrays need one slot more than FM_SNAP_KINDS: mask 0x7FF fills slots
    // 0 to 10 and the end mark lands in 11.
    s.scheduleKinds[n] = FM_SNAP_KIND_SINGLE;
    s.scheduleOrder[n] = FM_SNAP_KIND_SINGLE;
    s.scheduleCount = n;
    const float drift = StartDrift(pData);
    // Reads the engine time anew on each call, so the retry after a recovery does not reuse the
    // earlier reference.
    auto calc = [&]() {
        const VlHardwareTimeRef ref = EngineTimeRef(pData);
        return VlHardwareTimeCalcSnapStart(pData->hardware, &ref, s.schedulePeriods, s.scheduleOffsets,
                                           s.scheduleMargins, drift, s.scheduleStamps, s.scheduleLeadMs, n,
                                           &s.captureStart);
    };
    auto fail = [&](int32_t rc) {
        if (rc == FM_HW_TIME_INVALID) pData->hardwareTimeInvalid = 1;
        Notify(pData, FM_NOTIFY_SNAP_TIMING_FAILED);
        VlLogFlushResume();
        return rc;
    };
    int32_t rc = calc();
    if (rc == FM_HW_TIME_LOST) {
        FmHardwareRecovery(pData, rc);
        VlLogFlushResume();
        return FM_HW_TIME_LOST;
    }
    if (rc == FM_HW_TIME_INVALID) return fail(rc);
    // Other errors get one recovery and one retry. The schedule slots and count are already filled
    // by then, so callers must go by the return code, not by scheduleCount.
    if (rc < 0) {
        const int32_t recovered = FmHardwareRecovery(pData, rc);
        if (recovered < 0) return fail(recovered);
        rc = calc();
        if (rc == FM_HW_TIME_LOST) {
            FmHardwareRecovery(pData, rc);
            VlLogFlushResume();
            return FM_HW_TIME_LOST;
        }
        if (rc < 0) return fail(rc);
    }
    VlLogFlushResume();
    return 0;
}
