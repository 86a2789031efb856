// The raw searches' decisions checked without a sky: window and Doppler plans,
// the exit test and list cut, pass comparison, request checks, sizes, and the
// managers' handling of the pad, the abort byte and out-of-range PRNs.
#include "engine/acquisition/raw_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/acquisition/raw_search_aided.h"
#include "engine/acquisition/raw_search_auto.h"

namespace {

// Matches the sleep hook's signature and returns 0 at once, so a search that pauses through the
// hook costs the tests no waiting time.
int32_t NoSleep(uint32_t)
{
    return 0;
}

// Shared ground for the tests below: the sleep hook is replaced for the length of one test, and
// the profile is filled with the default thresholds again before each one. A test may therefore
// overwrite thresholds freely; nothing carries over to the next.
class RawSearch : public ::testing::Test {
protected:
    void SetUp() override
    {
        VlRawSearchSleepHookSet(NoSleep);
        VlDefaultsThresholds(&profile);
    }
    // The hook outlives the fixture object, so it has to be cleared here, or NoSleep would stay
    // installed for whatever runs next in the same process.
    void TearDown() override { VlRawSearchSleepHookSet(nullptr); }
    NcfixProfile profile{};
};

// Builds one detection. The value-initialised struct leaves Doppler, status and the remaining
// fields at zero, so a test that depends on one of them must set it afterwards.
SVDataCoarse Measure(uint8_t prn, float snr, int16_t integrationMs = 0)
{
    SVDataCoarse m{};
    m.prn = prn;
    m.snr = snr;
    m.integrationMs = integrationMs;
    return m;
}

TEST_F(RawSearch, PublishedSizesOfTheDefaultProfile)
{
    // The three sizes are tied together: 586040 - 491520 leaves 94520 bytes beside the profile
    // buffer for the aided manager, and 726744 - 491520 leaves 235224, which is
    // kNcfixAutoExtraBytes. A change to a scratch struct or to the work area has to show up here.
    EXPECT_EQ(NCFIX_ProfileSize(&profile), 491520u);
    EXPECT_EQ(NCFIX_MemSize(&profile), 586040u);
    EXPECT_EQ(AutonomousNCFIX_MemSize(&profile), 726744u);
}

TEST_F(RawSearch, WindowIsATrianglePeakingAt16381)
{
    int16_t w[16];
    Window(w);
    for (int k = 0; k < 8; ++k) {
        // Integer division truncates: k = 0 gives 12287 / 2 = 6143, and k = 7 gives 32762 / 2 =
        // 16381. The second half mirrors the first, so the peak value appears twice, at 7 and 8.
        EXPECT_EQ(w[k], (9362 + 2925 * (k + 1)) / 2);
        EXPECT_EQ(w[15 - k], w[k]);
    }
    EXPECT_EQ(w[7], 16381);
}

TEST_F(RawSearch, DopplerPlanCoversSixteenBinsAroundThePrediction)
{
    struct Case {
        int32_t hz;
        int32_t khz, bin, centre, k;
    };
    // g = 2.3 kHz: F 2, bin trunc(0.3 x 16 + 0.5) + 1 = 6, centre 14, K 2.
    // g = 2.5 kHz: bin 9, centre 17 -> 1 with K 3. g = 2.4375: bin 8, centre
    // 16 -> 17 (every bin then uses K).
    const Case cases[] = {{2300, 2, 6, 14, 2}, {2500, 2, 9, 1, 3}, {2437, 2, 8, 17, 2}, {-700, -1, 6, 14, -1}};
    // Both steps are chained as in a search: the kilohertz and bin from the first call feed the
    // second. The negative case shows that the kilohertz is rounded down, not towards zero: -0.7
    // kHz becomes -1 plus 0.3, which gives the same bin 6 and centre 14 as 2.3 kHz.
    for (const Case& c : cases) {
        int32_t khz = 0, bin = 0, centre = 0, k = 0;
        DopplerFreq2Rational(1575420032.0f, 0.0f, c.hz, &khz, &bin);
        EXPECT_EQ(khz, c.khz) << c.hz;
        EXPECT_EQ(bin, c.bin) << c.hz;
        DopplerHypoParameters(16, bin, khz, &centre, &k);
        EXPECT_EQ(centre, c.centre) << c.hz;
        EXPECT_EQ(k, c.k) << c.hz;
    }
    // The receiver drift is taken out: +1 ppm moves the carrier by -1575.42 Hz.
    int32_t khz = 0, bin = 0;
    // With no predicted Doppler the whole offset comes from the drift: -1.57542 kHz is -2 plus
    // 0.42458, and 0.42458 x 16 + 0.5 = 7.29 truncates to 7, so the bin is 8.
    DopplerFreq2Rational(1575420032.0f, 1.0f, 0, &khz, &bin);
    EXPECT_EQ(khz, -2);
    EXPECT_EQ(bin, static_cast<int32_t>((-1.57542f + 2.0f) * 16.0f + 0.5f) + 1);
}

TEST_F(RawSearch, BinMaskKeepsTheRequestedBinsCentredOnThePrediction)
{
    for (int32_t bins : {5, 9, 16}) {
        uint8_t mask[16];
        const int32_t centre = 14;  // predicted bin 5
        Doppler_Bins_4_testing(centre, 16, bins, mask);
        int32_t on = 0;
        // Summing counts the selected bins only because the mask holds 0 or 1; another non-zero
        // marker would break the count.
        for (uint8_t m : mask) on += m;
        EXPECT_EQ(on, bins);
        EXPECT_EQ(mask[5], 1);
        // Symmetric around bin 5 (circular over 16).
        for (int32_t d = 1; d <= (bins - 1) / 2; ++d) {
            EXPECT_EQ(mask[(5 + d) % 16], 1) << bins;
            // Adding 16 before the remainder keeps the index from going negative: for d = 7, 5 - 7
            // + 16 = 14.
            EXPECT_EQ(mask[(5 - d + 16) % 16], 1) << bins;
        }
    }
}

TEST_F(RawSearch, MigrationPeriodFollowsTheRangeRate)
{
    int32_t dir = 0, period = 0;
    // 5000 Hz: 5000 x 0.19029 m x 0.016 s = 15.22 m per chunk; half a sample
    // (146.38 m) takes 9.6 chunks, rounded to 10; closing range steps +1.
    CalcRangeMigration(1575420032.0f, 0.0f, 5000, 16, &dir, &period);
    EXPECT_EQ(dir, 1);
    // The expected period is rebuilt from physical constants instead of being written as 10. The
    // 146.38304 m is half the distance light travels in 1/1024 ms, and the added 0.5 turns
    // truncation into rounding.
    EXPECT_EQ(period, static_cast<int32_t>(146.38304 / (5000.0 * 299792458.0 / 1575.42e6 * 0.016) + 0.5));
    CalcRangeMigration(1575420032.0f, 0.0f, -5000, 16, &dir, &period);
    EXPECT_EQ(dir, -1);
    // With zero Doppler the movement per chunk is zero, so a plain division has no finite result
    // to convert to an integer. The period must still come back positive and very large; the
    // direction is left unchecked because it has no meaning here.
    CalcRangeMigration(1575420032.0f, 0.0f, 0, 16, &dir, &period);
    EXPECT_GT(period, 1000000) << "a still code never steps";
}

TEST_F(RawSearch, ExitTestCountsPointsPerSatellite)
{
    profile.detectionThreshold = 5.0f;
    profile.slice = 3.0f;
    profile.nSlices = 9.0f;
    // (20 - 5 - 0.5) / 3 = 4.83 -> 4 + 1 = 5 points each.
    const SVDataCoarse two[] = {Measure(3, 20.0f), Measure(7, 20.0f)};
    // One satellite brings 5 points, short of the 9 in nSlices; two bring 10 and end the search.
    EXPECT_EQ(NCFixExitCriteria(1, two, &profile), 0);
    EXPECT_EQ(NCFixExitCriteria(2, two, &profile), 1);
    // A repeated PRN scores once.
    const SVDataCoarse same[] = {Measure(3, 20.0f), Measure(3, 20.0f)};
    // Two entries with 20 dB would reach 10 points if they were simply added. Counting PRN 3 once
    // leaves 5, so one satellite reported twice cannot end a search early.
    EXPECT_EQ(NCFixExitCriteria(2, same, &profile), 0);
    EXPECT_EQ(NCFixExitCriteria(0, two, &profile), 0);
    NcfixCaptureControl control{};
    // This flag brings in the satellite-count condition. With a minimum of 0 even an empty list
    // satisfies it, whereas the points test just above says no to the same empty list.
    control.flags = NCFIX_CTRL_SAT_COUNT;
    control.minSatCount = 0;
    EXPECT_EQ(NCFixExitCriteria_NEW(0, two, &profile, &control), 1) << "a minimum of 0 stops at once";
}

TEST_F(RawSearch, SortAndCutKeepsTheSatellitesTheExitTestNeeds)
{
    profile.detectionThreshold = 5.0f;
    profile.nSlices = 9.0f;
    // The -20 dB entry catches a sort by magnitude, which would place it among the strongest. Only
    // the SNRs of the two survivors are checked, because equal values leave the order of PRNs 2
    // and 4 open.
    SVDataCoarse list[] = {Measure(1, 8.0f), Measure(2, 20.0f), Measure(3, -20.0f), Measure(4, 20.0f)};
    uint16_t count = 4;
    UpdateSVList(&count, list, &profile);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(list[0].snr, 20.0f);
    EXPECT_EQ(list[1].snr, 20.0f);
    // Never-early: nothing holds, the whole sorted list stays (no cap of 5).
    profile.nSlices = 10000.0f;
    SVDataCoarse many[7];
    for (int i = 0; i < 7; ++i) many[i] = Measure(static_cast<uint8_t>(i + 1), static_cast<float>(10 + i));
    // The count is both input and output and was cut to 2 by the call above, so it has to be set
    // again before the second list goes in.
    count = 7;
    UpdateSVList(&count, many, &profile);
    EXPECT_EQ(count, 7);
    // SNR rises with the PRN, from 10 dB for PRN 1 to 16 dB for PRN 7, so the list starts in
    // exactly the wrong order and PRN 7 must move to the front.
    EXPECT_EQ(many[0].prn, 7);
}

TEST_F(RawSearch, PassComparisonPrefersTheExitTestThenTheScore)
{
    profile.detectionThreshold = 5.0f;
    profile.nSlices = 9.0f;
    const SVDataCoarse strong[] = {Measure(1, 20.0f), Measure(2, 20.0f)};
    const SVDataCoarse weak[] = {Measure(1, 9.0f), Measure(2, 9.0f), Measure(3, 9.0f)};
    const SVDataCoarse none[1] = {};
    // The result is the index of the winning pass: 0 for the first, 1 for the second, and 2 for
    // the third in the three-way form. When nothing separates them, as with two empty passes, the
    // first is kept.
    EXPECT_EQ(Compare2_Hypothesis_Results(0, none, 2, strong, &profile), 1);
    EXPECT_EQ(Compare2_Hypothesis_Results(0, none, 0, none, &profile), 0);
    EXPECT_EQ(Compare2_Hypothesis_Results(3, weak, 2, strong, &profile), 1) << "only B meets the exit test";
    // Scores: a single entry loses 2 dB, long integrations gain.
    const SVDataCoarse one[] = {Measure(1, 9.5f)};
    // The lone 9.5 dB entry drops to 7.5 after its 2 dB loss and falls behind the pair at 8.0. The
    // same entry with 2048 ms of integration wins, so the gain for length has to outweigh that
    // loss.
    const SVDataCoarse two[] = {Measure(1, 8.0f), Measure(2, 8.0f)};
    EXPECT_EQ(Compare2_Hypothesis_Results(1, one, 2, two, &profile), 1);
    const SVDataCoarse longOne[] = {Measure(1, 9.5f, 2048)};
    EXPECT_EQ(Compare2_Hypothesis_Results(1, longOne, 2, two, &profile), 0);
    EXPECT_EQ(Compare3_Hypothesis_Results(0, none, 0, none, 2, strong, &profile), 2);
}

TEST_F(RawSearch, CrossCorrelationIsAPeakJustOverTheThresholdBesideAMuchStrongerPrn)
{
    // Threshold 5 dB: a victim reaches at most 8 dB; its source is another
    // PRN at least 11 dB stronger whose Doppler differs by whole kilohertz
    // within 62.5 Hz.
    struct Case {
        float snr, doppler;
        int16_t status;
        uint8_t prn;
        bool marked;
        const char* why;
    };
    // The cases sit on both sides of each limit. For instance, -438 Hz lies 1938 Hz below the
    // source, 62 Hz from a whole 2 kHz and so inside 62.5, while 2437 Hz lies 937 Hz above it, 63
    // Hz from 1 kHz and so outside.
    const Case cases[] = {
        {6.0f, 3000.0f + 1500.0f, VL_MEASURE_WEAK, 4, true, "3 kHz above the source"},
        {6.0f, -2000.0f + 1500.0f + 62.0f, VL_MEASURE_WEAK, 5, true, "2 kHz below, 62 Hz off"},
        {6.0f, 1500.0f + 1000.0f - 63.0f, VL_MEASURE_WEAK, 6, false, "63 Hz off the kilohertz"},
        {6.0f, 1500.0f + 500.0f, VL_MEASURE_WEAK, 7, false, "half a kilohertz off"},
        {8.5f, 1500.0f + 1000.0f, VL_MEASURE_FOUND, 8, false, "more than 3 dB over the threshold"},
        {10.0f, 1500.0f + 1000.0f, VL_MEASURE_FOUND, 9, false, "a satellite of its own"},
        {6.0f, 1500.0f, VL_MEASURE_DISCARDED, 10, false, "already discarded"},
        {17.5f, 1500.0f + 4000.0f, VL_MEASURE_FOUND, 11, false, "no source 11 dB above it"},
    };
    std::vector<SVDataCoarse> list;
    // At 18 dB the source is 12 dB above the 6 dB victims, just past the required 11. It is pushed
    // first, so case i sits at list index i + 1.
    SVDataCoarse source = Measure(1, 18.0f);
    source.doppler = 1500.0f;
    list.push_back(source);
    for (const Case& c : cases) {
        SVDataCoarse m = Measure(c.prn, c.snr);
        m.doppler = c.doppler;
        m.status = c.status;
        list.push_back(m);
    }
    uint8_t marks[16];
    const int32_t n = VlRawSearchCrossCorrelations(list.data(), static_cast<int32_t>(list.size()), 5.0f, marks);
    EXPECT_EQ(marks[0], 0) << "the source";
    int32_t expected = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(marks[i + 1] != 0, cases[i].marked) << cases[i].why;
        expected += cases[i].marked;
    }
    EXPECT_EQ(n, expected);
    // A discarded source lifts nothing; nor does a PRN's own shadow.
    list[0].status = VL_MEASURE_DISCARDED;
    // A length of 2 limits the call to the source and the first case, which was marked in the full
    // run. Only one property changes at a time: first the source's status, then, with the status
    // restored, the victim's PRN.
    EXPECT_EQ(VlRawSearchCrossCorrelations(list.data(), 2, 5.0f, marks), 0);
    list[0].status = VL_MEASURE_FOUND;
    list[1].prn = 1;
    EXPECT_EQ(VlRawSearchCrossCorrelations(list.data(), 2, 5.0f, marks), 0);
}

TEST_F(RawSearch, WindowsOfTheSweep)
{
    // Even windows lie above zero and odd ones below: window 24 is +24 / 2 = 12 kHz and window 25
    // is -(25 - 1) / 2 = -12 kHz. An odd count therefore covers a symmetric span.
    EXPECT_EQ(VlRawSearchWindowCentre(1), 0);
    EXPECT_EQ(VlRawSearchWindowCentre(2), 1000);
    EXPECT_EQ(VlRawSearchWindowCentre(3), -1000);
    EXPECT_EQ(VlRawSearchWindowCentre(24), 12000);
    EXPECT_EQ(VlRawSearchWindowCentre(25), -12000);
    EXPECT_EQ(VlRawSearchWindowCount(0, 4.3f), 25);
    EXPECT_EQ(VlRawSearchWindowCount(0, 9.0f), 25) << "the drift limit is clamped to 4.3";
    // Without drift the sweep spans 13 windows, or +/-6 kHz between centres. A drift of 4.3 ppm is
    // about 6.8 kHz at the L1 carrier and adds six windows per side, giving 25. An explicit
    // request for 40 is cut to kNcfixMaxWindows.
    EXPECT_EQ(VlRawSearchWindowCount(0, 0.0f), 13);
    EXPECT_EQ(VlRawSearchWindowCount(40, 0.0f), 29);
}

// A zero-filled pad with the cursor a manager carves from. The cursor is initialised from bytes,
// so bytes must stay declared first, and a copied Pad would still point into the original's
// storage.
struct Pad {
    explicit Pad(uint32_t n) : bytes(n), cursor(bytes.data()) {}
    std::vector<uint8_t> bytes;
    uint8_t* cursor;
};

// Owns the request, the capture and the output variables of one manager call, so a test can change
// inputs before Run and read the outputs and the adjusted request afterwards. The list has ten
// slots, matching the number of satellites the manager keeps.
struct MngrFixture {
    NcfixRequest req{};
    std::vector<uint8_t> raw;
    uint16_t count = 0;
    SVDataCoarse list[10] = {};
    uint8_t found = 0;
    float offset = 0.0f;
    uint8_t abortByte = 0;
    explicit MngrFixture(int ms, int sats)
    {
        // Two-bit samples take 512 bytes per millisecond. A constant byte gives a repeatable
        // capture with no simulated satellite in it.
        raw.assign(static_cast<size_t>(ms) * 512, 0x5A);
        req.snapLength = static_cast<uint32_t>(ms);
        req.integrationMs = static_cast<uint16_t>(ms);
        req.sampleBits = 2;
        req.aiding.count = static_cast<uint16_t>(sats);
        for (int i = 0; i < sats; ++i) {
            req.aiding.entries[i].prn = static_cast<uint8_t>(i + 1);
            req.aiding.entries[i].doppler = 0.0f;
        }
    }
    // The pad length is passed separately from the pad so that a test can state exactly what the
    // manager is told. The parameter block points at this object's members and is needed only
    // during the call.
    int32_t Run(NcfixProfile* profile, uint32_t remaining, uint8_t** ppCursor)
    {
        NcfixParams p{.remaining = static_cast<int32_t>(remaining),
                      .profile = profile,
                      .pCount = &count,
                      .list = list,
                      .pFound = &found,
                      .pOffset = &offset,
                      .mergeMode = 0,
                      .neverEarly = 1,
                      .abortByte = &abortByte};
        return NCFIX_Mngr(nullptr, &req, raw.data(), ppCursor, &p);
    }
};

TEST_F(RawSearch, ManagerRefusesAPadShorterThanItCarves)
{
    MngrFixture f(16, 1);
    // Five bytes less than the 94520 that remain of the published size once the profile buffer is
    // taken out.
    Pad small(94515);
    EXPECT_EQ(f.Run(&profile, 94515, &small.cursor), VL_NCFIX_INVALID);
    // The work area alone is not enough: the profile buffer is carved too.
    const uint32_t size = NCFIX_MemSize(&profile);
    Pad shortPad(size - 1);
    EXPECT_EQ(f.Run(&profile, size - 1, &shortPad.cursor), VL_NCFIX_INVALID);
    // A refusal must come before the cursor moves, so the caller still holds its whole pad.
    EXPECT_EQ(shortPad.cursor, shortPad.bytes.data()) << "nothing carved";
}

TEST_F(RawSearch, ManagerCutsTwelveSatellitesToTenAndRunsInItsExactPad)
{
    // The worst geometry: ten satellites, three passes, 1024 ms staged (the
    // migration table in use), in a pad of exactly the published size.
    MngrFixture f(1024, 12);
    f.req.dopplerWidthHz = 3000;
    // By the arithmetic of the migration test, 4000 Hz moves the code about 12.2 m per 16-ms
    // chunk, or half a sample in 12 chunks. A capture of 1024 ms holds 64 such chunks, enough for
    // several steps.
    for (int i = 0; i < 12; ++i) f.req.aiding.entries[i].doppler = 4000.0f;
    const uint32_t size = NCFIX_MemSize(&profile);
    Pad pad(size);
    EXPECT_EQ(f.Run(&profile, size, &pad.cursor), 0);
    // The manager shortens the request itself, so the caller can see how many satellites were
    // searched.
    EXPECT_EQ(f.req.aiding.count, 10);
    EXPECT_EQ(f.req.integrationMs, 1024);
    EXPECT_EQ(f.offset, 0.0f);
}

TEST_F(RawSearch, AnyNonZeroAbortByteCancels)
{
    MngrFixture f(16, 1);
    // The value 2 exposes a check that compares with 1 or tests only the lowest bit.
    f.abortByte = 2;
    const uint32_t size = NCFIX_MemSize(&profile);
    Pad pad(size);
    EXPECT_EQ(f.Run(&profile, size, &pad.cursor), VL_NCFIX_CANCELLED);
}

TEST_F(RawSearch, PrnsWithoutACodeAreNotSearched)
{
    // PRNs 33 to 37 pass the request check but have no C/A code here: they
    // are skipped, never read past the code table or the caches.
    MngrFixture f(64, 5);
    for (int i = 0; i < 5; ++i) f.req.aiding.entries[i].prn = static_cast<uint8_t>(33 + i);
    const uint32_t size = NCFIX_MemSize(&profile);
    Pad pad(size);
    EXPECT_EQ(f.Run(&profile, size, &pad.cursor), 0);
    EXPECT_EQ(f.count, 0);
}

// Fills the parameters shared by sweep tests. The result stores addresses of the fixture, the
// pad's cursor and the other arguments, so these must outlive it and stay in place. A window count
// of 0 leaves the number of windows to the drift limit unless the caller overrides it.
NcfixAutoParams AutoParams(MngrFixture& f, Pad& pad, uint32_t size, NcfixProfile* profile, SVDataCoarse* results,
                           NcfixCandidateTable* table, AgpsAiding* aiding, uint8_t* wanted, float driftLimitPpm)
{
    return NcfixAutoParams{.ppCursor = &pad.cursor,
                           .remaining = static_cast<int32_t>(size),
                           .profile = profile,
                           .driftLimitPpm = driftLimitPpm,
                           .pCount = &f.count,
                           .results = results,
                           .pFound = &f.found,
                           .pOffset = &f.offset,
                           .pWanted = wanted,
                           .aiding = aiding,
                           .candidates = table,
                           .abortByte = &f.abortByte,
                           .windowCount = 0,
                           .mergeMode = 0,
                           .selection = 0};
}

TEST_F(RawSearch, EverySearchRefusesADriftTheHardwareCannotHave)
{
    // The drift reaches the integer Doppler plan of every raw search: a drift
    // that is not a number, or beyond 100 ppm, is refused before anything is
    // searched; the edges are searched, and so is a drift a temperature ramp
    // carried past the TCXO's 4.3-ppm budget.
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float ppm;
        bool taken;
    };
    const Case cases[] = {{std::nanf(""), false}, {inf, false}, {-inf, false}, {1e9f, false}, {-100.1f, false},
                          {100.1f, false},        {100.0f, true}, {-16.5f, true}, {0.0f, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ppm);
        MngrFixture f(16, 1);
        f.req.clockDrift = c.ppm;
        {
            Pad pad(NCFIX_MemSize(&profile));
            EXPECT_EQ(f.Run(&profile, NCFIX_MemSize(&profile), &pad.cursor), c.taken ? 0 : VL_NCFIX_INVALID);
        }
        {
            Pad pad(NCFIX_MemSize(&profile));
            uint8_t cancel = 0;
            NcfixAidedParams p{.remaining = static_cast<int32_t>(NCFIX_MemSize(&profile)),
                               .profile = &profile,
                               .pCount = &f.count,
                               .list = f.list,
                               .pFound = &f.found,
                               .pOffset = &f.offset,
                               .controlMode = 2,
                               .abortByte = &cancel,
                               .resultLock = {},
                               .captureEvent = {},
                               .capturedMs = nullptr,
                               .minSatCount = 0,
                               .copiedWord = 0,
                               .progressMs = nullptr};
            // The aided manager gets its own 128-ms capture and request, while its count, list and
            // offset go to the first fixture. The drift has to be set again because this request
            // is a separate object.
            MngrFixture longer(128, 1);
            longer.req.clockDrift = c.ppm;
            const int32_t r = NcfixManagerAided(nullptr, &longer.req, longer.raw.data(), &pad.cursor, &p);
            if (c.taken)
                EXPECT_GE(r, 0);
            else
                EXPECT_EQ(r, VL_NCFIX_INVALID);
        }
        {
            const uint32_t size = AutonomousNCFIX_MemSize(&profile);
            Pad pad(size);
            NcfixCandidateTable table{};
            table.count = 1;
            table.prns[0] = 1;
            AgpsAiding aiding{};
            // A wanted count of 0 would switch to confirming the request's list, so 1 is needed to
            // reach the sweep itself. One candidate and one window keep the run short.
            uint8_t wanted = 1;
            SVDataCoarse results[32] = {};
            NcfixAutoParams p = AutoParams(f, pad, size, &profile, results, &table, &aiding, &wanted, 0.0f);
            p.windowCount = 1;
            const int32_t r = AutonomousNCFix_Mngr(nullptr, &f.req, f.raw.data(), &p);
            if (c.taken)
                EXPECT_GE(r, 0);
            else
                EXPECT_EQ(r, VL_NCFIX_AUTO_INVALID);
        }
        {
            // The engine itself, for callers that reach it without a manager.
            std::vector<uint8_t> profileBuf(NCFIX_ProfileSize(&profile));
            std::vector<uint8_t> area(sizeof(NcfixWorkArea));
            // The work area is laid over plain heap bytes, so no constructor runs for it;
            // PrepareExpNCFix is called on it before the engine uses it.
            NcfixWorkArea* work = reinterpret_cast<NcfixWorkArea*>(area.data());
            PrepareExpNCFix(work);
            const int32_t r = NcFix(&f.req, f.raw.data(), work, profileBuf.data(), nullptr, 1.0f, NCFIX_MODE_STAGED,
                                    &profile, 16, &f.count, f.list, &f.found, nullptr, 0);
            // The engine reports a refused drift as -1, unlike the two managers above it, which
            // return their own invalid codes.
            EXPECT_EQ(r, c.taken ? 0 : -1);
        }
    }
    // The drift limit that sizes the sweep: not a number searches the whole
    // budget, a negative one only the windows of no drift error.
    EXPECT_EQ(VlRawSearchWindowCount(0, std::nanf("")), 25);
    EXPECT_EQ(VlRawSearchWindowCount(0, -1e9f), 13);
}

TEST_F(RawSearch, AutonomousRefusesThirtyThreeWanted)
{
    MngrFixture f(16, 0);
    const uint32_t size = AutonomousNCFIX_MemSize(&profile);
    Pad pad(size);
    NcfixCandidateTable table{};
    AgpsAiding aiding{};
    // One more than kNcfixAutoMaxResults, the smallest count that has to be refused.
    uint8_t wanted = 33;
    NcfixAutoParams p{.ppCursor = &pad.cursor,
                      .remaining = static_cast<int32_t>(size),
                      .profile = &profile,
                      .driftLimitPpm = 1.0f,
                      .pCount = &f.count,
                      .results = f.list,
                      .pFound = &f.found,
                      .pOffset = &f.offset,
                      .pWanted = &wanted,
                      .aiding = &aiding,
                      .candidates = &table,
                      .abortByte = &f.abortByte,
                      .windowCount = 0,
                      .mergeMode = 0,
                      .selection = 0};
    EXPECT_EQ(AutonomousNCFix_Mngr(nullptr, &f.req, f.raw.data(), &p), VL_NCFIX_AUTO_INVALID);
}

TEST_F(RawSearch, AutonomousSkipsCandidatesOutsideTheCodeTableInItsExactPad)
{
    // A caller's table with PRNs 0, 40, -3 and 33: none is searched, and the
    // sweep over every window stays inside the published pad.
    MngrFixture f(256, 0);
    const uint32_t size = AutonomousNCFIX_MemSize(&profile);
    Pad pad(size);
    NcfixCandidateTable table{};
    table.count = 32;
    constexpr int16_t kOutside[4] = {0, 40, -3, 33};
    // Entries 4 to 31 become PRNs 5 to 32, so the table is full and the four unusable PRNs come
    // first, where they share a batch with valid ones.
    for (int i = 0; i < 32; ++i) table.prns[i] = static_cast<int16_t>(i < 4 ? kOutside[i] : 1 + i);
    // Both this list and the request's own are empty, so the work comes from the candidate table
    // alone.
    AgpsAiding aiding{};
    uint8_t wanted = 32;
    SVDataCoarse results[32] = {};
    NcfixAutoParams p{.ppCursor = &pad.cursor,
                      .remaining = static_cast<int32_t>(size),
                      .profile = &profile,
                      .driftLimitPpm = 4.3f,
                      .pCount = &f.count,
                      .results = results,
                      .pFound = &f.found,
                      .pOffset = &f.offset,
                      .pWanted = &wanted,
                      .aiding = &aiding,
                      .candidates = &table,
                      .abortByte = &f.abortByte,
                      .windowCount = 0,
                      .mergeMode = 0,
                      .selection = 0};
    EXPECT_GE(AutonomousNCFix_Mngr(nullptr, &f.req, f.raw.data(), &p), 0);
    // The bounds follow from the table: a PRN below 5 or above 32 could come only from one of the
    // outside entries, including -3 narrowed to an unsigned byte, which is 253. An empty result
    // list is also accepted.
    for (int i = 0; i < f.count; ++i) {
        EXPECT_GE(results[i].prn, 5);
        EXPECT_LE(results[i].prn, 32);
    }
}

}  // namespace
