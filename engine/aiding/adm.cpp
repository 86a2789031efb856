// The manager works type by type: every call narrows its mask to the allowed
// types and runs one small step per chosen entry, from bit 0 upwards. Times
// derived from periods are the data set's own time (GetTime) plus the period;
// a week of 0 marks a time that is not set.
//
// Divisions: helpers; registration; periods; update cycle; queries ending in
// In; refresh cycle; data access; marks.
#include "engine/aiding/adm.h"

#include <cstring>

#include "engine/runtime/memory.h"
#include "engine/runtime/status.h"

// Keeps one entry per aiding data type, with its buffer, callbacks, periods and derived times, and
// answers when the type is due for update, refresh or expiry. Registration fills the entries
// first; until a mask of allowed types is set, no type is visited. An update then runs from
// AdmStartUpdate through AdmSetData to AdmEndUpdate, which turns the data's own time into the due
// and expiry times that the queries compare with the caller's clock. Walk and Single carry nearly
// all per-type work, while masks in the manager hold the pending, save and initial-update marks.
// The table above all this pairs type names with type values and ends with a null name.
const VlLookupRow gVlGpsDataTypeLookup[] = {
    {.name = "ALMANAC", .value = VL_AIDING_TYPE_ALMANAC},
    {.name = "EPHEMERIS", .value = VL_AIDING_TYPE_EPHEMERIS},
    {.name = "IONOSPHERE", .value = VL_AIDING_TYPE_IONOSPHERE},
    {.name = "LT-EPHEMERIS", .value = VL_AIDING_TYPE_LT_EPHEMERIS},
    {.name = "INITIAL-POSITION", .value = VL_AIDING_TYPE_INITIAL_POSITION},
    {.name = "IONO-MAP", .value = VL_AIDING_TYPE_IONO_MAP},
    {.name = "TIME", .value = VL_AIDING_TYPE_TIME},
    {.name = "RESULTS", .value = VL_AIDING_TYPE_RESULTS},
    {.name = "POSITION", .value = VL_AIDING_TYPE_POSITION},
    {.name = "BITS", .value = VL_AIDING_TYPE_BITS},
    {.name = "TLM", .value = VL_AIDING_TYPE_TLM},
    {.name = "SA-EPHEMERIS", .value = VL_AIDING_TYPE_SA_EPHEMERIS},
    {.name = "UTC-GPS-TIME-DIFF", .value = VL_AIDING_TYPE_UTC_GPS_TIME_DIFF},
    {.name = nullptr, .value = 0},
};

namespace {

constexpr int32_t kNoneAllowed = VL_ERR_NOT_SUPPORTED;
// Also the start value of the running minimum in these queries, so it comes back unchanged when no
// type competes.
constexpr uint32_t kInFar = 2147483647;     // s, "no type has such a time"
constexpr uint16_t kExpiresAtFar = 0x7FFF;  // week
constexpr int32_t kInitialUpdateNotDone = -35;

bool IsSet(const AgpsTime& t)
{
    return t.week != 0;
}

// t + seconds, the period taken as week 0 plus that many seconds.
AgpsTime Plus(const AgpsTime& t, uint32_t seconds)
{
    AgpsTime offset{};
    VlTimeSecondsToGPS(seconds, &offset);
    AgpsTime sum = t;
    VlTimeIncrement(&sum, &offset);
    return sum;
}

// a before b, field by field (no difference: the far week of ExpiresAt
// is too far for a difference in seconds).
bool Earlier(const AgpsTime& a, const AgpsTime& b)
{
    if (a.week != b.week) return a.week < b.week;
    if (a.seconds != b.seconds) return a.seconds < b.seconds;
    return a.nanoseconds < b.nanoseconds;
}

// A positive result means a is later than b. A float holds whole seconds exactly only up to 2^24 =
// 16777216, about 27 weeks, so larger results serve for their sign and rough size.
float Diff(const AgpsTime& a, const AgpsTime& b)
{
    float d = 0.0f;
    VlTimeDiff(&a, &b, &d);
    return d;
}

// Runs step(entry) for every chosen entry; the status of the last step.
template <typename Step>
int32_t Walk(VlAdm* pAdm, uint32_t mask, Step step)
{
    // A disallowed type is skipped silently. If nothing remains, no step runs and the result is
    // VL_OK.
    mask &= pAdm->allowedMask;
    int32_t status = VL_OK;
    for (uint32_t bit = 0; bit < VL_ADM_ENTRY_COUNT && (mask >> bit) != 0; ++bit) {
        if ((mask & (1u << bit)) == 0) continue;
        // A failing step does not stop the walk, and the next step's status replaces its own.
        // Callers that need another rule keep a status themselves, as Check does.
        status = step(pAdm->entries[bit]);
    }
    return status;
}

// The one chosen entry of a single-type call: -2 none allowed, -1 several
// (*ppEntry is then the second chosen).
int32_t Single(VlAdm* pAdm, uint32_t mask, VlAdmEntry** ppEntry)
{
    // With no allowed type left, *ppEntry stays as the caller set it, so callers start it at null
    // and can tell this case apart.
    mask &= pAdm->allowedMask;
    if (mask == 0) return kNoneAllowed;
    uint32_t seen = 0;
    for (uint32_t bit = 0; bit < VL_ADM_ENTRY_COUNT; ++bit) {
        if ((mask & (1u << bit)) == 0) continue;
        if (seen < 2) *ppEntry = &pAdm->entries[bit];
        ++seen;
    }
    return seen == 1 ? VL_OK : VL_ERR_ARGUMENT;
}

// The data set's time plus a period, or zero when GetTime fails.
AgpsTime FromDataTime(VlAdmEntry& e, uint32_t period)
{
    AgpsTime t{};
    // Week 0 in the result marks the derived time as not set, so a failing callback cannot leave a
    // time built from a half-written value.
    if (e.callbacks.GetTime == nullptr || e.callbacks.GetTime(e.data, &t) < 0) return AgpsTime{};
    return Plus(t, period);
}

bool ValidIndex(uint32_t index)
{
    return index >= 1 && index <= VL_ADM_ENTRY_COUNT;
}

// A candidate d (s) of the queries ending in In.
void Compete(float d, uint32_t* pOut)
{
    // Keeps the smaller value, cut to whole seconds: with 100 stored, 12.9 gives 12 and -5 gives
    // 0, meaning already due. Only a d below the stored value is converted, so the cast stays
    // within range.
    if (static_cast<float>(*pOut) > d) *pOut = d < 0.0f ? 0 : static_cast<uint32_t>(d);
}

// Reads one period through a member pointer, so the four getters share the rules of Single. With
// several types chosen the second one's period is written along with VL_ERR_ARGUMENT; with none
// allowed *pSeconds is untouched.
int32_t GetPeriod(VlAdm* pAdm, uint32_t mask, uint32_t* pSeconds, uint32_t VlAdmEntry::*field)
{
    if (pAdm == nullptr || pSeconds == nullptr) return VL_ERR_ARGUMENT;
    VlAdmEntry* e = nullptr;
    const int32_t r = Single(pAdm, mask, &e);
    if (e != nullptr) *pSeconds = e->*field;
    return r;
}

}  // namespace

// ---- Registration ----

int32_t VlAdmSet(VlAdm* pAdm, uint32_t index, const char* name, uint32_t size, VlAdmGetTimeFn GetTime, VlAdmSetFn Set,
                 VlAdmClearFn Clear, VlAdmCheckFn IsRequired, VlAdmCheckFn IsExpired, VlAdmRefreshFn Refresh)
{
    // Indices count from 1 while entries and bits count from 0: index 3 uses entries[2] and type
    // bit 0x4.
    if (pAdm == nullptr || !ValidIndex(index)) return VL_ERR_ARGUMENT;
    VlAdmEntry& e = pAdm->entries[index - 1];
    // Registering an index again must release its old buffer before the reset below clears
    // ownedData. This reads the entry, so AdmInit has to run before the first registration.
    if (e.ownedData != nullptr) VlMemoryFreeEx(&e.ownedData, __FILE__, __LINE__);
    // The reset also drops periods, request ids, times and the mark of the first request, so
    // VlAdmPeriodsSet and VlAdmCommSet belong after this call.
    e = VlAdmEntry{};
    e.name = name;
    e.size = size;
    // A type of size 0 gets no buffer of its own; AdmSetDataPtr can attach one later.
    if (size != 0) {
        const int32_t r = VlMemoryAllocateEx(&e.ownedData, size, name, "ActiveData", __FILE__, __LINE__);
        // On a failed allocation the entry keeps its name and size but has no callbacks and no
        // type bit.
        if (r < 0) return r;
        e.data = e.ownedData;
    }
    e.callbacks = VlAdmCallbacks{
        .GetTime = GetTime, .Set = Set, .Clear = Clear, .IsRequired = IsRequired, .IsExpired = IsExpired};
    e.Refresh = Refresh;
    e.reserved = 0;
    // Must match the position Walk uses, since the steps report a type through this bit.
    e.typeBit = 1u << (index - 1);
    return VL_OK;
}

// Stores the periods only. The derived times follow at the next AdmEndUpdate, or at once through
// the setters that take a mask.
int32_t VlAdmPeriodsSet(VlAdm* pAdm, uint32_t index, uint32_t expiration, uint32_t update, uint32_t pendingRequest,
                        uint32_t refresh)
{
    if (pAdm == nullptr || !ValidIndex(index)) return VL_ERR_ARGUMENT;
    VlAdmEntry& e = pAdm->entries[index - 1];
    e.expirationPeriod = expiration;
    e.updatePeriod = update;
    e.pendingPeriod = pendingRequest;
    e.refreshPeriod = refresh;
    return VL_OK;
}

int32_t VlAdmCommSet(VlAdm* pAdm, uint32_t index, uint16_t refreshRequestId, uint16_t initialRequestId)
{
    if (pAdm == nullptr || !ValidIndex(index)) return VL_ERR_ARGUMENT;
    VlAdmEntry& e = pAdm->entries[index - 1];
    e.refreshRequestId = refreshRequestId;
    e.initialRequestId = initialRequestId;
    return VL_OK;
}

// Registers row by row and stops at the first failure; the rows before it stay registered. Every
// row gets the same Refresh callback, and VlAdmSet comes first because it resets the entry.
int32_t VlAdmRegisterTypes(VlAdm* pAdm, const VlAdmRegistration* pRows, uint32_t count, VlAdmRefreshFn Refresh)
{
    if (pAdm == nullptr || pRows == nullptr) return VL_ERR_ARGUMENT;
    for (uint32_t i = 0; i < count; ++i) {
        const VlAdmRegistration& row = pRows[i];
        int32_t r = VlAdmSet(pAdm, row.index, row.name, row.size, row.callbacks.GetTime, row.callbacks.Set,
                             row.callbacks.Clear, row.callbacks.IsRequired, row.callbacks.IsExpired, Refresh);
        if (r >= 0) {
            r = VlAdmPeriodsSet(pAdm, row.index, row.expirationPeriod, row.updatePeriod, row.pendingPeriod,
                                row.refreshPeriod);
        }
        if (r >= 0) r = VlAdmCommSet(pAdm, row.index, row.refreshRequestId, row.initialRequestId);
        if (r < 0) return r;
    }
    return VL_OK;
}

// Zeroes everything without freeing, so it is for fresh memory; a manager already in use goes
// through AdmDestroy first, or its buffers are lost. The allowed mask starts at 0.
int32_t AdmInit(VlAdm* pAdm)
{
    if (pAdm == nullptr) return VL_ERR_ARGUMENT;
    memset(pAdm, 0, sizeof *pAdm);
    return VL_OK;
}

int32_t AdmDestroy(VlAdm* pAdm)
{
    if (pAdm == nullptr) return VL_ERR_ARGUMENT;
    for (VlAdmEntry& e : pAdm->entries) {
        // Compared while ownedData still holds the buffer's address. A pointer attached by
        // AdmSetDataPtr differs from it and is neither cleared nor freed.
        if (e.data == e.ownedData) e.data = nullptr;
        if (e.ownedData != nullptr) VlMemoryFreeEx(&e.ownedData, __FILE__, __LINE__);
    }
    return VL_OK;
}

// Replaces the whole mask. A type taken out keeps its data and times, and Walk passes over it
// until it is allowed again.
int32_t AdmSetDataTypesAllowed(VlAdm* pAdm, uint32_t mask)
{
    if (pAdm == nullptr) return VL_ERR_ARGUMENT;
    pAdm->allowedMask = mask;
    return VL_OK;
}

int32_t AdmGetDataTypesAllowed(VlAdm* pAdm, uint32_t* pMask)
{
    if (pAdm == nullptr || pMask == nullptr) return VL_ERR_ARGUMENT;
    *pMask = pAdm->allowedMask;
    return VL_OK;
}

// Covers the manager alone; the buffers of the types are allocated separately in VlAdmSet.
uint32_t VlAgpsAdmGetMemSize()
{
    return sizeof(VlAdm);
}

// ---- Periods ----

int32_t AdmSetExpirationPeriod(VlAdm* pAdm, uint32_t mask, uint32_t seconds)
{
    if (pAdm == nullptr) return VL_ERR_ARGUMENT;
    return Walk(pAdm, mask, [&](VlAdmEntry& e) {
        e.expirationPeriod = seconds;
        // The new period counts from the data's own time, not from now. If that time cannot be
        // read, the expiry becomes zero; without a buffer the old expiry stands.
        if (e.data != nullptr) e.expiryTime = FromDataTime(e, seconds);
        return VL_OK;
    });
}

int32_t AdmSetUpdatePeriod(VlAdm* pAdm, uint32_t mask, uint32_t seconds)
{
    if (pAdm == nullptr) return VL_ERR_ARGUMENT;
    return Walk(pAdm, mask, [&](VlAdmEntry& e) {
        e.updatePeriod = seconds;
        if (e.data != nullptr) e.updateRequiredTime = FromDataTime(e, seconds);
        return VL_OK;
    });
}

int32_t AdmSetRefreshPeriod(VlAdm* pAdm, uint32_t mask, uint32_t seconds)
{
    if (pAdm == nullptr) return VL_ERR_ARGUMENT;
    return Walk(pAdm, mask, [&](VlAdmEntry& e) {
        e.refreshPeriod = seconds;
        if (e.data != nullptr) e.nextRefreshTime = FromDataTime(e, seconds);
        return VL_OK;
    });
}

// No derived time to refresh here: the pending queries add this period to the start time on each
// call.
int32_t AdmSetPendingExpirationPeriod(VlAdm* pAdm, uint32_t mask, uint32_t seconds)
{
    if (pAdm == nullptr) return VL_ERR_ARGUMENT;
    return Walk(pAdm, mask, [&](VlAdmEntry& e) {
        e.pendingPeriod = seconds;
        return VL_OK;
    });
}

int32_t AdmGetExpirationPeriod(VlAdm* pAdm, uint32_t mask, uint32_t* pSeconds)
{
    return GetPeriod(pAdm, mask, pSeconds, &VlAdmEntry::expirationPeriod);
}

int32_t AdmGetUpdatePeriod(VlAdm* pAdm, uint32_t mask, uint32_t* pSeconds)
{
    return GetPeriod(pAdm, mask, pSeconds, &VlAdmEntry::updatePeriod);
}

int32_t AdmGetRefreshPeriod(VlAdm* pAdm, uint32_t mask, uint32_t* pSeconds)
{
    return GetPeriod(pAdm, mask, pSeconds, &VlAdmEntry::refreshPeriod);
}

int32_t AdmGetPendingExpirationPeriod(VlAdm* pAdm, uint32_t mask, uint32_t* pSeconds)
{
    return GetPeriod(pAdm, mask, pSeconds, &VlAdmEntry::pendingPeriod);
}

// ---- Update cycle ----

namespace {

// Asks each type's callback instead of comparing stored times, with expiry choosing the callback
// and the period passed to it.
int32_t Check(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow, uint32_t* pOut, uint32_t satelliteMask, bool expiry)
{
    if (pAdm == nullptr || pNow == nullptr || pOut == nullptr) return VL_ERR_ARGUMENT;
    *pOut = 0;
    int32_t status = VL_OK;
    Walk(pAdm, mask, [&](VlAdmEntry& e) {
        *pOut &= ~e.typeBit;
        const VlAdmCheckFn check = expiry ? e.callbacks.IsExpired : e.callbacks.IsRequired;
        if (check == nullptr) return VL_OK;
        // Starts at 0 for each type, so a callback that writes nothing counts as no. A flag that
        // is set counts even when the status is an error.
        uint32_t flag = 0;
        // The buffer goes in even when null: the callback answers for it.
        status = check(e.data, pNow, expiry ? e.expirationPeriod : e.updatePeriod, satelliteMask, &flag);
        if (flag != 0) *pOut |= e.typeBit;
        return status;
    });
    // The status of the last callback that ran. Walk's own result would be VL_OK whenever the last
    // chosen type has no callback.
    return status;
}

}  // namespace

int32_t AdmIsUpdateRequired(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow, uint32_t* pOut, uint32_t satelliteMask)
{
    return Check(pAdm, mask, pNow, pOut, satelliteMask, false);
}

int32_t AdmIsExpired(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow, uint32_t* pOut, uint32_t satelliteMask)
{
    return Check(pAdm, mask, pNow, pOut, satelliteMask, true);
}

int32_t AdmUpdateRequired(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow, uint32_t* pOut)
{
    if (pAdm == nullptr || pNow == nullptr || pOut == nullptr) return VL_ERR_ARGUMENT;
    *pOut = 0;
    return Walk(pAdm, mask, [&](VlAdmEntry& e) {
        // Due from the very second of the stored time. A required time zeroed by AdmEndUpdate lies
        // far in the past and so reads as due.
        if (Diff(*pNow, e.updateRequiredTime) >= 0.0f) *pOut |= e.typeBit;
        return VL_OK;
    });
}

int32_t AdmStartUpdate(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow)
{
    if (pAdm == nullptr || pNow == nullptr) return VL_ERR_ARGUMENT;
    Walk(pAdm, mask, [&](VlAdmEntry& e) {
        e.pendingStartTime = *pNow;
        return VL_OK;
    });
    // The caller's mask goes in as given, not narrowed to the allowed types; AdmCancelUpdate takes
    // bits out the same way.
    pAdm->pendingMask |= mask;
    return VL_OK;
}

// Closes an update and derives the next times. Only the bits of visited types change in *pOut, so
// the caller sets its other bits beforehand. With data time 10000 s, now 10600 s and an update
// period of 7200 s, the next update is due at 17200 s, 6600 s from now.
int32_t AdmEndUpdate(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow, uint32_t* pOut)
{
    if (pAdm == nullptr || pNow == nullptr || pOut == nullptr) return VL_ERR_ARGUMENT;
    return Walk(pAdm, mask, [&](VlAdmEntry& e) {
        *pOut &= ~e.typeBit;
        // Without a buffer the update does not end: the pending bit and all times stay as they
        // were.
        if (e.data == nullptr) return VL_ERR_NULL_HANDLE;
        e.dataTime = *pNow;
        pAdm->pendingMask &= ~e.typeBit;
        AgpsTime t{};
        const int32_t got = e.callbacks.GetTime == nullptr ? VL_ERR_NOT_SUPPORTED : e.callbacks.GetTime(e.data, &t);
        // Data without a readable time still ends its update successfully, but with both derived
        // times unset.
        if (got < 0) {
            e.updateRequiredTime = AgpsTime{};
            e.expiryTime = AgpsTime{};
        } else {
            // When the caller has no clock yet, the data's own time stands in, so the queries
            // ending in In can still see the type.
            if (!IsSet(*pNow)) e.dataTime = t;
            e.updateRequiredTime = Plus(t, e.updatePeriod);
            e.expiryTime = Plus(t, e.expirationPeriod);
        }
        // Refreshes count from now, whereas update and expiry count from the data's time.
        e.lastRefreshTime = *pNow;
        e.nextRefreshTime = Plus(*pNow, e.refreshPeriod);
        *pOut |= e.typeBit;
        return VL_OK;
    });
}

int32_t AdmCancelUpdate(VlAdm* pAdm, uint32_t mask)
{
    if (pAdm == nullptr) return VL_ERR_ARGUMENT;
    Walk(pAdm, mask, [&](VlAdmEntry& e) {
        e.pendingStartTime = AgpsTime{};
        return VL_OK;
    });
    pAdm->pendingMask &= ~mask;
    return VL_OK;
}

int32_t AdmForceUpdate(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow)
{
    if (pAdm == nullptr || pNow == nullptr) return VL_ERR_ARGUMENT;
    return Walk(pAdm, mask, [&](VlAdmEntry& e) {
        // AdmUpdateRequired accepts a difference of 0, so the type is due even when asked with
        // this same time.
        e.updateRequiredTime = *pNow;
        // Week 1: the next pending check finds the request long expired.
        e.pendingStartTime = AgpsTime{.week = 1, .seconds = 0, .nanoseconds = 0};
        return VL_OK;
    });
}

int32_t AdmPendingUpdate(VlAdm* pAdm, uint32_t mask, uint32_t* pOut)
{
    if (pAdm == nullptr || pOut == nullptr) return VL_ERR_ARGUMENT;
    *pOut = mask & pAdm->pendingMask;
    return VL_OK;
}

// Tells whether all types in the mask are pending. With 0x6 pending, mask 0x2 gives 1 and 0x3
// gives 0; an empty mask gives 1, and a null manager 0 rather than an error.
int32_t AdmIsPendingUpdate(VlAdm* pAdm, uint32_t mask)
{
    if (pAdm == nullptr) return 0;
    return (pAdm->pendingMask & mask) == mask ? 1 : 0;
}

int32_t AdmPendingExpiredState(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow, uint32_t* pOut)
{
    if (pAdm == nullptr || pNow == nullptr || pOut == nullptr) return VL_ERR_ARGUMENT;
    *pOut = 0;
    // Only types whose update is still pending can time out, so an update that has ended is never
    // reported here.
    return Walk(pAdm, mask & pAdm->pendingMask, [&](VlAdmEntry& e) {
        if (!IsSet(e.pendingStartTime)) return VL_OK;
        if (Diff(*pNow, Plus(e.pendingStartTime, e.pendingPeriod)) >= 0.0f) *pOut |= e.typeBit;
        return VL_OK;
    });
}

// ---- Queries ending in In ----

int32_t AdmUpdateRequiredIn(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow, uint32_t* pSeconds)
{
    if (pAdm == nullptr || pNow == nullptr || pSeconds == nullptr) return VL_ERR_ARGUMENT;
    *pSeconds = kInFar;
    return Walk(pAdm, mask, [&](VlAdmEntry& e) {
        // A type counts once an update has given it a data time. If its required time was zeroed,
        // the difference is negative and the answer becomes 0.
        if (e.data != nullptr && IsSet(e.dataTime)) Compete(Diff(e.updateRequiredTime, *pNow), pSeconds);
        return VL_OK;
    });
}

int32_t AdmExpiresIn(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow, uint32_t* pSeconds)
{
    if (pAdm == nullptr || pNow == nullptr || pSeconds == nullptr) return VL_ERR_ARGUMENT;
    *pSeconds = kInFar;
    return Walk(pAdm, mask, [&](VlAdmEntry& e) {
        if (e.data != nullptr && IsSet(e.dataTime)) Compete(Diff(e.expiryTime, *pNow), pSeconds);
        return VL_OK;
    });
}

int32_t AdmPendingExpiresIn(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow, uint32_t* pSeconds)
{
    if (pAdm == nullptr || pNow == nullptr || pSeconds == nullptr) return VL_ERR_ARGUMENT;
    *pSeconds = kInFar;
    return Walk(pAdm, mask, [&](VlAdmEntry& e) {
        // The start time decides here, not the pending mask; AdmCancelUpdate zeroes it and so
        // takes the type out of this query.
        if (e.data != nullptr && IsSet(e.pendingStartTime)) {
            Compete(Diff(Plus(e.pendingStartTime, e.pendingPeriod), *pNow), pSeconds);
        }
        return VL_OK;
    });
}

int32_t AdmRefreshRequiredIn(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow, uint32_t* pSeconds)
{
    if (pAdm == nullptr || pNow == nullptr || pSeconds == nullptr) return VL_ERR_ARGUMENT;
    *pSeconds = kInFar;
    return Walk(pAdm, mask, [&](VlAdmEntry& e) {
        if (!IsSet(e.lastRefreshTime)) {
            // Never refreshed: its period stands, whatever came before.
            *pSeconds = e.refreshPeriod;
        } else if (e.data != nullptr && e.refreshPeriod != 0) {
            Compete(Diff(e.nextRefreshTime, *pNow), pSeconds);
        }
        return VL_OK;
    });
}

// Finds the earliest expiry among types that hold data. With none, the far week remains as the
// answer; an expiry time zeroed by AdmEndUpdate is earlier than the others and wins.
int32_t AdmExpiresAt(VlAdm* pAdm, uint32_t mask, AgpsTime* pTime)
{
    if (pAdm == nullptr || pTime == nullptr) return VL_ERR_ARGUMENT;
    *pTime = AgpsTime{.week = kExpiresAtFar, .seconds = 0, .nanoseconds = 0};
    return Walk(pAdm, mask, [&](VlAdmEntry& e) {
        if (e.data != nullptr && IsSet(e.dataTime) && Earlier(e.expiryTime, *pTime)) {
            *pTime = e.expiryTime;
        }
        return VL_OK;
    });
}

// Writes one message per chosen type: the initial request the first time, the refresh request
// afterwards. AdmStartUpdate should come first, as the initial message carries the pending start
// time.
int32_t AdmPrepareRequest(VlAdm* pAdm, uint32_t mask, VlCommMessageBundle* pBundle)
{
    if (pAdm == nullptr || pBundle == nullptr) return VL_ERR_ARGUMENT;
    pBundle->count = 0;
    return Walk(pAdm, mask, [&](VlAdmEntry& e) {
        // Tested before the entry is marked, so a type that finds the bundle full still sends its
        // initial request next time. The messages already written stay valid.
        if (pBundle->count >= VL_COMM_BUNDLE_MAX) return VL_ERR_RANGE;
        VlCommMessage& m = pBundle->messages[pBundle->count];
        if (e.initialRequestSent == 0) {
            e.initialRequestSent = 1;
            m.id = e.initialRequestId;
            m.time = e.pendingStartTime;
        } else {
            m.id = e.refreshRequestId;
            m.time = e.lastRefreshTime;
        }
        m.payload = nullptr;  // requests carry no payload
        pBundle->count += 1;
        return VL_OK;
    });
}

// ---- Refresh cycle ----

int32_t AdmRefreshRequired(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow, uint32_t* pOut)
{
    if (pAdm == nullptr || pNow == nullptr || pOut == nullptr) return VL_ERR_ARGUMENT;
    *pOut = 0;
    return Walk(pAdm, mask, [&](VlAdmEntry& e) {
        // A refresh period of 0 switches refreshing off for this type.
        if (e.data == nullptr || e.refreshPeriod == 0) return VL_OK;
        int32_t d = 0;
        VlTimeDiffSec(&e.nextRefreshTime, pNow, &d);
        // Strictly past: a difference of 0 s is not yet due here, unlike in AdmUpdateRequired.
        if (d < 0) *pOut |= e.typeBit;
        return VL_OK;
    });
}

int32_t AdmRefreshData(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow)
{
    if (pAdm == nullptr || pNow == nullptr) return VL_ERR_ARGUMENT;
    Walk(pAdm, mask, [&](VlAdmEntry& e) {
        if (e.Refresh == nullptr) return VL_OK;
        const int32_t r = e.Refresh(e.data, pNow);
        // A failed refresh leaves both times alone, so the type stays due and can be tried again.
        if (r < 0) return r;
        e.lastRefreshTime = *pNow;
        e.nextRefreshTime = Plus(*pNow, e.refreshPeriod);
        return r;
    });
    // Marks the whole mask, whatever the callbacks returned; AdmEndRefresh or AdmCancelRefresh
    // takes the bits out again.
    pAdm->refreshPendingMask |= mask;
    return VL_OK;
}

int32_t AdmForceRefresh(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow)
{
    if (pAdm == nullptr || pNow == nullptr) return VL_ERR_ARGUMENT;
    return Walk(pAdm, mask, [&](VlAdmEntry& e) {
        e.nextRefreshTime = *pNow;
        // Counts as refreshed before, so the next check finds it due.
        e.lastRefreshTime.week = 1;
        return VL_OK;
    });
}

int32_t AdmStartRefresh(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow)
{
    if (pAdm == nullptr || pNow == nullptr) return VL_ERR_ARGUMENT;
    Walk(pAdm, mask, [&](VlAdmEntry& e) {
        e.refreshStartTime = *pNow;
        return VL_OK;
    });
    pAdm->refreshPendingMask |= mask;
    return VL_OK;
}

// Moves only the refresh times and the pending bit. Data, update and expiry times stay, since a
// refresh does not end an update.
int32_t AdmEndRefresh(VlAdm* pAdm, uint32_t mask, const AgpsTime* pNow, uint32_t* pOut)
{
    if (pAdm == nullptr || pNow == nullptr || pOut == nullptr) return VL_ERR_ARGUMENT;
    return Walk(pAdm, mask, [&](VlAdmEntry& e) {
        *pOut &= ~e.typeBit;
        if (e.data == nullptr) return VL_ERR_NULL_HANDLE;
        e.lastRefreshTime = *pNow;
        pAdm->refreshPendingMask &= ~e.typeBit;
        e.nextRefreshTime = Plus(*pNow, e.refreshPeriod);
        *pOut |= e.typeBit;
        return VL_OK;
    });
}

int32_t AdmCancelRefresh(VlAdm* pAdm, uint32_t mask)
{
    if (pAdm == nullptr) return VL_ERR_ARGUMENT;
    Walk(pAdm, mask, [&](VlAdmEntry& e) {
        e.refreshStartTime = AgpsTime{};
        return VL_OK;
    });
    pAdm->refreshPendingMask &= ~mask;
    return VL_OK;
}

int32_t AdmPendingRefresh(VlAdm* pAdm, uint32_t mask, uint32_t* pOut)
{
    if (pAdm == nullptr || pOut == nullptr) return VL_ERR_ARGUMENT;
    *pOut = mask & pAdm->refreshPendingMask;
    return VL_OK;
}

// ---- Data access ----

int32_t AdmGetDataPtr(VlAdm* pAdm, uint32_t mask, void** ppData)
{
    if (pAdm == nullptr || ppData == nullptr) return VL_ERR_ARGUMENT;
    VlAdmEntry* e = nullptr;
    // No allowed type and several types both end as VL_ERR_ARGUMENT, with *ppData untouched. On
    // success the pointer can still be null, for a type without a buffer.
    if (Single(pAdm, mask, &e) != VL_OK) return VL_ERR_ARGUMENT;
    *ppData = e->data;
    return VL_OK;
}

int32_t AdmSetDataPtr(VlAdm* pAdm, uint32_t mask, void* pData)
{
    if (pAdm == nullptr || pData == nullptr) return VL_ERR_ARGUMENT;
    return Walk(pAdm, mask, [&](VlAdmEntry& e) {
        // The caller keeps ownership of pData. An owned buffer is not freed here but stays in
        // ownedData until AdmDestroy or a new registration.
        e.data = pData;
        return VL_OK;
    });
}

int32_t AdmGetDataTime(VlAdm* pAdm, uint32_t mask, AgpsTime* pTime)
{
    if (pAdm == nullptr || pTime == nullptr) return VL_ERR_ARGUMENT;
    VlAdmEntry* e = nullptr;
    const int32_t r = Single(pAdm, mask, &e);
    if (r == kNoneAllowed) return r;
    *pTime = AgpsTime{};
    // Several types have no one time: nothing is read, and the time stays
    // zero (week 0: not set).
    if (r != VL_OK) return VL_OK;
    if (e->callbacks.GetTime == nullptr) return VL_ERR_NOT_SUPPORTED;
    // The callback's own verdict: a type with no usable time must not read
    // as one that has it.
    const int32_t got = e->callbacks.GetTime(e->data, pTime);
    // Clears whatever the callback may have written before it failed, so week 0 again says that no
    // time is set.
    if (got < 0) *pTime = AgpsTime{};
    return got;
}

int32_t AdmSetData(VlAdm* pAdm, uint32_t mask, uint32_t, const VlAidingPayload* pPayload, const AgpsTime* pCallerTime,
                   uint8_t* pChanged)
{
    // Checked first and with its own code, so a missing payload is told apart from other bad
    // arguments.
    if (pPayload == nullptr) return VL_ERR_FAILED;
    if (pAdm == nullptr || pChanged == nullptr) return VL_ERR_ARGUMENT;
    VlAdmEntry* e = nullptr;
    const int32_t r = Single(pAdm, mask, &e);
    if (r != VL_OK) return r;
    if (e->callbacks.Set == nullptr) return VL_ERR_NOT_SUPPORTED;
    *pChanged = 0;
    // Changes the data only; the due and expiry times follow when AdmEndUpdate reads the new
    // data's time.
    return e->callbacks.Set(e->data, pPayload->kind, pPayload->pSource, pCallerTime, e->expirationPeriod, pChanged);
}

int32_t AdmClearData(VlAdm* pAdm, uint32_t mask, uint32_t satelliteMask)
{
    if (pAdm == nullptr) return VL_ERR_ARGUMENT;
    return Walk(pAdm, mask, [&](VlAdmEntry& e) {
        // A type with nothing to clear counts as success. Its stored times and pending bit are not
        // touched by clearing.
        if (e.data == nullptr || e.callbacks.Clear == nullptr) return VL_OK;
        return e.callbacks.Clear(e.data, satelliteMask);
    });
}

// ---- Marks ----

int32_t AdmSetInitilizeUpdate(VlAdm* pAdm, uint32_t mask)
{
    if (pAdm == nullptr) return VL_ERR_ARGUMENT;
    pAdm->initialUpdateDoneMask |= mask;
    return VL_OK;
}

int32_t AdmResetInitilizeUpdate(VlAdm* pAdm, uint32_t mask)
{
    if (pAdm == nullptr) return VL_ERR_ARGUMENT;
    pAdm->initialUpdateDoneMask &= ~mask;
    return VL_OK;
}

int32_t AdmGetInitilizeUpdate(VlAdm* pAdm, uint32_t mask)
{
    if (pAdm == nullptr) return VL_ERR_ARGUMENT;
    // One marked type in the mask is enough, unlike AdmIsPendingUpdate, which wants them all. An
    // empty mask gives the error.
    return (pAdm->initialUpdateDoneMask & mask) != 0 ? VL_OK : kInitialUpdateNotDone;
}

// The mark stays until AdmSaveEnd removes it, and AdmSaveRequired only reads it, so asking twice
// gives the same answer.
int32_t AdmSaveRequest(VlAdm* pAdm, uint32_t mask)
{
    if (pAdm == nullptr) return VL_ERR_ARGUMENT;
    pAdm->saveRequestedMask |= mask;
    return VL_OK;
}

int32_t AdmSaveEnd(VlAdm* pAdm, uint32_t mask)
{
    if (pAdm == nullptr) return VL_ERR_ARGUMENT;
    pAdm->saveRequestedMask &= ~mask;
    return VL_OK;
}

int32_t AdmSaveRequired(VlAdm* pAdm, uint32_t mask, uint32_t* pOut)
{
    if (pAdm == nullptr || pOut == nullptr) return VL_ERR_ARGUMENT;
    *pOut = mask & pAdm->saveRequestedMask;
    return VL_OK;
}

// A type that is not valid shows as a 0 bit in *pOut, not as an error status.
int32_t AdmValidState(VlAdm* pAdm, uint32_t mask, uint32_t* pOut)
{
    if (pAdm == nullptr || pOut == nullptr) return VL_ERR_ARGUMENT;
    *pOut = mask & pAdm->validMask;
    return VL_OK;
}
