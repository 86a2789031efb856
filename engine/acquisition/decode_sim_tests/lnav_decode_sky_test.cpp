// The word decoder, subframe merger and almanac page decoder on bits of the
// simulated sky's LNAV encoder (written apart from the engine): every field
// the encoder put in comes back, in both polarities, through soft merging,
// and for the real broadcast ephemerides of a RINEX file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/acquisition/almanac_pages.h"
#include "engine/acquisition/lnav_words.h"
#include "engine/acquisition/subframe_merge.h"
#include "engine/aiding/aiding_format.h"
#include "engine/runtime/gps_time.h"
#include "engine/testing/device_root.h"
#include "sim/ephemeris.h"
#include "sim/lnav.h"

namespace {

// Sends known ephemerides and almanacs through the simulated LNAV encoder and checks that the
// engine's decoders return them. Bits cuts a strip from the encoded stream, FlagsOf or NoisyFlags
// turns it into transition flags and confidences, and SpSvExtractHOW, MergePageBitsManager or
// SpSvExtractAlmanac decodes these. A Download keeps the merger's state over several strips, and
// its pageResult shows which of subframes 1 to 3 are missing until it reaches 0. ExpectRecord then
// compares the record with the engineering values. Absolute numbers tie strips to time: subframe n
// starts at bit n * 300.
constexpr NcfixBitMerge kThresholds{3, 15};
constexpr int32_t kLead = 50;  // bits in front of the TLM in every strip
constexpr int32_t kStripBits = 400;

int64_t Round(double v)
{
    return static_cast<int64_t>(std::llround(v));
}

// Transition flags and confidences of error-free bits.
void FlagsOf(const std::vector<uint8_t>& bits, std::vector<uint8_t>& flags, std::vector<uint8_t>& conf)
{
    flags.assign(bits.size(), 0);
    conf.assign(bits.size(), 120);
    // Flags hold changes only, so a strip and its complement give the same flags: 0110 and 1001
    // both become 0101. The decoder has to find the polarity by itself.
    for (size_t k = 1; k < bits.size(); ++k) flags[k] = bits[k] != bits[k - 1];
}

// Bits of one PRN from absolute bit index first.
std::vector<uint8_t> Bits(const sim::SimLnavSource& src, int prn, int64_t first, int count)
{
    std::vector<uint8_t> bits(count);
    sim::SimLnavBits(src, prn, first, count, bits.data());
    return bits;
}

// Returns values that fit the LNAV fields. The order of the draws matters, since all come from one
// generator: a draw added or moved changes the values that follow for a given seed.
sim::SimEphemeris RandomEphemeris(std::mt19937& rng, int prn)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> wk(2300, 2450);
    sim::SimEphemeris e;
    e.prn = prn;
    e.week = wk(rng);
    // toe is sent in steps of 16 s; 37799 * 16 = 604784 is the last step within a week.
    e.toe = 16.0 * std::uniform_int_distribution<int>(0, 37799)(rng);
    e.toc = e.toe;
    e.af0 = u(rng) * 9e-4;
    e.af1 = u(rng) * 3e-9;
    e.af2 = u(rng) * 3e-15;
    e.iode = std::uniform_int_distribution<int>(0, 255)(rng);
    // The IODE has to equal the low 8 bits of the IODC, so only multiples of 256 are added: 53
    // with 2 * 256 on top gives 565, and 565 & 0xFF is 53 again.
    e.iodc = e.iode + 256 * std::uniform_int_distribution<int>(0, 3)(rng);
    e.crs = u(rng) * 1000.0;
    e.deltaN = u(rng) * 1.1e-8;  // the 16-bit field ends at 1.17e-8 rad/s
    e.m0 = u(rng) * 3.14;
    e.cuc = u(rng) * 6e-5;
    e.e = 0.025 * (u(rng) + 1.0);
    e.cus = u(rng) * 6e-5;
    e.sqrtA = 5153.6 + 40.0 * u(rng);
    e.cic = u(rng) * 6e-5;
    e.omega0 = u(rng) * 3.14;
    e.cis = u(rng) * 6e-5;
    e.i0 = 0.95 + 0.2 * u(rng);
    e.crc = u(rng) * 1000.0;
    e.omega = u(rng) * 3.14;
    e.omegaDot = u(rng) * 1e-8;
    e.idot = u(rng) * 1e-9;
    e.tgd = u(rng) * 5e-8;
    e.health = std::uniform_int_distribution<int>(0, 63)(rng);
    // Rounds the values to steps the fields can hold, so that ExpectRecord can be called with
    // tolerance 0 after a download.
    sim::SimEphemerisQuantise(e);
    return e;
}

// The packed record a receiver expects for an ephemeris, computed from the
// engineering values (not from any bit layout).
void ExpectRecord(const EphemerisData& d, const sim::SimEphemeris& e, int64_t tolerance)
{
    // LNAV sends angles in semicircles, so they are divided by the simulator's pi before scaling.
    // An m0 of pi / 2 is 0.5 semicircles and gives 0.5 * 2^31 = 1073741824.
    const double pi = sim::kGpsPi;
    // Takes both sides as 64-bit values before subtracting, so signed and unsigned 32-bit fields
    // cannot wrap.
    auto near = [tolerance](int64_t got, int64_t want, const char* name) {
        EXPECT_LE(std::llabs(got - want), tolerance) << name << " got " << got << " want " << want;
    };
    EXPECT_EQ(d.prn, e.prn);
    EXPECT_EQ(d.health, e.health);
    EXPECT_EQ(d.iode, e.iodc & 0xFF);
    EXPECT_EQ(+d.week, e.week);
    // The factors here and below are the inverses of the LNAV scale factors: a toe of 7200 s is
    // 450, and a crc of 200.5 m is 200.5 * 32 = 6416.
    near(d.toe, Round(e.toe / 16.0), "toe");
    near(d.toc, Round(e.toc / 16.0), "toc");
    near(d.crc, Round(e.crc * 32.0), "crc");
    near(d.crs, Round(e.crs * 32.0), "crs");
    near(d.cic, Round(std::ldexp(e.cic, 29)), "cic");
    near(d.cis, Round(std::ldexp(e.cis, 29)), "cis");
    near(d.cuc, Round(std::ldexp(e.cuc, 29)), "cuc");
    near(d.cus, Round(std::ldexp(e.cus, 29)), "cus");
    near(d.e, Round(std::ldexp(e.e, 33)), "e");
    near(d.m0, Round(std::ldexp(e.m0 / pi, 31)), "m0");
    near(d.sqrtA, Round(std::ldexp(e.sqrtA, 19)), "sqrtA");
    near(d.deltaN, Round(std::ldexp(e.deltaN / pi, 43)), "deltaN");
    near(d.omega0, Round(std::ldexp(e.omega0 / pi, 31)), "omega0");
    near(d.omegaDot, Round(std::ldexp(e.omegaDot / pi, 43)), "omegaDot");
    near(static_cast<int64_t>(d.i0), Round(std::ldexp(e.i0 / pi, 31)), "i0");
    near(d.idot, Round(std::ldexp(e.idot / pi, 43)), "idot");
    near(d.omega, Round(std::ldexp(e.omega / pi, 31)), "omega");
    near(d.tgd, Round(std::ldexp(e.tgd, 31)), "tgd");
    near(d.af0, Round(std::ldexp(e.af0, 31)), "af0");
    near(d.af1, Round(std::ldexp(e.af1, 43)), "af1");
    near(d.af2, Round(std::ldexp(e.af2, 55)), "af2");
}

// One collection for one satellite. Its state goes from strip to strip, so a fresh object is a
// fresh start. pageResult begins nonzero, and after a merge bit s is set while subframe s + 1 is
// missing: 4 means only subframe 3.
struct Download {
    SvDataWorkArea work{};
    SubframeMergeBlock block{};
    EphemerisData eph{};
    uint8_t pageResult = 0xFF;
    uint8_t restart = 0;
};

// One strip of subframe index s (frame starting at absolute subframe
// frameStart), found by the HOW search, then merged.
int32_t MergeStrip(Download& dl, const std::vector<uint8_t>& flags, const std::vector<uint8_t>& conf, int prn, int s,
                   int32_t ambiguity = 0)
{
    // A local copy of the expected TLM index, set again for each strip; if the merger moves it,
    // callers of this helper do not see that.
    int16_t position = kLead;
    return MergePageBitsManager(&dl.work, sizeof(dl.work), &dl.block, &dl.eph, &kThresholds, flags.data(), conf.data(),
                                &position, ambiguity, static_cast<int32_t>(flags.size()), prn, 10, s, &dl.pageResult,
                                &dl.restart);
}

// Downloads the three subframes of the frame at frameStart, error-free;
// polarityFlip makes the first bit of each strip a 1 (inverted packing).
void DownloadFrame(Download& dl, const sim::SimLnavSource& src, int prn, int64_t frameStart)
{
    for (int s = 0; s < 3; ++s) {
        std::vector<uint8_t> flags, conf;
        FlagsOf(Bits(src, prn, (frameStart + s) * 300 - kLead, kStripBits), flags, conf);
        // ASSERT leaves only this helper, not the test that called it, so the callers check
        // pageResult afterwards.
        ASSERT_EQ(MergeStrip(dl, flags, conf, prn, s), 0) << "subframe " << s + 1;
    }
}

TEST(LnavDecodeSky, HowSearchFindsEveryTimeOfWeekAndSubframeIdInBothPolarities)
{
    std::mt19937 rng(7);
    sim::SimEphemeris e = RandomEphemeris(rng, 5);
    const sim::SimLnavSource src = sim::SimLnavMakeSource({e}, sim::SimIonoUtc{});
    const int64_t week = e.week;
    // The last subframe of a week (TOW count 0 in its HOW), the first of the
    // next, and random ones; strips starting 1 to 60 bits before the TLM
    // start on both bit values, so both polarities are packed.
    std::vector<int64_t> subframes = {week * 100800 + 100799, (week + 1) * 100800, week * 100800 + 1};
    for (int i = 0; i < 30; ++i)
        subframes.push_back(week * 100800 + std::uniform_int_distribution<int>(0, 100799)(rng));
    int inverted = 0;
    for (int64_t n : subframes) {
        // The smallest lead of 2 still holds the two bits before the TLM, which enter the parity
        // of its word.
        for (int lead : {2, 3, 17, 60}) {
            const std::vector<uint8_t> bits = Bits(src, 5, n * 300 - lead, 400);
            std::vector<uint8_t> flags, conf;
            FlagsOf(bits, flags, conf);
            SvDataWorkArea work{};
            AgpsTime t{};
            int16_t pos = -1;
            uint8_t id = 0, as = 9;
            ASSERT_EQ(SpSvExtractHOW(&work, &kThresholds, flags.data(), conf.data(), 400, &t, &pos, &id, &as), 0)
                << n << " lead " << lead;
            EXPECT_EQ(pos, lead);
            // 604794 s for the week's last subframe, whose HOW counts 0.
            EXPECT_EQ(t.seconds, static_cast<uint32_t>((n % 100800) * 6));
            EXPECT_EQ(id, n % 5 + 1);
            EXPECT_EQ(as, 1);  // the simulated sky announces A-S on
            // The flags do not tell the level of the first bit, so strips that begin with a 1 are
            // the ones that exercise the inverted case; the check after the loops makes sure there
            // were some.
            inverted += bits[0] == 1;
        }
    }
    EXPECT_GT(inverted, 0);
}

TEST(LnavDecodeSky, HundredRandomEphemeridesComeBackFieldByField)
{
    std::mt19937 rng(2024);
    for (int i = 0; i < 100; ++i) {
        const int prn = 1 + i % 32;
        sim::SimEphemeris e = RandomEphemeris(rng, prn);
        const sim::SimLnavSource src = sim::SimLnavMakeSource({e}, sim::SimIonoUtc{});
        // A week has 20160 frames of five subframes. The step of 97 spreads the downloads over it:
        // i = 1 starts at subframe 485 of the ephemeris's own week.
        const int64_t frameStart = static_cast<int64_t>(e.week) * 100800 + 5 * (i * 97 % 20160);
        Download dl;
        DownloadFrame(dl, src, prn, frameStart);
        ASSERT_EQ(dl.pageResult, 0) << i;
        SCOPED_TRACE(i);
        ExpectRecord(dl.eph, e, 0);
    }
}

TEST(LnavDecodeSky, PositionFromTheHowSearchFeedsTheMergerDirectly)
{
    std::mt19937 rng(3);
    sim::SimEphemeris e = RandomEphemeris(rng, 9);
    const sim::SimLnavSource src = sim::SimLnavMakeSource({e}, sim::SimIonoUtc{});
    const int64_t frameStart = static_cast<int64_t>(e.week) * 100800 + 500;
    Download dl;
    for (int s = 0; s < 3; ++s) {
        // The lead differs for each subframe (23, 30, 37), so no fixed position would fit all
        // three; the merger depends on what the search returned.
        const int lead = 23 + 7 * s;
        std::vector<uint8_t> flags, conf;
        FlagsOf(Bits(src, 9, (frameStart + s) * 300 - lead, kStripBits), flags, conf);
        AgpsTime t{};
        int16_t pos = 0;
        uint8_t id = 0, as = 0;
        ASSERT_EQ(SpSvExtractHOW(&dl.work, &kThresholds, flags.data(), conf.data(), kStripBits, &t, &pos, &id, &as), 0);
        ASSERT_EQ(id, s + 1);
        ASSERT_EQ(MergePageBitsManager(&dl.work, sizeof(dl.work), &dl.block, &dl.eph, &kThresholds, flags.data(),
                                       conf.data(), &pos, 0, kStripBits, 9, 10, s, &dl.pageResult, &dl.restart),
                  0);
        EXPECT_EQ(pos, lead);
    }
    EXPECT_EQ(dl.pageResult, 0);
    ExpectRecord(dl.eph, e, 0);
}

TEST(LnavDecodeSky, ChangedIssueOfDataRestartsTheCollectionEvenToItsComplement)
{
    std::mt19937 rng(11);
    sim::SimEphemeris a = RandomEphemeris(rng, 4);
    a.iode = 0x35;
    a.iodc = 0x35;
    sim::SimEphemeris b = a;
    // 0x35 is 00110101 and 0xCA is 11001010. A strip packed with the wrong polarity would show the
    // complement of its data, so the merger must not take this new issue for the old one inverted.
    b.iode = 0xCA;  // ~0x35
    b.iodc = 0xCA;
    b.crs = a.crs + 1.0;
    const int64_t frameStart = static_cast<int64_t>(a.week) * 100800 + 1000;
    Download dl;
    const sim::SimLnavSource srcA = sim::SimLnavMakeSource({a}, sim::SimIonoUtc{});
    const sim::SimLnavSource srcB = sim::SimLnavMakeSource({b}, sim::SimIonoUtc{});
    std::vector<uint8_t> flags, conf;
    FlagsOf(Bits(srcA, 4, frameStart * 300 - kLead, kStripBits), flags, conf);
    ASSERT_EQ(MergeStrip(dl, flags, conf, 4, 0), 0);
    FlagsOf(Bits(srcA, 4, (frameStart + 1) * 300 - kLead, kStripBits), flags, conf);
    ASSERT_EQ(MergeStrip(dl, flags, conf, 4, 1), 0);
    EXPECT_EQ(dl.block.iode, 0x35);
    EXPECT_EQ(dl.pageResult, 4);  // only subframe 3 missing
    // The new set's subframe 3 arrives: the collection restarts on it.
    FlagsOf(Bits(srcB, 4, (frameStart + 2) * 300 - kLead, kStripBits), flags, conf);
    ASSERT_EQ(MergeStrip(dl, flags, conf, 4, 2), 0);
    EXPECT_EQ(dl.block.iode, 0xCA);
    // Bits 0 and 1 are set: subframes 1 and 2 of the old set are dropped, while the new subframe 3
    // counts as received.
    EXPECT_EQ(dl.pageResult, 3);
    EXPECT_EQ(dl.eph.prn, 4);
    for (int s = 0; s < 2; ++s) {
        FlagsOf(Bits(srcB, 4, (frameStart + 5 + s) * 300 - kLead, kStripBits), flags, conf);
        ASSERT_EQ(MergeStrip(dl, flags, conf, 4, s), 0);
    }
    EXPECT_EQ(dl.pageResult, 0);
    ExpectRecord(dl.eph, b, 0);
}

TEST(LnavDecodeSky, SubframeOutsidePhysicalLimitsIsDroppedAndFetchedAgain)
{
    std::mt19937 rng(13);
    sim::SimEphemeris e = RandomEphemeris(rng, 6);
    // A multiple of 2^-19, so it is sent exactly and the check of the stored field below needs no
    // tolerance.
    e.sqrtA = 5200.5;
    const sim::SimLnavSource src = sim::SimLnavMakeSource({e}, sim::SimIonoUtc{});
    Download dl;
    DownloadFrame(dl, src, 6, static_cast<int64_t>(e.week) * 100800 + 3000);
    // Merging still returns 0 for the strip, as DownloadFrame asserts; the refusal shows in this
    // mask and in the cleared slot.
    EXPECT_EQ(dl.pageResult, 2);  // subframe 2 must come again
    EXPECT_EQ(dl.block.slots[1].complete, 0);
    EXPECT_EQ(dl.block.slots[1].mergeCount, 0);
    EXPECT_EQ(+dl.eph.sqrtA, static_cast<uint32_t>(Round(std::ldexp(5200.5, 19))));  // the fields stay written
    EXPECT_EQ(dl.block.slots[0].complete, 1);
}

TEST(LnavDecodeSky, MergesPastTheLimitRestartTheCollection)
{
    std::mt19937 rng(14);
    sim::SimEphemeris e = RandomEphemeris(rng, 8);
    const sim::SimLnavSource src = sim::SimLnavMakeSource({e}, sim::SimIonoUtc{});
    Download dl;
    std::vector<uint8_t> flags, conf;
    const int64_t frame = static_cast<int64_t>(e.week) * 100800 + 4000;
    FlagsOf(Bits(src, 8, frame * 300 - kLead, kStripBits), flags, conf);
    ASSERT_EQ(MergeStrip(dl, flags, conf, 8, 0), 0);  // subframe 1 sets PRN and IODE
    ASSERT_EQ(dl.block.slots[0].complete, 1);
    FlagsOf(Bits(src, 8, (frame + 1) * 300 - kLead, kStripBits), flags, conf);
    for (auto& c : conf) c = 0;  // nothing checks, nothing merges into a word
    // Sets flags 0, 3, 6 and so on, since k * 7 leaves the same remainder by 3 as k. The real
    // strip's data is gone; only its length is kept.
    for (size_t k = 0; k < flags.size(); ++k) flags[k] = (k * 7) % 3 == 0;
    // MergeStrip passes 10 as the merge limit, so ten passes are counted and the eleventh starts
    // the collection over.
    for (int pass = 1; pass <= 10; ++pass) {
        ASSERT_EQ(MergeStrip(dl, flags, conf, 8, 1), 0);
        EXPECT_EQ(dl.restart, 0) << pass;
        EXPECT_EQ(dl.block.slots[1].mergeCount, pass);
    }
    ASSERT_EQ(MergeStrip(dl, flags, conf, 8, 1), 0);
    EXPECT_EQ(dl.restart, 1);
    EXPECT_EQ(dl.block.iode, -1);
    EXPECT_EQ(dl.block.prn, 8);
    EXPECT_EQ(dl.block.slots[1].mergeCount, 0);
    EXPECT_EQ(dl.block.slots[0].complete, 0);  // the whole block starts over
    EXPECT_EQ(dl.pageResult, 7);
}

TEST(LnavDecodeSky, UncertainBitTimingFindsTheOffsetAndMovesThePosition)
{
    std::mt19937 rng(15);
    sim::SimEphemeris e = RandomEphemeris(rng, 10);
    const sim::SimLnavSource src = sim::SimLnavMakeSource({e}, sim::SimIonoUtc{});
    const int64_t frame = static_cast<int64_t>(e.week) * 100800 + 5000;
    Download dl;
    const int shifts[3] = {1, -1, 2};
    for (int s = 0; s < 3; ++s) {
        std::vector<uint8_t> flags, conf;
        FlagsOf(Bits(src, 10, (frame + s) * 300 - kLead, kStripBits), flags, conf);
        // The caller believes the TLM lies shifts[s] bits before where it is.
        int16_t position = static_cast<int16_t>(kLead - shifts[s]);
        // The ambiguity of 2 lets the merger try offsets around position and write back the index
        // it settles on.
        const int32_t r =
            MergePageBitsManager(&dl.work, sizeof(dl.work), &dl.block, &dl.eph, &kThresholds, flags.data(), conf.data(),
                                 &position, 2, kStripBits, 10, 10, s, &dl.pageResult, &dl.restart);
        ASSERT_EQ(r, 0) << s;
        if (shifts[s] <= 1) {
            EXPECT_EQ(position, kLead) << s;
            EXPECT_EQ(dl.block.slots[s].complete, 1) << s;
        }
    }
    // An offset of two bits leaves the last word one bit short of the 245
    // entries: that subframe waits for a strip with better timing.
    EXPECT_EQ(dl.pageResult, 4);
    std::vector<uint8_t> flags, conf;
    // frame + 7 is subframe 3 of the next frame: 5 subframes on, plus index 2. Its position is
    // exact, so the last word fits.
    FlagsOf(Bits(src, 10, (frame + 7) * 300 - kLead, kStripBits), flags, conf);
    int16_t position = kLead;
    ASSERT_EQ(MergePageBitsManager(&dl.work, sizeof(dl.work), &dl.block, &dl.eph, &kThresholds, flags.data(),
                                   conf.data(), &position, 2, kStripBits, 10, 10, 2, &dl.pageResult, &dl.restart),
              0);
    EXPECT_EQ(dl.pageResult, 0);
    ExpectRecord(dl.eph, e, 0);
}

// Strips of subframes 2 and 3 that start after their TLM and HOW, as the
// download captures timed 1.2 s into the subframe do: up to two entries
// before the strip (HOW+26, HOW+27) are not needed; without D29* and D30*
// of the HOW the subframe cannot be merged.
TEST(LnavDecodeSky, StripsStartingJustBeforeWordThreeStillMerge)
{
    std::mt19937 rng(21);
    sim::SimEphemeris e = RandomEphemeris(rng, 12);
    const sim::SimLnavSource src = sim::SimLnavMakeSource({e}, sim::SimIonoUtc{});
    const int64_t frame = static_cast<int64_t>(e.week) * 100800 + 7000;
    struct Case {
        int firstAfterHow;  // the strip's first bit, counted from the HOW's first bit
        bool merges;
    };
    // Bits 28 and 29 from the HOW's start are its last two, D29* and D30*, which the parity of
    // word three needs. Starting at 28 keeps both; starting at 29 loses the first.
    for (const Case c : {Case{26, true}, Case{27, true}, Case{28, true}, Case{29, false}}) {
        SCOPED_TRACE(c.firstAfterHow);
        Download dl;
        std::vector<uint8_t> flags, conf;
        // Subframe 1 from a whole strip, 2 and 3 from late ones.
        FlagsOf(Bits(src, 12, frame * 300 - kLead, kStripBits), flags, conf);
        ASSERT_EQ(MergeStrip(dl, flags, conf, 12, 0), 0);
        for (int s = 1; s < 3; ++s) {
            // The HOW starts 30 bits into the subframe. For firstAfterHow 26 the strip begins at
            // bit 56 and its 249 entries run to bit 304, past the end of the subframe at 299.
            FlagsOf(Bits(src, 12, (frame + s) * 300 + 30 + c.firstAfterHow, 249), flags, conf);
            // Negative, as the TLM began before the strip: -56 for the first case. The merger has
            // to accept such an index and count on from it.
            int16_t position = static_cast<int16_t>(-30 - c.firstAfterHow);  // the TLM's
            const int32_t r =
                MergePageBitsManager(&dl.work, sizeof(dl.work), &dl.block, &dl.eph, &kThresholds, flags.data(),
                                     conf.data(), &position, 0, 249, 12, 10, s, &dl.pageResult, &dl.restart);
            if (c.merges) {
                ASSERT_EQ(r, 0) << s;
            } else {
                EXPECT_LT(r, 0) << s;
            }
        }
        if (c.merges) {
            EXPECT_EQ(dl.pageResult, 0);
            ExpectRecord(dl.eph, e, 0);
        } else {
            EXPECT_EQ(dl.pageResult, 6);
        }
    }
}

// Before the engine knows its week (a time set from a HOW has none) the
// 10-bit week of subframe 1 is widened to the full week nearest the build's,
// not taken as it stands.
TEST(LnavDecodeSky, WithoutTheEnginesWeekTheRecordGetsTheFullWeek)
{
    // The time system outlives this test, so the old time is kept and put back for the tests that
    // run after this one.
    AgpsTime saved{};
    ASSERT_EQ(VlTimeSystemGet(&saved), 0);
    std::mt19937 rng(23);
    sim::SimEphemeris e = RandomEphemeris(rng, 17);
    e.week = VlAidingBuildWeek() - 100;  // well inside the era of the build
    sim::SimEphemerisQuantise(e);
    const sim::SimLnavSource src = sim::SimLnavMakeSource({e}, sim::SimIonoUtc{});
    AgpsTime noWeek{.week = 0, .seconds = 345600, .nanoseconds = 0};
    ASSERT_EQ(VlTimeSystemSet(&noWeek, 0), 0);
    Download dl;
    DownloadFrame(dl, src, 17, static_cast<int64_t>(e.week) * 100800 + 2000);
    // Runs before the next ASSERT, so a failed download cannot leave week 0 behind. An ASSERT
    // inside DownloadFrame returns only from that helper and still gets here.
    VlTimeSystemSet(&saved, 0);
    ASSERT_EQ(dl.pageResult, 0);
    // Subframe 1 carries the week modulo 1024: week 2400 would be sent as 352.
    EXPECT_EQ(+dl.eph.week, e.week);
    ExpectRecord(dl.eph, e, 0);
}

TEST(LnavDecodeSky, MergerRefusesBadArguments)
{
    Download dl;
    std::vector<uint8_t> flags(400), conf(400);
    int16_t pos = 10;
    struct Case {
        uint32_t work;
        int32_t count, prn, sf, amb;
    };
    // Each row changes one argument of a call with 1692 bytes, 400 entries, PRN 1, subframe index
    // 0 and ambiguity 0. An ambiguity of 1 is refused, while other tests use 0 and 2.
    const Case cases[] = {{1691, 400, 1, 0, 0},  {1692, 239, 1, 0, 0}, {1692, 400, 0, 0, 0},
                          {1692, 400, 33, 0, 0}, {1692, 400, 1, 3, 0}, {1692, 400, 1, 0, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(MergePageBitsManager(&dl.work, c.work, &dl.block, &dl.eph, &kThresholds, flags.data(), conf.data(),
                                       &pos, c.amb, c.count, c.prn, 10, c.sf, &dl.pageResult, &dl.restart),
                  VL_LNAV_ERR_ARGUMENT);
    }
    // A strip too short for the 245 bits after the HOW.
    EXPECT_EQ(MergePageBitsManager(&dl.work, 1692, &dl.block, &dl.eph, &kThresholds, flags.data(), conf.data(), &pos, 0,
                                   300, 1, 10, 0, &dl.pageResult, &dl.restart),
              VL_ERR_FAILED);
}

// Soft bits as a detector would grade them at a given bit error rate:
// y = +-1 + Gaussian noise, confidence from |y|, each transition graded by
// the weaker of its two bits.
void NoisyFlags(const std::vector<uint8_t>& bits, double sigma, std::mt19937& rng, std::vector<uint8_t>& flags,
                std::vector<uint8_t>& conf)
{
    std::normal_distribution<double> noise(0.0, sigma);
    std::vector<uint8_t> hard(bits.size());
    std::vector<int> llr(bits.size());
    for (size_t k = 0; k < bits.size(); ++k) {
        // Bit 0 is sent as +1 and bit 1 as -1, so a negative y reads as a 1 and its size says how
        // sure that is.
        const double y = (bits[k] ? -1.0 : 1.0) + noise(rng);
        hard[k] = y < 0;
        llr[k] = static_cast<int>(std::min(120.0, std::fabs(y) * 40.0));
    }
    flags.assign(bits.size(), 0);
    conf.assign(bits.size(), 0);
    for (size_t k = 1; k < bits.size(); ++k) {
        flags[k] = hard[k] != hard[k - 1];
        conf[k] = static_cast<uint8_t>(std::min(llr[k], llr[k - 1]));
    }
    conf[0] = static_cast<uint8_t>(llr[0]);
}

TEST(LnavDecodeSky, SoftMergingCompletesSubframesWhereOnePassFails)
{
    std::mt19937 rng(99);
    sim::SimEphemeris e = RandomEphemeris(rng, 12);
    const sim::SimLnavSource src = sim::SimLnavMakeSource({e}, sim::SimIonoUtc{});
    const int64_t base = static_cast<int64_t>(e.week) * 100800 + 2000;
    constexpr double kSigma = 0.52;  // about 2.7 % raw bit errors: a 245-bit pass nearly always has one
    int singlePassComplete = 0;
    int mergedComplete = 0;
    int passesUsed = 0;
    for (int trial = 0; trial < 10; ++trial) {
        Download one;
        Download merged;
        for (int frame = 0; frame < 10 && merged.pageResult != 0; ++frame) {
            for (int s = 0; s < 3; ++s) {
                // Trials are ten frames apart and use at most ten, so the merged collections of
                // two trials share no frame.
                const int64_t n = base + 5 * (trial * 10 + frame) + s;
                std::vector<uint8_t> flags, conf;
                NoisyFlags(Bits(src, 12, n * 300 - kLead, kStripBits), kSigma, rng, flags, conf);
                if (frame == 0) {
                    Download fresh;
                    const int32_t r = MergeStrip(fresh, flags, conf, 12, s);
                    singlePassComplete += (r == 0 && fresh.block.slots[s].complete != 0) ? 1 : 0;
                }
                // A merge may fail on a noisy strip, so its return value is left alone; pageResult
                // decides whether the subframe is taken again from the next frame.
                if ((merged.pageResult >> s) & 1u) MergeStrip(merged, flags, conf, 12, s);
            }
            ++passesUsed;
        }
        if (merged.pageResult == 0) {
            ++mergedComplete;
            // A completed record has to match exactly: merging must not complete a subframe with
            // wrong data.
            ExpectRecord(merged.eph, e, 0);
        }
    }
    EXPECT_LT(singlePassComplete, 6) << "one pass should mostly fail at this error rate";
    EXPECT_GE(mergedComplete, 9) << "merging over up to ten frames completes";
    std::printf("soft merge: %d of 30 single passes complete; %d of 10 merged downloads complete in %d frames\n",
                singlePassComplete, mergedComplete, passesUsed);
}

TEST(LnavDecodeSky, BroadcastFileComesBackWithinOneScaleFactorUnit)
{
    const std::string path = VlTestSharedFile("data/brdc0010.22n");
    if (path.empty()) FAIL() << "no broadcast file";
    sim::SimNavSet set;
    std::string error;
    ASSERT_TRUE(sim::SimRinexNavRead(path, set, error)) << error;
    ASSERT_GT(set.ephemerides.size(), 30u);
    int checked = 0;
    for (const sim::SimEphemeris& e : set.ephemerides) {
        if (e.prn < 1 || e.prn > 32) continue;
        const sim::SimLnavSource src = sim::SimLnavMakeSource({e}, set.ionoUtc);
        // Division by 30 rounds down to a whole frame and times 5 turns it into subframes: a toe
        // of 7200 s starts 1200 subframes into its week.
        const int64_t frameStart = (static_cast<int64_t>(e.week) * 604800 + static_cast<int64_t>(e.toe)) / 30 * 5;
        Download dl;
        DownloadFrame(dl, src, e.prn, frameStart);
        ASSERT_EQ(dl.pageResult, 0);
        SCOPED_TRACE(e.prn);
        // This test does not round the file's decimal values to field steps first, so each scaled
        // field may differ by one step.
        ExpectRecord(dl.eph, e, 1);
        ++checked;
    }
    EXPECT_GT(checked, 100);
}

// Page of subframe 4 or 5 at an absolute subframe number.
int32_t DecodePage(const sim::SimLnavSource& src, int prn, int64_t n, AlmanacData& alm, VlAgpsIonosphere& iono,
                   UtcParameters& utc, Page25Record& p25, uint8_t& contents)
{
    std::vector<uint8_t> flags, conf;
    FlagsOf(Bits(src, prn, n * 300 - kLead, kStripBits), flags, conf);
    SvDataWorkArea work{};
    // The almanac decoder takes the index of the HOW, not of the TLM: one 30-bit word further on,
    // bit 80.
    int16_t how = kLead + 30;
    return SpSvExtractAlmanac(&work, &kThresholds, flags.data(), conf.data(), kStripBits, &alm, &how, &contents, &iono,
                              &utc, &p25);
}

TEST(LnavDecodeSky, AlmanacPagesOfEverySatelliteMatchTheEphemerides)
{
    std::mt19937 rng(5);
    std::vector<sim::SimEphemeris> set;
    for (int prn = 1; prn <= 32; ++prn) {
        sim::SimEphemeris e = RandomEphemeris(rng, prn);
        e.week = 2400;
        e.toe = 302400 + 16 * prn;
        e.toc = e.toe;
        e.af2 = 0;
        e.e = 0.0009 * prn;
        // For PRN 32 this is 1.10 rad or 0.3501 semicircles, 0.0501 above the reference of 0.3.
        e.i0 = 0.94 + 0.005 * prn;  // the almanac's delta-i reaches 0.0625 sc  // the almanac's e field ends at 2^-5
        e.af0 = prn % 2 ? -4e-4 : 3e-4;  // both signs of af0
        e.af1 = prn % 3 ? -2e-11 : 1e-11;
        set.push_back(e);
    }
    sim::SimIonoUtc iu;
    iu.ionoValid = true;
    iu.alpha[0] = 1.0245e-8;
    iu.alpha[1] = -7.451e-9;
    iu.beta[0] = 96256;
    iu.beta[3] = -131072;
    iu.a0 = -9.313225746155e-10;
    iu.a1 = -8.881784197001e-16;  // negative A1
    iu.tot = 405504;
    iu.wnt = 2400;
    iu.wnLsf = 1929;
    const sim::SimLnavSource src = sim::SimLnavMakeSource(set, iu);
    const int64_t weekStart = 2400LL * 100800;
    int almanacs = 0;
    bool sawIono = false, saw25sf4 = false, saw25sf5 = false;
    // Kept outside the loops because page 25 of subframe 4 and page 25 of subframe 5 both fill it.
    Page25Record p25{};
    for (int page = 0; page < 25; ++page) {
        for (int sf : {3, 4}) {  // subframes 4 and 5
            // Each frame carries one page of subframe 4 and one of subframe 5, so 25 frames from
            // the start of the week cover them all.
            const int64_t n = weekStart + 5 * page + sf;
            AlmanacData alm{};
            VlAgpsIonosphere iono{};
            UtcParameters utc{};
            uint8_t contents = 0;
            ASSERT_EQ(DecodePage(src, 1, n, alm, iono, utc, p25, contents), 0) << page << " " << sf;
            if (alm.prn != 0) {
                const sim::SimEphemeris& e = set[alm.prn - 1];
                ++almanacs;
                EXPECT_NEAR(alm.e * std::ldexp(1.0, -21), e.e, std::ldexp(1.0, -21));
                EXPECT_NEAR(alm.sqrtA * std::ldexp(1.0, -11), e.sqrtA, std::ldexp(1.0, -11));
                EXPECT_NEAR(alm.af0 * std::ldexp(1.0, -20), e.af0, 5e-6) << int(alm.prn);
                EXPECT_NEAR(alm.af1 * std::ldexp(1.0, -38), e.af1, 1e-11) << int(alm.prn);
                // The almanac sends the inclination as a difference from 0.3 semicircles.
                EXPECT_NEAR((0.3 + alm.deltaI * std::ldexp(1.0, -19)) * sim::kGpsPi, e.i0, 1e-5);
                // Any nonzero health is expected as six ones, so the exact code of the ephemeris
                // does not come back through the almanac.
                EXPECT_EQ(alm.health, e.health ? 0x3f : 0);
            }
            if (contents == VL_ALMANAC_FLAG_UTC) {
                sawIono = true;
                // With the values set above, alpha0 becomes 11, alpha1 -1, beta0 47 and beta3 -2,
                // so both signs are covered.
                EXPECT_EQ(iono.alpha0, Round(std::ldexp(iu.alpha[0], 30)));
                EXPECT_EQ(iono.alpha1, Round(std::ldexp(iu.alpha[1], 27)));
                EXPECT_EQ(iono.beta0, Round(std::ldexp(iu.beta[0], -11)));
                EXPECT_EQ(iono.beta3, Round(std::ldexp(iu.beta[3], -16)));
                EXPECT_EQ(utc.a0, Round(std::ldexp(iu.a0, 30)));
                EXPECT_EQ(utc.a1, Round(std::ldexp(iu.a1, 50)));
                // The 24-bit field holds -1; without sign extension it would read 16777215.
                EXPECT_LT(utc.a1, 0);
                EXPECT_EQ(utc.tot, iu.tot / 4096);
                // Weeks in the UTC data are sent modulo 256: 2400 becomes 96, and 1929 below
                // becomes 137.
                EXPECT_EQ(utc.wnt, iu.wnt % 256);
                EXPECT_EQ(iono.week, 2400);
                EXPECT_EQ(utc.deltaTls, 18);
                EXPECT_EQ(utc.dn, 7);
                EXPECT_EQ(utc.wnLsf, 1929 % 256);
            }
            // Subframe 4 comes before subframe 5 in the inner loop, so state is read as 2 here and
            // as 1 after the next pass.
            if (page == 24 && sf == 3) saw25sf4 = p25.valid == 1 && p25.state == 2;
            if (page == 24 && sf == 4) {
                saw25sf5 = p25.state == 1;
                EXPECT_EQ(alm.week, 2400);
            }
        }
    }
    EXPECT_GE(almanacs, 32);
    EXPECT_TRUE(sawIono);
    EXPECT_TRUE(saw25sf4);
    EXPECT_TRUE(saw25sf5);
    for (int prn = 1; prn <= 32; ++prn) {
        // The health of PRN 25 to 32 comes from page 25 of subframe 4 and that of PRN 1 to 24 from
        // page 25 of subframe 5, so both pages have to reach the one record.
        EXPECT_EQ(p25.health[prn - 1], set[prn - 1].health ? 0x3f : 0) << prn;
        EXPECT_EQ(p25.config[prn - 1], 1) << prn;  // A-S on, signal capability 001
    }
}

}  // namespace
