// Ephemeris download loop of the autonomous start: the ageing and the merge
// of the download list, the due masks, the multi-snap mask, the two capture
// guards on a hand-made schedule, the week correction, the "IVHO" end, the
// re-base of every time by the time-sync delta (hand-worked values, both
// signs, across a week's end), the time check, and the routing of
// DownloadDataSM and SearchMoreSatellitesSM on recorded seams.
#include "engine/modes/autonomous/download_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/aiding_lists.h"
#include "engine/core/snap_service.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/autonomous/autonomous_verify.h"
#include "engine/modes/autonomous/frame_jobs.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/runtime/history.h"

namespace {

// A nested capture machine that only records that it ran.
int32_t RecordedMachine(void* userData, void*, int32_t)
{
    // The state's userData carries the machine's name, so a call list can show which nested
    // machine a route entered. Returning 0 lets the outer machine continue as after a successful
    // capture.
    gVlModeTestRig->Record(static_cast<const char*>(userData));
    return 0;
}

// Builds a machine of one handler state with no conditions and no actions, so running it calls
// RecordedMachine and nothing else. NAME goes into userData as well as into the names; the
// const_cast only fits the non-const field, as the handler just reads the string.
#define DL_TEST_MACHINE(ID, NAME)                                                             \
    constexpr VlStateMachineState k##ID##States[] = {{.kind = VL_STATE_KIND_HANDLER,          \
                                                      .action = {.handler = RecordedMachine}, \
                                                      .numConditions = 0,                     \
                                                      .pConditions = nullptr,                 \
                                                      .numActions = 0,                        \
                                                      .pActions = nullptr,                    \
                                                      .userData = const_cast<char*>(NAME),    \
                                                      .name = NAME}};                         \
    constexpr VlStateMachine k##ID = {.name = NAME, .pStates = k##ID##States, .numStates = 1};
DL_TEST_MACHINE(CsTrack, "CSTrackSatellitesSM")
DL_TEST_MACHINE(SubFrame, "DownloadSubFrameSM")
#undef DL_TEST_MACHINE

std::vector<std::string> gStatus;

int32_t RecordStatus(VlAgpsData*, const char* text)
{
    // The text is copied into a std::string, so the caller's buffer need not outlive the call.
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
// Stands in for the default output table while a test runs. Only the status text is kept;
// notifications and both wake calls are accepted with 0 and leave no trace.
constexpr FmServiceOutput kRecordingOutput = {.sendStatus = RecordStatus,
                                              .sendNotification = NoNotification,
                                              .wakeMaintenance = NoWake,
                                              .wakeFlowManager = NoWake};

constexpr uint16_t kWeek = 2400;
// Being a multiple of 30, this second makes the subframe offsets easy to read: adding 6, 12, 18 or
// 24 s gives subframe index 1, 2, 3 or 4.
constexpr uint32_t kCaptureSecond = 199980;  // 6666 frames of 30 s: subframe index 0

// PRN 1 is bit 0 and PRN 32 is bit 31. The argument must lie in 1 to 32, since 0 would shift by a
// negative count.
uint32_t Bit(uint8_t prn)
{
    return 1u << (prn - 1);
}

AgpsTime At(uint16_t week, uint32_t seconds, uint32_t ns = 0)
{
    return AgpsTime{.week = week, .seconds = seconds, .nanoseconds = ns};
}

// Fixture that runs the loop against replaced seams: each seam records its name or argument, then
// returns a result that the test sets in a field. Tests either call one step directly or run a
// whole machine and compare the recorded order of calls.
class DownloadLoopTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        VlAutonomousReset();
        VlAutonomousVerifyReset(data_);
        VlFrameJobsReset(data_);
        // The seams are plain function pointers, so their lambdas cannot capture this. They reach
        // the fixture through this static pointer, which has to be set before any seam can run.
        gSelf = this;
        gStatus.clear();
        gFmServiceOutput = &kRecordingOutput;
        // Starts from a copy of the rig's seams, so that entries not replaced below keep the rig's
        // behaviour and the shared table stays unchanged.
        seams_ = *vl_mode_test::Seams();
        seams_.csTrackSatellites = &kCsTrack;
        seams_.downloadSubFrame = &kSubFrame;
        // A return of 0 lets the additional search run and 1 passes it by. The call is recorded in
        // both cases, so a test can see that the guard was asked.
        seams_.notNcfixCond = [](void*, void*, int32_t, int32_t) -> int32_t {
            gSelf->rig_.Record("NotNcfixCond");
            return gSelf->ncfixGuard;
        };
        seams_.multiCallClock = [](VlAgpsData* p) -> int32_t {
            gSelf->rig_.Record("FmMultiCallClock");
            // The mask is copied here because the end of the cycle clears it, and afterwards there
            // would be nothing left to check.
            gSelf->maskAtClock = p->multiSnapMask;
            if (gSelf->clockRc < 0) return gSelf->clockRc;
            // Replaces the whole service state, not just the schedule rows, so a search time
            // written earlier in the cycle is overwritten with the one held in the fixture's copy.
            // On a negative clockRc the service state stays as it was.
            p->service = gSelf->schedule;
            return 0;
        };
        // Notes the requested microseconds and returns at once, so the tests do not really wait.
        seams_.autonomousPause = [](VlAgpsData*, uint32_t us) -> int32_t {
            gSelf->pauses.push_back(us);
            return 0;
        };
        seams_.satellitesSearchInitialize = [](void*, void*, int32_t) -> int32_t {
            gSelf->rig_.Record("SatellitesSearchInitialize");
            return gSelf->searchInitRc;
        };
        seams_.clearSatellitesResults = [](VlAgpsData* p) -> int32_t {
            gSelf->rig_.Record("clearSatellitesResults");
            p->satResults = FmSatResultsList{};
            return 0;
        };
        gVlModeSeams = &seams_;
        // The capture time is the zero point for the ages in List and for the offsets used
        // throughout the tests.
        data_->snapRequest.startStamp = Ref(kWeek, kCaptureSecond);
        // Copies the rig's service state so that the other fields stay valid when the copy is
        // written back, and begins with no schedule rows.
        schedule = data_->service;
        schedule.scheduleCount = 0;
    }
    // The resets still work on data_, so the base class is torn down last. The output table goes
    // back to the default first, so nothing later writes into gStatus.
    void TearDown() override
    {
        gFmServiceOutput = &kFmServiceOutputDefault;
        VlFrameJobsReset(data_);
        VlAutonomousVerifyReset(data_);
        VlAutonomousReset();
        gSelf = nullptr;
        VlModeTest::TearDown();
    }
    // The tick is a fixed 7, which lets a re-base test see that only the time moved and the tick
    // stayed with it.
    static VlHardwareTimeRef Ref(uint16_t week, uint32_t seconds, uint32_t ns = 0)
    {
        return VlHardwareTimeRef{.ticks = 7, .week = week, .seconds = seconds, .nanoseconds = ns};
    }
    VlAutonomousRegion& A() { return *VlAutonomousOf(data_); }
    // A listed satellite last seen `ageS` before the capture with the age base.
    void List(uint8_t prn, uint32_t ageS, int32_t base = 0)
    {
        // Appends a row to the list and sets the two per-satellite arrays, which are indexed by
        // PRN less 1 and not by row. No aiding entry is added, so a test that checks aiding has to
        // supply its own.
        FmDownloadList& d = A().download;
        SVDataCoarse& m = d.list.measurements[d.list.count++];
        m = SVDataCoarse{};
        m.prn = prn;
        m.snr = 30.0f;
        // The age must not exceed kCaptureSecond, or the unsigned subtraction wraps. An age of 46
        // gives second 199934.
        d.downloadLastSeenTime[prn - 1] = At(kWeek, kCaptureSecond - ageS);
        d.downloadAgeBase[prn - 1] = base;
    }
    // Keeps the list's own order, so a comparison also shows where a removal moved an entry.
    std::vector<uint8_t> ListedPrns()
    {
        std::vector<uint8_t> prns;
        for (uint32_t i = 0; i < A().download.list.count; ++i) prns.push_back(A().download.list.measurements[i].prn);
        return prns;
    }
    // One schedule row of the kind starting at the GPS time with the offset and delay.
    void Schedule(uint8_t kind, uint32_t second, uint32_t ns, double offset, uint32_t leadMs)
    {
        // Appends a row, so a test that loops over cases sets scheduleCount back to 0 first;
        // otherwise the rows of earlier cases would still be offered to the guards.
        const uint32_t row = schedule.scheduleCount++;
        schedule.scheduleKinds[row] = kind;
        schedule.scheduleStamps[row] = Ref(kWeek, second, ns);
        schedule.scheduleOffsets[row] = offset;
        schedule.scheduleLeadMs[row] = leadMs;
        // Publishes the rows at once for tests that call a guard directly. When the machine runs,
        // the clock seam publishes the same copy again.
        data_->service = schedule;
    }

    static inline DownloadLoopTest* gSelf = nullptr;
    VlModeSeams seams_{};
    FmServiceState schedule{};
    // Starts at 1, so the additional search is declined unless a test asks for it.
    int32_t ncfixGuard = 1;
    int32_t clockRc = 0;
    int32_t searchInitRc = 0;
    // Holds the multi-snap mask as it stood when the schedule was requested.
    uint16_t maskAtClock = 0;
    // Requested pauses in microseconds, in call order.
    std::vector<uint32_t> pauses;
};

// ---- The download list ----

TEST_F(DownloadLoopTest, OldEntriesLeaveTheListUnlessDecoded)
{
    struct Case {
        const char* what;
        uint32_t ageS;
        int32_t base;
        bool decoded;
        bool kept;
    };
    // The limit is 45 s after the age base is taken off, and 45 itself is still kept. So 56 less
    // 10 gives 46 and the entry goes, while 55 less 10 gives 45 and it stays. A decoded ephemeris
    // keeps an entry whatever its age.
    const Case cases[] = {
        {"46 s, base 0", 46, 0, false, false},
        {"46 s, decoded", 46, 0, true, true},
        {"45 s exactly", 45, 0, false, true},
        {"56 s less a base of 10", 56, 10, false, false},
        {"55 s less a base of 10", 55, 10, false, true},
        {"fresh", 0, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VlAutonomousReset();
        // The aiding list belongs to the capture request and not to the autonomous region, so it
        // is rebuilt by hand for each case.
        data_->snapRequest.aiding = AgpsAiding{};
        data_->snapRequest.aiding.entries[0].prn = 9;
        data_->snapRequest.aiding.count = 1;
        List(9, c.ageS, c.base);
        // The bit is set after the region's reset, as a reset between the two would drop it.
        if (c.decoded) A().ephemerisDecodedMask = Bit(9);
        ASSERT_EQ(RemoveOldSatellitesFromDownloadList(data_), 0);
        EXPECT_EQ(A().download.list.count, c.kept ? 1u : 0u);
        EXPECT_EQ(data_->snapRequest.aiding.count, c.kept ? 1u : 0u) << "its aiding entry goes with it";
        // PRN 9 uses index 8. A removal also unsets the last-seen time, so that a later find of
        // the same satellite starts as a new one.
        EXPECT_EQ(VlAutonomousTimeSet(A().download.downloadLastSeenTime[8]), c.kept);
    }
}

TEST_F(DownloadLoopTest, RemovalsFillHolesWithTheLastEntry)
{
    // Old: 1 and 3; the last entry moves into the first hole, trailing
    // holes shorten the list.
    List(1, 60);
    List(2, 5);
    List(3, 60);
    List(4, 5);
    ASSERT_EQ(RemoveOldSatellitesFromDownloadList(data_), 0);
    // PRN 4 moves into the place of PRN 1, giving 4, 2, 3. PRN 3 is then an old entry at the end
    // and is cut off, leaving 4, 2. The order of the list is therefore not stable across removals.
    EXPECT_EQ(ListedPrns(), (std::vector<uint8_t>{4, 2}));
    VlAutonomousReset();
    List(1, 60);
    List(2, 60);
    List(3, 60);
    ASSERT_EQ(RemoveOldSatellitesFromDownloadList(data_), 0);
    // With every entry old there is nothing left to move into a hole, and the list shrinks to
    // empty.
    EXPECT_TRUE(ListedPrns().empty());
}

TEST_F(DownloadLoopTest, AdditionalFindsJoinTheList)
{
    VlAutonomousVerifyState& v = *VlAutonomousVerifyOf(data_);
    RawResults& r = v.additionResults;
    // The finds carry the time of their own capture, 4 s before the reference. Last-seen times
    // come from it and not from the moment of the merge.
    r.time = At(kWeek, kCaptureSecond - 4);
    auto add = [&](uint8_t prn, int16_t status, float doppler) {
        SVDataCoarse& m = r.measurements[r.count++];
        m = SVDataCoarse{};
        m.prn = prn;
        m.status = status;
        m.doppler = doppler;
    };
    add(11, FM_DL_STATUS_VALID, 1200.0f);  // new, in no candidate mask
    add(12, FM_DL_STATUS_VALID, -800.0f);  // new, a candidate of subframe 3
    add(13, 3, 50.0f);                     // not a find
    // Index 2 stands for subframe 3. PRN 12 is thereby known to one candidate mask, while PRN 11
    // is in none.
    A().subframeCandidateMask[2] = Bit(12);
    v.additionSearchDone = 1;
    const AgpsTime now = At(kWeek, kCaptureSecond + 6);
    ASSERT_EQ(DownloadListUpdate(data_, &r, now), 0);
    // PRN 13 is skipped because its status is not the valid one, and the finds keep the order of
    // the results.
    EXPECT_EQ(ListedPrns(), (std::vector<uint8_t>{11, 12}));
    const FmDownloadList& d = A().download;
    EXPECT_EQ(d.downloadLastSeenTime[10].seconds, kCaptureSecond - 4);
    // The merge runs 6 s after the reference and the find is from 4 s before it, so the base is
    // 10. Ageing later subtracts it, so the delay before a find was merged does not count against
    // it.
    EXPECT_EQ(d.downloadAgeBase[10], 10) << "now less the result's time";
    EXPECT_EQ(A().bitSyncRequiredMask.load(), Bit(11) | Bit(12));
    for (int sf = 0; sf < 3; ++sf) {
        // A satellite in no candidate mask is requested for all three subframes. One that is
        // already a candidate of any subframe gets no request, not even for the subframes it is
        // missing from.
        EXPECT_NE(data_->subframeRequestMask[sf] & Bit(11), 0u) << sf;
        EXPECT_EQ(data_->subframeRequestMask[sf] & Bit(12), 0u) << sf;
    }
    EXPECT_EQ(data_->snapRequest.aiding.count, 2u);
    EXPECT_EQ(data_->snapRequest.aiding.entries[0].doppler, 1200.0f);
    // Taking the finds clears the flag, which otherwise keeps a further additional search from
    // being requested.
    EXPECT_EQ(v.additionSearchDone.load(), 0);

    // The same result again changes nothing; a later one refreshes the entry.
    ASSERT_EQ(DownloadListUpdate(data_, &r, At(kWeek, kCaptureSecond + 20)), 0);
    // The result is no newer than the stored last-seen time, so the base stays 10; computing it
    // again at this later moment would have given 24.
    EXPECT_EQ(d.downloadAgeBase[10], 10);
    EXPECT_EQ(data_->snapRequest.aiding.count, 2u);
    r.time = At(kWeek, kCaptureSecond + 2);
    r.measurements[0].doppler = 1300.0f;
    ASSERT_EQ(DownloadListUpdate(data_, &r, At(kWeek, kCaptureSecond + 5)), 0);
    EXPECT_EQ(d.downloadLastSeenTime[10].seconds, kCaptureSecond + 2);
    // The new result is from 2 s after the reference and is merged at 5 s after it, which leaves a
    // base of 3.
    EXPECT_EQ(d.downloadAgeBase[10], 3);
    EXPECT_EQ(d.list.measurements[0].doppler, 1300.0f);
    // A refresh rewrites the row already there, so a satellite is never listed twice here.
    EXPECT_EQ(d.list.count, 2u);
}

TEST_F(DownloadLoopTest, AfterTheRebaseFindsAreMovedAndListedOnesKept)
{
    A().timeSyncDeltaSeconds = 100;
    A().timeSyncDeltaNanoseconds = 0;
    // With this flag set, the stored times are already on the synchronised scale, while these
    // finds still carry the old one and need the delta added.
    data_->stateFlags.fetch_or(FM_AUTO_RESULTS_REBASED);
    List(5, 2);
    RawResults r{};
    r.time = At(kWeek, kCaptureSecond - 50);
    for (uint8_t prn : {5, 6}) {
        SVDataCoarse& m = r.measurements[r.count++];
        m.prn = prn;
        m.status = FM_DL_STATUS_VALID;
        m.doppler = 10.0f * prn;
    }
    ASSERT_EQ(DownloadListUpdate(data_, &r, At(kWeek, kCaptureSecond + 60)), 0);
    const FmDownloadList& d = A().download;
    EXPECT_EQ(d.downloadLastSeenTime[5].seconds, kCaptureSecond + 50) << "50 s before plus the 100-s delta";
    // The moved find lies 50 s after the reference and the merge 60 s after it, so the base is
    // taken from the moved time. With the unmoved time it would have been 110.
    EXPECT_EQ(d.downloadAgeBase[5], 10);
    EXPECT_EQ(d.downloadLastSeenTime[4].seconds, kCaptureSecond - 2) << "a listed satellite is not refreshed";
}

TEST_F(DownloadLoopTest, FindsAreTakenOnlyOnceTheSearchJobEnded)
{
    VlAutonomousVerifyState& v = *VlAutonomousVerifyOf(data_);
    v.additionResults.time = At(kWeek, kCaptureSecond - 1);
    v.additionResults.measurements[0].prn = 21;
    v.additionResults.measurements[0].status = FM_DL_STATUS_VALID;
    v.additionResults.count = 1;
    // The hardware reading serves as the present moment for the merge and as the new search time.
    rig_.reading = Ref(kWeek, kCaptureSecond + 1);
    for (uint8_t state : {VL_JOB_STATE_QUEUED, VL_JOB_STATE_RUNNING}) {
        // While the job is queued or running, the step still succeeds but leaves the finds where
        // they are. They are taken on a later cycle, once the job's state is free.
        v.job.header.state = state;
        ASSERT_EQ(DownloadDataPrepareFlags(nullptr, data_, 0), 0);
        EXPECT_TRUE(ListedPrns().empty()) << int{state};
    }
    v.job.header.state = VL_JOB_STATE_FREE;
    ASSERT_EQ(DownloadDataPrepareFlags(nullptr, data_, 0), 0);
    EXPECT_EQ(ListedPrns(), (std::vector<uint8_t>{21}));
    // The reading is 1 s after the reference and the find 1 s before it.
    EXPECT_EQ(A().download.downloadAgeBase[20], 2) << "hardware time less the find's time";
    EXPECT_EQ(data_->service.searchTime.seconds, kCaptureSecond + 1) << "the engine core's reference";
    // A lost time base ends the step with its code.
    VlAutonomousReset();
    // The reset empties the download list, but the find stays in the verify state. That is why the
    // same satellite can be listed again further down.
    rig_.hardwareRc = -61;
    EXPECT_EQ(DownloadDataPrepareFlags(nullptr, data_, 0), -61);
    EXPECT_TRUE(ListedPrns().empty());
    // Another error: the capture time stands in for now.
    rig_.hardwareRc = -5;
    ASSERT_EQ(DownloadDataPrepareFlags(nullptr, data_, 0), 0);
    // Now is the capture time itself, and the find is 1 s older.
    EXPECT_EQ(A().download.downloadAgeBase[20], 1);
    EXPECT_EQ(data_->service.searchTime.seconds, kCaptureSecond);
}

// ---- Due masks, snap mask and the capture guards ----

TEST_F(DownloadLoopTest, DueMasksFollowCandidatesAndStaySetForSubframeTwo)
{
    // Three satellites cover the three situations: PRN 5 with one subframe decoded, PRN 7 with
    // none decoded and no candidacy for subframe 2, and PRN 8 with everything decoded.
    List(5, 1);
    List(7, 1);
    List(8, 1);
    for (auto& m : A().subframeCandidateMask) m = Bit(5) | Bit(8);
    A().subframeCandidateMask[0] |= Bit(7);
    A().subframeCandidateMask[2] |= Bit(7);
    A().subframeDoneMask[1] = Bit(5);                  // subframe 2 of PRN 5 decoded
    for (auto& m : A().subframeDoneMask) m |= Bit(8);  // all of PRN 8 decoded
    ASSERT_EQ(DownloadDataPrepareFlags(nullptr, data_, 0), 0);
    // Subframes 1 and 3 are due for a candidate until they are decoded. PRN 8 drops out here
    // because its done bits are set.
    EXPECT_EQ(A().subframeDueMask[0], Bit(5) | Bit(7));
    // Subframe 2 follows another rule. PRN 5 and PRN 8 stay due although theirs is decoded, and
    // PRN 7 is absent because it has nothing decoded and is no candidate for it.
    EXPECT_EQ(A().subframeDueMask[1], Bit(5) | Bit(8)) << "a decoded subframe marks subframe 2 due";
    EXPECT_EQ(A().subframeDueMask[2], Bit(5) | Bit(7));

    VlAutonomousReset();
    A().downloadActive = 1;
    // Stale bits are planted to show that an empty list clears the due masks and drops the active
    // flag, so no satellite of an earlier cycle is captured.
    A().subframeDueMask[0] = 0xff;
    ASSERT_EQ(DownloadDataPrepareFlags(nullptr, data_, 0), 0);
    EXPECT_EQ(A().downloadActive, 0);
    EXPECT_EQ(A().subframeDueMask[0], 0u);
}

TEST_F(DownloadLoopTest, SnapMaskAndAdditionalSearchRequest)
{
    struct Case {
        const char* what;
        uint32_t listed;
        uint32_t bitSync;
        uint8_t restart;
        uint8_t jobBusy;
        uint32_t flags;
        uint8_t searchDone;
        uint16_t mask;
    };
    // Reading the masks: 0x01 is the tracking capture, 0x06 the two subframe kinds and 0x10 the
    // additional search, so 0x17 allows everything. The search is allowed up to 8 listed
    // satellites. An empty list with no bit sync wanted leaves the subframe kinds out, giving
    // 0x11.
    const Case cases[] = {
        {"8 listed", 8, 0, 0, 0, 0, 0, 0x17},
        {"9 listed: no additional search", 9, 0, 0, 0, 0, 0, 0x07},
        {"empty list, no bit sync", 0, 0, 0, 0, 0, 0, 0x11},
        {"empty list, bit sync wanted", 0, Bit(3), 0, 0, 0, 0, 0x17},
        {"restart: tracking only", 4, Bit(3), 1, 0, 0, 0, 0x01},
        {"job 7 block in use", 4, 0, 0, 1, 0, 0, 0x07},
        {"search job pending", 4, 0, 0, 0, FM_AUTO_SEARCH_PENDING, 0, 0x07},
        {"additional search done", 4, 0, 0, 0, 0, 1, 0x07},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VlAutonomousReset();
        // The job state and the done flag live in the verify state, so both resets are needed to
        // keep one case from affecting the next.
        VlAutonomousVerifyReset(data_);
        for (uint32_t i = 0; i < c.listed; ++i) List(static_cast<uint8_t>(i + 1), 1);
        A().bitSyncRequiredMask = c.bitSync;
        A().downloadRestart = c.restart;
        VlAutonomousVerifyOf(data_)->job.header.state = c.jobBusy != 0 ? VL_JOB_STATE_QUEUED : VL_JOB_STATE_FREE;
        VlAutonomousVerifyOf(data_)->additionSearchDone = c.searchDone;
        // Assigned and not merged, so a pending flag from the case before is gone.
        data_->stateFlags = c.flags;
        ASSERT_EQ(DownloadDataCheckAndUpdateSnapMask(data_), 0);
        EXPECT_EQ(data_->multiSnapMask, c.mask);
        // The request follows the mask just computed, so the mask has to be updated before this is
        // asked.
        EXPECT_EQ(CheckNcfixRequest(data_), (c.mask & FM_DL_SNAP_ADDITION) != 0 ? 1 : 0);
    }
    VlAutonomousVerifyOf(data_)->job.header.state = VL_JOB_STATE_FREE;
}

TEST_F(DownloadLoopTest, SubframeCaptureGuard)
{
    struct Case {
        const char* what;
        uint8_t kind;
        uint32_t second;  // of the scheduled start
        uint32_t ns;
        double offset;
        uint32_t leadMs;
        uint32_t due[3];
        int32_t guard;
        uint32_t snapKind;
        uint8_t target;
    };
    constexpr uint32_t s0 = kCaptureSecond;  // subframe index 0 of the frame
    // A guard of 0 takes the capture and 1 declines it. Kind 2 serves subframe index 0 and kind 1
    // serves indexes 1 and 2, each only if that subframe is due and the start is at most 1500 ms
    // away. On a decline, snapKind 11 and target 9 must survive, which shows that nothing was
    // written.
    const Case cases[] = {
        {"subframe 1 due, kind 2 in 1 s", 2, s0, 0, 0.0, 1000, {1, 0, 0}, 0, 2, 0},
        {"kind 2 in 1500 ms", 2, s0, 0, 0.0, 1500, {1, 0, 0}, 0, 2, 0},
        {"kind 2 in 1501 ms: not this cycle", 2, s0, 0, 0.0, 1501, {1, 0, 0}, 1, 11, 9},
        {"subframe 1 not due", 2, s0, 0, 0.0, 1000, {0, 1, 1}, 1, 11, 9},
        {"kind 2 inside subframe 2", 2, s0 + 6, 0, 0.0, 1000, {1, 1, 1}, 1, 11, 9},
        {"kind 1 at subframe 2", 1, s0 + 6, 0, 0.0, 900, {0, 1, 0}, 0, 1, 1},
        {"kind 1 at subframe 3", 1, s0 + 12, 0, 0.0, 900, {0, 0, 1}, 0, 1, 2},
        {"kind 1 at subframe 4", 1, s0 + 18, 0, 0.0, 900, {1, 1, 1}, 1, 11, 9},
        {"kind 1 at subframe 5", 1, s0 + 24, 0, 0.0, 900, {1, 1, 1}, 1, 11, 9},
        // 0.1 s before the frame's start, the offset carries it into subframe 1.
        {"offset moves the start", 2, s0 - 1, 900000000, 0.2, 900, {1, 0, 0}, 0, 2, 0},
        {"offset moves it back", 2, s0, 100000000, -0.2, 900, {1, 0, 0}, 1, 11, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        schedule.scheduleCount = 0;
        // The offset is added to the stamp before the subframe is worked out. A stamp 0.1 s before
        // the frame plus 0.2 lands at 0.1 s, index 0; a stamp at 0.1 s less 0.2 lands at 29.9 s of
        // the frame before, index 4.
        Schedule(c.kind, c.second, c.ns, c.offset, c.leadMs);
        for (int i = 0; i < 3; ++i) A().subframeDueMask[i] = c.due[i];
        data_->snapKind = 11;
        A().downloadTargetSubframe = 9;
        EXPECT_EQ(NotDownloadSubFrameCond(nullptr, data_, 0, 0), c.guard);
        EXPECT_EQ(data_->snapKind, c.snapKind);
        EXPECT_EQ(A().downloadTargetSubframe, c.target);
    }
}

TEST_F(DownloadLoopTest, SubframeOneIsPreferredOverTwoAndThree)
{
    // Kind 1 would start sooner, in 300 ms against 1200, and its row comes first. Neither decides
    // the choice: kind 2 wins as long as subframe 1 is due and its start is within the limit.
    Schedule(1, kCaptureSecond + 6, 0, 0.0, 300);
    Schedule(2, kCaptureSecond, 0, 0.0, 1200);
    A().subframeDueMask[0] = Bit(4);
    A().subframeDueMask[1] = Bit(4);
    EXPECT_EQ(NotDownloadSubFrameCond(nullptr, data_, 0, 0), 0);
    EXPECT_EQ(data_->snapKind, 2u);
    // Kind 2 not scheduled at all: kind 1 is taken.
    schedule.scheduleCount = 0;
    Schedule(1, kCaptureSecond + 6, 0, 0.0, 300);
    EXPECT_EQ(NotDownloadSubFrameCond(nullptr, data_, 0, 0), 0);
    EXPECT_EQ(data_->snapKind, 1u);
}

TEST_F(DownloadLoopTest, BitSyncCaptureGuard)
{
    struct Case {
        const char* what;
        uint8_t kind;
        uint32_t offsetS;  // from the frame's start
        uint32_t bitSync;
        int32_t guard;
        uint8_t target;
    };
    // Bit synchronisation accepts other places in the frame than the subframe download: kind 2 at
    // index 0 or 4 and kind 1 at index 1 or 3. The index is the offset divided by 6, so 24 s is
    // index 4. Without a satellite waiting for bit sync the guard declines whatever is scheduled.
    const Case cases[] = {
        {"nothing to synchronise", 2, 0, 0, 1, 9},     {"kind 2 at subframe 1", 2, 0, Bit(2), 0, 0},
        {"kind 2 at subframe 5", 2, 24, Bit(2), 0, 4}, {"kind 2 at subframe 3", 2, 12, Bit(2), 1, 9},
        {"kind 1 at subframe 2", 1, 6, Bit(2), 0, 1},  {"kind 1 at subframe 4", 1, 18, Bit(2), 0, 3},
        {"kind 1 at subframe 5", 1, 24, Bit(2), 1, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        schedule.scheduleCount = 0;
        Schedule(c.kind, kCaptureSecond + c.offsetS, 0, 0.0, 800);
        A().bitSyncRequiredMask = c.bitSync;
        A().downloadTargetSubframe = 9;
        data_->snapKind = 11;
        EXPECT_EQ(NotBitSyncCond(nullptr, data_, 0, 0), c.guard);
        // A taken capture passes on the kind of its schedule row; a declined one leaves the
        // planted 11.
        EXPECT_EQ(data_->snapKind, c.guard == 0 ? c.kind : 11u);
        EXPECT_EQ(A().downloadTargetSubframe, c.target);
    }
}

TEST_F(DownloadLoopTest, StaleOrWantedCandidatesNeedBitSync)
{
    InitialPosList& list = A().initialPosList;
    auto entry = [&](int i, uint8_t prn, int64_t ageS) {
        list.entries[i].prn = prn;
        // Frame times hold only seconds of the week, so an age that reaches behind the week's
        // start wraps. An age of 300000 gives 199980 - 300000 + 604800 = 504780. The signed 64-bit
        // age keeps the step in between from wrapping as unsigned.
        list.entries[i].frames[0].seconds = static_cast<uint32_t>((kCaptureSecond - ageS + 604800) % 604800);
    };
    entry(0, 3, 60);  // older than 59 s
    entry(1, 4, 59);
    entry(2, 5, 10);      // still a candidate of the first position
    entry(3, 7, 300000);  // in the week before
    entry(5, 6, 100);     // behind the first empty entry
    // The count includes the gap at index 4. The walk stops at that empty entry, so PRN 6 is not
    // reached although it is old enough.
    list.count = 6;
    A().initialPosCandidateMask = Bit(5);
    data_->snapRequest.startStamp = Ref(kWeek, kCaptureSecond);
    ASSERT_EQ(InitialPositionRefreshFlags(data_), 0);
    // PRN 3 is over the 59-s limit and PRN 4 is exactly on it, so only the first is marked. PRN 5
    // is fresh but still a candidate, and the age of PRN 7 is found correctly across the week's
    // start.
    EXPECT_EQ(A().bitSyncRequiredMask.load(), Bit(3) | Bit(5) | Bit(7));
    // A few seconds after the week's end the frame of the week before is still fresh.
    VlAutonomousReset();
    A().initialPosList.entries[0].prn = 9;
    // From second 604790 to second 5 of the next week is 15 s. A plain subtraction without the
    // wrap would give a false age.
    A().initialPosList.entries[0].frames[0].seconds = 604790;
    data_->snapRequest.startStamp = Ref(kWeek, 5);
    ASSERT_EQ(InitialPositionRefreshFlags(data_), 0);
    EXPECT_EQ(A().bitSyncRequiredMask.load(), 0u);
}

// ---- Week correction and the end of a cycle ----

TEST_F(DownloadLoopTest, WeekIsCorrectedOnce)
{
    // State 2 asks for the correction and state 3 records that it was made, which is what stops a
    // second run.
    A().weekRolloverState = 2;
    A().ephemerisReferenceTime = At(2401, 1000);
    VlModeRecordOf(data_)->autonomousFreshSearch = 1;
    // The week is chosen so that the time falls nearest the reference. Second 604500 in week 2401
    // would lie 603,500 s after it, so week 2400 is taken.
    data_->service.searchTime = At(0, 604500);  // 1,300 s before the reference: the week before
    A().downloadStartTime = At(0, 1950);          // 950 s after it: the same week
    ASSERT_EQ(DownloadDataPrepareFlags(nullptr, data_, 0), 0);
    EXPECT_EQ(data_->service.searchTime.week, 2400);
    EXPECT_EQ(data_->service.searchTime.seconds, 604500u);
    EXPECT_EQ(A().downloadStartTime.week, 2401);
    EXPECT_EQ(A().weekRolloverState, 3);
    // The correction also drops the fresh-search mark; below, where no correction is made, the
    // mark stays.
    EXPECT_EQ(VlModeRecordOf(data_)->autonomousFreshSearch, 0);
    // Not again.
    A().ephemerisReferenceTime = At(2500, 1000);
    VlModeRecordOf(data_)->autonomousFreshSearch = 1;
    ASSERT_EQ(DownloadDataPrepareFlags(nullptr, data_, 0), 0);
    // With a reference in week 2500, a second correction would have moved both weeks, so the old
    // values prove that it was skipped.
    EXPECT_EQ(data_->service.searchTime.week, 2400);
    EXPECT_EQ(A().downloadStartTime.week, 2401);
    EXPECT_EQ(VlModeRecordOf(data_)->autonomousFreshSearch, 1);
}

TEST_F(DownloadLoopTest, TwoFailedHowValidationsEndTheMode)
{
    struct Case {
        uint32_t failures;
        int32_t previous;
        int32_t result;
    };
    // Two or more failures end the mode with -22, but only if the cycle itself had not failed. An
    // earlier error such as -3 is passed on unchanged and nothing is restarted.
    const Case cases[] = {{2, 0, -22}, {3, 5, -22}, {1, 0, 0}, {2, -3, -3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures);
        gStatus.clear();
        rig_.calls.clear();
        VlModeRecordOf(data_)->autonomousFreshSearch = 0;
        data_->aidingInfo.timeAccuracyClass = 0;
        data_->multiSnapMask = 0x17;
        data_->satResults.records[4].prn = 5;
        data_->satResults.count = 1;
        // The count is planted directly, because no frame job runs in this test.
        VlFrameJobsOf(data_)->howValidationCount = c.failures;
        EXPECT_EQ(DownloadDataSMTermination(nullptr, data_, c.previous), c.result);
        // The mask is cleared on every path, so the next cycle begins without leftover capture
        // kinds.
        EXPECT_EQ(data_->multiSnapMask, 0);
        const bool restart = c.result == -22;
        EXPECT_EQ(gStatus, restart ? std::vector<std::string>{"IVHO"} : std::vector<std::string>{});
        EXPECT_EQ(VlModeRecordOf(data_)->autonomousFreshSearch, restart ? 1 : 0);
        // On a restart the accuracy class becomes 4, the satellite results are emptied and a fresh
        // search is marked. Without a restart all three keep their values.
        EXPECT_EQ(data_->aidingInfo.timeAccuracyClass, restart ? 4 : 0);
        EXPECT_EQ(data_->satResults.count, restart ? 0 : 1);
    }
}

TEST_F(DownloadLoopTest, ClockInvalidPausesTenMilliseconds)
{
    for (int32_t rc : {0, -61, FM_DL_TIME_INVALID}) {
        pauses.clear();
        clockRc = rc;
        EXPECT_EQ(DownloadDataCalculateMultiSnapsTime(nullptr, data_, 0), rc);
        // The pause is 10,000 microseconds and is made only for the invalid-time code. The code is
        // still returned afterwards, so the pause does not hide the error.
        EXPECT_EQ(pauses, rc == FM_DL_TIME_INVALID ? std::vector<uint32_t>{10000} : std::vector<uint32_t>{});
    }
    // clockRc still holds the invalid-time code from the last pass of the loop, so the -22 shows
    // that a cancel takes precedence over the clock's own result.
    data_->modeCancel = 1;
    EXPECT_EQ(DownloadDataCalculateMultiSnapsTime(nullptr, data_, 0), -22);
}

// ---- Time synchronisation and the re-base ----

TEST_F(DownloadLoopTest, RebaseByTheSignedDelta)
{
    struct Case {
        const char* what;
        AgpsTime from;
        int32_t s;
        int32_t ns;
        AgpsTime to;
    };
    // Both parts of the delta carry the same sign. In the first case 100000 less 5.25 is 99994.75.
    // In the second 604799.9 plus 0.2 passes 604800 and becomes 0.1 s of week 2001. In the third 2
    // less 3 is -1, which becomes the last second of week 1999.
    const Case cases[] = {
        {"back 5.25 s", At(2000, 100000, 0), -5, -250000000, At(2000, 99994, 750000000)},
        {"forward over the week's end", At(2000, 604799, 900000000), 0, 200000000, At(2001, 0, 100000000)},
        {"back over the week's start", At(2000, 2, 0), -3, 0, At(1999, 604799, 0)},
        {"forward 3 days", At(2000, 10, 500000000), 259200, 1000000, At(2000, 259210, 501000000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AgpsTime t = c.from;
        ASSERT_EQ(VlDownloadRebase(&t, c.s, c.ns), 0);
        EXPECT_EQ(t.week, c.to.week);
        EXPECT_EQ(t.seconds, c.to.seconds);
        // The nanoseconds are compared with a tolerance of 2, leaving room for rounding.
        EXPECT_NEAR(static_cast<double>(t.nanoseconds), c.to.nanoseconds, 2.0);
    }
}

TEST_F(DownloadLoopTest, ResultsListIsRebasedIntoTheDownloadList)
{
    VlAutonomousRegion& a = A();
    // The delta is -5.25 s in all, so each expected time below is its starting value less 5.25.
    a.timeSyncDeltaSeconds = -5;
    a.timeSyncDeltaNanoseconds = -250000000;
    data_->snapRequest.startStamp = Ref(2000, 100000, 0);
    data_->snapRequest.noiseReferencePrn = 30;
    data_->search.bestResults.time = At(2000, 99990, 500000000);
    a.firstFixTimeRef = Ref(2000, 100002, 0);
    rig_.reading = Ref(2000, 100010, 0);
    VlHistory* history = data_->measureHistory;
    bool ownHistory = false;
    // If the rig has no history, one with room for four entries is made here and destroyed at the
    // end of the test; a history that the rig already had is left to the rig.
    if (history == nullptr) {
        ASSERT_EQ(VlHistoryCreate(&data_->measureHistory, sizeof(RawResults), 4), 0);
        ownHistory = true;
    }
    VlHistoryClear(data_->measureHistory);
    RawResults old{};
    old.time = At(2000, 99980, 0);
    ASSERT_EQ(VlHistoryPush(data_->measureHistory, &old, sizeof old), 0);
    old.time = At(2000, 99985, 0);
    ASSERT_EQ(VlHistoryPush(data_->measureHistory, &old, sizeof old), 0);
    // Results: PRN 3 and 17, and the noise PRN.
    for (uint8_t prn : {3, 17, 30}) {
        // Result records are indexed by PRN less 1, so the three results leave empty records
        // between them that the walk has to pass over.
        FmSatResult& r = data_->satResults.records[prn - 1];
        r.prn = prn;
        r.doppler = 100.0f * prn;
        r.snr = 20.0f + prn;
        r.codePhase = 1.5f * prn;
        // The times differ by satellite, 99973 for PRN 3 and 99987 for PRN 17, so a mix-up of
        // records would show in the values.
        r.time = At(2000, 99970 + prn, 0);
    }
    data_->satResults.count = 3;
    a.predicted.entries[0] = AgpsAidingEntry{};
    a.predicted.entries[0].prn = 17;
    a.predicted.entries[0].elevation = 75;
    a.predicted.entries[0].azimuth = 210;
    a.predicted.count = 1;
    // The list begins with the single predicted entry. The call rebuilds it from the results and
    // takes elevation and azimuth from the prediction where there is one.
    data_->snapRequest.aiding = a.predicted;

    ASSERT_EQ(UpdateSatellitesResultsList(nullptr, data_, 0), 0);

    // Checks a time in week 2000 to within 2 ns and names the item in a failure message.
    auto expect = [](const AgpsTime& t, uint32_t s, uint32_t ns, const char* what) {
        SCOPED_TRACE(what);
        EXPECT_EQ(t.week, 2000);
        EXPECT_EQ(t.seconds, s);
        EXPECT_NEAR(static_cast<double>(t.nanoseconds), ns, 2.0);
    };
    const VlHardwareTimeRef& start = data_->snapRequest.startStamp;
    expect(AgpsTime{start.week, start.seconds, start.nanoseconds}, 99994, 750000000, "capture time");
    EXPECT_EQ(start.ticks, 7u) << "the tick stays with its time";
    // 99990.5 less 5.25 is 99985.25.
    expect(data_->search.bestResults.time, 99985, 250000000, "best snap results");
    expect(AgpsTime{a.firstFixTimeRef.week, a.firstFixTimeRef.seconds, a.firstFixTimeRef.nanoseconds}, 99996, 750000000,
           "first-fix reference");
    void* entry = nullptr;
    ASSERT_EQ(VlHistoryGet(data_->measureHistory, 0, &entry), 0);
    expect(static_cast<RawResults*>(entry)->time, 99979, 750000000, "newest history entry");
    // Offset 0 is the newest entry and -1 the one before it. Both have moved, 99985 to 99979.75
    // and 99980 to 99974.75, so the re-base covers the whole history and not just its head.
    ASSERT_EQ(VlHistoryGet(data_->measureHistory, -1, &entry), 0);
    expect(static_cast<RawResults*>(entry)->time, 99974, 750000000, "older history entry");
    expect(data_->satResults.records[2].time, 99967, 750000000, "result of PRN 3");
    // The last-seen time is taken from the result after its re-base: 99987 less 5.25 is 99981.75.
    expect(a.download.downloadLastSeenTime[16], 99981, 750000000, "PRN 17 last seen");
    EXPECT_EQ(ListedPrns(), (std::vector<uint8_t>{3, 17})) << "the noise PRN is not listed";
    EXPECT_EQ(a.download.downloadAgeBase[2], 0);
    // The noise PRN is left out of the current results as well, so row 1 is PRN 17.
    EXPECT_EQ(data_->currentResults.count, 2u);
    EXPECT_EQ(data_->currentResults.measurements[1].doppler, 1700.0f);
    ASSERT_EQ(data_->snapRequest.aiding.count, 2u);
    EXPECT_EQ(data_->snapRequest.aiding.entries[1].prn, 17);
    EXPECT_EQ(data_->snapRequest.aiding.entries[1].elevation, 75) << "predicted elevation kept";
    EXPECT_EQ(data_->snapRequest.aiding.entries[1].azimuth, 210);
    EXPECT_EQ(data_->snapRequest.aiding.entries[0].elevation, 0) << "PRN 3 was not predicted";
    EXPECT_NE(data_->stateFlags.load() & FM_AUTO_RESULTS_REBASED, 0u);
    // The download's start is the hardware reading as it stands; the delta is not applied to it.
    EXPECT_EQ(a.downloadStartTime.seconds, 100010u);
    EXPECT_EQ(a.captureSubframe, FM_DL_NO_SUBFRAME);
    EXPECT_EQ(a.workingSatLimit, 0u);
    EXPECT_EQ(a.downloadActive, 1);

    rig_.hardwareRc = -61;
    EXPECT_EQ(UpdateSatellitesResultsList(nullptr, data_, 0), -61) << "the hardware time's error";
    data_->modeCancel = 1;
    EXPECT_EQ(UpdateSatellitesResultsList(nullptr, data_, 0), -22);
    if (ownHistory) VlHistoryDestroy(&data_->measureHistory);
}

// The start clears the first fix's reference; the rebase then gives it the
// capture's tick and synchronised time.
TEST_F(DownloadLoopTest, AnUnsetFirstFixReferenceTakesTheCapturesTickAndTime)
{
    VlAutonomousRegion& a = A();
    a.timeSyncDeltaSeconds = 3;
    a.timeSyncDeltaNanoseconds = 500000000;
    data_->snapRequest.startStamp = VlHardwareTimeRef{.ticks = 123456, .week = 2000, .seconds = 100000, .nanoseconds = 0};
    // An all-zero reference counts as unset. It is filled from the capture's stamp and not moved
    // by the delta on its own.
    a.firstFixTimeRef = VlHardwareTimeRef{};
    rig_.reading = Ref(2000, 100010, 0);
    ASSERT_EQ(UpdateSatellitesResultsList(nullptr, data_, 0), 0);
    EXPECT_EQ(a.firstFixTimeRef.ticks, 123456u);
    EXPECT_EQ(a.firstFixTimeRef.week, 2000);
    // 100000 plus 3.5 s is 100003.5, split into whole seconds and 500,000,000 ns.
    EXPECT_EQ(a.firstFixTimeRef.seconds, 100003u);
    EXPECT_NEAR(static_cast<double>(a.firstFixTimeRef.nanoseconds), 500000000.0, 2.0);
}

TEST_F(DownloadLoopTest, EmptyPredictionIsMadeAtTheDownloadStart)
{
    rig_.reading = Ref(kWeek, kCaptureSecond + 3);
    Satellites({{4, 0x04}, {9, 0x01}, {12, 0x00}});  // ordering sources: PRN 4 and 9
    // Entry 1 is PRN 9, the one satellite that is also among the results, so its elevation can be
    // followed into the aiding list.
    rig_.satellites.entries[1].elevation = 40;
    data_->satResults.records[8].prn = 9;
    data_->satResults.records[8].time = At(kWeek, kCaptureSecond - 1);
    data_->satResults.count = 1;
    // A bit set beforehand shows that the prediction adds to the valid mask and does not replace
    // it.
    A().validEphemerisMask = Bit(20);
    ASSERT_EQ(UpdateSatellitesResultsList(nullptr, data_, 0), 0);
    ASSERT_EQ(rig_.predictionTimes.size(), 1u);
    EXPECT_EQ(rig_.predictionTimes[0].seconds, kCaptureSecond + 3) << "at the download's start";
    // The elevation mask is 11 degrees handed over in radians, about 0.192.
    EXPECT_NEAR(rig_.predictionMasks[0], 11.0 * 3.14159265358979323846 / 180.0, 1e-9);
    EXPECT_EQ(A().validEphemerisMask, Bit(20) | Bit(4) | Bit(9));
    // PRN 4 and PRN 12 are predicted but have no result, so they do not enter the aiding list.
    ASSERT_EQ(data_->snapRequest.aiding.count, 1u) << "the aiding list is rebuilt from the results";
    EXPECT_EQ(data_->snapRequest.aiding.entries[0].prn, 9);
    EXPECT_EQ(data_->snapRequest.aiding.entries[0].elevation, 40);
    // A list already there is not predicted again.
    rig_.predictionTimes.clear();
    ASSERT_EQ(UpdateSatellitesResultsList(nullptr, data_, 0), 0);
    EXPECT_TRUE(rig_.predictionTimes.empty());
}

TEST_F(DownloadLoopTest, TimeCheck)
{
    A().timeSynchronized = 1;
    // A successful check clears the count of passes, so a later synchronisation starts from zero.
    VlModeRecordOf(data_)->timeSyncPass = 2;
    EXPECT_EQ(CheckIfTimeSynchronize(nullptr, data_, 0), 0);
    EXPECT_EQ(VlModeRecordOf(data_)->timeSyncPass, 0u);
    A().timeSynchronized = 0;
    // The code for not yet synchronised, which is separate from the -22 of a cancelled mode.
    EXPECT_EQ(CheckIfTimeSynchronize(nullptr, data_, 0), -3);
    // Early HOW: the slots are emptied, except one a job still holds.
    A().earlyHow = 1;
    data_->strips.slots[0].prn = 4;
    // A claimed slot holds a satellite but has no queued job, so it may be emptied. The queued
    // slot beside it has to keep its PRN, because its job still refers to the slot.
    data_->strips.slots[0].job.state = FM_STRIP_SLOT_CLAIMED;
    data_->strips.slots[1].prn = 6;
    data_->strips.slots[1].job.state = VL_JOB_STATE_QUEUED;
    EXPECT_EQ(CheckIfTimeSynchronize(nullptr, data_, 0), -3);
    // The early-HOW mark is used up by this one check, so the slots are not emptied again on the
    // next.
    EXPECT_EQ(A().earlyHow, 0);
    EXPECT_EQ(data_->strips.slots[0].prn, 0);
    EXPECT_EQ(data_->strips.slots[0].job.state.load(), VL_JOB_STATE_FREE);
    EXPECT_EQ(data_->strips.slots[1].prn, 6);
    // The check left this slot queued, and no worker runs here to finish it, so the test frees it
    // by hand.
    data_->strips.slots[1].job.state = VL_JOB_STATE_FREE;
    data_->modeCancel = 1;
    EXPECT_EQ(CheckIfTimeSynchronize(nullptr, data_, 0), -22);
}

// ---- Routing of the machines ----

TEST_F(DownloadLoopTest, EachCycleTakesOneCapture)
{
    struct Case {
        const char* what;
        uint32_t offsetS;  // of the scheduled kind 2 from the frame's start
        uint32_t bitSync;
        int32_t ncfixGuard;
        int32_t clockRc;
        std::vector<std::string> calls;
        int32_t result;
    };
    // The guards are asked in a fixed order: subframe download, additional search, bit sync, and
    // tracking when all decline. Kind 2 at 0 s suits the first guard, at 24 s only bit sync, and
    // at 6 s neither. In the search case the recovery appears twice, once from the nested machine
    // and once from the outer one. A failed schedule goes straight to the recovery.
    const Case cases[] = {
        {"subframe 1 due", 0, 0, 0, 0, {"FmMultiCallClock", "DownloadSubFrameSM", "HandleHardwareRecovery"}, 0},
        {"additional search",
         6,
         0,
         0,
         0,
         {"FmMultiCallClock", "NotNcfixCond", "SatellitesSearchInitialize", "HandleHardwareRecovery",
          "HandleHardwareRecovery"},
         -3},
        {"bit synchronisation",
         24,
         Bit(1),
         1,
         0,
         {"FmMultiCallClock", "NotNcfixCond", "DownloadSubFrameSM", "HandleHardwareRecovery"},
         0},
        {"tracking capture",
         6,
         0,
         1,
         0,
         {"FmMultiCallClock", "NotNcfixCond", "CSTrackSatellitesSM", "HandleHardwareRecovery"},
         0},
        {"schedule fails", 0, 0, 0, -4110, {"FmMultiCallClock", "HandleHardwareRecovery"}, -4110},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VlAutonomousReset();
        rig_.calls.clear();
        // The cancel flag is outside the region that the reset clears, so it is set back
        // separately.
        data_->modeCancel = 0;
        List(1, 1);
        // Makes subframe 1 of PRN 1 due in every case, so the schedule offset alone decides
        // whether the first guard takes the capture.
        A().subframeCandidateMask[0] = Bit(1);
        A().bitSyncRequiredMask = c.bitSync;
        schedule.scheduleCount = 0;
        // A lead of 700 ms is well inside the 1500-ms limit, so the lead never causes a decline in
        // these cases.
        Schedule(2, kCaptureSecond + c.offsetS, 0, 0.0, 700);
        ncfixGuard = c.ncfixGuard;
        clockRc = c.clockRc;
        // The search initialisation fails on purpose, which ends the nested machine early and
        // shows that its -3 reaches the outer result.
        searchInitRc = -3;
        EXPECT_EQ(VlStateMachineRun(&kVlDownloadDataMachine, data_, 0, nullptr, nullptr), c.result);
        EXPECT_EQ(rig_.CallNames(), c.calls);
        EXPECT_EQ(maskAtClock, 0x17) << "tracking, both subframe kinds and the additional search";
        EXPECT_EQ(data_->multiSnapMask, 0) << "cleared at the end of every cycle";
    }
}

TEST_F(DownloadLoopTest, CancelledCycleGoesStraightToTheEnd)
{
    // The cancel is seen before the clock seam is reached, and the machine still returns the -22
    // through its end state.
    data_->modeCancel = 1;
    EXPECT_EQ(VlStateMachineRun(&kVlDownloadDataMachine, data_, 0, nullptr, nullptr), -22);
    EXPECT_TRUE(rig_.CallNames().empty()) << "no schedule, no capture, no recovery";
}

TEST_F(DownloadLoopTest, AdditionalSearchMachine)
{
    // The actions jump by state index, so the number and order of the states are part of the
    // contract. Inserting a state shifts the targets checked below.
    ASSERT_EQ(kVlSearchMoreSatellitesMachine.numStates, 7);
    const VlStateMachineState* s = kVlSearchMoreSatellitesMachine.pStates;
    const char* names[] = {"SatellitesSearchInitialize",      "SearchMoreSatellitesPrepareSnap",
                           "SearchMoreSatellitesRequestSnap", "FmServiceSnapWait",
                           "SendAdditionSearchJob",           "HandleHardwareRecovery",
                           "SearchMoreSatellitesSMTerminate"};
    for (int i = 0; i < 7; ++i) EXPECT_STREQ(s[i].name, names[i]);
    // The request state finds its aiding helper through userData, so the pointer has to be this
    // very function.
    EXPECT_EQ(s[2].userData, reinterpret_cast<void*>(&NCFixAidingHelper));
    // A failed initialisation goes to the recovery; the terminate passes its result on.
    searchInitRc = -3;
    EXPECT_EQ(VlStateMachineRun(&kVlSearchMoreSatellitesMachine, data_, 0, nullptr, nullptr), -3);
    // Preparation, request, wait and job are all passed over, and the recovery still runs.
    EXPECT_EQ(rig_.CallNames(), (std::vector<std::string>{"SatellitesSearchInitialize", "HandleHardwareRecovery"}));
    // A failed capture request skips the wait and the recovery.
    ASSERT_EQ(s[2].numActions, 1);
    // Index 6 is the terminate state.
    EXPECT_EQ(s[2].pActions[0].nextState, 6);
    // Index 5 is the recovery, which a wait that ends through this action still needs, since the
    // capture had been requested by then.
    EXPECT_EQ(s[3].pActions[0].nextState, 5);
}

}  // namespace
