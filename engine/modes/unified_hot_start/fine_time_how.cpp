#include "engine/modes/unified_hot_start/fine_time_how.h"

#include <cmath>
#include <cstring>

#include "engine/acquisition/bit_detect.h"
#include "engine/acquisition/bit_predict.h"
#include "engine/acquisition/bit_sync.h"
#include "engine/acquisition/how_correlation.h"
#include "engine/acquisition/lnav_words.h"
#include "engine/core/mode_exits.h"
#include "engine/core/priority_manager.h"
#include "engine/core/results_list.h"
#include "engine/core/snap_detection.h"
#include "engine/core/strip_slots.h"
#include "engine/dsp/clock_bias.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/unified_hot_start/fine_time_fixes.h"
#include "engine/modes/unified_hot_start/fine_time_sync.h"
#include "engine/runtime/lock.h"
#include "engine/runtime/log.h"
#include "engine/runtime/memory.h"

namespace {

constexpr int32_t kCancelled = -22;
constexpr int32_t kNotVerifiable = -8;
constexpr int32_t kTimeRejected = -2559;
constexpr uint8_t kQualityStrong = 35;
constexpr uint8_t kQualityWeak = 26;
constexpr int32_t kCentreGate = 1;      // of the three cut gates
constexpr int32_t kSamplesPerBit = 10;  // 2-ms samples
constexpr float kTwoPow31 = 4.656612873077393e-10f;
constexpr float kTwoPow43 = 1.1368683772161603e-13f;
constexpr float kTwoPow55 = 2.7755575615628914e-17f;
constexpr uint32_t kStartSolution = 0x800000;
constexpr uint32_t kCalibrationUncertaintyMs = 1;
constexpr int32_t kMaxSlotSamples = FM_FTS_SLOT_SAMPLES / FM_FTS_CUT_GATES;  // time samples a slot holds
constexpr uint32_t kNoJob = VL_JOB_TYPE_NONE;

VlFineTimeHowRegion gHow;

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

bool Cancelled(const VlAgpsData* p)
{
    return p->modeCancel.load() == 1;
}

bool Far(const VlAgpsData* p)
{
    return p->aidingInfo.refLocationErrorM > FM_FTS_FAR_REFERENCE_M;
}

uint32_t SetCount(const RawResults& set)
{
    return set.count < VL_RAW_RESULTS_MAX ? set.count : VL_RAW_RESULTS_MAX;
}

bool Predicted(const AgpsAiding& list, uint8_t prn)
{
    const uint32_t n = list.count < AGPS_AIDING_ENTRIES ? list.count : AGPS_AIDING_ENTRIES;
    for (uint32_t i = 0; i < n; ++i) {
        if (list.entries[i].prn == prn) return true;
    }
    return false;
}

bool OnChannel(const FmSnapRequest& r, uint8_t prn)
{
    const uint32_t n = r.channelCount < FM_SNAP_CHANNELS ? r.channelCount : FM_SNAP_CHANNELS;
    for (uint32_t i = 0; i < n; ++i) {
        if (r.channels[i].prn == prn) return true;
    }
    return false;
}

const EphemerisData* FindEphemeris(const VlAgpsData* p, uint8_t prn)
{
    const uint32_t n =
        p->service.ephemerisCount < VL_AIDING_SLOT_COUNT ? p->service.ephemerisCount : VL_AIDING_SLOT_COUNT;
    for (uint32_t i = 0; i < n; ++i) {
        if (p->service.ephemeris[i].prn == prn) return &p->service.ephemeris[i];
    }
    return nullptr;
}

const ComplexS8* SlotSamples(const FmStripJobSlot& slot)
{
    return reinterpret_cast<const ComplexS8*>(&slot.blocks[0][0]);
}

// The satellite being correlated: its measurement, its strip slot.
struct Current {
    const SVDataCoarse* measurement;
    int32_t slot;
};

int32_t CurrentSatellite(VlAgpsData* p, const VlUhsStageFields& s, Current* pOut)
{
    const uint16_t i = VlFineTimeHowOf(p)->howSatIndex;
    if (i >= FM_HOW_RECORDS || i >= SetCount(*s.pSet)) return kNotVerifiable;
    pOut->measurement = &s.pSet->measurements[i];
    pOut->slot = GetJobIndex(&p->strips, pOut->measurement->prn, 1);
    if (pOut->slot < 0 || pOut->slot >= FM_STRIP_SLOTS) return kNotVerifiable;
    return 0;
}

int32_t TimeSamples(const VlAgpsData* p, uint16_t blocks)
{
    const int32_t perBlock = static_cast<int32_t>(p->snapRequest.blockLength) / FM_FTS_SPAN_MS;
    const int32_t n = blocks * perBlock;
    return n < kMaxSlotSamples ? n : kMaxSlotSamples;
}

}  // namespace

VlFineTimeHowRegion* VlFineTimeHowOf(VlAgpsData* /*pData*/)
{
    return &gHow;
}

void VlFineTimeHowReset(VlAgpsData* pData)
{
    VlFineTimeHowRegion& h = *VlFineTimeHowOf(pData);
    if (h.bitDetectBlock != nullptr) VlMemoryFreeEx(&h.bitDetectBlock, __FILE__, __LINE__);
    std::memset(h.records, 0, sizeof h.records);
    h.howSatIndex = 0;
    h.howAgreeCount = 0;
    h.howFoundFlag = 0;
    h.biasFound = 0;
    h.correlated = 0;
    h.rememberedSnr = 0.0f;
    std::memset(h.predictedBits, 0, sizeof h.predictedBits);
    h.predictedCount = 0;
    h.window = FtsHowWindow{};
    h.detectedCount = 0;
}

void VlFineTimeHowResetAll(VlAgpsData* pData)
{
    VlFineTimeHowReset(pData);
    VlFineTimeHowRegion& h = *VlFineTimeHowOf(pData);
    h.biasMismatchCount = 0;
    h.lastCorrectionMs = 0;
    h.lastCorrectionSet = 0;
    h.correctionsAgreed = 0;
}

int32_t VlFineTimeSyncOutcomeGet(VlAgpsData* pData, VlFineTimeSyncOutcome* pOut)
{
    if (pData == nullptr || pOut == nullptr) return -1;
    const VlFineTimeHowRegion& h = *VlFineTimeHowOf(pData);
    if (h.correlated == 0) return -3;
    VlFineTimeSyncOutcome o{};
    o.biasFound = h.biasFound;
    o.howAgreeCount = h.howAgreeCount > 0 ? static_cast<uint32_t>(h.howAgreeCount) : 0;
    o.ncfixJobCancelled = VlFineTimeSyncOf(pData)->ncfixJobCancelled;
    static_assert(FM_FINE_TIME_HOW_RECORDS == FM_HOW_RECORDS, "one record per satellite of the set");
    const uint16_t n = h.howSatIndex < FM_HOW_RECORDS ? h.howSatIndex : FM_HOW_RECORDS;
    o.recordCount = n;
    for (uint16_t i = 0; i < n; ++i) {
        const FtsHowRecord& r = h.records[i];
        o.records[i] = VlFineTimeHowRecord{.prn = r.prn,
                                           .status = r.status,
                                           .howOffsetMs = r.howOffsetMs,
                                           .predictedPseudoRangeM = r.predictedRange,
                                           .codePhase = r.codePhase,
                                           .bitSyncResult = r.bitSync};
    }
    *pOut = o;
    return 0;
}

int32_t SatelliteHowBiasCalc(int32_t* pIndex, float offsetMs, float pseudoRangeM, float spanMs)
{
    if (pIndex == nullptr) return -1;
    if (!(pseudoRangeM > 0.0f) || !(spanMs > 0.0f)) return -3;
    const float t = offsetMs + pseudoRangeM / FM_HOW_LIGHT_MPS * 1000.0f;
    *pIndex = static_cast<int32_t>(std::floor(t / spanMs + 0.5f));
    return 0;
}

int32_t VlFtsCorrectionMs(int32_t consensusMs, int32_t fraction)
{
    constexpr int32_t kWhole = 1000000;
    constexpr int32_t kHalf = 500000;
    int32_t m = consensusMs + FM_HOW_CONSENSUS_LEAD_MS;
    int32_t f = fraction;
    if (m >= 0 && f >= 0) {
        if (f + kHalf > kWhole) ++m;
        return m;
    }
    if (m > 0) {
        f += kWhole;
        --m;
    }
    if (f >= 0) {
        if (f + kHalf > kWhole) ++m;
    } else if (f - kHalf < -kWhole) {
        --m;
    }
    return m;
}

int64_t VlFtsCorrectionShiftNs(double offsetS, int32_t correctionMs, int32_t correctionNs)
{
    return std::llround(offsetS * 1e6) * 1000 - static_cast<int64_t>(correctionMs) * 1000000 - correctionNs;
}

int32_t VlFtsShiftTime(AgpsTime* pTime, int64_t shiftNs)
{
    constexpr int64_t kNs = 1000000000;
    constexpr int64_t kWeekNs = static_cast<int64_t>(VL_GPS_WEEK_SECONDS) * kNs;
    if (pTime == nullptr) return -1;
    int64_t total = static_cast<int64_t>(pTime->seconds) * kNs + pTime->nanoseconds + shiftNs;
    int64_t weeks = total / kWeekNs;
    if (total % kWeekNs < 0) --weeks;
    const int64_t week = pTime->week + weeks;
    if (week < 0 || week > 0xFFFF) return -3;
    total -= weeks * kWeekNs;
    pTime->week = static_cast<uint16_t>(week);
    pTime->seconds = static_cast<uint32_t>(total / kNs);
    pTime->nanoseconds = static_cast<uint32_t>(total % kNs);
    return 0;
}

float VlFtsSatelliteClock(const EphemerisData& e, uint32_t captureSecond)
{
    const float dt = static_cast<float>(static_cast<double>(captureSecond) - 16.0 * e.toc);
    return static_cast<float>(e.af0) * kTwoPow31 + static_cast<float>(e.af1) * kTwoPow43 * dt +
           static_cast<float>(e.af2) * kTwoPow55 * dt * dt - static_cast<float>(e.tgd) * kTwoPow31;
}

// ---- The correlation loop ----

int32_t FindCorrelationSMInitialize(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p)) return kCancelled;
    // The HOW search of the capture has ended before its slots are read.
    if (p->jobe != nullptr) VlJobsExecutorWaitForJobs(p->jobe, FM_JOB_FTS_DETECT_HOW, kNoJob);
    if (p->threadFm != nullptr) {
        FmDpmStop(p, p->threadFm);
        FmDpmStart(p, p->threadFm, FM_FTS_DPM_LEVEL, FM_FTS_DPM_KIND, FM_FTS_DPM_IMPORTANCE);
    }
    FmSetBasePriority(p, p->basePriority[1]);
    VlFineTimeHowRegion& h = *VlFineTimeHowOf(p);
    uint8_t valid = 0;
    const FmSnapRequest& r = p->snapRequest;
    const auto tow = static_cast<uint32_t>(r.startStamp.seconds + static_cast<uint32_t>(r.phaseOffset));
    const int32_t rc =
        DataBitsGenerator(tow, static_cast<uint8_t>(p->active.spoofBit), 0, 0, nullptr, h.predictedBits, &valid);
    h.predictedCount = valid != 0 ? FM_HOW_PREDICTED_BITS : 0;
    h.howSatIndex = 0;
    h.correlated = 1;
    return rc;
}

int32_t FindCorrelationSMCond(void*, void* pContext, int32_t, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || Cancelled(p)) return 0;
    VlUhsStageFields s;
    if (VlFtsStage(p, &s) < 0) return 0;
    const uint32_t needed = Far(p) ? 2 : 1;
    return SetCount(*s.pSet) > needed ? 1 : 0;
}

int32_t CorrelateHowSMCond(void*, void* pContext, int32_t jumpCount, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || Cancelled(p)) return 0;
    VlUhsStageFields s;
    if (VlFtsStage(p, &s) < 0) return 0;
    VlFineTimeHowRegion& h = *VlFineTimeHowOf(p);
    h.howSatIndex = static_cast<uint16_t>(jumpCount);
    const bool more = jumpCount >= 0 && static_cast<uint32_t>(jumpCount) < SetCount(*s.pSet);
    return more && (h.biasFound == 0 || h.howAgreeCount < 2) ? 1 : 0;
}

int32_t SingleSatellitesHowCorrelation(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p)) return kCancelled;
    VlUhsStageFields s;
    if (VlFtsStage(p, &s) < 0) return -1;
    if (s.pPrediction->count == 0) return -6;
    VlFineTimeHowRegion& h = *VlFineTimeHowOf(p);
    VlFineTimeSyncRegion& g = *VlFineTimeSyncOf(p);
    Current c{};
    if (CurrentSatellite(p, s, &c) < 0 || !Predicted(*s.pPrediction, c.measurement->prn)) return -6;
    if (!OnChannel(p->snapRequest, c.measurement->prn)) return -3;
    const FtsSlotInfo& info = g.slotInfo[c.slot];
    if (info.snr < FM_HOW_MIN_SNR) return -3;
    uint16_t blocks = g.howJobBlockCount.load();
    if (blocks == 0) {
        blocks = info.blockCount;
        g.howJobBlockCount = blocks;
    }
    const uint32_t need = VlFtsDetectHowMemSize();
    if (p->workPad == nullptr || p->workPadSize < need) return -5;
    std::memset(p->workPad, 0, need);
    FtsHowRecord& rec = h.records[h.howSatIndex];
    float peak = 0.0f, offsetMs = 0.0f, hz = 0.0f, grade = 0.0f;
    int8_t gate = 0;
    const int32_t rc = HOW_Correlation(p->workPad, p->workPadSize, SlotSamples(p->strips.slots[c.slot]), kCentreGate,
                                       FM_FTS_CUT_GATES, FM_FTS_CUT_GATES, TimeSamples(p, blocks), FM_FTS_SPAN_MS,
                                       h.predictedBits, static_cast<int32_t>(info.doppler - info.channelDoppler),
                                       info.predictedRange, info.snr, &peak, &offsetMs, &hz, &grade, nullptr, &gate);
    rec.snr = peak;
    rec.howOffsetMs = offsetMs;
    rec.frequencyHz = static_cast<int16_t>(std::lround(hz));
    rec.grade = static_cast<int16_t>(std::lround(grade));
    rec.peakWord = static_cast<uint32_t>(rc == 0 ? 1 : 0);
    const int32_t best = kCentreGate + gate;
    rec.bestGate = static_cast<uint8_t>(best < 0 ? 0 : best);
    if (rc < 0 || !(offsetMs > FM_FTS_HOW_CUT_MS)) return rc;
    rec.prn = c.measurement->prn;
    rec.predictedRange = info.predictedRange;
    rec.codePhase = c.measurement->codePhase;
    const EphemerisData* e = FindEphemeris(p, rec.prn);
    if (e != nullptr) rec.howOffsetMs -= 1000.0f * VlFtsSatelliteClock(*e, p->snapRequest.startStamp.seconds);
    h.howFoundFlag = 1;
    return rc;
}

int32_t CheckHowCorrelationCond(void*, void* pContext, int32_t, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    return p != nullptr && VlFineTimeHowOf(p)->howFoundFlag != 0 ? 1 : 0;
}

int32_t CheckHowCorrelation(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p)) return kCancelled;
    VlUhsStageFields s;
    if (VlFtsStage(p, &s) < 0) return -1;
    VlFineTimeHowRegion& h = *VlFineTimeHowOf(p);
    float offsets[kClkBiasCandidatesMax];
    float weights[kClkBiasCandidatesMax];
    int32_t owners[kClkBiasCandidatesMax];
    int16_t n = 0;
    const int32_t last = h.howSatIndex < FM_HOW_RECORDS ? h.howSatIndex : FM_HOW_RECORDS - 1;
    for (int32_t i = 0; i <= last && n < kClkBiasCandidatesMax; ++i) {
        if (h.records[i].prn == 0) continue;
        offsets[n] = h.records[i].howOffsetMs;
        weights[n] = h.records[i].snr;
        owners[n] = i;
        ++n;
    }
    if (h.howAgreeCount == 1 && n > 0) h.rememberedSnr = weights[0];
    if (n < 2) return FM_HOW_NO_CONSENSUS;
    float mean = 0.0f;
    int32_t members[kClkBiasCandidatesMax];
    int32_t agree = 0;
    const double tolerance = Far(p) ? FM_HOW_TOLERANCE_FAR_MS : FM_HOW_TOLERANCE_NEAR_MS;
    if (SpCheckBias(&mean, members, &agree, offsets, weights, n, tolerance) != 0) return FM_HOW_NO_CONSENSUS;
    h.howAgreeCount = agree;
    bool inGroup[kClkBiasCandidatesMax] = {};
    for (int32_t k = 0; k < agree && k < kClkBiasCandidatesMax; ++k) {
        if (members[k] >= 0 && members[k] < n) inGroup[members[k]] = true;
    }
    for (int16_t k = 0; k < n; ++k) {
        if (!inGroup[k]) h.records[owners[k]].status = FM_HOW_NOT_VERIFIED;
    }
    const float whole = std::trunc(mean);
    const int32_t m = VlFtsCorrectionMs(static_cast<int32_t>(whole), static_cast<int32_t>((mean - whole) * 1e6f));
    // Only a correction inside the capture is one: anything else would move
    // the engine's time by a wrong amount.
    if (m <= 0 || static_cast<uint32_t>(m) > p->snapRequest.snapLength) return FM_HOW_NO_CONSENSUS;
    h.biasFound = 1;
    *s.pCorrectionMs = m;
    *s.pCorrectionNs = 0;
    return 0;
}

int32_t FtsBitSyncCond(void*, void* pContext, int32_t, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    return p != nullptr && !Cancelled(p) && Far(p) ? 1 : 0;
}

int32_t FtsBitSync(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlUhsStageFields s;
    if (VlFtsStage(p, &s) < 0) return -1;
    VlFineTimeHowRegion& h = *VlFineTimeHowOf(p);
    if (h.howSatIndex > FM_HOW_SCAN_LIMIT) return kNotVerifiable;
    Current c{};
    if (CurrentSatellite(p, s, &c) < 0) return kNotVerifiable;
    FtsHowRecord& rec = h.records[h.howSatIndex];
    // The prompt gate's sequence, then the bit synchronisation's scratch.
    const size_t promptBytes = sizeof(ComplexS8) * kMaxSlotSamples;
    const size_t need = promptBytes + VL_BITSYNC_MEM_SIZE;
    if (p->workPad == nullptr || p->workPadSize < need) return -5;
    std::memset(p->workPad, 0, need);
    auto* prompt = reinterpret_cast<ComplexS8*>(p->workPad);
    const int32_t n = TimeSamples(p, VlFineTimeSyncOf(p)->slotInfo[c.slot].blockCount);
    const ComplexS8* cut = SlotSamples(p->strips.slots[c.slot]);
    const uint8_t gate = rec.bestGate < FM_FTS_CUT_GATES ? rec.bestGate : kCentreGate;
    for (int32_t t = 0; t < n; ++t) prompt[t] = cut[FM_FTS_CUT_GATES * t + gate];
    int16_t quality = 0;
    const float edge = BitSync(prompt, 0, FM_FTS_SPAN_MS, rec.frequencyHz, FM_HOW_BIT_SYNC_MS, FM_FTS_SPAN_MS,
                               p->workPad + promptBytes, &quality);
    rec.bitSync = static_cast<int32_t>(std::lround(edge));
    return 0;
}

int32_t FtsBitDetectInitialize(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlFineTimeHowRegion& h = *VlFineTimeHowOf(p);
    if (h.bitDetectBlock != nullptr) VlMemoryFreeEx(&h.bitDetectBlock, __FILE__, __LINE__);
    const int32_t rc = VlMemoryAllocateEx(&h.bitDetectBlock, static_cast<uint32_t>(BitDetectMngMemSize()),
                                          "BitDetectMngMemStruct", "BitDetectMngMemStruct", __FILE__, __LINE__);
    if (rc < 0 || h.bitDetectBlock == nullptr) return rc < 0 ? rc : -1;
    BitDetectInit(h.bitDetectBlock);
    h.window = FtsHowWindow{};
    h.window.words[1] = kSamplesPerBit;
    h.detectedCount = 0;
    return 0;
}

int32_t FtsCopyTheBits(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p)) return kCancelled;
    VlUhsStageFields s;
    if (VlFtsStage(p, &s) < 0) return -1;
    VlFineTimeHowRegion& h = *VlFineTimeHowOf(p);
    if (h.howSatIndex > FM_HOW_SCAN_LIMIT) return kNotVerifiable;
    Current c{};
    if (CurrentSatellite(p, s, &c) < 0) return kNotVerifiable;
    const FtsHowRecord& rec = h.records[h.howSatIndex];
    if (rec.prn == 0 || !(rec.howOffsetMs > FM_FTS_HOW_CUT_MS)) return kNotVerifiable;
    int32_t start = 0;
    if (SatelliteHowBiasCalc(&start, rec.howOffsetMs, rec.predictedRange, FM_FTS_SPAN_MS) < 0) return kNotVerifiable;
    start -= FM_HOW_WINDOW_LEAD;
    // The window must lie inside the samples cut into the slot.
    const int32_t cut = TimeSamples(p, VlFineTimeSyncOf(p)->slotInfo[c.slot].blockCount);
    if (start < 0 || start + FM_HOW_WINDOW_SAMPLES > cut) return kNotVerifiable;
    const ComplexS8* samples = SlotSamples(p->strips.slots[c.slot]);
    const uint8_t gate = rec.bestGate < FM_FTS_CUT_GATES ? rec.bestGate : kCentreGate;
    h.window.count = FM_HOW_WINDOW_SAMPLES;
    h.window.start = start;
    h.window.words[0] = 0;
    h.window.words[1] = kSamplesPerBit;
    for (int32_t t = 0; t < FM_HOW_WINDOW_SAMPLES; ++t)
        h.window.samples[t] = samples[FM_FTS_CUT_GATES * (start + t) + gate];
    return 0;
}

int32_t FtsBitDetect(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlFineTimeHowRegion& h = *VlFineTimeHowOf(p);
    if (h.bitDetectBlock == nullptr) return -1;
    const BitDetectInput in{.pSamples = h.window.samples,
                            .count = h.window.count,
                            .fallbackHz = static_cast<float>(h.records[h.howSatIndex % FM_HOW_RECORDS].frequencyHz),
                            .samplesPerBit = kSamplesPerBit};
    BitDetectOutput out{.valid = 0, .pFlags = h.detectedFlags, .pConfidences = h.detectedConfidences, .count = 0};
    auto* work = static_cast<uint8_t*>(h.bitDetectBlock) + VL_BITJOB_FIXED_SIZE;
    const uint32_t size = static_cast<uint32_t>(BitDetectMngMemSize() - VL_BITJOB_FIXED_SIZE);
    const int32_t rc = BitDetectMngr(work, size, &in, 1, &out);
    h.detectedCount = rc == 0 && out.valid != 0 ? out.count : 0;
    return rc;
}

int32_t FindHow(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p)) return kCancelled;
    VlFineTimeHowRegion& h = *VlFineTimeHowOf(p);
    if (h.howSatIndex > FM_HOW_SCAN_LIMIT || h.bitDetectBlock == nullptr) return kNotVerifiable;
    FtsHowRecord& rec = h.records[h.howSatIndex];
    AgpsTime t = VlModeGpsTime(p->snapRequest.startStamp);
    VlTimeAddSec(&t, static_cast<int32_t>(p->snapRequest.phaseOffset));
    NcfixProfile profile{};
    FmNcfixProfileFromThresholds(&p->thresholds, &profile);
    // The decoder works behind the detector in the same block, which is done.
    auto* work = reinterpret_cast<SvDataWorkArea*>(static_cast<uint8_t*>(h.bitDetectBlock) + VL_BITJOB_FIXED_SIZE);
    AgpsTime found{};
    int16_t position = 0;
    uint8_t quality = 0;
    const int32_t rc = VLExtractHOWWordOnly(work, &profile.bitMerge, t.seconds, h.detectedCount, h.detectedFlags,
                                            h.detectedConfidences, &found, &position, &quality);
    rec.quality = quality;
    if (rc == 0) {
        rec.status = FM_HOW_EXTRACTED;
    } else if (rc == kTimeRejected) {
        rec.status = FM_HOW_CONTRADICTED;
    } else {
        rec.status = FM_HOW_EXTRACT_FAILED;
    }
    return 0;
}

int32_t FtsBitDetectTerminate(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlFineTimeHowRegion& h = *VlFineTimeHowOf(p);
    if (h.bitDetectBlock != nullptr) VlMemoryFreeEx(&h.bitDetectBlock, __FILE__, __LINE__);
    return 0;
}

int32_t UpdateCorrelationFlags(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p)) return kCancelled;
    VlUhsStageFields s;
    if (VlFtsStage(p, &s) < 0) return -1;
    VlFineTimeHowRegion& h = *VlFineTimeHowOf(p);
    if (h.biasFound == 0) {
        if (h.howAgreeCount == 1 && h.rememberedSnr > FM_HOW_STRONG_SNR) {
            h.biasMismatchCount = 0;
            return 0;
        }
        uint32_t strong = 0;
        for (uint32_t i = 0; i < SetCount(*s.pSet); ++i) {
            if (s.pSet->measurements[i].snr > FM_HOW_STRONG_SNR) ++strong;
        }
        if (strong <= 3) return 0;
        h.lastCorrectionSet = 0;
        ++h.biasMismatchCount;
        return 0;
    }
    const int32_t current = *s.pCorrectionMs;
    if (h.lastCorrectionSet != 0) {
        if (std::abs(h.lastCorrectionMs - current) > FM_HOW_MISMATCH_MS) {
            ++h.biasMismatchCount;
        } else {
            h.correctionsAgreed = 1;
        }
    } else {
        h.biasMismatchCount = 0;
    }
    h.lastCorrectionMs = current;
    h.lastCorrectionSet = 1;
    return 0;
}

int32_t AidedUpdateBiasCond(void*, void* pContext, int32_t, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    return p != nullptr && VlFineTimeHowOf(p)->biasFound != 0 ? 1 : 0;
}

int32_t AidedUpdateBias(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p)) return kCancelled;
    VlUhsStageFields s;
    if (VlFtsStage(p, &s) < 0) return -1;
    const int32_t ms = *s.pCorrectionMs;
    const int32_t ns = *s.pCorrectionNs;
    const double offset = VlFtsStartOffsetS(p->snapRequest);
    // The correction is whole milliseconds and the offset whole
    // microseconds: the times move by exactly that, where a sum in doubles
    // would truncate to a nanosecond short.
    const int64_t shift = VlFtsCorrectionShiftNs(offset, ms, ns);
    {
        // The engine time moves with the calibration: the snap service times
        // the next captures from it, which would otherwise keep the old error.
        VlLockHandle lock = p->service.timeLock;
        if (lock != nullptr) VlLock(lock);
        for (VlHardwareTimeRef* ref : {&p->calibrationTime, &p->engineTime}) {
            AgpsTime t = VlModeGpsTime(*ref);
            if (VlFtsShiftTime(&t, shift) != 0) continue;
            ref->week = t.week;
            ref->seconds = t.seconds;
            ref->nanoseconds = t.nanoseconds;
        }
        if (lock != nullptr) VlLockRelease(lock);
    }
    VlFtsShiftTime(&s.pSet->time, shift);
    const double us = -(ns / 1000.0) - ms * 1000.0 + offset * 1e6;
    VlTimeAdjust(static_cast<int32_t>(std::lround(us)));
    VlHardwareTimeRef now{};
    const int32_t rc = gVlModeSeams->getHardwareTime(p, &p->calibrationTime, &now);
    if (rc == -61) return rc;
    VlModeRecordOf(p)->latestHardwareTime = VlModeGpsTime(now);
    VlSatellitesListBiasUpdate(&p->satResults, ns, ms, static_cast<float>(offset));
    *s.pCorrectionMs = 0;
    const int32_t update =
        gVlModeSeams->updateCalibrationTime(p, now.week, now.seconds, now.nanoseconds, kCalibrationUncertaintyMs);
    p->stateFlags.fetch_and(~kStartSolution);
    return update < 0 ? update : 0;
}

int32_t FindCorrelationSMTerminate(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p)) return kCancelled;
    int32_t rc = previousResult;
    if (rc >= 0 && VlFineTimeHowOf(p)->biasFound == 0) rc = FM_HOW_NO_CONSENSUS;
    FmSetBasePriority(p, p->basePriority[0]);
    if (p->threadFm != nullptr) FmDpmStop(p, p->threadFm);
    return rc;
}

int32_t HowVerification(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p)) return kCancelled;
    const VlFineTimeHowRegion& h = *VlFineTimeHowOf(p);
    const int32_t n = h.howSatIndex < FM_HOW_SCAN_LIMIT ? h.howSatIndex : FM_HOW_SCAN_LIMIT;
    int32_t c = 0;
    for (int32_t i = 0; i < n; ++i) {
        const FtsHowRecord& r = h.records[i];
        if (r.status == FM_HOW_EXTRACTED) return 0;  // one satellite confirms the time
        if (r.status == FM_HOW_CONTRADICTED) {
            c = 2;
        } else if (r.status == FM_HOW_EXTRACT_FAILED) {
            if (r.quality > kQualityStrong) {
                c = 2;
            } else if (r.quality >= kQualityWeak) {
                ++c;
            }
        }
    }
    if (c < 2) return 0;
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "HOW verification contradicts the aiding: autonomous start next\n");
    ExitToAutonomous(p);
    return -19;
}

// ---- The machines ----

namespace {

// FtsVerifyHowSM.
constexpr int16_t kVerifyEnd = 5;
constexpr VlStateAction kToVerifyEnd[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kVerifyEnd}};
constexpr VlStateMachineState kVerifyStates[] = {
    VlHandlerState(FtsBitDetectInitialize, "FtsBitDetectInitialize"),
    VlHandlerState(FtsCopyTheBits, "FtsCopyTheBits", 0, nullptr, 1, kToVerifyEnd),
    VlHandlerState(FtsBitSync, "FtsBitSync", 0, nullptr, 1, kToVerifyEnd),
    VlHandlerState(FtsBitDetect, "FtsBitDetect"),
    VlHandlerState(FindHow, "FindHow"),
    VlHandlerState(FtsBitDetectTerminate, "FtsBitDetectTerminate"),
};

}  // namespace

const VlStateMachine kVlFtsVerifyHowMachine = {.name = "FtsVerifyHowSM", .pStates = kVerifyStates, .numStates = 6};

namespace {

// CompressCorrelateHowSM.
constexpr VlStateCondition kCheckCond[] = {{.cond = CheckHowCorrelationCond, .elseState = 4}};
constexpr VlStateCondition kBitSyncCond[] = {{.cond = FtsBitSyncCond, .elseState = 3}};
constexpr VlStateMachineState kCompressStates[] = {
    VlHandlerState(SingleSatellitesHowCorrelation, "SingleSatellitesHowCorrelation"),
    VlHandlerState(CheckHowCorrelation, "CheckHowCorrelation", 1, kCheckCond),
    VlHandlerState(FtsBitSync, "FtsBitSync", 1, kBitSyncCond),
    VlMachineState(&kVlFtsVerifyHowMachine, "FtsVerifyHowSM"),
    VlHandlerState(VlViaSeam<&VlModeSeams::ftsTerminate>, "Terminate"),
};

}  // namespace

const VlStateMachine kVlCompressCorrelateHowMachine = {
    .name = "CompressCorrelateHowSM", .pStates = kCompressStates, .numStates = 5};

namespace {

// FindCorrelationSM.
constexpr int16_t kOneSatellite = 1;
constexpr int16_t kFlags = 2;
constexpr int16_t kTerminate = 4;
constexpr VlStateCondition kCorrelateCond[] = {{.cond = CorrelateHowSMCond, .elseState = kFlags}};
constexpr VlStateAction kSatelliteRows[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kOneSatellite},
                                            {.result = VL_STATE_ANY_SUCCESS, .nextState = kOneSatellite},
                                            {.result = kCancelled, .nextState = kTerminate}};
constexpr VlStateAction kFlagsRows[] = {{.result = kCancelled, .nextState = kTerminate}};
constexpr VlStateCondition kBiasCond[] = {{.cond = AidedUpdateBiasCond, .elseState = kTerminate}};
constexpr VlStateMachineState kFindStates[] = {
    VlHandlerState(FindCorrelationSMInitialize, "FindCorrelationSMInitialize"),
    VlMachineState(&kVlCompressCorrelateHowMachine, "CompressCorrelateHowSM", 1, kCorrelateCond, 3, kSatelliteRows),
    VlHandlerState(UpdateCorrelationFlags, "UpdateCorrelationFlags", 0, nullptr, 1, kFlagsRows),
    VlHandlerState(AidedUpdateBias, "AidedUpdateBias", 1, kBiasCond),
    VlHandlerState(FindCorrelationSMTerminate, "FindCorrelationSMTerminate"),
};

}  // namespace

const VlStateMachine kVlFindCorrelationMachine = {.name = "FindCorrelationSM", .pStates = kFindStates, .numStates = 5};
