// Communication manager. Divisions: factory, helpers, creation and
// destruction, attachments, routes, handlers and settings, running, sending,
// incoming delivery, receiver service.
#include "engine/comm/comm_mgr.h"

#include <atomic>
#include <cstring>

#include "engine/comm/interfaces/file_interface.h"
#include "engine/comm/interfaces/serial_interface.h"
#include "engine/comm/interfaces/sink_interfaces.h"
#include "engine/comm/interfaces/stdio_interface.h"
#include "engine/comm/interfaces/tcp_interface.h"
#include "engine/comm/interfaces/trace_interface.h"
#include "engine/comm/protocols/file_protocol.h"
#include "engine/comm/protocols/nmea_protocol.h"
#include "engine/comm/protocols/supl_bridge.h"
#include "engine/runtime/context.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/log.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/os/os_timing.h"
#include "engine/runtime/status.h"

// The NMEA and SUPL protocols take their rows here (before "FILE" and after
// it) when they are built.
const VlLookupRow vlCommMgrFactoryObj[] = {
    {.name = "NMEA", .value = VlLookupFromPointer(&VlCommProtocolNmeaObject)},
    {.name = "FILE", .value = VlLookupFromPointer(&VlCommProtocolFileObject)},
    {.name = "SUPL", .value = VlLookupFromPointer(&VlCommProtocolQbSUPLObject)},
    {.name = "LOG", .value = VlLookupFromPointer(&VlCommInterfaceLogObject)},
    {.name = "SERIAL", .value = VlLookupFromPointer(&VlCommInterfaceSerialObject)},
    {.name = "IFILE", .value = VlLookupFromPointer(&VlCommInterfaceFileObject)},
    {.name = "TRACE", .value = VlLookupFromPointer(&VlCommInterfaceTraceFileObject)},
    {.name = "TCP", .value = VlLookupFromPointer(&VlCommInterfaceTCPObject)},
    {.name = "DUMMY", .value = VlLookupFromPointer(&VlCommInterfaceDummyObject)},
    {.name = "STDIO", .value = VlLookupFromPointer(&VlCommInterfaceStdioObject)},
    {.name = "CALLBACK", .value = VlLookupFromPointer(&VlCommInterfaceCallbackObject)},
    {.name = nullptr, .value = 0},
};

namespace {

// Holds the manager lock for a scope.
struct ManagerLock {
    // The same thread may take this lock again while it holds it: VlCommCreateObject locks and
    // then calls VlCommCreateObjectFromClass, which locks too. The lock made by VlLockCreate
    // therefore has to be recursive.
    VlLockHandle handle;
    explicit ManagerLock(VlLockHandle h) : handle(h) { VlLock(handle); }
    ~ManagerLock() { VlLockRelease(handle); }
    // A copy would release the lock a second time when it goes out of scope.
    ManagerLock(const ManagerLock&) = delete;
    ManagerLock& operator=(const ManagerLock&) = delete;
};

// Plain cast without a kind check. It holds only when the VlCommObject record sits at the very
// start of VlCommProtocol and the object was created from a protocol class, so callers look
// objects up with Find and a kind, or test kind first.
VlCommProtocol* AsProtocol(VlCommObject* p)
{
    return reinterpret_cast<VlCommProtocol*>(p);
}
// The same cast for interfaces, with the same condition on layout and kind.
VlCommInterface* AsInterface(VlCommObject* p)
{
    return reinterpret_cast<VlCommInterface*>(p);
}

// First object of that name and kind (0: any kind), creation order.
VlCommObject* Find(VlCommMgr* pMgr, const char* name, uint32_t kind)
{
    // A null name gives null, which most callers turn into VL_ERR_NOT_FOUND. No lock is taken
    // here: the caller holds the manager lock if other threads can change the table.
    if (pMgr == nullptr || name == nullptr) return nullptr;
    for (uint32_t i = 0; i < pMgr->objectCount; ++i) {
        VlCommObject* p = pMgr->objects[i];
        // Creation does not refuse a name that is already in use. Of two objects with the same
        // name and kind only the earlier one can be reached by name, while a protocol and an
        // interface may share a name because attach calls pass the kind.
        if (p != nullptr && (kind == 0 || p->kind == kind) && strcmp(p->name, name) == 0) return p;
    }
    return nullptr;
}

// Needed wherever the class comes as a separate number, because MessageId treats every value other
// than REQUEST as DATA and would hide a bad one.
bool ValidClass(uint32_t messageClass)
{
    return messageClass == VL_MSG_CLASS_DATA || messageClass == VL_MSG_CLASS_REQUEST;
}

// The id of a DATA message is the bare type number; the REQUEST id is derived from it by
// VlMsgRequestId. VlMsgType and VlMsgClass take such an id apart again.
uint16_t MessageId(uint32_t type, uint32_t messageClass)
{
    return messageClass == VL_MSG_CLASS_REQUEST ? VlMsgRequestId(static_cast<uint16_t>(type))
                                                : static_cast<uint16_t>(type);
}

// Connect, Send, DisConnect of one protocol with one bundle.
int32_t SendToProtocol(VlCommObject* pProtocol, VlCommMessageBundle* pBundle)
{
    VlCommProtocol* proto = AsProtocol(pProtocol);
    int32_t result = VL_OK;
    // Clamped so that a count beyond the array cannot lead to reads past it. With no interface
    // attached both loops are skipped, result stays VL_OK and Send is still called.
    const uint32_t count = proto->interfaceCount < VL_COMM_ATTACH_MAX ? proto->interfaceCount : VL_COMM_ATTACH_MAX;
    for (uint32_t i = 0; i < count; ++i) {
        VlCommObject* iface = proto->interfaces[i];
        result = iface->commClass->Connect != nullptr ? iface->commClass->Connect(iface) : VL_OK;
    }
    if (result >= 0) {
        if (pProtocol->commClass == nullptr || pProtocol->commClass->Send == nullptr) {
            result = VL_ERR_NULL_HANDLE;
        } else {
            result = pProtocol->commClass->Send(pProtocol, pBundle);
        }
    }
    for (uint32_t i = 0; i < count && result >= 0; ++i) {
        VlCommObject* iface = proto->interfaces[i];
        result = iface->commClass->DisConnect != nullptr ? iface->commClass->DisConnect(iface) : VL_OK;
    }
    return result;
}

// What a send to several protocols reports: success when one took its
// messages, else the first failure; -9 when none was reached.
struct SendOutcome {
    // Worked through: results -3, 0, -5 give VL_OK because one protocol took its messages; -3, -5
    // give -3; no Add at all gives VL_ERR_NOT_FOUND.
    bool reached = false;
    bool succeeded = false;
    int32_t firstFailure = VL_OK;
    void Add(int32_t result)
    {
        reached = true;
        if (result >= 0) {
            // VL_OK marks that no failure is stored yet. That cannot be confused with a stored
            // one, since only negative results get this far.
            succeeded = true;
        } else if (firstFailure == VL_OK) {
            firstFailure = result;
        }
    }
    int32_t Result() const
    {
        if (!reached) return VL_ERR_NOT_FOUND;
        return succeeded ? VL_OK : firstFailure;
    }
};

// Scratch of a several-message send.
struct SendGroup {
    // One group per protocol: the protocol and the bundle that gathers those messages of the
    // caller's bundle which are routed to it.
    VlCommObject* protocol;
    VlCommMessageBundle bundle;
};
// Upper limit of different protocols one send can reach; a further protocol finds no group and is
// passed over.
constexpr uint32_t kSendGroups = 20;
constexpr uint32_t kMessagesLooked = 20;

// Sends the caller's own bundle to each routed protocol in turn, without a copy. Protocols
// therefore share the one record, and a time given in pTime stays in the caller's message
// afterwards.
int32_t SendSingle(VlCommMgr* pMgr, VlCommMessageBundle* pBundle, const AgpsTime* pTime)
{
    VlCommMessage& message = pBundle->messages[0];
    const uint32_t type = VlMsgType(message.id);
    // Checked before the type is used to compute an index into the route table.
    if (type > VL_MSG_TYPE_MAX) return VL_ERR_RANGE;
    // A given time replaces the message's own time in every case. SendSeveral differs: there pTime
    // only fills in times that are zero.
    if (pTime != nullptr) message.time = *pTime;
    const uint32_t messageClass = VlMsgClass(message.id);
    SendOutcome outcome;
    for (uint32_t slot = 0; slot < VL_COMM_ROUTE_SLOTS; ++slot) {
        VlCommObject* proto = pMgr->routes[VlCommRouteIndex(type, slot, messageClass)];
        // An empty slot does not end the search, because VlCommDetachProtocol clears slots in
        // place and can leave a gap before a used one.
        if (proto == nullptr) continue;
        outcome.Add(SendToProtocol(proto, pBundle));
    }
    return outcome.Result();
}

// Sorts the messages by protocol first and sends afterwards, so that a protocol gets one Send with
// all its messages in their original order. Example: message A routed to P and message B routed to
// P and Q give the groups P{A, B} and Q{B}, hence two sends instead of three.
int32_t SendSeveral(VlCommMgr* pMgr, const VlCommMessageBundle* pBundle, const AgpsTime* pTime)
{
    SendGroup* groups = nullptr;
    // The search below takes a null protocol as a free group and counts up from bundle.count
    // without setting either first, so it depends on the allocator returning zeroed memory.
    int32_t result = VlMemoryAllocateEx(&groups, sizeof(SendGroup) * kSendGroups, "CommMgr", "msg", __FILE__, __LINE__);
    if (result < 0) return result;
    const uint32_t looked = pBundle->count < kMessagesLooked ? pBundle->count : kMessagesLooked;
    result = VL_OK;
    for (uint32_t m = 0; m < looked && result >= 0; ++m) {
        // The number of messages looked at is capped by a constant of its own, so the array bound
        // is tested separately.
        if (m >= VL_COMM_BUNDLE_MAX) {
            result = VL_ERR_RANGE;
            break;
        }
        const VlCommMessage& message = pBundle->messages[m];
        const uint32_t type = VlMsgType(message.id);
        // One bad id cancels the whole send: sending starts only after this loop has ended well,
        // so no protocol has received anything yet.
        if (type > VL_MSG_TYPE_MAX) {
            result = VL_ERR_RANGE;
            break;
        }
        const uint32_t messageClass = VlMsgClass(message.id);
        for (uint32_t slot = 0; slot < VL_COMM_ROUTE_SLOTS; ++slot) {
            VlCommObject* proto = pMgr->routes[VlCommRouteIndex(type, slot, messageClass)];
            if (proto == nullptr) continue;
            SendGroup* group = nullptr;
            for (uint32_t g = 0; g < kSendGroups; ++g) {
                // Groups are filled from the front without gaps. The first null protocol therefore
                // proves that this protocol has no group yet, and that place becomes its group.
                if (groups[g].protocol == proto || groups[g].protocol == nullptr) {
                    group = &groups[g];
                    break;
                }
            }
            // Only this route is passed over when no group or no room is left; the message still
            // goes to its other routes.
            if (group == nullptr || group->bundle.count >= VL_COMM_BUNDLE_MAX) continue;
            group->protocol = proto;
            VlCommMessage& copy = group->bundle.messages[group->bundle.count++];
            copy.id = message.id;
            copy.time = message.time;
            // A message that already carries a time keeps it; pTime is only the default for a zero
            // time.
            if (pTime != nullptr && VlTimeIsZERO(&message.time) == 1) copy.time = *pTime;
            // Only the pointer is taken over. The payload stays with the caller and has to remain
            // valid until the sends below have returned.
            copy.payload = message.payload;
        }
    }
    if (result >= 0) {
        SendOutcome outcome;
        // The first unused group ends the loop, since there are no gaps. When no message had a
        // route nothing is added and the outcome is VL_ERR_NOT_FOUND.
        for (uint32_t g = 0; g < kSendGroups && groups[g].protocol != nullptr; ++g) {
            outcome.Add(SendToProtocol(groups[g].protocol, &groups[g].bundle));
        }
        result = outcome.Result();
    }
    // The loops above leave with break rather than return so that each path after the allocation
    // comes through this free.
    VlMemoryFreeEx(&groups, __FILE__, __LINE__);
    return result;
}

// Body of an interface's receiver thread. It calls the interface's receive handler again and again
// while the interface is marked started, sleeps on the thread event while it is not, and ends on
// shutdown or when no handler is set.
int32_t ReceiverThread(VlThreadRecord* pThread)
{
    VlCommObject* pInterface = static_cast<VlCommObject*>(pThread->userArg);
    VlCommInterface* iface = AsInterface(pInterface);
    VlThreadRecord* expected = nullptr;
    // This thread and VlCommReceiverStart both try to store the same record, and whichever comes
    // first wins. The handler can thus rely on receiverThread from its first call, for instance in
    // VlCommReceiverPause, even if VlThreadStart has not returned yet.
    iface->receiverThread.compare_exchange_strong(expected, pThread);
    int32_t result = VL_OK;
    for (;;) {
        uint8_t stop = 0;
        // Asked before each round. A shutdown during a handler call takes effect only when that
        // handler returns, so a handler must not block without end.
        VlThreadIsShutdownCalled(pThread, &stop);
        if (stop != 0) break;
        const VlCommReceiveHandler handler = iface->receive.load();
        // VlCommReceiverStart stores the handler before it starts the thread, so a null here means
        // that the start was taken back.
        if (handler == nullptr) return result;
        if ((pInterface->flags.load() & VL_COMM_FLAG_STARTED) != 0) {
            result = handler(pInterface);
            // WOKEN is set after an idle wait and cleared after the next handler call. During that
            // one call the handler can tell that it is the first after a wake-up.
            pInterface->flags.fetch_and(~VL_COMM_FLAG_WOKEN);
            if (result == VL_COMM_RECEIVER_END) {
                // Nothing more can arrive: the thread idles until it is
                // stopped, so that an input that ended (standard input at
                // its end) is never taken for a dead thread by the watchdog.
                for (;;) {
                    // Asked again after each wake-up, because a plain event signal, such as a
                    // repeated VlCommReceiverStart, also ends the wait without meaning shutdown.
                    VlThreadIsShutdownCalled(pThread, &stop);
                    if (stop != 0) break;
                    VlThreadEventWait(pThread, VL_EVENT_WAIT_FOREVER);
                }
                break;
            }
        } else {
            // The wait has no time limit. Whoever sets the STARTED flag must also signal the
            // event, which VlCommReceiverStart does for a thread that already exists.
            VlThreadEventWait(pThread, VL_EVENT_WAIT_FOREVER);
            pInterface->flags.fetch_or(VL_COMM_FLAG_WOKEN);
        }
    }
    return result;
}

}  // namespace

// ---------------------------------------------------------------- creation

int32_t VlCommCreate(VlCommMgr** ppMgr, const VlLookupRow* handlerNames)
{
    if (ppMgr == nullptr) return VL_ERR_NULL_HANDLE;
    VlCommMgr* pMgr = nullptr;
    // Object table, object count and routes are not set below; they are expected to be zero from
    // the allocation.
    int32_t result = VlMemoryAllocateEx(&pMgr, sizeof(VlCommMgr), "CommMgr", "Gloabal", __FILE__, __LINE__);
    if (result < 0) return result;
    result = VlLockCreate(&pMgr->lock, "CommMgr");
    if (result < 0) {
        // Without its lock the manager is of no use, so it is given back and *ppMgr stays as the
        // caller had it.
        VlMemoryFreeEx(&pMgr, __FILE__, __LINE__);
        return result;
    }
    pMgr->started = 0;
    // Only the pointer is kept. The table has to live as long as the manager, because
    // VlCommAttachIncomingMessage searches it later.
    pMgr->handlerNames = handlerNames;
    *ppMgr = pMgr;
    return VL_OK;
}

// Builds one object from its class: check limits, allocate, fill the common fields, run the
// class's Create, and only then enter it in the table. All of it happens under the manager lock,
// so Create runs with the lock held.
int32_t VlCommCreateObjectFromClass(VlCommMgr* pMgr, const char* name, const char* typeName,
                                    const VlCommClass* commClass, void* context)
{
    if (pMgr == nullptr || name == nullptr || typeName == nullptr || commClass == nullptr) return VL_ERR_NULL_HANDLE;
    // The limit does not count the terminating zero, which the copy below adds as one more byte.
    if (strlen(name) > VL_COMM_NAME_MAX) return VL_ERR_ARGUMENT;
    ManagerLock guard(pMgr->lock);
    if (pMgr->objectCount >= VL_COMM_OBJECTS_MAX) return VL_ERR_ARGUMENT;
    // objectSize may be larger than the base record, which lets a class keep fields of its own
    // behind it. It may not be smaller, or the casts in AsProtocol and AsInterface would reach
    // past the allocation.
    const uint32_t least = commClass->kind == VL_COMM_KIND_PROTOCOL ? sizeof(VlCommProtocol) : sizeof(VlCommInterface);
    if (commClass->objectSize < least) return VL_ERR_FAILED;

    VlCommObject* object = nullptr;
    int32_t result = VlMemoryAllocateEx(&object, commClass->objectSize, "CommMgr", name, __FILE__, __LINE__);
    if (result < 0) return result;
    object->flags.store(0);
    object->commClass = commClass;
    object->kind = commClass->kind;
    object->properties = commClass->properties;
    // Name and manager before Create: kinds name their locks and memory after the object.
    memcpy(object->name, name, strlen(name) + 1);
    // Stored as a pointer, not copied, so the text must outlive the object.
    object->typeName = typeName;
    object->manager = pMgr;
    if (commClass->Create != nullptr) {
        result = commClass->Create(object, context);
        // Destroy is not called after a failed Create; only the record is freed. Create has to
        // undo whatever it had already set up before it returns an error.
        if (result < 0) {
            VlMemoryFreeEx(&object, __FILE__, __LINE__);
            return result;
        }
    }
    // Entered last, so that a failed creation leaves no trace in the table and later searches find
    // finished objects only.
    pMgr->objects[pMgr->objectCount++] = object;
    return VL_OK;
}

// Turns the type name into a class through the factory table and the optional context name into a
// pointer, then leaves the building to VlCommCreateObjectFromClass.
int32_t VlCommCreateObject(VlCommMgr* pMgr, const char* name, const char* typeName, const char* contextName)
{
    if (pMgr == nullptr || name == nullptr || typeName == nullptr) return VL_ERR_NULL_HANDLE;
    if (strlen(name) > VL_COMM_NAME_MAX) return VL_ERR_ARGUMENT;
    ManagerLock guard(pMgr->lock);
    if (pMgr->objectCount >= VL_COMM_OBJECTS_MAX) return VL_ERR_ARGUMENT;
    void* context = nullptr;
    if (contextName != nullptr) {
        // An unknown context name fails the creation; a null name is allowed and gives Create a
        // null context.
        const int32_t found = VlContextGet(contextName, &context);
        if (found < 0) return found;
    }
    const char* rowName = nullptr;
    VlLookupValue value = 0;
    const int32_t result = VlLookupGet(vlCommMgrFactoryObj, typeName, &rowName, &value, nullptr);
    if (result < 0) return result;
    // The row's own name is handed on instead of the caller's typeName. The object keeps this
    // pointer, and the table's text stays valid while the caller's may not.
    return VlCommCreateObjectFromClass(pMgr, name, rowName, VlLookupToPointer<const VlCommClass>(value), context);
}

// Ends and frees one object but does not take it out of the manager's table, the routes or the
// attachment lists. VlCommDestroy clears table and routes before it calls this.
int32_t VlCommObjectDestroy(VlCommObject** ppObject)
{
    if (ppObject == nullptr || *ppObject == nullptr) return VL_ERR_NULL_HANDLE;
    VlCommObject* object = *ppObject;
    // Remains the answer for a class that has no Destroy, although the memory is released all the
    // same.
    int32_t result = VL_ERR_FAILED;
    if (object->commClass != nullptr && object->commClass->Destroy != nullptr) {
        // The class gets a second pointer that it may set to null without losing the one needed
        // for the free below. The record itself is freed here, so Destroy must release only what
        // the object owns.
        VlCommObject* handle = object;
        result = object->commClass->Destroy(&handle);
    }
    // Freed in every case: a class without Destroy must not leak its object.
    VlMemoryFreeEx(&object, __FILE__, __LINE__);
    *ppObject = nullptr;
    return result;
}

int32_t VlCommDestroy(VlCommMgr** ppMgr)
{
    if (ppMgr == nullptr || *ppMgr == nullptr) return VL_ERR_NULL_HANDLE;
    VlCommMgr* pMgr = *ppMgr;
    // Local copy of the table, so that the objects can still be reached once the manager's own
    // table is empty.
    VlCommObject* objects[VL_COMM_OBJECTS_MAX] = {};
    uint32_t count = 0;
    {
        // The table is emptied under the lock and the objects destroyed outside
        // it: a receiver thread being ended may still need the lock.
        ManagerLock guard(pMgr->lock);
        count = pMgr->objectCount;
        memcpy(objects, pMgr->objects, sizeof objects);
        memset(pMgr->objects, 0, sizeof pMgr->objects);
        // Routes hold plain pointers to the objects and must not outlive them.
        memset(pMgr->routes, 0, sizeof pMgr->routes);
        pMgr->objectCount = 0;
        pMgr->started = 0;
    }
    // Interfaces first: their threads hand bytes to the protocols until they end.
    for (uint32_t kind : {VL_COMM_KIND_INTERFACE, VL_COMM_KIND_PROTOCOL}) {
        for (uint32_t i = 0; i < count; ++i) {
            // VlCommObjectDestroy sets the entry to null, which is how the last loop knows what is
            // left: objects whose kind is neither interface nor protocol.
            if (objects[i] != nullptr && objects[i]->kind == kind) VlCommObjectDestroy(&objects[i]);
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (objects[i] != nullptr) VlCommObjectDestroy(&objects[i]);
    }
    // The lock goes after the objects, since their threads may use it until they end. Its result
    // is the one returned; failures of single objects are not reported.
    int32_t result = VlLockDestroy(&pMgr->lock);
    VlMemoryFreeEx(ppMgr, __FILE__, __LINE__);
    return result;
}

// ------------------------------------------------------------- attachments

int32_t VlCommProtocolAddInterface(VlCommObject* pProtocol, VlCommObject* pInterface)
{
    // Records one direction of the link only. VlCommAttachInterface calls this together with
    // VlCommInterfaceAddProtocol, so that sending finds the interface and incoming bytes find the
    // protocol.
    if (pProtocol == nullptr || pInterface == nullptr) return VL_ERR_NULL_HANDLE;
    VlCommProtocol* proto = AsProtocol(pProtocol);
    if (proto->interfaceCount >= VL_COMM_ATTACH_MAX) return VL_ERR_FULL;
    proto->interfaces[proto->interfaceCount++] = pInterface;
    return VL_OK;
}

int32_t VlCommInterfaceAddProtocol(VlCommObject* pInterface, VlCommObject* pProtocol)
{
    if (pProtocol == nullptr || pInterface == nullptr) return VL_ERR_NULL_HANDLE;
    VlCommInterface* iface = AsInterface(pInterface);
    // Each interface has its own limit, independent of the protocol's list. One side can therefore
    // be full while the other still has room.
    if (iface->protocolCount >= VL_COMM_ATTACH_MAX) return VL_ERR_FULL;
    iface->protocols[iface->protocolCount++] = pProtocol;
    return VL_OK;
}

int32_t VlCommProtocolRemoveInterface(VlCommObject* pProtocol, VlCommObject* pInterface)
{
    if (pProtocol == nullptr || pInterface == nullptr) return VL_ERR_NULL_HANDLE;
    VlCommProtocol* proto = AsProtocol(pProtocol);
    for (uint32_t i = 0; i < proto->interfaceCount; ++i) {
        if (proto->interfaces[i] != pInterface) continue;
        // The later entries move down one place, which keeps their order and leaves no gap.
        // Example: removing B from A, B, C gives A, C, null with a count of 2. An interface that
        // is not in the list changes nothing and still answers VL_OK.
        for (uint32_t j = i + 1; j < proto->interfaceCount; ++j) proto->interfaces[j - 1] = proto->interfaces[j];
        proto->interfaces[--proto->interfaceCount] = nullptr;
        break;
    }
    return VL_OK;
}

int32_t VlCommInterfaceRemoveProtocol(VlCommObject* pInterface, VlCommObject* pProtocol)
{
    if (pProtocol == nullptr || pInterface == nullptr) return VL_ERR_NULL_HANDLE;
    VlCommInterface* iface = AsInterface(pInterface);
    for (uint32_t i = 0; i < iface->protocolCount; ++i) {
        if (iface->protocols[i] != pProtocol) continue;
        // Closes the gap in the same way as the protocol's list, one entry per call.
        for (uint32_t j = i + 1; j < iface->protocolCount; ++j) iface->protocols[j - 1] = iface->protocols[j];
        iface->protocols[--iface->protocolCount] = nullptr;
        break;
    }
    return VL_OK;
}

int32_t VlCommAttachInterface(VlCommMgr* pMgr, const char* protocolName, const char* interfaceName)
{
    if (pMgr == nullptr || protocolName == nullptr || interfaceName == nullptr) return VL_ERR_NULL_HANDLE;
    ManagerLock guard(pMgr->lock);
    // The kind is part of the search because the results are cast to protocol and interface
    // records below.
    VlCommObject* proto = Find(pMgr, protocolName, VL_COMM_KIND_PROTOCOL);
    VlCommObject* iface = Find(pMgr, interfaceName, VL_COMM_KIND_INTERFACE);
    if (proto == nullptr || iface == nullptr) return VL_ERR_NOT_FOUND;
    int32_t result = VlCommProtocolAddInterface(proto, iface);
    if (result >= 0) {
        result = VlCommInterfaceAddProtocol(iface, proto);
        // Takes back the first half when the second has no room, so that the two lists never
        // disagree.
        if (result < 0) VlCommProtocolRemoveInterface(proto, iface);
    }
    if (result < 0) {
        VlOsLogPrint(VL_OS_LOG_WARN, "comm: %s not attached to %s: %u attachments already (%d)", interfaceName,
                     protocolName, VL_COMM_ATTACH_MAX, result);
        VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_COMM, "%s not attached to %s (%d)", interfaceName, protocolName, result);
    }
    return result;
}

int32_t VlCommDetachInterface(VlCommMgr* pMgr, const char* protocolName, const char* interfaceName)
{
    if (pMgr == nullptr || protocolName == nullptr || interfaceName == nullptr) return VL_ERR_NULL_HANDLE;
    ManagerLock guard(pMgr->lock);
    VlCommObject* proto = Find(pMgr, protocolName, VL_COMM_KIND_PROTOCOL);
    VlCommObject* iface = Find(pMgr, interfaceName, VL_COMM_KIND_INTERFACE);
    if (proto == nullptr || iface == nullptr) return VL_ERR_NOT_FOUND;
    VlCommProtocolRemoveInterface(proto, iface);
    VlCommInterfaceRemoveProtocol(iface, proto);
    return iface->commClass->Stop != nullptr ? iface->commClass->Stop(iface) : VL_OK;
}

// ------------------------------------------------------------------ routes

int32_t VlCommAttachProtocol(VlCommMgr* pMgr, uint16_t messageId, const char* protocolName)
{
    if (pMgr == nullptr || protocolName == nullptr) return VL_ERR_NULL_HANDLE;
    const uint32_t type = VlMsgType(messageId);
    // Refused before the lock is taken and before the type can be used as an index.
    if (type > VL_MSG_TYPE_MAX) return VL_ERR_RANGE;
    const uint32_t messageClass = VlMsgClass(messageId);
    ManagerLock guard(pMgr->lock);
    VlCommObject* proto = Find(pMgr, protocolName, VL_COMM_KIND_PROTOCOL);
    if (proto == nullptr) return VL_ERR_NOT_FOUND;
    for (uint32_t slot = 0; slot < VL_COMM_ROUTE_SLOTS; ++slot) {
        // A reference into the table, so the assignment below changes the route itself. The first
        // free slot is used; an existing route to the same protocol is not looked for, and
        // attaching twice takes two slots.
        VlCommObject*& route = pMgr->routes[VlCommRouteIndex(type, slot, messageClass)];
        if (route != nullptr) continue;
        route = proto;
        // VlCommStart has already made its round by then, so a protocol routed later has to be
        // started here. Its result is not passed on, and the route stays in place.
        if (pMgr->started != 0) StartProtocolAndInterface(proto);
        return VL_OK;
    }
    VlOsLogPrint(VL_OS_LOG_WARN, "comm: message %u/%u not routed to %s: %u routes already", type, messageClass,
                 protocolName, VL_COMM_ROUTE_SLOTS);
    return VL_ERR_FULL;
}

int32_t VlCommAttachOutgoingMessage(VlCommMgr* pMgr, uint32_t type, const char* protocolName, uint32_t messageClass)
{
    // Has to come before MessageId, which would turn an unknown class into DATA.
    if (!ValidClass(messageClass)) return VL_ERR_NOT_SUPPORTED;
    if (type > VL_MSG_TYPE_MAX) return VL_ERR_RANGE;
    return VlCommAttachProtocol(pMgr, MessageId(type, messageClass), protocolName);
}

int32_t VlCommAttachProtocolByName(VlCommMgr* pMgr, const char* typeName, const char* protocolName)
{
    VlLookupValue type = 0;
    // An unknown type name is passed over and counts as success, in contrast to
    // VlCommDetachProtocolByName, which reports it.
    if (VlLookupGet(gMessageType, typeName, nullptr, &type, nullptr) < 0) return VL_OK;
    const int32_t data =
        VlCommAttachOutgoingMessage(pMgr, static_cast<uint32_t>(type), protocolName, VL_MSG_CLASS_DATA);
    const int32_t request =
        VlCommAttachOutgoingMessage(pMgr, static_cast<uint32_t>(type), protocolName, VL_MSG_CLASS_REQUEST);
    // One class is enough for success. If the DATA slots are full and the REQUEST route was made,
    // the answer is VL_OK; only when both fail is the error of the second attempt returned.
    return data < 0 && request < 0 ? request : VL_OK;
}

int32_t VlCommDetachProtocol(VlCommMgr* pMgr, uint32_t type, const char* protocolName)
{
    if (pMgr == nullptr || protocolName == nullptr) return VL_ERR_NULL_HANDLE;
    if (type > VL_MSG_TYPE_MAX) return VL_ERR_RANGE;
    // Locked by hand rather than through ManagerLock, so that a failure to lock can be reported.
    if (VlLock(pMgr->lock) < 0) return VL_ERR_NOT_FOUND;
    // Type 0 stands for all types and becomes the range from 1 to VL_MSG_TYPE_MAX. Any other type
    // gives a range of one, so type 8 runs from 8 to 8.
    const uint32_t first = type == 0 ? 1 : type;
    const uint32_t last = type == 0 ? VL_MSG_TYPE_MAX : type;
    uint32_t cleared = 0;
    for (uint32_t t = first; t <= last; ++t) {
        for (uint32_t slot = 0; slot < VL_COMM_ROUTE_SLOTS; ++slot) {
            for (uint32_t c = 0; c < VL_COMM_MSG_CLASSES; ++c) {
                VlCommObject*& route = pMgr->routes[VlCommRouteIndex(t, slot, c)];
                // Compared by name, so no search in the object table is needed. The slot is
                // emptied in place and later slots do not move up.
                if (route == nullptr || strcmp(route->name, protocolName) != 0) continue;
                VlCommObject* proto = route;
                route = nullptr;
                ++cleared;
                // Runs once for each route cleared, so a protocol with several routes is stopped
                // several times and the Stop functions must bear repeated calls.
                StopProtocolAndInterface(proto);
            }
        }
    }
    VlLockRelease(pMgr->lock);
    return cleared == 0 ? VL_ERR_NOT_FOUND : VL_OK;
}

int32_t VlCommDetachProtocolByName(VlCommMgr* pMgr, const char* typeName, const char* protocolName)
{
    if (protocolName == nullptr) return VL_ERR_ARGUMENT;
    VlLookupValue type = 0;
    const int32_t found = VlLookupGet(gMessageType, typeName, nullptr, &type, nullptr);
    if (found < 0) return found;
    return VlCommDetachProtocol(pMgr, static_cast<uint32_t>(type), protocolName);
}

int32_t VlCommGetProtocolByName(VlCommMgr* pMgr, const char* name, VlCommObject** ppProtocol)
{
    if (ppProtocol == nullptr) return VL_ERR_ARGUMENT;
    if (pMgr == nullptr) return VL_ERR_NULL_HANDLE;
    ManagerLock guard(pMgr->lock);
    VlCommObject* proto = Find(pMgr, name, VL_COMM_KIND_PROTOCOL);
    // *ppProtocol is written only on success, so the caller must look at the result before using
    // it.
    if (proto == nullptr) return VL_ERR_NOT_FOUND;
    *ppProtocol = proto;
    return VL_OK;
}

// ------------------------------------------------------ handlers, settings

int32_t VlCommSetMsgHandler(VlCommMgr* pMgr, const char* protocolName, uint16_t messageId, VlCommMsgHandler handler,
                            void* context)
{
    if (pMgr == nullptr) return VL_ERR_NULL_HANDLE;
    const uint32_t type = VlMsgType(messageId);
    if (type > VL_MSG_TYPE_MAX) return VL_ERR_RANGE;
    // The type must also be listed in gMessageType; being within the number range is not enough.
    const int32_t known = VlLookupGetKey(gMessageType, static_cast<VlLookupValue>(type), nullptr);
    if (known < 0) return known;
    // VlCommProtocolHandleMsg computes its index by the same formula, and the two have to change
    // together.
    const uint32_t index = type * VL_COMM_MSG_CLASSES + VlMsgClass(messageId);
    ManagerLock guard(pMgr->lock);
    auto store = [&](VlCommObject* object) {
        VlCommProtocol* proto = AsProtocol(object);
        // A null handler leaves the stored one in place and replaces only the context. A handler
        // attached by name, which starts with a null context, can be given its context this way
        // afterwards.
        if (handler != nullptr) proto->handlers[index] = handler;
        proto->contexts[index] = context;
    };
    if (protocolName != nullptr) {
        VlCommObject* proto = Find(pMgr, protocolName, VL_COMM_KIND_PROTOCOL);
        if (proto == nullptr) return VL_ERR_NOT_FOUND;
        store(proto);
        return VL_OK;
    }
    // Without a protocol name the setting goes to all protocols that exist now. One created later
    // does not receive it.
    for (uint32_t i = 0; i < pMgr->objectCount; ++i) {
        if (pMgr->objects[i]->kind == VL_COMM_KIND_PROTOCOL) store(pMgr->objects[i]);
    }
    return VL_OK;
}

int32_t VlCommAttachIncomingMessage(VlCommMgr* pMgr, uint32_t type, const char* protocolName, const char* handlerName,
                                    uint32_t messageClass)
{
    if (pMgr == nullptr || protocolName == nullptr) return VL_ERR_NULL_HANDLE;
    if (!ValidClass(messageClass)) return VL_ERR_NOT_SUPPORTED;
    if (type > VL_MSG_TYPE_MAX) return VL_ERR_RANGE;
    VlLookupValue value = 0;
    const int32_t found = VlLookupGet(pMgr->handlerNames, handlerName, nullptr, &value, nullptr);
    // The lookup's VL_ERR_ARGUMENT is reported as not found; other errors pass unchanged.
    if (found < 0) return found == VL_ERR_ARGUMENT ? VL_ERR_NOT_FOUND : found;
    // The value column of this table holds function addresses, which must have exactly the
    // signature of VlCommMsgHandler.
    const VlCommMsgHandler handler = reinterpret_cast<VlCommMsgHandler>(value);
    if (handler == nullptr) return VL_ERR_NOT_FOUND;
    // This also resets the stored context to null, so a context has to be set after the handler is
    // attached, not before.
    return VlCommSetMsgHandler(pMgr, protocolName, MessageId(type, messageClass), handler, nullptr);
}

int32_t VlCommPropertySet(VlCommMgr* pMgr, const char* objectName, const char* path, const VlVariant* pValue)
{
    if (pMgr == nullptr || objectName == nullptr || path == nullptr || pValue == nullptr) return VL_ERR_NULL_HANDLE;
    // No lock is taken here; VlCommSetParam is the same operation under the manager lock. Kind 0
    // finds protocols and interfaces alike.
    VlCommObject* object = Find(pMgr, objectName, 0);
    if (object == nullptr) return VL_ERR_NOT_FOUND;
    // An object without a property table accepts any path and value, and nothing is stored.
    if (object->properties == nullptr) return VL_OK;
    // The object itself is the last argument and reaches the property functions as their context,
    // which VlCommSetControl and VlCommGetControl cast back.
    return VlPropertySet(object->properties, path, pValue, object);
}

int32_t VlCommSetParam(VlCommMgr* pMgr, const char* objectName, const char* path, const VlVariant* pValue)
{
    if (pMgr == nullptr || objectName == nullptr || path == nullptr || pValue == nullptr) return VL_ERR_NULL_HANDLE;
    ManagerLock guard(pMgr->lock);
    return VlCommPropertySet(pMgr, objectName, path, pValue);
}

int32_t VlCommGetParam(VlCommMgr* pMgr, const char* objectName, const char* path, VlVariant* pValue)
{
    if (pMgr == nullptr || objectName == nullptr || path == nullptr || pValue == nullptr) return VL_ERR_NULL_HANDLE;
    ManagerLock guard(pMgr->lock);
    VlCommObject* object = Find(pMgr, objectName, 0);
    if (object == nullptr) return VL_ERR_NOT_FOUND;
    // The answer is VL_OK, yet *pValue was not written. A caller that reads it afterwards should
    // have set it beforehand.
    if (object->properties == nullptr) return VL_OK;
    return VlPropertyGet(object->properties, path, pValue, object);
}

// In use means here that an object of this name exists, whatever its kind and whether or not it is
// attached or started.
int32_t VlCommInterfaceInUse(VlCommMgr* pMgr, const char* name)
{
    if (pMgr == nullptr) return VL_ERR_ARGUMENT;
    if (name == nullptr) return VL_ERR_FAILED;
    ManagerLock guard(pMgr->lock);
    // The test comes before the decrement: a count of 3 visits 2, 1, 0, and a count of 0 visits
    // nothing, without the unsigned index being used after it wraps.
    for (uint32_t i = pMgr->objectCount; i-- > 0;) {
        if (strcmp(pMgr->objects[i]->name, name) == 0) return VL_OK;
    }
    return VL_ERR_FAILED;
}

VlCommObject* VlCommFindObject(VlCommMgr* pMgr, const char* name)
{
    if (pMgr == nullptr) return nullptr;
    ManagerLock guard(pMgr->lock);
    return Find(pMgr, name, 0);
}

// ----------------------------------------------------------------- running

int32_t StartProtocolAndInterface(VlCommObject* pProtocol)
{
    // Interfaces are started before the protocol, so that its Start finds its channels already
    // prepared. A missing Start function counts as success for both.
    if (pProtocol == nullptr) return VL_ERR_NULL_HANDLE;
    VlCommProtocol* proto = AsProtocol(pProtocol);
    int32_t result = VL_OK;
    for (uint32_t i = 0; i < proto->interfaceCount; ++i) {
        VlCommObject* iface = proto->interfaces[i];
        result = iface->commClass->Start != nullptr ? iface->commClass->Start(iface) : VL_OK;
    }
    if (result < 0) return result;
    result = pProtocol->commClass->Start != nullptr ? pProtocol->commClass->Start(pProtocol) : VL_OK;
    // Any failure of the protocol's own Start is reported as VL_ERR_ARGUMENT; its original code is
    // not passed on.
    return result < 0 ? VL_ERR_ARGUMENT : result;
}

int32_t StopProtocolAndInterface(VlCommObject* pProtocol)
{
    // Null is accepted as success because VlCommStop passes in route slots without checking
    // whether they are filled.
    if (pProtocol == nullptr) return VL_OK;
    VlCommProtocol* proto = AsProtocol(pProtocol);
    for (uint32_t i = 0; i < proto->interfaceCount; ++i) {
        VlCommObject* iface = proto->interfaces[i];
        if (iface->commClass->Stop != nullptr) iface->commClass->Stop(iface);
    }
    return pProtocol->commClass->Stop != nullptr ? pProtocol->commClass->Stop(pProtocol) : VL_OK;
}

int32_t VlCommStart(VlCommMgr* pMgr)
{
    if (pMgr == nullptr) return VL_ERR_NULL_HANDLE;
    VlLock(pMgr->lock);
    for (uint32_t i = 0; i < pMgr->objectCount; ++i) {
        VlCommObject* object = pMgr->objects[i];
        if (object->kind != VL_COMM_KIND_PROTOCOL) continue;
        const int32_t started = StartProtocolAndInterface(object);
        // A protocol that fails is logged and the others are still started. The caller does not
        // learn of it from the result, which is that of the lock release.
        if (started < 0) VlOsLogPrint(VL_OS_LOG_ERROR, "comm: %s did not start (%d)", object->name, started);
    }
    // From here on VlCommAttachProtocol starts newly routed protocols itself.
    pMgr->started = 1;
    return VlLockRelease(pMgr->lock);
}

int32_t VlCommStop(VlCommMgr* pMgr)
{
    if (pMgr == nullptr) return VL_ERR_NULL_HANDLE;
    ManagerLock guard(pMgr->lock);
    pMgr->started = 0;
    for (uint32_t type = 0; type < VL_COMM_MSG_TYPES; ++type) {
        for (uint32_t slot = 0; slot < VL_COMM_ROUTE_SLOTS; ++slot) {
            // A protocol is stopped once per route and again in the loop below, so Stop must do no
            // harm on an object that is already stopped.
            StopProtocolAndInterface(pMgr->routes[VlCommRouteIndex(type, slot, VL_MSG_CLASS_DATA)]);
            StopProtocolAndInterface(pMgr->routes[VlCommRouteIndex(type, slot, VL_MSG_CLASS_REQUEST)]);
        }
    }
    // A protocol that only receives has no route, yet Start started it.
    for (uint32_t i = 0; i < pMgr->objectCount; ++i) {
        if (pMgr->objects[i]->kind == VL_COMM_KIND_PROTOCOL) StopProtocolAndInterface(pMgr->objects[i]);
    }
    return VL_OK;
}

// ----------------------------------------------------------------- sending

int32_t VlCommMgrSend(VlCommMgr* pMgr, VlCommMessageBundle* pBundle, const AgpsTime* pTime)
{
    if (pMgr == nullptr || pBundle == nullptr) return VL_ERR_NULL_HANDLE;
    // An empty bundle is a success, unlike a bundle whose messages have no route, which gives
    // VL_ERR_NOT_FOUND.
    if (pBundle->count == 0) return VL_OK;
    if (pBundle->count > VL_COMM_BUNDLE_MAX) return VL_ERR_RANGE;
    // The single message takes the shorter way without allocation or copy. The two ways treat
    // pTime differently, so the number of messages decides whether a time already set is replaced.
    if (pBundle->count == 1) return SendSingle(pMgr, pBundle, pTime);
    return SendSeveral(pMgr, pBundle, pTime);
}

// -------------------------------------------------------- incoming delivery

int32_t VlCommProtocolHandleMsg(VlCommObject* pProtocol, uint16_t messageId, const void* payload)
{
    // Called with a decoded message to pass it to the engine. A property setting is first offered
    // to the protocol's own properties; everything else goes to the handler stored for its type
    // and class.
    if (pProtocol == nullptr) return VL_ERR_NULL_HANDLE;
    if (messageId == VL_MSG_PROP_SET) {
        const VlCommPropertyMsg* property = static_cast<const VlCommPropertyMsg*>(payload);
        // Checked ahead of both uses, so an engine handler for this id can rely on a path and a
        // value being present.
        if (property == nullptr || property->path == nullptr || property->pValue == nullptr) return VL_ERR_ARGUMENT;
        if (pProtocol->properties != nullptr) {
            const int32_t own = VlPropertySet(pProtocol->properties, property->path, property->pValue, pProtocol);
            // Only an unknown path goes on to the engine handler. Success ends here, and so does
            // any other error, for example when the protocol knows the path but rejects the value.
            if (own != VL_ERR_NOT_FOUND) return own;
        }
    }
    const uint32_t type = VlMsgType(messageId);
    if (type > VL_MSG_TYPE_MAX) return VL_ERR_NOT_SUPPORTED;
    const uint32_t messageClass = VlMsgClass(messageId);
    const uint32_t index = type * VL_COMM_MSG_CLASSES + messageClass;
    VlCommProtocol* proto = AsProtocol(pProtocol);
    const VlCommMsgHandler handler = proto->handlers[index];
    if (handler == nullptr) return VL_ERR_NOT_SUPPORTED;
    // Runs on the caller's thread, and this function takes no manager lock around it.
    return handler(proto->contexts[index], messageId, messageClass, payload);
}

// -------------------------------------------------------- receiver service

int32_t VlCommReceiverStart(VlCommObject* pInterface, const char* threadName, VlCommReceiveHandler handler,
                            uint32_t stackSize, uint32_t priorityLevel, uint32_t maxBasePriorityLevel)
{
    if (pInterface == nullptr || handler == nullptr) return VL_ERR_NULL_HANDLE;
    VlCommInterface* iface = AsInterface(pInterface);
    VlThreadRecord* existing = iface->receiverThread.load();
    // With a thread present the call only wakes it; handler, name, stack size and priorities are
    // ignored. The thread goes back to sleep unless STARTED is set, so the interface must set that
    // flag before calling.
    if (existing != nullptr) return VlThreadEventSignal(existing);
    pInterface->flags.fetch_and(~VL_COMM_FLAG_WOKEN);
    // Stored before the thread exists, because ReceiverThread ends at once if it finds no handler.
    iface->receive.store(handler);
    VlThreadRecord* thread = nullptr;
    const int32_t result = VlThreadStart(&thread, threadName, ReceiverThread, stackSize, pInterface, 0, priorityLevel,
                                         maxBasePriorityLevel);
    // The thread record decides, not the result. Without a record the handler is withdrawn, and a
    // result that claims success is turned into VL_ERR_FAILED.
    if (thread == nullptr) {
        iface->receive.store(nullptr);
        return result < 0 ? result : VL_ERR_FAILED;
    }
    // A thread that runs although its priority step failed is kept: Destroy ends it.
    VlThreadRecord* expected = nullptr;
    // Does nothing if the thread has already stored its own record, which is the same one.
    iface->receiverThread.compare_exchange_strong(expected, thread);
    return VL_OK;
}

int32_t VlCommReceiverStop(VlCommObject* pInterface)
{
    if (pInterface == nullptr) return VL_ERR_NULL_HANDLE;
    VlThreadRecord* thread = AsInterface(pInterface)->receiverThread.load();
    if (thread == nullptr) return VL_OK;
    // Only asks the thread to end and does not clear receiverThread. As long as the record is
    // there VlCommReceiverStart makes no new thread, so a restart after this needs
    // VlCommReceiverDestroy first.
    return VlThreadSignalShutdown(thread);
}

int32_t VlCommReceiverDestroy(VlCommObject* pInterface)
{
    if (pInterface == nullptr) return VL_ERR_NULL_HANDLE;
    VlCommInterface* iface = AsInterface(pInterface);
    // Taking the pointer and clearing it is one atomic step, so of two simultaneous calls only one
    // destroys the thread and the other finds null.
    VlThreadRecord* thread = iface->receiverThread.exchange(nullptr);
    if (thread == nullptr) return VL_OK;
    const int32_t result = VlThreadDestroy(&thread);
    // Cleared after the thread is destroyed, since the thread sets this flag itself.
    pInterface->flags.fetch_and(~VL_COMM_FLAG_WOKEN);
    return result;
}

int32_t VlCommCallAttachedProtocols(VlCommObject* pInterface, const char* bytes, uint32_t length)
{
    // Peer 0 is used for interfaces that do not tell their senders apart.
    return VlCommCallAttachedProtocolsFrom(pInterface, 0, bytes, length);
}

int32_t VlCommCallAttachedProtocolsFrom(VlCommObject* pInterface, uint32_t peer, const char* bytes, uint32_t length)
{
    if (pInterface == nullptr) return VL_ERR_NULL_HANDLE;
    VlCommInterface* iface = AsInterface(pInterface);
    // Lives on this stack frame, so a protocol may read it during the call but must not keep its
    // address.
    const VlCommSource source{.pInterface = pInterface, .peer = peer};
    for (uint32_t i = 0; i < iface->protocolCount && i < VL_COMM_ATTACH_MAX; ++i) {
        VlCommObject* proto = iface->protocols[i];
        if (proto == nullptr) continue;
        // A class that wants to know the sender is given the source and its plain HandleIncoming
        // is then not called, so the bytes arrive once. Results are not looked at, and one
        // protocol's failure does not keep the bytes from the next.
        if (proto->commClass->HandleIncomingFrom != nullptr) {
            proto->commClass->HandleIncomingFrom(proto, &source, bytes, length);
        } else if (proto->commClass->HandleIncoming != nullptr) {
            proto->commClass->HandleIncoming(proto, bytes, length);
        }
    }
    return VL_OK;
}

bool VlCommSourceIsControl(const VlCommSource* pSource)
{
    // Without a known interface the answer is true. Otherwise the interface's CONTROL flag
    // decides, which VlCommSetControl sets and clears.
    if (pSource == nullptr || pSource->pInterface == nullptr) return true;
    return (pSource->pInterface->flags.load() & VL_COMM_FLAG_CONTROL) != 0;
}

// Collects bytes until a line is complete and hands it to the protocols with its line feed.
// Example: the buffer holds "AB" and "C", line feed, "D" arrives; "ABC" with its line feed is
// delivered and "D" stays for the next call, or is delivered as well if end is set.
int32_t VlCommLineBufferTake(VlCommObject* pInterface, uint32_t peer, VlCommLineBuffer* pBuffer, const char* bytes,
                             uint32_t length, uint8_t end)
{
    // Null bytes are allowed with length 0, so a caller can deliver the rest at the end of a
    // stream without new input.
    if (pInterface == nullptr || pBuffer == nullptr || (bytes == nullptr && length > 0)) return VL_ERR_ARGUMENT;
    constexpr uint32_t kLineMax = VL_COMM_RECEIVE_SIZE - 1;
    // The exit is in the middle: the buffer is searched once more after the last bytes were
    // copied, so a line completed by them is delivered in this call.
    for (uint32_t used = 0;;) {
        uint32_t start = 0;
        for (uint32_t i = 0; i < pBuffer->length; ++i) {
            if (pBuffer->line[i] != '\n') continue;
            VlCommCallAttachedProtocolsFrom(pInterface, peer, pBuffer->line + start, i + 1 - start);
            start = i + 1;
        }
        // A line that fills the buffer without a line feed is delivered in pieces of kLineMax
        // bytes. This also guarantees room for at least one byte below, without which the loop
        // would not advance.
        if (pBuffer->length - start >= kLineMax) {
            VlCommCallAttachedProtocolsFrom(pInterface, peer, pBuffer->line + start, kLineMax);
            start += kLineMax;
        }
        // Source and target may overlap, which memcpy does not allow.
        memmove(pBuffer->line, pBuffer->line + start, pBuffer->length - start);
        pBuffer->length -= start;
        if (used == length) break;
        const uint32_t room = kLineMax - pBuffer->length;
        // Takes what is left of the input or what fits, whichever is less, so input longer than
        // the buffer is worked through in several rounds.
        const uint32_t take = length - used < room ? length - used : room;
        memcpy(pBuffer->line + pBuffer->length, bytes + used, take);
        pBuffer->length += take;
        used += take;
    }
    // A last line without a line feed would otherwise stay in the buffer and be joined to the
    // start of later input.
    if (end != 0 && pBuffer->length > 0) {
        VlCommCallAttachedProtocolsFrom(pInterface, peer, pBuffer->line, pBuffer->length);
        pBuffer->length = 0;
    }
    return VL_OK;
}

int32_t VlCommSetControl(void* context, const char*, VlVariant* value, const VlPropertyEntry*, uint32_t, uint32_t)
{
    VlCommObject* p = static_cast<VlCommObject*>(context);
    if (p == nullptr || value == nullptr) return VL_ERR_ARGUMENT;
    // The boolean member is read without a look at the variant's type, so the value must already
    // be a boolean when it arrives here.
    if (value->value.boolean != 0) {
        // Atomic change of one bit, because the receiver thread sets and clears WOKEN in the same
        // word and a plain read and write could lose either change.
        p->flags.fetch_or(VL_COMM_FLAG_CONTROL);
    } else {
        p->flags.fetch_and(~VL_COMM_FLAG_CONTROL);
    }
    return VL_OK;
}

int32_t VlCommGetControl(void* context, const char*, VlVariant* value, const VlPropertyEntry*, uint32_t, uint32_t)
{
    const VlCommObject* p = static_cast<const VlCommObject*>(context);
    if (p == nullptr || value == nullptr) return VL_ERR_ARGUMENT;
    // The type is set together with the value, so the caller may pass in a variant of any type.
    value->type = VL_VARIANT_BOOL;
    value->value.boolean = (p->flags.load() & VL_COMM_FLAG_CONTROL) != 0 ? 1 : 0;
    return VL_OK;
}

int32_t VlCommReceiverPause(VlCommObject* pInterface)
{
    // A missing interface and one without a receiver thread are treated alike: the pause is then a
    // plain sleep of the same length.
    VlThreadRecord* thread = pInterface != nullptr ? AsInterface(pInterface)->receiverThread.load() : nullptr;
    if (thread != nullptr) {
        // Waiting on the thread's event instead of sleeping lets a signal, such as the one from
        // VlCommReceiverStart, end the pause early. It is meant to be called on the receiver
        // thread itself, whose event this is.
        VlThreadEventWait(thread, VlOsWaitGet(VL_OS_WAIT_COMM_RETRY_US));
    } else {
        VlTimeSleep(VlOsWaitGet(VL_OS_WAIT_COMM_RETRY_US));
    }
    return VL_OK;
}
