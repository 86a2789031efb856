/*
 * Finds satellites in each block of a capture taken while tracking and cuts their prompt strips,
 * which the decoding jobs work on. A detection step correlates the block into the engine's current
 * results, and a save step then cuts around the code phases found and puts the samples into the
 * satellite's strip slot. The steps share the capture request, the block index and the last
 * detections. Detection has to precede saving within a block, and block 0 has to come first, since
 * it folds the request and fills the slot headers.
 */
#include "engine/modes/aiding_while_tracking/awt_block_detect.h"

#include <algorithm>
#include <cstring>

#include "engine/acquisition/strip_cut.h"
#include "engine/acquisition/strip_nc.h"
#include "engine/core/results_list.h"
#include "engine/core/snap_detection.h"
#include "engine/core/strip_slots.h"
#include "engine/hardware/snap.h"
#include "engine/modes/aiding_while_tracking/awt_state.h"
#include "engine/modes/aiding_while_tracking/download_channels.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/tracking/tracking_mode.h"

namespace {

// Handed on as the result of every cancelled step, so the next one stops on it even without
// looking at the cancel flag.
constexpr int32_t kCancelled = -22;
constexpr int32_t kBadSubframe = -8;
constexpr int32_t kNoStrip = -1;
constexpr uint16_t kStatusFound = 0;
constexpr uint16_t kStatusWeak = 3;
constexpr uint16_t kStatusTlmSkipped = 1;
constexpr int32_t kMaxSlot = FM_STRIP_SLOTS - 1;
constexpr uint32_t kBlockMs = 512;
constexpr int32_t kCutMsPerSample = 2;

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

bool Cancelled(const VlAgpsData* p, int32_t previousResult)
{
    return previousResult == kCancelled || p->modeCancel.load() == 1;
}

// A PRN outside 1..32 gives an empty mask, so it fails every due test and no shift leaves the
// word. PRN 12 gives 0x800.
uint32_t Bit(uint32_t prn)
{
    return prn >= 1 && prn <= 32 ? 1u << (prn - 1) : 0u;
}

int32_t SpanMs(const FmSnapRequest& r)
{
    // At least 1, so a request without a sample time does not pass 0 on.
    return std::max<int32_t>(r.geometry.corr.timeSampleMs, 1);
}

AgpsTime StartTime(const FmSnapRequest& r)
{
    return VlModeGpsTime(r.startStamp);
}

// The AGC settling time of the capture into the request (0 without AGC).
int32_t ReadAgc(VlAgpsData* p)
{
    FmSnapRequest& r = p->snapRequest;
    // Without AGC the request keeps the settling time it has, and the hardware is not needed.
    if (p->agcByte == 0) return 0;
    if (p->hardware == nullptr) return -1;
    return VlHardwareAgcTime(p->hardware, &r.agcTimeMs, r.snapKind, r.normalisation);
}

// First channel with the PRN, or -1. The count is capped at the size of the array, so an oversized
// request cannot lead past it.
int32_t ChannelOf(const FmSnapRequest& r, uint8_t prn)
{
    const uint32_t n = std::min<uint32_t>(r.channelCount, FM_SNAP_CHANNELS);
    for (uint32_t i = 0; i < n; ++i) {
        if (r.channels[i].prn == prn) return static_cast<int32_t>(i);
    }
    return -1;
}

// The pointer leads into the set itself and is good until the next correlation overwrites it.
const SVDataCoarse* DetectionOf(const RawResults& set, uint8_t prn)
{
    const uint32_t n = std::min<uint32_t>(set.count, VL_RAW_RESULTS_MAX);
    for (uint32_t i = 0; i < n; ++i) {
        if (set.measurements[i].prn == prn) return &set.measurements[i];
    }
    return nullptr;
}

// Correlation and cutting use the same pad, so it is zeroed before each of them. The size is the
// one PadBytes reports, the smaller of the remaining and the full pad.
void ClearPad(VlAgpsData* p)
{
    if (p->workPad != nullptr) std::memset(p->workPad, 0, std::min(p->workPadRemaining, p->workPadSize));
}

uint32_t PadBytes(const VlAgpsData* p)
{
    return p->workPad != nullptr ? std::min(p->workPadRemaining, p->workPadSize) : 0;
}

// Block 0 folds the half-range channels; later blocks keep the folded request.
void FoldOnFirstBlock(VlAgpsData* p)
{
    const uint32_t f = VlModeRecordOf(p)->track.halfRangesFactor;
    // Folding changes the request in place, so it may happen once for each capture: with a factor
    // of 2, 16 channels become 8, and a second pass would join different satellites into 4.
    if (VlAwtStateOf(p)->blockIndex == 0 && f > 1) vlawt::VlAwtFoldHalfRanges(p->snapRequest, f);
}

// The block's strip correlated non-coherently into the measurement set.
int32_t CorrelateBlock(VlAgpsData* p)
{
    FmSnapRequest& r = p->snapRequest;
    RawResults& set = p->currentResults;
    const VlAwtState& a = *VlAwtStateOf(p);
    if (a.blockStrip == nullptr) return kNoStrip;
    // Length 0 means the capture ended before this block, which is treated like a missing strip.
    const auto length = static_cast<int32_t>(vlawt::VlAwtBlockIntegrationMs(p));
    if (length <= 0) return kNoStrip;
    ClearPad(p);
    NcfixProfile profile{};
    FmNcfixProfileFromThresholds(&p->thresholds, &profile);
    const AgpsTime t = StartTime(r);
    // Time of the block from the start of the capture, settling included: 20 ms and block 3 give
    // 20 + 1536 = 1556. It is capped below at 32767 because the correlator takes 16 bits.
    const uint32_t offset = r.agcTimeMs + static_cast<uint32_t>(a.blockIndex) * kBlockMs;
    int16_t used = 0;
    uint16_t count = 0;
    // Two channel counts go in: the folded one of the request, for the search, and the unfolded
    // one, for the layout of the strip in memory.
    const int32_t rc = STC_NC(r.geometry.corr.rangeGates, &count, set.measurements, r.channels, r.channelCount,
                              vlawt::VlAwtStripChannels(p), a.blockStrip, length, static_cast<int32_t>(r.blockLength),
                              0, SpanMs(r), p->workPad, PadBytes(p), &profile, &t,
                              static_cast<int16_t>(std::min<uint32_t>(offset, INT16_MAX)), 0, &used);
    // After a failure the count is 0, so whatever was left in the measurements is not read as
    // detections.
    set.count = rc >= 0 ? std::min<uint16_t>(count, VL_RAW_RESULTS_MAX) : 0;
    return rc;
}

void FinishBlockSet(VlAgpsData* p)
{
    RawResults& set = p->currentResults;
    VlModeRecord& m = *VlModeRecordOf(p);
    // The nominal time of the request, even for a last block that was integrated for less.
    set.integrationMs = m.track.requestIntegrationMs;
    set.valid = set.count != 0 ? 1 : 0;
    m.loop.setNonCoherent = 1;
    // Places the block's detections in time for the results list: block 2 is 1024 ms after the
    // first.
    const auto offset = static_cast<int32_t>(VlAwtStateOf(p)->blockIndex * kBlockMs);
    VlSatellitesResultsListUpdate(p, &set, offset, p->snapRequest.noiseReferencePrn, FM_AWT_RESULTS_SNR_LIMIT);
}

// The satellite's slot for this block: a fresh one on block 0, its own
// afterwards; -1 when there is none.
int32_t SlotFor(VlAgpsData* p, uint8_t prn)
{
    const int32_t s = GetJobIndex(&p->strips, prn, VlAwtStateOf(p)->blockIndex);
    // An index beyond the slots counts as none, since callers use it for both the slot and its
    // header.
    if (s < 0 || s > kMaxSlot) return -1;
    return s;
}

// Called on block 0 only; start time and Doppler offset then hold for the whole strip, so later
// blocks must not change them. The counter starts at 0, and the save steps raise it for each block
// they cut.
void FillHeader(VlAgpsData* p, int32_t s, uint8_t prn, float dopplerOffset)
{
    FmStripJobSlot& slot = p->strips.slots[s];
    VlAwtState::SlotHeader& h = VlAwtStateOf(p)->slotHeaders[s];
    slot.prn = prn;
    slot.startTime = StartTime(p->snapRequest);
    slot.dopplerCorrection = dopplerOffset;
    // The range comes from a table with one entry per PRN 1..32; any other PRN gets 0.
    h.pseudoRange = prn >= 1 && prn <= 32 ? VlDownloadChannelsOf(p)->pseudoRange[prn - 1] : 0.0f;
    h.blockCounter = 0;
}

// The block's prompt strip of the channel at its slot's place for the block.
int32_t CutBlock(VlAgpsData* p, int32_t s, int32_t channel, const SVDataCoarse* m)
{
    const FmSnapRequest& r = p->snapRequest;
    const VlAwtState& a = *VlAwtStateOf(p);
    if (a.blockStrip == nullptr) return kNoStrip;
    // The block index selects the place in the slot, so it is checked before the output address is
    // formed.
    if (a.blockIndex >= FM_STRIP_BLOCKS) return kBadSubframe;
    auto* out = reinterpret_cast<ComplexS8*>(p->strips.slots[s].blocks[a.blockIndex]);
    ClearPad(p);
    return CutStripMngr(p->workPad, PadBytes(p), out, &r.channels[channel], m, a.blockStrip,
                        r.geometry.corr.rangeGates, r.channelCount, static_cast<int32_t>(kBlockMs),
                        a.blockIndex, static_cast<int16_t>(std::min<uint32_t>(r.agcTimeMs, INT16_MAX)),
                        kCutMsPerSample, SpanMs(r), channel);
}

// The download list's Doppler offset of the PRN against its channel (0 when absent).
float ListDopplerOffset(VlAgpsData* p, uint8_t prn, const FmSnapChannel& ch)
{
    const RawResults& list = VlAutonomousOf(p)->download.list;
    const SVDataCoarse* e = DetectionOf(list, prn);
    // The offset is relative to the channel: 1203 Hz in the list and 1200 Hz on the channel give
    // +3.
    return e != nullptr ? e->doppler - ch.doppler : 0.0f;
}

uint32_t DueMask(VlAgpsData* p)
{
    const VlDownloadChannelState& d = *VlDownloadChannelsOf(p);
    // The capped index keeps the read inside the table; the callers have already returned -8 for a
    // larger one.
    return d.subframeDue[std::min<uint32_t>(d.captureSubframeIndex, FM_DL_MAX_SUBFRAME_INDEX)];
}

}  // namespace

namespace vlawt {

// Joins each group of f neighbouring channels into one with f times the range gates. The first of
// the group gives all fields, and the normalisations of the others are kept beside its own.
// Working in place is sound because channel i is written after its group was read, and later
// groups start beyond i. Channels that do not fill a group are dropped: 7 with a factor of 2 leave
// 3.
void VlAwtFoldHalfRanges(FmSnapRequest& r, uint32_t f)
{
    if (f < 2) return;
    const uint32_t folded = std::min<uint32_t>(r.channelCount, FM_SNAP_CHANNELS) / f;
    for (uint32_t i = 0; i < folded; ++i) {
        int32_t words[FM_SNAP_CHANNELS] = {};
        // The normalisations are collected before the write, as the first group contains the
        // channel it is written to.
        for (uint32_t k = 0; k < f && i * f + k < FM_SNAP_CHANNELS; ++k) words[k] = r.channels[i * f + k].normalisation;
        FmSnapChannel merged = r.channels[i * f];
        merged.normalisation = words[0];
        if (f > 1) merged.normalisation2 = words[1];
        for (uint32_t k = 2; k < f && k - 2 < sizeof merged.modeWords; ++k)
            merged.modeWords[k - 2] = static_cast<uint8_t>(words[k]);
        r.channels[i] = merged;
    }
    // Count and gates change together: 16 channels of 32 gates become 8 of 64.
    r.channelCount = static_cast<uint16_t>(folded);
    r.geometry.corr.rangeGates = static_cast<uint8_t>(r.geometry.corr.rangeGates * f);
}

// Undoes the fold for the count alone, as the strip in memory keeps its unfolded layout: 8 folded
// channels with a factor of 2 are 16 in the strip. It therefore expects a request that is already
// folded. A factor of 0 counts as 1.
uint16_t VlAwtStripChannels(VlAgpsData* pData)
{
    const uint32_t f = std::max<uint32_t>(VlModeRecordOf(pData)->track.halfRangesFactor, 1);
    return static_cast<uint16_t>(std::min<uint32_t>(pData->snapRequest.channelCount * f, FM_SNAP_CHANNELS));
}

// What is left of the capture at this block, up to the requested integration. With 1200 ms
// captured, blocks of 512 ms and 512 ms requested, block 2 gets 1200 - 1024 = 176 ms. Past the end
// it is 0 and not a wrapped difference.
uint32_t VlAwtBlockIntegrationMs(VlAgpsData* pData)
{
    const FmSnapRequest& r = pData->snapRequest;
    const uint64_t done = static_cast<uint64_t>(VlAwtStateOf(pData)->blockIndex) * r.blockLength;
    const uint32_t rest = done < r.snapLength ? static_cast<uint32_t>(r.snapLength - done) : 0;
    return std::min<uint32_t>(rest, VlModeRecordOf(pData)->track.requestIntegrationMs);
}

// Detection for all channels of the request. The settling time is read first because the
// correlation adds it to the block's offset, and its result is the one returned.
int32_t AWTDetectSatellites(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    const int32_t agc = ReadAgc(p);
    FoldOnFirstBlock(p);
    CorrelateBlock(p);  // a failed correlation leaves the set empty, not the block failed
    FinishBlockSet(p);
    return agc;
}

// Detection for satellites whose ephemeris is being downloaded. Channels and aiding entries that
// are not due are hidden by setting their PRN to 0 around the call concerned and restored
// afterwards, which spares a second request. Besides the current results it leaves the downloading
// list and the last detections. The result is that of releasing the list's lock.
int32_t DetectSatellitesWithoutEphemeris(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    const VlDownloadChannelState& d = *VlDownloadChannelsOf(p);
    if (d.captureSubframeIndex > FM_DL_MAX_SUBFRAME_INDEX) return kBadSubframe;
    ReadAgc(p);
    FoldOnFirstBlock(p);
    FmSnapRequest& r = p->snapRequest;
    RawResults& set = p->currentResults;
    VlAwtState& a = *VlAwtStateOf(p);
    const uint32_t due = DueMask(p);
    // Only the due satellites and the NCFIX finds are detected.
    const uint32_t predicted = std::min<uint32_t>({d.predictedChannelCount, r.channelCount, FM_SNAP_CHANNELS});
    uint32_t saved[FM_SNAP_CHANNELS] = {};
    // Only the predicted channels are masked; the NCFIX finds come after them and keep their PRN.
    for (uint32_t i = 0; i < predicted; ++i) {
        saved[i] = r.channels[i].prn;
        if ((Bit(saved[i]) & due) == 0) r.channels[i].prn = 0;
    }
    // Without a strip CorrelateBlock returns before it sets the count, and the previous block's
    // detections would be taken for this one's.
    set.count = 0;
    CorrelateBlock(p);
    // Has to come before the last detections are kept, as ChannelOf looks the PRNs up, and so does
    // the save step later.
    for (uint32_t i = 0; i < predicted; ++i) r.channels[i].prn = saved[i];
    int32_t result = 0;
    {
        // The whole list and its count are replaced under one hold of the lock, so a reader that
        // takes it sees no mixture of two blocks.
        if (p->satListLock != nullptr) VlLock(p->satListLock);
        const uint32_t n = std::min<uint32_t>(set.count, FM_DOWNLOADING_MAX);
        for (uint32_t i = 0; i < n; ++i) {
            const SVDataCoarse& m = set.measurements[i];
            // Clamped before the cast, as converting a float outside 0..255 to a byte is
            // undefined: 300 becomes 255.
            p->strips.downloading[i] = FmDownloadingSat{
                .prn = m.prn, .snrClass = static_cast<uint8_t>(std::clamp(m.snr, 0.0f, 255.0f))};
        }
        for (uint32_t i = n; i < FM_DOWNLOADING_MAX; ++i) p->strips.downloading[i] = FmDownloadingSat{};
        p->strips.downloadingCount = static_cast<uint16_t>(n);
        if (p->satListLock != nullptr) result = VlLockRelease(p->satListLock);
    }
    const uint32_t n = std::min<uint32_t>(set.count, VL_RAW_RESULTS_MAX);
    for (uint32_t i = 0; i < n; ++i) {
        const SVDataCoarse& m = set.measurements[i];
        // Kept for the blocks to come: SaveEphemerisCodePhase falls back on it when a satellite is
        // not found.
        if (m.prn >= 1 && m.prn <= 32 && ChannelOf(r, m.prn) >= 0) a.lastDetection[m.prn - 1] = m;
    }
    // The scale factors learn only from the due satellites.
    AgpsAiding& list = r.aiding;
    uint8_t listPrns[AGPS_AIDING_ENTRIES] = {};
    const uint32_t entries = std::min<uint32_t>(list.count, AGPS_AIDING_ENTRIES);
    for (uint32_t i = 0; i < entries; ++i) {
        listPrns[i] = list.entries[i].prn;
        if ((Bit(listPrns[i]) & due) == 0) list.entries[i].prn = 0;
    }
    // FinishBlockSet sets the same value, but only after the scale factors have been updated from
    // this set.
    set.integrationMs = VlModeRecordOf(p)->track.requestIntegrationMs;
    UpdateHardwareScaleFactorSNR(&p->snrScaleCount, p->snrScale, &set, p);
    for (uint32_t i = 0; i < entries; ++i) list.entries[i].prn = listPrns[i];
    FinishBlockSet(p);
    return result;
}

// Goes through the channels and not the detections, so a due satellite that was missed still gets
// its slot, and its strip runs on at the last known code phase. Relies on
// DetectSatellitesWithoutEphemeris having run for the same block. Failures of single satellites do
// not show in the result.
int32_t SaveEphemerisCodePhase(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    const VlDownloadChannelState& d = *VlDownloadChannelsOf(p);
    if (d.captureSubframeIndex > FM_DL_MAX_SUBFRAME_INDEX) return kBadSubframe;
    ReadAgc(p);
    FmSnapRequest& r = p->snapRequest;
    VlAwtState& a = *VlAwtStateOf(p);
    const uint32_t due = DueMask(p);
    const uint32_t channels =
        std::min<uint32_t>({d.predictedChannelCount + d.ncfixChannelCount, r.channelCount, FM_SNAP_CHANNELS});
    for (uint32_t c = 0; c < channels; ++c) {
        const FmSnapChannel& ch = r.channels[c];
        const auto prn = static_cast<uint8_t>(ch.prn);
        if (prn == 0 || prn == r.noiseReferencePrn || (Bit(prn) & due) == 0) continue;
        const int32_t s = SlotFor(p, prn);
        if (s < 0) continue;
        const SVDataCoarse* m = DetectionOf(p->currentResults, prn);
        // An entry marked as not found has no usable code phase, so it is handled like a missing
        // one.
        if (m != nullptr && m->status == FM_AWT_NOT_FOUND) m = nullptr;
        if (a.blockIndex == 0) {
            // On block 0 the Doppler offset comes from the detection if there is one, else from
            // the download list, so the header is complete even for a satellite not yet found.
            FillHeader(p, s, prn, m != nullptr ? m->doppler - ch.doppler : ListDopplerOffset(p, prn, ch));
            a.slotHeaders[s].subframeIndex = d.captureSubframeIndex;
        }
        // A fading satellite's strip goes on at its last code phase.
        if (m == nullptr && a.lastDetection[prn - 1].prn == prn) m = &a.lastDetection[prn - 1];
        // Never found so far: the slot keeps its header, but this block is neither cut nor
        // counted.
        if (m == nullptr) continue;
        ++a.slotHeaders[s].blockCounter;
        CutBlock(p, s, static_cast<int32_t>(c), m);
    }
    return 0;
}

// Goes through the detections, so a satellite missed in a block gets nothing cut for it. The
// result is that of the last cut, or of the AGC reading when nothing was cut.
int32_t SaveCodePhase(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    int32_t result = ReadAgc(p);
    const FmSnapRequest& r = p->snapRequest;
    const RawResults& set = p->currentResults;
    VlAwtState& a = *VlAwtStateOf(p);
    const VlDownloadChannelState& d = *VlDownloadChannelsOf(p);
    const uint32_t n = std::min<uint32_t>(set.count, VL_RAW_RESULTS_MAX);
    for (uint32_t i = 0; i < n; ++i) {
        const SVDataCoarse& m = set.measurements[i];
        if (m.prn == 0 || m.prn == r.noiseReferencePrn) continue;
        const int32_t c = ChannelOf(r, m.prn);
        if (c < 0) continue;
        if ((m.status != kStatusFound && m.status != kStatusWeak) || m.snr == 0.0f) continue;
        // A channel whose code phase is exactly 0 is passed over, however good the detection.
        if (r.channels[c].codePhase == 0.0) continue;
        const int32_t s = SlotFor(p, m.prn);
        if (s < 0) continue;
        if (a.blockIndex == 0) {
            FillHeader(p, s, m.prn, m.doppler - r.channels[c].doppler);
            a.slotHeaders[s].subframeIndex = d.captureSubframeIndex;
            // Page and subframe index go into the header on block 0, so the strip keeps the values
            // that held when it began.
            a.slotHeaders[s].page = a.currentPage;
        }
        ++a.slotHeaders[s].blockCounter;
        result = CutBlock(p, s, c, &m);
    }
    return result;
}

// Like SaveCodePhase, but limited to satellites due for TLM and less strict about the status:
// apart from the two excluded values any will do, as long as the SNR is not 0.
int32_t SaveCodePhaseForTlm(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    int32_t result = ReadAgc(p);
    const FmSnapRequest& r = p->snapRequest;
    const RawResults& set = p->currentResults;
    VlAwtState& a = *VlAwtStateOf(p);
    const uint32_t tlmDue = VlDownloadChannelsOf(p)->tlmDueMask;
    const uint32_t n = std::min<uint32_t>(set.count, VL_RAW_RESULTS_MAX);
    for (uint32_t i = 0; i < n; ++i) {
        const SVDataCoarse& m = set.measurements[i];
        if (m.prn == 0 || m.prn == r.noiseReferencePrn || (Bit(m.prn) & tlmDue) == 0) continue;
        const int32_t c = ChannelOf(r, m.prn);
        if (c < 0) continue;
        if (m.status == kStatusTlmSkipped || m.status == FM_AWT_NOT_FOUND || m.snr == 0.0f) continue;
        const int32_t s = SlotFor(p, m.prn);
        if (s < 0) continue;
        // Subframe index and page are not set on this path.
        if (a.blockIndex == 0) FillHeader(p, s, m.prn, m.doppler - r.channels[c].doppler);
        ++a.slotHeaders[s].blockCounter;
        result = CutBlock(p, s, c, &m);
    }
    return result;
}

}  // namespace vlawt

namespace {

using namespace vlawt;

// The order matters: the save step reads the current results and last detections that the
// detection step has just written. The last state calls whatever the mode seam holds for temporary
// termination.
constexpr VlStateMachineState kStates[] = {
    VlHandlerState(DetectSatellitesWithoutEphemeris, "DetectSatellitesWithoutEphemeris"),
    VlHandlerState(SaveEphemerisCodePhase, "SaveEphemerisCodePhase"),
    VlHandlerState(VlViaSeam<&VlModeSeams::tempTermination>, "TempTermination"),
};

}  // namespace

// The number of states is written out, so it has to follow any change to the table above.
const VlStateMachine kVlAwtProcessForSatellitesWithoutEphemerisMachine = {
    .name = "ProcessForSatellitesWithoutEphemeris", .pStates = kStates, .numStates = 3};
