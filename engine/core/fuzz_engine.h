// What the core's fuzz targets share: an initialised engine record that has
// no chip behind it, with the platform log quiet.
#pragma once

#include <cstdint>

#include "engine/core/agps_init.h"
#include "engine/core/subsystem_seams.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/os/os_log.h"

extern "C" int __android_log_set_minimum_priority(int priority);

// Null when the record cannot be allocated.
inline VlAgpsData* VlFuzzEngineCreate()
{
    __android_log_set_minimum_priority(VL_OS_LOG_FATAL);
    // No chip: the hardware object is created, never opened.
    static VlCoreSeams seams = kVlCoreSeamsDefault;
    seams.hardwareCreate2ndPhase = [](VlHardware*) -> int32_t { return 0; };
    gVlCoreSeams = &seams;
    VlAgpsData* p = nullptr;
    if (VlMemoryAllocateEx(&p, VlAgpsEngineBlockSize(), "FM", "agpsData", __FILE__, __LINE__) < 0) return nullptr;
    VlAgpsInit(p);
    return p;
}
