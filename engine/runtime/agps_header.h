// The 16-byte header of every aiding data file, memory image and the height
// database: "VL", body byte order "LE"/"BE", a 4-character type tag, a 3-digit
// version, four zeros and 0x1A. Encodes and decodes it byte by byte in a
// buffer or on an open file (through the files module). It lives in the runtime
// because the binary data file opens through it; aiding code includes it via
// engine/aiding/aiding_header.h. Never looks at the tag when decoding.
#pragma once

#include <cstdint>

#include "engine/runtime/os/os_file.h"

constexpr uint32_t VL_AGPS_HEADER_SIZE = 16;  // bytes on file and in memory

struct VlAgpsHeader {
    uint32_t littleEndian;  // 1: body little-endian ("LE"), 0: big-endian ("BE")
    char tag[4];            // not terminated inside the four characters
    uint8_t tagEnd;         // 0, terminator of the tag
    uint16_t version;
};
static_assert(sizeof(VlAgpsHeader) == 12, "VlAgpsHeader holds no pointers");

// 16, or 0 when the version has five digits or more (or a null argument).
int32_t WriteVlAgpsHeaderToBuf(uint8_t* pDest, const VlAgpsHeader* pHeader);
// 16, or 0 when the magic or the byte order is not recognised.
int32_t ReadVlAgpsHeaderFromBuf(const uint8_t* pSrc, VlAgpsHeader* pHeader);
// Bytes written (16), 0 when encoding or the write failed.
int32_t WriteVlAgpsHeader(VlFileHandle file, const VlAgpsHeader* pHeader);
// 16, or 0 for a short read, a null argument or an unrecognised header.
int32_t ReadVlAgpsHeader(VlFileHandle file, VlAgpsHeader* pHeader);
