// The engine's own logger: one control record (levels NONE..DBG5, module
// filter by subsystem id, format flags), up to six line reporters and one
// compact-log reporter made by the factory tables, the thread names shown in
// lines and crash reports, and each thread's last logging function. Lines are
// built on the caller's stack; reporters guard their own state. Modules that
// just need a diagnostic write to the platform log (os/os_log.h) instead.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "engine/runtime/gps_time.h"
#include "engine/runtime/lookup.h"

// VlLogLevel: names in VlLogLevelName (property texts "VLLOG_...").
enum VlLogLevel : uint8_t {
    VLLOG_NONE = 0,
    VLLOG_FATAL = 1,    // "CRIT"
    VLLOG_ERROR = 2,    // "ERR "
    VLLOG_WARNING = 3,  // "WRN "
    VLLOG_INFO = 4,
    VLLOG_DEBUG1 = 5,
    VLLOG_DEBUG2 = 6,
    VLLOG_DEBUG3 = 7,
    VLLOG_DEBUG4 = 8,
    VLLOG_DEBUG5 = 9,  // hex-encoded lines
    VLLOG_MAX_LEVEL = 10,
};

// VlLogSubsystem: ids double as module filter bits.
enum VlLogSubsystem : uint32_t {
    VLLOG_SUBSYS_UTIL = 0,
    VLLOG_SUBSYS_COMM = 1,
    VLLOG_SUBSYS_ADM = 2,
    VLLOG_SUBSYS_SYS = 3,
    VLLOG_SUBSYS_DEBUG = 4,
    VLLOG_SUBSYS_TOOLS = 5,
    VLLOG_SUBSYS_SUPL = 6,
    VLLOG_SUBSYS_FM = 7,
    VLLOG_SUBSYS_SNAP = 8,
    VLLOG_SUBSYS_AM = 9,
    VLLOG_SUBSYS_SP = 10,
    VLLOG_SUBSYS_HW = 11,
    VLLOG_SUBSYS_DATA = 12,
    VLLOG_SUBSYS_APP = 13,
    VLLOG_SUBSYS_NAV = 14,
    VLLOG_SUBSYS_CM = 15,
    VLLOG_SUBSYS_DEBUG2 = 16,  // shown as "DEBUG"
};

// VlLogFlags (bit values of the format flags word).
constexpr uint32_t VLLOG_FLAG_DATE = 0x1;
constexpr uint32_t VLLOG_FLAG_TIME = 0x2;
constexpr uint32_t VLLOG_FLAG_SUBSYSTEM = 0x4;
constexpr uint32_t VLLOG_FLAG_LEVEL = 0x8;
constexpr uint32_t VLLOG_FLAG_FUNCTION = 0x10;
constexpr uint32_t VLLOG_FLAG_MARKER = 0x20;
constexpr uint32_t VLLOG_FLAG_THREAD_ID = 0x40;
constexpr uint32_t VLLOG_FLAG_SUSPENDED = 0x80;
constexpr uint32_t VLLOG_FLAG_THREAD_NAME = 0x100;
constexpr uint32_t VLLOG_FLAG_COUNTER = 0x200;
constexpr uint32_t VLLOG_FLAG_FLUSH_SUSPENDED = 0x400;
constexpr uint32_t VLLOG_FLAG_HIGHRES = 0x800;
constexpr uint32_t VLLOG_FLAGS_DEFAULT = 0x11F;

constexpr uint32_t VLLOG_BUILD_HEX_DBG5 = 2;    // build flag: DBG5 lines hex-encoded
constexpr uint32_t VLLOG_REPORTER_ENABLED = 1;  // bit 0 of a reporter's flags

constexpr uint32_t VLLOG_REPORTERS = 6;
constexpr uint32_t VLLOG_THREAD_SLOTS = 20;
constexpr uint32_t VLLOG_THREAD_NAME_MAX = 31;  // characters
constexpr uint32_t VLLOG_REPORTER_NAME_MAX = 15;
constexpr uint32_t VLLOG_LINE_MAX = 255;  // characters before CR LF

// Line reporter. A reporter's own record starts with these fields.
struct VlLogReporter {
    // One finished line (CR LF included when it fitted); called on the
    // logging thread.
    int32_t (*print)(VlLogReporter* pReporter, const char* line, uint32_t logFlags);
    // Stops the reporter and frees its record.
    int32_t (*stop)(VlLogReporter* pReporter);
    int32_t (*flush)(VlLogReporter* pReporter);
    char name[VLLOG_REPORTER_NAME_MAX + 1];  // "FILE", "FILE-TRACE", "STDIO", "SERIAL", "TCP"
    uint32_t flags;                          // bit 0 enabled, others the reporter's own
};

// Compact-log reporter ("NMEA"): same slots, its print takes the record's
// parts.
struct VlXLogReporter {
    int32_t (*print)(VlXLogReporter* pReporter, const char* message, const AgpsTime* pTime, uint32_t marker,
                     const char* threadName, uint32_t logFlags);
    int32_t (*stop)(VlXLogReporter* pReporter);
    int32_t (*flush)(VlXLogReporter* pReporter);
    char name[VLLOG_REPORTER_NAME_MAX + 1];
    uint32_t flags;
};

// Factory rows: value = VlLookupFromPointer of the create function.
using VlLogReporterCreate = int32_t (*)(VlLogReporter** ppReporter);
using VlXLogReporterCreate = int32_t (*)(VlXLogReporter** ppReporter);
extern const VlLookupRow gLogFactoryObj[];   // "FILE", "TRACE", "STDOUT", "SERIAL", "TCP"
extern const VlLookupRow gXLogFactoryObj[];  // "NMEA"

struct VlLogThreadSlot {
    std::atomic<uint32_t> id;  // running id; 0 free
    char name[VLLOG_THREAD_NAME_MAX + 1];
};

// The logger's control record (s_logger). Written at start, by the property
// handlers and by the flush suspend/resume calls; read by every logging
// thread.
// The words that settings change while others log are atomics (plain
// reads and writes, |= and &= work on them as on the plain types). Reporter
// pointers change only at init and stop.
struct VlLogControl {
    std::atomic<uint8_t> maxLevel;       // lines above it are dropped (0..10)
    std::atomic<uint32_t> moduleFilter;  // bit n enables subsystem n
    std::atomic<uint32_t> flags;         // VLLOG_FLAG_*
    std::atomic<uint32_t> markerBase;    // VlTimeMarker of VLLogSetMarker
    std::atomic<uint32_t> lineCounter;
    std::atomic<uint32_t> buildFlags;  // VLLOG_BUILD_HEX_DBG5
    VlLogReporter* reporters[VLLOG_REPORTERS];
    VlLogThreadSlot threads[VLLOG_THREAD_SLOTS];
    std::atomic<uint8_t> loggingOn;  // 1 while a reporter is enabled
    VlXLogReporter* xlogReporter;
    std::atomic<uint8_t> xlogOn;
};

extern const char* const VlLogLevelName[10];
extern const char* const VlLogCommonSubsysName[7];  // ids 0..6
extern const char* const VlLogSubsysName[10];       // ids 7..16

VlLogControl* VlLogControlPtr();

int32_t VlLogInit();
int32_t VlLogStop();
int32_t VlLogFlush();
int32_t VlLogLevelSet(uint8_t level);  // -1 above 10
int32_t VlLogLevelGet(uint8_t* pLevel);
const char* VlLogGetLogLevelText();
int32_t VlLogFlagsSet(uint32_t flags);
int32_t VlLogFlagsGet(uint32_t* pFlags);
int32_t VlLogModuleFilterSet(uint32_t filter);
int32_t VlLogModuleFilterGet(uint32_t* pFilter);
int32_t VlLogModuleEnable(uint32_t bit);   // -1 above 31
int32_t VlLogModuleDisable(uint32_t bit);  // -1 above 31
int32_t VlLogModuleIsEnabled(uint32_t bit);
int32_t VLLogSetMarker();
int32_t VlLogFlushSuspend();
int32_t VlLogFlushResume();
int32_t VlLogSuspend();
int32_t VlLogResume();
int32_t VlLogReporterStatusGet(const char* name, uint8_t* pEnabled);

// Thread names (slots are claimed atomically; safe from any thread).
int32_t VlLogThreadNameSet(uint32_t threadId, const char* name);  // -9 full, -11 null name
int32_t VlLogThreadNameRemove(uint32_t threadId);                 // -9 absent
int32_t VlLogThreadNameGet(uint32_t threadId, const char** pName);

// Last-function record of crash reports.
const char* VlLogGetLastFuncNameById(uint32_t threadId);
// The same without a word to the log: async-signal-safe (atomics only), for
// the fatal-signal handler. Freezes the record on the thread.
const char* VlLogLastFuncNameFreeze(uint32_t threadId);
const char* VlLogGetLastFuncName();
int32_t VlLogDebugLastFuncName();

// One line through the enabled reporters; returns the last Print result.
int32_t vllog_with_arguments(uint8_t level, uint32_t subsystem, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int32_t vllog_with_va_list(uint8_t level, uint32_t subsystem, const char* function, const char* format, va_list args);
// kind 1: period "%s %d sec (...)"; kind 2: GPS time.
int32_t vllog_time(uint8_t level, uint32_t subsystem, const char* function, const char* text, uint32_t kind,
                   const AgpsTime* pTime);
// One compact record to the compact-log reporter.
int32_t vlxlog_with_arguments(uint8_t level, uint32_t subsystem, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Log through the engine's logger from the current function.
#define VL_LOG(level, subsystem, ...) vllog_with_arguments((level), (subsystem), __func__, __VA_ARGS__)
#define VL_XLOG(level, subsystem, ...) vlxlog_with_arguments((level), (subsystem), __func__, __VA_ARGS__)
