/*
 * Turns printf-style calls into text lines or compact records and hands them to the reporters kept
 * in one static control record. Initialisation creates the reporters but leaves both on/off
 * switches at 0, the level at NONE and the module filter empty, so output starts once those are
 * set from elsewhere. A text line passes the switch, level and filter tests, gets the prefix parts
 * its flags ask for, then goes to the enabled reporters on the caller's thread. Logging also notes
 * the calling function in the thread's name slot, so crash reports can tell the last function of a
 * thread that was given a name.
 */
#include "engine/runtime/log.h"

#include <cstdio>
#include <cstring>

#include "engine/runtime/files.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/status.h"
#include "engine/runtime/thread.h"

// Divisions: names, control record, settings, thread names, last-function
// record, line formatting, compact records, time lines.

const char* const VlLogLevelName[10] = {"NONE", "CRIT", "ERR ", "WRN ", "INFO", "DBG1", "DBG2", "DBG3", "DBG4", "DBG5"};
// Ids 0..6 index this table directly. SubsystemName takes ids from 7 up out of the next table
// after subtracting 7, so id 14 reads entry 7, "NAV".
const char* const VlLogCommonSubsysName[7] = {"UTIL", "COMM", "ADM", "SYS", "DEBUG", "TOOLS", "SUPL"};
const char* const VlLogSubsysName[10] = {"FM", "SNAP", "AM", "SP", "HW", "DATA", "APP", "NAV", "CM", "DEBUG"};

namespace {

// A reporter's thread may clear its enabled bit while lines are printed (the
// TCP reporter does when it gives up), so the word is read atomically.
uint32_t ReporterFlags(VlLogReporter* r)
{
    // Relaxed order is enough for a single bit, but a reporter can still receive a line just after
    // its bit was cleared.
    return std::atomic_ref<uint32_t>(r->flags).load(std::memory_order_relaxed);
}

constexpr uint8_t kLevelLimit = VLLOG_MAX_LEVEL;  // VlLogLevelSet accepts 0..10
// This limit also keeps the index into the ten entries of VlLogLevelName in range.
constexpr uint8_t kLineLevelMax = VLLOG_DEBUG5;   // lines above DBG5 are never built
// The module filter has 32 bits, and a shift by more than 31 would be undefined.
constexpr uint32_t kSubsystemMax = 31;
// A line of 252 characters takes 255 bytes with CR LF and terminator; lines of 253 to 255
// characters go out without a line end.
constexpr uint32_t kLineCrLfMax = 252;  // CR LF only added up to this length
constexpr uint32_t kSubsysColumn = 8;

// Static storage starts as zero, so log calls made before VlLogInit find loggingOn at 0 and return
// quietly.
VlLogControl s_logger;

// Last function logged by the thread of each thread slot; frozen by the
// first crash report. Written by each thread into its own slot, read by the
// watchdog and the fatal-signal path.
std::atomic<const char*> gLastFuncName[VLLOG_THREAD_SLOTS];
// Stays true until the next VlLogInit.
std::atomic<bool> gLastFuncFrozen{false};
// Stored just after the flag is set, so a reader may briefly see 0, which FindSlot reports as no
// slot.
std::atomic<uint32_t> gLastFuncFrozenId{0};

// Application name for threads without a slot, read once.
std::atomic<bool> gAppNameLoaded{false};
char gAppName[VLLOG_THREAD_NAME_MAX + 1];

// A slot id while its name is being written: never a real thread id (ids
// are kernel task ids, far below it).
constexpr uint32_t kSlotClaiming = 0xFFFFFFFFu;

// The id stays 0 if the call stores nothing, and FindSlot treats 0 as a thread without a slot.
uint32_t CurrentThreadId()
{
    uint32_t id = 0;
    VlThreadGetRunningId(&id);
    return id;
}

// Returns the lowest matching index, or -1. The ids 0 and kSlotClaiming are refused first, because
// they mark free and half-written slots and would otherwise match one. The acquire load pairs with
// the release store in VlLogThreadNameSet, so a slot found here has its complete name.
int32_t FindSlot(uint32_t threadId)
{
    if (threadId == 0 || threadId == kSlotClaiming) return -1;
    for (uint32_t i = 0; i < VLLOG_THREAD_SLOTS; i++) {
        if (s_logger.threads[i].id.load(std::memory_order_acquire) == threadId) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// Keeps the pointer and not the text, so function must stay valid for good, as __func__ does. A
// thread without a slot leaves no record.
void RecordLastFunction(const char* function)
{
    if (gLastFuncFrozen.load(std::memory_order_acquire)) return;
    const int32_t slot = FindSlot(CurrentThreadId());
    if (slot >= 0) gLastFuncName[slot].store(function, std::memory_order_release);
}

// The exchange succeeds for one caller; later crash reports leave the first thread's id in place.
void FreezeOn(uint32_t threadId)
{
    bool expected = false;
    if (gLastFuncFrozen.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        gLastFuncFrozenId.store(threadId, std::memory_order_release);
    }
}

// Ids 17 and up have no name and are formatted into scratch, 20 as "SUB20", so scratch must live
// as long as the result is used.
const char* SubsystemName(uint32_t subsystem, char* scratch, uint32_t size)
{
    if (subsystem < 7) return VlLogCommonSubsysName[subsystem];
    if (subsystem <= VLLOG_SUBSYS_DEBUG2) return VlLogSubsysName[subsystem - 7];
    std::snprintf(scratch, size, "SUB%u", subsystem);
    return scratch;
}

// Appends printf output at *pUsed within size; false once the line is full.
bool Append(char* line, uint32_t size, uint32_t* pUsed, const char* format, ...) __attribute__((format(printf, 4, 5)));
bool Append(char* line, uint32_t size, uint32_t* pUsed, const char* format, ...)
{
    if (*pUsed >= size - 1) return false;
    va_list args;
    va_start(args, format);
    // The result is the length the text wanted, not what fitted, so the count is clamped. With
    // size 256 and 250 used, a text of 10 characters stores 5 and leaves 255 used, with the
    // terminator in the last byte.
    const int n = std::vsnprintf(line + *pUsed, size - *pUsed, format, args);
    va_end(args);
    if (n < 0) return false;
    *pUsed += static_cast<uint32_t>(n) < size - *pUsed ? static_cast<uint32_t>(n) : size - 1 - *pUsed;
    // A cut text still counts as appended; the next call then finds the line full.
    return true;
}

}  // namespace

// ---- control record and settings

VlLogControl* VlLogControlPtr()
{
    // This is the live record, so a change made through the pointer affects the next log call.
    return &s_logger;
}

// Must finish before other threads log, since the reporter pointers are plain. They are
// overwritten without being stopped, so a restart needs VlLogStop first. The result is that of the
// last factory row tried, not a summary of all rows.
int32_t VlLogInit()
{
    // Level NONE alone would still pass lines of level 0; the empty module filter is what blocks
    // those too.
    s_logger.maxLevel = VLLOG_NONE;
    s_logger.moduleFilter = 0;
    s_logger.flags = VLLOG_FLAGS_DEFAULT;
    s_logger.lineCounter.store(0);
    for (VlLogReporter*& r : s_logger.reporters) r = nullptr;
    for (VlLogThreadSlot& slot : s_logger.threads) {
        slot.id.store(0);
        slot.name[0] = '\0';
    }
    for (std::atomic<const char*>& f : gLastFuncName) f.store(nullptr);
    gLastFuncFrozen.store(false);
    gLastFuncFrozenId.store(0);
    s_logger.loggingOn = 0;
    s_logger.xlogReporter = nullptr;
    s_logger.xlogOn = 0;
    VLLogSetMarker();

    int32_t result = VL_OK;
    for (const VlLookupRow* row = gLogFactoryObj; row->name != nullptr; row++) {
        VlLogReporter* reporter = nullptr;
        result = VlLookupToPointer<int32_t(VlLogReporter**)>(row->value)(&reporter);
        // A reporter that can't be created is skipped and the remaining rows are still tried.
        if (result != VL_OK || reporter == nullptr) continue;
        for (VlLogReporter*& slot : s_logger.reporters) {
            if (slot == nullptr) {
                slot = reporter;
                // Clearing the local pointer marks the reporter as placed, so the check after the
                // loop stops only one that found all six slots taken.
                reporter = nullptr;
                break;
            }
        }
        if (reporter != nullptr) reporter->stop(reporter);  // no slot left
    }
    for (const VlLookupRow* row = gXLogFactoryObj; row->name != nullptr; row++) {
        VlXLogReporter* reporter = nullptr;
        result = VlLookupToPointer<int32_t(VlXLogReporter**)>(row->value)(&reporter);
        if (result != VL_OK || reporter == nullptr) continue;
        // There is room for one compact reporter; a second one is stopped again and reported as a
        // failure.
        if (s_logger.xlogReporter == nullptr) {
            s_logger.xlogReporter = reporter;
        } else {
            reporter->stop(reporter);
            result = VL_ERR_FAILED;
        }
    }
    // Whatever the factories did to the switches, both end at 0 here.
    s_logger.loggingOn = 0;
    s_logger.xlogOn = 0;  // VL_XLOG_TONMEA_REPORTER_STARTUP
    s_logger.buildFlags = VLLOG_BUILD_HEX_DBG5;
    return result;
}

// The switches go off first so that new calls return early, and each pointer is cleared before
// stop frees the record behind it. Nothing waits for a thread already inside a print, so logging
// threads must be quiet by then. Returns the result of the last stop called.
int32_t VlLogStop()
{
    int32_t result = VL_OK;
    s_logger.loggingOn = 0;
    s_logger.xlogOn = 0;
    for (VlLogReporter*& r : s_logger.reporters) {
        VlLogReporter* reporter = r;
        r = nullptr;
        if (reporter != nullptr && reporter->stop != nullptr) result = reporter->stop(reporter);
    }
    VlXLogReporter* x = s_logger.xlogReporter;
    s_logger.xlogReporter = nullptr;
    if (x != nullptr && x->stop != nullptr) result = x->stop(x);
    return result;
}

// Disabled line reporters are flushed too; the compact reporter is not reached from here. A
// failure doesn't keep the later ones from being flushed.
int32_t VlLogFlush()
{
    int32_t result = VL_OK;
    for (VlLogReporter* r : s_logger.reporters) {
        if (r != nullptr && r->flush != nullptr) result = r->flush(r);
    }
    return result;
}

int32_t VlLogLevelSet(uint8_t level)
{
    if (level > kLevelLimit) return VL_ERR_ARGUMENT;
    s_logger.maxLevel = level;
    return VL_OK;
}

int32_t VlLogLevelGet(uint8_t* pLevel)
{
    if (pLevel == nullptr) return VL_ERR_ARGUMENT;
    *pLevel = s_logger.maxLevel;
    return VL_OK;
}

const char* VlLogGetLogLevelText()
{
    // Level 10 is accepted by VlLogLevelSet but has no entry in the name table.
    if (s_logger.maxLevel > kLineLevelMax) return "ALL";
    return VlLogLevelName[s_logger.maxLevel];
}

// Replaces the whole word, including the bit set by VlLogFlushSuspend, so callers who want to keep
// bits must read them first.
int32_t VlLogFlagsSet(uint32_t flags)
{
    s_logger.flags = flags;
    return VL_OK;
}

int32_t VlLogFlagsGet(uint32_t* pFlags)
{
    if (pFlags == nullptr) return VL_ERR_ARGUMENT;
    *pFlags = s_logger.flags;
    return VL_OK;
}

int32_t VlLogModuleFilterSet(uint32_t filter)
{
    s_logger.moduleFilter = filter;
    return VL_OK;
}

int32_t VlLogModuleFilterGet(uint32_t* pFilter)
{
    if (pFilter == nullptr) return VL_ERR_ARGUMENT;
    *pFilter = s_logger.moduleFilter;
    return VL_OK;
}

int32_t VlLogModuleEnable(uint32_t bit)
{
    if (bit > kSubsystemMax) return VL_ERR_ARGUMENT;
    // An atomic update, so two threads changing different bits don't lose one. Bit 14, for
    // example, adds 0x4000 and lets NAV lines through.
    s_logger.moduleFilter |= 1u << bit;
    return VL_OK;
}

int32_t VlLogModuleDisable(uint32_t bit)
{
    if (bit > kSubsystemMax) return VL_ERR_ARGUMENT;
    s_logger.moduleFilter &= ~(1u << bit);
    return VL_OK;
}

int32_t VlLogModuleIsEnabled(uint32_t bit)
{
    // A bit out of range reads as disabled, not as an error.
    if (bit > kSubsystemMax) return 0;
    return (s_logger.moduleFilter >> bit) & 1u;
}

int32_t VLLogSetMarker()
{
    VlTimeMarker now = 0;
    const int32_t r = VlTimeGetMarker(&now);
    // Stored even when the marker can't be read; the base is then 0 unless the call wrote a value.
    s_logger.markerBase = now;
    return r;
}

// Only sets the bit; reporters see it in the flags word passed to print.
int32_t VlLogFlushSuspend()
{
    s_logger.flags |= VLLOG_FLAG_FLUSH_SUSPENDED;
    return VL_OK;
}

int32_t VlLogFlushResume()
{
    s_logger.flags &= ~VLLOG_FLAG_FLUSH_SUSPENDED;
    return VL_OK;
}

int32_t VlLogSuspend()
{
    return VL_OK;
}

int32_t VlLogResume()
{
    return VL_OK;
}

// An unknown name gives VL_OK with 0, so the caller can't tell an absent reporter from a disabled
// one. Only line reporters are searched.
int32_t VlLogReporterStatusGet(const char* name, uint8_t* pEnabled)
{
    if (name == nullptr || pEnabled == nullptr) return VL_ERR_ARGUMENT;
    *pEnabled = 0;
    for (VlLogReporter* r : s_logger.reporters) {
        if (r != nullptr && std::strncmp(r->name, name, VLLOG_REPORTER_NAME_MAX + 1) == 0) {
            *pEnabled = (ReporterFlags(r) & VLLOG_REPORTER_ENABLED) != 0 ? 1 : 0;
            return VL_OK;
        }
    }
    return VL_OK;
}

// ---- thread names

int32_t VlLogThreadNameSet(uint32_t threadId, const char* name)
{
    // An id that already has a slot isn't looked for, so a second call takes another slot while
    // FindSlot goes on returning the lower one. Remove the old name before setting a new one.
    if (name == nullptr) return VL_ERR_NULL_HANDLE;
    if (threadId == 0 || threadId == kSlotClaiming) return VL_ERR_ARGUMENT;
    // Threads start concurrently: a slot is claimed atomically before its
    // name is written, so two threads never share one.
    for (uint32_t i = 0; i < VLLOG_THREAD_SLOTS; i++) {
        VlLogThreadSlot& slot = s_logger.threads[i];
        uint32_t expected = 0;
        if (!slot.id.compare_exchange_strong(expected, kSlotClaiming, std::memory_order_acq_rel)) {
            continue;
        }
        std::snprintf(slot.name, sizeof(slot.name), "%.31s", name);
        // Cleared before the id is published, so the new thread doesn't inherit the function of
        // the slot's previous owner.
        gLastFuncName[i].store(nullptr, std::memory_order_relaxed);
        slot.id.store(threadId, std::memory_order_release);
        return VL_OK;
    }
    return VL_ERR_NOT_FOUND;
}

int32_t VlLogThreadNameRemove(uint32_t threadId)
{
    const int32_t slot = FindSlot(threadId);
    if (slot < 0) return VL_ERR_NOT_FOUND;
    uint32_t expected = threadId;
    // Frees the slot only if it still holds this id; one that was released and claimed again since
    // the search is left alone.
    s_logger.threads[slot].id.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    return VL_OK;
}

// The result points into the slot itself and its text changes when the slot is reused, so it
// shouldn't be kept. A thread without a slot gets the application's name, not an error.
int32_t VlLogThreadNameGet(uint32_t threadId, const char** pName)
{
    if (pName == nullptr) return VL_ERR_ARGUMENT;
    const int32_t slot = FindSlot(threadId);
    if (slot >= 0) {
        *pName = s_logger.threads[slot].name;
        return VL_OK;
    }
    if (!gAppNameLoaded.load(std::memory_order_acquire)) {
        // Racing first readers write the same text; the flag publishes it.
        static std::atomic_flag loading = ATOMIC_FLAG_INIT;
        // The first thread here loads the name; others arriving meanwhile get "unknown" at once
        // and don't wait.
        if (!loading.test_and_set(std::memory_order_acq_rel)) {
            char name[256];
            // A failed or empty read is final: "unknown" is then kept and the name isn't read
            // again.
            if (VlFileAppName(name, sizeof(name)) < 0 || name[0] == '\0') {
                std::snprintf(gAppName, sizeof(gAppName), "unknown");
            } else {
                std::snprintf(gAppName, sizeof(gAppName), "%.31s", name);
            }
            gAppNameLoaded.store(true, std::memory_order_release);
        } else {
            *pName = "unknown";
            return VL_OK;
        }
    }
    *pName = gAppName;
    return VL_OK;
}

// ---- last-function record

const char* VlLogLastFuncNameFreeze(uint32_t threadId)
{
    // An unknown id returns null and freezes nothing. Otherwise the record is frozen before the
    // name is read, so that later log calls don't replace it. If another thread froze it earlier,
    // this thread's own name is still returned.
    const int32_t slot = FindSlot(threadId);
    if (slot < 0) return nullptr;
    FreezeOn(threadId);
    return gLastFuncName[slot].load(std::memory_order_acquire);
}

// Goes through VlLogLastFuncNameFreeze first and only then writes to the platform log. Use that
// function directly where no output is allowed.
const char* VlLogGetLastFuncNameById(uint32_t threadId)
{
    const char* name = VlLogLastFuncNameFreeze(threadId);
    const int32_t slot = FindSlot(threadId);
    if (slot >= 0) VlOsLogPrint(VL_OS_LOG_ERROR, "the oops triger thread is %s", s_logger.threads[slot].name);
    return name;
}

// Freezes on the caller only if nothing is frozen yet. After an earlier crash report it returns
// the function of that report's thread, not the caller's.
const char* VlLogGetLastFuncName()
{
    FreezeOn(CurrentThreadId());
    const int32_t slot = FindSlot(gLastFuncFrozenId.load(std::memory_order_acquire));
    if (slot < 0) return nullptr;
    return gLastFuncName[slot].load(std::memory_order_acquire);
}

int32_t VlLogDebugLastFuncName()
{
    return VL_OK;
}

// ---- line formatting

int32_t vllog_with_va_list(uint8_t level, uint32_t subsystem, const char* function, const char* format, va_list args)
{
    if (function == nullptr || format == nullptr) return VL_OK;
    // Read once, so the whole line and the reporters work with the same flags even if a setting
    // changes meanwhile.
    const uint32_t flags = s_logger.flags;
    if ((flags & VLLOG_FLAG_SUSPENDED) != 0 || s_logger.loggingOn == 0) return VL_OK;
    // Must come before the filter shift and the level name lookup, which both rely on these
    // ranges.
    if (subsystem > kSubsystemMax || level > kLineLevelMax) return VL_OK;
    // Recorded before the level and filter tests, so crash reports also know functions whose lines
    // are dropped by them.
    RecordLastFunction(function);
    if (level > s_logger.maxLevel || ((s_logger.moduleFilter >> subsystem) & 1u) == 0) return VL_OK;

    constexpr uint32_t kSize = VLLOG_LINE_MAX + 1;  // characters + terminator
    char line[VLLOG_LINE_MAX + 3];                  // room for CR LF
    uint32_t used = 0;
    line[0] = '\0';

    if ((flags & (VLLOG_FLAG_DATE | VLLOG_FLAG_TIME | VLLOG_FLAG_HIGHRES)) != 0) {
        AgpsTime now{};
        VlTimeSystemGet(&now);
        const uint32_t timeFlags = ((flags & VLLOG_FLAG_DATE) != 0 ? VL_TIME_FORMAT_DATE : 0) |
                                   ((flags & VLLOG_FLAG_TIME) != 0 ? VL_TIME_FORMAT_TIME : 0) |
                                   ((flags & VLLOG_FLAG_HIGHRES) != 0 ? VL_TIME_FORMAT_HIGHRES : 0);
        char when[64];
        if (VlTimeFormat(&now, timeFlags, when, sizeof(when)) != VL_OK) when[0] = '\0';
        Append(line, kSize, &used, "%s ", when);
    }
    if ((flags & VLLOG_FLAG_COUNTER) != 0) {
        // The first line is number 1. The number is taken before the message is formatted, so a
        // line dropped later leaves a gap.
        const uint32_t n = s_logger.lineCounter.fetch_add(1, std::memory_order_relaxed) + 1;
        Append(line, kSize, &used, "[%10u]", n);
    }
    if ((flags & VLLOG_FLAG_MARKER) != 0) {
        VlTimeMarker now = 0;
        VlTimeGetMarker(&now);
        // The subtraction wraps correctly: a base of 4294967290 and a marker of 4 give 10.
        Append(line, kSize, &used, "[%8d] ", static_cast<int32_t>(now - s_logger.markerBase));
    }
    if ((flags & VLLOG_FLAG_SUBSYSTEM) != 0) {
        char scratch[16];
        // Padded or cut to eight characters to keep the columns aligned.
        Append(line, kSize, &used, "%-8.8s", SubsystemName(subsystem, scratch, sizeof(scratch)));
    }
    if ((flags & VLLOG_FLAG_LEVEL) != 0) Append(line, kSize, &used, "%.*s ", 5, VlLogLevelName[level]);
    // Hex encoding starts here, so time, subsystem and level stay readable.
    const uint32_t functionStart = used;
    if ((flags & VLLOG_FLAG_FUNCTION) != 0) Append(line, kSize, &used, "%s", function);
    const uint32_t threadId = CurrentThreadId();
    if ((flags & VLLOG_FLAG_THREAD_ID) != 0) {
        Append(line, kSize, &used, "{%08lX}", static_cast<unsigned long>(threadId));
    }
    if ((flags & VLLOG_FLAG_THREAD_NAME) != 0) {
        const char* name = "unknown";
        VlLogThreadNameGet(threadId, &name);
        Append(line, kSize, &used, "{%s}", name);
    }
    // With the default flags a line reads "Function{thread}: message" after the level. A thread
    // name alone gets no separator.
    if ((flags & (VLLOG_FLAG_FUNCTION | VLLOG_FLAG_THREAD_ID)) != 0) Append(line, kSize, &used, ": ");

    if (used >= kSize - 1) return VL_OK;  // no room for a message
    const int n = std::vsnprintf(line + used, kSize - used, format, args);
    if (n <= 0) return VL_OK;
    used += static_cast<uint32_t>(n) < kSize - used ? static_cast<uint32_t>(n) : kSize - 1 - used;

    // Callers may end their text with a newline; trimming it leaves room for exactly one CR LF. A
    // message of only "\n" still goes out as its prefix.
    while (used > 0 && (line[used - 1] == '\r' || line[used - 1] == '\n' || line[used - 1] == ' ')) {
        line[--used] = '\0';
    }

    // Trimming can cut back past functionStart when no function or thread part was written; the
    // last test keeps the unsigned tail length from wrapping.
    if (level == VLLOG_DEBUG5 && (s_logger.buildFlags & VLLOG_BUILD_HEX_DBG5) != 0 && functionStart <= used) {
        const uint32_t tail = used - functionStart;
        // Two hex digits per byte must fit. From column 41, a tail of 100 gives 243 and is
        // encoded; a tail of 107 gives 257 and goes out as plain text.
        if (functionStart + 2 + 2 * tail <= VLLOG_LINE_MAX) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            char encoded[VLLOG_LINE_MAX + 1];
            uint32_t e = 0;
            encoded[e++] = '@';
            encoded[e++] = '@';
            for (uint32_t i = functionStart; i < used; i++) {
                const auto byte = static_cast<uint8_t>(line[i]);
                // "A", 0x41, becomes "14", so a decoder must swap the digits of each pair.
                encoded[e++] = kHex[byte & 0xF];  // low nibble first
                encoded[e++] = kHex[byte >> 4];
            }
            std::memcpy(line + functionStart, encoded, e);
            used = functionStart + e;
            line[used] = '\0';
        }
    }

    if (used <= kLineCrLfMax) {
        line[used++] = '\r';
        line[used++] = '\n';
        line[used] = '\0';
    }

    int32_t result = VL_OK;
    // Reporters run in slot order, and one that fails doesn't keep the line from the next. The
    // last result is returned, or VL_OK if none is enabled.
    for (VlLogReporter* r : s_logger.reporters) {
        if (r != nullptr && (ReporterFlags(r) & VLLOG_REPORTER_ENABLED) != 0 && r->print != nullptr) {
            result = r->print(r, line, flags);
        }
    }
    return result;
}

int32_t vllog_with_arguments(uint8_t level, uint32_t subsystem, const char* function, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int32_t r = vllog_with_va_list(level, subsystem, function, format, args);
    va_end(args);
    return r;
}

// ---- compact records

int32_t vlxlog_with_arguments(uint8_t level, uint32_t subsystem, const char* function, const char* format, ...)
{
    if (function == nullptr || format == nullptr) return VL_OK;
    const uint32_t flags = s_logger.flags;
    // Here the level and filter are tested before the function is recorded, so a dropped compact
    // record leaves the crash record untouched, unlike a dropped text line.
    if (s_logger.xlogOn == 0 || subsystem > kSubsystemMax || level > kLineLevelMax || level > s_logger.maxLevel ||
        (flags & VLLOG_FLAG_SUSPENDED) != 0 || ((s_logger.moduleFilter >> subsystem) & 1u) == 0) {
        return VL_OK;
    }
    RecordLastFunction(function);
    char message[VLLOG_LINE_MAX + 1];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    if (n <= 0) return VL_OK;
    AgpsTime now{};
    VlTimeSystemGet(&now);
    VlTimeMarker marker = 0;
    // The raw marker is passed on, not the distance from markerBase as in text lines; it is 0 when
    // the flag is off.
    if ((flags & VLLOG_FLAG_MARKER) != 0) VlTimeGetMarker(&marker);
    const char* threadName = nullptr;
    if ((flags & VLLOG_FLAG_THREAD_NAME) != 0) VlLogThreadNameGet(CurrentThreadId(), &threadName);
    VlXLogReporter* x = s_logger.xlogReporter;
    if (x == nullptr || (x->flags & VLLOG_REPORTER_ENABLED) == 0 || x->print == nullptr) return VL_OK;
    return x->print(x, message, &now, marker, threadName, flags);
}

// ---- time lines

int32_t vllog_time(uint8_t level, uint32_t subsystem, const char* function, const char* text, uint32_t kind,
                   const AgpsTime* pTime)
{
    // Reported as an error, while the line functions quietly accept a null function or format.
    if (text == nullptr || pTime == nullptr) return VL_ERR_ARGUMENT;
    if (kind == 1) {
        const uint32_t total = static_cast<uint32_t>(pTime->week) * VL_GPS_WEEK_SECONDS + pTime->seconds;
        const uint32_t days = total / 86400;
        const uint32_t hours = total % 86400 / 3600;
        const uint32_t minutes = total % 3600 / 60;
        const uint32_t seconds = total % 60;
        // The largest unit that isn't zero is shown, with the next smaller one as hundredths.
        // 129600 seconds are 1 day and 12 hours, and 12 * 100 / 24 gives "1.50days"; smaller units
        // are dropped.
        if (days > 0) {
            return vllog_with_arguments(level, subsystem, function, "%s %d sec (%d.%02d%s)", text,
                                        static_cast<int>(total), static_cast<int>(days),
                                        static_cast<int>(hours * 100 / 24), "days");
        }
        if (hours > 0) {
            return vllog_with_arguments(level, subsystem, function, "%s %d sec (%d.%02d%s)", text,
                                        static_cast<int>(total), static_cast<int>(hours),
                                        static_cast<int>(minutes * 100 / 60), "hours");
        }
        if (minutes > 0) {
            return vllog_with_arguments(level, subsystem, function, "%s %d sec (%d.%02d%s)", text,
                                        static_cast<int>(total), static_cast<int>(minutes),
                                        static_cast<int>(seconds * 100 / 60), "minutes");
        }
        // Below a minute the hundredths come from the nanoseconds: 5 s and 250000000 ns give
        // "5.25seconds".
        return vllog_with_arguments(level, subsystem, function, "%s %d sec (%d.%02d%s)", text, static_cast<int>(total),
                                    static_cast<int>(seconds), static_cast<int>(pTime->nanoseconds / 10000000u),
                                    "seconds");
    }
    if (kind == 2) {
        char when[64];
        if (VlTimeFormatGpsTime(pTime, when, sizeof(when)) != VL_OK) when[0] = '\0';
        // The raw time follows the formatted one, with nanoseconds padded to nine digits: week
        // 2000, 5 s and 1000 ns print as "(2000:5.000001000)".
        return vllog_with_arguments(level, subsystem, function, "%s %s (%d:%d.%09d)", text, when, pTime->week,
                                    static_cast<int>(pTime->seconds), static_cast<int>(pTime->nanoseconds));
    }
    // Other kinds log nothing and still count as success.
    return VL_OK;
}
