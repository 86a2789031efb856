/*
 * Runs one pass of the autonomous satellite search: it captures samples, lists the PRNs still to
 * be found, and hands a copy of request and samples to a background job that searches them and
 * merges what it finds into the results list. The search machine runs the snap machine for the
 * capture and posting, then refreshes satellites and waits a limited time for the job. There is a
 * single job block, and FM_AUTO_SEARCH_PENDING keeps a new capture from starting while it is in
 * use. Results shared with the job are accessed under aidedNcfixResultsLock, and a cancel travels
 * through the states as -22.
 */
#include "engine/modes/autonomous/autonomous_search.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/acquisition/raw_search_testmode.h"
#include "engine/core/aiding_lists.h"
#include "engine/core/drift_calibration.h"
#include "engine/core/engine_messages.h"
#include "engine/core/results_list.h"
#include "engine/core/snap_detection.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/selection/mode_seams.h"
#include "engine/modes/tracking/tracking_mode.h"
#include "engine/runtime/event.h"
#include "engine/runtime/log.h"
#include "engine/runtime/memory.h"

namespace {

constexpr int32_t kCancelled = -22;
constexpr uint32_t kPrnCount = 32;
constexpr double kDegreesToRadians = 3.14159265358979323846 / 180.0;

// One block serves every caller, whichever data record is passed, so at most one search can be
// posted at a time.
AutonomousSearchJob gJob;
uint8_t gJobSamples[FM_AUTO_SEARCH_SAMPLE_BYTES];

VlAgpsData* Rec(void* context)
{
    return static_cast<VlAgpsData*>(context);
}

// A cancel counts if an earlier state already returned it or if the mode flag is set now, so it
// still reaches later states when the flag has been cleared in between.
bool Cancelled(const VlAgpsData* p, int32_t previousResult)
{
    return previousResult == kCancelled || p->modeCancel == 1;
}

AgpsTime GpsOf(const VlHardwareTimeRef& ref)
{
    return AgpsTime{.week = ref.week, .seconds = ref.seconds, .nanoseconds = ref.nanoseconds};
}

// A sample size of 1 takes half the bytes per millisecond; any other value is counted at the full
// rate.
uint32_t BytesPerMs(const FmSnapRequest& request)
{
    return request.sampleSize == 1 ? FM_AUTO_SEARCH_BYTES_PER_MS / 2 : FM_AUTO_SEARCH_BYTES_PER_MS;
}

int32_t SendTestData(void* engine, const char* text)
{
    return VlAgpsSendTestData(static_cast<VlAgpsData*>(engine), text);
}

// The hardware time through the seams (tests script it).
int32_t HardwareNow(VlAgpsData* p, AgpsTime* pNow)
{
    return VlAutonomousHardwareNow(p, pNow);
}

// The sweep reads the first `count` candidates: the PRNs still to be found
// go there, in list order, the skipped ones behind them, still marked.
void SearchedCandidatesFirst(NcfixCandidateTable& t)
{
    // Reads from t and writes to a copy, since sorting in place would overwrite entries not yet
    // visited.
    NcfixCandidateTable sorted = t;
    int32_t n = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (int32_t i = 0; i < kNcfixCandidates; ++i) {
            // The mark of prns[i] sits at tail[i + 2]. Pass 0 takes the unmarked entries and pass
            // 1 the marked ones, each in its old order: 3 (marked), 7, 9 (marked), 12 becomes 7,
            // 12, 3, 9. Each entry matches exactly one pass, so the table ends up completely
            // rewritten.
            const bool skipped = t.tail[i + 2] != 0;
            if (skipped != (pass == 1)) continue;
            sorted.prns[n] = t.prns[i];
            sorted.tail[n + 2] = t.tail[i + 2];
            ++n;
        }
    }
    t = sorted;
}

}  // namespace

AutonomousSearchJob* VlAutonomousSearchJobOf(VlAgpsData* /*pData*/)
{
    // The sample pointer is attached on first use and survives a job reset.
    if (gJob.samples == nullptr) gJob.samples = gJobSamples;
    return &gJob;
}

// Sets the fields one by one because the header holds atomics and the sample pointer has to stay.
// The sample bytes are not cleared; sampleCount 0 marks them as unused. Must not run while a job
// still works on the block, which is why SendSnapToProcess waits first.
void VlAutonomousSearchJobReset(VlAgpsData* pData)
{
    AutonomousSearchJob& j = *VlAutonomousSearchJobOf(pData);
    j.header.id = 0;
    j.header.type = 0;
    j.header.priority = 0;
    j.header.state = VL_JOB_STATE_FREE;
    j.header.cancel = 0;
    j.jobWord = 0;
    j.request = FmSnapRequest{};
    j.integrationMs = 0;
    j.windowWord = 0;
    j.profile = NcfixProfile{};
    j.required = FmReqSatsList{};
    j.testMode = 0;
    j.option = 0;
    j.maxSats = 0;
    j.hypothesisCheck = 0;
    j.sampleCount = 0;
    j.results = RawResults{};
    j.result = 0;
}

// Limits how many satellites the search may report. With verification or aided hypotheses flagged
// it is 0. Otherwise it is the room left in the list, capped by the working limit: one place left
// and a limit of 3 gives 1.
uint8_t AutonomousSearchMaxSats(uint32_t stateFlags, uint32_t listed, uint32_t workingLimit)
{
    if ((stateFlags & (FM_AUTO_VERIFY_REQUIRED | FM_AUTO_AIDED_HYPOTHESES)) != 0) return 0;
    uint32_t m = 0;
    // A list that is already full gets the whole maximum again. This branch also keeps the
    // subtraction below from wrapping around, as both values are unsigned.
    if (listed > FM_AUTO_SEARCH_MAX_REPORTED - 1) {
        m = std::min(workingLimit, FM_AUTO_SEARCH_MAX_REPORTED);
    } else {
        m = std::min(FM_AUTO_SEARCH_MAX_REPORTED - listed, workingLimit);
    }
    return static_cast<uint8_t>(m);
}

uint32_t AutonomousSearchCopyBytes(const FmSnapRequest& request, uint16_t integrationMs, uint32_t bufferBytes)
{
    // What the search reads: the integration, never more than the capture.
    const uint64_t searchedMs = std::min<uint64_t>(integrationMs, request.snapLength);
    // Multiplied in 64 bits so that a long capture cannot overflow before the limits of the job
    // buffer and the source buffer are applied. An integration of 200 ms on a capture of 100 ms
    // asks for 100 ms of bytes.
    const uint64_t wanted = searchedMs * BytesPerMs(request);
    return static_cast<uint32_t>(std::min<uint64_t>({wanted, FM_AUTO_SEARCH_SAMPLE_BYTES, bufferBytes}));
}

// Gives the time the copied bytes really cover, in whole search blocks. Bytes for 97.5 ms count as
// 97 ms, and what exceeds the last full block is then cut off. Less than one block gives 0, which
// the job treats as nothing to search. The cast cannot lose bits because the span is at most
// integrationMs.
uint16_t AutonomousSearchSpanMs(uint32_t copiedBytes, uint32_t bytesPerMs, uint16_t integrationMs)
{
    if (bytesPerMs == 0) return 0;
    const uint32_t coveredMs = copiedBytes / bytesPerMs;
    const uint32_t span = std::min<uint32_t>(coveredMs, integrationMs);
    return static_cast<uint16_t>(span - span % FM_AUTO_SEARCH_BLOCK_MS);
}

// ---- States and guards ----

int32_t HardwareResetRequiredCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/,
                                  int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return 0;
    return (p->stateFlags.load() & FM_AUTO_HW_RESET_REQUIRED) != 0 ? 1 : 0;
}

int32_t HardwareReset(void* /*pUserData*/, void* pContext, int32_t /*previousResult*/)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    const int32_t rc = gVlModeSeams->hardwareReset(p);
    // Cleared even when the reset failed, so the request is not repeated on each pass; the failure
    // itself sends the machine to recovery. The change is atomic because the job alters other bits
    // of the same word.
    p->stateFlags.fetch_and(~FM_AUTO_HW_RESET_REQUIRED);
    return rc;
}

// Gives 0 on a cancel as well as while a search is pending. Either way the machine skips the
// capture and leaves the job block alone.
int32_t SearchNotInProcessCond(void* /*pUserData*/, void* pContext, int32_t /*jumpCount*/, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || Cancelled(p, previousResult)) return 0;
    return (p->stateFlags.load() & FM_AUTO_SEARCH_PENDING) == 0 ? 1 : 0;
}

int32_t SearchSatellitesPrepareSnap(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    AgpsTime now{};
    const int32_t rc = HardwareNow(p, &now);
    // Stored before the result is checked, so an attempt counts even if the hardware time could
    // not be read.
    a.lastSearchTime = now;
    a.searchAttemptCount += 1;
    if (a.searchAttemptCount == 1) a.firstSearchTime = now;
    if (rc < 0) return rc;
    FmSnapRequest& r = p->snapRequest;
    // The prediction has to be in the request before the capture is asked for, and it later
    // travels to the job with the copied request.
    const int32_t copied = VlMemoryCopy(&r.aiding, &a.predicted, sizeof r.aiding);
    r.snapKind = 0;
    r.modeWords[1] = 0;  // block offset
    r.gridPeriod = 1;    // start alignment
    r.phaseOffset = FM_AUTO_SEARCH_LEAD_S;
    r.geometry.samplesPerMs = 1024;
    // Makes BytesPerMs use the full rate when the job's copy is measured out.
    r.sampleSize = 2;
    return copied;
}

// Lists the PRNs in the order they should be searched and marks those to be skipped. A satellite
// is skipped when it was already found, or when an almanac is present and reports it unhealthy,
// unless a test set-up is active. A cancel is not checked here but in the next state.
int32_t CreateRequiredSatellitesList(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    (void)previousResult;
    FmReqSatsList& req = p->reqSats;
    const int32_t rc = VlMemoryClear(&req, sizeof req);
    // Indexed by the PRN itself, with element 0 unused.
    uint8_t skip[kPrnCount + 1] = {};
    const FmServiceState& s = p->service;
    const bool almanacValid = s.almanacCount != 0;
    const bool testSetup = (p->stateFlags.load() & FM_STATE_TEST_SETUP) != 0;
    uint32_t count = 0;
    {
        // A running job merges into the same list under this lock.
        VlAgpsLockScope lock(p->aidedNcfixResultsLock);
        for (uint8_t prn = 1; prn <= kPrnCount; ++prn) {
            // The found records are indexed by PRN-1, whereas the almanac below is indexed by the
            // PRN.
            const bool found = p->satResults.records[prn - 1].prn != 0;
            const bool unhealthy = almanacValid && s.almanac[prn].health != 0 && !testSetup;
            skip[prn] = found || unhealthy ? 1 : 0;
            if (skip[prn] == 0) count++;
        }
    }
    // Predicted satellites first (ephemeris, then elevation), then the rest.
    AgpsAiding predicted{};
    const AgpsTime last = s.lastKnownTime;
    if (gVlModeSeams->calcAidingTracking(p->tracking, &last, FM_AUTO_ELEVATION_MASK_DEG * kDegreesToRadians, &predicted,
                                         10) < 0)
        predicted.count = 0;
    SortByEphemerisAndElavation(&predicted, kPrnCount);
    bool placed[kPrnCount + 1] = {};
    uint32_t n = 0;
    // Ignores PRNs outside 1 to 32, repeats and anything beyond the list's size, so both loops
    // below can offer PRNs freely. If the prediction gives 14 and 7 and 7 was already found, the
    // list starts 14, 7, 1, 2 and the second entry is marked excluded.
    auto place = [&](uint8_t prn) {
        if (prn < 1 || prn > kPrnCount || placed[prn] || n >= FM_REQ_SATS) return;
        placed[prn] = true;
        req.prns[n] = prn;
        req.excluded[n] = skip[prn];
        n++;
    };
    for (uint32_t i = 0; i < VlFmListCount(predicted); ++i) place(predicted.entries[i].prn);
    for (uint8_t prn = 1; prn <= kPrnCount; ++prn) place(prn);
    // Counts the PRNs to be searched, not the entries filled in. The job therefore moves the
    // unmarked ones to the front before it uses the count.
    req.count = static_cast<uint16_t>(count);
    return rc;
}

// Posts the captured samples as a job. Request, samples, thresholds and the PRN list are copied
// into the job block first, so the next capture can reuse the originals while the search runs.
int32_t SendSnapToProcess(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    AutonomousSearchJob& j = *VlAutonomousSearchJobOf(p);
    // The job clears its pending flag just before it returns: let it return
    // before its block is reused.
    if (j.header.state.load() != VL_JOB_STATE_FREE && p->jenf != nullptr)
        VlJobsExecutorWaitForJobs(p->jenf, FM_JOB_PROCESS_SNAP, VL_JOB_TYPE_NONE);
    // A signal left over from the previous job would end the next wait at once. The reset
    // therefore comes after that job has returned and before the new one is added.
    if (p->aidedNcfixEndEvent != nullptr) VlEventReset(p->aidedNcfixEndEvent);
    VlAutonomousSearchJobReset(p);
    const FmSnapRequest& r = p->snapRequest;
    j.results.time = GpsOf(r.startStamp);
    p->stateFlags.fetch_and(~FM_AUTO_EXTRA_SEARCH);
    // Set before the job is added: a quick job could otherwise clear the flag first, and setting
    // it afterwards would leave it on for good.
    p->stateFlags.fetch_or(FM_AUTO_SEARCH_PENDING);
    j.header.type = FM_JOB_PROCESS_SNAP;
    j.header.priority = FM_AUTO_SEARCH_JOB_PRIORITY;
    j.header.cancel = 0;
    j.jobWord = FM_AUTO_SEARCH_JOB_WORD;
    j.request = r;
    // Only what was copied is searched: the request says so.
    const uint32_t bufferBytes = p->sampleBuffer == nullptr ? 0 : p->sampleBufferSize;
    const uint32_t bytes = AutonomousSearchCopyBytes(r, p->search.integrationMs, bufferBytes);
    // Skipped for zero bytes, when the sample buffer may be null. The integration is then 0 and
    // the job ends with an empty set.
    if (bytes != 0) std::memcpy(j.samples, p->sampleBuffer, bytes);
    j.sampleCount = bytes;
    j.integrationMs = AutonomousSearchSpanMs(bytes, BytesPerMs(r), p->search.integrationMs);
    // Cuts the request down to the copied part: for a capture of 500 ms of which 200 ms were
    // copied, the job sees 200. The block length is lowered to match, since a block cannot be
    // longer than its capture.
    j.request.snapLength = std::min<uint32_t>(r.snapLength, bytes / BytesPerMs(r));
    if (j.request.blockLength > j.request.snapLength) j.request.blockLength = j.request.snapLength;
    j.windowWord = p->search.windowWord;
    FmNcfixProfileFromThresholds(&p->thresholds, &j.profile);
    j.required = p->reqSats;
    j.testMode = static_cast<int32_t>(p->testMode.load());
    j.option = p->autonomousSearch;
    j.hypothesisCheck = r.modeWords[0] == FM_AUTO_HYPOTHESIS_WORD ? 1 : 0;
    uint32_t listed = 0;
    {
        VlAgpsLockScope lock(p->aidedNcfixResultsLock);
        listed = p->satResults.count;
    }
    j.maxSats = AutonomousSearchMaxSats(p->stateFlags.load(), listed, a.workingSatLimit);
    // The state must say queued before the executor sees the block; a failed add sets it back to
    // free.
    j.header.state = VL_JOB_STATE_QUEUED;
    const int32_t rc = VlJobsExecutorAdd(p->jenf, &j.header);
    if (rc < 0) {
        j.header.state = VL_JOB_STATE_FREE;
        // No job will clear it: later passes would never post again.
        p->stateFlags.fetch_and(~FM_AUTO_SEARCH_PENDING);
        VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_FM, "SendSnapToProcess: job not added (%d)", static_cast<int>(rc));
    }
    return rc;
}

// Waits a limited time for the job. Running out of time is no failure: the current set is
// published, the job goes on, and the next pass finds the pending flag and skips its capture.
// Apart from a cancel or a null context, the previous result is handed on unchanged.
int32_t WaitForResults(void* /*pUserData*/, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr) return -1;
    if (Cancelled(p, previousResult)) return kCancelled;
    if ((p->stateFlags.load() & FM_AUTO_SEARCH_PENDING) == 0) return previousResult;
    // Without an event there is nothing to wait on, so the case is handled as a timeout straight
    // away.
    const int32_t rc =
        p->aidedNcfixEndEvent != nullptr ? VlEventWait(p->aidedNcfixEndEvent, FM_AUTO_SEARCH_WAIT_US) : VL_ERR_TIMEOUT;
    if (rc == VL_ERR_TIMEOUT) {
        VL_LOG(VLLOG_INFO, VLLOG_SUBSYS_FM, "WaitForResults: the search goes on");
        // The job still runs and stamps the set's time under the lock.
        RawResults set{};
        {
            VlAgpsLockScope lock(p->aidedNcfixResultsLock);
            set = p->currentResults;
        }
        // Called on the copy after the lock is released, so the job is not held up while the
        // results are handled.
        VlAgpsHandleResults(p, &set, &p->currentFix, &p->snapRequest.aiding, VlAutonomousOutputFlag(p));
    }
    return previousResult;
}

// Hands on the last result, so the machine ends with the outcome of the state before it.
int32_t SearchSatellitesSMTerminate(void* /*pUserData*/, void* /*pContext*/, int32_t previousResult)
{
    return previousResult;
}

int32_t FindingSatellitesSMTerminate(void* /*pUserData*/, void* /*pContext*/, int32_t previousResult)
{
    return previousResult;
}

// ---- Job 16 ----

namespace vlmodes {

// Searches the copied samples and merges the outcome into the shared list. Every path past the
// null check reaches the closing steps, even when the job was cancelled before it began, because
// the waiting side depends on the pending flag being cleared and the event signalled.
int32_t HandleProcessSnap(void* pContext, VlJob* pJob, void* pWorkPad, uint32_t workPadSize)
{
    VlAgpsData* p = Rec(pContext);
    if (p == nullptr || pJob == nullptr) return -1;
    // The executor was given the address of the header, so the header has to stay the first member
    // for this cast to hold.
    auto& j = *reinterpret_cast<AutonomousSearchJob*>(pJob);
    RawResults& set = j.results;
    // Lets the search and the verification poll for a cancel while they run.
    const auto* cancelByte = reinterpret_cast<const volatile uint8_t*>(&j.header.cancel);
    int32_t result = 0;
    int32_t jobResult = 0;  // 0 unless the hypothesis verification failed
    bool cancelled = j.header.cancel.load() != 0;
    if (!cancelled) {
        float limit = 0.0f;
        AutonomousErrDriftLimitGet(p, &limit);
        // Read when the job runs, not when it was posted. With aided hypotheses set, the limit and
        // option stored in the job are replaced by 0.
        const uint32_t flags = p->stateFlags.load();
        const bool aided = (flags & FM_AUTO_AIDED_HYPOTHESES) != 0;
        uint8_t wanted = aided ? uint8_t{0} : j.maxSats;
        const uint8_t option = aided ? uint8_t{0} : j.option;
        // The start time was stored at posting and has to outlive the clearing of the set.
        const AgpsTime start = set.time;
        set = RawResults{};
        set.time = start;
        if (pWorkPad != nullptr) std::memset(pWorkPad, 0, workPadSize);
        NcfixRequest request;
        FmNcfixRequestFromSnap(&j.request, j.integrationMs, j.windowWord, j.samples, &request);
        NcfixCandidateTable candidates;
        FmCandidatesFromReqSats(&j.required, &candidates);
        SearchedCandidatesFirst(candidates);
        auto* cursor = static_cast<uint8_t*>(pWorkPad);
        set.clockDrift = request.clockDrift;
        // The search writes count, measurements, found value and clock offset directly into the
        // job's set.
        const NcfixAutoParams params{.ppCursor = &cursor,
                                     .remaining = static_cast<int32_t>(workPadSize),
                                     .profile = &j.profile,
                                     .driftLimitPpm = static_cast<float>(static_cast<double>(limit)),
                                     .pCount = &set.count,
                                     .results = set.measurements,
                                     .pFound = &set.valid,
                                     .pOffset = &set.clockDrift,
                                     .pWanted = &wanted,
                                     .aiding = &request.aiding,
                                     .candidates = &candidates,
                                     .abortByte = cancelByte,
                                     .windowCount = 0,
                                     .mergeMode = 0,
                                     .selection = option};
        if (j.integrationMs < FM_AUTO_SEARCH_BLOCK_MS || pWorkPad == nullptr) {
            result = -1;  // nothing copied to search
        } else {
            result = DoAutonomousNCFix_testmode(j.testMode, p, &request, j.samples, &params, 0, SendTestData, p);
        }
        // A failed search leaves an empty set but no job error, so jobResult stays 0.
        if (result < 0) set.count = 0;
        // Overwrites the found value written by the search; it becomes 1 further down only for a
        // set that is not empty and was not cancelled.
        set.valid = 0;
        set.integrationMs = j.integrationMs;
        cancelled = j.header.cancel.load() != 0 || result == kCancelled;
        // Read again because the flags may have changed during the search. Verification needs
        // aided hypotheses on, no verification request pending, a request marked for it and at
        // least one satellite.
        const uint32_t now = p->stateFlags.load();
        if (!cancelled && set.count != 0 && (now & FM_AUTO_AIDED_HYPOTHESES) != 0 &&
            (now & FM_AUTO_VERIFY_REQUIRED) == 0 && j.hypothesisCheck != 0 && pWorkPad != nullptr) {
            const FmHypoParams hypo{.pWorkPad = static_cast<uint8_t*>(pWorkPad),
                                    .size = workPadSize,
                                    .cancelByte = cancelByte,
                                    .snapLength = j.request.snapLength,
                                    .integrationMs = j.integrationMs,
                                    .windowWord = j.windowWord};
            const int32_t verified = HypoVerification(p, &p->thresholds, j.samples, &set, &hypo);
            if (verified < 0) {
                set.count = 0;
                // A cancel code is not stored as an error here; the cancel branch below sets the
                // job result from the cancel flag.
                if (verified != kCancelled) jobResult = verified;
            }
            cancelled = cancelled || j.header.cancel.load() != 0;
        }
        if (!cancelled) {
            {
                // "_FM_" may be publishing the set while the job still runs.
                VlAgpsLockScope lock(p->aidedNcfixResultsLock);
                p->currentResults.time = set.time;
                p->search.currentSnapLength = j.request.snapLength;
            }
            if (set.count != 0) set.valid = 1;
        }
    }
    // Whatever was found before the cancel is dropped, so a partly searched set is not merged.
    if (cancelled) {
        set.count = 0;
        jobResult = kCancelled;
    }
    VlAutonomousRegion& a = *VlAutonomousOf(p);
    for (uint32_t i = 0; i < VlFmSetCount(set); ++i) {
        const SVDataCoarse& m = set.measurements[i];
        // Written as a negated comparison so that a strength that is not a number is rejected too.
        // The PRN range keeps the shift below within 0 to 31; PRN 7, for example, gives 0x40.
        if (!(m.snr >= FM_AUTO_SEARCH_MIN_SNR) || m.prn < 1 || m.prn > kPrnCount) continue;
        const uint32_t bit = 1u << (m.prn - 1);
        for (std::atomic<uint32_t>& mask : a.subframeCandidateMask) mask.fetch_or(bit);
    }
    {
        VlAgpsLockScope lock(p->aidedNcfixResultsLock);
        VlSatellitesResultsListUpdate(p, &set, 0, j.request.noiseReferencePrn, FM_AUTO_SEARCH_MERGE_SNR);
    }
    // Asks for a hardware reset if the search came back empty while the service had this set. The
    // next run of the search machine carries it out, and clearing the field afterwards makes it a
    // single request.
    if (p->service.autonomousHwReset != 0 && set.count == 0) p->stateFlags.fetch_or(FM_AUTO_HW_RESET_REQUIRED);
    p->service.autonomousHwReset = 0;
    j.result = jobResult;
    // The order matters: results are merged and the job result stored first, then the flag is
    // cleared, and the signal comes last. A waiter that wakes up thus finds the list complete and
    // no search pending.
    p->stateFlags.fetch_and(~(FM_AUTO_VERIFY_REQUIRED | FM_AUTO_SEARCH_PENDING));
    if (p->aidedNcfixEndEvent != nullptr) VlEventSignal(p->aidedNcfixEndEvent);
    return jobResult;
}

}  // namespace vlmodes

// ---- Machines ----

namespace {

// Runs a whole machine as one state; its return value becomes the state's result, so a failure
// inside leads the outer machine to recovery.
int32_t RefreshMachine(void* /*pUserData*/, void* pContext, int32_t /*previousResult*/)
{
    return VlStateMachineRun(gVlModeSeams->refreshSatellitesMachine, pContext, 0, nullptr, nullptr);
}
int32_t SnapProcess(void* /*pUserData*/, void* pContext, int32_t /*previousResult*/)
{
    return VlStateMachineRun(&kVlSnapProcessMachine, pContext, 0, nullptr, nullptr);
}

// SearchSatellitesSM.
constexpr int16_t kSearchWait = 6;
// These numbers are positions in kSearchStates: WaitForResults is 6 and HandleHardwareRecovery is
// 7. Inserting or removing a state before them means changing them too.
constexpr int16_t kSearchRecovery = 7;
constexpr VlStateAction kSearchFailToRecovery[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kSearchRecovery}};
// When the guard refuses, the machine goes on at elseState: 1 skips the reset, 3 skips the
// capture. Both land on dummy states that do no work.
constexpr VlStateCondition kResetCond[] = {{.cond = HardwareResetRequiredCond, .elseState = 1}};
constexpr VlStateCondition kNotInProcessCond[] = {{.cond = SearchNotInProcessCond, .elseState = 3}};
// If no refresh is due, both refresh states are passed over and the machine goes directly to the
// wait.
constexpr VlStateCondition kRefreshCond[] = {
    {.cond = VlGuardViaSeam<&VlModeSeams::refreshSatellitesCond>, .elseState = kSearchWait}};

const VlStateMachineState kSearchStates[] = {
    VlHandlerState(HardwareReset, "HardwareReset", 1, kResetCond, 1, kSearchFailToRecovery),
    VlHandlerState(DummyState, "DummyState", 0, nullptr, 0, nullptr),
    VlHandlerState(SnapProcess, "SnapProcessSM", 1, kNotInProcessCond, 1, kSearchFailToRecovery),
    VlHandlerState(DummyState, "DummyState", 0, nullptr, 0, nullptr),
    VlHandlerState(VlViaSeam<&VlModeSeams::refreshSatellites>, "RefreshSatellites", 1, kRefreshCond, 0, nullptr),
    VlHandlerState(RefreshMachine, "RefreshSatellitesSM", 0, nullptr, 1, kSearchFailToRecovery),
    VlHandlerState(WaitForResults, "WaitForResults", 0, nullptr, 0, nullptr),
    VlHandlerState(VlViaSeam<&VlModeSeams::handleHardwareRecovery>, "HandleHardwareRecovery", 0, nullptr, 0, nullptr),
    VlHandlerState(SearchSatellitesSMTerminate, "SearchSatellitesSMTerminate", 0, nullptr, 0, nullptr),
};

// SnapProcessSM.
constexpr int16_t kSnapRecovery = 6;
// Positions in kSnapStates, to be kept in step with the table like those of the search machine.
constexpr int16_t kSnapTerminate = 7;
constexpr VlStateAction kSnapFailToRecovery[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kSnapRecovery}};
// Used by the two states after the capture. The samples are already in by then, so a failure to
// build the list or post the job bypasses hardware recovery and ends the machine.
constexpr VlStateAction kSnapFailToTerminate[] = {{.result = VL_STATE_ANY_FAILURE, .nextState = kSnapTerminate}};

// The capture has to be complete before SendSnapToProcess copies its samples, and the PRN list is
// built first because it is copied into the job. The aiding helper travels to the capture request
// as the state's user data, as an untyped pointer, so its signature must match what the receiver
// expects.
const VlStateMachineState kSnapStates[] = {
    VlHandlerState(VlViaSeam<&VlModeSeams::satellitesSearchInitialize>, "SatellitesSearchInitialize", 0, nullptr, 1,
                   kSnapFailToRecovery),
    VlHandlerState(SearchSatellitesPrepareSnap, "SearchSatellitesPrepareSnap", 0, nullptr, 1, kSnapFailToRecovery),
    VlHandlerState(VlViaSeam<&VlModeSeams::requestNoneTrackingSnap>, "RequestNoneTrackingSnap", 0, nullptr, 1,
                   kSnapFailToRecovery, reinterpret_cast<void*>(&DetectAutonomousSatellitesAidingHelper)),
    VlHandlerState(VlViaSeam<&VlModeSeams::serviceSnapWait>, "FmServiceSnapWait", 0, nullptr, 1, kSnapFailToRecovery),
    VlHandlerState(CreateRequiredSatellitesList, "CreateRequiredSatellitesList", 0, nullptr, 1, kSnapFailToTerminate),
    VlHandlerState(SendSnapToProcess, "SendSnapToProcess", 0, nullptr, 1, kSnapFailToTerminate),
    VlHandlerState(VlViaSeam<&VlModeSeams::handleHardwareRecovery>, "HandleHardwareRecovery", 0, nullptr, 0, nullptr),
    VlHandlerState(FindingSatellitesSMTerminate, "FindingSatellitesSMTerminate", 0, nullptr, 0, nullptr),
};

}  // namespace

// The state count has to equal the number of table rows, 9 here and 8 for the snap machine.
const VlStateMachine kVlSearchSatellitesMachine = {
    .name = "SearchSatellitesSM", .pStates = kSearchStates, .numStates = 9};
const VlStateMachine kVlSnapProcessMachine = {.name = "SnapProcessSM", .pStates = kSnapStates, .numStates = 8};
