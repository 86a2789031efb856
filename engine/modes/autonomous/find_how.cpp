/*
 * Runs one long capture block by block until a HOW can be read from the navigation bits of a
 * satellite. The outer state machine prepares and requests the capture, then repeats the block
 * machine, which waits for a block, detects satellites in it, appends their samples to
 * per-satellite strips and may queue a copy of a strip as a bit-decoding job. HandleDetectHow
 * decodes that copy and feeds back a new block total and a capture end, or cuts the capture. Both
 * sides meet in one static state object and in the autonomous region, so fields they share are
 * read and written atomically.
 */
#include "engine/modes/autonomous/find_how.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/acquisition/bit_detect.h"
#include "engine/acquisition/bit_sync.h"
#include "engine/acquisition/strip_common.h"
#include "engine/acquisition/strip_cut.h"
#include "engine/acquisition/strip_nc.h"
#include "engine/core/engine_messages.h"
#include "engine/core/mode_exits.h"
#include "engine/core/nav_fix_call.h"
#include "engine/core/snap_detection.h"
#include "engine/core/strip_slots.h"
#include "engine/hardware/snap.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/autonomous/autonomous_verify.h"
#include "engine/modes/autonomous/time_from_bits.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/runtime/log.h"

namespace {

// The block loop's condition tests this result and the overrun, wait and time codes below by
// value, since an ordinary block failure must not end the loop.
constexpr int32_t kCancelled = -22;
constexpr int32_t kNoSatellite = -3;
constexpr int32_t kNoPad = -5;
constexpr int32_t kOverrun = -4110;
constexpr int32_t kWaitFailed = -4104;
constexpr int32_t kTimeInvalid = -4107;
constexpr uint32_t kWaitMarginMs = 300;
constexpr uint32_t kNoBlock = 255;
constexpr uint32_t kBytesPerMs = 2;  // one I/Q sample of signed bytes per ms
// Capacity of one strip slot. Both the copy into a job and the cut of a block are bounded by it.
constexpr uint32_t kSlotBytes = FM_STRIP_BLOCKS * FM_STRIP_BLOCK_BYTES;
constexpr uint32_t kEarlyBlockLimit = 5;
constexpr uint32_t kBitSyncBlocks = 3;
constexpr uint16_t kFrameCancelFloorMs = 200;

// A single instance serves the whole process, and the accessor ignores its argument, so two
// captures cannot keep separate state here.
VlFindHowState gState;

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

// Cancellation counts whether it arrives as the previous step's result or as the mode flag, so a
// step notices it even when the step before succeeded.
bool Cancelled(const VlAgpsData* p, int32_t prev)
{
    return prev == kCancelled || p->modeCancel == 1;
}

// Plain fields of the autonomous region that job 11 writes while "_FM_" reads.
template <typename T>
std::atomic_ref<T> Shared(T& field)
{
    // Accesses that can overlap must all go through this wrapper; a plain read or write at the
    // same moment would be a data race.
    return std::atomic_ref<T>(field);
}

AgpsTime GpsOf(const VlHardwareTimeRef& r)
{
    return AgpsTime{.week = r.week, .seconds = r.seconds, .nanoseconds = r.nanoseconds};
}

// Returns a pointer into the set, not a copy, so it is valid only until the next detection
// rewrites the set. An entry marked as not found counts as absent.
const SVDataCoarse* Measured(const RawResults& set, uint8_t prn)
{
    for (uint16_t i = 0; i < set.count && i < VL_RAW_RESULTS_MAX; ++i) {
        const SVDataCoarse& m = set.measurements[i];
        if (m.prn == prn && m.status != VL_MEASURE_NOT_FOUND) return &m;
    }
    return nullptr;
}

// A free slot has prn 0, so a lookup of 0 would return a free slot. The block loop skips channels
// with prn 0 before it calls this.
TimeSyncSatSlot* TimeSlotOf(VlAutonomousRegion& r, uint8_t prn)
{
    for (TimeSyncSatSlot& s : r.timeSync) {
        if (s.prn == prn) return &s;
    }
    return nullptr;
}

// A satellite keeps its first slot and its first Doppler offset, because a repeated call returns
// early. When no slot is free the satellite is dropped without an error.
void TakeTimeSlot(VlAutonomousRegion& r, uint8_t prn, float dopplerOffsetHz)
{
    if (TimeSlotOf(r, prn) != nullptr) return;
    for (TimeSyncSatSlot& s : r.timeSync) {
        if (s.prn != 0) continue;
        s.prn = prn;
        s.dopplerOffsetHz = dopplerOffsetHz;
        return;
    }
}

// Cancels the running capture now unless it is being cut already.
void CutCaptureNow(VlAgpsData* p)
{
    VlFindHowState& f = *VlFindHowOf(p);
    uint32_t expected = 0;
    // The cancel time is the mark of a cut: whoever sets it first cuts.
    if (!f.captureCancelTime.compare_exchange_strong(expected, 1)) return;
    // This flag makes the block loop's condition return 0, so no further block is started while
    // the seam stops the capture itself.
    p->snapCancel = 1;
    gVlModeSeams->snapCancelAt(p, 0);
}

// Frame 2 with bit index 45 gives "FN, 02 [DBS, 045]". The widths are minimums, and even the
// longest values of these two types fit in the buffer.
void SendFrameStatus(VlAgpsData* p, uint8_t frame, int16_t index)
{
    char text[32];
    std::snprintf(text, sizeof text, "FN, %02d [DBS, %03d]", frame, index);
    VlAgpsSendStatus(p, text);
}

}  // namespace

VlFindHowState* VlFindHowOf(VlAgpsData* /*pData*/)
{
    return &gState;
}

// Puts back the defaults of this state object only. The block total and the found flag live in the
// autonomous region and are left as they are.
void VlFindHowReset(VlAgpsData* /*pData*/)
{
    gState.blockIndex = 0;
    gState.lastBlockDetectionLength = FM_HOW_DETECTION_MS;
    gState.captureCancelTime = 0;
    gState.detectionLengthMs = FM_HOW_DETECTION_MS;
    gState.blockStrip = nullptr;
    for (FmHowStripInfo& s : gState.strips) s = FmHowStripInfo{};
}

// Derives the capture end from where the HOW was found. Bit index 100 lies 2000 ms into the strip,
// so frame 1 with ephemeris still needed ends at 8220 ms, and a later frame at 5072 ms. The end is
// then adjusted so that the last block is long enough for a detection.
FmHowCaptureEnd FmHowCaptureEndFor(int16_t bitIndex, uint8_t frame, uint32_t ephemerisState)
{
    FmHowCaptureEnd e{};
    // A navigation bit lasts 20 ms. A negative index is treated as bit 0 so that the unsigned
    // product cannot wrap.
    const uint32_t bitsMs = static_cast<uint32_t>(std::max<int16_t>(bitIndex, 0)) * 20u;
    // Early in the frame the capture runs on to cover subframes 1 to 3,
    // unless only the time is still needed.
    e.endMs = frame <= 2 && ephemerisState != FM_AUTO_EPH_THREE_WITH_EPHEMERIS ? bitsMs + 6220 : bitsMs + 3072;
    e.lastDetectionMs = FM_HOW_DETECTION_MS;
    const uint32_t into = e.endMs % FM_HOW_BLOCK_STEP_MS;
    // The remainder is what the end leaves in the last block. With a short length of 128 ms, a
    // remainder of 50 ms moves the end 78 ms later; an exact multiple of the step gains a whole
    // extra 128 ms.
    if (into < FM_HOW_DETECTION_MS) {
        e.lastDetectionMs = FM_HOW_LAST_BLOCK_SHORT_MS;
        // Too little of the last block for a detection: run it to 128 ms.
        if (into < FM_HOW_LAST_BLOCK_SHORT_MS) e.endMs = e.endMs - into + FM_HOW_LAST_BLOCK_SHORT_MS;
    }
    // Adding one counts the partly filled last block. The mask keeps the quotient within 0 to 63,
    // so the total lies between 1 and 64.
    e.blocksTotal = static_cast<uint16_t>(((e.endMs / FM_HOW_BLOCK_STEP_MS) & 0x3F) + 1);
    return e;
}

// Copies these four fields and nothing else. The status and other fields keep what they had, which
// is why the caller clears the set first.
void CopySatelliteToRawResults(SVDataCoarse* pMeasurement, const FmSatResult* pResult)
{
    if (pMeasurement == nullptr || pResult == nullptr) return;
    pMeasurement->prn = pResult->prn;
    pMeasurement->codePhase = pResult->codePhase;
    pMeasurement->doppler = pResult->doppler;
    pMeasurement->snr = pResult->snr;
}

// Turns the satellites of the earlier search into the measurement set and aiding list for the long
// capture, then sets the capture's shape. It must run before the capture is requested, because the
// request's channel helper reads this set.
int32_t FindHowPrepareSnapNew(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    FmSnapRequest& r = p->snapRequest;
    // The prediction's elevation and azimuth for the satellites already aided.
    for (uint16_t i = 0; i < a.predicted.count && i < AGPS_AIDING_ENTRIES; ++i) {
        const AgpsAidingEntry& e = a.predicted.entries[i];
        for (uint16_t j = 0; j < r.aiding.count && j < AGPS_AIDING_ENTRIES; ++j) {
            if (r.aiding.entries[j].prn != e.prn) continue;
            r.aiding.entries[j].elevation = e.elevation;
            r.aiding.entries[j].azimuth = e.azimuth;
        }
    }
    RawResults& set = p->currentResults;
    std::memset(&set, 0, sizeof set);
    r.aiding.count = 0;
    for (const FmSatResult& e : p->satResults.records) {
        // An unused record has prn 0. Once the set is full the remaining records are skipped,
        // before the sort by signal strength takes place.
        if (e.prn == 0 || set.count >= VL_RAW_RESULTS_MAX) continue;
        CopySatelliteToRawResults(&set.measurements[set.count++], &e);
        if (r.aiding.count < AGPS_AIDING_ENTRIES) {
            AgpsAidingEntry& entry = r.aiding.entries[r.aiding.count++];
            entry = AgpsAidingEntry{};
            entry.prn = e.prn;
            entry.doppler = e.doppler;
        }
        if (e.prn >= 1 && e.prn <= 32) {
            // Satellite n is bit n - 1, so prn 5 sets 0x10. The range test above keeps the shift
            // within the 32 bits of the mask.
            for (std::atomic<uint32_t>& m : a.subframeCandidateMask) m.fetch_or(1u << (e.prn - 1));
        }
    }
    // The channel helper takes satellites from the front, so this order makes it drop the weakest
    // when channels run short. Equal strengths keep their record order.
    std::stable_sort(set.measurements, set.measurements + set.count,
                     [](const SVDataCoarse& x, const SVDataCoarse& y) { return x.snr > y.snr; });
    r.snapKind = 1;
    r.snapLength = FM_HOW_CAPTURE_MS;
    r.blockLength = FM_HOW_BLOCK_STEP_MS;
    r.geometry.corr.rangeGates = FM_HOW_RANGE_GATES;
    r.geometry.corr.timeSampleMs = 1;  // the Doppler span byte
    r.sampleSize = 1;
    r.gridPeriod = 1;
    r.phaseOffset = 0.68f;
    r.normalisation = 0;
    VlFindHowState& f = *VlFindHowOf(p);
    f.detectionLengthMs = FM_HOW_DETECTION_MS;
    f.blockIndex = 0;
    f.lastBlockDetectionLength = FM_HOW_DETECTION_MS;
    // A new capture is not being cut, whatever the last one left.
    f.captureCancelTime = 0;
    f.blockStrip = nullptr;
    return 0;
}

// Gives each satellite of the sorted set one channel, predicted from its last code phase and
// Doppler, and then lets the false satellites be added. It is handed to the capture request as a
// callback.
int32_t FindHowSnapAidingHelper(VlAgpsData* p)
{
    if (p == nullptr) return -1;
    FmSnapRequest& r = p->snapRequest;
    const RawResults& set = p->currentResults;
    // Two channels stay for the noise reference.
    const uint16_t satellites = static_cast<uint16_t>(std::min<uint32_t>(set.count, FM_SNAP_CHANNELS - 2));
    for (uint16_t i = 0; i < satellites; ++i) {
        const SVDataCoarse& m = set.measurements[i];
        AgpsTime resultTime = GpsOf(r.startStamp);
        // The phase was measured at the time of the satellite's own record, so that time goes with
        // it. A prn outside the table falls back to the capture's start.
        if (m.prn >= 1 && m.prn <= FM_SAT_RESULTS) resultTime = p->satResults.records[m.prn - 1].time;
        FmFillStripChannel(&r.channels[i], r, m.prn, m.codePhase, m.doppler, resultTime, m.snr);
    }
    // The count must be set before the next call, which receives the same request to extend. Its
    // last argument depends on parity: 6 satellites pass 1 and 7 pass 0.
    r.channelCount = satellites;
    return AddSnapFalseSatellites(&p->satResults, &r.aiding, &r, satellites % 2 == 0 ? 1 : 0);
}

// Decides whether another block runs, and is also the only place where the loop advances the block
// index, taken from the machine's jump count. The index is therefore updated even when the answer
// is to stop.
int32_t FindHowBlockDataSMCond(void*, void* pContext, int32_t jumpCount, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    VlFindHowState& f = *VlFindHowOf(p);
    f.blockIndex = static_cast<uint32_t>(std::max(jumpCount, 0));
    // The history stamps each block's measurements by the core's counter.
    p->blockCounter = static_cast<uint16_t>(std::min<uint32_t>(f.blockIndex.load(), UINT16_MAX));
    if (Cancelled(p, previousResult)) return 0;
    if (previousResult == kOverrun || previousResult == kWaitFailed || previousResult == kTimeInvalid) return 0;
    if (p->snapCancel != 0) return 0;
    // The total is read afresh for each block because the decoding job can change it during the
    // capture. With a total of 5, blocks 0 to 4 run.
    return f.blockIndex.load() < Shared(VlAutonomousOf(p)->howBlocksTotal).load() ? 1 : 0;
}

// Waits for the current block and publishes its strip for the detection and cutting steps. The
// timeout covers the block, the start delay and a margin of 300 ms.
int32_t FmWaitBlockCompletion(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlFindHowState& f = *VlFindHowOf(p);
    const uint32_t block = f.blockIndex.load();
    const void* strip = nullptr;
    const int32_t rc =
        gVlModeSeams->waitSnapBlock(p, p->snapRequest.blockLength + p->snapStartDelayMs + kWaitMarginMs, block, &strip);
    // Clearing the pointer on failure keeps later steps from working on the previous block's
    // samples; they return an error when it is null.
    f.blockStrip = rc >= 0 ? static_cast<const uint8_t*>(strip) : nullptr;
    if (rc >= 0) AutonomousSyncTimeSave(p, block);
    return rc;
}

// First detection of a block, made without the navigation flag. The steps that follow, up to the
// job, read the set it leaves in the current results.
int32_t FindHowDetectSatellites(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlFindHowState& f = *VlFindHowOf(p);
    const uint32_t block = f.blockIndex.load();
    const uint32_t total = Shared(VlAutonomousOf(p)->howBlocksTotal).load();
    // The last block may be only partly captured, so it uses the length chosen with the capture
    // end instead of the full one.
    const uint16_t length = block + 1 >= total ? f.lastBlockDetectionLength.load() : f.detectionLengthMs;
    RawResults& set = p->currentResults;
    set.count = 0;
    const int32_t rc = gVlModeSeams->stripBlockDetect(p, block, length, 0, &set);
    set.time = GpsOf(p->snapRequest.startStamp);
    if (set.count > 0) {
        set.valid = 1;
        VlAgpsHandleResults(p, &set, &p->currentFix, &p->snapRequest.aiding, VlAutonomousOutputFlag(p));
        return rc;
    }
    // An empty block is fatal only while no HOW has been found. The result does not itself stop
    // the loop; the cancel flag raised by the cut does.
    if (VlAutonomousOf(p)->howFound.load() == 0) {
        CutCaptureNow(p);
        return kNoSatellite;
    }
    return rc;
}

// Binds each real channel to a strip slot and appends the block's samples to it. Block 0 starts
// the slots and later blocks look up the same ones, so the strip stays continuous even through
// blocks in which the satellite was not measured.
int32_t SaveCodePhaseFromBlock(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlFindHowState& f = *VlFindHowOf(p);
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    const FmSnapRequest& r = p->snapRequest;
    const uint32_t block = f.blockIndex.load();
    const RawResults& set = p->currentResults;
    for (uint16_t c = 0; c < r.channelCount && c < FM_SNAP_CHANNELS; ++c) {
        const FmSnapChannel& ch = r.channels[c];
        const auto prn = static_cast<uint8_t>(ch.prn);
        // Noise channels carry no navigation bits and must not take up slots.
        if (prn == 0 || prn == r.noiseReferencePrn) continue;
        const int32_t index = GetJobIndex(&p->strips, prn, block == 0 ? 0 : 1);
        if (index < 0 || index >= FM_STRIP_SLOTS) continue;
        FmStripJobSlot& slot = p->strips.slots[index];
        FmHowStripInfo& info = f.strips[index];
        const SVDataCoarse* m = Measured(set, prn);
        if (block == 0) {
            info = FmHowStripInfo{};
            slot.prn = prn;
            slot.startTime = GpsOf(r.startStamp);
            if (m != nullptr) {
                info.codePhase = m->codePhase;
                info.doppler = m->doppler;
                info.snr = m->snr;
                // The offset is the measured Doppler minus the one the channel was set to. A
                // channel at 1200 Hz measured at 1230 Hz gives 30 Hz, which the bit decoding later
                // uses as its correction.
                info.dopplerOffsetHz = m->doppler - ch.doppler;
                info.firstBlockFlag = 1;
                info.firstBlockTimeMs = 0;
                TakeTimeSlot(a, prn, info.dopplerOffsetHz);
            } else {
                // Clamping keeps the index inside the table, and the prn comparison that follows
                // rejects the record a clamped index would wrongly select.
                const FmSatResult& listed = p->satResults.records[std::min<uint32_t>(prn, FM_SAT_RESULTS) - 1];
                info.dopplerOffsetHz = listed.prn == prn ? listed.doppler - ch.doppler : 0.0f;
            }
            slot.dopplerCorrection = info.dopplerOffsetHz;
        } else if (m != nullptr && info.firstBlockFlag == 0) {
            // Satellite first seen after block 0: its time is the start of this block within the
            // capture, while the Doppler offset chosen in block 0 stays in force.
            info.firstBlockFlag = 1;
            info.firstBlockTimeMs = block * r.blockLength;
            info.codePhase = m->codePhase;
            info.doppler = m->doppler;
            TakeTimeSlot(a, prn, info.dopplerOffsetHz);
        }
        gVlModeSeams->stripBlockCut(p, static_cast<uint32_t>(index), c, block, m);
        // Counted whatever the cut returned, so the number reflects blocks processed, not blocks
        // measured.
        ++info.blockCount;
        if (block <= kEarlyBlockLimit && m != nullptr) ++info.earlyBlocks;
        if (TimeSyncSatSlot* t = TimeSlotOf(a, prn)) ++t->blockCount;
    }
    return 0;
}

// Block 0 is too early to decode and the two marked indices never start a job. Once a HOW is
// found, no more jobs are posted.
int32_t SendDetectHowJobCond(void*, void* pContext, int32_t, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    const uint32_t block = VlFindHowOf(p)->blockIndex.load();
    if (block == 0 || block == FM_HOW_NO_JOB_BLOCK || block == kNoBlock) return 0;
    return VlAutonomousOf(p)->howFound.load() == 0 ? 1 : 0;
}

// Copies the growing strip of one satellite into a separate slot and queues it, so collecting can
// go on while the executor decodes the copy. It returns 0 when it has nothing to post or no slot,
// so that the rest of the block still runs.
int32_t SendDetectHowJob(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlFindHowState& f = *VlFindHowOf(p);
    const RawResults& set = p->currentResults;
    if (set.count == 0) return 0;
    const uint8_t prn = set.measurements[0].prn;
    int32_t collecting = -1;
    // The search covers the first four slots only. The claimed state tells a collecting strip from
    // a job copy of the same satellite.
    for (int32_t i = 0; i < 4; ++i) {
        const FmStripJobSlot& s = p->strips.slots[i];
        if (s.prn == prn && s.job.state.load() == FM_STRIP_SLOT_CLAIMED) collecting = i;
    }
    // Only the first four satellites collect a strip long enough for a job.
    if (collecting < 0) return 0;
    const int32_t index = GetJobIndex(&p->strips, 0, 0);
    if (index < 0 || index >= FM_STRIP_SLOTS) return 0;
    FmStripJobSlot& job = p->strips.slots[index];
    const FmStripJobSlot& from = p->strips.slots[collecting];
    const uint32_t block = f.blockIndex.load();
    job.job.type = FM_JOB_DETECT_HOW;
    job.job.priority = FM_HOW_JOB_PRIORITY;
    job.job.cancel = 0;
    job.prn = prn;
    job.startTime = from.startTime;
    job.dopplerCorrection = f.strips[collecting].dopplerOffsetHz;
    // The handler reads the block count from this entry, so it has to be complete before the job
    // is queued.
    f.strips[index] = FmHowStripInfo{};
    f.strips[index].blockCount = static_cast<uint16_t>(block + 1);
    f.strips[index].dopplerOffsetHz = f.strips[collecting].dopplerOffsetHz;
    // Blocks 0 up to the current one are copied. At block 2 with a step of 500 ms that would be 3
    // x 500 x 2 = 3000 bytes, cut off at the slot's capacity.
    const uint32_t bytes = std::min((block + 1) * p->snapRequest.blockLength * kBytesPerMs, kSlotBytes);
    std::memcpy(&job.blocks[0][0], &from.blocks[0][0], bytes);
    // Set before the job is added because the executor may start it at once. If adding fails the
    // slot is freed again, otherwise it would stay occupied.
    job.job.state = VL_JOB_STATE_QUEUED;
    const int32_t rc = VlJobsExecutorAdd(p->jobe, &job.job);
    if (rc < 0) job.job.state = VL_JOB_STATE_FREE;
    return 0;
}

// Second detection on the same block, with the navigation flag set. It overwrites the current
// results, so it must come after the steps that cut strips and choose the job's satellite.
int32_t DetectSatellitesForFirstFixSolution(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlFindHowState& f = *VlFindHowOf(p);
    const uint32_t block = f.blockIndex.load();
    const uint32_t total = Shared(VlAutonomousOf(p)->howBlocksTotal).load();
    const uint16_t length = block + 1 >= total ? f.lastBlockDetectionLength.load() : f.detectionLengthMs;
    RawResults& set = p->currentResults;
    set.count = 0;
    const int32_t rc = gVlModeSeams->stripBlockDetect(p, block, length, 1, &set);
    set.time = GpsOf(p->snapRequest.startStamp);
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, " DetectSatellitesForFirstFixSolution \n");
    return rc;
}

// Passes the result through, so the outer machine's condition can still recognise the codes that
// end the loop.
int32_t FindHowBlockDataSMTerminate(void*, void*, int32_t previousResult)
{
    return previousResult;
}

// Keeps the pointer without copying, so the caller's samples must stay valid while the block is in
// use.
void FmStripBlockKeep(VlAgpsData* pData, const void* pStrip)
{
    VlFindHowOf(pData)->blockStrip = static_cast<const uint8_t*>(pStrip);
}

namespace {

uint32_t AgcMs(VlAgpsData* p)
{
    uint32_t ms = 0;
    if (p->agcByte != 0 && p->hardware != nullptr) {
        VlHardwareAgcTime(p->hardware, &ms, p->snapRequest.snapKind, p->snapRequest.normalisation);
    }
    return ms;
}

// At least 1, because the cut divides by this value.
int32_t SpanMs(const FmSnapRequest& r)
{
    return std::max<int32_t>(r.geometry.corr.timeSampleMs, 1);
}

// A request without a block length is treated as one block that spans the whole capture.
uint32_t BlockStepMs(const FmSnapRequest& r)
{
    return r.blockLength != 0 ? r.blockLength : r.snapLength;
}

}  // namespace

// Detects satellites in the block kept by the wait step, then filters the smeared ones. The set is
// emptied first and again on failure, so a caller never sees leftover measurements.
int32_t FmStripBlockDetect(VlAgpsData* p, uint32_t blockIndex, uint16_t detectionMs, uint8_t navigation,
                           RawResults* pSet)
{
    if (p == nullptr || pSet == nullptr) return -1;
    pSet->count = 0;
    const uint8_t* strip = VlFindHowOf(p)->blockStrip;
    if (strip == nullptr) return -1;
    if (p->workPad == nullptr || p->workPadSize < STCNC_MemSize()) return kNoPad;
    FmSnapRequest& r = p->snapRequest;
    const uint32_t agc = AgcMs(p);
    const uint32_t step = BlockStepMs(r);
    // Never past what the capture holds from this block on.
    const uint32_t rest = r.snapLength > blockIndex * step ? r.snapLength - blockIndex * step : 0;
    const auto length = static_cast<int32_t>(std::min<uint32_t>(detectionMs, rest));
    if (length <= 0) return -1;
    std::memset(p->workPad, 0, p->workPadSize);
    NcfixProfile profile{};
    FmNcfixProfileFromThresholds(&p->thresholds, &profile);
    const AgpsTime t = GpsOf(r.startStamp);
    int16_t used = 0;
    // Time from the capture's start stamp to this block, including the gain-setting time. It is
    // limited to 32767 to fit the 16-bit argument.
    const auto offset = static_cast<int16_t>(std::min<uint32_t>(agc + blockIndex * step, INT16_MAX));
    int32_t rc = STC_NC(r.geometry.corr.rangeGates, &pSet->count, pSet->measurements, r.channels, r.channelCount,
                        r.channelCount, strip, length, static_cast<int32_t>(step), 0, SpanMs(r), p->workPad,
                        p->workPadSize, &profile, &t, offset, navigation != 0 ? 1 : 0, &used);
    if (rc < 0) {
        pSet->count = 0;
        return rc;
    }
    // The smearing check uses the same pad as the detection, so the detector's working data is
    // wiped first. The count is passed by pointer because the check can change it.
    std::memset(p->workPad, 0, p->workPadSize);
    SpFindSmearedSVs(pSet->measurements, &pSet->count, SpanMs(r), nullptr, p->workPad, p->workPadSize);
    VlAgpsSaveMasurmentTrace(&p->navFix, pSet->measurements, 1, t);
    return rc;
}

// Writes one block of one satellite at its place in the slot's strip. Channel, slot and capacity
// are checked before anything is written.
int32_t FmStripBlockCut(VlAgpsData* p, uint32_t slotIndex, uint32_t channel, uint32_t blockIndex,
                        const SVDataCoarse* pMeasured)
{
    if (p == nullptr || slotIndex >= static_cast<uint32_t>(FM_STRIP_SLOTS)) return -1;
    const FmSnapRequest& r = p->snapRequest;
    if (channel >= r.channelCount || channel >= FM_SNAP_CHANNELS) return -1;
    const uint8_t* strip = VlFindHowOf(p)->blockStrip;
    if (strip == nullptr) return -1;
    const FmSnapChannel& ch = r.channels[channel];
    const SVDataCoarse* m = pMeasured;
    // Without a measurement in this block the last strip result of the satellite steers the cut.
    // That table is indexed by prn itself, not prn - 1, and the stored prn must match.
    if (m == nullptr && ch.prn >= 1 && ch.prn <= 32) {
        const SVDataCoarse& last = VlAutonomousVerifyOf(p)->lastStripResult[ch.prn];
        if (last.prn == ch.prn) m = &last;
    }
    if (m == nullptr) return kNoSatellite;
    const int32_t span = SpanMs(r);
    const uint32_t step = BlockStepMs(r);
    const int32_t samples = VlCutBlockSamples(static_cast<int32_t>(step), span);
    // Position of the block in samples. With a 500 ms step and 1 ms samples, block 3 would start
    // at sample 1500. The 64-bit arithmetic keeps the capacity test free of overflow.
    const uint64_t first = static_cast<uint64_t>(blockIndex) * step / static_cast<uint32_t>(span);
    if (samples <= 0 || (first + static_cast<uint64_t>(samples)) * sizeof(ComplexS8) > kSlotBytes) return -8;
    if (p->workPad == nullptr) return kNoPad;
    auto* out = reinterpret_cast<ComplexS8*>(&p->strips.slots[slotIndex].blocks[0][0]) + first;
    const auto offset = static_cast<int16_t>(std::min<uint64_t>(static_cast<uint64_t>(blockIndex) * step, INT16_MAX));
    return CutStripMngr(p->workPad, p->workPadSize, out, &ch, m, strip, r.geometry.corr.rangeGates, r.channelCount,
                        static_cast<int32_t>(step), 0, offset, span, span, static_cast<int32_t>(channel));
}

// The two engines run one after the other and can share space, so only the larger one is added.
uint32_t FmDetectHowMemSize()
{
    return FM_TIME_BIT_JOB_BYTES + static_cast<uint32_t>(std::max(BitDetectMemSize(), BitSync_MemSize())) +
           VL_BITDETECT_MNG_MEM_SIZE;
}

// Finds the bit edge, decodes the bits and looks for the HOW in a copied strip. A failure on a
// short strip leaves the capture running for a later job; a usable HOW sets the capture's end, and
// the remaining outcomes cut it now.
int32_t vlmodes::HandleDetectHow(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || pJob == nullptr) return -1;
    // The cast relies on the job being the first member of its slot. The pointer difference then
    // gives the index, and a job from outside the array is rejected.
    auto* slot = reinterpret_cast<FmStripJobSlot*>(pJob);
    const auto index = static_cast<uint32_t>(slot - p->strips.slots);
    if (index >= FM_STRIP_SLOTS) return -1;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    const uint16_t blocks = VlFindHowOf(p)->strips[index].blockCount;
    a.timeCalculationPending = 1;
    // The slot stays the executor's until the handler is back (it frees it
    // then): freed here, "_FM_" could claim and post it while still held.
    if (pJob->cancel.load() != 0 || a.timeAnalysisStarted.load() != 0 || a.howFound.load() != 0) return 0;
    auto* pad = static_cast<uint8_t*>(pWorkPad);
    // The bit sync and the detector share the pad behind the bit-job record.
    const auto engines = static_cast<uint32_t>(std::max(BitDetectMemSize(), BitSync_MemSize()));
    if (pad == nullptr || workPadSize < FM_TIME_BIT_JOB_BYTES + engines) return kNoPad;
    // Bit edge over the first three blocks at most.
    const int32_t syncMs =
        blocks == 0 ? static_cast<int32_t>(FM_HOW_BLOCK_STEP_MS)
                    : static_cast<int32_t>(std::min<uint32_t>(blocks, kBitSyncBlocks) * FM_HOW_BLOCK_STEP_MS);
    int16_t quality = 0;
    const float edge = BitSync(reinterpret_cast<const ComplexS8*>(&slot->blocks[0][0]), 0, 2, slot->dopplerCorrection,
                               syncMs, 1, pad + FM_TIME_BIT_JOB_BYTES, &quality);
    // The strip holds one sample per millisecond, so the edge is rounded to a whole one: 7.6
    // becomes 8.
    const auto l = static_cast<int32_t>(std::lround(edge));
    int16_t count = 0;
    int32_t rc = FmTimeDetectBits(pad, workPadSize, &slot->blocks[0][0], blocks * FM_HOW_BLOCK_STEP_MS, l,
                                  slot->dopplerCorrection, "BITS", &count);
    double howSeconds = 0;
    int16_t c = 0;
    if (rc >= 0) rc = FmTimeExtractHow(p, pad, workPadSize, count, &howSeconds, &c);
    const bool extracted = rc >= 0;
    if (extracted) {
        Shared(a.firstHowBitIndex).store(c);
    } else if (blocks <= FM_HOW_RETRY_BLOCKS) {
        return 0;  // a later block tries again
    }
    bool ranCalculation = false;
    // Reached with a HOW, or without one once the strip is longer than the retry limit. The take
    // must succeed before this job may run the calculation.
    if (VlTimeCalculationTake(p) != 0) {
        Shared(a.howBlocksNeeded).store(extracted ? blocks : static_cast<uint16_t>(FM_HOW_RETRY_BLOCKS + 1));
        VlCalculateTimeRun(p, pad, workPadSize);
        ranCalculation = true;
    }
    if (a.timeAnalysisStarted.load() != 0) a.howFound = 1;
    bool usable = false;
    if (extracted && pJob->cancel.load() == 0) {
        a.howFound = 1;
        uint8_t frame = 0;
        if (ranCalculation) {
            // After a calculation the frame number comes from the shared field; otherwise it is
            // worked out from the seconds of this HOW.
            frame = Shared(a.frameNumber).load();
        } else {
            CalcFrameNumber(nullptr, static_cast<uint32_t>(howSeconds), nullptr, &frame);
        }
        Shared(a.howBlocksNeeded).store(blocks);
        SendFrameStatus(p, frame, c);
        // A HOW at or before this bit index is only flagged as early. It does not set an end, so
        // the capture is cut below.
        if (c > FM_HOW_EARLY_BITS) {
            usable = true;
            // Stored before the ready flag, so a reader that sees the flag also finds the number.
            Shared(a.frameNumber).store(frame);
            a.howFrameReady = 1;
            const FmHowCaptureEnd end = FmHowCaptureEndFor(c, frame, a.autonomousEphemerisState.load());
            VlFindHowState& f = *VlFindHowOf(p);
            // Stored before the block total. The detection steps read the total first, so one that
            // sees the new last block also gets its matching length.
            f.lastBlockDetectionLength = end.lastDetectionMs;
            Shared(a.howBlocksTotal).store(end.blocksTotal);
            const uint32_t cancelMs = frame == 2 ? std::max<uint32_t>(end.endMs, kFrameCancelFloorMs) : end.endMs;
            uint32_t expected = 0;
            // Same mark as in the immediate cut: the exchange succeeds only from 0, so an end is
            // set only if nobody has cut yet, and a later cut request then does nothing.
            if (f.captureCancelTime.compare_exchange_strong(expected, cancelMs))
                gVlModeSeams->snapCancelAt(p, end.endMs);
            if (frame <= 2 && !ranCalculation && VlTimeCalculationTake(p) != 0) {
                VlCalculateTimeRun(p, pad, workPadSize);
            }
        } else {
            Shared(a.earlyHow).store(1);
        }
    }
    if (!usable) CutCaptureNow(p);
    return 0;
}

namespace {

int32_t CancelRecovery(void* pUserData, void* pContext, int32_t previousResult)
{
    return CancelSnapRecovery(pUserData, pContext, previousResult);
}

int32_t SaveMeasureHistoryTimeSyncCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult)
{
    return SaveMeasureHistoryInTimeSyncCond(pUserData, pContext, jumpCount, previousResult);
}

// These values are positions in the state table below, counted from 0, and must change with it.
constexpr int16_t kHowBlocks = 2;
constexpr int16_t kHowCancelRecovery = 3;
constexpr int16_t kHowTermination = 4;
constexpr VlStateAction kRequestFail[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kHowTermination}};
// A failed block normally leads to the block state again, where the condition decides whether to
// go on. Only -15 leaves directly, without passing through cancel recovery.
constexpr VlStateAction kBlockNext[] = {{.result = -15, .nextState = kHowTermination},
                                        {.result = VL_STATE_ANY_SUCCESS, .nextState = kHowBlocks},
                                        {.result = VL_STATE_ANY_FAILURE, .nextState = kHowBlocks}};
constexpr VlStateCondition kBlockCond[] = {{.cond = FindHowBlockDataSMCond, .elseState = kHowCancelRecovery}};

// The helper travels as an untyped pointer, so its signature must match what the capture request
// calls; the compiler cannot check this.
const VlStateMachineState kHowStates[] = {
    VlHandlerState(FindHowPrepareSnapNew, "FindHowPrepareSnapNew"),
    VlHandlerState(VlViaSeam<&VlModeSeams::requestNoneTrackingSnap>, "RequestNoneTrackingSnap", 0, nullptr, 1,
                   kRequestFail, reinterpret_cast<void*>(&FindHowSnapAidingHelper)),
    VlMachineState(&kVlFindHowBlockDataMachine, "FindHowBlockDataSM", 1, kBlockCond, 3, kBlockNext),
    VlHandlerState(CancelRecovery, "CancelSnapRecovery"),
    VlHandlerState(StateMachineTermination, "StateMachineTermination"),
};

// Positions in the block table, with the same rule as for the outer one.
constexpr int16_t kBlockDetectFirstFix = 4;
constexpr int16_t kBlockTerminate = 7;
constexpr VlStateAction kBlockFail[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kBlockTerminate}};
constexpr VlStateCondition kJobCond[] = {{.cond = SendDetectHowJobCond, .elseState = kBlockDetectFirstFix}};
constexpr VlStateCondition kHistoryCond[] = {{.cond = SaveMeasureHistoryTimeSyncCond, .elseState = kBlockTerminate}};

int32_t SaveHistory(void* pUserData, void* pContext, int32_t previousResult)
{
    return SaveMeasureHistory(pUserData, pContext, previousResult);
}
int32_t SaveBestCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult)
{
    return SaveBestSnapResultsCond(pUserData, pContext, jumpCount, previousResult);
}
int32_t SaveBest(void* pUserData, void* pContext, int32_t previousResult)
{
    return SaveBestSnapResults(pUserData, pContext, previousResult);
}
constexpr VlStateCondition kBestCond[] = {{.cond = SaveBestCond, .elseState = kBlockTerminate}};

// The order matters: the strips are cut and the job chosen from the first detection before the
// second replaces it. A declined job skips only its own state, while a declined history condition
// skips the second detection and both saves.
const VlStateMachineState kBlockStates[] = {
    VlHandlerState(FmWaitBlockCompletion, "FmWaitBlockCompletion", 0, nullptr, 1, kBlockFail),
    VlHandlerState(FindHowDetectSatellites, "FindHowDetectSatellites", 0, nullptr, 1, kBlockFail),
    VlHandlerState(SaveCodePhaseFromBlock, "SaveCodePhaseFromBlock", 0, nullptr, 1, kBlockFail),
    VlHandlerState(SendDetectHowJob, "SendDetectHowJob", 1, kJobCond),
    VlHandlerState(DetectSatellitesForFirstFixSolution, "DetectSatellitesForFirstFixSolution", 1, kHistoryCond, 1,
                   kBlockFail),
    VlHandlerState(SaveHistory, "SaveMeasureHistory"),
    VlHandlerState(SaveBest, "SaveBestSnapResults", 1, kBestCond),
    VlHandlerState(FindHowBlockDataSMTerminate, "FindHowBlockDataSMTerminate"),
};

}  // namespace

// The state counts must equal the lengths of the two tables, 5 and 8.
const VlStateMachine kVlFindHowMachine = {.name = "FindHowSM", .pStates = kHowStates, .numStates = 5};
const VlStateMachine kVlFindHowBlockDataMachine = {
    .name = "FindHowBlockDataSM", .pStates = kBlockStates, .numStates = 8};
