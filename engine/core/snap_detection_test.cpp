// These tests search captures of the simulated chip, which the phone's build lacks.
#if defined(SKYTRACE_HAVE_VLBDRV)
#include "engine/core/snap_detection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/acquisition/raw_search_auto.h"
#include "engine/core/agps_init.h"
#include "engine/core/snap_test_rig.h"
#include "engine/runtime/history.h"
#include "sim/scenario.h"

namespace {

// The order is ascending because the aided test sorts the PRNs it found and compares them with
// this list directly.
const std::vector<int> kSkyPrns = {3, 7, 12, 19, 24, 30};
// The same figure goes into the scenario text and, as the clock drift, into the unaided sweeps
// below, so their windows are centred on the drift the chip really has.
constexpr double kSkyDriftPpm = 0.6;

// A fixed sky (a "now" start would differ between the chip and the truth).
std::string SkyText(double cn0, double driftPpm)
{
    // No elevation lies below -90 degrees, so the mask cannot drop a listed satellite for being
    // under the horizon.
    std::string text = "start = 2400 200000\nposition = 35 139 50\nelevation_mask = -90\n";
    // std::to_string prints six decimals, so 0.6 becomes "0.600000" and reads back well within the
    // 1e-9 that the drift check of the sweep test allows.
    text += "clock_drift = " + std::to_string(driftPpm) + "\nsatellites =";
    for (int p : kSkyPrns) text += " " + std::to_string(p);
    text += "\ncn0 = " + std::to_string(cn0) + "\nseed = 11\n";
    return text;
}

// Takes the shorter way round the 1023-chip code, so two phases on either side of the wrap count
// as close: 1022.5 and 0.5 differ by 1022, and the smaller of 1022 and 1 gives a distance of 1
// chip. The fmod first folds differences of more than one code period.
double ChipDistance(double a, double b)
{
    const double d = std::fmod(std::fabs(a - b), 1023.0);
    return std::min(d, 1023.0 - d);
}

// The record over the chip on the fixed sky, with the engine's thresholds
// and a work pad as large as the autonomous search needs.
class SnapDetection : public FmChipTest {
protected:
    // The steps depend on each other: the sky file and its variable come before the base set-up,
    // the record exists only after it, the thresholds give the profile, and the profile gives the
    // pad's size. The truth world is loaded last, from the same file the chip was pointed at.
    void SetUp() override
    {
        // The value is copied into a string because a later setenv may invalidate the pointer
        // getenv returned. The separate flag tells an unset variable from one set to an empty
        // text, so that TearDown can restore either state.
        const char* old = std::getenv("SKYTRACE_SKY");
        savedSky_ = old != nullptr ? old : "";
        hadSky_ = old != nullptr;
        // The process id keeps test processes running side by side from overwriting each other's
        // sky.
        skyPath_ = ::testing::TempDir() + "mh2_sky_" + std::to_string(::getpid()) + ".txt";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before anything reads it.
        std::ofstream(skyPath_) << SkyText(Cn0(), kSkyDriftPpm);
        ::setenv("SKYTRACE_SKY", skyPath_.c_str(), 1);
        FmChipTest::SetUp();
        VlDefaultsThresholds(&data_->thresholds);
        NcfixProfile profile;
        FmNcfixProfileFromThresholds(&data_->thresholds, &profile);
        // The non-zero fill keeps the searches from finding a conveniently cleared pad, and it is
        // the pattern that the short-pad test looks for behind the shortened size.
        pad_.assign(AutonomousNCFIX_MemSize(&profile), 0xA5);
        // The record borrows the vector's memory, so pad_ must not be resized while a test runs;
        // refilling it in place keeps the address.
        data_->workPad = pad_.data();
        data_->workPadSize = static_cast<uint32_t>(pad_.size());
        std::string error;
        sim::SimScenario sc;
        // A failed assertion here ends SetUp, and the framework then skips the test body but still
        // runs TearDown.
        ASSERT_TRUE(sim::SimScenarioLoad(skyPath_, sc, error)) << error;
        ASSERT_TRUE(sim::SimWorldMake(sc, world_, error)) << error;
    }
    // The base class is taken down while the variable still names the fixed sky; the environment
    // is restored afterwards and the file is removed last.
    void TearDown() override
    {
        FmChipTest::TearDown();
        if (hadSky_)
            ::setenv("SKYTRACE_SKY", savedSky_.c_str(), 1);
        else
            ::unsetenv("SKYTRACE_SKY");
        std::remove(skyPath_.c_str());
    }
    // SetUp reads this through the virtual call, which works because SetUp runs on the finished
    // object and not inside a constructor. The noise fixtures override it to switch the signals
    // off.
    virtual double Cn0() const { return 45.0; }

    // A raw capture of ms through the snap service; the samples' address.
    const void* Capture(uint32_t ms, uint8_t bits)
    {
        // The sample format is written after RawRequest has filled the request and before the snap
        // is asked for, so the bits given by the caller are the ones that count.
        RawRequest(ms);
        data_->snapRequest.sampleSize = bits;
        // Every failure on the way to the samples comes back as a null pointer, which the tests
        // assert against before they search.
        if (FmRequestSnap(Data(), 1, nullptr) != 0) return nullptr;
        uint32_t address = 0;
        if (WaitCapture(&address) != 0 || address == 0) return nullptr;
        // The chip's own account of the capture is checked against the request, since a wrong
        // format or length would otherwise show up later as missing satellites.
        const VlbdrvCapture cap = VlbdrvLastCapture();
        EXPECT_EQ(cap.bits, bits);
        EXPECT_EQ(cap.lengthMs, static_cast<int>(ms));
        // ChipTolerance depends on this length, so the tolerance belongs to the latest capture.
        captureMs_ = ms;
        sim::SimRxTruth rx{};
        // The truth is taken at the start the chip reports and not at the scenario's start. It
        // replaces the previous capture's truth, so Truth and Aid are meaningful only after
        // Capture, and pointers from Truth do not outlive the next one.
        truth_ = sim::SimTruthAt(world_, cap.startRx, &rx);
        // The first sample falls inside a receiver millisecond; the search
        // measures code phases from that sample.
        const double intoMs = std::fmod(cap.startRx * 1000.0, 1.0);
        // The added 2046 chips, two code periods, keep the argument of fmod positive. A truth of
        // 100 chips with the first sample 0.25 ms into the millisecond gives 100 - 255.75 + 2046 =
        // 1890.25, which folds to 867.25.
        for (auto& t : truth_) t.codePhase = std::fmod(t.codePhase - intoMs * 1023.0 + 2046.0, 1023.0);
        return VlHardwareDataPointer(address);
    }
    // Null means that the PRN is not in the simulated sky, or that nothing has been captured yet.
    const sim::SimSatTruth* Truth(int prn) const
    {
        for (const auto& t : truth_)
            if (t.prn == prn) return &t;
        return nullptr;
    }
    // The snap's aiding list: each PRN at its true Doppler plus an error.
    void Aid(const std::vector<int>& prns, double dopplerError = 0.0)
    {
        AgpsAiding& list = data_->snapRequest.aiding;
        // The old list is dropped first, so fields not set below are zero and no satellite of an
        // earlier call survives.
        list = AgpsAiding{};
        for (int p : prns) {
            const auto* t = Truth(p);
            // A failure here returns from Aid alone; the calling test carries on with the entries
            // filled so far.
            ASSERT_NE(t, nullptr) << p;
            AgpsAidingEntry& e = list.entries[list.count++];
            e.prn = static_cast<uint8_t>(p);
            e.doppler = static_cast<float>(t->doppler + dopplerError);
        }
    }
    // A quarter chip: the interpolated peak of the 1024-sample grid, plus
    // half the code's travel over the capture (1540 carrier cycles a chip),
    // as the search's peak lies along it.
    double ChipTolerance(const sim::SimSatTruth& t) const
    {
        // At 3000 Hz the code moves 3000 / 1540 = 1.95 chips a second, or 0.25 chips over a 128-ms
        // capture. Half of that is 0.125, so the tolerance becomes 0.375 chips.
        return 0.25 + std::fabs(t.doppler) / 1540.0 * captureMs_ * 1e-3 / 2;
    }
    // The capture starts where the clock's grid falls, so each run meets the
    // bins and the data-bit edges differently: the peak lies in the right
    // 62.5-Hz bin, interpolated at most half a bin away.
    static constexpr double kDopplerTolerance = 31.25;
    // The silent form of ExpectOnTruth: the sweep check has to sort results into true and false
    // ones without failing at the first false one.
    bool OnTruth(const SVDataCoarse& m) const
    {
        const auto* t = Truth(m.prn);
        return t != nullptr && ChipDistance(m.codePhase, t->codePhase) < ChipTolerance(*t) &&
               std::fabs(m.doppler - t->doppler) < kDopplerTolerance;
    }
    void ExpectOnTruth(const SVDataCoarse& m) const
    {
        const auto* t = Truth(m.prn);
        ASSERT_NE(t, nullptr) << int(m.prn);
        EXPECT_LT(ChipDistance(m.codePhase, t->codePhase), ChipTolerance(*t)) << "PRN " << int(m.prn);
        EXPECT_LT(std::fabs(m.doppler - t->doppler), kDopplerTolerance)
            << "PRN " << int(m.prn) << " found at " << m.doppler << " Hz, truth " << t->doppler << " Hz";
    }
    // A sweep over every window finds the sky on its truth, and whatever else
    // it reports is weaker than every true detection. A noise peak that
    // passes the thresholds in an earlier window ends that PRN's search (the
    // sweep does not search a confirmed PRN again), so a far satellite can be
    // lost that way: allow one such, reported as weak as the noise.
    void ExpectSweepFoundTheSky(const SVDataCoarse* results, int count) const
    {
        std::vector<int> onTruth;
        int lostToNoise = 0;
        // The extreme starting values let the final comparison hold when there is no other
        // detection: -1e9 is below any real SNR.
        float weakestTrue = 1e9f, strongestOther = -1e9f;
        for (int i = 0; i < count; ++i) {
            const SVDataCoarse& m = results[i];
            const bool sky = std::find(kSkyPrns.begin(), kSkyPrns.end(), m.prn) != kSkyPrns.end();
            // A sky PRN that lies off its truth is not a true detection: it counts as lost to
            // noise and its SNR joins those of the foreign PRNs.
            if (sky && OnTruth(m)) {
                onTruth.push_back(m.prn);
                weakestTrue = std::min(weakestTrue, m.snr);
                continue;
            }
            if (sky) ++lostToNoise;
            strongestOther = std::max(strongestOther, m.snr);
        }
        EXPECT_LE(lostToNoise, 1);
        // With six PRNs in the sky this passes for six on their truth, or five and one lost to
        // noise. A PRN that is absent from the results altogether gives 5 + 0 and fails.
        EXPECT_GE(onTruth.size() + lostToNoise, kSkyPrns.size());
        EXPECT_GE(onTruth.size(), kSkyPrns.size() - 1);
        // The margin between signal and noise is tested here: one false peak stronger than the
        // weakest true satellite fails the sweep.
        EXPECT_LT(strongestOther, weakestTrue);
    }

    std::string skyPath_, savedSky_;
    bool hadSky_ = false;
    sim::SimWorld world_;
    std::vector<sim::SimSatTruth> truth_;
    std::vector<uint8_t> pad_;
    FmSearchState search_{};
    uint32_t captureMs_ = 0;
};

TEST_F(SnapDetection, FindsTheAidedSatellitesOfAChipCaptureInBothFormats)
{
    // Both sample formats run on one record, so the second pass also shows that the first leaves
    // nothing behind that spoils a new detection.
    for (const uint8_t bits : {uint8_t{2}, uint8_t{1}}) {
        const void* samples = Capture(128, bits);
        ASSERT_NE(samples, nullptr);
        // The list is rebuilt for every capture because the true Dopplers belong to that capture's
        // start.
        Aid(kSkyPrns);
        search_.integrationMs = 128;
        search_.windowWord = 0;
        const int32_t result = DetectSatellitesInSnap(Data(), &search_, samples);
        ASSERT_GE(result, 0) << int(bits) << "-bit";
        const RawResults& set = data_->currentResults;
        EXPECT_EQ(set.valid, 1);
        EXPECT_EQ(set.count, kSkyPrns.size()) << int(bits) << "-bit";
        const VlHardwareTimeRef& start = data_->snapRequest.startStamp;
        // The set must carry the start stamp of the snap and not the time at which the search ran.
        EXPECT_EQ(set.time.week, start.week);
        EXPECT_EQ(set.time.seconds, start.seconds);
        EXPECT_EQ(set.time.nanoseconds, start.nanoseconds);
        EXPECT_EQ(search_.currentSnapLength, 128u);
        std::vector<int> prns;
        for (int i = 0; i < set.count; ++i) {
            ExpectOnTruth(set.measurements[i]);
            prns.push_back(set.measurements[i].prn);
            // The order by strength is checked before the PRNs are sorted below; sorting prns does
            // not touch the set itself.
            if (i > 0) {
                EXPECT_GE(set.measurements[i - 1].snr, set.measurements[i].snr) << "strongest first";
            }
        }
        std::sort(prns.begin(), prns.end());
        // Comparing whole lists also catches a PRN reported twice, which the count alone could
        // hide behind a missing one.
        EXPECT_EQ(prns, kSkyPrns);
    }
}

// The same sky with its signals off: only the receiver's noise is captured.
class SnapDetectionNoise : public SnapDetection {
protected:
    // At -100 the signals lie 145 dB below those of the base fixture. The satellites stay in the
    // scenario, so Aid still finds a truth for each PRN and the search is really made.
    double Cn0() const override { return -100.0; }
};

TEST_F(SnapDetectionNoise, NoiseOnlyCaptureGivesNothingFound)
{
    for (const uint8_t bits : {uint8_t{2}, uint8_t{1}}) {
        const void* samples = Capture(128, bits);
        ASSERT_NE(samples, nullptr);
        Aid(kSkyPrns);
        search_.integrationMs = 128;
        // An empty sky has its own code, distinct from a cancelled or refused search, and leaves
        // the set invalid with a count of 0.
        EXPECT_EQ(DetectSatellitesInSnap(Data(), &search_, samples), FM_DETECT_NOTHING_FOUND);
        EXPECT_EQ(data_->currentResults.valid, 0);
        EXPECT_EQ(data_->currentResults.count, 0);
    }
}

// Three outcomes must stay distinguishable for the caller: cancelled, refused for lack of memory,
// and searched without a result. The first two say nothing about the sky.
TEST_F(SnapDetection, CancelAndAShortPadAreReportedNotTakenAsAnEmptySky)
{
    const void* samples = Capture(64, 2);
    ASSERT_NE(samples, nullptr);
    Aid(kSkyPrns);
    search_.integrationMs = 64;
    data_->modeCancel = 1;
    EXPECT_EQ(DetectSatellitesInSnap(Data(), &search_, samples), VL_NCFIX_CANCELLED);
    EXPECT_EQ(data_->currentResults.valid, 0);
    data_->modeCancel = 0;
    // The pattern is laid again in case an earlier step wrote to the pad; otherwise the check
    // behind the first 4096 bytes could fail for the wrong reason.
    std::fill(pad_.begin(), pad_.end(), 0xA5);
    // Just the size told to the record shrinks. The vector keeps its full length, so a write past
    // the limit lands in memory the test owns and can be seen in the pattern.
    data_->workPadSize = 4096;
    EXPECT_LT(DetectSatellitesInSnap(Data(), &search_, samples), 0);
    EXPECT_NE(DetectSatellitesInSnap(Data(), &search_, samples), FM_DETECT_NOTHING_FOUND);
    EXPECT_EQ(data_->currentResults.valid, 0);
    EXPECT_TRUE(std::all_of(pad_.begin() + 4096, pad_.end(), [](uint8_t b) { return b == 0xA5; }))
        << "nothing written past the pad's size";
}

// A weak detection on the wrong 1-kHz ambiguity is replaced by the
// hypothesis at the true Doppler; a strong one is not questioned.
TEST_F(SnapDetection, HypothesisAtTheTrueDopplerReplacesAWeakDetection)
{
    // The wrong Doppler is planted by hand: an earlier detection at truth + 1000 Hz leads to
    // hypotheses at truth + 2000 Hz and at the truth, and the second should win. The code phases
    // are already right, so the Doppler alone decides.
    const void* samples = Capture(128, 2);
    ASSERT_NE(samples, nullptr);
    struct Case {
        // The limit for a weak detection is 12 dB, so 11 is verified and 13 is left alone. With
        // the margin of 3 dB, a hypothesis may replace an 11-dB peak from about 8 dB upwards.
        float earlierSnr;
        double offsetHz;  // of the earlier Doppler from the truth
        bool replaced;
    };
    const Case cases[] = {{11.0f, 1000.0, true}, {11.0f, -1000.0, true}, {13.0f, 1000.0, false}};
    for (const Case& c : cases) {
        // The replacement bit is set by a verification and checked per case, so a bit left from
        // the case before would spoil the third one.
        data_->stateFlags = 0;
        RawResults earlier{};
        earlier.count = 2;
        const int prns[2] = {7, 19};
        for (int i = 0; i < 2; ++i) {
            SVDataCoarse& m = earlier.measurements[i];
            m.prn = static_cast<uint8_t>(prns[i]);
            m.doppler = static_cast<float>(Truth(prns[i])->doppler + c.offsetHz);
            m.codePhase = static_cast<float>(Truth(prns[i])->codePhase);
            m.snr = c.earlierSnr;
        }
        // The snap is given with its full 128 ms, although the verification itself works on the
        // first 64 ms.
        const FmHypoParams params{.pWorkPad = pad_.data(),
                                  .size = static_cast<uint32_t>(pad_.size()),
                                  .cancelByte = nullptr,
                                  .snapLength = 128,
                                  .integrationMs = 128,
                                  .windowWord = 1000};
        ASSERT_GE(HypoVerification(Data(), &data_->thresholds, samples, &earlier, &params), 0);
        for (int i = 0; i < 2; ++i) {
            const SVDataCoarse& m = earlier.measurements[i];
            EXPECT_EQ(m.prn, prns[i]);
            if (c.replaced) {
                ExpectOnTruth(m);
            } else {
                // An unquestioned detection must keep its planted Doppler error and its SNR
                // unchanged.
                EXPECT_FLOAT_EQ(m.doppler, static_cast<float>(Truth(prns[i])->doppler + c.offsetHz));
                EXPECT_EQ(m.snr, c.earlierSnr);
            }
        }
        EXPECT_EQ((data_->stateFlags & FM_STATE_HYPOTHESIS_REPLACED) != 0, c.replaced) << c.offsetHz;
    }
}

// Looks at one verification run from the inside: which measurements it examines, where it leaves
// the index for the next run, and which hypotheses it puts into the request copy.
TEST_F(SnapDetection, VerificationRunsTakeFiveMeasurementsAndStopAtAnEmptyPrn)
{
    const void* samples = Capture(64, 2);
    ASSERT_NE(samples, nullptr);
    NcfixProfile profile;
    FmNcfixProfileFromThresholds(&data_->thresholds, &profile);
    struct Case {
        std::vector<float> snrs;  // 0 SNR with PRN 0 ends the list
        // When an empty PRN stops the run the index goes to the end of the list, 3 in the second
        // case, and not to the position of the empty entry.
        int32_t indexAfter;
        std::vector<int> hypothesisPrns;
    };
    // In the first case the run examines PRNs 1 to 5 with 11, 13, 12, 20 and 5 dB. PRNs 1, 3 and 5
    // are weak and get two hypotheses each, which makes six; the two 9-dB entries wait for a run
    // starting at index 5.
    const Case cases[] = {
        {{11, 13, 12, 20, 5, 9, 9}, 5, {1, 1, 3, 3, 5, 5}},  // five examined, 12 dB is weak
        {{14, 0, 9}, 3, {}},                                 // an empty PRN ends the list
        {{20, 20}, 2, {}},
    };
    for (const Case& c : cases) {
        RawResults earlier{};
        earlier.count = static_cast<uint16_t>(c.snrs.size());
        for (size_t i = 0; i < c.snrs.size(); ++i) {
            earlier.measurements[i].prn = c.snrs[i] == 0 ? 0 : static_cast<uint8_t>(i + 1);
            earlier.measurements[i].snr = c.snrs[i];
            // The Doppler is 100 Hz times the PRN, so the expected centre of a hypothesis can be
            // worked out from its PRN alone.
            earlier.measurements[i].doppler = 100.0f * static_cast<float>(i + 1);
        }
        RawResults found{};
        NcfixRequest copy;
        FmNcfixRequestFromSnap(&data_->snapRequest, 64, 1000, samples, &copy);
        int32_t index = 0;
        ASSERT_GE(HypoVerificationDetectSatellites(Data(), &profile, samples, &earlier, &found, &copy, pad_.data(),
                                                   static_cast<uint32_t>(pad_.size()), nullptr, &index),
                  0);
        EXPECT_EQ(index, c.indexAfter);
        // A wrong count ends the test here, before the loop compares entries that were never
        // filled.
        ASSERT_EQ(copy.aiding.count, c.hypothesisPrns.size());
        for (size_t k = 0; k < c.hypothesisPrns.size(); ++k) {
            const AgpsAidingEntry& e = copy.aiding.entries[k];
            EXPECT_EQ(e.prn, c.hypothesisPrns[k]);
            const float base = 100.0f * static_cast<float>(c.hypothesisPrns[k]);
            // The hypotheses come in pairs, the upper one first: PRN 3 at 300 Hz gives 1300 Hz and
            // then -700 Hz.
            EXPECT_EQ(e.doppler, k % 2 == 0 ? base + 1000.0f : base - 1000.0f);
        }
        EXPECT_EQ(found.count, 0) << "none of these PRNs is in the sky; PRN " << int(found.measurements[0].prn)
                                  << " at " << found.measurements[0].doppler << " Hz, snr " << found.measurements[0].snr
                                  << ", truth " << (Truth(found.measurements[0].prn) ? Truth(found.measurements[0].prn)->doppler : 0.0);
    }
}

// Both refusals are made with a measurement that would need verifying, as 10 dB is below the 12-dB
// limit, so neither result can come from having nothing to do.
TEST_F(SnapDetection, VerificationRefusesAShortPadAndStopsOnCancel)
{
    const void* samples = Capture(64, 2);
    ASSERT_NE(samples, nullptr);
    RawResults earlier{};
    earlier.count = 1;
    earlier.measurements[0].prn = 7;
    earlier.measurements[0].snr = 10.0f;
    FmHypoParams params{.pWorkPad = pad_.data(),
                        .size = 20000,
                        .cancelByte = nullptr,
                        .snapLength = 64,
                        .integrationMs = 64,
                        .windowWord = 1000};
    EXPECT_EQ(HypoVerification(Data(), &data_->thresholds, samples, &earlier, &params), FM_DETECT_PAD_TOO_SMALL);
    // The value 3 shows that any non-zero byte cancels, not just 1.
    const volatile uint8_t cancel = 3;
    params.size = static_cast<uint32_t>(pad_.size());
    params.cancelByte = &cancel;
    EXPECT_EQ(HypoVerification(Data(), &data_->thresholds, samples, &earlier, &params), FM_DETECT_CANCELLED);
    // A refused or cancelled verification must leave the earlier measurement as it was.
    EXPECT_EQ(earlier.measurements[0].snr, 10.0f);
}

// The autonomous sweep over every PRN finds the sky's satellites in a chip
// capture whose samples keep the receiver drift.
TEST_F(SnapDetection, AutonomousSweepFindsTheSkyInAChipCaptureWithDrift)
{
    // The drift has to have reached the chip through the sky file; without this check a sweep over
    // a drift-free capture would pass and prove less.
    ASSERT_NEAR(VlbdrvDriftPpm(), kSkyDriftPpm, 1e-9);
    const void* samples = Capture(128, 2);
    ASSERT_NE(samples, nullptr);
    NcfixProfile profile;
    FmNcfixProfileFromThresholds(&data_->thresholds, &profile);
    NcfixRequest request;
    // An empty list makes this an unaided search, so the satellites have to come out of the
    // candidate table below.
    data_->snapRequest.aiding = AgpsAiding{};
    FmNcfixRequestFromSnap(&data_->snapRequest, 128, 0, samples, &request);
    request.clockDrift = static_cast<float>(kSkyDriftPpm);
    NcfixCandidateTable table{};
    table.count = kNcfixCandidates;
    for (int i = 0; i < kNcfixCandidates; ++i) table.prns[i] = static_cast<int16_t>(i + 1);
    AgpsAiding none{};
    // The search gets the address of this cursor and not of the vector's own pointer. Together
    // with the remaining size it describes the same pad, so the two have to be set together.
    uint8_t* cursor = pad_.data();
    uint16_t count = 0;
    SVDataCoarse results[kNcfixAutoMaxResults] = {};
    uint8_t found = 0;
    float offset = 0.0f;
    uint8_t wanted = kNcfixAutoMaxResults;  // every window is swept
    const NcfixAutoParams params{.ppCursor = &cursor,
                                 .remaining = static_cast<int32_t>(pad_.size()),
                                 .profile = &profile,
                                 .driftLimitPpm = kNcfixDriftLimitMax,
                                 .pCount = &count,
                                 .results = results,
                                 .pFound = &found,
                                 .pOffset = &offset,
                                 .pWanted = &wanted,
                                 .aiding = &none,
                                 .candidates = &table,
                                 .abortByte = nullptr,
                                 .windowCount = 0,
                                 .mergeMode = 0,
                                 .selection = 0};
    // The search manager is called directly, without DetectAutonomousSatellitesInSnap in between,
    // so a failure here points at the search and not at the hand-over of the record's state.
    ASSERT_EQ(DoAutonomousNCFix(Data(), &request, samples, &params, 0), 0);
    ExpectSweepFoundTheSky(results, count);
}

// The autonomous detection over a chip capture with the search state as the
// schedule leaves it: every PRN is a candidate, the extra bins set the sweep.
class AutonomousDetection : public SnapDetection {
protected:
    void SetUp() override
    {
        SnapDetection::SetUp();
        // The fresh list has its exclusion bytes at zero, so none of the 32 PRNs starts out marked
        // as done.
        data_->reqSats = FmReqSatsList{};
        data_->reqSats.count = 32;
        for (int i = 0; i < 32; ++i) data_->reqSats.prns[i] = static_cast<uint16_t>(i + 1);
        search_.integrationMs = 128;
    }
    // Results are not kept in PRN order, so they are sorted for comparison. Duplicates are left in
    // on purpose: a PRN reported twice then makes the lists differ.
    std::vector<int> FoundPrns() const
    {
        std::vector<int> prns;
        for (int i = 0; i < data_->currentResults.count; ++i) prns.push_back(data_->currentResults.measurements[i].prn);
        std::sort(prns.begin(), prns.end());
        return prns;
    }
};

TEST_F(AutonomousDetection, WideSweepFindsTheSkyOnItsTruth)
{
    const void* samples = Capture(128, 2);
    ASSERT_NE(samples, nullptr);
    data_->snapRequest.aiding = AgpsAiding{};
    data_->snapRequest.clockDrift = static_cast<float>(kSkyDriftPpm);
    search_.extraBins = 19;  // +-9 kHz around the drift
    // The reset is armed and the 0x80 flag set beforehand, so the checks at the end can tell that
    // a successful detection clears both.
    data_->emptySnapReset = 1;
    data_->stateFlags.fetch_or(0x80);
    ASSERT_GE(DetectAutonomousSatellitesInSnap(Data(), &search_, samples), 0);
    const RawResults& set = data_->currentResults;
    EXPECT_EQ(set.valid, 1);
    EXPECT_EQ(set.integrationMs, 128);
    EXPECT_EQ(data_->snapRequest.snapLength, 128u) << "the snap length is put back";
    ExpectSweepFoundTheSky(set.measurements, set.count);
    EXPECT_EQ(data_->emptySnapReset, 0) << "disarmed also when satellites were found";
    EXPECT_EQ(data_->stateFlags & 0x80u, 0u);
}

// Shows the early end of a sweep. The wanted count of 2 is met by the two aided satellites, so the
// other four in the sky stay unreported although 19 bins would have reached for them.
TEST_F(AutonomousDetection, CarriedOverSatellitesEndTheSearchOnceFound)
{
    const void* samples = Capture(128, 2);
    ASSERT_NE(samples, nullptr);
    Aid({3, 7});
    // This matches the two entries Aid has just written; the count and the list together describe
    // the carried-over satellites.
    data_->carriedOverByte = 2;
    data_->active.rtcPpm = 500;
    // The 200123 s are recognised again in the service's search time below, which shows where that
    // time was taken from.
    data_->engineTime = VlHardwareTimeRef{0, 2400, 200123, 5};
    search_.extraBins = 19;
    ASSERT_GE(DetectAutonomousSatellitesInSnap(Data(), &search_, samples), 0);
    EXPECT_EQ(FoundPrns(), (std::vector<int>{3, 7})) << "no window swept for the others";
    for (int i = 0; i < data_->currentResults.count; ++i) ExpectOnTruth(data_->currentResults.measurements[i]);
    EXPECT_EQ(data_->service.searchTime.seconds, 200123u) << "carried-over satellites are searched at the engine time";
}

// The predicted list replaces the sweep on an aided row: the three listed PRNs are confirmed,
// while the other sky satellites are not reported despite the extra bins and the full candidate
// table.
TEST_F(AutonomousDetection, AidedRowConfirmsItsPredictedList)
{
    const void* samples = Capture(128, 2);
    ASSERT_NE(samples, nullptr);
    Aid({12, 19, 24});
    // Aid writes to the snap's list, so the entries are moved on to the search state and the
    // snap's list is cleared. What is found can then only be owed to the predicted list.
    search_.searchList = data_->snapRequest.aiding;
    data_->snapRequest.aiding = AgpsAiding{};
    data_->carriedOverByte = 5;  // not passed to an aided row
    data_->stateFlags.fetch_or(FM_STATE_AIDED_SEARCH);
    search_.extraBins = 19;
    ASSERT_GE(DetectAutonomousSatellitesInSnap(Data(), &search_, samples), 0);
    EXPECT_EQ(FoundPrns(), (std::vector<int>{12, 19, 24}));
    for (int i = 0; i < data_->currentResults.count; ++i) ExpectOnTruth(data_->currentResults.measurements[i]);
    EXPECT_EQ(data_->currentResults.valid, 1);
}

// A search row left by an earlier mode (512 ms) over a 64-ms snap: the
// detection integrates the snap only. Behind it the buffer keeps older
// samples, here the snap's own shifted by 128 bytes, which would show every
// satellite hundreds of chips off its truth.
TEST_F(AutonomousDetection, IntegratesNoFurtherThanTheSnap)
{
    // The long capture comes first so that the buffer is known to reach 512 ms; the short one then
    // overwrites just its beginning.
    const void* older = Capture(512, 2);
    ASSERT_NE(older, nullptr);
    const void* samples = Capture(64, 2);
    ASSERT_EQ(samples, older) << "both snaps in the one buffer";
    constexpr size_t kBytesPerMs = 8192 / 16;  // 2-bit samples: a 16-ms block is 8 KiB
    uint8_t* bytes = static_cast<uint8_t*>(const_cast<void*>(samples));
    const size_t fresh = 64 * kBytesPerMs;
    // Offsets are taken modulo the 32768 fresh bytes, so the loop reads only the new snap and
    // never what it has just written. The shift of 128 bytes is a quarter of a millisecond, or
    // 255.75 chips, which puts false peaks far outside the tolerance.
    for (size_t i = fresh; i < 512 * kBytesPerMs; ++i) bytes[i] = bytes[(i + 128) % fresh];
    // The aided row that left the 512 ms confirms its predicted list.
    Aid({12, 19, 24});
    search_.searchList = data_->snapRequest.aiding;
    data_->snapRequest.aiding = AgpsAiding{};
    data_->stateFlags.fetch_or(FM_STATE_AIDED_SEARCH);
    // The stale value from the earlier row is eight times the snap. The detection has to limit it
    // to 64 ms, which the set's integrationMs shows afterwards.
    search_.integrationMs = 512;
    ASSERT_GE(DetectAutonomousSatellitesInSnap(Data(), &search_, samples), 0);
    const RawResults& set = data_->currentResults;
    EXPECT_EQ(set.integrationMs, 64);
    EXPECT_EQ(data_->snapRequest.snapLength, 64u);
    EXPECT_EQ(FoundPrns(), (std::vector<int>{12, 19, 24}));
    for (int i = 0; i < set.count; ++i) ExpectOnTruth(set.measurements[i]);
}

TEST_F(AutonomousDetection, CancelledDetectionLeavesTheRecord)
{
    const void* samples = Capture(64, 2);
    ASSERT_NE(samples, nullptr);
    // The count of 4 is a marker: a cancelled detection must return before it clears or fills the
    // current set.
    data_->currentResults.count = 4;
    data_->modeCancel = 1;
    EXPECT_EQ(DetectAutonomousSatellitesInSnap(Data(), &search_, samples), FM_DETECT_CANCELLED);
    EXPECT_EQ(data_->currentResults.count, 4);
    data_->modeCancel = 0;
    EXPECT_EQ(DetectAutonomousSatellitesInSnap(static_cast<VlAgpsData*>(nullptr), &search_, samples), -1);
    // The state form reads the record's own search state and capture.
    EXPECT_EQ(DetectAutonomousSatellitesInSnap(nullptr, Data(), -22), FM_DETECT_CANCELLED);
}

class AutonomousDetectionNoise : public AutonomousDetection {
protected:
    double Cn0() const override { return -100.0; }
};

// An empty snap is a regular outcome for the unaided detection, with a result of 0 or more, where
// the aided one returns -3. With the reset armed it also sends the schedule back to its start.
TEST_F(AutonomousDetectionNoise, EmptySnapAfterAnArmedResetResetsTheHardwareAndTheSchedule)
{
    const void* samples = Capture(64, 2);
    ASSERT_NE(samples, nullptr);
    data_->snapRequest.aiding = AgpsAiding{};
    search_.integrationMs = 64;
    search_.extraBins = 3;
    // Any non-zero count would do; it has to drop to 0 for the restart of the schedule to be
    // visible.
    search_.searchCounter = 7;
    data_->emptySnapReset = 1;
    ASSERT_GE(DetectAutonomousSatellitesInSnap(Data(), &search_, samples), 0);
    EXPECT_EQ(data_->currentResults.valid, 0);
    EXPECT_EQ(search_.searchCounter, 0u);
    EXPECT_EQ(data_->emptySnapReset, 0);
}

TEST(AutonomousCandidates, RequiredSatellitesBecomeTheCandidateTable)
{
    FmReqSatsList list{};
    // The count stays one short of the 32 filled entries, so the check of prns[31] shows that the
    // table takes the entries behind the count as well.
    list.count = 31;
    for (int i = 0; i < 32; ++i) list.prns[i] = static_cast<uint16_t>(32 - i);
    list.excluded[4] = 1;
    NcfixCandidateTable table;
    FmCandidatesFromReqSats(&list, &table);
    EXPECT_EQ(table.count, 31);
    EXPECT_EQ(table.prns[0], 32);
    EXPECT_EQ(table.prns[31], 1);
    // The exclusion bytes sit two places further on in the table's tail, so excluded[4] appears as
    // tail[6]. The loop also proves that its neighbours stay 0.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(table.tail[i + 2], i == 4 ? 1 : 0) << i;
}

// The schedule rows as the search set-up hands them to the snap.
class SearchSetup : public FmRecordTest {
protected:
    void SetUp() override
    {
        FmRecordTest::SetUp();
        // The autonomous rows take their Doppler width from this field, which the tests find again
        // in windowWord.
        data_->word3000 = 3000;
    }
    FmSearchState search_{};
};

// Walks the table once and one step beyond. The counter is raised by each call, so the 12th search
// runs with a count of 11, which wraps to row 0 of the 11 rows.
TEST_F(SearchSetup, WithoutCalibrationTheElevenRowsRepeat)
{
    data_->driftInvalid = 1;
    struct Row {
        uint32_t snap, integration;
        uint8_t bins;
    };
    // The table's rows 0..10, then row 0 again for the 12th search.
    const Row expected[12] = {{64, 16, 11}, {64, 64, 9},   {64, 16, 19}, {64, 64, 9},  {128, 128, 9},  {256, 256, 11},
                              {64, 64, 19}, {128, 128, 9}, {64, 16, 11}, {64, 64, 19}, {256, 256, 11}, {64, 16, 11}};
    for (uint32_t i = 0; i < 12; ++i) {
        ASSERT_EQ(SatellitesSearchInitialize(Data(), &search_), 0);
        EXPECT_EQ(data_->snapRequest.snapLength, expected[i].snap) << "search " << i + 1;
        EXPECT_EQ(search_.integrationMs, expected[i].integration) << "search " << i + 1;
        EXPECT_EQ(search_.extraBins, expected[i].bins) << "search " << i + 1;
        EXPECT_EQ(search_.windowWord, 3000u);
        EXPECT_EQ(data_->stateFlags & FM_STATE_AIDED_SEARCH, 0u);
        EXPECT_EQ(search_.searchCounter, i + 1);
    }
}

TEST_F(SearchSetup, FallbackWithoutClockTakesTheEightRowTable)
{
    // A valid drift together with the fallback flag selects the eight-row table; with the drift
    // marked invalid, the eleven-row table of the test above would be used.
    data_->driftInvalid = 0;
    search_.autonomousFallback = 1;
    const uint32_t snaps[8] = {64, 128, 128, 64, 128, 128, 64, 256};
    for (uint32_t i = 0; i < 8; ++i) {
        ASSERT_EQ(SatellitesSearchInitialize(Data(), &search_), 0);
        EXPECT_EQ(data_->snapRequest.snapLength, snaps[i]) << i;
    }
    // Bins and integration are checked for the last row alone, after the loop has left it in the
    // search state.
    EXPECT_EQ(search_.extraBins, 11);
    EXPECT_EQ(search_.integrationMs, 256);
}

TEST_F(SearchSetup, ForcedSearchIsLongWhateverTheRow)
{
    data_->driftInvalid = 1;
    search_.forcedSearch = 1;
    // Row 2 would ask for 64 ms, 16 ms and 19 bins. None of these may survive, so every check
    // below shows the forced values and not the row's.
    search_.searchCounter = 2;  // the 19-bin row
    ASSERT_EQ(SatellitesSearchInitialize(Data(), &search_), 0);
    EXPECT_EQ(data_->snapRequest.snapLength, 256u);
    EXPECT_EQ(search_.integrationMs, 192);
    EXPECT_EQ(search_.extraBins, 11);
}

TEST_F(SearchSetup, CancelledBeforeAnythingIsSet)
{
    data_->modeCancel = 1;
    // No schedule row has a length of 77 ms, so finding it again proves that the request was not
    // touched.
    data_->snapRequest.snapLength = 77;
    EXPECT_EQ(SatellitesSearchInitialize(Data(), &search_), FM_DETECT_CANCELLED);
    EXPECT_EQ(data_->snapRequest.snapLength, 77u);
    EXPECT_EQ(search_.searchCounter, 0u);
}

// An aided row reads the chip's time; with nothing predicted (no
// navigation context here) it falls back to 64/16 ms with 11 extra bins.
TEST_F(SnapDetection, AidedSearchWithNothingPredictedFallsBackToTheAutonomousStart)
{
    data_->driftInvalid = 0;
    // The count is 43, one past three full rounds of a 14-row table. It is far enough from 1 that
    // the restart checked below cannot be mistaken for a normal step.
    search_.searchCounter = 14 * 3 + 1;  // an aided row
    ASSERT_EQ(SatellitesSearchInitialize(Data(), &search_), 0);
    // The flag stays in the search state, so the next set-up takes the autonomous fallback table
    // instead of trying an aided row again.
    EXPECT_EQ(search_.autonomousFallback, 1);
    EXPECT_EQ(data_->snapRequest.snapLength, 64u);
    EXPECT_EQ(search_.integrationMs, 16);
    EXPECT_EQ(search_.extraBins, 11);
    EXPECT_EQ(search_.windowWord, data_->word3000);
    EXPECT_EQ(data_->stateFlags & FM_STATE_AIDED_SEARCH, 0u);
    EXPECT_EQ(search_.searchCounter, 1u) << "restarted, then counted";
    EXPECT_EQ(search_.searchList.count, 0);
    EXPECT_NE(data_->service.searchTime.week, 0) << "the chip's time was read";
}

// Builds a set from PRN and SNR pairs in the given order. All code phases start at 2 chips, so one
// expected value serves for every measurement after a shift.
RawResults SetOf(std::vector<std::pair<int, float>> prnSnr, AgpsTime time = AgpsTime{2400, 1000, 0})
{
    RawResults set{};
    set.time = time;
    for (const auto& [prn, snr] : prnSnr) {
        SVDataCoarse& m = set.measurements[set.count++];
        m.prn = static_cast<uint8_t>(prn);
        m.snr = snr;
        m.codePhase = 2.0f;
    }
    return set;
}

TEST_F(SearchSetup, BiasChangeMovesTheBestSetAndTheHistory)
{
    ASSERT_EQ(VlHistoryCreate(&data_->measureHistory, sizeof(RawResults), 4), 0);
    // This gives the history a known week to work with; the test below covers the case without
    // one.
    data_->service.coldStartTime = AgpsTime{2400, 5000, 0};
    search_.bestResults = SetOf({{3, 20.0f}});
    const RawResults a = SetOf({{5, 15.0f}, {6, 16.0f}}, AgpsTime{2400, 100, 0});
    const RawResults b = SetOf({{7, 15.0f}}, AgpsTime{2400, 101, 500});
    ASSERT_EQ(VlHistoryPush(data_->measureHistory, &a, sizeof a), 0);
    ASSERT_EQ(VlHistoryPush(data_->measureHistory, &b, sizeof b), 0);
    // One microsecond of bias is 1.023 chips of the 1.023-MHz code.
    ASSERT_EQ(UpdateResults(Data(), &search_, 1000, 0), 0);
    // 1000 ns times 1.023 chips per microsecond is 1.023 chips, so the phase goes from 2.0 to
    // 0.977.
    EXPECT_NEAR(search_.bestResults.measurements[0].codePhase, 2.0 - 1.023, 1e-4);
    // Age 0 is the newest set and -1 the one before it, so the loop visits both sets pushed above.
    for (int age = 0; age > -2; --age) {
        void* p = nullptr;
        ASSERT_EQ(VlHistoryGet(data_->measureHistory, age, &p), 0);
        const RawResults* set = static_cast<const RawResults*>(p);
        for (int i = 0; i < set->count; ++i) EXPECT_NEAR(set->measurements[i].codePhase, 2.0 - 1.023, 1e-4);
        EXPECT_EQ(set->time.week, 2400);
    }
    void* p = nullptr;
    ASSERT_EQ(VlHistoryGet(data_->measureHistory, 0, &p), 0);
    const AgpsTime t = static_cast<const RawResults*>(p)->time;
    // 101 s + 500 ns, moved back by the 1000-ns bias.
    EXPECT_EQ(t.seconds, 100u);
    EXPECT_EQ(t.nanoseconds, 999999500u);
    VlHistoryDestroy(&data_->measureHistory);
}

// A start on stored ephemerides decodes no subframe, so no satellite time
// gives the week: the sets keep the week the engine's time stamped them with
// (the roll-over rule on an unknown week put them at week 65535 and left the
// first fix without one solvable epoch).
TEST_F(SearchSetup, WithoutADecodedTimeTheHistoryKeepsItsWeek)
{
    ASSERT_EQ(VlHistoryCreate(&data_->measureHistory, sizeof(RawResults), 4), 0);
    // A zero time stands for a start at which no week has been decoded.
    data_->service.coldStartTime = AgpsTime{};
    const RawResults a = SetOf({{5, 15.0f}}, AgpsTime{2451, 90500, 0});
    const RawResults b = SetOf({{7, 15.0f}}, AgpsTime{2451, 90501, 0});
    ASSERT_EQ(VlHistoryPush(data_->measureHistory, &a, sizeof a), 0);
    ASSERT_EQ(VlHistoryPush(data_->measureHistory, &b, sizeof b), 0);
    ASSERT_EQ(UpdateResults(Data(), &search_, 1000, 0), 0);
    for (int age = 0; age > -2; --age) {
        void* p = nullptr;
        ASSERT_EQ(VlHistoryGet(data_->measureHistory, age, &p), 0);
        EXPECT_EQ(static_cast<const RawResults*>(p)->time.week, 2451) << age;
    }
    VlHistoryDestroy(&data_->measureHistory);
}

// Residuals of almanac-aided results against their predictions; 1 us of
// clock bias is 1.023 chips (a chip is c / 1.023 MHz).
TEST_F(SearchSetup, NcfixTrackListTakesTheAlmanacAidedResults)
{
    AgpsAiding list{};
    auto add = [&](uint8_t prn, uint16_t source, double chips, float doppler) {
        AgpsAidingEntry& e = list.entries[list.count++];
        e.prn = prn;
        e.source = source;
        // Three milliseconds of light travel are three whole code periods, which drop out when the
        // range is reduced to a code phase and leave the chips given. At about 900 km a float
        // resolves 0.0625 m, or 0.0002 chips, well inside the 1e-3 checked below.
        e.pseudoRange = static_cast<float>(3 * 299792.458 + chips * 293.0522561);
        e.doppler = doppler;
    };
    add(4, 0x8, 100.5, 1200.0f);  // almanac
    add(9, 0x1, 10.0, 0.0f);      // ephemeris only: not tracked here
    // The source is a set of bits: 0x9 contains the almanac bit 0x8 beside the other one, so this
    // satellite is tracked while PRN 9 is not.
    add(17, 0x9, 1000.0, -800.0f);
    RawResults set{};
    auto measure = [&](uint8_t prn, float phase, float doppler, float snr) {
        SVDataCoarse& m = set.measurements[set.count++];
        m.prn = prn;
        m.codePhase = phase;
        m.doppler = doppler;
        m.snr = snr;
    };
    measure(4, 110.0f, 1500.0f, 21.0f);
    measure(9, 12.0f, 5.0f, 30.0f);
    measure(17, 1.0f, -750.0f, 14.5f);
    measure(22, 5.0f, 0.0f, 40.0f);  // not in the list
    AgpsTime times[32] = {};
    // The table is indexed by PRN - 1, so this is the time of PRN 4. The week 376 does not reach
    // the track, which takes the engine's week instead.
    times[3] = AgpsTime{376, 200000, 500000000};
    times[16] = AgpsTime{376, 201000, 0};
    // Against 200010 s, PRN 4's 200000 s lies 10 s back and keeps week 2400. PRN 17's 201000 s
    // lies 990 s ahead, beyond the 900 s allowed, and is put into week 2399.
    data_->engineTime = VlHardwareTimeRef{0, 2400, 200010, 0};
    // The two masks start with different stray bits, because they behave differently: the updated
    // mask is cleared by each call, while the tracked mask collects bits and keeps this one.
    search_.ncfixUpdatedMask = 0x80000000u;
    search_.ncfixTrackedMask = 0x40000000u;
    ASSERT_EQ(UpdateNcfixTrackList(Data(), &search_, &set, &list, times, 0, 0), 0);
    EXPECT_EQ(search_.ncfixUpdatedMask, (1u << 3) | (1u << 16));
    EXPECT_EQ(search_.ncfixTrackedMask, 0x40000000u | (1u << 3) | (1u << 16));
    const FmNcfixTrack& a = search_.ncfixTracks[3];
    EXPECT_NEAR(a.codePhaseResidual, 9.5, 1e-3);
    EXPECT_FLOAT_EQ(a.dopplerResidual, 300.0f);
    EXPECT_FLOAT_EQ(a.snr, 21.0f);
    EXPECT_EQ(a.time.week, 2400) << "the engine's week";
    EXPECT_EQ(a.time.seconds, 200000u);
    const FmNcfixTrack& b = search_.ncfixTracks[16];
    // The residual is a plain difference and is not folded onto the code circle, so it comes out
    // as -999 and not as 24 chips.
    EXPECT_NEAR(b.codePhaseResidual, 1.0 - 1000.0, 1e-3);
    EXPECT_FLOAT_EQ(b.dopplerResidual, 50.0f);
    EXPECT_EQ(b.time.week, 2399) << "more than 900 s past the engine time: the week before";
    EXPECT_EQ(search_.ncfixTracks[8].snr, 0.0f);
    // A 2 us and 1 ms bias change: the code phase moves back 2.046 chips
    // (wrapping below 0) and the time 1.002 ms earlier.
    ASSERT_EQ(UpdateNcfixTrackList(Data(), &search_, &set, &list, times, 2000, 1), 0);
    // The measured phase wraps before the prediction is subtracted: 1.0 - 2.046 becomes 1021.954,
    // and less 1000 this leaves 21.954 chips.
    EXPECT_NEAR(search_.ncfixTracks[16].codePhaseResidual, (1.0 - 2.046 + 1023.0) - 1000.0, 2e-3);
    EXPECT_NEAR(search_.ncfixTracks[3].codePhaseResidual, 110.0 - 2.046 - 100.5, 2e-3);
    EXPECT_EQ(search_.ncfixTracks[3].time.seconds, 200000u);
    EXPECT_NEAR(static_cast<double>(search_.ncfixTracks[3].time.nanoseconds), 498998000.0, 2.0);
}

TEST_F(SearchSetup, HistoryTakesEvenBlocksOfThreeOrMoreMeasurements)
{
    struct Case {
        uint16_t block;
        int count;
        uint8_t depth;
        int32_t cond, inTimeSync;
    };
    // The second case separates the two guards: an odd block is refused by the plain one and
    // accepted in time sync. Two measurements are too few for both, and a history depth of 0 stops
    // both.
    const Case cases[] = {
        {0, 3, 4, 1, 1}, {1, 3, 4, 0, 1}, {2, 2, 4, 0, 0}, {2, 5, 0, 0, 0}, {4, 4, 2, 1, 1},
    };
    for (const Case& c : cases) {
        data_->blockCounter = c.block;
        data_->currentResults = RawResults{};
        data_->currentResults.count = static_cast<uint16_t>(c.count);
        data_->active.coldMaxMeasuresHistory = c.depth;
        EXPECT_EQ(SaveMeasureHistoryCond(Data()), c.cond) << c.block << " " << c.count << " " << int(c.depth);
        EXPECT_EQ(SaveMeasureHistoryInTimeSyncCond(Data()), c.inTimeSync) << c.block << " " << c.count;
    }
    ASSERT_EQ(VlHistoryCreate(&data_->measureHistory, sizeof(RawResults), 4), 0);
    data_->currentResults = SetOf({{5, 15.0f}, {6, 16.0f}, {9, 12.0f}}, AgpsTime{2400, 100, 900000000});
    data_->blockCounter = 2;
    data_->snapRequest.blockLength = 128;
    // The tick count of 77 is a marker that turns up again in historyStart, which takes the snap's
    // start stamp and not the time of the saved set.
    data_->snapRequest.startStamp = VlHardwareTimeRef{77, 2400, 99, 5};
    data_->extraSnapCount = 3;
    ASSERT_EQ(SaveMeasureHistory(Data(), &search_), 0);
    void* p = nullptr;
    ASSERT_EQ(VlHistoryGet(data_->measureHistory, 0, &p), 0);
    const RawResults* saved = static_cast<const RawResults*>(p);
    // Two blocks of 128 ms are 0.256 s, so 100.9 s becomes 101.156 s and the nanoseconds carry
    // over into the seconds.
    EXPECT_EQ(saved->time.seconds, 101u);  // 100.9 s + 2 blocks of 128 ms
    EXPECT_EQ(saved->time.nanoseconds, 156000000u);
    EXPECT_EQ(saved->count, 3);
    EXPECT_EQ(search_.historyStart.ticks, 77u);
    EXPECT_EQ(data_->extraSnapCount, 2);
    // A count of 0 must stay there; the save counts down only while extra snaps are left.
    data_->extraSnapCount = 0;
    ASSERT_EQ(SaveMeasureHistory(Data(), &search_), 0);
    EXPECT_EQ(data_->extraSnapCount, 0);
    VlHistoryDestroy(&data_->measureHistory);
}

// The state-table forms work on the record's own search state.
TEST_F(SearchSetup, StateFormsUseTheRecordsSearchState)
{
    data_->stateFlags = FM_STATE_BEST_SNAP_WANTED;
    data_->currentResults = SetOf({{7, 10.0f}, {8, 9.0f}, {10, 9.0f}});
    // The -22 handed in as the previous result makes the guard answer 0 although the same record
    // passes it on the next line.
    EXPECT_EQ(SaveBestSnapResultsCond(nullptr, Data(), 0, -22), 0) << "cancelled";
    ASSERT_EQ(SaveBestSnapResultsCond(nullptr, Data(), 0, 0), 1);
    ASSERT_EQ(SaveBestSnapResults(nullptr, Data(), 0), 0);
    EXPECT_EQ(data_->search.bestResults.count, 3);
    EXPECT_NE(data_->stateFlags & FM_STATE_BEST_SNAP_SAVED, 0u);
    EXPECT_EQ(search_.bestResults.count, 0) << "a state passed by hand is not touched";
    data_->active.coldMaxMeasuresHistory = 2;
    data_->blockCounter = 2;
    EXPECT_EQ(SaveMeasureHistoryCond(nullptr, Data(), 0, 0), 1);
    EXPECT_EQ(SaveMeasureHistoryInTimeSyncCond(nullptr, Data(), 0, 0), 1);
    data_->blockCounter = 3;
    EXPECT_EQ(SaveMeasureHistoryCond(nullptr, Data(), 0, 0), 0) << "odd blocks are not kept";
    data_->driftInvalid = 1;
    // A count of 3 selects the fourth row, with a 64-ms snap, 64 ms of integration and 9 bins, as
    // the checks at the end confirm.
    data_->search.searchCounter = 3;
    ASSERT_EQ(SatellitesSearchInitialize(nullptr, Data(), 0), 0);
    EXPECT_EQ(data_->search.searchCounter, 4u);
    EXPECT_EQ(data_->snapRequest.snapLength, 64u) << "row 3 of the table without calibration";
    EXPECT_EQ(data_->search.integrationMs, 64);
}

TEST_F(SearchSetup, BestSnapIsKeptWhileNoBetterOneComes)
{
    // PRN 3 and PRN 5 have an ephemeris from different sources, one aided and one downloaded, and
    // both count the same when two snaps are compared. PRNs 7, 8, 10 and 12 have none.
    search_.aidedEphemerisMask = 1u << (3 - 1);
    search_.downloadedEphemerisMask = 1u << (5 - 1);
    search_.excludedPrn = 9;
    search_.downloadMinSats = 3;
    const AgpsTime t0{2400, 1000, 0};
    // Exactly 30 s newer, so the fifth case also shows that the limit itself is already enough.
    const AgpsTime later{2400, 1030, 0};
    const AgpsTime soon{2400, 1010, 0};
    struct Case {
        RawResults best, current;
        uint32_t flags;
        int32_t expected;
    };
    // Satellites with an ephemeris weigh more than the number of satellites: in the fourth case
    // PRN 5 alone replaces three without one. The third case is level in both respects and the
    // newer snap is taken. In the last case PRN 3 alone counts, against two in the kept set, so
    // that set stays.
    const Case cases[] = {
        {SetOf({}), SetOf({{7, 10.0f}}), FM_STATE_BEST_SNAP_WANTED, 1},  // nothing kept yet
        {SetOf({}), SetOf({{7, 10.0f}}), 0, 0},                          // not wanted
        {SetOf({{3, 10.0f}, {7, 9.0f}}, t0), SetOf({{3, 9.0f}, {8, 9.0f}}, t0), FM_STATE_BEST_SNAP_WANTED, 1},
        {SetOf({{7, 10.0f}, {8, 9.0f}, {10, 9.0f}}, t0), SetOf({{5, 9.0f}}, t0), FM_STATE_BEST_SNAP_WANTED, 1},
        {SetOf({{3, 10.0f}, {5, 9.0f}}, t0), SetOf({{7, 9.0f}, {8, 9.0f}, {10, 9.0f}}, later),
         FM_STATE_BEST_SNAP_WANTED, 1},  // 30 s newer with enough satellites
        {SetOf({{3, 10.0f}, {5, 9.0f}}, t0), SetOf({{7, 9.0f}, {8, 9.0f}, {10, 9.0f}}, soon), FM_STATE_BEST_SNAP_WANTED,
         0},
        // the excluded PRN and empty SNRs do not count
        {SetOf({{3, 10.0f}, {7, 9.0f}}, t0), SetOf({{9, 30.0f}, {3, 9.0f}, {8, 0.0f}}, soon), FM_STATE_BEST_SNAP_WANTED,
         0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        search_.bestResults = c.best;
        data_->currentResults = c.current;
        data_->stateFlags = c.flags;
        EXPECT_EQ(SaveBestSnapResultsCond(Data(), &search_), c.expected) << "case " << i;
    }
    data_->modeCancel = 1;
    EXPECT_EQ(SaveBestSnapResultsCond(Data(), &search_), 0) << "cancelled";
    data_->modeCancel = 0;
    // With the flags cleared, the saving step still stores the set and raises the saved bit:
    // whether a snap is wanted is decided by the guard and not by the action.
    data_->stateFlags = 0;
    data_->currentResults = SetOf({{12, 33.0f}});
    ASSERT_EQ(SaveBestSnapResults(Data(), &search_), 0);
    EXPECT_EQ(search_.bestResults.measurements[0].prn, 12);
    EXPECT_NE(data_->stateFlags & FM_STATE_BEST_SNAP_SAVED, 0u);
}

TEST(SnapResults, CodePhasesMoveBackOnTheCodeCircle)
{
    struct Case {
        float phase, shift, expected;
    };
    // The shift is subtracted and the result brought back into 0 to 1023: 2 - 5 = -3 becomes 1020,
    // 1022.5 + 1 becomes 0.5, and shifts of one or two whole periods change nothing.
    const Case cases[] = {
        {2.0f, 5.0f, 1020.0f}, {500.25f, 0.0f, 500.25f}, {1022.5f, -1.0f, 0.5f},
        {0.0f, 1023.0f, 0.0f}, {10.0f, -2046.0f, 10.0f},
    };
    for (const Case& c : cases) {
        RawResults set{};
        set.count = 2;
        set.measurements[0].codePhase = c.phase;
        set.measurements[1].codePhase = c.phase;
        set.measurements[2].codePhase = 77.0f;  // past the count
        ASSERT_EQ(UpdateSnapResults(&set, c.shift), 0);
        EXPECT_NEAR(set.measurements[0].codePhase, c.expected, 1e-3) << c.phase << " - " << c.shift;
        EXPECT_NEAR(set.measurements[1].codePhase, c.expected, 1e-3);
        EXPECT_EQ(set.measurements[2].codePhase, 77.0f);
    }
    // A null set is reported as -1 and not dereferenced.
    EXPECT_EQ(UpdateSnapResults(nullptr, 1.0f), -1);
}

}  // namespace
#endif  // SKYTRACE_HAVE_VLBDRV
