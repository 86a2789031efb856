/*
 * Decides whether predicted ephemeris bits can be relied on for coherent integration, and checks
 * them in the background. SendVerifyEphBitsJob copies the capture into the single job slot and
 * queues it; the handler correlates the copy and passes the results to VlEphBitsApplyVerification.
 * That verdict updates the suspect and unverified masks in the loop region, whose values
 * isCoherentIntegration takes as arguments. A satellite becomes suspect on its first miss and
 * loses its bits on the second.
 */
#include "engine/modes/tracking/tracking_strips.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/tracking/single_track.h"
#include "engine/modes/tracking/tracking_mode.h"
#include "engine/modes/tracking/tracking_region.h"
#include "engine/runtime/thread.h"

namespace {

constexpr int32_t kCancelled = -22;

VlEphBitsJob gJob{};  // one slot, reused for every verification

// A PRN outside 1 to 32 yields 0, which keeps the shift in range and lets callers skip satellites
// the masks cannot hold.
uint32_t PrnBit(uint32_t prn)
{
    return prn >= 1 && prn <= FM_EPH_BITS_MAX_PRN ? 1u << (prn - 1) : 0;
}

int32_t FindPrn(const RawResults& set, uint32_t prn)
{
    for (uint32_t i = 0; i < set.count && i < VL_RAW_RESULTS_MAX; ++i) {
        if (set.measurements[i].prn == prn) return static_cast<int32_t>(i);
    }
    return -1;
}

}  // namespace

int32_t isCoherentIntegration(VlAgpsData* pData, const FmSnapChannel* pChannel, uint32_t suspectMask,
                              uint32_t unverifiedMask)
{
    if (pData == nullptr || pChannel == nullptr) return 0;
    if (pChannel->expectedBitCount < FM_EPH_BITS_MIN_BITS) return 0;
    // Other kinds of data bits are not subject to verification, so the masks matter only for
    // ephemeris bits.
    if (VlModeRecordOf(pData)->track.dataBitsType != FM_DATA_BITS_EPHEMERIS) return 1;
    const uint32_t bit = PrnBit(pChannel->prn);
    return (bit & (suspectMask | unverifiedMask)) == 0 ? 1 : 0;
}

int32_t VlEphBitsApplyVerification(VlAgpsData* pData, const SVDataCoarse* pResults, uint16_t count, RawResults* pSet,
                                   uint8_t clearUnmatched)
{
    if (pData == nullptr || pSet == nullptr || (pResults == nullptr && count != 0)) return -1;
    VlTrackLoopRegion& l = VlModeRecordOf(pData)->loop;
    std::atomic_ref<uint32_t> suspect(l.ephBitsSuspectMask);
    std::atomic_ref<uint32_t> unverified(l.ephBitsUnverifiedMask);
    std::atomic_ref<uint32_t> required(l.requiredFlagsUpdate);
    int32_t result = 0;
    uint32_t judged = 0;
    // Remembered before the loop appends entries, so that the clearUnmatched pass covers only
    // satellites that were in the set on entry.
    const uint16_t measured = pSet->count;
    for (uint16_t i = 0; i < count; ++i) {
        const SVDataCoarse& r = pResults[i];
        const uint32_t bit = PrnBit(r.prn);
        if (bit == 0) continue;
        judged |= bit;
        const int32_t index = FindPrn(*pSet, r.prn);
        // The coherent value must lead by at least 7 dB: against a verification result of 18 dB,
        // 25 dB clears both masks and 24.9 dB is a miss. A satellite absent from the set is also a
        // miss.
        if (index >= 0 && r.snr + FM_EPH_BITS_GAIN_DB <= pSet->measurements[index].snr) {
            suspect.fetch_and(~bit);
            unverified.fetch_and(~bit);
            continue;
        }
        if ((suspect.load() & bit) != 0) {
            // Second miss: the predicted bits are wrong, fetch them again.
            if (gVlModeSeams->invalidateBits(pData, bit) < 0) result = -9;
            // The request flag is set before the signal, so the woken thread finds it.
            required.fetch_or(FM_REQ_UPDATE_EPHEMERIS);
            suspect.fetch_and(~bit);
            if (pData->threadMant != nullptr) VlThreadEventSignal(pData->threadMant);
        } else {
            suspect.fetch_or(bit);
        }
        // After a miss the verification result takes the place of the coherent measurement, or is
        // appended while the set has room.
        if (index >= 0) {
            pSet->measurements[index] = r;
        } else if (pSet->count < VL_RAW_RESULTS_MAX) {
            pSet->measurements[pSet->count++] = r;
        }
    }
    if (clearUnmatched != 0) {
        for (uint16_t i = 0; i < measured && i < VL_RAW_RESULTS_MAX; ++i) {
            const uint32_t bit = PrnBit(pSet->measurements[i].prn);
            // Satellites judged above keep their verdict; clearing them here would erase a miss
            // just recorded.
            if (bit == 0 || (judged & bit) != 0) continue;
            suspect.fetch_and(~bit);
            unverified.fetch_and(~bit);
        }
    }
    return result;
}

VlEphBitsJob* VlEphBitsJobOf(VlAgpsData* /*pData*/)
{
    return &gJob;
}

void VlEphBitsJobClear(VlAgpsData* pData)
{
    VlEphBitsJob& job = *VlEphBitsJobOf(pData);
    job.header.id = 0;
    job.header.type = 0;
    job.header.priority = 0;
    job.header.state = VL_JOB_STATE_FREE;
    job.header.cancel = 0;
    job.request = FmSnapRequest{};
    job.results = RawResults{};
    std::memset(job.samples, 0, sizeof job.samples);
}

uint32_t VlEphBitsPrepareChannels(FmSnapRequest* pRequest)
{
    if (pRequest == nullptr) return 0;
    int32_t bits = -1;
    const uint32_t channels = std::min<uint32_t>(pRequest->channelCount, FM_SNAP_CHANNELS);
    for (uint32_t i = 0; i < channels; ++i) {
        FmSnapChannel& ch = pRequest->channels[i];
        if (ch.prn == 0 || ch.prn > FM_EPH_BITS_MAX_PRN) continue;  // noise and filler channels stay
        if (ch.expectedBitCount >= FM_EPH_BITS_MIN_BITS) {
            bits = ch.expectedBitCount;
        } else {
            // PRN 0 blanks the channel in the request, which is why the handler passes its own
            // copy and not the engine's.
            ch.prn = 0;
        }
    }
    if (bits < 0) return 0;
    // One bit more than expected is allowed for, capped at the capture: 11 bits give 11 * 20 + 20
    // = 240 ms, and 63 bits give 1280 ms.
    return std::min<uint32_t>(pRequest->snapLength,
                              static_cast<uint32_t>(bits) * FM_EPH_BITS_MS_PER_BIT + FM_EPH_BITS_MS_PER_BIT);
}

int32_t SendVerifyEphBitsJob(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = static_cast<VlAgpsData*>(pContext);
    if (p == nullptr) return -1;
    if (previousResult == kCancelled || p->modeCancel == 1) return kCancelled;
    VlEphBitsJob& job = *VlEphBitsJobOf(p);
    // The copies belong to a queued or running job until it is done.
    if (job.header.state.load() != VL_JOB_STATE_FREE) return 0;
    job.header.type = FM_JOB_EPH_BITS;
    job.header.priority = FM_EPH_BITS_JOB_PRIORITY;
    job.header.cancel = 0;
    job.request = p->snapRequest;
    job.results = p->currentResults;
    // Zeroed first, so a short or absent sample buffer leaves zeros and not samples of an earlier
    // capture.
    std::memset(job.samples, 0, sizeof job.samples);
    const uint32_t size = std::min<uint32_t>(p->sampleBufferSize, FM_EPH_BITS_SAMPLE_COPY);
    if (p->sampleBuffer != nullptr) std::memcpy(job.samples, p->sampleBuffer, size);
    // Marked queued only after the copies are complete and before the executor gets the job; from
    // here the slot is closed to the next capture.
    job.header.state = VL_JOB_STATE_QUEUED;
    return VlJobsExecutorAdd(p->jobe, &job.header);
}

int32_t HandleVerifyEphBitsJob(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize)
{
    VlAgpsData* p = static_cast<VlAgpsData*>(pContext);
    if (p == nullptr || pJob == nullptr) return -1;
    // The cast relies on header being the first member of VlEphBitsJob.
    VlEphBitsJob& job = *reinterpret_cast<VlEphBitsJob*>(pJob);
    if (job.header.cancel.load() != 0 || job.request.channelCount == 0) return 0;
    const uint32_t integrationMs = VlEphBitsPrepareChannels(&job.request);
    if (integrationMs == 0) return 0;
    SVDataCoarse results[VL_RAW_RESULTS_MAX] = {};
    uint16_t count = 0;
    int32_t rc = gVlModeSeams->verifyCorrelate(p, &job.request, job.samples, integrationMs, results, &count, pWorkPad,
                                               workPadSize);
    // Cancellation is checked again after the correlation, so a job cancelled meanwhile leaves the
    // masks and the aiding unchanged.
    if (rc < 0 || job.header.cancel.load() != 0) return rc;
    count = std::min<uint16_t>(count, VL_RAW_RESULTS_MAX);
    // Judged against the job's copy of the measurements, so replaced entries never reach the
    // engine's current results. Satellites without a verification result keep their mask bits.
    return VlEphBitsApplyVerification(p, results, count, &job.results, 0);
}
