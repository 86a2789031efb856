// Download list and bookkeeping of the ephemeris-download handlers: the
// prediction list's compaction (hand-worked hole filling), the history and
// mask counts, the 45-s ageing with its decoded exemption, the merge of new
// finds (also on the synchronised time), the per-cycle request word and due
// masks, the guards and terminations, and the two live handlers' edges.
#include "engine/modes/eph_download/eph_download_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/core/aiding_lists.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/autonomous/autonomous_verify.h"
#include "engine/modes/autonomous/download_captures.h"
#include "engine/modes/autonomous/position_sync.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/runtime/history.h"

namespace {

constexpr uint16_t kWeek = 2400;
// Start of the capture in seconds of the week. Ages in these tests are measured back from it.
constexpr uint32_t kCaptureSecond = 300000;

// Has no range check, unlike the helper in the code under test, so tests must pass PRNs from 1 to
// 32.
uint32_t Bit(uint8_t prn)
{
    return 1u << (prn - 1);
}

AgpsTime At(uint32_t seconds, uint32_t ns = 0)
{
    return AgpsTime{.week = kWeek, .seconds = seconds, .nanoseconds = ns};
}

// Doppler and code phase are multiples of the PRN, so measurements of different satellites differ.
// The default status 4 is the one that lets a find join the download list.
SVDataCoarse Meas(uint8_t prn, int16_t status = 4, float snr = 30.0f)
{
    SVDataCoarse m{};
    m.prn = prn;
    m.status = status;
    m.snr = snr;
    m.doppler = 100.0f * prn;
    m.codePhase = 10.0f * prn;
    return m;
}

// The set counts as valid only when it holds a satellite, and its time defaults to the start of
// the capture.
RawResults SetOf(std::initializer_list<uint8_t> prns, AgpsTime time = At(kCaptureSecond))
{
    RawResults s{};
    for (uint8_t prn : prns) s.measurements[s.count++] = Meas(prn);
    s.valid = s.count != 0 ? 1 : 0;
    s.time = time;
    return s;
}

// The PRNs of the entries in use, in order.
template <typename Entry>
std::vector<uint8_t> PrnsIn(const Entry* pFirst, uint32_t n)
{
    // The vector gets its full size first because transform writes through begin() and does not
    // grow it.
    std::vector<uint8_t> prns(n);
    std::transform(pFirst, pFirst + n, prns.begin(), [](const Entry& e) { return e.prn; });
    return prns;
}
std::vector<uint8_t> PrnsOf(const RawResults& s)
{
    return PrnsIn(s.measurements, s.count);
}
std::vector<uint8_t> PrnsOf(const AgpsAiding& l)
{
    return PrnsIn(l.entries, l.count);
}

// Fixture that gives each test freshly reset autonomous, verify and download state, plus helpers
// that write straight into the region's list and the capture's predictions. The download state is
// static and outlives a test, so it is reset on both sides of one.
class EphDownloadListTest : public VlModeTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first because the resets below use data_.
        VlModeTest::SetUp();
        VlAutonomousReset();
        VlAutonomousVerifyReset(data_);
        VlEphDownloadReset();
        // The ageing compares last-seen times with this stamp, so without it the 45 s cases would
        // have no reference.
        data_->snapRequest.startStamp =
            VlHardwareTimeRef{.ticks = 3, .week = kWeek, .seconds = kCaptureSecond, .nanoseconds = 0};
    }
    void TearDown() override
    {
        // Only tests that called History have one to destroy.
        if (history_ != nullptr) VlHistoryDestroy(&history_);
        VlEphDownloadReset();
        VlAutonomousVerifyReset(data_);
        VlAutonomousReset();
        VlModeTest::TearDown();
    }
    VlAutonomousRegion& A() { return *VlAutonomousOf(data_); }
    VlEphDownloadState& S() { return *VlEphDownloadOf(data_); }
    // A listed satellite last seen at the GPS time.
    void List(uint8_t prn, AgpsTime seen)
    {
        // Fills list, time and age base together, as the ageing reads them by PRN while the list
        // is ordered by arrival.
        FmDownloadList& d = A().download;
        d.list.measurements[d.list.count++] = Meas(prn);
        d.downloadLastSeenTime[prn - 1] = seen;
        d.downloadAgeBase[prn - 1] = 0;
    }
    void Predict(std::initializer_list<uint8_t> prns, uint16_t source = AGPS_AIDING_SOURCE_EPHEMERIS)
    {
        // Appends at the current count, so two calls can mix sources in one prediction list.
        AgpsAiding& l = data_->snapRequest.aiding;
        for (uint8_t prn : prns) {
            AgpsAidingEntry& e = l.entries[l.count++];
            e = AgpsAidingEntry{};
            e.prn = prn;
            e.source = source;
        }
    }
    // Pushes in argument order, which makes the last set given the newest. The fixture owns the
    // history, which has room for 8 sets, and a test may call this once.
    VlHistory* History(std::initializer_list<RawResults> oldestFirst)
    {
        EXPECT_EQ(VlHistoryCreate(&history_, sizeof(RawResults), 8), 0);
        for (const RawResults& s : oldestFirst) EXPECT_EQ(VlHistoryPush(history_, &s, sizeof s), 0);
        return history_;
    }
    VlHistory* history_ = nullptr;
};

// ---- Lists and counts ----

TEST_F(EphDownloadListTest, ShrinkMovesTheLastEntryIntoEachHole)
{
    // Input and expected PRNs by position. The expected order matters, as the fill takes entries
    // from the end.
    struct Case {
        const char* what;
        std::vector<uint8_t> in;
        std::vector<uint8_t> out;
    };
    const Case cases[] = {
        {"no hole", {3, 5, 7}, {3, 5, 7}},
        {"hole in the middle", {3, 0, 5, 0, 7}, {3, 7, 5}},
        {"holes at the end only drop off", {1, 2, 0, 0}, {1, 2}},
        {"hole first", {0, 4, 6}, {6, 4}},
        {"the moved entry is itself empty", {0, 9, 0}, {9}},
        {"all empty", {0, 0, 0}, {}},
        {"empty list", {}, {}},
    };
    for (const Case& c : cases) {
        AgpsAiding l{};
        for (uint8_t prn : c.in) {
            l.entries[l.count].prn = prn;
            l.entries[l.count].doppler = 10.0f * prn;  // travels with its entry
            ++l.count;
        }
        ASSERT_EQ(ShrinkAidingList(&l), 0) << c.what;
        EXPECT_EQ(PrnsOf(l), c.out) << c.what;
        // Checks that whole entries moved and not just their PRNs: an entry with PRN 7 must still
        // carry doppler 70.
        for (uint32_t i = 0; i < l.count; ++i)
            EXPECT_FLOAT_EQ(l.entries[i].doppler, 10.0f * l.entries[i].prn) << c.what;
        // The slots given up must be empty too, so that no stale PRN is left behind the shortened
        // count.
        for (uint32_t i = l.count; i < c.in.size(); ++i)
            EXPECT_EQ(l.entries[i].prn, 0) << c.what << " beyond the count";
    }
    EXPECT_EQ(ShrinkAidingList(nullptr), -1);
}

TEST_F(EphDownloadListTest, OnlyMaskedSatellitesStayInTheSet)
{
    // 9 and 17 are outside the mask and go, while the others keep their order. PRN 11 is in the
    // mask but not in the set and must not appear.
    RawResults s = SetOf({2, 9, 4, 17, 32});
    ASSERT_EQ(RemoveSatellitesWithoutEph(&s, Bit(4) | Bit(32) | Bit(2) | Bit(11)), 0);
    EXPECT_EQ(PrnsOf(s), (std::vector<uint8_t>{2, 4, 32}));
    ASSERT_EQ(RemoveSatellitesWithoutEph(&s, 0), 0);
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(RemoveSatellitesWithoutEph(nullptr, 1), -1);
}

TEST_F(EphDownloadListTest, HistoryCountLooksAtTheNewestSetsOnly)
{
    // Oldest to newest; "more than 2 of the mask" makes a set count.
    VlHistory* h = History({SetOf({1, 2, 3}), SetOf({1, 2, 8}), SetOf({1, 2, 3, 4}), SetOf({5, 6, 7})});
    struct Case {
        const char* what;
        uint32_t mask;
        uint32_t limit;
        uint32_t count;
    };
    // Against this mask the sets hold, oldest first, 3, 2, 3 and 0 satellites. Two of them reach
    // the minimum of 3, and the newest is not one of them.
    const uint32_t m123 = Bit(1) | Bit(2) | Bit(3);
    const Case cases[] = {
        {"all four sets", m123, 4, 2},
        {"limit above the sets held", m123, 8, 2},
        {"newest two: one has three of the mask", m123, 2, 1},
        {"newest only: none of the mask", m123, 1, 0},
        {"the newest set's own mask", Bit(5) | Bit(6) | Bit(7), 1, 1},
        {"two of the mask do not count", Bit(1) | Bit(2), 4, 0},
        {"limit 0", m123, 0, 0},
    };
    // The same history serves all the cases, as counting does not change it.
    for (const Case& c : cases) EXPECT_EQ(CountHistoryWithEphemeris(h, c.mask, c.limit), c.count) << c.what;
    EXPECT_EQ(CountHistoryWithEphemeris(nullptr, m123, 4), 0u);
}

TEST_F(EphDownloadListTest, ValidMaskAddsPredictedEphemerisAndDecoded)
{
    // Four sources of bits meet here: 31 is already in the mask, 3 and 4 are predicted from
    // ephemeris, 6 from almanac, and 20 is decoded. The result must keep 31, so the call adds to
    // the mask and does not replace it.
    Predict({3, 4});
    Predict({6}, AGPS_AIDING_SOURCE_ALMANAC);
    A().ephemerisDecodedMask = Bit(20);
    uint32_t mask = Bit(31);
    ASSERT_EQ(AddValidEphMask(data_, &mask), 0);
    EXPECT_EQ(mask, Bit(31) | Bit(3) | Bit(4) | Bit(20)) << "an almanac prediction is no ephemeris";
    EXPECT_EQ(AddValidEphMask(data_, nullptr), -1);
}

TEST_F(EphDownloadListTest, SnapValidityCountsDecodedSatellites)
{
    A().ephemerisDecodedMask = Bit(2) | Bit(5) | Bit(9);
    struct Case {
        RawResults set;
        uint32_t n;
        int32_t valid;
    };
    // The second and third rows use the same set with two decoded satellites, 2 and 5, so the
    // answer turns on n alone. The empty set passes for n = 0.
    const Case cases[] = {
        {SetOf({2, 5, 9, 11}), 3, 1},
        {SetOf({2, 5, 11, 12}), 3, 0},
        {SetOf({2, 5, 11, 12}), 2, 1},
        {SetOf({}), 0, 1},
        {SetOf({}), 1, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(EphDownloadCheckSnapValidity(data_, &c.set, c.n), c.valid) << c.n;
}

// ---- Merge and ageing ----

TEST_F(EphDownloadListTest, EntriesOlderThan45SecondsLeaveUnlessDecoded)
{
    const uint32_t t = kCaptureSecond;
    List(3, At(t - 10));
    // Both sides of the limit are covered: an age of exactly 45 s stays, while one millisecond
    // more, built below from 46 s minus 0.999 s, goes.
    List(5, At(t - 45));                 // exactly 45 s: stays
    List(7, At(t - 46, 0));              // gone
    List(9, At(t - 45 - 1, 999000000));  // 45.001 s: gone
    List(11, At(t - 100));               // old but decoded: stays
    A().ephemerisDecodedMask = Bit(11);
    // PRN 5 is listed without a prediction, so the prediction list shows that removal follows the
    // PRN and not the index: 7 and 9 go, 3 and 11 stay.
    Predict({3, 7, 9, 11});
    ASSERT_EQ(RemoveSatWithOldTimeStampFromDownloadList(data_), 0);
    // 7 (index 2) takes 11, then 9 (index 3) is the end.
    EXPECT_EQ(PrnsOf(A().download.list), (std::vector<uint8_t>{3, 5, 11}));
    EXPECT_EQ(PrnsOf(data_->snapRequest.aiding), (std::vector<uint8_t>{3, 11}));
    EXPECT_EQ(A().download.downloadLastSeenTime[7 - 1].week, 0) << "the removed satellite's time is cleared";
}

TEST_F(EphDownloadListTest, NewFindsJoinWithTheirOwnTimeAndNeedSubframes)
{
    // PRN 4 is listed with an older time, PRN 6 is new and PRN 8 has a status other than 4. The
    // merge must refresh the first, append the second and ignore the third.
    List(4, At(kCaptureSecond - 20));
    RawResults found = SetOf({4, 6}, At(kCaptureSecond - 2));
    found.measurements[found.count++] = Meas(8, 2);  // searched only
    ASSERT_EQ(CheckAndUpdateDownloadList(data_, &found), 0);
    EXPECT_EQ(PrnsOf(A().download.list), (std::vector<uint8_t>{4, 6}));
    for (uint8_t prn : {4, 6}) {
        EXPECT_EQ(A().download.downloadLastSeenTime[prn - 1].seconds, kCaptureSecond - 2) << int(prn);
        EXPECT_EQ(A().download.downloadAgeBase[prn - 1], 0) << int(prn);
        // All three subframes are requested for the finds, the refreshed one included.
        for (uint32_t sf = 0; sf < 3; ++sf) EXPECT_NE(data_->subframeRequestMask[sf] & Bit(prn), 0u) << int(prn);
    }
    EXPECT_EQ(data_->subframeRequestMask[0] & Bit(8), 0u);
    EXPECT_EQ(PrnsOf(data_->snapRequest.aiding), (std::vector<uint8_t>{4, 6}));
    // Aged from the finds' time: 44 s after it they stay, 46 s after it 6 goes.
    data_->snapRequest.startStamp.seconds = kCaptureSecond - 2 + 44;
    RemoveSatWithOldTimeStampFromDownloadList(data_);
    EXPECT_EQ(A().download.list.count, 2);
    // PRN 4 leaves together with 6, which shows that its old time, 20 s before the capture, was
    // replaced by that of the find.
    data_->snapRequest.startStamp.seconds = kCaptureSecond - 2 + 46;
    RemoveSatWithOldTimeStampFromDownloadList(data_);
    EXPECT_EQ(A().download.list.count, 0);
}

TEST_F(EphDownloadListTest, SynchronisedTimeMovesTheFindsTime)
{
    // With this flag set the finds' time is moved by the delta of -3.5 s: 300000.2 becomes
    // 299996.7, that is second 299996 and 700000000 ns. The borrow from the seconds is the point
    // of the chosen fractions.
    data_->stateFlags.fetch_or(FM_AUTO_RESULTS_REBASED);
    A().timeSyncDeltaSeconds = -3;
    A().timeSyncDeltaNanoseconds = -500000000;
    const RawResults found = SetOf({12}, At(kCaptureSecond, 200000000));
    ASSERT_EQ(CheckAndUpdateDownloadList(data_, &found), 0);
    // A reference into the region, so the checks further down see what the later merges write.
    const AgpsTime& seen = A().download.downloadLastSeenTime[12 - 1];
    EXPECT_EQ(seen.seconds, kCaptureSecond - 4);
    EXPECT_EQ(seen.nanoseconds, 700000000u);
    EXPECT_EQ(A().download.downloadAgeBase[12 - 1], 0);

    // A later find of the listed satellite moves its time on; an older one does not.
    RawResults later = SetOf({12}, At(kCaptureSecond + 10));
    later.measurements[0].snr = 44.0f;
    ASSERT_EQ(CheckAndUpdateDownloadList(data_, &later), 0);
    EXPECT_EQ(A().download.list.count, 1);
    EXPECT_EQ(seen.seconds, kCaptureSecond + 6);
    EXPECT_EQ(seen.nanoseconds, 500000000u);
    EXPECT_FLOAT_EQ(A().download.list.measurements[0].snr, 44.0f);
    // Moved by the delta this find lies at 299966.5, before the stored 300006.5, so neither the
    // time nor the SNR may change.
    const RawResults older = SetOf({12}, At(kCaptureSecond - 30));
    ASSERT_EQ(CheckAndUpdateDownloadList(data_, &older), 0);
    EXPECT_EQ(seen.seconds, kCaptureSecond + 6);
    EXPECT_FLOAT_EQ(A().download.list.measurements[0].snr, 44.0f);
}

// ---- Cycle flags and guards ----

TEST_F(EphDownloadListTest, RequestWordFollowsDownloadAndSearchNeeds)
{
    struct Case {
        const char* what;
        uint32_t listed;
        uint32_t decoded;
        uint8_t minCount;
        uint8_t retry;
        bool searchPending;
        uint32_t word;
    };
    // The words are sums of 0x01 for tracking, 0x06 for the subframe captures and 0x10 for the
    // search, so 0x17 asks for everything. Eight and nine listed straddle the target of 9, and
    // three and four decoded straddle the minimum count of 4.
    const Case cases[] = {
        {"few listed, nothing decoded", 3, 0, 4, 0, false, 0x17},
        {"nine listed", 9, 0, 4, 0, false, 0x07},
        {"eight listed", 8, 0, 4, 0, false, 0x17},
        {"search running", 3, 0, 4, 0, true, 0x07},
        {"enough decoded", 9, 4, 4, 0, false, 0x01},
        {"enough decoded, retry", 9, 4, 4, 1, false, 0x07},
        {"one short of the target", 9, 3, 4, 0, false, 0x07},
    };
    for (const Case& c : cases) {
        // List appends, so without these resets the satellites and the retry flag of the previous
        // case would carry over.
        VlAutonomousReset();
        VlEphDownloadReset();
        // Plain assignment clears the other flags as well.
        data_->stateFlags = c.searchPending ? FM_AUTO_SEARCH_PENDING : 0u;
        data_->active.ephemerisMinCount = c.minCount;
        S().downloadRetry = c.retry;
        uint32_t decoded = 0;
        for (uint8_t prn = 1; prn <= c.listed; ++prn) {
            // Seen one second before the capture, so the ageing inside the handler leaves the
            // number listed as the case gives it.
            List(prn, At(kCaptureSecond - 1));
            if (prn <= c.decoded) decoded |= Bit(prn);
        }
        A().ephemerisDecodedMask = decoded;
        ASSERT_EQ(EphDownloadSFPrepareFlags(nullptr, data_, 0), 0) << c.what;
        EXPECT_EQ(S().requestWord, c.word) << c.what;
        // The guard is asked again after the handler ran and must agree with the search bit, as
        // both rest on the same list count and flags.
        EXPECT_EQ(NeedToFindMoreSatellites(nullptr, data_, 0, 0), (c.word & FM_ED_REQUEST_SEARCH) != 0 ? 1 : 0)
            << c.what;
    }
}

TEST_F(EphDownloadListTest, DueMasksAreListedCandidatesNotYetDecoded)
{
    List(2, At(kCaptureSecond - 1));
    List(5, At(kCaptureSecond - 1));
    List(8, At(kCaptureSecond - 60));  // ages out in this cycle
    // PRN 30 is a candidate but not listed, and 8 is listed but 60 s old, so neither may be due.
    // Of 2 and 5, the done masks take away 2 for the first subframe, none for the second and both
    // for the third.
    for (auto& m : A().subframeCandidateMask) m = Bit(2) | Bit(5) | Bit(8) | Bit(30);
    A().subframeDoneMask[0] = Bit(2);
    A().subframeDoneMask[2] = Bit(2) | Bit(5);
    ASSERT_EQ(EphDownloadSFPrepareFlags(nullptr, data_, 0), 0);
    EXPECT_EQ(A().subframeDueMask[0], Bit(5));
    EXPECT_EQ(A().subframeDueMask[1], Bit(2) | Bit(5));
    EXPECT_EQ(A().subframeDueMask[2], 0u);
}

TEST_F(EphDownloadListTest, RestoreStateStopsTheSearchOnceAndTakesTheSavedTime)
{
    // No search is pending here, so the test covers the restored time and the change of state, not
    // the cancelling of a job.
    S().stateWord = FM_ED_STATE_RESTORE;
    S().savedTime = At(1234, 5);
    ASSERT_EQ(EphDownloadSFPrepareFlags(nullptr, data_, 0), 0);
    EXPECT_EQ(S().stateWord, FM_ED_STATE_RESTORED);
    EXPECT_EQ(data_->service.searchTime.seconds, 1234u);
    // A different time is put in place so that a second restore would show up as 1234.
    data_->service.searchTime = At(99);
    ASSERT_EQ(EphDownloadSFPrepareFlags(nullptr, data_, 0), 0);
    EXPECT_EQ(data_->service.searchTime.seconds, 99u) << "restored only in state 2";
    // A cancelled previous result comes back unchanged.
    EXPECT_EQ(EphDownloadSFPrepareFlags(nullptr, data_, -22), -22);
}

TEST_F(EphDownloadListTest, AdditionalFindsMergeOnlyOnceTheJobIsFree)
{
    VlAutonomousVerifyState& v = *VlAutonomousVerifyOf(data_);
    // The results are filled before the job is marked running, as a job does that writes while it
    // works. They must stay out of the list until the block is free, even though the count is
    // already above zero.
    v.additionResults = SetOf({14}, At(kCaptureSecond - 1));
    v.job.header.state = VL_JOB_STATE_RUNNING;
    ASSERT_EQ(EphDownloadSFPrepareFlags(nullptr, data_, 0), 0);
    EXPECT_EQ(A().download.list.count, 0);
    EXPECT_EQ(NeedToFindMoreSatellites(nullptr, data_, 0, 0), 0) << "a search job still runs";
    v.job.header.state = VL_JOB_STATE_FREE;
    ASSERT_EQ(EphDownloadSFPrepareFlags(nullptr, data_, 0), 0);
    EXPECT_EQ(PrnsOf(A().download.list), (std::vector<uint8_t>{14}));
}

TEST_F(EphDownloadListTest, FirstNcfixRunsUntilDone)
{
    // The guard follows the flag alone and needs no listed satellites; a null context answers 0.
    EXPECT_EQ(FirstNcfixSMCond(nullptr, data_, 0, 0), 1);
    S().ncfixDone = 1;
    EXPECT_EQ(FirstNcfixSMCond(nullptr, data_, 0, 0), 0);
    EXPECT_EQ(FirstNcfixSMCond(nullptr, nullptr, 0, 0), 0);
}

TEST_F(EphDownloadListTest, TerminationsPassThePreviousResultOn)
{
    const VlStateHandler terminations[] = {
        FindMoreSatellitesSMTermination,
        FirstNcfixSMTermination,
        LteFirstNcfixSMTermination,
        VerifySatellitesParamsSMTermination,
        LteVerifySatellitesParamsSMTermination,
        PerformPreSyncSnapSMTermination,
        HandleBlocksSMTermination,
        HandleSubFrameSMTermination,
        TrackSatsSMTermination,
        PreSyncSMTermination,
        DownloadEphDataSMTermination,
        EphDownloadTermination,
        AdditionNcfixSMTermination,
    };
    data_->modeCancel = 1;  // not a reason to change the result
    for (VlStateHandler t : terminations) {
        // The values cover success, a positive result, a rejection and a cancel code.
        for (int32_t prev : {0, 5, -3, -22}) EXPECT_EQ(t(nullptr, data_, prev), prev);
    }
}

// ---- The two live handlers ----

TEST_F(EphDownloadListTest, HistoryGuardNeedsTheConfiguredHistory)
{
    // Three satellites are given so that the block counter and the configured history size are
    // what varies between the cases.
    data_->currentResults = SetOf({1, 2, 3});
    struct Case {
        uint16_t block;
        uint8_t maxHistory;
        int32_t admits;
    };
    const Case cases[] = {{2, 0, 0}, {2, 1, 1}, {3, 1, 0}, {0, 4, 1}};
    for (const Case& c : cases) {
        data_->blockCounter = c.block;
        data_->active.coldMaxMeasuresHistory = c.maxHistory;
        EXPECT_EQ(SaveMeasueHistoryCond(nullptr, data_, 0, 0), c.admits) << c.block << " " << int(c.maxHistory);
    }
}

TEST_F(EphDownloadListTest, SyncTerminationKeepsTheDecodedMaskWhileTheByteIsClear)
{
    // The same mask is used for both halves: it survives the first call with the byte clear and is
    // emptied by the second with the byte set. The previous result passes through in both.
    A().ephemerisDecodedMask = Bit(4) | Bit(9);
    data_->active.saEphemerisCollection = 0;
    EXPECT_EQ(SyncSMTermination(nullptr, data_, -7), -7);
    EXPECT_EQ(A().ephemerisDecodedMask.load(), Bit(4) | Bit(9));
    data_->active.saEphemerisCollection = 1;
    EXPECT_EQ(SyncSMTermination(nullptr, data_, 3), 3);
    EXPECT_EQ(A().ephemerisDecodedMask.load(), 0u);
}

}  // namespace
