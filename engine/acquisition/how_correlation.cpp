// HOW correlation. The reference is the 22 bits at 10 samples each; every
// window's spectrum is shared by the 32 hypotheses, each a shift of the
// conjugated reference spectrum by two bins (0.977 Hz), and the products go
// back to 16 bits with one block exponent before the inverse transform.
#include "engine/acquisition/how_correlation.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/dsp/fft.h"

namespace {

// The transform length is 2 to the power 10 = 1024 and must agree with VL_HOWC_POINTS, which sizes
// the loops and the index mask.
constexpr uint32_t kLog2Points = 10;
constexpr float kLightSpeed = 299792450.0f;  // m/s, as the ranges are given
// Paired by index with the margins below: the last step strictly under the threshold selects the
// margin. A threshold of 11 still uses step 8 and needs 10 dB; 12 uses step 11 and needs 11 dB.
constexpr float kThresholdSteps[6] = {3, 6, 8, 11, 14, 17};
constexpr float kRequiredMargin[6] = {10, 10, 10, 11, 11, 11};
constexpr double kSignalScaleDb = 66.22659904607586;  // 20 log10(2048)
constexpr double kNoiseScaleDb = 42.14419939295737;   // 20 log10(128)

// Clamps instead of wrapping, because a wrapped value would change sign and corrupt the spectrum.
int16_t Sat16(int64_t v)
{
    return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
}

int32_t Sat32(int64_t v)
{
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Rounds log2(m / 32767 + 1) to the nearest integer, so shifting by the result alone may not fit
// 16 bits. For m = 150000 it gives 2, and 150000 >> 2 = 37500 is too large; one more shift gives
// 18750. Callers therefore shift by one extra bit.
int32_t BlockExponent(int64_t m)
{
    return static_cast<int32_t>(std::log2(static_cast<double>(m) / 32767.0 + 1.0) + 0.5);
}

// The C++ remainder keeps the sign of the dividend, so -3 modulo 1024 has to be lifted to 1021
// before it can serve as an index.
int32_t MatS16Mod(int32_t a, int32_t m)
{
    const int32_t r = a % m;
    return r < 0 ? r + m : r;
}

// Works on interleaved real and imaginary values. The squares are formed in double, where 32-bit
// components cannot overflow.
double Power(const int32_t* c, int32_t lag)
{
    const double re = c[2 * lag] >> 2;
    const double im = c[2 * lag + 1] >> 2;
    return re * re + im * im;
}

// Borrows the window buffer as scratch, so a window must be loaded after this call, not before.
void BuildReference(HowCorrWork* w, const uint8_t* bits)
{
    memset(w->window, 0, sizeof w->window);
    for (int32_t i = 0; i < VL_HOWC_REF_SAMPLES; ++i) {
        // Bytes 1 and 255 become plus and minus; any other value becomes zero and adds nothing to
        // the correlation. The zeros after the last bit pad the reference to the transform length.
        const uint8_t b = bits[i / 10];
        w->window[i].re = b == 1 ? 16384 : b == 255 ? -16384 : 0;
    }
    FFT(w->window, w->refSpectrum, kLog2Points);
    // Conjugation makes the spectral product a correlation. Negating -32768 gives 32768, which the
    // clamp holds at 32767.
    for (ComplexS16& v : w->refSpectrum) v.im = Sat16(-static_cast<int32_t>(v.im));
}

// Correlation with the reference shifted by h bins: out[lag] = sum s[n + lag] r*[n].
void FastCorrSH(HowCorrWork* w, int32_t shift, int32_t* out)
{
    // Two passes over the products: the block exponent first, then the
    // scaled products, so no 32-bit product buffer is needed.
    auto product = [&](int32_t i, int64_t* re, int64_t* im) {
        const ComplexS16& s = w->windowSpectrum[i];
        // The mask wraps the shifted index around the spectrum and relies on a power-of-two
        // length.
        const ComplexS16& r = w->refSpectrum[(i + shift) & (VL_HOWC_POINTS - 1)];
        const int64_t rr = r.re >> 2, ri = r.im >> 2;
        *re = s.re * rr - s.im * ri;
        *im = s.re * ri + s.im * rr;
    };
    int64_t m = 0;
    for (int32_t i = 0; i < VL_HOWC_POINTS; ++i) {
        int64_t re, im;
        product(i, &re, &im);
        m = std::max({m, std::abs(re), std::abs(im)});
    }
    const int32_t d = BlockExponent(m);
    for (int32_t i = 0; i < VL_HOWC_POINTS; ++i) {
        int64_t re, im;
        product(i, &re, &im);
        // The extra bit beyond d covers the rounding in BlockExponent, so large products are
        // scaled down rather than clipped.
        w->product[i].re = Sat16(re >> (d + 1));
        w->product[i].im = Sat16(im >> (d + 1));
    }
    IFFT(w->product, w->inverse, kLog2Points);
    for (int32_t i = 0; i < VL_HOWC_POINTS; ++i) {
        // The exponent differs from call to call. Putting it back here lets the caller compare
        // powers between windows and hypotheses.
        out[2 * i] = Sat32(static_cast<int64_t>(w->inverse[i].re) << (d + 4));
        out[2 * i + 1] = Sat32(static_cast<int64_t>(w->inverse[i].im) << (d + 4));
    }
}

void LoadWindow(HowCorrWork* w, const ComplexS8* samples, int32_t first, int32_t stride, int32_t start)
{
    for (int32_t i = 0; i < VL_HOWC_POINTS; ++i) {
        // Samples of the different channels are interleaved with the given stride. The 64-bit
        // product keeps the index from overflowing on long recordings.
        const ComplexS8& p = samples[first + static_cast<int64_t>(start + i) * stride];
        // Scales 8 bits to the full 16-bit range; -128 becomes exactly -32768.
        w->window[i].re = static_cast<int16_t>(p.re * 256);
        w->window[i].im = static_cast<int16_t>(p.im * 256);
    }
    FFT(w->window, w->windowSpectrum, kLog2Points);
}

// Parabolic vertex through the fourth roots of the powers, offset within +-0.5.
float Interpolate16Bit(const ComplexS16* x, int32_t n, int32_t k)
{
    auto mag = [&](int32_t i) {
        // Adding n first keeps the neighbour of bin 0 in range: index -1 reads the last bin.
        const ComplexS16& v = x[(i + n) % n];
        return std::pow(static_cast<double>(v.re) * v.re + static_cast<double>(v.im) * v.im, 0.25);
    };
    const double a = mag(k - 1), b = mag(k), c = mag(k + 1);
    double delta = 0;
    // Three equal values have no vertex and leave the offset at zero. With a = 2, b = 4, c = 3 the
    // offset is 0.5 * (-1) / (-3) = 0.17, towards the larger neighbour.
    if (a + c - 2 * b != 0) delta = 0.5 * (a - c) / (a + c - 2 * b);
    delta = std::clamp(delta, -0.5, 0.5);
    double pos = k + delta;
    // A vertex just below bin 0 moves to the top of the range, which TestPeakValidity reads as a
    // small negative frequency.
    if (pos < 0) pos += n;
    if (pos >= n) pos -= n;
    return static_cast<float>(pos);
}

}  // namespace

int32_t ColdStartMemSize()
{
    return 43584;
}
static_assert(sizeof(HowCorrWork) <= 43584, "the published size holds the work area");

// Removes carrier and bit signs from the samples under the reference, so that a true match
// collapses into one tone, then compares that tone with the noise. The samples must cover the full
// reference length from the given start. The grade is written only when the result is true.
bool TestPeakValidity(HowCorrWork* w, const int32_t* samples, const uint8_t* bits, float wipeHz, float threshold,
                      float* pGrade)
{
    double f = wipeHz;
    double peak = 0;
    // The first pass measures the leftover frequency and corrects the wipe; the second repeats it
    // with that correction. Its peak and wiped samples are the ones used below.
    for (int pass = 0; pass < 2; ++pass) {
        int64_t prod[2 * VL_HOWC_REF_SAMPLES];
        int64_t m = 0;
        for (int32_t i = 0; i < VL_HOWC_REF_SAMPLES; ++i) {
            // Samples are 2 ms apart, hence 2 * i milliseconds.
            const double ph = 2.0 * M_PI * f * (2.0 * i) / 1000.0;
            const int64_t c = std::lround(32767.0 * std::cos(ph));
            const int64_t s = std::lround(32767.0 * std::sin(ph));
            const int64_t re = samples[2 * i], im = samples[2 * i + 1];
            prod[2 * i] = (re * c - im * s) >> 15;
            prod[2 * i + 1] = (re * s + im * c) >> 15;
            m = std::max({m, std::abs(prod[2 * i]), std::abs(prod[2 * i + 1])});
        }
        // Products that already fit 16 bits keep their full precision; larger ones get the block
        // exponent plus its spare bit.
        const int32_t shift = m >= 32768 ? BlockExponent(m) + 1 : 0;
        for (int32_t i = 0; i < VL_HOWC_REF_SAMPLES; ++i) {
            const int32_t sign = bits[i / 10] == 255 ? -1 : 1;
            w->wiped[i].re = Sat16(sign * (prod[2 * i] >> shift));
            w->wiped[i].im = Sat16(sign * (prod[2 * i + 1] >> shift));
        }
        memset(w->fftIn, 0, sizeof w->fftIn);
        memcpy(w->fftIn, w->wiped, sizeof w->wiped);
        FFT(w->fftIn, w->fftOut, 8);
        int32_t best = 0;
        // Starting below zero makes bin 0 the choice even when the spectrum is entirely zero.
        peak = -1;
        for (int32_t i = 0; i < 256; ++i) {
            const double p = static_cast<double>(w->fftOut[i].re) * w->fftOut[i].re +
                             static_cast<double>(w->fftOut[i].im) * w->fftOut[i].im;
            if (p > peak) {
                peak = p;
                best = i;
            }
        }
        const float pos = Interpolate16Bit(w->fftOut, 256, best);
        // One bin is 500 Hz / 256 = 1.953125 Hz.
        double hz = pos * 1.953125;
        if (pos > 128) hz -= 500.0;  // the upper half of the bins is negative
        // The wipe frequency has the opposite sign to the signal, so a positive remainder lowers
        // it further.
        f -= hz;
    }
    // Noise: the strongest of the per-bit spectra summed over the 22 bits.
    memset(w->noiseBins, 0, sizeof w->noiseBins);
    for (int32_t bit = 0; bit < 22; ++bit) {
        memset(w->bitIn, 0, sizeof w->bitIn);
        // Ten samples of one bit, zero-padded to 16 points. Adding powers rather than amplitudes
        // makes the sum independent of the phase between bits.
        memcpy(w->bitIn, w->wiped + 10 * bit, 10 * sizeof(ComplexS16));
        FFT(w->bitIn, w->bitOut, 4);
        for (int32_t i = 0; i < 16; ++i)
            w->noiseBins[i] += static_cast<float>(w->bitOut[i].re) * w->bitOut[i].re +
                               static_cast<float>(w->bitOut[i].im) * w->bitOut[i].im;
    }
    const double q = *std::max_element(w->noiseBins, w->noiseBins + 16);
    // Stays zero when either power is zero. Otherwise the scale constants add a fixed 24.08 dB, so
    // equal peak and noise powers give a margin of 24.08 dB.
    double margin = 0;
    if (peak > 0 && q > 0)
        margin = 10 * std::log10(peak + 1) + kSignalScaleDb - (10 * std::log10(q + 1) + kNoiseScaleDb);
    // Below the lowest step there is no requirement: the peak is accepted and the whole margin
    // becomes the grade.
    if (threshold < kThresholdSteps[0]) {
        *pGrade = static_cast<float>(margin);
        return true;
    }
    float required = kRequiredMargin[0];
    for (int i = 0; i < 6; ++i)
        if (kThresholdSteps[i] < threshold) required = kRequiredMargin[i];
    if (margin > required) {
        *pGrade = static_cast<float>(margin - required);
        return true;
    }
    return false;
}

// Searches up to three neighbouring channels. In each, the strongest hypothesis over all windows
// is found, correlated again in a window that holds the whole reference, and tested; the strongest
// that passes supplies the outputs. Without one, time and frequency are zero, while grade and best
// channel are left as they were.
int32_t HOW_Correlation(void* pWork, uint32_t workSize, const ComplexS8* pSamples, int32_t k, int32_t b, int32_t c,
                        int32_t n, int32_t spanMs, const uint8_t* pBits, int32_t f, float range, float threshold,
                        float* pPeak, float* pTimeMs, float* pFrequencyHz, float* pGrade, void*, int8_t* pBestChannel)
{
    if (pWork == nullptr || pSamples == nullptr || pBits == nullptr || pPeak == nullptr || pTimeMs == nullptr ||
        pFrequencyHz == nullptr || pGrade == nullptr || pBestChannel == nullptr || b <= 0 || c <= 0 || k < 0)
        return VL_HOWC_ERR_ARGUMENT;
    if (n < VL_HOWC_POINTS) return VL_HOWC_ERR_SHORT;
    if (spanMs != 2) return VL_HOWC_ERR_SPAN;
    // The work area is used in place as a HowCorrWork, so both its size and its alignment matter.
    if (workSize < sizeof(HowCorrWork) || reinterpret_cast<uintptr_t>(pWork) % alignof(HowCorrWork) != 0)
        return VL_HOWC_ERR_ARGUMENT;
    HowCorrWork* w = static_cast<HowCorrWork*>(pWork);
    // Windows advance by half their length: 2048 samples give starts at 0, 512 and 1024.
    const int32_t windows = 1 + (n - VL_HOWC_POINTS) / 512;
    // Hypothesis h looks for the signal at (base + 2h - 32) bins.
    const int32_t base = static_cast<int32_t>(std::lround(f / VL_HOWC_BIN_HZ));
    *pTimeMs = 0;
    *pFrequencyHz = 0;
    double bestPower = 0;
    const int32_t channel = k % b;
    for (int32_t j = -1; j <= 1; ++j) {
        // Neighbours must stay within the group of b channels; for channel 0 the step to -1 is
        // skipped.
        if (channel + j < 0 || channel + j >= b) continue;
        const int32_t first = k + j;
        BuildReference(w, pBits);
        for (int32_t h = 0; h < VL_HOWC_HYPOTHESES; ++h) {
            w->maxPower[h] = 0;
            w->maxPosition[h] = 0;
        }
        for (int32_t win = 0; win < windows; ++win) {
            LoadWindow(w, pSamples, first, c, 512 * win);
            for (int32_t h = 0; h < VL_HOWC_HYPOTHESES; ++h) {
                // A signal S[i] = R[i - v] matches R[i + shift] for shift = -v.
                FastCorrSH(w, MatS16Mod(-(base + 2 * h - 32), VL_HOWC_POINTS), w->correlation);
                for (int32_t lag = 0; lag < VL_HOWC_POINTS; ++lag) {
                    const float p = static_cast<float>(Power(w->correlation, lag));
                    // Strictly greater, so of two equal powers the one found first is kept, which
                    // in overlapping windows is the earlier window.
                    if (p > w->maxPower[h]) {
                        w->maxPower[h] = p;
                        w->maxPosition[h] = 512 * win + lag;
                    }
                }
            }
        }
        int32_t hb = 0;
        for (int32_t h = 1; h < VL_HOWC_HYPOTHESES; ++h)
            if (w->maxPower[h] > w->maxPower[hb]) hb = h;
        const int32_t p = w->maxPosition[hb];
        // Picks the earliest window in which the lag lies below VL_HOWC_FULL_OVERLAP. A position
        // 100 beyond that limit gives window 1 and a relative lag 412 below it. The cap at the
        // last window can leave the lag too large, which is checked further down.
        int32_t win = p < VL_HOWC_FULL_OVERLAP ? 0 : (p - VL_HOWC_FULL_OVERLAP) / 512 + 1;
        win = std::min(win, windows - 1);
        const int32_t rel = MatS16Mod(p - 512 * win, VL_HOWC_POINTS);
        // The work area still holds the last window scanned, so the chosen one is loaded again
        // before its samples are copied and correlated.
        LoadWindow(w, pSamples, first, c, 512 * win);
        for (int32_t i = 0; i < VL_HOWC_POINTS; ++i) {
            w->saved[2 * i] = w->window[i].re >> 2;
            w->saved[2 * i + 1] = w->window[i].im >> 2;
        }
        const int32_t bins = base + 2 * hb - 32;
        FastCorrSH(w, MatS16Mod(-bins, VL_HOWC_POINTS), w->correlation);
        if (rel >= VL_HOWC_FULL_OVERLAP) continue;  // the reference runs off the window
        const float signalHz = static_cast<float>(bins * VL_HOWC_BIN_HZ);
        float grade = 0;
        // The correlation buffer must survive this call, since the peak and its neighbours are
        // read from it afterwards.
        if (!TestPeakValidity(w, w->saved + 2 * rel, pBits, -signalHz, threshold, &grade)) continue;
        const double peak = Power(w->correlation, rel);
        if (peak <= bestPower) continue;
        bestPower = peak;
        const double mPow = Power(w->correlation, MatS16Mod(rel - 1, VL_HOWC_POINTS));
        const double oPow = Power(w->correlation, MatS16Mod(rel + 1, VL_HOWC_POINTS));
        // The correlation of bit sequences is a tent in the lag: a line
        // through the peak and its lower neighbour, mirrored, finds its apex
        // (a parabola through the powers is biased by a quarter sample).
        const double ma = std::sqrt(mPow), ia = std::sqrt(peak), oa = std::sqrt(oPow);
        const double low = std::min(ma, oa);
        // With amplitudes 6, 10 and 8 the lower neighbour is 6 and t = 2 / 8 = 0.25 sample towards
        // the higher one. A flat top would divide by zero and yields no offset.
        double t = ia > low ? (oa - ma) / (2 * (ia - low)) : 0;
        // An offset beyond half a sample means that a neighbour is higher than the chosen lag, so
        // the tent model does not apply and the whole-sample position is used.
        if (std::fabs(t) > 0.5) t = 0;
        *pTimeMs = static_cast<float>((2.0 * (p + t) / 1000.0 - range / kLightSpeed) * 1000.0);
        *pFrequencyHz = signalHz;
        *pGrade = grade;
        *pBestChannel = static_cast<int8_t>(j);
    }
    *pPeak = threshold;
    // The best power rises above zero only when a channel has passed the validity test.
    return bestPower > 0 ? 0 : VL_HOWC_ERR_NO_PEAK;
}
