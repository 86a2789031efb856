// Height tile decoder: one grayscale baseline JPEG stream held in memory is
// decoded by libjpeg into the caller's grid, one byte per sample, row after
// row, and the row array the height database keeps for its decodes. Streams
// outside the narrow set the tiles use (progressive, arithmetic, several
// components, comments and APPn segments) are refused before libjpeg sees
// them. libjpeg's errors come back here: a stream never aborts the engine.
// Never writes outside the grid size it is given.
#pragma once

#include <cstdint>

constexpr uint32_t VL_JPEG_MAX_DIMENSION = 65500;  // samples per side
constexpr uint32_t VL_JPEG_APP0_MAX_DATA = 14;     // bytes of an accepted APP0 (a JFIF APP0)

// -1 when the stream, the grid, the row array, its first row pointer or the
// count is null. Otherwise 0 whatever the stream held, with *pWritten the
// bytes written: whole rows of the image width, row k at k * width, as many as
// fit in gridSize bytes (0 for a refused or unreadable stream). The row array
// (from VlJpegAllocArray, at least two rows) holds the decoder's working
// rows; an image wider than its rows gives no rows.
int32_t VlJpegDecompressFromBuff(const uint8_t* pStream, uint32_t length, uint8_t* pGrid, uint32_t gridSize,
                                 uint8_t** ppRows, uint32_t* pWritten);

// The frame's width and height (samples) of a stream the decoder accepts; -1
// (nothing written) for a null pointer or a stream it refuses.
int32_t VlJpegFrameSize(const uint8_t* pStream, uint32_t length, uint32_t* pWidth, uint32_t* pHeight);

// One block (tags "JPEG"/"ARRAY") of rows pointers followed by rows rows of
// width bytes. -1 for a null address; rows 0 gives a null array and 0; -8
// when the block would not fit 32 bits; an allocation failure leaves a null
// array and returns the allocator's code.
int32_t VlJpegAllocArray(uint32_t width, uint32_t rows, uint8_t*** pppArray);
// -1 for a null address; otherwise the free's result (the pointer is null).
int32_t VlJpegFreeArray(uint8_t*** pppArray);
