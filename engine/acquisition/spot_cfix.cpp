// Spot coherent fix. Divisions: the scope table; the per-satellite plan
// (Doppler rows, code window, noise windows, bit alignment); the code-domain
// columns; correlation, cut-out and bit wipe-off of one satellite; the
// satellite loop and the manager.
#include "engine/acquisition/spot_cfix.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/dsp/ca_code.h"
#include "engine/dsp/complex_kernels.h"
#include "engine/dsp/fft.h"
#include "engine/dsp/sample_unpack.h"
#include "engine/runtime/status.h"
#include "engine/runtime/work_pad.h"

namespace {

constexpr uint32_t kSecondsPerWeek = 604800;
constexpr double kChipMetres = 293.0522561094819;
constexpr float kLight = 299792458.0f;

bool Aborted(const volatile uint8_t* abortByte)
{
    return abortByte != nullptr && __atomic_load_n(abortByte, __ATOMIC_RELAXED) != 0;  // set by another thread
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

namespace {

constexpr int32_t kNoiseGap = 60;  // samples between the code window and the noise windows
constexpr int32_t kWipeShift = 6;
constexpr int32_t kWipeLimit = 16383;  // parts into the wipe-off: the x2 after the first transform fits

// Half-open ranges on a circle of n; a second range of zero length is absent.
struct Ranges {
    int32_t start1, end1, start2, end2;
    int32_t Length() const { return (end1 - start1) + (end2 - start2); }
    // The k-th position of the ranges in order.
    int32_t At(int32_t k) const { return k < end1 - start1 ? start1 + k : start2 + (k - (end1 - start1)); }
};

// One satellite's search plan: Doppler rows, code window, bit alignment, noise windows.
struct SpotPlan {
    Ranges rows;           // spectrum bins, first range then wrap range
    Ranges code;           // code samples on the 1024 grid
    int32_t predictedBin;  // G
    int32_t exponent;      // E: whole kilohertz of the code spectrum's rotation
    int32_t split;         // bins from split - 1 on rotate by E + 1
    int32_t W, N, log2W;
    int32_t bitOffset;  // rows
    int32_t rowsPerBit;
    int32_t type;       // 0 no wrap, 1 wrap above L, 2 wrap below 0
    Ranges noise;       // noise samples on the 1024 grid
    int32_t wipeShift;  // left shift into the wipe-off
};
static_assert(sizeof(SpotPlan) <= 256, "the plan is a small pad block");

int32_t RoundHalfAway(double v)
{
    return static_cast<int32_t>(v >= 0 ? std::floor(v + 0.5) : -std::floor(-v + 0.5));
}

int32_t Wrap1024(int32_t v)
{
    return ((v % 1024) + 1024) % 1024;
}

void Plan(SpotPlan& p, const AgpsAidingEntry& e, float driftBias, float learned, int32_t L, int32_t W, int32_t N)
{
    const float d = e.doppler + driftBias + learned;
    // Whole kilohertz and the bin of the rest.
    const double neg = -static_cast<double>(d) / 1000.0;
    int32_t n = static_cast<int32_t>(std::ceil(neg));
    int32_t o = RoundHalfAway(std::fabs(neg - n) * L);
    if (o == L) {
        n -= 1;
        o = 0;
    }
    p.split = o + L / 2 + 1;
    p.exponent = n;
    if (p.split > L) {
        p.exponent = n - 1;
        p.split -= L;
    }
    if (p.split == L) p.split = L + 1;
    const double binHz = 1000.0 / L;
    const int32_t G = static_cast<int32_t>(std::floor((d - 1000.0 * std::floor(d / 1000.0)) / binHz));
    const int32_t H = W / 2;
    p.predictedBin = G;
    if (H >= G) {
        p.type = 2;
        p.rows = Ranges{0, G + H, L + G - H, L};
    } else if (G + H > L) {
        p.type = 1;
        p.rows = Ranges{0, (G + H) % L - 1, G - H - 1, L};
    } else {
        p.type = 0;
        p.rows = Ranges{G - H, G + H, 0, 0};
    }
    // Predicted code sample: the sub-millisecond travel time on the 1024-sample grid.
    const double ms = static_cast<double>(e.pseudoRange / kLight) * 1000.0;
    const int32_t M = RoundHalfAway((ms - std::floor(ms)) * 1024.0) % 1024;
    const int32_t O = N / 2;
    if (M < O) {
        p.code = Ranges{M - O + 1023, 1024, 0, M + O - 1};
    } else if (M > 1024 - O) {
        p.code = Ranges{M - O - 1, 1024, 0, (M + O - 1) % 1024};
    } else {
        p.code = Ranges{M - O - 1, M + O - 1, 0, 0};
    }
    p.W = W;
    p.N = N;
    p.log2W = static_cast<int32_t>(std::log(static_cast<double>(W)) / 0.693147);
    p.bitOffset = RoundHalfAway(W * (0.08 - static_cast<double>(e.pseudoRange) / 299792458.0) * 1000.0 / L);
    p.rowsPerBit = W * 20 / L;
    // Noise: X samples per row, 60 samples clear of the code window.
    const int32_t X = 4096 / W;
    const bool wrapped = p.code.end2 > p.code.start2;
    const int32_t start = p.code.start1, end = wrapped ? p.code.end2 : p.code.end1;
    if (!wrapped && X / 2 + kNoiseGap >= start) {
        p.noise = Ranges{end + kNoiseGap, end + kNoiseGap + X, 0, 0};
    } else {
        p.noise = Ranges{start - kNoiseGap - X / 2, start - kNoiseGap, end + kNoiseGap, end + kNoiseGap + X / 2};
    }
}

// The code spectrum (transformed resampled chips), normalised; returns the
// multiply shift.
int32_t SpotCode(CFixContext* ctx, int32_t prn)
{
    memset(ctx->gold, 0, sizeof ctx->gold);
    cacode_find(prn, ctx->gold + 1);
    gold_to_1024(ctx->gold, ctx->work);
    FFT(ctx->work, ctx->codeSpectrum, 10);
    const int32_t m = scale_vector_new2(reinterpret_cast<int16_t*>(ctx->codeSpectrum), 2048, 32767, 8192);
    return 13 - m;
}

// Row transforms with the plain taper and group compensation: afterwards
// column m holds the 1024-point code-domain spectrum of Doppler bin m.
int32_t SpotColumns(CFixContext* ctx, int32_t L, bool oneBit, const volatile uint8_t* abortByte)
{
    memset(ctx->window, 0, sizeof ctx->window);
    const int32_t M = std::min<int32_t>(L, 440), half = M / 2, step = 23405 / half;
    for (int32_t i = 0; i < half; ++i) ctx->window[i] = static_cast<int16_t>(9362 + step * i);
    for (int32_t i = half, mag = 9362 + step * (half - 1); i < M; ++i, mag -= step)
        ctx->window[i] = static_cast<int16_t>(std::max(mag, 0));
    ctx->bins = static_cast<int16_t>(L);
    ctx->binStart = 0;
    ctx->binEnd = static_cast<int16_t>(std::min<int32_t>(L, 511));  // bin 511 stays zero
    const int32_t rc = CFixRowTransforms(ctx, L, oneBit, abortByte);
    if (rc != 0) return rc;
    const int32_t perGroup = L / 8;
    for (int32_t k = 0; k < 8; ++k) {
        if (Aborted(abortByte)) return VL_ERR_CANCELLED;
        Generate_ExponentGen(ctx->exponent, static_cast<float>(k), 8.0f, VL_CFIX_SAMPLES_PER_MS);
        for (int32_t m = k * perGroup; m < (k + 1) * perGroup; ++m) {
            UnpackCol4To16_CFixA(ctx->columns, ctx->column, m, 8);
            CmplxMultWithShiftS16A(ctx->column, ctx->exponent, VL_CFIX_SAMPLES_PER_MS, 7);
            FFT(ctx->column, ctx->work, 10);
            Packed4Complex* col = ctx->columns + m * VL_CFIX_SAMPLES_PER_MS;
            for (int32_t i = 0; i < VL_CFIX_SAMPLES_PER_MS; ++i) col[i] = VlSamplePack4(ctx->work[i], 0, 5);
        }
    }
    return 0;
}

// Column of one bin times the code spectrum rotated by e whole kilohertz,
// back to the code domain in ctx->column.
void CorrelateBin(CFixContext* ctx, int32_t bin, int32_t e, int32_t shift)
{
    UnpackCol4To16_CFixA(ctx->columns, ctx->work, bin, 8);
    const int32_t r = Wrap1024(e);
    const uint32_t packed = static_cast<uint32_t>(shift);
    CmplxMult_16Bitx16Bit_result_16BitSA(ctx->work, ctx->codeSpectrum + r, ctx->work,
                                         packed + 256u * static_cast<uint32_t>(1024 - r));
    if (r > 0)
        CmplxMult_16Bitx16Bit_result_16BitSA(ctx->work + (1024 - r), ctx->codeSpectrum, ctx->work + (1024 - r),
                                             packed + 256u * static_cast<uint32_t>(r));
    IFFT(ctx->work, ctx->column, 10);
}

// W Doppler values of one code sample (stride apart), back to time, the
// data bits wiped off, and forward again; in place.
void WipeBits(CFixContext* ctx, ComplexS16* v, int32_t stride, const SpotPlan& p, const uint8_t* bits)
{
    ComplexS16* t = ctx->work;
    ComplexS16* f = ctx->column;
    for (int32_t k = 0; k < p.W; ++k)
        t[k] = ComplexS16{static_cast<int16_t>(v[k * stride].re * (1 << p.wipeShift)),
                          static_cast<int16_t>(v[k * stride].im * (1 << p.wipeShift))};
    IFFT(t, f, static_cast<uint32_t>(p.log2W));
    const int32_t last = VL_CFIX_EXPECTED_BITS * p.rowsPerBit;
    const int32_t scale = p.W >= 128 ? 2 : 1;
    for (int32_t k = 0; k < p.W; ++k) {
        const int32_t i = p.bitOffset + k;
        int32_t sign = 0;
        if (i >= 0 && i < last) sign = bits[i / p.rowsPerBit] == 255 ? -1 : bits[i / p.rowsPerBit] == 1 ? 1 : 0;
        f[k] = ComplexS16{static_cast<int16_t>(f[k].re * sign * scale), static_cast<int16_t>(f[k].im * sign * scale)};
    }
    FFT(f, t, static_cast<uint32_t>(p.log2W));
    for (int32_t k = 0; k < p.W; ++k) v[k * stride] = t[k];
}

struct SpotSearch {
    CFixContext* ctx;
    ComplexS16* cut;  // W rows of N code samples
    SpotPlan* plan;
};

int32_t SpotCFixSingleSV(SpotSearch& s, const AgpsAidingEntry& e, int32_t L, int32_t W, int32_t N, const uint8_t* bits,
                         const NcfixCfixThresholds& th, const volatile uint8_t* abortByte)
{
    CFixContext* ctx = s.ctx;
    SpotPlan& p = *s.plan;
    Plan(p, e, ctx->driftBias, ctx->learnedOffset, L, W, N);
    const int32_t shift = SpotCode(ctx, e.prn);
    const int32_t X = p.noise.Length();
    // Correlation of every row, its code window cut out, its noise samples kept.
    for (int32_t r = 0; r < W; ++r) {
        if (Aborted(abortByte)) return VL_ERR_CANCELLED;
        const int32_t bin = p.rows.At(r);
        CorrelateBin(ctx, bin, bin + 1 >= p.split ? p.exponent + 1 : p.exponent, shift);
        for (int32_t j = 0; j < N; ++j) s.cut[r * N + j] = ctx->column[Wrap1024(p.code.At(j))];
        for (int32_t j = 0; j < X; ++j) ctx->noiseMatrix[r + W * j] = ctx->column[Wrap1024(p.noise.At(j))];
    }
    // The wipe-off works at 64 times the cut's level for precision; strong
    // satellites would overflow 16 bits there, so the shift is lowered for
    // the whole satellite (cut and noise alike, so the SNR is kept).
    int32_t largest = 0;
    for (int32_t q = 0; q < W * N; ++q)
        largest = std::max({largest, std::abs(int32_t{s.cut[q].re}), std::abs(int32_t{s.cut[q].im})});
    for (int32_t q = 0; q < W * X; ++q)
        largest =
            std::max({largest, std::abs(int32_t{ctx->noiseMatrix[q].re}), std::abs(int32_t{ctx->noiseMatrix[q].im})});
    p.wipeShift = kWipeShift;
    while (p.wipeShift > 0 && (largest << p.wipeShift) > kWipeLimit) --p.wipeShift;
    for (int32_t j = 0; j < N; ++j) WipeBits(ctx, s.cut + j, N, p, bits);
    double noise = 0;
    for (int32_t j = 0; j < X; ++j) {
        ComplexS16* v = ctx->noiseMatrix + W * j;
        WipeBits(ctx, v, 1, p, bits);
        for (int32_t k = 0; k < W; ++k)
            noise += static_cast<double>(v[k].re) * v[k].re + static_cast<double>(v[k].im) * v[k].im;
    }
    noise = noise / (static_cast<double>(X) * W) * 0.8333333333333334;
    ctx->noise = noise < 10 ? 100000.0f : static_cast<float>(noise);
    if (Aborted(abortByte)) return VL_ERR_CANCELLED;
    CFixResetPeaks(ctx);
    for (int32_t r = 0; r < W; ++r) CFixKeepPeak(ctx, s.cut + r * N, N, r, th.smearAboveNoise, th.smearBelowPeak);
    const CFixPeak& best = ctx->peaks[CFixBestPeak(ctx)];
    const int32_t r = best.bin;
    // The window's outer rows have no outer neighbour: the peak's own power
    // stands in, which leaves the bin uninterpolated.
    auto rowPower = [&](int32_t row) {
        if (row < 0 || row >= W) return static_cast<double>(best.power);
        const ComplexS16 v = s.cut[row * N + best.codeSample];
        return static_cast<double>(v.re) * v.re + static_cast<double>(v.im) * v.im;
    };
    // Row to spectrum bin through the plan (on the circle of L bins, kept
    // next to the prediction so that interpolation does not jump at the wrap).
    int32_t bin = p.rows.At(r);
    if (bin - p.predictedBin > L / 2) bin -= L;
    if (p.predictedBin - bin > L / 2) bin += L;
    const int32_t sample = p.code.start1 + best.codeSample;  // the code window is contiguous on the circle
    CFixStoreMeasurement(ctx, e.prn, best, bin, rowPower(r - 1), rowPower(r + 1), sample, e.doppler, ctx->driftBias,
                         static_cast<int16_t>(ctx->learnedOffset), L);
    return 0;
}

}  // namespace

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
    SpotSearch s{};
    int32_t rc = VlWorkPadAllocate(&s.ctx, sizeof(CFixContext), &cursor, &left);
    if (rc == 0) rc = VlWorkPadAllocate(&s.plan, sizeof(SpotPlan), &cursor, &left);
    if (rc == 0) rc = VlWorkPadAllocate(&s.cut, kSpotCutBytes, &cursor, &left);
    if (rc != 0) return rc;
    CFixContext* ctx = s.ctx;
    memset(ctx, 0, sizeof(CFixContext));
    memset(s.plan, 0, sizeof(SpotPlan));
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
    rc = SpotColumns(ctx, L, req->sampleBits == 1, abortByte);
    if (rc != 0) return rc;
    float offsetSum = 0;
    int16_t learned = 0;
    for (int32_t i = 0; i < count; ++i) {
        const AgpsAidingEntry& e = req->aiding.entries[i];
        if (e.prn < 1 || e.prn > 32) continue;
        if (!CFixAidingUsable(e, ctx->driftBias + ctx->learnedOffset)) continue;  // not measured
        int32_t w = dopplerScope[i];
        if (w == 512 && ctx->reliable >= 1) w = 256;
        if (Aborted(abortByte)) return VL_ERR_CANCELLED;
        VlCFixSleep(1000);
        CFixSatRecord& sat = ctx->sats[e.prn];
        sat = CFixSatRecord{};
        rc = SpotCFixSingleSV(s, e, L, w, codeScope[i], req->expectedBits, th, abortByte);
        if (rc == VL_ERR_CANCELLED) return rc;
        CFixCountSatellite(ctx, sat, th, &offsetSum, &learned);
        if (CFIX_Exit_Criteria(ctx, i)) break;
    }
    ctx->offsetSum = offsetSum;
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
