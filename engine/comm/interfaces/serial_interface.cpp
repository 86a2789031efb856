// SERIAL interface.
#include "engine/comm/interfaces/serial_interface.h"

#include <cstring>

#include "engine/comm/comm_text.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/status.h"

namespace {

constexpr uint32_t kDefaultBaud = 115200;
constexpr uint8_t kDefaultPort = 1;
constexpr uint8_t kDefaultDataBits = 8;
constexpr uint8_t kDefaultFill = ' ';

// The position in each table is the value stored in stopBits or parity, so "1.5" is 1 and "MARK"
// is 3. The order must stay that of the VL_SERIAL_ constants, and the closing nullptr ends the
// search in IndexOf.
const char* const kStopBitNames[] = {"1", "1.5", "2", nullptr};
const char* const kParityNames[] = {"NONE", "ODD", "EVEN", "MARK", "SPACE", nullptr};

// Holds because base is the first member and begins with the object head: the object pointer, the
// property context and the serial interface share one address.
VlCommSerialInterface* Self(void* p)
{
    return reinterpret_cast<VlCommSerialInterface*>(p);
}

// On the port's input thread: the bytes to the protocols, a copy to the save
// file. The lock spans both, so that a Stop waits for an input in flight
// instead of closing the copy before these bytes reach it.
int32_t InputHandler(void* context, const uint8_t* bytes, int32_t length)
{
    VlCommObject* p = static_cast<VlCommObject*>(context);
    VlCommSerialInterface* self = Self(p);
    // Tested before the casts below, where a length of -1 would turn into 4294967295.
    if (length <= 0) return VL_OK;
    VlLock(self->saveLock);
    // The protocols come first. A negative result from them skips the copy and goes back to the
    // port; a positive one is turned into VL_OK.
    const int32_t result =
        VlCommCallAttachedProtocols(p, reinterpret_cast<const char*>(bytes), static_cast<uint32_t>(length));
    if (result >= 0 && self->saveFile != nullptr) {
        VlFileWrite(bytes, 1, static_cast<uint32_t>(length), self->saveFile);
    }
    VlLockRelease(self->saveLock);
    return result < 0 ? result : VL_OK;
}

// The one place where the line settings reach the port. A baud rate, parity or name set later is
// just stored until self->port is null again and OpenPort comes back here, as after a change of
// port number.
int32_t CreatePort(VlCommSerialInterface* self)
{
    // An empty name is passed as null, which leaves the port number to pick the device.
    const char* name = self->portName[0] != '\0' ? self->portName : nullptr;
    int32_t result = VlSerialPortCreate(&self->port, self->portNumber, self->baudRate, self->dataBits, self->stopBits,
                                        self->parity, name);
    if (result >= 0) result = VlSerialPortOutputSettings(self->port, 0);
    if (result >= 0) result = VlSerialPortInputSettings(self->port, VL_COMM_SERIAL_INPUT_BUFFER);
    return result;
}

// Detaches this interface from its port (the port closes for every user).
void ClosePort(VlCommObject* p)
{
    VlCommSerialInterface* self = Self(p);
    if (self->port == nullptr) return;
    // The two flags tell how far OpenPort got, so a half-finished open is undone correctly and a
    // second call does nothing. The handler goes first, while the port is still open. The pointer
    // in self->port stays, so a later OpenPort reuses that port.
    if (self->handlerAdded != 0) VlSerialPortDataHandlerRemove(self->port, InputHandler, p);
    self->handlerAdded = 0;
    if (self->portOpen != 0) VlSerialPortClose(self->port, p);
    self->portOpen = 0;
}

// Does just the steps still missing: create, add the handler, open. On a port that is already open
// it changes nothing, which is the case in a Start after a Stop. After a failure the finished
// steps stay recorded in the flags, and the caller undoes them with ClosePort.
int32_t OpenPort(VlCommObject* p)
{
    VlCommSerialInterface* self = Self(p);
    int32_t result = VL_OK;
    if (self->port == nullptr) result = CreatePort(self);
    if (result >= 0 && self->handlerAdded == 0) {
        // Added before the open, so that the first bytes to arrive already find their handler.
        result = VlSerialPortDataHandlerAdd(self->port, InputHandler, p);
        if (result >= 0) self->handlerAdded = 1;
    }
    if (result >= 0 && self->portOpen == 0) {
        result = VlSerialPortOpen(self->port, p);
        if (result >= 0) self->portOpen = 1;
    }
    return result;
}

// Taking the lock waits for an InputHandler call in progress, and later calls find no file and
// skip the copy. With no file open it still returns VL_OK, so stopping twice is no error.
int32_t CloseSaveFile(VlCommSerialInterface* self)
{
    VlLock(self->saveLock);
    if (self->saveFile != nullptr) {
        VlFileFlush(self->saveFile);
        VlFileClose(&self->saveFile);
    }
    VlLockRelease(self->saveLock);
    return VL_OK;
}

// The port, scratch block, save file, names and the two flags are not set here, though later code
// tests them for null or zero: the object has to arrive zero-filled.
int32_t Create(VlCommObject* p, void*)
{
    // The serial host link is the host's control channel.
    p->flags.fetch_or(VL_COMM_FLAG_CONTROL);
    VlCommSerialInterface* self = Self(p);
    self->portNumber = kDefaultPort;
    self->baudRate = kDefaultBaud;
    self->dataBits = kDefaultDataBits;
    self->stopBits = VL_SERIAL_STOP_1;
    self->parity = VL_SERIAL_PARITY_NONE;
    self->fillCharacter = kDefaultFill;
    return VlLockCreate(&self->saveLock, "serial");
}

// Ends the receiver and the copy but leaves the port open with its handler in place. Bytes that
// arrive afterwards still go to the protocols and are no longer saved. ClosePort is what gives up
// the port.
int32_t Stop(VlCommObject* p)
{
    if (p == nullptr) return VL_ERR_NULL_HANDLE;
    if ((p->flags.load() & VL_COMM_FLAG_STARTED) != 0) {
        p->flags.fetch_and(~VL_COMM_FLAG_STARTED);
        VlCommReceiverStop(p);
    }
    // Outside the test of the flag, so a file is closed whether or not the interface was marked
    // started.
    return CloseSaveFile(Self(p));
}

int32_t Start(VlCommObject* p)
{
    if (p == nullptr) return VL_ERR_NULL_HANDLE;
    VlCommSerialInterface* self = Self(p);
    if ((p->flags.load() & VL_COMM_FLAG_STARTED) != 0) return VL_OK;
    // Raised before the port opens, since input can arrive on the port's thread before OpenPort
    // returns. Each failure after this point has to lower it again, which the Stop below does.
    p->flags.fetch_or(VL_COMM_FLAG_STARTED);
    const int32_t result = OpenPort(p);
    if (result < 0) {
        // ClosePort takes back the steps that OpenPort finished, then Stop lowers the flag. The
        // interface is left stopped and a later Start can try again.
        ClosePort(p);
        Stop(p);
        VlOsLogPrint(VL_OS_LOG_ERROR, "comm: serial %s: port %u \"%s\" did not open (%d)", p->name, self->portNumber,
                     self->portName, result);
        return result;
    }
    if (self->saveFileName[0] != '\0') {
        // The port is open by now, so InputHandler may be running and reading saveFile on another
        // thread.
        VlLock(self->saveLock);
        if (self->saveFile == nullptr) {
            // Append mode, so the copy goes on in the same file after a Stop and a new Start. The
            // copy is optional: Start returns the result of the port, not of this open.
            VlFileOpen(self->saveFileName, &self->saveFile, VLFILE_TYPE_BINARY, VLFILE_ACCESS_APPEND);
        }
        VlLockRelease(self->saveLock);
    }
    return result;
}

// The lock goes last, because InputHandler takes it until ClosePort has removed the handler.
// Neither the object's memory nor *pp is released or cleared here.
int32_t Destroy(VlCommObject** pp)
{
    if (pp == nullptr || *pp == nullptr) return VL_ERR_NULL_HANDLE;
    VlCommObject* p = *pp;
    VlCommSerialInterface* self = Self(p);
    Stop(p);
    ClosePort(p);
    if (self->scratch != nullptr) VlMemoryFreeEx(&self->scratch, __FILE__, __LINE__);
    return VlLockDestroy(&self->saveLock);
}

// Output shorter than the minimum is filled up at its end; anything else goes out as it is and is
// not cut. With a minimum of 82, a 30-byte sentence is copied to scratch and followed by 52 fill
// characters, while 90 bytes pass unchanged. The fill comes after the line end of the text, not
// before it.
int32_t Write(VlCommObject* p, const char* bytes, uint32_t length)
{
    if (p == nullptr || bytes == nullptr || length == 0) return VL_ERR_ARGUMENT;
    VlCommSerialInterface* self = Self(p);
    if (self->port == nullptr) return VL_ERR_FAILED;
    if (self->minimumLength > 0 && length < self->minimumLength && self->scratch != nullptr) {
        memcpy(self->scratch, bytes, length);
        memset(self->scratch + length, self->fillCharacter, self->minimumLength - length);
        return VlSerialPortWrite(self->port, reinterpret_cast<const uint8_t*>(self->scratch), self->minimumLength);
    }
    return VlSerialPortWrite(self->port, reinterpret_cast<const uint8_t*>(bytes), length);
}

// Input is not polled here: InputHandler pushes it to the protocols as it arrives.
int32_t Receive(VlCommObject*, char*, uint32_t, uint32_t*)
{
    return VL_ERR_FAILED;
}

// Serves both Connect and DisConnect, as Start already opens the port.
int32_t NoConnect(VlCommObject*)
{
    return VL_OK;
}

// Properties.
int32_t SetBaud(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    Self(c)->baudRate = v->value.u32;
    return VL_OK;
}
int32_t GetBaud(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    v->type = VL_VARIANT_U32;
    v->value.u32 = Self(c)->baudRate;
    return VL_OK;
}
// A new number leaves the old port; while started the interface moves to the
// new one at once, else at the next Start.
int32_t SetPortNumber(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    VlCommObject* p = static_cast<VlCommObject*>(c);
    VlCommSerialInterface* self = Self(c);
    // The same number is ignored just when a port exists; without one, storing it again does no
    // harm.
    if (self->port != nullptr && v->value.u8 == self->portNumber) return VL_OK;
    self->portNumber = v->value.u8;
    if (self->port == nullptr) return VL_OK;
    // Read before the move, because it decides whether the new port opens now or waits for Start.
    const bool started = (p->flags.load() & VL_COMM_FLAG_STARTED) != 0;
    // Stays up while the port is exchanged and comes down whether the new one opened or not.
    p->flags.fetch_or(VL_COMM_FLAG_SERVER);
    ClosePort(p);
    // Must be null, or OpenPort would reopen the old port instead of creating one with the new
    // number and the settings stored since.
    self->port = nullptr;
    const int32_t result = started ? OpenPort(p) : VL_OK;
    p->flags.fetch_and(~VL_COMM_FLAG_SERVER);
    return result;
}
int32_t GetPortNumber(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    v->type = VL_VARIANT_U8;
    v->value.u8 = Self(c)->portNumber;
    return VL_OK;
}
int32_t SetPortName(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    // The last argument allows cutting: a name of 45 characters is kept as its first 31.
    return VlCommTextCopy(Self(c)->portName, sizeof Self(c)->portName, v->value.text, true);
}
int32_t GetPortName(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    return VlCommTextGet(v, Self(c)->portName);
}
int32_t SetDataBits(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    Self(c)->dataBits = static_cast<uint8_t>(v->value.u32);
    return VL_OK;
}
int32_t GetDataBits(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    v->type = VL_VARIANT_U32;
    v->value.u32 = Self(c)->dataBits;
    return VL_OK;
}
// Exact, case-sensitive search: "MARK" is found, "mark" is not. Null text gives VL_ERR_NOT_FOUND
// too. An index is zero or more and errors are negative, so callers test the sign and keep the old
// setting on an error.
int32_t IndexOf(const char* const* names, const char* text)
{
    for (int32_t i = 0; text != nullptr && names[i] != nullptr; ++i) {
        if (strcmp(names[i], text) == 0) return i;
    }
    return VL_ERR_NOT_FOUND;
}
int32_t SetStopBit(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    const int32_t index = IndexOf(kStopBitNames, v->value.text);
    if (index < 0) return index;
    Self(c)->stopBits = static_cast<uint8_t>(index);
    return VL_OK;
}
int32_t GetStopBit(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    const uint8_t stop = Self(c)->stopBits;
    // A stored value beyond the table reads as "1" instead of indexing past its end.
    return VlCommTextGet(v, stop <= VL_SERIAL_STOP_2 ? kStopBitNames[stop] : kStopBitNames[0]);
}
int32_t SetParity(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    const int32_t index = IndexOf(kParityNames, v->value.text);
    if (index < 0) return index;
    Self(c)->parity = static_cast<uint8_t>(index);
    return VL_OK;
}
// The name is refused when it does not fit: the copy of the input must not
// go to a cut name.
int32_t SetSaveFile(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    return VlCommTextCopy(Self(c)->saveFileName, sizeof Self(c)->saveFileName, v->value.text, false);
}
int32_t GetSaveFile(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    return VlCommTextGet(v, Self(c)->saveFileName);
}
// The new block is allocated before anything changes, so a failed allocation leaves the old length
// and block in use together. A length of 82 takes 83 bytes; 0 takes none, frees the old block and
// turns the filling off.
int32_t SetMinimumLength(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    VlCommSerialInterface* self = Self(c);
    const uint32_t length = v->value.u32;
    char* scratch = nullptr;
    if (length > 0) {
        const int32_t allocated = VlMemoryAllocateEx(&scratch, length + 1, "serial", "tempout", __FILE__, __LINE__);
        if (allocated < 0) return allocated;
    }
    char* old = self->scratch;
    self->scratch = scratch;
    self->minimumLength = length;
    if (old != nullptr) VlMemoryFreeEx(&old, __FILE__, __LINE__);
    return VL_OK;
}
int32_t SetFill(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    // Just the first byte of the text becomes the fill character, so there has to be one.
    if (v->value.text == nullptr || v->value.text[0] == '\0') return VL_ERR_ARGUMENT;
    Self(c)->fillCharacter = static_cast<uint8_t>(v->value.text[0]);
    return VL_OK;
}

}  // namespace

// The empty entry closes the table. Entries marked write-only have no getter, and reading one
// gives VL_ERR_PROP_NO_GETTER. A value outside min and max is dropped while the set call still
// returns VL_OK.
const VlPropertyEntry gVlCommSerialProperties[] = {
    {.name = "BaudRate", .type = VL_VARIANT_U32, .getter = GetBaud, .setter = SetBaud},
    {.name = "PortNumber", .type = VL_VARIANT_U8, .getter = GetPortNumber, .setter = SetPortNumber},
    {.name = "PortName", .type = VL_VARIANT_TEXT, .getter = GetPortName, .setter = SetPortName},
    {.name = "DataBits", .type = VL_VARIANT_U32, .getter = GetDataBits, .setter = SetDataBits},
    {.name = "StopBit", .type = VL_VARIANT_TEXT, .getter = GetStopBit, .setter = SetStopBit},
    {.flags = VL_PROPERTY_WRITE_ONLY, .name = "ParityBit", .type = VL_VARIANT_TEXT, .setter = SetParity},
    {.name = "SaveFile", .type = VL_VARIANT_TEXT, .getter = GetSaveFile, .setter = SetSaveFile},
    // A scratch block of the length plus one: bounded so that it can neither wrap nor exhaust memory.
    {.flags = VL_PROPERTY_RANGE | VL_PROPERTY_WRITE_ONLY,
     .name = "OUT-MIN-LEN",
     .type = VL_VARIANT_U32,
     .setter = SetMinimumLength,
     .min = "0",
     .max = "65536"},
    {.flags = VL_PROPERTY_WRITE_ONLY, .name = "OUT-PAD-CHAR", .type = VL_VARIANT_TEXT, .setter = SetFill},
    {.name = "CONTROL", .type = VL_VARIANT_BOOL, .getter = VlCommGetControl, .setter = VlCommSetControl},
    {},
};

// objectSize has to be that of the whole serial structure, since Self casts the object to it. Send
// and HandleIncoming are null because protocols, not interfaces, supply them.
const VlCommClass VlCommInterfaceSerialObject = {
    .objectSize = sizeof(VlCommSerialInterface),
    .kind = VL_COMM_KIND_INTERFACE,
    .properties = gVlCommSerialProperties,
    .Create = Create,
    .Start = Start,
    .Stop = Stop,
    .Destroy = Destroy,
    .Send = nullptr,
    .HandleIncoming = nullptr,
    .Write = Write,
    .Receive = Receive,
    .Connect = NoConnect,
    .DisConnect = NoConnect,
};
