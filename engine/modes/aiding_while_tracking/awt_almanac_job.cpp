/*
 * Turns one received strip of GPS subframe 4 or 5 into aiding data: almanacs, satellite health,
 * ionosphere terms and the leap second count. The handler skips pages whose almanac is already
 * current, detects the bits, extracts the page, then offers the result to the page-25 step, the
 * ionosphere step and finally the almanac step. An ordinary almanac page carries a toa but no
 * week, so a record waits in a staging table until page 25 from the same sender supplies the week.
 * The shared page-25 state is guarded by gPage25Lock, which the handler drops during detection,
 * while writes to the aiding store are made under admLock.
 */
#include "engine/modes/aiding_while_tracking/awt_almanac_job.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "engine/aiding/adm.h"
#include "engine/aiding/ephemeris.h"
#include "engine/core/aiding_adoption.h"
#include "engine/core/engine_requests.h"
#include "engine/core/snap_service.h"
#include "engine/modes/aiding_while_tracking/awt_bookkeeping.h"
#include "engine/modes/aiding_while_tracking/awt_decode_jobs.h"
#include "engine/modes/aiding_while_tracking/awt_state.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/text.h"

namespace {

constexpr int32_t kNoCollection = -35;
constexpr int32_t kNotNeeded = -3;
// The scratch block is split in two equal halves, bit flags first and confidences second, so this
// is the bit capacity of each half.
constexpr int32_t kAlmBits = static_cast<int32_t>(FM_AWT_ALM_SCRATCH / 2);
constexpr uint8_t kSubframe4 = 3;  // subframe indexes
constexpr uint8_t kSubframe5 = 4;
constexpr uint8_t kIonoPage = 18;
constexpr uint8_t kPage25 = 25;
// Page n uses bit n-1 in the needed-page masks, so page 25 is bit 24.
constexpr uint32_t kPage25Bit = 1u << 24;
// The three status values tell which halves of page 25 a sender has delivered: both, only subframe
// 4 or only subframe 5.
constexpr uint8_t kStatusBoth = 1;
constexpr uint8_t kStatusSubframe4 = 2;
constexpr uint8_t kStatusSubframe5 = 3;
constexpr uint8_t kUtcPresent = 0x1;
constexpr uint8_t kIonoPresent = 0x2;
// Subframe 4 pages 1 to 10 (IS-GPS-200): the SV whose almanac each carries.
constexpr uint8_t kSatsInFrame3[10] = {0, 25, 26, 27, 28, 0, 29, 30, 31, 32};

// Zero is a valid toa, so zero-filled entries would look like real references and staged records.
// The explicit marker is what makes an entry empty.
VlAwtPage25State MakeCleared()
{
    VlAwtPage25State s{};
    for (VlAwtPage25Reference& r : s.references) r.toa = FM_AWT_TOA_NONE;
    for (VlAwtStagedAlmanac& e : s.staged) e.toa = FM_AWT_TOA_NONE;
    return s;
}

VlAwtPage25State gPage25 = MakeCleared();
// The page-25 state between the job on "JOBE" and the clearing on "_FM_".
std::mutex gPage25Lock;

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

uint32_t PrnBit(uint32_t prn)
{
    // PRN 1 maps to bit 0 and PRN 32 to bit 31. Anything else gives an empty mask, which also
    // avoids an out-of-range shift.
    return prn >= 1 && prn <= 32 ? 1u << (prn - 1) : 0u;
}

void RequiredFlagsSet(VlAgpsData* p, uint32_t bits)
{
    // Atomic OR, so bits set concurrently by other threads are not lost.
    std::atomic_ref<uint32_t>(VlModeRecordOf(p)->loop.requiredFlagsUpdate).fetch_or(bits);
}

AgpsTime ReferenceTime(const VlAwtPage25Reference& r)
{
    return AgpsTime{.week = static_cast<uint16_t>(r.week),
                    .seconds = static_cast<uint32_t>(r.toa) * VL_ALMANAC_TOA_UNIT,
                    .nanoseconds = 0};
}

bool Later(const AgpsTime& a, const AgpsTime& b)
{
    // Strictly later: equal times give false, and so does a difference call that leaves d
    // untouched.
    int32_t d = 0;
    VlTimeDiffSec(&a, &b, &d);
    return d > 0;
}

// Empties the slot of one SV and keeps stagedCount in step. An already empty slot returns early so
// that the count is not lowered twice. sv must be 1 to 32.
void Unstage(VlAwtPage25State& s, uint8_t sv)
{
    VlAwtStagedAlmanac& e = s.staged[sv - 1];
    if (e.toa == FM_AWT_TOA_NONE) return;
    e = VlAwtStagedAlmanac{};
    e.toa = FM_AWT_TOA_NONE;
    if (s.stagedCount > 0) --s.stagedCount;
}

// Broadcast health of every SV onto the stored almanac and ephemeris.
void ApplyHealth(VlAgpsData* p, const Page25Record& page, const VlAwtPage25Reference& ref)
{
    void* pAlm = nullptr;
    void* pEph = nullptr;
    if (AdmGetDataPtr(p->adm, VL_AIDING_TYPE_ALMANAC, &pAlm) < 0 || pAlm == nullptr) return;
    // The almanac collection is essential here, but the ephemeris is optional: without it only the
    // almanac side is updated.
    if (AdmGetDataPtr(p->adm, VL_AIDING_TYPE_EPHEMERIS, &pEph) < 0) pEph = nullptr;
    auto* alm = static_cast<VlAgpsAlmanacCollection*>(pAlm);
    auto* eph = static_cast<VlAgpsEphemerisCollection*>(pEph);
    for (uint8_t i = 1; i <= 32; ++i) {
        // Collection records are indexed by PRN itself, while the broadcast health array starts at
        // 0 for PRN 1.
        AlmanacData& a = alm->records[i];
        const bool ephStored = eph != nullptr && eph->records[i].prn == i;
        if (page.health[i - 1] != 0) {
            // The page reports the SV unhealthy while the stored ephemeris still says healthy, so
            // the ephemeris is asked for again.
            if (ephStored && eph->records[i].health == 0) {
                for (uint32_t k = 0; k < 3; ++k) VlAgpsReqFlagForSatSet(p, i, k, 1);
            }
            // Three cases for an unhealthy SV: an already marked record only moves to the new
            // reference time, an unmarked record gets the mark, and a missing record is replaced
            // by a minimal one holding just PRN, time and broadcast health.
            if (a.health == VL_ALMANAC_HEALTH_MARK) {
                a.toa = ref.toa;
                a.week = static_cast<uint16_t>(ref.week);
            } else if (a.prn == i) {
                a.health = VL_ALMANAC_HEALTH_MARK;
            } else {
                AlmanacData r{};
                r.prn = i;
                r.toa = ref.toa;
                r.week = static_cast<uint16_t>(ref.week);
                r.health = page.health[i - 1];
                const AgpsTime t = ReferenceTime(ref);
                SendAlmanacToAdm(p, &t, &r);
            }
            UpdateFlagsAlmanac(p, i);
            alm->markMask &= ~PrnBit(i);
        } else {
            if (ephStored && eph->records[i].health != 0) {
                AdmClearData(p->adm, VL_AIDING_TYPE_EPHEMERIS, PrnBit(i));
                RequiredFlagsSet(p, FM_REQ_UPDATE_EPHEMERIS);
            }
            // Recovery takes two steps. The first healthy page lifts the mark and notes the SV in
            // markMask; if that bit is still set when a later reference is applied, the old
            // almanac is cleared. Both steps request a fresh almanac, and an unhealthy report in
            // between resets the bit.
            if (a.health == VL_ALMANAC_HEALTH_MARK) {
                a.health = 0;
                alm->markMask |= PrnBit(i);
                RequiredFlagsSet(p, FM_REQ_UPDATE_ALMANAC);
            } else if ((alm->markMask & PrnBit(i)) != 0) {
                AdmClearData(p->adm, VL_AIDING_TYPE_ALMANAC, PrnBit(i));
                RequiredFlagsSet(p, FM_REQ_UPDATE_ALMANAC);
            }
        }
    }
}

// The skip rule: the SV's stored record is as new as the sender's page-25
// reference and nothing asks for it.
bool AlreadyCurrent(VlAgpsData* p, const VlAgpsAlmanacCollection& alm, uint8_t sv, const VlAwtPage25Reference& ref)
{
    const AlmanacData& a = alm.records[sv];
    if (a.health == VL_ALMANAC_HEALTH_MARK) return false;
    if ((p->almanacRequestMask & PrnBit(sv)) != 0) return false;
    uint32_t required = 0;
    const AgpsTime now = VlAwtPage25Of(p)->jobReference;
    // A failed query counts as not current, so the page is decoded rather than skipped.
    if (AdmIsUpdateRequired(p->adm, VL_AIDING_TYPE_ALMANAC, &now, &required, PrnBit(sv)) < 0) return false;
    if ((required & VL_AIDING_TYPE_ALMANAC) != 0) return false;
    // Week is compared before toa: a stored week 2304 with toa 10 is newer than a reference of
    // week 2303 with toa 100.
    return a.week > ref.week || (a.week == ref.week && a.toa >= ref.toa);
}

}  // namespace

VlAwtPage25State* VlAwtPage25Of(VlAgpsData* /*pData*/)
{
    return &gPage25;
}

// Forgets the reference toa of each sender. Staged almanacs survive unless mode is 1, so they can
// still be completed by a later page 25. It takes gPage25Lock, which is not recursive, so a caller
// must not already hold it.
int32_t ClearAlmanacPage25Data(VlAgpsData* pData, uint32_t mode)
{
    if (pData == nullptr) return -1;
    const std::lock_guard<std::mutex> hold(gPage25Lock);
    VlAwtPage25State& s = gPage25;
    for (VlAwtPage25Reference& r : s.references) r.toa = FM_AWT_TOA_NONE;
    s.flags &= ~FM_AWT_PAGE25_RECEIVED;
    if (mode == 1) {
        for (VlAwtStagedAlmanac& e : s.staged) {
            e = VlAwtStagedAlmanac{};
            e.toa = FM_AWT_TOA_NONE;
        }
        s.stagedCount = 0;
    }
    return 0;
}

int16_t VlAwtPage25Week(uint8_t week8, uint16_t captureWeek)
{
    // Page 25 sends only the low 8 bits of the week, so the upper bits come from the capture week.
    // References within one week of the capture resolve correctly across a 256-week boundary:
    // capture 2303 with week8 0 first gives 2048, d is -255, and the result is 2304. Capture 2304
    // with week8 255 gives 2559, then 2303.
    int32_t week = week8 + (captureWeek & ~0xFF);
    const int32_t d = week - captureWeek;
    if (d > 1) week -= 256;
    if (d < -1) week += 256;
    return static_cast<int16_t>(week);
}

// Maps a page to the SV whose almanac it carries, or 0 when it carries none, as for page 25.
// Subframe 5 pages 1 to 24 map directly; subframe 4 goes through the table, so page 7 reads
// element 6 and gives SV 29.
uint8_t VlAwtPageSv(uint8_t subframeIndex, uint8_t page)
{
    uint8_t sv = 0;
    if (subframeIndex == kSubframe5 && page >= 1 && page <= 24) sv = page;
    if (subframeIndex == kSubframe4 && page >= 1 && page <= 10) sv = kSatsInFrame3[page - 1];
    return sv <= 32 ? sv : 0;
}

int32_t SendAlmanacToAdm(VlAgpsData* pData, const AgpsTime* pTime, const AlmanacData* pRecord)
{
    if (pData == nullptr || pTime == nullptr || pRecord == nullptr) return -1;
    // The payload only points at the caller's record, which must therefore stay alive until
    // FmSetData returns.
    const VlAidingPayload payload{.kind = 2, .pSource = pRecord};
    VlAgpsLockScope lock(pData->admLock);
    return FmSetData(pData, VL_AIDING_TYPE_ALMANAC, 2, &payload, pTime, 0, 1);
}

int32_t AlmanacPage25UpdateCond(VlAgpsData* /*pData*/, const AgpsTime* pReference)
{
    if (pReference == nullptr) return 0;
    // Only a reference newer than the last applied one passes, so the same page 25 heard from
    // several satellites changes the stored health once.
    return Later(*pReference, gPage25.lastApplied) ? 1 : 0;
}

// Handles the page-25 part of a decoded page and tells the caller through pPage25 whether the page
// was number 25. It works on gPage25 without locking because the handler already holds
// gPage25Lock; locking again here would deadlock.
int32_t HandlePage25Data(VlAgpsData* pData, const FmStripJobSlot* pSlot, uint8_t page, const AlmanacData& decoded,
                         uint8_t previousStatus, uint8_t* pPage25)
{
    if (pData == nullptr || pSlot == nullptr || pPage25 == nullptr) return -1;
    const uint8_t prn = pSlot->prn;
    if (prn < 1 || prn > FM_AWT_PAGE_SOURCES) return -1;
    VlAwtPage25State& s = gPage25;
    VlAwtState* awt = VlAwtStateOf(pData);
    *pPage25 = page == kPage25 ? 1 : 0;
    // The extraction has already updated this state, which is why the status from before it
    // arrives as a separate argument.
    const uint8_t status = s.records[prn - 1].state;
    if (status == kStatusSubframe4 || status == kStatusBoth) awt->page4NeededMask &= ~kPage25Bit;
    if (status == kStatusSubframe5 || status == kStatusBoth) awt->page5NeededMask &= ~kPage25Bit;
    if (page != kPage25) return 0;

    int32_t result = 0;
    VlAwtPage25Reference& ref = s.references[prn - 1];
    // Only a subframe-5 page 25 carries the reference.
    const bool subframe5Arrived =
        status == kStatusSubframe5 || (previousStatus == kStatusSubframe4 && status == kStatusBoth);
    // A change from subframe 4 only (2) to both (1) means subframe 5 has just arrived. A change
    // from 3 to 1 means subframe 4 completed the pair, and decoded then holds no reference to
    // take.
    if (subframe5Arrived && decoded.toa <= FM_AWT_TOA_LAST) {
        ref.toa = decoded.toa;
        s.flags |= FM_AWT_PAGE25_RECEIVED;
        ref.week = VlAwtPage25Week(static_cast<uint8_t>(decoded.week & 0xFF), pSlot->startTime.week);
        for (uint8_t sv = 1; sv <= 32; ++sv) {
            VlAwtStagedAlmanac& e = s.staged[sv - 1];
            // Only records staged from this same sender are completed, because the reference week
            // belongs to that sender's almanac set.
            if (e.toa == FM_AWT_TOA_NONE || e.sourcePrn != prn) continue;
            AlmanacData r = e.record;
            r.week = static_cast<uint16_t>(ref.week);
            UpdateFlagsAlmanac(pData, sv);
            const int32_t rc = SendAlmanacToAdm(pData, &pSlot->startTime, &r);
            // Keeps the first error while the loop goes on with the remaining staged records.
            if (rc < 0 && result == 0) result = rc;
            RequiredFlagsSet(pData, FM_REQ_UPDATE_EPHEMERIS);
            Unstage(s, sv);
        }
        const AgpsTime t = ReferenceTime(ref);
        if (Later(t, s.newestReference)) s.newestReference = t;
    }
    // Subframe 5 gives the health of SVs 1 to 24 and subframe 4 that of 25 to 32, so health is
    // applied only once both halves and a usable reference are present.
    if (status == kStatusBoth && ref.week != 0 && ref.toa <= FM_AWT_TOA_LAST) {
        const AgpsTime t = ReferenceTime(ref);
        if (AlmanacPage25UpdateCond(pData, &t) != 0) {
            // ApplyHealth edits stored records in place through pointers into the store, so the
            // lock has to span the whole pass.
            const VlAgpsLockScope admGuard(pData->admLock);
            ApplyHealth(pData, s.records[prn - 1], ref);
            // Must be recorded after each pass: a repeat with the same reference would find the
            // markMask bits just set and clear those almanacs.
            s.lastApplied = t;
        }
    }
    return result;
}

// Handles the ionosphere and UTC content of a page. pHandled is set even when the data turns out
// not to be needed, which stops the handler from treating the page as an almanac. jobReference
// must have been set by the handler first.
int32_t HandleIonosphereData(VlAgpsData* pData, const FmStripJobSlot* pSlot, uint8_t flags,
                             const VlAgpsIonosphere& iono, const UtcParameters& utc, uint8_t* pHandled)
{
    if (pData == nullptr || pSlot == nullptr || pHandled == nullptr) return -1;
    const AgpsTime reference = gPage25.jobReference;
    int32_t result = 0;
    bool store = false;
    if ((flags & kIonoPresent) != 0) {
        uint32_t required = 0;
        // An explicit download request bypasses the store query. Without one, a failed query is
        // treated as not needed.
        if (pData->ionosphereDownload == 0 &&
            (AdmIsUpdateRequired(pData->adm, VL_AIDING_TYPE_IONOSPHERE, &reference, &required, 0xFFFFFFFFu) < 0 ||
             (required & VL_AIDING_TYPE_IONOSPHERE) == 0)) {
            result = kNotNeeded;
        } else {
            store = true;
        }
        *pHandled = 1;
    }
    if ((flags & (kIonoPresent | kUtcPresent)) != 0) {
        VlUtcGpsTime current{};
        VlTimeUtcGpsGet(&current);
        const int8_t leap = utc.deltaTls;
        const bool sameLeap = leap == 0 || leap == current.leapSeconds;
        // The stored relation is rewritten when the leap count changes or its week is unset or
        // older than the reference. For example, leap 0 with stored week 2303 and reference 2304
        // moves the week on and keeps the count.
        if (!sameLeap || current.week == 0 || current.week < reference.week) {
            // A page without a leap count keeps the one already known: a
            // relation of 0 s would put UTC 18 s off.
            const VlUtcGpsTime next{.week = reference.week, .leapSeconds = leap != 0 ? leap : current.leapSeconds};
            VlTimeUtcGpsSet(next);
            // The flag is raised before the wake call, so the maintenance side finds it set when
            // it runs.
            pData->maintenanceFlags.fetch_or(FM_MAINTENANCE_SAVE_TIMESTAMP);
            gFmServiceOutput->wakeMaintenance(pData);
            char text[32];
            VlStringFormat(text, sizeof text, "UTC GPS TIME DIFF, %02d", static_cast<int>(next.leapSeconds));
            gFmServiceOutput->sendStatus(pData, text);
        }
        *pHandled = 1;
    }
    if (store) {
        VlAgpsIonosphere record = iono;
        // The record is stamped with the capture time, with the seconds of the week cut down to
        // whole toa units.
        record.week = pSlot->startTime.week;
        record.toa = static_cast<uint8_t>(pSlot->startTime.seconds / VL_IONOSPHERE_TOA_SECONDS);
        const VlAidingPayload payload{.kind = 1, .pSource = &record};
        const VlAgpsLockScope admGuard(pData->admLock);
        result = FmSetData(pData, VL_AIDING_TYPE_IONOSPHERE, 1, &payload, &pSlot->startTime, 1, 1);
        // The download request is dropped only after a successful store, so a failure leaves it
        // pending.
        if (result >= 0) pData->ionosphereDownload = 0;
    }
    return result;
}

namespace vlmodes {

// Runs one strip job from slot lookup to storage. pWorkPad must have room for the extraction work
// area beyond its first VL_BITJOB_FIXED_SIZE bytes.
int32_t HandlerAlmanacSubFrame(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize)
{
    VlAgpsData* p = Rec(pContext);
    int32_t index = -1;
    FmStripJobSlot* slot = VlAwtJobSlot(p, pJob, &index);
    if (slot == nullptr) return -1;
    const uint8_t prn = slot->prn;
    if (prn < 1 || prn > 32) return -1;
    const uint8_t subframe = slot->job.type;
    const VlAwtState::SlotHeader header = VlAwtStateOf(p)->slotHeaders[index];
    // "_FM_" stamps its next capture meanwhile, under the request's lock.
    VlHardwareTimeRef now{};
    {
        const VlAgpsLockScope request(p->snapRequestLock);
        now = p->snapRequest.startStamp;
    }
    VlAwtPage25State& s = gPage25;
    std::unique_lock<std::mutex> hold(gPage25Lock);

    // Read before the extraction, which overwrites the state; HandlePage25Data needs both values
    // to see which subframe arrived.
    const uint8_t previousStatus = s.records[prn - 1].state;
    void* pAlm = nullptr;
    if (AdmGetDataPtr(p->adm, VL_AIDING_TYPE_ALMANAC, &pAlm) < 0 || pAlm == nullptr) return kNoCollection;
    // Set before AlreadyCurrent and HandleIonosphereData, which both read it as the present time.
    s.jobReference = AgpsTime{.week = now.week, .seconds = now.seconds, .nanoseconds = now.nanoseconds};

    const uint8_t sv = VlAwtPageSv(subframe, header.page);
    const bool ionoPage = subframe == kSubframe4 && header.page == kIonoPage;
    // Pages that carry no SV almanac, including page 25, have sv 0 and are never skipped.
    if (!ionoPage && sv != 0 &&
        AlreadyCurrent(p, *static_cast<const VlAgpsAlmanacCollection*>(pAlm), sv, s.references[prn - 1])) {
        UpdateFlagsAlmanac(p, sv);
        return kNotNeeded;
    }

    hold.unlock();  // the detection needs none of it

    uint8_t* scratch = nullptr;
    int32_t rc = VlMemoryAllocateEx(&scratch, FM_AWT_ALM_SCRATCH, "AWT", "AlmanacSF", __FILE__, __LINE__);
    if (rc < 0 || scratch == nullptr) return rc < 0 ? rc : -5;
    uint8_t* flags = scratch;
    uint8_t* confidences = scratch + kAlmBits;
    AlmanacData decoded{};
    int16_t count = 0;
    rc = VlAwtDetectStrip(p, slot, header.pseudoRange, pWorkPad, workPadSize, FM_AWT_ALM_STRIP_MS, flags, confidences,
                          kAlmBits, &count);
    uint8_t contents = 0;
    VlAgpsIonosphere iono{};
    UtcParameters utc{};
    // Taken again because the extraction writes the sender's page-25 record and the steps after it
    // change the references and the staging table.
    hold.lock();
    if (rc >= 0) {
        const NcfixBitMerge thresholds{.qualityBitsNumber = p->thresholds.bitMergeQualityBits,
                                       .lowQualityBit = p->thresholds.bitMergeLowQualityBit};
        // GPS words are 30 bits long, so the handover word starts 30 bits after the telemetry
        // word: a TLM at bit 12 puts it at 42.
        int16_t how = static_cast<int16_t>(VlAwtStripTiming(slot->startTime, header.pseudoRange).tlmPosition + 30);
        auto* work = reinterpret_cast<SvDataWorkArea*>(static_cast<uint8_t*>(pWorkPad) + VL_BITJOB_FIXED_SIZE);
        rc = SpSvExtractAlmanac(work, &thresholds, flags, confidences, count, &decoded, &how, &contents, &iono, &utc,
                                &s.records[prn - 1]);
    }
    // Each step runs only if the earlier ones did not claim the page. A failed detection or
    // extraction passes all of them and still reaches the cleanup.
    bool done = rc < 0;
    if (!done) {
        uint8_t page25 = 0;
        const int32_t r25 = HandlePage25Data(p, slot, header.page, decoded, previousStatus, &page25);
        done = r25 < 0 || page25 != 0;
    }
    if (!done) {
        uint8_t handled = 0;
        HandleIonosphereData(p, slot, contents, iono, utc, &handled);
        done = handled != 0;
    }
    const uint8_t got = decoded.prn;
    if (!done && got >= 1 && got <= 32) {
        const VlAwtPage25Reference& ref = s.references[prn - 1];
        // A matching toa shows that the page belongs to the almanac set described by the sender's
        // page 25, so the reference week can be used and the record stored at once.
        if (decoded.toa == ref.toa) {
            decoded.week = static_cast<uint16_t>(ref.week);
            UpdateFlagsAlmanac(p, got);
            SendAlmanacToAdm(p, &slot->startTime, &decoded);
            RequiredFlagsSet(p, FM_REQ_UPDATE_EPHEMERIS);
            Unstage(s, got);
        } else {
            VlAwtStagedAlmanac& e = s.staged[got - 1];
            const bool empty = e.toa == FM_AWT_TOA_NONE;
            // One record is staged per SV, and the larger toa wins: 61 replaces 60, while 59 or
            // another 60 is dropped.
            if (empty || e.toa < decoded.toa) {
                // Replacing a staged record leaves the count alone; only filling an empty slot
                // raises it.
                if (empty) ++s.stagedCount;
                e.svId = got;
                e.week = static_cast<int16_t>(decoded.week);
                e.toa = decoded.toa;
                e.record = decoded;
                e.sourcePrn = prn;
            }
        }
    }
    hold.unlock();
    VlAwtReleaseBitPointers(p);
    return VlMemoryFreeEx(&scratch, __FILE__, __LINE__);
}

}  // namespace vlmodes
