/*
 * Turns the satellite count of a measured set into two sliding sums, switches an output filter on
 * and off by them, and restarts the navigation once a request is pending and the set is good
 * enough. UpdateSatelliteCountStatistics has to run before UpdateOutputFilter, which reads its
 * sums and raises navReset on a release. CheckHDopResetReq raises navReset too, by way of
 * hdopResetState, and RequestNavReset consumes it. All state lives in the engine record and the
 * mode record's tracking region.
 */
#include "engine/modes/tracking/tracking_output.h"

#include <cstring>

#include "engine/core/results_list.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/tracking/tracking_region.h"

namespace {

// Values of navReset. Zero means nothing is pending; the kind of request decides how many
// satellites isSnapGoodForNavReset demands.
constexpr uint32_t kResetNone = 0;
constexpr uint32_t kResetRequested = 1;
constexpr uint32_t kResetSixSats = 2;
constexpr uint32_t kResetBySolution = 6;
constexpr uint32_t kResetByHdop = 7;
constexpr uint8_t kNavStartReset = 4;
constexpr uint32_t kUltraSubframeSeconds = 6;
constexpr uint32_t kHdopResetMinHistory = 4;  // entries the navigation history must exceed
constexpr uint16_t kHdopFourSats = 4;
constexpr uint16_t kHdopFourSatsNeed = 5;
constexpr uint32_t kReleasesAbsorbed = 2;  // re-engagements before a release stands

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

bool Ultra(VlAgpsData* pData)
{
    return VlModeRecordOf(pData)->ultraHighSensitivity != 0;
}

// A window's length as an index count into the 32-entry history.
uint32_t Window(uint16_t length)
{
    return length > FM_TRACK_SAT_COUNT_HISTORY ? FM_TRACK_SAT_COUNT_HISTORY : length;
}

uint32_t PrnMask(const RawResults& set)
{
    uint32_t mask = 0;
    for (uint32_t i = 0; i < set.count && i < VL_RAW_RESULTS_MAX; ++i) {
        const uint8_t prn = set.measurements[i].prn;
        // PRN 1 becomes bit 0 and PRN 32 bit 31. The range check keeps the shift within 0 to 31,
        // so other PRNs leave no trace in the mask.
        if (prn >= 1 && prn <= 32) mask |= 1u << (prn - 1);
    }
    return mask;
}

void ClearHdopFields(VlAgpsData* pData, VlTrackingRegion& t)
{
    pData->hdopResetSatCount = 0;
    t.hdopResetSats = 0;
    t.hdopResetHdop = 0.0;
}

}  // namespace

void VlTrackingClearSatCountStatistics(VlAgpsData* pData)
{
    VlTrackingRegion& t = VlModeRecordOf(pData)->track;
    // History and sums must be cleared together: the next update subtracts old entries from the
    // sums, and a zero sum less a stale entry would wrap.
    std::memset(t.satCountHistory, 0, sizeof t.satCountHistory);
    t.satCountSumEngage = 0;
    t.satCountSumRelease = 0;
}

int32_t UpdateSatelliteCountStatistics(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    VlTrackingRegion& t = VlModeRecordOf(pData)->track;
    const bool ultra = Ultra(pData);
    // With length 6, entry 5 is the oldest one in the window and is subtracted before the shift
    // moves it out. The sums hold only while the lengths stay the same, so a change of length
    // needs a cleared history.
    const uint32_t n1 = Window(ultra ? pData->active.activateWindow2Length : pData->active.activateWindow1Length);
    const uint32_t n2 = Window(ultra ? pData->active.deactivateWindow2Length : pData->active.deactivateWindow1Length);
    const RawResults& set = pData->currentResults;
    // Capped to fit a history entry; 32 entries of 255 sum to 8160, well within 16 bits.
    const uint8_t n = static_cast<uint8_t>(set.count > 255 ? 255 : set.count);
    // A window of length 0 holds nothing: its sum stays 0.
    if (n1 != 0) t.satCountSumEngage = static_cast<uint16_t>(t.satCountSumEngage - t.satCountHistory[n1 - 1] + n);
    if (n2 != 0) t.satCountSumRelease = static_cast<uint16_t>(t.satCountSumRelease - t.satCountHistory[n2 - 1] + n);
    std::memmove(&t.satCountHistory[1], &t.satCountHistory[0], FM_TRACK_SAT_COUNT_HISTORY - 1);
    t.satCountHistory[0] = n;
    // The exit table freezes the masks while it accumulates.
    if (t.exitAccumulator == 0) {
        std::memmove(&t.satMaskHistory[1], &t.satMaskHistory[0], sizeof(uint32_t) * (FM_TRACK_SAT_MASK_HISTORY - 1));
        t.satMaskHistory[0] = n == 0 ? 0 : PrnMask(set);
    }
    return 0;
}

int32_t UpdateOutputFilter(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    VlTrackingRegion& t = VlModeRecordOf(pData)->track;
    const FmSettings& s = pData->active;
    const bool ultra = Ultra(pData);
    // Counts down to 1 and rests there, so later calls evaluate until a release loads it again. A
    // load of 6 skips five calls and evaluates on the sixth.
    if (t.outputFilterCountdown > 1) {
        t.outputFilterCountdown--;
        return 0;
    }
    const uint16_t weightOn = ultra ? s.activateWindow2Weight : s.activateWindow1Weight;
    const uint16_t weightOff = ultra ? s.deactivateWindow2Weight : s.deactivateWindow1Weight;
    if (t.outputFilterActive == 0) {
        // Engaging drops a pending request and starts the re-engagement count afresh.
        if (t.satCountSumEngage <= weightOn) {
            t.outputFilterActive = 1;
            t.outputFilterReengageCount = 0;
            pData->navReset = kResetNone;
        }
        return 0;
    }
    bool released = t.satCountSumRelease >= weightOff;
    bool byWindow3 = false;
    // Ultra mode has a second way out: enough single strong captures release the filter although
    // the window 2 sum falls short.
    if (!released && ultra && s.deactivateWindow3Length != 0) {
        uint32_t strong = 0;
        for (uint32_t i = 0; i < Window(s.deactivateWindow3Length); ++i) {
            if (t.satCountHistory[i] >= s.deactivateWindow3SingleWeight) strong++;
        }
        byWindow3 = released = strong >= s.deactivateWindow3Count;
    }
    if (!released) return 0;
    t.navCallOptions |= FM_NAV_CALL_RESTART;
    t.outputFilterActive = 0;
    t.outputFilterCountdown = ultra || byWindow3 ? s.activateWindow2Length : s.activateWindow1Length;
    // A pending request keeps its kind, because RequestNavReset chooses its checks by it. The
    // request and the restart option remain even when the release is absorbed below.
    if (pData->navReset == kResetNone) pData->navReset = kResetRequested;
    // Counts 0, 1 and 2 re-engage at once, so the fourth release after an engagement is the one
    // that stands.
    if (t.outputFilterReengageCount <= kReleasesAbsorbed) {
        t.outputFilterActive = 1;
        t.outputFilterReengageCount++;
    }
    return 0;
}

int32_t isSnapGoodForNavReset(VlAgpsData* pData, const RawResults* pSet)
{
    if (pData == nullptr || pSet == nullptr) return 0;
    float average = 0.0f;
    uint32_t n = 0;
    if (CalcAvgSnr(pData, pSet, &average, &n) < 0) return 0;
    // With no satellite counted, the kinds without a minimum still fail against a positive
    // hsMinAvrSnr.
    if (n == 0) average = 0.0f;
    switch (pData->navReset) {
        case kResetNone:
        case kResetRequested:
        case kResetBySolution:
            if (n < 3) return 0;
            break;
        case kResetSixSats:
            if (n < 6) return 0;
            break;
        // The HDOP request lands here and needs no minimum count; RequestNavReset compares its
        // satellites with hdopResetSatCount instead.
        default:
            break;
    }
    return average >= static_cast<float>(pData->hsMinAvrSnr) ? 1 : 0;
}

int32_t RequestNavResetCond(void*, void* pContext, int32_t, int32_t)
{
    return Rec(pContext)->navReset != 0 ? 1 : 0;
}

int32_t RequestNavReset(void*, void* pContext, int32_t)
{
    VlAgpsData* pData = Rec(pContext);
    VlModeRecord* m = VlModeRecordOf(pData);
    VlTrackingRegion& t = m->track;
    if (isSnapGoodForNavReset(pData, &pData->currentResults) == 0) return 0;
    uint32_t history = 0;
    const int32_t counted = gVlModeSeams->navHistoryCount(pData, &history);
    // No restart at a subframe start of a long capture.
    if (m->ultraHighSensitivity != 0 && pData->snapRequest.startStamp.seconds % kUltraSubframeSeconds == 0) return 0;
    const uint16_t measured = pData->currentResults.count;
    if (pData->navReset == kResetByHdop) {
        // A negative result from the history count waives the history condition, while the
        // satellite condition still applies.
        if (measured < pData->hdopResetSatCount || (counted >= 0 && history <= kHdopResetMinHistory)) return 0;
        pData->hdopResetState = 3;
        t.hdopResetSats = measured;
    } else if (pData->navReset == kResetBySolution) {
        pData->maintenanceFlags |= FM_MAINTENANCE_SAVE_LAST_POSITION;
    }
    pData->navigationState = kNavStartReset;
    // Has to be read before the filter is switched off below, or the restart option would not be
    // set.
    if (t.outputFilterActive != 0) t.navCallOptions |= FM_NAV_CALL_RESTART;
    const int32_t rc = gVlModeSeams->createTracking(pData);
    // The request is consumed and the counters are cleared whatever createTracking returned; its
    // result just goes to the caller.
    pData->navReset = kResetNone;
    t.outputFilterActive = 0;
    t.trackCycleCount = 0;
    t.outputFilterReengageCount = 0;
    return rc;
}

int32_t CheckHDopResetReqCond(void*, void* pContext, int32_t, int32_t)
{
    return Rec(pContext)->hdopResetState != 0 ? 1 : 0;
}

int32_t CheckHDopResetReq(void*, void* pContext, int32_t)
{
    VlAgpsData* pData = Rec(pContext);
    VlTrackingRegion& t = VlModeRecordOf(pData)->track;
    // State 1 waits for enough satellites, files the HDOP request and moves to 2; RequestNavReset
    // then moves to 3. State 4 decides whether to start that path or drop it. States 2 and 3 are
    // left as they are.
    switch (pData->hdopResetState) {
        case 1:
            if (pData->currentResults.count >= pData->hdopResetSatCount) {
                pData->navReset = kResetByHdop;
                pData->hdopResetState = 2;
            }
            break;
        case 4:
            // The limit itself passes: with four satellites and a limit of 5.0, an HDOP of 5.01
            // leads to state 1 and a need of five satellites, while 5.0 clears everything.
            if (t.hdopResetSats == kHdopFourSats && t.hdopResetHdop > static_cast<double>(pData->hdopLimit4Sats)) {
                pData->hdopResetState = 1;
                pData->hdopResetSatCount = kHdopFourSatsNeed;
            } else {
                pData->hdopResetState = 0;
                ClearHdopFields(pData, t);
            }
            break;
        case 0:
            ClearHdopFields(pData, t);
            break;
        default:
            break;
    }
    return 0;
}
