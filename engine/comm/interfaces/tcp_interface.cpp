// TCP interface. Only the receiver thread closes sockets; other threads ask
// for a drop (connected cleared, drop requested, receiver woken), so a
// descriptor is never closed while another thread still uses it. Writers
// send under the "TCP" lock, which the receiver also takes to close.
#include "engine/comm/interfaces/tcp_interface.h"

#include <cstring>

#include "engine/comm/comm_text.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/os/os_socket.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/status.h"

namespace {

constexpr uint32_t kPriority = 0;
constexpr uint32_t kMaxBasePriority = 4;
constexpr int32_t kNetworkGone = -43;                // the network layer will never connect: end the receiver
constexpr uint32_t kPollUs = 100000;                 // a stop or drop is seen within this while the line is quiet
constexpr int32_t kSendNoWait = VL_OS_SEND_NO_WAIT;  // a full socket buffer loses the sentence
constexpr uint32_t kSendRetryUs = 1000;              // between the pieces of a sentence already begun
constexpr uint32_t kDropRequested = 0x20000;         // flag: the receiver closes the sockets at its next step
constexpr uint32_t kStopRequested = 0x40000;         // flag: the receiver closes them and stops reconnecting

VlCommTcpInterface* Self(void* p)
{
    return reinterpret_cast<VlCommTcpInterface*>(p);
}

bool Connected(VlCommObject* p)
{
    return (p->flags.load() & VL_COMM_FLAG_CONNECTED) != 0;
}

// On the receiver thread (or with no receiver left): closes both sockets.
void CloseSockets(VlCommObject* p, bool listeningToo)
{
    VlCommTcpInterface* self = Self(p);
    VlLock(self->lock);
    p->flags.fetch_and(~(VL_COMM_FLAG_CONNECTED | kDropRequested));
    uint32_t socket = self->socket.exchange(0);
    if (socket != 0) VlNetworkCloseSocket(&socket);
    if (listeningToo) {
        uint32_t listening = self->listening.exchange(0);
        if (listening != 0) VlNetworkCloseSocket(&listening);
    }
    VlLockRelease(self->lock);
}

// From any thread: the link goes; the receiver closes and reconnects.
void RequestDrop(VlCommObject* p)
{
    p->flags.fetch_or(kDropRequested);
    p->flags.fetch_and(~VL_COMM_FLAG_CONNECTED);
    VlThreadRecord* thread = Self(p)->base.receiverThread.load();
    if (thread != nullptr) VlThreadEventSignal(thread);
}

int32_t ConnectStep(VlCommObject* p)
{
    VlCommTcpInterface* self = Self(p);
    VlLock(self->lock);
    char ip[VL_COMM_TCP_IP_MAX + 1];
    memcpy(ip, self->ip, sizeof ip);
    const uint32_t port = self->port.load();
    VlLockRelease(self->lock);
    const bool server = (p->flags.load() & VL_COMM_FLAG_SERVER) != 0;

    uint32_t socket = 0;
    int32_t result = VL_OK;
    if (!server) {
        result = VlNetworkSocketConnect(ip, port, VL_OS_SOCKET_KIND_STREAM, &socket);
    } else {
        if (self->listening.load() == 0) {
            uint32_t listening = 0;
            // An empty address listens on loopback only.
            result = VlNetworkListen(ip[0] != '\0' ? ip : nullptr, port, &listening);
            if (result >= 0) {
                uint32_t bound = 0;
                VlNetworkBoundPort(listening, &bound);
                self->boundPort.store(bound);
                self->listening.store(listening);
            }
        }
        if (result >= 0) {
            uint8_t ready = 0;
            VlNetworkWaitReadable(self->listening.load(), kPollUs, &ready);
            if (ready == 0) return VL_OK;  // nobody yet: look at stop requests and come back
            VlNetworkAccept(self->listening.load(), &socket);
            // Accept answers 0 with the failure value in the socket: that is no connection.
            if (socket == VL_OS_SOCKET_FAILED || socket == 0) {
                socket = 0;
                result = VL_ERR_FAILED;
            }
        }
    }
    if (result == kNetworkGone) return VL_COMM_RECEIVER_END;
    if (result < 0 || socket == 0) {
        VlCommReceiverPause(p);
        return VL_OK;
    }
    self->socket.store(socket);
    self->failures.store(0);
    p->flags.fetch_or(VL_COMM_FLAG_CONNECTED);
    return VL_OK;
}

int32_t ReadStep(VlCommObject* p)
{
    VlCommTcpInterface* self = Self(p);
    const uint32_t socket = self->socket.load();
    uint8_t ready = 0;
    VlNetworkWaitReadable(socket, kPollUs, &ready);
    if (ready == 0) return VL_OK;
    uint32_t count = 0;
    const int32_t result = VlNetworkReceive(socket, self->receiveBuffer, sizeof self->receiveBuffer, 0, &count);
    if (result >= 0 && count > 0) {
        self->failures.store(0);
        return VlCommCallAttachedProtocols(p, self->receiveBuffer, count);
    }
    if (result == VL_ERR_PEER_CLOSED) {
        self->failures.store(0);
        CloseSockets(p, false);
        VlCommReceiverPause(p);
        return VL_OK;
    }
    if (static_cast<uint32_t>(self->failures.fetch_add(1)) + 1 >= VL_COMM_TCP_FAILURES_MAX) {
        self->failures.store(0);
        CloseSockets(p, false);
        VlCommReceiverPause(p);
    }
    return VL_OK;
}

// One receive step of "TCPR".
int32_t ReceiveStep(VlCommObject* p)
{
    if ((p->flags.load() & kDropRequested) != 0) CloseSockets(p, true);
    uint32_t flags = p->flags.load();
    while ((flags & kStopRequested) != 0) {
        // Stopped: the thread waits for the next Start instead of reconnecting.
        if (p->flags.compare_exchange_weak(flags, flags & ~(kStopRequested | VL_COMM_FLAG_STARTED))) return VL_OK;
    }
    if (Self(p)->socket.load() == 0) return ConnectStep(p);
    return ReadStep(p);
}

int32_t Create(VlCommObject* p, void*)
{
    VlCommTcpInterface* self = Self(p);
    self->port.store(0);
    self->ip[0] = '\0';
    return VlLockCreate(&self->lock, "TCP");
}

int32_t Start(VlCommObject* p)
{
    if (p == nullptr) return VL_ERR_NULL_HANDLE;
    VlCommTcpInterface* self = Self(p);
    self->failures.store(0);
    uint32_t flags = p->flags.load();
    while ((flags & VL_COMM_FLAG_STARTED) != 0) {
        // Started, or stopping: a pending stop is called off.
        if (p->flags.compare_exchange_weak(flags, flags & ~kStopRequested)) return VL_OK;
    }
    VlNetworkStartup();
    const int32_t result = VlCommReceiverStart(p, "TCPR", ReceiveStep, VL_COMM_TCP_STACK, kPriority, kMaxBasePriority);
    if (result < 0) return result;
    p->flags.fetch_or(VL_COMM_FLAG_STARTED);
    VlThreadRecord* thread = self->base.receiverThread.load();
    return thread != nullptr ? VlThreadEventSignal(thread) : VL_OK;
}

// Drops the connection and stops reconnecting until the next Start. The
// receiver closes the sockets and then clears the started bit.
int32_t Stop(VlCommObject* p)
{
    if (p == nullptr) return VL_ERR_NULL_HANDLE;
    if ((p->flags.load() & VL_COMM_FLAG_STARTED) == 0) return VL_OK;
    if (Self(p)->base.receiverThread.load() == nullptr) {
        CloseSockets(p, true);
        p->flags.fetch_and(~VL_COMM_FLAG_STARTED);
        return VL_OK;
    }
    p->flags.fetch_or(kStopRequested);
    RequestDrop(p);
    return VL_OK;
}

int32_t Destroy(VlCommObject** pp)
{
    if (pp == nullptr || *pp == nullptr) return VL_ERR_NULL_HANDLE;
    VlCommObject* p = *pp;
    VlCommTcpInterface* self = Self(p);
    p->flags.fetch_and(~VL_COMM_FLAG_STARTED);
    VlCommReceiverStop(p);
    const int32_t result = VlCommReceiverDestroy(p);
    CloseSockets(p, true);
    VlNetworkCleanup();
    VlLockDestroy(&self->lock);
    return result;
}

// Sends the whole text or nothing of it: a sentence is never torn.
int32_t SendAll(uint32_t socket, const char* bytes, uint32_t length)
{
    uint32_t sent = 0;
    VlTimeMarker begun = 0;
    VlTimeGetMarker(&begun);
    while (sent < length) {
        uint32_t count = 0;
        const int32_t result = VlNetworkSend(socket, bytes + sent, length - sent, kSendNoWait, &count);
        if (result == VL_ERR_PEER_CLOSED) return result;
        sent += result >= 0 ? count : 0;
        if (sent == length) break;
        if (sent == 0) return result < 0 ? result : VL_ERR_FAILED;  // buffer full: this sentence is lost
        uint32_t ageMs = 0;
        VlTimeGetMarkerAge(&begun, &ageMs);
        if (ageMs * 1000ull >= VL_COMM_TCP_SEND_TIMEOUT_US) return VL_ERR_TIMEOUT;
        VlTimeSleep(kSendRetryUs);
    }
    return VL_OK;
}

int32_t Write(VlCommObject* p, const char* bytes, uint32_t length)
{
    if (p == nullptr || bytes == nullptr || length == 0) return VL_ERR_ARGUMENT;
    VlCommTcpInterface* self = Self(p);
    const uint32_t flags = p->flags.load();
    if ((flags & VL_COMM_FLAG_STARTED) == 0 || (flags & kStopRequested) != 0) return VL_ERR_FAILED;
    if (!Connected(p)) return VL_ERR_CANCELLED;
    VlLock(self->lock);
    const uint32_t socket = self->socket.load();
    const int32_t result = socket != 0 && Connected(p) ? SendAll(socket, bytes, length) : VL_ERR_CANCELLED;
    VlLockRelease(self->lock);
    if (result >= 0) {
        self->failures.store(0);
        return result;
    }
    if (static_cast<uint32_t>(self->failures.fetch_add(1)) + 1 >= VL_COMM_TCP_FAILURES_MAX) {
        self->failures.store(0);
        RequestDrop(p);
    }
    return VL_ERR_FAILED;
}

int32_t Receive(VlCommObject*, char*, uint32_t, uint32_t*)
{
    return VL_ERR_FAILED;
}

int32_t NoConnect(VlCommObject*)
{
    return VL_OK;
}

int32_t SetPort(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    VlCommObject* p = static_cast<VlCommObject*>(c);
    VlCommTcpInterface* self = Self(c);
    VlLock(self->lock);
    self->port.store(v->value.u32);
    VlLockRelease(self->lock);
    if ((p->flags.load() & VL_COMM_FLAG_STARTED) != 0) RequestDrop(p);
    return VL_OK;
}
int32_t GetPort(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    v->type = VL_VARIANT_U32;
    v->value.u32 = Self(c)->port.load();
    return VL_OK;
}
// An empty address keeps the one configured; one longer than the field is
// refused, not cut (a cut address names another host).
int32_t SetIp(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    if (v->type != VL_VARIANT_TEXT || VlNetworkIsValidIP(v->value.text) != 1) return VL_OK;
    VlCommTcpInterface* self = Self(c);
    VlLock(self->lock);
    const int32_t result = VlCommTextCopy(self->ip, sizeof self->ip, v->value.text, false);
    VlLockRelease(self->lock);
    if (result < 0)
        VlOsLogPrint(VL_OS_LOG_WARN, "comm: TCP address \"%s\" longer than %u characters refused", v->value.text,
                     VL_COMM_TCP_IP_MAX);
    return result;
}
int32_t GetIp(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    return VlCommTextGet(v, Self(c)->ip);
}
int32_t SetServer(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    VlCommObject* p = static_cast<VlCommObject*>(c);
    if (v->value.boolean != 0) {
        p->flags.fetch_or(VL_COMM_FLAG_SERVER);
    } else {
        p->flags.fetch_and(~VL_COMM_FLAG_SERVER);
    }
    return VL_OK;
}
int32_t GetServer(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    v->type = VL_VARIANT_BOOL;
    v->value.boolean = (static_cast<VlCommObject*>(c)->flags.load() & VL_COMM_FLAG_SERVER) != 0 ? 1 : 0;
    return VL_OK;
}

}  // namespace

const VlPropertyEntry gVlCommTcpProperties[] = {
    {.name = "PORT", .type = VL_VARIANT_U32, .getter = GetPort, .setter = SetPort},
    {.name = "IP", .type = VL_VARIANT_TEXT, .getter = GetIp, .setter = SetIp},
    {.name = "SERVER", .type = VL_VARIANT_BOOL, .getter = GetServer, .setter = SetServer},
    {},
};

const VlCommClass VlCommInterfaceTCPObject = {
    .objectSize = sizeof(VlCommTcpInterface),
    .kind = VL_COMM_KIND_INTERFACE,
    .properties = gVlCommTcpProperties,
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
