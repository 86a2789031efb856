// Test support: protocol and interface classes that record every call made
// on them (in one process-wide list), with results a test can set per
// object. Test code only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/comm/comm_mgr.h"
#include "engine/runtime/status.h"

namespace comm_test {

// The one lock guards both lists. Calls made from several threads appear in events in the order in
// which they got the lock.
struct Recorder {
    std::mutex lock;
    std::vector<std::string> events;
    std::vector<VlCommMessageBundle> bundles;  // copies of what Send saw
};

// The function-local static is built on the first call, thread-safely, and as the function is
// inline, every source file that includes this header shares the same object.
inline Recorder& Record()
{
    static Recorder recorder;
    return recorder;
}

// Takes the recorder's lock itself, so a caller must not already hold it: std::mutex is not
// recursive.
inline void Note(const std::string& event)
{
    std::lock_guard<std::mutex> guard(Record().lock);
    Record().events.push_back(event);
}

// Returns a copy made under the lock, so a test can go through it while other threads keep
// recording.
inline std::vector<std::string> Events()
{
    std::lock_guard<std::mutex> guard(Record().lock);
    return Record().events;
}

// Bytes the recording protocols received, for tests that wait on receiver threads.
struct Inbox {
    std::mutex lock;
    std::condition_variable arrived;
    std::string bytes;
    std::vector<std::string> chunks;
};

inline Inbox& Received()
{
    static Inbox inbox;
    return inbox;
}

inline void ClearEvents()
{
    {
        std::lock_guard<std::mutex> guard(Record().lock);
        Record().events.clear();
        Record().bundles.clear();
    }
    std::lock_guard<std::mutex> guard(Received().lock);
    Received().bytes.clear();
    Received().chunks.clear();
}

// Waits until the received bytes hold text (or 5 s passed); true when they do.
inline bool WaitForBytes(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    std::unique_lock<std::mutex> guard(Received().lock);
    // The predicate is tested before the first wait, so bytes that came earlier count too. It
    // searches the whole accumulated string: "AB" and then "C" satisfy a wait for "ABC".
    return Received().arrived.wait_for(guard, limit, [&] { return Received().bytes.find(text) != std::string::npos; });
}

inline std::string ReceivedBytes()
{
    std::lock_guard<std::mutex> guard(Received().lock);
    return Received().bytes;
}

// Keeps the boundaries that ReceivedBytes loses: one element per RecIncoming call.
inline std::vector<std::string> ReceivedChunks()
{
    std::lock_guard<std::mutex> guard(Received().lock);
    return Received().chunks;
}

// base must stay the first member, because the callbacks cast the VlCommObject pointer they get to
// this type.
struct RecordingProtocol {
    VlCommProtocol base;
    int32_t sendResult;
    int32_t startResult;
    uint32_t gga;  // a property of the protocol itself
};

struct RecordingInterface {
    VlCommInterface base;
    int32_t connectResult;
    int32_t startResult;
    int32_t stopResult;
};

// Sets none of the result fields; a test assigns them through Object once the object exists.
inline int32_t RecCreate(VlCommObject*, void*)
{
    return VL_OK;
}
inline int32_t RecProtoStart(VlCommObject* p)
{
    Note(std::string(p->name) + ".Start");
    return reinterpret_cast<RecordingProtocol*>(p)->startResult;
}
inline int32_t RecIfaceStart(VlCommObject* p)
{
    Note(std::string(p->name) + ".Start");
    return reinterpret_cast<RecordingInterface*>(p)->startResult;
}
// Serves both classes, so it checks kind before the cast: only RecordingInterface has a
// stopResult.
inline int32_t RecStop(VlCommObject* p)
{
    Note(std::string(p->name) + ".Stop");
    return p->kind == VL_COMM_KIND_INTERFACE ? reinterpret_cast<RecordingInterface*>(p)->stopResult : VL_OK;
}
// Records the call only. It neither frees the object nor clears the caller's pointer.
inline int32_t RecDestroy(VlCommObject** pp)
{
    Note(std::string((*pp)->name) + ".Destroy");
    return VL_OK;
}
// Ids 3 and 7 sent to an object named P are recorded as "P.Send(3,7)", an empty bundle as
// "P.Send()". The call is recorded even when sendResult is a failure.
inline int32_t RecSend(VlCommObject* p, VlCommMessageBundle* b)
{
    std::string text = std::string(p->name) + ".Send(";
    for (uint32_t i = 0; i < b->count; ++i) text += (i ? "," : "") + std::to_string(b->messages[i].id);
    Note(text + ")");
    {
        std::lock_guard<std::mutex> guard(Record().lock);
        Record().bundles.push_back(*b);
    }
    return reinterpret_cast<RecordingProtocol*>(p)->sendResult;
}
inline int32_t RecIncoming(VlCommObject* p, const char* bytes, uint32_t length)
{
    // Recorded before the bytes reach the inbox, so once WaitForBytes has seen them, this event is
    // already in Events().
    Note(std::string(p->name) + ".In(" + std::string(bytes, length) + ")");
    {
        std::lock_guard<std::mutex> guard(Received().lock);
        Received().bytes.append(bytes, length);
        Received().chunks.emplace_back(bytes, length);
    }
    // Notifies after the lock is released, so a woken waiter can take it at once.
    Received().arrived.notify_all();
    return VL_OK;
}
inline int32_t RecWrite(VlCommObject* p, const char* bytes, uint32_t length)
{
    Note(std::string(p->name) + ".Write(" + std::string(bytes, length) + ")");
    return VL_OK;
}
inline int32_t RecConnect(VlCommObject* p)
{
    Note(std::string(p->name) + ".Connect");
    return reinterpret_cast<RecordingInterface*>(p)->connectResult;
}
inline int32_t RecDisConnect(VlCommObject* p)
{
    Note(std::string(p->name) + ".DisConnect");
    return VL_OK;
}
// Reads value.u32 without checking the variant's type, relying on the U32 type declared in the
// property table.
inline int32_t SetGga(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    reinterpret_cast<RecordingProtocol*>(c)->gga = v->value.u32;
    Note(std::string(static_cast<VlCommObject*>(c)->name) + ".GGA=" + std::to_string(v->value.u32));
    return VL_OK;
}

// The class gets this table as a bare pointer, so the empty last entry marks its end.
inline const VlPropertyEntry kRecordingProtocolProperties[] = {
    {.name = "GGA", .type = VL_VARIANT_U32, .setter = SetGga},
    {},
};

// objectSize covers the whole recording type, not just its base, so that the result fields lie
// inside the object.
inline const VlCommClass kRecordingProtocolClass = {
    .objectSize = sizeof(RecordingProtocol),
    .kind = VL_COMM_KIND_PROTOCOL,
    .properties = kRecordingProtocolProperties,
    .Create = RecCreate,
    .Start = RecProtoStart,
    .Stop = RecStop,
    .Destroy = RecDestroy,
    .Send = RecSend,
    .HandleIncoming = RecIncoming,
};

inline const VlCommClass kRecordingInterfaceClass = {
    .objectSize = sizeof(RecordingInterface),
    .kind = VL_COMM_KIND_INTERFACE,
    .properties = nullptr,
    .Create = RecCreate,
    .Start = RecIfaceStart,
    .Stop = RecStop,
    .Destroy = RecDestroy,
    .Write = RecWrite,
    .Connect = RecConnect,
    .DisConnect = RecDisConnect,
};

// A class without Destroy: the manager must still free its objects.
inline const VlCommClass kNoDestroyInterfaceClass = {
    .objectSize = sizeof(RecordingInterface),
    .kind = VL_COMM_KIND_INTERFACE,
    .Create = RecCreate,
};

// The cast is unchecked: T must be the type whose size the object's class declares. A null lookup
// result stays null.
template <typename T>
T* Object(VlCommMgr* pMgr, const char* name)
{
    return reinterpret_cast<T*>(VlCommFindObject(pMgr, name));
}

}  // namespace comm_test
