// Terrain height database: the read-only height map file ("HGDB": sectors,
// tiles, cells) answering a signed 16-bit height and a quality for a latitude
// and longitude from a cache of four decoded tiles, and scheduling the
// neighbouring tiles for the maintenance thread near a tile's edge. Uses the
// runtime's binary data file, memory, locks and math, and height_tile for the
// JPEG tiles. Never writes the file; every size and offset read from it is
// checked before it is used. One lock per database serialises queries and loads.
#pragma once

#include <cstdint>

#include "engine/runtime/files.h"
#include "engine/runtime/lock.h"

constexpr uint32_t VL_HEIGHT_SLOTS = 5;  // slot records; the cache fills four
constexpr uint16_t VL_HEIGHT_SLOTS_FILLED_MAX = 4;
constexpr uint32_t VL_HEIGHT_MISSING_RING = 10;  // remembered failed tiles
constexpr uint32_t VL_HEIGHT_PENDING = 4;        // neighbour positions for the maintenance load
constexpr uint32_t VL_HEIGHT_JPEG_ROWS = 8;      // rows of the JPEG row array
// Indices are 8-bit: a tile side of more cells could not be addressed.
constexpr uint32_t VL_HEIGHT_CELLS_MAX = 256;
constexpr int16_t VL_HEIGHT_UNKNOWN = -32768;  // 0x8000: no height known
constexpr int16_t VL_HEIGHT_QUALITY_UNKNOWN = -1;
constexpr double VL_HEIGHT_PREFETCH_LOW = 0.2;  // of the cells per tile
constexpr double VL_HEIGHT_PREFETCH_HIGH = 0.8;
constexpr const char* VL_HEIGHT_TAG = "HGDB";

// File layout (bytes).
constexpr uint32_t VL_HEIGHT_GEOMETRY_OFFSET = 16;
constexpr uint32_t VL_HEIGHT_COOKIES_OFFSET = 38;  // the cookie sizes start here
constexpr uint32_t VL_HEIGHT_ENTRY_SIZE = 8;       // sector and tile entries alike

// Tile flags.
constexpr uint16_t VL_HEIGHT_FLAG_CONSTANT = 0x1;
constexpr uint32_t VL_HEIGHT_FLAG_QUALITY_SHIFT = 1;  // bits 1..8
constexpr uint32_t VL_HEIGHT_FLAG_COOKIE_SHIFT = 9;   // bits 9..15

// VlHeightTileKind: the first two bytes of a tile's cookie, big-endian.
enum VlHeightTileKind : uint16_t {
    VL_HEIGHT_TILE_JPEG = 0xFFD8,
    VL_HEIGHT_TILE_NO_DATA = 0xFFDA,
    VL_HEIGHT_TILE_RAW = 0xFFDB,
};

struct VlHeightDatabaseSector {
    uint8_t latIndex;
    uint8_t lonIndex;
    uint16_t tileCount;
    uint32_t tileListOffset;  // relative to the tile-list base
};
static_assert(sizeof(VlHeightDatabaseSector) == 8, "as on file");

struct VlHeightTileEntry {
    uint8_t latIndex;  // within the sector
    uint8_t lonIndex;
    uint16_t flags;
    uint32_t value;  // constant: the height (low 16 bits, signed); else data offset from the tile-data base
};
static_assert(sizeof(VlHeightTileEntry) == 8, "as on file");

struct VlHeightTileSlot {
    const VlHeightDatabaseSector* pSector;  // root index entry of the tile held
    VlHeightTileEntry entry;
    uint32_t zoneCode;  // of the last prefetch decision in this tile
    uint8_t* pGrid;     // tag "TileData": 1 byte (JPEG) or 2 bytes (raw) per cell
    uint16_t cellsLat;
    uint16_t cellsLon;
    uint32_t cellCount;
    uint16_t kind;  // VlHeightTileKind
    uint16_t scale;
    uint16_t offset;        // signed
    uint8_t holdsTile;      // 1 from a successful load until the slot is chosen again
    uint32_t gridCapacity;  // bytes at pGrid
};

struct VlHeightCookie {
    uint16_t size;
    const uint8_t* pData;  // into the cookie data block
};

// A failed tile, with its sector: the same tile indices in another sector are
// another tile.
struct VlHeightMissingTile {
    uint8_t sectorLat;
    uint8_t sectorLon;
    uint8_t tileLat;
    uint8_t tileLon;
};

struct VlHeightPosition {
    double latitude;   // degrees
    double longitude;  // degrees
    double height;     // m
};

// Called with the engine record registered under "AGPS" (null when there is
// none) when a query queued neighbour tiles; wakes the maintenance thread,
// which calls VlHeightDatabaseLoad. Called without the database's lock held.
using VlHeightLoadingNotify = int32_t (*)(void* pEngineRecord);

struct VlHeightDatabase {
    char path[VLFILE_PATH_SIZE];
    uint8_t tilesLon;  // tiles per sector
    uint8_t tilesLat;
    uint16_t cellsLon;  // cells per tile
    uint16_t cellsLat;
    uint8_t arcLon;  // cell size, arc-seconds
    uint8_t arcLat;
    uint32_t rootOffset;    // absolute
    uint32_t tileListBase;  // absolute
    uint32_t tileDataBase;  // absolute
    uint8_t thresholdLon20;
    uint8_t thresholdLon80;
    uint8_t thresholdLat20;
    uint8_t thresholdLat80;
    uint16_t currentSlot;
    uint16_t filledSlots;
    uint16_t lastFilledSlot;
    uint16_t sectorCount;
    uint16_t cookieCount;
    VlHeightCookie* pCookies;            // tag "Cookies"
    uint8_t* pCookieData;                // tag "CookiesData"
    VlHeightDatabaseSector* pRootIndex;  // tag "RootIndex"
    const VlHeightDatabaseSector* pCurrentSector;
    VlHeightTileSlot slots[VL_HEIGHT_SLOTS];
    double cellLat;  // degrees
    double tileLat;
    double sectorLat;
    double cellLon;
    double tileLon;
    double sectorLon;
    VlHeightMissingTile missing[VL_HEIGHT_MISSING_RING];
    uint16_t missingNext;
    VlHeightPosition pending[VL_HEIGHT_PENDING];
    uint8_t** ppJpegRows;          // VlJpegAllocArray: 8 rows of cellsLon bytes
    uint8_t* pJpegBuffer;          // tag "jpegBuff", one byte per cell
    uint8_t loading;               // neighbour positions pending for the maintenance thread
    uint32_t fileSize;             // bytes at the open; offsets beyond it are refused
    VlLockHandle lock;             // "HeightDB": queries and the maintenance load
    VlHeightLoadingNotify notify;  // null: nobody is told
    uint8_t notifyDue;             // a decision queued positions: tell once unlocked
};

// Indices of a position: sector, tile within the sector, cell within the tile.
struct VlHeightIndices {
    uint8_t sectorLat;
    uint8_t sectorLon;
    uint8_t tileLat;
    uint8_t tileLon;
    uint8_t cellLat;
    uint8_t cellLon;
};

// 0 and *ppDb; -3 for a null argument; the open's code (-31 missing, -20 bad
// header); -17 a field cut short; -1 no cookies or no sectors (or a path of
// 260 characters or more); -8 a geometry, size or offset the file cannot
// hold; -5 allocation. *ppDb is null after any failure.
int32_t VlHeightDatabaseCreate(VlHeightDatabase** ppDb, const char* path);
// 0 when a tile answered (the height may still be 0x8000); -3 null argument;
// -1 a latitude or longitude that is not a finite number; -9 tile missing;
// other load codes. *pHeight (m) and *pQuality are 0x8000 and -1 on failure.
int32_t VlHeightDatabaseGet(VlHeightDatabase* pDb, const VlHeightPosition* pPos, int16_t* pHeight, int16_t* pQuality);
// -3 for a null database; loads the pending tiles, clears the pending list and
// the loading flag; the last tile's result (0 when nothing was pending).
int32_t VlHeightDatabaseLoad(VlHeightDatabase* pDb);
// -3 for a null address or handle; frees everything, *ppDb null; 0.
int32_t VlHeightDatabaseDestroy(VlHeightDatabase** ppDb);
// Who is told when neighbour tiles were queued (the flow manager's
// FmLoadingNewTile); -3 for a null database.
int32_t VlHeightDatabaseSetLoadingNotify(VlHeightDatabase* pDb, VlHeightLoadingNotify notify);

// Steps of the above, for the database's own use and its tests; the caller
// holds the lock.
int32_t VlHeightDatabaseIndices(const VlHeightDatabase* pDb, double latitude, double longitude,
                                VlHeightIndices* pIndices);
int32_t FindSectorIndex(VlHeightDatabase* pDb, uint8_t sectorLat, uint8_t sectorLon,
                        const VlHeightDatabaseSector** ppSector);
// 0 loaded (into the slot then last filled); -9 when already cached or absent.
int32_t FindTileFromSector(VlHeightDatabase* pDb, const VlHeightDatabaseSector* pSector, uint8_t tileLat,
                           uint8_t tileLon);
int32_t UpdateLoadingKeyList(VlHeightDatabase* pDb, const VlHeightPosition* pPos, uint8_t cellLat, uint8_t cellLon);
int32_t UpdateLoading(VlHeightDatabase* pDb, const VlHeightPosition* pPos, uint32_t* pPending);
