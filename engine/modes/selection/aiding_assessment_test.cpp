// The aiding assessment against its class and error tables: time classes
// from the calibration and from the system clock, the ephemeris counts,
// the reference position's error estimate and the requests it leads to,
// and the start type decided once.
#include "engine/modes/selection/aiding_assessment.h"

#include <gtest/gtest.h>

#include "engine/core/aiding_adoption.h"
#include "engine/modes/selection/mode_selection.h"
#include "engine/modes/selection/mode_test_rig.h"

namespace {

TEST(TimeAccuracyClass, Boundaries)
{
    struct Case {
        double errorMs;
        uint32_t uncertaintyUs;
        uint32_t timeClass;
    };
    const Case cases[] = {
        {0.0, 1, 0},      {0.0049, 0, 0},    {0.005, 1, 1},   {0.0, 2, 1},   {-0.001, 1, 0},
        {1.4999, 9, 1},   {1.5, 0, 2},       {749.999, 0, 2}, {750.0, 0, 3}, {2000.0, 0, 3},
        {2000.001, 0, 4}, {-2000.001, 0, 4}, {86400.0, 0, 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FmTimeAccuracyClassify(c.errorMs, c.uncertaintyUs), c.timeClass)
            << c.errorMs << " " << c.uncertaintyUs;
    }
    EXPECT_STREQ(kFmTimeAccuracyText[0], "1 MicroSec");
    EXPECT_STREQ(kFmTimeAccuracyText[4], "Unknown");
}

// Seconds count by magnitude: 3600 and -3600 at word 30 both give 3600 x 30 / 100000 = 1.08. The
// base is added after that, so 86400 s gives 25.92 + 5 = 30.92, and zero seconds leave just the
// base even at the largest drift word.
TEST(TimeError, GrowsWithTheSecondsAtTheDriftRate)
{
    struct Case {
        int32_t seconds;
        uint16_t driftWord;
        float base;
        double expected;  // |s| x word / 1e5 + base, worked by hand
    };
    const Case cases[] = {
        {3600, 30, 0.0f, 1.08},    {-3600, 30, 0.0f, 1.08}, {86400, 30, 5.0f, 30.92},
        {100, 30, 750.0f, 750.03}, {0, 65535, 2.0f, 2.0},
    };
    for (const Case& c : cases) {
        // Starts at a value that no row expects, so a call that returned 0 without writing its
        // result would fail the comparison.
        float e = -1.0f;
        EXPECT_EQ(CalcTimeError(c.seconds, c.driftWord, &e, c.base), 0);
        EXPECT_NEAR(e, c.expected, 1e-4) << c.seconds;
    }
}

// Rows stand on both sides of the limits. With three ephemerides 299999 m gives mode 1 and 300000
// m gives 3; with none, 499999 m gives 2 and 500000 m gives 3. A single ephemeris at 1000 m gives
// 3: too few for mode 1, yet not the zero count of the mode 2 rows. Time class 3 gives mode 3 even
// with 0 m and eight ephemerides.
TEST(StartMode, Table)
{
    struct Case {
        uint32_t timeClass;
        uint32_t errorM;
        uint8_t now;
        uint32_t mode;
    };
    const Case cases[] = {
        {2, 299999, 3, 1}, {0, 0, 16, 1}, {2, 300000, 3, 3}, {2, 499999, 0, 2},      {1, 300000, 0, 2},
        {2, 500000, 0, 3}, {3, 0, 8, 3},  {2, 1000, 1, 3},   {2, 0xFFFFFFFFu, 0, 3},
    };
    for (const Case& c : cases) {
        const FmAidingInfo info{.timeAccuracyClass = c.timeClass,
                                .refLocationErrorM = c.errorM,
                                .validEphemerisNow = c.now,
                                .validEphemerisAssisted = 0};
        EXPECT_EQ(FmStartModeDecide(&info), c.mode) << c.timeClass << " " << c.errorM << " " << int(c.now);
    }
}

class AidingAssessment : public VlModeTest {};

TEST_F(AidingAssessment, ClassFromTheCalibrationAndTheHardwareTime)
{
    struct Case {
        uint32_t uncertaintyUs;
        double elapsedS;
        float temperatureErr;  // ppm
        uint32_t timeClass;
    };
    // e = elapsed x (ppm x 100) / 1e5 + uncertainty in whole ms.
    const Case cases[] = {
        {1, 0.0, 0.3f, 0},             // 0 ms
        {2, 0.0, 0.3f, 1},             // the uncertainty keeps it out of class 0
        {1, 1.0, 0.3f, 0},             // 1 x 30 / 1e5 = 0.0003 ms
        {1, 17.0, 0.3f, 1},            // 0.0051 ms
        {1, 100.0, 0.3f, 1},           // 0.03 ms
        {1000, 10000.0, 0.3f, 2},      // 3 + 1 = 4 ms
        {749000, 0.0, 0.3f, 2},        // 749 ms
        {750000, 0.0, 0.3f, 3},        // 750 ms: by the uncertainty alone
        {750000, 7000000.0, 0.3f, 3},  // the drift over the elapsed time is not looked at
        {749000, 7000000.0, 0.3f, 4},  // 749 + 2100 ms
        {2000000, 0.0, 0.3f, 3},       // 2000 ms
        {2010000, 0.0, 0.3f, 4},
    };
    // Below 750000 us the drift is added to the uncertainty: 749 + 7000000 x 30 / 100000 = 2849
    // ms, class 4. At 750000 us the same elapsed time changes nothing and the class stays 3.
    for (const Case& c : cases) {
        Calibrate(2200, 300000, c.uncertaintyUs);
        ReadingAfterCalibration(c.elapsedS);
        data_->tcxoTemperatureErr = c.temperatureErr;
        // Cleared on every pass: a pending time would be adopted and replace the calibration that
        // the row has just set.
        data_->service.pendingTimeSet = 0;
        CheckTimeAccuracy(data_);
        EXPECT_EQ(data_->aidingInfo.timeAccuracyClass, c.timeClass) << c.uncertaintyUs << " " << c.elapsedS;
    }
}

TEST_F(AidingAssessment, WithoutCalibrationTheSystemClockAndRtcDriftDecide)
{
    // An empty calibration sends the check to the other source, the system clock against
    // initialTime.
    data_->calibrationTime = VlHardwareTimeRef{};
    data_->active.rtcPpm = 20;  // word 30
    struct Case {
        int32_t sinceInitialS;
        uint32_t baseMs;
        uint32_t timeClass;
    };
    const Case cases[] = {
        {3600, 0, 1},      // 1.08 ms
        {100000, 0, 2},    // 30 ms
        {100000, 750, 3},  // 780 ms
        {7257600, 0, 4},   // twelve weeks: 2177 ms
    };
    for (const Case& c : cases) {
        // The table runs on the real clock, so the rows keep away from the class limits: 3600 s
        // gives 1.08 ms and class 1 lasts up to 5000 s, which leaves 1400 s for a slow run.
        AgpsTime now{};
        VlTimeSystemGet(&now);
        data_->initialTime = now;
        // Whole weeks come off the week number and the rest goes through VlTimeAddSec, as a plain
        // subtraction could take the seconds below zero early in a week. 7257600 s is 12 weeks
        // with no rest; 100000 s is 0 weeks and 100000 s.
        data_->initialTime.week = static_cast<uint16_t>(now.week - c.sinceInitialS / 604800);
        VlTimeAddSec(&data_->initialTime, -(c.sinceInitialS % 604800));
        // The engine's own uncertainty is the base of the error: 100000 s alone give 30 ms and
        // class 2, with 750 ms on top 780 ms and class 3.
        data_->engineTimeUncertaintyMs = c.baseMs;
        data_->service.pendingTimeSet = 1;  // no time request in this table
        CheckTimeAccuracy(data_);
        EXPECT_EQ(data_->aidingInfo.timeAccuracyClass, c.timeClass) << c.sinceInitialS;
    }
}

TEST_F(AidingAssessment, PendingTimeIsAdoptedButCountsOnlyFromTheNextAssessment)
{
    Calibrate(2200, 300000, 800000);  // 800 ms: class 3
    ReadingAfterCalibration(0.0);
    data_->service.pendingTimeSet = 1;
    data_->service.pendingTime = FmPendingTime{
        .time = AgpsTime{.week = 2200, .seconds = 400000, .nanoseconds = 0}, .uncertainty = 0.01, .receiveMarker = 0};
    EXPECT_EQ(CheckTimeAccuracy(data_), 0);
    // The class was taken from the 800 ms of the old calibration before the pending time replaced
    // it, so the better time shows in the next call.
    EXPECT_EQ(data_->aidingInfo.timeAccuracyClass, 3u);
    EXPECT_EQ(data_->service.pendingTimeSet, 0);
    EXPECT_EQ(data_->calibrationTime.seconds, 400000u);
    EXPECT_EQ(rig_.Find("VlAgpsRequestTime"), nullptr);
}

// The request starts at exactly 2000 ms, a value that the class table still puts in class 3. So a
// class of 3 doesn't tell whether time was asked for.
TEST_F(AidingAssessment, TimeIsAskedForBeyondTwoSecondsWhenNothingIsPending)
{
    struct Case {
        uint32_t uncertaintyUs;
        bool asked;
    };
    const Case cases[] = {{1999000, false}, {2000000, true}, {2010000, true}};
    for (const Case& c : cases) {
        rig_.calls.clear();
        Calibrate(2200, 300000, c.uncertaintyUs);
        data_->service.pendingTimeSet = 0;
        // An unusual result code shows two things at once: that the request ran and that its
        // result is what the check returns.
        rig_.requestRc = -7;
        EXPECT_EQ(CheckTimeAccuracy(data_), c.asked ? -7 : 0);
        EXPECT_EQ(rig_.Find("VlAgpsRequestTime") != nullptr, c.asked);
    }
}

// A satellite counts when its source shares a bit with 0x15, that is 1, 4 or 16. Satellite 25 has
// 8 | 1 and counts through the 1; 7 (8), 31 (0) and 32 (2) drop out. Satellite n goes to bit n - 1
// of the mask.
TEST_F(AidingAssessment, EphemerisCountTakesOnlyEphemerisSources)
{
    Calibrate(2200, 300000, 1);
    ReadingAfterCalibration(0.5);
    Satellites({{3, 1}, {7, 8}, {12, 16}, {20, 4}, {25, 8 | 1}, {31, 0}, {32, 2}});
    EXPECT_EQ(CheckEphemerisAiding(data_, 15, 30), 4);
    // 3, 12, 20 and 25: sources with a bit of 0x15.
    EXPECT_EQ(VlModeRecordOf(data_)->visibleEphemerisSatMask, (1u << 2) | (1u << 11) | (1u << 19) | (1u << 24));
    ASSERT_EQ(rig_.predictionTimes.size(), 1u);
    // The prediction is made for the hardware time plus the 30 s asked for: 300000.5 + 30 =
    // 300030.5. The record below keeps the reading itself, without the 30 s.
    EXPECT_EQ(rig_.predictionTimes[0].seconds, 300030u);
    EXPECT_EQ(rig_.predictionTimes[0].nanoseconds, 500000000u);
    EXPECT_NEAR(rig_.predictionMasks[0], 15.0 * 0.017453292519943295, 1e-12);
    EXPECT_EQ(VlModeRecordOf(data_)->latestHardwareTime.seconds, 300000u);
    // The return value is a count, so a failed reading comes out as 0 and its code is lost;
    // callers can't tell it from an empty sky.
    rig_.hardwareRc = -61;
    EXPECT_EQ(CheckEphemerisAiding(data_, 0, 0), 0);
}

// Metres are cut, not rounded: 100 / 3600 x 1000 ms = 27.7 gives 27. An autonomous position adds
// 100000 m, so 200 km/h over 3600036 ms gives 200002 + 100000, which is past the 300000 m limit
// and leaves no estimate. Exactly 300000 m is still kept. For a position from the future the age
// counts by magnitude.
TEST_F(AidingAssessment, ReferencePositionErrorFromItsAgeAndTheMaximumSpeed)
{
    struct Case {
        uint8_t source;
        int32_t ageMs;
        uint32_t maxSpeedKmh;
        uint8_t ahead;
        uint32_t errorM;
        bool positionAsked;
    };
    // error = km/h / 3600 x ms: 100 km/h for 4500 s is 125 km.
    const Case cases[] = {
        {VLAGPS_POSITION_SOURCE_CONFIG, 4500000, 100, 5, 125000, false},
        {VLAGPS_POSITION_SOURCE_CONFIG, 4500036, 100, 5, 125001, true},
        {VLAGPS_POSITION_SOURCE_LAST, 1000, 100, 5, 27, false},
        {VLAGPS_POSITION_SOURCE_AIDING, 36000, 360, 0, 3600, true},  // no ephemeris ahead
        {VLAGPS_POSITION_SOURCE_AUTONOMOUS, 1000, 100, 5, 100027, false},
        {VLAGPS_POSITION_SOURCE_AUTONOMOUS, 3600036, 200, 5, 0xFFFFFFFFu, true},  // past 300 km: no estimate
        {VLAGPS_POSITION_SOURCE_CONFIG, 10800000, 100, 5, 300000, true},
        {VLAGPS_POSITION_SOURCE_CONFIG, 10800036, 100, 5, 0xFFFFFFFFu, true},
        {VLAGPS_POSITION_SOURCE_CONFIG, 0, 100, 5, 0xFFFFFFFFu, true},  // same instant: no estimate
        {VLAGPS_POSITION_SOURCE_CONFIG, -36000, 100, 5, 1000, false},   // a position from the future
    };
    for (const Case& c : cases) {
        rig_.calls.clear();
        data_->positionSource = c.source;
        data_->maxSpeed = c.maxSpeedKmh;
        // The check reads the count ahead from the summary, so in a full assessment the ephemeris
        // count has to be stored before the position is judged.
        data_->aidingInfo.validEphemerisAssisted = c.ahead;
        // Cleared first, so that finding the flag set below proves that this pass set it.
        data_->stateFlags.fetch_and(~FM_STATE_REFERENCE_LOCATION);
        rig_.reading = VlHardwareTimeRef{.ticks = 5, .week = 2200, .seconds = 400000, .nanoseconds = 0};
        data_->initialPositionTime = AgpsTime{.week = 2200, .seconds = 400000, .nanoseconds = 0};
        // Subtracting the age puts the position before the reading; the row with a negative age
        // puts it 36 s after.
        VlTimeAddMs(&data_->initialPositionTime, -c.ageMs);
        EXPECT_EQ(CheckRefLocation(data_), 0);
        EXPECT_EQ(data_->aidingInfo.refLocationErrorM, c.errorM) << int(c.source) << " " << c.ageMs;
        EXPECT_EQ(rig_.Find("VlAgpsRequestPosition") != nullptr, c.positionAsked) << c.ageMs;
        EXPECT_NE(data_->stateFlags.load() & FM_STATE_REFERENCE_LOCATION, 0u);
        // Asking for a position leaves the source at NONE, which is why the loop sets the source
        // again for each row.
        EXPECT_EQ(data_->positionSource, c.positionAsked ? VLAGPS_POSITION_SOURCE_NONE : c.source);
        // The position is seeded in every row, also when there is no estimate or a new position
        // was asked for.
        EXPECT_NE(rig_.Find("seedPosition"), nullptr);
    }
}

// 100 ns is less than a whole millisecond, and an age of 0 would mean no estimate. It is counted
// as 1 ms instead, which at 3600 km/h gives 1 m.
TEST_F(AidingAssessment, NanosecondsApartCountAsOneMillisecond)
{
    data_->positionSource = VLAGPS_POSITION_SOURCE_CONFIG;
    data_->maxSpeed = 3600;  // 1 m per ms
    data_->aidingInfo.validEphemerisAssisted = 4;
    rig_.reading = VlHardwareTimeRef{.ticks = 5, .week = 2200, .seconds = 400000, .nanoseconds = 200};
    data_->initialPositionTime = AgpsTime{.week = 2200, .seconds = 400000, .nanoseconds = 100};
    EXPECT_EQ(CheckRefLocation(data_), 0);
    EXPECT_EQ(data_->aidingInfo.refLocationErrorM, 1u);
}

TEST_F(AidingAssessment, ReferenceLocationWithoutSourceOrReadingKeepsItsError)
{
    // A marker value: it survives each of the three calls below, with no source, with a failed
    // reading and with a lost time base.
    data_->aidingInfo.refLocationErrorM = 4321;
    data_->aidingInfo.validEphemerisAssisted = 3;
    data_->positionSource = VLAGPS_POSITION_SOURCE_NONE;
    EXPECT_EQ(CheckRefLocation(data_), 0);
    EXPECT_EQ(data_->aidingInfo.refLocationErrorM, 4321u);
    EXPECT_EQ(rig_.Find("seedPosition"), nullptr);
    data_->positionSource = VLAGPS_POSITION_SOURCE_CONFIG;
    rig_.hardwareRc = -4107;
    EXPECT_EQ(CheckRefLocation(data_), -4107);
    EXPECT_EQ(data_->aidingInfo.refLocationErrorM, 4321u);
    rig_.hardwareRc = -61;
    // The earlier calls may have set the flag, so it is cleared before checking that a lost time
    // base doesn't set it.
    data_->stateFlags.fetch_and(~FM_STATE_REFERENCE_LOCATION);
    EXPECT_EQ(CheckRefLocation(data_), -61);
    EXPECT_EQ(data_->stateFlags.load() & FM_STATE_REFERENCE_LOCATION, 0u);
}

// supl_location is a one-time mark: the first call writes 500 m and sets it back to 0, so the
// second call leaves the error as it finds it, although there is still no position source.
TEST_F(AidingAssessment, SuplLocationOverridesTheErrorOnce)
{
    data_->positionSource = VLAGPS_POSITION_SOURCE_NONE;
    data_->aidingInfo.refLocationErrorM = 0xFFFFFFFFu;
    supl_location = 1;
    rig_.requestRc = 0;
    EXPECT_EQ(CheckRefLocation(data_), 0);
    EXPECT_EQ(data_->aidingInfo.refLocationErrorM, 500u);
    EXPECT_EQ(supl_location, 0);
    data_->aidingInfo.refLocationErrorM = 0xFFFFFFFFu;
    EXPECT_EQ(CheckRefLocation(data_), 0);
    EXPECT_EQ(data_->aidingInfo.refLocationErrorM, 0xFFFFFFFFu);
}

TEST_F(AidingAssessment, AFailedPositionRequestIsTheAssessmentsResult)
{
    Calibrate(2200, 300000, 1);
    ReadingAfterCalibration(0.0);
    // No satellites means a count of 0 ahead, which is enough to make the position check ask for a
    // position and so meet the failing request.
    Satellites({});
    data_->positionSource = VLAGPS_POSITION_SOURCE_CONFIG;
    rig_.requestRc = -9;
    EXPECT_EQ(UpdateAidingInfo(nullptr, data_, 0), -9);
    EXPECT_EQ(data_->aidingInfo.validEphemerisNow, 0);
}

TEST_F(AidingAssessment, FullAssessmentFillsTheSummaryAndDecidesStartModeOnce)
{
    Calibrate(2200, 300000, 1);
    ReadingAfterCalibration(0.0);
    // Satellite 4 has source 8, which isn't an ephemeris bit, so three of the four count. With
    // class 0 and 36000 ms x 100 / 3600 = 1000 m this leads to mode 1.
    Satellites({{1, 1}, {2, 1}, {3, 16}, {4, 8}});
    data_->positionSource = VLAGPS_POSITION_SOURCE_LAST;
    data_->maxSpeed = 100;
    data_->initialPositionTime = AgpsTime{.week = 2200, .seconds = 299964, .nanoseconds = 0};  // 36 s: 1000 m
    data_->agpsElevationLimitDeg[0] = 5;
    data_->startMode = 0;
    EXPECT_EQ(UpdateAidingInfo(nullptr, data_, 0), 0);
    EXPECT_EQ(data_->aidingInfo.timeAccuracyClass, 0u);
    EXPECT_EQ(data_->aidingInfo.validEphemerisNow, 3);
    EXPECT_EQ(data_->aidingInfo.validEphemerisAssisted, 3);
    EXPECT_EQ(data_->aidingInfo.refLocationErrorM, 1000u);
    EXPECT_EQ(data_->startMode, 1u);
    // Two predictions per assessment: the first for now with no elevation mask, the second 30 s
    // ahead with the configured 5 degrees, handed over in radians.
    ASSERT_EQ(rig_.predictionMasks.size(), 2u);
    EXPECT_EQ(rig_.predictionMasks[0], 0.0);
    EXPECT_NEAR(rig_.predictionMasks[1], 5.0 * 0.017453292519943295, 1e-12);
    EXPECT_EQ(rig_.predictionTimes[1].seconds, 300030u);
    // A worse summary later leaves the first decision.
    Satellites({});
    // With no satellites the summary has changed, but startMode is no longer 0 and so isn't
    // decided again.
    EXPECT_EQ(UpdateAidingInfo(nullptr, data_, 0), 0);
    EXPECT_EQ(data_->startMode, 1u);
    // Cancelled: nothing runs.
    rig_.predictionTimes.clear();
    EXPECT_EQ(UpdateAidingInfo(nullptr, data_, -22), -22);
    // The mode's own cancel flag has the same effect as an incoming -22, even when the previous
    // result is 0.
    data_->modeCancel = 1;
    EXPECT_EQ(UpdateAidingInfo(nullptr, data_, 0), -22);
    EXPECT_TRUE(rig_.predictionTimes.empty());
}

TEST_F(AidingAssessment, LostTimeBaseEndsTheAssessmentWithItsCode)
{
    Calibrate(2200, 300000, 1);
    rig_.hardwareRc = -61;
    data_->positionSource = VLAGPS_POSITION_SOURCE_CONFIG;
    data_->service.pendingTimeSet = 0;
    EXPECT_EQ(UpdateAidingInfo(nullptr, data_, 0), -61);
    // StartMode is decided although the assessment ended with an error, so a failed check doesn't
    // leave it at 0.
    EXPECT_NE(data_->startMode, 0u);
}

}  // namespace
