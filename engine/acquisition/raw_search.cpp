// Divisions, in order: the yield seam; request checks, exit test and list
// sorting; Doppler and migration helpers; the row stage (16-point FFTs across
// milliseconds); the column stage (1024-point spectra); satellite preparation,
// correlation and accumulation; peak search and results; the engines.
#include "engine/acquisition/raw_search.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "engine/acquisition/raw_search_vector.h"
#include "engine/acquisition/strip_common.h"
#include "engine/dsp/ca_code.h"
#include "engine/dsp/fft.h"
#include "engine/dsp/fft_vector.h"
#include "engine/dsp/sample_unpack.h"
#include "engine/runtime/log.h"
#include "engine/runtime/memory.h"

namespace {

// Searches captured samples for GPS satellites by FFT correlation and lists those found with code
// phase, Doppler and SNR. RowStage splits each 16 ms block into 16 Doppler bins of 62.5 Hz,
// ColumnStage turns each bin into a spectrum, and MultGoldAndIFFT correlates it with a satellite's
// code and adds the result to that satellite's accumulators. CalcSNR16Bit leaves a peak in the
// work area, which CalcSNR_PlusInterpolation must consume before the next satellite is evaluated.
// NcFix and NcfixAided drive these steps, and RunPasses repeats them at several Doppler offsets.
// PrepareExpNCFix must have filled the rotators first.
std::atomic<NcfixSleepFn> gSleep{nullptr};
std::atomic<uint32_t> gNcFixCalls{0};

// 1575.42 MHz as a float, whose steps are 128 Hz at this size, hence the 32 Hz over.
constexpr float kL1Single = 1575420032.0f;
// Outside what EstimateShift can return, so it marks a scale that still has to be measured.
constexpr int32_t kShiftUnset = -100;
constexpr int32_t kRowShiftDefault = 10;
constexpr int32_t kColShiftDefault = 8;
// One step per Doppler bin. Bin 0 is not turned, and the values grow almost evenly up to bin 15,
// as the bins' offsets from a whole kHz do.
constexpr int16_t kRotatorSin[kNcfixBins] = {0,   -6,  -12, -18, -25, -31, -37, -43,
                                             -50, -56, -62, -69, -75, -81, -87, -94};
// Symmetric around the middle tap, so the filter does not move the correlation peak. The taps add
// up to 16386, which keeps a code of ones and minus ones within 16 bits.
constexpr int32_t kShapeTaps[15] = {151, 246, 514, 916, 1375, 1797, 2094, 2200, 2094, 1797, 1375, 916, 514, 246, 151};
// Integration times in ms at which NcfixAided looks for peaks. They have to be multiples of 16,
// because the time grows by one block and is compared for equality.
constexpr int32_t kAidedCheckpoints[9] = {64, 128, 256, 512, 1024, 2048, 3072, 4096, 8192};

}  // namespace

void VlRawSearchSleepHookSet(NcfixSleepFn fn)
{
    // A null hook brings back the real sleep.
    gSleep.store(fn);
}

int32_t VlRawSearchSleep(uint32_t microseconds)
{
    // Loaded once, so a hook removed by another thread between the test and the call cannot lead
    // to a call through null.
    NcfixSleepFn fn = gSleep.load();
    return fn != nullptr ? fn(microseconds) : VlTimeSleep(microseconds);
}

// ---------------------------------------------------------------------------
// Checks, exit test, sorting

bool VlRawSearchDriftUsable(float driftPpm)
{
    return std::fabs(driftPpm) <= kNcfixMaxDriftPpm;  // false for NaN
}

int32_t VlRawSearchCrossCorrelations(const SVDataCoarse* list, int32_t count, float thresholdDb, uint8_t* marks)
{
    int32_t marked = 0;
    for (int32_t i = 0; i < count; ++i) {
        marks[i] = 0;
        const SVDataCoarse& v = list[i];
        if (v.prn == 0 || v.status == VL_MEASURE_DISCARDED || !(v.snr <= thresholdDb + kNcfixCrossCorrelationReachDb))
            continue;
        for (int32_t j = 0; j < count; ++j) {
            const SVDataCoarse& s = list[j];
            if (s.prn == 0 || s.prn == v.prn || s.status == VL_MEASURE_DISCARDED) continue;
            if (!(s.snr - v.snr >= kNcfixCrossCorrelationDb)) continue;
            const double d = static_cast<double>(v.doppler) - s.doppler;
            // Distance to the nearest whole kHz: Dopplers of 2310 and -1690 Hz differ by 4000 and
            // leave 0, while a difference of 4400 leaves 400.
            if (std::fabs(d - 1000.0 * std::round(d / 1000.0)) > kNcfixCrossCorrelationHz) continue;
            marks[i] = 1;
            ++marked;
            break;
        }
    }
    return marked;
}

int32_t NCFixTestValidityInternal(const NcfixRequest* req, int32_t mode, int32_t maxIntegrationMs)
{
    if (req == nullptr || !VlRawSearchDriftUsable(req->clockDrift)) return 0;
    // The staged mode handles one block at a time, so its integration time is not limited here.
    // The other modes hold the whole integration in the buffer and get the smaller satellite limit
    // as well.
    if (mode == NCFIX_MODE_STAGED) return req->aiding.count <= kNcfixMaxSats ? 1 : 0;
    if (req->aiding.count > kNcfixMaxOnePassSats) return 0;
    return static_cast<int32_t>(req->integrationMs) <= maxIntegrationMs ? 1 : 0;
}

int32_t NCFixExitCriteria(int32_t count, const SVDataCoarse* list, const NcfixProfile* profile)
{
    if (count <= 0 || list == nullptr || profile == nullptr) return 0;
    float points = 0.0f;
    int32_t previous = -1;
    for (int32_t i = 0; i < count; ++i) {
        if (list[i].prn != previous) {
            // Stronger satellites earn more points. With a slice of 2 dB, 4.5 dB over the
            // threshold gives (4.5 - 0.5) / 2 = 2, so 3 points. One exactly at the threshold gives
            // -0.25, which truncates to 0 and still earns 1.
            const float slice = (list[i].snr - profile->detectionThreshold - 0.5f) / profile->slice;
            points += std::trunc(slice) + 1.0f;
        }
        // Neighbouring entries of the same PRN count once.
        previous = list[i].prn;
        if (points >= profile->nSlices) return 1;
    }
    return 0;
}

int32_t NCFixExitCriteria_NEW(int32_t count, const SVDataCoarse* list, const NcfixProfile* profile,
                              const NcfixCaptureControl* control)
{
    // Without a control block no flag is set and the search runs on.
    const uint32_t flags = control != nullptr ? control->flags : 0;
    if ((flags & NCFIX_CTRL_EXIT_POINTS) != 0 && NCFixExitCriteria(count, list, profile) != 0) return 1;
    if ((flags & NCFIX_CTRL_SAT_COUNT) != 0 && count >= control->minSatCount) return 1;
    return 0;
}

namespace {

void SwapMeasure(SVDataCoarse& a, SVDataCoarse& b, bool withIntegration)
{
    SVDataCoarse t = a;
    // Only the named fields change places. Unless asked for, the integration time stays with its
    // slot, not with the satellite.
    a.prn = b.prn;
    a.status = b.status;
    a.codePhase = b.codePhase;
    a.doppler = b.doppler;
    a.snr = b.snr;
    b.prn = t.prn;
    b.status = t.status;
    b.codePhase = t.codePhase;
    b.doppler = t.doppler;
    b.snr = t.snr;
    if (withIntegration) {
        a.integrationMs = b.integrationMs;
        b.integrationMs = t.integrationMs;
    }
}

void SelectionSort(int32_t count, SVDataCoarse* list, bool withIntegration)
{
    for (int32_t i = 0; i < count; ++i) {
        int32_t best = -1;
        // Strongest first. An entry at or below -10 dB, or with a NaN, is not picked; if nothing
        // is picked, best stays -1 and the slot is left alone.
        float bestSnr = -10.0f;
        for (int32_t j = i; j < count; ++j) {
            if (list[j].snr > bestSnr) {
                bestSnr = list[j].snr;
                best = j;
            }
        }
        if (best > i) SwapMeasure(list[i], list[best], withIntegration);
    }
}

int32_t CutCount(int32_t count, const SVDataCoarse* list, const NcfixProfile* profile)
{
    // Finds the shortest front part of the list that meets the exit test, so the list must already
    // be sorted. If no part does, everything is kept.
    int32_t keep = count;
    for (int32_t i = 1; i <= count; ++i) {
        if (NCFixExitCriteria(i, list, profile) != 0) {
            keep = i;
            break;
        }
    }
    // A profile with a low points target keeps at most five satellites, whatever the points say.
    if (profile->nSlices < 20.0f && keep > 5) keep = 5;
    return keep;
}

}  // namespace

int32_t UpdateSVList(uint16_t* pCount, SVDataCoarse* list, const NcfixProfile* profile)
{
    if (pCount == nullptr || list == nullptr || profile == nullptr) return 0;
    SelectionSort(*pCount, list, false);
    const int32_t keep = CutCount(*pCount, list, profile);
    *pCount = static_cast<uint16_t>(keep);
    return keep;
}

int32_t UpdateSVList_NEW(uint16_t* pCount, SVDataCoarse* list, const NcfixProfile* profile,
                         const NcfixCaptureControl* control)
{
    if (pCount == nullptr || list == nullptr || profile == nullptr) return 0;
    SelectionSort(*pCount, list, true);
    // The list is sorted by now, but without the points flag nothing is cut. The 0 returned then
    // means no cut, not an empty list.
    if (control == nullptr || (control->flags & NCFIX_CTRL_EXIT_POINTS) == 0) return 0;
    const int32_t keep = CutCount(*pCount, list, profile);
    *pCount = static_cast<uint16_t>(keep);
    return keep;
}

int32_t SV_Was_Found(uint8_t prn, int32_t count, const SVDataCoarse* list)
{
    for (int32_t i = 0; i < count; ++i)
        if (list[i].prn == prn) return 1;
    return 0;
}

bool TestExitCriteria(int32_t chunk, int32_t chunks, int32_t /*spare*/)
{
    // Number of 16 ms blocks added so far: peaks are sought after 128, 256, 512, 1024, 1536, 2048
    // and 4096 ms, and after the last block whatever its number.
    const int32_t n = chunk + 1;
    if (n == chunks) return true;
    return n == 8 || n == 16 || n == 32 || n == 64 || n == 96 || n == 128 || n == 256;
}

// ---------------------------------------------------------------------------
// Doppler and migration

void PrepareExpNCFix(NcfixWorkArea* work)
{
    // Neither engine fills these tables, so this has to run on a work area before its first
    // search.
    for (int32_t i = 0; i < kNcfixBins; ++i) Generate_Exp(16384, kRotatorSin[i], kNcfixSamplesPerMs, work->rotators[i]);
}

void DopplerFreq2Rational(float l1, float driftPpm, int32_t dopplerHz, int32_t* pKhz, int32_t* pBin)
{
    // An oscillator error of 1 ppm moves the apparent carrier by about 1575 Hz, with the opposite
    // sign.
    const float driftHz = -l1 * driftPpm * 1e-6f;
    const float g = (static_cast<float>(dopplerHz) + driftHz) / 1000.0f;
    // floor, not truncation, keeps the fraction positive: -1300 Hz without drift gives -2 kHz and
    // 0.7. That is 11.2 bins, rounded to 11 and reported as 12, because bins count from 1 here. A
    // fraction near 1 rounds up to 17.
    const float f = std::floor(g);
    *pKhz = static_cast<int32_t>(f);
    *pBin = static_cast<int32_t>(std::fabs(g - f) * 16.0f + 0.5f) + 1;
}

void DopplerHypoParameters(int32_t /*bins*/, int32_t bin, int32_t khz, int32_t* pCentre, int32_t* pKhz)
{
    // Finds the seam, the place half a kHz from the wanted Doppler where the 16 bins change from
    // one kHz to the next. Bins below centre - 1 belong to khz, the others to khz - 1. Bin 12 at
    // -2 kHz gives 20, hence centre 4 and -1 kHz, so the bins run from -1812.5 to -875 Hz around
    // -1300.
    int32_t c = bin + 8;
    int32_t k = khz;
    if (c > 16) {
        k = khz + 1;
        c -= 16;
    }
    // With 17 no bin reaches the seam, so all 16 lie in the same kHz.
    if (c == 16) c = 17;
    *pCentre = c;
    *pKhz = k;
}

void Doppler_Bins_4_testing(int32_t centre, int32_t total, int32_t bins, uint8_t* mask)
{
    for (int32_t i = 0; i < total; ++i) mask[i] = 1;
    if (bins >= total) return;
    // Switches off the bins around the seam, those farthest from the wanted Doppler. With centre 4
    // and 9 bins, h = 3 clears bins 0 to 6 and leaves 7 to 15, with bin 11 of the -1300 Hz example
    // in the middle. The cleared number is odd, so asking for 10 leaves 11.
    const int32_t h = (total - bins - 1) / 2;
    // The range can run past either end, so indices wrap; adding total first handles negative
    // ones.
    for (int32_t i = centre - 1 - h; i <= centre + h - 1; ++i) mask[((i % total) + total) % total] = 0;
}

void CalcRangeMigration(float l1, float driftPpm, int32_t dopplerHz, int32_t chunkMs, int32_t* pDirection,
                        int32_t* pPeriod)
{
    const float carrier = static_cast<float>(dopplerHz) - l1 * driftPpm * 1e-6f;
    // Metres the code moves in one chunk, which is Doppler times time times wavelength. At 1000 Hz
    // and 16 ms that is about 3.04 m, so the half sample below is reached after 48 chunks.
    const float v = carrier * (static_cast<float>(chunkMs) / 1000.0f) / (l1 / static_cast<float>(299792458.0));
    const int32_t direction = v > 0.0f ? 1 : -1;
    const float speed = v * static_cast<float>(direction);
    *pDirection = direction;
    // Half a sample at 1.024 MHz is 146.38304 m; a still code never steps.
    const float periods = speed > 0.0f ? 146.38304f / speed + 0.5f : 1e9f;
    *pPeriod = periods >= 1e9f ? 1000000000 : static_cast<int32_t>(periods);
}

void Window(int16_t* w)
{
    const int32_t step = static_cast<int32_t>(std::floor(2925.0));
    for (int32_t k = 0; k < 8; ++k) {
        // A taper rising in equal steps from 6143 at the ends to 16381 in the middle. A sample of
        // 3 times the largest value, shifted right by 3, is 6142 and stays within 16 bits.
        w[k] = static_cast<int16_t>((9362 + step * (k + 1)) >> 1);
        w[15 - k] = w[k];
    }
}

void shape_code_2048_R_ina(const int16_t* code, int32_t n, int32_t* out, int32_t offset)
{
    constexpr int32_t kSixteenths = 1023 * 16;
    for (int32_t i = 0; i < n; ++i) {
        // 1024 samples cover 1023 chips, so positions are worked out in sixteenths of a chip.
        // Sample 1 falls at 16, the start of chip 1; seven of its taps still lie in chip 0 and
        // eight in chip 1, which gives the rounded edge.
        const int32_t u = static_cast<int32_t>(static_cast<double>(i + offset) * 1023.0 * 16.0 / 1024.0 + 0.5);
        int32_t sum = 0;
        for (int32_t t = 0; t < 15; ++t) {
            int32_t p = (u - 7 + t) % kSixteenths;
            // The code repeats each millisecond, so positions before chip 0 take the end of the
            // code.
            if (p < 0) p += kSixteenths;
            sum += kShapeTaps[t] * code[p / 16];
        }
        out[i] = sum;
    }
}

float Interpolate_3(float a, float b, float e)
{
    // Offset of a parabola's top through three equally spaced points, measured from the middle
    // one. Values 1, 2 and 1.5 give -0.25 / -1.5, about 0.17 towards the larger neighbour. Points
    // on a straight line have no top and give 0.
    const float den = a + e - 2.0f * b;
    if (den == 0.0f) return 0.0f;
    return (a - e) / 2.0f / den;
}

namespace {

// ---------------------------------------------------------------------------
// Row stage

inline uint32_t RawWord(const uint8_t* raw, uint32_t index)
{
    // Put together from bytes, low byte first, so the capture needs no alignment and the host's
    // byte order does not matter.
    return static_cast<uint32_t>(raw[2 * index]) | (static_cast<uint32_t>(raw[2 * index + 1]) << 8);
}

inline int32_t Level2(uint32_t field)
{
    // Maps 0, 1, 2, 3 to 3, 1, -1, -3.
    return 3 - 2 * static_cast<int32_t>(field);
}

// Sample positions of one raw word: 4 (two bits) or 8 (one bit).
void UnpackWord(uint32_t w, bool oneBit, int32_t* iq)
{
    if (oneBit) {
        for (int32_t s = 0; s < 8; ++s) {
            const uint32_t bit = s < 4 ? 8u + 2u * static_cast<uint32_t>(s) : 2u * static_cast<uint32_t>(s - 4);
            iq[2 * s] = ((w >> bit) & 1u) != 0 ? -3 : 3;
            iq[2 * s + 1] = ((w >> (bit + 1)) & 1u) != 0 ? -3 : 3;
        }
        return;
    }
    // Same order as above: upper byte before lower byte, and within a byte the low nibble first.
    constexpr uint32_t kNibble[4] = {8, 12, 0, 4};
    for (int32_t s = 0; s < 4; ++s) {
        const uint32_t nib = (w >> kNibble[s]) & 0xFu;
        iq[2 * s] = Level2(nib & 3u);
        iq[2 * s + 1] = Level2(nib >> 2);
    }
}

inline int16_t Sat16(int32_t x)
{
    return static_cast<int16_t>(x > 32767 ? 32767 : (x < -32768 ? -32768 : x));
}

int32_t EstimateShift(const int16_t* parts, int32_t n, int32_t fallback)
{
    // Picks the right shift that brings the values down to a spread of about one, so they fit the
    // packed format. A standard deviation of 1000 has a base-2 logarithm of 9.97, and adding 0.5
    // before truncating gives 10.
    int64_t sum = 0;
    for (int32_t i = 0; i < n; ++i) sum += parts[i];
    const int64_t mean = sum / n;
    double ss = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(parts[i] - mean);
        ss += d * d;
    }
    // Constant input, such as a capture of zeros, has no spread and its logarithm would be minus
    // infinity.
    if (ss <= 0.0) return fallback;
    const double l = std::log2(std::sqrt(ss / n)) + 0.5;
    if (!(l > -1.0 && l < 64.0)) return fallback;
    const int32_t e = static_cast<int32_t>(l);
    // A result more than 5 from the usual shift is taken for odd input, and the usual one is used.
    if (e >= 0 && e <= 16 && std::abs(e - fallback) <= 5) return e;
    return fallback;
}

// Blocks [firstBlock, firstBlock + blocks) of the capture into store columns
// starting at column 16 * storeBlock0.
void RowStage(const uint8_t* raw, bool oneBit, int32_t firstBlock, int32_t blocks, int32_t storeBlock0,
              NcfixWorkArea* work, uint8_t* store)
{
    int16_t window[kNcfixBins];
    Window(window);
    const int32_t perWord = oneBit ? 8 : 4;
    const int32_t wordsPerMs = kNcfixSamplesPerMs / perWord;
    // Borrows the column buffer as scratch. It holds nothing else at this time, because finished
    // columns go straight to the store.
    ComplexS16* rows = reinterpret_cast<ComplexS16*>(work->column);  // 8 rows of 16
    ComplexS16* spectra = rows + 8 * kNcfixBins;                     // 8 rows of 16
    int32_t iq[16];
    for (int32_t b = 0; b < blocks; ++b) {
        const uint32_t msBase = static_cast<uint32_t>(firstBlock + b) * kNcfixBlockMs;
        uint8_t* columns = store + static_cast<size_t>(storeBlock0 + b) * kNcfixBins * kPackedColumnBytes;
        for (int32_t g = 0; g < wordsPerMs; ++g) {
            for (int32_t m = 0; m < kNcfixBlockMs; ++m) {
                // The same word position is read from each of the 16 milliseconds. Each row then
                // holds one code position over time, and its 16-point FFT separates Doppler in
                // steps of 62.5 Hz.
                UnpackWord(RawWord(raw, (msBase + m) * wordsPerMs + g), oneBit, iq);
                for (int32_t r = 0; r < perWord; ++r) {
                    rows[r * kNcfixBins + m].re = Sat16((iq[2 * r] * window[m]) >> 3);
                    rows[r * kNcfixBins + m].im = Sat16((iq[2 * r + 1] * window[m]) >> 3);
                }
            }
            for (int32_t r = 0; r < perWord; ++r) FFT(rows + r * kNcfixBins, spectra + r * kNcfixBins, 4);
            if (b == 0 && g == 0 && work->rowShift == kShiftUnset)
                work->rowShift = EstimateShift(reinterpret_cast<const int16_t*>(spectra), 128, kRowShiftDefault);
            const int32_t s = work->rowShift;
            // Half of the last place, for rounding; a shift of 0 has no such place and must not
            // form 1 << -1.
            const int32_t rounding = s > 0 ? 1 << (s - 1) : 0;
            for (int32_t r = 0; r < perWord; ++r) {
                const int32_t pos = g * perWord + r;
                // Turns the layout round: each bin gets its own column with the 1024 code
                // positions in order, as the column stage needs them.
                for (int32_t k = 0; k < kNcfixBins; ++k)
                    columns[k * kPackedColumnBytes + pos] = VlSamplePack4(spectra[r * kNcfixBins + k], rounding, s);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Column stage

void ColumnStage(int32_t storeBlock0, int32_t blocks, NcfixWorkArea* work, uint8_t* store)
{
    // Works in place: each column of time samples in the store is replaced by its packed spectrum.
    // It must therefore run exactly once after each RowStage over the same blocks.
    ComplexS16* in = reinterpret_cast<ComplexS16*>(work->column);
    ComplexS16* out = in + kNcfixSamplesPerMs;
    bool first = true;
    for (int32_t i = 0; i < kNcfixBins; ++i) {
        const ComplexS8* rot = work->rotators[i];
        for (int32_t b = 0; b < blocks; ++b) {
            const int32_t column = (storeBlock0 + b) * kNcfixBins + i;
            uint8_t* col = store + static_cast<size_t>(column) * kPackedColumnBytes;
            int32_t sumI = 0;
            int32_t sumQ = 0;
            for (int32_t n = 0; n < kNcfixSamplesPerMs; ++n) {
                const ComplexS16 v = VlSampleUnpack4(col[n], kFftVectorUnpackShift);
                sumI += v.re;
                sumQ += v.im;
            }
            // Rounded mean over the 1024 samples. Removing it takes out a constant level before
            // the rotation would spread it to other lines.
            const int32_t dcI = (sumI + 512) >> 10;
            const int32_t dcQ = (sumQ + 512) >> 10;
            for (int32_t n = 0; n < kNcfixSamplesPerMs; ++n) {
                const ComplexS16 v = VlSampleUnpack4(col[n], kFftVectorUnpackShift);
                const int32_t re = v.re - dcI;
                const int32_t im = v.im - dcQ;
                // Complex product with the bin's rotator. It takes out the part of the Doppler
                // below 1 kHz; the whole kHz remain for MultGoldAndIFFT.
                in[n].re = static_cast<int16_t>((re * rot[n].re - im * rot[n].im) >> 5);
                in[n].im = static_cast<int16_t>((im * rot[n].re + re * rot[n].im) >> 5);
            }
            FFT10(in, out);
            if (first && work->colShift == kShiftUnset)
                work->colShift = EstimateShift(reinterpret_cast<const int16_t*>(out), 2048, kColShiftDefault);
            first = false;
            SIMD_PackCol16(out, store, column, work->colShift);
        }
    }
    // The lowest lines hold what the DC removal and the row window leave.
    for (int32_t c = storeBlock0 * kNcfixBins; c < (storeBlock0 + blocks) * kNcfixBins; ++c) {
        uint8_t* col = store + static_cast<size_t>(c) * kPackedColumnBytes;
        for (int32_t d = -2; d <= 2; ++d) col[(d + kNcfixSamplesPerMs) % kNcfixSamplesPerMs] = 0;
    }
}

// ---------------------------------------------------------------------------
// Satellites

struct SatPlan {
    uint8_t prn;
    // Whole kHz of the bins below centre - 1; the bins from there up are 1 kHz lower.
    int32_t khz;     // K
    // Where the bins change kHz, counted from 1; 17 when they do not.
    int32_t centre;  // c
    // 1 for a bin to search. Rows of the other bins are neither cleared nor filled, so their
    // contents mean nothing.
    uint8_t mask[kNcfixBins];
};

bool BuildCodeSpectrum(uint8_t prn, NcfixWorkArea* work, ComplexS16* slot)
{
    // The 1023 code values take 16 bits each and end before the 1024th int, where the shaped
    // samples begin.
    int16_t* code = reinterpret_cast<int16_t*>(work->build);
    int32_t* shaped = work->build + 1024;
    if (Generate_Cacode1023(prn, code) != 1) return false;
    shape_code_2048_R_ina(code, kNcfixSamplesPerMs, shaped, 0);
    int32_t largest = 0;
    for (int32_t k = 0; k < kNcfixSamplesPerMs; ++k) largest = std::max(largest, std::abs(shaped[k]));
    // The smallest shift that brings the largest sample under 32768, so the narrowing below cannot
    // overflow.
    int32_t shift = 0;
    while ((largest >> shift) >= 32768) ++shift;
    ComplexS16* reversed = reinterpret_cast<ComplexS16*>(work->column);
    for (int32_t k = 0; k < kNcfixSamplesPerMs; ++k) {
        // The code is reversed in time, with sample 0 left in place. Multiplying by the spectrum
        // of the reversed code gives a correlation; with the plain one it would be a convolution.
        const int32_t src = k == 0 ? 0 : kNcfixSamplesPerMs - k;
        reversed[k].re = static_cast<int16_t>(shaped[src] >> shift);
        reversed[k].im = 0;
    }
    FFT(reversed, slot, 10);
    return true;
}

// Code spectrum (chunk 0), Doppler plan and migration table of satellite j.
bool PrepareVariables(const NcfixRequest* req, int32_t j, float offset, int32_t bins, int32_t chunks, bool firstChunk,
                      NcfixWorkArea* work, uint8_t* codeCache, int32_t cacheMode, SatPlan* plan)
{
    const AgpsAidingEntry& e = req->aiding.entries[j];
    // Only PRNs with a C/A code are searched: the code table and the caches
    // hold 32 satellites.
    if (e.prn < 1 || e.prn > kNcfixCodePrns) return false;
    plan->prn = e.prn;
    ComplexS16* slot = work->codeSpectra[j];
    if (firstChunk) {
        // Mode 2 and above copies the spectrum from the cache, which a search in mode 1 must have
        // filled for this PRN. Mode 1 computes and stores it, and mode 0 leaves the cache alone.
        // Without a cache buffer the spectrum is computed.
        if (cacheMode >= 2 && codeCache != nullptr) {
            VlMemoryCopy(slot, codeCache + static_cast<size_t>(e.prn - 1) * kNcfixCodeCacheSlotBytes,
                         kNcfixCodeCacheSlotBytes);
        } else {
            if (!BuildCodeSpectrum(e.prn, work, slot)) return false;
            if (cacheMode == 1 && codeCache != nullptr)
                VlMemoryCopy(codeCache + static_cast<size_t>(e.prn - 1) * kNcfixCodeCacheSlotBytes, slot,
                             kNcfixCodeCacheSlotBytes);
        }
    }
    // The aiding Doppler plus the pass offset, cut to whole Hz.
    const int32_t d = static_cast<int32_t>(offset + e.doppler);
    int32_t f = 0;
    int32_t b = 0;
    DopplerFreq2Rational(kL1Single, req->clockDrift, d, &f, &b);
    DopplerHypoParameters(kNcfixBins, b, f, &plan->centre, &plan->khz);
    Doppler_Bins_4_testing(plan->centre, kNcfixBins, bins, plan->mask);
    int32_t direction = 1;
    int32_t period = 0;
    CalcRangeMigration(kL1Single, req->clockDrift, d, kNcfixBlockMs, &direction, &period);
    const int32_t n = std::min(chunks, kNcfixMaxChunks);
    work->migration[0] = (n == 1 && period == 0) ? direction : 0;
    // The first sample step comes after half a sample of drift, the next ones a whole sample
    // apart. A period of 48 chunks steps at 48, 144 and 240.
    int64_t next = period;
    for (int32_t t = 1; t < n; ++t) {
        work->migration[t] = work->migration[t - 1];
        if (t == next) {
            work->migration[t] += direction;
            next += 2 * static_cast<int64_t>(period);
        }
    }
    return true;
}

void Accumulate(int16_t* row, const ComplexS16* src, int32_t m, int32_t shift)
{
    if (m == 0 && shift == 0) {
        AddCol_16Util1024_neon(row, src);
    } else if (m == 0) {
        // The right shift is handed over as a negative 16-bit number, so a shift of 2 arrives as
        // 0xFFFE.
        const uint32_t s = static_cast<uint16_t>(static_cast<int16_t>(-shift));
        AddCol_16UtilASM(row, src, s, kNcfixSamplesPerMs);
    } else {
        AddCol_16UtilMigrated(row, src, m, shift);
    }
}

// Correlates store blocks [block0, block0 + blocks) into satellite j's rows;
// capture block index of store block b is captureBlock0 + b.
void MultGoldAndIFFT(const SatPlan& plan, int32_t j, int32_t block0, int32_t blocks, int32_t captureBlock0, bool clear,
                     int32_t accShift, NcfixWorkArea* work, const uint8_t* store)
{
    ComplexS16* col = reinterpret_cast<ComplexS16*>(work->column);  // 1024 spare samples behind
    ComplexS16* corr = reinterpret_cast<ComplexS16*>(work->build);
    int16_t* acc = work->accumulators + static_cast<size_t>(j) * (kNcfixSlotBytes / 2);
    for (int32_t k = 0; k < kNcfixBins; ++k) {
        if (plan.mask[k] == 0) continue;
        int16_t* row = acc + k * kNcfixSamplesPerMs;
        // Done on the first block of a search; later blocks add to what is there.
        if (clear) ClearDatabuff2048byte_neon(row);
        // Undoes the whole kHz by moving the spectrum, whose lines are 1 kHz apart. With khz -1
        // and centre 4, bin 2 moves by 1 line and bin 3 by 2. The split must match the one in
        // CalcSNR_PlusInterpolation, or reported Dopplers would be 1 kHz off.
        const int32_t s = (k + 1 < plan.centre) ? -plan.khz : 1 - plan.khz;
        const int32_t rot = ((s % kNcfixSamplesPerMs) + kNcfixSamplesPerMs) % kNcfixSamplesPerMs;
        for (int32_t b = 0; b < blocks; ++b) {
            SIMD_UnpackCol16_neon(store, col, (block0 + b) * kNcfixBins + k, kFftVectorUnpackShift,
                                  static_cast<int16_t>(rot));
            CmplxMult_16Bitx16Bit_result_16Bit_neon(col, work->codeSpectra[j], kNcfixSamplesPerMs);
            AcqIfft1024(col, corr);
            // The table ends at kNcfixMaxChunks; later blocks keep its last entry.
            const int32_t t = std::min(captureBlock0 + b, kNcfixMaxChunks - 1);
            Accumulate(row, corr, work->migration[t], accShift);
        }
    }
}

// ---------------------------------------------------------------------------
// Peaks

struct Thresholds {
    float detection;
    float aboveNoise;
};

void SetThresholds(NcfixProfile* profile, int32_t ms, bool final, Thresholds* th)
{
    // Looks before the final one ask for 3 dB more, since more integration may still come. The
    // value goes into the profile because the exit test and the weak grade read it from there.
    profile->detectionThreshold = NC_Threshold4NCFIX(ms) + (final ? 0.0f : 3.0f);
    profile->smearThreshold = NC_Smear_Threshold_Define(ms);
    th->detection = profile->detectionThreshold;
    th->aboveNoise = NCFIX_Threshold_dBAboveNoise(ms);
}

// Accepted peak in work->candidate (codePhase = index, doppler = bin); false
// when none.
bool CalcSNR16Bit(const SatPlan& plan, const int16_t* acc, const NcfixProfile* profile, const Thresholds& th,
                  int32_t cacheMode, NcfixWorkArea* work)
{
    int32_t maxVal[kNcfixBins] = {};
    int32_t maxIdx[kNcfixBins] = {};
    double noisePow[kNcfixBins] = {};
    bool used[kNcfixBins] = {};
    // For each searched bin, finds the largest value and the mean of the rest. Bins outside the
    // mask count as used from the start, because their rows hold no valid data.
    for (int32_t k = 0; k < kNcfixBins; ++k) {
        if (plan.mask[k] == 0) {
            used[k] = true;
            continue;
        }
        const int16_t* row = acc + k * kNcfixSamplesPerMs;
        int32_t best = row[0];
        int32_t idx = 0;
        int64_t sum = 0;
        for (int32_t n = 0; n < kNcfixSamplesPerMs; ++n) {
            sum += row[n];
            if (row[n] > best) {
                best = row[n];
                idx = n;
            }
        }
        // Leaves out the peak and ten samples on either side, wrapping at the ends. That is 21 of
        // 1024, hence the division by 1003.
        for (int32_t d = -10; d <= 10; ++d) sum -= row[(idx + d + kNcfixSamplesPerMs) % kNcfixSamplesPerMs];
        const double mean = std::trunc(static_cast<double>(sum) / 1003.0);
        maxVal[k] = best;
        maxIdx[k] = idx;
        noisePow[k] = mean * mean;
    }
    const uint32_t prnSlot = static_cast<uint32_t>(plan.prn - 1);
    // Mode 2 and above gives all bins the noise an earlier mode 1 search stored for this PRN, or
    // 100 if there is none. In the other modes each bin is judged against its own noise.
    if (cacheMode >= 2) {
        double stored = work->noise[prnSlot];
        if (!(stored > 0.0)) stored = 100.0;
        for (int32_t k = 0; k < kNcfixBins; ++k) noisePow[k] = stored;
    } else {
        // Mean of the eight smallest positive bin noises.
        double picked[kNcfixBins];
        int32_t n = 0;
        for (int32_t k = 0; k < kNcfixBins; ++k)
            if (!used[k] && noisePow[k] > 0.0) picked[n++] = noisePow[k];
        std::sort(picked, picked + n);
        double level = 0.0;
        const int32_t take = std::min(n, 8);
        for (int32_t i = 0; i < take; ++i) level += picked[i];
        level = take > 0 ? level / take : 0.0;
        if (!(level > 0.0)) level = 100.0;
        if (cacheMode == 1) work->noise[prnSlot] = static_cast<float>(level);
    }
    // Tries bins from the highest peak down. Each try uses up a bin, so the loop ends after at
    // most 16 of them.
    for (int32_t attempt = 0; attempt < 32; ++attempt) {
        int32_t k = -1;
        for (int32_t i = 0; i < kNcfixBins; ++i)
            if (!used[i] && (k < 0 || maxVal[i] > maxVal[k])) k = i;
        // Also keeps a zero noise out of the division below.
        if (k < 0 || noisePow[k] <= 0.0) return false;
        used[k] = true;
        const double peak2 = static_cast<double>(maxVal[k]) * maxVal[k];
        const double snr = 10.0 * std::log10(peak2 / noisePow[k]);
        // If the highest remaining peak is too weak, the satellite is given up without trying the
        // others.
        if (!(snr > th.detection)) return false;
        // The level is the higher of two: the peak lowered by smearBelowPeak dB and the noise
        // raised by aboveNoise dB. Both are squares, so the root brings it back to accumulator
        // units; 6 dB below the peak is about half its height.
        const double level = std::sqrt(std::max(peak2 * std::pow(10.0, -0.1 * profile->smearBelowPeak),
                                                noisePow[k] * std::pow(10.0, 0.1 * th.aboveNoise)));
        const int16_t* row = acc + k * kNcfixSamplesPerMs;
        int32_t count = 0;
        for (int32_t n = 0; n < kNcfixSamplesPerMs; ++n)
            if (row[n] > level) ++count;
        // A true code peak is narrow. If too many samples stand above the level, the bin is passed
        // over and the next highest is tried.
        if (static_cast<float>(count) < profile->maxSpreadCount) {
            // Still a sample index and a bin number here; the interpolation turns them into chips
            // and Hz.
            work->candidate.codePhase = static_cast<float>(maxIdx[k]);
            work->candidate.doppler = static_cast<float>(k);
            work->candidate.snr = static_cast<float>(snr);
            return true;
        }
    }
    return false;
}

float Root4(int16_t v)
{
    // Negative values become 0, since a fractional power of them would be NaN.
    return std::pow(static_cast<float>(std::max<int16_t>(v, 0)), 0.25f);
}

void CalcSNR_PlusInterpolation(const SatPlan& plan, const int16_t* acc, const NcfixProfile* profile,
                               const NcfixWorkArea* work, uint16_t* pCount, SVDataCoarse* list)
{
    // Reads the peak CalcSNR16Bit has just left, so both calls have to be for the same satellite
    // and accumulators.
    const int32_t q = static_cast<int32_t>(work->candidate.codePhase);
    const int32_t k = static_cast<int32_t>(work->candidate.doppler);
    const int16_t* row = acc + k * kNcfixSamplesPerMs;
    auto at = [&](const int16_t* r, int32_t n) { return r[(n + kNcfixSamplesPerMs) % kNcfixSamplesPerMs]; };
    float off = Interpolate_3(Root4(at(row, q - 1)), Root4(row[q]), Root4(at(row, q + 1)));
    off = std::clamp(off, -0.5f, 0.5f);
    float pos = static_cast<float>(q) + off;
    // A peak at sample 0 leaning backwards gives a negative position, which belongs at the end of
    // the code.
    if (pos < 0.0f) pos += 1024.0f;
    if (pos > 1024.0f) pos -= 1024.0f;
    const int32_t prev = (k == plan.centre) ? k : (k + kNcfixBins - 1) % kNcfixBins;
    const int32_t next = (k + 1 == plan.centre) ? k : (k + 1) % kNcfixBins;
    float dOff = Interpolate_3(Root4(acc[prev * kNcfixSamplesPerMs + q]), Root4(row[q]),
                               Root4(acc[next * kNcfixSamplesPerMs + q]));
    // A neighbour outside the mask has a row that was not filled, so an offset drawn from it would
    // be meaningless.
    if (plan.mask[prev] == 0 || plan.mask[next] == 0) dOff = 0.0f;
    dOff = std::clamp(dOff, -0.5f, 0.5f);
    const int32_t khz = plan.centre <= k + 1 ? plan.khz - 1 : plan.khz;
    // There is no bound here: the caller's list needs room for one entry per aided satellite.
    SVDataCoarse& r = list[*pCount];
    r.prn = plan.prn;
    // A peak within kNcfixMarginalDb of the threshold is listed too, but graded weak.
    r.status =
        static_cast<double>(work->candidate.snr) > static_cast<double>(profile->detectionThreshold) + kNcfixMarginalDb
            ? VL_MEASURE_FOUND
            : VL_MEASURE_WEAK;
    // 1023 / 1024, from samples to chips: sample 512 becomes 511.5.
    r.codePhase = pos * 0.99902344f;
    // Khz -1, centre 4 and bin 11 give -2000 + 687.5 = -1312.5 Hz. The shift from clock drift is
    // still contained in this value.
    r.doppler = static_cast<float>(khz) * 1000.0f + (static_cast<float>(k) + dOff) * 62.5f;
    r.snr = work->candidate.snr;
    ++*pCount;
}

void LogCall(const uint8_t* raw, uint32_t bytes)
{
    const uint32_t n = gNcFixCalls.fetch_add(1) + 1;
    if (n % kNcfixCallsPerLog == 0) VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_SP, "NcFix");
    constexpr uint32_t kProbe[5] = {0, 654, 2094, 3652, 4116};
    // Looks at five words spread over the first block and stops at the first that is not zero. The
    // message is only a hint, and the search goes on.
    for (uint32_t at : kProbe) {
        if (at + 2 > bytes) return;  // a short capture has no such word
        if (raw[at] != 0 || raw[at + 1] != 0) return;
    }
    VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_SP, " &&&&&& maybe all 0 in snap");
}

uint32_t BytesPerBlock(const NcfixRequest* req)
{
    return req->sampleBits == 1 ? 4096u : 8192u;
}

}  // namespace

// ---------------------------------------------------------------------------
// Engines

int32_t NcFix(NcfixRequest* req, const void* raw, NcfixWorkArea* work, uint8_t* profileBuf, uint8_t* /*pPass*/,
              float offset, int32_t mode, NcfixProfile* profile, int32_t bins, uint16_t* pCount, SVDataCoarse* list,
              uint8_t* /*pFound*/, uint8_t* codeCache, int32_t cacheMode)
{
    if (req == nullptr || raw == nullptr || work == nullptr || profileBuf == nullptr || profile == nullptr ||
        pCount == nullptr || list == nullptr)
        return -1;
    const uint8_t* samples = static_cast<const uint8_t*>(raw);
    const int32_t chunks = req->integrationMs / kNcfixBlockMs;
    LogCall(samples, static_cast<uint32_t>(chunks) * BytesPerBlock(req));
    if (NCFixTestValidityInternal(req, mode, profile->maxOnePassMs) != 1) return -1;
    const bool oneBit = req->sampleBits == 1;
    const int32_t sats = req->aiding.count;
    SatPlan plans[kNcfixMaxSats];
    bool usable[kNcfixMaxSats] = {};
    Thresholds th{};
    if (mode == NCFIX_MODE_STAGED) {
        // The buffer holds one slot for the current block's columns, then one slot of accumulators
        // per satellite. The columns are overwritten with each block, so a long integration needs
        // no more memory.
        work->columnStore = profileBuf;
        work->accumulators = reinterpret_cast<int16_t*>(profileBuf + kNcfixSlotBytes);
        for (int32_t t = 0; t < chunks; ++t) {
            // Gives other threads a chance to run between blocks.
            VlRawSearchSleep(1000);
            // Each block gets its own scale, so a change of signal level during the capture is
            // followed.
            work->rowShift = kShiftUnset;
            work->colShift = kShiftUnset;
            RowStage(samples, oneBit, t, 1, 0, work, work->columnStore);
            ColumnStage(0, 1, work, work->columnStore);
            const bool evaluate = TestExitCriteria(t, chunks, 0);
            if (evaluate) SetThresholds(profile, (t + 1) * kNcfixBlockMs, t + 1 == chunks, &th);
            for (int32_t j = 0; j < sats; ++j) {
                const uint8_t prn = req->aiding.entries[j].prn;
                // A satellite already listed is not correlated any further, which saves time and
                // keeps it from being listed twice.
                if (SV_Was_Found(prn, *pCount, list) != 0) continue;
                if (t == 0)
                    usable[j] =
                        PrepareVariables(req, j, offset, bins, chunks, true, work, codeCache, cacheMode, &plans[j]);
                if (!usable[j]) continue;
                // Block 0 clears the rows, and later blocks add to them.
                MultGoldAndIFFT(plans[j], j, 0, 1, t, t == 0, 0, work, work->columnStore);
                if (!evaluate) continue;
                const int16_t* acc = work->accumulators + static_cast<size_t>(j) * (kNcfixSlotBytes / 2);
                if (CalcSNR16Bit(plans[j], acc, profile, th, cacheMode, work))
                    CalcSNR_PlusInterpolation(plans[j], acc, profile, work, pCount, list);
            }
            if (evaluate && NCFixExitCriteria(*pCount, list, profile) != 0) break;
        }
        UpdateSVList(pCount, list, profile);
        return 0;
    }
    // One pass over the whole integration; a profile-blocks value of 1 counts
    // as 8.
    const int32_t profileBlocks = profile->profileBlocks <= 1 ? 8 : profile->profileBlocks;
    work->columnStore = profileBuf;
    // The place of the accumulators follows from the profile, not from this request's length, so
    // it is the same for searches with the same profile.
    work->accumulators = reinterpret_cast<int16_t*>(profileBuf + static_cast<size_t>(profileBlocks) * kNcfixSlotBytes);
    if (chunks == 0) return 0;
    VlRawSearchSleep(1000);
    // The reuse mode skips both stages and correlates with the spectra already in the buffer. The
    // same buffer, capture and integration time must have gone through a one-pass search just
    // before.
    if (mode == NCFIX_MODE_ONE_PASS) {
        work->rowShift = kShiftUnset;
        work->colShift = kShiftUnset;
        RowStage(samples, oneBit, 0, chunks, 0, work, work->columnStore);
        ColumnStage(0, chunks, work, work->columnStore);
    }
    SetThresholds(profile, chunks * kNcfixBlockMs, true, &th);
    for (int32_t j = 0; j < sats; ++j) {
        const uint8_t prn = req->aiding.entries[j].prn;
        if (SV_Was_Found(prn, *pCount, list) != 0) continue;
        if (!PrepareVariables(req, j, offset, bins, chunks, true, work, codeCache, cacheMode, &plans[j])) continue;
        MultGoldAndIFFT(plans[j], j, 0, chunks, 0, true, 0, work, work->columnStore);
        const int16_t* acc = work->accumulators + static_cast<size_t>(j) * (kNcfixSlotBytes / 2);
        if (CalcSNR16Bit(plans[j], acc, profile, th, cacheMode, work))
            CalcSNR_PlusInterpolation(plans[j], acc, profile, work, pCount, list);
    }
    return 0;
}

namespace {

bool Aborted(const NcfixCaptureControl* c)
{
    return c != nullptr && c->abortByte != nullptr && __atomic_load_n(c->abortByte, __ATOMIC_RELAXED) != 0;
}

// Waits until ms are captured; false when the abort byte was seen.
bool WaitCaptured(const NcfixCaptureControl* c, uint32_t ms)
{
    // The flow manager stores the count atomically as the capture goes on.
    while (__atomic_load_n(c->capturedMs, __ATOMIC_ACQUIRE) < ms) {
        // The wait has a time limit, so a missed event only delays the next look at the count. The
        // abort byte is looked at here even if polling was not asked for.
        VlEventWait(c->captureEvent, 1000);
        if (Aborted(c)) return false;
    }
    return true;
}

void HalveIfNeeded(int16_t* acc, const uint8_t* mask, int16_t* shift)
{
    bool high = false;
    for (int32_t k = 0; k < kNcfixBins && !high; ++k) {
        if (mask[k] == 0) continue;
        // Over 16384, half the 16-bit range, the next blocks might overflow. All values are then
        // halved and the shift goes up by one, so later blocks are added at the same scale. A
        // value of 20000 becomes 10000, and peak and noise keep their ratio.
        for (int32_t n = 0; n < kNcfixSamplesPerMs; ++n)
            if (acc[k * kNcfixSamplesPerMs + n] > 16384) {
                high = true;
                break;
            }
    }
    if (!high) return;
    for (int32_t i = 0; i < kNcfixBins * kNcfixSamplesPerMs; ++i) acc[i] = static_cast<int16_t>(acc[i] >> 1);
    ++*shift;
}

}  // namespace

int32_t NcfixAided(NcfixRequest* req, const void* raw, NcfixWorkArea* work, uint8_t* profileBuf, uint8_t* /*pPass*/,
                   float offset, int32_t mode, NcfixProfile* profile, int32_t bins, uint16_t* pCount,
                   SVDataCoarse* list, uint8_t* /*pFound*/, uint8_t* codeCache, int32_t cacheMode,
                   NcfixCaptureControl* control)
{
    VL_LOG(VLLOG_ERROR, VLLOG_SUBSYS_SP, "NcfixAided\n");
    if (req == nullptr || raw == nullptr || work == nullptr || profileBuf == nullptr || profile == nullptr ||
        pCount == nullptr || list == nullptr || control == nullptr)
        return -1;
    if (NCFixTestValidityInternal(req, mode, 256) != 1) return -1;
    if (mode < NCFIX_MODE_STAGED) return -3;
    const int32_t blocks = req->integrationMs / kNcfixBlockMs;
    // Shorter integrations are refused with the same code as a wrong mode.
    if (blocks * kNcfixBlockMs < 128) return -3;
    const uint32_t flags = control->flags;
    const bool poll = (flags & NCFIX_CTRL_POLL_ABORT) != 0;
    // The first look comes after 64 ms, so that much has to be captured before the start.
    if ((flags & NCFIX_CTRL_WAIT_CAPTURE) != 0 && !WaitCaptured(control, 64)) return 1;
    const uint8_t* samples = static_cast<const uint8_t*>(raw);
    const bool oneBit = req->sampleBits == 1;
    const int32_t total = blocks * kNcfixBlockMs;
    const int32_t sats = req->aiding.count;
    work->columnStore = profileBuf;
    work->accumulators = reinterpret_cast<int16_t*>(profileBuf + kNcfixSlotBytes);
    SatPlan plans[kNcfixMaxSats];
    bool usable[kNcfixMaxSats] = {};
    int32_t checkpoint = 0;
    int32_t nextMs = std::min(kAidedCheckpoints[0], total);
    int32_t stampIndex = 0;
    int32_t integration = 0;
    Thresholds th{};
    // Callers that read the list during the search set the lock flag; for the others this does
    // nothing.
    auto lock = [&](bool take) {
        if ((flags & NCFIX_CTRL_LOCK_RESULTS) == 0) return;
        if (take)
            VlLock(control->resultLock);
        else
            VlLockRelease(control->resultLock);
    };
    int32_t result = 0;
    for (int32_t t = 0; t < blocks; ++t) {
        // An abort returns 1, as an early exit does, and leaves the list as it stands without the
        // final sort.
        if (poll && Aborted(control)) return 1;
        work->rowShift = kShiftUnset;
        work->colShift = kShiftUnset;
        RowStage(samples, oneBit, t, 1, 0, work, work->columnStore);
        ColumnStage(0, 1, work, work->columnStore);
        integration += kNcfixBlockMs;
        const bool atCheckpoint = integration == nextMs;
        // From 512 ms on the 3 dB extra is dropped, even if more integration follows.
        if (atCheckpoint) SetThresholds(profile, integration, integration == total || integration >= 512, &th);
        for (int32_t j = 0; j < sats; ++j) {
            if (poll && Aborted(control)) return 1;
            if (SV_Was_Found(req->aiding.entries[j].prn, *pCount, list) != 0) continue;
            if (t == 0) {
                work->accShift[j] = 0;
                usable[j] = PrepareVariables(req, j, offset, bins, blocks, true, work, codeCache, cacheMode, &plans[j]);
            }
            if (!usable[j]) continue;
            int16_t* acc = work->accumulators + static_cast<size_t>(j) * (kNcfixSlotBytes / 2);
            MultGoldAndIFFT(plans[j], j, 0, 1, t, t == 0, work->accShift[j], work, work->columnStore);
            HalveIfNeeded(acc, plans[j].mask, &work->accShift[j]);
            if (!atCheckpoint) continue;
            lock(true);
            if (CalcSNR16Bit(plans[j], acc, profile, th, cacheMode, work))
                CalcSNR_PlusInterpolation(plans[j], acc, profile, work, pCount, list);
            // With the stamp flag set, stampIndex follows the count after each satellite, so a new
            // entry gets the time at which it was first found.
            if (*pCount > stampIndex) list[stampIndex].integrationMs = static_cast<int16_t>(integration);
            lock(false);
            if ((flags & NCFIX_CTRL_STAMP_INDEX) != 0) stampIndex = *pCount;
        }
        if (atCheckpoint) {
            // Returns 1 when enough was found early and 0 when the whole integration was used.
            if (NCFixExitCriteria_NEW(*pCount, list, profile, control) != 0) {
                result = 1;
                break;
            }
            if (integration == total) {
                result = 0;
                break;
            }
            // The table has nine checkpoints, so an integration beyond 8192 ms ends here with an
            // error.
            if (++checkpoint >= 9) return -1;
            nextMs = std::min(kAidedCheckpoints[checkpoint], total);
            // The flow manager reads the progress while the search runs.
            if (control->progressMs != nullptr)
                std::atomic_ref<uint32_t>(*control->progressMs).store(static_cast<uint32_t>(integration));
            // Waits for the data up to the next checkpoint in one go, so the blocks between need
            // no further test.
            if ((flags & NCFIX_CTRL_WAIT_CAPTURE) != 0 && !WaitCaptured(control, static_cast<uint32_t>(nextMs)))
                return 1;
        }
        // Yields every 64 ms of signal.
        if ((t + 1) % 4 == 0) VlRawSearchSleep(1000);
    }
    if ((flags & NCFIX_CTRL_SORT_CUT) != 0) {
        lock(true);
        UpdateSVList_NEW(pCount, list, profile, control);
        lock(false);
    }
    return result;
}

namespace {

int32_t RunPasses(NcfixRequest* req, const void* raw, NcfixWorkArea* work, uint8_t* profileBuf, NcfixProfile* profile,
                  int32_t bins, uint16_t* pCount, SVDataCoarse* list, uint8_t* pFound, float* pOffset, int32_t mode,
                  uint8_t* codeCache, int32_t cacheMode, NcfixCaptureControl* control)
{
    // Reads the offset at the time of the call, so a change of *pOffset takes effect on the next
    // run.
    auto run = [&](int32_t m) {
        if (control != nullptr)
            return NcfixAided(req, raw, work, profileBuf, nullptr, *pOffset, m, profile, bins, pCount, list, pFound,
                              codeCache, cacheMode, control);
        return NcFix(req, raw, work, profileBuf, nullptr, *pOffset, m, profile, bins, pCount, list, pFound, codeCache,
                     cacheMode);
    };
    *pCount = 0;
    *pFound = 0;
    int32_t r = run(mode);
    if (r < 0) return r;
    // A caller that gives an offset of 1 Hz or more gets just that one pass.
    if (static_cast<int32_t>(*pOffset) != 0) return 1;
    if (*pOffset != 0.0f) {
        r = run(mode);
        if (r < 0) return r;
    }
    constexpr float kSide[3] = {1000.0f, -1000.0f, 0.0f};
    // The list is emptied before each side pass, so the caller receives the result of the last
    // one, at offset 0.
    for (float side : kSide) {
        *pCount = 0;
        *pFound = 0;
        *pOffset = side;
        // The stored spectra do not depend on the offset, so NcFix can correlate again without the
        // two FFT stages. NcfixAided keeps only one block of columns and has to run in full.
        r = control != nullptr ? run(mode) : run(NCFIX_MODE_REUSE);
        if (r < 0) return r;
    }
    return 1;
}

}  // namespace

int32_t NCFixProcessChunk(void* /*context*/, NcfixRequest* req, const void* raw, NcfixWorkArea* work,
                          uint8_t* profileBuf, NcfixProfile* profile, uint32_t /*integrationWord*/, int32_t bins,
                          uint16_t* pCount, SVDataCoarse* list, uint8_t* pFound, float* pOffset, int32_t mode,
                          uint8_t* codeCache, int32_t cacheMode)
{
    // Only the pointers RunPasses itself writes through are tested here; the engine tests the
    // others.
    if (pCount == nullptr || pFound == nullptr || pOffset == nullptr) return -1;
    return RunPasses(req, raw, work, profileBuf, profile, bins, pCount, list, pFound, pOffset, mode, codeCache,
                     cacheMode, nullptr);
}

int32_t NCFixProcessChunk_NEW(void* /*context*/, NcfixRequest* req, const void* raw, NcfixWorkArea* work,
                              uint8_t* profileBuf, NcfixProfile* profile, uint32_t /*integrationWord*/, int32_t bins,
                              uint16_t* pCount, SVDataCoarse* list, uint8_t* pFound, float* pOffset, int32_t mode,
                              uint8_t* codeCache, NcfixCaptureControl* control)
{
    if (pCount == nullptr || pFound == nullptr || pOffset == nullptr || control == nullptr) return -1;
    // Cache mode 0, so code spectra are computed anew and the stored noise values are left alone.
    return RunPasses(req, raw, work, profileBuf, profile, bins, pCount, list, pFound, pOffset, mode, codeCache, 0,
                     control);
}
