// libFuzzer target: the buffer decoders on any bytes. The input is a memory
// image (header and body); the body is walked with decoders picked by its own
// bytes, the way an aiding format trusts counts and lengths it reads.
// fuzz-seeds: engine/runtime/testdata/*.bin
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/runtime/agps_header.h"
#include "engine/runtime/binary_data.h"
#include "engine/runtime/os/os_log.h"

// Every refused input is logged; at fuzzing speed that is all the target
// would do, so the platform log keeps only fatal lines here.
extern "C" int __android_log_set_minimum_priority(int priority);

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    __android_log_set_minimum_priority(VL_OS_LOG_FATAL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 20) return 0;
    // An exactly sized copy: a decoder reading one byte past it is caught.
    std::vector<uint8_t> image(data, data + size);
    const uint8_t* buf = image.data();
    const uint32_t n = static_cast<uint32_t>(size);

    VlAgpsHeader header{};
    if (n >= VL_AGPS_HEADER_SIZE) ReadVlAgpsHeaderFromBuf(buf, &header);
    VlBinaryDataFile file{};
    uint32_t cursor = 0;
    VlBinaryBufHeaderRead(&file, buf, n, &cursor);
    const uint32_t flag = file.header.littleEndian;

    uint8_t out[64] = {};
    uint32_t outCursor = 0;
    while (!VlBufCursorIsOverrun(cursor, n) && cursor < n) {
        const uint8_t op = BufReadByte(buf, n, &cursor);
        switch (op % 12) {
            case 0:
                BufReadWord(buf, n, &cursor);
                break;
            case 1:
                BufReadLong(buf, n, &cursor);
                break;
            case 2:
                BufReadWordFlip(buf, n, &cursor);
                break;
            case 3:
                BufReadLongFlip(buf, n, &cursor);
                break;
            case 4:
                BufReadWordEx(buf, n, &cursor, &flag);
                break;
            case 5:
                BufReadLongEx(buf, n, &cursor, &flag);
                break;
            case 6: {
                AgpsTime t{};
                BufReadAgpsTime(buf, n, &cursor, &t);
                break;
            }
            case 7: {
                const char* text = nullptr;
                uint32_t length = 0;
                const int32_t used = BufReadString(buf + cursor, n - cursor, &text, &length);
                if (used > 0) {
                    // Touch every character the length claims.
                    volatile uint8_t sum = 0;
                    for (uint32_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + text[i]);
                    cursor += static_cast<uint32_t>(used);
                }
                break;
            }
            case 8: {
                // A count read from the data sizes a copy into a small buffer.
                const uint8_t count = BufReadByte(buf, n, &cursor);
                BufFillByte(out, sizeof out, &outCursor, count, count);
                if (VlBufCursorIsOverrun(outCursor, sizeof out)) outCursor = 0;
                break;
            }
            case 9:
                BufWriteLong(out, sizeof out, &outCursor, BufReadLong(buf, n, &cursor));
                break;
            case 10:
                BufWriteWordEx(out, sizeof out, &outCursor, BufReadWord(buf, n, &cursor), &flag);
                break;
            default: {
                uint8_t header16[VL_AGPS_HEADER_SIZE];
                VlAgpsHeader h{};
                h.littleEndian = flag;
                memcpy(h.tag, buf + (cursor < n ? cursor : 0), n - (cursor < n ? cursor : 0) >= 4 ? 4 : 0);
                h.version = BufReadWord(buf, n, &cursor);
                WriteVlAgpsHeaderToBuf(header16, &h);
                break;
            }
        }
        if (VlBufCursorIsOverrun(outCursor, sizeof out)) outCursor = 0;
    }
    return 0;
}
