/*
 * Carries out the commands that reach the engine as command messages. The handler checks the
 * arguments, sends a receipt, records the command and cancels the running mode; Action then does
 * the work for the code and Epilogue adds what some starts need afterwards. Little is finished
 * here: most commands leave bits in requestFlags, along with modes and clock offsets in the engine
 * record, for other code to pick up, and some wake a thread or event. A refused command is counted
 * and logged, then answered with a status instead of a receipt. Ending the engine is counted
 * separately so that a stop can wait for it.
 */
#include "engine/core/commands.h"

#include <atomic>
#include <cstring>

#include "engine/comm/comm_messages.h"
#include "engine/comm/comm_mgr.h"
#include "engine/comm/protocols/nmea_protocol.h"
#include "engine/core/engine_messages.h"
#include "engine/core/engine_requests.h"
#include "engine/core/property_tree.h"
#include "engine/runtime/context.h"
#include "engine/runtime/event.h"
#include "engine/runtime/log.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/os/os_thread.h"
#include "engine/runtime/text.h"
#include "engine/runtime/thread.h"

// At 1, the idle commands also pass their mode state, 5 or 6, on to the NMEA protocol.
uint8_t VLAGPS_DEFAULT_HIGHT_TRACE_SENSITIVITY = 1;
// Optional hook, called by the starts and by the engine's end. While it is null, ResetQc does
// nothing.
int32_t (*gVlAgpsResetNavParamQC)(VlAgpsData* pData) = nullptr;

namespace {

// Indexed by command code, so the order is fixed and a new code needs its name at the matching
// place. Entry 0 also answers for codes out of range.
constexpr const char* kCommandNames[VLAGPS_CMD_MAX + 1] = {
    "INVALID_COMMAND_CODE",
    "VLAGPS_CMD_RESET_TO_FACTORY",
    "VLAGPS_CMD_RESET_TO_COLD_START",
    "VLAGPS_CMD_RESET_TO_WARM_START",
    "VLAGPS_CMD_RESET_TO_HOT_START",
    "VLAGPS_CMD_RESET_TO_AIDED_TRACKING",
    "VLAGPS_CMD_RESET_TO_AUTONOMOUS_TRACKING",
    "VLAGPS_CMD_RESET_TO_STANDBY",
    "VLAGPS_CMD_CHECK_MEM",
    "VL_CMD_SIMREMOTE",
    "VL_CMD_RESET_TO_HIGH_SENSITIVITY",
    "VL_CMD_RESET_TO_ULTRAHIGH_SENSITIVITY",
    "VL_CMD_SET_PROPERTY",
    "VL_CMD_GET_PROPERTY",
    "VL_CMD_SYSTEM_RESTART",
    "VL_CMD_SYSTEM_SUSPEND",
    "VL_CMD_SYSTEM_RESUME",
    "VL_CMD_SYSTEM_SHUTDOWN\t",
    "VL_CMD_INCREMENT_CLOCK_BIAS",
    "VLAGPS_CMD_CLEAR_AIDING",
    "VL_CMD_SYSTEM_GO\t",
    "VL_CMD_DECREMENT_CLOCK_BIAS",
    "VL_CMD_SIGNAL_TEST",
    "VL_CMD_RECEIVE",
    "VL_CMD_IDLE_ON",
    "VL_CMD_IDLE_OFF",
    "VL_CMD_ENABLE_XLOG",
    "VLAGPS_CMD_OLD_RESET_TO_FACTORY",
    "VLAGPS_CMD_OLD_RESET_TO_COLD_START",
    "VLAGPS_CMD_OLD_RESET_TO_WARM_START",
    "VLAGPS_CMD_OLD_RESET_TO_HOT_START",
    "VLAGPS_CMD_OLD_RESET_TO_AIDED_COLD_START",
    "VLAGPS_CMD_OLD_RESET_TO_LTE_COLD_START\t",
    "VLAGPS_CMD_RESET_UE_POSITIONING_STORED_INFORMATION\t",
    "VLAGPS_CMD_TXCO_CAL",
    "VLAGPS_CMD_FRE_SPEC_0",
    "VLAGPS_CMD_FRE_SPEC_1",
    "VLAGPS_CMD_FRE_SPEC_2",
    "VL_CMD_MODE_SET",
};

// Full starts: deletion bits, action bits, start mode, mode state, test mode.
struct FullStartRow {
    uint32_t code;
    // Raised before actionBits in a separate step, so another thread may see the deletions while
    // the actions are still to come.
    uint32_t deletionBits;
    uint32_t actionBits;
    uint32_t startMode;
    uint32_t modeState;
    // 0 leaves test mode; other values select one. While a test mode is set, SendReceipt sends
    // nothing.
    uint32_t testMode;
    const char* logText;
};
// The rows differ by a few bits. Warm start deletes 0x18, cold start adds 0x04 to that, and
// factory reset adds 0x62 more, giving 0x7E; all of them carry 0x400000. Codes 34 to 37 are cold
// starts with test modes 1 to 4. Action searches this table before its switch, so a code listed
// here never reaches a case there.
constexpr FullStartRow kFullStarts[] = {
    {.code = 1,
     .deletionBits = 0x40007E,
     .actionBits = 0x3C0680,
     .startMode = 4,
     .modeState = 4,
     .testMode = 0,
     .logText = "++++ Factory Reset +++++\r\n"},
    {.code = 2,
     .deletionBits = 0x40001C,
     .actionBits = 0x2C0680,
     .startMode = 3,
     .modeState = 3,
     .testMode = 0,
     .logText = "++++ Cold start +++++\r\n"},
    {.code = 3,
     .deletionBits = 0x400018,
     .actionBits = 0x2C0680,
     .startMode = 2,
     .modeState = 2,
     .testMode = 0,
     .logText = "++++ Warm start +++++\r\n"},
    {.code = 34,
     .deletionBits = 0x40001C,
     .actionBits = 0x2C0680,
     .startMode = 3,
     .modeState = 3,
     .testMode = 1,
     .logText = "++++ TXCO CAL +++++\r\n"},
    {.code = 35,
     .deletionBits = 0x40001C,
     .actionBits = 0x2C0680,
     .startMode = 3,
     .modeState = 3,
     .testMode = 2,
     .logText = "++++ FRE SPEC +++++\r\n"},
    {.code = 36,
     .deletionBits = 0x40001C,
     .actionBits = 0x2C0680,
     .startMode = 3,
     .modeState = 3,
     .testMode = 3,
     .logText = "++++ FRE SPEC +++++\r\n"},
    {.code = 37,
     .deletionBits = 0x40001C,
     .actionBits = 0x2C0680,
     .startMode = 3,
     .modeState = 3,
     .testMode = 4,
     .logText = "++++ FRE SPEC +++++\r\n"},
};

// Bits are added atomically and none are taken away, so requests from several commands pile up
// until they are consumed, and a bit set by another thread at the same moment is not lost.
void OrRequest(VlAgpsData* p, uint32_t bits)
{
    p->requestFlags.fetch_or(bits);
}

void ClearStartSolution(VlAgpsData* p)
{
    p->stateFlags.fetch_and(~FM_STATE_START_SOLUTION);
}

// Also clears coarseSyncByte, so a start that needs that byte has to set it after this call.
void ClearModeFields(VlAgpsData* p)
{
    p->hotStartRepeat[0] = 0;
    p->hotStartRepeat[1] = 0;
    p->coarseSyncByte = 0;
    p->initialPositionWord = 0;
}

void SetModes(VlAgpsData* p, uint32_t startMode, uint32_t modeState, uint32_t testMode)
{
    VlAgpsSetStartMode(p, startMode);
    VlAgpsSetModeState(p, modeState);
    // Leaving test mode has its own call; zero is not passed to the setter as a mode.
    if (testMode == 0) {
        VlAgpsResetTestMode(p);
    } else {
        VlAgpsSetTestMode(p, testMode);
    }
}

void ResetQc(VlAgpsData* p)
{
    if (gVlAgpsResetNavParamQC != nullptr) gVlAgpsResetNavParamQC(p);
}

void SendReceipt(VlAgpsData* p, uint32_t count)
{
    if (p->testMode != 0) return;
    VlCommandMessage receipt{};
    // The receipt is itself a command message, with the RECEIVE code and the running number of the
    // command it answers. The bundle only points at it, so it must stay alive until the send
    // returns.
    receipt.code = VLAGPS_CMD_RECEIVE;
    receipt.value = count;
    VlCommMessageBundle bundle{};
    bundle.count = 1;
    bundle.messages[0].id = VL_MSG_COMMAND;
    bundle.messages[0].payload = &receipt;
    VlCommMgrSend(p->commMgr, &bundle, nullptr);
}

int32_t FullStart(VlAgpsData* p, const FullStartRow& row)
{
    VlAgpsSendStatus(p, "RCMD");
    OrRequest(p, row.deletionBits);
    // Four seconds. Written before actionBits, whose 0x400 bit is the one Epilogue raises whenever
    // it sets this uncertainty.
    VlTimeSet(&p->commandedUncertainty, 0, 4, 0);
    ClearStartSolution(p);
    OrRequest(p, row.actionBits);
    ClearModeFields(p);
    SetModes(p, row.startMode, row.modeState, row.testMode);
    ResetQc(p);
    VL_LOG(VLLOG_DEBUG1, VLLOG_SUBSYS_FM, "%s", row.logText);
    return 0;
}

int32_t HotStart(VlAgpsData* p, uint32_t code)
{
    VlAgpsSendStatus(p, "RCMD");
    AgpsTime now{};
    VlTimeSystemGet(&now);
    // Moves the system time one second ahead before the start is requested.
    VlTimeAdd(&now, 1.0);
    VlTimeSystemSet(&now, 0);
    ClearModeFields(p);
    OrRequest(p, 0x240280);
    ClearStartSolution(p);
    // Must follow ClearModeFields, which has just set this byte to zero. It is the only difference
    // between code 33 and code 4.
    if (code == 33) p->coarseSyncByte = 1;
    SetModes(p, 1, 1, 0);
    ResetQc(p);
    VL_LOG(VLLOG_DEBUG1, VLLOG_SUBSYS_FM, "++++ Hot start +++++\r\n");
    return 0;
}

// Shared by nine codes, which differ only in the bits they add. Codes 5, 6, 22 and 30 request just
// 0x240080; 29 and 31 add 0x200, giving 0x240280, the same bits as a hot start. Code 28 requests
// 0x180018 and then 0x240080 with 0x88200, together 0x3C8298.
int32_t QuickStart(VlAgpsData* p, uint32_t code)
{
    uint32_t added = 0;
    if (code == 27) {
        OrRequest(p, 0x66);
        // These modes hold while the hook runs. At the end code 27 is set to mode 1 like the
        // others.
        SetModes(p, 4, 4, 0);
        ResetQc(p);
    }
    if (code == 27 || code == 28) OrRequest(p, 0x180018);
    if (code == 27 || code == 28 || code == 32) {
        // The two-second offset is stored before the bits that go with it are raised. Of the
        // 0x88200 added here, 0x88000 is also what code 18 requests with its own offset.
        p->clockBiasOffset.week = 0;
        p->clockBiasOffset.seconds = 2;
        added |= 0x88200;
    }
    if (code == 29 || code == 31) added |= 0x200;
    ClearStartSolution(p);
    ClearModeFields(p);
    OrRequest(p, 0x240080 | added);
    SetModes(p, 1, 1, 0);
    return 0;
}

// A count and not a flag, as several threads may be ending the engine at once and the first to
// finish must not hide the others.
std::atomic<int32_t> gEnding{0};

int32_t EndEngine(VlAgpsData* p)
{
    // Counted, so the stop frees nothing this handler still reads.
    struct Counted {
        // Tied to the scope, so the count drops on each way out, including the early return when
        // the callback lookup fails.
        Counted() { gEnding.fetch_add(1, std::memory_order_acq_rel); }
        ~Counted() { gEnding.fetch_sub(1, std::memory_order_acq_rel); }
    } counted;
    if (p->modeSwitchEvent != nullptr) VlEventSignal(p->modeSwitchEvent);
    // From here on VlAgpsHandleCommandRequest answers new commands with 0 and does nothing for
    // them.
    p->stateFlags.fetch_or(FM_STATE_STOP);
    p->modeCancel = 1;
    ResetQc(p);
    // Woken only after the stop bit and the cancel flag are set, so the thread finds both when it
    // looks.
    if (p->threadFm != nullptr) VlThreadEventSignal(p->threadFm);
    // The wait has a limit and its result is not used: the close callback is still called if the
    // shutdown event does not come in time.
    if (p->shutdownEvent != nullptr) VlEventWait(p->shutdownEvent, VLAGPS_SHUTDOWN_WAIT_US);
    VlTimeSleep(1000);
    using CloseFn = void (*)(void* context, int32_t code);
    void* callback = nullptr;
    // A failed lookup becomes the command's result. An entry that is present but null counts as
    // success without a call.
    const int32_t rc = VlContextGet("CLOSE_CALLBACK", &callback);
    if (rc < 0) return rc;
    if (callback != nullptr) reinterpret_cast<CloseFn>(callback)(nullptr, 0);
    return rc;
}

int32_t IdleOn(VlAgpsData* p)
{
    VlAgpsSetModeState(p, 5);
    if (VLAGPS_DEFAULT_HIGHT_TRACE_SENSITIVITY == 1) VlCommNmeaStartModeSet(5);
    // Counts each command received, including those that find idle already requested or are
    // skipped below.
    p->idleOnCommands.fetch_add(1);
    if (p->idleRequested != 0) return 0;
    // The skip works once: this command uses it up and requests nothing, and the next one goes
    // through.
    if (p->idleSkip != 0) {
        p->idleSkip = 0;
        return 0;
    }
    // Set before the signal, so the woken thread sees the request.
    p->idleRequested = 1;
    if (p->threadDpms != nullptr) VlThreadEventSignal(p->threadDpms);
    return 0;
}

int32_t IdleOff(VlAgpsData* p)
{
    VlAgpsSetModeState(p, 6);
    if (VLAGPS_DEFAULT_HIGHT_TRACE_SENSITIVITY == 1) VlCommNmeaStartModeSet(6);
    p->idleOffCommands.fetch_add(1);
    // The thread is woken only when there is a request to take back; a second idle-off just sets
    // the mode state again.
    if (p->idleRequested != 0) {
        p->idleRequested = 0;
        if (p->threadDpms != nullptr) VlThreadEventSignal(p->threadDpms);
    }
    return 0;
}

int32_t Action(VlAgpsData* p, const VlCommandMessage* c)
{
    const uint32_t code = c->code;
    for (const FullStartRow& row : kFullStarts) {
        if (row.code == code) return FullStart(p, row);
    }
    switch (code) {
        case 4:
        case 33:
            return HotStart(p, code);
        case 5:
        case 6:
        case 22:
        case 27:
        case 28:
        case 29:
        case 30:
        case 31:
        case 32:
            return QuickStart(p, code);
        case 7:
            // With standby already requested, only the job owner bit is raised and -3 tells the
            // caller that nothing new was started.
            if ((p->requestFlags.load() & FM_REQ_STANDBY) != 0) {
                OrRequest(p, FM_REQ_JOBS_OWNER_NONE);
                return -3;
            }
            OrRequest(p, 0x200081);
            return 0;
        case 10:
            p->sensitivity = 1;
            OrRequest(p, 0x2000);
            return 0;
        case 11:
            p->sensitivity = 0;
            OrRequest(p, 0x4000);
            return 0;
        case 12: {
            VlVariant v{};
            v.type = VL_VARIANT_TEXT;
            // Only the presence of a text matters; its contents are not read.
            v.value.text = c->text != nullptr ? "VEHICLE" : "PEDESTRIAN";
            return VlApiGpsPropertySet(p, "CONFIG/NAV/STATIC-NAV-PLATFORM-TYPE", &v);
        }
        case 14:
        case 17:
            return EndEngine(p);
        case 15:
        case 16:
            OrRequest(p, 0x10);
            return 0;
        case 18:
            // The time was range-checked by ArgumentFault before Action ran. It is stored before
            // the bits are raised, so whoever sees them finds the new offset.
            p->clockBiasOffset = c->time;
            OrRequest(p, 0x288000);
            return 0;
        case 21:
            p->clockBiasOffset = c->time;
            // The offset is positive here too. The direction lies in the bits: 0x10000 here where
            // code 18 has 0x8000, the rest being equal.
            OrRequest(p, 0x290000);
            return 0;
        case 19:
            // The argument is used directly as request bits, so this relies on ArgumentFault
            // having refused negative values and bits outside kClearAidingBits.
            OrRequest(p, static_cast<uint32_t>(c->argument));
            return 0;
        case 20:
            OrRequest(p, 0x40000);
            // Recorded here because the handler leaves code 20 out of its own bookkeeping, which
            // would also cancel the running mode.
            p->lastCommand = 20;
            if (p->modeSwitchEvent != nullptr) VlEventSignal(p->modeSwitchEvent);
            ClearModeFields(p);
            OrRequest(p, FM_REQ_JOBS_OWNER_NONE);
            ClearStartSolution(p);
            return 0;
        case 24:
            return IdleOn(p);
        case 25:
            return IdleOff(p);
        case 38:
            VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_FM, "ZDEBUG set mode is received,mode=%d,periodic=%d,min_interval=%d",
                   static_cast<int>(c->value), static_cast<int>(c->argument), static_cast<int>(c->argument2));
            // Must use the same condition as ModeSetActs, since the period is range-checked only
            // when that holds. Other mode settings are logged and answered with 0.
            if ((c->value == 1 || c->value == 8) && c->argument == 0) VlCommProtocolNmeaPeriodSet(c->argument2);
            return 0;
        default:
            // Reached by codes that have neither a table row nor a case, such as 0, 8 and 13 or
            // those above the highest command. Their receipt has already been sent.
            return -1;
    }
}

// Runs after Action whatever it returned. The uncertainty is 1 ms for code 30, 10 ms for 29 and
// 31, and 4 s for 27, 28 and 32, each stored before its 0x400 bit is raised.
void Epilogue(VlAgpsData* p, uint32_t code)
{
    switch (code) {
        case 30:
            VlTimeSet(&p->commandedUncertainty, 0, 0, 1000000);
            OrRequest(p, 0x400);
            break;
        case 29:
        case 31:
            VlTimeSet(&p->commandedUncertainty, 0, 0, 10000000);
            OrRequest(p, 0x400);
            break;
        case 27:
        case 28:
        case 32:
            VlTimeSet(&p->commandedUncertainty, 0, 4, 0);
            OrRequest(p, 0x400);
            break;
        case 22:
            OrRequest(p, FM_REQ_SIGNAL_TEST);
            break;
        default:
            break;
    }
}

// Argument ranges. CLEAR_AIDING clears aiding, nothing else: the deletions
// of a factory start (almanac, ionosphere, ephemerides, TLM, time, initial
// position, navigation bits), never the standby, test or signal-test bits.
constexpr uint32_t kClearAidingBits = 0x40007E;
// The NMEA period of MODE_SET: a rate is whole seconds, so below 1 s it is 0
// (no output at all); beyond an hour no client would see a fix.
constexpr uint32_t kModeSetPeriodMinMs = 1000;
constexpr uint32_t kModeSetPeriodMaxMs = 3600000;
// A clock-bias step: a positive offset of at most a minute (the starts' own
// steps are 1 and 2 s); beyond that it is another time, not a bias.
constexpr uint32_t kClockBiasMaxSeconds = 60;

// Shared by the range check and by ChangesNothing, so that a mode setting without effect is
// neither refused for its period nor allowed to cancel the running mode.
bool ModeSetActs(const VlCommandMessage* c)
{
    return (c->value == 1 || c->value == 8) && c->argument == 0;
}

// Why the command's arguments are refused; null when they are in range.
const char* ArgumentFault(const VlCommandMessage* c)
{
    switch (c->code) {
        case 19:
            // A mask of 0x18 passes, while 0x19 is refused because bit 0 is not a deletion. Zero
            // passes too and is treated as changing nothing.
            if (c->argument < 0 || (static_cast<uint32_t>(c->argument) & ~kClearAidingBits) != 0)
                return "argument out of range";
            return nullptr;
        case 18:
        case 21: {
            const AgpsTime& t = c->time;
            // The fields are unsigned parts of one offset, so either being above zero makes it
            // positive. Exactly 60 s passes, 60 s and 1 ns does not, and neither does an offset of
            // zero.
            const bool positive = t.seconds > 0 || t.nanoseconds > 0;
            const bool withinLimit =
                t.seconds < kClockBiasMaxSeconds || (t.seconds == kClockBiasMaxSeconds && t.nanoseconds == 0);
            if (t.week != 0 || t.nanoseconds > 999999999u || !positive || !withinLimit) return "time out of range";
            return nullptr;
        }
        case 38:
            if (ModeSetActs(c) && (c->argument2 < kModeSetPeriodMinMs || c->argument2 > kModeSetPeriodMaxMs))
                return "period out of range";
            return nullptr;
        default:
            return nullptr;
    }
}

// A command that changes nothing ends no mode and is not recorded.
bool ChangesNothing(const VlCommandMessage* c)
{
    switch (c->code) {
        case 0:
        case 8:
        case 13:
        case VLAGPS_CMD_RECEIVE:
            return true;
        case 19:
            return c->argument == 0;
        case 38:
            return !ModeSetActs(c);
        default:
            return c->code > VLAGPS_CMD_MAX;
    }
}

// The error answer: a status naming the command by its keyword.
int32_t RefuseCommand(VlAgpsData* p, const VlCommandMessage* c, const char* reason)
{
    // The keyword may end up pointing at the local number buffer, used for codes without a
    // keyword, so both live until the text has been formatted.
    const char* keyword = nullptr;
    char code[16];
    if (VlLookupGetKey(gNmeaCmdType, c->code, &keyword) < 0 || keyword == nullptr) {
        VlStringFormat(code, sizeof code, "%u", static_cast<unsigned>(c->code));
        keyword = code;
    }
    char text[VL_NMEA_REFUSAL_SIZE];
    VlStringFormat(text, sizeof text, "Command %s refused: %s", keyword, reason);
    VlOsLogPrint(VL_OS_LOG_WARN, "%s", text);
    VlAgpsSendStatus(p, text);
    return VL_ERR_RANGE;
}

// The channel a command came from: the receiver thread that delivered it
// ("STDR", "TCPR" ...), or the engine's own thread for CONFIG/MODE.
const char* ChannelName()
{
    const char* name = nullptr;
    if (VlLogThreadNameGet(VlOsThreadGetTid(), &name) < 0 || name == nullptr) return "engine";
    return name;
}

}  // namespace

// The acquire pairs with the release in Counted: a caller that reads zero also sees everything the
// finished handlers wrote before leaving.
int32_t VlAgpsCommandsEnding()
{
    return gEnding.load(std::memory_order_acquire);
}

const char* VlAgpsGetCommandName(uint32_t code)
{
    return code >= 1 && code <= VLAGPS_CMD_MAX ? kCommandNames[code] : kCommandNames[0];
}

int32_t VlAgpsHandleCommandRequest(void* context, uint32_t /*messageId*/, uint32_t /*messageClass*/,
                                   const void* payload)
{
    VlAgpsData* p = static_cast<VlAgpsData*>(context);
    if (p == nullptr) return -1;
    // Once the engine is stopping, a command is not counted, logged or given a receipt, and the
    // sender sees success.
    if ((p->stateFlags.load() & FM_STATE_STOP) != 0) return 0;
    const VlCommandMessage* c = static_cast<const VlCommandMessage*>(payload);
    if (c == nullptr) return -1;
    const uint32_t code = c->code;
    // Returns the number before this command, so with a counter starting at 0 the first command is
    // logged as #0 and its receipt carries 1.
    const uint32_t count = p->commandsReceived.fetch_add(1);
    VlOsLogPrint(VL_OS_LOG_ERROR, "qirnel,<== External command (%d - %s) received (#%d) channel %s\n",
                 static_cast<int>(code), VlAgpsGetCommandName(code), static_cast<int>(count), ChannelName());
    // Checked before the receipt and before any state changes, so a refused command leaves the
    // running mode and the last command alone.
    const char* fault = ArgumentFault(c);
    if (fault != nullptr) return RefuseCommand(p, c, fault);
    SendReceipt(p, count + 1);
    // These two codes are acknowledged with a receipt and have no further effect.
    if (code == 9 || code == 26) return 0;
    // Codes 20, 24 and 25 do act but must not cancel the running mode from here. For the others
    // the cancel comes before Action raises its request bits.
    if (code != 20 && code != 24 && code != 25 && !ChangesNothing(c)) {
        p->lastCommand = code;
        p->modeCancel = 1;
    }
    const int32_t rc = Action(p, c);
    Epilogue(p, code);
    return rc;
}

int32_t VlAgpsIsIdleOnAndModeStandby(VlAgpsData* pData)
{
    if (pData == nullptr) return 0;
    return (pData->requestFlags.load() & FM_REQ_STANDBY) != 0 && pData->idleOn != 0 ? 1 : 0;
}

int32_t VlAgpsHandleCommandCode(VlAgpsData* pData, uint32_t code)
{
    // All arguments are zero, so only codes that need none are useful here: 18 and 21 are refused
    // for a zero offset, and 19 and 38 change nothing.
    VlCommandMessage c{};
    c.code = code;
    return VlAgpsHandleCommandRequest(pData, VL_MSG_COMMAND, VL_MSG_CLASS_DATA, &c);
}
