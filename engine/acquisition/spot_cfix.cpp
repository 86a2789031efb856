// Spot coherent fix. Each satellite of fresh knowledge is searched over W
// Doppler bins around its prediction and N code samples around its
// predicted code, with the coherent fix's row transforms, correlation and
// peak analysis; the learned Doppler offset narrows later satellites.
#include "engine/acquisition/spot_cfix.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/dsp/ca_code.h"
#include "engine/runtime/status.h"
#include "engine/runtime/work_pad.h"

namespace {

constexpr uint32_t kSecondsPerWeek = 604800;
constexpr double kChipMetres = 293.0522561094819;
constexpr float kLight = 299792458.0f;

bool Aborted(const volatile uint8_t* abortByte)
{
    return abortByte != nullptr && *abortByte != 0;
}

uint64_t Age(const SpotSatAge& a, uint16_t week, uint32_t seconds)
{
    if (a.week == week) return static_cast<uint32_t>(seconds - a.seconds);
    if (a.week < week) return static_cast<uint32_t>(seconds + kSecondsPerWeek - a.seconds);
    return 1ull << 32;  // from a later week: oldest
}

bool ScopePairOk(int32_t e, int32_t f)
{
    switch (e) {
        case 64:
            return f <= 512;
        case 128:
            return f <= 256;
        case 256:
            return f == 256 || f <= 128;
        case 512:
            return f <= 64;
        default:
            return false;
    }
}

}  // namespace

int32_t SpotCfix_MemSize()
{
    return static_cast<int32_t>(kSpotCfixMemSize);
}

int32_t CalcCphDoppScopeSpot2(const AgpsAiding* aiding, const SpotSatAge* ages, uint16_t week, uint32_t seconds,
                              int16_t* dopplerScope, int16_t* codeScope)
{
    const int32_t n = std::min<int32_t>(aiding->count, VL_SPOT_SCOPES);
    if (n <= 0) return 0;
    uint64_t age[VL_SPOT_SCOPES];
    int32_t order[VL_SPOT_SCOPES];
    for (int32_t i = 0; i < n; ++i) {
        const uint8_t prn = aiding->entries[i].prn;
        age[i] = (prn >= 1 && prn <= VL_CFIX_PRN_SLOTS) ? Age(ages[prn - 1], week, seconds) : (1ull << 32);
        order[i] = i;
    }
    // Ascending age (at most 14 entries).
    for (int32_t i = 1; i < n; ++i)
        for (int32_t j = i; j > 0 && age[order[j]] < age[order[j - 1]]; --j) std::swap(order[j], order[j - 1]);
    const uint64_t c = n >= 4 ? age[order[3]] : age[0];
    int32_t open = 0;
    for (int32_t i = 0; i < n; ++i) {
        int16_t w, f = 64;
        if (c <= 12) {
            w = 128;
        } else if (c <= 30) {
            w = 256;
        } else {
            w = 512;
            if (c > 180) {
                // The category's age in chips of range, an even count, plus the margin.
                const int64_t chips = static_cast<int64_t>(static_cast<double>(c) * 100.0 / kChipMetres);
                f = static_cast<int16_t>(std::min<int64_t>(chips / 2 * 2 + 66, 1024));
            }
        }
        dopplerScope[i] = w;
        codeScope[i] = f;
        if (w == 512 && (f < 32 || f > 64)) ++open;
    }
    return open;
}

int32_t SpotCFix(void* pad, uint32_t padSize, const uint16_t* samples, const CFixRequest* req, int32_t L,
                 RawResults* results, const NcfixProfile* thresholds, const int16_t* dopplerScope,
                 const int16_t* codeScope, int16_t* codeSamples, float driftPpm, uint32_t flags,
                 const volatile uint8_t* abortByte)
{
    if (Aborted(abortByte)) return VL_ERR_CANCELLED;
    if (pad == nullptr || samples == nullptr || req == nullptr || results == nullptr || thresholds == nullptr ||
        dopplerScope == nullptr || codeScope == nullptr || codeSamples == nullptr)
        return VL_SPOT_ERR_ARGUMENT;
    if (padSize < kSpotCfixMemSize) return VL_SPOT_ERR_ARGUMENT;
    uint8_t* cursor = static_cast<uint8_t*>(pad);
    uint32_t left = padSize;
    CFixContext* ctx = nullptr;
    const int32_t carved = VlWorkPadAllocate(&ctx, sizeof(CFixContext), &cursor, &left);
    if (carved != 0) return carved;
    memset(ctx, 0, sizeof(CFixContext));
    ctx->samples = samples;
    ctx->driftBias = static_cast<float>(static_cast<double>(driftPpm) * (-1575.42e6) * 1e-6);
    if (!(L == 64 || L == 128 || L == 256 || L == 512)) return VL_CFIX_ERR_LENGTH;
    const int32_t count = std::min<int32_t>(req->aiding.count, VL_SPOT_SCOPES);
    for (int32_t i = 0; i < count; ++i) {
        if (dopplerScope[i] > L) return VL_CFIX_ERR_WIDTH;
        if (!ScopePairOk(dopplerScope[i], codeScope[i])) return VL_SPOT_ERR_ARGUMENT;
    }
    for (uint8_t b : req->expectedBits)
        if (b != 0 && b != 1 && b != 255) return VL_CFIX_ERR_BITS;
    load_interpol_win(ctx->interpWindow);
    const NcfixCfixThresholds& th = thresholds->cfix;
    ctx->outputThreshold = (flags & VL_CFIX_FLAG_ALL) ? 0.0f : th.minSnr;
    for (int32_t i = 0; i < count; ++i) {
        const AgpsAidingEntry& e = req->aiding.entries[i];
        if (e.prn < 1 || e.prn > 32) continue;
        int32_t w = dopplerScope[i];
        if (w == 512 && ctx->reliable >= 1) w = 256;
        if (Aborted(abortByte)) return VL_ERR_CANCELLED;
        VlCFixSleep(1000);
        // Predicted code sample: the sub-millisecond part of the travel time on the 1024-sample grid.
        const double ms = static_cast<double>(e.pseudoRange / kLight) * 1000.0;
        ctx->codeCenter = static_cast<int16_t>(std::lround((ms - std::floor(ms)) * 1024.0) % 1024);
        ctx->codeHalf = static_cast<int16_t>(codeScope[i] / 2);
        CFixSatRecord& s = ctx->sats[e.prn];
        s = CFixSatRecord{};
        const int32_t rc = CFixSingleSV(ctx, i, &req->aiding, ctx->driftBias, req->sampleBits, req->expectedBits, L, w,
                                        static_cast<int16_t>(ctx->learnedOffset), ctx->sats, th.smearAboveNoise,
                                        th.smearBelowPeak, abortByte);
        if (rc == VL_ERR_CANCELLED) return rc;
        if (s.snr > th.minSnr) ++ctx->detected;
        if (s.snr > th.reliableLevel) {
            ++ctx->reliable;
            ctx->driftBias = 0;
            ctx->offsetSum += s.doppler - s.predictedDoppler;
            ctx->learnedOffset = static_cast<float>(static_cast<int32_t>(ctx->offsetSum / ctx->reliable));
        }
        if (ctx->reliable >= 6 || ctx->detected >= 7) break;
    }
    if (Aborted(abortByte)) return VL_ERR_CANCELLED;
    return getGpsMeas(req, ctx, results, ctx->outputThreshold, codeSamples, thresholds);
}

int32_t SpotCFixMngr(uint32_t, void* pad, uint32_t padSize, const uint16_t* samples, const CFixRequest* req, int32_t L,
                     const SpotSatAge* ages, uint16_t week, uint32_t seconds, uint32_t, RawResults* results,
                     const NcfixProfile* thresholds, int16_t* codeSamples, float driftPpm, uint32_t flags,
                     int16_t* strongCount, const volatile uint8_t* abortByte, uint8_t force)
{
    if (Aborted(abortByte)) return VL_ERR_CANCELLED;
    if (strongCount != nullptr) *strongCount = 0;
    if (pad == nullptr || samples == nullptr || req == nullptr || ages == nullptr || results == nullptr ||
        thresholds == nullptr || codeSamples == nullptr || strongCount == nullptr || padSize < kSpotCfixMemSize)
        return VL_SPOT_ERR_ARGUMENT;
    if (L != 512) return VL_CFIX_ERR_LENGTH;
    int16_t dopplerScope[VL_SPOT_SCOPES] = {};
    int16_t codeScope[VL_SPOT_SCOPES] = {};
    const int32_t open = CalcCphDoppScopeSpot2(&req->aiding, ages, week, seconds, dopplerScope, codeScope);
    CFixContext* ctx = static_cast<CFixContext*>(pad);
    int32_t rc;
    if (open > 0 || force == 1) {
        CFixInitSnap(ctx, 0, req, results);
        if (Aborted(abortByte)) return VL_ERR_CANCELLED;
        rc = CFix(0, ctx, 0, samples, req, L, results, thresholds, codeSamples, flags, abortByte);
    } else {
        if (Aborted(abortByte)) return VL_ERR_CANCELLED;
        rc = SpotCFix(pad, padSize, samples, req, L, results, thresholds, dopplerScope, codeScope, codeSamples,
                      driftPpm, flags, abortByte);
    }
    *strongCount = ctx->reliable;
    return rc;
}
