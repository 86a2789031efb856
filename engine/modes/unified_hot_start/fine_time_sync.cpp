/*
 * Takes one strip capture aimed from the latest satellite measurements and collects, block by
 * block, the correlator samples around each satellite's detected code phase, so that the HOW can
 * be searched in them. The state machine at the end prepares and requests the snap, loops a nested
 * machine over its blocks, then runs the correlation, verification and position states. The
 * handlers share the snap request, the strip slots, a static region and the stage fields that
 * VlFtsStage hands out as pointers. A HOW job posted during the loop can end the capture early
 * through atomic flags that the loop reads.
 */
#include "engine/modes/unified_hot_start/fine_time_sync.h"

#include <cmath>
#include <cstring>

#include "engine/acquisition/bit_predict.h"
#include "engine/acquisition/how_correlation.h"
#include "engine/acquisition/strip_common.h"
#include "engine/acquisition/strip_nc.h"
#include "engine/core/engine_messages.h"
#include "engine/core/mode_exits.h"
#include "engine/core/nav_fix_call.h"
#include "engine/core/priority_manager.h"
#include "engine/core/snap_detection.h"
#include "engine/core/snap_service.h"
#include "engine/core/strip_slots.h"
#include "engine/hardware/snap.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/tracking/tracking_aiming.h"
#include "engine/modes/unified_hot_start/fine_time_how.h"
#include "engine/modes/unified_hot_start/unified_hot_start.h"
#include "engine/runtime/log.h"

namespace {

// Result of a state that found the mode cancelled; the block loop's guard and its action row both
// test for this exact value.
constexpr int32_t kCancelled = -22;
constexpr uint32_t kDetectionStage = 0x2000000;
constexpr uint32_t kHypothesisMarked = 0x100;
constexpr uint8_t kAidedNcfixJob = 15;
// After one of these results HandleFineTimeBlockCond lets no further block run.
constexpr int32_t kCaptureErrors[] = {-4104, -4107, -4110};
constexpr double kWavelengthM = 0.19029367279836487;  // L1 wavelength
constexpr double kChipM = 293.0522561;
constexpr double kCodeChips = 1023.0;
constexpr double kL1Hz = 1.57542e9;
constexpr double kLightMps = 299792448.0;
constexpr double kBitEdgeLeadS = 0.08;
constexpr int32_t kBitEdgeLimitMs = 19;
constexpr float kSnrToPowerDb = 153.0412f;
constexpr float kLevelTop = -123.0f;
constexpr float kLevelBottom = -159.0f;
// PowerRow uses this both as the width of a level and as the number of levels between bottom and
// top, (-123 + 159) / 6 = 6. The two agree only for these bounds, so they must be changed
// together.
constexpr float kLevelStep = 6.0f;
constexpr float kLevelOffset = 2.0f;
constexpr uint32_t kShortSnapMs = 512;
constexpr uint32_t kPowerRows = 7;

// There is one region for the whole process: VlFineTimeSyncOf ignores its argument, so all
// contexts share these flags and slot records.
VlFineTimeSyncRegion gRegion;

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

bool Cancelled(const VlAgpsData* p)
{
    return p->modeCancel.load() == 1;
}

// Signed difference a minus b in seconds. Every term goes to double before subtracting, so an
// earlier a gives a negative result instead of wrapping, and a change of week is covered by the
// 604800 s term.
double SecondsBetween(const AgpsTime& a, const AgpsTime& b)
{
    return (static_cast<double>(a.week) - b.week) * 604800.0 + (static_cast<double>(a.seconds) - b.seconds) +
           (static_cast<double>(a.nanoseconds) - b.nanoseconds) * 1e-9;
}

double WrapChips(double chips)
{
    double c = std::fmod(chips, kCodeChips);
    if (c < 0.0) c += kCodeChips;
    // Adding 1023 to a tiny negative remainder can round to exactly 1023.0, which is outside the
    // half-open range 0 to 1023 and is folded to 0.
    return c >= kCodeChips ? 0.0 : c;
}

// The stored count is clamped to the array size before the scan. The result points into the list,
// so it holds only until the list is refilled, and it is null when the PRN is absent.
const AgpsAidingEntry* FindPredicted(const AgpsAiding& list, uint8_t prn)
{
    const uint32_t n = list.count < AGPS_AIDING_ENTRIES ? list.count : AGPS_AIDING_ENTRIES;
    for (uint32_t i = 0; i < n; ++i) {
        if (list.entries[i].prn == prn) return &list.entries[i];
    }
    return nullptr;
}

const SVDataCoarse* FindMeasured(const RawResults& set, uint8_t prn)
{
    const uint32_t n = set.count < VL_RAW_RESULTS_MAX ? set.count : VL_RAW_RESULTS_MAX;
    for (uint32_t i = 0; i < n; ++i) {
        if (set.measurements[i].prn == prn) return &set.measurements[i];
    }
    return nullptr;
}

// Range-migration period (ms per half chip of code drift).
int16_t RangeMigration(float doppler, uint32_t snapMs)
{
    // A zero Doppler would divide by zero below, and a short snap is treated as free of code
    // drift.
    if (snapMs <= kShortSnapMs || doppler == 0.0f) return static_cast<int16_t>(FM_FTS_NO_MIGRATION);
    // The expression amounts to 770000 / Doppler: 1000 Hz gives 770 ms and -2000 Hz gives -385 ms,
    // the sign keeping the direction of the drift. Below roughly 23.5 Hz the result no longer fits
    // 16 bits. The negated comparison that follows also sends a NaN Doppler to the no-migration
    // value.
    const double period = std::round(1.0 / (2.0 * doppler * kCodeChips / kL1Hz));
    // Beyond a 16-bit period the code never slips half a chip in the capture.
    if (!(std::fabs(period) < 32767.0)) return static_cast<int16_t>(FM_FTS_NO_MIGRATION);
    return static_cast<int16_t>(period);
}

// The word is the negated Doppler as a fraction of the NCO scale, taken modulo that scale. A
// positive Doppler therefore counts down from the full scale, because converting a negative float
// to an unsigned integer is undefined; zero takes the second return and gives 0.
uint32_t CodeNco(float doppler)
{
    if (doppler > 0.0f) return static_cast<uint32_t>(FM_AIM_NCO_SCALE - doppler / 1023.0f / 1000.0f * FM_AIM_NCO_SCALE);
    return static_cast<uint32_t>(-doppler / 1023.0f / 1000.0f * FM_AIM_NCO_SCALE);
}

// The travel-time word: (range / c - 0.08 s) in ms, halves away from zero;
// the channel carries only -19..19 ms.
int16_t TravelWord(float pseudoRange)
{
    const double ms = std::round((pseudoRange / kLightMps - kBitEdgeLeadS) * 1000.0);
    // The caller passes a range of 0 when the satellite has no prediction. This gives -80 ms,
    // which is outside the limits, so such a channel gets the neutral word 0.
    if (ms < -kBitEdgeLimitMs || ms > kBitEdgeLimitMs) return 0;
    return static_cast<int16_t>(ms);
}

// Power row of a satellite from its SNR in the snap service's scale-factor
// list, the one the coarse synchronisation's channels use (row 0 when it is
// not there).
uint32_t PowerRow(const VlAgpsData* p, uint8_t prn)
{
    const uint32_t n = p->snrScaleCount < FM_SNR_LIST_MAX ? p->snrScaleCount : FM_SNR_LIST_MAX;
    for (uint32_t i = 0; i < n; ++i) {
        if (p->snrScale[i].prn != prn) continue;
        // Example: an SNR of 20 gives 20 - 153.04 + 2 = -131.04, and 6 - (-131.04 + 159) / 6 =
        // 1.34, hence row 1. Weaker signals land in higher rows, and the two limit checks keep the
        // index within 0 to 6.
        const float q = p->snrScale[i].snr - kSnrToPowerDb + kLevelOffset;
        if (q >= kLevelTop) return 0;
        if (q <= kLevelBottom) return kPowerRows - 1;
        return static_cast<uint32_t>(kLevelStep - (q - kLevelBottom) / kLevelStep);
    }
    return 0;
}

// Picks a PRN that the prediction does not list, for use as a noise reference. When all 32 are
// listed it falls back to 1.
uint8_t LowestUnlistedPrn(const AgpsAiding& list)
{
    for (uint8_t prn = 1; prn <= 32; ++prn) {
        if (FindPredicted(list, prn) == nullptr) return prn;
    }
    return 1;
}

// A noise channel is cleared first, so Doppler, code phase and the other fields keep their
// defaults and only the PRN, the migration and the noise power are set.
void NoiseChannel(FmSnapChannel& ch, uint8_t prn)
{
    ch = FmSnapChannel{};
    ch.prn = prn;
    ch.rangeMigration = static_cast<int16_t>(FM_FTS_NO_MIGRATION);
    ch.normalisation = FM_FTS_NOISE_POWER;
}

// One noise channel beside an odd number of satellites makes the total even; an even number, zero
// included, takes the fixed first count.
uint32_t NoiseChannelsFor(uint32_t satellites)
{
    return satellites % 2 == 1 ? 1 : FM_FTS_FIRST_NOISE_CHANNELS;
}

// Satellites the capture takes: every satellite needs its noise channels
// beside it inside the request's 16 channels and the chip's limit.
uint32_t SatelliteBudget(VlAgpsData* p, uint32_t wanted)
{
    uint32_t limit = FM_SNAP_CHANNELS;
    uint32_t chip = 0;
    // A failed query, a zero answer or a chip limit above the request's channels leaves the
    // request's own size as the limit.
    if (gVlModeSeams->snapMaxSats(p, &chip) >= 0 && chip > 0 && chip < limit) limit = chip;
    // The loop below gives up satellites until they fit together with their noise channels. With a
    // limit of 16 and 15 wanted, 15 + 1 = 16 fits and nothing is dropped.
    uint32_t n = wanted < limit ? wanted : limit;
    while (n > 0 && n + NoiseChannelsFor(n) > limit) --n;
    return n;
}

// Slots an earlier capture filled stay claimed, and a claimed slot of the
// same PRN would be found before this capture's own: they go back to the
// pool. A slot a queued or running job holds keeps it.
void ReleaseClaimedSlots(VlAgpsData* p)
{
    for (FmStripJobSlot& slot : p->strips.slots) {
        // Only the claimed state is released, since a queued or running job still reads the
        // samples in its slot.
        if (slot.job.state.load() != FM_STRIP_SLOT_CLAIMED) continue;
        slot.prn = 0;
        slot.job.state = VL_JOB_STATE_FREE;
    }
}

int16_t StripSample(const uint8_t* row, int32_t element, bool inPhase)
{
    // Strip elements: the quadrature byte, then the in-phase one.
    return static_cast<int8_t>(row[2 * element + (inPhase ? 1 : 0)]);
}

}  // namespace

VlFineTimeSyncRegion* VlFineTimeSyncOf(VlAgpsData* /*pData*/)
{
    return &gRegion;
}

void VlFineTimeSyncReset(VlAgpsData* pData)
{
    // Clears the job flags, the per-slot records and the stage's own counters. The strip slots
    // themselves are not touched here; FineTimeSyncInitialize releases them.
    VlFineTimeSyncRegion& r = *VlFineTimeSyncOf(pData);
    r.howJobPosted = 0;
    r.howJobBlockCount = 0;
    r.cutByJob = 0;
    r.noisePrn = 0;
    r.satelliteChannels = 0;
    r.ncfixJobCancelled = 0;
    std::memset(r.slotInfo, 0, sizeof r.slotInfo);
    r.own.blockIndex = 0;
    r.own.captureBlockCount = 0;
    r.own.snapCutShort = 0;
    r.own.coarseSyncFailCount = 0;
    r.own.aidingSuspectCount = 0;
    r.own.correctionMs = 0;
    r.own.correctionNs = 0;
    r.own.blockSamples = nullptr;
}

// Resets this region and the HOW verification region together, so that bias results from an
// earlier run do not meet fresh slot records.
int32_t VlFineTimeSyncStartReset(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    VlFineTimeSyncReset(pData);
    VlFineTimeHowReset(pData);
    return 0;
}

// Hands out pointers to the counters of this stage's own region. The result set and the prediction
// are the shared ones in the context, so a write through them is seen by every user of that
// context.
int32_t VlFtsOwnStageFields(VlAgpsData* pData, VlUhsStageFields* pOut)
{
    if (pData == nullptr || pOut == nullptr) return -1;
    VlFtsOwnStage& o = VlFineTimeSyncOf(pData)->own;
    *pOut = VlUhsStageFields{.pBlockIndex = &o.blockIndex,
                             .pCaptureBlockCount = &o.captureBlockCount,
                             .pSnapCutShort = &o.snapCutShort,
                             .pCoarseSyncFailCount = &o.coarseSyncFailCount,
                             .pAidingSuspectCount = &o.aidingSuspectCount,
                             .pCorrectionMs = &o.correctionMs,
                             .pCorrectionNs = &o.correctionNs,
                             .pSet = &pData->currentResults,
                             .pPrediction = &pData->snapRequest.aiding,
                             .ppBlockSamples = &o.blockSamples};
    return 0;
}

// Same contract as VlFtsOwnStageFields, but the counters are those of the unified hot start region
// and the block index is the context's blockCounter.
int32_t VlFtsUhsStageFields(VlAgpsData* pData, VlUhsStageFields* pOut)
{
    if (pData == nullptr || pOut == nullptr) return -1;
    VlUnifiedHotStartRegion& u = *VlUnifiedHotStartOf(pData);
    *pOut = VlUhsStageFields{.pBlockIndex = &pData->blockCounter,
                             .pCaptureBlockCount = &u.captureBlockCount,
                             .pSnapCutShort = &u.snapCutShort,
                             .pCoarseSyncFailCount = &u.coarseSyncFailCount,
                             .pAidingSuspectCount = &u.aidingSuspectCount,
                             .pCorrectionMs = &u.timeCorrectionMs,
                             .pCorrectionNs = &u.timeCorrectionNs,
                             .pSet = &pData->currentResults,
                             .pPrediction = &pData->snapRequest.aiding,
                             .ppBlockSamples = &u.blockSamples};
    return 0;
}

int32_t VlFtsSetTimeCorrectionNs(VlAgpsData* pData, int32_t nanoseconds)
{
    VlUhsStageFields s;
    if (VlFtsStage(pData, &s) < 0) return -1;
    *s.pCorrectionNs = nanoseconds;
    return 0;
}

// Single entry to the stage fields. The seam decides which storage backs them, and the check below
// refuses a set with any null pointer, so after a non-negative return callers dereference the
// fields without testing them. The sample pointer behind ppBlockSamples can still be null.
int32_t VlFtsStage(VlAgpsData* pData, VlUhsStageFields* pOut)
{
    if (pData == nullptr || pOut == nullptr) return -1;
    *pOut = VlUhsStageFields{};
    if (gVlModeSeams->ftsStageFields(pData, pOut) < 0) return -1;
    const VlUhsStageFields& s = *pOut;
    if (s.pBlockIndex == nullptr || s.pCaptureBlockCount == nullptr || s.pSnapCutShort == nullptr ||
        s.pCoarseSyncFailCount == nullptr || s.pAidingSuspectCount == nullptr || s.pCorrectionMs == nullptr ||
        s.pCorrectionNs == nullptr || s.pSet == nullptr || s.pPrediction == nullptr || s.ppBlockSamples == nullptr)
        return -1;
    return 0;
}

// Rounds to whole microseconds, which strips single-precision noise: 4.34000015 becomes 4.34.
double VlFtsStartOffsetS(const FmSnapRequest& request)
{
    return std::round(static_cast<double>(request.phaseOffset) * 1e6) / 1e6;
}

// Moves a measured code phase to the snap start and turns it into the channel's first gate. With
// phase 100, 10 s elapsed and 1000 Hz, the drift is 10 * 1000 * 0.1903 / 293.05 = 6.49 chips,
// leaving 93.51. The half-chip grid makes that 93.5, and the 2.5 chip lead gives 96.0.
double VlFtsChannelCodeStart(double codePhase, double elapsedS, double dopplerHz)
{
    const double moved = WrapChips(codePhase - elapsedS * dopplerHz * kWavelengthM / kChipM);
    // The second wrap is needed because rounding and the lead can pass the end of the code: 1022 +
    // 2.5 becomes 1.5.
    return WrapChips(std::round(moved * 2.0) / 2.0 + 2.5);
}

// Finds the first of the gates to cut, in half-chip steps, so that the detection falls on the
// middle one. Start 96.0 and detection 93.5 give d = 2.5 and offset 5 - 1 = 4, so gates 4, 5 and 6
// are cut. In channel 2 of a row with 8 gates per channel the result is 4 + 2 * 8 = 20.
int32_t VlFtsCutGate(double channelCodeStart, double detectedCodePhase, int32_t channelIndex, int32_t gates)
{
    double d = channelCodeStart - detectedCodePhase;
    // A detection numerically above the start is taken as lying across the code wrap: start 1.5
    // and detection 1022 give -1020.5 + 1023 = 2.5.
    if (detectedCodePhase > channelCodeStart) d += kCodeChips;
    const auto offset = static_cast<int32_t>(std::lround(2.0 * d)) - 1;
    // The three gates must lie in this channel's part of the row: a detection
    // before the first gate, or past the last, has no samples here.
    if (offset < 0 || offset + FM_FTS_CUT_GATES > gates) return -1;
    return offset + channelIndex * gates;
}

// ---- The capture ----

int32_t FineTimeSyncInitialize(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p)) return kCancelled;
    VlUhsStageFields s;
    if (VlFtsStage(p, &s) < 0) return -1;
    p->stateFlags.fetch_and(~kDetectionStage);
    // This wait comes before the slots are released and before results are copied from the ncfix
    // side, since both steps touch data such a job may still be working on.
    if (p->jenf != nullptr) VlJobsExecutorWaitForJobs(p->jenf, kAidedNcfixJob, kAidedNcfixJob);
    VlFineTimeSyncOf(p)->ncfixJobCancelled = 1;
    ReleaseClaimedSlots(p);
    VlAgpsSendStatus(p, "Fine-TS");
    VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "***** ***** ***** ***** Starting Fine Time Sync ***** ***** ***** *****\n");
    // After a failed coarse synchronisation the current measurements are dropped and replaced
    // through the seam. Otherwise the capture is aimed from the set already in place.
    if (*s.pCoarseSyncFailCount != 0) {
        s.pSet->count = 0;
        gVlModeSeams->ftsCopyResultsFromNcfix(p);
    }
    // A poorly known reference position asks for a fifth satellite. FineTimeSyncTerminate tests
    // the same threshold and does not report success beyond it.
    VlModeRecordOf(p)->uhsMinSatsForSuccess = p->aidingInfo.refLocationErrorM > FM_FTS_FAR_REFERENCE_M ? 5 : 4;
    *s.pBlockIndex = 0;
    *s.pCoarseSyncFailCount = 0;
    // The count left by an earlier HOW job must not be taken for one of this capture.
    VlFineTimeSyncOf(p)->howJobBlockCount = 0;
    return 0;
}

int32_t FineTimeSyncPrepareSnap(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p)) return kCancelled;
    VlUhsStageFields s;
    if (VlFtsStage(p, &s) < 0) return -1;
    FmSnapRequest& r = p->snapRequest;
    r.snapKind = FM_FTS_SNAP_STRIPS;
    r.snapLength = FM_FTS_SNAP_MS;
    r.blockLength = FM_FTS_BLOCK_MS;
    r.coherentIntegration = FM_FTS_BLOCK_MS;
    r.repetition = FM_FTS_REPETITION;
    // The snap service aligns the start on this grid (0.1 s units): 6 s,
    // so the capture starts 1.66 s before a subframe edge and holds its HOW.
    r.gridPeriod = FM_FTS_REPETITION;
    r.phaseOffset = FM_FTS_START_OFFSET_S;
    r.geometry.corr.rangeGates = FM_FTS_GATES;
    r.geometry.corr.timeSampleMs = FM_FTS_SPAN_MS;
    // Zero has two effects later: FineTimeSyncAidingHelper takes each channel's power from the
    // table, and CutStripStcNc skips the AGC time query.
    r.normalisation = 0;  // no AGC settling
    r.sampleSize = FM_FTS_SAMPLE_SIZE;
    p->snapKind = FM_FTS_SNAP_KIND;
    *s.pCaptureBlockCount = FM_FTS_BLOCKS;
    // A new capture: the detection's cut of its own capture must not stop it.
    *s.pSnapCutShort = 0;
    return 0;
}

int32_t FineTimeSyncRequestSnap(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    // The helper is handed over instead of being called here, because it aims the channels from
    // the request's start stamp.
    return gVlModeSeams->ftsRequestSnap(p, FineTimeSyncAidingHelper);
}

// Fills the request's channels for the actual start time: satellites first, then noise channels.
// CutStripFineTime relies on this order, as the channel index is also the position of the
// satellite's gates within a strip row.
int32_t FineTimeSyncAidingHelper(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    if (Cancelled(pData)) return kCancelled;
    VlUhsStageFields s;
    if (VlFtsStage(pData, &s) < 0) return -1;
    VlFineTimeSyncRegion& g = *VlFineTimeSyncOf(pData);
    FmSnapRequest& r = pData->snapRequest;
    const RawResults& set = *s.pSet;
    r.geometry.corr.rangeGates = FM_FTS_GATES;
    r.geometry.corr.timeSampleMs = FM_FTS_SPAN_MS;
    const AgpsTime snapTime = VlModeGpsTime(r.startStamp);
    const double mask = pData->agpsElevationLimitDeg[0] * M_PI / 180.0;
    // Refreshes the prediction for the snap's start time. It has to precede the loop and the
    // choice of the noise PRN, which both read the list.
    gVlModeSeams->calcAidingTracking(pData->tracking, &snapTime, mask, s.pPrediction, FM_FTS_SOURCE_FLAGS);
    const double elapsed = SecondsBetween(snapTime, set.time);
    const uint32_t measured = set.count < VL_RAW_RESULTS_MAX ? set.count : VL_RAW_RESULTS_MAX;
    // Only the first n measurements get a channel; those past the budget are left out in the order
    // of the set, not by strength.
    const uint32_t n = SatelliteBudget(pData, measured);
    // The power table has one column per 2 ms of sample span, so a span of 20 ms selects column
    // 10.
    const uint32_t column = r.geometry.corr.timeSampleMs / 2;
    for (uint32_t i = 0; i < n; ++i) {
        const SVDataCoarse& m = set.measurements[i];
        FmSnapChannel& ch = r.channels[i];
        // Clearing the channel drops whatever an earlier request left in fields that are not set
        // below.
        ch = FmSnapChannel{};
        ch.prn = m.prn;
        ch.doppler = m.doppler;
        ch.codePhase = VlFtsChannelCodeStart(m.codePhase, elapsed, m.doppler);
        ch.rangeMigration = RangeMigration(m.doppler, r.snapLength);
        const AgpsAidingEntry* e = FindPredicted(*s.pPrediction, m.prn);
        ch.bitEdgeOffset = TravelWord(e != nullptr ? e->pseudoRange : 0.0f);
        ch.normalisation = r.normalisation != 0 ? 0 : gPowerManagmentTable[PowerRow(pData, m.prn)][column];
        ch.codeNco = CodeNco(m.doppler);
    }
    g.noisePrn = LowestUnlistedPrn(*s.pPrediction);
    uint32_t total = n;
    const uint32_t noise = NoiseChannelsFor(n);
    // The noise channels follow the satellites directly. If the total is still under the minimum,
    // the loop after this one pads it with more channels of the same noise PRN.
    for (uint32_t k = 0; k < noise && total < FM_SNAP_CHANNELS; ++k) NoiseChannel(r.channels[total++], g.noisePrn);
    while (total < FM_FTS_MIN_CHANNELS) NoiseChannel(r.channels[total++], g.noisePrn);
    g.satelliteChannels = static_cast<uint16_t>(n);
    r.channelCount = static_cast<uint16_t>(total);
    r.noiseReferencePrn = g.noisePrn;
    return 0;
}

// Guard of the block loop, where jumpCount serves as the index of the next block. A return of 0
// leaves the loop, which happens on cancellation, on a capture error, after a cut or when all
// blocks are done.
int32_t HandleFineTimeBlockCond(void*, void* pContext, int32_t jumpCount, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    // The cancelled result is tested as well as the flag, so a cancellation reported by the block
    // just run ends the loop by itself.
    if (p == nullptr || previousResult == kCancelled || Cancelled(p)) return 0;
    const FmSnapRequest& r = p->snapRequest;
    if (r.blockLength == 0 || r.snapLength == 0) return 0;
    for (int32_t e : kCaptureErrors) {
        if (previousResult == e) return 0;
    }
    VlUhsStageFields s;
    if (VlFtsStage(p, &s) < 0) return 0;
    *s.pBlockIndex = static_cast<uint16_t>(jumpCount);
    // A cut by the HOW job ends the capture after the blocks handled so far.
    if (VlFineTimeSyncOf(p)->cutByJob.exchange(0) != 0) *s.pCaptureBlockCount = *s.pBlockIndex;
    // Rounds up so that a partial last block still counts: 1000 ms in blocks of 300 ms gives (1000
    // + 299) / 300 = 4.
    const uint32_t blocks = (r.snapLength + r.blockLength - 1) / r.blockLength;
    return s.pSnapCutShort->load() == 0 && jumpCount >= 0 && static_cast<uint32_t>(jumpCount) < blocks ? 1 : 0;
}

// Correlates one block of the strip and then runs the smeared-satellite pass over the measurements
// found. Both steps share the context's work pad as scratch memory, so nothing else may use the
// pad meanwhile.
int32_t VlFtsBlockStcNcDefault(VlAgpsData* pData, const uint8_t* pStrip, RawResults* pSet)
{
    if (pData == nullptr || pStrip == nullptr || pSet == nullptr) return -1;
    const uint32_t need = STCNC_MemSize();
    if (pData->workPad == nullptr || pData->workPadSize < need) return -5;
    // Only the part that STC_NC asks for is cleared; the whole pad is still offered to it by size.
    std::memset(pData->workPad, 0, need);
    FmSnapRequest& r = pData->snapRequest;
    NcfixProfile profile{};
    FmNcfixProfileFromThresholds(&pData->thresholds, &profile);
    const AgpsTime t = VlModeGpsTime(r.startStamp);
    int16_t used = 0;
    const int32_t rc =
        STC_NC(r.geometry.corr.rangeGates, &pSet->count, pSet->measurements, r.channels, r.channelCount, r.channelCount,
               pStrip, static_cast<int32_t>(r.blockLength), static_cast<int32_t>(r.blockLength), 0,
               r.geometry.corr.timeSampleMs, pData->workPad, pData->workPadSize, &profile, &t, 0, 0, &used);
    // On an error the second pass is skipped, and the caller decides what becomes of the set.
    if (rc < 0) return rc;
    return SpFindSmearedSVs(pSet->measurements, &pSet->count, r.geometry.corr.timeSampleMs, nullptr, pData->workPad,
                            pData->workPadSize);
}

// Replaces the shared result set with the measurements of the current block. CutStripFineTime and
// SendSearchHowJob run after it in the same pass and read that set.
int32_t CutStripStcNc(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p)) return kCancelled;
    VlUhsStageFields s;
    if (VlFtsStage(p, &s) < 0) return -1;
    // After a cut the function returns before clearing the set, so the measurements of the last
    // handled block remain for the later states.
    if (s.pSnapCutShort->load() == 1) return 0;
    FmSnapRequest& r = p->snapRequest;
    if (r.normalisation != 0 && p->hardware != nullptr)
        VlHardwareAgcTime(p->hardware, &r.agcTimeMs, r.snapKind, r.normalisation);
    RawResults& set = *s.pSet;
    set.count = 0;
    const int32_t rc = gVlModeSeams->ftsBlockStcNc(p, static_cast<const uint8_t*>(*s.ppBlockSamples), &set);
    // A failed correlation does not fail the state. The set is emptied and the block goes on, so
    // one bad block does not stop the capture.
    if (rc < 0) {
        set.count = 0;
        VL_LOG(VLLOG_WARNING, VLLOG_SUBSYS_FM, "fine-time block %u not correlated (%d)\n",
               static_cast<unsigned>(*s.pBlockIndex), rc);
    }
    // The time is that of the snap's start, not of this block, so it is the same for every block
    // of a capture.
    set.time = VlModeGpsTime(r.startStamp);
    set.integrationMs = static_cast<uint16_t>(r.snapLength);
    set.valid = set.count > 0 ? 1 : 0;
    set.processed = 0;
    VlAgpsSaveMasurmentTrace(&p->navFix, set.measurements, 1, set.time);
    VlAgpsHandleResults(p, &set, &p->currentFix, s.pPrediction, 0);
    return 0;
}

// Copies the gates around each satellite's detection out of the block's strip and appends them to
// that satellite's slot. The slots thus build up a narrow, continuous sample series for the HOW
// search.
int32_t CutStripFineTime(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlUhsStageFields s;
    if (VlFtsStage(p, &s) < 0) return -1;
    const auto* strip = static_cast<const uint8_t*>(*s.ppBlockSamples);
    if (strip == nullptr) return -1;
    if (previousResult == kCancelled || Cancelled(p) || s.pSnapCutShort->load() != 0) return 0;
    FmSnapRequest& r = p->snapRequest;
    if (r.channelCount == 0) return 0;
    VlFineTimeSyncRegion& g = *VlFineTimeSyncOf(p);
    const uint16_t block = *s.pBlockIndex;
    const int32_t gates = r.geometry.corr.rangeGates;
    const int32_t channels = r.channelCount;
    // A zero span would divide by zero on the next line, so the standard span stands in for it.
    const int32_t span = r.geometry.corr.timeSampleMs != 0 ? r.geometry.corr.timeSampleMs : FM_FTS_SPAN_MS;
    const int32_t perBlock = static_cast<int32_t>(r.blockLength) / span;
    // A row holds all channels side by side with two bytes per gate: 16 channels of 8 gates take 2
    // * 16 * 8 = 256 bytes.
    const int32_t rowBytes = 2 * channels * gates;
    const AgpsTime snapTime = VlModeGpsTime(r.startStamp);
    const uint32_t limit = r.channelCount < FM_SNAP_CHANNELS ? r.channelCount : FM_SNAP_CHANNELS;
    for (uint32_t i = 0; i < limit; ++i) {
        const FmSnapChannel& ch = r.channels[i];
        const auto prn = static_cast<uint8_t>(ch.prn);
        // Unused channels and noise channels have no satellite to cut and must not claim a slot.
        if (prn == 0 || prn == g.noisePrn) continue;
        // Block 0 claims a slot for the satellite, later blocks find it.
        const int32_t slotIndex = GetJobIndex(&p->strips, prn, block);
        if (slotIndex < 0 || slotIndex >= FM_STRIP_SLOTS) continue;
        FmStripJobSlot& slot = p->strips.slots[slotIndex];
        FtsSlotInfo& info = g.slotInfo[slotIndex];
        // Block 0 gives the slot its identity and clears its record, so no block count or range of
        // a former owner survives.
        if (block == 0) {
            slot.prn = prn;
            slot.startTime = snapTime;
            // The start offset is added here in whole milliseconds: 4.34 s adds 4340 ms.
            VlTimeAddMs(&slot.startTime, static_cast<int32_t>(std::lround(VlFtsStartOffsetS(r) * 1000.0)));
            info = FtsSlotInfo{};
            // The Doppler the channel was aimed with stays fixed for the capture, while
            // info.doppler follows the measurements. The HOW job searches around their difference.
            info.channelDoppler = ch.doppler;
            info.doppler = ch.doppler;
            slot.dopplerCorrection = ch.doppler;
        }
        const AgpsAidingEntry* e = FindPredicted(*s.pPrediction, prn);
        const SVDataCoarse* m = FindMeasured(*s.pSet, prn);
        // Without both a prediction and a detection in this block there is nothing to cut. The
        // slot is kept and its block count does not advance.
        if (e == nullptr || m == nullptr) continue;
        // The range is taken from the first block only, while the measured values below are
        // refreshed with each block.
        if (block == 0) info.predictedRange = e->pseudoRange;
        info.snr = m->snr;
        info.doppler = m->doppler;
        info.codePhase = m->codePhase;
        const int32_t gate = VlFtsCutGate(ch.codePhase, m->codePhase, static_cast<int32_t>(i), gates);
        if (gate < 0) continue;
        // The write position follows the number of blocks already stored in this slot, not the
        // index of the current block.
        const int32_t first = FM_FTS_CUT_GATES * perBlock * info.blockCount;
        // Checks the end of this block's samples against the slot's capacity before anything is
        // written.
        if (FM_FTS_CUT_GATES * perBlock * (info.blockCount + 1) > FM_FTS_SLOT_SAMPLES) continue;
        auto* out = reinterpret_cast<ComplexS8*>(&slot.blocks[0][0]) + first;
        for (int32_t t = 0; t < perBlock; ++t) {
            // The cast makes the product a size_t before it can overflow an int on long strips.
            const uint8_t* row = strip + static_cast<size_t>(t) * rowBytes;
            for (int32_t k = 0; k < FM_FTS_CUT_GATES; ++k) {
                out[FM_FTS_CUT_GATES * t + k].re = static_cast<int8_t>(StripSample(row, gate + k, true));
                out[FM_FTS_CUT_GATES * t + k].im = static_cast<int8_t>(StripSample(row, gate + k, false));
            }
        }
        ++info.blockCount;
    }
    return 0;
}

// Guard for the HOW job that also reserves it: answering 1 sets howJobPosted, so the state behind
// it must clear the flag when no job goes out. At most one job is reserved at a time.
int32_t SendSearchHowJobCond(void*, void* pContext, int32_t, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    VlUhsStageFields s;
    if (VlFtsStage(p, &s) < 0) return 0;
    VlFineTimeSyncRegion& g = *VlFineTimeSyncOf(p);
    if (g.howJobPosted.load() != 0 || s.pSnapCutShort->load() != 0) return 0;
    const FmSnapRequest& r = p->snapRequest;
    if (r.blockLength == 0) return 0;
    // Number of blocks handled including this one, since the index starts at 0.
    const auto k = static_cast<uint8_t>(*s.pBlockIndex + 1);
    const uint32_t blocks = r.snapLength / r.blockLength;
    // No job is posted near the end, where a cut would save little: with 8 blocks k may be at most
    // 6. The signed comparison also copes with zero blocks, where the right side is -1.
    if (static_cast<int64_t>(k) < static_cast<int64_t>(blocks) - 1 && r.blockLength * k >= FM_FTS_BLOCK_MS) {
        g.howJobPosted = 1;
        return 1;
    }
    return 0;
}

// Posts a HOW search for the strongest satellite while the capture goes on. It works on a copy of
// the samples in a second slot, because later blocks keep appending to the satellite's own slot
// while the job runs.
int32_t SendSearchHowJob(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlUhsStageFields s;
    if (VlFtsStage(p, &s) < 0) return -1;
    VlFineTimeSyncRegion& g = *VlFineTimeSyncOf(p);
    if (s.pSnapCutShort->load() != 0) return 0;
    const RawResults& set = *s.pSet;
    const uint32_t n = set.count < VL_RAW_RESULTS_MAX ? set.count : VL_RAW_RESULTS_MAX;
    const SVDataCoarse* best = nullptr;
    for (uint32_t i = 0; i < n; ++i) {
        // The strict comparison keeps the earlier measurement when two have the same SNR.
        if (best == nullptr || set.measurements[i].snr > best->snr) best = &set.measurements[i];
    }
    // A job that is not posted leaves the flag for the next block.
    auto notPosted = [&g](int32_t rc) {
        g.howJobPosted = 0;
        return rc;
    };
    if (best == nullptr || best->snr < FM_HOW_MIN_SNR) return notPosted(-3);
    // Looks up the slot the satellite already owns; the call with PRN 0 and block 0 below asks for
    // a new one for the job.
    const int32_t from = GetJobIndex(&p->strips, best->prn, 1);
    if (from < 0 || from >= FM_STRIP_SLOTS) return notPosted(0);
    const int32_t to = GetJobIndex(&p->strips, 0, 0);
    if (to < 0 || to >= FM_STRIP_SLOTS) return notPosted(0);
    const FmStripJobSlot& src = p->strips.slots[from];
    const FtsSlotInfo& srcInfo = g.slotInfo[from];
    FmStripJobSlot& job = p->strips.slots[to];
    FtsSlotInfo& info = g.slotInfo[to];
    const uint16_t blocks = static_cast<uint16_t>(*s.pBlockIndex + 1);
    // The satellite may have skipped blocks, so the smaller count is used and only samples that
    // were really stored are copied.
    const uint16_t copied = blocks < srcInfo.blockCount ? blocks : srcInfo.blockCount;
    const int32_t perBlock = static_cast<int32_t>(p->snapRequest.blockLength) / FM_FTS_SPAN_MS;
    job.prn = best->prn;
    // This is the bare snap start without the offset that the satellites' own slots include;
    // HandleFtsDetectHowJob adds the whole seconds of it.
    job.startTime = VlModeGpsTime(p->snapRequest.startStamp);
    job.dopplerCorrection = srcInfo.channelDoppler;
    info = FtsSlotInfo{};
    info.doppler = best->doppler;
    info.channelDoppler = srcInfo.channelDoppler;
    info.predictedRange = srcInfo.predictedRange;
    info.snr = best->snr;
    info.codePhase = best->codePhase;
    info.blockCount = copied;
    // Example: 3 gates, 50 rows per block and 2 blocks make 300 complex samples of two bytes, 600
    // bytes.
    const size_t bytes = static_cast<size_t>(FM_FTS_CUT_GATES) * perBlock * copied * sizeof(ComplexS8);
    if (bytes <= sizeof src.blocks) std::memcpy(&job.blocks[0][0], &src.blocks[0][0], bytes);
    job.job.type = FM_JOB_FTS_DETECT_HOW;
    job.job.priority = FM_FTS_JOB_PRIORITY;
    job.job.cancel = 0;
    // The state is set before the job is added, as a worker may pick it up at once. If the
    // executor refuses it, the slot is freed again.
    job.job.state = VL_JOB_STATE_QUEUED;
    if (p->jobe == nullptr || VlJobsExecutorAdd(p->jobe, &job.job) < 0) {
        job.job.state = VL_JOB_STATE_FREE;
        return notPosted(0);
    }
    return 0;
}

// Last state of each block, reached on success and on failure alike. Returning the previous result
// unchanged lets the outer machine see how the block ended.
int32_t HandleFineTimeBlockSMTerminate(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlUhsStageFields s;
    if (VlFtsStage(p, &s) < 0) return -1;
    *s.pBlockIndex = static_cast<uint16_t>(*s.pBlockIndex + 1);
    return previousResult;
}

uint32_t VlFtsDetectHowMemSize()
{
    return static_cast<uint32_t>(ColdStartMemSize());
}

// Runs on the executor beside the block loop. It searches the copied samples for the HOW and, when
// the peak lies late enough, cuts the capture short.
int32_t HandleFtsDetectHowJob(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || pJob == nullptr) return -1;
    VlUhsStageFields s;
    if (VlFtsStage(p, &s) < 0) return -1;
    VlFineTimeSyncRegion& g = *VlFineTimeSyncOf(p);
    // The cast relies on the job being the first member of its slot. The index derived from it is
    // checked before it selects the matching record.
    auto* slot = reinterpret_cast<FmStripJobSlot*>(pJob);
    const std::ptrdiff_t index = slot - p->strips.slots;
    if (index < 0 || index >= FM_STRIP_SLOTS) return -1;
    // Taken by value, so the job keeps working on one consistent record.
    const FtsSlotInfo info = g.slotInfo[index];
    // The job's slot goes back to the pool whatever the outcome.
    auto finish = [&g](int32_t rc) {
        g.howJobPosted = 0;
        return rc;
    };
    // Every exit from here on goes through finish, which clears howJobPosted and so allows a later
    // block to post another job.
    if (pJob->cancel.load() != 0) return finish(kCancelled);
    if (s.pSnapCutShort->load() != 0) return finish(0);
    const FmSnapRequest& r = p->snapRequest;
    const FmSnapChannel* channel = nullptr;
    const uint32_t limit = r.channelCount < FM_SNAP_CHANNELS ? r.channelCount : FM_SNAP_CHANNELS;
    for (uint32_t i = 0; i < limit; ++i) {
        if (r.channels[i].prn == slot->prn) channel = &r.channels[i];
    }
    // The search needs the channel the satellite was captured on and a current prediction for it.
    if (FindPredicted(*s.pPrediction, slot->prn) == nullptr || channel == nullptr) return finish(-6);
    uint8_t bits[VL_PREDICT_BUFFER_BYTES];
    uint8_t valid = 0;
    // Only whole seconds enter the bit prediction: an offset of 4.34 s adds 4.
    const auto tow = static_cast<uint32_t>(slot->startTime.seconds + static_cast<uint32_t>(r.phaseOffset));
    DataBitsGenerator(tow, static_cast<uint8_t>(p->active.spoofBit), 0, 0, nullptr, bits, &valid);
    // One sample row per span: 2 blocks of 1000 ms at 20 ms give 100 rows.
    const int32_t samples = info.blockCount * static_cast<int32_t>(r.blockLength) / FM_FTS_SPAN_MS;
    float peak = 0.0f, offsetMs = 0.0f, hz = 0.0f, grade = 0.0f;
    int8_t gate = 0;
    const int32_t rc = HOW_Correlation(pWorkPad, workPadSize, reinterpret_cast<const ComplexS8*>(&slot->blocks[0][0]),
                                       1, FM_FTS_CUT_GATES, FM_FTS_CUT_GATES, samples, FM_FTS_SPAN_MS, bits,
                                       static_cast<int32_t>(info.doppler - info.channelDoppler), info.predictedRange,
                                       info.snr, &peak, &offsetMs, &hz, &grade, nullptr, &gate);
    if (rc < 0) return finish(rc);
    if (offsetMs > FM_FTS_HOW_CUT_MS) {
        g.howJobBlockCount = info.blockCount;
        // The block count is "_FM_"'s: it takes it when it sees the cut.
        g.cutByJob = 1;
        uint8_t expected = 0;
        // The exchange succeeds for only one party, so the snap is cancelled once even if
        // FineTimeSyncTerminate cuts it at the same moment.
        if (s.pSnapCutShort->compare_exchange_strong(expected, 1)) gVlModeSeams->ftsSnapCancel(p);
    }
    return finish(rc);
}

// A single marked hypothesis is enough to give up the aiding. The mark is consumed before leaving,
// so the next run does not trip over it again; without a mark the previous result passes through.
int32_t CheckVerifyHypo(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if ((p->stateFlags.load() & kHypothesisMarked) == 0) return previousResult;
    VlUhsStageFields s;
    if (VlFtsStage(p, &s) < 0) return -1;
    p->stateFlags.fetch_and(~kHypothesisMarked);
    *s.pAidingSuspectCount = 0;
    ExitToAutonomous(p);
    return -19;
}

int32_t CheckVerifyAiding(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p)) return kCancelled;
    VlUhsStageFields s;
    if (VlFtsStage(p, &s) < 0) return -1;
    // One suspicion is tolerated and kept in the counter; the second one drops the aiding.
    if (*s.pAidingSuspectCount <= 1) return previousResult;
    *s.pAidingSuspectCount = 0;
    p->stateFlags.fetch_and(~kHypothesisMarked);
    ExitToAutonomous(p);
    return -19;
}

// Landing place for a refused initial position. It changes nothing and carries the earlier result
// to the range-Doppler state that follows.
int32_t AidedDummy(void*, void*, int32_t previousResult)
{
    return previousResult;
}

// Common end of the machine: it stops what is still running, restores the thread's priority and
// turns the outcome into the final result.
int32_t FineTimeSyncTerminate(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlUhsStageFields s;
    if (VlFtsStage(p, &s) < 0) return -1;
    // No HOW job may outlive the capture it could cut.
    if (p->jobe != nullptr) VlJobsExecutorWaitForJobs(p->jobe, FM_JOB_FTS_DETECT_HOW, FM_JOB_FTS_DETECT_HOW);
    // The snap is cancelled only when blocks are still outstanding; a capture that handled all its
    // blocks has nothing left to stop.
    if ((previousResult < 0 || Cancelled(p)) && *s.pBlockIndex < *s.pCaptureBlockCount) {
        uint8_t expected = 0;
        if (s.pSnapCutShort->compare_exchange_strong(expected, 1)) gVlModeSeams->ftsSnapCancel(p);
    }
    FmSetBasePriority(p, p->basePriority[0]);
    if (p->threadFm != nullptr) FmDpmStop(p, p->threadFm);
    VlFineTimeHowRegion& h = *VlFineTimeHowOf(p);
    // A single bias mismatch is kept for the next run. With more, both counters are cleared before
    // the mode leaves for autonomous operation, so a later aided run starts fresh.
    if (h.biasMismatchCount > 1) {
        h.biasMismatchCount = 0;
        h.correctionsAgreed = 0;
        ExitToAutonomous(p);
    }
    // An empty result set leads to a hardware reset only if no bias was found, since a bias proves
    // that the capture held usable signal.
    if (h.biasFound == 0) ResetHardwareOnEmptySnap(p, s.pSet, FM_FTS_EMPTY_SNAP_LEVEL);
    p->emptySnapReset = 0;
    if (previousResult < 0) return previousResult;
    // Success needs a bias and a reference position within the threshold. A bias with a distant
    // reference still reports no consensus.
    if (h.biasFound != 0 && p->aidingInfo.refLocationErrorM <= FM_FTS_FAR_REFERENCE_M) return previousResult;
    return FM_HOW_NO_CONSENSUS;
}

int32_t SnapProcessTerminate(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p)) return kCancelled;
    VlUhsStageFields s;
    if (VlFtsStage(p, &s) < 0) return -1;
    return ResetHardwareOnEmptySnap(p, s.pSet, FM_FTS_EMPTY_SNAP_LEVEL);
}

// ---- The machines ----

namespace {

// A nested machine reached through the seams when the state runs.
struct SeamMachine {
    const VlStateMachine* VlModeSeams::*field;
};

int32_t RunSeamMachine(void* u, void* c, int32_t)
{
    const auto* which = static_cast<const SeamMachine*>(u);
    return VlStateMachineRun(gVlModeSeams->*(which->field), c, 0, nullptr, nullptr);
}

constexpr SeamMachine kRangeDoppler{&VlModeSeams::ftsRangeDopplerSolution};
constexpr SeamMachine kCompress{&VlModeSeams::ftsCompressSolution};

// Builds a handler state whose user data names the seam. The const_cast only satisfies the field's
// type, as RunSeamMachine reads the object as const.
constexpr VlStateMachineState SeamMachineState(const SeamMachine* m, const char* name, uint8_t nc = 0,
                                               const VlStateCondition* pc = nullptr, uint8_t na = 0,
                                               const VlStateAction* pa = nullptr)
{
    return VlStateMachineState{.kind = VL_STATE_KIND_HANDLER,
                               .action = {.handler = RunSeamMachine},
                               .numConditions = nc,
                               .pConditions = pc,
                               .numActions = na,
                               .pActions = pa,
                               .userData = const_cast<SeamMachine*>(m),
                               .name = name};
}

// HandleFineTimeBlockSM.
constexpr int16_t kBlockTerminate = 4;
// Each failing step of a block jumps to the terminate state, so the block index advances even when
// a block could not be used.
constexpr VlStateAction kToBlockTerminate[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kBlockTerminate}};
constexpr VlStateCondition kSendCond[] = {{.cond = SendSearchHowJobCond, .elseState = kBlockTerminate}};
constexpr VlStateMachineState kBlockStates[] = {
    VlHandlerState(VlViaSeam<&VlModeSeams::ftsSingleBlockWait>, "SingleBlockWait", 0, nullptr, 1, kToBlockTerminate),
    VlHandlerState(CutStripStcNc, "CutStripStcNc", 0, nullptr, 1, kToBlockTerminate),
    VlHandlerState(CutStripFineTime, "CutStripFineTime", 0, nullptr, 1, kToBlockTerminate),
    VlHandlerState(SendSearchHowJob, "SendSearchHowJob", 1, kSendCond, 1, kToBlockTerminate),
    VlHandlerState(HandleFineTimeBlockSMTerminate, "HandleFineTimeBlockSMTerminate"),
};

}  // namespace

const VlStateMachine kVlHandleFineTimeBlockMachine = {
    .name = "HandleFineTimeBlockSM", .pStates = kBlockStates, .numStates = 5};

namespace {

// FineTimeSyncSM.
constexpr int16_t kBlockState = 3;
// These numbers are positions in kFineTimeStates. Inserting or moving a state there means updating
// them, or jumps will land on the wrong handler.
constexpr int16_t kRecoveryAfterBlocks = 4;
constexpr int16_t kRangeDopplerState = 9;
constexpr int16_t kAidedDummyState = 8;
constexpr int16_t kRecoveryState = 11;
constexpr int16_t kVerifyHypoState = 12;
constexpr int16_t kVerifyAidingState = 13;
constexpr int16_t kTerminateState = 14;
constexpr VlStateAction kToRecovery[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kRecoveryState}};
// Success leads back to the same state, which forms the block loop; its guard then decides whether
// another block follows. Cancellation leaves at once for recovery.
constexpr VlStateAction kBlockRows[] = {{.result = VL_STATE_ANY_SUCCESS, .nextState = kBlockState},
                                        {.result = kCancelled, .nextState = kRecoveryState}};
constexpr VlStateCondition kBlockCond[] = {{.cond = HandleFineTimeBlockCond, .elseState = kRecoveryAfterBlocks}};
// When the guard refuses the correlation, the HOW verification and position states are skipped and
// the machine goes to the aiding check.
constexpr VlStateCondition kCorrelationCond[] = {{.cond = FindCorrelationSMCond, .elseState = kVerifyAidingState}};
constexpr VlStateAction kToVerifyAiding[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kVerifyAidingState}};
constexpr VlStateCondition kInitialPositionCond[] = {
    {.cond = VlGuardViaSeam<&VlModeSeams::ftsInitialPositionCond>, .elseState = kAidedDummyState}};
constexpr VlStateAction kToVerifyHypo[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kVerifyHypoState}};
constexpr VlStateCondition kRangeDopplerCond[] = {
    {.cond = VlGuardViaSeam<&VlModeSeams::ftsRangeDopplerSolutionCond>, .elseState = kVerifyHypoState}};
// A failure re-enters the range-Doppler state, so its guard is what limits the repetitions and
// finally sends the machine to the hypothesis check.
constexpr VlStateAction kRangeDopplerRows[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kRangeDopplerState}};
// A successful compression skips the recovery and both aiding checks and goes directly to the
// terminate state.
constexpr VlStateAction kCompressRows[] = {{.result = VL_STATE_ANY_SUCCESS, .nextState = kTerminateState}};
constexpr VlStateMachineState kFineTimeStates[] = {
    VlHandlerState(FineTimeSyncInitialize, "FineTimeSyncInitialize", 0, nullptr, 1, kToRecovery),
    VlHandlerState(FineTimeSyncPrepareSnap, "FineTimeSyncPrepareSnap", 0, nullptr, 1, kToRecovery),
    VlHandlerState(FineTimeSyncRequestSnap, "FineTimeSyncRequestSnap", 0, nullptr, 1, kToRecovery),
    VlMachineState(&kVlHandleFineTimeBlockMachine, "HandleFineTimeBlockSM", 1, kBlockCond, 2, kBlockRows),
    VlHandlerState(VlViaSeam<&VlModeSeams::handleHardwareRecovery>, "HandleHardwareRecovery"),
    VlMachineState(&kVlFindCorrelationMachine, "FindCorrelationSM", 1, kCorrelationCond, 1, kToVerifyAiding),
    VlHandlerState(HowVerification, "HowVerification", 0, nullptr, 1, kToVerifyAiding),
    VlHandlerState(VlViaSeam<&VlModeSeams::ftsInitialPosition>, "InitialPosition", 1, kInitialPositionCond, 1,
                   kToVerifyHypo),
    VlHandlerState(AidedDummy, "AidedDummy"),
    SeamMachineState(&kRangeDoppler, "RangeDopplerSolutionSM", 1, kRangeDopplerCond, 1, kRangeDopplerRows),
    SeamMachineState(&kCompress, "CompressSolutionSM", 0, nullptr, 1, kCompressRows),
    VlHandlerState(VlViaSeam<&VlModeSeams::handleHardwareRecovery>, "HandleHardwareRecovery"),
    VlHandlerState(CheckVerifyHypo, "CheckVerifyHypo"),
    VlHandlerState(CheckVerifyAiding, "CheckVerifyAiding"),
    VlHandlerState(FineTimeSyncTerminate, "FineTimeSyncTerminate"),
};

}  // namespace

// numStates must equal the entries of kFineTimeStates: the last one, FineTimeSyncTerminate, has
// index 14, which makes 15.
const VlStateMachine kVlFineTimeSyncMachine = {.name = "FineTimeSyncSM", .pStates = kFineTimeStates, .numStates = 15};
