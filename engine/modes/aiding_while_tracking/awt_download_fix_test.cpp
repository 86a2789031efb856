// The fix during download captures: the bias its fixes accumulate and the
// capture's start they move, the fix quality the short last block borrows,
// the downloading satellites it publishes, the verification block and the
// fallback to the stored position. The navigation answers from a script.
#include "engine/modes/aiding_while_tracking/awt_download_fix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/core/drift_calibration.h"
#include "engine/core/nav_fix_call.h"
#include "engine/modes/aiding_while_tracking/awt_state.h"
#include "engine/modes/aiding_while_tracking/download_channels.h"
#include "engine/modes/selection/mode_test_rig.h"
#include "engine/modes/tracking/tracking_fix.h"
#if defined(SKYTRACE_HAVE_VLBDRV)
#include "platform/vlbdrv/chip_decode.h"
#endif

namespace {

// 299.792448 m of clock bias is one microsecond at the engine's speed of light.
constexpr double kOneMicrosecondOfRange = 299.792448;
constexpr double kEngineDegreesPerRadian = 57.29577957855229;

NavFixRecord gFix{};
int32_t gSolveRc = 0;
RawResults gSolved{};  // the measurements the last solve was given
int32_t ScriptedSolve(VlAgpsData*, FmNavFixState*, FmNavCall* pCall)
{
    gSolved = *pCall->pSet;
    *pCall->pFix = gFix;
    return gSolveRc;
}

const VlModeSeams* Seams()
{
    static const VlModeSeams seams = [] {
        VlModeSeams s = *vl_mode_test::Seams();
        s.checkAndSaveInitialParams = [](VlAgpsData*, uint32_t) -> int32_t { return 0; };
        return s;
    }();
    return &seams;
}

class AwtDownloadFix : public VlModeTest {
protected:
    void SetUp() override
    {
        VlModeTest::SetUp();
        gVlModeSeams = Seams();
        VlAwtStateReset();
        VlDownloadChannelsReset(data_);
        *VlTrackingFixStateOf(data_) = VlTrackingFixState{};
        gFix = NavFixRecord{};
        gFix.status = NAV_FIX_STATUS_VALID;
        gFix.altitude = 100.0;
        gFix.satsUsed = 6;
        for (uint8_t i = 0; i < 6; ++i) gFix.usedPrns[i] = static_cast<uint8_t>(i + 1);
        gFix.hdop = 1.0;
        gFix.pdop = 1.5;
        gSolveRc = 0;
        data_->navFix.solve = ScriptedSolve;
        data_->navFix.navModeWord = 0x2;
        data_->active.deadReckoningPoints = 200;
        data_->strips.downloadingCount = 0;
        FmSnapRequest& r = data_->snapRequest;
        r.snapLength = 5320;
        r.blockLength = 512;
        r.geometry.corr.timeSampleMs = 2;
        r.startStamp = VlHardwareTimeRef{.ticks = 50, .week = 2300, .seconds = 1000, .nanoseconds = 5000};
        data_->engineTime = r.startStamp;
        VlModeRecordOf(data_)->track.requestIntegrationMs = 512;
        Sky(6);
    }
    void TearDown() override
    {
        VlAwtStateReset();
        VlModeTest::TearDown();
    }
    void Sky(uint16_t count)
    {
        data_->currentResults = RawResults{};
        for (uint16_t i = 0; i < count; ++i) {
            SVDataCoarse& m = data_->currentResults.measurements[i];
            m.prn = static_cast<uint8_t>(i + 1);
            m.snr = 40.0f;
            m.doppler = 500.0f * static_cast<float>(i + 1);
        }
        data_->currentResults.count = count;
    }
    int32_t FixOnBlock(uint16_t block)
    {
        VlAwtStateOf(data_)->blockIndex = block;
        return vlawt::NavSolution(nullptr, data_, 0);
    }
};

TEST_F(AwtDownloadFix, EachFixMovesTheCaptureAndAddsItsBias)
{
    gFix.clockBias = kOneMicrosecondOfRange;
    ASSERT_GE(FixOnBlock(0), 0);
    EXPECT_EQ(data_->snapRequest.startStamp.nanoseconds, 4000u);  // 5000 ns less the 1000 ns bias
    EXPECT_EQ(VlAwtStateOf(data_)->captureBiasNs, 1000);
    gFix.clockBias = 2.0 * kOneMicrosecondOfRange;
    ASSERT_GE(FixOnBlock(2), 0);
    EXPECT_EQ(data_->snapRequest.startStamp.nanoseconds, 2000u);
    EXPECT_EQ(VlAwtStateOf(data_)->captureBiasNs, 3000);
}

// A calibration being collected: each valid block fix adds its own
// satellites to the drift window, not those of the capture before it.
TEST_F(AwtDownloadFix, EachValidFixAddsItsOwnSatellitesToTheDriftWindow)
{
    data_->driftInvalid = 1;
    data_->driftOld = 0;
    data_->driftMinSatsInUse = 400;
    data_->driftMaxSnaps = 140;
    FmDriftUpdateAndSaveResetSatCount(data_);
    data_->service.fixSatCount = 9;  // the single-track fix before the capture
    gFix.satsUsed = 6;
    ASSERT_GE(FixOnBlock(0), 0);
    EXPECT_EQ(data_->service.windowSum, 6u);
    gFix.satsUsed = 8;
    ASSERT_GE(FixOnBlock(2), 0);
    EXPECT_EQ(data_->service.windowSum, 14u);
    EXPECT_EQ(data_->service.windowCount, 2u);
}

// The hot start left its whole drift (1.5 ppm against the setting its
// captures ran on) as the residual; tracking's fixes steered the captures
// since and measure 0.0003 ppm on them. The calibration saved from them
// keeps that residual, and tracking goes on: a 1.5-ppm residual would leave
// it for a hot start.
TEST_F(AwtDownloadFix, TheCalibrationJudgesTheFixesResidualNotTheStartModes)
{
    data_->driftInvalid = 1;
    data_->driftOld = 0;
    data_->driftMinSatsInUse = 14;
    data_->driftMaxSnaps = 140;
    data_->driftMinDiffHotStartPpm = 1.0f;
    FmDriftUpdateAndSaveResetSatCount(data_);
    data_->service.residualDrift = data_->service.residualDriftCopy = 1.5f;
    // Tracking's fixes do not take the clock state into the engine: the fix
    // call's own word asks for it only at a start.
    data_->navFix.navModeWord &= ~0x2u;
    gFix.satsUsed = 7;
    gFix.clockDrift = 0.0003e-6 * FM_NAV_SPEED_OF_LIGHT;
    for (int i = 0; i < 4 && data_->service.calibrationSaved == 0; ++i) EXPECT_GE(FixOnBlock(0), 0) << i;
    ASSERT_EQ(data_->service.calibrationSaved, 1u);
    EXPECT_NEAR(data_->service.savedResidual, 0.0003f, 1e-6f);
}

#if defined(SKYTRACE_HAVE_VLBDRV)
// A block's code phases reach the fix in the capture's frame: the chip's
// replicas run on the crystal and stand behind each later block by the
// programmed drift's share of the time before it (the stand-in's model);
// the set keeps what the block measured.
TEST_F(AwtDownloadFix, TheFixMeasuresBlocksFromWhereTheReplicasRanOn)
{
    struct Case {
        float drift;  // ppm
        uint16_t block;
    };
    for (const Case c : {Case{1.5f, 0}, Case{1.5f, 2}, Case{1.5f, 6}, Case{-2.0f, 4}}) {
        SCOPED_TRACE(testing::Message() << c.drift << " ppm, block " << c.block);
        data_->snapRequest.clockDrift = c.drift;
        data_->snapRequest.agcTimeMs = 20;
        Sky(6);
        for (uint16_t i = 0; i < 6; ++i) data_->currentResults.measurements[i].codePhase = 1.0f + 170.25f * i;
        const RawResults measured = data_->currentResults;
        ASSERT_GE(FixOnBlock(c.block), 0);
        const int startMs = 20 + 512 * c.block;
        const double ticksPerMs = 16368.0 * (1.0 + c.drift * 1e-6);
        for (uint16_t i = 0; i < measured.count; ++i) {
            const double x = measured.measurements[i].codePhase;
            const double ranOn = VlbdrvBlockReplicaChips(x, 32767, 0, startMs, ticksPerMs) - x;
            const double want = std::fmod(x + ranOn + 1023.0, 1023.0);
            EXPECT_NEAR(gSolved.measurements[i].codePhase, want, 2e-3) << i;
            EXPECT_EQ(data_->currentResults.measurements[i].codePhase, x) << i;
        }
    }
}
#endif

TEST_F(AwtDownloadFix, FailedFixAddsNoBias)
{
    gFix.clockBias = kOneMicrosecondOfRange;
    VlModeRecordOf(data_)->track.outputFilterCountdown = 100;  // the output filter stays as it is
    gSolveRc = -1127;
    gFix.status = NAV_FIX_STATUS_NO_FIX;  // rejected by the fix call
    EXPECT_EQ(FixOnBlock(0), -3);  // six measurements, no output filter: the block's fix failed
    EXPECT_EQ(data_->snapRequest.startStamp.nanoseconds, 5000u);
    EXPECT_EQ(VlAwtStateOf(data_)->captureBiasNs, 0);
    EXPECT_EQ(VlModeRecordOf(data_)->loop.lastFixResult, -3);
    Sky(2);
    EXPECT_GE(FixOnBlock(0), 0);  // too few measurements to count as a failure
    VlModeRecordOf(data_)->track.outputFilterActive = 1;
    Sky(6);
    EXPECT_GE(FixOnBlock(0), 0);
}

TEST_F(AwtDownloadFix, ShortLastBlockBorrowsTheFullBlocksQuality)
{
    ASSERT_GE(FixOnBlock(8), 0);  // full block: its quality is kept
    struct Case {
        int16_t sats;
        int16_t expectSats;
        double expectHdop;
    };
    const Case cases[] = {{4, 6, 1.0}, {7, 7, 3.0}, {6, 6, 3.0}};
    for (const Case& c : cases) {
        gFix.satsUsed = c.sats;
        gFix.hdop = 3.0;
        std::memset(gFix.usedPrns, 0, sizeof gFix.usedPrns);
        gFix.usedPrns[0] = 30;
        ASSERT_GE(FixOnBlock(10), 0);
        EXPECT_EQ(data_->currentFix.satsUsed, c.expectSats) << c.sats;
        EXPECT_DOUBLE_EQ(data_->currentFix.hdop, c.expectHdop) << c.sats;
        if (c.expectSats == 6) {
            EXPECT_EQ(data_->currentFix.usedPrns[0], c.sats == 4 ? 1 : 30);
        }
    }
    // The short block's own fix is never kept as the backup.
    EXPECT_EQ(VlAwtStateOf(data_)->fixBackup.satsUsed, 6);
}

TEST_F(AwtDownloadFix, BlockNineIsTheLastBackupAndShortIntegrationTakesNone)
{
    ASSERT_GE(FixOnBlock(9), 0);
    EXPECT_EQ(VlAwtStateOf(data_)->fixBackup.satsUsed, 6);
    VlAwtStateReset();
    VlModeRecordOf(data_)->track.requestIntegrationMs = 300;  // no block is a full one
    ASSERT_GE(FixOnBlock(3), 0);
    EXPECT_EQ(VlAwtStateOf(data_)->fixBackup.satsUsed, 0);
}

TEST_F(AwtDownloadFix, DownloadingSatellitesArePublishedWhenMissed)
{
    struct Case {
        std::vector<FmDownloadingSat> list;
        uint16_t count;  // of the list
        std::vector<uint8_t> appended;
        std::vector<float> snrs;
    };
    const Case cases[] = {
        {{{3, 30}, {12, 25}, {0, 0}, {14, 20}}, 4, {12}, {25.0f}},  // ends at the first PRN 0
        {{{12, 25}, {14, 20}}, 2, {12, 14}, {25.0f, 20.0f}},
        {{{12, 25}, {14, 20}}, 1, {12}, {25.0f}},  // the count bounds the list
        {{}, 0, {}, {}},
    };
    for (const Case& c : cases) {
        Sky(6);
        for (uint32_t i = 0; i < FM_DOWNLOADING_MAX; ++i)
            data_->strips.downloading[i] = i < c.list.size() ? c.list[i] : FmDownloadingSat{};
        data_->strips.downloadingCount = c.count;
        EXPECT_EQ(vlawt::UpdateDownloadingSatsSNR(data_), 0);
        ASSERT_EQ(data_->currentResults.count, 6u + c.appended.size());
        for (size_t i = 0; i < c.appended.size(); ++i) {
            const SVDataCoarse& m = data_->currentResults.measurements[6 + i];
            EXPECT_EQ(m.prn, c.appended[i]);
            EXPECT_EQ(m.status, 0);
            EXPECT_FLOAT_EQ(m.snr, c.snrs[i]);
        }
    }
}

TEST_F(AwtDownloadFix, FullSetTakesNoMoreDownloadingSatellites)
{
    Sky(VL_RAW_RESULTS_MAX);
    data_->strips.downloading[0] = FmDownloadingSat{.prn = 7, .snrClass = 20};
    data_->currentResults.measurements[6].prn = 40;  // PRN 7 is not in the set
    data_->strips.downloadingCount = 1;
    EXPECT_EQ(vlawt::UpdateDownloadingSatsSNR(data_), 0);
    EXPECT_EQ(data_->currentResults.count, VL_RAW_RESULTS_MAX);
}

TEST_F(AwtDownloadFix, VerificationRunsOnBlockTwoOfSubframeTwo)
{
    struct Case {
        uint8_t subframe;
        uint16_t block;
        int32_t expected;
    };
    const Case cases[] = {{1, 2, 1}, {1, 1, 0}, {1, 3, 0}, {0, 2, 0}, {2, 2, 0}, {99, 2, 0}};
    for (const Case& c : cases) {
        VlDownloadChannelsOf(data_)->captureSubframeIndex = c.subframe;
        VlAwtStateOf(data_)->blockIndex = c.block;
        EXPECT_EQ(vlawt::WhileTrackingEphemerisBitsVerificationCond(nullptr, data_, 0, 0), c.expected)
            << int(c.subframe) << " " << c.block;
    }
}

TEST_F(AwtDownloadFix, TooManyFixesWithoutSolutionPublishTheStoredPosition)
{
    data_->active.deadReckoningPoints = 3;
    data_->navFix.deadReckoningCounter = 4;
    data_->initialLatitude = 45.0;
    data_->initialLongitude = -120.0;
    data_->initialAltitude = 321.0;
    ASSERT_GE(FixOnBlock(0), 0);
    const NavFixRecord& fix = data_->currentFix;
    EXPECT_EQ(fix.status, NAV_FIX_STATUS_NO_FIX);
    EXPECT_DOUBLE_EQ(fix.latitude, 45.0 / kEngineDegreesPerRadian);
    EXPECT_DOUBLE_EQ(fix.longitude, -120.0 / kEngineDegreesPerRadian);
    EXPECT_DOUBLE_EQ(fix.altitude, 321.0);
    EXPECT_EQ(fix.satsUsed, 0);
    EXPECT_EQ(fix.usedPrns[0], 0);
}

TEST_F(AwtDownloadFix, BiasCorrectionMovesTheStartBack)
{
    data_->navFix.clockBiasNs = 250000;  // 0.25 ms
    data_->snapRequest.startStamp.nanoseconds = 100000;
    EXPECT_GE(vlawt::BiasCorrection(data_), 0);
    EXPECT_EQ(data_->snapRequest.startStamp.seconds, 999u);
    EXPECT_NEAR(static_cast<double>(data_->snapRequest.startStamp.nanoseconds), 999850000.0, 2.0);
}

}  // namespace
