/*
 * Turns the navigation bits held in the strip slots into the GPS time of the capture start. An
 * outer state machine claims the run, then repeats an inner machine, one slot per round: find the
 * bit edge, detect the bits, locate the HOW, and save the resulting time. The saved times are then
 * compared, and an agreeing pair (or a lone result) corrects the capture stamp, the engine clock
 * and the calibration time. Satellite data passes between steps through the autonomous region,
 * while the work pad and bit buffers sit in one process-wide state that a single run may hold at a
 * time. The state tables at the end fix the order of the steps.
 */
#include "engine/modes/autonomous/time_from_bits.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/acquisition/bit_detect.h"
#include "engine/acquisition/bit_sync.h"
#include "engine/acquisition/lnav_words.h"
#include "engine/core/engine_messages.h"
#include "engine/core/engine_time.h"
#include "engine/core/strip_slots.h"
#include "engine/hardware/snap.h"
#include "engine/modes/autonomous/find_how.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/runtime/log.h"
#include "engine/runtime/memory.h"

namespace {

constexpr int32_t kCancelled = -22;
constexpr int32_t kNoPad = -5;
// Shares the value -3 with kBusy, so the code alone does not tell a rejected satellite from a run
// that was already taken.
constexpr int32_t kRejected = -3;
constexpr int32_t kNoTime = -6;
constexpr int32_t kSlotRange = -8;
constexpr int32_t kBusy = -3;
constexpr double kWeekSeconds = 604800.0;
constexpr uint32_t kSlotBytes = FM_STRIP_BLOCKS * FM_STRIP_BLOCK_BYTES;
// A strip sample is one complex pair of signed bytes, and there is one per millisecond, so a
// length in milliseconds times two is a byte count.
constexpr uint32_t kBytesPerSample = 2;
constexpr uint32_t kMsPerHowBlock = 1024;
constexpr int32_t kBitSyncShortMs = 2048;
constexpr int32_t kBitSyncLongMs = 3072;
// A navigation bit lasts 20 ms; halving the 1 kHz samples leaves 10 of them per bit.
constexpr int32_t kSamplesPerBitDecimated = 10;
constexpr uint32_t kOutputOffset = 64;  // behind the pad pointer BitDetectInit stores

// One instance serves every caller, whatever record is passed in. That is why its running flag has
// to be won before the other fields are touched.
VlTimeCalculationState gState;
// What this thread lends to its next run, and whether it holds the run.
thread_local uint8_t* tLentPad = nullptr;
thread_local uint32_t tLentSize = 0;
thread_local bool tHoldsRun = false;

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

// Cancellation shows up either as the previous state's result or as the mode's own flag, so both
// are checked.
bool Cancelled(const VlAgpsData* p, int32_t prev)
{
    return prev == kCancelled || p->modeCancel == 1;
}

// Slots the decoding looks at: one channel of the capture is the noise
// reference.
uint32_t DecodableSlots(const VlAgpsData* p)
{
    const uint32_t channels = p->snapRequest.channelCount;
    // Without this check, 0 - 1 would wrap to the largest unsigned value and the minimum below
    // would report a full set of slots.
    if (channels == 0) return 0;
    return std::min<uint32_t>(channels - 1, FM_TIME_SYNC_SAT_SLOTS);
}

// The collecting strip slot of the PRN.
const FmStripJobSlot* CollectingSlot(VlAgpsData* p, uint8_t prn)
{
    // The pointer refers into the strip table of the record and is not owned by the caller. Null
    // means that the PRN has no slot in this state or that the index is out of range.
    const int32_t i = GetJobIndex(&p->strips, prn, 1);
    return i >= 0 && i < FM_STRIP_SLOTS ? &p->strips.slots[i] : nullptr;
}

double WrapWeek(double t)
{
    // fmod keeps the sign of its argument, hence the second step: -1.5 stays -1.5 and becomes
    // 604798.5, while 604800 becomes 0.
    t = std::fmod(t, kWeekSeconds);
    return t < 0 ? t + kWeekSeconds : t;
}

// Half away from zero.
int64_t RoundAway(double v)
{
    return static_cast<int64_t>(v < 0 ? std::ceil(v - 0.5) : std::floor(v + 0.5));
}

// Fields of the region that a HOW job writes on "JOBE" while "_FM_" reads them.
template <typename T>
T Load(T& field)
{
    return std::atomic_ref<T>(field).load();
}

AgpsTime GpsOf(const VlHardwareTimeRef& r)
{
    return AgpsTime{.week = r.week, .seconds = r.seconds, .nanoseconds = r.nanoseconds};
}

}  // namespace

VlTimeCalculationState* VlTimeCalculationOf(VlAgpsData* /*pData*/)
{
    return &gState;
}

// Pointers are dropped without being freed because the pads are borrowed. Clearing the running
// flag also opens the state to a new claim, so this must not be called while a run is going.
void VlTimeCalculationReset(VlAgpsData* /*pData*/)
{
    gState.workPad = nullptr;
    gState.workPadSize = 0;
    gState.pFlags = nullptr;
    gState.pConfidences = nullptr;
    gState.bitCount = 0;
    gState.running = 0;
}

// Returns 1 to a single caller for each time the pending flag is set. Once the analysis has
// started it returns 0 and leaves the flag as it is.
int32_t VlTimeCalculationTake(VlAgpsData* pData)
{
    VlAutonomousRegion& r = *VlAutonomousOf(pData);
    if (r.timeAnalysisStarted.load() != 0) return 0;
    // The exchange decides between a HOW job and the flow manager: only the
    // caller that saw the flag set clears it.
    return r.timeCalculationPending.exchange(0) != 0 ? 1 : 0;
}

// The loan is thread-local: it reaches CalculateTimeInitilize only on the thread that made it. A
// null pad forces the size to 0 and brings back the navigation pad as the fallback.
void VlTimeCalculationLend(VlAgpsData* /*pData*/, void* pWorkPad, uint32_t size)
{
    tLentPad = static_cast<uint8_t*>(pWorkPad);
    tLentSize = pWorkPad != nullptr ? size : 0;
}

// Lends the pad just for the length of the machine's run and withdraws it afterwards, so that a
// later run on this thread cannot pick up a stale pointer. The pad must stay allocated until this
// returns.
int32_t VlCalculateTimeRun(VlAgpsData* pData, void* pWorkPad, uint32_t size)
{
    if (pData == nullptr) return -1;
    VlTimeCalculationLend(pData, pWorkPad, size);
    const int32_t rc = VlStateMachineRun(&kVlCalculateTimeMachine, pData, 0, nullptr, nullptr);
    VlTimeCalculationLend(pData, nullptr, 0);
    return rc;
}

// Steps back from the HOW's time to the start of the capture: the bits up to and including
// bitIndex, the part of a bit before the first edge and the AGC time are subtracted, and the
// nominal signal travel time is added. With a HOW of 100006 s, a bitIndex of 299, an edge at 7 ms
// and no AGC time, 6.0 s and 0.007 s come off, giving 99999.993 s plus the travel time.
double FmTimeFromHow(double howSeconds, float firstBitDeltaMs, int32_t bitIndex, uint32_t agcMs)
{
    const double t = howSeconds - firstBitDeltaMs / 1000.0 - (bitIndex + 1) * 20.0 / 1000.0 + FM_TIME_NOMINAL_TRAVEL_S -
                     agcMs / 1000.0;
    return WrapWeek(t);
}

// Satellites may have decoded HOWs of different subframes, which lie 300 bits and 6 s apart. The
// index is moved by the nearest whole number of subframes and the time with it: a first index of
// 400 against 100 gives k = 1, so the index becomes 400 and the HOW 6 s later. If the remainder
// still exceeds the tolerance, the result is kRejected and both outputs keep their values.
int32_t FmTimeAlignHow(int16_t firstIndex, int16_t* pIndex, double* pHowSeconds)
{
    if (pIndex == nullptr || pHowSeconds == nullptr) return -1;
    const int32_t d = firstIndex - *pIndex;
    if (std::abs(d) <= FM_TIME_HOW_TOLERANCE_BITS) return 0;
    const int64_t k = RoundAway(d / 300.0);
    const int32_t moved = *pIndex + static_cast<int32_t>(300 * k);
    if (std::abs(firstIndex - moved) > FM_TIME_HOW_TOLERANCE_BITS) return kRejected;
    *pIndex = static_cast<int16_t>(moved);
    *pHowSeconds = WrapWeek(*pHowSeconds + 6.0 * static_cast<double>(k));
    return 0;
}

// A lone result is taken as it is, since there is nothing to compare it with. With more, the first
// pair in index order that agrees gives its midpoint; if no pair agrees, the answer is kNoTime and
// pChosen is not written.
int32_t FmTimeChoose(const double* pResults, uint32_t count, double* pChosen)
{
    if (pChosen == nullptr) return -1;
    if (count == 0) return kNoTime;
    if (pResults == nullptr) return -1;
    if (count == 1) {
        *pChosen = pResults[0];
        return 0;
    }
    count = std::min(count, FM_TIME_RESULTS);
    for (uint32_t i = 0; i < count; ++i) {
        for (uint32_t j = i + 1; j < count; ++j) {
            // Two receptions either side of the week's end are close too.
            double d = pResults[j] - pResults[i];
            // Folds the difference into half a week either way: 604799.99 and 0.01 differ by
            // -604799.98, which becomes 0.02. Their midpoint, 604800, is then wrapped to 0.
            if (d > kWeekSeconds / 2) d -= kWeekSeconds;
            if (d < -kWeekSeconds / 2) d += kWeekSeconds;
            if (std::fabs(d) < FM_TIME_AGREEMENT_S) {
                *pChosen = WrapWeek(pResults[i] + d / 2);
                return 0;
            }
        }
    }
    return kNoTime;
}

int32_t CalculateTimeValidity(void* pUserData, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlAutonomousRegion& r = *VlAutonomousOf(p);
    // The engine core decides validity on its own record of the slots: give
    // it ours with the block count needed, and take its verdict back.
    FmTimeSyncSatSlot* core = p->strips.timeSync;
    for (uint32_t i = 0; i < FM_TIME_SYNC_SAT_SLOTS; ++i) {
        core[i].prn = r.timeSync[i].prn;
        // Despite its name, the core's field carries the notValid sense here, so it is copied
        // without inversion in both directions. Zero is what lets a satellite through in
        // SatelliteValidationCond.
        core[i].valid = r.timeSync[i].notValid;
        core[i].counter = r.timeSync[i].blockCount;
    }
    // The limit and the override belong to the record and are replaced just for this call. They
    // are put back whatever the call returns.
    const uint16_t savedLimit = p->satValidityLimit;
    const uint8_t savedOverride = p->strips.validityOverride;
    p->satValidityLimit = Load(r.howBlocksNeeded);
    p->strips.validityOverride = r.howFound.load() != 0 ? 1 : 0;
    const int32_t rc = UpdateValidSatAndSafeBits(pUserData, pContext, previousResult);
    p->satValidityLimit = savedLimit;
    p->strips.validityOverride = savedOverride;
    for (uint32_t i = 0; i < FM_TIME_SYNC_SAT_SLOTS; ++i) r.timeSync[i].notValid = core[i].valid;
    return rc;
}

// Claims the shared state for this thread, picks the pad and lays out the bit buffers in it. A
// failure leads to RunTermination through the outer table.
int32_t CalculateTimeInitilize(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlAutonomousRegion& r = *VlAutonomousOf(p);
    VlTimeCalculationState& c = *VlTimeCalculationOf(p);
    // A later HOW job may have set the pending byte again while a run is
    // going: one run at a time, and it analyses for everybody.
    if (c.running.exchange(1) != 0) {
        VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "a time calculation is already running");
        return kBusy;
    }
    // Set before the pad checks, so that a failure in them still makes RunTermination release the
    // run. The busy return above leaves it false, and the other thread's run is not released by
    // mistake.
    tHoldsRun = true;
    // A job lends its own pad; on the flow manager the navigation pad serves.
    c.workPad = tLentPad != nullptr ? tLentPad : p->workPad;
    c.workPadSize = tLentPad != nullptr ? tLentSize : p->workPadSize;
    // The size must exceed the bit job's part, because bit sync, bit detection and HOW extraction
    // take turns using what lies behind it as scratch space.
    if (c.workPad == nullptr || c.workPadSize <= FM_TIME_BIT_JOB_BYTES) return kNoPad;
    const int32_t rc = BitDetectInit(c.workPad);
    c.pFlags = c.workPad + kOutputOffset;
    c.pConfidences = c.pFlags + FM_TIME_MAX_BITS;
    c.bitCount = 0;
    r.timeSyncSlotIndex = 0;
    return rc;
}

// Besides deciding whether the loop goes on, this stores the jump count as the current slot, which
// the inner states read. With 5 channels and enough slots, counts 0 to 3 are decoded and 4 leaves
// the loop.
int32_t CalculateTimeDecodingSMCond(void*, void* pContext, int32_t jumpCount, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    VlAutonomousRegion& r = *VlAutonomousOf(p);
    r.timeSyncSlotIndex = static_cast<uint16_t>(jumpCount);
    return jumpCount >= 0 && static_cast<uint32_t>(jumpCount) < DecodableSlots(p) ? 1 : 0;
}

// A result of 0 sends the inner machine straight to its end, which skips this satellite without
// stopping the outer loop.
int32_t SatelliteValidationCond(void*, void* pContext, int32_t, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    const VlAutonomousRegion& r = *VlAutonomousOf(p);
    if (r.timeSyncSlotIndex >= FM_TIME_SYNC_SAT_SLOTS) return 0;
    return r.timeSync[r.timeSyncSlotIndex].notValid == 0 ? 1 : 0;
}

int32_t FindDeltaForTheFirstBit(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlAutonomousRegion& r = *VlAutonomousOf(p);
    VlTimeCalculationState& c = *VlTimeCalculationOf(p);
    if (r.timeSyncSlotIndex >= FM_TIME_SYNC_SAT_SLOTS) return kSlotRange;
    TimeSyncSatSlot& s = r.timeSync[r.timeSyncSlotIndex];
    const FmStripJobSlot* strip = CollectingSlot(p, s.prn);
    // Success without a strip leaves the old delta in place; DetectingTheBitsNew looks the strip
    // up again and rejects the satellite there.
    if (strip == nullptr) return 0;
    if (c.workPad == nullptr || c.workPadSize <= FM_TIME_BIT_JOB_BYTES ||
        c.workPadSize - FM_TIME_BIT_JOB_BYTES < static_cast<uint32_t>(BitSync_MemSize())) {
        return kNoPad;
    }
    // The longer window is used once enough has been collected: with blocks of 1024 ms, two blocks
    // give 2048 and select the short window, three give 3072 and select the long one.
    const uint32_t ranMs = VlFindHowOf(p)->blockIndex.load() * p->snapRequest.blockLength;
    const int32_t lengthMs = ranMs < static_cast<uint32_t>(kBitSyncLongMs) ? kBitSyncShortMs : kBitSyncLongMs;
    int16_t quality = 0;
    s.firstBitDeltaMs = BitSync(reinterpret_cast<const ComplexS8*>(&strip->blocks[0][0]), 0, 2, s.dopplerOffsetHz,
                                lengthMs, 1, c.workPad + FM_TIME_BIT_JOB_BYTES, &quality);
    return 0;
}

// Works on a private copy of the strip: drops the samples before the bit edge, halves the rate and
// runs the detector, which leaves flags and confidences in the pad for FmTimeExtractHow. For 6144
// ms and an edge at 7 ms, 6137 samples become 3068, or 306 whole bits, unless FM_TIME_MAX_BITS is
// lower. The count stays 0 if a step before or in the detection fails.
int32_t FmTimeDetectBits(uint8_t* pPad, uint32_t padSize, const uint8_t* pStrip, uint32_t lengthMs, int32_t edgeMs,
                         float dopplerHz, const char* pTag, int16_t* pCount)
{
    if (pPad == nullptr || pStrip == nullptr || pCount == nullptr) return -1;
    *pCount = 0;
    if (padSize <= FM_TIME_BIT_JOB_BYTES) return kNoPad;
    // The edge lies within one 20 ms bit. The upper limit is included because a rounded delta such
    // as 19.6 arrives as 20.
    edgeMs = std::clamp(edgeMs, 0, 20);
    // Never past what a slot holds.
    lengthMs = std::min(lengthMs, kSlotBytes / kBytesPerSample);
    if (lengthMs <= static_cast<uint32_t>(edgeMs)) return VL_BITDETECT_NOT_DETECTED;
    uint8_t* copy = nullptr;
    int32_t rc = VlMemoryAllocateEx(&copy, lengthMs * kBytesPerSample, pTag, pTag, __FILE__, __LINE__);
    // An allocation that reports success but yields no memory is turned into kNoPad, so the copy
    // below does not write through null.
    if (rc < 0 || copy == nullptr) return rc < 0 ? rc : kNoPad;
    std::memcpy(copy, pStrip, lengthMs * kBytesPerSample);
    const int32_t inSamples = static_cast<int32_t>(lengthMs) - edgeMs;
    // The output goes to the front of the buffer that also holds the input, so the decimation has
    // to cope with source and destination overlapping.
    rc = HandleFrameStripDecimate(copy + kBytesPerSample * edgeMs, copy, inSamples);
    if (rc >= 0) {
        uint8_t* flags = FmTimeFlags(pPad);
        uint8_t* confidences = FmTimeConfidences(pPad);
        const int32_t samples =
            std::min(inSamples / 2, static_cast<int32_t>(FM_TIME_MAX_BITS) * kSamplesPerBitDecimated);
        // The same buffers serve one satellite after another; clearing them keeps the previous
        // one's bits from showing up behind a shorter result.
        std::memset(flags, 0, FM_TIME_MAX_BITS);
        std::memset(confidences, 0, FM_TIME_MAX_BITS);
        const BitDetectInput in{reinterpret_cast<const ComplexS8*>(copy), samples, dopplerHz, kSamplesPerBitDecimated};
        BitDetectOutput out{0, flags, confidences, 0};
        rc = BitDetectMngr(pPad + FM_TIME_BIT_JOB_BYTES, padSize - FM_TIME_BIT_JOB_BYTES, &in, 1, &out);
        if (rc >= 0) *pCount = out.count;
    }
    // Reached on success and on failure alike, so the copy is released whichever step set rc.
    VlMemoryFreeEx(&copy, __FILE__, __LINE__);
    return rc;
}

// Reads the bits that FmTimeDetectBits left in the same pad, so it must follow that call before
// the pad is reused. The detector's scratch space becomes the extraction's work area, which is why
// its size is checked again. Only the seconds of the decoded time are handed back.
int32_t FmTimeExtractHow(const VlAgpsData* pData, uint8_t* pPad, uint32_t padSize, int16_t count, double* pHowSeconds,
                         int16_t* pIndex)
{
    if (pData == nullptr || pPad == nullptr || pHowSeconds == nullptr || pIndex == nullptr) return -1;
    if (padSize <= FM_TIME_BIT_JOB_BYTES || padSize - FM_TIME_BIT_JOB_BYTES < sizeof(SvDataWorkArea)) return kNoPad;
    const NcfixBitMerge thresholds{.qualityBitsNumber = pData->thresholds.bitMergeQualityBits,
                                   .lowQualityBit = pData->thresholds.bitMergeLowQualityBit};
    AgpsTime how = GpsOf(pData->snapRequest.startStamp);
    uint8_t subframe = 0;
    uint8_t antiSpoof = 0;
    const int32_t rc =
        SpSvExtractHOW(reinterpret_cast<SvDataWorkArea*>(pPad + FM_TIME_BIT_JOB_BYTES), &thresholds, FmTimeFlags(pPad),
                       FmTimeConfidences(pPad), count, &how, pIndex, &subframe, &antiSpoof);
    if (rc < 0) return rc;
    *pHowSeconds = how.seconds;
    return 0;
}

// This and FmTimeConfidences must match the pointers set in CalculateTimeInitilize: one byte per
// bit, with the confidences FM_TIME_MAX_BITS bytes behind the flags.
uint8_t* FmTimeFlags(uint8_t* pPad)
{
    return pPad + kOutputOffset;
}

uint8_t* FmTimeConfidences(uint8_t* pPad)
{
    return pPad + kOutputOffset + FM_TIME_MAX_BITS;
}

int32_t DetectingTheBitsNew(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlAutonomousRegion& r = *VlAutonomousOf(p);
    VlTimeCalculationState& c = *VlTimeCalculationOf(p);
    if (r.timeSyncSlotIndex >= FM_TIME_SYNC_SAT_SLOTS) return kSlotRange;
    if (c.workPad == nullptr || c.workPadSize <= FM_TIME_BIT_JOB_BYTES) return kNoPad;
    TimeSyncSatSlot& s = r.timeSync[r.timeSyncSlotIndex];
    const FmStripJobSlot* strip = CollectingSlot(p, s.prn);
    if (strip == nullptr) return kRejected;
    const int32_t h = static_cast<int32_t>(std::lround(s.firstBitDeltaMs));
    // Once a HOW has been found, only the blocks needed for it are analysed, for example 7 blocks
    // or 7168 ms; otherwise the whole snap length is. FmTimeDetectBits cuts either to what a slot
    // holds.
    const uint32_t lengthMs =
        r.howFound.load() != 0 ? Load(r.howBlocksNeeded) * kMsPerHowBlock : p->snapRequest.snapLength;
    return FmTimeDetectBits(c.workPad, c.workPadSize, &strip->blocks[0][0], lengthMs, h, s.dopplerOffsetHz, "DETECT",
                            &c.bitCount);
}

int32_t DecodeTheBits(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlAutonomousRegion& r = *VlAutonomousOf(p);
    VlTimeCalculationState& c = *VlTimeCalculationOf(p);
    if (c.workPad == nullptr || c.workPadSize <= FM_TIME_BIT_JOB_BYTES) return kNoPad;
    if (r.timeSyncSlotIndex >= FM_TIME_SYNC_SAT_SLOTS) return kSlotRange;
    TimeSyncSatSlot& s = r.timeSync[r.timeSyncSlotIndex];
    double howSeconds = 0;
    int16_t index = 0;
    int32_t rc = FmTimeExtractHow(p, c.workPad, c.workPadSize, c.bitCount, &howSeconds, &index);
    if (rc < 0) return rc;
    // The first satellite decoded fixes where the HOW lies; the others must agree.
    int16_t expected = -1;
    // The index -1 means that no satellite has fixed the position yet. When the exchange fails, it
    // loads the stored index into expected, which is what the alignment and the log message then
    // use.
    if (!std::atomic_ref<int16_t>(r.firstHowBitIndex).compare_exchange_strong(expected, index)) {
        const int16_t decoded = index;
        rc = FmTimeAlignHow(expected, &index, &howSeconds);
        if (rc < 0) {
            VL_LOG(VLLOG_WARNING, VLLOG_SUBSYS_FM, "PRN %u HOW at bit %d, the first at %d", s.prn, decoded, expected);
            return rc;
        }
    }
    s.howBitIndex = index;
    uint8_t frame = 0;
    CalcFrameNumber(nullptr, static_cast<uint32_t>(howSeconds), nullptr, &frame);
    std::atomic_ref<uint8_t>(r.frameNumber).store(frame);
    uint32_t agcMs = 0;
    // Without an AGC byte or hardware the AGC time stays 0 and nothing is subtracted for it.
    if (p->agcByte != 0 && p->hardware != nullptr) {
        VlHardwareAgcTime(p->hardware, &agcMs, p->snapRequest.snapKind, p->snapRequest.normalisation);
    }
    const double t = FmTimeFromHow(howSeconds, s.firstBitDeltaMs, index, agcMs);
    const double whole = std::floor(t);
    // The week is left at 0 because AnalyzeTimeResults derives it from the request's stamp. The
    // cap keeps a fraction that rounds up to a full second from giving 1000000000 ns.
    s.receiveTime = AgpsTime{.week = 0,
                             .seconds = static_cast<uint32_t>(whole),
                             .nanoseconds = std::min<uint32_t>(static_cast<uint32_t>((t - whole) / 1e-9), 999999999u)};
    return 0;
}

// Reached only when the steps before it succeeded, so the list holds decoded times without gaps.
// The week is left out, which is why FmTimeChoose has to handle the week's end itself.
int32_t SaveTimeResults(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlAutonomousRegion& r = *VlAutonomousOf(p);
    if (r.timeResultCount >= FM_TIME_RESULTS || r.timeSyncSlotIndex >= FM_TIME_SYNC_SAT_SLOTS) return kRejected;
    const TimeSyncSatSlot& s = r.timeSync[r.timeSyncSlotIndex];
    r.timeResults[r.timeResultCount++] = s.receiveTime.seconds + s.receiveTime.nanoseconds * 1e-9;
    return 0;
}

int32_t AnalyzeTimeResultsCond(void*, void* pContext, int32_t, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    return VlAutonomousOf(p)->timeAnalysisStarted.load() == 0 ? 1 : 0;
}

int32_t AnalyzeTimeResults(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlAutonomousRegion& r = *VlAutonomousOf(p);
    // Set before a time is chosen and kept even if none is found: while it is set,
    // VlTimeCalculationTake hands out no further run and AnalyzeTimeResultsCond skips this state.
    r.timeAnalysisStarted = 1;
    double chosen = 0;
    const int32_t rc = FmTimeChoose(r.timeResults, r.timeResultCount, &chosen);
    if (rc < 0) {
        VL_LOG(VLLOG_WARNING, VLLOG_SUBSYS_FM, "no time from %u decoded satellites", r.timeResultCount);
        return rc;
    }
    const VlHardwareTimeRef request = p->snapRequest.startStamp;
    auto whole = static_cast<int64_t>(std::floor(chosen));
    // The chip placed the capture start within the millisecond: only whole
    // milliseconds are corrected.
    const double fractionNs = (chosen - static_cast<double>(whole)) * 1e9;
    // For a request at 123456789 ns and a chosen fraction of 126100000 ns, the difference of 2.64
    // ms rounds to 3 ms. The result is 126456789 ns, with the part below a millisecond unchanged.
    const int64_t deltaNs = RoundAway((fractionNs - request.nanoseconds) / 1e6) * 1000000;
    int64_t ns = static_cast<int64_t>(request.nanoseconds) + deltaNs;
    // One carry or borrow is enough, as the correction is at most 1000 ms. A request at 999800000
    // ns against a chosen 51.0002 s is corrected by -1000 ms, which gives -200000 ns and so 50 s
    // and 999800000 ns.
    if (ns < 0) {
        ns += 1000000000;
        --whole;
    } else if (ns >= 1000000000) {
        ns -= 1000000000;
        ++whole;
    }
    int32_t week = request.week;
    int64_t deltaSeconds = whole - static_cast<int64_t>(request.seconds);
    // A time across the week's end from the request's belongs to the next
    // (or previous) week, and so does a second the millisecond carried to
    // the week's end (or borrowed below its start); the delta is then the
    // time between them. Week 0 is a capture timed without any known time:
    // there is no week to move (and none below it), so it stays until the
    // ephemeris gives one.
    if (week != 0) {
        const auto weekSeconds = static_cast<int64_t>(kWeekSeconds);
        if (deltaSeconds < -weekSeconds / 2) deltaSeconds += weekSeconds;
        if (deltaSeconds > weekSeconds / 2) deltaSeconds -= weekSeconds;
        // From second 604799 to second 1 the raw delta of -604798 folds to 2, the total is 604801,
        // and the result is second 1 of the next week.
        const int64_t total = static_cast<int64_t>(request.seconds) + deltaSeconds;
        // Integer division truncates towards zero and would give 0 for a total of -1, so the
        // previous week is written out as -1. The folded delta cannot reach further back than
        // that.
        const int64_t weeks = total >= 0 ? total / weekSeconds : -1;
        week += static_cast<int32_t>(weeks);
        whole = total - weeks * weekSeconds;
    } else {
        whole = static_cast<int64_t>(WrapWeek(static_cast<double>(whole)));
    }
    // The tick count is kept: the reference ties the same hardware instant to the corrected time.
    VlHardwareTimeRef ref{.ticks = request.ticks,
                          .week = static_cast<uint16_t>(week),
                          .seconds = static_cast<uint32_t>(whole),
                          .nanoseconds = static_cast<uint32_t>(ns)};
    r.timeSyncDeltaSeconds = static_cast<int32_t>(deltaSeconds);
    r.timeSyncDeltaNanoseconds = static_cast<int32_t>(deltaNs);
    p->service.captureStart.first = ref;
    // The reference is the capture start: the engine clock is set to what
    // the hardware reads now against it.
    VlHardwareTimeRef now{};
    // If the hardware cannot be read, just the engine clock is skipped; the search time, the
    // calibration and the synchronised flag are still set from the reference.
    const int32_t hw = gVlModeSeams->getHardwareTime(p, &ref, &now);
    if (hw >= 0) {
        const AgpsTime t = GpsOf(now);
        VlTimeSystemSet(&t, 1);
        if (p->updateSystemTime != 0) VlTimeSystemUpdate();
    } else {
        VL_LOG(VLLOG_WARNING, VLLOG_SUBSYS_FM, "hardware time %d: the engine clock is left", hw);
    }
    p->service.searchTime = GpsOf(ref);
    UpdateCalibrationTimeMS(p, ref, FM_TIME_CALIBRATION_UNCERTAINTY_MS);
    r.timeSynchronized = 1;
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "time synchronised: week %u second %u ns %u (delta %d s %d ns)", ref.week,
           ref.seconds, ref.nanoseconds, r.timeSyncDeltaSeconds, r.timeSyncDeltaNanoseconds);
    VlAgpsSendStatus(p, "TS");
    return 0;
}

namespace {

// Gives the decoding loop a state to leave to. Returning 0 keeps the last satellite's result from
// being passed on as the previous result of the analysis.
int32_t DummyState(void*, void*, int32_t)
{
    return 0;
}

// Passes the failing step's code on as the result of the inner machine.
int32_t Termination(void*, void*, int32_t previousResult)
{
    return previousResult;
}

// The outer machine's end: the run and its pad are given back.
int32_t RunTermination(void*, void* pContext, int32_t previousResult)
{
    // A run that was turned away as busy also ends here, and must not clear the state that another
    // thread is using.
    if (tHoldsRun) {
        VlTimeCalculationState& c = *VlTimeCalculationOf(Rec(pContext));
        c.workPad = nullptr;
        c.workPadSize = 0;
        c.pFlags = nullptr;
        c.pConfidences = nullptr;
        tHoldsRun = false;
        // Released last: from here on another thread may claim the state and store its own pad,
        // which clearing the pointers afterwards would wipe out.
        c.running = 0;
    }
    return previousResult;
}

// These numbers are positions in kOuterStates counted from zero, so adding or moving a state means
// changing them too.
constexpr int16_t kOuterDecoding = 2;
constexpr int16_t kOuterDummy = 3;
constexpr int16_t kOuterTermination = 5;
constexpr VlStateAction kOuterFailToEnd[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kOuterTermination}};
// Success and failure both lead back to the decoding state, so one bad satellite does not end the
// run. The loop stops through kDecodingCond.
constexpr VlStateAction kOuterAgain[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kOuterDecoding},
                                         {.result = VL_STATE_ANY_SUCCESS, .nextState = kOuterDecoding}};
constexpr VlStateCondition kDecodingCond[] = {{.cond = CalculateTimeDecodingSMCond, .elseState = kOuterDummy}};
constexpr VlStateCondition kAnalyzeCond[] = {{.cond = AnalyzeTimeResultsCond, .elseState = kOuterTermination}};

const VlStateMachineState kOuterStates[] = {
    VlHandlerState(CalculateTimeValidity, "UpdateValidSatAndSafeBits"),
    VlHandlerState(CalculateTimeInitilize, "CalculateTimeInitilize", 0, nullptr, 1, kOuterFailToEnd),
    VlMachineState(&kVlCalculateTimeDecodingMachine, "CalculateTimeDecodingSM", 1, kDecodingCond, 2, kOuterAgain),
    VlHandlerState(DummyState, "DummyState"),
    VlHandlerState(AnalyzeTimeResults, "AnalyzeTimeResults", 1, kAnalyzeCond),
    VlHandlerState(RunTermination, "StateMachineTermination"),
};

constexpr int16_t kInnerTermination = 4;
constexpr VlStateAction kInnerFailToEnd[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kInnerTermination}};
constexpr VlStateCondition kValidCond[] = {{.cond = SatelliteValidationCond, .elseState = kInnerTermination}};

// A failure in any of the first three steps jumps past SaveTimeResults, which keeps a half-decoded
// satellite out of the results. kInnerTermination is the position of the last entry.
const VlStateMachineState kInnerStates[] = {
    VlHandlerState(FindDeltaForTheFirstBit, "FindDeltaForTheFirstBit", 1, kValidCond, 1, kInnerFailToEnd),
    VlHandlerState(DetectingTheBitsNew, "DetectingTheBitsNew", 0, nullptr, 1, kInnerFailToEnd),
    VlHandlerState(DecodeTheBits, "DecodeTheBits", 0, nullptr, 1, kInnerFailToEnd),
    VlHandlerState(SaveTimeResults, "SaveTimeResults"),
    VlHandlerState(Termination, "StateMachineTermination"),
};

}  // namespace

// The state counts are written by hand and must match the lengths of the two tables.
const VlStateMachine kVlCalculateTimeMachine = {.name = "CalculateTimeSM", .pStates = kOuterStates, .numStates = 6};
const VlStateMachine kVlCalculateTimeDecodingMachine = {
    .name = "CalculateTimeDecodingSM", .pStates = kInnerStates, .numStates = 5};
