/*
 * Thins a large measurement set by elevation ahead of the fix. FilterByElevationCond admits the
 * step only when more than the minimum is measured; FilterByElevation then looks measured
 * satellites up in the aiding list, moves low ones into the file's single store and closes the
 * gaps in the set. The store is emptied by the next run that is not cancelled, so its content must
 * be read before then.
 */
#include "engine/modes/tracking_fix.h"

#include <algorithm>

namespace {

constexpr int32_t kCancelled = -22;

VlLowElevationStore gLowElevation{};  // one engine per process

bool ElevationOf(const AgpsAiding& list, uint8_t prn, uint16_t* pElevation)
{
    for (uint32_t i = 0; i < list.count && i < AGPS_AIDING_ENTRIES; ++i) {
        if (list.entries[i].prn == prn) {
            *pElevation = list.entries[i].elevation;
            return true;
        }
    }
    return false;
}

}  // namespace

VlLowElevationStore* VlLowElevationStoreOf(VlAgpsData* /*pData*/)
{
    return &gLowElevation;
}

int32_t FilterByElevationCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t /*previousResult*/)
{
    const VlAgpsData* p = static_cast<VlAgpsData*>(pContext);
    return p != nullptr && p->currentResults.count > FM_ELEVATION_FILTER_MIN_SATS ? 1 : 0;
}

int32_t FilterByElevation(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = static_cast<VlAgpsData*>(pContext);
    if (p == nullptr) return -1;
    if (previousResult == kCancelled || p->modeCancel == 1) return kCancelled;
    const uint16_t mask = static_cast<uint16_t>(p->active.elevationLimit * FM_ELEVATION_UNITS_PER_RAD);
    VlLowElevationStore& store = *VlLowElevationStoreOf(p);
    if (store.count != 0) store = VlLowElevationStore{};
    RawResults& set = p->currentResults;
    const uint32_t count = std::min<uint32_t>(set.count, VL_RAW_RESULTS_MAX);
    struct Low {
        uint32_t index;
        uint16_t elevation;
    };
    Low low[FM_ELEVATION_FILTER_MAX_REMOVED];
    uint32_t n = 0;
    for (uint32_t i = 0; i < count && n < FM_ELEVATION_FILTER_MAX_REMOVED; ++i) {
        uint16_t elevation = 0;
        // A satellite missing from the aiding list has no known elevation and stays. The scan ends
        // at sixteen hits, so neither low nor the store can overflow.
        if (ElevationOf(p->snapRequest.aiding, set.measurements[i].prn, &elevation) && elevation <= mask) {
            low[n++] = Low{i, elevation};
        }
    }
    // The store was emptied above, so entries of an earlier cycle do not outlive a run that
    // removes nothing.
    if (n == 0) return previousResult;
    // With eight measured and four low, only four would remain: after the sort n becomes 8 - 6 = 2
    // and just the two lowest go.
    if (count - n < FM_ELEVATION_FILTER_MIN_SATS) {
        std::stable_sort(low, low + n, [](const Low& a, const Low& b) { return a.elevation < b.elevation; });
        n = count > FM_ELEVATION_FILTER_MIN_SATS ? count - FM_ELEVATION_FILTER_MIN_SATS : 0;
    }
    bool removed[VL_RAW_RESULTS_MAX] = {};
    for (uint32_t k = 0; k < n; ++k) {
        store.entries[store.count++] = set.measurements[low[k].index];
        removed[low[k].index] = true;
    }
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (removed[i]) continue;
        if (kept != i) set.measurements[kept] = set.measurements[i];
        ++kept;
    }
    for (uint32_t i = kept; i < count; ++i) set.measurements[i] = SVDataCoarse{};
    set.count = static_cast<uint16_t>(kept);
    return previousResult;
}
