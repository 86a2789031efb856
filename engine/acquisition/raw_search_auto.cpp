// Divisions: checks and helpers; the confirmation mode; the sweep (own aiding,
// Doppler windows, resolution across windows, final selection); the entry.
#include "engine/acquisition/raw_search_auto.h"

#include <algorithm>
#include <cmath>

#include "engine/acquisition/strip_common.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/work_pad.h"

namespace {

// Level for confirming a peak without waiting for the neighbouring windows. Resolve adds oneBlock
// to it, which is 0 unless the integration is a single 16 ms block.
constexpr float kConfirmSnrDb = 28.0f;
constexpr float kNoEarlyExit = 1000.0f;
// The one-pass modes take at most seven satellites per call, so both the sweep and the
// confirmation mode split their lists by this number: 10 satellites become 7 and 3.
constexpr int32_t kGroup = kNcfixMaxOnePassSats;

constexpr uint32_t Round8(uint32_t v)
{
    return (v + 7u) & ~7u;
}

static_assert(Round8(sizeof(NcfixAutoScratch)) + kNcfixWorkAreaCarve <= kNcfixAutoExtraBytes,
              "the published size covers the scratch and the engine work area");

// Null means the caller cannot cancel. Relaxed order is enough, as nothing else is read on the
// strength of the flag.
bool AbortSet(const volatile uint8_t* abortByte)
{
    return abortByte != nullptr && __atomic_load_n(abortByte, __ATOMIC_RELAXED) != 0;  // set by another thread
}

// Candidate i has its flag at tail[i + 2]. SearchOwnAiding sets flags with the same shift, so the
// two must change together.
bool Done(const NcfixCandidateTable& t, int32_t i)
{
    return t.tail[i + 2] != 0;
}

// The request and profile fields the call changes.
struct Saved {
    // The pass offset is not part of this; AutonomousNCFix_Mngr keeps it separately around the
    // sweep.
    uint32_t snapLength;
    uint16_t integrationMs;
    AgpsAiding aiding;
    float detectionThreshold;
    float nSlices;
    float smearBelowPeak;
    float smearThreshold;
    float maxSpreadCount;
};

// Has to run before the first change to the request or profile. The whole aiding block is copied
// because the search overwrites its entries group by group.
void Save(Saved& s, const NcfixRequest* req, const NcfixProfile* p)
{
    s.snapLength = req->snapLength;
    s.integrationMs = req->integrationMs;
    VlMemoryCopy(&s.aiding, &req->aiding, sizeof(AgpsAiding));
    s.detectionThreshold = p->detectionThreshold;
    s.nSlices = p->nSlices;
    s.smearBelowPeak = p->smearBelowPeak;
    s.smearThreshold = p->smearThreshold;
    s.maxSpreadCount = p->maxSpreadCount;
}

// The entry function calls this after Confirm or Search whatever they return, so a cancelled or
// failed search also gives the caller its own satellites, times and thresholds back. The functions
// in between may therefore return early without undoing their changes.
void Put(const Saved& s, NcfixRequest* req, NcfixProfile* p)
{
    req->snapLength = s.snapLength;
    req->integrationMs = s.integrationMs;
    VlMemoryCopy(&req->aiding, &s.aiding, sizeof(AgpsAiding));
    p->detectionThreshold = s.detectionThreshold;
    p->nSlices = s.nSlices;
    p->smearBelowPeak = s.smearBelowPeak;
    p->smearThreshold = s.smearThreshold;
    p->maxSpreadCount = s.maxSpreadCount;
}

// Copies these five fields only; whatever else the target entry holds, such as its integrationMs,
// stays as it was.
void CopyFive(const SVDataCoarse& from, SVDataCoarse& to)
{
    to.prn = from.prn;
    to.status = from.status;
    to.codePhase = from.codePhase;
    to.doppler = from.doppler;
    to.snr = from.snr;
}

}  // namespace

// Checks one group before it goes to the engine. Unlike Validity_Check_NCFix it refuses a list
// that is too long instead of cutting it, and it leaves the request unchanged.
int32_t Short_Validity_Check_NCFix(const NcfixRequest* req)
{
    if (req == nullptr || req->aiding.count > kNcfixMaxSats) return -1;
    for (uint32_t i = 0; i < req->aiding.count; ++i) {
        const AgpsAidingEntry& e = req->aiding.entries[i];
        if (e.prn < 1 || e.prn > kNcfixMaxPrn) return -1;
        // The negated range also refuses a Doppler that is not a number.
        if (!(e.doppler >= -100000.0f && e.doppler <= 100000.0f)) return -1;
    }
    return 0;
}

// Only a confirmed entry counts. A PRN that is weak or unconfirmed gives 0 and so is searched
// again in the next window, where a stronger peak can still replace it.
int32_t searchSVidFound(uint8_t prn, const SVDataCoarse* list, int32_t count)
{
    for (int32_t i = 0; i < count; ++i)
        if (list[i].prn == prn && list[i].status == VL_MEASURE_CONFIRMED) return 32767;
    return 0;
}

// Windows are numbered from 1 and alternate outwards from the centre in steps of 1000 Hz: 1 to 5
// give 0, 1000, -1000, 2000 and -2000. Resolve depends on this order when it decides that an
// entry's neighbours have been searched.
int32_t VlRawSearchWindowCentre(int32_t w)
{
    if (w <= 1) return 0;
    return (w % 2 == 0) ? 1000 * (w / 2) : -1000 * ((w - 1) / 2);
}

int32_t VlRawSearchWindowCount(int8_t requested, float driftLimitPpm)
{
    // A limit that is not a number searches the whole budget; a negative one
    // none beyond the drift itself.
    const float limit =
        std::isnan(driftLimitPpm) ? kNcfixDriftLimitMax : std::clamp(driftLimitPpm, 0.0f, kNcfixDriftLimitMax);
    // One ppm of drift moves the L1 carrier by about 1.575 kHz, hence the factor near 1.5 windows
    // per ppm to each side. A limit of 0 gives 2 x 7 - 1 = 13 windows, up to 6 kHz either way; a
    // limit of 4 gives 2 x 13 - 1 = 25. The form 2k - 1 keeps the sweep symmetric. A nonzero
    // request replaces the formula, and a negative one leaves the sweep's loop without a window.
    const int32_t n = requested != 0 ? requested : 2 * static_cast<int32_t>(1.5f * limit + 7.0f) - 1;
    return std::min(n, kNcfixMaxWindows);
}

// Replaces the work area share of NCFIX_MemSize with an allowance that the static assertion above
// ties to the scratch and the work area together. A scratch that grows past it stops the build.
uint32_t AutonomousNCFIX_MemSize(const NcfixProfile* profile)
{
    return Round8(NCFIX_ProfileSize(profile) + kNcfixAutoExtraBytes);
}

namespace {

// Checks a sweep call after the scratch has been carved, so p->remaining is what is left by then.
// An empty satellite list is allowed here: the sweep then simply has no satellites of its own to
// try first.
int32_t ValidityCheck(const NcfixRequest* req, const void* raw, const NcfixAutoParams* p)
{
    if (p->remaining < static_cast<int32_t>(kNcfixWorkAreaBytes) || req == nullptr || req->snapKind != 0)
        return VL_NCFIX_AUTO_INVALID;
    if (req->integrationMs < 16 || req->integrationMs > 4096) return VL_NCFIX_AUTO_INVALID;
    if (!VlRawSearchDriftUsable(req->clockDrift)) return VL_NCFIX_AUTO_INVALID;
    if (req->aiding.count > kNcfixMaxSats) return VL_NCFIX_AUTO_INVALID;
    for (uint32_t i = 0; i < req->aiding.count; ++i) {
        const AgpsAidingEntry& e = req->aiding.entries[i];
        if (static_cast<int8_t>(e.prn) > kNcfixMaxPrn) return VL_NCFIX_AUTO_INVALID;
        if (!(e.doppler >= -100000.0f && e.doppler <= 100000.0f)) return VL_NCFIX_AUTO_INVALID;
    }
    // These tests come before the next one because that one reads through pWanted.
    if (raw == nullptr || p->profile == nullptr || p->pCount == nullptr || p->results == nullptr ||
        p->pFound == nullptr || p->pOffset == nullptr || p->pWanted == nullptr || p->aiding == nullptr ||
        p->candidates == nullptr)
        return VL_NCFIX_AUTO_INVALID;
    // The result arrays and the marks in Resolve are sized by this limit.
    if (*p->pWanted > kNcfixAutoMaxResults) return VL_NCFIX_AUTO_INVALID;
    return 0;
}

// State shared by the steps of one sweep. Detections arrive in the scratch's listC, gather in
// listA across all windows, and listB holds those of the current window.
struct Sweep {
    NcfixRequest* req;
    const void* raw;
    const NcfixAutoParams* p;
    NcfixAutoScratch* s;
    NcfixWorkArea* work;
    uint8_t* profileBuf;
    uint16_t running = 0;  // entries of listA
    // Set by the first group that succeeds and kept for the whole sweep, as the samples and the
    // integration time do not change in between.
    bool storeBuilt = false;
};

// Runs one group of req->aiding; results into listC. Negative on an engine
// error.
int32_t RunGroup(Sweep& sw, uint16_t* pCount, int32_t cacheMode)
{
    *sw.p->pOffset = 1.0f;
    // The first group makes a full pass over the samples; later groups reuse the column store that
    // pass left in the work area. Nothing else may use the work area or profile buffer between two
    // groups, or the reuse would read foreign data.
    const int32_t mode = sw.storeBuilt ? NCFIX_MODE_REUSE : NCFIX_MODE_ONE_PASS;
    const int32_t r =
        NCFixProcessChunk(nullptr, sw.req, sw.raw, sw.work, sw.profileBuf, sw.p->profile, 0, kNcfixBins, pCount,
                          sw.s->listC, sw.p->pFound, sw.p->pOffset, mode, sw.s->codeCache, cacheMode);
    if (r < 0) return r;
    sw.storeBuilt = true;
    return 0;
}

// Sorts the running list and keeps its strongest (count - 5), at least 1.
void CutRunning(Sweep& sw)
{
    const int32_t n = sw.running;
    sortRawResultsBySNR(n, sw.p->profile->detectionThreshold, n, sw.s->listA, sw.s->listB, sw.s->index, sw.s->keys);
    // Room is made five entries at a time: 12 entries keep the strongest 7. With five or fewer,
    // one still stays.
    const int32_t keep = std::max(1, n - 5);
    VlAgpsMeasureReset(sw.s->listA + keep, n - keep);
    sw.running = static_cast<uint16_t>(keep);
}

// Resolution of the running list against the window's detections.
void Resolve(Sweep& sw, SVDataCoarse* w, int32_t wn, int32_t window, bool last, float oneBlock)
{
    // Each entry of listA takes one step per window. A new one becomes weak and waits; in a later
    // window it is compared with a fresh peak of the same PRN, or settled once the window next to
    // it has been searched without one. The new peaks are in both w and listA, so a status written
    // to w[j] is how an older entry tells the newer copy further down listA whether it won or
    // lost.
    const float t = sw.p->profile->detectionThreshold;
    // A marginal peak is found but never confirmed: a confirmed PRN leaves the
    // sweep, and a peak that noise or another satellite's cross-correlation
    // can make would keep the satellite from its own window.
    const float confirm = t + kNcfixMarginalDb;
    // Detections carry the carrier (drift left in the samples), so the window
    // centre they are compared with is the window's carrier too.
    const float driftHz = 1575.42f * sw.req->clockDrift;
    // With a drift of 2 ppm, window 4 is compared at 2000 - 3150.84 = -1150.84 Hz. The first two
    // windows get a far-off value, so that at ordinary drifts the distance tests below fail:
    // before window 3 not even the centre window has had both its neighbours searched.
    const float centre = window <= 2 ? -20000.0f : static_cast<float>(VlRawSearchWindowCentre(window)) - driftHz;
    // Windows are 1000 Hz wide, so a peak in the adjoining window lies 500 to 1500 Hz from this
    // centre; 1501 covers that window and 2501 the one beyond it as well.
    const float reach = VlRawSearchWindowCentre(window) == -1000 ? 1501.0f : 2501.0f;
    for (int32_t i = 0; i < sw.running; ++i) {
        SVDataCoarse& e = sw.s->listA[i];
        SVDataCoarse* f = nullptr;
        for (int32_t j = 0; j < wn && f == nullptr; ++j)
            if (w[j].prn == e.prn) f = &w[j];
        if (e.status <= 2) {
            if (e.prn == 0) {
                e.status = VL_MEASURE_DISCARDED;
                continue;
            }
            // Any detection in the window, of whatever PRN, is enough to move the entry on to
            // weak. The two tests that follow can override this.
            if (wn != 0) e.status = VL_MEASURE_WEAK;
            if (f != nullptr && f->status <= 2 && e.snr >= oneBlock + kConfirmSnrDb) e.status = VL_MEASURE_CONFIRMED;
            // If an older entry of this PRN was compared with the peak earlier in this loop, its
            // verdict is taken over here, whether unconfirmed or discarded.
            if (f != nullptr && f->status > 2) e.status = f->status;
        } else if (e.status == VL_MEASURE_WEAK) {
            if (e.prn == 0) {
                e.status = VL_MEASURE_DISCARDED;
                continue;
            }
            bool any = false;
            for (int32_t j = 0; j < wn; ++j) {
                if (w[j].prn != e.prn) continue;
                any = true;
                // This peak has already been ruled on through another entry of the same PRN, so
                // that ruling holds for this entry too.
                if (w[j].status > 3) {
                    e.status = w[j].status;
                } else if (w[j].snr > e.snr) {
                    // The same satellite shows up stronger in this window: a weak entry at 24 dB
                    // gives way to a peak at 27 dB, which then waits as unconfirmed. On equal SNR
                    // the older entry stays.
                    e.status = VL_MEASURE_DISCARDED;
                    w[j].status = VL_MEASURE_UNCONFIRMED;
                } else {
                    w[j].status = VL_MEASURE_DISCARDED;
                    e.status = e.snr >= oneBlock + kConfirmSnrDb ? VL_MEASURE_CONFIRMED : VL_MEASURE_UNCONFIRMED;
                }
            }
            // No peak of this PRN in the window next to the entry, so no stronger neighbour
            // contradicts it. It is confirmed if it clears the threshold by the marginal
            // allowance, otherwise it stays as unconfirmed.
            if (!any && std::fabs(e.doppler - centre) < 1501.0f)
                e.status = e.snr >= confirm + oneBlock ? VL_MEASURE_CONFIRMED : VL_MEASURE_UNCONFIRMED;
        } else if (e.status == VL_MEASURE_UNCONFIRMED) {
            if (e.prn == 0) {
                e.status = VL_MEASURE_DISCARDED;
                continue;
            }
            if (f != nullptr) {
                // The stronger of the two may still be the 1-kHz shadow of
                // the satellite in a window not yet searched: unless it is
                // strong, it waits for its neighbours, as a new one does,
                // while windows remain.
                const float strong = last ? confirm : oneBlock + kConfirmSnrDb;
                // Here equal SNR favours the newer peak, the opposite of the weak case above.
                if (f->snr >= e.snr) {
                    e.status = VL_MEASURE_DISCARDED;
                    f->status = f->snr >= strong ? VL_MEASURE_CONFIRMED : VL_MEASURE_UNCONFIRMED;
                } else {
                    f->status = VL_MEASURE_DISCARDED;
                    e.status = e.snr >= strong ? VL_MEASURE_CONFIRMED : VL_MEASURE_UNCONFIRMED;
                }
            } else if (std::fabs(e.doppler - centre) < reach) {
                e.status = e.snr >= confirm + oneBlock ? VL_MEASURE_CONFIRMED : VL_MEASURE_UNCONFIRMED;
            }
        }
    }
    // A strong satellite's cross-correlation is discarded, so its PRN stays
    // in the sweep for its own signal.
    uint8_t marks[kNcfixAutoMaxResults];
    // Uses the plain threshold t, without the marginal allowance that confirmation adds.
    VlRawSearchCrossCorrelations(sw.s->listA, sw.running, t, marks);
    for (int32_t i = 0; i < sw.running; ++i)
        if (marks[i] != 0) sw.s->listA[i].status = VL_MEASURE_DISCARDED;
    int32_t kept = 0;
    // Discarded entries leave the list here, including the placeholders SearchOwnAiding adds.
    // Order is kept, so older entries still come before the ones added next.
    for (int32_t i = 0; i < sw.running; ++i)
        if (sw.s->listA[i].status != VL_MEASURE_DISCARDED) sw.s->listA[kept++] = sw.s->listA[i];
    VlAgpsMeasureReset(sw.s->listA + kept, sw.running - kept);
    sw.running = static_cast<uint16_t>(kept);
    int32_t out = 0;
    // The caller's results are rewritten after every window, so a sweep cancelled later still
    // leaves the state of the last resolved window. Weak entries are held back, as nothing has yet
    // backed them.
    for (int32_t i = 0; i < sw.running; ++i) {
        const SVDataCoarse& e = sw.s->listA[i];
        if (e.status == VL_MEASURE_CONFIRMED || e.status == VL_MEASURE_UNCONFIRMED) CopyFive(e, sw.p->results[out++]);
    }
    *sw.p->pCount = static_cast<uint16_t>(out);
}

int32_t ConfirmedCount(const Sweep& sw)
{
    int32_t n = 0;
    for (int32_t i = 0; i < sw.running; ++i)
        if (sw.s->listA[i].status == VL_MEASURE_CONFIRMED) ++n;
    return n;
}

// Handles a call with a wanted count of 0: the request's own satellites go through the staged
// search of NCFIX_Mngr and no windows are swept. The cursor arrives by value, so the caller's pad
// position does not move.
int32_t Confirm(NcfixRequest* req, const void* raw, const NcfixAutoParams* p, NcfixAutoScratch* s, uint8_t* cursor,
                uint32_t remaining)
{
    if (AbortSet(p->abortByte)) return VL_NCFIX_CANCELLED;
    p->profile->nSlices = kNoEarlyExit;
    *p->pOffset = 1.0f;
    auto call = [&](uint16_t* pCount, SVDataCoarse* list) {
        uint8_t* c = cursor;  // every call carves the same stretch of the pad
        NcfixParams np{.remaining = static_cast<int32_t>(remaining),
                       .profile = p->profile,
                       .pCount = pCount,
                       .list = list,
                       .pFound = p->pFound,
                       .pOffset = p->pOffset,
                       .mergeMode = p->mergeMode,
                       .neverEarly = 1,
                       .abortByte = p->abortByte};
        return NCFIX_Mngr(nullptr, req, raw, &c, &np);
    };
    if (req->aiding.count <= kGroup) return call(p->pCount, p->results);
    const uint16_t total = std::min<uint16_t>(req->aiding.count, kNcfixMaxSats);
    // The satellites beyond the seventh are put aside before the count is lowered: a request for
    // 10 runs as 7, then 3. Their copy lies in the scratch, outside the stretch of pad that both
    // calls carve.
    s->working.count = static_cast<uint16_t>(total - kGroup);
    VlMemoryCopy(s->working.entries, req->aiding.entries + kGroup, sizeof(AgpsAidingEntry) * s->working.count);
    req->aiding.count = kGroup;
    int32_t r = call(p->pCount, p->results);
    if (r < 0) return r;
    if (AbortSet(p->abortByte)) return VL_NCFIX_CANCELLED;
    VlMemoryCopy(&req->aiding, &s->working, sizeof(AgpsAiding));
    *p->pOffset = 1.0f;
    uint16_t countB = 0;
    r = call(&countB, s->listB);
    // The second group is appended behind the first, and only as far as the result array has room.
    const int32_t room = std::max(0, kNcfixAutoMaxResults - *p->pCount);
    const int32_t add = std::min<int32_t>(countB, room);
    Copy_SVDataCoarse(s->listB, p->results + *p->pCount, add);
    *p->pCount = static_cast<uint16_t>(*p->pCount + add);
    return r;
}

// Tries the satellites the request came with, at their predicted Dopplers, before any window is
// swept. If they satisfy the wanted count, pDone ends the search; otherwise they enter the sweep's
// list, and those not found are taken out of the sweep.
int32_t SearchOwnAiding(Sweep& sw, const NcfixRequest& entry, bool* pDone)
{
    const NcfixAutoParams* p = sw.p;
    NcfixAutoScratch* s = sw.s;
    *p->pFound = 0;
    const uint16_t n = entry.aiding.count;
    for (uint16_t g = 0; g < n; g = static_cast<uint16_t>(g + kGroup)) {
        // The groups are read from entry, a copy made beforehand, because sw.req is overwritten
        // with each group. Ten satellites run as 7 and 3.
        sw.req->aiding.count = static_cast<uint16_t>(std::min<int32_t>(kGroup, n - g));
        VlMemoryCopy(sw.req->aiding.entries, entry.aiding.entries + g, sizeof(AgpsAidingEntry) * sw.req->aiding.count);
        if (Short_Validity_Check_NCFix(sw.req) != 0) return VL_NCFIX_INVALID;
        uint16_t got = 0;
        if (RunGroup(sw, &got, 0) < 0) return VL_NCFIX_INVALID;
        for (int32_t i = 0; i < got && sw.running < VL_RAW_RESULTS_MAX; ++i) {
            s->listA[sw.running] = s->listC[i];
            // A detection at a predicted Doppler is confirmed at once, without the neighbour
            // checks of the sweep, so the sweep no longer searches for its PRN.
            s->listA[sw.running++].status = VL_MEASURE_CONFIRMED;
        }
    }
    const uint8_t wanted = *p->pWanted;
    if (sw.running >= wanted) {
        // The count is what was copied, so no stale entry is read.
        for (int32_t i = 0; i < wanted; ++i) CopyFive(s->listA[i], p->results[i]);
        *p->pCount = wanted;
        *pDone = true;
        return 0;
    }
    // The count is frozen before placeholders are appended, so the lookup below sees only real
    // detections.
    const uint16_t found = sw.running;
    for (uint16_t i = 0; i < n; ++i) {
        const uint8_t prn = entry.aiding.entries[i].prn;
        if (SV_Was_Found(prn, found, s->listA) != 0) continue;
        if (sw.running >= kNcfixAutoMaxResults) return VL_NCFIX_INVALID;
        SVDataCoarse& e = s->listA[sw.running++];
        e.prn = prn;
        // A placeholder for a satellite that was searched and not found. The next Resolve removes
        // it; what lasts is the flag set below, which stops the sweep from searching that PRN.
        e.status = VL_MEASURE_DISCARDED;
        for (int32_t c = 0; c < kNcfixCandidates; ++c)
            if (s->table.prns[c] == prn) s->table.tail[c + 2] = 1;
    }
    return 0;
}

int32_t Search(NcfixRequest* req, const void* raw, const NcfixAutoParams* p, NcfixAutoScratch* s, uint8_t** ppCursor,
               uint32_t* pRemaining)
{
    NcfixProfile* profile = p->profile;
    Sweep sw{.req = req, .raw = raw, .p = p, .s = s, .work = nullptr, .profileBuf = nullptr};
    // The code -108 tells the entry function that the pad ran out, on which it sets the result
    // count to 0.
    if (VlWorkPadAllocate(&sw.work, kNcfixWorkAreaBytes, ppCursor, pRemaining) != 0) return -108;
    if (VlWorkPadAllocate(&sw.profileBuf, NCFIX_ProfileSize(profile), ppCursor, pRemaining) != 0) return -108;
    *p->pCount = 0;
    profile->nSlices = kNoEarlyExit;
    profile->maxSpreadCount = 8.0f;
    float oneBlock = 0.0f;
    // A single 16 ms block gets its own smear setting, and Resolve raises its confirmation levels
    // by oneBlockMin.
    if (req->integrationMs == 16) {
        profile->smearBelowPeak = 3.0f;
        oneBlock = profile->oneBlockMin;
    }
    profile->detectionThreshold = NC_Threshold(req->integrationMs);
    profile->smearThreshold = NC_Smear_Threshold_Define(req->integrationMs);
    VlMemoryClear(&s->working, sizeof(AgpsAiding));
    VlAgpsMeasureReset(s->listA, VL_RAW_RESULTS_MAX);
    VlAgpsMeasureReset(s->listB, VL_RAW_RESULTS_MAX);
    PrepareExpNCFix(sw.work);
    int32_t done = 0;
    for (int32_t i = 0; i < kNcfixCandidates; ++i)
        if (Done(s->table, i)) ++done;
    // The count is trusted only if it and the finished flags add up to the table size. Otherwise
    // the whole table is walked; finished entries are still skipped one by one.
    if (done + s->table.count != kNcfixCandidates) s->table.count = kNcfixCandidates;

    NcfixRequest entry;
    // Keeps the satellites as the caller gave them; from here on req->aiding is rewritten for
    // every group.
    VlMemoryCopy(&entry, req, sizeof(NcfixRequest));
    if (entry.aiding.count != 0) {
        bool finished = false;
        const int32_t r = SearchOwnAiding(sw, entry, &finished);
        if (r < 0 || finished) return r;
    }
    const int32_t windows = VlRawSearchWindowCount(p->windowCount, p->driftLimitPpm);
    SVDataCoarse* w = s->listB;
    for (int32_t win = 1; win <= windows; ++win) {
        VlRawSearchSleep(1000);
        if (AbortSet(p->abortByte)) return VL_NCFIX_CANCELLED;
        const float centre = static_cast<float>(VlRawSearchWindowCentre(win));
        // Rebuilt for each window, because PRNs confirmed in the last one drop out, which leaves
        // fewer groups to run.
        uint8_t prns[kNcfixCandidates];
        int32_t n = 0;
        for (int32_t c = 0; c < std::min<int32_t>(s->table.count, kNcfixCandidates); ++c) {
            const int16_t prn = s->table.prns[c];
            // Only PRNs that have a code: the table is the caller's.
            if (prn < 1 || prn > kNcfixCodePrns || Done(s->table, c)) continue;
            if (searchSVidFound(static_cast<uint8_t>(prn), s->listA, sw.running) != 0) continue;
            prns[n++] = static_cast<uint8_t>(prn);
        }
        int32_t wn = 0;
        const int32_t cacheMode = win == 1 ? 1 : 2;
        for (int32_t g = 0; g < n; g += kGroup) {
            if (g > 0) VlRawSearchSleep(1000);
            req->aiding.count = static_cast<uint16_t>(std::min(kGroup, n - g));
            for (int32_t i = 0; i < req->aiding.count; ++i) {
                req->aiding.entries[i] = AgpsAidingEntry{};
                req->aiding.entries[i].prn = prns[g + i];
                // All satellites of a window share its centre, and 16 bins of 62.5 Hz cover the
                // 1000 Hz up to the next window.
                req->aiding.entries[i].doppler = centre;
            }
            uint16_t got = 0;
            if (RunGroup(sw, &got, cacheMode) < 0) return VL_NCFIX_INVALID;
            for (int32_t i = 0; i < got; ++i) {
                // Makes room before adding, so listA stays within what the marks and results in
                // Resolve can hold.
                if (sw.running + 1 > kNcfixAutoMaxResults || wn + 1 > kNcfixAutoMaxResults) CutRunning(sw);
                s->listC[i].status = VL_MEASURE_FOUND;
                // The entry goes into both lists with the same status; Resolve relies on finding
                // the two copies.
                s->listA[sw.running++] = s->listC[i];
                if (wn < kNcfixAutoMaxResults) w[wn++] = s->listC[i];
            }
        }
        Resolve(sw, w, wn, win, win == windows, oneBlock);
        // Only confirmed satellites count towards the wanted number, so unconfirmed ones keep the
        // sweep going until the windows run out.
        if (ConfirmedCount(sw) >= *p->pWanted) break;
    }
    // Final selection.
    int32_t kept = 0;
    for (int32_t i = 0; i < sw.running; ++i) {
        const SVDataCoarse& e = s->listA[i];
        // Weak entries are dropped at the end. Unconfirmed ones are kept unless the caller asked
        // for exactly 9 windows.
        const bool keep =
            e.status == VL_MEASURE_CONFIRMED || (e.status == VL_MEASURE_UNCONFIRMED && p->windowCount != 9);
        if (keep) s->listA[kept++] = e;
    }
    int32_t m = *p->pWanted;
    // This selection returns up to nine satellites even if fewer are wanted. With 4 wanted and 6
    // kept, m becomes 9 and is then limited to 6.
    if (p->selection == 1) m = std::max(m, 9);
    m = std::min(m, kept);
    sortRawResultsBySNR(kept, profile->detectionThreshold, m, s->listA, s->listC, s->index, s->keys);
    int32_t out = 0;
    int32_t droppedPositive = 0;
    for (int32_t i = 0; i < m; ++i) {
        if (s->listA[i].prn == 0) {
            // An entry without a PRN is never returned, but one with a positive SNR lowers the
            // wanted count handed back to the caller.
            if (s->listA[i].snr > 0.0f) ++droppedPositive;
            continue;
        }
        CopyFive(s->listA[i], p->results[out++]);
    }
    *p->pCount = static_cast<uint16_t>(out);
    *p->pWanted = static_cast<uint8_t>(std::max(0, *p->pWanted - droppedPositive));
    return 0;
}

}  // namespace

// Carves the scratch from the cleared pad, then takes one of two ways: a wanted count of 0
// confirms the request's own satellites, any other runs the sweep. Request and profile are saved
// before either and put back after it.
int32_t AutonomousNCFix_Mngr(void* /*context*/, NcfixRequest* req, const void* raw, const NcfixAutoParams* p)
{
    if (p == nullptr || p->ppCursor == nullptr || *p->ppCursor == nullptr || p->remaining < 0)
        return VL_NCFIX_AUTO_INVALID;
    uint32_t remaining = static_cast<uint32_t>(p->remaining);
    // Zeroes the whole pad, so the scratch's lists, flags and code cache start at zero whatever
    // the pad held before.
    if (VlMemoryClear(*p->ppCursor, remaining) != 0) return VL_NCFIX_AUTO_INVALID;
    NcfixAutoScratch* s = nullptr;
    const int32_t carve = VlWorkPadAllocate(&s, sizeof(NcfixAutoScratch), p->ppCursor, &remaining);
    if (carve != 0) {
        if (p->pCount != nullptr) *p->pCount = 0;
        return carve;
    }
    if (p->aiding != nullptr) VlMemoryCopy(&s->aidingCopy, p->aiding, sizeof(AgpsAiding));
    // The sweep works on this copy, so the finished flags it sets do not reach the caller's table.
    if (p->candidates != nullptr) VlMemoryCopy(&s->table, p->candidates, sizeof(NcfixCandidateTable));
    s->countWord = 0;
    // Comes before ValidityCheck, which is meant for the sweep; NCFIX_Mngr checks the request
    // itself on this path.
    if (req != nullptr && p->pWanted != nullptr && *p->pWanted == 0) {
        if (p->profile == nullptr || p->pOffset == nullptr) return VL_NCFIX_AUTO_INVALID;
        Saved saved;
        Save(saved, req, p->profile);
        const int32_t r = Confirm(req, raw, p, s, *p->ppCursor, remaining);
        Put(saved, req, p->profile);
        return r;
    }
    // The caller's parameters are read-only, so the adjusted values go into a copy: the bytes left
    // after the scratch, and a drift limit no higher than the sweep supports.
    NcfixAutoParams clamped = *p;
    clamped.remaining = static_cast<int32_t>(remaining);
    if (ValidityCheck(req, raw, &clamped) != 0) return VL_NCFIX_AUTO_INVALID;
    clamped.driftLimitPpm = std::min(p->driftLimitPpm, kNcfixDriftLimitMax);
    Saved saved;
    Save(saved, req, p->profile);
    // Every group sets the pass offset to 1, so the caller's value is kept here and written back
    // after the search.
    const float offset = *p->pOffset;
    const int32_t r = Search(req, raw, &clamped, s, p->ppCursor, &remaining);
    if (r == -108) *p->pCount = 0;
    *p->pOffset = offset;
    Put(saved, req, p->profile);
    return r;
}

int32_t DoAutonomousNCFix(void* context, NcfixRequest* req, const void* raw, const NcfixAutoParams* params,
                          uint32_t coprocessorHandle)
{
    // Any nonzero handle is refused before the pad, request or results are touched.
    if (coprocessorHandle != 0) return -2;  // no coprocessor on this chip
    return AutonomousNCFix_Mngr(context, req, raw, params);
}
