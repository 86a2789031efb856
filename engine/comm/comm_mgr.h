// The communication manager, the engine's message bus: up to 20 protocols and
// interfaces made by type name from a factory table, linked to each other,
// routed by message type and class, with the engine's incoming handlers and
// the receiver-thread service interfaces read their input on. Uses the
// runtime's memory, locks, threads, context registry and property engine.
// Sending takes no lock and never allocates for one message.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/comm/comm_messages.h"
#include "engine/runtime/lock.h"
#include "engine/runtime/lookup.h"
#include "engine/runtime/message_types.h"
#include "engine/runtime/property.h"
#include "engine/runtime/thread.h"

constexpr uint32_t VL_COMM_OBJECTS_MAX = 20;
constexpr uint32_t VL_COMM_NAME_MAX = 32;    // characters of an object name
constexpr uint32_t VL_COMM_ATTACH_MAX = 4;   // interfaces per protocol, protocols per interface
constexpr uint32_t VL_COMM_ROUTE_SLOTS = 4;  // protocols per (type, class)
constexpr uint32_t VL_COMM_MSG_TYPES = 37;   // type 0 is never used
constexpr uint32_t VL_COMM_MSG_CLASSES = 2;  // DATA, REQUEST
constexpr uint32_t VL_COMM_HANDLERS = 74;    // type x 2 + class
constexpr uint32_t VL_COMM_RECEIVE_SIZE = 1024;

// Object kinds.
constexpr uint32_t VL_COMM_KIND_PROTOCOL = 1;
constexpr uint32_t VL_COMM_KIND_INTERFACE = 2;

// Object flags.
constexpr uint32_t VL_COMM_FLAG_STARTED = 0x1;
constexpr uint32_t VL_COMM_FLAG_CONNECTED = 0x100;  // TCP
constexpr uint32_t VL_COMM_FLAG_WOKEN = 0x200;      // receiver woke from its wait; cleared per step
constexpr uint32_t VL_COMM_FLAG_SERVER = 0x10000;   // TCP server; SERIAL: port being re-created
// The interface is a control channel: commands and property writes that
// arrive on it are taken (the CONTROL key of STDIO, SERIAL and TCP).
constexpr uint32_t VL_COMM_FLAG_CONTROL = 0x1000000;

// A receive step that returns this ends its receiver thread.
constexpr int32_t VL_COMM_RECEIVER_END = -23;

struct VlCommMgr;
struct VlCommClass;
struct VlCommObject;

// Where received bytes come from: the interface and, for an interface with
// several peers (a TCP server), which of them.
struct VlCommSource {
    VlCommObject* pInterface;  // null: the engine's own caller, a control channel
    uint32_t peer;             // 0 for interfaces with one peer
};

// Common head of every protocol and interface object; the class gives the
// whole object size and the kind's state follows.
struct VlCommObject {
    char name[VL_COMM_NAME_MAX + 4];
    const char* typeName;  // the factory row's text ("NMEA", "TCP" ...)
    uint32_t kind;         // VL_COMM_KIND_*
    const VlPropertyEntry* properties;
    VlCommMgr* manager;
    std::atomic<uint32_t> flags;  // VL_COMM_FLAG_*
    const VlCommClass* commClass;
};

struct VlCommProtocol {
    VlCommObject head;
    VlCommObject* interfaces[VL_COMM_ATTACH_MAX];
    uint32_t interfaceCount;
    VlCommMsgHandler handlers[VL_COMM_HANDLERS];  // index type x 2 + class
    void* contexts[VL_COMM_HANDLERS];
};

// One receive step of an interface's receiver thread.
using VlCommReceiveHandler = int32_t (*)(VlCommObject* pInterface);

struct VlCommInterface {
    VlCommObject head;
    uint32_t protocolCount;
    VlCommObject* protocols[VL_COMM_ATTACH_MAX];
    std::atomic<VlThreadRecord*> receiverThread;  // null while no thread exists
    std::atomic<VlCommReceiveHandler> receive;
};

// Class descriptor of one object kind. Every slot may be null; the manager
// treats a null Connect/DisConnect as 0 and a null Destroy as "cannot be
// destroyed" (-3, the object is then still freed).
struct VlCommClass {
    uint32_t objectSize = 0;  // bytes of the whole object, head included
    uint32_t kind = 0;        // VL_COMM_KIND_*
    const VlPropertyEntry* properties = nullptr;
    // context: the pointer registered under the element's CONTEXT name, or null.
    int32_t (*Create)(VlCommObject* pObject, void* context) = nullptr;
    int32_t (*Start)(VlCommObject* pObject) = nullptr;
    // May run several times in a row (once per route of the protocol).
    int32_t (*Stop)(VlCommObject* pObject) = nullptr;
    // Releases the kind's resources; the manager frees the object afterwards.
    int32_t (*Destroy)(VlCommObject** ppObject) = nullptr;
    // Protocols.
    int32_t (*Send)(VlCommObject* pProtocol, VlCommMessageBundle* pBundle) = nullptr;
    int32_t (*HandleIncoming)(VlCommObject* pProtocol, const char* bytes, uint32_t length) = nullptr;
    // Interfaces. Receive is never called by the manager.
    int32_t (*Write)(VlCommObject* pInterface, const char* bytes, uint32_t length) = nullptr;
    int32_t (*Receive)(VlCommObject* pInterface, char* buffer, uint32_t size, uint32_t* pCount) = nullptr;
    int32_t (*Connect)(VlCommObject* pInterface) = nullptr;
    int32_t (*DisConnect)(VlCommObject* pInterface) = nullptr;
    // Protocols that tell their sources apart (null: HandleIncoming serves).
    int32_t (*HandleIncomingFrom)(VlCommObject* pProtocol, const VlCommSource* pSource, const char* bytes,
                                  uint32_t length) = nullptr;
};

struct VlCommMgr {
    VlCommObject* objects[VL_COMM_OBJECTS_MAX];  // creation order
    uint32_t objectCount;
    // (type x 4 + slot) x 2 + class; null = free slot.
    VlCommObject* routes[VL_COMM_MSG_TYPES * VL_COMM_ROUTE_SLOTS * VL_COMM_MSG_CLASSES];
    uint8_t started;
    VlLockHandle lock;  // "CommMgr": objects, routes, handlers, start and stop
    const VlLookupRow* handlerNames;
};

// Type name -> class descriptor (VlLookupToPointer<const VlCommClass>).
extern const VlLookupRow vlCommMgrFactoryObj[];

constexpr uint32_t VlCommRouteIndex(uint32_t type, uint32_t slot, uint32_t messageClass)
{
    return (type * VL_COMM_ROUTE_SLOTS + slot) * VL_COMM_MSG_CLASSES + messageClass;
}

// Creation and destruction.
// -11 without a handle; the allocation or lock error.
int32_t VlCommCreate(VlCommMgr** ppMgr, const VlLookupRow* handlerNames);
// -11 missing argument, -1 name over 32 characters or 20 objects, the
// context lookup's or factory's -9, the class Create's error.
int32_t VlCommCreateObject(VlCommMgr* pMgr, const char* name, const char* typeName, const char* contextName);
// The step after the factory lookup: an object of the given class (tests
// bring classes of their own). typeName is kept as the object's type text.
int32_t VlCommCreateObjectFromClass(VlCommMgr* pMgr, const char* name, const char* typeName,
                                    const VlCommClass* commClass, void* context);
// Destroys and frees every object, then the lock and the manager (*ppMgr null).
int32_t VlCommDestroy(VlCommMgr** ppMgr);
// Class Destroy, then frees the object (always: nothing is leaked); -3 when
// the class has no Destroy, else Destroy's result.
int32_t VlCommObjectDestroy(VlCommObject** ppObject);

// Attachments, under the manager lock. A fifth attachment on a side is
// refused with -34 (logged); the other side keeps its link only when it
// took it.
int32_t VlCommAttachInterface(VlCommMgr* pMgr, const char* protocolName, const char* interfaceName);
int32_t VlCommDetachInterface(VlCommMgr* pMgr, const char* protocolName, const char* interfaceName);
int32_t VlCommProtocolAddInterface(VlCommObject* pProtocol, VlCommObject* pInterface);
int32_t VlCommInterfaceAddProtocol(VlCommObject* pInterface, VlCommObject* pProtocol);
int32_t VlCommProtocolRemoveInterface(VlCommObject* pProtocol, VlCommObject* pInterface);
int32_t VlCommInterfaceRemoveProtocol(VlCommObject* pInterface, VlCommObject* pProtocol);

// Routes. A fifth route of one (type, class) is refused with -34.
// -8 type above 36, -11 missing argument, -9 protocol not found.
int32_t VlCommAttachProtocol(VlCommMgr* pMgr, uint16_t messageId, const char* protocolName);
// messageClass 0 DATA, 1 REQUEST; -2 for any other.
int32_t VlCommAttachOutgoingMessage(VlCommMgr* pMgr, uint32_t type, const char* protocolName, uint32_t messageClass);
// Both classes; a type name not in gMessageType gives 0 and does nothing.
int32_t VlCommAttachProtocolByName(VlCommMgr* pMgr, const char* typeName, const char* protocolName);
// type 0: every type. -9 when the protocol was routed nowhere, -11 without a name.
int32_t VlCommDetachProtocol(VlCommMgr* pMgr, uint32_t type, const char* protocolName);
int32_t VlCommDetachProtocolByName(VlCommMgr* pMgr, const char* typeName, const char* protocolName);
// -1 without the out-pointer, -9 when absent.
int32_t VlCommGetProtocolByName(VlCommMgr* pMgr, const char* name, VlCommObject** ppProtocol);

// Handlers. Without a protocol name: on every protocol. A null handler
// leaves the stored one; the context is always stored.
int32_t VlCommSetMsgHandler(VlCommMgr* pMgr, const char* protocolName, uint16_t messageId, VlCommMsgHandler handler,
                            void* context);
// Looks handlerName up in the manager's handler-name table (-9 absent).
int32_t VlCommAttachIncomingMessage(VlCommMgr* pMgr, uint32_t type, const char* protocolName, const char* handlerName,
                                    uint32_t messageClass);

// Properties of any object through its class table; 0 and nothing done for
// an object without a table. PropertySet: the same without the lock.
int32_t VlCommSetParam(VlCommMgr* pMgr, const char* objectName, const char* path, const VlVariant* pValue);
int32_t VlCommGetParam(VlCommMgr* pMgr, const char* objectName, const char* path, VlVariant* pValue);
int32_t VlCommPropertySet(VlCommMgr* pMgr, const char* objectName, const char* path, const VlVariant* pValue);
// 0 when an object bears that name, else -3; -1 without a manager.
int32_t VlCommInterfaceInUse(VlCommMgr* pMgr, const char* name);
// The object of that name (first created wins), or null.
VlCommObject* VlCommFindObject(VlCommMgr* pMgr, const char* name);

// Running.
int32_t VlCommStart(VlCommMgr* pMgr);
int32_t VlCommStop(VlCommMgr* pMgr);
int32_t StartProtocolAndInterface(VlCommObject* pProtocol);
int32_t StopProtocolAndInterface(VlCommObject* pProtocol);

// Sends a bundle to the protocols routed for each message. -11 without
// manager or bundle; 0 for an empty bundle; -8 for a type above 36 or more
// than 10 messages (nothing sent). Otherwise 0 when at least one protocol's
// Send succeeded, -9 when no message reached a protocol, else the first
// failure. pTime (null: none) stamps the messages.
int32_t VlCommMgrSend(VlCommMgr* pMgr, VlCommMessageBundle* pBundle, const AgpsTime* pTime);
// Delivers one incoming message to the protocol's handler of its (type,
// class); PROP-SET first tries the protocol's own properties.
int32_t VlCommProtocolHandleMsg(VlCommObject* pProtocol, uint16_t messageId, const void* payload);

// Receiver service for interfaces.
int32_t VlCommReceiverStart(VlCommObject* pInterface, const char* threadName, VlCommReceiveHandler handler,
                            uint32_t stackSize, uint32_t priorityLevel, uint32_t maxBasePriorityLevel);
int32_t VlCommReceiverStop(VlCommObject* pInterface);
int32_t VlCommReceiverDestroy(VlCommObject* pInterface);
// The bytes to every attached protocol in order; 0.
int32_t VlCommCallAttachedProtocols(VlCommObject* pInterface, const char* bytes, uint32_t length);
// The same, from one peer of the interface.
int32_t VlCommCallAttachedProtocolsFrom(VlCommObject* pInterface, uint32_t peer, const char* bytes, uint32_t length);
// True when bytes from the source may command the engine and set properties.
bool VlCommSourceIsControl(const VlCommSource* pSource);

// Received bytes cut into whole lines, so that the lines of several peers
// of one protocol never mix: every line with its line end, and every 1023
// characters without one, go to the attached protocols as from the peer.
struct VlCommLineBuffer {
    char line[VL_COMM_RECEIVE_SIZE];
    uint32_t length;  // bytes of an unfinished line kept for the next read
};
// end: the input has ended, what is left goes too. Called on the receiving
// thread only.
int32_t VlCommLineBufferTake(VlCommObject* pInterface, uint32_t peer, VlCommLineBuffer* pBuffer, const char* bytes,
                             uint32_t length, uint8_t end);

// The CONTROL key's accessors (bool: VL_COMM_FLAG_CONTROL of the interface).
int32_t VlCommSetControl(void* context, const char* name, VlVariant* value, const VlPropertyEntry* child,
                         uint32_t user1, uint32_t user2);
int32_t VlCommGetControl(void* context, const char* name, VlVariant* value, const VlPropertyEntry* child,
                         uint32_t user1, uint32_t user2);

// Waits the receiver's pause after a failed connection or a dropped link
// (VL_OS_WAIT_COMM_RETRY_US of the OS layer's wait table, 5 s) on the
// interface's receiver thread's wake event, so Start, Stop and Destroy cut it
// short (or sleeps it when called from elsewhere); 0.
int32_t VlCommReceiverPause(VlCommObject* pInterface);
