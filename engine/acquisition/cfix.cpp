// Coherent fix. Divisions: sleep hook and checks; the data-bit window, the
// code and the row scale; row transforms into the 4-bit column store; the
// correlation of each Doppler bin with the code; peak keeping and analysis;
// the satellite loop and the measurement set.
//
// The columns hold, for each Doppler bin of the transform across
// milliseconds, that bin at each of the 1024 sample positions of a
// millisecond: one 1024-point correlation per bin then finds the code.
#include "engine/acquisition/cfix.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "engine/dsp/ca_code.h"
#include "engine/dsp/complex_kernels.h"
#include "engine/dsp/fft.h"
#include "engine/dsp/sample_unpack.h"
#include "engine/dsp/sp_utils.h"
#include "engine/runtime/gps_time.h"
#include "engine/runtime/log.h"
#include "engine/runtime/status.h"

namespace {

// Null selects the runtime's own sleep. The pointer is atomic because it may be replaced while a
// fix runs on another thread.
std::atomic<CFixSleepFn> gSleep{nullptr};

constexpr int32_t kYieldUs = 1000;
constexpr double kL1Mhz = 1575.42;
constexpr float kLight = 299792458.0f;
constexpr double kL1WavelengthM = 299792458.0 / 1575.42e6;
constexpr int16_t kIntegFilt[16] = {0,     301,   792,   1820,  3650,  6396,  9987,  14170,
                                    18566, 22749, 26339, 29086, 30915, 31943, 32434, 0};
constexpr int32_t kSmearMaxCount = 7;  // samples above the smear level a clean peak may have
constexpr float kLongSnapBoostDb = 7.5f;

bool Aborted(const volatile uint8_t* abortByte)
{
    // Relaxed order is enough because only the flag's own value matters. A null pointer means the
    // work cannot be cancelled.
    return abortByte != nullptr && __atomic_load_n(abortByte, __ATOMIC_RELAXED) != 0;  // set by another thread
}

bool LengthOk(int32_t L)
{
    return L == 64 || L == 128 || L == 256 || L == 440 || L == 512;
}

int32_t Log2Points(int32_t L)
{
    // Rounds to the nearest power of two for the accepted lengths: 440 gives 8.78 + 0.5, cut to 9,
    // so its rows are 512 points long.
    return static_cast<int32_t>(std::log(static_cast<double>(L)) / 0.693147 + 0.5);
}

int16_t Sat16(int64_t v)
{
    return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
}

int32_t Power(const ComplexS16& v)
{
    return v.re * v.re + v.im * v.im;
}

// One sample of the capture: 2-bit words hold samples 0..3 in bits 8-11,
// 12-15, 0-3, 4-7 (low two bits I, field v the level 3 - 2v); 1-bit words
// hold samples 0-3 in the high byte and 4-7 in the low one, a set bit negative.
ComplexS16 RawSample(const uint8_t* raw, int32_t index, bool oneBit)
{
    if (oneBit) {
        const int32_t word = index / 8, k = index % 8;
        const uint8_t byte = raw[2 * word + (k < 4 ? 1 : 0)];
        const uint32_t pair = (byte >> (2 * (k % 4))) & 3u;
        return ComplexS16{static_cast<int16_t>((pair & 1u) ? -kRaw1BitLevel : kRaw1BitLevel),
                          static_cast<int16_t>((pair & 2u) ? -kRaw1BitLevel : kRaw1BitLevel)};
    }
    const int32_t word = index / 4, k = index % 4;
    constexpr int32_t kNibbleShift[4] = {8, 12, 0, 4};
    const uint32_t w = raw[2 * word] | (static_cast<uint32_t>(raw[2 * word + 1]) << 8);
    // The shift table puts the samples in their stored order. A nibble of 7 splits into vi 3 and
    // vq 1, which are levels -3 and +1 before scaling.
    const uint32_t nib = (w >> kNibbleShift[k]) & 0xFu;
    const int32_t vi = static_cast<int32_t>(nib & 3u), vq = static_cast<int32_t>(nib >> 2);
    return ComplexS16{static_cast<int16_t>((3 - 2 * vi) * kRaw2BitStep),
                      static_cast<int16_t>((3 - 2 * vq) * kRaw2BitStep)};
}

int16_t BinShift(int32_t k, int32_t e)
{
    // Takes the middle of group k in kilohertz, less e, to the nearest whole number: k = 3 and e =
    // -2 give 2.4375 and so 2, while k = 4 gives 2.5625 and so 3.
    const double v = (k + 0.5) * 0.125 - e;
    return static_cast<int16_t>(v >= 0 ? std::floor(v + 0.5) : -std::floor(-v + 0.5));
}

// The transform across milliseconds shows Doppler only modulo 1 kHz. Groups below split take
// lowerE as their kilohertz, the others upperE, both with the sign reversed.
struct Hypotheses {
    int32_t lowerE, upperE, split, e0;
    float q;
};

Hypotheses KilohertzSplit(float d0)
{
    Hypotheses h{};
    const float r = d0 / 1000.0f;
    // Works as a floor for negative values, except that zero and exact negative kilohertz go one
    // lower with q = 1. For -1000 that is kHz -2 and q 1, which is still the same frequency.
    const int32_t kHz = d0 > 0 ? static_cast<int32_t>(r) : static_cast<int32_t>(r) - 1;
    h.q = r - static_cast<float>(kHz);
    h.e0 = -kHz;
    if (h.q < 0.5625f) {
        // The split keeps each group on the kilohertz nearest to d0. For 2300 Hz, q is 0.3 and
        // split is 6: groups 0 to 5 cover 2000 to 2750 Hz, and groups 6 and 7 cover 1750 to 2000
        // Hz.
        h.split = static_cast<int32_t>(8 * h.q + 0.5f + 4);
        h.lowerE = h.e0;
        h.upperE = h.e0 + 1;
    } else {
        // Here the upper groups stay on d0's own kilohertz and the lower ones move up. For 2800
        // Hz, split is 2: groups 0 and 1 cover 3000 to 3250 Hz, the others 2250 to 3000 Hz.
        h.split = static_cast<int32_t>(8 * h.q + 0.5f - 4);
        h.lowerE = h.e0 - 1;
        h.upperE = h.e0;
    }
    return h;
}

bool InWindow(const CFixContext* ctx, int32_t m)
{
    // The window may run past the last bin, and the second test catches the part that wraps. With
    // 512 bins and a window of 480 to 736, bins 480 to 511 and 0 to 223 are inside.
    return (ctx->binStart <= m && m < ctx->binEnd) || (ctx->binStart <= m + ctx->bins && m + ctx->bins < ctx->binEnd);
}

// Doppler window of the satellite on the bin grid (SetupCFixII).
void SetupCFixII(CFixContext* ctx, float d, int32_t width)
{
    const float r = d / 1000.0f;
    const int32_t kHz = d > 0 ? static_cast<int32_t>(r) : static_cast<int32_t>(r) - 1;
    const float binHz = 1000.0f / static_cast<float>(ctx->bins);
    const int32_t b = static_cast<int32_t>((r - static_cast<float>(kHz)) * 1000.0f / binHz + 0.5f);
    const int32_t s = b - width / 2;
    // The start is rounded to a multiple of four bins. For 2300 Hz, 512 bins and width 256, the
    // centre is bin 154, s is 26 and the window runs from 28 up to but not including 284.
    int32_t start = 4 * static_cast<int32_t>(std::floor((s + 2) / 4.0));
    if (start < 0) start += ctx->bins;
    ctx->binStart = static_cast<int16_t>(start);
    ctx->binEnd = static_cast<int16_t>(start + width);
}

// Row transforms: every sample position's L milliseconds, windowed with the
// data bits, transformed, and the bins of the window packed into the columns.
int32_t FFT_Row_CFixIV(CFixContext* ctx, const uint8_t* bits, int32_t L, int32_t offset, bool oneBit,
                       const volatile uint8_t* abortByte)
{
    // The window must be filled before the transforms, which multiply each millisecond by it.
    gen_window_with_how(L, offset, bits, ctx->window);
    return CFixRowTransforms(ctx, L, oneBit, abortByte);
}

// Code spectrum: the resampled, time-reversed chips, transformed, times 8.
void PrepareCode(CFixContext* ctx, int32_t prn)
{
    memset(ctx->gold, 0, sizeof ctx->gold);
    // The chips go in from index 1, the layout gold_to_1024 reads; index 0 keeps the zero written
    // above.
    cacode_find(prn, ctx->gold + 1);
    gold_to_1024(ctx->gold, ctx->work);
    FFT(ctx->work, ctx->codeSpectrum, 10);
    for (ComplexS16& v : ctx->codeSpectrum) {
        v.re = Sat16(v.re * 8);
        v.im = Sat16(v.im * 8);
    }
}

void UpdateNoiseLevel(CFixContext* ctx)
{
    // Only bins inside the window have been written for this satellite, so the noise must come
    // from there. A start of 508 with 512 bins leaves too few before the end and falls back to
    // bins 0 to 7, which the wrapped window also covers.
    const int32_t first = ctx->binStart + 7 < ctx->bins ? ctx->binStart : 0;
    int64_t sum = 0;
    for (int32_t c = first; c < first + 8; ++c) {
        const Packed4Complex* col = ctx->columns + c * VL_CFIX_SAMPLES_PER_MS;
        for (int32_t i = 0; i < VL_CFIX_SAMPLES_PER_MS; ++i) sum += Power(VlSampleUnpack4(col[i], 0));
    }
    const double noise = static_cast<double>(sum / 8) * 2140.0 / 1024.0 / 42.63;
    // A level under 10 is replaced by a very large one, so near-empty input gives tiny peak ratios
    // instead of huge ones.
    ctx->noise = noise < 10 ? 100000.0f : static_cast<float>(noise);
}

// One Doppler bin against the code: rotate by the group's exponent,
// transform, clear the spur bins, multiply by the code, transform back.
void Prepare_Column_Given_Exp(CFixContext* ctx, ComplexS16* v, int32_t o)
{
    // The caller must have put the group's exponent in ctx->exponent. The correlation comes back
    // in v, and ctx->work is overwritten on the way.
    CmplxMultWithShiftS16(v, ctx->exponent, VL_CFIX_SAMPLES_PER_MS, 12);
    FFT(v, ctx->work, 10);
    int16_t* words = reinterpret_cast<int16_t*>(ctx->work);
    // Nine bins of two words each are overwritten, wrapping at the end of the spectrum. For o = 2
    // the first word is 2040, so bins 1020 to 1023 and 0 to 4 are hit.
    const int32_t first = ((2044 - 2 * o) % 2048 + 2048) % 2048;
    for (int32_t i = 0; i < 18; ++i) words[(first + i) % 2048] = 1;
    // The code was time-reversed before its transform, so a plain product gives a correlation and
    // no conjugate is needed.
    CmplxMultWithShiftS16(ctx->work, ctx->codeSpectrum, VL_CFIX_SAMPLES_PER_MS, 11);
    IFFT(ctx->work, v, 10);
}

void CorrelateBin(CFixContext* ctx, int32_t m, int32_t e, int32_t k)
{
    // The analysis jumps between bins that may lie in different groups, so the exponent is rebuilt
    // for each call.
    generate_exponent(ctx->exponent, static_cast<float>(k), static_cast<float>(e), VL_CFIX_SAMPLES_PER_MS);
    UnpackCol4To16_CFixA(ctx->columns, ctx->column, m, 8);
    Prepare_Column_Given_Exp(ctx, ctx->column, BinShift(k, e));
}

int32_t GroupExponent(const Hypotheses& h, int32_t k)
{
    return k < h.split ? h.lowerE : h.upperE;
}

int32_t IntegrateGroupsCFIX(CFixContext* ctx, const Hypotheses& h, float smearAboveNoise, float smearBelowPeak,
                            const volatile uint8_t* abortByte)
{
    // Without this, peaks of the previous satellite would compete with this one's.
    CFixResetPeaks(ctx);
    const int32_t perGroup = ctx->bins / 8;
    for (int32_t k = 0; k < 8; ++k) {
        const int32_t e = GroupExponent(h, k);
        bool exponentReady = false;
        for (int32_t m = k * perGroup; m < (k + 1) * perGroup; ++m) {
            // Bins outside the window are passed over because the row transforms wrote no columns
            // for them.
            if (!InWindow(ctx, m)) continue;
            if (Aborted(abortByte)) return VL_ERR_CANCELLED;
            // The exponent depends only on the group, so it is built once, at the group's first
            // bin inside the window. Groups wholly outside cost nothing.
            if (!exponentReady) {
                generate_exponent(ctx->exponent, static_cast<float>(k), static_cast<float>(e), VL_CFIX_SAMPLES_PER_MS);
                exponentReady = true;
            }
            // The correlation overwrites ctx->column, so each bin is unpacked afresh.
            UnpackCol4To16_CFixA(ctx->columns, ctx->column, m, 8);
            Prepare_Column_Given_Exp(ctx, ctx->column, BinShift(k, e));
            CFixKeepPeak(ctx, ctx->column, VL_CFIX_SAMPLES_PER_MS, m, smearAboveNoise, smearBelowPeak);
        }
    }
    return 0;
}

int32_t PowerAtCode(CFixContext* ctx, int32_t m, int32_t e, int32_t k, int32_t code)
{
    CorrelateBin(ctx, m, e, k);
    return Power(ctx->column[(code + VL_CFIX_SAMPLES_PER_MS) % VL_CFIX_SAMPLES_PER_MS]);
}

void AnalayzeResultsCFIX(CFixContext* ctx, const Hypotheses& h, int32_t prn, float predicted, float driftBias,
                         int16_t learned, int32_t L)
{
    // The reference stays valid through the calls below, which overwrite the exponent, column and
    // work buffers but not the peaks.
    const CFixPeak& r = ctx->peaks[CFixBestPeak(ctx)];
    const int32_t n = ctx->bins, perGroup = n / 8;
    // Doppler: the neighbour bins at the peak's code sample.
    const int32_t lb = (r.bin - 1 + n) % n, rb = (r.bin + 1) % n;
    // A neighbour can belong to another group and needs that group's exponent: with 512 bins, bin
    // 64 is in group 1 but its left neighbour 63 is in group 0.
    const double left = PowerAtCode(ctx, lb, GroupExponent(h, lb / perGroup), lb / perGroup, r.codeSample);
    const double right = PowerAtCode(ctx, rb, GroupExponent(h, rb / perGroup), rb / perGroup, r.codeSample);
    CFixStoreMeasurement(ctx, prn, r, r.bin, left, right, r.codeSample, predicted, driftBias, learned, L);
}

bool BitsUsable(const uint8_t* bits)
{
    // 1 and 255 are the two bit signs and 0 is an unknown bit, as gen_window_with_how reads them.
    for (int32_t i = 0; i < VL_CFIX_EXPECTED_BITS; ++i)
        if (bits[i] != 0 && bits[i] != 1 && bits[i] != 255) return false;
    return true;
}

}  // namespace

bool CFixAidingUsable(const AgpsAidingEntry& e, float bias)
{
    // The window and kilohertz arithmetic turn these into integers.
    const float d = e.doppler + bias;
    // Values that are not finite or are too large must be stopped here, since converting them to
    // an integer is undefined.
    return std::isfinite(d) && std::fabs(d) < kMaxAidingDopplerHz && std::isfinite(e.pseudoRange) &&
           std::fabs(e.pseudoRange) < kMaxAidingRangeM;
}

void CFixResetPeaks(CFixContext* ctx)
{
    for (int32_t i = 0; i < VL_CFIX_PEAKS; ++i)
        ctx->peaks[i] = CFixPeak{static_cast<uint16_t>(i), 1.0f, 0, 0, 0, 0, 0, 0, 0};
    // CFixBestPeak interpolates each record, filled or not, so the snippets need defined samples
    // from the start.
    for (auto& slot : ctx->snippets)
        for (ComplexS16& v : slot) v = ComplexS16{1, 1};
}

bool CFixKeepPeak(CFixContext* ctx, const ComplexS16* x, int32_t n, int32_t bin, float smearAboveNoise,
                  float smearBelowPeak)
{
    int32_t peak = 0;
    int16_t c = 0;
    find_max_abs_c(x, &peak, &c, n);
    int32_t weakest = 0;
    for (int32_t i = 1; i < VL_CFIX_PEAKS; ++i)
        if (ctx->peaks[i].power < ctx->peaks[weakest].power) weakest = i;
    // A new peak must beat the weakest kept one and then replaces it, so the list holds the
    // strongest accepted peaks in no particular order.
    if (static_cast<float>(peak) <= ctx->peaks[weakest].power) return false;
    // The larger of the two levels counts. With noise 100, peak 1000 and factors 3 and 0.5, the
    // levels are 300 and 500, so samples above 500 are counted.
    const int64_t threshold = std::max(static_cast<int64_t>(ctx->noise * smearAboveNoise),
                                       static_cast<int64_t>(static_cast<float>(peak) * smearBelowPeak));
    int32_t above = 0;
    for (int32_t i = 0; i < n; ++i) above += Power(x[i]) > threshold ? 1 : 0;
    // A count of zero means that even the peak does not clear the level; a high count means the
    // energy is spread over many code positions.
    if (above < 1 || above > kSmearMaxCount) return false;  // smeared or noise
    CFixPeak& r = ctx->peaks[weakest];
    r.bin = static_cast<int16_t>(bin);
    r.codeSample = c;
    r.power = static_cast<float>(peak);
    // The peak lands at index 15 of its snippet, and indices wrap around the code period: with c =
    // 5 the first sample comes from position 1014.
    for (int32_t j = 0; j < VL_CFIX_SNIPPET; ++j) ctx->snippets[r.slot][j] = x[((c - 15 + j) % n + n) % n];
    return true;
}

// Band-limited upsampling of a peak's 32 samples by two.
void CFixInterpolatePeak(CFixContext* ctx, CFixPeak& r)
{
    ComplexS16 x[VL_CFIX_SNIPPET], y[VL_CFIX_SNIPPET], pad[64], z[64];
    memcpy(x, ctx->snippets[r.slot], sizeof x);
    // The samples are scaled up before each transform to keep precision in 16 bits. Both shifts, c
    // and d, go into the divisor below, so peaks scaled differently can still be compared.
    const int32_t c = scale_vector_new(reinterpret_cast<int16_t*>(x), 64, 32767);
    IFFT(x, y, 5);
    window_gen(y, ctx->interpWindow, y, VL_CFIX_SNIPPET);
    const int32_t d = scale_vector_new(reinterpret_cast<int16_t*>(y), 64, 32767);
    memset(pad, 0, sizeof pad);
    // Zeros go between the two halves of the 32 transformed points, so the 64-point transform
    // returns the same curve at half-sample spacing. The upper half must move to the end, at 48 to
    // 63.
    memcpy(pad, y, 16 * sizeof(ComplexS16));
    memcpy(pad + 48, y + 16, 16 * sizeof(ComplexS16));
    FFT(pad, z, 6);
    const double divisor = std::ldexp(1.0, c + d - 21) * 24272.412;
    int32_t best = 0;
    double bestPower = -1;
    double power[64];
    for (int32_t i = 0; i < 64; ++i) {
        const double re = std::trunc(z[i].re / divisor + 0.5), im = std::trunc(z[i].im / divisor + 0.5);
        power[i] = re * re + im * im;
    }
    // The search stops at index 62 so that best + 1 stays inside the array.
    for (int32_t i = 0; i < 63; ++i)
        if (power[i] > bestPower) {
            bestPower = power[i];
            best = i;
        }
    r.interpIndex = static_cast<int16_t>(best);
    r.peak = static_cast<float>(bestPower);
    r.left = static_cast<float>(power[(best + 63) % 64]);  // circular neighbour at index 0
    r.right = static_cast<float>(power[best + 1]);
    r.ratio = r.peak / ctx->noise;
}

int32_t CFixBestPeak(CFixContext* ctx)
{
    // The peaks are ranked by interpolated power, since one lying between two samples looks weaker
    // in its raw samples. On a tie the first stays.
    for (CFixPeak& r : ctx->peaks) CFixInterpolatePeak(ctx, r);
    int32_t bi = 0;
    for (int32_t i = 1; i < VL_CFIX_PEAKS; ++i)
        if (ctx->peaks[i].peak > ctx->peaks[bi].peak) bi = i;
    return bi;
}

void CFixStoreMeasurement(CFixContext* ctx, int32_t prn, const CFixPeak& r, double bin, double left, double right,
                          int32_t codeSample, float predicted, float driftBias, int16_t learned, int32_t L)
{
    const double a = std::pow(left, 0.25), c = std::pow(right, 0.25), m = std::pow(r.power, 0.25);
    double pos = bin;
    if (a + c - 2 * m != 0) {
        // A parabola through the fourth roots of the three powers gives the offset from the centre
        // bin. Roots 2, 5 and 3 give 0.5 * (2 - 3) / (5 - 10) = 0.1 of a bin to the right. Offsets
        // of half a bin or more are dropped.
        const double delta = 0.5 * (a - c) / (a + c - 2 * m);
        if (delta > -0.5 && delta < 0.5) pos += delta;
    }
    const double fd = pos * 1000.0 / ctx->bins;
    // The bin gives Doppler only within one kilohertz; the whole kilohertz is the one that brings
    // it nearest to the expected value. Bin 154 of 512 is 300.78 Hz, and an expected 2300 Hz makes
    // it 2300.78 Hz.
    const double doppler = 1000.0 * std::floor((learned + predicted + driftBias - fd) / 1000.0 + 0.5) + fd;
    // Code phase.
    const double tMid = L == 512 ? 0.22 : L * 0.5 / 1000.0;
    // Each interpolated step is half a sample, counted from the snippet's start. Index 30 is
    // therefore codeSample itself.
    double x = (codeSample - 15) + 0.5 * r.interpIndex;
    const int16_t whole = static_cast<int16_t>(std::trunc(x));
    const double A = std::pow(r.left, 0.125), B = std::pow(r.peak, 0.125), C = std::pow(r.right, 0.125);
    if (A + C != 2 * B) {
        const double delta = 0.5 * (A - C) / (A + C - 2 * B);
        if (delta > -0.5 && delta < 0.5) x = (codeSample - 15) + 0.5 * (r.interpIndex + delta);
    }
    // The polynomial bends the fraction slightly and leaves the whole samples alone: 0 becomes
    // about -0.003 and 0.5 about 0.506.
    const double p = std::trunc(x), f = x - p;
    const double corr = 2.96159069843726 * std::pow(f, 5) - 7.42106693428054 * std::pow(f, 4) +
                        8.03041721670897 * std::pow(f, 3) - 4.63501614618215 * f * f + 2.06895151590367 * f -
                        0.00260077279700889;
    // Code phase at the capture start: the range change over tMid is
    // Doppler x wavelength (0.1903 m, not 0.2 m, which is off by 0.02 chip at 3 kHz).
    const double samples = p + corr + (tMid * doppler * kL1WavelengthM) / 292.76605;
    // A code period is 1024 samples but 1023 chips. A negative phase moves up by one period, so
    // -10 samples become about 1013 chips.
    double chips = samples * 1023.0 / 1024.0;
    if (chips < 0) chips += 1023.0;
    if (chips > 1023) chips -= 1023.0;
    CFixSatRecord& s = ctx->sats[prn];
    s.found = 1;
    s.codePhase = static_cast<float>(chips);
    s.codeSample = whole;
    s.doppler = static_cast<float>(doppler);
    // The lower limit keeps the logarithm finite when the ratio is zero.
    s.snr = static_cast<float>(10.0 * std::log10(std::max(r.ratio, 1e-30f)));
    s.predictedDoppler = predicted;
}

void CFixCountSatellite(CFixContext* ctx, const CFixSatRecord& s, const NcfixCfixThresholds& th, float* offsetSum,
                        int16_t* learned)
{
    if (s.snr > th.minSnr) ++ctx->detected;
    if (s.snr > th.reliableLevel) {
        ++ctx->reliable;
        // The measured offset already includes the clock's share, so the drift bias is cleared and
        // the mean learned offset replaces it for later satellites. Offsets of 100 and 140 Hz give
        // a learned offset of 120.
        ctx->driftBias = 0;
        *offsetSum += s.doppler - s.predictedDoppler;
        *learned = static_cast<int16_t>(*offsetSum / ctx->reliable);
        ctx->learnedOffset = *learned;
    }
}

bool CFIX_Exit_Criteria(const CFixContext* ctx, int32_t position)
{
    if (ctx->reliable >= 6 || ctx->detected >= 7) return true;
    // Position counts from zero, so the search gives up once the sixth entry has been tried with
    // nothing detected.
    return ctx->reliable == 0 && ctx->detected == 0 && position >= 5;
}

int32_t CFixRowTransforms(CFixContext* ctx, int32_t L, bool oneBit, const volatile uint8_t* abortByte)
{
    const int32_t n = Log2Points(L);
    // The raw format packs 8 or 4 samples per word. Sleeping and checking for cancellation once
    // per group makes 128 or 256 pauses per satellite.
    const int32_t g = oneBit ? 8 : 4;
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(ctx->samples);
    for (int32_t p = 0; p < VL_CFIX_SAMPLES_PER_MS; ++p) {
        if (p % g == 0) {
            VlCFixSleep(kYieldUs);
            if (Aborted(abortByte)) return VL_ERR_CANCELLED;
        }
        ComplexS16* row = ctx->rowBuffer;
        // The points beyond L must be zero: a length of 440 fills only part of its 512-point row.
        memset(row, 0, sizeof(ComplexS16) * (1u << n));
        for (int32_t m = 0; m < L; ++m) {
            // A row takes the same sample position from each millisecond, so consecutive entries
            // are 1024 samples apart.
            const ComplexS16 s = RawSample(raw, m * VL_CFIX_SAMPLES_PER_MS + p, oneBit);
            row[m].re = static_cast<int16_t>((s.re * ctx->window[m]) >> 15);
            row[m].im = static_cast<int16_t>((s.im * ctx->window[m]) >> 15);
        }
        FFT(row, ctx->rowSpectrum, static_cast<uint32_t>(n));
        // The scale comes from the first row and serves all the others. A scale per row would give
        // the samples within a column different gains and distort the correlation.
        if (p == 0) ctx->rowScale = static_cast<int16_t>(CalcRowScaleFactor(ctx->rowSpectrum, ctx->bins));
        const int32_t shift = ctx->rowScale;
        const int32_t rounding = shift > 0 ? 1 << (shift - 1) : 0;
        for (int32_t m = 0; m < ctx->bins; ++m) {
            if (!InWindow(ctx, m)) continue;
            ctx->columns[m * VL_CFIX_SAMPLES_PER_MS + p] = VlSamplePack4(ctx->rowSpectrum[m], rounding, shift);
        }
    }
    return 0;
}

void VlCFixSleepHookSet(CFixSleepFn fn)
{
    gSleep.store(fn);
}

int32_t VlCFixSleep(uint32_t microseconds)
{
    CFixSleepFn fn = gSleep.load();
    return fn != nullptr ? fn(microseconds) : VlTimeSleep(microseconds);
}

int32_t CFixMemSize()
{
    return kCFixMemSize;
}

int32_t CFixInit(CFixContext* ctx, uint32_t)
{
    return ctx == nullptr ? VL_ERR_ARGUMENT : 0;
}

int32_t CFixInitSnap(CFixContext* ctx, uint32_t, const CFixRequest* req, RawResults* results)
{
    if (ctx == nullptr || req == nullptr || results == nullptr) return VL_ERR_ARGUMENT;
    ctx->width = req->coherentMs;
    ctx->reliable = 0;
    ctx->detected = 0;
    ctx->learnedOffset = 0;
    ctx->offsetSum = 0;
    // The drift is in parts per million, so a drift of 1 becomes -1575.42 Hz of Doppler.
    ctx->driftBias = static_cast<float>(static_cast<double>(req->clockDrift) * (-1575.42e6) * 1e-6);
    results->count = 0;
    for (SVDataCoarse& m : results->measurements) m.status = VL_MEASURE_NOT_FOUND;
    for (CFixSatRecord& s : ctx->sats) s.found = 0;
    return 0;
}

int32_t CFixInitHighSnrCounter(CFixContext* ctx, uint32_t, const CFixRequest* req)
{
    if (ctx == nullptr || req == nullptr) return VL_ERR_ARGUMENT;
    // Unlike CFixInitSnap, this keeps the satellite records, the learned offset and the drift
    // bias, so a following CFix can skip satellites already found reliable.
    ctx->width = req->coherentMs;
    ctx->reliable = 0;
    ctx->detected = 0;
    return 0;
}

void gen_window_with_how(int32_t L, int32_t offset, const uint8_t* bits, int16_t* w)
{
    memset(w, 0, 512 * sizeof(int16_t));
    const int32_t m = std::min<int32_t>(L, 440);
    const int32_t half = m / 2;
    // The window is a triangle that rises from 9362 towards 32767. For 64 ms the step is 731 and
    // the last rising value is 32023.
    const int32_t step = 23405 / half;
    // With a negative offset the first milliseconds lie before the first expected bit and stay
    // zero. Starting later also keeps i + offset from going negative, where the division would
    // round up to bit 0.
    const int32_t i0 = std::max(0, -offset);
    const int32_t end = std::min<int32_t>(L >= 440 ? m - offset : m, 512);
    auto sign = [&](int32_t i) {
        const int32_t b = (i + offset) / 20;
        if (b < 0 || b >= VL_CFIX_EXPECTED_BITS) return 0;
        return bits[b] == 1 ? 1 : bits[b] == 255 ? -1 : 0;  // an unknown bit adds nothing
    };
    for (int32_t i = i0; i < half; ++i) w[i] = static_cast<int16_t>(sign(i) * (9362 + step * (i - i0)));
    int32_t mag = 9362 + step * (half - 1 - i0);
    // The fall starts from the last rising value. Its magnitude stops at zero, since going below
    // would flip the sign of the data bit.
    for (int32_t i = half; i < end; ++i, mag -= step) w[i] = static_cast<int16_t>(sign(i) * std::max(mag, 0));
}

void gold_to_1024(const int16_t* code, ComplexS16* out)
{
    out[0] = ComplexS16{Sat16(18597 * code[1] + 14170 * code[0]), 0};
    for (int32_t m = 0; m < 1023; ++m) {
        // Rounded onto the 1/16-chip grid: truncating would put every
        // reference sample 1/32 chip early and bias all code phases by it.
        const int32_t s = (33760 + 32736 * m + 1024) / 2048;
        const int32_t t = s + 7;
        const int32_t j = static_cast<int32_t>(std::ceil(static_cast<float>(t) * 0.0625f));
        const int32_t w = kIntegFilt[15 - (t % 16)];
        // The two weights add up to 32767, so equal neighbouring chips give full scale. Writing
        // from the end backwards reverses the code in time.
        out[1023 - m] = ComplexS16{static_cast<int16_t>(code[j - 1] * w + code[j] * (32767 - w)), 0};
    }
}

int32_t CalcRowScaleFactor(const ComplexS16* spectrum, int32_t L)
{
    uint32_t sum = 0;
    const int32_t stride = std::max(1, L / 32);
    for (int32_t i = 0; i < 32; ++i) sum += static_cast<uint32_t>(Power(spectrum[i * stride]));
    const uint32_t q = sum / 63;
    if (q == 0) return 0;
    // Halving the logarithm turns power into amplitude, and the 2 taken off leaves about two bits
    // of it. A q of 65536 means amplitude 256 and shift 6, so typical values become about 4 and
    // fit the 4-bit store.
    const int32_t scale = static_cast<int32_t>(0.5 * std::log(static_cast<double>(q)) / 0.693147 + 0.5) - 2;
    return std::clamp(scale, 0, 12);
}

int32_t CFixSingleSV(CFixContext* ctx, int32_t index, const AgpsAiding* aiding, float driftBias, uint8_t sampleBits,
                     const uint8_t* bits, int32_t L, int32_t width, int16_t learnedOffset, CFixSatRecord*,
                     float smearAboveNoise, float smearBelowPeak, const volatile uint8_t* abortByte)
{
    if (Aborted(abortByte)) return VL_ERR_CANCELLED;
    if (!LengthOk(L)) return VL_CFIX_ERR_LENGTH;
    // The bin count must be set first, as the width check, the Doppler window and the transforms
    // all depend on it.
    ctx->bins = static_cast<int16_t>(1 << Log2Points(L));
    if (width > ctx->bins) return VL_CFIX_ERR_WIDTH;
    if (!BitsUsable(bits)) return VL_CFIX_ERR_BITS;
    const AgpsAidingEntry& e = aiding->entries[index];
    if (e.prn < 1 || e.prn > 32) return VL_CFIX_ERR_ARGUMENT;
    // This check must come before SetupCFixII and the bit offset, which convert the aiding values
    // to integers.
    if (!CFixAidingUsable(e, driftBias + static_cast<float>(learnedOffset))) return VL_CFIX_ERR_ARGUMENT;
    const float predicted = e.doppler;
    SetupCFixII(ctx, predicted + static_cast<float>(learnedOffset) + driftBias, width);
    if (Aborted(abortByte)) return VL_ERR_CANCELLED;
    // Data-bit alignment: about 80 ms of travel are in the predicted bits.
    const float travel = (0.08f - e.pseudoRange / kLight) * 1000.0f;
    // A range of 21,000,000 m is 70.05 ms of travel. That is 9.95 ms short of 80, so the offset is
    // 10.
    const int32_t offset = static_cast<int32_t>(std::trunc(travel + 0.5f));
    int32_t rc = FFT_Row_CFixIV(ctx, bits, L, offset, sampleBits == 1, abortByte);
    if (rc != 0) return rc;
    if (Aborted(abortByte)) return VL_ERR_CANCELLED;
    const Hypotheses h = KilohertzSplit(predicted + driftBias + static_cast<float>(learnedOffset));
    PrepareCode(ctx, e.prn);
    if (Aborted(abortByte)) return VL_ERR_CANCELLED;
    // Needs the columns of the row transforms, and must run before the integration, whose smear
    // test uses the noise.
    UpdateNoiseLevel(ctx);
    if (Aborted(abortByte)) return VL_ERR_CANCELLED;
    rc = IntegrateGroupsCFIX(ctx, h, smearAboveNoise, smearBelowPeak, abortByte);
    if (rc != 0) return rc;
    if (Aborted(abortByte)) return VL_ERR_CANCELLED;
    AnalayzeResultsCFIX(ctx, h, e.prn, predicted, driftBias, learnedOffset, L);
    return 0;
}

int32_t getGpsMeas(const CFixRequest* req, CFixContext* ctx, RawResults* results, float outputThreshold,
                   int16_t* codeSamples, const NcfixProfile* thresholds)
{
    results->count = 0;
    float diffs[VL_CFIX_PRN_SLOTS];
    int32_t n = 0;
    for (int32_t prn = 1; prn <= 32; ++prn) {
        const CFixSatRecord& s = ctx->sats[prn];
        // Written as a negated comparison so that an SNR that is not a number is also left out.
        if (s.found != 1 || !(s.snr > outputThreshold)) continue;
        SVDataCoarse& m = results->measurements[results->count];
        m.prn = static_cast<uint8_t>(prn);
        m.status = s.snr > thresholds->cfix.reliableLevel ? VL_MEASURE_FOUND : VL_MEASURE_WEAK;
        m.codePhase = s.codePhase;
        m.doppler = s.doppler;
        m.snr = s.snr;
        // Kept at the same index as the measurement, so the two arrays can be read side by side.
        codeSamples[results->count] = s.codeSample;
        diffs[n++] = s.predictedDoppler - s.doppler;
        ++results->count;
    }
    results->valid = results->count > 0 ? 1 : 0;
    results->time = req->time;
    float mid = 0;
    // The median keeps one wrong satellite from pulling the clock estimate. Without satellites the
    // drift is 0.
    if (n > 0) median(diffs, n, &mid);
    // Hertz divided by the carrier in megahertz gives parts per million, the unit CFixInitSnap
    // takes in.
    results->clockDrift = static_cast<float>(mid / kL1Mhz);
    results->integrationMs = static_cast<uint16_t>(req->coherentMs);
    return 0;
}

int32_t CFix(uint32_t, CFixContext* ctx, uint32_t, const uint16_t* samples, const CFixRequest* req, int32_t L,
             RawResults* results, const NcfixProfile* thresholds, int16_t* codeSamples, uint32_t flags,
             const volatile uint8_t* abortByte)
{
    VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_SP, "CFix\n");
    if (Aborted(abortByte)) return VL_ERR_CANCELLED;
    if (ctx == nullptr || samples == nullptr || req == nullptr || results == nullptr || thresholds == nullptr ||
        codeSamples == nullptr)
        return VL_CFIX_ERR_ARGUMENT;
    if (!LengthOk(L)) return VL_CFIX_ERR_LENGTH;
    ctx->fullCount = 0;
    ctx->halfCount = 0;
    ctx->samples = samples;
    load_interpol_win(ctx->interpWindow);
    const NcfixCfixThresholds& th = thresholds->cfix;
    ctx->outputThreshold = (flags & VL_CFIX_FLAG_ALL) ? 0.0f : th.minSnr;
    float offsetSum = ctx->offsetSum;
    int16_t learned = static_cast<int16_t>(ctx->learnedOffset);
    // Long snaps: satellites already reliable count 7.5 dB stronger.
    if (L > 64) {
        for (uint16_t i = 0; i < req->aiding.count && i < AGPS_AIDING_ENTRIES; ++i) {
            CFixSatRecord& s = ctx->sats[req->aiding.entries[i].prn % VL_CFIX_PRN_SLOTS];
            if (s.snr > th.reliableLevel && s.found > 0) s.snr += kLongSnapBoostDb;
        }
        // The count restarts, but satellites already reliable stay counted in ctx->reliable, so
        // they still work towards the exit limit.
        ctx->detected = 0;
    }
    const int32_t count = std::min<int32_t>(req->aiding.count, AGPS_AIDING_MAX_COUNT);
    for (int32_t i = 0; i < count; ++i) {
        VlCFixSleep(kYieldUs);
        const AgpsAidingEntry& e = req->aiding.entries[i];
        const int32_t prn = e.prn;
        if (prn < 1 || prn > 32) continue;
        CFixSatRecord& s = ctx->sats[prn];
        // Skip and search width.
        int32_t width = L == 440 ? 512 : L;
        const bool skip = s.snr > th.reliableLevel && s.found > 0;
        if (!skip) {
            // Half the width is enough when the aiding source has bit 1 set or when at least two
            // reliable satellites have given a learned offset.
            if ((e.source & 2u) != 0 || ctx->reliable > 1) {
                width /= 2;
                ++ctx->halfCount;
            } else {
                ++ctx->fullCount;
            }
            if (Aborted(abortByte)) return VL_ERR_CANCELLED;
            // A satellite that fails its checks must not keep an earlier result.
            s = CFixSatRecord{};
            ctx->width = static_cast<int16_t>(width);
            const int32_t rc =
                CFixSingleSV(ctx, i, &req->aiding, ctx->driftBias, req->sampleBits, req->expectedBits, L, width,
                             learned, ctx->sats, th.smearAboveNoise, th.smearBelowPeak, abortByte);
            // Other errors cost only this satellite: its record was cleared above, and the loop
            // goes on.
            if (rc == VL_ERR_CANCELLED) return rc;
        }
        if (Aborted(abortByte)) return VL_ERR_CANCELLED;
        // Exit criteria.
        if (!skip) CFixCountSatellite(ctx, s, th, &offsetSum, &learned);
        if (CFIX_Exit_Criteria(ctx, i)) break;
    }
    getGpsMeas(req, ctx, results, ctx->outputThreshold, codeSamples, thresholds);
    ctx->offsetSum = offsetSum;
    return 0;
}
