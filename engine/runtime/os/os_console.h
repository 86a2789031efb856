// OS layer of the process's standard output: the one place that writes text
// there (the standard-output log reporter). Unbuffered, whole text or an
// error; never allocates.
#pragma once

#include <cstdint>

// Writes length bytes of text to standard output: 0, or the mapped error.
int32_t VlOsConsoleWrite(const char* text, uint32_t length);
