// libFuzzer target: the height tile decoder on any bytes. The first byte picks
// the grid size (so grids smaller than the image and smaller than one row are
// reached); the rest is the stream, in an exactly sized copy so that a read
// one byte past it is caught.
// fuzz-seeds: engine/aiding/testdata/height_tile_*.tileseed
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/aiding/height_tile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1 << 16) return 0;
    static uint8_t** rows = nullptr;
    if (rows == nullptr && VlJpegAllocArray(256, 8, &rows) != 0) return 0;
    const uint32_t gridSize = 1u + static_cast<uint32_t>(data[0]) * 64u;  // 1 .. 16321 bytes
    std::vector<uint8_t> stream(data + 1, data + size);
    std::vector<uint8_t> grid(gridSize);
    uint32_t written = 0;
    VlJpegDecompressFromBuff(stream.data(), static_cast<uint32_t>(stream.size()), grid.data(), gridSize, rows,
                             &written);
    if (written > gridSize) __builtin_trap();
    return 0;
}
