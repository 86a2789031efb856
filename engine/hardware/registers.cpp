/*
 * Maps register numbers to bus addresses and builds the bit images the chip expects. Reads and
 * writes look up the number in a table built at compile time, and split registers wider than 32
 * bits into a low and a high bus access. The setters above them either compose a full value or,
 * for the control register, read it, change some fields and write it back. Code generator states
 * come from two packed chip sequences, also computed at compile time. Pin setup and size alignment
 * are passed to the chip definition in pHw->pDef, which has to be set for them to take effect.
 */
#include "engine/hardware/registers.h"

#include <array>
#include <cmath>

#include "engine/hardware/driver_channel.h"
#include "engine/hardware/hardware.h"
#include "engine/runtime/status.h"

namespace {

// Marks numbers that have no register behind them. Def turns such a row into null, so reads and
// writes return VL_ERR_RANGE without any bus traffic.
constexpr uint32_t kAbsent = 0xFFE;
// Length of one period of the G1 and G2 sequences; phases are taken modulo this.
constexpr uint32_t kChips = 1023;

// The number normally repeats the row's index; -1 marks the two rows that VLB700_GetRegisterName
// calls reserved.
constexpr VlRegisterDef Row(uint32_t address, uint32_t width, int32_t n, uint32_t access = 16)
{
    return VlRegisterDef{.address = address, .width = width, .number = n, .access = access, .reserved = 0};
}

// The index into the table is the register number, so a row can't be moved without changing the
// constants that callers use. A width above 32 is what makes reads and writes use a second bus
// access.
constexpr std::array<VlRegisterDef, VL_REGISTER_COUNT> MakeMap()
{
    std::array<VlRegisterDef, VL_REGISTER_COUNT> m{};
    m[0] = Row(0x000, 56, 0);
    m[1] = Row(0x008, 24, 1);
    m[2] = Row(0x00C, 13, 2);
    m[3] = Row(0x010, 45, 3);
    m[4] = Row(0x018, 45, 4);
    m[5] = Row(0x020, 32, 5);
    m[6] = Row(0x024, 45, 6);
    m[7] = Row(0x030, 34, 7);
    m[8] = Row(0x038, 45, 8, 4);
    m[9] = Row(0x02C, 28, 9);
    m[10] = Row(0x040, 32, 10);
    m[11] = Row(kAbsent, 32, -1);
    m[12] = Row(kAbsent, 32, -1);
    m[13] = Row(0x048, 40, 13, 4);
    m[14] = Row(0x098, 36, 14, 4);
    m[15] = Row(kAbsent, 32, 15);
    m[16] = Row(0x050, 48, 16);
    m[17] = Row(0x0A0, 48, 17, 4);
    m[18] = Row(0x044, 32, 18, 4);
    m[19] = Row(kAbsent, 32, 19);
    m[20] = Row(kAbsent, 16, 20);
    // Three banks of 16 channels: NCO data in rows 21 to 36, code data in 37 to 52 and range
    // migration in 53 to 68. The NCO registers are 48 bits wide but only 4 bytes apart, so their
    // high words sit in a block of their own, see HighAddress.
    for (int32_t c = 0; c < 16; ++c) {
        m[21 + c] = Row(0x100 + 4 * static_cast<uint32_t>(c), 48, 21 + c);
        m[37 + c] = Row(0x180 + 4 * static_cast<uint32_t>(c), 21, 37 + c);
        m[53 + c] = Row(0x1C0 + 4 * static_cast<uint32_t>(c), 32, 53 + c);
    }
    // Rows 80 and 85 share address 0x0C0 with different widths: through row 80 just the low word
    // is accessed, through row 85 both words.
    m[69] = Row(0x05C, 20, 69);
    m[70] = Row(0x060, 31, 70, 4);
    m[71] = Row(0x068, 32, 71, 4);
    m[72] = Row(0x070, 32, 72, 4);
    m[73] = Row(0x080, 7, 73);
    m[74] = Row(0x084, 7, 74);
    m[75] = Row(0x088, 7, 75);
    m[76] = Row(0x08C, 7, 76);
    m[77] = Row(0x090, 7, 77);
    m[78] = Row(0x094, 32, 78);
    m[79] = Row(0x0A8, 48, 79, 4);
    m[80] = Row(0x0C0, 27, 80);
    m[81] = Row(0x0C4, 16, 81);
    m[82] = Row(0x0C8, 22, 82);
    m[83] = Row(0x0CC, 22, 83, 8);
    m[84] = Row(0x064, 32, 84, 4);
    m[85] = Row(0x0C0, 45, 85);
    m[86] = Row(0x0FC, 32, 86);
    m[87] = Row(0x200, 32, 87);
    m[88] = Row(0x204, 32, 88);
    return m;
}

constexpr std::array<VlRegisterDef, VL_REGISTER_COUNT> kMap = MakeMap();

// Has to stay in step with the map, entry by entry. Null stands at 11 and 12, which have no
// register, and at 85 to 88, which have one but no name.
constexpr const char* kNames[VL_REGISTER_COUNT] = {
    "KControlRegNum",
    "KNCOStepRegNum",
    "KWinSelRegNum",
    "KInPhaseThresholdsRegNum",
    "KQuadratureThresholdsRegNum",
    "KCyclesInMsRegNum",
    "KTimerStartRegNum",
    "KNumOfSnapBuffersRegRegNum",
    "KCapturedTimerRegNum",
    "KWidthControlRegNum",
    "KRFInitRegNum",
    nullptr,
    nullptr,
    "KSyncCountRegNum",
    "KRTCCompareRegNum",
    "KExtSnapDelayRegNum",
    "KNormSatRegNum",
    "KRTCTimerVal",
    "KHwVersionNum",
    "KHwSnapChecksumNum",
    "KHwSnapHistogramTest",
    "KSatNCODataARegNum",
    "KSatNCODataBRegNum",
    "KSatNCODataCRegNum",
    "KSatNCODataDRegNum",
    "KSatNCODataERegNum",
    "KSatNCODataFRegNum",
    "KSatNCODataGRegNum",
    "KSatNCODataHRegNum",
    "KSatNCODataIRegNum",
    "KSatNCODataJRegNum",
    "KSatNCODataKRegNum",
    "KSatNCODataLRegNum",
    "KSatNCODataMRegNum",
    "KSatNCODataNRegNum",
    "KSatNCODataORegNum",
    "KSatNCODataPRegNum",
    "KSatGoldDataARegNum",
    "KSatGoldDataBRegNum",
    "KSatGoldDataCRegNum",
    "KSatGoldDataDRegNum",
    "KSatGoldDataERegNum",
    "KSatGoldDataFRegNum",
    "KSatGoldDataGRegNum",
    "KSatGoldDataHRegNum",
    "KSatGoldDataIRegNum",
    "KSatGoldDataJRegNum",
    "KSatGoldDataKRegNum",
    "KSatGoldDataLRegNum",
    "KSatGoldDataMRegNum",
    "KSatGoldDataNRegNum",
    "KSatGoldDataORegNum",
    "KSatGoldDataPRegNum",
    "KSatRangeMigrationARegNum",
    "KSatRangeMigrationBRegNum",
    "KSatRangeMigrationCRegNum",
    "KSatRangeMigrationDRegNum",
    "KSatRangeMigrationERegNum",
    "KSatRangeMigrationFRegNum",
    "KSatRangeMigrationGRegNum",
    "KSatRangeMigrationHRegNum",
    "KSatRangeMigrationIRegNum",
    "KSatRangeMigrationJRegNum",
    "KSatRangeMigrationKRegNum",
    "KSatRangeMigrationLRegNum",
    "KSatRangeMigrationMRegNum",
    "KSatRangeMigrationNRegNum",
    "KSatRangeMigrationORegNum",
    "KSatRangeMigrationPRegNum",
    "KBSTrackingInfo",
    "KBSTrackingIntervalCount",
    "KBSTrackingResidue",
    "KSnapData",
    "KAGPSRawInt",
    "KAGPSIntSrc",
    "KAGPSIntEn",
    "KAGPSIntClr",
    "KSatRead",
    "KSatReadData",
    "KRTCSampled",
    "KCLK_Cfg",
    "KPLL_Lock",
    "KIO_Cfg",
    "KPowerDown",
    "KBSTrackingHandoverCnt",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Entry i has its low i bits set, so entry 3 is 7 and entry 0 is 0. Width 32 has no entry; Mask
// deals with it.
constexpr std::array<uint32_t, 32> MakeFullMask()
{
    std::array<uint32_t, 32> m{};
    for (uint32_t i = 0; i < 32; ++i) m[i] = i == 0 ? 0 : (i == 32 ? 0xFFFFFFFFu : (1u << i) - 1);
    return m;
}
constexpr std::array<uint32_t, 32> fullMask = MakeFullMask();

uint32_t Mask(uint32_t width)
{
    // Widths of 32 and more must not reach the table, whose last index is 31.
    return width >= 32 ? 0xFFFFFFFFu : fullMask[width];
}

// The 1023 chips of G1 (x^10 + x^3 + 1) or G2 (x^10 + x^9 + x^8 + x^6 + x^3 +
// x^2 + 1) from the all-ones state, packed first chip in the top bit, the
// first 9 chips once more, then a zero byte.
constexpr std::array<uint8_t, 130> MakeBase(bool g2)
{
    std::array<uint8_t, 130> out{};
    std::array<uint8_t, 1032> chips{};
    uint32_t reg = 0x3FF;  // bit i = stage i + 1
    for (uint32_t k = 0; k < kChips; ++k) {
        // The output is stage 10, the top bit, so the register always holds the next ten chips,
        // the earliest one on top. State relies on this to rebuild a register state from the
        // sequence.
        chips[k] = static_cast<uint8_t>(reg >> 9 & 1);
        auto stage = [&](int s) { return reg >> (s - 1) & 1; };
        // The feedback enters at stage 1 as the register shifts up; the mask drops the old stage
        // 10.
        const uint32_t fb =
            g2 ? stage(2) ^ stage(3) ^ stage(6) ^ stage(8) ^ stage(9) ^ stage(10) : stage(3) ^ stage(10);
        reg = ((reg << 1) | fb) & 0x3FF;
    }
    // State reads ten chips in a row. From the last start, 1022, it reaches chip 1031, and these
    // nine copies save it from having to wrap around.
    for (uint32_t k = 0; k < 9; ++k) chips[kChips + k] = chips[k];
    // Chip 0 goes to bit 0x80 of byte 0. The 1032 chips fill 129 bytes, and byte 129 stays zero.
    for (uint32_t k = 0; k < 1032; ++k) {
        if (chips[k]) out[k / 8] = static_cast<uint8_t>(out[k / 8] | (0x80 >> (k % 8)));
    }
    return out;
}

constexpr std::array<uint8_t, 130> kG1 = MakeBase(false);
constexpr std::array<uint8_t, 130> kG2 = MakeBase(true);

// Undoes the packing of MakeBase: chip 9 is bit 6 of byte 1.
uint32_t Chip(const uint8_t* base, uint32_t k)
{
    return base[k / 8] >> (7 - k % 8) & 1;
}

// Gives the generator's 10-bit state after first steps, with the chip at first in bit 9. Start 0
// returns 0x3FF, the all-ones state. The start must be below 1023 to stay within the repeated
// chips.
uint32_t State(const uint8_t* base, uint32_t first)
{
    uint32_t s = 0;
    for (uint32_t j = 0; j < 10; ++j) s = s << 1 | Chip(base, first + j);
    return s;
}

// Every lookup by number goes through here, which covers both numbers past the table and absent
// rows.
const VlRegisterDef* Def(uint32_t n)
{
    if (n >= VL_REGISTER_COUNT || kMap[n].address == kAbsent) return nullptr;
    return &kMap[n];
}

// The high word normally follows the low one. The NCO bank keeps its 16 low words together and the
// high words 64 bytes further on: channel 2 has its low word at 0x108 and its high word at 0x148,
// where +4 would hit channel 3.
uint32_t HighAddress(uint32_t n, uint32_t address)
{
    return n >= KSatNCODataARegNum && n < KSatNCODataARegNum + 16 ? address + 64 : address + 4;
}

// Default tables of the 16 channels.
constexpr uint32_t kDefaultHalfRange0 = 32767;

}  // namespace

// Copy of the map with external linkage; the functions here read kMap itself, so both come from
// the same rows.
const VlRegisterDef gVLB700_RegisterDef[VL_REGISTER_COUNT] = {
#define VL_ROW(i) kMap[i]
    VL_ROW(0),  VL_ROW(1),  VL_ROW(2),  VL_ROW(3),  VL_ROW(4),  VL_ROW(5),  VL_ROW(6),  VL_ROW(7),  VL_ROW(8),
    VL_ROW(9),  VL_ROW(10), VL_ROW(11), VL_ROW(12), VL_ROW(13), VL_ROW(14), VL_ROW(15), VL_ROW(16), VL_ROW(17),
    VL_ROW(18), VL_ROW(19), VL_ROW(20), VL_ROW(21), VL_ROW(22), VL_ROW(23), VL_ROW(24), VL_ROW(25), VL_ROW(26),
    VL_ROW(27), VL_ROW(28), VL_ROW(29), VL_ROW(30), VL_ROW(31), VL_ROW(32), VL_ROW(33), VL_ROW(34), VL_ROW(35),
    VL_ROW(36), VL_ROW(37), VL_ROW(38), VL_ROW(39), VL_ROW(40), VL_ROW(41), VL_ROW(42), VL_ROW(43), VL_ROW(44),
    VL_ROW(45), VL_ROW(46), VL_ROW(47), VL_ROW(48), VL_ROW(49), VL_ROW(50), VL_ROW(51), VL_ROW(52), VL_ROW(53),
    VL_ROW(54), VL_ROW(55), VL_ROW(56), VL_ROW(57), VL_ROW(58), VL_ROW(59), VL_ROW(60), VL_ROW(61), VL_ROW(62),
    VL_ROW(63), VL_ROW(64), VL_ROW(65), VL_ROW(66), VL_ROW(67), VL_ROW(68), VL_ROW(69), VL_ROW(70), VL_ROW(71),
    VL_ROW(72), VL_ROW(73), VL_ROW(74), VL_ROW(75), VL_ROW(76), VL_ROW(77), VL_ROW(78), VL_ROW(79), VL_ROW(80),
    VL_ROW(81), VL_ROW(82), VL_ROW(83), VL_ROW(84), VL_ROW(85), VL_ROW(86), VL_ROW(87), VL_ROW(88),
#undef VL_ROW
};

// The G1 sequence. High and low refer to the code word: the G1 state goes into bits 10 to 19, the
// G2 state into bits 0 to 9.
const uint8_t GoldCodeBaseHigh[130] = {
#define VL_B(i) kG1[i]
#define VL_B10(i)                                                                                                    \
    VL_B(i), VL_B(i + 1), VL_B(i + 2), VL_B(i + 3), VL_B(i + 4), VL_B(i + 5), VL_B(i + 6), VL_B(i + 7), VL_B(i + 8), \
        VL_B(i + 9)
    VL_B10(0),  VL_B10(10), VL_B10(20), VL_B10(30),  VL_B10(40),  VL_B10(50),  VL_B10(60),
    VL_B10(70), VL_B10(80), VL_B10(90), VL_B10(100), VL_B10(110), VL_B10(120),
#undef VL_B
};
// VL_B10 expands VL_B where it is used, so redefining VL_B is enough to make the same macro pick
// from kG2.
const uint8_t GoldCodeBaseLow[130] = {
#define VL_B(i) kG2[i]
    VL_B10(0),  VL_B10(10), VL_B10(20), VL_B10(30),  VL_B10(40),  VL_B10(50),  VL_B10(60),
    VL_B10(70), VL_B10(80), VL_B10(90), VL_B10(100), VL_B10(110), VL_B10(120),
#undef VL_B
#undef VL_B10
};

// 1023 minus the G2 delay (chips) of each PRN, IS-GPS-200 table 3-I.
const uint16_t SatCodeDelay[32] = {
    1018, 1017, 1016, 1015, 1006, 1005, 884, 883, 882, 772, 771, 769, 768, 767, 766, 765,
    554,  553,  552,  551,  550,  549,  514, 511, 510, 509, 508, 507, 164, 163, 162, 161,
};

// The first number is the lowest bit and the second the width. Bits count through both words of a
// register, so bit 40 is bit 8 of the high word.
const VlBitField VLB750_CONTROL_QUANT_SOURCE = {"VLB750_CONTROL_QUANT_SOURCE", 0, 1, 1};
const VlBitField VLB750_CONTROL_SINGLE_BIT = {"VLB750_CONTROL_SINGLE_BIT", 1, 1, 1};
const VlBitField VLB750_CONTROL_DMA_REQ_POL = {"VLB750_CONTROL_DMA_REQ_POL", 7, 1, 0};
const VlBitField VLB750_CONTROL_ENHANCED_IN_USE = {"VLB750_CONTROL_ENHANCED_IN_USE", 8, 1, 0};
const VlBitField VLB750_CONTROL_SAMPLES_IN_MS = {"VLB750_CONTROL_SAMPLES_IN_MS", 9, 2, 1};
const VlBitField VLB750_CONTROL_RF_CLK_POL = {"VLB750_CONTROL_RF_CLK_POL", 11, 1, 0};
const VlBitField VLB750_CONTROL_NUM_OF_MS = {"VLB750_CONTROL_NUM_OF_MS", 25, 2, 1};
const VlBitField VLB750_CONTROL_NUM_OF_CORR = {"VLB750_CONTROL_NUM_OF_CORR", 27, 3, 4};
const VlBitField VLB750_CONTROL_NUM_OF_SATS = {"VLB750_CONTROL_NUM_OF_SATS", 32, 4, 11};
const VlBitField VLB750_CONTROL_SNAPEN = {"VLB750_CONTROL_SNAPEN", 40, 1, 1};
const VlBitField VLB750_CONTROL_TEST_MODE = {"VLB750_CONTROL_TEST_MODE", 45, 1, 0};
const VlBitField VLB750_CONTROL_SAMPLE_INPUT = {"VLB750_CONTROL_SAMPLE_INPUT", 46, 1, 0};
const VlBitField VLB750_CONTROL_AGC_ACTIVE = {"VLB750_CONTROL_AGC_ACTIVE", 47, 1, 0};
const VlBitField VLB750_WINSEL_WIN_SEL1 = {"VLB750_WINSEL_WIN_SEL1", 0, 5, 0};
const VlBitField VLB750_WINSEL_WIN_SEL2 = {"VLB750_WINSEL_WIN_SEL2", 8, 5, 0};
// The four migration fields fill one 32-bit word without gaps: 15 + 1 + 15 + 1 bits.
const VlBitField VL_SATRANGEMIGRATION_NUMOFMSPERHALFRANGE = {"VL_SATRANGEMIGRATION_NUMOFMSPERHALFRANGE", 0, 15, 0};
const VlBitField VL_SATRANGEMIGRATION_RESERVED = {"VL_SATRANGEMIGRATION_RESERVED", 15, 1, 0};
const VlBitField VL_SATRANGEMIGRATION_MSPASSED = {"VL_SATRANGEMIGRATION_MSPASSED", 16, 15, 0};
const VlBitField VL_SATRANGEMIGRATION_MIGRATIONDIR = {"VL_SATRANGEMIGRATION_MIGRATIONDIR", 31, 1, 0};

// Replaces one field in a two-word image and leaves the other bits alone. The value is cut to the
// field's width, so an oversized one can't spill into its neighbours: 9 in a 3-bit field is stored
// as 1. The field must lie within one word; one that crosses bit 32 has to be set by hand, as for
// normalisation channel 10.
int32_t VlSetBits(uint32_t* pLow, uint32_t* pHigh, const VlBitField& field, uint32_t value)
{
    const uint32_t mask = Mask(field.width);
    value &= mask;
    if (field.first < 32) {
        *pLow = (*pLow & ~(mask << field.first)) | value << field.first;
    } else {
        const uint32_t at = field.first - 32;
        *pHigh = (*pHigh & ~(mask << at)) | value << at;
    }
    return VL_OK;
}

// Counterpart of VlSetBits with the same limit: the field has to lie within one word.
uint32_t VlGetBits(uint32_t low, uint32_t high, const VlBitField& field)
{
    const uint32_t mask = Mask(field.width);
    return field.first < 32 ? low >> field.first & mask : high >> (field.first - 32) & mask;
}

const char* VLB700_GetRegisterName(int32_t number)
{
    if (number == -1) return "reserved";
    // Numbers 85 to 88 have a map row but also end here as UNKNOWN.
    if (number < 0 || number > 84 || kNames[number] == nullptr) return "UNKNOWN";
    return kNames[number];
}

// Clears both outputs before the lookup, so they are zero after a range error. The high word is
// read only for registers wider than 32 bits and otherwise stays 0. If the low read fails, the
// high one is not tried.
int32_t VLB700_ReadRegister(VlHardware* pHw, uint32_t n, uint32_t* pLow, uint32_t* pHigh)
{
    if (pHw == nullptr || pLow == nullptr || pHigh == nullptr) return VL_ERR_ARGUMENT;
    *pLow = 0;
    *pHigh = 0;
    const VlRegisterDef* d = Def(n);
    if (d == nullptr) return VL_ERR_RANGE;
    const int32_t rc = VLB700_BusReadRegister(pHw, d->address, pLow);
    if (rc < 0 || d->width <= 32) return rc;
    return VLB700_BusReadRegister(pHw, HighAddress(n, d->address), pHigh);
}

// Writes the low word first and stops if that fails. For registers of up to 32 bits the high
// argument is ignored, which is why callers can pass 0 or an unused word there.
int32_t VLB700_WriteRegister(VlHardware* pHw, uint32_t n, uint32_t low, uint32_t high)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    const VlRegisterDef* d = Def(n);
    if (d == nullptr) return VL_ERR_RANGE;
    int32_t rc = VLB700_BusWriteRegister(pHw, d->address, low);
    if (rc < 0) return rc;
    if (d->width > 32) {
        // Bits 4 to 6 of the control register's high word are set on each write through here,
        // whatever the caller passes. A read, change and write of other control fields therefore
        // can't clear them.
        rc = VLB700_BusWriteRegister(pHw, HighAddress(n, d->address), n == KControlRegNum ? high | 0x70 : high);
    }
    if (n == KTimerStartRegNum) {
        uint32_t c = 0;
        VLB700_BusReadRegister(pHw, kMap[0].address, &c);
        VLB700_BusWriteRegister(pHw, kMap[0].address, c | 0x70);
    }
    return rc;
}

// System registers deliver one word; the high output is always 0 on return.
int32_t VLB700_ReadSysRegister(VlHardware* pHw, uint32_t number, uint32_t* pLow, uint32_t* pHigh)
{
    if (pHw == nullptr || pLow == nullptr || pHigh == nullptr) return VL_ERR_ARGUMENT;
    *pLow = 0;
    *pHigh = 0;
    return VLB700_BusReadSysRegister(pHw, number, pLow);
}

// Sets five fields and keeps the rest as read, apart from the 0x70 bits that VLB700_WriteRegister
// adds to the high word. After it the quantisation source and snap enable bits are 1.
int32_t VLB700_ControlRegSetDefault(VlHardware* pHw)
{
    uint32_t lo = 0, hi = 0;
    // writing back a zeroed image after a failed read would clear every
    // other control bit: the failure is returned instead
    const int32_t rc = VLB700_ReadRegister(pHw, KControlRegNum, &lo, &hi);
    if (rc < 0) return rc;
    VlSetBits(&lo, &hi, VLB750_CONTROL_QUANT_SOURCE, 1);
    VlSetBits(&lo, &hi, VLB750_CONTROL_SAMPLES_IN_MS, 1);
    VlSetBits(&lo, &hi, VLB750_CONTROL_RF_CLK_POL, 0);
    VlSetBits(&lo, &hi, VLB750_CONTROL_DMA_REQ_POL, 0);
    VlSetBits(&lo, &hi, VLB750_CONTROL_SNAPEN, 1);
    return VLB700_WriteRegister(pHw, KControlRegNum, lo, hi);
}

// Changes the sample format in place. Any sampleBits other than 1 clears the single-bit flag, and
// just the lowest bit of enhanced is used, as its field is one bit wide.
int32_t VLB700_SetSampleSize(VlHardware* pHw, uint32_t sampleBits, uint32_t samplesPerMs, uint8_t enhanced)
{
    uint32_t lo = 0, hi = 0;
    const int32_t rc = VLB700_ReadRegister(pHw, KControlRegNum, &lo, &hi);
    if (rc < 0) return rc;
    VlSetBits(&lo, &hi, VLB750_CONTROL_SINGLE_BIT, sampleBits == 1 ? 1 : 0);
    VlSetBits(&lo, &hi, VLB750_CONTROL_ENHANCED_IN_USE, enhanced);
    // Codes: 1023 samples per ms give 0, 2046 give 2, 2048 give 3, and every other count falls
    // back to 1.
    const uint32_t code = samplesPerMs == 1023 ? 0 : samplesPerMs == 2046 ? 2 : samplesPerMs == 2048 ? 3 : 1;
    VlSetBits(&lo, &hi, VLB750_CONTROL_SAMPLES_IN_MS, code);
    return VLB700_WriteRegister(pHw, KControlRegNum, lo, hi);
}

// Sets up an enhanced capture. All ranges are checked before the register is read, so a refused
// call leaves the control register as it was.
int32_t VLB700_HwEnhanceControlRegSetting(VlHardware* pHw, uint32_t gates, uint32_t timeSampleMs, uint32_t channels,
                                          uint8_t snapKind, uint8_t normalisation)
{
    // the field holds (gates - 1) / 2 in 3 bits: odd counts 1 to 15 only
    if (gates == 0 || gates % 2 == 0 || gates > 15) return VL_ERR_RANGE;
    // The fields hold the value less one: 1 to 4 ms fit into 2 bits and 1 to 16 channels into 4
    // bits. For instance 12 channels are stored as 11, and 11 gates as 5.
    if (timeSampleMs < 1 || timeSampleMs > 4 || channels < 1 || channels > 16) return VL_ERR_RANGE;
    uint32_t lo = 0, hi = 0;
    const int32_t rc = VLB700_ReadRegister(pHw, KControlRegNum, &lo, &hi);
    if (rc < 0) return rc;
    VlSetBits(&lo, &hi, VLB750_CONTROL_SINGLE_BIT, 0);
    VlSetBits(&lo, &hi, VLB750_CONTROL_ENHANCED_IN_USE, snapKind);
    VlSetBits(&lo, &hi, VLB750_CONTROL_NUM_OF_MS, timeSampleMs - 1);
    VlSetBits(&lo, &hi, VLB750_CONTROL_NUM_OF_CORR, (gates - 1) / 2);
    // Code 2 is the one VLB700_SetSampleSize uses for 2046 samples per ms.
    VlSetBits(&lo, &hi, VLB750_CONTROL_SAMPLES_IN_MS, 2);
    VlSetBits(&lo, &hi, VLB750_CONTROL_NUM_OF_SATS, channels - 1);
    // Gain control needs both a snap kind of exactly 1 and normalisation switched on; any other
    // combination clears the bit.
    VlSetBits(&lo, &hi, VLB750_CONTROL_AGC_ACTIVE, snapKind == 1 && normalisation != 0 ? 1 : 0);
    return VLB700_WriteRegister(pHw, KControlRegNum, lo, hi);
}

// Scales two window settings, 12 and 8 at 13 MHz, to the actual TCXO and rounds them. 16.368 MHz
// gives 15 and 10. At 26 MHz they would be 24 and 16, and the caps hold them at 20 and 15.
int32_t VLB700_SetWindowsSel(VlHardware* pHw)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    const double r = pHw->tcxoFrequency / 1.3e7;
    uint32_t lo = 0, hi = 0;
    const double w1 = std::floor(12 * r + 0.5), w2 = std::floor(8 * r + 0.5);
    VlSetBits(&lo, &hi, VLB750_WINSEL_WIN_SEL1, static_cast<uint32_t>(w1 > 20 ? 20 : w1));
    VlSetBits(&lo, &hi, VLB750_WINSEL_WIN_SEL2, static_cast<uint32_t>(w2 > 15 ? 15 : w2));
    return VLB700_WriteRegister(pHw, KWinSelRegNum, lo, hi);
}

// Packs the number of whole blocks into bits 0 to 23 and the block size less one from bit 24 on,
// across the word boundary. Example: 51200 bytes in blocks of 512 are 100 blocks with size field
// 511, giving low 0xFF000064 and high 1. The register is 34 bits wide, which leaves 10 bits for
// the size, so up to 1024. Bytes beyond the last whole block are not counted.
int32_t VLB700_SetSnapBufferData(VlHardware* pHw, uint32_t snapBytes, uint32_t blockSize)
{
    if (pHw == nullptr || blockSize == 0) return VL_ERR_ARGUMENT;
    const uint32_t lo = ((snapBytes / blockSize) & 0xFFFFFF) | (blockSize - 1) << 24;
    const uint32_t hi = (blockSize - 1) >> 8;
    return VLB700_WriteRegister(pHw, KNumOfSnapBuffersRegRegNum, lo, hi);
}

// Places a 24-bit step above a zero 24-bit phase: 0x123456 becomes low 0x56000000 and high 0x1234.
// Bits of the word above 23 are dropped.
int32_t VLB700_HwSetNCOReg(VlHardware* pHw, uint32_t channel, uint32_t ncoWord)
{
    if (channel > 15) return VL_ERR_RANGE;
    return VLB700_WriteRegister(pHw, KSatNCODataARegNum + channel, ncoWord << 24, (ncoWord >> 8) & 0xFFFF);
}

// Builds the 21-bit generator word for a PRN and code phase: G2 state, G1 state and a half-chip
// flag. PRN 0 gives word 0 with success, the same value as the register default. An unknown PRN
// also leaves 0 but returns an error.
int32_t VLB700_GoldCodeWord(uint32_t prn, double codePhaseChips, uint32_t* pWord)
{
    if (pWord == nullptr) return VL_ERR_ARGUMENT;
    *pWord = 0;
    if (prn == 0) return VL_OK;
    if (prn > 32) return VL_ERR_RANGE;  // beyond the code-delay table
    // Rounds to the nearest whole chip, halves upwards. The result is cast to 16 bits, so the
    // phase must not round below 0 or above 65535.
    const uint16_t e = static_cast<uint16_t>(std::floor(codePhaseChips + 0.5));
    // A later phase starts earlier in the sequence. The outer modulo matters for a phase of 0,
    // which would otherwise give start 1023 instead of 0.
    const uint32_t g1 = State(GoldCodeBaseHigh, (kChips - e % kChips) % kChips);
    // G2 starts from the PRN's own offset as well: PRN 1 at phase 0 starts at chip 1018, five
    // chips behind G1. At phase 11 G1 starts at 1012 and G2 at 1007.
    const uint32_t g2 = State(GoldCodeBaseLow, (SatCodeDelay[prn - 1] + kChips - e % kChips) % kChips);
    // Set when the rounding added exactly half a chip: 10.5 gives e = 11 with the flag, while 10.4
    // gives 10 without it.
    const uint32_t half = (e - codePhaseChips) == 0.5 ? 1 : 0;
    *pWord = g2 | g1 << 10 | half << 20;
    return VL_OK;
}

// An invalid PRN is returned before anything is written, so the channel keeps its old code.
int32_t VLB700_SetGoldCodeReg(VlHardware* pHw, uint32_t channel, uint32_t prn, double codePhaseChips)
{
    if (channel > 15) return VL_ERR_RANGE;
    uint32_t word = 0;
    const int32_t rc = VLB700_GoldCodeWord(prn, codePhaseChips, &word);
    if (rc < 0) return rc;
    return VLB700_WriteRegister(pHw, KSatGoldDataARegNum + channel, word, 0);
}

// Stores the magnitude less one and puts the sign into bit 31, set for positive values: 100
// becomes 0x80000063 and -100 becomes 0x00000063. Zero is stored as 0 with a clear direction bit.
int32_t VLB700_SetRangeMigrationReg(VlHardware* pHw, uint32_t channel, int16_t migration)
{
    if (channel > 15) return VL_ERR_RANGE;
    uint32_t lo = 0, hi = 0;
    // Widened to 32 bits so that -32768 can be negated; less one it is 32767, the largest value of
    // the 15-bit field.
    const int32_t v = migration;
    VlSetBits(&lo, &hi, VL_SATRANGEMIGRATION_NUMOFMSPERHALFRANGE,
              static_cast<uint32_t>(v == 0  ? 0
                                    : v > 0 ? v - 1
                                            : -v - 1));
    VlSetBits(&lo, &hi, VL_SATRANGEMIGRATION_MSPASSED, 0);
    VlSetBits(&lo, &hi, VL_SATRANGEMIGRATION_MIGRATIONDIR, v > 0 ? 1 : 0);
    return VLB700_WriteRegister(pHw, KSatRangeMigrationARegNum + channel, lo, hi);
}

namespace {

// First bit of a channel's 3-bit value over the 64-bit register.
uint32_t NormBit(uint32_t channel)
{
    // The values lie back to back: channel 10 takes bits 30 to 32 and channel 15 ends at bit 47,
    // filling the 48-bit register.
    return channel < 10 ? 3 * channel : channel == 10 ? 30 : 33 + 3 * (channel - 11);
}

}  // namespace

// Puts one channel's value into the two-word image and keeps the other channels, so an image is
// built by one call per channel on the same accumulator and then written once.
int32_t VLB700_BuildNormCorrelationData(uint32_t channel, uint32_t value, uint32_t accumulator[2])
{
    if (accumulator == nullptr) return VL_ERR_ARGUMENT;
    if (channel > 15) return VL_ERR_RANGE;
    const VlBitField f = {"norm", NormBit(channel), 3, 0};
    if (f.first == 30) {
        // channel 10 straddles the two words
        accumulator[0] = (accumulator[0] & 0x3FFFFFFF) | (value & 3) << 30;
        accumulator[1] = (accumulator[1] & ~1u) | (value >> 2 & 1);
        return VL_OK;
    }
    return VlSetBits(&accumulator[0], &accumulator[1], f, value);
}

// Inverse of VLB700_BuildNormCorrelationData. A channel above 15 returns 0, which can't be told
// from a stored 0.
uint32_t VLB700_ExtractNormCorrelationData(uint32_t channel, uint32_t low, uint32_t high)
{
    if (channel > 15) return 0;
    if (channel == 10) return (low >> 30 & 3) | (high & 1) << 2;
    return VlGetBits(low, high, VlBitField{"norm", NormBit(channel), 3, 0});
}

// Builds the all-zero image channel by channel and writes the register once, after the loop.
int32_t VLB700_SetDefaultSatNormalization(VlHardware* pHw)
{
    uint32_t acc[2] = {0, 0};
    for (uint32_t c = 0; c < 16; ++c) VLB700_BuildNormCorrelationData(c, 0, acc);
    return VLB700_WriteRegister(pHw, KNormSatRegNum, acc[0], acc[1]);
}

// Clears phase and step of all 16 channels. A failed write ends the loop, so the channels after it
// keep their old values.
int32_t VLB700_SetDefaultNcoData(VlHardware* pHw)
{
    for (uint32_t c = 0; c < 16; ++c) {
        const uint32_t phase = 0, step = 0;
        const int32_t rc =
            VLB700_WriteRegister(pHw, KSatNCODataARegNum + c, (phase & 0xFFFFFF) | step << 24, (step >> 8) & 0xFFFF);
        if (rc < 0) return rc;
    }
    return VL_OK;
}

// Writes the same word that PRN 0 produces, with both generator states at 0. Like the NCO default
// it stops at the first failure.
int32_t VLB700_SetDefaultGoldCode(VlHardware* pHw)
{
    for (uint32_t c = 0; c < 16; ++c) {
        const uint32_t g1 = 0, g2 = 0, half = 0;
        const int32_t rc = VLB700_WriteRegister(pHw, KSatGoldDataARegNum + c,
                                                (g2 & 0x3FF) | (g1 << 10 & 0xFFFFF) | (half & 1) << 20, 0);
        if (rc < 0) return rc;
    }
    return VL_OK;
}

// Gives each channel the longest half range that 15 bits can hold, 32767, with no time passed and
// direction 1, which makes the word 0x80007FFF.
int32_t VLB700_SetDefaultRangeMigration(VlHardware* pHw)
{
    for (uint32_t c = 0; c < 16; ++c) {
        uint32_t lo = 0, hi = 0;
        VlSetBits(&lo, &hi, VL_SATRANGEMIGRATION_NUMOFMSPERHALFRANGE, kDefaultHalfRange0);
        VlSetBits(&lo, &hi, VL_SATRANGEMIGRATION_MSPASSED, 0);
        VlSetBits(&lo, &hi, VL_SATRANGEMIGRATION_MIGRATIONDIR, 1);
        const int32_t rc = VLB700_WriteRegister(pHw, KSatRangeMigrationARegNum + c, lo, hi);
        if (rc < 0) return rc;
    }
    return VL_OK;
}

// Lets the chip definition round the size. Unlike the pin functions below, it treats a missing
// definition or hook as an error, because the caller would go on with an unaligned size. The last
// argument is ignored.
int32_t VLB700_AlignSnapSize(VlHardware* pHw, uint32_t* pBytes, uint32_t)
{
    if (pHw == nullptr || pBytes == nullptr) return VL_ERR_ARGUMENT;
    if (pHw->pDef == nullptr) return VL_ERR_NULL_HANDLE;
    if (pHw->pDef->AlignSnapSize == nullptr) return VL_ERR_NOT_SUPPORTED;
    return pHw->pDef->AlignSnapSize(pHw, pBytes);
}

// The mask 6 allows bits 1 and 2. It is constant, so the chip is not accessed.
int32_t VLB700_SnapAllowedInterruptsMask(VlHardware*, uint32_t* pMask)
{
    if (pMask == nullptr) return VL_ERR_ARGUMENT;
    *pMask = 6;
    return VL_OK;
}

// A chip without this hook has nothing to set and counts as success. Otherwise the hook fills the
// image kept in pHw->ioImage, which is then written. KIO_Cfg is 22 bits wide, so the second image
// word doesn't reach the chip.
int32_t VLB700_IoCfg_SetDefault(VlHardware* pHw)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    if (pHw->pDef == nullptr || pHw->pDef->IoCfgDefault == nullptr) return VL_OK;
    const int32_t rc = pHw->pDef->IoCfgDefault(pHw, &pHw->ioImage[0], &pHw->ioImage[1]);
    if (rc < 0) return rc;
    return VLB700_WriteRegister(pHw, KIO_Cfg, pHw->ioImage[0], pHw->ioImage[1]);
}

// Passes the change of one pin to the chip definition. Without a hook the image stays as it is and
// VL_OK is returned, so success doesn't prove that a pin was changed.
int32_t VLB700_IoCfgSet(VlHardware* pHw, uint32_t* pImage, uint32_t pin, uint32_t width, uint32_t level)
{
    if (pHw == nullptr) return VL_ERR_ARGUMENT;
    if (pHw->pDef == nullptr || pHw->pDef->IoCfgSet == nullptr) return VL_OK;
    return pHw->pDef->IoCfgSet(pHw, pImage, pin, width, level);
}

// Sets bits 4 to 6 in the high control word and keeps the rest. It is called before
// VLB700_TcxoEnable, both at the normal switch-on and in the zero-count recovery. A failed read
// returns early, as writing back the zeroed image would clear the other fields.
int32_t VLB700_TcxoCounterEnable(VlHardware* pHw)
{
    uint32_t lo = 0, hi = 0;
    const int32_t rc = VLB700_ReadRegister(pHw, KControlRegNum, &lo, &hi);
    if (rc < 0) return rc;
    return VLB700_WriteRegister(pHw, KControlRegNum, lo, hi | 0x70);
}
