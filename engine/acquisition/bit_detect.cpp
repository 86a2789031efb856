// Bit detection. Divisions: the detector state and its set-up, the filter
// centring, the initial frequency, LLR grading, the bit loop, the manager.
#include "engine/acquisition/bit_detect.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/acquisition/bit_sync.h"
#include "engine/acquisition/lnav_words.h"
#include "engine/dsp/fft.h"
#include "engine/dsp/sp_utils.h"
#include "engine/dsp/trig.h"
#include "engine/runtime/status.h"

namespace {

constexpr int32_t kTaps = 5;
constexpr int32_t kPrototype[kTaps] = {170, 508, 692, 508, 170};  // Q12, sum 0.5
constexpr int32_t kK2 = 6830;
constexpr int32_t kPhaseLimit = 6433;  // pi/2, Q12
constexpr int32_t kTwoPi = 25735;      // Q12
// Turns a Q12 angle into 1/256 turns after a shift by 22: 25735 * 41722 / 2^22 is 256, one full
// turn.
constexpr int32_t kNcoConversion = 41722;
constexpr int32_t kLlrWindow = 6;
// Samples 485 to 500 of each cycle are kept, which is exactly the sixteen places of
// BitDetectState::stored.
constexpr int32_t kReestimateStart = 485;
constexpr int32_t kReestimateAt = 500;
constexpr int32_t kMaxSamplesPerBit = 20;
constexpr uint32_t kStateMagic = 0x42444554u;  // "BDET"

// Rows are 18 bins of the absolute bit phase and columns 9 bins of the phase noise, both over 0 to
// pi/2. Confidence is highest near zero phase with little noise. The last row and the last four
// columns are 0, meaning the bit carries no confidence.
constexpr int8_t kLlrTable[18][9] = {
    {120, 75, 37, 23, 12, 0, 0, 0, 0}, {120, 74, 37, 23, 12, 0, 0, 0, 0}, {120, 72, 36, 22, 12, 0, 0, 0, 0},
    {120, 70, 36, 22, 12, 0, 0, 0, 0}, {120, 67, 34, 21, 11, 0, 0, 0, 0}, {120, 63, 33, 20, 11, 0, 0, 0, 0},
    {120, 59, 31, 19, 10, 0, 0, 0, 0}, {120, 55, 29, 18, 10, 0, 0, 0, 0}, {117, 50, 27, 17, 9, 0, 0, 0, 0},
    {98, 45, 25, 15, 8, 0, 0, 0, 0},   {77, 40, 22, 14, 8, 0, 0, 0, 0},   {58, 35, 19, 12, 7, 0, 0, 0, 0},
    {39, 29, 17, 11, 6, 0, 0, 0, 0},   {23, 24, 14, 9, 5, 0, 0, 0, 0},    {10, 19, 11, 7, 4, 0, 0, 0, 0},
    {0, 14, 8, 5, 3, 0, 0, 0, 0},      {0, 9, 5, 3, 2, 0, 0, 0, 0},       {0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// The detector's loop state: at the head of the caller's work area, so each
// thread that decodes carries its own.
struct BitDetectState {
    // Tells a prepared state from whatever the work area held before; set last in the set-up.
    uint32_t magic;
    int32_t samplesPerBit;  // key of the set-up
    uint32_t ncoPhase;      // 65536 per cycle
    uint32_t ncoFrequency;
    int32_t integrator;
    int32_t k1;
    int32_t k3;
    int32_t rowFactor;
    int32_t columnFactor;
    VlFixedComplex taps[kTaps];  // Q12
    int32_t window[kLlrWindow];  // bit phases, Q12
    int32_t windowCount;
    int32_t sigma;  // smoothed phase noise, Q12; -1 before the first
    int32_t reestimateCount;
    VlFixedComplex stored[16];
    int32_t storedCount;
    // Sign of the last bit, 1 or -1, used when a bit sums to exactly zero; 0 before the first.
    int32_t previousSign;
};

// Run-time scratch carved behind the state.
struct BitDetectPad {
    uint8_t* cursor;
    uint32_t remaining;
};

template <typename T>
T* VlBitDetectCarve(BitDetectPad* pPad, uint32_t bytes)
{
    // Sizes are rounded up to 8 bytes so that the next block stays aligned like the first. A
    // request that does not fit takes nothing and yields null.
    const uint32_t rounded = (bytes + 7u) & ~7u;
    if (rounded > pPad->remaining) return nullptr;
    T* p = reinterpret_cast<T*>(pPad->cursor);
    pPad->cursor += rounded;
    pPad->remaining -= rounded;
    return p;
}

int32_t VlBitDetectSetUp(BitDetectState* pState, int32_t samplesPerBit)
{
    std::memset(pState, 0, sizeof(*pState));
    // A bit lasts 20 ms, so 20 samples per bit mean 1000 samples a second and 10 mean 500.
    const double rate = static_cast<int32_t>(samplesPerBit / 20.0 * 1000.0);
    if (rate <= 0.0) return VL_ERR_FAILED;
    // The loop gains depend on the sample rate: at 1000 per second k1 is 182 and k3 is 33. This is
    // why a change of samplesPerBit needs a new set-up.
    pState->k1 = static_cast<int32_t>(std::floor(128.0 * 1423.9943040227836 / rate + 0.5));
    pState->k3 = static_cast<int32_t>(std::floor(32768.0 / rate + 0.5));
    if (VlMathFixedInitTableFactor(&pState->rowFactor, 0.0, M_PI / 2, 18, 12) != 0 ||
        VlMathFixedInitTableFactor(&pState->columnFactor, 0.0, M_PI / 2, 9, 12) != 0) {
        return VL_ERR_FAILED;
    }
    pState->sigma = -1;
    pState->samplesPerBit = samplesPerBit;
    // Written only after everything has succeeded. A failed set-up leaves the tag at 0 from the
    // memset, so the next call tries again.
    pState->magic = kStateMagic;
    return 0;
}

// Q15 table phasor of an NCO phase, as Q12.
VlFixedComplex VlBitDetectPhasor(uint32_t phase)
{
    // The upper eight bits of the 16-bit phase pick the entry: 0x4000, a quarter turn, picks entry
    // 64.
    const VlFixedComplex& e = pExponentTable[(phase >> 8) & 0xFFu];
    return {.re = e.re >> 3, .im = e.im >> 3};
}

void VlBitDetectAddPhase(BitDetectState* pState, int32_t angle)
{
    // Rounds to the nearest 1/256 turn, then scales to 65536 per turn: pi/2 is 6433, which gives
    // 64 units and a step of 16384. The mask wraps negative angles and full turns.
    const int64_t units = ((int64_t{1} << 21) + static_cast<int64_t>(angle) * kNcoConversion) >> 22;
    pState->ncoPhase = (pState->ncoPhase + static_cast<uint32_t>(units << 8)) & 0xFFFFu;
}

// Taps of the prototype moved to frequency f (Q12 cycles per sample), the
// centre tap at phase 0.
void VlBitDetectCentre(BitDetectState* pState, int32_t f)
{
    for (int32_t k = 0; k < kTaps; ++k) {
        // The mask wraps negative offsets into one turn: for f = 1024, a quarter cycle per sample,
        // tap 0 gets -2048, which becomes 2048, half a turn.
        const int32_t cycles = (f * (k - 2)) & 0xFFF;  // Q12 of a turn
        const VlFixedComplex& e = pExponentTable[(cycles >> 4) & 0xFFu];
        pState->taps[k] = {.re = (kPrototype[k] * e.re) >> 15, .im = (kPrototype[k] * e.im) >> 15};
    }
}

int32_t VlBitDetectIsqrt(int64_t v)
{
    if (v <= 0) return 0;
    // The floating-point root can be off by one for large values; the two loops settle it at the
    // largest r with r * r <= v.
    int64_t r = static_cast<int64_t>(std::sqrt(static_cast<double>(v)));
    while (r * r > v) --r;
    while ((r + 1) * (r + 1) <= v) ++r;
    return static_cast<int32_t>(r);
}

// LLR bytes for the phases in the window; flush: fewer than six, with the
// deviation so far.
int32_t VlBitDetectLlr(BitDetectState* pState, bool flush, uint8_t* pLlr, int32_t* pLlrCount)
{
    if (pState->windowCount == 0 || (!flush && pState->windowCount < kLlrWindow)) return 0;
    const int32_t n = pState->windowCount;
    // A full window always renews the deviation. A flush does so only when no earlier window has
    // set one, since a few leftover phases give a poor estimate.
    if (!flush || pState->sigma < 0) {
        int64_t mean = 0;
        for (int32_t i = 0; i < n; ++i) mean += pState->window[i];
        mean /= n;
        int64_t acc = 0;
        for (int32_t i = 0; i < n; ++i) acc += (pState->window[i] - mean) * (pState->window[i] - mean);
        // This is the sample deviation, divided by n - 1; a single phase counts as zero deviation.
        const int32_t sigma = VlBitDetectIsqrt(n > 1 ? acc / (n - 1) : 0);
        // Later windows are averaged half and half with the past: 400 followed by 200 gives 300. A
        // result above pi/2 fails the whole detection.
        pState->sigma = pState->sigma < 0 ? sigma : (pState->sigma + sigma) / 2;
        if (pState->sigma > kPhaseLimit) return VL_ERR_FAILED;
    }
    for (int32_t i = 0; i < n; ++i) {
        int32_t row = 0;
        int32_t column = 0;
        if (VlMathFixedGetTableKey(&row, std::abs(pState->window[i]), 0, kPhaseLimit, 18, pState->rowFactor, 12) != 0 ||
            VlMathFixedGetTableKey(&column, pState->sigma, 0, kPhaseLimit, 9, pState->columnFactor, 12) != 0) {
            return VL_ERR_FAILED;
        }
        if (row > 17) row = 17;  // pi/2 itself lands one past the last bin
        if (column > 8) column = 8;
        if (row < 0 || column < 0) return VL_ERR_FAILED;
        pLlr[(*pLlrCount)++] = static_cast<uint8_t>(kLlrTable[row][column]);
    }
    // Only the window is emptied; the smoothed deviation carries over to the next six bits.
    pState->windowCount = 0;
    return 0;
}

// Carrier bin (1024 per sample rate) and initial phase (Q12) from the
// spectrum of the squared samples; -1 when it shows no carrier.
int32_t VlBitDetectSpectrum(const BitDetectInput* pIn, BitDetectPad* pPad, int32_t* pBin, int32_t* pPhase)
{
    auto* pFftIn = VlBitDetectCarve<ComplexS16>(pPad, 1024 * sizeof(ComplexS16));
    auto* pFftOut = VlBitDetectCarve<ComplexS16>(pPad, 1024 * sizeof(ComplexS16));
    auto* pPower = VlBitDetectCarve<int32_t>(pPad, 1024 * sizeof(int32_t));
    if (pFftIn == nullptr || pFftOut == nullptr || pPower == nullptr) return VL_ERR_FAILED;
    // At most 300 samples are used; the rest of the 1024 inputs stay zero, which gives a finer bin
    // spacing than the samples alone would.
    const int32_t n = pIn->count < 300 ? pIn->count : 300;
    int32_t squares[2 * 300];
    uint32_t largest = 0;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t re = pIn->pSamples[i].re;
        const int32_t im = pIn->pSamples[i].im;
        squares[2 * i] = re * re - im * im;  // the square removes the data sign
        squares[2 * i + 1] = 2 * re * im;
        // Or-ing the magnitudes keeps the top bit of the largest one, which is all the scaling
        // below needs.
        largest |=
            static_cast<uint32_t>(std::abs(squares[2 * i])) | static_cast<uint32_t>(std::abs(squares[2 * i + 1]));
    }
    // Moves the highest set bit to bit 14 so that the values fill 16 bits without overflow: for
    // 0x400 there are 21 leading zeros, so the shift is 4 and the result 0x4000.
    const int32_t shift = VlMathClz(largest) - 17;
    std::memset(pFftIn, 0, 1024 * sizeof(ComplexS16));
    for (int32_t i = 0; i < n; ++i) {
        const int32_t re = shift >= 0 ? squares[2 * i] << shift : squares[2 * i] >> -shift;
        const int32_t im = shift >= 0 ? squares[2 * i + 1] << shift : squares[2 * i + 1] >> -shift;
        pFftIn[i] = {.re = static_cast<int16_t>(re), .im = static_cast<int16_t>(im)};
    }
    if (FFT(pFftIn, pFftOut, 10) != 0) return VL_ERR_FAILED;
    // Squaring doubles the carrier frequency and phase, so both are halved once the peak is known.
    // Bins above 512 are negative frequencies: peak 40 gives bin 20, and peak 1000, which is -24,
    // gives 1012, which is -12.
    int32_t peak = 0;
    int32_t pmax = 0;
    for (int32_t k = 0; k < 1024; ++k) {
        pPower[k] = pFftOut[k].re * pFftOut[k].re + pFftOut[k].im * pFftOut[k].im;
        if (pPower[k] > pmax) {
            pmax = pPower[k];
            peak = k;
        }
    }
    int32_t noise = 0;
    SpNoiseCalc(&noise, pPower, 1024, peak, 972);
    // The ratio is cut to whole decibels, so a carrier needs at least 12 dB over the noise. A
    // noise estimate of 0 counts as 0 dB and sends the caller to its fallback frequency.
    const int32_t snr = noise >= 1 ? static_cast<int32_t>(10.0 * std::log10(static_cast<double>(pmax) / noise)) : 0;
    if (snr <= 11 || pmax == 0) return -1;
    *pBin = peak < 512 ? peak / 2 : (peak > 512 ? (peak + 1024) / 2 : 512);
    *pPhase = VlMathTrigFixedAtan2Cordic(pFftOut[peak].re, pFftOut[peak].im, 7, 12) / 2;
    return 0;
}

}  // namespace

int32_t BitDetectMemSize()
{
    return VL_BITDETECT_MEM_SIZE;
}

int32_t BitDetectMngMemSize()
{
    // One work area serves bit synchronisation, bit detection and the data decoder, so it takes
    // the largest of the three needs, plus the fixed head of the job, rounded up to 8 bytes.
    int32_t largest = BitSync_MemSize();
    if (BitDetectMemSize() > largest) largest = BitDetectMemSize();
    if (SpSvDataMemSize() > largest) largest = SpSvDataMemSize();
    return (largest + VL_BITJOB_FIXED_SIZE + 7) & ~7;
}

int32_t BitDetectInit(void* pBitJob)
{
    if (pBitJob == nullptr) return VL_ERR_ARGUMENT;
    uint8_t* pad = static_cast<uint8_t*>(pBitJob) + VL_BITJOB_FIXED_SIZE;
    // The job's first bytes hold the address of its own work area, just behind the fixed head. A
    // job copied elsewhere would still point at the old one and needs this call again.
    std::memcpy(pBitJob, &pad, sizeof(pad));
    return 0;
}

// Finds the carrier, then tracks it sample by sample with a phase-locked loop and sums each bit's
// samples along the tracked phase. Each bit yields a sign and a phase error; six errors at a time
// are graded into confidences. The output flags mark sign changes between neighbouring bits, with
// the weaker confidence of the two.
int32_t BitDetectMngr(void* pWork, uint32_t workSize, const BitDetectInput* pIn, int32_t mode, BitDetectOutput* pOut)
{
    if (pWork == nullptr || pIn == nullptr || pOut == nullptr || pIn->pSamples == nullptr || pOut->pFlags == nullptr ||
        pOut->pConfidences == nullptr || workSize < sizeof(BitDetectState)) {
        return VL_ERR_FAILED;
    }
    const int32_t s = pIn->samplesPerBit;
    // The upper limit also protects the window arrays, which hold kMaxSamplesPerBit samples plus
    // four.
    if (s < 1 || s > kMaxSamplesPerBit) return VL_ERR_FAILED;
    auto* pState = static_cast<BitDetectState*>(pWork);
    // The gains and table factors are kept between calls with the same samples per bit; the loop
    // values are reset further down on each run.
    if (pState->magic != kStateMagic || pState->samplesPerBit != s) {
        if (VlBitDetectSetUp(pState, s) != 0) {
            pOut->valid = 0;
            return VL_ERR_FAILED;
        }
    }
    if (pIn->count < 32) return VL_BITDETECT_NOT_DETECTED;
    if (VlMathTrigIsInitialized() == 0) return VL_ERR_FAILED;

    BitDetectPad pad{static_cast<uint8_t*>(pWork) + ((sizeof(BitDetectState) + 7u) & ~7u),
                     workSize - static_cast<uint32_t>((sizeof(BitDetectState) + 7u) & ~7u)};
    // Rounded up, so a partial last bit counts and its missing samples are zeros: 105 samples at
    // 20 per bit make 6 bits.
    const int32_t bits = (pIn->count + s - 1) / s;
    auto* pSigns = VlBitDetectCarve<uint8_t>(&pad, static_cast<uint32_t>(bits));
    auto* pLlr = VlBitDetectCarve<uint8_t>(&pad, static_cast<uint32_t>(bits) + kLlrWindow);
    auto* pWindow = VlBitDetectCarve<VlFixedComplex>(&pad, (kMaxSamplesPerBit + 4) * sizeof(VlFixedComplex));
    auto* pFiltered = VlBitDetectCarve<VlFixedComplex>(&pad, kMaxSamplesPerBit * sizeof(VlFixedComplex));
    auto* pPhasors = VlBitDetectCarve<VlFixedComplex>(&pad, kMaxSamplesPerBit * sizeof(VlFixedComplex));
    if (pSigns == nullptr || pLlr == nullptr || pWindow == nullptr || pFiltered == nullptr || pPhasors == nullptr) {
        return VL_ERR_FAILED;
    }

    // Initial carrier: the spectrum, else the caller's frequency.
    const double rate = static_cast<int32_t>(s / 20.0 * 1000.0);
    int32_t bin = 0;
    int32_t phase0 = 0;
    BitDetectPad fftPad = pad;  // the transform's blocks are free again after it
    const int32_t spectrum = VlBitDetectSpectrum(pIn, &fftPad, &bin, &phase0);
    if (spectrum == VL_ERR_FAILED) return VL_ERR_FAILED;
    if (spectrum != 0) {
        // Converts Hz to a bin of 1024 per sample rate: -50 Hz at 1000 samples a second is -51
        // after truncation, then 973. Frequencies a full sample rate or more away are refused
        // below.
        bin = static_cast<int32_t>(static_cast<float>(pIn->fallbackHz) / static_cast<float>(rate) * 1024.0f);
        if (bin < 0) bin += 1024;
        phase0 = 0;
    }
    if (bin >= 1024 || bin < 0) return VL_ERR_FAILED;

    // Each run starts its loop afresh, the frequency re-estimation included:
    // another satellite's phasors say nothing about this one.
    VlBitDetectCentre(pState, 4 * bin);
    // Four times the bin is the frequency in Q12 cycles per sample, and the shift by 4 brings it
    // to the NCO's 65536 per cycle: bin 256 gives 16384, a quarter turn per sample.
    pState->ncoFrequency = static_cast<uint32_t>((4 * bin) << 4);
    pState->ncoPhase = 0;
    VlBitDetectAddPhase(pState, phase0);
    pState->integrator = 0;
    pState->windowCount = 0;
    pState->sigma = -1;
    pState->reestimateCount = 0;
    pState->storedCount = 0;
    pState->previousSign = 0;

    int32_t llrCount = 0;
    int32_t bit = 0;
    for (int32_t start = 0; start < pIn->count; start += s, ++bit) {
        // Window: four samples of the last one (two zeros at first), then S new.
        if (start == 0) {
            pWindow[0] = pWindow[1] = {0, 0};
            // The five-tap filter needs two neighbours on each side, so two zeros stand before the
            // first sample and two samples are read ahead. In every window sample i of the bit is
            // then at index 2 + i.
            for (int32_t i = 0; i < s + 2; ++i) {
                const int32_t k = i;
                pWindow[2 + i] = k < pIn->count ? VlFixedComplex{pIn->pSamples[k].re << 5, pIn->pSamples[k].im << 5}
                                                : VlFixedComplex{0, 0};
            }
        } else {
            // The last four entries become the head of the next window. They overlap their new
            // place when s is below 4, hence memmove.
            std::memmove(pWindow, pWindow + s, 4 * sizeof(VlFixedComplex));
            for (int32_t i = 0; i < s; ++i) {
                const int32_t k = start + 2 + i;
                pWindow[4 + i] = k < pIn->count ? VlFixedComplex{pIn->pSamples[k].re << 5, pIn->pSamples[k].im << 5}
                                                : VlFixedComplex{0, 0};
            }
        }
        VlFixedComplex normalised[kMaxSamplesPerBit + 4];
        // The scaled copy goes into its own array because the tail of pWindow is reused for the
        // next bit and must keep its unscaled values.
        VlMathFixedComplexAGC(normalised, pWindow, s + 4, 12);
        int32_t outCount = 0;
        if (VlMathFixedComplexFIR(pFiltered, &outCount, normalised, s + 4, pState->taps, kTaps, 12) != 0) {
            return VL_ERR_FAILED;
        }
        for (int32_t i = 0; i < s; ++i) {
            VlFixedComplex y = pFiltered[i];
            VlMathFixedComplexAGC(&y, &y, 1, 12);
            const VlFixedComplex p = VlBitDetectPhasor(pState->ncoPhase);
            // Multiplies by the conjugate of the NCO phasor, so what is left is the phase error
            // plus the data sign.
            const int64_t re = (static_cast<int64_t>(y.re) * p.re + static_cast<int64_t>(y.im) * p.im) >> 12;
            const int64_t im = (static_cast<int64_t>(y.im) * p.re - static_cast<int64_t>(y.re) * p.im) >> 12;
            if (re < -32768 || re > 32767 || im < -32768 || im > 32767) return VL_ERR_FAILED;
            VlFixedComplex z{static_cast<int32_t>(re), static_cast<int32_t>(im)};
            VlMathFixedComplexAGC(&z, &z, 1, 12);
            const int64_t den = static_cast<int64_t>(z.re) * z.re + static_cast<int64_t>(z.im) * z.im;
            // re * im over the squared magnitude is half the sine of twice the phase error, at
            // most 0.5, or 2048 in Q12. A data bit flips both re and im and leaves the product
            // unchanged, so the loop tracks through sign changes. A zero sample gives no error.
            const int32_t e =
                den == 0 ? 0 : static_cast<int32_t>((static_cast<int64_t>(z.re) * z.im * 4096) / den);  // Q12
            // The sum is formed in 64 bits so that the range check comes before it is narrowed to
            // 32.
            const int64_t integ = static_cast<int64_t>(pState->integrator) + VlMathFixedBitShift(e * pState->k1, 7);
            if (integ < -2147450878LL || integ > 2147450878LL) return VL_ERR_FAILED;
            pState->integrator = static_cast<int32_t>(integ);
            // The integral and proportional parts together are a rate; k3 / 32768 is about one
            // sample period, which turns it into the phase step for this sample.
            const int32_t correction =
                static_cast<int32_t>((static_cast<int64_t>(pState->k3) *
                                      (VlMathFixedBitShift(pState->integrator, 1) + VlMathFixedBitShift(e * kK2, 7))) /
                                     32768);
            VlBitDetectAddPhase(pState, correction);
            // Taken after the correction and before the advance, so it is the phasor that belongs
            // to sample i; the bit sum below pairs them by index.
            pPhasors[i] = VlBitDetectPhasor(pState->ncoPhase);
            pState->ncoPhase = (pState->ncoPhase + pState->ncoFrequency) & 0xFFFFu;

            // The filter's centre follows the loop's frequency every 500 samples.
            ++pState->reestimateCount;
            if (pState->reestimateCount >= kReestimateStart && pState->storedCount < 16) {
                pState->stored[pState->storedCount++] = pPhasors[i];
            }
            if (pState->reestimateCount >= kReestimateAt) {
                int32_t sum = 0;
                for (int32_t k = 1; k < pState->storedCount; ++k) {
                    const VlFixedComplex& a = pState->stored[k];
                    const VlFixedComplex& b = pState->stored[k - 1];
                    // Each kept phasor times the conjugate of the one before it gives the phase
                    // step between neighbouring samples, which is the loop's present frequency.
                    const int32_t dre = (a.re * b.re + a.im * b.im) >> 12;
                    const int32_t dim = (a.im * b.re - a.re * b.im) >> 12;
                    sum += VlMathTrigFixedAtan2Cordic(dre, dim, 7, 12);
                }
                int32_t f = 0;
                if (VlMathFixedDiv(&f, (sum >> 4) * 4096, kTwoPi, 0, 32) == 0) {
                    // Negative frequencies wrap into one turn: -100 becomes 3996. If the division
                    // fails, the old taps stay in use.
                    if (f < 0) f += 4096;
                    // Only the filter is moved. ncoFrequency keeps its starting value, and the
                    // loop's corrections carry the difference.
                    VlBitDetectCentre(pState, f & 0xFFF);
                }
                pState->reestimateCount = 0;
                pState->storedCount = 0;
            }
        }
        // The bit: the window's samples after the filter's centre delay,
        // de-rotated by the loop's phasors.
        int64_t sumRe = 0;
        int64_t sumIm = 0;
        for (int32_t i = 0; i < s; ++i) {
            // The bit is summed from the unfiltered samples; the filtered ones serve only to steer
            // the loop.
            const VlFixedComplex& x = normalised[2 + i];
            const VlFixedComplex& p = pPhasors[i];
            sumRe += (static_cast<int64_t>(x.re) * p.re + static_cast<int64_t>(x.im) * p.im) >> 12;
            sumIm += (static_cast<int64_t>(x.im) * p.re - static_cast<int64_t>(x.re) * p.im) >> 12;
        }
        // A sum of exactly zero repeats the last sign. With no earlier sign it stays 0, and the
        // bit is stored as positive with the phase at pi/2, which the table grades as 0.
        int32_t sign = sumRe > 0 ? 1 : (sumRe < 0 ? -1 : pState->previousSign);
        int32_t bitPhase = kPhaseLimit;
        if (sign != 0) {
            // Multiplying by the sign folds both data values into the right half-plane, so the
            // phase measures only the error and stays within pi/2.
            int64_t re = sumRe * sign;
            int64_t im = sumIm * sign;
            // Halving both parts keeps their ratio, and so the angle, while bringing them into 32
            // bits.
            while (re > 0x3FFFFFFF || im > 0x3FFFFFFF || im < -0x3FFFFFFF) {
                re >>= 1;
                im >>= 1;
            }
            bitPhase = re > 0 ? VlMathTrigFixedAtanCordic(static_cast<int32_t>(re), static_cast<int32_t>(im), 7, 12)
                              : kPhaseLimit;
        }
        pState->previousSign = sign;
        pSigns[bit] = sign < 0 ? 255 : 1;
        if (std::abs(bitPhase) > kPhaseLimit) return VL_ERR_FAILED;
        pState->window[pState->windowCount++] = bitPhase;
        if (pState->windowCount == kLlrWindow && VlBitDetectLlr(pState, false, pLlr, &llrCount) != 0) {
            return VL_ERR_FAILED;
        }
    }
    // Grades the last one to five bits, so that pLlr holds an entry for every bit before the flags
    // are formed.
    if (VlBitDetectLlr(pState, true, pLlr, &llrCount) != 0) return VL_ERR_FAILED;

    if (mode == 1) {
        for (int32_t i = 0; i + 1 < bits; ++i) {
            // Comparing neighbours makes the result independent of the carrier's half-turn
            // ambiguity: with all signs inverted the flags are the same.
            pOut->pFlags[i] = pSigns[i] != pSigns[i + 1] ? 1 : 0;
            pOut->pConfidences[i] = pLlr[i] < pLlr[i + 1] ? pLlr[i] : pLlr[i + 1];
        }
        pOut->count = static_cast<int16_t>(bits - 1);
    } else {
        // Leaves out bits at both ends and keeps a multiple of six: 600 whole bits give l = 570,
        // so entries 12 to 581 are written and count is 582. Entries 0 to 11 are not written here.
        const int32_t l = ((pIn->count / s - 25) / 6) * 6;
        // Fewer than 20 whole bits make l negative. The second test keeps the loop's look at bit i
        // + 1 inside pSigns and pLlr.
        if (l < 0 || bits < l + 13) return VL_ERR_FAILED;
        for (int32_t i = 12; i < 12 + l; ++i) {
            pOut->pFlags[i] = pSigns[i] != pSigns[i + 1] ? 1 : 0;
            pOut->pConfidences[i] = pLlr[i] < pLlr[i + 1] ? pLlr[i] : pLlr[i + 1];
        }
        pOut->count = static_cast<int16_t>(l + 12);
    }
    pOut->valid = 1;
    return 0;
}
