// Soft serial line of the RF front end: four pins and a table of line
// operations chosen by the line type and by where the pins are (host GPIOs
// through the driver, or the chip's IO configuration register), and the
// writer of a whole init stream through that table. Uses the driver channel
// and the register layer; holds its caller's thread for the whole stream.
#pragma once

#include <cstdint>

struct VlHardware;
struct VlSoftSerial;

struct VlSoftSerialOps {
    int32_t (*StreamStart)(VlSoftSerial* pLine);
    int32_t (*StreamStop)(VlSoftSerial* pLine);
    int32_t (*SequenceStart)(VlSoftSerial* pLine);
    int32_t (*SequenceStop)(VlSoftSerial* pLine);
    int32_t (*WordStart)(VlSoftSerial* pLine);
    int32_t (*WordStop)(VlSoftSerial* pLine);
    int32_t (*BitWrite)(VlSoftSerial* pLine, uint32_t bit, uint32_t index);
    int32_t (*WordWrite)(VlSoftSerial* pLine, uint32_t word, uint32_t width, uint32_t bitOrder);
};

struct VlSoftSerial {
    uint32_t type;
    const VlSoftSerialOps* pOps;
    VlHardware* pHw;
    uint32_t pinCs, pinClk, pinData, pinReset;
    uint32_t ioImage[2];
};

extern const VlSoftSerialOps gZoltaHost;
extern const VlSoftSerialOps gZoltaInternal;
extern const VlSoftSerialOps gVLR300Host;
extern const VlSoftSerialOps gVLR300Internal;
extern const VlSoftSerialOps gTHIRD_PARTYInternal;

int32_t VlSoftSerialCreate(VlSoftSerial** ppLine, VlHardware* pHw, uint32_t type, uint32_t cs, uint32_t clk,
                           uint32_t data, uint32_t reset);
int32_t VlSoftSerialDestroy(VlSoftSerial** ppLine);
// stream = [sequence count, then per sequence: c, c - 1 data words, delay ms]
// streamWords bounds the reading: a stream running past it gives -35.
int32_t VlSoftSerialWrite(VlSoftSerial* pLine, const uint32_t* pStream, uint32_t streamWords, uint32_t width,
                          uint32_t bitOrder);
int32_t VlSoftSerialRead();
