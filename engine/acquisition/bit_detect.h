// Bit detection: demodulates one satellite's 50 bit/s data from a prompt
// sequence that starts on a bit edge. Estimates the residual carrier from the
// squared samples' spectrum, centres a five-tap complex band-pass on it,
// tracks the carrier phase with a phase-locked loop, decides each bit and
// grades it from its residual phase and its neighbours' phase noise. Uses the
// fixed-point, CORDIC and FFT kernels. Its loop state lives in the caller's
// work area (two threads decode at once); never allocates.
#pragma once

#include <cstdint>

#include "engine/dsp/fixed_point.h"

constexpr int32_t VL_BITDETECT_MEM_SIZE = 19528;
constexpr int32_t VL_BITJOB_FIXED_SIZE = 27960;  // bit-job record in front of its work pad
constexpr int32_t VL_BITDETECT_MNG_MEM_SIZE = 47488;
constexpr int32_t VL_BITDETECT_NOT_DETECTED = -27;

struct BitDetectInput {
    const ComplexS8* pSamples;  // one per ms step
    int32_t count;              // samples
    float fallbackHz;           // carrier when the spectrum shows none
    int32_t samplesPerBit;      // 20 for 1-ms samples, 10 for 2-ms samples
};

struct BitDetectOutput {
    uint8_t valid;          // 1 after a successful run
    uint8_t* pFlags;        // transition i: bit i differs from bit i + 1
    uint8_t* pConfidences;  // 0..120
    int16_t count;          // transitions written
};

int32_t BitDetectMemSize();
int32_t BitDetectMngMemSize();
// Stores in the bit-job record's first word where its work pad begins.
int32_t BitDetectInit(void* pBitJob);

// mode 1: every transition of the sequence. 0, -3 (work area, tables or an
// arithmetic range), -27 (fewer than 32 samples).
int32_t BitDetectMngr(void* pWork, uint32_t workSize, const BitDetectInput* pInput, int32_t mode,
                      BitDetectOutput* pOutput);
