// Divisions: sizes; validity; comparing pass results; one pass; the manager
// over a finished capture; the manager over a capture being written.
#include "engine/acquisition/raw_search_aided.h"

#include <atomic>

#include "engine/acquisition/strip_common.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/work_pad.h"

namespace {

// NCFIX_Mngr writes one of these two into profile->nSlices: the large one when the caller sets
// neverEarly to 1, kEarlyPoints otherwise. NcfixManagerAided has no such switch and writes
// kEarlyPoints.
constexpr float kNeverEarlyPoints = 10000.0f;
constexpr float kEarlyPoints = 9.0f;
constexpr float kMaxSpread = 8.0f;
constexpr int32_t kMinSnapMs = 16;
// Bounds both the capture length and the integration time. At 16 ms per block, 8192 ms makes 512
// blocks, which is exactly the kNcfixMaxChunks entries of the work area's migration table; a
// larger limit needs a larger table.
constexpr int32_t kMaxSnapMs = 8192;
constexpr float kMaxDopplerHz = 100000.0f;

// Rounds up to a multiple of 8, leaving multiples as they are: 13 gives 20 & ~7 = 16, and 16 gives
// 23 & ~7 = 16.
uint32_t Round8(uint32_t v)
{
    return (v + 7u) & ~7u;
}

// A null pointer means the caller offers no way to cancel. The relaxed load is enough because only
// the flag itself is read; no other data is taken to be ready because it is set.
bool AbortSet(const volatile uint8_t* abortByte)
{
    return abortByte != nullptr && __atomic_load_n(abortByte, __ATOMIC_RELAXED) != 0;  // set by another thread
}

}  // namespace

uint32_t NCFIX_ProfileSize(const NcfixProfile* profile)
{
    // Without a profile the default block count is used, so a pad can be sized before a profile
    // exists.
    const int32_t blocks = profile != nullptr ? profile->profileBlocks : VLAGPS_DEFAULT_NCFIX_PROFILE_BLOCKS;
    // For a profileBlocks of 2 this gives 16 slots of 32768 bytes, 524288 in all. Both managers
    // carve exactly this amount, so sizing and carving stay in step only through this function.
    return static_cast<uint32_t>(blocks + 14) * kNcfixSlotBytes;
}

// Counts the work area at its carve size, 94520, not at the published 94516, because NCFIX_Mngr
// carves the larger one. With 2 profile blocks the sum is 524288 + 94520 = 618808, already a
// multiple of 8.
uint32_t NCFIX_MemSize(const NcfixProfile* profile)
{
    return Round8(NCFIX_ProfileSize(profile) + kNcfixWorkAreaCarve);
}

// Turns a search width into bins of 62.5 Hz and a number of passes. Nine bins reach 4 x 62.5 = 250
// Hz to either side of the centre, five reach 125 Hz, and sixteen span 1000 Hz. For 3000 Hz three
// such spans are laid side by side, at the centre and 1000 Hz above and below. A width not listed
// gets a single 16-bin pass.
void VlRawSearchWindow(int32_t widthHz, int32_t* pBins, int32_t* pPasses)
{
    switch (widthHz) {
        case 500:
            *pBins = 9;
            *pPasses = 1;
            break;
        case 3000:
            *pBins = 16;
            *pPasses = 3;
            break;
        case 250:
            *pBins = 5;
            *pPasses = 1;
            break;
        default:
            *pBins = 16;
            *pPasses = 1;
            break;
    }
}

// Checks everything the managers rely on before they carve or search; they turn the -1 into
// VL_NCFIX_INVALID. It also edits the request: a satellite list that is too long is shortened
// here, and stays shortened even if a later check refuses the call.
int32_t Validity_Check_NCFix(NcfixRequest* req, const void* raw, uint8_t** ppCursor, const NcfixProfile* profile,
                             const uint16_t* pCount, const SVDataCoarse* list, const uint8_t* pFound,
                             const float* pOffset, int32_t remaining)
{
    // The pad must hold what the manager carves, not only the work area.
    const int64_t need = profile != nullptr ? NCFIX_MemSize(profile) : kNcfixWorkAreaBytes;
    // The needed size is held in a signed 64-bit value, so a negative remaining compares as too
    // small instead of turning into a huge unsigned number.
    if (remaining < need || req == nullptr || req->snapKind != 0) return -1;
    if (req->snapLength < static_cast<uint32_t>(kMinSnapMs) || req->snapLength > static_cast<uint32_t>(kMaxSnapMs))
        return -1;
    if (req->integrationMs < kMinSnapMs || req->integrationMs > kMaxSnapMs) return -1;
    if (!VlRawSearchDriftUsable(req->clockDrift)) return -1;
    // The work area has code spectra and accumulator shifts for kNcfixMaxSats satellites, so the
    // rest of the list is cut off. A request for 12 goes on with its first 10.
    if (req->aiding.count > kNcfixMaxSats) req->aiding.count = kNcfixMaxSats;
    if (req->aiding.count == 0) return -1;
    for (uint32_t i = 0; i < req->aiding.count; ++i) {
        const AgpsAidingEntry& e = req->aiding.entries[i];
        if (e.prn < 1 || e.prn > kNcfixMaxPrn) return -1;
        // Written as a negated range so that a Doppler that is not a number is refused too: both
        // comparisons are false for it.
        if (!(e.doppler >= -kMaxDopplerHz && e.doppler <= kMaxDopplerHz)) return -1;
    }
    if (raw == nullptr || ppCursor == nullptr || *ppCursor == nullptr || profile == nullptr || pCount == nullptr ||
        list == nullptr || pFound == nullptr || pOffset == nullptr)
        return -1;
    return 0;
}

// Decides between the results of two passes in three steps: a list with entries beats an empty
// one, then a list that meets the exit test beats one that does not, and only then the scores
// count. Two empty lists give 0, so the earlier pass stands.
int32_t Compare2_Hypothesis_Results(int32_t countA, const SVDataCoarse* listA, int32_t countB,
                                    const SVDataCoarse* listB, const NcfixProfile* profile)
{
    if (countA == 0 && countB != 0) return 1;
    if (countA == 0 || countB == 0) return 0;
    const int32_t exitA = NCFixExitCriteria(countA, listA, profile);
    const int32_t exitB = NCFixExitCriteria(countB, listB, profile);
    if (exitA != exitB) return exitA != 0 ? 0 : 1;
    // The score is the mean SNR, where an entry gains 1 dB for each of 512, 1024 and 2048 ms that
    // its integration reaches, and a lone detection loses 2 dB. One satellite at 30 dB over 1024
    // ms scores 30 + 2 - 2 = 30; two at 29 and 30 dB over 256 ms score 29.5, so the single one
    // wins.
    auto score = [](int32_t n, const SVDataCoarse* l) {
        double sum = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            double s = l[i].snr;
            if (l[i].integrationMs > 511) s += 1.0;
            if (l[i].integrationMs > 1023) s += 1.0;
            if (l[i].integrationMs > 2047) s += 1.0;
            sum += s;
        }
        double mean = sum / n;
        if (n == 1) mean -= 2.0;
        return mean;
    };
    // Equal scores go to B, unlike the case of two empty lists.
    return score(countA, listA) > score(countB, listB) ? 0 : 1;
}

// A knockout: the better of A and B meets C. The result is an index the managers rely on: 0 keeps
// the centre list, 1 means work->lists[0] and 2 means work->lists[1].
int32_t Compare3_Hypothesis_Results(int32_t countA, const SVDataCoarse* listA, int32_t countB,
                                    const SVDataCoarse* listB, int32_t countC, const SVDataCoarse* listC,
                                    const NcfixProfile* profile)
{
    const bool bWins = Compare2_Hypothesis_Results(countA, listA, countB, listB, profile) == 1;
    const int32_t countW = bWins ? countB : countA;
    const SVDataCoarse* listW = bWins ? listB : listA;
    if (Compare2_Hypothesis_Results(countW, listW, countC, listC, profile) == 1) return 2;
    return bWins ? 1 : 0;
}

void NCFix_ChunkLog(int32_t, const SVDataCoarse*, const NcfixProfile*) {}

namespace {

// One pass: 1 when its exit test held, 0 when not, negative on an engine error.
int32_t NCFixHypothesis(NcfixRequest* req, const void* raw, NcfixWorkArea* work, uint8_t* profileBuf,
                        NcfixProfile* profile, int32_t bins, uint16_t* pCount, SVDataCoarse* list, uint8_t* pFound,
                        float* pOffset, NcfixCaptureControl* control)
{
    // Replaces the threshold SetProfile derived from the integration time. NCFIX_Mngr has by now
    // set snapLength to integrationMs, so both agree there; NcfixManagerAided leaves snapLength
    // alone, and the capture length decides.
    profile->detectionThreshold = NC_Threshold(static_cast<int32_t>(req->snapLength));
    int32_t r = 0;
    if (control == nullptr) {
        r = NCFixProcessChunk(nullptr, req, raw, work, profileBuf, profile, 0, bins, pCount, list, pFound, pOffset,
                              NCFIX_MODE_STAGED, nullptr, 0);
        // An engine error has to leave before the exit test, since the managers read a negative
        // value as failure and 0 as a reason to run the side passes.
        if (r < 0) return r;
        return NCFixExitCriteria(*pCount, list, profile);
    }
    r = NCFixProcessChunk_NEW(nullptr, req, raw, work, profileBuf, profile, 0, bins, pCount, list, pFound, pOffset,
                              NCFIX_MODE_STAGED, nullptr, control);
    if (r < 0) return r;
    return NCFixExitCriteria_NEW(*pCount, list, profile, control);
}

// Sets the limits that depend on the integration time, plus the fixed spread limit. It leaves
// nSlices alone, which each manager sets after this call.
void SetProfile(NcfixProfile* profile, int32_t integrationMs)
{
    profile->maxSpreadCount = kMaxSpread;
    profile->detectionThreshold = NC_Threshold(integrationMs);
    profile->smearThreshold = NC_Smear_Threshold_Define(integrationMs);
}

struct Restore {
    NcfixRequest* req;
    float* pOffset;
    // Both managers fill this after the validity check has limited snapLength to 8192, so masking
    // it to 16 bits loses nothing and it fits integrationMs.
    uint32_t snapLength;
    float offset;
    void Apply() const
    {
        req->snapLength = snapLength;
        req->integrationMs = static_cast<uint16_t>(snapLength);
        *pOffset = offset;
    }
};

// Builds one list from three passes, satellite by satellite in the order of the request, so
// readings from different passes can stand side by side. A satellite that no pass found leaves no
// gap. The result is assembled in work->lists[2] because NCFIX_Mngr passes the same array as
// centre and list; writing straight into it would overwrite entries still to be looked up.
void MergePasses(const NcfixRequest* req, NcfixWorkArea* work, uint16_t countC, SVDataCoarse* centre, uint16_t countP,
                 uint16_t countM, uint16_t* pCount, SVDataCoarse* list)
{
    SVDataCoarse* plus = work->lists[0];
    SVDataCoarse* minus = work->lists[1];
    SVDataCoarse* merged = work->lists[2];
    int32_t n = 0;
    for (uint32_t i = 0; i < req->aiding.count && n < kNcfixMaxSats; ++i) {
        const uint8_t prn = req->aiding.entries[i].prn;
        SVDataCoarse* a = nullptr;
        SVDataCoarse* b = nullptr;
        SVDataCoarse* c = nullptr;
        GetSatMeasurements(centre, countC, prn, &a);
        GetSatMeasurements(plus, countP, prn, &b);
        GetSatMeasurements(minus, countM, prn, &c);
        SVDataCoarse* found[3];
        int32_t k = 0;
        for (SVDataCoarse* p : {a, b, c})
            if (p != nullptr) found[k++] = p;
        if (k == 0) continue;
        SVDataCoarse pick = *found[0];
        if (k == 3) {
            Compare_2_Measure_SNR(a, b, &pick);
            // The first winner is copied before the second comparison, because pick is that
            // comparison's output as well.
            SVDataCoarse best = pick;
            Compare_2_Measure_SNR(&best, c, &pick);
        } else if (k == 2) {
            Compare_2_Measure_SNR(found[0], found[1], &pick);
        }
        merged[n++] = pick;
    }
    Copy_SVDataCoarse(merged, list, n);
    *pCount = static_cast<uint16_t>(n);
}

// A satellite's cross-correlation in another PRN's search is not that
// satellite: the list keeps its order without them.
void DropCrossCorrelations(const NcfixProfile* profile, uint16_t* pCount, SVDataCoarse* list)
{
    uint8_t marks[kNcfixMaxSats];
    // marks has room for kNcfixMaxSats entries, so the count is limited before it is handed on.
    const int32_t n = std::min<int32_t>(*pCount, kNcfixMaxSats);
    // With nothing marked, the list and its count stay exactly as they were.
    if (VlRawSearchCrossCorrelations(list, n, profile->detectionThreshold, marks) == 0) return;
    int32_t kept = 0;
    // Compacting in place works because kept never runs ahead of i. Marks of 0, 1, 0 move the
    // third entry to the second place and leave a count of 2.
    for (int32_t i = 0; i < n; ++i)
        if (marks[i] == 0) list[kept++] = list[i];
    *pCount = static_cast<uint16_t>(kept);
}

}  // namespace

// Searches a finished capture. The centre pass writes straight to the caller's list; the two side
// passes write to work->lists and are then merged with it or compared against it. The abort byte
// is looked at before each pass, so a cancel waits at most for the pass under way.
int32_t NCFIX_Mngr(void* /*context*/, NcfixRequest* req, const void* raw, uint8_t** ppCursor, const NcfixParams* p)
{
    if (p == nullptr) return VL_NCFIX_INVALID;
    if (Validity_Check_NCFix(req, raw, ppCursor, p->profile, p->pCount, p->list, p->pFound, p->pOffset, p->remaining) !=
        0)
        return VL_NCFIX_INVALID;
    uint32_t remaining = static_cast<uint32_t>(p->remaining);
    NcfixWorkArea* work = nullptr;
    uint8_t* profileBuf = nullptr;
    if (VlWorkPadAllocate(&work, kNcfixWorkAreaCarve, ppCursor, &remaining) != 0) return VL_NCFIX_NO_ROOM;
    if (VlWorkPadAllocate(&profileBuf, NCFIX_ProfileSize(p->profile), ppCursor, &remaining) != 0)
        return VL_NCFIX_NO_ROOM;
    if (AbortSet(p->abortByte)) return VL_NCFIX_CANCELLED;
    NcfixProfile* profile = p->profile;
    SetProfile(profile, req->integrationMs);
    profile->nSlices = p->neverEarly == 1 ? kNeverEarlyPoints : kEarlyPoints;
    const Restore restore{req, p->pOffset, req->snapLength & 0xFFFFu, *p->pOffset};
    // The engine and the threshold in NCFixHypothesis read snapLength, so it is narrowed to the
    // integration time. Restore has to be filled before this line, or it would keep the narrowed
    // value.
    req->snapLength = req->integrationMs;
    PrepareExpNCFix(work);
    int32_t bins = 16;
    int32_t passes = 1;
    VlRawSearchWindow(req->dopplerWidthHz, &bins, &passes);
    *p->pOffset = 1.0f;
    if (AbortSet(p->abortByte)) return VL_NCFIX_CANCELLED;
    const int32_t centre =
        NCFixHypothesis(req, raw, work, profileBuf, profile, bins, p->pCount, p->list, p->pFound, p->pOffset, nullptr);
    if (centre < 0) return VL_NCFIX_INVALID;
    // The side passes run only for the 3000 Hz width, and only if the centre pass did not already
    // meet the exit test.
    if (passes == 3 && centre == 0) {
        uint16_t countP = 0;
        uint16_t countM = 0;
        if (AbortSet(p->abortByte)) return VL_NCFIX_CANCELLED;
        *p->pOffset = 1000.0f;
        if (NCFixHypothesis(req, raw, work, profileBuf, profile, bins, &countP, work->lists[0], p->pFound, p->pOffset,
                            nullptr) < 0)
            return VL_NCFIX_INVALID;
        *p->pOffset = -1000.0f;
        if (AbortSet(p->abortByte)) return VL_NCFIX_CANCELLED;
        if (NCFixHypothesis(req, raw, work, profileBuf, profile, bins, &countM, work->lists[1], p->pFound, p->pOffset,
                            nullptr) < 0)
            return VL_NCFIX_INVALID;
        // Merging picks the best reading for each satellite across the passes; otherwise one pass
        // wins as a whole and the others' detections are dropped.
        if (p->mergeMode == 1) {
            MergePasses(req, work, *p->pCount, p->list, countP, countM, p->pCount, p->list);
        } else {
            const int32_t w = Compare3_Hypothesis_Results(*p->pCount, p->list, countP, work->lists[0], countM,
                                                          work->lists[1], profile);
            if (w == 1) {
                Copy_SVDataCoarse(work->lists[0], p->list, countP);
                *p->pCount = countP;
            } else if (w == 2) {
                Copy_SVDataCoarse(work->lists[1], p->list, countM);
                *p->pCount = countM;
            }
        }
    }
    // Done after the passes are combined, so that in a merged list a strong satellite from one
    // pass can expose its product found in another.
    DropCrossCorrelations(profile, p->pCount, p->list);
    restore.Apply();
    return 0;
}

// The manager for a capture that is still being written. It follows the same passes as NCFIX_Mngr,
// but hands the engine a capture control record and runs the side passes only when the centre
// found few satellites.
int32_t NcfixManagerAided(void* /*context*/, NcfixRequest* req, const void* raw, uint8_t** ppCursor,
                          const NcfixAidedParams* p)
{
    if (p == nullptr) return VL_NCFIX_INVALID;
    if (AbortSet(p->abortByte)) return VL_NCFIX_CANCELLED;
    NcfixCaptureControl control{};
    // For higher modes the record stays zeroed, with no flag set. It is still passed on, so
    // NCFixProcessChunk_NEW runs in every mode.
    if (p->controlMode <= 1) {
        control.resultLock = p->resultLock;
        control.captureEvent = p->captureEvent;
        control.capturedMs = p->capturedMs;
        control.abortByte = p->abortByte;
        control.copiedWord = p->copiedWord;
        control.progressMs = p->progressMs;
        // Mode 1 asks for as many satellites as were requested. The null test is needed because
        // req is checked only further down.
        control.minSatCount =
            p->controlMode == 0 ? p->minSatCount : static_cast<uint8_t>(req != nullptr ? req->aiding.count : 0);
        // 0x66 sets SAT_COUNT, WAIT_CAPTURE, POLL_ABORT and STAMP_INDEX; 0x16 sets SAT_COUNT,
        // WAIT_CAPTURE and SORT_CUT.
        control.flags = p->controlMode == 0 ? 0x66u : 0x16u;
        // Progress goes back to 0 before the request is checked, so a refused call does not leave
        // an earlier call's figure behind.
        if (p->progressMs != nullptr) std::atomic_ref<uint32_t>(*p->progressMs).store(0);
        // Waiting needs something to wait on.
        if (control.capturedMs == nullptr) control.flags &= ~NCFIX_CTRL_WAIT_CAPTURE;
    }
    // These two are tested ahead of the full check because SetProfile uses both.
    if (p->profile == nullptr || req == nullptr) return VL_NCFIX_INVALID;
    NcfixProfile* profile = p->profile;
    SetProfile(profile, req->integrationMs);
    if (Validity_Check_NCFix(req, raw, ppCursor, profile, p->pCount, p->list, p->pFound, p->pOffset, p->remaining) != 0)
        return VL_NCFIX_INVALID;
    uint32_t remaining = static_cast<uint32_t>(p->remaining);
    NcfixWorkArea* work = nullptr;
    uint8_t* profileBuf = nullptr;
    if (VlWorkPadAllocate(&profileBuf, NCFIX_ProfileSize(profile), ppCursor, &remaining) != 0) return VL_NCFIX_NO_ROOM;
    if (VlWorkPadAllocate(&work, kNcfixWorkAreaBytes, ppCursor, &remaining) != 0) return VL_NCFIX_NO_ROOM;
    const Restore restore{req, p->pOffset, req->snapLength & 0xFFFFu, *p->pOffset};
    profile->nSlices = kEarlyPoints;
    PrepareExpNCFix(work);
    int32_t bins = 16;
    int32_t passes = 1;
    VlRawSearchWindow(req->dopplerWidthHz, &bins, &passes);
    *p->pOffset = 1.0f;
    if (AbortSet(p->abortByte)) return VL_NCFIX_CANCELLED;
    const int32_t centre =
        NCFixHypothesis(req, raw, work, profileBuf, profile, bins, p->pCount, p->list, p->pFound, p->pOffset, &control);
    if (centre < 0) return VL_NCFIX_INVALID;
    if (AbortSet(p->abortByte)) return VL_NCFIX_CANCELLED;
    // With five or more satellites from the centre pass the side passes are skipped, even if the
    // exit test did not hold.
    if (passes == 3 && centre == 0 && *p->pCount <= 4) {
        // With three or four satellites in hand, the side passes integrate 256 ms; with fewer they
        // keep the requested time.
        if (*p->pCount >= 3) req->integrationMs = 256;
        uint16_t countP = 0;
        uint16_t countM = 0;
        if (AbortSet(p->abortByte)) return VL_NCFIX_CANCELLED;
        *p->pOffset = 1000.0f;
        if (NCFixHypothesis(req, raw, work, profileBuf, profile, bins, &countP, work->lists[0], p->pFound, p->pOffset,
                            &control) < 0)
            return VL_NCFIX_INVALID;
        *p->pOffset = -1000.0f;
        if (AbortSet(p->abortByte)) return VL_NCFIX_CANCELLED;
        if (NCFixHypothesis(req, raw, work, profileBuf, profile, bins, &countM, work->lists[1], p->pFound, p->pOffset,
                            &control) < 0)
            return VL_NCFIX_INVALID;
        const int32_t w =
            Compare3_Hypothesis_Results(*p->pCount, p->list, countP, work->lists[0], countM, work->lists[1], profile);
        if (w != 0) {
            const bool locked = (control.flags & NCFIX_CTRL_LOCK_RESULTS) != 0;
            if (locked && VlLock(control.resultLock) != 0) return VL_NCFIX_NO_ROOM;
            // The winner's number maps to its list: 1 is lists[0], the +1000 Hz pass, and 2 is
            // lists[1], the -1000 Hz pass.
            Copy_SVDataCoarse(work->lists[w - 1], p->list, w == 1 ? countP : countM);
            *p->pCount = w == 1 ? countP : countM;
            if (locked && VlLockRelease(control.resultLock) != 0) return VL_NCFIX_NO_ROOM;
        }
    }
    {
        const bool locked = (control.flags & NCFIX_CTRL_LOCK_RESULTS) != 0;
        if (locked && VlLock(control.resultLock) != 0) return VL_NCFIX_NO_ROOM;
        DropCrossCorrelations(profile, p->pCount, p->list);
        if (locked && VlLockRelease(control.resultLock) != 0) return VL_NCFIX_NO_ROOM;
    }
    restore.Apply();
    return 0;
}
