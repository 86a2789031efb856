/*
 * Correlates the captured samples with the channels of the request and turns the peaks into the
 * measurement set. SingleTrackSTC merges the code windows, runs a coherent pass over the channels
 * whose data bits can be used and a non-coherent pass over the rest, then feeds the results list,
 * the SNR scale and the output filter. EphemerisBitsVerification correlates again to check the
 * bits against that set, and DetectBlockSatellites searches a split capture block by block, block
 * 0 first. A pass leaves a channel out by setting its PRN to 0 for a while, so the saved PRNs must
 * be put back afterwards.
 */
#include "engine/modes/tracking/tracking_correlation.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdint>

#include "engine/acquisition/strip_common.h"
#include "engine/acquisition/strip_nc.h"
#include "engine/core/aiding_lists.h"
#include "engine/core/nav_fix_call.h"
#include "engine/core/results_list.h"
#include "engine/core/snap_detection.h"
#include "engine/hardware/snap.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/tracking/single_track.h"
#include "engine/modes/tracking/tracking_output.h"
#include "engine/modes/tracking/tracking_strips.h"
#include "engine/runtime/log.h"

namespace {

constexpr int32_t kCancelled = -22;
constexpr int32_t kBadIndex = -8;
constexpr uint32_t kDoubleGate = 30;  // from here the strip counts hardware channels of 15 gates
constexpr uint32_t kHwGates = 15;

// Shared by the non-coherent pass and the bits verification: each run overwrites the last, so
// results must be copied out before the next one, and two runs must not overlap.
SVDataCoarse gStcResults[VL_RAW_RESULTS_MAX]{};
uint16_t gBlockHwChannels = 0;  // hardware channels of the capture DetectBlockSatellites works on
// Handed only to the coherent correlation; a non-coherent run leaves the previous values standing.
StcDiagnosticProfile gDiagnostic{};

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

bool CoarseTime(const VlAgpsData* p)
{
    return (p->stateFlags.load() & FM_STATE_START_SOLUTION) != 0;
}

AgpsTime CaptureTime(const FmSnapRequest& r)
{
    return VlModeGpsTime(r.startStamp);
}

// A channel that measures a satellite (noise and filler channels have no code NCO word).
bool SatelliteChannel(const FmSnapChannel& ch)
{
    return (ch.prn & 0xFFu) != 0 && ch.codeNco != 0;
}

// Writes the power level of window k into the merged channel's level words.
void SetWindowLevel(FmSnapChannel& ch, uint32_t k, int32_t level)
{
    if (k == 0) {
        ch.normalisation = level;
    } else if (k == 1) {
        ch.normalisation2 = level;
    } else if (k - 2 < sizeof ch.modeWords) {
        ch.modeWords[k - 2] = static_cast<uint8_t>(level);
    }
}

// The n code windows of each satellite become one channel of n x the gates.
int32_t MergeWindows(FmSnapRequest& r, uint32_t n)
{
    if (n <= 1) return 0;
    const uint32_t merged = r.channelCount / n;
    for (uint32_t j = 0; j < merged; ++j) {
        const uint32_t source = j * n;
        if (source > FM_STC_MAX_SOURCE_CHANNEL) return kBadIndex;
        int32_t levels[FM_STC_MAX_WINDOWS] = {};
        const uint32_t windows = std::min(n, FM_STC_MAX_WINDOWS);
        for (uint32_t k = 0; k < windows; ++k) {
            const uint32_t from = source + k;
            levels[k] = from < FM_SNAP_CHANNELS ? r.channels[from].normalisation : 0;
        }
        // The merged channel takes PRN, Doppler and code phase from the satellite's first window.
        // Copying forward in place works because j never exceeds source, so it overwrites only
        // windows already read.
        r.channels[j] = r.channels[source];
        for (uint32_t k = 0; k < windows; ++k) SetWindowLevel(r.channels[j], k, levels[k]);
    }
    r.channelCount = static_cast<uint16_t>(merged);
    r.geometry.corr.rangeGates = static_cast<uint8_t>(r.geometry.corr.rangeGates * n);
    return 0;
}

// Hardware channels the strip holds for the request's (possibly merged) channels.
uint16_t HardwareChannels(const VlAgpsData* p, const FmSnapRequest& r)
{
    const uint32_t n = std::max<uint32_t>(VlModeRecordOf(const_cast<VlAgpsData*>(p))->track.halfRangesFactor, 1);
    return static_cast<uint16_t>(std::min<uint32_t>(r.channelCount * n, FM_SNAP_CHANNELS));
}

// Bytes of one time sample over all channels, at two bytes per gate. 13 unmerged channels of 15
// gates take 390 bytes; 14 hardware channels behind 30 merged gates take 420.
uint32_t StripStrideBytes(const FmSnapRequest& r, uint16_t hwChannels)
{
    const uint32_t gates = r.geometry.corr.rangeGates;
    return gates >= kDoubleGate ? 2u * hwChannels * kHwGates : 2u * gates * r.channelCount;
}

// Common path of DoStcNc and VlEphBitsCorrelate. lengthMs is the part to integrate and fullMs the
// length of the whole capture; they differ when only a part is used.
int32_t RunStcNc(VlAgpsData* p, FmSnapRequest& r, const void* samples, uint32_t lengthMs, uint32_t fullMs,
                 int32_t perBit, SVDataCoarse* pResults, uint16_t* pCount, void* pad, uint32_t padSize,
                 int16_t migrationOffsetMs)
{
    if (samples == nullptr || pad == nullptr) return -1;
    NcfixProfile profile{};
    FmNcfixProfileFromThresholds(&p->thresholds, &profile);
    const AgpsTime at = CaptureTime(r);
    int16_t used = 0;
    return STC_NC(r.geometry.corr.rangeGates, pCount, pResults, r.channels, r.channelCount, HardwareChannels(p, r),
                  samples, static_cast<int32_t>(lengthMs), static_cast<int32_t>(fullMs), perBit,
                  r.geometry.corr.timeSampleMs, pad, padSize, &profile, &at, migrationOffsetMs, 0, &used);
}

// A measurement that finds the set full is dropped silently.
void AppendResult(RawResults& set, const SVDataCoarse& m)
{
    if (set.count < VL_RAW_RESULTS_MAX) set.measurements[set.count++] = m;
}

}  // namespace

SVDataCoarse* VlTrackingStcResults(VlAgpsData* /*pData*/)
{
    return gStcResults;
}

StcDiagnosticProfile* VlTrackingStcDiagnostic(VlAgpsData* /*pData*/)
{
    return &gDiagnostic;
}

// Takes the length from requestIntegrationMs, so a caller has to set that first, as both users in
// this file do. During a start solution the capture length passed on is the integration length
// itself and the per-bit switch is off; otherwise it is the full snap length with the switch on.
int32_t DoStcNc(VlAgpsData* pData, SVDataCoarse* pResults, uint16_t* pCount)
{
    if (pData == nullptr || pResults == nullptr || pCount == nullptr) return -1;
    VlModeRecord& m = *VlModeRecordOf(pData);
    FmSnapRequest& r = pData->snapRequest;
    const uint32_t length = m.track.requestIntegrationMs;
    const bool coarse = CoarseTime(pData);
    *pCount = 0;
    const int32_t rc = RunStcNc(pData, r, pData->sampleBuffer, length, coarse ? length : r.snapLength, coarse ? 0 : 1,
                                pResults, pCount, pData->workPad, pData->workPadSize, 0);
    if (rc >= 0) VlAgpsSaveMasurmentTrace(&pData->navFix, pResults, 1, CaptureTime(r));
    // Written after a failed run as well; a successful coherent pass writes 0.
    m.loop.setNonCoherent = 1;
    return rc;
}

// Block 0 has to come first in each capture: it merges the request's windows in pairs and records
// the hardware channel count that the later blocks reuse. On failure the set is left empty and the
// error code is returned.
int32_t DetectBlockSatellites(VlAgpsData* pData, uint32_t blockIndex, uint8_t bitSyncDone, RawResults* pSet)
{
    if (pData == nullptr || pSet == nullptr) return -1;
    pSet->count = 0;
    const void* samples = pData->snapBufferVirtual != 0 ? VlHardwareDataPointer(pData->snapBufferVirtual) : nullptr;
    if (samples == nullptr || pData->workPad == nullptr) return -1;
    constexpr uint32_t kPair = 2;
    FmSnapRequest& r = pData->snapRequest;
    if (blockIndex == 0) {
        // The strip keeps the channels the chip took, an odd filler included:
        // its layout (and the noise reference at its end) stays theirs.
        gBlockHwChannels = static_cast<uint16_t>(std::min<uint32_t>(r.channelCount, FM_SNAP_CHANNELS));
        // The count above has to be taken before this call: 13 channels merge into 6, and 6 x 2 =
        // 12 would no longer cover the odd filler.
        const int32_t rc = MergeWindows(r, kPair);
        if (rc < 0) return rc;
    }
    // A block length of 0 means the capture is not split and counts as one block.
    const uint32_t block = r.blockLength != 0 ? r.blockLength : r.snapLength;
    const uint16_t hwChannels = gBlockHwChannels;
    // With 20 ms of AGC settling and blocks of 256 ms, block 2 starts at 532 ms. The value goes to
    // the correlation as its migration offset, cut to what 16 bits can hold.
    const uint32_t startMs = r.agcTimeMs + blockIndex * block;
    std::memset(pData->workPad, 0, pData->workPadSize);
    NcfixProfile profile{};
    FmNcfixProfileFromThresholds(&pData->thresholds, &profile);
    const AgpsTime at = CaptureTime(r);
    int16_t used = 0;
    const int32_t rc = STC_NC(r.geometry.corr.rangeGates, &pSet->count, pSet->measurements, r.channels,
                              r.channelCount, hwChannels, samples, static_cast<int32_t>(block),
                              static_cast<int32_t>(r.snapLength), bitSyncDone != 0 ? 1 : 0,
                              std::max<int32_t>(r.geometry.corr.timeSampleMs, 1), pData->workPad, pData->workPadSize,
                              &profile, &at, static_cast<int16_t>(std::min<uint32_t>(startMs, INT16_MAX)), 0, &used);
    if (rc < 0) {
        pSet->count = 0;
        return rc;
    }
    pSet->count = std::min<uint16_t>(pSet->count, VL_RAW_RESULTS_MAX);
    // The pad still holds the correlation's scratch data, so it is cleared again before the smear
    // search uses it.
    std::memset(pData->workPad, 0, pData->workPadSize);
    SpFindSmearedSVs(pSet->measurements, &pSet->count, std::max<int32_t>(r.geometry.corr.timeSampleMs, 1),
                     nullptr, pData->workPad, pData->workPadSize);
    // STC_NC keeps a record for every channel it searched; the set holds the found ones.
    uint16_t kept = 0;
    for (uint16_t i = 0; i < pSet->count; ++i) {
        // Compacts in place and keeps the order; kept never runs ahead of i, so no unread entry is
        // overwritten.
        if (pSet->measurements[i].status == VL_MEASURE_FOUND) pSet->measurements[kept++] = pSet->measurements[i];
    }
    pSet->count = kept;
    return rc;
}

// Works on the samples and pad it is given, which lets the verification start in the middle of a
// buffer. Unlike DoStcNc it writes no trace and leaves the non-coherent flag alone.
int32_t VlEphBitsCorrelate(VlAgpsData* pData, FmSnapRequest* pRequest, const void* pSamples, uint32_t integrationMs,
                           SVDataCoarse* pResults, uint16_t* pCount, void* pWorkPad, uint32_t workPadSize)
{
    if (pData == nullptr || pRequest == nullptr || pResults == nullptr || pCount == nullptr) return -1;
    *pCount = 0;
    return RunStcNc(pData, *pRequest, pSamples, integrationMs, integrationMs, 1, pResults, pCount, pWorkPad,
                    workPadSize, 0);
}

int32_t SingleTrackSTC(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    // A cancel is honoured before the request is touched, so its windows are still unmerged on
    // this return.
    if (previousResult == kCancelled || p->modeCancel == 1) return kCancelled;
    VlModeRecord& m = *VlModeRecordOf(p);
    VlTrackingRegion& t = m.track;
    VlTrackLoopRegion& l = m.loop;
    FmSnapRequest& r = p->snapRequest;
    RawResults& set = p->currentResults;
    // 1. The code windows of a satellite become one channel.
    int32_t rc = MergeWindows(r, t.halfRangesFactor);
    if (rc < 0) return rc;
    const uint32_t channels = std::min<uint32_t>(r.channelCount, FM_SNAP_CHANNELS);
    // 2.
    set.valid = 0;
    set.count = 0;
    // Each mask is loaded atomically and once, so all channels of the capture are judged by the
    // same state even if another thread changes it meanwhile.
    uint32_t suspect = std::atomic_ref<uint32_t>(l.ephBitsSuspectMask).load();
    uint32_t unverified = std::atomic_ref<uint32_t>(l.ephBitsUnverifiedMask).load();
    if (EphemerisBitsVerificationCond(nullptr, p, 0, previousResult) == 1) {
        suspect = 0;  // the verification capture tries every satellite with bits
        unverified = 0;
    }
    // Both passes blank PRNs in the request itself; this copy is the only way back to the full
    // channel list.
    uint32_t savedPrn[FM_SNAP_CHANNELS] = {};
    for (uint32_t i = 0; i < channels; ++i) savedPrn[i] = r.channels[i].prn;
    bool coherent[FM_SNAP_CHANNELS] = {};
    uint32_t nonCoherentSats = 0;
    int32_t result = 0;
    bool failed = false;
    // 3. Coherent pass.
    if (t.dataBitsType != FM_DATA_BITS_NONE) {
        int32_t bits = -1;
        for (uint32_t i = 0; i < channels; ++i) {
            FmSnapChannel& ch = r.channels[i];
            if (isCoherentIntegration(p, &ch, suspect, unverified) == 1) {
                coherent[i] = true;
                // The last coherent channel sets the length for the whole pass; -1 remains if none
                // qualified, and the pass is then skipped.
                bits = ch.expectedBitCount;
            } else {
                // Has to be asked before the PRN is cleared, because SatelliteChannel() reads it.
                if (SatelliteChannel(ch)) ++nonCoherentSats;
                ch.prn = 0;
            }
        }
        if (bits >= 0) {
            // If a bit counts 20 ms, 24 bits give 500 ms and fit a 512 ms capture, while 25 bits
            // give 520 ms and are cut to 512.
            const uint32_t length =
                std::min<uint32_t>(r.snapLength, static_cast<uint32_t>(bits) * FM_EPH_BITS_MS_PER_BIT + 20u);
            t.requestIntegrationMs = static_cast<uint16_t>(length);
            if (p->workPad != nullptr) std::memset(p->workPad, 0, p->workPadSize);
            NcfixProfile profile{};
            FmNcfixProfileFromThresholds(&p->thresholds, &profile);
            uint16_t count = 0;
            rc = p->sampleBuffer == nullptr || p->workPad == nullptr
                     ? -1
                     : STC_C(r.geometry.corr.rangeGates, &count, set.measurements, r.channels,
                             static_cast<int32_t>(channels), HardwareChannels(p, r), p->sampleBuffer,
                             static_cast<int32_t>(length), r.geometry.corr.timeSampleMs, p->workPad,
                             p->workPadSize, &profile, 0, 0, 0, 0, &gDiagnostic);
            result = rc;
            if (rc >= 0) {
                set.count = std::min<uint16_t>(count, VL_RAW_RESULTS_MAX);
                VlAgpsSaveMasurmentTrace(&p->navFix, set.measurements, 1, CaptureTime(r));
                l.setNonCoherent = 0;
                // The coherent measurements reach the list before the slower remainder is
                // correlated; the call after both passes repeats the update with the complete set.
                VlSatellitesResultsListUpdate(p, &set, 0, t.noiseReferencePrn, FM_STC_RESULTS_SNR_LIMIT);
            } else {
                failed = true;
                set.count = 0;
            }
        }
        for (uint32_t i = 0; i < channels; ++i) r.channels[i].prn = savedPrn[i];
    } else {
        for (uint32_t i = 0; i < channels; ++i) {
            if (SatelliteChannel(r.channels[i])) ++nonCoherentSats;
        }
    }
    // 4. Non-coherent pass over the rest.
    if (!failed && nonCoherentSats != 0) {
        for (uint32_t i = 0; i < channels; ++i) {
            // Hides the satellites already measured so that they do not enter the set twice.
            // Without a coherent pass no flag is set and all channels stay.
            if (coherent[i]) r.channels[i].prn = 0;
        }
        // Replaces the shorter coherent length: this pass integrates over the whole capture.
        t.requestIntegrationMs = static_cast<uint16_t>(std::min<uint32_t>(r.snapLength, UINT16_MAX));
        uint16_t count = 0;
        // Results go to the shared buffer and not to the set, which may already hold the coherent
        // measurements.
        rc = gVlModeSeams->doStcNc(p, gStcResults, &count);
        result = rc;
        for (uint32_t i = 0; i < channels; ++i) r.channels[i].prn = savedPrn[i];
        if (rc >= 0) {
            count = std::min<uint16_t>(count, VL_RAW_RESULTS_MAX);
            for (uint16_t i = 0; i < count; ++i) {
                const SVDataCoarse& e = gStcResults[i];
                // Blanked channels and the alignment filler carry no satellite to report, so they
                // are left out of the set.
                if (e.prn != 0 && e.prn != t.alignmentFillerPrn) AppendResult(set, e);
            }
        } else {
            // The coherent measurements stay in the set and are still published below; the error
            // is returned only after that.
            failed = true;
        }
    }
    // 5. The measurement set of the capture.
    set.valid = set.count != 0 ? 1 : 0;
    set.time = CaptureTime(r);
    set.integrationMs = static_cast<uint16_t>(std::min<uint32_t>(r.snapLength, UINT16_MAX));
    VlSatellitesResultsListUpdate(p, &set, 0, t.noiseReferencePrn, FM_STC_RESULTS_SNR_LIMIT);
    SortResultsByEphemeris(&set, &r.aiding);
    // 6.
    if (failed || result < 0) {
        VL_LOG(VLLOG_DEBUG2, VLLOG_SUBSYS_FM, "SingleTrackSTC correlation failed %d\n", static_cast<int>(result));
        return result < 0 ? result : -1;
    }
    UpdateHardwareScaleFactorSNR(&p->snrScaleCount, p->snrScale, &set, p);
    UpdateSatelliteCountStatistics(p);
    return UpdateOutputFilter(p);
}

// Has to follow the correlation of the capture, since it checks the measurements in
// currentResults. The integration length and the PRNs are restored on success and failure alike.
int32_t EphemerisBitsVerification(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (previousResult == kCancelled || p->modeCancel == 1) return kCancelled;
    VlTrackingRegion& t = VlModeRecordOf(p)->track;
    FmSnapRequest& r = p->snapRequest;
    RawResults& set = p->currentResults;
    // Makes the appended measurements part of the set before the check and clears their count, so
    // a further call does not add them again.
    set.count = static_cast<uint16_t>(std::min<uint32_t>(set.count + set.appendedCount, VL_RAW_RESULTS_MAX));
    set.appendedCount = 0;
    int32_t result = 0;
    if (p->agcByte != 0) result = VlHardwareAgcTime(p->hardware, &r.agcTimeMs, r.snapKind, r.normalisation);
    const uint16_t savedLength = t.requestIntegrationMs;
    const uint32_t channels = std::min<uint32_t>(r.channelCount, FM_SNAP_CHANNELS);
    uint32_t savedPrn[FM_SNAP_CHANNELS] = {};
    for (uint32_t i = 0; i < channels; ++i) savedPrn[i] = r.channels[i].prn;
    // A length of 0 means there is nothing to verify; the result then stays that of the AGC time
    // query, or 0 if none was made.
    const uint32_t length = VlEphBitsPrepareChannels(&r);
    if (length != 0) {
        uint16_t count = 0;
        if (r.blockLength == 0) {
            t.requestIntegrationMs = static_cast<uint16_t>(length);
            result = gVlModeSeams->doStcNc(p, gStcResults, &count);
        } else {
            // A block of a split capture starts after the AGC settling and the blocks before it.
            const uint32_t span = std::max<uint32_t>(r.geometry.corr.timeSampleMs, 1);
            const uint32_t startMs = r.agcTimeMs + r.blockLength * p->blockCounter;
            // With a start at 532 ms, 2 ms samples and a 420-byte stride, the block begins 266 x
            // 420 = 111720 bytes into the buffer. An offset at or past the buffer's end ends in -1
            // without correlating.
            const size_t offset = static_cast<size_t>(startMs / span) * StripStrideBytes(r, HardwareChannels(p, r));
            const uint8_t* samples = static_cast<const uint8_t*>(p->sampleBuffer);
            result = samples == nullptr || offset >= p->sampleBufferSize
                         ? -1
                         : gVlModeSeams->verifyCorrelate(p, &r, samples + offset, length, gStcResults, &count,
                                                         p->workPad, p->workPadSize);
        }
        if (result >= 0) {
            count = std::min<uint16_t>(count, VL_RAW_RESULTS_MAX);
            result = VlEphBitsApplyVerification(p, gStcResults, count, &set, 1);
        }
    }
    t.requestIntegrationMs = savedLength;
    for (uint32_t i = 0; i < channels; ++i) r.channels[i].prn = savedPrn[i];
    return result;
}
