// Reference position. Divisions: body codec, files, memory images, the
// manager-style entry points.
#include "engine/aiding/position.h"

#include <cmath>

#include "engine/runtime/os/os_log.h"
#include "engine/runtime/status.h"

namespace {

// Whole metres toward zero; false when the coordinate has no 32-bit form.
bool ToMetres(double v, int32_t* pOut)
{
    // The bounds are exclusive and lie one past the 32-bit range, because truncation comes after
    // the test: -2147483648.9 passes and becomes -2147483648, while 2147483648.0 is refused. NaN
    // fails both comparisons, so the negated form refuses it too, and the cast is reached only
    // with a value that fits.
    if (!(v > -2147483649.0 && v < 2147483648.0)) return false;
    *pOut = static_cast<int32_t>(std::trunc(v));
    return true;
}

// Shared reader behind the file, memory image and cursor entry points. It returns the bytes
// consumed, or 0 when the body does not fit, and on 0 the cursor is not put back.
uint32_t DecodeBody(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, VlGpsPosition* pPos, const uint32_t* pFlag)
{
    const uint32_t start = *pCursor;
    // The reader yields unsigned bits and the cast restores the sign: 0xFFFB509B becomes -307045.
    // Without it a negative coordinate would turn into a large positive double.
    const auto x = static_cast<int32_t>(BufReadLongEx(pBuf, size, pCursor, pFlag));
    const auto y = static_cast<int32_t>(BufReadLongEx(pBuf, size, pCursor, pFlag));
    const auto z = static_cast<int32_t>(BufReadLongEx(pBuf, size, pCursor, pFlag));
    // One test after the three reads covers them all. It has to come before the assignment below,
    // so that a short body leaves the caller's position as it was.
    if (VlBufCursorIsOverrun(*pCursor, size)) return 0;
    *pPos = VlGpsPosition{.x = double(x), .y = double(y), .z = double(z)};
    // The length is taken relative to the start, so a body inside a larger image gives the same
    // result: from 16 to 28 is 12.
    return *pCursor - start;
}

// Counterpart of DecodeBody, with the same convention of 0 for failure.
uint32_t EncodeBody(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, const VlGpsPosition* pPos, const uint32_t* pFlag)
{
    int32_t m[3] = {};
    // All three coordinates are converted before the first write, so one that is refused leaves
    // both buffer and cursor untouched.
    if (!ToMetres(pPos->x, &m[0]) || !ToMetres(pPos->y, &m[1]) || !ToMetres(pPos->z, &m[2])) return 0;
    const uint32_t start = *pCursor;
    for (int32_t v : m) BufWriteLongEx(pBuf, size, pCursor, static_cast<uint32_t>(v), pFlag);
    if (VlBufCursorIsOverrun(*pCursor, size)) return 0;
    return *pCursor - start;
}

}  // namespace

// ---- Files ----

int32_t VlAidingPositionLoad(VlGpsPosition* pPos, const char* path, VlAidingLoadFormat format)
{
    if (pPos == nullptr || path == nullptr) return VL_ERR_ARGUMENT;
    switch (format) {
        case VL_AIDING_FORMAT_VL_BINARY:
            return VlAidingPositionLoadVlBinary(pPos, path);
        case VL_AIDING_FORMAT_RAW_BINARY:
        case VL_AIDING_FORMAT_TEXT:
            // A known format without an implementation is told apart from an unknown value, which
            // gets the argument error below.
            return VL_ERR_NOT_SUPPORTED;
        default:
            return VL_ERR_ARGUMENT;
    }
}

int32_t VlAidingPositionSave(const VlGpsPosition* pPos, const char* path, VlAidingLoadFormat format)
{
    if (pPos == nullptr || path == nullptr) return VL_ERR_ARGUMENT;
    switch (format) {
        case VL_AIDING_FORMAT_VL_BINARY:
            return VlAidingPositionSaveVlBinary(pPos, path);
        case VL_AIDING_FORMAT_RAW_BINARY:
        case VL_AIDING_FORMAT_TEXT:
            return VL_ERR_NOT_SUPPORTED;
        default:
            return VL_ERR_ARGUMENT;
    }
}

int32_t VlAidingPositionLoadVlBinary(VlGpsPosition* pPos, const char* path)
{
    if (pPos == nullptr || path == nullptr) return VL_ERR_ARGUMENT;
    VlBinaryDataFile file{};
    const int32_t result = VlBinaryDataFileOpen(&file, path, VL_AGPS_TAG_POSITION, VL_BINARY_MODE_READ);
    if (result < 0) return result;
    const int32_t got = PositionReadFromFileEx(file.file, pPos, &file);
    // The close comes before the result is looked at, so the good and the truncated path both
    // release the file.
    VlBinaryDataFileClose(&file);
    if (got == 0) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "position file %s: body truncated", path);
        return VL_ERR_FAILED;
    }
    return VL_OK;
}

int32_t VlAidingPositionSaveVlBinary(const VlGpsPosition* pPos, const char* path)
{
    if (pPos == nullptr || path == nullptr) return VL_ERR_ARGUMENT;
    VlBinaryDataFile file{};
    // The flag is set before the open and then handed to the body writer through the same struct,
    // so that header and body agree on little endian.
    file.header.littleEndian = 1;
    const int32_t result = VlBinaryDataFileOpen(&file, path, VL_AGPS_TAG_POSITION, VL_BINARY_MODE_CREATE);
    if (result < 0) return result;
    if (PositionWriteToFileEx(file.file, pPos, &file) == 0) {
        // Without a complete body the file is discarded rather than closed, so a refused
        // coordinate does not end as a normal save.
        VlBinaryDataFileDiscard(&file);
        return VL_ERR_FAILED;
    }
    // The result of the close is the result of the save; a failure at this last step still reaches
    // the caller.
    return VlBinaryDataFileClose(&file);
}

int32_t PositionReadFromFileEx(VlFileHandle file, VlGpsPosition* pPos, const VlBinaryDataFile* pData)
{
    if (file == nullptr || pPos == nullptr || pData == nullptr) return 0;
    uint8_t buf[VL_POSITION_BODY_SIZE];
    // With an item size of 1 the count is in bytes. It is passed on as the buffer size, so a read
    // of 7 bytes makes DecodeBody report an overrun instead of using the uninitialised rest of the
    // array.
    const uint32_t got = VlFileRead(buf, 1, sizeof buf, file);
    uint32_t cursor = 0;
    return static_cast<int32_t>(DecodeBody(buf, got, &cursor, pPos, &pData->header.littleEndian));
}

int32_t PositionWriteToFileEx(VlFileHandle file, const VlGpsPosition* pPos, const VlBinaryDataFile* pData)
{
    if (file == nullptr || pPos == nullptr || pData == nullptr) return 0;
    uint8_t buf[VL_POSITION_BODY_SIZE];
    uint32_t cursor = 0;
    // The body is encoded in full before the file is touched, so a refused coordinate writes no
    // bytes.
    if (EncodeBody(buf, sizeof buf, &cursor, pPos, &pData->header.littleEndian) == 0) return 0;
    // All or nothing for the caller: a partial write is reported as 0, not as a smaller count.
    return VlFileWrite(buf, 1, sizeof buf, file) == sizeof buf ? static_cast<int32_t>(sizeof buf) : 0;
}

int32_t PositionReadFromFile(VlFileHandle file, VlGpsPosition* pPos)
{
    if (file == nullptr || pPos == nullptr) return 0;
    int32_t m[3] = {};
    const uint32_t got = VlFileRead(m, sizeof m[0], 3, file);
    // Unlike the Ex reader, a short read returns the bytes of the whole integers it got, 8 for two
    // of them, and leaves the position alone. Callers must compare with 12 rather than test for
    // nonzero.
    if (got != 3) return static_cast<int32_t>(got * sizeof m[0]);
    *pPos = VlGpsPosition{.x = double(m[0]), .y = double(m[1]), .z = double(m[2])};
    return static_cast<int32_t>(sizeof m);
}

int32_t PositionWriteToFile(VlFileHandle file, const VlGpsPosition* pPos)
{
    if (file == nullptr || pPos == nullptr) return 0;
    int32_t m[3] = {};
    if (!ToMetres(pPos->x, &m[0]) || !ToMetres(pPos->y, &m[1]) || !ToMetres(pPos->z, &m[2])) return 0;
    // A short write is likewise reported as the bytes of the integers written, so success means
    // 12.
    return static_cast<int32_t>(VlFileWrite(m, sizeof m[0], 3, file) * sizeof m[0]);
}

// ---- Memory images ----

int32_t VlAidingPositionLoadFromBuf(VlGpsPosition* pPos, const uint8_t* pImage, uint32_t size)
{
    if (pPos == nullptr || pImage == nullptr) return VL_ERR_ARGUMENT;
    VlBinaryDataFile header{};
    uint32_t cursor = 0;
    // This moves the cursor to the body and fills in the byte order flag, both of which DecodeBody
    // needs next.
    const int32_t result = VlBinaryBufHeaderRead(&header, pImage, size, &cursor);
    if (result < 0) return result;
    // The size is that of the whole image, since the cursor counts from its start. A 27-byte image
    // passes 16 bytes of header and then overruns on the last coordinate.
    return DecodeBody(pImage, size, &cursor, pPos, &header.header.littleEndian) != 0 ? VL_OK : VL_ERR_FAILED;
}

int32_t VlAidingPositionSaveToBuf(const VlGpsPosition* pPos, uint8_t* pBuffer, uint32_t* pLength)
{
    if (pPos == nullptr || pBuffer == nullptr || pLength == nullptr) return VL_ERR_ARGUMENT;
    // The length is read before it is cleared below, so every later failure leaves 0 in it. A zero
    // on entry is a promise of at least 28 bytes that cannot be checked here.
    const uint32_t size = *pLength == 0 ? VL_POSITION_IMAGE_SIZE : *pLength;
    *pLength = 0;
    VlBinaryDataFile header{};
    header.header.littleEndian = 1;
    uint32_t cursor = 0;
    const int32_t result = VlBinaryBufHeaderWrite(&header, pBuffer, size, VL_AGPS_TAG_POSITION, &cursor);
    if (result < 0) return result;
    // The header is already in the buffer when a coordinate is refused, so after an error the
    // contents are partial and the zero length is what counts.
    if (EncodeBody(pBuffer, size, &cursor, pPos, &header.header.littleEndian) == 0) return VL_ERR_FAILED;
    *pLength = cursor;
    return VL_OK;
}

int32_t PositionReadFromBufEx(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, VlGpsPosition* pPos,
                              const uint32_t* pFlag)
{
    // A null argument returns 0, the same as a truncated body, so callers cannot tell the two
    // apart. The flag pointer is required as well.
    if (pBuf == nullptr || pCursor == nullptr || pPos == nullptr || pFlag == nullptr) return 0;
    return static_cast<int32_t>(DecodeBody(pBuf, size, pCursor, pPos, pFlag));
}

int32_t PositionWriteToBufEx(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, const VlGpsPosition* pPos,
                             const uint32_t* pFlag)
{
    if (pBuf == nullptr || pCursor == nullptr || pPos == nullptr || pFlag == nullptr) return 0;
    return static_cast<int32_t>(EncodeBody(pBuf, size, pCursor, pPos, pFlag));
}

// ---- Manager-style entry points ----

int32_t VlAidingPositionSet(void* pData, uint8_t, const void* pSource, const AgpsTime*, uint32_t, uint8_t* pChanged)
{
    // Arguments are checked before the fixed answer, so a null pointer gives the argument error
    // and the changed flag is cleared only when all three pointers are present.
    if (pData == nullptr || pSource == nullptr || pChanged == nullptr) return VL_ERR_ARGUMENT;
    *pChanged = 0;
    return VL_ERR_NOT_SUPPORTED;
}

int32_t VlAidingPositionGetTime(void* pData, AgpsTime* pTime)
{
    if (pData == nullptr || pTime == nullptr) return VL_ERR_ARGUMENT;
    return VL_ERR_NOT_SUPPORTED;
}

int32_t VlAidingPositionIsValid(const VlGpsPosition*, uint8_t* pValid)
{
    // The output pointer is optional, the position is not looked at, and the call succeeds either
    // way.
    if (pValid != nullptr) *pValid = 0;
    return VL_OK;
}
