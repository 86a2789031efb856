/*
 * Checks the register layer at two levels. The first tests need no chip: they compare the register
 * map, Gold code words, bit fields and normalisation packing with fixed tables and a reference
 * document. The rest build only when the driver is available; they send settings through the
 * encoders, then either list the bus writes from the driver's trace or read the register words
 * back and decode them as the chip would. The trace is shared state that keeps growing until
 * cleared, so a test must empty it before the step it wants to observe.
 */
#include "engine/hardware/registers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "engine/hardware/hardware.h"
#include "engine/hardware/test_chip.h"
#include "engine/runtime/status.h"

#if defined(SKYTRACE_HAVE_VLBDRV)
#include "platform/vlbdrv/chip_decode.h"
#endif

namespace {

// Published: IS-GPS-200 table 3-I, the first ten chips of each C/A code, read
// from the shared reference copy of that document.
TEST(ChipRegisters, GoldStatesAtPhaseZeroGiveThePublishedFirstChips)
{
    const std::string path = VlTestSharedFile("reference/IS-GPS-200D.txt");
    // A missing reference copy fails the test and returns at once, so the comparison cannot be
    // skipped unnoticed.
    if (path.empty()) FAIL() << "no reference copy";
    std::ifstream in(path);
    const std::regex row(R"(^\s*(\d+)\s+(\d+)\s+\d+\s+\S+\s+\d+\s+\d+\s+(\d+)\s+\d+\s+([0-7]{4})\s)");
    std::string line;
    int checked = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, row)) continue;
        const uint32_t prn = static_cast<uint32_t>(std::stoi(m[2]));
        if (prn < 1 || prn > 32) continue;
        const uint32_t delay = static_cast<uint32_t>(std::stoi(m[3]));
        // The table gives the chips in octal, hence base 8: an entry of 1440 becomes 0x320.
        const uint32_t first10 = static_cast<uint32_t>(std::stoul(m[4], nullptr, 8));
        uint32_t word = 0;
        ASSERT_EQ(VLB700_GoldCodeWord(prn, 0.0, &word), 0);
        // The low ten bits hold the G2 state and the next ten the G1 state; the shift binds
        // tighter than the mask. With G1 all ones, a first10 of 0x320 requires G2 to be 0x0DF.
        const uint32_t g2 = word & 0x3FF, g1 = word >> 10 & 0x3FF;
        EXPECT_EQ(g1, 0x3FFu) << prn;  // G1 from the all-ones state
        EXPECT_EQ(g1 ^ g2, first10) << "PRN " << prn;
        EXPECT_EQ(SatCodeDelay[prn - 1], 1023 - delay) << prn;
        checked++;
    }
    // Lines that do not match the pattern are skipped silently, so without this count a changed
    // text layout would pass with nothing compared.
    EXPECT_GE(checked, 19);  // sheet 1 of the table at least
}

// The register map and field encodings, each against the Parts' tables.
TEST(ChipRegisters, MapRowsAndNames)
{
    struct Row {
        uint32_t n, address, width;
        const char* name;
    };
    // Addresses do not follow the register numbers (9 sits at 0x02C, below 7 at 0x030), so they
    // are listed literally. Per-channel blocks step by 4: 21 at 0x100 reaches 36 at 0x13C. Rows 87
    // and 88 have addresses but no name.
    const Row rows[] = {
        {0, 0x000, 56, "KControlRegNum"},
        {1, 0x008, 24, "KNCOStepRegNum"},
        {6, 0x024, 45, "KTimerStartRegNum"},
        {7, 0x030, 34, "KNumOfSnapBuffersRegRegNum"},
        {8, 0x038, 45, "KCapturedTimerRegNum"},
        {9, 0x02C, 28, "KWidthControlRegNum"},
        {16, 0x050, 48, "KNormSatRegNum"},
        {18, 0x044, 32, "KHwVersionNum"},
        {21, 0x100, 48, "KSatNCODataARegNum"},
        {36, 0x13C, 48, "KSatNCODataPRegNum"},
        {37, 0x180, 21, "KSatGoldDataARegNum"},
        {68, 0x1FC, 32, "KSatRangeMigrationPRegNum"},
        {82, 0x0C8, 22, "KIO_Cfg"},
        {84, 0x064, 32, "KBSTrackingHandoverCnt"},
        {87, 0x200, 32, "UNKNOWN"},
        {88, 0x204, 32, "UNKNOWN"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(gVLB700_RegisterDef[r.n].address, r.address) << r.n;
        EXPECT_EQ(gVLB700_RegisterDef[r.n].width, r.width) << r.n;
        EXPECT_STREQ(VLB700_GetRegisterName(static_cast<int32_t>(r.n)), r.name);
    }
    EXPECT_EQ(gVLB700_RegisterDef[11].number, -1);
    EXPECT_EQ(gVLB700_RegisterDef[11].address, 0xFFEu);
    EXPECT_STREQ(VLB700_GetRegisterName(-1), "reserved");
    EXPECT_STREQ(VLB700_GetRegisterName(89), "UNKNOWN");
    EXPECT_EQ(gVLB700_RegisterDef[83].access, 8u);
    EXPECT_EQ(gVLB700_RegisterDef[18].access, 4u);
}

TEST(ChipRegisters, GoldWordEdgeCases)
{
    uint32_t w = 0;
    ASSERT_EQ(VLB700_GoldCodeWord(1, 10.5, &w), 0);
    // Bit 20 is the half-chip flag, above the two ten-bit states.
    EXPECT_EQ(w >> 20, 1u);
    uint32_t w11 = 0;
    VLB700_GoldCodeWord(1, 11.0, &w11);
    EXPECT_EQ(w & 0xFFFFF, w11 & 0xFFFFF);  // 10.5 rounds to chip 11
    ASSERT_EQ(VLB700_GoldCodeWord(1, 10.4, &w), 0);
    EXPECT_EQ(w >> 20, 0u);
    uint32_t w10 = 0;
    VLB700_GoldCodeWord(1, 10.0, &w10);
    EXPECT_EQ(w, w10);
    // PRN 0 succeeds with a zero word. w still holds the nonzero word for chip 10 here, so the
    // next check proves it was overwritten.
    EXPECT_EQ(VLB700_GoldCodeWord(0, 3.0, &w), 0);
    EXPECT_EQ(w, 0u);
    // the noise PRN 33 lies beyond the delay table
    EXPECT_EQ(VLB700_GoldCodeWord(33, 0.0, &w), VL_ERR_RANGE);
}

TEST(ChipRegisters, FieldsAndNormalisationPacking)
{
    // Starting from all ones exposes any bit cleared outside the four-bit field at the bottom of
    // the high word.
    uint32_t lo = 0xFFFFFFFF, hi = 0xFFFFFFFF;
    VlSetBits(&lo, &hi, VLB750_CONTROL_NUM_OF_SATS, 0);
    EXPECT_EQ(hi, 0xFFFFFFF0u);
    EXPECT_EQ(lo, 0xFFFFFFFFu);
    VlSetBits(&lo, &hi, VLB750_CONTROL_NUM_OF_CORR, 0x1F);  // masked to 3 bits
    EXPECT_EQ(lo, 0xFFFFFFFFu);
    uint32_t acc[2] = {0, 0};
    // Each channel takes three bits at 3 x channel, so channel 10 covers bits 30 to 32 and
    // straddles the words: 7 leaves two bits in the low word and one in the high word.
    VLB700_BuildNormCorrelationData(10, 7, acc);
    EXPECT_EQ(acc[0], 0xC0000000u);
    EXPECT_EQ(acc[1], 1u);
    VLB700_BuildNormCorrelationData(0, 5, acc);
    VLB700_BuildNormCorrelationData(15, 6, acc);
    EXPECT_EQ(acc[1] >> 13 & 7, 6u);
    for (uint32_t c = 0; c < 16; ++c) {
        // The values run from 1 to 7 and are never 0, so an extraction that returns nothing cannot
        // pass.
        uint32_t a[2] = {0, 0};
        VLB700_BuildNormCorrelationData(c, (c % 7) + 1, a);
        EXPECT_EQ(VLB700_ExtractNormCorrelationData(c, a[0], a[1]), (c % 7) + 1) << c;
    }
    EXPECT_EQ(VLB700_ExtractNormCorrelationData(16, 0xFFFFFFFF, 0xFFFFFFFF), 0u);
}

#if defined(SKYTRACE_HAVE_VLBDRV)

// Fixture for tests that reach the driver. Writes() both reports and clears the trace, so
// consecutive calls see separate groups of writes.
class ChipRegistersBus : public VlChipTest {
protected:
    void SetUp() override
    {
        VlChipTest::SetUp();
        ASSERT_EQ(VlHardwareCreate2ndPhase(hw_), 0);
        // Drops the requests made during setup, so the first Writes() shows only what the test
        // itself caused.
        VlbdrvTraceClear();
    }
    // Bus writes (address, value) since the last call.
    std::vector<std::pair<uint32_t, uint32_t>> Writes()
    {
        std::vector<std::pair<uint32_t, uint32_t>> w;
        for (const VlbdrvRequest& r : VlbdrvTrace()) {
            if (r.command == 33) w.emplace_back(r.words[0], r.words[1]);
        }
        VlbdrvTraceClear();
        return w;
    }
};

TEST_F(ChipRegistersBus, NumberedRegistersBecomeBusWords)
{
    using W = std::vector<std::pair<uint32_t, uint32_t>>;
    ASSERT_EQ(VLB700_WriteRegister(hw_, 21, 1, 2), 0);
    // The high word of a per-channel NCO register lies 0x40 above the low one, not in the next
    // word as for register 3 below.
    EXPECT_EQ(Writes(), (W{{0x100, 1}, {0x140, 2}}));
    ASSERT_EQ(VLB700_WriteRegister(hw_, 3, 3, 4), 0);
    EXPECT_EQ(Writes(), (W{{0x010, 3}, {0x014, 4}}));
    ASSERT_EQ(VLB700_WriteRegister(hw_, 5, 5, 6), 0);
    // Register 5 fits one bus word, so the high argument 6 is dropped.
    EXPECT_EQ(Writes(), (W{{0x020, 5}}));
    ASSERT_EQ(VLB700_WriteRegister(hw_, 0, 7, 0), 0);
    // A control write always carries bits 4 to 6 in the high word, even when the caller passes 0.
    EXPECT_EQ(Writes(), (W{{0x000, 7}, {0x004, 0x70}}));
    EXPECT_EQ(VLB700_WriteRegister(hw_, 11, 0, 0), VL_ERR_RANGE);
    EXPECT_EQ(VLB700_WriteRegister(hw_, 89, 0, 0), VL_ERR_RANGE);
    EXPECT_TRUE(Writes().empty());
}

TEST_F(ChipRegistersBus, EncodersMeetTheChipsDecoder)
{
    // every PRN at whole and half chips comes back from the chip's decoder
    for (uint32_t prn = 1; prn <= 32; ++prn) {
        // Halves are exact in a double, so equality can be strict. 1022.5 rounds up to 1023, past
        // the last chip index, and so tests the wrap at the code's end.
        for (double phase : {0.0, 0.5, 1.0, 511.5, 1022.0, 1022.5}) {
            ASSERT_EQ(VLB700_SetGoldCodeReg(hw_, prn % 16, prn, phase), 0);
            int decodedPrn = 0;
            double decodedPhase = 0;
            ASSERT_TRUE(VlbdrvDecodeGold(VlbdrvRegisterWord(0x180 + 4 * (prn % 16)), &decodedPrn, &decodedPhase));
            EXPECT_EQ(decodedPrn, static_cast<int>(prn));
            EXPECT_DOUBLE_EQ(decodedPhase, phase) << prn;
        }
    }
    // migration: 5 -> magnitude 4 up; -5 -> 4 down; 0 -> none
    struct M {
        int16_t value;
        uint32_t word;
        int period;
    };
    for (const M& m : {M{5, 0x80000004u, 5}, M{-5, 4u, -5}, M{0, 0u, 32767}, M{32767, 0x80007FFEu, 32767}}) {
        ASSERT_EQ(VLB700_SetRangeMigrationReg(hw_, 2, m.value), 0);
        EXPECT_EQ(VlbdrvRegisterWord(0x1C8), m.word) << m.value;
        int period = 0, offset = 0;
        VlbdrvDecodeMigration(m.word, &period, &offset);
        EXPECT_EQ(period, m.period);
    }
    // NCO words of the snap service for Doppler D: 0xFFFFFF - D/1.023e6 x 0xFFFFFF
    // above 0, -D/1.023e6 x 0xFFFFFF otherwise; the chip removes D again
    for (double d : {-4500.0, -1023.0, 0.0, 1500.0, 4999.0}) {
        // The cast drops less than one count, about 0.061 Hz, which the 0.07 tolerance below
        // covers. Zero Doppler takes the second form and gives word 0.
        const uint32_t word = d > 0 ? static_cast<uint32_t>(16777215.0 - d / 1023 / 1000 * 16777215.0)
                                    : static_cast<uint32_t>(-d / 1023 / 1000 * 16777215.0);
        ASSERT_EQ(VLB700_HwSetNCOReg(hw_, 3, word), 0);
        EXPECT_NEAR(VlbdrvDecodeCarrier(VlbdrvRegisterWord(0x10C), VlbdrvRegisterWord(0x14C)), d, 0.07) << d;
    }
    EXPECT_EQ(VLB700_HwSetNCOReg(hw_, 16, 0), VL_ERR_RANGE);
}

TEST_F(ChipRegistersBus, ControlSettingsDecodeAsProgrammed)
{
    ASSERT_EQ(VLB700_ControlRegSetDefault(hw_), 0);
    ASSERT_EQ(VLB700_HwEnhanceControlRegSetting(hw_, 15, 2, 12, 1, 1), 0);
    VlbdrvControl c = VlbdrvDecodeControl(VlbdrvRegisterWord(0), VlbdrvRegisterWord(4));
    EXPECT_EQ(c.enhanced, 1);
    EXPECT_EQ(c.gates, 15);
    EXPECT_EQ(c.spanMs, 2);
    EXPECT_EQ(c.channels, 12);
    EXPECT_TRUE(c.agc);
    EXPECT_TRUE(c.snapEnabled);
    // The three-bit field has room for eight counts, the odd ones from 1 to 15; 14 is even and 17
    // too large.
    EXPECT_EQ(VLB700_HwEnhanceControlRegSetting(hw_, 14, 2, 12, 1, 1), VL_ERR_RANGE);
    EXPECT_EQ(VLB700_HwEnhanceControlRegSetting(hw_, 17, 2, 12, 1, 1), VL_ERR_RANGE);
    ASSERT_EQ(VLB700_SetSampleSize(hw_, 1, 1024, 0), 0);
    c = VlbdrvDecodeControl(VlbdrvRegisterWord(0), VlbdrvRegisterWord(4));
    EXPECT_TRUE(c.singleBit);
    EXPECT_EQ(c.samplesPerMs, 1024);
    EXPECT_EQ(c.enhanced, 0);
    ASSERT_EQ(VLB700_SetWindowsSel(hw_), 0);
    EXPECT_EQ(VlbdrvRegisterWord(0x00C), 15u | 10u << 8);
    ASSERT_EQ(VLB700_SetSnapBufferData(hw_, 49152, 16), 0);
    // 49152 bytes in blocks of 16 make 3072 blocks, and the block size is stored less one from bit
    // 24.
    EXPECT_EQ(VlbdrvRegisterWord(0x030), 3072u | 15u << 24);
}

TEST_F(ChipRegistersBus, FailedReadWritesNoZeroedControlImage)
{
    ASSERT_EQ(VLB700_WriteRegister(hw_, 0, 0x12345678, 0x00AB0000), 0);
    const int32_t handle = hw_->driverHandle;
    hw_->driverHandle = 9999;
    // A non-fatal check, so the handle is restored below even if it fails.
    EXPECT_LT(VLB700_ControlRegSetDefault(hw_), 0);
    hw_->driverHandle = handle;
    EXPECT_EQ(VlbdrvRegisterWord(0), 0x12345678u);
}

TEST_F(ChipRegistersBus, TimerStartAlsoSetsTheControlBits)
{
    ASSERT_EQ(VLB700_WriteRegister(hw_, 0, 0x100, 0), 0);
    Writes();
    ASSERT_EQ(VLB700_WriteRegister(hw_, 6, 0xABCDEF, 0x12), 0);
    using W = std::vector<std::pair<uint32_t, uint32_t>>;
    // The control write comes after both timer words and keeps the earlier 0x100 while adding
    // 0x70.
    EXPECT_EQ(Writes(), (W{{0x024, 0xABCDEF}, {0x028, 0x12}, {0x000, 0x170}}));
}

#endif

}  // namespace
