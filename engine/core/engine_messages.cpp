/*
 * Carries the engine's output to its listeners by two routes. Status lines, notifications and test
 * data become one-message bundles for the communication manager. Fix results are merged with
 * satellite and measurement data into a history under the sharedResults lock, and the output
 * thread is then signalled. The service table lets the output side call back into the engine for
 * prediction, ephemeris checks and SNR correction. The history must be created before results can
 * be stored, and the record's communication manager and results lock must be set before that.
 */
#include "engine/core/engine_messages.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "engine/comm/comm_mgr.h"
#include "engine/core/nav_helpers.h"
#include "engine/core/results_list.h"
#include "engine/navigation/snap_time.h"
#include "engine/navigation/tracking_kalman.h"
#include "engine/runtime/lock.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/thread.h"

// While this is null, VlAgpsHandleResults ignores its recompute argument and starts from an empty
// satellite list.
VlAgpsPredictFn gVlAgpsPredictForResults = nullptr;

// The bundle refers to the caller's payload by pointer, so the payload must stay alive for the
// whole call.
int32_t FmSendMessage(VlCommMgr* pMgr, uint16_t messageType, const void* payload)
{
    VlCommMessageBundle bundle{};
    bundle.count = 1;
    bundle.messages[0].id = messageType;
    VlTimeSystemGet(&bundle.messages[0].time);
    bundle.messages[0].payload = payload;
    return VlCommMgrSend(pMgr, &bundle, nullptr);
}

namespace {

int32_t SendText(VlAgpsData* pData, const char* text)
{
    return FmSendMessage(pData->commMgr, VL_MSG_STATUS, text);
}

}  // namespace

namespace {

// At most two status sentences in any 100 ms, whichever threads send them: a
// burst (the adoptions of one pass, a fix with the start of its mode) goes
// out spaced, in order, and none is dropped.
constexpr uint32_t kStatusPairSpacingMs = 105;  // the markers count whole ms
// Held through the sleep and the send, so a second thread waits its turn and the sentences keep
// their order.
std::mutex gStatusPace;
// Markers of the last two sentences, the older one first.
VlTimeMarker gStatusSent[2] = {};
// Stops at 2; it only tells whether both markers are real yet.
uint32_t gStatusCount = 0;

}  // namespace

int32_t VlAgpsSendStatus(VlAgpsData* pData, const char* text)
{
    if (pData == nullptr) return -1;
    const std::lock_guard<std::mutex> paced(gStatusPace);
    VlTimeMarker marker = 0;
    VlTimeGetMarker(&marker);
    if (gStatusCount >= 2) {
        // Measured from the sentence before last, so two may go out back to back and the third
        // waits. Sent at 0 and 10 ms, a third at 20 ms has age 20 and sleeps 85 ms.
        const uint32_t age = marker - gStatusSent[0];
        if (age < kStatusPairSpacingMs) {
            VlTimeSleep((kStatusPairSpacingMs - age) * 1000);
            // Read again after the sleep, so both the stored marker and the one in the text show
            // when the sentence really leaves.
            VlTimeGetMarker(&marker);
        }
    }
    gStatusSent[0] = gStatusSent[1];
    gStatusSent[1] = marker;
    if (gStatusCount < 2) ++gStatusCount;
    char buffer[VLAGPS_STATUS_TEXT_SIZE];
    // A null text becomes an empty one. snprintf cuts at the buffer size, so an overlong text
    // loses its end, marker included.
    std::snprintf(buffer, sizeof(buffer), "%s,%u", text != nullptr ? text : "", static_cast<unsigned>(marker));
    return SendText(pData, buffer);
}

int32_t VlAgpsSendNotification(VlAgpsData* pData, int32_t code)
{
    if (pData == nullptr) return -1;
    // Test mode swallows the notification and reports success.
    if (pData->testMode != 0) return 0;
    const int32_t value = code;
    return FmSendMessage(pData->commMgr, VL_MSG_NOTIFICATION, &value);
}

// Uses the status message type too, but ends in a bare comma instead of a marker and does not take
// part in the pacing.
int32_t VlAgpsSendTestData(VlAgpsData* pData, const char* text)
{
    if (pData == nullptr) return -1;
    char buffer[VLAGPS_STATUS_TEXT_SIZE];
    std::snprintf(buffer, sizeof(buffer), "%s,", text != nullptr ? text : "");
    return SendText(pData, buffer);
}

// Sends nothing, despite its name: the value is only stored in the record.
int32_t VlAgpsSendSuplFlag(VlAgpsData* pData, uint8_t value)
{
    if (pData == nullptr) return -1;
    pData->powerOnPending = value;
    return 0;
}

// Given entries win over local ones of the same PRN, and new PRNs are appended: local 3, 7 with
// given 7, 9 becomes 3, the given 7, 9. The local count must be within its array on entry.
void VlAgpsMergeSatList(AgpsAiding* pLocal, const AgpsAiding* pGiven)
{
    if (pLocal == nullptr || pGiven == nullptr) return;
    // Bounds the loop by the array size, whatever count the caller's list claims.
    const uint32_t given = pGiven->count < AGPS_AIDING_ENTRIES ? pGiven->count : AGPS_AIDING_ENTRIES;
    for (uint32_t i = 0; i < given; ++i) {
        const AgpsAidingEntry& e = pGiven->entries[i];
        bool replaced = false;
        for (uint32_t j = 0; j < pLocal->count; ++j) {
            if (pLocal->entries[j].prn == e.prn) {
                pLocal->entries[j] = e;
                replaced = true;
                break;
            }
        }
        // A full list takes no new PRN, but entries already in it are still replaced.
        if (!replaced && pLocal->count <= AGPS_AIDING_MAX_COUNT - 1) pLocal->entries[pLocal->count++] = e;
    }
}

int32_t VlAgpsHandleResults(VlAgpsData* pData, RawResults* pMeasurements, const NavFixRecord* pFix,
                            const AgpsAiding* pSatellites, uint8_t recompute)
{
    if (pData == nullptr) return -1;
    AgpsAiding local{};
    if (recompute != 0 && gVlAgpsPredictForResults != nullptr) gVlAgpsPredictForResults(pData, &local);
    // The prediction's count is bounded before the merge, which indexes and appends by it.
    if (local.count > AGPS_AIDING_MAX_COUNT) local.count = AGPS_AIDING_MAX_COUNT;
    VlAgpsMergeSatList(&local, pSatellites);

    // Extra measurements go into the caller's own list, so it sees them too. They are cleared
    // afterwards, so that they are reported with one result only.
    if (pMeasurements != nullptr && pData->trackingByte == 1 && pData->extraMeasureCount != 0) {
        for (uint32_t i = 0; i < pData->extraMeasureCount && i < VLAGPS_EXTRA_MEASURES; ++i) {
            if (pMeasurements->count >= VL_RAW_RESULTS_MAX) break;
            pMeasurements->measurements[pMeasurements->count++] = pData->extraMeasures[i];
        }
        pData->extraMeasureCount = 0;
        std::memset(pData->extraMeasures, 0, sizeof(pData->extraMeasures));
    }

    VlNavOutput* o = pData->navOutput;
    // Without a history rc stays -1 and storing is skipped, yet the output thread can still be
    // signalled below, and rc then becomes the signal's result.
    int32_t rc = o != nullptr && o->history != nullptr ? VlLock(o->sharedResults) : -1;
    if (rc >= 0) {
        // The history is not a ring: when full it is wiped and filling starts again at entry 0.
        if (o->fillIndex >= static_cast<int8_t>(VLAGPS_NAV_HISTORY_ENTRIES)) {
            std::memset(o->history, 0, VLAGPS_NAV_HISTORY_BYTES);
            o->fillIndex = 0;
        }
        NavInfoHistoryEntry& e = o->history[o->fillIndex < 0 ? 0 : o->fillIndex];
        e.satellites = local;
        // A null measurement list or fix leaves that part of the entry as it was.
        if (pMeasurements != nullptr) e.measurements = *pMeasurements;
        if (pFix != nullptr) e.fix = *pFix;
        VlTimeGetMarker(&e.marker);
        VlTimeSystemGet(&e.systemTime);
        // A negative index stands for an empty history: the entry went to 0 above, and the index
        // becomes 1.
        if (o->fillIndex < 0) o->fillIndex = 0;
        ++o->fillIndex;
        // The record's copy of the index is updated under the same lock as the history.
        pData->historyFillIndex = static_cast<uint32_t>(o->fillIndex);
        rc = VlLockRelease(o->sharedResults);
    }
    // Signalled after the lock is released, so the woken thread need not wait for it. While
    // firstFixPending is set, results are stored without waking the thread.
    if (pData->firstFixPending == 0 && pData->threadOtpt != nullptr) rc = VlThreadEventSignal(pData->threadOtpt);
    return rc;
}

int32_t VlAgpsResultHistoryClear(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    VlNavOutput* o = pData->navOutput;
    // A history not created yet counts as already clear.
    if (o == nullptr || o->history == nullptr) return 0;
    const int32_t rc = VlLock(o->sharedResults);
    std::memset(o->history, 0, VLAGPS_NAV_HISTORY_BYTES);
    o->fillIndex = 0;
    // Both indexes return to 0 together, so the next result goes into entry 0.
    pData->historyFillIndex = 0;
    if (rc >= 0) VlLockRelease(o->sharedResults);
    return 0;
}

namespace {

int32_t ServiceSendStatus(void* engine, const char* text)
{
    return VlAgpsSendStatus(static_cast<VlAgpsData*>(engine), text);
}

// The last real fix carried on for the seconds without a new result, at its
// velocity.
int32_t ServiceExtrapolate(void* engine, NavFixRecord* pFix, double seconds, const AgpsTime* /*pOutputTime*/)
{
    auto* p = static_cast<VlAgpsData*>(engine);
    if (p == nullptr || pFix == nullptr || p->navOutputPad == nullptr) return -1;
    // The start position is copied out because the same pFix is also handed to the call. The
    // scratch size must match the one VlAgpsResultHistoryCreate allocated for navOutputPad.
    const double at[3] = {pFix->ecefX, pFix->ecefY, pFix->ecefZ};
    return TrackPredictNonKalmanStateUpdate2(static_cast<uint8_t*>(p->navOutputPad), TrackingPredictionMemSize(), at,
                                             seconds, pFix, 0, pFix->satsUsed);
}

// 1 when the aiding data manager holds a valid ephemeris of the PRN at the
// time (the satellites the status line "EPH sow" lists).
int32_t ServiceEphemerisValid(void* engine, uint8_t prn, const AgpsTime* pTime)
{
    auto* p = static_cast<VlAgpsData*>(engine);
    if (p == nullptr || pTime == nullptr || p->adm == nullptr) return 0;
    // Held until the return, because the collection is used through a pointer obtained from the
    // manager.
    const VlAgpsLockScope aiding(p->admLock);
    void* pCollection = nullptr;
    if (AdmGetDataPtr(p->adm, VL_AIDING_TYPE_EPHEMERIS, &pCollection) < 0 || pCollection == nullptr) return 0;
    return IsSatelliteValidByEphemeris(p->adm, static_cast<const VlAgpsEphemerisCollection*>(pCollection), *pTime, prn);
}

// A non-coherent strip sum of 18-ms blocks (not aligned to the data bits)
// reads below one of 20-ms blocks, which the factor table is made for: the
// shorter block (10 log10(20 / 18) = 0.46 dB), and the bit edges: one falls
// inside 9 blocks in 10, half of them a sign change that leaves (1 - 2x)^2 of
// the power at x along the block, a third on average, so 0.55 + 0.45 / 3 =
// 0.70 of the power remains: 1.55 dB.
constexpr float kUnalignedBlockDb = 2.0f;

bool UnalignedBlocks(const SVDataCoarse* m)
{
    // True for whole 18-ms blocks only: 162 ms qualifies, while 180 ms is also a multiple of 20
    // and does not.
    return m != nullptr && m->kind == VL_MEASURE_KIND_OTHER && m->integrationMs > 0 && m->integrationMs % 20 != 0 &&
           m->integrationMs % 18 == 0;
}

// The correction that makes a measurement's SNR the C/N0 the satellite
// report carries: the table's, plus what blocks across bit edges lose.
float ServiceSnrFactor(void* /*engine*/, const SVDataCoarse* pMeasure, uint32_t integrationMs)
{
    // The measurement may be null as far as the block test is concerned, which then adds nothing.
    return CalculateSNRfactor(pMeasure, static_cast<int32_t>(integrationMs)) +
           (UnalignedBlocks(pMeasure) ? kUnalignedBlockDb : 0.0f);
}

uint16_t ServiceSnapLength(void* engine)
{
    return static_cast<uint16_t>(static_cast<VlAgpsData*>(engine)->requestedSnapLength.load());
}

}  // namespace

// The engine argument of these functions is the record that VlAgpsResultHistoryCreate stores in
// the output's engine field.
const VlNavOutputServices gVlAgpsNavOutputServices = {
    .extrapolate = ServiceExtrapolate,
    .ephemerisValid = ServiceEphemerisValid,
    .snrFactor = ServiceSnrFactor,
    .sendStatus = ServiceSendStatus,
    .snapLength = ServiceSnapLength,
    .multiSnapPending = nullptr,
};

int32_t VlAgpsResultHistoryCreate(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    // A failed allocation returns at once and leaves the earlier ones in the record, where
    // VlAgpsResultHistoryDestroy frees them.
    int32_t rc = VlMemoryAllocateEx(&pData->navOutput, sizeof(VlNavOutput), "FM", "navOutput", __FILE__, __LINE__);
    if (rc < 0) return rc;
    rc = VlMemoryAllocateEx(&pData->navInfoHistory, VLAGPS_NAV_HISTORY_BYTES, "FM", "navInfoHistory", __FILE__,
                            __LINE__);
    if (rc < 0) return rc;
    rc = VlMemoryAllocateEx(&pData->navOutputPad, TrackingPredictionMemSize(), "FM", "navOutputPad", __FILE__,
                            __LINE__);
    if (rc < 0) return rc;
    VlNavOutput* o = pData->navOutput;
    o->engine = pData;
    o->services = &gVlAgpsNavOutputServices;
    // The manager and lock pointers are copied now; changing them in the record later does not
    // reach the output.
    o->commMgr = pData->commMgr;
    o->sharedResults = pData->sharedResultsLock;
    o->history = static_cast<NavInfoHistoryEntry*>(pData->navInfoHistory);
    rc = VlNavOutputInit(o);
    o->priorityLevel = pData->outputThreadPriority;
    // A depth of 0 means not configured and leaves the value that stands after VlNavOutputInit.
    if (pData->outputDepth != 0) o->depthSeconds = pData->outputDepth;
    pData->historyFillIndex = 0;
    return rc;
}

// Each pointer is tested on its own, so a partly created history can be destroyed too. The
// output's history field points into navInfoHistory, so nothing may use the output once this runs.
int32_t VlAgpsResultHistoryDestroy(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    if (pData->navInfoHistory != nullptr) VlMemoryFreeEx(&pData->navInfoHistory, __FILE__, __LINE__);
    if (pData->navOutput != nullptr) VlMemoryFreeEx(&pData->navOutput, __FILE__, __LINE__);
    if (pData->navOutputPad != nullptr) VlMemoryFreeEx(&pData->navOutputPad, __FILE__, __LINE__);
    return 0;
}
