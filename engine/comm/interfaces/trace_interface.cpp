// TRACE interface.
#include "engine/comm/interfaces/trace_interface.h"

#include <cstring>

#include "engine/comm/comm_text.h"
#include "engine/comm/interfaces/file_interface.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/status.h"

namespace {

constexpr uint32_t kDefaultSleepMs = 1000;
constexpr uint32_t kPriority = 0;
constexpr uint32_t kMaxBasePriority = 6;
constexpr const char* kDefaultFileName = "NMEA";

// The cast holds only while base stays the first member of VlCommTraceInterface, so that the
// object and the interface share one address.
VlCommTraceInterface* Self(void* p)
{
    return reinterpret_cast<VlCommTraceInterface*>(p);
}

// Sets defaults only. memory, input and writeOffset are not set here although Start and Write read
// them, so the object must arrive zeroed. With the default access, Start makes the memory but runs
// no receiver.
int32_t Create(VlCommObject* p, void* context)
{
    VlCommTraceInterface* self = Self(p);
    self->sleepTime = kDefaultSleepMs;
    self->access = VLFILE_ACCESS_APPEND;
    self->memorySize = VL_COMM_TRACE_DEFAULT_SIZE;
    self->context = context;
    return VlCommTextCopy(self->fileName, sizeof self->fileName, kDefaultFileName, false);
}

// One receive step of "TRFR": up to 100 bytes of the trace input.
int32_t ReceiveStep(VlCommObject* p)
{
    VlCommTraceInterface* self = Self(p);
    char chunk[VL_COMM_TRACE_READ_CHUNK];
    const uint32_t count = self->input != nullptr ? VlFileRead(chunk, 1, sizeof chunk, self->input) : 0;
    // A missing input and a read that yields nothing end alike: the step pauses and reports VL_OK.
    if (count == 0) {
        VlThreadRecord* thread = self->base.receiverThread.load();
        // sleepTime is in ms and is scaled to microseconds: the default 1000 gives 1000000, one
        // second.
        if (thread != nullptr) VlThreadEventWait(thread, self->sleepTime * 1000u);
        return VL_OK;
    }
    // Chunks are cut by size, not at line ends, so one sentence can reach the protocols in two
    // calls.
    return VlCommCallAttachedProtocols(p, chunk, count);
}

// Makes the memory once and keeps it over Stop, so a restart goes on at the old writeOffset. Only
// "Read" access goes on to the input file and the receiver.
int32_t Start(VlCommObject* p)
{
    VlCommTraceInterface* self = Self(p);
    p->flags.fetch_or(VL_COMM_FLAG_STARTED);
    // With a size of 0 no memory is made, and Write then accepts bytes without storing them.
    if (self->memory == nullptr && self->memorySize > 0) {
        const int32_t allocated =
            VlMemoryAllocateEx(&self->memory, self->memorySize, p->name, "incoming", __FILE__, __LINE__);
        if (allocated < 0) return allocated;
    }
    if (self->access != VLFILE_ACCESS_READ) return VL_OK;
    // A handle still held from an earlier Start is used again, so a new FILE-NAME has no effect on
    // it.
    if (self->input == nullptr) VlFileOpen(self->fileName, &self->input, VLFILE_TYPE_BINARY, VLFILE_ACCESS_READ);
    return VlCommReceiverStart(p, "TRFR", ReceiveStep, VL_COMM_TRACE_STACK, kPriority, kMaxBasePriority);
}

// Clears only the flag, after which Write drops its bytes. Memory and input stay for the next
// Start and are released in Destroy.
int32_t Stop(VlCommObject* p)
{
    if (p == nullptr) return VL_ERR_NULL_HANDLE;
    p->flags.fetch_and(~VL_COMM_FLAG_STARTED);
    return VL_OK;
}

int32_t Destroy(VlCommObject** pp)
{
    if (pp == nullptr || *pp == nullptr) return VL_ERR_NULL_HANDLE;
    VlCommTraceInterface* self = Self(*pp);
    // The receiver goes first because ReceiveStep reads through input, which is closed below.
    VlCommReceiverDestroy(*pp);
    if (self->memory != nullptr) VlMemoryFreeEx(&self->memory, __FILE__, __LINE__);
    if (self->input != nullptr) VlFileClose(&self->input);
    return Stop(*pp);
}

int32_t Write(VlCommObject* p, const char* bytes, uint32_t length)
{
    if (p == nullptr || bytes == nullptr || length == 0) return VL_ERR_ARGUMENT;
    VlCommTraceInterface* self = Self(p);
    // Dropped bytes still give VL_OK, so a stopped trace does not look like a failed write.
    if ((p->flags.load() & VL_COMM_FLAG_STARTED) == 0 || self->memory == nullptr) return VL_OK;
    if (length > self->memorySize) return VL_OK;  // longer than the whole memory: not stored
    // A write is never split over the end. With 100 bytes of memory and writes of 40, the offset
    // goes 40, 80, and then 80 + 40 = 120 does not fit, so the third write starts at 0; bytes 80
    // to 99 keep their old content. An exact fit is still stored in place.
    if (self->writeOffset + length > self->memorySize) self->writeOffset = 0;
    memcpy(self->memory + self->writeOffset, bytes, length);
    self->writeOffset += length;
    return VL_OK;
}

// Reads directly from the handle that ReceiveStep uses. No input and an empty read both give a
// count of 0 and VL_ERR_FAILED.
int32_t Receive(VlCommObject* p, char* buffer, uint32_t size, uint32_t* pCount)
{
    if (p == nullptr || buffer == nullptr || pCount == nullptr) return VL_ERR_ARGUMENT;
    VlCommTraceInterface* self = Self(p);
    *pCount = self->input != nullptr ? VlFileRead(buffer, 1, size, self->input) : 0;
    return *pCount == 0 ? VL_ERR_FAILED : VL_OK;
}

// Serves as both Connect and DisConnect, since a trace has no link to set up.
int32_t NoConnect(VlCommObject*)
{
    return VL_OK;
}

int32_t SetFileName(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    return VlCommTextCopy(Self(c)->fileName, sizeof Self(c)->fileName, v->value.text, false);
}
int32_t GetFileName(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    return VlCommTextGet(v, Self(c)->fileName);
}
int32_t SetSleep(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    Self(c)->sleepTime = v->value.u32;
    return VL_OK;
}
int32_t GetSleep(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    v->type = VL_VARIANT_U32;
    v->value.u32 = Self(c)->sleepTime;
    return VL_OK;
}
// Start alone acts on the access, so a change to "Read" needs another Start to run the receiver.
int32_t SetAccess(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    return VlCommFileAccessSet(&Self(c)->access, v);
}
int32_t GetAccess(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    return VlCommFileAccessGet(Self(c)->access, v);
}
// The size takes effect when the memory is made, at the first Start.
int32_t SetSize(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    // Write checks lengths against memorySize, so a larger size over an existing block would let
    // its memcpy run past the end.
    if (Self(c)->memory != nullptr) return VL_ERR_FAILED;
    Self(c)->memorySize = v->value.u32;
    return VL_OK;
}
int32_t GetSize(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    v->type = VL_VARIANT_U32;
    v->value.u32 = Self(c)->memorySize;
    return VL_OK;
}

}  // namespace

const VlPropertyEntry gVlCommTraceProperties[] = {
    {.name = "FILE-NAME", .type = VL_VARIANT_TEXT, .getter = GetFileName, .setter = SetFileName},
    {.name = "SLEEPTIME", .type = VL_VARIANT_U32, .getter = GetSleep, .setter = SetSleep},
    {.name = "FILEACCESS", .type = VL_VARIANT_TEXT, .getter = GetAccess, .setter = SetAccess},
    {.name = "BUFFER-SIZE", .type = VL_VARIANT_U32, .getter = GetSize, .setter = SetSize},
    {},
};

// Bytes leave through Write and come in through the receiver step or Receive, so Send and
// HandleIncoming stay null.
const VlCommClass VlCommInterfaceTraceFileObject = {
    .objectSize = sizeof(VlCommTraceInterface),
    .kind = VL_COMM_KIND_INTERFACE,
    .properties = gVlCommTraceProperties,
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
