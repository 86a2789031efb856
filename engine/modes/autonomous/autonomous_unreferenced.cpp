/*
 * Resets, re-bases and refills the download and time-sync state, locates bit samples inside a
 * captured strip, builds first-position candidates and carries a clock bias to the present. The
 * states take the engine record as context and read the hardware clock and post jobs through
 * gVlModeSeams. The bit steps share timeSyncSlotIndex: CurrentStrip resolves it to a strip slot,
 * and both bit routines start at the same rounded first-bit offset. gOld is one process-wide
 * instance, so EphDownloadInisilize and AdjustFirstFixClockBias overwrite each other's prediction
 * time.
 */
#include "engine/modes/autonomous/autonomous_unreferenced.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/acquisition/bit_detect.h"
#include "engine/core/aiding_adoption.h"
#include "engine/core/strip_slots.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/runtime/history.h"

namespace {

constexpr int32_t kCancelled = -22;
constexpr int32_t kTimeBaseLost = -61;
constexpr int32_t kPadTooSmall = -5;
constexpr double kC = 299792458.0;
constexpr uint32_t kHowBlockSamples = 1024;
constexpr uint32_t kSubframes = 3;

VlAutonomousOldState gOld{};

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

// A cancel arrives in two ways: as the -22 of the state before, or as the mode's own flag raised
// in the meantime.
bool Cancelled(const VlAgpsData* p, int32_t previousResult)
{
    return previousResult == kCancelled || p->modeCancel.load() == 1;
}

// PRN 1 gives bit 0 and PRN 32 gives bit 31. Other values give 0, which callers test as "not a
// usable PRN" before indexing with prn - 1.
uint32_t Bit(uint8_t prn)
{
    return prn >= 1 && prn <= 32 ? 1u << (prn - 1) : 0u;
}

void ClearDownload(VlAutonomousRegion& a)
{
    for (uint32_t k = 0; k < kSubframes; ++k) {
        a.subframeDoneMask[k] = 0;
        a.subframeCandidateMask[k] = 0;
    }
    a.bitSyncRequiredMask = 0;
    a.ephemerisDecodedMask = 0;
    a.download.list = RawResults{};
    std::fill(std::begin(a.download.downloadLastSeenTime), std::end(a.download.downloadLastSeenTime), AgpsTime{});
    std::fill(std::begin(a.download.downloadAgeBase), std::end(a.download.downloadAgeBase), 0);
}

void ClearStrips(FmStripState& strips)
{
    for (FmStripJobSlot& slot : strips.slots) FmStripSlotClear(&slot);
}

void ClearTimeSync(VlAutonomousRegion& a)
{
    a.timeSyncSlotIndex = 0;
    for (TimeSyncSatSlot& s : a.timeSync) s = TimeSyncSatSlot{};
    for (double& t : a.timeResults) t = 0.0;
    a.timeResultCount = 0;
}

// The strip slot of the current time-sync satellite, or null.
FmStripJobSlot* CurrentStrip(VlAgpsData* p, const TimeSyncSatSlot** ppSync)
{
    // The satellite is handed out before the slot lookup, so a caller can get a sync entry
    // together with a null slot. With the index out of range, ppSync stays as the caller set it.
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    if (a.timeSyncSlotIndex >= FM_TIME_SYNC_SAT_SLOTS) return nullptr;
    const TimeSyncSatSlot& s = a.timeSync[a.timeSyncSlotIndex];
    *ppSync = &s;
    const int32_t index = GetJobIndex(&p->strips, s.prn, 1);
    return index >= 0 && index < FM_STRIP_SLOTS ? &p->strips.slots[index] : nullptr;
}

const ComplexS8* StripSamples(const FmStripJobSlot& slot, int32_t offset)
{
    // The two-dimensional block array is read as one run of samples, so an offset may cross from
    // one block into the next.
    const auto* first = reinterpret_cast<const ComplexS8*>(&slot.blocks[0][0]);
    constexpr auto kTotal = static_cast<int32_t>(sizeof slot.blocks / sizeof(ComplexS8));
    // A negative offset gives the first sample and one past the end gives the last, so the pointer
    // stays inside the slot.
    return first + std::clamp(offset, 0, kTotal - 1);
}

}  // namespace

VlAutonomousOldState* VlAutonomousOldOf(VlAgpsData* /*pData*/)
{
    return &gOld;
}

void VlAutonomousOldReset()
{
    gOld = VlAutonomousOldState{};
}

int32_t AutonomousInitilize(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    ClearDownload(a);
    ClearStrips(p->strips);
    // The result is kept and returned at the end. A failure here does not stop the rest of the
    // initialisation.
    const int32_t rc = gVlModeSeams->clearAdditionSearchJob(p);
    ClearTimeSync(a);
    const bool heightMap = (p->stateFlags.load() & FM_STATE_HEIGHT_DATABASE) != 0;
    p->altitudeAidingWord = heightMap ? FM_ALT_AIDING_TERRAIN : FM_ALT_AIDING_NONE;
    a.searchSatisfied = 0;
    a.searchAttemptCount = 0;
    a.additionalSearchRequest = 0;
    a.initialPosCandidateMask = 0;
    a.firstPositionValid = 0;
    // Latitude and longitude both exactly zero mean that no position is stored. The fresh-search
    // word is then raised; with a stored position it keeps its value.
    const bool lastKnown = p->lastValidLatitude != 0.0 || p->lastValidLongitude != 0.0;
    if (!lastKnown) VlModeRecordOf(p)->autonomousFreshSearch = 1;
    a.weekRolloverState = 1;
    a.firstFixTimeRef = VlHardwareTimeRef{};
    a.workingElevationMask = p->active.elevationLimit;
    return rc;
}

int32_t EphDownloadInisilize(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    a.workingSatLimit = 0;
    gOld.refreshCounters[0] = 5;
    gOld.refreshCounters[1] = 3;
    p->snrScaleCount = 0;
    a.downloadActive = 1;
    VlHardwareTimeRef now{};
    const int32_t read = gVlModeSeams->getHardwareTime(p, &p->calibrationTime, &now);
    // Of the reading errors, this one alone ends the state. After any other error the preparation
    // goes on, but downloadStartTime keeps its old value.
    if (read == kTimeBaseLost) return read;
    gOld.predictionTime = VlModeGpsTime(now);
    if (read >= 0) a.downloadStartTime = gOld.predictionTime;
    FmUpdateData(p);
    // Times kept before the synchronisation move by its delta.
    const double delta = a.timeSyncDeltaSeconds + a.timeSyncDeltaNanoseconds * 1e-9;
    if (VlAutonomousTimeSet(a.download.list.time)) VlTimeAdd(&a.download.list.time, delta);
    const uint32_t n = std::min<uint32_t>(a.download.list.count, VL_RAW_RESULTS_MAX);
    for (uint32_t i = 0; i < n; ++i) {
        const SVDataCoarse& m = a.download.list.measurements[i];
        const uint32_t bit = Bit(m.prn);
        if (bit == 0) continue;
        AgpsTime& seen = a.download.downloadLastSeenTime[m.prn - 1];
        // Each listed satellite shifts its own last-seen time, so a PRN must be listed once: a
        // repeat would shift it twice.
        if (VlAutonomousTimeSet(seen)) VlTimeAdd(&seen, delta);
        // PRN 4 with an SNR above zero sets bit 3 in all three subframe masks. An SNR of zero
        // leaves the masks alone.
        if (m.snr > 0.0f)
            for (uint32_t k = 0; k < kSubframes; ++k) a.subframeCandidateMask[k].fetch_or(bit);
    }
    a.downloadRestart = 0;
    if (p->measureHistory != nullptr) VlHistoryClear(p->measureHistory);
    return 0;
}

int32_t UpdateColdStartList(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    // The list is emptied before the clock is read, so a failed reading leaves an empty list and
    // not a stale one.
    a.download.list = RawResults{};
    p->snapRequest.aiding = AgpsAiding{};
    VlHardwareTimeRef now{};
    const int32_t read = gVlModeSeams->getHardwareTime(p, &p->calibrationTime, &now);
    if (read < 0) return read;
    a.downloadStartTime = VlModeGpsTime(now);
    RawResults& list = a.download.list;
    for (const FmSatResult& r : p->satResults.records) {
        if (Bit(r.prn) == 0 || list.count >= VL_RAW_RESULTS_MAX) continue;
        double age = 0.0;
        VlTimeDiffDouble(&a.downloadStartTime, &r.time, &age);
        // With a limit of 44 s, a result 44.0 s old is kept and one 44.5 s old is dropped.
        if (age > FM_OLD_COLD_LIST_MAX_AGE_S) continue;
        SVDataCoarse& m = list.measurements[list.count++];
        // Only PRN, code phase and Doppler are carried over. The SNR is not, so these entries do
        // not bring a signal strength with them.
        m = SVDataCoarse{};
        m.prn = r.prn;
        m.codePhase = r.codePhase;
        m.doppler = r.doppler;
        a.download.downloadAgeBase[r.prn - 1] = 0;
        a.download.downloadLastSeenTime[r.prn - 1] = r.time;
    }
    list.valid = list.count != 0 ? 1 : 0;
    return read;
}

int32_t SearchInProcessCond(void*, void*, int32_t, int32_t)
{
    return 0;
}

// A null record or a cancel answers 0, the same as a HOW already found.
int32_t CopyStripFromBlockCond(void*, void* pContext, int32_t, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || Cancelled(p, previousResult)) return 0;
    return VlAutonomousOf(p)->howFound.load() == 0 ? 1 : 0;
}

// Points the bit job at the strip of the current time-sync satellite. Without a slot it returns 0
// and leaves the job as it was.
int32_t RemoveDeltaForFirstBit(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    const TimeSyncSatSlot* sync = nullptr;
    const FmStripJobSlot* slot = CurrentStrip(p, &sync);
    if (slot == nullptr) return 0;
    FmBitJobContext& job = p->strips.bitJob;
    // The millisecond offset is used directly as a sample index: 7.6 ms rounds to sample 8.
    job.pSamples = StripSamples(*slot, static_cast<int32_t>(std::lround(sync->firstBitDeltaMs)));
    job.count = static_cast<int32_t>(FM_OLD_BIT_STRIP_LENGTH);
    job.samplesPerBit = FM_OLD_BIT_SAMPLES;
    return 0;
}

// Runs the bit detector on the current satellite's strip from its first bit edge. The pad is
// checked before the strip, so -5 takes precedence over the -3 for a missing slot or an empty
// length.
int32_t DetectingTheBits(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    const TimeSyncSatSlot* sync = nullptr;
    const FmStripJobSlot* slot = CurrentStrip(p, &sync);
    const auto edge = sync != nullptr ? static_cast<int32_t>(std::lround(sync->firstBitDeltaMs)) : 0;
    // With a HOW found, 2 needed blocks make 2 * 1024 = 2048 samples; an edge of 8 leaves 2040.
    // Otherwise the capture length sets the total.
    const int64_t whole =
        a.howFound.load() != 0 ? int64_t{a.howBlocksNeeded} * kHowBlockSamples : int64_t{p->snapRequest.snapLength};
    const int64_t length = whole - edge;
    if (p->workPad == nullptr || p->workPadSize <= FM_OLD_TIME_PAD_RESERVED) return kPadTooSmall;
    if (slot == nullptr || length <= 0) return -3;
    // The strip holds no more samples than its blocks.
    const int64_t held = static_cast<int64_t>(sizeof slot->blocks / sizeof(ComplexS8)) - edge;
    BitDetectInput in{};
    in.pSamples = StripSamples(*slot, edge);
    in.count = static_cast<int32_t>(std::min(length, held));
    in.fallbackHz = slot->dopplerCorrection;
    in.samplesPerBit = FM_OLD_BIT_SAMPLES;
    BitDetectOutput& out = p->strips.bitJob.state;
    // The detector gets only the pad behind the reserved share, and its answer lands in the bit
    // job's state.
    return BitDetectMngr(p->workPad + FM_OLD_TIME_PAD_RESERVED, p->workPadSize - FM_OLD_TIME_PAD_RESERVED, &in, 1,
                         &out);
}

int32_t InitialPositionPrepareAndSend(VlAgpsData* pData, const AgpsTime* pTime, const AgpsTime* pExtra)
{
    if (pData == nullptr || pTime == nullptr || pExtra == nullptr) return -1;
    VlAgpsData* p = pData;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    InitialPosList& list = a.initialPosList;
    const double extra = pExtra->seconds + pExtra->nanoseconds * 1e-9;
    int32_t filled = 0;
    for (const FmStripJobSlot& slot : p->strips.slots) {
        if (slot.job.state.load() == VL_JOB_STATE_FREE || Bit(slot.prn) == 0) continue;
        const TimeSyncSatSlot* sync = nullptr;
        // A HOW bit index of zero or more marks a satellite whose HOW was found. If a PRN occurs
        // twice, the later entry wins.
        for (const TimeSyncSatSlot& s : a.timeSync)
            if (s.prn == slot.prn && s.howBitIndex >= 0) sync = &s;
        if (sync == nullptr || list.count >= kInitialPosListEntries) continue;
        // Entries are appended to what the list already holds. The return value counts this call's
        // entries, while the job decision below looks at the whole list.
        InitialPosListEntry& e = list.entries[list.count++];
        e = InitialPosListEntry{};
        e.prn = slot.prn;
        e.valid = 1;
        // A HOW at bit 13 with the first one at bit 10 gives 13 - 10 + 4 = 7 periods.
        e.periods = static_cast<int16_t>(sync->howBitIndex - a.firstHowBitIndex + FM_OLD_HOW_PERIOD_OFFSET);
        AgpsTime at = *pTime;
        VlTimeAdd(&at, extra);
        // Every frame of the entry gets the same time and the same measurements.
        for (InitialPosFrame& f : e.frames) {
            f.seconds = at.seconds;
            f.nanoseconds = at.nanoseconds;
            f.timeSync = sync->firstBitDeltaMs;
            f.codePhase = static_cast<float>(slot.codePhaseReference);
            f.doppler = slot.dopplerCorrection;
        }
        ++filled;
    }
    if (list.count > 2) gVlModeSeams->sendInitialPositionJob(nullptr, p, 0);
    return filled;
}

int32_t AdjustFirstFixClockBias(VlAgpsData* pData, const AgpsTime* pTime, double driftPpm, double* pClockBiasM,
                                VlHardwareTimeRef* pHardwareTime)
{
    if (pData == nullptr || pTime == nullptr || pClockBiasM == nullptr || pHardwareTime == nullptr) return -1;
    VlHardwareTimeRef now{};
    const int32_t read = gVlModeSeams->getHardwareTime(pData, &pData->calibrationTime, &now);
    if (read == kTimeBaseLost) return read;
    // Stored before the general error check, so the prediction time changes even when the call
    // then fails and leaves the outputs untouched.
    gOld.predictionTime = VlModeGpsTime(now);
    if (read < 0) return read;
    *pHardwareTime = now;
    // Positive when the given time lies before now. A drift of 1 ppm over 10 s adds 299.792458 *
    // 10 = 2997.92458 m to the bias.
    double elapsed = 0.0;
    VlTimeDiffDouble(&gOld.predictionTime, pTime, &elapsed);
    *pClockBiasM += driftPpm * kC / 1e6 * elapsed;
    return 0;
}
