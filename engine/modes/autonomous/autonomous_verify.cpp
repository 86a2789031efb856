/*
 * Verifies and refreshes the satellites of the autonomous search and runs an additional search
 * beside them, with state tables that order the steps. A capture is described in p->snapRequest,
 * detected into p->currentResults and merged into p->satResults, from which the next capture takes
 * its satellites. The additional search is an executor job with its own copy of the request and
 * samples in gState, so later captures cannot change its input. Both paths merge into satResults
 * under aidedNcfixResultsLock. SendAdditionSearchJob raises FM_AUTO_SEARCH_PENDING and
 * HandleAdditionSearch clears it.
 */
#include "engine/modes/autonomous/autonomous_verify.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/aiding_lists.h"
#include "engine/core/drift_calibration.h"
#include "engine/core/engine_messages.h"
#include "engine/core/mode_exits.h"
#include "engine/core/results_list.h"
#include "engine/core/snap_detection.h"
#include "engine/modes/autonomous/autonomous_search.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/autonomous/find_how.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/tracking/tracking_aiming.h"
#include "engine/runtime/log.h"

namespace {

constexpr int32_t kCancelled = -22;
constexpr int32_t kEmpty = -3;
constexpr int32_t kNoRoom = -8;
constexpr double kWavelengthM = 0.19029367279836487;  // m per Hz at L1
// Length of one C/A chip: the speed of light over 1.023 MHz.
constexpr double kChipM = 293.0522561;
constexpr double kCodePeriodChips = 1023.0;
// 2^24 - 1, the full scale of the code NCO word.
constexpr double kNcoScale = 16777215.0;
constexpr double kL1Hz = 1.57542e9;
constexpr float kMergeSnr = 5.0f;
constexpr float kCandidateSnr = 1e-7f;
constexpr uint8_t kRefreshGates = 15;
constexpr uint8_t kRefreshSpan = 2;
constexpr uint8_t kRefreshAlignment = 10;
constexpr uint32_t kWaitMarginMs = 300;
// Together with the satellites already known, the additional search aims at no more than this
// many.
constexpr uint32_t kReportedAtMost = 9;
constexpr uint32_t kSnapKindScheduled = 0;
constexpr uint32_t kHypothesisModeWord = 1000;

VlAutonomousVerifyState gState;
// Static storage for the job's samples; the job structure holds just a pointer to it.
uint8_t gAdditionSamples[FM_ADDITION_SEARCH_BYTES];

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

bool Cancelled(const VlAgpsData* p, int32_t prev)
{
    return prev == kCancelled || p->modeCancel == 1;
}

AgpsTime GpsOf(const VlHardwareTimeRef& r)
{
    return AgpsTime{.week = r.week, .seconds = r.seconds, .nanoseconds = r.nanoseconds};
}

// The hardware time through the seams (tests script it).
int32_t HardwareNow(VlAgpsData* p, AgpsTime* pNow)
{
    return VlAutonomousHardwareNow(p, pNow);
}

// An unset time counts as zero seconds ago, so callers that need to tell "never" from "just now"
// test the time themselves.
double SecondsSince(const AgpsTime& now, const AgpsTime& then)
{
    if (!VlAutonomousTimeSet(then)) return 0.0;
    double d = 0;
    VlTimeDiffDouble(&now, &then, &d);
    return d;
}

// The scan stops at the array's size even if the count is larger. The pointer leads into the
// caller's list and is good only as long as that list is.
const AgpsAidingEntry* Predicted(const AgpsAiding& list, uint8_t prn)
{
    for (uint16_t i = 0; i < list.count && i < AGPS_AIDING_ENTRIES; ++i) {
        if (list.entries[i].prn == prn) return &list.entries[i];
    }
    return nullptr;
}

bool InAiding(const AgpsAiding& list, uint8_t prn)
{
    return Predicted(list, prn) != nullptr;
}

void MarkCandidates(VlAutonomousRegion& a, const RawResults& set)
{
    for (uint16_t i = 0; i < set.count && i < VL_RAW_RESULTS_MAX; ++i) {
        const SVDataCoarse& m = set.measurements[i];
        // Skips measurements with practically no signal, and PRNs outside 1 to 32, for which the
        // shift below would be out of range.
        if (m.snr < kCandidateSnr || m.prn < 1 || m.prn > 32) continue;
        for (std::atomic<uint32_t>& mask : a.subframeCandidateMask) mask.fetch_or(1u << (m.prn - 1));
    }
}

// The predicted satellites first (ephemeris, then elevation), then the
// other PRNs ascending; skip bytes by PRN.
void OrderList(VlAgpsData* p, FmReqSatsList* pList, const uint8_t* pSkip)
{
    AgpsAiding predicted{};
    AgpsTime when = p->service.searchTime;
    const double mask = FM_AUTO_ELEVATION_MASK_DEG * M_PI / 180.0;
    // A failed prediction is treated as an empty one, and the list then simply runs from PRN 1
    // upwards.
    if (gVlModeSeams->calcAidingTracking(p->tracking, &when, mask, &predicted, 0) < 0) predicted.count = 0;
    SortByEphemerisAndElavation(&predicted, AGPS_AIDING_ENTRIES);
    uint32_t n = 0;
    // Indexed by PRN, with element 0 unused. It keeps a predicted satellite from being listed
    // again in the second loop.
    bool listed[33] = {};
    for (uint16_t i = 0; i < predicted.count && i < AGPS_AIDING_ENTRIES && n < FM_REQ_SATS; ++i) {
        const uint8_t prn = predicted.entries[i].prn;
        if (prn < 1 || prn > 32 || listed[prn]) continue;
        listed[prn] = true;
        pList->prns[n] = prn;
        // The skip byte stays paired with its PRN at the same position. With 7 and 3 predicted in
        // that order, the list runs 7, 3, 1, 2, 4 and so on.
        pList->excluded[n++] = pSkip[prn];
    }
    for (uint8_t prn = 1; prn <= 32 && n < FM_REQ_SATS; ++prn) {
        if (listed[prn]) continue;
        pList->prns[n] = prn;
        pList->excluded[n++] = pSkip[prn];
    }
}

uint8_t ConfiguredLimit(const VlAgpsData* p)
{
    return p->active.coldMaxSatsForSearch;
}

}  // namespace

VlAutonomousVerifyState* VlAutonomousVerifyOf(VlAgpsData* /*pData*/)
{
    // The sample pointer is set on first access, so code must reach the state through this
    // function before it uses job.samples.
    if (gState.job.samples == nullptr) gState.job.samples = gAdditionSamples;
    return &gState;
}

void VlAutonomousVerifyReset(VlAgpsData* pData)
{
    // Resets the members one by one and leaves the sample pointer and the sample bytes in place.
    // The state is set to free without a look at its old value, so no job may be running.
    VlAutonomousVerifyState& v = *VlAutonomousVerifyOf(pData);
    v.job.header.id = 0;
    v.job.header.type = 0;
    v.job.header.priority = 0;
    v.job.header.state = VL_JOB_STATE_FREE;
    v.job.header.cancel = 0;
    v.job.jobWord = 0;
    v.job.request = FmSnapRequest{};
    v.job.sampleBytes = 0;
    v.job.maxSats = 0;
    v.job.option = 0;
    v.additionList = FmReqSatsList{};
    v.additionResults = RawResults{};
    v.additionSearchDone = 0;
    v.additionSearchTime = AgpsTime{};
    for (SVDataCoarse& s : v.lastStripResult) s = SVDataCoarse{};
}

// A reset that spares the last strip results: they are copied out, the whole state is cleared, and
// they are copied back.
int32_t VlAdditionSearchJobClear(VlAgpsData* pData)
{
    VlAutonomousVerifyState& v = *VlAutonomousVerifyOf(pData);
    SVDataCoarse kept[33];
    std::memcpy(kept, v.lastStripResult, sizeof kept);
    VlAutonomousVerifyReset(pData);
    std::memcpy(v.lastStripResult, kept, sizeof kept);
    return 0;
}

// Picks a table row by signal strength and a column by the span byte. An SNR of 20 gives x =
// -131.04 and 6 - 27.96 / 6 = 1.34, so row 1; a span of 2 gives column 1, and 4 or more gives
// column 2.
uint8_t FmStripPowerWord(float snr, uint8_t dopplerSpanByte)
{
    const double x = snr - 153.0412 + 2.0;
    uint32_t row = 0;
    if (x >= -123.0) {
        row = 0;
    } else if (x <= -159.0) {
        row = 6;
    } else {
        row = static_cast<uint32_t>(6.0 - (x + 159.0) / 6.0);
    }
    row = std::min<uint32_t>(row, 6);
    const uint32_t column = std::min<uint32_t>(dopplerSpanByte / 2u, 2);
    return gPowerManagmentTable[row][column];
}

// Moves a measured code phase to the start of the capture. A Doppler of 1000 Hz over 10 s shifts
// it by 10 * 1000 * 0.19029 / 293.05 = 6.49 chips, so a phase of 3 becomes -3.49 and wraps to
// 1019.51.
double FmStripCodePhaseAtStart(const FmSnapRequest& request, float codePhase, float doppler, const AgpsTime& resultTime)
{
    const AgpsTime start = GpsOf(request.startStamp);
    const double e = SecondsSince(start, resultTime);
    double cp = codePhase - e * doppler * kWavelengthM / kChipM;
    if (cp < 0) cp += kCodePeriodChips;
    // fmod keeps the sign of its argument, so a shift of more than one code period can still be
    // negative here and needs the second correction.
    cp = std::fmod(cp, kCodePeriodChips);
    if (cp < 0) cp += kCodePeriodChips;
    return cp;
}

// Sets up one strip channel from a known satellite. The request must already hold its start stamp,
// capture length, normalisation and geometry, since the code phase, migration and power word are
// derived from them.
void FmFillStripChannel(FmSnapChannel* pChannel, const FmSnapRequest& request, uint8_t prn, float codePhase,
                        float doppler, const AgpsTime& resultTime, float snr)
{
    if (pChannel == nullptr) return;
    FmSnapChannel& ch = *pChannel;
    // A phase of 100.3 chips is rounded to 100.5 and then set 2.5 ahead, to 103.0. The final fmod
    // keeps the sum within one code period.
    const double cp = FmStripCodePhaseAtStart(request, codePhase, doppler, resultTime);
    ch.prn = prn;
    ch.doppler = doppler;
    // Rounded to half a chip, 2.5 chips ahead.
    ch.codePhase = std::fmod(std::floor(2.0 * cp + 0.5) * 0.5 + 2.5, kCodePeriodChips);
    ch.rangeMigration = FM_NO_RANGE_MIGRATION;
    // Short captures skip this, and a Doppler of zero must, because it is a divisor. At 5000 Hz
    // the half-chip drift takes 154 ms, and the stored value is negative for a negative Doppler.
    if (request.snapLength > FM_REFRESH_CAPTURE_MS && doppler != 0.0f) {
        // Milliseconds in which the code drifts by half a chip; a Doppler this
        // small never drifts within a capture.
        const double ms = 1.0 / (2.0 * doppler * 1023.0 / kL1Hz) + 0.5;
        // Compared before the cast, because a very small Doppler gives a value that would not fit
        // in 16 bits.
        if (std::fabs(ms) < FM_NO_RANGE_MIGRATION) ch.rangeMigration = static_cast<int16_t>(ms);
    }
    std::memset(ch.expectedBits, 0, sizeof ch.expectedBits);
    ch.expectedBitCount = 0;
    std::memset(ch.modeWords, 0, sizeof ch.modeWords);
    // The power word is looked up only when the request does not ask for normalisation.
    ch.normalisation = request.normalisation != 0 ? 0 : FmStripPowerWord(snr, request.geometry.corr.timeSampleMs);
    // A Doppler of 1023 Hz gives 16777.2. A positive one is stored as full scale minus that,
    // 16760437, and a negative one as the plain magnitude, 16777.
    const double nco = doppler / 1023.0 / 1000.0 * kNcoScale;
    ch.codeNco = doppler > 0 ? static_cast<uint32_t>(kNcoScale - nco) : static_cast<uint32_t>(-nco);
    ch.windowByte = 0;
}

// Makes a channel for a satellite that is not expected in the signal, so that it can serve as the
// noise reference.
void SetFalseSatellite(FmSnapChannel* pChannel, uint8_t prn)
{
    if (pChannel == nullptr) return;
    FmSnapChannel& ch = *pChannel;
    ch.prn = prn;
    ch.doppler = 0.0f;
    ch.codePhase = 0.0;
    ch.rangeMigration = FM_NO_RANGE_MIGRATION;
    std::memset(ch.modeWords, 0, sizeof ch.modeWords);
    ch.expectedBitCount = 0;
    ch.normalisation = FM_NOISE_POWER_WORD;
    ch.codeNco = 0;
}

// Appends one or two noise channels on a PRN that is neither found nor aided. It needs the real
// channels to be in the request already, because it adds behind them.
int32_t AddSnapFalseSatellites(const FmSatResultsList* pFound, const AgpsAiding* pAiding, FmSnapRequest* pRequest,
                               uint8_t twoChannels)
{
    if (pRequest == nullptr) return -1;
    uint8_t noise = FM_NOISE_PRN_NONE_FREE;
    for (uint8_t prn = 1; prn <= 32; ++prn) {
        // The result list is indexed by PRN - 1, and an entry counts only if it carries that very
        // PRN.
        const bool found = pFound != nullptr && pFound->records[prn - 1].prn == prn;
        const bool aided = pAiding != nullptr && InAiding(*pAiding, prn);
        if (!found && !aided) {
            noise = prn;
            break;
        }
    }
    const uint16_t extra = twoChannels != 0 ? 2 : 1;
    // Checked before anything is written, so a refusal with -8 leaves the request unchanged.
    if (static_cast<uint32_t>(pRequest->channelCount) + extra > FM_SNAP_CHANNELS) return kNoRoom;
    pRequest->noiseReferencePrn = noise;
    for (uint16_t i = 0; i < extra; ++i) SetFalseSatellite(&pRequest->channels[pRequest->channelCount++], noise);
    return 0;
}

int32_t AutonomousSyncTimeSave(VlAgpsData* pData, uint32_t blockIndex)
{
    if (pData == nullptr) return -1;
    VlAutonomousRegion& a = *VlAutonomousOf(pData);
    AgpsTime t = GpsOf(pData->snapRequest.startStamp);
    // The block's time is the capture start plus whole blocks: with blocks of 1000 ms, index 3
    // lies 3 s after the start.
    VlTimeAddMs(&t, static_cast<int32_t>(blockIndex * pData->snapRequest.blockLength));
    // The first-position jobs read the reference under the same lock.
    const VlAgpsLockScope lock(pData->maintenanceSnapResultsLock);
    AgpsTime& ref = a.ephemerisReferenceTime;
    if (a.firstEphemerisFlag == 0) {
        ref = t;
        return 0;
    }
    // Once an ephemeris is stored its week holds; only a rollover moves it.
    const uint16_t week = ref.seconds > t.seconds ? static_cast<uint16_t>(ref.week + 1) : ref.week;
    // A reference at second 604790 followed by a capture at second 5 moves into the next week. A
    // capture at a later second keeps the week.
    ref = AgpsTime{.week = week, .seconds = t.seconds, .nanoseconds = t.nanoseconds};
    return 0;
}

int32_t CreateAdditionSatellitesList(VlAgpsData* pData)
{
    if (pData == nullptr) return -1;
    // Fills the shared list that HandleAdditionSearch later passes to the search, so it must not
    // be rebuilt while a job is running.
    FmReqSatsList& list = VlAutonomousVerifyOf(pData)->additionList;
    list = FmReqSatsList{};
    uint8_t skip[33] = {};
    // Counts the satellites left to search, not the positions filled. With 5 aided satellites it
    // is 27, while the list still names those 5 with their excluded byte set.
    uint16_t count = 32;
    for (uint8_t prn = 1; prn <= 32; ++prn) {
        if (!InAiding(pData->snapRequest.aiding, prn)) continue;
        skip[prn] = 1;
        --count;
    }
    OrderList(pData, &list, skip);
    list.count = count;
    return 0;
}

// Rebuilds the capture's aiding from the satellites in the result list. Elevation and azimuth are
// added where the prediction knows the PRN; the other entries keep their initial values.
int32_t VerificationSnapProcessAidingHelper(VlAgpsData* p)
{
    if (p == nullptr) return -1;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    FmSnapRequest& r = p->snapRequest;
    r.dataBitAiding = 0;
    r.aiding = AgpsAiding{};
    for (const FmSatResult& e : p->satResults.records) {
        if (e.prn == 0 || r.aiding.count >= AGPS_AIDING_ENTRIES) continue;
        AgpsAidingEntry& entry = r.aiding.entries[r.aiding.count++];
        entry.prn = e.prn;
        entry.doppler = e.doppler;
        if (const AgpsAidingEntry* pr = Predicted(a.predicted, e.prn)) {
            entry.elevation = pr->elevation;
            entry.azimuth = pr->azimuth;
        }
    }
    // The limit worked out for an earlier search no longer applies to the new set of satellites.
    a.workingSatLimit = 0;
    return 0;
}

// Fills the refresh capture with one channel for each known satellite and then the noise channels.
// The range gates are set first because they belong to the request the channels are made for.
int32_t RefreshSatellitesAidingHelper(VlAgpsData* p)
{
    if (p == nullptr) return -1;
    FmSnapRequest& r = p->snapRequest;
    r.geometry.corr.rangeGates = kRefreshGates;
    r.channelCount = 0;
    for (const FmSatResult& e : p->satResults.records) {
        if (e.prn == 0) continue;
        if (r.channelCount + 2u > FM_SNAP_CHANNELS) break;  // room for the noise channels
        FmFillStripChannel(&r.channels[r.channelCount++], r, e.prn, e.codePhase, e.doppler, e.time, e.snr);
    }
    // Keeps the total even: 4 satellites get two noise channels and 5 get one, which makes 6
    // either way.
    return AddSnapFalseSatellites(&p->satResults, &r.aiding, &r, r.channelCount % 2 == 0 ? 1 : 0);
}

// Drops results that are too old and fails with -3 when none are left, which lets the machine end
// without further work.
int32_t CheckResults(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    AgpsTime now{};
    const int32_t rc = HardwareNow(p, &now);
    if (rc < 0) return rc;
    SatellitesResultsListRemove(&p->satResults, now, SecondsSince(now, a.lastSearchTime), FM_VERIFY_RESULT_AGE_S);
    // Unset once used, so the time since this search is not counted a second time by a later
    // check.
    a.lastSearchTime = AgpsTime{};
    return p->satResults.count == 0 ? kEmpty : rc;
}

// Answers 1 while the verification flag is set. In the verification table that runs another
// capture, and 0 goes on to the result check.
int32_t SearchRequiredCond(void*, void* pContext, int32_t, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    return (p->stateFlags.load() & FM_AUTO_VERIFY_REQUIRED) != 0 ? 1 : 0;
}

// Lets a refresh through when there are satellites to refresh and the last one is more than a
// period ago, or when there has been none. A clock that cannot be read answers 0.
int32_t RefreshSatellitesCond(void*, void* pContext, int32_t, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    {
        // The search job adds its finds to the list under this lock.
        VlAgpsLockScope lock(p->aidedNcfixResultsLock);
        if (p->satResults.count == 0) return 0;
    }
    AgpsTime now{};
    if (HardwareNow(p, &now) < 0) return 0;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    if (VlAutonomousTimeSet(a.lastRefreshTime) && SecondsSince(now, a.lastRefreshTime) <= FM_REFRESH_PERIOD_S) return 0;
    // Stamped when the refresh is granted, not when it succeeds, so a failing refresh also waits a
    // full period before the next try.
    a.lastRefreshTime = now;
    return 1;
}

int32_t RefreshSatellites(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    AgpsTime now{};
    const int32_t rc = HardwareNow(p, &now);
    // Without a reading there is no time to age the results against.
    if (rc < 0) return rc;
    // An empty measurement set, so this call brings no new measurements to the list.
    const RawResults none{};
    VlRefreshSatellitesResultsList(p, &none, now);
    return rc;
}

// Describes the refresh capture. Kind, length and normalisation have to be set before the aiding
// helper runs, because the channel set-up reads them.
int32_t RefreshSatellitesPrepareSnap(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    FmSnapRequest& r = p->snapRequest;
    r.snapKind = 1;
    r.normalisation = 1;
    r.snapLength = FM_REFRESH_CAPTURE_MS;
    r.blockLength = 0;  // one block, delivered whole
    r.geometry.corr.timeSampleMs = kRefreshSpan;
    r.sampleSize = 0;
    r.gridPeriod = kRefreshAlignment;
    r.phaseOffset = 0.0f;
    // Without a schedule the start stamp and delay stay as they are, and the state still succeeds.
    if (p->service.scheduleCount == 0) return 0;
    uint32_t index = 0;
    const int32_t rc = VlAgpsGetSnapTypeIndex(p, kSnapKindScheduled, &index);
    if (rc < 0) return rc;
    r.startStamp = p->service.scheduleStamps[index];
    p->snapStartDelayMs = p->service.scheduleLeadMs[index];
    p->snapKind = kSnapKindScheduled;
    return 0;
}

// Waits for the refresh capture and keeps its block for the detection that follows. After a failed
// wait the kept block is set to null, so an older strip is not detected by mistake.
int32_t RefreshSatellitesSnapWait(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    const void* strip = nullptr;
    // The time allowed is the capture length, plus the delay until it starts, plus 300 ms. A delay
    // of 200 ms therefore lengthens the wait by the same 200 ms.
    const int32_t rc =
        gVlModeSeams->waitSnapBlock(p, p->snapRequest.snapLength + p->snapStartDelayMs + kWaitMarginMs, 0, &strip);
    // The detection reads the strip the wait delivered.
    FmStripBlockKeep(p, rc >= 0 ? strip : nullptr);
    return rc;
}

int32_t RefreshSatellitesSnapDetect(void*, void* pContext, int32_t)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    // Never longer than the refresh capture, even if the request was changed, and small enough for
    // the 16-bit length.
    const uint16_t length = static_cast<uint16_t>(std::min<uint32_t>(FM_REFRESH_CAPTURE_MS, p->snapRequest.snapLength));
    return FmStripDetectBlock(p, 0, length);
}

// Detects one strip block and passes the measurements on to the download list, the last strip
// results, the result handling and the satellite list. A detection that succeeds but finds nothing
// returns -3.
int32_t FmStripDetectBlock(VlAgpsData* p, uint32_t blockIndex, uint16_t length)
{
    if (p == nullptr) return -1;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    VlAutonomousVerifyState& v = *VlAutonomousVerifyOf(p);
    const FmSnapRequest& r = p->snapRequest;
    RawResults& set = p->currentResults;
    // Emptied first, so a detector that fails without touching the set cannot leave the previous
    // capture's measurements to be merged.
    set.count = 0;
    int32_t rc = gVlModeSeams->stripBlockDetect(p, blockIndex, length, 0, &set);
    const AgpsTime captured = GpsOf(r.startStamp);
    set.time = captured;
    set.integrationMs = length;
    set.processed = 1;
    if (set.count > 0) {
        set.valid = 1;
        UpdateHardwareScaleFactorSNR(&p->snrScaleCount, p->snrScale, &set, p);
        FmDownloadList& d = a.download;
        for (uint16_t i = 0; i < set.count && i < VL_RAW_RESULTS_MAX; ++i) {
            const SVDataCoarse& m = set.measurements[i];
            if (m.prn < 1 || m.prn > 32) continue;
            if (m.snr > 0) {
                // Only satellites already in the download list are refreshed here; a new PRN is
                // not added. The last-seen time moves with the measurement, and the age base
                // starts again from zero.
                for (uint16_t k = 0; k < d.list.count && k < VL_RAW_RESULTS_MAX; ++k) {
                    if (d.list.measurements[k].prn != m.prn) continue;
                    d.list.measurements[k] = m;
                    d.downloadLastSeenTime[m.prn - 1] = captured;
                    d.downloadAgeBase[m.prn - 1] = 0;
                }
            }
            for (uint16_t c = 0; c < r.channelCount && c < FM_SNAP_CHANNELS; ++c) {
                // This array is indexed by the PRN itself, unlike the download arrays above, which
                // use PRN - 1.
                if (r.channels[c].prn == m.prn) v.lastStripResult[m.prn] = m;
            }
        }
        VlAgpsHandleResults(p, &set, &p->currentFix, &r.aiding, VlAutonomousOutputFlag(p));
    } else if (rc >= 0) {
        // Only a success without measurements becomes -3. A detector's own error code is returned
        // as it came.
        rc = kEmpty;
    }
    a.download.list.time = captured;
    {
        // An additional-search job may merge its finds meanwhile.
        const VlAgpsLockScope lock(p->aidedNcfixResultsLock);
        // Runs for an empty set as well. The noise reference PRN is passed along with the set.
        VlSatellitesResultsListUpdate(p, &set, 0, r.noiseReferencePrn, kMergeSnr);
    }
    return rc;
}

// Copies the current capture into the job, builds the satellite list and queues it. It returns 0
// without queuing when the last job still holds the slot or a pending length request does not fit.
int32_t SendAdditionSearchJob(void*, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    VlAutonomousVerifyState& v = *VlAutonomousVerifyOf(p);
    AdditionSearchJob& j = v.job;
    if (j.header.state.load() != VL_JOB_STATE_FREE) return 0;  // the last one still runs
    // Records the time of block 0 from the same start stamp that the job is about to copy.
    AutonomousSyncTimeSave(p, 0);
    FmSnapRequest request = p->snapRequest;
    if (a.additionalTotalMs != 0) {
        // The requested block must be shorter than the capture's block and the total at least as
        // long. With blocks of 1000 ms, a request of 200 ms blocks and 1500 ms in total fits.
        const bool fits = a.additionalBlockMs < request.blockLength && a.additionalTotalMs >= request.blockLength;
        if (!fits) {
            a.additionalTotalMs = 0;
            a.additionalBlockMs = 0;
            return 0;
        }
        // The capture can be shortened but not lengthened. The line below then makes it one single
        // block.
        if (a.additionalTotalMs < request.snapLength) request.snapLength = a.additionalTotalMs;
        request.blockLength = request.snapLength;
    }
    CreateAdditionSatellitesList(p);
    j.header.type = FM_JOB_ADDITION_SEARCH;
    j.header.priority = FM_ADDITION_JOB_PRIORITY;
    j.header.cancel = 0;
    j.jobWord = FM_ADDITION_JOB_WORD;
    j.sampleBytes = 0;
    if (p->sampleBuffer != nullptr) {
        // The smaller of the two sizes bounds the copy. Without a sample buffer the job goes out
        // with zero bytes.
        j.sampleBytes = std::min(FM_ADDITION_SEARCH_BYTES, p->sampleBufferSize);
        std::memcpy(j.samples, p->sampleBuffer, j.sampleBytes);
    }
    j.request = request;
    // The job is aided by the prediction and not by the capture's own aiding, which served above
    // to pick the satellites to exclude.
    j.request.aiding = a.predicted;
    v.additionResults = RawResults{};
    const uint32_t flags = p->stateFlags.load();
    if ((flags & FM_AUTO_AIDED_HYPOTHESES) != 0) {
        // In AdditionSearch a limit of 0 means no cap on the number of results.
        j.maxSats = 0;
        j.option = 0;
    } else {
        const uint32_t n = (flags & FM_AUTO_RESULTS_REBASED) != 0 ? a.download.list.count : p->satResults.count;
        const uint32_t configured = ConfiguredLimit(p);
        // With 5 satellites known and 12 configured the limit is min(9 - 5, 12) = 4. From 9 known
        // on, the working limit is used, which also keeps the unsigned subtraction from wrapping.
        j.maxSats = static_cast<uint8_t>(n <= 8 ? std::min(kReportedAtMost - n, configured)
                                                : std::min(a.workingSatLimit, configured));
        j.option = p->autonomousSearch;
    }
    // Raised before the job is handed over, since the worker may finish and clear it before
    // VlJobsExecutorAdd returns. Raised afterwards, it could stay set for good.
    p->stateFlags.fetch_or(FM_AUTO_SEARCH_PENDING);
    j.header.state = VL_JOB_STATE_QUEUED;
    const int32_t rc = VlJobsExecutorAdd(p->jenf, &j.header);
    if (rc < 0) {
        // The executor did not take the job, so the slot is freed for the next attempt.
        j.header.state = VL_JOB_STATE_FREE;
        // Nothing is pending: later searches must not wait for it.
        p->stateFlags.fetch_and(~FM_AUTO_SEARCH_PENDING);
    }
    // The length request is used up by this attempt, whether or not the job was accepted.
    a.additionalTotalMs = 0;
    a.additionalBlockMs = 0;
    return rc;
}

int32_t VerifySatelitesSMTerminate(void*, void*, int32_t previousResult)
{
    return previousResult;
}

// Searches the copied samples for the satellites not excluded, checks the hypotheses where asked,
// and merges the finds into the satellite list. It returns -22 on a cancel, and -3 when the search
// fails or nothing remains.
int32_t AdditionSearch(VlAgpsData* p, AdditionSearchJob* pJob, void* pWorkPad, uint32_t workPadSize,
                       const FmReqSatsList* pList, RawResults* pResults, const std::atomic<uint8_t>* pCancel)
{
    if (p == nullptr || pJob == nullptr || pList == nullptr || pResults == nullptr || pCancel == nullptr) return -1;
    if (pCancel->load() != 0) return kCancelled;
    float limit = 0.0f;
    AutonomousErrDriftLimitGet(p, &limit);
    FmSnapRequest& r = pJob->request;
    if ((p->stateFlags.load() & FM_AUTO_AIDED_HYPOTHESES) != 0) {
        const AgpsAiding& predicted = VlAutonomousOf(p)->predicted;
        for (uint16_t i = 0; i < predicted.count && i < AGPS_AIDING_ENTRIES; ++i) {
            // Adds a predicted satellite only if the job's aiding lacks it, so no PRN is entered
            // twice, and stops adding when the table is full.
            if (InAiding(r.aiding, predicted.entries[i].prn) || r.aiding.count >= AGPS_AIDING_ENTRIES) continue;
            r.aiding.entries[r.aiding.count++] = predicted.entries[i];
        }
    }
    // Excluded by PRN - 1: skipped positions and PRNs not listed at all.
    uint8_t excluded[32];
    // Everything starts as excluded, so a PRN that the list does not name is not searched. The
    // list's own bytes then open the ones that are wanted.
    std::fill(std::begin(excluded), std::end(excluded), uint8_t{1});
    for (uint32_t i = 0; i < FM_REQ_SATS; ++i) {
        const uint16_t prn = pList->prns[i];
        if (prn >= 1 && prn <= 32) excluded[prn - 1] = pList->excluded[i];
    }
    *pResults = RawResults{};
    const int32_t rc =
        gVlModeSeams->jobUnaidedSearch(p, &r, pJob->samples, pJob->sampleBytes, excluded, limit, pWorkPad, workPadSize,
                                       reinterpret_cast<const volatile uint8_t*>(pCancel), pResults);
    // Tested before the result code, so a search broken off by a cancel is reported as cancelled
    // and not as empty.
    if (pCancel->load() != 0) return kCancelled;
    if (rc < 0) {
        pResults->valid = 0;
        return kEmpty;
    }
    // Keeps the first maxSats results in the order the search gave them; 0 leaves the count alone.
    if (pJob->maxSats != 0 && pResults->count > pJob->maxSats) pResults->count = pJob->maxSats;
    // A verification capture's hypotheses are checked with aiding as well.
    if (pResults->count != 0 && (p->stateFlags.load() & FM_AUTO_AIDED_HYPOTHESES) != 0 &&
        r.modeWords[0] == kHypothesisModeWord && pWorkPad != nullptr) {
        const FmHypoParams hypo{.pWorkPad = static_cast<uint8_t*>(pWorkPad),
                                .size = workPadSize,
                                .cancelByte = reinterpret_cast<const volatile uint8_t*>(pCancel),
                                .snapLength = r.snapLength,
                                .integrationMs = static_cast<uint16_t>(r.snapLength),
                                .windowWord = 0};
        // A failed check discards all hypotheses, and the function then ends with -3 below without
        // merging.
        if (gVlModeSeams->hypoVerification(p, pJob->samples, pResults, &hypo) < 0) pResults->count = 0;
        if (pCancel->load() != 0) return kCancelled;
    }
    for (uint16_t i = 0; i < pResults->count && i < VL_RAW_RESULTS_MAX; ++i) {
        pResults->measurements[i].status = VL_MEASURE_CONFIRMED;
    }
    // The length goes with the job's own results: the engine record's
    // measurement set is the flow manager's, rewritten by every capture it
    // detects while this job runs.
    pResults->integrationMs = static_cast<uint16_t>(r.snapLength);
    if (pResults->count == 0) return kEmpty;
    pResults->valid = 1;
    pResults->time = GpsOf(r.startStamp);
    // Taken only for the merge, after the long search is over, so the flow manager is not held up
    // meanwhile. It is released on return.
    const VlAgpsLockScope lock(p->aidedNcfixResultsLock);
    VlSatellitesResultsListUpdate(p, pResults, 0, r.noiseReferencePrn, kMergeSnr);
    return 0;
}

// Worker side of the additional search: runs the queued job and, on success, marks the satellites
// found as candidates for the subframe download.
int32_t vlmodes::HandleAdditionSearch(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || pJob == nullptr) return -1;
    VlAutonomousVerifyState& v = *VlAutonomousVerifyOf(p);
    // The executor hands back the header's address, so the header has to stay the first member of
    // the job structure.
    auto* job = reinterpret_cast<AdditionSearchJob*>(pJob);
    v.additionSearchTime = GpsOf(job->request.startStamp);
    int32_t rc = kCancelled;
    // A job cancelled while still queued skips the search, but goes on to clear the pending flag.
    if (pJob->cancel.load() == 0) {
        v.additionResults = RawResults{};
        rc = AdditionSearch(p, job, pWorkPad, workPadSize, &v.additionList, &v.additionResults, &pJob->cancel);
        if (rc >= 0) {
            v.additionSearchDone = 1;
            MarkCandidates(*VlAutonomousOf(p), v.additionResults);
        }
    }
    // Cleared after success, failure and cancel alike. Otherwise a flow that waits for the search
    // would not see it end.
    p->stateFlags.fetch_and(~FM_AUTO_SEARCH_PENDING);
    return rc;
}

namespace {

int32_t SearchInitialize(void* pUserData, void* pContext, int32_t previousResult)
{
    return SatellitesSearchInitialize(pUserData, pContext, previousResult);
}
int32_t HistoryCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult)
{
    return SaveMeasureHistoryCond(pUserData, pContext, jumpCount, previousResult);
}
int32_t History(void* pUserData, void* pContext, int32_t previousResult)
{
    return SaveMeasureHistory(pUserData, pContext, previousResult);
}
int32_t BestCond(void* pUserData, void* pContext, int32_t jumpCount, int32_t previousResult)
{
    return SaveBestSnapResultsCond(pUserData, pContext, jumpCount, previousResult);
}
int32_t Best(void* pUserData, void* pContext, int32_t previousResult)
{
    return SaveBestSnapResults(pUserData, pContext, previousResult);
}
int32_t Termination(void*, void*, int32_t previousResult)
{
    return previousResult;
}

// SatellitesVerificationSM.
constexpr int16_t kVerifyCheck = 1;
// These constants are positions in kVerifyStates. Inserting or moving a row there means
// renumbering them.
constexpr int16_t kVerifyRecovery = 2;
constexpr int16_t kVerifyTerminate = 3;
constexpr VlStateCondition kRequiredCond[] = {{.cond = SearchRequiredCond, .elseState = kVerifyCheck}};
// A successful capture returns to state 0, where the condition is tested again, so verification
// repeats while the flag stays set. A failure goes to the hardware recovery.
constexpr VlStateAction kVerifyAgain[] = {{.result = VL_STATE_ANY_SUCCESS, .nextState = 0},
                                          {.result = VL_STATE_ANY_FAILURE, .nextState = kVerifyRecovery}};
constexpr VlStateAction kCheckFail[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kVerifyTerminate}};
// State 0 is itself a machine, the capture and detection sequence defined below, and its result
// selects the action.
const VlStateMachineState kVerifyStates[] = {
    VlMachineState(&kVlVerificationSnapProcessMachine, "VerificationSnapProcessSM", 1, kRequiredCond, 2, kVerifyAgain),
    VlHandlerState(CheckResults, "CheckResults", 0, nullptr, 1, kCheckFail),
    VlHandlerState(VlViaSeam<&VlModeSeams::handleHardwareRecovery>, "HandleHardwareRecovery"),
    VlHandlerState(VerifySatelitesSMTerminate, "VerifySatelitesSMTerminate"),
};

// VerificationSnapProcessSM.
constexpr int16_t kProcessWait = 5;
constexpr int16_t kProcessTerminate = 6;
// When a search is already in process, the preparation and capture are skipped and the machine
// goes straight to waiting for results.
constexpr VlStateCondition kNotInProcess[] = {{.cond = SearchNotInProcessCond, .elseState = kProcessWait}};
constexpr VlStateAction kProcessFail[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kProcessTerminate}};
// The second row carries the aiding helper as its user data. The helper needs the result list as
// it stands at that moment, so it is passed as a function and not run beforehand.
const VlStateMachineState kProcessStates[] = {
    VlHandlerState(DetectSatellitesPrepareSnap, "DetectSatellitesPrepareSnap", 1, kNotInProcess, 1, kProcessFail),
    VlHandlerState(VlViaSeam<&VlModeSeams::requestNoneTrackingSnap>, "RequestNoneTrackingSnap", 0, nullptr, 1,
                   kProcessFail, reinterpret_cast<void*>(&VerificationSnapProcessAidingHelper)),
    VlHandlerState(VlViaSeam<&VlModeSeams::serviceSnapWait>, "FmServiceSnapWait", 0, nullptr, 1, kProcessFail),
    VlHandlerState(CreateReqSatsList, "CreateReqSatsList", 0, nullptr, 1, kProcessFail),
    VlHandlerState(SendSnapToProcess, "SendSnapToProcess", 0, nullptr, 1, kProcessFail),
    VlHandlerState(WaitForResults, "WaitForResults"),
    VlHandlerState(DetectSatellitesTerminate, "DetectSatellitesTerminate"),
};

// SaveSnapResultsSM of the engine core.
constexpr int16_t kSaveTerminate = 2;
constexpr VlStateCondition kHistoryCond[] = {{.cond = HistoryCond, .elseState = VL_STATE_NEXT}};
// The two conditions skip differently: a refused history moves on to the best results, and a
// refused best result goes to the termination.
constexpr VlStateCondition kBestCond[] = {{.cond = BestCond, .elseState = kSaveTerminate}};
const VlStateMachineState kSaveStates[] = {
    VlHandlerState(History, "SaveMeasureHistory", 1, kHistoryCond),
    VlHandlerState(Best, "SaveBestSnapResults", 1, kBestCond),
    VlHandlerState(Termination, "StateMachineTermination"),
};

}  // namespace

// numStates must match the number of rows in the table, here and for the machines at the end.
const VlStateMachine kVlSaveSnapResultsMachine = {.name = "SaveSnapResultsSM", .pStates = kSaveStates, .numStates = 3};

namespace {

// RefreshSatellitesSM.
constexpr int16_t kRefreshTerminate = 5;
// A failure in any of the four capture steps goes to the termination, so nothing is saved from a
// broken capture.
constexpr VlStateAction kRefreshFail[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kRefreshTerminate}};
constexpr VlStateCondition kNotPositioned[] = {{.cond = NotInitialPositionCond, .elseState = kRefreshTerminate}};
// The order matters: the aiding helper in the second row reads the request that the first one
// prepares, and the detection uses the block that the wait has kept.
const VlStateMachineState kRefreshStates[] = {
    VlHandlerState(RefreshSatellitesPrepareSnap, "RefreshSatellitesPrepareSnap", 0, nullptr, 1, kRefreshFail),
    VlHandlerState(VlViaSeam<&VlModeSeams::requestNoneTrackingSnap>, "RequestNoneTrackingSnap", 0, nullptr, 1,
                   kRefreshFail, reinterpret_cast<void*>(&RefreshSatellitesAidingHelper)),
    VlHandlerState(RefreshSatellitesSnapWait, "RefreshSatellitesSnapWait", 0, nullptr, 1, kRefreshFail),
    VlHandlerState(RefreshSatellitesSnapDetect, "RefreshSatellitesSnapDetect", 0, nullptr, 1, kRefreshFail),
    VlMachineState(&kVlSaveSnapResultsMachine, "SaveSnapResultsSM", 1, kNotPositioned, 0, nullptr),
    VlHandlerState(StateMachineTermination, "StateMachineTermination"),
};

// SendTimeSyncNcfixSM.
const VlStateMachineState kNcfixStates[] = {
    VlHandlerState(SearchInitialize, "SatellitesSearchInitialize"),
    VlHandlerState(SendAdditionSearchJob, "SendAdditionSearchJob"),
    VlHandlerState(VlViaSeam<&VlModeSeams::handleHardwareRecovery>, "HandleHardwareRecovery"),
};

}  // namespace

// Defined outside the unnamed namespace so that other modules can link to the machines, while
// their tables stay private.
const VlStateMachine kVlSatellitesVerificationMachine = {
    .name = "SatellitesVerificationSM", .pStates = kVerifyStates, .numStates = 4};
const VlStateMachine kVlVerificationSnapProcessMachine = {
    .name = "VerificationSnapProcessSM", .pStates = kProcessStates, .numStates = 7};
const VlStateMachine kVlRefreshSatellitesMachine = {
    .name = "RefreshSatellitesSM", .pStates = kRefreshStates, .numStates = 6};
const VlStateMachine kVlSendTimeSyncNcfixMachine = {
    .name = "SendTimeSyncNcfixSM", .pStates = kNcfixStates, .numStates = 3};
