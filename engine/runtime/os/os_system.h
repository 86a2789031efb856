// OS layer of the system services: start-up hook, running a shell command,
// the processor time of a thread from procfs, ending the process. Used only by
// the runtime's system module.
#pragma once

#include <cstdint>

int32_t VlOsSystemInit();
// Runs the command line with system(); 0.
int32_t VlOsSystemRun(const char* commandLine);
// Would run "dmesg -c"; off the phone it must not clear the machine's kernel
// log, so it does nothing. 0.
int32_t VlOsSystemKernelLogDump();
int32_t VlOsSystemRestart(int32_t value);
int32_t VlOsSystemBeep(int32_t value);
int32_t VlOsSystemDebugMsg(int32_t value);
// Ends the process with exit code 0.
[[noreturn]] void VlOsKillApplication();

int32_t VlOsProcessId();

// Processor time of task aTask of process aPid: (user + system clock ticks)
// x 5 from "/proc/<pid>/task/<task>/stat"; 0 when unreadable.
uint32_t VlOsGetThreadTimes(int32_t aPid, int32_t aTask);
// The same from the text of such a stat line (parsed from the last ')').
uint32_t VlOsThreadStatParse(const char* statLine);
