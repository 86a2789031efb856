/*
 * Sends streams of words to an RF part by driving clock, data, select and reset pins in software,
 * or by handing bytes to the chip's RF control. VlSoftSerialCreate picks a table of operations
 * from the line type and the pin flag, and VlSoftSerialWrite walks the stream through that table:
 * stream start, then start, words and stop for each sequence, then stream stop. Host variants set
 * one host pin per call. Internal variants edit the pin image kept in the line and write it to
 * KIO_Cfg, so the stream start must load that image first. Negative codes are failures, and the
 * first one is the one returned.
 */
#include "engine/hardware/soft_serial.h"

#include "engine/hardware/driver_channel.h"
#include "engine/hardware/hardware.h"
#include "engine/hardware/registers.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/status.h"

namespace {

// Turns of the busy-wait, not a time: how long a pin is held depends on the processor's speed.
constexpr uint32_t kZoltaDelayLoops = 2500;
constexpr uint32_t kVlr300DelayLoops = 200000;

void Delay(uint32_t loops)
{
    // a busy-wait the optimiser keeps: each turn reads and writes memory
    volatile uint32_t turns = 0;
    while (turns < loops) turns = turns + 1;
}
void D()
{
    Delay(kZoltaDelayLoops);
}
void DL()
{
    Delay(kVlr300DelayLoops);
}

int32_t Host(VlSoftSerial* l, uint32_t pin, uint32_t level)
{
    return VlHardwareHostGpioWrite(l->pHw, pin, level);
}

int32_t HostRead(VlSoftSerial* l, uint32_t pin, uint32_t* level)
{
    return VlHardwareHostGpioRead(l->pHw, pin, level);
}

// Chip IO pins: change the line's image, then write it to KIO_Cfg.
int32_t IoSet(VlSoftSerial* l, uint32_t pin, uint32_t level)
{
    return VLB700_IoCfgSet(l->pHw, l->ioImage, pin, 1, level);
}
int32_t IoWrite(VlSoftSerial* l)
{
    return VLB700_WriteRegister(l->pHw, KIO_Cfg, l->ioImage[0], l->ioImage[1]);
}
// Makes one edge with one register write. Where pins may move together, callers use IoSet for each
// and a single IoWrite; where the order of edges matters, they use this for each pin.
int32_t IoSetWrite(VlSoftSerial* l, uint32_t pin, uint32_t level)
{
    const int32_t rc = IoSet(l, pin, level);
    return rc < 0 ? rc : IoWrite(l);
}

// Fills table entries that need no action, so that callers can call through the table without
// testing for null.
int32_t Nothing(VlSoftSerial*)
{
    return VL_OK;
}

// --- ZOLTA on host pins -------------------------------------------------------

int32_t StreamStart_Zolta_Host(VlSoftSerial* l)
{
    VlDriverGpioLogRearm();
    int32_t rc = Host(l, l->pinData, 1);
    // Pin 0 stands for no select line here, so it is left alone.
    if (rc >= 0 && l->pinCs != 0) rc = Host(l, l->pinCs, 1);
    if (rc >= 0) rc = Host(l, l->pinClk, 1);
    if (rc >= 0) rc = Host(l, l->pinReset, 1);
    // The delays run even after a failure; only the pin writes are skipped.
    D();
    if (rc >= 0) rc = Host(l, l->pinReset, 0);
    D();
    if (rc >= 0) rc = Host(l, l->pinReset, 1);
    D();
    return rc;
}

int32_t StreamStop_Zolta_Host(VlSoftSerial* l)
{
    int32_t rc = Host(l, l->pinClk, 1);
    if (rc >= 0) rc = Host(l, l->pinData, 1);
    D();
    return rc;
}

// Data falls while the clock is still high, which marks the start as on I2C; the clock then goes
// low, ready for the first bit.
int32_t SequenceStart_Zolta_Host(VlSoftSerial* l)
{
    int32_t rc = Host(l, l->pinData, 0);
    D();
    if (rc >= 0) rc = Host(l, l->pinClk, 0);
    D();
    return rc;
}

// The clock goes up before data, so that a data line still low rises while the clock is high,
// which marks the stop.
int32_t SequenceStop_Zolta_Host(VlSoftSerial* l)
{
    int32_t rc = Host(l, l->pinClk, 1);
    D();
    if (rc >= 0) rc = Host(l, l->pinData, 1);
    D();
    return rc;
}

// Data changes only while the clock is low and is held through the high pulse. The clock is left
// low for the next bit or for the acknowledge clock in WordStop.
int32_t BitWrite_Zolta_Host(VlSoftSerial* l, uint32_t bit, uint32_t index)
{
    D();
    int32_t rc = Host(l, l->pinData, bit ? 1 : 0);
    D();
    if (rc >= 0) rc = Host(l, l->pinClk, 1);
    D();
    if (rc >= 0) rc = Host(l, l->pinClk, 0);
    if (index == 7) {
        D();
        // After the eighth bit the data pin is read once before the acknowledge clock. The level
        // is dropped; only a failed read changes the result.
        uint32_t level = 0;
        if (rc >= 0) rc = HostRead(l, l->pinData, &level);
    }
    return rc;
}

// One more clock after the word's bits: the part acknowledges by holding data low while the clock
// is high. The clock is lowered before the level is judged, so a missing acknowledge still leaves
// the line ready for SequenceStop.
int32_t WordStop_Zolta_Host(VlSoftSerial* l)
{
    int32_t rc = Host(l, l->pinClk, 1);
    D();
    uint32_t ack = 0;
    if (rc >= 0) rc = HostRead(l, l->pinData, &ack);
    if (rc >= 0) rc = Host(l, l->pinClk, 0);
    D();
    if (rc >= 0 && ack != 0) return VL_ERR_RF_NO_ACK;
    return rc;
}

// --- ZOLTA on chip IO pins ------------------------------------------------------

int32_t StreamStart_Zolta_Internal(VlSoftSerial* l)
{
    uint32_t lo = 0, hi = 0;
    int32_t rc = VLB700_ReadRegister(l->pHw, KAGPSIntEn, &lo, &hi);
    // The mask clears bits 8, 22 and 23 of the enable word and keeps the rest. Bit 8 is the one
    // WordStop polls in the raw register for the acknowledge.
    if (rc >= 0) rc = VLB700_WriteRegister(l->pHw, KAGPSIntEn, lo & 0xFF3FFEFF, hi);
    // The image starts from the register's present content, so that later writes carry the other
    // pins' settings along.
    if (rc >= 0) rc = VLB700_ReadRegister(l->pHw, KIO_Cfg, &l->ioImage[0], &l->ioImage[1]);
    if (rc >= 0) rc = IoSet(l, l->pinClk, 1);
    if (rc >= 0) rc = IoSet(l, l->pinData, 1);
    if (rc >= 0) rc = IoWrite(l);
    return rc;
}

int32_t StreamStop_Zolta_Internal(VlSoftSerial* l)
{
    int32_t rc = IoSet(l, l->pinClk, 1);
    if (rc >= 0) rc = IoSet(l, l->pinData, 1);
    if (rc >= 0) rc = IoWrite(l);
    return rc;
}

int32_t SequenceStart_Zolta_Internal(VlSoftSerial* l)
{
    int32_t rc = IoSetWrite(l, l->pinData, 0);
    if (rc >= 0) rc = IoSetWrite(l, l->pinClk, 0);
    return rc;
}

int32_t SequenceStop_Zolta_Internal(VlSoftSerial* l)
{
    int32_t rc = IoSetWrite(l, l->pinClk, 1);
    if (rc >= 0) rc = IoSetWrite(l, l->pinData, 1);
    return rc;
}

int32_t BitWrite_Zolta_Internal(VlSoftSerial* l, uint32_t bit, uint32_t)
{
    int32_t rc = IoSetWrite(l, l->pinData, bit ? 1 : 0);
    if (rc >= 0) rc = IoSetWrite(l, l->pinClk, 1);
    if (rc >= 0) rc = IoSetWrite(l, l->pinClk, 0);
    return rc;
}

int32_t WordStop_Zolta_Internal(VlSoftSerial* l)
{
    int32_t rc = IoSetWrite(l, l->pinClk, 1);
    // 256 is bit 8, the same bit tested as 0x100 below. It is cleared once the clock is high, so
    // that what is read next belongs to this word. Here a set bit means acknowledged, whereas the
    // host variant looks for a low pin.
    if (rc >= 0) rc = VLB700_WriteRegister(l->pHw, KAGPSIntClr, 256, 0);
    uint32_t raw = 0, hi = 0;
    if (rc >= 0) rc = VLB700_ReadRegister(l->pHw, KAGPSRawInt, &raw, &hi);
    if (rc >= 0) rc = IoSetWrite(l, l->pinClk, 0);
    if (rc >= 0 && (raw & 0x100) == 0) return VL_ERR_RF_NO_ACK;
    return rc;
}

// --- VLR300 ---------------------------------------------------------------------

int32_t StreamStart_VLR300_Host(VlSoftSerial* l)
{
    int32_t rc = Host(l, l->pinReset, 0);
    DL();
    if (rc >= 0) rc = Host(l, l->pinReset, 1);
    return rc;
}

int32_t SequenceEdge_VLR300_Host(VlSoftSerial* l)
{
    int32_t rc = Host(l, l->pinCs, 0);
    DL();
    if (rc >= 0) rc = Host(l, l->pinClk, 0);
    DL();
    if (rc >= 0) rc = Host(l, l->pinData, 0);
    DL();
    return rc;
}

// A failed register read ends the sequence before any pin has moved.
int32_t SequenceStart_VLR300_Host(VlSoftSerial* l)
{
    const int32_t rc = VLB700_ReadRegister(l->pHw, KIO_Cfg, &l->ioImage[0], &l->ioImage[1]);
    return rc < 0 ? rc : SequenceEdge_VLR300_Host(l);
}

int32_t WordStart_VLR300_Host(VlSoftSerial* l)
{
    const int32_t rc = Host(l, l->pinCs, 0);
    DL();
    return rc;
}

int32_t WordStop_VLR300_Host(VlSoftSerial* l)
{
    const int32_t rc = Host(l, l->pinCs, 1);
    DL();
    return rc;
}

// The clock falls first, data changes while it is low, and the rise presents the bit. Unlike
// ZOLTA, the clock is left high between bits.
int32_t BitWrite_VLR300_Host(VlSoftSerial* l, uint32_t bit, uint32_t)
{
    int32_t rc = Host(l, l->pinClk, 0);
    DL();
    if (rc >= 0) rc = Host(l, l->pinData, bit ? 1 : 0);
    DL();
    if (rc >= 0) rc = Host(l, l->pinClk, 1);
    DL();
    return rc;
}

int32_t StreamStart_VLR300_Internal(VlSoftSerial* l)
{
    int32_t rc = VLB700_ReadRegister(l->pHw, KIO_Cfg, &l->ioImage[0], &l->ioImage[1]);
    if (rc >= 0) rc = IoSetWrite(l, l->pinReset, 0);
    // Changes the image only; the release of reset reaches the chip together with the select level
    // in the next write.
    if (rc >= 0) rc = IoSet(l, l->pinReset, 1);
    if (rc >= 0) rc = IoSetWrite(l, l->pinCs, 1);
    return rc;
}

// Serves as both start and stop of a sequence. All three levels go out in one register write, and
// select rests high until WordStart lowers it.
int32_t SequenceEdge_VLR300_Internal(VlSoftSerial* l)
{
    int32_t rc = IoSet(l, l->pinCs, 1);
    if (rc >= 0) rc = IoSet(l, l->pinClk, 1);
    if (rc >= 0) rc = IoSetWrite(l, l->pinData, 0);
    return rc;
}

int32_t WordStart_VLR300_Internal(VlSoftSerial* l)
{
    return IoSetWrite(l, l->pinCs, 0);
}
int32_t WordStop_VLR300_Internal(VlSoftSerial* l)
{
    return IoSetWrite(l, l->pinCs, 1);
}

int32_t BitWrite_VLR300_Internal(VlSoftSerial* l, uint32_t bit, uint32_t)
{
    int32_t rc = IoSetWrite(l, l->pinClk, 0);
    if (rc >= 0) rc = IoSetWrite(l, l->pinData, bit ? 1 : 0);
    if (rc >= 0) rc = IoSetWrite(l, l->pinClk, 1);
    return rc;
}

// --- words ------------------------------------------------------------------------

int32_t WordWrite_VorLane(VlSoftSerial* l, uint32_t word, uint32_t width, uint32_t bitOrder)
{
    int32_t rc = l->pOps->WordStart(l);
    if (rc >= 0 && width > 0) {
        // Order 0 sends the highest bit first, any other order the lowest. Word 6 at width 3 goes
        // out as 1, 1, 0 with order 0 and as 0, 1, 1 otherwise. The width must not exceed 32, the
        // size of the mask.
        uint32_t mask = bitOrder == 0 ? 1u << (width - 1) : 1u;
        for (uint32_t i = 0; i < width && rc >= 0; ++i) {
            rc = l->pOps->BitWrite(l, (word & mask) != 0 ? 1 : 0, i);
            mask = bitOrder == 0 ? mask >> 1 : mask << 1;
        }
    }
    // Runs even after a failed bit, so that the word is closed on the pins; the earlier error
    // still wins.
    const int32_t stop = l->pOps->WordStop(l);
    return rc < 0 ? rc : stop;
}

int32_t NoBit(VlSoftSerial*, uint32_t, uint32_t)
{
    return VL_OK;
}

// Whole bytes of the word, low byte first: a width of 8 is one byte.
int32_t WordWrite_3rdParty(VlSoftSerial* l, uint32_t word, uint32_t width, uint32_t)
{
    // Rounds up: a width of 12 gives 2 bytes, so 0x1234 goes out as 0x34, then 0x12. The bit order
    // plays no part.
    const uint32_t bytes = (width + 7) / 8;
    for (uint32_t i = 0; i < bytes && i < 4; ++i) {
        const int32_t rc = VLB700_WriteRFControl(l->pHw, word >> (8 * i) & 0xFF);
        if (rc < 0) return rc;
    }
    return VL_OK;
}

}  // namespace

const VlSoftSerialOps gZoltaHost = {
    .StreamStart = StreamStart_Zolta_Host,
    .StreamStop = StreamStop_Zolta_Host,
    .SequenceStart = SequenceStart_Zolta_Host,
    .SequenceStop = SequenceStop_Zolta_Host,
    .WordStart = Nothing,
    .WordStop = WordStop_Zolta_Host,
    .BitWrite = BitWrite_Zolta_Host,
    .WordWrite = WordWrite_VorLane,
};

const VlSoftSerialOps gZoltaInternal = {
    .StreamStart = StreamStart_Zolta_Internal,
    .StreamStop = StreamStop_Zolta_Internal,
    .SequenceStart = SequenceStart_Zolta_Internal,
    .SequenceStop = SequenceStop_Zolta_Internal,
    .WordStart = Nothing,
    .WordStop = WordStop_Zolta_Internal,
    .BitWrite = BitWrite_Zolta_Internal,
    .WordWrite = WordWrite_VorLane,
};

const VlSoftSerialOps gVLR300Host = {
    .StreamStart = StreamStart_VLR300_Host,
    .StreamStop = Nothing,
    .SequenceStart = SequenceStart_VLR300_Host,
    .SequenceStop = SequenceEdge_VLR300_Host,
    .WordStart = WordStart_VLR300_Host,
    .WordStop = WordStop_VLR300_Host,
    .BitWrite = BitWrite_VLR300_Host,
    .WordWrite = WordWrite_VorLane,
};

const VlSoftSerialOps gVLR300Internal = {
    .StreamStart = StreamStart_VLR300_Internal,
    .StreamStop = Nothing,
    .SequenceStart = SequenceEdge_VLR300_Internal,
    .SequenceStop = SequenceEdge_VLR300_Internal,
    .WordStart = WordStart_VLR300_Internal,
    .WordStop = WordStop_VLR300_Internal,
    .BitWrite = BitWrite_VLR300_Internal,
    .WordWrite = WordWrite_VorLane,
};

// Only WordWrite acts: the bytes go through the RF control register call, and the line's pins are
// not used.
const VlSoftSerialOps gTHIRD_PARTYInternal = {
    .StreamStart = Nothing,
    .StreamStop = Nothing,
    .SequenceStart = Nothing,
    .SequenceStop = Nothing,
    .WordStart = Nothing,
    .WordStop = Nothing,
    .BitWrite = NoBit,
    .WordWrite = WordWrite_3rdParty,
};

// On success the caller owns the line and gives it back through VlSoftSerialDestroy. An unknown
// type is not an error: the line is made without a table, and writes to it succeed without
// sending.
int32_t VlSoftSerialCreate(VlSoftSerial** ppLine, VlHardware* pHw, uint32_t type, uint32_t cs, uint32_t clk,
                           uint32_t data, uint32_t reset)
{
    if (ppLine == nullptr || pHw == nullptr) return VL_ERR_ARGUMENT;
    VlSoftSerial* l = nullptr;
    const int32_t rc = VlMemoryAllocateEx(&l, sizeof(VlSoftSerial), "Global", "softserial", __FILE__, __LINE__);
    if (rc < 0) return rc;
    *l = VlSoftSerial{};
    l->type = type;
    l->pHw = pHw;
    // The flag is stripped so that the operations work with bare pin numbers.
    l->pinCs = cs & ~VL_HW_PIN_CHIP_IO;
    l->pinClk = clk & ~VL_HW_PIN_CHIP_IO;
    l->pinData = data & ~VL_HW_PIN_CHIP_IO;
    l->pinReset = reset & ~VL_HW_PIN_CHIP_IO;
    // The select pin's flag alone decides for the whole line. A line on chip IO pins must carry it
    // there even if it has no select pin.
    const bool internal = (cs & VL_HW_PIN_CHIP_IO) != 0;
    switch (type) {
        case 0:
            l->pOps = internal ? &gVLR300Internal : &gVLR300Host;
            break;
        case 1:
            l->pOps = internal ? &gZoltaInternal : &gZoltaHost;
            break;
        case 2:
            l->pOps = &gTHIRD_PARTYInternal;
            break;
        default:
            l->pOps = nullptr;
            break;
    }
    *ppLine = l;
    return VL_OK;
}

int32_t VlSoftSerialDestroy(VlSoftSerial** ppLine)
{
    if (ppLine == nullptr) return VL_ERR_ARGUMENT;
    if (*ppLine == nullptr) return VL_ERR_NULL_HANDLE;
    return VlMemoryFreeEx(ppLine, __FILE__, __LINE__);
}

// Word 0 of the stream is the number of sequences. Each sequence is a count that includes itself,
// count - 1 data words, and a pause in milliseconds. With {1, 3, 0xA0, 0x05, 2} the count 3 sends
// 0xA0 and 0x05, then the line pauses 2 ms, and the stream must be 5 words long. Width is the
// number of bits per data word.
int32_t VlSoftSerialWrite(VlSoftSerial* pLine, const uint32_t* pStream, uint32_t streamWords, uint32_t width,
                          uint32_t bitOrder)
{
    if (pLine == nullptr || pStream == nullptr) return VL_ERR_ARGUMENT;
    if (pLine->pOps == nullptr) return VL_OK;  // an unmanaged line sends nothing
    // The name speaks of weeks, but in this function the code means a malformed stream. An empty
    // one is refused before word 0 is read.
    if (streamWords == 0) return VL_ERR_BELOW_WEEK_ZERO;
    const VlSoftSerialOps* ops = pLine->pOps;
    int32_t rc = ops->StreamStart(pLine);
    uint32_t at = 1;
    for (uint32_t s = 0; s < pStream[0] && rc >= 0; ++s) {
        // The index is tested before the count is read. A count of 0 is refused because the count
        // includes itself, and at + count is the pause word, which must lie inside the stream too.
        // Sequences before a bad one have already been sent by then.
        if (at >= streamWords || pStream[at] == 0 || at + pStream[at] >= streamWords) {
            rc = VL_ERR_BELOW_WEEK_ZERO;  // the sequence runs past the stream
            break;
        }
        const uint32_t count = pStream[at];
        rc = ops->SequenceStart(pLine);
        if (rc >= 0) {
            for (uint32_t i = 1; i < count && rc >= 0; ++i)
                rc = ops->WordWrite(pLine, pStream[at + i], width, bitOrder);
            // Sent after a failed word as well, so that the part sees the sequence end; it is
            // skipped only when the start itself failed.
            const int32_t stop = ops->SequenceStop(pLine);
            if (rc >= 0) rc = stop;
        }
        const uint32_t delayMs = pStream[at + count];
        // The pause follows a failed sequence too. It sleeps rather than spins, and the factor
        // turns milliseconds into microseconds.
        if (delayMs > 0) VlTimeSleep(delayMs * 1000);
        at += count + 1;
    }
    // Runs on every path from StreamStart on, including its failure, to bring the pins back to
    // rest.
    const int32_t stop = ops->StreamStop(pLine);
    return rc < 0 ? rc : stop;
}

int32_t VlSoftSerialRead()
{
    return VL_OK;
}
