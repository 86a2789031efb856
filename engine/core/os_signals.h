// The process's signal and status-file contacts with the operating system:
// the fatal-signal handler (async-signal-safe: it records the signal, the
// thread and the last function that thread logged, writes the crash word
// through a descriptor opened beforehand and returns or parks the thread),
// the stop request of SIGTERM and SIGINT, and the status file
// written with mode 0644 without following a link. The only code of the
// engine core that calls the C library; the rest goes through the OS layer.
#pragma once

#include <cstdint>

constexpr uint32_t VL_STATUS_FATAL_SIGNAL = 8192;

// Installs the handlers: the fatal signals (SIGBUS, SIGSEGV, SIGILL, SIGFPE,
// SIGTRAP) with the fatal-signal handler, SIGTERM and SIGINT with the stop
// request, SIGIO ignored (it is no fault). 0, or -3 after perror("sigaction").
int32_t VlOsSignalsInstall();
// The signal of the first fatal signal received (0: none); 1 once one came.
int32_t VlOsSignalsFatalSignal();
bool VlOsSignalsMustExit();
// The first fatal signal's thread (kernel id; 0: none) and the last function
// that thread logged (null: none or unknown), recorded by the handler.
uint32_t VlOsSignalsFatalThread();
const char* VlOsSignalsFatalLastFunction();
// From the main thread, after a fatal signal: the line naming the signal,
// the thread and its last function on the platform log. 0, or -1 when no
// fatal signal came.
int32_t VlOsSignalsFatalReport();
// The signal that asked the process to stop (SIGTERM or SIGINT), else 0.
int32_t VlOsSignalsStopRequested();
// Tests: clears the recorded signals.
void VlOsSignalsResetForTest();

// Writes one status word to the rooted path: created or truncated, mode
// 0644, refused when the path is a link; 0, or -3 when the file cannot be
// opened or written. The file's descriptor is kept for the fatal-signal
// handler's write.
int32_t VlOsStatusFileWrite(const char* devicePath, uint32_t word);
// Reads the word (a missing or short file reads 0); 0 or -31 when missing.
int32_t VlOsStatusFileRead(const char* devicePath, uint32_t* pWord);
// Opens the handler's descriptor ahead of any write (created when missing,
// content kept). 0 or -3.
int32_t VlOsStatusFilePrepare(const char* devicePath);
