// SUPL bridge. Divisions: client wrappers, bridge state, supl.xml, delivery
// functions, FIFO records, the thread "libsupl", class slots, properties.
#include "engine/comm/protocols/supl_bridge.h"

#include <cstring>
#include <mutex>

#include "engine/aiding/aiding_format.h"
#include "engine/aiding/ephemeris.h"
#include "engine/comm/comm_text.h"
#include "engine/runtime/context.h"
#include "engine/runtime/os/os_file.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/status.h"
#include "engine/runtime/text.h"

// ----------------------------------------------------------- client wrappers

// The outside client's functions. Weak: a build without the library links,
// and every wrapper then reports the client absent (-2).
struct TVlSetQoP_t;
extern "C" {
int supl_task_enable(void) __attribute__((weak));
int supl_task_disable(void) __attribute__((weak));
int supl_QBX_waitForSUPLMsgHandlerReady(uint16_t timeoutMs) __attribute__((weak));
int supl_QBX_chgVersion(uint8_t major, uint8_t minor, uint8_t servInd) __attribute__((weak));
int supl_QBX_setH_SLP(char* fqdn, uint32_t ip, uint16_t port) __attribute__((weak));
int supl_QBX_startSISession(uint16_t flagAssistanceRequired, TVlSetQoP_t* qop) __attribute__((weak));
uint16_t supl_QBX_getSuplServerPort(void) __attribute__((weak));
char* supl_QBX_getFQDN_H_SLP(void) __attribute__((weak));
}

namespace {

// The trace lines go to the platform log: standard output may carry NMEA.
int32_t QBX_startSUPLClient(uint16_t)
{
    VlOsLogPrint(VL_OS_LOG_DEBUG, "QBX_startSUPLClient");
    // Without the client library the weak symbol is null and this gives VL_ERR_NOT_SUPPORTED. The
    // uint16_t argument is not used.
    return supl_task_enable != nullptr ? supl_task_enable() : VL_ERR_NOT_SUPPORTED;
}
int32_t QBX_stopSUPLClient()
{
    VlOsLogPrint(VL_OS_LOG_DEBUG, "QBX_stopSUPLClient");
    // Stopping an absent client still counts as success, so Destroy can call this whether or not
    // the library was linked or the client was ever started.
    if (supl_task_disable != nullptr) supl_task_disable();
    return VL_OK;
}
int32_t QBX_waitForSUPLMsgHandlerReady(uint16_t timeoutMs)
{
    VlOsLogPrint(VL_OS_LOG_DEBUG, "QBX_waitForSUPLMsgHandlerReady %u", timeoutMs);
    // Zero means ready. The fallback is nonzero, so Start treats an absent client like one that
    // did not get ready in time.
    return supl_QBX_waitForSUPLMsgHandlerReady != nullptr ? supl_QBX_waitForSUPLMsgHandlerReady(timeoutMs)
                                                          : VL_ERR_NOT_SUPPORTED;
}
int32_t QBX_chgVersion(uint8_t major, uint8_t minor, uint8_t servInd)
{
    VlOsLogPrint(VL_OS_LOG_DEBUG, "QBX_chgVersion %u.%u.%u", major, minor, servInd);
    return supl_QBX_chgVersion != nullptr ? supl_QBX_chgVersion(major, minor, servInd) : VL_ERR_NOT_SUPPORTED;
}
int32_t QBX_setH_SLP(char* fqdn, uint32_t ip, uint16_t port)
{
    VlOsLogPrint(VL_OS_LOG_DEBUG, "QBX_setH_SLP %s:%u", fqdn, port);
    return supl_QBX_setH_SLP != nullptr ? supl_QBX_setH_SLP(fqdn, ip, port) : VL_ERR_NOT_SUPPORTED;
}
int32_t QBX_startSISession(uint16_t flags, TVlSetQoP_t* qop)
{
    VlOsLogPrint(VL_OS_LOG_DEBUG, "QBX_startSISession %u", flags);
    return supl_QBX_startSISession != nullptr ? supl_QBX_startSISession(flags, qop) : VL_ERR_NOT_SUPPORTED;
}
// There is no client function behind this step. It succeeds so that the chain of setup calls in
// Start goes on.
int32_t QBX_setLogTcp()
{
    return VL_OK;
}

// ---------------------------------------------------------- bridge state

// One bridge per engine. Recursive: a handler may send a request back into
// the bridge on the delivering thread.
struct BridgeState {
    // Guards the fields below. Send takes it before the protocol's own lock, so code that needs
    // both must keep that order or two threads can block each other.
    std::recursive_mutex lock;
    // Set by Create and cleared by Destroy. While it is null, Deliver drops what arrives.
    VlCommQbSuplProtocol* protocol = nullptr;
    void* engine = nullptr;
    // VL_SUPL_PENDING_ bits of the data still awaited. Send sets them, each delivery function
    // clears its own bit, and data whose bit is clear is ignored.
    uint16_t pending = 0;
    // Taken at the request that found nothing pending. Send measures the age of the pending bits
    // from it.
    VlTimeMarker requestMarker = 0;
    uint32_t lastSessionS = 0;
    // Tells whether lastSessionS holds a real start time. Without it, a lastSessionS of 0 would
    // look like a session begun at second 0 and hold back early requests.
    uint8_t sessionStarted = 0;
    uint8_t disabledByFile = 0;
    // toe of the last record in the collection saved most recently, compared to avoid writing the
    // same set to the file again.
    uint16_t savedToe = 0;
};
BridgeState gBridge;
// Keeps the reader thread looping. Atomic because the thread tests it without taking the bridge
// lock.
std::atomic<uint8_t> gRun{0};
std::atomic<const VlSuplEngineServices*> gServices{nullptr};

using Guard = std::lock_guard<std::recursive_mutex>;

void Status(const char* text)
{
    // The pointer is loaded once, so the null tests and the call use the same table even if
    // VlSuplEngineServicesSet swaps it in between.
    const VlSuplEngineServices* s = gServices.load();
    if (s != nullptr && s->sendStatus != nullptr) s->sendStatus(gBridge.engine, text);
}

// Joins single bytes, so neither the host's byte order nor the alignment of p matters: 0x34 0x12
// gives 0x1234.
uint16_t Le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Le32(const uint8_t* p)
{
    // Each byte is widened to unsigned before its shift. As a plain int, a top byte of 0x80 or
    // more shifted by 24 would not fit the positive range.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
double LeDouble(const uint8_t* p)
{
    uint64_t v = 0;
    // Runs from the last byte to the first, so p[7] ends up as the top byte. The bits are then
    // copied into the double with memcpy, because reading them through a cast pointer would break
    // the aliasing rules.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    double d;
    memcpy(&d, &v, sizeof d);
    return d;
}

// Weeks that came modulo 1024 become the full week nearest the engine's time.
uint16_t FullWeek(uint16_t week)
{
    // A week of 1000 or more is taken as already full and passes unchanged, so 2200 stays 2200,
    // while 300 is widened with a period of 1024.
    return week < 1000 ? VlAidingWidenWeekNow(week, 1024) : week;
}

AgpsTime TimeOf(const uint8_t* record)
{
    return AgpsTime{.week = FullWeek(Le16(record)), .seconds = Le32(record + 4), .nanoseconds = Le32(record + 8)};
}

int32_t Deliver(uint16_t id, const void* payload)
{
    // The delivery functions call this with the bridge lock held, so Destroy cannot clear the
    // pointer between this test and the call. Data with no protocol to take it is dropped without
    // an error.
    if (gBridge.protocol == nullptr) return VL_OK;
    return VlCommProtocolHandleMsg(&gBridge.protocol->base.head, id, payload);
}

}  // namespace

void VlSuplEngineServicesSet(const VlSuplEngineServices* services)
{
    gServices.store(services);
}

uint16_t VlSuplPendingMask()
{
    Guard guard(gBridge.lock);
    return gBridge.pending;
}

// Puts the request state back to its start values. The protocol and engine pointers stay, so an
// existing object remains attached.
void VlSuplBridgeReset()
{
    Guard guard(gBridge.lock);
    gBridge.pending = 0;
    gBridge.requestMarker = 0;
    gBridge.lastSessionS = 0;
    gBridge.sessionStarted = 0;
    gBridge.disabledByFile = 0;
    gBridge.savedToe = 0;
}

// ----------------------------------------------------------------- supl.xml

int32_t VlSuplXmlValue(const char* text, uint32_t length, const char* key, char* value)
{
    if (value == nullptr) return VL_ERR_ARGUMENT;
    // The output is emptied before any search, so a caller that ignores the result still reads a
    // terminated string.
    value[0] = '\0';
    if (text == nullptr || key == nullptr || key[0] == '\0') return 1;
    const size_t keyLength = strlen(key);
    // Takes the first place where the key's bytes occur, even inside a longer word. The bound
    // keeps memcmp within length, since the text need not be terminated.
    for (uint32_t at = 0; at + keyLength <= length; ++at) {
        if (memcmp(text + at, key, keyLength) != 0) continue;
        // The value starts 9 characters after the key (`" VALUE="`), never past the text.
        uint32_t from = at + static_cast<uint32_t>(keyLength) + 9;
        if (from > length) return 1;
        uint32_t n = 0;
        // Stops at the closing quote, a NUL, the end of the text or a full buffer. A longer value
        // is cut to VL_SUPL_XML_VALUE_SIZE - 1 characters, so value must have room for
        // VL_SUPL_XML_VALUE_SIZE bytes.
        while (from + n < length && text[from + n] != '"' && text[from + n] != '\0' && n < VL_SUPL_XML_VALUE_SIZE - 1) {
            ++n;
        }
        memcpy(value, text + from, n);
        value[n] = '\0';
        return VL_OK;
    }
    return 1;
}

// Opens and reads the file afresh on each call, so an edit takes effect at the next lookup.
// Returns 255 when the file cannot be opened and 1 when the key is not found; value is then empty.
int32_t get_xml_value(const char* key, char* value)
{
    if (value == nullptr) return VL_ERR_ARGUMENT;
    value[0] = '\0';
    VlFileHandle file = nullptr;
    if (VlOsFileOpen(VL_SUPL_XML_PATH, "rb", &file) < 0 || file == nullptr) return 255;
    constexpr uint32_t kMax = 16384;  // far more than the file's four keys
    // Static storage keeps 16 KB off the caller's stack, and thread_local gives each thread its
    // own copy, so two lookups at once do not overwrite each other.
    static thread_local char text[kMax];
    const uint32_t n = VlOsFileRead(text, 1, kMax, file);
    VlOsFileClose(file);
    return VlSuplXmlValue(text, n, key, value);
}

int32_t VlAgpsGetKVRAmode()
{
    char value[VL_SUPL_XML_VALUE_SIZE];
    if (get_xml_value("KVRA-MODE", value) != VL_OK) return 0;
    // The match is exact and case-sensitive: "true", a missing key and a missing file all give 0.
    return strcmp(value, "TRUE") == 0 ? 1 : 0;
}

// Empty or null text gives 0, and text that is not a valid port gives 1. "7275" gives 7275;
// "70000" reaches 70000 at its last digit, exceeds 65535 and gives 1.
uint16_t VlSuplPortFromText(const char* text)
{
    if (text == nullptr || text[0] == '\0') return 0;
    uint32_t port = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return 1;
        port = port * 10 + static_cast<uint32_t>(*c - '0');
        // Tested after each digit, so port is at most 65535 before the next multiplication and the
        // 32-bit value cannot wrap, however long the text is.
        if (port > 0xFFFF) return 1;
    }
    return static_cast<uint16_t>(port);
}

// ------------------------------------------------------- delivery functions

extern "C" int32_t VL_deliverAssistData_RefTime(const uint8_t* record)
{
    if (record == nullptr) return VL_OK;
    Guard guard(gBridge.lock);
    if ((gBridge.pending & VL_SUPL_PENDING_TIME) == 0) return VL_OK;
    // Cleared before Deliver, because a handler may send a new request on this same thread.
    // Clearing afterwards would wipe the bit that request had just set.
    gBridge.pending &= static_cast<uint16_t>(~VL_SUPL_PENDING_TIME);
    const VlSuplTimeData data{.time = TimeOf(record), .uncertainty = 0.01, .marker = Le32(record + 10)};
    // The message points to data on this stack frame, so the pointer is good only until this
    // function returns.
    const VlCommDataMsg msg{.complete = 1, .kind = VL_COMM_DATA_KIND_RECORD, .pData = &data};
    Deliver(VL_MSG_TIME, &msg);
    char text[96];
    VlStringFormat(text, sizeof text, "SUPL TIME RECEIVED, %d.%d.%d\n", data.time.week,
                   static_cast<int>(data.time.seconds), static_cast<int>(data.time.nanoseconds));
    Status(text);
    return VL_OK;
}

extern "C" int32_t VL_deliverAssistData_NavMdl(uint8_t* image)
{
    if (image == nullptr) return VL_OK;
    Guard guard(gBridge.lock);
    if ((gBridge.pending & VL_SUPL_PENDING_EPHEMERIS) == 0) return VL_OK;
    // Only the ephemeris is in: time and position may still come.
    gBridge.pending &= static_cast<uint16_t>(~VL_SUPL_PENDING_EPHEMERIS);
    VlAgpsEphemerisCollection collection;
    // Works on a local copy, since image may be a plain byte buffer without the alignment the
    // structure needs. The image must hold at least sizeof collection bytes.
    memcpy(&collection, image, sizeof collection);
    uint16_t lastToe = 0;
    for (EphemerisData& r : collection.records) {
        // A prn of 0 marks an empty slot, which is neither widened nor considered for lastToe.
        if (r.prn == 0) continue;
        r.week = FullWeek(r.week);  // health stays as delivered
        lastToe = r.toe;
        VlOsLogPrint(VL_OS_LOG_DEBUG, "SUPL ephemeris sv %u week %u toe %u", r.prn, r.week, r.toe);
    }
    // The caller's image gets the full week numbers too, so the buffer passed in is changed by the
    // call.
    memcpy(image, &collection, sizeof collection);
    // Only the toe of the last filled record is compared. A repeated delivery ending in the same
    // toe therefore skips the file but is still handed to the engine below.
    if (lastToe != gBridge.savedToe) {
        VlAidingEphemerisSave(&collection, VL_SUPL_EPHEMERIS_PATH, VL_AIDING_FORMAT_VL_BINARY);
        gBridge.savedToe = lastToe;
    }
    const VlCommDataMsg msg{.complete = 1, .kind = VL_COMM_DATA_KIND_COLLECTION, .pData = &collection};
    Deliver(VL_MSG_EPHEMERIS, &msg);
    char text[64];
    VlStringFormat(text, sizeof text, "SUPL EPHEMERIS RECEIVED, %02d", collection.count);
    Status(text);
    return VL_OK;
}

extern "C" int32_t VL_deliverAssistData_RefLoc(const TVlAgpsPosition* position, const uint8_t* record)
{
    if (position == nullptr) return VL_OK;
    // The position may be asked for just after it arrives: wait up to 1 s.
    for (int i = 0; i <= 10; ++i) {
        {
            // The lock is held for one attempt and released before the sleep. Send needs it to set
            // the position bit, so holding it throughout would make the wait pointless.
            Guard guard(gBridge.lock);
            if ((gBridge.pending & VL_SUPL_PENDING_POSITION) != 0) {
                gBridge.pending &= static_cast<uint16_t>(~VL_SUPL_PENDING_POSITION);
                VlSuplPositionData data{.latitude = position->latitude,
                                        .longitude = position->longitude,
                                        .altitude = position->altitude,
                                        .time = record != nullptr ? TimeOf(record) : AgpsTime{}};
                const VlCommDataMsg msg{.complete = 0, .kind = VL_COMM_DATA_KIND_RECORD, .pData = &data};
                Deliver(VL_MSG_POSITION, &msg);
                char text[128];
                VlStringFormat(text, sizeof text, "SUPL LOCATION RECEIVED, %.6lf, %.6lf, %.2lf", data.latitude,
                               data.longitude, data.altitude);
                Status(text);
                return VL_OK;
            }
        }
        // Eleven attempts with ten sleeps between them, and none after the last. For a record from
        // the FIFO it is the reader thread that sleeps, so the records behind it wait as well.
        if (i < 10) VlTimeSleep(100000);
    }
    return VL_OK;
}

extern "C" int32_t VL_deliverAssistData_End(void)
{
    Guard guard(gBridge.lock);
    // Clears no pending bits. Data that did not come stays awaited until Send finds it older than
    // VL_SUPL_PENDING_LIFE_MS.
    Status("SUPL DeliverAssistData End");
    return VL_OK;
}

// ------------------------------------------------------------ FIFO records

namespace {

// Length of the body that follows a tag. 0 is a real length, for 'E', so a byte that is not a tag
// needs the separate value UINT32_MAX.
uint32_t BodyLength(uint8_t tag)
{
    switch (tag) {
        case 'E':
            return 0;
        case 'L':
            return VL_SUPL_POSITION_BODY;
        case 'M':
            return VL_SUPL_EPHEMERIS_BODY;
        case 'T':
            return VL_SUPL_TIME_BODY;
        default:
            return UINT32_MAX;  // not a tag: skipped
    }
}

void Dispatch(VlSuplFifoReader* r)
{
    switch (r->record.tag) {
        case 'E':
            VL_deliverAssistData_End();
            break;
        case 'L': {
            const TVlAgpsPosition p{.latitude = LeDouble(r->record.body),
                                    .longitude = LeDouble(r->record.body + 8),
                                    .altitude = LeDouble(r->record.body + 16)};
            // A position record is paired with the body of the latest 'T' record, so its time is
            // right only if the sender writes 'T' before 'L'.
            VL_deliverAssistData_RefLoc(&p, r->lastTime);
            break;
        }
        case 'M': {
            VL_deliverAssistData_NavMdl(r->record.body);
            const VlSuplEngineServices* s = gServices.load();
            // Sent after each complete 'M' record, even when VL_deliverAssistData_NavMdl ignored
            // it because no ephemeris was pending.
            if (s != nullptr && s->sendSuplFlag != nullptr) s->sendSuplFlag(gBridge.engine, 1);
            break;
        }
        case 'T':
            // Kept before the delivery and whether or not time is pending, so a later 'L' record
            // can use it even when the engine did not ask for the time.
            memcpy(r->lastTime, r->record.body, VL_SUPL_TIME_BODY);
            VL_deliverAssistData_RefTime(r->record.body);
            break;
        default:
            break;
    }
}

}  // namespace

// Takes the stream in pieces of whatever size, because the position within a record is kept in r
// between calls. Outside a record, bytes that are not tags are skipped until one fits; inside a
// body they are stored without a look at their value, so a body may contain tag letters.
int32_t VlSuplFifoFeed(VlSuplFifoReader* r, const uint8_t* bytes, uint32_t length)
{
    if (r == nullptr || (bytes == nullptr && length > 0)) return VL_ERR_ARGUMENT;
    for (uint32_t i = 0; i < length; ++i) {
        if (r->inRecord == 0) {
            const uint32_t body = BodyLength(bytes[i]);
            if (body == UINT32_MAX) continue;
            r->record.tag = bytes[i];
            r->record.length = body;
            r->have = 0;
            r->inRecord = 1;
        } else {
            r->record.body[r->have++] = bytes[i];
        }
        // Tested after the tag byte as well as after body bytes. An 'E' has length 0 and have 0,
        // so it is dispatched at once, while a record with an n-byte body is dispatched at byte n
        // + 1.
        if (r->inRecord != 0 && r->have == r->record.length) {
            // Ended before the dispatch, so the next byte is read as a tag.
            r->inRecord = 0;
            Dispatch(r);
        }
    }
    return VL_OK;
}

// ---------------------------------------------------------- thread "libsupl"

namespace {

// Creating a FIFO is the one call the OS layer does not offer yet.
int32_t SuplFifoCreate(const char* path)
{
    if (VlOsFifoCreate(path, 0600) < 0) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "cannot create fifoserver\n");
        return VL_ERR_FAILED;
    }
    return VL_OK;
}

int32_t SuplThread(VlThreadRecord* pThread)
{
    // The result is not used: the open below decides whether the thread can work, which lets it go
    // on with a FIFO that is already there.
    SuplFifoCreate(VL_SUPL_FIFO_PATH);
    VlFileHandle fifo = nullptr;
    // Opened for reading and writing. On Linux such an open does not wait for a writer, and
    // because this end can also write, readers do not see end of file when the last outside writer
    // closes.
    if (VlOsFileOpen(VL_SUPL_FIFO_PATH, "r+b", &fifo) < 0 || fifo == nullptr) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "open supl pipe fail\n");
        while (gRun.load() != 0) VlThreadEventWait(pThread, 100000000);
        return VL_OK;
    }
    char text[160];
    const VlSuplEngineServices* s = gServices.load();
    const char* build = s != nullptr && s->buildText != nullptr ? s->buildText(gBridge.engine) : "";
    VlStringFormat(text, sizeof text, "Engine version:%s\r\n", build != nullptr ? build : "");
    Status(text);
    static VlSuplFifoReader reader;  // one bridge per engine
    // The static reader outlives the thread. Without this reset, half a record left from an
    // earlier run would swallow the first bytes of the new one.
    reader = VlSuplFifoReader{};
    while (gRun.load() != 0) {
        uint8_t byte = 0;
        if (VlOsFileRead(&byte, 1, 1, fifo) != 1) {
            VlOsLogPrint(VL_OS_LOG_DEBUG, "no data yet\n");
            continue;
        }
        // Checked again after the read, since StopReader clears gRun and then writes a byte to end
        // the blocking read. That byte leaves the loop here.
        if (gRun.load() == 0) break;
        // Records are dispatched only when whole: a body arriving in pieces
        // is read on until it is complete.
        VlSuplFifoFeed(&reader, &byte, 1);
    }
    VlOsFileClose(fifo);
    return VL_OK;
}

// Wakes the blocked reader with a byte that is not a tag, then ends it.
void StopReader(VlCommQbSuplProtocol* p)
{
    // Must come before the wake byte. Otherwise the reader could handle the byte, find gRun still
    // set and block in the next read.
    gRun.store(0);
    if (p->thread == nullptr) return;
    VlFileHandle writer = nullptr;
    if (VlOsFileOpen(VL_SUPL_FIFO_PATH, "wb", &writer) >= 0 && writer != nullptr) {
        const uint8_t wake = 0;
        VlOsFileWrite(&wake, 1, 1, writer);
        VlOsFileClose(writer);
    }
    // Covers the thread that could not open the FIFO: it waits on its event, where the byte
    // written above does not reach it.
    VlThreadEventSignal(p->thread);
    VlThreadDestroy(&p->thread);
}

// Valid only while the common object head is the first thing in VlCommQbSuplProtocol. The property
// accessors use it too, so their context must be the protocol object.
VlCommQbSuplProtocol* Self(void* p)
{
    return reinterpret_cast<VlCommQbSuplProtocol*>(p);
}

// ------------------------------------------------------------- class slots

int32_t Create(VlCommObject* pObject, void*)
{
    if (pObject == nullptr) return VL_ERR_NULL_HANDLE;
    VlCommQbSuplProtocol* p = Self(pObject);
    // A new object is off: Send does nothing and Start launches neither thread nor client until
    // the ENABLE property is set.
    p->enable = 0;
    const int32_t created = VlLockCreate(&p->lock, "qbSUPLSend");
    // Returns before the object is entered in gBridge, so deliveries cannot reach an object whose
    // creation failed here.
    if (created < 0) return created;
    Guard guard(gBridge.lock);
    gBridge.pending = 0;
    gBridge.protocol = p;
    return VlContextGet("AGPS", &gBridge.engine);
}

void ReadServerSettings(VlCommQbSuplProtocol* p)
{
    // Without the file, the address and port set through the properties stay in force.
    if (VlOsFileAccess(VL_SUPL_XML_PATH, VL_OS_FILE_ACCESS_EXISTS) != VL_OK) return;
    char value[VL_SUPL_XML_VALUE_SIZE];
    if (get_xml_value("SERVER-ADDRESS", value) == VL_OK) {
        // An address too long for the field is cut here, while SetAddress refuses it.
        VlCommTextCopy(p->serverAddress, sizeof p->serverAddress, value, true);
    }
    if (get_xml_value("SERVER-PORT", value) == VL_OK) p->serverPort = VlSuplPortFromText(value);
}

int32_t Start(VlCommObject* pObject)
{
    if (pObject == nullptr) return VL_ERR_NULL_HANDLE;
    VlCommQbSuplProtocol* p = Self(pObject);
    ReadServerSettings(p);
    // Send calls Start with this lock already held, so the lock must allow the same thread to take
    // it again.
    VlLockGuardable lock{p->lock};
    std::lock_guard<VlLockGuardable> guard(lock);
    int32_t result = VL_OK;
    if (p->enable != 0) {
        // Stop leaves the reader running, so a second Start finds the thread and does not create
        // another. gRun is set first because the thread tests it as soon as it runs.
        if (p->thread == nullptr) {
            gRun.store(1);
            VlThreadStart(&p->thread, "libsupl", SuplThread, 4096, p, 0, 0, 4);
        }
        VlTimeSleep(100000);
        result = QBX_startSUPLClient(0);
        // Waited for even when the start call failed, and a failed wait replaces its result.
        // Without the client library, Start therefore returns VL_ERR_TIMEOUT rather than
        // VL_ERR_NOT_SUPPORTED.
        if (QBX_waitForSUPLMsgHandlerReady(200) != 0) {
            result = VL_ERR_TIMEOUT;
        } else if (result >= 0) {
            result = QBX_setLogTcp();
            // Each step runs only if the one before gave no negative result, and the first error
            // is the one returned.
            if (result >= 0) result = QBX_chgVersion(1, 0, 0);
            if (result >= 0) result = QBX_setH_SLP(p->serverAddress, 0, p->serverPort);
        }
        VlTimeSleep(100000);
    }
    // Set whatever the result, also when the protocol is not enabled, so Send does not repeat the
    // Start with its sleeps until Stop has cleared the flag.
    pObject->flags.fetch_or(VL_COMM_FLAG_STARTED);
    return result;
}

int32_t Stop(VlCommObject* pObject)
{
    if (pObject == nullptr) return VL_ERR_NULL_HANDLE;
    // Only the flag changes. The client and the reader thread keep running until Destroy, and the
    // next Send while enabled may start the protocol again.
    pObject->flags.fetch_and(~VL_COMM_FLAG_STARTED);
    return VL_OK;
}

int32_t Destroy(VlCommObject** ppObject)
{
    if (ppObject == nullptr || *ppObject == nullptr) return VL_ERR_NULL_HANDLE;
    VlCommQbSuplProtocol* p = Self(*ppObject);
    // The client and the reader end before the object goes: no delivery can
    // reach freed memory.
    QBX_stopSUPLClient();
    // Called without the bridge lock, because the reader may need that lock to finish a delivery
    // before it can end.
    StopReader(p);
    {
        Guard guard(gBridge.lock);
        // Cleared only if it is still this object, since a later Create may have entered another
        // one.
        if (gBridge.protocol == p) gBridge.protocol = nullptr;
    }
    return VlLockDestroy(&p->lock);
}

int32_t Send(VlCommObject* pProtocol, VlCommMessageBundle* pBundle)
{
    if (pProtocol == nullptr || pBundle == nullptr) return VL_ERR_ARGUMENT;
    VlCommQbSuplProtocol* p = Self(pProtocol);
    const VlSuplEngineServices* services = gServices.load();
    if (p->enable == 0) return VL_OK;
    if (services != nullptr && services->idleStandby != nullptr && services->idleStandby(gBridge.engine)) return VL_OK;
    uint32_t nowS = 0;
    VlTimeGetMarkerSec(&nowS);
    Guard bridge(gBridge.lock);
    // Requests within two seconds of the last session start are dropped without becoming pending.
    // With a start at 100, a request at 102 is dropped and one at 103 goes on.
    if (gBridge.sessionStarted != 0 && nowS - gBridge.lastSessionS <= 2) return VL_OK;
    uint16_t earlier = 0;
    {
        VlLockGuardable lock{p->lock};
        std::lock_guard<VlLockGuardable> guard(lock);
        bool ready = true;
        if ((pProtocol->flags.load() & VL_COMM_FLAG_STARTED) == 0) ready = Start(pProtocol) >= 0;
        if (ready) {
            uint32_t age = 0;
            VlTimeGetMarkerAge(&gBridge.requestMarker, &age);
            // Bits left by a session that brought nothing would block new sessions for good,
            // because a nonzero earlier ends Send below. Erasing them after their lifetime lets
            // this request start afresh.
            if (gBridge.pending != 0 && age > VL_SUPL_PENDING_LIFE_MS) {
                VlOsLogPrint(VL_OS_LOG_INFO,
                             "SUPL pending request did not arrive, after %d seconds. Erasing pending requests\n",
                             static_cast<int>(age / 1000));
                gBridge.pending = 0;
            }
            // Read after the expiry and before new bits are set, so it tells whether a previous
            // request is still being served.
            earlier = gBridge.pending;
            const uint32_t count = pBundle->count < VL_COMM_BUNDLE_MAX ? pBundle->count : VL_COMM_BUNDLE_MAX;
            for (uint32_t i = 0; i < count; ++i) {
                const uint16_t id = pBundle->messages[i].id;
                if (VlMsgClass(id) != VL_MSG_CLASS_REQUEST) continue;
                const uint16_t type = VlMsgType(id);
                if (type == VL_MSG_EPHEMERIS) {
                    if (services == nullptr || services->ephemerisRequested == nullptr ||
                        !services->ephemerisRequested(gBridge.engine)) {
                        continue;
                    }
                } else if (type == VL_MSG_TIME) {
                    // One time request asks for the whole VL_SUPL_PENDING_ALL set. While time is
                    // still awaited the mask is left alone, so a bit already cleared by its
                    // delivery is not raised again by a repeated request.
                    if ((gBridge.pending & VL_SUPL_PENDING_TIME) == 0) gBridge.pending |= VL_SUPL_PENDING_ALL;
                } else if (type == VL_MSG_POSITION) {
                    if ((gBridge.pending & VL_SUPL_PENDING_POSITION) == 0) gBridge.pending |= VL_SUPL_PENDING_ALL;
                } else if (type != VL_MSG_INITIAL_EPHEMERIS) {
                    continue;
                }
                // Only a request that found nothing pending sets the marker. Repeats do not renew
                // it, so they cannot keep stale bits alive.
                if (earlier == 0) VlTimeGetMarker(&gBridge.requestMarker);
            }
        }
        if (VlOsFileAccess(VL_SUPL_XML_PATH, VL_OS_FILE_ACCESS_EXISTS) == VL_OK) {
            char value[VL_SUPL_XML_VALUE_SIZE];
            get_xml_value("ENABLE", value);
            // The file is consulted on each Send that gets this far. If it exists but has no
            // ENABLE key, value is empty and SUPL counts as disabled; if there is no file, the
            // previous setting stays.
            gBridge.disabledByFile = strcmp(value, "TRUE") == 0 ? 0 : 1;
        }
    }
    // A session starts only for the request that turned the mask from empty to nonempty. Later
    // ones rely on the session already begun.
    if (gBridge.disabledByFile != 0 || earlier != 0 || gBridge.pending == 0) return VL_OK;
    Status("SUPL START");
    const int32_t r = QBX_startSISession(VL_SUPL_SESSION_FLAGS, nullptr);
    // Recorded whether or not the start worked, so a failing client is not called again at once.
    gBridge.lastSessionS = nowS;
    gBridge.sessionStarted = 1;
    return r == 0 ? VL_OK : VL_ERR_FAILED;
}

// Assistance data comes in through the FIFO and the VL_deliverAssistData functions, not through
// this slot.
int32_t HandleIncoming(VlCommObject*, const char*, uint32_t)
{
    return VL_ERR_NOT_SUPPORTED;
}

// --------------------------------------------------------------- properties

int32_t SetEnable(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    if (c == nullptr || v == nullptr) return VL_ERR_ARGUMENT;
    // Only stores the switch, with any nonzero value as 1. It starts and stops nothing itself.
    Self(c)->enable = v->value.boolean != 0 ? 1 : 0;
    return VL_OK;
}
int32_t GetEnable(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    if (c == nullptr || v == nullptr) return VL_ERR_ARGUMENT;
    v->type = VL_VARIANT_BOOL;
    v->value.boolean = Self(c)->enable;
    return VL_OK;
}
int32_t SetAddress(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    if (c == nullptr || v == nullptr) return VL_ERR_ARGUMENT;
    VlLockGuardable lock{Self(c)->lock};
    std::lock_guard<VlLockGuardable> guard(lock);
    // A longer address is refused: a cut one names another server.
    return VlCommTextCopy(Self(c)->serverAddress, sizeof Self(c)->serverAddress, v->value.text, false);
}
int32_t GetAddress(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    if (c == nullptr || v == nullptr) return VL_ERR_ARGUMENT;
    if (supl_QBX_getFQDN_H_SLP != nullptr) {
        const char* fqdn = supl_QBX_getFQDN_H_SLP();
        // The client's own address replaces the stored one, so reading the property also updates
        // the field. Without the client, or when it returns null, the stored address is given.
        if (fqdn != nullptr) VlCommTextCopy(Self(c)->serverAddress, sizeof Self(c)->serverAddress, fqdn, true);
    }
    return VlCommTextGet(v, Self(c)->serverAddress);
}
int32_t SetPort(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    if (c == nullptr || v == nullptr) return VL_ERR_ARGUMENT;
    VlLockGuardable lock{Self(c)->lock};
    std::lock_guard<VlLockGuardable> guard(lock);
    Self(c)->serverPort = v->value.u16;
    return VL_OK;
}
int32_t GetPort(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t, uint32_t)
{
    if (c == nullptr || v == nullptr) return VL_ERR_ARGUMENT;
    // As with the address, the client's port overwrites the stored one before it is returned.
    if (supl_QBX_getSuplServerPort != nullptr) Self(c)->serverPort = supl_QBX_getSuplServerPort();
    v->type = VL_VARIANT_U16;
    v->value.u16 = Self(c)->serverPort;
    return VL_OK;
}
int32_t SetCell(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t which, uint32_t)
{
    if (c == nullptr || v == nullptr || which > 3) return VL_ERR_ARGUMENT;
    // The order must match the user1 values 0 to 3 in VlSUPLPropertiesTable and the list in
    // GetCell, or a property would write another one's field.
    uint16_t* cells[] = {&Self(c)->mcc, &Self(c)->mnc, &Self(c)->lac, &Self(c)->ci};
    *cells[which] = v->value.u16;
    return VL_OK;
}
int32_t GetCell(void* c, const char*, VlVariant* v, const VlPropertyEntry*, uint32_t which, uint32_t)
{
    if (c == nullptr || v == nullptr || which > 3) return VL_ERR_ARGUMENT;
    const uint16_t cells[] = {Self(c)->mcc, Self(c)->mnc, Self(c)->lac, Self(c)->ci};
    v->type = VL_VARIANT_U16;
    v->value.u16 = cells[which];
    return VL_OK;
}

}  // namespace

// The class holds only a pointer to this table and no row count, so the empty last row marks its
// end and new rows must go before it.
const VlPropertyEntry VlSUPLPropertiesTable[] = {
    {.name = "ENABLE", .type = VL_VARIANT_BOOL, .getter = GetEnable, .setter = SetEnable},
    {.name = "SERVER-ADDRESS", .type = VL_VARIANT_TEXT, .getter = GetAddress, .setter = SetAddress},
    {.name = "SERVER-PORT", .type = VL_VARIANT_U16, .getter = GetPort, .setter = SetPort},
    {.name = "CELL-ID-GSM-MCC", .type = VL_VARIANT_U16, .getter = GetCell, .setter = SetCell, .user1 = 0},
    {.name = "CELL-ID-GSM-MNC", .type = VL_VARIANT_U16, .getter = GetCell, .setter = SetCell, .user1 = 1},
    {.name = "CELL-ID-GSM-LAC", .type = VL_VARIANT_U16, .getter = GetCell, .setter = SetCell, .user1 = 2},
    {.name = "CELL-ID-GSM-CI", .type = VL_VARIANT_U16, .getter = GetCell, .setter = SetCell, .user1 = 3},
    {},
};

const VlCommClass VlCommProtocolQbSUPLObject = {
    .objectSize = sizeof(VlCommQbSuplProtocol),
    .kind = VL_COMM_KIND_PROTOCOL,
    .properties = VlSUPLPropertiesTable,
    .Create = Create,
    .Start = Start,
    .Stop = Stop,
    .Destroy = Destroy,
    .Send = Send,
    .HandleIncoming = HandleIncoming,
    .Write = nullptr,
    .Receive = nullptr,
    .Connect = nullptr,
    .DisConnect = nullptr,
};
