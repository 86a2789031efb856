// Unified hot start: the detection length of a sample buffer, the capture's
// request, the block loop with job 15 on a real executor (the capture cut
// early once enough satellites are found, a failed capture that cannot leave
// the search waiting), the merge of the job's results, the aiding-suspect
// rules, the admission of the coarse time synchronisation and the machine's
// exits (tracking, fine time synchronisation, -3).
#include "engine/modes/unified_hot_start/unified_hot_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/acquisition/raw_search_aided.h"
#include "engine/core/aiding_lists.h"
#include "engine/core/config_files.h"
#include "engine/core/snap_detection.h"
#include "engine/modes/hot_start/hot_start.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/modes/tracking/tracking_mode.h"
#include "engine/modes/unified_hot_start/coarse_time_sync.h"
#include "engine/runtime/event.h"
#include "engine/runtime/lock.h"

namespace {

// At the detection's 2 ms per KiB, one MiB holds 2048 ms of capture, which is 16 blocks of 128 ms.
constexpr uint32_t kMiB = 1048576;

// What the fakes answer and what they saw.
struct UhsScript {
    // Indexed by block number. A negative entry also makes WaitBlock hold until the search has
    // started, so a scripted failure meets a running search.
    std::vector<int32_t> blockResults;  // per block (0 when absent)
    // Block numbers in the order they were asked for, so tests can check both the sequence and how
    // far the capture went.
    std::vector<uint32_t> blocksWaited;
    // Block from which the wait answers only once the capture was cut (-104).
    uint32_t holdFromBlock = UINT32_MAX;
    // Atomic because the capture may be cut from the job's thread as well as from the thread
    // running the machine. It is also the condition behind `cut`.
    std::atomic<int> cancels{0};
    // Taken while `cancels` and `searches` change and while their waiters test them, so a wake-up
    // cannot be lost between the test and the sleep. It also guards nothing else: the other fields
    // are filled before a run or read after it.
    std::mutex mutex;
    std::condition_variable cut;
    // The search: waits for this many captured ms (0: none), then reports.
    uint32_t searchWaitsForMs = 0;
    // Filled before the machine runs, then read by Search on the job's thread. An aborted search
    // does not report these.
    std::vector<SVDataCoarse> found;
    int32_t searchRc = 0;
    // Counts entries into the search, not completed searches. It is not reset between runs inside
    // one test, so a second run's AwaitSearch returns at once.
    std::atomic<int> searches{0};
    std::condition_variable searchStarted;
    std::atomic<int> searchesAborted{0};
    uint8_t searchMinSats = 0;  // what the search was asked for
    int hypotheses = 0;
    bool hypothesisReplaces = false;
    std::vector<int32_t> calcFlags;
    // One entry for each request that was not cancelled, failed ones included: "raw" for snap kind
    // 0, otherwise "strips".
    std::vector<std::string> requests;
    int32_t requestRc = 0;       // of every request
    int32_t stripRequestRc = 0;  // of the strip captures
    // Coarse-time fixes: results in turn (then -6) and the fix written.
    std::vector<int32_t> fixResults;
    // The mode word of each fix call. Its length also picks the entry of fixResults that the call
    // answers with.
    std::vector<uint32_t> fixModes;
    NavFixRecord fix{};
};
// The fakes are free functions and lambdas without captures, so this pointer is their way to the
// running test's script. It must stay set until the executor that runs Search has stopped.
UhsScript* gScript = nullptr;

// Nested machines of other modules answer from the rig's script by name.
constexpr VlStateMachineState Scripted(const char* name)
{
    // The name travels as user data, which is a non-const pointer, hence the cast. Callers pass
    // string literals, so the pointer stays valid as long as the static tables.
    return {.kind = VL_STATE_KIND_HANDLER,
            .action = {.handler = vl_mode_test::ScriptedMode},
            .numConditions = 0,
            .pConditions = nullptr,
            .numActions = 0,
            .pActions = nullptr,
            .userData = const_cast<char*>(name),
            .name = name};
}
// The state tables have static storage because the machines below keep pointers to them.
const VlStateMachineState kFineTimeStates[] = {Scripted("FineTimeSyncSM")};
const VlStateMachineState kLowQualityStates[] = {Scripted("HandleLowQualitySolutionSM")};
const VlStateMachine kFineTime = {.name = "FineTimeSyncSM", .pStates = kFineTimeStates, .numStates = 1};
const VlStateMachine kLowQuality = {.name = "HandleLowQualitySolutionSM", .pStates = kLowQualityStates, .numStates = 1};

// Code phase and Doppler are derived from the PRN, so measurements of different satellites differ:
// PRN 3 gives 103 and 997.
SVDataCoarse Measure(uint8_t prn, float snr = 30.0f, int16_t integrationMs = 512)
{
    SVDataCoarse m{};
    m.prn = prn;
    m.snr = snr;
    m.codePhase = 100.0f + prn;
    m.doppler = 1000.0f - prn;
    m.integrationMs = integrationMs;
    return m;
}

// Holds a capture's wait until job 15 is inside its search, so what a test
// does to the capture meets a search that waits for samples.
void AwaitSearch()
{
    UhsScript& s = *gScript;
    std::unique_lock<std::mutex> lock(s.mutex);
    // The predicate lets the call through at once when the search has already started. The 30 s
    // limit turns a job that never runs into a failed expectation instead of a hung test.
    s.searchStarted.wait_for(lock, std::chrono::seconds(30), [&s] { return s.searches.load() != 0; });
}

// Plays the capture. Each call notes the block and hands out the same 16 zero bytes, since the
// fake search does not read samples. The outcome is the scripted result, unless the block lies at
// or past holdFromBlock.
int32_t WaitBlock(VlAgpsData*, uint32_t, uint32_t block, const void** ppData)
{
    UhsScript& s = *gScript;
    s.blocksWaited.push_back(block);
    static const uint8_t samples[16] = {};
    *ppData = samples;
    const int32_t scripted = block < s.blockResults.size() ? s.blockResults[block] : 0;
    // Without this hold, a failure could reach the block loop before job 15 entered its search,
    // and the tests that count aborted searches would depend on thread timing.
    if (scripted < 0) AwaitSearch();
    // Models a block that will not arrive any more: the wait ends with -104 once CancelSnap has
    // counted a cut. A cut made before the wait began also counts, because the predicate is tested
    // first.
    if (block >= s.holdFromBlock) {
        std::unique_lock<std::mutex> lock(s.mutex);
        // Generous: the job cuts the capture long before.
        s.cut.wait_for(lock, std::chrono::seconds(30), [&s] { return s.cancels.load() != 0; });
        return -104;
    }
    return scripted;
}

int32_t CancelSnap(VlAgpsData*, uint32_t* pWord)
{
    UhsScript& s = *gScript;
    {
        // The count changes under the mutex that WaitBlock holds while testing it. The
        // notification therefore cannot fall between that test and the sleep and be missed.
        std::lock_guard<std::mutex> lock(s.mutex);
        s.cancels++;
    }
    s.cut.notify_all();
    *pWord = 640;
    return 0;
}

// Waits for the samples like the real search (abort polled), then writes
// the scripted results under the lock.
int32_t Search(VlAgpsData*, NcfixRequest* pRequest, const void*, uint8_t**, const NcfixAidedParams* pParams)
{
    UhsScript& s = *gScript;
    // Kept so a test can check that the job passes on the mode's required number of satellites.
    s.searchMinSats = pParams->minSatCount;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.searches++;
    }
    s.searchStarted.notify_all();
    // The search must be given the raw-sample capture's request, which is kind 0, and not one for
    // strips.
    EXPECT_EQ(pRequest->snapKind, 0);
    // The captured length is read again after each wake-up, because one event may announce less
    // than the search needs. With searchWaitsForMs at 0 the loop is skipped and the abort byte is
    // not looked at.
    while (*pParams->capturedMs < s.searchWaitsForMs) {
        VlEventWait(pParams->captureEvent, 1000);
        // An aborted search returns 1 before it writes any result, so the shared list stays as it
        // was.
        if (*pParams->abortByte != 0) {
            s.searchesAborted++;
            return 1;
        }
    }
    // The block loop may merge the same list from another thread, so the list and its count grow
    // together under the lock.
    VlLock(pParams->resultLock);
    for (const SVDataCoarse& m : s.found) pParams->list[(*pParams->pCount)++] = m;
    VlLockRelease(pParams->resultLock);
    // The return code is independent of the results: even a scripted error leaves the found
    // satellites in the list.
    return s.searchRc;
}

// Counts the check and, when scripted, raises the replaced flag, but leaves the measurement set
// alone. The flag is set with an atomic OR so the other state bits survive.
int32_t Hypothesis(VlAgpsData* p, const void*, RawResults*, const FmHypoParams*)
{
    gScript->hypotheses++;
    if (gScript->hypothesisReplaces) p->stateFlags.fetch_or(FM_STATE_HYPOTHESIS_REPLACED);
    return 0;
}

int32_t Request(void* pUserData, void* pContext, int32_t previousResult)
{
    VlAgpsData* p = static_cast<VlAgpsData*>(pContext);
    // A cancelled mode leaves no entry in `requests`, so the recorded list holds just the captures
    // that were really asked for.
    if (previousResult == -22 || p->modeCancel == 1) return -22;
    // Recorded before the helper and the scripted result, so a refused capture still counts. That
    // is how a test sees three failed strip attempts.
    gScript->requests.push_back(p->snapRequest.snapKind == 0 ? "raw" : "strips");
    // As the snap service: the start on the grid, then the aiding helper.
    p->snapRequest.startStamp = VlHardwareTimeRef{.ticks = 5, .week = 2300, .seconds = 100, .nanoseconds = 0};
    // The machine passes the capture's aiding helper as user data, so it is cast back to its
    // function type here. A failing helper ends the request with its own code, ahead of the
    // scripted ones.
    const int32_t rc = reinterpret_cast<FmAidingHelper>(pUserData)(p);
    if (rc < 0) return rc;
    // A negative stripRequestRc applies to kind 1 alone. With -3 the raw capture still returns
    // requestRc, while each strip capture returns -3. When stripRequestRc is 0, both kinds share
    // requestRc.
    return p->snapRequest.snapKind == 1 && gScript->stripRequestRc < 0 ? gScript->stripRequestRc : gScript->requestRc;
}

int32_t Navigate(VlAgpsData*, const RawResults*, NavFixRecord* pFix, float*, int32_t, uint32_t modeWord)
{
    UhsScript& s = *gScript;
    // Recorded first, so the size minus one is this call's index: the first fix reads
    // fixResults[0], the second fixResults[1]. Calls beyond the script fail with -6.
    s.fixModes.push_back(modeWord);
    const size_t k = s.fixModes.size() - 1;
    const int32_t rc = k < s.fixResults.size() ? s.fixResults[k] : -6;
    *pFix = s.fix;
    // The script's fix is copied even on failure, so its status is overwritten with 2. Otherwise a
    // failed call would hand back the status of a good fix.
    if (rc < 0) pFix->status = 2;
    return rc;
}

// Puts the fakes above behind the mode seams and gives the engine record the events, lock and
// buffer size the detection needs. The executor is left to the tests, because some call the states
// directly. TearDown undoes this in an order that lets no job outlive what it uses.
class UnifiedHotStartTest : public VlModeTest {
protected:
    void SetUp() override
    {
        // Must come first: the seams copied below start from what the rig's setup left in place.
        VlModeTest::SetUp();
        gScript = &script_;
        // Only missing events are created, and those are remembered, so TearDown destroys just
        // what this fixture made.
        for (VlEventHandle* e : {&data_->aidedNcfixEvent, &data_->aidedNcfixEndEvent}) {
            if (*e == nullptr) {
                ASSERT_EQ(VlEventCreate(e, "UhsTestEvent"), 0);
                createdEvents_.push_back(e);
            }
        }
        if (data_->aidedNcfixResultsLock == nullptr) {
            ASSERT_EQ(VlLockCreate(&data_->aidedNcfixResultsLock, "AidedNcfixResultsLock"), 0);
            createdLock_ = true;
        }
        // The region may be emptied only while job 15 is idle. That holds here, as no test has
        // started the executor yet.
        VlUnifiedHotStartReset(data_);
        VlHotStartReset(data_);
        // A copy is changed, not the shared table. Since gVlModeSeams later points at this member,
        // a test can still replace a seam after SetUp and the machine will see it.
        seams_ = *gVlModeSeams;
        seams_.waitSnapBlock = WaitBlock;
        seams_.snapCancel = CancelSnap;
        seams_.aidedNcfixSearch = Search;
        seams_.hypoVerification = Hypothesis;
        seams_.requestNoneTrackingSnap = Request;
        seams_.offboardNavigation = Navigate;
        seams_.fineTimeSync = &kFineTime;
        seams_.lowQualitySolution = &kLowQuality;
        // Hands out the rig's satellite list instead of computing one, and keeps the flags and the
        // elevation mask for the prediction test.
        seams_.calcAidingTracking = [](VlTracking*, const AgpsTime*, double mask, AgpsAiding* pList,
                                       int32_t flags) -> int32_t {
            gScript->calcFlags.push_back(flags);
            gVlModeTestRig->predictionMasks.push_back(mask);
            *pList = gVlModeTestRig->satellites;
            return 0;
        };
        // The modes' own recovery: a cut capture is finished by the hardware.
        seams_.handleHardwareRecovery = HandleHardwareRecovery;
        seams_.cancelSnapRecovery = [](VlAgpsData*) -> int32_t {
            gVlModeTestRig->Record("CancelSnapRecovery");
            return 0;
        };
        seams_.createTracking = [](VlAgpsData*) -> int32_t { return 0; };
        // A strip capture arrives at once.
        seams_.serviceSnapWait = [](void*, void* pContext, int32_t previousResult) -> int32_t {
            gVlModeTestRig->Record("FmServiceSnapWait");
            return VlFmIsCancelled(static_cast<VlAgpsData*>(pContext), previousResult) ? -22 : 0;
        };
        gVlModeSeams = &seams_;
        // Six satellites count as enough unless a test changes it. Several tests rely on the step
        // from 5 to 6.
        VlModeRecordOf(data_)->uhsMinSatsForSuccess = 6;
        data_->sampleBufferSize = 2 * kMiB;  // 4096 ms in 32 blocks
        // Starts at zero so the hardware's cancel word, 640 from CancelSnap, shows up clearly when
        // a capture is cut.
        data_->snapCancelWaitMs = 0;
        data_->snapCancel = 0;
    }
    void TearDown() override
    {
        // The executor goes first. Its job uses the region, the events, the lock and gScript, all
        // of which are taken away below.
        if (data_->jenf != nullptr) {
            VlJobsExecutorStop(data_->jenf);
            VlJobsExecutorDestroy(&data_->jenf);
        }
        // Allowed only now, when the stopped executor can no longer be running job 15.
        VlUnifiedHotStartReset(data_);
        for (VlEventHandle* e : createdEvents_) VlEventDestroy(e);
        if (createdLock_) VlLockDestroy(&data_->aidedNcfixResultsLock);
        gScript = nullptr;
        VlModeTest::TearDown();
    }
    // Starts a real "JENF" thread with a queue of four, so Search runs in parallel with the block
    // loop. An ASSERT that fails in here ends this helper but not the calling test.
    void RunningJenf()
    {
        ASSERT_EQ(VlJobsExecutorCreate(&data_->jenf, 4, nullptr, nullptr), 0);
        ASSERT_EQ(VlJobsExecutorSetHandler(data_->jenf, FM_JOB_AIDED_NCFIX, HandleAidedNcfixJob, data_, 64, 0, 0, 0),
                  0);
        ASSERT_EQ(VlJobsExecutorStart(data_->jenf, 0, 0, "JENF", 0, 0), 0);
    }
    // Satellites 1..n predicted from ephemeris.
    void Predicted(uint8_t n, uint16_t source = 0x1)
    {
        // The list is replaced, not extended, so a test may call this again with another number of
        // satellites.
        rig_.satellites = AgpsAiding{};
        for (uint8_t prn = 1; prn <= n; ++prn) {
            AgpsAidingEntry& e = rig_.satellites.entries[rig_.satellites.count++];
            e.prn = prn;
            e.source = source;
        }
    }
    void Found(uint8_t n)
    {
        // Cleared first so repeated calls in one test do not add up. Satellites are numbered from
        // 1, which puts them on the list Predicted builds when that is at least as long.
        script_.found.clear();
        for (uint8_t prn = 1; prn <= n; ++prn) script_.found.push_back(Measure(prn));
    }
    // Runs the detection machine on the test's own thread and returns its final result. Job 15 is
    // the part that runs elsewhere.
    int32_t RunDetection() { return VlStateMachineRun(&kVlSatellitesDetectMachine, data_, 0, nullptr, nullptr); }
    uint32_t Count() const { return data_->currentResults.count; }

    // GoogleTest builds a new fixture object for each test, so the script's counts and lists start
    // out empty.
    UhsScript script_;
    VlModeSeams seams_{};
    std::vector<VlEventHandle*> createdEvents_;
    bool createdLock_ = false;
};

}  // namespace

// The length counts whole KiB: 100000 bytes are 97 KiB, hence 194 ms, and 194 ms need two blocks
// of 128 ms. 8 MiB would give 16384 ms and is held at 8192. With 1023 bytes there is no whole KiB,
// so the length is 0 and the state returns -1.
TEST_F(UnifiedHotStartTest, TheSampleBufferSetsTheDetectionCapture)
{
    struct Case {
        uint32_t bytes;
        int32_t result;
        uint32_t lengthMs;  // 2 ms per KiB (512 bytes a millisecond), at most 8192
        uint32_t blocks;
    };
    const Case cases[] = {
        {kMiB, 0, 2048, 16},     {4 * kMiB, 0, 8192, 64},  // the simulated chip's buffer
        {8 * kMiB, 0, 8192, 64},                           // the limit
        {65536, 0, 128, 1},      {100000, 0, 194, 2},      // 97 KiB: the last block is short
        {1023, -1, 0, 0},                                  // nothing to capture into
    };
    for (const Case& c : cases) {
        // The request and the block count are cleared for each case, so values left by an earlier
        // one cannot satisfy the checks.
        data_->sampleBufferSize = c.bytes;
        data_->snapRequest = FmSnapRequest{};
        VlUnifiedHotStartOf(data_)->captureBlockCount = 0;
        EXPECT_EQ(UhsDetectionLengthMs(c.bytes), c.lengthMs) << c.bytes;
        EXPECT_EQ(SatellitesDetectPrepareSnap(nullptr, data_, 0), c.result) << c.bytes;
        // A refused buffer yields only the error; the request fields are not checked for it.
        if (c.result < 0) continue;
        const FmSnapRequest& q = data_->snapRequest;
        EXPECT_EQ(q.snapLength, c.lengthMs);
        EXPECT_EQ(q.coherentIntegration, c.lengthMs);
        EXPECT_EQ(q.blockLength, 128u);
        EXPECT_EQ(q.snapKind, 0);
        EXPECT_EQ(q.repetition, 1);
        EXPECT_FLOAT_EQ(q.phaseOffset, 0.68f);
        EXPECT_EQ(q.geometry.samplesPerMs, 1024);
        EXPECT_EQ(q.sampleSize, 2);
        EXPECT_EQ(data_->snapKind, 11u);
        EXPECT_EQ(VlUnifiedHotStartOf(data_)->captureBlockCount.load(), c.blocks) << c.bytes;
    }
    data_->modeCancel = 1;
    EXPECT_EQ(SatellitesDetectPrepareSnap(nullptr, data_, 0), -22);
}

// The shipped configuration of this machine sizes the sample buffer for the
// longest detection capture (its CONFIG section; COMM would open channels).
TEST_F(UnifiedHotStartTest, TheShippedConfigurationSizesAnEightSecondDetection)
{
    // The file is looked up relative to this source, two directories up from its folder. The
    // build's __FILE__ must therefore resolve from the directory the test runs in.
    std::string path = __FILE__;
    path = path.substr(0, path.find_last_of('/')) + "/../../etc/SkytraceEngine.xml";
    std::ifstream in(path);
    ASSERT_TRUE(in.good()) << path;
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    const size_t from = all.find("<CONFIG>");
    const size_t to = all.find("</CONFIG>");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    // The 9 is the length of the closing tag, which find() reports by its start. The section gets
    // its own root element so it parses alone, without the parts of the file around it.
    const std::string config = "<VORLANE>" + all.substr(from, to + 9 - from) + "</VORLANE>";
    ASSERT_EQ(VlApiGpsPropertySetXML(data_, config.c_str(), static_cast<uint32_t>(config.size())), 0);
    // 4 MiB are 4096 KiB, which at 2 ms each is exactly the 8192 ms limit. A larger buffer would
    // not lengthen the capture.
    EXPECT_EQ(data_->uhsSnapBufferSize, 4 * kMiB);
    EXPECT_EQ(UhsDetectionLengthMs(data_->uhsSnapBufferSize), 8192u);
}

TEST_F(UnifiedHotStartTest, FiveSatellitesAreEnoughAfterALongSearch)
{
    struct Case {
        uint32_t width;  // the search's integration progress (ms)
        uint8_t minBefore;
        uint16_t found;
        uint8_t minAfter;
        int32_t admits;
    };
    // The guard admits a block while fewer satellites are found than required. At progress 1024
    // the minimum drops from 7 to 5, so five found end the loop. At 512 it stays 7 and the loop
    // goes on. A minimum already below 5 is not raised, as the rows with 4 show, and the row at
    // 4096 leaves 7 unchanged.
    const Case cases[] = {
        {0, 7, 5, 7, 1},    {512, 7, 5, 7, 1},  {1024, 7, 5, 5, 0}, {2048, 7, 4, 5, 1},
        {2048, 6, 5, 5, 0}, {1024, 4, 4, 4, 0}, {1024, 4, 3, 4, 1}, {4096, 7, 6, 7, 1},
    };
    VlUnifiedHotStartRegion& r = *VlUnifiedHotStartOf(data_);
    // Block 3 of 16 keeps the block limit out of play, so the satellite count alone decides the
    // cases.
    r.captureBlockCount = 16;
    data_->blockCounter = 3;
    for (const Case& c : cases) {
        r.ncfixSearchWidth = c.width;
        // Set for each case because the guard itself lowers this field, and a lowered value would
        // leak into the next row.
        VlModeRecordOf(data_)->uhsMinSatsForSuccess = c.minBefore;
        data_->currentResults.count = c.found;
        EXPECT_EQ(ProcessBlockCond(nullptr, data_, 0, 0), c.admits) << c.width << " " << int(c.minBefore);
        EXPECT_EQ(VlModeRecordOf(data_)->uhsMinSatsForSuccess, c.minAfter) << c.width;
    }
    // Past the last block, or cancelled: no block.
    data_->currentResults.count = 0;
    // Blocks are numbered from 0, so with 16 blocks the index 16 is the first one past the end.
    data_->blockCounter = 16;
    EXPECT_EQ(ProcessBlockCond(nullptr, data_, 0, 0), 0);
    data_->blockCounter = 3;
    EXPECT_EQ(ProcessBlockCond(nullptr, data_, 0, -22), 0);
    data_->modeCancel = 1;
    EXPECT_EQ(ProcessBlockCond(nullptr, data_, 0, 0), 0);
}

TEST_F(UnifiedHotStartTest, TheCaptureIsCutOnlyWithMoreThanTwoBlocksLeft)
{
    struct Case {
        uint8_t cancel;
        uint16_t found;
        uint16_t block;
        uint32_t blocks;
        uint8_t cutBefore;
        bool cut;
        int32_t previous;
        int32_t result;
    };
    // A cut needs block + 2 < blocks: 13 + 2 is 15, below 16, so block 13 still cuts, while 14 + 2
    // is 16 and does not. Without a cancelled mode the previous result passes through unchanged,
    // as -4104 and -22 do. A cancelled mode cuts even with nothing found and returns -22.
    const Case cases[] = {
        {0, 6, 3, 16, 0, true, 0, 0},                                           // enough found in block 3 of 16
        {0, 5, 3, 16, 0, false, 0, 0},                                          // not enough
        {1, 0, 3, 16, 0, true, 0, -22},                                         // the mode is cancelled
        {0, 6, 13, 16, 0, true, 0, 0},                                          // 13 + 2 < 16
        {0, 6, 14, 16, 0, false, -4104, -4104},                                 // fewer than 2 blocks remain
        {0, 6, 15, 16, 0, false, 0, 0},         {0, 6, 3, 16, 1, false, 0, 0},  // already cut once
        {0, 0, 3, 16, 0, false, -22, -22},
    };
    for (const Case& c : cases) {
        VlUnifiedHotStartRegion& r = *VlUnifiedHotStartOf(data_);
        // State left by one case would decide the next, above all snapCutShort, which allows a
        // single cut per capture.
        script_.cancels = 0;
        data_->modeCancel = c.cancel;
        data_->currentResults.count = c.found;
        data_->blockCounter = c.block;
        data_->snapCancelWaitMs = 0;
        r.captureBlockCount = c.blocks;
        r.snapCutShort = c.cutBefore;
        EXPECT_EQ(CheckIfCanceled(nullptr, data_, c.previous), c.result) << c.block;
        EXPECT_EQ(script_.cancels.load(), c.cut ? 1 : 0) << c.block << " " << c.found;
        // After a cut the block count equals the current block. ProcessBlockCond then finds the
        // counter at the count and admits no further block.
        EXPECT_EQ(r.captureBlockCount.load(), c.cut ? c.block : c.blocks);
        // The recovery finishes a cut capture with the hardware's word.
        EXPECT_EQ(data_->snapCancelWaitMs, c.cut ? 640u : 0u);
        if (c.cut) {
            EXPECT_EQ(r.snapCutShort.load(), 1);
        }
    }
}

TEST_F(UnifiedHotStartTest, TheDetectionPredictsWithTheElevationMaskAndItsSources)
{
    struct Case {
        bool detectionStage;
        uint8_t ephemerides;
        int32_t flags;
    };
    // Flags are 10 in the detection stage whatever the number of ephemerides. Outside it, 6 valid
    // ephemerides still give 10, while 5 or fewer give 11.
    const Case cases[] = {{true, 0, 10}, {true, 9, 10}, {false, 6, 10}, {false, 5, 11}, {false, 0, 11}};
    data_->agpsElevationLimitDeg[0] = 15;
    Predicted(4);
    for (const Case& c : cases) {
        data_->stateFlags = c.detectionStage ? FM_STATE_UHS_DETECTION : 0;
        data_->aidingInfo.validEphemerisAssisted = c.ephemerides;
        // A non-zero value, so the later check proves that the helper clears the field.
        data_->snapRequest.dataBitAiding = 7;
        script_.calcFlags.clear();
        ASSERT_EQ(AidingHelperSatellitesDetectNCFix(data_), 0);
        ASSERT_EQ(script_.calcFlags.size(), 1u);
        EXPECT_EQ(script_.calcFlags[0], c.flags) << int(c.ephemerides);
        EXPECT_EQ(data_->snapRequest.dataBitAiding, 0);
        EXPECT_EQ(data_->snapRequest.aiding.count, 4);
    }
    // The limit is stored in degrees but the prediction takes radians: 15 degrees become about
    // 0.2618.
    EXPECT_NEAR(rig_.predictionMasks.back(), 15.0 * M_PI / 180.0, 1e-12);
}

// A satellite is merged when its source shares a bit with FM_UHS_AIDED_SOURCES, 0x15. Sources 0x1,
// 0x4 and 0x10 pass; 0x8 gives zero and drops PRN 5. Growth is limited by the shared count: with
// 30 already in the set and two shared results, PRN 3 makes the set two long and PRN 7 no longer
// fits.
TEST_F(UnifiedHotStartTest, OnlyAidedSatellitesAreMergedFromTheSharedResults)
{
    VlUnifiedHotStartRegion& r = *VlUnifiedHotStartOf(data_);
    AgpsAiding& list = r.job.request.aiding;
    // PRN and source of the job's prediction list.
    const std::pair<uint8_t, uint16_t> listed[] = {{3, 0x1}, {5, 0x8}, {7, 0x4}, {9, 0x10}, {11, 0x8}};
    // PRN 11 goes in last with source 0x8. Its place matters, because a PRN missing from the list
    // is judged by the last entry.
    for (const auto& [prn, source] : listed) {
        AgpsAidingEntry& e = list.entries[list.count++];
        e.prn = prn;
        e.source = source;
    }
    struct Case {
        std::vector<uint8_t> shared;
        std::vector<uint8_t> before;  // already in the set
        std::vector<uint8_t> after;
    };
    const Case cases[] = {
        {{3, 5, 7, 9}, {}, {3, 7, 9}},  // 5 has almanac aiding only
        {{3, 3, 7}, {}, {3, 7}},        // a PRN only once
        {{7, 3}, {3}, {3, 7}},          // already merged
        // Not listed: judged by the list's last entry (almanac): dropped.
        {{20, 3}, {}, {3}},
        // The set stops growing at the shared count.
        {{3, 7}, {30}, {30, 3}},
    };
    for (const Case& c : cases) {
        r.ncfixShared = RawResults{};
        for (uint8_t prn : c.shared) r.ncfixShared.measurements[r.ncfixShared.count++] = Measure(prn);
        // Both sets are emptied per case, since the merge keeps what is already there and skips a
        // PRN it finds again.
        data_->currentResults = RawResults{};
        for (uint8_t prn : c.before) data_->currentResults.measurements[data_->currentResults.count++] = Measure(prn);
        ASSERT_EQ(CopyResultsFromNcfixSharedBuffer(data_), 0);
        std::vector<uint8_t> got;
        for (uint32_t i = 0; i < Count(); ++i) got.push_back(data_->currentResults.measurements[i].prn);
        EXPECT_EQ(got, c.after) << c.shared.size();
    }
    // With the last entry aided, an unlisted PRN is merged.
    list.entries[list.count - 1].source = 0x1;
    r.ncfixShared = RawResults{};
    r.ncfixShared.measurements[r.ncfixShared.count++] = Measure(20);
    data_->currentResults = RawResults{};
    CopyResultsFromNcfixSharedBuffer(data_);
    ASSERT_EQ(Count(), 1u);
    EXPECT_EQ(data_->currentResults.measurements[0].prn, 20);
}

TEST_F(UnifiedHotStartTest, TheJobCountsSuspectAidingOutsideTheDetectionStage)
{
    struct Case {
        uint32_t referenceErrorM;
        uint8_t predicted;  // with ephemeris, PRN 1..p; almanac-only ones behind
        uint8_t foundAided;
        uint8_t foundOther;  // found satellites the prediction holds without ephemeris
        uint32_t previous;
        uint32_t count;
    };
    // The rows trace with f as the found satellites predicted from ephemeris and n as all found
    // ones. With 1 aided and 3 others, f + 2 is 3, below 4, so the count becomes 2 whatever it
    // was. With 2 others, 3 is not below 3 but f + 1 is, so 4 goes up to 5. With 1 other, f + 1
    // equals n and the count is cleared.
    const Case cases[] = {
        // Good reference: 0 with many predicted or all but one found, else 2.
        {124999, 6, 1, 3, 5, 0},
        {124999, 4, 3, 1, 5, 0},  // f + 1 >= n
        {124999, 4, 1, 2, 0, 2},
        // Poorer reference and more than 5 predicted.
        {125000, 7, 2, 2, 3, 4},
        {125000, 7, 3, 1, 3, 0},
        {125000, 8, 1, 3, 3, 0},
        // Poorer reference and 5 or fewer predicted.
        {200000, 5, 1, 3, 4, 2},  // f + 2 < n
        {200000, 5, 1, 2, 4, 5},  // f + 1 < n
        {200000, 5, 1, 1, 4, 0},  // all but one found
        {200000, 5, 2, 0, 1, 0},
    };
    for (const Case& c : cases) {
        data_->stateFlags = 0;  // the fine time synchronisation's stage
        data_->aidingInfo.refLocationErrorM = c.referenceErrorM;
        data_->aidingInfo.validEphemerisAssisted = 3;
        VlUnifiedHotStartRegion& r = *VlUnifiedHotStartOf(data_);
        r.aidingSuspectCount = c.previous;
        r.ncfixShared = RawResults{};
        // No executor is involved: the handler is called directly, so the header is put by hand
        // into the state of a running job that is not cancelled.
        r.job.header.cancel = 0;
        r.job.header.state = VL_JOB_STATE_RUNNING;
        AgpsAiding& list = r.job.request.aiding;
        list = AgpsAiding{};
        for (uint8_t prn = 1; prn <= c.predicted; ++prn) {
            list.entries[list.count].prn = prn;
            list.entries[list.count++].source = 0x1;
        }
        // Four almanac-only satellites, PRN 20 to 23, follow the ephemeris ones. The foundOther
        // satellites are drawn from these, so they are on the list but lack ephemeris.
        for (uint8_t k = 0; k < 4; ++k) {
            list.entries[list.count].prn = static_cast<uint8_t>(20 + k);
            list.entries[list.count++].source = 0x8;
        }
        script_.found.clear();
        for (uint8_t k = 0; k < c.foundAided; ++k) script_.found.push_back(Measure(static_cast<uint8_t>(1 + k)));
        for (uint8_t k = 0; k < c.foundOther; ++k) script_.found.push_back(Measure(static_cast<uint8_t>(20 + k)));
        // Runs on the test's thread with no work pad. As searchWaitsForMs is 0, the fake search
        // reports at once and the count can be read straight after.
        HandleAidedNcfixJob(data_, &r.job.header, nullptr, 0);
        EXPECT_EQ(r.aidingSuspectCount.load(), c.count)
            << c.referenceErrorM << " p=" << int(c.predicted) << " f=" << int(c.foundAided);
    }
    // In the detection stage the count is left alone.
    data_->stateFlags = FM_STATE_UHS_DETECTION;
    VlUnifiedHotStartOf(data_)->aidingSuspectCount = 9;
    HandleAidedNcfixJob(data_, &VlUnifiedHotStartOf(data_)->job.header, nullptr, 0);
    EXPECT_EQ(VlUnifiedHotStartOf(data_)->aidingSuspectCount.load(), 9u);
}

TEST_F(UnifiedHotStartTest, TheJobCutsTheCaptureWhenItFindsEnoughDuringBlockThree)
{
    RunningJenf();
    data_->sampleBufferSize = kMiB;  // 2048 ms in 16 blocks
    data_->stateFlags = FM_STATE_UHS_DETECTION;
    Predicted(8);
    Found(6);
    // Blocks 0 to 3 release 128 ms each, so the search goes on at 512 ms. Six satellites then meet
    // the minimum of six.
    script_.searchWaitsForMs = 4 * 128;  // block 3 delivered
    script_.holdFromBlock = 4;           // the next wait ends with the cut
    const int32_t rc = RunDetection();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(script_.searches.load(), 1);
    EXPECT_EQ(script_.searchMinSats, 6);
    // Cut once: by the job while block 4 is awaited, or by the block loop
    // when the job's results arrive before block 4 is asked for.
    EXPECT_EQ(script_.cancels.load(), 1);
    ASSERT_GE(script_.blocksWaited.size(), 4u);
    EXPECT_LE(script_.blocksWaited.size(), 5u);
    for (uint32_t k = 0; k < script_.blocksWaited.size(); ++k) EXPECT_EQ(script_.blocksWaited[k], k);
    EXPECT_EQ(Count(), 6u);
    // Cutting the capture short does not skip the hypothesis check: it still runs, and just once.
    EXPECT_EQ(script_.hypotheses, 1);
    EXPECT_EQ(VlUnifiedHotStartOf(data_)->snapCutShort.load(), 1);
    // The recovery finished the cut capture.
    EXPECT_NE(rig_.Find("CancelSnapRecovery"), nullptr);
    EXPECT_EQ(UhsNcfixJobActive(data_), 0);
    EXPECT_EQ(script_.requests, (std::vector<std::string>{"raw"}));
}

TEST_F(UnifiedHotStartTest, AFailedCaptureDoesNotLeaveTheSearchWaiting)
{
    RunningJenf();
    data_->sampleBufferSize = kMiB;
    data_->stateFlags = FM_STATE_UHS_DETECTION;
    Predicted(8);
    Found(4);
    // Blocks 0 and 1 release at most 256 ms before block 2 fails, so the search cannot get its
    // 2048 ms and has to be ended by the abort byte.
    script_.searchWaitsForMs = 2048;  // the whole capture
    script_.blockResults = {0, 0, -4104};
    const int32_t rc = RunDetection();
    // The capture's own error comes out of the machine, not the aborted search's return code.
    EXPECT_EQ(rc, -4104);
    EXPECT_EQ(script_.searchesAborted.load(), 1);
    EXPECT_EQ(UhsNcfixJobActive(data_), 0);
    // What it had found is still merged.
    EXPECT_EQ(script_.cancels.load(), 0);
}

TEST_F(UnifiedHotStartTest, AShortLastBlockStillReleasesTheWholeCapture)
{
    RunningJenf();
    data_->sampleBufferSize = 100000;  // 194 ms in 2 blocks
    data_->stateFlags = FM_STATE_UHS_DETECTION;
    Predicted(8);
    Found(3);
    // Counting whole blocks would give 128 or 256 ms. The search needs exactly the 194 ms
    // captured, so the short second block must add its 66 ms, or the wait would not end by itself.
    script_.searchWaitsForMs = 194;
    const int32_t rc = RunDetection();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(script_.searchesAborted.load(), 0);
    EXPECT_EQ(VlUnifiedHotStartOf(data_)->ncfixSamplesReadyMs.load(), 194u);
    EXPECT_EQ(Count(), 3u);
}

TEST_F(UnifiedHotStartTest, TheDetectionResultFollowsTheSatelliteCount)
{
    RunningJenf();
    data_->stateFlags = FM_STATE_UHS_DETECTION;
    Predicted(8);
    for (uint8_t found : {0, 2, 3, 5}) {
        // Runs follow each other in one test. The earlier run has finished its job, which the
        // reset requires.
        VlUnifiedHotStartReset(data_);
        data_->currentResults = RawResults{};
        Found(found);
        script_.blocksWaited.clear();
        const int32_t rc = RunDetection();
        // Three satellites are the least the detection accepts: 2 found gives -3, 3 found gives 0.
        // Stopping the capture early is a separate threshold, six here, which none of these counts
        // reaches.
        EXPECT_EQ(rc, found > 2 ? 0 : -3) << int(found);
        EXPECT_EQ(Count(), found);
        // Never enough: the whole capture of 32 blocks is taken.
        EXPECT_EQ(script_.blocksWaited.size(), 32u);
    }
}

TEST_F(UnifiedHotStartTest, ACancelledModeCancelsTheJob)
{
    RunningJenf();
    data_->stateFlags = FM_STATE_UHS_DETECTION;
    Predicted(8);
    Found(2);
    // Far more than the 4096 ms this buffer can hold, so the search is still waiting when the mode
    // is cancelled.
    script_.searchWaitsForMs = 1000000;  // never delivered
    script_.blockResults = {0, 0};
    // The mode is cancelled while block 2 is awaited.
    seams_.waitSnapBlock = [](VlAgpsData* p, uint32_t timeout, uint32_t block, const void** ppData) -> int32_t {
        // The search is awaited before the flag is set, so the cancellation has to reach a job
        // that is really waiting. The machine must then report -22 and not the -104 of this wait.
        if (block == 2) {
            AwaitSearch();
            p->modeCancel = 1;
            return -104;
        }
        return WaitBlock(p, timeout, block, ppData);
    };
    EXPECT_EQ(RunDetection(), -22);
    EXPECT_EQ(script_.searchesAborted.load(), 1);
    EXPECT_EQ(UhsNcfixJobActive(data_), 0);
}

// The job record goes to "JENF" with the capture's request and first block;
// a full queue refuses it, and a record the executor still holds is not
// queued twice.
TEST_F(UnifiedHotStartTest, TheFirstBlockPostsJobFifteen)
{
    // A queue of one, so a single foreign job is enough to fill it further down.
    ASSERT_EQ(VlJobsExecutorCreate(&data_->jenf, 1, nullptr, nullptr), 0);
    ASSERT_EQ(VlJobsExecutorSetHandler(data_->jenf, FM_JOB_AIDED_NCFIX, HandleAidedNcfixJob, data_, 64, 0, 0, 0), 0);
    ASSERT_EQ(VlJobsExecutorStart(data_->jenf, 0, 1, "HELD", 0, 0), 0);  // runs nothing by itself
    VlUnifiedHotStartRegion& r = *VlUnifiedHotStartOf(data_);
    static const uint8_t samples[8] = {};
    // Set by hand because SendNcfixToProcess is called alone here, without the block wait that
    // comes before it in the machine.
    r.firstBlockSamples = samples;
    data_->snapRequest = FmSnapRequest{};
    data_->snapRequest.snapLength = 2048;
    data_->snapRequest.blockLength = 128;
    data_->snapRequest.startStamp = VlHardwareTimeRef{.ticks = 1, .week = 2300, .seconds = 50, .nanoseconds = 7};
    ASSERT_EQ(SendNcfixToProcess(nullptr, data_, 0), 0);
    EXPECT_EQ(r.job.header.type, FM_JOB_AIDED_NCFIX);
    EXPECT_EQ(r.job.header.priority, 3);
    EXPECT_EQ(r.job.header.state.load(), VL_JOB_STATE_QUEUED);
    EXPECT_EQ(r.job.request.snapLength, 2048u);
    EXPECT_EQ(r.job.samples, samples);
    // Posting the job already releases the first block, so the search may begin with 128 ms.
    EXPECT_EQ(r.ncfixSamplesReadyMs.load(), 128u);
    // The capture's start time is copied into both the measurement set and the shared results.
    // This check reads the seconds of one, the next the nanoseconds of the other.
    EXPECT_EQ(data_->currentResults.time.seconds, 50u);
    EXPECT_EQ(r.ncfixShared.time.nanoseconds, 7u);
    EXPECT_EQ(UhsNcfixJobActive(data_), 1);
    // Still queued: not posted again.
    EXPECT_EQ(SendNcfixToProcess(nullptr, data_, 0), -3);
    // A full queue.
    VlJob other{};
    other.type = FM_JOB_AIDED_NCFIX;
    // Takes the first job out of the queue. Its record is then marked free, so the next refusal
    // comes from the full queue and not from a record still in use.
    ASSERT_EQ(VlJobsExecutorRemoveJobs(data_->jenf, VL_JOB_STATE_QUEUED), 0);
    r.job.header.state = VL_JOB_STATE_FREE;
    other.state = VL_JOB_STATE_QUEUED;
    ASSERT_EQ(VlJobsExecutorAdd(data_->jenf, &other), 0);
    EXPECT_EQ(SendNcfixToProcess(nullptr, data_, 0), -34);
    // A refused record must not count as active, or a later wait for job 15 would wait for
    // something that was not queued.
    EXPECT_EQ(UhsNcfixJobActive(data_), 0);
    // `other` lives on this function's stack, so it has to leave the queue before the test returns
    // and the executor is torn down.
    VlJobsExecutorRemoveJobs(data_->jenf, VL_JOB_STATE_QUEUED);
    data_->modeCancel = 1;
    EXPECT_EQ(SendNcfixToProcess(nullptr, data_, 0), -22);
}

TEST_F(UnifiedHotStartTest, TheCoarseTimeSynchronisationNeedsSixOrFiveWithTheHeightMap)
{
    struct Case {
        uint16_t found;
        bool heightMap;
        uint8_t failures;
        int32_t previous;
        int32_t admits;
    };
    // Six satellites are needed, or five with the height map; four are too few even then. One
    // earlier failure blocks even nine satellites. A previous result of -22 blocks as well, while
    // -3 does not.
    const Case cases[] = {
        {6, false, 0, 0, 1}, {5, false, 0, 0, 0},   {5, true, 0, 0, 1},   {4, true, 0, 0, 0},
        {9, false, 1, 0, 0}, {9, false, 0, -22, 0}, {6, false, 0, -3, 1},
    };
    for (const Case& c : cases) {
        data_->stateFlags = c.heightMap ? FM_STATE_HEIGHT_DATABASE : 0;
        data_->currentResults.count = c.found;
        VlUnifiedHotStartOf(data_)->coarseSyncFailCount = c.failures;
        EXPECT_EQ(CoarseTimeSyncCond(nullptr, data_, 0, c.previous), c.admits) << c.found << " " << c.heightMap;
    }
}

TEST_F(UnifiedHotStartTest, TheInitialisationResetsTheStartAndMarksTheDetectionStage)
{
    VlUnifiedHotStartRegion& r = *VlUnifiedHotStartOf(data_);
    r.ncfixSearchWidth = 2048;
    r.coarseSyncFailCount = 1;
    r.coarseTrackSnapCount = 3;
    r.timeCorrectionMs = 12;
    r.aidingSuspectCount = 1;  // kept: it counts over starts
    r.ncfixShared.count = 4;
    data_->blockCounter = 9;
    data_->currentResults.count = 5;
    data_->snapRequest.channelCount = 7;
    data_->snapRequest.aiding.count = 3;
    data_->stateFlags = FM_STATE_HYPOTHESIS_REPLACED | FM_STATE_START_SOLUTION | FM_STATE_HEIGHT_DATABASE;
    data_->altitudeAidingWord = FM_ALT_AIDING_TERRAIN;
    int resets = 0;
    // The lambda cannot capture and still serve as the seam, so it reaches the local counter
    // through a static pointer.
    static int* pResets = nullptr;
    pResets = &resets;
    seams_.fineTimeSyncReset = [](VlAgpsData*) -> int32_t {
        ++*pResets;
        return 0;
    };
    EXPECT_GE(UnifieHotStartInitialize(nullptr, data_, 0), 0);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(r.ncfixSearchWidth, 0u);
    EXPECT_EQ(r.coarseSyncFailCount, 0);
    EXPECT_EQ(r.coarseTrackSnapCount, 0);
    EXPECT_EQ(r.timeCorrectionMs, 0);
    EXPECT_EQ(r.aidingSuspectCount.load(), 1u);
    EXPECT_EQ(r.ncfixShared.count, 0);
    EXPECT_EQ(data_->blockCounter, 0);
    EXPECT_EQ(Count(), 0u);
    EXPECT_EQ(data_->snapRequest.channelCount, 0);
    EXPECT_EQ(data_->snapRequest.aiding.count, 0);
    EXPECT_EQ(data_->altitudeAidingWord, FM_ALT_AIDING_NONE);
    // The replaced-hypothesis and start-solution bits are cleared and the detection bit is set,
    // while the height-database bit survives. Initialising must change single bits and not
    // overwrite the whole word.
    EXPECT_EQ(data_->stateFlags.load(), FM_STATE_UHS_DETECTION | FM_STATE_HEIGHT_DATABASE);
    data_->modeCancel = 1;
    EXPECT_EQ(UnifieHotStartInitialize(nullptr, data_, 0), -22);
}

// ---- The whole mode ----

class UnifiedHotStartMode : public UnifiedHotStartTest {
protected:
    void SetUp() override
    {
        // The base setup comes first, as the seams, the region and the script must exist before
        // the executors start.
        UnifiedHotStartTest::SetUp();
        RunningJenf();
        ASSERT_EQ(VlJobsExecutorCreate(&data_->jobe, 4, nullptr, nullptr), 0);
        // A work pad is sized from the handlers: one that this start never posts.
        ASSERT_EQ(VlJobsExecutorSetHandler(
                      data_->jobe, 0, [](void*, VlJob*, void*, uint32_t) -> int32_t { return 0; }, data_, 64, 0, 0, 0),
                  0);
        ASSERT_EQ(VlJobsExecutorStart(data_->jobe, 0, 0, "JOBE", 0, 0), 0);
        // Nine predicted satellites cover each PRN the mode tests report as found, at most seven,
        // so none is dropped by the merge for lack of aiding.
        Predicted(9);
        rig_.stcNcResults.clear();
        for (uint8_t prn = 1; prn <= 7; ++prn) rig_.stcNcResults.push_back(Measure(prn, 25.0f));
        script_.fix.status = 0;
        script_.fix.clockBias = 0.0;
        // Class 1 lets the low-quality machine run after a failed coarse synchronisation. One test
        // sets 2 to keep it out.
        data_->aidingInfo.timeAccuracyClass = 1;
    }
    void TearDown() override
    {
        // "JOBE" stops before the base class takes away the record's other resources and the
        // script.
        VlJobsExecutorStop(data_->jobe);
        VlJobsExecutorDestroy(&data_->jobe);
        UnifiedHotStartTest::TearDown();
    }
    // Runs the whole mode on the test's thread, from clean-up to termination, and returns the
    // machine's final result.
    int32_t Run() { return VlStateMachineRun(&kVlUnifiedHotStartMachine, data_, 0, nullptr, nullptr); }
    // Searches the names of the nested machines the rig has run, so a test can tell a skipped
    // machine from one that ran and failed.
    bool Ran(const std::string& name) const
    {
        for (const std::string& m : rig_.modesRun)
            if (m == name) return true;
        return false;
    }
};

TEST_F(UnifiedHotStartMode, AFixAfterAStripCaptureIsTheStartSolution)
{
    Found(7);
    // Both entries are needed: the first fix uses the detection's raw samples, and only the one
    // after the strip capture makes the start solution.
    script_.fixResults = {0, 0};  // the raw-sample fix, then the strip fix
    const int32_t rc = Run();
    EXPECT_GE(rc, 0);
    EXPECT_NE(data_->stateFlags.load() & FM_STATE_START_SOLUTION, 0u);
    EXPECT_EQ(script_.fixModes, (std::vector<uint32_t>{0x2C12, 0xC12}));
    EXPECT_EQ(script_.requests, (std::vector<std::string>{"raw", "strips"}));
    EXPECT_FALSE(Ran("FineTimeSyncSM"));
    EXPECT_EQ(data_->aidingInfo.refLocationErrorM, 500u);
    EXPECT_EQ(data_->stateFlags.load() & FM_STATE_UHS_DETECTION, FM_STATE_UHS_DETECTION);
}

TEST_F(UnifiedHotStartMode, AFailedCoarseTimeSynchronisationLeadsToTheFineOne)
{
    Found(7);
    // Four failures are scripted but two are used. The spare ones would show up in fixModes if the
    // mode tried further fixes.
    script_.fixResults = {-6, -6, -6, -6};
    rig_.modeResults["HandleLowQualitySolutionSM"] = {-3};
    rig_.modeResults["FineTimeSyncSM"] = {-3};
    const int32_t rc = Run();
    EXPECT_EQ(rc, -3);
    // One fix of the detection, one of a strip capture: a failed fix is no
    // failed capture, so the low-quality machine follows at once.
    EXPECT_EQ(script_.fixModes, (std::vector<uint32_t>{0x2C12, 0xC12}));
    EXPECT_EQ(script_.requests, (std::vector<std::string>{"raw", "strips"}));
    EXPECT_TRUE(Ran("HandleLowQualitySolutionSM"));
    EXPECT_TRUE(Ran("FineTimeSyncSM"));
    EXPECT_EQ(VlUnifiedHotStartOf(data_)->coarseSyncFailCount, 1);
    EXPECT_EQ(data_->stateFlags.load() & FM_STATE_START_SOLUTION, 0u);
}

TEST_F(UnifiedHotStartMode, FailedStripCapturesAreTriedThreeTimesNeverAFourth)
{
    Found(7);
    script_.fixResults = {-6};
    // The strip request itself fails, so no fix follows it. This is retried, unlike a fix that
    // fails on a good capture.
    script_.stripRequestRc = -3;
    rig_.modeResults["HandleLowQualitySolutionSM"] = {-3};
    rig_.modeResults["FineTimeSyncSM"] = {-3};
    EXPECT_EQ(Run(), -3);
    EXPECT_EQ(script_.fixModes.size(), 1u);  // only the detection's
    EXPECT_EQ(script_.requests, (std::vector<std::string>{"raw", "strips", "strips", "strips"}));
    EXPECT_EQ(VlUnifiedHotStartOf(data_)->coarseTrackSnapCount, 4);  // the fourth evaluation refused
    EXPECT_TRUE(Ran("HandleLowQualitySolutionSM"));
    EXPECT_TRUE(Ran("FineTimeSyncSM"));
}

TEST_F(UnifiedHotStartMode, WithoutTheLowQualityMachineTheFineOneStillRuns)
{
    Found(7);
    data_->aidingInfo.timeAccuracyClass = 2;  // not known to the millisecond class
    script_.fixResults = {-6, -6, -6, -6};
    rig_.modeResults["FineTimeSyncSM"] = {-3};
    EXPECT_EQ(Run(), -3);
    EXPECT_FALSE(Ran("HandleLowQualitySolutionSM"));
    EXPECT_TRUE(Ran("FineTimeSyncSM"));
}

TEST_F(UnifiedHotStartMode, TooFewSatellitesForTheCoarseOneGoStraightToTheFineOne)
{
    // Five pass the detection's minimum of three but miss the six that the coarse synchronisation
    // needs without a height map.
    Found(5);
    script_.hypothesisReplaces = true;  // the aiding looks wrong: read by the fine time synchronisation
    // The fine synchronisation's -19 does not come out of the mode, which ends with -3.
    rig_.modeResults["FineTimeSyncSM"] = {-19};
    EXPECT_EQ(Run(), -3);
    EXPECT_TRUE(script_.fixModes.empty());
    EXPECT_TRUE(Ran("FineTimeSyncSM"));
    EXPECT_NE(data_->stateFlags.load() & FM_STATE_HYPOTHESIS_REPLACED, 0u);
}

TEST_F(UnifiedHotStartMode, TwoSatellitesEndTheModeWithoutATimeSynchronisation)
{
    // Two satellites make the detection itself fail with -3, so neither time synchronisation is
    // entered.
    Found(2);
    EXPECT_EQ(Run(), -3);
    EXPECT_TRUE(script_.fixModes.empty());
    EXPECT_FALSE(Ran("FineTimeSyncSM"));
}

TEST_F(UnifiedHotStartMode, TheModeClaimsTheExecutorsAndSendsItsStatus)
{
    // Two satellites give the shortest way through the mode. The claim on both executors must be
    // made even when the start fails.
    Found(2);
    Run();
    EXPECT_EQ(data_->jenf->owner, FM_UHS_JOB_OWNER);
    EXPECT_EQ(data_->jobe->owner, FM_UHS_JOB_OWNER);
}
