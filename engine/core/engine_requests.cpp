/*
 * Answers property get and set requests, asks the network for time and position, and keeps the
 * masks of aiding data still to be downloaded. The FmUpdateReq functions ask the aiding manager
 * what needs an update, record the kind in downloadRequestMask and, except for the ionosphere, the
 * satellites in a mask of their own; IsSatReq and IsSatTlmReq read two of those back. Manager
 * lookups run under admLock. The VlAiding refresh callbacks make no lookup and only raise a bit in
 * skyDownloadRequest. The remaining functions switch test, start, mode and idle state.
 */
#include "engine/core/engine_requests.h"

#include <cstring>

#include "engine/aiding/adm.h"
#include "engine/comm/comm_mgr.h"
#include "engine/core/agps_init.h"
#include "engine/core/engine_messages.h"
#include "engine/core/property_tree.h"
#include "engine/runtime/context.h"
#include "engine/runtime/event.h"
#include "engine/runtime/lock.h"
#include "engine/runtime/log.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/thread.h"
#include "engine/runtime/variant.h"

namespace {

// The kType values select what the aiding manager looks up, and the kSky values are the bits put
// into the download masks. The first three pairs are equal in number; kSkyTlm goes with
// VL_AIDING_TYPE_TLM instead.
constexpr uint32_t kTypeAlmanac = 1;
constexpr uint32_t kTypeEphemeris = 2;
constexpr uint32_t kTypeIonosphere = 4;
constexpr uint32_t kSkyAlmanac = 1;
constexpr uint32_t kSkyEphemeris = 2;
constexpr uint32_t kSkyIonosphere = 4;
constexpr uint32_t kSkyTlm = 0x400;

// The sensitivity switch's remembered pair (process-wide; one PROP-SET of
// the snap duration at a time).
struct SnapDurationMemory {
    // True only after the period was read successfully; it also marks that a change away from the
    // high-sensitivity duration has something to restore.
    bool periodKept;
    uint16_t period;
    // Kept apart from periodKept because the second read can fail alone; the restore then leaves
    // the bits server setting as it is.
    bool bitsKept;
    uint8_t useBitsServer;
};
SnapDurationMemory gSnapMemory{};

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

int32_t SendProperty(VlAgpsData* p, const char* path, const VlVariant* pValue)
{
    // Test mode returns 0 without sending, and both callers ignore the result, so neither test
    // mode nor a failed send changes what a get returns.
    if (p->testMode != 0) return 0;
    VlCommPropertyMsg msg{};
    msg.path = path;
    msg.pValue = pValue;
    msg.text = *pValue;
    return FmSendMessage(p->commMgr, VL_MSG_PROPERTY, &msg);
}

int32_t SetU16(VlAgpsData* p, const char* path, uint16_t value)
{
    VlVariant v{};
    v.type = VL_VARIANT_U16;
    v.value.u16 = value;
    return VlApiGpsPropertySet(p, path, &v);
}

int32_t SetBool(VlAgpsData* p, const char* path, uint8_t value)
{
    VlVariant v{};
    v.type = VL_VARIANT_BOOL;
    v.value.boolean = value != 0 ? 1 : 0;
    return VlApiGpsPropertySet(p, path, &v);
}

// Finds the engine record through the "AGPS" context, so the refresh callbacks can ignore their
// own arguments. The result is the context lookup's: a non-negative result with a null record sets
// no bit.
int32_t OrSkyDownload(uint32_t bit)
{
    VlAgpsData* p = nullptr;
    const int32_t rc = VlContextGet("AGPS", &p);
    if (rc >= 0 && p != nullptr) p->skyDownloadRequest.fetch_or(bit);
    return rc;
}

}  // namespace

// Tries the path as a single value first. Only the error -25 leads on to the sub-tree; every other
// error goes straight back to the caller, with no answer sent and lastCommand unchanged.
int32_t VlAgpsHandleNewPropGetRequest(void* context, uint32_t /*messageId*/, uint32_t /*messageClass*/,
                                      const void* payload)
{
    const VlCommPropertyMsg* pReq = static_cast<const VlCommPropertyMsg*>(payload);
    if (context == nullptr || pReq == nullptr || pReq->path == nullptr) return -1;
    VlAgpsData* p = Rec(context);
    VlVariant value{};
    int32_t rc = VlApiGpsPropertyGet(p, pReq->path, &value);
    if (rc >= 0) {
        SendProperty(p, pReq->path, &value);
        p->lastCommand = VLAGPS_LAST_REQUEST_PROP_GET;
        return rc;
    }
    if (rc != -25) return rc;
    // A table: answer with its sub-tree as text.
    char* buffer = nullptr;
    rc = VlMemoryAllocateEx(&buffer, VLAGPS_PROPERTY_SUBTREE_SIZE, "fm", "get properties subtree", __FILE__, __LINE__);
    if (rc < 0) return rc;
    uint32_t length = 0;
    // Paths under HARDWARE are read from the hardware object.
    void* serializeContext = std::strncmp(pReq->path, "HARDWARE", 8) == 0 ? static_cast<void*>(p->hardware) : p;
    {
        // The inner braces end the settings guard before the answer is sent, so it covers only the
        // walk through the tree.
        VlAgpsSettingsGuard guard(p);
        rc = VlPropertySerialize(gVorlane, pReq->path, 0, buffer, VLAGPS_PROPERTY_SUBTREE_SIZE, &length,
                                 serializeContext);
    }
    if (rc >= 0) {
        VlVariant text{};
        text.type = VL_VARIANT_TEXT;
        // The variant holds only a pointer to the buffer, so the buffer may be freed only after
        // SendProperty has returned.
        text.value.text = buffer;
        SendProperty(p, pReq->path, &text);
        p->lastCommand = VLAGPS_LAST_REQUEST_PROP_GET;
        rc = 0;
    }
    VlMemoryFreeEx(&buffer, __FILE__, __LINE__);
    return rc;
}

int32_t VlAgpsHandleNewPropSetRequest(void* context, uint32_t /*messageId*/, uint32_t /*messageClass*/,
                                      const void* payload)
{
    const VlCommPropertyMsg* pReq = static_cast<const VlCommPropertyMsg*>(payload);
    if (context == nullptr || pReq == nullptr || pReq->path == nullptr || pReq->pValue == nullptr) return -1;
    VlAgpsData* p = Rec(context);
    // Set before the write is tried, so a rejected set also counts as the last request, whereas a
    // get counts only once it has been read.
    p->lastCommand = VLAGPS_LAST_REQUEST_PROP_SET;
    int32_t rc = VlApiGpsPropertySet(p, pReq->path, pReq->pValue);
    if (rc < 0 || std::strcmp(pReq->path, VLAGPS_SNAP_DURATION_PATH) != 0) return rc;

    // The value as given: the active copy changes only at the next pass.
    VlVariant duration{};
    duration.type = VL_VARIANT_U16;
    // A value that does not convert to 16 bits leaves the period and the bits server alone; the
    // caller still gets the result of the write, which has already succeeded.
    if (VlVariantConvert(pReq->pValue, &duration) < 0) return rc;
    if (duration.value.u16 == VLAGPS_HIGH_SENSITIVITY_SNAP_MS) {
        // A second 1280 keeps the user's period remembered by the first: it
        // would otherwise remember the 60 set here and lose the user's.
        if (!gSnapMemory.periodKept) {
            VlVariant v{};
            if (VlApiGpsPropertyGet(p, "CONFIG/TRACKING/PERIOD", &v) >= 0) {
                gSnapMemory.period = v.value.u16;
                gSnapMemory.periodKept = true;
            }
            VlVariant b{};
            if (VlApiGpsPropertyGet(p, "CONFIG/DEBUG/USE-BITS-SERVER", &b) >= 0) {
                gSnapMemory.useBitsServer = b.value.boolean != 0 ? 1 : 0;
                gSnapMemory.bitsKept = true;
            }
        }
        VlVariant cycle{};
        if (VlApiGpsPropertyGet(p, "CONFIG/OUTPUT-SCHEDULER/SATELLITES-INFO-CYCLE", &cycle) >= 0) {
            // The bits server is switched on only if the period was accepted. Failures here are
            // not reported, as the handler returns the result of the duration's own write.
            if (SetU16(p, "CONFIG/TRACKING/PERIOD", 60) >= 0) SetBool(p, "CONFIG/DEBUG/USE-BITS-SERVER", 1);
        }
        return rc;
    }
    // Any other duration undoes the switch. With a period of 10, a first 1280 remembers 10 and
    // sets 60, a second 1280 still remembers 10, and a following 512 puts 10 back. The memory is
    // then emptied even if the restore failed, so a further 512 changes nothing here.
    if (gSnapMemory.periodKept) {
        if (SetU16(p, "CONFIG/TRACKING/PERIOD", gSnapMemory.period) >= 0 && gSnapMemory.bitsKept) {
            SetBool(p, "CONFIG/DEBUG/USE-BITS-SERVER", gSnapMemory.useBitsServer);
        }
        gSnapMemory = SnapDurationMemory{};
    }
    return rc;
}

// The memory is process-wide and outlives an engine record, so a period remembered in one test
// would otherwise be restored in the next.
void VlAgpsSnapDurationForgetForTest()
{
    gSnapMemory = SnapDurationMemory{};
}

namespace {

// Time and position are asked of the network only while it is there: with
// nobody to answer, the unsent request is no failure of the pass that asks.
bool NetworkRequestsOff(const VlAgpsData* pData)
{
    return pData->testMode != 0 || pData->active.networkAvailable == 0;
}

}  // namespace

// A result of 0 does not prove that a request went out: it is also returned when test mode or a
// missing network suppresses it.
int32_t VlAgpsRequestTime(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    if (NetworkRequestsOff(pData)) return 0;
    // The bundle points to the request and the request to this record. All three are locals, so
    // these pointers are valid only until this function returns.
    VlAgpsTimeRequestRecord record{};
    VlTimeSystemGet(&record.time);
    record.uncertainty = VLAGPS_TIME_REQUEST_UNCERTAINTY;
    const VlAgpsTimeRequest request{.kind = 1, .pTime = &record};
    VlCommMessageBundle bundle{};
    bundle.count = 1;
    bundle.messages[0].id = VlMsgRequestId(VL_MSG_TIME);
    VlTimeSystemGet(&bundle.messages[0].time);
    bundle.messages[0].payload = &request;
    return VlCommMgrSend(pData->commMgr, &bundle, nullptr);
}

// Has the same gate as the time request, but the payload keeps its default values; the time is
// stamped on the message alone.
int32_t VlAgpsRequestPosition(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    if (NetworkRequestsOff(pData)) return 0;
    const VlAgpsPositionRequest request{};
    VlCommMessageBundle bundle{};
    bundle.count = 1;
    bundle.messages[0].id = VlMsgRequestId(VL_MSG_POSITION);
    VlTimeSystemGet(&bundle.messages[0].time);
    bundle.messages[0].payload = &request;
    return VlCommMgrSend(pData->commMgr, &bundle, nullptr);
}

// Asks about all 32 PRNs, not only the predicted ones. If PRNs 1 and 32 need an update, the mask
// becomes 0x80000001. A failed lookup counts as not needed, and the result is that of PRN 32
// alone. With the disable bit set, the masks stay as they were.
int32_t FmUpdateReqAlmanacFlags(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    if ((pData->active.aidingDisable & 0x1) != 0) return 0;
    AgpsTime now{};
    VlTimeSystemGet(&now);
    int32_t rc = 0;
    uint32_t needed = 0;
    // The maintenance thread stores the almanac under this lock.
    const VlAgpsLockScope lock(pData->admLock);
    for (uint32_t prn = 1; prn <= 32; ++prn) {
        uint32_t out = 0;
        rc = AdmIsUpdateRequired(pData->adm, kTypeAlmanac, &now, &out, 1u << (prn - 1));
        if (rc >= 0 && out != 0) {
            needed |= 1u << (prn - 1);
            pData->downloadRequestMask |= kSkyAlmanac;
        }
    }
    // One store: a job reading the mask never sees the rebuild half done.
    pData->almanacRequestMask.store(needed);
    return rc;
}

namespace {

// Satellites of the current prediction list (those above the horizon).
uint32_t PredictedSatellites(const VlAgpsData* pData)
{
    const AgpsAiding& list = pData->snapRequest.aiding;
    uint32_t mask = 0;
    // The count is held to the array size as well, so a larger count cannot read past the entries.
    for (uint32_t i = 0; i < list.count && i < AGPS_AIDING_ENTRIES; ++i) {
        const uint8_t prn = list.entries[i].prn;
        // PRN 12 sets bit 11, 0x800. The range check matters because PRN 0 or one above 32 would
        // shift by an amount that is undefined for a 32-bit value.
        if (prn >= 1 && prn <= 32) mask |= 1u << (prn - 1);
    }
    return mask;
}

// Per satellite: whether the manager wants the type updated. The last
// lookup's result; *pNeeded the satellites of `among` that need it.
int32_t UpdateRequiredAmong(VlAgpsData* pData, uint32_t type, uint32_t among, uint32_t* pNeeded)
{
    AgpsTime now{};
    VlTimeSystemGet(&now);
    int32_t rc = 0;
    *pNeeded = 0;
    // Held over the whole loop, so no store made under this lock can fall between two satellites'
    // answers.
    const VlAgpsLockScope lock(pData->admLock);
    for (uint32_t prn = 1; prn <= 32; ++prn) {
        const uint32_t bit = 1u << (prn - 1);
        // Satellites outside the given set are never looked up; an empty set therefore yields 0
        // and an empty result mask.
        if ((among & bit) == 0) continue;
        uint32_t out = 0;
        rc = AdmIsUpdateRequired(pData->adm, type, &now, &out, bit);
        if (rc >= 0 && out != 0) *pNeeded |= bit;
    }
    return rc;
}

}  // namespace

// Sets three flags per satellite, one for each subframe index. A satellite needing no update, or
// no longer predicted, loses all three; one that needs it and has none pending gets all three. If
// PRN 5 has index 0 cleared but 1 and 2 still set, nothing changes, so index 0 is not requested
// again.
int32_t FmUpdateReqEphemerisFlags(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    if ((pData->active.aidingDisable & kTypeEphemeris) != 0) return 0;
    const uint32_t visible = PredictedSatellites(pData);
    uint32_t needed = 0;
    const int32_t rc = UpdateRequiredAmong(pData, kTypeEphemeris, visible, &needed);
    for (uint8_t prn = 1; prn <= 32; ++prn) {
        const uint32_t bit = 1u << (prn - 1);
        bool pending = false;
        for (uint32_t k = 0; k < 3; ++k) pending = pending || (pData->subframeRequestMask[k].load() & bit) != 0;
        if ((needed & bit) == 0) {
            for (uint32_t k = 0; k < 3; ++k) VlAgpsReqFlagForSatSet(pData, prn, k, 0);
        } else if (!pending) {
            // A satellite part-way through keeps the subframes still missing.
            for (uint32_t k = 0; k < 3; ++k) VlAgpsReqFlagForSatSet(pData, prn, k, 1);
        }
    }
    if (needed != 0) pData->downloadRequestMask |= kSkyEphemeris;
    return rc;
}

int32_t FmUpdateReqTlmFlags(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    if ((pData->active.aidingDisable & kSkyTlm) != 0) return 0;
    const uint32_t visible = PredictedSatellites(pData);
    uint32_t needed = 0;
    const int32_t rc = UpdateRequiredAmong(pData, VL_AIDING_TYPE_TLM, visible, &needed);
    // With a single flag per satellite there is no part-way state to keep, so each flag is simply
    // rewritten; satellites no longer predicted are cleared.
    for (uint8_t prn = 1; prn <= 32; ++prn) VlAgpsReqTlmFlagForSatSet(pData, prn, (needed & (1u << (prn - 1))) != 0);
    if (needed != 0) pData->downloadRequestMask |= kSkyTlm;
    return rc;
}

int32_t FmUpdateReqIonosphereFlags(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    // Both bits, 0x4 and 0x1000, must be set to skip the update; with just one of them it goes on.
    if ((pData->active.aidingDisable & 0x1004) == 0x1004) return 0;
    AgpsTime now{};
    VlTimeSystemGet(&now);
    uint32_t out = 0;
    int32_t rc = 0;
    {
        const VlAgpsLockScope lock(pData->admLock);
        // A single lookup with all 32 satellite bits set takes the place of the loop per
        // satellite.
        rc = AdmIsUpdateRequired(pData->adm, kTypeIonosphere, &now, &out, 0xFFFFFFFFu);
    }
    VlUtcGpsTime utc{};
    // The UTC record must also be present and not from an earlier week. If the current week is
    // 2300 and the record says 2299, the download is requested even when the manager wants no
    // update or its lookup failed. With a valid record, a failed lookup requests nothing.
    const bool utcValid = VlTimeUtcGpsGet(&utc) >= 0 && utc.week != 0 && utc.week >= now.week;
    if (utcValid && (rc < 0 || out == 0)) return rc;
    pData->ionosphereDownload = 1;
    pData->downloadRequestMask |= kSkyIonosphere;
    return rc;
}

// The subframe is an index from 0 to 2 into the masks. Bits change by fetch_or and fetch_and, so a
// simultaneous change to another satellite's bit in the same mask is not lost.
int32_t VlAgpsReqFlagForSatSet(VlAgpsData* pData, uint8_t prn, uint32_t subframe, uint8_t flag)
{
    if (pData == nullptr || prn < 1 || prn > 32 || subframe > 2) return -1;
    const uint32_t bit = 1u << (prn - 1);
    if (flag != 0) {
        pData->subframeRequestMask[subframe].fetch_or(bit);
    } else {
        pData->subframeRequestMask[subframe].fetch_and(~bit);
    }
    return 0;
}

// Arguments out of range also give 0, so the caller cannot tell them from a satellite that is not
// requested.
int32_t IsSatReq(VlAgpsData* pData, uint8_t prn, uint32_t subframe)
{
    if (pData == nullptr || prn < 1 || prn > 32 || subframe > 2) return 0;
    return (pData->subframeRequestMask[subframe] & (1u << (prn - 1))) != 0 ? 1 : 0;
}

int32_t VlAgpsReqTlmFlagForSatSet(VlAgpsData* pData, uint8_t prn, uint8_t flag)
{
    if (pData == nullptr || prn < 1 || prn > 32) return -1;
    const uint32_t bit = 1u << (prn - 1);
    if (flag != 0) {
        pData->tlmRequestMask.fetch_or(bit);
    } else {
        pData->tlmRequestMask.fetch_and(~bit);
    }
    return 0;
}

int32_t IsSatTlmReq(VlAgpsData* pData, uint8_t prn)
{
    if (pData == nullptr || prn < 1 || prn > 32) return 0;
    return (pData->tlmRequestMask & (1u << (prn - 1))) != 0 ? 1 : 0;
}

int32_t VlAidingEphemerisRefresh(void* /*pData*/, const AgpsTime* /*pNow*/)
{
    return OrSkyDownload(kSkyEphemeris);
}
int32_t VlAidingIonosphereRefresh(void* /*pData*/, const AgpsTime* /*pNow*/)
{
    return OrSkyDownload(kSkyIonosphere);
}
// Raises the same bit as the ephemeris refresh, so a reader of the mask cannot tell which of the
// two asked.
int32_t VlAidingBitsRefresh(void* /*pData*/, const AgpsTime* /*pNow*/)
{
    return OrSkyDownload(kSkyEphemeris);
}
int32_t VlAidingTlmRefresh(void* /*pData*/, const AgpsTime* /*pNow*/)
{
    return OrSkyDownload(kSkyTlm);
}
int32_t VlAidingAlmanacRefresh(void* /*pData*/, const AgpsTime* /*pNow*/)
{
    return OrSkyDownload(kSkyAlmanac);
}

// Any nonzero mode suppresses property answers and the time and position requests, which then
// return 0 as if they had succeeded.
int32_t VlAgpsSetTestMode(VlAgpsData* pData, uint32_t mode)
{
    if (pData == nullptr) return -1;
    pData->testMode = mode;
    return 0;
}

int32_t VlAgpsResetTestMode(VlAgpsData* pData)
{
    return VlAgpsSetTestMode(pData, 0);
}

int32_t VlAgpsSetStartMode(VlAgpsData* pData, uint32_t mode)
{
    if (pData == nullptr) return -1;
    pData->startMode = mode;
    VL_LOG(VLLOG_DEBUG2, VLLOG_SUBSYS_FM, "VlAgpsSetStartMode, mode %d ", static_cast<int>(mode));
    return 0;
}

int32_t VlAgpsSetModeState(VlAgpsData* pData, uint32_t state)
{
    if (pData == nullptr) return -1;
    // Saved on every call, even without a change: setting the same state twice makes the previous
    // state equal to the current one.
    pData->previousModeState = pData->modeState;
    pData->modeState = state;
    VL_LOG(VLLOG_DEBUG2, VLLOG_SUBSYS_FM, "VlAgpsSetModeState, mode %d ", static_cast<int>(state));
    return 0;
}

int32_t VlAgpsIdleOn(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    if (pData->dpmLock != nullptr) VlLock(pData->dpmLock);
    // The learning period and the decision counters are reset together under dpmLock, whatever the
    // idle mode; the lock is skipped if it is null.
    pData->dpm.learningPeriod = VLAGPS_DEFAULT_DPM_LEARNING_PERIOD_SEC;
    std::memset(pData->dpmDecisionCounters, 0, sizeof(pData->dpmDecisionCounters));
    if (pData->dpmLock != nullptr) VlLockRelease(pData->dpmLock);
    if (pData->idleMode == 0) {
        pData->idleOn = 1;
        pData->idleRequested = 1;
        uint32_t base = 0;
        // Only ever lowers the calling thread's base priority: 10 becomes 3, while 2 stays.
        // VlAgpsIdleOff goes back to requestedBasePriority, not to the value found here, and must
        // run on the same thread to undo it.
        if (VlThreadGetBasePriority(&base) >= 0 && base > 3) VlThreadSetBasePriority(3);
    } else if (pData->idleMode == 1) {
        pData->requestFlags.fetch_or(0x1);
        pData->stateFlags.fetch_or(0x400200);
        pData->idleOn = 1;
        pData->idleRequested = 1;
        pData->modeCancel = 1;
    }
    return 0;
}

int32_t VlAgpsIdleOff(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    if (pData->idleMode == 0) {
        uint32_t base = 0;
        if (VlThreadGetBasePriority(&base) >= 0 && base != pData->requestedBasePriority) {
            VlThreadSetBasePriority(pData->requestedBasePriority);
        }
        pData->idleOn = 0;
        pData->idleRequested = 0;
        // Signalled after the idle flags are cleared, so the woken thread does not find them still
        // set by the earlier idle request.
        if (pData->threadDpmm != nullptr) VlThreadEventSignal(pData->threadDpmm);
    } else if (pData->idleMode == 1) {
        pData->idleOn = 0;
        pData->idleRequested = 0;
        if (pData->modeSwitchEvent != nullptr) VlEventSignal(pData->modeSwitchEvent);
    }
    return 0;
}
