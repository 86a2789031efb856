// Terrain height database. Divisions: helpers (indices, ring, file reads),
// opening and destroying, tile load, prefetch, query, maintenance load.
// Every offset read from the file is added in 64 bits and checked against the
// file's size (and the 31 bits a seek takes) before the file is positioned.
#include "engine/aiding/height_database.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "engine/aiding/height_tile.h"
#include "engine/runtime/binary_data.h"
#include "engine/runtime/context.h"
#include "engine/runtime/memory.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/status.h"
#include "engine/runtime/system.h"

namespace {

constexpr const char* kOwner = "HeightDB";
constexpr double kArcSecondsPerDegree = 3600.0;
constexpr double kPendingEmpty = 1e-9;      // degrees: a pending entry at (0, 0) is empty
constexpr uint32_t kSeekMax = 0x7FFFFFFFu;  // the binary data file seeks with a signed 32-bit offset

// ---- Helpers ----

// The low 8 bits of floor(value), for any finite value (a plain cast of a
// huge double is undefined).
bool ToIndex8(double value, uint8_t* pIndex)
{
    // Floors first and reduces modulo 256 as a double, so only values from 0 to 255 reach the
    // cast. 258.7 becomes 2; -0.5 floors to -1, fmod keeps -1 and adding 256 gives 255. Infinity
    // and NaN are refused and leave the index unwritten.
    double whole = 0.0;
    VlMathFloor(value, &whole);
    if (!std::isfinite(whole)) return false;
    double low = std::fmod(whole, 256.0);
    if (low < 0.0) low += 256.0;
    *pIndex = static_cast<uint8_t>(static_cast<int32_t>(low) & 0xFF);
    return true;
}

bool SameTile(const VlHeightMissingTile& a, const VlHeightIndices& b)
{
    return a.sectorLat == b.sectorLat && a.sectorLon == b.sectorLon && a.tileLat == b.tileLat && a.tileLon == b.tileLon;
}

// Tells whether a lookup or load of this tile has failed lately, which lets a query answer without
// opening the file. The cell indices play no part: the tile is missing as a whole.
bool InMissingRing(const VlHeightDatabase* pDb, const VlHeightIndices& idx)
{
    for (const VlHeightMissingTile& m : pDb->missing) {
        if (SameTile(m, idx)) return true;
    }
    return false;
}

// Overwrites the oldest entry once the ring has gone round. A failed tile is therefore forgotten
// after VL_HEIGHT_MISSING_RING further entries, and the next query for it looks in the file again.
void AddToMissingRing(VlHeightDatabase* pDb, uint8_t sectorLat, uint8_t sectorLon, uint8_t tileLat, uint8_t tileLon)
{
    pDb->missing[pDb->missingNext] = {sectorLat, sectorLon, tileLat, tileLon};
    pDb->missingNext = static_cast<uint16_t>((pDb->missingNext + 1) % VL_HEIGHT_MISSING_RING);
}

// The ring starts with entries that match no tile: sector 255/255 with tile
// 255/255 would need a database of 256 tiles per sector.
void ClearMissingRing(VlHeightDatabase* pDb)
{
    for (VlHeightMissingTile& m : pDb->missing) m = {0xFF, 0xFF, 0xFF, 0xFF};
    pDb->missingNext = 0;
}

// Slot holding this sector's tile, or -1.
int32_t CachedSlot(const VlHeightDatabase* pDb, uint8_t sectorLat, uint8_t sectorLon, uint8_t tileLat, uint8_t tileLon)
{
    for (uint32_t i = 0; i < VL_HEIGHT_SLOTS; ++i) {
        const VlHeightTileSlot& s = pDb->slots[i];
        // A slot counts only while holdsTile is set: FindTileFromSector clears it before reusing
        // the slot, when entry and pSector still name the old tile. pSector points into
        // pRootIndex, which stays in place until FreeAll.
        if (s.holdsTile != 0 && s.pSector != nullptr && s.pSector->latIndex == sectorLat &&
            s.pSector->lonIndex == sectorLon && s.entry.latIndex == tileLat && s.entry.lonIndex == tileLon) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// Positions the file at base + offset when that lies inside the file.
int32_t SeekInside(VlHeightDatabase* pDb, VlBinaryDataFile* pFile, uint64_t base, uint64_t offset, uint64_t needed)
{
    // Both parts are 64 bits wide, so a large offset cannot wrap back into the file: 0x1000 +
    // 0xFFFFF800 is 0x100000800 and refused, where 32 bits would give 0x800. needed is the number
    // of bytes that must follow the position.
    const uint64_t at = base + offset;
    if (at > kSeekMax || at + needed > pDb->fileSize) return VL_ERR_RANGE;
    return VlBinaryDataFileSeek(pFile, static_cast<int32_t>(at), VLFILE_SEEK_START);
}

// Root index and tile lists share this 8-byte layout: latitude byte, longitude byte, a 16-bit word
// and a 32-bit long. Only the meaning of the last two differs, tile count and list offset for a
// sector, flags and value for a tile. The first failing read ends the entry.
int32_t ReadEntry(VlBinaryDataFile* pFile, uint8_t* pLat, uint8_t* pLon, uint16_t* pWord, uint32_t* pLong)
{
    int32_t r = VlBinaryDataFileReadByte(pFile, pLat);
    if (r == VL_OK) r = VlBinaryDataFileReadByte(pFile, pLon);
    if (r == VL_OK) r = VlBinaryDataFileReadWord(pFile, pWord);
    if (r == VL_OK) r = VlBinaryDataFileReadLong(pFile, pLong);
    return r;
}

// Also takes a half-built database: VlHeightDatabaseCreate calls it after a failed opening step,
// so each part is freed only if it exists. The lock goes too, so no caller may hold it or still be
// waiting for it.
void FreeAll(VlHeightDatabase* pDb)
{
    if (pDb->pRootIndex != nullptr) VlMemoryFreeEx(&pDb->pRootIndex, __FILE__, __LINE__);
    if (pDb->pCookieData != nullptr) VlMemoryFreeEx(&pDb->pCookieData, __FILE__, __LINE__);
    if (pDb->pCookies != nullptr) VlMemoryFreeEx(&pDb->pCookies, __FILE__, __LINE__);
    for (VlHeightTileSlot& s : pDb->slots) {
        if (s.pGrid != nullptr) VlMemoryFreeEx(&s.pGrid, __FILE__, __LINE__);
    }
    if (pDb->ppJpegRows != nullptr) VlJpegFreeArray(&pDb->ppJpegRows);
    if (pDb->pJpegBuffer != nullptr) VlMemoryFreeEx(&pDb->pJpegBuffer, __FILE__, __LINE__);
    if (pDb->lock != nullptr) VlLockDestroy(&pDb->lock);
    // Works on this function's copy of the pointer. VlHeightDatabaseDestroy nulls the caller's
    // pointer itself, and VlHeightDatabaseCreate has not handed one out yet when it comes here.
    VlMemoryFreeEx(&pDb, __FILE__, __LINE__);
}

// ---- Opening ----

int32_t ReadGeometry(VlHeightDatabase* pDb, VlBinaryDataFile* pFile)
{
    // The reads follow the file's field order, longitude before latitude in each pair. They end at
    // the cookie count, which ReadCookies takes from the current position, so nothing may move the
    // file between the two calls.
    int32_t r = VlBinaryDataFileReadByte(pFile, &pDb->tilesLon);
    if (r == VL_OK) r = VlBinaryDataFileReadByte(pFile, &pDb->tilesLat);
    if (r == VL_OK) r = VlBinaryDataFileReadWord(pFile, &pDb->cellsLon);
    if (r == VL_OK) r = VlBinaryDataFileReadWord(pFile, &pDb->cellsLat);
    if (r == VL_OK) r = VlBinaryDataFileReadByte(pFile, &pDb->arcLon);
    if (r == VL_OK) r = VlBinaryDataFileReadByte(pFile, &pDb->arcLat);
    if (r == VL_OK) r = VlBinaryDataFileReadLong(pFile, &pDb->rootOffset);
    if (r == VL_OK) r = VlBinaryDataFileReadLong(pFile, &pDb->tileListBase);
    if (r == VL_OK) r = VlBinaryDataFileReadLong(pFile, &pDb->tileDataBase);
    if (r != VL_OK) return r;
    // Zero sizes would divide by zero; tiles wider than 256 cells cannot be
    // addressed with 8-bit cell indices.
    if (pDb->tilesLon == 0 || pDb->tilesLat == 0 || pDb->arcLon == 0 || pDb->arcLat == 0 || pDb->cellsLon == 0 ||
        pDb->cellsLat == 0 || pDb->cellsLon > VL_HEIGHT_CELLS_MAX || pDb->cellsLat > VL_HEIGHT_CELLS_MAX) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "height database %s: bad geometry", pDb->path);
        return VL_ERR_RANGE;
    }
    // Bounds the three bases here; the offsets added to them later come from index entries and are
    // checked one by one in SeekInside.
    if (pDb->rootOffset > pDb->fileSize || pDb->tileListBase > pDb->fileSize || pDb->tileDataBase > pDb->fileSize ||
        pDb->fileSize > kSeekMax) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "height database %s: offsets beyond the file", pDb->path);
        return VL_ERR_RANGE;
    }
    return VL_OK;
}

// Reads the count, then all the sizes, then the cookie bytes, which lie one after the other in the
// same order. On failure the tables made so far stay attached to pDb for FreeAll to release.
int32_t ReadCookies(VlHeightDatabase* pDb, VlBinaryDataFile* pFile)
{
    int32_t r = VlBinaryDataFileReadWord(pFile, &pDb->cookieCount);
    if (r != VL_OK) return r;
    // The allocator refuses an empty table: a file without cookies fails with -1.
    r = VlMemoryAllocateEx(&pDb->pCookies, pDb->cookieCount * static_cast<uint32_t>(sizeof(VlHeightCookie)), kOwner,
                           "Cookies", __FILE__, __LINE__);
    if (r < 0) return r;
    uint64_t total = 0;
    for (uint32_t i = 0; i < pDb->cookieCount; ++i) {
        r = VlBinaryDataFileReadWord(pFile, &pDb->pCookies[i].size);
        if (r != VL_OK) return r;
        total += pDb->pCookies[i].size;
    }
    // Every cookie byte must be in the file: no block larger than the file.
    if (VL_HEIGHT_COOKIES_OFFSET + 2ull * pDb->cookieCount + total > pDb->fileSize) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "height database %s: cookies beyond the file", pDb->path);
        return VL_ERR_RANGE;
    }
    r = VlMemoryAllocateEx(&pDb->pCookieData, static_cast<uint32_t>(total), kOwner, "CookiesData", __FILE__, __LINE__);
    if (r < 0) return r;
    uint32_t at = 0;
    for (uint32_t i = 0; i < pDb->cookieCount; ++i) {
        VlHeightCookie& c = pDb->pCookies[i];
        // Each cookie points into the one shared block and owns nothing. Sizes 600 and 20 give
        // pointers at 0 and 600 in a block of 620 bytes.
        c.pData = pDb->pCookieData + at;
        if (VlFileRead(pDb->pCookieData + at, 1, c.size, pFile->file) != c.size) return VL_ERR_BINARY_TRANSFER;
        at += c.size;
    }
    return VL_OK;
}

// Loads the whole sector list into memory, where it stays for the life of the database, because
// tile slots and pCurrentSector keep pointers into it. The entries are taken in file order;
// FindSectorIndex depends on that order being ascending.
int32_t ReadRootIndex(VlHeightDatabase* pDb, VlBinaryDataFile* pFile)
{
    int32_t r = SeekInside(pDb, pFile, pDb->rootOffset, 0, 2);
    if (r == VL_OK) r = VlBinaryDataFileReadWord(pFile, &pDb->sectorCount);
    if (r != VL_OK) return r;
    if (pDb->rootOffset + 2ull + static_cast<uint64_t>(pDb->sectorCount) * VL_HEIGHT_ENTRY_SIZE > pDb->fileSize) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "height database %s: root index beyond the file", pDb->path);
        return VL_ERR_RANGE;
    }
    // As with the cookies, the allocator refuses an empty index: -1.
    r = VlMemoryAllocateEx(&pDb->pRootIndex, pDb->sectorCount * static_cast<uint32_t>(sizeof(VlHeightDatabaseSector)),
                           kOwner, "RootIndex", __FILE__, __LINE__);
    if (r < 0) return r;
    for (uint32_t i = 0; i < pDb->sectorCount && r == VL_OK; ++i) {
        VlHeightDatabaseSector& s = pDb->pRootIndex[i];
        r = ReadEntry(pFile, &s.latIndex, &s.lonIndex, &s.tileCount, &s.tileListOffset);
    }
    return r;
}

// Turns the geometry into degrees. With 30 arc seconds per cell, 120 cells per tile and 10 tiles
// per sector, a cell is 1/120 degree, a tile 1 degree and a sector 10 degrees. The thresholds are
// cell indices: 0.8 of 120 cells gives 96. ReadGeometry must have accepted the values first, since
// VlHeightDatabaseIndices divides by these sizes.
void ComputeSizes(VlHeightDatabase* pDb)
{
    pDb->cellLat = pDb->arcLat / kArcSecondsPerDegree;
    pDb->tileLat = pDb->cellLat * pDb->cellsLat;
    pDb->sectorLat = pDb->tileLat * pDb->tilesLat;
    pDb->cellLon = pDb->arcLon / kArcSecondsPerDegree;
    pDb->tileLon = pDb->cellLon * pDb->cellsLon;
    pDb->sectorLon = pDb->tileLon * pDb->tilesLon;
    // At most 256 cells: 0.8 * 256 still fits a byte.
    pDb->thresholdLon20 = static_cast<uint8_t>(VL_HEIGHT_PREFETCH_LOW * pDb->cellsLon);
    pDb->thresholdLon80 = static_cast<uint8_t>(VL_HEIGHT_PREFETCH_HIGH * pDb->cellsLon);
    pDb->thresholdLat20 = static_cast<uint8_t>(VL_HEIGHT_PREFETCH_LOW * pDb->cellsLat);
    pDb->thresholdLat80 = static_cast<uint8_t>(VL_HEIGHT_PREFETCH_HIGH * pDb->cellsLat);
}

// ---- Tile load ----

// Finds the tile's entry in the sector's sorted list.
int32_t FindEntry(VlHeightDatabase* pDb, VlBinaryDataFile* pFile, const VlHeightDatabaseSector* pSector,
                  uint8_t tileLat, uint8_t tileLon, VlHeightTileEntry* pEntry)
{
    const uint64_t listBytes = static_cast<uint64_t>(pSector->tileCount) * VL_HEIGHT_ENTRY_SIZE;
    int32_t r = SeekInside(pDb, pFile, pDb->tileListBase, pSector->tileListOffset, listBytes);
    if (r != VL_OK) return r;
    // Latitude in the high byte makes one number that sorts like the list: tile 5/7 is 0x0507 and
    // comes before 6/0, 0x0600. Reading can stop at the first larger key.
    const uint32_t wanted = (static_cast<uint32_t>(tileLat) << 8) | tileLon;
    for (uint32_t i = 0; i < pSector->tileCount; ++i) {
        VlHeightTileEntry e{};
        r = ReadEntry(pFile, &e.latIndex, &e.lonIndex, &e.flags, &e.value);
        if (r != VL_OK) return r;
        const uint32_t key = (static_cast<uint32_t>(e.latIndex) << 8) | e.lonIndex;
        if (key == wanted) {
            *pEntry = e;
            return VL_OK;
        }
        if (key > wanted) break;  // sorted: it is not there
    }
    return VL_ERR_NOT_FOUND;
}

// Fills unused slots in order first. After that it goes round from the last filled slot, passing
// over that one and the slot of the current query, so a prefetch does not evict the tile in use.
// The loop ends only if VL_HEIGHT_SLOTS_FILLED_MAX is at least 3.
uint16_t ChooseSlot(const VlHeightDatabase* pDb)
{
    if (pDb->filledSlots < VL_HEIGHT_SLOTS_FILLED_MAX) return pDb->filledSlots;
    uint16_t k = pDb->lastFilledSlot;
    do {
        k = static_cast<uint16_t>((k + 1) % VL_HEIGHT_SLOTS_FILLED_MAX);
    } while (k == pDb->currentSlot || k == pDb->lastFilledSlot);
    return k;
}

// Keeps a grid that is large enough and replaces one that is too small. On a grid of 120 x 120
// cells a raw tile needs 28800 bytes and a JPEG tile 14400, so a slot grows when a raw tile
// follows a JPEG one and keeps its size the other way round. Clearing removes the previous tile's
// heights.
int32_t EnsureGrid(VlHeightTileSlot* pSlot, uint32_t bytes)
{
    if (pSlot->pGrid != nullptr && pSlot->gridCapacity < bytes) {
        VlMemoryFreeEx(&pSlot->pGrid, __FILE__, __LINE__);
        pSlot->gridCapacity = 0;
    }
    if (pSlot->pGrid == nullptr) {
        const int32_t r = VlMemoryAllocateEx(&pSlot->pGrid, bytes, kOwner, "TileData", __FILE__, __LINE__);
        if (r < 0) return r;
        pSlot->gridCapacity = bytes;
    }
    VlMemoryClear(pSlot->pGrid, bytes);
    return VL_OK;
}

// Reads two elements of cellCount bytes each, which together make 2 bytes per cell. For 14400
// cells a result of 0 means that not even the first 14400 bytes were there, and the tile is
// refused.
int32_t LoadRaw(VlBinaryDataFile* pFile, VlHeightTileSlot* pSlot)
{
    // Two halves: a tile cut short in its second half keeps zeros there.
    if (VlFileRead(pSlot->pGrid, pSlot->cellCount, 2, pFile->file) == 0) return VL_ERR_NOT_FOUND;
    pSlot->scale = 0;
    pSlot->offset = 0;
    return VL_OK;
}

// Rebuilds a whole JPEG stream in pJpegBuffer, the cookie in front and the tile's own bytes behind
// it, then decodes it into the slot's grid. In the file the tile starts with scale and offset,
// which are not part of the stream and must be read before it.
int32_t LoadJpeg(VlHeightDatabase* pDb, VlBinaryDataFile* pFile, VlHeightTileSlot* pSlot, const VlHeightCookie& cookie)
{
    const uint32_t cells = pSlot->cellCount;
    if (cookie.size > cells) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "height database %s: cookie of %u bytes beyond the stream buffer", pDb->path,
                     cookie.size);
        return VL_ERR_RANGE;
    }
    int32_t r = VL_OK;
    // One buffer serves all tiles of the database: it is made for the first JPEG tile and kept, as
    // the cell count comes from the geometry and does not change.
    if (pDb->pJpegBuffer == nullptr) {
        r = VlMemoryAllocateEx(&pDb->pJpegBuffer, cells, kOwner, "jpegBuff", __FILE__, __LINE__);
        if (r < 0) return r;
    }
    VlMemoryClear(pDb->pJpegBuffer, cells);
    VlMemoryCopy(pDb->pJpegBuffer, cookie.pData, cookie.size);
    r = VlBinaryDataFileReadWord(pFile, &pSlot->scale);
    if (r == VL_OK) r = VlBinaryDataFileReadWord(pFile, &pSlot->offset);
    if (r != VL_OK) return r;
    uint32_t length = cookie.size;
    // Stops at the JPEG end marker FF D9, at a short read or when the buffer is full. The bound
    // leaves room for both bytes: with 14400 cells and a cookie of 600 bytes, at most 13800 bytes
    // are read.
    while (length + 2 <= cells) {
        if (VlFileRead(pDb->pJpegBuffer + length, 1, 2, pFile->file) != 2) break;
        length += 2;
        if (pDb->pJpegBuffer[length - 2] == 0xFF && pDb->pJpegBuffer[length - 1] == 0xD9) break;
    }
    // The frame must be the tile's grid, columns the longitude cells and rows
    // the latitude cells: another shape of the same area would put every
    // cell's height elsewhere.
    uint32_t frameWidth = 0;
    uint32_t frameHeight = 0;
    // A stream whose frame size cannot be read is not refused here; the decoder's result and the
    // count of written cells decide about it.
    if (VlJpegFrameSize(pDb->pJpegBuffer, length, &frameWidth, &frameHeight) == VL_OK &&
        (frameWidth != pDb->cellsLon || frameHeight != pDb->cellsLat)) {
        VlOsLogPrint(VL_OS_LOG_WARN, "height database %s: JPEG tile of %u x %u samples for a grid of %u x %u",
                     pDb->path, frameWidth, frameHeight, static_cast<uint32_t>(pDb->cellsLon),
                     static_cast<uint32_t>(pDb->cellsLat));
        return VL_ERR_NOT_FOUND;
    }
    // Row buffers are also made once and shared. Their width is the grid's, which fits each later
    // tile because other frame widths were turned away above.
    if (pDb->ppJpegRows == nullptr) {
        r = VlJpegAllocArray(pDb->cellsLon, VL_HEIGHT_JPEG_ROWS, &pDb->ppJpegRows);
        if (r < 0) return r;
    }
    uint32_t written = 0;
    r = VlJpegDecompressFromBuff(pDb->pJpegBuffer, length, pSlot->pGrid, cells, pDb->ppJpegRows, &written);
    if (r < 0) return r;
    // A stream that gave less than the whole grid is no tile: its missing
    // rows would answer the offset as if it were the terrain.
    if (written != cells) {
        VlOsLogPrint(VL_OS_LOG_WARN, "height database %s: JPEG tile decoded %u of %u cells", pDb->path, written, cells);
        return VL_ERR_NOT_FOUND;
    }
    return VL_OK;
}

// Picks the decoder by the tile's cookie, prepares the grid and positions the file at the tile's
// data. Only tiles without the constant flag come here. On an error the slot may be partly
// changed, which is why FindTileFromSector marks it empty beforehand.
int32_t LoadTileData(VlHeightDatabase* pDb, VlBinaryDataFile* pFile, VlHeightTileSlot* pSlot,
                     const VlHeightTileEntry& entry)
{
    const uint32_t cookieIndex = entry.flags >> VL_HEIGHT_FLAG_COOKIE_SHIFT;
    // The index comes from the file, so it is checked before use, and the kind needs two cookie
    // bytes.
    if (cookieIndex >= pDb->cookieCount || pDb->pCookies[cookieIndex].size < 2) return VL_ERR_NOT_FOUND;
    const VlHeightCookie& cookie = pDb->pCookies[cookieIndex];
    // High byte first, whatever the machine's order: bytes 0x12 0x34 give 0x1234.
    const uint16_t kind = static_cast<uint16_t>((cookie.pData[0] << 8) | cookie.pData[1]);
    if (kind == VL_HEIGHT_TILE_NO_DATA) return VL_ERR_ARGUMENT;
    if (kind != VL_HEIGHT_TILE_JPEG && kind != VL_HEIGHT_TILE_RAW) return VL_ERR_NOT_FOUND;
    pSlot->cellsLat = pDb->cellsLat;
    pSlot->cellsLon = pDb->cellsLon;
    pSlot->cellCount = static_cast<uint32_t>(pDb->cellsLat) * pDb->cellsLon;  // at most 65536
    const uint32_t bytes = kind == VL_HEIGHT_TILE_RAW ? 2 * pSlot->cellCount : pSlot->cellCount;
    int32_t r = EnsureGrid(pSlot, bytes);
    if (r < 0) return r;
    // At least the first byte pair must be in the file; reads stop at its end.
    r = SeekInside(pDb, pFile, pDb->tileDataBase, entry.value, 2);
    if (r != VL_OK) return r;
    pSlot->kind = kind;
    return kind == VL_HEIGHT_TILE_RAW ? LoadRaw(pFile, pSlot) : LoadJpeg(pDb, pFile, pSlot, cookie);
}

// ---- Prefetch ----

void ZoneOf(uint8_t index, uint8_t low, uint8_t high, uint32_t highCode, int32_t* pDirection, uint32_t* pCode)
{
    // Latitude is called with highCode 2 and yields 0, 1 or 2; longitude with 6 yields 0, 3 or 6.
    // Their sum is then different for each of the nine zones of a tile. An index equal to a
    // threshold still belongs to the middle.
    if (index < low) {
        *pDirection = -1;
        *pCode = 0;
    } else if (index > high) {
        *pDirection = 1;
        *pCode = highCode;
    } else {
        *pDirection = 0;
        *pCode = highCode / 2;
    }
}

// ---- Query ----

int32_t Answer(const VlHeightTileSlot& slot, uint8_t cellLat, uint8_t cellLon, int16_t* pHeight, int16_t* pQuality)
{
    const bool constant = (slot.entry.flags & VL_HEIGHT_FLAG_CONSTANT) != 0;
    const int16_t quality = static_cast<int16_t>((slot.entry.flags >> VL_HEIGHT_FLAG_QUALITY_SHIFT) & 0xFF);
    int16_t height = VL_HEIGHT_UNKNOWN;
    // A constant tile has one height for all its cells, in the low 16 bits of the entry's value:
    // 0xFFFF reads as -1. This case comes first because such a slot has no grid of its own, and
    // may still carry the grid and sizes of an earlier tile.
    if (constant) {
        height = static_cast<int16_t>(slot.entry.value & 0xFFFF);
    } else if (cellLat >= slot.cellsLat || cellLon >= slot.cellsLon) {
        return VL_ERR_NOT_FOUND;
    } else if (slot.kind == VL_HEIGHT_TILE_RAW) {
        // Raw grids run along latitude first. In a grid of 120 x 120, cell latitude 60 and
        // longitude 10 is element 10 * 120 + 60 = 1260, at byte 2520.
        const uint32_t element = static_cast<uint32_t>(cellLon) * slot.cellsLat + cellLat;
        memcpy(&height, slot.pGrid + 2 * element, 2);  // this machine's order, as stored
    } else if (slot.kind == VL_HEIGHT_TILE_JPEG) {
        // JPEG grids are stored by rows of longitude instead: the same cell is sample 60 * 120 +
        // 10 = 7210. With scale 10, sample 200 and offset 65436 the sum 67436 wraps to 1900, so an
        // offset above 32767 acts as a negative one, here -100.
        const uint8_t sample = slot.pGrid[static_cast<uint32_t>(cellLat) * slot.cellsLon + cellLon];
        height = static_cast<int16_t>(static_cast<uint16_t>(slot.scale * sample + slot.offset));  // 16-bit arithmetic
    }
    *pHeight = height;
    *pQuality = height == VL_HEIGHT_UNKNOWN ? VL_HEIGHT_QUALITY_UNKNOWN : quality;
    return VL_OK;
}

// Passes the "AGPS" context record to the callback, or null when there is none. A failing callback
// is only logged, so the height already found still reaches the caller.
void TellLoading(VlHeightDatabase* pDb, VlHeightLoadingNotify notify)
{
    if (notify == nullptr) return;
    void* pRecord = nullptr;
    if (VlContextGet("AGPS", &pRecord) < 0) pRecord = nullptr;
    const int32_t r = notify(pRecord);
    if (r < 0) VlOsLogPrint(VL_OS_LOG_WARN, "height database %s: tile loading not scheduled (%d)", pDb->path, r);
}

// The caller holds the lock. Memory is tried before the file: the missing ring, the current
// sector, the cached slots, and last FindTileFromSector. The outputs are written only together
// with VL_OK.
int32_t QueryLocked(VlHeightDatabase* pDb, const VlHeightPosition* pPos, int16_t* pHeight, int16_t* pQuality)
{
    VlHeightIndices idx{};
    int32_t r = VlHeightDatabaseIndices(pDb, pPos->latitude, pPos->longitude, &idx);
    if (r != VL_OK) return r;
    if (InMissingRing(pDb, idx)) {
        // Prefetch goes on over a missing tile too, so the neighbours can be ready when the
        // position leaves the gap.
        if (pDb->loading == 0) UpdateLoadingKeyList(pDb, pPos, idx.cellLat, idx.cellLon);
        return VL_ERR_NOT_FOUND;
    }
    const VlHeightDatabaseSector* pSector = pDb->pCurrentSector;
    if (pSector == nullptr || pSector->latIndex != idx.sectorLat || pSector->lonIndex != idx.sectorLon) {
        if (FindSectorIndex(pDb, idx.sectorLat, idx.sectorLon, &pSector) != VL_OK) {
            AddToMissingRing(pDb, idx.sectorLat, idx.sectorLon, idx.tileLat, idx.tileLon);
            return VL_ERR_NOT_FOUND;
        }
        // Remembered for the next query, which mostly skips the search while the position stays in
        // one sector. The prefetch load does not change it.
        pDb->pCurrentSector = pSector;
    }
    const int32_t cached = CachedSlot(pDb, idx.sectorLat, idx.sectorLon, idx.tileLat, idx.tileLon);
    if (cached >= 0) {
        pDb->currentSlot = static_cast<uint16_t>(cached);
    } else {
        r = FindTileFromSector(pDb, pSector, idx.tileLat, idx.tileLon);
        if (r != VL_OK) return r;
        // FindTileFromSector leaves the number of the slot it filled in lastFilledSlot.
        pDb->currentSlot = pDb->lastFilledSlot;
    }
    r = Answer(pDb->slots[pDb->currentSlot], idx.cellLat, idx.cellLon, pHeight, pQuality);
    if (r != VL_OK) return r;
    // Must follow the choice of currentSlot, whose zone code it compares. While loading is set the
    // pending list belongs to the coming VlHeightDatabaseLoad and is not rebuilt.
    if (pDb->loading == 0) UpdateLoadingKeyList(pDb, pPos, idx.cellLat, idx.cellLon);
    return VL_OK;
}

}  // namespace

// ---- Opening and destroying ----

int32_t VlHeightDatabaseCreate(VlHeightDatabase** ppDb, const char* path)
{
    if (ppDb == nullptr || path == nullptr) return VL_ERR_FAILED;
    *ppDb = nullptr;
    if (strnlen(path, VLFILE_PATH_SIZE) >= VLFILE_PATH_SIZE) return VL_ERR_ARGUMENT;
    VlBinaryDataFile file{};
    int32_t r = VlBinaryDataFileOpen(&file, path, VL_HEIGHT_TAG, VL_BINARY_MODE_READ);
    if (r < 0) return r;
    uint32_t fileSize = 0;
    r = VlFileSize(path, &fileSize);
    VlHeightDatabase* pDb = nullptr;
    if (r == VL_OK) r = VlMemoryAllocateEx(&pDb, sizeof(VlHeightDatabase), kOwner, "global", __FILE__, __LINE__);
    if (r < 0) {
        VlBinaryDataFileClose(&file);
        return r;
    }
    // Path and size come before the reading steps: SeekInside checks against fileSize, the error
    // messages print the path, and each later tile load opens the file again by it.
    VlFileNameCopy(pDb->path, path);
    pDb->fileSize = fileSize;
    ClearMissingRing(pDb);
    r = VlLockCreate(&pDb->lock, kOwner);
    if (r == VL_OK) r = SeekInside(pDb, &file, VL_HEIGHT_GEOMETRY_OFFSET, 0, 0);
    if (r == VL_OK) r = ReadGeometry(pDb, &file);
    if (r == VL_OK) r = ReadCookies(pDb, &file);
    if (r == VL_OK) r = ReadRootIndex(pDb, &file);
    VlBinaryDataFileClose(&file);
    if (r != VL_OK) {
        VlOsLogPrint(VL_OS_LOG_ERROR, "height database %s: not opened (%d)", path, r);
        FreeAll(pDb);
        return r;
    }
    // Left until all reads have succeeded, since no opening step needs the sizes in degrees. The
    // caller's pointer is set last and stays null on failure.
    ComputeSizes(pDb);
    pDb->loading = 0;
    *ppDb = pDb;
    return VL_OK;
}

int32_t VlHeightDatabaseDestroy(VlHeightDatabase** ppDb)
{
    if (ppDb == nullptr || *ppDb == nullptr) return VL_ERR_FAILED;
    FreeAll(*ppDb);
    *ppDb = nullptr;
    return VL_OK;
}

// Takes the lock because VlHeightDatabaseGet reads the callback under it. A query that has already
// copied the old callback may still call it after this returns.
int32_t VlHeightDatabaseSetLoadingNotify(VlHeightDatabase* pDb, VlHeightLoadingNotify notify)
{
    if (pDb == nullptr) return VL_ERR_FAILED;
    VlLockGuardable lock{pDb->lock};
    std::lock_guard<VlLockGuardable> guard(lock);
    pDb->notify = notify;
    return VL_OK;
}

// ---- Steps ----

int32_t VlHeightDatabaseIndices(const VlHeightDatabase* pDb, double latitude, double longitude,
                                VlHeightIndices* pIndices)
{
    if (pDb == nullptr || pIndices == nullptr) return VL_ERR_FAILED;
    if (!std::isfinite(latitude) || !std::isfinite(longitude)) return VL_ERR_ARGUMENT;
    double snapLat = 0.0, snapLon = 0.0;
    VlMathFloor(latitude / pDb->cellLat + 0.5, &snapLat);
    VlMathFloor(longitude / pDb->cellLon + 0.5, &snapLon);
    // Snapped to the nearest grid line, made non-negative, moved to the middle of its cell.
    const double a = snapLat * pDb->cellLat + 90.0 + pDb->cellLat / 2.0;
    const double b = snapLon * pDb->cellLon + 180.0 + pDb->cellLon / 2.0;
    double modSectorLat = 0.0, modSectorLon = 0.0, modTileLat = 0.0, modTileLon = 0.0;
    VlMathMod(a, pDb->sectorLat, &modSectorLat);
    VlMathMod(b, pDb->sectorLon, &modSectorLon);
    VlMathMod(a, pDb->tileLat, &modTileLat);
    VlMathMod(b, pDb->tileLon, &modTileLon);
    VlHeightIndices idx{};
    const bool ok =
        ToIndex8(a / pDb->sectorLat, &idx.sectorLat) && ToIndex8(b / pDb->sectorLon, &idx.sectorLon) &&
        ToIndex8(modSectorLat / pDb->tileLat, &idx.tileLat) && ToIndex8(modSectorLon / pDb->tileLon, &idx.tileLon) &&
        ToIndex8(modTileLat / pDb->cellLat, &idx.cellLat) && ToIndex8(modTileLon / pDb->cellLon, &idx.cellLon);
    if (!ok) return VL_ERR_ARGUMENT;  // a position too far out for the grid
    *pIndices = idx;
    return VL_OK;
}

// Looks in memory only. ppSector is left unwritten when the sector is not listed, and the pointer
// returned is valid until the database is destroyed.
int32_t FindSectorIndex(VlHeightDatabase* pDb, uint8_t sectorLat, uint8_t sectorLon,
                        const VlHeightDatabaseSector** ppSector)
{
    if (pDb == nullptr || ppSector == nullptr) return VL_ERR_FAILED;
    const uint32_t wanted = (static_cast<uint32_t>(sectorLat) << 8) | sectorLon;
    for (uint32_t i = 0; i < pDb->sectorCount; ++i) {
        const VlHeightDatabaseSector& s = pDb->pRootIndex[i];
        const uint32_t key = (static_cast<uint32_t>(s.latIndex) << 8) | s.lonIndex;
        if (key == wanted) {
            *ppSector = &s;
            return VL_OK;
        }
        if (key > wanted) break;  // sorted
    }
    return VL_ERR_NOT_FOUND;
}

// Loads one tile from the file into a slot; the caller holds the lock. A tile that is already
// cached gives VL_ERR_NOT_FOUND without entering the missing ring, so a query asks CachedSlot
// first. Any failure after that, including a file that does not open, puts the tile into the ring.
int32_t FindTileFromSector(VlHeightDatabase* pDb, const VlHeightDatabaseSector* pSector, uint8_t tileLat,
                           uint8_t tileLon)
{
    if (pDb == nullptr || pSector == nullptr) return VL_ERR_FAILED;
    if (CachedSlot(pDb, pSector->latIndex, pSector->lonIndex, tileLat, tileLon) >= 0) return VL_ERR_NOT_FOUND;
    VlBinaryDataFile file{};
    VlHeightTileEntry entry{};
    VlHeightTileSlot* pSlot = nullptr;
    uint16_t chosen = 0;
    int32_t r = VlBinaryDataFileOpen(&file, pDb->path, VL_HEIGHT_TAG, VL_BINARY_MODE_READ);
    if (r == VL_OK) r = FindEntry(pDb, &file, pSector, tileLat, tileLon, &entry);
    if (r == VL_OK) {
        chosen = ChooseSlot(pDb);
        pSlot = &pDb->slots[chosen];
        // Done before the grid is touched: if the load fails, the slot must not go on offering the
        // old tile with overwritten heights. filledSlots and lastFilledSlot move only on success.
        pSlot->holdsTile = 0;  // its old tile is given up
        if ((entry.flags & VL_HEIGHT_FLAG_CONSTANT) == 0) r = LoadTileData(pDb, &file, pSlot, entry);
    }
    VlBinaryDataFileClose(&file);
    if (r != VL_OK) {
        AddToMissingRing(pDb, pSector->latIndex, pSector->lonIndex, tileLat, tileLon);
        return r;
    }
    pSlot->entry = entry;
    pSlot->zoneCode = 0;
    pSlot->pSector = pSector;
    pSlot->holdsTile = 1;
    if (pDb->filledSlots < VL_HEIGHT_SLOTS_FILLED_MAX) ++pDb->filledSlots;
    pDb->lastFilledSlot = chosen;
    return VL_OK;
}

// Adds a position to the pending list unless its tile is cached or known to be missing. Positions
// outside the grid and positions beyond the list's end are dropped with VL_OK, so a caller sees
// from pPending whether anything was added.
int32_t UpdateLoading(VlHeightDatabase* pDb, const VlHeightPosition* pPos, uint32_t* pPending)
{
    if (pDb == nullptr || pPos == nullptr || pPending == nullptr) return VL_ERR_FAILED;
    VlHeightIndices idx{};
    if (VlHeightDatabaseIndices(pDb, pPos->latitude, pPos->longitude, &idx) != VL_OK) return VL_OK;
    if (CachedSlot(pDb, idx.sectorLat, idx.sectorLon, idx.tileLat, idx.tileLon) >= 0 || InMissingRing(pDb, idx)) {
        return VL_OK;
    }
    if (*pPending < VL_HEIGHT_PENDING) pDb->pending[(*pPending)++] = *pPos;
    return VL_OK;
}

// Lists the neighbouring tiles worth loading when the position is near a tile's edge: one beside
// an edge, up to three at a corner. It only records them; VlHeightDatabaseLoad reads the file
// later.
int32_t UpdateLoadingKeyList(VlHeightDatabase* pDb, const VlHeightPosition* pPos, uint8_t cellLat, uint8_t cellLon)
{
    if (pDb == nullptr || pPos == nullptr) return VL_ERR_FAILED;
    int32_t latDirection = 0, lonDirection = 0;
    uint32_t latCode = 0, lonCode = 0;
    ZoneOf(cellLat, pDb->thresholdLat20, pDb->thresholdLat80, 2, &latDirection, &latCode);
    ZoneOf(cellLon, pDb->thresholdLon20, pDb->thresholdLon80, 6, &lonDirection, &lonCode);
    if (latDirection == 0 && lonDirection == 0) return VL_OK;
    VlHeightTileSlot& current = pDb->slots[pDb->currentSlot];
    const uint32_t zone = latCode + lonCode;
    // The zone is kept per slot, so a track that stays in one zone does not list the same
    // neighbours at each query. The middle returned earlier without changing the code, so leaving
    // a zone and coming back to it does not list them again either.
    if (zone == current.zoneCode) return VL_OK;
    current.zoneCode = zone;

    for (VlHeightPosition& p : pDb->pending) p = {};
    uint32_t count = 0;
    // One whole tile in degrees, with the sign of the direction, so the shifted position falls on
    // the same cell of the next tile.
    const double latStep = latDirection * (pDb->cellsLat * pDb->arcLat / kArcSecondsPerDegree);
    const double lonStep = lonDirection * pDb->tileLon;
    if (latDirection != 0) {
        VlHeightPosition p = *pPos;
        p.latitude += latStep;
        UpdateLoading(pDb, &p, &count);
    }
    if (lonDirection != 0) {
        VlHeightPosition p = *pPos;
        p.longitude += lonStep;
        UpdateLoading(pDb, &p, &count);
        // p already carries the longitude step, so adding the latitude step gives the diagonal
        // neighbour.
        if (latDirection != 0 && count <= 3) {
            p.latitude += latStep;
            UpdateLoading(pDb, &p, &count);
        }
    }
    if (count > 0) {
        // loading blocks further lists until the load has run; notifyDue makes the query that
        // built this one tell the callback once.
        pDb->loading = 1;
        pDb->notifyDue = 1;
    }
    return VL_OK;
}

// ---- Query and maintenance load ----

int32_t VlHeightDatabaseGet(VlHeightDatabase* pDb, const VlHeightPosition* pPos, int16_t* pHeight, int16_t* pQuality)
{
    if (pDb == nullptr || pPos == nullptr || pHeight == nullptr || pQuality == nullptr) return VL_ERR_FAILED;
    *pHeight = VL_HEIGHT_UNKNOWN;
    *pQuality = VL_HEIGHT_QUALITY_UNKNOWN;
    int32_t r;
    VlHeightLoadingNotify notify = nullptr;
    {
        VlLockGuardable lock{pDb->lock};
        std::lock_guard<VlLockGuardable> guard(lock);
        int16_t height = VL_HEIGHT_UNKNOWN;
        int16_t quality = VL_HEIGHT_QUALITY_UNKNOWN;
        // Goes through locals, so on failure the caller keeps the unknown height and quality set
        // above.
        r = QueryLocked(pDb, pPos, &height, &quality);
        if (r == VL_OK) {
            *pHeight = height;
            *pQuality = quality;
        }
        if (pDb->notifyDue != 0) {
            pDb->notifyDue = 0;
            notify = pDb->notify;
        }
    }
    // Told outside the lock: the maintenance thread it wakes takes it at once.
    TellLoading(pDb, notify);
    return r;
}

// Works off the pending list for the maintenance side. The lock is held throughout, file reads
// included, so queries wait until it is done. The result is that of the last entry handled, VL_OK
// if the list was empty.
int32_t VlHeightDatabaseLoad(VlHeightDatabase* pDb)
{
    if (pDb == nullptr) return VL_ERR_FAILED;
    VlLockGuardable lock{pDb->lock};
    std::lock_guard<VlLockGuardable> guard(lock);
    int32_t result = VL_OK;
    // Runs from the last entry to the first, so a diagonal neighbour, listed last, is loaded
    // before the two beside the edges.
    for (uint32_t n = VL_HEIGHT_PENDING; n-- > 0;) {
        const VlHeightPosition& p = pDb->pending[n];
        if (std::fabs(p.latitude) < kPendingEmpty && std::fabs(p.longitude) < kPendingEmpty) continue;
        VlHeightIndices idx{};
        int32_t r = VlHeightDatabaseIndices(pDb, p.latitude, p.longitude, &idx);
        if (r != VL_OK) {
            result = r;
            continue;
        }
        // A query may have failed on this tile after it was listed. Entering it again keeps it
        // remembered for another full turn of the ring.
        if (InMissingRing(pDb, idx)) {
            AddToMissingRing(pDb, idx.sectorLat, idx.sectorLon, idx.tileLat, idx.tileLon);
            result = VL_ERR_NOT_FOUND;
            continue;
        }
        // The current sector is only a shortcut here; a sector found by search stays local, so the
        // next query's starting point is not disturbed.
        const VlHeightDatabaseSector* pSector = pDb->pCurrentSector;
        if (pSector == nullptr || pSector->latIndex != idx.sectorLat || pSector->lonIndex != idx.sectorLon) {
            r = FindSectorIndex(pDb, idx.sectorLat, idx.sectorLon, &pSector);
            if (r != VL_OK) {
                result = r;
                continue;
            }
        }
        result = FindTileFromSector(pDb, pSector, idx.tileLat, idx.tileLon);
    }
    // Entries are dropped whether they loaded or not, and clearing loading lets the next query
    // near an edge build a new list.
    for (VlHeightPosition& p : pDb->pending) p = {};
    pDb->loading = 0;
    return result;
}
