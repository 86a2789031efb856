#include "engine/core/commands.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/core/core_daemon_test_support.h"
#include "engine/core/core_test_fixture.h"
#include "engine/core/flow_manager.h"
#include "engine/runtime/context.h"
#include "engine/testing/log_capture.h"

namespace {

class CommandTest : public VlCoreEngineTest {
protected:
    void SetUp() override
    {
        VlCoreEngineTest::SetUp();
        ASSERT_EQ(initResult_, 0);
        VlRecordingProtocol::Attach(data_->commMgr);
    }
    int32_t Send(uint32_t code, int32_t argument = 0, uint32_t value = 0, uint32_t argument2 = 0,
                 const char* text = nullptr)
    {
        VlCommandMessage c{};
        c.code = code;
        c.argument = argument;
        c.value = value;
        c.argument2 = argument2;
        c.text = text;
        return VlAgpsHandleCommandRequest(data_, VL_MSG_COMMAND, VL_MSG_CLASS_DATA, &c);
    }
};

// What each code leaves behind, from the command table (codes 14 and 17
// end the engine and are tested on their own).
struct CommandRow {
    uint32_t code;
    int32_t result;
    uint32_t requestFlags;
    uint32_t startMode;  // 0xFF: unchanged (the record starts at 0)
    uint32_t modeState;
    uint32_t testMode;
    uint8_t modeCancel;
    uint32_t lastCommand;  // 39: not stored
};

constexpr uint32_t U = 0;  // start mode and mode state left at their initial 0

const CommandRow kRows[] = {
    {1, 0, 0x40007E | 0x3C0680, 4, 4, 0, 1, 1},
    {2, 0, 0x40001C | 0x2C0680, 3, 3, 0, 1, 2},
    {3, 0, 0x400018 | 0x2C0680, 2, 2, 0, 1, 3},
    {4, 0, 0x240280, 1, 1, 0, 1, 4},
    {5, 0, 0x240080, 1, 1, 0, 1, 5},
    {6, 0, 0x240080, 1, 1, 0, 1, 6},
    {7, 0, 0x200081, U, U, 0, 1, 7},
    {8, -1, 0, U, U, 0, 1, 8},
    {9, 0, 0, U, U, 0, 0, 39},
    {10, 0, 0x2000, U, U, 0, 1, 10},
    {11, 0, 0x4000, U, U, 0, 1, 11},
    {13, -1, 0, U, U, 0, 1, 13},
    {15, 0, 0x10, U, U, 0, 1, 15},
    {16, 0, 0x10, U, U, 0, 1, 16},
    {18, 0, 0x288000, U, U, 0, 1, 18},
    {19, 0, 0x6, U, U, 0, 1, 19},  // CLEAR_AIDING with argument 6
    {20, 0, 0x240000, U, U, 0, 0, 20},
    {21, 0, 0x290000, U, U, 0, 1, 21},
    {22, 0, 0x240080 | 0x20000, 1, 1, 0, 1, 22},
    {23, -1, 0, U, U, 0, 1, 23},
    {24, 0, 0, U, 5, 0, 0, 39},
    {25, 0, 0, U, 6, 0, 0, 39},
    {26, 0, 0, U, U, 0, 0, 39},
    {27, 0, 0x66 | 0x180018 | 0x240080 | 0x88200 | 0x400, 1, 1, 0, 1, 27},
    {28, 0, 0x180018 | 0x240080 | 0x88200 | 0x400, 1, 1, 0, 1, 28},
    {29, 0, 0x240080 | 0x200 | 0x400, 1, 1, 0, 1, 29},
    {30, 0, 0x240080 | 0x400, 1, 1, 0, 1, 30},
    {31, 0, 0x240080 | 0x200 | 0x400, 1, 1, 0, 1, 31},
    {32, 0, 0x240080 | 0x88200 | 0x400, 1, 1, 0, 1, 32},
    {33, 0, 0x240280, 1, 1, 0, 1, 33},
    {34, 0, 0x40001C | 0x2C0680, 3, 3, 1, 1, 34},
    {35, 0, 0x40001C | 0x2C0680, 3, 3, 2, 1, 35},
    {36, 0, 0x40001C | 0x2C0680, 3, 3, 3, 1, 36},
    {37, 0, 0x40001C | 0x2C0680, 3, 3, 4, 1, 37},
    {38, 0, 0, U, U, 0, 1, 38},
    {0, -1, 0, U, U, 0, 1, 0},
    {39, -1, 0, U, U, 0, 0, 39},
    {1000, -1, 0, U, U, 0, 0, 39},
};

TEST_F(CommandTest, EachCodeLeavesItsBitsModesCancelAndResult)
{
    for (const CommandRow& row : kRows) {
        SCOPED_TRACE("code " + std::to_string(row.code));
        data_->requestFlags = 0;
        data_->modeCancel = 0;
        data_->lastCommand = 39;
        data_->startMode = 0;
        data_->modeState = 0;
        data_->testMode = 0;
        data_->idleRequested = 0;
        data_->idleSkip = 0;
        const int32_t rc = Send(row.code, row.code == 19 ? 6 : 0);
        EXPECT_EQ(rc, row.result);
        EXPECT_EQ(data_->requestFlags.load(), row.requestFlags);
        EXPECT_EQ(data_->startMode, row.startMode);
        EXPECT_EQ(data_->modeState, row.modeState);
        EXPECT_EQ(data_->testMode, row.testMode);
        EXPECT_EQ(data_->modeCancel.load(), row.modeCancel);
        EXPECT_EQ(data_->lastCommand, row.lastCommand);
    }
}

TEST_F(CommandTest, FirstCommandLogsCountZeroAndItsReceiptCarriesOne)
{
    VlRecordingProtocol::Clear();
    EXPECT_EQ(Send(4), 0);
    const auto sent = VlRecordingProtocol::Snapshot();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].id, VL_MSG_COMMAND);
    EXPECT_EQ(sent[0].code, VLAGPS_CMD_RECEIVE);
    EXPECT_EQ(sent[0].value, 1u);
    EXPECT_EQ(data_->commandsReceived.load(), 1u);
    bool rcmd = false;
    for (const auto& m : sent) rcmd = rcmd || m.text.rfind("RCMD,", 0) == 0;
    EXPECT_TRUE(rcmd);
}

TEST_F(CommandTest, FactoryThenColdBeforeAPassKeepsFactoryBitsAndColdStartMode)
{
    EXPECT_EQ(Send(1), 0);
    EXPECT_EQ(Send(2), 0);
    EXPECT_EQ(data_->requestFlags.load(), 0x40007Eu | 0x3C0680u);
    EXPECT_EQ(data_->startMode, 3u);
}

TEST_F(CommandTest, SecondStandbyIsRefusedAndKeepsTheRequest)
{
    EXPECT_EQ(Send(7), 0);
    data_->requestFlags &= ~FM_REQ_JOBS_OWNER_NONE;
    EXPECT_EQ(Send(7), -3);
    EXPECT_EQ(data_->requestFlags.load() & (FM_REQ_STANDBY | FM_REQ_JOBS_OWNER_NONE),
              FM_REQ_STANDBY | FM_REQ_JOBS_OWNER_NONE);
}

TEST_F(CommandTest, IdleOnTwiceOnlyCountsAndIdleSkipSwallowsOne)
{
    data_->idleSkip = 1;
    EXPECT_EQ(Send(24), 0);
    EXPECT_EQ(data_->idleRequested.load(), 0);
    EXPECT_EQ(data_->idleSkip.load(), 0);
    EXPECT_EQ(Send(24), 0);
    EXPECT_EQ(data_->idleRequested.load(), 1);
    EXPECT_EQ(Send(24), 0);
    EXPECT_EQ(data_->idleOnCommands.load(), 3u);
    EXPECT_EQ(Send(25), 0);
    EXPECT_EQ(data_->idleRequested.load(), 0);
}

TEST_F(CommandTest, HotStartMovesTheClockOneSecondAndCsSuplSetsTheSyncByte)
{
    AgpsTime before{};
    VlTimeSystemGet(&before);
    EXPECT_EQ(Send(33), 0);
    AgpsTime after{};
    VlTimeSystemGet(&after);
    double diff = 0;
    VlTimeDiffDouble(&after, &before, &diff);
    EXPECT_GE(diff, 1.0);
    EXPECT_LT(diff, 1.5);  // the step itself plus the call's own time
    EXPECT_EQ(data_->coarseSyncByte, 1);
}

TEST_F(CommandTest, CommandsWhileStoppingAreIgnoredAndNullPayloadIsRefused)
{
    EXPECT_EQ(VlAgpsHandleCommandRequest(data_, VL_MSG_COMMAND, VL_MSG_CLASS_DATA, nullptr), -1);
    data_->stateFlags |= FM_STATE_STOP;
    EXPECT_EQ(Send(1), 0);
    EXPECT_EQ(data_->requestFlags.load(), 0u);
    EXPECT_EQ(data_->commandsReceived.load(), 0u);
}

TEST_F(CommandTest, PlatformTypeCommandSetsVehicleOnlyWithAText)
{
    // The setting is staged: the next pass commits it.
    EXPECT_EQ(Send(12, 0, 0, 0, "x"), 0);
    FmUpdateSettings(data_);
    EXPECT_EQ(GetText("CONFIG/NAV/STATIC-NAV-PLATFORM-TYPE"), "VEHICLE");
    EXPECT_EQ(Send(12), 0);
    FmUpdateSettings(data_);
    EXPECT_EQ(GetText("CONFIG/NAV/STATIC-NAV-PLATFORM-TYPE"), "PEDESTRIAN");
}

int32_t gClosedWith = 12345;
void Close(void*, int32_t code)
{
    gClosedWith = code;
}

TEST_F(CommandTest, RestartAndShutdownRequestTheStopAndCloseWithZero)
{
    ASSERT_EQ(VlContextRegister("CLOSE_CALLBACK", reinterpret_cast<void*>(&Close)), 0);
    for (uint32_t code : {14u, 17u}) {
        gClosedWith = 12345;
        data_->stateFlags = 0;
        EXPECT_EQ(Send(code), 0);
        EXPECT_NE(data_->stateFlags.load() & FM_STATE_STOP, 0u);
        EXPECT_EQ(data_->modeCancel.load(), 1);
        EXPECT_EQ(gClosedWith, 0);
    }
}

TEST_F(CommandTest, NamesAsListedWithTheirTabs)
{
    EXPECT_STREQ(VlAgpsGetCommandName(17), "VL_CMD_SYSTEM_SHUTDOWN\t");
    EXPECT_STREQ(VlAgpsGetCommandName(33), "VLAGPS_CMD_RESET_UE_POSITIONING_STORED_INFORMATION\t");
    EXPECT_STREQ(VlAgpsGetCommandName(38), "VL_CMD_MODE_SET");
    EXPECT_STREQ(VlAgpsGetCommandName(0), "INVALID_COMMAND_CODE");
    EXPECT_STREQ(VlAgpsGetCommandName(39), "INVALID_COMMAND_CODE");
}

TEST_F(CommandTest, IdleAndStandbyQueryNeedsBoth)
{
    data_->requestFlags = FM_REQ_STANDBY;
    EXPECT_EQ(VlAgpsIsIdleOnAndModeStandby(data_), 0);
    data_->idleOn = 1;
    EXPECT_EQ(VlAgpsIsIdleOnAndModeStandby(data_), 1);
}

}  // namespace
