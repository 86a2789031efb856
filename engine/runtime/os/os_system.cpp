#include "engine/runtime/os/os_system.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/runtime/status.h"

namespace {

constexpr size_t kStatReadMax = 255;     // bytes of the stat line we look at
constexpr uint32_t kUserTimeField = 12;  // fields after the ")": state is field 1
constexpr uint32_t kTimeScale = 5;       // load figures of the priority manager use ticks x 5

}  // namespace

int32_t VlOsSystemInit()
{
    return VL_OK;
}

int32_t VlOsSystemRun(const char* commandLine)
{
    if (commandLine == nullptr) return VL_ERR_ARGUMENT;
    const int r = std::system(commandLine);
    (void)r;
    return VL_OK;
}

int32_t VlOsSystemKernelLogDump()
{
    return VL_OK;
}

int32_t VlOsSystemRestart(int32_t value)
{
    return value;
}

int32_t VlOsSystemBeep(int32_t value)
{
    return value;
}

int32_t VlOsSystemDebugMsg(int32_t value)
{
    return value;
}

void VlOsKillApplication()
{
    std::exit(0);
}

int32_t VlOsProcessId()
{
    return static_cast<int32_t>(getpid());
}

uint32_t VlOsThreadStatParse(const char* statLine)
{
    if (statLine == nullptr) return 0;
    const char* p = std::strrchr(statLine, ')');
    if (p == nullptr) return 0;
    p++;
    // Fields after the command name: " S ppid pgrp ... utime stime".
    uint32_t field = 0;
    unsigned long long user = 0;
    unsigned long long system = 0;
    while (*p != '\0') {
        while (*p == ' ') p++;
        if (*p == '\0') break;
        field++;
        char* end = nullptr;
        if (field == kUserTimeField) {
            user = std::strtoull(p, &end, 10);
        } else if (field == kUserTimeField + 1) {
            system = std::strtoull(p, &end, 10);
            return static_cast<uint32_t>((user + system) * kTimeScale);
        }
        while (*p != ' ' && *p != '\0') p++;
    }
    return 0;
}

uint32_t VlOsGetThreadTimes(int32_t aPid, int32_t aTask)
{
    // procfs is this process's own kernel view, not device state: no root.
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/task/%d/stat", aPid, aTask);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return 0;
    char line[kStatReadMax + 1];
    const size_t n = std::fread(line, 1, kStatReadMax, f);
    std::fclose(f);
    if (n == 0) return 0;
    line[n] = '\0';
    return VlOsThreadStatParse(line);
}
