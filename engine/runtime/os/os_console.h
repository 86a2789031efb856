// OS layer of the process's console: the one place that writes standard
// output (the STDIO interface's sentences) and standard error (the log's
// console lines) and reads standard input (the STDIO interface). Unbuffered, whole text or an error; never allocates,
// never waits for a reader of standard output: a peer never stalls the engine.
#pragma once

#include <cstdint>

// Piece of standard output written whole or not at all: what a pipe takes
// in one piece.
constexpr uint32_t VL_OS_CONSOLE_PIECE = 4096;
// Writes length bytes of text to standard output without ever waiting for a
// reader, in pieces of VL_OS_CONSOLE_PIECE bytes: 0 all written; -3 when the
// output takes nothing now (nobody reads it), the rest of the text lost;
// -15 a piece begun and not finished (a stopped terminal); -50 the reader
// has gone (never a signal); -1 a null text; else the mapped error.
int32_t VlOsConsoleWrite(const char* text, uint32_t length);
// The same to standard error, where the log goes: nothing but whole
// sentences may reach standard output, a channel of its own.
int32_t VlOsConsoleLogWrite(const char* text, uint32_t length);

// Waits up to waitUs for standard input, then reads what is there (at most
// size bytes): 0 with *pCount the bytes read, 0 with *pCount 0 when nothing
// arrived in time (or the wait was interrupted), -31 at the end of input,
// -1 for a null argument or size 0, else the mapped error.
int32_t VlOsConsoleRead(char* buffer, uint32_t size, uint32_t waitUs, uint32_t* pCount);
