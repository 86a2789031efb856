// Navigation bits set. Divisions: body codec, files, memory images, manager
// callbacks. The body is little-endian on every medium (also behind a "BE"
// header). Loads take a body only when it is complete.
#include "engine/aiding/gps_bits.h"

#include <cstring>

#include "engine/runtime/os/os_log.h"
#include "engine/runtime/status.h"

namespace {

// Size of the whole subframe table, which is copied as one block between body and struct.
constexpr uint32_t kBlockBytes = VL_AIDING_SLOT_COUNT * VL_BITS_SUBFRAMES * VL_BITS_SUBFRAME_BYTES;
constexpr uint8_t kFirstUnsupportedIndex = 3;  // subframes 4 and 5 are not kept
// Indexes count from 0, so 3 and 4 are known but not kept, and 5 upwards name no subframe.
constexpr uint8_t kFirstBadIndex = 5;
// Number of values a ten-bit week can take; a week below this may have lost its upper bits.
constexpr uint16_t kTenBitWeeks = 1024;

// Reads time, satellite mask and subframe table in the order Encode writes them. Returns the bytes
// used, or 0 for an incomplete body. Decoding goes into a local copy, so *pBits is untouched on
// failure.
uint32_t Decode(const uint8_t* pBuf, uint32_t size, VlGpsBits* pBits)
{
    uint32_t cursor = 0;
    VlGpsBits b{};
    BufReadAgpsTime(pBuf, size, &cursor, &b.time);
    b.satelliteMask = BufReadLong(pBuf, size, &cursor);
    // One check covers both reads above. The overrun test must come first: with the cursor past
    // size, the unsigned subtraction would wrap to a large number and let the copy through.
    if (VlBufCursorIsOverrun(cursor, size) || size - cursor < kBlockBytes) return 0;
    memcpy(b.subframes, pBuf + cursor, kBlockBytes);
    cursor += kBlockBytes;
    // Week 0 is left as it is, and weeks from 1024 up are already full numbers. Only 1 to 1023 are
    // widened, so weeks in memory and in the body can differ.
    if (b.time.week != 0 && b.time.week < kTenBitWeeks) b.time.week = VlAidingWidenWeekNow(b.time.week, kTenBitWeeks);
    *pBits = b;
    return cursor;
}

// Counterpart of Decode, returning the body length or 0 when the buffer is too small. Time and
// mask are handled before the space for the table is checked, so a failed call may already have
// changed the start of the buffer.
uint32_t Encode(uint8_t* pBuf, uint32_t size, const VlGpsBits* pBits)
{
    uint32_t cursor = 0;
    BufWriteAgpsTime(pBuf, size, &cursor, &pBits->time);
    BufWriteLong(pBuf, size, &cursor, pBits->satelliteMask);
    if (VlBufCursorIsOverrun(cursor, size) || size - cursor < kBlockBytes) return 0;
    memcpy(pBuf + cursor, pBits->subframes, kBlockBytes);
    return cursor + kBlockBytes;
}

// Reads a body from an open file into *pBits only when it is complete.
int32_t ReadBody(VlFileHandle file, VlGpsBits* pBits, const char* path)
{
    uint8_t body[VL_BITS_BODY_SIZE];
    // The count read, not the buffer size, goes to Decode, so a short file is refused and the
    // unfilled rest of body is never taken as data.
    const uint32_t got = VlFileRead(body, 1, sizeof body, file);
    if (Decode(body, got, pBits) == 0) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "bits file %s: %u of %u bytes", path, got, VL_BITS_BODY_SIZE);
        return VL_ERR_FAILED;
    }
    return VL_OK;
}

}  // namespace

// ---- Files ----

int32_t VlAidingBitsLoad(VlGpsBits* pBits, const char* path, VlAidingLoadFormat format)
{
    if (pBits == nullptr || path == nullptr) return VL_ERR_ARGUMENT;
    // An empty path is reported as a failure, not as a bad argument, before the format is looked
    // at.
    if (path[0] == '\0') return VL_ERR_FAILED;
    switch (format) {
        case VL_AIDING_FORMAT_VL_BINARY:
            return VlAidingBitsLoadVlBinary(pBits, path);
        case VL_AIDING_FORMAT_RAW_BINARY:
            return VlAidingBitsLoadRawBinary(pBits, path);
        case VL_AIDING_FORMAT_TEXT:
            return VlAidingBitsLoadText(pBits, path);
        default:
            return VL_ERR_ARGUMENT;
    }
}

// Chooses the writer by format, with the same checks and error codes as VlAidingBitsLoad.
int32_t VlAidingBitsSave(const VlGpsBits* pBits, const char* path, VlAidingLoadFormat format)
{
    if (pBits == nullptr || path == nullptr) return VL_ERR_ARGUMENT;
    if (path[0] == '\0') return VL_ERR_FAILED;
    switch (format) {
        case VL_AIDING_FORMAT_VL_BINARY:
            return VlAidingBitsSaveVlBinary(pBits, path);
        case VL_AIDING_FORMAT_RAW_BINARY:
            return VlAidingBitsSaveRawBinary(pBits, path);
        case VL_AIDING_FORMAT_TEXT:
            return VlAidingBitsSaveText(pBits, path);
        default:
            return VL_ERR_ARGUMENT;
    }
}

int32_t VlAidingBitsLoadVlBinary(VlGpsBits* pBits, const char* path)
{
    if (pBits == nullptr || path == nullptr) return VL_ERR_ARGUMENT;
    VlBinaryDataFile file{};
    int32_t result = VlBinaryDataFileOpen(&file, path, VL_AGPS_TAG_BITS, VL_BINARY_MODE_READ);
    if (result < 0) return result;
    // The result is kept until the file is closed, so a bad body does not leave it open.
    result = ReadBody(file.file, pBits, path);
    VlBinaryDataFileClose(&file);
    return result;
}

int32_t VlAidingBitsSaveVlBinary(const VlGpsBits* pBits, const char* path)
{
    if (pBits == nullptr || path == nullptr) return VL_ERR_ARGUMENT;
    VlBinaryDataFile file{};
    // Set before the open call, which receives the header as part of file.
    file.header.littleEndian = 1;
    const int32_t result = VlBinaryDataFileOpen(&file, path, VL_AGPS_TAG_BITS, VL_BINARY_MODE_CREATE);
    if (result < 0) return result;
    // Anything but a full body counts as failed. The file is then discarded instead of closed, and
    // the two calls must not both be made.
    if (VlAgpsBitsWriteToFileEx(file.file, pBits, &file) != static_cast<int32_t>(VL_BITS_BODY_SIZE)) {
        VlBinaryDataFileDiscard(&file);
        return VL_ERR_FAILED;
    }
    // The save has succeeded only if the close has, so its result is passed on.
    return VlBinaryDataFileClose(&file);
}

// Uses the same body and the same completeness check as the tagged form, but opens the file
// without a tag.
int32_t VlAidingBitsLoadRawBinary(VlGpsBits* pBits, const char* path)
{
    if (pBits == nullptr || path == nullptr) return VL_ERR_ARGUMENT;
    VlFileHandle file = nullptr;
    const int32_t result = VlAidingOpenRawFile(path, &file);
    if (result < 0) return result;
    const int32_t read = ReadBody(file, pBits, path);
    VlFileClose(&file);
    return read;
}

int32_t VlAidingBitsSaveRawBinary(const VlGpsBits* pBits, const char* path)
{
    if (pBits == nullptr || path == nullptr) return VL_ERR_ARGUMENT;
    uint8_t body[VL_BITS_BODY_SIZE];
    // Encoded before the save begins, so the file is only opened once the bytes are ready.
    const uint32_t size = Encode(body, sizeof body, pBits);
    VlFileHandle file = nullptr;
    const int32_t result = VlFileSaveBegin(path, &file, VLFILE_TYPE_BINARY);
    // Without a handle there is nothing to write or abort. A result that is not negative is turned
    // into a failure here, so the caller never sees success without a file.
    if (file == nullptr) return result < 0 ? result : VL_ERR_FAILED;
    // Once begun, a save ends in exactly one of two ways: abort after a short write, commit after
    // a full one.
    if (VlFileWrite(body, 1, size, file) != size) {
        VlFileSaveAbort(path, &file);
        return VL_ERR_FAILED;
    }
    return VlFileSaveCommit(path, &file);
}

// Text is not supported, yet the call does have an effect: the time in *pBits is zeroed while mask
// and subframes stay.
int32_t VlAidingBitsLoadText(VlGpsBits* pBits, const char*)
{
    if (pBits == nullptr) return VL_ERR_ARGUMENT;
    VlTimeZERO(&pBits->time);
    return VL_ERR_NOT_SUPPORTED;
}

int32_t VlAidingBitsSaveText(const VlGpsBits*, const char*)
{
    return VL_ERR_NOT_SUPPORTED;
}

// Returns the body length, or 0 for a null argument or an incomplete body; *pBits is then
// unchanged, though the file position may have moved.
int32_t VlAgpsBitsReadFromFile(VlFileHandle file, VlGpsBits* pBits)
{
    if (file == nullptr || pBits == nullptr) return 0;
    uint8_t body[VL_BITS_BODY_SIZE];
    const uint32_t got = VlFileRead(body, 1, sizeof body, file);
    return static_cast<int32_t>(Decode(body, got, pBits));
}

// Returns the bytes written, so callers compare it with VL_BITS_BODY_SIZE to detect a short write.
int32_t VlAgpsBitsWriteToFile(VlFileHandle file, const VlGpsBits* pBits)
{
    if (file == nullptr || pBits == nullptr) return 0;
    uint8_t body[VL_BITS_BODY_SIZE];
    const uint32_t size = Encode(body, sizeof body, pBits);
    return static_cast<int32_t>(VlFileWrite(body, 1, size, file));
}

// pData only has to be present; nothing in it affects how the body is read.
int32_t VlAgpsBitsReadFromFileEx(VlFileHandle file, VlGpsBits* pBits, const VlBinaryDataFile* pData)
{
    if (pData == nullptr) return 0;
    return VlAgpsBitsReadFromFile(file, pBits);
}

int32_t VlAgpsBitsWriteToFileEx(VlFileHandle file, const VlGpsBits* pBits, const VlBinaryDataFile* pData)
{
    if (pData == nullptr) return 0;
    return VlAgpsBitsWriteToFile(file, pBits);
}

// ---- Memory images ----

int32_t VlAidingBitsLoadFromBuf(VlGpsBits* pBits, const uint8_t* pImage, uint32_t size)
{
    // The memory image calls answer null pointers with VL_ERR_NOT_SUPPORTED, where the file calls
    // use VL_ERR_ARGUMENT.
    if (pBits == nullptr || pImage == nullptr) return VL_ERR_NOT_SUPPORTED;
    return BitsReadFromBuf(pImage, size, pBits) != 0 ? VL_OK : VL_ERR_FAILED;
}

int32_t VlAidingBitsSaveToBuf(const VlGpsBits* pBits, uint8_t* pBuffer, uint32_t* pLength)
{
    if (pBits == nullptr || pBuffer == nullptr || pLength == nullptr) return VL_ERR_NOT_SUPPORTED;
    // On entry *pLength is the capacity. 0 stands for a full body, so the caller must then provide
    // at least VL_BITS_BODY_SIZE bytes. On return it holds the bytes written, 0 after a failure.
    const uint32_t size = *pLength == 0 ? VL_BITS_BODY_SIZE : *pLength;
    *pLength = static_cast<uint32_t>(BitsWriteToBuf(pBuffer, size, pBits));
    return *pLength != 0 ? VL_OK : VL_ERR_FAILED;
}

int32_t BitsReadFromBuf(const uint8_t* pBuf, uint32_t size, VlGpsBits* pBits)
{
    if (pBuf == nullptr || pBits == nullptr) return 0;
    return static_cast<int32_t>(Decode(pBuf, size, pBits));
}

int32_t BitsWriteToBuf(uint8_t* pBuf, uint32_t size, const VlGpsBits* pBits)
{
    if (pBuf == nullptr || pBits == nullptr) return 0;
    return static_cast<int32_t>(Encode(pBuf, size, pBits));
}

// ---- Manager callbacks ----

int32_t VlAidingBitsGetTime(void* pData, AgpsTime* pTime)
{
    if (pData == nullptr || pTime == nullptr) return VL_ERR_ARGUMENT;
    *pTime = static_cast<const VlGpsBits*>(pData)->time;
    return VL_OK;
}

// Stores either a whole set (kind 1) or one subframe of one satellite (kind 2); pSource must point
// to the matching type. *pChanged becomes 1 only on success.
int32_t VlAidingBitsSet(void* pData, uint8_t kind, const void* pSource, const AgpsTime* pCallerTime, uint32_t,
                        uint8_t* pChanged)
{
    if (pData == nullptr || pSource == nullptr || pCallerTime == nullptr || pChanged == nullptr) {
        return VL_ERR_ARGUMENT;
    }
    auto* pBits = static_cast<VlGpsBits*>(pData);
    *pChanged = 0;
    pBits->time = *pCallerTime;
    int32_t result = VL_OK;
    // The whole set is copied, its time included, so the caller's time stored above is replaced by
    // that of the source.
    if (kind == 1) {
        *pBits = *static_cast<const VlGpsBits*>(pSource);
    } else if (kind == 2) {
        const auto* pSub = static_cast<const VlGpsBitsSubframe*>(pSource);
        // Tested from the top down, so each branch needs only a lower limit: 5 and up fail, 3 and
        // 4 are not supported, 0 to 2 go on to the PRN check.
        if (pSub->index >= kFirstBadIndex) {
            result = VL_ERR_FAILED;
        } else if (pSub->index >= kFirstUnsupportedIndex) {
            result = VL_ERR_NOT_SUPPORTED;
        } else if (pSub->prn < 1 || pSub->prn > VL_GPS_MAX_PRN) {
            result = VL_ERR_AIDING_REFUSED;
        } else {
            // The table is indexed by the PRN itself, but the mask starts at bit 0 for PRN 1. PRN
            // 5 with index 2 goes to subframes[5][2] and sets bit 4, 0x10. The check above keeps
            // PRN 0 from giving a negative shift.
            memcpy(pBits->subframes[pSub->prn][pSub->index], pSub->data, VL_BITS_SUBFRAME_BYTES);
            // A single subframe is enough to set the satellite's bit.
            pBits->satelliteMask |= 1u << (pSub->prn - 1);
        }
    } else {
        result = VL_ERR_NOT_SUPPORTED;
    }
    if (result >= 0) *pChanged = 1;
    return result;
}

// Clears mask bits only and leaves the subframe bytes in place. With 0x13 held, clearing 0x01
// leaves 0x12.
int32_t VlAidingBitsClear(void* pData, uint32_t satelliteMask)
{
    if (pData == nullptr) return VL_ERR_ARGUMENT;
    // Only the chosen satellites: the others' subframes are still good.
    static_cast<VlGpsBits*>(pData)->satelliteMask &= ~satelliteMask;
    return VL_OK;
}

// Reports the satellites asked for but not held: asking for 0x0F with 0x05 held gives 0x0A. The
// time arguments are ignored.
int32_t VlAidingBitsIsRequired(void* pData, const AgpsTime*, uint32_t, uint32_t satelliteMask, uint32_t* pRequired)
{
    if (pData == nullptr || pRequired == nullptr) return VL_ERR_ARGUMENT;
    *pRequired = satelliteMask & ~static_cast<const VlGpsBits*>(pData)->satelliteMask;
    return VL_OK;
}

// Age plays no part: a satellite counts as expired exactly when its mask bit is missing, the same
// answer as VlAidingBitsIsRequired.
int32_t VlAidingBitsIsExpired(void* pData, const AgpsTime*, uint32_t, uint32_t satelliteMask, uint32_t* pExpired)
{
    if (pData == nullptr || pExpired == nullptr) return VL_ERR_ARGUMENT;
    *pExpired = satelliteMask & ~static_cast<const VlGpsBits*>(pData)->satelliteMask;
    return VL_OK;
}

// Any set counts as valid, even a null one, and a null pValid is accepted.
int32_t VlAidingBitsIsValid(const VlGpsBits*, const AgpsTime*, uint32_t, uint8_t* pValid)
{
    if (pValid != nullptr) *pValid = 1;
    return VL_OK;
}
