// These tests drive the simulated chip, which the phone's build lacks.
#if defined(SKYTRACE_HAVE_VLBDRV)
#include "engine/core/drift_calibration.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/core/mode_exits.h"
#include "engine/core/property_tree.h"
#include "engine/core/snap_test_rig.h"

namespace {

constexpr uint32_t kDay = 86400;
constexpr double kLightSpeed = 299792458.0;  // m/s

class DriftCalibration : public FmRecordTest {
protected:
    void SetUp() override
    {
        FmRecordTest::SetUp();
        FmDriftResetForTest();
        // the defaults of the drift settings
        data_->driftMinSatsInUse = 400;
        data_->driftMaxSnaps = 140;
        data_->driftMinDiffToSaveHz = 50;
        data_->driftMinDiffHotStartPpm = 1.0f;
        data_->driftExpirationPeriod = 5443200;
        data_->tcxoAgeingErr = 2.0f;
        data_->tcxoProductionErr = 2.0f;
        data_->tcxoTemperatureErr = 0.3f;
        data_->driftFilePresent = 1;
        gFmExitToAutonomous = [](VlAgpsData*) -> int32_t {
            exits_++;
            return 0;
        };
        exits_ = 0;
    }
    void TearDown() override
    {
        gFmExitToAutonomous = ExitToAutonomous;
        FmRecordTest::TearDown();
    }
    AgpsTime Now()
    {
        AgpsTime t{};
        VlTimeSystemGet(&t);
        return t;
    }
    // One valid tracking fix whose receiver clock drifts by fixDriftPpm.
    uint8_t Fix(double fixDriftPpm, uint8_t satellites)
    {
        data_->service.residualDrift = static_cast<float>(fixDriftPpm - data_->snapRequest.clockDrift);
        data_->service.fixSatCount = satellites;
        uint8_t stay = 1;
        EXPECT_EQ(FmDriftCalibration(Data(), &stay), 0);
        return stay;
    }
    static inline int exits_ = 0;
};

TEST(DriftHooks, LeavingToTheAutonomousStartIsTheModeExit)
{
    EXPECT_EQ(gFmExitToAutonomous, &ExitToAutonomous);
}

}  // namespace

TEST_F(DriftCalibration, ValidityByTheAgeOfTheCalibration)
{
    struct Case {
        const char* name;
        uint8_t exists;
        int64_t ageSeconds;
        uint8_t valid;
        uint8_t invalid;
        uint8_t recalibrate;
    };
    const Case cases[] = {
        {"none", 0, 0, 0, 0, 0},
        {"a day", 1, kDay, 1, 0, 0},
        {"30 days", 1, 30 * kDay, 1, 0, 1},
        {"64 days", 1, 64 * kDay, 0, 1, 1},
        {"in the future", 1, -100, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        data_->driftFilePresent = c.exists;
        data_->driftInvalid = 0;
        data_->driftOld = 0;
        const AgpsTime t{2200, 300000, 0};
        data_->driftTime = t;
        VlTimeAdd(&data_->driftTime, static_cast<double>(-c.ageSeconds));
        uint8_t valid = 9;
        ASSERT_EQ(DriftValid(Data(), &valid, &t), 0);
        EXPECT_EQ(valid, c.valid);
        EXPECT_EQ(data_->driftInvalid, c.invalid);
        EXPECT_EQ(data_->driftOld, c.recalibrate);
    }
}

TEST_F(DriftCalibration, StartUpCheckSendsAnOldCalibrationToTheAutonomousStart)
{
    data_->driftTime = Now();
    EXPECT_EQ(CheckDriftCalibrationCondition(Data()), 0);
    EXPECT_EQ(exits_, 0);
    VlTimeAdd(&data_->driftTime, -64.0 * kDay);
    EXPECT_EQ(CheckDriftCalibrationCondition(Data()), -3);
    EXPECT_EQ(data_->driftInvalid, 1);
    EXPECT_EQ(exits_, 1);
    data_->driftFilePresent = 0;
    EXPECT_EQ(CheckDriftCalibrationCondition(Data()), 0);
    EXPECT_EQ(exits_, 2);
}

TEST_F(DriftCalibration, ResidualChangeThatStartsARecalibration)
{
    struct Case {
        float change;  // ppm
        uint8_t starts;
    };
    // 50 Hz at L1 is 0.031738 ppm
    for (const Case c : {Case{0.0318f, 1}, Case{0.0317f, 0}, Case{-0.0318f, 1}}) {
        data_->driftOld = 0;
        data_->service.savedResidual = 0.2f;
        data_->service.windowSum = 0;
        Fix(data_->active.tcxoDriftPpm + 0.2 + c.change, 5);
        EXPECT_EQ(data_->driftOld, c.starts) << c.change;
    }
}

// Window 140, 3 satellites a fix: the trigger fix and 133 more are collected
// (sum 402), the 135th fix saves.
TEST_F(DriftCalibration, WindowCollectsUntilTheSatelliteSumThenSaves)
{
    data_->driftInvalid = 1;
    for (int i = 0; i < 134; ++i) Fix(0.3, 3);
    EXPECT_EQ(data_->service.windowSum, 402u);
    EXPECT_EQ(data_->service.calibrationSaved, 0u);
    Fix(0.3, 3);
    EXPECT_EQ(data_->service.calibrationSaved, 1u);
    EXPECT_EQ(data_->driftOld, 0);
    EXPECT_EQ(data_->driftInvalid, 0);
    EXPECT_NE(data_->maintenanceFlags.load() & FM_MAINTENANCE_SAVE_DRIFT, 0u);
    EXPECT_EQ(FmRecorded().statuses.back(), "DriftSave");
}

// Tracking steers the captures' drift fix by fix; what a restart reads back
// must be that drift, not the setting the engine started from, nor that plus
// a residual a start mode left whole (0.3 + 0.3 saved a drift twice the
// receiver's).
TEST_F(DriftCalibration, TheSavedCalibrationIsTheDriftTheFixesSteeredTheCapturesTo)
{
    data_->configured.tcxoDriftPpm = 0.0f;
    data_->active.tcxoDriftPpm = 0.0f;
    data_->snapRequest.clockDrift = 0.30f;
    data_->driftInvalid = 1;
    data_->driftOld = 1;  // a calibration under way with its window full
    data_->service.windowSum = 400;
    data_->service.residualDrift = 0.30f;  // the hot start's fix, whole
    data_->service.fixSatCount = 7;
    uint8_t stay = 1;
    ASSERT_EQ(FmDriftCalibration(Data(), &stay), 0);
    ASSERT_EQ(data_->service.calibrationSaved, 1u);
    VlVariant v{};
    ASSERT_GE(VlApiGpsPropertyGet(Data(), "CONFIG/HARDWARE/TCXO/CALIBRATION/INITIAL-DRIFT", &v), 0);
    EXPECT_NEAR(v.value.f32, 0.30f, 1e-6f);  // float sums of two decimals
}

TEST_F(DriftCalibration, FullWindowSlidesOverItsOldestSamples)
{
    data_->driftMaxSnaps = 4;
    for (uint8_t n : {1, 2, 3, 4, 5, 6}) {
        data_->service.fixSatCount = n;
        DriftValidate(Data());
    }
    // the fifth sample made the window full without subtracting; the sixth
    // replaced the second
    EXPECT_EQ(data_->service.windowSum, 1u + 2 + 3 + 4 + 5 + 6 - 2);
    FmDriftUpdateAndSaveResetSatCount(Data());
    EXPECT_EQ(data_->service.windowSum, 0u);
    EXPECT_EQ(data_->service.windowFull, 0);
}

// Fixes whose clock drifts by +0.8 ppm (239.8 m/s), with +-0.01 ppm of noise:
// the saved calibration lands within the 50 Hz (0.0317 ppm) the engine
// tolerates, and the next fixes do not start another one.
TEST_F(DriftCalibration, FixesDriftingEightTenthsPpmCalibrateTheDrift)
{
    data_->active.tcxoDriftPpm = 0.001f;
    data_->snapRequest.clockDrift = 0.8f;  // where the fixes steered the captures
    data_->driftInvalid = 1;
    const double driftMps = 0.8e-6 * kLightSpeed;
    int fixes = 0;
    while (data_->service.calibrationSaved == 0 && fixes < 1000) {
        const double noise = 0.01 * std::sin(fixes * 1.7);
        const uint8_t stay = Fix(driftMps / kLightSpeed * 1e6 + noise, 7);
        EXPECT_EQ(stay, 1);  // 0.8 ppm stays below the hot-start limit
        ++fixes;
    }
    ASSERT_EQ(data_->service.calibrationSaved, 1u);
    EXPECT_EQ(fixes, 59);  // 58 fixes of 7 satellites pass 400, the 59th saves
    EXPECT_NEAR(data_->calibratedDrift, 0.8, 0.0317);
    data_->service.calibrationSaved = 0;
    for (int i = 0; i < 20; ++i) Fix(0.8 + 0.01 * std::sin(i * 0.9), 7);
    EXPECT_EQ(data_->driftOld, 0);
    EXPECT_EQ(data_->service.calibrationSaved, 0u);
}

TEST_F(DriftCalibration, LargeResidualLeavesTrackingForAHotStart)
{
    data_->driftInvalid = 1;
    data_->driftMinSatsInUse = 7;
    Fix(1.3, 7);
    EXPECT_EQ(Fix(1.3, 7), 0);
}

TEST_F(DriftCalibration, ErrorLimits)
{
    const AgpsTime t{2200, 300000, 0};
    float limit = 0;
    data_->driftFilePresent = 0;
    ASSERT_EQ(VlApiGpsDriftErrLimitGet(Data(), &limit, t), 0);
    EXPECT_FLOAT_EQ(limit, 4.3f);
    data_->driftFilePresent = 1;
    data_->driftInvalid = 1;
    data_->driftTime = AgpsTime{};
    VlApiGpsDriftErrLimitGet(Data(), &limit, t);
    EXPECT_FLOAT_EQ(limit, 4.3f);
    data_->driftTime = t;
    VlTimeAdd(&data_->driftTime, -64.0 * kDay);
    VlApiGpsDriftErrLimitGet(Data(), &limit, t);
    EXPECT_NEAR(limit, 2.0 * 64 * kDay / 31449600.0, 1e-6);
    data_->driftTime = t;
    VlApiGpsDriftErrLimitGet(Data(), &limit, t);
    EXPECT_EQ(limit, 0.0f);
    data_->driftInvalid = 0;
    VlTimeAdd(&data_->driftTime, 10.0);
    VlApiGpsDriftErrLimitGet(Data(), &limit, t);
    EXPECT_FLOAT_EQ(limit, 2.0f);
    EXPECT_EQ(data_->driftInvalid, 1);
    EXPECT_EQ(VlApiGpsDriftErrLimitGet(nullptr, &limit, t), -1);
}

TEST(DriftSpan, LimitToAnOddNumberOfDopplerBins)
{
    struct Case {
        float limit;
        int8_t span;
    };
    for (const Case c : {Case{2.0f, 19}, Case{0.0f, 13}, Case{4.3f, 25}, Case{0.7f, 15}}) {
        // span = 2 * trunc(1.5 x + 7) - 1
        EXPECT_EQ(DriftErrorLimitToDopplerSpan(c.limit), c.span) << c.limit;
    }
}
#endif  // SKYTRACE_HAVE_VLBDRV
