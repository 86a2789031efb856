/*
 * Checks the hardware object and its chip bring-up against expected fields, register words, driver
 * requests and status codes. The first tests need no chip; the rest compile only with
 * SKYTRACE_HAVE_VLBDRV and work through the VlChipTest fixture. There a test starts with
 * VlHardwareCreate2ndPhase or StartHardware, may inject a fault, and then reads back the chip's
 * registers or the trace of driver requests. Where requests are counted, the trace is cleared
 * right before the call under test, so that bring-up traffic stays out of the count.
 */
#include "engine/hardware/hardware.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/hardware/driver_channel.h"
#include "engine/hardware/hardware_time.h"
#include "engine/hardware/registers.h"
#include "engine/hardware/rf_front_end.h"
#include "engine/hardware/test_chip.h"
#include "engine/runtime/status.h"

namespace {

TEST(HardwareObject, CreateFillsTheDefaults)
{
    VlHardware* hw = nullptr;
    ASSERT_EQ(VlHardwareCreate(&hw), 0);
    EXPECT_EQ(hw->tcxoFrequency, 16368000u);
    EXPECT_EQ(hw->snapBlockSize, 512u);
    EXPECT_EQ(hw->driverHandle, 0);
    // In each of the four rows N is twice R: 16 / 8 and 448 / 224.
    const uint32_t n[4] = {16, 448, 448, 448}, a[4] = {0, 1, 2, 3}, r[4] = {8, 224, 224, 224};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(hw->divN[k], n[k]);
        EXPECT_EQ(hw->divA[k], a[k]);
        EXPECT_EQ(hw->divR[k], r[k]);
        EXPECT_EQ(hw->divF[k], 1u);
    }
    EXPECT_EQ(hw->pDef, nullptr);
    const char* name = nullptr;
    ASSERT_EQ(VlHardwareVersion(hw, &name), 0);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(VlHardwareVersion(hw, nullptr), -1);
    // never opened: the close fails, the object is still freed
    VlHardwareDestroy(&hw);
    EXPECT_EQ(hw, nullptr);
    // The first destroy cleared the pointer, so the second one meets a null handle and must report
    // it.
    EXPECT_EQ(VlHardwareDestroy(&hw), VL_ERR_NULL_HANDLE);
}

TEST(HardwareObject, HopsAdvanceAndWrap)
{
    VlHardware hw{};
    // maxHops is the highest index, not a count: with 2 the index runs 1, 2, 0.
    hw.maxHops = 2;
    std::vector<uint32_t> seen;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(VlHardwarePowerUpToDefaults(&hw, 0.0f, 1), 0);
        seen.push_back(hw.indexHop);
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 0}));
    hw.indexHop = 2;
    // With a last argument of 0 the index ends at 0 instead of advancing.
    ASSERT_EQ(VlHardwarePowerUpToDefaults(&hw, 0.0f, 0), 0);
    EXPECT_EQ(hw.indexHop, 0u);
}

#if defined(SKYTRACE_HAVE_VLBDRV)

class HardwareChip : public VlChipTest {};

TEST_F(HardwareChip, IdentifiesTheChipAndKeepsTheName)
{
    ASSERT_EQ(VlHardwareCreate2ndPhase(hw_), 0);
    EXPECT_STREQ(hw_->versionName, "VLSNAP");
    EXPECT_EQ(hw_->pDef, &gVlGpsHwVLsnap);
    // A fault count of -1 stays in force until it is set back to 0. The failed identification must
    // leave the name found earlier in place.
    VlbdrvFaultSet(VLBDRV_FAULT_CHIP_VERSION, -1);  // now reads 0x01001A00 ("ZOLTA")
    EXPECT_EQ(ReadHardwareVersion(hw_), VL_ERR_CHIP_UNKNOWN);
    EXPECT_STREQ(hw_->versionName, "VLSNAP");
    VlbdrvFaultSet(VLBDRV_FAULT_CHIP_VERSION, 0);
    EXPECT_EQ(ReadHardwareVersion(hw_), 0);
}

TEST_F(HardwareChip, ResetLevelCheckedByTheChipDefinition)
{
    ASSERT_EQ(VlHardwareCreate2ndPhase(hw_), 0);
    VlbdrvTraceClear();
    // Level 3 is refused before the driver is reached, hence the empty trace. Level 2 goes out as
    // one command 5 with the level in its first word.
    EXPECT_EQ(VlHardwareReset(hw_, 3), -1);
    EXPECT_TRUE(VlbdrvTrace().empty());
    EXPECT_EQ(VlHardwareReset(hw_, 2), 0);
    ASSERT_EQ(VlbdrvTrace().size(), 1u);
    EXPECT_EQ(VlbdrvTrace()[0].command, 5u);
    EXPECT_EQ(VlbdrvTrace()[0].words[0], 2u);
}

TEST_F(HardwareChip, InitChoosesTheDefaultFrontEndAndPins)
{
    ASSERT_EQ(VlHardwareCreate2ndPhase(hw_), 0);
    ASSERT_EQ(VlHardwareInit(hw_, 0), 0);
    EXPECT_EQ(hw_->pRfFrontEnd, &Zolta_RfFrontEnd);
    EXPECT_EQ(hw_->pinCs, 513u);
    EXPECT_EQ(hw_->pinClk, 898u);
    EXPECT_EQ(hw_->pinData, 273u);
    EXPECT_EQ(hw_->pinReset, 385u);
    // The oscillator lies 4.092 MHz above L1 (1579.512 - 1575.42).
    EXPECT_EQ(Zolta_RfFrontEnd.loFrequency, 1579512000u);
    EXPECT_NE(hw_->pSoftSerial, nullptr);
}

TEST_F(HardwareChip, DefaultsProgramTheChip)
{
    StartHardware();
    EXPECT_EQ(VlbdrvRegisterWord(0x020), 163680000u);  // cycles: TCXO x 10
    // The windows scale with the TCXO: 16.368 / 13 = 1.259, so 12 and 8 become 15.1 and 10.07,
    // rounded to 15 and 10.
    EXPECT_EQ(VlbdrvRegisterWord(0x00C), 15u | 10u << 8);
    EXPECT_EQ(VlbdrvRegisterWord(0x1C0), 0x80007FFFu);  // no migration, direction 1
    EXPECT_EQ(VlbdrvRegisterWord(0x000) & 1, 1u);       // quantisation source
    EXPECT_EQ(VlbdrvRegisterWord(0x004) >> 8 & 1, 1u);  // snaps enabled
}

TEST_F(HardwareChip, QuantisationFixKeepsTheOtherBits)
{
    ASSERT_EQ(VlHardwareCreate2ndPhase(hw_), 0);
    // The word is compared with its earlier value, so a write that dropped any other bit would
    // fail here.
    const uint32_t before = VlbdrvRegisterWord(0x040);
    ASSERT_EQ(before & 0x20, 0u);
    ASSERT_EQ(SetQuantizationBits(hw_), 0);
    EXPECT_EQ(VlbdrvRegisterWord(0x040), before | 0x20);
}

TEST_F(HardwareChip, PowerOnProgramsThePlatformRfRegisters)
{
    ASSERT_EQ(VlHardwareCreate2ndPhase(hw_), 0);
    ASSERT_EQ(VlHardwarePowerOn(hw_), 0);
    EXPECT_TRUE(VlbdrvPoweredUp());
    EXPECT_EQ(VlbdrvRfRegister(0x63), 0x5145u);
    EXPECT_EQ(VlbdrvRfRegister(0x04), 0xE400u);
    EXPECT_EQ(VlbdrvRfRegister(0x60), 0x09A4u);
    EXPECT_EQ(VlbdrvRfRegister(0x00), 0x0001u);
    EXPECT_EQ(VlbdrvRfRegister(0x3C), 0x08D2u);
    EXPECT_EQ(VlbdrvRfRegister(0x02), 0x3D61u);
    ASSERT_EQ(VlHardwarePowerOff(hw_), 0);
    EXPECT_FALSE(VlbdrvPoweredUp());
}

class HardwarePlainPlatform : public VlChipTest {
protected:
    VlbdrvOptions Options() const override
    {
        VlbdrvOptions o;
        // This value of system register 6 makes SetRFReg return success without writing an RF
        // register.
        o.sysReg6 = 0x23900000;
        return o;
    }
};

TEST_F(HardwarePlainPlatform, SetRfRegDoesNothing)
{
    ASSERT_EQ(VlHardwareCreate2ndPhase(hw_), 0);
    VlbdrvTraceClear();
    // The low 24 bits match what the power-on test finds in the RF chip: register 0x04 holding
    // 0xE400.
    EXPECT_EQ(SetRFReg(hw_, 0x0704E400), 0);
    const std::vector<VlbdrvRequest> t = VlbdrvTrace();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].command, 66u);
}

TEST_F(HardwareChip, RecoveryReadsTheTimeBaseAgain)
{
    StartHardware();
    EXPECT_EQ(VlHardwareHandleError(hw_, 0.3f, 0, 0, &noAbort_), 0);
    EXPECT_STREQ(hw_->versionName, "VLSNAP");
    // a chip that lost its counter: the recovery says so
    VlbdrvFaultSet(VLBDRV_FAULT_COUNTER_ZERO, -1);
    EXPECT_EQ(VlHardwareHandleError(hw_, 0.3f, 0, 1, &noAbort_), VL_ERR_HW_TIME_INVALID);
}

TEST_F(HardwareChip, CancelRecoveryIdentifiesTheChip)
{
    ASSERT_EQ(VlHardwareCreate2ndPhase(hw_), 0);
    EXPECT_EQ(VlHardwareCancelSnapRecovery(hw_, 80, 0), 0);
    // A count of 1 spoils a single version read, which is enough to fail the call.
    VlbdrvFaultSet(VLBDRV_FAULT_CHIP_VERSION, 1);
    EXPECT_EQ(VlHardwareCancelSnapRecovery(hw_, 80, 0), VL_ERR_CHIP_UNKNOWN);
}

// Pins of the chip's IO configuration lose their state in a reset: the semi
// reset programs the front end again (here: no IO slot, so the line sends
// through KIO_Cfg writes only and the RF chip's acknowledge never comes).
TEST_F(HardwareChip, SemiResetReprogramsChipPinFrontEnds)
{
    ASSERT_EQ(VlHardwareCreate2ndPhase(hw_), 0);
    ASSERT_EQ(VlHardwareInit(hw_, 0), 0);
    ASSERT_EQ(VlHardwareSemiReset(hw_, 0.0f, &noAbort_), 0);  // host pins: the reset alone
    // Selecting this chip select and starting the serial line moves the front end onto chip pins,
    // so the next semi reset has to program it again.
    ASSERT_EQ(VlHardwareRfCsSet(hw_, "VLO5"), 0);
    ASSERT_EQ(VlHardwareRfSerialInit(hw_), 0);
    VlbdrvTraceClear();
    volatile uint8_t abort = 1;
    EXPECT_EQ(VlHardwareSemiReset(hw_, 0.0f, &abort), VL_ERR_RF_NO_ACK);
    int ioWrites = 0;
    // Command 33 is a register write and 0x0C8 is the address of KIO_Cfg.
    for (const VlbdrvRequest& r : VlbdrvTrace()) ioWrites += r.command == 33 && r.words[0] == 0x0C8;
    EXPECT_GT(ioWrites, 0);
}

#endif

}  // namespace
