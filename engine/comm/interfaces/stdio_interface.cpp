// STDIO interface.
#include "engine/comm/interfaces/stdio_interface.h"

#include <cstring>

#include "engine/runtime/os/os_console.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/status.h"

namespace {

constexpr uint32_t kStack = 32768;
constexpr uint32_t kPriority = 0;
constexpr uint32_t kMaxBasePriority = 4;
constexpr uint32_t kPollUs = 100000;  // a stop is seen within this while input is quiet

VlCommStdioInterface* Self(void* p)
{
    return reinterpret_cast<VlCommStdioInterface*>(p);
}

// One receive step of "STDR". At the end of input the receiver stops reading
// (reading again would only spin) and idles until the interface stops.
int32_t ReceiveStep(VlCommObject* p)
{
    char chunk[VL_COMM_RECEIVE_SIZE - 1];
    uint32_t count = 0;
    const int32_t result = VlOsConsoleRead(chunk, sizeof chunk, kPollUs, &count);
    if (result == VL_ERR_FILE_NOT_FOUND) {
        VlCommStdioTakeInput(p, nullptr, 0, 1);
        return VL_COMM_RECEIVER_END;
    }
    if (result < 0) return result;
    return VlCommStdioTakeInput(p, chunk, count, 0);
}

int32_t Create(VlCommObject* p, void*)
{
    p->flags.fetch_or(VL_COMM_FLAG_CONTROL);
    return VL_OK;
}

int32_t Start(VlCommObject* p)
{
    if (p == nullptr) return VL_ERR_NULL_HANDLE;
    if ((p->flags.load() & VL_COMM_FLAG_STARTED) != 0) return VL_OK;
    const int32_t result = VlCommReceiverStart(p, "STDR", ReceiveStep, kStack, kPriority, kMaxBasePriority);
    if (result < 0) return result;
    p->flags.fetch_or(VL_COMM_FLAG_STARTED);
    // The thread may have gone to wait before the flag was up: wake it.
    return VlCommReceiverStart(p, "STDR", ReceiveStep, kStack, kPriority, kMaxBasePriority);
}

int32_t Stop(VlCommObject* p)
{
    if (p == nullptr) return VL_ERR_NULL_HANDLE;
    p->flags.fetch_and(~VL_COMM_FLAG_STARTED);
    return VL_OK;
}

int32_t Destroy(VlCommObject** pp)
{
    if (pp == nullptr || *pp == nullptr) return VL_ERR_NULL_HANDLE;
    Stop(*pp);
    return VlCommReceiverDestroy(*pp);
}

// As the TCP interface does: a reader that does not keep up loses
// sentences, the writer never waits for it.
int32_t Write(VlCommObject* p, const char* bytes, uint32_t length)
{
    if (p == nullptr || bytes == nullptr) return VL_ERR_ARGUMENT;
    VlCommStdioInterface* self = Self(p);
    const uint32_t text = static_cast<uint32_t>(strnlen(bytes, length));
    const int32_t result = text > 0 ? VlOsConsoleWrite(bytes, text) : VL_OK;
    if (result < 0) {
        self->lost.fetch_add(1);
        if (self->stalled.exchange(1) == 0)
            VlOsLogPrint(VL_OS_LOG_WARN, "comm: standard output takes nothing (%d): sentences are lost", result);
        return VL_ERR_FAILED;
    }
    if (self->stalled.exchange(0) != 0)
        VlOsLogPrint(VL_OS_LOG_WARN, "comm: standard output read again, %u sentences lost", self->lost.exchange(0));
    return VL_OK;
}

int32_t Receive(VlCommObject*, char*, uint32_t, uint32_t*)
{
    return VL_ERR_NOT_SUPPORTED;
}

int32_t NoConnect(VlCommObject*)
{
    return VL_OK;
}

}  // namespace

int32_t VlCommStdioTakeInput(VlCommObject* p, const char* bytes, uint32_t length, uint8_t end)
{
    if (p == nullptr) return VL_ERR_ARGUMENT;
    return VlCommLineBufferTake(p, 0, &Self(p)->input, bytes, length, end);
}

const VlPropertyEntry gVlCommStdioProperties[] = {
    {.name = "CONTROL", .type = VL_VARIANT_BOOL, .getter = VlCommGetControl, .setter = VlCommSetControl},
    {},
};

const VlCommClass VlCommInterfaceStdioObject = {
    .objectSize = sizeof(VlCommStdioInterface),
    .kind = VL_COMM_KIND_INTERFACE,
    .properties = gVlCommStdioProperties,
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
