/*
 * Feeds hand-built command messages to the command handler and checks what it leaves in the engine
 * record, mainly request bits, modes, cancel byte and last stored code. Send builds one message
 * and calls the handler directly, so results can be read as soon as it returns; SendFresh first
 * resets the fields that would carry over from an earlier command. Answers and receipts are read
 * back from the recording protocol that SetUp attaches to the communication manager. The table
 * tests run all their rows on one record, so each row must be preceded by a reset.
 */
#include "engine/core/commands.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/core/core_daemon_test_support.h"
#include "engine/core/core_test_fixture.h"
#include "engine/core/flow_manager.h"
#include "engine/runtime/context.h"
#include "engine/testing/log_capture.h"

namespace {

// A command as a channel delivers it.
struct Command {
    // Label for the failure trace only; it is not part of the message sent.
    const char* what;
    uint32_t code;
    // For code 19 this is the mask of request bits; for code 38 a nonzero value marks a single
    // shot, which leaves the mode alone.
    int32_t argument;
    uint32_t value;
    // For code 38 this is the period in milliseconds.
    uint32_t argument2;
    // Used by codes 18 and 21 as the size of the clock bias; the other cases leave it zero.
    AgpsTime time;
};

class CommandTest : public VlCoreEngineTest {
protected:
    void SetUp() override
    {
        VlCoreEngineTest::SetUp();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a
        // record that failed to initialise.
        ASSERT_EQ(initResult_, 0);
        VlRecordingProtocol::Attach(data_->commMgr);
    }
    int32_t Send(uint32_t code, int32_t argument = 0, uint32_t value = 0, uint32_t argument2 = 0,
                 const char* text = nullptr, AgpsTime time = {})
    {
        // Value initialisation zeroes whatever is not assigned below, so a test depends only on
        // the arguments it names.
        VlCommandMessage c{};
        c.time = time;
        c.code = code;
        c.argument = argument;
        c.value = value;
        c.argument2 = argument2;
        c.text = text;
        return VlAgpsHandleCommandRequest(data_, VL_MSG_COMMAND, VL_MSG_CLASS_DATA, &c);
    }
    // On a record with nothing requested, no mode ended and no command kept.
    int32_t SendFresh(const Command& c)
    {
        // Request bits pile up from one command to the next, so without this reset a case would
        // also see the bits of the case before it.
        data_->requestFlags = 0;
        data_->modeCancel = 0;
        // 39 is one above the highest command code, so finding it afterwards proves that the
        // handler stored nothing.
        data_->lastCommand = 39;
        return Send(c.code, c.argument, c.value, c.argument2, nullptr, c.time);
    }
};

// What each code leaves behind, from the command table (codes 14 and 17
// end the engine and are tested on their own).
struct CommandRow {
    uint32_t code;
    int32_t result;
    // The whole word is compared, so a surplus bit fails as surely as a missing one. The parts of
    // a row may overlap: 0x40007E | 0x3C0680 is 0x7C06FE.
    uint32_t requestFlags;
    uint32_t startMode;  // 0xFF: unchanged (the record starts at 0)
    // Not a copy of startMode: codes 24 and 25 set it to 5 and 6 while the start mode stays 0.
    uint32_t modeState;
    // Codes 34 to 37 give 1 to 4; every other row expects 0.
    uint32_t testMode;
    uint8_t modeCancel;
    uint32_t lastCommand;  // 39: not stored
};

constexpr uint32_t U = 0;  // start mode and mode state left at their initial 0

// Code 12 is not listed either, because it leaves a staged setting that has its own test. The last
// three rows take codes just below, just above and far above the valid range of 1 to 38.
const CommandRow kRows[] = {
    {1, 0, 0x40007E | 0x3C0680, 4, 4, 0, 1, 1},
    {2, 0, 0x40001C | 0x2C0680, 3, 3, 0, 1, 2},
    {3, 0, 0x400018 | 0x2C0680, 2, 2, 0, 1, 3},
    {4, 0, 0x240280, 1, 1, 0, 1, 4},
    {5, 0, 0x240080, 1, 1, 0, 1, 5},
    {6, 0, 0x240080, 1, 1, 0, 1, 6},
    {7, 0, 0x200081, U, U, 0, 1, 7},
    {8, -1, 0, U, U, 0, 0, 39},  // changes nothing: ends no mode
    {9, 0, 0, U, U, 0, 0, 39},
    {10, 0, 0x2000, U, U, 0, 1, 10},
    {11, 0, 0x4000, U, U, 0, 1, 11},
    {13, -1, 0, U, U, 0, 0, 39},
    {15, 0, 0x10, U, U, 0, 1, 15},
    {16, 0, 0x10, U, U, 0, 1, 16},
    {18, 0, 0x288000, U, U, 0, 1, 18},
    {19, 0, 0x6, U, U, 0, 1, 19},  // CLEAR_AIDING with argument 6
    {20, 0, 0x240000, U, U, 0, 0, 20},
    {21, 0, 0x290000, U, U, 0, 1, 21},
    {22, 0, 0x240080 | 0x20000, 1, 1, 0, 1, 22},
    {23, -1, 0, U, U, 0, 0, 39},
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
    {38, 0, 0, U, U, 0, 0, 39},  // mode 0: the period stays
    {0, -1, 0, U, U, 0, 0, 39},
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
        // Row 24 asks for idle, and a leftover request or skip would change how a later idle
        // command is handled.
        data_->idleRequested = 0;
        data_->idleSkip = 0;
        // Codes 18 and 21 refuse a zero time, so they get two seconds, well inside the limit of
        // one minute.
        const bool bias = row.code == 18 || row.code == 21;
        // The argument 6 of code 19 comes back unchanged as the request bits 0x6 in its row.
        const int32_t rc = Send(row.code, row.code == 19 ? 6 : 0, 0, 0, nullptr, bias ? AgpsTime{0, 2, 0} : AgpsTime{});
        EXPECT_EQ(rc, row.result);
        EXPECT_EQ(data_->requestFlags.load(), row.requestFlags);
        EXPECT_EQ(data_->startMode, row.startMode);
        EXPECT_EQ(data_->modeState, row.modeState);
        EXPECT_EQ(data_->testMode, row.testMode);
        EXPECT_EQ(data_->modeCancel.load(), row.modeCancel);
        EXPECT_EQ(data_->lastCommand, row.lastCommand);
    }
}

// Arguments outside their ranges: refused with a status naming the command,
// nothing requested, no mode ended. The edges of each range are taken.
TEST_F(CommandTest, ArgumentsOutOfRangeAreRefusedWithAnErrorAnswer)
{
    struct Case {
        Command command;
        const char* answer;  // null: taken
    };
    // Pairs sit on both sides of a limit where possible: 60 s is taken and 60 s plus 1 ns is
    // refused, 1000 ms is taken and 999 ms is refused. The mask 0x40007E is taken whole, while 0x1
    // and 0x20000 lie outside it.
    const Case cases[] = {
        {{"CLE of every bit", 19, -1, 0, 0, {}}, "Command CLE refused: argument out of range"},
        {{"CLE of the standby bit", 19, 0x1, 0, 0, {}}, "Command CLE refused: argument out of range"},
        {{"CLE of the signal test", 19, 0x20000, 0, 0, {}}, "Command CLE refused: argument out of range"},
        {{"CLE of every aiding deletion", 19, 0x40007E, 0, 0, {}}, nullptr},
        {{"BIASINC of a week", 18, 0, 0, 0, {65535, 1, 0}}, "Command BIASINC refused: time out of range"},
        {{"BIASINC of nothing", 18, 0, 0, 0, {}}, "Command BIASINC refused: time out of range"},
        {{"BIASDEC past a minute", 21, 0, 0, 0, {0, 60, 1}}, "Command BIASDEC refused: time out of range"},
        {{"BIASDEC of a minute", 21, 0, 0, 0, {0, 60, 0}}, nullptr},
        {{"BIASINC of a millisecond", 18, 0, 0, 0, {0, 0, 1000000}}, nullptr},
        {{"SETMODE of 2^32-1 ms", 38, 0, 1, 4294967295u, {}}, "Command SETMODE refused: period out of range"},
        {{"SETMODE of no period", 38, 0, 8, 0, {}}, "Command SETMODE refused: period out of range"},
        {{"SETMODE just under a second", 38, 0, 1, 999, {}}, "Command SETMODE refused: period out of range"},
        {{"SETMODE of a second", 38, 0, 1, 1000, {}}, nullptr},
        {{"SETMODE of an hour", 38, 0, 8, 3600000, {}}, nullptr},
        {{"SETMODE that does not act takes any period", 38, 1, 1, 0, {}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.what);
        VlRecordingProtocol::Clear();
        const int32_t rc = SendFresh(c.command);
        std::string statuses;
        // All texts are joined because the answer may come among other messages; the separator
        // keeps a match from spanning two of them.
        for (const auto& m : VlRecordingProtocol::Snapshot()) statuses += m.text + "|";
        if (c.answer == nullptr) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(statuses.find("refused"), std::string::npos) << statuses;
            // An accepted command may set bits and store its code, so the checks for an untouched
            // record below apply to refusals only.
            continue;
        }
        EXPECT_EQ(rc, VL_ERR_RANGE);
        EXPECT_NE(statuses.find(c.answer), std::string::npos) << statuses;
        EXPECT_EQ(data_->requestFlags.load(), 0u);
        EXPECT_EQ(data_->modeCancel.load(), 0u);
        EXPECT_EQ(data_->lastCommand, 39u);
    }
}

// A command that changes nothing ends no mode; the same command that acts does.
TEST_F(CommandTest, OnlyACommandThatChangesSomethingEndsTheMode)
{
    struct Case {
        Command command;
        uint8_t modeCancel;
    };
    const Case cases[] = {
        {{"CHECKMEM", 8, 0, 0, 0, {}}, 0},
        {{"CLE of nothing", 19, 0, 0, 0, {}}, 0},
        {{"CLE of the almanac", 19, 0x2, 0, 0, {}}, 1},
        {{"SETMODE single shot", 38, 1, 1, 2000, {}}, 0},
        {{"SETMODE of another mode", 38, 0, 2, 2000, {}}, 0},
        {{"SETMODE periodic", 38, 0, 1, 2000, {}}, 1},
        {{"hot start", 4, 0, 0, 0, {}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.what);
        // The result is ignored on purpose: code 8 answers -1 and still belongs here as a command
        // that ends no mode.
        SendFresh(c.command);
        EXPECT_EQ(data_->modeCancel.load(), c.modeCancel);
        // For these cases the code is stored exactly when the cancel byte is raised. That is no
        // general rule: code 20 is stored without ending a mode.
        EXPECT_EQ(data_->lastCommand, c.modeCancel != 0 ? c.command.code : 39u);
    }
}

TEST_F(CommandTest, FirstCommandLogsCountZeroAndItsReceiptCarriesOne)
{
    // Drops what was recorded before, so that sent[0] is the first message caused by this command.
    VlRecordingProtocol::Clear();
    EXPECT_EQ(Send(4), 0);
    const auto sent = VlRecordingProtocol::Snapshot();
    ASSERT_FALSE(sent.empty());
    // The receipt must be the first message out, ahead of any status the command causes.
    EXPECT_EQ(sent[0].id, VL_MSG_COMMAND);
    EXPECT_EQ(sent[0].code, VLAGPS_CMD_RECEIVE);
    EXPECT_EQ(sent[0].value, 1u);
    EXPECT_EQ(data_->commandsReceived.load(), 1u);
    bool rcmd = false;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    for (const auto& m : sent) rcmd = rcmd || m.text.rfind("RCMD,", 0) == 0;
    EXPECT_TRUE(rcmd);
}

// Bits are merged but the start mode is overwritten. Code 2 alone asks for 0x6C069C, which lies
// wholly inside the 0x7C06FE of code 1, so the word stays the same while the start mode goes from
// 4 to 3.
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
    // Takes away one of the two bits so that its return shows the refused second command still
    // requests it.
    data_->requestFlags &= ~FM_REQ_JOBS_OWNER_NONE;
    EXPECT_EQ(Send(7), -3);
    EXPECT_EQ(data_->requestFlags.load() & (FM_REQ_STANDBY | FM_REQ_JOBS_OWNER_NONE),
              FM_REQ_STANDBY | FM_REQ_JOBS_OWNER_NONE);
}

TEST_F(CommandTest, IdleOnTwiceOnlyCountsAndIdleSkipSwallowsOne)
{
    // The skip is used up by one idle command: the first leaves idleRequested at 0, the second
    // sets it.
    data_->idleSkip = 1;
    EXPECT_EQ(Send(24), 0);
    EXPECT_EQ(data_->idleRequested.load(), 0);
    EXPECT_EQ(data_->idleSkip.load(), 0);
    EXPECT_EQ(Send(24), 0);
    EXPECT_EQ(data_->idleRequested.load(), 1);
    EXPECT_EQ(Send(24), 0);
    // The counter includes the swallowed command and the repeated one, hence 3.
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
    // The clock is read on both sides of the call, so the difference is the one-second step plus
    // the time spent in between.
    EXPECT_GE(diff, 1.0);
    EXPECT_LT(diff, 1.5);  // the step itself plus the call's own time
    EXPECT_EQ(data_->coarseSyncByte, 1);
}

TEST_F(CommandTest, CommandsWhileStoppingAreIgnoredAndNullPayloadIsRefused)
{
    EXPECT_EQ(VlAgpsHandleCommandRequest(data_, VL_MSG_COMMAND, VL_MSG_CLASS_DATA, nullptr), -1);
    // With the stop flag up the handler returns 0, yet it neither counts the command nor requests
    // anything.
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

// Starts at a value other than the expected 0, so a callback that never runs is noticed.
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
        // The first command leaves the stop flag set, and a command that finds it set is ignored;
        // without this line the second code would do nothing.
        data_->stateFlags = 0;
        EXPECT_EQ(Send(code), 0);
        EXPECT_NE(data_->stateFlags.load() & FM_STATE_STOP, 0u);
        EXPECT_EQ(data_->modeCancel.load(), 1);
        // Checked straight after Send, so the callback must have run before the handler returned.
        EXPECT_EQ(gClosedWith, 0);
    }
}

// The trailing tab belongs to some names and not to others, and the comparison is exact, so
// trimming or adding one fails here.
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
