// The word decoder against an encoder written here from the parity table of
// IS-GPS-200 (its lines are parsed from the published text and checked
// against it).
#include "engine/acquisition/lnav_words.h"

#include "engine/acquisition/almanac_pages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/testing/device_root.h"

namespace {

// Builds GPS navigation subframes bit by bit, reduces them to the transitions a detector would
// give, and checks that the decoders recover the values put in. Encode and Subframe make bits with
// correct parity, Stream and PageStrip lay them out with bits in front, and Flags turns them into
// transitions. ExtractHow and DecodePage then run a decoder on those with flat confidences of 120.
// Fixed seeds and plain masks of the generator output make a failure repeat exactly. The parity
// table is itself compared with the published text, since the other tests rest on it.
constexpr NcfixBitMerge kThresholds{3, 15};

// Table 20-XIV, D25..D30, as printed.
const char* const kParityLines[6] = {
    "D25 = D29 ⊕ d1 ⊕ d2 ⊕ d3 ⊕ d5 ⊕ d6 ⊕ d10 ⊕ d11 ⊕ d12 ⊕ d13 ⊕ d14 ⊕ d17 ⊕ d18 ⊕ d20 ⊕ d23",
    "D26 = D30 ⊕ d2 ⊕ d3 ⊕ d4 ⊕ d6 ⊕ d7 ⊕ d11 ⊕ d12 ⊕ d13 ⊕ d14 ⊕ d15 ⊕ d18 ⊕ d19 ⊕ d21 ⊕ d24",
    "D27 = D29 ⊕ d1 ⊕ d3 ⊕ d4 ⊕ d5 ⊕ d7 ⊕ d8 ⊕ d12 ⊕ d13 ⊕ d14 ⊕ d15 ⊕ d16 ⊕ d19 ⊕ d20 ⊕ d22",
    "D28 = D30 ⊕ d2 ⊕ d4 ⊕ d5 ⊕ d6 ⊕ d8 ⊕ d9 ⊕ d13 ⊕ d14 ⊕ d15 ⊕ d16 ⊕ d17 ⊕ d20 ⊕ d21 ⊕ d23",
    "D29 = D30 ⊕ d1 ⊕ d3 ⊕ d5 ⊕ d6 ⊕ d7 ⊕ d9 ⊕ d10 ⊕ d14 ⊕ d15 ⊕ d16 ⊕ d17 ⊕ d18 ⊕ d21 ⊕ d22 ⊕ d24",
    "D30 = D29 ⊕ d3 ⊕ d5 ⊕ d6 ⊕ d8 ⊕ d9 ⊕ d10 ⊕ d11 ⊕ d13 ⊕ d15 ⊕ d19 ⊕ d22 ⊕ d23 ⊕ d24",
};

// The terms of one line: 0 for the previous word's bit named first (29 or
// 30 stored as -29/-30), then data bit numbers.
std::vector<int> Terms(const std::string& line)
{
    std::vector<int> terms;
    // Cutting at '=' keeps the bit being defined out of its own terms. With no '=' in the line,
    // npos + 1 wraps to 0 and the whole line is scanned.
    std::string s = line.substr(line.find('=') + 1);
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == 'D' || s[i] == 'd') {
            const bool prev = s[i] == 'D';
            // The ⊕ sign is several bytes in UTF-8, none of them 'D' or 'd', so the scan passes
            // over it. "D29 ⊕ d1 ⊕ d2" gives -29, 1, 2.
            size_t j = i + 1;
            while (j < s.size() && (s[j] == ' ')) ++j;
            int n = 0;
            while (j < s.size() && isdigit(static_cast<unsigned char>(s[j]))) n = n * 10 + (s[j++] - '0');
            terms.push_back(prev ? -n : n);
            // The loop's own ++i then lands on the first character after the number.
            i = j - 1;
        }
    }
    return terms;
}

// Transmitted 30-bit word (D1 in bit 29) from 24 data bits (d1 = bit 23)
// and the previous word's last two bits, by the table.
uint32_t Encode(uint32_t data, uint32_t d29, uint32_t d30)
{
    // d(1) is bit 23 and d(24) is bit 0, the numbering of the printed table.
    auto d = [data](int n) { return (data >> (24 - n)) & 1u; };
    uint32_t word = 0;
    // Data bits go out complemented when the previous word ended in D30 = 1. The parity below is
    // still formed from the source bits d, not from these sent ones.
    for (int n = 1; n <= 24; ++n) word = (word << 1) | (d(n) ^ d30);
    for (const char* line : kParityLines) {
        uint32_t bit = 0;
        for (int t : Terms(line)) bit ^= t < 0 ? (t == -29 ? d29 : d30) : d(t);
        word = (word << 1) | bit;
    }
    return word;
}

// A subframe's 300 transmitted bits (one per byte) from ten 24-bit data
// words; words 2 and 10 get their last two data bits solved so that
// D29 = D30 = 0, as the satellites send them.
std::vector<uint8_t> Subframe(std::vector<uint32_t> data, uint32_t prevD29, uint32_t prevD30)
{
    // Takes data by value because a caller's words stay as they were. Each word is encoded with
    // the last two bits of the one before, so the words have to be made in order.
    std::vector<uint8_t> bits;
    uint32_t d29 = prevD29, d30 = prevD30;
    for (int i = 0; i < 10; ++i) {
        uint32_t word = 0;
        if (i == 1 || i == 9) {
            // Exactly one of the four endings works. D29 contains d24 but not d23, so it fixes
            // d24; D30 contains both and then fixes d23. The two low bits given in data[1] and
            // data[9] are therefore ignored.
            for (uint32_t last = 0; last < 4; ++last) {
                word = Encode((data[i] & ~3u) | last, d29, d30);
                if ((word & 3u) == 0) break;
            }
        } else {
            word = Encode(data[i], d29, d30);
        }
        for (int b = 29; b >= 0; --b) bits.push_back((word >> b) & 1u);
        d29 = (word >> 1) & 1u;
        d30 = word & 1u;
    }
    return bits;
}

// Data words of one subframe, before parity. In the second word the 17-bit count fills d1 to d17
// and the id d20 to d22, so count 1001 with id 1 gives (1001 << 7) | 32 | 4 = 0x1F4A4. The last
// two bits stay 0 for Subframe to solve, and the remaining words are random filler.
std::vector<uint32_t> SubframeData(uint32_t towCount, uint32_t id, std::mt19937& rng)
{
    std::vector<uint32_t> w(10);
    w[0] = (0x8Bu << 16) | (rng() & 0xFFFFu);
    w[1] = (towCount << 7) | (1u << 5) | (id << 2);  // d19 anti-spoof set
    for (int i = 2; i < 10; ++i) w[i] = rng() & 0xFFFFFFu;
    return w;
}

// Flag k is 1 when bit k differs from bit k - 1. The first bit has no predecessor, so its flag is
// 0 and its level is lost: a stream and its complement give the same flags.
void Flags(const std::vector<uint8_t>& bits, std::vector<uint8_t>& flags)
{
    flags.assign(bits.size(), 0);
    for (size_t k = 1; k < bits.size(); ++k) flags[k] = bits[k] != bits[k - 1];
}

TEST(LnavParity, TableTranscriptionMatchesThePublishedText)
{
    const std::string path = VlTestSharedFile("reference/IS-GPS-200D.txt");
    // A missing reference fails the test rather than skipping it, so the table cannot go unchecked
    // unnoticed.
    if (path.empty()) FAIL() << "IS-GPS-200D.txt is missing from the shared reference folder";
    std::ifstream in(path);
    std::string line;
    int found = 0;
    while (std::getline(in, line)) {
        for (int i = 0; i < 6; ++i) {
            const std::string head = "D" + std::to_string(25 + i);
            // Takes lines that begin with the bit's name and hold a formula, which passes over
            // other lines starting with the same name.
            if (line.rfind(head, 0) == 0 && line.find("⊕ d") != std::string::npos) {
                EXPECT_EQ(Terms(line), Terms(kParityLines[i])) << line;
                ++found;
            }
        }
    }
    // Without this count a text in which no line matched would pass, since the comparison above
    // would not have run.
    EXPECT_EQ(found, 6);
}

TEST(LnavParity, AcceptsEncodedWordsAndRejectsEverySingleBitError)
{
    std::mt19937 rng(1);
    for (int n = 0; n < 2000; ++n) {
        const uint32_t data = rng() & 0xFFFFFFu;
        const uint32_t d29 = rng() & 1u, d30 = rng() & 1u;
        const uint32_t sent = Encode(data, d29, d30);
        // The check rewrites the word in place, so the sent form is kept aside for the parity
        // comparison and for the flipped copy below.
        uint32_t word = sent;
        ASSERT_EQ(SvDataCheckParity(d29, d30, &word), 0);
        // With d30 = 1 the word went out with its data complemented, so this holds only if the
        // check turns those 24 bits back.
        EXPECT_EQ(word >> 6, data) << "data bits come back upright";
        EXPECT_EQ(word & 0x3Fu, sent & 0x3Fu);
        const int flip = static_cast<int>(rng() % 30);
        word = sent ^ (1u << flip);
        EXPECT_EQ(SvDataCheckParity(d29, d30, &word), VL_LNAV_ERR_PARITY) << flip;
    }
}

TEST(LnavParity, ComplementLeavesTheBitsAboveTheWord)
{
    // A previous D30 of 1 forces the complement, and the two bits above the 30-bit word are set
    // beforehand. Flipping more than the data bits would clear them.
    uint32_t word = Encode(0x123456, 0, 1) | 0xC0000000u;
    ASSERT_EQ(SvDataCheckParity(0, 1, &word), 0);
    EXPECT_EQ(word >> 30, 3u);
    EXPECT_EQ((word >> 6) & 0xFFFFFFu, 0x123456u);
}

TEST(LnavBits, PackingRebuildsAbsoluteBitsFromTransitions)
{
    std::mt19937 rng(2);
    // 1003 bits are 125 full bytes and 3 bits over, so the partly filled last byte is tested too.
    std::vector<uint8_t> bits(1003);
    for (auto& b : bits) b = rng() & 1u;
    // Rebuilding from transitions starts at level 0; a first bit of 1 would bring every bit back
    // complemented.
    bits[0] = 0;
    std::vector<uint8_t> flags;
    Flags(bits, flags);
    SvDataUnit unit{};
    ASSERT_EQ(SvDataBuildActualBits(&unit, flags.data(), 1003), 0);
    for (int k = 0; k < 1003; ++k) ASSERT_EQ(VlLnavPackedBit(&unit, k), bits[k]) << k;
    // Bit 1003 shares the last byte with real bits and has to read as 0.
    EXPECT_EQ(VlLnavPackedBit(&unit, 1003), 0u);
    // The unpacked form reads flag i as the transition into bit i + 1.
    std::vector<uint8_t> out(1003);
    // Skipping the first flag leaves 1002 transitions, just what 1003 bits need after the starting
    // 0.
    ASSERT_EQ(RecoverUndiffBits(flags.data() + 1, out.data(), 1003), 0);
    EXPECT_EQ(out, bits);
}

TEST(LnavBits, InversionAndPolarity)
{
    SvDataUnit unit{};
    unit.packed[0] = 0x0F;
    unit.packed[1] = 0xF0;
    // A count of 3 still turns 0x0F into 0xF0. The next call, with 12, turns that byte back and
    // inverts the upper half of the second, 0xF0 to 0x00.
    ASSERT_EQ(InvertData(&unit, 3), 0);  // the first byte goes whole
    EXPECT_EQ(unit.packed[0], 0xF0);
    ASSERT_EQ(InvertData(&unit, 12), 0);
    EXPECT_EQ(unit.packed[0], 0x0F);
    EXPECT_EQ(unit.packed[1], 0x00);  // top four bits only
    EXPECT_EQ(unit.packed[2], 0x00);

    struct Case {
        uint8_t first;
        int32_t p;
        int32_t status;
        uint8_t after;
    };
    const Case cases[] = {
        {0x00, 2, 0, 0x00},                     // both 0: upright
        {0xC0, 2, 0, 0x3F},                     // both 1: complemented
        {0x80, 2, VL_LNAV_ERR_POLARITY, 0x80},  // disagree
        {0xC0, 0, 0, 0xC0},                     // no bits before position 0
    };
    // With position 2 the two top bits of the first byte are the ones just before the word, where
    // the previous word's D29 and D30 stand. They are sent as 00 there, so 11 means an inverted
    // stream and a mixed pair gives no answer.
    for (const Case& c : cases) {
        SvDataUnit u{};
        u.packed[0] = c.first;
        EXPECT_EQ(DeterminePolarity(&u, c.p, 8), c.status);
        EXPECT_EQ(u.packed[0], c.after);
    }
}

TEST(LnavWords, WeakBitsRejectAWordWithGoodParity)
{
    std::mt19937 rng(3);
    std::vector<uint8_t> bits = Subframe(SubframeData(100, 1, rng), 0, 0);
    // Two zero bits stand in for the end of an earlier word. They put the TLM at bits 2 to 31 and
    // the HOW at 32 to 61.
    bits.insert(bits.begin(), {0, 0});
    std::vector<uint8_t> flags;
    Flags(bits, flags);
    SvDataUnit unit{};
    SvDataBuildActualBits(&unit, flags.data(), static_cast<int32_t>(bits.size()));
    std::vector<uint8_t> conf(bits.size(), 120);
    uint32_t word = 0;
    ASSERT_EQ(Build30bitWord(&unit, &kThresholds, 32, &word, 0, conf.data(), 1), 0);
    // The limits are 3 weak bits and a confidence of 15. Bits 40 and 41 at 14 are two weak ones
    // and pass; bit 59 makes the third, and the word is refused although its parity is good.
    conf[40] = conf[41] = 14;
    EXPECT_EQ(Build30bitWord(&unit, &kThresholds, 32, &word, 0, conf.data(), 1), 0) << "two weak bits pass";
    conf[59] = 14;
    EXPECT_EQ(Build30bitWord(&unit, &kThresholds, 32, &word, 0, conf.data(), 1), VL_LNAV_ERR_WEAK_BITS);
    // Bits 40 and 41 are still weak. Were bit 32 graded, or 15 counted as weak, there would be
    // three and the word would be refused.
    conf[32] = 0;  // the word's first bit is not graded
    conf[59] = 15;
    EXPECT_EQ(Build30bitWord(&unit, &kThresholds, 32, &word, 0, conf.data(), 1), 0);
    // Thirty bits from this start would end one past the largest strip.
    EXPECT_EQ(Build30bitWord(&unit, &kThresholds, VL_SVDATA_MAX_BITS - 29, &word, 0, conf.data(), 1),
              VL_LNAV_ERR_ARGUMENT);
}

TEST(LnavWords, TlmRebuiltFromTransitions)
{
    std::mt19937 rng(4);
    for (int polarity = 0; polarity < 2; ++polarity) {
        std::vector<uint8_t> bits = Subframe(SubframeData(7, 2, rng), 0, 0);
        if (polarity) {
            for (auto& b : bits) b ^= 1u;
        }
        std::vector<uint8_t> flags;
        Flags(bits, flags);
        uint32_t word = 0;
        ASSERT_EQ(SvDataRetrunActualTlmBitsFromDiffBits(flags.data(), &word), 0);
        // Besides the preamble 0x8B in bits 29 to 22, the two bits above the word come back set.
        // Bit 29 is the preamble's own leading 1, which makes the three top bits 7.
        EXPECT_EQ(word >> 29, 7u);
        EXPECT_EQ((word >> 22) & 0xFFu, 0x8Bu);
    }
    // No transitions means a constant level, which cannot hold the preamble. The old value 5 shows
    // that the output is cleared on failure.
    std::vector<uint8_t> flags(30, 0);
    uint32_t word = 5;
    EXPECT_EQ(SvDataRetrunActualTlmBitsFromDiffBits(flags.data(), &word), VL_ERR_FAILED);
    EXPECT_EQ(word, 0u);
}

struct HowResult {
    int32_t status;
    int16_t position;
    uint32_t seconds;
    uint8_t id;
    uint8_t antiSpoof;
};

HowResult ExtractHow(const std::vector<uint8_t>& bits)
{
    std::vector<uint8_t> flags;
    Flags(bits, flags);
    // Exactly sized arrays: a read past them shows under the address sanitizer.
    std::vector<uint8_t> conf(bits.size(), 120);
    // A fresh work area for each call keeps bits of an earlier stream from helping a later one.
    SvDataWorkArea work{};
    AgpsTime t{};
    HowResult r{};
    r.status = SpSvExtractHOW(&work, &kThresholds, flags.data(), conf.data(), static_cast<int32_t>(bits.size()), &t,
                              &r.position, &r.id, &r.antiSpoof);
    r.seconds = t.seconds;
    return r;
}

// Lead bits, then subframes with consecutive TOW counts from count.
std::vector<uint8_t> Stream(int lead, uint32_t count, int subframes, std::mt19937& rng, bool invert = false)
{
    std::vector<uint8_t> bits(lead, 0);
    for (int i = 0; i < lead; ++i) bits[i] = rng() & 1u;
    // Each subframe is encoded for a previous word ending in 00. The lead has to end that way too,
    // or the first subframe's parity would not match what stands before it. Later subframes follow
    // a word 10 that Subframe already made to end in 00.
    if (lead >= 2) bits[lead - 2] = bits[lead - 1] = 0;  // word 10 ends in 00
    for (int s = 0; s < subframes; ++s) {
        // A week has 604800 / 6 = 100800 counts. The count names the start of the next subframe,
        // so this one began 6 s earlier: count 1001 gives 6000 s and id 1, count 1002 gives 6006 s
        // and id 2.
        const uint32_t c = (count + s) % 100800;
        const uint32_t t = c == 0 ? 604794 : c * 6 - 6;
        const uint32_t id = (t % 30) / 6 + 1;
        const std::vector<uint8_t> sf = Subframe(SubframeData(c, id, rng), 0, 0);
        bits.insert(bits.end(), sf.begin(), sf.end());
    }
    if (invert) {
        for (auto& b : bits) b ^= 1u;
    }
    return bits;
}

TEST(LnavHow, FindsTheSubframeInBothPolarities)
{
    std::mt19937 rng(5);
    for (bool invert : {false, true}) {
        const HowResult r = ExtractHow(Stream(37, 1001, 2, rng, invert));
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.position, 37);
        EXPECT_EQ(r.seconds, 1000u * 6u);
        EXPECT_EQ(r.id, (6000 % 30) / 6 + 1);
        EXPECT_EQ(r.antiSpoof, 1);
    }
}

TEST(LnavHow, PreambleAtTheStartTakesTheNextSubframe)
{
    std::mt19937 rng(6);
    // With fewer than two bits before it, the first preamble lacks the previous D29 and D30 needed
    // for parity. The second subframe carries count 502, hence 501 * 6 s.
    for (int lead : {0, 1}) {
        const HowResult r = ExtractHow(Stream(lead, 501, 2, rng));
        ASSERT_EQ(r.status, 0) << lead;
        EXPECT_EQ(r.position, lead + 300);
        EXPECT_EQ(r.seconds, 501u * 6u);
    }
}

TEST(LnavHow, CountZeroIsTheLastSubframeOfTheWeek)
{
    std::mt19937 rng(7);
    const HowResult r = ExtractHow(Stream(10, 0, 1, rng));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.seconds, 604794u);
    // 604794 leaves 24 after division by 30, and 24 / 6 + 1 = 5, the last subframe of a frame.
    EXPECT_EQ(r.id, 5);
}

TEST(LnavHow, TimeOfAWeekEndIsRejected)
{
    // Count 100801 gives 604800 s: the start of the next week, not a time of week.
    std::mt19937 rng(8);
    std::vector<uint8_t> bits(10, 0);
    // Built directly because Stream wraps the count at 100800. Id 1 fits 604800 s, so the time
    // alone is at fault.
    const std::vector<uint8_t> sf = Subframe(SubframeData(100801, 1, rng), 0, 0);
    bits.insert(bits.end(), sf.begin(), sf.end());
    const HowResult r = ExtractHow(bits);
    EXPECT_EQ(r.status, VL_LNAV_ERR_TIME);
    // The decoded time is written even when the status reports an error, so a caller has to test
    // the status first.
    EXPECT_EQ(r.seconds, 604800u);
}

TEST(LnavHow, PreambleTooCloseToTheEndIsNotReadPast)
{
    std::mt19937 rng(9);
    std::vector<uint8_t> bits = Stream(20, 300, 1, rng);
    // Thirty TLM bits and only fifteen of the HOW. Sixty bits after the lead, below, are the
    // shortest stream that decodes.
    bits.resize(20 + 45);  // the TLM and half a HOW
    EXPECT_EQ(ExtractHow(bits).status, VL_LNAV_ERR_NO_PREAMBLE);
    bits = Stream(20, 300, 1, rng);
    bits.resize(20 + 60);  // exactly TLM and HOW
    EXPECT_EQ(ExtractHow(bits).status, 0);
}

TEST(LnavHow, NoPreambleAndWrongSubframeId)
{
    std::vector<uint8_t> zeros(400, 0);
    EXPECT_EQ(ExtractHow(zeros).status, VL_LNAV_ERR_NO_PREAMBLE);
    std::mt19937 rng(10);
    std::vector<uint8_t> bits(10, 0);
    const std::vector<uint8_t> sf = Subframe(SubframeData(1001, 4, rng), 0, 0);  // id should be 1
    bits.insert(bits.end(), sf.begin(), sf.end());
    // An id that disagrees with the time counts as no match for the preamble, not as an error of
    // its own.
    EXPECT_EQ(ExtractHow(bits).status, VL_LNAV_ERR_NO_PREAMBLE);
}

TEST(LnavHow, OneWordCheckTrustsAMatchingTimeEvenWithBadParity)
{
    std::mt19937 rng(11);
    std::vector<uint8_t> bits = Subframe(SubframeData(2001, 1, rng), 0, 0);
    // The HOW alone, with its two bits before it, at position 2.
    std::vector<uint8_t> how(bits.begin() + 28, bits.begin() + 60);
    std::vector<uint8_t> flags;
    Flags(how, flags);
    std::vector<uint8_t> conf(how.size(), 120);
    SvDataWorkArea work{};
    AgpsTime t{};
    int16_t pos = 0;
    uint8_t minConf = 0;
    EXPECT_EQ(VLExtractHOWWordOnly(&work, &kThresholds, 12000, 32, flags.data(), conf.data(), &t, &pos, &minConf), 0);
    EXPECT_EQ(t.seconds, 12000u);
    EXPECT_EQ(pos, 2);
    EXPECT_EQ(minConf, 120);
    EXPECT_EQ(VLExtractHOWWordOnly(&work, &kThresholds, 12006, 32, flags.data(), conf.data(), &t, &pos, &minConf),
              VL_LNAV_ERR_TIME);
    // A parity bit wrong: the time still matches, and the check passes (kept
    // as the modes expect it).
    how[31 - 3] ^= 1u;
    Flags(how, flags);
    // One bit below 15 does not reject the word, but the reported minimum has to follow it.
    conf[5] = 7;
    EXPECT_EQ(VLExtractHOWWordOnly(&work, &kThresholds, 12000, 32, flags.data(), conf.data(), &t, &pos, &minConf), 0);
    EXPECT_EQ(minConf, 7);
    // With both the parity and the time wrong, the parity error is the one reported.
    EXPECT_EQ(VLExtractHOWWordOnly(&work, &kThresholds, 12006, 32, flags.data(), conf.data(), &t, &pos, &minConf),
              VL_LNAV_ERR_PARITY);
}

TEST(LnavFields, SignExtension)
{
    struct Case {
        uint32_t value;
        int32_t b;
        int32_t expected;
    };
    // The second argument is the index of the sign bit, not the width: 0x400 with 10 is an 11-bit
    // field with its top bit set, hence -1024. Bit 31 covers the full word.
    const Case cases[] = {
        {0x7FF, 10, -1},         {0x400, 10, -1024},    {0x3FF, 10, 1023},    {0x200000, 21, -2097152},
        {0x1FFFFF, 21, 2097151}, {0xFFFFFFFFu, 31, -1}, {0x8000, 15, -32768}, {0x12345, 30, 0x12345},
    };
    for (const Case& c : cases) EXPECT_EQ(SignExtend(c.value, c.b), c.expected) << c.value << " " << c.b;
    EXPECT_EQ(SpSvDataMemSize(), 1692);
    for (int32_t v : {-4, -3, -2}) EXPECT_FALSE(CheckSatStatus(v)) << v;
    for (int32_t v : {-5, -1, 0, 27}) EXPECT_TRUE(CheckSatStatus(v)) << v;
    EXPECT_FALSE(CheckSatStatus(28));
}

// Almanac pages built here bit by bit (words 3..10 after a HOW at bit 0 of
// the strip, the strip starting two bits before the TLM).
std::vector<uint8_t> PageStrip(const std::vector<uint32_t>& words3to10, std::mt19937& rng)
{
    std::vector<uint32_t> w = SubframeData(1001, 4, rng);
    // Replaces the random filler behind the TLM and HOW. The last two bits of word 10 are solved
    // again by Subframe, so a page cannot carry values there.
    for (int i = 0; i < 8; ++i) w[2 + i] = words3to10[i];
    std::vector<uint8_t> bits = {0, 0};
    const std::vector<uint8_t> sf = Subframe(w, 0, 0);
    bits.insert(bits.end(), sf.begin(), sf.end());
    return bits;
}

struct PageResult {
    int32_t status;
    AlmanacData alm;
    VlAgpsIonosphere iono;
    UtcParameters utc;
    uint8_t contents;
    int16_t how;
};

// The page 25 record comes from the caller because it builds up over several pages; the other
// outputs start from zero in each call.
PageResult DecodePage(const std::vector<uint8_t>& bits, Page25Record& p25)
{
    std::vector<uint8_t> flags;
    Flags(bits, flags);
    std::vector<uint8_t> conf(bits.size(), 120);
    SvDataWorkArea work{};
    PageResult r{};
    r.how = 32;  // the HOW starts at strip bit 32
    r.status = SpSvExtractAlmanac(&work, &kThresholds, flags.data(), conf.data(), static_cast<int32_t>(bits.size()),
                                  &r.alm, &r.how, &r.contents, &r.iono, &r.utc, &p25);
    return r;
}

uint32_t Word(std::initializer_list<std::pair<uint32_t, int>> fields)
{
    uint32_t w = 0;
    // Fields are packed from the top down, each cut to its width: {1, 2}, {7, 6}, {0x1234, 16}
    // gives 0x471234. The widths have to add up to 24 for the first field to start at d1.
    for (auto [value, width] : fields) w = (w << width) | (value & ((1u << width) - 1u));
    return w;
}

TEST(AlmanacPages, SatellitePageWithNegativeClockTerms)
{
    std::mt19937 rng(20);
    Page25Record p25{};
    // af0 = -3 (11 bits: 8 high in d1-d8, 3 low in d20-d22), af1 = -2.
    const uint32_t af0 = 0x7FD;
    const std::vector<uint32_t> w = {Word({{1, 2}, {7, 6}, {0x1234, 16}}),
                                     Word({{0x90, 8}, {0xFFFE, 16}}),
                                     Word({{0xFFF0, 16}, {0, 8}}),
                                     0xA12345u,
                                     0xF00000u,
                                     0x100000u,
                                     0x7FFFFFu,
                                     Word({{af0 >> 3, 8}, {0x7FE, 11}, {af0 & 7, 3}, {0, 2}})};
    const PageResult r = DecodePage(PageStrip(w, rng), p25);
    ASSERT_EQ(r.status, 0);
    // The position moves on by eight words of 30 bits, from the HOW to the start of word 10.
    EXPECT_EQ(r.how, 32 + 240);
    EXPECT_EQ(r.alm.prn, 7);
    EXPECT_EQ(r.alm.e, 0x1234);
    EXPECT_EQ(r.alm.toa, 0x90);
    EXPECT_EQ(r.alm.deltaI, -2);
    EXPECT_EQ(r.alm.omegaDot, -16);
    EXPECT_EQ(r.alm.sqrtA, 0xA12345u);
    EXPECT_EQ(r.alm.omega0, static_cast<int32_t>(0xFFF00000u));
    EXPECT_EQ(r.alm.omega, 0x100000);
    EXPECT_EQ(r.alm.m0, 0x7FFFFF);
    EXPECT_EQ(r.alm.af0, -3);
    EXPECT_EQ(r.alm.af1, -2);
}

TEST(AlmanacPages, IonosphereAndUtcPageWithNegativeA1)
{
    std::mt19937 rng(21);
    Page25Record p25{};
    const std::vector<uint32_t> w = {Word({{1, 2}, {56, 6}, {0x11, 8}, {0xF2, 8}}),
                                     Word({{0x13, 8}, {0x14, 8}, {0x15, 8}}),
                                     Word({{0x16, 8}, {0x17, 8}, {0xE8, 8}}),
                                     0xFFFFFEu,
                                     0x123456u,
                                     Word({{0x78, 8}, {0x93, 8}, {0x12, 8}}),
                                     Word({{18, 8}, {0x10, 8}, {7, 8}}),
                                     Word({{0xED, 8}, {0, 16}})};
    const PageResult r = DecodePage(PageStrip(w, rng), p25);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.contents, 3);
    EXPECT_EQ(r.iono.alpha0, 0x11);
    EXPECT_EQ(r.iono.alpha1, -14);
    EXPECT_EQ(r.iono.beta3, -24);
    EXPECT_EQ(r.iono.toa, 0x93);
    EXPECT_EQ(r.utc.a1, -2);  // sign-extended from 24 bits
    // a0 is split: 0x123456 fills word 7 and 0x78 opens word 8. Signed bytes are extended too, as
    // 0xED gives -19.
    EXPECT_EQ(r.utc.a0, 0x12345678);
    EXPECT_EQ(r.utc.tot, 0x93);
    EXPECT_EQ(r.utc.wnt, 0x12);
    EXPECT_EQ(r.utc.deltaTls, 18);
    EXPECT_EQ(r.utc.wnLsf, 0x10);
    EXPECT_EQ(r.utc.dn, 7);
    EXPECT_EQ(r.utc.deltaTlsf, -19);
    EXPECT_EQ(r.alm.prn, 0);
}

TEST(AlmanacPages, ReservedPagesOtherDataIdsAndBadWordsWriteNothing)
{
    std::mt19937 rng(22);
    Page25Record p25{};
    std::vector<uint32_t> w(8, 0x555555u);
    w[0] = Word({{1, 2}, {57, 6}, {0x5555, 16}});
    PageResult r = DecodePage(PageStrip(w, rng), p25);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.alm.prn, 0);
    EXPECT_EQ(r.contents, 0);
    w[0] = Word({{2, 2}, {7, 6}, {0x5555, 16}});  // an almanac page of another data ID
    r = DecodePage(PageStrip(w, rng), p25);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.alm.prn, 0);
    w[0] = Word({{1, 2}, {7, 6}, {0x5555, 16}});
    std::vector<uint8_t> bits = PageStrip(w, rng);
    // Skips the two leading bits and six words, then hits the eleventh bit of word 7. The
    // satellite number in word 3 is still good, so a PRN of 0 afterwards shows that no partial
    // page is written. The HOW position advances all the same.
    bits[2 + 30 * 6 + 10] ^= 1u;  // word 7 damaged
    r = DecodePage(bits, p25);
    EXPECT_EQ(r.status, VL_LNAV_ERR_SUBFRAME);
    EXPECT_EQ(r.alm.prn, 0);
    EXPECT_EQ(r.how, 32 + 240);
}

TEST(AlmanacPages, HealthPagesInEitherOrder)
{
    std::mt19937 rng(23);
    std::vector<uint32_t> sf4(8, 0x999999u), sf5(8, 0);
    sf4[0] = Word({{1, 2}, {63, 6}, {0x9999, 16}});
    sf5[0] = Word({{1, 2}, {51, 6}, {0x93, 8}, {0x12, 8}});
    // Each word carries four 6-bit health values, so the first word sets health[0] to 1 and
    // health[2] to 0x3F.
    for (int i = 1; i < 7; ++i) sf5[i] = Word({{i, 6}, {0, 6}, {0x3F, 6}, {0, 6}});
    Page25Record p25{};
    DecodePage(PageStrip(sf4, rng), p25);
    EXPECT_EQ(p25.valid, 1);
    EXPECT_EQ(p25.state, 2);
    EXPECT_EQ(p25.config[0], 1);
    PageResult r = DecodePage(PageStrip(sf5, rng), p25);
    EXPECT_EQ(p25.state, 1);
    EXPECT_EQ(r.alm.toa, 0x93);
    EXPECT_EQ(p25.health[0], 1);
    EXPECT_EQ(p25.health[2], 0x3F);
    // The state depends on the order: page 63 then 51 gives 2 then 1, the reverse gives 3 then 2.
    // A second record starts the reverse order from an empty state.
    Page25Record other{};
    DecodePage(PageStrip(sf5, rng), other);
    EXPECT_EQ(other.state, 3);
    DecodePage(PageStrip(sf4, rng), other);
    EXPECT_EQ(other.state, 2);
    // Starting at 9 shows that the call writes the output even when it answers 0.
    AlmanacPageId out{9, 9};
    EXPECT_EQ(IsAlmanacData({0, 0}, &out), 0);
    EXPECT_EQ(out.svId, 0);
    EXPECT_EQ(IsAlmanacData({51, 25}, &out), 0);
    EXPECT_EQ(IsAlmanacData({63, 0}, &out), 1);
    EXPECT_EQ(out.svId, 'b');
    EXPECT_EQ(IsAlmanacData({40, 0}, &out), 1);
    EXPECT_EQ(out.svId, 0);
}

}  // namespace
