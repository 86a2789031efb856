// The process-wide context registry: 10 named slots through which modules find
// shared objects ("AGPS", "ROOT", "COMMMGR", "OUTPUT", "CLOSE_CALLBACK",
// "SA_EPH_AVAILABLE", "PATH"). No lock: registration happens on the main
// thread during start-up, later accesses only read.
#pragma once

#include <cstdint>

constexpr uint32_t VL_CONTEXT_ROWS = 10;
constexpr uint32_t VL_CONTEXT_NAME_MAX = 16;  // characters, without terminator

struct VlContextEntry {
    char name[VL_CONTEXT_NAME_MAX + 1];  // "" = free row
    void* value;
};

// -1 for a null name or value or a name over 16 characters; replaces the value
// of a row with that name, else takes the first free row; -9 when full.
int32_t VlContextRegister(const char* name, void* value);
// -1 for null arguments; -9 when no row has that name.
int32_t VlContextGet(const char* name, void** pValue);
int32_t VlContextClear();

template <typename T>
inline int32_t VlContextGet(const char* name, T** pValue)
{
    return VlContextGet(name, reinterpret_cast<void**>(pValue));
}
