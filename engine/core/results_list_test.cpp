// Satellites results list, SNR scale factors, average SNR and DOP gates.

#include "engine/core/results_list.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Common starting point: the general HDOP limit is looser than the per-size ones, so one position
// can pass the gate and still ask for a reset. Tests overwrite only the fields they are about.
std::unique_ptr<VlAgpsData> NewRecord()
{
    auto p = std::make_unique<VlAgpsData>();
    p->active.hdopLimit = 14.0f;
    p->hdopLimit3Sats = 3.0f;
    p->hdopLimit4Sats = 5.0f;
    p->active.dopMaxSat = 4;
    p->extraSnapDopLimit[0] = 5.0f;
    p->extraSnapDopLimit[1] = 5.0f;
    p->extraSnapDopLimit[2] = 10.0f;
    return p;
}

// The code phase is derived from the PRN, so a test can tell which measurement reached a record.
// The default kind is non-zero, which makes the scale-factor update subtract 15.0515 dB; tests
// that want the plain SNR pass kind 0.
SVDataCoarse Measure(uint8_t prn, float snr, int16_t status = 0, uint8_t kind = 1, float doppler = 0.0f)
{
    SVDataCoarse m{};
    m.kind = kind;
    m.prn = prn;
    m.status = status;
    m.codePhase = 100.0f + prn;
    m.doppler = doppler;
    m.snr = snr;
    return m;
}

// The measurement count follows from the list, which must fit the set's array because nothing
// checks it here. The default 64 ms avoids the -8 return and gives non-zero kinds a 13 dB
// correction.
RawResults Set(std::initializer_list<SVDataCoarse> ms, AgpsTime time, uint16_t integrationMs = 64)
{
    RawResults s{};
    s.time = time;
    s.integrationMs = integrationMs;
    for (const SVDataCoarse& m : ms) s.measurements[s.count++] = m;
    return s;
}

// PRN and time are enough for the removal and bias tests, which do not look at the measured
// values.
FmSatResult Rec(uint8_t prn, AgpsTime time)
{
    FmSatResult r{};
    r.prn = prn;
    r.time = time;
    return r;
}

// The source bits matter to the scale-factor tests and the Doppler to the regression test; each
// leaves the other at a value it does not read.
AgpsAidingEntry Entry(uint8_t prn, uint16_t source, float doppler = 0.0f)
{
    AgpsAidingEntry e{};
    e.prn = prn;
    e.source = source;
    e.doppler = doppler;
    return e;
}

constexpr AgpsTime kNow{2300, 100000, 0};
// The subtraction is unsigned and does not step back a week, so s must not exceed the 100000 s of
// kNow.
AgpsTime SecondsBefore(uint32_t s)
{
    return AgpsTime{kNow.week, kNow.seconds - s, 0};
}

// Checks the mapping from PRN to index, the set's time in the record, and the count on a first and
// a repeated add.
TEST(SatellitesResultsList, AddStoresPerPrnAndCountsNewRecords)
{
    auto p = NewRecord();
    const RawResults s = Set({Measure(3, 30.0f), Measure(17, 25.0f)}, SecondsBefore(10));
    ASSERT_EQ(VlSatellitesResultsListAdd(p.get(), &s, kNow), 0);
    EXPECT_EQ(p->satResults.count, 2);
    const FmSatResult& r = p->satResults.records[16];
    EXPECT_EQ(r.prn, 17);
    EXPECT_FLOAT_EQ(r.snr, 25.0f);
    EXPECT_FLOAT_EQ(r.codePhase, 117.0f);
    // The record carries the time of the set, 10 s back, and not the time passed to the call.
    EXPECT_EQ(r.time.seconds, kNow.seconds - 10);
    // The same PRN again is not counted twice.
    ASSERT_EQ(VlSatellitesResultsListAdd(p.get(), &s, kNow), 0);
    EXPECT_EQ(p->satResults.count, 2);
}

// Both refusals return 0, so only the count shows whether anything was stored.
TEST(SatellitesResultsList, OldOrEmptySetsAreNotAdded)
{
    struct Case {
        uint32_t age;  // s
        uint8_t count;
    };
    // The limit is 44 s inclusive: 45 is refused and 44 is taken.
    const Case cases[] = {{45, 0}, {44, 1}, {0, 1}};
    for (const Case& c : cases) {
        auto p = NewRecord();
        const RawResults s = Set({Measure(5, 30.0f)}, SecondsBefore(c.age));
        ASSERT_EQ(VlSatellitesResultsListAdd(p.get(), &s, kNow), 0);
        EXPECT_EQ(p->satResults.count, c.count) << c.age;
    }
    auto p = NewRecord();
    // Stamped with the current time, so age cannot be what keeps the table empty.
    const RawResults empty = Set({}, kNow);
    ASSERT_EQ(VlSatellitesResultsListAdd(p.get(), &empty, kNow), 0);
    EXPECT_EQ(p->satResults.count, 0);
}

// All twelve records are 1 s old, so only the limit of nine can remove any.
TEST(SatellitesResultsList, RemovalKeepsTheFirstNineYoungRecordsInPrnOrder)
{
    auto p = NewRecord();
    for (uint8_t prn = 1; prn <= 12; ++prn) {
        // Uses the even PRNs 2 to 24, leaving free records in between that the scan has to pass
        // over without counting.
        p->satResults.records[prn * 2 - 1] = Rec(static_cast<uint8_t>(prn * 2), SecondsBefore(1));
    }
    p->satResults.count = 12;
    ASSERT_EQ(SatellitesResultsListRemove(&p->satResults, kNow, 0.0, 45.0), 0);
    EXPECT_EQ(p->satResults.count, 9);
    // The loop variable is the position among the used records: the ninth is PRN 18, so 20, 22 and
    // 24 are cleared.
    for (uint8_t prn = 1; prn <= 12; ++prn) EXPECT_EQ(p->satResults.records[prn * 2 - 1].prn, prn <= 9 ? prn * 2 : 0);
}

// Covers ages on both sides of the offset, and the maximum itself, which is still kept.
TEST(SatellitesResultsList, AgeOffsetAppliesOnlyToOlderRecords)
{
    struct Case {
        uint32_t age;
        double offset;
        bool kept;
    };
    // age - offset when the age exceeds it, against 45 s.
    const Case cases[] = {{50, 10.0, true}, {56, 10.0, false}, {5, 10.0, true}, {46, 0.0, false}, {45, 0.0, true}};
    for (const Case& c : cases) {
        FmSatResultsList list{};
        list.records[0] = Rec(1, SecondsBefore(c.age));
        list.count = 1;
        ASSERT_EQ(SatellitesResultsListRemove(&list, kNow, c.offset, 45.0), 0);
        // A cleared record is recognised by PRN 0, and the count must agree with it.
        EXPECT_EQ(list.records[0].prn, c.kept ? 1 : 0) << c.age << " " << c.offset;
        EXPECT_EQ(list.count, c.kept ? 1 : 0);
    }
}

// The old record is one second over the limit and the new one well inside it. The count goes from
// 1 to 2 on the add and back to 1 on the removal.
TEST(SatellitesResultsList, RefreshAddsThenDropsAfterFortyFiveSeconds)
{
    auto p = NewRecord();
    p->satResults.records[0] = Rec(1, SecondsBefore(46));
    p->satResults.count = 1;
    const RawResults s = Set({Measure(2, 30.0f)}, SecondsBefore(2));
    ASSERT_EQ(VlRefreshSatellitesResultsList(p.get(), &s, kNow), 0);
    EXPECT_EQ(p->satResults.records[0].prn, 0);
    EXPECT_EQ(p->satResults.records[1].prn, 2);
    EXPECT_EQ(p->satResults.count, 1);
}

// Each refused measurement breaks exactly one rule, so a lost check shows up as an extra record.
TEST(SatellitesResultsList, UpdateTakesDetectionsAboveTheThreshold)
{
    auto p = NewRecord();
    // PRN 2 has the not-found status, PRN 3 equals the threshold, PRN 33 is out of range and PRN 9
    // is the excluded one. PRNs 1 and 4 remain, the latter only 0.1 dB above the threshold.
    const RawResults s = Set({Measure(1, 30.0f), Measure(2, 30.0f, 2), Measure(3, 5.0f), Measure(4, 5.1f),
                              Measure(33, 40.0f), Measure(9, 40.0f)},
                             AgpsTime{2300, 1000, 900000000});
    ASSERT_EQ(VlSatellitesResultsListUpdate(p.get(), &s, 250, 9, 5.0f), 0);
    EXPECT_EQ(p->satResults.count, 2);
    EXPECT_EQ(p->satResults.records[0].prn, 1);
    EXPECT_EQ(p->satResults.records[3].prn, 4);
    // These indices belong to the refused PRNs 2, 3, 9 and 33.
    for (uint32_t i : {1u, 2u, 8u, 32u}) EXPECT_EQ(p->satResults.records[i].prn, 0) << i;
    // 1000.9 s + 250 ms = 1001.15 s.
    EXPECT_EQ(p->satResults.records[0].time.seconds, 1001u);
    EXPECT_EQ(p->satResults.records[0].time.nanoseconds, 150000000u);
}

// Uses the first 32 records' last entry and the one just after it, to pin down where the update
// stops.
TEST(SatellitesResultsList, BiasUpdateShiftsEveryUsedRecord)
{
    FmSatResultsList list{};
    list.records[4] = Rec(5, AgpsTime{2300, 1000, 0});
    list.records[31] = Rec(32, AgpsTime{2300, 2000, 500000000});
    list.records[32] = Rec(33, AgpsTime{2300, 3000, 0});  // beyond the first 32
    // time + 1 s - (2 ms + 1000 ns).
    ASSERT_EQ(VlSatellitesListBiasUpdate(&list, 1000, 2, 1.0f), 0);
    // The net shift is 1 - 0.002 - 0.000001 = 0.997999 s, so 1000 s stays within the same second.
    EXPECT_EQ(list.records[4].time.seconds, 1000u);
    // Within 1 ns: the shift is computed in seconds of the week.
    EXPECT_NEAR(list.records[4].time.nanoseconds, 997999000.0, 1.0);
    // Here the half second carries over: 2000.5 + 0.997999 = 2001.497999 s.
    EXPECT_EQ(list.records[31].time.seconds, 2001u);
    EXPECT_NEAR(list.records[31].time.nanoseconds, 497999000.0, 1.0);
    EXPECT_EQ(list.records[32].time.seconds, 3000u);
    // A free record must not be shifted, or it would hold a time without a PRN.
    EXPECT_EQ(list.records[0].time.seconds, 0u);
}

// Each row runs one aided satellite, PRN 7, through one path of the estimate, with the old pair
// and the measurement present or absent as the row says.
TEST(HardwareScaleFactors, EstimatesFollowTheMeasurements)
{
    struct Case {
        const char* what;
        uint16_t source;
        bool hasOld;
        float old;
        bool measured;
        float snr;
        int16_t status;
        uint8_t kind;
        float expected;
    };
    // The 24.9 rows are the decay, 0.7 x 30 + 3.9, reached once without a measurement and once
    // with one too weak to blend. The almanac row has none of the tested source bits, so its old
    // 30 stays.
    const Case cases[] = {
        {"new, ephemeris aiding, not measured", 0x1, false, 0, false, 0, 0, 0, 42.0f},
        {"new, extended ephemeris, not measured", 0x10, false, 0, false, 0, 0, 0, 42.0f},
        {"old, ephemeris aiding, not measured", 0x1, true, 30, false, 0, 0, 0, 24.9f},
        {"new, other aiding, not measured", 0x4, false, 0, false, 0, 0, 0, 42.0f},
        {"old, almanac only, not measured", 0x8, true, 30, false, 0, 0, 0, 30.0f},
        {"measured, stronger than old", 0x1, true, 30, true, 35, 0, 0, 35.0f},
        {"measured, weaker, above 13", 0x1, true, 30, true, 20, 0, 0, 0.3f * 20 + 0.7f * 30},
        {"measured, weak", 0x1, true, 30, true, 10, 0, 0, 24.9f},
        {"measured, no old", 0x1, false, 0, true, 33, 0, 0, 33.0f},
        {"measured coherently, no old", 0x1, false, 0, true, 50, 0, 1, 50.0f - 15.0515f},
        {"not found, old 30: capped", 0x1, true, 30, true, 5, 2, 0, 42.0f},
        {"not found, old 20", 0x1, true, 20, true, 5, 2, 0, 38.0f},
    };
    for (const Case& c : cases) {
        auto p = NewRecord();
        p->snapRequest.aiding.count = 1;
        p->snapRequest.aiding.entries[0] = Entry(7, c.source);
        uint8_t count = 0;
        FmSnrEntry pairs[FM_SNR_LIST_MAX] = {};
        if (c.hasOld) {
            pairs[0] = FmSnrEntry{.prn = 7, .snr = c.old};
            count = 1;
        }
        // Rows without a measurement still get a set holding PRN 9, so the lookup has to fail on
        // the PRN and not on an empty set.
        RawResults s = c.measured ? Set({Measure(7, c.snr, c.status, c.kind)}, kNow) : Set({Measure(9, 30)}, kNow);
        ASSERT_EQ(UpdateHardwareScaleFactorSNR(&count, pairs, &s, p.get()), 0) << c.what;
        EXPECT_EQ(count, 1) << c.what;
        EXPECT_EQ(pairs[0].prn, 7) << c.what;
        EXPECT_NEAR(pairs[0].snr, c.expected, 1e-4) << c.what;
    }
}

// With no old pair the adjusted SNR becomes the estimate directly, which exposes the correction
// without any blending.
TEST(HardwareScaleFactors, CoherentMeasurementsLoseFifteenDecibels)
{
    auto p = NewRecord();
    p->snapRequest.aiding.count = 1;
    p->snapRequest.aiding.entries[0] = Entry(4, 1);
    uint8_t count = 0;
    FmSnrEntry pairs[FM_SNR_LIST_MAX] = {};
    SVDataCoarse m = Measure(4, 50.0f);
    // Differs from the helper's default of 1, to show that the test is for non-zero and not for
    // one value.
    m.kind = 3;  // any non-zero kind
    RawResults s = Set({m}, kNow);
    ASSERT_EQ(UpdateHardwareScaleFactorSNR(&count, pairs, &s, p.get()), 0);
    // 10 log10(1/32) = -15.0515 dB.
    EXPECT_NEAR(pairs[0].snr, 50.0 - 15.0515, 1e-4);
}

// Checks the order of the output pairs first, then the return codes.
TEST(HardwareScaleFactors, PairsFollowTheAidingListAndRefuseBadArguments)
{
    auto p = NewRecord();
    p->snapRequest.aiding.count = 3;
    p->snapRequest.aiding.entries[0] = Entry(2, 1);
    p->snapRequest.aiding.entries[1] = Entry(8, 1);
    // Source 0 has none of the tested bits, so without a measurement this satellite keeps its old
    // estimate unchanged.
    p->snapRequest.aiding.entries[2] = Entry(5, 0);
    // Old pairs in another order: each PRN takes its own old estimate.
    FmSnrEntry pairs[FM_SNR_LIST_MAX] = {{.prn = 5, .snr = 21.0f}, {.prn = 2, .snr = 30.0f}};
    uint8_t count = 2;
    RawResults s = Set({Measure(2, 40.0f, 0, 0)}, kNow);
    ASSERT_EQ(UpdateHardwareScaleFactorSNR(&count, pairs, &s, p.get()), 0);
    // The count now follows the aiding list, not the two old pairs.
    EXPECT_EQ(count, 3);
    EXPECT_EQ(pairs[0].prn, 2);
    EXPECT_FLOAT_EQ(pairs[0].snr, 40.0f);
    EXPECT_EQ(pairs[1].prn, 8);
    // PRN 8 has neither an old pair nor a measurement, so it takes the unknown-satellite estimate.
    EXPECT_FLOAT_EQ(pairs[1].snr, 42.0f);
    EXPECT_EQ(pairs[2].prn, 5);
    // Pair 0 held PRN 5 and was overwritten by PRN 2 before PRN 5 came up, so 21 can only come
    // from the copy of the old pairs.
    EXPECT_FLOAT_EQ(pairs[2].snr, 21.0f);

    count = 17;
    // The count is one above the sixteen allowed and is refused before any pair is read.
    EXPECT_EQ(UpdateHardwareScaleFactorSNR(&count, pairs, &s, p.get()), -1);
    // Back to a valid count, so that the later -8 can come only from the integration length.
    count = 1;
    EXPECT_EQ(UpdateHardwareScaleFactorSNR(nullptr, pairs, &s, p.get()), -1);
    s.integrationMs = 0;
    EXPECT_EQ(UpdateHardwareScaleFactorSNR(&count, pairs, &s, p.get()), -8);
}

// The same lengths are tried with both kinds: the table applies to a non-zero kind, while kind 0
// gets 18 dB at every length.
TEST(SnrFactor, ByIntegrationLength)
{
    const SVDataCoarse coherent = Measure(1, 0, 0, 1);
    const SVDataCoarse other = Measure(1, 0, 0, 0);
    // The lengths 100 and 0 are not in the table and give no correction.
    const std::pair<int32_t, float> cases[] = {{64, 13},  {80, 12},  {128, 10}, {256, 7}, {512, 7},
                                               {1280, 7}, {1024, 1}, {100, 0},  {0, 0}};
    for (const auto& [ms, db] : cases) {
        EXPECT_EQ(CalculateSNRfactor(&coherent, ms), db) << ms;
        EXPECT_EQ(CalculateSNRfactor(&other, ms), 18.0f) << ms;
    }
}

// Mixes satellites at, above and below the averaging limit with one that is out of PRN range.
TEST(AverageSnr, CountsCorrectedSnrFromEighteenDecibels)
{
    auto p = NewRecord();
    // A leftover count that the call must reset, or the new entries would start at index 5.
    p->trackingSnrCount = 5;
    // At 64 ms: 10 + 13 = 23 and 5 + 13 = 18 count; 4 + 13 = 17 does not; a
    // non-coherent 5 dB is 23; PRN 40 is skipped.
    const RawResults s = Set(
        {Measure(1, 10.0f), Measure(2, 5.0f), Measure(3, 4.0f), Measure(4, 5.0f, 0, 0), Measure(40, 30.0f)}, kNow, 64);
    float avg = -1.0f;
    // Starts at 2 to show that the call adds its three satellites to the count it is given.
    uint32_t count = 2;
    ASSERT_EQ(CalcAvgSnr(p.get(), &s, &avg, &count), 0);
    EXPECT_EQ(count, 2u + 3u);
    EXPECT_FLOAT_EQ(avg, (23.0f + 18.0f + 23.0f) / 3.0f);
    // Four entries, not three: PRN 3 is listed at 17 dB although the average leaves it out. PRN 40
    // is in neither.
    ASSERT_EQ(p->trackingSnrCount, 4);
    EXPECT_EQ(p->trackingSnr[2].prn, 3);
    EXPECT_FLOAT_EQ(p->trackingSnr[2].snr, 17.0f);
}

// Combines more satellites than the list can hold with SNRs too low to average.
TEST(AverageSnr, ListHoldsSixteenAndNoneLeavesTheAverage)
{
    auto p = NewRecord();
    RawResults s = Set({}, kNow, 64);
    // At 64 ms each comes to 1 + 13 = 14 dB, below the limit of 18.
    for (uint8_t prn = 1; prn <= 20; ++prn) s.measurements[s.count++] = Measure(prn, 1.0f);
    float avg = 7.0f;
    uint32_t count = 0;
    ASSERT_EQ(CalcAvgSnr(p.get(), &s, &avg, &count), 0);
    EXPECT_EQ(p->trackingSnrCount, 16);
    EXPECT_EQ(count, 0u);
    // With nothing counted there is no division, and the caller's value stays.
    EXPECT_EQ(avg, 7.0f);
}

// Each row sets the failure counter directly, so no earlier rejections have to be played through.
TEST(DopChecks, LimitsByFailureCountAndSatellites)
{
    struct Case {
        uint16_t failures;
        int32_t sats;
        float hdop;
        float limit;
        int32_t result;
    };
    // Four failures still use the caller's limit; five switch to the fixed ones. HDOP 14.0 against
    // 14.0 fails because that test is strict, whereas 35.0 for four satellites passes. The rows
    // with limit 1.0 show that the caller's limit no longer counts after the switch, and two
    // satellites fail even at HDOP 1.0.
    const Case cases[] = {
        {4, 5, 20.0f, 14.0f, 1}, {0, 5, 13.9f, 14.0f, 0}, {0, 5, 14.0f, 14.0f, 1}, {5, 4, 20.0f, 14.0f, 0},
        {5, 4, 35.0f, 1.0f, 0},  {5, 4, 35.5f, 1.0f, 1},  {5, 3, 45.0f, 1.0f, 0},  {5, 3, 45.5f, 1.0f, 1},
        {6, 8, 25.0f, 1.0f, 0},  {6, 8, 25.5f, 1.0f, 1},  {5, 2, 1.0f, 14.0f, 1},
    };
    for (const Case& c : cases) {
        auto p = NewRecord();
        p->dopFailureCount = c.failures;
        EXPECT_EQ(CheckDopsLimits(p.get(), c.sats, c.hdop, c.limit), c.result)
            << c.failures << " " << c.sats << " " << c.hdop;
    }
}

// Each block starts from a new record, because the check changes the failure counter and the reset
// fields. Only the middle triple holds values; the zero ones would pass any limit if they were
// read instead.
TEST(DopChecks, InitialPositionGate)
{
    const double none[3] = {};
    {
        auto p = NewRecord();
        // HDOP 7.5 is under the configured 14 but not under the 7.0 that applies to four
        // satellites.
        const double dops[3] = {9.0, 7.5, 4.0};
        EXPECT_EQ(CheckInitialPositionDops(p.get(), 4, 0, 0, none, dops, none), -3);
        EXPECT_EQ(p->dopFailureCount, 1);
        // A rejected position returns before altitude aiding is switched on.
        EXPECT_EQ(p->altitudeAidingWord, 0);
    }
    {
        // Passes 7.0 with 4 satellites; the stricter extra-snap limits: 6 < 10
        // passes, 6 < 5 fails at k = 2; 6 > 5 for 4 satellites asks the reset.
        auto p = NewRecord();
        // Non-zero but below five, so the ordinary limit is still in force and the reset to 0 on a
        // pass can be seen.
        p->dopFailureCount = 3;
        p->coldStartStage = 2;
        p->extraSnapCount = 9;
        const double dops[3] = {8.0, 6.0, 4.0};
        ASSERT_EQ(CheckInitialPositionDops(p.get(), 4, 0, 0, none, dops, none), 0);
        EXPECT_EQ(p->altitudeAidingWord, FM_ALT_AIDING_TERRAIN);
        EXPECT_EQ(p->extraSnapCount, 2);
        EXPECT_EQ(p->hdopResetState, 1);
        // One more than the four satellites of this position.
        EXPECT_EQ(p->hdopResetSatCount, 5);
        EXPECT_EQ(p->dopFailureCount, 0);
    }
    {
        // Six satellites against the configured 14; above MAX-SAT: no reset;
        // not a cold start: the extra-snap byte stays.
        auto p = NewRecord();
        p->extraSnapCount = 9;
        const double dops[3] = {13.0, 12.0, 4.0};
        ASSERT_EQ(CheckInitialPositionDops(p.get(), 6, 0, 0, none, dops, none), 0);
        // HDOP 12 is above the four-satellite limit of 5, but the maximum of 4 satellites is below
        // six, so no reset is asked for.
        EXPECT_EQ(p->hdopResetState, 0);
        EXPECT_EQ(p->extraSnapCount, 9);
        // Now 14.5 is not below the configured 14, so the same satellite count is rejected.
        const double bad[3] = {15.0, 14.5, 4.0};
        EXPECT_EQ(CheckInitialPositionDops(p.get(), 6, 0, 0, none, bad, none), -3);
    }
    {
        auto p = NewRecord();
        p->coldStartStage = 2;
        const double dops[3] = {3.0, 2.5, 1.0};  // every extra limit passes; 2.5 < 3 for 3 satellites
        ASSERT_EQ(CheckInitialPositionDops(p.get(), 3, 0, 0, none, dops, none), 0);
        EXPECT_EQ(p->extraSnapCount, 0);
        EXPECT_EQ(p->hdopResetState, 0);
    }
}

// Covers differences on both sides of the limit and on it, then the case without satellites, then
// cancellation.
TEST(Regression, EnabledWhileDopplersAgreeWithinTwoHundredHertz)
{
    struct Case {
        float predicted;
        float measured;
        bool enabled;
    };
    // The differences are 250, 150 and exactly 200 Hz; the last stays disabled because the
    // comparison is strict.
    const Case cases[] = {{1000.0f, 1250.0f, false}, {1000.0f, 850.0f, true}, {-500.0f, -700.0f, false}};
    for (const Case& c : cases) {
        auto p = NewRecord();
        // Set beforehand, so the disabled rows prove that the call clears the flag and does not
        // merely leave it unset.
        p->stateFlags = FM_STATE_REGRESSION;
        p->snapRequest.aiding.count = 2;
        p->snapRequest.aiding.entries[0] = Entry(3, 0, c.predicted);
        // Would be far over the limit if it were compared; having no measurement, it must not
        // affect the result.
        p->snapRequest.aiding.entries[1] = Entry(4, 0, 9999.0f);  // not measured
        p->currentResults = Set({Measure(3, 30.0f, 0, 1, c.measured)}, kNow);
        ASSERT_EQ(EnableRegression(nullptr, p.get(), 0), 0);
        EXPECT_EQ((p->stateFlags.load() & FM_STATE_REGRESSION) != 0, c.enabled) << c.predicted << " " << c.measured;
    }
    auto p = NewRecord();
    ASSERT_EQ(EnableRegression(nullptr, p.get(), 0), 0);  // nothing to compare: enabled
    EXPECT_NE(p->stateFlags.load() & FM_STATE_REGRESSION, 0u);
    // Cleared by hand, so a cancelled call that still set the flag would be noticed.
    p->stateFlags = 0;
    // A previous result of -22 counts as cancellation by itself.
    EXPECT_EQ(EnableRegression(nullptr, p.get(), -22), -22);
    // Cancellation through the record, with a previous result of 0.
    p->modeCancel = 1;
    EXPECT_EQ(EnableRegression(nullptr, p.get(), 0), -22);
    EXPECT_EQ(p->stateFlags.load() & FM_STATE_REGRESSION, 0u);
}

// Runs one filled slot against different hypothesis counts and qualities, with a new entry for
// each case.
TEST(InitialPosList, CandidateTakesTheSlotOnlyWithHypothesesAndQuality)
{
    auto slot = std::make_unique<FmStripJobSlot>();
    slot->prn = 14;
    slot->sensitivityStep = 3;
    slot->resultTimes[0] = AgpsTime{2400, 100, 5};
    slot->resultTimes[1] = AgpsTime{2400, 106, 7};
    slot->resultWords[0] = -4;
    slot->resultWords[1] = 77;
    struct Case {
        int32_t hypotheses;
        float quality;
        int32_t written;
        float score;
    };
    // Quality 1e-7 equals the minimum and is refused; 1.5e-7 passes but is too small to move the
    // score from 2 x 20 = 40. Among negative counts only -255 is refused: -3 gives -60 + 0.5 =
    // -59.5. The last row is 7 x 20 + 3.25 = 143.25.
    const Case cases[] = {{0, 5.0f, 0, 0.0f},     {-255, 5.0f, 0, 0.0f}, {2, 1e-7f, 0, 0.0f},   {2, 0.0f, 0, 0.0f},
                          {2, 1.5e-7f, 1, 40.0f}, {-3, 0.5f, 1, -59.5f}, {7, 3.25f, 1, 143.25f}};
    for (const Case& c : cases) {
        FmInitialPosEntry e{};
        // A step seen earlier: it must survive both a refused update and an accepted one.
        e.sensitivityMask = 0x1;
        EXPECT_EQ(VlUpdateInitialPosList(&e, slot.get(), c.hypotheses, c.quality, 9), c.written) << c.hypotheses;
        // A refused candidate leaves the entry as it was, so the PRN is still 0.
        if (c.written == 0) {
            EXPECT_EQ(e.prn, 0);
            EXPECT_EQ(e.sensitivityMask, 0x1);
            continue;
        }
        EXPECT_EQ(e.prn, 14);
        EXPECT_EQ(e.sensitivityMask, 0x1 | 0x8) << "step 3 added to the steps seen";
        EXPECT_EQ(e.times[1].seconds, 106u);
        EXPECT_EQ(e.times[0].nanoseconds, 5u);
        EXPECT_EQ(e.resultWords[0], -4);
        EXPECT_EQ(e.resultWords[1], 77);
        EXPECT_EQ(e.value, 9);
        EXPECT_EQ(e.hypothesisCount, c.hypotheses);
        EXPECT_FLOAT_EQ(e.score, c.score);
        EXPECT_EQ(e.valid, 1);
    }
}

}  // namespace
