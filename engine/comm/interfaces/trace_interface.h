// The TRACE interface: output kept in a ring of trace memory; with access
// "Read" the receiver thread "TRFR" reads FILE-NAME and hands its bytes to
// the attached protocols. Uses files.h, memory.h and the manager's receiver
// service.
#pragma once

#include <cstdint>

#include "engine/comm/comm_mgr.h"
#include "engine/runtime/files.h"

constexpr uint32_t VL_COMM_TRACE_DEFAULT_SIZE = 12288;  // bytes
constexpr uint32_t VL_COMM_TRACE_READ_CHUNK = 100;      // bytes per receive step
constexpr uint32_t VL_COMM_TRACE_STACK = 16384;

struct VlCommTraceInterface {
    VlCommInterface base;
    char fileName[VLFILE_PATH_SIZE];
    VlFileHandle input;
    uint32_t sleepTime;  // ms after a failed read
    uint32_t access;     // VLFILE_ACCESS_*
    uint8_t* memory;
    uint32_t memorySize;
    uint32_t writeOffset;
    void* context;
};

extern const VlCommClass VlCommInterfaceTraceFileObject;
extern const VlPropertyEntry gVlCommTraceProperties[];
