// Hand-over-word correlation: finds where the 22 predicted HOW bits lie in a
// satellite's 2-ms prompt sequence, without decoding, by FFT cross-correlation
// over 32 frequency hypotheses and up to three neighbouring channels, with a
// second test of the peak on the aligned bits. Uses the fixed-point FFT;
// works only in the caller's work area (checked against its size); never
// allocates, keeps no state.
#pragma once

#include <cstdint>

#include "engine/dsp/fixed_point.h"

constexpr int32_t VL_HOWC_ERR_ARGUMENT = -2049;
constexpr int32_t VL_HOWC_ERR_SHORT = -2452;    // fewer than 1024 samples
constexpr int32_t VL_HOWC_ERR_NO_PEAK = -2453;  // no channel gave a valid peak
constexpr int32_t VL_HOWC_ERR_SPAN = -2456;     // span other than 2 ms
constexpr int32_t VL_HOWC_POINTS = 1024;        // window and transform length (samples)
constexpr int32_t VL_HOWC_REF_SAMPLES = 220;    // 22 bits x 10 samples of 2 ms
constexpr int32_t VL_HOWC_HYPOTHESES = 32;
constexpr int32_t VL_HOWC_FULL_OVERLAP = VL_HOWC_POINTS - VL_HOWC_REF_SAMPLES;  // 804
constexpr double VL_HOWC_BIN_HZ = 500.0 / 1024.0;                               // 2-ms samples, 1024 points

struct HowCorrWork {
    ComplexS16 refSpectrum[VL_HOWC_POINTS];  // conjugated
    ComplexS16 window[VL_HOWC_POINTS];
    ComplexS16 windowSpectrum[VL_HOWC_POINTS];
    ComplexS16 product[VL_HOWC_POINTS];
    ComplexS16 inverse[VL_HOWC_POINTS];
    int32_t correlation[2 * VL_HOWC_POINTS];  // re, im per lag
    float maxPower[VL_HOWC_HYPOTHESES];
    int32_t maxPosition[VL_HOWC_HYPOTHESES];
    int32_t saved[2 * VL_HOWC_POINTS];  // best window, samples >> 2
    ComplexS16 wiped[VL_HOWC_REF_SAMPLES];
    ComplexS16 fftIn[256];
    ComplexS16 fftOut[256];
    ComplexS16 bitIn[16];
    ComplexS16 bitOut[16];
    float noiseBins[16];
};

int32_t ColdStartMemSize();

// samples: c interleaved channels of ComplexS8 (I first, as the cutter
// writes them), 2 ms apart; channel k of b. f: frequency offset (Hz) at
// the centre of the hypotheses; range (m) is taken off the time. Outputs:
// time of the reference start (ms), residual frequency of the signal (Hz),
// grade, best channel offset (-1, 0, 1). pPeak: receives the threshold.
int32_t HOW_Correlation(void* pWork, uint32_t workSize, const ComplexS8* pSamples, int32_t k, int32_t b, int32_t c,
                        int32_t n, int32_t spanMs, const uint8_t* pBits, int32_t f, float range, float threshold,
                        float* pPeak, float* pTimeMs, float* pFrequencyHz, float* pGrade, void* pUnused,
                        int8_t* pBestChannel);

// The validity test on 220 aligned samples (complex 32-bit, re/im pairs)
// at a wipe-off frequency (Hz): true when it passes, with *pGrade.
bool TestPeakValidity(HowCorrWork* pWork, const int32_t* pSamples, const uint8_t* pBits, float wipeHz, float threshold,
                      float* pGrade);
