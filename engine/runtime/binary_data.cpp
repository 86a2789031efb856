// Binary codecs. Divisions: byte helpers, binary data file, memory-image
// header, file fields, flips, buffer cursor codec.
#include "engine/runtime/binary_data.h"

#include <cstring>

#include "engine/runtime/os/os_error.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/status.h"

namespace {

// Swaps the outer pair and works inwards, in place. A middle byte of an odd length stays where it
// is, and lengths 0 and 1 change nothing.
void Reverse(uint8_t* bytes, uint32_t length)
{
    for (uint32_t i = 0; i < length / 2; ++i) {
        const uint8_t t = bytes[i];
        bytes[i] = bytes[length - 1 - i];
        bytes[length - 1 - i] = t;
    }
}

// Any non-zero flag counts as little-endian. The file fields reverse for big-endian and copy
// otherwise, which matches a little-endian host.
bool BigEndianHeader(const VlAgpsHeader* pHeader)
{
    return pHeader->littleEndian == 0;
}

// Reads a field of n bytes in host order, reversed for a big-endian header
// when reverse is set. A short read leaves the bytes as read.
uint32_t ReadField(VlFileHandle file, void* pValue, uint32_t n, bool reverse)
{
    if (file == nullptr || pValue == nullptr) return 0;
    // The scratch holds eight bytes, so n must not exceed 8.
    uint8_t bytes[8] = {};
    const uint32_t got = VlFileRead(bytes, 1, n, file);
    // Half a field cannot be reversed meaningfully. After a short read the bytes that arrived go
    // to the front of the value and the rest of it keeps the caller's old contents.
    if (got == n && reverse) Reverse(bytes, n);
    memcpy(pValue, bytes, got);
    return got;
}

// Works on a copy, so the caller's value is not reversed along with the file bytes. As in
// ReadField, n is at most 8.
uint32_t WriteField(VlFileHandle file, const void* pValue, uint32_t n, bool reverse)
{
    if (file == nullptr || pValue == nullptr) return 0;
    uint8_t bytes[8];
    memcpy(bytes, pValue, n);
    if (reverse) Reverse(bytes, n);
    return VlFileWrite(bytes, 1, n, file);
}

// ---- Binary data file helpers ----

bool IsOpen(const VlBinaryDataFile* pFile)
{
    // A record set up for a memory image has isOpen set but no file, so the file functions refuse
    // it.
    return pFile != nullptr && pFile->isOpen != 0 && pFile->file != nullptr;
}

// Turns a byte count into a status. The write flag is never cleared here: one short write condemns
// the file even if later writes succeed, and VlBinaryDataFileClose then drops it. Short reads
// leave no mark.
int32_t Transfer(VlBinaryDataFile* pFile, uint32_t moved, uint32_t wanted, bool writing)
{
    if (moved == wanted) return VL_OK;
    // A field cut short is as bad as a missing one: the record behind it is garbage.
    if (writing) pFile->writeFailed = 1;
    return VL_ERR_BINARY_TRANSFER;
}

// Bad arguments return before Transfer, so they are reported without counting as a failed
// transfer.
int32_t ReadFileField(VlBinaryDataFile* pFile, void* pValue, uint32_t n)
{
    if (!IsOpen(pFile) || pValue == nullptr) return VL_ERR_ARGUMENT;
    return Transfer(pFile, ReadField(pFile->file, pValue, n, BigEndianHeader(&pFile->header)), n, false);
}

int32_t WriteFileField(VlBinaryDataFile* pFile, const void* pValue, uint32_t n)
{
    if (!IsOpen(pFile) || pValue == nullptr) return VL_ERR_ARGUMENT;
    return Transfer(pFile, WriteField(pFile->file, pValue, n, BigEndianHeader(&pFile->header)), n, true);
}

// Fills the tag with zeros first, so short tags compare equal byte by byte. "ALMNX" is cut to
// "ALMN", and a null tag gives four zeros.
void CopyTag(VlAgpsHeader* pHeader, const char* tag)
{
    memset(pHeader->tag, 0, sizeof pHeader->tag);
    for (uint32_t i = 0; tag != nullptr && i < sizeof pHeader->tag && tag[i] != '\0'; ++i) {
        pHeader->tag[i] = tag[i];
    }
    pHeader->tagEnd = 0;
}

// Reads the string layout: count byte, then count units of unitSize bytes.
// Returns the bytes read; *pComplete says whether every unit arrived.
uint32_t ReadStringUnits(VlFileHandle file, char* buffer, uint32_t capacity, bool reverse, bool* pComplete)
{
    *pComplete = false;
    if (file == nullptr || buffer == nullptr || capacity == 0) return 0;
    // Terminated before the first read, so the caller gets an empty string even when the count
    // byte is missing.
    buffer[0] = '\0';
    uint8_t count = 0;
    uint32_t total = ReadField(file, &count, 1, false);
    if (total != 1) return total;
    // The count comes from the file: never store past the buffer, terminator included.
    const uint32_t kept = count < capacity - 1 ? count : capacity - 1;
    // Every unit is read even when it no longer fits, so the file stands at the next field
    // afterwards. With count 10 and capacity 4, three characters are kept and the total is 1 + 20
    // = 21 bytes.
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t unit = 0;
        const uint32_t got = ReadField(file, &unit, 2, reverse);
        total += got;
        if (got != 2) {
            // Ends the text after the last character stored. If the third unit is cut short, i is
            // 2 and two characters remain.
            buffer[i < kept ? i : kept] = '\0';
            return total;
        }
        // Only the low byte is kept, so a character above 255 loses its high part.
        if (i < kept) buffer[i] = static_cast<char>(unit & 0xFF);
    }
    buffer[kept] = '\0';
    *pComplete = true;
    return total;
}

}  // namespace

// ---- Binary data file ----

int32_t VlBinaryDataFileOpen(VlBinaryDataFile* pFile, const char* path, const char* tag, uint32_t mode)
{
    if (pFile == nullptr || path == nullptr) return VL_ERR_ARGUMENT;
    // Reset before anything can fail, so closing the record after a failed open finds no handle. A
    // handle still held here would be lost, so an open record must be closed first.
    pFile->isOpen = 0;
    pFile->writeFailed = 0;
    pFile->file = nullptr;
    pFile->path[0] = '\0';
    if (path[0] == '\0') return VL_ERR_ARGUMENT;

    int32_t result;
    if (mode == VL_BINARY_MODE_READ) {
        result = VlFileOpen(path, &pFile->file, VLFILE_TYPE_BINARY, VLFILE_ACCESS_READ);
    } else if (mode == VL_BINARY_MODE_CREATE) {
        // The stored path is needed again to commit or abort the save. It also marks the record as
        // being written, since a record opened for reading keeps it empty.
        if (VlFileNameCopy(pFile->path, path) < 0 || strlen(path) >= VLFILE_PATH_SIZE) return VL_ERR_ARGUMENT;
        // Sets tag and version but not the byte order: the caller must have chosen
        // header.littleEndian before creating a file.
        CopyTag(&pFile->header, tag);
        pFile->header.version = 1;
        result = VlFileSaveBegin(path, &pFile->file, VLFILE_TYPE_BINARY);
    } else {
        return VL_ERR_BINARY_HEADER;
    }
    if (pFile->file == nullptr) {
        // A null handle counts as failure whatever the result says; a result that is not negative
        // becomes VL_ERR_FAILED.
        if (result != VL_ERR_FILE_OPEN) return result < 0 ? result : VL_ERR_FAILED;
        // The open's own status is -12; callers need why: missing file or no access.
        int32_t raw = 0;
        const int32_t os = VlOsErrorGetLast(&raw);
        return os < 0 ? os : VL_ERR_FAILED;
    }

    const bool headerOk = mode == VL_BINARY_MODE_READ
                              ? ReadVlAgpsHeader(pFile->file, &pFile->header) == VL_AGPS_HEADER_SIZE
                              : WriteVlAgpsHeader(pFile->file, &pFile->header) == VL_AGPS_HEADER_SIZE;
    if (!headerOk) {
        // A new file is abandoned through the save functions, while a file opened for reading only
        // needs its handle closed.
        if (mode == VL_BINARY_MODE_CREATE) {
            VlFileSaveAbort(pFile->path, &pFile->file);
        } else {
            VlFileClose(&pFile->file);
            VlOsLogPrint(VL_OS_LOG_WARN, "binary data file %s: no valid header", path);
        }
        pFile->file = nullptr;
        return VL_ERR_BINARY_HEADER;
    }
    if (mode == VL_BINARY_MODE_READ && tag != nullptr) {
        // Any tag is accepted, as the collections' readers expect; a surprise is worth a line.
        VlAgpsHeader asked{};
        // Padded in the same way as a written tag, so "AB" matches the bytes 'A', 'B', 0, 0.
        CopyTag(&asked, tag);
        if (memcmp(asked.tag, pFile->header.tag, sizeof asked.tag) != 0) {
            VlOsLogPrint(VL_OS_LOG_WARN, "binary data file %s: tag %.4s where %.4s was asked for", path,
                         pFile->header.tag, asked.tag);
        }
    }
    // Set last, so every failure above leaves the record closed.
    pFile->isOpen = 1;
    return VL_OK;
}

// Ends the file in one of three ways: a file being read is just closed, a written one is
// committed, and one with a failed write is aborted so the old file stays. The result matters
// after writing, because the commit itself can fail. Closing twice is harmless, since the handle
// is gone the second time.
int32_t VlBinaryDataFileClose(VlBinaryDataFile* pFile)
{
    if (pFile == nullptr) return VL_ERR_ARGUMENT;
    int32_t result = VL_OK;
    if (pFile->file != nullptr) {
        // Empty for a file opened for reading, so there is nothing to commit.
        if (pFile->path[0] == '\0') {
            VlFileClose(&pFile->file);
        } else if (pFile->writeFailed != 0) {
            VlFileSaveAbort(pFile->path, &pFile->file);
            VlOsLogPrint(VL_OS_LOG_ERROR, "binary data file %s: write failed, old file kept", pFile->path);
            result = VL_ERR_BINARY_TRANSFER;
        } else {
            result = VlFileSaveCommit(pFile->path, &pFile->file);
            if (result < 0) VlOsLogPrint(VL_OS_LOG_ERROR, "binary data file %s: save failed (%d)", pFile->path, result);
        }
    }
    pFile->file = nullptr;
    pFile->isOpen = 0;
    pFile->path[0] = '\0';
    return result;
}

// Marks the file as failed so that the close takes its abort path. The transfer error that path
// returns is the wanted outcome here and becomes VL_OK. A file opened for reading is simply
// closed.
int32_t VlBinaryDataFileDiscard(VlBinaryDataFile* pFile)
{
    if (pFile == nullptr) return VL_ERR_ARGUMENT;
    pFile->writeFailed = 1;
    const int32_t result = VlBinaryDataFileClose(pFile);
    return result == VL_ERR_BINARY_TRANSFER ? VL_OK : result;
}

// The typed functions below differ only in width; the byte order comes from the header of the open
// file.
int32_t VlBinaryDataFileReadByte(VlBinaryDataFile* pFile, uint8_t* pValue)
{
    return ReadFileField(pFile, pValue, 1);
}
int32_t VlBinaryDataFileWriteByte(VlBinaryDataFile* pFile, const uint8_t* pValue)
{
    return WriteFileField(pFile, pValue, 1);
}
int32_t VlBinaryDataFileReadWord(VlBinaryDataFile* pFile, uint16_t* pValue)
{
    return ReadFileField(pFile, pValue, 2);
}
int32_t VlBinaryDataFileWriteWord(VlBinaryDataFile* pFile, const uint16_t* pValue)
{
    return WriteFileField(pFile, pValue, 2);
}
int32_t VlBinaryDataFileReadLong(VlBinaryDataFile* pFile, uint32_t* pValue)
{
    return ReadFileField(pFile, pValue, 4);
}
int32_t VlBinaryDataFileWriteLong(VlBinaryDataFile* pFile, const uint32_t* pValue)
{
    return WriteFileField(pFile, pValue, 4);
}
// The value moves as raw bytes and is reversed before it is stored as a float, so no swapped bit
// pattern is ever held in a float. The double version does the same with eight bytes.
int32_t VlBinaryDataFileReadFloat(VlBinaryDataFile* pFile, float* pValue)
{
    return ReadFileField(pFile, pValue, 4);
}
int32_t VlBinaryDataFileWriteFloat(VlBinaryDataFile* pFile, const float* pValue)
{
    return WriteFileField(pFile, pValue, 4);
}
int32_t VlBinaryDataFileReadDouble(VlBinaryDataFile* pFile, double* pValue)
{
    return ReadFileField(pFile, pValue, 8);
}
int32_t VlBinaryDataFileWriteDouble(VlBinaryDataFile* pFile, const double* pValue)
{
    return WriteFileField(pFile, pValue, 8);
}

int32_t VlBinaryDataFileReadString(VlBinaryDataFile* pFile, char* buffer, uint32_t capacity)
{
    if (!IsOpen(pFile) || buffer == nullptr || capacity == 0) return VL_ERR_ARGUMENT;
    bool complete = false;
    // Text cut to fit the buffer still counts as complete; only units missing from the file give
    // an error, and the buffer then holds what arrived.
    ReadStringUnits(pFile->file, buffer, capacity, BigEndianHeader(&pFile->header), &complete);
    return complete ? VL_OK : VL_ERR_BINARY_TRANSFER;
}

// Writes a count byte and then one 16-bit unit per character. "AB" in a little-endian file becomes
// 2, 'A', 0, 'B', 0. The length is taken as given, without looking for a terminator, so text must
// hold that many characters.
int32_t VlBinaryDataFileWriteString(VlBinaryDataFile* pFile, const char* text, uint32_t length)
{
    if (!IsOpen(pFile) || text == nullptr) return VL_ERR_ARGUMENT;
    // The count has to fit in one byte.
    if (length > 255) return VL_ERR_RANGE;
    const uint8_t count = static_cast<uint8_t>(length);
    int32_t result = WriteFileField(pFile, &count, 1);
    for (uint32_t i = 0; i < length && result == VL_OK; ++i) {
        // The cast to uint8_t prevents sign extension: 0xE9 becomes 0x00E9, not 0xFFE9 where char
        // is signed.
        const uint16_t unit = static_cast<uint8_t>(text[i]);
        result = WriteFileField(pFile, &unit, 2);
    }
    return result;
}

int32_t VlBinaryDataFileSeek(VlBinaryDataFile* pFile, int32_t offset, int32_t origin)
{
    if (!IsOpen(pFile) || origin < 0 || origin > 2) return VL_ERR_ARGUMENT;
    // The offset is passed on as it is, so the caller must allow for the 16 header bytes.
    return VlFileSeek(pFile->file, offset, origin);
}

// ---- Memory-image header ----

int32_t VlBinaryBufHeaderRead(VlBinaryDataFile* pFile, const uint8_t* pSrc, uint32_t size, uint32_t* pCursor)
{
    if (pFile == nullptr || pSrc == nullptr || pCursor == nullptr) return VL_ERR_ARGUMENT;
    // No file is attached: the record only carries the header, whose littleEndian field can serve
    // as the flag of the Buf...Ex functions.
    pFile->file = nullptr;
    pFile->isOpen = 0;
    pFile->writeFailed = 0;
    pFile->path[0] = '\0';
    *pCursor = 0;
    // The size is tested first because the decoder is not told it and reads the header bytes
    // regardless.
    if (size < VL_AGPS_HEADER_SIZE || ReadVlAgpsHeaderFromBuf(pSrc, &pFile->header) == 0) {
        return VL_ERR_BINARY_HEADER;
    }
    *pCursor = VL_AGPS_HEADER_SIZE;
    pFile->isOpen = 1;
    return VL_OK;
}

// Like creating a file, this takes the byte order from header.littleEndian as the caller left it
// and sets only tag and version. On success the cursor stands at 16, where the body starts; on
// failure it is 0.
int32_t VlBinaryBufHeaderWrite(VlBinaryDataFile* pFile, uint8_t* pDest, uint32_t size, const char* tag,
                               uint32_t* pCursor)
{
    if (pFile == nullptr || pDest == nullptr || tag == nullptr || pCursor == nullptr) return VL_ERR_ARGUMENT;
    pFile->file = nullptr;
    pFile->isOpen = 0;
    pFile->writeFailed = 0;
    pFile->path[0] = '\0';
    CopyTag(&pFile->header, tag);
    pFile->header.version = 1;
    *pCursor = 0;
    if (size < VL_AGPS_HEADER_SIZE || WriteVlAgpsHeaderToBuf(pDest, &pFile->header) == 0) {
        return VL_ERR_BINARY_HEADER;
    }
    *pCursor = VL_AGPS_HEADER_SIZE;
    pFile->isOpen = 1;
    return VL_OK;
}

// ---- File fields ----

uint32_t ReadU8(VlFileHandle file, uint8_t* pValue)
{
    return ReadField(file, pValue, 1, false);
}
// Returns the bytes moved, as the other file fields do, so 2 means success here and a smaller
// number a short read.
uint32_t ReadU16(VlFileHandle file, uint16_t* pValue)
{
    return ReadField(file, pValue, 2, false);
}
uint32_t ReadU32(VlFileHandle file, uint32_t* pValue)
{
    return ReadField(file, pValue, 4, false);
}
uint32_t ReadU64(VlFileHandle file, uint64_t* pValue)
{
    return ReadField(file, pValue, 8, false);
}
uint32_t ReadFloat(VlFileHandle file, float* pValue)
{
    return ReadField(file, pValue, 4, false);
}
uint32_t ReadDouble(VlFileHandle file, double* pValue)
{
    return ReadField(file, pValue, 8, false);
}
uint32_t WriteU8(VlFileHandle file, const uint8_t* pValue)
{
    return WriteField(file, pValue, 1, false);
}
uint32_t WriteU16(VlFileHandle file, const uint16_t* pValue)
{
    return WriteField(file, pValue, 2, false);
}
uint32_t WriteU32(VlFileHandle file, const uint32_t* pValue)
{
    return WriteField(file, pValue, 4, false);
}
uint32_t WriteU64(VlFileHandle file, const uint64_t* pValue)
{
    return WriteField(file, pValue, 8, false);
}
uint32_t WriteFloat(VlFileHandle file, const float* pValue)
{
    return WriteField(file, pValue, 4, false);
}
uint32_t WriteDouble(VlFileHandle file, const double* pValue)
{
    return WriteField(file, pValue, 8, false);
}
// The Flip versions always reverse, for callers that know the order without a header.
uint32_t ReadU16Flip(VlFileHandle file, uint16_t* pValue)
{
    return ReadField(file, pValue, 2, true);
}
uint32_t ReadU32Flip(VlFileHandle file, uint32_t* pValue)
{
    return ReadField(file, pValue, 4, true);
}
uint32_t WriteU16Flip(VlFileHandle file, const uint16_t* pValue)
{
    return WriteField(file, pValue, 2, true);
}
uint32_t WriteU32Flip(VlFileHandle file, const uint32_t* pValue)
{
    return WriteField(file, pValue, 4, true);
}

// Makes one read and write pair per type, with the width taken from sizeof(Type), which must stay
// within the eight bytes of the field scratch. Without a header the byte order is unknown, so
// nothing is moved and 0 is returned.
#define VL_EX_FIELD(ReadName, WriteName, Type)                                             \
    uint32_t ReadName(VlFileHandle file, Type* pValue, const VlAgpsHeader* pHeader)        \
    {                                                                                      \
        if (pHeader == nullptr) return 0;                                                  \
        return ReadField(file, pValue, sizeof(Type), BigEndianHeader(pHeader));            \
    }                                                                                      \
    uint32_t WriteName(VlFileHandle file, const Type* pValue, const VlAgpsHeader* pHeader) \
    {                                                                                      \
        if (pHeader == nullptr) return 0;                                                  \
        return WriteField(file, pValue, sizeof(Type), BigEndianHeader(pHeader));           \
    }
VL_EX_FIELD(ReadU16Ex, WriteU16Ex, uint16_t)
VL_EX_FIELD(ReadU32Ex, WriteU32Ex, uint32_t)
VL_EX_FIELD(ReadU64Ex, WriteU64Ex, uint64_t)
VL_EX_FIELD(ReadFloatEx, WriteFloatEx, float)
VL_EX_FIELD(ReadDoubleEx, WriteDoubleEx, double)
#undef VL_EX_FIELD

uint32_t ReadEx(VlFileHandle file, void* buffer, uint32_t length, const VlAgpsHeader* pHeader)
{
    if (file == nullptr || buffer == nullptr || pHeader == nullptr) return 0;
    // Reads straight into the caller's buffer, so the length is not bound to eight bytes. The
    // whole run is reversed as one field: two words stored as 01 02 03 04 would also change
    // places, giving 04 03 02 01.
    const uint32_t got = VlFileRead(buffer, 1, length, file);
    if (got == length && BigEndianHeader(pHeader)) Reverse(static_cast<uint8_t*>(buffer), length);
    return got;
}

// The scratch must hold length bytes and takes the reversal, so the source stays intact. It may
// overlap the source or be the same memory, thanks to memmove, but then the source itself changes.
uint32_t WriteEx(VlFileHandle file, const void* source, void* scratch, uint32_t length, const VlAgpsHeader* pHeader)
{
    if (file == nullptr || source == nullptr || scratch == nullptr || pHeader == nullptr) return 0;
    memmove(scratch, source, length);
    if (BigEndianHeader(pHeader)) Reverse(static_cast<uint8_t*>(scratch), length);
    return VlFileWrite(scratch, 1, length, file);
}

// Returns bytes read, not characters kept: a full string gives 1 + 2 * count even when the buffer
// was too small for it.
uint32_t ReadString(VlFileHandle file, char* buffer, uint32_t capacity)
{
    bool complete = false;
    return ReadStringUnits(file, buffer, capacity, false, &complete);
}

uint32_t ReadStringEx(VlFileHandle file, char* buffer, uint32_t capacity, const VlAgpsHeader* pHeader)
{
    if (pHeader == nullptr) return 0;
    bool complete = false;
    return ReadStringUnits(file, buffer, capacity, BigEndianHeader(pHeader), &complete);
}

// ---- Flips ----

uint16_t FlipU16(const void* pBytes)
{
    if (pBytes == nullptr) return 0;
    const uint8_t* b = static_cast<const uint8_t*>(pBytes);
    // Puts the first byte on top, so 12 34 gives 0x1234 whatever the host order or alignment.
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

uint32_t FlipU32(const void* pBytes)
{
    if (pBytes == nullptr) return 0;
    const uint8_t* b = static_cast<const uint8_t*>(pBytes);
    // Widened before shifting, since a first byte of 0x80 or more shifted by 24 would not fit in
    // an int.
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

float FlipFloat(const void* pBytes)
{
    // A null pointer gives zero bits and so 0.0.
    const uint32_t bits = FlipU32(pBytes);
    float value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

void FlipU64(uint64_t* pOut, const void* pIn)
{
    if (pOut == nullptr || pIn == nullptr) return;
    // The local copy allows pIn and pOut to be the same address.
    uint8_t bytes[8];
    memcpy(bytes, pIn, 8);
    Reverse(bytes, 8);
    memcpy(pOut, bytes, 8);
}

double FlipDouble(const void* pBytes)
{
    if (pBytes == nullptr) return 0.0;
    uint8_t bytes[8];
    memcpy(bytes, pBytes, 8);
    Reverse(bytes, 8);
    double value;
    memcpy(&value, bytes, sizeof value);
    return value;
}

// Source and destination must not overlap: in place, the first half would overwrite bytes that are
// still to be read.
void FlipEx(const void* pSrc, void* pDst, uint32_t length)
{
    if (pSrc == nullptr || pDst == nullptr) return;
    const uint8_t* s = static_cast<const uint8_t*>(pSrc);
    uint8_t* d = static_cast<uint8_t*>(pDst);
    for (uint32_t i = 0; i < length; ++i) d[length - 1 - i] = s[i];
}

// ---- Buffer cursor codec ----

bool VlBufCursorIsOverrun(uint32_t cursor, uint32_t size)
{
    // A cursor equal to size has used the buffer exactly, which is not an overrun.
    return cursor > size;
}

namespace {

// The field of n bytes at the cursor fits; otherwise the cursor is poisoned.
bool Claim(const void* pBuf, uint32_t size, uint32_t* pCursor, uint32_t n)
{
    // There is no cursor to poison, so the caller only sees the zero result.
    if (pCursor == nullptr) return false;
    // The cursor is tested first so that size - *pCursor cannot wrap, and comparing n with the
    // remainder avoids overflow in cursor + n. With size 10, cursor 8 and n 4, two bytes remain
    // and the claim fails. A cursor beyond size keeps failing, so a caller can process a run of
    // fields and test once at the end.
    if (pBuf == nullptr || *pCursor > size || n > size - *pCursor) {
        *pCursor = VL_BUF_CURSOR_OVERRUN;
        return false;
    }
    return true;
}

// The first byte is the lowest: 34 12 gives 0x1234. Takes at most four bytes, as the other three
// helpers do.
uint32_t GetLe(const uint8_t* p, uint32_t n)
{
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

uint32_t GetBe(const uint8_t* p, uint32_t n)
{
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Stores the low n bytes of v and drops the bits above them.
void PutLe(uint8_t* p, uint32_t n, uint32_t v)
{
    for (uint32_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Fills from the last byte backwards, so the lowest byte of v ends up last.
void PutBe(uint8_t* p, uint32_t n, uint32_t v)
{
    for (uint32_t i = 0; i < n; ++i) p[n - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
}

// A refused read returns 0, which a stored zero also gives; only the cursor tells them apart.
uint32_t BufGet(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, uint32_t n, bool bigEndian)
{
    if (!Claim(pBuf, size, pCursor, n)) return 0;
    const uint32_t v = bigEndian ? GetBe(pBuf + *pCursor, n) : GetLe(pBuf + *pCursor, n);
    *pCursor += n;
    return v;
}

// Writes the whole field or nothing, and the cursor advances only after a successful claim.
int32_t BufPut(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, uint32_t n, uint32_t v, bool bigEndian)
{
    if (!Claim(pBuf, size, pCursor, n)) return 0;
    if (bigEndian) {
        PutBe(pBuf + *pCursor, n, v);
    } else {
        PutLe(pBuf + *pCursor, n, v);
    }
    *pCursor += n;
    return static_cast<int32_t>(n);
}

}  // namespace

uint8_t BufReadByte(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor)
{
    return static_cast<uint8_t>(BufGet(pBuf, size, pCursor, 1, false));
}

int32_t BufWriteByte(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, uint8_t value)
{
    return BufPut(pBuf, size, pCursor, 1, value, false);
}

// Fills all count bytes or none. A count of 0 at a valid cursor succeeds but returns 0, like a
// refusal, so the cursor is the thing to test.
int32_t BufFillByte(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, uint8_t value, uint32_t count)
{
    if (!Claim(pBuf, size, pCursor, count)) return 0;
    memset(pBuf + *pCursor, value, count);
    *pCursor += count;
    return static_cast<int32_t>(count);
}

uint16_t BufReadWord(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor)
{
    return static_cast<uint16_t>(BufGet(pBuf, size, pCursor, 2, false));
}
uint32_t BufReadLong(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor)
{
    return BufGet(pBuf, size, pCursor, 4, false);
}
int32_t BufWriteWord(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, uint16_t value)
{
    return BufPut(pBuf, size, pCursor, 2, value, false);
}
int32_t BufWriteLong(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, uint32_t value)
{
    return BufPut(pBuf, size, pCursor, 4, value, false);
}
// The Flip functions on buffers always use big-endian order and the plain ones little-endian;
// neither depends on the host, because the values are built by shifts.
uint16_t BufReadWordFlip(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor)
{
    return static_cast<uint16_t>(BufGet(pBuf, size, pCursor, 2, true));
}
uint32_t BufReadLongFlip(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor)
{
    return BufGet(pBuf, size, pCursor, 4, true);
}
int32_t BufWriteWordFlip(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, uint16_t value)
{
    return BufPut(pBuf, size, pCursor, 2, value, true);
}
int32_t BufWriteLongFlip(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, uint32_t value)
{
    return BufPut(pBuf, size, pCursor, 4, value, true);
}

uint16_t BufReadWordEx(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, const uint32_t* pFlag)
{
    // Without a flag the order is unknown. The null buffer makes Claim poison the cursor, so the
    // error shows up in the same test as an overrun.
    if (pFlag == nullptr) return static_cast<uint16_t>(BufGet(nullptr, size, pCursor, 2, false));
    // Zero means big-endian, the same sense as littleEndian in the header.
    return static_cast<uint16_t>(BufGet(pBuf, size, pCursor, 2, *pFlag == 0));
}
uint32_t BufReadLongEx(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, const uint32_t* pFlag)
{
    if (pFlag == nullptr) return BufGet(nullptr, size, pCursor, 4, false);
    return BufGet(pBuf, size, pCursor, 4, *pFlag == 0);
}
int32_t BufWriteWordEx(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, uint16_t value, const uint32_t* pFlag)
{
    // Nothing is stored; the call serves only to poison the cursor.
    if (pFlag == nullptr) return BufPut(nullptr, size, pCursor, 2, 0, false);
    return BufPut(pBuf, size, pCursor, 2, value, *pFlag == 0);
}
int32_t BufWriteLongEx(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, uint32_t value, const uint32_t* pFlag)
{
    if (pFlag == nullptr) return BufPut(nullptr, size, pCursor, 4, 0, false);
    return BufPut(pBuf, size, pCursor, 4, value, *pFlag == 0);
}

int32_t BufReadAgpsTime(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, AgpsTime* pTime)
{
    // Claims the whole record first, so a short buffer leaves pTime unchanged instead of partly
    // filled. The fields take 2 + 4 + 4 = 10 bytes, always little-endian. A null pTime returns
    // before the claim and leaves the cursor as it was.
    if (pTime == nullptr || !Claim(pBuf, size, pCursor, VL_BUF_AGPS_TIME_SIZE)) return 0;
    pTime->week = BufReadWord(pBuf, size, pCursor);
    pTime->seconds = BufReadLong(pBuf, size, pCursor);
    pTime->nanoseconds = BufReadLong(pBuf, size, pCursor);
    return static_cast<int32_t>(VL_BUF_AGPS_TIME_SIZE);
}

int32_t BufWriteAgpsTime(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, const AgpsTime* pTime)
{
    // The claim covers all three fields, so the results of the single writes below need no test.
    if (pTime == nullptr || !Claim(pBuf, size, pCursor, VL_BUF_AGPS_TIME_SIZE)) return 0;
    BufWriteWord(pBuf, size, pCursor, pTime->week);
    BufWriteLong(pBuf, size, pCursor, pTime->seconds);
    BufWriteLong(pBuf, size, pCursor, pTime->nanoseconds);
    return static_cast<int32_t>(VL_BUF_AGPS_TIME_SIZE);
}

// Returns a view into pSrc without copying: the text has no terminator of its own and is valid
// only as long as the buffer. On a range error the outputs are null and 0.
int32_t BufReadString(const uint8_t* pSrc, uint32_t size, const char** ppText, uint32_t* pLength)
{
    if (pSrc == nullptr || ppText == nullptr || pLength == nullptr) return VL_ERR_ARGUMENT;
    *ppText = nullptr;
    *pLength = 0;
    // Must come before the subtraction of 4 from size below, which would otherwise wrap to a huge
    // limit.
    if (size < 4) return VL_ERR_RANGE;
    // Unlike the strings in files, this layout has a four-byte little-endian length and one byte
    // per character.
    const uint32_t length = GetLe(pSrc, 4);
    // The length is the file's word: it must fit behind itself and in an int32_t result.
    if (length > size - 4 || length > static_cast<uint32_t>(INT32_MAX) - 4) return VL_ERR_RANGE;
    *ppText = reinterpret_cast<const char*>(pSrc + 4);
    *pLength = length;
    // The bytes used, including the length itself: a text of 5 gives 9, and an empty text gives 4.
    return static_cast<int32_t>(length + 4);
}
