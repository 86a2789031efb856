/*
 * Checks the engine's time against the HOW word that the satellites broadcast. VerifyHowSM takes
 * one long capture block by block, detects satellites in each block and appends a narrow cut
 * around each code peak to that satellite's strip, then queues one job per strong satellite. Each
 * job correlates its strip with predicted bits, and the last holder of jobsPending gives the
 * verdict. The state howVerifyState is 2 while a capture runs, 1 when the time is unconfirmed and
 * 0 when it is confirmed. In coarse time the jobs collect position samples, from which
 * VlVerifyHowBiasCheck later corrects the clocks.
 */
#include "engine/modes/tracking/verify_how.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "engine/acquisition/bit_detect.h"
#include "engine/acquisition/bit_predict.h"
#include "engine/acquisition/how_correlation.h"
#include "engine/acquisition/lnav_words.h"
#include "engine/acquisition/strip_nc.h"
#include "engine/core/aiding_lists.h"
#include "engine/core/engine_messages.h"
#include "engine/core/mode_exits.h"
#include "engine/core/results_list.h"
#include "engine/core/snap_detection.h"
#include "engine/core/strip_slots.h"
#include "engine/dsp/clock_bias.h"
#include "engine/hardware/snap.h"
#include "engine/modes/aiding_while_tracking/awt_state.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/tracking/tracking_aiming.h"
#include "engine/modes/tracking/tracking_fix.h"
#include "engine/modes/tracking/tracking_mode.h"
#include "engine/modes/unified_hot_start/fine_time_how.h"
#include "engine/modes/unified_hot_start/fine_time_sync.h"
#include "engine/navigation/measurement_noise.h"
#include "engine/runtime/lock.h"
#include "engine/runtime/log.h"
#include "engine/runtime/memory.h"

namespace {

// Serves both as the incoming result that marks a cancel and as the value some handlers here
// return for one.
constexpr int32_t kCancelled = -22;
// Beyond any Doppler a detection can measure: a value past it is not trusted.
constexpr float kMaxCarrierOffsetHz = 10000.0f;
// Added to the block length and the start delay when waiting for a block: 1024 ms with no delay
// waits up to 1324 ms.
constexpr uint32_t kWaitMarginMs = 300;
// Column of the strip that holds the detection's own gate; the correlation reports its best gate
// relative to this one.
constexpr int32_t kCentreGate = 1;
// Ten samples of 2 ms make one 20 ms data bit.
constexpr int32_t kSamplesPerBit = 10;  // 2-ms samples
// Flag in stateFlags meaning that the time is only coarsely known. It selects how jobs and verdict
// count detections, and VlVerifyHowBiasCheck clears it once a correction is applied.
constexpr uint32_t kCoarseTime = 0x800000;
constexpr uint32_t kNavResetAfterHow = 1;
// Taken off a satellite's measured SNR to get the level the correlation is asked to reach: 33 dB
// becomes 30.
constexpr float kCorrelationThresholdLossDb = 3.0f;

// There is one region for the whole process: VlVerifyHowOf ignores its argument, so all contexts
// would share it.
VlVerifyHowRegion gRegion;
// Atomic because it may be replaced while a capture is posting; VerifyHowSendJobs loads it once
// and uses that value for all of its jobs.
std::atomic<VlVerifyHowPoster> gPoster{VlJobsExecutorAdd};

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

// A cancel can arrive as the previous step's result or as the mode's flag, so both are checked.
bool Cancelled(const VlAgpsData* p, int32_t prev)
{
    return prev == kCancelled || p->modeCancel == 1;
}

bool CoarseTime(const VlAgpsData* p)
{
    return (p->stateFlags.load() & kCoarseTime) != 0;
}

// The field itself is a plain integer, but the engine and the job threads both change it, so code
// here goes through this atomic view.
std::atomic_ref<uint32_t> HowState(VlAgpsData* p)
{
    return std::atomic_ref<uint32_t>(VlModeRecordOf(p)->loop.howVerifyState);
}

std::atomic_ref<uint32_t> FailCount(VlAgpsData* p)
{
    return std::atomic_ref<uint32_t>(VlModeRecordOf(p)->loop.howVerifyFailCount);
}

// Returns the first entry for the PRN or null. The pointer leads into the list itself and is good
// only until the list is rebuilt.
const AgpsAidingEntry* Predicted(const AgpsAiding& list, uint32_t prn)
{
    const uint32_t n = VlFmListCount(list);
    for (uint32_t i = 0; i < n; ++i) {
        if (list.entries[i].prn == prn) return &list.entries[i];
    }
    return nullptr;
}

// Views the slot's blocks as one flat array of rows in time, each row FM_VH_CUT_GATES values wide.
ComplexS8* SlotValues(FmStripJobSlot& slot)
{
    return reinterpret_cast<ComplexS8*>(&slot.blocks[0][0]);
}

const ComplexS8* SlotValues(const FmStripJobSlot& slot)
{
    return reinterpret_cast<const ComplexS8*>(&slot.blocks[0][0]);
}

// Gives -1 for a pointer outside the pool, so that a job that is not a strip slot cannot index the
// slot tables.
int32_t SlotIndexOf(VlAgpsData* p, const FmStripJobSlot* pSlot)
{
    const FmStripJobSlot* first = &p->strips.slots[0];
    if (pSlot < first || pSlot >= first + FM_STRIP_SLOTS) return -1;
    return static_cast<int32_t>(pSlot - first);
}

// The fallback also keeps the divisions by the span in VHSaveCodePhase away from zero.
int32_t SpanMs(const FmSnapRequest& r)
{
    return r.geometry.corr.timeSampleMs != 0 ? r.geometry.corr.timeSampleMs : FM_VH_SPAN_MS;
}

// A coarse-time sample: bounded to the 16 the check reads; the ones beyond
// are counted, never written past the area.
void AddBiasSample(VlVerifyHowRegion& h, float positionMs, float quality, uint8_t prn, const float* pCorrelation)
{
    // Jobs of several satellites append at the same time, and VlVerifyHowBiasCheck empties the
    // list under the same lock.
    std::lock_guard<std::mutex> guard(h.biasLock);
    if (h.biasSampleCount >= FM_VH_BIAS_SAMPLES) {
        ++h.biasSamplesDropped;
        return;
    }
    VlHowBiasSample& s = h.biasSamples[h.biasSampleCount++];
    s.positionMs = positionMs;
    s.quality = quality;
    s.prn = prn;
    std::memcpy(s.correlation, pCorrelation, sizeof s.correlation);
    // In coarse time the detection count simply mirrors the stored samples, so dropped samples do
    // not raise it.
    h.howDetectCount.store(h.biasSampleCount);
}

// The verdict of a capture once all of its jobs have ended.
void HowVerdict(VlAgpsData* p)
{
    VlVerifyHowRegion& h = *VlVerifyHowOf(p);
    uint32_t running = 2;
    auto state = HowState(p);
    // In fine time HandleVerifyHow may already have set the state to 0 after two detections. The
    // exchanges below start from 2, so such a result is not overwritten even if it arrives after
    // this check.
    if (state.load() != running) return;
    const int16_t detections = h.howDetectCount.load();
    if (CoarseTime(p)) {
        // One position cannot be cross-checked against another, so coarse time needs at least two
        // samples. State 0 here only means that VlVerifyHowBiasCheck has something to work on.
        if (detections <= 1) {
            state.compare_exchange_strong(running, 1);
            FailCount(p).fetch_add(1);
        } else {
            state.compare_exchange_strong(running, 0);
        }
        return;
    }
    // In fine time two detections would have set state 0 already, so the time is still unconfirmed
    // here. A single detection clears the failure count, and none at all counts as a failure only
    // when more than two satellites were strong enough to have shown the HOW.
    state.compare_exchange_strong(running, 1);
    if (detections > 0) {
        FailCount(p).store(0);
    } else if (h.howStrongSatCount.load() > 2) {
        FailCount(p).fetch_add(1);
    }
}

// One job (or the poster's own hold) of the capture has ended.
void HowJobEnded(VlAgpsData* p, bool judge)
{
    // The holder whose decrement takes the count from 1 to 0 is the last one. A cancelled job
    // passes judge as false, because its missing detection says nothing about the time.
    if (VlVerifyHowOf(p)->jobsPending.fetch_sub(1) == 1 && judge) HowVerdict(p);
}

uint32_t ChipChannelLimit(VlAgpsData* p)
{
    uint32_t limit = 0;
    // A failed query and a limit of zero both fall back to the largest plan allowed here, and
    // larger limits are cut to it.
    if (gVlModeSeams->snapMaxSats(p, &limit) < 0 || limit == 0) limit = FM_VH_MAX_CHANNELS;
    return std::min<uint32_t>(limit, FM_VH_MAX_CHANNELS);
}

}  // namespace

VlVerifyHowRegion* VlVerifyHowOf(VlAgpsData* /*pData*/)
{
    return &gRegion;
}

void VlVerifyHowReset(VlAgpsData* /*pData*/)
{
    VlVerifyHowRegion& h = gRegion;
    // The lock protects the bias samples only. Jobs read the slot records and counters without it,
    // so no job may be running during a reset.
    std::lock_guard<std::mutex> guard(h.biasLock);
    h.howBlockCount = 0;
    h.howDetectCount = 0;
    h.howStrongSatCount = 0;
    std::memset(h.biasSamples, 0, sizeof h.biasSamples);
    h.biasSampleCount = 0;
    h.biasSamplesDropped = 0;
    std::memset(h.howMeasurementTable, 0, sizeof h.howMeasurementTable);
    h.howSatCount = 0;
    h.howNoiseChannels = 0;
    std::memset(h.pseudoRanges, 0, sizeof h.pseudoRanges);
    std::memset(h.slots, 0, sizeof h.slots);
    h.blockSamples = nullptr;
    h.jobsPending = 0;
    h.jobsPosted = 0;
    h.logFlushHeld = 0;
}

void VlVerifyHowSetPoster(VlVerifyHowPoster poster)
{
    // Null puts the normal executor back.
    gPoster = poster != nullptr ? poster : VlJobsExecutorAdd;
}

// Rounds up to the next of three block lengths: 600 ms gives 1024, and anything above 1024 gives
// 2048.
uint32_t VlVerifyHowBlockLength(int32_t integrationMs)
{
    if (integrationMs <= 512) return 512;
    if (integrationMs <= 1024) return 1024;
    return 2048;
}

uint32_t VlVerifyHowMemSize()
{
    return static_cast<uint32_t>(ColdStartMemSize());
}

// ---- VerifyHowSM ----

int32_t VerifyHowPrepareSnap(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return 0;
    VlModeRecord& m = *VlModeRecordOf(p);
    VlVerifyHowRegion& h = gRegion;
    FmSnapRequest& r = p->snapRequest;
    r.geometry.corr.rangeGates = FM_VH_GATES;
    r.geometry.corr.timeSampleMs = FM_VH_SPAN_MS;
    // Marks the capture as running before anything can fail; VerifyHowSMTerminate sets the state
    // back to 1 if it ends early with no job posted.
    HowState(p).store(2);
    VlAwtStateOf(p)->blockIndex = 0;
    m.loop.lastFixResult = 0;
    r.snapKind = 1;
    r.normalisation = 0;  // no AGC settling
    const RawResults& set = p->currentResults;
    // The block length follows from the last results, so it is worked out here, before the first
    // block's detection empties that set.
    const uint32_t block =
        VlVerifyHowBlockLength(SortAndGetIntegLengthByIndex(&set, std::min(VlFmSetCount(set), FM_VH_SET_ENTRIES)));
    r.snapLength = FM_VH_SNAP_MS;
    r.blockLength = block;
    r.coherentIntegration = static_cast<uint16_t>(block);
    m.track.requestIntegrationMs = static_cast<uint16_t>(block);
    r.gridPeriod = FM_VH_REPETITION;
    m.track.requestRepetition = FM_VH_REPETITION;
    r.phaseOffset = FM_VH_START_OFFSET_S;
    h.howDetectCount = 0;
    h.howStrongSatCount = 0;
    // Rounds up so that a short last block counts too: a capture of two and a half blocks has 3.
    h.howBlockCount = (block + FM_VH_SNAP_MS - 1) / block;
    {
        // Jobs append samples under this lock, and one from an earlier capture may still be
        // running.
        std::lock_guard<std::mutex> guard(h.biasLock);
        h.biasSampleCount = 0;
        h.biasSamplesDropped = 0;
    }
    std::memset(h.howMeasurementTable, 0, sizeof h.howMeasurementTable);
    std::memset(h.slots, 0, sizeof h.slots);
    h.blockSamples = nullptr;
    h.jobsPending = 0;
    h.jobsPosted = 0;
    // Slots still filled from an earlier capture go back to the pool; a slot
    // whose job is queued or running keeps its strip until the job ends.
    for (FmStripJobSlot& slot : p->strips.slots) {
        if (slot.job.state.load() != FM_STRIP_SLOT_CLAIMED) continue;
        slot.prn = 0;
        slot.job.state = VL_JOB_STATE_FREE;
    }
    // With several snaps scheduled, this capture takes the start stamp and lead planned for the
    // HOW kind. If the kind has no valid index, the stamp already in the request stays.
    if (p->multiSnapMask != 0) {
        uint32_t index = 0;
        if (VlAgpsGetSnapTypeIndex(p, FM_SNAP_KIND_HOW, &index) >= 0 && index < kFmScheduledKinds) {
            r.startStamp = p->service.scheduleStamps[index];
            p->snapStartDelayMs = p->service.scheduleLeadMs[index];
        }
    }
    m.track.dataBitsType = FM_DATA_BITS_NONE;
    return gVlModeSeams->powerDownUp(p, r.clockDrift, 1);
}

int32_t VerifyHowRequestSnap(void* pUserData, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return 0;
    // The state table passes the aiding helper as user data; without one the same helper is used
    // by default.
    auto helper = reinterpret_cast<FmAidingHelper>(pUserData);
    const int32_t rc = gVlModeSeams->requestSnap(p, 1, helper != nullptr ? helper : VerifyHowAidingHelper);
    if (rc < 0 || p->snapKind == 0) return rc;
    // From here the log stays suspended until VerifyHowSendJobs or VerifyHowSMTerminate resumes
    // it. The flag makes sure that exactly one of them does; a request that started no snap
    // returns before suspending.
    gRegion.logFlushHeld = 1;
    return VlLogFlushSuspend();
}

int32_t VerifyHowPreSnapProcessCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/,
                                    int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    VlTrackLoopRegion& l = VlModeRecordOf(p)->loop;
    if (l.preSnapFixDone == 0) return 0;
    // The guard has a side effect: letting the fix run also sets the flag to skip the next one.
    l.skipPreSnapFixOnce = 1;
    return 1;
}

int32_t ProcessVHBlockSMCond(void* /*pUserData*/, void* pContext, int32_t jumpCount, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || Cancelled(p, previousResult) || jumpCount < 0) return 0;
    // The jump count is the block's number, and it is stored before the test on purpose. With 3
    // blocks the guard passes for 0, 1 and 2; the fourth call stores 3 and fails, and this
    // equality with howBlockCount tells VerifyHowSendJobsCond that the capture is complete.
    VlAwtStateOf(p)->blockIndex = static_cast<uint16_t>(jumpCount);
    return gRegion.howBlockCount > static_cast<uint32_t>(jumpCount) ? 1 : 0;
}

int32_t VerifyHowSendJobs(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlVerifyHowRegion& h = gRegion;
    if (h.logFlushHeld != 0) {
        h.logFlushHeld = 0;
        VlLogFlushResume();
    }
    const FmSnapRequest& r = p->snapRequest;
    const RawResults& set = p->currentResults;
    // Candidates are picked in a first pass because jobsPending must hold the full number before
    // the first job can end. The noise reference and satellites missing from the current set or
    // below the strong level are left out.
    bool candidate[FM_STRIP_SLOTS] = {};
    int32_t candidates = 0;
    for (int32_t i = 0; i < FM_STRIP_SLOTS; ++i) {
        const FmStripJobSlot& slot = p->strips.slots[i];
        if (slot.job.state.load() != FM_STRIP_SLOT_CLAIMED || slot.prn == 0 || slot.prn == r.noiseReferencePrn)
            continue;
        const SVDataCoarse* m = VlFmFindMeasure(set, slot.prn);
        candidate[i] = m != nullptr && m->snr >= FM_VH_STRONG_SNR;
        if (candidate[i]) ++candidates;
    }
    // Every job and the poster itself hold the count before the first job is
    // queued: whichever ends last gives the verdict, even when every job ends
    // before the posting does.
    h.jobsPending = candidates + 1;
    h.jobsPosted = 0;
    const VlVerifyHowPoster post = gPoster.load();
    for (int32_t i = 0; i < FM_STRIP_SLOTS; ++i) {
        FmStripJobSlot& slot = p->strips.slots[i];
        if (slot.job.state.load() != FM_STRIP_SLOT_CLAIMED) continue;
        if (candidate[i]) {
            slot.job.type = FM_JOB_HOW;
            slot.job.priority = FM_VH_JOB_PRIORITY;
            slot.job.cancel = 0;
            // Set before posting, since a worker may pick the job up before post returns.
            slot.job.state = VL_JOB_STATE_QUEUED;
            if (post(p->jobe, &slot.job) >= 0) {
                ++h.jobsPosted;
                continue;
            }
            // A job the executor refused will not run, so its hold is given back here without a
            // verdict and its slot is freed below.
            HowJobEnded(p, false);
        }
        slot.prn = 0;
        slot.job.state = VL_JOB_STATE_FREE;
    }
    // With no job to judge the capture, the time stays unconfirmed. The failure count is left
    // alone, as nothing was tested.
    if (h.jobsPosted == 0) {
        h.jobsPending = 0;
        HowState(p).store(1);
        return 0;
    }
    // Gives up the poster's own hold. If every job has already ended, the verdict is given right
    // here.
    HowJobEnded(p, true);
    return 0;
}

int32_t VerifyHowSendJobsCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || Cancelled(p, previousResult)) return 0;
    // True only if ProcessVHBlockSMCond counted past the last block; a capture that broke off
    // earlier posts no jobs.
    return VlAwtStateOf(p)->blockIndex == gRegion.howBlockCount ? 1 : 0;
}

int32_t VerifyHowSMTerminate(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlVerifyHowRegion& h = gRegion;
    // A capture that ended early still gives the log its flushing back.
    if (h.logFlushHeld != 0) {
        h.logFlushHeld = 0;
        VlLogFlushResume();
    }
    auto state = HowState(p);
    // Only a capture that broke off without posting is put back to unconfirmed. Once jobs are out,
    // the state belongs to them.
    if (state.load() != 0 && VlAwtStateOf(p)->blockIndex != h.howBlockCount && h.jobsPosted == 0) state.store(1);
    // Passes the result on, so that whoever ran the machine sees why it ended.
    return previousResult;
}

// ---- ProcessVHBlockSM ----

int32_t VerifyHowSnapWait(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return 0;
    const FmSnapRequest& r = p->snapRequest;
    const void* data = nullptr;
    const int32_t rc = gVlModeSeams->waitSnapBlock(p, r.blockLength + p->snapStartDelayMs + kWaitMarginMs,
                                                   VlAwtStateOf(p)->blockIndex, &data);
    VlTimeGetMarker(&p->service.captureMarker);
    // A failed wait leaves a null pointer, which later steps test for, so samples of the previous
    // block are not processed twice.
    gRegion.blockSamples = rc >= 0 ? static_cast<const uint8_t*>(data) : nullptr;
    return rc;
}

int32_t DetectSatellitesForVerifyHow(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return 0;
    VlVerifyHowRegion& h = gRegion;
    FmSnapRequest& r = p->snapRequest;
    // The settling time is part of each block's offset from the capture start, so it is refreshed
    // before the offset is computed.
    if (p->agcByte != 0 && p->hardware != nullptr)
        VlHardwareAgcTime(p->hardware, &r.agcTimeMs, r.snapKind, r.normalisation);
    RawResults& set = p->currentResults;
    // Emptied first, so that an early return does not leave the previous block's satellites in
    // place.
    set.valid = 0;
    set.count = 0;
    if (h.blockSamples == nullptr) return -1;
    if (p->workPad == nullptr || p->workPadSize < STCNC_MemSize()) return -108;
    std::memset(p->workPad, 0, p->workPadSize);
    NcfixProfile profile{};
    FmNcfixProfileFromThresholds(&p->thresholds, &profile);
    const uint16_t block = VlAwtStateOf(p)->blockIndex;
    // Time from the capture start to this block: with blocks of 1024 ms, block 2 starts at 2048 ms
    // plus the settling time. The call below takes a 16-bit value, so the offset is capped at
    // INT16_MAX.
    const uint32_t offset = r.agcTimeMs + r.blockLength * block;
    const AgpsTime t = VlModeGpsTime(r.startStamp);
    int16_t used = 0;
    const int32_t rc = STC_NC(r.geometry.corr.rangeGates, &set.count, set.measurements, r.channels, r.channelCount,
                              r.channelCount, h.blockSamples, static_cast<int32_t>(r.blockLength),
                              static_cast<int32_t>(r.blockLength), 1, SpanMs(r), p->workPad, p->workPadSize, &profile,
                              &t, static_cast<int16_t>(std::min<uint32_t>(offset, INT16_MAX)), 0, &used);
    if (rc < 0) {
        // The detection writes straight into the set, so a partial count from a failed run must be
        // dropped.
        set.count = 0;
        return rc;
    }
    const uint32_t n = VlFmSetCount(set);
    for (uint32_t i = 0; i < n; ++i) {
        const SVDataCoarse& m = set.measurements[i];
        // The table is indexed by PRN, so values outside 1 to 32 must not reach it. Satellites
        // that no channel asked for are left out as well.
        if (m.prn < 1 || m.prn > 32) continue;
        for (uint32_t c = 0; c < r.channelCount && c < FM_SNAP_CHANNELS; ++c) {
            if (r.channels[c].prn == m.prn) {
                h.howMeasurementTable[m.prn] = m;
                break;
            }
        }
    }
    set.time = t;
    set.valid = n > 0 ? 1 : 0;
    VlModeRecordOf(p)->loop.setNonCoherent = 1;
    UpdateHardwareScaleFactorSNR(&p->snrScaleCount, p->snrScale, &set, p);
    VlSatellitesResultsListUpdate(p, &set, static_cast<int32_t>(r.blockLength * block), r.noiseReferencePrn, 5.0f);
    return rc;
}

int32_t DetectSatellitesForVHNavSolution(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    // Returns the cancel code where most neighbours return 0, which sends VHProcessAndNavSolution
    // straight to its last state and skips the fix.
    if (Cancelled(p, previousResult)) return kCancelled;
    // The download's detection reads the download's block and channel plan,
    // which a HOW capture never sets: it would find nothing in every block.
    RawResults& set = p->currentResults;
    if (gRegion.blockSamples == nullptr || set.valid == 0 || VlFmSetCount(set) == 0) return -1;
    // The block's code phases lie in the block's own window, as the HOW
    // strips want them; the fix wants them in the capture's, where the
    // window stood before the moves of the earlier blocks. The replicas also
    // run on the crystal, not on the drift-corrected milliseconds the blocks
    // start on: by the programmed drift's share of the time before the block.
    const FmSnapRequest& r = p->snapRequest;
    const int32_t startMs = static_cast<int32_t>(r.agcTimeMs + r.blockLength * VlAwtStateOf(p)->blockIndex);
    // The noise reference's channel holds no satellite.
    uint32_t kept = 0;
    // Closes the gaps in place. The write index never runs ahead of the read index, so no unread
    // measurement is overwritten.
    for (uint32_t i = 0; i < VlFmSetCount(set); ++i) {
        if (set.measurements[i].prn != r.noiseReferencePrn) set.measurements[kept++] = set.measurements[i];
    }
    set.count = static_cast<uint16_t>(kept);
    if (kept == 0) return -1;
    const uint32_t n = kept;
    for (uint32_t i = 0; i < n; ++i) {
        SVDataCoarse& m = set.measurements[i];
        for (uint32_t c = 0; c < r.channelCount && c < FM_SNAP_CHANNELS; ++c) {
            if (r.channels[c].prn != m.prn) continue;
            float earlier = 0.0f;
            // Gives the chips by which this channel's window had moved when the block started;
            // taking them off refers the phase to the start of the capture.
            RangeMigrationCorrectionII(r.channels[c].rangeMigration, startMs, 0, 1, &earlier);
            // Wraps into 0 to 1023: phase 2 with 5 chips of movement gives -3, then 1020. A double
            // just below 1023, such as 1022.99999, rounds up to 1023 as a float, so that case is
            // turned into 0.
            double phase = std::fmod(static_cast<double>(m.codePhase) - earlier, 1023.0);
            if (phase < 0.0) phase += 1023.0;
            m.codePhase = static_cast<float>(phase) < 1023.0f ? static_cast<float>(phase) : 0.0f;
            break;
        }
    }
    // The crystal's drift is common to all satellites, so this part is applied to the whole set at
    // once.
    VlShiftCodePhases(set, -VlBlockReplicaRunOnChips(r.clockDrift, startMs));
    return 0;
}

int32_t VHSaveCodePhase(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlVerifyHowRegion& h = gRegion;
    if (h.blockSamples == nullptr) return -1;
    const FmSnapRequest& r = p->snapRequest;
    // The last channel is not cut, so a plan of one channel has nothing to save.
    if (Cancelled(p, previousResult) || r.channelCount < 2) return 0;
    const uint16_t block = VlAwtStateOf(p)->blockIndex;
    const int32_t span = SpanMs(r);
    const int32_t gates = r.geometry.corr.rangeGates;
    const uint32_t channels = std::min<uint32_t>(r.channelCount, FM_SNAP_CHANNELS);
    // Rows in a full block. It fixes where each block starts in the strip, whereas rows below is
    // what this block really holds: with 1000 ms left of a 2048 ms block and a 2 ms span, 500 rows
    // instead of 1024.
    const int32_t perBlock = static_cast<int32_t>(r.blockLength) / span;
    // The last block may be short: never read past what the capture holds.
    const uint32_t done = r.blockLength * block;
    const uint32_t left = r.snapLength > done ? r.snapLength - done : 0;
    const int32_t rows = static_cast<int32_t>(std::min<uint32_t>(r.blockLength, left)) / span;
    // Every row holds all channels and all gates side by side, two bytes per value.
    const size_t rowBytes = static_cast<size_t>(2) * channels * static_cast<size_t>(gates);
    const AgpsTime snapTime = VlModeGpsTime(r.startStamp);
    const RawResults& set = p->currentResults;
    // Leaves out the last channel, where VerifyHowAidingHelper puts a noise reference, and stays
    // within the slot pool.
    const uint32_t last = std::min<uint32_t>(channels - 1, FM_STRIP_SLOTS - 1);
    for (uint32_t i = 0; i < last; ++i) {
        const FmSnapChannel& ch = r.channels[i];
        const auto prn = static_cast<uint8_t>(ch.prn);
        if (prn == 0 || prn == r.noiseReferencePrn) continue;
        // A satellite with two code windows keeps one slot.
        int32_t j = GetJobIndex(&p->strips, prn, 1);
        // The second kind of lookup is made in block 0 only. A satellite with no slot by then is
        // skipped for the whole capture, since its strip would lack the beginning.
        if (j < 0 && block == 0) j = GetJobIndex(&p->strips, prn, 0);
        if (j < 0 || j >= FM_STRIP_SLOTS) continue;
        FmStripJobSlot& slot = p->strips.slots[j];
        VlHowSlotInfo& info = h.slots[j];
        // Runs when a slot is first taken for a satellite; its second code window finds the PRN
        // already set and leaves the start time and the sums alone.
        if (block == 0 && slot.prn != prn) {
            slot.prn = prn;
            slot.startTime = snapTime;
            VlTimeAddMs(&slot.startTime, static_cast<int32_t>(std::lround(r.phaseOffset * 1000.0f)));
            slot.dopplerCorrection = ch.doppler;
            info = VlHowSlotInfo{};
        }
        const AgpsAidingEntry* e = Predicted(r.aiding, prn);
        const SVDataCoarse* m = VlFmFindMeasure(set, prn);
        // Without a prediction or a detection in this block there is no peak to cut around, so the
        // block's part of the strip is not written.
        if (e == nullptr || m == nullptr) continue;
        // Taken in the first block, because the strip's start time also refers to the beginning of
        // the capture.
        if (block == 0) info.pseudoRange = e->pseudoRange;
        info.snr = m->snr;
        if (m->snr >= FM_VH_STRONG_SNR) ++info.strongBlocks;
        // Collects how far the measured Doppler lies from the channel's own. HandleVerifyHow
        // divides the sum by dopplerBlocks: 60 Hz over 3 blocks gives 20.
        info.dopplerOffsetSumHz += m->doppler - ch.doppler;
        ++info.dopplerBlocks;
        // Finds where in the row the cut around the measured peak begins; the channel number is
        // passed so that the index counts from the start of the row. A negative index means this
        // channel yields no cut.
        const int32_t index = VlFtsCutGate(ch.codePhase, m->codePhase, static_cast<int32_t>(i), gates);
        if (index < 0) continue;
        // Blocks follow each other in the strip without gaps: with 512 ms blocks and 2 ms rows,
        // block 2 starts at row 512.
        const int32_t first = FM_VH_CUT_GATES * perBlock * block;
        // Leaves out a block that would not fit whole with one spare row, instead of cutting it
        // short or writing past the strip.
        if (FM_VH_CUT_GATES * perBlock + first + FM_VH_CUT_GATES > FM_VH_STRIP_VALUES) continue;
        ComplexS8* out = SlotValues(slot) + first;
        for (int32_t t = 0; t < rows; ++t) {
            const uint8_t* row = h.blockSamples + static_cast<size_t>(t) * rowBytes;
            for (int32_t k = 0; k < FM_VH_CUT_GATES; ++k) {
                // A strip element holds the quadrature byte, then the in-phase one.
                out[FM_VH_CUT_GATES * t + k].re = static_cast<int8_t>(row[2 * (index + k) + 1]);
                out[FM_VH_CUT_GATES * t + k].im = static_cast<int8_t>(row[2 * (index + k)]);
            }
        }
        ++info.blocksSaved;
    }
    return 0;
}

int32_t ProcessVHBlockSMTerminate(void* /*pUserData*/, void* /*pContext*/, int32_t /*previousResult*/)
{
    // Drops the incoming result, unlike VerifyHowSMTerminate, which hands it on.
    return 0;
}

int32_t verifyHowFailureCounter(void* /*pUserData*/, void* /*pContext*/, int32_t previousResult)
{
    return previousResult;
}

// ---- The capture's channels ----

int32_t VerifyHowAidingHelper(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    VlModeRecord& m = *VlModeRecordOf(pData);
    VlVerifyHowRegion& h = gRegion;
    FmSnapRequest& r = pData->snapRequest;
    // With a factor of 2 each satellite gets two channels whose windows cover twice the range;
    // otherwise it gets one.
    const uint32_t factor = m.track.halfRangesFactor >= 2 ? 2 : 1;
    // Keeps room for the noise references added at the end. From a limit of 12, two windows per
    // satellite leave 11 channels, so 5 satellites take 10; single windows leave 10. Both plans
    // end at 12 once the references are in.
    int32_t budget = static_cast<int32_t>(ChipChannelLimit(pData)) - 1;
    if (factor == 1) --budget;
    if (budget < 0) budget = 0;
    std::memset(r.channels, 0, sizeof r.channels);
    std::memset(&r.aiding, 0, sizeof r.aiding);
    // The prediction is made for the capture's start time, so startStamp must be settled before
    // this helper runs.
    const AgpsTime at = VlModeGpsTime(r.startStamp);
    gVlModeSeams->calcAidingBySource(pData->tracking, &at, 0.0, &r.aiding, FM_AIM_TRACKING_SOURCES, 1);
    r.geometry.corr.rangeGates = FM_VH_GATES;
    r.geometry.corr.timeSampleMs = FM_VH_SPAN_MS;
    r.channelCount = 0;
    std::memset(h.pseudoRanges, 0, sizeof h.pseudoRanges);
    AgpsAidingEntry selection[AGPS_AIDING_MAX_COUNT] = {};
    uint32_t selected = 0;
    const uint32_t listed = VlFmListCount(r.aiding);
    for (uint32_t i = 0; i < listed; ++i) {
        const AgpsAidingEntry& e = r.aiding.entries[i];
        // Stored for every listed satellite, including those that get no channel because of their
        // source.
        if (e.prn >= 1 && e.prn <= 32) h.pseudoRanges[e.prn] = e.pseudoRange;
        if ((e.source & (0x1 | 0x4 | 0x10)) != 0 && selected < AGPS_AIDING_MAX_COUNT) selection[selected++] = e;
    }
    const uint32_t satellites = std::min<uint32_t>(selected, static_cast<uint32_t>(budget) / factor);
    const double g = FM_VH_GATES;
    uint16_t channel = 0;
    for (uint32_t s = 0; s < satellites; ++s) {
        // Reduces the predicted range to one code period and expresses it in chips.
        const double c =
            std::fmod(static_cast<double>(selection[s].pseudoRange), FM_AIM_RANGE_MODULUS_M) / FM_AIM_CHIP_M;
        // Rounds to the nearest half chip: 100.3 becomes 100.5.
        const double v = std::floor(2.0 * c + 0.5) * 0.5;
        double phases[2] = {};
        uint32_t count = 0;
        if (factor == 1) {
            phases[count++] = v + (g - 1.0) * 0.25;
        } else {
            // The two windows are g/2 chips apart, so at half a chip per gate they join without
            // overlap. For g = 8 they are set to v + 3.5 and v - 0.5.
            phases[count++] = v + (g - 1.0) * 0.5;
            phases[count++] = v + (g - 1.0) * 0.5 - g * 0.5;
        }
        for (uint32_t w = 0; w < count; ++w) {
            const uint16_t first = channel;
            // A call can succeed without adding a channel, so the counter is compared too;
            // otherwise the lines below would change a channel that was not set up.
            if (SetSatelliteParams(pData, selection, s, 0.0f, 0, 2, &channel) < 0 || channel == first) break;
            // Replaces the phase with this window's own. The reference phase keeps the unrounded
            // prediction, the same for both windows.
            r.channels[first].codePhase = VlAimWrapChips(phases[w]);
            r.channels[first].referenceCodePhase = static_cast<float>(c);
        }
    }
    // Channels still free within the budget are offered to the ephemeris helper; the room for
    // noise references stays untouched.
    if (channel < static_cast<uint32_t>(budget))
        gVlModeSeams->ephemerisAidingHelper(pData, static_cast<uint32_t>(budget), &channel, 0);
    h.howSatCount = static_cast<uint8_t>(channel / factor);
    // Noise references make the channel count even.
    uint8_t noisePrn = 1;
    // Takes the lowest PRN the prediction does not list, so that its channel should hold noise
    // alone. If all 32 are listed, it stays at 1.
    for (uint8_t prn = 1; prn <= 32; ++prn) {
        if (Predicted(r.aiding, prn) == nullptr) {
            noisePrn = prn;
            break;
        }
    }
    // 9 channels get one reference and 10 get two, so 10 and 12 in all. An even count still gets
    // references because the noise level needs at least one.
    const uint32_t noise = channel % 2 == 1 ? 1 : 2;
    h.howNoiseChannels = 0;
    for (uint32_t k = 0; k < noise && channel < FM_SNAP_CHANNELS; ++k) {
        FmSnapChannel& ch = r.channels[channel++];
        ch = FmSnapChannel{};
        ch.prn = noisePrn;
        ch.rangeMigration = FM_AIM_NO_MIGRATION;
        ch.normalisation = FM_AIM_NOISE_LEVEL;
        ++h.howNoiseChannels;
    }
    r.noiseReferencePrn = noisePrn;
    r.channelCount = channel;
    return 0;
}

// ---- Job 13 ----

int32_t VerifyHowDecode(VlAgpsData* pData, const FmStripJobSlot* pSlot, float howPositionMs, float pseudoRange,
                        int32_t bitIndex, uint16_t week, uint32_t second, uint32_t nanoseconds, int32_t extraSeconds)
{
    (void)week;
    (void)nanoseconds;
    // Decodes the HOW from one satellite's strip: it places a window around the expected word,
    // takes a single gate through time, detects the bits and extracts the word. A result of 0 or
    // more means it was decoded, and HandleVerifyHow gives that the weight of a second detection.
    if (pData == nullptr || pSlot == nullptr) return -1;
    // Written as a negated comparison so that a NaN position is refused as well.
    if (!(howPositionMs > FM_VH_DECODE_MIN_MS)) return FM_VH_NOT_DECODABLE;
    int32_t offset = 0;
    if (SatelliteHowBiasCalc(&offset, howPositionMs, pseudoRange, FM_VH_SPAN_MS) < 0) return FM_VH_NOT_DECODABLE;
    const int32_t t = offset - FM_VH_DECODE_LEAD;
    // The index counts values, not rows: it is the gate's column plus whole rows up to the start
    // of the window.
    const int32_t start = bitIndex + FM_VH_CUT_GATES * t;
    const int32_t samples = static_cast<int32_t>(FM_VH_SNAP_MS) / FM_VH_SPAN_MS;
    // The window must lie wholly inside the strip.
    if (start < 0 || start / FM_VH_CUT_GATES + FM_VH_DECODE_WINDOW >= samples) return FM_VH_NOT_DECODABLE;
    void* block = nullptr;
    // There is no early return between here and the free below, so the block is released whatever
    // the detection gives. Keep it so when adding steps.
    int32_t rc = VlMemoryAllocateEx(&block, static_cast<uint32_t>(BitDetectMngMemSize()), "BitDetectMngMemStruct",
                                    "BitDetectMngMemStruct", __FILE__, __LINE__);
    if (rc < 0 || block == nullptr) return rc < 0 ? rc : -5;
    BitDetectInit(block);
    ComplexS8 window[FM_VH_DECODE_WINDOW];
    const ComplexS8* values = SlotValues(*pSlot);
    // Steps a full row at a time, so that all samples come from the same gate.
    for (int32_t k = 0; k < FM_VH_DECODE_WINDOW; ++k) window[k] = values[start + FM_VH_CUT_GATES * k];
    uint8_t flags[FM_VH_DECODE_WINDOW] = {};
    uint8_t confidences[FM_VH_DECODE_WINDOW] = {};
    const BitDetectInput in{
        .pSamples = window, .count = FM_VH_DECODE_WINDOW, .fallbackHz = 0.0f, .samplesPerBit = kSamplesPerBit};
    BitDetectOutput out{.valid = 0, .pFlags = flags, .pConfidences = confidences, .count = 0};
    // The work area starts behind the fixed part at the head of the block. It is used again for
    // the extraction, which works because the detected bits are kept in the local arrays.
    auto* work = static_cast<uint8_t*>(block) + VL_BITJOB_FIXED_SIZE;
    const auto size = static_cast<uint32_t>(BitDetectMngMemSize() - static_cast<int32_t>(FM_VH_DECODE_RESERVED));
    rc = BitDetectMngr(work, size, &in, 1, &out);
    if (rc >= 0 && out.valid != 0 && out.count > 0) {
        NcfixProfile profile{};
        FmNcfixProfileFromThresholds(&pData->thresholds, &profile);
        AgpsTime found{};
        int16_t position = 0;
        uint8_t quality = 0;
        rc = VLExtractHOWWordOnly(reinterpret_cast<SvDataWorkArea*>(work), &profile.bitMerge,
                                  second + static_cast<uint32_t>(extraSeconds), out.count, flags, confidences, &found,
                                  &position, &quality);
    } else if (rc >= 0) {
        // Detection without usable bits reports success, so it needs a failure code of its own
        // here or the caller would take it for a decoded HOW.
        rc = -3;
    }
    VlMemoryFreeEx(&block, __FILE__, __LINE__);
    return rc;
}

namespace vlmodes {

// Runs on a job thread for one satellite's strip. It predicts the bits for the strip's start time,
// correlates them and, on a match, either stores a position sample in coarse time or counts a
// detection in fine time.
int32_t HandleVerifyHow(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || pJob == nullptr) return -1;
    // The job is embedded in its slot, so its address is taken as the slot's; SlotIndexOf then
    // checks that it lies in the pool.
    auto* slot = reinterpret_cast<FmStripJobSlot*>(pJob);
    const int32_t slotIndex = SlotIndexOf(p, slot);
    if (slotIndex < 0) return -1;
    VlVerifyHowRegion& h = gRegion;
    bool judge = true;
    int32_t result = 0;
    // The work sits in a lambda so that each of its returns still reaches HowJobEnded below. A
    // path around that call would leave jobsPending above zero and the capture without a verdict.
    [&] {
        // State 0 means other satellites have already confirmed the time, so the correlation can
        // be spared.
        if (pJob->cancel.load() != 0 || HowState(p).load() == 0) {
            judge = pJob->cancel.load() == 0;
            return;
        }
        uint8_t bits[FM_SNAP_EXPECTED_BITS] = {};
        uint8_t valid = 0;
        DataBitsGenerator(slot->startTime.seconds, static_cast<uint8_t>(p->active.spoofBit), 0, 0, nullptr, bits,
                          &valid);
        if (valid == 0) return;
        const VlHowSlotInfo& info = h.slots[slotIndex];
        // Only a satellite that was strong in as many blocks as the capture has counts towards the
        // failure rule in HowVerdict.
        if (info.strongBlocks == h.howBlockCount) h.howStrongSatCount.fetch_add(1);
        if (pWorkPad == nullptr || workPadSize < VlVerifyHowMemSize()) {
            result = -108;
            return;
        }
        std::memset(pWorkPad, 0, VlVerifyHowMemSize());
        float q = 0.0f, position = 0.0f, correlation[2] = {};
        int8_t gate = 0;
        const int32_t samples = static_cast<int32_t>(FM_VH_SNAP_MS) / FM_VH_SPAN_MS;
        // The channels' carriers come from the prediction: a moving receiver or
        // a drifting clock leaves tens of hertz, beyond the few the correlation
        // searches, so it is told what the blocks' detections measured.
        const float meanHz = info.dopplerBlocks != 0 ? info.dopplerOffsetSumHz / info.dopplerBlocks : 0.0f;
        // A mean that is not finite becomes 0, and the clamp keeps the conversion to an integer in
        // range.
        const int32_t offsetHz =
            std::isfinite(meanHz) ? static_cast<int32_t>(std::clamp(meanHz, -kMaxCarrierOffsetHz, kMaxCarrierOffsetHz))
                                  : 0;
        const int32_t rc = HOW_Correlation(pWorkPad, workPadSize, SlotValues(*slot), kCentreGate, FM_VH_CUT_GATES,
                                           FM_VH_CUT_GATES, samples, FM_VH_SPAN_MS, bits, offsetHz, info.pseudoRange,
                                           info.snr - kCorrelationThresholdLossDb, &q, &position, &correlation[0],
                                           &correlation[1], nullptr, &gate);
        result = rc;
        // The correlation takes time, so the cancel flag is read again before its result is
        // allowed to count.
        if (pJob->cancel.load() != 0) {
            judge = false;
            return;
        }
        if (rc != 0) return;
        // Turns the best gate relative to the centre into a column: -1 gives 0 and 1 gives 2. It
        // is held at 0 or above.
        const int32_t bitIndex = std::max(0, kCentreGate + gate);
        const AgpsTime& at = slot->startTime;
        if (CoarseTime(p)) {
            // Read before the sample below is added, since adding it raises the count.
            const bool first = h.howDetectCount.load() == 0;
            AddBiasSample(h, position, q, slot->prn, correlation);
            if (first && q >= FM_VH_DECODE_COARSE_Q &&
                VerifyHowDecode(p, slot, position, info.pseudoRange, bitIndex, at.week, at.seconds, at.nanoseconds,
                                0) >= 0) {
                // A decoded HOW is stronger evidence than a correlation peak, so the first sample
                // goes in twice. One satellite can then reach the two samples HowVerdict asks for.
                AddBiasSample(h, position, q, slot->prn, correlation);
            }
            return;
        }
        // With fine time the HOW has to appear where it is expected; a peak elsewhere, or a NaN,
        // is not counted.
        if (!(std::fabs(position - FM_VH_HOW_MS) < FM_VH_HOW_TOLERANCE_MS)) return;
        // The value before the increment gives each job its own place, so only the job that made
        // the first detection tries to decode.
        const int16_t before = h.howDetectCount.fetch_add(1);
        int16_t now = static_cast<int16_t>(before + 1);
        if (now == 1 && q >= FM_VH_DECODE_FINE_Q &&
            VerifyHowDecode(p, slot, position, info.pseudoRange, bitIndex, at.week, at.seconds, at.nanoseconds, 0) >=
                0) {
            // The decoded word counts as a second detection, so one good satellite can confirm the
            // time alone.
            now = static_cast<int16_t>(h.howDetectCount.fetch_add(1) + 1);
        }
        if (now >= 2) {
            // Set at once, without waiting for the other jobs; those that have not started yet see
            // it and return early.
            HowState(p).store(0);
            FailCount(p).store(0);
        }
    }();
    HowJobEnded(p, judge);
    return result;
}

}  // namespace vlmodes

// ---- The bias check at the end of a tracking cycle ----

int32_t VlVerifyHowBiasCheck(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    // Applies only after a coarse capture whose verdict was 0, that is, one with at least two
    // samples.
    if (!CoarseTime(pData) || HowState(pData).load() != 0) return -3;
    VlVerifyHowRegion& h = gRegion;
    VlModeRecord& m = *VlModeRecordOf(pData);
    float values[FM_VH_BIAS_SAMPLES] = {};
    float weights[FM_VH_BIAS_SAMPLES] = {};
    int16_t count = 0;
    {
        // Samples are copied out and cleared in one hold, so a job adding one at this moment lands
        // either in this check or in the next. The search itself runs without the lock.
        std::lock_guard<std::mutex> guard(h.biasLock);
        count = h.biasSampleCount;
        for (int16_t i = 0; i < count; ++i) {
            values[i] = h.biasSamples[i].positionMs;
            weights[i] = h.biasSamples[i].quality;
        }
        h.biasSampleCount = 0;
        h.biasSamplesDropped = 0;
        std::memset(h.biasSamples, 0, sizeof h.biasSamples);
    }
    int32_t groupSize = 0;
    int32_t indexes[FM_VH_BIAS_SAMPLES] = {};
    int32_t pair[2] = {};  // nanoseconds part (millionths of a ms), whole ms
    const int32_t found = count > 0 ? SP_Check_Bias(nullptr, values, weights, count, &groupSize, indexes, pair) : 0;
    int32_t applied = 0;
    if (found > 0) {
        // Joins whole milliseconds and millionths: 1203 and 250000 give 1203.25 ms.
        const float bias = static_cast<float>(pair[1]) + static_cast<float>(pair[0]) / 1000000.0f;
        FailCount(pData).store(0);
        // The time counts as fine from now on, so later jobs compare the HOW's position with the
        // expected one instead of collecting samples.
        pData->stateFlags.fetch_and(~kCoarseTime);
        h.howStrongSatCount = 0;
        ResetStanding(&pData->navEngineFields);
        VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "verify HOW\n");
        // The clock is whole milliseconds off and the HOW's measurement
        // noise falls either side of that: truncating would leave the time
        // a millisecond short whenever the noise does.
        const auto stepMs = static_cast<int32_t>(std::lround(FM_VH_HOW_MS - bias));
        {
            // The engine time moves with the calibration: each tracking fix
            // restates the calibration from the engine time, which would
            // otherwise bring the old error straight back.
            VlLockHandle lock = pData->service.timeLock;
            if (lock != nullptr) VlLock(lock);
            // Both references move by the same step within one hold of the lock, so a reader that
            // takes it does not see one corrected and the other not.
            for (VlHardwareTimeRef* ref : {&pData->calibrationTime, &pData->engineTime}) {
                AgpsTime t = VlModeGpsTime(*ref);
                VlTimeAddMs(&t, stepMs);
                ref->week = t.week;
                ref->seconds = t.seconds;
                ref->nanoseconds = t.nanoseconds;
            }
            if (lock != nullptr) VlLockRelease(lock);
        }
        pData->navReset = kNavResetAfterHow;
        pData->hotStartRepeat[0] = 0;
        pData->hotStartRepeat[1] = 0;
        pData->coarseSyncByte = 0;
        m.track.sensitivitySwitchAllowed = 1;
        applied = 1;
    } else {
        // Samples that do not agree on a bias count as a failed verification, and the clocks are
        // left as they are.
        FailCount(pData).fetch_add(1);
    }
    h.howDetectCount = 0;
    // With kvraMode at 0 the state goes back to 1 even after a correction. A coarse flag just
    // cleared means the next capture checks the corrected time by the fine rules.
    if (pData->kvraMode == 0) HowState(pData).store(1);
    return applied;
}

// ---- Machines ----

namespace {

// Runs a whole machine as one state of the outer one, whose action rows then act on the returned
// result.
int32_t RunProcessVHBlock(void*, void* pContext, int32_t)
{
    return VlStateMachineRun(&kVlProcessVHBlockMachine, pContext, 0, nullptr, nullptr);
}
int32_t RunVHNavSolution(void*, void* pContext, int32_t)
{
    return VlStateMachineRun(&kVlVHProcessAndNavSolutionMachine, pContext, 0, nullptr, nullptr);
}

// VerifyHowSM.
constexpr int16_t kVhTerminate = 6;
constexpr VlStateAction kVhToTerminate[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kVhTerminate}};
// Success leads back to state 4, which is this state, so it repeats once per block. The loop ends
// when ProcessVHBlockSMCond refuses and its elseState leads to the job posting.
constexpr VlStateAction kVhBlockRows[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kVhTerminate},
                                          {.result = VL_STATE_ANY_SUCCESS, .nextState = 4}};
// Without an earlier fix the guard skips to the dummy state, just before the block loop.
constexpr VlStateCondition kVhPreSnapCond[] = {{.cond = VerifyHowPreSnapProcessCond, .elseState = 3}};
constexpr VlStateCondition kVhBlockCond[] = {{.cond = ProcessVHBlockSMCond, .elseState = 5}};
// An incomplete capture goes straight to termination and posts nothing.
constexpr VlStateCondition kVhSendCond[] = {{.cond = VerifyHowSendJobsCond, .elseState = kVhTerminate}};

// The nextState and elseState numbers are positions in this array, so adding or moving a row means
// renumbering them.
const VlStateMachineState kVerifyHowStates[] = {
    VlHandlerState(VerifyHowPrepareSnap, "VerifyHowPrepareSnap", 0, nullptr, 1, kVhToTerminate),
    VlHandlerState(VerifyHowRequestSnap, "VerifyHowRequestSnap", 0, nullptr, 1, kVhToTerminate,
                   reinterpret_cast<void*>(&VerifyHowAidingHelper)),
    VlHandlerState(DisableBiasNavSolution, "DisableBiasNavSolution", 1, kVhPreSnapCond, 0, nullptr),
    VlHandlerState(DummyState, "DummyState", 0, nullptr, 0, nullptr),
    VlHandlerState(RunProcessVHBlock, "ProcessVHBlockSM", 1, kVhBlockCond, 2, kVhBlockRows),
    VlHandlerState(VerifyHowSendJobs, "VerifyHowSendJobs", 1, kVhSendCond, 0, nullptr),
    VlHandlerState(VerifyHowSMTerminate, "VerifyHowSMTerminate", 0, nullptr, 0, nullptr),
};
// Catches a changed number of rows, but not rows that have merely swapped places.
static_assert(sizeof kVerifyHowStates / sizeof kVerifyHowStates[0] == kVhTerminate + 1);

// ProcessVHBlockSM.
constexpr int16_t kBlockPredict = 5;
constexpr int16_t kBlockTerminate = 6;
constexpr VlStateAction kBlockToTerminate[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kBlockTerminate}};
// The hold-up check belongs to the first block; later blocks go directly to detection.
constexpr VlStateCondition kFirstBlock[] = {{.cond = FirstBlockCond, .elseState = 2}};
// In blocks where no fix is due, only the navigation step is skipped and the next block's time is
// still predicted.
constexpr VlStateCondition kEveryPeriod[] = {
    {.cond = VlGuardViaSeam<&VlModeSeams::processEveryTrackingPeriodCond>, .elseState = kBlockPredict}};

// The order matters. The wait supplies the samples that detection and saving read, and strips are
// saved before the navigation step because that step moves the set's code phases from the block's
// window to the capture's. Cutting afterwards would pick the wrong gates.
const VlStateMachineState kProcessVHBlockStates[] = {
    VlHandlerState(VerifyHowSnapWait, "VerifyHowSnapWait", 0, nullptr, 1, kBlockToTerminate),
    VlHandlerState(CheckSnapHoldupTime, "CheckSnapHoldupTime", 1, kFirstBlock, 1, kBlockToTerminate),
    VlHandlerState(DetectSatellitesForVerifyHow, "DetectSatellitesForVerifyHow", 0, nullptr, 1, kBlockToTerminate),
    VlHandlerState(VHSaveCodePhase, "VHSaveCodePhase", 0, nullptr, 1, kBlockToTerminate),
    VlHandlerState(RunVHNavSolution, "VHProcessAndNavSolution", 1, kEveryPeriod, 0, nullptr),
    VlHandlerState(VlViaSeam<&VlModeSeams::predictNextBlockSnapTime>, "PredictNextBlockSnapTime", 0, nullptr, 0,
                   nullptr),
    VlHandlerState(ProcessVHBlockSMTerminate, "ProcessVHBlockSMTerminate", 0, nullptr, 0, nullptr),
};
static_assert(sizeof kProcessVHBlockStates / sizeof kProcessVHBlockStates[0] == kBlockTerminate + 1);

// VHProcessAndNavSolution.
constexpr int16_t kNavTemp = 5;
// Only the first state uses this row: if no usable satellite is left, the update, filter and fix
// are all skipped.
constexpr VlStateAction kNavToTemp[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kNavTemp}};
// When the guard refuses, only the elevation filter is left out; the fix in state 4 still runs.
constexpr VlStateCondition kElevationCond[] = {
    {.cond = VlGuardViaSeam<&VlModeSeams::filterByElevationCond>, .elseState = 4}};

const VlStateMachineState kVHNavStates[] = {
    VlHandlerState(DetectSatellitesForVHNavSolution, "DetectSatellitesForNavSolution", 0, nullptr, 1, kNavToTemp),
    VlHandlerState(UpdateResultsByEphemeris, "UpdateResultsByEphemeris", 0, nullptr, 0, nullptr),
    VlHandlerState(VlViaSeam<&VlModeSeams::updateExitTrackingTables>, "UpdateExitTrackingTables", 0, nullptr, 0,
                   nullptr),
    VlHandlerState(VlViaSeam<&VlModeSeams::filterByElevation>, "FilterByElevation", 1, kElevationCond, 0, nullptr),
    VlHandlerState(DisableBiasNavSolution, "DisableBiasNavSolution", 0, nullptr, 0, nullptr),
    VlHandlerState(VlViaSeam<&VlModeSeams::tempTermination>, "TempTermination", 0, nullptr, 0, nullptr),
};
static_assert(sizeof kVHNavStates / sizeof kVHNavStates[0] == kNavTemp + 1);

}  // namespace

const VlStateMachine kVlVerifyHowMachine = {.name = "VerifyHowSM",
                                            .pStates = kVerifyHowStates,
                                            .numStates = sizeof kVerifyHowStates / sizeof kVerifyHowStates[0]};
// Also started from RunProcessVHBlock above, once for each block of the capture.
const VlStateMachine kVlProcessVHBlockMachine = {
    .name = "ProcessVHBlockSM",
    .pStates = kProcessVHBlockStates,
    .numStates = sizeof kProcessVHBlockStates / sizeof kProcessVHBlockStates[0]};
const VlStateMachine kVlVHProcessAndNavSolutionMachine = {.name = "VHProcessAndNavSolution",
                                                          .pStates = kVHNavStates,
                                                          .numStates = sizeof kVHNavStates / sizeof kVHNavStates[0]};
