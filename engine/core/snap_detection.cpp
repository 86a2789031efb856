/*
 * Each captured snap is searched for satellites here, and the results are kept for later use.
 * SatellitesSearchInitialize picks a row from a schedule and leaves the snap length in the snap
 * request and the rest in the search state, so it has to run before a detector. A detector clears
 * the work pad, runs the search in it and fills currentResults, from which the save steps copy the
 * best set and the measurement history. When the clock bias changes, UpdateResults moves the
 * stored sets to match. The cancel byte, set from another thread, stops a search under way. The
 * overloads at the end adapt these steps to the state table.
 */
#include "engine/core/snap_detection.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/aiding_lists.h"
#include "engine/core/drift_calibration.h"
#include "engine/core/engine_messages.h"
#include "engine/core/engine_time.h"
#include "engine/core/hardware_init.h"
#include "engine/core/subsystem_seams.h"
#include "engine/dsp/clock_bias.h"
#include "engine/hardware/snap.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/history.h"
#include "engine/runtime/log.h"
#include "engine/runtime/work_pad.h"

static_assert(sizeof(std::atomic<uint8_t>) == 1 && std::atomic<uint8_t>::is_always_lock_free,
              "the mode-cancel byte is read as the searches' abort byte");

namespace {

// The search polls a plain byte, so the atomic is handed over by address; the static_assert above
// is what makes this cast hold.
const volatile uint8_t* CancelByte(const VlAgpsData* pData)
{
    return reinterpret_cast<const volatile uint8_t*>(&pData->modeCancel);
}

// A null pointer means the search cannot be cancelled. Relaxed order is enough because nothing but
// the byte's own value is used.
bool Cancelled(const volatile uint8_t* cancelByte)
{
    return cancelByte != nullptr && __atomic_load_n(cancelByte, __ATOMIC_RELAXED) != 0;  // set by another thread
}

}  // namespace

// Snap length / integration / window / extra bins / aided.
const FmSearchRow AutoNcfixNoLastPosInfoByIndex[6] = {
    {64, 16, 0, 11, 0}, {128, 64, 0, 9, 0}, {128, 128, 0, 9, 0},
    {64, 16, 0, 11, 0}, {128, 64, 0, 9, 0}, {256, 256, 0, 9, 0},
};
// The length of each table is also the modulus used in SatellitesSearchInitialize (6, 8, 11 and
// 14); adding a row means changing both.
const FmSearchRow AutoNcfixNoRTCInfoByIndex[8] = {
    {64, 16, 0, 11, 0}, {128, 64, 0, 9, 0},  {128, 128, 0, 9, 0}, {64, 16, 0, 11, 0},
    {128, 64, 0, 9, 0}, {128, 128, 0, 9, 0}, {64, 16, 0, 11, 0},  {256, 256, 0, 11, 0},
};
// Used whenever the drift is not calibrated, whatever else is known; all its rows are unaided.
const FmSearchRow AutoNcfixNoDriftInfoByIndex[11] = {
    {64, 16, 0, 11, 0},  {64, 64, 0, 9, 0},    {64, 16, 0, 19, 0},   {64, 64, 0, 9, 0},
    {128, 128, 0, 9, 0}, {256, 256, 0, 11, 0}, {64, 64, 0, 19, 0},   {128, 128, 0, 9, 0},
    {64, 16, 0, 11, 0},  {64, 64, 0, 19, 0},   {256, 256, 0, 11, 0},
};
// Aided rows are interleaved with unaided ones at 4, 8, 12 and 13, so a wrong prediction cannot
// hold up the search for a whole cycle.
const FmSearchRow AidedNcfixNoTimeSyncInfoByIndex[14] = {
    {128, 64, 1000, 0, 1}, {128, 128, 1000, 0, 1}, {256, 256, 1000, 0, 1}, {512, 512, 1000, 0, 1},
    {64, 16, 0, 9, 0},     {128, 128, 3000, 0, 1}, {256, 256, 3000, 0, 1}, {512, 512, 1000, 0, 1},
    {64, 64, 0, 9, 0},     {128, 128, 1000, 0, 1}, {256, 256, 1000, 0, 1}, {512, 512, 1000, 0, 1},
    {64, 16, 0, 9, 0},     {128, 128, 0, 7, 0},
};
// With a recent position the schedule reaches 512 ms at its third row rather than its fourth; the
// unaided rows are 4, 8, 11 and 13.
const FmSearchRow AidedNcfixTimeSyncNewDriftInfoUpTo3HoursByIndex[14] = {
    {128, 64, 1000, 0, 1},  {128, 128, 1000, 0, 1}, {512, 512, 1000, 0, 1}, {512, 512, 1000, 0, 1},
    {64, 16, 0, 9, 0},      {512, 512, 1000, 0, 1}, {512, 512, 1000, 0, 1}, {512, 512, 1000, 0, 1},
    {64, 64, 0, 9, 0},      {512, 512, 1000, 0, 1}, {512, 512, 1000, 0, 1}, {64, 16, 0, 9, 0},
    {512, 512, 1000, 0, 1}, {128, 128, 0, 7, 0},
};
const FmSearchRow AidedNcfixTimeSyncNewDriftInfoByIndex[14] = {
    {128, 64, 1000, 0, 1}, {128, 128, 1000, 0, 1}, {256, 256, 1000, 0, 1}, {512, 512, 1000, 0, 1},
    {64, 16, 0, 9, 0},     {128, 128, 3000, 0, 1}, {256, 256, 3000, 0, 1}, {512, 512, 1000, 0, 1},
    {64, 16, 0, 9, 0},     {128, 128, 1000, 0, 1}, {256, 256, 1000, 0, 1}, {512, 512, 1000, 0, 1},
    {64, 16, 0, 9, 0},     {128, 128, 0, 7, 0},
};
// The same as the new-drift table except that the unaided rows 4, 8 and 12 take 11 extra bins
// instead of 9.
const FmSearchRow AidedNcfixTimeSyncOldDriftInfoByIndex[14] = {
    {128, 64, 1000, 0, 1}, {128, 128, 1000, 0, 1}, {256, 256, 1000, 0, 1}, {512, 512, 1000, 0, 1},
    {64, 16, 0, 11, 0},    {128, 128, 3000, 0, 1}, {256, 256, 3000, 0, 1}, {512, 512, 1000, 0, 1},
    {64, 16, 0, 11, 0},    {128, 128, 1000, 0, 1}, {256, 256, 1000, 0, 1}, {512, 512, 1000, 0, 1},
    {64, 16, 0, 11, 0},    {128, 128, 0, 7, 0},
};

namespace {

// Callers read the result as the age of "from" at the time "to".
double SecondsBetween(const AgpsTime& from, const AgpsTime& to)
{
    double seconds = 0.0;
    VlTimeDiffDouble(&to, &from, &seconds);
    return seconds;
}

// The odd Doppler span of the drift error limit at a time.
uint8_t DopplerSpan(VlAgpsData* pData, const AgpsTime& time)
{
    float limit = 0.0f;
    // Without a drift limit the span is 0, so no bins are added to the row's own.
    if (VlApiGpsDriftErrLimitGet(pData, &limit, time) < 0) return 0;
    const int32_t span = VlMathRoundDownToOdd(DriftErrorLimitToDopplerSpan(limit));
    // The lower bound comes before the cast: a span of -1 would otherwise become 255 bins.
    return static_cast<uint8_t>(std::max(span, 0));
}

}  // namespace

// The row depends on what is known: drift calibration, a decoded satellite time, a valid RTC, and
// the ages of the calibration and the last position. The search counter then steps through the
// chosen table, and an aided row also needs a list of predicted satellites.
int32_t SatellitesSearchInitialize(VlAgpsData* pData, FmSearchState* s)
{
    if (pData == nullptr || s == nullptr) return -1;
    // Checked before anything is changed, so a cancelled call does not use up a row.
    if (pData->modeCancel != 0) return FM_DETECT_CANCELLED;
    s->searchList = AgpsAiding{};
    AgpsTime now{};
    VlTimeSystemGet(&now);
    const double age = SecondsBetween(pData->initialPositionTime, now);
    const AgpsTime& decoded = pData->service.coldStartTime;
    const bool decodedKnown = decoded.week != 0;
    const bool calibrated = pData->driftInvalid == 0;
    const bool rtcValid = RTCIsValid(pData) != 0;
    // A counter of 16 gives row 5 of the 11-row table (16 % 11) and row 2 of a 14-row table (16 %
    // 14).
    const uint32_t n = s->searchCounter;
    uint32_t index = 0;
    const FmSearchRow* row = nullptr;
    // The default for the autonomous tables, whose own window column is 0; the aided schedules
    // replace it with the row's value below.
    uint32_t window = pData->word3000;
    uint8_t extra = 0;
    if (!calibrated) {
        index = n % 11;
        row = &AutoNcfixNoDriftInfoByIndex[index];
    } else {
        uint8_t span = 0;
        // A decoded satellite time is preferred for the drift limit; the RTC's time is used only
        // without one.
        if (decodedKnown) {
            span = DopplerSpan(pData, decoded);
        } else if (rtcValid) {
            span = DopplerSpan(pData, now);
        }
        if (s->autonomousFallback != 0) {
            if (rtcValid) {
                index = n % 6;
                row = &AutoNcfixNoLastPosInfoByIndex[index];
                // Rows 4 and 5 are widened by the Doppler span. Without a decoded time at most 2
                // bins are added: span 5 on row 4 gives 9 + 2 = 11.
                if (index > 3) extra = decodedKnown ? span : std::min<uint8_t>(span, 2);
            } else {
                index = n % 8;
                row = &AutoNcfixNoRTCInfoByIndex[index];
            }
        } else {
            index = n % 14;
            if (decodedKnown) {
                const double calibrationAge = SecondsBetween(pData->driftTime, now);
                // An old calibration outranks a recent position, so it is tested first.
                if (calibrationAge > FM_SEARCH_OLD_CALIBRATION_S) {
                    row = &AidedNcfixTimeSyncOldDriftInfoByIndex[index];
                } else if (age < FM_SEARCH_RECENT_POSITION_S) {
                    row = &AidedNcfixTimeSyncNewDriftInfoUpTo3HoursByIndex[index];
                } else {
                    row = &AidedNcfixTimeSyncNewDriftInfoByIndex[index];
                }
            } else if (age < FM_SEARCH_RECENT_POSITION_S) {
                row = &AidedNcfixTimeSyncNewDriftInfoUpTo3HoursByIndex[index];
            } else {
                row = &AidedNcfixNoTimeSyncInfoByIndex[index];
                // Rows 3, 7 and 11 are the 512-ms aided rows. They have no extra bins of their
                // own, so the span gives them up to 2.
                if (index % 4 == 3) extra = std::min<uint8_t>(span, 2);
            }
            window = row->windowWord;
        }
    }
    // Shared by the chosen row and the fallback row below. It reads extra by reference, so extra
    // must hold its final value before the call.
    auto apply = [&](const FmSearchRow& r) {
        pData->snapRequest.snapLength = r.snapLengthMs;
        s->integrationMs = r.integrationMs;
        s->extraBins = static_cast<uint8_t>(extra + r.extraBins);
        if (r.aided != 0) {
            pData->stateFlags.fetch_or(FM_STATE_AIDED_SEARCH);
        } else {
            pData->stateFlags.fetch_and(~FM_STATE_AIDED_SEARCH);
        }
    };
    // Applied before the prediction, so the aided bit in stateFlags matches the row even if the
    // prediction fails.
    apply(*row);
    s->windowWord = window;
    if (row->aided != 0) {
        VlHardwareTimeRef searchTime{};
        const int32_t rc = FmGetHardwareTime(pData, &pData->calibrationTime, &searchTime);
        // The counter has not moved yet, so the next call tries the same row again.
        if (rc < 0) return rc;
        pData->service.searchTime = AgpsTime{searchTime.week, searchTime.seconds, searchTime.nanoseconds};
        // Predicts the satellites at the search time just stored; the list is then cut to
        // FM_SEARCH_PREDICTED entries before it is used.
        gVlCoreSeams->calcAidingTracking(pData->tracking, pData->service.searchTime, 0.0, &s->searchList, 10, 0, 0);
        if (s->searchList.count > FM_SEARCH_PREDICTED) s->searchList.count = FM_SEARCH_PREDICTED;
        VlAgpsHandleResults(pData, &pData->currentResults, &pData->currentFix, &s->searchList, 0);
        uint32_t ephemeris = 0, extended = 0;
        uint8_t count = 0;
        AidingCheckValidity(&pData->snapRequest.aiding, 0, &ephemeris, &extended, &count);
        // Accumulates over snaps. Count later uses this mask to tell which measured satellites
        // have an ephemeris.
        s->aidedEphemerisMask |= ephemeris;
        // Sorted after the results were handled and before the empty test, so the detector gets
        // the list in its final order.
        SortByEphemerisAndElavation(&s->searchList, FM_SEARCH_MAX_SATS);
        if (s->searchList.count == 0) {
            // Nothing to aim at: fall back to the autonomous schedule from its start.
            s->autonomousFallback = 1;
            s->searchList = AgpsAiding{};
            // The increment at the end makes this 1, so the next call goes on with row 1 of an
            // autonomous schedule instead of repeating row 0.
            s->searchCounter = 0;
            index = 0;
            // Must be cleared before apply, which would otherwise add the aided row's span to the
            // fallback row.
            extra = 0;
            apply(AutoNcfixNoRTCInfoByIndex[0]);
            s->windowWord = pData->word3000;
        }
    }
    // The cap applies to the sum of row and span, and it depends on whether the drift is
    // calibrated.
    const uint8_t cap = calibrated ? FM_SEARCH_MAX_BINS_CALIBRATED : FM_SEARCH_MAX_BINS;
    s->extraBins = std::min(s->extraBins, cap);
    // A forced search overrides the row after the cap, so its 11 bins are not reduced; window and
    // aided bit stay as the row set them.
    if (s->forcedSearch == 1) {
        pData->snapRequest.snapLength = 256;
        s->integrationMs = 192;
        s->extraBins = 11;
    }
    VL_LOG(VLLOG_DEBUG2, VLLOG_SUBSYS_FM, "ncfixInfoIndex = %d / %d", static_cast<int>(index),
           static_cast<int>(s->searchCounter));
    ++s->searchCounter;
    return 0;
}

// Translates the engine's threshold set into the search's profile. If either pointer is null the
// profile is left untouched.
void FmNcfixProfileFromThresholds(const VlSpThresholds* t, NcfixProfile* p)
{
    if (t == nullptr || p == nullptr) return;
    // Has to come first: it fills the whole profile, and the lines below then overwrite the fields
    // the threshold set provides.
    VlDefaultsThresholds(p);
    p->highSnr = t->ncfixHighSnr;
    p->detectionThreshold = t->ncfixLowSnr;
    p->slice = t->ncfixSlice;
    p->nSlices = t->ncfixNSlices;
    p->smearBelowPeak = t->ncfixSmearBelowPeak;
    p->smearThreshold = t->ncfixSmearAboveNoise;
    p->maxSpreadCount = t->ncfixSmearPoints;
    p->oneBlockMin = t->ncfixOneBlockMin;
    // Both values are narrowed to 16 signed bits, so settings above 32767 would not survive the
    // cast.
    p->profileBlocks = static_cast<int16_t>(t->word1);
    p->maxOnePassMs = static_cast<int16_t>(t->word256);
    p->track = NcfixTrackThresholds{
        .overFlow = t->trackOverFlow,
        .overFlowHysteresis = t->trackOverFlowHysteresis,
        .stcCMinSnr = t->stcCMinSnr,
        .stcNcSnr = t->stcNcSnr,
        .stcNcSquaring = t->stcNcSquaring,
        .stcCDepth = t->stcCDepth,
        .stcNcDepth = t->stcNcDepth,
        .nPoints = t->interfearPoints,
        .nIterations = t->interfearIterations,
        .smearCLowSnr = t->smearCLowSnr,
        .smearCHighSnr = t->smearCHighSnr,
        .smearCFilterBw = t->smearCFilterBw,
        .smearNcLowSnr = t->smearNcLowSnr,
        .smearNcHighSnr = t->smearNcHighSnr,
        .smearNcFilterBw = t->smearNcFilterBw,
    };
    p->cfix = NcfixCfixThresholds{.minSnr = t->cfixMinSnr,
                                  .reliableLevel = t->cfixReliableLevel,
                                  .smearAboveNoise = t->cfixSmearAboveNoise,
                                  .smearBelowPeak = t->cfixSmearBelowPeak};
    p->aiding = NcfixAidingThresholds{.trackingMinSnr = t->aidingTrackingMinSnr,
                                      .trackingMeanSnr = t->aidingTrackingMeanSnr,
                                      .chowSlice = t->chowSlice,
                                      .chowNSlices = t->chowNSlices,
                                      .chowVarBias = t->chowVarBias};
    p->bitMerge = NcfixBitMerge{.qualityBitsNumber = t->bitMergeQualityBits, .lowQualityBit = t->bitMergeLowQualityBit};
    // The size is the destination's, so the source table must be at least as long.
    std::memcpy(p->minus160Snr, t->minus160Snr, sizeof p->minus160Snr);
    p->navDisplaySpeedFilter = t->displaySpeedFilter;
}

// The snap length is copied from the snap request as it stands, so a caller that wants another
// length must change it before this call or in the result afterwards.
void FmNcfixRequestFromSnap(const FmSnapRequest* pSnap, uint16_t integrationMs, uint32_t windowWord,
                            const void* pSamples, NcfixRequest* pRequest)
{
    if (pSnap == nullptr || pRequest == nullptr) return;
    // Clears the fields not set below; HypoVerification relies on this for memory it takes raw
    // from the work pad.
    std::memset(pRequest, 0, sizeof *pRequest);
    pRequest->snapKind = pSnap->snapKind;
    pRequest->snapLength = pSnap->snapLength;
    pRequest->integrationMs = integrationMs;
    pRequest->dopplerWidthHz = static_cast<int32_t>(windowWord);
    pRequest->clockDrift = pSnap->clockDrift;
    pRequest->time = AgpsTime{pSnap->startStamp.week, pSnap->startStamp.seconds, pSnap->startStamp.nanoseconds};
    pRequest->aiding = pSnap->aiding;
    // A sample size of 1 means one bit; any other value is treated as two.
    pRequest->sampleBits = pSnap->sampleSize == 1 ? 1 : 2;
    pRequest->samples = pSamples;
}

// The plain search: it uses the aiding already in the snap request and neither caps the
// integration length nor verifies weak detections.
int32_t DetectSatellitesInSnap(VlAgpsData* pData, FmSearchState* pSearch, const void* pSamples)
{
    if (pData == nullptr || pSearch == nullptr || pSamples == nullptr) return -1;
    RawResults& set = pData->currentResults;
    // Cleared before the pad is checked, so that failure leaves an empty set and not the previous
    // snap's satellites.
    std::memset(&set, 0, sizeof set);
    if (pData->workPad == nullptr) return FM_DETECT_PAD_TOO_SMALL;
    std::memset(pData->workPad, 0, pData->workPadSize);
    NcfixProfile profile;
    FmNcfixProfileFromThresholds(&pData->thresholds, &profile);
    NcfixRequest request;
    FmNcfixRequestFromSnap(&pData->snapRequest, pSearch->integrationMs, pSearch->windowWord, pSamples, &request);
    uint8_t* cursor = pData->workPad;
    // Seeded first because pOffset gives the search this same field.
    set.clockDrift = request.clockDrift;
    // The whole integration runs: an early exit on the strong satellites
    // would leave the weak ones unsearched.
    const NcfixParams params{.remaining = static_cast<int32_t>(pData->workPadSize),
                             .profile = &profile,
                             .pCount = &set.count,
                             .list = set.measurements,
                             .pFound = &set.valid,
                             .pOffset = &set.clockDrift,
                             .mergeMode = 0,
                             .neverEarly = 1,
                             .abortByte = CancelByte(pData)};
    const int32_t result = NCFIX_Mngr(pData, &request, pSamples, &cursor, &params);
    set.time = request.time;
    set.integrationMs = pSearch->integrationMs;
    pSearch->currentSnapLength = pData->snapRequest.snapLength;
    if (result < 0) {
        // A refused or cancelled search is not an empty sky.
        set.count = 0;
        set.valid = 0;
        return result;
    }
    // An empty search gets its own code, so callers can tell it from a cancelled or failed one.
    if (set.count == 0) {
        set.valid = 0;
        return FM_DETECT_NOTHING_FOUND;
    }
    set.valid = 1;
    return result;
}

// Weak satellites are searched again at their Doppler plus and minus FM_HYPO_OFFSET_HZ. One call
// covers a limited stretch of the earlier list; pIndex carries the position on to the next call,
// and the finds are appended to pNew.
int32_t HypoVerificationDetectSatellites(VlAgpsData* pData, const NcfixProfile* pProfile, const void* pSamples,
                                         const RawResults* pEarlier, RawResults* pNew, NcfixRequest* pRequestCopy,
                                         uint8_t* pNcfixMemory, uint32_t size, const volatile uint8_t* cancelByte,
                                         int32_t* pIndex)
{
    if (pProfile == nullptr || pEarlier == nullptr || pNew == nullptr || pRequestCopy == nullptr ||
        pNcfixMemory == nullptr || pIndex == nullptr)
        return -1;
    if (Cancelled(cancelByte)) return FM_DETECT_CANCELLED;
    AgpsAiding& list = pRequestCopy->aiding;
    // The request copy is reused by the second run, so the first run's entries must go.
    std::memset(&list, 0, sizeof list);
    const int32_t earlierCount = std::min<int32_t>(pEarlier->count, VL_RAW_RESULTS_MAX);
    int32_t i = *pIndex;
    // Strong satellites count as examined too, although they add no entry. The list therefore
    // holds at most two entries per examined satellite, and entries must have room for 2 *
    // FM_HYPO_PER_RUN.
    for (int32_t examined = 0; examined < FM_HYPO_PER_RUN && i < earlierCount; ++examined, ++i) {
        const SVDataCoarse& m = pEarlier->measurements[i];
        if (m.prn == 0) {
            i = earlierCount;  // the list ends at an empty PRN
            break;
        }
        if (m.snr > FM_HYPO_WEAK_SNR) continue;
        for (const float sign : {1.0f, -1.0f}) {
            AgpsAidingEntry& e = list.entries[list.count++];
            e.prn = m.prn;
            e.doppler = m.doppler + sign * FM_HYPO_OFFSET_HZ;
        }
    }
    *pIndex = i;
    // No weak satellite in this stretch is a success, and no search is run.
    if (list.count == 0) return 0;
    NcfixProfile profile = *pProfile;  // the manager rewrites a few fields per integration
    uint16_t count = 0;
    // The search fills a local list, so a second run adds to pNew instead of overwriting the first
    // run's finds.
    SVDataCoarse found[kNcfixMaxSats] = {};
    uint8_t foundByte = 0;
    float offset = 0.0f;
    uint8_t* cursor = pNcfixMemory;
    const NcfixParams params{.remaining = static_cast<int32_t>(size),
                             .profile = &profile,
                             .pCount = &count,
                             .list = found,
                             .pFound = &foundByte,
                             .pOffset = &offset,
                             .mergeMode = 0,
                             .neverEarly = 1,
                             .abortByte = cancelByte};
    const int32_t result = NCFIX_Mngr(pData, pRequestCopy, pSamples, &cursor, &params);
    if (result < 0) return result;
    // Stops silently when pNew is full. The same PRN can be appended twice, once for each sign.
    for (int32_t k = 0; k < count && pNew->count < VL_RAW_RESULTS_MAX; ++k)
        pNew->measurements[pNew->count++] = found[k];
    return result;
}

// Checks weak detections against shifted Dopplers and replaces earlier measurements in place. The
// result set, the request copy and the search memory are all carved from the caller's work pad, so
// nothing still needed may be left there.
int32_t HypoVerification(VlAgpsData* pData, const VlSpThresholds* pThresholds, const void* pSamples,
                         RawResults* pEarlier, const FmHypoParams* pParams)
{
    if (pData == nullptr || pThresholds == nullptr || pSamples == nullptr || pEarlier == nullptr ||
        pParams == nullptr || pParams->pWorkPad == nullptr)
        return -1;
    if (Cancelled(pParams->cancelByte)) return FM_DETECT_CANCELLED;
    NcfixProfile profile;
    FmNcfixProfileFromThresholds(pThresholds, &profile);
    uint8_t* cursor = pParams->pWorkPad;
    uint32_t remaining = pParams->size;
    RawResults* pNew = nullptr;
    NcfixRequest* pCopy = nullptr;
    // The allocations advance cursor and shrink remaining, so the last test compares what is
    // really left with the search's need.
    if (VlWorkPadAllocate(&pNew, sizeof(RawResults), &cursor, &remaining) != 0 ||
        VlWorkPadAllocate(&pCopy, sizeof(NcfixRequest), &cursor, &remaining) != 0 ||
        remaining < NCFIX_MemSize(&profile))
        return FM_DETECT_PAD_TOO_SMALL;
    std::memset(pNew, 0, sizeof *pNew);
    // Verification works on at most FM_HYPO_MAX_SNAP_MS of the snap, for the length as well as the
    // integration.
    const uint32_t snapLength = std::min(pParams->snapLength, FM_HYPO_MAX_SNAP_MS);
    const uint16_t integration = static_cast<uint16_t>(std::min<uint32_t>(pParams->integrationMs, FM_HYPO_MAX_SNAP_MS));
    FmNcfixRequestFromSnap(&pData->snapRequest, integration, pParams->windowWord, pSamples, pCopy);
    // The snap request may hold the caller's integration length at this moment, so the length is
    // taken from the parameters instead.
    pCopy->snapLength = snapLength;
    int32_t index = 0;
    int32_t result = HypoVerificationDetectSatellites(pData, &profile, pSamples, pEarlier, pNew, pCopy, cursor,
                                                      remaining, pParams->cancelByte, &index);
    // Two runs at most: satellites beyond the first 2 * FM_HYPO_PER_RUN of the list keep their
    // first measurement unverified.
    if (result >= 0 && index < pEarlier->count)
        result = HypoVerificationDetectSatellites(pData, &profile, pSamples, pEarlier, pNew, pCopy, cursor, remaining,
                                                  pParams->cancelByte, &index);
    // Nothing has been written to the earlier set yet, so a failed or cancelled run leaves it as
    // it was.
    if (result < 0) return result;
    const int32_t earlierCount = std::min<int32_t>(pEarlier->count, VL_RAW_RESULTS_MAX);
    for (int32_t k = 0; k < pNew->count; ++k) {
        const SVDataCoarse& h = pNew->measurements[k];
        SVDataCoarse* pOld = nullptr;
        // pOld points into the earlier set itself, so assigning through it replaces the
        // measurement there.
        GetSatMeasurements(pEarlier->measurements, earlierCount, h.prn, &pOld);
        if (pOld == nullptr) continue;
        // The earlier Doppler enters as its magnitude, the hypothesis with its sign.
        const int32_t difference =
            static_cast<int32_t>(std::trunc(h.doppler)) - std::abs(static_cast<int32_t>(std::trunc(pOld->doppler)));
        if (h.snr + FM_HYPO_SNR_MARGIN > pOld->snr && std::abs(difference) > FM_HYPO_MIN_DIFFERENCE) {
            *pOld = h;
            pData->stateFlags.fetch_or(FM_STATE_HYPOTHESIS_REPLACED);
        }
    }
    return result;
}

namespace {

// A code phase moved back by chips on the 1023-chip circle.
float ShiftCodePhase(float codePhase, float chips)
{
    float phase = codePhase - chips;
    // One added turn is enough while the shift is no larger than the phase plus 1023. Phase 10
    // moved by 30 chips gives -20 and so 1003; phase 1000 moved by -50 gives 1050, which fmod
    // brings to 27.
    if (phase < 0.0f) phase += 1023.0f;
    return std::fmod(phase, 1023.0f);
}

// Nanoseconds to light distance to chips: a change of 1000 ns is 299.79 m, which is then divided
// by the chip length.
float BiasChips(int32_t biasChangeNs)
{
    return static_cast<float>(biasChangeNs * 1e-9 * 299792458.0 / FM_CHIP_METRES);
}

}  // namespace

// Shifts in place, so it must run once per set and bias change; a second call would move the
// phases again.
int32_t UpdateSnapResults(RawResults* pSet, float chips)
{
    if (pSet == nullptr) return -1;
    const int32_t count = std::min<int32_t>(pSet->count, VL_RAW_RESULTS_MAX);
    for (int32_t i = 0; i < count; ++i)
        pSet->measurements[i].codePhase = ShiftCodePhase(pSet->measurements[i].codePhase, chips);
    return 0;
}

// Compares each measured satellite with its prediction and stores the code-phase and Doppler
// differences per PRN. Measurements without a prediction are skipped and keep their older track
// entry.
int32_t UpdateNcfixTrackList(VlAgpsData* pData, FmSearchState* s, const RawResults* pResults, const AgpsAiding* pList,
                             const AgpsTime* pTimes, int32_t biasChangeNs, int32_t biasWord)
{
    if (pData == nullptr || s == nullptr || pResults == nullptr || pList == nullptr || pTimes == nullptr) return -1;
    // This mask covers the current call only, while ncfixTrackedMask keeps every satellite ever
    // stored here.
    s->ncfixUpdatedMask = 0;
    const float chips = BiasChips(biasChangeNs);
    const VlHardwareTimeRef& e = pData->engineTime;
    const AgpsTime engine{e.week, e.seconds, e.nanoseconds};
    const int32_t count = std::min<int32_t>(pResults->count, VL_RAW_RESULTS_MAX);
    for (int32_t i = 0; i < count; ++i) {
        const SVDataCoarse& m = pResults->measurements[i];
        // Guards three uses of prn - 1 below: the track array, the bit shift and pTimes, which
        // must therefore have FM_NCFIX_TRACKS entries.
        if (m.prn < 1 || m.prn > FM_NCFIX_TRACKS) continue;
        const int32_t index = IsAidingByAlmanac(m.prn, pList);
        if (index < 0) continue;
        const AgpsAidingEntry& predicted = pList->entries[index];
        FmNcfixTrack& track = s->ncfixTracks[m.prn - 1];
        // The code repeats every millisecond, or 299792.458 m of range, so whole periods are
        // dropped: 20000000 m is 66 periods and 213697.772 m, and that remainder becomes chips.
        const double predictedChips =
            std::fmod(static_cast<double>(predicted.pseudoRange), 299792.458) / FM_CHIP_METRES;
        track.codePhaseResidual = static_cast<float>(ShiftCodePhase(m.codePhase, chips) - predictedChips);
        track.dopplerResidual = m.doppler - predicted.doppler;
        track.snr = m.snr;
        track.time = pTimes[m.prn - 1];
        // Works on the track's own copy, so the caller's times stay unchanged. The week is settled
        // from the engine time before the bias is added.
        AutonomousWeekUpdateRolloverBack(&track.time, &engine);
        // The time takes the same bias change that moved the code phase, which keeps the two
        // consistent.
        ClkAddBias(&track.time, biasChangeNs, biasWord, 0, 0.0);
        const uint32_t bit = 1u << (m.prn - 1);
        s->ncfixTrackedMask |= bit;
        s->ncfixUpdatedMask |= bit;
    }
    return 0;
}

// Carries a clock-bias change into stored measurements, the best set as well as the history, so
// that they can be used together with ones taken after the change.
int32_t UpdateResults(VlAgpsData* pData, FmSearchState* s, int32_t biasChangeNs, int32_t biasWord)
{
    if (pData == nullptr || s == nullptr) return -1;
    const float chips = BiasChips(biasChangeNs);
    int32_t result = UpdateSnapResults(&s->bestResults, chips);
    // Running without a history is allowed; the best set has been shifted by then.
    if (pData->measureHistory == nullptr) return result;
    uint32_t count = 0;
    VlHistoryCount(pData->measureHistory, &count);
    const bool decodedKnown = pData->service.coldStartTime.week != 0;
    // Ages run from 0 downwards, 0, -1, -2 for a count of 3. The cast comes before the minus
    // because negating the unsigned count would wrap to a huge number.
    for (int32_t age = 0; age > -static_cast<int32_t>(count); --age) {
        void* p = nullptr;
        if (VlHistoryGet(pData->measureHistory, age, &p) != 0 || p == nullptr) break;
        auto* set = static_cast<RawResults*>(p);
        // Without a decoded satellite time (a start on stored ephemerides
        // decodes none) the sets keep the week the engine's time gave them.
        if (decodedKnown) AutonomousWeekUpdateRolloverBack(&set->time, &pData->service.coldStartTime);
        // Time and code phases of a set must move together; the next line does the phases.
        ClkAddBias(&set->time, biasChangeNs, biasWord, 0, 0.0);
        result = UpdateSnapResults(set, chips);
    }
    return result;
}

namespace {

struct SetCounts {
    int32_t usable;  // SNR above 0, not the excluded PRN
    int32_t withEphemeris;
};

// An ephemeris counts whether it was downloaded or came as aiding.
SetCounts Count(const RawResults& set, const FmSearchState& s)
{
    SetCounts c{0, 0};
    const uint32_t ephemeris = s.downloadedEphemerisMask | s.aidedEphemerisMask;
    for (int32_t i = 0; i < std::min<int32_t>(set.count, VL_RAW_RESULTS_MAX); ++i) {
        const SVDataCoarse& m = set.measurements[i];
        // Written as a negated comparison so that an SNR that is not a number is dropped as well.
        if (!(m.snr > 0.0f) || m.prn == s.excludedPrn) continue;
        ++c.usable;
        // The range test keeps the shift within the 32 bits of the mask.
        if (m.prn >= 1 && m.prn <= 32 && (ephemeris & (1u << (m.prn - 1))) != 0) ++c.withEphemeris;
    }
    return c;
}

}  // namespace

// Decides whether the current snap should replace the best one; it changes nothing itself.
int32_t SaveBestSnapResultsCond(VlAgpsData* pData, FmSearchState* s)
{
    if (pData == nullptr || s == nullptr || pData->modeCancel != 0) return 0;
    if ((pData->stateFlags & FM_STATE_BEST_SNAP_WANTED) == 0) return 0;
    const RawResults& current = pData->currentResults;
    const SetCounts now = Count(current, *s);
    const SetCounts best = Count(s->bestResults, *s);
    // Any snap beats an empty best set, even an empty one.
    if (s->bestResults.count == 0) return 1;
    // A tie counts as better, so of two equal snaps the later is kept: 6 usable with 3 ephemerides
    // replaces 6 with 3.
    if (now.usable >= best.usable && now.withEphemeris >= best.withEphemeris) return 1;
    // More ephemerides win over more satellites: 5 usable with 4 ephemerides replaces 6 with 3.
    if (now.withEphemeris > best.withEphemeris) return 1;
    double newer = 0.0;
    VlTimeDiffDouble(&current.time, &s->bestResults.time, &newer);
    // A poorer snap, say 5 with 2 against 6 with 3, is taken only if it is enough newer, has at
    // least 3 measurements and still reaches the download minimum.
    return current.count > 2 && newer >= FM_BEST_SNAP_NEWER_S && now.usable >= s->downloadMinSats ? 1 : 0;
}

int32_t SaveBestSnapResults(VlAgpsData* pData, FmSearchState* s)
{
    if (pData == nullptr || s == nullptr) return -1;
    {
        // The lock covers just the copy. The saved bit is raised after it, so whoever sees the bit
        // finds the set complete.
        const VlAgpsLockScope guard(pData->maintenanceSnapResultsLock);
        s->bestResults = pData->currentResults;
    }
    pData->stateFlags.fetch_or(FM_STATE_BEST_SNAP_SAVED);
    return 0;
}

int32_t SaveMeasureHistoryCond(VlAgpsData* pData)
{
    if (pData == nullptr) return 0;
    // Takes even block counters only (0, 2, 4 and so on) and needs at least 3 satellites.
    if ((pData->blockCounter & 1u) != 0 || pData->currentResults.count < 3) return 0;
    return pData->active.coldMaxMeasuresHistory != 0 ? 1 : 0;
}

// The same test without the even-block rule.
int32_t SaveMeasureHistoryInTimeSyncCond(VlAgpsData* pData)
{
    if (pData == nullptr) return 0;
    return pData->currentResults.count > 2 && pData->active.coldMaxMeasuresHistory != 0 ? 1 : 0;
}

int32_t SaveMeasureHistory(VlAgpsData* pData, FmSearchState* s)
{
    if (pData == nullptr || s == nullptr || pData->measureHistory == nullptr) return -1;
    RawResults& set = pData->currentResults;
    // Moves the set from the start of the snap to the current block: counter 4 with 20-ms blocks
    // adds 80 ms. It changes currentResults itself, so this step must run once per detection.
    VlTimeAddMs(&set.time, static_cast<int32_t>(pData->blockCounter * pData->snapRequest.blockLength));
    const int32_t rc = VlHistoryPush(pData->measureHistory, &set, sizeof set);
    // After a failed push the history start and the extra-snap count stay as they were.
    if (rc != 0) return rc;
    s->historyStart = pData->snapRequest.startStamp;
    // Tested first because the counter would wrap below 0.
    if (pData->extraSnapCount != 0) --pData->extraSnapCount;
    return 0;
}

namespace {

constexpr uint32_t kFmStateNoVerification = 0x80;  // the mode verifies nothing this snap
constexpr uint32_t kVerifiedWindowHz = 1000;       // only the 1-kHz aided rows are verified
// Only with an rtcPpm setting below this does the engine time become the search time for
// carried-over satellites.
constexpr uint16_t kRtcPpmForEngineTime = 1000;

}  // namespace

void FmCandidatesFromReqSats(const FmReqSatsList* pList, NcfixCandidateTable* pTable)
{
    if (pList == nullptr || pTable == nullptr) return;
    *pTable = NcfixCandidateTable{};
    // The count is capped, but the loop below copies every slot of the list, used or not.
    pTable->count = std::min<uint16_t>(pList->count, kNcfixCandidates);
    for (int32_t i = 0; i < kNcfixCandidates; ++i) {
        pTable->prns[i] = static_cast<int16_t>(pList->prns[i]);
        // The excluded marks start at the third element of tail; the two before them stay as the
        // reset left them.
        pTable->tail[i + 2] = pList->excluded[i];
    }
}

// Runs the search chosen by SatellitesSearchInitialize, aided or autonomous, and then verifies
// weak detections where the window allows it. It changes the snap request's length for the
// duration and restores it at the end.
int32_t DetectAutonomousSatellitesInSnap(VlAgpsData* pData, FmSearchState* s, const void* pSamples)
{
    if (pData == nullptr || s == nullptr || pSamples == nullptr) return -1;
    if (pData->modeCancel != 0) return FM_DETECT_CANCELLED;
    if (pData->workPad == nullptr) return FM_DETECT_PAD_TOO_SMALL;
    // 1. What the search is given.
    float limit = 0.0f;
    AutonomousErrDriftLimitGet(pData, &limit);
    const bool aided = (pData->stateFlags & FM_STATE_AIDED_SEARCH) != 0;
    const uint8_t carried = aided ? uint8_t{0} : pData->carriedOverByte;
    // An aided search asks for 0 here because its list names the satellites; otherwise the
    // carried-over number is used, or the maximum if there is none.
    uint8_t wanted = aided ? uint8_t{0} : (carried != 0 ? carried : static_cast<uint8_t>(kNcfixAutoMaxResults));
    const int8_t windows = aided ? int8_t{0} : static_cast<int8_t>(std::min<uint8_t>(s->extraBins, kNcfixMaxWindows));
    // Rows with 11 or 19 extra bins count as wide, a plain 9 does not, and 9 widened by a span of
    // 2 does. The uncapped value is tested, not the window count above.
    const uint8_t wide = !aided && s->extraBins > 9 ? 1 : 0;
    // 2. Carried-over satellites were measured at the engine time.
    if (pData->active.rtcPpm < kRtcPpmForEngineTime && carried != 0) {
        const VlHardwareTimeRef& e = pData->engineTime;
        pData->service.searchTime = AgpsTime{e.week, e.seconds, e.nanoseconds};
    }
    // 3. The search over the integration length.
    RawResults& set = pData->currentResults;
    std::memset(&set, 0, sizeof set);
    std::memset(pData->workPad, 0, pData->workPadSize);
    // Kept because the field is overwritten below and restored at the end. A return added in
    // between would leave the next user a shortened snap.
    const uint32_t snapLength = pData->snapRequest.snapLength;
    // Never past the capture: a search row left by an earlier mode can ask for
    // more than this snap holds, and the buffer behind it keeps older samples.
    const uint16_t integrationMs = static_cast<uint16_t>(std::min<uint32_t>(s->integrationMs, snapLength));
    // Set before the request is built, so the search sees a snap exactly as long as the
    // integration: 256 ms asked of a 128-ms snap becomes 128 for both.
    pData->snapRequest.snapLength = integrationMs;
    NcfixProfile profile;
    FmNcfixProfileFromThresholds(&pData->thresholds, &profile);
    NcfixRequest request;
    FmNcfixRequestFromSnap(&pData->snapRequest, integrationMs, s->windowWord, pSamples, &request);
    // The predictions made for this row replace whatever aiding the snap request carries.
    if (aided) request.aiding = s->searchList;
    NcfixCandidateTable candidates;
    FmCandidatesFromReqSats(&pData->reqSats, &candidates);
    uint8_t* cursor = pData->workPad;
    set.clockDrift = request.clockDrift;
    const NcfixAutoParams params{.ppCursor = &cursor,
                                 .remaining = static_cast<int32_t>(pData->workPadSize),
                                 .profile = &profile,
                                 .driftLimitPpm = limit,
                                 .pCount = &set.count,
                                 .results = set.measurements,
                                 .pFound = &set.valid,
                                 .pOffset = &set.clockDrift,
                                 .pWanted = &wanted,
                                 .aiding = &request.aiding,
                                 .candidates = &candidates,
                                 .abortByte = CancelByte(pData),
                                 .windowCount = windows,
                                 .mergeMode = 0,
                                 .selection = wide};
    int32_t result = DoAutonomousNCFix(pData, &request, pSamples, &params, 0);
    set.time = request.time;
    set.integrationMs = integrationMs;
    s->currentSnapLength = snapLength;
    // Partial finds of a failed or cancelled search are dropped, which also skips verification.
    if (result < 0) set.count = 0;
    // 4. Verification of weak detections of the 1-kHz rows.
    set.valid = 0;
    if (result >= 0 && set.count != 0) {
        if (s->hypothesisVerification == 0 || (pData->stateFlags & kFmStateNoVerification) != 0 ||
            s->windowWord != kVerifiedWindowHz) {
            set.valid = 1;
        } else {
            // The whole pad can be used again, as the first search's finds are already in the
            // result set outside it.
            const FmHypoParams hypo{.pWorkPad = pData->workPad,
                                    .size = pData->workPadSize,
                                    .cancelByte = CancelByte(pData),
                                    .snapLength = snapLength,
                                    .integrationMs = integrationMs,
                                    .windowWord = s->windowWord};
            result = HypoVerification(pData, &pData->thresholds, pSamples, &set, &hypo);
            // If verification fails, the first detections remain and the set stays valid, while
            // the error still goes back as the result.
            if (set.count != 0) set.valid = 1;
        }
    }
    // 5. An empty snap after an armed reset resets the hardware and the schedule.
    if (pData->emptySnapReset != 0 && set.count == 0) {
        FmHardwareReset(pData);
        // The next search starts again at row 0 of whichever schedule applies.
        s->searchCounter = 0;
    }
    // The armed reset and the no-verification bit hold for one snap and are cleared whether or not
    // they had an effect.
    pData->emptySnapReset = 0;
    pData->stateFlags.fetch_and(~kFmStateNoVerification);
    pData->snapRequest.snapLength = snapLength;
    return result;
}

// State-table forms over the record's own search state and capture.

namespace {

VlAgpsData* Record(void* pContext)
{
    return static_cast<VlAgpsData*>(pContext);
}

// Without a capture buffer this gives null, which the detectors answer with -1.
const void* SnapSamples(const VlAgpsData* p)
{
    return p->snapBufferVirtual != 0 ? VlHardwareDataPointer(p->snapBufferVirtual) : nullptr;
}

}  // namespace

// This form adds the null check and lets a cancelled previous step end the chain before a row is
// used up.
int32_t SatellitesSearchInitialize(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Record(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return FM_DETECT_CANCELLED;
    return SatellitesSearchInitialize(p, &p->search);
}

// The previous result is not looked at here; a cancel still reaches the search through its abort
// byte.
int32_t DetectSatellitesInSnap(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Record(pContext);
    if (p == nullptr) return -1;
    return DetectSatellitesInSnap(p, &p->search, SnapSamples(p));
}

int32_t DetectAutonomousSatellitesInSnap(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Record(pContext);
    if (p == nullptr) return -1;
    if (VlFmIsCancelled(p, previousResult)) return FM_DETECT_CANCELLED;
    return DetectAutonomousSatellitesInSnap(p, &p->search, SnapSamples(p));
}

// A cancelled chain answers 0, so the best set is not replaced.
int32_t SaveBestSnapResultsCond(void*, void* pContext, int32_t, int32_t previousResult)
{
    VlAgpsData* p = Record(pContext);
    if (p == nullptr || VlFmIsCancelled(p, previousResult)) return 0;
    return SaveBestSnapResultsCond(p, &p->search);
}

int32_t SaveBestSnapResults(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Record(pContext);
    return p != nullptr ? SaveBestSnapResults(p, &p->search) : -1;
}

// A null context needs no test of its own, since the inner form answers 0 for it.
int32_t SaveMeasureHistoryCond(void*, void* pContext, int32_t, int32_t)
{
    return SaveMeasureHistoryCond(Record(pContext));
}

int32_t SaveMeasureHistoryInTimeSyncCond(void*, void* pContext, int32_t, int32_t)
{
    return SaveMeasureHistoryInTimeSyncCond(Record(pContext));
}

int32_t SaveMeasureHistory(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Record(pContext);
    return p != nullptr ? SaveMeasureHistory(p, &p->search) : -1;
}
