#include "engine/modes/autonomous/frame_jobs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "engine/acquisition/bit_detect.h"
#include "engine/acquisition/bit_predict.h"
#include "engine/acquisition/bit_sync.h"
#include "engine/acquisition/how_correlation.h"
#include "engine/acquisition/lnav_words.h"
#include "engine/aiding/adm.h"
#include "engine/aiding/gps_bits.h"
#include "engine/aiding/tlm.h"
#include "engine/core/aiding_adoption.h"
#include "engine/core/aiding_lists.h"
#include "engine/core/engine_requests.h"
#include "engine/core/service_threads.h"
#include "engine/core/strip_slots.h"
#include "engine/hardware/hardware_time.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/autonomous/find_how.h"
#include "engine/navigation/first_fix_prep.h"
#include "engine/runtime/lock.h"
#include "engine/runtime/log.h"
#include "engine/runtime/memory.h"

namespace {

constexpr int32_t kCancelled = -22;
constexpr int32_t kFailed = -3;
constexpr uint32_t kPrnCount = 32;
constexpr uint32_t kSlotSamples = FM_STRIP_BLOCKS * FM_STRIP_BLOCK_BYTES / 2;  // 1-ms samples a slot holds
constexpr int32_t kMsPerBit = 20;
constexpr int16_t kDefaultSubframeStart = -27;  // TLM of a later subframe before the strip
constexpr int16_t kDefaultFirstStart = 34;
constexpr int16_t kHowToTlm = 30;
constexpr uint8_t kHowStartQuality = 120;
constexpr int32_t kHowSearchFirstBit = 32;
constexpr int32_t kHowSearchTries = 5;
constexpr float kHowWindowLowMs = 660.0f;
constexpr float kHowWindowHighMs = 760.0f;
constexpr float kCorrelationThreshold = 0.0f;
constexpr uint32_t kDiffBitsAlign = 8;
constexpr double kTravelS = 0.075;              // nominal signal travel time
constexpr double kSubframeTimeSlackS = 1.0;     // a subframe start from the strip time
constexpr double kHzPerChipPerSecond = 1540.0;  // L1 over the chip rate: Doppler per chip/s of code drift
constexpr double kCodeChips = 1023.0;

VlFrameJobsState gState;

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

bool Cancelled(const VlAgpsData* p, int32_t previousResult)
{
    return previousResult == kCancelled || p->modeCancel == 1;
}

// Plain words of the autonomous region the jobs write while "_FM_" reads.
template <typename T>
std::atomic_ref<T> Shared(T& field)
{
    return std::atomic_ref<T>(field);
}

uint32_t Bit(uint8_t prn)
{
    return 1u << (prn - 1);
}

bool ValidPrn(uint8_t prn)
{
    return prn >= 1 && prn <= kPrnCount;
}

AgpsTime GpsOf(const VlHardwareTimeRef& r)
{
    return AgpsTime{.week = r.week, .seconds = r.seconds, .nanoseconds = r.nanoseconds};
}

NcfixBitMerge Thresholds(const VlAgpsData* p)
{
    return NcfixBitMerge{.qualityBitsNumber = p->thresholds.bitMergeQualityBits,
                         .lowQualityBit = p->thresholds.bitMergeLowQualityBit};
}

int32_t SlotIndex(const VlAgpsData* p, const VlJob* pJob)
{
    const auto* slot = reinterpret_cast<const FmStripJobSlot*>(pJob);
    const std::ptrdiff_t index = slot - p->strips.slots;
    return index >= 0 && index < FM_STRIP_SLOTS ? static_cast<int32_t>(index) : -1;
}

// Posts a strip slot as a job on "JOBE" (state 0 again when it cannot).
int32_t Post(VlAgpsData* p, FmStripJobSlot& slot, uint8_t type)
{
    slot.job.type = type;
    slot.job.priority = FM_FRAME_JOB_WORD;
    slot.job.cancel = 0;
    slot.job.state = VL_JOB_STATE_QUEUED;
    const int32_t rc = VlJobsExecutorAdd(p->jobe, &slot.job);
    if (rc < 0) slot.job.state = VL_JOB_STATE_FREE;
    return rc;
}

void CountQueued(VlAgpsData* p)
{
    uint32_t n = 0;
    if (p->jobe != nullptr && VlJobsExecutorGetNumJobInQ(p->jobe, &n) >= 0) gState.queuedJobs[0] = n;
    n = 0;
    if (p->jenf != nullptr && VlJobsExecutorGetNumJobInQ(p->jenf, &n) >= 0) gState.queuedJobs[1] = n;
}

void SetDone(VlAutonomousRegion& a, int32_t subframe, uint8_t prn, bool done)
{
    if (subframe < 0 || subframe > 2) return;
    if (done) {
        a.subframeDoneMask[subframe].fetch_or(Bit(prn));
    } else {
        a.subframeDoneMask[subframe].fetch_and(~Bit(prn));
    }
}

bool IsDone(const VlAutonomousRegion& a, int32_t subframe, uint8_t prn)
{
    return subframe >= 0 && subframe <= 2 && (a.subframeDoneMask[subframe].load() & Bit(prn)) != 0;
}

// The bit edge of the slot's strip (1-ms samples from its sample offset).
float FindEdge(FmStripJobSlot& slot, const FmFrameSlotInfo& info, void* pad)
{
    const int32_t offset = std::clamp<int32_t>(info.timing.sampleOffset, 0, static_cast<int32_t>(kSlotSamples));
    const int32_t available = static_cast<int32_t>(kSlotSamples) - offset;
    const int32_t length = std::min(FM_FRAME_BIT_SYNC_MS, available);
    if (length < FM_FRAME_BIT_SYNC_MS) return 0.0f;
    int16_t quality = 0;
    const auto* samples = reinterpret_cast<const ComplexS8*>(&slot.blocks[0][0]) + offset;
    return BitSync(samples, 0, 2, slot.dopplerCorrection, length, 1, pad, &quality);
}

void StoreBitSync(VlAutonomousRegion& a, uint8_t prn, float edge, const AgpsTime& t)
{
    a.bitEdgeByPrn[prn - 1] = edge;
    gState.roundedEdgeByPrn[prn - 1] = static_cast<int16_t>(std::lround(edge));
    a.timeByPrn[prn - 1] = t;
    Shared(a.bitSynchronisedMask).fetch_or(Bit(prn));
}

// Detects the bits of lengthMs of the slot's strip from the PRN's bit edge
// into the job's buffers, never more than they hold. The transitions
// written, or a negative code.
int32_t DetectBits(VlAgpsData* p, FmStripJobSlot& slot, const FmFrameSlotInfo& info, int32_t edge, int32_t lengthMs,
                   uint32_t maxBits, void* pad, uint32_t padSize)
{
    if (gState.diffBits == nullptr || gState.dataBits == nullptr) return kFailed;
    const int32_t start = std::clamp<int32_t>(info.timing.sampleOffset + edge, 0, static_cast<int32_t>(kSlotSamples));
    // lengthMs of the strip from its first sample, never past what was
    // captured or what the slot holds.
    int32_t end = std::min<int32_t>(info.timing.sampleOffset + lengthMs, static_cast<int32_t>(kSlotSamples));
    if (info.captureLengthMs != 0) end = std::min<int32_t>(end, static_cast<int32_t>(info.captureLengthMs));
    // Whole bits only, and no more than the buffers hold.
    end = std::min<int32_t>(end, start + static_cast<int32_t>(maxBits) * kMsPerBit);
    end = start + (end - start) / kMsPerBit * kMsPerBit;
    if (end - start < 32 * kMsPerBit) return VL_BITDETECT_NOT_DETECTED;
    std::memset(gState.diffBits, 0, gState.bitBufferBytes);
    std::memset(gState.dataBits, 0, gState.bitBufferBytes);
    FmBitJobContext& job = p->strips.bitJob;
    job.fallbackHz = slot.dopplerCorrection;
    job.state = BitDetectOutput{0, gState.diffBits, gState.dataBits, 0};
    std::memset(pad, 0, padSize);
    const int32_t rc = DetectOnAllData(&p->strips, pad, padSize, end, 0, start, &slot.blocks[0][0], 1, nullptr, 1);
    if (rc < 0) return rc;
    return std::min<int32_t>(job.state.count, static_cast<int32_t>(maxBits));
}

// Where the bit detection left the slot's 2-ms samples (from the edge on).
const uint8_t* DecimatedFrom(const FmStripJobSlot& slot, const FmFrameSlotInfo& info, int32_t edge)
{
    const int32_t start =
        std::clamp<int32_t>(info.timing.sampleOffset + edge, 0, static_cast<int32_t>(kSlotSamples) - 1);
    return &slot.blocks[0][0] + 2 * start;
}

// The HOW position from the soft HOW match: 0 above the usable range.
int32_t FindHow(VlAgpsData* p, uint8_t prn, const AgpsTime& stripTime, int32_t count, void* pad, uint32_t padSize,
                int16_t* pIndex)
{
    const NcfixBitMerge thresholds = Thresholds(p);
    AgpsTime t = stripTime;
    t.seconds = (t.seconds + 1) % VL_LNAV_SECONDS_PER_WEEK;
    int16_t result = VL_HOW_NO_MATCH;
    std::memset(pad, 0, std::min<uint32_t>(padSize, VL_HOW_WORK_SIZE));
    const int32_t rc = CorrelateHOW(pad, padSize, &thresholds, &gState.howMerge[prn - 1], t, gState.diffBits,
                                    gState.dataBits, count, FM_FRAME_MERGE_LIMIT, &result);
    if (rc < 0 || result == VL_HOW_NO_MATCH || result < 0) {
        *pIndex = 0;
        return rc < 0 ? rc : kFailed;
    }
    *pIndex = result > FM_FRAME_HOW_INDEX_MAX ? int16_t{0} : result;
    return 0;
}

// Bit positions ("start", HOW indexes) count as the word reader and the
// merger do: the change into bit k is flag k. The detector's flag i is the
// change from its bit i to bit i + 1, so position k is its bit k + 1.

// The TLM word of the subframe whose HOW is at start, once per satellite.
void ExtractTlm(uint8_t prn, int32_t start, int32_t count)
{
    const int32_t tlm = start - kHowToTlm;
    if (gState.tlmWordByPrn[prn - 1].load() != 0 || tlm < 0 || tlm + 30 > count) return;
    uint32_t word = 0;
    if (SvDataRetrunActualTlmBitsFromDiffBits(gState.diffBits + tlm, &word) < 0) return;
    word &= 0x3FFFFFFFu;  // the reader leaves the complement's high bits set
    if (word != 0) gState.tlmWordByPrn[prn - 1] = word;
}

// The HOW word (bits 29..0, upright) at position start of the detected
// bits; 0 when it is not whole in the strip or its polarity is unclear.
uint32_t HowWordOf(int32_t start, int32_t count)
{
    const int32_t limit = std::min<int32_t>(count, static_cast<int32_t>(FM_FRAME_BITS));
    if (start < 0 || start + 30 >= limit) return 0;
    uint8_t bits[FM_FRAME_BITS] = {};
    RecoverUndiffBits(gState.diffBits, bits, limit);
    const int32_t first = start + 1;  // in the detector's numbering
    // The HOW ends on two zero bits.
    if (bits[first + 28] != bits[first + 29]) return 0;
    const uint8_t invert = bits[first + 28];
    const uint8_t d30 = static_cast<uint8_t>(bits[first - 1] ^ invert);
    uint32_t word = 0;
    for (int32_t i = 0; i < 30; ++i) {
        uint8_t b = static_cast<uint8_t>(bits[first + i] ^ invert);
        if (i < 24) b = static_cast<uint8_t>(b ^ d30);
        word = (word << 1) | b;
    }
    return word;
}

// The HOW of the subframe whose HOW is at start: read from the strip when
// it is there (its alert and anti-spoofing flags kept for the satellite),
// else made from the subframe's time with the flags of an earlier one.
// 0 when neither can be had.
uint32_t HowFor(uint8_t prn, int32_t subframe, const FmStripJobSlot& slot, int32_t edge, int32_t start, int32_t count)
{
    const uint32_t read = HowWordOf(start, count);
    if (read != 0) {
        gState.howFlagsByPrn[prn - 1] = static_cast<uint8_t>(0x80 | ((read >> 11) & 0x3));
        return read;
    }
    const uint8_t flags = gState.howFlagsByPrn[prn - 1];
    if ((flags & 0x80) == 0) return 0;
    // Transmission of the subframe's first bit: the strip time, the bits
    // before it and a nominal travel time taken off.
    const double fromStart = (edge + (start - kHowToTlm + 1) * kMsPerBit) / 1000.0;
    const double sent = slot.startTime.seconds + slot.startTime.nanoseconds * 1e-9 + fromStart - kTravelS;
    const auto tow = static_cast<int64_t>(std::llround(sent / 6.0)) * 6;
    if (std::fabs(sent - static_cast<double>(tow)) > kSubframeTimeSlackS) return 0;
    const uint32_t sow =
        static_cast<uint32_t>((tow % VL_LNAV_SECONDS_PER_WEEK + VL_LNAV_SECONDS_PER_WEEK) % VL_LNAV_SECONDS_PER_WEEK);
    if ((sow / 6) % 5 != static_cast<uint32_t>(subframe)) return 0;  // not the subframe it was merged as
    const uint32_t count17 = ((sow / 6) + 1) % (VL_LNAV_SECONDS_PER_WEEK / 6);
    const uint32_t data =
        (count17 << 7) | (static_cast<uint32_t>(flags & 0x3) << 5) | (static_cast<uint32_t>(subframe + 1) << 2);
    return data << 6;
}

// Stores a decoded subframe as navigation bits at the strip time.
void StoreSubframeBits(VlAgpsData* p, const FmStripJobSlot& slot, int32_t edge, uint8_t prn, int32_t subframe,
                       int32_t dataSlot, int32_t start, int32_t count)
{
    if (dataSlot < 0 || dataSlot >= FM_EXTRACTED_SLOTS) return;
    const SubframeMergeSlot& merged = p->strips.pageBits[dataSlot].slots[subframe];
    if (merged.storedMask != 0xFF) return;
    const uint32_t how = HowFor(prn, subframe, slot, edge, start, count);
    if (how == 0) return;
    VlGpsBitsSubframe record{};
    record.prn = prn;
    record.index = static_cast<uint8_t>(subframe);
    FmFrameSubframeDataBits(merged.words, gState.tlmWordByPrn[prn - 1].load(), how, record.data);
    const VlAidingPayload payload{.kind = 2, .pSource = &record};
    const VlAgpsLockScope admGuard(p->admLock);
    FmSetData(p, VL_AIDING_TYPE_BITS, 0, &payload, &slot.startTime, 0, 1);
}

// Merges the detected bits, the subframe's HOW at start, into the PRN's
// subframe and keeps the done masks; the merger's page flags (bit i:
// subframe i+1 missing) or 0xFF.
uint8_t Merge(VlAgpsData* p, FmStripJobSlot& slot, int32_t edge, uint8_t prn, int32_t subframe, int32_t start,
              int32_t count, bool howKnown, void* pad, uint32_t padSize, int16_t* pMergedStart)
{
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    uint8_t flags = 0;
    for (int32_t s = 0; s < 3; ++s) {
        if (!IsDone(a, s, prn)) flags |= static_cast<uint8_t>(1u << s);
    }
    if (padSize < sizeof(SvDataWorkArea)) return 0xFF;
    std::memset(pad, 0, sizeof(SvDataWorkArea));
    const FmMergeInput input{.pWork = static_cast<SvDataWorkArea*>(pad),
                             .workSize = static_cast<uint32_t>(sizeof(SvDataWorkArea)),
                             .pFlags = gState.diffBits,
                             .pConfidences = gState.dataBits,
                             .count = count};
    int16_t position = static_cast<int16_t>(start - kHowToTlm);  // the merger takes the TLM's
    int32_t dataSlot = -1;
    uint8_t merged = howKnown ? 1 : 0;
    uint8_t restart = 0;
    const int32_t rc =
        BitsMergerHandler(p, &p->strips, prn, subframe, &input, &position, &flags, &dataSlot, &merged, &restart);
    if (rc < 0) return 0xFF;
    if (restart != 0) Shared(a.bitSynchronisedMask).fetch_and(~Bit(prn));
    const int32_t accepted = position + kHowToTlm;
    *pMergedStart = merged == 1 && ((flags >> subframe) & 1u) == 0 ? static_cast<int16_t>(accepted) : INT16_MIN;
    for (int32_t s = 0; s < 3; ++s) SetDone(a, s, prn, ((flags >> s) & 1u) == 0);
    if (IsDone(a, subframe, prn)) StoreSubframeBits(p, slot, edge, prn, subframe, dataSlot, accepted, count);
    return flags;
}

// Hands a complete satellite's ephemeris to the aiding manager.
int32_t StoreEphemeris(VlAgpsData* p, FmStripJobSlot& slot, uint8_t prn)
{
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "sat %d not required any more\n", static_cast<int>(prn));
    for (std::atomic<uint32_t>& m : a.subframeDoneMask) m.fetch_or(Bit(prn));
    int32_t found = -1;
    for (int32_t i = 0; i < FM_EXTRACTED_SLOTS; ++i) {
        if (p->strips.extracted[i].prn == prn) {
            found = i;
            break;
        }
    }
    if (found < 0) return kFailed;
    const EphemerisData& eph = p->strips.extracted[found];
    // The merger already widened the week to the full one: a strip timed
    // before the week was known takes it as it stands (adding the 10-bit
    // era again would put it 1024 weeks ahead).
    if (slot.startTime.week == 0 && eph.week != 0) slot.startTime.week = eph.week;
    const uint32_t tlm = gState.tlmWordByPrn[prn - 1].load();
    if (tlm != 0) FmSendTlmDataToAdm(p, &slot, tlm);
    const int32_t rc = SendEphemerisDataToAdm(p, &p->strips, &slot, 0);
    if (rc >= 0) {
        const uint32_t stored = Shared(a.storedEphemerisCount[0]).fetch_add(1) + 1;
        if (gState.saEphemerisMark[found] != 0) {
            // Satellite-side ephemeris is to come for it: it is collected
            // again from nothing (a complete merge would take no new strip).
            gState.saEphemerisMark[found] = 0;
            for (std::atomic<uint32_t>& m : a.subframeDoneMask) m.fetch_and(~Bit(prn));
            DeleteExtractedData(&p->strips, prn);
            return 0;
        }
        if (stored == 1) {
            {
                const VlAgpsLockScope lock(p->maintenanceSnapResultsLock);
                a.ephemerisReferenceTime = slot.startTime;
                a.firstEphemerisFlag = 1;
            }
            // The engine core's decoded satellite time: the measurement
            // history and the searches take their week from it.
            p->service.coldStartTime = slot.startTime;
            FmRequestSAEphemeris(p);
            if (LastPositionIsKnown(p) != 0 && Shared(a.weekRolloverState).load() == 1)
                Shared(a.weekRolloverState).store(2);
        }
        for (uint32_t s = 0; s < 3; ++s) VlAgpsReqFlagForSatSet(p, prn, s, 0);
        a.ephemerisDecodedMask.fetch_or(Bit(prn));
        DeleteExtractedData(&p->strips, prn);
        return 0;
    }
    for (uint32_t s = 0; s < 3; ++s) VlAgpsReqFlagForSatSet(p, prn, s, 0);
    DeleteExtractedData(&p->strips, prn);
    return 0;
}

struct JobFrame {
    VlAgpsData* p;
    FmStripJobSlot* slot;
    FmFrameSlotInfo info;
    uint8_t prn;
};

// The job's common start: the engine record, its slot and PRN; false when
// the job is not a frame job's.
bool Open(void* pContext, VlJob* pJob, JobFrame* pOut)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || pJob == nullptr) return false;
    const int32_t index = SlotIndex(p, pJob);
    if (index < 0) return false;
    FmStripJobSlot& slot = p->strips.slots[index];
    if (!ValidPrn(slot.prn)) return false;
    *pOut = JobFrame{p, &slot, FmFrameSlotInfoOf(p, index), slot.prn};
    return true;
}

bool JobCancelled(const JobFrame& f)
{
    return f.slot->job.cancel.load() != 0;
}

int32_t RestNs(const FmFrameSlotInfo& info)
{
    return static_cast<int32_t>(std::lround(static_cast<double>(info.timing.restMs) * 1e6));
}

}  // namespace

VlFrameJobsState* VlFrameJobsOf(VlAgpsData* /*pData*/)
{
    return &gState;
}

void VlFrameJobsReset(VlAgpsData* /*pData*/)
{
    if (gState.diffBits != nullptr) VlMemoryFreeEx(&gState.diffBits, __FILE__, __LINE__);
    if (gState.dataBits != nullptr) VlMemoryFreeEx(&gState.dataBits, __FILE__, __LINE__);
    gState.~VlFrameJobsState();
    new (&gState) VlFrameJobsState{};
}

FmFrameSlotInfo FmFrameSlotInfoOf(VlAgpsData* pData, int32_t index)
{
    FmFrameSlotInfo info{};
    if (pData == nullptr || index < 0 || index >= FM_STRIP_SLOTS) return info;
    const VlAutonomousRegion& a = *VlAutonomousOf(pData);
    const FmHowStripInfo& saved = VlFindHowOf(pData)->strips[index];
    info.subframeIndex = a.stripSubframe[index];
    info.captureLengthMs = a.stripCaptureMs[index];
    info.earlyBlocks = saved.earlyBlocks;
    info.snr = saved.snr;
    info.timing = gState.slots[index];
    return info;
}

bool FmHowCorrelationIndex(float edgeMs, float offsetMs, int16_t* pIndex)
{
    if (pIndex == nullptr) return false;
    // The offset counts from the bit edge: with it, the HOW's place in the
    // strip, whose whole bits give the index.
    const float at = edgeMs + offsetMs;
    if (!(at > kHowWindowLowMs && at < kHowWindowHighMs)) return false;
    *pIndex = static_cast<int16_t>(static_cast<int32_t>(at / kMsPerBit) - 31);
    return true;
}

void FmFrameSubframeDataBits(const uint32_t* pWords3To10, uint32_t tlmWord, uint32_t howWord, uint8_t* pOut30)
{
    if (pWords3To10 == nullptr || pOut30 == nullptr) return;
    uint32_t data[10];
    // Without a TLM word the preamble stands for it.
    data[0] = tlmWord != 0 ? (tlmWord >> 6) & 0xFFFFFF : uint32_t{VL_LNAV_PREAMBLE} << 16;
    data[1] = (howWord >> 6) & 0xFFFFFF;
    for (int32_t w = 0; w < 8; ++w) data[2 + w] = (pWords3To10[w] >> 6) & 0xFFFFFF;
    uint8_t bits[1 + 240] = {};
    for (int32_t w = 0; w < 10; ++w) {
        for (int32_t b = 0; b < 24; ++b) bits[1 + w * 24 + b] = static_cast<uint8_t>((data[w] >> (23 - b)) & 1u);
    }
    uint8_t out[4 + VL_BITS_SUBFRAME_BYTES] = {};
    ConvertBitsArray(bits, out, 240);
    std::memcpy(pOut30, out + 4, VL_BITS_SUBFRAME_BYTES);
}

int32_t HandleFrameMemoryAllocate(VlAgpsData* pData, uint32_t bitCount)
{
    if (pData == nullptr || bitCount == 0) return -1;
    HandleFrameMemoryFree(pData);
    const uint32_t bytes = (bitCount + kDiffBitsAlign - 1) / kDiffBitsAlign * kDiffBitsAlign;
    int32_t rc = VlMemoryAllocateEx(&gState.diffBits, bytes, "EPHDL", "DiffBits", __FILE__, __LINE__);
    if (rc >= 0 && gState.diffBits != nullptr)
        rc = VlMemoryAllocateEx(&gState.dataBits, bytes, "EPHDL", "DiffBits", __FILE__, __LINE__);
    if (rc < 0 || gState.diffBits == nullptr || gState.dataBits == nullptr) {
        HandleFrameMemoryFree(pData);
        return -1;
    }
    gState.bitBufferBytes = bytes;
    return 0;
}

int32_t HandleFrameMemoryFree(VlAgpsData* /*pData*/)
{
    if (gState.diffBits != nullptr) VlMemoryFreeEx(&gState.diffBits, __FILE__, __LINE__);
    if (gState.dataBits != nullptr) VlMemoryFreeEx(&gState.dataBits, __FILE__, __LINE__);
    gState.diffBits = nullptr;
    gState.dataBits = nullptr;
    gState.bitBufferBytes = 0;
    return 0;
}

int32_t FmSendTlmDataToAdm(VlAgpsData* pData, const FmStripJobSlot* pSlot, uint32_t tlmWord)
{
    if (pData == nullptr || pSlot == nullptr || !ValidPrn(pSlot->prn)) return -1;
    TlmData record{};
    record.prn = pSlot->prn;
    record.state = VL_TLM_STATE_VALID;
    record.tlmWord = tlmWord;
    record.time = pSlot->startTime;
    const VlAidingPayload payload{.kind = 2, .pSource = &record};
    const VlAgpsLockScope admGuard(pData->admLock);
    return FmSetData(pData, VL_AIDING_TYPE_TLM, 0, &payload, &pSlot->startTime, 0, 1);
}

int32_t InitialPositionBitSyncUpdate(VlAgpsData* pData, const FmStripJobSlot* pSlot, float edgeMs, int16_t howIndex,
                                     int32_t extraWord)
{
    if (pData == nullptr || pSlot == nullptr || !ValidPrn(pSlot->prn)) return 0;
    VlAutonomousRegion& a = *VlAutonomousOf(pData);
    InitialPosList& list = a.initialPosList;
    // The download loop and the first-position job read the list under this lock.
    const VlAgpsLockScope lock(pData->maintenanceSnapResultsLock);
    // The first position's list decides the entry (the mode clears it).
    int32_t index = -1;
    for (int32_t i = 0; i < static_cast<int32_t>(FM_INITIAL_POS_ENTRIES); ++i) {
        if (list.entries[i].prn == pSlot->prn) {
            index = i;
            break;
        }
    }
    for (int32_t i = 0; index < 0 && i < static_cast<int32_t>(FM_INITIAL_POS_ENTRIES); ++i) {
        if (list.entries[i].prn == 0) index = i;
    }
    if (index < 0) return 0;
    FmInitialPosEntry& entry = gState.candidates[index];
    if (entry.prn != pSlot->prn) entry = FmInitialPosEntry{};
    if (VlUpdateInitialPosList(&entry, pSlot, howIndex, edgeMs, extraWord) == 0) return 0;
    // The satellite, its HOW position in whole bits and its sync frames (the
    // strip's result times, then the strip's own).
    InitialPosListEntry& e = list.entries[index];
    e.prn = entry.prn;
    e.valid = 1;
    e.periods = howIndex;
    // A frame without a result time of its own is the strip's: its bit edge
    // counts from the strip's first sample read, and the code phase measured
    // at the first block is carried back there with the code's drift.
    auto unset = [](const AgpsTime& t) { return t.week == 0 && t.seconds == 0 && t.nanoseconds == 0; };
    const AgpsTime times[kInitialPosFrames] = {unset(entry.times[0]) ? pSlot->startTime : entry.times[0],
                                               unset(entry.times[1]) ? pSlot->startTime : entry.times[1],
                                               pSlot->startTime};
    const int32_t slotIndex = static_cast<int32_t>(pSlot - pData->strips.slots);
    const FmHowStripInfo* how =
        slotIndex >= 0 && slotIndex < FM_STRIP_SLOTS ? &VlFindHowOf(pData)->strips[slotIndex] : nullptr;
    float codePhase = 0.0f;
    if (how != nullptr) {
        const int32_t readFrom = gState.slots[slotIndex].sampleOffset;
        const double behindS = (static_cast<double>(how->firstBlockTimeMs) - readFrom) / 1000.0;
        double cp = std::fmod(how->codePhase + behindS * how->doppler / kHzPerChipPerSecond, kCodeChips);
        if (cp < 0) cp += kCodeChips;
        codePhase = static_cast<float>(cp);
    }
    for (int32_t k = 0; k < kInitialPosFrames; ++k) {
        e.frames[k].seconds = times[k].seconds;
        e.frames[k].nanoseconds = times[k].nanoseconds;
        e.frames[k].timeSync = edgeMs;
        e.frames[k].doppler = how != nullptr ? how->doppler : 0.0f;
        e.frames[k].codePhase = codePhase;
    }
    list.count = static_cast<uint8_t>(std::max<int32_t>(list.count, index + 1));
    a.bitSyncRequiredMask.fetch_and(~Bit(pSlot->prn));
    Shared(a.initialPosCandidateMask).fetch_and(~Bit(pSlot->prn));
    return 1;
}

int32_t HowCorrelation(VlAgpsData* pData, FmStripJobSlot* pSlot, const uint8_t* pStrip, float edgeMs, void* pWorkPad,
                       uint32_t workPadSize)
{
    if (pData == nullptr || pSlot == nullptr || pStrip == nullptr || pWorkPad == nullptr) return -1;
    const int32_t index = static_cast<int32_t>(pSlot - pData->strips.slots);
    if (index < 0 || index >= FM_STRIP_SLOTS) return -1;
    const FmFrameSlotInfo info = FmFrameSlotInfoOf(pData, index);
    std::memset(pWorkPad, 0, workPadSize);
    // The HOW of the subframe that starts with the strip's next second
    // (anti-spoofing is on for every satellite).
    uint8_t predicted[VL_PREDICT_BUFFER_BYTES] = {};
    uint8_t valid = 0;
    const uint32_t tow = (pSlot->startTime.seconds + 1) % VL_LNAV_SECONDS_PER_WEEK;
    DataBitsGenerator(tow, 1, pSlot->prn, 0, nullptr, predicted, &valid);
    if (valid == 0) return kFailed;  // no subframe starts then: nothing to look for
    // pStrip holds the 2-ms samples the bit detection left from the bit
    // edge on: as many as its capture gave, never past the slot.
    const auto* end = &pSlot->blocks[0][0] + sizeof pSlot->blocks;
    if (pStrip < &pSlot->blocks[0][0] || pStrip >= end) return -1;
    const int32_t start = static_cast<int32_t>(pStrip - &pSlot->blocks[0][0]) / 2;
    const int32_t captured = std::min<int32_t>(static_cast<int32_t>(info.captureLengthMs), kSlotSamples);
    const int32_t decimated = std::max<int32_t>(0, (captured - start) / 2);
    const int32_t available = std::min<int32_t>(decimated, static_cast<int32_t>((end - pStrip) / 2));
    // The strip's first 3072 ms from its edge, in 2-ms steps.
    const int32_t searched =
        std::min(available, std::max<int32_t>(0, static_cast<int32_t>((FM_FRAME_BIT_SYNC_MS - edgeMs) / 2.0f)));
    if (searched < VL_HOWC_POINTS) return VL_HOWC_ERR_SHORT;
    float peak = 0.0f;
    float timeMs = 0.0f;
    float frequency = 0.0f;
    float grade = 0.0f;
    int8_t channel = 0;
    const int32_t rc = HOW_Correlation(pWorkPad, workPadSize, reinterpret_cast<const ComplexS8*>(pStrip), 0, 1, 1,
                                       searched, 2, predicted, 0, 0.0f, std::max(info.snr, kCorrelationThreshold),
                                       &peak, &timeMs, &frequency, &grade, nullptr, &channel);
    if (rc < 0) return rc;
    int16_t howIndex = 0;
    if (FmHowCorrelationIndex(edgeMs, timeMs, &howIndex)) {
        InitialPositionBitSyncUpdate(pData, pSlot, edgeMs, howIndex, RestNs(info));
    }
    return rc;
}

int32_t HowValidation(VlAgpsData* pData, void* pWorkPad, uint32_t workPadSize, uint8_t prn, const AgpsTime* pStripTime,
                      int16_t howIndex, uint8_t howKnown, int32_t bitCount)
{
    if (pData == nullptr || pWorkPad == nullptr || pStripTime == nullptr || !ValidPrn(prn)) return -1;
    if ((gState.howValidationMask.load() & Bit(prn)) != 0) return 0;
    if (gState.diffBits == nullptr || workPadSize < sizeof(SvDataWorkArea)) return -1;
    const NcfixBitMerge thresholds = Thresholds(pData);
    const uint32_t tow = (pStripTime->seconds + 1) % VL_LNAV_SECONDS_PER_WEEK;
    int32_t offset = kHowSearchFirstBit;
    int32_t tries = kHowSearchTries;
    if (howKnown != 0) {
        offset = howIndex + 28 - (howKnown != 1 ? 2 : 0);
        tries = 1;
    }
    uint8_t lowest = kHowStartQuality;
    for (int32_t i = 0; i < tries; ++i, ++offset) {
        const int32_t count = bitCount - offset;
        if (offset < 0 || count <= 0) break;
        std::memset(pWorkPad, 0, sizeof(SvDataWorkArea));
        AgpsTime t{};
        int16_t position = 0;
        uint8_t quality = kHowStartQuality;
        const int32_t rc =
            VLExtractHOWWordOnly(static_cast<SvDataWorkArea*>(pWorkPad), &thresholds, tow, count,
                                 gState.diffBits + offset, gState.dataBits + offset, &t, &position, &quality);
        if (rc >= 0) return 0;
        lowest = std::min(lowest, quality);
        if (lowest < FM_HOW_VALIDATION_MIN_QUALITY) return 0;
    }
    gState.howValidationCount.fetch_add(1);
    gState.howValidationMask.fetch_or(Bit(prn));
    return 0;
}

int32_t GetInitialPositinJobIndex(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    VlAutonomousRegion& a = *VlAutonomousOf(pData);
    for (uint32_t i = 0; i < FM_INITIAL_POSITION_JOBS; ++i) {
        VlJob& job = a.initialPositionJobs[i];
        if (job.state.load() != VL_JOB_STATE_FREE) continue;
        job.id = 0;
        job.type = 0;
        job.priority = 0;
        job.cancel = 0;
        a.initialPositionJobSets[i] = RawResults{};
        return static_cast<int32_t>(i);
    }
    return -1;
}

int32_t SendInitialPositionJob(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    const int32_t index = GetInitialPositinJobIndex(p);
    if (index < 0) return previousResult;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    {
        VlAgpsLockScope lock(p->maintenanceSnapResultsLock);
        a.initialPositionJobSets[index] = p->search.bestResults;
    }
    VlJob& job = a.initialPositionJobs[index];
    job.type = FM_JOB_INITIAL_POSITION;
    job.priority = FM_FRAME_JOB_WORD;
    job.cancel = 0;
    job.state = VL_JOB_STATE_QUEUED;
    if (VlJobsExecutorAdd(p->jobe, &job) < 0) job.state = VL_JOB_STATE_FREE;
    return previousResult;
}

int32_t DownloadSubFrameProcessJobs(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlLogFlushResume();
    for (int32_t i = 0; i < FM_STRIP_SLOTS; ++i) {
        FmStripJobSlot& slot = p->strips.slots[i];
        if (VlAutonomousOf(p)->stripSubframe[i] > 4 || slot.job.state.load() != FM_STRIP_SLOT_CLAIMED) continue;
        // A download strip starts with its capture; what a HOW strip of the
        // same slot was read from must not carry over.
        gState.slots[i] = FmFrameSlotTiming{};
        Post(p, slot, FM_JOB_FRAME);
    }
    return previousResult;
}

// Where job 12 starts reading a HOW capture's strip (ms from its first
// sample): at the start the download captures are timed to, 0.04 s before
// the subframe the time synchronisation decoded (a whole number of 6-s
// subframes after the whole-ms offset to the predicted start). The strip
// then holds that subframe as a subframe-1 capture does, so its bit edge,
// HOW position and strip second count as in the download captures. The
// decoded TLM (position p as the word reader counts, the detector's bit
// p + 1) starts edge + (p + 1) x 20 ms in.
int32_t SubframeStartMs(const VlAutonomousRegion& a, uint8_t prn, int32_t gridMs)
{
    constexpr int32_t kSubframeMs = 6000;
    int32_t index = a.firstHowBitIndex;
    float edgeMs = 0.0f;
    for (const TimeSyncSatSlot& t : a.timeSync) {
        if (t.prn != prn) continue;
        if (t.howBitIndex >= 0) index = t.howBitIndex;
        edgeMs = t.firstBitDeltaMs;
    }
    if (index < 0 || gridMs < 0) return 0;
    const int32_t tlmMs = static_cast<int32_t>(std::lround(edgeMs)) + (index + 1) * kMsPerBit;
    int32_t ms = gridMs % kSubframeMs;
    while (ms + kSubframeMs <= tlmMs) ms += kSubframeMs;
    // A subframe that began before the strip: read it from the start.
    return ms <= tlmMs ? ms : 0;
}

int32_t SubFrameSendJobs(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    int32_t rc = 0;
    if (a.howFrameReady.load() != 0 && a.timeSynchronized.load() != 0) {
        FmSnapRequest& r = p->snapRequest;
        r.snapKind = 1;
        r.geometry.corr.timeSampleMs = 1;
        r.sampleSize = 1;
        r.phaseOffset = FM_FRAME_DOWNLOAD_LEAD_S;
        r.blockLength = FM_FRAME_DOWNLOAD_BLOCK_MS;
        r.gridPeriod = FM_FRAME_DOWNLOAD_ALIGNMENT;
        r.normalisation = 0;
        gState.detectionLengthMs = FM_FRAME_DOWNLOAD_DETECTION_MS;
        gState.blockStepMs = FM_FRAME_DOWNLOAD_BLOCK_MS;
        // The snap service's reference, which the time synchronisation set to
        // the HOW capture's start in GPS time (the request still holds the
        // engine clock's stamp until the results are re-based).
        const VlHardwareTimeRef old = p->service.captureStart.first;
        gState.oldReference = old;
        VlHardwareTimeRef predicted = old;
        gState.offsetWholeMs = 0;
        gState.offsetRestMs = 0.0f;
        // The lead is the start offset of the download captures' grid (6n -
        // 0.04 s), no margin: the first such start after the HOW capture's.
        if (VlHardwarePredicteSnapStart(p->hardware, &old, FM_FRAME_DOWNLOAD_ALIGNMENT, FM_FRAME_DOWNLOAD_LEAD_S, 0.0,
                                        &predicted) >= 0) {
            const AgpsTime from = GpsOf(old);
            const AgpsTime to = GpsOf(predicted);
            double seconds = 0.0;
            VlTimeDiffDouble(&to, &from, &seconds);
            const double ms = seconds * 1000.0 - static_cast<double>(r.agcTimeMs);
            const double whole = std::floor(ms);
            gState.offsetWholeMs = static_cast<int32_t>(whole);
            gState.offsetRestMs = static_cast<float>(ms - whole);
            uint64_t ticks = old.ticks;
            if (VlHardwareTimeHwAdd(p->hardware, &ticks, seconds, r.clockDrift + r.additionalDrift) >= 0)
                predicted.ticks = ticks;
            // The snap service times the next captures from here: in GPS
            // time now, not on the engine's own clock.
            p->service.captureStart.first = predicted;
            VlLockHandle lock = p->service.timeLock;
            if (lock != nullptr) VlLock(lock);
            p->engineTime = predicted;
            if (lock != nullptr) VlLockRelease(lock);
        }
        // A new time: what the jobs of an earlier run learnt of the frames.
        for (std::atomic<uint32_t>& w : gState.tlmWordByPrn) w = 0;
        gState.howValidationMask = 0;
        gState.howValidationCount = 0;
        for (HowMergeRecord& m : gState.howMerge) m = HowMergeRecord{};
        for (FmInitialPosEntry& e : gState.candidates) e = FmInitialPosEntry{};
        const VlFindHowState& how = *VlFindHowOf(p);
        for (int32_t i = 0; i < FM_STRIP_SLOTS; ++i) {
            FmStripJobSlot& slot = p->strips.slots[i];
            if (slot.job.state.load() == VL_JOB_STATE_FREE || slot.prn == 0 || slot.prn == r.noiseReferencePrn)
                continue;
            if (slot.job.state.load() != FM_STRIP_SLOT_CLAIMED) continue;
            FmFrameSlotTiming& timing = gState.slots[i];
            const FmHowStripInfo& saved = how.strips[i];
            const int32_t offsetMs = SubframeStartMs(a, slot.prn, gState.offsetWholeMs);
            a.stripSubframe[i] = Shared(a.frameNumber).load();
            a.stripCaptureMs[i] = std::min<uint32_t>(saved.blockCount * FM_HOW_BLOCK_STEP_MS, kSlotSamples);
            // The strip time is that of its first sample read.
            slot.startTime = GpsOf(old);
            VlTimeAdd(&slot.startTime, offsetMs / 1000.0);
            timing.firstBlockTime = GpsOf(r.startStamp);
            VlTimeAdd(&timing.firstBlockTime, saved.firstBlockTimeMs / 1000.0);
            timing.wholeMsOffset = gState.offsetWholeMs;
            timing.restMs = gState.offsetRestMs;
            timing.sampleOffset = offsetMs;
            rc = Post(p, slot, FM_JOB_FRAME_IN_TIME_SYNC);
        }
    }
    for (FmStripJobSlot& slot : p->strips.slots) {
        if (slot.job.state.load() != FM_STRIP_SLOT_CLAIMED) continue;
        if (ValidPrn(slot.prn)) a.bitSyncRequiredMask.fetch_or(Bit(slot.prn));
        slot.prn = 0;
        slot.job.state = VL_JOB_STATE_FREE;
    }
    if (p->jobe != nullptr) VlJobsExecutorCancelJobs(p->jobe, FM_JOB_DETECT_HOW);
    CountQueued(p);
    return rc;
}

int32_t vlmodes::HandleFrameInTimeSync(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize)
{
    JobFrame f{};
    if (!Open(pContext, pJob, &f)) return -1;
    if (JobCancelled(f)) return 0;
    if (pWorkPad == nullptr || workPadSize < static_cast<uint32_t>(BitSync_MemSize())) return -1;
    VlAgpsData* p = f.p;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    FmStripJobSlot& slot = *f.slot;
    const FmFrameSlotInfo& info = f.info;
    const uint8_t prn = f.prn;
    float edge = FindEdge(slot, info, pWorkPad) - info.timing.restMs;
    while (edge < 0.0f) edge += kMsPerBit;
    const bool early = info.earlyBlocks >= FM_FRAME_EARLY_BLOCKS_MIN;
    if (JobCancelled(f)) return 0;
    if (early) StoreBitSync(a, prn, edge, slot.startTime);
    if ((Shared(a.bitSynchronisedMask).load() & Bit(prn)) == 0) return 0;
    const int32_t rounded = gState.roundedEdgeByPrn[prn - 1];
    if (HandleFrameMemoryAllocate(p, FM_FRAME_SYNC_BITS) < 0) {
        HandleFrameMemoryFree(p);
        return 0;
    }
    const uint32_t ephemerisState = a.autonomousEphemerisState.load();
    const bool short_ =
        info.subframeIndex == 3 || info.subframeIndex == 4 || ephemerisState == FM_AUTO_EPH_THREE_WITH_EPHEMERIS;
    const int32_t count =
        DetectBits(p, slot, info, rounded, short_ ? FM_FRAME_SHORT_DETECT_MS : FM_FRAME_LONG_DETECT_MS,
                   FM_FRAME_SYNC_BITS, pWorkPad, workPadSize);
    if (early) HowCorrelation(p, &slot, DecimatedFrom(slot, info, rounded), edge, pWorkPad, workPadSize);
    if (JobCancelled(f)) {
        HandleFrameMemoryFree(p);
        return 0;
    }
    const int32_t subframe = info.subframeIndex;
    int16_t howIndex = 0;
    bool howOk = false;
    if (count > 0) howOk = FindHow(p, prn, slot.startTime, count, pWorkPad, workPadSize, &howIndex) >= 0;
    if (!howOk) {
        SetDone(a, subframe, prn, false);
    } else if (!JobCancelled(f)) {
        Shared(a.howKnownMask).fetch_or(Bit(prn));
        a.howIndexByPrn[prn - 1] = howIndex;
        if (early) InitialPositionBitSyncUpdate(p, &slot, edge, howIndex, RestNs(info));
    }
    if (count > 0)
        HowValidation(p, pWorkPad, workPadSize, prn, &slot.startTime, a.howIndexByPrn[prn - 1],
                      (Shared(a.howKnownMask).load() & Bit(prn)) != 0 ? 1 : 0, count);
    if (subframe > 2 || ephemerisState == FM_AUTO_EPH_THREE_WITH_EPHEMERIS || !howOk || JobCancelled(f)) {
        HandleFrameMemoryFree(p);
        return 0;
    }
    const int32_t start = howIndex + kHowToTlm;
    ExtractTlm(prn, start, count);
    int16_t mergedStart = INT16_MIN;
    Merge(p, slot, rounded, prn, subframe, start, count, true, pWorkPad, workPadSize, &mergedStart);
    if (mergedStart != INT16_MIN && (Shared(a.howKnownMask).load() & Bit(prn)) == 0) {
        Shared(a.howKnownMask).fetch_or(Bit(prn));
        a.howIndexByPrn[prn - 1] = static_cast<int16_t>(mergedStart - kHowToTlm);
    }
    HandleFrameMemoryFree(p);
    return 0;
}

int32_t vlmodes::HandleFrame(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize)
{
    JobFrame f{};
    if (!Open(pContext, pJob, &f)) return -1;
    if (JobCancelled(f)) return 0;
    if (pWorkPad == nullptr || workPadSize < static_cast<uint32_t>(BitSync_MemSize())) return -1;
    VlAgpsData* p = f.p;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    FmStripJobSlot& slot = *f.slot;
    const FmFrameSlotInfo& info = f.info;
    const uint8_t prn = f.prn;
    const float found = FindEdge(slot, info, pWorkPad);
    const bool early = info.earlyBlocks >= FM_FRAME_EARLY_BLOCKS_MIN;
    if (JobCancelled(f)) return 0;
    if (!early && (Shared(a.bitSynchronisedMask).load() & Bit(prn)) == 0) return 0;
    if (early) StoreBitSync(a, prn, found, slot.startTime);
    const float edge = a.bitEdgeByPrn[prn - 1];
    const int32_t rounded = gState.roundedEdgeByPrn[prn - 1];
    if (HandleFrameMemoryAllocate(p, FM_FRAME_BITS) < 0) {
        HandleFrameMemoryFree(p);
        return 0;
    }
    const int32_t count = DetectBits(p, slot, info, rounded, static_cast<int32_t>(info.captureLengthMs), FM_FRAME_BITS,
                                     pWorkPad, workPadSize);
    if (JobCancelled(f) || count <= 0) {
        HandleFrameMemoryFree(p);
        return 0;
    }
    const int32_t subframe = info.subframeIndex;
    bool howKnown = (Shared(a.howKnownMask).load() & Bit(prn)) != 0;
    int32_t start = 0;
    int32_t result = 0;
    if (subframe >= 1 && subframe <= 3) {
        start = howKnown ? a.howIndexByPrn[prn - 1] - 31 : kDefaultSubframeStart;
    } else {
        if (early) HowCorrelation(p, &slot, DecimatedFrom(slot, info, rounded), edge, pWorkPad, workPadSize);
        if (!howKnown) {
            int16_t index = 0;
            const int32_t rc = FindHow(p, prn, slot.startTime, count, pWorkPad, workPadSize, &index);
            if (rc < 0 || index == 0) {
                // Not found, or too late in the strip to be used.
                a.howIndexByPrn[prn - 1] = 0;
                result = kFailed;
                if (rc < 0) SetDone(a, subframe, prn, false);
            } else if (!JobCancelled(f)) {
                a.howIndexByPrn[prn - 1] = index;
                Shared(a.howKnownMask).fetch_or(Bit(prn));
                howKnown = true;
            }
        }
        start = howKnown ? a.howIndexByPrn[prn - 1] + kHowToTlm : kDefaultFirstStart;
        ExtractTlm(prn, start, count);
        HowValidation(p, pWorkPad, workPadSize, prn, &slot.startTime, a.howIndexByPrn[prn - 1], howKnown ? 1 : 0,
                      count);
    }
    if (howKnown && early) InitialPositionBitSyncUpdate(p, &slot, edge, a.howIndexByPrn[prn - 1], 0);
    if (subframe > 2 || IsDone(a, subframe, prn) || JobCancelled(f)) {
        HandleFrameMemoryFree(p);
        return result;
    }
    int16_t mergedStart = INT16_MIN;
    const uint8_t missing =
        Merge(p, slot, rounded, prn, subframe, start, count, howKnown, pWorkPad, workPadSize, &mergedStart);
    if (mergedStart != INT16_MIN && !howKnown) {
        Shared(a.howKnownMask).fetch_or(Bit(prn));
        a.howIndexByPrn[prn - 1] = static_cast<int16_t>(mergedStart + 31 - (subframe == 0 ? 61 : 0));
    }
    if (missing == 0) result = StoreEphemeris(p, slot, prn);
    HandleFrameMemoryFree(p);
    return result;
}

namespace {
const VlStateMachineState kSendJobsStates[] = {
    VlHandlerState(SubFrameSendJobs, "SubFrameSendJobs"),
    VlHandlerState(SendInitialPositionJob, "SendInitialPositionJob"),
};
}  // namespace

const VlStateMachine kVlSendJobsToProcessMachine = {
    .name = "SendJobsToProcessSM", .pStates = kSendJobsStates, .numStates = 2};
