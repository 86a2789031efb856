// Results of the ephemeris-download handlers: the pre-sync capture's
// detection count, the best capture's choice (count, decoded satellites and
// 5-s spacing) and the block time of the first-fix history entries.
#include "engine/modes/eph_download/eph_download_results.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/core/engine_messages.h"
#include "engine/core/engine_requests.h"
#include "engine/modes/aiding_while_tracking/awt_state.h"
#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/autonomous/autonomous_verify.h"
#include "engine/modes/eph_download/eph_download_list.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/runtime/history.h"

namespace {

constexpr uint16_t kWeek = 2400;

// PRN 1 is bit 0 and PRN 32 is bit 31, so Bit(4) is 0x8. The argument must lie in 1 to 32, since
// PRN 0 would shift by a negative amount.
uint32_t Bit(uint8_t prn)
{
    return 1u << (prn - 1);
}

// Builds a set whose entries share one SNR and status 4. The default SNR of 30 makes them count as
// detections, so a test that wants an undetected entry has to append it by hand.
RawResults SetOf(std::initializer_list<uint8_t> prns, uint32_t second = 1000, float snr = 30.0f)
{
    RawResults s{};
    for (uint8_t prn : prns) {
        SVDataCoarse& m = s.measurements[s.count++];
        m.prn = prn;
        m.snr = snr;
        m.status = 4;
    }
    s.time = AgpsTime{.week = kWeek, .seconds = second, .nanoseconds = 0};
    return s;
}

// Fixture that replaces the block detection and the output's satellite prediction with recording
// stubs. Tests fill `detected` with what the next detection should return, then read `detections`
// for the arguments the handler passed and `publications` for how often it published.
class EphDownloadResultsTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        VlAutonomousReset();
        VlAutonomousVerifyReset(data_);
        VlAwtStateReset();
        VlEphDownloadReset();
        // The stubs below are lambdas without captures, because they must convert to plain
        // function pointers. They reach the running test through this static, so it is set before
        // they are installed.
        gSelf = this;
        // The rig's seams are copied so that just the block detection is swapped and the other
        // entries keep working as the rig set them up.
        seams_ = *vl_mode_test::Seams();
        seams_.stripBlockDetect = [](VlAgpsData*, uint32_t block, uint16_t ms, uint8_t nav,
                                     RawResults* pSet) -> int32_t {
            gSelf->detections.push_back({block, ms, nav});
            // The stub appends behind whatever the set already holds and then returns 0. A -3 from
            // a handler therefore comes from its own judgement of the set, not from a failed seam
            // call.
            for (const SVDataCoarse& m : gSelf->detected) pSet->measurements[pSet->count++] = m;
            return 0;
        };
        gVlModeSeams = &seams_;
        savedPredict_ = gVlAgpsPredictForResults;
        gVlAgpsPredictForResults = [](VlAgpsData*, AgpsAiding*) -> int32_t {
            ++gSelf->publications;
            return 0;
        };
        VlModeRecordOf(data_)->autonomousFreshSearch = 0;
    }
    // Publications (each asks for the output's satellite prediction).
    int32_t Published() const { return publications; }
    // Adds a satellite to the download list as last seen at second 10. The tests stamp their
    // blocks at much later seconds, so an untouched entry can be told from a refreshed one.
    void List(uint8_t prn, float snr)
    {
        FmDownloadList& d = VlAutonomousOf(data_)->download;
        SVDataCoarse& m = d.list.measurements[d.list.count++];
        m = SVDataCoarse{};
        m.prn = prn;
        m.snr = snr;
        d.downloadLastSeenTime[prn - 1] = AgpsTime{.week = kWeek, .seconds = 10, .nanoseconds = 0};
    }
    // The code phase is three times the PRN, 21 for PRN 7, which gives each satellite a distinct
    // value. Passing SNR 0 makes an entry that is in the set but is no detection.
    static SVDataCoarse Found(uint8_t prn, float snr)
    {
        SVDataCoarse m{};
        m.prn = prn;
        m.snr = snr;
        m.status = 4;
        m.codePhase = 3.0f * prn;
        return m;
    }
    struct Detection {
        uint32_t block;
        uint16_t ms;
        uint8_t navigation;
    };
    static inline EphDownloadResultsTest* gSelf = nullptr;
    VlModeSeams seams_{};
    std::vector<SVDataCoarse> detected;
    std::vector<Detection> detections;
    int32_t publications = 0;
    VlAgpsPredictFn savedPredict_ = nullptr;
    void TearDown() override
    {
        // Set only by the history test. The engine record gets its own history back before the
        // private one is destroyed, otherwise it would be left pointing at freed memory.
        if (history_ != nullptr) {
            data_->measureHistory = saved_;
            VlHistoryDestroy(&history_);
        }
        VlEphDownloadReset();
        VlAwtStateReset();
        VlAutonomousVerifyReset(data_);
        VlAutonomousReset();
        // The prediction hook is put back before gSelf is cleared, because the stub dereferences
        // gSelf.
        gVlAgpsPredictForResults = savedPredict_;
        gSelf = nullptr;
        VlModeTest::TearDown();
    }
    VlHistory* history_ = nullptr;
    VlHistory* saved_ = nullptr;
};

// Exercises both sides of the limit: two detections count a failure and leave the mask alone,
// three are added to the mask and leave the failure count as it was.
TEST_F(EphDownloadResultsTest, PreSyncNeedsThreeDetections)
{
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    // A satellite outside the captures is preset to prove that the detections are merged into the
    // mask and do not replace it.
    a.ephemerisDecodedMask = Bit(30);
    data_->currentResults = SetOf({4, 7});
    // The set now holds three entries but two detections, so a check that looked at the count
    // alone would wrongly pass here.
    data_->currentResults.measurements[data_->currentResults.count++].prn = 9;  // SNR 0: not detected
    EXPECT_EQ(CheckPreSyncSnapResults(nullptr, data_, 0), -3);
    EXPECT_EQ(VlEphDownloadOf(data_)->preSyncFailures, 1u);
    EXPECT_EQ(a.ephemerisDecodedMask.load(), Bit(30));
    data_->currentResults = SetOf({4, 7, 9});
    EXPECT_EQ(CheckPreSyncSnapResults(nullptr, data_, 0), 0);
    EXPECT_EQ(a.ephemerisDecodedMask.load(), Bit(30) | Bit(4) | Bit(7) | Bit(9));
    EXPECT_EQ(VlEphDownloadOf(data_)->preSyncFailures, 1u);
    // The current set still has its three detections, so the -22 shows that a cancelled previous
    // result takes precedence over a good capture.
    EXPECT_EQ(CheckPreSyncSnapResults(nullptr, data_, -22), -22);
}

TEST_F(EphDownloadResultsTest, BestSetNeedsMoreSatellitesFiveSecondsApart)
{
    // PRNs 1 to 3 count as decoded in the cases below. {1, 6, 7} thus has one decoded satellite
    // and {1, 2, 7} has two, which decides the case where the totals are equal.
    VlAutonomousOf(data_)->ephemerisDecodedMask = Bit(1) | Bit(2) | Bit(3);
    struct Case {
        const char* what;
        RawResults best;
        RawResults current;
        int32_t save;
    };
    // Each row changes one reason for saving or refusing. The spacing limit is inclusive, as 1005
    // against 1000 is saved and 1004 is not. More decoded satellites win even with a smaller
    // total: {1, 2, 3} has three decoded against one in {1, 6, 7, 8}.
    const Case cases[] = {
        {"nothing kept yet", RawResults{}, SetOf({5}), 1},
        {"nothing kept, nothing measured", RawResults{}, RawResults{}, 0},
        {"more satellites, 5 s later", SetOf({5, 6}, 1000), SetOf({5, 6, 7}, 1005), 1},
        {"more satellites, 4 s later", SetOf({5, 6}, 1000), SetOf({5, 6, 7}, 1004), 0},
        {"as many, more decoded", SetOf({1, 6, 7}, 1000), SetOf({1, 2, 7}, 1010), 1},
        {"as many, as many decoded", SetOf({1, 6, 7}, 1000), SetOf({2, 8, 9}, 1010), 0},
        {"fewer, but more decoded", SetOf({1, 6, 7, 8}, 1000), SetOf({1, 2, 3}, 1010), 1},
        {"fewer satellites", SetOf({5, 6, 7}, 1000), SetOf({5, 6}, 1010), 0},
    };
    for (const Case& c : cases) {
        VlEphDownloadOf(data_)->bestSet = c.best;
        data_->currentResults = c.current;
        EXPECT_EQ(SaveBestResultsCond(nullptr, data_, 0, 0), c.save) << c.what;
    }
    data_->currentResults = SetOf({1, 2, 3}, 2000);
    // The arbitrary 7 shows that saving hands the previous result through unchanged. The kept set
    // must carry the time of the capture too, because the spacing check compares against it.
    EXPECT_EQ(SaveBestSnapRawResutls(nullptr, data_, 7), 7);
    EXPECT_EQ(VlEphDownloadOf(data_)->bestSet.count, 3);
    EXPECT_EQ(VlEphDownloadOf(data_)->bestSet.time.seconds, 2000u);
}

TEST_F(EphDownloadResultsTest, HistoryEntryCarriesItsBlockTime)
{
    // Remembered before the pointer is replaced, so that TearDown can put it back even if an
    // assertion ends the test early.
    saved_ = data_->measureHistory;
    ASSERT_EQ(VlHistoryCreate(&history_, sizeof(RawResults), 4), 0);
    data_->measureHistory = history_;
    FmSnapRequest& r = data_->snapRequest;
    // 604799 is the last second of a GPS week of 604800 s, so a block a little later has to carry
    // into the week number as well as the seconds.
    r.startStamp = VlHardwareTimeRef{.ticks = 1, .week = kWeek, .seconds = 604799, .nanoseconds = 600000000};
    r.blockLength = 512;
    struct Case {
        uint16_t block;
        uint16_t week;
        uint32_t seconds;
        uint32_t ns;
    };
    // 604799.6 s + 3 x 0.512 s = 604801.136 s: the next week's second 1.136.
    const Case cases[] = {{0, kWeek, 604799, 600000000}, {3, kWeek + 1, 1, 136000000}};
    for (const Case& c : cases) {
        data_->blockCounter = c.block;
        // The set arrives with second 7, which matches neither expected time. The entry can only
        // pass if the handler stamps it from the capture start and the block counter.
        data_->currentResults = SetOf({3, 4, 5}, 7);
        ASSERT_EQ(SaveMeasueHistory(nullptr, data_, 0), 0);
        void* entry = nullptr;
        // Index 0 is the newest entry: the second round reads it again and expects the values of
        // block 3, not those of block 0.
        ASSERT_EQ(VlHistoryGet(history_, 0, &entry), 0);
        const RawResults& s = *static_cast<const RawResults*>(entry);
        EXPECT_EQ(s.count, 3);
        EXPECT_EQ(s.time.week, c.week) << c.block;
        EXPECT_EQ(s.time.seconds, c.seconds) << c.block;
        EXPECT_EQ(s.time.nanoseconds, c.ns) << c.block;
    }
    EXPECT_EQ(SaveMeasueHistory(nullptr, data_, -22), -22);
}

TEST_F(EphDownloadResultsTest, BlockDetectionRefreshesListedSatellitesAtTheBlockTime)
{
    List(3, 20.0f);
    List(5, 25.0f);
    // One listed satellite that is detected, one detected but not listed, and one listed with SNR
    // 0. Only the first may change the download list.
    detected = {Found(3, 35.0f), Found(7, 30.0f), Found(5, 0.0f)};
    FmSnapRequest& r = data_->snapRequest;
    r.startStamp = VlHardwareTimeRef{.ticks = 1, .week = kWeek, .seconds = 500, .nanoseconds = 0};
    r.blockLength = 512;
    data_->active.trackPeriod = 10;  // 1 s: every second block is published
    VlAwtStateOf(data_)->blockIndex = 4;
    const int32_t before = Published();
    ASSERT_EQ(EphDownloadDetectSatellites(nullptr, data_, 0), 0);
    ASSERT_EQ(detections.size(), 1u);
    EXPECT_EQ(detections[0].block, 4u);
    EXPECT_EQ(detections[0].ms, 512);
    EXPECT_EQ(detections[0].navigation, 0);
    const FmDownloadList& d = VlAutonomousOf(data_)->download;
    ASSERT_EQ(d.list.count, 2) << "a detection of an unlisted satellite is not listed";
    EXPECT_FLOAT_EQ(d.list.measurements[0].snr, 35.0f);
    EXPECT_EQ(d.downloadLastSeenTime[3 - 1].seconds, 502u);  // 500 s + 4 x 0.512 s
    EXPECT_EQ(d.downloadLastSeenTime[3 - 1].nanoseconds, 48000000u);
    EXPECT_FLOAT_EQ(d.list.measurements[1].snr, 25.0f) << "SNR 0 is no detection";
    EXPECT_EQ(d.downloadLastSeenTime[5 - 1].seconds, 10u);
    EXPECT_EQ(Published(), before + 1) << "block 4 falls on the tracking period";

    VlAwtStateOf(data_)->blockIndex = 5;
    const int32_t atFive = Published();
    ASSERT_EQ(EphDownloadDetectSatellites(nullptr, data_, 0), 0);
    EXPECT_EQ(Published(), atFive) << "block 5 does not";

    // A set with an entry but no SNR is treated like an empty one and gives -3.
    detected = {Found(9, 0.0f)};
    EXPECT_EQ(EphDownloadDetectSatellites(nullptr, data_, 0), -3);
    EXPECT_EQ(EphDownloadDetectSatellites(nullptr, data_, -22), -22);
}

TEST_F(EphDownloadResultsTest, NavigationAndPreSyncDetections)
{
    FmSnapRequest& r = data_->snapRequest;
    r.blockLength = 512;
    r.snapLength = 1024;
    VlAwtStateOf(data_)->blockIndex = 2;
    detected = {Found(4, 28.0f)};
    EXPECT_EQ(EphDownloadDetectSatellitesForNavSolution(nullptr, data_, 0), 0);
    // The block index still stands at 2, yet the pre-sync form must ask for block 0 and take its
    // duration from the snap length of 1024 ms.
    r.blockLength = 0;
    EXPECT_EQ(PerformPreSyncSnapDetectSatellites(nullptr, data_, 0), 0);
    ASSERT_EQ(detections.size(), 2u);
    EXPECT_EQ(detections[0].block, 2u);
    EXPECT_EQ(detections[0].navigation, 1);
    EXPECT_EQ(detections[1].block, 0u);
    EXPECT_EQ(detections[1].ms, 1024) << "the single capture whole";
    detected.clear();
    EXPECT_EQ(PerformPreSyncSnapDetectSatellites(nullptr, data_, 0), -3);
}

TEST_F(EphDownloadResultsTest, SearchFindsJoinAndUnlistedPredictionsLeave)
{
    List(2, 30.0f);
    AgpsAiding& predicted = data_->snapRequest.aiding;
    // Only PRN 2 of these is in the download list. PRN 6 joins through the search's find, so 4 and
    // 8 are the ones that must leave.
    for (uint8_t prn : {2, 4, 6, 8}) predicted.entries[predicted.count++].prn = prn;
    VlAutonomousVerifyState& v = *VlAutonomousVerifyOf(data_);
    v.additionResults = SetOf({6}, 900);
    // PRN 8 is in the search's results without being found. It must neither join the list nor have
    // subframes requested, and its prediction goes as well.
    SVDataCoarse searched = Found(8, 0.0f);
    searched.status = 2;  // searched, not found
    v.additionResults.measurements[v.additionResults.count++] = searched;

    // While the job is running its results may be half written, so the handler returns 0 and
    // leaves the lists for a later call.
    v.job.header.state = VL_JOB_STATE_RUNNING;
    ASSERT_EQ(ProcessNcfixSFResults(nullptr, data_, 0), 0);
    EXPECT_EQ(predicted.count, 4) << "untouched while the job writes its results";

    v.job.header.state = VL_JOB_STATE_FREE;
    // The free case goes through the LTE handler, which is held to the same list, prediction and
    // subframe results.
    ASSERT_EQ(LteProcessResults(nullptr, data_, 0), 0);
    const RawResults& list = VlAutonomousOf(data_)->download.list;
    ASSERT_EQ(list.count, 2);
    EXPECT_EQ(list.measurements[1].prn, 6);
    // [2 4 6 8] without 4 and 8: the hole at 4 takes the (emptied) last, then 6.
    ASSERT_EQ(predicted.count, 2);
    EXPECT_EQ(predicted.entries[0].prn, 2);
    EXPECT_EQ(predicted.entries[1].prn, 6);
    for (uint32_t sf = 0; sf < 3; ++sf) {
        EXPECT_NE(data_->subframeRequestMask[sf] & Bit(6), 0u) << sf;
        EXPECT_EQ(data_->subframeRequestMask[sf] & Bit(8), 0u) << sf;
    }
    EXPECT_EQ(ProcessNcfixSFResults(nullptr, data_, -22), -22);
}

}  // namespace
