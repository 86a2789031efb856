// Autonomous cold start: the machine's table and its exits on recorded seams
// (a first fix, a failed reset, a cancel, a failed HOW search, the download
// loop and its 900-s bound), the initialisation of the mode's fields and
// flags with its "CS-Unified" status, each guard's rule, the download list
// and the termination's job drain.
#include "engine/modes/autonomous/autonomous_start.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/snap_service.h"
#include "engine/modes/autonomous/autonomous_search.h"
#include "engine/modes/autonomous/time_from_bits.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/runtime/event.h"

namespace {

using vl_mode_test::ScriptedMode;

// Each use defines a machine with a single state and no guards or transitions, so running it means
// calling ScriptedMode once. The same text serves as machine name, state name and user data, and
// it is also the key the tests use in rig_.modeResults and expect in rig_.modesRun, so a spelling
// change has to be made in all of these places. The const_cast is needed because the user data
// field takes a pointer to non-const.
#define AUTO_TEST_MACHINE(ID, NAME)                                                        \
    constexpr VlStateMachineState k##ID##States[] = {{.kind = VL_STATE_KIND_HANDLER,       \
                                                      .action = {.handler = ScriptedMode}, \
                                                      .numConditions = 0,                  \
                                                      .pConditions = nullptr,              \
                                                      .numActions = 0,                     \
                                                      .pActions = nullptr,                 \
                                                      .userData = const_cast<char*>(NAME), \
                                                      .name = NAME}};                      \
    constexpr VlStateMachine k##ID = {.name = NAME, .pStates = k##ID##States, .numStates = 1};
AUTO_TEST_MACHINE(Verification, "SatellitesVerificationSM")
AUTO_TEST_MACHINE(Addition, "SendTimeSyncNcfixSM")
AUTO_TEST_MACHINE(FindHow, "FindHowSM")
AUTO_TEST_MACHINE(CalculateTime, "CalculateTimeSM")
AUTO_TEST_MACHINE(SendJobs, "SendJobsToProcessSM")
AUTO_TEST_MACHINE(PositionSync, "PositionSyncSM")
AUTO_TEST_MACHINE(Refresh, "RefreshSatellitesSM")
#undef AUTO_TEST_MACHINE

std::vector<std::string> gStatus;

// Keeps a copy of the text, not the pointer, so the tests can compare the whole sequence after the
// run. That sequence also shows how often the initialisation ran, since it sends "CS-Unified" each
// time it gets through.
int32_t RecordStatus(VlAgpsData*, const char* text)
{
    gStatus.emplace_back(text);
    return 0;
}
int32_t NoNotification(VlAgpsData*, int32_t)
{
    return 0;
}
int32_t NoWake(VlAgpsData*)
{
    return 0;
}
// A plain function table with static lifetime: SetUp stores its address in gFmServiceOutput, and
// TearDown has to put the default back before another fixture runs.
constexpr FmServiceOutput kRecordingOutput = {.sendStatus = RecordStatus,
                                              .sendNotification = NoNotification,
                                              .wakeMaintenance = NoWake,
                                              .wakeFlowManager = NoWake};

// The seams are plain function pointers, so the lambdas below can capture nothing. They reach the
// running fixture through the static gSelf instead, which limits the process to one live fixture
// at a time. A test steers the seams by changing the fixture's fields before it runs the machine
// or a guard.
class AutonomousStartTest : public VlModeTest {
protected:
    void SetUp() override
    {
        // The base fixture comes first because everything after it uses data_ and the rig. gSelf
        // is set before the seams are installed, since the recording ones dereference it without a
        // null check.
        VlModeTest::SetUp();
        VlAutonomousReset();
        VlAutonomousSearchJobReset(data_);
        gSelf = this;
        gStatus.clear();
        gFmServiceOutput = &kRecordingOutput;
        // The rig's table is copied and then overridden, so the shared one stays as it was.
        // gVlModeSeams later points at this member, not at a copy of it, and therefore a test may
        // replace a single seam after SetUp and the engine code sees the change at once.
        seams_ = *vl_mode_test::Seams();
        seams_.satellitesVerification = &kVerification;
        seams_.sendTimeSyncNcfix = &kAddition;
        seams_.findHow = &kFindHow;
        seams_.calculateTime = &kCalculateTime;
        seams_.sendJobsToProcess = &kSendJobs;
        seams_.positionSync = &kPositionSync;
        seams_.refreshSatellitesMachine = &kRefresh;
        // Answering 0 keeps the refresh out of these runs, so "RefreshSatellitesSM" does not turn
        // up in the expected lists of nested machines.
        seams_.refreshSatellitesCond = [](void*, void*, int32_t, int32_t) -> int32_t { return 0; };
        seams_.downloadData = &kDownload;
        // The result comes from a field, so a test can make this reset fail and see whether the
        // full reset below is called in its place.
        seams_.semiReset = [](VlAgpsData*) -> int32_t {
            gSelf->rig_.Record("VlHardwareSemiReset");
            return gSelf->semiResetRc;
        };
        seams_.hardwareReset = [](VlAgpsData*) -> int32_t {
            gSelf->rig_.Record("FmHardwareReset");
            return gSelf->resetRc;
        };
        seams_.bindNavWorkPad = [](VlAgpsData*) -> int32_t {
            gSelf->rig_.Record("VlTrackingSetWorkPadParams");
            return 0;
        };
        // The length is noted and no time passes, which lets the empty-sky test check two-second
        // pauses without waiting for them.
        seams_.autonomousPause = [](VlAgpsData*, uint32_t us) -> int32_t {
            gSelf->pauses.push_back(us);
            return 0;
        };
        seams_.saEphemerisRequest = Recorded<0>;
        seams_.bcEphemerisSend = Recorded<1>;
        // Besides recording the call it gives the download phase its start time, from which
        // DownloadDataSMCond counts the 900 s. A negative timeCheckRc replaces the result;
        // otherwise the previous result travels on unchanged.
        seams_.checkIfTimeSynchronize = [](void*, void* c, int32_t prev) -> int32_t {
            gSelf->rig_.Record("CheckIfTimeSynchronize");
            // The download phase starts here in this test.
            VlAutonomousRegion& a = *VlAutonomousOf(static_cast<VlAgpsData*>(c));
            a.downloadStartTime = gSelf->downloadStart;
            return gSelf->timeCheckRc < 0 ? gSelf->timeCheckRc : prev;
        };
        seams_.updateSatellitesResultsList = Recorded<2>;
        seams_.clearAdditionSearchJob = [](VlAgpsData*) -> int32_t {
            gSelf->rig_.Record("clearAdditionSearchJob");
            return 0;
        };
        gVlModeSeams = &seams_;
        // The hardware clock reads second 200000 and the download is said to have started at
        // 199990. A full machine run therefore sees 10 s of download time, far from the 900-s
        // limit, and the loop ends only for the reason the test scripts.
        Now(200000);
        downloadStart = AgpsTime{2400, 199990, 0};
    }
    void TearDown() override
    {
        // An ASSERT that fails leaves the test body early, but TearDown still runs, so the
        // executors are taken down here and not in the tests. This comes before the resets so that
        // no job thread works on data_ while its regions are cleared. Destroy takes the address of
        // the pointer, hence the loop over pointers to the two fields.
        for (VlJobsExecutor** e : {&data_->jobe, &data_->jenf}) {
            if (*e != nullptr) {
                VlJobsExecutorStop(*e);
                VlJobsExecutorDestroy(e);
            }
        }
        // These are globals that outlive the fixture, so the default output is restored and the
        // autonomous, search-job and time-calculation records are cleared. Otherwise the next test
        // would start with marks of this one.
        gFmServiceOutput = &kFmServiceOutputDefault;
        VlAutonomousSearchJobReset(data_);
        VlAutonomousReset();
        VlTimeCalculationReset(data_);
        gSelf = nullptr;
        VlModeTest::TearDown();
    }
    // A handler gets no argument that says which seam it stands for, so the number is a template
    // parameter and each instance is a function of its own. N indexes the names table in the body;
    // a new seam needs a name there as well. Returning prev keeps an earlier failure code visible
    // to the states that follow.
    template <int N>
    static int32_t Recorded(void*, void*, int32_t prev)
    {
        static const char* const names[] = {"SMA_SAEphemerisRequest", "SMA_BCEphemerisSend",
                                            "UpdateSatellitesResultsList"};
        gSelf->rig_.Record(names[N]);
        return prev;
    }
    // The download cycle: counts its runs, gives its scripted results and
    // computes the first position on the run the test names.
    static int32_t DownloadCycle(void*, void* c, int32_t)
    {
        AutonomousStartTest& t = *gSelf;
        VlAgpsData* p = static_cast<VlAgpsData*>(c);
        t.rig_.modesRun.push_back("DownloadDataSM");
        // run counts from 0 while firstPositionOnRun counts from 1. With firstPositionOnRun = 3
        // the flag is cleared when run is 2, the third cycle; with 0 the comparison never holds
        // and the flag stays.
        const size_t run = t.downloadRuns++;
        // Clearing this flag is what a computed first position looks like to the guards:
        // DownloadDataSMCond then ends the loop and PassInitialPositionCond lets the position sync
        // run.
        if (run + 1 == t.firstPositionOnRun) p->stateFlags.fetch_and(~FM_AUTO_FIRST_POSITION_REQUIRED);
        if (run < t.downloadResults.size()) {
            const int32_t rc = t.downloadResults[run];
            // A cancel shows in two places, the result code and the modeCancel byte, and guards
            // read the byte. Setting both keeps the scripted cancel consistent for whatever runs
            // next.
            if (rc == -22) p->modeCancel = 1;
            return rc;
        }
        // Runs past the end of the script succeed, so a loop that fails to stop shows up as a
        // wrong run count.
        return 0;
    }
    static constexpr VlStateMachineState kDownloadStates[] = {{.kind = VL_STATE_KIND_HANDLER,
                                                               .action = {.handler = DownloadCycle},
                                                               .numConditions = 0,
                                                               .pConditions = nullptr,
                                                               .numActions = 0,
                                                               .pActions = nullptr,
                                                               .userData = nullptr,
                                                               .name = "DownloadDataSM"}};
    static constexpr VlStateMachine kDownload = {.name = "DownloadDataSM", .pStates = kDownloadStates, .numStates = 1};

    // Sets the clock that Listed and ListedCount stamp their results from, so it has to be called
    // before them. It also clears an earlier simulated hardware failure.
    void Now(uint32_t seconds)
    {
        rig_.hardwareRc = 0;
        rig_.reading = VlHardwareTimeRef{.ticks = 3, .week = 2400, .seconds = seconds, .nanoseconds = 0};
    }
    // Listed results, each with its age (s) at the hardware time.
    void Listed(std::initializer_list<std::pair<uint8_t, double>> prnAge)
    {
        // The list is rebuilt from empty on each call, so a second call in a loop replaces the
        // earlier satellites and does not add to them.
        data_->satResults = FmSatResultsList{};
        for (const auto& [prn, age] : prnAge) {
            // Records sit at index PRN-1, leaving gaps for satellites that are not listed, and
            // count is kept beside them by hand. A PRN of 0 would index in front of the array.
            FmSatResult& r = data_->satResults.records[prn - 1];
            r.prn = prn;
            r.snr = 20.0f;
            r.time = AgpsTime{rig_.reading.week, rig_.reading.seconds, 0};
            // The age is subtracted through the time helper and not from the seconds field, so
            // fractions are possible. An age of 21 at second 200000 gives a stamp of 199979.
            VlTimeAdd(&r.time, -age);
            data_->satResults.count++;
        }
    }
    // Lists PRN 1 to n, each stamped with the current clock and so of age 0. It serves guards that
    // look at the number of results; the signal strength stays at its default.
    void ListedCount(uint32_t n)
    {
        data_->satResults = FmSatResultsList{};
        for (uint32_t i = 0; i < n; ++i) {
            FmSatResult& r = data_->satResults.records[i];
            r.prn = static_cast<uint8_t>(i + 1);
            r.time = AgpsTime{rig_.reading.week, rig_.reading.seconds, 0};
            data_->satResults.count++;
        }
    }
    // PRNs predicted from ephemeris with an ephemeris in the engine's table.
    void EphemerisFor(std::initializer_list<uint8_t> prns)
    {
        rig_.satellites = AgpsAiding{};
        for (uint8_t prn : prns) {
            // The two halves belong together: an entry in the prediction with source 0x1 and a
            // record in the engine's table. Note the index: ephemeris is addressed by the PRN
            // itself, whereas satResults uses PRN-1.
            AgpsAidingEntry& e = rig_.satellites.entries[rig_.satellites.count++];
            e.prn = prn;
            e.source = 0x1;
            data_->service.ephemeris[prn].prn = prn;
        }
    }
    int32_t RunMachine() { return VlStateMachineRun(&kVlAutonomousNewMachine, data_, 0, nullptr, nullptr); }

    static inline AutonomousStartTest* gSelf = nullptr;
    VlModeSeams seams_{};
    int32_t semiResetRc = 0;
    int32_t resetRc = 0;
    int32_t timeCheckRc = 0;
    AgpsTime downloadStart{};
    std::vector<uint32_t> pauses;
    std::vector<int32_t> downloadResults;
    size_t downloadRuns = 0;
    // Counted from 1; 0 means the download cycles never yield a position.
    size_t firstPositionOnRun = 0;
};

// Pins the table entry by entry. Transitions and guards name their targets by number, so a state
// inserted or moved without renumbering the rest would send the flow to the wrong place, and this
// comparison catches it.
TEST_F(AutonomousStartTest, MachineTable)
{
    struct Row {
        const char* name;
        int16_t guardElse;  // -3: no guard
        std::vector<std::pair<int32_t, int16_t>> transitions;
    };
    // The position of a row is the state number used by the targets: 17 is DownloadDataSM itself,
    // 18 the position sync, 19 the hardware recovery and 20 the termination. So the download state
    // comes back to itself after success and failure alike, and leaves by its guard (to 18) or by
    // -22 (to 20). The search state 3 loops in the same way and leaves by its guard to 4.
    const Row rows[] = {
        {"AutonomousCleanJobs", -3, {}},
        {"AutonomousInitilizeNew", -3, {{VL_STATE_ANY_FAILURE, 20}}},
        {"DummyState", -3, {}},
        {"SearchSatellitesSM", 4, {{VL_STATE_ANY_SUCCESS, 3}, {VL_STATE_ANY_FAILURE, 3}}},
        {"DummyState", -3, {}},
        {"SatellitesVerificationSM", 6, {{VL_STATE_ANY_FAILURE, 19}}},
        {"DummyState", -3, {}},
        {"SnapProcessSM", 8, {{VL_STATE_ANY_FAILURE, 20}}},
        {"UpdateDownloadList", -3, {}},
        {"SendTimeSyncNcfixSM", 10, {}},
        {"FindHowSM", -3, {{VL_STATE_ANY_FAILURE, 19}}},
        {"CalculateTimeSM", 12, {}},
        {"SMA_SAEphemerisRequest", -3, {}},
        {"SMA_BCEphemerisSend", -3, {}},
        {"SendJobsToProcessSM", -3, {{VL_STATE_ANY_FAILURE, 19}}},
        {"CheckIfTimeSynchronize", -3, {{VL_STATE_ANY_FAILURE, 19}}},
        {"UpdateSatellitesResultsList", -3, {}},
        {"DownloadDataSM", 18, {{-22, 20}, {VL_STATE_ANY_SUCCESS, 17}, {VL_STATE_ANY_FAILURE, 17}}},
        {"PositionSyncSM", 19, {{-22, 20}}},
        {"HandleHardwareRecovery", -3, {}},
        {"AutonomousTermination", -3, {}},
    };
    // These sizes are asserted, not merely expected: the loops below index by them, and going on
    // after a mismatch could read past the end of an array.
    ASSERT_EQ(kVlAutonomousNewMachine.numStates, 21);
    EXPECT_STREQ(kVlAutonomousNewMachine.name, "AutonomousNew");
    for (uint16_t i = 0; i < 21; ++i) {
        const VlStateMachineState& s = kVlAutonomousNewMachine.pStates[i];
        const Row& r = rows[i];
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(s.name, r.name);
        EXPECT_EQ(s.userData, nullptr);
        if (r.guardElse == -3) {
            EXPECT_EQ(s.numConditions, 0);
        } else {
            ASSERT_EQ(s.numConditions, 1);
            EXPECT_EQ(s.pConditions[0].elseState, r.guardElse);
        }
        ASSERT_EQ(s.numActions, r.transitions.size());
        for (size_t k = 0; k < r.transitions.size(); ++k) {
            EXPECT_EQ(s.pActions[k].result, r.transitions[k].first);
            EXPECT_EQ(s.pActions[k].nextState, r.transitions[k].second);
        }
    }
}

// The simplest complete path. Nine results of 1 s satisfy the search, are too young for a
// verification and too many for an extra search, so those nested machines are skipped. The
// first-position flag is not set either, so the download guard passes straight on to the position
// sync and "DownloadDataSM" is missing from the expected list.
TEST_F(AutonomousStartTest, AFirstFixRunsEveryPhaseOnceAndEndsWithZero)
{
    Listed({{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}});
    rig_.modeResults["FindHowSM"] = {0};
    rig_.modeResults["SendJobsToProcessSM"] = {0};
    rig_.modeResults["PositionSyncSM"] = {0};
    EXPECT_EQ(RunMachine(), 0);
    EXPECT_EQ(gStatus, (std::vector<std::string>{"CS-Unified"}));
    EXPECT_EQ(rig_.modesRun, (std::vector<std::string>{"FindHowSM", "SendJobsToProcessSM", "PositionSyncSM"}));
    // The order matters as much as the names: the hardware reset comes before the pad is bound,
    // the recovery runs on the successful path too, and the search job is cleared last, by the
    // termination.
    EXPECT_EQ(rig_.CallNames(),
              (std::vector<std::string>{"VlHardwareSemiReset", "VlTrackingSetWorkPadParams", "SMA_SAEphemerisRequest",
                                        "SMA_BCEphemerisSend", "CheckIfTimeSynchronize", "UpdateSatellitesResultsList",
                                        "HandleHardwareRecovery", "clearAdditionSearchJob"}));
    // Nine results: no extra search snap, no additional search.
    EXPECT_EQ(VlAutonomousSearchJobOf(data_)->header.state.load(), VL_JOB_STATE_FREE);
}

TEST_F(AutonomousStartTest, Exits)
{
    struct Case {
        const char* what;
        int32_t semiReset;
        int32_t reset;
        uint8_t cancel;
        int32_t findHow;
        int32_t result;
        std::vector<std::string> modes;
    };
    // The result column shows which code survives. When both resets fail the machine ends with -7
    // from the full reset, not with -5 from the first one. A failed HOW search goes to state 19
    // and then 20, and its -3 is still the result after both.
    const Case cases[] = {
        {"semi reset fails, the full reset too: the mode ends with its code", -5, -7, 0, 0, -7, {}},
        {"semi reset fails, the full reset helps",
         -5,
         0,
         0,
         0,
         0,
         {"FindHowSM", "SendJobsToProcessSM", "PositionSyncSM"}},
        {"cancelled before it starts", 0, 0, 1, 0, -22, {}},
        {"no HOW found: recovery, then the end", 0, 0, 0, -3, -3, {"FindHowSM"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one fixture, so the recorded calls, scripts and flags of the case before
        // are dropped. Without this the comparison of the nested machines would also see earlier
        // runs.
        rig_.calls.clear();
        rig_.modesRun.clear();
        rig_.modeResults.clear();
        rig_.modeResults["FindHowSM"] = {c.findHow};
        rig_.modeResults["SendJobsToProcessSM"] = {0};
        rig_.modeResults["PositionSyncSM"] = {0};
        Listed({{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}});
        data_->stateFlags = 0;
        data_->modeCancel = c.cancel;
        semiResetRc = c.semiReset;
        resetRc = c.reset;
        EXPECT_EQ(RunMachine(), c.result);
        EXPECT_EQ(rig_.modesRun, c.modes);
        // The full reset is a fallback: it is expected only when the first reset failed. In the
        // cancelled case no reset may be called at all.
        EXPECT_EQ(rig_.Find("FmHardwareReset") != nullptr, c.semiReset < 0 && c.cancel == 0);
    }
}

TEST_F(AutonomousStartTest, DownloadLoopRepeatsUntilTheFirstPositionOrACancel)
{
    struct Case {
        const char* what;
        std::vector<int32_t> results;
        size_t firstPositionOn;
        int32_t result;
        size_t runs;
        bool positionSync;
    };
    // In the first case the -5 of cycle one does not end the loop, and the flag is cleared in
    // cycle three, so there are three runs and then the position sync. In the second the -22 of
    // cycle two goes directly to the termination, so the position sync is skipped although a
    // position is still required.
    const Case cases[] = {
        {"three cycles, then the position", {-5, 0, 0}, 3, 0, 3, true},
        {"a cancel leaves through the termination", {0, -22}, 0, -22, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig_.modesRun.clear();
        rig_.modeResults.clear();
        rig_.modeResults["FindHowSM"] = {0};
        rig_.modeResults["SendJobsToProcessSM"] = {0};
        rig_.modeResults["PositionSyncSM"] = {0};
        downloadResults = c.results;
        downloadRuns = 0;
        firstPositionOnRun = c.firstPositionOn;
        data_->modeCancel = 0;
        // The initialisation keeps this flag, so setting it before the run is enough to make the
        // download guard ask for cycles.
        data_->stateFlags = FM_AUTO_FIRST_POSITION_REQUIRED;
        Listed({{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}});
        EXPECT_EQ(RunMachine(), c.result);
        EXPECT_EQ(downloadRuns, c.runs);
        const bool ran = std::find(rig_.modesRun.begin(), rig_.modesRun.end(), "PositionSyncSM") != rig_.modesRun.end();
        EXPECT_EQ(ran, c.positionSync);
    }
}

// Exercises the guard alone, where 1 means another download cycle and 0 means leave the loop.
TEST_F(AutonomousStartTest, DownloadDataSMCondRules)
{
    struct Case {
        const char* what;
        uint8_t restart;
        uint32_t flags;
        int32_t elapsedS;
        int32_t expected;
        bool exited;
    };
    // A restart request wins even at 1000 s, past the limit. The limit itself is inclusive: at 899
    // s the loop goes on, at 900 s it stops. Only running out of time has side effects, which the
    // last column records; a computed position or a requested fresh start leaves the loop without
    // them.
    const Case cases[] = {
        {"restart asked", 1, 0, 1000, 1, false},
        {"first position still required", 0, FM_AUTO_FIRST_POSITION_REQUIRED, 10, 1, false},
        {"899 s", 0, FM_AUTO_FIRST_POSITION_REQUIRED, 899, 1, false},
        {"900 s: out of time", 0, FM_AUTO_FIRST_POSITION_REQUIRED, 900, 0, true},
        {"position computed", 0, 0, 10, 0, false},
        {"exit to a fresh start asked", 0, FM_AUTO_FIRST_POSITION_REQUIRED | FM_AUTO_EXIT_TO_FRESH, 10, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VlAutonomousRegion& a = *VlAutonomousOf(data_);
        a.downloadRestart = c.restart;
        a.autonomousEphemerisState = FM_AUTO_EPH_THREE_WITH_EPHEMERIS;
        data_->aidingInfo.timeAccuracyClass = 0;
        data_->stateFlags = c.flags;
        a.downloadStartTime = AgpsTime{2400, 200000, 0};
        // The start is placed elapsedS before the clock's 200000, so 899 s gives 199101 and 900 s
        // gives 199100.
        VlTimeAdd(&a.downloadStartTime, -static_cast<double>(c.elapsedS));
        EXPECT_EQ(DownloadDataSMCond(nullptr, data_, 0, 0), c.expected);
        // Both fields are preset to other values above, so a class of 4 and an unknown ephemeris
        // state can only come from the guard. They must change together, and in the timed-out case
        // alone.
        EXPECT_EQ(data_->aidingInfo.timeAccuracyClass == 4, c.exited);
        EXPECT_EQ(a.autonomousEphemerisState.load() == FM_AUTO_EPH_UNKNOWN, c.exited);
    }
    // A start in the future is moved to now.
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    a.downloadRestart = 0;
    data_->stateFlags = FM_AUTO_FIRST_POSITION_REQUIRED;
    // This start lies 50 s ahead of the clock, so the elapsed time would be negative. The guard
    // pulls it back to 200000 and the 900 s are counted from there.
    a.downloadStartTime = AgpsTime{2400, 200050, 0};
    EXPECT_EQ(DownloadDataSMCond(nullptr, data_, 0, 0), 1);
    EXPECT_EQ(a.downloadStartTime.seconds, 200000u);
    // The first-position flag is still set here, which shows that a cancel outweighs it.
    data_->modeCancel = 1;
    EXPECT_EQ(DownloadDataSMCond(nullptr, data_, 0, 0), 0);
}

TEST_F(AutonomousStartTest, InitialisationSetsTheModesFields)
{
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    // These two bits must survive the initialisation. The first is not among the flags this mode
    // declares, so it shows that the mode clears only particular bits and does not overwrite the
    // whole word.
    const uint32_t kept = 0x400 | FM_AUTO_FIRST_POSITION_REQUIRED;
    data_->stateFlags = kept | FM_AUTO_VERIFY_REQUIRED | FM_AUTO_EXIT_TO_FRESH | FM_AUTO_BEST_SNAP_SAVED |
                        FM_AUTO_RESULTS_REBASED | FM_AUTO_CAPTURE_CANCELLABLE | FM_AUTO_START_SOLUTION;
    // From here on fields are filled with leftovers of an imaginary earlier run. A field that
    // already held its start value would prove nothing about the initialisation.
    a.searchAttemptCount = 7;
    a.firstSearchTime = AgpsTime{2400, 1, 0};
    a.howBlocksNeeded = 2;
    a.validEphemerisMask = 0x15;
    a.timeSync[2].prn = 9;
    VlTimeCalculationOf(data_)->running = 1;  // a run of the last mode left its mark
    // Any non-null address will do; the test only checks that it has become null and does not read
    // through it.
    VlTimeCalculationOf(data_)->workPad = reinterpret_cast<uint8_t*>(data_);
    data_->strips.extracted[3].prn = 8;
    data_->active.coldMaxSatsForSearch = 10;
    data_->snapRequest.modeWords[0] = 1000;
    data_->currentResults.count = 3;
    std::memset(data_->service.lastPositionEcef, 0, sizeof data_->service.lastPositionEcef);
    // The first-position state is kept across a start, while the three-with-ephemeris state falls
    // back to unknown. Going round twice also runs the initialisation twice, which the status and
    // binding checks at the end rely on.
    for (uint32_t state : {FM_AUTO_EPH_FIRST_POSITION_DONE, FM_AUTO_EPH_THREE_WITH_EPHEMERIS}) {
        a.autonomousEphemerisState = state;
        ASSERT_EQ(AutonomousInitilizeNew(nullptr, data_, 0), 0);
        EXPECT_EQ(a.autonomousEphemerisState.load(),
                  state == FM_AUTO_EPH_FIRST_POSITION_DONE ? FM_AUTO_EPH_FIRST_POSITION_DONE : FM_AUTO_EPH_UNKNOWN);
    }
    // The listed mode flags are gone, the two kept bits remain, and the extra-search bit is newly
    // set, which allows one extra search snap in this run.
    EXPECT_EQ(data_->stateFlags.load(), kept | FM_AUTO_EXTRA_SEARCH);
    EXPECT_EQ(a.searchAttemptCount, 0u);
    EXPECT_EQ(a.firstSearchTime.week, 0);
    EXPECT_EQ(a.howBlocksNeeded, 13);
    EXPECT_EQ(a.howBlocksTotal, 13);
    EXPECT_EQ(a.firstHowBitIndex, -1);
    // Unlike the search bookkeeping, this mask is carried from one start to the next.
    EXPECT_EQ(a.validEphemerisMask, 0x15u);
    EXPECT_EQ(a.workingSatLimit, 10u);
    EXPECT_EQ(a.weekRolloverState, 1);
    EXPECT_EQ(VlTimeCalculationOf(data_)->running.load(), 0);
    EXPECT_EQ(VlTimeCalculationOf(data_)->workPad, nullptr);
    EXPECT_EQ(data_->snapKind, 11u);
    EXPECT_EQ(data_->snapRequest.modeWords[0], 0u);
    EXPECT_EQ(data_->currentResults.count, 0);
    // The last position was zeroed above, and an all-zero position counts as unknown, so the
    // search is marked as fresh.
    EXPECT_EQ(VlModeRecordOf(data_)->autonomousFreshSearch, 1);  // no last position
    for (const TimeSyncSatSlot& s : a.timeSync) {
        EXPECT_EQ(s.prn, 0);
        EXPECT_EQ(s.notValid, 1);
        EXPECT_EQ(s.blockCount, 0);
        EXPECT_EQ(s.howBitIndex, -1);
    }
    for (int i = 0; i < FM_EXTRACTED_SLOTS; ++i) {
        EXPECT_EQ(data_->strips.extracted[i].prn, 0);  // free for the next download
        EXPECT_EQ(static_cast<uint16_t>(data_->strips.pageBits[i].iode), FM_PAGE_IODE_CLEARED);
    }
    EXPECT_EQ(gStatus, (std::vector<std::string>{"CS-Unified", "CS-Unified"}));
    // The navigation pad is bound once per engine start.
    size_t binds = 0;
    // The initialisation ran twice but the pad may be bound only once; navWorkPadBound in the
    // region carries that between starts.
    for (const auto& c : rig_.calls) binds += c.name == "VlTrackingSetWorkPadParams" ? 1 : 0;
    EXPECT_EQ(binds, 1u);
}

// The slots are cleared only after the hardware reset has succeeded. A failed start returns the
// reset's code with slot 1 still holding PRN 17; the next good start frees it.
TEST_F(AutonomousStartTest, AFailedResetKeepsTheTimeSyncSlots)
{
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    a.timeSync[1].prn = 17;
    semiResetRc = -4;
    resetRc = -9;
    EXPECT_EQ(AutonomousInitilizeNew(nullptr, data_, 0), -9);
    EXPECT_EQ(a.timeSync[1].prn, 17);
    // One non-zero coordinate is enough for a last position to count as known, so the fresh-search
    // mark stays at the 0 set here.
    data_->service.lastPositionEcef[0] = 4.0e6;
    VlModeRecordOf(data_)->autonomousFreshSearch = 0;
    semiResetRc = 0;
    EXPECT_EQ(AutonomousInitilizeNew(nullptr, data_, 0), 0);
    EXPECT_EQ(a.timeSync[1].prn, 0);
    EXPECT_EQ(VlModeRecordOf(data_)->autonomousFreshSearch, 0);  // a last position is known
    data_->modeCancel = 1;
    EXPECT_EQ(AutonomousInitilizeNew(nullptr, data_, 0), -22);
}

TEST_F(AutonomousStartTest, SearchSatellitesCondRules)
{
    struct Case {
        const char* what;
        int32_t hardwareRc;
        std::vector<std::pair<uint8_t, double>> listed;  // PRN, age
        std::vector<uint8_t> withEphemeris;
        double firstSearchAgo;  // < 0: not set
        int32_t expected;
        uint8_t satisfied;
        uint32_t ephemerisState;
    };
    // The guard returns 1 to search on. Five results end the search at once; three or four do so
    // only after a waiting time, on at 5 s and over at 9 s; two do not even after 100 s. Three
    // listed satellites with ephemeris end it early, at 2 s. In the second ephemeris case PRN 9 is
    // predicted but not listed, so only two count. In the last case three of six results are 50 s
    // old and go, and the three left are too few after 2 s.
    const Case cases[] = {
        {"hardware time lost", -61, {{1, 1}}, {}, 5, 1, 0, 0},
        {"nothing found yet", 0, {}, {}, 5, 1, 0, 0},
        {"five results", 0, {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}, {}, 1, 0, 1, 0},
        {"three results after 5 s", 0, {{1, 1}, {2, 1}, {3, 1}}, {}, 5, 1, 0, 0},
        {"three results after 9 s", 0, {{1, 1}, {2, 1}, {3, 1}}, {}, 9, 0, 1, 0},
        {"four results after 9 s", 0, {{1, 1}, {2, 1}, {3, 1}, {4, 1}}, {}, 9, 0, 1, 0},
        {"two results after 100 s", 0, {{1, 1}, {2, 1}}, {}, 100, 1, 0, 0},
        {"three results, a first search 2000 s ago counts as 10 s", 0, {{1, 1}, {2, 1}, {3, 1}}, {}, 2000, 0, 1, 0},
        {"three with ephemeris end it", 0, {{1, 1}, {2, 1}, {3, 1}}, {1, 2, 3}, 2, 0, 1, 2},
        {"two with ephemeris do not", 0, {{1, 1}, {2, 1}}, {1, 2, 9}, 2, 1, 0, 0},
        {"results older than 45 s are dropped", 0, {{1, 50}, {2, 50}, {3, 50}, {4, 1}, {5, 1}, {6, 1}}, {}, 2, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Start and last-search times, the satisfied mark and the ephemeris state would otherwise
        // carry over from the case before.
        VlAutonomousReset();
        VlAutonomousRegion& a = *VlAutonomousOf(data_);
        Now(200000);
        Listed(std::initializer_list<std::pair<uint8_t, double>>{});
        data_->satResults = FmSatResultsList{};
        for (const auto& [prn, age] : c.listed) {
            FmSatResult& r = data_->satResults.records[prn - 1];
            r.prn = prn;
            r.time = AgpsTime{2400, 200000, 0};
            VlTimeAdd(&r.time, -age);
            data_->satResults.count++;
        }
        // The ephemeris table belongs to the engine record and is not touched by the region's
        // reset, so entries of an earlier case are removed by hand.
        for (EphemerisData& e : data_->service.ephemeris) e.prn = 0;
        EphemerisFor({});
        rig_.satellites = AgpsAiding{};
        for (uint8_t prn : c.withEphemeris) {
            AgpsAidingEntry& e = rig_.satellites.entries[rig_.satellites.count++];
            e.prn = prn;
            e.source = 0x1;
            data_->service.ephemeris[prn].prn = prn;
        }
        if (c.firstSearchAgo >= 0) {
            a.firstSearchTime = AgpsTime{2400, 200000, 0};
            VlTimeAdd(&a.firstSearchTime, -c.firstSearchAgo);
        }
        // A non-zero start value makes the clearing visible when three satellites with ephemeris
        // end the search.
        a.searchAttemptCount = 4;
        rig_.hardwareRc = c.hardwareRc;
        EXPECT_EQ(SearchSatellitesCond(nullptr, data_, 0, 0), c.expected);
        EXPECT_EQ(a.searchSatisfied, c.satisfied);
        EXPECT_EQ(a.autonomousEphemerisState.load(), c.ephemerisState);
        if (c.ephemerisState == 2) {
            EXPECT_EQ(a.searchAttemptCount, 0u);
        }
    }
    // A cancel answers 0, the same as a satisfied search: the guard's job is to leave the loop,
    // and the states behind it deal with the cancel.
    data_->modeCancel = 1;
    EXPECT_EQ(SearchSatellitesCond(nullptr, data_, 0, 0), 0);
}

TEST_F(AutonomousStartTest, ResultsAgeFromTheLastSearchAndAtMostNineAreKept)
{
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    // The last search was 10 s ago: a result 50 s old was 40 s old then.
    a.lastSearchTime = AgpsTime{2400, 199990, 0};
    // Measured at the last search (199990), PRN 1 was 40 s old and stays under the 45-s limit,
    // while PRN 2 was 50 s old and is dropped. Measured from now, both would go. Ten of the eleven
    // remain, and the list is then cut to nine.
    Listed({{1, 50}, {2, 60}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}, {10, 1}, {11, 1}});
    a.firstSearchTime = AgpsTime{2400, 199000, 0};
    EXPECT_EQ(SearchSatellitesCond(nullptr, data_, 0, 0), 0);
    EXPECT_EQ(data_->satResults.records[1].prn, 0);  // 50 s at the last search
    EXPECT_EQ(data_->satResults.count, 9);
    // The reference is used up by this pass; a pass without a new search measures the ages from
    // the current time again.
    EXPECT_EQ(a.lastSearchTime.week, 0);
}

TEST_F(AutonomousStartTest, ResultsAgeOnTheClockTheCapturesAreTimedBy)
{
    // The chip reads 2 s past whichever reference it is given. Before any
    // time is known the captures (and so the results) are stamped on the
    // engine time, which starts at week 0 with the chip; the calibration may
    // meanwhile hold the system's clock, far from it.
    seams_.getHardwareTime = [](VlAgpsData*, const VlHardwareTimeRef* pRef, VlHardwareTimeRef* pOut) -> int32_t {
        *pOut = *pRef;
        // "Now" becomes 62 s of week 0 on the engine time, or 36002 s of week 2451 on the
        // calibration, depending on the reference the guard hands in. The answer thus reveals
        // which clock was chosen.
        pOut->seconds += 2;
        return 0;
    };
    const VlHardwareTimeRef engine{.ticks = 0, .week = 0, .seconds = 60, .nanoseconds = 0};
    const VlHardwareTimeRef calibration{.ticks = 0, .week = 2451, .seconds = 36000, .nanoseconds = 0};
    struct Case {
        uint8_t timeValid;
        VlHardwareTimeRef stampedOn;  // the clock the results were stamped on
    };
    // In each case the results are stamped on the clock that timeValid selects and are 1 s old
    // there. Read against the other clock they would be 2451 weeks off, in the past or in the
    // future.
    for (const Case& c : {Case{0, engine}, Case{1, calibration}}) {
        data_->engineTime = engine;
        data_->calibrationTime = calibration;
        data_->timeValid = c.timeValid;
        VlAutonomousRegion& a = *VlAutonomousOf(data_);
        a.lastSearchTime = AgpsTime{c.stampedOn.week, c.stampedOn.seconds, 0};
        a.firstSearchTime = a.lastSearchTime;
        data_->satResults = FmSatResultsList{};
        for (uint8_t prn = 1; prn <= 5; ++prn) {
            FmSatResult& r = data_->satResults.records[prn - 1];
            r.prn = prn;
            r.snr = 20.0f;
            r.time = AgpsTime{c.stampedOn.week, c.stampedOn.seconds + 1, 0};  // 1 s old
            data_->satResults.count++;
        }
        // Five fresh results end the search; none is dropped as old.
        EXPECT_EQ(SearchSatellitesCond(nullptr, data_, 0, 0), 0) << int(c.timeValid);
        EXPECT_EQ(data_->satResults.count, 5) << int(c.timeValid);
        EXPECT_EQ(a.searchSatisfied, 1) << int(c.timeValid);
        AgpsTime now{};
        ASSERT_EQ(VlAutonomousHardwareNow(data_, &now), 0);
        EXPECT_EQ(now.week, c.stampedOn.week);
        EXPECT_EQ(now.seconds, c.stampedOn.seconds + 2);
    }
}

TEST_F(AutonomousStartTest, SearchTimesOnTheChipsOwnClockCount)
{
    // Week 0 from the chip's start is a time like any other: three results
    // end the search once the first search is more than 8 s old.
    seams_.getHardwareTime = [](VlAgpsData*, const VlHardwareTimeRef* pRef, VlHardwareTimeRef* pOut) -> int32_t {
        *pOut = *pRef;
        pOut->seconds += 2;
        return 0;
    };
    data_->timeValid = 0;
    // With the 2 s added by the seam, "now" is 62 s. A first search at 50 is 12 s old and three
    // results end the search; at 55 it is 7 s old and the search goes on. If week 0 were taken for
    // "not set", the two cases could not differ.
    data_->engineTime = VlHardwareTimeRef{.ticks = 0, .week = 0, .seconds = 60, .nanoseconds = 0};
    struct Case {
        uint32_t firstSearchSeconds;
        int32_t more;  // hand-worked: 1 = search on
    };
    for (const Case& c : {Case{50, 0}, Case{55, 1}}) {  // 12 s and 7 s before "now" (62 s)
        VlAutonomousRegion& a = *VlAutonomousOf(data_);
        a.firstSearchTime = AgpsTime{0, c.firstSearchSeconds, 0};
        a.lastSearchTime = AgpsTime{0, 61, 0};
        data_->satResults = FmSatResultsList{};
        for (uint8_t prn = 1; prn <= 3; ++prn) {
            FmSatResult& r = data_->satResults.records[prn - 1];
            r.prn = prn;
            r.time = AgpsTime{0, 61, 0};
            data_->satResults.count++;
        }
        EXPECT_EQ(SearchSatellitesCond(nullptr, data_, 0, 0), c.more) << c.firstSearchSeconds;
        // The results are stamped 61, the same as the last search, so their age is 0 and none may
        // be dropped in either case.
        EXPECT_EQ(data_->satResults.count, 3);
    }
}

TEST_F(AutonomousStartTest, AnEmptySkyPausesEachPassAfterFiveMinutes)
{
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    // The bound is inclusive: 299 s brings no pause, 300 s does. The guard answers 1 every time,
    // so the pause slows the empty search down without ending it.
    for (const auto& [ago, paused] : {std::pair{299.0, false}, std::pair{300.0, true}, std::pair{1000.0, true}}) {
        pauses.clear();
        a.firstSearchTime = AgpsTime{2400, 200000, 0};
        VlTimeAdd(&a.firstSearchTime, -ago);
        data_->satResults = FmSatResultsList{};
        EXPECT_EQ(SearchSatellitesCond(nullptr, data_, 0, 0), 1);
        EXPECT_EQ(pauses, paused ? std::vector<uint32_t>{2000000} : std::vector<uint32_t>{}) << ago;
    }
}

TEST_F(AutonomousStartTest, VerificationExtraAndAdditionalSearchGuards)
{
    // Verification: the first result older than 20 s.
    for (const auto& [age, expected] : {std::pair{20.0, 0}, std::pair{21.0, 1}}) {
        data_->stateFlags = 0;
        Listed({{3, 5}, {7, age}});
        EXPECT_EQ(SatellitesVerificationCond(nullptr, data_, 0, 0), expected) << age;
        EXPECT_EQ((data_->stateFlags.load() & FM_AUTO_VERIFY_REQUIRED) != 0, expected == 1);
    }
    struct Case {
        uint32_t flags;
        uint32_t listed;
        int32_t extra;
        int32_t addition;
    };
    // Nine results are enough to need neither search; eight still call for both. A pending search
    // blocks both even with two results. Without the extra-search flag only the additional search
    // remains.
    const Case cases[] = {
        {FM_AUTO_EXTRA_SEARCH, 0, 1, 1},
        {FM_AUTO_EXTRA_SEARCH, 8, 1, 1},
        {FM_AUTO_EXTRA_SEARCH, 9, 0, 0},
        {FM_AUTO_EXTRA_SEARCH | FM_AUTO_SEARCH_PENDING, 2, 0, 0},
        {0, 2, 0, 1},  // the extra snap runs once per mode run
    };
    for (const Case& c : cases) {
        VlAutonomousReset();
        data_->stateFlags = c.flags;
        ListedCount(c.listed);
        // These lengths are handed over as overrides when an additional search is requested,
        // giving 256 and 64. When none is requested the overrides stay 0, which stands for no
        // override.
        data_->snapRequest.snapLength = 256;
        data_->snapRequest.blockLength = 64;
        EXPECT_EQ(ExtraSearchCond(nullptr, data_, 0, 0), c.extra) << c.flags << " " << c.listed;
        EXPECT_EQ(SendAdditionSearchCond(nullptr, data_, 0, 0), c.addition) << c.flags << " " << c.listed;
        const VlAutonomousRegion& a = *VlAutonomousOf(data_);
        EXPECT_EQ(a.additionalSearchRequest, c.addition);
        EXPECT_EQ(a.additionalTotalMs, c.addition == 1 ? 256u : 0u);
        EXPECT_EQ(a.additionalBlockMs, c.addition == 1 ? 64u : 0u);
    }
    data_->stateFlags = FM_AUTO_EXTRA_SEARCH;
    ListedCount(0);
    data_->modeCancel = 1;
    EXPECT_EQ(ExtraSearchCond(nullptr, data_, 0, 0), 0);
    EXPECT_EQ(SatellitesVerificationCond(nullptr, data_, 0, 0), 0);
    EXPECT_EQ(SendAdditionSearchCond(nullptr, data_, 0, 0), 1);  // no cancel test
}

TEST_F(AutonomousStartTest, PositionGuards)
{
    struct Case {
        uint32_t flags;
        uint8_t cancel;
        int32_t prev;
        int32_t pass;
        int32_t notPass;
    };
    // The two guards are not simple opposites. The flag decides between them, but once the mode is
    // cancelled, by the byte or by a previous -22, both answer 0 and neither branch is taken.
    const Case cases[] = {
        {0, 0, 0, 1, 0},
        {FM_AUTO_FIRST_POSITION_REQUIRED, 0, 0, 0, 1},
        {0, 1, 0, 0, 0},
        {FM_AUTO_FIRST_POSITION_REQUIRED, 0, -22, 0, 0},
    };
    for (const Case& c : cases) {
        data_->stateFlags = c.flags;
        data_->modeCancel = c.cancel;
        EXPECT_EQ(PassInitialPositionCond(nullptr, data_, 0, c.prev), c.pass);
        EXPECT_EQ(NotInitialPositionCond(nullptr, data_, 0, c.prev), c.notPass);
    }
}

TEST_F(AutonomousStartTest, TimeCalculationRunsForWhoeverTakesThePendingByte)
{
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    struct Case {
        uint8_t pending;
        uint8_t started;
        int32_t expected;
        uint8_t pendingAfter;
    };
    // The guard both tests and takes the byte: 1 becomes 0 for the winner. If the analysis has
    // already started it answers 0 and leaves the byte at 1. The previous result of -22 passed in
    // shows that an earlier failure does not hold the calculation back.
    for (const Case c : {Case{1, 0, 1, 0}, Case{0, 0, 0, 0}, Case{1, 1, 0, 1}}) {
        a.timeCalculationPending = c.pending;
        a.timeAnalysisStarted = c.started;
        EXPECT_EQ(CalculateTimeSMCond(nullptr, data_, 0, -22), c.expected);
        EXPECT_EQ(a.timeCalculationPending.load(), c.pendingAfter);
    }
    // Two takers at once: exactly one wins each round.
    a.timeAnalysisStarted = 0;
    // Taking the byte must be one atomic step. With a separate read and write both threads could
    // see 1 and the sum would be 2. A guard result that was never stored would show as well,
    // because the variables start at -1.
    for (int round = 0; round < 200; ++round) {
        a.timeCalculationPending = 1;
        int32_t first = -1;
        int32_t second = -1;
        std::thread other([&] { first = CalculateTimeSMCond(nullptr, data_, 0, 0); });
        second = CalculateTimeSMCond(nullptr, data_, 0, 0);
        // first is written on the other thread, so it may be read only after the join.
        other.join();
        ASSERT_EQ(first + second, 1) << round;
    }
}

TEST_F(AutonomousStartTest, DownloadListFromTheMeasurementSet)
{
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    a.predicted = AgpsAiding{};
    a.predicted.count = 1;
    a.predicted.entries[0].prn = 14;
    a.predicted.entries[0].elevation = 40;
    a.predicted.entries[0].azimuth = 120;
    // Stale content for a satellite that is absent from the new set, to show that the list is
    // rebuilt and not merged.
    a.download.downloadAgeBase[4] = 33;  // an old entry of PRN 5, gone after the rebuild
    a.download.list.count = 1;
    a.download.list.measurements[0].prn = 5;
    RawResults& set = data_->currentResults;
    set = RawResults{};
    set.time = AgpsTime{2400, 199999, 0};
    // Only a strength above zero gets in: PRN 3 with exactly 0 and PRN 22 with -1 are left out,
    // and PRN 14 and 9 keep their order.
    const std::pair<uint8_t, float> measured[] = {{14, 20.0f}, {3, 0.0f}, {22, -1.0f}, {9, 15.0f}};
    for (const auto& [prn, snr] : measured) {
        SVDataCoarse& m = set.measurements[set.count++];
        m.prn = prn;
        m.snr = snr;
        // Each satellite gets a doppler of its own, 1400 for PRN 14, so a mix-up of entries would
        // be noticed.
        m.doppler = prn * 100.0f;
    }
    data_->snapRequest.startStamp = VlHardwareTimeRef{.ticks = 1, .week = 2400, .seconds = 200001, .nanoseconds = 0};
    ASSERT_EQ(UpdateDownloadList(nullptr, data_, 0), 0);
    const RawResults& list = a.download.list;
    ASSERT_EQ(list.count, 2);
    EXPECT_EQ(list.measurements[0].prn, 14);
    EXPECT_EQ(list.measurements[1].prn, 9);
    // Two different times are in play: the list carries the start of the capture (200001), while
    // the satellites' last-seen times come from the measurement set (199999). The per-satellite
    // arrays are indexed by PRN-1, so PRN 14 is at 13.
    EXPECT_EQ(list.time.seconds, 200001u);
    EXPECT_EQ(a.download.downloadLastSeenTime[13].seconds, 199999u);
    EXPECT_EQ(a.download.downloadLastSeenTime[8].seconds, 199999u);
    EXPECT_EQ(a.download.downloadLastSeenTime[2].week, 0);
    EXPECT_EQ(a.download.downloadAgeBase[4], 0);
    const AgpsAiding& aiding = data_->snapRequest.aiding;
    ASSERT_EQ(aiding.count, 2);
    EXPECT_EQ(aiding.entries[0].prn, 14);
    EXPECT_FLOAT_EQ(aiding.entries[0].doppler, 1400.0f);
    // The direction is looked up in the prediction by PRN. PRN 9 has no prediction, but it still
    // enters the aiding list, with elevation 0.
    EXPECT_EQ(aiding.entries[0].elevation, 40);
    EXPECT_EQ(aiding.entries[0].azimuth, 120);
    EXPECT_EQ(aiding.entries[1].prn, 9);
    EXPECT_EQ(aiding.entries[1].elevation, 0);
    // Nothing of positive SNR: both lists empty.
    set.count = 1;
    set.measurements[0].snr = 0.0f;
    ASSERT_EQ(UpdateDownloadList(nullptr, data_, 0), 0);
    EXPECT_EQ(a.download.list.count, 0);
    EXPECT_EQ(data_->snapRequest.aiding.count, 0);
    data_->modeCancel = 1;
    EXPECT_EQ(UpdateDownloadList(nullptr, data_, 0), -22);
}

TEST_F(AutonomousStartTest, TerminationDrainsTheSearchJobsUnlessAFirstPositionIsUnderWay)
{
    struct Case {
        const char* what;
        uint32_t flags;
        int32_t prev;
        bool drained;
        bool exited;
    };
    // The search job is left alone in one case only: a first position is still required and
    // neither a cancel nor a fresh start has come in. The fresh start also sets the time accuracy
    // class to 4, the value the download guard sets when its time runs out.
    const Case cases[] = {
        {"done", 0, 0, true, false},
        {"first position under way", FM_AUTO_FIRST_POSITION_REQUIRED, 0, false, false},
        {"cancelled", FM_AUTO_FIRST_POSITION_REQUIRED, -22, true, false},
        {"a fresh start asked", FM_AUTO_FIRST_POSITION_REQUIRED | FM_AUTO_EXIT_TO_FRESH, -3, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig_.calls.clear();
        data_->aidingInfo.timeAccuracyClass = 0;
        data_->stateFlags = c.flags | FM_AUTO_SEARCH_PENDING;
        // A marker in the job record; finding 0 afterwards shows that the record was reset and not
        // just its pending flag.
        VlAutonomousSearchJobOf(data_)->maxSats = 5;
        EXPECT_EQ(AutonomousTermination(nullptr, data_, c.prev), c.prev);
        EXPECT_EQ((data_->stateFlags.load() & FM_AUTO_SEARCH_PENDING) == 0, c.drained);
        EXPECT_EQ(VlAutonomousSearchJobOf(data_)->maxSats == 0, c.drained);
        EXPECT_EQ(rig_.Find("clearAdditionSearchJob") != nullptr, c.drained);
        EXPECT_EQ(data_->aidingInfo.timeAccuracyClass == 4, c.exited);
        // The request for a fresh start is consumed here, so it cannot end the next run as well.
        EXPECT_EQ(data_->stateFlags.load() & FM_AUTO_EXIT_TO_FRESH, 0u);
    }
}

// A job that starts (bit 0x1 of the word), then ends only once cancelled.
int32_t UntilCancelled(void* c, VlJob* j, void*, uint32_t)
{
    // This runs on the executor's thread, so the bit is set atomically; the test spins on it to
    // know that the job is really running and no longer queued.
    static_cast<VlAgpsData*>(c)->stateFlags.fetch_or(0x1);
    while (j->cancel.load() == 0) std::this_thread::yield();
    return -22;
}

// A HOW job running on "JOBE" is cancelled and waited for; a frame job
// queued behind it is dropped without running.
TEST_F(AutonomousStartTest, TerminationCancelsAndWaitsForTheHowJobAndDropsTheQueuedOnes)
{
    ASSERT_EQ(VlJobsExecutorCreate(&data_->jobe, 18, nullptr, nullptr), 0);
    ASSERT_EQ(VlJobsExecutorSetHandler(data_->jobe, FM_JOB_DETECT_HOW, UntilCancelled, data_, 64, 0, 0, 0), 0);
    // Static because a handler without captures cannot reach a local variable, and set to 0 again
    // on the next line for the case that the test runs more than once in a process.
    static std::atomic<int> framesRun{0};
    framesRun = 0;
    ASSERT_EQ(VlJobsExecutorSetHandler(
                  data_->jobe, FM_JOB_FRAME,
                  [](void*, VlJob*, void*, uint32_t) -> int32_t {
                      framesRun++;
                      return 0;
                  },
                  data_, 64, 0, 0, 0),
              0);
    ASSERT_EQ(VlJobsExecutorStart(data_->jobe, 0, 0, "JOBE", 0, 0), 0);
    // Both jobs live on the test's stack while the executor holds pointers to them. The
    // termination therefore has to wait until they are released; if it returned early, the thread
    // would go on using a dead stack frame.
    VlJob how{};
    how.type = FM_JOB_DETECT_HOW;
    how.state = VL_JOB_STATE_QUEUED;
    ASSERT_EQ(VlJobsExecutorAdd(data_->jobe, &how), 0);
    while ((data_->stateFlags.load() & 0x1) == 0) std::this_thread::yield();
    VlJob frame{};
    frame.type = FM_JOB_FRAME;
    frame.state = VL_JOB_STATE_QUEUED;
    // Added only after the HOW job has reported its start, which fixes the order: one job running,
    // one waiting behind it.
    ASSERT_EQ(VlJobsExecutorAdd(data_->jobe, &frame), 0);
    // The first position still under way: the search jobs are left alone, the HOW job is not.
    data_->stateFlags.fetch_or(FM_AUTO_FIRST_POSITION_REQUIRED | FM_AUTO_SEARCH_PENDING);
    // The flag and the -3 form the one combination that spares the search job, and the pending bit
    // checked at the end is indeed still set. The jobs on "JOBE" are cleaned up regardless of it.
    EXPECT_EQ(AutonomousTermination(nullptr, data_, -3), -3);
    // The HOW job can end only after it sees its cancel word, so a free state together with cancel
    // = 1 proves that it was both cancelled and waited for.
    EXPECT_EQ(how.state.load(), VL_JOB_STATE_FREE);
    EXPECT_EQ(how.cancel.load(), 1);
    EXPECT_EQ(framesRun.load(), 0);
    EXPECT_EQ(frame.state.load(), VL_JOB_STATE_FREE);
    EXPECT_NE(data_->stateFlags.load() & FM_AUTO_SEARCH_PENDING, 0u);
}

TEST_F(AutonomousStartTest, TerminationWaitsForARunningSearchJob)
{
    ASSERT_EQ(VlJobsExecutorCreate(&data_->jenf, 4, nullptr, nullptr), 0);
    // The job ends only once cancelled.
    ASSERT_EQ(VlJobsExecutorSetHandler(
                  data_->jenf, FM_JOB_PROCESS_SNAP,
                  [](void* c, VlJob* j, void*, uint32_t) -> int32_t {
                      VlAgpsData* p = static_cast<VlAgpsData*>(c);
                      p->stateFlags.fetch_or(0x1);
                      while (j->cancel.load() == 0) std::this_thread::yield();
                      return -22;
                  },
                  data_, 64, 0, 0, 0),
              0);
    ASSERT_EQ(VlJobsExecutorStart(data_->jenf, 0, 0, "JENF", 0, 0), 0);
    // The job is the engine's own search record, queued by its header, and so the same one that
    // the termination looks for.
    AutonomousSearchJob& j = *VlAutonomousSearchJobOf(data_);
    j.header.type = FM_JOB_PROCESS_SNAP;
    j.header.state = VL_JOB_STATE_QUEUED;
    ASSERT_EQ(VlJobsExecutorAdd(data_->jenf, &j.header), 0);
    while ((data_->stateFlags.load() & 0x1) == 0) std::this_thread::yield();
    data_->stateFlags.fetch_or(FM_AUTO_SEARCH_PENDING);
    // The -22 forces the drain. The call must not return before the handler has seen the cancel,
    // which the free state on the next line confirms.
    EXPECT_EQ(AutonomousTermination(nullptr, data_, -22), -22);
    EXPECT_EQ(j.header.state.load(), VL_JOB_STATE_FREE);
    EXPECT_EQ(data_->stateFlags.load() & FM_AUTO_SEARCH_PENDING, 0u);
}

TEST_F(AutonomousStartTest, OutputFlagFollowsTheFreshSearch)
{
    // Only the value 0 gives an output flag of 1. Every other value tried, not just 1, counts as
    // fresh and gives 0.
    for (const auto& [fresh, flag] : {std::pair{0, 1}, std::pair{1, 0}, std::pair{2, 0}, std::pair{7, 0}}) {
        VlModeRecordOf(data_)->autonomousFreshSearch = static_cast<uint8_t>(fresh);
        EXPECT_EQ(VlAutonomousOutputFlag(data_), flag) << fresh;
    }
}

// A nested part a test leaves out: it pauses like a failed mode and fails
// with -3, or -22 once the mode is cancelled, so a loop over it cannot spin.
int32_t PartLeftOut(void*, void* pContext, int32_t previousResult)
{
    // A cancel that is already known is passed on at once, without the retry wait.
    if (previousResult == -22) return -22;
    const int32_t rc = VlModeRetryWait(static_cast<VlAgpsData*>(pContext));
    // A failed wait keeps its own code, which is how a cancel during the wait comes out as -22 and
    // is not hidden behind the general -3.
    return rc < 0 ? rc : -3;
}

TEST_F(AutonomousStartTest, StandInsPauseAndFail)
{
    // The machine only points at this array, so the array has to stay in scope for as long as the
    // machine is run.
    const VlStateMachineState states[] = {VlHandlerState(PartLeftOut, "PartLeftOut")};
    const VlStateMachine partLeftOut = {.name = "PartLeftOut", .pStates = states, .numStates = 1};
    data_->modeCancel = 0;
    EXPECT_EQ(VlStateMachineRun(&partLeftOut, data_, 0, nullptr, nullptr), -3);
    EXPECT_EQ(PartLeftOut(nullptr, data_, -22), -22);
    // This time the previous result is 0, so the -22 has to come from the wait noticing the
    // cancel, not from the early return tested just before.
    data_->modeCancel = 1;
    EXPECT_EQ(VlStateMachineRun(&partLeftOut, data_, 0, nullptr, nullptr), -22);
}

}  // namespace
