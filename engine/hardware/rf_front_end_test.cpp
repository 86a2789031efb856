/*
 * Checks pin codes, selection, the text parser and the built-in ZOLTA stream on plain structs,
 * without a chip. The RfLine tests, built when SKYTRACE_HAVE_VLBDRV is defined, go through the
 * serial line and compare what the Vlbdrv calls recorded. Expected status values are partly
 * written as numbers, so renumbering the codes breaks these tests.
 */
#include "engine/hardware/rf_front_end.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/hardware/hardware.h"
#include "engine/hardware/soft_serial.h"
#include "engine/hardware/test_chip.h"
#include "engine/runtime/status.h"

namespace {

// The codes follow bank * 128 + number with A as 1: GPG2 is 7 * 128 + 2 = 898 and GPB17 is 2 * 128
// + 17 = 273. The failing rows cover an unknown prefix, a missing bank, a missing number and
// trailing text.
TEST(RfFrontEnd, PinCodes)
{
    struct Row {
        const char* name;
        int32_t rc;
        uint32_t code;
    };
    const Row rows[] = {
        {"GPD1", 0, 513},           {"GPG2", 0, 898}, {"GPB17", 0, 273}, {"GPC1", 0, 385}, {"GPA0", 0, 128},
        {"VLO5", 0, 5 | 0x8000000}, {"NA", 0, 0},     {"XYZ", -35, 0},   {"GP", -35, 0},   {"GPD", -35, 0},
        {"GPD1x", -35, 0},          {"VLO", -35, 0},
    };
    for (const Row& r : rows) {
        uint32_t code = 0;
        EXPECT_EQ(VlRfPinCode(r.name, &code), r.rc) << r.name;
        if (r.rc == 0) {
            EXPECT_EQ(code, r.code) << r.name;
        }
    }
}

TEST(RfFrontEnd, SelectionByName)
{
    VlHardware hw{};
    EXPECT_EQ(VlHardwareSelectRfFrontEnd(&hw, "zolta"), 0);
    const char* name = nullptr;
    ASSERT_EQ(VlHardwareGetRfFrontEnd(&hw, &name), 0);
    EXPECT_STREQ(name, "ZOLTA");
    EXPECT_EQ(VlHardwareSelectRfFrontEnd(&hw, "OTHER"), VL_ERR_NOT_FOUND);
    // The failed selection must not disturb the one made before it.
    EXPECT_EQ(hw.pRfFrontEnd, &Zolta_RfFrontEnd);
}

TEST(RfFrontEnd, ConfiguredStreamText)
{
    // Works on a copy, so the global descriptor keeps its empty stream for other tests.
    VlRfFrontEnd fe = THIRD_PARTY_RfFrontEnd;
    ASSERT_EQ(VlRfFrontEndInitStreamStringParse(&fe, "88:0e,$d1000"), 0);
    ASSERT_EQ(fe.streamWords, 5u);
    const uint32_t want[5] = {1, 3, 0x88, 0x0E, 1};
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(fe.stream[i], want[i]) << i;
    ASSERT_EQ(VlRfFrontEndInitStreamStringParse(&fe, "1:2,$d1,3:4,5:6,$d1999999"), 0);
    EXPECT_EQ(fe.stream[0], 2u);
    EXPECT_EQ(fe.stream[4], 1u);  // 1 us rounds up to 1 ms
    EXPECT_EQ(fe.stream[5], 5u);  // four data words plus one
    // The largest accepted delay: (1999999 + 999) / 1000 = 2000.
    EXPECT_EQ(fe.stream[10], 2000u);
    EXPECT_EQ(fe.streamWords, 11u);
    // In turn: a word without its colon partner, a delay one above the limit, and a delay without
    // digits.
    EXPECT_EQ(VlRfFrontEndInitStreamStringParse(&fe, "88,$d10"), -35);
    EXPECT_EQ(VlRfFrontEndInitStreamStringParse(&fe, "1:2,$d2000000"), -35);
    EXPECT_EQ(VlRfFrontEndInitStreamStringParse(&fe, "1:2,$dx"), -35);
}

TEST(RfFrontEnd, ZoltaStreamForTheDefaultTcxo)
{
    VlHardware hw{};
    hw.tcxoFrequency = 16368000;
    uint32_t n = 0;
    ASSERT_EQ(Zolta_RfFrontEnd.GetInitStreamInfo(1, &n), 0);
    ASSERT_EQ(n, 75u);
    std::vector<uint32_t> w(n);
    ASSERT_EQ(Zolta_RfFrontEnd.GetInitStream(&hw, 1, w.data(), n), 0);
    // The first 18 words: sequence count, count word, then 16 of the 18 data words. The table
    // words 64, 2, 0, 0, 11 sit at 7 to 11 and the sixth, 8, at 16; 49 is the type 1 value.
    const uint32_t head[] = {9, 19, 136, 0, 24, 31, 0, 64, 2, 0, 0, 11, 0, 144, 255, 19, 8, 49};
    for (uint32_t i = 0; i < 18; ++i) EXPECT_EQ(w[i], head[i]) << i;
    EXPECT_EQ(w[20], 0u);  // delay of sequence 1
    EXPECT_EQ(w[21], 5u);
    EXPECT_EQ(w[26], 18u);  // delay of sequence 2
    // One word short of the required 75 is refused, as is a type other than 1 or 2.
    EXPECT_EQ(Zolta_RfFrontEnd.GetInitStream(&hw, 1, w.data(), 74), -3);
    EXPECT_EQ(Zolta_RfFrontEnd.GetInitStreamInfo(3, &n), -2);
}

#if defined(SKYTRACE_HAVE_VLBDRV)

class RfLine : public VlChipTest {};

// The words the RF chip takes off the line are the data words of the
// front end's stream, sequence by sequence, most significant bit first.
TEST_F(RfLine, DecodedStreamIsTheGoldenStream)
{
    StartHardware();
    // Data words only: neither the count words nor the delays appear on the line.
    const std::vector<std::vector<uint8_t>> want = {
        {136, 0, 24, 31, 0, 64, 2, 0, 0, 11, 0, 144, 255, 19, 8, 49, 151, 255},
        {136, 14, 162, 64},
        {136, 14, 162, 0},
        {136, 14, 151, 92},
        {136, 14, 128, 32},
        {136, 14, 129, 3},
        {136, 14, 132, 16},
        {136, 14, 133, 56},
        {136, 14, 134, 96},
    };
    EXPECT_EQ(VlbdrvRfSequences(), want);
    EXPECT_EQ(VlbdrvRfResetPulses(), 1u);
}

TEST_F(RfLine, NoAcknowledgeRepeatsTheStreamTwentyOneTimes)
{
    ASSERT_EQ(VlHardwareCreate2ndPhase(hw_), 0);
    ASSERT_EQ(VlHardwareInit(hw_, 0), 0);
    VlbdrvFaultSet(VLBDRV_FAULT_RF_NO_ACK, -1);
    EXPECT_EQ(VlHardwareInitRfFrontEnd(hw_, 1, &noAbort_), VL_ERR_RF_NO_ACK);
    // The first try and 20 retries.
    EXPECT_EQ(VlbdrvRfResetPulses(), 21u);
    // each try stops at the first word
    const std::vector<std::vector<uint8_t>> seqs = VlbdrvRfSequences();
    EXPECT_EQ(seqs.size(), 21u);
    volatile uint8_t abort = 1;
    // With the abort byte already set the first write still goes out, which takes the total from
    // 21 to 22.
    EXPECT_EQ(VlHardwareInitRfFrontEnd(hw_, 1, &abort), VL_ERR_RF_NO_ACK);
    EXPECT_EQ(VlbdrvRfResetPulses(), 22u);
}

TEST_F(RfLine, BitOrderOfAWord)
{
    ASSERT_EQ(VlHardwareCreate2ndPhase(hw_), 0);
    ASSERT_EQ(VlHardwareInit(hw_, 0), 0);
    // One sequence whose count of 2 covers one data word plus one, then a delay of 0.
    const uint32_t stream[] = {1, 2, 0x88, 0};
    ASSERT_EQ(VlSoftSerialWrite(hw_->pSoftSerial, stream, 4, 8, 0), 0);
    ASSERT_EQ(VlSoftSerialWrite(hw_->pSoftSerial, stream, 4, 8, 1), 0);
    const std::vector<std::vector<uint8_t>> seqs = VlbdrvRfSequences();
    ASSERT_EQ(seqs.size(), 2u);
    EXPECT_EQ(seqs[0], std::vector<uint8_t>{0x88});
    // 0x88 is 10001000; sent from the other end it reads 00010001, which is 0x11.
    EXPECT_EQ(seqs[1], std::vector<uint8_t>{0x11});
    // an empty sequence: start and stop, no word
    const uint32_t empty[] = {1, 1, 0};
    ASSERT_EQ(VlSoftSerialWrite(hw_->pSoftSerial, empty, 3, 8, 0), 0);
    EXPECT_EQ(VlbdrvRfSequences().size(), 3u);
    EXPECT_TRUE(VlbdrvRfSequences()[2].empty());
    // a stream that claims more words than it has is refused
    const uint32_t bad[] = {1, 9, 0x88};
    EXPECT_EQ(VlSoftSerialWrite(hw_->pSoftSerial, bad, 3, 8, 0), -35);
}

TEST_F(RfLine, ThirdPartyWordsGoAsTheirBytes)
{
    ASSERT_EQ(VlHardwareCreate2ndPhase(hw_), 0);
    ASSERT_EQ(VlHardwareSelectRfFrontEnd(hw_, "THIRD_PARTY"), 0);
    ASSERT_EQ(VlHardwareInit(hw_, 0), 0);
    // The text is set after THIRD_PARTY has been selected, since it is stored in the selected
    // descriptor.
    ASSERT_EQ(VlHardwareRfInitSequenceSet(hw_, "88:0e,$d1000"), 0);
    ASSERT_EQ(VlHardwareInitRfFrontEnd(hw_, 1, &noAbort_), 0);
    // one request per byte of an 8-bit word, not one more
    EXPECT_EQ(VlbdrvRfControlBytes(), (std::vector<uint8_t>{0x88, 0x0E}));
}

TEST_F(RfLine, UnmanagedIsNeverProgrammed)
{
    ASSERT_EQ(VlHardwareCreate2ndPhase(hw_), 0);
    ASSERT_EQ(VlHardwareSelectRfFrontEnd(hw_, "UNMANAGED"), 0);
    ASSERT_EQ(VlHardwareInit(hw_, 0), 0);
    // Clearing the trace after VlHardwareInit leaves just the traffic of the call under test,
    // which must be none.
    VlbdrvTraceClear();
    EXPECT_EQ(VlHardwareInitRfFrontEnd(hw_, 1, &noAbort_), 0);
    EXPECT_TRUE(VlbdrvTrace().empty());
}

#endif

}  // namespace
