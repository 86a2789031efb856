// Height tile decoder. Divisions: stream check (markers up to the first SOS),
// libjpeg decode (the only place that uses setjmp/longjmp), row array.
#include "engine/aiding/height_tile.h"

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

#include "engine/runtime/memory.h"
#include "engine/runtime/status.h"

namespace {

// ---- Stream check ----

constexpr uint8_t kMarkerSoi = 0xD8;
constexpr uint8_t kMarkerEoi = 0xD9;
constexpr uint8_t kMarkerSos = 0xDA;
constexpr uint8_t kMarkerDqt = 0xDB;
constexpr uint8_t kMarkerDht = 0xC4;
constexpr uint8_t kMarkerSof0 = 0xC0;  // baseline
constexpr uint8_t kMarkerSof1 = 0xC1;  // extended sequential, Huffman
constexpr uint8_t kMarkerDac = 0xCC;
constexpr uint8_t kMarkerDnl = 0xDC;
constexpr uint8_t kMarkerApp0 = 0xE0;
constexpr uint8_t kMarkerApp15 = 0xEF;
constexpr uint8_t kMarkerCom = 0xFE;

// Other frame kinds: C2/CA progressive, C9 arithmetic, C3/C5-C7/CB/CD-CF
// lossless, hierarchical or arithmetic. C4 (DHT) and CC (DAC) share the range.
bool IsOtherFrame(uint8_t marker)
{
    return marker >= 0xC2 && marker <= 0xCF && marker != kMarkerDht && marker != kMarkerDac;
}

uint32_t BigEndian16(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 8) | p[1];
}

struct FrameSize {
    uint32_t width;
    uint32_t height;
};

// Walks the markers from SOI to the first SOS; true when the stream stays
// inside what the tiles use: one 8-bit component, baseline or extended
// sequential Huffman coding, no comment and no APPn but a short APP0. The
// frame's size comes back in *pFrame.
bool StreamAccepted(const uint8_t* s, uint32_t length, FrameSize* pFrame)
{
    if (length < 4 || s[0] != 0xFF || s[1] != kMarkerSoi) return false;
    uint32_t pos = 2;
    bool frameSeen = false;
    while (pos < length) {
        if (s[pos] != 0xFF) {  // markers not handled below are skipped by scanning
            ++pos;
            continue;
        }
        while (pos < length && s[pos] == 0xFF) ++pos;  // fill bytes
        if (pos >= length) return false;
        const uint8_t marker = s[pos++];
        if (marker == 0x00) continue;  // a stuffed byte, not a marker
        if (marker == kMarkerSos) return frameSeen;
        if (marker == kMarkerSoi || marker == kMarkerEoi || marker == kMarkerCom || marker == kMarkerDac ||
            marker == kMarkerDnl || IsOtherFrame(marker) || (marker > kMarkerApp0 && marker <= kMarkerApp15)) {
            return false;
        }
        const bool segment = marker == kMarkerDqt || marker == kMarkerDht || marker == kMarkerSof0 ||
                             marker == kMarkerSof1 || marker == kMarkerApp0;
        if (!segment) continue;
        if (length - pos < 2) return false;
        const uint32_t segmentLength = BigEndian16(s + pos);  // counts its own two bytes
        if (segmentLength < 2 || segmentLength > length - pos) return false;
        const uint8_t* body = s + pos + 2;
        if (marker == kMarkerApp0 && segmentLength - 2 > VL_JPEG_APP0_MAX_DATA) return false;
        if (marker == kMarkerSof0 || marker == kMarkerSof1) {
            if (frameSeen || segmentLength < 8) return false;
            const uint32_t precision = body[0];
            const uint32_t height = BigEndian16(body + 1);
            const uint32_t width = BigEndian16(body + 3);
            const uint32_t components = body[5];
            if (segmentLength != 8 + 3 * components || precision != 8 || components != 1 || width == 0 || height == 0 ||
                width > VL_JPEG_MAX_DIMENSION || height > VL_JPEG_MAX_DIMENSION) {
                return false;
            }
            frameSeen = true;
            *pFrame = FrameSize{.width = width, .height = height};
        }
        pos += segmentLength;
    }
    return false;
}

// ---- libjpeg decode ----

// libjpeg's default error_exit ends the process; this one jumps back into
// DecodeRows, whose frame holds nothing that needs destroying.
struct ErrorManager {
    jpeg_error_mgr base;  // first: libjpeg sees a jpeg_error_mgr
    jmp_buf jump;
};

void ErrorExit(j_common_ptr cinfo)
{
    ErrorManager* pErr = reinterpret_cast<ErrorManager*>(cinfo->err);
    longjmp(pErr->jump, 1);
}

// Warnings (corrupt or cut entropy data) are expected on damaged tiles and
// must not reach standard error.
void OutputMessage(j_common_ptr) {}

// The shape of a row array made by VlJpegAllocArray: its rows lie one after
// another right behind the row pointers. An array of another shape (or of
// one row, whose width cannot be told) is not accepted: the decoder could
// not know how much a row holds. Addresses are compared as integers.
constexpr uintptr_t kRowArrayMaxRows = 64;

bool RowArrayShape(uint8_t** ppRows, uint32_t* pRows, uint32_t* pWidth)
{
    const uintptr_t base = reinterpret_cast<uintptr_t>(ppRows);
    const uintptr_t first = reinterpret_cast<uintptr_t>(ppRows[0]);
    if (first <= base || (first - base) % sizeof(uint8_t*) != 0) return false;
    const uintptr_t rows = (first - base) / sizeof(uint8_t*);
    if (rows < 2 || rows > kRowArrayMaxRows) return false;
    const uintptr_t second = reinterpret_cast<uintptr_t>(ppRows[1]);
    if (second <= first || second - first > UINT32_MAX) return false;
    const uintptr_t width = second - first;
    for (uintptr_t i = 2; i < rows; ++i) {
        if (reinterpret_cast<uintptr_t>(ppRows[i]) != first + i * width) return false;
    }
    *pRows = static_cast<uint32_t>(rows);
    *pWidth = static_cast<uint32_t>(width);
    return true;
}

// Rows delivered so far; survives the jump because it lives in memory the
// caller owns.
struct DecodeProgress {
    volatile uint32_t rows;
    volatile uint32_t width;
};

void DecodeRows(const uint8_t* pStream, uint32_t length, uint8_t* pGrid, uint32_t gridSize, uint8_t** ppRows,
                uint32_t arrayRows, uint32_t arrayWidth, DecodeProgress* pProgress)
{
    jpeg_decompress_struct cinfo{};
    ErrorManager err{};
    cinfo.err = jpeg_std_error(&err.base);
    err.base.error_exit = ErrorExit;
    err.base.output_message = OutputMessage;
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        return;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, pStream, length);
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK || cinfo.progressive_mode || cinfo.arith_code ||
        cinfo.num_components != 1 || cinfo.data_precision != 8 || cinfo.image_width == 0 ||
        cinfo.image_width > VL_JPEG_MAX_DIMENSION || cinfo.image_height > VL_JPEG_MAX_DIMENSION ||
        cinfo.image_width > gridSize || cinfo.image_width > arrayWidth) {
        jpeg_destroy_decompress(&cinfo);
        return;
    }
    cinfo.out_color_space = JCS_GRAYSCALE;
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.scale_num = 1;
    cinfo.scale_denom = 1;
    cinfo.buffered_image = FALSE;
    jpeg_start_decompress(&cinfo);
    const uint32_t width = cinfo.output_width;
    pProgress->width = width;
    // libjpeg fills the caller's working rows (output_width samples each,
    // never more); whole rows then go into the grid while they fit.
    const uint32_t gridRows = gridSize / width;
    while (cinfo.output_scanline < cinfo.output_height && pProgress->rows < gridRows) {
        uint32_t want = gridRows - pProgress->rows;
        if (want > arrayRows) want = arrayRows;
        const JDIMENSION got = jpeg_read_scanlines(&cinfo, ppRows, want);
        if (got == 0) break;
        for (JDIMENSION i = 0; i < got; ++i) {
            VlMemoryCopy(pGrid + static_cast<size_t>(pProgress->rows) * width, ppRows[i], width);
            pProgress->rows = pProgress->rows + 1;
        }
    }
    if (cinfo.output_scanline == cinfo.output_height) {
        jpeg_finish_decompress(&cinfo);  // reads the markers up to EOI
    } else {
        jpeg_abort_decompress(&cinfo);  // grid full: the rest is not wanted
    }
    jpeg_destroy_decompress(&cinfo);
}

}  // namespace

int32_t VlJpegDecompressFromBuff(const uint8_t* pStream, uint32_t length, uint8_t* pGrid, uint32_t gridSize,
                                 uint8_t** ppRows, uint32_t* pWritten)
{
    if (pStream == nullptr || pGrid == nullptr || ppRows == nullptr || ppRows[0] == nullptr || pWritten == nullptr) {
        return VL_ERR_ARGUMENT;
    }
    *pWritten = 0;
    FrameSize frame{};
    uint32_t arrayRows = 0;
    uint32_t arrayWidth = 0;
    if (!StreamAccepted(pStream, length, &frame) || !RowArrayShape(ppRows, &arrayRows, &arrayWidth)) return VL_OK;
    DecodeProgress progress{};
    DecodeRows(pStream, length, pGrid, gridSize, ppRows, arrayRows, arrayWidth, &progress);
    *pWritten = progress.rows * progress.width;
    return VL_OK;
}

int32_t VlJpegFrameSize(const uint8_t* pStream, uint32_t length, uint32_t* pWidth, uint32_t* pHeight)
{
    if (pStream == nullptr || pWidth == nullptr || pHeight == nullptr) return VL_ERR_ARGUMENT;
    FrameSize frame{};
    if (!StreamAccepted(pStream, length, &frame)) return VL_ERR_ARGUMENT;
    *pWidth = frame.width;
    *pHeight = frame.height;
    return VL_OK;
}

// ---- Row array ----

int32_t VlJpegAllocArray(uint32_t width, uint32_t rows, uint8_t*** pppArray)
{
    if (pppArray == nullptr) return VL_ERR_ARGUMENT;
    *pppArray = nullptr;
    if (rows == 0) return VL_OK;
    const uint64_t pointers = static_cast<uint64_t>(rows) * sizeof(uint8_t*);
    const uint64_t total = pointers + static_cast<uint64_t>(rows) * width;
    if (total > UINT32_MAX - 8u) return VL_ERR_RANGE;
    uint8_t** pArray = nullptr;
    const int32_t result =
        VlMemoryAllocateEx(&pArray, static_cast<uint32_t>(total), "JPEG", "ARRAY", __FILE__, __LINE__);
    if (result < 0) return result;
    uint8_t* pRow = reinterpret_cast<uint8_t*>(pArray) + pointers;
    for (uint32_t i = 0; i < rows; ++i) pArray[i] = pRow + static_cast<size_t>(i) * width;
    *pppArray = pArray;
    return VL_OK;
}

int32_t VlJpegFreeArray(uint8_t*** pppArray)
{
    if (pppArray == nullptr) return VL_ERR_ARGUMENT;
    return VlMemoryFreeEx(pppArray, __FILE__, __LINE__);
}
