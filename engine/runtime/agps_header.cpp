#include "engine/runtime/agps_header.h"

#include <cstdio>
#include <cstring>

#include "engine/runtime/files.h"

namespace {
constexpr uint8_t kHeaderEndByte = 0x1A;
constexpr int32_t kDigitBias = 111 * '0';  // three '0'-based digits: 5328
}  // namespace

int32_t WriteVlAgpsHeaderToBuf(uint8_t* pDest, const VlAgpsHeader* pHeader)
{
    if (pDest == nullptr || pHeader == nullptr) return 0;
    char digits[8];
    const int n = snprintf(digits, sizeof digits, "%d", pHeader->version);
    if (n <= 0 || n > 4) return 0;

    pDest[0] = 'V';
    pDest[1] = 'L';
    pDest[2] = pHeader->littleEndian != 0 ? 'L' : 'B';
    pDest[3] = 'E';
    // Shorter versions are zero-padded on the left; a fourth digit lands on
    // byte 11 and is overwritten by the zero bytes below, as the readers expect.
    int pos = 8;
    for (int i = n; i < 3; ++i) pDest[pos++] = '0';
    for (int i = 0; i < n; ++i) pDest[pos++] = static_cast<uint8_t>(digits[i]);
    // At most four characters, zero bytes after a shorter tag.
    bool ended = false;
    for (int i = 0; i < 4; ++i) {
        ended = ended || pHeader->tag[i] == '\0';
        pDest[4 + i] = ended ? 0 : static_cast<uint8_t>(pHeader->tag[i]);
    }
    memset(pDest + 11, 0, 4);
    pDest[15] = kHeaderEndByte;
    return static_cast<int32_t>(VL_AGPS_HEADER_SIZE);
}

int32_t ReadVlAgpsHeaderFromBuf(const uint8_t* pSrc, VlAgpsHeader* pHeader)
{
    if (pSrc == nullptr || pHeader == nullptr) return 0;
    if (pSrc[0] != 'V' || pSrc[1] != 'L') return 0;
    uint32_t littleEndian;
    if (pSrc[2] == 'L' && pSrc[3] == 'E') {
        littleEndian = 1;
    } else if (pSrc[2] == 'B' && pSrc[3] == 'E') {
        littleEndian = 0;
    } else {
        return 0;
    }
    pHeader->littleEndian = littleEndian;
    memcpy(pHeader->tag, pSrc + 4, 4);
    pHeader->tagEnd = 0;
    // Digits are not checked: odd characters give a meaningless version.
    pHeader->version = static_cast<uint16_t>(pSrc[8] * 100 + pSrc[9] * 10 + pSrc[10] - kDigitBias);
    return static_cast<int32_t>(VL_AGPS_HEADER_SIZE);
}

int32_t WriteVlAgpsHeader(VlFileHandle file, const VlAgpsHeader* pHeader)
{
    if (file == nullptr || pHeader == nullptr) return 0;
    uint8_t bytes[VL_AGPS_HEADER_SIZE];
    if (WriteVlAgpsHeaderToBuf(bytes, pHeader) == 0) return 0;
    return static_cast<int32_t>(VlFileWrite(bytes, 1, VL_AGPS_HEADER_SIZE, file));
}

int32_t ReadVlAgpsHeader(VlFileHandle file, VlAgpsHeader* pHeader)
{
    if (file == nullptr || pHeader == nullptr) return 0;
    uint8_t bytes[VL_AGPS_HEADER_SIZE];
    if (VlFileRead(bytes, 1, VL_AGPS_HEADER_SIZE, file) != VL_AGPS_HEADER_SIZE) return 0;
    return ReadVlAgpsHeaderFromBuf(bytes, pHeader);
}
