/*
 * Moves assistance data from incoming messages into the aiding manager, and later from there into
 * the service state. The two halves are linked by newDataMask: a successful store raises the
 * type's bit and the flow manager is woken, then FmUpdateData walks the raised bits under admLock,
 * adopts each type and lowers its bit. A position does not pass through the aiding manager but is
 * staged in the service state behind its own bit. Stores compare a fingerprint of the held data
 * before and after, so that a repeated answer does not cancel the running mode. The reset
 * functions at the end empty the held data, position, time and result history.
 */
#include "engine/core/aiding_adoption.h"

#include <bit>
#include <cstring>

#include "engine/aiding/almanac_builtin.h"
#include "engine/aiding/ephemeris.h"
#include "engine/aiding/geodetic.h"
#include "engine/aiding/sat_prediction.h"
#include "engine/comm/comm_messages.h"
#include "engine/core/agps_init.h"
#include "engine/core/engine_messages.h"
#include "engine/core/engine_time.h"
#include "engine/core/hardware_init.h"
#include "engine/core/property_tree.h"
#include "engine/core/snap_service.h"
#include "engine/runtime/lock.h"
#include "engine/runtime/log.h"
#include "engine/runtime/variant.h"

// Raised by VlApgsHandleNewPosition for every message with a non-null payload, even when the
// position in it is then ignored. Nothing here lowers it again.
uint8_t supl_location = 0;

namespace {

constexpr double kDegToRad = 3.141592653589793 / 180.0;
constexpr double kRadToDeg = 57.29577951308232;

void Status(VlAgpsData* p, const char* text)
{
    gFmServiceOutput->sendStatus(p, text);
}
void Notify(VlAgpsData* p, int32_t code)
{
    gFmServiceOutput->sendNotification(p, code);
}

bool Initialised(const VlAgpsData* p)
{
    return (p->stateFlags.load() & FM_STATE_INITIALISED) != 0;
}

// One atomic operation, so a bit that another thread raises for a different type at the same
// moment is not lost, as it could be with a separate load and store.
void ClearBit(VlAgpsData* p, uint32_t bit)
{
    p->newDataMask.fetch_and(~bit);
}

// Returns a copy, so the lock is already released when the caller goes on to use the time in calls
// to the aiding manager.
AgpsTime EngineGpsTime(const VlAgpsData* p)
{
    // Time messages and the snap service rewrite the record under this lock.
    const VlAgpsLockScope lock(p->service.timeLock);
    AgpsTime t{};
    t.week = p->engineTime.week;
    t.seconds = p->engineTime.seconds;
    t.nanoseconds = p->engineTime.nanoseconds;
    return t;
}

// The message's payload as the aiding manager takes it; a null data pointer
// ends the pending request of the type without storing anything.
int32_t StoreMessage(VlAgpsData* p, uint32_t type, const void* pPayload)
{
    if (p == nullptr || pPayload == nullptr) return -1;
    const auto* msg = static_cast<const VlCommDataMsg*>(pPayload);
    if (msg->pData == nullptr) {
        // The pending update is cancelled first. The null payload then takes the short path
        // through Store, which sets the type up for its next update and returns 0, so the running
        // mode is not cancelled but the flow manager is still woken.
        if (p->adm != nullptr) AdmCancelUpdate(p->adm, type);
        return VlAgpsSetAssistanceData(p, type, nullptr);
    }
    const VlAidingPayload payload{.kind = msg->kind, .pSource = msg->pData};
    return VlAgpsSetAssistanceData(p, type, &payload);
}

// The cast is unchecked: the caller must pair Collection with the type bit it belongs to. The
// result is null without an aiding manager, when the lookup fails, or when the manager hands back
// a null pointer, so one null test covers all three.
template <typename Collection>
Collection* CollectionOf(VlAgpsData* p, uint32_t type)
{
    void* pColl = nullptr;
    if (p->adm == nullptr || AdmGetDataPtr(p->adm, type, &pColl) < 0) return nullptr;
    return static_cast<Collection*>(pColl);
}

// Copies the healthy records slot by slot. When the engine is not initialised or the collection is
// missing or empty, the service state stays as it was and the bit is lowered all the same, so the
// data are not looked at again until another store raises it.
void AdoptEphemeris(VlAgpsData* p)
{
    auto* pColl = CollectionOf<VlAgpsEphemerisCollection>(p, VL_AIDING_TYPE_EPHEMERIS);
    if (Initialised(p) && pColl != nullptr && pColl->count != 0) {
        FmServiceState& s = p->service;
        s.ephemerisPresent = 1;
        // This is the collection's own count, not the number of records copied below: with 10
        // records of which 2 are unhealthy it is still 10.
        s.ephemerisCount = pColl->count;
        // An unhealthy record keeps the slot's previous entry.
        for (uint32_t i = 0; i < VL_AIDING_SLOT_COUNT; ++i) {
            if (pColl->records[i].health == 0) std::memcpy(&s.ephemeris[i], &pColl->records[i], sizeof(EphemerisData));
        }
        ClearBit(p, VL_AIDING_TYPE_EPHEMERIS);
        Status(p, "Ephemeris received");
        Notify(p, FM_NOTIFY_EPHEMERIS_ADOPTED);
    }
    ClearBit(p, VL_AIDING_TYPE_EPHEMERIS);
}

// The bit is lowered before anything is checked, so neither an uninitialised engine nor an empty
// collection leaves the type pending. Unlike the ephemeris, the whole record array is copied at
// once with no health test, and an empty collection is reported as a failure.
void AdoptTlm(VlAgpsData* p)
{
    ClearBit(p, VL_AIDING_TYPE_TLM);
    if (!Initialised(p)) return;
    auto* pColl = CollectionOf<VlAgpsTlmCollection>(p, VL_AIDING_TYPE_TLM);
    if (pColl != nullptr && pColl->count != 0) {
        FmServiceState& s = p->service;
        s.tlmPresent = 1;
        s.tlmCount = pColl->count;
        std::memcpy(s.tlm, pColl->records, sizeof(s.tlm));
        Status(p, "Raw Tlm received");
        Notify(p, FM_NOTIFY_TLM_ADOPTED);
    } else {
        Notify(p, FM_NOTIFY_TLM_FAILED);
    }
}

// Copies no records into the service state. It refreshes the collection for the current system
// time and, if that works, switches the long-term ephemeris on in the configured settings.
void AdoptLtEphemeris(VlAgpsData* p)
{
    if (Initialised(p)) {
        void* pColl = nullptr;
        AgpsTime now{};
        // Each step runs only if the one before it succeeded, so rc ends up as the first failure.
        // A missing aiding manager counts as one and gives -1, which also keeps the later
        // AdmRefreshData call from using a null manager.
        int32_t rc = p->adm != nullptr ? AdmGetDataPtr(p->adm, VL_AIDING_TYPE_LT_EPHEMERIS, &pColl) : -1;
        if (rc >= 0) rc = VlTimeSystemGet(&now);
        if (rc >= 0) rc = AdmRefreshData(p->adm, VL_AIDING_TYPE_LT_EPHEMERIS, &now);
        if (rc >= 0) {
            p->configured.ltEphemerisInUse = 1;
            // FmUpdateData tests this flag after it has called this function, so the new setting
            // is applied by FmUpdateSettings in the same pass.
            p->settingsChanged = 1;
            Status(p, "LT-Ephemeris received");
            Notify(p, FM_NOTIFY_LT_EPHEMERIS_ADOPTED);
        } else {
            Notify(p, FM_NOTIFY_LT_EPHEMERIS_FAILED);
        }
    }
    ClearBit(p, VL_AIDING_TYPE_LT_EPHEMERIS);
}

}  // namespace

// This handler and those down to the SA ephemeris differ only in the type bit they pass on. The
// context is cast without a check because StoreMessage turns away a null context or payload with
// -1.
int32_t VlApgsHandleNewEphemeris(void* context, uint32_t, uint32_t, const void* pPayload)
{
    auto* pData = static_cast<VlAgpsData*>(context);
    return StoreMessage(pData, VL_AIDING_TYPE_EPHEMERIS, pPayload);
}
int32_t VlApgsHandleNewAlmanac(void* context, uint32_t, uint32_t, const void* pPayload)
{
    auto* pData = static_cast<VlAgpsData*>(context);
    return StoreMessage(pData, VL_AIDING_TYPE_ALMANAC, pPayload);
}
int32_t VlApgsHandleNewIonosphere(void* context, uint32_t, uint32_t, const void* pPayload)
{
    auto* pData = static_cast<VlAgpsData*>(context);
    return StoreMessage(pData, VL_AIDING_TYPE_IONOSPHERE, pPayload);
}
int32_t VlApgsHandleNewBits(void* context, uint32_t, uint32_t, const void* pPayload)
{
    auto* pData = static_cast<VlAgpsData*>(context);
    return StoreMessage(pData, VL_AIDING_TYPE_BITS, pPayload);
}
int32_t VlApgsHandleNewTlm(void* context, uint32_t, uint32_t, const void* pPayload)
{
    auto* pData = static_cast<VlAgpsData*>(context);
    return StoreMessage(pData, VL_AIDING_TYPE_TLM, pPayload);
}
int32_t VlApgsHandleNewLTEphemeris(void* context, uint32_t, uint32_t, const void* pPayload)
{
    auto* pData = static_cast<VlAgpsData*>(context);
    return StoreMessage(pData, VL_AIDING_TYPE_LT_EPHEMERIS, pPayload);
}
int32_t VlApgsHandleNewSAEphemeris(void* context, uint32_t, uint32_t, const void* pPayload)
{
    auto* pData = static_cast<VlAgpsData*>(context);
    return StoreMessage(pData, VL_AIDING_TYPE_SA_EPHEMERIS, pPayload);
}

// Returns 0 both for a position that was staged and for one that was ignored. It is ignored when
// the message has no data or when initialPositionTime already has a week, so once a position with
// a non-zero week has been adopted, later ones do not replace it.
int32_t VlApgsHandleNewPosition(void* context, uint32_t, uint32_t, const void* pPayload)
{
    auto* pData = static_cast<VlAgpsData*>(context);
    if (pData == nullptr || pPayload == nullptr) return -1;
    supl_location = 1;
    const auto* msg = static_cast<const VlCommDataMsg*>(pPayload);
    if (msg->pData == nullptr || pData->initialPositionTime.week != 0) return 0;
    // Staged only: "_FM_" converts it and rebuilds its navigation between
    // passes, never under a running mode.
    pData->service.pendingPosition = *static_cast<const FmPendingPosition*>(msg->pData);
    pData->service.pendingPositionSet = 1;
    pData->positionSource = VLAGPS_POSITION_SOURCE_AIDING;
    // Raised only after the staged position, its flag and its source are written, because
    // FmUpdateData acts on this bit and reads those fields.
    pData->newDataMask.fetch_or(FM_ADOPT_POSITION);
    gFmServiceOutput->wakeFlowManager(pData);
    return 0;
}

// The payload must be NUL-terminated text and has to match a row exactly, case included: "Iono"
// sets AIDING/IONOSPHERE/REFRESH to true, while "iono" matches nothing. Text that matches no row
// is not an error and returns 0.
int32_t VlApgsHandleNewSms(void* context, uint32_t, uint32_t, const void* pPayload)
{
    auto* pData = static_cast<VlAgpsData*>(context);
    if (pData == nullptr || pPayload == nullptr) return -1;
    static constexpr struct {
        const char* text;
        const char* path;
    } kRows[] = {
        {"Ephem", "AIDING/EPHEMERIS/REFRESH"},  {"Almanac", "AIDING/ALMANAC/REFRESH"},
        {"Iono", "AIDING/IONOSPHERE/REFRESH"},  {"Bits", "AIDING/BITS/REFRESH"},
        {"LTE", "AIDING/LT-EPHEMERIS/REFRESH"},
    };
    const char* text = static_cast<const char*>(pPayload);
    int32_t rc = 0;
    for (const auto& row : kRows) {
        if (std::strcmp(text, row.text) != 0) continue;
        VlVariant value{};
        value.type = VL_VARIANT_BOOL;
        value.value.boolean = 1;
        rc = VlApiGpsPropertySet(pData, row.path, &value);
    }
    return rc;
}

// The bit in newDataMask goes up only after both the store and the end of the update have
// succeeded, so a refused payload does not trigger an adoption. A save is requested only if the
// manager reports a change and save is exactly 1; Store passes 0, so data that come through it are
// not saved from here.
int32_t FmSetData(VlAgpsData* pData, uint32_t type, uint32_t, const VlAidingPayload* pPayload, const AgpsTime* pTime,
                  uint32_t, uint8_t save)
{
    if (pData == nullptr || pData->adm == nullptr) return -1;
    uint8_t changed = 0;
    int32_t rc = AdmSetData(pData->adm, type, 0, pPayload, pTime, &changed);
    if (rc < 0) return rc;
    uint32_t ended = 0;
    rc = AdmEndUpdate(pData->adm, type, pTime, &ended);
    if (rc < 0) return rc;
    pData->newDataMask.fetch_or(type);
    if (changed != 0 && save == 1) AdmSaveRequest(pData->adm, type);
    return rc;
}

namespace {

constexpr uint64_t kFnvBasis = 14695981039346656037ull;

// The running hash is passed in and returned, so several pieces can be chained into one value, and
// their order matters. The product wraps modulo 2^64, as the algorithm intends, and a size of 0
// returns h unchanged.
uint64_t Fnv(uint64_t h, const void* pBytes, size_t size)
{
    const auto* b = static_cast<const uint8_t*>(pBytes);
    for (size_t i = 0; i < size; ++i) h = (h ^ b[i]) * 1099511628211ull;
    return h;
}

// The almanac as data: the records, an empty slot standing for the built-in
// record that every load puts there, without the collection marks (the
// engine's own bookkeeping of what to collect from the sky, which a file
// written before they were set does not carry) and without the head's
// count and week, which follow from the records.
uint64_t AlmanacFingerprint(const VlAgpsAlmanacCollection& c)
{
    uint64_t h = kFnvBasis;
    for (uint32_t slot = 0; slot < VL_AIDING_SLOT_COUNT; ++slot) {
        const AlmanacData& r = c.records[slot].prn != 0 ? c.records[slot] : VlAlmDefined[slot];
        h = Fnv(h, &r, sizeof(r));
    }
    return h;
}

// FNV-1a over the held buffer of one type, so that the receiving thread can
// tell whether a store changed it without copying the buffer. False when the
// type has no buffer (its held data cannot be compared). An unhealthy
// ephemeris record counts without its time: every store times it anew from
// the engine's clock, and no mode uses it.
bool HeldFingerprint(VlAdm* pAdm, uint32_t type, uint64_t* pHash)
{
    void* pHeld = nullptr;
    // Exactly one bit must be set, because the bit's position is the index into the entries below.
    // For 0x10, 0x10 & 0x0F is 0 and the index is 4; for 0x18, 0x18 & 0x17 is 0x10, so the
    // combined mask is refused.
    if (pAdm == nullptr || type == 0 || (type & (type - 1)) != 0) return false;
    if (AdmGetDataPtr(pAdm, type, &pHeld) < 0 || pHeld == nullptr) return false;
    const uint32_t size = pAdm->entries[std::countr_zero(type)].size;
    if (size == 0) return false;
    // The size is compared with the structure before the cast. A buffer of another size is hashed
    // as plain bytes further down instead of being read as a collection.
    if (type == VL_AIDING_TYPE_ALMANAC && size == sizeof(VlAgpsAlmanacCollection)) {
        *pHash = AlmanacFingerprint(*static_cast<const VlAgpsAlmanacCollection*>(pHeld));
        return true;
    }
    const bool ephemeris = type == VL_AIDING_TYPE_EPHEMERIS || type == VL_AIDING_TYPE_SA_EPHEMERIS;
    if (!ephemeris || size != sizeof(VlAgpsEphemerisCollection)) {
        *pHash = Fnv(kFnvBasis, pHeld, size);
        return true;
    }
    const auto* pColl = static_cast<const VlAgpsEphemerisCollection*>(pHeld);
    uint64_t h = Fnv(kFnvBasis, &pColl->count, sizeof(pColl->count));
    for (const EphemerisData& held : pColl->records) {
        // Works on a copy, so blanking the time of an unhealthy record changes only what is hashed
        // and not the held record. A record whose health goes from 0 to another value still
        // changes the fingerprint, since health itself is hashed.
        EphemerisData r = held;
        if (r.health != 0) {
            r.week = 0;
            r.toe = 0;
        }
        h = Fnv(h, &r, sizeof(r));
    }
    *pHash = Fnv(h, &pColl->disabled, sizeof(pColl->disabled));
    return true;
}

// *pNew is cleared only when the held data of the type kept their
// fingerprint, stored or refused.
int32_t Store(VlAgpsData* p, uint32_t type, const VlAidingPayload* pPayload, bool* pNew)
{
    *pNew = pPayload != nullptr;
    if (pPayload == nullptr) {
        if (p->adm != nullptr) AdmSetInitilizeUpdate(p->adm, type);
        return 0;
    }
    uint64_t before = 0;
    // Must be taken before the store, which can overwrite the held buffer. If it fails, for
    // example because the type has no buffer yet, the two states cannot be compared and *pNew
    // stays true.
    const bool comparable = HeldFingerprint(p->adm, type, &before);
    // Read before FmSetData, which raises this very bit. Read afterwards, it could not tell an
    // earlier store still waiting for adoption from the present one, and the repeat case below
    // would not know whether it may lower the bit.
    const bool pending = (p->newDataMask.load() & type) != 0;
    const AgpsTime t = EngineGpsTime(p);
    int32_t rc = FmSetData(p, type, 0, pPayload, &t, 0, 0);
    if (rc >= 0) {
        uint32_t ended = 0;
        rc = AdmEndUpdate(p->adm, type, &t, &ended);
        if (rc >= 0 && ended != 0) AdmSetInitilizeUpdate(p->adm, type);
    }
    // Example: the same almanac arrives twice. The first store changes the fingerprint, so *pNew
    // stays true and the bit stays up. If that bit has been adopted by the time the second
    // arrives, both fingerprints match, *pNew becomes false and the bit raised by the second store
    // is taken down again.
    uint64_t after = 0;
    // A refused answer (a file of the wrong kind, a record that fails its
    // check) leaves the held data too: the maintenance round asks again each
    // time, and ending the mode each time would keep it from ever finishing.
    if (comparable && HeldFingerprint(p->adm, type, &after) && after == before) {
        *pNew = false;
        // Nothing to adopt either: no "received" status for data already held
        // (an earlier store of the type not yet adopted stays pending).
        if (!pending) ClearBit(p, type);
    }
    return rc;
}

}  // namespace

// Stores the data and cancels the running mode only if they differ from what was held or cannot be
// compared. The flow manager is woken in every case, even after a refused store. Positive results
// are folded to 0, so the caller sees either 0 or a negative error.
int32_t VlAgpsSetAssistanceData(VlAgpsData* pData, uint32_t type, const VlAidingPayload* pPayload)
{
    if (pData == nullptr) return -1;
    bool brought = false;
    const int32_t rc = Store(pData, type, pPayload, &brought);
    // An answer without data (a file that could not be read) or one that
    // repeats what is held (the file host serving the files the engine saved,
    // asked again by every maintenance round) ends the request but brings
    // nothing new: the running mode goes on.
    if (brought) {
        pData->modeCancel = 1;
        VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "VlAgpsSetAssistanceData: exitFlag %d", 1);
    }
    gFmServiceOutput->wakeFlowManager(pData);
    // The sender learns whether the data were stored.
    return rc < 0 ? rc : 0;
}

// Stores in the same way as VlAgpsSetAssistanceData but leaves modeCancel alone, so the running
// mode goes on even when the data are new. The message handlers, the almanac's included, use the
// other function.
int32_t VlAgpsSetAlmanceData(VlAgpsData* pData, uint32_t type, const VlAidingPayload* pPayload)
{
    if (pData == nullptr) return -1;
    bool brought = false;
    const int32_t rc = Store(pData, type, pPayload, &brought);
    gFmServiceOutput->wakeFlowManager(pData);
    return rc < 0 ? rc : 0;
}

// A failed lookup or an empty collection returns before the bit is lowered here; FmUpdateData
// lowers it after the call whatever the result.
int32_t FmUpdateDataAlmanac(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    if (!Initialised(pData)) {
        ClearBit(pData, VL_AIDING_TYPE_ALMANAC);
        return 0;
    }
    void* pRaw = nullptr;
    const int32_t got = pData->adm != nullptr ? AdmGetDataPtr(pData->adm, VL_AIDING_TYPE_ALMANAC, &pRaw) : -1;
    if (got < 0) return got;
    const auto* pColl = static_cast<const VlAgpsAlmanacCollection*>(pRaw);
    if (pColl == nullptr || pColl->count == 0) return 0;
    FmServiceState& s = pData->service;
    s.almanacFlag = pColl->valid;
    s.almanacCount = pColl->count;
    std::memcpy(s.almanac, pColl->records, sizeof(s.almanac));
    ClearBit(pData, VL_AIDING_TYPE_ALMANAC);
    void* pIono = nullptr;
    // The almanac is already copied at this point. Which notification goes out, and what is
    // returned, depends on whether the ionosphere collection can be reached.
    const int32_t rc = AdmGetDataPtr(pData->adm, VL_AIDING_TYPE_IONOSPHERE, &pIono);
    if (rc >= 0 && pIono != nullptr) {
        Status(pData, "Almanac received");
        Notify(pData, FM_NOTIFY_ALMANAC_ADOPTED);
    } else {
        Notify(pData, FM_NOTIFY_ALMANAC_FAILED);
    }
    return rc;
}

int32_t FmUpdateDataRefLocation(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    FmServiceState& s = pData->service;
    const uint8_t state = pData->positionSource;
    // Both conditions are needed: the source says that the position came from aiding, the flag
    // that a staged one is still waiting. Otherwise the initial position already held is used.
    if (state == VLAGPS_POSITION_SOURCE_AIDING && s.pendingPositionSet != 0) {
        pData->initialLatitude = s.pendingPosition.latitude;
        pData->initialLongitude = s.pendingPosition.longitude;
        pData->initialAltitude = s.pendingPosition.altitude;
        pData->initialPositionTime = s.pendingPosition.time;
        VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "Adopted new location lat,long,alt = %lf %lf %lf [%d.%d]",
               pData->initialLatitude, pData->initialLongitude, pData->initialAltitude, pData->initialPositionTime.week,
               pData->initialPositionTime.seconds);
    }
    if (state <= VLAGPS_POSITION_SOURCE_LAST) {
        const double lla[3] = {pData->initialLatitude, pData->initialLongitude, pData->initialAltitude};
        double ecef[3] = {};
        Lla2Ecef(lla, ecef);
        // The cast cuts each axis toward zero, so 1234.9 becomes 1234 and -1234.9 becomes -1234.
        // The position is then converted back so that the stored latitude, longitude and altitude
        // agree with the shortened vector.
        for (double& v : ecef) v = static_cast<double>(static_cast<int64_t>(v));
        std::memcpy(s.referenceEcef, ecef, sizeof(ecef));
        double back[3] = {};
        if (Ecef2Lla(ecef, back) >= 0) {
            pData->initialLatitude = back[0] * kRadToDeg;
            pData->initialLongitude = back[1] * kRadToDeg;
            pData->initialAltitude = back[2];
        }
    }
    // An all-zero vector stands for no position. Returning here leaves the staged flag and the
    // adoption bit as they are, and FmUpdateData recognises -3 and keeps the bit for a later pass.
    if (s.referenceEcef[0] == 0.0 && s.referenceEcef[1] == 0.0 && s.referenceEcef[2] == 0.0) return -3;
    std::memcpy(pData->snapRequest.referenceEcef, s.referenceEcef, sizeof(s.referenceEcef));
    std::memcpy(s.lastPositionEcef, s.referenceEcef, sizeof(s.referenceEcef));
    s.pendingPositionSet = 0;
    ClearBit(pData, FM_ADOPT_POSITION);
    return FmCreateTracking(pData);
}

// Acts only when the configured setting differs from the active one. Without a collection the
// active value is left alone, so the difference remains and a later call can try again.
int32_t FmUpdateDataSAEphemeris(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    if (pData->active.saEphemerisCollection == pData->configured.saEphemerisCollection) return 0;
    auto* pColl = CollectionOf<VlAgpsEphemerisCollection>(pData, VL_AIDING_TYPE_SA_EPHEMERIS);
    if (pColl == nullptr) return 0;
    // The argument is inverted: a non-zero setting passes 0 and a zero setting passes 1.
    const int32_t rc = VlEphemerisCollecationEnableDisable(pColl, pData->configured.saEphemerisCollection != 0 ? 0 : 1);
    pData->active.saEphemerisCollection = pData->configured.saEphemerisCollection;
    return rc;
}

// The result is that of the last step that sets rc, not a summary of the pass. The ephemeris,
// bits, TLM and long-term ephemeris steps do not touch it, and the ionosphere step sets it to 0.
int32_t FmUpdateData(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    if (pData->admLock != nullptr) VlLock(pData->admLock);
    int32_t rc = 0;
    // Read once for the whole pass. A type whose bit goes up after this point is not handled now,
    // and its bit stays set for the next pass.
    const uint32_t mask = pData->newDataMask.load();
    if ((mask & FM_ADOPT_POSITION) != 0) {
        rc = FmUpdateDataRefLocation(pData);
        // A position at the origin stays pending for the next pass.
        if (rc != -3) ClearBit(pData, FM_ADOPT_POSITION);
    }
    if ((mask & VL_AIDING_TYPE_ALMANAC) != 0) {
        rc = FmUpdateDataAlmanac(pData);
        ClearBit(pData, VL_AIDING_TYPE_ALMANAC);
    }
    if ((mask & VL_AIDING_TYPE_IONOSPHERE) != 0) {
        ClearBit(pData, VL_AIDING_TYPE_IONOSPHERE);
        rc = 0;
    }
    if ((mask & VL_AIDING_TYPE_EPHEMERIS) != 0) AdoptEphemeris(pData);
    if ((mask & VL_AIDING_TYPE_BITS) != 0) {
        if (Initialised(pData)) Status(pData, "Raw bits received");
        ClearBit(pData, VL_AIDING_TYPE_BITS);
    }
    if ((mask & VL_AIDING_TYPE_TLM) != 0) AdoptTlm(pData);
    if ((mask & VL_AIDING_TYPE_LT_EPHEMERIS) != 0) AdoptLtEphemeris(pData);
    if ((mask & VL_AIDING_TYPE_SA_EPHEMERIS) != 0) {
        rc = FmUpdateDataSAEphemeris(pData);
        ClearBit(pData, VL_AIDING_TYPE_SA_EPHEMERIS);
    }
    // Has to come after the long-term ephemeris step, which can raise this flag. The lock is still
    // held while the settings are applied.
    if (pData->settingsChanged.load() != 0) rc = FmUpdateSettings(pData);
    if (pData->admLock != nullptr) VlLockRelease(pData->admLock);
    return rc;
}

// The types may combine several bits. Once cleared they are marked in newDataMask like new data,
// so the next adoption pass visits them. A failed clear marks nothing, yet both wake-ups are still
// attempted and 0 is returned; maintenance is woken only if waking the flow manager succeeded.
int32_t VlAgpsClearAssistanceData(VlAgpsData* pData, uint32_t types, uint32_t satelliteSelector)
{
    if (pData == nullptr) return -1;
    AgpsTime now{};
    VlTimeSystemGet(&now);
    if (pData->adm != nullptr && AdmClearData(pData->adm, types, satelliteSelector) >= 0) {
        pData->newDataMask.fetch_or(types);
        uint32_t ended = 0;
        AdmEndUpdate(pData->adm, types, &now, &ended);
    }
    if (gFmServiceOutput->wakeFlowManager(pData) >= 0) gFmServiceOutput->wakeMaintenance(pData);
    return 0;
}

int32_t ResetTime(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    pData->timeValid = 0;
    VlAgpsSetTime(pData, FM_TIME_RESET_WEEK, FM_TIME_RESET_SECOND, 0, FM_TIME_RESET_UNCERTAINTY_MS);
    return 0;
}

namespace {

constexpr uint32_t kAllSatellites = 0xFFFFFFFFu;
constexpr double kDefaultAltitude = 50.0;  // m

// A collection that exists is cleared; its save is requested in any case.
int32_t ResetType(VlAgpsData* p, uint32_t type, uint32_t* pCleared)
{
    if (p == nullptr || pCleared == nullptr || p->adm == nullptr) return -1;
    void* pColl = nullptr;
    int32_t rc = 0;
    if (AdmGetDataPtr(p->adm, type, &pColl) >= 0 && pColl != nullptr) {
        rc = AdmClearData(p->adm, type, kAllSatellites);
        if (rc >= 0) *pCleared |= type;
    }
    AdmSaveRequest(p->adm, type);
    return rc;
}

}  // namespace

int32_t FmClearPredictedElevations(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    if (pData->predictedSatInfo == nullptr) return 0;
    return VlPredictedSatInfoElevetionClearAll(static_cast<VlPredictedSatInfo*>(pData->predictedSatInfo));
}

int32_t ResetEphemeris(VlAgpsData* pData, uint32_t* pCleared)
{
    if (pData == nullptr || pCleared == nullptr || pData->adm == nullptr) return -1;
    void* pColl = nullptr;
    int32_t rc = 0;
    if (AdmGetDataPtr(pData->adm, VL_AIDING_TYPE_EPHEMERIS, &pColl) >= 0 && pColl != nullptr) {
        rc = AdmClearData(pData->adm, VL_AIDING_TYPE_EPHEMERIS, kAllSatellites);
    }
    // Runs whether or not an ephemeris collection was found and cleared, and its own result is not
    // passed on. Without a predicted satellite table it does nothing.
    FmClearPredictedElevations(pData);
    AdmSaveRequest(pData->adm, VL_AIDING_TYPE_EPHEMERIS);
    *pCleared |= VL_AIDING_TYPE_EPHEMERIS | VL_AIDING_TYPE_LT_EPHEMERIS;
    return rc;
}

// Unlike ResetType, this does not look the collection up first, and the bit goes into *pCleared
// whatever AdmClearData returned. A failed clear therefore shows only in the return value.
int32_t ResetBits(VlAgpsData* pData, uint32_t* pCleared)
{
    if (pData == nullptr || pCleared == nullptr || pData->adm == nullptr) return -1;
    const int32_t rc = AdmClearData(pData->adm, VL_AIDING_TYPE_BITS, kAllSatellites);
    AdmSaveRequest(pData->adm, VL_AIDING_TYPE_BITS);
    *pCleared |= VL_AIDING_TYPE_BITS;
    return rc;
}

int32_t ResetAlmanac(VlAgpsData* pData, uint32_t* pCleared)
{
    return ResetType(pData, VL_AIDING_TYPE_ALMANAC, pCleared);
}

int32_t ResetIonosphere(VlAgpsData* pData, uint32_t* pCleared)
{
    return ResetType(pData, VL_AIDING_TYPE_IONOSPHERE, pCleared);
}

int32_t ResetTLM(VlAgpsData* pData, uint32_t* pCleared)
{
    return ResetType(pData, VL_AIDING_TYPE_TLM, pCleared);
}

int32_t ResetInitialPosition(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    for (const char* path : {"CONFIG/INITIAL-POSITION/LATITUDE", "CONFIG/INITIAL-POSITION/LONGITUDE",
                             "CONFIG/INITIAL-POSITION/ALTITUDE"}) {
        VlVariant value{};
        value.type = VL_VARIANT_TEXT;
        value.value.text = "0.0";
        // A refused write ends the loop, but the fields in memory below are still reset and the
        // function still returns 0.
        if (VlApiGpsPropertySet(pData, path, &value) < 0) break;
    }
    pData->altitudeHint = kDefaultAltitude;
    pData->altitudeHintSet = 0;
    // FmUpdateDataRefLocation treats a zero reference vector as no position and will not build
    // tracking from it.
    std::memset(pData->service.referenceEcef, 0, sizeof(pData->service.referenceEcef));
    std::memset(pData->service.lastPositionEcef, 0, sizeof(pData->service.lastPositionEcef));
    return 0;
}

int32_t ResetNmeaQueue(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    std::memset(&pData->lastSatList, 0, sizeof(pData->lastSatList));
    return VlAgpsResultHistoryClear(pData);
}
