// The logger's five line reporters: log files under the "PATH" folder, an
// in-memory trace, the console (standard error), a serial port and a TCP peer (client or
// server), each a VlLogReporter record made by its create function of the
// factory table. Uses memory, locks, threads, files, the context registry,
// serial ports and sockets; never touches the C library directly and never
// logs through the logger it serves.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/runtime/lock.h"
#include "engine/runtime/log.h"
#include "engine/runtime/serial_port.h"
#include "engine/runtime/thread.h"
#include "engine/runtime/variant.h"

struct VlPropertyEntry;

// Build settings: reporters enabled at creation.
constexpr uint32_t VL_LOG_TOFILE_TRACE_REPORTER_STARTUP = 0;
constexpr uint32_t VL_LOG_TOSERIAL_REPORTER_STARTUP = 0;
constexpr uint32_t VL_LOG_TO_TCP_REPORTER_STARTUP = 0;
constexpr uint32_t VL_DEFAULTS_LOG_TO_TCP_REPORTER_SERVER = 0;

// File and trace buffers (bytes).
constexpr uint32_t VL_LOG_FILE_BUFFER_SIZE = 500001;  // the limit plus a terminator
constexpr uint32_t VL_LOG_FILE_FLUSH_LEVEL = 400000;  // passing it asks for a flush
constexpr uint32_t VL_LOG_FILE_BUFFER_LIMIT = 500000;
constexpr uint32_t VL_LOG_FILE_MAX_SIZE = 500000;     // a file moves to the next index past it
constexpr uint32_t VL_LOG_FILE_LAST_INDEX = 999;      // highest index tried on open failures
constexpr uint32_t VL_LOG_FILE_WRITE_CHUNK = 5000;    // bytes per file write
constexpr const char* VL_LOG_FILE_FOLDER = "Logs\\";  // behind "PATH"; the backslash is meant

struct VlLogToFile {
    VlLogReporter base;
    char* buffer;          // VL_LOG_FILE_BUFFER_SIZE bytes, from the first line on
    uint32_t used;         // bytes
    uint8_t flushNeeded;   // trace: the full flag
    VlLockHandle lock;     // "LogToFile" / "LogToTrace"
    uint32_t fileIndex;    // log%05d.txt, from 1
    uint32_t fileBytes;    // written to the current file
    uint32_t maxFileSize;  // bytes
    uint32_t lastIndex;
};
using VlLogToTrace = VlLogToFile;

struct VlLogToStdout {
    VlLogReporter base;
};

// Serial reporter's port number (the daemon selects port 1).
extern uint8_t gLogToSerial_PortNumber;
constexpr uint32_t VL_LOG_SERIAL_BAUD = 115200;

struct VlLogToSerial {
    VlLogReporter base;
    VlSerialPort* port;
    std::atomic<uint8_t> portOpen;  // lines come from any thread
};

// TCP reporter flags (base.flags).
constexpr uint32_t VL_LOG_TCP_STARTED = 2;  // receive thread started
constexpr uint32_t VL_LOG_TCP_CONNECTED = 4;
constexpr uint32_t VL_LOG_TCP_SERVER = 8;  // wait for the peer instead of calling it
constexpr uint32_t VL_LOG_TCP_PORT = 5000;
constexpr uint32_t VL_LOG_TCP_HOST_MAX = 15;         // characters of the peer's name
constexpr uint32_t VL_LOG_TCP_GIVE_UP = 3;           // a count passing it switches the reporter off
constexpr uint32_t VL_LOG_TCP_RECEIVE_SIZE = 128;    // bytes read and dropped per receive
constexpr uint32_t VL_LOG_TCP_THREAD_STACK = 32768;  // bytes (not applied here)
constexpr uint32_t VL_LOG_TCP_THREAD_PRIORITY = 4;
constexpr uint32_t VL_LOG_TCP_THREAD_MAX_BASE = 8;
constexpr uint32_t VL_LOG_TCP_POLL_US = 100000;  // how soon the thread sees a stop
constexpr const char* VL_LOG_TCP_THREAD_NAME = "TCPL";

// Peer the client mode calls: the far end of the phone's PPP link.
extern char gLogToTcp_PeerHost[VL_LOG_TCP_HOST_MAX + 1];
// Address the server mode listens on: "" = the loopback address only.
extern char gLogToTcp_ServerAddress[VL_LOG_TCP_HOST_MAX + 1];

struct VlLogToTcp {
    VlLogReporter base;                     // flags: VLLOG_REPORTER_ENABLED, VL_LOG_TCP_*
    VlThreadRecord* rcvThread;              // under lock
    std::atomic<uint32_t> socket;           // the connection; 0 none
    std::atomic<uint32_t> port;             // server: the bound port once listening
    char host[VL_LOG_TCP_HOST_MAX + 1];     // peer host name
    std::atomic<uint32_t> failures;         // consecutive send or receive failures
    std::atomic<uint32_t> connectFailures;  // consecutive failed connection attempts
    VlLockHandle lock;                      // "LogToTcp": the thread handle, the socket's close
    std::atomic<uint32_t> listenSocket;     // server mode; 0 none
};

int32_t VlLogToFileCreate(VlLogReporter** ppReporter);
int32_t VlLogToFileTraceCreate(VlLogReporter** ppReporter);
int32_t VlLogToStdoutCreate(VlLogReporter** ppReporter);
int32_t VlLogToUartCreate(VlLogReporter** ppReporter);
int32_t VlLogToTcpCreate(VlLogReporter** ppReporter);

// The logger's factory table gLogFactoryObj (log.h) lists these, in creation
// order, null-name ended.

// Property accessors of the TCP reporter's server mode (the reporter named
// "TCP" of the logger); -9 when the logger has none.
int32_t GetLogTCPReporterServer(void* context, const char* name, VlVariant* value, const VlPropertyEntry* child,
                                uint32_t user1, uint32_t user2);
int32_t SetLogTCPReporterServer(void* context, const char* name, VlVariant* value, const VlPropertyEntry* child,
                                uint32_t user1, uint32_t user2);
