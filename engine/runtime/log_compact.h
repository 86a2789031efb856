// The compact log: the logger's "NMEA" reporter, which packs short records
// ("age,thread,text;") behind one header with a GPS time key into a text
// buffer, and hands the buffer on in chunks of 71 characters as XLOG
// messages (carried as scrambled PVLXL sentences). Uses the runtime's
// memory, locks, time and context registry; the chunks leave through the
// sender the engine core registers, so the runtime never calls upward.
#pragma once

#include <cstdint>

#include "engine/runtime/gps_time.h"
#include "engine/runtime/lock.h"
#include "engine/runtime/log.h"
#include "engine/runtime/message_types.h"

constexpr uint32_t VL_XLOG_BUFFER_SIZE = 1136;           // characters, terminator not counted
constexpr uint32_t VL_XLOG_CHUNK = 71;                   // characters per XLOG message
constexpr uint32_t VL_XLOG_THRESHOLD_FIRST = 568;        // send threshold after creation
constexpr uint32_t VL_XLOG_THRESHOLD = 284;              // send threshold after each send
constexpr uint32_t VL_XLOG_SEND_BEFORE = 1008;           // a buffer this full is sent before a record
constexpr uint32_t VL_XLOG_HEADER_NEEDED = 0x10;         // flags bit
constexpr uint32_t VL_XLOG_TONMEA_REPORTER_STARTUP = 0;  // flags at creation: off
constexpr int32_t VL_XLOG_AGE_MAX = 255;                 // s behind the header time

struct VlXLogToNmeaReporter {
    VlXLogReporter base;  // print, stop, flush, name "NMEA", flags
    char buffer[VL_XLOG_BUFFER_SIZE + 1];
    uint32_t used;
    AgpsTime headerTime;
    VlLockHandle lock;  // "XLOG"
    uint32_t threshold;
};

// Hands one bundle (one XLOG message, payload the chunk text) to the engine's
// communication manager; the engine record found under "AGPS" is passed in.
// The engine core's sender leaves chunks out while the test-mode word is set.
using VlXLogSender = int32_t (*)(void* engine, VlCommMessageBundle* pBundle);
void VlXLogSenderSet(VlXLogSender sender);

int32_t VlXLogToNmeaCreate(VlXLogReporter** ppReporter);
int32_t VlXLogToNmeaPrint(VlXLogReporter* pReporter, const char* message, const AgpsTime* pTime, uint32_t marker,
                          const char* threadName, uint32_t logFlags);
int32_t VlXLogToNmeaStop(VlXLogReporter* pReporter);
int32_t VlXLogToNmeaFlush(VlXLogReporter* pReporter);
// Sends the used part of the buffer in chunks and starts a new buffer.
int32_t VlXLogSendMessages(void* engine, VlXLogReporter* pReporter);
