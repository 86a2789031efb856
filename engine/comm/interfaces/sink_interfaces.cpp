// LOG, DUMMY and CALLBACK interfaces.
#include "engine/comm/interfaces/sink_interfaces.h"

#include <atomic>

#include "engine/comm/comm_text.h"
#include "engine/runtime/context.h"
#include "engine/runtime/status.h"

namespace {

constexpr uint8_t kLogDefaultLevel = 4;
constexpr const char* kLogDefaultFunction = "COMM";

// Every record made by VlCommCallbackRegister: a Write trusts only these.
std::atomic<VlCommCallbackRegistration*> gRegistrations[VL_COMM_CALLBACKS_MAX];

// Compares addresses and does not look into p, so a pointer to any other kind of entry can be
// tested. Null is ruled out because a free slot holds null and would match.
bool IsRegistration(const void* p)
{
    for (const auto& slot : gRegistrations) {
        if (p != nullptr && slot.load() == p) return true;
    }
    return false;
}

int32_t SetStarted(VlCommObject* p)
{
    if (p == nullptr) return VL_ERR_NULL_HANDLE;
    p->flags.fetch_or(VL_COMM_FLAG_STARTED);
    return VL_OK;
}

int32_t ClearStarted(VlCommObject* p)
{
    if (p == nullptr) return VL_ERR_NULL_HANDLE;
    p->flags.fetch_and(~VL_COMM_FLAG_STARTED);
    return VL_OK;
}

// Serves as Destroy for LOG and CALLBACK, which hold nothing that needs releasing. It lowers the
// flag and leaves the object's memory and *pp alone.
int32_t StopWhenStarted(VlCommObject** pp)
{
    if (pp == nullptr || *pp == nullptr) return VL_ERR_NULL_HANDLE;
    return ClearStarted(*pp);
}

// LOG
int32_t LogCreate(VlCommObject* p, void*)
{
    auto* log = reinterpret_cast<VlCommLogInterface*>(p);
    log->level = kLogDefaultLevel;
    log->enabled = 1;
    // A name too long for the field is cut, not refused; SetLogFunction does the same.
    return VlCommTextCopy(log->functionName, sizeof log->functionName, kLogDefaultFunction, true);
}

int32_t LogWrite(VlCommObject* p, const char* bytes, uint32_t length)
{
    if (p == nullptr || bytes == nullptr) return VL_ERR_NULL_HANDLE;
    // The length is tested first, so bytes[0] is not read from an empty block.
    if (length == 0 || bytes[0] == '\0') return VL_ERR_FAILED;
    return VL_OK;
}

int32_t SetLogLevel(void* context, const char*, VlVariant* value, const VlPropertyEntry*, uint32_t, uint32_t)
{
    reinterpret_cast<VlCommLogInterface*>(context)->level = value->value.u8;
    return VL_OK;
}

int32_t SetLogFunction(void* context, const char*, VlVariant* value, const VlPropertyEntry*, uint32_t, uint32_t)
{
    auto* log = reinterpret_cast<VlCommLogInterface*>(context);
    return VlCommTextCopy(log->functionName, sizeof log->functionName, value->value.text, true);
}

// DUMMY
int32_t DummyCreate(VlCommObject*, void*)
{
    return VL_OK;
}
// Serves Start, Stop, Connect and DisConnect. It sets no flag, so a DUMMY object does not show as
// started through it.
int32_t DummyOne(VlCommObject*)
{
    return VL_OK;
}
int32_t DummyDestroy(VlCommObject**)
{
    return VL_OK;
}
int32_t DummyWrite(VlCommObject*, const char*, uint32_t)
{
    return VL_OK;
}
int32_t DummyReceive(VlCommObject*, char*, uint32_t, uint32_t* pCount)
{
    // Success with a count of zero: nothing was read, and the caller's count holds no old value.
    if (pCount != nullptr) *pCount = 0;
    return VL_OK;
}

// CALLBACK
int32_t CallbackCreate(VlCommObject* p, void*)
{
    reinterpret_cast<VlCommCallbackInterface*>(p)->function = nullptr;
    return VL_OK;
}

// The function is looked up at the first write, under the object's own name, so it may be
// registered after the object is created. Once found it is kept in the object, and a later
// registration under that name does not change it. A failed lookup keeps nothing, so the next
// write tries again.
int32_t CallbackWrite(VlCommObject* p, const char* bytes, uint32_t length)
{
    if (p == nullptr) return VL_ERR_ARGUMENT;
    auto* callback = reinterpret_cast<VlCommCallbackInterface*>(p);
    if (callback->function == nullptr) {
        void* entry = nullptr;
        // A missing entry returns the registry's own error; an entry of another kind gives
        // VL_ERR_NOT_FOUND below.
        const int32_t found = VlContextGet(p->name, &entry);
        if (found < 0) return found;
        // Another kind of entry under this name (a path, a record) is no function to call.
        if (!IsRegistration(entry)) return VL_ERR_NOT_FOUND;
        const VlCommOutputFunction function = static_cast<VlCommCallbackRegistration*>(entry)->function;
        if (function == nullptr) return VL_ERR_NOT_FOUND;
        callback->function = function;
    }
    callback->function(bytes, length);
    return VL_OK;
}

int32_t NotSupportedReceive(VlCommObject*, char*, uint32_t, uint32_t*)
{
    return VL_ERR_NOT_SUPPORTED;
}

int32_t NoConnect(VlCommObject*)
{
    return VL_OK;
}

}  // namespace

// Both properties can be set but not read. LEVEL takes 0 to 9, and the empty entry closes the
// table.
const VlPropertyEntry gVlCommLogProperties[] = {
    {.flags = VL_PROPERTY_RANGE | VL_PROPERTY_WRITE_ONLY,
     .name = "LEVEL",
     .type = VL_VARIANT_U8,
     .setter = SetLogLevel,
     .min = "0",
     .max = "9"},
    {.flags = VL_PROPERTY_WRITE_ONLY, .name = "FUNC-NAME", .type = VL_VARIANT_TEXT, .setter = SetLogFunction},
    {},
};

const VlCommClass VlCommInterfaceLogObject = {
    .objectSize = sizeof(VlCommLogInterface),
    .kind = VL_COMM_KIND_INTERFACE,
    .properties = gVlCommLogProperties,
    .Create = LogCreate,
    .Start = SetStarted,
    .Stop = ClearStarted,
    .Destroy = StopWhenStarted,
    .Send = nullptr,
    .HandleIncoming = nullptr,
    .Write = LogWrite,
    .Receive = NotSupportedReceive,
    .Connect = NoConnect,
    .DisConnect = NoConnect,
};

// Has no fields of its own, so the plain interface size is enough.
const VlCommClass VlCommInterfaceDummyObject = {
    .objectSize = sizeof(VlCommInterface),
    .kind = VL_COMM_KIND_INTERFACE,
    .properties = nullptr,
    .Create = DummyCreate,
    .Start = DummyOne,
    .Stop = DummyOne,
    .Destroy = DummyDestroy,
    .Send = nullptr,
    .HandleIncoming = nullptr,
    .Write = DummyWrite,
    .Receive = DummyReceive,
    .Connect = DummyOne,
    .DisConnect = DummyOne,
};

const VlCommClass VlCommInterfaceCallbackObject = {
    .objectSize = sizeof(VlCommCallbackInterface),
    .kind = VL_COMM_KIND_INTERFACE,
    .properties = nullptr,
    .Create = CallbackCreate,
    .Start = SetStarted,
    .Stop = ClearStarted,
    .Destroy = StopWhenStarted,
    .Send = nullptr,
    .HandleIncoming = nullptr,
    .Write = CallbackWrite,
    .Receive = NotSupportedReceive,
    .Connect = NoConnect,
    .DisConnect = NoConnect,
};

// Keeps the address of the record, not a copy, and no slot is ever freed here, so the record has
// to live as long as callbacks may be written. A null argument is refused before anything is
// stored.
int32_t VlCommCallbackRegister(const char* name, VlCommCallbackRegistration* pRegistration,
                               VlCommOutputFunction function)
{
    if (name == nullptr || pRegistration == nullptr || function == nullptr) return VL_ERR_ARGUMENT;
    // Filled in before the record enters the table, so a write that finds it there also finds its
    // function.
    pRegistration->function = function;
    // A record registered before keeps its slot, so using it again, even under another name, takes
    // no second one.
    bool known = IsRegistration(pRegistration);
    for (auto& slot : gRegistrations) {
        if (known) break;
        VlCommCallbackRegistration* expected = nullptr;
        // Claims the slot in one step if it is still null, so two threads registering at once
        // cannot take the same one. On a used slot it fails and the loop moves on.
        known = slot.compare_exchange_strong(expected, pRegistration);
    }
    // With the table full the name is not registered either, since CallbackWrite would reject the
    // record.
    if (!known) return VL_ERR_FULL;
    return VlContextRegister(name, pRegistration);
}
