/*
 * Turns an AgpsTime into bytes and back by shifting, so the result depends on neither the
 * machine's byte order nor struct padding. The buffer pair checks the room at a cursor, moves 10
 * packed bytes and then advances the cursor. The raw file pair goes through a local 12-byte image,
 * and the Ex pair leaves byte order to the field helpers and adds up their counts.
 */
#include "engine/runtime/gps_time_codec.h"

#include "engine/runtime/status.h"

namespace {

constexpr uint32_t kBufSize = 10;  // bytes of the buffer form

// Bytes are widened before the shift: a plain p[3] promotes to signed int, and 0x80 << 24 does not
// fit there.
uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void PutLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

int32_t AgpsTimeReadFromBuf(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, AgpsTime* pTime)
{
    if (pBuf == nullptr || pCursor == nullptr || pTime == nullptr) return 0;
    // The cursor is compared first because size - *pCursor is unsigned: with size 12 and cursor 40
    // it would wrap to a huge value and pass.
    if (*pCursor > size || size - *pCursor < kBufSize) return 0;
    const uint8_t* p = pBuf + *pCursor;
    pTime->week = static_cast<uint16_t>(p[0] | p[1] << 8);
    pTime->seconds = Le32(p + 2);
    pTime->nanoseconds = Le32(p + 6);
    *pCursor += kBufSize;
    return kBufSize;
}

int32_t AgpsTimeWriteToBuf(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, const AgpsTime* pTime)
{
    if (pBuf == nullptr || pCursor == nullptr || pTime == nullptr) return 0;
    if (*pCursor > size || size - *pCursor < kBufSize) return 0;
    uint8_t* p = pBuf + *pCursor;
    p[0] = static_cast<uint8_t>(pTime->week);
    p[1] = static_cast<uint8_t>(pTime->week >> 8);
    PutLe32(p + 2, pTime->seconds);
    PutLe32(p + 6, pTime->nanoseconds);
    *pCursor += kBufSize;
    return kBufSize;
}

// Fields are read straight into *pTime, so a short read can leave earlier fields new and later
// ones old.
int32_t AgpsTimeReadFromFileEx(VlFileHandle file, AgpsTime* pTime, const VlAgpsHeader* pHeader)
{
    if (pTime == nullptr) return 0;
    uint32_t n = ReadU16Ex(file, &pTime->week, pHeader);
    n += ReadU32Ex(file, &pTime->seconds, pHeader);
    n += ReadU32Ex(file, &pTime->nanoseconds, pHeader);
    return static_cast<int32_t>(n);
}

int32_t AgpsTimeWriteToFileEx(VlFileHandle file, const AgpsTime* pTime, const VlAgpsHeader* pHeader)
{
    if (pTime == nullptr) return 0;
    uint32_t n = WriteU16Ex(file, &pTime->week, pHeader);
    n += WriteU32Ex(file, &pTime->seconds, pHeader);
    n += WriteU32Ex(file, &pTime->nanoseconds, pHeader);
    return static_cast<int32_t>(n);
}

int32_t AgpsTimeReadFromFile(VlFileHandle file, AgpsTime* pTime)
{
    if (file == nullptr || pTime == nullptr) return VL_ERR_ARGUMENT;
    uint8_t image[VL_AGPS_TIME_RAW_SIZE] = {};
    // Reading into a local image first keeps *pTime whole when the file ends early.
    const uint32_t n = VlFileRead(image, 1, sizeof(image), file);
    if (n != sizeof(image)) return static_cast<int32_t>(n);
    pTime->week = static_cast<uint16_t>(image[0] | image[1] << 8);
    pTime->seconds = Le32(image + 4);
    pTime->nanoseconds = Le32(image + 8);
    return static_cast<int32_t>(n);
}

int32_t AgpsTimeWriteToFile(VlFileHandle file, const AgpsTime* pTime)
{
    if (file == nullptr || pTime == nullptr) return VL_ERR_ARGUMENT;
    // The zero fill supplies bytes 2 and 3, which no later line writes.
    uint8_t image[VL_AGPS_TIME_RAW_SIZE] = {};
    image[0] = static_cast<uint8_t>(pTime->week);
    image[1] = static_cast<uint8_t>(pTime->week >> 8);
    PutLe32(image + 4, pTime->seconds);
    PutLe32(image + 8, pTime->nanoseconds);
    return static_cast<int32_t>(VlFileWrite(image, 1, sizeof(image), file));
}
