// Verification, refresh and additional search of the autonomous start: the
// channel fill of strip captures (hand-worked code windows, migration, NCO
// and power words), the noise channels, the refresh's 15-s rhythm and its
// detection, the ageing of the results list, the additional-search job's
// satellite limit, list and overrides, and the job itself over a recorded
// search.
#include "engine/modes/autonomous/autonomous_verify.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/modes/autonomous/autonomous_start.h"
#include "engine/modes/autonomous/find_how.h"
#include "engine/modes/selection/mode_test_rig.h"

namespace {

// The base moment lies mid-week: a GPS week has 604800 s, so the offsets used with At, from -100 s
// to +29.6 s, stay in week 2300. That is why several checks below can compare the seconds alone
// without looking at the week.
constexpr uint16_t kWeek = 2300;
constexpr uint32_t kSecond = 400000;

// What the replaced detection and search seams return and what they record. A test sets the finds
// and return codes before the call and reads the counters after it; the fixture holds a fresh one
// for each test.
struct VerifyRig {
    int32_t detectRc = 0;
    std::vector<uint8_t> detectFinds;  // PRNs, SNR 30
    uint32_t detectCalls = 0;
    int32_t searchRc = 0;
    std::vector<std::pair<uint8_t, float>> searchFinds;
    std::vector<uint8_t> excluded;
    uint32_t searchCalls = 0;
};
// The seams are plain function pointers, so the lambdas stored in them cannot capture the fixture.
// They reach its VerifyRig through this pointer, which has to be set before a seam runs and is
// cleared in TearDown.
VerifyRig* gRig = nullptr;

AgpsTime At(double seconds)
{
    AgpsTime t{.week = kWeek, .seconds = kSecond, .nanoseconds = 0};
    VlTimeAdd(&t, seconds);
    return t;
}

// The tick count is the same for every moment, so two references made here differ only in week,
// seconds and nanoseconds.
VlHardwareTimeRef Ref(const AgpsTime& t)
{
    return VlHardwareTimeRef{.ticks = 5, .week = t.week, .seconds = t.seconds, .nanoseconds = t.nanoseconds};
}

class AutonomousVerifyTest : public VlModeTest {
protected:
    void SetUp() override
    {
        // The base set-up has to come first, because data_ and the current seam table are used
        // right after it.
        VlModeTest::SetUp();
        gRig = &vrig_;
        VlAutonomousReset();
        VlAutonomousVerifyReset(data_);
        // The current table is copied and only two entries are replaced, so the other seams keep
        // what the base fixture gave them. The copy is a member because gVlModeSeams points at it
        // for the whole test.
        seams_ = *gVlModeSeams;
        seams_.stripBlockDetect = [](VlAgpsData*, uint32_t, uint16_t, uint8_t, RawResults* pSet) -> int32_t {
            ++gRig->detectCalls;
            // Only the count is cleared here, so each measurement is value-initialised before it
            // is filled and nothing from an earlier call stays in the fields left unset. Doppler
            // and code phase are multiples of the PRN, which keeps the finds distinguishable: PRN
            // 4 gets 400 Hz and 40 chips.
            pSet->count = 0;
            for (uint8_t prn : gRig->detectFinds) {
                SVDataCoarse& m = pSet->measurements[pSet->count++];
                m = SVDataCoarse{};
                m.prn = prn;
                m.snr = 30.0f;
                m.doppler = 100.0f * prn;
                m.codePhase = 10.0f * prn;
            }
            return gRig->detectRc;
        };
        seams_.jobUnaidedSearch = [](VlAgpsData*, const FmSnapRequest*, const void*, uint32_t, const uint8_t* pExcluded,
                                     float, void*, uint32_t, const volatile uint8_t*, RawResults* pSet) -> int32_t {
            ++gRig->searchCalls;
            // The skip bytes are copied because the pointer is only known to be good during the
            // call. They are ordered by position in the search list, which matches PRN - 1 only
            // when the test fills the list in PRN order.
            gRig->excluded.assign(pExcluded, pExcluded + 32);
            *pSet = RawResults{};
            for (const auto& [prn, snr] : gRig->searchFinds) {
                SVDataCoarse& m = pSet->measurements[pSet->count++];
                m.prn = prn;
                m.snr = snr;
            }
            return gRig->searchRc;
        };
        gVlModeSeams = &seams_;
        data_->satResults = FmSatResultsList{};
        // Job 7 is only queued here: the executor is never started.
        ASSERT_EQ(VlJobsExecutorCreate(&data_->jenf, 4, nullptr, nullptr), 0);
    }
    void TearDown() override
    {
        // The executor goes before the verify state is reset, since that reset requires that no
        // job 7 is queued and a test may leave one behind. The null check covers a creation that
        // failed earlier.
        if (data_->jenf != nullptr) VlJobsExecutorDestroy(&data_->jenf);
        VlAutonomousVerifyReset(data_);
        VlAutonomousReset();
        gRig = nullptr;
        VlModeTest::TearDown();
    }
    // Puts a result of the given age into slot PRN - 1. The count grows on every call, even for an
    // occupied slot, so use it once per PRN unless the slot has been emptied in between.
    void Found(uint8_t prn, double ageS, float snr = 30.0f)
    {
        FmSatResult& e = data_->satResults.records[prn - 1];
        e = FmSatResult{.prn = prn, .codePhase = 100.0f, .doppler = 500.0f, .snr = snr, .time = At(-ageS)};
        ++data_->satResults.count;
    }
    // The queued job taken off again, as a run of it would leave it.
    void Drain()
    {
        // Nothing ever runs the queue, so a posted job leaves it only when the executor is
        // destroyed. The job block is marked free after that, which lets the next loop pass reset
        // the state and post again.
        VlJobsExecutorDestroy(&data_->jenf);
        ASSERT_EQ(VlJobsExecutorCreate(&data_->jenf, 4, nullptr, nullptr), 0);
        VlAutonomousVerifyOf(data_)->job.header.state = VL_JOB_STATE_FREE;
    }
    // Sets the reading only. Whether the read succeeds is decided separately by rig_.hardwareRc,
    // so a test can fail a read and then repeat it at the same moment.
    void HardwareAt(double seconds) { rig_.reading = Ref(At(seconds)); }

    VlModeSeams seams_{};
    VerifyRig vrig_;
};

// ---- Channel fill ----

struct FillCase {
    const char* what;
    float codePhase;
    float doppler;
    double elapsedS;
    uint32_t captureMs;
    // Moved code phase, rounded to the half chip, plus 2.5, modulo 1023. First case: 100 + 0.6494
    // = 100.6494, rounds to 100.5, window 103.0. Second case: 0.2 - 0.6494 wraps to 1022.5506,
    // rounds to 1022.5, and 1025.0 wraps to 2.0.
    double window;          // hand-worked
    // 0x7fff is the value for no migration, which the 512-ms captures get whatever their Doppler.
    // The 13312-ms captures get a signed value that follows the sign of the Doppler.
    int16_t migration;      // hand-worked
    // A positive Doppler gives a negative rate, held modulo 2^24: 16777216 - 16402 = 16760814 for
    // +1000 Hz. The two signs are not exact mirrors (16402 against 16400), so one expectation
    // cannot be derived from the other by negation.
    uint32_t nco;           // hand-worked
};

TEST(StripChannelFill, CodeWindowMigrationAndNco)
{
    // 1 s at -1000 Hz moves the code by 0.6494 chips (0.19029 m / 293.05 m per Hz s).
    const FillCase cases[] = {
        {"moves with the Doppler", 100.0f, -1000.0f, 1.0, 512, 103.0, 0x7fff, 16400},
        {"wraps below zero", 0.2f, 1000.0f, 1.0, 512, 2.0, 0x7fff, 16760814},
        {"no time elapsed", 511.3f, 500.0f, 0.0, 512, 514.0, 0x7fff, 16769014},
        {"long capture migrates", 10.0f, 1000.0f, 0.0, 13312, 12.5, 770, 16760814},
        {"long capture, negative Doppler", 10.0f, -1000.0f, 0.0, 13312, 12.5, -769, 16400},
        {"window wraps past the period", 1022.9f, 0.0f, 0.0, 512, 2.5, 0x7fff, 0},  // 1023.0 is chip 0
    };
    for (const FillCase& c : cases) {
        SCOPED_TRACE(c.what);
        FmSnapRequest r{};
        r.snapLength = c.captureMs;
        r.normalisation = 1;
        const AgpsTime start = At(0);
        r.startStamp = Ref(start);
        FmSnapChannel ch{};
        // The channel starts with leftovers in its bit count, window byte and expected bits. The
        // fill has to clear them itself, because a strip channel may reuse a block that an earlier
        // capture has written.
        ch.expectedBitCount = 9;
        ch.windowByte = 3;
        std::memset(ch.expectedBits, 0xAA, sizeof ch.expectedBits);
        FmFillStripChannel(&ch, r, 7, c.codePhase, c.doppler, c.elapsedS == 0 ? start : At(-c.elapsedS), 20.0f);
        EXPECT_EQ(ch.prn, 7u);
        EXPECT_NEAR(ch.codePhase, c.window, 1e-9);
        EXPECT_EQ(ch.rangeMigration, c.migration);
        EXPECT_EQ(ch.codeNco, c.nco);
        EXPECT_EQ(ch.normalisation, 0) << "hardware normalisation leaves the power word 0";
        EXPECT_EQ(ch.expectedBitCount, 0);
        EXPECT_EQ(ch.windowByte, 0);
        EXPECT_EQ(ch.expectedBits[0], 0);
    }
}

TEST(StripChannelFill, ResultsOnTheChipsOwnClockAreMovedToo)
{
    // Before any time is known captures and results are stamped on the
    // engine time, week 0 from the chip's start: a result 10 s old at
    // -1000 Hz has moved 6.494 chips (100 -> 106.494, half-chip 106.5, +2.5).
    const uint16_t weeks[] = {0, 2400};
    // Week 0 and an ordinary week must give the same window: a week of 0 is not to be taken as a
    // missing time that skips the 10-s move.
    for (uint16_t week : weeks) {
        FmSnapRequest r{};
        r.snapLength = 13312;
        r.normalisation = 1;
        r.startStamp = VlHardwareTimeRef{.ticks = 0, .week = week, .seconds = 70, .nanoseconds = 0};
        FmSnapChannel ch{};
        FmFillStripChannel(&ch, r, 7, 100.0f, -1000.0f, AgpsTime{week, 60, 0}, 20.0f);
        EXPECT_NEAR(ch.codePhase, 109.0, 1e-9) << week;
    }
}

TEST(StripChannelFill, PowerWordFromSnrAndSpan)
{
    // x = snr - 151.0412: row 0 from x >= -123, row 6 to x <= -159, else 6 - (x + 159) / 6.
    struct Case {
        float snr;
        uint8_t span;
        // The row comes from truncating 6 - (x + 159) / 6 and the column from the span. At 10 dB,
        // x is -141.04 and 6 - 17.96 / 6 is 3.007, so row 3; span 2 reads 4 there and span 4 reads
        // the last column, 3.
        uint8_t word;
    } const cases[] = {
        {30.0f, 2, 1},   // row 0 {1,1,0}
        {28.1f, 0, 1},   // just row 0
        {27.9f, 2, 1},   // (x + 159) / 6 is 5.98: still row 0
        {22.0f, 2, 2},   // row 1 {2,2,1}
        {20.0f, 4, 1},   // row 1, column 2
        {10.0f, 2, 4},   // row 3 {4,4,3}
        {10.0f, 4, 3},
        {-10.0f, 2, 4},  // row 6
        {-7.0f, 0, 4},   // row 5
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.snr) + " dB span " + std::to_string(c.span));
        EXPECT_EQ(FmStripPowerWord(c.snr, c.span), c.word);
        FmSnapRequest r{};
        // With normalisation 0 the fill writes the table's word into the channel, so the same
        // expectation checks both the function and its use. Doppler, code phase and both times are
        // zero and play no part.
        r.normalisation = 0;
        r.snapLength = 512;
        r.geometry.corr.timeSampleMs = c.span;
        FmSnapChannel ch{};
        FmFillStripChannel(&ch, r, 3, 0.0f, 0.0f, AgpsTime{}, c.snr);
        EXPECT_EQ(ch.normalisation, c.word);
    }
}

// ---- Noise channels ----

TEST_F(AutonomousVerifyTest, StripCapturesCarryAnEvenChannelCount)
{
    struct Case {
        std::vector<uint8_t> found;
        std::vector<uint8_t> aided;
        // An odd number of found satellites gets one noise channel and an even number gets two: 3
        // + 1 = 4, 2 + 2 = 4, 0 + 2 = 2, 5 + 1 = 6. Aided PRNs get no channel here; they only rule
        // themselves out as the noise PRN, which is why {1, 3} with 2 aided gives PRN 4.
        uint16_t channels;
        uint8_t noisePrn;
    } const cases[] = {
        {{2, 5, 9}, {}, 4, 1},
        {{1, 3}, {2}, 4, 4},
        {{}, {}, 2, 1},
        {{1, 2, 3, 4, 5}, {6, 7}, 6, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.found.size());
        data_->satResults = FmSatResultsList{};
        for (uint8_t prn : c.found) Found(prn, 0);
        FmSnapRequest& r = data_->snapRequest;
        // The request starts empty in each case because the noise channels are added to the
        // channel count it already holds.
        r = FmSnapRequest{};
        r.normalisation = 1;
        r.startStamp = Ref(At(0));
        for (uint8_t prn : c.aided) r.aiding.entries[r.aiding.count++].prn = prn;
        ASSERT_EQ(RefreshSatellitesAidingHelper(data_), 0);
        EXPECT_EQ(r.channelCount, c.channels);
        EXPECT_EQ(r.noiseReferencePrn, c.noisePrn);
        EXPECT_EQ(r.geometry.corr.rangeGates, 15);
        for (uint16_t i = 0; i < c.found.size(); ++i) EXPECT_EQ(r.channels[i].prn, c.found[i]);
        for (uint16_t i = static_cast<uint16_t>(c.found.size()); i < r.channelCount; ++i) {
            EXPECT_EQ(r.channels[i].prn, c.noisePrn);
            EXPECT_EQ(r.channels[i].doppler, 0.0f);
            EXPECT_EQ(r.channels[i].rangeMigration, 0x7fff);
            // Noise channels carry their own fixed power word even under hardware normalisation,
            // where satellite channels carry 0.
            EXPECT_EQ(r.channels[i].normalisation, 5);
            EXPECT_EQ(r.channels[i].codeNco, 0u);
        }
    }
}

TEST(NoiseChannels, EveryPrnTakenGivesPrn33)
{
    FmSatResultsList found{};
    for (uint8_t prn = 1; prn <= 32; ++prn) found.records[prn - 1].prn = prn;
    found.count = 32;
    FmSnapRequest r{};
    ASSERT_EQ(AddSnapFalseSatellites(&found, &r.aiding, &r, 1), 0);
    EXPECT_EQ(r.noiseReferencePrn, 33);
    EXPECT_EQ(r.channelCount, 2);
    // One slot is free but the flag asks for two channels, so the call has to fail rather than add
    // just one.
    r.channelCount = FM_SNAP_CHANNELS - 1;
    EXPECT_LT(AddSnapFalseSatellites(&found, &r.aiding, &r, 1), 0) << "no room for two noise channels";
}

// ---- Refresh ----

TEST_F(AutonomousVerifyTest, RefreshIsDecidedAtMostOncePerFifteenSeconds)
{
    // An empty results list answers no before any timing matters, and it does not use up the
    // period: the first step below still gets a yes.
    EXPECT_EQ(RefreshSatellitesCond(nullptr, data_, 0, 0), 0) << "nothing to refresh";
    Found(4, 0);
    struct Step {
        double at;
        int32_t hardwareRc;
        int32_t expected;
    } const steps[] = {{0, 0, 1}, {10, 0, 0}, {14, 0, 0}, {14.5, -4107, 0}, {14.5, 0, 1}, {20, 0, 0}, {29.6, 0, 1}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at);
        HardwareAt(s.at);
        rig_.hardwareRc = s.hardwareRc;
        EXPECT_EQ(RefreshSatellitesCond(nullptr, data_, 0, 0), s.expected);
    }
}

TEST_F(AutonomousVerifyTest, RefreshRetimesTheListAtTheHardwareTime)
{
    Found(4, 10);
    Found(6, 50);
    // The read fails first, with the 50-s-old result still in the list. The error has to come back
    // unchanged and the list untouched, since without a current time no age can be worked out.
    rig_.hardwareRc = -4107;
    HardwareAt(0);
    EXPECT_EQ(RefreshSatellites(nullptr, data_, 0), -4107);
    EXPECT_EQ(data_->satResults.records[5].prn, 6) << "no reading, nothing aged";
    rig_.hardwareRc = 0;
    EXPECT_EQ(RefreshSatellites(nullptr, data_, 0), 0);
    EXPECT_EQ(data_->satResults.records[3].prn, 4);
    EXPECT_EQ(data_->satResults.records[5].prn, 0) << "older than 45 s";
    EXPECT_EQ(data_->satResults.count, 1);
}

TEST_F(AutonomousVerifyTest, RefreshPreparationTakesTheStripSettings)
{
    // A leftover length from another capture, which the preparation has to replace with the 512 ms
    // of a refresh.
    data_->snapRequest.snapLength = 9999;
    data_->service.scheduleCount = 0;
    ASSERT_EQ(RefreshSatellitesPrepareSnap(nullptr, data_, 0), 0);
    const FmSnapRequest& r = data_->snapRequest;
    EXPECT_EQ(r.snapKind, 1u);
    EXPECT_EQ(r.normalisation, 1u);
    EXPECT_EQ(r.snapLength, 512u);
    EXPECT_EQ(r.geometry.corr.timeSampleMs, 2);
    EXPECT_EQ(r.gridPeriod, 10u);
    // A cancelled mode ends the preparation with -22 instead of going on to a capture.
    data_->modeCancel = 1;
    EXPECT_EQ(RefreshSatellitesPrepareSnap(nullptr, data_, 0), -22);
}

TEST_F(AutonomousVerifyTest, RefreshWithoutSatellitesRetimesTheDownloadListAndFailsOnlyItself)
{
    Found(4, 1);
    FmSnapRequest& r = data_->snapRequest;
    r.snapLength = 512;
    r.startStamp = Ref(At(0));
    r.channelCount = 2;
    r.channels[0].prn = 4;
    // The list time starts 100 s in the past, so the check after the empty detection proves that
    // it was moved to the capture start although nothing was found.
    VlAutonomousOf(data_)->download.list.time = At(-100);
    vrig_.detectFinds = {};
    EXPECT_EQ(RefreshSatellitesSnapDetect(nullptr, data_, 0), -3);
    EXPECT_EQ(VlAutonomousOf(data_)->download.list.time.seconds, At(0).seconds);
    // An empty set is published too, stamped with the capture start but marked not valid, so
    // readers must look at the valid flag and not just at the time.
    EXPECT_EQ(data_->currentResults.time.seconds, At(0).seconds);
    EXPECT_EQ(data_->currentResults.valid, 0);

    // Found: the download entry refreshed and the strip result kept for the cut.
    FmDownloadList& d = VlAutonomousOf(data_)->download;
    d.list.count = 1;
    d.list.measurements[0].prn = 4;
    // Per-PRN arrays differ in their indexing: downloadAgeBase and downloadLastSeenTime use PRN -
    // 1, while lastStripResult uses the PRN itself. PRN 4 is therefore index 3 here and index 4 in
    // the last check.
    d.downloadAgeBase[3] = 77;
    vrig_.detectFinds = {4};
    EXPECT_EQ(RefreshSatellitesSnapDetect(nullptr, data_, 0), 0);
    EXPECT_EQ(data_->currentResults.valid, 1);
    EXPECT_EQ(d.downloadAgeBase[3], 0u);
    EXPECT_EQ(d.downloadLastSeenTime[3].seconds, At(0).seconds);
    EXPECT_EQ(d.list.measurements[0].snr, 30.0f);
    EXPECT_EQ(VlAutonomousVerifyOf(data_)->lastStripResult[4].prn, 4);
}

// ---- Verification ----

TEST_F(AutonomousVerifyTest, VerificationAgesResultsAndGivesUpWhenNoneSurvive)
{
    HardwareAt(0);
    Found(3, 5);
    Found(8, 25);
    // An empty last search time means that nothing is deducted, so the ages count in full: 5 s
    // stays, 25 s goes.
    VlAutonomousOf(data_)->lastSearchTime = AgpsTime{};
    EXPECT_EQ(CheckResults(nullptr, data_, 0), 0);
    EXPECT_EQ(data_->satResults.records[2].prn, 3);
    EXPECT_EQ(data_->satResults.records[7].prn, 0) << "older than 20 s";

    // The time since the last search does not count: 25 s old, 10 s of them
    // since the search, survives once; aged again without it, it goes.
    Found(8, 25);
    // The deduction gives 25 - 10 = 15 s, under the 20-s limit. CheckResults clears the time once
    // it has used it, so the next check sees the full 25 s.
    VlAutonomousOf(data_)->lastSearchTime = At(-10);
    EXPECT_EQ(CheckResults(nullptr, data_, 0), 0);
    EXPECT_EQ(data_->satResults.records[7].prn, 8);
    EXPECT_EQ(VlAutonomousOf(data_)->lastSearchTime.week, 0) << "cleared";
    // PRN 3 is taken out by hand so that PRN 8 is the last one left. When it ages out as well, the
    // check returns -3 and the mode gives up.
    data_->satResults.records[2] = FmSatResult{};
    EXPECT_EQ(CheckResults(nullptr, data_, 0), -3);

    rig_.hardwareRc = -4107;
    EXPECT_EQ(CheckResults(nullptr, data_, 0), -4107);
}

TEST_F(AutonomousVerifyTest, VerificationCaptureIsAidedByTheFoundSatellites)
{
    Found(9, 0);
    Found(2, 0);
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    // Only PRN 9 has a prediction. Its elevation and azimuth are added to the stored Doppler,
    // while PRN 2 is aided all the same with an elevation of 0.
    a.predicted = AgpsAiding{};
    AgpsAidingEntry& e = a.predicted.entries[a.predicted.count++];
    e.prn = 9;
    e.elevation = 70;
    e.azimuth = 120;
    a.workingSatLimit = 6;
    // A leftover count of 5 shows that the helper rebuilds the aiding list and does not append to
    // it.
    data_->snapRequest.aiding.count = 5;
    ASSERT_EQ(VerificationSnapProcessAidingHelper(data_), 0);
    const AgpsAiding& r = data_->snapRequest.aiding;
    ASSERT_EQ(r.count, 2);
    EXPECT_EQ(r.entries[0].prn, 2) << "PRN order";
    EXPECT_EQ(r.entries[1].prn, 9);
    EXPECT_EQ(r.entries[1].doppler, 500.0f);
    EXPECT_EQ(r.entries[1].elevation, 70);
    EXPECT_EQ(r.entries[1].azimuth, 120);
    EXPECT_EQ(r.entries[0].elevation, 0);
    // The helper also drops the working satellite limit, so the 6 set above does not carry over
    // into the verification capture.
    EXPECT_EQ(a.workingSatLimit, 0u);
}

TEST(VerificationMachines, StatesAndExits)
{
    const VlStateMachine& m = kVlSatellitesVerificationMachine;
    ASSERT_EQ(m.numStates, 4);
    EXPECT_STREQ(m.pStates[1].name, "CheckResults");
    EXPECT_EQ(m.pStates[0].pConditions[0].cond, &SearchRequiredCond);
    EXPECT_EQ(m.pStates[0].pConditions[0].elseState, 1);
    EXPECT_EQ(m.pStates[1].pActions[0].nextState, 3) << "a failed check ends through the terminate state";
    // The terminate handler passes the previous result on, so a failed check reaches the parent
    // machine as the same -3.
    EXPECT_EQ(m.pStates[3].action.handler(nullptr, nullptr, -3), -3);
    EXPECT_EQ(kVlVerificationSnapProcessMachine.numStates, 7);
    // The helper travels through the state's untyped user data, so the compiler cannot notice a
    // wrong function in the table; this comparison can.
    EXPECT_EQ(kVlVerificationSnapProcessMachine.pStates[1].userData,
              reinterpret_cast<void*>(&VerificationSnapProcessAidingHelper));
    EXPECT_EQ(kVlRefreshSatellitesMachine.numStates, 6);
    EXPECT_EQ(kVlRefreshSatellitesMachine.pStates[1].userData,
              reinterpret_cast<void*>(&RefreshSatellitesAidingHelper));
    EXPECT_EQ(kVlSendTimeSyncNcfixMachine.numStates, 3);
}

// ---- Additional search ----

TEST_F(AutonomousVerifyTest, AdditionListSkipsTheAidedAndPutsThePredictedFirst)
{
    Satellites({{20, 1}, {6, 1}});
    FmSnapRequest& r = data_->snapRequest;
    r.aiding = AgpsAiding{};
    r.aiding.entries[r.aiding.count++].prn = 6;
    r.aiding.entries[r.aiding.count++].prn = 11;
    ASSERT_EQ(CreateAdditionSatellitesList(data_), 0);
    // The list holds all 32 PRNs and marks the skipped ones, so count (30) is the number still to
    // be searched and not the length to walk. A skip byte belongs to the list position, not to the
    // PRN.
    const FmReqSatsList& l = VlAutonomousVerifyOf(data_)->additionList;
    EXPECT_EQ(l.count, 30);
    std::vector<uint16_t> prns(l.prns, l.prns + 32);
    // Both predicted ahead of the rest, every PRN once.
    EXPECT_TRUE((prns[0] == 20 && prns[1] == 6) || (prns[0] == 6 && prns[1] == 20));
    for (uint32_t i = 0; i < 32; ++i) {
        const bool aided = l.prns[i] == 6 || l.prns[i] == 11;
        EXPECT_EQ(l.excluded[i], aided ? 1 : 0) << "PRN " << l.prns[i];
    }
    std::vector<bool> seen(33, false);
    for (uint16_t p : prns) seen[p] = true;
    for (uint8_t p = 1; p <= 32; ++p) EXPECT_TRUE(seen[p]) << p;
}

TEST_F(AutonomousVerifyTest, AdditionJobLimitFollowsWhatIsFound)
{
    struct Case {
        const char* what;
        uint32_t flags;
        uint8_t found;
        uint16_t downloadCount;
        uint32_t workingLimit;
        uint8_t configured;
        // Below nine satellites the limit is what is missing to nine, capped by the configured
        // value: 9 - 3 = 6, or 4 when 4 is configured. From nine on the working limit applies.
        // With the rebased flag the download list is counted instead: 9 - 2 = 7 although nine are
        // in the results list. Here 0 means no limit.
        uint8_t maxSats;
    } const cases[] = {
        {"few found", 0, 3, 0, 8, 10, 6},
        {"configured lower", 0, 3, 0, 8, 4, 4},
        {"eight found", 0, 8, 0, 8, 10, 1},
        {"nine found: the working limit", 0, 9, 0, 5, 10, 5},
        {"download list counts", FM_AUTO_RESULTS_REBASED, 9, 2, 5, 10, 7},
        {"aided hypotheses: no limit", FM_AUTO_AIDED_HYPOTHESES, 3, 0, 8, 10, 0},
    };
    data_->sampleBuffer = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VlAutonomousVerifyReset(data_);
        VlAutonomousRegion& a = *VlAutonomousOf(data_);
        data_->satResults = FmSatResultsList{};
        for (uint8_t i = 0; i < c.found; ++i) Found(static_cast<uint8_t>(i + 1), 0);
        a.download.list.count = c.downloadCount;
        a.workingSatLimit = c.workingLimit;
        // A total of 0 means no saved overrides, so the request's 256 ms are used as they are and
        // the cases differ only in the limit.
        a.additionalTotalMs = 0;
        data_->active.coldMaxSatsForSearch = c.configured;
        data_->stateFlags = c.flags;
        data_->snapRequest.blockLength = 256;
        data_->snapRequest.snapLength = 256;
        data_->autonomousSearch = 3;
        ASSERT_GE(SendAdditionSearchJob(nullptr, data_, 0), 0);
        const AdditionSearchJob& j = VlAutonomousVerifyOf(data_)->job;
        EXPECT_EQ(j.maxSats, c.maxSats);
        EXPECT_EQ(j.option, (c.flags & FM_AUTO_AIDED_HYPOTHESES) != 0 ? 0 : 3);
        EXPECT_EQ(j.header.type, FM_JOB_ADDITION_SEARCH);
        // Posting sets the pending flag and the job's handler clears it at its end. No handler
        // runs here, so the flags are reset by hand before the next case.
        EXPECT_NE(data_->stateFlags.load() & FM_AUTO_SEARCH_PENDING, 0u);
        Drain();
        data_->stateFlags = 0;
    }
}

TEST_F(AutonomousVerifyTest, AdditionOverridesThatDoNotFitSkipTheJob)
{
    struct Case {
        // Overrides apply only if the saved block is smaller than the capture's block and the
        // saved total is at least that block. In the third case 128 < 256 and 384 >= 256, so the
        // total and the block length both become 384; the saved block of 128 only takes part in
        // the test.
        uint32_t savedTotal;
        uint16_t savedBlock;
        uint32_t blockLength;
        bool posted;
        uint32_t totalAfter;
    } const cases[] = {
        {512, 256, 256, false, 0},   // the saved block is not smaller
        {128, 64, 256, false, 0},    // the saved total is smaller than the block
        {384, 128, 256, true, 384},  // shortened to the saved total
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.savedTotal);
        VlAutonomousVerifyReset(data_);
        VlAutonomousRegion& a = *VlAutonomousOf(data_);
        a.additionalTotalMs = c.savedTotal;
        a.additionalBlockMs = c.savedBlock;
        data_->snapRequest.blockLength = c.blockLength;
        data_->snapRequest.snapLength = 512;
        // A skipped job also returns 0, so the result cannot tell whether one was posted. The job
        // type can, because the reset at the top of the loop has cleared it.
        EXPECT_EQ(SendAdditionSearchJob(nullptr, data_, 0), 0);
        const AdditionSearchJob& j = VlAutonomousVerifyOf(data_)->job;
        EXPECT_EQ(j.header.type == FM_JOB_ADDITION_SEARCH, c.posted);
        if (c.posted) {
            EXPECT_EQ(j.request.snapLength, c.totalAfter);
            EXPECT_EQ(j.request.blockLength, c.totalAfter);
        }
        EXPECT_EQ(a.additionalTotalMs, 0u) << "overrides are used once";
        Drain();
    }
}

TEST_F(AutonomousVerifyTest, AdditionJobMarksItsFindsForTheDownload)
{
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    for (auto& m : a.subframeCandidateMask) m = 0;
    VlAutonomousVerifyState& v = *VlAutonomousVerifyOf(data_);
    v.additionList = FmReqSatsList{};
    // With the PRNs in ascending order, position and PRN - 1 agree, so PRN 5 is skip byte 4 and
    // PRN 12 is byte 11.
    for (uint16_t i = 0; i < 32; ++i) v.additionList.prns[i] = static_cast<uint16_t>(i + 1);
    v.additionList.excluded[4] = 1;  // PRN 5
    v.job.request.startStamp = Ref(At(0));
    v.job.request.snapKind = 0;
    vrig_.searchFinds = {{12, 15.0f}, {17, 0.0f}};
    data_->stateFlags = FM_AUTO_SEARCH_PENDING;
    EXPECT_EQ(vlmodes::HandleAdditionSearch(data_, &v.job.header, nullptr, 0), 0);
    EXPECT_EQ(v.additionSearchDone.load(), 1);
    ASSERT_EQ(vrig_.excluded.size(), 32u);
    EXPECT_EQ(vrig_.excluded[4], 1);
    EXPECT_EQ(vrig_.excluded[11], 0);
    // PRN 12 sets bit 11 in every word of the mask. The comparison is for the whole word, so a
    // mark for PRN 17, bit 16, would fail it.
    for (auto& m : a.subframeCandidateMask) EXPECT_EQ(m.load(), 1u << 11) << "an SNR of 0 marks nothing";
    EXPECT_EQ(v.additionResults.measurements[0].status, VL_MEASURE_CONFIRMED);
    EXPECT_EQ(data_->stateFlags.load() & FM_AUTO_SEARCH_PENDING, 0u);
    EXPECT_EQ(data_->satResults.records[11].prn, 12) << "merged into the results list";

    // Nothing found, or cancelled: no marks, the flag still cleared.
    v.additionSearchDone = 0;
    vrig_.searchFinds = {};
    data_->stateFlags = FM_AUTO_SEARCH_PENDING;
    EXPECT_EQ(vlmodes::HandleAdditionSearch(data_, &v.job.header, nullptr, 0), -3);
    EXPECT_EQ(v.additionSearchDone.load(), 0);
    EXPECT_EQ(data_->stateFlags.load() & FM_AUTO_SEARCH_PENDING, 0u);
    // The cancel word is looked at before the search begins: the call returns -22 and the search
    // count does not move.
    v.job.header.cancel = 1;
    const uint32_t calls = vrig_.searchCalls;
    EXPECT_EQ(vlmodes::HandleAdditionSearch(data_, &v.job.header, nullptr, 0), -22);
    EXPECT_EQ(vrig_.searchCalls, calls);
}

TEST_F(AutonomousVerifyTest, AdditionFindsOfAVerificationCaptureAreCheckedWithAiding)
{
    // The replacement lambda cannot capture, so its result and counter are statics. They outlive a
    // case, hence both are set again at the start of each.
    static int32_t hypoRc = 0;
    static uint32_t hypoCalls = 0;
    seams_.hypoVerification = [](VlAgpsData*, const void*, RawResults*, const FmHypoParams*) -> int32_t {
        ++hypoCalls;
        return hypoRc;
    };
    VlAutonomousVerifyState& v = *VlAutonomousVerifyOf(data_);
    for (uint16_t i = 0; i < 32; ++i) v.additionList.prns[i] = static_cast<uint16_t>(i + 1);
    v.job.request.startStamp = Ref(At(0));
    std::vector<uint8_t> pad(64);
    struct Case {
        uint32_t flags;
        uint32_t modeWord;
        int32_t rc;
        uint32_t calls;
        // The check runs only when the flag is set and the first mode word is 1000. If it fails,
        // its own -5 is not passed on: the finds are dropped and the job reports -3, as if nothing
        // had been found.
        int32_t result;
    } const cases[] = {
        {FM_AUTO_AIDED_HYPOTHESES, 1000, 0, 1, 0},
        {FM_AUTO_AIDED_HYPOTHESES, 1000, -5, 1, -3},  // a failed check empties the set
        {FM_AUTO_AIDED_HYPOTHESES, 0, -5, 0, 0},      // not a verification capture
        {0, 1000, -5, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modeWord);
        hypoRc = c.rc;
        hypoCalls = 0;
        vrig_.searchFinds = {{12, 15.0f}};
        data_->stateFlags = c.flags;
        v.job.request.modeWords[0] = c.modeWord;
        v.job.header.cancel = 0;
        EXPECT_EQ(vlmodes::HandleAdditionSearch(data_, &v.job.header, pad.data(), 64), c.result);
        EXPECT_EQ(hypoCalls, c.calls);
    }
}

TEST_F(AutonomousVerifyTest, EphemerisReferenceWeekRollsOverOnlyAfterTheFirstEphemeris)
{
    VlAutonomousRegion& a = *VlAutonomousOf(data_);
    FmSnapRequest& r = data_->snapRequest;
    r.blockLength = 1024;
    r.startStamp = VlHardwareTimeRef{.ticks = 1, .week = kWeek, .seconds = 604790, .nanoseconds = 0};
    a.firstEphemerisFlag = 0;
    // Block 2 of 1024 ms begins 2.048 s after the capture start: 604790 + 2.048 gives second
    // 604792. Without a first ephemeris the week is taken as read.
    ASSERT_EQ(AutonomousSyncTimeSave(data_, 2), 0);
    EXPECT_EQ(a.ephemerisReferenceTime.week, kWeek);
    EXPECT_EQ(a.ephemerisReferenceTime.seconds, 604792u);

    // Past the week's end the chip's week may still read the old one.
    a.firstEphemerisFlag = 1;
    r.startStamp = VlHardwareTimeRef{.ticks = 1, .week = kWeek, .seconds = 3, .nanoseconds = 0};
    ASSERT_EQ(AutonomousSyncTimeSave(data_, 0), 0);
    EXPECT_EQ(a.ephemerisReferenceTime.week, kWeek + 1);
    EXPECT_EQ(a.ephemerisReferenceTime.seconds, 3u);
    // The chip still reports the old week, yet the reference keeps week + 1. Going from second 3
    // to 9 is no step back, so the week is neither raised again nor returned to the chip's value.
    r.startStamp.seconds = 9;
    ASSERT_EQ(AutonomousSyncTimeSave(data_, 0), 0);
    EXPECT_EQ(a.ephemerisReferenceTime.week, kWeek + 1) << "kept";
}

}  // namespace
