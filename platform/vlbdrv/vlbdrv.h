// Stand-in of the chip's kernel driver and of the correlator chip behind it,
// for tests and the daemon on this machine: installs the device under a
// device root, records every request, decodes the RF front end's serial line,
// and lets a test inject faults. Captures come from the simulated sky.
// Includes nothing of the engine; thread-safe, as the driver is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One request as the driver received it. Register accesses (32, 33) carry
// the bus address in words[0] and the value written or read in value.
struct VlbdrvRequest {
    uint32_t command = 0;
    uint32_t words[6] = {};
    int32_t status = 0;  // the driver status put in the reply
    uint32_t value = 0;
};

enum VlbdrvFault : uint32_t {
    VLBDRV_FAULT_TIME_BASE_LOST,  // WAIT_RCV answers -61
    VLBDRV_FAULT_SAMPLE_OVERRUN,  // WAIT_RCV answers -4110
    VLBDRV_FAULT_WAIT_FAILED,     // WAIT_RCV answers -15 at once, nothing delivered
    VLBDRV_FAULT_COUNTER_ZERO,    // each latch of the tick counter reads 0
    VLBDRV_FAULT_CHIP_VERSION,    // the version register reads 0x01001A00
    VLBDRV_FAULT_RF_NO_ACK,       // the RF chip never acknowledges a word
    VLBDRV_FAULT_ALLOC_BUFF,      // ALLOC_BUFF answers -2
    VLBDRV_FAULT_MAP,             // mapping the buffer fails (ENOMEM)
    VLBDRV_FAULT_TCXO_REFUSED,    // TCXO_ENABLE answers -1
    VLBDRV_FAULT_RESET_REFUSED,   // RESET answers -1
    VLBDRV_FAULT_COUNT
};

struct VlbdrvOptions {
    std::string scenario;                       // scenario file; empty: $SKYTRACE_SKY, else the default sky
    uint64_t counterStart = uint64_t{1} << 30;  // tick counter at installation (receiver time 0)
    uint32_t sysReg6 = 0x23900100;              // the platform's chip identification
    std::string cpuRevision = "S3C2450-R1";
    // Host GPIO pins of the RF front end's line (the engine's default pins).
    uint32_t pinCs = 513, pinClk = 898, pinData = 273, pinReset = 385;
};

// What the chip decoded from its registers for the last armed capture.
struct VlbdrvChannel {
    int prn = 0;
    double codePhaseChips = 0;  // code phase of memory gate 0
    double carrierHz = 0;       // frequency the channel removes, from L1
    int migrationPeriodMs = 32767;
    int migrationOffsetMs = 0;
    int shift = 0;  // normalisation shift used
};

struct VlbdrvCapture {
    bool armed = false;
    int kind = 0;  // 0 raw, 1 strips
    uint64_t startTick = 0;
    double startRx = 0;  // receiver time of the start, s since the scenario start
    uint32_t snapBytes = 0, blockBytes = 0;
    uint32_t endBytes = 0;  // a cancel's byte count: the capture ends there (0: at snapBytes)
    int bits = 2, samplesPerMs = 1024, lengthMs = 0;
    double ticksPerMs = 16368.0;  // the chip's millisecond as programmed at the arm
    int gates = 0, spanMs = 0, timeSamples = 0;
    bool agc = false;
    int settleMs = 0;  // AGC settling between the start tick and the strip's first sample
    std::vector<VlbdrvChannel> channels;
};

// Installs the device at devicePath (the rooted "/dev/vlbdrv"; a marker file
// is created there) with a fresh chip; false when the file cannot be made or
// the scenario cannot be loaded (error says why).
bool VlbdrvInstall(const std::string& devicePath, const VlbdrvOptions& options, std::string* error);
// Removes the device and its marker file; open descriptors then fail with
// EBADF.
void VlbdrvRemove();

// The requests since the installation or the last clear. A chip installed by
// the driver's own open (the daemon's, no test to read them) keeps none.
std::vector<VlbdrvRequest> VlbdrvTrace();
void VlbdrvTraceClear();

// A fault for the next count occasions (-1: until cleared; 0 clears it).
void VlbdrvFaultSet(VlbdrvFault fault, int32_t count);
// Moves the tick counter so that it wraps past 2^45 after the given ticks.
void VlbdrvCounterNearWrap(uint64_t ticksBeforeWrap);

// The tick counter now (64 bits, unwrapped) and the receiver time of a tick.
uint64_t VlbdrvCounterNow();
double VlbdrvReceiverTime(uint64_t tick);
// The scenario's receiver clock drift (ppm) that the counter runs at.
double VlbdrvDriftPpm();
// The scenario file in use.
std::string VlbdrvScenarioPath();

VlbdrvCapture VlbdrvLastCapture();
// Blocks until a WAIT_RCV is blocked in the driver, or the time (ms) runs
// out; true when one is.
bool VlbdrvAwaitBlockedWait(uint32_t timeoutMs);

// RF front end as decoded from the serial line: each start-to-stop sequence's
// bytes, the number of reset pulses (one per stream), the bytes of the
// THIRD_PARTY write request, and RF registers written through register 87.
std::vector<std::vector<uint8_t>> VlbdrvRfSequences();
uint32_t VlbdrvRfResetPulses();
std::vector<uint8_t> VlbdrvRfControlBytes();
uint32_t VlbdrvRfRegister(uint32_t address);

// Current value of a chip register word at a bus byte address.
uint32_t VlbdrvRegisterWord(uint32_t busAddress);
bool VlbdrvTcxoOn();
bool VlbdrvPoweredUp();
