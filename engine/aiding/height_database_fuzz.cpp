// libFuzzer target: the height database on any file. The input is written as
// the height map under the device root, opened, and queried at cells of the
// first sectors its root index names (so tile lists, tile data, cookies and
// the JPEG and raw loaders are reached), then the maintenance load runs on
// what the queries scheduled. Every open, query and load must end in an
// answer or an error, inside the file and inside its own buffers.
// fuzz-seeds: engine/aiding/testdata/height_db_*.dbseed
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <limits>

#include "engine/aiding/height_database.h"
#include "engine/runtime/files.h"
#include "engine/runtime/os/os_log.h"
#include "engine/runtime/os/os_root.h"

// Refused inputs are logged; at fuzzing speed only fatal lines are kept.
extern "C" int __android_log_set_minimum_priority(int priority);

namespace {

constexpr const char* kDbPath = "/data/vl/Hypso.db";
constexpr uint32_t kSectorsQueried = 3;
constexpr uint32_t kTilesQueried = 3;  // per axis, per sector

bool WriteInput(const uint8_t* data, size_t size)
{
    VlFileHandle f = nullptr;
    if (VlFileOpen(kDbPath, &f, VLFILE_TYPE_BINARY, VLFILE_ACCESS_WRITE) != 0 || f == nullptr) return false;
    const bool ok = size == 0 || VlFileWrite(data, 1, static_cast<uint32_t>(size), f) == size;
    VlFileClose(&f);
    return ok;
}

void Query(VlHeightDatabase* pDb, double latitude, double longitude)
{
    const VlHeightPosition pos{.latitude = latitude, .longitude = longitude, .height = 0.0};
    int16_t height = 0;
    int16_t quality = 0;
    if (VlHeightDatabaseGet(pDb, &pos, &height, &quality) != 0 &&
        (height != VL_HEIGHT_UNKNOWN || quality != VL_HEIGHT_QUALITY_UNKNOWN)) {
        abort();  // a failed query answers no height
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    __android_log_set_minimum_priority(VL_OS_LOG_FATAL);
    // Never on the machine's own paths: the run names its device root.
    const char* root = VlOsRootGet();
    if (root == nullptr || root[0] == '\0') {
        std::fprintf(stderr, "height database fuzz: set SKYTRACE_ROOT to a scratch folder\n");
        std::exit(1);
    }
    mkdir(root, 0700);
    VlFileMkDir(kDbPath);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16 || !WriteInput(data, size)) return 0;
    VlHeightDatabase* pDb = nullptr;
    if (VlHeightDatabaseCreate(&pDb, kDbPath) != 0) {
        if (pDb != nullptr) abort();  // a failed open leaves no object
        return 0;
    }
    const uint32_t sectors = pDb->sectorCount < kSectorsQueried ? pDb->sectorCount : kSectorsQueried;
    for (uint32_t s = 0; s < sectors; ++s) {
        const VlHeightDatabaseSector sector = pDb->pRootIndex[s];
        for (uint32_t tLat = 0; tLat < kTilesQueried; ++tLat) {
            for (uint32_t tLon = 0; tLon < kTilesQueried; ++tLon) {
                // the grid point of a cell inside tile (tLat, tLon), then one
                // near its south-west and one near its north-east corner
                // (prefetch zones)
                for (const double f : {0.5, 0.1, 0.9}) {
                    const double lat = sector.latIndex * pDb->sectorLat + (tLat + f) * pDb->tileLat - 90.0;
                    const double lon = sector.lonIndex * pDb->sectorLon + (tLon + f) * pDb->tileLon - 180.0;
                    Query(pDb, lat, lon);
                }
            }
        }
        VlHeightDatabaseLoad(pDb);
    }
    // positions outside any sector and not numbers at all
    Query(pDb, 89.99, 179.99);
    Query(pDb, -90.0, -180.0);
    Query(pDb, std::numeric_limits<double>::quiet_NaN(), 1.0);
    VlHeightDatabaseDestroy(&pDb);
    if (pDb != nullptr) abort();
    return 0;
}
