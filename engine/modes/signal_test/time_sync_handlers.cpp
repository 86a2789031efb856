/*
 * Turns correlator strips of a long capture into GPS time, through steps and branch conditions
 * that share the engine record and one static region. While blocks arrive, the strip gate holding
 * a satellite's code phase is appended to that satellite's slot. Decoding then goes slot by slot:
 * bit edge, start of the bit stream, bit changes, HOW, candidate for the capture's start time. A
 * step reads what the previous one left in the region, so this order matters. Two agreeing
 * candidates set the engine clock. Conditions return 1 to enter; steps report failure as a
 * negative code, and cancellation travels down the chain.
 */
#include "engine/modes/signal_test/time_sync_handlers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/acquisition/bit_detect.h"
#include "engine/acquisition/bit_sync.h"
#include "engine/acquisition/lnav_words.h"
#include "engine/acquisition/strip_cut.h"
#include "engine/core/engine_messages.h"
#include "engine/core/engine_time.h"
#include "engine/core/nav_fix_call.h"
#include "engine/core/priority_manager.h"
#include "engine/core/snap_service.h"
#include "engine/core/strip_slots.h"
#include "engine/hardware/snap.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/signal_test/signal_test_mode.h"
#include "engine/modes/tracking/tracking_aiming.h"
#include "engine/runtime/history.h"
#include "engine/runtime/jobs_executor.h"
#include "engine/runtime/log.h"

namespace {

// Cancelled() also accepts this code as input, so once one step returns it the following steps
// that make the check return it too, even if the cancel flag has been cleared meanwhile.
constexpr int32_t kCancelled = -22;
constexpr int32_t kNone = -3;
constexpr int32_t kOutsideStrip = -8;
constexpr int32_t kNoStrip = -11;
constexpr int32_t kNoAgreement = -6;
constexpr uint8_t kCorrelatorStrips = 1;
constexpr uint8_t kRawSamples = 0;
constexpr uint16_t kRawSamplesPerMs = 1024;
constexpr uint32_t kSnapWaitMarginMs = 300;
constexpr uint32_t kPrnCount = 32;
constexpr uint32_t kPassBlockMs[] = {16, 64, 256};
constexpr uint32_t kFirstPassEmptyBlockMs = 64;
constexpr double kBitS = 0.020;
constexpr double kWeekS = 604800.0;
// Differences of week seconds larger than this are read as a week rollover between the two times,
// not as a real distance.
constexpr double kHalfWeekS = 302400.0;
constexpr uint32_t kPadHeader = 16;  // the detector's set-up word, kept aligned

// One region serves the whole process, whichever record is passed in. Entry i of its slots array
// belongs to entry i of the record's timeSync array, so the two must be claimed and cleared
// together.
VlTimeSyncRegion gRegion{};

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

bool Cancelled(const VlAgpsData* p, int32_t previousResult)
{
    return previousResult == kCancelled || p->modeCancel.load() == 1;
}

// Must pass before a PRN is used in a mask: the bit is prn - 1, so PRN 32 takes bit 31, while PRN
// 0 would shift by a negative count.
bool ValidPrn(uint8_t prn)
{
    return prn >= 1 && prn <= kPrnCount;
}

// Views the slot's blocks as one flat run of samples. Nothing is checked here; callers keep their
// indexes below FM_TS_STRIP_SAMPLES.
ComplexS8* SlotSamples(FmStripJobSlot& slot)
{
    return reinterpret_cast<ComplexS8*>(&slot.blocks[0][0]);
}

// An unset period of 0 counts as 1 ms, which also keeps the divisions by this value in
// BlockSamples and CopyTheBits defined.
int32_t SpanMs(const FmSnapRequest& r)
{
    return r.geometry.corr.timeSampleMs != 0 ? r.geometry.corr.timeSampleMs : 1;
}

// Samples a block adds to a strip: a 2 ms period gives half as many as a 1 ms period.
int32_t BlockSamples(const FmSnapRequest& r)
{
    return static_cast<int32_t>(FM_TS_SAMPLES_PER_BLOCK_MS) / SpanMs(r);
}

// The first of two adjacent channels that carry the PRN, -1 when none.
int32_t ChannelPair(const FmSnapRequest& r, uint8_t prn)
{
    // The channel count comes from the request, so it is cut to the array size. With a single
    // channel the loop body does not run and the result is -1.
    const int32_t n = std::min<int32_t>(r.channelCount, FM_SNAP_CHANNELS);
    for (int32_t c = 0; c + 1 < n; ++c) {
        // Just the low byte of the channel word is compared. For channels with PRNs 5, 5, 9, 9 a
        // search for 9 returns 2.
        if ((r.channels[c].prn & 0xFFu) == prn && (r.channels[c + 1].prn & 0xFFu) == prn) return c;
    }
    return -1;
}

// Looks for an existing slot first, so a PRN cannot take two. A PRN of 0 marks a free slot, hence
// the caller must pass a non-zero one. When nothing is found or free the result is null and pIndex
// is left untouched.
FmTimeSyncSatSlot* TimeSlotOf(VlAgpsData* p, uint8_t prn, bool claim, int32_t* pIndex)
{
    for (int32_t i = 0; i < FM_TIME_SYNC_SLOTS; ++i) {
        if (p->strips.timeSync[i].prn == prn) {
            *pIndex = i;
            return &p->strips.timeSync[i];
        }
    }
    if (!claim) return nullptr;
    for (int32_t i = 0; i < FM_TIME_SYNC_SLOTS; ++i) {
        FmTimeSyncSatSlot& s = p->strips.timeSync[i];
        if (s.prn == 0) {
            // Skipped by the decoding until enough blocks are saved.
            s = FmTimeSyncSatSlot{.prn = prn, .valid = 1, .counter = 0};
            // The words of the previous owner, such as its Doppler offset and bit edge, must not
            // leak into the new satellite's decoding.
            gRegion.slots[i] = VlTimeSyncSlotWords{};
            *pIndex = i;
            return &s;
        }
    }
    return nullptr;
}

// The strip slot of the PRN; at block 0 one is claimed for it.
FmStripJobSlot* StripOf(VlAgpsData* p, uint8_t prn, bool claim)
{
    int32_t index = GetJobIndex(&p->strips, prn, prn);
    if (index < 0 && claim) {
        // The second lookup uses key 0 to find an unowned slot; writing the PRN into it makes
        // later lookups by PRN succeed.
        index = GetJobIndex(&p->strips, prn, 0);
        if (index >= 0) p->strips.slots[index].prn = prn;
    }
    return index >= 0 ? &p->strips.slots[index] : nullptr;
}

// The channel of the pair whose window holds the code phase, and the gate.
bool BestGate(const FmSnapRequest& r, int32_t first, float codePhase, int32_t* pChannel, int32_t* pGate)
{
    const int32_t gates = r.geometry.corr.rangeGates;
    for (int32_t c = first; c <= first + 1; ++c) {
        const int32_t g = VlTimeSyncGate(r.channels[c].codePhase, codePhase, gates);
        if (g >= 0) {
            *pChannel = c;
            *pGate = g;
            return true;
        }
    }
    return false;
}

// The first found measurement of the PRN is taken; entries marked as not found are passed over
// even when their PRN matches.
const SVDataCoarse* Measured(const RawResults& set, uint8_t prn)
{
    for (uint32_t k = 0; k < std::min<uint32_t>(set.count, VL_RAW_RESULTS_MAX); ++k) {
        const SVDataCoarse& m = set.measurements[k];
        if (m.prn == prn && m.status != VL_MEASURE_NOT_FOUND) return &m;
    }
    return nullptr;
}

// The decoder's pad: the set-up word, the detector, the HOW decoder, the bit sync.
uint32_t DecoderPadBytes()
{
    return kPadHeader + VL_BITDETECT_MNG_MEM_SIZE + sizeof(SvDataWorkArea) + VL_BITSYNC_MEM_SIZE;
}
uint8_t* DetectorArea()
{
    return gRegion.pDecoderPad + kPadHeader;
}
SvDataWorkArea* HowArea()
{
    // The cast needs an aligned address, so the pad start, the header and the detector size
    // together must keep the alignment of SvDataWorkArea.
    return reinterpret_cast<SvDataWorkArea*>(DetectorArea() + VL_BITDETECT_MNG_MEM_SIZE);
}
uint8_t* BitSyncArea()
{
    return DetectorArea() + VL_BITDETECT_MNG_MEM_SIZE + sizeof(SvDataWorkArea);
}
// Has to hold before the area helpers are used, since they do plain pointer arithmetic on the pad.
bool DecoderReady()
{
    return gRegion.pDecoderPad != nullptr && gRegion.decoderPadSize >= DecoderPadBytes();
}

// The current slot and its strip; null when the slot has no satellite or strip.
FmStripJobSlot* CurrentStrip(VlAgpsData* p, FmTimeSyncSatSlot** ppSlot)
{
    // The index can equal the slot count after DecodingCond has refused a pass, so it is tested
    // before the array is touched. In that case ppSlot is not written; with a missing strip it is.
    if (gRegion.slotIndex >= FM_TIME_SYNC_SLOTS) return nullptr;
    FmTimeSyncSatSlot& s = p->strips.timeSync[gRegion.slotIndex];
    if (ppSlot != nullptr) *ppSlot = &s;
    return ValidPrn(s.prn) ? StripOf(p, s.prn, false) : nullptr;
}

}  // namespace

VlTimeSyncRegion* VlTimeSyncRegionOf(VlAgpsData* /*pData*/)
{
    return &gRegion;
}

void VlTimeSyncRegionReset()
{
    // Pointers in the region are borrowed from the work pad, the strip slots and the capture, so
    // zeroing them releases nothing. Until MainDecodingSMCond sets the pad again, DecoderReady is
    // false.
    std::memset(&gRegion, 0, sizeof gRegion);
}

// Gives the strip position of a code phase in a channel's window, or -1 outside it. Positions are
// half a chip apart, so the distance is doubled and rounded to the nearest integer.
int32_t VlTimeSyncGate(double channelCodePhase, double codePhase, int32_t gates)
{
    // Strip position p of a channel sits p/2 chips behind its code start.
    const double behind = VlAimWrapChips(channelCodePhase - codePhase);
    // A distance of 1.5 chips gives floor(3.5) = 3, and 1.7 chips gives floor(3.9) = 3. A phase
    // slightly ahead of the channel still fits: -0.2 gives floor(0.1) = 0, whereas -0.3 gives
    // floor(-0.1) = -1 and is rejected.
    const auto g = static_cast<int32_t>(std::floor(2.0 * behind + 0.5));
    return g >= 0 && g < gates ? g : -1;
}

// Carries the decoded time of week back to the start of the capture. Since satellites share one
// capture, their results should coincide, and AnalyzeResults relies on that when it compares them.
double VlTimeSyncFrameSeconds(uint32_t towSeconds, int16_t subframeBit, float stripOffsetMs, uint32_t agcMs)
{
    // Bits count 20 ms each, so a subframe found at bit 100 takes off 2 s and a bit edge at 7 ms
    // another 0.007 s. The AGC time before the strip is removed as well.
    double t = towSeconds + FM_TS_FRAME_TIME_LEAD_S - subframeBit * kBitS - stripOffsetMs / 1000.0 - agcMs / 1000.0;
    // Brings the time back into the week: -1.5 becomes 604798.5. One correction is made, so the
    // input must be less than a week out of range.
    if (t < 0.0) t += kWeekS;
    if (t >= kWeekS) t -= kWeekS;
    return t;
}

// Appends one block of a satellite's gate to its strip. A result of -1 means the input was
// unusable and nothing was written; the other negative codes concern single satellites, whose
// failure does not stop the rest. A later success does not clear such a code.
int32_t SaveBits(VlAgpsData* p, uint32_t blockIndex, const uint8_t* pCapture)
{
    if (p == nullptr || pCapture == nullptr) return -1;
    const FmSnapRequest& r = p->snapRequest;
    const RawResults& set = p->currentResults;
    const int32_t gates = r.geometry.corr.rangeGates;
    const int32_t channels = std::min<int32_t>(r.channelCount, FM_SNAP_CHANNELS);
    if (gates <= 0 || channels <= 0) return -1;
    const int32_t n = BlockSamples(r);
    int32_t result = 0;
    for (uint32_t k = 0; k < std::min<uint32_t>(set.count, VL_RAW_RESULTS_MAX); ++k) {
        const SVDataCoarse& m = set.measurements[k];
        if (m.status == VL_MEASURE_NOT_FOUND || !ValidPrn(m.prn)) continue;
        // Satellites whose HOW is already marked as done keep their strip as it is.
        if ((gRegion.howDoneMask & (1u << (m.prn - 1))) != 0) continue;
        const int32_t pair = ChannelPair(r, m.prn);
        if (pair < 0) continue;
        int32_t slotIndex = 0;
        // Slots are claimed at block 0 only. A satellite that first shows up in a later block has
        // no start of strip and is left out.
        FmTimeSyncSatSlot* ts = TimeSlotOf(p, m.prn, blockIndex == 0, &slotIndex);
        // The counter is the next block the strip expects. If block 2 is missed it stays at 2, so
        // blocks 3 and up are refused and the strip stays free of gaps. It also stops a second
        // measurement of the same PRN in one block.
        if (ts == nullptr || ts->counter != blockIndex) continue;
        FmStripJobSlot* strip = StripOf(p, m.prn, blockIndex == 0);
        if (strip == nullptr) {
            result = kNoStrip;
            continue;
        }
        // Computed in 64 bits, so a large block index cannot wrap around and slip past the bound
        // below.
        const int64_t first = static_cast<int64_t>(blockIndex) * n;
        if (first + n > FM_TS_STRIP_SAMPLES) {
            result = kOutsideStrip;
            continue;
        }
        int32_t channel = 0;
        int32_t gate = 0;
        if (!BestGate(r, pair, m.codePhase, &channel, &gate)) continue;
        if (blockIndex == 0) {
            // The residual left in the samples after the channel's own Doppler: 1250 Hz measured
            // against a channel at 1000 Hz gives 250 Hz. BitSync and the bit detector use it
            // later, so it has to be stored with the first block.
            gRegion.slots[slotIndex].dopplerOffsetHz = m.doppler - r.channels[pair].doppler;
            strip->dopplerCorrection = gRegion.slots[slotIndex].dopplerOffsetHz;
            strip->startTime = VlModeGpsTime(r.startStamp);
        }
        ComplexS8* out = SlotSamples(*strip) + first;
        for (int32_t t = 0; t < n; ++t) {
            // The chip writes Q, then I; the strip keeps I first as every reader of cut samples.
            const int32_t at = VlStripElementOffset(t, channel, gate, channels, gates);
            out[t] = ComplexS8{.re = static_cast<int8_t>(pCapture[at + 1]), .im = static_cast<int8_t>(pCapture[at])};
        }
        // Counted once the samples are in place. DetectTheBits takes the usable strip length from
        // this number.
        ++ts->counter;
    }
    return result;
}

int32_t SaveBitsOfCapture(VlAgpsData* p, uint32_t blockIndex)
{
    if (p == nullptr) return -1;
    // Without a buffer the null pointer goes on to SaveBits, which answers with -1.
    const void* capture = p->snapBufferVirtual != 0 ? VlHardwareDataPointer(p->snapBufferVirtual) : nullptr;
    return SaveBits(p, blockIndex, static_cast<const uint8_t*>(capture));
}

// Takes the first strip slot that holds a valid PRN and ignores the others. The quality from
// BitSync is not passed on, so a result of 0 says that a strip was evaluated, not that its edge is
// reliable.
int32_t BitEdgeOfFirstStrip(VlAgpsData* p, float* pOffsetMs)
{
    if (p == nullptr || pOffsetMs == nullptr) return -1;
    *pOffsetMs = 0.0f;
    if (p->workPad == nullptr || p->workPadSize < static_cast<uint32_t>(BitSync_MemSize())) return -1;
    constexpr int32_t kLengthMs = 1024;
    constexpr int32_t kStepMs = 2;
    for (FmStripJobSlot& slot : p->strips.slots) {
        if (!ValidPrn(slot.prn)) continue;
        int16_t quality = 0;
        *pOffsetMs = BitSync(SlotSamples(slot), 0, kStepMs, slot.dopplerCorrection, kLengthMs, kStepMs, p->workPad,
                             &quality);
        return 0;
    }
    return -1;
}

int32_t CheckAutonomousSatelliteValidation(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (gRegion.slotIndex >= FM_TIME_SYNC_SLOTS) return kNone;
    // Zero is the value that lets a slot through; a non-zero one yields kNone.
    return p->strips.timeSync[gRegion.slotIndex].valid != 0 ? kNone : 0;
}

// Finds where the first whole bit begins in the current strip, in ms. CopyTheBits and Decoding
// both depend on the stored value.
int32_t FindTheDeltaForTheFirstBit(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    FmStripJobSlot* strip = CurrentStrip(p, nullptr);
    if (strip == nullptr) return kNoStrip;
    if (!DecoderReady()) return VL_ERR_WORKPAD_EXHAUSTED;
    VlTimeSyncSlotWords& w = gRegion.slots[gRegion.slotIndex];
    int16_t quality = 0;
    // The strip's own sample period: a 1-ms strip read in 2-ms steps gives a wrong edge.
    w.firstBitDeltaMs =
        BitSync(SlotSamples(*strip), 0, 0, w.dopplerOffsetHz, static_cast<int32_t>(FM_TS_SAMPLES_PER_BLOCK_MS),
                SpanMs(p->snapRequest), BitSyncArea(), &quality);
    return 0;
}

// Moves no samples: it points pBits into the strip at the first bit edge, so the strip must stay
// unchanged until DetectTheBits has run.
int32_t CopyTheBits(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    FmStripJobSlot* strip = CurrentStrip(p, nullptr);
    if (strip == nullptr) return kNoStrip;
    const int32_t span = SpanMs(p->snapRequest);
    const VlTimeSyncSlotWords& w = gRegion.slots[gRegion.slotIndex];
    // Converts ms to samples: 7.4 ms is index 7 at a 1 ms period, and 3.7, rounded to 4, at 2 ms.
    gRegion.firstBitIndex = static_cast<int32_t>(std::lround(w.firstBitDeltaMs / span));
    gRegion.samplesPerBit = 20 / span;
    gRegion.workingBits = FM_TS_WORKING_BITS;
    // The clamp keeps the pointer inside the strip even if the edge came out negative or past the
    // end.
    gRegion.pBits = SlotSamples(*strip) + std::clamp(gRegion.firstBitIndex, 0, FM_TS_STRIP_SAMPLES - 1);
    return 0;
}

int32_t DetectTheBits(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    FmTimeSyncSatSlot* ts = nullptr;
    if (CurrentStrip(p, &ts) == nullptr || gRegion.pBits == nullptr) return kNoStrip;
    if (!DecoderReady()) return VL_ERR_WORKPAD_EXHAUSTED;
    const FmSnapRequest& r = p->snapRequest;
    const int32_t span = SpanMs(r);
    const int64_t saved = static_cast<int64_t>(ts->counter) * BlockSamples(r);
    // The saved blocks decide how much is valid. With no block counted, the capture length is used
    // instead.
    int64_t samples = ts->counter != 0 ? saved : static_cast<int64_t>(r.snapLength) / span;
    // Samples before the first bit edge are no longer ahead of pBits, so they are taken off;
    // otherwise the detector would read past the valid part.
    samples = std::min<int64_t>(samples, FM_TS_STRIP_SAMPLES) - std::max(gRegion.firstBitIndex, 0);
    // The detector writes one flag per bit; the region holds FM_TS_MAX_BITS.
    samples = std::min<int64_t>(samples, static_cast<int64_t>(FM_TS_MAX_BITS - 1) * gRegion.samplesPerBit);
    gRegion.bitSamples = static_cast<int32_t>(std::max<int64_t>(samples, 0));
    const BitDetectInput in{.pSamples = gRegion.pBits,
                            .count = gRegion.bitSamples,
                            .fallbackHz = gRegion.slots[gRegion.slotIndex].dopplerOffsetHz,
                            .samplesPerBit = gRegion.samplesPerBit};
    BitDetectOutput out{.valid = 0, .pFlags = gRegion.flags, .pConfidences = gRegion.confidences, .count = 0};
    const int32_t rc = BitDetectMngr(DetectorArea(), VL_BITDETECT_MNG_MEM_SIZE, &in, 1, &out);
    // A failed detection leaves no bits, so flags of an earlier satellite are not decoded as this
    // one's.
    gRegion.bitCount = rc >= 0 ? out.count : int16_t{0};
    return rc;
}

// Finds the HOW among the detected bits, checks it against the engine's own time and stores the
// capture start it implies. The PRN's bit in synchronisedMask is set at the very end, so a
// rejected HOW leaves no candidate.
int32_t Decoding(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    FmTimeSyncSatSlot* ts = nullptr;
    if (CurrentStrip(p, &ts) == nullptr) return kNoStrip;
    if (!DecoderReady()) return VL_ERR_WORKPAD_EXHAUSTED;
    const FmSnapRequest& r = p->snapRequest;
    const NcfixBitMerge thresholds{.qualityBitsNumber = p->thresholds.bitMergeQualityBits,
                                   .lowQualityBit = p->thresholds.bitMergeLowQualityBit};
    const AgpsTime start = VlModeGpsTime(r.startStamp);
    // Starts out as the capture time, because the extractor receives it by pointer and fills in
    // the decoded one.
    AgpsTime how = start;
    int16_t position = 0;
    uint8_t subframe = 0;
    uint8_t antiSpoof = 0;
    const int32_t rc = SpSvExtractHOW(HowArea(), &thresholds, gRegion.flags, gRegion.confidences, gRegion.bitCount,
                                      &how, &position, &subframe, &antiSpoof);
    if (rc < 0) return rc;
    // The detector's flag i marks the change from bit i to bit i + 1, the
    // decoder reads flag k as the change into bit k: the TLM found at k
    // begins with detected bit k + 1.
    const int16_t tlmBit = static_cast<int16_t>(position + 1);
    VlTimeSyncSlotWords& w = gRegion.slots[gRegion.slotIndex];
    // The engine's own idea of the subframe start: it may be off by a few frames only.
    const double expected = start.seconds + start.nanoseconds * 1e-9 + tlmBit * kBitS + w.firstBitDeltaMs / 1000.0;
    // The difference is counted in subframes of 6 s, and a week has 100800 of them. With 604797
    // expected and 3 decoded, off is -100799, and adding 100800 gives 1, the true distance over
    // the rollover.
    double off = (static_cast<double>(how.seconds) - expected) / 6.0;
    if (off > kHalfWeekS / 6.0) off -= kWeekS / 6.0;
    if (off < -kHalfWeekS / 6.0) off += kWeekS / 6.0;
    if (std::fabs(std::round(off)) > FM_TS_FRAME_TOLERANCE) return kNone;
    // The AGC time counts only if AGC was switched on for the capture.
    const uint32_t agcMs = p->agcByte != 0 ? r.agcTimeMs : 0;
    const double t = VlTimeSyncFrameSeconds(how.seconds, tlmBit, w.firstBitDeltaMs, agcMs);
    const double whole = std::floor(t);
    // The week stays 0 here; AnalyzeResults derives it from the start stamp once two candidates
    // agree.
    w.frameTime = AgpsTime{.week = 0,
                           .seconds = static_cast<uint32_t>(whole),
                           .nanoseconds = static_cast<uint32_t>(std::lround((t - whole) * 1e9) % 1000000000)};
    gRegion.synchronisedMask |= 1u << (ts->prn - 1);
    return 0;
}

// Adds the slot's frame time to the candidates if Decoding marked its PRN. Without this test a
// slot that failed would contribute a stale or zero time.
int32_t SaveResults(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    if (gRegion.slotIndex >= FM_TIME_SYNC_SLOTS) return kNone;
    const FmTimeSyncSatSlot& ts = p->strips.timeSync[gRegion.slotIndex];
    if (!ValidPrn(ts.prn) || (gRegion.synchronisedMask & (1u << (ts.prn - 1))) == 0) return kNone;
    if (gRegion.candidateCount >= FM_TIME_SYNC_SLOTS) return kNone;
    gRegion.candidates[gRegion.candidateCount++] = gRegion.slots[gRegion.slotIndex].frameTime;
    return 0;
}

// Prepares a decoding run. Masks and candidates are cleared, so agreement must come from this run
// alone, while the saved strips stay and can be decoded again when they have grown.
int32_t MainDecodingInitilize(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    if (!DecoderReady()) return VL_ERR_WORKPAD_EXHAUSTED;
    const int32_t rc = BitDetectInit(gRegion.pDecoderPad);
    if (rc < 0) return rc;
    gRegion.pBits = nullptr;
    gRegion.bitCount = 0;
    gRegion.slotIndex = 0;
    gRegion.synchronisedMask = 0;
    gRegion.candidateCount = 0;
    return 0;
}

// Refuses a run while another is marked as running or once the time is known. On entry it lends
// the work pad to the decoder, which must happen before MainDecodingInitilize.
int32_t MainDecodingSMCond(void*, void* pContext, int32_t, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || Cancelled(p, previousResult)) return 0;
    if (gRegion.decodingRunning != 0 || gRegion.timeSynced != 0) return 0;
    gRegion.pDecoderPad = p->workPad;
    // A missing pad gives size 0, which the later steps report as an exhausted work pad.
    gRegion.decoderPadSize = p->workPad != nullptr ? std::min(p->workPadRemaining, p->workPadSize) : 0;
    return 1;
}

int32_t DecodingCond(void*, void* pContext, int32_t jumpCount, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || Cancelled(p, previousResult) || jumpCount < 0) return 0;
    // Stored before the limit is tested, so the index may end up one past the last slot; users of
    // slotIndex check its range for that reason.
    gRegion.slotIndex = static_cast<uint16_t>(jumpCount);
    // With 3 channels this gives 2, so slots 0 and 1 are the most that can be visited.
    const int32_t satellites = static_cast<int32_t>(p->snapRequest.channelCount) - 1;
    // Never past the four slots, whatever the channel count.
    const int32_t limit = std::min({satellites, static_cast<int32_t>(FM_TS_DECODING_SLOTS), FM_TIME_SYNC_SLOTS});
    return jumpCount < limit ? 1 : 0;
}

// Looks for two candidates within FM_TS_AGREEMENT_S of each other and takes their mean as the
// capture start. One satellite alone cannot set the time.
int32_t AnalyzeResults(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    auto seconds = [](const AgpsTime& t) { return t.seconds + t.nanoseconds * 1e-9; };
    const uint32_t n = std::min<uint32_t>(gRegion.candidateCount, FM_TIME_SYNC_SLOTS);
    double mean = -1.0;
    // The first agreeing pair ends the search, as mean is then no longer negative; further
    // candidates are not averaged in.
    for (uint32_t i = 0; i < n && mean < 0.0; ++i) {
        for (uint32_t j = i + 1; j < n; ++j) {
            double a = seconds(gRegion.candidates[i]);
            double b = seconds(gRegion.candidates[j]);
            if (b - a > kHalfWeekS) b -= kWeekS;
            // Across the week end, 604799.98 and 0.00 become -0.02 and 0.00. Their mean of -0.01
            // is then lifted to 604799.99.
            if (a - b > kHalfWeekS) a -= kWeekS;
            if (std::fabs(a - b) <= FM_TS_AGREEMENT_S) {
                mean = (a + b) * 0.5;
                if (mean < 0.0) mean += kWeekS;
                break;
            }
        }
    }
    if (mean < 0.0) return kNoAgreement;
    const VlHardwareTimeRef& start = p->snapRequest.startStamp;
    int32_t week = start.week;
    // Candidates carry no week, so it comes from the start stamp. If the stamp reads 2 s and the
    // mean 604799 s, the mean belongs to the week before; the reverse case belongs to the week
    // after.
    if (mean - start.seconds > kHalfWeekS) --week;
    if (static_cast<double>(start.seconds) - mean > kHalfWeekS) ++week;
    const double whole = std::floor(mean);
    // Rounding can reach a full second, and the cap keeps the field below 1e9 without a carry into
    // the seconds.
    const uint32_t ns = static_cast<uint32_t>(std::min(std::lround((mean - whole) * 1e9), 999999999L));
    const AgpsTime t{.week = static_cast<uint16_t>(week), .seconds = static_cast<uint32_t>(whole), .nanoseconds = ns};
    VlSignalTestStateOf(p)->referenceTime = t;
    VlModeRecordOf(p)->latestHardwareTime = t;
    // Copying the start stamp keeps its other hardware fields and replaces just the time, which
    // ties the decoded time to the hardware reading at capture start.
    VlHardwareTimeRef ref = start;
    ref.week = t.week;
    ref.seconds = t.seconds;
    ref.nanoseconds = t.nanoseconds;
    // The time is the capture start's, seconds ago: the engine clock is set
    // to what the hardware reads now against it.
    VlHardwareTimeRef now{};
    const int32_t hw = gVlModeSeams->getHardwareTime(p, &ref, &now);
    if (hw >= 0) {
        const AgpsTime current = VlModeGpsTime(now);
        VlTimeSystemSet(&current, 1);
        if (p->updateSystemTime != 0) VlTimeSystemUpdate();
    } else {
        VL_LOG(VLLOG_WARNING, VLLOG_SUBSYS_FM, "hardware time %d: the engine clock is left", hw);
    }
    const int32_t rc = UpdateCalibrationTimeMS(p, ref, FM_TS_UNCERTAINTY_MS);
    // Set even if the hardware time or the calibration failed. From here on MainDecodingSMCond
    // starts no further run.
    gRegion.timeSynced = 1;
    VlAgpsSendStatus(p, "TS");
    return rc;
}

int32_t FindHowPrepareSnap(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    FmSetBasePriority(p, p->basePriority[0]);
    if (p->threadFm != nullptr) {
        VlThreadSlotPeriodSet(p->threadFm, FM_TS_FM_SLOT_PERIOD);
        FmDpmStop(p, p->threadFm);
    }
    FmSnapRequest& r = p->snapRequest;
    r.snapKind = kCorrelatorStrips;
    r.snapLength = FM_TS_HOW_SNAP_MS;
    // FmWaitSnapCompletionEnvelope builds its timeout from this word, so the two must stay in
    // step.
    r.modeWords[1] = FM_TS_HOW_SECOND_LENGTH;
    r.blockLength = FM_TS_HOW_BLOCK_MS;
    gRegion.blockLengthMs = FM_TS_HOW_BLOCK_MS;
    // With 1 ms samples a bit has 20 of them and BitSync steps by 1 ms.
    r.geometry.corr.timeSampleMs = 1;
    r.repetition = 1;
    r.sampleSize = 1;
    r.normalisation = 0;
    r.phaseOffset = FM_TS_START_OFFSET_S;
    return 0;
}

int32_t FmWaitSnapCompletionEnvelope(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    // A word of 1000 with a start delay of 200 waits 1500 ms: both times plus the fixed margin.
    const uint32_t timeout = p->snapRequest.modeWords[1] + p->snapStartDelayMs + kSnapWaitMarginMs;
    uint32_t address = 0;
    const int32_t rc = FmWaitSnapCompletion(p, timeout, &address, &p->snapRequest, p->blockCounter);
    // Cleared on failure, so SaveBits reports -1 instead of reading the strip of an earlier block.
    gRegion.blockStrip =
        rc >= 0 && address != 0 ? static_cast<const uint8_t*>(VlHardwareDataPointer(address)) : nullptr;
    return rc;
}

// Saves the block with the nearest gate first, then tries to replace those samples with a finer
// cut. The cut is optional: where it cannot be made, the saved gate remains.
int32_t SaveBitsEnvelope(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    const uint32_t block = p->blockCounter;
    const int32_t rc = SaveBits(p, block, gRegion.blockStrip);
    if (rc == -1) return rc;
    const FmSnapRequest& r = p->snapRequest;
    const int32_t channels = std::min<int32_t>(r.channelCount, FM_SNAP_CHANNELS);
    const int32_t n = BlockSamples(r);
    const int64_t first = static_cast<int64_t>(block) * n;
    const uint32_t pad = p->workPad != nullptr ? std::min(p->workPadRemaining, p->workPadSize) : 0;
    for (int32_t c = 0; c + 1 < channels; ++c) {
        const uint8_t prn = static_cast<uint8_t>(r.channels[c].prn & 0xFFu);
        // A PRN is handled at the first channel of its pair; the second channel fails this test.
        if (!ValidPrn(prn) || ChannelPair(r, prn) != c) continue;
        FmStripJobSlot* strip = StripOf(p, prn, false);
        const SVDataCoarse* m = Measured(p->currentResults, prn);
        int32_t channel = 0;
        int32_t gate = 0;
        if (strip == nullptr || m == nullptr || first + n > FM_TS_STRIP_SAMPLES ||
            !BestGate(r, c, m->codePhase, &channel, &gate))
            continue;
        ComplexS8* out = SlotSamples(*strip) + first;
        // Limited to one block, so the copy cannot run into the next block's samples.
        const int32_t cutSamples = std::min(VlCutBlockSamples(static_cast<int32_t>(r.snapLength), SpanMs(r)), n);
        if (cutSamples <= 0 || p->workPad == nullptr) continue;
        // The cut goes to the pad's end first: a failed cut leaves the saved gate's samples.
        const uint32_t outBytes = static_cast<uint32_t>(cutSamples) * sizeof(ComplexS8);
        // The output sits at the pad's end and the cutter works in the space before it. With 10000
        // bytes and 2000 of output, the cut starts at 8000 and 8000 bytes remain for the work.
        if (pad < outBytes + CutStripMngr_MemSize()) continue;
        auto* cut = reinterpret_cast<ComplexS8*>(p->workPad + pad - outBytes);
        const int32_t cutRc = CutStripMngr(p->workPad, pad - outBytes, cut, &r.channels[channel], m, gRegion.blockStrip,
                                           r.geometry.corr.rangeGates, channels, static_cast<int32_t>(r.snapLength),
                                           static_cast<int32_t>(block), 0, SpanMs(r), SpanMs(r), channel);
        if (cutRc >= 0) std::memcpy(out, cut, outBytes);
    }
    return rc;
}

int32_t VlAgpsHandleResultsEnvelope(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    const uint8_t fresh = VlModeRecordOf(p)->autonomousFreshSearch;
    // Inverts the setting: 0 gives 1 and 1 gives 0. Values of 2 and above give 0.
    const uint8_t flag = fresh < 2 ? static_cast<uint8_t>(1 - fresh) : uint8_t{0};
    return VlAgpsHandleResults(p, &p->currentResults, &p->currentFix, &p->snapRequest.aiding, flag);
}

int32_t IncreaseDownloadedCounter(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    // Must follow the saving of the block, since the counter is both the block to wait for and its
    // place in the strip.
    ++p->blockCounter;
    return 0;
}

int32_t SaveCodePhaseDataCond(void*, void* pContext, int32_t jumpCount, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || Cancelled(p, previousResult)) return 0;
    return jumpCount < static_cast<int32_t>(FM_TS_SAVE_BLOCKS) ? 1 : 0;
}

int32_t SendAdditionNcfixSMCond(void*, void* pContext, int32_t, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || Cancelled(p, previousResult)) return 0;
    if (p->currentResults.count > FM_TS_ADDITION_MAX_SETS) return 0;
    // The additional search's job is built from these lengths.
    gRegion.keptSnapLength = p->snapRequest.snapLength;
    gRegion.keptBlockLength = p->snapRequest.blockLength;
    return 1;
}

int32_t SendDetectHowJobToProcessCond(void*, void* pContext, int32_t, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || Cancelled(p, previousResult)) return 0;
    const uint16_t block = p->blockCounter;
    // Counts 0, 1 and FM_TS_SAVE_BLOCKS give 0, as does a time already found.
    return block != FM_TS_SAVE_BLOCKS && block >= 2 && gRegion.timeSynced == 0 ? 1 : 0;
}

int32_t TimeSyncCheckResults(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    // An empty set is reported as a negative result, so a chain that stops on failure goes no
    // further.
    return p->currentResults.count == 0 ? kNone : 0;
}

int32_t TimeSyncCheckReProcessingReq(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlSignalTestState& s = *VlSignalTestStateOf(p);
    if (s.reprocessing == 0 || p->currentResults.count != 0) return 0;
    // With reprocessing on and nothing found, the aiding is dropped and the configured Doppler
    // limit restored, so the next search is not bound to the old hints.
    p->snapRequest.aiding.count = 0;
    s.dopplerLimitSelection = s.configuredDopplerLimit;
    return kNone;
}

int32_t CheckTimeSyncModeExit(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    return Cancelled(p, previousResult) ? kCancelled : 0;
}

int32_t DetectSatellitesEnvelope(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlSignalTestState& s = *VlSignalTestStateOf(p);
    RawResults& set = p->currentResults;
    // Emptied before the search, so a failure cannot leave the previous block's satellites to be
    // saved again.
    set = RawResults{};
    const int32_t rc = gVlModeSeams->detectBlockSatellites(p, p->blockCounter, s.bitSyncDone, &set);
    if (rc < 0) set.count = 0;
    set.time = VlModeGpsTime(p->snapRequest.startStamp);
    // The field has 16 bits: a block of 70000 ms is stored as 65535.
    set.integrationMs = static_cast<uint16_t>(std::min<uint32_t>(p->snapRequest.blockLength, 0xFFFFu));
    if (set.count > 0) {
        set.valid = 1;
        VlAgpsSaveMasurmentTrace(&p->navFix, set.measurements, 1, set.time);
        return 0;
    }
    // Nothing to save bits of: the rest of the long capture is not waited for.
    if (s.reprocessing == 0 && gRegion.captureCancelled == 0) {
        // Makes the cancel a single request per capture; TimeSyncInitilize clears the flag. With
        // reprocessing on the capture is left running.
        gRegion.captureCancelled = 1;
        gVlModeSeams->snapCancelAt(p, 0);
    }
    return kNone;
}

int32_t TimeSyncInitilize(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlAgpsSendStatus(p, "CS");
    if (p->threadFm != nullptr) FmDpmStart(p, p->threadFm, FM_TS_DPM_LEVEL, FM_TS_DPM_KIND, FM_TS_DPM_IMPORTANCE);
    FmSetBasePriority(p, p->basePriority[1]);
    int32_t rc = gVlModeSeams->semiReset(p);
    // The full reset is the fallback for a failed light one. Its result is returned at the end,
    // but the state below is cleared in either case.
    if (rc < 0) rc = gVlModeSeams->hardwareReset(p);
    p->snapRequest.aiding.count = 0;
    gVlModeSeams->clearNavResults(p);
    if (p->fixHistory != nullptr) VlHistoryClear(p->fixHistory);
    VlAgpsHandleResults(p, &p->currentResults, &p->currentFix, &p->snapRequest.aiding, 0);
    VlSignalTestState& s = *VlSignalTestStateOf(p);
    s.noSatelliteCount = 0;
    s.blockIndex = 0;
    s.bitSyncDone = 0;
    for (int32_t i = 0; i < FM_TIME_SYNC_SLOTS; ++i) {
        // PRN 0 frees the slot, and the counter goes back to 0 together with blockCounter; if they
        // differed, SaveBits would refuse the first block.
        p->strips.timeSync[i] = FmTimeSyncSatSlot{.prn = 0, .valid = 1, .counter = 0};
        gRegion.slots[i] = VlTimeSyncSlotWords{};
    }
    gRegion.synchronisedMask = 0;
    gRegion.howDoneMask = 0;
    gRegion.timeSynced = 0;
    gRegion.decodingRunning = 0;
    gRegion.candidateCount = 0;
    gRegion.captureCancelled = 0;
    p->blockCounter = 0;
    return rc;
}

int32_t TimeSyncTermintate(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    // A successful result leaves the jobs, priority and DPM as they are. A negative one undoes
    // what TimeSyncInitilize raised and cancels the additional search.
    if (previousResult >= 0) return previousResult;
    if (p->jenf != nullptr) VlJobsExecutorCancelJobs(p->jenf, FM_TS_JOB_ADDITION);
    FmSetBasePriority(p, p->basePriority[0]);
    if (p->threadFm != nullptr) FmDpmStop(p, p->threadFm);
    return previousResult;
}

int32_t ReProcessingCond(void*, void* pContext, int32_t, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || Cancelled(p, previousResult)) return 0;
    const uint32_t pass = VlModeRecordOf(p)->timeSyncPass;
    uint32_t blockMs = 0;
    // Pass 0 takes 64 ms if nothing was found and 16 ms otherwise. Passes 1 and 2 take 64 and 256
    // ms, and from pass 3 on there is no further try.
    if (pass == 0 && p->currentResults.count == 0) {
        blockMs = kFirstPassEmptyBlockMs;
    } else if (pass < sizeof kPassBlockMs / sizeof kPassBlockMs[0]) {
        blockMs = kPassBlockMs[pass];
    }
    if (blockMs == 0) return 0;
    // Written before the reprocessing setting is tested, so the request has the new block length
    // even when the result is 0.
    p->snapRequest.blockLength = blockMs;
    return VlSignalTestStateOf(p)->reprocessing != 0 ? 1 : 0;
}

int32_t CheckIfTimeSynced(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    if (gRegion.timeSynced != 0) return 0;
    // A decoding job may still be about to set timeSynced, so the flag is read again after the
    // wait. With no executor there is nothing to wait for.
    if (p->jobe != nullptr) VlJobsExecutorWaitForJobs(p->jobe, FM_TS_JOB_HOW, FM_TS_JOB_NONE);
    return gRegion.timeSynced != 0 ? 0 : kNone;
}

int32_t FindingSatelitesSMCond(void*, void* pContext, int32_t, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || Cancelled(p, previousResult)) return 0;
    return p->currentResults.count == 0 ? 1 : 0;
}

// Switches the request to raw samples. The lengths already in it are kept.
int32_t FindingSatellitesPrepareSnap(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    FmSnapRequest& r = p->snapRequest;
    r.snapKind = kRawSamples;
    r.repetition = 1;
    r.phaseOffset = FM_TS_START_OFFSET_S;
    r.sampleSize = 1;
    r.geometry.samplesPerMs = kRawSamplesPerMs;
    return 0;
}

int32_t CalculateAidingCond(void*, void*, int32_t, int32_t)
{
    return 0;
}

int32_t VerifySatelitesSMCond(void*, void* pContext, int32_t, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || Cancelled(p, previousResult)) return 0;
    // The sense is inverted: a verification value of 0 enters the branch.
    return VlSignalTestStateOf(p)->verification == 0 ? 1 : 0;
}

// This and the terminators below hand the result on unchanged, so the enclosing machine sees how
// the inner one ended.
int32_t DecodingSMTerminate(void*, void*, int32_t previousResult)
{
    return previousResult;
}
int32_t MainDecodingSMTerminate(void*, void*, int32_t previousResult)
{
    return previousResult;
}
int32_t SaveCodePhaseDataSMTerminate(void*, void*, int32_t previousResult)
{
    return previousResult;
}
int32_t SaveBlockDataSMTerminate(void*, void*, int32_t previousResult)
{
    return previousResult;
}
int32_t DownloadingSatelitesSMTerminate(void*, void*, int32_t previousResult)
{
    return previousResult;
}
int32_t FindingSatelitesSMTerminate(void*, void*, int32_t previousResult)
{
    return previousResult;
}
