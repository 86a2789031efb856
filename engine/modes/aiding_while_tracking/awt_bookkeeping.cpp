/*
 * Turns the requests for ephemeris, almanac and TLM data into the flags that decide what the next
 * captures are for. The request masks are read from the shared record, narrowed to satellites that
 * can be downloaded now, and left as due masks in the channel set-up's state;
 * CheckAndUpdateSnapMask then folds them into the capture mask. CalculateCurrentPage has to run
 * before the almanac flags, and all due flags before the snap mask. Masks that other jobs may
 * change are atomics, while the download list is changed under the satellite list lock.
 */
#include "engine/modes/aiding_while_tracking/awt_bookkeeping.h"

#include <algorithm>

#include "engine/core/strip_slots.h"
#include "engine/modes/aiding_while_tracking/awt_state.h"
#include "engine/modes/aiding_while_tracking/download_channels.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/tracking/almanac_check.h"
#include "engine/runtime/lock.h"

namespace {

// Almanac page layout by PRN-1: PRN 1-24 in subframe 5 on their own page,
// 25-28 on pages 2-5 and 29-32 on pages 7-10 of subframe 4.
constexpr uint8_t kPage[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                               17, 18, 19, 20, 21, 22, 23, 24, 2,  3,  4,  5,  7,  8,  9,  10};
// Zero-based, so 4 means subframe 5 and 3 means subframe 4, matching the index into subframeDue.
// The pages in kPage count from 1.
constexpr uint8_t kSubFrame[32] = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
                                   4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3, 3, 3, 3};
constexpr uint32_t kEphemerisSubframes = 3;

// A PRN outside 1-32 gives an empty mask instead of an undefined shift, so such entries drop out
// of every mask test without a check of their own.
uint32_t Bit(uint8_t prn)
{
    return prn >= 1 && prn <= 32 ? 1u << (prn - 1) : 0;
}

AgpsTime SnapTime(const VlAgpsData* pData)
{
    return VlModeGpsTime(pData->snapRequest.startStamp);
}

uint32_t EphemerisNeeded(const VlAgpsData* pData)
{
    uint32_t any = 0;
    for (uint32_t k = 0; k < kEphemerisSubframes; ++k) any |= pData->subframeRequestMask[k].load();
    return any;
}

bool EphemerisPredicted(const AgpsAidingEntry& e)
{
    return (e.source & FM_AWT_SOURCE_EPHEMERIS) != 0;
}

// a - b in whole ms (nanoseconds truncated); exact over any span.
int64_t DiffMs(const AgpsTime& a, const AgpsTime& b)
{
    // The first operand is widened before each subtraction, so an earlier a gives a negative
    // result instead of wrapping. The nanosecond part may be negative too: 101.2 s minus 100.9 s
    // gives 1000 - 700 = 300 ms.
    const int64_t seconds = (static_cast<int64_t>(a.week) - b.week) * 604800 + (static_cast<int64_t>(a.seconds) - b.seconds);
    return seconds * 1000 + (static_cast<int64_t>(a.nanoseconds) - b.nanoseconds) / 1000000;
}

// Ignores the nanoseconds, so 10.9 s to 11.1 s counts as a full second.
int64_t DiffWholeSeconds(const AgpsTime& a, const AgpsTime& b)
{
    return (static_cast<int64_t>(a.week) - b.week) * 604800 + (static_cast<int64_t>(a.seconds) - b.seconds);
}

}  // namespace

// Returns 0 for a PRN outside 1-32. That cannot be mistaken for an almanac subframe, as the table
// holds only 3 and 4.
uint8_t FmAlmanacSubframeIndex(uint8_t prn)
{
    return prn >= 1 && prn <= 32 ? kSubFrame[prn - 1] : 0;
}

uint8_t FmAlmanacPage(uint8_t prn)
{
    return prn >= 1 && prn <= 32 ? kPage[prn - 1] : 0;
}

// Derives page and subframe from the second of the week. With GPS frames of 30 s, subframes of 6 s
// and 25 pages, second 100002 lies in frame 3333, so page 3333 % 25 + 1 = 9, and 12 s into the
// frame, so subframe index 2.
int32_t CalculateCurrentPage(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    VlAwtState& a = *VlAwtStateOf(pData);
    uint32_t s = SnapTime(pData).seconds;
    // The extra second can move the result on: second 100019 becomes 100020, which starts the next
    // frame and so the next page.
    if (VlModeRecordOf(pData)->loop.preSnapFixDone == 0) s += 1;
    const auto frames = static_cast<uint32_t>(static_cast<float>(s) / static_cast<float>(FM_AWT_FRAME_S));
    a.currentPage = static_cast<uint8_t>(frames % FM_AWT_PAGES + 1);
    a.currentSubframeInFrame = static_cast<uint8_t>((s % FM_AWT_FRAME_S) / FM_AWT_SUBFRAME_S);
    return 0;
}

int32_t CheckAndUpdateNcfixFlags(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    VlAwtState& a = *VlAwtStateOf(pData);
    const AgpsTime now = SnapTime(pData);
    for (uint8_t prn = 1; prn <= 32; ++prn) {
        // Re-read per bit: the NCFIX job may add finds meanwhile.
        if ((a.ncfixFoundMask.load() & Bit(prn)) == 0) continue;
        // A find exactly at the age limit stays, and so does one stamped later than the capture,
        // whose age is negative.
        if (DiffMs(now, a.ncfixFoundSats[prn - 1].time) <= FM_AWT_NCFIX_MAX_AGE_MS) continue;
        a.ncfixFoundMask.fetch_and(~Bit(prn));
        RemoveDownloadingSatsSNR(pData, &pData->strips, prn);
    }
    return 0;
}

int32_t CheckAndUpdateEphemerisDownloadList(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    RawResults& list = VlAutonomousOf(pData)->download.list;
    if (pData->satListLock != nullptr) VlLock(pData->satListLock);
    // Read once, so the whole list is judged by the same mask even if a request changes meanwhile.
    const uint32_t needed = EphemerisNeeded(pData);
    const uint16_t count = std::min<uint16_t>(list.count, VL_RAW_RESULTS_MAX);
    uint16_t kept = 0;
    for (uint16_t i = 0; i < count; ++i) {
        // Compacts in place and keeps the order. Of PRN 5, 9 and 14 with 9 no longer needed, 14
        // moves to index 1, index 2 is cleared below and the count becomes 2.
        if ((needed & Bit(list.measurements[i].prn)) == 0) continue;
        if (kept != i) list.measurements[kept] = list.measurements[i];
        ++kept;
    }
    for (uint16_t i = kept; i < count; ++i) list.measurements[i] = SVDataCoarse{};
    list.count = kept;
    // The download captures' channel set-up aims at what is left, each
    // satellite with the offsets its NCFIX search found.
    VlDownloadChannelState& c = *VlDownloadChannelsOf(pData);
    const VlAwtState& a = *VlAwtStateOf(pData);
    // The set-up's copy may be shorter than the list; what exceeds its capacity stays in the list
    // only. The copy is made before the lock is released, so it matches the list just compacted.
    c.downloadCount = std::min<uint32_t>(kept, FM_DL_LIST_MAX);
    for (uint32_t i = 0; i < c.downloadCount; ++i) {
        const SVDataCoarse& m = list.measurements[i];
        const bool found = m.prn >= 1 && m.prn <= 32;
        c.download[i] = VlDownloadCandidate{
            .prn = m.prn,
            .snr = m.snr,
            .codePhaseOffsetChips = found ? a.ncfixFoundSats[m.prn - 1].codePhaseOffsetChips : 0.0f,
            .dopplerOffsetHz = found ? a.ncfixFoundSats[m.prn - 1].dopplerOffsetHz : 0.0f};
    }
    if (pData->satListLock != nullptr) VlLockRelease(pData->satListLock);
    return 0;
}

// A satellite becomes due for a subframe when it still needs it, stands in the capture's aiding
// list, and is either predicted from ephemeris or found by NCFIX. The due masks are cleared first,
// so the early return leaves nothing due.
int32_t UpdateEphemerisFlags(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    VlDownloadChannelState& c = *VlDownloadChannelsOf(pData);
    const VlAwtState& a = *VlAwtStateOf(pData);
    uint32_t needed[kEphemerisSubframes];
    for (uint32_t k = 0; k < kEphemerisSubframes; ++k) {
        c.subframeDue[k] = 0;
        needed[k] = pData->subframeRequestMask[k].load();
    }
    // The channel set-up orders NCFIX satellites by what they still need.
    for (uint8_t prn = 1; prn <= 32; ++prn) {
        uint8_t value = 0;
        // Bit k stands for subframe k + 1, so a satellite lacking subframes 1 and 3 gets the value
        // 5.
        for (uint32_t k = 0; k < kEphemerisSubframes; ++k) {
            if ((needed[k] & Bit(prn)) != 0) value |= static_cast<uint8_t>(1u << k);
        }
        c.ephNeeded[prn - 1] = value;
    }
    if ((needed[0] | needed[1] | needed[2]) == 0) return 0;
    const uint32_t found = a.ncfixFoundMask.load();
    const AgpsAiding& list = pData->snapRequest.aiding;
    for (uint32_t i = 0; i < std::min<uint32_t>(list.count, AGPS_AIDING_ENTRIES); ++i) {
        const AgpsAidingEntry& e = list.entries[i];
        const uint32_t bit = Bit(e.prn);
        if ((found & bit) == 0 && !EphemerisPredicted(e)) continue;
        for (uint32_t k = 0; k < kEphemerisSubframes; ++k) c.subframeDue[k] |= needed[k] & bit;
    }
    return 0;
}

// Rebuilds both page masks from the almanac requests, with bit page - 1 for each page. PRN 26 sets
// bit 2 of the subframe 4 mask, for page 3. The last page is wanted in both subframes even with no
// request open. The masks are built in locals so that readers never see them half filled.
int32_t CheckAndUpdateNeededPages(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    VlAwtState& a = *VlAwtStateOf(pData);
    const uint32_t almanac = pData->almanacRequestMask.load();
    uint32_t page4 = 0;
    uint32_t page5 = 0;
    for (uint8_t prn = 1; prn <= 32; ++prn) {
        if ((almanac & Bit(prn)) == 0) continue;
        uint32_t& mask = kSubFrame[prn - 1] == 3 ? page4 : page5;
        mask |= 1u << (kPage[prn - 1] - 1);
    }
    if (pData->ionosphereDownload.load() != 0) page4 |= 1u << (FM_AWT_IONOSPHERE_PAGE - 1);
    page4 |= 1u << (FM_AWT_PAGES - 1);
    page5 |= 1u << (FM_AWT_PAGES - 1);
    a.page4NeededMask.store(page4);
    a.page5NeededMask.store(page5);
    return 0;
}

// Entries 3 and 4 of subframeDue are plain 0 or 1 flags, unlike the satellite masks in entries 0
// to 2, because an almanac page does not depend on which satellite sends it.
int32_t UpdateAlmanacFlags(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    VlDownloadChannelState& c = *VlDownloadChannelsOf(pData);
    const VlAwtState& a = *VlAwtStateOf(pData);
    c.subframeDue[3] = 0;
    c.subframeDue[4] = 0;
    CheckAndUpdateNeededPages(pData);
    // The range check also protects the shift below, which page 0 would make negative.
    if (a.currentPage >= 1 && a.currentPage <= FM_AWT_PAGES) {
        const uint32_t bit = 1u << (a.currentPage - 1);
        if ((a.page4NeededMask.load() & bit) != 0) c.subframeDue[3] = 1;
        if ((a.page5NeededMask.load() & bit) != 0) c.subframeDue[4] = 1;
    }
    // The page-25 pair of the coming subframes 4 and 5 is taken fresh.
    if (a.currentPage == FM_AWT_PAGES && a.currentSubframeInFrame == 2) gVlModeSeams->clearAlmanacPage25Data(pData, 0);
    return 0;
}

int32_t CheckAndUpdateSFamesFlags(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    UpdateEphemerisFlags(pData);
    return UpdateAlmanacFlags(pData);
}

int32_t CheckAndUpdateTlmFlags(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    // A satellite that still needs any ephemeris subframe is left out: requests 0110 with
    // ephemeris needs 0010 leave 0100.
    VlDownloadChannelsOf(pData)->tlmDueMask = pData->tlmRequestMask.load() & ~EphemerisNeeded(pData);
    return 0;
}

// A candidate needs ephemeris, is not predicted from it, and is either not found yet or marked for
// a recheck. Without one, while the job is busy, or in ultra-high sensitivity, the answer is no.
bool FmAwtNcfixWanted(VlAgpsData* pData)
{
    if (pData == nullptr) return false;
    const VlAwtState& a = *VlAwtStateOf(pData);
    if (VlModeRecordOf(pData)->ultraHighSensitivity != 0 || a.ncfixJobIdle == 0) return false;
    uint32_t needed[kEphemerisSubframes];
    for (uint32_t k = 0; k < kEphemerisSubframes; ++k) needed[k] = pData->subframeRequestMask[k].load();
    const uint32_t anyNeeded = needed[0] | needed[1] | needed[2];
    if (anyNeeded == 0) return false;
    const uint32_t found = a.ncfixFoundMask.load();
    const uint32_t recheck = a.ncfixRecheckMask.load();
    const AgpsAiding& list = pData->snapRequest.aiding;
    const uint32_t entries = std::min<uint32_t>(list.count, AGPS_AIDING_ENTRIES);
    for (uint32_t i = 0; i < entries; ++i) {
        const AgpsAidingEntry& e = list.entries[i];
        const uint32_t bit = Bit(e.prn);
        if (EphemerisPredicted(e) || (anyNeeded & bit) == 0) continue;
        if ((found & bit) != 0 && (recheck & bit) == 0) continue;
        // The first candidate alone decides.
        const auto limit = static_cast<uint16_t>(pData->active.elevationLimit * FM_AIDING_ELEVATION_UNITS_PER_RAD);
        uint32_t n = 0;
        for (uint32_t j = 0; j < entries; ++j) {
            if (EphemerisPredicted(list.entries[j]) && list.entries[j].elevation > limit) ++n;
        }
        // The count of predicted satellites above the elevation limit picks the waiting time.
        // Clamping keeps the table index within range when there are very few or very many; an
        // interval of 0 means no waiting.
        n = std::clamp(n, FM_AWT_NCFIX_MIN_SATS, FM_AWT_NCFIX_MAX_SATS);
        const uint32_t interval = pData->ncfixInterval[n - FM_AWT_NCFIX_MIN_SATS];
        if (interval == 0) return true;
        return DiffWholeSeconds(SnapTime(pData), a.lastNcfixTime) >= static_cast<int64_t>(interval);
    }
    return false;
}

// Subframe capture goes before TLM, so the two bits are never set together, while the NCFIX and
// tracking bits are added independently. The download marker is used up here: a second call
// without a new download no longer asks for the tracking capture after it.
int32_t CheckAndUpdateSnapMask(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    const VlDownloadChannelState& c = *VlDownloadChannelsOf(pData);
    VlAwtState& a = *VlAwtStateOf(pData);
    bool anyDue = false;
    for (uint32_t k = 0; k < 5; ++k) anyDue = anyDue || c.subframeDue[k] != 0;
    uint16_t mask = 0;
    if (anyDue) {
        mask |= FM_AWT_MASK_SUBFRAME;
    } else if (c.tlmDueMask != 0) {
        mask |= FM_AWT_MASK_TLM;
    }
    if (FmAwtNcfixWanted(pData)) mask |= FM_AWT_MASK_NCFIX;
    mask |= FM_AWT_MASK_TRACKING;
    if (a.downloadSnapTaken != 0) {
        mask |= FM_AWT_MASK_TRACKING_AFTER;
        a.downloadSnapTaken = 0;
    }
    pData->multiSnapMask = mask;
    return 0;
}

// Clears the request as well as the page bit, since CheckAndUpdateNeededPages rebuilds the pages
// from the requests and would otherwise bring the page back. The PRN is checked first because it
// indexes both tables.
int32_t UpdateFlagsAlmanac(VlAgpsData* pData, uint8_t prn)
{
    if (pData == nullptr) return -1;
    const uint32_t bit = Bit(prn);
    if (bit == 0) return 0;
    VlAwtState& a = *VlAwtStateOf(pData);
    pData->almanacRequestMask.fetch_and(~bit);
    std::atomic<uint32_t>& pages = kSubFrame[prn - 1] == 3 ? a.page4NeededMask : a.page5NeededMask;
    pages.fetch_and(~(1u << (kPage[prn - 1] - 1)));
    return 0;
}
