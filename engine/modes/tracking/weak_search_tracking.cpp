/*
 * Retries a capture that yielded few measurements with a collective search over the correlator's
 * maps. The condition decides whether the step runs; the step copies the current measurements
 * aside, gets lines of sight for the capture time, carves its context from the work pad and then
 * lets the search refill the set. The copies are merged back before the result is judged, so both
 * sources count towards the minimum. Errors before the set is emptied leave set and counters as
 * they were; after that point each outcome moves the counters.
 */
#include "engine/modes/tracking/weak_search_tracking.h"

#include <algorithm>
#include <cstring>

#include "engine/acquisition/weak_search.h"
#include "engine/core/nav_fix_call.h"
#include "engine/core/results_list.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/tracking/tracking_output.h"
#include "engine/runtime/log.h"
#include "engine/runtime/work_pad.h"

namespace {

constexpr int32_t kCancelled = -22;
// Room for the copies matches the condition's upper limit; Minus160 clamps to it as well, since it
// does not test the count itself.
constexpr uint32_t kSaved = FM_M160_MAX_MEASURED;

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

bool Cancelled(const VlAgpsData* p, int32_t prev)
{
    return prev == kCancelled || p->modeCancel.load() == 1;
}

// The measurements the correlation found put back over or behind the search's.
void MergeSaved(RawResults& set, const SVDataCoarse* saved, uint32_t savedCount)
{
    for (uint32_t k = 0; k < savedCount; ++k) {
        const SVDataCoarse& e = saved[k];
        bool placed = false;
        for (uint32_t i = 0; i < set.count && !placed; ++i) {
            // A saved entry wins over a search result of the same PRN and takes its slot, so 3, 7,
            // 12 merged with a saved 7 stays three entries; with a saved 9 it becomes four.
            if (set.measurements[i].prn == e.prn) {
                set.measurements[i] = e;
                placed = true;
            }
        }
        if (!placed && set.count < VL_RAW_RESULTS_MAX) set.measurements[set.count++] = e;
    }
}

}  // namespace

int32_t Minus160Cond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    if (Cancelled(p, previousResult)) return kCancelled;
    const VlModeRecord& m = *VlModeRecordOf(p);
    return m.ultraHighSensitivity != 0 && m.track.dataBitsType == FM_DATA_BITS_ULTRA_TLM &&
                   p->currentResults.count <= FM_M160_MAX_MEASURED && m.loop.firstTrackCycle == 0
               ? 1
               : 0;
}

int32_t Minus160(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlModeRecord& m = *VlModeRecordOf(p);
    VlTrackingRegion& t = m.track;
    RawResults& set = p->currentResults;
    const FmSnapRequest& q = p->snapRequest;
    // 1. What the correlation measured.
    SVDataCoarse saved[kSaved] = {};
    const uint32_t savedCount = std::min<uint32_t>(set.count, kSaved);
    std::copy_n(set.measurements, savedCount, saved);
    // 2. Lines of sight at the capture time.
    const int32_t channels = std::min<int32_t>(q.channelCount, FM_SNAP_CHANNELS);
    float los[FM_SNAP_CHANNELS][3] = {};
    const AgpsTime at = VlModeGpsTime(q.startStamp);
    int32_t rc = gVlModeSeams->calcLos(p->tracking, &at, q.channels, channels, los);
    if (rc < 0) return rc;
    double lineOfSight[FM_SNAP_CHANNELS * 3] = {};
    for (int32_t i = 0; i < channels; ++i) {
        for (int32_t k = 0; k < 3; ++k) lineOfSight[3 * i + k] = los[i][k];
    }
    // 3. The search context from the work pad; the rest of the pad is the search's.
    StcDiagnosticProfile* profile = gVlModeSeams->weakSearchArea(p);
    if (profile == nullptr || p->workPad == nullptr) return -1;
    // Cursor and remaining are local copies, so the record's own pad bookkeeping stays as it was
    // and the space is given back simply by returning.
    uint8_t* cursor = p->workPad;
    uint32_t remaining = std::min(p->workPadRemaining, p->workPadSize);
    Minus160Context* ctx = nullptr;
    rc = VlWorkPadAllocate(&ctx, sizeof(Minus160Context), &cursor, &remaining);
    if (rc < 0) return rc;
    const int32_t spanMs = q.geometry.corr.timeSampleMs;
    rc = Minus160Init(ctx, q.channels, channels, spanMs, FM_M160_BINS, FM_M160_GATES, profile, lineOfSight);
    if (rc < 0) return rc;
    // Copied after the init, so the configured values are what the search reads, whatever the init
    // left there.
    std::copy(std::begin(p->thresholds.minus160Snr), std::end(p->thresholds.minus160Snr), std::begin(ctx->threshold));
    // 4. The search replaces the set.
    set.count = 0;
    set.appendedCount = 0;
    std::memset(set.measurements, 0, sizeof set.measurements);
    int32_t found = 0;
    rc = SpMinus160(set.measurements, &found, ctx, q.channels, channels, profile, cursor, remaining);
    if (rc >= 0) set.count = static_cast<uint16_t>(std::clamp<int32_t>(found, 0, VL_PROFILE_SATELLITES));
    if (rc < 0) found = 0;
    // 5.
    MergeSaved(set, saved, savedCount);
    uint32_t& failures = t.minus160Counters[FM_M160_FAIL];
    uint32_t& successes = t.minus160Counters[FM_M160_SUCCESS];
    // 6.
    if (rc < 0 || set.count < FM_M160_MIN_SATS) {
        // After a failed search the set holds at most the two saved entries, so they are dropped
        // too. Two found plus one saved among them also makes two and fails, though rc stays
        // non-negative.
        if (set.count < FM_M160_MIN_SATS) set.count = 0;
        ++failures;
        successes = 0;
        VL_LOG(VLLOG_DEBUG1, VLLOG_SUBSYS_FM, "Minus160 -160DB Fail found: [%d] Counter Failure: [%d]\n",
               static_cast<int>(found), static_cast<int>(failures));
        return rc;
    }
    // 7.
    ++successes;
    VL_LOG(VLLOG_DEBUG1, VLLOG_SUBSYS_FM, "Minus160  %d satellites found in -160DB. Total %d satellites\n",
           static_cast<int>(found), static_cast<int>(set.count));
    VlAgpsSaveMasurmentTrace(&p->navFix, set.measurements, 1, at);
    m.loop.setNonCoherent = 0;
    VlSatellitesResultsListUpdate(p, &set, 0, t.noiseReferencePrn, FM_M160_RESULTS_SNR_LIMIT);
    UpdateSatelliteCountStatistics(p);
    // After failures in a row, one success is not yet enough to let the filter go.
    if (!(t.outputFilterActive != 0 && failures > 1 && successes < 2)) {
        // Filter on with two failures: the first success leaves both as they are, the second gets
        // here. With one failure, or the filter already off, the first success suffices.
        t.outputFilterActive = 0;
        failures = 0;
    }
    return rc;
}
