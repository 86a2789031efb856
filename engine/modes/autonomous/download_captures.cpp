/*
 * Fills satellite channels and runs two kinds of capture as tables of handler states: a one-block
 * tracking snap, and a longer subframe capture read block by block. Both work on the record's
 * shared snapRequest: a prepare handler runs first, then a request handler passes on the aiding
 * helper that fills the channels. The subframe machine repeats the block machine, and
 * DownloadBlockCond publishes the loop count as blockCounter for the wait, detect and save steps.
 * The save step ties wanted satellites to strip slots and hands them the blocks, until the
 * condition ends the loop and the job states follow.
 */
#include "engine/modes/autonomous/download_captures.h"

#include <algorithm>
#include <cstdio>

#include "engine/core/aiding_lists.h"
#include "engine/core/mode_exits.h"
#include "engine/core/snap_service.h"
#include "engine/core/strip_slots.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/autonomous/autonomous_verify.h"
#include "engine/modes/autonomous/find_how.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/runtime/log.h"

namespace {

constexpr int32_t kCancelled = -22;
constexpr int32_t kTimeInvalid = -4107;
constexpr int32_t kOverrun = -4110;
constexpr int32_t kWaitFailed = -4104;
constexpr uint32_t kWaitMarginMs = 300;
constexpr uint32_t kAlignSelector = 1;  // one code window per satellite
constexpr uint8_t kDopplerSpanByte = 1;
constexpr uint8_t kSampleFormat = 1;

// A null context comes back as null, so callers test the result before touching the record.
VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

// Catches a cancel returned by the previous step as well as one set in the record; in modeCancel
// only the value 1 counts.
bool Cancelled(const VlAgpsData* p, int32_t prev)
{
    return prev == kCancelled || p->modeCancel == 1;
}

AgpsTime GpsOf(const VlHardwareTimeRef& r)
{
    return AgpsTime{.week = r.week, .seconds = r.seconds, .nanoseconds = r.nanoseconds};
}

// PRN 1 maps to bit 0 and PRN 32 to bit 31. Anything else gives 0, which matches no mask and
// avoids an out-of-range shift.
uint32_t Bit(uint8_t prn)
{
    return prn >= 1 && prn <= 32 ? 1u << (prn - 1) : 0u;
}

// Skips entries marked not found, so null means no usable measurement even when the PRN is
// present. The result points into the set and must not outlive its contents.
const SVDataCoarse* Measured(const RawResults& set, uint8_t prn)
{
    for (uint16_t i = 0; i < set.count && i < VL_RAW_RESULTS_MAX; ++i) {
        const SVDataCoarse& m = set.measurements[i];
        if (m.prn == prn && m.status != VL_MEASURE_NOT_FOUND) return &m;
    }
    return nullptr;
}

// Unlike Measured, this accepts an entry whatever its status.
const SVDataCoarse* Listed(const FmDownloadList& d, uint8_t prn)
{
    for (uint16_t i = 0; i < d.list.count && i < VL_RAW_RESULTS_MAX; ++i) {
        if (d.list.measurements[i].prn == prn) return &d.list.measurements[i];
    }
    return nullptr;
}

// The SNR the snap service last measured for the PRN, else the listed one.
float ReferenceSnr(const VlAgpsData* p, uint8_t prn, float listed)
{
    const uint32_t n = std::min<uint32_t>(p->snrScaleCount, FM_SNR_LIST_MAX);
    for (uint32_t i = 0; i < n; ++i) {
        if (p->snrScale[i].prn == prn) return p->snrScale[i].snr;
    }
    return listed;
}

}  // namespace

// One channel per download-list entry (two stay for the noise channels),
// then the noise channels: one for an odd count, two for an even one.
int32_t FillDownloadChannels(VlAgpsData* p, bool subframeCapture)
{
    FmSnapRequest& r = p->snapRequest;
    const FmDownloadList& d = VlAutonomousOf(p)->download;
    r.geometry.corr.rangeGates = FM_DLC_RANGE_GATES;
    // Channels are appended below, so entries left from an earlier request must be dropped first.
    r.channelCount = 0;
    for (uint16_t i = 0; i < d.list.count && i < VL_RAW_RESULTS_MAX; ++i) {
        const SVDataCoarse& e = d.list.measurements[i];
        if (e.prn < 1 || e.prn > 32) continue;
        // Another satellite is taken only while two channels are free, so at least one remains for
        // noise. With a limit of 16, for example, a count of 14 still admits one and a count of 15
        // stops the loop.
        if (r.channelCount + 2u > FM_SNAP_CHANNELS) break;
        const AgpsTime& seen = d.downloadLastSeenTime[e.prn - 1];
        FmSnapChannel& ch = r.channels[r.channelCount++];
        const float snr = subframeCapture ? ReferenceSnr(p, e.prn, e.snr) : e.snr;
        FmFillStripChannel(&ch, r, e.prn, e.codePhase, e.doppler, seen, snr);
        if (subframeCapture) {
            // Must follow the general fill, so that this capture-start code phase is the value
            // that stays in the channel.
            ch.referenceCodePhase = static_cast<float>(FmStripCodePhaseAtStart(r, e.codePhase, e.doppler, seen));
        }
    }
    // A listed satellite missing from the aiding list must not become the
    // noise reference: its own channel would be taken for noise.
    FmSatResultsList listed{};
    for (uint16_t c = 0; c < r.channelCount; ++c) {
        const uint32_t prn = r.channels[c].prn;
        if (prn >= 1 && prn <= 32) listed.records[prn - 1].prn = static_cast<uint8_t>(prn);
    }
    // The last argument keeps the total even: 5 satellites pass 0 and get one noise channel, 4
    // pass 1 and get two, making 6 either way.
    return AddSnapFalseSatellites(&listed, &r.aiding, &r, r.channelCount % 2 == 0 ? 1 : 0);
}

namespace {

// The collecting slot of the PRN for the subframe, -1 when none.
int32_t CollectingSlot(VlAgpsData* p, uint8_t prn, uint8_t subframe)
{
    const VlAutonomousRegion& a = *VlAutonomousOf(p);
    for (int32_t i = 0; i < FM_STRIP_SLOTS; ++i) {
        const FmStripJobSlot& s = p->strips.slots[i];
        if (s.job.state.load() == FM_STRIP_SLOT_CLAIMED && s.prn == prn && a.stripSubframe[i] == subframe) return i;
    }
    return -1;
}

// Rounds up, so a partial last block still counts: 1050 ms in 100 ms blocks gives (1050 + 99) /
// 100 = 11. The caller must rule out a zero blockLength.
uint32_t BlocksOf(const FmSnapRequest& r)
{
    return (r.snapLength + r.blockLength - 1) / r.blockLength;
}

}  // namespace

uint32_t FmDownloadCaptureLength(uint8_t subframeIndex, uint32_t dueMask)
{
    // With no satellite due there is nothing to collect, so the subframe index no longer matters
    // and the short length is used.
    if (dueMask == 0) return FM_DLC_SHORT_MS;
    if (subframeIndex == 0) return FM_DLC_FIRST_SUBFRAME_MS;
    return subframeIndex <= 2 ? FM_DLC_NEXT_SUBFRAME_MS : FM_DLC_SHORT_MS;
}

// A null record or an index above 2 reads as nothing due, which FmDownloadCaptureLength turns into
// a short capture.
uint32_t FmDownloadDueMask(VlAgpsData* pData, uint8_t subframeIndex)
{
    if (pData == nullptr || subframeIndex > 2) return 0;
    return VlAutonomousOf(pData)->subframeDueMask[subframeIndex];
}

// Tracking keeps the listed SNR and the code phase from the general fill, and adds no group
// padding.
int32_t TrackSatellitesAidingHelper(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    return FillDownloadChannels(pData, false);
}

int32_t DownloadSubFrameAidingHelper(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    const int32_t rc = FillDownloadChannels(pData, true);
    if (rc < 0) return rc;
    FmSnapRequest& r = pData->snapRequest;
    uint16_t padding = 0;
    AlignSatellitesNumber(r.channelCount, &padding, kAlignSelector);
    // The chip takes its channels in groups: the rest are noise channels too.
    for (uint16_t i = 0; i < padding && r.channelCount < FM_SNAP_CHANNELS; ++i) {
        // Padding stops at the channel limit even if more was asked for. These channels carry the
        // noise reference PRN, which DownloadBlockSaveCodePhase skips, so they never claim a strip
        // slot.
        SetFalseSatellite(&r.channels[r.channelCount++], r.noiseReferencePrn);
    }
    return 0;
}

int32_t CSTrackSatellitesPrepareSnap(void* pUserData, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    // One block: the history guard must not see the last subframe capture's count.
    p->blockCounter = 0;
    return RefreshSatellitesPrepareSnap(pUserData, pContext, previousResult);
}

int32_t TrackSatellitesRequestSnap(void* pUserData, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    // The user data is not a data pointer here: the state table stores the aiding helper's address
    // in it, and it is cast back to a function.
    return gVlModeSeams->requestSnap(p, 0, reinterpret_cast<FmAidingHelper>(pUserData));
}

int32_t CSTrackSatellitesSnapWait(void* pUserData, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    const int32_t rc = RefreshSatellitesSnapWait(pUserData, pContext, previousResult);
    // Sync time is saved only after a successful wait, under index 0 because this capture has a
    // single block.
    if (rc >= 0) AutonomousSyncTimeSave(p, 0);
    return rc;
}

int32_t TrackSatellitesDetect(void* pUserData, void* pContext, int32_t previousResult)
{
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, " TrackSatellitesDetect \n");
    return RefreshSatellitesSnapDetect(pUserData, pContext, previousResult);
}

int32_t DownloadSubFramePrepareSnap(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    const uint8_t k = a.downloadTargetSubframe;
    FmSnapRequest& r = p->snapRequest;
    r.snapKind = 1;
    r.geometry.corr.timeSampleMs = kDopplerSpanByte;
    r.sampleSize = kSampleFormat;
    r.blockLength = FM_DLC_BLOCK_STEP_MS;
    r.gridPeriod = FM_DLC_ALIGNMENT;
    r.normalisation = 0;
    // The length follows from what is still due for the target subframe, so the target must be
    // settled before this step.
    r.snapLength = FmDownloadCaptureLength(k, FmDownloadDueMask(p, k));
    p->blockCounter = 0;
    // The first-fix detection of the HOW search runs on these blocks too.
    VlFindHowState& f = *VlFindHowOf(p);
    f.blockIndex = 0;
    f.detectionLengthMs = FM_DLC_DETECTION_MS;
    f.lastBlockDetectionLength = FM_DLC_DETECTION_MS;
    f.blockStrip = nullptr;
    p->stateFlags.fetch_or(FM_AUTO_CAPTURE_CANCELLABLE);
    // Results of the previous capture are blanked so that they cannot be read as belonging to this
    // one.
    for (SVDataCoarse& s : VlAutonomousVerifyOf(p)->lastStripResult) s = SVDataCoarse{};
    // Without a multi-snap mask no schedule is consulted, and the start stamp and start delay keep
    // the values they already have.
    if (p->multiSnapMask == 0) return 0;
    uint32_t index = 0;
    const int32_t rc = VlAgpsGetSnapTypeIndex(p, p->snapKind, &index);
    if (rc < 0) return rc;
    // Stamp and lead time come from the same schedule index and belong together; the lead later
    // lengthens each block's wait limit.
    r.startStamp = p->service.scheduleStamps[index];
    p->snapStartDelayMs = p->service.scheduleLeadMs[index];
    if (r.snapLength == FM_DLC_SHORT_MS) a.lastShortCaptureStart = GpsOf(r.startStamp);
    return 0;
}

int32_t DownloadSubFrameRequestSnap(void* pUserData, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    const int32_t rc = gVlModeSeams->requestSnap(p, 0, reinterpret_cast<FmAidingHelper>(pUserData));
    // Leaving here on failure keeps log flushing running and captureSubframe unchanged.
    if (rc < 0) return rc;
    // Resumed once the capture's jobs are posted.
    VlLogFlushSuspend();
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    // Recorded once the request is accepted, so captureSubframe names the subframe actually being
    // captured.
    a.captureSubframe = a.downloadTargetSubframe;
    return rc;
}

// Runs before each pass of the block machine and has a side effect: the block number is stored
// even when the answer is 0. Failures outside the codes tested below do not end the capture, so
// one bad block can be followed by more.
int32_t DownloadBlockCond(void*, void* pContext, int32_t jumpCount, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    const auto block = static_cast<uint32_t>(std::max(jumpCount, 0));
    // Held at the 16-bit maximum instead of wrapping to 0, which would look like the first block;
    // blockIndex keeps the full value.
    p->blockCounter = static_cast<uint16_t>(std::min<uint32_t>(block, UINT16_MAX));
    VlFindHowOf(p)->blockIndex = block;
    if (Cancelled(p, previousResult)) return 0;
    // A cut capture delivers no more blocks either.
    if (previousResult == kTimeInvalid || previousResult == kOverrun || previousResult == kWaitFailed ||
        previousResult == FM_DLC_CAPTURE_CUT)
        return 0;
    const FmSnapRequest& r = p->snapRequest;
    // A zero blockLength would divide by zero in BlocksOf.
    if (r.blockLength == 0 || r.snapLength == 0) return 0;
    // Blocks count from 0, so with 3 blocks the passes 0, 1 and 2 run and count 3 moves on to the
    // jobs.
    return block < BlocksOf(r) ? 1 : 0;
}

int32_t DownloadBlockSnapWait(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    const uint32_t block = p->blockCounter;
    const void* strip = nullptr;
    // The limit is block length plus start delay plus margin: a 100 ms block with a 50 ms delay
    // waits up to 450 ms.
    const int32_t rc =
        gVlModeSeams->waitSnapBlock(p, p->snapRequest.blockLength + p->snapStartDelayMs + kWaitMarginMs, block, &strip);
    // Status goes out once per capture, after the first wait and whether or not it succeeded.
    if (block == 0) {
        char text[16];
        std::snprintf(text, sizeof text, "FN, %02d", a.downloadTargetSubframe);
        gFmServiceOutput->sendStatus(p, text);
    }
    a.downloadFirstBlock = 0;
    // Called after a failed wait too, with null, so a pointer from a failed wait is not kept.
    FmStripBlockKeep(p, rc >= 0 ? strip : nullptr);
    // Tested after the wait because a cut can arrive during it. It overrides a good result, skips
    // the sync time and makes DownloadBlockCond end the loop.
    if (p->snapCancel != 0) return FM_DLC_CAPTURE_CUT;
    if (rc >= 0) AutonomousSyncTimeSave(p, block);
    return rc;
}

int32_t DownloadBlockDetect(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    return FmStripDetectBlock(p, p->blockCounter, FM_DLC_DETECTION_MS);
}

int32_t DownloadBlockSaveCodePhase(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    VlFindHowState& f = *VlFindHowOf(p);
    const FmSnapRequest& r = p->snapRequest;
    const uint8_t k = a.downloadTargetSubframe;
    const uint32_t block = p->blockCounter;
    // Satellites that still need bit sync are collected even when this subframe is not due for
    // them.
    const uint32_t wanted = FmDownloadDueMask(p, k) | a.bitSyncRequiredMask.load();
    const RawResults& set = p->currentResults;
    for (uint16_t c = 0; c < r.channelCount && c < FM_SNAP_CHANNELS; ++c) {
        const FmSnapChannel& ch = r.channels[c];
        const auto prn = static_cast<uint8_t>(ch.prn);
        // Bit is 0 outside PRN 1 to 32, so this test also guards the prn - 1 index into
        // bitEdgeByPrn below.
        if ((wanted & Bit(prn)) == 0 || prn == r.noiseReferencePrn) continue;
        // Block 0 claims a new slot without searching, so a slot still collecting from an earlier
        // capture is not continued. Later blocks look up the slot claimed before.
        int32_t index = block == 0 ? -1 : CollectingSlot(p, prn, k);
        const bool fresh = index < 0;
        // A free slot is cleared whole and claimed (collecting).
        if (fresh) index = GetJobIndex(&p->strips, 0, 0);
        // With no slot free the satellite is passed over for this block; the next block tries to
        // claim again.
        if (index < 0 || index >= FM_STRIP_SLOTS) continue;
        FmStripJobSlot& slot = p->strips.slots[index];
        FmHowStripInfo& info = f.strips[index];
        const SVDataCoarse* m = Measured(set, prn);
        if (fresh) {
            // The HOW info and the strip arrays run parallel to the slots under the same index, so
            // they are set again here whenever a slot is claimed.
            info = FmHowStripInfo{};
            // CollectingSlot matches on this value, so without it later blocks would not find the
            // slot.
            a.stripSubframe[index] = k;
            a.stripCaptureMs[index] = r.snapLength;
            a.stripBitEdge[index] = a.bitEdgeByPrn[prn - 1];
            slot.prn = prn;
            slot.startTime = GpsOf(r.startStamp);
            if (m != nullptr) {
                info.codePhase = m->codePhase;
                info.doppler = m->doppler;
                info.snr = m->snr;
                // The offset is relative to the Doppler the channel was set up with: 1250 Hz
                // measured on a 1200 Hz channel gives 50.
                info.dopplerOffsetHz = m->doppler - ch.doppler;
                info.firstBlockFlag = 1;
                info.firstBlockTimeMs = 0;
            } else {
                // With no measurement yet, the download list supplies the Doppler; a PRN not
                // listed gets no correction.
                const SVDataCoarse* listed = Listed(a.download, prn);
                info.dopplerOffsetHz = listed != nullptr ? listed->doppler - ch.doppler : 0.0f;
            }
            slot.dopplerCorrection = info.dopplerOffsetHz;
        } else if (m != nullptr && info.firstBlockFlag == 0) {
            // First detection in a later block, timed from the capture start: block 3 of 100 ms
            // blocks gives 300. The flag keeps later measurements from replacing these values.
            info.firstBlockFlag = 1;
            info.firstBlockTimeMs = block * r.blockLength;
            info.codePhase = m->codePhase;
            info.doppler = m->doppler;
        }
        // Counts blocks handed to the slot, including those where the satellite was not measured.
        ++info.blockCount;
        if (m != nullptr && block <= FM_DLC_EARLY_BLOCKS) ++info.earlyBlocks;
        // Also called with a null measurement, so the strip receives this block even when
        // detection missed the satellite.
        gVlModeSeams->stripBlockCut(p, static_cast<uint32_t>(index), c, block, m);
    }
    return 0;
}

int32_t SaveMeasueHistoryCond(void*, void* pContext, int32_t, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    // Only even blocks (0, 2, 4) go on to first-fix detection, and only with at least three result
    // entries. Otherwise the block machine jumps to its termination state.
    if ((p->blockCounter & 1u) != 0) return 0;
    if (p->currentResults.count < 3) return 0;
    return p->active.coldMaxMeasuresHistory != 0 ? 1 : 0;
}

namespace {

// This wrapper and the two below give the constant tables a fixed address, while the seam itself
// is looked up at each call.
int32_t HardwareRecovery(void* pUserData, void* pContext, int32_t previousResult)
{
    return gVlModeSeams->handleHardwareRecovery(pUserData, pContext, previousResult);
}
int32_t ProcessJobs(void* pUserData, void* pContext, int32_t previousResult)
{
    return gVlModeSeams->downloadSubFrameProcessJobs(pUserData, pContext, previousResult);
}
int32_t InitialPositionJob(void* pUserData, void* pContext, int32_t previousResult)
{
    return gVlModeSeams->sendInitialPositionJob(pUserData, pContext, previousResult);
}

// CSTrackSatellitesSM.
constexpr int16_t kTrackRecovery = 5;
// States count from 0, so index 5 is the hardware recovery entry. A failure in the first four
// states skips saving the results but still passes through recovery.
constexpr VlStateAction kTrackFail[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kTrackRecovery}};
const VlStateMachineState kTrackStates[] = {
    VlHandlerState(CSTrackSatellitesPrepareSnap, "CSTrackSatellitesPrepareSnap", 0, nullptr, 1, kTrackFail),
    VlHandlerState(TrackSatellitesRequestSnap, "TrackSatellitesRequestSnap", 0, nullptr, 1, kTrackFail,
                   reinterpret_cast<void*>(&TrackSatellitesAidingHelper)),
    VlHandlerState(CSTrackSatellitesSnapWait, "CSTrackSatellitesSnapWait", 0, nullptr, 1, kTrackFail),
    VlHandlerState(TrackSatellitesDetect, "TrackSatellitesDetect", 0, nullptr, 1, kTrackFail),
    VlMachineState(&kVlSaveSnapResultsMachine, "SaveSnapResultsSM"),
    VlHandlerState(HardwareRecovery, "HandleHardwareRecovery"),
};

// DownloadSubFrameSM.
constexpr int16_t kSubFrameBlocks = 2;
// These numbers are positions in kSubFrameStates: 2 is the block machine, 3 the job processing, 5
// the termination. Inserting or moving a state means changing them too.
constexpr int16_t kSubFrameJobs = 3;
constexpr int16_t kSubFrameTermination = 5;
// A failed prepare or request goes straight to termination, since no blocks were captured to
// process.
constexpr VlStateAction kSubFrameFail[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kSubFrameTermination}};
// Success and failure both return to the block state; DownloadBlockCond sees the result there and
// decides whether to continue.
constexpr VlStateAction kNextBlock[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kSubFrameBlocks},
                                        {.result = VL_STATE_ANY_SUCCESS, .nextState = kSubFrameBlocks}};
constexpr VlStateCondition kBlockCond[] = {{.cond = DownloadBlockCond, .elseState = kSubFrameJobs}};
constexpr VlStateCondition kNotPositioned[] = {{.cond = NotInitialPositionCond, .elseState = kSubFrameTermination}};
const VlStateMachineState kSubFrameStates[] = {
    VlHandlerState(DownloadSubFramePrepareSnap, "DownloadSubFramePrepareSnap", 0, nullptr, 1, kSubFrameFail),
    VlHandlerState(DownloadSubFrameRequestSnap, "DownloadSubFrameRequestSnap", 0, nullptr, 1, kSubFrameFail,
                   reinterpret_cast<void*>(&DownloadSubFrameAidingHelper)),
    VlMachineState(&kVlDownloadBlockMachine, "DownloadBlockSM", 1, kBlockCond, 2, kNextBlock),
    VlHandlerState(ProcessJobs, "DownloadSubFrameProcessJobs"),
    VlHandlerState(InitialPositionJob, "SendInitialPositionJob", 1, kNotPositioned),
    VlHandlerState(DownloadSubFrameTermination, "DownloadSubFrameTermination"),
};

// DownloadBlockSM.
constexpr int16_t kBlockTermination = 5;
// A failed wait or detection skips the save step, so the strips get no cut for that block and
// their blockCount stays put.
constexpr VlStateAction kBlockFail[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kBlockTermination}};
constexpr VlStateCondition kHistoryCond[] = {{.cond = SaveMeasueHistoryCond, .elseState = kBlockTermination}};
constexpr VlStateCondition kBlockNotPositioned[] = {{.cond = NotInitialPositionCond, .elseState = kBlockTermination}};
const VlStateMachineState kBlockStates[] = {
    VlHandlerState(DownloadBlockSnapWait, "DownloadBlockSnapWait", 0, nullptr, 1, kBlockFail),
    VlHandlerState(DownloadBlockDetect, "DownloadBlockDetect", 0, nullptr, 1, kBlockFail),
    VlHandlerState(DownloadBlockSaveCodePhase, "DownloadBlockSaveCodePhase"),
    VlHandlerState(DetectSatellitesForFirstFixSolution, "DetectSatellitesForFirstFixSolution", 1, kHistoryCond, 1,
                   kBlockFail),
    VlMachineState(&kVlSaveSnapResultsMachine, "SaveSnapResultsSM", 1, kBlockNotPositioned),
    VlHandlerState(StateMachineTermination, "StateMachineTermination"),
};

}  // namespace

// numStates is written by hand here and below, and has to match the number of table entries.
const VlStateMachine kVlCSTrackSatellitesMachine = {
    .name = "CSTrackSatellitesSM", .pStates = kTrackStates, .numStates = 6};
const VlStateMachine kVlDownloadSubFrameMachine = {
    .name = "DownloadSubFrameSM", .pStates = kSubFrameStates, .numStates = 6};
const VlStateMachine kVlDownloadBlockMachine = {.name = "DownloadBlockSM", .pStates = kBlockStates, .numStates = 6};
