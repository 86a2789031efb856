// TLM collection. Divisions: record codec, files, memory images, manager
// callbacks. Loads decode every record into a local copy and check it (count
// within the slots, PRN 0 or the slot's own) before they replace the
// caller's collection.
#include "engine/aiding/tlm.h"

#include "engine/runtime/os/os_log.h"
#include "engine/runtime/status.h"

namespace {

// The buffer codec takes the byte order through a pointer, so the constant needs an address to
// hand over wherever little-endian is fixed.
constexpr uint32_t kLittleEndian = 1;
// StoreRecord raises the collection's valid flag from this many valid records on: after one stored
// word it is still 0, after the second it becomes 1.
constexpr uint8_t kMinValidForFlag = 2;
constexpr uint16_t kTenBitWeeks = 1024;
// One count byte and 33 records of 16 bytes make 529; with the 16-byte header in front that gives
// the 545 bytes of VL_TLM_FILE_SIZE.
constexpr uint32_t kBodySize = 1 + VL_AIDING_SLOT_COUNT * VL_TLM_RECORD_SIZE;

// pTimeFlag: the order of the three time fields (the file's, or always
// little-endian in a memory image).
uint32_t DecodeRecord(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, TlmData* pRecord, const uint32_t* pFlag,
                      const uint32_t* pTimeFlag)
{
    // The fields take 1 + 1 + 4 + 2 + 4 + 4 = 16 bytes. They go into a local record, so a buffer
    // that ends too early returns 0 and leaves the caller's record untouched.
    const uint32_t start = *pCursor;
    TlmData r{};
    r.prn = BufReadByte(pBuf, size, pCursor);
    r.state = BufReadByte(pBuf, size, pCursor);
    r.tlmWord = BufReadLongEx(pBuf, size, pCursor, pFlag);
    r.time.week = BufReadWordEx(pBuf, size, pCursor, pTimeFlag);
    r.time.seconds = BufReadLongEx(pBuf, size, pCursor, pTimeFlag);
    r.time.nanoseconds = BufReadLongEx(pBuf, size, pCursor, pTimeFlag);
    // One test after the last read covers all six fields; nothing read before it may be used until
    // it has passed.
    if (VlBufCursorIsOverrun(*pCursor, size)) return 0;
    r.time.week = VlAidingFullWeek(r.time.week, kTenBitWeeks);
    *pRecord = r;
    return *pCursor - start;
}

// Mirror of DecodeRecord: field order and widths must stay the same in both, or stored files no
// longer load. The week goes out as it is held, without reduction to ten bits.
uint32_t EncodeRecord(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, const TlmData* pRecord, const uint32_t* pFlag,
                      const uint32_t* pTimeFlag)
{
    const uint32_t start = *pCursor;
    BufWriteByte(pBuf, size, pCursor, pRecord->prn);
    BufWriteByte(pBuf, size, pCursor, pRecord->state);
    BufWriteLongEx(pBuf, size, pCursor, pRecord->tlmWord, pFlag);
    BufWriteWordEx(pBuf, size, pCursor, pRecord->time.week, pTimeFlag);
    BufWriteLongEx(pBuf, size, pCursor, pRecord->time.seconds, pTimeFlag);
    BufWriteLongEx(pBuf, size, pCursor, pRecord->time.nanoseconds, pTimeFlag);
    if (VlBufCursorIsOverrun(*pCursor, size)) return 0;
    return *pCursor - start;
}

// Both conditions are needed: VlAidingTlmIsValid empties a slot by zeroing the PRN alone, so state
// can still be 1 in an empty slot.
bool IsValidRecord(const TlmData& r)
{
    return r.prn != 0 && r.state == VL_TLM_STATE_VALID;
}

// Derives count from the records, which keeps it right when a valid record is overwritten by
// another for the same PRN. The valid flag is not touched here.
void Recount(VlAgpsTlmCollection* pColl)
{
    uint8_t count = 0;
    for (const TlmData& r : pColl->records) {
        if (IsValidRecord(r)) ++count;
    }
    pColl->count = count;
}

// Fills pOut as it goes, so after an error pOut is partly overwritten; callers pass a local copy
// and assign it only on success. The valid flag is not part of the body and keeps whatever pOut
// held.
int32_t DecodeBody(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, const uint32_t* pFlag,
                   const uint32_t* pTimeFlag, VlAgpsTlmCollection* pOut)
{
    pOut->count = BufReadByte(pBuf, size, pCursor);
    for (uint32_t i = 0; i < VL_AIDING_SLOT_COUNT; ++i) {
        if (DecodeRecord(pBuf, size, pCursor, &pOut->records[i], pFlag, pTimeFlag) == 0) {
            VlOsLogPrint(VL_OS_LOG_ERROR, "TLM: body truncated at slot %u", i);
            return VL_ERR_FAILED;
        }
        // Other code finds a satellite by its index, so a record in the wrong slot is refused:
        // slot 6 may hold PRN 7 or 0, nothing else.
        const uint8_t prn = pOut->records[i].prn;
        if (prn != 0 && prn != i + 1) {
            VlOsLogPrint(VL_OS_LOG_ERROR, "TLM: slot %u holds PRN %u", i, prn);
            return VL_ERR_RANGE;
        }
    }
    // The stored count is only checked against the 33 slots, not against the records; a caller
    // that wants it to match them runs Recount afterwards.
    if (pOut->count > VL_AIDING_SLOT_COUNT) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "TLM: count %u beyond the slots", pOut->count);
        return VL_ERR_RANGE;
    }
    return VL_OK;
}

// Writes the count as the collection holds it, then all slots, empty ones included, so the body
// has the same length for any content.
int32_t EncodeBody(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, const uint32_t* pFlag, const uint32_t* pTimeFlag,
                   const VlAgpsTlmCollection* pColl)
{
    if (BufWriteByte(pBuf, size, pCursor, pColl->count) == 0) return VL_ERR_FAILED;
    for (const TlmData& r : pColl->records) {
        if (EncodeRecord(pBuf, size, pCursor, &r, pFlag, pTimeFlag) == 0) return VL_ERR_FAILED;
    }
    return VL_OK;
}

// Stores one record in slot PRN - 1: 0, or -27 for a PRN outside 1..33.
int32_t StoreRecord(VlAgpsTlmCollection* pColl, const TlmData& record)
{
    // The range check must come before the index r.prn - 1 is used: PRN 0 would wrap below the
    // array and PRN 34 would land behind it.
    if (record.prn < 1 || record.prn > VL_TLM_MAX_PRN) return VL_ERR_AIDING_REFUSED;
    TlmData r = record;
    r.time.week = VlAidingFullWeek(r.time.week, kTenBitWeeks);
    pColl->records[r.prn - 1] = r;
    // Recount comes before the threshold test, which reads the new count. The flag is only ever
    // raised here; VlAidingTlmIsValid and VlTlmInvalidateSatellites can lower it.
    Recount(pColl);
    if (pColl->count >= kMinValidForFlag) pColl->valid = 1;
    return VL_OK;
}

// The IsRequired / IsExpired test: satellites of the mask whose record is
// missing, not valid, or older than the period.
uint32_t DueSatellites(const VlAgpsTlmCollection* pColl, const AgpsTime& now, uint32_t period, uint32_t mask)
{
    // Bit i of the mask and of the result stands for PRN i + 1, held in slot i. A 32-bit mask has
    // no bit for PRN 33, so that slot is not reported.
    uint32_t out = 0;
    for (uint32_t i = 0; i < VL_GPS_MAX_PRN; ++i) {
        const uint32_t bit = 1u << i;
        if ((mask & bit) == 0) continue;
        const TlmData& r = pColl->records[i];
        if (IsValidRecord(r)) {
            double age = 0.0;
            VlTimeDiffDouble(&now, &r.time, &age);
            // A record exactly at the period is not yet due: with period 900, an age of 900 s is
            // skipped and 901 s sets the bit. A record dated after now has a negative age and is
            // skipped too.
            if (!(age - static_cast<double>(period) > 0.0)) continue;
        }
        out |= bit;
    }
    return out;
}

}  // namespace

// ---- Files ----

int32_t VlAidingTlmLoad(VlAgpsTlmCollection* pColl, const char* path, VlAidingLoadFormat format)
{
    // The path is tested for null before its first character is read.
    if (pColl == nullptr || path == nullptr || path[0] == '\0' || format != VL_AIDING_FORMAT_VL_BINARY) {
        return VL_ERR_ARGUMENT;
    }
    return VlAidingTlmLoadVlBinary(pColl, path);
}

int32_t VlAidingTlmSave(const VlAgpsTlmCollection* pColl, const char* path, VlAidingLoadFormat format)
{
    if (pColl == nullptr || path == nullptr || format != VL_AIDING_FORMAT_VL_BINARY) return VL_ERR_ARGUMENT;
    return VlAidingTlmSaveVlBinary(pColl, path);
}

int32_t VlAidingTlmLoadVlBinary(VlAgpsTlmCollection* pColl, const char* path)
{
    if (pColl == nullptr || path == nullptr) return VL_ERR_ARGUMENT;
    VlBinaryDataFile file{};
    int32_t result = VlBinaryDataFileOpen(&file, path, VL_AGPS_TAG_TLM, VL_BINARY_MODE_READ);
    if (result < 0) return result;
    uint8_t body[kBodySize];
    // A short read is no error at this point: got becomes the size DecodeBody may use, and a
    // truncated file fails there at the first incomplete slot.
    const uint32_t got = VlFileRead(body, 1, kBodySize, file.file);
    VlBinaryDataFileClose(&file);
    // Starts from the caller's collection because the file carries no valid flag; a zeroed copy
    // would reset it. Count and records are all replaced by the decoded ones.
    VlAgpsTlmCollection local = *pColl;
    uint32_t cursor = 0;
    // In a file the time fields follow the header's byte order like the TLM word, so the same flag
    // is passed twice; the image loader passes a different one for the time.
    const uint32_t* pFlag = &file.header.littleEndian;
    result = DecodeBody(body, got, &cursor, pFlag, pFlag, &local);
    if (result < 0) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "TLM file %s refused (%d)", path, result);
        return result;
    }
    *pColl = local;
    return VL_OK;
}

int32_t VlAidingTlmSaveVlBinary(const VlAgpsTlmCollection* pColl, const char* path)
{
    if (pColl == nullptr || path == nullptr) return VL_ERR_ARGUMENT;
    uint8_t body[kBodySize];
    uint32_t cursor = 0;
    // The body is encoded before the file is opened for creation, so a failure here leaves the
    // file on disk alone.
    if (EncodeBody(body, kBodySize, &cursor, &kLittleEndian, &kLittleEndian, pColl) < 0) return VL_ERR_FAILED;
    VlBinaryDataFile file{};
    // Must agree with the kLittleEndian used for the body above, since a later load picks the byte
    // order from this header field.
    file.header.littleEndian = 1;
    const int32_t result = VlBinaryDataFileOpen(&file, path, VL_AGPS_TAG_TLM, VL_BINARY_MODE_CREATE);
    if (result < 0) return result;
    if (VlFileWrite(body, 1, kBodySize, file.file) != kBodySize) {
        VlBinaryDataFileDiscard(&file);
        return VL_ERR_FAILED;
    }
    // The result of closing is handed on, so a save counts as done only when the close succeeded
    // as well.
    return VlBinaryDataFileClose(&file);
}

int32_t TlmDataReadFromFileEx(VlFileHandle file, TlmData* pRecord, const VlBinaryDataFile* pData)
{
    if (file == nullptr || pRecord == nullptr || pData == nullptr) return 0;
    uint8_t buf[VL_TLM_RECORD_SIZE];
    const uint32_t got = VlFileRead(buf, 1, sizeof buf, file);
    uint32_t cursor = 0;
    const uint32_t* pFlag = &pData->header.littleEndian;
    // A short read makes DecodeRecord overrun got and return 0 with pRecord unchanged; otherwise
    // the result is 16. The PRN is not checked against any slot.
    return static_cast<int32_t>(DecodeRecord(buf, got, &cursor, pRecord, pFlag, pFlag));
}

int32_t TlmDataWriteToFileEx(VlFileHandle file, const TlmData* pRecord, const VlBinaryDataFile* pData)
{
    if (file == nullptr || pRecord == nullptr || pData == nullptr) return 0;
    uint8_t buf[VL_TLM_RECORD_SIZE];
    uint32_t cursor = 0;
    const uint32_t* pFlag = &pData->header.littleEndian;
    if (EncodeRecord(buf, sizeof buf, &cursor, pRecord, pFlag, pFlag) == 0) return 0;
    return VlFileWrite(buf, 1, sizeof buf, file) == sizeof buf ? static_cast<int32_t>(sizeof buf) : 0;
}

// Moves the struct itself, 20 bytes with padding, not the 16-byte coded record, so the two forms
// cannot be mixed in one file. The week is not expanded, and a short read returns the smaller byte
// count with the record partly overwritten.
int32_t TlmDataReadFromFile(VlFileHandle file, TlmData* pRecord)
{
    if (file == nullptr || pRecord == nullptr) return 0;
    return static_cast<int32_t>(VlFileRead(pRecord, 1, sizeof *pRecord, file));
}

int32_t TlmDataWriteToFile(VlFileHandle file, const TlmData* pRecord)
{
    if (file == nullptr || pRecord == nullptr) return 0;
    return static_cast<int32_t>(VlFileWrite(pRecord, 1, sizeof *pRecord, file));
}

// ---- Memory images ----

int32_t VlAidingTlmLoadVlBinaryFromBuf(VlAgpsTlmCollection* pColl, const uint8_t* pImage, uint32_t size)
{
    if (pColl == nullptr || pImage == nullptr) return VL_ERR_ARGUMENT;
    VlBinaryDataFile header{};
    uint32_t cursor = 0;
    int32_t result = VlBinaryBufHeaderRead(&header, pImage, size, &cursor);
    if (result < 0) return result;
    // Unlike the file load, this starts from zeros, so the valid flag is 0 after a successful load
    // whatever it was before.
    VlAgpsTlmCollection local{};
    result = DecodeBody(pImage, size, &cursor, &header.header.littleEndian, &kLittleEndian, &local);
    if (result < 0) return result;
    // The image's own count is replaced by the number of valid records found; it still had to pass
    // the range check in DecodeBody.
    Recount(&local);
    *pColl = local;
    return VL_OK;
}

int32_t VlAidingTlmSaveVlBinaryToBuf(const VlAgpsTlmCollection* pColl, uint8_t* pBuffer, uint32_t* pLength)
{
    if (pColl == nullptr || pBuffer == nullptr || pLength == nullptr) return VL_ERR_ARGUMENT;
    // The size is taken before the length is zeroed. From then on an error return reports 0 bytes,
    // and only a complete image sets the length, 16 + 529 = 545.
    const uint32_t size = *pLength == 0 ? VL_TLM_FILE_SIZE : *pLength;
    *pLength = 0;
    VlBinaryDataFile header{};
    header.header.littleEndian = 1;
    uint32_t cursor = 0;
    const int32_t result = VlBinaryBufHeaderWrite(&header, pBuffer, size, VL_AGPS_TAG_TLM, &cursor);
    if (result < 0) return result;
    if (EncodeBody(pBuffer, size, &cursor, &header.header.littleEndian, &kLittleEndian, pColl) < 0) {
        return VL_ERR_FAILED;
    }
    *pLength = cursor;
    return VL_OK;
}

// pFlag orders the TLM word only; the time fields are read little-endian whatever it says, as in
// the whole image. The cursor moves on by 16, so consecutive calls walk through a run of records.
int32_t TLMDataReadFromBufEx(const uint8_t* pBuf, uint32_t size, uint32_t* pCursor, TlmData* pRecord,
                             const uint32_t* pFlag)
{
    if (pBuf == nullptr || pCursor == nullptr || pRecord == nullptr || pFlag == nullptr) return 0;
    return static_cast<int32_t>(DecodeRecord(pBuf, size, pCursor, pRecord, pFlag, &kLittleEndian));
}

int32_t TLMDataWriteToBufEx(uint8_t* pBuf, uint32_t size, uint32_t* pCursor, const TlmData* pRecord,
                            const uint32_t* pFlag)
{
    if (pBuf == nullptr || pCursor == nullptr || pRecord == nullptr || pFlag == nullptr) return 0;
    return static_cast<int32_t>(EncodeRecord(pBuf, size, pCursor, pRecord, pFlag, &kLittleEndian));
}

// ---- Manager callbacks ----

int32_t VlAidingTlmGetTime(void* pData, AgpsTime* pTime)
{
    if (pData == nullptr || pTime == nullptr) return VL_ERR_ARGUMENT;
    return VlTimeZERO(pTime);
}

// Kind 1 merges a whole collection, kind 2 stores a single record. The caller's time and the
// expiration period are not used, since each record brings its own time.
int32_t VlAidingTlmSet(void* pData, uint8_t kind, const void* pSource, const AgpsTime*, uint32_t, uint8_t* pChanged)
{
    if (pData == nullptr || pSource == nullptr || pChanged == nullptr) return VL_ERR_ARGUMENT;
    auto* pColl = static_cast<VlAgpsTlmCollection*>(pData);
    *pChanged = 0;
    if (kind == 1) {
        const auto* pSrc = static_cast<const VlAgpsTlmCollection*>(pSource);
        uint32_t stored = 0;
        // Records go to the slot of their PRN, not to their place in the source, and the source's
        // count and valid flag are ignored. Unusable PRNs are skipped; the call is refused only
        // when nothing could be stored. Satellites absent from the source keep their old record.
        for (const TlmData& r : pSrc->records) {
            if (r.prn != 0 && StoreRecord(pColl, r) == VL_OK) ++stored;
        }
        if (stored == 0) return VL_ERR_AIDING_REFUSED;
        *pChanged = 1;
        return VL_OK;
    }
    if (kind == 2) {
        const int32_t result = StoreRecord(pColl, *static_cast<const TlmData*>(pSource));
        if (result == VL_OK) *pChanged = 1;
        return result;
    }
    return VL_ERR_NOT_SUPPORTED;
}

int32_t VlAidingTlmClear(void* pData, uint32_t satelliteMask)
{
    if (pData == nullptr) return VL_ERR_ARGUMENT;
    auto* pColl = static_cast<VlAgpsTlmCollection*>(pData);
    // Only the chosen satellites: the others' words are still good.
    for (uint32_t i = 0; i < VL_GPS_MAX_PRN; ++i) {
        if ((satelliteMask & (1u << i)) == 0) continue;
        // Zeroing PRN and state is enough to make the slot empty for IsValidRecord; the old word
        // and time stay behind and must not be read without that test.
        pColl->records[i].prn = 0;
        pColl->records[i].state = 0;
    }
    Recount(pColl);
    return VL_OK;
}

int32_t VlAidingTlmIsRequired(void* pData, const AgpsTime* pNow, uint32_t updatePeriod, uint32_t satelliteMask,
                              uint32_t* pRequired)
{
    if (pData == nullptr || pNow == nullptr || pRequired == nullptr) return VL_ERR_ARGUMENT;
    *pRequired = DueSatellites(static_cast<const VlAgpsTlmCollection*>(pData), *pNow, updatePeriod, satelliteMask);
    return VL_OK;
}

int32_t VlAidingTlmIsExpired(void* pData, const AgpsTime* pNow, uint32_t expirationPeriod, uint32_t satelliteMask,
                             uint32_t* pExpired)
{
    if (pData == nullptr || pNow == nullptr || pExpired == nullptr) return VL_ERR_ARGUMENT;
    *pExpired = DueSatellites(static_cast<const VlAgpsTlmCollection*>(pData), *pNow, expirationPeriod, satelliteMask);
    return VL_OK;
}

// This check changes the collection: each record that fails gets PRN 0, so a later call with a
// longer period cannot bring it back.
int32_t VlAidingTlmIsValid(VlAgpsTlmCollection* pColl, const AgpsTime* pNow, uint32_t period, uint8_t* pValid)
{
    if (pColl == nullptr || pNow == nullptr || pValid == nullptr) return VL_ERR_ARGUMENT;
    uint32_t counted = 0;
    for (TlmData& r : pColl->records) {
        double age = 0.0;
        VlTimeDiffDouble(pNow, &r.time, &age);
        if (r.prn >= 1 && r.prn <= VL_TLM_MAX_PRN && r.state == VL_TLM_STATE_VALID &&
            !(age > static_cast<double>(period))) {
            ++counted;
        } else {
            r.prn = 0;
        }
    }
    // One surviving record is enough for the flag here, while StoreRecord asks for two. Both the
    // flag and pValid are written before the -20 return too.
    pColl->valid = counted > 0 ? 1 : 0;
    *pValid = pColl->valid;
    return counted > 0 ? VL_OK : VL_ERR_TLM_NONE_VALID;
}

int32_t VlTlmInvalidateSatellites(VlAgpsTlmCollection* pColl)
{
    if (pColl == nullptr) return VL_ERR_ARGUMENT;
    // PRNs, words and times stay in place; state 0 alone makes IsValidRecord reject them, so every
    // satellite asked for is due again.
    for (TlmData& r : pColl->records) r.state = 0;
    pColl->count = 0;
    pColl->valid = 0;
    return VL_OK;
}
