// OS layer of the process's console: the one place that writes standard
// output (the standard-output log reporter) and reads standard input (the
// STDIO interface). Unbuffered, whole text or an error; never allocates.
#pragma once

#include <cstdint>

// Writes length bytes of text to standard output: 0, or the mapped error.
int32_t VlOsConsoleWrite(const char* text, uint32_t length);

// Waits up to waitUs for standard input, then reads what is there (at most
// size bytes): 0 with *pCount the bytes read, 0 with *pCount 0 when nothing
// arrived in time (or the wait was interrupted), -31 at the end of input,
// -1 for a null argument or size 0, else the mapped error.
int32_t VlOsConsoleRead(char* buffer, uint32_t size, uint32_t waitUs, uint32_t* pCount);
