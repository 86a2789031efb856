// Binary codecs of the engine's records: the binary data file (a file that
// starts with the 16-byte aiding header and follows its byte order), typed file
// fields in host, big-endian (Flip) and header order (Ex), and the buffer
// cursor codec (Buf*, little-endian with Flip and Ex forms). Every field is
// moved byte by byte, never by dumping a struct. Uses files.h and
// agps_header.h. Never reads or writes outside the sizes it is given: sizes
// that come from files are checked before they are trusted.
#pragma once

#include <cstdint>

#include "engine/runtime/agps_header.h"
#include "engine/runtime/files.h"
#include "engine/runtime/gps_time.h"

// Codes local to the binary codecs.
constexpr int32_t VL_ERR_BINARY_TRANSFER = -17;  // a field was not completely read or written
constexpr int32_t VL_ERR_BINARY_HEADER = -20;    // header unreadable, unwritable or bad mode

constexpr uint32_t VL_BINARY_MODE_READ = 0;
constexpr uint32_t VL_BINARY_MODE_CREATE = 1;

// One open file, owned by the caller (usually on its stack). The header comes
// first so that the record serves as the header of the Ex functions.
struct VlBinaryDataFile {
    VlAgpsHeader header;  // read from the file, or written (little-endian, version 1)
    VlFileHandle file;    // null when closed
    uint8_t isOpen;       // 1 after a successful open
    uint8_t writeFailed;  // a write fell short: closing discards the new file
    // A created file is written beside its final name and renamed over it when
    // closed, so a crash mid-save leaves the old file intact.
    char path[VLFILE_PATH_SIZE];
};

int32_t VlBinaryDataFileOpen(VlBinaryDataFile* pFile, const char* path, const char* tag, uint32_t mode);
// Closes; a created file then replaces the file at its path (-17 and the old
// file kept when a write had failed).
int32_t VlBinaryDataFileClose(VlBinaryDataFile* pFile);
// Closes a created file without replacing the old one.
int32_t VlBinaryDataFileDiscard(VlBinaryDataFile* pFile);
int32_t VlBinaryDataFileReadByte(VlBinaryDataFile* pFile, uint8_t* pValue);
int32_t VlBinaryDataFileWriteByte(VlBinaryDataFile* pFile, const uint8_t* pValue);
int32_t VlBinaryDataFileReadWord(VlBinaryDataFile* pFile, uint16_t* pValue);
int32_t VlBinaryDataFileWriteWord(VlBinaryDataFile* pFile, const uint16_t* pValue);
int32_t VlBinaryDataFileReadLong(VlBinaryDataFile* pFile, uint32_t* pValue);
int32_t VlBinaryDataFileWriteLong(VlBinaryDataFile* pFile, const uint32_t* pValue);
int32_t VlBinaryDataFileReadFloat(VlBinaryDataFile* pFile, float* pValue);
int32_t VlBinaryDataFileWriteFloat(VlBinaryDataFile* pFile, const float* pValue);
int32_t VlBinaryDataFileReadDouble(VlBinaryDataFile* pFile, double* pValue);
int32_t VlBinaryDataFileWriteDouble(VlBinaryDataFile* pFile, const double* pValue);
// A count byte n, then n 16-bit units (one character each, low byte). Stores
// at most capacity - 1 characters and always a terminator inside the
// buffer; reads all n units so the file stays positioned behind the string.
int32_t VlBinaryDataFileReadString(VlBinaryDataFile* pFile, char* buffer, uint32_t capacity);
// length above 255 does not fit the count byte: -8, nothing written.
int32_t VlBinaryDataFileWriteString(VlBinaryDataFile* pFile, const char* text, uint32_t length);
// origin 0 start, 1 end, 2 current; above 2 -> -1.
int32_t VlBinaryDataFileSeek(VlBinaryDataFile* pFile, int32_t offset, int32_t origin);

// Header of a memory image; size = bytes available at the buffer.
int32_t VlBinaryBufHeaderRead(VlBinaryDataFile* pFile, const uint8_t* pSrc, uint32_t size, uint32_t* pCursor);
int32_t VlBinaryBufHeaderWrite(VlBinaryDataFile* pFile, uint8_t* pDest, uint32_t size, const char* tag,
                               uint32_t* pCursor);

// File fields: the number of bytes moved (0 for a null handle or pointer).
uint32_t ReadU8(VlFileHandle file, uint8_t* pValue);
uint32_t ReadU16(VlFileHandle file, uint16_t* pValue);
uint32_t ReadU32(VlFileHandle file, uint32_t* pValue);
uint32_t ReadU64(VlFileHandle file, uint64_t* pValue);
uint32_t ReadFloat(VlFileHandle file, float* pValue);
uint32_t ReadDouble(VlFileHandle file, double* pValue);
uint32_t WriteU8(VlFileHandle file, const uint8_t* pValue);
uint32_t WriteU16(VlFileHandle file, const uint16_t* pValue);
uint32_t WriteU32(VlFileHandle file, const uint32_t* pValue);
uint32_t WriteU64(VlFileHandle file, const uint64_t* pValue);
uint32_t WriteFloat(VlFileHandle file, const float* pValue);
uint32_t WriteDouble(VlFileHandle file, const double* pValue);
uint32_t ReadU16Flip(VlFileHandle file, uint16_t* pValue);
uint32_t ReadU32Flip(VlFileHandle file, uint32_t* pValue);
uint32_t WriteU16Flip(VlFileHandle file, const uint16_t* pValue);
uint32_t WriteU32Flip(VlFileHandle file, const uint32_t* pValue);
uint32_t ReadU16Ex(VlFileHandle file, uint16_t* pValue, const VlAgpsHeader* pHeader);
uint32_t ReadU32Ex(VlFileHandle file, uint32_t* pValue, const VlAgpsHeader* pHeader);
uint32_t ReadU64Ex(VlFileHandle file, uint64_t* pValue, const VlAgpsHeader* pHeader);
uint32_t ReadFloatEx(VlFileHandle file, float* pValue, const VlAgpsHeader* pHeader);
uint32_t ReadDoubleEx(VlFileHandle file, double* pValue, const VlAgpsHeader* pHeader);
uint32_t WriteU16Ex(VlFileHandle file, const uint16_t* pValue, const VlAgpsHeader* pHeader);
uint32_t WriteU32Ex(VlFileHandle file, const uint32_t* pValue, const VlAgpsHeader* pHeader);
uint32_t WriteU64Ex(VlFileHandle file, const uint64_t* pValue, const VlAgpsHeader* pHeader);
uint32_t WriteFloatEx(VlFileHandle file, const float* pValue, const VlAgpsHeader* pHeader);
uint32_t WriteDoubleEx(VlFileHandle file, const double* pValue, const VlAgpsHeader* pHeader);
// A block of length bytes handled as one number (reversed for a big-endian header).
uint32_t ReadEx(VlFileHandle file, void* buffer, uint32_t length, const VlAgpsHeader* pHeader);
uint32_t WriteEx(VlFileHandle file, const void* source, void* scratch, uint32_t length, const VlAgpsHeader* pHeader);
// The string layout of the binary data file; total bytes read. Same
// capacity rule as VlBinaryDataFileReadString.
uint32_t ReadString(VlFileHandle file, char* buffer, uint32_t capacity);
uint32_t ReadStringEx(VlFileHandle file, char* buffer, uint32_t capacity, const VlAgpsHeader* pHeader);

// Big-endian bytes to values (0 for a null pointer).
uint16_t FlipU16(const void* pBytes);
uint32_t FlipU32(const void* pBytes);
float FlipFloat(const void* pBytes);
void FlipU64(uint64_t* pOut, const void* pIn);               // the 8 bytes reversed
double FlipDouble(const void* pBytes);                       // the 8 bytes reversed
void FlipEx(const void* pSrc, void* pDst, uint32_t length);  // dst[length - 1 - i] = src[i]

// Buffer cursor codec. Every call takes the buffer's size (bytes); a field
// that would pass it is neither read nor written: the read gives 0, the write
// 0, and the cursor becomes VL_BUF_CURSOR_OVERRUN, which every later call on
// it refuses too. So a decoder checks VlBufCursorIsOverrun once at its end.
constexpr uint32_t VL_BUF_CURSOR_OVERRUN = 0xFFFFFFFFu;
constexpr uint32_t VL_BUF_AGPS_TIME_SIZE = 10;  // u16 week, u32 seconds, u32 ns

bool VlBufCursorIsOverrun(uint32_t cursor, uint32_t size);

uint8_t BufReadByte(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor);
int32_t BufWriteByte(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, uint8_t value);
int32_t BufFillByte(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, uint8_t value, uint32_t count);
uint16_t BufReadWord(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor);
uint32_t BufReadLong(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor);
int32_t BufWriteWord(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, uint16_t value);
int32_t BufWriteLong(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, uint32_t value);
uint16_t BufReadWordFlip(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor);
uint32_t BufReadLongFlip(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor);
int32_t BufWriteWordFlip(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, uint16_t value);
int32_t BufWriteLongFlip(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, uint32_t value);
// pFlag: the header's little-endian flag; little-endian unless it is 0. A
// null flag is refused like an overrun.
uint16_t BufReadWordEx(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, const uint32_t* pFlag);
uint32_t BufReadLongEx(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, const uint32_t* pFlag);
int32_t BufWriteWordEx(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, uint16_t value, const uint32_t* pFlag);
int32_t BufWriteLongEx(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, uint32_t value, const uint32_t* pFlag);
// 10 bytes, or 0 (time left zero) on overrun.
int32_t BufReadAgpsTime(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, AgpsTime* pTime);
int32_t BufWriteAgpsTime(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, const AgpsTime* pTime);
// A u32 little-endian length, then the characters (not terminated). The text
// points into the source behind the length. length + 4, or -8 when the
// length word or the characters would pass size (-1 null argument).
int32_t BufReadString(const uint8_t* pSrc, uint32_t size, const char** ppText, uint32_t* pLength);
