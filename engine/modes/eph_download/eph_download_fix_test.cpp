// Bounds and first-fix decisions of the ephemeris-download handlers: the
// 900-s download limit (with the start kept, reset when the hardware time
// goes back), the first-fix guards on decoded satellites, history and the
// 6-s retry, and the initial position's DOP, history and try-count rules.
#include "engine/modes/eph_download/eph_download_fix.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/eph_download/eph_download_list.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/runtime/history.h"

namespace {

constexpr uint16_t kWeek = 2400;
constexpr uint32_t kStartSecond = 400000;

// PRN 1 is bit 0 and PRN 32 bit 31; other values would shift out of range.
uint32_t Bit(uint8_t prn)
{
    return 1u << (prn - 1);
}

// Gives each test a settable hardware time and, on request, a measurement history of its own. The
// fixture owns history_, while saved_ only remembers the record's former history so that it can be
// put back.
class EphDownloadFixTest : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        VlAutonomousReset();
        VlEphDownloadReset();
        // Works as a marker: the tests expect 4 here after the fall back to the autonomous start
        // and 1 as long as it has not happened.
        data_->aidingInfo.timeAccuracyClass = 1;
        Now(0.0);
    }
    void TearDown() override
    {
        // The record gets its former history back before the test's own is destroyed, so it never
        // points at a freed one.
        if (data_->measureHistory == history_ && history_ != nullptr) data_->measureHistory = saved_;
        if (history_ != nullptr) VlHistoryDestroy(&history_);
        VlEphDownloadReset();
        VlAutonomousReset();
        VlModeTest::TearDown();
    }
    // The hardware reads the start plus seconds.
    void Now(double seconds)
    {
        AgpsTime t{.week = kWeek, .seconds = kStartSecond, .nanoseconds = 0};
        VlTimeAdd(&t, seconds);
        rig_.reading =
            VlHardwareTimeRef{.ticks = 9, .week = t.week, .seconds = t.seconds, .nanoseconds = t.nanoseconds};
    }
    // A history of n sets, each holding the PRNs.
    void History(uint32_t n, std::initializer_list<uint8_t> prns)
    {
        // A second call in one test must be preceded by restoring saved_; otherwise the first test
        // history would be remembered as the former one.
        saved_ = data_->measureHistory;
        // Room for 8 sets, more than the 5 the largest case pushes.
        ASSERT_EQ(VlHistoryCreate(&history_, sizeof(RawResults), 8), 0);
        for (uint32_t k = 0; k < n; ++k) {
            RawResults s{};
            for (uint8_t prn : prns) s.measurements[s.count++].prn = prn;
            ASSERT_EQ(VlHistoryPush(history_, &s, sizeof s), 0);
        }
        data_->measureHistory = history_;
    }
    VlEphDownloadState& S() { return *VlEphDownloadOf(data_); }
    VlHistory* history_ = nullptr;
    VlHistory* saved_ = nullptr;
};

TEST_F(EphDownloadFixTest, DownloadFallsBackToTheAutonomousStartAfter900Seconds)
{
    struct Step {
        double nowS;  // from the first call
        int32_t rc;
        double startS;  // kept start afterwards
    };
    // The steps build on each other through the kept start. Once the clock reads -5, 894 is an age
    // of 899 s and still within, and 895 is exactly 900 s and ends the download.
    const Step steps[] = {
        {0.0, 0, 0.0},                          // the start is taken
        {450.0, 0, 0.0},                        // kept
        {899.999, 0, 0.0},                      // still within
        {-5.0, 0, -5.0},                        // the hardware time went back: counted again from now
        {894.0, 0, -5.0},  {895.0, -22, -5.0},  // 900 s after the new start
    };
    for (const Step& s : steps) {
        Now(s.nowS);
        EXPECT_EQ(CheckEphDownloadDuration(nullptr, data_, 0), s.rc) << s.nowS;
        AgpsTime start{.week = kWeek, .seconds = kStartSecond, .nanoseconds = 0};
        VlTimeAdd(&start, s.startS);
        EXPECT_EQ(S().downloadStart.seconds, start.seconds) << s.nowS;
        EXPECT_EQ(data_->aidingInfo.timeAccuracyClass, s.rc < 0 ? 4 : 1) << s.nowS;
    }
}

TEST_F(EphDownloadFixTest, DurationCheckPassesTimeFailuresAndCancels)
{
    EXPECT_EQ(CheckEphDownloadDuration(nullptr, data_, -22), -22);
    EXPECT_EQ(CheckEphDownloadDuration(nullptr, nullptr, 0), -1);
    // A failed time reading must come back with its own code, not as a cancel.
    rig_.hardwareRc = -4107;
    EXPECT_EQ(CheckEphDownloadDuration(nullptr, data_, 0), -4107);
    EXPECT_FALSE(VlAutonomousTimeSet(S().downloadStart)) << "no start without the time";
    rig_.hardwareRc = 0;
    // The time can be read again here, so the -22 comes from the cancel flag alone.
    data_->modeCancel = 1;
    EXPECT_EQ(CheckEphDownloadDuration(nullptr, data_, 0), -22);
}

TEST_F(EphDownloadFixTest, FirstFixWaitsForDecodedSatellitesAndHistory)
{
    struct Case {
        const char* what;
        uint32_t decoded;
        uint32_t sets;
        std::initializer_list<uint8_t> prns;
        int32_t sync;
    };
    const uint32_t d3 = Bit(1) | Bit(2) | Bit(3);
    // PRN 9 is in the sets but not decoded, so it must not count. In the last case each of the
    // five sets therefore holds only two usable satellites, and more sets do not make up for that.
    const Case cases[] = {
        {"three decoded, three sets of them", d3, 3, {1, 2, 3, 9}, 1},
        {"two decoded", Bit(1) | Bit(2), 3, {1, 2, 3}, 0},
        {"two sets only", d3, 2, {1, 2, 3}, 0},
        {"sets with two decoded each", d3, 5, {1, 2, 9}, 0},
    };
    for (const Case& c : cases) {
        // Forgets the last attempt as well; the time stands still in this test, and the 6-s retry
        // could otherwise be the reason for a 0.
        VlEphDownloadReset();
        if (history_ != nullptr) {
            // Put back first, as History would save the pointer to the destroyed history.
            data_->measureHistory = saved_;
            VlHistoryDestroy(&history_);
        }
        History(c.sets, c.prns);
        VlAutonomousOf(data_)->ephemerisDecodedMask = c.decoded;
        // Asked first because this guard records no attempt; the download goes on exactly when the
        // fix is not possible.
        EXPECT_EQ(DownloadDataCond(nullptr, data_, 0, 0), 1 - c.sync) << c.what;
        EXPECT_EQ(SyncSMCond(nullptr, data_, 0, 0), c.sync) << c.what;
    }
}

TEST_F(EphDownloadFixTest, FirstFixAttemptsAreSixSecondsApart)
{
    History(3, {4, 5, 6});
    VlAutonomousOf(data_)->ephemerisDecodedMask = Bit(4) | Bit(5) | Bit(6);
    EXPECT_EQ(SyncSMCond(nullptr, data_, 0, 0), 1);
    Now(5.9);
    EXPECT_EQ(SyncSMCond(nullptr, data_, 0, 0), 0);
    // Admitted 6.0 s after the first attempt, which also shows that the refusal at 5.9 was not
    // kept as one.
    Now(6.0);
    EXPECT_EQ(SyncSMCond(nullptr, data_, 0, 0), 1);
    // Only 5 s after the attempt at 6.0, though 11 s after the first.
    Now(11.0);
    EXPECT_EQ(SyncSMCond(nullptr, data_, 0, 0), 0) << "counted from the last admitted attempt";
    rig_.hardwareRc = -4107;
    // 24 s after the last attempt the retry time is long over, so only the failed reading can
    // refuse.
    Now(30.0);
    EXPECT_EQ(SyncSMCond(nullptr, data_, 0, 0), 0) << "no attempt without the time";
}

TEST_F(EphDownloadFixTest, InitialPositionNeedsMoreHistoryWithAPoorDop)
{
    struct Case {
        double dops[3];
        uint32_t needed;
    };
    // The limit of 10 itself counts as poor, one poor value of the three is enough wherever it
    // stands, and a NaN is treated as poor.
    const Case cases[] = {
        {{2.0, 1.5, 1.8}, 16},  {{9.99, 9.99, 9.99}, 16}, {{10.0, 3.0, 3.0}, 20},
        {{3.0, 10.0, 3.0}, 20}, {{3.0, 3.0, 25.0}, 20},   {{NAN, 1.0, 1.0}, 20},
    };
    for (const Case& c : cases) EXPECT_EQ(EphInitialPositionHistoryNeeded(c.dops), c.needed) << c.dops[0];
}

TEST_F(EphDownloadFixTest, InitialPositionGivesUpAfterSixTries)
{
    const double good[3] = {2.0, 1.2, 1.6};
    const double poor[3] = {12.0, 4.0, 6.0};
    struct Try {
        int32_t solve;
        const double* dops;
        uint32_t history;
        int32_t rc;
    };
    // The good DOPs need 16 sets and the poor ones 20, so 19 is one short. The three failures
    // before the accepted row must not count towards the later ones, or -22 would come after three
    // more failures and not on the seventh.
    const Try tries[] = {
        {-3, good, 30, -3},   // 1: not solved
        {0, good, 15, -3},    // 2: history short
        {0, poor, 19, -3},    // 3: short for a poor DOP
        {0, poor, 20, 0},     // accepted: the count starts again
        {-3, good, 30, -3},   // 1
        {-3, good, 30, -3},   // 2
        {-3, good, 30, -3},   // 3
        {-3, good, 30, -3},   // 4
        {-3, good, 30, -3},   // 5
        {0, good, 2, -3},     // 6
        {-3, good, 30, -22},  // 7: more than 6 tries
    };
    int i = 0;
    for (const Try& t : tries) {
        EXPECT_EQ(CalcInitialPositionDecide(data_, t.solve, t.dops, t.history), t.rc) << "try " << i;
        EXPECT_EQ(data_->aidingInfo.timeAccuracyClass, t.rc == -22 ? 4 : 1) << "try " << i;
        ++i;
    }
    // 16 sets are just enough with good DOPs.
    EXPECT_EQ(CalcInitialPositionDecide(data_, 0, good, 16), 0) << "a new count after the fallback";
}

}  // namespace
