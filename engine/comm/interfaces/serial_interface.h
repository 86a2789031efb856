// The SERIAL interface: a communication interface over one of the runtime's
// serial ports. Output is written to the port (padded to a minimum length
// when one is set); input arrives on the port's input thread and goes to the
// attached protocols, with a copy appended to an optional save file. Uses
// serial_port.h and files.h; never touches a terminal device itself.
#pragma once

#include <cstdint>

#include "engine/comm/comm_mgr.h"
#include "engine/runtime/files.h"
#include "engine/runtime/lock.h"
#include "engine/runtime/serial_port.h"

constexpr uint32_t VL_COMM_SERIAL_INPUT_BUFFER = 4096;  // bytes of the port's input buffer
constexpr uint32_t VL_COMM_SERIAL_PORT_NAME_MAX = 31;
constexpr uint32_t VL_COMM_SERIAL_SAVE_FILE_MAX = 259;

struct VlCommSerialInterface {
    VlCommInterface base;
    uint8_t portNumber;
    char portName[VL_COMM_SERIAL_PORT_NAME_MAX + 1];
    VlSerialPort* port;
    uint32_t baudRate;
    uint8_t dataBits;
    uint8_t stopBits;  // 0 "1", 1 "1.5", 2 "2"
    uint8_t parity;    // 0 to 4: NONE ODD EVEN MARK SPACE
    uint32_t minimumLength;
    uint8_t fillCharacter;
    char* scratch;  // minimumLength + 1 bytes, owner "serial", object "tempout"
    char saveFileName[VL_COMM_SERIAL_SAVE_FILE_MAX + 1];
    VlFileHandle saveFile;
    uint8_t handlerAdded;   // the input handler is in the port's table
    uint8_t portOpen;       // this interface is attached to the open port
    VlLockHandle saveLock;  // "serial": the save file and an input in flight, against Stop
};

extern const VlCommClass VlCommInterfaceSerialObject;
extern const VlPropertyEntry gVlCommSerialProperties[];
