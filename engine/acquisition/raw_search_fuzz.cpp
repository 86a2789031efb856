// Fuzzes the raw search with arbitrary capture bytes: the first bytes pick the
// bit format, satellites, predictions and width; the rest is the capture.
// The search must stay inside its pad and the capture whatever the samples.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/acquisition/raw_search_aided.h"
#include "engine/testing/fuzz_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 9) return 0;
    static const int32_t kWidths[4] = {0, 250, 500, 3000};
    NcfixRequest req{};
    req.sampleBits = (data[0] & 1) != 0 ? 1 : 2;
    req.dopplerWidthHz = kWidths[(data[0] >> 1) & 3];
    req.clockDrift = static_cast<float>(static_cast<int8_t>(data[1])) / 16.0f;
    // A few satellites (each is a search of its own over the whole capture);
    // one value in sixteen asks more than the search keeps (ten).
    req.aiding.count = static_cast<uint16_t>(data[2] >= 0xF0 ? 11 + data[2] % 2 : 1 + data[2] % 4);
    for (int i = 0; i < req.aiding.count; ++i) {
        req.aiding.entries[i].prn = static_cast<uint8_t>(data[3 + (i % 4)] % 40);
        req.aiding.entries[i].doppler = static_cast<float>(static_cast<int8_t>(data[4 + (i % 3)])) * 100.0f;
    }
    // Short inputs are repeated to fill 16 or 32 ms, so every input reaches
    // the search.
    const size_t bytesPerMs = req.sampleBits == 1 ? 256 : 512;
    const size_t ms = (data[0] & 8) != 0 ? 32 : 16;
    std::vector<uint8_t> raw(ms * bytesPerMs);
    VlFuzzFillRepeated(raw.data(), raw.size(), data + 8, size - 8);
    req.snapLength = static_cast<uint32_t>(ms);
    req.integrationMs = static_cast<uint16_t>(req.snapLength);
    NcfixProfile profile;
    VlDefaultsThresholds(&profile);
    std::vector<uint8_t> pad(NCFIX_MemSize(&profile));
    uint8_t* cursor = pad.data();
    uint16_t count = 0;
    SVDataCoarse list[10];
    uint8_t found = 0;
    float offset = 0.0f;
    uint8_t abortByte = 0;
    NcfixParams p{.remaining = static_cast<int32_t>(pad.size()),
                  .profile = &profile,
                  .pCount = &count,
                  .list = list,
                  .pFound = &found,
                  .pOffset = &offset,
                  .mergeMode = static_cast<uint8_t>(data[7] & 1),
                  .neverEarly = static_cast<uint8_t>((data[7] >> 1) & 1),
                  .abortByte = &abortByte};
    NCFIX_Mngr(nullptr, &req, raw.data(), &cursor, &p);
    return 0;
}
