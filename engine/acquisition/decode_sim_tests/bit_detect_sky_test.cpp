// Bit detection on prompt sequences carrying the simulated sky's data bits:
// transition errors against the bits sent, over C/N0, beside ideal BPSK;
// the whole chain from the detector to the subframe decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/acquisition/bit_detect.h"
#include "engine/acquisition/decode_sim_tests/prompt_sky.h"
#include "engine/acquisition/lnav_words.h"
#include "engine/acquisition/subframe_merge.h"
#include "engine/dsp/fixed_point.h"
#include "engine/dsp/trig.h"
#include "sim/ephemeris.h"

namespace {

// Runs the bit detector on simulated prompt samples and compares its transition flags with the
// data bits that were sent. Errors makes one sequence with MakePrompt, passes it to BitDetectMngr
// in the fixture's work area and returns the number of wrong flags. The first tests turn that into
// error rates over C/N0. Later ones shift the flags by one entry into a stream for SpSvExtractHOW
// or MergePageBitsManager and check the decoded time, subframe number and ephemeris fields. SetUp
// has to prepare the math modules and the bit source first.
class BitDetectSky : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(VlMathFixedInit(), 0);
        ASSERT_EQ(VlMathTrigInit(), 0);
        src_ = sim::SimLnavMakeSource(sim::SimNominalConstellation(2300LL * 604800).ephemerides, sim::SimIonoUtc{});
    }

    // Detects one sequence; returns the transition errors and counts the
    // transitions compared.
    int Errors(const PromptSpec& s, std::mt19937& rng, int& compared, std::vector<uint8_t>* pFlags = nullptr,
               std::vector<uint8_t>* pConf = nullptr)
    {
        std::vector<uint8_t> bits;
        const std::vector<ComplexS8> prompt = MakePrompt(s, src_, rng, &bits);
        // One data bit lasts 20 ms, so 12000 ms give 600 bits. The detector reports the changes
        // between them, hence the count of n - 1 expected below.
        const int n = s.lengthMs / 20;
        std::vector<uint8_t> flags(n), conf(n);
        // The last field is samples per bit: 20 for 1 ms samples, 10 for 2 ms samples. residualHz
        // goes to both the simulated signal and the detector, so the detector starts from the true
        // offset.
        BitDetectInput in{prompt.data(), static_cast<int32_t>(prompt.size()), static_cast<float>(s.residualHz),
                          20 / s.spanMs};
        BitDetectOutput out{0, flags.data(), conf.data(), 0};
        EXPECT_EQ(BitDetectMngr(work_.data(), static_cast<uint32_t>(work_.size()), &in, 1, &out), 0);
        EXPECT_EQ(out.valid, 1);
        EXPECT_EQ(out.count, n - 1);
        int errors = 0;
        // Detector bit i is the sent bit i + 1 (bit 0 ends at the sequence start);
        // the first bits are spent pulling the loop in.
        for (int i = 2; i < out.count; ++i) {
            // Flag 2 says whether sent bits 3 and 4 differ. With n = 600 the last flag is 598 and
            // reads bits[600], so MakePrompt has to fill at least n + 1 bits.
            errors += (flags[i] != 0) != (bits[i + 1] != bits[i + 2]);
            ++compared;
        }
        if (pFlags != nullptr) *pFlags = flags;
        if (pConf != nullptr) *pConf = conf;
        return errors;
    }

    sim::SimLnavSource src_;
    std::vector<uint8_t> work_ = std::vector<uint8_t>(VL_BITDETECT_MEM_SIZE);
};

// Twelve runs of 600 bits give 12 * 597 = 7164 compared transitions, so the limit of 1e-3 allows 7
// errors and fails at 8. Residuals run from -20 to 57 Hz and phases from 0 to 5.5 rad.
TEST_F(BitDetectSky, BitErrorRateBelowOnePerThousandAtThirtyFiveDbHz)
{
    std::mt19937 rng(35);
    int errors = 0, compared = 0;
    for (int run = 0; run < 12; ++run) {
        PromptSpec s;
        s.cn0 = 35.0;
        s.lengthMs = 20 * 600;
        s.residualHz = -20.0 + 7.0 * run;
        s.phase = 0.5 * run;
        s.firstBit += 600 * run;
        errors += Errors(s, rng, compared);
    }
    const double ber = static_cast<double>(errors) / compared;
    std::printf("bit detection at 35 dB-Hz: %d transition errors in %d (%.2e)\n", errors, compared, ber);
    EXPECT_LT(ber, 1e-3);
}

// The ideal figure is printed only; what is asserted is that the measured rate does not rise from
// 30 dB-Hz on. A point has 4 * 497 = 1988 transitions, so the slack of 2e-3 allows 3 errors more
// than at the point before.
TEST_F(BitDetectSky, TableOfErrorRateOverCn0BesideIdealBpsk)
{
    std::printf("C/N0 dB-Hz  detected BER  ideal BPSK BER (transition, coherent)\n");
    std::mt19937 rng(20);
    double previous = 1.0;
    for (int cn0 = 20; cn0 <= 40; cn0 += 2) {
        int errors = 0, compared = 0;
        for (int run = 0; run < 4; ++run) {
            PromptSpec s;
            s.cn0 = cn0;
            s.lengthMs = 20 * 500;
            s.residualHz = 5.0 * run - 8.0;
            s.firstBit += 500 * (run + 4 * cn0);
            errors += Errors(s, rng, compared);
        }
        const double ber = static_cast<double>(errors) / compared;
        // Energy per bit over noise density is the linear C/N0 times the 0.02 s bit: 20 dB-Hz
        // gives 100 * 0.02 = 2, then p = 0.0228 and a transition error rate of 0.0445.
        const double ebn0 = std::pow(10.0, cn0 / 10.0) * 0.02;
        const double p = 0.5 * std::erfc(std::sqrt(ebn0));
        const double ideal = 2 * p * (1 - p);  // a transition is wrong when one of its two bits is
        std::printf("%10d  %12.2e  %14.2e\n", cn0, ber, ideal);
        if (cn0 >= 30) {
            EXPECT_LE(ber, previous + 2e-3) << cn0;
        }
        previous = ber;
    }
}

TEST_F(BitDetectSky, DecodedSubframeFromDetectedBits)
{
    std::mt19937 rng(36);
    PromptSpec s;
    s.cn0 = 38.0;
    s.lengthMs = 20 * 700;
    s.residualHz = 12.0;
    std::vector<uint8_t> flags, conf;
    int compared = 0;
    Errors(s, rng, compared, &flags, &conf);
    // The decoder's flag k is the transition into its bit k, the detector's
    // flag i the one out of bit i: shifted by one, stream bit k is detector
    // bit k, which is sent bit k + 1.
    std::vector<uint8_t> stream(flags.size() + 1, 0), sconf(flags.size() + 1, 120);
    for (size_t i = 0; i < flags.size(); ++i) {
        stream[i + 1] = flags[i];
        sconf[i + 1] = conf[i];
    }
    SvDataWorkArea work{};
    AgpsTime t{};
    int16_t pos = 0;
    uint8_t id = 0, as = 0;
    const NcfixBitMerge thresholds{3, 15};
    ASSERT_EQ(SpSvExtractHOW(&work, &thresholds, stream.data(), sconf.data(), 600, &t, &pos, &id, &as), 0);
    const int64_t tlmBit = s.firstBit + pos + 1;  // absolute index of the TLM's first bit
    EXPECT_EQ(tlmBit % 300, 0);
    // A week has 604800 / 6 = 100800 subframes, so the remainder counts subframes in the week and
    // times 6 gives the second at which this one starts.
    EXPECT_EQ(t.seconds, static_cast<uint32_t>((tlmBit / 300) % 100800 * 6));
    EXPECT_EQ(id, (tlmBit / 300) % 5 + 1);
}

TEST_F(BitDetectSky, EachWorkAreaCarriesItsOwnStateAndEachRunStartsAfresh)
{
    // Two callers (two threads in the engine) alternate on their own work
    // areas; a satellite's result must not depend on what ran before it.
    PromptSpec a;
    a.cn0 = 30.0;
    a.lengthMs = 20 * 400;
    a.residualHz = 14.0;
    PromptSpec b = a;
    b.spanMs = 2;
    b.residualHz = -9.0;
    b.firstBit += 9000;
    std::mt19937 rngA(50), rngB(51);
    const std::vector<ComplexS8> pa = MakePrompt(a, src_, rngA);
    const std::vector<ComplexS8> pb = MakePrompt(b, src_, rngB);
    // Joins flags and confidences in one vector so that a single comparison covers both. The
    // arguments s and hz have to match the spec the samples were made from.
    auto run = [](std::vector<uint8_t>& work, const std::vector<ComplexS8>& p, int s, float hz) {
        std::vector<uint8_t> flags(400), conf(400);
        BitDetectInput in{p.data(), static_cast<int32_t>(p.size()), hz, s};
        BitDetectOutput out{0, flags.data(), conf.data(), 0};
        EXPECT_EQ(BitDetectMngr(work.data(), static_cast<uint32_t>(work.size()), &in, 1, &out), 0);
        flags.insert(flags.end(), conf.begin(), conf.end());
        return flags;
    };
    std::vector<uint8_t> fresh1(VL_BITDETECT_MEM_SIZE), fresh2(VL_BITDETECT_MEM_SIZE);
    const std::vector<uint8_t> aAlone = run(fresh1, pa, 20, 14.0f);
    const std::vector<uint8_t> bAlone = run(fresh2, pb, 10, -9.0f);
    std::vector<uint8_t> job1(VL_BITDETECT_MEM_SIZE), job2(VL_BITDETECT_MEM_SIZE);
    // Interleaved runs on two work areas: state held outside them could let one sequence change
    // the other's result. Rounds after the first also start from an area that has been used
    // before.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(run(job1, pa, 20, 14.0f), aAlone) << round;
        EXPECT_EQ(run(job2, pb, 10, -9.0f), bAlone) << round;
    }
    // One work area, satellites one after the other: each as if alone.
    std::vector<uint8_t> shared(VL_BITDETECT_MEM_SIZE);
    run(shared, pb, 10, -9.0f);
    EXPECT_EQ(run(shared, pa, 20, 14.0f), aAlone);
    run(shared, pa, 20, 14.0f);
    EXPECT_EQ(run(shared, pa, 20, 14.0f), aAlone);
}

TEST_F(BitDetectSky, DetectorToMergerCompletesTheEphemerisAtLowCn0)
{
    // Detected strips at a C/N0 where single passes mostly fail parity: the
    // merger completes the three subframes over repeated frames.
    constexpr int kLead = 50;
    constexpr int kBits = 400;
    constexpr double kCn0 = 22.5;
    const NcfixBitMerge thresholds{3, 15};
    const int prn = 3;
    std::mt19937 rng(77);
    int singlePasses = 0, singleComplete = 0, completed = 0;
    for (int trial = 0; trial < 4; ++trial) {
        SvDataWorkArea work{};
        SubframeMergeBlock block{};
        EphemerisData eph{};
        uint8_t pageResult = 7, restart = 0;
        for (int frame = 0; frame < 10 && pageResult != 0; ++frame) {
            for (int sf = 0; sf < 3; ++sf) {
                // Five subframes make a frame, and sf 0 to 2 selects subframes 1 to 3. Trials lie
                // 40 frames apart and use at most 10, so they share no frame.
                const int64_t subframe = 2300LL * 100800 + 5 * (40 * trial + frame + 1) + sf;
                PromptSpec s;
                s.cn0 = kCn0;
                s.prn = prn;
                s.lengthMs = 20 * (kBits + 1);
                // The extra bit allows for the detector's shift: stream bit kLead is sent bit
                // kLead + 1, which is then bit subframe * 300, the first of the TLM.
                s.firstBit = subframe * 300 - kLead - 1;
                s.residualHz = std::uniform_real_distribution<double>(-15.0, 15.0)(rng);
                const std::vector<ComplexS8> prompt = MakePrompt(s, src_, rng);
                std::vector<uint8_t> flags(kBits + 1), conf(kBits + 1);
                BitDetectInput in{prompt.data(), static_cast<int32_t>(prompt.size()), static_cast<float>(s.residualHz),
                                  20};
                BitDetectOutput out{0, flags.data(), conf.data(), 0};
                ASSERT_EQ(BitDetectMngr(work_.data(), static_cast<uint32_t>(work_.size()), &in, 1, &out), 0);
                std::vector<uint8_t> stream(kBits, 0), sconf(kBits, 0);
                for (int k = 1; k < kBits; ++k) {
                    stream[k] = flags[k - 1];
                    sconf[k] = conf[k - 1];
                }
                // In the first frame the strip also goes to a merger with fresh state, to count
                // how often one pass is enough: 4 trials of 3 subframes, 12 passes.
                if (frame == 0) {
                    SvDataWorkArea w1{};
                    SubframeMergeBlock b1{};
                    EphemerisData e1{};
                    uint8_t r1 = 0, x1 = 0;
                    int16_t p1 = kLead;
                    MergePageBitsManager(&w1, sizeof(w1), &b1, &e1, &thresholds, stream.data(), sconf.data(), &p1, 0,
                                         kBits, prn, 10, sf, &r1, &x1);
                    ++singlePasses;
                    singleComplete += b1.slots[sf].complete != 0;
                }
                // A set bit means the subframe is still missing. Starting from 7, all three are
                // fed until their bits clear, and 0 ends the frame loop.
                if ((pageResult >> sf) & 1u) {
                    int16_t position = kLead;
                    MergePageBitsManager(&work, sizeof(work), &block, &eph, &thresholds, stream.data(), sconf.data(),
                                         &position, 0, kBits, prn, 10, sf, &pageResult, &restart);
                }
            }
        }
        if (pageResult == 0) {
            ++completed;
            const sim::SimEphemeris& e = src_.ephemeris[prn - 1];
            EXPECT_EQ(eph.iode, e.iodc & 0xFF);
            // sqrtA is held in steps of 2^-19 and toe in steps of 16 s. The unary plus hands the
            // macro a copy of the field's value instead of the field.
            EXPECT_EQ(+eph.sqrtA, static_cast<uint32_t>(std::llround(std::ldexp(e.sqrtA, 19))));
            EXPECT_EQ(+eph.toe, static_cast<uint16_t>(std::llround(e.toe / 16.0)));
        }
    }
    std::printf("detector to merger at %.1f dB-Hz: %d of %d single passes complete; %d of 4 downloads complete\n", kCn0,
                singleComplete, singlePasses, completed);
    EXPECT_LT(singleComplete, singlePasses / 2);
    EXPECT_GE(completed, 3);
}

TEST_F(BitDetectSky, StateFollowsTheBitLengthAndShortInputIsRefused)
{
    std::mt19937 rng(37);
    int compared = 0;
    PromptSpec s;
    s.cn0 = 40.0;
    s.lengthMs = 20 * 100;
    EXPECT_EQ(Errors(s, rng, compared), 0);
    s.spanMs = 2;  // ten samples per bit: the state is set up again
    EXPECT_LE(Errors(s, rng, compared), 1);
    // 31 samples at 20 per bit hold one whole bit and part of a second, so there is no pair of
    // whole bits to compare. The 9s show whether the output was touched.
    std::vector<ComplexS8> few(31);
    uint8_t flags[4] = {9, 9, 9, 9}, conf[4] = {9, 9, 9, 9};
    BitDetectInput in{few.data(), 31, 0.0f, 20};
    BitDetectOutput out{0, flags, conf, 0};
    EXPECT_EQ(BitDetectMngr(work_.data(), static_cast<uint32_t>(work_.size()), &in, 1, &out),
              VL_BITDETECT_NOT_DETECTED);
    EXPECT_EQ(flags[0], 9);
    EXPECT_EQ(BitDetectMngMemSize(), 47488);
}

}  // namespace
