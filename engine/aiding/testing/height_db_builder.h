// Test support: builds terrain height database files ("HGDB") from a known
// height function, with constant, raw, JPEG, no-data and unknown-kind tiles,
// and encodes their JPEG streams with libjpeg's compressor (the shared tables
// in one cookie, abbreviated tile streams behind it), plus whole streams of
// the kinds the decoder must refuse. It writes the format field by field on
// its own, sharing no code with the database. Test code only; header-only.
#pragma once

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <jpeglib.h>

namespace vltest {

// ---- JPEG streams ----

struct JpegOptions {
    int quality = 95;
    bool progressive = false;
    bool arithmetic = false;
    int components = 1;   // 3: a YCbCr image of the samples (R = G = B)
    bool jfif = false;    // a JFIF APP0 (14 data bytes)
    std::string comment;  // a COM segment before SOS when not empty
    std::string app1;     // an APP1 segment before SOS when not empty
};

namespace detail {
struct JpegEncodeError {
    jpeg_error_mgr base;
    jmp_buf jump;
};
inline void JpegEncodeErrorExit(j_common_ptr cinfo)
{
    longjmp(reinterpret_cast<JpegEncodeError*>(cinfo->err)->jump, 1);
}
inline void JpegQuiet(j_common_ptr) {}

inline void TakeMemory(unsigned char** pBuffer, unsigned long size, std::vector<uint8_t>* pOut)
{
    pOut->assign(*pBuffer, *pBuffer + size);
    free(*pBuffer);
    *pBuffer = nullptr;
}

// Tables of the second component class are never used by a grayscale image;
// marking them sent keeps them out of the tables-only stream.
inline void SkipUnusedTables(jpeg_compress_struct* c)
{
    for (int i = 1; i < NUM_QUANT_TBLS; ++i) {
        if (c->quant_tbl_ptrs[i] != nullptr) c->quant_tbl_ptrs[i]->sent_table = TRUE;
    }
    for (int i = 1; i < NUM_HUFF_TBLS; ++i) {
        if (c->dc_huff_tbl_ptrs[i] != nullptr) c->dc_huff_tbl_ptrs[i]->sent_table = TRUE;
        if (c->ac_huff_tbl_ptrs[i] != nullptr) c->ac_huff_tbl_ptrs[i]->sent_table = TRUE;
    }
}

// mode 0: a whole stream; 1: the tables only (SOI DQT DHT EOI); 2: an
// abbreviated image stream without tables.
inline bool JpegCompress(const uint8_t* samples, uint32_t width, uint32_t height, const JpegOptions& o, int mode,
                         std::vector<uint8_t>* pOut)
{
    jpeg_compress_struct c{};
    JpegEncodeError err{};
    c.err = jpeg_std_error(&err.base);
    err.base.error_exit = JpegEncodeErrorExit;
    err.base.output_message = JpegQuiet;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    std::vector<uint8_t> rgb;
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_compress(&c);
        free(buffer);
        return false;
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = width;
    c.image_height = height;
    c.input_components = o.components == 3 ? 3 : 1;
    c.in_color_space = o.components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, o.quality, TRUE);
    c.dct_method = JDCT_ISLOW;
    c.optimize_coding = FALSE;
    c.arith_code = o.arithmetic ? TRUE : FALSE;
    c.write_JFIF_header = o.jfif ? TRUE : FALSE;
    if (o.progressive) jpeg_simple_progression(&c);
    if (mode == 1) {
        SkipUnusedTables(&c);
        jpeg_write_tables(&c);
        TakeMemory(&buffer, size, pOut);
        jpeg_destroy_compress(&c);
        return true;
    }
    if (mode == 2) jpeg_suppress_tables(&c, TRUE);
    jpeg_start_compress(&c, mode == 2 ? FALSE : TRUE);
    if (!o.comment.empty()) {
        jpeg_write_marker(&c, JPEG_COM, reinterpret_cast<const JOCTET*>(o.comment.data()),
                          static_cast<unsigned>(o.comment.size()));
    }
    if (!o.app1.empty()) {
        jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(o.app1.data()),
                          static_cast<unsigned>(o.app1.size()));
    }
    if (o.components == 3) {
        rgb.resize(static_cast<size_t>(width) * height * 3);
        for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
            rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = samples[i];
        }
    }
    while (c.next_scanline < c.image_height) {
        const uint8_t* src = o.components == 3 ? rgb.data() + static_cast<size_t>(c.next_scanline) * width * 3
                                               : samples + static_cast<size_t>(c.next_scanline) * width;
        JSAMPROW row = const_cast<JSAMPROW>(src);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    TakeMemory(&buffer, size, pOut);
    jpeg_destroy_compress(&c);
    return true;
}
}  // namespace detail

// A whole stream, SOI to EOI; false when libjpeg refused the parameters.
inline bool JpegEncode(const std::vector<uint8_t>& samples, uint32_t width, uint32_t height, const JpegOptions& o,
                       std::vector<uint8_t>* pOut)
{
    if (samples.size() < static_cast<size_t>(width) * height) return false;
    return detail::JpegCompress(samples.data(), width, height, o, 0, pOut);
}

// The shared cookie of a quality: SOI and the grayscale tables, without EOI.
inline bool JpegSharedCookie(int quality, std::vector<uint8_t>* pCookie)
{
    JpegOptions o;
    o.quality = quality;
    const uint8_t sample = 0;
    if (!detail::JpegCompress(&sample, 1, 1, o, 1, pCookie) || pCookie->size() < 4) return false;
    pCookie->resize(pCookie->size() - 2);  // drop EOI: the tile's bytes follow
    return true;
}

// Pads the bytes after a cookie so that EOI starts at an even distance from
// the cookie's end (the database reads them in pairs): a fill byte 0xFF goes
// in front of the EOI marker.
inline void PadToPairs(std::vector<uint8_t>* pRest)
{
    if (pRest->size() % 2 == 0) return;
    pRest->insert(pRest->end() - 2, 0xFF);
}

// The tile's part of an abbreviated stream: everything after SOI, padded.
inline bool JpegAbbreviatedRest(const std::vector<uint8_t>& samples, uint32_t width, uint32_t height, int quality,
                                bool jfif, std::vector<uint8_t>* pRest)
{
    JpegOptions o;
    o.quality = quality;
    o.jfif = jfif;
    std::vector<uint8_t> stream;
    if (samples.size() < static_cast<size_t>(width) * height ||
        !detail::JpegCompress(samples.data(), width, height, o, 2, &stream) || stream.size() < 4) {
        return false;
    }
    pRest->assign(stream.begin() + 2, stream.end());
    PadToPairs(pRest);
    return true;
}

// Independent reference decode of a whole stream (grayscale, slow integer
// IDCT); false when libjpeg cannot decode it.
inline bool JpegReferenceDecode(const std::vector<uint8_t>& stream, std::vector<uint8_t>* pSamples, uint32_t* pWidth,
                                uint32_t* pHeight)
{
    jpeg_decompress_struct d{};
    detail::JpegEncodeError err{};
    d.err = jpeg_std_error(&err.base);
    err.base.error_exit = detail::JpegEncodeErrorExit;
    err.base.output_message = detail::JpegQuiet;
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, stream.data(), static_cast<unsigned long>(stream.size()));
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_GRAYSCALE;
    d.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&d);
    *pWidth = d.output_width;
    *pHeight = d.output_height;
    pSamples->assign(static_cast<size_t>(d.output_width) * d.output_height, 0);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = pSamples->data() + static_cast<size_t>(d.output_scanline) * d.output_width;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return true;
}

// ---- Height database files ----

enum class HeightTileCoding {
    Constant,     // height in the list entry
    Raw,          // 16-bit heights, kind 0xFFDB
    Jpeg,         // abbreviated stream behind the shared tables cookie
    NoData,       // kind 0xFFDA
    UnknownKind,  // a cookie whose first bytes name no kind
    Stream,       // the tile's own whole stream behind an SOI-only cookie
};

// Cookie order of every built file (unless noCookies).
constexpr uint32_t kCookieJpegTables = 0;
constexpr uint32_t kCookieRaw = 1;
constexpr uint32_t kCookieNoData = 2;
constexpr uint32_t kCookieSoiOnly = 3;
constexpr uint32_t kCookieUnknown = 4;
constexpr uint32_t kCookieCount = 5;

struct HeightDbTile {
    uint8_t sectorLat = 0;
    uint8_t sectorLon = 0;
    uint8_t tileLat = 0;
    uint8_t tileLon = 0;
    HeightTileCoding coding = HeightTileCoding::Raw;
    uint8_t quality = 200;
    int16_t constant = 0;  // Constant: the height (m)
    uint16_t scale = 1;    // Jpeg, Stream: height = scale * sample + offset
    int16_t offset = 0;
    int cookieOverride = -1;      // >= 0: this cookie index in the flags
    std::vector<uint8_t> stream;  // Stream: a whole stream from SOI
};

struct HeightDbLayout {
    uint8_t tilesLon = 4;
    uint8_t tilesLat = 4;
    uint16_t cellsLon = 40;
    uint16_t cellsLat = 24;
    uint8_t arcLon = 60;  // arc-seconds per cell
    uint8_t arcLat = 60;
    bool bigEndian = false;  // header, index and list fields
    int jpegQuality = 95;
    bool jfif = false;       // JPEG tiles carry a JFIF APP0
    bool noCookies = false;  // cookie count 0
};

// Where the builder put things, for tests that damage a file on purpose.
struct HeightDbPlaced {
    uint32_t entryAt = 0;   // absolute offset of the tile's list entry
    uint32_t dataAt = 0;    // absolute offset of its data (0 for a constant tile)
    uint32_t dataSize = 0;  // bytes of its data
};

struct HeightDbImage {
    std::vector<uint8_t> bytes;
    uint32_t rootOffset = 0;
    uint32_t tileListBase = 0;
    uint32_t tileDataBase = 0;
    std::vector<uint8_t> cookie;         // the shared JPEG tables cookie
    std::vector<HeightDbPlaced> placed;  // in the order of the tiles given
    // Per tile (same order): its JPEG stream as the database reassembles it
    // (cookie + bytes behind scale and offset); empty for other codings.
    std::vector<std::vector<uint8_t>> streams;
};

// Height function of a grid point, degrees in, metres out.
using HeightFunction = std::function<double(double latDeg, double lonDeg)>;

// The grid point of cell (r, c) of a tile: latitude and longitude in degrees.
inline double CellLatitude(const HeightDbLayout& l, uint32_t sectorLat, uint32_t tileLat, uint32_t r)
{
    const double index = (static_cast<double>(sectorLat) * l.tilesLat + tileLat) * l.cellsLat + r;
    return index * (l.arcLat / 3600.0) - 90.0;
}
inline double CellLongitude(const HeightDbLayout& l, uint32_t sectorLon, uint32_t tileLon, uint32_t c)
{
    const double index = (static_cast<double>(sectorLon) * l.tilesLon + tileLon) * l.cellsLon + c;
    return index * (l.arcLon / 3600.0) - 180.0;
}

namespace detail {
inline void Put8(std::vector<uint8_t>* b, uint32_t v)
{
    b->push_back(static_cast<uint8_t>(v));
}
inline void Put16(std::vector<uint8_t>* b, uint32_t v, bool big)
{
    if (big) {
        Put8(b, v >> 8);
        Put8(b, v);
    } else {
        Put8(b, v);
        Put8(b, v >> 8);
    }
}
inline void Put32(std::vector<uint8_t>* b, uint32_t v, bool big)
{
    if (big) {
        Put16(b, v >> 16, true);
        Put16(b, v & 0xFFFF, true);
    } else {
        Put16(b, v & 0xFFFF, false);
        Put16(b, v >> 16, false);
    }
}
inline void Set32(std::vector<uint8_t>* b, size_t at, uint32_t v, bool big)
{
    std::vector<uint8_t> t;
    Put32(&t, v, big);
    memcpy(b->data() + at, t.data(), 4);
}
inline int16_t ClampHeight(double h)
{
    const double r = std::round(h);
    return static_cast<int16_t>(r < -32767 ? -32767 : (r > 32767 ? 32767 : r));
}
}  // namespace detail

// The heights of a tile: h[r * cellsLon + c] for latitude index r, longitude index c.
inline std::vector<int16_t> TileHeights(const HeightDbLayout& l, const HeightDbTile& t, const HeightFunction& f)
{
    std::vector<int16_t> h(static_cast<size_t>(l.cellsLat) * l.cellsLon);
    for (uint32_t r = 0; r < l.cellsLat; ++r) {
        for (uint32_t c = 0; c < l.cellsLon; ++c) {
            h[static_cast<size_t>(r) * l.cellsLon + c] = detail::ClampHeight(
                f(CellLatitude(l, t.sectorLat, t.tileLat, r), CellLongitude(l, t.sectorLon, t.tileLon, c)));
        }
    }
    return h;
}

// JPEG samples of a tile: (height - offset) / scale, rounded and clamped to 0..255.
inline std::vector<uint8_t> TileSamples(const HeightDbLayout& l, const HeightDbTile& t, const HeightFunction& f)
{
    const std::vector<int16_t> h = TileHeights(l, t, f);
    std::vector<uint8_t> s(h.size());
    for (size_t i = 0; i < h.size(); ++i) {
        const double v = std::round((h[i] - static_cast<double>(t.offset)) / (t.scale == 0 ? 1 : t.scale));
        s[i] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
    return s;
}

// Builds a whole file. False (with the reason) when a JPEG tile does not fit
// the database's stream buffer of one byte per cell, or libjpeg failed.
inline bool BuildHeightDb(const HeightDbLayout& l, const std::vector<HeightDbTile>& tiles, const HeightFunction& f,
                          HeightDbImage* pImage, std::string* pError)
{
    using detail::Put16;
    using detail::Put32;
    using detail::Put8;
    const bool big = l.bigEndian;
    HeightDbImage& img = *pImage;
    img = HeightDbImage{};
    if (!JpegSharedCookie(l.jpegQuality, &img.cookie)) {
        *pError = "tables cookie";
        return false;
    }
    const std::vector<std::vector<uint8_t>> cookies = {
        img.cookie, {0xFF, 0xDB}, {0xFF, 0xDA}, {0xFF, 0xD8}, {0x12, 0x34}};
    const uint32_t cells = static_cast<uint32_t>(l.cellsLat) * l.cellsLon;

    // Tile data first, so the list entries know their offsets.
    std::vector<uint8_t> data;
    img.placed.resize(tiles.size());
    img.streams.resize(tiles.size());
    std::vector<uint32_t> values(tiles.size());
    std::vector<uint32_t> cookieOf(tiles.size());
    for (size_t i = 0; i < tiles.size(); ++i) {
        const HeightDbTile& t = tiles[i];
        std::vector<uint8_t> bytes;
        uint32_t cookie = kCookieRaw;
        switch (t.coding) {
            case HeightTileCoding::Constant:
                values[i] = static_cast<uint16_t>(t.constant);
                break;
            case HeightTileCoding::Raw: {
                // Column after column: element c * cellsLat + r, in this machine's order.
                const std::vector<int16_t> h = TileHeights(l, t, f);
                for (uint32_t c = 0; c < l.cellsLon; ++c) {
                    for (uint32_t r = 0; r < l.cellsLat; ++r) {
                        uint8_t two[2];
                        memcpy(two, &h[static_cast<size_t>(r) * l.cellsLon + c], 2);
                        bytes.insert(bytes.end(), two, two + 2);
                    }
                }
                break;
            }
            case HeightTileCoding::Jpeg:
            case HeightTileCoding::Stream: {
                std::vector<uint8_t> rest;
                if (t.coding == HeightTileCoding::Jpeg) {
                    cookie = kCookieJpegTables;
                    if (!JpegAbbreviatedRest(TileSamples(l, t, f), l.cellsLon, l.cellsLat, l.jpegQuality, l.jfif,
                                             &rest)) {
                        *pError = "tile encode";
                        return false;
                    }
                } else {
                    cookie = kCookieSoiOnly;
                    if (t.stream.size() < 4) {
                        *pError = "tile stream too short";
                        return false;
                    }
                    rest.assign(t.stream.begin() + 2, t.stream.end());
                    PadToPairs(&rest);
                }
                if (cookies[cookie].size() + rest.size() > cells) {
                    *pError = "stream of " + std::to_string(cookies[cookie].size() + rest.size()) +
                              " bytes exceeds the stream buffer of " + std::to_string(cells);
                    return false;
                }
                Put16(&bytes, t.scale, big);
                Put16(&bytes, static_cast<uint16_t>(t.offset), big);
                bytes.insert(bytes.end(), rest.begin(), rest.end());
                img.streams[i] = cookies[cookie];
                img.streams[i].insert(img.streams[i].end(), rest.begin(), rest.end());
                break;
            }
            case HeightTileCoding::NoData:
                cookie = kCookieNoData;
                bytes = {0, 0};
                break;
            case HeightTileCoding::UnknownKind:
                cookie = kCookieUnknown;
                bytes = {0, 0};
                break;
        }
        if (t.cookieOverride >= 0) cookie = static_cast<uint32_t>(t.cookieOverride);
        cookieOf[i] = cookie;
        if (t.coding != HeightTileCoding::Constant) {
            values[i] = static_cast<uint32_t>(data.size());
            img.placed[i].dataSize = static_cast<uint32_t>(bytes.size());
            data.insert(data.end(), bytes.begin(), bytes.end());
        }
    }

    // Header, geometry, cookies.
    std::vector<uint8_t>& b = img.bytes;
    const char header[16] = {'V', 'L', big ? 'B' : 'L', 'E', 'H', 'G', 'D', 'B', '0', '0', '1', 0, 0, 0, 0, 0x1A};
    b.insert(b.end(), header, header + 16);
    Put8(&b, l.tilesLon);
    Put8(&b, l.tilesLat);
    Put16(&b, l.cellsLon, big);
    Put16(&b, l.cellsLat, big);
    Put8(&b, l.arcLon);
    Put8(&b, l.arcLat);
    Put32(&b, 0, big);  // offsets, set below
    Put32(&b, 0, big);
    Put32(&b, 0, big);
    const uint32_t cookieCount = l.noCookies ? 0 : kCookieCount;
    Put16(&b, cookieCount, big);
    for (uint32_t i = 0; i < cookieCount; ++i) Put16(&b, static_cast<uint32_t>(cookies[i].size()), big);
    for (uint32_t i = 0; i < cookieCount; ++i) b.insert(b.end(), cookies[i].begin(), cookies[i].end());

    // Sectors and their sorted tile lists.
    std::map<std::pair<uint8_t, uint8_t>, std::vector<size_t>> sectors;
    for (size_t i = 0; i < tiles.size(); ++i) sectors[{tiles[i].sectorLat, tiles[i].sectorLon}].push_back(i);
    for (auto& s : sectors) {
        std::sort(s.second.begin(), s.second.end(), [&](size_t x, size_t y) {
            return std::make_pair(tiles[x].tileLat, tiles[x].tileLon) <
                   std::make_pair(tiles[y].tileLat, tiles[y].tileLon);
        });
    }
    img.rootOffset = static_cast<uint32_t>(b.size());
    Put16(&b, static_cast<uint32_t>(sectors.size()), big);
    uint32_t listOffset = 0;
    for (const auto& s : sectors) {
        Put8(&b, s.first.first);
        Put8(&b, s.first.second);
        Put16(&b, static_cast<uint32_t>(s.second.size()), big);
        Put32(&b, listOffset, big);
        listOffset += static_cast<uint32_t>(s.second.size() * 8);
    }
    img.tileListBase = static_cast<uint32_t>(b.size());
    for (const auto& s : sectors) {
        for (size_t i : s.second) {
            const HeightDbTile& t = tiles[i];
            img.placed[i].entryAt = static_cast<uint32_t>(b.size());
            Put8(&b, t.tileLat);
            Put8(&b, t.tileLon);
            const uint32_t flags = (t.coding == HeightTileCoding::Constant ? 1u : 0u) |
                                   (static_cast<uint32_t>(t.quality) << 1) | ((cookieOf[i] & 0x7F) << 9);
            Put16(&b, flags, big);
            Put32(&b, values[i], big);
        }
    }
    img.tileDataBase = static_cast<uint32_t>(b.size());
    for (size_t i = 0; i < tiles.size(); ++i) {
        if (tiles[i].coding != HeightTileCoding::Constant) img.placed[i].dataAt = img.tileDataBase + values[i];
    }
    b.insert(b.end(), data.begin(), data.end());
    detail::Set32(&b, 24, img.rootOffset, big);
    detail::Set32(&b, 28, img.tileListBase, big);
    detail::Set32(&b, 32, img.tileDataBase, big);
    return true;
}

}  // namespace vltest
