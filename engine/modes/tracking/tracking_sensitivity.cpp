/*
 * Judges captures for tracking and moves it between its HIGH and ULTRA-HIGH sensitivities. The
 * guards read the current measurement set and keep runs of bad or good captures in the tracking
 * region, answering 1 once a run reaches its threshold. SwitchSensitivity then flips the mode
 * flag, rewrites the active settings and clears both runs, so counting starts afresh in the new
 * mode. The guards do nothing while sensitivitySwitchAllowed is not 1.
 */
#include "engine/modes/tracking/tracking_sensitivity.h"

#include <cstdlib>
#include <cstring>

#include "engine/core/aiding_lists.h"
#include "engine/core/results_list.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/tracking/tracking_output.h"
#include "engine/runtime/log.h"

namespace {

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

constexpr uint16_t kAidedSources = kFmSourceOrdering;  // 0x1, 0x4, 0x10

// Only a record in state 1 counts; a record of the same PRN in another state does not end the
// search.
bool TlmValid(const VlAgpsData* pData, uint8_t prn)
{
    for (const TlmData& r : pData->service.tlm) {
        if (r.prn == prn && r.state == 1) return true;
    }
    return false;
}

uint32_t AidedWithTlm(const VlAgpsData* pData)
{
    const AgpsAiding& list = pData->snapRequest.aiding;
    uint32_t n = 0;
    for (uint32_t i = 0; i < list.count && i < AGPS_AIDING_ENTRIES; ++i) {
        const AgpsAidingEntry& e = list.entries[i];
        if ((e.source & kAidedSources) != 0 && TlmValid(pData, e.prn)) n++;
    }
    return n;
}

// Returns 1 to ask for ULTRA-HIGH. With the limits at 4 satellites, 22 dB and 1 bad capture, three
// satellites averaging 21.9 dB raise the count to 1 and ask for the switch, while 22.0 dB clears
// it.
int32_t HighCaptureJudged(VlAgpsData* pData, VlTrackingRegion& t, bool maySwitch)
{
    const RawResults& set = pData->currentResults;
    // Weak signals are judged only when few satellites were measured, each with one code window,
    // and enough aided ones have valid TLM. Any other capture ends the run, so bad captures must
    // be consecutive.
    if (set.count >= pData->hsMinSatsInUse || t.halfRangesFactor != 1 ||
        AidedWithTlm(pData) < pData->hsMinSatsWithTlm) {
        t.badSnapCount = 0;
        return 0;
    }
    float average = 0.0f;
    uint32_t counted = 0;
    CalcAvgSnr(pData, &set, &average, &counted);
    if (counted == 0) average = 0.0f;
    if (average >= static_cast<float>(pData->hsMinAvrSnr)) {
        t.badSnapCount = 0;
        return 0;
    }
    // Counted even when maySwitch is false, so that SwitchSensitivityCheckDecision can act on the
    // run later.
    t.badSnapCount++;
    return t.badSnapCount >= pData->hsMaxBadSnaps && maySwitch ? 1 : 0;
}

int32_t UltraCaptureJudged(VlAgpsData* pData, VlTrackingRegion& t)
{
    // More than one code window per satellite asks for HIGH at once, without touching
    // goodSnapCount.
    if (t.halfRangesFactor > 1) return 1;
    const RawResults& set = pData->currentResults;
    if (set.count <= pData->uhsMaxSatsInUse) {
        t.goodSnapCount = 0;
        return 0;
    }
    uint32_t strong = 0;
    for (uint32_t i = 0; i < set.count && i < VL_RAW_RESULTS_MAX; ++i) {
        const SVDataCoarse& m = set.measurements[i];
        if (m.snr + CalculateSNRfactor(&m, set.integrationMs) > static_cast<float>(pData->uhsMinSnr)) strong++;
        // With a limit of 2 the third strong satellite decides, and the rest of the set need not
        // be read.
        if (strong > pData->uhsMaxSatsInUse) {
            t.goodSnapCount++;
            return t.goodSnapCount >= pData->uhsMinGoodSnaps ? 1 : 0;
        }
    }
    t.goodSnapCount = 0;
    return 0;
}

// The long capture's strips again, non-coherently, over whole bits.
int32_t Recorrelate(VlAgpsData* pData, VlTrackingRegion& t)
{
    const FmSnapRequest& r = pData->snapRequest;
    uint32_t integration = FM_RECORRELATE_NO_CHANNELS_MS;
    if (r.channelCount != 0) {
        uint32_t smallest = FM_RECORRELATE_MAX_MS;
        for (uint32_t c = 0; c < r.channelCount && c < FM_SNAP_CHANNELS; ++c) {
            // Widened to 32 bits before abs, because the magnitude of -32768 does not fit in 16
            // bits.
            const uint32_t m = static_cast<uint32_t>(std::abs(static_cast<int32_t>(r.channels[c].rangeMigration)));
            if (m < smallest) smallest = m;
        }
        // Rounded down to whole data bits: a smallest migration of 385 ms gives 380, the 512 ms
        // cap gives 500, and anything below 20 gives 0.
        integration = smallest / FM_RECORRELATE_STEP_MS * FM_RECORRELATE_STEP_MS;
    }
    t.requestIntegrationMs = static_cast<uint16_t>(integration);
    // The old measurements go first because the correlation writes its results into this same set.
    RawResults& set = pData->currentResults;
    set.count = 0;
    std::memset(set.measurements, 0, sizeof set.measurements);
    return gVlModeSeams->doStcNc(pData, set.measurements, &set.count);
}

}  // namespace

int32_t SwitchSensitivityCond(void* pUserData, void* pContext, int32_t, int32_t)
{
    VlAgpsData* pData = Rec(pContext);
    VlModeRecord* m = VlModeRecordOf(pData);
    VlTrackingRegion& t = m->track;
    if (t.sensitivitySwitchAllowed != 1) return 0;
    if (m->ultraHighSensitivity == 0) return HighCaptureJudged(pData, t, pUserData != nullptr);
    return UltraCaptureJudged(pData, t);
}

int32_t SwitchSensitivityCheckDecision(void*, void* pContext, int32_t, int32_t)
{
    VlAgpsData* pData = Rec(pContext);
    VlModeRecord* m = VlModeRecordOf(pData);
    return m->track.sensitivitySwitchAllowed == 1 && m->ultraHighSensitivity == 0 &&
                   m->track.badSnapCount >= pData->hsMaxBadSnaps
               ? 1
               : 0;
}

int32_t SwitchSensitivity(void*, void* pContext, int32_t)
{
    VlAgpsData* pData = Rec(pContext);
    VlModeRecord* m = VlModeRecordOf(pData);
    VlTrackingRegion& t = m->track;
    // Taken before the flag flips below; the later branches rely on the direction of the switch,
    // not on the new mode.
    const bool toHigh = m->ultraHighSensitivity != 0;
    {
        VlAgpsSettingsGuard guard(pData);
        pData->active.trackPeriod = FM_SENSITIVITY_TRACK_PERIOD;
        pData->active.aidingDisable = toHigh ? t.savedAidingDisable : FM_ULTRA_AIDING_DISABLE;
    }
    m->ultraHighSensitivity = toHigh ? 0 : 1;
    // The navigation call reads the engine's own copy.
    pData->sensitivity = m->ultraHighSensitivity;
    if (toHigh) {
        VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "SWITCHING TO HIGH\n");
    } else {
        t.ultraFixSnapshot = FmUltraFixSnapshot{};
        VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "SWITCHING TO ULTRA-HIGH\n");
    }
    t.goodSnapCount = 0;
    t.badSnapCount = 0;
    VlTrackingClearSatCountStatistics(pData);
    t.outputFilterCountdown = 0;
    // An engaged filter keeps the countdown at 0; only an inactive one gets the window length of
    // the mode being entered.
    if (t.outputFilterActive == 0) {
        t.outputFilterCountdown = toHigh ? pData->active.activateWindow1Length : pData->active.activateWindow2Length;
    }
    // Only a capture with both the long kind and the long length is correlated again. The result
    // of the correlation does not change the return value.
    if (toHigh && pData->snapKind == FM_ULTRA_SNAP_KIND && pData->snapRequest.snapLength == FM_ULTRA_SNAP_MS) {
        Recorrelate(pData, t);
    }
    t.minus160Counters[0] = 0;
    t.minus160Counters[1] = 0;
    return 0;
}

int32_t UltraHighCond(void*, void* pContext, int32_t, int32_t)
{
    return VlModeRecordOf(Rec(pContext))->ultraHighSensitivity != 0 ? 1 : 0;
}
