/*
 * Moves the tracking integration length up and down a fixed table of rows, so that strong signals
 * get shorter captures and weak ones longer. The state shared between calls is in the mode
 * record's tracking region: one current length per integration kind, the kind flag of the last
 * decision and a ring of SNR values. The collecting step fills the ring from the sorted SNR list,
 * and the adjusting step takes the ring's minimum, compares it with the row thresholds and writes
 * the chosen length into the request. Shortening on SNR needs a full ring, so a clear delays it by
 * that many collected values.
 */
#include "engine/modes/tracking/adaptive_capture.h"

#include "engine/core/aiding_lists.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/tracking/tracking_aiming.h"

namespace {

constexpr int32_t kCancelled = -22;
constexpr int32_t kTooFewAided = -8;
constexpr uint32_t kMinAided = 3;
constexpr uint32_t kMaxAided = 16;

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

bool CoarseTime(const VlAgpsData* pData)
{
    return (pData->stateFlags.load() & FM_STATE_START_SOLUTION) != 0;
}

const float* Thresholds(uint32_t coherent)
{
    return coherent != 0 ? FM_ADAPTIVE_MIN_SNR_COHERENT : FM_ADAPTIVE_MIN_SNR_NON_COHERENT;
}

// Rows run from longest to shortest, so row - 1 is a longer capture and row + 1 a shorter one.
// Only exact lengths match: 100 gives -1, which callers must test before indexing.
int32_t RowOf(uint16_t length)
{
    for (uint32_t i = 0; i < FM_ADAPTIVE_ROWS; ++i) {
        if (FM_ADAPTIVE_LENGTHS[i] == length) return static_cast<int32_t>(i);
    }
    return -1;
}

// Returns a reference so that the adjusting step can store its result through it.
uint16_t& CurrentLength(VlTrackingRegion& t, uint32_t coherent)
{
    return coherent != 0 ? t.coherentIntegrationLength : t.nonCoherentIntegrationLength;
}

// Capped at the size of the history array, because the result bounds both the ring index and the
// minimum scan.
uint32_t BufferLength(const VlAgpsData* pData)
{
    return pData->adaptiveBufferLength < FM_TRACK_SNR_HISTORY ? pData->adaptiveBufferLength : FM_TRACK_SNR_HISTORY;
}

// The smallest collected value; 0 with no buffer or only empty values.
float HistoryMinimum(const VlAgpsData* pData, const VlTrackingRegion& t)
{
    const uint32_t n = BufferLength(pData);
    float h = 0.0f;
    bool any = false;
    for (uint32_t i = 0; i < n; ++i) {
        if (t.snrHistory[i] != FM_ADAPTIVE_EMPTY_SNR) any = true;
        if (i == 0 || t.snrHistory[i] < h) h = t.snrHistory[i];
    }
    return any ? h : 0.0f;
}

// The capture takes its length from the coherent kind's decision.
void ApplyLength(VlAgpsData* pData, VlTrackingRegion& t, uint16_t length)
{
    pData->snapRequest.snapLength = length;
    t.requestIntegrationMs = length;
}

void ResetBoth(VlAgpsData* pData, VlTrackingRegion& t)
{
    t.coherentIntegrationLength = FM_ADAPTIVE_MAX_MS;
    t.nonCoherentIntegrationLength = FM_ADAPTIVE_MAX_MS;
    ApplyLength(pData, t, FM_ADAPTIVE_MAX_MS);
    VlAdaptiveSnapHistoryClear(pData);
}

// A switch counts only while the two lengths differ; with equal lengths the ordinary row steps
// apply.
bool SwitchesKind(const VlTrackingRegion& t)
{
    // Types 2 and 4 never equal the 0/1 flag.
    return t.dataBitsType != t.lastCoherenceFlag && t.coherentIntegrationLength != t.nonCoherentIntegrationLength;
}

}  // namespace

void VlAdaptiveSnapHistoryClear(VlAgpsData* pData)
{
    VlTrackingRegion& t = VlModeRecordOf(pData)->track;
    for (float& v : t.snrHistory) v = FM_ADAPTIVE_EMPTY_SNR;
    t.snrHistoryIndex = 0;
    t.snrHistoryCount = 0;
}

float AdaptiveSnapSNRByIntegrationGet(VlAgpsData* pData, uint32_t coherent, uint32_t which)
{
    VlTrackingRegion& t = VlModeRecordOf(pData)->track;
    const int32_t row = RowOf(CurrentLength(t, coherent));
    if (row < 0) return 0.0f;
    int32_t r = row;
    // At either end of the table the row stays put, so 512 has no longer neighbour and returns its
    // own threshold.
    if (which == 0 && row > 0) r = row - 1;
    if (which == 2 && row < static_cast<int32_t>(FM_ADAPTIVE_ROWS) - 1) r = row + 1;
    return Thresholds(coherent)[r];
}

int32_t AdaptiveSnapNextIntegrationSwitchBitsModeGet(VlAgpsData* pData, uint32_t coherent, uint16_t minLength,
                                                     uint16_t* pLength)
{
    if (pData == nullptr || pLength == nullptr) return -1;
    VlTrackingRegion& t = VlModeRecordOf(pData)->track;
    // The row of the kind being left, then the first row of the other kind
    // that asks at least as much SNR.
    const uint32_t from = coherent != 0 ? 0 : 1;
    const int32_t row = RowOf(CurrentLength(t, from));
    *pLength = minLength;
    // The preset minLength stands when the old length is in no row, or when no row asks enough:
    // non-coherent 80 needs 39 dB, but the coherent rows end at 37. A match can also lie under
    // minLength: non-coherent 128 needs 31 dB, which selects coherent 80, and the adjusting step
    // then raises it to 128.
    if (row < 0) return 0;
    const float need = Thresholds(from)[row];
    for (uint32_t i = 0; i < FM_ADAPTIVE_ROWS; ++i) {
        if (Thresholds(coherent)[i] >= need) {
            *pLength = FM_ADAPTIVE_LENGTHS[i];
            break;
        }
    }
    return 0;
}

int32_t GetAdaptiveSnapIntegrationUp(VlAgpsData* pData, float, float, uint32_t coherent, uint16_t minLength,
                                     uint16_t* pLength)
{
    VlTrackingRegion& t = VlModeRecordOf(pData)->track;
    if (SwitchesKind(t)) {
        AdaptiveSnapNextIntegrationSwitchBitsModeGet(pData, coherent, minLength, pLength);
        return 1;
    }
    const int32_t row = RowOf(CurrentLength(t, coherent));
    // Row 0 and an unknown length both leave *pLength untouched, so the caller must preset it.
    if (row <= 0) return 0;
    *pLength = FM_ADAPTIVE_LENGTHS[row - 1];
    return 1;
}

int32_t AdaptiveSnapLengthCond(void*, void* pContext, int32_t, int32_t)
{
    VlAgpsData* pData = Rec(pContext);
    return !CoarseTime(pData) && pData->snapKind == 0 && pData->snapRequest.snapLength <= FM_ADAPTIVE_MAX_MS &&
                   IsSnapEphemerisBitsVerification(pData) == 0
               ? 1
               : 0;
}

int32_t AdaptiveSnapGetData(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* pData = Rec(pContext);
    if (pData == nullptr) return -1;
    if (previousResult == kCancelled || pData->modeCancel == 1) return kCancelled;
    VlTrackingRegion& t = VlModeRecordOf(pData)->track;
    if (pData->trackingByte == 0 || t.trackCycleCount == 0 || CoarseTime(pData)) return 0;
    const uint32_t k = t.aidedValidCount;
    if (k < kMinAided) {
        VlAdaptiveSnapHistoryClear(pData);
        return kTooFewAided;
    }
    // Counts above 16 use the last table entry; with fewer satellites measured than q, the q-th
    // strongest does not exist.
    const uint32_t q = pData->adaptiveOk[k > kMaxAided ? kMaxAided : k];
    const uint32_t bufferLength = BufferLength(pData);
    if (pData->trackingSnrCount < q || q <= 2) {
        VlAdaptiveSnapHistoryClear(pData);
        return 0;
    }
    // Without a buffer there is no history to keep.
    if (bufferLength == 0) return 0;
    SortTrackingSNRListBySnr(pData);
    // The sort must come first, as q - 1 picks the q-th strongest. The modulo keeps the slot in
    // range if the buffer length has become smaller than the stored index.
    t.snrHistory[t.snrHistoryIndex % bufferLength] = pData->trackingSnr[q - 1].snr;
    t.snrHistoryIndex++;
    // Keeps rising after the index wraps; it is only compared with the buffer length, to tell
    // whether each slot has been refilled since the last reset.
    t.snrHistoryCount++;
    if (t.snrHistoryIndex >= bufferLength) t.snrHistoryIndex = 0;
    return 0;
}

int32_t AdaptiveSnapAdjustLength(void*, void* pContext, int32_t)
{
    VlAgpsData* pData = Rec(pContext);
    VlTrackingRegion& t = VlModeRecordOf(pData)->track;
    const uint32_t c = t.dataBitsType != FM_DATA_BITS_NONE ? 1 : 0;
    const uint16_t length = CurrentLength(t, c);
    const uint16_t minLength =
        c != 0 ? VLAGPS_DEFAULT_MIN_COHERENT_INTEGRATION_LENGTH : VLAGPS_DEFAULT_MIN_NONE_COHERENT_INTEGRATION_LENGTH;
    uint16_t next = length;
    if (t.trackCycleCount == 0) {
        t.coherentIntegrationLength = FM_ADAPTIVE_MAX_MS;
        t.nonCoherentIntegrationLength = FM_ADAPTIVE_MAX_MS;
        t.lastCoherenceFlag = c;
        // Zeroing the count is enough to retire the old values: SNR decisions wait until a full
        // round of new ones has overwritten them, from whichever slot the index stands at. The
        // pending request keeps its length.
        t.snrHistoryCount = 0;
        return 0;
    }
    const float h = HistoryMinimum(pData, t);
    const uint32_t k = t.aidedValidCount;
    // Outside 3 to 16 aided satellites the length is kept, apart from the floor below; the check
    // also bounds k as a table index.
    if (k >= kMinAided && k <= kMaxAided) {
        const float a = t.lastFixAccuracy;
        const uint32_t m = pData->trackingSnrCount;
        if (a >= 1.0f && a < 6.0f && m >= pData->adaptiveOk[k]) {
            const float shorter = AdaptiveSnapSNRByIntegrationGet(pData, c, 2);
            const float own = AdaptiveSnapSNRByIntegrationGet(pData, c, 1);
            if (t.snrHistoryCount < BufferLength(pData)) {
                // Still collecting.
            } else if (shorter < h && minLength < length) {
                if (SwitchesKind(t)) {
                    AdaptiveSnapNextIntegrationSwitchBitsModeGet(pData, c, minLength, &next);
                } else {
                    const int32_t row = RowOf(length);
                    const bool hasShorter = row >= 0 && row + 1 < static_cast<int32_t>(FM_ADAPTIVE_ROWS);
                    const uint16_t candidate = hasShorter ? FM_ADAPTIVE_LENGTHS[row + 1] : length;
                    // A step below the floor is refused: coherent 128 would go to 80, under its
                    // minimum of 128, so it stays.
                    next = candidate >= minLength ? candidate : length;
                }
            } else if (h <= own && length < FM_ADAPTIVE_MAX_MS) {
                GetAdaptiveSnapIntegrationUp(pData, h, own, c, minLength, &next);
            }
        } else if ((a >= 500.0f && a < 1000.0f) || m >= pData->adaptiveUp[k]) {
            if (length < FM_ADAPTIVE_MAX_MS) {
                GetAdaptiveSnapIntegrationUp(pData, h, AdaptiveSnapSNRByIntegrationGet(pData, c, 1), c, minLength,
                                             &next);
                // Values measured at the old length are dropped, so the next SNR decision waits
                // for a full buffer.
                VlAdaptiveSnapHistoryClear(pData);
            }
        } else {
            if (a == 1000.0f || length < FM_ADAPTIVE_MAX_MS) ResetBoth(pData, t);
            // Leaves before the common store below, so without a reset the request keeps whatever
            // length it had.
            return 0;
        }
    }
    if (next < minLength) next = minLength;
    // Updated only after the decision, since the switch test needs the previous kind. Only the
    // current kind's length is stored; the other stays as the starting row for a later switch.
    t.lastCoherenceFlag = c;
    CurrentLength(t, c) = next;
    ApplyLength(pData, t, next);
    return 0;
}
