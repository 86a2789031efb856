// OS layer of the serial ports: the only code that touches terminal devices
// (open, termios line settings, blocking mode, polled reads, writes).
// Holds the port record that the portable layer (serial_port.h) keeps in its
// table; device paths go through the device root. Never starts threads and
// never allocates.
#pragma once

#include <atomic>
#include <cstdint>

struct VlOsLock;
struct VlThreadRecord;
struct VlCyclicBuffer;

constexpr uint32_t VL_SERIAL_NAME_MAX = 32;        // characters of a device name
constexpr uint32_t VL_SERIAL_SLOTS = 3;            // attachment slots / data handlers
constexpr uint8_t VL_SERIAL_PORT_BY_NAME = 255;    // port number of a port created by name
constexpr int32_t VL_ERR_SERIAL_NO_DEVICE = -19;   // no record, bytes or descriptor
constexpr uint32_t VL_SERIAL_READ_POLL_US = 2000;  // readiness poll: a close cancels within it

// Parity and stop-bit codes (stored; the line is always 8N1).
constexpr uint8_t VL_SERIAL_PARITY_NONE = 0;
constexpr uint8_t VL_SERIAL_PARITY_ODD = 1;
constexpr uint8_t VL_SERIAL_PARITY_EVEN = 2;
constexpr uint8_t VL_SERIAL_PARITY_MARK = 3;
constexpr uint8_t VL_SERIAL_PARITY_SPACE = 4;
constexpr uint8_t VL_SERIAL_STOP_1 = 0;
constexpr uint8_t VL_SERIAL_STOP_1_5 = 1;
constexpr uint8_t VL_SERIAL_STOP_2 = 2;

using VlSerialDataHandler = int32_t (*)(void* context, const uint8_t* bytes, int32_t length);

// One port. Fields the input and output threads share with callers are
// atomics.
struct VlSerialPort {
    char deviceName[VL_SERIAL_NAME_MAX + 1];  // also the lock's and threads' name
    std::atomic<int32_t> descriptor;          // 0 = closed
    std::atomic<uint8_t> open;                // 1 = open
    VlOsLock* lock;                           // guards opening and the settings
    uint8_t portNumber;                       // VL_SERIAL_PORT_BY_NAME: created by name
    uint32_t baud;                            // bits per second
    uint8_t dataBits;
    uint8_t parity;                             // VL_SERIAL_PARITY_*
    uint8_t stopBits;                           // VL_SERIAL_STOP_*
    std::atomic<void*> slots[VL_SERIAL_SLOTS];  // attached users / handler contexts
    VlThreadRecord* outputThread;
    VlCyclicBuffer* outputRing;
    uint32_t outputBufferSize;  // bytes; 0 = writes go straight to the device
    uint8_t* inputBuffer;       // owned by the input thread
    uint32_t inputBufferSize;   // bytes; 0 = no input thread
    std::atomic<int32_t> lastReadLength;
    VlThreadRecord* inputThread;
    std::atomic<VlSerialDataHandler> handlers[VL_SERIAL_SLOTS];
    std::atomic<uint8_t> readCancel;
};

// Speed code of a rate in bits per second; 0 when the table has none.
struct VlOsSerialSpeedRow {
    uint32_t baud;
    uint32_t code;  // the terminal interface's constant
};
extern const VlOsSerialSpeedRow gVlOsSerialSpeeds[];  // ended by a zero row
uint32_t VlOsSerialSpeedCode(uint32_t baud);

// Forms the device name from the port number: -1 for a number without one.
int32_t VlOsSerialPortCreateKeyFromPortNumber(VlSerialPort* pPort);
// Opens the device (raw, 8N1, the record's rate) and leaves it blocking:
// -3 when the device cannot be opened, -1 for a rate without speed code.
int32_t VlOsSerialPortOpen(VlSerialPort* pPort);
// Non-blocking writes until everything is out: 0, -3 on a failed write, -19
// without descriptor.
int32_t VlOsSerialPortWrite(VlSerialPort* pPort, const uint8_t* bytes, uint32_t length);
// Waits (polled every 2 ms) until the device is readable or the read is
// cancelled, then reads at most the input buffer's size; the count is the
// record's last read length (0 when cancelled). -3 on a failed wait or read.
int32_t VlOsSerialPortRead(VlSerialPort* pPort);
int32_t VlOsSerialPortCancelWait(VlSerialPort* pPort);
int32_t VlOsSerialPortReadTimeoutSet(VlSerialPort* pPort);  // -2: not on this platform
int32_t VlOsSerialPortClose(VlSerialPort* pPort);           // -19 without descriptor
// The port table's lock (not recursive; hold it briefly): creates run under it.
void VlOsSerialTableLock();
void VlOsSerialTableUnlock();
// on: clear every file status flag (reads block); off: non-blocking.
int32_t uart_setblocking(int32_t descriptor, int32_t on);
