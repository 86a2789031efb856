// The runtime's serial ports: a fixed table of four port records, each opened
// once on its terminal device and shared by up to three users, with an
// optional input thread that hands received bytes to the data handlers and
// an optional output thread that drains a ring to the device. Uses threads,
// locks, the cyclic buffer and the OS layer (os/os_serial.h); never touches
// a terminal device itself. Records are never released.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/runtime/os/os_serial.h"

constexpr uint32_t VL_SERIAL_PORTS = 4;
constexpr uint32_t VL_SERIAL_THREAD_STACK = 16384;  // bytes (not applied here)
constexpr uint32_t VL_SERIAL_THREAD_PRIORITY = 3;
constexpr uint32_t VL_SERIAL_THREAD_MAX_BASE = 8;
constexpr uint32_t VL_SERIAL_OUTPUT_CHUNK = 3072;  // bytes per device write of the drain

extern VlSerialPort gSerialPorts[VL_SERIAL_PORTS];
extern std::atomic<uint32_t> gSerialPortsCount;  // rows in use; changes under the table lock

// Finds the record with that device name (the whole name) or port number,
// else takes the next one: -1 null address, a number without device name or
// a name over 32 characters (none of which uses up a row), -34 four ports
// exist. A found record keeps its first settings. Safe from any thread.
int32_t VlSerialPortCreate(VlSerialPort** ppPort, uint8_t portNumber, uint32_t baud, uint8_t dataBits, uint8_t stopBits,
                           uint8_t parity, const char* deviceName);
// -1 while an input thread runs (its buffer keeps the size it started with).
int32_t VlSerialPortInputSettings(VlSerialPort* pPort, uint32_t inputBufferSize);
int32_t VlSerialPortOutputSettings(VlSerialPort* pPort, uint32_t outputBufferSize);
// Opens the device on first use, starts the configured threads, attaches
// user: -34 when three others are attached, -3 when the device cannot be
// opened.
int32_t VlSerialPortOpen(VlSerialPort* pPort, void* user);
// Ends the threads and closes the device for every user; detaches user.
int32_t VlSerialPortClose(VlSerialPort* pPort, void* user);
// -1 null port or length 0, -11 null bytes, -3 port not open or first byte
// 0; through the output ring when there is an output thread. Write and
// Flush take the port lock, so a concurrent Close never pulls the ring or
// the descriptor from under them.
int32_t VlSerialPortWrite(VlSerialPort* pPort, const uint8_t* bytes, uint32_t length);
int32_t VlSerialPortFlush(VlSerialPort* pPort);  // -37 when the ring is empty
constexpr int32_t VL_ERR_SERIAL_RING_EMPTY = -37;
// handler(context, bytes, length) on the input thread; -34 when full.
int32_t VlSerialPortDataHandlerAdd(VlSerialPort* pPort, VlSerialDataHandler handler, void* context);
// -9 when no slot holds exactly that pair.
int32_t VlSerialPortDataHandlerRemove(VlSerialPort* pPort, VlSerialDataHandler handler, void* context);

// Tests: forget every record (none may be open or have threads).
void VlSerialPortTableResetForTest();
