// Compact log reporter. Divisions: sender, creation and stop, sending,
// records.
#include "engine/runtime/log_compact.h"

#include <atomic>
#include <cstring>

#include "engine/runtime/context.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/status.h"
#include "engine/runtime/text.h"

namespace {

// While this is null, VlXLogSendMessages discards what it would have sent.
std::atomic<VlXLogSender> gSender{nullptr};

// The cast relies on base being the first member of the reporter's record.
VlXLogToNmeaReporter* Self(VlXLogReporter* p)
{
    return reinterpret_cast<VlXLogToNmeaReporter*>(p);
}

// Looked up for each record, so an engine registered later is picked up. Without one the result is
// null and buffered text is discarded when it is due.
void* Engine()
{
    void* engine = nullptr;
    VlContextGet("AGPS", &engine);
    return engine;
}

}  // namespace

// Takes effect at the next send; one already running keeps the sender it loaded.
void VlXLogSenderSet(VlXLogSender sender)
{
    gSender.store(sender);
}

// ------------------------------------------------------ creation and stop

int32_t VlXLogToNmeaCreate(VlXLogReporter** ppReporter)
{
    if (ppReporter == nullptr) return VL_ERR_ARGUMENT;
    VlXLogToNmeaReporter* r = nullptr;
    const int32_t allocated =
        VlMemoryAllocateEx(&r, sizeof(VlXLogToNmeaReporter), "XLogToNmea", "gloabal", __FILE__, __LINE__);
    if (allocated < 0) return allocated;
    r->base.print = VlXLogToNmeaPrint;
    r->base.stop = VlXLogToNmeaStop;
    r->base.flush = VlXLogToNmeaFlush;
    VlStringCopy(r->base.name, "NMEA", sizeof r->base.name);
    r->base.flags = VL_XLOG_TONMEA_REPORTER_STARTUP;
    // A separate limit applies until the first send, which switches to VL_XLOG_THRESHOLD.
    r->threshold = VL_XLOG_THRESHOLD_FIRST;
    const int32_t created = VlLockCreate(&r->lock, "XLOG");
    if (created < 0) {
        // The caller's pointer is still untouched here, so a failed creation leaves nothing to
        // stop.
        VlMemoryFreeEx(&r, __FILE__, __LINE__);
        return created;
    }
    *ppReporter = &r->base;
    return created;
}

// Buffered records stay where they are until VlXLogSendMessages runs.
int32_t VlXLogToNmeaFlush(VlXLogReporter*)
{
    return VL_OK;
}

int32_t VlXLogToNmeaStop(VlXLogReporter* pReporter)
{
    if (pReporter == nullptr) return VL_ERR_ARGUMENT;
    VlXLogToNmeaReporter* r = Self(pReporter);
    // The lock lives inside the record, so it goes first. Records still buffered are not sent, and
    // no thread may be printing.
    VlLockDestroy(&r->lock);
    return VlMemoryFreeEx(&r, __FILE__, __LINE__);
}

// ---------------------------------------------------------------- sending

int32_t VlXLogSendMessages(void* engine, VlXLogReporter* pReporter)
{
    // Takes no lock itself: VlXLogToNmeaPrint calls it with the lock held, and any other caller
    // must keep prints out too.
    if (pReporter == nullptr) return VL_ERR_ARGUMENT;
    VlXLogToNmeaReporter* r = Self(pReporter);
    const VlXLogSender sender = gSender.load();
    int32_t result = VL_OK;
    for (uint32_t at = 0; at < r->used; at += VL_XLOG_CHUNK) {
        const uint32_t n = r->used - at < VL_XLOG_CHUNK ? r->used - at : VL_XLOG_CHUNK;
        char chunk[VL_XLOG_CHUNK + 1];
        memcpy(chunk, r->buffer + at, n);
        chunk[n] = '\0';
        // The loop goes on without sending, and the buffer is emptied below all the same, so a
        // missing receiver can't fill it up.
        if (sender == nullptr || engine == nullptr) continue;
        VlCommMessageBundle bundle{};
        bundle.count = 1;
        // The payload points to this pass's stack buffer and is valid only until the pass ends.
        bundle.messages[0] = VlCommMessage{.id = VL_MSG_XLOG, .time = {}, .payload = chunk};
        const int32_t sent = sender(engine, &bundle);
        // Later chunks are still sent after a failure, but the failed text isn't kept for another
        // try.
        if (sent < 0) result = sent;
    }
    r->buffer[0] = '\0';
    r->used = 0;
    r->base.flags |= VL_XLOG_HEADER_NEEDED;
    r->threshold = VL_XLOG_THRESHOLD;
    return result;
}

// ---------------------------------------------------------------- records

int32_t VlXLogToNmeaPrint(VlXLogReporter* pReporter, const char* message, const AgpsTime* pTime, uint32_t,
                          const char* threadName, uint32_t)
{
    if (pReporter == nullptr) return VL_ERR_ARGUMENT;
    if (message == nullptr) return VL_ERR_NULL_HANDLE;
    if (message[0] == '\0') return VL_ERR_FAILED;
    VlXLogToNmeaReporter* r = Self(pReporter);
    void* engine = Engine();
    VlLockGuardable lock{r->lock};
    std::lock_guard<VlLockGuardable> guard(lock);
    // Makes room before the new record is formatted.
    if (r->used >= VL_XLOG_SEND_BEFORE) VlXLogSendMessages(engine, pReporter);
    const AgpsTime time = pTime != nullptr ? *pTime : AgpsTime{};
    int32_t age = 0;
    VlTimeDiffSec(&time, &r->headerTime, &age);
    // With a header pending the buffer was already emptied and headerTime is out of date, so age
    // says nothing then.
    if ((r->base.flags & VL_XLOG_HEADER_NEEDED) == 0 && age > VL_XLOG_AGE_MAX) VlXLogSendMessages(engine, pReporter);
    if ((r->base.flags & VL_XLOG_HEADER_NEEDED) != 0) {
        r->headerTime = time;
        // The week sits above 20 bits of seconds, enough for the 604800 seconds of a week. Week
        // 2000 and second 5 give 7d000005.
        const uint32_t key = (static_cast<uint32_t>(time.week) << 20) | (time.seconds & 0xFFFFF);
        const int32_t n = VlStringFormat(r->buffer, sizeof r->buffer, "VER,%s,%s,%x;", "0.0", "3", key);
        r->used = n > 0 ? static_cast<uint32_t>(n) : 0;
        r->base.flags &= ~VL_XLOG_HEADER_NEEDED;
        age = 0;
    }
    // Each record carries its seconds since the header as two hex digits, 26 as "1a". A clock that
    // went backwards gives 0.
    const uint32_t written = age < 0 ? 0 : static_cast<uint32_t>(age) & 0xFF;
    char tag[5] = "NONE";
    if (threadName != nullptr && threadName[0] != '\0') {
        VlStringCopy(tag, threadName, sizeof tag);
        // Thread names are cut to four characters to keep the records short.
        tag[4] = '\0';
    }
    char record[VL_XLOG_BUFFER_SIZE + 1];
    int32_t n = VlStringFormat(record, sizeof record, "%02x,%s,%s;", written, tag, message);
    if (n <= 0 || static_cast<uint32_t>(n) >= sizeof record) return VL_OK;  // longer than a whole buffer
    // An exact fit is allowed. Otherwise the old buffer is sent and a new header written with this
    // record's time.
    if (r->used + static_cast<uint32_t>(n) > VL_XLOG_BUFFER_SIZE) {
        VlXLogSendMessages(engine, pReporter);
        // A fresh buffer starts with its header again; the record is its first.
        r->headerTime = time;
        const uint32_t key = (static_cast<uint32_t>(time.week) << 20) | (time.seconds & 0xFFFFF);
        const int32_t h = VlStringFormat(r->buffer, sizeof r->buffer, "VER,%s,%s,%x;", "0.0", "3", key);
        r->used = h > 0 ? static_cast<uint32_t>(h) : 0;
        r->base.flags &= ~VL_XLOG_HEADER_NEEDED;
        // Formatted again because the offset now counts from the new header and is 0.
        n = VlStringFormat(record, sizeof record, "%02x,%s,%s;", 0u, tag, message);
        if (n <= 0 || r->used + static_cast<uint32_t>(n) > VL_XLOG_BUFFER_SIZE) return VL_OK;  // dropped
    }
    const uint32_t length = static_cast<uint32_t>(n);
    memcpy(r->buffer + r->used, record, length);
    r->used += length;
    r->buffer[r->used] = '\0';
    // Checked after the append, so the record that reaches the limit leaves with its batch. A
    // failed send isn't reported to the caller.
    if (r->used >= r->threshold) VlXLogSendMessages(engine, pReporter);
    return VL_OK;
}
