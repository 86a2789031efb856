// TCP interface. Only the receiver thread closes sockets; other threads ask
// for a drop (the whole interface's, or one client's mark), so a descriptor
// is never closed while another thread still uses it. Writers send under the
// "TCP" lock, which the receiver also takes to open and close a slot. Sends
// never wait: a full socket loses the sentence, a half-sent one keeps its
// tail for the next write.
#include "engine/comm/interfaces/tcp_interface.h"

#include <cstring>

#include "engine/comm/comm_text.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/status.h"

namespace {

constexpr uint32_t kPriority = 0;
constexpr uint32_t kMaxBasePriority = 4;
constexpr int32_t kNetworkGone = -43;                // the network layer will never connect: end the receiver
constexpr uint32_t kPollUs = 100000;                 // a stop or drop is seen within this while the line is quiet
constexpr int32_t kSendNoWait = VL_OS_SEND_NO_WAIT;  // a full socket buffer loses the sentence
constexpr uint32_t kDropRequested = 0x20000;         // flag: the receiver closes every socket at its next step
constexpr uint32_t kStopRequested = 0x40000;         // flag: the receiver closes them and stops reconnecting

VlCommTcpInterface* Self(void* p)
{
    return reinterpret_cast<VlCommTcpInterface*>(p);
}

bool Server(const VlCommObject* p)
{
    return (p->flags.load() & VL_COMM_FLAG_SERVER) != 0;
}

bool Connected(const VlCommObject* p)
{
    return (p->flags.load() & VL_COMM_FLAG_CONNECTED) != 0;
}

uint32_t Slots(const VlCommObject* p)
{
    return Server(p) ? VL_COMM_TCP_CLIENTS_LIMIT : 1;
}

// Under the lock: the connected flag says whether any client is there.
void UpdateConnected(VlCommObject* p)
{
    if (VlCommTcpClientCount(Self(p)) > 0) {
        p->flags.fetch_or(VL_COMM_FLAG_CONNECTED);
    } else {
        p->flags.fetch_and(~VL_COMM_FLAG_CONNECTED);
    }
}

void ResetClient(VlCommTcpClient* c)
{
    c->drop.store(0);
    c->receiveFailures = 0;
    c->stalled = 0;
    c->lost = 0;
    c->pendingLength = 0;
    c->input.length = 0;
}

// On the receiver thread (or with no receiver left): closes one client.
void CloseClient(VlCommObject* p, VlCommTcpClient* c)
{
    VlCommTcpInterface* self = Self(p);
    VlLock(self->lock);
    uint32_t socket = c->socket.exchange(0);
    if (socket != 0) VlNetworkCloseSocket(&socket);
    ResetClient(c);
    UpdateConnected(p);
    VlLockRelease(self->lock);
}

void CloseSockets(VlCommObject* p, bool listeningToo)
{
    VlCommTcpInterface* self = Self(p);
    p->flags.fetch_and(~kDropRequested);
    for (VlCommTcpClient& c : self->clients) CloseClient(p, &c);
    if (listeningToo) {
        VlLock(self->lock);
        uint32_t listening = self->listening.exchange(0);
        if (listening != 0) VlNetworkCloseSocket(&listening);
        VlLockRelease(self->lock);
    }
}

// From any thread: every link goes; the receiver closes and reconnects.
void RequestDrop(VlCommObject* p)
{
    p->flags.fetch_or(kDropRequested);
    p->flags.fetch_and(~VL_COMM_FLAG_CONNECTED);
    VlThreadRecord* thread = Self(p)->base.receiverThread.load();
    if (thread != nullptr) VlThreadEventSignal(thread);
}

// Client mode: connects the one link.
int32_t ConnectStep(VlCommObject* p)
{
    VlCommTcpInterface* self = Self(p);
    VlLock(self->lock);
    char ip[VL_COMM_TCP_IP_MAX + 1];
    memcpy(ip, self->ip, sizeof ip);
    const uint32_t port = self->port.load();
    VlLockRelease(self->lock);
    uint32_t socket = 0;
    const int32_t result = VlNetworkSocketConnect(ip, port, VL_OS_SOCKET_KIND_STREAM, &socket);
    if (result == kNetworkGone) return VL_COMM_RECEIVER_END;
    if (result < 0 || socket == 0) {
        VlCommReceiverPause(p);
        return VL_OK;
    }
    VlLock(self->lock);
    ResetClient(&self->clients[0]);
    self->clients[0].socket.store(socket);
    UpdateConnected(p);
    VlLockRelease(self->lock);
    return VL_OK;
}

// Server mode: the listening socket on IP:PORT (loopback when IP is empty).
int32_t Listen(VlCommObject* p)
{
    VlCommTcpInterface* self = Self(p);
    if (self->listening.load() != 0) return VL_OK;
    VlLock(self->lock);
    char ip[VL_COMM_TCP_IP_MAX + 1];
    memcpy(ip, self->ip, sizeof ip);
    const uint32_t port = self->port.load();
    VlLockRelease(self->lock);
    uint32_t listening = 0;
    const int32_t result = VlNetworkListen(ip[0] != '\0' ? ip : nullptr, port, &listening);
    if (result < 0) return result;
    uint32_t bound = 0;
    VlNetworkBoundPort(listening, &bound);
    self->boundPort.store(bound);
    self->listening.store(listening);
    return VL_OK;
}

// A new client takes a free slot; beyond MAX-CLIENTS it is closed at once,
// so it sees the end instead of waiting.
void Accept(VlCommObject* p)
{
    VlCommTcpInterface* self = Self(p);
    uint32_t socket = 0;
    VlNetworkAccept(self->listening.load(), &socket);
    // Accept answers 0 with the failure value in the socket: that is no connection.
    if (socket == VL_OS_SOCKET_FAILED || socket == 0) return;
    const uint32_t limit = self->maxClients.load();
    VlLock(self->lock);
    VlCommTcpClient* slot = nullptr;
    for (uint32_t i = 0; i < limit && i < VL_COMM_TCP_CLIENTS_LIMIT && slot == nullptr; ++i) {
        if (self->clients[i].socket.load() == 0) slot = &self->clients[i];
    }
    if (slot != nullptr) {
        ResetClient(slot);
        slot->socket.store(socket);
        UpdateConnected(p);
    }
    VlLockRelease(self->lock);
    if (slot != nullptr) return;
    VlNetworkCloseSocket(&socket);
    if (self->refusedLogged == 0)
        VlOsLogPrint(VL_OS_LOG_WARN, "comm: TCP %s serves %u clients: a further connection is closed", p->name, limit);
    self->refusedLogged = 1;
}

void ReadClient(VlCommObject* p, uint32_t index)
{
    VlCommTcpInterface* self = Self(p);
    VlCommTcpClient* c = &self->clients[index];
    uint32_t count = 0;
    const int32_t result =
        VlNetworkReceive(c->socket.load(), self->receiveBuffer, sizeof self->receiveBuffer, 0, &count);
    if (result >= 0 && count > 0) {
        c->receiveFailures = 0;
        VlCommLineBufferTake(p, index, &c->input, self->receiveBuffer, count, 0);
        return;
    }
    const bool gone = result == VL_ERR_PEER_CLOSED || ++c->receiveFailures >= VL_COMM_TCP_FAILURES_MAX;
    if (!gone) return;
    // What the peer sent last without a line end still counts as its input.
    VlCommLineBufferTake(p, index, &c->input, nullptr, 0, 1);
    CloseClient(p, c);
    self->refusedLogged = 0;
    // A client reconnects after the retry pause; a server takes the next at once.
    if (!Server(p)) VlCommReceiverPause(p);
}

// Waits for input on the clients (and the listening socket) and serves it.
int32_t ServeStep(VlCommObject* p)
{
    VlCommTcpInterface* self = Self(p);
    uint32_t sockets[VL_OS_SELECT_MAX];
    uint32_t owners[VL_OS_SELECT_MAX];
    uint32_t count = 0;
    const uint32_t listening = self->listening.load();
    if (listening != 0) sockets[count++] = listening;
    const uint32_t first = count;
    for (uint32_t i = 0; i < Slots(p) && count < VL_OS_SELECT_MAX; ++i) {
        const uint32_t socket = self->clients[i].socket.load();
        if (socket == 0) continue;
        owners[count] = i;
        sockets[count++] = socket;
    }
    if (count == 0) return VL_OK;
    uint8_t ready[VL_OS_SELECT_MAX] = {};
    const int32_t result = VlNetworkSelect(sockets, count, kPollUs, ready);
    if (result < 0) {
        VlCommReceiverPause(p);
        return VL_OK;
    }
    for (uint32_t i = first; i < count; ++i) {
        if (ready[i] != 0) ReadClient(p, owners[i]);
    }
    if (first == 1 && ready[0] != 0) Accept(p);
    return VL_OK;
}

// One receive step of "TCPR".
int32_t ReceiveStep(VlCommObject* p)
{
    VlCommTcpInterface* self = Self(p);
    if ((p->flags.load() & kDropRequested) != 0) CloseSockets(p, true);
    uint32_t flags = p->flags.load();
    while ((flags & kStopRequested) != 0) {
        // Stopped: the thread waits for the next Start instead of reconnecting.
        if (p->flags.compare_exchange_weak(flags, flags & ~(kStopRequested | VL_COMM_FLAG_STARTED))) return VL_OK;
    }
    bool dropped = false;
    for (VlCommTcpClient& c : self->clients) {
        if (c.drop.load() == 0 || c.socket.load() == 0) continue;
        CloseClient(p, &c);
        dropped = true;
    }
    if (!Server(p)) {
        if (dropped) VlCommReceiverPause(p);
        if (self->clients[0].socket.load() == 0) return ConnectStep(p);
        return ServeStep(p);
    }
    const int32_t listened = Listen(p);
    if (listened == kNetworkGone) return VL_COMM_RECEIVER_END;
    if (listened < 0) {
        VlCommReceiverPause(p);
        return VL_OK;
    }
    return ServeStep(p);
}

int32_t Create(VlCommObject* p, void*)
{
    VlCommTcpInterface* self = Self(p);
    self->port.store(0);
    self->ip[0] = '\0';
    self->maxClients.store(VL_COMM_TCP_CLIENTS_DEFAULT);
    self->sendTimeoutMs.store(VL_COMM_TCP_SEND_TIMEOUT_MS);
    return VlLockCreate(&self->lock, "TCP");
}

int32_t Start(VlCommObject* p)
{
    if (p == nullptr) return VL_ERR_NULL_HANDLE;
    VlCommTcpInterface* self = Self(p);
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

// Drops the connections and stops reconnecting until the next Start. The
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

// Under the lock: the tail of a begun sentence first. 0 also when some is
// still left; -50 when the peer has gone.
int32_t Flush(VlCommTcpClient* c)
{
    if (c->pendingLength == 0) return VL_OK;
    uint32_t sent = 0;
    const int32_t result = VlNetworkSend(c->socket.load(), c->pending, c->pendingLength, kSendNoWait, &sent);
    if (result == VL_ERR_PEER_CLOSED) return result;
    if (result < 0 || sent == 0) return VL_OK;
    memmove(c->pending, c->pending + sent, c->pendingLength - sent);
    c->pendingLength -= sent;
    return VL_OK;
}

// Under the lock: one sentence to one client, whole or not at all.
int32_t SendToClient(VlCommTcpInterface* self, uint32_t index, const char* bytes, uint32_t length)
{
    VlCommTcpClient* c = &self->clients[index];
    int32_t result = Flush(c);
    if (result >= 0 && c->pendingLength == 0) {
        uint32_t sent = 0;
        result = VlNetworkSend(c->socket.load(), bytes, length, kSendNoWait, &sent);
        if (result >= 0 && sent == 0) result = VL_ERR_FAILED;
        if (result >= 0 && sent < length) {
            memcpy(c->pending, bytes + sent, length - sent);
            c->pendingLength = length - sent;
        }
    } else if (result >= 0) {
        result = VL_ERR_FAILED;  // the last one is still going out: this one is lost
    }
    if (result == VL_ERR_PEER_CLOSED) {
        c->drop.store(1);
        return result;
    }
    if (result >= 0) {
        c->stalled = 0;
        c->lost = 0;
        return VL_OK;
    }
    ++c->lost;
    if (c->stalled == 0) {
        c->stalled = 1;
        VlTimeGetMarker(&c->stalledSinceMs);
        return VL_ERR_FAILED;
    }
    uint32_t ageMs = 0;
    VlTimeGetMarkerAge(&c->stalledSinceMs, &ageMs);
    if (ageMs >= self->sendTimeoutMs.load() && c->drop.exchange(1) == 0) {
        VlOsLogPrint(VL_OS_LOG_WARN, "comm: TCP %s client %u lost %u sentences in %u ms: dropped", self->base.head.name,
                     index, c->lost, ageMs);
    }
    return VL_ERR_FAILED;
}

int32_t Write(VlCommObject* p, const char* bytes, uint32_t length)
{
    if (p == nullptr || bytes == nullptr || length == 0) return VL_ERR_ARGUMENT;
    if (length > VL_COMM_TCP_PENDING_SIZE) return VL_ERR_RANGE;
    VlCommTcpInterface* self = Self(p);
    const uint32_t flags = p->flags.load();
    if ((flags & VL_COMM_FLAG_STARTED) == 0 || (flags & kStopRequested) != 0) return VL_ERR_FAILED;
    if (!Connected(p)) return VL_ERR_CANCELLED;
    uint32_t delivered = 0;
    uint32_t failed = 0;
    VlLock(self->lock);
    for (uint32_t i = 0; i < Slots(p); ++i) {
        const VlCommTcpClient& c = self->clients[i];
        if (c.socket.load() == 0 || c.drop.load() != 0) continue;
        if (SendToClient(self, i, bytes, length) >= 0) {
            ++delivered;
        } else {
            ++failed;
        }
    }
    VlLockRelease(self->lock);
    if (delivered > 0) return VL_OK;
    return failed > 0 ? VL_ERR_FAILED : VL_ERR_CANCELLED;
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
    v->value.boolean = Server(static_cast<VlCommObject*>(c)) ? 1 : 0;
    return VL_OK;
}
// Both apply from the next connection (MAX-CLIENTS) and the next loss
// (SEND-TIMEOUT); the ranges are the rows'.
int32_t SetMaxClients(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    Self(c)->maxClients.store(v->value.u32);
    return VL_OK;
}
int32_t GetMaxClients(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    v->type = VL_VARIANT_U32;
    v->value.u32 = Self(c)->maxClients.load();
    return VL_OK;
}
int32_t SetSendTimeout(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    Self(c)->sendTimeoutMs.store(v->value.u32);
    return VL_OK;
}
int32_t GetSendTimeout(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    v->type = VL_VARIANT_U32;
    v->value.u32 = Self(c)->sendTimeoutMs.load();
    return VL_OK;
}

}  // namespace

uint32_t VlCommTcpClientCount(const VlCommTcpInterface* pTcp)
{
    uint32_t count = 0;
    for (const VlCommTcpClient& c : pTcp->clients) count += c.socket.load() != 0 ? 1 : 0;
    return count;
}

const VlPropertyEntry gVlCommTcpProperties[] = {
    {.name = "PORT", .type = VL_VARIANT_U32, .getter = GetPort, .setter = SetPort},
    {.name = "IP", .type = VL_VARIANT_TEXT, .getter = GetIp, .setter = SetIp},
    {.name = "SERVER", .type = VL_VARIANT_BOOL, .getter = GetServer, .setter = SetServer},
    // Off: the port answers property reads and takes NMEA input, but
    // commands and property writes from it are refused.
    {.name = "CONTROL", .type = VL_VARIANT_BOOL, .getter = VlCommGetControl, .setter = VlCommSetControl},
    {.flags = VL_PROPERTY_RANGE,
     .name = "MAX-CLIENTS",
     .type = VL_VARIANT_U32,
     .getter = GetMaxClients,
     .setter = SetMaxClients,
     .min = "1",
     .max = "15"},
    // ms; a client that takes nothing this long goes, one minute at most.
    {.flags = VL_PROPERTY_RANGE,
     .name = "SEND-TIMEOUT",
     .type = VL_VARIANT_U32,
     .getter = GetSendTimeout,
     .setter = SetSendTimeout,
     .min = "1",
     .max = "60000"},
    {},
};
static_assert(VL_COMM_TCP_CLIENTS_LIMIT == 15, "the MAX-CLIENTS row's maximum");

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
