/*
 * Sends printf-style lines to the platform log under one fixed tag; the variadic form hands its
 * arguments to the va_list form, which answers a null format with -1.
 */
#include "engine/runtime/os/os_log.h"

#include <android/log.h>

int32_t VlOsLogPrintV(int32_t priority, const char* format, va_list args)
{
    if (format == nullptr) return -1;
    return __android_log_vprint(priority, VL_OS_LOG_TAG, format, args);
}

int32_t VlOsLogPrint(int32_t priority, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int32_t r = VlOsLogPrintV(priority, format, args);
    va_end(args);
    return r;
}
