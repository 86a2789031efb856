// Fuzzes the coherent fix and the spot search with arbitrary aiding and
// capture bytes: the first bytes pick the format, length, satellites (their
// Doppler and pseudo-range as raw floats, so non-finite values come too),
// scopes and bits; the rest is the capture, repeated to its length.
// fuzz-seeds: engine/acquisition/testdata/cfix_*.bin
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/acquisition/cfix.h"
#include "engine/acquisition/spot_cfix.h"
#include "engine/testing/fuzz_bytes.h"

namespace {

constexpr size_t kHeader = 4 + 4 * 11 + VL_CFIX_EXPECTED_BITS;

int32_t NoSleep(uint32_t)
{
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size <= kHeader) return 0;
    static const int16_t kLengths[4] = {64, 64, 128, 80};  // 80 is refused
    static const int16_t kScopes[4][2] = {{128, 64}, {256, 64}, {512, 64}, {64, 512}};
    VlCFixSleepHookSet(NoSleep);
    CFixRequest req{};
    req.sampleBits = (data[0] & 1) != 0 ? 1 : 2;
    const int32_t L = kLengths[(data[0] >> 1) & 3];
    const uint32_t flags = (data[0] >> 3) & 1u;
    req.coherentMs = static_cast<int16_t>(L);
    req.clockDrift = static_cast<float>(static_cast<int8_t>(data[1])) / 8.0f;
    // One or two satellites (each a coherent search of the whole capture);
    // a quarter of the inputs take three or four.
    req.aiding.count = static_cast<uint16_t>(data[2] >= 0xC0 ? 3 + data[2] % 2 : 1 + data[2] % 2);
    int16_t doppler[VL_SPOT_SCOPES] = {}, code[VL_SPOT_SCOPES] = {};
    for (int i = 0; i < 4; ++i) {
        const uint8_t* e = data + 4 + 11 * i;
        AgpsAidingEntry& a = req.aiding.entries[i];
        a.prn = static_cast<uint8_t>(e[0] % 36);
        a.source = e[1];
        memcpy(&a.doppler, e + 2, 4);
        memcpy(&a.pseudoRange, e + 6, 4);
        doppler[i] = kScopes[e[10] & 3][0];
        code[i] = kScopes[e[10] & 3][1];
    }
    for (int i = 0; i < VL_CFIX_EXPECTED_BITS; ++i) {
        const uint8_t b = data[4 + 44 + i];
        req.expectedBits[i] = b < 100 ? 1 : b < 200 ? 255 : b < 250 ? 0 : b;
    }
    const size_t bytes = static_cast<size_t>(L) * (req.sampleBits == 1 ? 256 : 512);
    std::vector<uint16_t> raw(bytes / 2);
    uint8_t* out = reinterpret_cast<uint8_t*>(raw.data());
    VlFuzzFillRepeated(out, bytes, data + kHeader, size - kHeader);
    NcfixProfile profile{};
    VlDefaultsThresholds(&profile);
    RawResults results{};
    int16_t codes[VL_RAW_RESULTS_MAX] = {};
    std::vector<uint8_t> pad(kSpotCfixMemSize);
    CFixContext* ctx = reinterpret_cast<CFixContext*>(pad.data());
    CFixInit(ctx, 0);
    CFixInitSnap(ctx, 0, &req, &results);
    CFix(0, ctx, 0, raw.data(), &req, L, &results, &profile, codes, flags, nullptr);
    SpotCFix(pad.data(), kSpotCfixMemSize, raw.data(), &req, L, &results, &profile, doppler, code, codes,
             req.clockDrift, flags, nullptr);
    VlCFixSleepHookSet(nullptr);
    return 0;
}
