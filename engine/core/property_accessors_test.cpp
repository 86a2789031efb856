// The special accessors of the property tree, case by case, and the public
// entry points: hardware paths reach the hardware object, path-valued keys
// are refused from a channel and taken from configuration.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/aiding/adm.h"
#include "engine/core/config_files.h"
#include "engine/core/core_test_fixture.h"
#include "engine/core/engine_time.h"
#include "engine/core/property_accessors.h"
#include "engine/core/property_tree.h"
#include "engine/core/subsystem_seams.h"
#include "engine/hardware/hardware.h"
#include "engine/hardware/rf_front_end.h"
#include "engine/runtime/event.h"
#include "engine/runtime/log.h"

namespace {

// Runs property keys against an initialised engine record and checks the fields, flags and calls
// they cause. Three of the engine's outgoing calls (time report, command, time request) are
// replaced by recorders, so a test can see that an accessor made the call without its effects
// taking place.
class SpecialAccessors : public VlCoreEngineTest {
protected:
    void SetUp() override
    {
        VlCoreEngineTest::SetUp();
        ASSERT_EQ(initResult_, 0);
        ASSERT_EQ(VlAgpsSettingsStartCommit(data_), 0);
        // A copy, so that the recorders go into this fixture's own table and the shared one stays
        // as it is.
        seams_ = *VlCoreTestSeams();
        seams_.handleNewTime = RecordTime;
        seams_.handleCommand = RecordCommand;
        seams_.requestTime = RecordRequestTime;
        gVlCoreSeams = &seams_;
        // The counters are static and outlive a test, so they are cleared for each one.
        s_calls = {};
    }
    void TearDown() override
    {
        // gVlCoreSeams points into this object; it is set back before the base class tears down
        // and before the object goes away.
        gVlCoreSeams = VlCoreTestSeams();
        VlCoreEngineTest::TearDown();
    }
    // Hands over the variant exactly as the test built it, for cases that depend on its type or on
    // the precise return code.
    int32_t SetTyped(const char* path, const VlVariant& v) { return VlPropertySet(gVorlane, path, &v, data_); }

    struct Calls {
        int timeReports = 0;
        uint32_t timeKind = 0;
        double uncertainty = 0;
        int commands = 0;
        uint32_t command = 0;
        int timeRequests = 0;
    };
    // Static because the seams are plain function pointers, which carry no object the recorders
    // could write to.
    static Calls s_calls;
    static int32_t RecordTime(VlAgpsData*, uint32_t kind, const AgpsTime*, double uncertainty)
    {
        ++s_calls.timeReports;
        s_calls.timeKind = kind;
        s_calls.uncertainty = uncertainty;
        return 0;
    }
    static int32_t RecordCommand(VlAgpsData*, uint32_t code)
    {
        ++s_calls.commands;
        s_calls.command = code;
        return 0;
    }
    static int32_t RecordRequestTime(VlAgpsData*)
    {
        ++s_calls.timeRequests;
        return 0;
    }
    VlCoreSeams seams_{};
};
SpecialAccessors::Calls SpecialAccessors::s_calls;

TEST_F(SpecialAccessors, InitialPositionIgnoresTinyChangesAndMarksNewDataFromConfig)
{
    ASSERT_EQ(SetText("CONFIG/INITIAL-POSITION/SOURCE", "CONFIG"), 0);
    // Choosing a source can raise the new-data bit itself, so the mask is cleared after that step.
    data_->newDataMask = 0;
    // A change of one millionth counts as none: the call succeeds, but neither the field nor the
    // mask moves.
    ASSERT_EQ(SetText("CONFIG/INITIAL-POSITION/LATITUDE", "0.000001"), 0);
    EXPECT_EQ(data_->initialLatitude, 0.0);
    EXPECT_EQ(data_->newDataMask.load(), 0u);
    // Large enough to be stored, and since the source is CONFIG the setter also raises bit 256.
    ASSERT_EQ(SetText("CONFIG/INITIAL-POSITION/LATITUDE", "0.001"), 0);
    EXPECT_DOUBLE_EQ(data_->initialLatitude, 0.001);
    EXPECT_EQ(data_->newDataMask.load(), 256u);
    // Another source: stored, no new data.
    ASSERT_EQ(SetText("CONFIG/INITIAL-POSITION/SOURCE", "LAST"), 0);
    data_->newDataMask = 0;
    ASSERT_EQ(SetText("CONFIG/INITIAL-POSITION/LONGITUDE", "7.5"), 0);
    EXPECT_DOUBLE_EQ(data_->initialLongitude, 7.5);
    EXPECT_EQ(data_->newDataMask.load(), 0u);
    // The run-time view writes the same fields without the test.
    data_->settingsChanged = 0;
    // Only 0.000001 away from the stored 7.5, a step the configuration key would have dropped, as
    // with the latitude above.
    ASSERT_EQ(SetText("RUN-TIME/LAST-POSITION/LONGITUDE", "7.500001"), 0);
    EXPECT_DOUBLE_EQ(data_->initialLongitude, 7.500001);
    EXPECT_EQ(data_->settingsChanged.load(), 1);
}

TEST_F(SpecialAccessors, PositionSourceByName)
{
    data_->newDataMask = 0;
    // An unknown name gives -9 and leaves both the source and the mask alone.
    EXPECT_EQ(SetTyped("CONFIG/INITIAL-POSITION/SOURCE", VlVariant{VL_VARIANT_TEXT, {.text = "SOMEWHERE"}}), -9);
    EXPECT_EQ(GetText("CONFIG/INITIAL-POSITION/SOURCE"), "NONE");
    EXPECT_EQ(data_->newDataMask.load(), 0u);
    ASSERT_EQ(SetText("CONFIG/INITIAL-POSITION/SOURCE", "AUTONOMOUS"), 0);
    EXPECT_EQ(data_->positionSource, 3);
    EXPECT_EQ(data_->newDataMask.load(), 256u);
    // No name belongs to index 9, so the read ends in the same -9 instead of a text.
    data_->positionSource = 9;
    EXPECT_EQ(GetText("CONFIG/INITIAL-POSITION/SOURCE"), "<-9>");
}

TEST_F(SpecialAccessors, TimeDeltaAppliesARecentSavedTime)
{
    AgpsTime now{};
    ASSERT_EQ(VlTimeSystemGet(&now), 0);
    // The setter judges the delta by the age of initialTime, so a saved time, here one hour old,
    // must be in place first.
    data_->initialTime = now;
    VlTimeDecrementSec(&data_->initialTime, 3600);
    ASSERT_EQ(SetText("CONFIG/INITIAL-TIME/DELTA", "2.5"), 0);
    double bias = 0;
    // The delta becomes the clock bias unchanged, 2.5 s.
    VlTimeClockBiasGet(&bias);
    EXPECT_DOUBLE_EQ(bias, 2.5);
    EXPECT_EQ(GetText("CONFIG/INITIAL-TIME/DELTA"), "2.5");
    EXPECT_EQ(s_calls.timeReports, 1);
    EXPECT_EQ(s_calls.timeKind, 4u);
    // The report takes seconds, so 8 ms arrives as 0.008.
    EXPECT_DOUBLE_EQ(s_calls.uncertainty, 8 / 1000.0);  // RTC-RESOLUTION 8 ms
    EXPECT_EQ(data_->savedStateMissing, 0);
}

// The saved time is the last time the engine knew: its error has grown by
// the clock's 20 ppm over the 1000 s since (20 ms), plus the 8-ms
// resolution, not the 3 s of a clock without history that would refuse
// every fast start.
TEST_F(SpecialAccessors, TimeDeltaCountsTheClocksErrorFromTheSavedTime)
{
    // The real handler replaces the recorder here, because the test reads calibrationUncertainty,
    // which the recorder would leave untouched.
    seams_.handleNewTime = FmHandleNewTimeReport;
    AgpsTime now{};
    ASSERT_EQ(VlTimeSystemGet(&now), 0);
    data_->initialTime = now;
    VlTimeDecrementSec(&data_->initialTime, 1000);
    // A delta of zero is still a valid one and leads to a time report.
    ASSERT_EQ(SetText("CONFIG/INITIAL-TIME/DELTA", "0.0"), 0);
    uint32_t ms = 0;
    ASSERT_EQ(VlTimeOffsetGetMS(&data_->calibrationUncertainty, &ms), 0);
    // Seconds times ppm gives microseconds: 1000 x 20 = 20000, which is 20 ms; with the resolution
    // of 8 ms the result is 28.
    EXPECT_EQ(ms, 1000u * 20u / 1000u + 8u);
}

TEST_F(SpecialAccessors, TimeDeltaClearsASavedTimeOlderThanHalfAYear)
{
    AgpsTime now{};
    ASSERT_EQ(VlTimeSystemGet(&now), 0);
    data_->initialTime = now;
    // 183 days are 15811200 s; the saved time lies ten seconds beyond one second less than that.
    VlTimeDecrementSec(&data_->initialTime, 15811199 + 10);
    ASSERT_EQ(SetText("CONFIG/INITIAL-TIME/DELTA", "2.5"), 0);
    // Starts at a value the clock would not return, so the 0.0 below must really have been read.
    double bias = -1;
    VlTimeClockBiasGet(&bias);
    EXPECT_EQ(bias, 0.0);
    // The old time is wiped as well as ignored, and savedStateMissing records that there is no
    // usable saved state.
    EXPECT_EQ(data_->initialTime.week, 0);
    EXPECT_EQ(data_->initialTime.seconds, 0u);
    EXPECT_EQ(data_->savedStateMissing, 1);
    EXPECT_EQ(s_calls.timeReports, 0);
}

TEST_F(SpecialAccessors, TimeDeltaTreatsAFutureOrMissingTimeAsTooOld)
{
    AgpsTime now{};
    ASSERT_EQ(VlTimeSystemGet(&now), 0);
    data_->initialTime = now;
    // Ten minutes ahead of the clock: such a time has no sensible age and takes the same way as
    // one that is too old.
    VlTimeAddSec(&data_->initialTime, 600);
    ASSERT_EQ(SetText("CONFIG/INITIAL-TIME/DELTA", "1.0"), 0);
    EXPECT_EQ(data_->savedStateMissing, 1);
    EXPECT_EQ(s_calls.timeReports, 0);
}

TEST_F(SpecialAccessors, TimeDeltaIsIgnoredWithAnImplausibleRtcDrift)
{
    // Setting the configured copy is enough; the setter looks there without waiting for
    // FmUpdateSettings.
    data_->configured.rtcPpm = 0;
    ASSERT_EQ(SetText("CONFIG/INITIAL-TIME/DELTA", "3.0"), 0);
    double bias = -1;
    VlTimeClockBiasGet(&bias);
    EXPECT_EQ(bias, 0.0);
    // Unlike a saved time that is too old, a delta ignored for this reason does not mark the saved
    // state as missing.
    EXPECT_EQ(data_->savedStateMissing, 0);
}

TEST_F(SpecialAccessors, InitialDriftReadsBackAtOnceAndResetsTheCorrection)
{
    data_->driftCorrection = 0.25f;
    // The getter adds the correction to the configured drift: 0.001 + 0.25 = 0.251.
    EXPECT_EQ(GetText("CONFIG/HARDWARE/TCXO/CALIBRATION/INITIAL-DRIFT"), "0.251");
    data_->settingsChanged = 0;
    // The difference is 0.000005, so nothing is stored and the learned correction survives.
    ASSERT_EQ(SetText("CONFIG/HARDWARE/TCXO/CALIBRATION/INITIAL-DRIFT", "0.001005"), 0);  // within 1e-5
    EXPECT_EQ(data_->settingsChanged.load(), 0);
    EXPECT_FLOAT_EQ(data_->driftCorrection, 0.25f);
    // A real change clears the correction; otherwise the key would read back 0.75 + 0.25 = 1.0
    // instead of what was set.
    ASSERT_EQ(SetText("CONFIG/HARDWARE/TCXO/CALIBRATION/INITIAL-DRIFT", "0.75"), 0);
    EXPECT_EQ(GetText("CONFIG/HARDWARE/TCXO/CALIBRATION/INITIAL-DRIFT"), "0.75");
    EXPECT_EQ(data_->driftCorrection, 0.0f);
    // The active copy keeps the old drift until FmUpdateSettings takes the new one over, so the
    // read above cannot have come from it.
    EXPECT_FLOAT_EQ(data_->active.tcxoDriftPpm, 0.001f);
    ASSERT_EQ(FmUpdateSettings(data_), 0);
    EXPECT_FLOAT_EQ(data_->active.tcxoDriftPpm, 0.75f);
}

TEST_F(SpecialAccessors, InitialAltitudeOnlyWithoutALastValidTime)
{
    // lastValidTime is still unset here, which is the condition for taking the altitude.
    ASSERT_EQ(SetText("CONFIG/NAV/INITIAL-ALT", "-20"), 0);
    EXPECT_DOUBLE_EQ(data_->altitudeHint, -20.0);
    // This key reads the same altitudeHint field under another path.
    EXPECT_EQ(GetText("CONFIG/INITIAL-POSITION/LAST-VALID/ALTITUDE"), "-20");
    data_->altitudeHint = 33.9;
    // The fraction is cut off, not rounded: 33.9 reads as 33.
    EXPECT_EQ(GetText("CONFIG/NAV/INITIAL-ALT"), "33");
    data_->lastValidTime = AgpsTime{2100, 1, 0};
    // Once a last valid time exists the call still returns 0, but the altitude stays at 33.9.
    ASSERT_EQ(SetText("CONFIG/NAV/INITIAL-ALT", "500"), 0);
    EXPECT_DOUBLE_EQ(data_->altitudeHint, 33.9);
}

TEST_F(SpecialAccessors, StaticNavigationWritesBothCopiesWithoutTheFlag)
{
    data_->settingsChanged = 0;
    ASSERT_EQ(SetText("CONFIG/NAV/STATIC-NAV-RANGE", "1234"), 0);
    // Both copies hold the value at once, so there is nothing to commit and the settings-changed
    // byte stays down.
    EXPECT_EQ(data_->active.staticNavRange, 1234u);
    EXPECT_EQ(data_->configured.staticNavRange, 1234u);
    EXPECT_EQ(data_->settingsChanged.load(), 0);
}

TEST_F(SpecialAccessors, TextFieldsStayTerminatedAndRefuseWhatDoesNotFit)
{
    // 259 characters and the terminator fill 260 bytes, the longest text that fits; one more
    // character is refused.
    const std::string fits(259, 'a');
    const std::string tooLong(260, 'b');
    ASSERT_EQ(SetText("SYSTEM/DATA-FILES-PATH", fits.c_str()), 0);
    EXPECT_EQ(std::string(data_->dataPath), fits);
    EXPECT_EQ(SetText("SYSTEM/DATA-FILES-PATH", tooLong.c_str()), -8);
    // A refused text leaves the old one whole; nothing is cut to fit.
    EXPECT_EQ(std::string(data_->dataPath), fits);
    EXPECT_EQ(SetText("CONFIG/NAV/HYPSO/DB-FILE-NAME", tooLong.c_str()), -8);
    EXPECT_STREQ(data_->heightDbFileName, "Hypso.db");
}

TEST_F(SpecialAccessors, RegressionThresholdsByIndex)
{
    // The names count from 1 and the array from 0, so _2 reaches element 1 and its neighbours keep
    // their defaults.
    ASSERT_EQ(SetText("CONFIG/NAV/REGRESSION/POSITION/LOW_VELOCITY_THRESHOLD_2", "9.5"), 0);
    EXPECT_FLOAT_EQ(data_->thresholds.lowVelocityThreshold[1], 9.5f);
    EXPECT_FLOAT_EQ(data_->thresholds.lowVelocityThreshold[0], 1.0f);
    EXPECT_FLOAT_EQ(data_->thresholds.lowVelocityThreshold[2], 3.0f);
}

TEST_F(SpecialAccessors, SystemInfoListsEveryComponentAndTheChip)
{
    // The chip line and SYSTEM/VERSION/HARDWARE both take their text from the hardware object.
    std::strcpy(data_->hardware->versionName, "VLSNAP");
    const std::string expected =
        "Core;0.0;3;13/05/2013;16:21:26;RELEASE\n"
        "DSP;0.0;3;13/05/2013;16:21:26;RELEASE\n"
        "HW;0.0;3;13/05/2013;16:21:26;RELEASE\n"
        "OS;0.0;3;13/05/2013;16:21:26;RELEASE\n"
        "Comm;0.0;3;13/05/2013;16:21:26;RELEASE\n"
        "Driver;0.0;LOCAL;LOCAL;LOCAL;RELEASE\n"
        "Chip;VLSNAP\n";
    // The whole text is compared, so the order of the lines and the line end after the last one
    // count too.
    EXPECT_EQ(GetText("SYSTEM/INFO"), expected);
    EXPECT_EQ(GetText("SYSTEM/VERSION/HARDWARE"), "VLSNAP");
}

TEST_F(SpecialAccessors, AidingRefreshForcesAnUpdateAndCountsReadTheCollection)
{
    VlVariant on{VL_VARIANT_BOOL, {.boolean = 1}};
    VlVariant off{VL_VARIANT_BOOL, {.boolean = 0}};
    // FALSE succeeds without doing anything; only TRUE forces the refresh.
    EXPECT_EQ(SetTyped("AIDING/EPHEMERIS/REFRESH", off), 0);
    EXPECT_EQ(data_->stateFlags.load() & FM_STATE_REFRESH_FORCED, 0u);
    EXPECT_GE(SetTyped("AIDING/EPHEMERIS/REFRESH", on), 0);
    EXPECT_NE(data_->stateFlags.load() & FM_STATE_REFRESH_FORCED, 0u);
    // The time key behaves differently: the request goes out even though the value is FALSE.
    EXPECT_EQ(SetText("AIDING/TIME/REFRESH", "FALSE"), 0);
    EXPECT_EQ(s_calls.timeRequests, 1);

    void* pEphemeris = nullptr;
    ASSERT_GE(AdmGetDataPtr(data_->adm, VL_AIDING_TYPE_EPHEMERIS, &pEphemeris), 0);
    ASSERT_NE(pEphemeris, nullptr);
    // COUNT is read from the first byte of the collection, so writing that byte in place is enough
    // to change it.
    static_cast<uint8_t*>(pEphemeris)[0] = 7;
    void* pAlmanac = nullptr;
    ASSERT_GE(AdmGetDataPtr(data_->adm, VL_AIDING_TYPE_ALMANAC, &pAlmanac), 0);
    static_cast<uint8_t*>(pAlmanac)[0] = 29;
    EXPECT_EQ(GetText("AIDING/EPHEMERIS/COUNT"), "7");
    EXPECT_EQ(GetText("AIDING/ALMANAC/COUNT"), "29");
}

TEST_F(SpecialAccessors, ModeSwitchesThroughTheEventOrTheStandbyCommand)
{
    // The setter signals this event, so it must exist before the mode is changed.
    ASSERT_EQ(VlEventCreate(&data_->modeSwitchEvent, "ModeSwitch"), 0);
    ASSERT_EQ(SetText("CONFIG/MODE", "AUTOMATIC"), 0);
    // A wait of 0 only polls: it succeeds because the setter has already signalled the event.
    EXPECT_EQ(VlEventWait(data_->modeSwitchEvent, 0), 0);
    EXPECT_EQ(s_calls.commands, 0);
    // STANDBY goes out as command 7 instead of through the event.
    ASSERT_EQ(SetText("CONFIG/MODE", "STANDBY"), 0);
    EXPECT_EQ(s_calls.commands, 1);
    EXPECT_EQ(s_calls.command, 7u);
    // SLEEP is accepted with 0, yet no command follows.
    EXPECT_EQ(SetText("CONFIG/MODE", "SLEEP"), 0);
    EXPECT_EQ(s_calls.commands, 1);
    // The recorder only counts the STANDBY command, so the mode is still the one set before it.
    EXPECT_EQ(GetText("RUN-TIME/MODE"), "AUTOMATIC");
    // The standby bit overrides the stored mode when the key is read.
    data_->stateFlags |= FM_STATE_STANDBY;
    EXPECT_EQ(GetText("CONFIG/MODE"), "STANDBY");
    VlEventDestroy(&data_->modeSwitchEvent);
}

TEST_F(SpecialAccessors, LogReportersSwitchTheFirstWhoseNameBeginsWithTheRow)
{
    struct Fake {
        VlLogReporter base;
    };
    static Fake fileTrace{};
    static Fake file{};
    std::strcpy(fileTrace.base.name, "FILE-TRACE");
    std::strcpy(file.base.name, "FILE");
    VlLogControl* pLog = VlLogControlPtr();
    int first = -1;
    int second = -1;
    // Looks for the two lowest free slots, leaving reporters that are already registered in place.
    for (int i = 0; i < static_cast<int>(VLLOG_REPORTERS); ++i) {
        if (pLog->reporters[i] != nullptr) continue;
        if (first < 0) {
            first = i;
        } else if (second < 0) {
            second = i;
        }
    }
    // Stops before anything is written to the log control if two slots are not free.
    ASSERT_GE(second, 0);
    // The order matters: the search runs from the lowest slot, so FILE-TRACE must come before
    // FILE.
    pLog->reporters[first] = &fileTrace.base;
    pLog->reporters[second] = &file.base;
    // The log control is shared beyond this test, so the switch is kept here and put back at the
    // end.
    const uint8_t loggingOn = pLog->loggingOn;
    EXPECT_EQ(GetText("CONFIG/LOG/REPORTER/FILE"), "<none>");
    EXPECT_EQ(SetText("CONFIG/LOG/REPORTER/FILE", "ON"), 0);
    // "FILE" is also the beginning of "FILE-TRACE", and the search ends at that first match; the
    // exact name in the later slot stays off.
    EXPECT_EQ(fileTrace.base.flags & VLLOG_REPORTER_ENABLED, VLLOG_REPORTER_ENABLED);
    EXPECT_EQ(file.base.flags & VLLOG_REPORTER_ENABLED, 0u);
    // Switching a reporter on also switches logging on as a whole.
    EXPECT_EQ(pLog->loggingOn.load(), 1);
    EXPECT_EQ(SetText("CONFIG/LOG/REPORTER/RETAIL", "ON"), 0);  // no such reporter: nothing
    pLog->reporters[first] = nullptr;
    pLog->reporters[second] = nullptr;
    pLog->loggingOn = loggingOn;
}

TEST_F(SpecialAccessors, RfFrontEndThroughTheHardwareObject)
{
    EXPECT_EQ(SetText("CONFIG/HARDWARE/RF/TYPE", "ZOLTA"), 0);
    EXPECT_EQ(GetText("CONFIG/HARDWARE/RF/TYPE"), "ZOLTA");
    EXPECT_EQ(SetText("CONFIG/HARDWARE/RF/TYPE", "NONSUCH"), 0);  // not in the row's list
    EXPECT_EQ(GetText("CONFIG/HARDWARE/RF/TYPE"), "ZOLTA");
    // The name selects the front-end object itself, and the refused name has not replaced it.
    EXPECT_EQ(data_->hardware->pRfFrontEnd, &Zolta_RfFrontEnd);
    EXPECT_EQ(SetText("CONFIG/HARDWARE/RF/CS", "GPB5"), 0);
    // A pin is stored as bank x 128 + pin number, here 256 + 5 = 261.
    EXPECT_EQ(data_->hardware->pinCs, 2u * 128u + 5u);  // bank B, pin 5
    // Without a bank letter the text cannot be turned into a pin, and this time the call fails.
    EXPECT_LT(SetText("CONFIG/HARDWARE/RF/CLK", "PIN5"), 0);
}

TEST_F(SpecialAccessors, DebugFilesTypeAndSnapsFromFiles)
{
    ASSERT_EQ(SetText("CONFIG/DEBUG/FILES/TYPE", "NAV"), 0);
    EXPECT_EQ(data_->configured.debugFileType, 1u);
    // An unknown type returns 0 but keeps the last one, so the field still says NAV (1).
    ASSERT_EQ(SetText("CONFIG/DEBUG/FILES/TYPE", "OTHER"), 0);
    EXPECT_EQ(data_->configured.debugFileType, 1u);
    ASSERT_EQ(SetText("CONFIG/DEBUG/FILES/TYPE", "SNAP"), 0);
    EXPECT_EQ(data_->configured.debugFileType, 0u);
    // Stored only when it differs from both copies.
    data_->active.snapFromFiles = 1;
    data_->settingsChanged = 0;
    // TRUE equals the active copy's 1, so the configured copy stays at 0 and nothing is flagged.
    ASSERT_EQ(SetText("CONFIG/DEBUG/SNAP-FROM-FILES", "TRUE"), 0);
    EXPECT_EQ(data_->configured.snapFromFiles, 0);
    EXPECT_EQ(data_->settingsChanged.load(), 0);
}

TEST_F(SpecialAccessors, TuningRules)
{
    const char* window = "CONFIG/TRACKING/FILTER/OUTPUT/ACTIVATE/WINDOW1/LENGTH";
    // The window length is held within 1 to 32: 0 becomes 1, while 40 becomes 32.
    ASSERT_EQ(SetText(window, "0"), 0);
    EXPECT_EQ(data_->configured.activateWindow1Length, 1);
    ASSERT_EQ(SetText(window, "40"), 0);
    EXPECT_EQ(data_->configured.activateWindow1Length, 32);
    ASSERT_EQ(SetText("CONFIG/TRACKING/FILTER/OUTPUT/DEACTIVATE/WINDOW3/LENGTH", "33"), 0);
    EXPECT_EQ(data_->configured.deactivateWindow3Length, 32);

    // The maximum has to be set first, because the number of points is cut to it as it is stored:
    // 15 becomes 10.
    ASSERT_EQ(SetText("CONFIG/TRACKING/FILTER/DEAD-RECKONING/MAX-POINTS-VALUE", "10"), 0);
    ASSERT_EQ(SetText("CONFIG/TRACKING/FILTER/DEAD-RECKONING/NUMBER-OF-POINTS", "15"), 0);
    EXPECT_EQ(data_->configured.deadReckoningPoints, 10);

    ASSERT_EQ(SetText("CONFIG/TRACKING/DRIFT-UPDATE/MAX-SNAPS", "500"), 0);
    // Values above 140 are cut to 140.
    EXPECT_EQ(data_->driftMaxSnaps, 140u);

    ASSERT_EQ(SetText("CONFIG/TRACKING/SNAP-DURATION", "513"), 0);
    // The key reads the active copy, so the new duration shows only after this call.
    ASSERT_EQ(FmUpdateSettings(data_), 0);
    EXPECT_EQ(GetText("CONFIG/TRACKING/SNAP-DURATION"), "512");
    // 513 is kept as 512 with the odd mark raised; the even 1280 is kept whole and takes the mark
    // down again.
    EXPECT_EQ(data_->active.snapDurationOdd, 1);
    ASSERT_EQ(SetText("CONFIG/TRACKING/SNAP-DURATION", "1280"), 0);
    ASSERT_EQ(FmUpdateSettings(data_), 0);
    EXPECT_EQ(data_->active.snapDuration, 1280);
    EXPECT_EQ(data_->active.snapDurationOdd, 0);

    ASSERT_EQ(SetText("CONFIG/SP-THRESHOLDS/NCFIX/N-SLICES", "9"), 0);
    EXPECT_EQ(GetText("CONFIG/SP-THRESHOLDS/NCFIX/N-SLICES"), "9");
    EXPECT_EQ(GetText("CONFIG/SP-THRESHOLDS/NCFIX/SLICE"), "3");

    const char* depth = "CONFIG/OUTPUT-SCHEDULER/SATELLITES-INFO-DEPTH";
    ASSERT_EQ(SetText(depth, "7"), 0);
    EXPECT_EQ(data_->outputDepth, 7);
    ASSERT_EQ(SetText(depth, "0"), 0);
    // Zero is ignored and the 7 stays, whereas values that are too large, such as 11 and 200, are
    // replaced by 6.
    EXPECT_EQ(data_->outputDepth, 7);
    ASSERT_EQ(SetText(depth, "11"), 0);
    EXPECT_EQ(data_->outputDepth, 6);
    ASSERT_EQ(SetText(depth, "8"), 0);
    ASSERT_EQ(SetText(depth, "200"), 0);
    EXPECT_EQ(data_->outputDepth, 6);

    // A level may be given as a number or by its name; EVlThreadPriorityLow stands for 2.
    ASSERT_EQ(SetText("CONFIG/FM-THREAD/SCHEDULING/HIGH-PRIORITY-LEVEL", "7"), 0);
    EXPECT_EQ(data_->fmHighPriorityLevel, 7u);
    ASSERT_EQ(SetText("CONFIG/FM-THREAD/SCHEDULING/LOW-PRIORITY-LEVEL", "EVlThreadPriorityLow"), 0);
    EXPECT_EQ(data_->fmLowPriorityLevel, 2u);

    EXPECT_EQ(SetText("CONFIG/AIDING/EPHEMERIS-TYPE", "SHORT"), -9);
    EXPECT_EQ(GetText("CONFIG/AIDING/EPHEMERIS-TYPE"), "BROADCAST");
    // The getter turns the active copy's value into a name, and 5 has none.
    data_->active.ephemerisType = 5;
    EXPECT_EQ(GetText("CONFIG/AIDING/EPHEMERIS-TYPE"), "<-9>");

    // Periods reach the aiding data manager.
    ASSERT_EQ(SetText("CONFIG/AIDING/EPHEMERIS/UPDATE-PERIOD", "3600"), 0);
    uint32_t seconds = 0;
    ASSERT_GE(AdmGetUpdatePeriod(data_->adm, VL_AIDING_TYPE_EPHEMERIS, &seconds), 0);
    EXPECT_EQ(seconds, 3600u);
    EXPECT_NE(GetText("CONFIG/AIDING/LT-EPHEMERIS/UPDATE-PERIOD"), "21600");

    data_->settingsChanged = 0;
    ASSERT_EQ(SetText("CONFIG/AUTOMATIC/DEBUG/SAVE-DUMP", "TRUE"), 0);
    // The flag goes straight into the active copy, so it works at once and needs no
    // settings-changed byte.
    EXPECT_EQ(data_->active.modeFlags, 32768u);
    EXPECT_EQ(data_->settingsChanged.load(), 0);
}

TEST_F(SpecialAccessors, SnapBufferLengthStaysWithinThirtyTwoBits)
{
    const char* path = "CONFIG/UNIFIED-HOT-START/MAX_SNAP_LENGTH_IN_SEC";
    struct Case {
        const char* seconds;
        uint32_t bytes;
    };
    // seconds x 512 KiB, at least 1 MiB; 4096 s and more would wrap and are refused.
    for (const Case& c :
         {Case{"0", 1048576u}, Case{"1", 1048576u}, Case{"4", 2097152u}, Case{"4095", 4095u * 524288u}}) {
        SCOPED_TRACE(c.seconds);
        ASSERT_EQ(SetText(path, c.seconds), 0);
        EXPECT_EQ(data_->uhsSnapBufferSize, c.bytes);
    }
    ASSERT_EQ(SetText(path, "4096"), 0);
    // The call for 4096 returned 0, yet the size is still the one from the last case, 4095 s.
    EXPECT_EQ(data_->uhsSnapBufferSize, 4095u * 524288u);
}

TEST_F(SpecialAccessors, DividingKeysRefuseZero)
{
    ASSERT_EQ(SetText("CONFIG/COLD-START/ALT-VALIDATION-RADIUS", "0"), 0);
    // The call succeeds but the default stays, so code dividing by this field does not meet the
    // zero.
    EXPECT_EQ(data_->altValidationRadius, 1000u);
    ASSERT_EQ(SetText("CONFIG/SP-THRESHOLDS/NCFIX/SLICE", "0.0"), 0);
    EXPECT_FLOAT_EQ(data_->thresholds.ncfixSlice, 3.0f);
    // A negative slice is dropped in the same way as zero.
    ASSERT_EQ(SetText("CONFIG/SP-THRESHOLDS/AIDING/CHOW-SLICE", "-1"), 0);
    EXPECT_FLOAT_EQ(data_->thresholds.chowSlice, 3.0f);
}

TEST_F(SpecialAccessors, ThresholdSettersWantAValue)
{
    // Called directly, past the tree. The threshold accessors answer -3 for a missing value, the
    // checked ones -11 for a missing context.
    EXPECT_EQ(VlAgpsSetThreshold(data_, "SLICE", nullptr, nullptr, 0, VL_VARIANT_FLOAT), -3);
    EXPECT_EQ(VlAgpsGetThreshold(data_, nullptr, nullptr, nullptr, 0, VL_VARIANT_FLOAT), -3);
    EXPECT_EQ(VlAgpsGetDirectChecked(nullptr, nullptr, nullptr, nullptr, 0, VL_VARIANT_U32), -11);
}

TEST_F(SpecialAccessors, UnboundAccessors)
{
    // These accessors are called as plain functions, with no row name and both user words 0.
    VlVariant v{};
    ASSERT_EQ(GetFixPeriod(data_, nullptr, &v, nullptr, 0, 0), 0);
    EXPECT_EQ(v.value.u16, 6);
    VlVariant flags{VL_VARIANT_U32, {.u32 = 0x104}};
    ASSERT_EQ(SetModeFlags(data_, nullptr, &flags, nullptr, 0, 0), 0);
    // Written to the configured copy, unlike SAVE-DUMP, which changes the active copy's modeFlags.
    EXPECT_EQ(data_->configured.modeFlags, 0x104u);
    VlVariant folder{VL_VARIANT_TEXT, {.text = "/data/trace/"}};
    ASSERT_EQ(SetTraceFolderPath(data_, nullptr, &folder, nullptr, 0, 0), 0);
    // The trace folder shares dataPath with the key SYSTEM/DATA-FILES-PATH.
    EXPECT_STREQ(data_->dataPath, "/data/trace/");
    ASSERT_EQ(SetOutputFolderPath(data_, nullptr, &folder, nullptr, 0, 0), 0);
    ASSERT_EQ(GetOutputFolderPath(data_, nullptr, &v, nullptr, 0, 0), 0);
    EXPECT_STREQ(v.value.text, "/data/trace/");
    VlVariant filter{VL_VARIANT_U32, {.u32 = 0x81}};
    ASSERT_EQ(SetLogFilters(data_, nullptr, &filter, nullptr, 0, 0), 0);
    ASSERT_EQ(GetLogFilters(data_, nullptr, &v, nullptr, 0, 0), 0);
    EXPECT_EQ(v.value.u32, 0x81u);
}

TEST_F(SpecialAccessors, HardwarePathsActOnTheHardwareObject)
{
    VlVariant freq{VL_VARIANT_TEXT, {.text = "26000000"}};
    // The frequency is given as text and arrives in the hardware object as a number.
    ASSERT_EQ(VlApiGpsPropertySet(data_, "HARDWARE/TCXO/FREQ", &freq), 0);
    EXPECT_EQ(data_->hardware->tcxoFrequency, 26000000u);
    VlVariant v{};
    ASSERT_EQ(VlApiGpsPropertyGet(data_, "HARDWARE/TCXO/DIV2/R", &v), 0);
    EXPECT_EQ(v.value.u32, 224u);
    // The engine record is untouched by a hardware key.
    EXPECT_EQ(data_->maxSpeed, 100u);
}

TEST_F(SpecialAccessors, PathKeysAreRefusedFromAChannelAndTakenFromConfiguration)
{
    const char* const paths[] = {"SYSTEM/DATA-FILES-PATH", "SYSTEM/ID-FILE-PATH", "CONFIG/NAV/HYPSO/DB-FILE-NAME"};
    VlVariant text{VL_VARIANT_TEXT, {.text = "/tmp/elsewhere/"}};
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(VlAgpsPropertyIsConfigOnly(path));
        // The code is specific to these keys, so a caller can tell this refusal from an unknown
        // path (-9).
        EXPECT_EQ(VlApiGpsPropertySet(data_, path, &text), VL_ERR_PROPERTY_CONFIG_ONLY);
    }
    EXPECT_STREQ(data_->dataPath, "/data/VorLane/");
    EXPECT_STREQ(data_->heightDbFileName, "Hypso.db");
    // The counter-check: an ordinary key is not marked and can be set over the same entry point.
    EXPECT_FALSE(VlAgpsPropertyIsConfigOnly("CONFIG/MAX-SPEED"));
    VlVariant speed{VL_VARIANT_TEXT, {.text = "120"}};
    EXPECT_EQ(VlApiGpsPropertySet(data_, "CONFIG/MAX-SPEED", &speed), 0);
    EXPECT_EQ(data_->maxSpeed, 120u);

    const std::string xml =
        "<VORLANE><SYSTEM><PROPERTY NAME=\"DATA-FILES-PATH\" VALUE=\"/data/configured/\"/></SYSTEM>"
        "<CONFIG><NAV><HYPSO><PROPERTY NAME=\"DB-FILE-NAME\" VALUE=\"Alps.db\"/></HYPSO></NAV></CONFIG></VORLANE>";
    // The nesting of the elements spells the same paths that were refused above, but the
    // configuration route may set them.
    ASSERT_EQ(VlApiGpsPropertySetXML(data_, xml.c_str(), static_cast<uint32_t>(xml.size())), 0);
    EXPECT_STREQ(data_->dataPath, "/data/configured/");
    EXPECT_STREQ(data_->heightDbFileName, "Alps.db");
}

TEST_F(SpecialAccessors, EntryPointsCheckTheirArguments)
{
    VlVariant v{};
    // A null record or path gives -1 before any key is looked up.
    EXPECT_EQ(VlApiGpsPropertySet(nullptr, "CONFIG/MAX-SPEED", &v), -1);
    EXPECT_EQ(VlApiGpsPropertyGet(data_, nullptr, &v), -1);
    EXPECT_EQ(VlApiGpsPropertyGet(data_, "CONFIG/NOPE", &v), -9);
    // Names are matched with their case, so the lower-case branch is as unknown as CONFIG/NOPE.
    EXPECT_EQ(VlApiGpsPropertyGet(data_, "config/MAX-SPEED", &v), -9);
    // CONFIG exists but is a table without a value of its own, hence a code different from that of
    // an unknown key.
    EXPECT_EQ(VlApiGpsPropertyGet(data_, "CONFIG", &v), -25);
}

}  // namespace
