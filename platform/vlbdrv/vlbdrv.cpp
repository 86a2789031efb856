// The driver stand-in: descriptors of the installed device, the request
// dispatch (an id-indexed table), the register file with its live registers
// (tick counter latch, version, RF indirection), the sample buffer below
// 4 GiB, capture arming and waiting in real time, and the RF front end's
// serial line decoded from the GPIO requests. Samples and strips come from
// sim/. One lock guards the chip; a wait sleeps on its condition variable so
// that a cancel from any thread ends it.
#include "platform/vlbdrv/vlbdrv.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/vlbdrv/chip_decode.h"
#include "platform/vlbdrv/vlbdrv_kernel.h"
#include "sim/scenario.h"
#include "sim/signal.h"
#include "sim/strip.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kTcxoHz = 16368000.0;
// The visible counter has 45 bits and wraps after about 24.9 days at the nominal rate. Inside this
// code ticks stay 64-bit and unwrapped; the mask is applied where the chip's registers are
// involved.
constexpr uint64_t kCounterMask = (uint64_t{1} << 45) - 1;
constexpr int kAgcSettleMs = 20;  // the chip's AGC settling time
// Upper bound on how much of the caller's buffer a request clears before its handler writes the
// reply. A shorter buffer is cleared to its own length.
constexpr uint32_t kReplyBytes = 644;
constexpr uint32_t kVersion = 0x02001B00;
constexpr uint32_t kChangedVersion = 0x01001A00;
constexpr uint32_t kRfInitDefault = 0x00000C01;  // bit 5 clear: the quantisation fix has work to do

// Driver statuses the chip answers with.
constexpr int32_t kStatusBad = -1;
constexpr int32_t kStatusBusy = -2;
constexpr int32_t kStatusTimeout = -15;
constexpr int32_t kStatusTimeLost = -61;
constexpr int32_t kStatusCancelled = -104;
constexpr int32_t kStatusOverrun = -4110;

// Bus addresses the chip gives meaning to.
constexpr uint32_t kAddrControlLo = 0x000, kAddrControlHi = 0x004;
constexpr uint32_t kAddrCyclesInMs = 0x020;
constexpr uint32_t kAddrTimerStartLo = 0x024, kAddrTimerStartHi = 0x028;
constexpr uint32_t kAddrCapturedLo = 0x038, kAddrCapturedHi = 0x03C;
constexpr uint32_t kAddrRfInit = 0x040;
constexpr uint32_t kAddrVersion = 0x044;
constexpr uint32_t kAddrNormLo = 0x050, kAddrNormHi = 0x054;
constexpr uint32_t kAddrRfCommand = 0x200, kAddrRfReadBack = 0x204;
constexpr uint32_t kAddrEnd = 0x208;

// State of the two-wire serial line as seen by the receiving end. Lines idle high. bits runs from
// 0 to 9: up to 7 a byte is being shifted in, 8 means it is complete, 9 that the acknowledge clock
// has risen. Every start condition opens a new entry in sequences.
struct RfLine {
    int clk = 1, data = 1, cs = 1, reset = 1;
    bool inSequence = false;
    int bits = 0;
    uint8_t current = 0;
    bool ackDriven = false;
    std::vector<std::vector<uint8_t>> sequences;
    uint32_t resets = 0;
};

// The whole state of the one simulated device. The helpers below that take a Chip& expect the
// caller to hold lock. The counter is not stepped by a thread: it is computed from anchorTick and
// anchorWall whenever it is read.
struct Chip {
    std::mutex lock;
    std::condition_variable changed;
    bool installed = false;
    std::string path;
    // Descriptors handed out by vlbdrv_sys_open; the other calls refuse any descriptor that is not
    // in here.
    std::set<int> fds;
    VlbdrvOptions options;
    std::string scenarioPath;
    sim::SimWorld world;
    double driftPpm = 0;

    bool tcxoOn = true;
    // The counter stood at anchorTick at the moment anchorWall. While the oscillator is off,
    // anchorTick is the frozen reading.
    uint64_t anchorTick = 0;
    Clock::time_point anchorWall;
    uint64_t originTick = 0;  // receiver time 0
    uint64_t latched = 0;

    std::map<uint32_t, uint32_t> regs;
    bool poweredUp = false, systemPower = false, initialised = false;

    int memfd = -1;
    // The chip's own mapping of the memfd. userMap is the address of the process's mapping of the
    // same memory, 0 while there is none, so what is written through one shows in the other.
    uint8_t* chipMap = nullptr;
    size_t bufferBytes = 0;
    uintptr_t userMap = 0;

    VlbdrvCapture capture;
    uint32_t userData = 0;  // where the capture starts in the process's mapping
    uint32_t delivered = 0;
    // Generation number, not a statistic: a wait remembers it on entry and ends as cancelled once
    // it differs. It must therefore keep growing, and a reinstall does not reset it.
    uint64_t cancels = 0;
    uint64_t captures = 0;
    int waiters = 0;

    // Per fault: 0 is off, a positive number is how many more times it fires, a negative number
    // keeps it on.
    std::array<int32_t, VLBDRV_FAULT_COUNT> faults{};
    // Only a chip a test installed keeps its requests: the daemon's chip runs
    // for days with nobody to read them.
    bool tracing = false;
    std::vector<VlbdrvRequest> trace;
    std::map<uint32_t, int> gpio;
    RfLine rf;
    std::vector<uint8_t> rfControl;
    std::map<uint32_t, uint32_t> rfRegs;
    uint32_t rfSelected = 0;
};

Chip& TheChip()
{
    static Chip chip;
    return chip;
}

// Ticks per real second: a drift of 1 ppm gives 16368016.368.
double TickRate(const Chip& c)
{
    return kTcxoHz * (1.0 + c.driftPpm * 1e-6);
}

// Unwrapped count, extrapolated from the anchor. With the oscillator off the anchor itself is the
// answer.
uint64_t CounterNow(const Chip& c)
{
    if (!c.tcxoOn) return c.anchorTick;
    const double s = std::chrono::duration<double>(Clock::now() - c.anchorWall).count();
    return c.anchorTick + static_cast<uint64_t>(s * TickRate(c));
}

// Moves the anchor to the present without changing the reading. This has to happen before tcxoOn
// changes: on the way off it captures the count to freeze, on the way back on it moves the wall
// time forward so that the time spent off is not counted.
void Reanchor(Chip& c)
{
    c.anchorTick = CounterNow(c);
    c.anchorWall = Clock::now();
}

// Inverse of CounterNow for a running oscillator. The subtraction is done in double, so a tick
// before the anchor gives an earlier time instead of an unsigned wrap.
Clock::time_point WallAt(const Chip& c, uint64_t tick)
{
    const double s = (static_cast<double>(tick) - static_cast<double>(c.anchorTick)) / TickRate(c);
    return c.anchorWall + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Divides by the nominal rate, not by TickRate: the receiver takes its own clock for exact, so at
// +1 ppm ten real seconds read as 10.00001 s. That difference is how the drift shows.
double ReceiverTime(const Chip& c, uint64_t tick)
{
    return (static_cast<double>(tick) - static_cast<double>(c.originTick)) / kTcxoHz;
}

// Asks for a fault and uses up one of its firings: a count of 2 hits the next two callers, -1 hits
// all until it is set again. Code that wants to look without consuming reads c.faults directly.
bool TakeFault(Chip& c, VlbdrvFault f)
{
    int32_t& n = c.faults[f];
    if (n == 0) return false;
    if (n > 0) n--;
    return true;
}

uint32_t Reg(const Chip& c, uint32_t address)
{
    auto it = c.regs.find(address);
    return it == c.regs.end() ? 0 : it->second;
}

void ResetRegisters(Chip& c)
{
    c.regs.clear();
    c.regs[kAddrRfInit] = kRfInitDefault;
}

// Also undoes a half-finished allocation, so each part is tested by itself. The size is needed by
// munmap and is cleared after it. The process's own mapping is left alone, but with userMap at 0
// nothing can be armed on it.
void ReleaseBuffer(Chip& c)
{
    if (c.chipMap != nullptr) munmap(c.chipMap, c.bufferBytes);
    if (c.memfd >= 0) close(c.memfd);
    c.chipMap = nullptr;
    c.memfd = -1;
    c.bufferBytes = 0;
    c.userMap = 0;
}

// Bumps the generation even when nothing is armed, so a wait that is generating its data with the
// lock released notices too. The notify wakes the sleeping ones.
void EndCapture(Chip& c)
{
    c.capture.armed = false;
    c.cancels++;
    c.changed.notify_all();
}

// --- RF front end's line on host pins -----------------------------------

void RfPinSet(Chip& c, uint32_t pin, int level)
{
    RfLine& l = c.rf;
    const VlbdrvOptions& o = c.options;
    if (pin == o.pinReset) {
        // Only a falling edge counts as a pulse; holding the pin low through repeated writes adds
        // nothing.
        if (l.reset == 1 && level == 0) l.resets++;
        l.reset = level;
    } else if (pin == o.pinCs) {
        l.cs = level;
    } else if (pin == o.pinData) {
        if (l.clk == 1 && l.data == 1 && level == 0) {
            // start, or a repeated start: data falls while the clock is high
            l.inSequence = true;
            l.sequences.emplace_back();
            l.bits = 0;
            l.current = 0;
            l.ackDriven = false;
        } else if (l.clk == 1 && l.inSequence && l.data == 0 && level == 1) {
            l.inSequence = false;  // stop: data rises while the clock is high
        }
        l.data = level;
    } else if (pin == o.pinClk) {
        // Data is sampled on the rising clock edge, highest bit first: 1,0,1,0,0,0,0,0 gives 0xA0.
        // The ninth rising edge belongs to the acknowledge and stores the finished byte, unless
        // the fault withholds the acknowledge.
        if (l.clk == 0 && level == 1 && l.inSequence) {
            if (l.bits < 8) {
                l.current = static_cast<uint8_t>(l.current << 1 | (l.data ? 1 : 0));
                l.bits++;
            } else if (l.bits == 8) {
                if (c.faults[VLBDRV_FAULT_RF_NO_ACK] == 0) l.sequences.back().push_back(l.current);
                l.bits = 9;
            }
        } else if (l.clk == 1 && level == 0 && l.inSequence) {
            // The acknowledge spans one clock: it is driven from the falling edge after the eighth
            // bit to the falling edge after the ninth, where the count restarts for the next byte
            // of the same sequence.
            if (l.bits == 8) l.ackDriven = true;
            if (l.bits == 9) {
                l.ackDriven = false;
                l.bits = 0;
                l.current = 0;
            }
        }
        l.clk = level;
    }
}

// During the acknowledge the receiving end owns the data line and pulls it to 0; with the fault
// set it reads 1. The fault is looked at but not used up, so repeated reads within one acknowledge
// agree. Other pins return the level last set, or 0 when never set.
int RfPinGet(Chip& c, uint32_t pin)
{
    RfLine& l = c.rf;
    if (pin == c.options.pinData) {
        if (l.ackDriven) return c.faults[VLBDRV_FAULT_RF_NO_ACK] != 0 ? 1 : 0;
        return l.data;
    }
    auto it = c.gpio.find(pin);
    return it == c.gpio.end() ? 0 : it->second;
}

// --- registers --------------------------------------------------------------

int32_t RegisterRead(Chip& c, uint32_t address, uint32_t* value)
{
    // Registers are aligned 32-bit words: 0x204 is the last one accepted, while 0x206 and 0x208
    // are refused and leave *value untouched.
    if (address % 4 != 0 || address >= kAddrEnd) return kStatusBad;
    switch (address) {
        // Both halves come from the latch and not from the running counter, so they belong to the
        // same instant however far apart the two reads are.
        case kAddrCapturedLo:
            *value = static_cast<uint32_t>(c.latched);
            break;
        case kAddrCapturedHi:
            *value = static_cast<uint32_t>(c.latched >> 32);
            break;
        case kAddrVersion:
            *value = c.faults[VLBDRV_FAULT_CHIP_VERSION] != 0 ? kChangedVersion : kVersion;
            break;
        // Returns the RF register chosen by the last 0x87 command; one never written reads 0.
        case kAddrRfReadBack:
            *value = c.rfRegs[c.rfSelected];
            break;
        default:
            *value = Reg(c, address);
            break;
    }
    return 0;
}

int32_t RegisterWrite(Chip& c, uint32_t address, uint32_t value)
{
    if (address % 4 != 0 || address >= kAddrEnd || address == kAddrVersion) return kStatusBad;
    if (address == kAddrCapturedLo) {
        // a write latches the running counter, whatever is written
        c.latched = TakeFault(c, VLBDRV_FAULT_COUNTER_ZERO) ? 0 : (CounterNow(c) & kCounterMask);
        return 0;
    }
    if (address == kAddrCapturedHi) return 0;
    if (address == kAddrRfCommand) {
        // The operation is in the top byte, the RF address in the next, the data in the low 16
        // bits: 0x07120034 stores 0x0034 at 0x12, and 0x87120000 then selects 0x12 for reading
        // back. Any other operation is merely kept as the register's value.
        const uint32_t op = value >> 24, rfAddress = (value >> 16) & 0xFF;
        if (op == 0x07) c.rfRegs[rfAddress] = value & 0xFFFF;
        if (op == 0x87) c.rfSelected = rfAddress;
    }
    c.regs[address] = value;
    return 0;
}

// --- captures ---------------------------------------------------------------

// The 45-bit start register as the 64-bit tick nearest to now.
uint64_t Unwrap(uint64_t now, uint64_t start45)
{
    // Take the upper bits from now, then correct by one span if that lands more than half a span
    // away. With now = 2^45 - 100 and start 50 the first guess is 50, far in the past, and becomes
    // 2^45 + 50, which is 150 ticks ahead.
    uint64_t t = (now & ~kCounterMask) | start45;
    const uint64_t span = kCounterMask + 1;
    if (t + span / 2 < now) t += span;
    if (t > now + span / 2 && t >= span) t -= span;
    return t;
}

// Checks a capture request against the registers and makes it the current one. The words are total
// bytes, block bytes (0 for a single delivery) and, in w[3], the target address in the process's
// mapping. Everything is gathered in a local capture and stored after the last check, so a refused
// request leaves the previous capture and the registers as they were.
int32_t Arm(Chip& c, const uint32_t* w)
{
    const uint32_t snapBytes = w[0], blockBytes = w[1], address = w[3];
    if (c.chipMap == nullptr || c.userMap == 0) return kStatusBad;
    if (address < c.userMap || address - c.userMap >= c.bufferBytes) return kStatusBad;
    // The capture may start anywhere in the buffer, so the room is what lies beyond its start.
    const size_t room = c.bufferBytes - (address - c.userMap);
    const VlbdrvControl ctl = VlbdrvDecodeControl(Reg(c, kAddrControlLo), Reg(c, kAddrControlHi));
    if (!ctl.snapEnabled) return kStatusBad;
    // With blocks the total may exceed the room, because the blocks reuse the memory as a ring; a
    // single block still has to fit.
    if (snapBytes == 0 || (blockBytes == 0 && snapBytes > room) || blockBytes > room) return kStatusBad;

    VlbdrvCapture cap;
    cap.kind = ctl.enhanced;
    cap.snapBytes = snapBytes;
    cap.blockBytes = blockBytes;
    const uint64_t now = CounterNow(c);
    const uint64_t start45 = (uint64_t{Reg(c, kAddrTimerStartHi)} << 32 | Reg(c, kAddrTimerStartLo)) & kCounterMask;
    cap.startTick = Unwrap(now, start45);
    if (cap.startTick <= now) return kStatusTimeout;  // the trigger has passed: it would never fire
    cap.startRx = ReceiverTime(c, cap.startTick);
    cap.ticksPerMs = VlbdrvTicksPerMs(Reg(c, kAddrCyclesInMs));
    if (cap.kind == 0) {
        cap.bits = ctl.singleBit ? 1 : 2;
        cap.samplesPerMs = ctl.samplesPerMs;
        if (cap.samplesPerMs != 1024) return kStatusBusy;  // only the 1.024 MHz sampling is modelled
        // At 1024 samples this is 512 bytes a millisecond for 2 bits and 256 for 1 bit. Both sizes
        // must be whole milliseconds, since times are later derived from byte counts; a block size
        // of 0 passes.
        const uint32_t perMs = static_cast<uint32_t>(cap.samplesPerMs * cap.bits / 4);
        if (snapBytes % perMs != 0 || blockBytes % perMs != 0) return kStatusBad;
        cap.lengthMs = static_cast<int>(snapBytes / perMs);
    } else if (cap.kind == 1) {
        cap.gates = ctl.gates;
        cap.spanMs = ctl.spanMs;
        cap.agc = ctl.agc;
        // The gain settles before the correlators write: the strip starts that much after the trigger.
        cap.settleMs = cap.agc ? kAgcSettleMs : 0;
        // The field can express 1 to 4 ms; 3 is not accepted.
        if (cap.spanMs == 3) return kStatusBad;
        // One time sample takes 2 bytes per gate and channel. With 7 gates and 4 channels that is
        // 56 bytes, so 5600 bytes are 100 time samples, or 200 ms at a span of 2 ms.
        const uint32_t unit = static_cast<uint32_t>(ctl.gates * ctl.channels * 2);
        if (snapBytes % unit != 0 || blockBytes % unit != 0) return kStatusBad;
        cap.timeSamples = static_cast<int>(snapBytes / unit);
        cap.lengthMs = cap.timeSamples * cap.spanMs;
        uint32_t norm[2] = {Reg(c, kAddrNormLo), Reg(c, kAddrNormHi)};
        // The gain settles on what each channel receives: its satellite's signal too.
        std::vector<sim::SimSatTruth> inView;
        if (cap.agc) inView = sim::SimTruthAt(c.world, cap.startRx, nullptr);
        for (int ch = 0; ch < ctl.channels; ++ch) {
            // The registers of a channel sit at the same offset in each bank: channel 3 uses 0x18C
            // for the code, 0x10C and 0x14C for the carrier and 0x1CC for the migration. One
            // channel whose code state matches no PRN refuses the whole capture.
            const uint32_t a = static_cast<uint32_t>(ch) * 4;
            VlbdrvChannel d;
            if (!VlbdrvDecodeGold(Reg(c, 0x180 + a), &d.prn, &d.codePhaseChips)) return kStatusBad;
            d.carrierHz = VlbdrvDecodeCarrier(Reg(c, 0x100 + a), Reg(c, 0x140 + a));
            VlbdrvDecodeMigration(Reg(c, 0x1C0 + a), &d.migrationPeriodMs, &d.migrationOffsetMs);
            d.shift = VlbdrvNormGet(norm, ch);
            if (cap.agc) {
                // A satellite that is not in view stays at 0, so the gain is set for noise alone.
                double cn0 = 0.0;
                for (const sim::SimSatTruth& t : inView) {
                    if (t.prn == d.prn) cn0 = t.cn0;
                }
                d.shift = VlbdrvAgcShift(cap.spanMs, cn0);
                VlbdrvNormSet(norm, ch, d.shift);
            }
            cap.channels.push_back(d);
        }
        // Written back so that a read of the normalisation registers returns the gains in use. It
        // waits until all channels have decoded, because a refusal above must not change
        // registers.
        if (cap.agc) {
            c.regs[kAddrNormLo] = norm[0];
            c.regs[kAddrNormHi] = norm[1];
        }
    } else {
        return kStatusBad;
    }
    cap.armed = true;
    c.capture = cap;
    c.userData = address;
    c.delivered = 0;
    // The count also goes into the noise seed, so consecutive captures differ.
    c.captures++;
    return 0;
}

// Bytes and receiver time of what one wait delivers.
struct Delivery {
    // offset is counted from the start of the capture, not from the start of the buffer. endTick
    // is the counter value at which the last of the data has been taken, and migrationMs is the
    // time from the trigger to the start of this delivery, settling included.
    uint32_t offset = 0, bytes = 0;
    uint64_t endTick = 0;
    double startRx = 0;
    int ms = 0, timeSamples = 0, migrationMs = 0;
};

// The bytes the capture delivers: all it was armed for, or up to a cut.
uint32_t CapturedBytes(const VlbdrvCapture& cap)
{
    return cap.endBytes != 0 ? std::min(cap.endBytes, cap.snapBytes) : cap.snapBytes;
}

// Works out where a block lies in memory and in time; false when the capture has no such block. It
// reads endBytes through CapturedBytes, so after a cut the same block can come out shorter, end
// earlier or no longer exist.
bool Plan(const Chip& c, uint32_t block, Delivery* d)
{
    const VlbdrvCapture& cap = c.capture;
    // Blocks follow each other on the chip's milliseconds, not the counter's.
    const double ticksPerMs = cap.ticksPerMs;
    const uint32_t total = CapturedBytes(cap);
    if (cap.blockBytes == 0) {
        d->bytes = total;
        // A cut shortens the time in proportion: 51200 bytes over 100 ms cut to 25600 gives 50 ms.
        // The product is taken in 64 bits because it can exceed 32.
        d->ms = static_cast<int>(static_cast<uint64_t>(cap.lengthMs) * total / std::max<uint32_t>(cap.snapBytes, 1));
        d->timeSamples = cap.spanMs > 0 && total != cap.snapBytes ? d->ms / cap.spanMs : cap.timeSamples;
        d->migrationMs = cap.settleMs;
        d->startRx = cap.startRx + d->migrationMs * ticksPerMs / kTcxoHz;
        d->endTick = cap.startTick + static_cast<uint64_t>((d->migrationMs + d->ms) * ticksPerMs);
        return true;
    }
    // Rounded up: 10000 bytes in blocks of 4096 are 3 blocks, the last of 1808 bytes.
    const uint32_t blocks = (total + cap.blockBytes - 1) / cap.blockBytes;
    if (block >= blocks) return false;
    // Whole blocks that fit from the capture's start to the end of the buffer. With room for 4,
    // block 5 goes into slot 1, over block 1.
    const uint32_t ring = static_cast<uint32_t>((c.bufferBytes - (c.userData - c.userMap)) / cap.blockBytes);
    d->bytes = std::min(cap.blockBytes, total - block * cap.blockBytes);
    d->offset = (block % ring) * cap.blockBytes;
    // The start of a block is counted in full blocks, its length from its own bytes: a short last
    // block ends early but still starts on the grid. Block 2 of 100 ms blocks with 20 ms of
    // settling starts at 220 ms.
    const int blockMs = static_cast<int>(static_cast<uint64_t>(cap.lengthMs) * cap.blockBytes / cap.snapBytes);
    const int ms = static_cast<int>(static_cast<uint64_t>(cap.lengthMs) * d->bytes / cap.snapBytes);
    d->ms = ms;
    d->timeSamples = cap.spanMs > 0 ? ms / cap.spanMs : 0;
    d->migrationMs = cap.settleMs + static_cast<int>(block) * blockMs;
    d->startRx = cap.startRx + d->migrationMs * ticksPerMs / kTcxoHz;
    d->endTick = cap.startTick + static_cast<uint64_t>((d->migrationMs + ms) * ticksPerMs);
    return true;
}

// Produces the data of one delivery from its arguments, without touching the Chip. Kind 0 makes
// raw samples, otherwise the strips of all channels.
bool Generate(const sim::SimWorld& world, const VlbdrvCapture& cap, const Delivery& d, uint64_t seed,
              std::vector<uint8_t>* out)
{
    if (cap.kind == 0) {
        sim::SimCaptureParams p;
        p.startRx = d.startRx;
        p.milliseconds = d.ms;
        p.samplesPerMs = cap.samplesPerMs;
        p.carrierOffsetHz = 0;  // the receiver drift stays in the samples
        p.seed = seed;
        return sim::SimRawCapture(world, p, cap.bits, *out, nullptr);
    }
    sim::SimStripParams p;
    p.startRx = d.startRx;
    p.timeSamples = d.timeSamples;
    p.spanMs = cap.spanMs;
    p.gates = cap.gates;
    p.seed = seed;
    for (const VlbdrvChannel& ch : cap.channels) {
        sim::SimStripChannel s;
        s.prn = ch.prn;
        s.carrierHz = ch.carrierHz;
        s.migrationPeriodMs = ch.migrationPeriodMs;
        // A later block starts where the moves of the blocks before it left the window.
        s.windowChips = VlbdrvBlockReplicaChips(ch.codePhaseChips, ch.migrationPeriodMs, ch.migrationOffsetMs,
                                                d.migrationMs, cap.ticksPerMs);
        // The migration clock is advanced by the same time that moved the window above. Changing
        // one without the other would count moves twice or lose them.
        s.migrationOffsetMs = ch.migrationOffsetMs + d.migrationMs;
        s.shift = ch.shift;
        p.channels.push_back(s);
    }
    std::string error;
    return sim::SimStrip(world, p, *out, error);
}

// Waits for one block in real time, generates it, copies it into the buffer and reports its
// address and size. The lock is held on entry and on return, but is released while sleeping and
// while generating, so other requests can change the chip in between.
int32_t Wait(Chip& c, std::unique_lock<std::mutex>& held, uint32_t timeoutMs, uint32_t block, uint8_t* reply,
             size_t length)
{
    if (TakeFault(c, VLBDRV_FAULT_TIME_BASE_LOST)) return kStatusTimeLost;
    if (TakeFault(c, VLBDRV_FAULT_SAMPLE_OVERRUN)) return kStatusOverrun;
    if (TakeFault(c, VLBDRV_FAULT_WAIT_FAILED)) return kStatusTimeout;
    // Covers a wait with nothing armed, one after the last delivery, and one after a cut capture
    // has ended.
    if (!c.capture.armed) return c.capture.endBytes != 0 ? kStatusCancelled : kStatusTimeout;
    Delivery d;
    // A block past a cut the capture was given ends as cancelled.
    if (!Plan(c, block, &d)) return c.capture.endBytes != 0 ? kStatusCancelled : kStatusBad;
    // Taken before the lock is first released, so that no cancel from here on can be missed.
    const uint64_t generation = c.cancels;
    const auto limit = Clock::now() + std::chrono::milliseconds(timeoutMs);
    c.waiters++;
    // Tells VlbdrvAwaitBlockedWait that a wait is under way.
    c.changed.notify_all();
    bool ended = false;
    bool cut = false;
    for (;;) {
        if (c.cancels != generation) break;
        // A cut given while waiting: the block ends there, or is not delivered.
        if (c.capture.endBytes != 0 && !Plan(c, block, &d)) {
            cut = true;
            break;
        }
        // Tested before the time limit, so a block that is already complete is delivered even with
        // a timeout of 0. With the oscillator off the counter stands still and a block cannot
        // complete.
        if (c.tcxoOn && CounterNow(c) >= d.endTick) {
            ended = true;
            break;
        }
        const auto now = Clock::now();
        if (now >= limit) break;
        // Sleep until slightly past the expected end, so that the counter has reached endTick when
        // the thread wakes. With the oscillator off there is no end to compute; the limit or a
        // notify ends the sleep.
        const auto end = c.tcxoOn ? std::min(limit, WallAt(c, d.endTick) + std::chrono::microseconds(100)) : limit;
        c.changed.wait_until(held, end);
    }
    c.waiters--;
    if (c.cancels != generation || cut) return kStatusCancelled;
    if (!ended) return kStatusTimeout;
    if (c.capture.blockBytes != 0) {
        // the ring has been written over when later blocks already filled it
        const uint32_t ring = static_cast<uint32_t>((c.bufferBytes - (c.userData - c.userMap)) / c.capture.blockBytes);
        Delivery later;
        // Block + ring is the next user of this slot. If it exists and has already ended, this
        // block's data is gone: with 4 slots, asking for block 1 after block 5 has ended is an
        // overrun.
        if (Plan(c, block + ring, &later) && CounterNow(c) >= later.endTick) return kStatusOverrun;
    }
    const VlbdrvCapture cap = c.capture;
    // The same scenario, capture number and block give the same noise again: seed 1, capture 1,
    // block 2 is 7919 + 131 + 2 = 8052.
    const uint64_t seed = c.world.sc.seed * 7919 + c.captures * 131 + block;
    // Generating can take long, so it runs unlocked from copies of the capture and the plan. The
    // generation and the buffer are checked again afterwards, since the capture may have been
    // cancelled or the buffer freed meanwhile.
    held.unlock();
    std::vector<uint8_t> data;
    const bool made = Generate(c.world, cap, d, seed, &data);
    held.lock();
    if (c.cancels != generation) return kStatusCancelled;
    if (!made || c.chipMap == nullptr) return kStatusBad;
    const size_t at = (c.userData - c.userMap) + d.offset;
    const size_t n = std::min<size_t>(data.size(), c.bufferBytes - at);
    std::memcpy(c.chipMap + at, data.data(), n);
    c.delivered += static_cast<uint32_t>(n);
    // The last delivery disarms the capture; a further wait then returns at once from the check at
    // the top of Wait.
    if (cap.blockBytes == 0 || c.delivered >= CapturedBytes(cap)) c.capture.armed = false;
    const uint32_t address = c.userData + d.offset;
    // The address is the one in the process's mapping, which fits the 32-bit word because that
    // mapping lies below 4 GiB.
    if (length >= 16) {
        std::memcpy(reply + 8, &address, 4);
        const uint32_t bytes = static_cast<uint32_t>(n);
        std::memcpy(reply + 12, &bytes, 4);
    }
    return 0;
}

// --- dispatch ---------------------------------------------------------------

struct Call {
    Chip& chip;
    std::unique_lock<std::mutex>& held;
    // Copied out before the reply area is cleared, since request and reply share one buffer. Words
    // beyond a short request are 0.
    uint32_t w[6];
    uint8_t* reply;
    size_t length;
    uint32_t value;
};

// A word that does not fit completely into the caller's buffer is left out without an error.
void PutWord(Call& k, size_t offset, uint32_t v)
{
    if (k.length >= offset + 4) std::memcpy(k.reply + offset, &v, 4);
}

using Handler = int32_t (*)(Call&);

int32_t OnInit(Call& k)
{
    k.chip.initialised = true;
    return 0;
}
int32_t OnStop(Call& k)
{
    k.chip.initialised = false;
    EndCapture(k.chip);
    return 0;
}
int32_t OnPrepare(Call& k)
{
    return Arm(k.chip, k.w);
}
// Clears the bus registers and ends an armed capture. The buffer, the RF registers and the counter
// are not affected. A refused reset changes nothing.
int32_t OnReset(Call& k)
{
    if (k.w[0] > 2 || TakeFault(k.chip, VLBDRV_FAULT_RESET_REFUSED)) return kStatusBad;
    ResetRegisters(k.chip);
    if (k.chip.capture.armed) EndCapture(k.chip);
    return 0;
}
int32_t OnPowerUp(Call& k)
{
    k.chip.poweredUp = true;
    return 0;
}
int32_t OnPowerDown(Call& k)
{
    k.chip.poweredUp = false;
    return 0;
}
int32_t OnStatus(Call& k)
{
    PutWord(k, 288 + 0, k.chip.poweredUp ? 1 : 0);
    PutWord(k, 288 + 4, k.chip.tcxoOn ? 1 : 0);
    // Progress in bytes over all waits of the capture, followed by the armed size, which is
    // reported as 0 for a capture in blocks.
    PutWord(k, 288 + 32, k.chip.delivered);
    PutWord(k, 288 + 36, k.chip.capture.blockBytes == 0 ? k.chip.capture.snapBytes : 0);
    return 0;
}
int32_t OnGpioSet(Call& k)
{
    k.chip.gpio[k.w[0]] = k.w[1] ? 1 : 0;
    // Every pin's level is remembered in gpio; the line decoder additionally reacts to the four
    // pins named in the options.
    RfPinSet(k.chip, k.w[0], k.w[1] ? 1 : 0);
    return 0;
}
int32_t OnGpioGet(Call& k)
{
    k.value = static_cast<uint32_t>(RfPinGet(k.chip, k.w[0]));
    PutWord(k, 20, k.value);
    return 0;
}
int32_t OnWait(Call& k)
{
    return Wait(k.chip, k.held, k.w[0], k.w[1], k.reply, k.length);
}
// A byte count below what the capture was armed for ends it there: the
// blocks up to it are still delivered, a wait for a later one ends with
// -104. Without one (or with one beyond the capture) it ends now.
int32_t OnCancel(Call& k)
{
    Chip& c = k.chip;
    VlbdrvCapture& cap = c.capture;
    const uint32_t bytes = k.w[0];
    if (cap.armed && bytes != 0 && bytes < cap.snapBytes && c.delivered < bytes) {
        // Set before Plan is called, because Plan computes the new last block's end from it.
        // Example: 5000 bytes with blocks of 4096 make block 1 the last, with 904 bytes.
        cap.endBytes = bytes;
        Delivery last;
        const uint32_t lastBlock = cap.blockBytes != 0 ? (bytes - 1) / cap.blockBytes : 0;
        // If the new end is still ahead, the capture runs on to it and sleeping waits are woken to
        // plan again. If it has already passed, the capture ends now.
        if (Plan(c, lastBlock, &last) && !(c.tcxoOn && CounterNow(c) >= last.endTick)) {
            c.changed.notify_all();
            return 0;
        }
    }
    EndCapture(c);
    return 0;
}
// One buffer at a time, backed by a memfd so that the chip and the process can map the same pages.
// A failure after the memfd exists releases it, otherwise later requests would be answered as
// busy.
int32_t OnAlloc(Call& k)
{
    Chip& c = k.chip;
    if (TakeFault(c, VLBDRV_FAULT_ALLOC_BUFF) || c.memfd >= 0) return kStatusBusy;
    if (k.w[0] == 0) return kStatusBad;
    c.memfd = memfd_create("vlbdrv-buffer", MFD_CLOEXEC);
    if (c.memfd < 0) return kStatusBusy;
    if (ftruncate(c.memfd, k.w[0]) != 0) {
        ReleaseBuffer(c);
        return kStatusBusy;
    }
    void* p = mmap(nullptr, k.w[0], PROT_READ | PROT_WRITE, MAP_SHARED, c.memfd, 0);
    if (p == MAP_FAILED) {
        ReleaseBuffer(c);
        return kStatusBusy;
    }
    c.chipMap = static_cast<uint8_t*>(p);
    c.bufferBytes = k.w[0];
    return 0;
}
int32_t OnFree(Call& k)
{
    if (k.chip.memfd < 0) return kStatusBad;
    // Cancelled before the memory goes, so a wait that is generating finds a new generation and
    // does not copy into the released mapping.
    if (k.chip.capture.armed) EndCapture(k.chip);
    ReleaseBuffer(k.chip);
    return 0;
}
// On a refused address value is still 0, and that is what the reply and the trace carry.
int32_t OnRegRead(Call& k)
{
    const int32_t rc = RegisterRead(k.chip, k.w[0], &k.value);
    PutWord(k, 220, k.value);
    return rc;
}
int32_t OnRegWrite(Call& k)
{
    k.value = k.w[1];
    return RegisterWrite(k.chip, k.w[0], k.w[1]);
}
int32_t OnCpuRevision(Call& k)
{
    const std::string& t = k.chip.options.cpuRevision;
    // The text goes in with its terminator or not at all; it is never cut short.
    if (k.length >= 224 + t.size() + 1) std::memcpy(k.reply + 224, t.c_str(), t.size() + 1);
    return 0;
}
int32_t OnResumeClear(Call&)
{
    return 0;
}
int32_t OnTcxo(Call& k)
{
    if (TakeFault(k.chip, VLBDRV_FAULT_TCXO_REFUSED)) return kStatusBad;
    // The anchor must be taken under the old oscillator state. Waits are then woken because the
    // wall time at which their block ends has changed. Only the low byte of the word decides:
    // 0x100 switches off.
    Reanchor(k.chip);
    k.chip.tcxoOn = (k.w[0] & 0xFF) != 0;
    k.chip.changed.notify_all();
    return 0;
}
int32_t OnPowerOff(Call& k)
{
    k.chip.systemPower = false;
    return 0;
}
int32_t OnPowerOn(Call& k)
{
    k.chip.systemPower = true;
    return 0;
}
int32_t OnSysReg(Call& k)
{
    k.value = k.w[0] == 6 ? k.chip.options.sysReg6 : 0;
    PutWord(k, 220, k.value);
    return 0;
}
int32_t OnRfWrite(Call& k)
{
    k.chip.rfControl.push_back(static_cast<uint8_t>(k.w[1]));
    return 0;
}

// One more than the highest command id, 80. Ids without a handler stay null in the table and are
// answered with EINVAL.
constexpr uint32_t kCommands = 81;
constexpr std::array<Handler, kCommands> MakeHandlers()
{
    std::array<Handler, kCommands> h{};
    h[1] = OnInit;
    h[2] = OnStop;
    h[4] = OnPrepare;
    h[5] = OnReset;
    h[6] = OnPowerUp;
    h[7] = OnStatus;
    h[8] = OnGpioSet;
    h[9] = OnGpioGet;
    h[28] = OnWait;
    h[29] = OnCancel;
    h[30] = OnAlloc;
    h[31] = OnFree;
    h[32] = OnRegRead;
    h[33] = OnRegWrite;
    h[34] = OnPowerDown;
    h[41] = OnCpuRevision;
    h[42] = OnResumeClear;
    h[48] = OnTcxo;
    h[64] = OnPowerOff;
    h[65] = OnPowerOn;
    h[66] = OnSysReg;
    h[80] = OnRfWrite;
    return h;
}
constexpr std::array<Handler, kCommands> kHandlers = MakeHandlers();

std::string DefaultScenario()
{
    const char* env = std::getenv("SKYTRACE_SKY");
    if (env != nullptr && *env != '\0') return env;
    return VLBDRV_DEFAULT_SKY;
}

// Replaces the chip by a fresh one; the caller holds the lock. The scenario is loaded into locals
// first, so when it cannot be used the previous chip stays as it was and false is returned, with
// the reason in error if one was passed.
bool InstallLocked(Chip& c, const std::string& devicePath, const VlbdrvOptions& options, std::string* error)
{
    std::string why;
    const std::string scenario = options.scenario.empty() ? DefaultScenario() : options.scenario;
    sim::SimScenario sc;
    sim::SimWorld world;
    if (!sim::SimScenarioLoad(scenario, sc, why)) {
        if (error) *error = scenario + ": " + why;
        return false;
    }
    // A sky that starts "now" starts on a whole second of the machine's
    // clock; the receiver's time starts with it below. Started anywhere
    // within the second, the sky would run behind the machine's clock by that
    // fraction, a different one at each start, and a daemon restarted on its
    // saved time would find the sky up to a second away from it.
    std::optional<Clock::time_point> origin;
    if (sc.startIsNow) {
        const auto now = std::chrono::system_clock::now();
        const auto second = std::chrono::ceil<std::chrono::seconds>(now);
        std::this_thread::sleep_until(second + std::chrono::milliseconds(1));
        // Carries the whole second over to the steady clock: waking 1.2 ms after it, the origin is
        // the steady time now less 1.2 ms. The extra millisecond of sleep puts the wake-up past
        // the second.
        origin = Clock::now() - std::chrono::duration_cast<Clock::duration>(std::chrono::system_clock::now() - second);
    }
    if (!sim::SimWorldMake(sc, world, why)) {
        if (error) *error = scenario + ": " + why;
        return false;
    }
    // The old chip's descriptors and buffer go first, and waits still blocked on it are cancelled.
    for (int fd : c.fds) close(fd);
    c.fds.clear();
    ReleaseBuffer(c);
    EndCapture(c);
    c.installed = true;
    c.path = devicePath;
    c.options = options;
    c.scenarioPath = scenario;
    c.world = std::move(world);
    c.driftPpm = c.world.sc.clockDriftPpm;
    c.tcxoOn = true;
    // Counter and origin start equal, so receiver time begins at 0 whatever counterStart is.
    c.anchorTick = options.counterStart;
    c.anchorWall = origin.value_or(Clock::now());  // the receiver's time 0: the sky's start
    c.originTick = options.counterStart;
    c.latched = 0;
    ResetRegisters(c);
    c.poweredUp = c.systemPower = c.initialised = false;
    c.capture = VlbdrvCapture{};
    c.delivered = 0;
    c.captures = 0;
    c.faults.fill(0);
    c.trace.clear();
    c.gpio.clear();
    c.rf = RfLine{};
    c.rfControl.clear();
    c.rfRegs.clear();
    c.rfSelected = 0;
    return true;
}

}  // namespace

// --- the system-call side -----------------------------------------------------

extern "C" int vlbdrv_sys_open(const char* path, int flags)
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> g(c.lock);
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    // A device node made under the root without a test installing the chip
    // (the daemon on this machine) gets the default chip.
    if (!c.installed && access(path, F_OK) == 0 && std::strlen(path) >= 11 &&
        std::strcmp(path + std::strlen(path) - 11, "/dev/vlbdrv") == 0) {
        if (!InstallLocked(c, path, VlbdrvOptions{}, nullptr)) {
            errno = EIO;
            return -1;
        }
        c.tracing = false;
    }
    // The path must equal the installed one character for character; another spelling of the same
    // file is not found.
    if (!c.installed || c.path != path) {
        errno = ENOENT;
        return -1;
    }
    // Opening the real file yields a descriptor number that no other open file shares. Creation
    // and truncation flags are dropped.
    const int fd = open(path, (flags & O_ACCMODE) | O_CLOEXEC);
    if (fd < 0) return -1;
    c.fds.insert(fd);
    return fd;
}

extern "C" int vlbdrv_sys_close(int fd)
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> g(c.lock);
    if (c.fds.erase(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    return close(fd);
}

// Looks the request up in the table, runs it and puts its status in the first word of the reply.
// The call itself fails only for a foreign descriptor, an unknown id or a null argument; a refusal
// by the chip still returns 0, so callers have to read the status.
extern "C" int vlbdrv_sys_ioctl(int fd, unsigned long request, void* arg, size_t argLength)
{
    Chip& c = TheChip();
    std::unique_lock<std::mutex> held(c.lock);
    if (c.fds.count(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    if (request >= kCommands || kHandlers[request] == nullptr || arg == nullptr) {
        errno = EINVAL;
        return -1;
    }
    Call k{c, held, {}, static_cast<uint8_t*>(arg), argLength, 0};
    std::memcpy(k.w, arg, std::min<size_t>(argLength, sizeof k.w));
    // the reply replaces the request block in the same buffer
    std::memset(arg, 0, std::min<size_t>(argLength, kReplyBytes));
    const int32_t status = kHandlers[request](k);
    // Written after the handler, so the first word holds the status whatever else the reply
    // contains.
    if (argLength >= 4) std::memcpy(arg, &status, 4);
    VlbdrvRequest r;
    r.command = static_cast<uint32_t>(request);
    std::memcpy(r.words, k.w, sizeof r.words);
    r.status = status;
    r.value = k.value;
    if (c.tracing) c.trace.push_back(r);
    return 0;
}

// Maps the allocated buffer into the process and remembers where. Captures are armed with a 32-bit
// address inside this mapping, so it has to exist before a capture is prepared. MAP_FIXED is
// removed because the kernel ignores MAP_32BIT next to it.
extern "C" void* vlbdrv_sys_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> g(c.lock);
    if (c.fds.count(fd) == 0) {
        errno = EBADF;
        return MAP_FAILED;
    }
    if (c.memfd < 0 || offset != 0 || length == 0 || length > c.bufferBytes || TakeFault(c, VLBDRV_FAULT_MAP)) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    // below 4 GiB, as the phone's driver maps it
    void* p = mmap(addr, length, prot, (flags & ~MAP_FIXED) | MAP_32BIT, c.memfd, 0);
    if (p != MAP_FAILED) c.userMap = reinterpret_cast<uintptr_t>(p);
    return p;
}

extern "C" int vlbdrv_sys_munmap(void* addr, size_t length)
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> g(c.lock);
    // Forgetting the address makes further captures fail until the buffer is mapped again. Other
    // addresses are simply unmapped.
    if (reinterpret_cast<uintptr_t>(addr) == c.userMap) c.userMap = 0;
    return munmap(addr, length);
}

// --- the test side ------------------------------------------------------------

bool VlbdrvInstall(const std::string& devicePath, const VlbdrvOptions& options, std::string* error)
{
    const size_t slash = devicePath.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        std::string dir = devicePath.substr(0, slash);
        // Creates each leading directory in turn: /a, /a/b, /a/b/dev. One that exists makes mkdir
        // fail, which is ignored; a real problem shows when the file is opened.
        for (size_t i = 1; i <= dir.size(); ++i) {
            if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
        }
    }
    const int fd = open(devicePath.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error) *error = devicePath + ": " + std::strerror(errno);
        return false;
    }
    close(fd);
    Chip& c = TheChip();
    std::lock_guard<std::mutex> g(c.lock);
    c.tracing = InstallLocked(c, devicePath, options, error);
    return c.tracing;
}

// Takes the device away: descriptors are closed, the buffer is released and blocked waits return
// as cancelled. The file is unlinked only while a chip is installed, so a second call does nothing
// to the file system.
void VlbdrvRemove()
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> g(c.lock);
    for (int fd : c.fds) close(fd);
    c.fds.clear();
    ReleaseBuffer(c);
    EndCapture(c);
    if (c.installed) unlink(c.path.c_str());
    c.installed = false;
    c.path.clear();
}

std::vector<VlbdrvRequest> VlbdrvTrace()
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> g(c.lock);
    return c.trace;
}

void VlbdrvTraceClear()
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> g(c.lock);
    c.trace.clear();
}

// Replaces the count instead of adding to it, so 0 switches a fault off again.
void VlbdrvFaultSet(VlbdrvFault fault, int32_t count)
{
    if (fault >= VLBDRV_FAULT_COUNT) return;
    Chip& c = TheChip();
    std::lock_guard<std::mutex> g(c.lock);
    c.faults[fault] = count;
}

void VlbdrvCounterNearWrap(uint64_t ticksBeforeWrap)
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> g(c.lock);
    Reanchor(c);
    // Filling the low 45 bits and adding 1 gives the next wrap. With the counter at 1000 and 16368
    // ticks asked for, the target is 2^45 - 16368, one nominal millisecond before it.
    const uint64_t target = (c.anchorTick | kCounterMask) - ticksBeforeWrap + 1;
    const uint64_t delta = target - c.anchorTick;
    c.anchorTick += delta;
    c.originTick += delta;  // receiver time runs on: only the counter's reading jumps
}

// The unwrapped 64-bit count, in the same terms as VlbdrvReceiverTime expects; the latch registers
// show its low 45 bits.
uint64_t VlbdrvCounterNow()
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> g(c.lock);
    return CounterNow(c);
}

double VlbdrvReceiverTime(uint64_t tick)
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> g(c.lock);
    return ReceiverTime(c, tick);
}

double VlbdrvDriftPpm()
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> g(c.lock);
    return c.driftPpm;
}

std::string VlbdrvScenarioPath()
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> g(c.lock);
    return c.scenarioPath;
}

// A copy that stays available after the capture has ended, until the next one is armed or the chip
// is reinstalled.
VlbdrvCapture VlbdrvLastCapture()
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> g(c.lock);
    return c.capture;
}

// A wait raises waiters under the lock and gives the lock up only by going to sleep, so true means
// that it really is blocked. This lets a test cancel it without guessing a delay. False after
// timeoutMs.
bool VlbdrvAwaitBlockedWait(uint32_t timeoutMs)
{
    Chip& c = TheChip();
    std::unique_lock<std::mutex> held(c.lock);
    return c.changed.wait_for(held, std::chrono::milliseconds(timeoutMs), [&] { return c.waiters > 0; });
}

// One entry per start condition, possibly empty or still in progress; a byte appears once its
// acknowledge clock has risen.
std::vector<std::vector<uint8_t>> VlbdrvRfSequences()
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> g(c.lock);
    return c.rf.sequences;
}

uint32_t VlbdrvRfResetPulses()
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> g(c.lock);
    return c.rf.resets;
}

std::vector<uint8_t> VlbdrvRfControlBytes()
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> g(c.lock);
    return c.rfControl;
}

// Looked up with find, so asking for an address that was never written gives 0 without creating
// it.
uint32_t VlbdrvRfRegister(uint32_t address)
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> g(c.lock);
    auto it = c.rfRegs.find(address);
    return it == c.rfRegs.end() ? 0 : it->second;
}

uint32_t VlbdrvRegisterWord(uint32_t busAddress)
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> g(c.lock);
    uint32_t v = 0;
    // Uses the same path as a driver request, so the latch, version and RF read-back registers
    // answer live. A refused address leaves v at 0.
    RegisterRead(c, busAddress, &v);
    return v;
}

bool VlbdrvTcxoOn()
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> g(c.lock);
    return c.tcxoOn;
}

bool VlbdrvPoweredUp()
{
    Chip& c = TheChip();
    std::lock_guard<std::mutex> g(c.lock);
    return c.poweredUp;
}
