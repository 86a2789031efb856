// Weak-signal search while tracking: when it runs, how its result replaces
// or fails the measurement set (the real collective search over hand-made
// correlator maps), the merge with what the correlation measured, the
// configured thresholds, the counters and the output filter's release.
#include "engine/modes/tracking/weak_search_tracking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/acquisition/strip_c.h"
#include "engine/acquisition/weak_search.h"
#include "engine/modes/selection/mode_test_rig.h"

namespace {

// Record of the line-of-sight calls and the code they shall return. The seam is a plain function
// without captures, so the running fixture lends its copy through gLos.
struct LosScript {
    int32_t rc = 0;
    std::vector<AgpsTime> times;
    std::vector<int32_t> counts;
};
LosScript* gLos = nullptr;
StcDiagnosticProfile* gProfile = nullptr;

const VlModeSeams* Seams()
{
    static const VlModeSeams seams = [] {
        VlModeSeams s = *vl_mode_test::Seams();
        s.calcLos = [](VlTracking*, const AgpsTime* pTime, const FmSnapChannel*, int32_t count,
                       float(*pVectors)[3]) -> int32_t {
            gLos->times.push_back(*pTime);
            gLos->counts.push_back(count);
            // Zero vectors give the satellites no geometry to tell them apart, so a case turns on
            // peak heights and PRNs. They are filled in even when rc reports an error.
            for (int32_t i = 0; i < count; ++i) pVectors[i][0] = pVectors[i][1] = pVectors[i][2] = 0.0f;
            return gLos->rc;
        };
        s.weakSearchArea = [](VlAgpsData*) -> StcDiagnosticProfile* { return gProfile; };
        return s;
    }();
    return &seams;
}

// The extra channel at the end of the request. No map refers to it, yet it counts as a channel, so
// lines of sight are requested for it too.
FmSnapChannel NoiseChannel()
{
    FmSnapChannel ch{};
    ch.prn = 31;
    return ch;
}

// Turns decibels over the noise into a map value by a power ratio, ten per decade: with noise
// 1000, 10 dB gives 10000, 6 dB gives 3981 and 1 dB gives 1259.
int32_t PeakFor(double db, float noise)
{
    return static_cast<int32_t>(std::lround(noise * std::pow(10.0, db / 10.0)));
}

// Starts each test with mode flags that satisfy the condition; Missed then supplies the maps and
// channels, Measured the set, and Minus160 works on both.
class WeakSearchTrackingTest : public VlModeTest {
protected:
    static constexpr float kNoise = 1000.0f;

    void SetUp() override
    {
        VlModeTest::SetUp();
        gLos = &los_;
        profile_ = std::make_unique<StcDiagnosticProfile>();
        gProfile = profile_.get();
        gVlModeSeams = Seams();
        VlModeRecord& m = *VlModeRecordOf(data_);
        m.ultraHighSensitivity = 1;
        m.track.dataBitsType = FM_DATA_BITS_ULTRA_TLM;
        m.loop.firstTrackCycle = 0;
        m.loop.setNonCoherent = 1;
        // The 7206 seconds reappear in the line-of-sight call and the trace, which shows that both
        // use the start of the capture.
        data_->snapRequest.startStamp = VlHardwareTimeRef{.ticks = 5, .week = 2300, .seconds = 7206, .nanoseconds = 0};
        data_->snapRequest.geometry.corr.timeSampleMs = 2;
        const float defaults[16] = {0.0f,  7.9f,  6.8f,  5.9f,  5.33f, 4.9f,  4.56f, 4.29f,
                                    3.99f, 3.97f, 3.88f, 3.88f, 3.88f, 3.88f, 3.88f, 3.88f};
        std::copy(std::begin(defaults), std::end(defaults), std::begin(data_->thresholds.minus160Snr));
    }
    void TearDown() override
    {
        gLos = nullptr;
        gProfile = nullptr;
        VlModeTest::TearDown();
    }
    // The maps of the given channels hold one peak at the hypothesis of no
    // offset; the request carries one channel per PRN and a noise reference.
    void Missed(std::initializer_list<uint8_t> prns, double peakDb)
    {
        StcDiagnosticProfile& p = *profile_;
        // A fresh profile also clears the peaks and the count of an earlier call, which matters
        // where one test calls this for each step.
        p = StcDiagnosticProfile{};
        p.gates = 9;
        p.chunkMs = 512;
        p.fftSize = 512;
        p.chunks = 1;
        p.bins = 61;
        p.rows = 9;
        p.noise = kNoise;
        FmSnapRequest& q = data_->snapRequest;
        q.channelCount = 0;
        for (uint8_t prn : prns) {
            FmSnapChannel& ch = q.channels[q.channelCount];
            ch = FmSnapChannel{};
            ch.prn = prn;
            ch.codePhase = 300.0 + 10.0 * prn;
            // Two below the code phase, so a result shows which was used: PRN 3 has 330 and 328,
            // and 328 is expected.
            ch.referenceCodePhase = static_cast<float>(ch.codePhase - 2.0);
            ch.doppler = 100.0f * prn;
            p.channelIndex[p.count] = static_cast<uint8_t>(q.channelCount);
            // Row 4 of 9 and column 30 of 61 are the middle of the map.
            p.maps[p.count][4][30] = PeakFor(peakDb, kNoise);
            ++p.count;
            ++q.channelCount;
        }
        q.channels[q.channelCount++] = NoiseChannel();
    }
    // What the correlation measured before the search.
    void Measured(std::initializer_list<uint8_t> prns)
    {
        RawResults& set = data_->currentResults;
        set = RawResults{};
        for (uint8_t prn : prns) {
            SVDataCoarse& m = set.measurements[set.count++];
            m.prn = prn;
            // Values apart from those of the search, so a merged entry tells its source: PRN 7 has
            // 77 here and 368 from the reference phase in Missed.
            m.codePhase = 11.0f * prn;
            m.doppler = -55.0f * prn;
            m.snr = 21.0f;
        }
    }
    std::vector<uint8_t> Prns() const
    {
        std::vector<uint8_t> out;
        for (uint16_t i = 0; i < data_->currentResults.count; ++i)
            out.push_back(data_->currentResults.measurements[i].prn);
        return out;
    }
    uint32_t Failures() const { return VlModeRecordOf(data_)->track.minus160Counters[FM_M160_FAIL]; }
    uint32_t Successes() const { return VlModeRecordOf(data_)->track.minus160Counters[FM_M160_SUCCESS]; }

    LosScript los_;
    std::unique_ptr<StcDiagnosticProfile> profile_;
};

// Varies one condition at a time around a case that runs, then checks that cancellation comes
// before these conditions.
TEST_F(WeakSearchTrackingTest, RunsOnlyAfterALongUltraHighCaptureWithFewSatellites)
{
    struct Case {
        const char* name;
        uint8_t ultra;
        uint32_t bits;
        uint16_t measured;
        uint8_t firstCycle;
        int32_t runs;
    };
    const Case cases[] = {
        {"two measured", 1, FM_DATA_BITS_ULTRA_TLM, 2, 0, 1},
        {"none measured", 1, FM_DATA_BITS_ULTRA_TLM, 0, 0, 1},
        {"three measured", 1, FM_DATA_BITS_ULTRA_TLM, 3, 0, 0},
        {"HIGH sensitivity", 0, FM_DATA_BITS_ULTRA_TLM, 1, 0, 0},
        {"TLM and HOW bits", 1, FM_DATA_BITS_TLM_HOW, 1, 0, 0},
        {"ephemeris bits", 1, FM_DATA_BITS_EPHEMERIS, 1, 0, 0},
        {"no bits", 1, FM_DATA_BITS_NONE, 1, 0, 0},
        {"first cycle", 1, FM_DATA_BITS_ULTRA_TLM, 1, 1, 0},
    };
    VlModeRecord& m = *VlModeRecordOf(data_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m.ultraHighSensitivity = c.ultra;
        m.track.dataBitsType = c.bits;
        data_->currentResults.count = c.measured;
        m.loop.firstTrackCycle = c.firstCycle;
        EXPECT_EQ(Minus160Cond(nullptr, data_, 0, 0), c.runs);
    }
    // The last case left the first-cycle flag set, which alone would give 0; -22 shows that the
    // cancelled result is tested first.
    EXPECT_EQ(Minus160Cond(nullptr, data_, 0, -22), -22);
    data_->modeCancel = 1;
    EXPECT_EQ(Minus160Cond(nullptr, data_, 0, 0), -22);
    EXPECT_EQ(Minus160(nullptr, data_, 0), -22);
}

// Runs the search on sets around the limit of three. Two found, 4 and 6, fail with 6 measured
// because the merge keeps two entries, but pass with 9 measured because it appends a third.
TEST_F(WeakSearchTrackingTest, ResultWithTheMeasuredSatellitesReplacesTheSet)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> missed;
        std::vector<uint8_t> measured;
        double peakDb;
        std::vector<uint8_t> result;  // empty: failed
    };
    // Thresholds for 2, 3 and 4 satellites: 6.8, 5.9 and 5.33 dB.
    const Case cases[] = {
        {"three found, two measured among them", {1, 2, 3}, {1, 2}, 10.0, {1, 2, 3}},
        {"two found and one measured apart", {4, 6}, {9}, 10.0, {4, 6, 9}},
        {"two found, nothing measured", {4, 6}, {}, 10.0, {}},
        {"two found, one measured among them", {4, 6}, {6}, 10.0, {}},
        {"below the threshold of three", {1, 2, 3}, {1, 2}, 5.8, {}},
        {"above the threshold of three", {1, 2, 3}, {}, 6.0, {1, 2, 3}},
        {"four just above", {1, 2, 3, 5}, {}, 5.4, {1, 2, 3, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Called for the profile's fixed values alone; the channel it adds is overwritten once the
        // count goes back to zero below.
        Missed({}, 0.0);
        FmSnapRequest& q = data_->snapRequest;
        q.channelCount = 0;
        StcDiagnosticProfile& p = *profile_;
        for (uint8_t prn : c.missed) {
            FmSnapChannel& ch = q.channels[q.channelCount];
            ch = FmSnapChannel{};
            ch.prn = prn;
            ch.referenceCodePhase = 200.0f + prn;
            ch.doppler = 100.0f * prn;
            p.channelIndex[p.count] = static_cast<uint8_t>(q.channelCount++);
            // 5.8 dB gives 3802, below the limit of three at about 3890, and 6 dB gives 3981,
            // above it. Four satellites pass at 5.4 dB, where three would fail.
            p.maps[p.count++][4][30] = PeakFor(c.peakDb, kNoise);
        }
        q.channels[q.channelCount++] = NoiseChannel();
        data_->currentResults = RawResults{};
        for (uint8_t prn : c.measured) {
            SVDataCoarse& m = data_->currentResults.measurements[data_->currentResults.count++];
            m.prn = prn;
            m.codePhase = 11.0f * prn;
            m.doppler = -55.0f * prn;
        }
        // Zero for failed cases as well: too few satellites is an outcome, not an error, so the
        // set has to be checked to tell them apart.
        EXPECT_EQ(Minus160(nullptr, data_, 0), 0);
        EXPECT_EQ(Prns(), c.result);
    }
}

// Follows one success through its effects: merge, counters, coherent flag, statistics, trace,
// results list and the line-of-sight request. PRN 7 is both found and measured, so its slot shows
// which source wins.
TEST_F(WeakSearchTrackingTest, MeasuredEntriesOverwriteTheSearchAndSuccessIsBookedOnce)
{
    Missed({3, 7, 12}, 10.0);
    Measured({7});
    VlModeRecordOf(data_)->track.noiseReferencePrn = 31;
    ASSERT_EQ(Minus160(nullptr, data_, 0), 0);
    ASSERT_EQ(Prns(), (std::vector<uint8_t>{3, 7, 12}));
    const RawResults& set = data_->currentResults;
    // The search's own results: at the reference code phase, Doppler of the channel.
    EXPECT_NEAR(set.measurements[0].codePhase, 328.0, 1e-3);
    EXPECT_NEAR(set.measurements[0].doppler, 300.0, 1e-3);
    EXPECT_EQ(set.measurements[0].kind, VL_MEASURE_KIND_COHERENT);
    // PRN 7 is the correlation's measurement.
    EXPECT_FLOAT_EQ(set.measurements[1].codePhase, 77.0f);
    EXPECT_FLOAT_EQ(set.measurements[1].doppler, -385.0f);
    EXPECT_EQ(Successes(), 1u);
    EXPECT_EQ(Failures(), 0u);
    const VlModeRecord& m = *VlModeRecordOf(data_);
    EXPECT_EQ(m.loop.setNonCoherent, 0) << "the set counts as coherent";
    EXPECT_EQ(m.track.satCountHistory[0], 3) << "the satellite-count statistics saw it";
    // The trace keeps the found measurements at the capture time.
    const FmTraceRecord& trace = data_->navFix.trace[12 - 1];
    EXPECT_EQ(trace.measurement.prn, 12);
    EXPECT_EQ(trace.time.seconds, 7206u);
    // The results list took the satellites above 5 dB.
    EXPECT_EQ(data_->satResults.records[3 - 1].prn, 3);
    // Lines of sight for every channel of the capture, at its time.
    ASSERT_EQ(los_.counts, std::vector<int32_t>{4});
    EXPECT_EQ(los_.times[0].seconds, 7206u);
}

TEST_F(WeakSearchTrackingTest, ConfiguredThresholdsDecide)
{
    Missed({1, 2, 3}, 10.0);
    // The element for three satellites is raised while the peaks stay at 10 dB, so the change of
    // outcome comes from the threshold.
    data_->thresholds.minus160Snr[3] = 10.5f;
    Measured({});
    EXPECT_EQ(Minus160(nullptr, data_, 0), 0);
    EXPECT_EQ(data_->currentResults.count, 0) << "10 dB is below the configured 10.5 dB";
    data_->thresholds.minus160Snr[3] = 9.5f;
    EXPECT_EQ(Minus160(nullptr, data_, 0), 0);
    EXPECT_EQ(data_->currentResults.count, 3);
}

// Plays rows of failed and successful searches and checks counters and filter after each step.
// While the filter holds, a success leaves the failure count standing, so a later failure goes on
// from 2 to 3 and sets the successes back to 0.
TEST_F(WeakSearchTrackingTest, CountersAndTheOutputFilter)
{
    struct Step {
        bool found;
        uint32_t failures;
        uint32_t successes;
        uint8_t filter;
    };
    struct Case {
        const char* name;
        uint8_t filterAtStart;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"filter off: a success clears the failures", 0, {{false, 1, 0, 0}, {false, 2, 0, 0}, {true, 0, 1, 0}}},
        {"filter on after two failures: released by the second success",
         1,
         {{false, 1, 0, 1}, {false, 2, 0, 1}, {true, 2, 1, 1}, {true, 0, 2, 0}}},
        {"filter on after one failure: released at once", 1, {{false, 1, 0, 1}, {true, 0, 1, 0}}},
        {"a failure between successes starts again",
         1,
         {{false, 1, 0, 1}, {false, 2, 0, 1}, {true, 2, 1, 1}, {false, 3, 0, 1}, {true, 3, 1, 1}, {true, 0, 2, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VlTrackingRegion& t = VlModeRecordOf(data_)->track;
        t.minus160Counters[0] = t.minus160Counters[1] = 0;
        t.outputFilterActive = c.filterAtStart;
        int n = 0;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(n++);
            Missed({1, 2, 3}, s.found ? 10.0 : 1.0);
            Measured({});
            EXPECT_EQ(Minus160(nullptr, data_, 0), 0);
            EXPECT_EQ(data_->currentResults.count, s.found ? 3 : 0);
            EXPECT_EQ(Failures(), s.failures);
            EXPECT_EQ(Successes(), s.successes);
            EXPECT_EQ(t.outputFilterActive, s.filter);
        }
    }
}

// Errors that strike before the set is emptied. Measurements and counters have to come through
// untouched, in contrast to a failure inside the search.
TEST_F(WeakSearchTrackingTest, FailuresBeforeTheSearchAreReturned)
{
    struct Case {
        const char* name;
        int32_t losRc;
        bool emptyProfile;
        bool noPad;
        int32_t result;
    };
    const Case cases[] = {
        {"lines of sight", -6, false, false, -6},
        {"no satellite in the maps", 0, true, false, -27},
        {"no work pad", 0, false, true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Missed({1, 2, 3}, 10.0);
        // The -27 comes with the set intact, so it is raised while the context is set up, not in
        // the search.
        if (c.emptyProfile) profile_->count = 0;
        Measured({4, 5});
        los_.rc = c.losRc;
        uint8_t* pad = data_->workPad;
        if (c.noPad) data_->workPad = nullptr;
        EXPECT_EQ(Minus160(nullptr, data_, 0), c.result);
        data_->workPad = pad;
        EXPECT_EQ(Prns(), (std::vector<uint8_t>{4, 5})) << "the set is left as measured";
        EXPECT_EQ(Failures(), 0u);
        EXPECT_EQ(Successes(), 0u);
        // Reset so that the call after the loop gets past the lines of sight and fails for want of
        // a profile.
        los_.rc = 0;
    }
    // Without the correlator's maps there is nothing to search.
    gProfile = nullptr;
    EXPECT_EQ(Minus160(nullptr, data_, 0), -1);
}

// The counterpart to the test above: the search itself fails, after the set was emptied. PRN 4 is
// merged back, but one entry is below three, so the set ends empty and the failure is counted.
TEST_F(WeakSearchTrackingTest, SearchNeedsItsScratchFromThePad)
{
    Missed({1, 2, 3}, 10.0);
    Measured({4});
    // Room for the context only: the search's scratch cannot be carved.
    const uint32_t saved = data_->workPadRemaining;
    // The context fits in this limit: the failure count of 1 shows that the step got as far as the
    // search.
    data_->workPadRemaining = sizeof(Minus160Context) + 64;
    const int32_t rc = Minus160(nullptr, data_, 0);
    data_->workPadRemaining = saved;
    EXPECT_LT(rc, 0);
    EXPECT_EQ(data_->currentResults.count, 0) << "a failed search leaves fewer than three: none";
    EXPECT_EQ(Failures(), 1u);
}

}  // namespace
