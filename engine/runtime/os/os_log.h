// OS layer: the platform log (Android liblog, tag "SkytraceEngine"). Engine
// modules write their diagnostics here directly; the engine's own logger and
// its reporters are separate. Never allocates, never blocks on the engine.
#pragma once

#include <cstdarg>
#include <cstdint>

// Platform log priorities (the values of the Android log library).
constexpr int32_t VL_OS_LOG_VERBOSE = 2;
constexpr int32_t VL_OS_LOG_DEBUG = 3;
constexpr int32_t VL_OS_LOG_INFO = 4;
constexpr int32_t VL_OS_LOG_WARN = 5;
constexpr int32_t VL_OS_LOG_ERROR = 6;
constexpr int32_t VL_OS_LOG_FATAL = 7;

constexpr const char* VL_OS_LOG_TAG = "SkytraceEngine";

// printf-style line to the platform log with the engine's tag; returns the
// library's result (bytes written, or a negative value).
int32_t VlOsLogPrint(int32_t priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
int32_t VlOsLogPrintV(int32_t priority, const char* format, va_list args);
